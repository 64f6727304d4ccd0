// A hostile raw v1 peer against one in-process node: the handshake's gates, its version
// rules and the feature messages out of their window.

#include <test/net/peerman_test_util.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace peerman_test;

namespace {


// Each test builds a node with MakeNode, opens a WirePeer to it and hand-writes the payloads it
// sends. The node advances only as StepUntil, Await or Step drives it, so a test sends first and
// then steps until a frame, a log line or a state change shows the result. Checks that something
// did not happen come after such a wait, because before it they would hold trivially. Results are
// read from three places: the frames the peer received, the captured log, and the CNode together
// with the view that TestPeerView gives of the peer's record.
class EvilPeerTest : public ::testing::Test
{
protected:
    // Runs even after a failed ASSERT has ended a test early, so a clock mocked by one test cannot
    // leak into the next.
    void TearDown() override { SetMockTime(0); }

    std::unique_ptr<TestPeerNode> MakeNode(PeerManager::Options opts = {}, NetPermissionFlags perms = NetPermissionFlags::None)
    {
        // Without the encrypted transport on offer, so that any first message is read as v1.
        return std::make_unique<TestPeerNode>("127.0.0.1", 500, opts, V1_SERVICES, perms);
    }

    /** The node's only peer, once it is listed. */
    static CNode* Listed(TestPeerNode& node)
    {
        StepUntil({&node}, [&] { return node.Nodes().size() == 1; }, STEPS);
        return node.OnlyNode();
    }
};

// The thresholds can be read off the rows: 31800 is the lowest accepted version, the alert goes to
// versions up to 70012, sendcmpct starts at 70014 and the feature messages at 70016. Each limit
// has a row on either side of it.
TEST_F(EvilPeerTest, VersionRulesByPeerVersion)
{
    struct Row {
        int32_t version;
        // When false, the peer is dropped without a single frame and the remaining columns are not
        // read.
        bool accepted;
        bool alert;
        bool features; // wtxidrelay and sendaddrv2
        bool sendcmpct;
        // The lower of the peer's version and 70016, so 80000 gives 70016 while 70015 stays 70015.
        int common;
    };
    const Row rows[]{
        {31799, false, false, false, false, 0},       {31800, true, true, false, false, 31800},
        {70012, true, true, false, false, 70012},     {70013, true, false, false, false, 70013},
        {70014, true, false, false, true, 70014},     {70015, true, false, false, true, 70015},
        {70016, true, false, true, true, 70016},      {80000, true, false, true, true, 70016},
    };
    // One node, a peer of its own source address per row.
    LogLines log;
    auto node = MakeNode();
    int source{10};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.version);
        WirePeer peer{strprintf("127.0.0.%d", source++), *node};
        VersionFields fields;
        fields.version = row.version;
        peer.Send("version", fields.Payload());
        CNode* in = nullptr;
        // The predicate also assigns the pointer, so a successful wait leaves it set to the CNode
        // of this row's peer, not one left from an earlier row.
        ASSERT_TRUE(StepUntil({node.get()}, [&] { return (in = node->NodeOf(peer)) != nullptr; }, STEPS));
        // Copied now because a rejected row waits for the connection to close, after which the
        // CNode must not be touched; the log check needs only the number.
        const NodeId id = in->GetId();
        if (!row.accepted) {
            // The connection goes with its CNode.
            ASSERT_TRUE(StepUntil({node.get()}, [&] { return peer.Poll(); }, STEPS));
            EXPECT_TRUE(log.Has(strprintf("peer=%d using obsolete version %i; disconnecting", id, row.version)));
            // The version is judged before the node answers, so an obsolete peer does not even get
            // our version.
            EXPECT_TRUE(peer.Reader().Frames().empty());
            continue;
        }
        ASSERT_TRUE(Await(*node, peer, "verack"));
        EXPECT_EQ(peer.Reader().Count("alert"), row.alert ? 1U : 0U);
        if (row.alert) {
            EXPECT_EQ(peer.Reader().Find("alert")->payload.size(), 167U);
        }
        // Feature messages go out ahead of the verack, so once the verack is here a count of zero
        // is final.
        EXPECT_EQ(peer.Reader().Count("wtxidrelay"), row.features ? 1U : 0U);
        EXPECT_EQ(peer.Reader().Count("sendaddrv2"), row.features ? 1U : 0U);
        EXPECT_EQ(in->GetCommonVersion(), row.common);
        // The raw version is kept beside the clamped one: for the last row this is 80000 while the
        // common version is 70016.
        EXPECT_EQ(in->m_version.load(), row.version);
        peer.Send("verack");
        // The ping follows the peer's verack and serves as a marker. Counting sendcmpct straight
        // after sending the verack would find zero in every row, whether or not one was on its
        // way.
        ASSERT_TRUE(Await(*node, peer, "ping"));
        EXPECT_EQ(peer.Reader().Count("sendcmpct"), row.sendcmpct ? 1U : 0U);
        // Pings carry a nonce above version 60000.
        EXPECT_EQ(peer.Reader().Find("ping")->payload.size(), row.common > 60000 ? 8U : 0U);
    }
}

