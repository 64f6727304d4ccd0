// The version handshake between two in-process nodes, one row per outbound connection type,
// over both transports.

#include <test/net/net_test_util.h>
#include <test/net/netns_child.h>
#include <test/net/peerman_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <optional>
#include <tuple>
#include <vector>

using namespace peerman_test;

namespace {

// Both nodes write into one recorder, and the tests pick a flow out of it by address and direction
// before comparing it with the expected list. Types outside this set, such as ping, are skipped,
// so traffic that is not part of the handshake cannot upset the exact order being compared.
const std::set<std::string> HANDSHAKE_TYPES{"version", "wtxidrelay", "sendaddrv2", "sendtxrcncl", "verack", "sendcmpct", "getaddr"};

/** The handshake messages captured for the connection to addr, in order, one direction. */
std::vector<std::string> HandshakeFlow(const CaptureRecorder& rec, const CService& addr, bool incoming)
{
    std::vector<std::string> out;
    for (const auto& e : rec.Entries()) {
        // An entry's address is the remote end as seen by the node that captured it. Filtering by
        // b's address therefore gives a's traffic and the reverse. The cast compares address and
        // port only, leaving out services and time.
        if (e.incoming != incoming || static_cast<const CService&>(e.addr) != addr) continue;
        if (HANDSHAKE_TYPES.count(e.type)) out.push_back(e.type);
    }
    return out;
}

std::string CapturedPayload(const CaptureRecorder& rec, const CService& addr, const std::string& type, bool incoming)
{
    // The first match wins, and an empty string is returned when there is none; a comparison with
    // a real payload then fails.
    for (const auto& e : rec.Entries()) {
        if (e.incoming == incoming && static_cast<const CService&>(e.addr) == addr && e.type == type) return e.payload;
    }
    return {};
}

// What distinguishes one outbound type from another. The test derives both the expected message
// lists and the expected peer state from these flags, so a change of rule for a type is made in
// its row.
struct TypeRow {
    ConnectionType type;
    bool tx_relay;      // our relay flag and a PeerTxRelay on our side
    bool addr_relay;    // address relay and "getaddr" at the version
    bool preferred;     // counted as preferred download peer
    bool reconcile_out; // we pre-register and send "sendtxrcncl"
};

// The rules of each outbound type; the inbound side answers each of them.
const TypeRow TYPE_ROWS[]{
    {ConnectionType::OUTBOUND_FULL_RELAY, true, true, true, true},
    {ConnectionType::MANUAL, true, true, true, true},
    {ConnectionType::FEELER, false, true, true, false},
    {ConnectionType::BLOCK_RELAY, false, false, true, false},
    {ConnectionType::ADDR_FETCH, true, true, false, false},
};

// The parameter is an index into TYPE_ROWS and a flag for the v2 transport.
class HandshakeMatrix : public ::testing::TestWithParam<std::tuple<int, bool>>
{
protected:
    void TearDown() override
    {
        // The user agent is a global. HandshakeRoutable expects an empty one in the version it
        // reads, so it must not survive this test.
        strSubVersion.clear();
        SetMockTime(0);
    }
};

// Steps both nodes until the handshake has settled and then checks it from several sides: the
// captured messages in order, our version byte for byte, the peer state on either end, and the log
// lines.
TEST_P(HandshakeMatrix, MessagesRecordsAndLogLines)
{
    const TypeRow& row = TYPE_ROWS[std::get<0>(GetParam())];
    const bool v2 = std::get<1>(GetParam());
    // Set before the nodes connect, because the version each of them sends carries it.
    strSubVersion = "/peerman-test:0.1/";
    LogLines log;
    CaptureRecorder rec;
    PeerManager::Options opts;
    opts.tx_reconciliation = true;
    opts.message_capture = true;
    TestPeerNode a{"127.0.0.1", 100, opts};
    TestPeerNode b{"127.0.0.2", 200, opts};
    a.Connect(b.Ip(), b.Port(), row.type, v2);
    CNode* out = a.OnlyNode();
    ASSERT_NE(out, nullptr);
    const NodeId out_id = out->GetId();
    const bool feeler = row.type == ConnectionType::FEELER;
    ASSERT_TRUE(StepUntil({&a, &b}, [&] {
        // Looked up on every pass, since the inbound side does not exist until b has accepted the
        // connection.
        CNode* in = b.OnlyNode();
        if (!in) return false;
        // A feeler never reaches the connected state: it is dropped as soon as it has served its
        // purpose, so the disconnect flag is its end condition.
        if (feeler) return out->m_disconnect_requested.load();
        // Being connected is not enough, as sendcmpct may still be under way. Once each side has
        // noted the other's compact block support, both flows are complete and can be compared
        // exactly.
        return out->m_successfully_connected && in->m_successfully_connected && log.Has("sendcmpct") &&
               b.m_peerman->TestPeerView(in->GetId())->provides_compact &&
               a.m_peerman->TestPeerView(out_id)->provides_compact;
    }));
    CNode* in = b.OnlyNode();
    ASSERT_NE(in, nullptr);
    // The two keys for the recorder: b as a sees it, and a as b sees it.
    const CService b_addr{out->m_addr};
    const CService a_addr{in->m_addr};

    // What the outbound side sends and receives.
    std::vector<std::string> a_sent{"version", "wtxidrelay", "sendaddrv2"};
    // Kept in wire order: reconciliation is announced between sendaddrv2 and the verack, getaddr
    // follows the verack, and sendcmpct waits for the peer's verack. A feeler therefore ends with
    // getaddr.
    if (row.reconcile_out) a_sent.push_back("sendtxrcncl");
    a_sent.push_back("verack");
    if (row.addr_relay) a_sent.push_back("getaddr");
    if (!feeler) a_sent.push_back("sendcmpct");
    EXPECT_EQ(HandshakeFlow(rec, b_addr, /*incoming=*/false), a_sent);
    if (!feeler) {
        // The inbound side pre-registers whenever the peer asked for transactions.
        std::vector<std::string> b_sent{"version", "wtxidrelay", "sendaddrv2"};
        // The two sides may differ. For ADDR_FETCH the inbound side sends sendtxrcncl because
        // transactions were asked for, although the outbound side sent none itself.
        if (row.tx_relay) b_sent.push_back("sendtxrcncl");
        b_sent.push_back("verack");
        b_sent.push_back("sendcmpct");
        EXPECT_EQ(HandshakeFlow(rec, a_addr, /*incoming=*/false), b_sent);
        // What b received equals what a sent, so nothing was lost or reordered on the way, on
        // either transport.
        EXPECT_EQ(HandshakeFlow(rec, a_addr, /*incoming=*/true), a_sent);
    }

    // Our version, field by field: 127.0.0.x is not routable, so the receiver is zero.
    VersionFields want;
    want.services = NODE_SERVICES;
    want.time = ChainNow();
    want.receiver_services = NODE_NONE;
    want.sender_services = NODE_SERVICES;
    want.nonce = out->GetLocalNonce();
    want.user_agent = strSubVersion;
    want.start_height = CHAIN_HEIGHT;
    want.relay = row.tx_relay;
    // Compared as hex, so that a mismatch shows readable bytes instead of raw binary.
    EXPECT_EQ(HexStr(CapturedPayload(rec, b_addr, "version", false)), HexStr(want.Payload()));

    const auto view = a.m_peerman->TestPeerView(out_id);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->has_tx_relay, row.tx_relay);
    EXPECT_EQ(view->txs_wanted, row.tx_relay);
    EXPECT_EQ(view->addr_relay_on, row.addr_relay);
    // Either trace of a sent getaddr will do, the pending flag or a token count above 1000. Types
    // without address relay must show neither.
    EXPECT_EQ(view->getaddr_pending || view->addr_tokens > 1000, row.addr_relay);
    EXPECT_EQ(view->preferred_download, row.preferred);
    EXPECT_EQ(view->peer_services, NODE_SERVICES);
    EXPECT_EQ(view->start_height, CHAIN_HEIGHT);
    // A feeler is gone before the peer's feature messages are read.
    EXPECT_EQ(view->wtxid_relay_on, !feeler);
    EXPECT_EQ(view->addrv2_wanted, !feeler);
    EXPECT_EQ(out->m_relays_txs.load(), row.tx_relay);
    EXPECT_EQ(a.m_peerman->TestCounters().num_preferred_download_peers, row.preferred ? 1 : 0);
    {
        // The scope keeps the lock to this one read of the user agent.
        const std::lock_guard lock{out->m_subver_mutex};
        EXPECT_EQ(out->m_clean_subver, strSubVersion);
    }
    // An inbound peer without "noban" is never a preferred download peer; it relays
    // transactions whenever the outbound side asked for them, and relays addresses from
    // the outbound side's "getaddr" on.
    const auto in_view = b.m_peerman->TestPeerView(in->GetId());
    ASSERT_TRUE(in_view);
    EXPECT_FALSE(in_view->preferred_download);
    EXPECT_EQ(in_view->txs_wanted, row.tx_relay);
    // When a feeler goes away, b need not have read its getaddr yet, so address relay on that side
    // is not checked for it.
    if (!feeler) {
        EXPECT_EQ(in_view->addr_relay_on, row.addr_relay);
    }

