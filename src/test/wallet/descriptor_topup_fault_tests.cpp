// A descriptor wallet's top-up and new addresses whose records are refused: the call fails
// naming the wallet, and memory keeps what the file holds; a long top-up is stored in slices.
#include <test/util/thrown_text.h>
#include <test/wallet/util/fault_injecting_database.h>
#include <test/wallet/util/wallet_test_util.h>

#include <key_io.h>
#include <script/descriptor.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace wallet;
using wallet_test::FaultInjectingDatabase;

namespace {
/** One active bech32 descriptor, from a fixed key, on a file behind the fault-injecting
 *  database; Reload reads the file again as a load does. */
class DescriptorTopUpFault : public wallet_test::WalletDirTest
{
protected:
    ECC_Context ecc;

    void Open()
    {
        auto db = std::make_unique<FaultInjectingDatabase>(wallet_test::UnsyncedFileDatabase(WalletPath()));
        m_db = db.get();
        m_wallet = std::make_unique<CWallet>(nullptr, "dk", std::move(db));
        m_wallet->m_keypool_lookahead = 4;
    }
    void Create()
    {
        Open();
        m_wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        CExtKey master;
        master.SetSeed(std::vector<std::byte>(32, std::byte{5}));
        m_text = "wpkh(" + EncodeExtKey(master) + "/0/*)";
        FlatSigningProvider keys;
        std::string error;
        std::shared_ptr<Descriptor> parsed{Parse(m_text, keys, error, false)};
        ASSERT_TRUE(parsed) << error;
        WalletDescriptor desc(parsed, 1, 0, 0, 0);
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        ASSERT_TRUE(m_wallet->AddWalletDescriptor(desc, keys, "", false));
        m_wallet->AddActiveScriptPubKeyMan(desc.id, OutputType::BECH32, false);
    }
    void Reload()
    {
        m_wallet.reset();
        Open();
        ASSERT_EQ(WalletBatch(m_wallet->GetDatabase()).LoadWallet(m_wallet.get()), DBErrors::LOADED);
    }
    DescriptorScriptPubKeyMan& Spkm() const
    {
        return *dynamic_cast<DescriptorScriptPubKeyMan*>(m_wallet->GetScriptPubKeyMan(OutputType::BECH32, false));
    }
    //! The range and next position, as memory has them.
    std::string Range() const
    {
        // The wallet's lock first, as every key path takes them.
        std::lock_guard<RecursiveMutex> wallet_lock(m_wallet->m_wallet_mutex);
        std::lock_guard<RecursiveMutex> lock(Spkm().cs_desc_man);
        const WalletDescriptor& desc{Spkm().GetWalletDescriptor()};
        return strprintf("[%d,%d) next %d pool %u scripts %u", desc.range_start, desc.range_end, desc.next_index, Spkm().GetKeyPoolSize(),
                         Spkm().GetScriptPubKeys().size());
    }
    bool Mine(int32_t pos) const
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        return m_wallet->IsMine(m_expected.at(pos)) != ISMINE_NO;
    }
    //! The scripts of the first n positions, from the descriptor's text parsed afresh.
    void Expect(int32_t n)
    {
        FlatSigningProvider keys;
        std::string error;
        std::shared_ptr<Descriptor> parsed{Parse(m_text, keys, error, false)};
        ASSERT_TRUE(parsed) << error;
        for (int32_t i = 0; i < n; ++i) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            ASSERT_TRUE(parsed->Expand(i, keys, scripts, out));
            m_expected.push_back(scripts.at(0));
        }
    }
    void Lift()
    {
        m_db->refused_writes.clear();
        m_db->refuse_commit = false;
        m_db->writes_before_refusal.reset();
    }
    std::string TopUp(unsigned int size)
    {
        return ThrownText<KeyWriteError>([&] { m_wallet->TopUpKeyPool(size); });
    }

    FaultInjectingDatabase* m_db{nullptr};
    std::unique_ptr<CWallet> m_wallet;
    std::string m_text;
    std::vector<CScript> m_expected;
};

const std::string REFUSED_TOP_UP{"Error during descriptors keypool top up. Cannot commit changes for wallet [dk]"};
} // namespace

