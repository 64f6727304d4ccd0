// Compact block relay between nodes in one process, and raw peers that send what honest
// nodes never do.

#include <blockencodings.h>
#include <common/bloom.h>
#include <merkleblock.h>
#include <test/net/peerman_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>


// Named: the unity build puts several test files into one unit.
namespace compact_relay_tests {

using namespace peerman_test;
using test_chain::OutputKind;

// The coins of the one fan-out transaction are numbered 0 to 199, and the tests pick them by
// number. Within one chain a coin can be spent once, so tests that put several spends into one
// pool or one branch give each spend its own number.
constexpr int FANOUT_OUTPUTS{200};
// All 200 outputs are paid from a single coinbase output, so 200 * 20'000'000 = 4'000'000'000
// units must fit into it, with any rest left as fee.
constexpr CAmount FANOUT_VALUE{20'000'000};

/** 101 empty blocks, then one fan-out of 200 P2WPKH coins. */
const test_chain::TestChainBuilder& CompactChain()
{
    // The chain is mined once, on the first call, and shared by the tests from then on. Callers
    // get a const reference, so a test that wants to mine further copies the builder and extends
    // its own copy.
    static const test_chain::TestChainBuilder builder{[] {
        transport_test::SetupProcess();
        test_chain::TestChainBuilder b{SharedChain().Params()};
        b.MineEmpty(101);
        // Block 1's coinbase is spent in block 102, 101 blocks later, which is past the 100 blocks
        // a coinbase needs to mature. The fan-out follows the coinbase, so the tests find it at
        // position 1 of the tip block.
        b.Mine({b.Spend({b.CoinbaseOutputs(1).at(0)}, std::vector<test_chain::OutputSpec>(FANOUT_OUTPUTS, {OutputKind::P2WPKH, FANOUT_VALUE}))});
        return b;
    }()};
    return builder;
}

/** One spend of each fan-out coin. */
const std::vector<CTransactionRef>& PoolTxs()
{
    // Built once, on a copy of the chain's builder. Entry i spends coin i, so an index into this
    // list is also a coin number.
    static const std::vector<CTransactionRef> txs{[] {
        test_chain::TestChainBuilder b{CompactChain()};
        const CTransactionRef fanout{b.Block(b.TipHash())->vtx.at(1)};
        std::vector<CTransactionRef> out;
        for (uint32_t i = 0; i < FANOUT_OUTPUTS; ++i) {
            // The output is 1000 units below the coin's value. The difference is the fee that lets
            // the pool take the transaction.
            out.push_back(b.Spend({COutPoint{fanout->GetHash(), i}}, {{OutputKind::P2WPKH, FANOUT_VALUE - 1000}}));
        }
        return out;
    }()};
    return txs;
}

// One minute past the tip's own timestamp, in seconds. Taking the time from the chain rather than
// the wall clock keeps the tip recent on whatever day the tests run.
int64_t CompactTime() { return CompactChain().Block(CompactChain().TipHash())->GetBlockTime() + 60; }

// Makes a node whose chain is CompactChain(). The blocks are placed directly instead of being
// downloaded, and the peer manager is then told about the resulting tip. It also sets the
// process-wide mock clock, so a fixture that uses it has to reset the clock afterwards.
std::unique_ptr<TestPeerNode> CompactNode(const std::string& ip, uint64_t seed, PeerManager::Options opts = {},
                                          ServiceFlags services = NODE_SERVICES)
{
    NodeSetup setup;
    // The node starts without blocks of the shared chain, because CompactChain() is a separate
    // branch mined from the same parameters and is placed below.
    setup.shared_blocks = 0;
    auto node = std::make_unique<TestPeerNode>(ip, seed, opts, services, NetPermissionFlags::None, setup);
    // The clock is set before the blocks are placed. It is the same value for each node, so
    // creating a second node in a test puts the clock back to CompactTime().
    SetMockTime(CompactTime());
    for (const auto& block : CompactChain().ChainTo(CompactChain().TipHash())) node->PlaceBlock(*block);
    const std::lock_guard lock{cs_main};
    // Height and block time are read from the active chain, which needs cs_main. The lock is held
    // to the end of the function.
    node->m_peerman->SetBestBlock(node->m_cs->m_chain.Height(), std::chrono::seconds{node->m_cs->m_chain.Tip()->GetBlockTime()});
    return node;
}

// Puts a transaction into the node's pool and does not announce it; tests that want an
// announcement call RelayTransaction() themselves. The ASSERT leaves just this helper on failure,
// so the calling test carries on with a recorded failure.
void Accept(TestPeerNode& node, const CTransactionRef& tx)
{
    const MempoolAcceptResult result{node.m_chainman->ProcessTransaction(tx)};
    ASSERT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::VALID) << result.m_state.ToString();
}

/** Payloads of the captured messages of a type, of one direction, with one peer. */
std::vector<std::string> Captured(const CaptureRecorder& rec, const CNode* peer, const std::string& type, bool incoming)
{
    // Payloads come out in the order they were captured. The direction is that of the capturing
    // node: incoming means sent by the peer.
    std::vector<std::string> out;
    for (const auto& e : rec.Entries()) {
        // Compared as CService, thus by address and port, which keeps two connections from one
        // address apart.
        if (e.type == type && e.incoming == incoming && CService{e.addr} == CService{peer->m_addr}) out.push_back(e.payload);
    }
    return out;
}

/** The connection on node that the other node's only connection opened. */
CNode* InboundFrom(TestPeerNode& node, TestPeerNode& other)
{
    // The local port of the other node's connection is the remote port this node sees, and that
    // pairs the two ends. The result is null if no connection matches. OnlyNode() is used on the
    // other side, so that node must have just the one connection.
    for (CNode* n : node.Nodes()) {
        if (n->m_addr.GetPort() == other.OnlyNode()->m_addr_bind.GetPort()) return n;
    }
    return nullptr;
}

// Decodes one object from the front of a payload. A payload that is too short makes the stream
// throw, which fails the test; bytes left over after the object are not looked at.
template <typename T>
T Parse(const std::string& payload)
{
    DataStream s{MakeByteSpan(payload)};
    T obj;
    s >> obj;
    return obj;
}

// The tests here create nodes through CompactNode(), which sets the mock clock for the whole
// process. Setting it to 0 afterwards gives later tests the real clock again.
class CompactRelayTest : public ::testing::Test
{
protected:
    void TearDown() override { SetMockTime(0); }
};

// Two peers, B and C, connect to A, and A's traffic is captured. A first block turns both into
// high-bandwidth peers; a second block must then be pushed to both from one serialised message,
// with B asking for what its pool lacks and C for nothing.
TEST_F(CompactRelayTest, NewBlockReachesHighBandwidthPeersAsOneCompactBlock)
{
    CaptureRecorder rec;
    PeerManager::Options capture;
    // Capturing is switched on for A alone, so each captured direction below is seen from A.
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
    // The builder is a copy of the shared one, so blocks mined here extend the chain for this test
    // without changing CompactChain().
    const auto first = builder.Mine();
    ASSERT_TRUE(a->SubmitBlock(first));
    ASSERT_TRUE(StepUntil(all, [&] {
        const auto peers = a->Nodes();
        return b->TipHash() == first->GetHash() && c->TipHash() == first->GetHash() &&
               std::all_of(peers.begin(), peers.end(), [&](CNode* n) {
                   // This is A's record of the peer: wants_hb_compact turns true once the peer's
                   // request for high-bandwidth announcements has arrived. Both conditions must
                   // hold before the second block, or A would not push it.
                   const auto view = a->m_peerman->TestPeerView(n->GetId());
                   // A knows the peer has the block's header: the peer announced it or A did.
                   return view->wants_hb_compact &&
                          std::max(view->best_known_height, view->best_header_sent_height) == builder.TipHeight();
               });
    }));
    // When the first block was submitted no peer had asked for high-bandwidth mode yet, so there
    // was nobody to build a shared message for. The answers to the peers' requests do not count
    // here.
    EXPECT_EQ(a->m_peerman->TestCounters().compact_messages_built, 0U);
    // Inbound on A, each from its own port.
    CNode* const b_on_a{InboundFrom(*a, *b)};
    CNode* const c_on_a{InboundFrom(*a, *c)};
    ASSERT_TRUE(b_on_a && c_on_a);
    for (const CNode* ip : std::vector<const CNode*>{b_on_a, c_on_a}) {
        // Still low-bandwidth: announced by header or inventory, then fetched compact.
        bool announced{false};
        for (const auto& payload : Captured(rec, ip, "headers", false)) {
            DataStream s{MakeByteSpan(payload)};
            // A headers payload is a count followed by that many headers, each with a transaction
            // count behind it. That count has to be read and dropped, or the next header would be
            // decoded from the wrong offset.
            for (uint64_t n = ReadCompactSize(s); n > 0; --n) {
                CBlockHeader header;
                s >> header;
                ReadCompactSize(s);
                announced |= header.GetHash() == first->GetHash();
            }
        }
        for (const auto& payload : Captured(rec, ip, "inv", false)) {
            for (const CInv& inv : Parse<std::vector<CInv>>(payload)) announced |= inv.hash == first->GetHash();
        }
        EXPECT_TRUE(announced) << ip;
        const auto requests = Captured(rec, ip, "getdata", true);
        ASSERT_EQ(requests.size(), 1U) << ip;
        const auto items = Parse<std::vector<CInv>>(requests[0]);
        ASSERT_EQ(items.size(), 1U);
        EXPECT_EQ(items[0].type, MSG_CMPCT_BLOCK);
        EXPECT_EQ(items[0].hash, first->GetHash());
        EXPECT_EQ(Captured(rec, ip, "cmpctblock", false).size(), 1U);
    }
    // The list holds ids as B numbers its own connections, so A appears under the id of B's single
    // connection.
    EXPECT_EQ(b->m_peerman->TestCounters().hb_compact_peers, (std::vector<NodeId>{b->OnlyNode()->GetId()}));

    // 200 pooled transactions, B lacking three.
    const auto& txs = PoolTxs();
    // Indexes into PoolTxs(), not positions in the block; those are looked up below once the block
    // exists.
    const std::vector<size_t> lacking{17, 101, 188};
    for (size_t i = 0; i < txs.size(); ++i) {
        Accept(*a, txs[i]);
        Accept(*c, txs[i]);
        if (std::find(lacking.begin(), lacking.end(), i) == lacking.end()) Accept(*b, txs[i]);
    }
    const auto block = builder.Mine(txs);
    std::vector<uint16_t> positions;
    // The outer loop walks the block, so the positions come out in ascending order, the order in
    // which a getblocktxn lists them. That allows a direct comparison with the request later on.
    for (size_t i = 0; i < block->vtx.size(); ++i) {
        for (size_t l : lacking) {
            if (block->vtx[i]->GetWitnessHash() == txs[l]->GetWitnessHash()) positions.push_back(static_cast<uint16_t>(i));
        }
    }
    ASSERT_EQ(positions.size(), 3U);
    // The count is not zero at this point: the answer to B's request for the first block was a
    // cmpctblock too. The check below therefore looks for an increase by one.
    const size_t before_cmpct{Captured(rec, b_on_a, "cmpctblock", false).size()};
    ASSERT_TRUE(a->SubmitBlock(block));
    // Serialised once for both peers, before anything was stepped.
    EXPECT_EQ(a->m_peerman->TestCounters().compact_messages_built, 1U);
    ASSERT_TRUE(StepUntil(all, [&] { return b->TipHash() == block->GetHash() && c->TipHash() == block->GetHash(); }));

    EXPECT_EQ(Captured(rec, b_on_a, "cmpctblock", false).size(), before_cmpct + 1);
    EXPECT_EQ(Captured(rec, c_on_a, "cmpctblock", false).size(), before_cmpct + 1);
    // B's pool has 197 of the 200 transactions, so one round trip must be enough: a single request
    // naming the three missing positions and a single blocktxn in reply.
    const auto asked = Captured(rec, b_on_a, "getblocktxn", true);
    ASSERT_EQ(asked.size(), 1U);
    const auto request = Parse<BlockTxnRequest>(asked[0]);
    EXPECT_EQ(request.block_hash, block->GetHash());
    EXPECT_EQ(request.indexes, positions);
    EXPECT_EQ(Captured(rec, b_on_a, "blocktxn", false).size(), 1U);
    // C's pool holds all 200 transactions and the coinbase comes prefilled, so C can rebuild the
    // block from the pushed message alone.
    EXPECT_TRUE(Captured(rec, c_on_a, "getblocktxn", true).empty());
    // Neither asked for the full block.
    for (const CNode* ip : std::vector<const CNode*>{b_on_a, c_on_a}) EXPECT_TRUE(Captured(rec, ip, "block", false).empty());
}

