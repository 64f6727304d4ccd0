/*
 * Tests CNode without a connection manager, from construction and statistics to whole v2
 * conversations over a socketpair. Small helpers stand in for the threads around a node: one moves
 * m_send_queue through the transport to the socket, one feeds socket bytes to ReceiveMsgBytes, and
 * one polls finished messages as a handler would. Many tests skip the socket and hand wire bytes
 * straight to the node. Received data goes through ReceiveMsgBytes, MoveReceivedToProcessQueue and
 * PollMessage in that order, because a message can be polled only after the move. The closing test
 * runs ReceivedMsgQueue by itself against a deque of message numbers.
 */
#include <net.h>

#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <logging.h>
#include <random.h>
#include <test/net/net_test_util.h>
#include <test/net/transport_test_util.h>
#include <test/util/log_capture.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace transport_test;

namespace {

constexpr int64_t CNODE_TEST_TIME{1700000000};

// The default address lies in a range reserved for documentation, so the node classes it as
// unroutable; ConnectionNetwork depends on that.
CAddress CNodePeerAddr(const std::string& ip = "192.0.2.5", uint16_t port = 8343)
{
    return CAddress{CService{net_test::IP(ip), port}, NODE_NETWORK};
}

// Gives two connected stream ends without touching the network. Each descriptor belongs to its
// Sock and closes when the last shared_ptr to it goes. The sockets are left blocking, so the flags
// of each send or receive decide whether it waits.
std::pair<std::shared_ptr<Sock>, std::shared_ptr<Sock>> CNodeSocketPair()
{
    int fds[2];
    const int ret = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    EXPECT_EQ(ret, 0);
    return {std::make_shared<Sock>(static_cast<SOCKET>(fds[0])), std::make_shared<Sock>(static_cast<SOCKET>(fds[1]))};
}

// Without a socket the node can still be fed through ReceiveMsgBytes, which is what most tests do.
// The fixed group and nonce are checked in NamesAndFieldsAtConstruction; flood_size is lowered
// only by the flood control tests.
std::unique_ptr<CNode> MakeCNodeForTest(NodeId id, ConnectionType type, bool use_v2, std::shared_ptr<Sock> sock = nullptr,
                                    const std::string& name = "", size_t flood_size = 5000 * 1000,
                                    const CAddress& addr = CNodePeerAddr())
{
    CNodeOptions opts;
    opts.use_v2transport = use_v2;
    opts.recv_flood_size = flood_size;
    return std::make_unique<CNode>(id, std::move(sock), addr, /*keyed_net_group=*/0x1234, /*local_nonce=*/0x5678,
                                   CAddress{}, name, type, /*inbound_onion=*/false, std::move(opts));
}

/** The socket loop's send routine, as far as two nodes need it to talk: hands queued
 *  messages to the transport and writes what it has, counting bytes as the node does. */
size_t CNodeSendSome(CNode& node, int flags = MSG_DONTWAIT)
{
    // Held for the whole loop, so the queue, the transport's sending side and the byte counters
    // change together and two callers cannot interleave their messages.
    const std::lock_guard lock{node.m_send_mutex};
    size_t sent{0};
    while (true) {
        // A message leaves the queue only once the transport has taken it. While the transport
        // refuses, for instance during a v2 handshake, it stays at the front and order is kept.
        if (!node.m_send_queue.empty() && node.m_transport->SetMessageToSend(node.m_send_queue.front())) {
            node.m_send_queue.pop_front();
        }
        const auto sendable = node.m_transport->GetBytesToSend(!node.m_send_queue.empty());
        if (sendable.bytes.empty()) break;
        // Copied before MarkBytesSent moves the transport on, so the count below goes to the
        // message these bytes came from.
        const std::string type = sendable.msg_type;
        ssize_t n;
        {
            // Nested inside m_send_mutex and held across Send, so the node's socket pointer cannot
            // be dropped halfway through the call.
            const std::lock_guard sock_lock{node.m_sock_mutex};
            if (!node.m_sock) break;
            // MSG_NOSIGNAL turns a write to a closed peer into an error return where SIGPIPE would
            // end the process. With flags 0 the call waits for room in the kernel buffer.
            n = node.m_sock->Send(sendable.bytes.data(), sendable.bytes.size(), MSG_NOSIGNAL | flags);
        }
        // A full buffer and a real error end the loop alike. MarkBytesSent was not reached, so the
        // transport offers the same bytes at the next call.
        if (n <= 0) break;
        node.m_send_bytes_total += n;
        node.m_transport->MarkBytesSent(n);
        // Bytes without a type, such as those of the handshake, raise only the total.
        if (!type.empty()) node.CountSentBytes(type, n);
        sent += n;
        // After a short write the kernel has no more room; the transport keeps the remainder for
        // the next call.
        if (size_t(n) < sendable.bytes.size()) break;
    }
    return sent;
}

/** The node's socket, held as the socket loop holds it while it waits. */
std::shared_ptr<Sock> CNodeSockHandle(CNode& node)
{
    // The returned copy keeps the descriptor open after the node drops its own, so a reader can go
    // on using it without m_sock_mutex.
    const std::lock_guard lock{node.m_sock_mutex};
    return node.m_sock;
}

/** One read from the socket through ReceiveMsgBytes; the byte count, 0 for none. */
size_t CNodeReceiveSome(CNode& node, const Sock& sock, int flags = MSG_DONTWAIT)
{
    // Longer messages take several reads: the 300,000-byte block below needs at least five.
    std::vector<uint8_t> buf(64 * 1024);
    const ssize_t n = sock.Recv(buf.data(), buf.size(), flags);
    // Nothing to read, end of stream and errors all come back as 0, so callers that must tell them
    // apart use a blocking read.
    if (n <= 0) return 0;
    bool complete{false};
    // False means the stream itself can no longer be followed, so the connection is closed; a
    // single rejected message still returns true.
    if (!node.ReceiveMsgBytes(Span<const uint8_t>{buf.data(), size_t(n)}, complete)) {
        node.CloseSocketDisconnect();
        return 0;
    }
    // A message still in progress stays with the transport; the move is needed only when this read
    // finished at least one.
    if (complete) node.MoveReceivedToProcessQueue();
    return size_t(n);
}

/** Pumps both nodes until neither moves a byte. */
void CNodePumpUntilQuiet(CNode& a, CNode& b)
{
    // Taken once before the loop, so a node that closes its socket during the pump does not leave
    // a null pointer to read from.
    const auto sock_a = CNodeSockHandle(a), sock_b = CNodeSockHandle(b);
    // Addition evaluates all four calls, so both nodes send and receive in every round. Their
    // order is unspecified, but a round in which nothing moved leaves nothing in flight. The
    // default MSG_DONTWAIT is essential here: a blocking read would hang the single thread.
    while (CNodeSendSome(a) + CNodeSendSome(b) + CNodeReceiveSome(a, *sock_a) + CNodeReceiveSome(b, *sock_b) > 0) {
    }
}

struct CNodePolledMsg {
    std::string type;
    std::vector<unsigned char> payload;
    // Whether PollMessage reported further messages waiting behind this one.
    bool more;
};

std::vector<CNodePolledMsg> CNodePollAll(CNode& node)
{
    std::vector<CNodePolledMsg> out;
    while (auto polled = node.PollMessage()) {
        auto& msg = polled->first.m_payload;
        // The bytes are copied out because the polled message is destroyed at the end of each
        // iteration.
        out.push_back({polled->first.m_type, {UCharCast(msg.data()), UCharCast(msg.data()) + msg.size()}, polled->second});
    }
    return out;
}

/** One read given to the node, its messages handed over and taken as the handler would;
 *  ok is what ReceiveMsgBytes returned. */
std::vector<CNodePolledMsg> CNodeReceiveAndPoll(CNode& node, Span<const uint8_t> bytes, bool& ok)
{
    bool complete{false};
    ok = node.ReceiveMsgBytes(bytes, complete);
    // Moved even when ReceiveMsgBytes failed, so messages finished before the error are returned
    // too; TransportErrorKeepsEarlierMessages relies on this.
    node.MoveReceivedToProcessQueue();
    auto got = CNodePollAll(node);
    // The complete flag must be set exactly when the read finished at least one deliverable
    // message.
    EXPECT_EQ(complete, !got.empty());
    return got;
}

/** The counters that moved. */
std::map<std::string, uint64_t> CNodeNonZeroCounts(const mapMsgTypeSize& counts)
{
    std::map<std::string, uint64_t> out;
    for (const auto& [type, bytes] : counts) {
        // The receive map has an entry for each known type from the start, so zeros are dropped to
        // allow comparison with a short expected map.
        if (bytes) out[type] = bytes;
    }
    return out;
}

/** A hand-framed v2 initiator that has finished its handshake with the node. */
std::unique_ptr<V2Peer> CNodeHandshakeV2Peer(CNode& node)
{
    CKey key;
    key.MakeNewKey(true);
    std::array<unsigned char, 32> ent;
    GetRandBytes(ent);
    auto peer_ptr = std::make_unique<V2Peer>(key, MakeByteSpan(ent), /*garbage=*/std::vector<uint8_t>{1, 2, 3}, /*initiator=*/true);
    V2Peer& peer = *peer_ptr;
    bool complete;
    // The peer's key has to go in first: a responder offers no bytes until it has seen what the
    // initiator sends, so draining earlier would give nothing.
    EXPECT_TRUE(node.ReceiveMsgBytes(peer.KeyAndGarbage(), complete));
    std::vector<uint8_t> ours;
    {
        // The sending side of the transport is guarded by this mutex, as in CNodeSendSome.
        const std::lock_guard lock{node.m_send_mutex};
        ours = Drain(*node.m_transport);
    }
    // Initialize consumes the node's handshake bytes and returns what the peer still has to send.
    // The empty version packet follows in the same read and ends the handshake.
    auto in = peer.Initialize(ours);
    const auto version = peer.Packet({});
    in.insert(in.end(), version.begin(), version.end());
    EXPECT_TRUE(node.ReceiveMsgBytes(in, complete));
    // Handshake traffic alone must not be reported as a finished message.
    EXPECT_FALSE(complete);
    return peer_ptr;
}

class CNodeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetupProcess();
        LogInstance().EnableCategory("net");
        // A frozen clock makes connection and receive times exact values.
        SetMockTime(CNODE_TEST_TIME);
    }
    void TearDown() override
    {
        SetMockTime(0);
        // The flag is global, so it is cleared here to keep AddedConnectionLine from changing what
        // later tests log.
        fLogIPs = false;
    }
};

