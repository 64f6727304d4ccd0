// The watch over outbound peers' chains: a peer behind our tip gets a deadline, one probing
// getheaders and then its disconnection; four outbound peers on our chain are exempt; in the
// initial download an outbound peer whose headers end below the minimum work goes at once.

#include <test/net/headerssync_test_util.h>
#include <test/net/peerman_test_util.h>
#include <test/net/scripted_proxies.h>

#include <chain.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace peerman_test;

namespace {

/** A raw peer at the far end of one of the node's connections. */
struct Far {
    std::unique_ptr<WirePeer> wire;
    NodeId id{-1};
    /** The node's pings answered so far. */
    size_t pings_answered{0};
};

/** A connection of the type the node opens to a raw peer listening on ip, after a full
 *  handshake; id -1 when it failed. */
Far Outbound(TestPeerNode& node, const std::string& ip, ConnectionType type)
{
    const net_test::TestListener listener{net_test::TestListener::Tcp(ip)};
    VersionFields fields;
    fields.relay = type != ConnectionType::BLOCK_RELAY;
    Far far;
    if (const CNode* conn{RawOutboundHandshake(node, listener, ip, type, far.wire, fields)}) far.id = conn->GetId();
    return far;
}

/** A raw inbound peer from ip after a full handshake; id -1 when it failed. */
Far Inbound(TestPeerNode& node, const std::string& ip)
{
    Far far;
    far.wire = std::make_unique<WirePeer>(ip, node);
    if (const CNode* conn{RawHandshake(node, *far.wire)}) far.id = conn->GetId();
    return far;
}

/**
 * Moves the clock to t, and every far end still open answers the node's pings and sends one
 * of its own: neither the ping timeout nor the inactivity check may end a connection across
 * the watch's clock jumps (at most 600 s apart here). Returns once each has its pong or was
 * closed; a connection the node drops at t is closed.
 */
void MoveClock(TestPeerNode& node, const std::vector<Far*>& fars, int64_t t)
{
    SetMockTime(t);
    std::vector<size_t> pongs;
    for (Far* far : fars) {
        far->wire->Poll();
        pongs.push_back(far->wire->Reader().Count("pong"));
        if (far->wire->Closed()) continue;
        size_t pings{0};
        for (const Frame& f : far->wire->Reader().Frames()) {
            if (f.type == "ping" && pings++ >= far->pings_answered) far->wire->Send("pong", f.payload);
        }
        far->pings_answered = pings;
        far->wire->Send("ping", std::string(8, '\x05'));
    }
    ASSERT_TRUE(StepUntil({&node}, [&] {
        for (size_t i = 0; i < fars.size(); ++i) {
            WirePeer& wire{*fars[i]->wire};
            wire.Poll();
            if (!wire.Closed() && wire.Reader().Count("pong") <= pongs[i]) return false;
        }
        return true;
    }, STEPS)) << t;
}

/** The "getheaders" messages the far end received, oldest first. */
std::vector<std::string> Getheaders(Far& far)
{
    far.wire->Poll();
    std::vector<std::string> payloads;
    for (const Frame& f : far.wire->Reader().Frames()) {
        if (f.type == "getheaders") payloads.push_back(f.payload);
    }
    return payloads;
}

/** The block after the shared chain's tip, mined once. */
std::shared_ptr<const CBlock> NextBlock()
{
    static const std::shared_ptr<const CBlock> block{[] {
        test_chain::TestChainBuilder more{SharedChain()};
        more.MineEmpty(1);
        return more.Block(more.TipHash());
    }()};
    return block;
}

/** The headers at heights 1 to CHAIN_HEIGHT + 1: the node's chain after the genesis block,
 *  then the next block. */
std::vector<CBlockHeader> HeadersToNext()
{
    std::vector<CBlockHeader> headers;
    for (const auto& block : SharedChain().ChainTo(SharedChain().TipHash())) headers.push_back(block->GetBlockHeader());
    headers.push_back(NextBlock()->GetBlockHeader());
    return headers;
}

/** The headers at heights first to last of the list that starts at height 1. */
std::string HeadersAt(const std::vector<CBlockHeader>& from_one, int first, int last)
{
    return HeadersPayload({from_one.begin() + first - 1, from_one.begin() + last}, last - first + 1);
}

/** The chain work of blocks blocks at the regtest target. */
arith_uint256 WorkOfBlocks(int blocks)
{
    const CBlockIndex one{SharedChain().Genesis().GetBlockHeader()};
    return GetBlockProof(one) * blocks;
}

class ChainSyncWatchTest : public ::testing::Test
{
protected:
    void TearDown() override { SetMockTime(0); }
    static std::unique_ptr<TestPeerNode> MakeNode(NodeSetup setup = {})
    {
        return std::make_unique<TestPeerNode>("127.0.0.1", 700, PeerManager::Options{}, V1_SERVICES, NetPermissionFlags::None, setup);
    }
    static std::chrono::seconds Deadline(TestPeerNode& node, const Far& far)
    {
        return node.m_peerman->TestPeerView(far.id)->chain_sync_deadline;
    }
    static bool Protected(TestPeerNode& node, const Far& far) { return node.m_peerman->TestPeerView(far.id)->chain_sync_protected; }
    static int BestKnownHeight(TestPeerNode& node, const Far& far) { return node.m_peerman->TestPeerView(far.id)->best_known_height; }
};

TEST_F(ChainSyncWatchTest, PeersBehindOurTipAreProbedOnceAndDroppedUnlessTheyCatchUp)
{
    NodeSetup setup;
    // Below our tip's work (the chain to height 8): past the initial download, outbound peers
    // whose headers end below it are left to the watch.
    setup.minimum_chain_work = WorkOfBlocks(9);
    auto node = MakeNode(setup);
    LogLines log;
    const int64_t t0{ChainNow()};
    const auto block11 = NextBlock();
    const std::vector<CBlockHeader> headers{HeadersToNext()};
    const auto hash = [&](int height) { return headers[height - 1].GetHash(); };

    Far silent{Outbound(*node, "127.0.0.150", ConnectionType::OUTBOUND_FULL_RELAY)};  // shows nothing
    Far level{Outbound(*node, "127.0.0.151", ConnectionType::BLOCK_RELAY)};           // shows our whole chain
    Far catches_up{Outbound(*node, "127.0.0.152", ConnectionType::OUTBOUND_FULL_RELAY)}; // answers the probe with our new tip
    Far lags{Outbound(*node, "127.0.0.153", ConnectionType::OUTBOUND_FULL_RELAY)};     // answers it up to the old tip only
    Far inbound{Inbound(*node, "127.0.0.154")};
    const std::vector<Far*> all{&silent, &level, &catches_up, &lags, &inbound};
    for (const Far* far : all) ASSERT_NE(far->id, -1);
    level.wire->Send("headers", HeadersAt(headers, 1, CHAIN_HEIGHT));
    for (Far* far : {&catches_up, &lags, &inbound}) far->wire->Send("headers", HeadersAt(headers, 1, 5));
    ASSERT_TRUE(StepUntil({node.get()}, [&] {
        return BestKnownHeight(*node, level) == CHAIN_HEIGHT && BestKnownHeight(*node, catches_up) == 5 &&
               BestKnownHeight(*node, lags) == 5 && BestKnownHeight(*node, inbound) == 5;
    }, STEPS));
    node->Step();

    // Idle for a peer level with our tip and for an inbound one; a deadline for those behind.
    const std::chrono::seconds first_deadline{t0 + 1200};
    for (const Far* far : {&silent, &catches_up, &lags}) EXPECT_EQ(Deadline(*node, *far), first_deadline) << far->id;
    EXPECT_EQ(Deadline(*node, level), 0s);
    EXPECT_EQ(Deadline(*node, inbound), 0s);
    EXPECT_FALSE(Protected(*node, level)); // block-relay-only: never protected

    // Up to the deadline itself only the sync's first getheaders went out.
    ASSERT_NO_FATAL_FAILURE(MoveClock(*node, all, t0 + 600));
    ASSERT_NO_FATAL_FAILURE(MoveClock(*node, all, t0 + 1200));
    for (int i = 0; i < 4; ++i) node->Step();
    for (Far* far : {&silent, &level, &catches_up, &lags}) EXPECT_EQ(Getheaders(*far).size(), 1U) << far->id;
    for (const Far* far : {&silent, &catches_up, &lags}) EXPECT_EQ(Deadline(*node, *far), first_deadline) << far->id;

    // Past it: one probe from the parent of the tip they had to reach, 120 s more to answer.
    ASSERT_NO_FATAL_FAILURE(MoveClock(*node, all, t0 + 1201));
    ASSERT_TRUE(StepUntil({node.get()}, [&] {
        return Getheaders(silent).size() == 2 && Getheaders(catches_up).size() == 2 && Getheaders(lags).size() == 2;
    }, STEPS));
    for (Far* far : {&silent, &catches_up, &lags}) {
        EXPECT_EQ(FirstLocatorHash(Getheaders(*far).back()), hash(CHAIN_HEIGHT - 1)) << far->id;
        EXPECT_EQ(Deadline(*node, *far), std::chrono::seconds{t0 + 1321}) << far->id;
    }
    EXPECT_TRUE(log.Has(strprintf("sending getheaders to outbound peer=%d to verify chain work (current best known block:<none>, "
                                  "benchmark blockhash: %s)",
                                  silent.id, hash(CHAIN_HEIGHT).ToString())));
    EXPECT_TRUE(log.Has(strprintf("sending getheaders to outbound peer=%d to verify chain work (current best known block:%s, "
                                  "benchmark blockhash: %s)",
                                  lags.id, hash(5).ToString(), hash(CHAIN_HEIGHT).ToString())));
    EXPECT_EQ(Getheaders(level).size(), 1U);

    // Our tip moves on before the answers come. Reaching our tip protects a full-relay peer
    // from the watch for good; reaching only the old target starts a new watch against the
    // new tip, as the block-relay-only peer's falling behind does.
    ASSERT_TRUE(node->SubmitBlock(block11));
    catches_up.wire->Send("headers", HeadersAt(headers, 6, CHAIN_HEIGHT + 1));
    lags.wire->Send("headers", HeadersAt(headers, 6, CHAIN_HEIGHT));
    const std::chrono::seconds second_deadline{t0 + 1201 + 1200};
    ASSERT_TRUE(StepUntil({node.get()}, [&] {
        return Protected(*node, catches_up) && Deadline(*node, lags) == second_deadline && Deadline(*node, level) == second_deadline;
    }, STEPS));

    // The silent peer goes at the first pass after the extended deadline.
    ASSERT_NO_FATAL_FAILURE(MoveClock(*node, all, t0 + 1321));
    for (int i = 0; i < 4; ++i) node->Step();
    EXPECT_FALSE(silent.wire->Poll());
    ASSERT_NO_FATAL_FAILURE(MoveClock(*node, all, t0 + 1322));
    EXPECT_TRUE(silent.wire->Closed());
    EXPECT_TRUE(log.Has(strprintf("Disconnecting outbound peer %d for old chain, best known block = <none>", silent.id)));

    // The renewed watches probe from the new tip's parent; an answer reaching our tip
    // ends the block-relay-only peer's watch.
    ASSERT_NO_FATAL_FAILURE(MoveClock(*node, all, t0 + 1800));
    ASSERT_NO_FATAL_FAILURE(MoveClock(*node, all, t0 + 2401));
    for (int i = 0; i < 4; ++i) node->Step();
    EXPECT_EQ(Getheaders(lags).size(), 2U);
    EXPECT_EQ(Getheaders(level).size(), 1U);
    ASSERT_NO_FATAL_FAILURE(MoveClock(*node, all, t0 + 2402));
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return Getheaders(lags).size() == 3 && Getheaders(level).size() == 2; }, STEPS));
    for (Far* far : {&lags, &level}) EXPECT_EQ(FirstLocatorHash(Getheaders(*far).back()), hash(CHAIN_HEIGHT)) << far->id;
    EXPECT_TRUE(log.Has(strprintf("sending getheaders to outbound peer=%d to verify chain work (current best known block:%s, "
                                  "benchmark blockhash: %s)",
                                  lags.id, hash(CHAIN_HEIGHT).ToString(), hash(CHAIN_HEIGHT + 1).ToString())));
    level.wire->Send("headers", HeadersAt(headers, CHAIN_HEIGHT + 1, CHAIN_HEIGHT + 1));
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return Deadline(*node, level) == 0s; }, STEPS));
    ASSERT_NO_FATAL_FAILURE(MoveClock(*node, all, t0 + 2522));
    for (int i = 0; i < 4; ++i) node->Step();
    EXPECT_FALSE(lags.wire->Poll());
    ASSERT_NO_FATAL_FAILURE(MoveClock(*node, all, t0 + 2523));
    EXPECT_TRUE(lags.wire->Closed());
    EXPECT_TRUE(log.Has(strprintf("Disconnecting outbound peer %d for old chain, best known block = %s", lags.id,
                                  hash(CHAIN_HEIGHT).ToString())));

    // The protected peer was never probed again; it, the block-relay-only peer that caught
    // up and the inbound one stay.
    for (Far* far : {&level, &catches_up, &inbound}) EXPECT_FALSE(far->wire->Poll()) << far->id;
    EXPECT_EQ(Deadline(*node, inbound), 0s);
    EXPECT_EQ(Getheaders(catches_up).size(), 2U);
    EXPECT_EQ(log.Count("for old chain"), 2U);
    EXPECT_FALSE(log.Has("headers chain has insufficient work"));
}

