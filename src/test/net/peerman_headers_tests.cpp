// Headers first: nodes in one process sync, reorganise and announce to each other; raw v1
// peers send what honest nodes never do.

#include <blockencodings.h>
#include <test/net/headerssync_test_util.h>
#include <test/net/peerman_long_chain.h>
#include <test/net/peerman_test_util.h>
#include <test/net/scripted_proxies.h>
#include <test/node/util/built_once.h>
#include <test/node/util/snapshot_writer.h>

#include <kernel/chain.h>
#include <node/utxo_snapshot.h>
#include <pow.h>
#include <util/result.h>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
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

/** The shared chain's blocks to the height, then that many new blocks on it. */
test_chain::TestChainBuilder SharedChainFork(int height, int blocks)
{
    test_chain::TestChainBuilder b{SharedChain()};
    b.BuildOn(SharedChain().ChainTo(SharedChain().TipHash())[height - 1]->GetHash());
    b.MineEmpty(blocks);
    return b;
}

/** The "Misbehaving" lines of exactly that peer id (not of ids that start with its digits). */
size_t Punishments(const LogLines& log, NodeId id)
{
    const std::string mark{strprintf("Misbehaving: peer=%d", id)};
    size_t marks{0};
    for (const std::string& line : log.Matching(mark)) {
        const size_t end{line.find(mark) + mark.size()};
        marks += end == line.size() || !std::isdigit(static_cast<unsigned char>(line[end]));
    }
    return marks;
}

int64_t TimeAfter(const test_chain::TestChainBuilder& b) { return b.Block(b.TipHash())->GetBlockTime() + 60; }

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

/** The compact block of a "cmpctblock" payload. */
CBlockHeaderAndShortTxIDs ReadCompact(const std::string& payload)
{
    DataStream s{MakeByteSpan(payload)};
    CBlockHeaderAndShortTxIDs compact;
    s >> compact;
    return compact;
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
                                                  const uint256& tip, NodeSetup setup = {})
    {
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
    // B's minimum chain work is exactly A's: B asks for header announcements only once A
    // has shown more, so A's first new block reaches B by inv and the next by headers.
    NodeSetup b_setup;
    {
        const std::lock_guard lock{cs_main};
        b_setup.minimum_chain_work = a->m_chainman->ActiveChain().Tip()->nChainWork;
    }
    auto b = NodeWith("127.0.0.2", 700, ref, uint256{}, b_setup);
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
    const NodeId a_on_b{b->OnlyNode()->GetId()};
    const NodeId b_on_a{a->OnlyNode()->GetId()};
    EXPECT_FALSE(b->m_peerman->TestPeerView(a_on_b)->sendheaders_sent);

    // A new block on A: announced by inv, then fetched directly by B near its tip.
    test_chain::TestChainBuilder more{ref};
    const auto next = more.Mine();
    ASSERT_TRUE(a->SubmitBlock(next));
    ASSERT_TRUE(StepUntil({a.get(), b.get()}, [&] { return b->TipHash() == next->GetHash(); }, STEPS));
    EXPECT_TRUE(log.Has(strprintf("SendMessages: sending inv peer=%d hash=%s", b_on_a, next->GetHash().ToString())));
    EXPECT_EQ(log.Count(strprintf("Requesting block %s from  peer=", next->GetHash().ToString())), 1U);
    EXPECT_EQ(b->FlushedCoins(), more.ModelHash());

    // A's chain now has more than B's minimum: B asks for headers. A delivered B's last block,
    // so B asked it for high-bandwidth announcements, which win: the next block comes compact.
    ASSERT_TRUE(StepUntil({a.get(), b.get()}, [&] {
        const auto view = a->m_peerman->TestPeerView(b_on_a);
        return view->wants_headers && view->wants_hb_compact;
    }, STEPS));
    const auto after = more.Mine();
    ASSERT_TRUE(a->SubmitBlock(after));
    ASSERT_TRUE(StepUntil({a.get(), b.get()}, [&] { return b->TipHash() == after->GetHash(); }, STEPS));
    EXPECT_TRUE(log.Has(strprintf("PeerManager::NewPoWValidBlock sending header-and-ids %s to peer=%d", after->GetHash().ToString(), b_on_a)));
    EXPECT_FALSE(log.Has(strprintf("sending header %s to peer=%d", after->GetHash().ToString(), b_on_a)));
    EXPECT_FALSE(log.Has(strprintf("sending inv peer=%d hash=%s", b_on_a, after->GetHash().ToString())));
    EXPECT_EQ(log.Count(strprintf("Requesting block %s from  peer=", after->GetHash().ToString())), 0U);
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
    // Nothing steps the node here: only the handler under test wakes the message thread.
    const auto take_wake = [&] { return connman_test::TakeWake(*node->m_connman); };
    take_wake();
    node->m_peerman->UpdatedBlockTip(tip, fork, /*initial_download=*/false);
    EXPECT_TRUE(take_wake());
    std::vector<uint256> expected;
    for (int h = REORG_BASE_HEIGHT - 7; h <= REORG_BASE_HEIGHT; ++h) expected.push_back(chain[h - 1]->GetHash());
    for (CNode* peer : node->Nodes()) {
        EXPECT_EQ(node->m_peerman->TestPeerView(peer->GetId())->blocks_to_headers, expected);
    }
    // During the download phase the tip's time is taken (a recent tip makes recent blocks
    // enough of a peer's services), nothing is queued and nothing wakes.
    const ServiceFlags limited{static_cast<ServiceFlags>(NODE_NETWORK_LIMITED | NODE_WITNESS)};
    node->m_peerman->SetBestBlock(0, std::chrono::seconds{0});
    ASSERT_EQ(node->m_peerman->GetDesirableServiceFlags(limited), static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS));
    node->m_peerman->UpdatedBlockTip(tip, fork, /*initial_download=*/true);
    EXPECT_EQ(node->m_peerman->GetDesirableServiceFlags(limited), limited);
    EXPECT_FALSE(take_wake());
    // A move back queues nothing but still wakes.
    node->m_peerman->UpdatedBlockTip(fork, fork, /*initial_download=*/false);
    EXPECT_TRUE(take_wake());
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
    /** A raw peer from 127.0.0.last after a full handshake, and its id on the node; -1 when
     *  the handshake failed. */
    static std::pair<std::unique_ptr<WirePeer>, NodeId> Inbound(TestPeerNode& node, int last)
    {
        auto peer = std::make_unique<WirePeer>(strprintf("127.0.0.%d", last), node);
        CNode* in = RawHandshake(node, *peer);
        return {std::move(peer), in ? in->GetId() : -1};
    }
    /** A raw inbound peer from 127.0.0.last that asked for header (and compact) announcements or not and
     *  showed the node the first `known` headers of the shared chain; -1 when it failed. */
    static std::pair<std::unique_ptr<WirePeer>, NodeId> AnnouncementPeer(TestPeerNode& node, int last, bool wants_headers, int known,
                                                                         bool wants_compact = false)
    {
        auto [peer, id] = Inbound(node, last);
        if (id == -1) return {std::move(peer), id};
        const auto chain = ChainHeaders();
        if (wants_headers) peer->Send("sendheaders");
        if (wants_compact) peer->Send("sendcmpct", std::string("\x01\x02\x00\x00\x00\x00\x00\x00\x00", 9));
        if (known > 0) peer->Send("headers", HeadersPayload({chain.begin(), chain.begin() + known}, known));
        peer->Send("ping", std::string(8, '\x08'));
        if (!Await(node, *peer, "pong")) return {std::move(peer), -1};
        peer->Reader().Clear();
        return {std::move(peer), id};
    }
    /** Queues the tip changes (new tip, fork point) as the tip-update handler does, then runs
     *  the send pass that announces them; the pong of a later ping follows what it sent. */
    static bool QueueAndAnnounce(TestPeerNode& node, WirePeer& peer,
                                 const std::vector<std::pair<const CBlockIndex*, const CBlockIndex*>>& changes)
    {
        for (const auto& [tip, fork] : changes) node.m_peerman->UpdatedBlockTip(tip, fork, false);
        node.Step();
        peer.Send("ping", std::string(8, '\x09'));
        return Await(node, peer, "pong");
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
        {"not continuous, then bad proof of work", "headers", HeadersPayload({chain[0], chain[2], bad_pow}, 3),
         "header with invalid proof of work"},
        {"oversized inv", "inv", InvPayload(std::vector<CInv>(50001, CInv{MSG_BLOCK, uint256::ONE})), "inv message size = 50001"},
        {"oversized getdata", "getdata", InvPayload(std::vector<CInv>(50001, CInv{MSG_BLOCK, uint256::ONE})),
         "getdata message size = 50001"},
        {"mutated block", "block", std::string(reinterpret_cast<const char*>(block_bytes.data()), block_bytes.size()), "mutated block"},
    };
    int source{30};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogLines log;
        const auto [peer, id] = Inbound(*node, source++);
        ASSERT_NE(id, -1);
        peer->Send(row.type, row.payload);
        ASSERT_TRUE(StepUntil({node.get()}, [&, &peer = peer] { return peer->Poll(); }, STEPS));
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

