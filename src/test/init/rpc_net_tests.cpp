// The network commands on an RPC node whose peers are real loopback connections: raw v1 peers
// whose bytes the test writes and reads, raw listeners the node connects out to, and a second
// node with its own peer manager. Each answer is checked against what the peers' bytes imply.
#include <test/init/rpc_answer_util.h>
#include <test/init/rpc_peer_side.h>
#include <test/init/rpc_test_node.h>
#include <test/net/addrman_tables.h>
#include <test/net/net_test_util.h>
#include <test/net/peerman_test_util.h>
#include <test/net/scripted_lookup.h>
#include <test/util/asmap_program.h>
#include <test/util/log_capture.h>

#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <common/args.h>
#include <local_address.h>
#include <net.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <netbase.h>
#include <rpc/net.h>
#include <rpc/server.h>
#include <serialize.h>
#include <streams.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace rpc_net_tests {
using peerman_test::VersionFields;
using peerman_test::WirePeer;
using rpc_test::Err;
using rpc_test::Json;
using rpc_test::PeerSide;
using rpc_test::PeerSideOptions;
using rpc_test::RpcNodeOptions;
using rpc_test::RpcTestNode;

// Tests whose answers hold times set the mock clock to this second and then move it by hand. Ages,
// offsets and ban ends can so be checked as exact sums such as NOW + 86400, not as ranges. The
// clock stays where it is put, so a test that needs time to pass has to call SetMockTime again.
constexpr int64_t NOW{1'700'000'000};
/** A call's parameters and its whole answer. */
struct CallRow {
    // The JSON text of the argument array, brackets included.
    std::string params;
    // The answer as Answer() gives it: the result's JSON text, or for a refusal the text Err()
    // builds from code and message. Tables of these rows run from top to bottom, and a row may
    // rely on what an earlier one changed.
    std::string answer;
};

// One text stands for a missing connection manager and for a missing peer manager, so a test can
// tell the two apart only by which one it took away.
const std::string P2P_DISABLED{Err(-31, "Error: Peer-to-peer functionality missing or disabled")};

/** An RPC node and its peer side. */
struct NetNode {
    explicit NetNode(PeerSideOptions options = {}, RpcNodeOptions node_options = RpcNodeOptions::Genesis())
        : node{std::move(node_options)}, side{node, std::move(options)}
    {
    }
    // side is built from node, so node must stay declared first: members are initialised in
    // declaration order and destroyed in reverse, whatever the initialiser list says.
    RpcTestNode node;
    PeerSide side;

    // Answer gives a refusal as text to compare with Err(), so rows that expect an error go
    // through it. Result gives the value itself, for tests that look at single fields.
    std::string Answer(const std::string& method, const std::string& params = "[]") const { return rpc_test::Answer(node, method, params); }
    UniValue Result(const std::string& method, const std::string& params = "[]") const { return node.Call(method, Json(params)); }
    /** getpeerinfo's object of the peer, or null. */
    UniValue PeerInfo(NodeId id) const
    {
        // The answer is kept in a local because getValues() returns a reference into it; looping
        // over a temporary's values would leave the loop with a dangling reference. Each call asks
        // the node anew, so a caller inside a StepUntil condition sees the present state.
        const UniValue peers{Result("getpeerinfo")};
        for (const UniValue& peer : peers.getValues()) {
            if (peer["id"].getInt<NodeId>() == id) return peer;
        }
        // Members of a null value read as null too, so an isNull() check would also pass for a
        // peer that is not there. Callers therefore assert the handshake's id first, or read a
        // field that must have a value.
        return {};
    }
    CConnman& Connman() const { return side.Connman(); }
};

/** The bytes the raw peer read, per message type, frames whole. */
std::map<std::string, uint64_t> ReadPerType(WirePeer& peer)
{
    // Takes in what has arrived up to now. The counts then cover the frames the reader holds, so
    // frames dropped by an earlier Clear() are not among them.
    peer.Poll();
    std::map<std::string, uint64_t> out;
    // A v1 frame has a 24-byte header: 4 of magic, 12 of type, 4 of length and 4 of checksum. An
    // empty verack thus counts 24 bytes, and a ping with its 8-byte nonce 32.
    for (const peerman_test::Frame& f : peer.Reader().Frames()) out[f.type] += 24 + f.payload.size();
    return out;
}

std::string ObjectText(const std::map<std::string, uint64_t>& counts)
{
    UniValue obj{UniValue::VType::Object};
    // pushKV keeps insertion order and the map is sorted by type, so the text has its keys in byte
    // order: "*other*", then "verack", then "version". The comparison with a command's text holds
    // only if the command lists them in that order as well.
    for (const auto& [type, bytes] : counts) obj.pushKV(type, bytes);
    return obj.write();
}

uint64_t Sum(const std::map<std::string, uint64_t>& counts)
{
    // Each byte on a v1 connection belongs to exactly one frame, so the per-type counts add up to
    // the connection's total. That lets one map check both the per-message fields and the plain
    // byte counters.
    uint64_t total{0};
    for (const auto& [type, bytes] : counts) total += bytes;
    return total;
}

/** A listening socket on ip: the far end of the node's outbound connections. */
class RawListener
{
public:
    explicit RawListener(const std::string& ip) : m_ip{ip}
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which makes bind choose a free one. Several
        // listeners can so live in one process without agreeing on ports.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        // From here on the kernel completes incoming connections by itself and queues them. The
        // node's connect can therefore succeed before the test calls Accept, which lets both ends
        // run on a single thread.
        EXPECT_EQ(listen(m_fd, 8), 0);
        socklen_t len{sizeof(addr)};
        // Reads back the port that bind chose; Address() would otherwise end in ":0".
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        timeval tv{10, 0}; // a safety net against a hung test, never part of a check
        // On a listening socket the receive timeout also bounds accept4, so Accept gives up after
        // 10 s when the node never connected.
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    // The object owns its descriptor, which is why copying is deleted below: two copies would
    // close the same number twice.
    ~RawListener() { close(m_fd); }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    // The same text serves as the command's argument and, later, as the key by which the node's
    // connection is found. It suits IPv4 only, as no brackets are put round the address.
    std::string Address() const { return m_ip + ":" + std::to_string(m_port); }
    /** The connection the node made, which it already completed (loopback connects at once). */
    std::unique_ptr<WirePeer> Accept() const
    {
        // Takes the oldest queued connection. A timeout or an error gives -1, which is recorded as
        // a failure but does not stop the test; the handshake that follows then cannot succeed.
        const int fd{accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)};
        EXPECT_GE(fd, 0);
        return std::make_unique<WirePeer>(fd);
    }

private:
    std::string m_ip;
    int m_fd{-1};
    uint16_t m_port{0};
};

/** The raw end of an outbound connection answers the node's version; the node's id for it. */
NodeId OutboundHandshake(const NetNode& n, WirePeer& peer, const std::string& address)
{
    // On an outbound connection the node speaks first, so the raw end waits for its version before
    // it answers. Each failure on the way gives -1, which callers can tell from a real id because
    // ids start at 0.
    if (!n.side.StepUntil([&] { return peer.Has("version"); })) return -1;
    peer.Send("version", VersionFields{}.Payload());
    peer.Send("verack");
    // The address must be the text the connection was opened with. For a peer added by host name
    // that is the name with its port, not the address the name led to.
    CNode* node{connman_test::FindNode(n.Connman(), address)};
    if (!node || !n.side.StepUntil([&] { return node->m_successfully_connected.load(); })) return -1;
    return node->GetId();
}

/** One pass of the connection manager's added-node connections, run on the test's thread. */
void AddedNodePass(const NetNode& n)
{
    // The pass needs a semaphore of manual slots. A new one has all its slots free, so the grant
    // taken from it below cannot block the test's only thread; the semaphore has to be in place
    // before that grant is made.
    connman_test::ManualSlotsOwner(n.Connman()) = std::make_unique<CCountingSemaphore>(MAX_MANUAL_CONNECTIONS);
    // With no pause between attempts the pass returns without waiting on the clock.
    connman_test::SetAddedNodeAttemptPause(n.Connman(), std::chrono::milliseconds{0});
    CSemaphoreGrant grant{*connman_test::ManualSlotsOwner(n.Connman())};
    connman_test::AddedConnectionsPass(n.Connman(), grant);
}

/** The first 104 bits of the IPv4-mapped form of first.0.0.0/8. */
std::vector<bool> V4Prefix(uint8_t first)
{
    // 80 zero bits and 16 one bits are the prefix ::ffff:0:0/96, under which IPv4 addresses stand
    // in the map. The 8 bits of the first octet bring the length to 104.
    std::vector<bool> prefix(80, false);
    prefix.insert(prefix.end(), 16, true);
    // The highest bit goes first, as a prefix is matched from the front of the address: 50 gives
    // 00110010 and 127 gives 01111111.
    for (int b = 7; b >= 0; --b) prefix.push_back((first >> b) & 1);
    return prefix;
}

std::string CompactString(const std::string& bytes)
{
    // Serialising a string writes its length as a compact size and then its bytes. "ASCII text"
    // becomes 0a and ten bytes, 256 bytes get the prefix fd 00 01, and an empty string becomes the
    // single byte 00. This last one is not the same as an empty payload, which has no length at
    // all.
    DataStream s;
    s << bytes;
    return std::string{reinterpret_cast<const char*>(s.data()), s.size()};
}

