// Transaction relay between nodes in one process and with raw v1 peers: announcements,
// requests, orphans, parent-and-child packages and a hostile announcer's bounds.

#include <test/net/peerman_test_util.h>
#include <test/node/txmempool_fixture.h>

#include <kernel/chain.h>
#include <policy/packages.h>
#include <primitives/transaction.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace peerman_test;

namespace txrelay_tests {

using test_chain::OutputKind;

constexpr int FANOUT_OUTPUTS{80};
constexpr CAmount FANOUT_VALUE{50'000'000};
/** Fan-out outputs from here on are P2PKH: their spends carry no witness, txid == wtxid. */
constexpr uint32_t FIRST_LEGACY{40};
/** Announcements of one peer the tracker keeps. */
constexpr size_t MAX_TRACKED{5000};
/** Most transactions announced to a peer at one occasion. */
constexpr size_t MOST_ANNOUNCED{1000};

/** 101 empty blocks with P2WPKH coinbases, then a block with one fan-out of small P2WPKH
 *  and P2PKH coins. */
const test_chain::TestChainBuilder& TxChain()
{
    static const test_chain::TestChainBuilder builder{[] {
        transport_test::SetupProcess();
        test_chain::TestChainBuilder b{SharedChain().Params()};
        b.MineEmpty(101);
        std::vector<test_chain::OutputSpec> outs(FANOUT_OUTPUTS, {OutputKind::P2WPKH, FANOUT_VALUE});
        for (uint32_t i = FIRST_LEGACY; i < FANOUT_OUTPUTS; ++i) outs[i].kind = OutputKind::P2PKH;
        b.Mine({b.Spend({b.CoinbaseOutputs(1).at(0)}, outs)});
        return b;
    }()};
    return builder;
}

COutPoint FanoutCoin(uint32_t n) { return COutPoint{TxChain().Block(TxChain().TipHash())->vtx.at(1)->GetHash(), n}; }

int64_t ChainTime() { return TxChain().Block(TxChain().TipHash())->GetBlockTime() + 60; }

/** A node holding the transaction chain, with a pool that checks itself after every change
 *  unless pool_check_ratio says otherwise (a pool that FillPool fills must not). */
std::unique_ptr<TestPeerNode> TxNode(const std::string& ip, uint64_t seed, NetPermissionFlags perms = NetPermissionFlags::None,
                                     PeerManager::Options opts = {}, std::optional<arith_uint256> minimum_chain_work = {},
                                     int pool_check_ratio = 1)
{
    NodeSetup setup;
    setup.minimum_chain_work = minimum_chain_work;
    setup.shared_blocks = 0;
    setup.pool_check_ratio = pool_check_ratio;
    auto node = std::make_unique<TestPeerNode>(ip, seed, opts, NODE_SERVICES, perms, setup);
    SetMockTime(ChainTime());
    for (const auto& block : TxChain().ChainTo(TxChain().TipHash())) node->PlaceBlock(*block);
    const std::lock_guard lock{cs_main};
    node->m_peerman->SetBestBlock(node->m_cs->m_chain.Height(), std::chrono::seconds{node->m_cs->m_chain.Tip()->GetBlockTime()});
    return node;
}

template <typename... Args>
std::string Ser(const Args&... args)
{
    DataStream s;
    ((s << args), ...);
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::string TxPayload(const CTransactionRef& tx) { return Ser(SER_WITH_WITNESS(*tx)); }

std::vector<CInv> Items(const Frame& frame)
{
    DataStream s{MakeByteSpan(frame.payload)};
    std::vector<CInv> items;
    s >> items;
    return items;
}

/** Every item of every frame of the type the raw peer received. */
std::vector<CInv> AllItems(WirePeer& peer, const std::string& type)
{
    peer.Poll();
    std::vector<CInv> out;
    for (const Frame& f : peer.Reader().Frames()) {
        if (f.type != type) continue;
        for (const CInv& inv : Items(f)) out.push_back(inv);
    }
    return out;
}

bool HasItem(WirePeer& peer, const std::string& type, uint32_t inv_type, const uint256& hash)
{
    const auto items = AllItems(peer, type);
    return std::any_of(items.begin(), items.end(), [&](const CInv& i) { return i.type == inv_type && i.hash == hash; });
}

/** A raw peer's handshake; with wtxid it asks for wtxid relay first. */
CNode* Handshake(TestPeerNode& node, WirePeer& peer, bool wtxid, int32_t version = PROTOCOL_VERSION)
{
    VersionFields fields;
    fields.version = version;
    return RawHandshake(node, peer, fields, wtxid);
}

/** Steps the nodes with the clock one second further each round until done holds. */
bool StepTicking(const std::vector<TestPeerNode*>& nodes, const std::function<bool()>& done, int rounds = 400)
{
    return StepUntil(
        nodes,
        [&] {
            if (done()) return true;
            SetMockTime(GetTime<std::chrono::seconds>() + std::chrono::seconds{1});
            return false;
        },
        rounds);
}

bool InPool(TestPeerNode& node, const CTransactionRef& tx) { return node.m_pool->exists(GenTxid::Wtxid(tx->GetWitnessHash().ToUint256())); }

/** Submits a transaction to the node as its own RPC would, and relays it. */
void Submit(TestPeerNode& node, const CTransactionRef& tx, bool unbroadcast = false)
{
    const MempoolAcceptResult result{node.m_chainman->ProcessTransaction(tx)};
    ASSERT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::VALID) << result.m_state.ToString();
    if (unbroadcast) node.m_pool->AddUnbroadcastTx(tx->GetHash().ToUint256());
    node.m_peerman->RelayTransaction(tx->GetHash().ToUint256(), tx->GetWitnessHash().ToUint256());
}

/** Log lines of the transaction categories as well as "net". */
class TxLogLines : public LogLines
{
public:
    TxLogLines()
    {
        for (const char* c : {"mempool", "mempoolrej", "txpackages"}) LogInstance().EnableCategory(c);
    }
    ~TxLogLines()
    {
        for (const char* c : {"mempool", "mempoolrej", "txpackages"}) LogInstance().DisableCategory(c);
    }
};

class TxRelayTest : public ::testing::Test
{
protected:
    void TearDown() override { SetMockTime(0); }
    /** A node at 127.0.0.1 with one raw peer relaying by wtxid. */
    void StartWithPeer(uint64_t seed, PeerManager::Options opts = {})
    {
        m_node = TxNode("127.0.0.1", seed, NetPermissionFlags::None, opts);
        m_peer = std::make_unique<WirePeer>("127.0.0.7", *m_node);
        CNode* raw = Handshake(*m_node, *m_peer, /*wtxid=*/true);
        ASSERT_TRUE(raw);
        m_peer_id = raw->GetId();
    }
    TxDownloadView Download(const uint256& hash = {}) const { return m_node->m_peerman->TestTxDownload(m_peer_id, hash); }

    test_chain::TestChainBuilder m_builder{TxChain()};
    std::unique_ptr<TestPeerNode> m_node;
    std::unique_ptr<WirePeer> m_peer;
    NodeId m_peer_id{-1};

