#ifndef VORLENT_TEST_NET_CONNMAN_TEST_UTIL_H
#define VORLENT_TEST_NET_CONNMAN_TEST_UTIL_H

// A connection manager over real loopback sockets, a real ban manager and a test-mode address
// manager in a temporary directory, with a recording stand-in for the message processor.

#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <common/args.h>
#include <hash.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <test/net/netns_child.h>
#include <test/net/scripted_proxies.h>
#include <test/net/transport_test_util.h>
#include <tinyformat.h>
#include <test/net/v1_frame.h>
#include <test/util/tempdir.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <deque>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/** The options a node's start-up takes from its arguments, read from gArgs. */
inline void ReadArgOptions(CConnman::Options& options)
{
    options.data_dir = gArgs.GetDataDir(/*net_specific=*/true);
    options.dns_seed = gArgs.GetBoolArg("-dnsseed", true);
    options.force_dns_seed = gArgs.GetBoolArg("-forcednsseed", false);
    options.fixed_seeds = gArgs.GetBoolArg("-fixedseeds", true);
    options.seed_node_given = gArgs.IsArgSet("-seednode");
    options.capture_messages = gArgs.GetBoolArg("-capturemessages", false);
}

namespace connman_test {

/** A field with its lock: fn runs on the field under the lock, as its owner's code does. */
template <typename M, typename T>
struct Guarded {
    M& mutex;
    T& value;
    template <typename F>
    decltype(auto) With(F&& fn) const
    {
        const std::lock_guard lock{mutex};
        return std::forward<F>(fn)(value);
    }
};

} // namespace connman_test

/** The tests' one way into the connection manager: a single step of any of its threads'
 *  loops, a view of the fields tests set or read, and the few private operations that no
 *  thread step reaches alone. The helpers in connman_test:: build the rest from these. */
struct CConnman::TestHooks {
    /** The loops a test steps, each as its thread runs it. */
    enum class Loop {
        Disconnect,     ///< the socket thread's retiring and deleting of peers
        Sockets,        ///< the socket thread's one wait (argument: at most this long) and serving
        PeerCount,      ///< the socket thread's peer-count report
        Messages,       ///< one message-handler pass: nullopt when interrupted, else whether the next follows at once
        MessageThread,  ///< the message handler's whole loop, until interrupted
        SchedulerStart, ///< the scheduler's set-up as its thread starts: returns the state its cycles keep
        Scheduler,      ///< one scheduler cycle (argument: that state) without its pause
        Select,         ///< the scheduler cycle's choice of a full-relay address alone (arguments: groups, examined)
        Connect,        ///< one pass over the -connect destinations (arguments: them, the pass) without pauses
        AddedNodes,     ///< one added-node pass (argument: its manual slot): the pause it asks for, or nullopt
        Reconnections,  ///< the queued reconnections
        I2PStart,       ///< the incoming I2P thread's set-up: returns the state its steps keep
        I2PAccept,      ///< one I2P listen and accept (argument: that state): the pause after a failure
    };

    template <Loop L, typename... Args>
    static auto Step(CConnman& c, Args&&... args)
    {
        if constexpr (L == Loop::Disconnect) {
            c.DisconnectNodes();
        } else if constexpr (L == Loop::Sockets) {
            c.SocketHandler(std::forward<Args>(args)...);
        } else if constexpr (L == Loop::PeerCount) {
            c.ReportPeerCount();
        } else if constexpr (L == Loop::Messages) {
            const std::lock_guard lock{NetEventsInterface::g_msgproc_mutex};
            return c.MessageHandlerPass();
        } else if constexpr (L == Loop::MessageThread) {
            c.ThreadMessageHandler();
        } else if constexpr (L == Loop::SchedulerStart) {
            auto state = std::make_unique<OpenConnectionsState>();
            c.InitOpenConnectionsState(*state);
            return state;
        } else if constexpr (L == Loop::Scheduler) {
            return c.OpenConnectionsCycle(std::forward<Args>(args)..., std::chrono::milliseconds{0});
        } else if constexpr (L == Loop::Select) {
            return c.SelectOutboundAddress(/*anchor=*/false, /*feeler=*/false, ConnectionType::OUTBOUND_FULL_RELAY,
                                           std::nullopt, std::forward<Args>(args)...);
        } else if constexpr (L == Loop::Connect) {
            return c.OpenConnectPass(std::forward<Args>(args)..., /*with_pauses=*/false);
        } else if constexpr (L == Loop::AddedNodes) {
            return c.OpenAddedConnectionsPass(std::forward<Args>(args)...);
        } else if constexpr (L == Loop::Reconnections) {
            c.PerformReconnections();
        } else if constexpr (L == Loop::I2PStart) {
            return std::make_unique<I2PAcceptState>();
        } else {
            static_assert(L == Loop::I2PAccept);
            return c.I2PAcceptStep(std::forward<Args>(args)...);
        }
    }

