// Creating, loading, unloading and listing wallets through the node's RPC table.

#include <test/walletrpc/wallet_rpc_node.h>

#include <rpc/protocol.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using walletrpc_test::JsonArgs;
using walletrpc_test::WalletRpcNode;
using walletrpc_test::WalletRpcNodeOptions;

namespace {
// Each test starts its own WalletRpcNode, sends wallet calls to it and compares the answers with
// exact JSON or error text. Call is used where a result is expected; Error returns the error
// object of a refused call, or null when the call went through. The helpers turn answers and the
// settings file into values that compare and print easily. Within a test the wallets and the
// startup list carry over from one call to the next, so expectations rest on the calls above them
// and statements cannot be reordered freely.
std::string ManageErrorText(const UniValue& error) { return error.isNull() ? "no error" : error.write(); }

// Keeps the order and any duplicates of the array, so callers can check the listing order as well
// as the names. An entry that is not a string makes get_str throw.
std::vector<std::string> ManageNames(const UniValue& array)
{
    std::vector<std::string> names;
    for (const UniValue& name : array.getValues()) names.push_back(name.get_str());
    return names;
}

std::string ManageSettingsText(const fs::path& file)
{
    // Stream buffer iterators copy every byte, whitespace included. A file that cannot be opened
    // gives an empty string, so a search in it fails as an ordinary expectation.
    std::ifstream in{file};
    return {std::istreambuf_iterator<char>{in}, {}};
}
} // namespace

TEST(WalletManage, CreateReportsWarningsOnlyWhenThereAreSome)
{
    WalletRpcNode node;
    UniValue plain{node.Call("createwallet", JsonArgs("w1"))};
    // Comparing the whole text also proves that no "warnings" key is present, not even an empty
    // one.
    EXPECT_EQ(plain.write(), R"({"name":"w1"})");

    // An empty passphrase still counts as one that was given, hence the warning; the null passed
    // for the legacy wallet below means none was given.
    UniValue empty_pass{node.Call("createwallet", JsonArgs("w 2", false, false, ""))};
    EXPECT_EQ(empty_pass.write(), R"({"name":"w 2","warnings":["Empty string given as passphrase, wallet will not be encrypted."]})");
    EXPECT_FALSE(node.GetWallet("w 2")->IsCrypted());

    // Encrypted, first keys made, returned locked.
    EXPECT_EQ(node.Call("createwallet", JsonArgs("enc", false, false, "secret")).write(), R"({"name":"enc"})");
    // Declared after node, so this reference is dropped before node is destroyed.
    const std::shared_ptr<CWallet> enc{node.GetWallet("enc")};
    EXPECT_TRUE(enc->IsCrypted());
    EXPECT_TRUE(enc->IsLocked());
    EXPECT_FALSE(enc->GetActiveScriptPubKeyMans().empty());

    // Legacy wallets only with the deprecated feature: nothing is made without it.
    const UniValue legacy{node.Error("createwallet", JsonArgs("legacy", false, false, UniValue{}, false, false))};
    EXPECT_EQ(legacy["code"].getInt<int>(), RPC_ERR_WALLET);
    EXPECT_EQ(legacy["message"].get_str(), "BDB wallet creation is deprecated and will be removed in a future release. "
                                           "In this release it can be re-enabled temporarily with the -deprecatedrpc=create_bdb setting.");
    // The refusal has to come before the wallet's folder is made.
    EXPECT_FALSE(fs::exists(node.WalletDir() / "legacy"));

    // A passphrase with private keys disabled, an existing wallet: -4 with the core's text.
    const UniValue keyless_pass{node.Error("createwallet", JsonArgs("k", true, false, "secret"))};
    EXPECT_EQ(keyless_pass["code"].getInt<int>(), RPC_ERR_WALLET);
    EXPECT_EQ(keyless_pass["message"].get_str(), "Passphrase provided but private keys are disabled. A passphrase is only used to encrypt private keys, "
                                                 "so cannot be used for wallets with private keys disabled.");
    const UniValue again{node.Error("createwallet", JsonArgs("w1"))};
    EXPECT_EQ(again["code"].getInt<int>(), RPC_ERR_WALLET) << again.write();
    EXPECT_TRUE(again["message"].get_str().starts_with("Wallet file verification failed.")) << again.write();

    // The refused "legacy", "k" and second "w1" add no entry, and the first "w1" stays loaded.
    EXPECT_EQ(ManageNames(node.Call("listwallets")), (std::vector<std::string>{"w1", "w 2", "enc"}));
}

