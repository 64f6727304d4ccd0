// A flood of low-work headers costs a node a few bits per header at most: the presync keeps
// its last header and a commitment bit every 615, and nothing of it reaches the block index.
#include <chain.h>
#include <test/alloc/alloc_counter.h>
#include <test/net/headerssync_test_util.h>
#include <test/net/peerman_test_util.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace peerman_test;

namespace {

constexpr size_t FLOOD_MESSAGES{20};
constexpr size_t FLOOD_MESSAGE_HEADERS{2000};

std::string FullHeadersPayload(const std::vector<CBlockHeader>& headers, size_t from)
{
    DataStream s;
    WriteCompactSize(s, FLOOD_MESSAGE_HEADERS);
    for (size_t i = from; i < from + FLOOD_MESSAGE_HEADERS; ++i) s << headers[i] << uint8_t{0};
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

TEST(PresyncAllocTest, LowWorkFloodLeavesTheHeapFlatAndTheIndexAlone)
{
    // Lines are written, not kept for a start that never comes.
    StartedLogInstance();
    const CBlock& genesis{SharedChain().Genesis()};
    const auto headers = headerssync_test::MineHeaders(SharedChain().Params().GetConsensus(), genesis.GetHash(), genesis.nTime,
                                                       FLOOD_MESSAGES * FLOOD_MESSAGE_HEADERS);
    NodeSetup setup;
    {
        // Far more work than the whole flood claims: every message stays in the presync.
        CBlockIndex one{genesis.GetBlockHeader()};
        setup.minimum_chain_work = GetBlockProof(one) * static_cast<uint32_t>(10 * headers.size());
    }
    TestPeerNode node{"127.0.0.1", 500, PeerManager::Options{}, V1_SERVICES, NetPermissionFlags::None, setup};
    SetMockTime(static_cast<int64_t>(headers.back().nTime) + 60);
    WirePeer peer{"127.0.0.70", node};
    CNode* in = RawHandshake(node, peer);
    ASSERT_NE(in, nullptr);
    const auto index_size = [&] {
        const std::lock_guard lock{cs_main};
        return node.m_chainman->m_blockman.m_block_index.size();
    };
    const size_t before{index_size()};
    std::vector<std::string> payloads;
    for (size_t m = 0; m < FLOOD_MESSAGES; ++m) payloads.push_back(FullHeadersPayload(headers, m * FLOOD_MESSAGE_HEADERS));
    const std::string ping(8, '\x01');
    size_t asked{0};
    uint256 last_asked;
    peer.Reader().Clear();
    // The node reads, handles and answers each message on this thread, so the count sees it all.
    test_alloc::StartCounting();
    for (const std::string& payload : payloads) {
        peer.Send("headers", payload);
        peer.Send("ping", ping);
        if (!Await(node, peer, "pong")) break;
        for (const Frame& f : peer.Reader().Frames()) {
            if (f.type != "getheaders") continue;
            ++asked;
            DataStream s{MakeByteSpan(f.payload)};
            CBlockLocator locator;
            s >> locator;
            if (!locator.vHave.empty()) last_asked = locator.vHave.front();
        }
        peer.Reader().Clear();
    }
    const long long grown{test_alloc::LiveBytes()};
    test_alloc::StopCounting();
    // Every message was taken as a continuation and answered with a request for more.
    EXPECT_GE(asked, FLOOD_MESSAGES);
    EXPECT_EQ(last_asked, headers.back().GetHash());
    EXPECT_LT(grown, 64 * 1024);
    EXPECT_EQ(index_size(), before);
    SetMockTime(0);
}

} // namespace