// The table: twenty rows, sixteen listed by help and four hidden ones reachable by name;
// argument counts and types refused before a body runs, also where the body would fail.
TEST(RpcNet, TableHelpAndRefusals)
{
    // A table of its own holds nothing but the network commands, so the lists below can be
    // compared whole. The process-wide tableRPC, used further down for the usage texts, may hold
    // others.
    CRPCTable table;
    RegisterNetRPCCommands(table);
    std::vector<std::string> names{table.listCommands()};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"addconnection", "addnode", "addpeeraddress", "askvkivinfo", "clearbanned",
                                               "disconnectnode", "getaddednodeinfo", "getaddrmaninfo", "getconnectioncount",
                                               "getnettotals", "getnetworkinfo", "getnodeaddresses", "getpeerinfo",
                                               "getrawaddrman", "listbanned", "listvkivinfo", "ping", "sendmsgtopeer",
                                               "setban", "setnetworkactive"}));
    const RpcTestNode node{RpcNodeOptions::Genesis()};
    const JSONRPCRequest request{node.Request("help")};
    const std::string help{table.help("", request)};
    std::vector<std::string> listed;
    for (const std::string& line : SplitString(help, '\n')) {
        // Blank lines and category headings such as "== Network ==" are not commands.
        if (line.empty() || line.starts_with("==")) continue;
        // The command's name is the line's first word. For a command without arguments find()
        // returns npos, and substr then takes the whole line.
        listed.push_back(line.substr(0, line.find(' ')));
    }
    EXPECT_TRUE(help.starts_with("== Network ==\n")) << help;
    // The names absent here but present in the list above are addconnection, addpeeraddress,
    // getrawaddrman and sendmsgtopeer. A new command must be entered in the list above, and here
    // too unless it is hidden.
    EXPECT_EQ(listed, (std::vector<std::string>{"addnode", "askvkivinfo", "clearbanned", "disconnectnode", "getaddednodeinfo",
                                                "getaddrmaninfo", "getconnectioncount", "getnettotals", "getnetworkinfo",
                                                "getnodeaddresses", "getpeerinfo", "listbanned", "listvkivinfo", "ping",
                                                "setban", "setnetworkactive"}));
    // Asking for a hidden command by name still gives its usage text.
    EXPECT_TRUE(table.help("addconnection", request).starts_with("addconnection \"address\" \"connection_type\" v2transport\n"));

    // No networking at all: the body would say -31; the framework speaks first.
    const auto usage{[&](const std::string& name) { return Err(-1, tableRPC.help(name, request)); }};
    EXPECT_EQ(rpc_test::Answer(node, "getconnectioncount", "[1]"), usage("getconnectioncount"));
    EXPECT_EQ(rpc_test::Answer(node, "setban", "[\"1.2.3.4\"]"), usage("setban"));
    EXPECT_EQ(rpc_test::Answer(node, "addnode", "[1,\"add\"]"), rpc_test::WrongType(1, "node", "number", "string"));
    // Positions count from 1, so the number sent as a string is argument 2. The row above shows
    // the same for argument 1.
    EXPECT_EQ(rpc_test::Answer(node, "disconnectnode", "[\"\",\"1\"]"), rpc_test::WrongType(2, "nodeid", "string", "number"));
    // With valid arguments the call gets as far as the body, which shows that the missing
    // component would have been the answer in the rows above too.
    EXPECT_EQ(rpc_test::Answer(node, "getconnectioncount", "[]"), P2P_DISABLED);
}

// Each command's refusal for a missing component, and getnetworkinfo's keys with each
// component taken away (the documented keys it then leaves out need the result check off).
TEST(RpcNet, MissingComponents)
{
    RpcNodeOptions options{RpcNodeOptions::Genesis()};
    options.args = {{"-rpcdoccheck", "0"}};
    NetNode n{{}, options};
    node::NodeContext& ctx{n.node.m_context};
    // The joined keys check order as well as presence. They are read again after each component is
    // taken away, so what is gone from the list shows which component the fields came from.
    const auto keys{[&] {
        std::vector<std::string> out{n.Result("getnetworkinfo").getKeys()};
        return Join(out, ",");
    }};
    EXPECT_EQ(keys(), "version,subversion,protocolversion,localservices,localservicesnames,localrelay,timeoffset,networkactive,"
                      "connections,connections_in,connections_out,networks,relayfee,incrementalfee,localaddresses,warnings");
    // The components move into locals and are not destroyed, as they are needed again at the end.
    // They go one at a time, so each block sees the effect of one more loss.
    std::unique_ptr<PeerManager> peerman{std::move(ctx.peerman)};
    for (const char* method : {"ping", "getpeerinfo", "listvkivinfo"}) EXPECT_EQ(n.Answer(method), P2P_DISABLED) << method;
    EXPECT_EQ(n.Answer("getconnectioncount"), "0");
    // Without the peer manager only localrelay and timeoffset are gone; the connection counts come
    // from the connection manager.
    EXPECT_EQ(keys(), "version,subversion,protocolversion,localservices,localservicesnames,networkactive,"
                      "connections,connections_in,connections_out,networks,relayfee,incrementalfee,localaddresses,warnings");
    std::unique_ptr<CConnman> connman{std::move(ctx.connman)};
    // The arguments are well-formed on purpose: a bad count or type would be refused by the
    // framework before the body could notice what is missing.
    const std::vector<std::pair<std::string, std::string>> rows{
        {"getconnectioncount", "[]"}, {"getpeerinfo", "[]"}, {"addnode", "[\"1.2.3.4\",\"add\"]"},
        {"disconnectnode", "[\"1.2.3.4:1\"]"}, {"getaddednodeinfo", "[]"}, {"getnettotals", "[]"},
        {"setnetworkactive", "[true]"}, {"getnodeaddresses", "[]"}, {"askvkivinfo", "[\"1.2.3.4:1\"]"},
        {"addconnection", "[\"1.2.3.4:1\",\"feeler\",false]"}, {"sendmsgtopeer", "[0,\"ping\",\"\"]"}, {"getrawaddrman", "[]"},
    };
    for (const auto& [method, params] : rows) EXPECT_EQ(n.Answer(method, params), P2P_DISABLED) << method;
    // The connection manager takes the local services, networkactive and the three connection
    // counts with it.
    EXPECT_EQ(keys(), "version,subversion,protocolversion,networks,relayfee,incrementalfee,localaddresses,warnings");
    std::unique_ptr<AddrMan> addrman{std::move(ctx.addrman)};
    const std::string no_addrman{Err(-31, "Error: Address manager functionality missing or disabled")};
    // getrawaddrman needs both managers and answered for the connection manager a moment ago. With
    // both gone it names the address manager, so that is the one it looks for first.
    for (const char* method : {"getaddrmaninfo", "getrawaddrman"}) EXPECT_EQ(n.Answer(method), no_addrman) << method;
    EXPECT_EQ(n.Answer("addpeeraddress", "[\"1.2.3.4\",1]"), no_addrman);
    std::unique_ptr<BanMan> banman{std::move(ctx.banman)};
    const std::string no_banman{Err(-20, "Error: Ban database not loaded")};
    EXPECT_EQ(n.Answer("setban", "[\"1.2.3.4\",\"add\"]"), no_banman);
    EXPECT_EQ(n.Answer("listbanned"), no_banman);
    EXPECT_EQ(n.Answer("clearbanned"), no_banman);
    // The command word is read before the ban manager is looked for.
    EXPECT_EQ(n.Answer("setban", "[\"1.2.3.4\",\"ADD\"]"), Err(-1, tableRPC.help("setban", n.node.Request("help"))));
    std::unique_ptr<CTxMemPool> pool{std::move(ctx.mempool)};
    // The two fees come from the mempool. What is left needs none of the components taken away.
    EXPECT_EQ(keys(), "version,subversion,protocolversion,networks,localaddresses,warnings");
    // The node outlives these locals, so each component goes back before the test ends. Otherwise
    // the locals would destroy them while the node and its peer side still exist.
    ctx.mempool = std::move(pool);
    ctx.banman = std::move(banman);
    ctx.addrman = std::move(addrman);
    ctx.connman = std::move(connman);
    ctx.peerman = std::move(peerman);
}

