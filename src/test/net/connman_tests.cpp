/*
 * Drives a CConnman over real loopback sockets, fake sockets and socketless peers, and compares
 * its peer list, log lines, byte counters and processor callbacks with expected values. In the
 * socket tests the test thread turns the manager by hand: Listen opens a port, RawClient connects
 * to it, and CycleUntil repeats cycles until a condition holds. Received messages reach the
 * recording processor when ProcessAll is called. The message handler tests instead swap in a
 * scripted processor, and several of them run the handler loop on a thread of its own. Clock,
 * listening flag, discovery flag and UI signals are process-wide state, so a test that changes
 * them must keep later tests in mind.
 */
#include <net.h>
#include <netbase.h>
#include <node/interface_ui.h>
#include <scheduler.h>
#include <test/net/connman_test_util.h>
#include <test/util/log_capture.h>
#include <util/time.h>
#include <util/translation.h>

#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>

namespace {

using connman_test::ConnmanFixture;
using connman_test::RawClient;
using connman_test::V1Frame;

/** Captures log lines with the net category switched on. */
class NetLog
{
public:
    // The member m_log exists before this body runs and is destroyed after the destructor body, so
    // the capture covers the whole time the category is on. Lines written before construction are
    // not counted, which is why tests create a NetLog just before the action they check.
    NetLog() { LogInstance().EnableCategory("net"); }
    ~NetLog() { LogInstance().DisableCategory("net"); }
    size_t Count(const std::string& text) const { return m_log.Matching(text).size(); }

private:
    LogCapture m_log;
};

// value() throws when the text gives no address, so a mistyped literal ends the test at once
// instead of going on with an empty address.
CNetAddr Host(const std::string& text) { return LookupHost(text, false).value(); }

class ConnmanLimits : public ConnmanFixture
{
};

TEST_F(ConnmanLimits, SlotsFollowTheBudget)
{
    struct Case {
        int budget;
        connman_test::Limits limits;
    };
    // Columns are full relay, block relay, automatic outbound and inbound. Automatic outbound is
    // the first two plus one: budget 9 gives 8 + 1 + 1 = 10, and budget 0 still gives 1. Inbound
    // gets what is left and does not go below zero: 125 - 11 = 114, while 9 - 10 becomes 0.
    const std::vector<Case> cases{
        {0, {0, 0, 1, 0}}, {5, {5, 0, 6, 0}}, {9, {8, 1, 10, 0}}, {11, {8, 2, 11, 0}}, {125, {8, 2, 11, 114}},
    };
    for (const Case& c : cases) {
        Apply(c.budget);
        const auto got = connman_test::GetLimits(*m_connman);
        EXPECT_EQ(got.full_relay, c.limits.full_relay) << c.budget;
        EXPECT_EQ(got.block_relay, c.limits.block_relay) << c.budget;
        EXPECT_EQ(got.auto_outbound, c.limits.auto_outbound) << c.budget;
        EXPECT_EQ(got.inbound, c.limits.inbound) << c.budget;
    }
}

TEST_F(ConnmanLimits, OutboundSemaphoreAtStart)
{
    // The semaphore holds the smaller of the budget and the automatic outbound limit. Budget 5 has
    // a limit of 6 but gets 5 slots, budget 0 gets none although its limit is 1, and budget 125
    // gets the full 11.
    struct Case {
        int budget;
        int slots;
    };
    fListen = false;
    // The feeler slot counts only where the budget allows it.
    for (const Case& c : std::vector<Case>{{0, 0}, {5, 5}, {125, 11}}) {
        Reset();
        // Declared before Start and destroyed at the end of the loop body, after
        // StopThreadsAndNodes, so the scheduler outlives everything the manager runs during this
        // row.
        CScheduler scheduler;
        ASSERT_TRUE(m_connman->Start(scheduler, MakeOptions(c.budget)));
        CCountingSemaphore* slots = connman_test::OutboundSlots(*m_connman);
        ASSERT_TRUE(slots);
        EXPECT_EQ(connman_test::SemaphoreCount(*slots), c.slots) << c.budget;
        // Interrupt comes first so that running threads are told to end before StopThreadsAndNodes
        // waits for them. Stopping also frees the semaphore, so the pointer in slots dangles
        // afterwards and has to be fetched again.
        m_connman->Interrupt();
        m_connman->StopThreadsAndNodes();
        EXPECT_FALSE(connman_test::OutboundSlots(*m_connman));
    }
}

TEST_F(ConnmanLimits, AddnodeEntriesAreAppendedOnEveryCall)
{
    EXPECT_TRUE(m_connman->GetAddedNodeInfo(/*include_connected=*/true).empty());
    auto options = MakeOptions(8);
    options.addnode_entries = {"a.example:1", "b.example:2"};
    m_connman->ApplyOptions(options);
    // The transport choice is taken from the local services at the time of the call that adds the
    // entry. The first two entries were added without NODE_P2P_V2 and stay v1, even though the
    // service is on by the end.
    options.local_services = NODE_P2P_V2;
    options.addnode_entries = {"c.example:3"};
    m_connman->ApplyOptions(options);
    const auto added = m_connman->GetAddedNodeInfo(/*include_connected=*/true);
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added[0].m_node_params.m_node_text, "a.example:1");
    EXPECT_EQ(added[1].m_node_params.m_node_text, "b.example:2");
    EXPECT_FALSE(added[1].m_node_params.m_use_v2);
    EXPECT_EQ(added[2].m_node_params.m_node_text, "c.example:3");
    EXPECT_TRUE(added[2].m_node_params.m_use_v2);
}

TEST_F(ConnmanLimits, NodeIdsCountUpAcrossDeletedPeers)
{
    const uint16_t port = Listen();
    {
        // The inner block ends the client's lifetime, and that closes its connection.
        RawClient a{"127.0.0.2", port};
        ASSERT_TRUE(CycleUntil([&] { return NodeCount() == 1; }));
    }
    // Leaving the peer list and being finalized are separate steps, so both are awaited. Only then
    // is it certain that peer 0 is entirely gone when the next client arrives and could, if ids
    // were reused, be given 0 again.
    ASSERT_TRUE(CycleUntil([&] { return NodeCount() == 0 && m_msgproc->Finalized().size() == 1; }));
    RawClient b{"127.0.0.3", port};
    ASSERT_TRUE(CycleUntil([&] { return NodeCount() == 1; }));
    RawClient c{"127.0.0.4", port};
    ASSERT_TRUE(CycleUntil([&] { return NodeCount() == 2; }));
    EXPECT_EQ(m_msgproc->Initialized(), (std::vector<NodeId>{0, 1, 2}));
}

TEST_F(ConnmanLimits, NetworkSwitch)
{
    std::vector<bool> notified;
    int counts_reported = 0;
    // Both handlers capture locals by reference while uiInterface outlives the test, so they have
    // to be disconnected before the function returns.
    const auto active_conn = uiInterface.NotifyNetworkActiveChanged_connect([&](bool active) { notified.push_back(active); });
    const auto count_conn = uiInterface.NotifyNumConnectionsChanged_connect([&](int) { ++counts_reported; });
    auto options = MakeOptions(125);
    options.ui_interface = &uiInterface;
    m_connman->ApplyOptions(options);
    {
        LogCapture log;
        // The network is already active, so the call is logged but changes nothing, and no
        // notification may follow.
        m_connman->SetNetworkActive(true);
        EXPECT_EQ(log.Matching("SetNetworkActive: 1\n").size(), 1u);
        EXPECT_TRUE(notified.empty());
    }
    connman_test::ReportPeerCount(*m_connman);
    EXPECT_EQ(counts_reported, 0) << "no peer at start: nothing to report";
    const uint16_t port = Listen();
    RawClient a{"127.0.0.2", port};
    RawClient b{"127.0.0.3", port};
    ASSERT_TRUE(CycleUntil([&] { return NodeCount() == 2; }));
    // Two peers joined since the last report, yet the counter goes up by one: the first call
    // reports the new count and the second finds it unchanged.
    connman_test::ReportPeerCount(*m_connman);
    connman_test::ReportPeerCount(*m_connman);
    EXPECT_EQ(counts_reported, 1) << "reported once per change";

    NetLog log;
    m_connman->SetNetworkActive(false);
    EXPECT_EQ(notified, std::vector<bool>{false});
    // One cycle is enough to drop both peers and to close their sockets, which the clients then
    // see as end of stream.
    Cycle();
    EXPECT_EQ(log.Count("Network not active, dropping peer="), 2u);
    EXPECT_EQ(NodeCount(), 0u);
    EXPECT_TRUE(a.SeesEof());
    EXPECT_TRUE(b.SeesEof());
    active_conn.disconnect();
    count_conn.disconnect();
}