    CTransactionRef Pay(const COutPoint& in, CAmount value, CAmount fee, int32_t version = 2)
    {
        return m_builder.Spend({in}, {{OutputKind::P2WPKH, value - fee}}, test_chain::TxOptions{.version = version});
    }
};

TEST_F(TxRelayTest, SubmittedTransactionCrossesALineOfNodes)
{
    TxLogLines log;
    auto a = TxNode("127.0.0.1", 101);
    auto b = TxNode("127.0.0.2", 201);
    auto c = TxNode("127.0.0.3", 301);
    b->Connect(a->Ip(), a->Port(), ConnectionType::OUTBOUND_FULL_RELAY);
    c->Connect(b->Ip(), b->Port(), ConnectionType::OUTBOUND_FULL_RELAY);
    const auto all = std::vector<TestPeerNode*>{a.get(), b.get(), c.get()};
    ASSERT_TRUE(StepUntil(all, [&] {
        return a->Nodes().size() == 1 && c->Nodes().size() == 1 && a->Nodes()[0]->m_successfully_connected &&
               c->Nodes()[0]->m_successfully_connected && b->Nodes().size() == 2 &&
               b->Nodes()[0]->m_successfully_connected && b->Nodes()[1]->m_successfully_connected;
    }));
    // A raw peer of the old version on A is announced to by txid; another asks too early.
    WirePeer old_peer{"127.0.0.9", *a};
    ASSERT_TRUE(Handshake(*a, old_peer, /*wtxid=*/false, 70015));
    WirePeer early{"127.0.0.8", *a};
    ASSERT_TRUE(Handshake(*a, early, /*wtxid=*/false));
    // Let every first send pass after the handshakes open its occasion.
    StepTicking(all, [] { return false; }, 3);

    const CTransactionRef tx{Pay(FanoutCoin(0), FANOUT_VALUE, 1000)};
    const uint256 txid{tx->GetHash().ToUint256()};
    const uint256 wtxid{tx->GetWitnessHash().ToUint256()};
    Submit(*a, tx, /*unbroadcast=*/true);

    // Before A announced it to the early peer, a request is answered with notfound.
    early.Send("getdata", Ser(std::vector<CInv>{{MSG_WITNESS_TX, txid}}));
    ASSERT_TRUE(Await(*a, early, "notfound"));
    EXPECT_FALSE(early.Has("tx"));

    ASSERT_TRUE(StepTicking(all, [&] { return InPool(*c, tx) && HasItem(old_peer, "inv", MSG_TX, txid); }));
    EXPECT_TRUE(InPool(*b, tx));
    // One announcement per link: B from A and C from B; nobody announced it back.
    EXPECT_EQ(log.Count("got inv: wtx " + wtxid.ToString()), 2U);
    EXPECT_EQ(log.Count("Requesting wtx " + wtxid.ToString()), 2U);
    // The local transaction left the unbroadcast set once B asked for it.
    EXPECT_TRUE(a->m_pool->GetUnbroadcastTxs().empty());
    for (CNode* node : b->Nodes()) {
        if (!node->IsInboundConn()) {
            EXPECT_GT(node->m_last_tx_time.load().count(), 0);
        }
    }
    // After the announcement the early peer gets the transaction.
    ASSERT_TRUE(StepTicking({a.get()}, [&] { return HasItem(early, "inv", MSG_TX, txid); }));
    early.Send("getdata", Ser(std::vector<CInv>{{MSG_WITNESS_TX, txid}}));
    ASSERT_TRUE(Await(*a, early, "tx"));
    // The old peer is asked nothing and gets the transaction by txid on request.
    old_peer.Send("getdata", Ser(std::vector<CInv>{{MSG_TX, txid}}));
    ASSERT_TRUE(Await(*a, old_peer, "tx"));
    EXPECT_EQ(old_peer.Reader().Find("tx")->payload, Ser(SER_NO_WITNESS(*tx)));
}

TEST_F(TxRelayTest, PreferredAnnouncerIsAskedAndRebroadcastRequeues)
{
    TxLogLines log;
    // B is a noban peer of A, so A announces to it at every send pass without the clock moving.
    auto a = TxNode("127.0.0.2", 102, NetPermissionFlags::NoBan);
    auto b = TxNode("127.0.0.1", 202);
    b->Connect(a->Ip(), a->Port(), ConnectionType::OUTBOUND_FULL_RELAY);
    WirePeer inbound{"127.0.0.7", *b};
    CNode* raw = Handshake(*b, inbound, /*wtxid=*/true);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(StepUntil({a.get(), b.get()}, [&] { return a->OnlyNode() && a->OnlyNode()->m_successfully_connected; }));
    StepUntil({a.get(), b.get()}, [] { return false; }, 5);

    const CTransactionRef tx{Pay(FanoutCoin(1), FANOUT_VALUE, 1000)};
    const uint256 wtxid{tx->GetWitnessHash().ToUint256()};
    // The inbound raw peer announces first; B waits for preferred announcers.
    inbound.Send("inv", Ser(std::vector<CInv>{{MSG_WTX, wtxid}}));
    ASSERT_TRUE(StepUntil({b.get()}, [&] { return b->m_peerman->TestTxDownload(raw->GetId(), wtxid).peer_announcements == 1; }));
    Submit(*a, tx);
    ASSERT_TRUE(StepUntil({a.get(), b.get()}, [&] { return InPool(*b, tx); }));
    NodeId a_id{-1};
    for (CNode* node : b->Nodes()) {
        if (!node->IsInboundConn()) a_id = node->GetId();
    }
    EXPECT_EQ(log.Count(strprintf("Requesting wtx %s peer=%d", wtxid.ToString(), a_id)), 1U);
    StepTicking({a.get(), b.get()}, [] { return false; }, 10);
    EXPECT_FALSE(HasItem(inbound, "getdata", MSG_WTX, wtxid));
    EXPECT_EQ(b->m_peerman->TestTxDownload(raw->GetId(), wtxid).announcements, 0U);

    // The initial-broadcast retry re-queues a pooled unbroadcast transaction and drops one
    // that left the pool.
    const CTransactionRef local{Pay(FanoutCoin(2), FANOUT_VALUE, 1000)};
    ASSERT_EQ(a->m_chainman->ProcessTransaction(local).m_result_type, MempoolAcceptResult::ResultType::VALID);
    a->m_pool->AddUnbroadcastTx(local->GetHash().ToUint256());
    a->m_pool->AddUnbroadcastTx(uint256::ONE);
    a->m_peerman->StartScheduledTasks(*a->m_scheduler);
    a->m_scheduler->MockForward(std::chrono::minutes{15});
    a->m_signals->SyncWithValidationInterfaceQueue();
    const auto view = a->m_peerman->TestPeerView(a->OnlyNode()->GetId());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->txs_to_announce.count(local->GetWitnessHash().ToUint256()), 1U);
    EXPECT_EQ(a->m_pool->GetUnbroadcastTxs(), (std::set<uint256>{local->GetHash().ToUint256()}));
}

TEST_F(TxRelayTest, OrphanWaitsForItsParent)
{
    TxLogLines log;
    ASSERT_NO_FATAL_FAILURE(StartWithPeer(203));
    auto& b = m_node;
    WirePeer& peer = *m_peer;
    const CTransactionRef parent{Pay(FanoutCoin(3), FANOUT_VALUE, 1000)};
    const CTransactionRef child{Pay(COutPoint{parent->GetHash(), 0}, FANOUT_VALUE - 1000, 1000)};
    const uint256 parent_txid{parent->GetHash().ToUint256()};
    peer.Send("tx", TxPayload(child));
    ASSERT_TRUE(StepUntil({b.get()}, [&] { return Download().orphans == 1; }));
    // The parent is asked for by txid, with the witness flag, although the peer relays by wtxid.
    ASSERT_TRUE(StepTicking({b.get()}, [&] { return HasItem(peer, "getdata", MSG_WITNESS_TX, parent_txid); }));
    peer.Send("tx", TxPayload(parent));
    ASSERT_TRUE(StepUntil({b.get()}, [&] { return InPool(*b, parent) && InPool(*b, child); }));
    EXPECT_EQ(log.Count("   accepted orphan tx " + child->GetHash().ToString()), 1U);
    EXPECT_EQ(Download().orphans, 0U);
    EXPECT_EQ(Download().announcements, 0U);
}

TEST_F(TxRelayTest, OneOrphanIsDecidedPerLoopCall)
{
    TxLogLines log;
    ASSERT_NO_FATAL_FAILURE(StartWithPeer(230));
    constexpr CAmount EACH{(FANOUT_VALUE - 3000) / 3};
    const CTransactionRef parent{m_builder.Spend({FanoutCoin(20)}, std::vector<test_chain::OutputSpec>(3, {OutputKind::P2WPKH, EACH}))};
    std::vector<CTransactionRef> children;
    for (uint32_t n = 0; n < 3; ++n) children.push_back(Pay(COutPoint{parent->GetHash(), n}, EACH, 1000));
    for (const auto& child : children) m_peer->Send("tx", TxPayload(child));
    ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return Download().orphans == 3; }));
    const auto pooled_children = [&] {
        return size_t(std::count_if(children.begin(), children.end(), [&](const CTransactionRef& c) { return InPool(*m_node, c); }));
    };
    m_peer->Send("tx", TxPayload(parent));
    ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return InPool(*m_node, parent); }));
    // The call that accepted the parent decided no orphan; each later call decides one.
    EXPECT_EQ(pooled_children(), 0U);
    for (size_t call = 1; call <= children.size(); ++call) {
        m_node->Step();
        EXPECT_EQ(pooled_children(), call);
        EXPECT_EQ(log.Count("   accepted orphan tx "), call);
    }
    EXPECT_EQ(Download().orphans, 0U);
}

