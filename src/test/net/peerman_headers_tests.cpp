// Headers first: nodes in one process sync, reorganise and announce to each other; raw v1
// peers send what honest nodes never do.

#include <test/net/peerman_test_util.h>
#include <test/node/util/built_once.h>

#include <kernel/chain.h>
#include <pow.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace peerman_test;

namespace {

constexpr int REFERENCE_HEIGHT{300};

/** The 300-block reference chain, mined once a build (BuiltOnce). */
const test_chain::TestChainBuilder& Reference()
{
    static const test_chain::TestChainBuilder builder{[] {
        transport_test::SetupProcess();
        const CChainParams& params{SharedChain().Params()};
        AutoFile f{fsbridge::fopen(test_chain::BuiltOnce("headers_reference", [&](AutoFile& out) {
                                       test_chain::TestChainBuilder b{params};
                                       test_chain::MineReferenceChain(b, REFERENCE_HEIGHT);
                                       b.Write(out);
                                   }),
                                   "rb")};
        return test_chain::TestChainBuilder::Read(params, f);
    }()};
    return builder;
}

/** 100 empty blocks, and a fork of them from 50 below their tip, 10 blocks longer. */
constexpr int REORG_BASE_HEIGHT{100};
const test_chain::TestChainBuilder& ReorgBase()
{
    static const test_chain::TestChainBuilder builder{[] {
        transport_test::SetupProcess();
        test_chain::TestChainBuilder b{SharedChain().Params()};
        b.MineEmpty(REORG_BASE_HEIGHT);
        return b;
    }()};
    return builder;
}
const test_chain::TestChainBuilder& ReorgFork()
{
    static const test_chain::TestChainBuilder builder{[] {
        test_chain::TestChainBuilder b{ReorgBase()};
        b.BuildOn(b.ChainTo(b.TipHash())[REORG_BASE_HEIGHT - 50 - 1]->GetHash());
        b.MineEmpty(60);
        return b;
    }()};
    return builder;
}

int64_t TimeAfter(const test_chain::TestChainBuilder& b) { return b.Block(b.TipHash())->GetBlockTime() + 60; }

std::string HeadersPayload(const std::vector<CBlockHeader>& headers, uint64_t count)
{
    DataStream s;
    WriteCompactSize(s, count);
    for (const CBlockHeader& h : headers) s << h << uint8_t{0};
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::string LocatorPayload(const std::vector<uint256>& hashes, const uint256& stop)
{
    DataStream s;
    s << CBlockLocator{std::vector<uint256>(hashes)} << stop;
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::string InvPayload(const std::vector<CInv>& items)
{
    DataStream s;
    s << items;
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

/** The headers of a "headers" payload. */
std::vector<CBlockHeader> ReadHeaders(const std::string& payload)
{
    DataStream s{MakeByteSpan(payload)};
    std::vector<CBlockHeader> headers(ReadCompactSize(s));
    for (CBlockHeader& h : headers) {
        s >> h;
        ReadCompactSize(s);
    }
    return headers;
}

class PeerHeadersSyncTest : public ::testing::Test
{
protected:
    void TearDown() override { SetMockTime(0); }

    /** A node holding the builder's chain up to tip. */
    static std::unique_ptr<TestPeerNode> NodeWith(const std::string& ip, uint64_t seed, const test_chain::TestChainBuilder& b,
                                                  const uint256& tip)
    {
        NodeSetup setup;
        setup.shared_blocks = 0;
        auto node = std::make_unique<TestPeerNode>(ip, seed, PeerManager::Options{}, NODE_SERVICES, NetPermissionFlags::None, setup);
        // The builder's blocks lie after the shared chain's time.
        SetMockTime(TimeAfter(b));
        if (!tip.IsNull()) {
            for (const auto& block : b.ChainTo(tip)) node->PlaceBlock(*block);
        }
        const std::lock_guard lock{cs_main};
        node->m_peerman->SetBestBlock(node->m_cs->m_chain.Height(), std::chrono::seconds{node->m_cs->m_chain.Tip()->GetBlockTime()});
        return node;
    }

};

TEST_F(PeerHeadersSyncTest, GenesisNodeSyncsTheReferenceChainThenFollowsNewBlocks)
{
    const auto& ref = Reference();
    LogLines log;
    auto a = NodeWith("127.0.0.1", 600, ref, ref.TipHash());
    auto b = NodeWith("127.0.0.2", 700, ref, uint256{});
    SetMockTime(TimeAfter(ref));
    ASSERT_TRUE(b->m_chainman->IsInitialBlockDownload());
    b->Connect(a->Ip(), a->Port(), ConnectionType::OUTBOUND_FULL_RELAY);
    ASSERT_TRUE(StepUntil({a.get(), b.get()}, [&] { return b->TipHash() == ref.TipHash(); }, 5000));
    EXPECT_EQ(b->BestHeaderHash(), a->BestHeaderHash());
    EXPECT_EQ(b->FlushedCoins(), ref.ModelHash());
    EXPECT_EQ(a->FlushedCoins(), ref.ModelHash());
    // In the download phase the send pass fetched the blocks, in order of height.
    const std::string first{ref.ChainTo(ref.TipHash())[0]->GetHash().ToString()};
    EXPECT_EQ(log.Count(strprintf("Requesting block %s (1) peer=", first)), 1U);
    EXPECT_FALSE(b->m_chainman->IsInitialBlockDownload());

    // A new block on A: announced, then fetched directly by B near its tip.
    test_chain::TestChainBuilder more{ref};
    const auto next = more.Mine();
    ASSERT_TRUE(a->SubmitBlock(next));
    ASSERT_TRUE(StepUntil({a.get(), b.get()}, [&] { return b->TipHash() == next->GetHash(); }, STEPS));
    EXPECT_EQ(log.Count(strprintf("Requesting block %s from  peer=", next->GetHash().ToString())), 1U);
    EXPECT_EQ(b->FlushedCoins(), more.ModelHash());
}

TEST_F(PeerHeadersSyncTest, NodeReorganisesToTheLongerForkAndPassesItOn)
{
    const auto& ref = ReorgBase();
    const auto& fork = ReorgFork();
    LogLines log;
    auto a = NodeWith("127.0.0.1", 600, ref, ref.TipHash());
    auto b = NodeWith("127.0.0.2", 700, ref, ref.TipHash());
    auto c = NodeWith("127.0.0.3", 800, fork, fork.TipHash());
    SetMockTime(TimeAfter(fork));
    b->Connect(a->Ip(), a->Port(), ConnectionType::OUTBOUND_FULL_RELAY);
    ASSERT_TRUE(StepUntil({a.get(), b.get()}, [&] { return a->Nodes().size() == 1 && a->Nodes()[0]->m_successfully_connected; },
                          STEPS));
    // Both sides learnt the other's best block before the fork arrives.
    ASSERT_TRUE(StepUntil({a.get(), b.get()}, [&] {
        const auto view = a->m_peerman->TestPeerView(a->Nodes()[0]->GetId());
        return view && view->best_known_height == REORG_BASE_HEIGHT;
    }, STEPS));
    const NodeId a_on_b{b->OnlyNode()->GetId()};
    b->Connect(c->Ip(), c->Port(), ConnectionType::OUTBOUND_FULL_RELAY);
    ASSERT_TRUE(StepUntil({a.get(), b.get(), c.get()}, [&] { return a->TipHash() == fork.TipHash(); }, 3000));
    EXPECT_EQ(b->TipHash(), fork.TipHash());
    EXPECT_EQ(b->FlushedCoins(), c->FlushedCoins());
    EXPECT_EQ(a->FlushedCoins(), fork.ModelHash());
    // A could not connect the newest headers to what it knew: B told it of the fork by inv.
    EXPECT_TRUE(log.Has(strprintf("SendMessages: sending inv peer=%d hash=", a_on_b)));
}

TEST_F(PeerHeadersSyncTest, TipChangeQueuesTheEightHighestNewBlocksOnEveryPeer)
{
    const auto& ref = ReorgBase();
    auto node = NodeWith("127.0.0.1", 600, ref, ref.TipHash());
    SetMockTime(TimeAfter(ref));
    WirePeer p1{"127.0.0.21", *node}, p2{"127.0.0.22", *node};
    ASSERT_NE(RawHandshake(*node, p1), nullptr);
    ASSERT_NE(RawHandshake(*node, p2), nullptr);
    const auto chain = ref.ChainTo(ref.TipHash());
    CBlockIndex* tip;
    CBlockIndex* fork;
    {
        const std::lock_guard lock{cs_main};
        tip = node->m_chainman->m_blockman.LookupBlockIndex(ref.TipHash());
        fork = tip->GetAncestor(REORG_BASE_HEIGHT - 20);
    }
    node->m_peerman->UpdatedBlockTip(tip, fork, /*initial_download=*/false);
    std::vector<uint256> expected;
    for (int h = REORG_BASE_HEIGHT - 7; h <= REORG_BASE_HEIGHT; ++h) expected.push_back(chain[h - 1]->GetHash());
    for (CNode* peer : node->Nodes()) {
        EXPECT_EQ(node->m_peerman->TestPeerView(peer->GetId())->blocks_to_headers, expected);
    }
    // During the download phase nothing is queued, and a move back queues nothing.
    node->m_peerman->UpdatedBlockTip(tip, fork, /*initial_download=*/true);
    node->m_peerman->UpdatedBlockTip(fork, fork, /*initial_download=*/false);
    for (CNode* peer : node->Nodes()) {
        EXPECT_EQ(node->m_peerman->TestPeerView(peer->GetId())->blocks_to_headers.size(), 8U);
    }
}

class HeadersEvilPeerTest : public ::testing::Test
{
protected:
    void TearDown() override { SetMockTime(0); }
    std::unique_ptr<TestPeerNode> MakeNode(NodeSetup setup = {})
    {
        return std::make_unique<TestPeerNode>("127.0.0.1", 500, PeerManager::Options{}, V1_SERVICES, NetPermissionFlags::None, setup);
    }
    /** The node's headers after the genesis block, from the shared chain. */
    static std::vector<CBlockHeader> ChainHeaders()
    {
        std::vector<CBlockHeader> headers;
        for (const auto& block : SharedChain().ChainTo(SharedChain().TipHash())) headers.push_back(block->GetBlockHeader());
        return headers;
    }
};

TEST_F(HeadersEvilPeerTest, ProtocolBreachesArePunished)
{
    auto node = MakeNode();
    const auto chain = ChainHeaders();
    CBlockHeader bad_pow{chain[0]};
    // A nonce whose hash misses the regtest target.
    for (bad_pow.nNonce = 0; CheckProofOfWork(bad_pow.GetHash(), bad_pow.nBits, SharedChain().Params().GetConsensus());) {
        ++bad_pow.nNonce;
    }
    // A block on the node's tip whose transactions do not give its merkle root.
    test_chain::TestChainBuilder more{SharedChain()};
    CBlock mutated{*more.Mine()};
    mutated.hashMerkleRoot = uint256::ONE;
    DataStream block_bytes;
    block_bytes << SER_WITH_WITNESS(mutated);
    struct Row {
        const char* name;
        std::string type;
        std::string payload;
        std::string text;
    };
    const std::vector<Row> rows{
        {"oversized headers", "headers", HeadersPayload({}, 2001), "headers message size = 2001"},
        {"bad proof of work", "headers", HeadersPayload({bad_pow}, 1), "header with invalid proof of work"},
        {"not continuous", "headers", HeadersPayload({chain[0], chain[2]}, 2), "non-continuous headers sequence"},
        {"oversized inv", "inv", InvPayload(std::vector<CInv>(50001, CInv{MSG_BLOCK, uint256::ONE})), "inv message size = 50001"},
        {"oversized getdata", "getdata", InvPayload(std::vector<CInv>(50001, CInv{MSG_BLOCK, uint256::ONE})),
         "getdata message size = 50001"},
        {"mutated block", "block", std::string(reinterpret_cast<const char*>(block_bytes.data()), block_bytes.size()), "mutated block"},
    };
    int source{30};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogLines log;
        WirePeer peer{strprintf("127.0.0.%d", source++), *node};
        CNode* in = RawHandshake(*node, peer);
        ASSERT_NE(in, nullptr);
        const NodeId id{in->GetId()};
        peer.Send(row.type, row.payload);
        ASSERT_TRUE(StepUntil({node.get()}, [&] { return peer.Poll(); }, STEPS));
        EXPECT_TRUE(log.Has(strprintf("Misbehaving: peer=%d: %s", id, row.text)));
    }
}

TEST_F(HeadersEvilPeerTest, GetheadersAnswers)
{
    auto node = MakeNode();
    const auto chain = ChainHeaders();
    LogLines log;
    WirePeer peer{"127.0.0.40", *node};
    CNode* in = RawHandshake(*node, peer);
    ASSERT_NE(in, nullptr);
    const NodeId id{in->GetId()};
    const auto ask = [&](const std::vector<uint256>& locator, const uint256& stop) -> std::optional<std::vector<CBlockHeader>> {
        peer.Reader().Clear();
        peer.Send("getheaders", LocatorPayload(locator, stop));
        peer.Send("ping", std::string(8, '\x01'));
        if (!Await(*node, peer, "pong")) return std::nullopt;
        const Frame* f = peer.Reader().Find("headers");
        if (!f) return std::vector<CBlockHeader>{};
        return ReadHeaders(f->payload);
    };
    // An empty locator with a stop hash on the chain: exactly that header.
    auto got = ask({}, chain[4].GetHash());
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1U);
    EXPECT_EQ((*got)[0].GetHash(), chain[4].GetHash());
    // No known locator hash: from height 1 to the tip; a stop hash ends the answer with it.
    got = ask({uint256::ONE}, uint256{});
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), chain.size());
    EXPECT_EQ((*got)[0].GetHash(), chain[0].GetHash());
    got = ask({chain[1].GetHash()}, chain[5].GetHash());
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 4U);
    EXPECT_EQ(got->back().GetHash(), chain[5].GetHash());
    // An unknown stop hash with an empty locator: no answer and no line.
    peer.Reader().Clear();
    got = ask({}, uint256::ONE);
    ASSERT_TRUE(got);
    EXPECT_EQ(peer.Reader().Count("headers"), 0U);
    // 102 locator hashes: disconnected, not punished.
    peer.Send("getheaders", LocatorPayload(std::vector<uint256>(102, uint256::ONE), uint256{}));
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return peer.Poll(); }, STEPS));
    EXPECT_TRUE(log.Has(strprintf("getheaders locator size 102 > 101, disconnect peer=%d", id)));
    EXPECT_FALSE(log.Has("Misbehaving"));
}

