// Opening connections where the outcome depends on process-wide proxies or on routable
// addresses: each case in a namespace child. Also the v1 retry against a real v1-only peer.
#include <addrman.h>
#include <i2p.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <test/net/addrman_test_access.h>
#include <test/net/connman_test_util.h>
#include <test/net/daemon_process.h>
#include <test/net/i2p_test_util.h>
#include <test/net/scripted_proxies.h>
#include <tinyformat.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using connman_test::ConnmanFixture;

// Opens connections with ConnectNode and OpenNetworkConnection and checks what each attempt leaves
// behind: entries in the address manager, parked I2P sessions, outbound slots and the transport in
// use. The cases that set a proxy run their body through InRoutableChild, since SetProxy and
// SetNameProxy act on the whole process. The v1 retry stays in the test process and moves two
// managers in turn. In the I2P cases a scripted answer to STREAM CONNECT makes every connect fail,
// and the manager is destroyed before the bridge stops.
constexpr int64_t OPEN_CHILD_T0{1'700'000'000};

class ConnmanOpenChild : public ConnmanFixture
{
public:
    CAddress Known(const std::string& ip, uint16_t port)
    {
        const CAddress addr{LookupNumeric(ip, port), ServiceFlags(NODE_NETWORK | NODE_WITNESS)};
        EXPECT_TRUE(m_addrman->Add({addr}, LookupHost("13.1.0.1", false).value()));
        return addr;
    }
};

TEST_F(ConnmanOpenChild, AttemptsRecordedInTheAddressManager)
{
    // An attempt that reaches the target sets its last try, even when refused. A refusal raises
    // the attempt count only if count_failure is set. A dead proxy says nothing about the target,
    // so neither value changes.
    struct Row {
        const char* name;
        bool listening;
        bool through_dead_proxy;
        bool count_failure;
        bool connected;
        bool tried;
        int attempts;
    };
    const std::vector<Row> rows{
        {"connected", true, false, true, true, true, 1}, // until the handshake marks it good
        {"refused, counted", false, false, true, false, true, 1},
        {"refused, not counted", false, false, false, false, true, 0},
        {"proxy down", true, true, true, false, false, 0},
    };
    InRoutableChild([&] {
        // With the clock held still, the recorded last try can be compared with this exact second.
        SetMockTime(OPEN_CHILD_T0);
        // Nobody listens on this port. It serves both as the refusing port of the target and as
        // the port of the dead proxy.
        const uint16_t closed = net_test::FreeLoopbackPort();
        for (const Row& row : rows) {
            // Rows two and three use the same address and port, so without a reset the count of
            // one row would carry over into the next.
            Reset();
            const CAddress target = Known("11.1.0.1", row.listening ? m_routable_port : closed);
            // No line in this loop takes the proxy away again, which is why the row that uses it
            // stands last.
            if (row.through_dead_proxy) SetProxy(NET_IPV4, Proxy{CService{LookupHost("127.0.0.1", false).value(), closed}});
            CNode* node = ConnmanHooks::ConnectNode(*m_connman, target, nullptr, row.count_failure, ConnectionType::OUTBOUND_FULL_RELAY);
            EXPECT_EQ(node != nullptr, row.connected) << row.name;
            // ConnectNode hands over ownership and does not put the node into the manager's list,
            // so the test deletes it. For a refused row this deletes a null pointer, which does
            // nothing.
            delete node;
            const bool tried = AddrManTestAccess::LastTry(*m_addrman, target) == NodeSeconds{std::chrono::seconds{OPEN_CHILD_T0}};
            EXPECT_EQ(tried, row.tried) << row.name;
            EXPECT_EQ(AddrManTestAccess::Attempts(*m_addrman, target), row.attempts) << row.name;
        }
    });
}

TEST_F(ConnmanOpenChild, UnresolvedNameGoesThroughTheNameProxy)
{
    const std::string microsocks{"/usr/bin/microsocks"};
    if (!net_test::HaveExecutable(microsocks)) GTEST_SKIP() << "microsocks is not installed (contrib/install-deps.sh)";
    InRoutableChild([&] {
        net_test::TempDir dir;
        const uint16_t proxy_port = net_test::FreeLoopbackPort();
        net_test::DaemonProcess proxy{{microsocks, "-i", "127.0.0.1", "-p", std::to_string(proxy_port)}, dir.Path() + "/socks.log"};
        // The proxy is a separate process, so the test waits until its port answers. Connecting
        // earlier could fail just because it is still starting.
        ASSERT_TRUE(net_test::PollTcpPort(proxy_port, 400, &proxy)) << proxy.NotUp("microsocks");
        ASSERT_TRUE(SetNameProxy(Proxy{CService{LookupHost("127.0.0.1", false).value(), proxy_port}}));
        // "localhost" is resolved by the proxy, from the namespace's hosts file.
        const std::string dest = strprintf("localhost:%d", m_routable_port);
        // The address is empty, so the destination text alone decides where the connection goes.
        m_connman->OpenNetworkConnection(CAddress{}, false, CSemaphoreGrant{}, dest.c_str(), ConnectionType::MANUAL, false);
        ASSERT_EQ(NodeCount(), 1u);
        EXPECT_EQ(connman_test::Nodes(*m_connman)[0]->m_addr_name, dest);
    });
}

TEST_F(ConnmanOpenChild, I2PConnectionsUseTheSessionAtHand)
{
    InRoutableChild([&] {
        net_test::TempDir keys;
        i2p_test::Router router{false, keys};
        router.router->overrides["STREAM CONNECT"] = [](size_t, const std::string&) {
            return std::string{"STREAM STATUS RESULT=CANT_REACH_PEER\n"};
        };
        ASSERT_TRUE(SetProxy(NET_I2P, router.bridge.GetProxy()));
        CAddress peer;
        ASSERT_TRUE(peer.SetSpecial(i2p_test::TEST_KEY_ADDRESS.at(29)));
        // Counts over everything the bridge has received so far. An unchanged result after a
        // further attempt therefore means that no new transient session was requested.
        const auto transient_creates = [&] {
            size_t n = 0;
            for (const std::string& line : router.bridge.Lines()) n += line.starts_with("SESSION CREATE") && line.find("TRANSIENT") != std::string::npos;
            return n;
        };
        // Without a session of our own: a transient one, parked after each failure and
        // taken again by the next attempt.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(ConnmanHooks::ConnectNode(*m_connman, peer, nullptr, false, ConnectionType::OUTBOUND_FULL_RELAY), nullptr);
        }
        // The first attempt creates the session, fails and parks it. The second and third each
        // take it out and park it again, so three attempts need one creation.
        EXPECT_EQ(transient_creates(), 1u);
        EXPECT_EQ(connman_test::ParkedI2PSessions(*m_connman), 1u);

        // With the persistent session, it serves and no transient one is made.
        CThreadInterrupt session_interrupt;
        connman_test::SetI2PSession(*m_connman, std::make_unique<i2p::sam::Session>(
                                                         fs::PathFromString(keys.Path() + "/key"), router.bridge.GetProxy(), &session_interrupt));
        // An unchanged transient count would also fit an attempt that never reached the bridge.
        // More lines than before rule that out.
        const size_t lines_before = router.bridge.Lines().size();
        EXPECT_EQ(ConnmanHooks::ConnectNode(*m_connman, peer, nullptr, false, ConnectionType::OUTBOUND_FULL_RELAY), nullptr);
        EXPECT_EQ(transient_creates(), 1u);
        EXPECT_GT(router.bridge.Lines().size(), lines_before);
        EXPECT_EQ(connman_test::ParkedI2PSessions(*m_connman), 1u);
        // The persistent session holds a pointer to session_interrupt, a local of this lambda,
        // while the manager belongs to the fixture. The manager therefore has to go first.
        m_connman.reset();
        router.bridge.Stop();
    });
}

