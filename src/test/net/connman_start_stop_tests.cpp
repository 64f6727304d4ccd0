// A started connection manager: its threads and tasks, and the anchors it keeps across a
// restart. The process-wide proxy and network settings some cases need are changed only in
// a namespace child.
#include <addrdb.h>
#include <common/args.h>
#include <hash.h>
#include <net.h>
#include <netbase.h>
#include <node/interface_ui.h>
#include <protocol.h>
#include <scheduler.h>
#include <streams.h>
#include <test/net/connman_test_util.h>
#include <test/net/netns_child.h>
#include <test/net/scripted_lookup.h>
#include <test/net/scripted_proxies.h>
#include <test/util/asmap_program.h>
#include <test/util/log_capture.h>
#include <tinyformat.h>
#include <util/translation.h>

#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

/** The threads one thread creates and joins while a recorder lives. The log lines of
 *  different threads come in whatever order the scheduler runs them, so the order of
 *  creation and of joining is taken where it happens: at the thread calls below, which
 *  stand before the C library's (or a sanitizer's) and hand every call on to it. */
class ThreadCallRecorder
{
public:
    // The pointer is published in the constructor body, after the members are built, so a thread
    // call that sees the recorder finds m_owner and the lock ready. There is one slot for the
    // whole process: a second live recorder would replace the first, and the end of either empties
    // the slot.
    ThreadCallRecorder() { s_active.store(this); }
    ~ThreadCallRecorder() { s_active.store(nullptr); }
    ThreadCallRecorder(const ThreadCallRecorder&) = delete;
    ThreadCallRecorder& operator=(const ThreadCallRecorder&) = delete;

    // Static because the C functions below have no object to hand. Calls made by threads other
    // than the owner are dropped here, so a thread that a library or a started thread creates on
    // its own does not disturb the recorded order.
    static void Note(pthread_t thread, bool created)
    {
        ThreadCallRecorder* const recorder = s_active.load();
        if (!recorder || !pthread_equal(pthread_self(), recorder->m_owner)) return;
        const std::lock_guard lock{recorder->m_mutex};
        (created ? recorder->m_created : recorder->m_joined).push_back(thread);
    }
    std::vector<pthread_t> Created() const
    {
        const std::lock_guard lock{m_mutex};
        return m_created;
    }
    std::vector<pthread_t> Joined() const
    {
        const std::lock_guard lock{m_mutex};
        return m_joined;
    }

private:
    static inline std::atomic<ThreadCallRecorder*> s_active{nullptr};
    // The thread that builds the recorder is the one whose calls count, so it must be built on the
    // thread that will call Start and Stop.
    const pthread_t m_owner{pthread_self()};
    mutable std::mutex m_mutex;
    std::vector<pthread_t> m_created;
    std::vector<pthread_t> m_joined;
};

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT finds the next definition after this one in the search order; a plain call by name
    // would come back here and recurse. The lookup is done once, on the first call.
    static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    const int result = next(thread, attr, body, arg);
    // Noted only on success, because the handle is not valid after a failed create. By then the
    // new thread may already be running and logging.
    if (result == 0) ThreadCallRecorder::Note(*thread, /*created=*/true);
    return result;
}

extern "C" int pthread_join(pthread_t thread, void** value)
{
    using Join = int (*)(pthread_t, void**);
    static const auto next = reinterpret_cast<Join>(dlsym(RTLD_NEXT, "pthread_join"));
    // Noted before the wait, so the list shows the order in which the owner turned to each thread,
    // however long each one took to end.
    ThreadCallRecorder::Note(thread, /*created=*/false);
    return next(thread, value);
}