// A version may end after the receiver's address. What the tail would have carried falls back to
// defaults: start height -1, an empty user agent, and transactions wanted, just as if the relay
// flag had been set.
TEST_F(EvilPeerTest, ShortestVersionAndTheOptionalTail)
{
    auto node = MakeNode();
    WirePeer peer{"127.0.0.5", *node};
    // Fields 1 to 6 only: 46 bytes.
    const std::string payload = VersionFields{}.Payload().substr(0, 46);
    // 4 bytes of version, 8 of services, 8 of time, then 8 + 16 + 2 for the receiver's services,
    // address and port make 46. Should the layout of VersionFields change, this cut would no
    // longer fall on a field boundary.
    ASSERT_EQ(payload.size(), 46U);
    peer.Send("version", payload);
    ASSERT_TRUE(Await(*node, peer, "verack"));
    CNode* in = node->OnlyNode();
    const auto view = node->m_peerman->TestPeerView(in->GetId());
    EXPECT_EQ(view->start_height, -1);
    EXPECT_TRUE(view->txs_wanted);
    EXPECT_TRUE(in->m_relays_txs);
    // The cleaned user agent is guarded by this mutex, unlike the atomics read through load().
    const std::lock_guard lock{in->m_subver_mutex};
    EXPECT_EQ(in->m_clean_subver, "");
}

// The limit is inclusive: 256 bytes are accepted and 257 make the read throw. As the version
// number is stored only after a complete read, the failed attempt leaves it at 0 and the next
// version message counts as the first.
TEST_F(EvilPeerTest, OverlongUserAgentFailsTheReadAndLeavesThePeerUnversioned)
{
    LogLines log;
    auto node = MakeNode();
    WirePeer peer{"127.0.0.5", *node};
    // Two agents, 256 and 257 bytes: the CompactSize of both is 0xfd and two bytes.
    const auto payload_with = [&](size_t len) {
        // The first 80 bytes end right before the user agent: 46 up to the receiver's port, 26 for
        // the sender's services, address and port, and 8 for the nonce.
        std::string p = VersionFields{}.Payload().substr(0, 80);
        p += "\xfd";
        // The length is little-endian, low byte first: 257 becomes 01 01 and 256 becomes 00 01.
        p.push_back(static_cast<char>(len & 0xff));
        p.push_back(static_cast<char>(len >> 8));
        p += std::string(len, 'a');
        // Four bytes of start height 0 and the relay flag 1. The explicit length 5 is needed
        // because the literal begins with a zero byte, which would otherwise end the string at
        // once.
        p += std::string("\x00\x00\x00\x00\x01", 5);
        return p;
    };
    peer.Send("version", payload_with(257));
    CNode* in = Listed(*node);
    // The size in the log line is that of the whole payload: 80 + 3 + 257 + 5 = 345.
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return log.Has("ProcessMessages(version, 345 bytes): Exception 'String length limit exceeded'"); }, STEPS));
    EXPECT_EQ(in->m_version.load(), 0);
    // Our version is the answer to a version that was read in full, so the failed one brings none.
    EXPECT_FALSE(peer.Has("version"));
    // Unversioned, it may try again; 256 bytes pass.
    peer.Send("version", payload_with(256));
    ASSERT_TRUE(Await(*node, peer, "verack"));
    const std::lock_guard lock{in->m_subver_mutex};
    EXPECT_EQ(in->m_clean_subver, std::string(256, 'a'));
}