TEST_F(DescriptorTopUpFault, ARefusedTopUpLeavesMemoryAsTheFileHasIt)
{
    Create();
    Expect(60);
    const std::string stored{Range()};
    EXPECT_EQ(stored, "[0,4) next 0 pool 4 scripts 4");
    const struct {
        const char* name;
        void (*fault)(FaultInjectingDatabase&);
    } rows[] = {
        {"the commit is refused", [](FaultInjectingDatabase& db) { db.refuse_commit = true; }},
        // Within the transaction: the commit alone would store the range without its end.
        {"the descriptor record is refused", [](FaultInjectingDatabase& db) { db.refused_writes = {"walletdescriptor"}; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.fault(*m_db);
        EXPECT_EQ(TopUp(50), REFUSED_TOP_UP);
        // A new address tops up first: refused the same way, and no position handed out.
        EXPECT_EQ(ThrownText<KeyWriteError>([&] { (void)m_wallet->GetNewDestination(OutputType::BECH32, "x"); }), REFUSED_TOP_UP);
        Lift();
        EXPECT_EQ(Range(), stored);
        EXPECT_TRUE(Mine(3));
        EXPECT_FALSE(Mine(4));
        EXPECT_FALSE(Mine(40));
    }
    // Once writes pass, the same top-up stores the whole range, and a load reads it back.
    EXPECT_EQ(TopUp(50), "no error");
    EXPECT_EQ(Range(), "[0,50) next 0 pool 50 scripts 50");
    EXPECT_TRUE(Mine(49));
    Reload();
    EXPECT_EQ(Range(), "[0,50) next 0 pool 50 scripts 50");
}

TEST_F(DescriptorTopUpFault, ALongTopUpIsStoredSliceBySlice)
{
    Create();
    // A slice is stored in a transaction of its own: the second one's record refused, the
    // first stays, in memory as in the file.
    m_db->writes_before_refusal = 1;
    EXPECT_EQ(TopUp(25000), REFUSED_TOP_UP);
    Lift();
    EXPECT_EQ(Range(), "[0,10004) next 0 pool 10004 scripts 10004");
    Reload();
    EXPECT_EQ(Range(), "[0,10004) next 0 pool 10004 scripts 10004");

    // A wallet being closed ends the top-up after the slice it stored.
    m_wallet->m_closing = true;
    EXPECT_FALSE(m_wallet->TopUpKeyPool(25000));
    EXPECT_EQ(Range(), "[0,20004) next 0 pool 20004 scripts 20004");
    Reload();
    EXPECT_EQ(Range(), "[0,20004) next 0 pool 20004 scripts 20004");
    EXPECT_TRUE(m_wallet->TopUpKeyPool(25000));
    EXPECT_EQ(Range(), "[0,25000) next 0 pool 25000 scripts 25000");
}

TEST_F(DescriptorTopUpFault, AnAddressWhoseUseIsNotStoredIsNotHandedOut)
{
    Create();
    Expect(8);
    const auto address = [&](int32_t pos) {
        CTxDestination dest;
        EXPECT_TRUE(ExtractDestination(m_expected.at(pos), dest));
        return EncodeDestination(dest);
    };
    // The pool is full and committed: the address's own record is the one write refused.
    m_db->refused_writes = {"walletdescriptor"};
    EXPECT_EQ(ThrownText<KeyWriteError>([&] { (void)m_wallet->GetNewDestination(OutputType::BECH32, "x"); }),
              "Error: wallet [dk] could not store its new address (the write was refused)");
    Lift();
    EXPECT_EQ(Range(), "[0,4) next 0 pool 4 scripts 4");
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        EXPECT_TRUE(m_wallet->ListAddrBookLabels(std::nullopt).empty());
    }
    // The refused position is the next one handed out, once, and a load does not hand it out again.
    const util::Result<CTxDestination> first{m_wallet->GetNewDestination(OutputType::BECH32, "first")};
    ASSERT_TRUE(first);
    EXPECT_EQ(EncodeDestination(*first), address(0));
    Reload();
    const util::Result<CTxDestination> second{m_wallet->GetNewDestination(OutputType::BECH32, "second")};
    ASSERT_TRUE(second);
    EXPECT_EQ(EncodeDestination(*second), address(1));
}

TEST_F(DescriptorTopUpFault, ALegacyChangeAddressWhosePoolEntryStaysIsNotHandedOut)
{
    Open();
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        m_wallet->SetMinVersion(FEATURE_LATEST);
        m_wallet->SetupLegacyScriptPubKeyMan();
        ASSERT_TRUE(m_wallet->GetLegacyScriptPubKeyMan()->SetupGeneration(/*force=*/true));
    }
    const auto pool = [&] {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        return m_wallet->GetLegacyScriptPubKeyMan()->GetKeyPoolSize();
    };
    const unsigned int filled{pool()};
    ASSERT_GT(filled, 0u);
    // The pool entry's erase is refused: the address is not handed out and stays in the pool.
    m_db->refused_erases = {"pool"};
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(ThrownText<KeyWriteError>([&] { (void)m_wallet->GetNewChangeDestination(OutputType::BECH32); }),
                  "Error: wallet [dk] could not store its new address (the write was refused)");
        EXPECT_EQ(pool(), filled);
    }
    m_db->refused_erases.clear();
    const util::Result<CTxDestination> first{m_wallet->GetNewChangeDestination(OutputType::BECH32)};
    ASSERT_TRUE(first);
    // Handed out once: a load does not give it again.
    Reload();
    const util::Result<CTxDestination> second{m_wallet->GetNewChangeDestination(OutputType::BECH32)};
    ASSERT_TRUE(second);
    EXPECT_NE(EncodeDestination(*first), EncodeDestination(*second));
}

TEST_F(DescriptorTopUpFault, ALoadAskedToStopEndsBeforeItsDescriptors)
{
    // A large wallet's read takes long; a stop (here the wallet's closing) ends it before any
    // descriptor is loaded, with a refusal that says why, and the file as it was.
    Create();
    m_wallet.reset();
    Open();
    m_wallet->m_closing = true;
    EXPECT_EQ(WalletBatch(m_wallet->GetDatabase()).LoadWallet(m_wallet.get()), DBErrors::FAILED);
    EXPECT_EQ(m_wallet->m_load_refusal, "Shutting down: the load of wallet [dk] was interrupted, and its file was left as it was");
    EXPECT_TRUE(m_wallet->GetAllScriptPubKeyMans().empty());
    Reload();
    EXPECT_EQ(Range(), "[0,4) next 0 pool 4 scripts 4");
}
