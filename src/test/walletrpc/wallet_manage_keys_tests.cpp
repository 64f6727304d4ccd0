// The commands that reshape a wallet's keys and kind, on a node with wallets: HD keys and new
// wallet descriptors, upgrade, the legacy HD seed, the changeable flags, migration's argument
// rules and the balance preview.

#include <test/walletrpc/wallet_rpc_node.h>

#include <consensus/amount.h>
#include <core_io.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <script/descriptor.h>
#include <test/wallet/util/write_fault.h>
#include <tinyformat.h>
#include <wallet/rpc/manage.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wallet;
using walletrpc_test::JsonArgs;
using walletrpc_test::WalletRpcNode;
using walletrpc_test::WalletRpcNodeOptions;
using walletrpc_test::WalletUri;

namespace {
// Drives the wallet RPC commands of a test node and compares what comes back, mostly as exact
// text, so a change to an error code or its wording fails here too. The helpers turn JSON text
// into parameters and an RPC error into a single "code message" string. Each test starts its own
// node and creates its own wallets, so the tests share no state. Within a test the order matters:
// later calls and table rows rely on the keys, flags and descriptors that earlier ones left
// behind.
UniValue ManageKeysJson(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.read(text)) << text;
    return value;
}

/** "code message" of the call's error; "ok" when it succeeds. */
std::string ManageKeysError(WalletRpcNode& node, const std::string& wallet, const std::string& method, const UniValue& params)
{
    // The call is really made, so "ok" also means that its effect on the wallet has taken place. A
    // test can rely on that, as when a descriptor made by an "ok" call is refused the next time
    // with "-4 Descriptor already exists".
    const UniValue error{node.Error(method, params, WalletUri(wallet))};
    if (error.isNull()) return "ok";
    return strprintf("%d %s", error["code"].getInt<int>(), error["message"].get_str());
}

// Pass the descriptor without a checksum, since one is appended without looking for an existing
// one. importdescriptors insists on the checksum, which is why hand-built descriptors go through
// here.
std::string ManageKeysWithChecksum(const std::string& desc) { return desc + "#" + GetDescriptorChecksum(desc); }

// The seed is 32 bytes of the same value, so one fill byte gives the same master key on every run.
// That lets a test build the descriptor it imports and work out the expected xpub independently.
CExtKey ManageKeysMaster(unsigned char fill)
{
    std::vector<std::byte> seed(32, std::byte{fill});
    CExtKey key;
    key.SetSeed(seed);
    return key;
}

// createwallet refuses to make a non-descriptor wallet unless this deprecated call is enabled, so
// each test that passes false as the descriptors argument starts its node with these options.
WalletRpcNodeOptions ManageKeysLegacyOptions() { return WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}; }
} // namespace