// Walks one connection through three phases. Before the version, other messages are dropped with a
// log line; between version and verack a few are handled and the rest are logged as unsupported;
// after the verack an unknown type is merely logged. None of the phases ends the connection.
TEST_F(EvilPeerTest, GatesBeforeVersionAndBeforeVerack)
{
    LogLines log;
    auto node = MakeNode();
    WirePeer peer{"127.0.0.5", *node};
    peer.Send("ping", std::string(8, '\1'));
    CNode* in = Listed(*node);
    ASSERT_TRUE(StepUntil({node.get()}, [&] {
        return log.Has(strprintf("non-version message before version handshake. Message \"ping\" from peer=%d", in->GetId()));
    }, STEPS));
    peer.Send("version", VersionFields{}.Payload());
    ASSERT_TRUE(Await(*node, peer, "verack"));
    peer.Send("ping", std::string(8, '\2'));
    // sendheaders and sendcmpct pass before the verack as after it.
    peer.Send("sendheaders");
    // One byte asking for high-bandwidth announcements, then compact block version 2 as a
    // little-endian 64-bit number.
    peer.Send("sendcmpct", std::string("\x01\x02\x00\x00\x00\x00\x00\x00\x00", 9));
    // Message types are matched with their case, so this is an unknown type and not a repeated
    // version. It is sent last so that its log line shows the messages before it have had their
    // turn.
    peer.Send("VERSION", VersionFields{}.Payload());
    ASSERT_TRUE(StepUntil({node.get()}, [&] {
        return log.Has(strprintf("Unsupported message \"ping\" prior to verack from peer=%d", in->GetId())) &&
               node->m_peerman->TestPeerView(in->GetId())->provides_compact &&
               log.Has(strprintf("Unsupported message \"VERSION\" prior to verack from peer=%d", in->GetId()));
    }, STEPS));
    const auto view = node->m_peerman->TestPeerView(in->GetId());
    EXPECT_TRUE(view->wants_headers);
    EXPECT_TRUE(view->wants_hb_compact);
    EXPECT_TRUE(in->m_compact_hb_from);
    // Both pings were dropped rather than kept for later: each has its own log line by now and
    // neither was answered.
    EXPECT_FALSE(peer.Has("pong"));
    peer.Send("verack");
    ASSERT_TRUE(Await(*node, peer, "ping"));
    // The same bytes as before the verack now reach the check for unknown types, which gives a
    // different log line.
    peer.Send("VERSION", VersionFields{}.Payload());
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return log.Has(strprintf("Unknown command \"VERSION\" from peer=%d", in->GetId())); }, STEPS));
    EXPECT_FALSE(in->m_disconnect_requested);
}

