// The wallet's files through its commands: backup destinations that name no file, a dump to the
// empty path, the log of an encryption and its refused rewrite, a refused file beside a migration's backup, and a NUL
// byte in any command's file argument.

#include <test/init/rpc_test_node.h>
#include <test/walletrpc/wallet_rpc_node.h>

#include <rpc/protocol.h>
#include <test/util/log_capture.h>
#include <test/wallet/util/wallet_test_util.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using walletrpc_test::JsonArgs;
using walletrpc_test::WalletRpcNode;
using walletrpc_test::WalletRpcNodeOptions;
using walletrpc_test::WalletUri;

namespace {
std::string FileRpcOutcome(const UniValue& error)
{
    return error.isNull() ? "ok" : strprintf("%d %s", error["code"].getInt<int>(), error["message"].get_str());
}

/** The lines of the log that name an error or a copy. */
std::vector<std::string> FileRpcNoted(const LogCapture& log)
{
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines()) {
        if (line.find("[error]") != std::string::npos || line.find("Error") != std::string::npos || line.find("copied") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}
} // namespace

TEST(WalletFileRpc, BackupDestinationsThatNameNoFileAreRefusedBeforeTheStoreIsAsked)
{
    WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
    node.Call("createwallet", JsonArgs("desc"));
    node.Call("createwallet", JsonArgs("legacy", false, false, UniValue{}, false, false));
    const fs::path here{fs::current_path()};
    // SQLite takes the first ones for a database of its own that vanishes on close.
    for (const std::string wallet : {"desc", "legacy"}) {
        for (const std::string destination : {"", ":memory:", "file:backup.dat", "file::memory:?cache=shared"}) {
            LogCapture log;
            EXPECT_EQ(FileRpcOutcome(node.Error("backupwallet", JsonArgs(destination), WalletUri(wallet))),
                      "-8 The backup destination must name a file")
                << wallet << " '" << destination << "'";
            EXPECT_EQ(FileRpcNoted(log), std::vector<std::string>{}) << wallet << " '" << destination << "'";
            if (!destination.empty()) EXPECT_FALSE(fs::exists(here / fs::PathFromString(destination))) << destination;
        }
        // A name that only contains such a text is a file like any other.
        const fs::path named{node.DataDir() / (wallet + ":memory:.bak")};
        EXPECT_EQ(FileRpcOutcome(node.Error("backupwallet", JsonArgs(fs::PathToString(named)), WalletUri(wallet))), "ok");
        EXPECT_GT(fs::file_size(named), 0u);
    }
}

TEST(WalletFileRpc, DumpToTheEmptyPathIsRefusedAsTheCurrentDirectory)
{
    WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
    node.Call("createwallet", JsonArgs("legacy", false, false, UniValue{}, false, false));
    const std::string here{fs::PathToString(fs::current_path())};
    const std::string tail{" already exists. If you are sure this is what you want, move it out of the way first"};
    EXPECT_EQ(FileRpcOutcome(node.Error("dumpwallet", JsonArgs(""), WalletUri("legacy"))), "-8 " + here + tail);
    EXPECT_EQ(FileRpcOutcome(node.Error("dumpwallet", JsonArgs("."), WalletUri("legacy"))), "-8 " + here + "/." + tail);
    EXPECT_TRUE(fs::is_directory(fs::current_path()));
}

TEST(WalletFileRpc, EncryptingLogsNoErrorWhereNothingFailed)
{
    WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
    // The encryption rewrites the file, which changes the schema under statements kept prepared
    // (SQLite), or replaces the file the environment knew (Berkeley DB).
    struct Row {
        std::string what;
        std::string wallet;
        bool legacy;
        std::function<void()> call;
    };
    const std::vector<Row> rows{
        {"createwallet with a passphrase", "born", false, [&] { node.Call("createwallet", JsonArgs("born", false, false, "pass")); }},
        {"encryptwallet", "later", false, [&] {
             node.Call("createwallet", JsonArgs("later"));
             node.CallWallet("later", "getnewaddress");
             node.CallWallet("later", "encryptwallet", JsonArgs("pass"));
         }},
        {"legacy createwallet with a passphrase", "legborn", true, [&] { node.Call("createwallet", JsonArgs("legborn", false, false, "pass", false, false)); }},
        {"legacy encryptwallet", "leglater", true, [&] {
             node.Call("createwallet", JsonArgs("leglater", false, false, UniValue{}, false, false));
             node.CallWallet("leglater", "getnewaddress");
             node.CallWallet("leglater", "encryptwallet", JsonArgs("pass"));
         }},
    };
    for (const Row& row : rows) {
        LogCapture log;
        row.call();
        // The wallet works on after it: a write and a read through new statements.
        ASSERT_TRUE(node.GetWallet(row.wallet)->Unlock(SecureString{"pass"})) << row.what;
        EXPECT_FALSE(node.CallWallet(row.wallet, "getnewaddress").get_str().empty());
        EXPECT_EQ(log.Matching("[error]"), std::vector<std::string>{}) << row.what;
        EXPECT_EQ(log.Matching("SQLite Error"), std::vector<std::string>{}) << row.what;
        if (!row.legacy) continue;
        // The environment's close after the rewrite was clean: the library wrote no complaint of
        // a file it could not flush, nor does the unload and load that follow.
        node.Call("unloadwallet", JsonArgs(row.wallet));
        node.Call("loadwallet", JsonArgs(row.wallet));
        std::ifstream db_log{node.WalletDir() / row.wallet / "db.log"};
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>{db_log}, std::istreambuf_iterator<char>{}), "") << row.what;
        EXPECT_EQ(log.Matching("[error]"), std::vector<std::string>{}) << row.what;
        EXPECT_TRUE(node.CallWallet(row.wallet, "getwalletinfo")["unlocked_until"].isNum()) << row.what;
    }
}

