// The request helpers of the wallet commands and the command table, on a node with wallets.

#include <test/walletrpc/wallet_rpc_node.h>

#include <outputtype.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <wallet/rpc/util.h>
#include <wallet/rpc/wallet.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using walletrpc_test::JsonArgs;
using walletrpc_test::WalletRpcNode;

namespace {
/** The code and message of the error a call throws; code 0 when it throws none. */
struct RpcUtilFailure {
    // Zero can stand for "did not throw" because the codes the tests expect from a refusal are all
    // non-zero.
    int code{0};
    std::string message;
};

// Runs the callable and turns a thrown JSON-RPC error object into a comparable value. Only
// UniValue is caught: a type_error or a failed internal check is a different exception type and
// passes through, which is why the tests below check those with EXPECT_THROW instead of this
// helper.
template <typename F>
RpcUtilFailure RpcUtilFailureOf(F&& f)
{
    try {
        f();
    } catch (const UniValue& e) {
        // Both getters throw on a value of another type, so an error object without a numeric code
        // or a text message ends the test instead of passing as code 0.
        return {e["code"].getInt<int>(), e["message"].get_str()};
    }
    return {};
}

// Only the URI is filled in and the context stays empty, which is enough for reading the name, as
// that step needs no wallet to exist.
JSONRPCRequest RpcUtilRequest(const std::string& uri)
{
    JSONRPCRequest request;
    request.uri = uri;
    return request;
}

/** The names of every wallet command, in table order. */
const std::vector<std::string> RPC_UTIL_TABLE_ORDER{
    "fundrawtransaction", "abandontransaction", "abortrescan", "addmultisigaddress", "backupwallet", "bumpfee", "psvtbumpfee", "createwallet",
    "createwalletdescriptor", "restorewallet", "dumpprivkey", "dumpwallet", "encryptwallet", "getaddressesbylabel", "getaddressinfo", "getbalance",
    "gethdkeys", "getnewaddress", "getrawchangeaddress", "getreceivedbyaddress", "getreceivedbylabel", "gettransaction", "getunconfirmedbalance",
    "getbalances", "getwalletinfo", "importaddress", "importdescriptors", "importmulti", "importprivkey", "importprunedfunds", "importpubkey",
    "importwallet", "keypoolrefill", "listaddressgroupings", "listdescriptors", "listlabels", "listlockunspent", "listreceivedbyaddress",
    "listreceivedbylabel", "listsinceblock", "listtransactions", "listunspent", "listwalletdir", "listwallets", "loadwallet", "lockunspent",
    "migratewallet", "newkeypool", "removeprunedfunds", "rescanblockchain", "send", "sendmany", "sendtoaddress", "sethdseed", "setlabel",
    "settxfee", "setwalletflag", "signmessage", "signrawtransactionwithwallet", "simulaterawtransaction", "sendall", "unloadwallet",
    "upgradewallet", "walletcreatefundedpsvt", "walletdisplayaddress", "walletlock", "walletpassphrase", "walletpassphrasechange",
    "walletprocesspsvt"};
} // namespace