// Finds out by experiment how many writes the command needs: it fails the first, then the second
// and so on, and checks after each refusal that the wallet still does not know the new address.
// The run that finally succeeds is the control, since the same address must then be known.
TEST(WalletHdKeysRpc, ARefusedNewDescriptorLeavesNoScriptBehindAndSaysWhatFailedFirst)
{
    // Another HD key's root imported (not active): createwalletdescriptor over it, on a full
    // volume, is refused; its would-be first address is then looked up and paid.
    WalletRpcNode node;
    wallet_test::WriteFault::Install();
    wallet_test::WriteFault::Watch(node.WalletDir());
    node.Call("createwallet", JsonArgs("desc"));
    const CExtKey other{ManageKeysMaster(0x61)};
    UniValue import{ManageKeysJson(R"({"timestamp": "now", "active": false, "range": [0, 5]})")};
    import.pushKV("desc", ManageKeysWithChecksum("wpkh(" + EncodeExtKey(other) + "/0/*)"));
    EXPECT_TRUE(node.CallWallet("desc", "importdescriptors", JsonArgs(JsonArgs(import)))[0]["success"].get_bool());
    std::string address;
    CScript paid;
    {
        // Builds outside the wallet the same external bech32 descriptor the command is expected to
        // make, so that its address is known before any attempt.
        const WalletDescriptor generated{GenerateWalletDescriptor(other.Neuter(), OutputType::BECH32, /*internal=*/false)};
        FlatSigningProvider keys, out;
        // The generated descriptor is written with the public key but has hardened steps, which
        // cannot be derived from a public key alone. Expand therefore needs the master private
        // key, looked up by its key id.
        keys.keys[other.key.GetPubKey().GetID()] = other.key;
        std::vector<CScript> scripts;
        // Position 0 is the first address of the range. A wpkh descriptor gives one script per
        // position, so at(0) below is the one to look up and later to pay.
        ASSERT_TRUE(generated.descriptor->Expand(0, keys, scripts, out));
        CTxDestination dest;
        ASSERT_TRUE(ExtractDestination(scripts.at(0), dest));
        address = EncodeDestination(dest);
        paid = scripts.at(0);
    }
    // With internal set to false the command makes just the receiving descriptor, the one whose
    // address was worked out above. The hdkey option picks the imported key rather than the
    // wallet's own master key.
    UniValue options{ManageKeysJson(R"({"internal": false})")};
    options.pushKV("hdkey", EncodeExtPubKey(other.Neuter()));
    const std::string lead{"-1 Error: wallet [desc] could not create its bech32 descriptors, and none was stored: "};
    // The volume full from the k-th write on, for each k until the call gets through: some
    // refusals come after the new managers were made and their positions derived (their
    // flags, their commit).
    uint64_t k{1};
    for (;; ++k) {
        SCOPED_TRACE(k);
        wallet_test::WriteFault::Arm(k, wallet_test::FaultKind::DiskFull);
        const std::string refusal{ManageKeysError(node, "desc", "createwalletdescriptor", JsonArgs("bech32", options))};
        // The fault is read and then lifted before any assertion, because a failing ASSERT leaves
        // the test at once and would otherwise leave the fault armed. The address lookup further
        // down also runs with writes working again.
        const bool fired{wallet_test::WriteFault::Fired()};
        wallet_test::WriteFault::Lift();
        if (refusal == "ok") break;
        // A refusal without a fired fault has some other cause, and raising k would not cure it,
        // so the test stops here. The limit of 100 likewise ends the loop if the command never
        // gets through.
        ASSERT_TRUE(fired) << refusal;
        ASSERT_LT(k, 100u) << refusal;
        EXPECT_EQ(refusal.substr(0, lead.size()), lead) << refusal;
        // The lead already holds one "Error: ". A second one after it would mean that one finished
        // error message had been wrapped in another, instead of a plain reason following the lead.
        EXPECT_EQ(refusal.find("Error: ", lead.size()), std::string::npos) << refusal;
        EXPECT_FALSE(node.CallWallet("desc", "getaddressinfo", JsonArgs(address))["ismine"].get_bool());
    }
    // Success at k = 3 means that the attempts with k = 1 and k = 2 were both refused and checked.
    // A smaller k would show that the loop had tested hardly any failure points.
    EXPECT_GT(k, 2u);
    EXPECT_TRUE(node.CallWallet("desc", "getaddressinfo", JsonArgs(address))["ismine"].get_bool());
    // A block paying it connects, and the wallet takes it as its own.
    test_chain::BlockOptions block;
    block.coinbase_script = paid;
    // The block time is the clock's, but at least one second after the tip's. If the tip is 10
    // seconds ahead of the clock, the block gets the tip's time plus 1.
    block.time = static_cast<uint32_t>(std::max<int64_t>(GetTime(), node.Tip()->GetBlockTime() + 1));
    ASSERT_TRUE(node.Submit(node.m_builder.Mine({}, block)));
    // Wallets hear of a new block through queued notifications, so the queue has to be worked off
    // before the transaction list is read. Otherwise the list could still be empty although the
    // block had connected.
    node.SyncEvents();
    node.GetWallet("desc")->BlockUntilSyncedToCurrentChain();
    EXPECT_EQ(node.CallWallet("desc", "listtransactions").size(), 1u);
}