TEST_F(CNodeTest, TransportByConnectionTypeAndOption)
{
    struct Case {
        ConnectionType type;
        bool use_v2;
        TransportProtocolType info;
        bool sends_first; // a v2 initiator sends its key at once; a responder waits
    };
    const std::vector<Case> cases{
        {ConnectionType::INBOUND, false, TransportProtocolType::V1, false},
        {ConnectionType::OUTBOUND_FULL_RELAY, false, TransportProtocolType::V1, false},
        {ConnectionType::INBOUND, true, TransportProtocolType::DETECTING, false},
        {ConnectionType::OUTBOUND_FULL_RELAY, true, TransportProtocolType::DETECTING, true},
        {ConnectionType::MANUAL, true, TransportProtocolType::DETECTING, true},
        {ConnectionType::FEELER, true, TransportProtocolType::DETECTING, true},
        {ConnectionType::BLOCK_RELAY, true, TransportProtocolType::DETECTING, true},
        {ConnectionType::ADDR_FETCH, true, TransportProtocolType::DETECTING, true},
    };
    for (const auto& c : cases) {
        const auto node = MakeCNodeForTest(1, c.type, c.use_v2);
        SCOPED_TRACE(ConnectionTypeAsString(c.type) + (c.use_v2 ? " v2" : " v1"));
        EXPECT_EQ(node->m_transport->GetInfo().transport_type, c.info);
        EXPECT_EQ(dynamic_cast<V2Transport*>(node->m_transport.get()) != nullptr, c.use_v2);
        // A v2 initiator opens with its 64-byte encoded public key, possibly followed by garbage,
        // so fewer bytes mean that it did not start. V1 nodes and v2 responders have nothing to
        // send without a queued message.
        EXPECT_EQ(node->m_transport->GetBytesToSend(false).bytes.size() >= 64, c.sends_first);
        EXPECT_EQ(node->IsInboundConn(), c.type == ConnectionType::INBOUND);
        CNodeStats stats;
        node->CopyStats(stats);
        EXPECT_EQ(stats.m_inbound, c.type == ConnectionType::INBOUND);
        EXPECT_EQ(stats.m_conn_type, c.type);
        EXPECT_EQ(stats.m_transport_type, c.info);
        // A session id exists only after a v2 handshake, so a new node reports an empty string
        // whatever its transport.
        EXPECT_EQ(stats.m_session_id, "");
    }
}