TEST(WalletRpcUtil, EndpointNameIsTheDecodedRestOfTheUri)
{
    // The flag is the expected return value and the name is what the out-parameter must hold after
    // the call, whether or not it was written.
    struct Row {
        std::string uri;
        bool named;
        std::string name;
    };
    // The prefix must match exactly, with its case and its closing slash. After it, one pass of
    // percent decoding applies: "a%2Fb" and "a/b" both give "a/b", an incomplete or non-hex escape
    // such as "%4" or "%zz" stays as written, and "+" is not turned into a space. A bare
    // "/wallet/" does name a wallet, the one whose name is empty.
    const std::vector<Row> rows{
        {"/wallet/", true, ""},
        {"/wallet/w1", true, "w1"},
        {"/wallet/my%20wallet", true, "my wallet"},
        {"/wallet/a%2Fb", true, "a/b"},
        {"/wallet/a/b", true, "a/b"},
        {"/wallet/a%2fb", true, "a/b"},
        {"/wallet/100%", true, "100%"},
        {"/wallet/%4", true, "%4"},
        {"/wallet/%zz", true, "%zz"},
        {"/wallet/a+b", true, "a+b"},
        {"/wallet/W1", true, "W1"},
        {"/", false, "untouched"},
        {"", false, "untouched"},
        {"/wallet", false, "untouched"},
        {"/walletx/w1", false, "untouched"},
        {"/Wallet/w1", false, "untouched"},
    };
    for (const Row& row : rows) {
        // The marker separates an empty name that was written from a name that was never set:
        // "/wallet/" must leave "", while "/wallet" must leave the marker.
        std::string name{"untouched"};
        EXPECT_EQ(GetWalletNameFromJSONRPCRequest(RpcUtilRequest(row.uri), name), row.named) << row.uri;
        EXPECT_EQ(name, row.name) << row.uri;
    }

    // A NUL byte would cut the path short in the file system: refused, the name untouched.
    for (const std::string uri : {"/wallet/a%00", "/wallet/a%00/../x", "/wallet/%00"}) {
        std::string name{"untouched"};
        // The name is captured by reference, so the check after the throw shows that the refusal
        // comes before anything is stored in it.
        const RpcUtilFailure failure{RpcUtilFailureOf([&] { GetWalletNameFromJSONRPCRequest(RpcUtilRequest(uri), name); })};
        EXPECT_EQ(failure.code, RPC_ERR_INVALID_PARAMETER) << uri;
        EXPECT_EQ(failure.message, "Wallet name must not contain a NUL byte");
        EXPECT_EQ(name, "untouched");
    }
}

TEST(WalletRpcUtil, WalletOfTheRequestByEndpointOrAlone)
{
    WalletRpcNode node;
    JSONRPCRequest request;
    // The context is held as a plain pointer to the wallet context, the one form the lookup
    // accepts; the node must therefore outlive the request.
    request.context = &node.Context();
    // Changes the URI of the shared request and leaves it changed, so later direct lookups set
    // their own URI first. The wallet found is dropped; only the error counts here.
    const auto wallet_of = [&](const std::string& uri) {
        request.uri = uri;
        return RpcUtilFailureOf([&] { GetWalletForJSONRPCRequest(request); });
    };
    const std::string none_loaded{"No wallet is loaded. Load a wallet using loadwallet or create a new one with createwallet. "
                                  "(Note: A default wallet is no longer automatically created)"};
    const std::string not_loaded{"Requested wallet does not exist or is not loaded"};

    // With no wallet loaded the code is the same for both kinds of URI but the text differs: a
    // bare URI gets the hint to load or create one, a named one is told that this wallet is not
    // loaded.
    EXPECT_EQ(wallet_of("/").code, RPC_ERR_WALLET_NOT_FOUND);
    EXPECT_EQ(wallet_of("/").message, none_loaded);
    EXPECT_EQ(wallet_of("/wallet/w1").message, not_loaded);

    node.Call("createwallet", JsonArgs("w1"));
    request.uri = "/";
    EXPECT_EQ(GetWalletForJSONRPCRequest(request)->GetName(), "w1");
    // This path lacks the full prefix, so it names no wallet and resolves like "/" to the single
    // one loaded.
    request.uri = "/walle";
    EXPECT_EQ(GetWalletForJSONRPCRequest(request)->GetName(), "w1");
    // A name never falls back to the one wallet loaded.
    for (const std::string uri : {"/wallet/", "/wallet/W1", "/wallet/w1%20", "/wallet/w2"}) {
        // "/wallet/" belongs in this list because it asks for the wallet with the empty name,
        // which is not the same as asking for none.
        EXPECT_EQ(wallet_of(uri).code, RPC_ERR_WALLET_NOT_FOUND) << uri;
        EXPECT_EQ(wallet_of(uri).message, not_loaded) << uri;
    }

    node.Call("createwallet", JsonArgs("a/b"));
    // A second loaded wallet makes the bare URI ambiguous, and the error changes from "not found"
    // to "not specified". Names still resolve, with the slash escaped or plain.
    EXPECT_EQ(wallet_of("/").code, RPC_ERR_WALLET_NOT_SPECIFIED);
    EXPECT_EQ(wallet_of("/").message, "Wallet file not specified (must request wallet RPC through /wallet/<filename> uri-path).");
    request.uri = "/wallet/a%2Fb";
    EXPECT_EQ(GetWalletForJSONRPCRequest(request)->GetName(), "a/b");
    request.uri = "/wallet/a/b";
    EXPECT_EQ(GetWalletForJSONRPCRequest(request)->GetName(), "a/b");

    // Help and argument-map requests never reach a body that looks for a wallet.
    request.mode = JSONRPCRequest::HELP_TEXT;
    // The URI still names the loaded "a/b", which resolved just above, so the mode alone causes
    // the throw. It is an internal check failure and not an RPC error object.
    EXPECT_THROW(GetWalletForJSONRPCRequest(request), NonFatalCheckError);
}