class ConnmanAdmission : public ConnmanFixture
{
};

/** Whitelist entry for one host with the implicit permissions. */
NetWhitelistPermissions ImplicitWhitelist(const std::string& host)
{
    NetWhitelistPermissions w;
    // TryParse needs a direction to write to. The caller puts the entry on the inbound list
    // itself, so the value is not used.
    ConnectionDirection dir;
    bilingual_str error;
    EXPECT_TRUE(NetWhitelistPermissions::TryParse(host, w, dir, error)) << error.original;
    return w;
}

TEST_F(ConnmanAdmission, OneRowPerCheck)
{
    struct Case {
        const char* what;
        int budget;
        /** Runs before the client connects; may change the options or bind with permissions. */
        std::function<void(ConnmanAdmission&, CConnman::Options&, NetPermissionFlags&)> setup;
        const char* line;
        bool admitted;
    };
    // Budgets fix the inbound slots: 125 leaves 114, 12 leaves 12 - 11 = 1 and 11 leaves none. A
    // discouraged host is turned away when there is a single slot, even though that slot is free,
    // but is let in when there is plenty of room. A ban holds regardless of room unless the peer
    // has the noban permission, from the bind or from the whitelist.
    const std::vector<Case> cases{
        {"network inactive", 125,
         [](ConnmanAdmission& f, CConnman::Options&, NetPermissionFlags&) { f.m_connman->SetNetworkActive(false); },
         "dropped: not accepting new connections\n", false},
        {"banned", 125,
         [](ConnmanAdmission& f, CConnman::Options&, NetPermissionFlags&) { f.m_banman->Ban(Host("127.0.0.7")); },
         "dropped (banned)\n", false},
        {"banned, noban from the bind", 125,
         [](ConnmanAdmission& f, CConnman::Options&, NetPermissionFlags& perms) {
             f.m_banman->Ban(Host("127.0.0.7"));
             perms = NetPermissionFlags::NoBan;
         },
         "accepted\n", true},
        {"banned, noban from an implicit whitelist", 125,
         [](ConnmanAdmission& f, CConnman::Options& o, NetPermissionFlags&) {
             f.m_banman->Ban(Host("127.0.0.7"));
             o.whitelist_inbound.push_back(ImplicitWhitelist("127.0.0.7"));
         },
         "accepted\n", true},
        {"discouraged with one inbound slot", 12,
         [](ConnmanAdmission& f, CConnman::Options&, NetPermissionFlags&) { f.m_banman->Discourage(Host("127.0.0.7")); },
         "dropped (discouraged)\n", false},
        {"discouraged with room", 125,
         [](ConnmanAdmission& f, CConnman::Options&, NetPermissionFlags&) { f.m_banman->Discourage(Host("127.0.0.7")); },
         "accepted\n", true},
        {"no inbound slot and nobody to evict", 11,
         [](ConnmanAdmission&, CConnman::Options&, NetPermissionFlags&) {},
         "failed to find an eviction candidate - connection dropped (full)\n", false},
    };
    for (const Case& c : cases) {
        Reset();
        auto options = MakeOptions(c.budget);
        NetPermissionFlags perms = NetPermissionFlags::None;
        // Order matters here: the setup edits options and perms, ApplyOptions then hands the
        // options to the manager, and Listen binds with the permissions. Running the setup later
        // would leave its whitelist entry or bind permission without effect.
        c.setup(*this, options, perms);
        m_connman->ApplyOptions(options);
        const uint16_t port = Listen(perms);
        NetLog log;
        RawClient client{"127.0.0.7", port};
        if (c.admitted) {
            EXPECT_TRUE(CycleUntil([&] { return NodeCount() == 1; }, 40)) << c.what;
            EXPECT_EQ(m_msgproc->Initialized().size(), 1u) << c.what;
        } else {
            // The wait is on the log line, because the peer count is zero from the start and would
            // satisfy a wait before the connection was even looked at.
            EXPECT_TRUE(CycleUntil([&] { return log.Count(c.line) > 0; }, 40)) << c.what;
            EXPECT_TRUE(client.SeesEof()) << c.what;
            EXPECT_EQ(NodeCount(), 0u) << c.what;
            EXPECT_TRUE(m_msgproc->Initialized().empty()) << c.what;
        }
        EXPECT_EQ(log.Count(c.line), 1u) << c.what;
        // Destroying the manager finalizes the peers it still has, and the processor belongs to
        // the fixture and is still there afterwards. Comparing the two lists shows that each
        // initialized peer was finalized exactly once. For refused rows both lists are empty.
        connman_test::RecordingMsgProc* msgproc = m_msgproc.get();
        m_connman.reset();
        EXPECT_EQ(msgproc->Initialized(), msgproc->Finalized()) << c.what;
    }
}

TEST_F(ConnmanAdmission, OnionBindMarksThePeer)
{
    const uint16_t plain_port = Listen();
    const uint16_t onion_port = Listen();
    auto options = MakeOptions(125);
    // The onion target is compared by address and port, and the port is known only after Listen
    // has returned it, so the options are applied after the binds.
    options.onion_targets = {CService{Host("127.0.0.1"), onion_port}};
    m_connman->ApplyOptions(options);
    RawClient plain{"127.0.0.2", plain_port};
    // Waiting for the first client before starting the second fixes the order of the list:
    // nodes[0] is the plain peer and nodes[1] the onion one.
    ASSERT_TRUE(CycleUntil([&] { return NodeCount() == 1; }));
    RawClient onion{"127.0.0.3", onion_port};
    ASSERT_TRUE(CycleUntil([&] { return NodeCount() == 2; }));
    const auto nodes = connman_test::Nodes(*m_connman);
    EXPECT_FALSE(nodes[0]->m_inbound_onion);
    EXPECT_TRUE(nodes[1]->m_inbound_onion);
    // The remote address is an ordinary loopback address, so the network must come from the bind
    // the peer arrived on and not from its address.
    EXPECT_EQ(nodes[1]->ConnectionNetwork(), NET_ONION);
}

TEST_F(ConnmanAdmission, FullWithAnEvictablePeer)
{
    // 21 inbound slots: the fewest with which the protections leave one candidate.
    Apply(32);
    // Budget 32 less the 11 automatic outbound slots leaves 21 for inbound peers.
    ASSERT_EQ(m_connman->GetMaxInboundPeers(), 21);
    const uint16_t port = Listen();
    std::vector<std::unique_ptr<RawClient>> clients;
    // Clients are admitted one at a time, so the peer of clients[i] has id i. The last check
    // relies on this to find the victim's client by its id.
    for (int i = 0; i < 21; ++i) {
        clients.push_back(std::make_unique<RawClient>("127.0.1." + std::to_string(i + 1), port));
        ASSERT_TRUE(CycleUntil([&] { return NodeCount() == size_t(i + 1); }));
    }
    NetLog log;
    RawClient newcomer{"127.0.2.1", port};
    // The 21 earlier peers and the newcomer make 22. Counting initialized peers works here where
    // the peer count would not, since the victim may leave the list at any moment.
    ASSERT_TRUE(CycleUntil([&] { return m_msgproc->Initialized().size() == 22; }));
    EXPECT_EQ(log.Count("selected inbound connection for eviction peer="), 1u);
    // The victim is gone next cycle, and its client sees the end.
    ASSERT_TRUE(CycleUntil([&] { return NodeCount() == 21; }));
    const auto finalized = m_msgproc->Finalized();
    ASSERT_EQ(finalized.size(), 1u);
    // Ids 0 to 20 belong to the first clients, so 21 is the newcomer.
    EXPECT_NE(finalized[0], 21) << "the newcomer is admitted, not evicted";
    EXPECT_TRUE(clients[finalized[0]]->SeesEof());
}

