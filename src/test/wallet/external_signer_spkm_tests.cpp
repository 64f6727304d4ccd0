/*
 * Runs the external-signer key manager against a scripted signer command: a test sets a reply for
 * each subcommand, then checks both the manager's result and the calls the command received.
 * Device derives the descriptors the signer hands out, and the fixture feeds them through a
 * getdescriptors reply into SetupDescriptor; the resulting manager is used for addresses, PSVT
 * signing and address display. Replies and the global -signer argument are shared state: a reply
 * stays in force until it is replaced, and setup already makes one call. The last test writes
 * wallet files instead and checks which manager class a load builds.
 */
#include <chainparams.h>
#include <common/args.h>
#include <key.h>
#include <key_io.h>
#include <psvt.h>
#include <script/descriptor.h>
#include <script/interpreter.h>
#include <script/verify_flags.h>
#include <streams.h>
#include <test/util/signer_script.h>
#include <test/util/thrown_text.h>
#include <test/wallet/util/wallet_storage_double.h>
#include <test/wallet/util/wallet_test_util.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace wallet;
using test_util::SignerScript;
using wallet_test::WalletStorageDouble;

namespace {
// The two flags together select the signer's manager on load; the descriptor flag alone gives the
// plain one, as the load test checks.
constexpr uint64_t SIGNER_FLAGS{WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER};

/** The device's master key and the texts it hands out for account 0. */
struct Device {
    CExtKey master;
    std::string fingerprint;

    Device()
    {
        master.SetSeed(std::vector<std::byte>(32, std::byte{0x5a}));
        const CKeyID id = master.key.GetPubKey().GetID();
        // A key's fingerprint is the first 4 bytes of its public key's hash, here 8 hex digits,
        // the form a descriptor's origin takes.
        fingerprint = HexStr(Span<const unsigned char>{id.begin(), 4});
    }

    /** wpkh over the account key, with the device's origin; with priv the same over the private key. */
    std::string Descriptor(bool internal, bool priv = false) const
    {
        CExtKey account = master;
        // The top bit marks a hardened step: 0x80000054 is 84h (0x54 is 84), followed by 1h and
        // 0h. It must stay the path that the origin text below states.
        for (const uint32_t step : {0x80000054u, 0x80000001u, 0x80000000u}) {
            CExtKey child;
            EXPECT_TRUE(account.Derive(child, step));
            account = child;
        }
        // The steps left in the descriptor are unhardened, so the public account key derives the
        // same scripts as the private one.
        const std::string key = priv ? EncodeExtKey(account) : EncodeExtPubKey(account.Neuter());
        return "wpkh([" + fingerprint + "/84h/1h/0h]" + key + (internal ? "/1/*)" : "/0/*)");
    }
};

// The text form in which a PSVT passes to and from the signer. It also serves to compare two
// PSVTs, since equal text means equal serialised bytes.
std::string Base64(const PartiallySignedTransaction& psvt)
{
    DataStream stream{};
    psvt.Serialize(stream);
    return EncodeBase64(MakeUCharSpan(stream));
}

class ExternalSignerSpkmTest : public ::testing::Test
{
protected:
    ExternalSignerSpkmTest() { gArgs.ForceSetArg("-signer", script.command()); }
    // gArgs is global and outlives the fixture, so the argument is emptied rather than left naming
    // this test's command.
    ~ExternalSignerSpkmTest() override { gArgs.ForceSetArg("-signer", ""); }

    // Needed before a signing FillPSVT, which enumerates to find its device. The fingerprint is
    // the one in the descriptors' origins.
    void OneDevice() const { script.Reply("enumerate", "[{\"fingerprint\": \"" + device.fingerprint + "\", \"model\": \"dev\"}]"); }

    /** A manager set up from the device's "getdescriptors" reply. */
    std::unique_ptr<ExternalSignerScriptPubKeyMan> FromDevice(bool internal = false)
    {
        script.Reply("getdescriptors", "{\"receive\": [\"" + device.Descriptor(false) + "\"], \"internal\": [\"" + device.Descriptor(true) + "\"]}");
        // Built directly instead of being found by enumeration, so setup costs one call,
        // getdescriptors, and needs no enumerate reply.
        ExternalSigner signer(script.command(), "regtest", device.fingerprint, "dev");
        const UniValue reply = signer.GetDescriptors(0);
        const std::string text = reply.find_value(internal ? "internal" : "receive")[0].get_str();
        FlatSigningProvider keys;
        std::string error;
        std::unique_ptr<Descriptor> desc = Parse(text, keys, error, false);
        EXPECT_TRUE(desc) << error;
        // SetupDescriptor fills the look-ahead of 5 itself, so the manager comes back with five
        // scripts and needs no TopUp.
        auto spkm = std::make_unique<ExternalSignerScriptPubKeyMan>(storage, 5);
        WalletBatch batch(storage.GetDatabase());
        EXPECT_TRUE(spkm->SetupDescriptor(batch, std::move(desc)));
        return spkm;
    }