TEST_F(HeadersEvilPeerTest, QueuedBlocksAreAnnouncedInTheFormThePeerCanUse)
{
    auto node = MakeNode();
    const auto chain = ChainHeaders();
    const auto at = [&](int height) {
        const std::lock_guard lock{cs_main};
        return node->m_chainman->ActiveChain()[height];
    };
    const auto hash = [&](int height) { return chain[height - 1].GetHash(); };
    struct TipChange {
        int tip;
        int fork;
    };
    struct Row {
        const char* name;
        bool wants_headers;
        int known;                     //!< the peer's best known block, 0 for none
        std::vector<TipChange> changes; //!< queued as the tip-update handler queues them
        std::vector<int> headers;      //!< heights announced by "headers"
        int inv;                       //!< the height announced by "inv", 0 for none
        bool wants_compact;            //!< the peer asked for high-bandwidth compact blocks
        int compact;                   //!< the height announced by "cmpctblock", 0 for none
    };
    const std::vector<Row> rows{
        {"knows the first of three", true, 8, {{10, 7}}, {9, 10}, 0, false, 0},
        {"one new block", true, 9, {{10, 9}}, {10}, 0, false, 0},
        {"nine queued", true, 1, {{9, 1}, {10, 9}}, {}, 10, false, 0},
        {"knows neither the first nor its parent", true, 0, {{10, 7}}, {}, 10, false, 0},
        {"the same tip twice", true, 9, {{10, 9}, {10, 9}}, {}, 10, false, 0},
        {"wants no headers", false, 9, {{10, 9}}, {}, 10, false, 0},
        {"knows every queued block", true, CHAIN_HEIGHT, {{10, 7}}, {}, 0, false, 0},
        {"wants no headers, knows the newest", false, CHAIN_HEIGHT, {{10, 9}}, {}, 0, false, 0},
        {"wants compact blocks, one new block", false, 9, {{10, 9}}, {}, 0, true, 10},
        {"wants compact blocks, two new blocks", false, 8, {{10, 8}}, {}, 10, true, 0},
        {"wants both forms, one new block", true, 9, {{10, 9}}, {}, 0, true, 10},
        {"wants compact blocks, one new block not the latest", false, 8, {{9, 8}}, {}, 0, true, 9},
    };
    // The latest block is cached, before any peer could be sent it: a compact announcement
    // of it carries the cached nonce, one of another block a fresh nonce.
    node->m_peerman->NewPoWValidBlock(at(10), SharedChain().Block(hash(10)));
    uint64_t cached_nonce;
    {
        auto [asking, id] = Inbound(*node, 79);
        ASSERT_NE(id, -1);
        asking->Send("getdata", InvPayload({CInv{MSG_CMPCT_BLOCK, hash(10)}}));
        ASSERT_TRUE(Await(*node, *asking, "cmpctblock"));
        cached_nonce = ReadCompact(asking->Reader().Find("cmpctblock")->payload).key_nonce;
        EXPECT_EQ(node->m_peerman->TestCounters().compact_messages_built, 0U);
    }
    int source{80};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogLines log;
        const auto [connected, id] = AnnouncementPeer(*node, source++, row.wants_headers, row.known, row.wants_compact);
        ASSERT_NE(id, -1);
        WirePeer& peer{*connected};
        const auto view = node->m_peerman->TestPeerView(id);
        ASSERT_EQ(view->wants_headers, row.wants_headers);
        ASSERT_EQ(view->wants_hb_compact, row.wants_compact);
        ASSERT_EQ(view->best_known_height, row.known > 0 ? row.known : -1);
        std::vector<std::pair<const CBlockIndex*, const CBlockIndex*>> changes;
        for (const TipChange& change : row.changes) changes.emplace_back(at(change.tip), at(change.fork));
        ASSERT_TRUE(QueueAndAnnounce(*node, peer, changes));
        std::vector<int> announced;
        if (const Frame* f = peer.Reader().Find("headers")) {
            for (const CBlockHeader& h : ReadHeaders(f->payload)) {
                for (int height = 1; height <= CHAIN_HEIGHT; ++height) {
                    if (hash(height) == h.GetHash()) announced.push_back(height);
                }
            }
        }
        EXPECT_EQ(peer.Reader().Count("headers"), row.headers.empty() ? 0U : 1U);
        EXPECT_EQ(announced, row.headers);
        EXPECT_EQ(peer.Reader().Count("inv"), row.inv ? 1U : 0U);
        if (row.inv) {
            EXPECT_EQ(peer.Reader().Find("inv")->payload, InvPayload({CInv{MSG_BLOCK, hash(row.inv)}}));
            EXPECT_TRUE(log.Has(strprintf("SendMessages: sending inv peer=%d hash=%s", id, hash(row.inv).ToString())));
        }
        if (row.headers.size() > 1) {
            EXPECT_TRUE(log.Has(strprintf("SendMessages: %u headers, range (%s, %s), to peer=%d", row.headers.size(),
                                          hash(row.headers.front()).ToString(), hash(row.headers.back()).ToString(), id)));
        } else if (row.headers.size() == 1) {
            EXPECT_TRUE(log.Has(strprintf("SendMessages: sending header %s to peer=%d", hash(row.headers[0]).ToString(), id)));
        }
        EXPECT_EQ(peer.Reader().Count("cmpctblock"), row.compact ? 1U : 0U);
        if (row.compact) {
            const auto compact = ReadCompact(peer.Reader().Find("cmpctblock")->payload);
            EXPECT_EQ(compact.block_header.GetHash(), hash(row.compact));
            EXPECT_EQ(compact.key_nonce == cached_nonce, row.compact == 10);
            EXPECT_TRUE(log.Has(strprintf("SendMessages sending header-and-ids %s to peer=%d", hash(row.compact).ToString(), id)));
            EXPECT_EQ(node->m_peerman->TestPeerView(id)->best_header_sent_height, row.compact);
        }
        if (!row.headers.empty()) EXPECT_EQ(node->m_peerman->TestPeerView(id)->best_header_sent_height, row.headers.back());
        EXPECT_TRUE(node->m_peerman->TestPeerView(id)->blocks_to_headers.empty());
    }
}

TEST_F(HeadersEvilPeerTest, UnreadableBlockDueForACompactAnnouncementGoesOutWithoutItsData)
{
    auto node = MakeNode();
    const auto chain = ChainHeaders();
    const auto hash = [&](int height) { return chain[height - 1].GetHash(); };
    const auto at = [&](int height) {
        const std::lock_guard lock{cs_main};
        return node->m_chainman->ActiveChain()[height];
    };
    // The latest block is cached; the record of the one below it is cut short inside its
    // header, and the latest block's record after it goes with it.
    node->m_peerman->NewPoWValidBlock(at(10), SharedChain().Block(hash(10)));
    FlatFilePos pos;
    {
        const std::lock_guard lock{cs_main};
        pos = at(9)->GetDataPos();
    }
    const fs::path file{node->m_dir.path() / "blocks" / "blk00000.dat"};
    ASSERT_EQ(pos.nFile, 0);
    std::filesystem::resize_file(file, pos.nPos + 40);
    struct Row {
        const char* name;
        bool wants_headers;
        int known;       //!< the peer's best known block
        int tip;         //!< the new tip queued, its parent the fork point
        int headers;     //!< the height announced by "headers", 0 for none
        int inv;         //!< the height announced by "inv", 0 for none
        int compact;     //!< the height announced by "cmpctblock", 0 for none
    };
    const std::vector<Row> rows{
        {"wants compact blocks only", false, 8, 9, 0, 9, 0},
        {"wants both forms", true, 8, 9, 9, 0, 0},
        {"the cached latest block", false, 9, 10, 0, 0, 10},
    };
    int source{120};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogLines log;
        const auto [connected, id] = AnnouncementPeer(*node, source++, row.wants_headers, row.known, /*wants_compact=*/true);
        ASSERT_NE(id, -1);
        WirePeer& peer{*connected};
        ASSERT_TRUE(QueueAndAnnounce(*node, peer, {{at(row.tip), at(row.tip - 1)}}));
        const bool unreadable{row.compact == 0};
        EXPECT_EQ(log.Has(strprintf("Cannot load block %s from disk to announce it compact to peer=%d", hash(row.tip).ToString(), id)),
                  unreadable);
        EXPECT_EQ(peer.Reader().Count("cmpctblock"), row.compact ? 1U : 0U);
        if (row.compact) EXPECT_EQ(ReadCompact(peer.Reader().Find("cmpctblock")->payload).block_header.GetHash(), hash(row.compact));
        EXPECT_EQ(peer.Reader().Count("headers"), row.headers ? 1U : 0U);
        if (row.headers) {
            const auto announced = ReadHeaders(peer.Reader().Find("headers")->payload);
            ASSERT_EQ(announced.size(), 1U);
            EXPECT_EQ(announced[0].GetHash(), hash(row.headers));
        }
        EXPECT_EQ(peer.Reader().Count("inv"), row.inv ? 1U : 0U);
        if (row.inv) EXPECT_EQ(peer.Reader().Find("inv")->payload, InvPayload({CInv{MSG_BLOCK, hash(row.inv)}}));
        // Only a form that reached the peer counts as its header sent.
        EXPECT_EQ(node->m_peerman->TestPeerView(id)->best_header_sent_height, row.inv ? -1 : row.tip);
        EXPECT_FALSE(peer.Poll());
    }
}