TEST(WalletManage, LegacyWalletWithTheDeprecatedFeature)
{
    WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
    // The sixth argument, false, asks for a legacy wallet. The null passphrase keeps the
    // empty-passphrase warning out, so exactly one warning is expected.
    const UniValue legacy{node.Call("createwallet", JsonArgs("legacy", false, false, UniValue{}, false, false))};
    EXPECT_EQ(legacy.write(), R"({"name":"legacy","warnings":["Wallet created successfully. The legacy wallet type is being deprecated and )"
                              R"(support for creating and opening legacy wallets will be removed in the future."]})");
    EXPECT_EQ(node.GetWallet("legacy")->GetDatabase().Format(), "bdb");
}

TEST(WalletManage, LoadUnloadAndTheStartupList)
{
    WalletRpcNode node;
    for (const std::string name : {"a", "b", "c"}) node.Call("createwallet", JsonArgs(name));
    node.Call("unloadwallet", JsonArgs("a"));
    node.Call("unloadwallet", JsonArgs("b"));
    EXPECT_EQ(ManageNames(node.Call("listwallets")), (std::vector<std::string>{"c"}));

    // Load order is listing order.
    EXPECT_EQ(node.Call("loadwallet", JsonArgs("b", true)).write(), R"({"name":"b"})");
    // Without the second argument the startup list is left alone: "a" is loaded now, yet the list
    // checked below holds just "b".
    node.Call("loadwallet", JsonArgs("a"));
    EXPECT_EQ(ManageNames(node.Call("listwallets")), (std::vector<std::string>{"c", "b", "a"}));
    // This looks at the file on disk; the next check reads the exact value through the chain
    // interface.
    EXPECT_NE(ManageSettingsText(node.SettingsFile()).find(R"("wallet": [)"), std::string::npos) << ManageSettingsText(node.SettingsFile());
    EXPECT_EQ(node.Context().chain->getRwSetting("wallet").write(), R"(["b"])");

    const UniValue loaded{node.Error("loadwallet", JsonArgs("a", false))};
    EXPECT_EQ(loaded["code"].getInt<int>(), RPC_ERR_WALLET_ALREADY_LOADED);
    EXPECT_EQ(loaded["message"].get_str(), "Wallet \"a\" is already loaded.");
    const UniValue missing{node.Error("loadwallet", JsonArgs("nope"))};
    EXPECT_EQ(missing["code"].getInt<int>(), RPC_ERR_WALLET_NOT_FOUND) << missing.write();
    EXPECT_TRUE(missing["message"].get_str().starts_with("Wallet file verification failed.")) << missing.write();
    EXPECT_TRUE(missing["message"].get_str().ends_with("Path does not exist.")) << missing.write();

    // unloadwallet's rows: the endpoint names the wallet, an equal argument is fine, another
    // one (letter case too) is -8; no name at all is the type error.
    struct Row {
        std::string uri;
        UniValue params;
        // 0 stands for a call that succeeds.
        int code;
    };
    // Order matters: the first eight rows are refused and leave "a", "b" and "c" loaded, and the
    // last three unload one each. As an argument, "a%00" is four plain characters and names an
    // unknown wallet; in the endpoint, %00 encodes a NUL byte, which is an invalid parameter.
    const std::vector<Row> rows{
        Row{"/wallet/a", JsonArgs("A"), RPC_ERR_INVALID_PARAMETER},
        Row{"/wallet/a", JsonArgs("b"), RPC_ERR_INVALID_PARAMETER},
        Row{"/", JsonArgs(), RPC_ERR_TYPE},
        Row{"/", JsonArgs(UniValue{}), RPC_ERR_TYPE},
        Row{"/", JsonArgs("zz"), RPC_ERR_WALLET_NOT_FOUND},
        Row{"/wallet/zz", JsonArgs(), RPC_ERR_WALLET_NOT_FOUND},
        Row{"/", JsonArgs("a%00"), RPC_ERR_WALLET_NOT_FOUND},
        Row{"/wallet/a%00", JsonArgs(), RPC_ERR_INVALID_PARAMETER},
        Row{"/wallet/a", JsonArgs("a", false), 0},
        Row{"/wallet/b", JsonArgs(UniValue{}, UniValue{}), 0},
        Row{"/", JsonArgs("c"), 0},
    };
    for (const Row& row : rows) {
        const UniValue error{node.Error("unloadwallet", row.params, row.uri)};
        EXPECT_EQ(error.isNull() ? 0 : error["code"].getInt<int>(), row.code) << row.uri << " " << row.params.write() << " " << ManageErrorText(error);
    }
    // "a" is already unloaded here, so the two names are compared before the wallet is looked up;
    // otherwise the answer would be that it was not found.
    EXPECT_EQ(node.Error("unloadwallet", JsonArgs("A"), "/wallet/a")["message"].get_str(), "RPC endpoint wallet and wallet_name parameter specify different wallets");
    EXPECT_TRUE(node.Call("listwallets").empty());
    // "b" stays listed (null left it), "a" was never added (false removes nothing).
    EXPECT_EQ(node.Context().chain->getRwSetting("wallet").write(), R"(["b"])");
}