TEST_F(ConnmanAdmission, FinalizeWaitsForEveryHolder)
{
    const uint16_t port = Listen();
    RawClient client{"127.0.0.2", port};
    ASSERT_TRUE(CycleUntil([&] { return NodeCount() == 1; }));
    CNode* node = connman_test::Nodes(*m_connman).front();
    // The extra reference stands between leaving the list and being finalized. DisconnectNode
    // takes the peer off the list within the cycles below, but FinalizeNode must not run while
    // somebody may still use the node.
    auto held = connman_test::Hold(*m_connman, node); // as a snapshot of another thread would
    ASSERT_TRUE(m_connman->DisconnectNode(node->GetId()));
    // Several cycles are run, so that a finalization merely delayed by one cycle would also be
    // caught.
    for (int i = 0; i < 3; ++i) Cycle();
    EXPECT_EQ(NodeCount(), 0u);
    // Off the list, but the manager's disconnected peers keep the other reference.
    EXPECT_EQ(held.use_count(), 2);
    EXPECT_TRUE(m_msgproc->Finalized().empty());
    // Once the holder lets go, the next cycle finds the manager's reference to be the last one and
    // finalizes the peer.
    connman_test::Release(*m_connman, held);
    Cycle();
    EXPECT_EQ(m_msgproc->Finalized(), std::vector<NodeId>{0});
}

class ConnmanSocketLoop : public ConnmanFixture
{
};

TEST_F(ConnmanSocketLoop, MessagesArriveInOrderAndRepliesReachTheClient)
{
    const uint16_t port = Listen();
    RawClient client{"127.0.0.2", port};
    ASSERT_TRUE(CycleUntil([&] { return NodeCount() == 1; }));
    std::string stream;
    // Even numbers are inv and odd ones ping, so 20 frames hold ten pings, and each ping is
    // answered by a pong with the same payload. The differing payloads make a swapped or lost
    // frame visible.
    for (int i = 0; i < 20; ++i) stream += V1Frame(i % 2 ? "ping" : "inv", "payload " + std::to_string(i));
    // Split across writes at awkward places; the frames still come whole and in order.
    client.Send(stream.substr(0, 7));
    // Seven bytes end inside the first frame's header. This cycle makes the manager read that
    // fragment alone and keep it until the rest arrives.
    Cycle();
    client.Send(stream.substr(7));
    // Cycles only move bytes between sockets and queues; ProcessAll inside the condition is what
    // hands complete messages to the processor and lets it queue the replies.
    ASSERT_TRUE(CycleUntil([&] {
        ProcessAll();
        return m_msgproc->Received().size() == 20;
    }));
    const auto received = m_msgproc->Received();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(received[i].first, i % 2 ? "ping" : "inv");
        EXPECT_EQ(received[i].second, "payload " + std::to_string(i));
    }
    std::string expected;
    for (int i = 1; i < 20; i += 2) expected += V1Frame("pong", "payload " + std::to_string(i));
    EXPECT_EQ(client.Read(expected.size()), expected);
    // The totals count bytes on the wire, headers included, and not just payloads.
    EXPECT_EQ(m_connman->GetTotalBytesRecv(), stream.size());
    EXPECT_EQ(m_connman->GetTotalBytesSent(), expected.size());
}

TEST_F(ConnmanSocketLoop, EndsOfAConnection)
{
    struct Case {
        const char* what;
        std::function<void(RawClient&)> end;
        const char* line;
    };
    // The 24 bytes of the malformed case are as long as a whole v1 header, so the manager can
    // judge them at once instead of waiting for more input.
    const std::vector<Case> cases{
        {"orderly close", [](RawClient& c) { c.Close(); }, "socket closed for peer=0\n"},
        {"reset", [](RawClient& c) { c.Reset(); }, "socket recv error for peer=0: Connection reset by peer"},
        {"malformed frame", [](RawClient& c) { c.Send(std::string(24, 'x')); }, "disconnecting peer=0\n"},
    };
    for (const Case& c : cases) {
        // The expected lines name peer=0, so each row needs a manager whose ids start over.
        Reset();
        const uint16_t port = Listen();
        RawClient client{"127.0.0.2", port};
        ASSERT_TRUE(CycleUntil([&] { return NodeCount() == 1; })) << c.what;
        NetLog log;
        c.end(client);
        EXPECT_TRUE(CycleUntil([&] { return NodeCount() == 0; })) << c.what;
        EXPECT_EQ(log.Count(c.line), 1u) << c.what;
        // Wrapping the name in a std::string compares the characters; comparing two char pointers
        // would compare addresses.
        if (std::string{c.what} == "malformed frame") {
            EXPECT_EQ(m_connman->GetTotalBytesRecv(), 24u) << "the bad bytes still count";
        }
        EXPECT_EQ(m_msgproc->Finalized().size(), 1u) << c.what;
    }
}

TEST_F(ConnmanSocketLoop, ASlowReaderPausesSendingAndLosesNothing)
{
    auto options = MakeOptions(125);
    // The limit of 64 KiB is twice the size of one message payload below, and the client asks for
    // a small receive buffer. The kernel therefore takes only part of the data, and the remainder
    // piles up in the peer's send queue until the pause flag is set.
    options.send_buffer_max = 64 * 1024;
    m_connman->ApplyOptions(options);
    const uint16_t port = Listen();
    RawClient client{"127.0.0.2", port, /*rcvbuf=*/4096};
    ASSERT_TRUE(CycleUntil([&] { return NodeCount() == 1; }));
    CNode* node = connman_test::Nodes(*m_connman).front();
    std::string expected;
    int pushed = 0;
    // The cap of 1000 messages ends the loop if the pause never comes; the assertion after it then
    // reports the failure.
    while (!node->m_pause_send && pushed < 1000) {
        CSerializedNetMsg msg;
        msg.m_type = "block";
        // Neighbouring messages carry different letters, message 0 all a and message 1 all b, so
        // two messages in the wrong order change the byte stream.
        msg.m_data.assign(32 * 1024, static_cast<unsigned char>('a' + pushed % 26));
        // The expected bytes are copied before PushMessage, because msg is moved from there and
        // its contents may no longer be used.
        expected += V1Frame("block", std::string(msg.m_data.begin(), msg.m_data.end()));
        m_connman->PushMessage(node, std::move(msg));
        ++pushed;
    }
    ASSERT_TRUE(node->m_pause_send) << "the client reads nothing, so the send side fills";
    std::string got;
    // Sending and reading take turns on one thread: a cycle pushes as much as the socket accepts,
    // and reading makes room for the next cycle. The loop is bounded so that lost bytes end in a
    // failed comparison and not in an endless wait.
    for (int i = 0; i < 100000 && got.size() < expected.size(); ++i) {
        Cycle();
        got += client.ReadAvailable();
    }
    EXPECT_EQ(got.size(), expected.size());
    // The comparison is made inside EXPECT_TRUE, so a failure does not print both streams in full.
    EXPECT_TRUE(got == expected) << "bytes lost or reordered";
    ASSERT_TRUE(CycleUntil([&] { return !node->m_pause_send; }));
}