    // First among the members: the extended keys and addresses are encoded with the chain's
    // prefixes, so the chain must be chosen before they are made.
    struct Regtest {
        Regtest() { SelectParams(ChainType::REGTEST); }
    } regtest;
    // Declared before device, as members are built in order and Device's constructor already
    // computes a public key, which needs this context.
    ECC_Context ecc;
    // Blank at first, so that the setup test can see SetupDescriptor clear the flag.
    WalletStorageDouble storage{SIGNER_FLAGS | WALLET_FLAG_BLANK_WALLET};
    SignerScript script;
    Device device;
};

TEST_F(ExternalSignerSpkmTest, SetupFromTheDevicesDescriptor)
{
    auto spkm = FromDevice();
    EXPECT_FALSE(storage.IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET));
    EXPECT_FALSE(spkm->HavePrivateKeys());
    std::string stored;
    ASSERT_TRUE(spkm->GetDescriptorString(stored, false));
    // The stored text ends in '#' and a checksum, which Device does not write; the cut leaves the
    // descriptor alone for the comparison.
    EXPECT_EQ(stored.substr(0, stored.find('#')), device.Descriptor(false));
    EXPECT_EQ(spkm->GetKeyPoolSize(), 5u);

    // The same addresses as a plain manager over the same descriptor.
    FlatSigningProvider keys;
    std::string error;
    WalletDescriptor plain_desc(std::shared_ptr<Descriptor>(Parse(device.Descriptor(false), keys, error, false)), 1, 0, 0, 0);
    WalletStorageDouble plain_storage;
    DescriptorScriptPubKeyMan plain(plain_storage, plain_desc, 5);
    // The plain manager starts from the empty range [0,0), so it has no address to give until this
    // fills it to 5.
    ASSERT_TRUE(plain.TopUp());
    for (int i = 0; i < 3; ++i) {
        const auto ours = spkm->GetNewDestination(OutputType::BECH32);
        const auto theirs = plain.GetNewDestination(OutputType::BECH32);
        ASSERT_TRUE(ours && theirs);
        EXPECT_EQ(EncodeDestination(*ours), EncodeDestination(*theirs));
    }
    EXPECT_EQ(script.Calls().size(), 1u); // getdescriptors only
}

TEST_F(ExternalSignerSpkmTest, GetExternalSignerNeedsExactlyOneDevice)
{
    const auto error = [] { return ThrownText<std::runtime_error>([] { ExternalSignerScriptPubKeyMan::GetExternalSigner(); }); };
    gArgs.ForceSetArg("-signer", "");
    EXPECT_EQ(error(), "GetExternalSigner: restart vorlentd with -signer=<cmd>");
    // An empty argument is refused before any command is run.
    EXPECT_TRUE(script.Calls().empty());
    gArgs.ForceSetArg("-signer", script.command());
    script.Reply("enumerate", "[]");
    EXPECT_EQ(error(), "GetExternalSigner: No external signers found");
    script.Reply("enumerate", "[{\"fingerprint\": \"" + device.fingerprint + "\"}, {\"fingerprint\": \"00000001\"}]");
    EXPECT_EQ(error(), "GetExternalSigner: More than one external signer found. Please connect only one at a time.");
    OneDevice();
    const ExternalSigner signer = ExternalSignerScriptPubKeyMan::GetExternalSigner();
    // Fingerprint and name come from the enumerate reply, whose "model" becomes the name.
    EXPECT_EQ(signer.m_fingerprint, device.fingerprint);
    EXPECT_EQ(signer.m_name, "dev");
    EXPECT_EQ(signer.m_chain, "regtest");
}