// A raw inbound peer's own bytes: services bits 0, 3, 10 and 24, a start height, a clock 7 s
// ahead, the frames it wrote and read, an unknown type, and its ping answered 3 s late.
TEST(RpcNet, RawInboundPeerAsItsBytesSay)
{
    SetMockTime(NOW);
    NetNode n;
    EXPECT_EQ(n.Answer("getconnectioncount"), "0");
    EXPECT_EQ(n.Answer("getpeerinfo"), "[]");
    WirePeer peer{"127.0.0.2", n.side.Port()};
    VersionFields fields;
    // The sum is 0x1 + 0x8 + 0x400 + 0x1000000 = 0x1000409, shown below as 16 hex digits. Bit 24
    // has no name, so it tests the UNKNOWN[2^24] form.
    fields.services = (uint64_t{1} << 0) | (uint64_t{1} << 3) | (uint64_t{1} << 10) | (uint64_t{1} << 24);
    fields.start_height = 1234;
    fields.time = NOW + 7;
    // This is where the peer says it sees the node. addrlocal must repeat it with port 8343, while
    // addrbind shows the port the socket is really bound to.
    fields.receiver_addr = peerman_test::MappedV4("127.0.0.1");
    fields.receiver_port = 8343;
    const NodeId id{n.side.Handshake(peer, fields)};
    ASSERT_GE(id, 0);
    peer.Send("zzz", "hello");
    // The node sends no reply to an unknown type that the test could wait for, so the wait is on
    // the receive counter itself.
    ASSERT_TRUE(n.side.StepUntil([&] {
        std::vector<CNodeStats> stats;
        n.Connman().GetNodeStats(stats);
        return stats.size() == 1 && stats[0].mapRecvBytesPerMsgType.at(NET_MESSAGE_TYPE_OTHER) > 0;
    }));
    // "zzz" is not a known type and is counted under *other*: a header of 24 bytes plus the 5 of
    // "hello" make 29. The verack is a bare header.
    const std::map<std::string, uint64_t> written{
        {"*other*", 24 + 5}, {"verack", 24}, {"version", 24 + fields.Payload().size()}};
    // Nothing steps the node between this read and the questions below, so it cannot send more in
    // the meantime and both ends count the same bytes.
    const std::map<std::string, uint64_t> read{ReadPerType(peer)};

    UniValue info{n.PeerInfo(id)};
    EXPECT_EQ(info["addr"].get_str(), "127.0.0.2:" + std::to_string(peer.LocalPort()));
    EXPECT_EQ(info["addrbind"].get_str(), "127.0.0.1:" + std::to_string(n.side.Port()));
    EXPECT_EQ(info["addrlocal"].get_str(), "127.0.0.1:8343");
    EXPECT_EQ(info["network"].get_str(), "not_publicly_routable");
    EXPECT_TRUE(info["mapped_as"].isNull());
    EXPECT_EQ(info["services"].get_str(), "0000000001000409");
    EXPECT_EQ(info["servicesnames"].write(), R"(["NETWORK","WITNESS","NETWORK_LIMITED","UNKNOWN[2^24]"])");
    EXPECT_EQ(info["timeoffset"].getInt<int>(), 7);
    EXPECT_EQ(info["startingheight"].getInt<int>(), 1234);
    EXPECT_EQ(info["bytesrecv_per_msg"].write(), ObjectText(written));
    EXPECT_EQ(info["bytessent_per_msg"].write(), ObjectText(read));
    EXPECT_EQ(info["bytesrecv"].getInt<uint64_t>(), Sum(written));
    EXPECT_EQ(info["bytessent"].getInt<uint64_t>(), Sum(read));
    EXPECT_EQ(info["version"].getInt<int>(), PROTOCOL_VERSION);
    EXPECT_EQ(info["subver"].get_str(), "/test:1.0/");
    EXPECT_EQ(info["conntime"].getInt<int64_t>(), NOW);
    EXPECT_EQ(info["lastrecv"].getInt<int64_t>(), NOW);
    EXPECT_TRUE(info["inbound"].get_bool());
    EXPECT_EQ(info["connection_type"].get_str(), "inbound");
    EXPECT_EQ(info["transport_protocol_type"].get_str(), "v1");
    EXPECT_EQ(info["session_id"].get_str(), "");
    EXPECT_EQ(info["permissions"].write(), "[]");
    EXPECT_EQ(info["inflight"].write(), "[]");
    UniValue totals{n.Result("getnettotals")};
    // With a single peer since the start the node's totals must equal that peer's counts.
    EXPECT_EQ(totals["totalbytesrecv"].getInt<uint64_t>(), Sum(written));
    EXPECT_EQ(totals["totalbytessent"].getInt<uint64_t>(), Sum(read));

    // The handshake's ping waits; answered 3 s later it gives the ping times.
    EXPECT_TRUE(info["pingtime"].isNull());
    EXPECT_TRUE(info["minping"].isNull());
    // The ping was sent at NOW, so moving the clock by 3 s makes the wait exactly 3.0 before any
    // answer has come.
    SetMockTime(NOW + 3);
    EXPECT_EQ(n.PeerInfo(id)["pingwait"].get_real(), 3.0);
    // A pong counts only if it repeats the ping's nonce, so the payload is copied from the ping
    // the node sent.
    peer.Send("pong", peer.Reader().Find("ping")->payload);
    ASSERT_TRUE(n.side.StepUntil([&] { return !n.PeerInfo(id)["pingtime"].isNull(); }));
    info = n.PeerInfo(id);
    EXPECT_EQ(info["pingtime"].get_real(), 3.0);
    EXPECT_EQ(info["minping"].get_real(), 3.0);
    EXPECT_TRUE(info["pingwait"].isNull());
    // ping asks for another at the next send pass.
    EXPECT_EQ(n.Answer("ping"), "null");
    // The count is looked at first and the socket polled only if the second ping is not there yet.
    // The comma expression polls, then yields the new count.
    ASSERT_TRUE(n.side.StepUntil([&] { return peer.Reader().Count("ping") == 2 || (peer.Poll(), peer.Reader().Count("ping") == 2); }));
    // The second ping left at NOW + 3, so one second later its wait is 1.0.
    SetMockTime(NOW + 4);
    EXPECT_EQ(n.PeerInfo(id)["pingwait"].get_real(), 1.0);

    // A connection the manager holds but the peer manager never set up is counted only.
    int fds[2];
    // A socket pair gives the connection a real descriptor without a listener or a handshake. The
    // far end is closed at once, as nothing is exchanged over it.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    CNode* bare{connman_test::AddNode(n.Connman(), [&](NodeId new_id) {
        return new CNode(new_id, std::make_shared<Sock>(fds[0]), CAddress{CService{net_test::IP("127.0.0.3"), 1}, NODE_NONE}, 0, 0,
                         CAddress{}, "127.0.0.3:1", ConnectionType::INBOUND, false);
    })};
    EXPECT_EQ(n.Answer("getconnectioncount"), "2");
    EXPECT_EQ(n.Result("getpeerinfo").size(), 1u);
    EXPECT_EQ(n.Result("listvkivinfo").size(), 1u);
    // Set up after all, so that the manager's end can finalise it.
    n.node.m_context.peerman->InitializeNode(*bare, NODE_NONE);
}

// What the listening socket decides: -whitebind permissions, an onion target, an AS map.
TEST(RpcNet, ListeningSocketAndAsMap)
{
    SetMockTime(NOW);
    struct Row {
        PeerSideOptions options;
        // The getpeerinfo field the row looks at.
        std::string key;
        // The field's JSON text, so a string has its quotes and a missing field reads as null.
        std::string want;
    };
    PeerSideOptions white;
    // The noban permission brings download with it, so the answer lists three names though two are
    // set here.
    white.listen_perms = NetPermissionFlags::NoBan | NetPermissionFlags::Mempool;
    PeerSideOptions onion;
    onion.onion_bind = true;
    PeerSideOptions asmap;
    // The map does cover 127/8. The null expected for the loopback peer therefore comes from its
    // address not being routable, not from a gap in the map. The 50/8 entry serves the address
    // manager's part below.
    asmap.asmap = test_util::ProgramFromPrefixes({{V4Prefix(127), 64512}, {V4Prefix(50), 64500}}).bits;
    const std::vector<Row> rows{
        {white, "permissions", R"(["noban","mempool","download"])"},
        {onion, "network", R"("onion")"},
        // Loopback peers are not publicly routable: no AS whatever the map says.
        {asmap, "mapped_as", "null"},
        {{}, "mapped_as", "null"},
    };
    for (const Row& row : rows) {
        // Each row needs a node of its own, as the options take effect when the node and its
        // listening socket are made.
        NetNode n{row.options};
        WirePeer peer{"127.0.0.2", n.side.Port()};
        const NodeId id{n.side.Handshake(peer)};
        ASSERT_GE(id, 0);
        EXPECT_EQ(n.PeerInfo(id)[row.key].write(), row.want) << row.key;
    }
    // The address manager's entries are: an address and a source of 50/8 each have their AS.
    const NetNode n{asmap};
    const CNetAddr source{net_test::IP("50.9.9.9")};
    const auto at{[](int64_t t) { return NodeSeconds{std::chrono::seconds{t}}; }};
    ASSERT_TRUE(n.node.m_context.addrman->Add({CAddress{CService{net_test::IP("50.1.2.3"), 8343}, NODE_NETWORK, at(NOW)},
                                               CAddress{CService{net_test::IP("60.1.2.3"), 8343}, NODE_NETWORK, at(NOW)}},
                                              source));
    std::map<std::string, std::string> mapped;
    const UniValue raw{n.Result("getrawaddrman")};
    for (const std::string& key : raw["new"].getKeys()) {
        const UniValue& entry{raw["new"][key]};
        mapped[entry["address"].get_str()] = entry["mapped_as"].write() + " " + entry["source_mapped_as"].write();
    }
    EXPECT_EQ(mapped, (std::map<std::string, std::string>{{"50.1.2.3", "64500 64500"}, {"60.1.2.3", "null 64500"}}));
}

// Outbound connections of each type to raw listeners and, over v2, to a second node, whose
// session id both ends report alike.
TEST(RpcNet, OutboundTypesAndTheV2SessionId)
{
    SetMockTime(NOW);
    PeerSideOptions options;
    options.services = peerman_test::NODE_SERVICES;
    options.outbound_slots = 8;
    NetNode n{options};
    struct Row {
        std::string ip;
        std::string call;
        std::string type;
    };
    const std::vector<Row> rows{
        {"127.0.0.11", "addconnection", "outbound-full-relay"},
        {"127.0.0.12", "addconnection", "block-relay-only"},
        {"127.0.0.13", "addnode", "manual"},
    };
    for (const Row& row : rows) {
        const RawListener listener{row.ip};
        const std::string address{listener.Address()};
        // The last argument turns v2 transport off for both commands, because the raw far end
        // reads and writes plain v1 frames. The quotes are placed by hand, so the address must
        // hold nothing that JSON would need escaped.
        const std::string params{row.call == "addnode" ? "[\"" + address + "\",\"onetry\",false]" : "[\"" + address + "\",\"" + row.type + "\",false]"};
        const std::string answer{n.Answer(row.call, params)};
        EXPECT_EQ(answer, row.call == "addnode" ? "null" : R"({"address":")" + address + R"(","connection_type":")" + row.type + "\"}");
        // The call above has already made the connection, so it is waiting in the listener's queue
        // by now.
        const std::unique_ptr<WirePeer> far{listener.Accept()};
        const NodeId id{OutboundHandshake(n, *far, address)};
        ASSERT_GE(id, 0) << row.type;
        const UniValue info{n.PeerInfo(id)};
        EXPECT_EQ(info["connection_type"].get_str(), row.type);
        EXPECT_FALSE(info["inbound"].get_bool());
        EXPECT_EQ(info["addr"].get_str(), address);
        // Transactions are relayed with full-relay and manual peers but not with a
        // block-relay-only one.
        EXPECT_EQ(info["relaytxes"].get_bool(), row.type != "block-relay-only") << row.type;
    }
    // A onetry peer is manual but not an added node.
    EXPECT_EQ(n.Answer("getaddednodeinfo"), "[]");

    PeerSideOptions other_options;
    // The second node listens on another loopback address, so the two nodes' addresses cannot be
    // confused in the lookup below.
    other_options.ip = "127.0.0.31";
    other_options.services = peerman_test::NODE_SERVICES;
    other_options.seed = 91;
    const NetNode other{other_options};
    const std::string address{"127.0.0.31:" + std::to_string(other.side.Port())};
    EXPECT_EQ(n.Answer("addconnection", "[\"" + address + "\",\"outbound-full-relay\",true]"),
              R"({"address":")" + address + R"(","connection_type":"outbound-full-relay"})");
    CNode* out{connman_test::FindNode(n.Connman(), address)};
    ASSERT_NE(out, nullptr);
    // The far node knows the connection under an ephemeral port, so it is looked for by its
    // inbound side and a finished handshake, not by address.
    const auto connected{[](const NetNode& side) {
        const std::vector<CNode*> nodes{connman_test::Nodes(side.Connman())};
        return std::any_of(nodes.begin(), nodes.end(), [](const CNode* node) { return node->m_successfully_connected.load() && node->IsInboundConn(); });
    }};
    // Both nodes have to be stepped: the v2 key exchange and the version handshake need answers
    // from each side, and a node that is not stepped neither reads nor writes.
    ASSERT_TRUE(n.side.StepUntil([&] { return out->m_successfully_connected.load() && connected(other); }, {&other.side}));
    const UniValue info{n.PeerInfo(out->GetId())};
    EXPECT_EQ(info["transport_protocol_type"].get_str(), "v2");
    const UniValue far{other.Result("getpeerinfo")};
    ASSERT_EQ(far.size(), 1u);
    EXPECT_EQ(far[0]["transport_protocol_type"].get_str(), "v2");
    // A v2 session id is 32 bytes, thus 64 hex digits. Equal ids show that both ends derived the
    // same keys; v1 peers report an empty text instead.
    EXPECT_EQ(info["session_id"].get_str().size(), 64u);
    EXPECT_TRUE(IsHex(info["session_id"].get_str()));
    EXPECT_EQ(info["session_id"].get_str(), far[0]["session_id"].get_str());
}