    const std::string transport = v2 ? "v2" : "v1";
    if (feeler) {
        EXPECT_TRUE(log.Has(strprintf("feeler connection completed peer=%d; disconnecting", out_id)));
        EXPECT_FALSE(out->m_successfully_connected);
    } else {
        // The peer id is part of the line, so it can only come from a's outbound side; exactly one
        // is expected.
        EXPECT_EQ(log.Count(strprintf("New %s %s peer connected: version: 70016, blocks=%d, peer=%d",
                                      ConnectionTypeAsString(row.type), transport, CHAIN_HEIGHT, out_id)),
                  1U);
        // The inbound side logs its line only because "net" debugging is on.
        EXPECT_EQ(log.Count(strprintf("New inbound %s peer connected", transport)), 1U);
        EXPECT_EQ(out->m_transport->GetInfo().transport_type, v2 ? TransportProtocolType::V2 : TransportProtocolType::V1);
    }
    // Reconciliation survives the verack only where both sides registered and relay wtxids.
    if (row.reconcile_out) {
        // Both ends must log a registration, each under its own id for the connection and with its
        // own direction.
        EXPECT_TRUE(log.Has(strprintf("Register peer=%d (inbound=0)", out_id)));
        EXPECT_TRUE(log.Has(strprintf("Register peer=%d (inbound=1)", in->GetId())));
    }
    if (row.type == ConnectionType::ADDR_FETCH) {
        // The outbound side did not register for this type, so the inbound side's sendtxrcncl
        // finds nothing to match and is ignored.
        EXPECT_TRUE(log.Has(strprintf("Ignore unexpected txreconciliation signal from peer=%d", out_id)));
        // Kept at 300 s, dropped at 301 s.
        SetMockTime(ChainNow() + 300);
        // Several passes at the exact limit, so that a timeout taken one second early would show.
        for (int i = 0; i < 3; ++i) a.Step();
        EXPECT_FALSE(out->m_disconnect_requested);
        SetMockTime(ChainNow() + 301);
        EXPECT_TRUE(StepUntil({&a}, [&] { return log.Has(strprintf("addrfetch connection timeout; disconnecting peer=%d", out_id)); }, 5));
    }
}