TEST_F(CNodeTest, NamesAndFieldsAtConstruction)
{
    struct Case {
        CAddress addr;
        std::string name;
        std::string addr_name;
    };
    // Without a name the node is called by its address and port, with brackets around IPv6. A
    // given name replaces that in m_addr_name, while m_connect_dest holds the name as passed, even
    // when empty.
    const std::vector<Case> cases{
        {CNodePeerAddr("192.0.2.5", 8343), "", "192.0.2.5:8343"},
        {CNodePeerAddr("2001:db8::7", 18343), "", "[2001:db8::7]:18343"},
        {CNodePeerAddr("192.0.2.5", 8343), "seed.example:8343", "seed.example:8343"},
    };
    for (const auto& c : cases) {
        const auto node = MakeCNodeForTest(4, ConnectionType::MANUAL, false, nullptr, c.name, 5000 * 1000, c.addr);
        EXPECT_EQ(node->m_addr_name, c.addr_name);
        EXPECT_EQ(node->m_connect_dest, c.name);
        CNodeStats stats;
        node->CopyStats(stats);
        EXPECT_EQ(stats.m_addr_name, c.addr_name);
        EXPECT_EQ(stats.m_addr, c.addr);
    }

    const auto node = MakeCNodeForTest(4, ConnectionType::INBOUND, false);
    EXPECT_EQ(node->m_connected, std::chrono::seconds{CNODE_TEST_TIME});
    EXPECT_EQ(node->GetCommonVersion(), 209);
    // Starting from the maximum lets the first measured ping become the minimum.
    EXPECT_EQ(node->m_min_ping_time.load(), std::chrono::microseconds::max());
    EXPECT_EQ(node->GetLocalNonce(), 0x5678u);
    EXPECT_EQ(node->m_keyed_net_group, 0x1234u);

    CNodeStats stats;
    node->CopyStats(stats);
    // One entry per known type plus "*other*", all present from construction. Peers can send
    // arbitrary type names, but these cannot add keys: the later tests find 38 entries after
    // unknown types too.
    ASSERT_EQ(stats.mapRecvBytesPerMsgType.size(), ALL_NET_MESSAGE_TYPES.size() + 1);
    EXPECT_EQ(stats.mapRecvBytesPerMsgType.size(), 38u);
    for (const auto& type : ALL_NET_MESSAGE_TYPES) EXPECT_EQ(stats.mapRecvBytesPerMsgType.count(type), 1u) << type;
    for (const auto& [type, bytes] : stats.mapRecvBytesPerMsgType) EXPECT_EQ(bytes, 0u) << type;
    EXPECT_EQ(stats.mapRecvBytesPerMsgType.count("*other*"), 1u);
    // Unlike the receive map, this one gains entries only as messages are sent.
    EXPECT_TRUE(stats.mapSendBytesPerMsgType.empty());
    EXPECT_EQ(stats.m_connected, std::chrono::seconds{CNODE_TEST_TIME});
    EXPECT_EQ(stats.m_min_ping_time, std::chrono::microseconds::max());
    EXPECT_EQ(stats.m_mapped_as, 0u);
}

TEST_F(CNodeTest, OptionsAreTakenOver)
{
    CNodeOptions opts;
    opts.permission_flags = NetPermissionFlags::NoBan | NetPermissionFlags::Relay;
    opts.prefer_evict = true;
    opts.i2p_sam_session = std::make_unique<i2p::sam::Session>(Proxy{CService{net_test::IP("127.0.0.1"), 7656}}, nullptr);
    CNode node{2, nullptr, CNodePeerAddr(), 0, 0, CAddress{}, "", ConnectionType::OUTBOUND_FULL_RELAY, false, std::move(opts)};
    // A moved-from unique_ptr is null, so this shows that the node took over ownership of the
    // session.
    EXPECT_EQ(opts.i2p_sam_session, nullptr);
    EXPECT_TRUE(node.m_prefer_evict);
    EXPECT_TRUE(node.HasPermission(NetPermissionFlags::Relay));
    EXPECT_TRUE(node.HasPermission(NetPermissionFlags::NoBan | NetPermissionFlags::Relay));
    // HasPermission asks for all the given bits: Relay is set but Mempool is not, so the
    // combination is refused.
    EXPECT_FALSE(node.HasPermission(NetPermissionFlags::Relay | NetPermissionFlags::Mempool));
    CNodeStats stats;
    node.CopyStats(stats);
    EXPECT_EQ(stats.m_permission_flags, NetPermissionFlags::NoBan | NetPermissionFlags::Relay);
}

TEST_F(CNodeTest, AddedConnectionLine)
{
    for (const bool log_ips : {false, true}) {
        // A new capture for each round keeps the line of one setting out of the other's counts.
        LogCapture log;
        fLogIPs = log_ips;
        // The temporary node is destroyed at once; the constructor alone has to write the line.
        MakeCNodeForTest(9, ConnectionType::INBOUND, false);
        EXPECT_EQ(log.Matching("Added connection to 192.0.2.5:8343 peer=9").size(), log_ips ? 1u : 0u);
        EXPECT_EQ(log.Matching("Added connection peer=9").size(), log_ips ? 0u : 1u);
    }
}