// The info text: the raw peer reads the request's payload 00; its answers of every form, the
// ill-formed ones listed as valid UTF-8 the way a replacing decoder reads them, an over-long
// one kept out and an empty payload ignored; and the peers the request cannot reach.
TEST(RpcNet, InfoTextFromARawPeer)
{
    SetMockTime(NOW);
    NetNode n;
    EXPECT_EQ(n.Answer("listvkivinfo"), "[]");
    // This peer sends its version but no verack. The node's verack shows that the node has handled
    // the version, while the handshake remains unfinished for the rest of the test.
    WirePeer early{"127.0.0.3", n.side.Port()};
    early.Send("version", VersionFields{}.Payload());
    ASSERT_TRUE(n.side.StepUntil([&] { return early.Has("verack"); }));
    const std::string early_addr{"127.0.0.3:" + std::to_string(early.LocalPort())};
    WirePeer peer{"127.0.0.2", n.side.Port()};
    const NodeId id{n.side.Handshake(peer)};
    ASSERT_GE(id, 0);
    const std::string addr{"127.0.0.2:" + std::to_string(peer.LocalPort())};
    const std::string not_found{Err(-29, "Node not found")};
    // The three misses differ: an address without its port, the right peer written as an
    // IPv4-mapped address, and a peer whose handshake is not finished. A match needs the address
    // text exactly as getpeerinfo shows it.
    for (const std::string& wrong : {std::string{"127.0.0.2"}, "::ffff:127.0.0.2:" + std::to_string(peer.LocalPort()), early_addr}) {
        EXPECT_EQ(n.Answer("askvkivinfo", "[\"" + wrong + "\"]"), not_found) << wrong;
    }
    // The peer in its handshake is listed all the same.
    EXPECT_EQ(n.Result("listvkivinfo").size(), 2u);

    peerman_test::LogLines log;
    EXPECT_EQ(n.Answer("askvkivinfo", "[\"" + addr + "\"]"),
              R"({"id":)" + std::to_string(id) + R"(,"addr":")" + addr + R"(","status":"Request sent. Use listvkivinfo to check for response."})");
    ASSERT_TRUE(n.side.StepUntil([&] { return peer.Has("askvkivinfo"); }));
    // The length is given because a string built from the literal "\0" alone would stop at the
    // zero byte and be empty.
    EXPECT_EQ(peer.Reader().Find("askvkivinfo")->payload, std::string(1, '\0'));
    EXPECT_EQ(log.Count(strprintf("sending askvkivinfo to peer=%d (%s)", id, addr)), 1u);

    // The entry is picked by id since the half-connected peer is listed too. "(absent)" keeps a
    // missing entry apart from a peer whose text is empty.
    const auto listed{[&] {
        const UniValue entries{n.Result("listvkivinfo")};
        for (const UniValue& entry : entries.getValues()) {
            if (entry["id"].getInt<NodeId>() == id) return entry["vkivinfo"].get_str();
        }
        return std::string{"(absent)"};
    }};
    const auto answer{[&](const std::string& payload, const std::string& want) {
        peer.Send("sendvkivinfo", payload);
        // One peer's messages are handled in the order sent. The ping is needed because an ignored
        // answer leaves no trace, and the test would otherwise look at the listing too early.
        peer.Send("ping", std::string(8, '\x42'));
        // The pong for the ping that follows says the answer was handled.
        const size_t pongs{peer.Reader().Count("pong")};
        ASSERT_TRUE(n.side.StepUntil([&] { return (peer.Poll(), peer.Reader().Count("pong") > pongs); }));
        const std::string text{n.Answer("listvkivinfo")};
        // ValidUtf8 leaves well-formed text as it is, so equality means that the whole answer is
        // valid UTF-8, not just this peer's entry.
        EXPECT_EQ(ValidUtf8(text), text) << HexStr(payload);
        EXPECT_EQ(listed(), want) << HexStr(payload);
    }};
    struct Row {
        std::string sent_hex;
        std::string listed_hex;
    };
    // efbfbd is the replacement character U+FFFD. A truncated but valid start such as e282 becomes
    // one of them; bytes that can start nothing are replaced one by one, so the surrogate eda080
    // gives three and f4908080, beyond U+10FFFF, gives four. In 41e2824142 the broken start is
    // replaced and the 41 after it is kept. Control bytes pass unchanged.
    const std::vector<Row> rows{
        {HexStr(std::string{"ASCII text"}), HexStr(std::string{"ASCII text"})},
        {"c3a9e282acf09f9880", "c3a9e282acf09f9880"},
        {"80", "efbfbd"},
        {"e282", "efbfbd"},
        {"c0af", "efbfbdefbfbd"},
        {"eda080", "efbfbdefbfbdefbfbd"},
        {"f4908080", "efbfbdefbfbdefbfbdefbfbd"},
        {"ff", "efbfbd"},
        {"001b0a", "001b0a"},
        {"41e2824142", "41efbfbd4142"},
    };
    for (const Row& row : rows) {
        // The rows are in hex because several hold bytes that are not text; converting them here
        // keeps source and failure messages readable.
        const std::vector<uint8_t> sent{ParseHex(row.sent_hex)}, want{ParseHex(row.listed_hex)};
        answer(CompactString({sent.begin(), sent.end()}), {want.begin(), want.end()});
    }
    // 256 bytes is the longest text that is listed. The checks from here depend on their order:
    // the text stays through the 257-byte answer and the empty payload, which shows that both were
    // ignored, and only a well-formed empty string replaces it.
    const std::string full(256, 'v');
    answer(CompactString(full), full);
    answer(CompactString(std::string(257, 'w')), full);
    answer("", full);
    answer(CompactString(""), "");
}

// Node A asks node B, both with real peer managers; B's own text reaches A's listing.
TEST(RpcNetInfoText, AnotherNodesTextReachesTheListing)
{
    SetMockTime(NOW);
    // The text is a process-wide variable, so it is saved here and put back once the inner scope
    // has ended both nodes. Later tests would otherwise run with B's text.
    const std::string saved{strVkivinfo};
    strVkivinfo = "operator of B";
    {
        NetNode n;
        PeerSideOptions other_options;
        other_options.ip = "127.0.0.31";
        other_options.seed = 93;
        const NetNode other{other_options};
        // B opens the connection, so the peer is inbound for A, and A can ask only for the address
        // it sees.
        EXPECT_EQ(other.Answer("addnode", "[\"127.0.0.1:" + std::to_string(n.side.Port()) + "\",\"onetry\"]"), "null");
        // Each end finishes its handshake at its own time, so the wait is for both flags; only a
        // finished peer can be asked.
        ASSERT_TRUE(n.side.StepUntil([&] {
            const std::vector<CNode*> nodes{connman_test::Nodes(n.Connman())};
            const std::vector<CNode*> far{connman_test::Nodes(other.Connman())};
            return nodes.size() == 1 && nodes[0]->m_successfully_connected.load() && far.size() == 1 &&
                   far[0]->m_successfully_connected.load();
        }, {&other.side}));
        // B's end has an ephemeral port, so the address to ask is taken from A's own list of
        // peers.
        const UniValue peer{n.Result("getpeerinfo")[0]};
        n.Result("askvkivinfo", "[\"" + peer["addr"].get_str() + "\"]");
        EXPECT_TRUE(n.side.StepUntil([&] { return n.Result("listvkivinfo")[0]["vkivinfo"].get_str() == "operator of B"; }, {&other.side}));
    }
    strVkivinfo = saved;
}