TEST_F(TxRelayTest, OrphanParentsInTheFilters)
{
    TxLogLines log;
    ASSERT_NO_FATAL_FAILURE(StartWithPeer(204));
    auto& b = m_node;
    WirePeer& peer = *m_peer;
    // A parent with a dust output is refused by policy and fills the reject filter; without
    // witness its txid is its wtxid.
    const CTransactionRef rejected{Pay(FanoutCoin(FIRST_LEGACY), FANOUT_VALUE, FANOUT_VALUE - 1)};
    ASSERT_FALSE(rejected->HasWitness());
    peer.Send("tx", TxPayload(rejected));
    ASSERT_TRUE(StepUntil({b.get()}, [&] { return Download(rejected->GetWitnessHash().ToUint256()).in_rejects; }));
    const CTransactionRef orphan{Pay(COutPoint{rejected->GetHash(), 0}, FANOUT_VALUE, 1000)};
    peer.Send("tx", TxPayload(orphan));
    ASSERT_TRUE(StepUntil({b.get()}, [&] { return log.Has("not keeping orphan with rejected parents " + orphan->GetHash().ToString()); }));
    EXPECT_TRUE(Download(orphan->GetHash().ToUint256()).in_rejects);
    EXPECT_TRUE(Download(orphan->GetWitnessHash().ToUint256()).in_rejects);
    EXPECT_EQ(Download().orphans, 0U);

    // Two parents that only a package could cure: not stored; one: stored.
    const CTransactionRef p1{Pay(FanoutCoin(FIRST_LEGACY + 1), FANOUT_VALUE, 0, 3)};
    const CTransactionRef p2{Pay(FanoutCoin(FIRST_LEGACY + 2), FANOUT_VALUE, 0, 3)};
    for (const auto& p : {p1, p2}) peer.Send("tx", TxPayload(p));
    ASSERT_TRUE(StepUntil({b.get()}, [&] { return Download(p2->GetWitnessHash().ToUint256()).in_reconsiderable; }));
    EXPECT_TRUE(log.Has("min relay fee not met"));
    const CTransactionRef both{m_builder.Spend({COutPoint{p1->GetHash(), 0}, COutPoint{p2->GetHash(), 0}},
                                               {{OutputKind::P2WPKH, 2 * FANOUT_VALUE - 10'000}}, test_chain::TxOptions{.version = 3})};
    peer.Send("tx", TxPayload(both));
    ASSERT_TRUE(StepUntil({b.get()}, [&] { return log.Has("not keeping orphan with rejected parents " + both->GetHash().ToString()); }));
    const CTransactionRef one{m_builder.Spend({COutPoint{p1->GetHash(), 0}, FanoutCoin(7)}, {{OutputKind::P2WPKH, 2 * FANOUT_VALUE - 10'000}},
                                              test_chain::TxOptions{.version = 3})};
    peer.Send("tx", TxPayload(one));
    ASSERT_TRUE(StepUntil({b.get()}, [&] { return Download().orphans == 1; }));
}

struct PackageRow {
    const char* name;
    bool child_from_other_peer;
};

class TxPackageTest : public TxRelayTest, public ::testing::WithParamInterface<PackageRow>
{
};

TEST_P(TxPackageTest, FreeParentEntersWithItsChild)
{
    TxLogLines log;
    auto b = TxNode("127.0.0.1", 205);
    WirePeer p_peer{"127.0.0.7", *b};
    CNode* p_node = Handshake(*b, p_peer, /*wtxid=*/true);
    ASSERT_TRUE(p_node);
    WirePeer c_peer{"127.0.0.8", *b};
    ASSERT_TRUE(!GetParam().child_from_other_peer || Handshake(*b, c_peer, /*wtxid=*/true));
    WirePeer& child_sender{GetParam().child_from_other_peer ? c_peer : p_peer};
    const auto download = [&](const uint256& hash = {}) { return b->m_peerman->TestTxDownload(p_node->GetId(), hash); };

    const CTransactionRef parent{Pay(FanoutCoin(8), FANOUT_VALUE, 0, 3)};
    const CTransactionRef child{Pay(COutPoint{parent->GetHash(), 0}, FANOUT_VALUE, 20'000, 3)};
    p_peer.Send("tx", TxPayload(parent));
    ASSERT_TRUE(StepUntil({b.get()}, [&] { return download(parent->GetWitnessHash().ToUint256()).in_reconsiderable; }));
    EXPECT_TRUE(log.Has("min relay fee not met"));
    child_sender.Send("tx", TxPayload(child));
    ASSERT_TRUE(StepUntil({b.get()}, [&] { return download().orphans == 1; }));
    // The parent comes again: found among the reconsiderable rejects, tried with its child.
    p_peer.Send("tx", TxPayload(parent));
    ASSERT_TRUE(StepUntil({b.get()}, [&] { return InPool(*b, parent) && InPool(*b, child); }));
    EXPECT_EQ(log.Count("found tx " + parent->GetHash().ToString()), 1U);
    const std::string package_line{strprintf("package evaluation for parent %s (wtxid=%s, sender=%d) + child %s", parent->GetHash().ToString(),
                                             parent->GetWitnessHash().ToString(), p_node->GetId(), child->GetHash().ToString())};
    EXPECT_EQ(log.Matching(package_line).size(), 1U);
    EXPECT_EQ(log.Count(": package accepted"), 1U);
    EXPECT_EQ(download().orphans, 0U);
}

INSTANTIATE_TEST_SUITE_P(Senders, TxPackageTest,
                         ::testing::Values(PackageRow{"SamePeer", false}, PackageRow{"ChildFromOtherPeer", true}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(TxRelayTest, FailedPackageIsNotRetriedUntilTheTipMoves)
{
    TxLogLines log;
    ASSERT_NO_FATAL_FAILURE(StartWithPeer(206));
    auto& b = m_node;
    WirePeer& peer = *m_peer;
    const CTransactionRef parent{Pay(FanoutCoin(9), FANOUT_VALUE, 0, 3)};
    // The child pays too little for both.
    const CTransactionRef child{Pay(COutPoint{parent->GetHash(), 0}, FANOUT_VALUE, 10, 3)};
    peer.Send("tx", TxPayload(parent));
    peer.Send("tx", TxPayload(child));
    ASSERT_TRUE(StepUntil({b.get()}, [&] { return Download().orphans == 1; }));
    peer.Send("tx", TxPayload(parent));
    ASSERT_TRUE(StepUntil({b.get()}, [&] { return log.Has(": package rejected"); }));
    const uint256 package_hash{GetPackageHash({parent, child})};
    EXPECT_TRUE(Download(package_hash).in_reconsiderable);
    peer.Send("tx", TxPayload(parent));
    ASSERT_TRUE(StepUntil({b.get()}, [&] { return log.Count("found tx " + parent->GetHash().ToString()) == 2; }));
    EXPECT_EQ(log.Count("package evaluation for "), 1U);
    // A new tip empties both reject filters.
    test_chain::TestChainBuilder next{TxChain()};
    ASSERT_TRUE(b->SubmitBlock(next.Mine()));
    EXPECT_FALSE(Download(package_hash).in_reconsiderable);
    EXPECT_FALSE(Download(parent->GetWitnessHash().ToUint256()).in_reconsiderable);
}

TEST_F(TxRelayTest, BlocksEraseOrphansAndFillTheConfirmedFilter)
{
    ASSERT_NO_FATAL_FAILURE(StartWithPeer(207));
    auto& b = m_node;
    WirePeer& peer = *m_peer;
    const CTransactionRef parent{Pay(FanoutCoin(10), FANOUT_VALUE, 1000)};
    const CTransactionRef child{Pay(COutPoint{parent->GetHash(), 0}, FANOUT_VALUE - 1000, 1000)};
    peer.Send("tx", TxPayload(child));
    ASSERT_TRUE(StepUntil({b.get()}, [&] { return Download().orphans == 1 && Download().announcements == 1; }));
    const auto block = m_builder.Mine({parent, child});
    ASSERT_TRUE(b->SubmitBlock(block));
    b->m_signals->SyncWithValidationInterfaceQueue();
    EXPECT_EQ(Download().orphans, 0U);
    EXPECT_EQ(Download().announcements, 0U);
    EXPECT_TRUE(Download(parent->GetHash().ToUint256()).in_confirmed);
    EXPECT_TRUE(Download(child->GetWitnessHash().ToUint256()).in_confirmed);
    BlockValidationState state;
    CBlockIndex* index{[&] {
        const std::lock_guard lock{cs_main};
        return b->m_chainman->m_blockman.LookupBlockIndex(block->GetHash());
    }()};
    ASSERT_TRUE(b->m_chainman->ActiveChainstate().InvalidateBlock(state, index));
    b->m_signals->SyncWithValidationInterfaceQueue();
    EXPECT_FALSE(Download(parent->GetHash().ToUint256()).in_confirmed);
}

TEST_F(TxRelayTest, BlockOfTheBackgroundChainstateLeavesOrphansFilterAndRequests)
{
    ASSERT_NO_FATAL_FAILURE(StartWithPeer(235));
    const CTransactionRef parent{Pay(FanoutCoin(33), FANOUT_VALUE, 1000)};
    const CTransactionRef child{Pay(COutPoint{parent->GetHash(), 0}, FANOUT_VALUE - 1000, 1000)};
    m_peer->Send("tx", TxPayload(child));
    ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return Download().orphans == 1 && Download().announcements == 1; }));
    // The block of both, as if connected: first for the background chainstate, then the active one.
    const auto block = m_builder.Mine({parent, child});
    const CBlockIndex* const tip{[&] {
        const std::lock_guard lock{cs_main};
        return m_node->m_cs->m_chain.Tip();
    }()};
    m_node->m_peerman->BlockConnected(ChainstateRole::BACKGROUND, block, tip);
    EXPECT_EQ(Download().orphans, 1U);
    EXPECT_EQ(Download().announcements, 1U);
    EXPECT_FALSE(Download(parent->GetHash().ToUint256()).in_confirmed);
    m_node->m_peerman->BlockConnected(ChainstateRole::NORMAL, block, tip);
    EXPECT_EQ(Download().orphans, 0U);
    EXPECT_EQ(Download().announcements, 0U);
    EXPECT_TRUE(Download(parent->GetHash().ToUint256()).in_confirmed);
}

TEST_F(TxRelayTest, HostileAnnouncersCostBoundedState)
{
    auto b = TxNode("127.0.0.1", 208);
    std::vector<std::unique_ptr<WirePeer>> peers;
    std::vector<NodeId> ids;
    for (const char* ip : {"127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"}) {
        peers.push_back(std::make_unique<WirePeer>(ip, *b));
        CNode* node = Handshake(*b, *peers.back(), /*wtxid=*/true);
        ASSERT_TRUE(node);
        ids.push_back(node->GetId());
    }
    const auto download = [&](size_t i, const uint256& hash = {}) { return b->m_peerman->TestTxDownload(ids[i], hash); };

    // A flood of 100,000 hashes nobody serves: at most 5,000 announcements are kept.
    WirePeer& flooder{*peers[0]};
    for (int part = 0; part < 2; ++part) {
        std::vector<CInv> items;
        for (uint32_t i = 0; i < MAX_INV_SZ; ++i) {
            uint256 h;
            const uint32_t n{part * MAX_INV_SZ + i + 1};
            std::memcpy(h.begin(), &n, sizeof(n));
            items.emplace_back(MSG_WTX, h);
        }
        flooder.Send("inv", Ser(items));
    }
    // The pong comes after both invs were handled.
    flooder.Send("ping", Ser(uint64_t{42}));
    ASSERT_TRUE(Await(*b, flooder, "pong"));
    EXPECT_EQ(download(0).peer_announcements, MAX_TRACKED);

    TxLogLines log;
    // One hash from the other three: the request moves on by notfound, by disconnection and
    // by time-out, and then the hash is gone.
    uint256 h;
    h.begin()[31] = 0xab; // no flooded hash
    for (size_t i = 1; i < 4; ++i) peers[i]->Send("inv", Ser(std::vector<CInv>{{MSG_WTX, h}}));
    ASSERT_TRUE(StepUntil({b.get()}, [&] { return download(1, h).peer_announcements == 1 && download(3, h).peer_announcements == 1; }));
    const auto asked = [&]() -> int {
        for (size_t i = 1; i < 4; ++i) {
            if (HasItem(*peers[i], "getdata", MSG_WTX, h)) return static_cast<int>(i);
        }
        return -1;
    };
    std::vector<int> order;
    ASSERT_TRUE(StepTicking({b.get()}, [&] { return asked() > 0; }));
    order.push_back(asked());
    peers[order[0]]->Send("notfound", Ser(std::vector<CInv>{{MSG_WTX, h}}));
    peers[order[0]]->Reader().Clear();
    ASSERT_TRUE(StepTicking({b.get()}, [&] { return asked() > 0 && asked() != order[0]; }));
    order.push_back(asked());
    peers[order[1]].reset();
    ASSERT_TRUE(StepTicking({b.get()}, [&] {
        for (size_t i = 1; i < 4; ++i) {
            if (static_cast<int>(i) != order[0] && static_cast<int>(i) != order[1] && HasItem(*peers[i], "getdata", MSG_WTX, h)) return true;
        }
        return false;
    }));
    const int last{6 - order[0] - order[1]};
    ASSERT_TRUE(StepTicking({b.get()}, [&] { return log.Has(strprintf("timeout of inflight wtx %s from peer=%d", h.ToString(), ids[last])); }, 100));
    EXPECT_EQ(download(last, h).peer_announcements, 0U);
    EXPECT_LE(download(0).announcements, MAX_TRACKED);
}

TEST_F(TxRelayTest, OrphanFloodIsBoundedByTheLimit)
{
    PeerManager::Options opts;
    opts.orphan_limit = 25;
    opts.extra_txs_limit = 100;
    ASSERT_NO_FATAL_FAILURE(StartWithPeer(209, opts));
    auto& b = m_node;
    WirePeer& peer = *m_peer;
    // Ten times the orphan limit, each with its own unknown parent.
    std::vector<uint256> sent;
    for (uint32_t i = 0; i < 250; ++i) {
        CMutableTransaction tx;
        uint256 parent;
        std::memcpy(parent.begin(), &i, sizeof(i));
        parent.begin()[31] = 0x77;
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(parent), 0});
        tx.vout.emplace_back(10'000, test_chain::ScriptFor(OutputKind::P2WPKH));
        const CTransactionRef orphan{MakeTransactionRef(std::move(tx))};
        sent.push_back(orphan->GetWitnessHash().ToUint256());
        peer.Send("tx", TxPayload(orphan));
    }
    ASSERT_TRUE(StepUntil({b.get()}, [&] { return Download().peer_announcements >= 250; }, 2000));
    const auto view = Download();
    EXPECT_LE(view.orphans, 25U);
    EXPECT_EQ(view.peer_announcements, 250U);
    // The ring kept for block reconstruction holds the latest 100, the oldest overwritten.
    ASSERT_EQ(view.extra_txs.size(), 100U);
    for (size_t slot = 0; slot < 100; ++slot) EXPECT_EQ(view.extra_txs[slot], sent[slot < 50 ? 200 + slot : 100 + slot]);
}


TEST_F(TxRelayTest, AnnouncementKnownBeforeItsRequestTimeIsForgottenUnrequested)
{
    LogLines log;
    ASSERT_NO_FATAL_FAILURE(StartWithPeer(232));
    const CTransactionRef tx{Pay(FanoutCoin(23), FANOUT_VALUE, 1000)};
    const uint256 wtxid{tx->GetWitnessHash().ToUint256()};
    // An inbound peer is not preferred: its announcement waits 2 s.
    m_peer->Send("inv", Ser(std::vector<CInv>{CInv{MSG_WTX, wtxid}}));
    ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return Download().announcements == 1; }));
    // Meanwhile the node's own submission pools it, which the tracker is not told of.
    Submit(*m_node, tx);
    EXPECT_EQ(Download().announcements, 1U);
    ASSERT_TRUE(StepTicking({m_node.get()}, [&] { return Download().announcements == 0; }, 10));
    m_peer->Send("ping", Ser(uint64_t{1}));
    ASSERT_TRUE(Await(*m_node, *m_peer, "pong"));
    EXPECT_FALSE(HasItem(*m_peer, "getdata", MSG_WTX, wtxid));
    EXPECT_FALSE(log.Has("Requesting wtx " + wtxid.ToString()));
}

TEST_F(TxRelayTest, InboundPeersShareOneAnnouncementSchedule)
{
    m_node = TxNode("127.0.0.1", 233);
    WirePeer a{"127.0.0.7", *m_node}, b{"127.0.0.8", *m_node};
    CNode* const on_a{Handshake(*m_node, a, /*wtxid=*/true)};
    CNode* const on_b{Handshake(*m_node, b, /*wtxid=*/true)};
    ASSERT_TRUE(on_a && on_b);
    const auto next_of = [&](const CNode* c) { return m_node->m_peerman->TestPeerView(c->GetId())->next_announce_time; };
    std::chrono::microseconds last{0};
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const CTransactionRef tx{Pay(FanoutCoin(24 + i), FANOUT_VALUE, 1000)};
        Submit(*m_node, tx);
        const uint256 wtxid{tx->GetWitnessHash().ToUint256()};
        ASSERT_TRUE(StepTicking({m_node.get()}, [&] { return HasItem(a, "inv", MSG_WTX, wtxid); }));
        // The occasion that announced to one announced to the other in the same pass.
        EXPECT_TRUE(HasItem(b, "inv", MSG_WTX, wtxid));
        EXPECT_EQ(next_of(on_a), next_of(on_b));
        EXPECT_GT(next_of(on_a), last);
        last = next_of(on_a);
    }
}

TEST_F(TxRelayTest, RingOfCapacityZeroKeepsNothing)
{
    PeerManager::Options opts;
    opts.extra_txs_limit = 0;
    ASSERT_NO_FATAL_FAILURE(StartWithPeer(231, opts));
    // A policy rejection and an orphan, each kept with a ring of any other size.
    const CTransactionRef dust{Pay(FanoutCoin(21), FANOUT_VALUE, FANOUT_VALUE - 1)};
    const CTransactionRef parent{Pay(FanoutCoin(22), FANOUT_VALUE, 1000)};
    const CTransactionRef orphan{Pay(COutPoint{parent->GetHash(), 0}, FANOUT_VALUE - 1000, 1000)};
    for (const auto& tx : {dust, orphan}) m_peer->Send("tx", TxPayload(tx));
    ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return Download(dust->GetWitnessHash().ToUint256()).in_rejects && Download().orphans == 1; }));
    EXPECT_TRUE(Download().extra_txs.empty());
}

