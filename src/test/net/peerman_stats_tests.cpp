// The statistics the peer manager gives of each peer and of itself, as RPC and GUI read them.

#include <test/net/net_test_util.h>
#include <test/net/peerman_test_util.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>


// Named: the unity build puts several test files into one unit.
namespace peer_stats_tests {

using namespace peerman_test;
using namespace std::chrono_literals;

// Drives a TestPeerNode with raw peers and compares what GetNodeStateStats and GetInfo report with
// what the peers did. The usual path is a handshake, a message from the peer, Sync or StepUntil to
// have the node handle it, and then a new Stats call, since a snapshot does not follow later
// changes. Times are exact because they come from the mock clock, which stands still until a test
// moves it and is reset in TearDown. Ser builds payloads by writing its arguments one after
// another into one stream.
template <typename... Args>
std::string Ser(const Args&... args)
{
    DataStream s;
    ((s << args), ...);
    return s.str();
}

class PeerStatsTest : public ::testing::Test
{
protected:
    void TearDown() override { SetMockTime(0); }
    // The seed is the same for each node, so a test should keep only one alive at a time: equal
    // seeds would give two nodes equal version nonces.
    std::unique_ptr<TestPeerNode> MakeNode(PeerManager::Options opts = {})
    {
        return std::make_unique<TestPeerNode>("127.0.0.1", 1300, opts, V1_SERVICES);
    }
    static std::optional<CNodeStateStats> Stats(TestPeerNode& node, NodeId id)
    {
        CNodeStateStats stats;
        // False means that there is nothing to report for that id, which callers see as an empty
        // optional.
        if (!node.m_peerman->GetNodeStateStats(id, stats)) return std::nullopt;
        return stats;
    }
    /** Waits until the peer answered a ping of its own, so that every earlier message was handled. */
    static bool Sync(TestPeerNode& node, WirePeer& peer)
    {
        // A pong left in the reader from an earlier call would end the wait at once.
        peer.Reader().Clear();
        peer.Send("ping", std::string(8, '\x07'));
        return Await(node, peer, "pong");
    }
};

TEST_F(PeerStatsTest, FreshInboundPeerAndUnknownIds)
{
    auto node = MakeNode();
    EXPECT_FALSE(Stats(*node, 0));
    // Held by pointer so that the test can close the connection before its own end.
    auto peer_ptr = std::make_unique<WirePeer>("127.0.0.5", *node);
    WirePeer& peer{*peer_ptr};
    VersionFields fields;
    fields.start_height = 7;
    fields.services = NODE_NETWORK | NODE_WITNESS | NODE_BLOOM;
    CNode* in = RawHandshake(*node, peer, fields);
    ASSERT_NE(in, nullptr);
    const NodeId id{in->GetId()};
    EXPECT_FALSE(Stats(*node, id + 1));

    const auto stats = Stats(*node, id);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->m_start_height, 7);
    EXPECT_EQ(stats->m_peer_services, NODE_NETWORK | NODE_WITNESS | NODE_BLOOM);
    // The start height of 7 is only the peer's claim; as it has sent no headers or blocks, both
    // heights stay at -1.
    EXPECT_EQ(stats->m_sync_height, -1);
    EXPECT_EQ(stats->m_common_height, -1);
    EXPECT_TRUE(stats->m_heights_in_flight.empty());
    EXPECT_TRUE(stats->m_txs_wanted);
    EXPECT_EQ(stats->m_feefilter_received, 0);
    EXPECT_EQ(stats->m_presync_height, -1);
    EXPECT_TRUE(stats->m_info_text.empty());
    // VersionFields sends time 0 unless told otherwise, so the offset is minus the whole mock
    // time.
    EXPECT_EQ(stats->m_clock_offset, std::chrono::seconds{-ChainNow()});