namespace {

using connman_test::ConnmanFixture;
using net_test::DebugCategories;
using net_test::LinesEndingWith;
using net_test::TestListener;

/** anchors.dat read by hand: message start, count, VIP155 disk records, double SHA-256 of
 *  all before it; nothing when the file is missing or any part is wrong. */
std::optional<std::vector<CAddress>> ReadAnchorFileByHand(const fs::path& path)
{
    std::ifstream in{fs::PathToString(path), std::ios::binary};
    if (!in) return std::nullopt;
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>{in}, {}};
    // The smallest whole file is 37 bytes: 4 of message start, a one-byte count of zero and 32 of
    // checksum. Passing this check also keeps the unsigned subtractions of 32 and 36 below from
    // wrapping.
    if (bytes.size() < 4 + 1 + 32) return std::nullopt;
    const auto& magic = Params().MessageStart();
    if (!std::equal(magic.begin(), magic.end(), bytes.begin())) return std::nullopt;
    const uint256 sum = Hash(Span<const unsigned char>{bytes.data(), bytes.size() - 32});
    if (std::memcmp(sum.begin(), bytes.data() + bytes.size() - 32, 32) != 0) return std::nullopt;
    DataStream body{Span<const unsigned char>{bytes.data() + 4, bytes.size() - 4 - 32}};
    // The count is believed only now that the checksum over it has matched, since it decides how
    // many records are allocated and read.
    std::vector<CAddress> out(ReadCompactSize(body));
    ParamsStream stream{body, CAddress::V2_DISK};
    for (CAddress& addr : out) stream >> addr;
    // Bytes left over mean that the count is smaller than the number of records written.
    if (!body.empty()) return std::nullopt;
    return out;
}

class ConnmanStartStop : public ConnmanFixture
{
public:
    ~ConnmanStartStop() override { fListen = true; }

    // fListen is process-wide, so the destructor above puts it back. The arguments are read from
    // gArgs at this moment: a test that wants another -dnsseed must set it before calling this.
    CConnman::Options AutoOptions()
    {
        fListen = false;
        CConnman::Options options = MakeOptions(125);
        options.auto_outbound = true;
        return options;
    }
    // The same network-specific directory that ReadArgOptions gives the manager, inside the
    // temporary directory of the last Reset.
    fs::path AnchorsPath() { return gArgs.GetDataDir(true) / "anchors.dat"; }
    fs::path PeersPath() { return gArgs.GetDataDir(true) / "peers.dat"; }
    // The address is left empty and the destination goes in as text. The grant is empty too, so a
    // peer opened this way holds no connection slot.
    void Open(const std::string& dest, ConnectionType type)
    {
        m_connman->OpenNetworkConnection(CAddress{}, false, CSemaphoreGrant{}, dest.c_str(), type, false);
    }
    /** A manager over the same directory and tables, as after a restart of the node. */
    void Restart()
    {
        // The old manager goes first; assigning the new one directly would build it while the old
        // one still used the same tables. No options are applied here, so Start has to supply
        // them.
        m_connman.reset();
        m_connman = std::make_unique<CConnman>(0x1337, 0x1338, *m_addrman, *m_netgroup, Params());
        m_msgproc->m_connman = m_connman.get();
    }
    void Stop()
    {
        // The interrupt comes first so that threads waiting in their loops leave them; the next
        // call then joins them and retires the peers.
        m_connman->Interrupt();
        m_connman->StopThreadsAndNodes();
    }
    std::vector<std::string> Texts(const std::vector<CAddress>& addrs)
    {
        std::vector<std::string> out;
        for (const CAddress& a : addrs) out.push_back(a.ToStringAddrPort());
        return out;
    }

    DebugCategories m_debug{"net"};
};