// addnode's and disconnectnode's refusals, each leaving the list and the peers as they were;
// an added node connected by the manager's pass; a disconnection by text and by id.
TEST(RpcNet, ManualConnections)
{
    SetMockTime(NOW);
    NetNode n;
    const std::string help{Err(-1, tableRPC.help("addnode", n.node.Request("help")))};
    const std::string no_v2{Err(-8, "Error: v2transport requested but not enabled (see -v2transport)")};
    const RawListener listener{"127.0.0.9"};
    const std::string address{listener.Address()};
    // This entry has no port and stays for the rows below, which try to add, remove and spell it
    // in other ways.
    EXPECT_EQ(n.Answer("addnode", "[\"127.0.0.9\",\"add\"]"), "null");
    // The command word is case-sensitive, and the v2 check comes before the list is looked at:
    // "add" with true is refused for v2 although the node is already added. Adding compares
    // resolved addresses, so writing out the default port makes a duplicate. Removing compares the
    // text, so the same spelling is not found.
    const std::vector<CallRow> rows{
        {"[\"127.0.0.9\",\"Add\"]", help},
        {"[\"127.0.0.9\",\"add\",true]", no_v2},
        {"[\"127.0.0.9\",\"remove\",true]", no_v2},
        {"[\"127.0.0.9\",\"onetry\",true]", no_v2},
        {"[\"127.0.0.9\",\"add\"]", Err(-23, "Error: Node already added")},
        {"[\"127.0.0.9:" + std::to_string(n.node.Params().GetDefaultPort()) + "\",\"add\"]", Err(-23, "Error: Node already added")},
        {"[\"127.0.0.9:" + std::to_string(n.node.Params().GetDefaultPort()) + "\",\"remove\"]",
         Err(-24, "Error: Node could not be removed. It has not been added previously.")},
    };
    for (const CallRow& row : rows) EXPECT_EQ(n.Answer("addnode", row.params), row.answer) << row.params;
    EXPECT_EQ(n.Answer("getaddednodeinfo", "[\"127.0.0.8\"]"), Err(-24, "Error: Node has not been added."));
    // A scripted host name and the address it names are different texts.
    EXPECT_EQ(n.Answer("addnode", "[\"raw.listener.test\",\"add\"]"), "null");
    EXPECT_EQ(n.Answer("addnode", "[\"127.0.0.9\",\"remove\"]"), "null");
    EXPECT_EQ(n.Answer("addnode", "[\"raw.listener.test\",\"remove\"]"), "null");
    EXPECT_EQ(n.Answer("addnode", "[\"" + address + "\",\"add\"]"), "null");
    const std::string unconnected{R"([{"addednode":")" + address + R"(","connected":false,"addresses":[]}])"};
    EXPECT_EQ(n.Answer("getaddednodeinfo"), unconnected);
    // An added node without a connection is no peer, so there is nothing to disconnect, and its
    // place in the list is kept.
    EXPECT_EQ(n.Answer("disconnectnode", "[\"" + address + "\"]"), Err(-29, "Node not found in connected nodes"));
    EXPECT_EQ(n.Answer("getaddednodeinfo"), unconnected);

    // Adding a node only puts it in the list; the connection is made by this pass.
    AddedNodePass(n);
    const std::unique_ptr<WirePeer> far{listener.Accept()};
    const NodeId id{OutboundHandshake(n, *far, address)};
    ASSERT_GE(id, 0);
    EXPECT_EQ(n.Answer("getaddednodeinfo", "[\"" + address + "\"]"),
              R"([{"addednode":")" + address + R"(","connected":true,"addresses":[{"address":")" + address + R"(","connected":"outbound"}]}])");
    EXPECT_EQ(n.PeerInfo(id)["connection_type"].get_str(), "manual");

    // Neither argument and both arguments get the same refusal. An empty address next to an id
    // counts as not given, so the third row is a search for id 99. The bare IP is not found
    // because the peer is known by address and port.
    const std::vector<CallRow> disconnect_rows{
        {"[]", Err(-32602, "Only one of address and nodeid should be provided.")},
        {"[\"" + address + "\"," + std::to_string(id) + "]", Err(-32602, "Only one of address and nodeid should be provided.")},
        {"[\"\",99]", Err(-29, "Node not found in connected nodes")},
        {"[\"127.0.0.9\"]", Err(-29, "Node not found in connected nodes")},
        {"[\"\",1.5]", Err(-1, "JSON integer out of range")},
    };
    for (const CallRow& row : disconnect_rows) EXPECT_EQ(n.Answer("disconnectnode", row.params), row.answer) << row.params;
    EXPECT_EQ(n.Result("getpeerinfo").size(), 1u);
    EXPECT_EQ(n.Answer("disconnectnode", "[\"" + address + "\"]"), "null");
    // Poll's result is the sign that the node closed the connection; the raw end notices only when
    // it reads.
    EXPECT_TRUE(n.side.StepUntil([&] { return far->Poll(); }));

    WirePeer inbound{"127.0.0.2", n.side.Port()};
    const NodeId in_id{n.side.Handshake(inbound)};
    ASSERT_GE(in_id, 0);
    // The id way in needs the empty address as a placeholder, since the arguments are positional.
    EXPECT_EQ(n.Answer("disconnectnode", "[\"\"," + std::to_string(in_id) + "]"), "null");
    EXPECT_TRUE(n.side.StepUntil([&] { return inbound.Poll(); }));
    EXPECT_EQ(n.Answer("getconnectioncount"), "0");
}

// Manual connections to host names: the name goes through the node's lookup (the scripted one,
// which fails the test on any name it was not given) and the node connects to the address the
// lookup returned; getaddednodeinfo shows the added name with that address.
TEST(RpcNet, ManualConnectionsByHostName)
{
    SetMockTime(NOW);
    // The guard is declared before the node and so outlives it: no lookup of this node can run
    // without the script.
    const net_test::LookupScriptGuard lookup{{{"onetry.peer.test", {net_test::IP("127.0.0.14")}},
                                              {"added.peer.test", {net_test::IP("127.0.0.15")}}}};
    NetNode n;
    const RawListener onetry{"127.0.0.14"};
    const RawListener added{"127.0.0.15"};
    // Returns the colon with the port, ready to be put after a host name.
    const auto port{[](const RawListener& l) { return l.Address().substr(l.Address().find(':')); }};
    const std::string onetry_name{"onetry.peer.test" + port(onetry)};
    const std::string added_name{"added.peer.test" + port(added)};

    EXPECT_EQ(n.Answer("addnode", "[\"" + onetry_name + "\",\"onetry\"]"), "null");
    const std::unique_ptr<WirePeer> onetry_far{onetry.Accept()};
    // The connection is found under the name it was opened with, although its socket leads to
    // 127.0.0.14.
    const NodeId onetry_id{OutboundHandshake(n, *onetry_far, onetry_name)};
    ASSERT_GE(onetry_id, 0);
    EXPECT_EQ(n.PeerInfo(onetry_id)["connection_type"].get_str(), "manual");
    EXPECT_EQ(n.Answer("getaddednodeinfo"), "[]");
    // The count is kept so that the later comparison can show that the added node's name also went
    // through the lookup.
    const unsigned onetry_calls{lookup.Calls()};
    EXPECT_GE(onetry_calls, 1u);

    EXPECT_EQ(n.Answer("addnode", "[\"" + added_name + "\",\"add\"]"), "null");
    EXPECT_EQ(n.Answer("getaddednodeinfo"), R"([{"addednode":")" + added_name + R"(","connected":false,"addresses":[]}])");
    AddedNodePass(n);
    const std::unique_ptr<WirePeer> added_far{added.Accept()};
    const NodeId added_id{OutboundHandshake(n, *added_far, added_name)};
    ASSERT_GE(added_id, 0);
    EXPECT_GT(lookup.Calls(), onetry_calls);
    // The two fields differ on purpose: addednode is the text that was added, address is where the
    // connection went.
    EXPECT_EQ(n.Answer("getaddednodeinfo", "[\"" + added_name + "\"]"), R"([{"addednode":")" + added_name +
                                                                           R"(","connected":true,"addresses":[{"address":")" +
                                                                           added.Address() + R"(","connected":"outbound"}]}])");
    EXPECT_EQ(n.PeerInfo(added_id)["connection_type"].get_str(), "manual");
}

/** The addresses of the ban list file. */
std::vector<std::string> BanFileAddresses(const RpcTestNode& node)
{
    std::ifstream in{node.DataDir() / "banlist.json"};
    // Reads the file to its end in one go. It is opened anew at each call, so the result is what
    // is on disk after the latest change, not what the ban manager holds in memory.
    const UniValue file{Json(std::string{std::istreambuf_iterator<char>{in}, {}})};
    std::vector<std::string> out;
    for (const UniValue& entry : file["banned_nets"].getValues()) out.push_back(entry["address"].get_str());
    return out;
}

// Keeps the order of the command's answer, since some checks compare it with the order in the ban
// file.
std::vector<std::string> ListedBans(const NetNode& n)
{
    std::vector<std::string> out;
    const UniValue bans{n.Result("listbanned")};
    for (const UniValue& entry : bans.getValues()) out.push_back(entry["address"].get_str());
    return out;
}