TEST(WalletHdKeysRpc, KeysByPublicKeyWithTheirDescriptorsAndNewDescriptorsOverThem)
{
    WalletRpcNode node{ManageKeysLegacyOptions()};
    node.Call("createwallet", JsonArgs("a"));
    const std::shared_ptr<CWallet> a{node.GetWallet("a")};

    // One master key under all eight active descriptors.
    const UniValue keys{node.CallWallet("a", "gethdkeys")};
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_TRUE(keys[0]["has_private"].get_bool());
    EXPECT_TRUE(keys[0].find_value("xprv").isNull());
    const UniValue& descs{keys[0]["descriptors"]};
    // Four address types (legacy, p2sh-segwit, bech32 and bech32m), each with a receiving and a
    // change descriptor, make the eight.
    ASSERT_EQ(descs.size(), 8u);
    std::vector<std::string> texts;
    for (const UniValue& d : descs.getValues()) {
        texts.push_back(d["desc"].get_str());
        EXPECT_TRUE(d["active"].get_bool());
    }
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
    const UniValue with_private{node.CallWallet("a", "gethdkeys", ManageKeysJson(R"([{"private": true}])"))};
    ASSERT_EQ(with_private.size(), 1u);
    const CExtKey xprv{DecodeExtKey(with_private[0]["xprv"].get_str())};
    ASSERT_TRUE(xprv.key.IsValid());
    EXPECT_EQ(EncodeExtPubKey(xprv.Neuter()), keys[0]["xpub"].get_str());
    // An explicit null is a type error for this option, whereas createwalletdescriptor accepts
    // null for hdkey, as a row further down shows.
    EXPECT_EQ(ManageKeysError(node, "a", "gethdkeys", ManageKeysJson(R"([{"private": null}])")), "-3 JSON value of type null is not of expected type bool");

    // A watch-only wallet with a two-key multisig: listed under each key, without private keys.
    node.Call("createwallet", JsonArgs("wo", true, true));
    EXPECT_EQ(node.CallWallet("wo", "gethdkeys").write(), "[]");
    const std::string xpub_a{EncodeExtPubKey(ManageKeysMaster(1).Neuter())};
    const std::string xpub_b{EncodeExtPubKey(ManageKeysMaster(2).Neuter())};
    const std::string multi{ManageKeysWithChecksum("wsh(multi(1," + xpub_a + "/0/*," + xpub_b + "/0/*))")};
    UniValue request{ManageKeysJson(R"({"timestamp": "now", "range": 3})")};
    request.pushKV("desc", multi);
    UniValue batch{UniValue::VType::Array};
    batch.push_back(request);
    EXPECT_EQ(node.CallWallet("wo", "importdescriptors", JsonArgs(batch)).write(), R"([{"success":true}])");
    // Private keys are asked for on purpose. A wallet that has none answers with entries lacking
    // xprv rather than with an error.
    const UniValue wo_keys{node.CallWallet("wo", "gethdkeys", ManageKeysJson(R"([{"private": true}])"))};
    ASSERT_EQ(wo_keys.size(), 2u);
    std::vector<std::string> listed_xpubs;
    for (const UniValue& key : wo_keys.getValues()) {
        listed_xpubs.push_back(key["xpub"].get_str());
        EXPECT_FALSE(key["has_private"].get_bool());
        // No manager holds its private key: listed without one.
        EXPECT_TRUE(key.find_value("xprv").isNull());
        ASSERT_EQ(key["descriptors"].size(), 1u);
        EXPECT_EQ(key["descriptors"][0].write(), strprintf(R"({"desc":"%s","active":false})", multi));
    }
    // Both lists are sorted before they are compared, so the test does not depend on the order in
    // which the command lists the two keys.
    std::sort(listed_xpubs.begin(), listed_xpubs.end());
    std::vector<std::string> both{xpub_a, xpub_b};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(listed_xpubs, both);
    // The multisig was imported without "active", so leaving out inactive descriptors leaves no
    // key to list.
    EXPECT_EQ(node.CallWallet("wo", "gethdkeys", ManageKeysJson(R"([{"active_only": true}])")).write(), "[]");

    // A wallet with private keys that has descriptors of two types only.
    node.Call("createwallet", JsonArgs("b", false, true));
    // The private form is exported, so wallet b receives the same master private key as a. All its
    // active descriptors then share one HD key, which is what lets createwalletdescriptor choose a
    // key below without hdkey.
    const UniValue private_listing{node.CallWallet("a", "listdescriptors", JsonArgs(true))};
    UniValue imports{UniValue::VType::Array};
    for (const UniValue& entry : private_listing["descriptors"].getValues()) {
        const std::string& desc{entry["desc"].get_str()};
        // Nested segwit descriptors begin with "sh(", so neither this test nor the wpkh one below
        // drops them. Of the eight, two tr, two pkh and one wpkh are skipped, which leaves the
        // three expected below: both sh(wpkh) and the receiving wpkh.
        if (desc.rfind("tr(", 0) == 0 || desc.rfind("pkh(", 0) == 0) continue;
        // wpkh's change descriptor is left out too: createwalletdescriptor makes only that one.
        if (desc.rfind("wpkh(", 0) == 0 && entry["internal"].get_bool()) continue;
        UniValue one{ManageKeysJson(R"({"timestamp": "now", "active": true})")};
        one.pushKV("desc", desc);
        one.pushKV("internal", entry["internal"]);
        imports.push_back(one);
    }
    ASSERT_EQ(imports.size(), 3u);
    const UniValue imported{node.CallWallet("b", "importdescriptors", JsonArgs(imports))};
    for (const UniValue& result : imported.getValues()) EXPECT_TRUE(result["success"].get_bool()) << result.write();
    EXPECT_EQ(ManageKeysError(node, "b", "getnewaddress", JsonArgs("", "bech32m")), "-12 Error: No bech32m addresses available.");

    const UniValue made{node.CallWallet("b", "createwalletdescriptor", JsonArgs("bech32m"))};
    ASSERT_EQ(made["descs"].size(), 2u);
    EXPECT_EQ(made["descs"][0].get_str().rfind("tr(", 0), 0u);
    EXPECT_NE(made["descs"][0].get_str().find("/0/*)"), std::string::npos);
    EXPECT_NE(made["descs"][1].get_str().find("/1/*)"), std::string::npos);
    EXPECT_EQ(node.CallWallet("b", "getnewaddress", JsonArgs("", "bech32m")).get_str().rfind("vkrt1p", 0), 0u);
    EXPECT_EQ(ManageKeysError(node, "b", "createwalletdescriptor", JsonArgs("bech32m")), "-4 Descriptor already exists");
    // Only the missing one of the pair is made.
    const UniValue change_only{node.CallWallet("b", "createwalletdescriptor", JsonArgs("bech32"))};
    ASSERT_EQ(change_only["descs"].size(), 1u);
    EXPECT_NE(change_only["descs"][0].get_str().find("/1/*)"), std::string::npos);

    struct Row {
        std::string wallet;
        std::string params;
        std::string expected;
    };
    // The rows run in order on the same wallets. The refused rows for b must store nothing, or the
    // "ok" row would find its descriptor already there. The "ok" row then stores the receiving
    // legacy descriptor, and that makes the last row fail.
    const std::vector<Row> rows{
        {"b", R"(["BECH32M"])", "-5 Unknown address type 'BECH32M'"},
        {"b", R"(["legacy", {"hdkey": "nonsense"}])", "-5 Unable to parse HD key. Please provide a valid xpub"},
        {"b", strprintf(R"(["legacy", {"hdkey": "%s"}])", xpub_a), strprintf("-5 Private key for %s is not known", xpub_a)},
        {"b", R"(["legacy", {"internal": "yes"}])", "-3 JSON value of type string is not of expected type bool"},
        // Without hdkey: none, or more than one, among the active descriptors.
        {"wo", R"(["legacy"])", "-5 Unable to determine which HD key to use from active descriptors. Please specify with 'hdkey'"},
        // An option given as null counts as absent.
        {"b", R"(["legacy", {"internal": false, "hdkey": null}])", "ok"},
        {"b", R"(["legacy", {"internal": false}])", "-4 Descriptor already exists"},
    };
    for (const Row& row : rows) EXPECT_EQ(ManageKeysError(node, row.wallet, "createwalletdescriptor", ManageKeysJson(row.params)), row.expected) << row.params;

    node.Call("createwallet", JsonArgs("legacy", false, false, "", false, false));
    EXPECT_EQ(ManageKeysError(node, "legacy", "gethdkeys", JsonArgs()), "-4 gethdkeys is not available for non-descriptor wallets");
    EXPECT_EQ(ManageKeysError(node, "legacy", "createwalletdescriptor", JsonArgs("bech32")), "-4 createwalletdescriptor is not available for non-descriptor wallets");

    node.Call("createwallet", JsonArgs("enc", false, false, "secret"));
    // A wallet created with a passphrase starts out locked. Public keys can be listed in that
    // state; asking for the private ones needs the passphrase.
    EXPECT_EQ(node.CallWallet("enc", "gethdkeys").size(), 1u);
    EXPECT_EQ(ManageKeysError(node, "enc", "gethdkeys", ManageKeysJson(R"([{"private": true}])")),
              "-13 Error: Please enter the wallet passphrase with walletpassphrase first.");
}