TEST_F(HeadersEvilPeerTest, TooLittleWorkGetsAnEmptyAnswer)
{
    NodeSetup setup;
    setup.minimum_chain_work = arith_uint256{1} << 200;
    auto node = MakeNode(setup);
    LogLines log;
    WirePeer peer{"127.0.0.41", *node};
    CNode* in = RawHandshake(*node, peer);
    ASSERT_NE(in, nullptr);
    peer.Send("getheaders", LocatorPayload({}, ChainHeaders()[2].GetHash()));
    ASSERT_TRUE(Await(*node, peer, "headers"));
    EXPECT_TRUE(ReadHeaders(peer.Reader().Find("headers")->payload).empty());
    EXPECT_TRUE(log.Has(strprintf("Ignoring getheaders from peer=%d because active chain has too little work; sending empty response",
                                  in->GetId())));
}

TEST_F(HeadersEvilPeerTest, UnconnectingHeadersAskOncePerIntervalWithoutPenalty)
{
    auto node = MakeNode();
    LogLines log;
    WirePeer peer{"127.0.0.42", *node};
    CNode* in = RawHandshake(*node, peer);
    ASSERT_NE(in, nullptr);
    // A chain of the peer's own that starts above a block the node never saw.
    test_chain::TestChainBuilder other{SharedChain()};
    other.MineEmpty(3);
    const auto blocks = other.ChainTo(other.TipHash());
    const std::vector<CBlockHeader> tail{blocks[CHAIN_HEIGHT + 1]->GetBlockHeader(), blocks[CHAIN_HEIGHT + 2]->GetBlockHeader()};
    // The node's first getheaders of the initial sync went out at the handshake.
    ASSERT_TRUE(Await(*node, peer, "getheaders"));
    peer.Reader().Clear();
    peer.Send("headers", HeadersPayload(tail, 2));
    peer.Send("ping", std::string(8, '\x02'));
    ASSERT_TRUE(Await(*node, peer, "pong"));
    EXPECT_EQ(peer.Reader().Count("getheaders"), 0U); // inside the 2 minutes
    SetMockTime(ChainNow() + 2 * 60 + 1);
    peer.Reader().Clear();
    peer.Send("headers", HeadersPayload(tail, 2));
    ASSERT_TRUE(Await(*node, peer, "getheaders"));
    EXPECT_TRUE(log.Has(strprintf("received header %s: missing prev block %s, sending getheaders (%d) to end (peer=%d)",
                                  tail[0].GetHash().ToString(), tail[0].hashPrevBlock.ToString(), CHAIN_HEIGHT, in->GetId())));
    EXPECT_FALSE(log.Has("Misbehaving"));
    EXPECT_FALSE(peer.Poll());
}