TEST_F(ConnmanOpenChild, AtMostTenFailedTransientSessionsAreParked)
{
    InRoutableChild([&] {
        net_test::TempDir keys;
        i2p_test::Router router{false, keys};
        // Every connect is held until twelve are under way, so that each needs a session of
        // its own; then all fail.
        constexpr size_t ATTEMPTS{12};
        std::mutex held_mutex;
        std::condition_variable held_cv;
        size_t held{0};
        router.router->overrides["STREAM CONNECT"] = [&](size_t, const std::string&) {
            std::unique_lock lock{held_mutex};
            // Each handler counts itself and wakes the others, and the wait gives up the mutex so
            // that the next can enter. The twelfth finds the condition met, and the eleven before
            // it then return too. No session can be parked until then, so none can be reused.
            ++held;
            held_cv.notify_all();
            // The bound only keeps a broken run from hanging; a sound one never waits it out.
            held_cv.wait_for(lock, std::chrono::seconds{60}, [&] { return held >= ATTEMPTS; });
            return std::optional<std::string>{"STREAM STATUS RESULT=CANT_REACH_PEER\n"};
        };
        ASSERT_TRUE(SetProxy(NET_I2P, router.bridge.GetProxy()));
        CAddress peer;
        ASSERT_TRUE(peer.SetSpecial(i2p_test::TEST_KEY_ADDRESS.at(29)));

        std::vector<std::thread> attempts;
        std::atomic<size_t> connected{0};
        for (size_t i = 0; i < ATTEMPTS; ++i) {
            attempts.emplace_back([&] {
                if (ConnmanHooks::ConnectNode(*m_connman, peer, nullptr, false, ConnectionType::OUTBOUND_FULL_RELAY)) ++connected;
            });
        }
        // The joins come before held is read without its mutex below. By then every connect has
        // had its answer, so no handler is still counting.
        for (auto& t : attempts) t.join();
        EXPECT_EQ(connected.load(), 0u);
        EXPECT_EQ(held, ATTEMPTS);
        size_t creates = 0;
        for (const std::string& line : router.bridge.Lines()) creates += line.starts_with("SESSION CREATE") && line.find("TRANSIENT") != std::string::npos;
        EXPECT_EQ(creates, ATTEMPTS);
        // The pool keeps ten for later attempts; the other two sessions are closed.
        EXPECT_EQ(connman_test::ParkedI2PSessions(*m_connman), 10u);
        m_connman.reset();
        router.bridge.Stop();
    });
}