// Each row sends one message after a completed handshake. The three feature negotiations cost the
// peer its connection at this point, a repeated version or verack is only logged, and sendheaders
// and sendcmpct remain allowed. None of them marks the peer for discouragement.
TEST_F(EvilPeerTest, RepeatedHandshakeMessagesAndFeatureMessagesOutOfTheirWindow)
{
    struct Row {
        std::string type;
        std::string payload;
        // Empty when the message is legitimate here and no particular log line is looked for.
        std::optional<std::string> line; // %d is the peer id
        bool disconnects;
    };
    const Row rows[]{
        {"version", VersionFields{}.Payload(), "redundant version message from peer=%d", false},
        {"verack", "", "ignoring redundant verack message from peer=%d", false},
        {"wtxidrelay", "", "wtxidrelay received after verack from peer=%d; disconnecting", true},
        {"sendaddrv2", "", "sendaddrv2 received after verack from peer=%d; disconnecting", true},
        {"sendtxrcncl", std::string(12, '\1'), "sendtxrcncl received after verack from peer=%d; disconnecting", true},
        {"sendheaders", "", std::nullopt, false},
        {"sendcmpct", std::string("\x00\x02\x00\x00\x00\x00\x00\x00\x00", 9), std::nullopt, false},
    };
    PeerManager::Options opts;
    // With reconciliation off the node logs sendtxrcncl as ignored, as FeatureMessagesBeforeVerack
    // shows. The row for it needs the rule about its timing, so the feature has to be on.
    opts.tx_reconciliation = true;
    LogLines log;
    auto node = MakeNode(opts);
    int source{10};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        WirePeer peer{strprintf("127.0.0.%d", source++), *node};
        CNode* in = RawHandshake(*node, peer);
        ASSERT_NE(in, nullptr);
        // Drops the frames of the handshake itself, in which our own version would make the check
        // for a second version below fail.
        peer.Reader().Clear();
        peer.Send(row.type, row.payload);
        // A marker behind the message under test: messages are handled in order, so its pong
        // proves that the message was processed and that the peer is still served.
        peer.Send("ping", std::string(8, '\7'));
        if (row.disconnects) {
            // Waits for the flag and not for the closed socket, because the checks below still
            // read the CNode and the peer's record.
            ASSERT_TRUE(StepUntil({node.get()}, [&] { return in->m_disconnect_requested.load(); }, STEPS));
        } else {
            ASSERT_TRUE(Await(*node, peer, "pong"));
            EXPECT_FALSE(peer.Has("version"));
        }
        if (row.line) {
            EXPECT_EQ(log.Count(strprintf(*row.line, in->GetId())), 1U);
        }
        EXPECT_FALSE(node->m_peerman->TestPeerView(in->GetId())->discourage_pending);
    }
}

// Inside the window the same messages are judged by content: wtxidrelay needs a common version of
// at least 70016 and counts once, and sendtxrcncl needs reconciliation to be enabled on our side.
TEST_F(EvilPeerTest, FeatureMessagesBeforeVerack)
{
    LogLines log;
    auto node = MakeNode();
    WirePeer old_peer{"127.0.0.5", *node};
    VersionFields old_fields;
    old_fields.version = 70015;
    old_peer.Send("version", old_fields.Payload());
    ASSERT_TRUE(Await(*node, old_peer, "verack"));
    old_peer.Send("wtxidrelay");
    // Taken while the old peer is the only connection; the second peer is later recognised as the
    // node that differs from this one.
    CNode* in = node->OnlyNode();
    ASSERT_TRUE(StepUntil({node.get()}, [&] {
        return log.Has(strprintf("ignoring wtxidrelay due to old common version=70015 from peer=%d", in->GetId()));
    }, STEPS));
    EXPECT_FALSE(node->m_peerman->TestPeerView(in->GetId())->wtxid_relay_on);

    WirePeer peer{"127.0.0.6", *node};
    peer.Send("version", VersionFields{}.Payload());
    peer.Send("wtxidrelay");
    peer.Send("wtxidrelay");
    // Asks for high bandwidth, but with compact block version 1. The request must not take effect
    // on its own when the version is refused.
    peer.Send("sendcmpct", std::string("\x01\x01\x00\x00\x00\x00\x00\x00\x00", 9));
    peer.Send("sendtxrcncl", std::string(12, '\1'));
    ASSERT_TRUE(Await(*node, peer, "verack"));
    CNode* second = nullptr;
    ASSERT_TRUE(StepUntil({node.get()}, [&] {
        for (CNode* n : node->Nodes()) {
            if (n != in) second = n;
        }
        // The sendtxrcncl line belongs to the last message sent, so once it appears the sendcmpct
        // before it has been handled too and the checks for unchanged state mean something.
        return second && log.Has(strprintf("ignoring duplicate wtxidrelay from peer=%d", second->GetId())) &&
               log.Has(strprintf("sendtxrcncl from peer=%d ignored, as our node does not have txreconciliation enabled", second->GetId()));
    }, STEPS));
    const auto view = node->m_peerman->TestPeerView(second->GetId());
    EXPECT_TRUE(view->wtxid_relay_on);
    // A compact block version other than 2 changes nothing.
    EXPECT_FALSE(view->provides_compact);
    EXPECT_FALSE(second->m_compact_hb_from);
    // Three wtxidrelay messages arrived in total, yet the count is 1: the old peer's was ignored
    // and so was the duplicate.
    EXPECT_EQ(node->m_peerman->TestCounters().wtxid_relay_peers, 1);
}