// setban's refusals, each changing nothing; durations, saturation and absolute ends under mock
// time; expiry; the ban list file after each change; a banned peer dropped and refused again.
TEST(RpcNet, Bans)
{
    SetMockTime(NOW);
    NetNode n;
    const std::string help{Err(-1, tableRPC.help("setban", n.node.Request("help")))};
    EXPECT_EQ(n.Answer("listbanned"), "[]");
    EXPECT_EQ(n.Answer("setban", "[\"10.1.0.0/16\",\"add\"]"), "null");
    const std::vector<CallRow> rows{
        {"[\"10.9.9.9\",\"Add\"]", help},
        {"[\"not an address\",\"ADD\"]", help},
        {"[\"example.test\",\"add\"]", Err(-30, "Error: Invalid IP/Subnet")},
        {"[\"10.0.0.0/33\",\"add\"]", Err(-30, "Error: Invalid IP/Subnet")},
        {"[\"10.1.2.3\",\"add\"]", Err(-23, "Error: IP/Subnet already banned")},
        {"[\"10.1.0.0/16\",\"add\"]", Err(-23, "Error: IP/Subnet already banned")},
        {"[\"10.2.2.2\",\"add\"," + std::to_string(NOW - 1) + ",true]", Err(-8, "Error: Absolute timestamp is in the past")},
        {"[\"10.2.2.2\",\"add\",0,true]", Err(-8, "Error: Absolute timestamp is in the past")},
        {"[\"10.2.2.2\",\"add\",1.5]", Err(-1, "JSON integer out of range")},
        {"[\"10.1.2.3\",\"remove\"]", Err(-30, "Error: Unban failed. Requested address/subnet was not previously manually banned.")},
        {"[\"10.1.0.0/24\",\"remove\"]", Err(-30, "Error: Unban failed. Requested address/subnet was not previously manually banned.")},
    };
    // The single ban made above must outlast each refusal, so the list is checked after every row.
    for (const CallRow& row : rows) {
        EXPECT_EQ(n.Answer("setban", row.params), row.answer) << row.params;
        EXPECT_EQ(ListedBans(n), std::vector<std::string>{"10.1.0.0/16"}) << row.params;
    }
    EXPECT_EQ(BanFileAddresses(n.node), std::vector<std::string>{"10.1.0.0/16"});
    // An overlapping but different subnet is another entry.
    EXPECT_EQ(n.Answer("setban", "[\"10.1.0.0/24\",\"add\"]"), "null");
    // An offset of zero or less stands for the default of 24 hours, which the checks below show by
    // comparing these ends with that of a ban without a time.
    EXPECT_EQ(n.Answer("setban", "[\"10.3.0.1\",\"add\",-5]"), "null");
    EXPECT_EQ(n.Answer("setban", "[\"10.3.0.2\",\"add\",0]"), "null");
    // NOW plus this offset does not fit in 64 bits. The end must stop at the largest value and not
    // wrap round into the past.
    EXPECT_EQ(n.Answer("setban", "[\"10.3.0.3\",\"add\",9223372036854775807]"), "null");
    // An absolute end equal to the current second is accepted; only an earlier one is in the past.
    EXPECT_EQ(n.Answer("setban", "[\"10.3.0.4\",\"add\"," + std::to_string(NOW) + ",true]"), "null");
    EXPECT_EQ(BanFileAddresses(n.node), ListedBans(n));
    const UniValue bans{n.Result("listbanned")};
    std::map<std::string, std::pair<int64_t, int64_t>> ends;
    for (const UniValue& entry : bans.getValues()) {
        EXPECT_EQ(entry["ban_created"].getInt<int64_t>(), NOW);
        EXPECT_EQ(entry["ban_duration"].getInt<int64_t>(), entry["banned_until"].getInt<int64_t>() - NOW);
        ends[entry["address"].get_str()] = {entry["banned_until"].getInt<int64_t>(), entry["time_remaining"].getInt<int64_t>()};
    }
    EXPECT_EQ(ends["10.3.0.1/32"], std::make_pair(NOW + 86400, int64_t{86400}));
    EXPECT_EQ(ends["10.3.0.2/32"], ends["10.3.0.1/32"]);
    EXPECT_EQ(ends["10.1.0.0/16"], ends["10.3.0.1/32"]);
    EXPECT_EQ(ends["10.3.0.3/32"].first, std::numeric_limits<int64_t>::max());
    // Ends at the current second: no longer in force, listed until that second has passed.
    EXPECT_EQ(ends["10.3.0.4/32"], std::make_pair(NOW, int64_t{0}));
    // The same ban is accepted again and not called a duplicate, because the first has run out
    // even though it is still listed.
    EXPECT_EQ(n.Answer("setban", "[\"10.3.0.4\",\"add\"," + std::to_string(NOW) + ",true]"), "null");

    // The default bans end at NOW + 86400. One second more is needed, since an entry is still
    // listed during the second in which it ends.
    SetMockTime(NOW + 86401);
    EXPECT_EQ(ListedBans(n), std::vector<std::string>{"10.3.0.3/32"});
    EXPECT_EQ(n.Answer("setban", "[\"10.3.0.1\",\"add\"]"), "null");
    EXPECT_EQ(n.Answer("setban", "[\"10.3.0.3\",\"remove\"]"), "null");
    // The file has lost the expired entries too, not only the removed one.
    EXPECT_EQ(BanFileAddresses(n.node), std::vector<std::string>{"10.3.0.1/32"});
    EXPECT_EQ(ListedBans(n), std::vector<std::string>{"10.3.0.1/32"});
    // With CJDNS reachable an fc00::/8 address is a CJDNS address, listed without a prefix length.
    ASSERT_TRUE(g_reachable_nets.Contains(NET_CJDNS));
    EXPECT_EQ(n.Answer("setban", "[\"fc00::1\",\"add\"]"), "null");
    EXPECT_EQ(n.Answer("setban", "[\"fc00::1\",\"add\"]"), Err(-23, "Error: IP/Subnet already banned"));
    EXPECT_EQ(ListedBans(n), (std::vector<std::string>{"10.3.0.1/32", "fc00::1"}));
    EXPECT_EQ(n.Answer("clearbanned"), "null");
    EXPECT_EQ(n.Answer("listbanned"), "[]");
    EXPECT_TRUE(BanFileAddresses(n.node).empty());

    WirePeer peer{"127.0.0.40", n.side.Port()};
    ASSERT_GE(n.side.Handshake(peer), 0);
    EXPECT_EQ(n.Answer("setban", "[\"127.0.0.40\",\"add\"]"), "null");
    EXPECT_TRUE(n.side.StepUntil([&] { return peer.Poll(); }));
    // The connection itself succeeds, as the kernel accepts it. The refusal shows when the node
    // takes it up and closes it.
    WirePeer again{"127.0.0.40", n.side.Port()};
    EXPECT_TRUE(n.side.StepUntil([&] { return again.Poll(); }));
    EXPECT_EQ(n.Answer("getconnectioncount"), "0");

    // Switched off, the node drops its peers; the same value again is only logged.
    WirePeer other{"127.0.0.41", n.side.Port()};
    ASSERT_GE(n.side.Handshake(other), 0);
    LogCapture log;
    // The answer is the state after the call. The peer is then dropped at a later step, hence the
    // wait.
    EXPECT_EQ(n.Answer("setnetworkactive", "[false]"), "false");
    EXPECT_TRUE(n.side.StepUntil([&] { return other.Poll(); }));
    EXPECT_EQ(n.Answer("setnetworkactive", "[false]"), "false");
    EXPECT_EQ(log.Matching("SetNetworkActive").size(), 2u);
    EXPECT_EQ(n.Answer("setnetworkactive", "[true]"), "true");
}

// getrawaddrman against the placement model's slots; the sample commands and the counts.
TEST(RpcNet, AddressManager)
{
    SetMockTime(NOW);
    NetNode n;
    EXPECT_EQ(n.Answer("getrawaddrman"), R"({"new":{},"tried":{}})");
    AddrMan& addrman{*n.node.m_context.addrman};
    UniValue want_new{UniValue::VType::Object}, want_tried{UniValue::VType::Object};
    std::vector<CService> added;
    for (const addrman_tables::PlacementRow& row : addrman_tables::PLACEMENT_NO_ASMAP) {
        // Takes the first six IPv4 rows that the model could place. Rows it could not place are
        // passed over, since Add must succeed and each added address must have a known slot.
        if (row.addr.net != NET_IPV4 || row.source.net != NET_IPV4 || !row.placed || added.size() == 6) continue;
        const CService service{net_test::FromVIP155(CNetAddr::IPV4, net_test::Hex(row.addr.hex)), row.addr.port};
        const CNetAddr source{net_test::FromVIP155(CNetAddr::IPV4, net_test::Hex(row.source.hex))};
        ASSERT_TRUE(addrman.Add({CAddress{service, NODE_NETWORK, NodeSeconds{std::chrono::seconds{NOW - 100}}}}, source));
        UniValue entry{UniValue::VType::Object};
        entry.pushKV("address", service.ToStringAddr());
        entry.pushKV("port", service.GetPort());
        entry.pushKV("services", uint64_t{NODE_NETWORK});
        entry.pushKV("time", NOW - 100);
        entry.pushKV("network", "ipv4");
        entry.pushKV("source", source.ToStringAddr());
        entry.pushKV("source_network", "ipv4");
        // The first two addresses move to the tried table and the other four stay new, which gives
        // the counts 2 and 4 below.
        if (added.size() < 2) {
            // Marking an address good at NOW moves it but leaves its listed time at NOW - 100, so
            // the same expected entry serves for both tables.
            ASSERT_TRUE(addrman.Good(service, NodeSeconds{std::chrono::seconds{NOW}}));
            want_tried.pushKV(strprintf("%d/%d", row.tried_bucket, row.tried_pos), entry);
        } else {
            want_new.pushKV(strprintf("%d/%d", row.new_bucket, row.new_pos), entry);
        }
        added.push_back(service);
    }
    ASSERT_EQ(added.size(), 6u);
    const UniValue raw{n.Result("getrawaddrman")};
    // Keys come bucket by bucket: compare as sets, then the order.
    for (const auto& [table, want] : {std::pair{"new", &want_new}, std::pair{"tried", &want_tried}}) {
        const UniValue& got{raw[table]};
        ASSERT_EQ(got.size(), want->size()) << table;
        for (const std::string& key : want->getKeys()) EXPECT_EQ(got[key].write(), (*want)[key].write()) << table << " " << key;
        std::vector<std::pair<int, int>> order;
        // stoi stops at the slash, so "12/34" gives 12 and then 34. Comparing numbers matters: as
        // text, bucket 10 would come before bucket 2.
        for (const std::string& key : got.getKeys()) order.emplace_back(std::stoi(key), std::stoi(key.substr(key.find('/') + 1)));
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << table;
    }
    EXPECT_EQ(n.Answer("getaddrmaninfo"),
              R"({"ipv4":{"new":4,"tried":2,"total":6},"ipv6":{"new":0,"tried":0,"total":0},"onion":{"new":0,"tried":0,"total":0},)"
              R"("i2p":{"new":0,"tried":0,"total":0},"cjdns":{"new":0,"tried":0,"total":0},"all_networks":{"new":4,"tried":2,"total":6}})");

    // Without a count one address is given; a count of 0 asks for all of them.
    EXPECT_EQ(n.Result("getnodeaddresses").size(), 1u);
    EXPECT_EQ(n.Result("getnodeaddresses", "[0]").size(), 6u);
    EXPECT_EQ(n.Result("getnodeaddresses", "[0,\"IPv4\"]").size(), 6u);
    // "TOR" and "Onion" are both known names in any case of letters. There is no such address, so
    // the answer is an empty list and not a refusal.
    EXPECT_EQ(n.Answer("getnodeaddresses", "[0,\"TOR\"]"), "[]");
    EXPECT_EQ(n.Answer("getnodeaddresses", "[0,\"Onion\"]"), "[]");
    EXPECT_EQ(n.Answer("getnodeaddresses", "[0,\"internal\"]"), Err(-8, "Network not recognized: internal"));
    // -1 fits the integer type and is refused by the command's own range check. 2147483648 is one
    // more than a 32-bit int can hold and fails earlier, in the conversion.
    EXPECT_EQ(n.Answer("getnodeaddresses", "[-1]"), Err(-8, "Address count out of range"));
    EXPECT_EQ(n.Answer("getnodeaddresses", "[2147483648]"), Err(-1, "JSON integer out of range"));
    const UniValue one{n.Result("getnodeaddresses", "[0]")[0]};
    EXPECT_EQ(one.getKeys(), (std::vector<std::string>{"time", "services", "address", "port", "network"}));
    // One banned address is from the tried table and the other from the new one. Both are left out
    // of the sample, 6 - 2 = 4, but they stay in the address manager, as the last count of this
    // test shows.
    n.node.m_context.banman->Ban(net_test::IP(added[0].ToStringAddr()));
    n.node.m_context.banman->Ban(net_test::IP(added[3].ToStringAddr()));
    EXPECT_EQ(n.Result("getnodeaddresses", "[0]").size(), 4u);

    // The order counts: the second row repeats the first and fails as a duplicate. A host name is
    // not looked up, so it fails like the empty text. The true in the fifth row puts that address
    // in the tried table.
    const std::vector<CallRow> rows{
        {"[\"1.2.3.4\",8343]", R"({"success":true})"},
        {"[\"1.2.3.4\",8343]", R"({"error":"failed-adding-to-new","success":false})"},
        {"[\"some.host.test\",8343]", R"({"success":false})"},
        {"[\"\",8343]", R"({"success":false})"},
        {"[\"5.6.7.8\",8343,true]", R"({"success":true})"},
        {"[\"1.2.3.4\",65536]", Err(-1, "JSON integer out of range")},
        {"[\"1.2.3.4\",-1]", Err(-1, "JSON integer out of range")},
        {"[\"1.2.3.4\",8343.5]", Err(-1, "JSON integer out of range")},
    };
    for (const CallRow& row : rows) EXPECT_EQ(n.Answer("addpeeraddress", row.params), row.answer) << row.params;
    // The six addresses from before plus two: one more new, 4 + 1 = 5, and one more tried, 2 + 1 =
    // 3.
    EXPECT_EQ(n.Result("getaddrmaninfo")["all_networks"].write(), R"({"new":5,"tried":3,"total":8})");
}