// Test names may hold only letters, digits and underscores, so the hyphens of the type strings are
// replaced: a string of the form a-b becomes a_b_v1 or a_b_v2.
std::string RowName(const ::testing::TestParamInfo<std::tuple<int, bool>>& info)
{
    std::string name = ConnectionTypeAsString(TYPE_ROWS[std::get<0>(info.param)].type);
    std::replace(name.begin(), name.end(), '-', '_');
    return name + (std::get<1>(info.param) ? "_v2" : "_v1");
}

/** The address manager's entry for the address, and whether it is in the tried table. */
std::optional<std::pair<AddrInfo, bool>> Entry(const AddrMan& addrman, const CService& addr)
{
    // Looks through the new table first and then the tried one; the flag doubles as the second
    // half of the result.
    for (const bool tried : {false, true}) {
        for (const auto& [info, pos] : addrman.GetEntries(tried)) {
            // Returns a copy, because the list that GetEntries gave ends with the loop.
            if (static_cast<const CService&>(info) == addr) return std::pair{info, tried};
        }
    }
    return std::nullopt;
}

/** The services the address manager holds for the address, and whether it is in the tried table. */
std::optional<std::pair<uint64_t, bool>> Stored(const AddrMan& addrman, const CService& addr)
{
    const auto entry = Entry(addrman, addr);
    // An unknown address stays distinct from a known one with no services, which would give {0,
    // false}.
    if (!entry) return std::nullopt;
    return std::pair{uint64_t{entry->first.nServices}, entry->second};
}