TEST(WalletFileRpc, AnEncryptionWhoseRewriteIsRefusedStaysAndSaysWhatTheFileMayStillHold)
{
    WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
    node.Call("createwallet", JsonArgs("leg", false, false, UniValue{}, false, false));
    const std::string address{node.CallWallet("leg", "getnewaddress").get_str()};
    // The rewrite's copy cannot take its name: a folder of that name, not empty, is in the way.
    const fs::path dir{node.WalletDir() / "leg"};
    fs::create_directories(dir / "wallet.dat.rewrite" / "kept");
    LogCapture log;
    const std::string warning{"The file of wallet [leg] could not be rewritten after its encryption, so its free space may still hold the earlier "
                              "unencrypted keys: it is rewritten at its next unlock or load that can write it. Make a new backup of the encrypted "
                              "wallet (backupwallet writes it from the wallet's records, without the old pages) and destroy every copy of the old file."};
    EXPECT_EQ(node.CallWallet("leg", "encryptwallet", JsonArgs("pass")).get_str(),
              "wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to make a new backup with the "
              "backupwallet RPC. " + warning);
    EXPECT_EQ(log.Matching("[warning] Warning: " + warning).size(), 1u);
    EXPECT_TRUE(fs::exists(dir / "wallet.dat.rewrite" / "kept"));
    // The encryption is stored: locked now, and after a reload; the passphrase opens its keys.
    node.Call("unloadwallet", JsonArgs("leg"));
    node.Call("loadwallet", JsonArgs("leg"));
    EXPECT_EQ(node.CallWallet("leg", "getwalletinfo")["unlocked_until"].getInt<int64_t>(), 0);
    EXPECT_EQ(FileRpcOutcome(node.Error("dumpprivkey", JsonArgs(address), WalletUri("leg"))).substr(0, 3), "-13");
    ASSERT_TRUE(node.GetWallet("leg")->Unlock(SecureString{"pass"}));
    EXPECT_EQ(node.CallWallet("leg", "dumpprivkey", JsonArgs(address)).get_str().size(), 52u);
}