// Checks the order and the length limit of the list of announcers. The list holds three ids with
// the most recent deliverer at the back, and a full list drops its oldest entry unless that would
// remove the last outbound peer.
TEST_F(CompactRelayTest, HighBandwidthListKeepsAnOutboundAnnouncer)
{
    // N with one outbound peer, P1, and three inbound ones; each delivers N a new block in turn.
    auto n = CompactNode("127.0.0.1", 2800);
    std::vector<std::unique_ptr<TestPeerNode>> p;
    for (int i = 0; i < 4; ++i) p.push_back(CompactNode(strprintf("127.0.0.%d", i + 2), 2810 + i));
    std::vector<TestPeerNode*> all{n.get()};
    for (const auto& peer : p) all.push_back(peer.get());
    // Who dials decides the direction: N opens the connection to p[0], making it outbound at N,
    // while the other three dial N and are inbound there.
    n->Connect(p[0]->Ip(), p[0]->Port(), ConnectionType::OUTBOUND_FULL_RELAY);
    for (int i = 1; i < 4; ++i) p[i]->Connect(n->Ip(), n->Port(), ConnectionType::OUTBOUND_FULL_RELAY);
    ASSERT_TRUE(StepUntil(all, [&] {
        const auto on_n = n->Nodes();
        return on_n.size() == 4 && std::all_of(on_n.begin(), on_n.end(), [](CNode* c) { return c->m_successfully_connected.load(); });
    }));
    // Each peer's id at N, and N's connection at the peer.
    std::vector<NodeId> id(4);
    std::vector<CNode*> n_at(4);
    for (CNode* c : n->Nodes()) {
        // Just one of N's four connections is not inbound, so this finds p[0] without comparing
        // ports.
        if (!c->IsInboundConn()) id[0] = c->GetId();
    }
    n_at[0] = p[0]->Nodes().at(0);
    for (int i = 1; i < 4; ++i) {
        id[i] = InboundFrom(*n, *p[i])->GetId();
        n_at[i] = p[i]->OnlyNode();
    }
    // Asks the peer, not N, whether N has requested high-bandwidth mode. It shows that the message
    // reached the peer, whereas hb_list shows what N believes.
    const auto wants_hb = [&](int i) { return p[i]->m_peerman->TestPeerView(n_at[i]->GetId())->wants_hb_compact; };
    const auto hb_list = [&] { return n->m_peerman->TestCounters().hb_compact_peers; };

    test_chain::TestChainBuilder builder{CompactChain()};
    // The block is submitted to one peer first, so N can get it from nowhere else and must credit
    // that peer. The lambda returns nothing because it uses ASSERT, which is why its callers wrap
    // it in ASSERT_NO_FATAL_FAILURE.
    const auto deliver = [&](int from) {
        const auto block = builder.Mine();
        ASSERT_TRUE(p[from]->SubmitBlock(block));
        ASSERT_TRUE(StepUntil(all, [&] { return n->TipHash() == block->GetHash(); }));
        // Every peer holds it before the next one is mined, so that only its miner has that one.
        for (const auto& peer : p) {
            if (peer->TipHash() != block->GetHash()) ASSERT_TRUE(peer->SubmitBlock(block));
        }
        // The condition is never true, so this simply runs the 20 steps. They give N's requests to
        // start or stop high-bandwidth mode time to arrive before the flags are read.
        StepUntil(all, [] { return false; }, 20);
    };
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(deliver(i));
    EXPECT_EQ(hb_list(), (std::vector<NodeId>{id[0], id[1], id[2]}));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(wants_hb(i)) << i;
    // A fourth, inbound: P1 is the only outbound one listed and the oldest, so P2 goes instead.
    ASSERT_NO_FATAL_FAILURE(deliver(3));
    // The list was id[0], id[1], id[2] and full. Dropping the front would have removed the
    // outbound peer, so id[1] goes and id[3] is added at the back.
    EXPECT_EQ(hb_list(), (std::vector<NodeId>{id[0], id[2], id[3]}));
    // The replaced peer must have been told to stop, not merely been taken off N's list.
    EXPECT_FALSE(wants_hb(1));
    for (const int i : {0, 2, 3}) EXPECT_TRUE(wants_hb(i)) << i;
    // A listed announcer delivering again moves to the back; nobody is told anything.
    ASSERT_NO_FATAL_FAILURE(deliver(0));
    // From id[0], id[2], id[3], the first entry moves to the back. The length stays at three, so
    // no peer loses its place.
    EXPECT_EQ(hb_list(), (std::vector<NodeId>{id[2], id[3], id[0]}));
    EXPECT_FALSE(wants_hb(1));
    for (const int i : {0, 2, 3}) EXPECT_TRUE(wants_hb(i)) << i;
}

// Serialises the arguments one after another, left to right, into a payload. The width on the wire
// follows from the argument's type, so callers spell out types such as uint64_t{9} where the
// message needs a fixed size.
template <typename... Args>
std::string Ser(const Args&... args)
{
    DataStream s;
    ((s << args), ...);
    return s.str();
}

/** A "filterload" payload: data bytes, hash functions, tweak, flags. */
std::string FilterLoad(size_t bytes, uint32_t funcs, uint8_t flags = BLOOM_UPDATE_NONE)
{
    // The data bytes are all zero, so the filter matches nothing until an element is inserted.
    // Size and function count are not checked here, which lets tests build payloads beyond the
    // limits.
    return Ser(std::vector<unsigned char>(bytes, 0), funcs, uint32_t{7}, flags);
}

// Holds one node that raw peers talk to. A test creates the node with Start() or CompactNode(),
// connects peers with Client(), and uses Sync() to know that what it sent has been handled.
class BloomFilterTest : public ::testing::Test
{
protected:
    void TearDown() override { SetMockTime(0); }
    // The default adds NODE_BLOOM to the usual services, as the filter messages need it. A test
    // passes NODE_SERVICES alone to see them refused.
    void Start(ServiceFlags services = static_cast<ServiceFlags>(NODE_SERVICES | NODE_BLOOM))
    {
        m_node = CompactNode("127.0.0.1", 2300, {}, services);
    }
    /** A raw peer after the handshake, not asking for transaction relay. */
    std::pair<std::unique_ptr<WirePeer>, NodeId> Client(int last, bool relay = false)
    {
        // The number becomes the last part of the peer's loopback address, so each client in a
        // test should get its own.
        auto peer = std::make_unique<WirePeer>(strprintf("127.0.0.%d", last), *m_node);
        VersionFields fields;
        fields.relay = relay;
        CNode* in = RawHandshake(*m_node, *peer, fields);
        // An id of -1 stands for a failed handshake. It is reported this way because ASSERT cannot
        // be used in a function that returns a value; the caller checks the id.
        return {std::move(peer), in ? in->GetId() : -1};
    }
    // Sends a ping and waits for the pong. A node handles one peer's messages in order, so the
    // pong shows that everything sent before has been processed. The reader is cleared first, so
    // afterwards it holds just the frames read since the call, and an older pong cannot satisfy
    // the wait.
    bool Sync(WirePeer& peer)
    {
        peer.Reader().Clear();
        peer.Send("ping", Ser(uint64_t{9}));
        return Await(*m_node, peer, "pong");
    }
    // Owned by the fixture. Tests that go through several nodes reset it before creating the next
    // one, because an assignment alone would build the new node while the old one still runs.
    std::unique_ptr<TestPeerNode> m_node;
};

// Each limit is tested on both sides: the largest permitted value passes, and one more is
// misbehaviour. A filteradd also counts as misbehaviour when no filter was loaded, while a
// filterclear without one is accepted.
TEST_F(BloomFilterTest, FilterMessagesAndTheirLimits)
{
    Start();
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> messages;
        const char* misbehaviour; // null: none
    };
    // 520 bytes is the largest element a script may push, and so the largest that could ever
    // match; 521 is the first size refused.
    const std::string element520(520, 'x');
    const std::string element521(521, 'x');
    const std::vector<Row> rows{
        {"largest filter", {{"filterload", FilterLoad(36000, 50)}}, nullptr},
        {"one byte more", {{"filterload", FilterLoad(36001, 50)}}, "too-large bloom filter"},
        {"one function more", {{"filterload", FilterLoad(36000, 51)}}, "too-large bloom filter"},
        {"largest element", {{"filterload", FilterLoad(10, 5)}, {"filteradd", Ser(element520)}}, nullptr},
        {"element too long", {{"filterload", FilterLoad(10, 5)}, {"filteradd", Ser(element521)}}, "bad filteradd message"},
        {"add before load", {{"filteradd", Ser(std::string("ab"))}}, "bad filteradd message"},
        {"clear without a filter", {{"filterclear", ""}}, nullptr},
    };
    int last{10};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogLines log;
        // A new client for each row, since the rows with misbehaviour end with the connection
        // closed.
        auto [peer, id] = Client(last++);
        ASSERT_NE(id, -1);
        for (const auto& [type, payload] : row.messages) peer->Send(type, payload);
        if (row.misbehaviour) {
            // Poll() turning true is the sign that the node closed the connection. The name peer
            // is a structured binding, so the capture gives the lambda an ordinary reference to
            // it.
            ASSERT_TRUE(StepUntil({m_node.get()}, [&, &peer = peer] { return peer->Poll(); }, STEPS));
            EXPECT_TRUE(log.Has(strprintf("Misbehaving: peer=%d: %s", id, row.misbehaviour)));
        } else {
            ASSERT_TRUE(Sync(*peer));
            EXPECT_FALSE(log.Has("Misbehaving"));
            // A loaded or cleared filter turns transaction announcements on.
            EXPECT_TRUE(m_node->m_peerman->TestPeerView(id)->txs_wanted);
            // The rows that reach this point start with either filterload or filterclear, so the
            // first message tells whether a filter must be loaded at the end.
            EXPECT_EQ(m_node->Node(id)->m_bloom_filter_loaded.load(), row.messages.front().first == "filterload");
        }
    }
}