TEST(HandshakeRoutable, ReceiverAddressAndTheAddressManager)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    // Empties the buffer before the child starts, so that pending output is not printed by both
    // processes.
    std::fflush(stdout);
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", [&]() -> std::string {
        if (std::string error = net_test::MakeElevenLocal(); !error.empty()) return error;
        for (const bool long_agent : {false, true}) {
            // A fresh node per round, so the address manager holds nothing from the round before.
            TestPeerNode node{"127.0.0.1", 1200, {}, V1_SERVICES};
            net_test::TestListener listener{net_test::TestListener::Tcp("11.0.0.7")};
            const CService far_addr{net_test::IP("11.0.0.7"), listener.Port()};
            // Seeded without services, which lets the checks below tell recorded services from
            // those given here.
            node.m_addrman->Add({CAddress{far_addr, NODE_NONE}}, net_test::IP("11.9.9.9"));
            EXPECT_EQ(Stored(*node.m_addrman, far_addr), (std::pair<uint64_t, bool>{NODE_NONE, false}));
            node.Connect("11.0.0.7", listener.Port(), ConnectionType::OUTBOUND_FULL_RELAY);
            WirePeer far{listener.AcceptOne()};
            EXPECT_TRUE(Await(node, far, "version"));
            CNode* out = node.OnlyNode();
            // The lambda returns a string, so the ASSERT macros, which return void, cannot be used
            // in it. Leaving the loop avoids following a null pointer, and the failed checks are
            // reported at the end.
            if (!out || !far.Reader().Find("version")) break;
            // A routable peer is named in our version: its 16-byte form and port.
            VersionFields want;
            want.services = V1_SERVICES;
            want.time = ChainNow();
            want.receiver_addr = MappedV4("11.0.0.7");
            want.receiver_port = listener.Port();
            want.sender_services = V1_SERVICES;
            want.nonce = out->GetLocalNonce();
            want.user_agent = "";
            want.start_height = CHAIN_HEIGHT;
            EXPECT_EQ(HexStr(far.Reader().Find("version")->payload), HexStr(want.Payload()));
            VersionFields fields;
            if (long_agent) fields.user_agent = std::string(200, 'a');
            std::string payload = fields.Payload();
            if (long_agent) {
                // A 257-byte agent: the read fails after the services were recorded.
                payload = payload.substr(0, 80) + "\xfd\x01\x01" + std::string(257, 'a') + std::string(5, '\0');
            }
            far.Send("version", payload);
            far.Send("verack");
            if (long_agent) {
                // Created after the send but before the node is stepped, so it is listening when
                // the message is read.
                LogLines log;
                EXPECT_TRUE(StepUntil({&node}, [&] { return log.Has("Exception 'String length limit exceeded'"); }, STEPS));
                EXPECT_EQ(out->m_version.load(), 0);
                // The services come ahead of the agent in the message and were stored before the
                // read failed. Without a completed handshake the address stays in the new table.
                EXPECT_EQ(Stored(*node.m_addrman, far_addr), (std::pair<uint64_t, bool>{NODE_NETWORK | NODE_WITNESS, false}));
            } else {
                EXPECT_TRUE(StepUntil({&node}, [&] { return out->m_successfully_connected.load(); }, STEPS));
                // Services recorded, and marked good: moved to the tried table.
                EXPECT_EQ(Stored(*node.m_addrman, far_addr), (std::pair<uint64_t, bool>{NODE_NETWORK | NODE_WITNESS, true}));
            }
        }
        std::fflush(stdout);
        // Checks that fail in the child do not reach the parent's test result by themselves; the
        // returned text carries them over.
        return ::testing::Test::HasFailure() ? "a check failed in the child (see above)" : "ok";
    });
    // A child that did not run properly is told apart from one whose checks failed, which shows in
    // the comparison of the text.
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, "ok");
}