TEST_F(HeadersEvilPeerTest, StallingTimeoutDoublesToItsCeilingAndDecays)
{
    auto node = MakeNode();
    LogLines log;
    // Decay per connected block, truncated: 64, 54, 45, ... 2.
    node->m_peerman->TestSetStallTimeout(64s);
    std::vector<int64_t> seen{64};
    for (int i = 0; i < 20; ++i) {
        node->m_peerman->BlockConnected(ChainstateRole::NORMAL, nullptr, nullptr);
        seen.push_back(node->m_peerman->TestCounters().stall_timeout.count());
    }
    const std::vector<int64_t> decay{64, 54, 45, 38, 32, 27, 22, 18, 15, 12, 10, 8, 6, 5, 4, 3, 2, 2, 2, 2, 2};
    EXPECT_EQ(seen, decay);
    EXPECT_TRUE(log.Has("Decreased stalling timeout to 54 seconds"));
    EXPECT_EQ(log.Count("Decreased stalling timeout to 2 seconds"), 1U);
}

TEST_F(HeadersEvilPeerTest, FetchBlockTexts)
{
    auto node = MakeNode();
    const CBlockIndex* block;
    {
        const std::lock_guard lock{cs_main};
        block = node->m_chainman->ActiveChain()[3];
    }
    EXPECT_EQ(node->m_peerman->FetchBlock(99, *block), "Peer does not exist");
    WirePeer old{"127.0.0.50", *node};
    VersionFields no_witness;
    no_witness.services = NODE_NETWORK;
    ASSERT_NE(RawHandshake(*node, old, no_witness), nullptr);
    EXPECT_EQ(node->m_peerman->FetchBlock(node->NodeOf(old)->GetId(), *block), "Pre-SegWit peer");
    // Version sent, no verack yet.
    WirePeer half{"127.0.0.51", *node};
    half.Send("version", VersionFields{}.Payload());
    ASSERT_TRUE(Await(*node, half, "verack"));
    EXPECT_EQ(node->m_peerman->FetchBlock(node->NodeOf(half)->GetId(), *block), "Peer not fully connected");
    WirePeer good{"127.0.0.52", *node};
    ASSERT_NE(RawHandshake(*node, good), nullptr);
    good.Reader().Clear();
    EXPECT_EQ(node->m_peerman->FetchBlock(node->NodeOf(good)->GetId(), *block), std::nullopt);
    ASSERT_TRUE(Await(*node, good, "getdata"));
    EXPECT_EQ(good.Reader().Find("getdata")->payload,
              InvPayload({CInv{MSG_WITNESS_BLOCK, block->GetBlockHash()}}));
    node->m_chainman->m_blockman.m_importing = true;
    EXPECT_EQ(node->m_peerman->FetchBlock(node->NodeOf(good)->GetId(), *block), "Loading blocks ...");
    node->m_chainman->m_blockman.m_importing = false;
}