    /** The fields tests set or read; those under a lock come with it. */
    struct State {
        std::vector<ListenSocket>& listen_sockets;
        std::unique_ptr<CCountingSemaphore>& outbound_slots;
        std::unique_ptr<CCountingSemaphore>& manual_slots;
        CThreadInterrupt& net_interrupt;
        std::unique_ptr<i2p::sam::Session>& i2p_session;
        std::vector<CAddress>& anchors;
        int& max_full_relay_outbound;
        int& max_block_relay_outbound;
        int& max_auto_outbound;
        int& max_inbound_peers;
        std::chrono::nanoseconds& max_feeler_delay;
        std::chrono::milliseconds& seednode_poll;
        std::chrono::milliseconds& addcon_attempt_pause;
        std::atomic<NodeId>& last_node_id;
        connman_test::Guarded<RecursiveMutex, std::vector<std::shared_ptr<CNode>>> node_list;
        connman_test::Guarded<Mutex, std::list<PendingReconnection>> pending_reconnections;
        connman_test::Guarded<Mutex, std::deque<std::string>> fetch_queue;
        connman_test::Guarded<Mutex, std::deque<std::unique_ptr<i2p::sam::Session>>> i2p_session_pool;
        connman_test::Guarded<Mutex, bool> msgproc_wake;
    };
    static State Fields(CConnman& c)
    {
        return {c.m_listen_sockets, c.m_outbound_slots, c.m_manual_slots, c.m_net_interrupt, c.m_i2p_session,
                c.m_anchor_addresses, c.m_max_full_relay_outbound, c.m_max_block_relay_outbound,
                c.m_max_auto_outbound, c.m_max_inbound_peers, c.m_max_feeler_delay, c.m_seednode_poll,
                c.m_addcon_attempt_pause, c.m_last_node_id,
                {c.m_node_list_mutex, c.m_node_list},
                {c.m_pending_reconnections_mutex, c.m_pending_reconnections},
                {c.m_fetch_queue_mutex, c.m_fetch_queue},
                {c.m_i2p_session_pool_mutex, c.m_i2p_session_pool},
                {c.m_msgproc_wake_mutex, c.m_msgproc_wake}};
    }

    /** The new peer belongs to the caller. */
    static CNode* ConnectNode(CConnman& c, const CAddress& addr, const char* dest, bool count_failure, ConnectionType type)
    {
        return c.ConnectNode(addr, dest, count_failure, type, /*use_v2transport=*/false).release();
    }
    static bool InactivityCheck(const CConnman& c, const CNode& node) { return c.InactivityCheck(node); }
    static void AddSentBytes(CConnman& c, uint64_t n) { c.AddSentBytes(n); }
    static bool Bind(CConnman& c, const CService& addr, unsigned int flags, NetPermissionFlags perms = NetPermissionFlags::None)
    {
        return c.Bind(addr, flags, perms);
    }
    static bool BindListenPort(CConnman& c, const CService& addr, bilingual_str& error)
    {
        return c.BindListenPort(addr, error, NetPermissionFlags::None);
    }
    static bool InitBinds(CConnman& c, const CConnman::Options& options) { return c.InitBinds(options); }
};

using ConnmanHooks = CConnman::TestHooks;
using ConnmanLoop = CConnman::TestHooks::Loop;

