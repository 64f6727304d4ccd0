// Compact block relay between nodes in one process, and raw peers that send what honest
// nodes never do.

#include <blockencodings.h>
#include <test/net/peerman_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace peerman_test;
using test_chain::OutputKind;

namespace {

constexpr int FANOUT_OUTPUTS{200};
constexpr CAmount FANOUT_VALUE{20'000'000};

/** 101 empty blocks, then one fan-out of 200 P2WPKH coins. */
const test_chain::TestChainBuilder& CompactChain()
{
    static const test_chain::TestChainBuilder builder{[] {
        transport_test::SetupProcess();
        test_chain::TestChainBuilder b{SharedChain().Params()};
        b.MineEmpty(101);
        b.Mine({b.Spend({b.CoinbaseOutputs(1).at(0)}, std::vector<test_chain::OutputSpec>(FANOUT_OUTPUTS, {OutputKind::P2WPKH, FANOUT_VALUE}))});
        return b;
    }()};
    return builder;
}

/** One spend of each fan-out coin. */
const std::vector<CTransactionRef>& PoolTxs()
{
    static const std::vector<CTransactionRef> txs{[] {
        test_chain::TestChainBuilder b{CompactChain()};
        const CTransactionRef fanout{b.Block(b.TipHash())->vtx.at(1)};
        std::vector<CTransactionRef> out;
        for (uint32_t i = 0; i < FANOUT_OUTPUTS; ++i) {
            out.push_back(b.Spend({COutPoint{fanout->GetHash(), i}}, {{OutputKind::P2WPKH, FANOUT_VALUE - 1000}}));
        }
        return out;
    }()};
    return txs;
}

int64_t CompactTime() { return CompactChain().Block(CompactChain().TipHash())->GetBlockTime() + 60; }

std::unique_ptr<TestPeerNode> CompactNode(const std::string& ip, uint64_t seed, PeerManager::Options opts = {})
{
    NodeSetup setup;
    setup.shared_blocks = 0;
    auto node = std::make_unique<TestPeerNode>(ip, seed, opts, NODE_SERVICES, NetPermissionFlags::None, setup);
    SetMockTime(CompactTime());
    for (const auto& block : CompactChain().ChainTo(CompactChain().TipHash())) node->PlaceBlock(*block);
    const std::lock_guard lock{cs_main};
    node->m_peerman->SetBestBlock(node->m_cs->m_chain.Height(), std::chrono::seconds{node->m_cs->m_chain.Tip()->GetBlockTime()});
    return node;
}

void Accept(TestPeerNode& node, const CTransactionRef& tx)
{
    const MempoolAcceptResult result{node.m_chainman->ProcessTransaction(tx)};
    ASSERT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::VALID) << result.m_state.ToString();
}

/** Payloads of the captured messages of a type, of one direction, with one peer. */
std::vector<std::string> Captured(const CaptureRecorder& rec, const CNode* peer, const std::string& type, bool incoming)
{
    std::vector<std::string> out;
    for (const auto& e : rec.Entries()) {
        if (e.type == type && e.incoming == incoming && CService{e.addr} == CService{peer->m_addr}) out.push_back(e.payload);
    }
    return out;
}

/** The connection on node that the other node's only connection opened. */
CNode* InboundFrom(TestPeerNode& node, TestPeerNode& other)
{
    for (CNode* n : node.Nodes()) {
        if (n->m_addr.GetPort() == other.OnlyNode()->m_addr_bind.GetPort()) return n;
    }
    return nullptr;
}

template <typename T>
T Parse(const std::string& payload)
{
    DataStream s{MakeByteSpan(payload)};
    T obj;
    s >> obj;
    return obj;
}

class CompactRelayTest : public ::testing::Test
{
protected:
    void TearDown() override { SetMockTime(0); }
};

