// The frame of the send pass: a ping time-out ends it before the addresses, the one
// inventory vector goes out in messages of at most 50,000 entries, and a peer the chain-sync
// check drops still gets the requests and the fee filter of that pass.

#include <arith_uint256.h>
#include <crypto/common.h>
#include <test/net/net_test_util.h>
#include <test/net/peerman_test_util.h>
#include <test/node/util/chain_builder.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace peerman_test;

namespace {

class SendPassTest : public ::testing::Test
{
protected:
    void TearDown() override { SetMockTime(0); }
    /** A node and one raw inbound peer through the handshake, listening with perms. */
    void Start(uint64_t seed, NetPermissionFlags perms = NetPermissionFlags::None)
    {
        m_node = std::make_unique<TestPeerNode>("127.0.0.1", seed, PeerManager::Options{}, V1_SERVICES, perms);
        m_peer = std::make_unique<WirePeer>("127.0.0.5", *m_node);
        m_in = RawHandshake(*m_node, *m_peer);
        ASSERT_NE(m_in, nullptr);
        m_id = m_in->GetId();
    }
    PeerRecordView View() { return *m_node->m_peerman->TestPeerView(m_id); }

    std::unique_ptr<TestPeerNode> m_node;
    std::unique_ptr<WirePeer> m_peer;
    CNode* m_in{nullptr};
    NodeId m_id{-1};
};

/** The entries of an "inv" payload, or nothing when it does not read as one. */
std::optional<std::vector<CInv>> InvEntries(const std::string& payload)
{
    try {
        DataStream s{MakeByteSpan(payload)};
        std::vector<CInv> entries;
        s >> entries;
        if (!s.empty()) return std::nullopt;
        return entries;
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
}

TEST_F(SendPassTest, PingTimeoutEndsThePassBeforeTheAddresses)
{
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "ping answered" : "ping outstanding");
        LogLines log;
        Start(1300 + answered);
        const uint64_t nonce = ReadLE64(reinterpret_cast<const unsigned char*>(m_peer->Reader().Find("ping")->payload.data()));
        m_peer->Send("getaddr");
        ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return View().addr_relay_on; }, STEPS));
        {
            const std::lock_guard lock{NetEventsInterface::g_msgproc_mutex};
            m_node->m_peerman->TestPushAddress(m_id, CAddress{CService{net_test::IP("20.0.0.1"), 8333}, NODE_NETWORK,
                                                              NodeSeconds{std::chrono::seconds{ChainNow()}}});
        }
        if (answered) {
            std::string le(8, '\0');
            WriteLE64(reinterpret_cast<unsigned char*>(le.data()), nonce);
            m_peer->Send("pong", le);
            ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return View().ping_nonce == 0; }, STEPS));
        }
        m_peer->Poll();
        m_peer->Reader().Clear();
        // Past the ping time-out, with the address send due: one pass of the message handler
        // alone, so that the socket loop's own inactivity check stays out of it.
        SetMockTime(ChainNow() + 20 * 60 + 1);
        connman_test::MessageHandlerPass(*m_node->m_connman);
        m_peer->Poll();
        EXPECT_EQ(m_in->m_disconnect_requested.load(), !answered);
        EXPECT_EQ(m_peer->Reader().Count("addr"), answered ? 1U : 0U);
        EXPECT_EQ(m_peer->Reader().Count("ping"), answered ? 1U : 0U);
        EXPECT_EQ(log.Count(strprintf("ping timeout: 1201.000000s peer=%d", m_id)), answered ? 0U : 1U);
        m_peer.reset();
        m_node.reset();
    }
}