// A node that does not offer the bloom service must drop a peer for each of the three messages.
// This is a plain disconnect and not counted as misbehaviour.
TEST_F(BloomFilterTest, WithoutTheBloomServiceEachMessageDisconnects)
{
    Start(NODE_SERVICES);
    int last{30};
    for (const auto& [type, payload] : std::vector<std::pair<std::string, std::string>>{
             {"filterload", FilterLoad(10, 5)}, {"filteradd", Ser(std::string("ab"))}, {"filterclear", ""}}) {
        SCOPED_TRACE(type);
        LogLines log;
        // Relay is on here, so the disconnect cannot come from a missing transaction relay.
        auto [peer, id] = Client(last++, /*relay=*/true);
        ASSERT_NE(id, -1);
        peer->Send(type, payload);
        ASSERT_TRUE(StepUntil({m_node.get()}, [&, &peer = peer] { return peer->Poll(); }, STEPS));
        EXPECT_TRUE(log.Has(strprintf("%s received despite not offering bloom services from peer=%d; disconnecting", type, id)));
        EXPECT_FALSE(log.Has("Misbehaving"));
    }
}

// One filter is used on three paths: the answer to a mempool request, ordinary relay, and a
// filtered block. The same three of eight transactions must come out of each of them.
TEST_F(BloomFilterTest, LightClientGetsOnlyWhatMatches)
{
    Start();
    // Three spends pay to the builder's taproot key; the filter holds that output key.
    test_chain::TestChainBuilder builder{CompactChain()};
    const CTransactionRef fanout{builder.Block(builder.TipHash())->vtx.at(1)};
    std::vector<CTransactionRef> txs;
    for (uint32_t i = 0; i < 8; ++i) {
        // i % 3 == 1 holds for 1, 4 and 7, so three of the eight transactions pay to the taproot
        // key.
        const OutputKind kind{i % 3 == 1 ? OutputKind::TAPROOT_KEY : OutputKind::P2WPKH};
        txs.push_back(builder.Spend({COutPoint{fanout->GetHash(), i}}, {{kind, FANOUT_VALUE - 1000}}));
    }
    std::set<uint256> matching;
    for (const auto& tx : txs) {
        if (tx->vout[0].scriptPubKey == test_chain::ScriptFor(OutputKind::TAPROOT_KEY)) matching.insert(tx->GetHash().ToUint256());
    }
    ASSERT_EQ(matching.size(), 3U);
    const CScript taproot{test_chain::ScriptFor(OutputKind::TAPROOT_KEY)};
    CBloomFilter filter;
    {
        // The filter is read from a payload rather than constructed, which fixes its 64 zero
        // bytes, five hash functions and tweak. The matches are then the same on each run.
        const std::string bytes{FilterLoad(64, 5, BLOOM_UPDATE_ALL)};
        DataStream s{MakeByteSpan(bytes)};
        s >> filter;
    }
    // The script is OP_1, a push of 32 bytes, then the key. Filters are matched against the data a
    // script pushes, so the key alone is inserted, without the first two bytes.
    filter.insert(Span<const unsigned char>{taproot.data() + 2, 32});

    auto [peer, id] = Client(40);
    ASSERT_NE(id, -1);
    peer->Send("filterload", Ser(filter));
    ASSERT_TRUE(Sync(*peer));
    // The transactions go into the pool without RelayTransaction(), so what the first client hears
    // next is the answer to its mempool message.
    for (const auto& tx : txs) Accept(*m_node, tx);

    // Collects the hashes of all announcements read so far. Being a set, it ignores order and
    // repeats.
    const auto announced = [&](WirePeer& p) {
        std::set<uint256> hashes;
        for (const Frame& f : p.Reader().Frames()) {
            if (f.type != "inv") continue;
            for (const CInv& inv : Parse<std::vector<CInv>>(f.payload)) hashes.insert(inv.hash);
        }
        return hashes;
    };
    // The pool's answer is filtered.
    peer->Reader().Clear();
    peer->Send("mempool");
    ASSERT_TRUE(StepUntil({m_node.get()}, [&, &peer = peer] {
        // Announcements are timed, and the mock clock stands still on its own. Without this extra
        // second per step the node would not reach the next occasion to send.
        SetMockTime(GetTime<std::chrono::seconds>() + std::chrono::seconds{1});
        peer->Poll();
        return !announced(*peer).empty();
    }, STEPS));
    // The loop stops at the first announcement read, so the three matches are expected together in
    // it and none of the other five beside them.
    EXPECT_EQ(announced(*peer), matching);
    // So are relayed transactions, for a second client with the same filter.
    auto [relayed_to, relayed_id] = Client(41);
    ASSERT_NE(relayed_id, -1);
    relayed_to->Send("filterload", Ser(filter));
    ASSERT_TRUE(Sync(*relayed_to));
    relayed_to->Reader().Clear();
    // All eight are handed to relay, matching or not; the filter has to be applied when the node
    // announces to this client.
    for (const auto& tx : txs) m_node->m_peerman->RelayTransaction(tx->GetHash().ToUint256(), tx->GetWitnessHash().ToUint256());
    ASSERT_TRUE(StepUntil({m_node.get()}, [&, &relayed_to = relayed_to] {
        SetMockTime(GetTime<std::chrono::seconds>() + std::chrono::seconds{1});
        relayed_to->Poll();
        return !announced(*relayed_to).empty();
    }, STEPS));
    EXPECT_EQ(announced(*relayed_to), matching);

    // A filtered block: the merkle block proves exactly the matches, then they follow.
    const auto block = builder.Mine(txs);
    ASSERT_TRUE(m_node->SubmitBlock(block));
    peer->Reader().Clear();
    peer->Send("getdata", Ser(std::vector<CInv>{CInv{MSG_FILTERED_BLOCK, block->GetHash()}}));
    // The comma runs Poll() for its effect and discards its result; the loop ends when the third
    // transaction has been read. Those come after the merkle block, so that has then been read as
    // well.
    ASSERT_TRUE(StepUntil({m_node.get()}, [&, &peer = peer] { return peer->Poll(), peer->Reader().Count("tx") == 3; }, STEPS));
    auto merkle = Parse<CMerkleBlock>(peer->Reader().Find("merkleblock")->payload);
    std::vector<uint256> proved;
    std::vector<unsigned int> positions;
    // ExtractMatches() recomputes the root from the partial tree while it collects the matched ids
    // in block order. Equality with the header's root is what makes the proof count.
    EXPECT_EQ(merkle.txn.ExtractMatches(proved, positions), block->hashMerkleRoot);
    EXPECT_EQ(std::set<uint256>(proved.begin(), proved.end()), matching);
    std::vector<uint256> sent;
    for (const Frame& f : peer->Reader().Frames()) {
        if (f.type != "tx") continue;
        DataStream tx_stream{MakeByteSpan(f.payload)};
        CMutableTransaction tx;
        // Transactions that follow a merkle block are sent without witness, so they must be
        // decoded that way. The txid does not cover the witness and can still be compared.
        tx_stream >> SER_NO_WITNESS(tx);
        sent.push_back(tx.GetHash().ToUint256());
    }
    // Both are vectors, so this checks the order too: the transactions must follow in the order
    // the merkle block proved them.
    EXPECT_EQ(sent, proved);
    EXPECT_EQ(peer->Reader().Types().front(), "merkleblock");
}

// The peer said in its version message that it wants no transaction relay. Transactions are still
// queued for it, and the queue must be emptied without an announcement, while an explicit mempool
// request is answered.
TEST_F(BloomFilterTest, RelayOffPeerHasItsQueueEmptiedYetGetsTheMempoolAnswer)
{
    Start();
    auto [peer, id] = Client(60);
    ASSERT_NE(id, -1);
    ASSERT_TRUE(Sync(*peer));
    test_chain::TestChainBuilder builder{CompactChain()};
    const CTransactionRef fanout{builder.Block(builder.TipHash())->vtx.at(1)};
    const CTransactionRef tx{builder.Spend({COutPoint{fanout->GetHash(), 30}}, {{OutputKind::P2WPKH, FANOUT_VALUE - 1000}})};
    Accept(*m_node, tx);
    m_node->m_peerman->RelayTransaction(tx->GetHash().ToUint256(), tx->GetWitnessHash().ToUint256());
    // The queue is filled for this peer as well; whether it wants transactions is decided when
    // they would be announced.
    ASSERT_EQ(m_node->m_peerman->TestPeerView(id)->txs_to_announce, std::set<uint256>{tx->GetHash().ToUint256()});
    // The next occasion empties the queue and announces nothing.
    ASSERT_TRUE(StepUntil({m_node.get()}, [&, id = id] {
        // The condition looks at the node's queue and does not poll the peer. An announcement sent
        // meanwhile would remain unread and turn up in the Sync() below.
        SetMockTime(GetTime<std::chrono::seconds>() + std::chrono::seconds{1});
        return m_node->m_peerman->TestPeerView(id)->txs_to_announce.empty();
    }, STEPS));
    // Sync() reads up to the pong. An inv sent while the queue was emptied would come ahead of it,
    // so a count of zero afterwards means none was sent.
    ASSERT_TRUE(Sync(*peer));
    EXPECT_EQ(peer->Reader().Count("inv"), 0U);
    // The pool's answer still comes.
    peer->Send("mempool");
    ASSERT_TRUE(StepUntil({m_node.get()}, [&, &peer = peer] {
        SetMockTime(GetTime<std::chrono::seconds>() + std::chrono::seconds{1});
        return peer->Has("inv");
    }, STEPS));
    const auto items = Parse<std::vector<CInv>>(peer->Reader().Find("inv")->payload);
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0].hash, tx->GetHash().ToUint256());
}

// First a block-relay-only connection, where filterclear must not switch transaction relay on.
// Then an inbound client, whose filter blocks one transaction and whose filterclear lets the next
// one through.
TEST_F(BloomFilterTest, FilterclearWithoutRelayChangesNothingAndAfterItEverythingIsAnnounced)
{
    Start();
    net_test::TestListener listener{net_test::TestListener::Tcp("127.0.0.9")};
    std::unique_ptr<WirePeer> far;
    // Here the node dials the raw peer, since a block-relay-only connection is a type the node
    // itself opens. The result is null if the handshake fails.
    CNode* const out{RawOutboundHandshake(*m_node, listener, "127.0.0.9", ConnectionType::BLOCK_RELAY, far)};
    ASSERT_NE(out, nullptr);
    far->Send("filterclear");
    ASSERT_TRUE(Sync(*far));
    EXPECT_FALSE(far->Closed());
    EXPECT_FALSE(out->m_relays_txs.load());
    EXPECT_FALSE(m_node->m_peerman->TestPeerView(out->GetId())->txs_wanted);

    // An empty filter matches nothing; once it is cleared, everything is announced.
    auto [client, id] = Client(71);
    ASSERT_NE(id, -1);
    // The ten data bytes are zero, so this loaded filter lets nothing through. It also turns
    // transaction announcements on for the client, which means the filter is the reason for the
    // silence that follows.
    client->Send("filterload", FilterLoad(10, 5));
    ASSERT_TRUE(Sync(*client));
    test_chain::TestChainBuilder builder{CompactChain()};
    const CTransactionRef fanout{builder.Block(builder.TipHash())->vtx.at(1)};
    // Accepts and relays a spend of the given coin. Each call needs another coin, as a second
    // spend of the same one would conflict with the first in the pool.
    const auto relay = [&](uint32_t coin) {
        const CTransactionRef tx{builder.Spend({COutPoint{fanout->GetHash(), coin}}, {{OutputKind::P2WPKH, FANOUT_VALUE - 1000}})};
        Accept(*m_node, tx);
        m_node->m_peerman->RelayTransaction(tx->GetHash().ToUint256(), tx->GetWitnessHash().ToUint256());
        return tx;
    };
    relay(40);
    ASSERT_TRUE(StepUntil({m_node.get()}, [&, id = id] {
        SetMockTime(GetTime<std::chrono::seconds>() + std::chrono::seconds{1});
        // An empty queue means the node has already decided about the transaction. Clearing the
        // filter earlier could let the first transaction through as well.
        return m_node->m_peerman->TestPeerView(id)->txs_to_announce.empty();
    }, STEPS));
    ASSERT_TRUE(Sync(*client));
    EXPECT_EQ(client->Reader().Count("inv"), 0U);
    client->Send("filterclear");
    ASSERT_TRUE(Sync(*client));
    const CTransactionRef unfiltered{relay(41)};
    ASSERT_TRUE(StepUntil({m_node.get()}, [&, &client = client] {
        SetMockTime(GetTime<std::chrono::seconds>() + std::chrono::seconds{1});
        return client->Has("inv");
    }, STEPS));
    const auto items = Parse<std::vector<CInv>>(client->Reader().Find("inv")->payload);
    // Just the second transaction is announced. The one the filter held back has left the queue
    // and is not offered again after the filter is gone.
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0].hash, unfiltered->GetHash().ToUint256());
}