    // The stored info text comes back byte for byte, unrendered.
    const std::string text{"pay\n\xff\x01 here", 11};
    peer.Send("sendvkivinfo", Ser(text));
    ASSERT_TRUE(Sync(*node, peer));
    EXPECT_EQ(Stats(*node, id)->m_info_text, text);

    // Once the peer is gone, nothing is reported for it.
    peer_ptr.reset();
    // The node notices the closed socket only while it is stepped. Only the id is used from here
    // on, because the CNode that in points to may be deleted.
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return !Stats(*node, id); }, STEPS));
}

TEST_F(PeerStatsTest, PingWaitFollowsTheOutstandingPing)
{
    auto node = MakeNode();
    WirePeer peer{"127.0.0.5", *node};
    CNode* in = RawHandshake(*node, peer);
    ASSERT_NE(in, nullptr);
    const NodeId id{in->GetId()};
    // The node's first ping is outstanding and as old as the mock clock says.
    EXPECT_EQ(Stats(*node, id)->m_ping_wait, 0us);
    // ChainNow() is fixed by the shared chain and does not follow the mock clock, so +3, +5 and +8
    // in this test count from the same point.
    SetMockTime(ChainNow() + 3);
    EXPECT_EQ(Stats(*node, id)->m_ping_wait, 3'000'000us);
    // The pong has to carry the nonce of the ping it answers, so the payload is sent back
    // unchanged.
    const std::string first{peer.Reader().Find("ping")->payload};
    peer.Send("pong", first);
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return Stats(*node, id)->m_ping_wait == 0us; }, STEPS));

    // A requested ping goes out even with one outstanding, and its wait starts anew.
    node->m_peerman->SendPings();
    // SendPings only asks for a ping, which leaves in a later round. Clearing the reader keeps
    // Await from finding the earlier one.
    peer.Reader().Clear();
    ASSERT_TRUE(Await(*node, peer, "ping"));
    SetMockTime(ChainNow() + 5);
    node->m_peerman->SendPings();
    peer.Reader().Clear();
    ASSERT_TRUE(Await(*node, peer, "ping"));
    EXPECT_EQ(Stats(*node, id)->m_ping_wait, 0us);
    SetMockTime(ChainNow() + 8);
    // Counted from the ping sent at +5, the wait is 8 - 5 = 3 s; counted from the one sent at +3
    // it would be 5 s.
    EXPECT_EQ(Stats(*node, id)->m_ping_wait, 3'000'000us);
}

TEST_F(PeerStatsTest, BlockRelayOnlyPeerHasNoTransactionRelay)
{
    auto node = MakeNode();
    net_test::TestListener listener{net_test::TestListener::Tcp("127.0.0.3")};
    node->Connect("127.0.0.3", listener.Port(), ConnectionType::BLOCK_RELAY);
    WirePeer far{listener.AcceptOne()};
    ASSERT_TRUE(Await(*node, far, "version"));
    far.Send("version", VersionFields{}.Payload());
    far.Send("verack");
    CNode* out = nullptr;
    ASSERT_TRUE(StepUntil({node.get()}, [&] {
        out = node->OnlyNode();
        return out && out->m_successfully_connected;
    }, STEPS));
    // A fee filter from it is dropped with the rest of transaction relay.
    far.Send("feefilter", Ser(int64_t{5000}));
    // Without this wait, the fee filter of 0 below could just mean that the message was not
    // handled yet.
    ASSERT_TRUE(Sync(*node, far));
    const auto stats = Stats(*node, out->GetId());
    ASSERT_TRUE(stats);
    // False although the peer's version message asked for relay: the connection type decides.
    EXPECT_FALSE(stats->m_txs_wanted);
    EXPECT_EQ(stats->m_feefilter_received, 0);
    EXPECT_FALSE(stats->m_addr_relay_on);
}

