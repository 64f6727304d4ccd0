// The encryption commands on a node with wallets, their relock jobs on the HTTP server's real
// event loop: the encryption states the commands move a wallet through, with mock time; the
// relock that falls due while a rescan holds the wallet; the rescan's passphrase mark.

#include <test/walletrpc/wallet_rpc_node.h>

#include <common/signmessage.h>
#include <httprpc.h>
#include <httpserver.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <wallet/rpc/util.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;
using walletrpc_test::JsonArgs;
using walletrpc_test::WalletRpcNode;
using walletrpc_test::WalletUri;

namespace {
//! A bound for faults only: every wait here ends on an event long before it.
constexpr auto ENCRYPT_RPC_FAULT_BOUND{std::chrono::seconds{60}};

/** The HTTP server's timers, each registration and each finished call counted. Clear() drops
 *  the pending ones while the event loop still runs; what the RPC table keeps is then empty. */
class CountedTimers final : public RPCTimerInterface
{
public:
    explicit CountedTimers(event_base* base) : m_http{base} {}
    const char* Name() override { return "HTTP, counted"; }
    RPCTimerBase* NewTimer(std::function<void()>& func, int64_t millis) override
    {
        auto slot{std::make_shared<Slot>()};
        std::function<void()> counted{[this, func] {
            func();
            Bump([&] { ++m_fired; });
        }};
        slot->inner.reset(m_http.NewTimer(counted, millis));
        Bump([&] {
            m_delays.push_back(millis);
            m_slots.push_back(slot);
        });
        return new Shell{slot};
    }

    size_t Fired()
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_fired;
    }
    std::vector<int64_t> Delays()
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_delays;
    }
    bool WaitFired(size_t n) { return WaitUntil([&] { return m_fired >= n; }); }
    bool WaitRegistered(size_t n) { return WaitUntil([&] { return m_delays.size() >= n; }); }

    void Clear()
    {
        std::vector<std::shared_ptr<Slot>> slots;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            slots = m_slots;
        }
        for (const auto& slot : slots) Slot::Drop(*slot);
    }

private:
    struct Slot {
        std::mutex mutex;
        std::unique_ptr<RPCTimerBase> inner;
        //! Destroyed outside the mutex: a running call may replace its own timer meanwhile.
        static void Drop(Slot& slot)
        {
            std::unique_ptr<RPCTimerBase> taken;
            {
                std::lock_guard<std::mutex> lock{slot.mutex};
                taken = std::move(slot.inner);
            }
        }
    };
    class Shell final : public RPCTimerBase
    {
    public:
        explicit Shell(std::shared_ptr<Slot> slot) : m_slot{std::move(slot)} {}
        ~Shell() override { Slot::Drop(*m_slot); }

    private:
        std::shared_ptr<Slot> m_slot;
    };

    void Bump(const std::function<void()>& change)
    {
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            change();
        }
        m_cv.notify_all();
    }
    bool WaitUntil(const std::function<bool()>& done)
    {
        std::unique_lock<std::mutex> lock{m_mutex};
        return m_cv.wait_for(lock, ENCRYPT_RPC_FAULT_BOUND, done);
    }

    HTTPRPCTimerInterface m_http;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_fired{0};
    std::vector<int64_t> m_delays;
    std::vector<std::shared_ptr<Slot>> m_slots;
};