TEST_F(HeadersEvilPeerTest, SendheadersOnlyAfterMoreThanTheMinimumWork)
{
    const auto chain = ChainHeaders();
    struct Row {
        const char* name;
        int32_t version;
        bool minimum_is_the_chain; //!< the node's minimum chain work is that of the peer's best block
        bool sent;
    };
    const std::vector<Row> rows{
        {"version 70012", 70012, false, true},
        {"version 70011", 70011, false, false},
        {"exactly the minimum work", PROTOCOL_VERSION, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NodeSetup setup;
        if (row.minimum_is_the_chain) {
            // Every block of the shared chain, the genesis block with them, has the same target.
            CBlockIndex one{SharedChain().Genesis().GetBlockHeader()};
            setup.minimum_chain_work = GetBlockProof(one) * (CHAIN_HEIGHT + 1);
        }
        auto node = MakeNode(setup);
        if (setup.minimum_chain_work) {
            const std::lock_guard lock{cs_main};
            ASSERT_EQ(node->m_chainman->ActiveChain().Tip()->nChainWork, *setup.minimum_chain_work);
        }
        WirePeer peer{"127.0.0.90", *node};
        VersionFields fields;
        fields.version = row.version;
        CNode* in = RawHandshake(*node, peer, fields);
        ASSERT_NE(in, nullptr);
        peer.Send("headers", HeadersPayload(chain, chain.size()));
        peer.Send("ping", std::string(8, '\x0a'));
        ASSERT_TRUE(Await(*node, peer, "pong"));
        // The pass after the one that learnt the peer's chain has run.
        node->Step();
        peer.Send("ping", std::string(8, '\x0b'));
        peer.Reader().Clear();
        ASSERT_TRUE(Await(*node, peer, "pong"));
        EXPECT_EQ(node->m_peerman->TestPeerView(in->GetId())->best_known_height, CHAIN_HEIGHT);
        EXPECT_EQ(node->m_peerman->TestPeerView(in->GetId())->sendheaders_sent, row.sent);
    }
}

TEST_F(HeadersEvilPeerTest, BadBlocksPunishBySourceAndDirection)
{
    auto node = MakeNode();
    // A block on the tip whose coinbase pays one unit too much: it fails when connected, and
    // its entry is marked failed. And one dated beyond the allowed two hours ahead.
    test_chain::TestChainBuilder overpaying{SharedChain()};
    test_chain::BlockOptions over;
    over.alter = [](CBlock& b) {
        CMutableTransaction coinbase{*b.vtx[0]};
        coinbase.vout[0].nValue += 1;
        b.vtx[0] = MakeTransactionRef(std::move(coinbase));
    };
    const auto bad = overpaying.Mine({}, over);
    test_chain::TestChainBuilder ahead{SharedChain()};
    test_chain::BlockOptions late;
    late.time = static_cast<uint32_t>(ChainNow() + 2 * 60 * 60 + 60);
    const auto future = ahead.Mine({}, late);
    struct Row {
        const char* name;
        std::shared_ptr<const CBlock> block;
        bool outbound;
        bool punished;
        std::string rejected; //!< the validation line
    };
    const std::vector<Row> rows{
        {"invalid, inbound", bad, false, true, "bad-cb-amount"},
        {"cached invalid, inbound", bad, false, false, "AcceptBlock FAILED (duplicate"},
        {"cached invalid, outbound", bad, true, true, "AcceptBlock FAILED (duplicate"},
        {"too far ahead, inbound", future, false, false, "AcceptBlock FAILED (time-too-new"},
        {"too far ahead, outbound", future, true, false, "AcceptBlock FAILED (time-too-new"},
    };
    int source{100};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogLines log;
        const std::string ip{strprintf("127.0.0.%d", source++)};
        std::optional<net_test::TestListener> listener;
        std::unique_ptr<WirePeer> peer;
        CNode* conn{nullptr};
        if (row.outbound) {
            listener.emplace(net_test::TestListener::Tcp(ip));
            node->Connect(ip, listener->Port(), ConnectionType::OUTBOUND_FULL_RELAY);
            peer = std::make_unique<WirePeer>(listener->AcceptOne());
            ASSERT_TRUE(Await(*node, *peer, "version"));
            peer->Send("version", VersionFields{}.Payload());
            peer->Send("verack");
            for (CNode* n : node->Nodes()) {
                if (!n->IsInboundConn()) conn = n;
            }
            ASSERT_NE(conn, nullptr);
            ASSERT_TRUE(StepUntil({node.get()}, [&] { return conn->m_successfully_connected.load(); }, STEPS));
        } else {
            peer = std::make_unique<WirePeer>(ip, *node);
            conn = RawHandshake(*node, *peer);
            ASSERT_NE(conn, nullptr);
        }
        const NodeId id{conn->GetId()};
        DataStream bytes;
        bytes << SER_WITH_WITNESS(*row.block);
        peer->Send("block", std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        peer->Send("ping", std::string(8, '\x0c'));
        ASSERT_TRUE(StepUntil({node.get()}, [&] { return peer->Poll() || peer->Reader().Find("pong"); }, STEPS));
        EXPECT_TRUE(log.Has(row.rejected));
        EXPECT_EQ(Punishments(log, id), row.punished ? 1U : 0U);
        // A punished local peer is dropped; the others stay.
        EXPECT_EQ(StepUntil({node.get()}, [&] { return peer->Poll(); }, 20), row.punished);
        EXPECT_EQ(node->m_peerman->TestCounters().block_sources, 0U);
    }
    EXPECT_EQ(node->TipHeight(), CHAIN_HEIGHT);
}

TEST_F(HeadersEvilPeerTest, UnreadableBlockDropsThePeerAndServingGoesOn)
{
    auto node = MakeNode();
    const auto blocks = SharedChain().ChainTo(SharedChain().TipHash());
    FlatFilePos pos;
    {
        const std::lock_guard lock{cs_main};
        pos = node->m_chainman->ActiveChain().Tip()->GetDataPos();
    }
    // The tip's record is cut short inside its header.
    const fs::path file{node->m_dir.path() / "blocks" / "blk00000.dat"};
    ASSERT_EQ(pos.nFile, 0);
    ASSERT_TRUE(fs::exists(file));
    std::filesystem::resize_file(file, pos.nPos + 40);
    LogLines log;
    for (const uint32_t type : {uint32_t{MSG_WITNESS_BLOCK}, uint32_t{MSG_BLOCK}}) {
        SCOPED_TRACE(type);
        WirePeer peer{type == MSG_BLOCK ? "127.0.0.61" : "127.0.0.62", *node};
        CNode* in = RawHandshake(*node, peer);
        ASSERT_NE(in, nullptr);
        const NodeId id{in->GetId()};
        peer.Send("getdata", InvPayload({CInv{type, blocks.back()->GetHash()}}));
        ASSERT_TRUE(StepUntil({node.get()}, [&] { return peer.Poll(); }, STEPS));
        EXPECT_TRUE(log.Has(strprintf("Cannot load block from disk, disconnect peer=%d", id)));
        EXPECT_EQ(peer.Reader().Count("block"), 0U);
    }
    // A stored block before the cut still goes out.
    WirePeer next{"127.0.0.63", *node};
    ASSERT_NE(RawHandshake(*node, next), nullptr);
    next.Send("getdata", InvPayload({CInv{MSG_WITNESS_BLOCK, blocks[4]->GetHash()}}));
    ASSERT_TRUE(Await(*node, next, "block"));
    DataStream expected;
    expected << SER_WITH_WITNESS(*blocks[4]);
    EXPECT_EQ(next.Reader().Find("block")->payload, std::string(reinterpret_cast<const char*>(expected.data()), expected.size()));
    EXPECT_FALSE(next.Poll());
}

TEST_F(PeerHeadersSyncTest, LimitedNodeServesOnlyTheRecentDepthButToNobanPeers)
{
    const auto& ref = Reference();
    const auto chain = ref.ChainTo(ref.TipHash());
    constexpr ServiceFlags LIMITED{static_cast<ServiceFlags>(NODE_NETWORK_LIMITED | NODE_WITNESS)};
    struct Row {
        const char* name;
        int depth;
        bool served;
    };
    struct Case {
        NetPermissionFlags perms;
        std::vector<Row> rows;
    };
    const std::vector<Case> cases{
        {NetPermissionFlags::None, {{"290 below", 290, true}, {"291 below", 291, false}}},
        {NetPermissionFlags::NoBan, {{"291 below, noban", 291, true}}},
    };
    NodeSetup setup;
    setup.shared_blocks = 0;
    setup.check_block_index = false;
    int source{64};
    for (const Case& c : cases) {
        TestPeerNode node{"127.0.0.1", 900, PeerManager::Options{}, LIMITED, c.perms, setup};
        SetMockTime(TimeAfter(ref));
        for (const auto& block : chain) node.PlaceBlock(*block);
        for (const Row& row : c.rows) {
            SCOPED_TRACE(row.name);
            LogLines log;
            WirePeer peer{strprintf("127.0.0.%d", source++), node};
            CNode* in = RawHandshake(node, peer);
            ASSERT_NE(in, nullptr);
            const NodeId id{in->GetId()};
            const auto& block = chain[REFERENCE_HEIGHT - row.depth - 1];
            peer.Reader().Clear();
            peer.Send("getdata", InvPayload({CInv{MSG_WITNESS_BLOCK, block->GetHash()}}));
            peer.Send("ping", std::string(8, '\x07'));
            ASSERT_TRUE(StepUntil({&node}, [&] { return peer.Poll() || peer.Reader().Find("pong"); }, STEPS));
            EXPECT_EQ(peer.Reader().Count("block"), row.served ? 1U : 0U);
            EXPECT_EQ(peer.Closed(), !row.served);
            EXPECT_EQ(log.Has(strprintf("Ignore block request below NODE_NETWORK_LIMITED threshold, disconnect peer=%d", id)),
                      !row.served);
        }
    }
}

} // namespace

namespace {

/** A raw peer that answers the node's block requests from the chain's blocks. */
class BlockServer
{
public:
    BlockServer(WirePeer& peer, const test_chain::TestChainBuilder& chain) : m_peer{peer}
    {
        for (const auto& block : chain.ChainTo(chain.TipHash())) {
            DataStream s;
            s << SER_WITH_WITNESS(*block);
            m_blocks.emplace(block->GetHash(), std::string(reinterpret_cast<const char*>(s.data()), s.size()));
        }
    }
    /** Sends every block asked for since the last call. */
    void Serve()
    {
        m_peer.Poll();
        for (const Frame& f : m_peer.Reader().Frames()) {
            if (f.type != "getdata") continue;
            DataStream s{MakeByteSpan(f.payload)};
            std::vector<CInv> items;
            s >> items;
            for (const CInv& inv : items) {
                const auto it = m_blocks.find(inv.hash);
                if (it != m_blocks.end()) m_peer.Send("block", it->second);
            }
        }
        m_peer.Reader().Clear();
    }

private:
    WirePeer& m_peer;
    std::map<uint256, std::string> m_blocks;
};

TEST_F(PeerHeadersSyncTest, StallersHoldingTheWindowAreDroppedAndTheTimeoutRaised)
{
    const auto& chain = LongEmptyChain();
    LogLines log;
    NodeSetup bare;
    bare.shared_blocks = 0;
    bare.check_block_index = false;
    auto node = std::make_unique<TestPeerNode>("127.0.0.1", 600, PeerManager::Options{}, V1_SERVICES, NetPermissionFlags::None, bare);
    int64_t now{TimeAfter(chain)};
    SetMockTime(now);
    // Three stallers come first: with no preferred peer they are given the lowest blocks, 16
    // each in the order they came; the honest peer gets the rest of the window.
    std::vector<CBlockHeader> headers;
    for (const auto& block : chain.ChainTo(chain.TipHash())) headers.push_back(block->GetBlockHeader());
    const std::string announce{HeadersPayload(headers, headers.size())};
    std::vector<std::unique_ptr<WirePeer>> peers;
    std::vector<NodeId> ids;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(std::make_unique<WirePeer>(strprintf("127.0.0.%d", 30 + i), *node));
        CNode* in = RawHandshake(*node, *peers.back());
        ASSERT_NE(in, nullptr);
        ids.push_back(in->GetId());
        peers.back()->Reader().Clear();
        peers.back()->Send("headers", announce);
        ASSERT_TRUE(StepUntil({node.get()}, [&] { return node->m_peerman->TestPeerView(ids.back())->blocks_in_flight == 16; }, STEPS));
    }
    BlockServer honest{*peers[3], chain};
    // Each staller in turn holds the lowest missing blocks once the honest peer has served the
    // rest of the window. The timeout it meets: as it stands (2), or set to 32 and to 64.
    struct Row {
        std::optional<std::chrono::seconds> set;
        std::chrono::seconds raised;
    };
    const std::vector<Row> rows{{std::nullopt, 4s}, {32s, 64s}, {64s, 64s}};
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(StepUntil({node.get()}, [&] {
            honest.Serve();
            return log.Has(strprintf("Stall started peer=%d", ids[i]));
        }, 5000));
        // Nothing connects above the held blocks.
        EXPECT_EQ(node->TipHeight(), static_cast<int>(16 * i));
        EXPECT_FALSE(peers[i]->Poll());
        node->m_signals->SyncWithValidationInterfaceQueue();
        // The 16 blocks connected since the last staller went brought the timeout down to 2.
        if (i == 2) EXPECT_EQ(node->m_peerman->TestCounters().stall_timeout, 2s);
        if (rows[i].set) node->m_peerman->TestSetStallTimeout(*rows[i].set);
        const std::chrono::seconds timeout{node->m_peerman->TestCounters().stall_timeout};
        // Nothing is served until the staller goes, so that no connected block lowers the
        // raised timeout before it is read.
        now += timeout.count() + 1;
        SetMockTime(now);
        ASSERT_TRUE(StepUntil({node.get()}, [&] { return peers[i]->Poll(); }, STEPS));
        EXPECT_TRUE(log.Has(strprintf("Peer=%d is stalling block download, disconnecting", ids[i])));
        EXPECT_EQ(node->m_peerman->TestCounters().stall_timeout, rows[i].raised);
    }
    EXPECT_EQ(log.Count("Increased stalling timeout temporarily to 4 seconds"), 1U);
    EXPECT_EQ(log.Count("Increased stalling timeout temporarily to 64 seconds"), 1U);
    EXPECT_FALSE(log.Has("Increased stalling timeout temporarily to 128 seconds"));
    EXPECT_TRUE(log.Has("Decreased stalling timeout to 54 seconds"));
    EXPECT_TRUE(log.Has("Decreased stalling timeout to 3 seconds"));
}

} // namespace