TEST(WalletFileRpc, ARefusedFileBesideAMigrationBackupNamesTheBackup)
{
    const auto place = [](WalletRpcNode& node) {
        // What a migration cut short may leave: an SQLite file without the application id, and
        // the legacy wallet's backup beside it.
        const fs::path dir{node.WalletDir() / "mig"};
        fs::create_directories(dir);
        EXPECT_EQ(wallet_test::Sql(dir / "wallet.dat", "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL);"), "");
        std::string legacy(4096, '\0');
        legacy.replace(12, 4, std::string{"\x62\x31\x05\x00", 4});
        std::ofstream{dir / "mig_1800000000.legacy.bak", std::ios::binary} << legacy;
        return dir;
    };
    const auto note = [](const fs::path& dir) {
        return " The wallet can be restored from the backup its migration made, " + fs::PathToString(dir / "mig_1800000000.legacy.bak") + ".";
    };
    {
        WalletRpcNode node;
        const fs::path dir{place(node)};
        const std::string own{strprintf("Wallet file verification failed. Failed to load database path '%s'. Data is not in recognized format.",
                                        fs::PathToString(dir))};
        EXPECT_EQ(FileRpcOutcome(node.Error("loadwallet", JsonArgs("mig"))), strprintf("%d %s", RPC_ERR_WALLET_NOT_FOUND, own + note(dir)));
        // Left as it was, for the user to choose.
        EXPECT_TRUE(fs::exists(dir / "wallet.dat"));
        EXPECT_FALSE(node.GetWallet("mig"));
        // Without a backup beside it, the file's own error alone.
        fs::remove(dir / "mig_1800000000.legacy.bak");
        EXPECT_EQ(FileRpcOutcome(node.Error("loadwallet", JsonArgs("mig"))), strprintf("%d %s", RPC_ERR_WALLET_NOT_FOUND, own));
        fs::remove_all(dir);
    }
    {
        // At start-up the verification refuses it the same way.
        WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-wallet", "mig"}}, .start = false}};
        const fs::path dir{place(node)};
        EXPECT_FALSE(node.Verify());
        EXPECT_EQ(node.Messages(), std::vector<std::string>{strprintf("error: Failed to load database path '%s'. Data is not in recognized format.",
                                                                      fs::PathToString(dir)) + note(dir)});
    }
}

namespace {
/** Every file and folder under dir, as relative paths. */
std::set<std::string> FileRpcListing(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator{dir}) names.insert(fs::PathToString(fs::relative(entry.path(), dir)));
    return names;
}
} // namespace

// Every argument that names a file, or a wallet whose folder is a file name, refuses a NUL byte
// with -8 before anything is opened: the file system would stop at the NUL and act on another
// file (a snapshot would be written to "snapA" and reported as already there). No file appears.
TEST(WalletFileRpc, EveryFileArgumentRefusesANulByte)
{
    rpc_test::RpcTestNode::RegisterCommands();
    WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
    node.Call("createwallet", JsonArgs("desc"));
    node.Call("createwallet", JsonArgs("legacy", false, false, UniValue{}, false, false));
    const fs::path dir{node.DataDir()};
    const std::string backup{fs::PathToString(dir / "desc.bak")};
    node.Call("backupwallet", JsonArgs(backup), WalletUri("desc"));
    const auto nul{[](const std::string& before, const std::string& after) { return before + '\0' + after; }};
    const std::string path_error{"-8 Path must not contain a NUL byte"};
    const std::string name_error{"-8 Wallet name must not contain a NUL byte"};
    struct Row {
        std::string method;
        UniValue params;
        std::string uri;
        std::string want;
    };
    const std::vector<Row> rows{
        {"dumptxoutset", JsonArgs(nul("snapA", ".dat")), "", path_error},
        {"dumptxoutset", JsonArgs(nul(fs::PathToString(dir / "snapB"), ".dat")), "", path_error},
        {"loadtxoutset", JsonArgs(nul(backup, ".other")), "", path_error},
        {"importmempool", JsonArgs(nul(backup, ".other")), "", path_error},
        {"backupwallet", JsonArgs(nul(fs::PathToString(dir / "b"), ".bak")), WalletUri("desc"), path_error},
        {"dumpwallet", JsonArgs(nul(fs::PathToString(dir / "d"), ".txt")), WalletUri("legacy"), path_error},
        {"importwallet", JsonArgs(nul(backup, ".txt")), WalletUri("legacy"), path_error},
        {"restorewallet", JsonArgs("r", nul(backup, ".other")), "", path_error},
        {"restorewallet", JsonArgs(nul("r", "/../x"), backup), "", name_error},
        {"createwallet", JsonArgs(nul("c", "/../x")), "", name_error},
        {"loadwallet", JsonArgs(nul("desc", "/../x")), "", name_error},
        {"unloadwallet", JsonArgs(nul("desc", "/../x")), "", name_error},
        {"migratewallet", JsonArgs(nul("legacy", "/../x")), "", name_error},
    };
    const std::set<std::string> before{FileRpcListing(dir)};
    for (const Row& row : rows) {
        EXPECT_EQ(FileRpcOutcome(node.Error(row.method, row.params, row.uri)), row.want) << row.method << " " << row.params.write();
    }
    EXPECT_EQ(FileRpcListing(dir), before);
    EXPECT_EQ(node.Call("listwallets").size(), 2u);
}