TEST_F(ConnmanStartStop, AnchorsSurviveAnOrderlyRestart)
{
    InRoutableChild([&] {
        const std::string first = Routable("11.4.0.1");
        const std::string second = Routable("11.3.0.1");
        {
            LogCapture log;
            CScheduler scheduler;
            ASSERT_TRUE(m_connman->Start(scheduler, AutoOptions()));
            EXPECT_EQ(LinesEndingWith(log, "0 block-relay-only anchors will be tried for connections.\n").size(), 1u);
            Open(first, ConnectionType::BLOCK_RELAY);
            Open(Routable("11.2.0.1"), ConnectionType::OUTBOUND_FULL_RELAY);
            Open(second, ConnectionType::BLOCK_RELAY);
            Open(Routable("11.5.0.1"), ConnectionType::BLOCK_RELAY);
            Stop();
        }
        // Read before the restart, because the second start removes the file.
        const auto written = ReadAnchorFileByHand(AnchorsPath());
        ASSERT_TRUE(written);
        EXPECT_EQ(Texts(*written), (std::vector<std::string>{first, second}));
        EXPECT_TRUE(fs::exists(PeersPath()));

        Restart();
        // Captured from before the start, so that an anchor attempt by the scheduler's thread is
        // counted together with those of the cycles below.
        LogCapture log;
        CScheduler scheduler;
        ASSERT_TRUE(m_connman->Start(scheduler, AutoOptions()));
        EXPECT_EQ(LinesEndingWith(log, "2 block-relay-only anchors will be tried for connections.\n").size(), 1u);
        EXPECT_FALSE(fs::exists(AnchorsPath()));
        // The scheduler's own thread may already have taken one; the cycles here take the rest.
        m_connman->Interrupt();
        // Only the threads are stopped here, not the peers: an anchor that was already connected
        // must still be listed at the end.
        m_connman->StopThreads();
        // The interrupt raised for the stop is still set and would end the cycles driven by hand.
        connman_test::ResetInterrupt(*m_connman);
        auto state = connman_test::NewSchedulerState(*m_connman);
        for (int i = 0; i < 2 && !connman_test::Anchors(*m_connman).empty(); ++i) {
            ASSERT_TRUE(connman_test::SchedulerCycle(*m_connman, *state));
        }
        EXPECT_EQ(Texts(m_connman->GetCurrentBlockRelayOnlyConns()), (std::vector<std::string>{second, first}));
        EXPECT_EQ(log.Matching("Trying to make an anchor connection to").size(), 2u);
        Stop();
    });
}

TEST_F(ConnmanStartStop, AnchorsThatAreNeverConnected)
{
    struct Row {
        const char* name;
        std::string anchor;
        ServiceFlags services;
        std::function<void(ConnmanStartStop&)> setup;
    };
    const std::vector<Row> rows{
        {"banned", "11.2.0.1", NODE_NETWORK, [](ConnmanStartStop& t) { t.m_banman->Ban(LookupHost("11.2.0.1", false).value()); }},
        {"lacks the desirable services", "11.2.0.1", NODE_NONE, [](ConnmanStartStop&) {}},
        {"unreachable", "2a01:2::1", NODE_NETWORK, [](ConnmanStartStop&) { g_reachable_nets.Remove(NET_IPV6); }},
        {"our own address", "11.2.0.1", NODE_NETWORK,
         [](ConnmanStartStop& t) { AddLocal(CService{LookupHost("11.2.0.1", false).value(), t.m_routable_port}, LOCAL_SCORE_MANUAL); }},
        {"in a group already used", "11.2.0.1", NODE_NETWORK,
         [](ConnmanStartStop& t) { t.Open(t.Routable("11.2.0.2"), ConnectionType::MANUAL); }},
    };
    InRoutableChild([&] {
        const CAddress good{LookupNumeric(Routable("11.1.0.1")), NODE_NETWORK};
        for (const Row& row : rows) {
            Reset();
            // Reachability is process-wide and survives Reset, so the IPv6 removed by one row has
            // to be put back for the next.
            g_reachable_nets.Add(NET_IPV6);
            MakeSlots(11, 8);
            m_msgproc->m_desirable = NODE_NETWORK;
            row.setup(*this);
            // Counted after the setup, since the last row has already opened a manual peer: it
            // goes from 1 to 2, the other rows from 0 to 1.
            const size_t before = NodeCount();
            // Taken from the back: the bad one is examined first.
            connman_test::SetAnchors(*m_connman, {good, CAddress{LookupNumeric(Routable(row.anchor)), row.services}});
            auto state = connman_test::NewSchedulerState(*m_connman);
            // Two cycles for two anchors: the bad one must be dropped for good, not put back, and
            // must not keep the good one from being connected.
            ASSERT_TRUE(connman_test::SchedulerCycle(*m_connman, *state));
            ASSERT_TRUE(connman_test::SchedulerCycle(*m_connman, *state));
            EXPECT_TRUE(connman_test::Anchors(*m_connman).empty()) << row.name;
            EXPECT_EQ(NodeCount(), before + 1) << row.name;
            EXPECT_EQ(Texts(m_connman->GetCurrentBlockRelayOnlyConns()), std::vector<std::string>{good.ToStringAddrPort()}) << row.name;
        }
    });
}

