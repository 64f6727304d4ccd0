// A migration holds its wallet's name and every name it makes (the side wallets', its backup's)
// from its start to its end: a second migration, load, creation or restore of any of them
// meanwhile is refused at once, naming the migration, and the first ends as it would alone.
// The first migration is held at a point of its own (the conversion, after the backup; the
// reload, after the migrated files took their places) while the second call runs.

#include <test/walletrpc/wallet_rpc_node.h>

#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <rpc/protocol.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <wallet/db.h>
#include <wallet/migrate.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using walletrpc_test::Answer;
using walletrpc_test::JsonArgs;
using walletrpc_test::WalletRpcNode;
using walletrpc_test::WalletRpcNodeOptions;

namespace {
//! The bound of every wait: a call refused at once answers long before.
constexpr std::chrono::seconds BOUND{60};

/** A point that the first call to reach it on the marked thread waits at until released; any
 *  other call passes. */
class HeldPoint
{
public:
    //! The calling thread's calls are the held call's.
    static void MarkThread() { Marked() = true; }
    void Reach()
    {
        if (!Marked()) return;
        std::unique_lock<std::mutex> lock{m_mutex};
        if (m_reached) return;
        m_reached = true;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_released; });
    }
    bool WaitReached()
    {
        std::unique_lock<std::mutex> lock{m_mutex};
        return m_cv.wait_for(lock, BOUND, [&] { return m_reached; });
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            m_released = true;
        }
        m_cv.notify_all();
    }

private:
    static bool& Marked()
    {
        thread_local bool marked{false};
        return marked;
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_reached{false};
    bool m_released{false};
};

/** The answer of a call made on a thread of its own while the first is held; none when it has
 *  not answered within the bound (it waits for the held call), which is then released. */
std::optional<std::string> AnswerWhileHeld(const std::function<UniValue()>& call, HeldPoint& held)
{
    std::mutex mutex;
    std::condition_variable cv;
    bool done{false};
    std::string answer;
    std::thread second{[&] {
        std::string text;
        try {
            call();
            text = "no error";
        } catch (const UniValue& error) {
            text = Answer(error);
        }
        std::lock_guard<std::mutex> lock{mutex};
        answer = text;
        done = true;
        cv.notify_all();
    }};
    bool answered;
    {
        std::unique_lock<std::mutex> lock{mutex};
        answered = cv.wait_for(lock, BOUND, [&] { return done; });
    }
    if (!answered) held.Release();
    second.join();
    if (!answered) return std::nullopt;
    return answer;
}

/** On every way out of a scope: the held call released and its thread joined. */
struct ReleasedAndJoined {
    HeldPoint& held;
    std::thread& thread;
    ReleasedAndJoined(HeldPoint& h, std::thread& t) : held{h}, thread{t} {}
    ReleasedAndJoined(const ReleasedAndJoined&) = delete;
    ReleasedAndJoined& operator=(const ReleasedAndJoined&) = delete;
    ~ReleasedAndJoined()
    {
        held.Release();
        if (thread.joinable()) thread.join();
    }
};

//! The refusal of a call on a name that m's migration holds.
std::string Held(const std::string& name)
{
    return strprintf("%d Error: The migration of wallet \"m\" is in progress and holds the name \"%s\". Try again once it has ended.", RPC_ERR_WALLET, name);
}

/** A legacy wallet "m" with a labelled address and a watched one, as a user migrates it. */
class MigrationNames : public ::testing::Test
{
protected:
    MigrationNames()
    {
        node.Call("createwallet", JsonArgs("m", false, false, "", false, false));
        labelled = node.CallWallet("m", "getnewaddress", JsonArgs("labelled")).get_str();
        node.Call("createwallet", JsonArgs("other"));
        watched = node.CallWallet("other", "getnewaddress").get_str();
        node.CallWallet("m", "importaddress", JsonArgs(watched, "watched", false));
        node.CallWallet("other", "backupwallet", JsonArgs(fs::PathToString(Source())));
        node.Call("unloadwallet", JsonArgs("other"));
    }
    ~MigrationNames() override
    {
        wallet::g_migrate_new_batch_hook = nullptr;
        m_load_handler.reset();
    }

    fs::path Source() const { return node.DataDir() / "other.bak"; }
    std::vector<fs::path> Backups() const
    {
        std::vector<fs::path> found;
        for (const fs::path& dir : {node.WalletDir(), node.WalletDir() / "m"}) {
            for (const auto& entry : fs::directory_iterator(dir)) {
                if (fs::PathToString(entry.path().filename()).ends_with(".legacy.bak")) found.push_back(entry.path());
            }
        }
        return found;
    }