TEST_F(ConnmanSocketLoop, FloodedReceiveSideWaitsForTheProcessor)
{
    auto options = MakeOptions(125);
    // With payloads of 600 bytes the second waiting message already exceeds this limit: 2 * 600 =
    // 1200 > 1000.
    options.receive_flood_size = 1000;
    m_connman->ApplyOptions(options);
    const uint16_t port = Listen();
    RawClient client{"127.0.0.2", port};
    ASSERT_TRUE(CycleUntil([&] { return NodeCount() == 1; }));
    CNode* node = connman_test::Nodes(*m_connman).front();
    std::string stream;
    // More than one read takes: the rest must wait in the socket.
    for (int i = 0; i < 200; ++i) stream += V1Frame("inv", std::string(600, char('0' + i % 10)));
    ASSERT_GT(stream.size(), RECV_CHUNK_SIZE);
    client.Send(stream);
    ASSERT_TRUE(CycleUntil([&] { return node->m_pause_recv.load(); }));
    // After the pause flag is set the counter must stand still. Five more cycles run with data
    // still waiting in the socket, and none of it may be read.
    const uint64_t read_so_far = m_connman->GetTotalBytesRecv();
    for (int i = 0; i < 5; ++i) Cycle();
    EXPECT_EQ(m_connman->GetTotalBytesRecv(), read_so_far) << "a paused peer is not read";
    // Processing empties the receive queue and so lifts the pause, after which the next cycles
    // read further. The pause may set in again many times before all 200 messages are through.
    ASSERT_TRUE(CycleUntil([&] {
        ProcessAll();
        return m_msgproc->Received().size() == 200;
    }));
    EXPECT_EQ(m_connman->GetTotalBytesRecv(), stream.size());
}

TEST_F(ConnmanSocketLoop, InactivityWithMockTime)
{
    const int64_t t = 1'700'000'000;
    // The clock is set before the client connects, so the peer's connection time is t and the ages
    // in the table can be counted from it.
    SetMockTime(t);
    const uint16_t port = Listen();
    RawClient client{"127.0.0.2", port};
    ASSERT_TRUE(CycleUntil([&] { return NodeCount() == 1; }));
    CNode* node = connman_test::Nodes(*m_connman).front();
    // Zero for last_send or last_recv means that nothing was ever sent or received. In the
    // expected text the first digit tells whether something was received and the second whether
    // something was sent.
    struct Case {
        int64_t at;
        std::chrono::seconds last_send, last_recv;
        bool connected;
        bool dropped;
        const char* line;
    };
    using std::chrono::seconds;
    const std::vector<Case> cases{
        {t + 60, seconds{0}, seconds{0}, false, false, ""},
        {t + 61, seconds{0}, seconds{0}, false, true, "socket no message in first 60 seconds, 0 0 peer=0\n"},
        {t + 61, seconds{t}, seconds{0}, false, true, "socket no message in first 60 seconds, 0 1 peer=0\n"},
        {t + 1200, seconds{t}, seconds{t}, true, false, ""},
        {t + 1201, seconds{t}, seconds{t}, true, true, "socket sending timeout: 1201s peer=0\n"},
        {t + 1201, seconds{t + 100}, seconds{t}, true, true, "socket receive timeout: 1201s peer=0\n"},
        {t + 100, seconds{t + 90}, seconds{t + 90}, false, true, "version handshake timeout peer=0\n"},
        {t + 100, seconds{t + 90}, seconds{t + 90}, true, false, ""},
    };
    // The limits are strict: 60 seconds without traffic are accepted and 61 are not, and likewise
    // 1200 and 1201. In the row with a send at t + 100 that side is only 1101 seconds old, so the
    // receive side is blamed. The last two rows differ only in the handshake flag: traffic 10
    // seconds ago does not save an unfinished handshake, while a finished one is left alone.
    for (const Case& c : cases) {
        SetMockTime(c.at);
        node->m_last_send = c.last_send;
        node->m_last_recv = c.last_recv;
        node->m_successfully_connected = c.connected;
        NetLog log;
        // The check only gives a verdict and leaves the peer in place, so all rows can use the
        // same node with its fields overwritten.
        EXPECT_EQ(ConnmanHooks::InactivityCheck(*m_connman, *node), c.dropped) << c.at - t;
        if (c.dropped) {
            EXPECT_EQ(log.Count(c.line), 1u) << c.line;
        }
    }
    // Zero ends the mocking and gives the real clock back to later tests.
    SetMockTime(0);
}

TEST_F(ConnmanSocketLoop, V2HandshakeTimeoutLine)
{
    const int64_t t = 1'700'000'000;
    SetMockTime(t);
    auto options = MakeOptions(125);
    // The service flag has to be in force before the client connects, since it decides the
    // transport given to the new peer.
    options.local_services = NODE_P2P_V2;
    m_connman->ApplyOptions(options);
    const uint16_t port = Listen();
    RawClient client{"127.0.0.2", port};
    ASSERT_TRUE(CycleUntil([&] { return NodeCount() == 1; }));
    CNode* node = connman_test::Nodes(*m_connman).front();
    SetMockTime(t + 100);
    // These are the times of the v1 handshake row in the previous test: 100 seconds since
    // connecting, traffic 10 seconds ago. Only the transport differs, and with it the text of the
    // line.
    node->m_last_send = std::chrono::seconds{t + 90};
    node->m_last_recv = std::chrono::seconds{t + 90};
    NetLog log;
    EXPECT_TRUE(ConnmanHooks::InactivityCheck(*m_connman, *node));
    EXPECT_EQ(log.Count("V2 handshake timeout peer=0\n"), 1u);
    SetMockTime(0);
}