// A matching output can add its own outpoint to the filter, depending on the filter's flags, and a
// later spend of that output then matches too. Each row relays a parent that matches and a child
// that can match through that outpoint alone.
TEST_F(BloomFilterTest, MatchesUpdateTheFilterAsItsFlagsSay)
{
    Start();
    struct Row {
        const char* name;
        uint8_t flags;
        OutputKind paid;
        bool child_announced;
    };
    // The filter holds the parent output's key; the child pays elsewhere and matches only
    // through the outpoint a matched output put into the filter.
    const std::vector<Row> rows{
        {"no update", BLOOM_UPDATE_NONE, OutputKind::TAPROOT_KEY, false},
        {"update all", BLOOM_UPDATE_ALL, OutputKind::TAPROOT_KEY, true},
        {"public keys only, a taproot output", BLOOM_UPDATE_P2PUBKEY_ONLY, OutputKind::TAPROOT_KEY, false},
        {"public keys only, a public key output", BLOOM_UPDATE_P2PUBKEY_ONLY, OutputKind::P2PK_COMPRESSED_EVEN, true},
    };
    test_chain::TestChainBuilder builder{CompactChain()};
    const CTransactionRef fanout{builder.Block(builder.TipHash())->vtx.at(1)};
    int last{50};
    // Each row's parent takes the next coin, 20 to 23, because all rows share one node and one
    // pool.
    uint32_t coin{20};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CTransactionRef parent{builder.Spend({COutPoint{fanout->GetHash(), coin++}}, {{row.paid, FANOUT_VALUE - 1000}})};
        // The child pays another 1000 units less than the parent, so each of the two has its own
        // fee of 1000.
        const CTransactionRef child{builder.Spend({COutPoint{parent->GetHash(), 0}}, {{OutputKind::P2WPKH, FANOUT_VALUE - 2000}})};
        const CScript& paid{parent->vout[0].scriptPubKey};
        // The key: 32 bytes after OP_1 and its push, or 33 after the push of a public key.
        const auto key = row.paid == OutputKind::TAPROOT_KEY ? Span<const unsigned char>{paid.data() + 2, 32}
                                                               : Span<const unsigned char>{paid.data() + 1, 33};
        CBloomFilter filter;
        {
            const std::string bytes{FilterLoad(64, 5, row.flags)};
            DataStream in{MakeByteSpan(bytes)};
            in >> filter;
        }
        // Just the key goes into the filter, not the parent's outpoint. Inserting that here would
        // let the child match under each of the flags.
        filter.insert(key);
        auto [client, id] = Client(last++);
        ASSERT_NE(id, -1);
        client->Send("filterload", Ser(filter));
        ASSERT_TRUE(Sync(*client));
        // The parent has to be accepted first, as the child spends its output from the pool.
        for (const auto& tx : {parent, child}) {
            Accept(*m_node, tx);
            m_node->m_peerman->RelayTransaction(tx->GetHash().ToUint256(), tx->GetWitnessHash().ToUint256());
        }
        // Parent and child leave in one announcement, the parent first.
        const Frame* inv{nullptr};
        ASSERT_TRUE(StepUntil({m_node.get()}, [&, &client = client] {
            SetMockTime(GetTime<std::chrono::seconds>() + std::chrono::seconds{1});
            client->Poll();
            // The pointer refers to a frame held by the client's reader, so the payload is decoded
            // before the next Sync() clears that reader.
            return (inv = client->Reader().Find("inv")) != nullptr;
        }, STEPS));
        std::vector<uint256> want{parent->GetHash().ToUint256()};
        if (row.child_announced) want.push_back(child->GetHash().ToUint256());
        std::vector<uint256> got;
        for (const CInv& item : Parse<std::vector<CInv>>(inv->payload)) got.push_back(item.hash);
        EXPECT_EQ(got, want);
        ASSERT_TRUE(Sync(*client));
        // Looks for a late announcement. In the rows where the child must not match, it has to
        // stay unannounced after the first message as well.
        EXPECT_EQ(client->Reader().Count("inv"), 0U);
    }
}

// A suite name of its own on the same helpers. Its tests create their nodes directly instead of
// through Start().
class CompactServingTest : public BloomFilterTest
{
};

// Four ways to answer a getblocktxn are covered: from the cached latest block, from disk down to
// 10 below the tip, with the full block beyond that, and with a disconnect if the disk read fails.
// The node must go on serving other peers after such a failure.
TEST_F(CompactServingTest, GetblocktxnFromCacheDiskOrFullBlockAndADamagedFileDropsOnlyThePeer)
{
    m_node = CompactNode("127.0.0.1", 2400);
    // Twelve blocks of two spends each, the last cached as the latest block.
    test_chain::TestChainBuilder builder{CompactChain()};
    const CTransactionRef fanout{builder.Block(builder.TipHash())->vtx.at(1)};
    std::vector<std::shared_ptr<const CBlock>> blocks;
    // Block i spends coins 2i and 2i + 1, so the twelve blocks use coins 0 to 23. blocks[11] is
    // the tip and blocks[k] lies 11 - k below it.
    for (uint32_t i = 0; i < 12; ++i) {
        blocks.push_back(builder.Mine({builder.Spend({COutPoint{fanout->GetHash(), 2 * i}}, {{OutputKind::P2WPKH, FANOUT_VALUE - 1000}}),
                                       builder.Spend({COutPoint{fanout->GetHash(), 2 * i + 1}}, {{OutputKind::P2WPKH, FANOUT_VALUE - 1000}})}));
        ASSERT_TRUE(m_node->SubmitBlock(blocks.back()));
    }
    const auto& tip = blocks[11];
    // The block file ends where the block 3 below the tip starts.
    FlatFilePos pos;
    {
        const std::lock_guard lock{cs_main};
        pos = m_node->m_chainman->m_blockman.LookupBlockIndex(blocks[8]->GetHash())->GetDataPos();
    }
    const fs::path file{m_node->m_dir.path() / "blocks" / "blk00000.dat"};
    // The path above names the first block file, so the block must really be in file 0.
    ASSERT_EQ(pos.nFile, 0);
    // A stored block's position points behind its 8 bytes of magic and length, so nPos - 8 is
    // where its record starts. Cutting there removes blocks[8] to blocks[11] from disk and keeps
    // the older ones. The tip can then be served from memory alone.
    std::filesystem::resize_file(file, pos.nPos - 8);

    LogLines log;
    // Clears the reader before asking, so that the checks that follow cannot find the answer to an
    // earlier request.
    const auto ask = [&](WirePeer& peer, const CBlock& block, std::vector<uint16_t> indexes) {
        peer.Reader().Clear();
        peer.Send("getblocktxn", Ser(BlockTxnRequest{block.GetHash(), std::move(indexes)}));
    };
    {
        auto [peer, id] = Client(50, true);
        ASSERT_NE(id, -1);
        ask(*peer, *blocks[8], {1});
        ASSERT_TRUE(StepUntil({m_node.get()}, [&, &peer = peer] { return peer->Poll(); }, STEPS));
        // Unreadable data costs the asking peer its connection; the log must give the disk as the
        // reason.
        EXPECT_TRUE(log.Has(strprintf("Cannot load block from disk, disconnect peer=%d", id)));
        EXPECT_EQ(peer->Reader().Count("blocktxn"), 0U);
    }
    auto [peer, id] = Client(51, true);
    // This second handshake also shows that the node survived the failed read.
    ASSERT_NE(id, -1);
    // The latest block from the cache, its positions in request order.
    ask(*peer, *tip, {0, 2});
    ASSERT_TRUE(Await(*m_node, *peer, "blocktxn"));
    const auto answer = Parse<BlockTxnResponse>(peer->Reader().Find("blocktxn")->payload);
    ASSERT_EQ(answer.txs.size(), 2U);
    // Positions 0 and 2 were asked for, so the second transaction of the answer is the block's
    // third.
    EXPECT_EQ(answer.txs[1]->GetWitnessHash(), tip->vtx[2]->GetWitnessHash());
    // An empty list gets an empty answer.
    ask(*peer, *tip, {});
    ASSERT_TRUE(Await(*m_node, *peer, "blocktxn"));
    EXPECT_TRUE(Parse<BlockTxnResponse>(peer->Reader().Find("blocktxn")->payload).txs.empty());
    // Ten below the tip from disk; eleven below, the whole block.
    ask(*peer, *blocks[1], {1});
    // blocks[1] is 11 - 1 = 10 below the tip, the deepest that still gets a blocktxn. Its record
    // lies before the cut in the file.
    ASSERT_TRUE(Await(*m_node, *peer, "blocktxn"));
    EXPECT_EQ(Parse<BlockTxnResponse>(peer->Reader().Find("blocktxn")->payload).txs.at(0)->GetWitnessHash(),
              blocks[1]->vtx[1]->GetWitnessHash());
    // blocks[0] is 11 below the tip, one too deep. The node sends the whole block instead, which
    // the peer can use just as well.
    ask(*peer, *blocks[0], {1});
    ASSERT_TRUE(Await(*m_node, *peer, "block"));
    EXPECT_TRUE(log.Has(strprintf("Peer %d sent us a getblocktxn for a block > 10 deep", id)));
    EXPECT_EQ(peer->Reader().Count("blocktxn"), 0U);
    // A position beyond the block.
    ask(*peer, *tip, {3});
    // The block has a coinbase and two spends at positions 0 to 2, so 3 is the first position out
    // of range. This row comes last because it costs the peer its connection.
    ASSERT_TRUE(StepUntil({m_node.get()}, [&, &peer = peer] { return peer->Poll(); }, STEPS));
    EXPECT_TRUE(log.Has(strprintf("Misbehaving: peer=%d: getblocktxn with out-of-bounds tx indices", id)));
    EXPECT_EQ(peer->Reader().Count("blocktxn"), 0U);
}