TEST_F(HeadersEvilPeerTest, ServesStoredBlockBytesAndGetblocksInventories)
{
    auto node = MakeNode();
    WirePeer peer{"127.0.0.60", *node};
    ASSERT_NE(RawHandshake(*node, peer), nullptr);
    const auto blocks = SharedChain().ChainTo(SharedChain().TipHash());
    peer.Reader().Clear();
    peer.Send("getdata", InvPayload({CInv{MSG_WITNESS_BLOCK, blocks[4]->GetHash()}, CInv{MSG_BLOCK, blocks[5]->GetHash()}}));
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return peer.Poll(), peer.Reader().Count("block") == 2; }, STEPS));
    std::vector<std::string> served;
    for (const Frame& f : peer.Reader().Frames()) {
        if (f.type == "block") served.push_back(f.payload);
    }
    DataStream with_witness;
    with_witness << SER_WITH_WITNESS(*blocks[4]);
    DataStream without;
    without << SER_NO_WITNESS(*blocks[5]);
    ASSERT_EQ(served.size(), 2U);
    EXPECT_EQ(served[0], std::string(reinterpret_cast<const char*>(with_witness.data()), with_witness.size()));
    EXPECT_EQ(served[1], std::string(reinterpret_cast<const char*>(without.data()), without.size()));
    // getblocks from block 6: inventories of 7 to the tip.
    peer.Reader().Clear();
    peer.Send("getblocks", LocatorPayload({blocks[5]->GetHash()}, uint256{}));
    ASSERT_TRUE(Await(*node, peer, "inv"));
    std::vector<CInv> expected;
    for (size_t i = 6; i < blocks.size(); ++i) expected.emplace_back(MSG_BLOCK, blocks[i]->GetHash());
    EXPECT_EQ(peer.Reader().Find("inv")->payload, InvPayload(expected));
}

} // namespace