struct InvRow {
    bool wtxid_peer;
    uint32_t type;
    size_t recorded;
};

TEST_F(TxRelayTest, InvItemsFollowThePeersRelayMode)
{
    ASSERT_NO_FATAL_FAILURE(StartWithPeer(210));
    auto& b = m_node;
    WirePeer txid_peer{"127.0.0.8", *b};
    CNode* txid_node = Handshake(*b, txid_peer, /*wtxid=*/false);
    ASSERT_TRUE(txid_node);
    // A wtxid peer's plain txid items are skipped, its witness-flagged ones are not; a txid
    // peer's wtxid items are skipped.
    const InvRow rows[]{{true, MSG_TX, 0}, {true, MSG_WTX, 1}, {true, MSG_WITNESS_TX, 1}, {false, MSG_WTX, 0}, {false, MSG_TX, 1}};
    uint8_t n{0};
    for (const InvRow& row : rows) {
        uint256 h;
        h.begin()[0] = ++n;
        h.begin()[1] = 0xee;
        (row.wtxid_peer ? *m_peer : txid_peer).Send("inv", Ser(std::vector<CInv>{{row.type, h}}));
        const NodeId id{row.wtxid_peer ? m_peer_id : txid_node->GetId()};
        // A ping after the inv: its pong says the inv was handled.
        WirePeer& sender{row.wtxid_peer ? *m_peer : txid_peer};
        sender.Reader().Clear();
        sender.Send("ping", Ser(uint64_t{n}));
        ASSERT_TRUE(Await(*b, sender, "pong"));
        EXPECT_EQ(b->m_peerman->TestTxDownload(id, h).peer_announcements, row.recorded) << "row " << int{n};
        // Forget the row's hash so the next row starts from nothing.
        if (row.recorded) {
            sender.Send("notfound", Ser(std::vector<CInv>{{row.type, h}}));
            sender.Send("ping", Ser(uint64_t{n}));
            sender.Reader().Clear();
            ASSERT_TRUE(Await(*b, sender, "pong"));
            ASSERT_EQ(b->m_peerman->TestTxDownload(id, {}).peer_announcements, 0U);
        }
    }
}