/** A node with wallets and the HTTP server's event loop running, its timers counted. */
class EncryptRpcTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        HTTPServerOptions options;
        options.port = 0;
        ASSERT_TRUE(InitHTTPServer(m_interrupt, options));
        StartHTTPServer();
        m_timers.emplace(EventBase());
        RPCSetTimerInterface(&*m_timers);
    }
    void TearDown() override
    {
        m_timers->Clear();
        RPCUnsetTimerInterface(&*m_timers);
        InterruptHTTPServer();
        StopHTTPServer();
        SetMockTime(0);
    }

    /** "code message" of the call's error; "ok" when it succeeds. */
    std::string Outcome(const std::string& wallet, const std::string& method, const UniValue& params = UniValue{UniValue::VType::Array})
    {
        const UniValue error{m_node.Error(method, params, WalletUri(wallet))};
        if (error.isNull()) return "ok";
        return strprintf("%d %s", error["code"].getInt<int>(), error["message"].get_str());
    }
    int64_t UnlockedUntil(const std::string& wallet) { return m_node.CallWallet(wallet, "getwalletinfo")["unlocked_until"].getInt<int64_t>(); }
    std::shared_ptr<CWallet> Encrypted(const std::string& name, const std::string& passphrase)
    {
        m_node.Call("createwallet", JsonArgs(name, false, false, passphrase));
        return m_node.GetWallet(name);
    }
    /** Runs through the timer loop after every job registered so far with a deadline before
     *  `seconds` from now: the loop runs its timers in the order of their deadlines. Returns
     *  once the marker's own call is counted too, so every count read afterwards is settled. */
    void PassTimers(int64_t seconds)
    {
        std::promise<size_t> ran;
        RPCRunLater("test marker", [&] { ran.set_value(m_timers->Fired()); }, seconds);
        std::future<size_t> counted_before{ran.get_future()};
        ASSERT_EQ(counted_before.wait_for(ENCRYPT_RPC_FAULT_BOUND), std::future_status::ready);
        ASSERT_TRUE(m_timers->WaitFired(counted_before.get() + 1));
    }

    WalletRpcNode m_node;
    util::SignalInterrupt m_interrupt;
    std::optional<CountedTimers> m_timers;
};

/** A lock held on a thread of its own, as a rescan holds the master key, until released: Hold
 *  is the guard, taken on an Of. */
template <typename Hold, typename Of>
class HeldElsewhere
{
public:
    explicit HeldElsewhere(Of& of)
        : m_thread{[this, &of] {
              Hold hold{of};
              m_held.set_value();
              m_release.get_future().wait();
          }}
    {
        m_held.get_future().wait();
    }
    ~HeldElsewhere() { Release(); }
    HeldElsewhere(const HeldElsewhere&) = delete;
    HeldElsewhere& operator=(const HeldElsewhere&) = delete;
    void Release()
    {
        if (!m_thread.joinable()) return;
        m_release.set_value();
        m_thread.join();
    }

private:
    std::promise<void> m_held;
    std::promise<void> m_release;
    std::thread m_thread;
};
using MasterKeyHeld = HeldElsewhere<CWallet::MasterKeyHold, CWallet>;
using UnlockCallHeld = HeldElsewhere<CWallet::UnlockCallHold, CWallet>;
using WalletLockHeld = HeldElsewhere<std::lock_guard<RecursiveMutex>, RecursiveMutex>;

/** Timers the test fires itself, on its own thread, at the moment it chooses. */
class HandFiredTimers final : public RPCTimerInterface
{
public:
    struct Entry {
        std::function<void()> func;
        int64_t millis;
        bool cancelled{false};
    };
    const char* Name() override { return "by hand"; }
    RPCTimerBase* NewTimer(std::function<void()>& func, int64_t millis) override
    {
        m_entries.push_back(std::make_shared<Entry>(Entry{func, millis}));
        return new Shell{m_entries.back()};
    }
    //! The newest timer, whether replaced since or not.
    std::shared_ptr<Entry> Newest() const { return m_entries.empty() ? nullptr : m_entries.back(); }
    size_t Count() const { return m_entries.size(); }

private:
    class Shell final : public RPCTimerBase
    {
    public:
        explicit Shell(std::shared_ptr<Entry> entry) : m_entry{std::move(entry)} {}
        ~Shell() override { m_entry->cancelled = true; }

    private:
        std::shared_ptr<Entry> m_entry;
    };
    std::vector<std::shared_ptr<Entry>> m_entries;
};