TEST(WalletUpgradeRpc, VersionsReportedAsReadAndRefusalsInsideTheResult)
{
    WalletRpcNode node{ManageKeysLegacyOptions()};
    node.Call("createwallet", JsonArgs("a"));
    EXPECT_EQ(node.CallWallet("a", "upgradewallet").write(),
              R"({"wallet_name":"a","previous_version":169900,"current_version":169900,"result":"Already at latest version. Wallet version unchanged."})");
    // 60000 is lower than the wallet's 169900, so the upgrade is refused. The refusal arrives in
    // the "error" member of a successful reply, so it is read from the result and not through
    // ManageKeysError. A locked wallet, tested below, does give an RPC error.
    const UniValue down{node.CallWallet("a", "upgradewallet", JsonArgs(60000))};
    EXPECT_EQ(down["previous_version"].getInt<int>(), 169900);
    EXPECT_EQ(down["current_version"].getInt<int>(), 169900);
    EXPECT_TRUE(down.find_value("result").isNull());
    EXPECT_EQ(down["error"].get_str(), "Cannot downgrade wallet from version 169900 to version 60000. Wallet version unchanged.");

    node.Call("createwallet", JsonArgs("enc", false, false, "secret"));
    EXPECT_EQ(ManageKeysError(node, "enc", "upgradewallet", JsonArgs()), "-13 Error: Please enter the wallet passphrase with walletpassphrase first.");
}