TEST_F(TxRelayTest, NotfoundAnswersOnlyWhenSmallEnough)
{
    ASSERT_NO_FATAL_FAILURE(StartWithPeer(211));
    const uint256 h{uint256::ONE};
    m_peer->Send("inv", Ser(std::vector<CInv>{{MSG_WTX, h}}));
    ASSERT_TRUE(StepTicking({m_node.get()}, [&] { return HasItem(*m_peer, "getdata", MSG_WTX, h); }));
    ASSERT_EQ(Download().peer_in_flight, 1U);
    // 5,017 items are too many to look at; 5,016 are not.
    std::vector<CInv> items(5017, CInv{MSG_WTX, uint256::ZERO});
    items.back().hash = h;
    for (size_t size : {size_t{5017}, size_t{5016}}) {
        items.resize(size);
        items.back().hash = h;
        m_peer->Send("notfound", Ser(items));
        m_peer->Reader().Clear();
        m_peer->Send("ping", Ser(uint64_t{size}));
        ASSERT_TRUE(Await(*m_node, *m_peer, "pong"));
        EXPECT_EQ(Download().peer_in_flight, size == 5017 ? 1U : 0U);
    }
}

struct RefusalRow {
    const char* name;
    const char* type;
    const char* line;
};

class TxRefusalTest : public TxRelayTest, public ::testing::WithParamInterface<RefusalRow>
{
};

TEST_P(TxRefusalTest, BlocksOnlyNodeDisconnectsTransactionSenders)
{
    LogLines log;
    PeerManager::Options opts;
    opts.blocks_only = true;
    ASSERT_NO_FATAL_FAILURE(StartWithPeer(212, opts));
    const CTransactionRef tx{Pay(FanoutCoin(11), FANOUT_VALUE, 1000)};
    const std::string type{GetParam().type};
    m_peer->Send(type, type == "tx" ? TxPayload(tx) : Ser(std::vector<CInv>{{MSG_WTX, tx->GetWitnessHash().ToUint256()}}));
    ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return m_peer->Poll(); }));
    EXPECT_EQ(log.Count(strprintf(GetParam().line, m_peer_id)), 1U);
}

INSTANTIATE_TEST_SUITE_P(Messages, TxRefusalTest,
                         ::testing::Values(RefusalRow{"Inv", "inv", "inv sent in violation of protocol, disconnecting peer=%d"},
                                           RefusalRow{"Tx", "tx", "transaction sent in violation of protocol peer=%d"}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(TxRelayTest, OnlyConsensusFaultsPunishAndStrippedWitnessesStayFetchable)
{
    LogLines log;
    ASSERT_NO_FATAL_FAILURE(StartWithPeer(213));
    // Stripped of its witness, a spend fails for that alone and is not remembered.
    const CTransactionRef full{Pay(FanoutCoin(12), FANOUT_VALUE, 1000)};
    CMutableTransaction stripped{*full};
    stripped.vin[0].scriptWitness.SetNull();
    const CTransactionRef bare{MakeTransactionRef(std::move(stripped))};
    m_peer->Send("tx", TxPayload(bare));
    // A policy fault: a dust output.
    const CTransactionRef dust{Pay(FanoutCoin(13), FANOUT_VALUE, FANOUT_VALUE - 1)};
    m_peer->Send("tx", TxPayload(dust));
    m_peer->Send("ping", Ser(uint64_t{1}));
    ASSERT_TRUE(Await(*m_node, *m_peer, "pong"));
    EXPECT_FALSE(Download(bare->GetWitnessHash().ToUint256()).in_rejects);
    EXPECT_TRUE(Download(dust->GetWitnessHash().ToUint256()).in_rejects);
    EXPECT_FALSE(log.Has(strprintf("Misbehaving: peer=%d", m_peer_id)));
    m_peer->Send("tx", TxPayload(full));
    ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return InPool(*m_node, full); }));

    // A consensus fault: more out than in.
    CMutableTransaction over{*Pay(FanoutCoin(14), FANOUT_VALUE, 1000)};
    over.vout[0].nValue = FANOUT_VALUE + 1;
    m_peer->Send("tx", TxPayload(MakeTransactionRef(std::move(over))));
    ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return m_peer->Poll(); }));
    EXPECT_EQ(log.Count(strprintf("Misbehaving: peer=%d", m_peer_id)), 1U);
}