const std::string ENCRYPT_RPC_RESCANNING{
    "Error: the wallet is currently being used to rescan the blockchain for related transactions. Please call `abortrescan` before "};
} // namespace

TEST_F(EncryptRpcTest, EncryptionStatesThroughTheCommands)
{
    // Unencrypted: encryptwallet leaves it encrypted, locked, with no relock pending.
    m_node.Call("createwallet", JsonArgs("w"));
    std::shared_ptr<CWallet> wallet{m_node.GetWallet("w")};
    ASSERT_EQ(Outcome("w", "encryptwallet", JsonArgs("pw")), "ok");
    EXPECT_TRUE(wallet->IsCrypted());
    EXPECT_TRUE(wallet->IsLocked());
    EXPECT_EQ(UnlockedUntil("w"), 0);
    EXPECT_TRUE(m_timers->Delays().empty());

    // Locked, walletpassphrase at t with d: unlocked until t + min(d, 100000000), one job of d.
    const int64_t t{GetTime()};
    SetMockTime(t);
    const struct {
        int64_t timeout;
        int64_t until;
    } unlocks[]{{1000, t + 1000}, {10, t + 10}, {int64_t{1} << 40, t + 100000000}};
    for (const auto& row : unlocks) {
        ASSERT_EQ(Outcome("w", "walletpassphrase", JsonArgs("pw", row.timeout)), "ok");
        EXPECT_FALSE(wallet->IsLocked());
        EXPECT_EQ(UnlockedUntil("w"), row.until) << row.timeout;
        EXPECT_EQ(m_timers->Delays().back(), (row.until - t) * 1000);
    }

    // A passphrase change keeps both the lock state and the relock time, unlocked and locked.
    ASSERT_EQ(Outcome("w", "walletpassphrasechange", JsonArgs("pw", "pw2")), "ok");
    EXPECT_FALSE(wallet->IsLocked());
    EXPECT_EQ(UnlockedUntil("w"), t + 100000000);
    // A failed change leaves it locked (the core locks before it tries) with the time kept.
    EXPECT_EQ(Outcome("w", "walletpassphrasechange", JsonArgs("pw", "pw3")), "-14 Error: The wallet passphrase entered was incorrect.");
    EXPECT_TRUE(wallet->IsLocked());
    EXPECT_EQ(UnlockedUntil("w"), t + 100000000);

    // The job made for T locks when it fires and the relock time is still T.
    const size_t fired{m_timers->Fired()};
    ASSERT_EQ(Outcome("w", "walletpassphrase", JsonArgs("pw2", 0)), "ok");
    ASSERT_TRUE(m_timers->WaitFired(fired + 1));
    EXPECT_TRUE(wallet->IsLocked());
    EXPECT_EQ(UnlockedUntil("w"), 0);

    // walletlock: locked at once; the pending job, firing after the wallet was unlocked again
    // without one, finds the time changed and leaves it so.
    ASSERT_EQ(Outcome("w", "walletpassphrase", JsonArgs("pw2", 1)), "ok");
    ASSERT_EQ(Outcome("w", "walletlock"), "ok");
    EXPECT_TRUE(wallet->IsLocked());
    EXPECT_EQ(UnlockedUntil("w"), 0);
    ASSERT_TRUE(wallet->Unlock(SecureString{"pw2"}));
    PassTimers(1);
    EXPECT_FALSE(wallet->IsLocked());
    ASSERT_EQ(Outcome("w", "walletlock"), "ok");

    // A second walletpassphrase replaces the first one's job: the wallet stays unlocked past
    // the first deadline, until the second call's time.
    ASSERT_EQ(Outcome("w", "walletpassphrase", JsonArgs("pw2", 1)), "ok");
    ASSERT_EQ(Outcome("w", "walletpassphrase", JsonArgs("pw2", 1000)), "ok");
    PassTimers(1);
    EXPECT_FALSE(wallet->IsLocked());
    EXPECT_EQ(UnlockedUntil("w"), t + 1000);
    // A wrong passphrase leaves that unlock, its time and its job.
    EXPECT_EQ(Outcome("w", "walletpassphrase", JsonArgs("pw", 1)), "-14 Error: The wallet passphrase entered was incorrect.");
    EXPECT_FALSE(wallet->IsLocked());
    EXPECT_EQ(UnlockedUntil("w"), t + 1000);
    ASSERT_EQ(Outcome("w", "walletlock"), "ok");

    // Unloaded before its job fires: the job neither keeps the wallet alive nor touches it.
    ASSERT_EQ(Outcome("w", "walletpassphrase", JsonArgs("pw2", 1)), "ok");
    const std::weak_ptr<CWallet> gone{wallet};
    wallet.reset();
    const size_t before_unload{m_timers->Fired()};
    m_node.Call("unloadwallet", JsonArgs("w"));
    EXPECT_TRUE(gone.expired());
    // The job and the marker after it both ran, the job on a wallet that was gone.
    PassTimers(1);
    EXPECT_TRUE(m_timers->WaitFired(before_unload + 2));
}

