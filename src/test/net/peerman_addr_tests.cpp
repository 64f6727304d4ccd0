// Address relay: receiving, rate limiting, forwarding to the peers a keyed hash picks,
// the send queue and the getaddr answer.

#include <crypto/common.h>
#include <local_address.h>
#include <test/net/net_test_util.h>
#include <test/net/netns_child.h>
#include <test/net/peerman_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using namespace peerman_test;

namespace {

constexpr uint64_t SEED{1000};

CAddress Addr(const std::string& ip, uint16_t port = 8333, ServiceFlags services = NODE_NETWORK, int64_t time = ChainNow())
{
    return CAddress{CService{net_test::IP(ip), port}, services, NodeSeconds{std::chrono::seconds{time}}};
}

std::string AddrPayload(const std::vector<CAddress>& addrs)
{
    DataStream s;
    s << CAddress::V1_NETWORK(addrs);
    return s.str();
}

bool Queued(const PeerRecordView& view, const CService& addr)
{
    return std::any_of(view.addrs_to_announce.begin(), view.addrs_to_announce.end(),
                       [&](const CAddress& a) { return static_cast<const CService&>(a) == addr; });
}

class AddrRelayTest : public ::testing::Test
{
protected:
    void TearDown() override { SetMockTime(0); }

    /** A node whose listener grants perms, with `relaying` inbound peers that asked for addresses. */
    void Start(int relaying, NetPermissionFlags perms = NetPermissionFlags::Addr)
    {
        m_node = std::make_unique<TestPeerNode>("127.0.0.1", SEED, PeerManager::Options{}, V1_SERVICES, perms);
        for (int i = 0; i <= relaying; ++i) {
            m_peers.push_back(std::make_unique<WirePeer>(strprintf("127.0.0.%d", 10 + i), *m_node));
            CNode* in = RawHandshake(*m_node, *m_peers.back());
            ASSERT_NE(in, nullptr);
            m_ids.push_back(in->GetId());
            if (i < relaying) m_peers.back()->Send("getaddr");
        }
        ASSERT_TRUE(StepUntil({m_node.get()}, [&] {
            for (int i = 0; i < relaying; ++i) {
                if (!View(i).addr_relay_on) return false;
            }
            return true;
        }, STEPS));
        for (int i = 0; i < 5; ++i) m_node->Step();
    }
    PeerRecordView View(size_t i) { return *m_node->m_peerman->TestPeerView(m_ids.at(i)); }
    /** The last peer sends the addresses; returns once the node logged their summary. */
    bool SendAddrs(const std::vector<CAddress>& addrs, size_t from)
    {
        LogLines log;
        m_peers.at(from)->Send("addr", AddrPayload(addrs));
        return StepUntil({m_node.get()}, [&] {
            return log.Has(strprintf("Received addr: %u addresses", addrs.size()) + " (");
        }, STEPS);
    }
    /** The indexes of the peers whose queue holds the address. */
    std::set<size_t> QueuedAt(const CService& addr)
    {
        std::set<size_t> at;
        for (size_t i = 0; i < m_ids.size(); ++i) {
            if (Queued(View(i), addr)) at.insert(i);
        }
        return at;
    }

    std::unique_ptr<TestPeerNode> m_node;
    std::vector<std::unique_ptr<WirePeer>> m_peers;
    std::vector<NodeId> m_ids;
};

TEST_F(AddrRelayTest, ForwardingTargetsFollowTheKeyedHash)
{
    // The expected ids come from tools/siphash_model.py, which computes SipHash-2-4 from its
    // definition: "forward 1000 1001 1753433241 <ip> 8333 5 0 1 2 3 4 5".
    ASSERT_EQ(ChainNow(), 1753433241);
    Start(5);
    ASSERT_EQ(m_ids, (std::vector<NodeId>{0, 1, 2, 3, 4, 5}));
    struct Row {
        std::string ip;
        std::set<size_t> targets;
    };
    for (const Row& row : {Row{"12.34.56.78", {1, 3}}, Row{"23.45.67.89", {2, 4}}, Row{"34.56.78.90", {2, 4}}}) {
        SCOPED_TRACE(row.ip);
        ASSERT_TRUE(SendAddrs({Addr(row.ip)}, 5));
        EXPECT_EQ(QueuedAt(CService{net_test::IP(row.ip), 8333}), row.targets);
    }
    // The queued address goes out at the peer's next address time.
    SetMockTime(ChainNow() + 10 * 60);
    ASSERT_TRUE(Await(*m_node, *m_peers[3], "addr"));
    DataStream s{MakeByteSpan(m_peers[3]->Reader().Find("addr")->payload)};
    std::vector<CAddress> got;
    s >> CAddress::V1_NETWORK(got);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].ToStringAddrPort(), "12.34.56.78:8333");
}

