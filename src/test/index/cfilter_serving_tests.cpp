// The peer manager serving block filters, filter headers and checkpoints from the real
// filter index, to raw peers.

#include <blockfilter.h>
#include <index/blockfilterindex.h>
#include <test/index/filter_node.h>
#include <test/net/peerman_test_util.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>


// Named: the unity build puts several test files into one unit.
namespace cfilter_serving_tests {

using namespace peerman_test;
using namespace filter_test;

/** The 2,000-block node and its synced index, made once for the suite. */
class CFilterServingTest : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite, since syncing an index over 2,000 blocks for
    // each test would be slow. s_index holds the address of the index MakeIndex returned by
    // reference, so the teardown deletes the node alone.
    static void SetUpTestSuite()
    {
        s_node = new FilterNode{FilterChain().ChainTo(FilterChain().TipHash()), 3000};
        s_index = &s_node->MakeIndex(/*sync=*/true);
    }
    static void TearDownTestSuite()
    {
        delete s_node;
        s_node = nullptr;
    }
    // The chain vector starts at height 1, so height 5 is entry 4. Height 0 has no entry here;
    // IndexAt reaches the genesis block.
    static uint256 HashAt(int height) { return FilterChain().ChainTo(FilterChain().TipHash()).at(height - 1)->GetHash(); }
    static const CBlockIndex* IndexAt(int height) { return s_node->At(height); }
    static inline FilterNode* s_node{nullptr};
    static inline BlockFilterIndex* s_index{nullptr};
};

TEST(CFilterIndexStateTest, NoIndexOrAnIndexStillSyncingLeavesRequestsUnanswered)
{
    FilterNode filters{{}, 3200};
    LogLines log;
    auto [peer, id] = filters.Client(10);
    ASSERT_NE(id, -1);
    const uint256 tip{filters.node->TipHash()};
    peer->Send("getcfilters", Ser(uint8_t{0}, uint32_t{0}, tip));
    ASSERT_TRUE(filters.Sync(*peer));
    EXPECT_TRUE(log.Has("Filter index for supported type basic not found"));
    // An index now exists for the type but holds no filters yet, so the same request gets further
    // and fails at the lookup instead.
    filters.MakeIndex(/*sync=*/false);
    peer->Send("getcfilters", Ser(uint8_t{0}, uint32_t{0}, tip));
    ASSERT_TRUE(filters.Sync(*peer));
    EXPECT_TRUE(log.Has(strprintf("Failed to find block filter in index: filter_type=basic, start_height=0, stop_hash=%s", tip.ToString())));
    EXPECT_EQ(peer->Reader().Count("cfilter"), 0U);
    // Poll returns true once the connection has closed. A request the node cannot serve yet must
    // cost the peer nothing.
    EXPECT_FALSE(peer->Poll());
}