TEST(WalletHdSeedRpc, NewSeedAndItsRefusals)
{
    WalletRpcNode node{ManageKeysLegacyOptions()};
    node.Call("createwallet", JsonArgs("legacy", false, false, "", false, false));
    const std::shared_ptr<CWallet> wallet{node.GetWallet("legacy")};
    LegacyScriptPubKeyMan& spk_man{*wallet->GetLegacyScriptPubKeyMan()};
    // Returns copies of the external and internal index sets, taken under the lock that guards
    // them. A snapshot therefore stays as it was while later calls change the pool, and two
    // snapshots can be compared.
    const auto pool = [&] {
        std::lock_guard<RecursiveMutex> lock{spk_man.cs_KeyMaps};
        return std::make_pair(spk_man.setExternalKeyPool, spk_man.setInternalKeyPool);
    };
    const std::string seed0{node.CallWallet("legacy", "getwalletinfo")["hdseedid"].get_str()};

    // Without a new pool the old keys stay in it; the seed changes either way.
    const auto pool0{pool()};
    EXPECT_TRUE(node.CallWallet("legacy", "sethdseed", JsonArgs(false)).isNull());
    const std::string seed1{node.CallWallet("legacy", "getwalletinfo")["hdseedid"].get_str()};
    EXPECT_NE(seed1, seed0);
    EXPECT_EQ(pool(), pool0);
    EXPECT_TRUE(node.CallWallet("legacy", "sethdseed").isNull());
    const std::string seed2{node.CallWallet("legacy", "getwalletinfo")["hdseedid"].get_str()};
    EXPECT_NE(seed2, seed1);
    const auto pool2{pool()};
    // The first argument defaults to true, so this call replaces the pool. An index found in both
    // snapshots would mean that an entry derived from the earlier seed was still being handed out.
    for (const int64_t index : pool2.first) EXPECT_EQ(pool0.first.count(index), 0u) << index;

    // A given seed: its id is the seed id.
    const CKey seed_key{GenerateRandomKey()};
    EXPECT_TRUE(node.CallWallet("legacy", "sethdseed", JsonArgs(true, EncodeSecret(seed_key))).isNull());
    EXPECT_EQ(node.CallWallet("legacy", "getwalletinfo")["hdseedid"].get_str(), seed_key.GetPubKey().GetID().GetHex());

    // A key held already, in either compression form.
    CKey uncompressed;
    // The secret is the same but marked as uncompressed, which gives another public key and so
    // another key id. A check on the id of the given form alone would miss that the wallet already
    // holds this secret.
    uncompressed.Set(seed_key.begin(), seed_key.end(), false);
    for (const CKey& key : {seed_key, uncompressed}) {
        EXPECT_EQ(ManageKeysError(node, "legacy", "sethdseed", JsonArgs(true, EncodeSecret(key))),
                  "-5 Already have this key (either as an HD seed or as a loose private key)");
    }
    EXPECT_EQ(ManageKeysError(node, "legacy", "sethdseed", JsonArgs(true, "not a key")), "-5 Invalid private key");
    // The three refused calls must leave the current seed in place, so the id is still that of the
    // key given before them.
    EXPECT_EQ(node.CallWallet("legacy", "getwalletinfo")["hdseedid"].get_str(), seed_key.GetPubKey().GetID().GetHex());

    node.Call("createwallet", JsonArgs("desc"));
    // The key text is invalid here as well, yet the wallet's kind is what gets reported: that
    // check comes before the key is parsed.
    EXPECT_EQ(ManageKeysError(node, "desc", "sethdseed", JsonArgs(true, "not a key")), "-4 Only legacy wallets are supported by this command");
    node.Call("createwallet", JsonArgs("watch", true, false, "", false, false));
    EXPECT_EQ(ManageKeysError(node, "watch", "sethdseed", JsonArgs()), "-4 Cannot set a HD seed to a wallet with private keys disabled");
    node.Call("createwallet", JsonArgs("lenc", false, false, "secret", false, false));
    EXPECT_EQ(ManageKeysError(node, "lenc", "sethdseed", JsonArgs()), "-13 Error: Please enter the wallet passphrase with walletpassphrase first.");

    // The helper over both compression forms, against a provider holding one.
    FillableSigningProvider provider;
    // Only the uncompressed form is stored, so finding seed_key, the compressed form, proves that
    // HaveKey tries the other form too. The random key guards against a helper that says yes to
    // everything.
    provider.AddKey(uncompressed);
    EXPECT_TRUE(HaveKey(provider, seed_key));
    EXPECT_TRUE(HaveKey(provider, uncompressed));
    EXPECT_FALSE(HaveKey(provider, GenerateRandomKey()));
}