TEST_F(TxRelayTest, NonStandardInputsOfAWitnessTransactionBlockItsTxidToo)
{
    ASSERT_NO_FATAL_FAILURE(StartWithPeer(234));
    // A confirmed coin of a script no template knows: an anchor, spent without a signature.
    const CTransactionRef to_anchor{m_builder.Spend({FanoutCoin(30)}, {{OutputKind::ANCHOR, FANOUT_VALUE - 1000}})};
    CMutableTransaction odd;
    odd.vin.emplace_back(COutPoint{to_anchor->GetHash(), 0});
    odd.vout.emplace_back(FANOUT_VALUE - 2000, CScript() << OP_2 << OP_DROP << OP_TRUE);
    const CTransactionRef to_odd{MakeTransactionRef(std::move(odd))};
    ASSERT_TRUE(m_node->SubmitBlock(m_builder.Mine({to_anchor, to_odd})));
    // A spend of it beside a witness input: refused for its inputs before any script runs.
    CMutableTransaction spend;
    spend.vin.emplace_back(COutPoint{to_odd->GetHash(), 0});
    spend.vin.emplace_back(FanoutCoin(31));
    spend.vin[1].scriptWitness.stack = {std::vector<unsigned char>(71, 1), std::vector<unsigned char>(33, 2)};
    spend.vout.emplace_back(FANOUT_VALUE, test_chain::ScriptFor(OutputKind::P2WPKH));
    const CTransactionRef nonstandard{MakeTransactionRef(std::move(spend))};
    ASSERT_TRUE(nonstandard->HasWitness());
    // A witness transaction refused otherwise (a dust output) blocks only its wtxid.
    const CTransactionRef dust{Pay(FanoutCoin(32), FANOUT_VALUE, FANOUT_VALUE - 1)};
    ASSERT_TRUE(dust->HasWitness());
    TxLogLines log;
    for (const auto& tx : {nonstandard, dust}) m_peer->Send("tx", TxPayload(tx));
    m_peer->Send("ping", Ser(uint64_t{1}));
    ASSERT_TRUE(Await(*m_node, *m_peer, "pong"));
    EXPECT_TRUE(log.Has(nonstandard->GetHash().ToString() + " (wtxid=" + nonstandard->GetWitnessHash().ToString() + ") from peer=" +
                        std::to_string(m_peer_id) + " was not accepted: bad-txns-nonstandard-inputs"));
    EXPECT_TRUE(Download(nonstandard->GetWitnessHash().ToUint256()).in_rejects);
    EXPECT_TRUE(Download(nonstandard->GetHash().ToUint256()).in_rejects);
    EXPECT_TRUE(Download(dust->GetWitnessHash().ToUint256()).in_rejects);
    EXPECT_FALSE(Download(dust->GetHash().ToUint256()).in_rejects);
}

TEST_F(TxRelayTest, ForceRelayPeerRelaysOnlyPooledTransactions)
{
    LogLines log;
    m_node = TxNode("127.0.0.1", 214, NetPermissionFlags::ForceRelay);
    m_peer = std::make_unique<WirePeer>("127.0.0.7", *m_node);
    ASSERT_TRUE(Handshake(*m_node, *m_peer, /*wtxid=*/true));
    const CTransactionRef pooled{Pay(FanoutCoin(15), FANOUT_VALUE, 1000)};
    Submit(*m_node, pooled);
    const CTransactionRef dust{Pay(FanoutCoin(16), FANOUT_VALUE, FANOUT_VALUE - 1)};
    for (const auto& tx : {pooled, dust, dust}) m_peer->Send("tx", TxPayload(tx));
    m_peer->Send("ping", Ser(uint64_t{1}));
    ASSERT_TRUE(Await(*m_node, *m_peer, "pong"));
    EXPECT_EQ(log.Count("Force relaying tx " + pooled->GetHash().ToString()), 1U);
    EXPECT_EQ(log.Count("Not relaying non-mempool transaction " + dust->GetHash().ToString()), 1U);
}

struct AnnounceRow {
    size_t queued;
    size_t announced;
};

class TxAnnounceTest : public TxRelayTest, public ::testing::WithParamInterface<AnnounceRow>
{
};

TEST_P(TxAnnounceTest, OccasionAnnouncesTheBestFewInPoolOrder)
{
    m_node = TxNode("127.0.0.1", 215);
    m_peer = std::make_unique<WirePeer>("127.0.0.7", *m_node);
    CNode* raw = Handshake(*m_node, *m_peer, /*wtxid=*/false);
    ASSERT_TRUE(raw);
    m_peer_id = raw->GetId();
    // Fifty pooled transactions of distinct fees, ten of them with a pooled parent.
    struct Candidate {
        uint256 txid;
        int ancestors;
        CAmount fee;
        int32_t vsize;
    };
    std::vector<Candidate> pooled;
    std::vector<CTransactionRef> txs;
    for (uint32_t i = 0; i < 50; ++i) {
        const uint32_t n{i < 25 ? 15 + i : FIRST_LEGACY + (i - 25)};
        txs.push_back(Pay(FanoutCoin(n), FANOUT_VALUE, 1000 + 97 * i));
        if (i % 5 == 0) txs.push_back(Pay(COutPoint{txs.back()->GetHash(), 0}, FANOUT_VALUE - 1000 - 97 * i, 2000 + 31 * i));
    }
    for (const CTransactionRef& tx : txs) {
        ASSERT_EQ(m_node->m_chainman->ProcessTransaction(tx).m_result_type, MempoolAcceptResult::ResultType::VALID);
        const TxMempoolInfo info{m_node->m_pool->info(GenTxid::Txid(tx->GetHash().ToUint256()))};
        const bool child{m_node->m_pool->exists(GenTxid::Txid(tx->vin[0].prevout.hash.ToUint256()))};
        pooled.push_back({tx->GetHash().ToUint256(), child ? 2 : 1, info.fee, info.vsize});
        m_node->m_peerman->RelayTransaction(tx->GetHash().ToUint256(), tx->GetWitnessHash().ToUint256());
    }
    // Hashes no longer pooled pad the queue: they leave the heap first and count for nothing.
    for (uint32_t i = pooled.size(); i < GetParam().queued; ++i) {
        uint256 gone;
        std::memcpy(gone.begin(), &i, sizeof(i));
        gone.begin()[31] = 0x99;
        m_node->m_peerman->RelayTransaction(gone, gone);
    }
    ASSERT_EQ(m_node->m_peerman->TestPeerView(m_peer_id)->txs_to_announce.size(), GetParam().queued);
    std::sort(pooled.begin(), pooled.end(), [](const Candidate& a, const Candidate& b) {
        if (a.ancestors != b.ancestors) return a.ancestors < b.ancestors;
        const double fa{static_cast<double>(a.fee) * b.vsize}, fb{static_cast<double>(b.fee) * a.vsize};
        if (fa != fb) return fa > fb;
        return b.txid < a.txid;
    });
    m_peer->Reader().Clear();
    ASSERT_TRUE(StepTicking({m_node.get()}, [&] { return m_peer->Has("inv"); }));
    const std::vector<CInv> items{Items(*m_peer->Reader().Find("inv"))};
    ASSERT_EQ(items.size(), GetParam().announced);
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].type, uint32_t{MSG_TX});
        EXPECT_EQ(items[i].hash, pooled[i].txid) << "position " << i;
    }
    EXPECT_EQ(m_node->m_peerman->TestPeerView(m_peer_id)->txs_to_announce.size(), pooled.size() - GetParam().announced);
}

INSTANTIATE_TEST_SUITE_P(QueueSizes, TxAnnounceTest, ::testing::Values(AnnounceRow{999, 35}, AnnounceRow{1000, 40}),
                         [](const auto& info) { return std::to_string(info.param.queued); });