// An address heard from several sources stands in several new buckets: getrawaddrman lists it
// once per bucket, under each of the keys the placement model gives it, with one and the same
// entry; getaddrmaninfo counts it once.
TEST(RpcNet, AddressInSeveralNewBuckets)
{
    SetMockTime(NOW);
    NetNode n;
    const std::vector<uint8_t> file{net_test::Hex(addrman_tables::MODEL_PEERS_DAT_0)};
    DataStream body{Span<const uint8_t>{file}.subspan(4, file.size() - 4 - 32)}; // no magic, no checksum
    // The node has just been made, so its address manager is still empty when the file's contents
    // are read into it.
    body >> *n.node.m_context.addrman;

    struct Want {
        // Kept in the model's order, because the answer's keys are compared with it as a sequence.
        std::vector<std::string> keys;
        std::map<std::string, std::string> address; // key -> address:port
        std::map<std::string, int> references;      // address:port -> model's multiplicity
        // Sets, so that an address standing in several buckets counts once per network, as
        // getaddrmaninfo must count it.
        std::map<std::string, std::set<std::string>> per_network;
    };
    Want want_new, want_tried;
    for (const addrman_tables::ModelPlacement& p : addrman_tables::MODEL_PLACEMENTS_0) {
        Want& want{p.tried ? want_tried : want_new};
        const CService service{net_test::FromVIP155(p.addr.net, net_test::Hex(p.addr.hex)), p.addr.port};
        const std::string key{strprintf("%d/%d", p.bucket, p.position)};
        want.keys.push_back(key);
        want.address[key] = service.ToStringAddrPort();
        // An address in several buckets comes up once per bucket, and each time the same
        // multiplicity is written again.
        want.references[service.ToStringAddrPort()] = p.references;
        want.per_network[GetNetworkName(service.GetNetwork())].insert(service.ToStringAddrPort());
    }
    // Guards the test itself: if no address stood in more than one bucket, the checks below would
    // pass without showing anything.
    ASSERT_TRUE(std::any_of(want_new.references.begin(), want_new.references.end(), [](const auto& r) { return r.second > 1; }));

    const UniValue raw{n.Result("getrawaddrman")};
    for (const auto& [table, want] : {std::pair{"new", &want_new}, std::pair{"tried", &want_tried}}) {
        SCOPED_TRACE(table);
        const UniValue& got{raw[table]};
        EXPECT_EQ(got.getKeys(), want->keys);
        std::map<std::string, std::vector<std::string>> listed; // address:port -> its entries' texts
        for (const std::string& key : got.getKeys()) {
            const UniValue& entry{got[key]};
            // Address and port are put together again through CService, so that an IPv6 address
            // gets its brackets and matches the model's text.
            const std::string address{CService{net_test::IP(entry["address"].get_str()), entry["port"].getInt<uint16_t>()}.ToStringAddrPort()};
            EXPECT_EQ(address, want->address[key]) << key;
            listed[address].push_back(entry.write());
        }
        ASSERT_EQ(listed.size(), want->references.size());
        for (const auto& [address, entries] : listed) {
            // The number of times an address is listed must equal the model's multiplicity: an
            // address with three references has three keys.
            EXPECT_EQ(static_cast<int>(entries.size()), want->references[address]) << address;
            // Counting the entries equal to the first one shows that all are the same text,
            // whichever bucket they were listed under.
            EXPECT_EQ(std::count(entries.begin(), entries.end(), entries.front()), static_cast<std::ptrdiff_t>(entries.size())) << address;
        }
    }

    const UniValue info{n.Result("getaddrmaninfo")};
    for (const char* network : {"ipv4", "ipv6"}) {
        EXPECT_EQ(info[network]["new"].getInt<size_t>(), want_new.per_network[network].size()) << network;
        EXPECT_EQ(info[network]["tried"].getInt<size_t>(), want_tried.per_network[network].size()) << network;
    }
    // The references map has one key per distinct address, so its size is the count without
    // repeats.
    EXPECT_EQ(info["all_networks"]["new"].getInt<size_t>(), want_new.references.size());
    EXPECT_EQ(info["all_networks"]["tried"].getInt<size_t>(), want_tried.references.size());
}