TEST_F(AddrRelayTest, WhatIsStoredForwardedAndKnown)
{
    Start(1);
    // Bad times are replaced by five days ago; an address without block services is dropped.
    ASSERT_TRUE(SendAddrs({Addr("12.0.0.1", 8333, NODE_NETWORK, 0), Addr("12.0.0.2", 8333, NODE_NETWORK, ChainNow() + 3600),
                           Addr("12.0.0.3", 8333, NODE_WITNESS), Addr("12.0.0.4", 8333, NODE_NETWORK_LIMITED)},
                          1));
    std::map<std::string, int64_t> stored;
    for (const CAddress& a : m_node->m_addrman->GetAddr(0, 0, std::nullopt, false)) {
        stored[a.ToStringAddrPort()] = a.nTime.time_since_epoch().count();
    }
    // The address manager stores them two hours older: the penalty of relayed addresses.
    const int64_t penalty{2 * 60 * 60};
    EXPECT_EQ(stored, (std::map<std::string, int64_t>{{"12.0.0.1:8333", ChainNow() - 432000 - penalty},
                                                      {"12.0.0.2:8333", ChainNow() - 432000 - penalty},
                                                      {"12.0.0.4:8333", ChainNow() - penalty}}));
    EXPECT_FALSE(QueuedAt(CService{net_test::IP("12.0.0.3"), 8333}).count(0));
    EXPECT_TRUE(QueuedAt(CService{net_test::IP("12.0.0.4"), 8333}).count(0));
    // Eleven fresh addresses in one message: none forwarded; ten: all.
    std::vector<CAddress> eleven;
    for (int i = 0; i < 11; ++i) eleven.push_back(Addr(strprintf("13.0.0.%d", i + 1)));
    ASSERT_TRUE(SendAddrs(eleven, 1));
    for (const CAddress& a : eleven) EXPECT_FALSE(Queued(View(0), a));
    std::vector<CAddress> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(Addr(strprintf("14.0.0.%d", i + 1)));
    ASSERT_TRUE(SendAddrs(ten, 1));
    for (const CAddress& a : ten) EXPECT_TRUE(Queued(View(0), a));
    // Exactly 1000 pass.
    std::vector<CAddress> thousand;
    for (int i = 0; i < 1000; ++i) thousand.push_back(Addr(strprintf("15.0.%d.%d", i / 250, i % 250 + 1)));
    ASSERT_TRUE(SendAddrs(thousand, 1));
    EXPECT_EQ(View(1).addrs_accepted, 4U - 1 + 11 + 10 + 1000);
    EXPECT_FALSE(View(1).discourage_pending);
}

TEST_F(AddrRelayTest, TokenBucketOfANewPeer)
{
    for (const bool permitted : {false, true}) {
        SCOPED_TRACE(permitted);
        m_peers.clear();
        m_ids.clear();
        Start(0, permitted ? NetPermissionFlags::Addr : NetPermissionFlags::None);
        // One token at the start and 0.1 a second: 1.5 after five seconds.
        SetMockTime(ChainNow() + 5);
        std::vector<CAddress> ten;
        for (int i = 0; i < 10; ++i) ten.push_back(Addr(strprintf("16.0.0.%d", i + 1), 8333, NODE_NETWORK, ChainNow() - 3600));
        LogLines log;
        ASSERT_TRUE(SendAddrs(ten, 0));
        EXPECT_EQ(View(0).addrs_accepted, permitted ? 10U : 1U);
        EXPECT_EQ(View(0).addrs_dropped, permitted ? 0U : 9U);
        SetMockTime(ChainNow());
    }
}