TEST_F(TxRelayTest, ThreadsRelayWhileTheNodesStep)
{
    auto a = TxNode("127.0.0.1", 216);
    auto b = TxNode("127.0.0.2", 217);
    b->Connect(a->Ip(), a->Port(), ConnectionType::OUTBOUND_FULL_RELAY);
    ASSERT_TRUE(StepUntil({a.get(), b.get()}, [&] { return a->OnlyNode() && a->OnlyNode()->m_successfully_connected; }));
    StepUntil({a.get(), b.get()}, [] { return false; }, 3);
    const CTransactionRef tx{Pay(FanoutCoin(17), FANOUT_VALUE, 1000)};
    ASSERT_EQ(a->m_chainman->ProcessTransaction(tx).m_result_type, MempoolAcceptResult::ResultType::VALID);
    // A wallet thread relays while the message handler steps and a block connects on the
    // scheduler thread.
    std::thread relayer{[&] {
        for (uint32_t i = 0; i < 2000; ++i) {
            uint256 junk;
            std::memcpy(junk.begin(), &i, sizeof(i));
            a->m_peerman->RelayTransaction(junk, junk);
            if (i % 100 == 0) a->m_peerman->RelayTransaction(tx->GetHash().ToUint256(), tx->GetWitnessHash().ToUint256());
        }
    }};
    test_chain::TestChainBuilder next{TxChain()};
    EXPECT_TRUE(a->SubmitBlock(next.Mine()));
    const bool relayed{StepTicking({a.get(), b.get()}, [&] { return InPool(*b, tx); })};
    relayer.join();
    EXPECT_TRUE(relayed);
}



TEST_F(TxRelayTest, MempoolRequestIsAnsweredInPoolOrderAboveTheFeeFilter)
{
    m_node = TxNode("127.0.0.1", 218, NetPermissionFlags::Mempool);
    m_peer = std::make_unique<WirePeer>("127.0.0.7", *m_node);
    CNode* raw = Handshake(*m_node, *m_peer, /*wtxid=*/true);
    ASSERT_TRUE(raw);
    // Fee rates 2, 8 and 4 kel per vB (about), a filter of 3 per vB.
    std::vector<CTransactionRef> txs;
    for (const CAmount fee : {300, 1200, 600}) txs.push_back(Pay(FanoutCoin(18 + txs.size()), FANOUT_VALUE, fee));
    for (const auto& tx : txs) ASSERT_EQ(m_node->m_chainman->ProcessTransaction(tx).m_result_type, MempoolAcceptResult::ResultType::VALID);
    m_peer->Send("feefilter", Ser(int64_t{3000}));
    m_peer->Send("mempool");
    m_peer->Reader().Clear();
    ASSERT_TRUE(StepTicking({m_node.get()}, [&] { return m_peer->Has("inv"); }));
    const std::vector<CInv> items{Items(*m_peer->Reader().Find("inv"))};
    ASSERT_EQ(items.size(), 2U);
    EXPECT_EQ(items[0].hash, txs[1]->GetWitnessHash().ToUint256());
    EXPECT_EQ(items[1].hash, txs[2]->GetWitnessHash().ToUint256());
    EXPECT_EQ(items[0].type, uint32_t{MSG_WTX});
}

TEST_F(TxRelayTest, MempoolRequestWithoutBloomOrPermissionDisconnects)
{
    LogLines log;
    ASSERT_NO_FATAL_FAILURE(StartWithPeer(219));
    m_peer->Send("mempool");
    ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return m_peer->Poll(); }));
    EXPECT_EQ(log.Count(strprintf("mempool request with bloom filters disabled, disconnect peer=%d", m_peer_id)), 1U);
}

TEST_F(TxRelayTest, InitialDownloadTakesNoTransactions)
{
    // Short of the least chain work the node stays in initial block download.
    m_node = TxNode("127.0.0.1", 220, NetPermissionFlags::None, {}, arith_uint256{1} << 200);
    ASSERT_TRUE(m_node->m_chainman->IsInitialBlockDownload());
    m_peer = std::make_unique<WirePeer>("127.0.0.7", *m_node);
    CNode* raw = Handshake(*m_node, *m_peer, /*wtxid=*/true);
    ASSERT_TRUE(raw);
    m_peer_id = raw->GetId();
    const CTransactionRef tx{Pay(FanoutCoin(21), FANOUT_VALUE, 1000)};
    m_peer->Send("inv", Ser(std::vector<CInv>{{MSG_WTX, tx->GetWitnessHash().ToUint256()}}));
    m_peer->Send("tx", TxPayload(tx));
    m_peer->Send("ping", Ser(uint64_t{1}));
    ASSERT_TRUE(Await(*m_node, *m_peer, "pong"));
    EXPECT_EQ(Download().peer_announcements, 0U);
    EXPECT_FALSE(InPool(*m_node, tx));
    EXPECT_EQ(m_node->m_pool->size(), 0U);
}


/** The hash numbered n of AnnounceNumbered. */
uint256 NumberedHash(uint32_t n)
{
    uint256 h;
    std::memcpy(h.begin(), &n, sizeof(n));
    h.begin()[31] = 0x42;
    return h;
}

/** A raw wtxid peer's inv of count hashes numbered from first, handled once the pong is back. */
void AnnounceNumbered(TestPeerNode& node, WirePeer& peer, uint32_t first, uint32_t count, uint32_t type = MSG_WTX)
{
    std::vector<CInv> items;
    for (uint32_t i = first; i < first + count; ++i) items.emplace_back(type, NumberedHash(i));
    peer.Send("inv", Ser(items));
    peer.Send("ping", Ser(uint64_t{first}));
    peer.Reader().Clear();
    ASSERT_TRUE(Await(node, peer, "pong"));
}

TEST_F(TxRelayTest, RelayBeforeTheFirstSendPassQueuesNothing)
{
    m_node = TxNode("127.0.0.1", 238);
    m_peer = std::make_unique<WirePeer>("127.0.0.7", *m_node);
    m_peer->Send("version", VersionFields{}.Payload());
    m_peer->Send("wtxidrelay");
    ASSERT_TRUE(Await(*m_node, *m_peer, "verack"));
    CNode* const in{m_node->NodeOf(*m_peer)};
    ASSERT_TRUE(in);
    const auto view = [&] { return *m_node->m_peerman->TestPeerView(in->GetId()); };
    // The peer relays, but its handshake is not done: no send pass has opened its schedule.
    ASSERT_TRUE(view().has_tx_relay);
    ASSERT_EQ(view().next_announce_time, std::chrono::microseconds{0});
    const uint256 early{NumberedHash(1)}, late{NumberedHash(2)};
    m_node->m_peerman->RelayTransaction(early, early);
    EXPECT_TRUE(view().txs_to_announce.empty());
    m_peer->Send("verack");
    ASSERT_TRUE(Await(*m_node, *m_peer, "ping"));
    m_node->m_peerman->RelayTransaction(late, late);
    EXPECT_EQ(view().txs_to_announce, (std::set<uint256>{late}));
}

struct CapRow {
    const char* name;
    NetPermissionFlags perms;
    size_t kept;
};

class TxAnnouncementCapTest : public TxRelayTest, public ::testing::WithParamInterface<CapRow>
{
};