    /** Where the first migration is held: at its conversion (through the migration's own test
     *  hook) or at the reload of the migrated wallet (in the load's notification). */
    void HoldAt(const std::string& point)
    {
        m_held = std::make_unique<HeldPoint>();
        if (point == "conversion") {
            wallet::g_migrate_new_batch_hook = [this](wallet::DatabaseBatch&) { m_held->Reach(); };
        } else {
            m_load_handler = wallet::HandleLoadWallet(node.Context(), [this](std::unique_ptr<interfaces::Wallet> loaded) {
                if (loaded->getWalletName() == "m") m_held->Reach();
            });
        }
    }

    /** The migration of m on a thread of its own, held at its point: its answer once released. */
    std::thread Migrate(std::string& answer)
    {
        return std::thread{[this, &answer] {
            HeldPoint::MarkThread();
            answer = Answer(node.Error("migratewallet", JsonArgs("m")));
            // A migration that never reached its point must not leave the test waiting.
            m_held->Release();
        }};
    }

    /** After the first migration alone: m is a descriptor wallet with its labelled address, the
     *  watched address is in m_watchonly, and both load again. */
    void ExpectMigrated()
    {
        for (const std::string& name : {std::string{"m"}, std::string{"m_watchonly"}}) {
            node.Call("unloadwallet", JsonArgs(name));
            EXPECT_EQ(Answer(node.Error("loadwallet", JsonArgs(name))), "no error") << name;
        }
        if (!node.GetWallet("m") || !node.GetWallet("m_watchonly")) return;
        EXPECT_TRUE(node.CallWallet("m", "getwalletinfo")["descriptors"].get_bool());
        const UniValue mine{node.CallWallet("m", "getaddressinfo", JsonArgs(labelled))};
        EXPECT_TRUE(mine["ismine"].get_bool());
        EXPECT_EQ(mine["labels"].write(), R"(["labelled"])");
        EXPECT_TRUE(node.CallWallet("m_watchonly", "getaddressinfo", JsonArgs(watched))["iswatchonly"].get_bool() ||
                    node.CallWallet("m_watchonly", "getaddressinfo", JsonArgs(watched))["ismine"].get_bool())
            << "the watched address is in no wallet";
    }

    WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
    std::string labelled;
    std::string watched;
    std::unique_ptr<HeldPoint> m_held;
    std::unique_ptr<interfaces::Handler> m_load_handler;
};

TEST_F(MigrationNames, EveryCallOnANameTheMigrationHoldsIsRefusedAtOnce)
{
    struct Row {
        std::string what;
        std::function<UniValue(WalletRpcNode&, const std::string& backup_name)> call;
        //! The name the refusal shows.
        std::function<std::string(const std::string& backup_name)> shown;
    };
    const auto named = [](std::string name) { return [name](const std::string&) { return name; }; };
    const std::vector<Row> rows{
        {"a second migration", [](WalletRpcNode& n, const std::string&) { return n.Call("migratewallet", JsonArgs("m")); }, named("m")},
        {"a load of the wallet", [](WalletRpcNode& n, const std::string&) { return n.Call("loadwallet", JsonArgs("m")); }, named("m")},
        {"a creation of the wallet's name", [](WalletRpcNode& n, const std::string&) { return n.Call("createwallet", JsonArgs("m")); }, named("m")},
        {"a load of the watch-only wallet", [](WalletRpcNode& n, const std::string&) { return n.Call("loadwallet", JsonArgs("m_watchonly")); }, named("m_watchonly")},
        {"a creation of the watch-only wallet", [](WalletRpcNode& n, const std::string&) { return n.Call("createwallet", JsonArgs("m_watchonly")); },
         named("m_watchonly")},
        {"a restore into the watch-only wallet",
         [this](WalletRpcNode& n, const std::string&) { return n.Call("restorewallet", JsonArgs("m_watchonly", fs::PathToString(Source()))); }, named("m_watchonly")},
        {"a creation of the solvables wallet", [](WalletRpcNode& n, const std::string&) { return n.Call("createwallet", JsonArgs("m_solvables")); },
         named("m_solvables")},
        {"a migration of the watch-only wallet's name", [](WalletRpcNode& n, const std::string&) { return n.Call("migratewallet", JsonArgs("m_watchonly")); },
         named("m_watchonly")},
        // The place the backup is kept while a failed migration removes the wallet's folder.
        {"a creation named as the backup",
         [](WalletRpcNode& n, const std::string& backup_name) { return n.Call("createwallet", JsonArgs(backup_name)); },
         [](const std::string& backup_name) { return backup_name; }},
    };
    for (const std::string point : {"conversion", "reload"}) {
        for (const bool loaded : {true, false}) {
            SCOPED_TRACE(point + (loaded ? ", loaded before" : ", not loaded before"));
            if (!loaded) node.Call("unloadwallet", JsonArgs("m"));
            HoldAt(point);
            std::string first;
            std::thread migration{Migrate(first)};
            const ReleasedAndJoined ends{*m_held, migration};
            ASSERT_TRUE(m_held->WaitReached()) << "the migration did not reach its point: " << first;
            // The backup is written by then, beside the wallet.
            const std::vector<fs::path> backups{Backups()};
            ASSERT_EQ(backups.size(), 1u);
            EXPECT_EQ(backups[0].parent_path(), node.WalletDir() / "m");
            const std::string backup_name{fs::PathToString(backups[0].filename())};
            for (const Row& row : rows) {
                SCOPED_TRACE(row.what);
                const std::optional<std::string> answer{AnswerWhileHeld([&] { return row.call(node, backup_name); }, *m_held)};
                ASSERT_TRUE(answer) << "the call waited for the migration";
                EXPECT_EQ(*answer, Held(row.shown(backup_name)));
            }
            m_held->Release();
            migration.join();
            SCOPED_TRACE("the first migration answered " + first);
            EXPECT_NE(first.find("no error"), std::string::npos) << "the held migration, alone on its names, is refused: " << first;
            EXPECT_FALSE(fs::exists(node.WalletDir() / backup_name)) << "a creation took the backup's spare name";
            EXPECT_FALSE(fs::exists(node.WalletDir() / "m_solvables")) << "a creation took the solvables wallet's name";
            ExpectMigrated();
            if (HasFatalFailure()) return;

            // The next round migrates m again: a legacy wallet of the same contents, restored
            // from the backup.
            for (const std::string& name : {std::string{"m"}, std::string{"m_watchonly"}}) node.Call("unloadwallet", JsonArgs(name));
            const fs::path kept{node.DataDir() / "m.legacy"};
            fs::rename(backups[0], kept);
            for (const std::string& name : {std::string{"m"}, std::string{"m_watchonly"}}) fs::remove_all(node.WalletDir() / name);
            EXPECT_EQ(Answer(node.Error("restorewallet", JsonArgs("m", fs::PathToString(kept)))), "no error");
            fs::remove(kept);
            wallet::g_migrate_new_batch_hook = nullptr;
            m_load_handler.reset();
        }
    }
}