TEST_F(ConnmanStartStop, AnchorFileFailures)
{
    InRoutableChild([&] {
        // More records than are used: the first two are kept.
        std::vector<CAddress> five;
        for (int i = 1; i <= 5; ++i) five.emplace_back(LookupNumeric(Routable(strprintf("11.%d.0.1", i))), NODE_NETWORK);
        DumpAnchors(AnchorsPath(), five);
        {
            LogCapture log;
            CScheduler scheduler;
            CConnman::Options options = AutoOptions();
            // The anchors are read before -connect is found to clash: no thread takes them.
            options.connect_to = {Routable("11.9.0.1")};
            // Automatic outbound is still on in these options, and together with a -connect
            // destination that makes Start refuse.
            EXPECT_FALSE(m_connman->Start(scheduler, options));
            EXPECT_EQ(LinesEndingWith(log, "2 block-relay-only anchors will be tried for connections.\n").size(), 1u);
            EXPECT_EQ(Texts(connman_test::Anchors(*m_connman)), (std::vector<std::string>{Routable("11.1.0.1"), Routable("11.2.0.1")}));
            // A refused start has already launched some threads, so it needs the full stop too.
            Stop();
        }

        // A node that is killed writes none, and the next start finds none.
        std::remove(fs::PathToString(AnchorsPath()).c_str());
        Restart();
        // Output still buffered at the fork would exist in both processes and could be printed
        // twice.
        std::fflush(stdout);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            CScheduler scheduler;
            // _exit leaves without running destructors or the rest of the test in the forked copy.
            // Codes 3 and 4 are ordinary exits, so the WIFSIGNALED check below fails if the start
            // was refused or the kill did not happen.
            if (!m_connman->Start(scheduler, AutoOptions())) _exit(3);
            Open(Routable("11.1.0.1"), ConnectionType::BLOCK_RELAY);
            raise(SIGKILL);
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_FALSE(fs::exists(AnchorsPath()));

        // -connect: the peers are not the node's choice, so none are written.
        Restart();
        {
            CScheduler scheduler;
            CConnman::Options options = AutoOptions();
            options.auto_outbound = false;
            options.connect_to = {Routable("11.2.0.1")};
            ASSERT_TRUE(m_connman->Start(scheduler, options));
            Open(Routable("11.1.0.1"), ConnectionType::BLOCK_RELAY);
            // A block-relay peer is really there, so the missing file below cannot be explained by
            // having nothing to write. peers.dat shows that the orderly stop did save its state.
            ASSERT_EQ(m_connman->GetCurrentBlockRelayOnlyConns().size(), 1u);
            Stop();
        }
        EXPECT_FALSE(fs::exists(AnchorsPath()));
        EXPECT_TRUE(fs::exists(PeersPath()));
    });
}