namespace {

/** Headers on the genesis block at the regtest target, one spacing apart: a chain with no
 *  blocks; the salt tells chains apart. */
std::vector<CBlockHeader> LowWorkHeaders(size_t count, uint32_t salt = 0)
{
    const CBlock& genesis{SharedChain().Genesis()};
    return headerssync_test::MineHeaders(SharedChain().Params().GetConsensus(), genesis.GetHash(), genesis.nTime, count, salt);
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

/** Blocks of work the low-work rows' nodes want before they take a header chain. 16,000 is
 *  the first multiple of a full headers message past the holdback; one message more gives a
 *  redownload step, short of the work, at which the holdback lets only part of the queue go. */
constexpr int MIN_WORK_BLOCKS{18000};

/** Regtest whose own minimum chain work is that of MIN_WORK_BLOCKS blocks at its target, so
 *  that presync progress is reported while the best header has less. */
class MinWorkParams : public CChainParams
{
public:
    explicit MinWorkParams(const CChainParams& base) : CChainParams(base)
    {
        CBlockIndex one{base.GenesisBlock().GetBlockHeader()};
        consensus.minimum_chain_work = ArithToUint256(GetBlockProof(one) * MIN_WORK_BLOCKS);
    }
};

/** A low-work chain just long enough to reach the minimum work, and a rival of the same length. */
const std::vector<CBlockHeader>& HonestLowWorkChain()
{
    static const std::vector<CBlockHeader> headers{LowWorkHeaders(MIN_WORK_BLOCKS)};
    return headers;
}
const std::vector<CBlockHeader>& RivalLowWorkChain()
{
    static const std::vector<CBlockHeader> headers{LowWorkHeaders(MIN_WORK_BLOCKS, 1)};
    return headers;
}

class LowWorkSyncTest : public HeadersEvilPeerTest
{
protected:
    LowWorkSyncTest()
    {
        NodeSetup setup;
        setup.params = &m_params;
        // The index check walks every entry at every call: quadratic over the chain's headers.
        setup.check_block_index = false;
        m_node = MakeNode(setup);
        SetMockTime(static_cast<int64_t>(HonestLowWorkChain().back().nTime) + 60);
        m_before = IndexSize();
    }
    size_t IndexSize()
    {
        const std::lock_guard lock{cs_main};
        return m_node->m_chainman->m_blockman.m_block_index.size();
    }
    /** Sends the 2,000 headers of the chain from index from, then waits for the node's next
     *  "getheaders"; its first locator hash, or nothing when none came. */
    std::optional<uint256> Serve(WirePeer& peer, const std::vector<CBlockHeader>& chain, size_t from)
    {
        peer.Reader().Clear();
        const std::vector<CBlockHeader> batch(chain.begin() + from, chain.begin() + std::min(from + 2000, chain.size()));
        peer.Send("headers", HeadersPayload(batch, batch.size()));
        if (!Await(*m_node, peer, "getheaders")) return std::nullopt;
        return FirstLocatorHash(peer.Reader().Find("getheaders")->payload);
    }
    /** Sends a full message of the chain from index from and waits until it was processed. */
    void Push(WirePeer& peer, const std::vector<CBlockHeader>& chain, size_t from)
    {
        const std::vector<CBlockHeader> batch(chain.begin() + from, chain.begin() + from + 2000);
        peer.Reader().Clear();
        peer.Send("headers", HeadersPayload(batch, batch.size()));
        peer.Send("ping", std::string(8, '\x05'));
        ASSERT_TRUE(Await(*m_node, peer, "pong"));
    }
    /** The index in the honest chain after a hash of it, 0 for the genesis block. */
    static size_t After(const uint256& hash)
    {
        static const std::map<uint256, size_t> after{[] {
            std::map<uint256, size_t> m{{SharedChain().Genesis().GetHash(), 0}};
            const auto& chain = HonestLowWorkChain();
            for (size_t i = 0; i < chain.size(); ++i) m.emplace(chain[i].GetHash(), i + 1);
            return m;
        }()};
        const auto it = after.find(hash);
        return it == after.end() ? HonestLowWorkChain().size() + 1 : it->second;
    }

    MinWorkParams m_params{SharedChain().Params()};
    std::unique_ptr<TestPeerNode> m_node;
    size_t m_before{0};
};

TEST_F(LowWorkSyncTest, HonestChainIsRedownloadedUnderTheQueueBoundAndAccepted)
{
    const auto& chain = HonestLowWorkChain();
    LogLines log;
    WirePeer peer{"127.0.0.71", *m_node};
    CNode* in = RawHandshake(*m_node, peer);
    ASSERT_NE(in, nullptr);
    const NodeId id{in->GetId()};
    // Presync: the node asks on from each last header and keeps nothing.
    size_t next{0};
    std::optional<uint256> asked;
    CNodeStateStats before;
    ASSERT_TRUE(m_node->m_peerman->GetNodeStateStats(id, before));
    EXPECT_EQ(before.m_presync_height, -1);
    while ((asked = Serve(peer, chain, next)) && *asked != SharedChain().Genesis().GetHash()) {
        ASSERT_EQ(After(*asked), next + 2000);
        next += 2000;
        EXPECT_EQ(IndexSize(), m_before);
        CNodeStateStats stats;
        ASSERT_TRUE(m_node->m_peerman->GetNodeStateStats(id, stats));
        EXPECT_EQ(stats.m_presync_height, static_cast<int64_t>(next));
    }
    ASSERT_TRUE(asked);
    EXPECT_EQ(next + 2000, chain.size());
    EXPECT_TRUE(log.Has("Pre-synchronizing blockheaders, height: 2000 (~"));
    EXPECT_TRUE(log.Has(strprintf("Initial headers sync transition with peer=%d: reached sufficient work at height=%d, redownloading from height=0",
                                  id, MIN_WORK_BLOCKS)));
    // Redownload from the fork point: a header is released only with 14,621 checked ones
    // behind it, until the chain reaches the work and everything goes.
    size_t served{0};
    while (served < chain.size()) {
        asked = Serve(peer, chain, served);
        served += 2000;
        const size_t released{IndexSize() - m_before};
        if (served < chain.size()) {
            ASSERT_TRUE(asked);
            EXPECT_EQ(After(*asked), served);
            EXPECT_EQ(served - released, std::min<size_t>(served, 14621));
        }
    }
    EXPECT_EQ(IndexSize(), m_before + chain.size());
    EXPECT_EQ(m_node->BestHeaderHash(), chain.back().GetHash());
    EXPECT_TRUE(log.Has(strprintf("Initial headers sync complete with peer=%d: releasing all at height=%d (redownload phase)", id,
                                  MIN_WORK_BLOCKS)));
    EXPECT_EQ(m_node->m_peerman->TestCounters().presync_best_peer, id);
    CNodeStateStats after;
    ASSERT_TRUE(m_node->m_peerman->GetNodeStateStats(id, after));
    EXPECT_EQ(after.m_presync_height, -1);
    EXPECT_FALSE(log.Has("Misbehaving"));
}

TEST_F(LowWorkSyncTest, RivalChainInTheRedownloadIsDroppedWithoutAnEntry)
{
    const auto& chain = HonestLowWorkChain();
    const auto& rival = RivalLowWorkChain();
    LogLines log;
    WirePeer peer{"127.0.0.72", *m_node};
    CNode* in = RawHandshake(*m_node, peer);
    ASSERT_NE(in, nullptr);
    const std::string aborted{strprintf("Initial headers sync aborted with peer=%d: commitment mismatch at height=", in->GetId())};
    size_t next{0};
    std::optional<uint256> asked;
    while ((asked = Serve(peer, chain, next)) && *asked != SharedChain().Genesis().GetHash()) next += 2000;
    ASSERT_TRUE(asked);
    // The redownload gets another chain of the same work: each commitment bit it meets
    // matches by chance only, so some bit of the first ones gives it away.
    for (size_t served = 0; served < rival.size() && !log.Has(aborted); served += 2000) Serve(peer, rival, served);
    EXPECT_TRUE(log.Has(aborted));
    EXPECT_EQ(IndexSize(), m_before);
    {
        const std::lock_guard lock{cs_main};
        EXPECT_EQ(m_node->m_chainman->m_blockman.LookupBlockIndex(rival.front().GetHash()), nullptr);
        EXPECT_EQ(m_node->m_chainman->m_blockman.LookupBlockIndex(chain.front().GetHash()), nullptr);
    }
    EXPECT_FALSE(log.Has("Misbehaving"));
}

TEST_F(LowWorkSyncTest, BestPresyncPeerByProgressThenLowestId)
{
    const auto& chain = HonestLowWorkChain();
    WirePeer p1{"127.0.0.73", *m_node}, p2{"127.0.0.74", *m_node}, p3{"127.0.0.75", *m_node};
    std::vector<NodeId> ids;
    for (WirePeer* p : {&p1, &p2, &p3}) {
        CNode* in = RawHandshake(*m_node, *p);
        ASSERT_NE(in, nullptr);
        ids.push_back(in->GetId());
    }
    ASSERT_LT(ids[0], ids[1]);
    ASSERT_LT(ids[1], ids[2]);
    const auto best = [&] { return m_node->m_peerman->TestCounters().presync_best_peer; };
    struct Step {
        WirePeer* peer;
        size_t from; //!< index of the first header sent; SIZE_MAX for an empty message
        NodeId expected;
    };
    const std::vector<Step> steps{
        {&p1, 0, ids[0]},
        {&p2, 0, ids[0]},    // equal progress: the chosen peer stays
        {&p1, 2000, ids[0]},
        {&p3, 0, ids[0]},
        {&p3, 2000, ids[0]}, // equal again
        {&p3, 4000, ids[2]}, // strictly more
        {&p3, SIZE_MAX, ids[2]},
        {&p2, 2000, ids[0]}, // the chosen peer's sync ended: a new choice, the lower id of two equals
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& step = steps[i];
        if (step.from == SIZE_MAX) {
            step.peer->Send("headers", HeadersPayload({}, 0));
            step.peer->Send("ping", std::string(8, '\x06'));
            step.peer->Reader().Clear();
            ASSERT_TRUE(Await(*m_node, *step.peer, "pong"));
        } else {
            Push(*step.peer, chain, step.from);
        }
        EXPECT_EQ(best(), step.expected);
    }
    EXPECT_EQ(IndexSize(), m_before);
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

TEST_F(HeadersEvilPeerTest, StaleTipCheckOncePerIntervalWhileNothingIsInFlight)
{
    NodeSetup setup;
    setup.addrman_outgoing = true;
    auto node = MakeNode(setup);
    LogLines log;
    const auto [peer, id] = Inbound(*node, 95);
    ASSERT_NE(id, -1);
    const CBlockIndex* tip;
    {
        const std::lock_guard lock{cs_main};
        tip = node->m_chainman->ActiveChain().Tip();
    }
    const int64_t updated{ChainNow()};
    node->m_peerman->BlockConnected(ChainstateRole::NORMAL, nullptr, nullptr);
    struct Step {
        const char* name;
        int64_t after; //!< seconds since the tip update
        std::function<void()> before;
        size_t detected; //!< stale tips logged so far
        bool try_new;
    };
    const std::vector<Step> steps{
        {"exactly three spacings", 3 * 600, [] {}, 0, false},
        {"stale, but inside the check interval", 3 * 600 + 1, [] {}, 0, false},
        {"stale", 3 * 600 + 601, [] {}, 1, true},
        {"networking off", 3 * 600 + 1202, [&] { node->m_connman->SetNetworkActive(false); }, 1, false},
        {"networking on", 3 * 600 + 1803, [&] { node->m_connman->SetNetworkActive(true); }, 2, true},
        {"loading blocks", 3 * 600 + 2404, [&] { node->m_chainman->m_blockman.m_importing = true; }, 2, false},
        {"loaded", 3 * 600 + 3005, [&] { node->m_chainman->m_blockman.m_importing = false; }, 3, true},
        {"a block in flight", 3 * 600 + 3606, [&, &id = id] { EXPECT_EQ(node->m_peerman->FetchBlock(id, *tip), std::nullopt); }, 3,
         false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        SetMockTime(updated + step.after);
        node->m_peerman->CheckForStaleTipAndEvictPeers();
        EXPECT_EQ(log.Count("Potential stale tip detected, will try using extra outbound peer"), step.detected);
        EXPECT_EQ(node->m_connman->GetTryNewOutboundPeer(), step.try_new);
    }
    EXPECT_TRUE(log.Has(strprintf("(last tip update: %d seconds ago)", 3 * 600 + 601)));
}

} // namespace

namespace {

/** Answers the node's latest ping: neither the ping timeout nor the connection's receive
 *  timeout may end a peer across a long clock jump. */
void AnswerPing(WirePeer& peer)
{
    peer.Poll();
    const Frame* ping{nullptr};
    for (const Frame& f : peer.Reader().Frames()) {
        if (f.type == "ping") ping = &f;
    }
    ASSERT_NE(ping, nullptr);
    peer.Send("pong", ping->payload);
}

/** The block entry of a hash on the node, or null. */
const CBlockIndex* Entry(TestPeerNode& node, const uint256& hash)
{
    const std::lock_guard lock{cs_main};
    return node.m_chainman->m_blockman.LookupBlockIndex(hash);
}

TEST_F(HeadersEvilPeerTest, FetchBlockTakesARequestOverAndTheDownloadTimeoutGrowsWithTheDownloaders)
{
    auto node = MakeNode();
    LogLines log;
    test_chain::TestChainBuilder more{SharedChain()};
    more.MineEmpty(4);
    const auto blocks = more.ChainTo(more.TipHash());
    const auto block = [&](int height) { return blocks[height - 1]; };
    std::vector<std::unique_ptr<WirePeer>> peers;
    std::vector<NodeId> ids;
    for (int i = 0; i < 3; ++i) {
        auto [peer, id] = Inbound(*node, 110 + i);
        ASSERT_NE(id, -1);
        ASSERT_NO_FATAL_FAILURE(AnswerPing(*peer));
        peers.push_back(std::move(peer));
        ids.push_back(id);
    }
    const int64_t start{ChainNow()};
    // The first peer announces 11-13 and is asked for all three near the tip.
    std::vector<CBlockHeader> headers;
    for (int h = CHAIN_HEIGHT + 1; h <= CHAIN_HEIGHT + 3; ++h) headers.push_back(block(h)->GetBlockHeader());
    peers[0]->Send("headers", HeadersPayload(headers, headers.size()));
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return node->m_peerman->TestPeerView(ids[0])->blocks_in_flight == 3; }, STEPS));
    // The two others take 12 and 13 over: each block is in flight from one peer only.
    for (int i = 1; i < 3; ++i) {
        const CBlockIndex* index{Entry(*node, block(CHAIN_HEIGHT + 1 + i)->GetHash())};
        ASSERT_NE(index, nullptr);
        peers[i]->Reader().Clear();
        EXPECT_EQ(node->m_peerman->FetchBlock(ids[i], *index), std::nullopt);
        ASSERT_TRUE(Await(*node, *peers[i], "getdata"));
        EXPECT_EQ(peers[i]->Reader().Find("getdata")->payload, InvPayload({CInv{MSG_WITNESS_BLOCK, index->GetBlockHash()}}));
        EXPECT_TRUE(log.Has(strprintf("Requesting block %s from peer=%d", index->GetBlockHash().ToString(), ids[i])));
    }
    for (const NodeId id : ids) EXPECT_EQ(node->m_peerman->TestPeerView(id)->blocks_in_flight, 1U);
    EXPECT_EQ(node->m_peerman->TestCounters().blocks_in_flight, 3U);
    EXPECT_EQ(node->m_peerman->TestCounters().peers_downloading_from, 3);

    // Three downloading peers: each has two spacings, not one.
    const auto poll_all = [&] {
        for (auto& peer : peers) peer->Poll();
    };
    SetMockTime(start + 2 * 600);
    for (auto& peer : peers) peer->Reader().Clear();
    ASSERT_TRUE(StepUntil({node.get()}, [&] {
        for (auto& peer : peers) {
            if (!peer->Has("ping")) return false;
        }
        return true;
    }, STEPS));
    for (auto& peer : peers) ASSERT_NO_FATAL_FAILURE(AnswerPing(*peer));
    for (int i = 0; i < 4; ++i) node->Step();
    poll_all();
    for (size_t i = 0; i < peers.size(); ++i) EXPECT_FALSE(peers[i]->Closed()) << i;
    EXPECT_FALSE(log.Has("Timeout downloading block"));
    SetMockTime(start + 2 * 600 + 1);
    ASSERT_TRUE(StepUntil({node.get()}, [&] {
        poll_all();
        return peers[0]->Closed() && peers[1]->Closed() && peers[2]->Closed();
    }, STEPS));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(log.Has(strprintf("Timeout downloading block %s from peer=%d", block(CHAIN_HEIGHT + 1 + i)->GetHash().ToString(), ids[i])));
    }
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return node->m_peerman->TestCounters().peers == 0; }, STEPS));
    EXPECT_EQ(node->m_peerman->TestCounters().blocks_in_flight, 0U);

    // One downloading peer: one spacing.
    const int64_t alone{start + 2 * 600 + 1};
    auto [last, last_id] = Inbound(*node, 120);
    ASSERT_NE(last_id, -1);
    last->Send("headers", HeadersPayload(headers, headers.size()));
    ASSERT_TRUE(StepUntil({node.get()}, [&, last_id = last_id] { return node->m_peerman->TestPeerView(last_id)->blocks_in_flight == 3; }, STEPS));
    EXPECT_EQ(node->m_peerman->TestCounters().peers_downloading_from, 1);
    SetMockTime(alone + 600);
    for (int i = 0; i < 4; ++i) node->Step();
    EXPECT_FALSE(last->Poll());
    SetMockTime(alone + 601);
    ASSERT_TRUE(StepUntil({node.get()}, [&, &last = last] { return last->Poll(); }, STEPS));
    EXPECT_TRUE(log.Has(strprintf("Timeout downloading block %s from peer=%d", block(CHAIN_HEIGHT + 1)->GetHash().ToString(), last_id)));
}

} // namespace