TEST_F(ConnmanOpenChild, V2AttemptOnAV1OnlyPeerIsRetriedWithV1)
{
    // A second manager without the v2 service: it speaks v1 only.
    connman_test::RecordingMsgProc server_proc;
    NetGroupManager server_groups{std::vector<bool>{}};
    AddrMan server_addrman{server_groups, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    CConnman server{7, 8, server_addrman, server_groups, Params()};
    CConnman::Options server_options = MakeOptions(125);
    // MakeOptions is the fixture's, so the server gets a recorder of its own here. Events of the
    // two managers would otherwise mix.
    server_options.msgproc = &server_proc;
    server_options.ban_manager = nullptr;
    server.ApplyOptions(server_options);
    server_proc.m_connman = &server;
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_TRUE(ConnmanHooks::Bind(server, CService{lo, 0}, CConnman::BIND_NONE));
    const std::string dest = strprintf("127.0.0.1:%d", connman_test::ListenPort(server));

    CConnman::Options options = MakeOptions(125);
    options.local_services = ServiceFlags(NODE_NETWORK | NODE_P2P_V2);
    m_connman->ApplyOptions(options);
    // Eleven outbound slots are made and the grant below takes one, which leaves the 10 that is
    // checked twice further on.
    MakeSlots(11, 8);
    CSemaphoreGrant grant{*connman_test::OutboundSlots(*m_connman)};
    // The last argument asks for the v2 transport. The grant is moved in, so the connection owns
    // the slot from here on.
    m_connman->OpenNetworkConnection(CAddress{}, false, std::move(grant), dest.c_str(), ConnectionType::OUTBOUND_FULL_RELAY, true);
    ASSERT_EQ(NodeCount(), 1u);

    // CycleUntil moves only the fixture's manager, so the condition also moves the server. Without
    // these two calls the server would neither read the v2 opening nor drop the connection.
    const bool queued = CycleUntil([&] {
        connman_test::DisconnectNodes(server);
        connman_test::SocketHandler(server);
        return connman_test::PendingReconnections(*m_connman) == 1;
    });
    ASSERT_TRUE(queued);
    EXPECT_EQ(NodeCount(), 0u);
    // The slot travels with the pending reconnection.
    EXPECT_EQ(connman_test::SemaphoreCount(*connman_test::OutboundSlots(*m_connman)), 10);
    connman_test::PerformReconnections(*m_connman);
    ASSERT_EQ(NodeCount(), 1u);
    const CNode* retried = connman_test::Nodes(*m_connman)[0];
    EXPECT_EQ(retried->m_conn_type, ConnectionType::OUTBOUND_FULL_RELAY);
    // The retry kept the type and the slot and changed only the transport. A second v2 attempt
    // would fail in the same way.
    EXPECT_EQ(retried->m_transport->GetInfo().transport_type, TransportProtocolType::V1);
    EXPECT_TRUE(retried->m_outbound_grant);
    // Still 10: the retry uses the slot that was handed on and does not take another.
    EXPECT_EQ(connman_test::SemaphoreCount(*connman_test::OutboundSlots(*m_connman)), 10);
    m_connman.reset();
}

} // namespace