namespace {

constexpr int STALL_CHAIN_HEIGHT{1100};

/** 1,100 empty blocks: more than a download window above the genesis block. */
const test_chain::TestChainBuilder& LongEmptyChain()
{
    static const test_chain::TestChainBuilder builder{[] {
        transport_test::SetupProcess();
        test_chain::TestChainBuilder b{SharedChain().Params()};
        b.MineEmpty(STALL_CHAIN_HEIGHT);
        return b;
    }()};
    return builder;
}

TEST_F(PeerHeadersSyncTest, StallerHoldingTheWindowIsDroppedAndTheTimeoutRaised)
{
    const auto& chain = LongEmptyChain();
    LogLines log;
    NodeSetup bare;
    bare.shared_blocks = 0;
    bare.check_block_index = false;
    auto node = std::make_unique<TestPeerNode>("127.0.0.1", 600, PeerManager::Options{}, V1_SERVICES, NetPermissionFlags::None, bare);
    auto honest = std::make_unique<TestPeerNode>("127.0.0.2", 700, PeerManager::Options{}, V1_SERVICES, NetPermissionFlags::None, bare);
    SetMockTime(TimeAfter(chain));
    for (const auto& block : chain.ChainTo(chain.TipHash())) honest->PlaceBlock(*block);
    SetMockTime(TimeAfter(chain));
    // The staller comes first: with no preferred peer yet it is given the lowest blocks.
    WirePeer staller{"127.0.0.30", *node};
    CNode* in = RawHandshake(*node, staller);
    ASSERT_NE(in, nullptr);
    const NodeId staller_id{in->GetId()};
    std::vector<CBlockHeader> headers;
    for (const auto& block : chain.ChainTo(chain.TipHash())) headers.push_back(block->GetBlockHeader());
    staller.Send("headers", HeadersPayload(headers, headers.size()));
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return node->m_peerman->TestPeerView(staller_id)->blocks_in_flight == 16; }, STEPS));
    node->Connect(honest->Ip(), honest->Port(), ConnectionType::OUTBOUND_FULL_RELAY);
    ASSERT_TRUE(StepUntil({node.get(), honest.get()}, [&] { return log.Has(strprintf("Stall started peer=%d", staller_id)); }, 5000));
    // The honest peer got the rest of the window; nothing connects without the lowest block.
    EXPECT_EQ(node->TipHeight(), 0);
    EXPECT_FALSE(staller.Poll());
    SetMockTime(TimeAfter(chain) + 3);
    ASSERT_TRUE(StepUntil({node.get(), honest.get()}, [&] { return staller.Poll(); }, STEPS));
    EXPECT_TRUE(log.Has(strprintf("Peer=%d is stalling block download, disconnecting", staller_id)));
    EXPECT_TRUE(log.Has("Increased stalling timeout temporarily to 4 seconds"));
    // Once the lowest block came from the honest peer, connected blocks brought the timeout down.
    ASSERT_TRUE(StepUntil({node.get(), honest.get()}, [&] { return node->TipHeight() > 16; }, 5000));
    node->m_signals->SyncWithValidationInterfaceQueue();
    EXPECT_EQ(node->m_peerman->TestCounters().stall_timeout, 2s);
    EXPECT_TRUE(log.Has("Decreased stalling timeout to 3 seconds"));
}

} // namespace