TEST(WalletFlagRpc, ChangeableFlagRows)
{
    WalletRpcNode node;
    node.Call("createwallet", JsonArgs("a"));
    const std::string caveat{"You need to rescan the blockchain in order to correctly mark used destinations in the past. Until this is done, some "
                             "destinations may be considered unused, even if the opposite is the case."};
    struct Row {
        std::string params;
        std::string expected;
    };
    // The rows run in order on one wallet, each starting from the state the previous one left. The
    // flag starts off, is turned on, is refused as already on, is turned off and is refused as
    // already off. The warning is expected only when the flag is turned on.
    const std::vector<Row> rows{
        {R"(["avoid_reuse"])", R"({"flag_name":"avoid_reuse","flag_state":true,"warnings":")" + caveat + "\"}"},
        {R"(["avoid_reuse", true])", "-8 Wallet flag is already set to true: avoid_reuse"},
        {R"(["avoid_reuse", false])", R"({"flag_name":"avoid_reuse","flag_state":false})"},
        {R"(["avoid_reuse", false])", "-8 Wallet flag is already set to false: avoid_reuse"},
        {R"(["blank"])", "-8 Wallet flag is immutable: blank"},
        {R"(["descriptor_wallet", false])", "-8 Wallet flag is immutable: descriptor_wallet"},
        {R"(["AVOID_REUSE"])", "-8 Unknown wallet flag: AVOID_REUSE"},
    };
    for (const Row& row : rows) {
        const UniValue params{ManageKeysJson(row.params)};
        const UniValue error{node.Error("setwalletflag", params, WalletUri("a"))};
        if (!error.isNull()) {
            EXPECT_EQ(strprintf("%d %s", error["code"].getInt<int>(), error["message"].get_str()), row.expected) << row.params;
        } else {
            // The call changed the flag; undone and done again for its result.
            const bool state{params[1].isNull() || params[1].get_bool()};
            node.CallWallet("a", "setwalletflag", JsonArgs(params[0].get_str(), !state));
            EXPECT_EQ(node.CallWallet("a", "setwalletflag", params).write(), row.expected) << row.params;
            EXPECT_EQ(node.CallWallet("a", "getwalletinfo")["avoid_reuse"].get_bool(), state);
        }
    }
    // The line break directly after the name shows that avoid_reuse is the last flag listed, and
    // the text before it that it is also the first.
    EXPECT_NE(node.Call("help", JsonArgs("setwalletflag")).get_str().find("Current available flags: avoid_reuse\n"), std::string::npos);
}