TEST_F(ChainSyncWatchTest, FourOutboundPeersOnOurChainAreProtectedFromTheWatch)
{
    auto node = MakeNode();
    LogLines log;
    const auto block11 = NextBlock();
    const std::vector<CBlockHeader> headers{HeadersToNext()};

    std::vector<Far> full;
    for (int i = 0; i < 5; ++i) {
        full.push_back(Outbound(*node, strprintf("127.0.0.%d", 160 + i), ConnectionType::OUTBOUND_FULL_RELAY));
        ASSERT_NE(full.back().id, -1);
    }
    Far relay{Outbound(*node, "127.0.0.165", ConnectionType::BLOCK_RELAY)};
    Far inbound{Inbound(*node, "127.0.0.166")};
    ASSERT_NE(relay.id, -1);
    ASSERT_NE(inbound.id, -1);
    // One at a time, each showing our whole chain.
    std::vector<Far*> everyone;
    for (Far& far : full) everyone.push_back(&far);
    everyone.push_back(&relay);
    everyone.push_back(&inbound);
    for (Far* far : everyone) {
        far->wire->Send("headers", HeadersAt(headers, 1, CHAIN_HEIGHT));
        ASSERT_TRUE(StepUntil({node.get()}, [&] { return BestKnownHeight(*node, *far) == CHAIN_HEIGHT; }, STEPS)) << far->id;
    }
    for (size_t i = 0; i < full.size(); ++i) EXPECT_EQ(Protected(*node, full[i]), i < 4) << i;
    EXPECT_FALSE(Protected(*node, relay));
    EXPECT_FALSE(Protected(*node, inbound));
    EXPECT_EQ(node->m_peerman->TestCounters().outbound_peers_with_protect_from_disconnect, 4);
    EXPECT_EQ(log.Count("Protecting outbound peer="), 4U);
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(log.Has(strprintf("Protecting outbound peer=%d from eviction", full[i].id))) << i;

    // Our tip moves on: past the deadline the unprotected outbound peers are probed, the
    // protected ones never.
    const int64_t t0{ChainNow()};
    ASSERT_TRUE(node->SubmitBlock(block11));
    ASSERT_TRUE(StepUntil({node.get()}, [&] {
        return Deadline(*node, full[4]) == std::chrono::seconds{t0 + 1200} && Deadline(*node, relay) == std::chrono::seconds{t0 + 1200};
    }, STEPS));
    EXPECT_EQ(Deadline(*node, inbound), 0s);
    for (const int64_t t : {t0 + 600, t0 + 1200, t0 + 1201}) ASSERT_NO_FATAL_FAILURE(MoveClock(*node, everyone, t));
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return Getheaders(full[4]).size() == 2 && Getheaders(relay).size() == 2; }, STEPS));
    for (int i = 0; i < 4; ++i) node->Step();
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(Getheaders(full[i]).size(), 1U) << i;
    EXPECT_EQ(log.Count("to verify chain work"), 2U);

    // A protected peer leaves: its place goes to the next outbound peer that shows our tip,
    // not to any peer at once, and never to a block-relay-only one.
    full[1].wire.reset();
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return node->m_peerman->TestCounters().outbound_peers_with_protect_from_disconnect == 3; },
                          STEPS));
    EXPECT_FALSE(Protected(*node, full[4]));
    relay.wire->Send("headers", HeadersAt(headers, CHAIN_HEIGHT + 1, CHAIN_HEIGHT + 1));
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return Deadline(*node, relay) == 0s; }, STEPS));
    EXPECT_FALSE(Protected(*node, relay));
    full[4].wire->Send("headers", HeadersAt(headers, CHAIN_HEIGHT + 1, CHAIN_HEIGHT + 1));
    ASSERT_TRUE(StepUntil({node.get()}, [&] { return Protected(*node, full[4]); }, STEPS));
    EXPECT_TRUE(log.Has(strprintf("Protecting outbound peer=%d from eviction", full[4].id)));
    EXPECT_EQ(node->m_peerman->TestCounters().outbound_peers_with_protect_from_disconnect, 4);
}