TEST(WalletManage, NamesWithANulByteAreRefusedBeforeAnyFile)
{
    WalletRpcNode node;
    // Joined from pieces because a plain literal converted to std::string would end at the NUL.
    // The result has seven bytes.
    const std::string nul_name{std::string{"a"} + '\0' + "/../x"};
    for (const std::string method : {"createwallet", "loadwallet", "unloadwallet"}) {
        const UniValue error{node.Error(method, JsonArgs(nul_name))};
        EXPECT_EQ(error["code"].getInt<int>(), RPC_ERR_INVALID_PARAMETER) << method << " " << ManageErrorText(error);
        EXPECT_EQ(error["message"].get_str(), "Wallet name must not contain a NUL byte") << method;
    }
    // Covers both misreadings of the name: "a", cut at the NUL, and "x", with the "/../" resolved.
    EXPECT_TRUE(fs::is_empty(node.WalletDir()));
    EXPECT_FALSE(fs::exists(node.WalletDir().parent_path() / "x"));
}

TEST(WalletManage, ListWalletDirFindsWalletsLoadedOrNot)
{
    WalletRpcNode node;
    // The slash puts the second wallet a folder deeper, so the listing must descend to find it. It
    // stays loaded while "w1" is unloaded.
    for (const std::string name : {"w1", "sub/nested"}) node.Call("createwallet", JsonArgs(name));
    node.Call("unloadwallet", JsonArgs("w1"));
    fs::create_directories(node.WalletDir() / "empty");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // listing runs.
    std::ofstream{node.WalletDir() / "notes.txt"} << "not a wallet";

    // A set, because directory order is not fixed.
    std::set<std::string> names;
    const UniValue listed{node.Call("listwalletdir")};
    for (const UniValue& entry : listed["wallets"].getValues()) {
        EXPECT_EQ(entry.getKeys(), std::vector<std::string>{"name"});
        names.insert(entry["name"].get_str());
    }
    EXPECT_EQ(names, (std::set<std::string>{"w1", "sub/nested"}));
}

TEST(WalletManage, MinedCoinbasesReachTheWalletReport)
{
    WalletRpcNode node;
    node.Call("createwallet", JsonArgs("w1"));
    // Taken before mining, so the checks below hold whatever height the node starts at.
    const int height{node.Chain().getHeight().value()};
    node.MineTo("w1", 2);
    const UniValue info{node.CallWallet("w1", "getwalletinfo")};
    EXPECT_EQ(info["txcount"].getInt<int>(), 2);
    // Coinbase outputs need 100 confirmations before they can be spent, so after two blocks the
    // whole reward is immature and the balance is still 0.
    EXPECT_GT(info["immature_balance"].get_real(), 0);
    EXPECT_EQ(info["balance"].get_real(), 0);
    EXPECT_EQ(info["lastprocessedblock"]["height"].getInt<int>(), height + 2);
    EXPECT_EQ(info["lastprocessedblock"]["hash"].get_str(), node.Chain().getBlockHash(height + 2).GetHex());
}

TEST(WalletManage, UnloadRefusedWhileARescanHoldsTheWallet)
{
    WalletRpcNode node;
    node.Call("createwallet", JsonArgs("w"));
    // This extra reference does not delay the refused unload below, since the rescan is checked
    // before any waiting; it would hold up one that goes ahead.
    std::shared_ptr<CWallet> wallet{node.GetWallet("w")};
    {
        WalletRescanReserver reserver{*wallet};
        // Fatal on failure: without the reservation the unload below would not be refused and
        // would wait for the reference held here.
        ASSERT_TRUE(reserver.reserve());
        const UniValue error{node.Error("unloadwallet", JsonArgs("w"))};
        EXPECT_EQ(error["code"].getInt<int>(), RPC_ERR_WALLET);
        EXPECT_EQ(error["message"].get_str(), "Wallet is currently rescanning. Abort existing rescan or wait.");
        EXPECT_TRUE(node.GetWallet("w"));
        const UniValue scanning{node.CallWallet("w", "getwalletinfo")["scanning"]};
        EXPECT_TRUE(scanning.isObject()) << scanning.write();
        // The wallet is reserved but no scan runs, so progress stays at 0.
        EXPECT_EQ(scanning["progress"].get_real(), 0);
    }
    // The reserver's destructor gave up the reservation at the end of the block above.
    EXPECT_EQ(node.CallWallet("w", "getwalletinfo")["scanning"].write(), "false");
    // The unload waits for every holder.
    wallet.reset();
    EXPECT_TRUE(node.Error("unloadwallet", JsonArgs("w")).isNull());
}