/** A real descriptor of its own, so that fake sockets are told apart in the wait map. */
SOCKET DevNull() { return static_cast<SOCKET>(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

/** Always readable; every accept fails with the given error. */
class FailingListenSock : public Sock
{
public:
    explicit FailingListenSock(int err) : Sock{DevNull()}, m_err{err} {}
    std::unique_ptr<Sock> Accept(sockaddr*, socklen_t*) const override
    {
        // The counter is mutable because Accept is const in the base class. It is how the test
        // learns how often the manager tried.
        ++m_accepts;
        // The caller learns the reason for a null result from errno, so it is set last before
        // returning.
        errno = m_err;
        return nullptr;
    }
    bool IsSelectable() const override { return true; }
    bool WaitMany(std::chrono::milliseconds, EventsPerSock& events) const override
    {
        // No real waiting takes place, so many cycles run in no time. One socket answers for the
        // whole map, whichever of them the manager asks, and that is why both fake classes carry
        // the same body. An entry that did not ask for RECV gets no event.
        for (auto& [sock, ev] : events) ev.occurred = ev.requested & RECV;
        return true;
    }
    mutable int m_accepts{0};
    const int m_err;
};

/** A peer socket that is always readable and never has data. */
class IdlePeerSock : public Sock
{
public:
    IdlePeerSock() : Sock{DevNull()} {}
    ssize_t Recv(void*, size_t, int) const override
    {
        // EAGAIN with -1 means that there is no data for now, which keeps the peer connected. A
        // return value of 0 would mean that the other side had closed.
        errno = EAGAIN;
        return -1;
    }
    bool IsSelectable() const override { return true; }
    bool WaitMany(std::chrono::milliseconds, EventsPerSock& events) const override
    {
        for (auto& [sock, ev] : events) ev.occurred = ev.requested & RECV;
        return true;
    }
};

TEST_F(ConnmanSocketLoop, DescriptorShortageLeavesListenersAloneForAWhile)
{
    struct Case {
        int err;
        int max_accepts;
    };
    // Shortages back off; another error is retried every cycle but still logged once.
    for (const Case& c : std::vector<Case>{{EMFILE, 20}, {ENFILE, 20}, {ENOBUFS, 20}, {ENOMEM, 20}, {ECONNABORTED, 200}}) {
        Reset();
        // The test keeps its own shared reference, so it can read the accept counter while the
        // manager uses the socket.
        auto listen = std::make_shared<FailingListenSock>(c.err);
        connman_test::AddListenSocket(*m_connman, listen);
        // A served peer keeps the wait map from running empty.
        connman_test::AddNode(*m_connman, [](NodeId id) {
            return new CNode(id, std::make_shared<IdlePeerSock>(), CAddress{CService{Host("127.0.0.2"), 1}, NODE_NONE}, 0, 0,
                             CAddress{}, "", ConnectionType::INBOUND, false);
        });
        LogCapture log;
        // All 200 rounds call the socket handler directly and finish almost at once. A listener
        // left alone after a shortage may see at most 20 accepts in that time, one tenth of the
        // rounds, whereas ECONNABORTED may be retried in every round.
        for (int i = 0; i < 200; ++i) connman_test::SocketHandler(*m_connman);
        EXPECT_LE(listen->m_accepts, c.max_accepts) << c.err;
        // The lower bound rules out a listener that passes the limit merely because it was never
        // tried.
        EXPECT_GT(listen->m_accepts, 0) << c.err;
        EXPECT_EQ(log.Matching("socket error accept failed: ").size(), 1u) << c.err;
    }
}

class ConnmanQueries : public ConnmanFixture
{
};

TEST_F(ConnmanQueries, OutboundTarget)
{
    const int64_t t = 1'700'000'000;
    SetMockTime(t);
    struct Case {
        uint64_t target;
        uint64_t sent;
        int64_t later; //!< seconds after the first send
        bool reached_historical, reached;
        uint64_t left;
    };
    // 3,000 s left: five blocks' allowance, 20,000,000 bytes.
    const std::vector<Case> cases{
        {0, 0, 0, false, false, 0},
        {500'000'000, 0, 0, true, false, 500'000'000},
        {1'000'000'000, 300'000'000, 86'400 - 3'000, false, false, 700'000'000},
        {1'000'000'000, 980'000'000, 86'400 - 3'000, true, false, 20'000'000},
        {1'000'000'000, 1'000'000'000, 0, true, true, 0},
    };
    // The allowance is 20,000,000 / 5 = 4,000,000 bytes for each 600 seconds left. A full day
    // needs 144 * 4,000,000 = 576,000,000, so a target of 500,000,000 is closed to historical
    // blocks before anything is sent. Near the end 700,000,000 left is ample, while exactly
    // 20,000,000 left already counts as reached. A target of 0 means no limit.
    for (const Case& c : cases) {
        Reset();
        auto options = MakeOptions(125);
        options.max_outbound_limit = c.target;
        m_connman->ApplyOptions(options);
        // The previous row may have moved the clock ahead. It goes back to t before the bytes are
        // added, because the first send starts the upload cycle; with a later value of 83,400 the
        // cycle then has 3,000 seconds left.
        SetMockTime(t);
        if (c.sent > 0) ConnmanHooks::AddSentBytes(*m_connman, c.sent);
        SetMockTime(t + c.later);
        EXPECT_EQ(m_connman->OutboundTargetReached(true), c.reached_historical) << c.target << " " << c.sent;
        EXPECT_EQ(m_connman->OutboundTargetReached(false), c.reached) << c.target << " " << c.sent;
        EXPECT_EQ(m_connman->GetOutboundTargetBytesLeft(), c.left) << c.target << " " << c.sent;
    }
    // The last row's cycle began at t, so it ran out one second ago, and the answer must be 0 and
    // not a negative time.
    SetMockTime(t + 86'401);
    EXPECT_EQ(m_connman->GetMaxOutboundTimeLeftInCycle(), std::chrono::seconds{0}) << "a spent cycle";
    Reset();
    EXPECT_EQ(m_connman->GetMaxOutboundTimeLeftInCycle(), std::chrono::seconds{0}) << "no target";
    SetMockTime(0);
}

TEST_F(ConnmanQueries, UploadCycleRestartsAfterADayOfSilence)
{
    const int64_t t = 1'700'000'000;
    auto options = MakeOptions(125);
    options.max_outbound_limit = 1'000'000'000;
    m_connman->ApplyOptions(options);
    SetMockTime(t);
    // A target is set but nothing has been sent, so the whole day is still available.
    EXPECT_EQ(m_connman->GetMaxOutboundTimeLeftInCycle(), std::chrono::seconds{86'400}) << "no cycle yet";
    ConnmanHooks::AddSentBytes(*m_connman, 600'000'000);
    // Exactly one day after the start still belongs to the first cycle: 1,000,000,000 -
    // 600,000,000 - 1 = 399,999,999.
    SetMockTime(t + 86'400);
    ConnmanHooks::AddSentBytes(*m_connman, 1);
    EXPECT_EQ(m_connman->GetOutboundTargetBytesLeft(), 399'999'999u) << "still the same cycle";
    // Now the old cycle is over and this send opens a new one with only its own 5 bytes counted,
    // leaving 999,999,995. The lifetime total is not reset: 600,000,000 + 1 + 5 = 600,000,006.
    SetMockTime(t + 86'401 + 86'400);
    ConnmanHooks::AddSentBytes(*m_connman, 5);
    EXPECT_EQ(m_connman->GetOutboundTargetBytesLeft(), 999'999'995u);
    EXPECT_EQ(m_connman->GetMaxOutboundTimeLeftInCycle(), std::chrono::seconds{86'400});
    EXPECT_EQ(m_connman->GetTotalBytesSent(), 600'000'006u);
    SetMockTime(0);
}

TEST_F(ConnmanQueries, FindingAndDisconnecting)
{
    const uint16_t port = Listen();
    RawClient a{"127.0.0.2", port};
    ASSERT_TRUE(CycleUntil([&] { return NodeCount() == 1; }));
    RawClient b{"127.0.0.3", port};
    ASSERT_TRUE(CycleUntil([&] { return NodeCount() == 2; }));
    const auto nodes = connman_test::Nodes(*m_connman);
    const CService a_addr = nodes[0]->m_addr;

    // The port is raised by one to show that this query looks at the host alone. FindNode below is
    // given the address together with its port.
    EXPECT_TRUE(m_connman->AlreadyConnectedToAddress(CAddress{CService{a_addr, uint16_t(a_addr.GetPort() + 1)}, NODE_NONE}))
        << "another port of a connected host";
    EXPECT_FALSE(m_connman->AlreadyConnectedToAddress(CAddress{CService{Host("127.0.0.4"), 1}, NODE_NONE}));
    EXPECT_EQ(connman_test::FindNode(*m_connman, a_addr.ToStringAddrPort()), nodes[0]);
    EXPECT_EQ(m_connman->GetNodeCount(ConnectionDirection::In), 2u);
    EXPECT_EQ(m_connman->GetNodeCount(ConnectionDirection::Out), 0u);
    // Three default entries go in and two must come out, which shows that the vector is replaced
    // and not appended to.
    std::vector<CNodeStats> stats{CNodeStats{}, CNodeStats{}, CNodeStats{}};
    m_connman->GetNodeStats(stats);
    ASSERT_EQ(stats.size(), 2u) << "the old contents are cleared";
    EXPECT_EQ(stats[0].m_id, 0);
    EXPECT_EQ(stats[1].m_addr.ToStringAddr(), "127.0.0.3");
    EXPECT_EQ(stats[1].m_mapped_as, 0u);

    // Our own nonce is only ours on an unfinished outbound connection; these are inbound.
    EXPECT_TRUE(m_connman->CheckIncomingNonce(nodes[0]->GetLocalNonce()));
    // The peer has no socket; the nonce check looks only at its direction, its nonce and its
    // handshake flag. Peer a is inbound, so its own nonce passes the check above, while this
    // outbound one makes the same kind of nonce a sign of a connection to ourselves until the
    // handshake is done.
    CNode* outbound = connman_test::AddNode(*m_connman, [](NodeId id) {
        return new CNode(id, nullptr, CAddress{CService{Host("127.0.0.5"), 1}, NODE_NONE}, 0, /*local_nonce=*/0xabcdef,
                         CAddress{}, "", ConnectionType::OUTBOUND_FULL_RELAY, false);
    });
    EXPECT_FALSE(m_connman->CheckIncomingNonce(0xabcdef)) << "a connection to ourselves";
    EXPECT_TRUE(m_connman->CheckIncomingNonce(0xabcdee));
    outbound->m_successfully_connected = true;
    EXPECT_TRUE(m_connman->CheckIncomingNonce(0xabcdef)) << "the handshake is done";
    EXPECT_EQ(m_connman->GetNodeCount(ConnectionDirection::Out), 1u);
    EXPECT_EQ(m_connman->GetNodeCount(ConnectionDirection::Both), 3u);

    NetLog log;
    EXPECT_FALSE(m_connman->DisconnectNode(LookupSubNet("10.0.0.0/8")));
    EXPECT_EQ(log.Count("disconnect by"), 0u);
    EXPECT_FALSE(m_connman->DisconnectNode(NodeId{99}));
    EXPECT_FALSE(m_connman->DisconnectNode("127.0.0.9:1"));
    // DisconnectNode only marks a peer. No cycle runs from here on, so both peers stay on the
    // list, and the later calls by subnet and by id still match them and return true even though
    // they are already marked.
    EXPECT_TRUE(m_connman->DisconnectNode(a_addr.ToStringAddrPort()));
    EXPECT_EQ(log.Count("disconnect by address matched peer=0; disconnecting\n"), 1u);
    EXPECT_TRUE(m_connman->DisconnectNode(Host("127.0.0.3")));
    EXPECT_EQ(log.Count("disconnect by subnet matched peer=1; disconnecting\n"), 1u);
    EXPECT_TRUE(nodes[0]->m_disconnect_requested);
    EXPECT_TRUE(nodes[1]->m_disconnect_requested);
    EXPECT_TRUE(m_connman->DisconnectNode(LookupSubNet("127.0.0.0/8")));
    EXPECT_TRUE(m_connman->DisconnectNode(NodeId{1}));
    EXPECT_EQ(log.Count("disconnect by id peer=1; disconnecting\n"), 1u);
}

TEST_F(ConnmanQueries, ForNodeRefusals)
{
    const uint16_t port = Listen();
    RawClient a{"127.0.0.2", port};
    ASSERT_TRUE(CycleUntil([&] { return NodeCount() == 1; }));
    CNode* node = connman_test::Nodes(*m_connman).front();
    int calls = 0;
    // The comma expression counts the call and returns true, so a false result from ForNode can
    // only mean that the callback was not run. The final count of one confirms it.
    const auto count = [&](CNode*) { return ++calls, true; };
    EXPECT_FALSE(m_connman->ForNode(7, count)) << "no such peer";
    EXPECT_FALSE(m_connman->ForNode(0, count)) << "handshake not done";
    node->m_successfully_connected = true;
    EXPECT_TRUE(m_connman->ForNode(0, count));
    node->m_disconnect_requested = true;
    EXPECT_FALSE(m_connman->ForNode(0, count)) << "marked";
    EXPECT_EQ(calls, 1);
}

TEST_F(ConnmanQueries, AddressAnswerCache)
{
    const int64_t t = 1'700'000'000;
    SetMockTime(t);
    for (int i = 1; i <= 50; ++i) {
        // Recent, so that the filtered answer keeps them.
        m_addrman->Add({CAddress{CService{Host("11.0." + std::to_string(i) + ".1"), 8343}, NODE_NETWORK,
                                 NodeSeconds{std::chrono::seconds{t - 60}}}},
                       Host("12.0." + std::to_string(i) + ".1"));
    }
    // These nodes are never added to the manager. They serve only as requesters, and what sets
    // them apart is the local address they came in on and their network.
    const auto make = [&](const std::string& bind, uint16_t bind_port, ConnectionType type) {
        return std::make_unique<CNode>(0, nullptr, CAddress{CService{Host("13.0.0.1"), 1}, NODE_NONE}, 0, 0,
                                       CAddress{CService{Host(bind), bind_port}, NODE_NONE}, "", type, false);
    };
    auto first = make("127.0.0.1", 8343, ConnectionType::INBOUND);
    auto same = make("127.0.0.1", 8343, ConnectionType::INBOUND);
    auto other_port = make("127.0.0.1", 8344, ConnectionType::INBOUND);
    // Same local address and port, but come in through the onion service.
    auto onion = std::make_unique<CNode>(0, nullptr, CAddress{CService{Host("13.0.0.1"), 1}, NODE_NONE}, 0, 0,
                                         CAddress{CService{Host("127.0.0.1"), 8343}, NODE_NONE}, "",
                                         ConnectionType::INBOUND, /*inbound_onion=*/true);
    // The first request fills the cache. Its first address is banned afterwards, so that address
    // tells old from new: a cached answer still contains it, and a newly drawn one cannot.
    const auto answer = m_connman->GetAddresses(*first, 1000, 23);
    ASSERT_FALSE(answer.empty());
    // A changed table shows only in the separately cached answers.
    m_banman->Ban(static_cast<CNetAddr>(answer.front()));
    EXPECT_EQ(m_connman->GetAddresses(*same, 1000, 23), answer);
    const auto other = m_connman->GetAddresses(*other_port, 1000, 23);
    EXPECT_EQ(std::count(other.begin(), other.end(), answer.front()), 0) << "banned addresses are left out";
    const auto over_onion = m_connman->GetAddresses(*onion, 1000, 23);
    EXPECT_EQ(std::count(over_onion.begin(), over_onion.end(), answer.front()), 0) << "another network, another answer";
    // The lifetime of a cached answer lies between 21 and 27 hours. One second before 21 hours, at
    // 75,599 seconds, the old list with the banned address must still come back; at 27 hours,
    // 97,200 seconds after the fill, it must have been replaced.
    SetMockTime(t + 21 * 3600 - 1);
    EXPECT_EQ(m_connman->GetAddresses(*same, 1000, 23), answer) << "never refilled before 21 h";
    SetMockTime(t + 27 * 3600);
    const auto refilled = m_connman->GetAddresses(*same, 1000, 23);
    EXPECT_EQ(std::count(refilled.begin(), refilled.end(), answer.front()), 0) << "refilled by 27 h";
    SetMockTime(0);
}

class ConnmanLifecycle : public ConnmanFixture
{
};

TEST_F(ConnmanLifecycle, StartWithoutListeningBindsNothing)
{
    fListen = false;
    auto options = MakeOptions(125);
    // A bind is asked for on purpose: with listening off it has to be ignored, so no listening
    // socket may exist after a successful start.
    options.binds = {CService{Host("127.0.0.1"), 0}};
    CScheduler scheduler;
    ASSERT_TRUE(m_connman->Start(scheduler, options));
    EXPECT_EQ(connman_test::ListenSocketCount(*m_connman), 0u);
    m_connman->Interrupt();
    m_connman->StopThreadsAndNodes();
}

TEST_F(ConnmanLifecycle, BindFailureIsShownAndStartFails)
{
    std::vector<std::pair<std::string, unsigned int>> boxes;
    // The handler stores each message in place of a dialog. It refers to the local vector and is
    // therefore disconnected at the end of the test.
    const auto conn = uiInterface.ThreadSafeMessageBox_connect(
        [&](const bilingual_str& message, const std::string&, unsigned int style) {
            boxes.emplace_back(message.original, style);
            return false;
        });
    // The fixture's manager keeps this port open, so the second manager is certain to fail when it
    // binds the same address.
    const uint16_t taken = Listen();
    auto options = MakeOptions(125);
    options.ui_interface = &uiInterface;
    options.binds = {CService{Host("127.0.0.1"), taken}};
    CScheduler scheduler;
    auto second = std::make_unique<CConnman>(3, 4, *m_addrman, *m_netgroup, Params());
    EXPECT_FALSE(second->Start(scheduler, options));
    // Two messages are due: one for the address that could not be bound, and one because the start
    // was left without any listening port.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].first, strprintf("Unable to bind to 127.0.0.1:%u on this computer. Vorlent-Kiv Zuve is probably already running.", taken));
    EXPECT_EQ(boxes[0].second, 0x10000402u);
    EXPECT_EQ(boxes[1].first, "Failed to listen on any port. Use -listen=0 if you want this.");
    EXPECT_EQ(boxes[1].second, 0x10000402u);
    conn.disconnect();
}

TEST_F(ConnmanLifecycle, ListenPortTexts)
{
    bilingual_str error;
    CNetAddr onion;
    // The name is a valid onion address but has no socket address form, so the bind must be
    // refused for its family and leave a text in error.
    ASSERT_TRUE(onion.SetSpecial("ocrxqy7ourzxctyiapxx4ckqnk45io4k2idxm5dczccynijefrynx2ad.onion"));
    EXPECT_FALSE(ConnmanHooks::BindListenPort(*m_connman, CService{onion, 8343}, error));
    EXPECT_EQ(error.original,
              "Bind address family for ocrxqy7ourzxctyiapxx4ckqnk45io4k2idxm5dczccynijefrynx2ad.onion:8343 not supported");
}

/** The descriptors this process holds. */
size_t ProcessDescriptors()
{
    size_t n = 0;
    // Iterating opens a descriptor for the directory itself, which is counted as well. It is
    // counted in each call alike, so two results can still be compared.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator{"/proc/self/fd"}) ++n;
    return n;
}

TEST_F(ConnmanLifecycle, StopTwiceChangesNothing)
{
    // The baseline is taken before the port is opened and the client connects, so the listener,
    // the accepted socket and the client's own socket must all be closed again by the last line.
    const size_t descriptors = ProcessDescriptors();
    const uint16_t port = Listen();
    RawClient a{"127.0.0.2", port};
    ASSERT_TRUE(CycleUntil([&] { return NodeCount() == 1; }));
    m_connman->Interrupt();
    m_connman->StopThreadsAndNodes();
    EXPECT_EQ(NodeCount(), 0u);
    EXPECT_EQ(connman_test::ListenSocketCount(*m_connman), 0u);
    EXPECT_EQ(m_msgproc->Finalized(), std::vector<NodeId>{0});
    // The second round and the destructor after it find nothing left to do. The finalized list is
    // compared again at the end, since a repeated stop that finalized peer 0 twice would show
    // there.
    m_connman->Interrupt();
    m_connman->StopThreadsAndNodes();
    m_connman.reset();
    EXPECT_EQ(m_msgproc->Finalized(), std::vector<NodeId>{0});
    EXPECT_TRUE(a.SeesEof());
    // The client's socket belongs to this process too, and has to be closed before the descriptors
    // are counted.
    a.Close();
    EXPECT_EQ(ProcessDescriptors(), descriptors);
}

TEST_F(ConnmanLifecycle, AdvertisedAddressOfAConnectedPeer)
{
    // Both the flag and the table of local addresses are process-wide. The flag is saved here and
    // put back at the end; the table is emptied, so that no address of our own can be preferred to
    // the peer's view.
    const bool discover = fDiscover;
    fDiscover = true;
    {
        // The lock is held just for the clearing and is released with the block, before the
        // address functions are called.
        const std::lock_guard lock{g_maplocalhost_mutex};
        mapLocalHost.clear();
    }
    const CService seen{Host("9.9.9.9"), 4444};
    struct Case {
        ConnectionType type;
        CService expected;
    };
    // Nothing of our own is routable, so the peer's view is taken: whole from an inbound
    // peer, with our listening port from an outbound one.
    for (const Case& c : std::vector<Case>{{ConnectionType::INBOUND, seen},
                                          {ConnectionType::OUTBOUND_FULL_RELAY, CService{Host("9.9.9.9"), GetListenPort()}}}) {
        CNode node{0, nullptr, CAddress{CService{Host("5.6.7.8"), 1}, NODE_NONE}, 0, 0, CAddress{}, "", c.type, false};
        // Without a local address the result is an empty address that still carries the listening
        // port.
        EXPECT_EQ(GetLocalAddress(node), CService(CNetAddr{}, GetListenPort()));
        EXPECT_FALSE(GetLocalAddrForPeer(node)) << "no view reported yet";
        node.SetAddrLocal(seen);
        const auto got = GetLocalAddrForPeer(node);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->ToStringAddrPort(), c.expected.ToStringAddrPort());
    }
    fDiscover = discover;
}

TEST_F(ConnmanLifecycle, PendingReconnectionIsClearedBeforeTheSlots)
{
    // An outbound v2 attempt whose far end closes before a byte retires into a v1 retry
    // that holds a slot of the outbound semaphore.
    auto& slots = connman_test::OutboundSlotsOwner(*m_connman);
    // The manager is not started here, so the test puts the semaphore in place itself. With a
    // single slot, the count shows directly whether the slot is taken.
    slots = std::make_unique<CCountingSemaphore>(1);
    const uint16_t port = Listen();
    auto sock = CreateSock(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_TRUE(sock);
    const CService dest{Host("127.0.0.1"), port};
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    ASSERT_TRUE(dest.GetSockAddr(reinterpret_cast<sockaddr*>(&sa), &len));
    sock->Connect(reinterpret_cast<sockaddr*>(&sa), len);
    CNodeOptions node_opts;
    node_opts.use_v2transport = true;
    CNode* node = connman_test::AddNode(*m_connman, [&](NodeId id) {
        auto* made = new CNode(id, std::shared_ptr<Sock>{std::move(sock)}, CAddress{dest, NODE_NONE}, 0, 0, CAddress{}, "",
                               ConnectionType::OUTBOUND_FULL_RELAY, false, std::move(node_opts));
        // The grant takes the only slot and travels with the node. When the node is retired, the
        // pending retry inherits it, and the count therefore stays at 0.
        made->m_outbound_grant = CSemaphoreGrant{*slots, /*try_grab=*/true};
        return made;
    });
    // The inbound end: accepted, then dropped at once by switching the network off for it.
    ASSERT_TRUE(CycleUntil([&] { return NodeCount() == 2; }));
    // The far end may close only after the v2 side has sent something; the failure then looks like
    // a peer that does not speak v2, which is what leads to the v1 retry. The byte counter is read
    // under the send mutex that guards it.
    ASSERT_TRUE(CycleUntil([&] {
        const std::lock_guard lock{node->m_send_mutex};
        return node->m_send_bytes_total > 0;
    }));
    // The outbound node was added first, so the accepted end is the second one in the list.
    CNode* inbound = connman_test::Nodes(*m_connman)[1];
    inbound->CloseSocketDisconnect();
    ASSERT_TRUE(CycleUntil([&] { return connman_test::PendingReconnections(*m_connman) == 1; }));
    EXPECT_EQ(connman_test::SemaphoreCount(*slots), 0) << "the retry keeps the slot";
    m_connman->Interrupt();
    // A pending retry gives its slot back when it is destroyed. Stopping therefore has to clear
    // the retries while the semaphore still exists.
    m_connman->StopThreadsAndNodes();
    EXPECT_EQ(connman_test::PendingReconnections(*m_connman), 0u);
    m_connman.reset(); // ASan sees any post into a freed semaphore
}

} // namespace

namespace {

/** A message processor whose calls the test scripts; it records the ids in call order. */
class ScriptedMsgProc final : public NetEventsInterface
{
public:
    void InitializeNode(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasAllDesirableServiceFlags(ServiceFlags) const override { return true; }
    bool ProcessMessages(CNode* node, std::atomic<bool>&) override
    {
        {
            // The lock ends with this block, before on_process is called. The script may stop at a
            // gate, and if the mutex were still held, AwaitProcessed and Processed would block the
            // very thread that is to open it.
            const std::lock_guard lock{m_mutex};
            m_processed.push_back(node->GetId());
        }
        m_cond.notify_all();
        // Without a script the answer is false, which means no further work for this peer.
        return on_process ? on_process(node) : false;
    }
    bool SendMessages(CNode* node) override
    {
        const std::lock_guard lock{m_mutex};
        m_sent.push_back(node->GetId());
        return false;
    }
    std::vector<NodeId> Processed()
    {
        // A copy is returned, so the caller can go through it while the handler thread goes on
        // recording.
        const std::lock_guard lock{m_mutex};
        return m_processed;
    }
    std::vector<NodeId> Sent()
    {
        const std::lock_guard lock{m_mutex};
        return m_sent;
    }
    /** Blocks until at least n calls of ProcessMessages were made. */
    void AwaitProcessed(size_t n)
    {
        std::unique_lock lock{m_mutex};
        // The condition is checked before sleeping and after each wake, so calls made earlier
        // count and a spurious wake does no harm.
        m_cond.wait(lock, [&] { return m_processed.size() >= n; });
    }

    // Read without a lock, so it must be set before the handler thread starts and left alone while
    // that thread runs.
    std::function<bool(CNode*)> on_process;

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<NodeId> m_processed;
    std::vector<NodeId> m_sent;
};

/** A latch the scripted processor can stop at until the test lets it go. */
class Gate
{
public:
    void Wait()
    {
        std::unique_lock lock{m_mutex};
        // Once opened, the gate stays open: a later Wait returns at once, and an Open that comes
        // before the Wait is not lost.
        m_cond.wait(lock, [&] { return m_open; });
    }
    void Open()
    {
        {
            const std::lock_guard lock{m_mutex};
            m_open = true;
        }
        m_cond.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open{false};
};

class ConnmanThreads : public ConnmanFixture
{
public:
    /** n idle peers without sockets, with the handshake done. */
    std::vector<CNode*> AddPeers(int n)
    {
        std::vector<CNode*> out;
        for (int i = 0; i < n; ++i) {
            out.push_back(connman_test::AddNode(*m_connman, [&](NodeId id) {
                // The ports 1000, 1001 and so on give the peers different addresses. The returned
                // pointers do not own the nodes, which belong to the manager.
                auto* node = new CNode(id, nullptr, CAddress{CService{Host("127.0.0.2"), uint16_t(1000 + i)}, NODE_NONE}, 0, 0,
                                       CAddress{}, "", ConnectionType::INBOUND, false);
                node->m_successfully_connected = true;
                return node;
            }));
        }
        return out;
    }
    // Call this before AddPeers, so that the peers are initialized and finalized by the same
    // processor.
    void UseProcessor()
    {
        auto options = MakeOptions(125);
        options.msgproc = &proc;
        m_connman->ApplyOptions(options);
    }
    // The proc member is destroyed before the base class and the manager it holds. Peers still
    // present at that point would otherwise be finalized through a dead processor.
    ~ConnmanThreads() override
    {
        // The peers are finalized with this processor, while it still lives.
        m_connman->StopNodes();
    }

    ScriptedMsgProc proc;
};

TEST_F(ConnmanThreads, TwoWakesDuringAPassGiveOneExtraPass)
{
    Gate gate;
    std::atomic<int> calls{0};
    proc.on_process = [&](CNode*) {
        // Only the first call stops at the gate; later ones pass through, so the second pass is
        // not held.
        if (calls++ == 0) gate.Wait(); // hold the first pass
        return false;
    };
    UseProcessor();
    AddPeers(1);
    std::thread handler{[&] { connman_test::RunMessageHandler(*m_connman); }};
    // The handler is now known to be inside its first pass, so both wakes arrive while it is busy
    // and not while it waits. They set one pending flag, which holds no count.
    proc.AwaitProcessed(1);
    m_connman->WakeMessageHandler();
    m_connman->WakeMessageHandler();
    EXPECT_TRUE(connman_test::WakePending(*m_connman));
    gate.Open();
    // The second pass starts with the two wakes spent on one skipped wait.
    proc.AwaitProcessed(2);
    // The wait before the second pass used up the flag, so nothing is left to trigger a third one.
    EXPECT_FALSE(connman_test::WakePending(*m_connman));
    // The handler is waiting by now and ends only when interrupted, so this has to come before
    // join. Joining also makes sure that the thread no longer uses the local gate and counter.
    m_connman->Interrupt();
    handler.join();
}

TEST_F(ConnmanThreads, OnlyAPeerThatHasMoreAndMaySendSkipsTheWait)
{
    struct Peer {
        bool more, paused;
    };
    struct Case {
        const char* name;
        std::vector<Peer> peers;
        bool next_pass_at_once;
    };
    // The next pass follows at once if at least one peer both reports more work and may send. In
    // the row with two peers that have more, the paused one does not count, and the other is
    // enough on its own.
    const std::vector<Case> cases{
        {"no peers", {}, false},
        {"nothing more", {{false, false}}, false},
        {"more to process", {{true, false}}, true},
        {"more, but its send side is paused", {{true, true}}, false},
        {"paused beside an idle peer", {{true, true}, {false, false}}, false},
        {"paused beside one with more", {{true, true}, {true, false}}, true},
        {"paused, with nothing more", {{false, true}}, false},
    };
    UseProcessor();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto nodes = AddPeers(int(c.peers.size()));
        proc.on_process = [&](CNode* node) {
            const size_t i = std::find(nodes.begin(), nodes.end(), node) - nodes.begin();
            // The pause flag is set during processing, so it is already in force when the pass
            // decides whether this peer's remaining work counts.
            node->m_pause_send = c.peers.at(i).paused;
            return c.peers[i].more;
        };
        const size_t sent_before = proc.Sent().size();
        EXPECT_EQ(connman_test::MessageHandlerPass(*m_connman), std::optional<bool>{c.next_pass_at_once});
        EXPECT_EQ(proc.Sent().size() - sent_before, c.peers.size()) << "every peer still gets its send pass";
        // The row's peers are removed before the next row adds its own. Otherwise they would take
        // part in its pass and would not be found among its nodes.
        for (CNode* node : nodes) node->m_disconnect_requested = true;
        connman_test::DisconnectNodes(*m_connman);
    }
}

TEST_F(ConnmanThreads, InterruptDuringProcessingSkipsThatSendPass)
{
    proc.on_process = [&](CNode*) {
        // The interrupt comes in the middle of a peer's turn. The true returned afterwards must
        // not bring another pass, the other two peers are not visited, and even the current peer
        // gets no send call.
        m_connman->Interrupt();
        return true;
    };
    UseProcessor();
    AddPeers(3);
    std::thread handler{[&] { connman_test::RunMessageHandler(*m_connman); }};
    handler.join(); // returns by itself once interrupted
    EXPECT_EQ(proc.Processed().size(), 1u);
    EXPECT_TRUE(proc.Sent().empty());
}

TEST_F(ConnmanThreads, MarkedPeersAreSkippedAndTheOrderChanges)
{
    const int passes = 30;
    std::atomic<int> calls{0};
    proc.on_process = [&](CNode*) {
        // Five peers less the marked one make 4 calls per pass, so call 30 * 4 = 120 is the last
        // one of the thirtieth pass. Interrupting there ends the loop with complete passes only.
        if (++calls == passes * 4) m_connman->Interrupt();
        return true; // more work: no waiting between passes
    };
    UseProcessor();
    auto peers = AddPeers(5);
    // Marked before the handler starts, so the peer must be missing from the very first pass on.
    peers[2]->m_disconnect_requested = true;
    std::thread handler{[&] { connman_test::RunMessageHandler(*m_connman); }};
    handler.join();
    const auto processed = proc.Processed();
    ASSERT_EQ(processed.size(), size_t(passes * 4));
    EXPECT_EQ(std::count(processed.begin(), processed.end(), peers[2]->GetId()), 0);
    std::set<std::vector<NodeId>> orders;
    for (int p = 0; p < passes; ++p) {
        // Calls are recorded in order, so pass p covers the entries from p * 4 to p * 4 + 3; pass
        // 2, for example, is entries 8 to 11. Sorting a copy checks who was visited, while the
        // unsorted order goes into the set.
        std::vector<NodeId> order(processed.begin() + p * 4, processed.begin() + p * 4 + 4);
        std::vector<NodeId> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<NodeId>{0, 1, 3, 4})) << "each pass visits every unmarked peer once";
        orders.insert(order);
    }
    // Four peers can be visited in 24 orders, so thirty random draws that all agree are
    // practically impossible.
    EXPECT_GT(orders.size(), 1u) << "the visiting order is drawn anew per pass";
    // Every processed peer got its send pass, except the one whose call raised the interrupt.
    EXPECT_EQ(proc.Sent().size(), processed.size() - 1);
}

} // namespace