TEST_F(ConnmanStartStop, ThreadsStartAndEnd)
{
    InRoutableChild([&] {
        // Every thread: DNS seeding on, and an I2P proxy for incoming I2P. Nothing answers
        // on the proxy's port, so the accept thread only pauses until the stop.
        net_test::LookupScriptGuard script{{{"x9.seed.main-kiv.example.org", {}}, {"seed.main-kiv.example.org", {}}}};
        // Reset turned seeding off; this must come before AutoOptions, which copies the argument
        // into the options.
        gArgs.ForceSetArg("-dnsseed", "1");
        SetProxy(NET_I2P, Proxy{CService{LookupHost("127.0.0.1", false).value(), 9}});
        CConnman::Options options = AutoOptions();
        options.accept_i2p = true;
        // Listed in the order of creation; the joins are checked against the same list reversed.
        const std::vector<std::string> names{"net", "dnsseed", "addcon", "opencon", "msghand", "i2paccept"};
        // Each thread tells who it is as it starts.
        std::mutex named_mutex;
        std::vector<std::pair<pthread_t, std::string>> named;
        // The callback relies on running in the thread that logs, so pthread_self() is the handle
        // of the thread that has just started. Several can start at once, hence the lock.
        const auto naming = StartedLogInstance().PushBackCallback([&](const std::string& line) {
            for (const std::string& name : names) {
                const std::string tail = " " + name + " thread start\n";
                // A line is either the bare text, "net thread start\n", or that text after a
                // prefix and a space. Requiring the space keeps a longer name with the same ending
                // from matching.
                if (line == tail.substr(1) || line.ends_with(tail)) {
                    const std::lock_guard lock{named_mutex};
                    named.emplace_back(pthread_self(), name);
                }
            }
        });
        LogCapture log;
        CScheduler scheduler;
        // Built on this thread just before Start, so the list begins with the manager's threads.
        ThreadCallRecorder calls;
        ASSERT_TRUE(m_connman->Start(scheduler, options));
        EXPECT_TRUE(connman_test::HasI2PSession(*m_connman));
        Stop();
        for (const std::string& name : names) {
            EXPECT_EQ(LinesEndingWith(log, name + " thread start\n").size(), 1u) << name;
            EXPECT_EQ(LinesEndingWith(log, name + " thread exit\n").size(), 1u) << name;
        }
        // Turns handles into names, keeping their order and skipping threads that announced none
        // of the names. A handle cannot be reused before its thread is joined, and the joins come
        // in Stop, so each of the six stays distinct.
        const auto names_of = [&](const std::vector<pthread_t>& threads) {
            const std::lock_guard lock{named_mutex};
            std::vector<std::string> out;
            for (const pthread_t thread : threads) {
                for (const auto& [known, name] : named) {
                    if (pthread_equal(thread, known)) out.push_back(name);
                }
            }
            return out;
        };
        EXPECT_EQ(names_of(calls.Created()), names);
        EXPECT_EQ(names_of(calls.Joined()), std::vector<std::string>(names.rbegin(), names.rend()));
        EXPECT_TRUE(log.Matching("DNS seeding disabled").empty());
        EXPECT_TRUE(log.Matching("ASMap Health Check").empty());
    });
}