TEST_F(CNodeTest, ConnectionNetwork)
{
    struct Case {
        std::string ip;
        bool inbound_onion;
        Network network;
    };
    const std::vector<Case> cases{
        {"1.2.3.4", false, NET_IPV4},
        {"2a00:1::1", false, NET_IPV6},
        {"192.0.2.5", false, NET_UNROUTABLE},
        // Through our onion service: the local proxy's address says nothing of the peer.
        {"127.0.0.1", true, NET_ONION},
    };
    for (const auto& c : cases) {
        // The inbound_onion flag outranks the address: the loopback address in the last case is
        // reported as NET_ONION.
        CNode node{3, nullptr, CNodePeerAddr(c.ip, 1234), 0, 0, CAddress{}, "", ConnectionType::INBOUND, c.inbound_onion};
        EXPECT_EQ(node.ConnectionNetwork(), c.network) << c.ip;
        CNodeStats stats;
        node.CopyStats(stats);
        EXPECT_EQ(stats.m_network, c.network) << c.ip;
    }
}

TEST_F(CNodeTest, InboundOnionMustBeInbound)
{
    // The threadsafe style runs the test binary again for the death test, which avoids forking a
    // process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is searched in the dying process's error output, so it has to follow the text of
    // the asserted condition.
    EXPECT_DEATH(CNode(3, nullptr, CNodePeerAddr(), 0, 0, CAddress{}, "", ConnectionType::OUTBOUND_FULL_RELAY, true),
                 "conn_type_in == ConnectionType::INBOUND");
}

TEST_F(CNodeTest, ReceivedBytesCountedByType)
{
    const auto wrong_checksum = [] {
        auto wire = V1Wire("ping", {1, 2, 3, 4, 5, 6, 7, 8});
        // Offset 20 is the first checksum byte, after 4 start bytes, 12 type bytes and 4 size
        // bytes.
        wire[20] ^= 1;
        return wire;
    }();
    const auto bad_type = [] {
        auto wire = V1Wire("ping", {1});
        // The type field starts at offset 4, so "ping" fills 4 to 7 and its first NUL is at 8.
        // Offset 9 must then be NUL as well, and the 'x' there makes the type invalid.
        wire[4 + 5] = 'x'; // a byte after the NUL
        return wire;
    }();
    struct Case {
        std::string what;
        std::vector<uint8_t> wire;
        std::string key;
        // No value means that the message is rejected and never reaches the handler.
        std::optional<std::string> delivered_type;
    };
    const std::vector<Case> cases{
        {"known", V1Wire("ping", {1, 2, 3, 4, 5, 6, 7, 8}), "ping", "ping"},
        {"unknown", V1Wire("vkunknown", {1, 2, 3, 4, 5}), "*other*", "vkunknown"},
        {"empty payload", V1Wire("verack", {}), "verack", "verack"},
        {"wrong checksum", wrong_checksum, "*other*", std::nullopt},
        {"invalid type", bad_type, "*other*", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetMockTime(CNODE_TEST_TIME + 7);
        const auto node = MakeCNodeForTest(5, ConnectionType::INBOUND, false);
        // Followed by a good message: a rejected one never ends the connection.
        auto stream = c.wire;
        const auto pong = V1Wire("pong", {9});
        stream.insert(stream.end(), pong.begin(), pong.end());
        bool ok;
        const auto got = CNodeReceiveAndPoll(*node, stream, ok);
        EXPECT_TRUE(ok);
        // A rejected message leaves only the pong, a delivered one comes before it.
        ASSERT_EQ(got.size(), c.delivered_type ? 2u : 1u);
        if (c.delivered_type) EXPECT_EQ(got[0].type, *c.delivered_type);
        EXPECT_EQ(got.back().type, "pong");

        CNodeStats stats;
        node->CopyStats(stats);
        EXPECT_EQ(stats.mapRecvBytesPerMsgType.size(), 38u);
        std::map<std::string, uint64_t> want{{"pong", 25}};
        // The whole wire size counts, header included, also for rejected messages. The one with
        // the wrong checksum adds 24 + 8 = 32 bytes to "*other*" although its header says "ping".
        // The pong's 25 bytes are 24 + 1.
        want[c.key] += c.wire.size();
        EXPECT_EQ(CNodeNonZeroCounts(stats.mapRecvBytesPerMsgType), want);
        EXPECT_EQ(stats.m_recv_bytes_total, stream.size());
        EXPECT_EQ(stats.m_last_recv, std::chrono::seconds{CNODE_TEST_TIME + 7});
    }
}

TEST_F(CNodeTest, RunsAndMixesOfTypesCountUnderTheirOwnEntries)
{
    // Each sequence arrives in one read, so the entry of one message is looked up right
    // after that of the one before.
    const std::vector<std::vector<std::string>> sequences{
        {"ping", "ping", "ping"},
        {"ping", "pong", "ping", "inv"},
        {"vkunknown", "vkunknown", "ping"},
        {"ping", "vkunknown", "ping", "vkother", "*other*", "inv"},
        {"*other*", "ping"},
    };
    for (const auto& types : sequences) {
        SCOPED_TRACE(types.front() + "..." + types.back());
        const auto node = MakeCNodeForTest(5, ConnectionType::INBOUND, false);
        std::vector<uint8_t> stream;
        std::map<std::string, uint64_t> want;
        for (size_t i = 0; i < types.size(); ++i) {
            // The payload grows with the position, so booking a message under its neighbour's
            // entry changes the sums. For ping, pong, ping, inv the sizes are 25, 26, 27 and 28,
            // giving ping 52, pong 26 and inv 28.
            const auto wire = V1Wire(types[i], Pattern(i + 1, unsigned(i)));
            stream.insert(stream.end(), wire.begin(), wire.end());
            // The fallback name is not in ALL_NET_MESSAGE_TYPES. A peer may still send it
            // literally, and it then counts under that same entry.
            const bool known = types[i] == NET_MESSAGE_TYPE_OTHER ||
                               std::find(ALL_NET_MESSAGE_TYPES.begin(), ALL_NET_MESSAGE_TYPES.end(), types[i]) != ALL_NET_MESSAGE_TYPES.end();
            want[known ? types[i] : NET_MESSAGE_TYPE_OTHER] += wire.size();
        }
        bool ok;
        const auto got = CNodeReceiveAndPoll(*node, stream, ok);
        EXPECT_TRUE(ok);
        ASSERT_EQ(got.size(), types.size());
        // Only the counters group unknown types; the handler still sees the name the peer sent.
        for (size_t i = 0; i < types.size(); ++i) EXPECT_EQ(got[i].type, types[i]);
        CNodeStats stats;
        node->CopyStats(stats);
        EXPECT_EQ(stats.mapRecvBytesPerMsgType.size(), 38u);
        EXPECT_EQ(CNodeNonZeroCounts(stats.mapRecvBytesPerMsgType), want);
    }
}

TEST_F(CNodeTest, RejectedV2MessagesCountTheirWholePacket)
{
    const auto node = MakeCNodeForTest(6, ConnectionType::INBOUND, true);
    const auto peer = CNodeHandshakeV2Peer(*node);
    const std::vector<uint8_t> payload(10, 0x42);
    struct Case {
        std::vector<uint8_t> contents;
        std::string key;
        bool delivered;
    };
    // The third row is a short id with no type assigned, which is still delivered; the second
    // row's id is rejected outright. Both count under "*other*", so delivery and accounting have
    // to be checked separately.
    const std::vector<Case> cases{
        {V2Peer::ShortContents(18, payload), "ping", true},
        {V2Peer::ShortContents(33, payload), "*other*", false},
        {V2Peer::ShortContents(29, payload), "*other*", true}, // unused id: empty type, counted as other
        {V2Peer::LongContents("vkunknown", payload), "*other*", true},
        {V2Peer::LongContents("version", payload), "version", true},
    };
    std::map<std::string, uint64_t> want;
    size_t delivered{0};
    for (const auto& c : cases) {
        bool complete{false};
        // A rejected v2 message does not fail the connection: the call returns true and only
        // complete stays false.
        ASSERT_TRUE(node->ReceiveMsgBytes(peer->Packet(c.contents), complete));
        EXPECT_EQ(complete, c.delivered);
        // A v2 packet adds 20 bytes to its contents: 3 for the encrypted length, 1 header byte and
        // a 16-byte tag. The short ping has 1 + 10 bytes of contents and counts as 31; the long
        // "vkunknown" has 13 + 10 and counts as 43.
        want[c.key] += c.contents.size() + 20;
        delivered += c.delivered;
    }
    // One move gathers the messages of all the calls above, since finished messages wait in the
    // node until then.
    node->MoveReceivedToProcessQueue();
    EXPECT_EQ(CNodePollAll(*node).size(), delivered);
    CNodeStats stats;
    node->CopyStats(stats);
    EXPECT_EQ(stats.mapRecvBytesPerMsgType.size(), 38u);
    EXPECT_EQ(CNodeNonZeroCounts(stats.mapRecvBytesPerMsgType), want);
    EXPECT_EQ(stats.m_transport_type, TransportProtocolType::V2);
    // The session id is 32 bytes, printed as 64 hex digits.
    EXPECT_EQ(stats.m_session_id.size(), 64u);
}

TEST_F(CNodeTest, TransportErrorKeepsEarlierMessages)
{
    const auto node = MakeCNodeForTest(7, ConnectionType::INBOUND, false);
    auto stream = V1Wire("ping", {1, 2, 3, 4, 5, 6, 7, 8});
    const auto second = V1Wire("pong", {1, 2, 3, 4, 5, 6, 7, 8});
    stream.insert(stream.end(), second.begin(), second.end());
    // The four-byte last argument spoils this message so that the whole stream fails, unlike the
    // wrong checksum and type tested earlier, which cost only one message.
    const auto bad = V1Wire("inv", {1}, {0x01, 0x02, 0x03, 0x04});
    stream.insert(stream.end(), bad.begin(), bad.end());
    bool ok;
    const auto got = CNodeReceiveAndPoll(*node, stream, ok);
    // The call reports failure although two good messages came first in the same read, and the
    // caller must still be able to process those.
    EXPECT_FALSE(ok);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, "ping");
    EXPECT_EQ(got[1].type, "pong");
}