TEST_F(EvilPeerTest, ThrowingHandlerIsLoggedAndNotPunished)
{
    LogLines log;
    // Declared ahead of the node, so it is destroyed after it and outlives everything the node
    // captures.
    CaptureRecorder rec;
    PeerManager::Options opts;
    opts.message_capture = true;
    auto node = MakeNode(opts);
    WirePeer peer{"127.0.0.5", *node};
    CNode* in = RawHandshake(*node, peer);
    ASSERT_NE(in, nullptr);
    // One byte short of the 8-byte nonce, so reading it throws. The well-formed ping behind it
    // shows that the connection goes on with the next message.
    peer.Send("ping", std::string(7, '\1'));
    peer.Send("ping", std::string(8, '\3'));
    ASSERT_TRUE(Await(*node, peer, "pong"));
    EXPECT_EQ(log.Count("ProcessMessages(ping, 7 bytes): Exception '"), 1U);
    EXPECT_FALSE(node->m_peerman->TestPeerView(in->GetId())->discourage_pending);
    EXPECT_FALSE(in->m_disconnect_requested);
    // Captured before it was handled, although the handler threw.
    size_t short_pings{0};
    // The condition is a bool, so each matching entry adds 1 and all others add 0.
    for (const auto& e : rec.Entries()) short_pings += e.incoming && e.type == "ping" && e.payload.size() == 7;
    EXPECT_EQ(short_pings, 1U);
}

// The node recognises itself by the nonce it put into an outbound version. The far end of that
// outbound connection only supplies the nonce and never answers, so the handshake is still pending
// when the nonce comes back on the inbound connection.
TEST_F(EvilPeerTest, SelfConnectionIsDroppedWithoutAVersion)
{
    LogLines log;
    auto node = MakeNode();
    net_test::TestListener listener{net_test::TestListener::Tcp("127.0.0.3")};
    node->Connect("127.0.0.3", listener.Port(), ConnectionType::OUTBOUND_FULL_RELAY);
    WirePeer far{listener.AcceptOne()};
    ASSERT_TRUE(Await(*node, far, "version"));
    CNode* out = node->OnlyNode();
    // Our own version comes back in through our listener.
    VersionFields echo;
    echo.nonce = out->GetLocalNonce();
    WirePeer mirror{"127.0.0.5", *node};
    mirror.Send("version", echo.Payload());
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return mirror.Poll(); }, STEPS));
    // The text stops after the colon because the peer's source port is not fixed.
    EXPECT_TRUE(log.Has("connected to self at 127.0.0.5:"));
    EXPECT_TRUE(mirror.Reader().Frames().empty());
}