TEST_F(ConnmanStartStop, StartRefusals)
{
    struct Row {
        const char* name;
        bool auto_outbound;
        std::vector<std::string> connect_to;
        bool started;
        std::vector<std::string> boxes;
        std::vector<std::string> started_threads;
        std::vector<std::string> absent_threads;
    };
    // In the second row the clash is found only after "net" and "addcon" are running, so those two
    // must still end properly although Start returns false.
    const std::vector<Row> rows{
        {"-dnsseed=0", true, {}, true, {}, {"net", "addcon", "opencon", "msghand"}, {"dnsseed", "i2paccept"}},
        {"-connect with automatic selection", true, {"127.0.0.9:1"}, false,
         {"Cannot provide specific connections and have addrman find outgoing connections at the same time."},
         {"net", "addcon"}, {"opencon", "msghand", "i2paccept", "dnsseed"}},
        {"no outbound selection at all", false, {}, true, {}, {"net", "addcon", "msghand"}, {"opencon"}},
    };
    for (const Row& row : rows) {
        Reset();
        LogCapture log;
        std::vector<std::string> boxes;
        const auto conn = uiInterface.ThreadSafeMessageBox_connect([&](const bilingual_str& message, const std::string&, unsigned int style) {
            EXPECT_EQ(style, 0x10000402u);
            boxes.push_back(message.original);
            return false;
        });
        CScheduler scheduler;
        CConnman::Options options = AutoOptions();
        options.auto_outbound = row.auto_outbound;
        options.connect_to = row.connect_to;
        options.ui_interface = &uiInterface;
        EXPECT_EQ(m_connman->Start(scheduler, options), row.started) << row.name;
        Stop();
        // The handler writes to the local list of this row, so it must be gone before the next row
        // begins.
        conn.disconnect();
        EXPECT_EQ(boxes, row.boxes) << row.name;
        EXPECT_EQ(LinesEndingWith(log, "DNS seeding disabled\n").size(), 1u) << row.name;
        for (const std::string& name : row.started_threads) {
            // The exit line is counted rather than the start line: after the joins in Stop it
            // shows that the thread both ran and ended.
            EXPECT_EQ(LinesEndingWith(log, name + " thread exit\n").size(), 1u) << row.name << " " << name;
        }
        for (const std::string& name : row.absent_threads) {
            EXPECT_TRUE(log.Matching(name + " thread start").empty()) << row.name << " " << name;
        }
    }
}

TEST_F(ConnmanStartStop, HealthCheckOnlyWithAnAsMap)
{
    for (const bool with_map : {false, true}) {
        // Set before Reset, which builds the group manager from it. The program consists of a
        // single return, so every address maps to the one AS number 64512.
        m_asmap = with_map ? test_util::Program{}.Return(64512).bits : std::vector<bool>{};
        Reset();
        // One address in the table gives the "1 clearnet peers" of the expected line.
        m_addrman->Add({CAddress{CService{LookupHost("11.1.0.1", false).value(), 8343}, NODE_NETWORK}},
                       LookupHost("11.2.0.1", false).value());
        LogCapture log;
        CScheduler scheduler;
        ASSERT_TRUE(m_connman->Start(scheduler, AutoOptions()));
        const auto health_lines = [&] {
            return LinesEndingWith(log, "ASMap Health Check: 1 clearnet peers are mapped to 1 ASNs with 0 peers being unmapped\n").size();
        };
        // The scheduler is not being served yet, so this first check was made by Start itself.
        EXPECT_EQ(health_lines(), with_map ? 1u : 0u);
        // A day later, by the scheduler's mock clock: the check runs once more, and not
        // before the day is full.
        scheduler.m_service_thread = std::thread([&] { scheduler.serviceQueue(); });
        // A marker task due now. The single service thread takes tasks in order of their time, so
        // once the marker runs, the tasks that were already due have finished. The wait also keeps
        // the promise alive for the task that refers to it.
        const auto run_due_tasks = [&] {
            std::promise<void> reached;
            scheduler.schedule([&] { reached.set_value(); }, std::chrono::steady_clock::now());
            reached.get_future().wait();
        };
        // 23 hours and 59 minutes are 1439 of the day's 1440 minutes, so the repeat is not yet
        // due; the single minute further down completes the day.
        for (int hour = 0; hour < 23; ++hour) scheduler.MockForward(std::chrono::hours{1});
        scheduler.MockForward(std::chrono::minutes{59});
        run_due_tasks();
        EXPECT_EQ(health_lines(), with_map ? 1u : 0u);
        scheduler.MockForward(std::chrono::minutes{1});
        run_due_tasks();
        EXPECT_EQ(health_lines(), with_map ? 2u : 0u);
        // The scheduler goes first, so that no scheduled task runs while the manager is being
        // taken down.
        scheduler.stop();
        Stop();
    }
    m_asmap.clear();
}

} // namespace