TEST_P(TxAnnouncementCapTest, RelayPermissionLiftsThePerPeerCap)
{
    m_node = TxNode("127.0.0.1", 221, GetParam().perms);
    m_peer = std::make_unique<WirePeer>("127.0.0.7", *m_node);
    CNode* raw = Handshake(*m_node, *m_peer, /*wtxid=*/true);
    ASSERT_TRUE(raw);
    m_peer_id = raw->GetId();
    ASSERT_NO_FATAL_FAILURE(AnnounceNumbered(*m_node, *m_peer, 1, 6000));
    EXPECT_EQ(Download().peer_announcements, GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(Permissions, TxAnnouncementCapTest,
                         ::testing::Values(CapRow{"None", NetPermissionFlags::None, 5000},
                                           CapRow{"Relay", NetPermissionFlags::Relay, 6000}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(TxRelayTest, OverloadedTxidAnnouncerWaitsSixSeconds)
{
    ASSERT_NO_FATAL_FAILURE(StartWithPeer(222));
    // 100 requests in flight make the peer overloaded.
    ASSERT_NO_FATAL_FAILURE(AnnounceNumbered(*m_node, *m_peer, 1, 100));
    ASSERT_TRUE(StepTicking({m_node.get()}, [&] { return Download().peer_in_flight == 100; }));
    // By txid from a non-preferred peer while wtxid peers exist, and overloaded: 2 + 2 + 2 s.
    ASSERT_NO_FATAL_FAILURE(AnnounceNumbered(*m_node, *m_peer, 1000, 1, MSG_WITNESS_TX));
    const auto start{GetTime<std::chrono::seconds>()};
    const uint256 h{NumberedHash(1000)};
    ASSERT_TRUE(StepTicking({m_node.get()}, [&] { return HasItem(*m_peer, "getdata", MSG_WITNESS_TX, h); }));
    // The clock moves one second a round: the request went out in the first pass at or after 6 s.
    EXPECT_EQ(GetTime<std::chrono::seconds>() - start, std::chrono::seconds{6});
}

/** Spends of made-up coins placed straight into the node's pool, as acceptance places a
 *  transaction without pooled parents once its checks passed (so the node's pool must not
 *  check itself); the i-th pays fee_of(i). All have the same virtual size. */
std::vector<CTransactionRef> FillPool(TestPeerNode& node, uint32_t count, const std::function<CAmount(uint32_t)>& fee_of)
{
    std::vector<CTransactionRef> txs;
    txs.reserve(count);
    // One hold of the pool's lock for all: with the lock-order check a hold per transaction
    // doubled the time of a large fill.
    const std::lock_guard lock{node.m_pool->cs};
    CTxMemPool::setEntries no_ancestors;
    for (uint32_t i = 0; i < count; ++i) {
        txs.push_back(PoolTx({PoolConfirmed(i)}));
        node.m_pool->addUnchecked(PoolEntry(txs.back(), fee_of(i)), no_ancestors);
    }
    return txs;
}

/** The rows at the message limits: large pools and queues, a suite of their own. */
class TxRelayLimitsTest : public TxRelayTest
{
};

TEST(TxAnnouncementLimit, GrowsWithTheQueueUpToTheCap)
{
    // 35, 5 more at each full 1,000, and the cap from 193,000 on, however long the queue.
    const std::pair<size_t, size_t> rows[] = {{0, 35},          {999, 35},          {1'000, 40},        {1'999, 40},
                                              {2'000, 45},      {192'999, 995},     {193'000, MOST_ANNOUNCED},
                                              {200'000, MOST_ANNOUNCED}, {SIZE_MAX, MOST_ANNOUNCED}};
    for (const auto& [queued, limit] : rows) EXPECT_EQ(TxAnnouncementLimit(queued), limit) << queued;
}

TEST_F(TxRelayTest, OccasionAnnouncesTheQueuesShareRichestFirst)
{
    m_node = TxNode("127.0.0.1", 235, NetPermissionFlags::None, {}, {}, /*pool_check_ratio=*/0);
    m_peer = std::make_unique<WirePeer>("127.0.0.7", *m_node);
    CNode* raw = Handshake(*m_node, *m_peer, /*wtxid=*/false);
    ASSERT_TRUE(raw);
    m_peer_id = raw->GetId();
    // Every queued hash is pooled, so the pops stop at the limit of 2,500 queued: 45. The
    // first 60 pay more, each more than the one before.
    constexpr uint32_t QUEUED{2'500}, RICH{60};
    const size_t limit{TxAnnouncementLimit(QUEUED)};
    ASSERT_EQ(limit, 45U);
    const std::vector<CTransactionRef> txs{FillPool(*m_node, QUEUED, [&](uint32_t i) { return i < RICH ? CAmount{10'000 + i} : CAmount{1'000}; })};
    for (const CTransactionRef& tx : txs) m_node->m_peerman->RelayTransaction(tx->GetHash().ToUint256(), tx->GetWitnessHash().ToUint256());
    ASSERT_EQ(m_node->m_peerman->TestPeerView(m_peer_id)->txs_to_announce.size(), QUEUED);
    m_peer->Reader().Clear();
    ASSERT_TRUE(StepTicking({m_node.get()}, [&] { return m_peer->Has("inv"); }));
    const std::vector<CInv> items{Items(*m_peer->Reader().Find("inv"))};
    ASSERT_EQ(items.size(), limit);
    for (size_t i = 0; i < items.size(); ++i) {
        ASSERT_EQ(items[i].hash, txs[RICH - 1 - i]->GetHash().ToUint256()) << "position " << i;
    }
    EXPECT_EQ(m_node->m_peerman->TestPeerView(m_peer_id)->txs_to_announce.size(), QUEUED - limit);
}

TEST_F(TxRelayLimitsTest, MempoolAnswerGoesOutInMessagesOfFiftyThousand)
{
    m_node = TxNode("127.0.0.1", 236, NetPermissionFlags::Mempool, {}, {}, /*pool_check_ratio=*/0);
    m_peer = std::make_unique<WirePeer>("127.0.0.7", *m_node);
    ASSERT_TRUE(Handshake(*m_node, *m_peer, /*wtxid=*/true));
    // 50,000 without pooled parents, each paying more than the one before, and a child of the
    // cheapest paying the most: it comes last for its depth.
    std::vector<CTransactionRef> txs{FillPool(*m_node, MAX_INV_SZ, [](uint32_t i) { return CAmount{1'000 + i}; })};
    const CTransactionRef child{PoolTx({PoolOut(txs[0])})};
    PoolAdd(*m_node->m_pool, PoolEntry(child, 1'000'000));
    m_peer->Send("mempool");
    m_peer->Reader().Clear();
    ASSERT_TRUE(StepTicking({m_node.get()}, [&] {
        m_peer->Poll();
        return m_peer->Reader().Count("inv") >= 2;
    }));
    // A few more passes send nothing further.
    for (int i = 0; i < 5; ++i) m_node->Step();
    m_peer->Poll();
    std::vector<size_t> sizes;
    std::vector<uint256> got;
    for (const Frame& f : m_peer->Reader().Frames()) {
        if (f.type != "inv") continue;
        const std::vector<CInv> items{Items(f)};
        sizes.push_back(items.size());
        for (const CInv& inv : items) {
            ASSERT_EQ(inv.type, uint32_t{MSG_WTX});
            got.push_back(inv.hash);
        }
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{MAX_INV_SZ, 1}));
    std::vector<uint256> want;
    for (auto it = txs.rbegin(); it != txs.rend(); ++it) want.push_back((*it)->GetWitnessHash().ToUint256());
    want.push_back(child->GetWitnessHash().ToUint256());
    EXPECT_TRUE(got == want);
}

TEST_F(TxRelayLimitsTest, BlockRequestsComeFirstInTheGetdata)
{
    ASSERT_NO_FATAL_FAILURE(StartWithPeer(237));
    // 984 hashes of this inbound peer, requestable 2 s from now.
    constexpr uint32_t ANNOUNCED{984};
    ASSERT_NO_FATAL_FAILURE(AnnounceNumbered(*m_node, *m_peer, 1, ANNOUNCED));
    // 20 headers past the tip are too many for the headers handler's direct fetch: the send
    // pass asks for the first 16 blocks, in the same pass as the transactions.
    // Each a second after the last, so that none is too far ahead of the clock.
    const uint32_t tip_time{m_builder.Block(m_builder.TipHash())->nTime};
    for (uint32_t i = 1; i <= 20; ++i) m_builder.MineEmpty(1, test_chain::BlockOptions{.time = tip_time + i});
    const auto blocks = m_builder.ChainTo(m_builder.TipHash());
    std::vector<CBlockHeader> headers;
    for (auto it = blocks.end() - 20; it != blocks.end(); ++it) headers.push_back((*it)->GetBlockHeader());
    m_peer->Send("headers", HeadersPayload(headers, headers.size()));
    SetMockTime(GetTime<std::chrono::seconds>() + std::chrono::seconds{2});
    ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return m_peer->Has("getdata"); }));
    for (int i = 0; i < 5; ++i) m_node->Step();
    m_peer->Poll();
    // One full message during the transaction part and none at the end.
    ASSERT_EQ(m_peer->Reader().Count("getdata"), 1U);
    const std::vector<CInv> items{Items(*m_peer->Reader().Find("getdata"))};
    ASSERT_EQ(items.size(), size_t{MAX_GETDATA_SZ});
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(items[i].type, uint32_t{MSG_WITNESS_BLOCK});
        EXPECT_EQ(items[i].hash, headers[i].GetHash()) << "position " << i;
    }
    // The transactions in the order they were announced.
    for (uint32_t i = 0; i < ANNOUNCED; ++i) {
        ASSERT_EQ(items[16 + i].type, uint32_t{MSG_WTX});
        ASSERT_EQ(items[16 + i].hash, NumberedHash(i + 1)) << "position " << 16 + i;
    }
}

} // namespace txrelay_tests