TEST_F(EvilPeerTest, OutboundVersionWaitsForOursAndPassesBeforeTheHandshakeSendNothingElse)
{
    auto node = MakeNode();
    net_test::TestListener listener{net_test::TestListener::Tcp("127.0.0.3")};
    node->Connect("127.0.0.3", listener.Port(), ConnectionType::OUTBOUND_FULL_RELAY);
    WirePeer far{listener.AcceptOne()};
    CNode* out = node->OnlyNode();
    ASSERT_NE(out, nullptr);
    // The far side speaks first; until our version went out its version stays queued.
    far.Send("version", VersionFields{}.Payload());
    ASSERT_TRUE(StepUntil({node.get()}, [&] {
        // Runs the socket side alone from within the predicate, which takes in the bytes without a
        // message pass. The byte counter shows that the far version has arrived, not that it was
        // handled.
        connman_test::SocketHandler(*node->m_connman, std::chrono::milliseconds{0});
        return out->m_recv_bytes_total > 0;
    }, STEPS));
    {
        std::atomic<bool> interrupt{false};
        // Held for the direct call into message processing; the enclosing block releases it before
        // Await steps the node again.
        const std::lock_guard lock{NetEventsInterface::g_msgproc_mutex};
        EXPECT_FALSE(node->m_peerman->ProcessMessages(out, interrupt));
        EXPECT_EQ(out->m_version.load(), 0);
    }
    ASSERT_TRUE(Await(*node, far, "verack"));
    // The full list in order. There is no sendcmpct because the far side has not sent its verack.
    EXPECT_EQ(far.Reader().Types(), (std::vector<std::string>{"version", "wtxidrelay", "sendaddrv2", "verack", "getaddr"}));

    // An inbound peer that says nothing hears nothing.
    WirePeer quiet{"127.0.0.5", *node};
    StepUntil({node.get()}, [&] { return node->Nodes().size() == 2; }, STEPS);
    // Twenty passes give the node ample opportunity to speak first; silence right after the
    // connection would show little.
    for (int i = 0; i < 20; ++i) node->Step();
    EXPECT_FALSE(quiet.Poll());
    EXPECT_TRUE(quiet.Reader().Frames().empty());
}

// A peer that serves only recent blocks is acceptable while our tip is recent enough. The mocked
// clock is placed 143 * 600 = 85800 or 144 * 600 = 86400 seconds after the tip, on either side of
// the limit.
TEST_F(EvilPeerTest, OutboundPeerWithRecentBlocksOnly)
{
    for (const bool recent_tip : {true, false}) {
        SCOPED_TRACE(recent_tip);
        LogLines log;
        auto node = MakeNode();
        const int64_t tip_time{ChainNow() - 60};
        // 143 spacings still count as recent, 144 do not.
        SetMockTime(tip_time + (recent_tip ? 143 : 144) * 600);
        net_test::TestListener listener{net_test::TestListener::Tcp("127.0.0.3")};
        node->Connect("127.0.0.3", listener.Port(), ConnectionType::OUTBOUND_FULL_RELAY);
        WirePeer far{listener.AcceptOne()};
        ASSERT_TRUE(Await(*node, far, "version"));
        VersionFields fields;
        // 1024 + 8 = 1032, which is the 00000408 of the log line; the expected 00000009 is
        // NODE_NETWORK (1) plus NODE_WITNESS (8).
        fields.services = NODE_NETWORK_LIMITED | NODE_WITNESS;
        far.Send("version", fields.Payload());
        CNode* out = node->OnlyNode();
        if (recent_tip) {
            ASSERT_TRUE(Await(*node, far, "verack"));
            EXPECT_TRUE(out->m_has_desirable_services);
        } else {
            ASSERT_TRUE(StepUntil({node.get()}, [&] { return out->m_disconnect_requested.load(); }, STEPS));
            EXPECT_TRUE(log.Has(strprintf("peer=%d does not offer the expected services (00000408 offered, 00000009 expected); disconnecting",
                                          out->GetId())));
        }
        // With an old tip the limited flag no longer lowers the demand, so it falls back to 9. A
        // peer offering nothing faces 9 in both rounds.
        EXPECT_EQ(node->m_peerman->GetDesirableServiceFlags(NODE_NETWORK_LIMITED), recent_tip ? 1032 : 9);
        EXPECT_EQ(node->m_peerman->GetDesirableServiceFlags(NODE_NONE), 9);
    }
}