TEST(WalletRpcUtil, WalletContextOnlyAsThePointerTheLoaderSets)
{
    WalletContext context;
    // Comparing addresses shows that the caller gets the very context it passed in, not a copy.
    EXPECT_EQ(&EnsureWalletContext(std::any{&context}), &context);
    // std::any matches the exact type it was given, so a pointer to const is refused although it
    // points at the same object. A null pointer of the right type is refused as well, which takes
    // a check beyond the cast.
    const std::vector<std::any> refused{std::any{}, std::any{static_cast<WalletContext*>(nullptr)}, std::any{1},
                                        std::any{static_cast<const WalletContext*>(&context)}};
    for (const std::any& any : refused) {
        const RpcUtilFailure failure{RpcUtilFailureOf([&] { EnsureWalletContext(any); })};
        EXPECT_EQ(failure.code, RPC_ERR_INTERNAL);
        EXPECT_EQ(failure.message, "Wallet context not found");
    }
}

TEST(WalletRpcUtil, HandleWalletErrorCodeByStatus)
{
    // The codes are written as numbers, so a renumbered RPC constant fails here too. SUCCESS has a
    // row because the missing wallet decides whether there is an error: with a null wallet even
    // that status throws -4.
    const std::vector<std::pair<DatabaseStatus, int>> rows{
        {DatabaseStatus::SUCCESS, -4},       {DatabaseStatus::FAILED_PATH, -4},   {DatabaseStatus::FAILED_FORMAT, -18},
        {DatabaseStatus::FAILED_DUPLICATE, -35}, {DatabaseStatus::FAILED_EXISTS, -36}, {DatabaseStatus::FAILED_MISSING, -18},
        {DatabaseStatus::FAILED_CREATE, -4}, {DatabaseStatus::FAILED_LOAD, -4},   {DatabaseStatus::FAILED_VERIFY, -4},
        {DatabaseStatus::FAILED_ENCRYPT, -4}, {DatabaseStatus::FAILED_BACKUP_FILE, -8},
    };
    for (const auto& [row_status, code] : rows) {
        // Each row gets its own mutable status and error, so no call can influence the next one.
        DatabaseStatus status{row_status};
        // The two halves differ on purpose: the message must be the untranslated one, so that RPC
        // clients see the same text in every language.
        bilingual_str error{"untranslated", "translated"};
        const RpcUtilFailure failure{RpcUtilFailureOf([&] { HandleWalletError(nullptr, status, error); })};
        EXPECT_EQ(failure.code, code) << static_cast<int>(row_status);
        EXPECT_EQ(failure.message, "untranslated");
    }

    // A wallet never fails, whatever the status.
    walletnode_test::WalletNode node;
    // This shared pointer is built from an empty owner, so it is non-null but owns nothing.
    // Dropping it does not delete the node's wallet, and the node has to outlive it.
    const std::shared_ptr<CWallet> wallet{std::shared_ptr<CWallet>{}, &node.Wallet()};
    for (const auto& row : rows) {
        DatabaseStatus status{row.first};
        bilingual_str error{Untranslated("x")};
        EXPECT_EQ(RpcUtilFailureOf([&] { HandleWalletError(wallet, status, error); }).code, 0);
    }
}