namespace {

TEST_F(HeadersEvilPeerTest, UnknownAnnouncementWaitsForItsEntryBehindALowerKnownOne)
{
    auto node = MakeNode();
    LogLines log;
    const auto chain = ChainHeaders();
    test_chain::TestChainBuilder more{SharedChain()};
    const auto unknown = more.Mine();
    const auto [peer, id] = Inbound(*node, 125);
    ASSERT_NE(id, -1);
    const auto known_height = [&, &id = id] { return node->m_peerman->TestPeerView(id)->best_known_height; };
    const auto announce = [&, &peer = peer](const uint256& hash) {
        peer->Send("inv", InvPayload({CInv{MSG_BLOCK, hash}}));
        peer->Send("ping", std::string(8, '\x0d'));
        peer->Reader().Clear();
        ASSERT_TRUE(Await(*node, *peer, "pong"));
    };
    ASSERT_NO_FATAL_FAILURE(announce(chain[CHAIN_HEIGHT - 1].GetHash()));
    EXPECT_EQ(known_height(), CHAIN_HEIGHT);
    ASSERT_NO_FATAL_FAILURE(announce(unknown->GetHash()));
    EXPECT_TRUE(log.Has(strprintf("got inv: %s  new peer=%d", CInv{MSG_BLOCK, unknown->GetHash()}.ToString(), id)));
    // A known block of less work after it: neither replaces what the peer is known to have.
    ASSERT_NO_FATAL_FAILURE(announce(chain[4].GetHash()));
    EXPECT_EQ(known_height(), CHAIN_HEIGHT);
    for (int i = 0; i < 3; ++i) node->Step();
    EXPECT_EQ(known_height(), CHAIN_HEIGHT);
    // Once its header is in, the pending hash is the peer's best, and the block is asked for.
    ASSERT_NE(test_chain::AcceptHeader(*node->m_chainman, unknown->GetBlockHeader()), nullptr);
    ASSERT_TRUE(Await(*node, *peer, "getdata"));
    EXPECT_EQ(known_height(), CHAIN_HEIGHT + 1);
    EXPECT_TRUE(log.Has(strprintf("Requesting block %s (%d) peer=%d", unknown->GetHash().ToString(), CHAIN_HEIGHT + 1, id)));
}

} // namespace

