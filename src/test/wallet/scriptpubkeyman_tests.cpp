/*
 * Pins what a script pubkey manager answers when a subclass overrides nothing, and which wallet
 * name its log lines carry. The fixture selects the chain, each test puts a bare manager on top of
 * a storage double, and the expectations read the base class's answers directly. The refusals are
 * ordinary return values rather than exceptions, so a derived manager that lacks an override
 * answers with the values listed here.
 */
#include <chainparams.h>
#include <test/util/log_capture.h>
#include <util/chaintype.h>
#include <test/wallet/util/wallet_storage_double.h>
#include <util/time.h>
#include <wallet/scriptpubkeyman.h>

#include <gtest/gtest.h>

using namespace wallet;
using wallet_test::WalletStorageDouble;

namespace {
/** A manager that overrides nothing. */
class BareManager : public ScriptPubKeyMan
{
public:
    using ScriptPubKeyMan::ScriptPubKeyMan;
};

class ScriptPubKeyManTest : public ::testing::Test
{
protected:
    // The selected chain is process-wide state, so it is set before a test body builds its
    // manager.
    ScriptPubKeyManTest() { SelectParams(ChainType::REGTEST); }
};
} // namespace

TEST_F(ScriptPubKeyManTest, BaseAnswersItsDefaults)
{
    WalletStorageDouble storage;
    BareManager spkm{storage};
    const auto dest = spkm.GetNewDestination(OutputType::BECH32);
    ASSERT_FALSE(dest);
    EXPECT_EQ(ResultErrorString(dest).original, "Not supported");
    EXPECT_EQ(ResultErrorString(dest).translated, "Not supported");
    // The refusal must not touch the out parameter: a value of -7 going in has to be -7
    // afterwards.
    int64_t index{-7};
    CKeyPool pool;
    const auto reserved = spkm.GetReservedDestination(OutputType::BECH32, true, index, pool);
    ASSERT_FALSE(reserved);
    EXPECT_EQ(ResultErrorString(reserved).original, "Not supported");
    EXPECT_EQ(index, -7);

    EXPECT_EQ(spkm.IsMine(CScript{} << OP_TRUE), ISMINE_NO);
    EXPECT_FALSE(spkm.CheckDecryptionKey(CKeyingMaterial(32, 1)));
    EXPECT_FALSE(spkm.Encrypt(CKeyingMaterial(32, 1), nullptr));
    EXPECT_FALSE(spkm.TopUp());
    EXPECT_TRUE(spkm.MarkUnusedAddresses(CScript{} << OP_TRUE).empty());
    EXPECT_FALSE(spkm.SetupGeneration(true));
    EXPECT_FALSE(spkm.IsHDEnabled());
    EXPECT_FALSE(spkm.CanGetAddresses(false));
    bilingual_str error;
    // Unlike the operations around it, the default upgrade answers true.
    EXPECT_TRUE(spkm.Upgrade(0, 1, error));
    EXPECT_FALSE(spkm.HavePrivateKeys());
    // The default oldest time is the current time. It is held between two clock readings because a
    // test for equality would fail whenever a second ticks over between the calls.
    const int64_t before{GetTime()};
    const auto oldest = spkm.GetOldestKeyPoolTime();
    ASSERT_TRUE(oldest.has_value());
    EXPECT_GE(*oldest, before);
    EXPECT_LE(*oldest, GetTime());
    EXPECT_EQ(spkm.GetKeyPoolSize(), 0u);
    EXPECT_EQ(spkm.GetTimeFirstKey(), 0);
    EXPECT_EQ(spkm.GetMetadata(CNoDestination{}), nullptr);
    EXPECT_EQ(spkm.GetSolvingProvider(CScript{}), nullptr);
    SignatureData sigdata;
    EXPECT_FALSE(spkm.CanProvide(CScript{}, sigdata));
    CMutableTransaction tx;
    std::map<int, bilingual_str> input_errors;
    EXPECT_FALSE(spkm.SignTransaction(tx, {}, SIGHASH_ALL, input_errors));
    // The refusal adds no entry per input, so the false result is the only sign of it.
    EXPECT_TRUE(input_errors.empty());
    std::string sig;
    EXPECT_EQ(spkm.SignMessage("m", PKHash{}, sig), SigningResult::SIGN_FAILED);
    PartiallySignedTransaction psvt;
    EXPECT_EQ(spkm.FillPSVT(psvt, PrecomputedTransactionData{}), common::PSVTError::UNSUPPORTED);
    EXPECT_EQ(spkm.GetID(), uint256{});
    EXPECT_TRUE(spkm.GetScriptPubKeys().empty());
}

TEST_F(ScriptPubKeyManTest, LogLinesCarryTheDisplayName)
{
    for (const auto& [name, prefix] : std::vector<std::pair<std::string, std::string>>{{"", "[default wallet] "}, {"w1", "[w1] "}}) {
        WalletStorageDouble storage{WALLET_FLAG_DESCRIPTORS, name};
        BareManager spkm{storage};
        LogCapture log;
        spkm.WalletLogPrintf("%s: line %d\n", "Test", 7);
        const auto lines = log.Matching("Test: line 7");
        ASSERT_EQ(lines.size(), 1u);
        // Prefix and message are searched as one string, so nothing may stand between them, while
        // other text may come before them in the line.
        EXPECT_NE(lines[0].find(prefix + "Test: line 7"), std::string::npos) << lines[0];
    }
}
