// The wallets of the node's start-up and shutdown, driven through the real loader: -walletdir
// and -wallet as verification and loading read them, the periodic tasks, the unload order, and
// the loader's questions about wallet files.

#include <test/walletrpc/wallet_rpc_node.h>

#include <common/args.h>
#include <interfaces/wallet.h>
#include <scheduler.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <wallet/db.h>
#include <wallet/load.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace wallet;
using walletrpc_test::JsonArgs;
using walletrpc_test::WalletRpcNode;
using walletrpc_test::WalletRpcNodeOptions;

namespace {
/** The wallets of a node that start-up leaves, in load order. */
std::vector<std::string> StartupLoadedNames(WalletRpcNode& node)
{
    std::vector<std::string> names;
    // The unnamed wallet adds an empty string, so a result of {""} and a result of {} are
    // different outcomes.
    for (const std::shared_ptr<CWallet>& wallet : GetWallets(node.Context())) names.push_back(wallet->GetName());
    return names;
}

/** A blank descriptor wallet file in the directory, with more flags when asked. */
void StartupMakeWalletFile(const fs::path& dir, uint64_t extra_flags = 0)
{
    // This also succeeds when the directory exists, as it does when the unnamed wallet goes
    // straight into the wallets directory.
    fs::create_directories(dir);
    DatabaseOptions options;
    // No sync to disk is needed: the file has to outlive this function, not a power cut.
    options.unsafe_sync = true;
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> db{MakeSQLiteDatabase(dir, options, status, error)};
    // A failed ASSERT returns from this helper alone; the calling test records the failure and
    // goes on.
    ASSERT_TRUE(db) << error.original;
    // Declared after the database, the batch is destroyed before it, and both are gone on return,
    // before the node opens the file.
    WalletBatch batch{*db};
    ASSERT_TRUE(batch.WriteWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET | extra_flags));
}
} // namespace