TEST_F(SendPassTest, InventoryGoesOutInMessagesOfAtMostFiftyThousand)
{
    const struct {
        size_t queued;
        std::vector<size_t> messages;
    } cases[]{
        {50000, {50000}},
        {50001, {50000, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queued);
        Start(1310 + c.queued % 2);
        std::vector<uint256> hashes;
        for (size_t i = 0; i < c.queued; ++i) hashes.push_back(ArithToUint256(arith_uint256{i + 1}));
        m_peer->Poll();
        m_peer->Reader().Clear();
        for (const uint256& hash : hashes) m_node->m_peerman->TestQueueBlockInv(m_id, hash);
        ASSERT_TRUE(StepUntil({m_node.get()}, [&] {
            m_peer->Poll();
            return m_peer->Reader().Count("inv") >= c.messages.size();
        }, STEPS));
        // A few more passes send nothing further.
        for (int i = 0; i < 5; ++i) m_node->Step();
        m_peer->Poll();
        std::vector<uint256> got;
        std::vector<size_t> sizes;
        for (const Frame& f : m_peer->Reader().Frames()) {
            if (f.type != "inv") continue;
            const auto entries = InvEntries(f.payload);
            ASSERT_TRUE(entries.has_value());
            sizes.push_back(entries->size());
            for (const CInv& inv : *entries) {
                EXPECT_EQ(inv.type, MSG_BLOCK);
                got.push_back(inv.hash);
            }
        }
        EXPECT_EQ(sizes, c.messages);
        EXPECT_EQ(got, hashes);
        m_peer.reset();
        m_node.reset();
    }
}

TEST_F(SendPassTest, PeerDroppedByTheChainSyncCheckStillGetsThatPassesRequestsAndFeeFilter)
{
    LogLines log;
    m_node = std::make_unique<TestPeerNode>("127.0.0.1", 1320, PeerManager::Options{}, V1_SERVICES);
    // A tip a day old: the download phase, whose fee filter is the highest one.
    int64_t now{ChainNow() + 25 * 60 * 60};
    SetMockTime(now);
    ASSERT_TRUE(m_node->m_chainman->IsInitialBlockDownload());
    const std::string ip{"127.0.0.7"};
    net_test::TestListener listener{net_test::TestListener::Tcp(ip)};
    std::unique_ptr<WirePeer> far;
    CNode* out{RawOutboundHandshake(*m_node, listener, ip, ConnectionType::OUTBOUND_FULL_RELAY, far)};
    ASSERT_NE(out, nullptr);
    m_id = out->GetId();
    // The peer never shows a block: its chain is watched from the first pass on.
    ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return View().chain_sync_deadline != 0s && far->Has("feefilter"); }, STEPS));
    ASSERT_EQ(View().chain_sync_deadline, std::chrono::seconds{now + 20 * 60});
    const std::string download_filter{far->Reader().Find("feefilter")->payload};
    // Answers the node's outstanding ping, so that no clock jump ends the peer another way.
    const auto answer_ping = [&] {
        ASSERT_TRUE(Await(*m_node, *far, "ping"));
        far->Send("pong", far->Reader().Find("ping")->payload);
        far->Reader().Clear();
        ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return View().ping_nonce == 0; }, STEPS));
    };
    ASSERT_NO_FATAL_FAILURE(answer_ping());
    now += 10 * 60;
    SetMockTime(now);
    ASSERT_NO_FATAL_FAILURE(answer_ping());
    // Past the deadline: the node asks for headers once and gives the peer two minutes.
    now += 10 * 60 + 1;
    SetMockTime(now);
    ASSERT_NO_FATAL_FAILURE(answer_ping());
    ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return log.Has(strprintf("sending getheaders to outbound peer=%d to verify chain work", m_id)); },
                          STEPS));
    // A fresh block ends the download phase, which makes the fee filter due at once; the
    // peer's transaction announcement makes a request due. No pass runs in between.
    now += 2 * 60 + 1;
    SetMockTime(now);
    test_chain::TestChainBuilder more{SharedChain()};
    test_chain::BlockOptions fresh;
    fresh.time = static_cast<uint32_t>(now);
    ASSERT_TRUE(m_node->SubmitBlock(more.Mine({}, fresh)));
    m_node->m_signals->SyncWithValidationInterfaceQueue();
    ASSERT_FALSE(m_node->m_chainman->IsInitialBlockDownload());
    const uint256 txid{ArithToUint256(arith_uint256{0x7e57})};
    {
        DataStream inv;
        inv << std::vector<CInv>{CInv{MSG_TX, txid}};
        const std::atomic<bool> interrupt{false};
        const std::lock_guard lock{NetEventsInterface::g_msgproc_mutex};
        m_node->m_peerman->ProcessMessage(*out, "inv", inv, std::chrono::seconds{now}, interrupt);
    }
    ASSERT_EQ(m_node->m_peerman->TestTxDownload(m_id, txid).peer_announcements, 1U);
    far->Poll();
    far->Reader().Clear();
    ASSERT_FALSE(out->m_disconnect_requested);
    // One pass: the chain-sync check drops the peer, and the rest of the pass still runs.
    connman_test::MessageHandlerPass(*m_node->m_connman);
    EXPECT_TRUE(out->m_disconnect_requested);
    EXPECT_TRUE(log.Has(strprintf("Disconnecting outbound peer %d for old chain, best known block = <none>", m_id)));
    for (int i = 0; i < 3; ++i) connman_test::SocketHandler(*m_node->m_connman, std::chrono::milliseconds{0});
    far->Poll();
    ASSERT_EQ(far->Reader().Count("getdata"), 1U);
    DataStream asked;
    asked << std::vector<CInv>{CInv{MSG_WITNESS_TX, txid}};
    EXPECT_EQ(far->Reader().Find("getdata")->payload, asked.str());
    ASSERT_EQ(far->Reader().Count("feefilter"), 1U);
    EXPECT_NE(far->Reader().Find("feefilter")->payload, download_filter);
    EXPECT_EQ(View().feefilter_sent, m_node->m_pool->m_opts.min_relay_feerate.GetFeePerK());
}

} // namespace