TEST_F(CompactRelayTest, NewBlockReachesHighBandwidthPeersAsOneCompactBlock)
{
    CaptureRecorder rec;
    PeerManager::Options capture;
    capture.message_capture = true;
    auto a = CompactNode("127.0.0.1", 2000, capture);
    auto b = CompactNode("127.0.0.2", 2100);
    auto c = CompactNode("127.0.0.3", 2200);
    const std::vector<TestPeerNode*> all{a.get(), b.get(), c.get()};
    b->Connect(a->Ip(), a->Port(), ConnectionType::OUTBOUND_FULL_RELAY);
    c->Connect(a->Ip(), a->Port(), ConnectionType::OUTBOUND_FULL_RELAY);
    ASSERT_TRUE(StepUntil(all, [&] {
        const auto in = a->Nodes();
        return in.size() == 2 && std::all_of(in.begin(), in.end(), [](CNode* n) { return n->m_successfully_connected.load(); });
    }));

    // A's first block goes out by announcement; the peers fetch it compact, and A, which
    // delivered it, becomes their high-bandwidth announcer.
    test_chain::TestChainBuilder builder{CompactChain()};
    const auto first = builder.Mine();
    ASSERT_TRUE(a->SubmitBlock(first));
    ASSERT_TRUE(StepUntil(all, [&] {
        return b->TipHash() == first->GetHash() && c->TipHash() == first->GetHash() &&
               std::all_of(a->Nodes().begin(), a->Nodes().end(), [&](CNode* n) {
                   const auto view = a->m_peerman->TestPeerView(n->GetId());
                   return view->wants_hb_compact && view->best_known_height == builder.TipHeight();
               });
    }));
    EXPECT_EQ(a->m_peerman->TestCounters().compact_messages_built, 0U);
    // Inbound on A, each from its own port.
    CNode* const b_on_a{InboundFrom(*a, *b)};
    CNode* const c_on_a{InboundFrom(*a, *c)};
    ASSERT_TRUE(b_on_a && c_on_a);
    for (const CNode* ip : std::vector<const CNode*>{b_on_a, c_on_a}) {
        const auto requests = Captured(rec, ip, "getdata", true);
        ASSERT_EQ(requests.size(), 1U) << ip;
        const auto items = Parse<std::vector<CInv>>(requests[0]);
        ASSERT_EQ(items.size(), 1U);
        EXPECT_EQ(items[0].type, MSG_CMPCT_BLOCK);
        EXPECT_EQ(items[0].hash, first->GetHash());
        EXPECT_EQ(Captured(rec, ip, "cmpctblock", false).size(), 1U);
    }
    EXPECT_EQ(b->m_peerman->TestCounters().hb_compact_peers, (std::vector<NodeId>{b->OnlyNode()->GetId()}));

    // 200 pooled transactions, B lacking three.
    const auto& txs = PoolTxs();
    const std::vector<size_t> lacking{17, 101, 188};
    for (size_t i = 0; i < txs.size(); ++i) {
        Accept(*a, txs[i]);
        Accept(*c, txs[i]);
        if (std::find(lacking.begin(), lacking.end(), i) == lacking.end()) Accept(*b, txs[i]);
    }
    const auto block = builder.Mine(txs);
    std::vector<uint16_t> positions;
    for (size_t i = 0; i < block->vtx.size(); ++i) {
        for (size_t l : lacking) {
            if (block->vtx[i]->GetWitnessHash() == txs[l]->GetWitnessHash()) positions.push_back(static_cast<uint16_t>(i));
        }
    }
    ASSERT_EQ(positions.size(), 3U);
    const size_t before_cmpct{Captured(rec, b_on_a, "cmpctblock", false).size()};
    ASSERT_TRUE(a->SubmitBlock(block));
    // Serialised once for both peers, before anything was stepped.
    EXPECT_EQ(a->m_peerman->TestCounters().compact_messages_built, 1U);
    ASSERT_TRUE(StepUntil(all, [&] { return b->TipHash() == block->GetHash() && c->TipHash() == block->GetHash(); }));

    EXPECT_EQ(Captured(rec, b_on_a, "cmpctblock", false).size(), before_cmpct + 1);
    EXPECT_EQ(Captured(rec, c_on_a, "cmpctblock", false).size(), before_cmpct + 1);
    const auto asked = Captured(rec, b_on_a, "getblocktxn", true);
    ASSERT_EQ(asked.size(), 1U);
    const auto request = Parse<BlockTxnRequest>(asked[0]);
    EXPECT_EQ(request.block_hash, block->GetHash());
    EXPECT_EQ(request.indexes, positions);
    EXPECT_EQ(Captured(rec, b_on_a, "blocktxn", false).size(), 1U);
    EXPECT_TRUE(Captured(rec, c_on_a, "getblocktxn", true).empty());
    // Neither asked for the full block.
    for (const CNode* ip : std::vector<const CNode*>{b_on_a, c_on_a}) EXPECT_TRUE(Captured(rec, ip, "block", false).empty());
}

} // namespace