TEST_F(ChainSyncWatchTest, ExtraBlockRelayPeersAreEnabledOnceTheTipIsRecent)
{
    auto node = MakeNode();
    LogLines log;
    const int64_t tip_time{SharedChain().Block(SharedChain().TipHash())->GetBlockTime()};
    struct Row {
        const char* name;
        int64_t after_tip;
        size_t enabled; //!< times enabled so far
    };
    // The clock runs backwards here: only the tip's age counts.
    const std::vector<Row> rows{
        {"exactly 20 spacings old: not recent", 20 * 600, 0},
        {"one second younger", 20 * 600 - 1, 1},
        {"enabled once for good", 60, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetMockTime(tip_time + row.after_tip);
        node->m_peerman->CheckForStaleTipAndEvictPeers();
        EXPECT_EQ(log.Count("enabling extra block-relay-only peers"), row.enabled);
    }
}

TEST_F(ChainSyncWatchTest, InitialDownloadDropsOutboundPeersWhoseLastMessageEndsBelowTheMinimumWork)
{
    // 2,000 low-work headers on our tip, taken as the best header before any peer comes: a
    // peer's headers on that chain pass without a low-work sync, and all of them end below
    // the minimum work of 30,000 blocks.
    static const std::vector<CBlockHeader> low{[] {
        const CBlock& tip{*SharedChain().Block(SharedChain().TipHash())};
        return headerssync_test::MineHeaders(SharedChain().Params().GetConsensus(), tip.GetHash(), tip.nTime, 2000);
    }()};
    NodeSetup setup;
    setup.minimum_chain_work = WorkOfBlocks(30000);
    setup.check_block_index = false; // it walks the whole index at every call
    auto node = MakeNode(setup);
    SetMockTime(static_cast<int64_t>(low.back().nTime) + 60);
    {
        BlockValidationState state;
        ASSERT_TRUE(node->m_chainman->ProcessNewBlockHeaders(low, /*min_pow_checked=*/true, state));
    }
    ASSERT_TRUE(node->m_chainman->IsInitialBlockDownload());
    ASSERT_EQ(node->BestHeaderHash(), low.back().GetHash());
    LogLines log;
    struct Row {
        const char* name;
        bool outbound;
        ConnectionType type;
        size_t count;
        bool dropped;
    };
    const std::vector<Row> rows{
        {"outbound full relay, 1,999 headers: it has no more", true, ConnectionType::OUTBOUND_FULL_RELAY, 1999, true},
        {"outbound full relay, 2,000 headers: it may have more", true, ConnectionType::OUTBOUND_FULL_RELAY, 2000, false},
        {"block-relay-only, one header", true, ConnectionType::BLOCK_RELAY, 1, true},
        {"inbound, 1,999 headers", false, ConnectionType::INBOUND, 1999, false},
    };
    std::vector<Far> fars;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row{rows[i]};
        SCOPED_TRACE(row.name);
        const std::string ip{strprintf("127.0.0.%d", 170 + i)};
        fars.push_back(row.outbound ? Outbound(*node, ip, row.type) : Inbound(*node, ip));
        Far& far{fars.back()};
        ASSERT_NE(far.id, -1);
        far.wire->Reader().Clear();
        far.wire->Send("headers", HeadersPayload({low.begin(), low.begin() + row.count}, row.count));
        far.wire->Send("ping", std::string(8, '\x06'));
        ASSERT_TRUE(StepUntil({node.get()}, [&] { return far.wire->Has("pong") || far.wire->Closed(); }, STEPS));
        if (row.dropped) {
            ASSERT_TRUE(StepUntil({node.get()}, [&] { return far.wire->Poll(); }, STEPS));
        }
        EXPECT_EQ(far.wire->Closed(), row.dropped);
        EXPECT_EQ(log.Has(strprintf("Disconnecting outbound peer %d -- headers chain has insufficient work", far.id)), row.dropped);
    }
    // The full message is answered by a request for more from its last header.
    ASSERT_TRUE(StepUntil({node.get()}, [&] {
        const auto sent = Getheaders(fars[1]);
        return !sent.empty() && FirstLocatorHash(sent.back()) == low.back().GetHash();
    }, STEPS));
    EXPECT_TRUE(log.Has(strprintf("more getheaders (%d) to end to peer=%d", CHAIN_HEIGHT + 2000, fars[1].id)));
    EXPECT_EQ(log.Count("headers chain has insufficient work"), 2U);
}

} // namespace