TEST(WalletMigrateRpc, WhichWalletIsMeant)
{
    WalletRpcNode node{ManageKeysLegacyOptions()};
    node.Call("createwallet", JsonArgs("desc"));
    struct Row {
        std::string uri;
        std::string params;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"/", "[]", "-8 Either RPC endpoint wallet or wallet_name parameter must be provided"},
        {"/", "[null]", "-8 Either RPC endpoint wallet or wallet_name parameter must be provided"},
        {WalletUri("desc"), R"(["Desc"])", "-8 RPC endpoint wallet and wallet_name parameter specify different wallets"},
        {WalletUri("desc"), R"(["desc"])", "-4 Error: This wallet is already a descriptor wallet"},
        {WalletUri("desc"), "[]", "-4 Error: This wallet is already a descriptor wallet"},
        {"/", R"(["desc"])", "-4 Error: This wallet is already a descriptor wallet"},
        // The file system would cut the name short.
        {"/", R"(["desc\u0000x"])", "-8 Wallet name must not contain a NUL byte"},
    };
    for (const Row& row : rows) {
        const UniValue error{node.Error("migratewallet", ManageKeysJson(row.params), row.uri)};
        ASSERT_FALSE(error.isNull()) << row.uri << " " << row.params;
        EXPECT_EQ(strprintf("%d %s", error["code"].getInt<int>(), error["message"].get_str()), row.expected) << row.uri << " " << row.params;
    }

    // An unloaded legacy wallet named by argument: migrated, loaded, with its backup beside it.
    node.Call("createwallet", JsonArgs("old", false, false, "", false, false));
    node.Call("unloadwallet", JsonArgs("old"));
    const UniValue migrated{node.Call("migratewallet", JsonArgs("old"))};
    EXPECT_EQ(migrated["wallet_name"].get_str(), "old");
    // Exactly these two keys: migration adds further wallet names to the result when it has to
    // split off watch-only or solvable scripts, and a newly created wallet has none.
    EXPECT_EQ(migrated.getKeys(), (std::vector<std::string>{"wallet_name", "backup_path"}));
    const fs::path backup{fs::PathFromString(migrated["backup_path"].get_str())};
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_EQ(backup.parent_path(), node.WalletDir() / "old");
    // The call goes to the wallet's own endpoint without a loadwallet before it, so it also shows
    // that migration left the wallet loaded.
    EXPECT_TRUE(node.CallWallet("old", "getwalletinfo")["descriptors"].get_bool());
}