namespace {

std::string BlockBytes(const CBlock& block)
{
    DataStream s;
    s << SER_WITH_WITNESS(block);
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

TEST_F(HeadersEvilPeerTest, BlockCheckedPunishesOnlyAnInvalidBlocksLiveSenderAndForgetsItsSource)
{
    auto node = MakeNode();
    ASSERT_FALSE(node->m_chainman->IsInitialBlockDownload());
    // Blocks of a fork from height 3, below the tip's work: each is stored when asked for and
    // never connected, so its source entry waits for the check the test makes by hand.
    const test_chain::TestChainBuilder side{SharedChainFork(3, 6)};
    std::vector<std::shared_ptr<const CBlock>> fork;
    for (const auto& block : side.ChainTo(side.TipHash())) {
        if (side.HeightOf(block->GetHash()) > 3) fork.push_back(block);
    }
    ASSERT_EQ(fork.size(), 6U);
    for (const auto& block : fork) ASSERT_NE(test_chain::AcceptHeader(*node->m_chainman, block->GetBlockHeader()), nullptr);
    LogLines log;
    std::vector<std::unique_ptr<WirePeer>> peers;
    std::vector<NodeId> ids;
    for (int i = 0; i < 3; ++i) {
        auto [peer, id] = Inbound(*node, 130 + i);
        ASSERT_NE(id, -1);
        // The first two take compact blocks, so a valid block may make them announce that way.
        if (i < 2) peer->Send("sendcmpct", std::string{'\0', '\2', '\0', '\0', '\0', '\0', '\0', '\0', '\0'});
        peers.push_back(std::move(peer));
        ids.push_back(id);
    }
    ASSERT_TRUE(StepUntil({node.get()}, [&] {
        return node->m_peerman->TestPeerView(ids[0])->provides_compact && node->m_peerman->TestPeerView(ids[1])->provides_compact;
    }, STEPS));
    const auto sources = [&] { return node->m_peerman->TestCounters().block_sources; };
    const auto deliver = [&](size_t who, const CBlock& block) {
        EXPECT_EQ(node->m_peerman->FetchBlock(ids[who], *Entry(*node, block.GetHash())), std::nullopt);
        peers[who]->Send("block", BlockBytes(block));
        peers[who]->Send("ping", std::string(8, '\x0e'));
        peers[who]->Reader().Clear();
        ASSERT_TRUE(Await(*node, *peers[who], "pong"));
        ASSERT_EQ(sources(), 1U);
    };
    const auto punished = [&](NodeId id) { return Punishments(log, id); };
    BlockValidationState invalid;
    invalid.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-test");
    // An error after a consensus result: still an error, which punishes nobody.
    BlockValidationState error{invalid};
    error.MarkError("test-error");
    ASSERT_TRUE(error.IsError());

    // An error state only forgets the source.
    ASSERT_NO_FATAL_FAILURE(deliver(2, *fork[0]));
    node->m_peerman->BlockChecked(*fork[0], error);
    EXPECT_EQ(sources(), 0U);
    EXPECT_EQ(punished(ids[2]), 0U);
    EXPECT_TRUE(node->m_peerman->TestCounters().hb_compact_peers.empty());

    // An invalid block whose sender is gone punishes nobody; its source goes all the same.
    ASSERT_NO_FATAL_FAILURE(deliver(2, *fork[1]));
    peers[2].reset();
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return !node->m_peerman->TestPeerView(ids[2]); }, STEPS));
    node->m_peerman->BlockChecked(*fork[1], invalid);
    EXPECT_EQ(sources(), 0U);
    EXPECT_FALSE(log.Has("Misbehaving"));

    // A valid block with nothing else in flight: its sender is asked to announce compact.
    ASSERT_NO_FATAL_FAILURE(deliver(0, *fork[2]));
    node->m_peerman->BlockChecked(*fork[2], BlockValidationState{});
    EXPECT_EQ(sources(), 0U);
    EXPECT_EQ(node->m_peerman->TestCounters().hb_compact_peers, std::vector<NodeId>{ids[0]});

    // A valid block while another is in flight changes no high-bandwidth peer.
    EXPECT_EQ(node->m_peerman->FetchBlock(ids[0], *Entry(*node, fork[3]->GetHash())), std::nullopt);
    ASSERT_NO_FATAL_FAILURE(deliver(1, *fork[4]));
    EXPECT_EQ(node->m_peerman->TestCounters().blocks_in_flight, 1U);
    node->m_peerman->BlockChecked(*fork[4], BlockValidationState{});
    EXPECT_EQ(sources(), 0U);
    EXPECT_EQ(node->m_peerman->TestCounters().hb_compact_peers, std::vector<NodeId>{ids[0]});

    // An invalid block from a sender still here: punished, and the local peer dropped.
    ASSERT_NO_FATAL_FAILURE(deliver(1, *fork[5]));
    node->m_peerman->BlockChecked(*fork[5], invalid);
    EXPECT_EQ(sources(), 0U);
    EXPECT_EQ(punished(ids[1]), 1U);
    EXPECT_EQ(punished(ids[0]), 0U);
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return peers[1]->Poll(); }, STEPS));
}

} // namespace

namespace {

/** Regtest with segwit from a height of the test's choosing. */
class SegwitAtParams : public CChainParams
{
public:
    SegwitAtParams(const CChainParams& base, int height) : CChainParams(base) { consensus.segwit_height = height; }
};

TEST_F(HeadersEvilPeerTest, SendPassAsksOnlyPeersWithEnoughWorkForBlocksTheyCanServe)
{
    const uint256 tip{SharedChain().TipHash()};
    // Forks from 3 below and level with the tip, and the tip's chain four blocks longer.
    const test_chain::TestChainBuilder lower{SharedChainFork(3, 6)};
    const test_chain::TestChainBuilder level{SharedChainFork(3, 7)};
    test_chain::TestChainBuilder longer{SharedChain()};
    longer.MineEmpty(4);
    // Fourteen blocks under segwit from 13, mined without witness data below it.
    const SegwitAtParams late_segwit{SharedChain().Params(), CHAIN_HEIGHT + 3};
    test_chain::TestChainBuilder late{late_segwit};
    late.MineEmpty(CHAIN_HEIGHT + 4);
    const uint256 late_tip{late.ChainTo(late.TipHash())[CHAIN_HEIGHT - 1]->GetHash()};
    // For the depth rule: a peer on 292 blocks, and a node on their first and a sibling of
    // their second dated like the peer's tip, so that the node is out of the download phase.
    test_chain::TestChainBuilder deep{SharedChain().Params()};
    deep.MineEmpty(292);
    const uint256 deep_peer_tip{deep.TipHash()};
    deep.BuildOn(deep.ChainTo(deep_peer_tip)[0]->GetHash());
    test_chain::BlockOptions dated;
    dated.time = deep.Block(deep_peer_tip)->nTime;
    const uint256 deep_node_tip{deep.Mine({}, dated)->GetHash()};
    const CBlockIndex one{SharedChain().Genesis().GetBlockHeader()};
    const auto work_at = [&](int height) { return GetBlockProof(one) * (height + 1); };
    constexpr ServiceFlags LIMITED{static_cast<ServiceFlags>(NODE_NETWORK_LIMITED | NODE_WITNESS)};
    struct Row {
        const char* name;
        const test_chain::TestChainBuilder& chain;
        uint256 node_tip; //!< the node holds the chain up to here
        uint256 announced;
        int first, last; //!< the heights asked for, in order; first > last for none
        ServiceFlags services{V1_SERVICES};
        std::optional<int> min_work_height{};
        const CChainParams* params{nullptr};
        bool download_phase{false}; //!< the clock a day past the node's tip
    };
    const std::vector<Row> rows{
        {"less work than the tip", lower, tip, lower.TipHash(), 1, 0},
        {"as much work as the tip", level, tip, level.TipHash(), 4, 10},
        {"more than the tip, less than the minimum", longer, tip, longer.ChainTo(longer.TipHash())[11]->GetHash(), 1, 0, V1_SERVICES,
         13},
        {"exactly the minimum", longer, tip, longer.ChainTo(longer.TipHash())[11]->GetHash(), 11, 12, V1_SERVICES, 12},
        {"without witness, segwit from 13", late, late_tip, late.TipHash(), 11, 12, NODE_NETWORK, std::nullopt, &late_segwit},
        {"with witness, segwit from 13", late, late_tip, late.TipHash(), 11, 14, V1_SERVICES, std::nullopt, &late_segwit},
        {"without witness, segwit from 0", longer, tip, longer.TipHash(), 1, 0, NODE_NETWORK},
        {"recent blocks only", deep, deep_node_tip, deep_peer_tip, 7, 22, LIMITED},
        {"recent blocks only, download phase", deep, deep_node_tip, deep_peer_tip, 1, 0, LIMITED, std::nullopt, nullptr, true},
        {"full blocks, download phase", deep, deep_node_tip, deep_peer_tip, 2, 17, V1_SERVICES, std::nullopt, nullptr, true},
    };
    int source{170};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NodeSetup setup;
        setup.shared_blocks = 0;
        setup.params = row.params;
        if (row.min_work_height) setup.minimum_chain_work = work_at(*row.min_work_height);
        const auto held = row.chain.ChainTo(row.node_tip);
        auto node = MakeNode(setup);
        SetMockTime(std::max(row.chain.Block(row.node_tip)->GetBlockTime(), row.chain.Block(row.announced)->GetBlockTime()) + 60 +
                    (row.download_phase ? 25 * 60 * 60 : 0));
        for (const auto& block : held) node->PlaceBlock(*block);
        ASSERT_EQ(node->m_chainman->IsInitialBlockDownload(), row.min_work_height.has_value() || row.download_phase);
        const auto announced = row.chain.ChainTo(row.announced);
        for (const auto& block : announced) ASSERT_NE(test_chain::AcceptHeader(*node->m_chainman, block->GetBlockHeader()), nullptr);
        WirePeer peer{strprintf("127.0.0.%d", source++), *node};
        VersionFields fields;
        fields.services = row.services;
        CNode* in{RawHandshake(*node, peer, fields)};
        ASSERT_NE(in, nullptr);
        peer.Reader().Clear();
        peer.Send("inv", InvPayload({CInv{MSG_BLOCK, row.announced}}));
        peer.Send("ping", std::string(8, '\x11'));
        ASSERT_TRUE(Await(*node, peer, "pong"));
        ASSERT_EQ(node->m_peerman->TestPeerView(in->GetId())->best_known_height, static_cast<int>(announced.size()));
        std::vector<std::string> expected;
        const uint32_t type{row.services & NODE_WITNESS ? uint32_t{MSG_WITNESS_BLOCK} : uint32_t{MSG_BLOCK}};
        for (int h = row.first; h <= row.last; ++h) expected.push_back(CInv{type, announced[h - 1]->GetHash()}.ToString());
        if (expected.empty()) {
            for (int i = 0; i < 3; ++i) node->Step();
        } else {
            ASSERT_TRUE(Await(*node, peer, "getdata"));
        }
        peer.Poll();
        std::vector<std::string> asked;
        for (const Frame& f : peer.Reader().Frames()) {
            if (f.type != "getdata") continue;
            DataStream s{MakeByteSpan(f.payload)};
            std::vector<CInv> items;
            s >> items;
            for (const CInv& item : items) asked.push_back(item.ToString());
        }
        EXPECT_EQ(asked, expected);
        EXPECT_EQ(node->m_peerman->TestPeerView(in->GetId())->blocks_in_flight, expected.size());
    }
}