// The right old passphrase whose new record the file refuses: the write's cause (-4), not a wrong
// passphrase, and the old passphrase still opens the wallet.
TEST_F(EncryptRpcTest, APassphraseChangeTheFileRefusesAnswersItsCause)
{
    std::shared_ptr<CWallet> wallet{Encrypted("ro", "pw")};
    ASSERT_TRUE(wallet);
    auto& db{dynamic_cast<SQLiteDatabase&>(wallet->GetDatabase())};
    ASSERT_EQ(sqlite3_exec(db.m_db, "PRAGMA query_only = ON", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string refused{Outcome("ro", "walletpassphrasechange", JsonArgs("pw", "pw2"))};
    EXPECT_EQ(refused.rfind("-4 Error: wallet [ro] could not store its new passphrase (", 0), 0u) << refused;
    EXPECT_NE(refused.find("). The passphrase was not changed: the old passphrase still holds."), std::string::npos) << refused;
    EXPECT_EQ(Outcome("ro", "walletpassphrasechange", JsonArgs("wrong", "pw2")), "-14 Error: The wallet passphrase entered was incorrect.");
    ASSERT_EQ(sqlite3_exec(db.m_db, "PRAGMA query_only = OFF", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(Outcome("ro", "walletpassphrase", JsonArgs("pw2", 10)), "-14 Error: The wallet passphrase entered was incorrect.");
    EXPECT_EQ(Outcome("ro", "walletpassphrase", JsonArgs("pw", 10)), "ok");
    EXPECT_EQ(Outcome("ro", "walletlock"), "ok");
}

TEST_F(EncryptRpcTest, LongPassphrasesAndNulBytes)
{
    // Past the 111 characters the locked buffer holds, the string grows: it works the same.
    const std::string long_one(200, 'k');
    const std::string other_long(200, 'q');
    const std::shared_ptr<CWallet> wallet{Encrypted("long", long_one)};
    EXPECT_EQ(Outcome("long", "walletpassphrase", JsonArgs(long_one.substr(0, 199), 10)), "-14 Error: The wallet passphrase entered was incorrect.");
    EXPECT_EQ(Outcome("long", "walletpassphrase", JsonArgs(long_one, 10)), "ok");
    EXPECT_FALSE(wallet->IsLocked());
    EXPECT_EQ(Outcome("long", "walletpassphrasechange", JsonArgs(long_one, other_long)), "ok");
    ASSERT_EQ(Outcome("long", "walletlock"), "ok");
    EXPECT_EQ(Outcome("long", "walletpassphrase", JsonArgs(long_one, 10)), "-14 Error: The wallet passphrase entered was incorrect.");
    EXPECT_EQ(Outcome("long", "walletpassphrase", JsonArgs(other_long, 10)), "ok");
    ASSERT_EQ(Outcome("long", "walletlock"), "ok");

    // The whole byte string counts, NUL bytes included: "a\0b" is not "a".
    const std::string with_nul{"a\0b", 3};
    const std::shared_ptr<CWallet> nul{Encrypted("nul", with_nul)};
    EXPECT_EQ(Outcome("nul", "walletpassphrase", JsonArgs("a", 10)), "-14 Error: The wallet passphrase entered was incorrect.");
    EXPECT_EQ(Outcome("nul", "walletpassphrase", JsonArgs(with_nul, 10)), "ok");
    ASSERT_EQ(Outcome("nul", "walletlock"), "ok");
}

TEST_F(EncryptRpcTest, PassphrasesOverTheLimitAreRefusedBeforeAnythingChanges)
{
    const std::string at_limit(MAX_PASSPHRASE_SIZE, 'p');
    const std::shared_ptr<CWallet> encrypted{Encrypted("enc", at_limit)};
    m_node.Call("createwallet", JsonArgs("plain"));

    // A passphrase the wallet is to keep has the short limit, one that opens it the long one.
    struct Row {
        std::string wallet;
        std::string method;
        UniValue params;
        size_t limit;
    };
    for (const size_t excess : {size_t{1}, size_t{1} << 20}) {
        const std::string over_set(MAX_PASSPHRASE_SIZE + excess, 'x');
        const std::string over_open(MAX_OPENING_PASSPHRASE_SIZE + excess, 'x');
        const std::vector<Row> rows{
            {"", "createwallet", JsonArgs("big", false, false, over_set), MAX_PASSPHRASE_SIZE},
            {"plain", "encryptwallet", JsonArgs(over_set), MAX_PASSPHRASE_SIZE},
            {"enc", "walletpassphrasechange", JsonArgs(at_limit, over_set), MAX_PASSPHRASE_SIZE},
            {"enc", "walletpassphrase", JsonArgs(over_open, 10), MAX_OPENING_PASSPHRASE_SIZE},
            {"enc", "walletpassphrasechange", JsonArgs(over_open, "new"), MAX_OPENING_PASSPHRASE_SIZE},
            {"", "migratewallet", JsonArgs("enc", over_open), MAX_OPENING_PASSPHRASE_SIZE},
        };
        for (const Row& row : rows) {
            const UniValue error{m_node.Error(row.method, row.params, row.wallet.empty() ? "/" : WalletUri(row.wallet))};
            ASSERT_FALSE(error.isNull()) << row.method << " " << excess;
            EXPECT_EQ(strprintf("%d %s", error["code"].getInt<int>(), error["message"].get_str()),
                      strprintf("-8 The passphrase is too long: it may have at most %u bytes", row.limit))
                << row.method << " " << excess;
        }
    }
    EXPECT_FALSE(fs::exists(m_node.WalletDir() / "big"));
    EXPECT_FALSE(m_node.GetWallet("plain")->IsCrypted());
    // The passphrase at the limit is taken, and still the one that unlocks.
    EXPECT_EQ(Outcome("enc", "walletpassphrase", JsonArgs(at_limit, 10)), "ok");
    EXPECT_FALSE(encrypted->IsLocked());
    ASSERT_EQ(Outcome("enc", "walletlock"), "ok");
    // An opening passphrase at its limit passes the size check and meets the wallet.
    const std::string open_limit(MAX_OPENING_PASSPHRASE_SIZE, 'x');
    EXPECT_EQ(Outcome("enc", "walletpassphrase", JsonArgs(open_limit, 10)), "-14 Error: The wallet passphrase entered was incorrect.");
    const UniValue migrated{m_node.Error("migratewallet", JsonArgs("enc", open_limit), "/")};
    ASSERT_FALSE(migrated.isNull());
    EXPECT_EQ(migrated["message"].get_str(), "Error: This wallet is already a descriptor wallet");
}

TEST_F(EncryptRpcTest, WalletsKeyedUnderLongerPassphrasesStillOpenSignAndChange)
{
    // Earlier builds took passphrases far over the limit for setting one; a master key record
    // re-keyed under such a one, stored and loaded again, must still open the wallet.
    for (const size_t size : {size_t{5000}, size_t{200000}, MAX_OPENING_PASSPHRASE_SIZE}) {
        const std::string name{strprintf("long%u", size)};
        const std::string long_one(size, 'L');
        {
            const std::shared_ptr<CWallet> wallet{Encrypted(name, "short")};
            SecureString secure_long;
            secure_long.assign(long_one.begin(), long_one.end());
            ASSERT_TRUE(wallet->ChangeWalletPassphrase(SecureString{"short"}, secure_long)) << size;
        }
        m_node.Call("unloadwallet", JsonArgs(name));
        m_node.Call("loadwallet", JsonArgs(name));
        ASSERT_EQ(Outcome(name, "walletpassphrase", JsonArgs("short", 10)), "-14 Error: The wallet passphrase entered was incorrect.") << size;

        ASSERT_EQ(Outcome(name, "walletpassphrase", JsonArgs(long_one, 60)), "ok") << size;
        EXPECT_FALSE(m_node.GetWallet(name)->IsLocked());
        const std::string address{m_node.CallWallet(name, "getnewaddress", JsonArgs("", "legacy")).get_str()};
        const std::string signature{m_node.CallWallet(name, "signmessage", JsonArgs(address, "long passphrase")).get_str()};
        EXPECT_EQ(MessageVerify(address, signature, "long passphrase"), MessageVerificationResult::OK) << size;

        ASSERT_EQ(Outcome(name, "walletpassphrasechange", JsonArgs(long_one, "after")), "ok") << size;
        ASSERT_EQ(Outcome(name, "walletlock"), "ok");
        EXPECT_EQ(Outcome(name, "walletpassphrase", JsonArgs(long_one, 10)), "-14 Error: The wallet passphrase entered was incorrect.") << size;
        EXPECT_EQ(Outcome(name, "walletpassphrase", JsonArgs("after", 10)), "ok") << size;
        ASSERT_EQ(Outcome(name, "walletlock"), "ok");
    }
}

TEST_F(EncryptRpcTest, RelockDuringARescanNeitherStallsTheTimerNorDisplacesALaterUnlock)
{
    const std::shared_ptr<CWallet> wallet{Encrypted("r", "pw")};
    size_t registered{m_timers->Delays().size()};
    size_t fired{m_timers->Fired()};
    {
        // The relock mutex held as a rescan holds it: the job, due at once, finds it taken,
        // schedules itself again a second later and leaves the loop free for other timers.
        MasterKeyHeld rescan{*wallet};
        ASSERT_EQ(Outcome("r", "walletpassphrase", JsonArgs("pw", 0)), "ok");
        ASSERT_TRUE(m_timers->WaitRegistered(registered + 2));
        EXPECT_EQ(m_timers->Delays()[registered], 0);
        EXPECT_EQ(m_timers->Delays()[registered + 1], 1000);
        PassTimers(0);
        EXPECT_FALSE(wallet->IsLocked());
    }
    // Released: the next try (after the job's first run and the marker) locks it.
    ASSERT_TRUE(m_timers->WaitFired(fired + 3));
    EXPECT_TRUE(wallet->IsLocked());
    EXPECT_EQ(UnlockedUntil("r"), 0);

    // A walletpassphrase while the job waits keeps its own time and job.
    const int64_t t{GetTime()};
    SetMockTime(t);
    registered = m_timers->Delays().size();
    {
        MasterKeyHeld rescan{*wallet};
        ASSERT_EQ(Outcome("r", "walletpassphrase", JsonArgs("pw", 0)), "ok");
        ASSERT_TRUE(m_timers->WaitRegistered(registered + 2));
        ASSERT_EQ(Outcome("r", "walletpassphrase", JsonArgs("pw", 1000)), "ok");
    }
    PassTimers(1);
    EXPECT_FALSE(wallet->IsLocked());
    EXPECT_EQ(UnlockedUntil("r"), t + 1000);
    ASSERT_EQ(Outcome("r", "walletlock"), "ok");

    // A job held up by the wallet lock alone retries as well.
    registered = m_timers->Delays().size();
    fired = m_timers->Fired();
    ASSERT_EQ(Outcome("r", "walletpassphrase", JsonArgs("pw", 1)), "ok");
    {
        WalletLockHeld lock{wallet->m_wallet_mutex};
        ASSERT_TRUE(m_timers->WaitRegistered(registered + 2));
        EXPECT_EQ(m_timers->Delays()[registered + 1], 1000);
    }
    ASSERT_TRUE(m_timers->WaitFired(fired + 2));
    EXPECT_TRUE(wallet->IsLocked());
}

TEST_F(EncryptRpcTest, StaleRelockThatMayHaveReplacedALaterJobRestoresIt)
{
    // A job that finds the relock mutex and even the unlock mutex taken cannot tell whether the
    // walletpassphrase holding the latter has already registered its own job, which its retry
    // then replaces. Such a retry, finding a newer relock time, registers that time's job again.
    const std::shared_ptr<CWallet> wallet{Encrypted("s", "pw")};
    HandFiredTimers timers;
    RPCSetTimerInterface(&timers);
    const int64_t t{GetTime()};
    SetMockTime(t);
    ASSERT_EQ(Outcome("s", "walletpassphrase", JsonArgs("pw", 10)), "ok");
    const std::shared_ptr<HandFiredTimers::Entry> stale{timers.Newest()};
    // The later unlock replaces the job of the first.
    ASSERT_EQ(Outcome("s", "walletpassphrase", JsonArgs("pw", 2000)), "ok");
    ASSERT_TRUE(stale->cancelled);
    const std::shared_ptr<HandFiredTimers::Entry> later{timers.Newest()};
    {
        // The stale job runs late (as when it was already running), with both mutexes taken.
        MasterKeyHeld rescan{*wallet};
        UnlockCallHeld unlock_call{*wallet};
        stale->func();
    }
    ASSERT_TRUE(later->cancelled);
    const std::shared_ptr<HandFiredTimers::Entry> retry{timers.Newest()};
    EXPECT_EQ(retry->millis, 1000);
    EXPECT_FALSE(wallet->IsLocked());

    // The retry, free to run, stands in for the job it replaced: that time's job, due then.
    retry->func();
    EXPECT_FALSE(wallet->IsLocked());
    const std::shared_ptr<HandFiredTimers::Entry> restored{timers.Newest()};
    ASSERT_NE(restored, retry);
    EXPECT_EQ(restored->millis, 2000 * 1000);
    EXPECT_EQ(UnlockedUntil("s"), t + 2000);
    restored->func();
    EXPECT_TRUE(wallet->IsLocked());
    EXPECT_EQ(UnlockedUntil("s"), 0);
    // With the unlock mutex free, a stale job that finds the relock mutex taken sees the newer
    // time and ends: it registers nothing over the newer job.
    ASSERT_EQ(Outcome("s", "walletpassphrase", JsonArgs("pw", 10)), "ok");
    const std::shared_ptr<HandFiredTimers::Entry> superseded{timers.Newest()};
    ASSERT_EQ(Outcome("s", "walletpassphrase", JsonArgs("pw", 20)), "ok");
    const std::shared_ptr<HandFiredTimers::Entry> current{timers.Newest()};
    {
        MasterKeyHeld rescan{*wallet};
        superseded->func();
    }
    EXPECT_EQ(timers.Newest(), current);
    EXPECT_FALSE(current->cancelled);
    current->func();
    EXPECT_TRUE(wallet->IsLocked());
    RPCSetTimerInterface(&*m_timers);
}

TEST_F(EncryptRpcTest, UnlockWhoseRelockCannotBeScheduledLocksAgain)
{
    const std::shared_ptr<CWallet> wallet{Encrypted("n", "pw")};
    RPCUnsetTimerInterface(&*m_timers);
    EXPECT_EQ(Outcome("n", "walletpassphrase", JsonArgs("pw", 100)), "-32603 No timer handler registered for RPC");
    EXPECT_TRUE(wallet->IsLocked());
    EXPECT_EQ(UnlockedUntil("n"), 0);
    RPCSetTimerInterface(&*m_timers);
}

TEST_F(EncryptRpcTest, RescanHoldingThePassphraseRefusesLockChangeAndEncryption)
{
    const std::shared_ptr<CWallet> encrypted{Encrypted("e", "pw")};
    m_node.Call("createwallet", JsonArgs("u"));
    const std::shared_ptr<CWallet> plain{m_node.GetWallet("u")};
    ASSERT_EQ(Outcome("e", "walletpassphrase", JsonArgs("pw", 1000)), "ok");

    // Both rescans claim their slots with the passphrase mark, then wait for the relock mutex,
    // which the test holds.
    std::future<std::string> scan_e;
    std::future<std::string> scan_u;
    {
        MasterKeyHeld hold_e{*encrypted};
        MasterKeyHeld hold_u{*plain};
        scan_e = std::async(std::launch::async, [&] { return Outcome("e", "rescanblockchain"); });
        scan_u = std::async(std::launch::async, [&] { return Outcome("u", "rescanblockchain"); });
        for (const CWallet* w : {encrypted.get(), plain.get()}) {
            while (!w->m_scan_started_with_passphrase) std::this_thread::yield();
        }

        EXPECT_EQ(Outcome("e", "walletlock"), "-4 " + ENCRYPT_RPC_RESCANNING + "locking the wallet.");
        EXPECT_EQ(Outcome("e", "walletpassphrasechange", JsonArgs("pw", "pw2")), "-4 " + ENCRYPT_RPC_RESCANNING + "changing the passphrase.");
        // Encrypted comes before the rescan check; on the plain wallet the rescan refuses.
        EXPECT_EQ(Outcome("e", "encryptwallet", JsonArgs("pw")), "-15 Error: running with an encrypted wallet, but encryptwallet was called.");
        EXPECT_EQ(Outcome("u", "encryptwallet", JsonArgs("pw")), "-4 " + ENCRYPT_RPC_RESCANNING + "encrypting the wallet.");
        // walletpassphrase does not take the relock mutex and is not refused.
        EXPECT_EQ(Outcome("e", "walletpassphrase", JsonArgs("pw", 2000)), "ok");
        EXPECT_EQ(Outcome("e", "rescanblockchain"), "-4 Wallet is currently rescanning. Abort existing rescan or wait.");

        // An abort asked before the scan starts is cleared when it starts: that rescan ends well.
        EXPECT_TRUE(m_node.CallWallet("e", "abortrescan").get_bool());
        EXPECT_FALSE(m_node.CallWallet("e", "abortrescan").get_bool());
        hold_u.Release();
        hold_e.Release();
    }
    EXPECT_EQ(scan_e.get(), "ok");
    EXPECT_EQ(scan_u.get(), "ok");
    EXPECT_FALSE(encrypted->m_scan_started_with_passphrase);
    EXPECT_FALSE(m_node.CallWallet("e", "abortrescan").get_bool());
    EXPECT_EQ(Outcome("e", "walletlock"), "ok");
    EXPECT_EQ(Outcome("u", "encryptwallet", JsonArgs("pw")), "ok");

    // Locked: -13 after the claim, and the slot is free afterwards.
    EXPECT_EQ(Outcome("e", "rescanblockchain"), "-13 Error: Please enter the wallet passphrase with walletpassphrase first.");
    EXPECT_FALSE(encrypted->m_scanning);
}