TEST_F(PeerStatsTest, HeightsInFlightInRequestOrder)
{
    auto node = MakeNode();
    WirePeer peer{"127.0.0.5", *node};
    CNode* in = RawHandshake(*node, peer);
    ASSERT_NE(in, nullptr);
    const NodeId id{in->GetId()};
    // A copy of the shared chain, extended by three blocks the node does not have; the shared
    // builder itself stays unchanged for other tests.
    test_chain::TestChainBuilder more{SharedChain()};
    more.MineEmpty(3);
    const auto blocks = more.ChainTo(more.TipHash());
    std::vector<CBlockHeader> headers;
    // ChainTo leaves out the genesis block, so blocks[i] has height i + 1: indexes 10 to 12 are
    // heights 11 to 13.
    for (size_t i = CHAIN_HEIGHT; i < blocks.size(); ++i) headers.push_back(blocks[i]->GetBlockHeader());
    DataStream s;
    WriteCompactSize(s, headers.size());
    for (const CBlockHeader& h : headers) s << h << uint8_t{0};
    peer.Reader().Clear();
    peer.Send("headers", s.str());
    ASSERT_TRUE(Await(*node, peer, "getdata"));
    const auto stats = Stats(*node, id);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->m_heights_in_flight, (std::vector<int>{CHAIN_HEIGHT + 1, CHAIN_HEIGHT + 2, CHAIN_HEIGHT + 3}));
    EXPECT_EQ(stats->m_sync_height, CHAIN_HEIGHT + 3);
    // The last block both sides have is the shared tip at height 10; of the three above it the
    // node has only the headers so far.
    EXPECT_EQ(stats->m_common_height, CHAIN_HEIGHT);

    // A delivered block leaves the list; the rest keep their order.
    peer.Send("block", Ser(SER_WITH_WITNESS(*blocks[CHAIN_HEIGHT])));
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return Stats(*node, id)->m_heights_in_flight.size() == 2; }, STEPS));
    EXPECT_EQ(Stats(*node, id)->m_heights_in_flight, (std::vector<int>{CHAIN_HEIGHT + 2, CHAIN_HEIGHT + 3}));
}

TEST_F(PeerStatsTest, InfoReportsBlocksOnlyAndNoOffsetBelowFive)
{
    // Neither node has an outbound peer, so the offset is 0 both times.
    for (const bool blocks_only : {false, true}) {
        PeerManager::Options opts;
        opts.blocks_only = blocks_only;
        auto node = MakeNode(opts);
        const PeerManagerStatus info{node->m_peerman->GetInfo()};
        EXPECT_EQ(info.m_ignores_incoming_txs, blocks_only);
        EXPECT_EQ(info.m_median_outbound_offset, 0s);
    }
}

/** Another thread reads every id while peers connect and leave. */
TEST_F(PeerStatsTest, ThreadsReadWhilePeersConnectAndLeave)
{
    auto node = MakeNode();
    std::atomic<bool> stop{false};
    std::thread reader{[&] {
        while (!stop) {
            // Six rounds of two peers make twelve connections, and the range is as wide. The
            // result is ignored, since a peer may come or go between two reads.
            for (NodeId id = 0; id < 12; ++id) {
                CNodeStateStats stats;
                node->m_peerman->GetNodeStateStats(id, stats);
            }
        }
    }};
    for (int round = 0; round < 6; ++round) {
        WirePeer a{"127.0.0.5", *node};
        WirePeer b{"127.0.0.6", *node};
        // EXPECT and not ASSERT while the reader runs: an early return would destroy a joinable
        // std::thread, which ends the whole process.
        EXPECT_NE(RawHandshake(*node, a), nullptr);
        EXPECT_NE(RawHandshake(*node, b), nullptr);
        node->m_peerman->SendPings();
    }
    EXPECT_TRUE(StepUntil({node.get()}, [&] { return node->Nodes().empty(); }, STEPS));
    stop = true;
    // The reader uses node and stop by reference, so it must have finished before they are
    // destroyed.
    reader.join();
}

} // namespace peer_stats_tests