// The upload target: none; a 1 MB target before any traffic; after known bytes, what is left
// of the cycle under mock time; reached.
TEST(RpcNet, UploadTarget)
{
    SetMockTime(NOW);
    {
        const NetNode n;
        const UniValue totals{n.Result("getnettotals")};
        // A target of 0 means no limit, so the other fields are at rest: never reached, old blocks
        // served, nothing left to count down.
        EXPECT_EQ(totals["uploadtarget"].write(),
                  R"({"timeframe":86400,"target":0,"target_reached":false,"serve_historical_blocks":true,"bytes_left_in_cycle":0,"time_left_in_cycle":0})");
        const int64_t millis{totals["timemillis"].getInt<int64_t>()};
        EXPECT_GT(millis, NOW * 1000 + 86400'000); // the system clock, far past the mock time
    }
    PeerSideOptions options;
    options.max_upload_target = 1'000'000;
    NetNode n{options};
    // A target this small leaves no room for old blocks even before a byte is sent, so they are
    // not served although the target is not reached.
    EXPECT_EQ(n.Result("getnettotals")["uploadtarget"].write(),
              R"({"timeframe":86400,"target":1000000,"target_reached":false,"serve_historical_blocks":false,"bytes_left_in_cycle":1000000,"time_left_in_cycle":86400})");
    WirePeer peer{"127.0.0.2", n.side.Port()};
    const NodeId id{n.side.Handshake(peer)};
    ASSERT_GE(id, 0);
    // The clock moves only after the handshake, so the cycle counts from NOW and 86400 - 100 =
    // 86300 s of it are left.
    SetMockTime(NOW + 100);
    const std::string payload(100'000, 'p');
    EXPECT_EQ(n.Answer("sendmsgtopeer", "[" + std::to_string(id) + ",\"blob\",\"" + HexStr(payload) + "\"]"), "{}");
    ASSERT_TRUE(n.side.StepUntil([&] { return peer.Has("blob"); }));
    // The handshake's frames count against the target as well, so the sum is over everything the
    // peer has read, not just the blob's 24 + 100'000 bytes.
    const uint64_t sent{Sum(ReadPerType(peer))};
    UniValue target{n.Result("getnettotals")["uploadtarget"]};
    EXPECT_EQ(n.Result("getnettotals")["totalbytessent"].getInt<uint64_t>(), sent);
    EXPECT_EQ(target["bytes_left_in_cycle"].getInt<uint64_t>(), 1'000'000 - sent);
    EXPECT_EQ(target["time_left_in_cycle"].getInt<int64_t>(), 86400 - 100);
    EXPECT_FALSE(target["target_reached"].get_bool());
    // This payload alone is as large as the whole target, so the total must go past it.
    const std::string big(1'000'000, 'q');
    EXPECT_EQ(n.Answer("sendmsgtopeer", "[" + std::to_string(id) + ",\"blob2\",\"" + HexStr(big) + "\"]"), "{}");
    ASSERT_TRUE(n.side.StepUntil([&] { return peer.Has("blob2"); }));
    target = n.Result("getnettotals")["uploadtarget"];
    EXPECT_TRUE(target["target_reached"].get_bool());
    EXPECT_FALSE(target["serve_historical_blocks"].get_bool());
    // The counter stops at zero; the unsigned difference of target and sent bytes would wrap round
    // to a huge number.
    EXPECT_EQ(target["bytes_left_in_cycle"].getInt<uint64_t>(), 0u);
}

// The test-only commands: addconnection's type texts, limits and v2 check; sendmsgtopeer's
// bytes as the raw peer reads them and its refusals.
TEST(RpcNet, TestOnlyCommands)
{
    SetMockTime(NOW);
    PeerSideOptions options;
    options.outbound_slots = 8;
    NetNode n{options};
    // This command gives its usage text with code -8, where the other commands in these tests give
    // it with -1.
    const std::string help{Err(-8, tableRPC.help("addconnection", n.node.Request("help")))};
    const RawListener listener{"127.0.0.14"};
    const std::string address{listener.Address()};
    // Type names are case-sensitive, and manual and inbound are real types that cannot be asked
    // for here. Blanks, tabs and line ends around the name are trimmed, so the last row opens a
    // feeler. The backslashes are doubled so that JSON and not C++ reads the escapes.
    const std::vector<CallRow> rows{
        {"[\"" + address + "\",\"Feeler\",false]", help},
        {"[\"" + address + "\",\"manual\",false]", help},
        {"[\"" + address + "\",\"inbound\",false]", help},
        {"[\"" + address + "\",\"feeler\",true]", Err(-8, "Error: Adding v2transport connections requires -v2transport init flag to be set.")},
        {"[\"" + address + "\",\" \\t feeler \\n\",false]", R"({"address":")" + address + R"(","connection_type":"feeler"})"},
    };
    for (const CallRow& row : rows) EXPECT_EQ(n.Answer("addconnection", row.params), row.answer) << row.params;
    // Takes the feeler made by the last row off the listener's queue.
    listener.Accept();
    // Block-relay-only connections count against their limit once listed; a feeler does not.
    std::vector<std::unique_ptr<RawListener>> relays;
    for (int i = 0; i < MAX_BLOCK_RELAY_OUTBOUND; ++i) {
        relays.push_back(std::make_unique<RawListener>("127.0.0." + std::to_string(15 + i)));
        const std::string relay{relays.back()->Address()};
        EXPECT_EQ(n.Answer("addconnection", "[\"" + relay + "\",\"block-relay-only\",false]"),
                  R"({"address":")" + relay + R"(","connection_type":"block-relay-only"})");
    }
    // No listener is needed for this address: the limit is checked before a connection is tried.
    EXPECT_EQ(n.Answer("addconnection", "[\"127.0.0.19:999\",\"block-relay-only\",false]"),
              Err(-34, "Error: Already at capacity for specified connection type."));
    EXPECT_EQ(n.Answer("addconnection", "[\"" + address + "\",\"feeler\",false]"), R"({"address":")" + address + R"(","connection_type":"feeler"})");

    // This peer never sends its verack, so it stays in its handshake and serves below as a peer
    // that exists but cannot be sent to.
    WirePeer early{"127.0.0.3", n.side.Port()};
    early.Send("version", VersionFields{}.Payload());
    ASSERT_TRUE(n.side.StepUntil([&] { return early.Has("verack"); }));
    WirePeer peer{"127.0.0.2", n.side.Port()};
    const NodeId id{n.side.Handshake(peer)};
    ASSERT_GE(id, 0);
    const std::string peer_id{std::to_string(id)};
    const std::string early_id{std::to_string(n.side.NodeOf(early)->GetId())};
    // The type has 13 characters where 12 fit in a frame's header. "fff" has an odd number of
    // digits and "zz" is not hex. A peer still in its handshake and an id that does not exist get
    // the same answer.
    const std::vector<CallRow> refusals{
        {"[" + peer_id + ",\"abcdefghijklm\",\"\"]", Err(-8, "Error: msg_type too long, max length is 12")},
        {"[" + peer_id + ",\"ping\",\"fff\"]", Err(-8, "Error parsing input for msg")},
        {"[" + peer_id + ",\"ping\",\"zz\"]", Err(-8, "Error parsing input for msg")},
        {"[" + early_id + ",\"ping\",\"\"]", Err(-1, "Error: Could not send message to peer")},
        {"[99,\"ping\",\"\"]", Err(-1, "Error: Could not send message to peer")},
        {"[1.5,\"ping\",\"\"]", Err(-1, "JSON integer out of range")},
    };
    for (const CallRow& row : refusals) EXPECT_EQ(n.Answer("sendmsgtopeer", row.params), row.answer) << row.params;
    // Reads and then drops the handshake's frames, so that the list of types below holds only what
    // the commands sent.
    peer.Poll();
    peer.Reader().Clear();
    // Twelve characters is the longest type allowed, and the space between the hex pairs is
    // skipped, which leaves two bytes.
    EXPECT_EQ(n.Answer("sendmsgtopeer", "[" + peer_id + ",\"abcdefghijkl\",\"ff ff\"]"), "{}");
    EXPECT_EQ(n.Answer("sendmsgtopeer", "[" + peer_id + ",\"\",\"\"]"), "{}");
    // Frames arrive in the order sent, so once the one with the empty type is there the first is
    // too.
    ASSERT_TRUE(n.side.StepUntil([&] { return peer.Reader().Count("") == 1 || (peer.Poll(), peer.Reader().Count("") == 1); }));
    ASSERT_EQ(peer.Reader().Types(), (std::vector<std::string>{"abcdefghijkl", ""}));
    EXPECT_EQ(peer.Reader().Frames()[0].payload, "\xff\xff");
    EXPECT_EQ(peer.Reader().Frames()[1].payload, "");
}

// On any chain but regtest addconnection answers before it reads its arguments.
TEST(RpcNetChain, AddConnectionIsForRegtestOnly)
{
    const RpcTestNode node{RpcNodeOptions::Genesis()};
    // The chain parameters are process-wide and are switched after the node is built, so the node
    // itself is made as in the other tests.
    SelectParams(ChainType::TESTNET);
    // Both the type and the v2 flag are bad here, yet the answer names only the chain, which shows
    // what is checked first.
    EXPECT_EQ(rpc_test::Answer(node, "addconnection", "[\"1.2.3.4:1\",\"nonsense\",true]"),
              Err(-1, "addconnection is for regression testing (-regtest mode) only."));
    // Put back for the tests that run after this one in the same process.
    SelectParams(ChainType::REGTEST);
}

// getnetworkinfo's networks with proxies and an unreachable network, local addresses and the
// warnings in both forms. The proxies stay set: the suite is the process's only one.
TEST(RpcNetworkInfo, NetworksLocalAddressesAndWarnings)
{
    NetNode n;
    const CService proxy{net_test::IP("127.0.0.50"), 9050};
    ASSERT_TRUE(SetProxy(NET_IPV4, Proxy{proxy, /*randomize_credentials=*/true}));
    // The second form of proxy is a socket path. The test opens no connection, so neither proxy
    // has to exist; only their texts are listed.
    ASSERT_TRUE(SetProxy(NET_ONION, Proxy{std::string{"unix:/tmp/proxy.sock"}, false}));
    // limited and reachable are always opposites in the answer, and this removal turns both round
    // for i2p alone.
    g_reachable_nets.Remove(NET_I2P);
    // A public address is needed, as a loopback one would not be accepted as a local address.
    const CService local{net_test::IP("50.1.2.3"), 8343};
    ASSERT_TRUE(AddLocal(local, LOCAL_SCORE_MANUAL));
    const UniValue info{n.Result("getnetworkinfo")};
    EXPECT_EQ(info["networks"].write(),
              R"([{"name":"ipv4","limited":false,"reachable":true,"proxy":"127.0.0.50:9050","proxy_randomize_credentials":true},)"
              R"({"name":"ipv6","limited":false,"reachable":true,"proxy":"","proxy_randomize_credentials":false},)"
              R"({"name":"onion","limited":false,"reachable":true,"proxy":"unix:/tmp/proxy.sock","proxy_randomize_credentials":false},)"
              R"({"name":"i2p","limited":true,"reachable":false,"proxy":"","proxy_randomize_credentials":false},)"
              R"({"name":"cjdns","limited":false,"reachable":true,"proxy":"","proxy_randomize_credentials":false}])");
    EXPECT_EQ(info["localaddresses"].write(), R"([{"address":"50.1.2.3","port":8343,"score":)" + std::to_string(LOCAL_SCORE_MANUAL) + "}]");
    // Bit 0 and bit 3 make 9; the two names in the next check are those of the same bits.
    EXPECT_EQ(info["localservices"].get_str(), "0000000000000009");
    EXPECT_EQ(info["localservicesnames"].write(), R"(["NETWORK","WITNESS"])");
    EXPECT_EQ(info["relayfee"].write(), "0.00001000");
    EXPECT_EQ(info["incrementalfee"].write(), "0.00001000");
    EXPECT_EQ(info["warnings"].write(), "[]");
    EXPECT_EQ(info["protocolversion"].getInt<int>(), PROTOCOL_VERSION);
    EXPECT_EQ(info["version"].getInt<int>(), 280303);
    // Two warnings are set because one would not tell the forms apart: the list shows both, the
    // deprecated form only a single text.
    n.node.m_context.warnings->Set(node::Warning::CLOCK_SKEW, Untranslated("first"));
    n.node.m_context.warnings->Set(node::Warning::FATAL_ERROR_SEEN, Untranslated("last"));
    EXPECT_EQ(n.Result("getnetworkinfo")["warnings"].size(), 2u);
    gArgs.ForceSetArg("-deprecatedrpc", "warnings");
    // Setting the argument has no effect until the RPC options are read from the arguments again,
    // so this call follows each change of it.
    SetRPCOptions(RPCOptionsFromArgs(gArgs));
    EXPECT_EQ(n.Result("getnetworkinfo")["warnings"].write(), R"("last")");
    gArgs.ForceSetArg("-deprecatedrpc", "");
    SetRPCOptions(RPCOptionsFromArgs(gArgs));
    // The local address and the reachable networks are process-wide, so they are put back by hand.
    RemoveLocal(local);
    g_reachable_nets.Add(NET_I2P);
}

// The replacement of ill-formed bytes at the edges the peer table does not reach.
TEST(RpcNet, ValidUtf8AtTheEdges)
{
    // The valid rows lie at the limits: e0a080 is U+0800 and f0908080 U+10000, the smallest of
    // their lengths, ed9fbf is U+D7FF just below the surrogates, and f48fbfbf is U+10FFFF, the
    // highest. f09f98 is a valid start cut short and becomes one replacement. e080 is an overlong
    // form whose second byte cannot follow e0, so each byte is replaced.
    const std::vector<std::pair<std::string, std::string>> rows{
        {"f09f98", "efbfbd"}, {"e080", "efbfbdefbfbd"}, {"ed9fbf", "ed9fbf"}, {"efbfbf", "efbfbf"},
        {"f48fbfbf", "f48fbfbf"}, {"f5", "efbfbd"}, {"f0908080", "f0908080"}, {"e0a080", "e0a080"}, {"", ""},
    };
    for (const auto& [in, out] : rows) {
        const std::vector<uint8_t> bytes{ParseHex(in)};
        // The comparison is in hex, so a failure shows the bytes and not unprintable text.
        EXPECT_EQ(HexStr(ValidUtf8({bytes.begin(), bytes.end()})), out) << in;
    }
}

} // namespace rpc_net_tests