TEST_F(CFilterServingTest, RequestsAnsweredFromTheIndexAndThoseThatDisconnect)
{
    BlockFilterIndex& index{*s_index};
    FilterNode& served{*s_node};
    int last{20};
    // Requests that break the protocol close the connection.
    struct Refused {
        const char* name;
        std::string type;
        std::string payload;
        // The logged text that follows the "peer <id> " prefix.
        std::string line;
    };
    uint256 unknown{uint256::ONE};
    // Ranges include both ends, so 999 to 1999 is 1,001 filters and 0 to 2000 is 2,001 headers,
    // each one above its limit. The requests further down ask for exactly 1,000 and 2,000, which
    // covers both sides of the limits.
    const std::vector<Refused> refused{
        {"type 1", "getcfilters", Ser(uint8_t{1}, uint32_t{0}, HashAt(5)), "requested unsupported block filter type: 1"},
        {"unknown stop", "getcfheaders", Ser(uint8_t{0}, uint32_t{0}, unknown), "requested invalid block hash: " + unknown.ToString()},
        {"start above stop", "getcfilters", Ser(uint8_t{0}, uint32_t{6}, HashAt(5)), "sent invalid getcfilters/getcfheaders with start height 6 and stop height 5"},
        {"1001 filters", "getcfilters", Ser(uint8_t{0}, uint32_t{999}, HashAt(1999)), "requested too many cfilters/cfheaders: 1001 / 1000"},
        {"2001 headers", "getcfheaders", Ser(uint8_t{0}, uint32_t{0}, HashAt(2000)), "requested too many cfilters/cfheaders: 2001 / 2000"},
        {"checkpoint type 1", "getcfcheckpt", Ser(uint8_t{1}, HashAt(2000)), "requested unsupported block filter type: 1"},
    };
    for (const Refused& row : refused) {
        SCOPED_TRACE(row.name);
        LogLines log;
        // Each row needs a new connection, because the row before it ended with its peer
        // disconnected.
        auto [peer, id] = served.Client(last++);
        ASSERT_NE(id, -1);
        peer->Send(row.type, row.payload);
        // The init-capture gives the lambda an ordinary reference; before C++20 a structured
        // binding could not be captured by name.
        ASSERT_TRUE(StepUntil({served.node.get()}, [&, &peer = peer] { return peer->Poll(); }, STEPS));
        EXPECT_TRUE(log.Has(strprintf("peer %d %s", id, row.line)));
        EXPECT_FALSE(log.Has("Misbehaving"));
    }

    // This one connection carries all the answered requests below, and the last check confirms
    // that none of them closed it.
    auto [peer, id] = served.Client(last++);
    ASSERT_NE(id, -1);
    // 1,000 filters, each the index's bytes.
    peer->Send("getcfilters", Ser(uint8_t{0}, uint32_t{1000}, HashAt(1999)));
    // The filters come as one message each, so the wait is for the full count. Poll is called here
    // to take in what has arrived; the comma discards its result.
    ASSERT_TRUE(StepUntil({served.node.get()}, [&, &peer = peer] { return peer->Poll(), peer->Reader().Count("cfilter") == 1000; }, STEPS));
    std::vector<BlockFilter> filters;
    ASSERT_TRUE(index.LookupFilterRange(1000, IndexAt(1999), filters));
    ASSERT_EQ(filters.size(), 1000U);
    size_t i{0};
    for (const Frame& f : peer->Reader().Frames()) {
        // Other message types may lie between the filters. Since i advances on filters alone, the
        // comparison also fixes their order, lowest height first.
        if (f.type != "cfilter") continue;
        EXPECT_EQ(f.payload, Ser(uint8_t{0}, filters[i].GetBlockHash(), filters[i].GetEncodedFilter())) << i;
        ++i;
    }

    // 2,000 filter hashes after the header of the block before them; from 0, a zero header.
    for (const uint32_t start : {1U, 0U}) {
        SCOPED_TRACE(start);
        // Start 1 stops at 2000 and start 0 at 1999, so both ask for 2,000 hashes, the most
        // allowed.
        const int stop_height{static_cast<int>(start) + 1999};
        // Without this, Find could return the reply of the previous round.
        peer->Reader().Clear();
        peer->Send("getcfheaders", Ser(uint8_t{0}, start, HashAt(stop_height)));
        ASSERT_TRUE(Await(*served.node, *peer, "cfheaders"));
        uint256 prev;
        // start is unsigned, so start - 1 would wrap at 0. For start 1 the previous header is that
        // of the genesis block.
        if (start > 0) {
            ASSERT_TRUE(index.LookupFilterHeader(IndexAt(start - 1), prev));
        }
        std::vector<uint256> hashes;
        ASSERT_TRUE(index.LookupFilterHashRange(start, IndexAt(stop_height), hashes));
        EXPECT_EQ(peer->Reader().Find("cfheaders")->payload, Ser(uint8_t{0}, HashAt(stop_height), prev, hashes));
    }

    // Checkpoints every 1,000 blocks up to the stop block.
    for (const int stop_height : {999, 2000}) {
        SCOPED_TRACE(stop_height);
        peer->Reader().Clear();
        peer->Send("getcfcheckpt", Ser(uint8_t{0}, HashAt(stop_height)));
        ASSERT_TRUE(Await(*served.node, *peer, "cfcheckpt"));
        std::vector<uint256> headers;
        // Stop 999 never enters the loop and expects an empty list; stop 2000 collects heights
        // 1000 and 2000. Each lookup writes straight into the element just appended.
        for (int h = 1000; h <= stop_height; h += 1000) ASSERT_TRUE(index.LookupFilterHeader(IndexAt(h), headers.emplace_back()));
        EXPECT_EQ(headers.size(), stop_height / 1000U);
        EXPECT_EQ(peer->Reader().Find("cfcheckpt")->payload, Ser(uint8_t{0}, HashAt(stop_height), headers));
    }
    EXPECT_FALSE(peer->Poll());
}