TEST_F(CompactServingTest, TransactionOfTheLatestBlockIsServedAfterItLeftThePool)
{
    m_node = CompactNode("127.0.0.1", 2500);
    auto [peer, id] = Client(52, true);
    ASSERT_NE(id, -1);
    test_chain::TestChainBuilder builder{CompactChain()};
    const CTransactionRef fanout{builder.Block(builder.TipHash())->vtx.at(1)};
    const CTransactionRef tx{builder.Spend({COutPoint{fanout->GetHash(), 0}}, {{OutputKind::P2WPKH, FANOUT_VALUE - 1000}})};
    Accept(*m_node, tx);
    const auto block = builder.Mine({tx});
    ASSERT_TRUE(m_node->SubmitBlock(block));
    // Connecting the block removed the transaction from the pool, so the pool cannot be the source
    // of the answer below.
    ASSERT_FALSE(m_node->m_pool->exists(GenTxid::Txid(tx->GetHash().ToUint256())));
    peer->Reader().Clear();
    peer->Send("getdata", Ser(std::vector<CInv>{CInv{MSG_WITNESS_TX, tx->GetHash().ToUint256()}}));
    // Waiting for either message ends the loop at once if the node says notfound, and the check
    // below then fails with a clear cause.
    ASSERT_TRUE(StepUntil({m_node.get()}, [&, &peer = peer] { return peer->Has("tx") || peer->Has("notfound"); }, STEPS));
    EXPECT_TRUE(peer->Has("tx"));
    // A compact request for it is answered by the cached compact block.
    peer->Send("getdata", Ser(std::vector<CInv>{CInv{MSG_CMPCT_BLOCK, block->GetHash()}}));
    ASSERT_TRUE(Await(*m_node, *peer, "cmpctblock"));
    const auto compact = Parse<CBlockHeaderAndShortTxIDs>(peer->Reader().Find("cmpctblock")->payload);
    EXPECT_EQ(compact.block_header.GetHash(), block->GetHash());
    // Of the block's two transactions the coinbase travels prefilled, which leaves one short id.
    EXPECT_EQ(compact.short_ids.size(), 1U);
}

// The nonce of a compact block keys its short ids and is chosen when the message is built.
// Comparing nonces therefore tells whether two answers came from one cached message or were built
// separately.
TEST_F(CompactServingTest, CompactRequestsNearTheTipGetTheCacheOrAFreshNonce)
{
    m_node = CompactNode("127.0.0.1", 2700);
    test_chain::TestChainBuilder builder{CompactChain()};
    const CTransactionRef fanout{builder.Block(builder.TipHash())->vtx.at(1)};
    std::vector<std::shared_ptr<const CBlock>> blocks;
    for (uint32_t i = 0; i < 7; ++i) {
        blocks.push_back(builder.Mine({builder.Spend({COutPoint{fanout->GetHash(), i}}, {{OutputKind::P2WPKH, FANOUT_VALUE - 1000}})}));
        ASSERT_TRUE(m_node->SubmitBlock(blocks.back()));
    }
    auto [peer, id] = Client(53, true);
    ASSERT_NE(id, -1);
    // The nonce of the cmpctblock answering a compact request, or nothing for another answer.
    const auto nonce_for = [&, &peer = peer](const CBlock& block) -> std::optional<uint64_t> {
        // Without this, Find() could return the frame of an earlier request.
        peer->Reader().Clear();
        peer->Send("getdata", Ser(std::vector<CInv>{CInv{MSG_CMPCT_BLOCK, block.GetHash()}}));
        // Accepts a whole block as an answer too, so that a block too deep for compact relay ends
        // the wait and yields nullopt.
        EXPECT_TRUE(StepUntil({m_node.get()}, [&] { return peer->Has("cmpctblock") || peer->Has("block"); }, STEPS));
        const Frame* frame{peer->Reader().Find("cmpctblock")};
        if (!frame) return std::nullopt;
        const auto compact = Parse<CBlockHeaderAndShortTxIDs>(frame->payload);
        EXPECT_EQ(compact.block_header.GetHash(), block.GetHash());
        return compact.key_nonce;
    };
    // The latest block: the one cached message, the same nonce each time.
    const auto latest{nonce_for(*blocks[6])};
    ASSERT_TRUE(latest);
    EXPECT_EQ(nonce_for(*blocks[6]), latest);
    // Another block within 5 of the tip: built anew, under a fresh nonce each time.
    for (const size_t at : {5, 1}) {
        // With seven blocks and the tip at index 6, blocks[5] is one below the tip and blocks[1]
        // is five below, the two ends of the range.
        SCOPED_TRACE(at);
        const auto first{nonce_for(*blocks[at])}, second{nonce_for(*blocks[at])};
        ASSERT_TRUE(first && second);
        EXPECT_NE(*first, *second);
        EXPECT_NE(*first, *latest);
    }
    // Six below the tip: the whole block with witness.
    EXPECT_EQ(nonce_for(*blocks[0]), std::nullopt);
    CBlock full;
    // The last nonce_for() call left its answer in the reader, so the block it received is decoded
    // here without another request.
    DataStream bytes{MakeByteSpan(peer->Reader().Find("block")->payload)};
    bytes >> SER_WITH_WITNESS(full);
    EXPECT_EQ(full.GetHash(), blocks[0]->GetHash());
    EXPECT_TRUE(full.vtx.at(1)->HasWitness());
}

/** A block on the chain's tip spending the fan-out coins from first, count of them. */
std::shared_ptr<const CBlock> SpendingBlock(uint32_t first, uint32_t count, const test_chain::BlockOptions& opts = {})
{
    // Each call starts from a new copy of the builder, so blocks from separate calls are siblings
    // on the same parent. A count of 0 gives a block with just the coinbase.
    test_chain::TestChainBuilder builder{CompactChain()};
    const CTransactionRef fanout{builder.Block(builder.TipHash())->vtx.at(1)};
    std::vector<CTransactionRef> txs;
    // SpendingBlock(20, 3) spends coins 20, 21 and 22, which end up at positions 1, 2 and 3 of the
    // block.
    for (uint32_t i = first; i < first + count; ++i) {
        txs.push_back(builder.Spend({COutPoint{fanout->GetHash(), i}}, {{OutputKind::P2WPKH, FANOUT_VALUE - 1000}}));
    }
    return builder.Mine(txs, opts);
}

// A block is pushed to a peer that asked for high-bandwidth mode, speaks a recent enough version,
// has the parent's header and lacks the block's own. Each row after the first breaks one of these
// conditions. The second half covers what is kept in the cache when a push happens, when it does
// not, and when a sibling arrives.
TEST_F(CompactServingTest, NewBlockIsPushedOnlyToAnnouncersThatCanConnectIt)
{
    m_node = CompactNode("127.0.0.1", 3100);
    test_chain::TestChainBuilder builder{CompactChain()};
    const auto first = builder.Mine();
    // Writes a headers payload: a count, then each header followed by a transaction count of zero.
    const auto headers = [](const std::vector<CBlockHeader>& list) {
        DataStream out;
        WriteCompactSize(out, list.size());
        for (const CBlockHeader& h : list) out << h << uint8_t{0};
        return out.str();
    };
    const CBlockHeader tip{CompactChain().Block(CompactChain().TipHash())->GetBlockHeader()};
    struct Row {
        const char* name;
        int version;
        bool high_bandwidth;
        std::vector<CBlockHeader> known; //!< headers the peer announces before the block
        bool pushed;
    };
    const std::vector<Row> rows{
        {"announcer knowing the parent", PROTOCOL_VERSION, true, {tip}, true},
        {"announcer knowing the block's header", PROTOCOL_VERSION, true, {tip, first->GetBlockHeader()}, false},
        {"announcer knowing neither", PROTOCOL_VERSION, true, {}, false},
        {"announcer of version 70014", 70014, true, {tip}, false},
        {"low-bandwidth peer", PROTOCOL_VERSION, false, {tip}, false},
    };
    std::vector<std::unique_ptr<WirePeer>> peers;
    std::vector<NodeId> ids;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto peer = std::make_unique<WirePeer>(strprintf("127.0.0.%d", 90 + peers.size()), *m_node);
        VersionFields fields;
        fields.version = row.version;
        CNode* in{RawHandshake(*m_node, *peer, fields)};
        ASSERT_NE(in, nullptr);
        peer->Send("sendcmpct", Ser(row.high_bandwidth, uint64_t{2}));
        // Headers a peer sends are how the node learns what that peer has. This sets
        // best_known_height, which decides whether the peer can connect the block.
        if (!row.known.empty()) peer->Send("headers", headers(row.known));
        ASSERT_TRUE(Sync(*peer));
        const auto view = m_node->m_peerman->TestPeerView(in->GetId());
        ASSERT_EQ(view->wants_hb_compact, row.high_bandwidth);
        // No headers leave the height at -1. The tip's header alone gives the tip height, and the
        // new block's header on top gives one more.
        ASSERT_EQ(view->best_known_height, row.known.empty() ? -1 : CompactChain().TipHeight() + int(row.known.size()) - 1);
        peers.push_back(std::move(peer));
        ids.push_back(in->GetId());
    }
    // A push is recognised by its log line, which names block and peer. That way all five peers
    // can be checked without reading from their connections.
    const auto pushed = [&](const LogLines& log, const CBlock& block, NodeId id) {
        return log.Has(strprintf("PeerManager::NewPoWValidBlock sending header-and-ids %s to peer=%d", block.GetHash().ToString(), id));
    };
    const auto built = [&] { return m_node->m_peerman->TestCounters().compact_messages_built; };
    // The nonce of the cmpctblock answering a compact request for the block.
    const auto requested_nonce = [&](WirePeer& peer, const CBlock& block) {
        peer.Reader().Clear();
        peer.Send("getdata", Ser(std::vector<CInv>{CInv{MSG_CMPCT_BLOCK, block.GetHash()}}));
        EXPECT_TRUE(Await(*m_node, peer, "cmpctblock"));
        const auto compact = Parse<CBlockHeaderAndShortTxIDs>(peer.Reader().Find("cmpctblock")->payload);
        EXPECT_EQ(compact.block_header.GetHash(), block.GetHash());
        return compact.key_nonce;
    };

    {
        LogLines log;
        ASSERT_TRUE(m_node->SubmitBlock(first));
        // One peer qualifies and the message is built once. The peers that do not qualify cause no
        // further build.
        EXPECT_EQ(built(), 1U);
        for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(pushed(log, *first, ids[i]), rows[i].pushed) << rows[i].name;
    }
    // Nothing pushed has been read from this peer yet, so clearing removes older frames and the
    // pushed cmpctblock still arrives in the wait below.
    peers[0]->Reader().Clear();
    ASSERT_TRUE(Await(*m_node, *peers[0], "cmpctblock"));
    const uint64_t pushed_nonce{Parse<CBlockHeaderAndShortTxIDs>(peers[0]->Reader().Find("cmpctblock")->payload).key_nonce};

    // Another block at the same height is neither pushed nor cached.
    const auto sibling = SpendingBlock(0, 1);
    // The return value is not checked, since the block is stored but does not become the tip. The
    // next line makes sure of that.
    m_node->SubmitBlock(sibling);
    ASSERT_EQ(m_node->TipHash(), first->GetHash());
    const CBlockIndex* sibling_index;
    {
        const std::lock_guard lock{cs_main};
        sibling_index = m_node->m_chainman->m_blockman.LookupBlockIndex(sibling->GetHash());
    }
    ASSERT_NE(sibling_index, nullptr);
    {
        LogLines log;
        // The notification is called directly, so the test does not depend on whether validation
        // would have raised it for a block beside the tip.
        m_node->m_peerman->NewPoWValidBlock(sibling_index, sibling);
        EXPECT_EQ(built(), 1U);
        EXPECT_FALSE(log.Has("sending header-and-ids"));
    }
    // The same nonce as in the pushed message shows that the first block is still the cached one
    // and that the sibling did not replace it.
    EXPECT_EQ(requested_nonce(*peers[4], *first), pushed_nonce);

    // With no announcer left the next block's message is never built, but it is cached.
    for (size_t i = 0; i < rows.size(); ++i) {
        // A second sendcmpct with false takes back the high-bandwidth request, so that no peer is
        // left to push to.
        peers[i]->Send("sendcmpct", Ser(false, uint64_t{2}));
        ASSERT_TRUE(Sync(*peers[i]));
    }
    const auto second = builder.Mine();
    {
        LogLines log;
        ASSERT_TRUE(m_node->SubmitBlock(second));
        // The counter stands for messages serialised for pushing. It stays at 1, although the
        // block's compact form is cached, as the equal nonces below show.
        EXPECT_EQ(built(), 1U);
        EXPECT_FALSE(log.Has("sending header-and-ids"));
    }
    const uint64_t cached{requested_nonce(*peers[4], *second)};
    EXPECT_EQ(requested_nonce(*peers[4], *second), cached);
    // The cache holds one block. The second has replaced the first, so a request for the first is
    // answered by a newly built message with another nonce.
    EXPECT_NE(requested_nonce(*peers[4], *first), pushed_nonce);
}