TEST_F(AddrRelayTest, SendQueueKeysReplacementAndNetworks)
{
    Start(1);
    const NodeId id = m_ids[0];
    // Two ports are two keys.
    {
        const std::lock_guard lock{NetEventsInterface::g_msgproc_mutex};
        m_node->m_peerman->TestPushAddress(id, Addr("17.0.0.1", 1));
        m_node->m_peerman->TestPushAddress(id, Addr("17.0.0.1", 2));
    }
    EXPECT_EQ(View(0).addrs_to_announce.size(), 2U);
    // The peer did not ask for addrv2: an address without the 16-byte form is not queued.
    {
        const std::lock_guard lock{NetEventsInterface::g_msgproc_mutex};
        m_node->m_peerman->TestPushAddress(id, CAddress{CService{net_test::CJDNS("fc00::1"), 8333}, NODE_NETWORK});
    }
    EXPECT_EQ(View(0).addrs_to_announce.size(), 2U);
    // At 1000 queued a new address takes a random place.
    std::vector<CAddress> fill;
    for (int i = 0; i < 998; ++i) fill.push_back(Addr(strprintf("18.0.%d.%d", i / 250, i % 250 + 1)));
    {
        const std::lock_guard lock{NetEventsInterface::g_msgproc_mutex};
        for (const CAddress& a : fill) m_node->m_peerman->TestPushAddress(id, a);
        m_node->m_peerman->TestPushAddress(id, Addr("19.0.0.1"));
    }
    const auto queue = View(0).addrs_to_announce;
    EXPECT_EQ(queue.size(), 1000U);
    EXPECT_TRUE(Queued(View(0), Addr("19.0.0.1")));
}

TEST_F(AddrRelayTest, GetaddrRulesAndPeersWithoutRelay)
{
    LogLines log;
    Start(1);
    m_peers[0]->Send("getaddr");
    ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return log.Has(strprintf("Ignoring repeated \"getaddr\". peer=%d", m_ids[0])); }, STEPS));

    for (const ConnectionType type : {ConnectionType::OUTBOUND_FULL_RELAY, ConnectionType::BLOCK_RELAY, ConnectionType::ADDR_FETCH}) {
        SCOPED_TRACE(ConnectionTypeAsString(type));
        net_test::TestListener listener{net_test::TestListener::Tcp("127.0.0.3")};
        m_node->Connect("127.0.0.3", listener.Port(), type);
        WirePeer far{listener.AcceptOne()};
        ASSERT_TRUE(Await(*m_node, far, "version"));
        far.Send("version", VersionFields{}.Payload());
        far.Send("verack");
        CNode* out = nullptr;
        ASSERT_TRUE(StepUntil({m_node.get()}, [&] {
            for (CNode* n : m_node->Nodes()) {
                if (n->m_conn_type == type && !n->m_disconnect_requested) out = n;
            }
            return out && out->m_successfully_connected;
        }, STEPS));
        const NodeId id = out->GetId();
        if (type == ConnectionType::OUTBOUND_FULL_RELAY) {
            far.Send("getaddr");
            ASSERT_TRUE(StepUntil({m_node.get()}, [&] {
                return log.Has(strprintf("Ignoring \"getaddr\" from outbound-full-relay connection. peer=%d", id));
            }, STEPS));
        } else if (type == ConnectionType::BLOCK_RELAY) {
            far.Send("addr", AddrPayload({Addr("20.0.0.1")}));
            ASSERT_TRUE(StepUntil({m_node.get()}, [&] {
                return log.Has(strprintf("ignoring addr message from block-relay-only peer=%d", id));
            }, STEPS));
            EXPECT_FALSE(m_node->m_peerman->TestPeerView(id)->addr_relay_on);
        } else {
            // One address keeps an addr-fetch connection, two end it.
            far.Send("addr", AddrPayload({Addr("21.0.0.1")}));
            far.Send("ping", std::string(8, '\1'));
            ASSERT_TRUE(Await(*m_node, far, "pong"));
            EXPECT_FALSE(out->m_disconnect_requested);
            far.Send("addr", AddrPayload({Addr("21.0.0.2"), Addr("21.0.0.3")}));
            ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return out->m_disconnect_requested.load(); }, STEPS));
            EXPECT_TRUE(log.Has(strprintf("addrfetch connection completed peer=%d; disconnecting", id)));
        }
        out->m_disconnect_requested = true;
        StepUntil({m_node.get()}, [&] { return far.Poll(); }, STEPS);
    }
}

