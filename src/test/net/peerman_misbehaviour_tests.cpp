// Misbehaviour marks and their punishment at the next send pass, and the block rule.

#include <test/net/net_test_util.h>
#include <test/net/netns_child.h>
#include <test/net/peerman_test_util.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace peerman_test;

namespace {


// Puts misbehaviour marks on connected peers, through the direct test hook, an oversized addr
// message or the block rule, then steps the node so that a send pass acts on them. Outcomes are
// read from the captured log, the ban manager, the pending flag and the far end of the socket. The
// log capture starts before the marks are made, or their lines would be missed. Expected
// disconnections are awaited with StepUntil, while peers that must stay connected get a fixed
// number of steps.
class MisbehaviourTest : public ::testing::Test
{
protected:
    // The mock clock is shared by the whole process; zero hands it back to real time, so no test
    // inherits another's clock.
    void TearDown() override { SetMockTime(0); }

    /** An outbound connection of the type to a test listener, through the handshake. */
    static CNode* Outbound(TestPeerNode& node, const net_test::TestListener& listener, ConnectionType type,
                           std::unique_ptr<WirePeer>& far)
    {
        node.Connect("127.0.0.3", listener.Port(), type);
        // The caller owns the far end, which keeps the connection open after this helper returns.
        far = std::make_unique<WirePeer>(listener.AcceptOne());
        CNode* out = node.OnlyNode();
        // The connecting side speaks first, so the node's version must arrive before the far end
        // replies. Null means that it did not come within STEPS.
        if (!out || !StepUntil({&node}, [&] { return far->Has("version"); }, STEPS)) return nullptr;
        far->Send("version", VersionFields{}.Payload());
        far->Send("verack");
        StepUntil({&node}, [&] { return out->m_successfully_connected.load(); }, STEPS);
        return out;
    }
};

TEST_F(MisbehaviourTest, LocalPeerIsDisconnectedButNotDiscouraged)
{
    LogLines log;
    TestPeerNode node{"127.0.0.1", 700, {}, V1_SERVICES};
    WirePeer peer{"127.0.0.5", node};
    CNode* in = RawHandshake(node, peer);
    ASSERT_NE(in, nullptr);
    const NodeId id = in->GetId();
    // An empty message leaves no colon after the id; two marks before one pass punish once.
    node.m_peerman->UnitTestMisbehaving(id);
    node.m_peerman->UnitTestMisbehaving(id);
    const auto lines = log.Matching(strprintf("Misbehaving: peer=%d", id));
    ASSERT_EQ(lines.size(), 2U);
    // Compares only the tail of the line: for id 0 the last 7 characters must be "peer=0" and the
    // newline, so a colon or text after the id fails.
    EXPECT_EQ(lines[0].substr(lines[0].size() - strprintf("peer=%d\n", id).size()), strprintf("peer=%d\n", id));
    ASSERT_TRUE(StepUntil({&node}, [&] { return peer.Poll(); }, STEPS));
    EXPECT_EQ(log.Count(strprintf("Warning: disconnecting but not discouraging local peer %d!", id)), 1U);
    // A loopback address counts as local: the connection is dropped, but the address stays usable
    // for other peers.
    EXPECT_FALSE(node.m_banman->IsDiscouraged(net_test::IP("127.0.0.5")));
}

TEST_F(MisbehaviourTest, OversizedAddrIsPunishedAndNothingIsStored)
{
    LogLines log;
    TestPeerNode node{"127.0.0.1", 701, {}, V1_SERVICES};
    WirePeer peer{"127.0.0.5", node};
    CNode* in = RawHandshake(node, peer);
    ASSERT_NE(in, nullptr);
    const NodeId id = in->GetId();
    DataStream s;
    std::vector<CAddress> addrs;
    // One entry over the limit of 1000 for an addr message.
    for (int i = 0; i < 1001; ++i) {
        // Splitting by 250 keeps both octets in range and each address distinct: i = 1000 gives
        // 12.4.0.1.
        addrs.emplace_back(CService{net_test::IP(strprintf("12.%d.%d.1", i / 250, i % 250)), 8333}, NODE_NETWORK,
                           NodeSeconds{std::chrono::seconds{ChainNow()}});
    }
    s << CAddress::V1_NETWORK(addrs);
    peer.Send("addr", s.str());
    ASSERT_TRUE(StepUntil({&node}, [&] { return peer.Poll(); }, STEPS));
    EXPECT_EQ(log.Count(strprintf("Misbehaving: peer=%d: addr message size = 1001", id)), 1U);
    // Zero shows that the message is refused as a whole, not cut down to its first 1000 entries.
    EXPECT_EQ(node.m_addrman->Size(), 0U);
}

TEST_F(MisbehaviourTest, NobanAndManualPeersAreWarnedAndKept)
{
    LogLines log;
    TestPeerNode node{"127.0.0.1", 702, {}, V1_SERVICES, NetPermissionFlags::NoBan};
    WirePeer peer{"127.0.0.5", node};
    CNode* in = RawHandshake(node, peer);
    ASSERT_NE(in, nullptr);
    node.m_peerman->UnitTestMisbehaving(in->GetId());
    for (int i = 0; i < 5; ++i) node.Step();
    EXPECT_EQ(log.Count(strprintf("Warning: not punishing noban peer %d!", in->GetId())), 1U);
    EXPECT_FALSE(in->m_disconnect_requested);
    // The mark is cleared by the pass that found it: no second warning.
    for (int i = 0; i < 5; ++i) node.Step();
    EXPECT_EQ(log.Count(strprintf("Warning: not punishing noban peer %d!", in->GetId())), 1U);

    // This node grants no permissions, so only the manual connection type can spare the peer.
    TestPeerNode other{"127.0.0.2", 703, {}, V1_SERVICES};
    net_test::TestListener listener{net_test::TestListener::Tcp("127.0.0.3")};
    std::unique_ptr<WirePeer> far;
    CNode* out = Outbound(other, listener, ConnectionType::MANUAL, far);
    ASSERT_NE(out, nullptr);
    other.m_peerman->UnitTestMisbehaving(out->GetId());
    for (int i = 0; i < 5; ++i) other.Step();
    EXPECT_EQ(log.Count(strprintf("Warning: not punishing manually connected peer %d!", out->GetId())), 1U);
    EXPECT_FALSE(out->m_disconnect_requested);
}

TEST_F(MisbehaviourTest, BlockRuleByResultSourceAndDirection)
{
    // Exempt peers on both sides, so that each pass clears the mark without a disconnection.
    TestPeerNode node{"127.0.0.1", 704, {}, V1_SERVICES, NetPermissionFlags::NoBan};
    WirePeer peer{"127.0.0.5", node};
    CNode* in = RawHandshake(node, peer);
    ASSERT_NE(in, nullptr);
    net_test::TestListener listener{net_test::TestListener::Tcp("127.0.0.3")};
    std::unique_ptr<WirePeer> far;
    // Outbound() does not fit here, as it relies on OnlyNode() and this node already has the
    // inbound peer. The new connection is found by its direction instead.
    node.Connect("127.0.0.3", listener.Port(), ConnectionType::MANUAL);
    far = std::make_unique<WirePeer>(listener.AcceptOne());
    CNode* out = nullptr;
    for (CNode* n : node.Nodes()) {
        if (!n->IsInboundConn()) out = n;
    }
    ASSERT_NE(out, nullptr);

    // Per result: punished as a full block, as a compact block (inbound, outbound).
    struct Row {
        // The numeric value of BlockValidationResult, cast back below, so the rows depend on the
        // order of that enum.
        uint32_t result;
        bool full_in, full_out, compact;
    };
    const Row rows[]{
        {0, false, false, false}, // unset
        {1, true, true, false},   // consensus
        {2, false, false, false}, // recent consensus change, set by nothing
        {3, false, true, false},  // known invalid: outbound only, never compact
        {4, true, true, true},    // bad header
        {5, true, true, false},   // mutated
        {6, true, true, true},    // previous block unknown
        {7, true, true, true},    // previous block invalid
        {8, false, false, false}, // time in the future
        {9, true, true, true},    // checkpoint
        {10, false, false, false}, // too little work
    };
    for (const Row& row : rows) {
        for (const bool compact : {false, true}) {
            for (CNode* target : {in, out}) {
                SCOPED_TRACE(strprintf("result %d compact %d inbound %d", row.result, compact, target->IsInboundConn()));
                BlockValidationState state;
                // Row 0 leaves the state untouched, to cover one that was never marked invalid.
                if (row.result != 0) state.MarkInvalid(static_cast<BlockValidationResult>(row.result), "reason");
                node.m_peerman->TestPunishForBlock(target->GetId(), state, compact, "");
                // Direction matters only for full blocks: result 3 expects no mark for the inbound
                // peer and one for the outbound, but neither when compact.
                const bool want = compact ? row.compact : (target->IsInboundConn() ? row.full_in : row.full_out);
                EXPECT_EQ(node.m_peerman->TestPeerView(target->GetId())->discourage_pending, want);
                // The flag is read before this step, since the pass clears it. A leftover mark
                // would spoil the next combination, which reuses the same peer.
                node.Step();
                EXPECT_FALSE(node.m_peerman->TestPeerView(target->GetId())->discourage_pending);
            }
        }
    }
    // A known-invalid block of a gone peer punishes nobody; the line with the message is still written.
    LogLines log;
    BlockValidationState state;
    // This result depends on the peer's direction, which cannot be looked up for an id that is not
    // connected.
    state.MarkInvalid(BlockValidationResult::BLOCK_KNOWN_INVALID, "bad");
    node.m_peerman->TestPunishForBlock(4242, state, false, "gone");
    EXPECT_TRUE(log.Has("peer=4242: gone"));
}

TEST_F(MisbehaviourTest, DiscouragementDisconnectsEveryPeerOfTheAddress)
{
    // Needs addresses that are not loopback, because local peers are never discouraged.
    SKIP_WITHOUT_NAMESPACE_CHILD();
    // Empties the buffer first, so that the child does not print the parent's pending output
    // again.
    std::fflush(stdout);
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", [&]() -> std::string {
        if (std::string error = net_test::MakeElevenLocal(); !error.empty()) return error;
        {
            LogLines log;
            TestPeerNode node{"127.0.0.1", 705, {}, V1_SERVICES};
            WirePeer one{"11.1.1.1", node};
            WirePeer two{"11.1.1.1", node};
            WirePeer bystander{"11.2.2.2", node};
            CNode* first = RawHandshake(node, one);
            CNode* second = RawHandshake(node, two);
            CNode* third = RawHandshake(node, bystander);
            EXPECT_TRUE(first && second && third);
            // A fatal ASSERT cannot be used in a lambda that returns a string, so a plain check
            // guards the pointers.
            if (first && second && third) {
                node.m_peerman->UnitTestMisbehaving(first->GetId());
                // Only the first peer is marked; the second must go because it shares the address.
                // Two marks still give one log line.
                node.m_peerman->UnitTestMisbehaving(first->GetId());
                EXPECT_TRUE(StepUntil({&node}, [&] { return one.Poll() && two.Poll(); }, STEPS));
                EXPECT_EQ(log.Count("Disconnecting and discouraging peer"), 1U);
                EXPECT_TRUE(node.m_banman->IsDiscouraged(net_test::IP("11.1.1.1")));
                EXPECT_FALSE(node.m_banman->IsDiscouraged(net_test::IP("11.2.2.2")));
                EXPECT_FALSE(bystander.Poll());
            }
        }
        std::fflush(stdout);
        // Failures recorded in the child do not reach the parent's test state, so the returned
        // text carries the verdict.
        return ::testing::Test::HasFailure() ? "a check failed in the child (see above)" : "ok";
    });
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, "ok");
}

} // namespace