using CompactRulesTest = BloomFilterTest;

// Goes through what can come of a received compact block: a malformed one is misbehaviour, a short
// id collision falls back to the whole block, and missing transactions are requested. It ends with
// an unsolicited blocktxn and the negotiation messages. Each case uses its own client, and the
// first three their own block.
TEST_F(CompactRulesTest, ReceivedCompactBlocksByOutcome)
{
    m_node = CompactNode("127.0.0.1", 2600);
    int last{60};
    // Fill, then garble: prefilled beyond the positions, or two equal short ids.
    const auto invalid = SpendingBlock(0, 3);
    CBlockHeaderAndShortTxIDs beyond{*invalid, 1};
    // Prefilled positions are stored as gaps from the previous one. After the coinbase at 0, a gap
    // of 5 gives position 6, while two prefilled transactions and three short ids make up just
    // positions 0 to 4.
    beyond.prefilled.push_back({5, invalid->vtx[1]});
    const auto colliding = SpendingBlock(10, 3);
    CBlockHeaderAndShortTxIDs equal{*colliding, 2};
    // Two equal ids can occur by chance between honest nodes, as short ids are truncated hashes.
    // That is why this case leads to a request for the whole block and not to a punishment.
    equal.short_ids[1] = equal.short_ids[0];
    {
        LogLines log;
        auto [peer, id] = Client(last++, true);
        ASSERT_NE(id, -1);
        peer->Send("cmpctblock", Ser(beyond));
        ASSERT_TRUE(StepUntil({m_node.get()}, [&, &peer = peer] { return peer->Poll(); }, STEPS));
        EXPECT_TRUE(log.Has(strprintf("Misbehaving: peer=%d: invalid compact block", id)));
        // The request opened for the block has to be removed again, or the block would count as
        // being downloaded from a peer that is gone.
        EXPECT_EQ(m_node->m_peerman->TestCounters().blocks_in_flight, 0U);
    }
    {
        // First in flight: the whole block is asked for.
        auto [peer, id] = Client(last++, true);
        ASSERT_NE(id, -1);
        peer->Reader().Clear();
        peer->Send("cmpctblock", Ser(equal));
        ASSERT_TRUE(Await(*m_node, *peer, "getdata"));
        const auto items = Parse<std::vector<CInv>>(peer->Reader().Find("getdata")->payload);
        ASSERT_EQ(items.size(), 1U);
        EXPECT_EQ(items[0].type, MSG_WITNESS_BLOCK);
        EXPECT_EQ(items[0].hash, colliding->GetHash());
        // The request stays with the same peer; it now waits for the whole block.
        EXPECT_EQ(m_node->m_peerman->TestPeerView(id)->blocks_in_flight, 1U);
    }
    {
        // Missing transactions are asked for; an answer with one too many is a fault.
        LogLines log;
        const auto missing = SpendingBlock(20, 3);
        auto [peer, id] = Client(last++, true);
        ASSERT_NE(id, -1);
        peer->Reader().Clear();
        peer->Send("cmpctblock", Ser(CBlockHeaderAndShortTxIDs{*missing, 3}));
        ASSERT_TRUE(Await(*m_node, *peer, "getblocktxn"));
        const auto request = Parse<BlockTxnRequest>(peer->Reader().Find("getblocktxn")->payload);
        // The coinbase at 0 is prefilled and none of the three spends is in the pool, so positions
        // 1, 2 and 3 are missing.
        EXPECT_EQ(request.indexes, (std::vector<uint16_t>{1, 2, 3}));
        // The first three transactions are the right ones. The fourth has no position left to
        // fill, and that makes the answer invalid.
        peer->Send("blocktxn", Ser(BlockTxnResponse{missing->GetHash(), {missing->vtx[1], missing->vtx[2], missing->vtx[3], missing->vtx[1]}}));
        ASSERT_TRUE(StepUntil({m_node.get()}, [&, &peer = peer] { return peer->Poll(); }, STEPS));
        EXPECT_TRUE(log.Has(strprintf("Misbehaving: peer=%d: invalid compact block/non-matching block transactions", id)));
    }
    {
        LogLines log;
        auto [peer, id] = Client(last++, true);
        ASSERT_NE(id, -1);
        peer->Send("blocktxn", Ser(BlockTxnResponse{invalid->GetHash(), {}}));
        // An unexpected blocktxn is logged and ignored. The pong shows that the peer is still
        // connected.
        ASSERT_TRUE(Sync(*peer));
        EXPECT_TRUE(log.Has(strprintf("Peer %d sent us block transactions for block we weren't expecting", id)));
        // Negotiation: another version sets nothing; the last version-2 message decides.
        peer->Send("sendcmpct", Ser(true, uint64_t{1}));
        ASSERT_TRUE(Sync(*peer));
        EXPECT_FALSE(m_node->m_peerman->TestPeerView(id)->provides_compact);
        peer->Send("sendcmpct", Ser(true, uint64_t{2}));
        ASSERT_TRUE(Sync(*peer));
        EXPECT_TRUE(m_node->m_peerman->TestPeerView(id)->wants_hb_compact);
        peer->Send("sendcmpct", Ser(false, uint64_t{2}));
        ASSERT_TRUE(Sync(*peer));
        EXPECT_TRUE(m_node->m_peerman->TestPeerView(id)->provides_compact);
        // The last message ends high-bandwidth mode, while provides_compact stays set: the peer
        // can still serve compact blocks on request.
        EXPECT_FALSE(m_node->m_peerman->TestPeerView(id)->wants_hb_compact);
        EXPECT_FALSE(log.Has("Misbehaving"));
    }
}

// A compact block at most two above the tip is worth rebuilding; one further up is treated as a
// plain header announcement. Both cases run on a node of their own, with the same three blocks.
TEST_F(CompactRulesTest, CompactBlockMoreThanTwoAboveTheTipIsTakenAsItsHeader)
{
    // Three blocks on the tip, each with a transaction the node's pool lacks.
    test_chain::TestChainBuilder builder{CompactChain()};
    const CTransactionRef fanout{builder.Block(builder.TipHash())->vtx.at(1)};
    std::vector<std::shared_ptr<const CBlock>> blocks;
    // The blocks spend coins 40 to 42 and build on each other, so blocks[k] lies k + 1 above the
    // node's tip.
    for (uint32_t i = 0; i < 3; ++i) {
        blocks.push_back(builder.Mine({builder.Spend({COutPoint{fanout->GetHash(), 40 + i}}, {{OutputKind::P2WPKH, FANOUT_VALUE - 1000}})}));
    }
    const auto headers = [&](size_t n) {
        DataStream out;
        WriteCompactSize(out, n);
        for (size_t i = 0; i < n; ++i) out << blocks[i]->GetBlockHeader() << uint8_t{0};
        return out.str();
    };
    // tip + 2 takes the compact path and asks for the missing position; tip + 3 is a header.
    for (const size_t above : {2U, 3U}) {
        SCOPED_TRACE(above);
        m_node = CompactNode("127.0.0.1", 2900 + above);
        auto [peer, id] = Client(70, true);
        ASSERT_NE(id, -1);
        // Announces the blocks below the one to be sent, one for tip + 2 and two for tip + 3. The
        // node then knows the parent's header when the compact block arrives.
        peer->Send("headers", headers(above - 1));
        ASSERT_TRUE(Sync(*peer));
        const CBlock& block{*blocks[above - 1]};
        peer->Reader().Clear();
        peer->Send("cmpctblock", Ser(CBlockHeaderAndShortTxIDs{block, 5}));
        ASSERT_TRUE(Sync(*peer));
        EXPECT_EQ(m_node->BestHeaderHash(), block.GetHash());
        if (above == 2) {
            ASSERT_TRUE(Await(*m_node, *peer, "getblocktxn"));
            // The coinbase is prefilled, so the block's single spend at position 1 is what is
            // missing.
            EXPECT_EQ(Parse<BlockTxnRequest>(peer->Reader().Find("getblocktxn")->payload).indexes, std::vector<uint16_t>{1});
        } else {
            EXPECT_FALSE(peer->Has("getblocktxn"));
            // As after any header: the block is fetched whole, the two before it already asked for.
            std::vector<std::pair<uint32_t, uint256>> asked;
            for (const Frame& f : peer->Reader().Frames()) {
                if (f.type != "getdata") continue;
                for (const CInv& inv : Parse<std::vector<CInv>>(f.payload)) asked.emplace_back(inv.type, inv.hash);
            }
            // Exactly one item is expected, because the requests for the two lower blocks went out
            // before the reader was cleared.
            EXPECT_EQ(asked, (std::vector<std::pair<uint32_t, uint256>>{{MSG_WITNESS_BLOCK, block.GetHash()}}));
        }
        // The old node is destroyed here, before the next round creates another one.
        m_node.reset();
    }
}

// The same invalid block is sent once as a compact block and once in full. BIP 152 lets peers pass
// on compact blocks before they are fully validated, so invalidity found while connecting is held
// against the sender just for the full block.
TEST_F(CompactRulesTest, ConsensusInvalidBlockIsPunishedOnlyWhenSentFull)
{
    // The coinbase pays one unit too much: the block fails when connected.
    test_chain::BlockOptions over;
    // Transactions in a block are immutable, so the coinbase is copied, changed and put back as a
    // new one.
    over.alter = [](CBlock& b) {
        CMutableTransaction coinbase{*b.vtx[0]};
        coinbase.vout[0].nValue += 1;
        b.vtx[0] = MakeTransactionRef(std::move(coinbase));
    };
    // The block has no transactions besides the coinbase, which is prefilled. The compact form can
    // thus be rebuilt at once, without a getblocktxn in between.
    const auto bad = SpendingBlock(0, 0, over);
    for (const bool compact : {true, false}) {
        SCOPED_TRACE(compact);
        LogLines log;
        m_node = CompactNode("127.0.0.1", compact ? 2700 : 2800);
        auto [peer, id] = Client(70, true);
        ASSERT_NE(id, -1);
        if (compact) {
            peer->Send("cmpctblock", Ser(CBlockHeaderAndShortTxIDs{*bad, 4}));
        } else {
            peer->Send("block", Ser(SER_WITH_WITNESS(*bad)));
        }
        ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return log.Has("bad-cb-amount"); }, STEPS));
        // The result is ignored on purpose: after the full block the node may have closed the
        // connection already, and then no pong comes. The call merely gives a punishment time to
        // reach the log.
        Sync(*peer);
        EXPECT_EQ(log.Has(strprintf("Misbehaving: peer=%d", id)), !compact);
        m_node.reset();
    }
}