TEST_F(ExternalSignerSpkmTest, FillPsvtSendsToTheDevice)
{
    auto spkm = FromDevice();
    OneDevice();
    const auto dest = spkm->GetNewDestination(OutputType::BECH32);
    ASSERT_TRUE(dest);
    const CScript mine = GetScriptForDestination(*dest);
    CMutableTransaction funding;
    funding.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{1}), 0});
    // The amount matters later: a segwit signature commits to it, so VerifyScript must be given
    // the same 10000.
    funding.vout.emplace_back(10000, mine);
    const CTransactionRef prev = MakeTransactionRef(funding);
    CMutableTransaction spend;
    spend.vin.emplace_back(COutPoint{prev->GetHash(), 0});
    spend.vout.emplace_back(9000, CScript() << OP_TRUE);
    PartiallySignedTransaction psvt{spend};
    psvt.inputs[0].witness_utxo = prev->vout[0];
    const size_t setup_calls = script.Calls().size();

    // Without signing the descriptor manager adds the key origins; the device is not asked.
    EXPECT_EQ(spkm->FillPSVT(psvt, PrecomputePSVTData(psvt), SIGHASH_DEFAULT, false, true), std::nullopt);
    // These key origins carry the device's fingerprint, by which a later signing call recognises
    // the input as the device's.
    ASSERT_EQ(psvt.inputs[0].vip32_derivs.size(), 1u);
    EXPECT_EQ(script.Calls().size(), setup_calls);

    // The device signs with its own key (here: the signing code over the private descriptor).
    PartiallySignedTransaction device_signed = psvt;
    {
        FlatSigningProvider keys;
        std::string error;
        WalletDescriptor priv_desc(std::shared_ptr<Descriptor>(Parse(device.Descriptor(false, true), keys, error, false)), 1, 0, 5, 0);
        WalletStorageDouble priv_storage;
        DescriptorScriptPubKeyMan priv(priv_storage, priv_desc, 5);
        // Parse leaves the private account key in keys; the manager must be given it, or it could
        // derive the scripts but not sign.
        for (const auto& [id, key] : keys.keys) priv.AddDescriptorKey(key, key.GetPubKey());
        ASSERT_TRUE(priv.TopUp());
        // The last argument turns finalizing off, so the signature stays a partial one, as a
        // device returns it, and the manager under test has to finalize.
        ASSERT_EQ(priv.FillPSVT(device_signed, PrecomputePSVTData(device_signed), SIGHASH_DEFAULT, true, false, nullptr, false), std::nullopt);
        ASSERT_FALSE(device_signed.inputs[0].partial_signatures.empty());
    }
    // The reply is the same whatever the command is sent, so what was sent is checked separately
    // through Input() below.
    script.Reply("signtx", "{\"psvt\": \"" + Base64(device_signed) + "\"}");

    {
        // No input of the device's: only the enumeration runs.
        PartiallySignedTransaction foreign{spend};
        // The same spend and coin as psvt, but without the key origins filled in above, so nothing
        // ties the input to the device and signtx is not sent.
        foreign.inputs[0].witness_utxo = prev->vout[0];
        const size_t before = script.Calls().size();
        EXPECT_EQ(spkm->FillPSVT(foreign, PrecomputePSVTData(foreign)), common::PSVTError::EXTERNAL_SIGNER_FAILED);
        ASSERT_EQ(script.Calls().size(), before + 1);
        EXPECT_EQ(script.Calls().back(), R"(["enumerate"])");
    }

    // A copy, because psvt must stay as it was sent: it is compared with the command's input and
    // reused for the refusal.
    PartiallySignedTransaction signing = psvt;
    EXPECT_EQ(spkm->FillPSVT(signing, PrecomputePSVTData(signing)), std::nullopt);
    ASSERT_TRUE(PSVTInputSigned(signing.inputs[0]));
    EXPECT_EQ(script.Input(), "signtx " + Base64(psvt));
    CMutableTransaction final_tx;
    ASSERT_TRUE(FinalizeAndExtractPSVT(signing, final_tx));
    PrecomputedTransactionData txdata;
    txdata.Init(final_tx, {prev->vout[0]}, true);
    EXPECT_TRUE(VerifyScript(final_tx.vin[0].scriptSig, mine, &final_tx.vin[0].scriptWitness, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS,
                             MutableTransactionSignatureChecker(&final_tx, 0, 10000, txdata, MissingDataBehavior::FAIL)));

    // Every input final: success without the device, finalize or not.
    const size_t before = script.Calls().size();
    // With no signer configured, reaching for the device would fail, so success here shows that it
    // was not needed.
    gArgs.ForceSetArg("-signer", "");
    EXPECT_EQ(spkm->FillPSVT(signing, PrecomputePSVTData(signing), SIGHASH_DEFAULT, true, false, nullptr, true), std::nullopt);
    EXPECT_EQ(script.Calls().size(), before);
    // A refusal leaves the PSVT as it was.
    gArgs.ForceSetArg("-signer", script.command());
    script.Reply("signtx", R"({"error": "refused on the device"})");
    PartiallySignedTransaction refused = psvt;
    EXPECT_EQ(spkm->FillPSVT(refused, PrecomputePSVTData(refused)), common::PSVTError::EXTERNAL_SIGNER_FAILED);
    EXPECT_EQ(Base64(refused), Base64(psvt));
}