namespace connman_test {

// The threads' single steps, as the tests name them.
inline void DisconnectNodes(CConnman& c) { ConnmanHooks::Step<ConnmanLoop::Disconnect>(c); }
inline void SocketHandler(CConnman& c, std::chrono::milliseconds wait = SOCKET_WAIT_TIMEOUT)
{
    ConnmanHooks::Step<ConnmanLoop::Sockets>(c, wait);
}
inline void ReportPeerCount(CConnman& c) { ConnmanHooks::Step<ConnmanLoop::PeerCount>(c); }
inline std::optional<bool> MessageHandlerPass(CConnman& c) { return ConnmanHooks::Step<ConnmanLoop::Messages>(c); }
inline void RunMessageHandler(CConnman& c) { ConnmanHooks::Step<ConnmanLoop::MessageThread>(c); }
inline auto NewSchedulerState(CConnman& c) { return ConnmanHooks::Step<ConnmanLoop::SchedulerStart>(c); }
template <typename State>
bool SchedulerCycle(CConnman& c, State& state)
{
    return ConnmanHooks::Step<ConnmanLoop::Scheduler>(c, state);
}
inline bool ConnectPass(CConnman& c, const std::vector<std::string>& connect, int pass)
{
    return ConnmanHooks::Step<ConnmanLoop::Connect>(c, connect, pass);
}
inline std::optional<std::chrono::milliseconds> AddedConnectionsPass(CConnman& c, CSemaphoreGrant& grant)
{
    return ConnmanHooks::Step<ConnmanLoop::AddedNodes>(c, grant);
}
inline void PerformReconnections(CConnman& c) { ConnmanHooks::Step<ConnmanLoop::Reconnections>(c); }
inline auto NewI2PAcceptState(CConnman& c) { return ConnmanHooks::Step<ConnmanLoop::I2PStart>(c); }
template <typename State>
std::optional<std::chrono::seconds> I2PAcceptStep(CConnman& c, State& state)
{
    return ConnmanHooks::Step<ConnmanLoop::I2PAccept>(c, state);
}

// The node list.
/** Hands the node that `make` builds with the next id to the manager, which owns it from
 *  then on; returns it. */
inline CNode* AddNode(CConnman& c, const std::function<CNode*(NodeId)>& make)
{
    const auto fields = ConnmanHooks::Fields(c);
    CNode* node = make(fields.last_node_id.fetch_add(1, std::memory_order_relaxed));
    fields.node_list.With([&](auto& list) { list.emplace_back(node); });
    return node;
}
/** Calls fn with the list, under its lock. */
inline void WithNodeList(CConnman& c, const std::function<void(const std::vector<std::shared_ptr<CNode>>&)>& fn)
{
    ConnmanHooks::Fields(c).node_list.With([&](const auto& list) { fn(list); });
}
/** The peers; each pointer is good until the peer is retired. */
inline std::vector<CNode*> Nodes(CConnman& c)
{
    std::vector<CNode*> nodes;
    WithNodeList(c, [&](const auto& list) {
        for (const auto& node : list) nodes.push_back(node.get());
    });
    return nodes;
}
/** A reference to a listed peer, as a snapshot of another thread holds one. */
inline std::shared_ptr<CNode> Hold(CConnman& c, const CNode* node)
{
    std::shared_ptr<CNode> held;
    WithNodeList(c, [&](const auto& list) {
        for (const auto& listed : list) {
            if (listed.get() == node) held = listed;
        }
    });
    return held;
}
/** Gives a held reference back, under the lock as a snapshot does. */
inline void Release(CConnman& c, std::shared_ptr<CNode>& held)
{
    WithNodeList(c, [&](const auto&) { held.reset(); });
}
/** The first listed peer of that name, or null. */
inline CNode* FindNode(CConnman& c, const std::string& addr_name)
{
    for (CNode* node : Nodes(c)) {
        if (node->m_addr_name == addr_name) return node;
    }
    return nullptr;
}

// Fields.
inline size_t ListenSocketCount(CConnman& c) { return ConnmanHooks::Fields(c).listen_sockets.size(); }
inline void AddListenSocket(CConnman& c, std::shared_ptr<Sock> sock)
{
    ConnmanHooks::Fields(c).listen_sockets.push_back({std::move(sock), NetPermissionFlags::None});
}
/** The port of the n-th listening socket. */
inline uint16_t ListenPort(CConnman& c, size_t n = 0)
{
    return GetBindAddress(*ConnmanHooks::Fields(c).listen_sockets.at(n).sock).GetPort();
}

inline std::unique_ptr<CCountingSemaphore>& OutboundSlotsOwner(CConnman& c) { return ConnmanHooks::Fields(c).outbound_slots; }
inline std::unique_ptr<CCountingSemaphore>& ManualSlotsOwner(CConnman& c) { return ConnmanHooks::Fields(c).manual_slots; }
inline CCountingSemaphore* OutboundSlots(CConnman& c) { return OutboundSlotsOwner(c).get(); }
inline void Interrupt(CConnman& c) { ConnmanHooks::Fields(c).net_interrupt(); }
inline void ResetInterrupt(CConnman& c) { ConnmanHooks::Fields(c).net_interrupt.reset(); }
inline void SetI2PSession(CConnman& c, std::unique_ptr<i2p::sam::Session> session) { ConnmanHooks::Fields(c).i2p_session = std::move(session); }
inline bool HasI2PSession(CConnman& c) { return ConnmanHooks::Fields(c).i2p_session != nullptr; }
inline void SetAnchors(CConnman& c, std::vector<CAddress> anchors) { ConnmanHooks::Fields(c).anchors = std::move(anchors); }
inline std::vector<CAddress> Anchors(CConnman& c) { return ConnmanHooks::Fields(c).anchors; }

struct Limits {
    int full_relay, block_relay, auto_outbound, inbound;
};
inline Limits GetLimits(CConnman& c)
{
    const auto f = ConnmanHooks::Fields(c);
    return {f.max_full_relay_outbound, f.max_block_relay_outbound, f.max_auto_outbound, f.max_inbound_peers};
}
inline void SetLimitsForTest(CConnman& c, int full_relay, int block_relay)
{
    const auto f = ConnmanHooks::Fields(c);
    f.max_full_relay_outbound = full_relay;
    f.max_block_relay_outbound = block_relay;
}

inline void NoFeelerDelay(CConnman& c) { ConnmanHooks::Fields(c).max_feeler_delay = std::chrono::nanoseconds{0}; }
inline void NoSeedNodePoll(CConnman& c) { ConnmanHooks::Fields(c).seednode_poll = std::chrono::milliseconds{0}; }
inline void SetAddedNodeAttemptPause(CConnman& c, std::chrono::milliseconds pause) { ConnmanHooks::Fields(c).addcon_attempt_pause = pause; }

inline size_t PendingReconnections(CConnman& c)
{
    return ConnmanHooks::Fields(c).pending_reconnections.With([](const auto& list) { return list.size(); });
}
inline void QueueReconnection(CConnman& c, const std::string& dest, ConnectionType type)
{
    ConnmanHooks::Fields(c).pending_reconnections.With(
        [&](auto& list) { list.push_back({CAddress{}, CSemaphoreGrant{}, dest, type, false}); });
}
inline std::deque<std::string> FetchQueue(CConnman& c)
{
    return ConnmanHooks::Fields(c).fetch_queue.With([](const auto& queue) { return queue; });
}
inline size_t ParkedI2PSessions(CConnman& c)
{
    return ConnmanHooks::Fields(c).i2p_session_pool.With([](const auto& pool) { return pool.size(); });
}
inline bool WakePending(CConnman& c)
{
    return ConnmanHooks::Fields(c).msgproc_wake.With([](bool wake) { return wake; });
}
/** Whether a wake of the message handler is pending, clearing it. */
inline bool TakeWake(CConnman& c)
{
    return ConnmanHooks::Fields(c).msgproc_wake.With([](bool& wake) { return std::exchange(wake, false); });
}

/** Counts the free counts of a semaphore, leaving it as it was. */
inline int SemaphoreCount(CCountingSemaphore& sem)
{
    int n = 0;
    while (sem.try_wait()) ++n;
    for (int i = 0; i < n; ++i) sem.post();
    return n;
}

/** Records what the connection manager tells the message processor; answers "ping" with
 *  "pong" carrying the same payload. */
class RecordingMsgProc final : public NetEventsInterface
{
public:
    void InitializeNode(const CNode& node, ServiceFlags) override
    {
        const std::lock_guard lock{m_mutex};
        m_initialized.push_back(node.GetId());
    }
    void FinalizeNode(const CNode& node) override
    {
        const std::lock_guard lock{m_mutex};
        m_finalized.push_back(node.GetId());
    }
    bool HasAllDesirableServiceFlags(ServiceFlags services) const override
    {
        return (services & m_desirable) == m_desirable;
    }
    bool ProcessMessages(CNode* node, std::atomic<bool>&) override
    {
        auto polled = node->PollMessage();
        if (!polled) return false;
        CReceivedNetMsg& msg = polled->first;
        std::string payload(msg.m_payload.size(), '\0');
        if (!payload.empty()) std::memcpy(payload.data(), msg.m_payload.data(), payload.size());
        {
            const std::lock_guard lock{m_mutex};
            m_received.emplace_back(msg.m_type, payload);
        }
        if (msg.m_type == "ping" && m_connman) {
            CSerializedNetMsg reply;
            reply.m_type = "pong";
            reply.m_data.assign(payload.begin(), payload.end());
            m_connman->PushMessage(node, std::move(reply));
        }
        return polled->second;
    }
    bool SendMessages(CNode*) override { return false; }