TEST_F(HeadersEvilPeerTest, UnaskedBlocksAreCheckedForcedWhenAskedOfAnyoneAndTakenOnce)
{
    auto node = MakeNode();
    ASSERT_FALSE(node->m_chainman->IsInitialBlockDownload());
    // Fork blocks from height 3, below the tip's work: unasked, such a block is not stored.
    const test_chain::TestChainBuilder side{SharedChainFork(3, 2)};
    const auto fork = side.ChainTo(side.TipHash());
    const CBlock& unasked{*fork[3]};
    const CBlock& asked_of_another{*fork[4]};
    ASSERT_NE(test_chain::AcceptHeader(*node->m_chainman, unasked.GetBlockHeader()), nullptr);
    ASSERT_NE(test_chain::AcceptHeader(*node->m_chainman, asked_of_another.GetBlockHeader()), nullptr);
    test_chain::TestChainBuilder more{SharedChain()};
    const auto next = more.Mine();
    LogLines log;
    auto [sender, sender_id] = Inbound(*node, 190);
    auto [asked, asked_id] = Inbound(*node, 191);
    ASSERT_NE(sender_id, -1);
    ASSERT_NE(asked_id, -1);
    const auto send = [&, &sender = sender](const CBlock& block) {
        sender->Send("block", BlockBytes(block));
        sender->Send("ping", std::string(8, '\x12'));
        sender->Reader().Clear();
        ASSERT_TRUE(Await(*node, *sender, "pong"));
    };
    const auto stored = [&](const CBlock& block) {
        const std::lock_guard lock{cs_main};
        return (Entry(*node, block.GetHash())->nStatus & BLOCK_HAVE_DATA) != 0;
    };
    const auto counters = [&] { return node->m_peerman->TestCounters(); };

    // Nobody asked for it: checked, not forced, so a block of less work is left unstored and
    // its source forgotten.
    ASSERT_NO_FATAL_FAILURE(send(unasked));
    EXPECT_FALSE(stored(unasked));
    EXPECT_EQ(counters().block_sources, 0U);

    // Another peer was asked for it: forced, stored, and that peer's request is over. Stored
    // and never connected, it keeps its source.
    EXPECT_EQ(node->m_peerman->FetchBlock(asked_id, *Entry(*node, asked_of_another.GetHash())), std::nullopt);
    ASSERT_EQ(counters().blocks_in_flight, 1U);
    ASSERT_NO_FATAL_FAILURE(send(asked_of_another));
    EXPECT_TRUE(stored(asked_of_another));
    EXPECT_EQ(node->m_peerman->TestPeerView(asked_id)->blocks_in_flight, 0U);
    EXPECT_EQ(counters().blocks_in_flight, 0U);
    EXPECT_EQ(counters().block_sources, 1U);

    // The same block again is not new: its source goes.
    ASSERT_NO_FATAL_FAILURE(send(asked_of_another));
    EXPECT_EQ(counters().block_sources, 0U);

    // A new tip nobody asked for is taken.
    ASSERT_NO_FATAL_FAILURE(send(*next));
    EXPECT_EQ(node->TipHash(), next->GetHash());
    EXPECT_FALSE(log.Has("Misbehaving"));
}

} // namespace

namespace {

TEST_F(HeadersEvilPeerTest, BackgroundChainstateBlockMovesOnlyTheTimers)
{
    NodeSetup setup;
    setup.addrman_outgoing = true;
    auto node = MakeNode(setup);
    LogLines log;
    const int64_t start{ChainNow()};
    node->m_peerman->BlockConnected(ChainstateRole::NORMAL, nullptr, nullptr);
    node->m_peerman->TestSetStallTimeout(64s);
    const CBlockIndex* tip{Entry(*node, SharedChain().TipHash())};
    SetMockTime(start + 1000);
    node->m_peerman->BlockConnected(ChainstateRole::BACKGROUND, SharedChain().Block(SharedChain().TipHash()), tip);
    EXPECT_EQ(node->m_peerman->TestCounters().stall_timeout, 54s);
    // The tip counts as updated at the background block, not at the earlier one.
    SetMockTime(start + 1000 + 3 * 600 + 1);
    node->m_peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_TRUE(log.Has(strprintf("Potential stale tip detected, will try using extra outbound peer (last tip update: %d seconds ago)",
                                  3 * 600 + 1)));
}

TEST_F(HeadersEvilPeerTest, QueuedBlocksOffTheActiveChainAreAnnouncedByInv)
{
    auto node = MakeNode();
    const auto chain = ChainHeaders();
    constexpr int FORK_HEIGHT{5};
    const test_chain::TestChainBuilder side{SharedChainFork(FORK_HEIGHT, 2)};
    const auto off = side.ChainTo(side.TipHash());
    std::vector<const CBlockIndex*> fork;
    for (size_t i = FORK_HEIGHT; i < off.size(); ++i) fork.push_back(test_chain::AcceptHeader(*node->m_chainman, off[i]->GetBlockHeader()));
    ASSERT_EQ(fork.size(), 2U);
    const auto at = [&](int height) {
        const std::lock_guard lock{cs_main};
        return node->m_chainman->ActiveChain()[height];
    };
    struct Row {
        const char* name;
        std::vector<std::pair<const CBlockIndex*, const CBlockIndex*>> changes; //!< new tip and fork point, as queued
        const CBlockIndex* inv;
        bool off_chain_line;
    };
    const std::vector<Row> rows{
        {"the newest queued block is off the active chain", {{fork[1], at(FORK_HEIGHT)}}, fork[1], true},
        {"an older queued block is off the active chain", {{fork[1], at(FORK_HEIGHT)}, {at(CHAIN_HEIGHT), at(CHAIN_HEIGHT - 1)}},
         at(CHAIN_HEIGHT), false},
    };
    int source{140};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogLines log;
        // The peer wants headers and knows the fork point.
        const auto [connected, id] = AnnouncementPeer(*node, source++, true, FORK_HEIGHT);
        ASSERT_NE(id, -1);
        WirePeer& peer{*connected};
        ASSERT_EQ(node->m_peerman->TestPeerView(id)->best_known_height, FORK_HEIGHT);
        ASSERT_TRUE(QueueAndAnnounce(*node, peer, row.changes));
        EXPECT_EQ(peer.Reader().Count("headers"), 0U);
        ASSERT_EQ(peer.Reader().Count("inv"), 1U);
        EXPECT_EQ(peer.Reader().Find("inv")->payload, InvPayload({CInv{MSG_BLOCK, row.inv->GetBlockHash()}}));
        EXPECT_EQ(log.Has(strprintf("Announcing block %s not on main chain (tip=%s)", row.inv->GetBlockHash().ToString(),
                                    at(CHAIN_HEIGHT)->GetBlockHash().ToString())),
                  row.off_chain_line);
        EXPECT_FALSE(log.Has("not on main chain") && !row.off_chain_line);
    }
}

} // namespace

namespace {

constexpr int SNAPSHOT_HEIGHT{110};
/** The full peer's tip: a few blocks above the base are enough to show both downloads. */
constexpr int SNAPSHOT_PEER_HEIGHT{SNAPSHOT_HEIGHT + 10};

/** Its own suite: the costliest sync row runs as a case of its own. */
class SnapshotDownloadTest : public PeerHeadersSyncTest
{
protected:
    /** Gives the node the reference chain's headers to the base and loads the chain's coins
     *  there; the model is left on the base. */
    static void LoadSnapshot(TestPeerNode& node, test_chain::TestChainBuilder& model)
    {
        const auto chain = Reference().ChainTo(Reference().TipHash());
        const uint256 base_hash{chain[SNAPSHOT_HEIGHT - 1]->GetHash()};
        // The regtest parameters carry a snapshot of this chain at 110.
        ASSERT_TRUE(SharedChain().Params().SnapshotForBlockHash(base_hash));
        for (int h = 1; h <= SNAPSHOT_HEIGHT; ++h) {
            ASSERT_NE(test_chain::AcceptHeader(*node.m_chainman, chain[h - 1]->GetBlockHeader()), nullptr);
        }
        // The two chainstates share the node's caches, which the node set up by hand: without
        // totals each would get none and flush at every block.
        {
            const std::lock_guard lock{cs_main};
            node.m_chainman->m_total_coinstip_cache = 1 << 22;
            node.m_chainman->m_total_coinsdb_cache = 1 << 20;
        }
        model.BuildOn(base_hash);
        const auto coins = model.ModelCoins();
        const fs::path file{node.m_dir.path() / "utxo.dat"};
        test_chain::WriteCoinsSnapshot(file, SharedChain().Params().MessageStart(), base_hash, {coins.begin(), coins.end()});
        AutoFile f{fsbridge::fopen(file, "rb")};
        node::SnapshotMetadata metadata{SharedChain().Params().MessageStart()};
        f >> metadata;
        const auto activated = node.m_chainman->ActivateSnapshot(f, metadata, /*in_memory=*/true);
        ASSERT_TRUE(activated) << ResultErrorString(activated).original;
    }
    /** The pool moved to the snapshot chainstate, which outlives it at the node's end. */
    static void ReleasePool(TestPeerNode& node)
    {
        const std::lock_guard lock{cs_main};
        node.m_chainman->ActiveChainstate().m_mempool = nullptr;
    }
};

TEST_F(SnapshotDownloadTest, SnapshotNodeTakesTheBlocksAboveItsBaseAndTheHistoricalOnesFromAFullPeer)
{
    const auto& ref = Reference();
    const auto chain = ref.ChainTo(ref.TipHash());
    const uint256 tip_hash{chain[SNAPSHOT_PEER_HEIGHT - 1]->GetHash()};
    LogLines log;
    auto a = NodeWith("127.0.0.1", 600, ref, tip_hash);
    auto b = NodeWith("127.0.0.2", 700, ref, uint256{});
    test_chain::TestChainBuilder model{ref};
    ASSERT_NO_FATAL_FAILURE(LoadSnapshot(*b, model));
    model.BuildOn(tip_hash);
    ChainstateManager& cm{*b->m_chainman};
    const auto heights = [&] {
        const std::lock_guard lock{cs_main};
        return std::make_pair(cm.m_snapshot_chainstate->m_chain.Height(), cm.m_ibd_chainstate->m_chain.Height());
    };
    ASSERT_EQ(heights(), std::make_pair(SNAPSHOT_HEIGHT, 0));
    SetMockTime(TimeAfter(ref));
    b->Connect(a->Ip(), a->Port(), ConnectionType::OUTBOUND_FULL_RELAY);
    ASSERT_TRUE(StepUntil({a.get(), b.get()}, [&] { return heights().first == SNAPSHOT_PEER_HEIGHT && cm.IsSnapshotValidated(); },
                          3000));
    EXPECT_EQ(b->BestHeaderHash(), tip_hash);
    const NodeId a_on_b{b->OnlyNode()->GetId()};
    // Every block once from A: the background chainstate's 1-110 and the snapshot chainstate's 111-120.
    for (int h = 1; h <= SNAPSHOT_PEER_HEIGHT; ++h) {
        EXPECT_EQ(log.Count(strprintf("Requesting block %s (%d) peer=%d", chain[h - 1]->GetHash().ToString(), h, a_on_b)), 1U) << h;
    }
    {
        const std::lock_guard lock{cs_main};
        EXPECT_EQ(cm.ActiveChainstate().m_chain.Tip()->GetBlockHash(), tip_hash);
        cm.ActiveChainstate().ForceFlushStateToDisk();
        EXPECT_EQ(test_chain::CoinsSetHash(test_chain::ReadAllCoins(cm.ActiveChainstate().CoinsDB())), model.ModelHash());
    }
    ReleasePool(*b);
}

TEST_F(SnapshotDownloadTest, PeerWhoseChainLacksTheBaseIsAskedForNothing)
{
    const auto& ref = Reference();
    const auto chain = ref.ChainTo(ref.TipHash());
    // A fork from 100, 15 blocks long: more work than the base, and without it.
    test_chain::TestChainBuilder fork{ref};
    fork.BuildOn(chain[99]->GetHash());
    fork.MineEmpty(15);
    std::vector<CBlockHeader> fork_headers;
    for (const auto& block : fork.ChainTo(fork.TipHash())) {
        if (fork.HeightOf(block->GetHash()) > 100) fork_headers.push_back(block->GetBlockHeader());
    }
    std::vector<CBlockHeader> base_headers;
    for (int h = SNAPSHOT_HEIGHT + 1; h <= SNAPSHOT_PEER_HEIGHT; ++h) base_headers.push_back(chain[h - 1]->GetBlockHeader());
    auto node = NodeWith("127.0.0.1", 800, ref, uint256{});
    test_chain::TestChainBuilder model{ref};
    ASSERT_NO_FATAL_FAILURE(LoadSnapshot(*node, model));
    SetMockTime(TimeAfter(ref));
    LogLines log;
    WirePeer other{"127.0.0.40", *node};
    CNode* other_conn{RawHandshake(*node, other)};
    ASSERT_NE(other_conn, nullptr);
    const NodeId other_id{other_conn->GetId()};
    other.Send("headers", HeadersPayload(fork_headers, fork_headers.size()));
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return node->m_peerman->TestPeerView(other_id)->best_known_height == 115; }, STEPS));
    const std::string line{strprintf("Not downloading blocks from peer=%d, which doesn't have the snapshot block in its best chain.",
                                     other_id)};
    // One line for each send pass that looked for blocks, and never a request.
    const size_t before{log.Count(line)};
    EXPECT_GE(before, 1U);
    for (int i = 0; i < 3; ++i) connman_test::MessageHandlerPass(*node->m_connman);
    EXPECT_EQ(log.Count(line), before + 3);
    EXPECT_EQ(node->m_peerman->TestPeerView(other_id)->blocks_in_flight, 0U);
    EXPECT_FALSE(other.Has("getdata"));
    // A peer with the base on its chain is asked at once, and not told so.
    WirePeer full{"127.0.0.41", *node};
    CNode* full_conn{RawHandshake(*node, full)};
    ASSERT_NE(full_conn, nullptr);
    full.Send("headers", HeadersPayload(base_headers, base_headers.size()));
    ASSERT_TRUE(Await(*node, full, "getdata"));
    EXPECT_TRUE(log.Has(strprintf("Requesting block %s (%d) peer=%d", chain[SNAPSHOT_HEIGHT]->GetHash().ToString(), SNAPSHOT_HEIGHT + 1,
                                  full_conn->GetId())));
    EXPECT_FALSE(log.Has(strprintf("Not downloading blocks from peer=%d,", full_conn->GetId())));
    EXPECT_FALSE(other.Has("getdata"));
    ReleasePool(*node);
}

} // namespace