TEST_F(ExternalSignerSpkmTest, DisplayAddressChecksTheEcho)
{
    auto spkm = FromDevice();
    const auto dest = spkm->GetNewDestination(OutputType::BECH32);
    ASSERT_TRUE(dest);
    const std::string address = EncodeDestination(*dest);
    const ExternalSigner signer(script.command(), "regtest", device.fingerprint, "dev");
    // An empty error text marks the one case that must succeed. The echo is compared exactly: the
    // upper-case form of the same bech32 address is refused.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"error": "no screen"})", "Signer returned error: no screen"},
        {R"({})", "Signer did not echo address"},
        {"{\"address\": \"" + ToUpper(address) + "\"}", "Signer echoed unexpected address " + ToUpper(address)},
        {"{\"address\": \"" + address + "\"}", ""},
    };
    for (const auto& [reply, error] : cases) {
        script.Reply("displayaddress", reply);
        const util::Result<void> result = spkm->DisplayAddress(*dest, signer);
        EXPECT_EQ(bool(result), error.empty()) << reply;
        if (!result) EXPECT_EQ(util::ResultErrorString(result).original, error);
    }
    const std::vector<std::string> args = {script.Calls().back()};
    // The descriptor sent is for the single address: its origin runs on from the account through
    // /0/0, the first receive position.
    EXPECT_NE(args[0].find("\"displayaddress\", \"--desc\", \"wpkh([" + device.fingerprint + "/84h/1h/0h/0/0]"), std::string::npos) << args[0];
}

class ExternalSignerLoadTest : public wallet_test::WalletDirTest
{
protected:
    ECC_Context ecc;
};

TEST_F(ExternalSignerLoadTest, SignerWalletsLoadSignerManagers)
{
    const Device device;
    // The list needs one element type, so the plain flag is widened to match SIGNER_FLAGS.
    for (const uint64_t flags : {SIGNER_FLAGS, uint64_t{WALLET_FLAG_DESCRIPTORS}}) {
        const std::string name = flags == SIGNER_FLAGS ? "signer" : "plain";
        {
            auto wallet = std::make_unique<CWallet>(nullptr, "", Open(WalletPath(name)));
            // The records are written straight through a batch, with no manager set up; the scope
            // then closes this wallet, and the one below opens the same file.
            WalletBatch batch(wallet->GetDatabase());
            ASSERT_TRUE(batch.WriteWalletFlags(flags));
            FlatSigningProvider keys;
            std::string error;
            for (const bool internal : {false, true}) {
                WalletDescriptor desc(std::shared_ptr<Descriptor>(Parse(device.Descriptor(internal), keys, error, false)), 1, 0, 0, 0);
                ASSERT_TRUE(batch.WriteDescriptor(desc.id, desc));
            }
        }
        auto wallet = std::make_unique<CWallet>(nullptr, "", Open(WalletPath(name)));
        ASSERT_EQ(WalletBatch(wallet->GetDatabase()).LoadWallet(wallet.get()), DBErrors::LOADED);
        const auto managers = wallet->GetAllScriptPubKeyMans();
        ASSERT_EQ(managers.size(), 2u);
        for (ScriptPubKeyMan* spkm : managers) {
            // The signer's manager is also a descriptor manager, so the second cast succeeds for
            // both wallets and this one alone tells them apart.
            EXPECT_EQ(dynamic_cast<ExternalSignerScriptPubKeyMan*>(spkm) != nullptr, flags == SIGNER_FLAGS) << name;
            EXPECT_NE(dynamic_cast<DescriptorScriptPubKeyMan*>(spkm), nullptr);
        }
    }
}
} // namespace