// When a peer is removed, the address manager's time for it is moved to the present, provided its
// handshake finished and its type may leave a trace. Each row starts from a day-old entry and
// reads the time again after the removal.
TEST(PeerRemoval, OutboundPeerThatFinishedItsHandshakeIsSeenConnected)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    std::fflush(stdout);
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", [&]() -> std::string {
        if (std::string error = net_test::MakeElevenLocal(); !error.empty()) return error;
        const struct {
            ConnectionType type;
            // Whether the far side sends its verack; without it the connection stops halfway
            // through the handshake.
            bool handshake;
            // Whether the entry's time is expected to move from a day ago to now.
            bool connected;
        } rows[]{
            {ConnectionType::OUTBOUND_FULL_RELAY, true, true},
            {ConnectionType::MANUAL, true, true},
            {ConnectionType::ADDR_FETCH, true, true},
            // A block-relay-only peer leaves no trace another peer could learn of.
            {ConnectionType::BLOCK_RELAY, true, false},
            {ConnectionType::OUTBOUND_FULL_RELAY, false, false},
        };
        TestPeerNode node{"127.0.0.1", 1210, {}, V1_SERVICES};
        const NodeSeconds day_ago{std::chrono::seconds{ChainNow() - 24 * 60 * 60}};
        int i = 0;
        for (const auto& row : rows) {
            SCOPED_TRACE(strprintf("%s, handshake %d", ConnectionTypeAsString(row.type), row.handshake));
            const std::string ip = strprintf("11.0.1.%d", ++i);
            net_test::TestListener listener{net_test::TestListener::Tcp(ip)};
            const CService far_addr{net_test::IP(ip), listener.Port()};
            node.m_addrman->Add({CAddress{far_addr, NODE_NETWORK, day_ago}}, net_test::IP("11.9.9.9"));
            // Confirms that the old time was stored as given, since the later check relies on that
            // starting point.
            EXPECT_EQ(Entry(*node.m_addrman, far_addr)->first.nTime, day_ago);
            node.Connect(ip, listener.Port(), row.type);
            WirePeer far{listener.AcceptOne()};
            EXPECT_TRUE(Await(node, far, "version"));
            CNode* out = node.NodeOf(far);
            if (!out) break;
            far.Send("version", VersionFields{}.Payload());
            if (row.handshake) {
                far.Send("verack");
                EXPECT_TRUE(StepUntil({&node}, [&] { return out->m_successfully_connected.load(); }, STEPS));
            } else {
                // Our verack shows that the far version was handled, so this row is cut off after
                // the version exchange and not before it.
                EXPECT_TRUE(Await(node, far, "verack"));
            }
            out->m_disconnect_requested = true;
            // Waits until the node list is empty and not just for the closed socket: the time is
            // updated as part of the removal. After this the CNode pointer must not be used.
            EXPECT_TRUE(StepUntil({&node}, [&] { return far.Poll() && node.Nodes().empty(); }, STEPS));
            EXPECT_EQ(Entry(*node.m_addrman, far_addr)->first.nTime, row.connected ? NodeSeconds{std::chrono::seconds{ChainNow()}} : day_ago);
        }
        std::fflush(stdout);
        return ::testing::Test::HasFailure() ? "a check failed in the child (see above)" : "ok";
    });
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, "ok");
}

// The range is half-open, 0 to 4, one index per entry of TYPE_ROWS, and with both transports it
// gives ten cases. A row added to the table runs only when the upper bound grows with it.
INSTANTIATE_TEST_SUITE_P(Types, HandshakeMatrix, ::testing::Combine(::testing::Range(0, 5), ::testing::Bool()), RowName);

} // namespace