TEST_F(CNodeTest, FloodControlPausesAndResumes)
{
    struct Case {
        std::vector<size_t> wire_sizes;    // each a v1 message: payload + 24
        // Expected m_pause_recv once all messages have moved to the process queue.
        bool paused_after_move;
        // Expected m_pause_recv after each poll, in order.
        std::vector<bool> paused_after_poll;
    };
    // The limit is 1000 and only a larger total pauses, hence {1000} against {1001}. For {600,
    // 600, 600} the total is 1800; the first poll leaves 1200, still paused, and the second leaves
    // 600, which resumes. In {24, 1001} polling the small message leaves 1001, so the pause stays
    // until the large one is taken.
    const std::vector<Case> cases{
        {{1000}, false, {false}},
        {{1001}, true, {false}},
        {{400, 400, 400}, true, {false, false, false}},
        {{1001, 24}, true, {false, false}},
        {{24, 1001}, true, {true, false}},
        {{600, 600, 600}, true, {true, false, false}},
        {{500, 500}, false, {false, false}},
    };
    for (const auto& c : cases) {
        const auto node = MakeCNodeForTest(8, ConnectionType::INBOUND, false, nullptr, "", /*flood_size=*/1000);
        std::vector<uint8_t> stream;
        for (size_t i = 0; i < c.wire_sizes.size(); ++i) {
            // The v1 header takes 24 bytes, so a wire size of 24 means an empty payload.
            const auto wire = V1Wire("inv", Pattern(c.wire_sizes[i] - 24, i));
            stream.insert(stream.end(), wire.begin(), wire.end());
        }
        bool complete{false};
        ASSERT_TRUE(node->ReceiveMsgBytes(stream, complete));
        // The flag follows the process queue only: nothing changes before the move.
        EXPECT_FALSE(node->m_pause_recv);
        node->MoveReceivedToProcessQueue();
        EXPECT_EQ(node->m_pause_recv, c.paused_after_move);
        for (size_t i = 0; i < c.wire_sizes.size(); ++i) {
            auto polled = node->PollMessage();
            ASSERT_TRUE(polled);
            // The wire size travels with the message, so PollMessage can take the same amount off
            // the total that the move added.
            EXPECT_EQ(polled->first.m_wire_size, c.wire_sizes[i]);
            // The second value is false for the last message, telling the handler that nothing is
            // left.
            EXPECT_EQ(polled->second, i + 1 < c.wire_sizes.size());
            EXPECT_EQ(node->m_pause_recv, c.paused_after_poll[i]) << i;
        }
        EXPECT_FALSE(node->PollMessage());
    }
}