TEST(WalletStartup, OptionsAsVerificationAndLoadingReadThem)
{
    struct Row {
        std::string what;
        //! Made under the wallets directory before the node starts; "" for none.
        std::vector<std::string> files;
        //! Options; "<w>" in a value stands for the wallets directory.
        std::vector<std::pair<std::string, std::string>> args;
        // What Verify() is to return.
        bool verified;
        // What Load() is to return; false as well when verification failed, since loading is then
        // not tried.
        bool loaded;
        // The beginnings of the messages, in the order they come; their number must match exactly.
        std::vector<std::string> messages;
        // Names still loaded at the end, in load order, checked after a failed start too.
        std::vector<std::string> wallets;
    };
    // A missing or repeated wallet only warns and start-up goes on, while a file that fails
    // verification stops it before anything loads, so "a" beside "bad" is not loaded. "newer"
    // passes verification and fails in loading, after "a" was loaded, so that row ends with loaded
    // false and "a" still there.
    const std::vector<Row> rows{
        {"relative -walletdir", {}, {{"-walletdir", "<rel>"}}, false, false, {"error: Specified -walletdir \"<rel>\" is a relative path"}, {}},
        {"missing -walletdir", {}, {{"-walletdir", "<w>/none"}}, false, false, {"error: Specified -walletdir \"<w>/none\" does not exist"}, {}},
        {"file -walletdir", {"a"}, {{"-walletdir", "<w>/a/wallet.dat"}}, false, false, {"error: Specified -walletdir \"<w>/a/wallet.dat\" is not a directory"}, {}, },
        {"missing -wallet", {"a"}, {{"-wallet", "gone"}, {"-wallet", "a"}}, true, true,
         {"warning: Skipping -wallet path that doesn't exist. Failed to load database path '<w>/gone'. Path does not exist."}, {"a"}},
        {"duplicate -wallet", {"a"}, {{"-wallet", "a"}, {"-wallet", "a"}}, true, true, {"warning: Ignoring duplicate -wallet a."}, {"a"}},
        {"the same path by two names", {"a"}, {{"-wallet", "a"}, {"-wallet", "<w>/a"}}, true, true, {"warning: Ignoring duplicate -wallet <w>/a."}, {"a"}},
        {"the unnamed wallet, no list", {""}, {}, true, true, {}, {""}},
        {"nothing at all", {}, {}, true, true, {}, {}},
        {"a file that fails verification", {"a", "bad"}, {{"-wallet", "a"}, {"-wallet", "bad"}}, false, false,
         {"error: Failed to load database path '<w>/bad'. Data is not in recognized format."}, {}},
        {"the second of two cannot be built", {"a", "newer"}, {{"-wallet", "a"}, {"-wallet", "newer"}}, true, false, {"error: Error loading <w>/newer/wallet.dat: Wallet requires newer version of Vorlent-Kiv Zuve"}, {"a"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Not started, so that the row's files and settings are in place before verification first
        // reads them.
        WalletRpcNode node{WalletRpcNodeOptions{.start = false}};
        const std::string wdir{fs::PathToString(node.WalletDir())};
        // The wallets directory as seen from the working directory: relative, and existing.
        const std::string rel{fs::PathToString(fs::relative(node.WalletDir(), fs::current_path()))};
        // Used for option values and expected messages alike, so both name the same paths:
        // "<w>/gone" becomes the wallets directory followed by "/gone". Each search starts again
        // from the front, which ends only because the paths put in do not contain the markers
        // themselves.
        const auto fill = [&](std::string text) {
            for (size_t at{text.find("<w>")}; at != std::string::npos; at = text.find("<w>")) text.replace(at, 3, wdir);
            for (size_t at{text.find("<rel>")}; at != std::string::npos; at = text.find("<rel>")) text.replace(at, 5, rel);
            return text;
        };
        for (const std::string& file : row.files) {
            if (file == "bad") {
                // The stream below creates the file but not its parent directory.
                fs::create_directories(node.WalletDir() / "bad");
                // 4096 bytes of 'x' lack the header an SQLite file starts with. The temporary
                // stream is flushed and closed at the end of the statement, so the file is
                // complete before verification.
                std::ofstream{node.WalletDir() / "bad" / "wallet.dat", std::ios::binary} << std::string(4096, 'x');
            } else if (file == "newer") {
                // Bit 40 is a flag in the upper half of the 64-bit word; the file itself is sound,
                // so only loading refuses it.
                StartupMakeWalletFile(node.WalletDir() / "newer", uint64_t{1} << 40);
            } else if (file.empty()) {
                StartupMakeWalletFile(node.WalletDir());
            } else {
                StartupMakeWalletFile(node.WalletDir() / file);
            }
        }
        gArgs.LockSettings([&](common::Settings& settings) {
            for (const auto& [name, value] : row.args) {
                // Settings are keyed without the dash, so "-wallet" is stored under "wallet". A
                // row without options never gets here and leaves no entry, which keeps "no list"
                // distinct from an empty list.
                common::SettingsValue& forced{settings.forced_values[name.substr(1)]};
                const std::string filled{fill(value)};
                if (name == "-wallet") {
                    // Repeated -wallet options add up: "a" twice gives ["a","a"], which the
                    // duplicate rows need. The check matters because setArray() on an existing
                    // list would drop the earlier names.
                    if (!forced.isArray()) forced.setArray();
                    forced.push_back(filled);
                } else {
                    forced = filled;
                }
            }
        });
        // The settings were written directly, so directory paths cached from earlier values have
        // to be dropped before they are read again.
        gArgs.ClearPathCache();

        const bool verified{node.Verify()};
        EXPECT_EQ(verified, row.verified);
        const bool loaded{verified && node.Load()};
        EXPECT_EQ(loaded, row.loaded);
        const std::vector<std::string> messages{node.Messages()};
        // The sizes must agree before the loop below, which indexes both lists with one counter.
        ASSERT_EQ(messages.size(), row.messages.size()) << (messages.empty() ? "" : messages[0]);
        for (size_t i = 0; i < messages.size(); ++i) EXPECT_TRUE(messages[i].starts_with(fill(row.messages[i]))) << messages[i];
        EXPECT_EQ(StartupLoadedNames(node), row.wallets);
    }
}

TEST(WalletStartup, UnnamedWalletProbeLeavesTheSettingsFile)
{
    WalletRpcNode node{WalletRpcNodeOptions{.start = false}};
    StartupMakeWalletFile(node.WalletDir());
    ASSERT_TRUE(node.Verify());
    // The setting is a list holding one empty name, which is the unnamed wallet. It is present in
    // memory while the next check finds no settings file on disk.
    EXPECT_EQ(node.Context().chain->getRwSetting("wallet").write(), R"([""])");
    EXPECT_FALSE(fs::exists(node.SettingsFile()));
    ASSERT_TRUE(node.Load());
    EXPECT_EQ(StartupLoadedNames(node), std::vector<std::string>{""});
}

TEST(WalletStartup, WalletDirThroughALinkIsTakenCanonical)
{
    WalletRpcNode node{WalletRpcNodeOptions{.start = false}};
    const fs::path link{node.DataDir() / "link"};
    fs::create_directory_symlink(node.WalletDir(), link);
    // The trailing slash is a second difference from the canonical form; neither it nor the link
    // may remain in the setting that verification writes back.
    gArgs.ForceSetArg("-walletdir", fs::PathToString(link) + "/");
    ASSERT_TRUE(node.Verify());
    EXPECT_EQ(gArgs.GetArg("-walletdir", ""), fs::PathToString(fs::canonical(node.WalletDir())));
    EXPECT_TRUE(node.Messages().empty());
}

TEST(WalletStartup, NonStringWalletSettingStopsVerification)
{
    WalletRpcNode node{WalletRpcNodeOptions{.start = false}};
    gArgs.LockSettings([](common::Settings& settings) {
        UniValue list{UniValue::VType::Array};
        // A number in place of a name, put where values from the settings file are kept rather
        // than among the forced options.
        list.push_back(1);
        settings.rw_settings["wallet"] = list;
    });
    EXPECT_FALSE(node.Verify());
    EXPECT_EQ(node.Messages(), std::vector<std::string>{"error: Invalid -wallet setting: 1"});
    // Loading alone reports the same value's type error, not a crash.
    EXPECT_FALSE(node.Load());
    const std::vector<std::string> load_messages{node.Messages()};
    // A count of one relies on the Messages() call above having taken the verification error
    // already.
    ASSERT_EQ(load_messages.size(), 1u);
    EXPECT_TRUE(load_messages[0].starts_with("error: JSON value of type number is not of expected type string")) << load_messages[0];
}

TEST(WalletStartup, PeriodicTasksByFlushWallet)
{
    for (const bool flush : {true, false}) {
        SCOPED_TRACE(flush);
        WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-flushwallet", flush ? "1" : "0"}}, .start = false}};
        ASSERT_TRUE(node.Verify());
        ASSERT_TRUE(node.Load());
        node.Call("createwallet", JsonArgs("w"));
        WalletDatabase& database{node.GetWallet("w")->GetDatabase()};
        // Creation has changed the database and no task has seen it yet. Without this gap the last
        // comparison would hold with 0 on both sides, whether the task ran or not.
        ASSERT_NE(database.UpdateCounter(), 0u);
        ASSERT_EQ(database.LastSeen(), 0u);
        node.Start();

        // Both tasks due: the database task (every 500 ms) runs before the resend task (every minute).
        const int asks_before{node.LoaderChain().m_broadcast_asks.load()};
        // Moves the queued tasks 61 seconds nearer, past both the 500 ms and the one minute
        // interval. No thread serves the queue yet, so nothing runs before both are due.
        node.Scheduler().MockForward(std::chrono::seconds{61});
        // Kept in the scheduler's own member so that stop() joins it; LastSeen() is then read with
        // no task running.
        node.Scheduler().m_service_thread = std::thread{[&] { node.Scheduler().serviceQueue(); }};
        // Waiting for the later of the two tasks is enough for both. The limit turns a resend that
        // never comes into a failed check instead of a hang.
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
        while (node.LoaderChain().m_broadcast_asks.load() == asks_before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        node.Scheduler().stop();
        EXPECT_GT(node.LoaderChain().m_broadcast_asks.load(), asks_before) << "the resend task runs either way";
        EXPECT_EQ(database.LastSeen(), flush ? database.UpdateCounter() : 0u) << "the database task runs only with -flushwallet";
    }
}

TEST(WalletStartup, UnloadWalletsLastLoadedFirstEachDeletedBeforeTheNext)
{
    WalletRpcNode node;
    for (const std::string name : {"a", "b", "c"}) node.Call("createwallet", JsonArgs(name));
    std::vector<std::string> order;
    std::vector<std::weak_ptr<CWallet>> removed;
    std::map<std::string, boost::signals2::connection> connections;
    for (const std::shared_ptr<CWallet>& wallet : GetWallets(node.Context())) {
        // The slot holds the wallet by a weak pointer, since a shared one would keep it alive and
        // expired() would never be true. Name and pointer are captured by value because the loop
        // variable is gone when the slot runs.
        connections[wallet->GetName()] = wallet->NotifyUnload.connect([&, name = wallet->GetName(), self = std::weak_ptr<CWallet>{wallet}] {
            // Every wallet removed before this one is deleted already.
            for (const std::weak_ptr<CWallet>& earlier : removed) EXPECT_TRUE(earlier.expired()) << name;
            order.push_back(name);
            removed.push_back(self);
            // A wallet is destroyed with no slot left on this signal.
            connections[name].disconnect();
        });
    }
    UnloadWallets(node.Context());
    // With a, b and c loaded, c's slot finds nothing removed, b's finds c expired, and a's finds
    // both c and b expired.
    EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));
    // Covers "a" as well, which no later slot could check.
    for (const std::weak_ptr<CWallet>& wallet : removed) EXPECT_TRUE(wallet.expired());
    EXPECT_TRUE(GetWallets(node.Context()).empty());
}

TEST(WalletStartup, IsEncryptedFromTheWalletOrItsFile)
{
    WalletRpcNode node;
    node.Call("createwallet", JsonArgs("enc", false, false, "secret"));
    node.Call("createwallet", JsonArgs("plain"));
    interfaces::WalletLoader& loader{node.Loader()};
    EXPECT_TRUE(loader.isEncrypted("enc"));
    EXPECT_FALSE(loader.isEncrypted("plain"));
    // A name with no wallet answers false instead of throwing, so false alone does not show that
    // the wallet exists.
    EXPECT_FALSE(loader.isEncrypted("none"));
    node.Call("unloadwallet", JsonArgs("enc"));
    node.Call("unloadwallet", JsonArgs("plain"));
    // With both wallets unloaded, the answer has to come from the file.
    EXPECT_TRUE(loader.isEncrypted("enc"));
    EXPECT_FALSE(loader.isEncrypted("plain"));

    // A loaded wallet answers from the object: its file is busy under the loaded database's lock.
    node.Call("loadwallet", JsonArgs("enc"));
    EXPECT_TRUE(loader.isEncrypted("enc"));
    EXPECT_EQ(loader.getWalletDir(), fs::PathToString(node.WalletDir()));
    const std::vector<std::unique_ptr<interfaces::Wallet>> interfaces{loader.getWallets()};
    // Only "enc" was loaded again; "plain" is still on disk and appears just in the directory
    // listing below.
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0]->getWalletName(), "enc");
    const std::vector<std::pair<std::string, std::string>> listed{loader.listWalletDir()};
    // Compared as sets, so the order in which the directory is read does not matter.
    EXPECT_EQ(std::set(listed.begin(), listed.end()), (std::set<std::pair<std::string, std::string>>{{"enc", "sqlite"}, {"plain", "sqlite"}}));
}