TEST_F(MigrationNames, AMigrationIsRefusedAtOnceWhileACallMakesOrLoadsOneOfItsNames)
{
    struct Row {
        std::string what;
        std::function<UniValue()> held_call;
        //! The name and what is being done with it.
        std::string name;
        std::string doing;
    };
    const std::vector<Row> rows{
        {"a creation of the watch-only wallet", [&] { return node.Call("createwallet", JsonArgs("m_watchonly")); }, "m_watchonly", "created"},
        {"a restore into the watch-only wallet", [&] { return node.Call("restorewallet", JsonArgs("m_watchonly", fs::PathToString(Source()))); }, "m_watchonly",
         "restored"},
        {"a load of the wallet", [&] { return node.Call("loadwallet", JsonArgs("m")); }, "m", "loaded"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.name == "m") node.Call("unloadwallet", JsonArgs("m"));
        // Held in the load's notification, which a creation and a restore make too.
        m_held = std::make_unique<HeldPoint>();
        m_load_handler = wallet::HandleLoadWallet(node.Context(), [this](std::unique_ptr<interfaces::Wallet>) { m_held->Reach(); });
        std::string first;
        std::thread held_call{[&] {
            HeldPoint::MarkThread();
            try {
                row.held_call();
                first = "no error";
            } catch (const UniValue& error) {
                first = Answer(error);
            }
            m_held->Release();
        }};
        const ReleasedAndJoined ends{*m_held, held_call};
        ASSERT_TRUE(m_held->WaitReached()) << first;
        const std::optional<std::string> answer{AnswerWhileHeld([&] { return node.Call("migratewallet", JsonArgs("m")); }, *m_held)};
        ASSERT_TRUE(answer) << "the migration waited for the call";
        EXPECT_EQ(*answer, strprintf("%d Error: Wallet \"%s\" is being %s: the migration of wallet \"m\" cannot take its name. Try again once that has ended.",
                                     RPC_ERR_WALLET, row.name, row.doing));
        EXPECT_TRUE(Backups().empty()) << "the refused migration wrote a backup";
        m_held->Release();
        held_call.join();
        EXPECT_EQ(first, "no error");
        m_load_handler.reset();
        EXPECT_FALSE(node.CallWallet("m", "getwalletinfo")["descriptors"].get_bool());
        if (row.name == "m_watchonly") {
            node.Call("unloadwallet", JsonArgs("m_watchonly"));
            fs::remove_all(node.WalletDir() / "m_watchonly");
        }
    }
    // With nothing else on its names, the migration goes ahead.
    EXPECT_EQ(Answer(node.Error("migratewallet", JsonArgs("m"))), "no error");
    ExpectMigrated();
}

} // namespace