TEST_F(CNodeTest, FloodControlCountsEachMoveSeparately)
{
    const auto node = MakeCNodeForTest(8, ConnectionType::INBOUND, false, nullptr, "", /*flood_size=*/1000);
    bool complete;
    // 576 + 24 gives 600 bytes on the wire, below the limit by itself. The second move has to add
    // to the messages already waiting: 1200 pauses, and one poll brings it back to 600.
    ASSERT_TRUE(node->ReceiveMsgBytes(V1Wire("inv", Pattern(576, 1)), complete));
    node->MoveReceivedToProcessQueue();
    EXPECT_FALSE(node->m_pause_recv);
    ASSERT_TRUE(node->ReceiveMsgBytes(V1Wire("inv", Pattern(576, 2)), complete));
    node->MoveReceivedToProcessQueue();
    EXPECT_TRUE(node->m_pause_recv);
    // True here means that the second message still waits, although its size alone no longer
    // pauses receiving.
    EXPECT_TRUE(node->PollMessage()->second);
    EXPECT_FALSE(node->m_pause_recv);
}

TEST_F(CNodeTest, FirstValidLocalAddressStands)
{
    const CService a{net_test::IP("203.0.113.1"), 8343};
    const CService b{net_test::IP("203.0.113.2"), 8343};
    struct Case {
        std::vector<CService> reports;
        std::string kept;
    };
    // Invalid reports are passed over and leave the place open; the first valid one is kept
    // against later, different ones. In the last row b arrives before a and stays.
    const std::vector<Case> cases{
        {{}, ""},
        {{CService{}}, ""},
        {{a}, "203.0.113.1:8343"},
        {{a, b}, "203.0.113.1:8343"},
        {{CService{}, b, a}, "203.0.113.2:8343"},
    };
    for (const auto& c : cases) {
        const auto node = MakeCNodeForTest(10, ConnectionType::INBOUND, false);
        for (const auto& r : c.reports) node->SetAddrLocal(r);
        CNodeStats stats;
        node->CopyStats(stats);
        EXPECT_EQ(stats.m_addr_local, c.kept);
        // Without a valid report the address stays invalid and the statistics show an empty
        // string.
        EXPECT_EQ(node->GetAddrLocal().IsValid(), !c.kept.empty());
        if (!c.kept.empty()) EXPECT_EQ(node->GetAddrLocal().ToStringAddrPort(), c.kept);
    }
}