// The permission makes the node offer bloom filters to this peer. Under BIP 37 a peer that
// declined relay can still turn it on by loading a filter, so the relay state has to exist
// although no transactions are wanted yet.
TEST_F(EvilPeerTest, BloomOfferedGivesTxRelayStateWithoutTransactions)
{
    auto node = MakeNode({}, NetPermissionFlags::BloomFilter);
    WirePeer peer{"127.0.0.5", *node};
    VersionFields fields;
    fields.relay = false;
    peer.Send("version", fields.Payload());
    ASSERT_TRUE(Await(*node, peer, "verack"));
    CNode* in = node->OnlyNode();
    const auto view = node->m_peerman->TestPeerView(in->GetId());
    EXPECT_TRUE(view->offered_services & NODE_BLOOM);
    EXPECT_TRUE(view->has_tx_relay);
    EXPECT_FALSE(view->txs_wanted);
    EXPECT_FALSE(in->m_relays_txs);
}

// A CNode that was never registered with the peer manager has no record under its id. Both passes
// must notice that and return false without doing any work.
TEST_F(EvilPeerTest, SendPassWithoutAPeerRecord)
{
    auto node = MakeNode();
    CNode stranger{999, nullptr, CAddress{}, 0, 0, CAddress{}, "", ConnectionType::OUTBOUND_FULL_RELAY, false};
    const std::lock_guard lock{NetEventsInterface::g_msgproc_mutex};
    EXPECT_FALSE(node->m_peerman->SendMessages(&stranger));
    std::atomic<bool> interrupt{false};
    EXPECT_FALSE(node->m_peerman->ProcessMessages(&stranger, interrupt));
    EXPECT_FALSE(node->m_peerman->TestPeerView(999));
}

TEST_F(EvilPeerTest, FinalizingTheLastPeerLeavesEveryCounterAtZero)
{
    auto node = MakeNode();
    {
        // The inner block closes both sockets at its end, which is what leads the node to remove
        // the two peers.
        WirePeer one{"127.0.0.5", *node};
        WirePeer two{"127.0.0.6", *node};
        ASSERT_NE(RawHandshake(*node, one), nullptr);
        EXPECT_EQ(node->m_peerman->TestCounters().wtxid_relay_peers, 0); // the raw peer sent none
        two.Send("version", VersionFields{}.Payload());
        two.Send("wtxidrelay");
        ASSERT_TRUE(Await(*node, two, "verack"));
        ASSERT_TRUE(StepUntil({node.get()}, [&] { return node->m_peerman->TestCounters().wtxid_relay_peers == 1; }, STEPS));
        EXPECT_EQ(node->m_peerman->TestCounters().peers, 2U);
    }
    // Removal happens while the node is stepped, so the counters are read only after the last
    // record is gone. The wtxid count, for one, has to come back from 1 to 0.
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return node->m_peerman->TestCounters().peers == 0; }, STEPS));
    const PeerManagerCounters c = node->m_peerman->TestCounters();
    EXPECT_EQ(c.sync_states, 0U);
    EXPECT_EQ(c.wtxid_relay_peers, 0);
    EXPECT_EQ(c.num_preferred_download_peers, 0);
    EXPECT_EQ(c.blocks_in_flight, 0U);
    node->m_peerman->UpdateLastBlockAnnounceTime(4242, 7); // unknown: nothing happens
}

} // namespace