TEST(WalletRpcUtil, FlagsLabelsAndWatchOnly)
{
    // Only the length is compared, so a rewording that keeps 89 characters would still pass.
    EXPECT_EQ(HELP_REQUIRING_PASSPHRASE.size(), 89u);
    // The vectors are compared by position, so the rows must stand in name order as the map of
    // flags yields them. The shifts start from a 64-bit one because bits 32 to 35 do not fit a
    // 32-bit int; "blank", for example, is 8589934592.
    const std::vector<std::pair<std::string, uint64_t>> flags{
        {"avoid_reuse", uint64_t{1} << 0}, {"blank", uint64_t{1} << 33}, {"descriptor_wallet", uint64_t{1} << 34},
        {"disable_private_keys", uint64_t{1} << 32}, {"external_signer", uint64_t{1} << 35}, {"key_origin_metadata", uint64_t{1} << 1},
        {"last_hardened_xpub_cached", uint64_t{1} << 2}};
    const std::vector<std::pair<std::string, uint64_t>> named(WALLET_FLAG_NAMES.begin(), WALLET_FLAG_NAMES.end());
    EXPECT_EQ(named, flags);

    struct LabelRow {
        UniValue value;
        int code;
        std::string label;
    };
    // Null means the empty label. Only the exact text "*" is refused, so "**" and "* " are
    // ordinary labels and come back unchanged.
    const std::vector<LabelRow> labels{
        {UniValue{}, 0, ""}, {UniValue{""}, 0, ""}, {UniValue{"**"}, 0, "**"}, {UniValue{"* "}, 0, "* "}, {UniValue{"a b"}, 0, "a b"},
        {UniValue{"*"}, RPC_ERR_INVALID_LABEL, ""}};
    for (const LabelRow& row : labels) {
        // A refused value never reaches the assignment, which is why the "*" row expects the empty
        // string.
        std::string label;
        EXPECT_EQ(RpcUtilFailureOf([&] { label = LabelFromValue(row.value); }).code, row.code) << row.value.write();
        EXPECT_EQ(label, row.label);
    }
    // A value that is not text fails in the JSON getter, before the label rule, and so raises a
    // type error without an RPC code.
    EXPECT_THROW(LabelFromValue(UniValue{1}), UniValue::type_error);

    walletnode_test::WalletNode node;
    // The three wallets separate the defaults: one for the plain case, one with the reuse flag and
    // one without private keys.
    std::shared_ptr<CWallet> plain{node.NewWallet({.name = "plain"})};
    std::shared_ptr<CWallet> reuse{node.NewWallet({.name = "reuse", .flags = WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE})};
    std::shared_ptr<CWallet> keyless{node.NewWallet({.name = "keyless", .flags = WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS})};

    // Null falls back to the wallet's own flag, false is accepted on either wallet, and true needs
    // the flag. So null gives false on the plain wallet and true on the reuse wallet.
    EXPECT_FALSE(GetAvoidReuseFlag(*plain, UniValue{}));
    EXPECT_FALSE(GetAvoidReuseFlag(*plain, UniValue{false}));
    const RpcUtilFailure refused{RpcUtilFailureOf([&] { GetAvoidReuseFlag(*plain, UniValue{true}); })};
    EXPECT_EQ(refused.code, RPC_ERR_WALLET);
    EXPECT_EQ(refused.message, "wallet does not have the \"avoid reuse\" feature enabled");
    EXPECT_TRUE(GetAvoidReuseFlag(*reuse, UniValue{}));
    EXPECT_FALSE(GetAvoidReuseFlag(*reuse, UniValue{false}));
    EXPECT_TRUE(GetAvoidReuseFlag(*reuse, UniValue{true}));

    // Null means "include" just for the wallet without private keys; an explicit true or false
    // overrides that default in both directions.
    EXPECT_FALSE(ParseIncludeWatchonly(UniValue{}, *plain));
    EXPECT_TRUE(ParseIncludeWatchonly(UniValue{}, *keyless));
    EXPECT_TRUE(ParseIncludeWatchonly(UniValue{true}, *plain));
    EXPECT_FALSE(ParseIncludeWatchonly(UniValue{false}, *keyless));

    // Asking for creation does not help: a descriptor wallet is refused and does not gain a legacy
    // key manager.
    const RpcUtilFailure legacy_only{RpcUtilFailureOf([&] { EnsureLegacyScriptPubKeyMan(*plain, /*create=*/true); })};
    EXPECT_EQ(legacy_only.code, RPC_ERR_WALLET);
    EXPECT_EQ(legacy_only.message, "Only legacy wallets are supported by this command");
    EXPECT_EQ(RpcUtilFailureOf([&] { EnsureConstLegacyScriptPubKeyMan(*plain); }).code, RPC_ERR_WALLET);
    // No passphrase was set on this wallet, and a wallet without encryption counts as unlocked.
    EXPECT_EQ(RpcUtilFailureOf([&] { EnsureWalletIsUnlocked(*plain); }).code, 0);
}