TEST_F(CNodeTest, CloseSocketDisconnectTwice)
{
    LogCapture log;
    auto [ours, theirs] = CNodeSocketPair();
    // Only a copy of the pointer goes in, so ours still refers to the same socket afterwards.
    const auto node = MakeCNodeForTest(11, ConnectionType::INBOUND, false, ours);
    // The socket loop's own handle keeps the socket open past the node's close.
    std::shared_ptr<Sock> loop_handle = ours;
    // Leaves the node and loop_handle as the only holders, or the end of stream expected at the
    // close would never come.
    ours.reset();
    node->CloseSocketDisconnect();
    // The second call finds the socket already gone and must do nothing more; the single log line
    // below confirms it.
    node->CloseSocketDisconnect();
    EXPECT_TRUE(node->m_disconnect_requested);
    EXPECT_EQ(node->m_sock, nullptr);
    EXPECT_EQ(log.Matching("disconnecting peer=11").size(), 1u);
    char byte = 'x';
    // The node has let go, but the descriptor is still open through loop_handle, so a byte gets
    // through.
    EXPECT_EQ(loop_handle->Send(&byte, 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(theirs->Recv(&byte, 1, 0), 1);
    loop_handle.reset();
    EXPECT_EQ(theirs->Recv(&byte, 1, 0), 0); // the last holder let go: closed
}

TEST_F(CNodeTest, OutboundGrantIsReturnedWithTheNode)
{
    struct Case {
        bool move_out;   // the grant taken over before the node goes, as for a reconnection
        bool release;    // and then released by its new holder
        int free_after_node;
        int free_at_end;
    };
    // Untouched, the grant returns with the node. Moved out, it outlives the node and returns only
    // when its holder is cleared. Moved and released, it is free before the node goes.
    const std::vector<Case> cases{
        {false, false, 1, 1},
        {true, false, 0, 1},
        {true, true, 1, 1},
    };
    for (const auto& c : cases) {
        CCountingSemaphore sem{1};
        CSemaphoreGrant taken;
        {
            auto node = MakeCNodeForTest(12, ConnectionType::OUTBOUND_FULL_RELAY, false);
            node->m_outbound_grant = CSemaphoreGrant{sem};
            // The only slot is held by the grant, so no other taker gets one.
            EXPECT_FALSE(sem.try_wait());
            // The move leaves the node with an empty grant, so its destruction gives nothing back.
            if (c.move_out) taken = std::move(node->m_outbound_grant);
            if (c.release) taken.Release();
        }
        const bool free_after = sem.try_wait();
        // A successful try_wait takes the slot itself; without this post the check at the end
        // would find it occupied.
        if (free_after) sem.post();
        EXPECT_EQ(free_after, c.free_after_node == 1);
        // Assigning an empty grant releases whatever taken still held.
        taken = CSemaphoreGrant{};
        const bool free_end = sem.try_wait();
        EXPECT_EQ(free_end, c.free_at_end == 1);
    }
}

/** Two v2 nodes talking over a socketpair, one each way. */
struct CNodeV2Pair {
    CNodeV2Pair()
    {
        // The local handles go when the constructor returns, leaving each node as the sole holder
        // of its own end.
        auto [a, b] = CNodeSocketPair();
        out = MakeCNodeForTest(20, ConnectionType::OUTBOUND_FULL_RELAY, true, a);
        in = MakeCNodeForTest(21, ConnectionType::INBOUND, true, b);
    }
    std::unique_ptr<CNode> out, in;
};

TEST_F(CNodeTest, TwoV2NodesOnASocketPair)
{
    CNodeV2Pair p;
    struct Row {
        std::string type;
        size_t payload;
        size_t type_bytes; // 1 for a short id, 13 for the long encoding
    };
    const std::vector<Row> rows{
        {"version", 102, 13}, {"verack", 0, 13}, {"ping", 8, 1},   {"inv", 37, 1},
        {"block", 300000, 1}, {"ping", 8, 1},    {"sendvkivinfo", 5, 13},
    };
    // Queued during the handshake: they wait for it, then go out in order.
    for (size_t i = 0; i < rows.size(); ++i) {
        // The queue is shared with the send routine, which holds the same mutex, so even a
        // single-threaded test follows the locking rule.
        const std::lock_guard lock{p.out->m_send_mutex};
        // The responder's payloads below use seeds 100 higher, so a node that received its own
        // data would fail the comparison.
        p.out->m_send_queue.push_back(Msg(rows[i].type, Pattern(rows[i].payload, i)));
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::lock_guard lock{p.in->m_send_mutex};
        p.in->m_send_queue.push_back(Msg(rows[i].type, Pattern(rows[i].payload, i + 100)));
    }
    CNodePumpUntilQuiet(*p.out, *p.in);

    std::map<std::string, uint64_t> wire;
    // Repeated types add up: the two pings give 2 * (8 + 1 + 20) = 58 bytes. The block counts
    // 300,000 + 1 + 20.
    for (const auto& r : rows) wire[r.type] += r.payload + r.type_bytes + 20;
    for (CNode* node : {p.out.get(), p.in.get()}) {
        // Each node receives what the other queued, so the initiator expects the responder's
        // seeds.
        const unsigned seed = node == p.out.get() ? 100 : 0;
        const auto got = CNodePollAll(*node);
        ASSERT_EQ(got.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(got[i].type, rows[i].type);
            EXPECT_EQ(got[i].payload, Pattern(rows[i].payload, i + seed)) << i;
            EXPECT_EQ(got[i].more, i + 1 < rows.size());
        }
    }

    CNodeStats out_stats, in_stats;
    p.out->CopyStats(out_stats);
    p.in->CopyStats(in_stats);
    const auto info = p.out->m_transport->GetInfo();
    // An assertion, because the optional is dereferenced on the next line.
    ASSERT_TRUE(info.session_id);
    EXPECT_EQ(out_stats.m_session_id, HexStr(*info.session_id));
    EXPECT_EQ(out_stats.m_session_id.size(), 64u);
    EXPECT_EQ(out_stats.m_session_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Both ends derive the id from the same handshake, so equal values show that they agree on the
    // keys.
    EXPECT_EQ(in_stats.m_session_id, out_stats.m_session_id);
    for (const auto* s : {&out_stats, &in_stats}) {
        EXPECT_EQ(s->m_transport_type, TransportProtocolType::V2);
        // Both sides queued the same types and sizes, so one map describes the traffic of both
        // directions. Sent entries exist only for used types, so the maps can be compared
        // directly.
        EXPECT_EQ(s->mapSendBytesPerMsgType, wire);
        EXPECT_EQ(s->mapRecvBytesPerMsgType.size(), 38u);
        for (const auto& [type, bytes] : s->mapRecvBytesPerMsgType) {
            // The receive map also lists unused types, which must still be at zero.
            EXPECT_EQ(bytes, wire.count(type) ? wire[type] : 0u) << type;
        }
    }
    // Handshake bytes count in the totals, not per type.
    EXPECT_EQ(out_stats.m_send_bytes_total, in_stats.m_recv_bytes_total);
    EXPECT_EQ(in_stats.m_send_bytes_total, out_stats.m_recv_bytes_total);
    uint64_t typed{0};
    for (const auto& [type, bytes] : wire) typed += bytes;
    // The initiator's 64-byte key and further handshake data come on top of the per-type sum.
    EXPECT_GT(out_stats.m_send_bytes_total, typed + 64);
}

TEST_F(CNodeTest, ThreadsSendAndReceiveOnBothSides)
{
    CNodeV2Pair p;
    constexpr int count = 200;
    std::atomic<int> receivers_done{0};
    // Fills the queue while sending, then keeps flushing until nothing is left. Blocking sends
    // apply back pressure when the other side reads slowly.
    const auto sender = [&](CNode& node) {
        for (int i = 0; i < count; ++i) {
            {
                const std::lock_guard lock{node.m_send_mutex};
                // Payload i is i * 53 bytes, from 0 up to 10,547, and its content depends on i as
                // well, so the receiver can work out what to expect from its own count.
                node.m_send_queue.push_back(Msg(i % 2 ? "inv" : "sendvkivinfo", Pattern(i * 53, i)));
            }
            CNodeSendSome(node, 0);
        }
        // The responder's messages wait until the initiator's key arrived.
        while (true) {
            CNodeSendSome(node, 0);
            // Taken only after CNodeSendSome has returned, because that function locks the same
            // mutex.
            const std::lock_guard lock{node.m_send_mutex};
            // Both conditions are needed: an empty queue can still leave the last message partly
            // unsent inside the transport.
            if (node.m_send_queue.empty() && node.m_transport->GetBytesToSend(false).bytes.empty()) break;
            std::this_thread::yield();
        }
    };
    // One string per receiver, each written by a single thread and read only after the joins, so
    // no lock is needed.
    std::vector<std::string> errors(2);
    const auto receiver = [&](CNode& node, std::string& error) {
        const auto sock = CNodeSockHandle(node);
        int got = 0;
        while (got < count) {
            // The read blocks, so 0 here means a closed or failed connection and never just a lack
            // of data.
            if (CNodeReceiveSome(node, *sock, 0) == 0) {
                error = "connection ended after " + std::to_string(got);
                break;
            }
            while (auto polled = node.PollMessage()) {
                const auto& payload = polled->first.m_payload;
                const auto want = Pattern(got * 53, got);
                if (payload.size() != want.size() || !std::equal(want.begin(), want.end(), UCharCast(payload.data()))) {
                    // The loop goes on after a mismatch, so the remaining messages are still
                    // drained and the sender at the other end does not block.
                    error = "payload " + std::to_string(got);
                }
                ++got;
            }
        }
        // Reached on the error path too; otherwise the statistics reader would spin forever and
        // the joins below would hang.
        ++receivers_done;
    };
    // A statistics reader, as RPC would be, beside the socket work.
    const auto reader = [&] {
        while (receivers_done < 2) {
            for (CNode* node : {p.out.get(), p.in.get()}) {
                CNodeStats stats;
                node->CopyStats(stats);
            }
            std::this_thread::yield();
        }
    };
    // std::ref is needed because std::thread copies its arguments. The first receiver runs on the
    // responder, so errors[0] reports messages sent by the initiator.
    std::thread threads[] = {
        std::thread{sender, std::ref(*p.out)},
        std::thread{sender, std::ref(*p.in)},
        std::thread{receiver, std::ref(*p.in), std::ref(errors[0])},
        std::thread{receiver, std::ref(*p.out), std::ref(errors[1])},
        std::thread{reader},
    };
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
    CNodeStats out_stats, in_stats;
    p.out->CopyStats(out_stats);
    p.in->CopyStats(in_stats);
    EXPECT_EQ(out_stats.m_send_bytes_total, in_stats.m_recv_bytes_total);
    // Both senders queue the same sequence, so the sent bytes per type match as well as the
    // totals.
    EXPECT_EQ(out_stats.mapSendBytesPerMsgType, in_stats.mapSendBytesPerMsgType);
    EXPECT_EQ(out_stats.mapSendBytesPerMsgType.at("inv"), in_stats.mapRecvBytesPerMsgType.at("inv"));
}

/** A message that carries its number in the wire size, the payload and the type. */
CReceivedNetMsg RecvQueueMsg(uint32_t id)
{
    // The payload has 0, 4, 8, 12 or 16 bytes, each group of four holding the number. Message 7
    // has 8 bytes with 7 written twice and a type of eight letters 'h'.
    std::vector<uint8_t> bytes(id % 5 * 4);
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) WriteLE32(bytes.data() + i, id);
    CReceivedNetMsg msg{DataStream{bytes}};
    msg.m_wire_size = id;
    // Some types too long for the string's inline buffer, so that moves hand over heap blocks.
    msg.m_type = std::string(1 + id % 20, char('a' + id % 26));
    return msg;
}

// Builds the expected message again from its number, so the model needs to store only ids. A slot
// reused or moved wrongly shows in at least one of the three fields.
void RecvQueueExpectMsg(const CReceivedNetMsg& msg, uint32_t id)
{
    const CReceivedNetMsg want = RecvQueueMsg(id);
    EXPECT_EQ(msg.m_wire_size, id);
    EXPECT_EQ(msg.m_type, want.m_type);
    EXPECT_EQ(msg.m_payload.str(), want.m_payload.str());
}

TEST(ReceivedMsgQueueTest, OrderAndStorageThroughInterleavedBatchesAndPolls)
{
    struct Case {
        std::string what;
        uint64_t max_batch;
        uint64_t max_polls;
        size_t backlog; // polls stop while no more messages wait
        int rounds;
    };
    // Polls per round up to about the batch size keep the handler level with the socket
    // thread; fewer let the queue grow, and bursts pass the storage that is kept. With a
    // backlog the queue never drains, so only compaction bounds its husks.
    const std::vector<Case> cases{
        {"trickle", 20, 24, 0, 2000},
        {"steady backlog", 40, 40, 200, 1500},
        {"handler lags", 100, 60, 0, 300},
        {"handler ahead", 30, 200, 0, 1000},
        {"bursts", 3000, 2500, 0, 30},
    };
    constexpr size_t KEPT = ReceivedMsgQueue::MAX_KEPT_SLOTS;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FastRandomContext rng{/*fDeterministic=*/true};
        // The same two roles as in a node: recv collects a batch on the socket side and process
        // holds what the handler takes.
        ReceivedMsgQueue recv, process;
        std::deque<uint32_t> model;
        uint32_t next_id{0};
        // The most messages that have waited at once in this case; the storage limit is measured
        // against it.
        size_t peak{0};
        // An ASSERT inside a lambda leaves only the lambda, so the loops around it carry on after
        // a failure.
        const auto poll = [&] {
            ASSERT_FALSE(model.empty());
            // The message is moved out before pop_front, as a handler takes it, so the slot that
            // is popped has already been emptied.
            RecvQueueExpectMsg(CReceivedNetMsg{std::move(process.front())}, model.front());
            process.pop_front();
            model.pop_front();
            ASSERT_EQ(process.size(), model.size());
        };
        for (int round = 0; round < c.rounds; ++round) {
            // RandomRange excludes its bound, hence the + 1. A batch may be 0, which also covers
            // splicing an empty queue.
            const uint64_t batch = rng.RandomRange(c.max_batch + 1);
            for (uint64_t i = 0; i < batch; ++i) {
                recv.push_back(RecvQueueMsg(next_id));
                model.push_back(next_id++);
            }
            // Moves the whole batch behind the messages already waiting and must leave recv empty
            // for the next round.
            process.splice_back(recv);
            ASSERT_TRUE(recv.empty());
            ASSERT_EQ(process.size(), model.size());
            peak = std::max(peak, model.size());
            // The storage the socket thread keeps for its next batch stays small.
            EXPECT_LE(recv.capacity(), KEPT);
            // Stops early when only the backlog remains, so the steady case never empties the
            // queue and old slots cannot be dropped just because it drained.
            for (uint64_t polls = rng.RandomRange(c.max_polls + 1); polls > 0 && model.size() > c.backlog; --polls) poll();
            // Taken messages leave husks behind; they may not pile up past the live ones.
            ASSERT_LE(process.capacity(), 4 * peak + KEPT) << round;
        }
        while (!model.empty()) poll();
        EXPECT_TRUE(process.empty());
        // After a full drain even the burst case, with up to 3000 messages in a batch, may keep
        // only the small fixed storage.
        EXPECT_LE(process.capacity(), KEPT);
        // A drained queue takes the next batch as it was.
        recv.push_back(RecvQueueMsg(next_id));
        process.splice_back(recv);
        RecvQueueExpectMsg(CReceivedNetMsg{std::move(process.front())}, next_id);
        process.pop_front();
        EXPECT_TRUE(process.empty());
    }
}

} // namespace