    std::vector<NodeId> Initialized() const
    {
        const std::lock_guard lock{m_mutex};
        return m_initialized;
    }
    std::vector<NodeId> Finalized() const
    {
        const std::lock_guard lock{m_mutex};
        return m_finalized;
    }
    std::vector<std::pair<std::string, std::string>> Received() const
    {
        const std::lock_guard lock{m_mutex};
        return m_received;
    }

    CConnman* m_connman{nullptr};
    ServiceFlags m_desirable{NODE_NONE};

private:
    mutable std::mutex m_mutex;
    std::vector<NodeId> m_initialized;
    std::vector<NodeId> m_finalized;
    std::vector<std::pair<std::string, std::string>> m_received;
};

using net_test::V1Frame;

/** A blocking TCP client from a chosen 127.0.0.x source. */
class RawClient
{
public:
    RawClient(const std::string& source, uint16_t port, int rcvbuf = 0)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_NE(m_fd, -1);
        if (rcvbuf > 0) setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &src.sin_addr);
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)), 0);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
        EXPECT_EQ(connect(m_fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)), 0);
        timeval tv{10, 0}; // a safety net against a hung test, never part of a check
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void Send(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            done += size_t(n);
        }
    }
    /** Whether the far end closed: a read that returns 0 (or a reset). */
    bool SeesEof()
    {
        char c;
        const ssize_t n = recv(m_fd, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    /** Exactly n bytes, or fewer if the far end closed. */
    std::string Read(size_t n)
    {
        std::string out(n, '\0');
        size_t done = 0;
        while (done < n) {
            const ssize_t r = recv(m_fd, out.data() + done, n - done, 0);
            if (r <= 0) break;
            done += size_t(r);
        }
        out.resize(done);
        return out;
    }
    /** Whatever has arrived, without waiting. */
    std::string ReadAvailable()
    {
        std::string out;
        char buf[65536];
        while (true) {
            const ssize_t r = recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (r <= 0) break;
            out.append(buf, size_t(r));
        }
        return out;
    }
    /** Close with a reset rather than an orderly shutdown. */
    void Reset()
    {
        linger l{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        Close();
    }
    void Close()
    {
        if (m_fd != -1) close(m_fd);
        m_fd = -1;
    }
    int fd() const { return m_fd; }

private:
    int m_fd{-1};
};

/** A connection manager with its neighbours; Reset makes all of them anew. */
class ConnmanFixture : public ::testing::Test
{
public:
    ConnmanFixture()
    {
        transport_test::SetupProcess(); // v2 peers need the signing context
        Reset();
    }
    ~ConnmanFixture() override
    {
        m_connman.reset();
        gArgs.ForceSetArg("-datadir", "");
        gArgs.ForceSetArg("-dnsseed", "1");
        gArgs.ClearPathCache();
        fListen = true;
        // Interrupt raises the process-wide SOCKS5 interrupt, which later tests need down.
        g_socks5_interrupt.reset();
    }

    void Reset()
    {
        m_connman.reset();
        m_msgproc = std::make_unique<RecordingMsgProc>();
        m_banman.reset();
        m_dir = std::make_unique<test_util::TempDir>();
        // peers.dat and anchors.dat of a started manager go here.
        gArgs.ForceSetArg("-datadir", fs::PathToString(m_dir->path()));
        // A started manager queries no seed and opens no automatic connection unless the
        // test asks for it.
        gArgs.ForceSetArg("-dnsseed", "0");
        gArgs.ClearPathCache();
        m_netgroup = std::make_unique<NetGroupManager>(m_asmap);
        m_addrman = std::make_unique<AddrMan>(*m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0);
        m_banman = std::make_unique<BanMan>(m_dir->path() / "banlist", nullptr, 24 * 60 * 60);
        m_connman = std::make_unique<CConnman>(0x1337, 0x1338, *m_addrman, *m_netgroup, m_params ? *m_params : Params());
        m_msgproc->m_connman = m_connman.get();
        Apply(125);
    }

    CConnman::Options MakeOptions(int budget)
    {
        CConnman::Options options;
        options.max_auto_connections = budget;
        options.msgproc = m_msgproc.get();
        options.ban_manager = m_banman.get();
        options.send_buffer_max = 1000 * 1000;
        options.receive_flood_size = 5000 * 1000;
        options.auto_outbound = false;
        ReadArgOptions(options);
        return options;
    }

    void Apply(int budget) { m_connman->ApplyOptions(MakeOptions(budget)); }

    /** The slot semaphores that Start would make. */
    void MakeSlots(int outbound, int manual)
    {
        connman_test::OutboundSlotsOwner(*m_connman) = std::make_unique<CCountingSemaphore>(outbound);
        connman_test::ManualSlotsOwner(*m_connman) = std::make_unique<CCountingSemaphore>(manual);
    }

    /** Binds 127.0.0.1 on a free port and returns it. */
    uint16_t Listen(NetPermissionFlags perms = NetPermissionFlags::None)
    {
        in_addr lo{};
        lo.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_TRUE(ConnmanHooks::Bind(*m_connman, CService{lo, 0}, CConnman::BIND_NONE, perms));
        return connman_test::ListenPort(*m_connman, connman_test::ListenSocketCount(*m_connman) - 1);
    }

    /** One cycle of the socket thread: retire and delete, then wait and serve. */
    void Cycle()
    {
        connman_test::DisconnectNodes(*m_connman);
        connman_test::SocketHandler(*m_connman);
    }

    /** Cycles until the condition holds, at most max_cycles times. */
    bool CycleUntil(const std::function<bool()>& done, int max_cycles = 400)
    {
        for (int i = 0; i < max_cycles; ++i) {
            if (done()) return true;
            Cycle();
        }
        return done();
    }

    /** Lets the stand-in take every queued message of every peer. */
    void ProcessAll()
    {
        std::atomic<bool> interrupt{false};
        for (CNode* node : connman_test::Nodes(*m_connman)) {
            while (m_msgproc->ProcessMessages(node, interrupt)) {
            }
        }
    }

    size_t NodeCount() { return connman_test::Nodes(*m_connman).size(); }

    /** Runs body in a namespace child where 11.0.0.0/8 and 2a01::/16 are local to lo and one
     *  dual-stack listener on m_routable_port takes every connection to them. Checks made
     *  there report through the child's output. */
    void InRoutableChild(const std::function<void()>& body)
    {
        SKIP_WITHOUT_NAMESPACE_CHILD();
        std::fflush(stdout);
        const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", [&]() -> std::string {
            if (std::string error = net_test::MakeElevenLocal(); !error.empty()) return error;
            if (std::system("ip -6 route add local 2a01::/16 dev lo") != 0) return "no local IPv6 route";
            net_test::TestListener listener{net_test::TestListener::Tcp("::", 512)};
            m_routable_port = listener.Port();
            body();
            m_connman.reset();
            std::fflush(stdout);
            return ::testing::Test::HasFailure() ? "a check failed in the child (see above)" : "ok";
        });
        ASSERT_TRUE(result.ok) << result.text;
        EXPECT_EQ(result.text, "ok");
    }
    /** ip:port on the listener of InRoutableChild. */
    std::string Routable(const std::string& ip) const
    {
        return ip.find(':') == std::string::npos ? strprintf("%s:%d", ip, m_routable_port) : strprintf("[%s]:%d", ip, m_routable_port);
    }

    uint16_t m_routable_port{0};

    /** The chain the next Reset builds the manager for; the selected one when null. */
    const CChainParams* m_params{nullptr};
    /** The AS map of the next Reset's group manager; none when empty. */
    std::vector<bool> m_asmap;
    std::unique_ptr<test_util::TempDir> m_dir;
    std::unique_ptr<NetGroupManager> m_netgroup;
    std::unique_ptr<AddrMan> m_addrman;
    std::unique_ptr<BanMan> m_banman;
    std::unique_ptr<RecordingMsgProc> m_msgproc;
    std::unique_ptr<CConnman> m_connman;
};

} // namespace connman_test

#endif // VORLENT_TEST_NET_CONNMAN_TEST_UTIL_H