TEST(WalletSimulateRpc, BalanceChangeAndTheRangeOfCountedValues)
{
    WalletRpcNode node;
    node.Call("createwallet", JsonArgs("a"));
    const CScript mine{GetScriptForDestination(DecodeDestination(node.CallWallet("a", "getnewaddress").get_str()))};
    const CScript foreign{CScript{} << OP_TRUE};
    // Unspent coinbases of the chain, none of them the wallet's.
    const COutPoint coin1{node.m_builder.CoinbaseOutputs(1).at(0)};
    // A second coin is needed for the row with two separate transactions. If both spent coin1, the
    // list would be refused for a double spend before the sum could matter.
    const COutPoint coin2{node.m_builder.CoinbaseOutputs(2).at(0)};
    // Values are stored as given, even negative or far too large ones, and the inputs stay
    // unsigned. The command only previews the transactions, so neither stops them from reaching
    // it.
    const auto tx = [](std::vector<COutPoint> ins, std::vector<std::pair<CScript, CAmount>> outs) {
        CMutableTransaction mtx;
        for (const COutPoint& in : ins) mtx.vin.emplace_back(in);
        for (const auto& [script, value] : outs) mtx.vout.emplace_back(value, script);
        return mtx;
    };
    const auto hex = [](const CMutableTransaction& mtx) { return EncodeHexTx(CTransaction{mtx}); };
    // The command is sent twice, first for its error and then for its result. That is harmless
    // because a preview changes nothing in the wallet, and for the same reason the rows do not
    // affect each other.
    const auto simulate = [&](const std::vector<CMutableTransaction>& txs) {
        UniValue list{UniValue::VType::Array};
        for (const CMutableTransaction& mtx : txs) list.push_back(hex(mtx));
        const UniValue error{node.Error("simulaterawtransaction", JsonArgs(list), WalletUri("a"))};
        if (!error.isNull()) return strprintf("%d %s", error["code"].getInt<int>(), error["message"].get_str());
        return node.CallWallet("a", "simulaterawtransaction", JsonArgs(list))["balance_change"].write();
    };

    const CMutableTransaction pay{tx({coin1}, {{mine, 3 * COIN}, {foreign, COIN}})};
    // Points to output 0 of pay, the one worth 3 coins to the wallet. No block or mempool holds
    // it, so a row can spend it only if pay comes earlier in the same list.
    const COutPoint paid{CTransaction{pay}.GetHash(), 0};
    const std::string out_of_range{"-8 Transaction output value out of range"};
    struct Row {
        std::vector<CMutableTransaction> txs;
        std::string expected;
    };
    // Inputs from the chain are foreign and count as 0. Paying in 3 coins and then spending them
    // while 1 comes back gives 3 - 3 + 1 = 1. Two outputs of 2^62 would add up to 2^63, one more
    // than a signed 64-bit amount can hold, so each value has to be checked before it is added.
    // MAX_MONEY followed by 1 is the case where both values are valid and just the sum is not.
    const std::vector<Row> rows{
        {{}, "0.00000000"},
        {{pay}, "3.00000000"},
        // Its output spent by a later one of the list: only the rest remains.
        {{pay, tx({paid}, {{foreign, 3 * COIN}})}, "0.00000000"},
        {{pay, tx({paid}, {{mine, COIN}})}, "1.00000000"},
        {{tx({coin1, coin1}, {})}, "-8 Transaction(s) are spending the same output more than once"},
        {{pay, tx({coin1}, {})}, "-8 Transaction(s) are spending the same output more than once"},
        {{tx({paid}, {}), pay}, "-8 One or more transaction inputs are missing or have been spent already"},
        // Counted values and their sum stay money amounts.
        {{tx({coin1}, {{mine, MAX_MONEY}})}, "21000000.00000000"},
        {{tx({coin1}, {{mine, MAX_MONEY + 1}})}, out_of_range},
        {{tx({coin1}, {{mine, 21'000'001 * COIN}})}, out_of_range},
        {{tx({coin1}, {{mine, CAmount{1} << 62}, {mine, CAmount{1} << 62}})}, out_of_range},
        {{tx({coin1}, {{mine, MAX_MONEY}}), tx({coin2}, {{mine, 1}})}, out_of_range},
        {{tx({coin1}, {{mine, -1}})}, out_of_range},
        // A foreign output is not counted, whatever it says.
        {{tx({coin1}, {{foreign, CAmount{1} << 62}, {mine, COIN}})}, "1.00000000"},
    };
    // A row has no readable text of its own, so a failure is reported by its position, counted
    // from 0.
    for (size_t i{0}; i < rows.size(); ++i) EXPECT_EQ(simulate(rows[i].txs), rows[i].expected) << "row " << i;

    EXPECT_EQ(ManageKeysError(node, "a", "simulaterawtransaction", JsonArgs(ManageKeysJson(R"(["00"])"))), "-22 Transaction hex string decoding failure.");
    // The transaction list is empty here and in the next check, so what is refused can only be the
    // options object: first a wrong type, then an unknown name.
    EXPECT_EQ(ManageKeysError(node, "a", "simulaterawtransaction", ManageKeysJson(R"([[], {"include_watchonly": 1}])")),
              "-3 JSON value of type number for field include_watchonly is not of expected type bool");
    EXPECT_EQ(ManageKeysError(node, "a", "simulaterawtransaction", ManageKeysJson(R"([[], {"other": true}])")), "-3 Unexpected key other");
    EXPECT_EQ(ManageKeysError(node, "a", "simulaterawtransaction", JsonArgs()), "-3 JSON value of type null is not of expected type array");
}