TEST(AddrSelfAdvertisement, OwnAddressGoesOutAgainAboutDaily)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    std::fflush(stdout);
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", [&]() -> std::string {
        if (std::string error = net_test::MakeElevenLocal(); !error.empty()) return error;
        const CService own{net_test::IP("11.9.9.9"), 18444};
        EXPECT_TRUE(AddLocal(own, LOCAL_SCORE_MANUAL));
        {
            TestPeerNode node{"127.0.0.1", 1320, {}, V1_SERVICES};
            WirePeer peer{"11.1.1.1", node};
            CNode* in = RawHandshake(node, peer);
            EXPECT_NE(in, nullptr);
            if (!in) return "no handshake";
            const NodeId id = in->GetId();
            const auto view = [&] { return *node.m_peerman->TestPeerView(id); };
            // Answers the node's last ping, so that neither side's time-out ends the connection.
            const auto answer_ping = [&] {
                const Frame* ping = nullptr;
                for (const Frame& f : peer.Reader().Frames()) {
                    if (f.type == "ping") ping = &f;
                }
                if (!ping) return;
                peer.Send("pong", ping->payload);
                EXPECT_TRUE(StepUntil({&node}, [&] { return view().ping_nonce == 0; }, STEPS));
            };
            // The advertisement times of the addr messages read since the last call.
            size_t read = 0;
            const auto advertised = [&] {
                std::vector<int64_t> times;
                const auto& frames = peer.Reader().Frames();
                for (; read < frames.size(); ++read) {
                    if (frames[read].type != "addr") continue;
                    std::vector<CAddress> addrs;
                    DataStream s{MakeByteSpan(frames[read].payload)};
                    s >> CAddress::V1_NETWORK(addrs);
                    for (const CAddress& a : addrs) {
                        if (static_cast<const CService&>(a) != own) continue;
                        EXPECT_EQ(a.nServices, view().offered_services);
                        times.push_back(a.nTime.time_since_epoch().count());
                    }
                }
                return times;
            };
            answer_ping();
            // Relay starts with the peer's getaddr, and with it the first advertisement.
            peer.Send("getaddr");
            EXPECT_TRUE(StepUntil({&node}, [&] { return peer.Has("addr"); }, STEPS));
            EXPECT_EQ(advertised(), std::vector<int64_t>{ChainNow()});
            // Twenty days in turns of six hours: each turn one pass of the message handler
            // alone at the new time (its ping and addresses leave at once), then the peer
            // answers. The address the filter already knows goes out again each time.
            int64_t now = ChainNow();
            size_t repeats = 0;
            for (int turn = 0; turn < 80; ++turn) {
                now += 6 * 60 * 60;
                SetMockTime(now);
                connman_test::MessageHandlerPass(*node.m_connman);
                peer.Poll();
                const auto times = advertised();
                EXPECT_LE(times.size(), 1U);
                for (const int64_t t : times) EXPECT_EQ(t, now);
                repeats += times.size();
                answer_ping();
            }
            EXPECT_FALSE(peer.Closed());
            // About one a day, drawn with a mean of 24 hours.
            EXPECT_GE(repeats, 5U);
            EXPECT_LE(repeats, 60U);
        }
        std::fflush(stdout);
        return ::testing::Test::HasFailure() ? "a check failed in the child (see above)" : "ok";
    });
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, "ok");
}

} // namespace