TEST(WalletRpcUtil, ParentDescriptorsOfEachScript)
{
    walletnode_test::WalletNode node;
    std::shared_ptr<CWallet> wallet{node.NewWallet({.name = "parents"})};
    // Held to the end of the test. The mutex is recursive, so wallet calls that take it again on
    // this thread do not deadlock.
    std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
    // Scripts of every active descriptor, receiving and change, each type twice and interleaved,
    // so that a text kept for one descriptor would show up under another.
    std::vector<CScript> scripts;
    // Two rounds of four types with a receiving and a change script each give 16 scripts. Within a
    // round the order is fixed, receiving before change, and the index used further down relies on
    // it.
    for (int round = 0; round < 2; ++round) {
        for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32, OutputType::BECH32M}) {
            scripts.push_back(GetScriptForDestination(*wallet->GetNewDestination(type, "")));
            scripts.push_back(GetScriptForDestination(*wallet->GetNewChangeDestination(type)));
        }
    }
    scripts.push_back(scripts.front());
    // No descriptor of the wallet covers this script, so it stands for the case of an empty list.
    scripts.push_back(CScript{} << OP_TRUE);
    // A descriptor beside the active receiving bech32 one, of the same keys: those scripts list
    // both, after a script of the new descriptor alone, so that a list kept for a script's first
    // manager would show up under a script of two.
    {
        std::string text;
        ASSERT_TRUE(dynamic_cast<DescriptorScriptPubKeyMan*>(wallet->GetScriptPubKeyMan(OutputType::BECH32, false))->GetDescriptorString(text, false));
        // Keeps the key expression with its closing bracket and drops the checksum, which was made
        // for the old text. For "wpkh(KEY)#abc" the bracket is at 4 and the hash at 9, so four
        // characters from 5 give "KEY)" and the result is "combo(KEY)". This is why the parse
        // below does not ask for a checksum.
        text = "combo(" + text.substr(text.find('(') + 1, text.find('#') - text.find('(') - 1);
        FlatSigningProvider keys;
        std::string error;
        std::shared_ptr<Descriptor> combo{Parse(text, keys, error, /*require_checksum=*/false)};
        ASSERT_TRUE(combo) << error;
        WalletDescriptor wdesc{combo, 0, 0, 0, 0};
        ASSERT_TRUE(wallet->AddWalletDescriptor(wdesc, keys, "", false));
        std::vector<CScript> combo_scripts;
        FlatSigningProvider out;
        // Expanding at position 0 supplies the public key from which the next line builds its
        // script.
        ASSERT_TRUE(combo->Expand(0, keys, combo_scripts, out));
        // A combo descriptor also covers the pay-to-pubkey-hash form of its key, which the bech32
        // descriptor does not. The wallet's legacy descriptor derives other keys, so this script
        // has exactly one parent.
        const CScript alone{GetScriptForDestination(PKHash(out.pubkeys.begin()->second))};
        ASSERT_EQ(wallet->GetWalletDescriptors(alone).size(), 1u);
        scripts.insert(scripts.begin(), alone);
        // Inserting at the front moved everything by one: the first bech32 receiving script was at
        // index 4, after two legacy and two P2SH ones, and is now at 5.
        ASSERT_EQ(wallet->GetWalletDescriptors(scripts[5]).size(), 2u);
    }

    // One object serves all 19 scripts, so whatever it remembers from one script is put to the
    // test by the next. It is made after the combo descriptor was added, so that one is known to
    // the wallet from the start.
    ParentDescriptors parents{*wallet};
    std::set<std::string> texts;
    for (const CScript& script : scripts) {
        // Each descriptor rendered afresh, as the wallet's own records give it.
        UniValue expected{UniValue::VType::Array};
        for (const WalletDescriptor& desc : wallet->GetWalletDescriptors(script)) expected.push_back(desc.descriptor->ToString());
        UniValue entry{UniValue::VType::Object};
        parents.Push(script, entry);
        // Comparing the whole written object fixes the key, the number of parents and their order,
        // and shows that nothing else was added to the entry.
        EXPECT_EQ(entry.write(), "{\"parent_descs\":" + expected.write() + "}");
        for (const UniValue& text : expected.getValues()) texts.insert(text.get_str());
    }
    // Four types with a receiving and a change descriptor make eight texts, and the combo
    // descriptor is the ninth.
    EXPECT_EQ(texts.size(), 9u);
    UniValue none{UniValue::VType::Object};
    // A script without parents still gets the key with an empty array, even after others have
    // filled the object.
    parents.Push(CScript{} << OP_TRUE, none);
    EXPECT_EQ(none.write(), R"({"parent_descs":[]})");
}