TEST(CFilterStopBlockTest, OffTheActiveChainOnlyARecentFullyValidatedStopIsAllowed)
{
    // F1 on the genesis block and F2 on M1 were each the tip until M1 and then M3 replaced
    // them; U3, a sibling of M3, was stored and never connected. M3 is dated 30 days after F1.
    test_chain::TestChainBuilder builder{SharedChain().Params()};
    const uint256 genesis{builder.TipHash()};
    const auto f1 = builder.Mine();
    // Going back to genesis makes M1 a sibling of F1 at height 1; F2 and M2 are then siblings at
    // height 2.
    builder.BuildOn(genesis);
    const auto m1 = builder.Mine();
    const auto f2 = builder.Mine();
    builder.BuildOn(m1->GetHash());
    const auto m2 = builder.Mine();
    test_chain::BlockOptions late;
    late.time = f1->nTime + 30 * 24 * 60 * 60;
    const auto m3 = builder.Mine({}, late);
    builder.BuildOn(m2->GetHash());
    const auto u3 = builder.Mine();
    FilterNode filters{{}, 3300};
    // M3 is dated 30 days ahead of F1, and a node rejects a block more than two hours ahead of its
    // clock, so the clock moves past M3 before any block is submitted.
    SetMockTime(m3->GetBlockTime() + 60);
    // The order decides which blocks get connected. F1 arrives first and is the tip; M1 only ties
    // with it, until F2 at height 2 brings both in. M2 ties with F2, and M3 at height 3 wins. U3
    // ties with M3 but comes later, so it stays unconnected.
    for (const auto& block : {f1, m1, f2, m2, m3, u3}) ASSERT_TRUE(filters.node->SubmitBlock(block));
    ASSERT_EQ(filters.node->TipHash(), m3->GetHash());
    {
        const std::lock_guard lock{cs_main};
        const auto scripts_checked = [&](const CBlock& block) {
            return filters.node->m_chainman->m_blockman.LookupBlockIndex(block.GetHash())->HasValidity(BLOCK_VALID_SCRIPTS_CHECKED);
        };
        // These are the premises of the table below: F1 and F2 were both fully validated, so the
        // differing answers for them come from age alone.
        ASSERT_TRUE(scripts_checked(*f1) && scripts_checked(*f2));
        ASSERT_FALSE(scripts_checked(*u3));
    }
    struct Stop {
        const char* name;
        std::shared_ptr<const CBlock> block;
        bool allowed;
    };
    // The age limit is exclusive. F1 is exactly 2,592,000 s older than M3 and is refused; F2, at
    // 2,591,399 s, is allowed.
    const std::vector<Stop> stops{
        {"replaced, 601 s less than 30 days before the best header", f2, true},
        {"replaced, 30 days before the best header", f1, false},
        {"never connected", u3, false},
    };
    int last{30};
    for (const Stop& stop : stops) {
        const uint256 hash{stop.block->GetHash()};
        // All three request types must apply the same stop block rule. The checkpoint request has
        // no start height.
        for (const auto& [type, payload] : std::vector<std::pair<std::string, std::string>>{
                 {"getcfilters", Ser(uint8_t{0}, uint32_t{0}, hash)},
                 {"getcfheaders", Ser(uint8_t{0}, uint32_t{0}, hash)},
                 {"getcfcheckpt", Ser(uint8_t{0}, hash)}}) {
            SCOPED_TRACE(std::string{stop.name} + ", " + type);
            LogLines log;
            auto [peer, id] = filters.Client(last++);
            ASSERT_NE(id, -1);
            peer->Send(type, payload);
            if (stop.allowed) {
                // Past the check, the request meets the missing index; the peer stays.
                ASSERT_TRUE(filters.Sync(*peer));
                EXPECT_TRUE(log.Has("Filter index for supported type basic not found"));
                EXPECT_FALSE(peer->Poll());
            } else {
                EXPECT_TRUE(StepUntil({filters.node.get()}, [&, &peer = peer] { return peer->Poll(); }, STEPS));
                // A known block that may not be served gets the same log line as a hash the node
                // has never seen.
                EXPECT_TRUE(log.Has(strprintf("peer %d requested invalid block hash: %s", id, hash.ToString())));
            }
            EXPECT_FALSE(log.Has("Misbehaving"));
        }
    }
}

// The request is the one that merely goes unanswered when the index is absent. Here the node does
// not offer the service, so even type 0 counts as unsupported and the peer is dropped.
TEST(CFilterServiceTest, NodeWithoutTheFilterServiceDisconnects)
{
    LogLines log;
    TestPeerNode node{"127.0.0.1", 3100, PeerManager::Options{}, V1_SERVICES};
    WirePeer peer{"127.0.0.9", node};
    CNode* in = RawHandshake(node, peer);
    ASSERT_NE(in, nullptr);
    // The id is copied now because the node may free the CNode once it disconnects the peer.
    const NodeId id{in->GetId()};
    peer.Send("getcfilters", Ser(uint8_t{0}, uint32_t{0}, node.TipHash()));
    ASSERT_TRUE(StepUntil({&node}, [&] { return peer.Poll(); }, STEPS));
    EXPECT_TRUE(log.Has(strprintf("peer %d requested unsupported block filter type: 0", id)));
    // Zero turns the mock clock off, so later tests in the same process do not inherit it.
    SetMockTime(0);
}

} // namespace cfilter_serving_tests