/** The node's chain is the selected one: a block rebuilt from the pool alone is checked under
 *  the selected chain's rules, and only a passing one is submitted. */
class CompactRegtestTest : public BloomFilterTest
{
protected:
    void SetUp() override
    {
        transport_test::SetupProcess();
        // The selected parameters are global to the process, so TearDown() has to put mainnet back
        // for the tests that follow.
        SelectParams(ChainType::REGTEST);
    }
    void TearDown() override
    {
        // The connection manager refers to the selected parameters.
        m_node.reset();
        SelectParams(ChainType::MAIN);
        BloomFilterTest::TearDown();
    }
};

// A block may be requested as compact from up to three peers at once, and the third place is kept
// for an outbound peer if none is among the first two. The test uses one outbound and four inbound
// peers, of which in[1] and in[2] are announcers. Blocks x and y overlap in flight, so each count
// below depends on the steps before it.
TEST_F(CompactRegtestTest, ParallelDownloadsKeepTheirLastSlotForAnOutboundPeer)
{
    m_node = CompactNode("127.0.0.1", 3000);
    net_test::TestListener listener{net_test::TestListener::Tcp("127.0.0.9")};
    std::unique_ptr<WirePeer> outbound;
    CNode* const out{RawOutboundHandshake(*m_node, listener, "127.0.0.9", ConnectionType::OUTBOUND_FULL_RELAY, outbound)};
    ASSERT_NE(out, nullptr);
    std::vector<std::unique_ptr<WirePeer>> in;
    std::vector<NodeId> id;
    for (int i = 0; i < 4; ++i) {
        auto [peer, peer_id] = Client(80 + i, true);
        ASSERT_NE(peer_id, -1);
        // The peers declare that they provide compact blocks without asking for pushes. The node
        // needs this before it can choose them as announcers.
        peer->Send("sendcmpct", Ser(false, uint64_t{2}));
        in.push_back(std::move(peer));
        id.push_back(peer_id);
    }
    // The second and third inbound peers each deliver a new block and become announcers.
    test_chain::TestChainBuilder builder{CompactChain()};
    const CTransactionRef fanout{builder.Block(builder.TipHash())->vtx.at(1)};
    for (const int i : {1, 2}) {
        const auto block = builder.Mine();
        // The block comes unrequested and in full from one peer, which gets the credit for
        // delivering it and is added to the list.
        in[i]->Send("block", Ser(SER_WITH_WITNESS(*block)));
        ASSERT_TRUE(Sync(*in[i]));
        ASSERT_EQ(m_node->TipHash(), block->GetHash());
    }
    ASSERT_EQ(m_node->m_peerman->TestCounters().hb_compact_peers, (std::vector<NodeId>{id[1], id[2]}));
    // Two sibling blocks of one transaction each, which the pool lacks.
    const uint256 base{builder.TipHash()};
    const CTransactionRef tx_x{builder.Spend({COutPoint{fanout->GetHash(), 60}}, {{OutputKind::P2WPKH, FANOUT_VALUE - 1000}})};
    const auto x = builder.Mine({tx_x});
    // Goes back to the common parent, so that y competes with x at the same height instead of
    // building on it.
    builder.BuildOn(base);
    const CTransactionRef tx_y{builder.Spend({COutPoint{fanout->GetHash(), 61}}, {{OutputKind::P2WPKH, FANOUT_VALUE - 1000}})};
    const auto y = builder.Mine({tx_y});

    // Whether the peer's cmpctblock for the block was answered by a getblocktxn for it.
    const auto asked = [&](WirePeer& peer, const CBlock& block) {
        // The reader is cleared inside Sync(), and the node's reply comes before the pong. The
        // frames examined afterwards therefore belong to this cmpctblock.
        peer.Send("cmpctblock", Ser(CBlockHeaderAndShortTxIDs{block, 11}));
        EXPECT_TRUE(Sync(peer));
        bool found{false};
        for (const Frame& f : peer.Reader().Frames()) {
            found |= f.type == "getblocktxn" && Parse<BlockTxnRequest>(f.payload).block_hash == block.GetHash();
        }
        return found;
    };
    const auto in_flight = [&](NodeId peer_id) { return m_node->m_peerman->TestPeerView(peer_id)->blocks_in_flight; };

    // Inbound peers only: an announcer second in line is asked, third it is not.
    EXPECT_TRUE(asked(*in[0], *x));
    EXPECT_TRUE(asked(*in[1], *x));
    // Two inbound peers already hold requests for x. The third place would also go to an inbound
    // peer, so it stays free even though in[2] is an announcer.
    EXPECT_FALSE(asked(*in[2], *x));
    EXPECT_EQ(in_flight(id[2]), 0U);

    // An outbound peer first: a peer that is no announcer gets nothing second in line, while
    // an announcer gets its request second and third.
    EXPECT_TRUE(asked(*outbound, *y));
    EXPECT_FALSE(asked(*in[0], *y));
    // The one request is that for x; y has added nothing.
    EXPECT_EQ(in_flight(id[0]), 1U);
    EXPECT_TRUE(asked(*in[1], *y));
    // The outbound peer holds the first request for y, so the last place needs no further
    // reservation and an inbound announcer may take it.
    EXPECT_TRUE(asked(*in[2], *y));
    EXPECT_EQ(in_flight(out->GetId()), 1U);
    // in[1] now has one request for x and one for y, while in[2] was refused x and has y alone.
    EXPECT_EQ(in_flight(id[1]), 2U);
    EXPECT_EQ(in_flight(id[2]), 1U);

    // A fourth peer while three download the block: never asked; once the pool holds the
    // transaction, its message alone completes the block.
    EXPECT_FALSE(asked(*in[3], *y));
    EXPECT_EQ(in_flight(id[3]), 0U);
    // The tip has not moved: this compact block could not be completed, as the pool still lacked
    // its transaction.
    EXPECT_EQ(m_node->TipHash(), base);
    Accept(*m_node, tx_y);
    // No getblocktxn this time, because the pool now supplies the missing transaction. The block
    // is rebuilt from the message and connected before the pong.
    EXPECT_FALSE(asked(*in[3], *y));
    EXPECT_EQ(m_node->TipHash(), y->GetHash());
    EXPECT_FALSE(in[3]->Has("getdata"));
    // Every request of that block ended; the other block stays asked from its two peers.
    EXPECT_EQ(in_flight(out->GetId()), 0U);
    EXPECT_EQ(in_flight(id[1]), 1U);
    EXPECT_EQ(in_flight(id[2]), 0U);
    // The counter counts requests, not distinct blocks: x is still requested from in[0] and from
    // in[1], which makes two.
    EXPECT_EQ(m_node->m_peerman->TestCounters().blocks_in_flight, 2U);
    // That block was checked while another was in flight: the announcers stay as they were.
    EXPECT_EQ(m_node->m_peerman->TestCounters().hb_compact_peers, (std::vector<NodeId>{id[1], id[2]}));

    // With the other block still in flight, one new block announced by headers from a peer
    // that provides compact blocks is asked for whole.
    const auto z = builder.Mine();
    DataStream headers;
    WriteCompactSize(headers, 1);
    headers << z->GetBlockHeader() << uint8_t{0};
    in[3]->Reader().Clear();
    in[3]->Send("headers", headers.str());
    ASSERT_TRUE(Await(*m_node, *in[3], "getdata"));
    const auto items = Parse<std::vector<CInv>>(in[3]->Reader().Find("getdata")->payload);
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0].type, MSG_WITNESS_BLOCK);
    EXPECT_EQ(items[0].hash, z->GetHash());

    // One of the two peers downloading the other block goes: only its request ends.
    ASSERT_EQ(m_node->m_peerman->TestCounters().blocks_in_flight, 3U);
    // Three peers are downloading at this point: in[0] and in[1] for x, and in[3] for z.
    const int downloading{m_node->m_peerman->TestCounters().peers_downloading_from};
    // Destroying the raw peer closes its connection. The node notices this while it is stepped,
    // and the peer's view is gone once the cleanup is done.
    in[0].reset();
    ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return !m_node->m_peerman->TestPeerView(id[0]); }, STEPS));
    // What remains is x from in[1] and z from in[3]. Ending all requests for x would have left
    // just one.
    EXPECT_EQ(m_node->m_peerman->TestCounters().blocks_in_flight, 2U);
    EXPECT_EQ(m_node->m_peerman->TestCounters().peers_downloading_from, downloading - 1);
    EXPECT_EQ(in_flight(id[1]), 1U);
    EXPECT_EQ(in_flight(id[3]), 1U);
}


// A blocks-only node does not collect transactions in its pool, so pushed compact blocks would
// save it little. It must therefore not ask a delivering peer for them, while a normal node asks
// once. Both run through the same steps.
TEST_F(CompactRulesTest, BlocksOnlyNodeAsksNoDeliveringPeerForPushedBlocks)
{
    for (const bool blocks_only : {false, true}) {
        SCOPED_TRACE(blocks_only);
        PeerManager::Options opts;
        opts.blocks_only = blocks_only;
        m_node = CompactNode("127.0.0.1", blocks_only ? 3200 : 3210, opts);
        auto [peer, id] = Client(85, true);
        ASSERT_NE(id, -1);
        peer->Send("sendcmpct", Ser(false, uint64_t{2}));
        ASSERT_TRUE(Sync(*peer));
        // Must hold in both rounds. Without it the node would have no reason to ask the peer, and
        // the blocks-only round would pass for the wrong cause.
        ASSERT_TRUE(m_node->m_peerman->TestPeerView(id)->provides_compact);
        // The peer delivers the new best block.
        const auto block = SpendingBlock(0, 1);
        peer->Send("block", Ser(SER_WITH_WITNESS(*block)));
        ASSERT_TRUE(Sync(*peer));
        ASSERT_EQ(m_node->TipHash(), block->GetHash());
        size_t asked{0};
        // Each match adds one. The payload is compared in full, so a sendcmpct that asks for
        // low-bandwidth mode or names another version is not counted.
        for (const Frame& f : peer->Reader().Frames()) asked += f.type == "sendcmpct" && f.payload == Ser(true, uint64_t{2});
        EXPECT_EQ(asked, blocks_only ? 0U : 1U);
        EXPECT_EQ(m_node->m_peerman->TestCounters().hb_compact_peers.empty(), blocks_only);
        m_node.reset();
    }
}