namespace {

/** An outbound connection of the type from the node to a raw peer listening on ip, after a
 *  full handshake; null when it failed. */
std::unique_ptr<WirePeer> Outbound(TestPeerNode& node, const std::string& ip, ConnectionType type, CNode*& conn)
{
    net_test::TestListener listener{net_test::TestListener::Tcp(ip)};
    node.Connect(ip, listener.Port(), type);
    auto peer = std::make_unique<WirePeer>(listener.AcceptOne());
    conn = nullptr;
    if (!Await(node, *peer, "version")) return nullptr;
    VersionFields fields;
    fields.relay = type != ConnectionType::BLOCK_RELAY;
    peer->Send("version", fields.Payload());
    peer->Send("verack");
    conn = node.NodeOf(*peer);
    if (!conn || !StepUntil({&node}, [&] { return conn->m_successfully_connected.load(); }, STEPS)) return nullptr;
    return peer;
}

TEST_F(HeadersEvilPeerTest, ExtraBlockRelayPeersGoYoungestFirstUnlessTheyGaveTheNewerBlock)
{
    NodeSetup setup;
    setup.addrman_outgoing = true;
    auto node = MakeNode(setup);
    const int64_t start{ChainNow()};
    node->m_peerman->BlockConnected(ChainstateRole::NORMAL, nullptr, nullptr);
    std::vector<std::unique_ptr<WirePeer>> peers;
    std::vector<CNode*> conns;
    for (int i = 0; i < 4; ++i) {
        CNode* conn;
        peers.push_back(Outbound(*node, strprintf("127.0.0.%d", 150 + i), ConnectionType::BLOCK_RELAY, conn));
        ASSERT_NE(peers.back(), nullptr);
        conns.push_back(conn);
    }
    ASSERT_LT(conns[0]->GetId(), conns[3]->GetId());
    connman_test::SetLimitsForTest(*node->m_connman, 8, 1);
    ASSERT_EQ(node->m_connman->GetExtraBlockRelayCount(), 3);
    const auto evicted = [](const LogLines& log, CNode* conn, int64_t last_block) {
        return log.Has(strprintf("disconnecting extra block-relay-only peer=%d (last block received at time %d)", conn->GetId(), last_block));
    };
    {
        // Three surplus peers, a stale tip, three checks inside one stale-check interval: three
        // evictions, the youngest first, and one stale-tip finding.
        LogLines log;
        SetMockTime(start + 3 * 600 + 1);
        for (int i = 0; i < 3; ++i) node->m_peerman->CheckForStaleTipAndEvictPeers();
        EXPECT_EQ(log.Count("disconnecting extra block-relay-only peer="), 3U);
        for (int i = 1; i < 4; ++i) EXPECT_TRUE(evicted(log, conns[i], 0)) << i;
        EXPECT_EQ(log.Count("Potential stale tip detected"), 1U);
        EXPECT_EQ(node->m_connman->GetExtraBlockRelayCount(), 0);
    }
    // The two oldest are left, one of them surplus; the test takes each marking back.
    conns[1]->m_disconnect_requested = false;
    const int64_t connected{conns[1]->m_connected.count()};
    struct Row {
        const char* name;
        int64_t older_block, younger_block, age;
        CNode* evicted;
        CNode* kept; //!< chosen but too young to go
    };
    const std::vector<Row> rows{
        {"the younger gave the newer block", 50, 100, 30, conns[0], nullptr},
        {"the younger gave none", 50, 0, 30, conns[1], nullptr},
        {"connected 29 seconds ago", 50, 0, 29, nullptr, conns[1]},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogLines log;
        conns[0]->m_last_block_time = std::chrono::seconds{row.older_block};
        conns[1]->m_last_block_time = std::chrono::seconds{row.younger_block};
        SetMockTime(connected + row.age);
        node->m_peerman->CheckForStaleTipAndEvictPeers();
        for (CNode* conn : {conns[0], conns[1]}) {
            EXPECT_EQ(conn->m_disconnect_requested.load(), conn == row.evicted) << conn->GetId();
            conn->m_disconnect_requested = false;
        }
        if (row.evicted) {
            EXPECT_TRUE(evicted(log, row.evicted, row.evicted == conns[0] ? row.older_block : row.younger_block));
        }
        EXPECT_EQ(log.Has(strprintf("keeping block-relay-only peer=%d chosen for eviction (connect time: %d, blocks_in_flight: 0)",
                                    row.kept ? row.kept->GetId() : -1, connected)),
                  row.kept != nullptr);
    }
    // The only one left has given a block: none is chosen, so none goes.
    LogLines log;
    conns[0]->m_disconnect_requested = true;
    connman_test::SetLimitsForTest(*node->m_connman, 8, 0);
    ASSERT_EQ(node->m_connman->GetExtraBlockRelayCount(), 1);
    conns[1]->m_last_block_time = 100s;
    SetMockTime(connected + 30);
    node->m_peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_FALSE(conns[1]->m_disconnect_requested);
    EXPECT_FALSE(log.Has("block-relay-only peer="));
}

TEST_F(HeadersEvilPeerTest, ExtraFullOutboundPeerIsTheOldestAnnouncerNeitherProtectedNorAlone)
{
    auto node = MakeNode();
    const auto chain = ChainHeaders();
    std::vector<std::unique_ptr<WirePeer>> peers;
    std::vector<CNode*> conns;
    for (int i = 0; i < 3; ++i) {
        CNode* conn;
        peers.push_back(Outbound(*node, strprintf("127.0.0.%d", 160 + i), ConnectionType::OUTBOUND_FULL_RELAY, conn));
        ASSERT_NE(peers.back(), nullptr);
        conns.push_back(conn);
    }
    // The third shows our whole chain: it is protected from eviction.
    peers[2]->Send("headers", HeadersPayload(chain, chain.size()));
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return node->m_peerman->TestPeerView(conns[2]->GetId())->chain_sync_protected; }, STEPS));
    connman_test::SetLimitsForTest(*node->m_connman, 2, 2);
    ASSERT_EQ(node->m_connman->GetExtraFullOutboundCount(), 1);
    const int64_t connected{conns[1]->m_connected.count()};
    ASSERT_EQ(conns[0]->m_connected.count(), connected);
    // The first check also runs the stale-tip check, which clears the wish for another
    // outbound peer here; the rows come inside its interval.
    node->m_peerman->CheckForStaleTipAndEvictPeers();
    struct Row {
        const char* name;
        int64_t announced[3];
        int64_t age;
        size_t chosen;
        bool evicted;
    };
    const std::vector<Row> rows{
        {"equal announcements, connected 30 seconds", {70, 70, 70}, 30, 1, false},
        {"equal announcements, connected 31 seconds", {70, 70, 70}, 31, 1, true},
        {"the older announced first", {60, 70, 10}, 31, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogLines log;
        for (size_t i = 0; i < conns.size(); ++i) node->m_peerman->UpdateLastBlockAnnounceTime(conns[i]->GetId(), row.announced[i]);
        node->m_connman->SetTryNewOutboundPeer(true);
        SetMockTime(connected + row.age);
        node->m_peerman->CheckForStaleTipAndEvictPeers();
        const NodeId chosen{conns[row.chosen]->GetId()};
        for (CNode* conn : conns) {
            EXPECT_EQ(conn->m_disconnect_requested.load(), row.evicted && conn == conns[row.chosen]) << conn->GetId();
            conn->m_disconnect_requested = false;
        }
        if (row.evicted) {
            EXPECT_TRUE(log.Has(strprintf("disconnecting extra outbound peer=%d (last block announcement received at time %d)", chosen,
                                          row.announced[row.chosen])));
        } else {
            EXPECT_TRUE(log.Has(strprintf("keeping outbound peer=%d chosen for eviction (connect time: %d, blocks_in_flight: 0)", chosen,
                                          connected)));
        }
        // An eviction takes back the wish for another outbound peer.
        EXPECT_EQ(node->m_connman->GetTryNewOutboundPeer(), !row.evicted);
    }
    // Our only full outbound peer on its network is never chosen, whatever the surplus.
    for (size_t i = 1; i < conns.size(); ++i) {
        conns[i]->m_disconnect_requested = true;
        peers[i].reset();
    }
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return node->Nodes().size() == 1; }, STEPS));
    connman_test::SetLimitsForTest(*node->m_connman, 0, 2);
    ASSERT_EQ(node->m_connman->GetExtraFullOutboundCount(), 1);
    LogLines log;
    node->m_peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_FALSE(log.Has("outbound peer="));
    EXPECT_FALSE(conns[0]->m_disconnect_requested);
}

} // namespace