namespace {

/** Headers on the genesis block at the regtest target, 600 s apart: a chain with no blocks. */
std::vector<CBlockHeader> LowWorkHeaders(size_t count)
{
    const CChainParams& params{SharedChain().Params()};
    std::vector<CBlockHeader> headers;
    CBlockHeader prev{SharedChain().Genesis().GetBlockHeader()};
    for (size_t i = 0; i < count; ++i) {
        CBlockHeader h;
        h.nVersion = 0x20000000;
        h.hashPrevBlock = prev.GetHash();
        h.hashMerkleRoot = uint256::ONE;
        h.nTime = prev.nTime + 600;
        h.nBits = prev.nBits;
        while (!CheckProofOfWork(h.GetHash(), h.nBits, params.GetConsensus())) ++h.nNonce;
        headers.push_back(h);
        prev = h;
    }
    return headers;
}

TEST_F(HeadersEvilPeerTest, LowWorkChainsNeverReachTheBlockIndex)
{
    static const std::vector<CBlockHeader> low{LowWorkHeaders(2000)};
    NodeSetup setup;
    {
        // A minimum chain work of 30,000 blocks at the regtest target.
        CBlockIndex one{SharedChain().Genesis().GetBlockHeader()};
        setup.minimum_chain_work = GetBlockProof(one) * 30000;
    }
    auto node = MakeNode(setup);
    SetMockTime(static_cast<int64_t>(low.back().nTime) + 60);
    LogLines log;
    WirePeer peer{"127.0.0.70", *node};
    CNode* in = RawHandshake(*node, peer);
    ASSERT_NE(in, nullptr);
    const NodeId id{in->GetId()};
    const auto index_size = [&] {
        const std::lock_guard lock{cs_main};
        return node->m_chainman->m_blockman.m_block_index.size();
    };
    const size_t before{index_size()};
    // Not full: dropped at once.
    peer.Send("headers", HeadersPayload({low.begin(), low.end() - 1}, low.size() - 1));
    peer.Send("ping", std::string(8, '\x03'));
    ASSERT_TRUE(Await(*node, peer, "pong"));
    EXPECT_TRUE(log.Has(strprintf("Ignoring low-work chain (height=1999) from peer=%d", id)));
    // Full: a low-work sync starts and asks for more from its last header.
    peer.Reader().Clear();
    peer.Send("headers", HeadersPayload(low, low.size()));
    ASSERT_TRUE(Await(*node, peer, "getheaders"));
    EXPECT_TRUE(log.Has(strprintf("more getheaders (from %s) to peer=%d", low.back().GetHash().ToString(), id)));
    EXPECT_EQ(index_size(), before);
    // An empty answer ends the sync; the next full message starts a new one.
    peer.Send("headers", HeadersPayload({}, 0));
    peer.Send("headers", HeadersPayload(low, low.size()));
    peer.Send("ping", std::string(8, '\x04'));
    peer.Reader().Clear();
    ASSERT_TRUE(Await(*node, peer, "pong"));
    EXPECT_EQ(index_size(), before);
    EXPECT_FALSE(log.Has("Misbehaving"));
}

} // namespace

namespace {

TEST_F(HeadersEvilPeerTest, StaleTipNeverAsksForAnExtraPeerWhenOutboundPeersAreFixed)
{
    auto node = MakeNode();
    LogLines log;
    // The tip changed long ago, and nothing is in flight.
    node->m_peerman->BlockConnected(ChainstateRole::NORMAL, nullptr, nullptr);
    SetMockTime(ChainNow() + 10 * 600);
    node->m_connman->SetTryNewOutboundPeer(true);
    // This node picks no outbound peers from its address manager: the earlier wish is cleared.
    ASSERT_FALSE(node->m_connman->GetUseAddrmanOutgoing());
    node->m_peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_FALSE(node->m_connman->GetTryNewOutboundPeer());
    EXPECT_FALSE(log.Has("Potential stale tip detected"));
}

} // namespace