// The block is already on disk but not connected when two peers send it as a compact block.
// Neither message may start or end a request, but both must raise the node's record of what the
// peer has.
TEST_F(CompactRulesTest, CompactBlockOfAStoredBlockOnlyUpdatesTheAvailability)
{
    m_node = CompactNode("127.0.0.1", 3220);
    // A new block with a transaction the pool lacks; the first peer announces it by header
    // and is asked for it whole.
    const auto stored = SpendingBlock(30, 1);
    auto [asked, asked_id] = Client(86, true);
    auto [fresh, fresh_id] = Client(87, true);
    ASSERT_TRUE(asked_id != -1 && fresh_id != -1);
    asked->Reader().Clear();
    // This peer has not sent sendcmpct, so the node asks it for the whole block.
    asked->Send("headers", HeadersPayload({stored->GetBlockHeader()}, 1));
    ASSERT_TRUE(Await(*m_node, *asked, "getdata"));
    ASSERT_EQ(m_node->m_peerman->TestPeerView(asked_id)->blocks_in_flight, 1U);
    // The block is stored from elsewhere before it arrives, and not connected.
    {
        const std::lock_guard lock{cs_main};
        BlockValidationState state;
        CBlockIndex* index{nullptr};
        // AcceptBlock() checks and stores the block without activating it. That leaves the wanted
        // state: data present, tip unchanged.
        ASSERT_TRUE(m_node->m_chainman->AcceptBlock(stored, state, &index, /*requested=*/true, nullptr, nullptr, /*min_pow_checked=*/true))
            << state.ToString();
        ASSERT_TRUE(index->nStatus & BLOCK_HAVE_DATA);
    }
    ASSERT_NE(m_node->TipHash(), stored->GetHash());
    ASSERT_EQ(m_node->m_peerman->TestPeerView(fresh_id)->best_known_height, -1);
    LogLines log;
    // The first peer still has its one open request and must keep it. The second has none and must
    // not get one.
    for (const auto& [peer, id, in_flight] : {std::tuple{asked.get(), asked_id, 1U}, std::tuple{fresh.get(), fresh_id, 0U}}) {
        SCOPED_TRACE(id);
        peer->Send("cmpctblock", Ser(CBlockHeaderAndShortTxIDs{*stored, 6}));
        ASSERT_TRUE(Sync(*peer));
        const auto view = m_node->m_peerman->TestPeerView(id);
        // The stored block sits directly on the tip. For the second peer the height rises from -1,
        // which shows that the compact block counted as an announcement.
        EXPECT_EQ(view->best_known_height, CompactChain().TipHeight() + 1);
        EXPECT_EQ(view->blocks_in_flight, in_flight);
        EXPECT_FALSE(peer->Has("getblocktxn"));
        EXPECT_FALSE(peer->Has("getdata"));
    }
    EXPECT_FALSE(log.Has("Misbehaving"));
    EXPECT_NE(m_node->TipHash(), stored->GetHash());
}

// A blocktxn belongs to a compact download. Here the block was requested in full, so there is no
// partly rebuilt block to add transactions to, and the request has to stay open.
TEST_F(CompactRulesTest, BlocktxnForABlockRequestedWholeIsIgnored)
{
    m_node = CompactNode("127.0.0.1", 3230);
    LogLines log;
    // Without sendcmpct the peer's new block is asked for whole.
    auto [peer, id] = Client(88, true);
    ASSERT_NE(id, -1);
    const auto block = SpendingBlock(40, 1);
    peer->Reader().Clear();
    peer->Send("headers", HeadersPayload({block->GetBlockHeader()}, 1));
    ASSERT_TRUE(Await(*m_node, *peer, "getdata"));
    const auto items = Parse<std::vector<CInv>>(peer->Reader().Find("getdata")->payload);
    ASSERT_EQ(items.size(), 1U);
    ASSERT_EQ(items[0].type, MSG_WITNESS_BLOCK);
    ASSERT_EQ(m_node->m_peerman->TestPeerView(id)->blocks_in_flight, 1U);
    peer->Send("blocktxn", Ser(BlockTxnResponse{block->GetHash(), {block->vtx[1]}}));
    ASSERT_TRUE(Sync(*peer));
    EXPECT_TRUE(log.Has(strprintf("Peer %d sent us block transactions for block we weren't expecting", id)));
    EXPECT_FALSE(log.Has("Misbehaving"));
    // The request must survive the ignored message. Had it been dropped, the node would have lost
    // track of the block it is waiting for.
    EXPECT_EQ(m_node->m_peerman->TestPeerView(id)->blocks_in_flight, 1U);
    // The block itself still completes the request.
    peer->Send("block", Ser(SER_WITH_WITNESS(*block)));
    ASSERT_TRUE(Sync(*peer));
    EXPECT_EQ(m_node->TipHash(), block->GetHash());
    EXPECT_EQ(m_node->m_peerman->TestPeerView(id)->blocks_in_flight, 0U);
}

// Two peers are asked for the same missing transaction and both answer with a wrong one. The
// second in line just loses its request, while the first is asked for the whole block, so the
// block is not fetched in full from two peers.
TEST_F(CompactRegtestTest, BlocktxnThatFailsToRebuildAsksTheWholeBlockOnlyFromTheFirst)
{
    m_node = CompactNode("127.0.0.1", 3250);
    auto [first, first_id] = Client(89, true);
    auto [second, second_id] = Client(90, true);
    ASSERT_TRUE(first_id != -1 && second_id != -1);
    for (WirePeer* peer : {first.get(), second.get()}) peer->Send("sendcmpct", Ser(false, uint64_t{2}));
    // The second peer delivers a new block and becomes an announcer, so that it is asked
    // for the missing transactions second in line.
    test_chain::TestChainBuilder builder{CompactChain()};
    const CTransactionRef fanout{builder.Block(builder.TipHash())->vtx.at(1)};
    const auto delivered = builder.Mine();
    second->Send("block", Ser(SER_WITH_WITNESS(*delivered)));
    ASSERT_TRUE(Sync(*second));
    // Only an announcer is asked second in line while an inbound peer holds the first request, so
    // this state is needed for the steps below.
    ASSERT_EQ(m_node->m_peerman->TestCounters().hb_compact_peers, std::vector<NodeId>{second_id});
    const auto spend = [&](uint32_t coin) {
        return builder.Spend({COutPoint{fanout->GetHash(), coin}}, {{OutputKind::P2WPKH, FANOUT_VALUE - 1000}});
    };
    // A valid spend of another coin, which is not in the block. The count of transactions matches
    // the request, so the fault shows up when the block is put together.
    const CTransactionRef wrong{spend(71)};
    const auto block = builder.Mine({spend(70)});
    // The order matters: the first peer's compact block must be handled before the second's, so
    // that it gets the first request.
    for (WirePeer* peer : {first.get(), second.get()}) {
        peer->Send("cmpctblock", Ser(CBlockHeaderAndShortTxIDs{*block, 12}));
        ASSERT_TRUE(Sync(*peer));
        ASSERT_TRUE(peer->Has("getblocktxn"));
    }
    const auto in_flight = [&](NodeId id) { return m_node->m_peerman->TestPeerView(id)->blocks_in_flight; };
    // A wrong transaction for the missing position: the rebuilt block's root does not match.
    LogLines log;
    second->Send("blocktxn", Ser(BlockTxnResponse{block->GetHash(), {wrong}}));
    ASSERT_TRUE(Sync(*second));
    EXPECT_TRUE(log.Has(strprintf("Peer %d sent us a compact block but it failed to reconstruct, waiting on first download to complete",
                                  second_id)));
    EXPECT_FALSE(second->Has("getdata"));
    // The second peer's request ends although the block is still missing, which leaves the first
    // peer's download as the one to wait for.
    EXPECT_EQ(in_flight(second_id), 0U);
    first->Send("blocktxn", Ser(BlockTxnResponse{block->GetHash(), {wrong}}));
    ASSERT_TRUE(Sync(*first));
    const Frame* asked{first->Reader().Find("getdata")};
    ASSERT_NE(asked, nullptr);
    const auto items = Parse<std::vector<CInv>>(asked->payload);
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0].type, MSG_WITNESS_BLOCK);
    EXPECT_EQ(items[0].hash, block->GetHash());
    EXPECT_EQ(in_flight(first_id), 1U);
    // A wrong transaction can also result from a short id collision, so neither peer is punished
    // for the failed rebuild.
    EXPECT_FALSE(log.Has("Misbehaving"));
    first->Send("block", Ser(SER_WITH_WITNESS(*block)));
    ASSERT_TRUE(Sync(*first));
    EXPECT_EQ(m_node->TipHash(), block->GetHash());
}

/** The shared chain's parameters with segregated witness active from a height on. */
class SegwitFromParams : public CChainParams
{
public:
    // Copies the base parameters and changes just the activation height, so the rest of the rules
    // stay those of the shared chain.
    SegwitFromParams(const CChainParams& base, int height) : CChainParams(base) { consensus.segwit_height = height; }
};

// Block 2 lies below the activation height and block 3 at it. The announcement is made directly
// for each, and one peer that wants pushes then shows by its answers whether the block was pushed
// and whether it was cached.
TEST_F(CompactServingTest, BlockBelowTheSegwitHeightIsNeitherPushedNorCached)
{
    constexpr int SEGWIT_HEIGHT{3};
    const SegwitFromParams params{SharedChain().Params(), SEGWIT_HEIGHT};
    test_chain::TestChainBuilder builder{params};
    std::vector<std::shared_ptr<const CBlock>> blocks;
    // blocks[h - 1] has height h. With the activation height at 3, this covers the placed first
    // block, one inactive block and one active block.
    for (int h = 1; h <= SEGWIT_HEIGHT; ++h) blocks.push_back(builder.Mine());
    NodeSetup setup;
    setup.shared_blocks = 0;
    setup.params = &params;
    m_node = std::make_unique<TestPeerNode>("127.0.0.1", 3240, PeerManager::Options{}, NODE_SERVICES, NetPermissionFlags::None, setup);
    m_node->PlaceBlock(*blocks[0]);
    auto [peer, id] = Client(88, true);
    ASSERT_NE(id, -1);
    peer->Send("sendcmpct", Ser(true, uint64_t{2}));
    for (int height = 2; height <= SEGWIT_HEIGHT; ++height) {
        SCOPED_TRACE(height);
        LogLines log;
        const CBlock& block{*blocks[height - 1]};
        // The announcer knows the parent's header, not the block's.
        peer->Send("headers", HeadersPayload({blocks[height - 2]->GetBlockHeader()}, 1));
        ASSERT_TRUE(Sync(*peer));
        ASSERT_EQ(m_node->m_peerman->TestPeerView(id)->best_known_height, height - 1);
        CBlockIndex* index{nullptr};
        {
            const std::lock_guard lock{cs_main};
            BlockValidationState state;
            // Just the header is accepted, which gives the block an index entry but stores no
            // data.
            ASSERT_TRUE(m_node->m_chainman->AcceptBlockHeader(block, state, &index, true)) << state.ToString();
        }
        m_node->m_peerman->NewPoWValidBlock(index, blocks[height - 1]);
        const bool active{height >= SEGWIT_HEIGHT};
        const auto counters = m_node->m_peerman->TestCounters();
        // The announced height moves up in both rounds, so the check for segregated witness comes
        // after the height has been recorded.
        EXPECT_EQ(counters.highest_hb_announce, height);
        // Nothing is built for height 2. At height 3 the first message is built, so the counter
        // goes from 0 to 1.
        EXPECT_EQ(counters.compact_messages_built, active ? 1U : 0U);
        EXPECT_EQ(log.Has(strprintf("PeerManager::NewPoWValidBlock sending header-and-ids %s to peer=%d", block.GetHash().ToString(), id)),
                  active);
        // The block is not stored: only the cache can answer for its transactions.
        peer->Send("getblocktxn", Ser(BlockTxnRequest{block.GetHash(), {0}}));
        ASSERT_TRUE(Sync(*peer));
        EXPECT_EQ(peer->Reader().Count("cmpctblock"), active ? 1U : 0U);
        EXPECT_EQ(peer->Reader().Count("blocktxn"), active ? 1U : 0U);
        // With no cached copy and no stored data the node has to say that it lacks the block,
        // which is expected for height 2 alone.
        EXPECT_EQ(log.Has(strprintf("Peer %d sent us a getblocktxn for a block we don't have", id)), !active);
    }
}

} // namespace compact_relay_tests