TEST(WalletRpcUtil, Iso8601Times)
{
    struct Row {
        std::string text;
        int64_t seconds;
    };
    // Zero is the answer both for the epoch itself and for times that are refused or lie before
    // it, so a caller cannot tell these apart. 2000 is a leap year and 2001 is not, so the first
    // 29 February converts and the second gives 0. The 2038 row is 2^31, one more than a signed
    // 32-bit count can hold.
    const std::vector<Row> rows{
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:01Z", 1},
        {"1969-12-31T23:59:59Z", 0},
        {"2000-02-29T12:34:56Z", 951827696},
        {"2038-01-19T03:14:08Z", 2147483648},
        {"9999-12-31T23:59:59Z", 253402300799},
        {"1399-12-31T23:59:59Z", 0},
        {"10000-01-01T00:00:00Z", 0},
        {"2001-02-29T00:00:00Z", 0},
        {"2000-13-01T00:00:00Z", 0},
        {"not a time", 0},
        {"", 0},
        // What the date library does beyond the exact form, pinned: a missing "Z" and trailing
        // text still give the time read up to there.
        {"2000-01-01T00:00:00", 946684800},
        {"2000-01-01T00:00:00Zjunk", 946684800},
        {" 2000-01-01T00:00:00Z", 946684800},
    };
    for (const Row& row : rows) EXPECT_EQ(ParseISO8601DateTime(row.text), row.seconds) << row.text;
}

TEST(WalletRpcUtil, TableInOrderUniqueAndBuiltByItsBuilders)
{
    const Span<const CRPCCommand> commands{GetWalletRPCCommands()};
    ASSERT_FALSE(commands.empty());
    // A second call must return the same storage, not a rebuilt table, so pointers to its entries
    // stay usable.
    EXPECT_EQ(GetWalletRPCCommands().data(), commands.data());

    std::vector<std::string> names;
    for (const CRPCCommand& command : commands) {
        names.push_back(command.name);
        EXPECT_EQ(command.category, command.name == "fundrawtransaction" ? "rawtransactions" : "wallet") << command.name;
        // The id is the builder; its definition carries the entry's name.
        const auto builder{reinterpret_cast<RPCHelpMan (*)()>(command.command_id)};
        // The cast holds only while each id is the address of a builder with this signature;
        // calling through an id of another kind would be undefined behaviour, not a failed
        // expectation.
        EXPECT_EQ(builder().m_name, command.name);
        // Parameters passed by name are matched against the names in the table entry, so these
        // must agree with the definition's arguments in text and order.
        EXPECT_EQ(builder().GetArgNames(), command.param_names) << command.name;
    }
    std::vector<std::string> expected;
    // Filters the full list down to the names present, so a command that is not built in is
    // tolerated. An unknown name, a repeat or a swap still makes the lists differ: "send" twice,
    // for example, leaves the table one entry longer than the filtered list.
    std::copy_if(RPC_UTIL_TABLE_ORDER.begin(), RPC_UTIL_TABLE_ORDER.end(), std::back_inserter(expected),
                 [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); });
    EXPECT_EQ(names, expected) << "every entry known, unique and in table order";
    // The comparison above would accept missing entries, so the commands that must exist are asked
    // for by name.
    for (const std::string name : {"createwallet", "loadwallet", "unloadwallet", "listwallets", "listwalletdir"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
}

TEST(WalletRpcUtil, WrapperGivesTheBodyTheWalletContextAndLeavesTheRequest)
{
    WalletRpcNode node;
    const std::vector<std::string> listed{tableRPC.listCommands()};
    for (const CRPCCommand& command : GetWalletRPCCommands()) {
        // Building the node has registered the wallet commands in the global table, so each entry
        // must be listed there.
        EXPECT_NE(std::find(listed.begin(), listed.end(), command.name), listed.end()) << command.name;
    }

    // The endpoint names a wallet that does not exist, while the parameter names the new one. The
    // result "w1" shows that creation goes by the parameter.
    JSONRPCRequest request{node.Request("createwallet", JsonArgs("w1"), "/wallet/other")};
    const JSONRPCRequest before{request};
    EXPECT_EQ(tableRPC.execute(request)["name"].get_str(), "w1");
    // The request still carries the node's context after the call, so the wallet context was
    // handed to the body through something other than this object. The cast throws if another
    // pointer type is held.
    EXPECT_EQ(std::any_cast<node::NodeContext*>(request.context), &node.m_context);
    EXPECT_EQ(request.uri, before.uri);
    EXPECT_EQ(request.params.write(), before.params.write());
    EXPECT_EQ(request.method, before.method);

    // Without the loader's wrapper a body finds no wallet context.
    request.method = "listwallets";
    request.params = UniValue{UniValue::VType::Array};
    const RpcUtilFailure failure{RpcUtilFailureOf([&] {
        for (const CRPCCommand& command : GetWalletRPCCommands()) {
            UniValue result;
            // Calls the handler straight from the table entry, past the registered wrapper, so the
            // body sees the node context and refuses it. If no entry matched, nothing would throw
            // and the code checks below would fail on 0.
            if (command.name == "listwallets") command.handler(request, result, /*last_handler=*/true);
        }
    })};
    EXPECT_EQ(failure.code, RPC_ERR_INTERNAL);
    EXPECT_EQ(failure.message, "Wallet context not found");
}
