#ifndef VORLENT_TEST_NET_PEERMAN_TEST_UTIL_H
#define VORLENT_TEST_NET_PEERMAN_TEST_UTIL_H

// In-process nodes for peer-manager tests: a regtest chain, a pool, the validation signals
// on a scheduler thread, an address manager, a ban manager and a connection manager on its
// own 127.0.0.x port, all around one peer manager; a driver that steps them; and a reader
// of the v1 frames a node sends to a raw test peer.

#include <addrman.h>
#include <arith_uint256.h>
#include <banman.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <hash.h>
#include <kernel/notifications_interface.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <scheduler.h>
#include <streams.h>
#include <test/net/connman_test_util.h>
#include <test/net/transport_test_util.h>
#include <test/net/v1_frame.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/in_process_node.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace peerman_test {

/** Blocks every node's chain has; their tip time sets the mock clock. */
inline constexpr int CHAIN_HEIGHT{10};
/** The services a test node offers: full blocks, witness and the encrypted transport. */
inline constexpr ServiceFlags NODE_SERVICES{static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS | NODE_P2P_V2)};

/** The regtest chain every node holds and the mock time just after its tip. */
inline const test_chain::TestChainBuilder& SharedChain()
{
    static const std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    static const test_chain::TestChainBuilder builder{[] {
        transport_test::SetupProcess(); // the builder's keys need the signing context
        test_chain::TestChainBuilder b{*params};
        b.MineEmpty(CHAIN_HEIGHT);
        return b;
    }()};
    return builder;
}
inline int64_t ChainNow() { return SharedChain().Block(SharedChain().TipHash())->GetBlockTime() + 60; }

/** How a node's chain starts: how many blocks of the shared chain it holds, and whether the
 *  block index check runs at every call (the chain's default) or never (long chains). */
struct NodeSetup {
    int shared_blocks{CHAIN_HEIGHT};
    bool check_block_index{true};
    std::optional<arith_uint256> minimum_chain_work{};
    /** Whether the connection manager says it picks outbound peers from its address manager
     *  (no connection is opened: its threads never start). */
    bool addrman_outgoing{false};
    /** A copy of the shared chain's regtest parameters with rules of its own; it must outlive the node. */
    const CChainParams* params{nullptr};
    /** How often the pool checks itself (1: after every change). */
    int pool_check_ratio{0};
};

/**
 * One node: chain, pool, signals, address and ban managers, a connection manager bound to
 * ip:0 with its own seeds (equal seeds would give equal version nonces) and a peer
 * manager with a deterministic random source. Nothing runs on its own but the scheduler.
 */
class TestPeerNode : public test_chain::InProcessNode
{
public:
    TestPeerNode(const std::string& ip, uint64_t seed, PeerManager::Options opts = {},
                 ServiceFlags services = NODE_SERVICES, NetPermissionFlags listen_perms = NetPermissionFlags::None,
                 NodeSetup setup = {})
    {
        transport_test::SetupProcess();
        opts.deterministic_random = true;
        const auto& chain = SharedChain();
        kernel::MemPoolOptions pool_opts;
        pool_opts.check_ratio = setup.pool_check_ratio;
        Open(m_notifications, {.params = setup.params ? setup.params : &chain.Params(),
                               .adjust = [&](kernel::ChainstateManagerOpts& o) {
                                   if (!setup.check_block_index) o.check_block_index = 0;
                                   if (setup.minimum_chain_work) o.minimum_chain_work = setup.minimum_chain_work;
                               },
                               .coins_in_memory = true,
                               .coins_db_cache = 1 << 20,
                               .coins_cache = 1 << 22,
                               .cache_budget = false,
                               .pool = pool_opts});
        m_events = m_signals.get();
        PlaceBlock(chain.Genesis());
        const auto blocks = chain.ChainTo(chain.TipHash());
        for (int i = 0; i < setup.shared_blocks && i < static_cast<int>(blocks.size()); ++i) PlaceBlock(*blocks[i]);
        SetMockTime(ChainNow());
        m_netgroup = std::make_unique<NetGroupManager>(std::vector<bool>{});
        m_addrman = std::make_unique<AddrMan>(*m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0);
        m_banman = std::make_unique<BanMan>(m_dir.path() / "banlist", nullptr, 24 * 60 * 60);
        m_connman = std::make_unique<CConnman>(seed, seed + 1, *m_addrman, *m_netgroup, Params());
        m_peerman = PeerManager::make(*m_connman, *m_addrman, m_banman.get(), *m_chainman, *m_pool, m_warnings, opts);
        m_signals->RegisterValidationInterface(m_peerman.get());
        {
            const std::lock_guard lock{cs_main};
            m_peerman->SetBestBlock(m_cs->m_chain.Height(), std::chrono::seconds{m_cs->m_chain.Tip()->GetBlockTime()});
        }
        CConnman::Options copts;
        copts.local_services = services;
        copts.msgproc = m_peerman.get();
        copts.ban_manager = m_banman.get();
        copts.send_buffer_max = 1000 * 1000;
        copts.receive_flood_size = 5000 * 1000;
        copts.auto_outbound = setup.addrman_outgoing;
        copts.dns_seed = false;
        copts.max_auto_connections = 125;
        copts.capture_messages = opts.message_capture;
        m_connman->ApplyOptions(copts);
        in_addr a4{};
        EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a4), 1);
        EXPECT_TRUE(ConnmanHooks::Bind(*m_connman, CService{a4, 0}, CConnman::BIND_NONE, listen_perms));
        m_port = connman_test::ListenPort(*m_connman);
        m_ip = ip;
    }

    ~TestPeerNode()
    {
        // Every peer is finalised before the signals stop and the peer manager goes.
        m_connman->StopNodes();
        StopEvents();
        m_connman.reset();
        // The manager's end raises the process-wide SOCKS5 interrupt, which later tests need down.
        g_socks5_interrupt.reset();
        m_peerman.reset();
        Close();
    }
    TestPeerNode(const TestPeerNode&) = delete;
    TestPeerNode& operator=(const TestPeerNode&) = delete;

    /** One round: deliver the validation events queued so far, retire disconnected peers,
     *  serve ready sockets without waiting, then one message-handler pass. The events go
     *  first because the peer manager acts on them (a new tip to announce, a checked block
     *  that makes its sender a compact-block announcer): left to the scheduler's thread, a
     *  loaded machine could run a test's whole round budget before that thread ran at all. */
    void Step()
    {
        m_events->SyncWithValidationInterfaceQueue();
        connman_test::DisconnectNodes(*m_connman);
        connman_test::SocketHandler(*m_connman, std::chrono::milliseconds{0});
        connman_test::MessageHandlerPass(*m_connman);
    }

    /** Opens an outbound connection of the type to ip:port. */
    void Connect(const std::string& ip, uint16_t port, ConnectionType type, bool v2 = false)
    {
        in_addr a4{};
        EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a4), 1);
        m_connman->OpenNetworkConnection(CAddress{CService{a4, port}, NODE_NONE}, false, CSemaphoreGrant{}, nullptr, type, v2);
    }

    std::vector<CNode*> Nodes() { return connman_test::Nodes(*m_connman); }
    /** The listed peer of that id, or null. */
    CNode* Node(NodeId id)
    {
        for (CNode* node : Nodes()) {
            if (node->GetId() == id) return node;
        }
        return nullptr;
    }
    /** The listed peer whose far end is the raw peer's socket, or null. Matched by address and
     *  port: sockets from different source addresses may get the same port. */
    template <typename Peer>
    CNode* NodeOf(const Peer& peer)
    {
        const CService local{peer.LocalAddress()};
        for (CNode* node : Nodes()) {
            if (static_cast<const CService&>(node->m_addr) == local) return node;
        }
        return nullptr;
    }
    /** The only listed peer, or null. */
    CNode* OnlyNode()
    {
        const auto nodes = Nodes();
        return nodes.size() == 1 ? nodes[0] : nullptr;
    }

    const std::string& Ip() const { return m_ip; }
    uint16_t Port() const { return m_port; }

    /** Hands a block to validation as a peer's block would go, events and all. */
    bool SubmitBlock(const std::shared_ptr<const CBlock>& block)
    {
        bool new_block{false};
        return m_chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, &new_block) && new_block;
    }
    uint256 TipHash()
    {
        const std::lock_guard lock{cs_main};
        return m_cs->m_chain.Tip()->GetBlockHash();
    }
    int TipHeight()
    {
        const std::lock_guard lock{cs_main};
        return m_cs->m_chain.Height();
    }
    uint256 BestHeaderHash()
    {
        const std::lock_guard lock{cs_main};
        return m_chainman->m_best_header ? m_chainman->m_best_header->GetBlockHash() : uint256{};
    }

    kernel::Notifications m_notifications;
    node::Warnings m_warnings;
    std::unique_ptr<NetGroupManager> m_netgroup;
    std::unique_ptr<AddrMan> m_addrman;
    std::unique_ptr<BanMan> m_banman;
    std::unique_ptr<CConnman> m_connman;
    std::unique_ptr<PeerManager> m_peerman;

private:
    /** The signals Step delivers, also while a test lends m_signals to a node context. */
    ValidationSignals* m_events{nullptr};
    std::string m_ip;
    uint16_t m_port{0};
};

/** Steps the nodes round-robin until done holds or max_rounds rounds passed; whether it held. */
inline bool StepUntil(const std::vector<TestPeerNode*>& nodes, const std::function<bool()>& done, int max_rounds = 2000)
{
    for (int i = 0; i < max_rounds; ++i) {
        if (done()) return true;
        for (TestPeerNode* node : nodes) node->Step();
    }
    return done();
}

/** One v1 message as a peer receives it. */
struct Frame {
    std::string type;
    std::string payload;
};

/** Cuts a byte stream into v1 frames, checking magic and checksum. */
class FrameReader
{
public:
    /** Appends bytes; false once the stream broke the frame rules. */
    bool Feed(const std::string& bytes)
    {
        m_buffer += bytes;
        while (m_buffer.size() >= 24) {
            const auto& magic = Params().MessageStart();
            if (std::memcmp(m_buffer.data(), magic.data(), magic.size()) != 0) return m_ok = false;
            std::string type{m_buffer.substr(4, 12)};
            type = type.substr(0, type.find('\0'));
            uint32_t size;
            std::memcpy(&size, m_buffer.data() + 16, 4);
            if (m_buffer.size() < 24 + size) break;
            std::string payload{m_buffer.substr(24, size)};
            uint256 hash;
            CHash256().Write(MakeUCharSpan(payload)).Finalize(hash);
            if (std::memcmp(hash.begin(), m_buffer.data() + 20, 4) != 0) return m_ok = false;
            m_frames.push_back({type, payload});
            m_buffer.erase(0, 24 + size);
        }
        return m_ok;
    }
    const std::vector<Frame>& Frames() const { return m_frames; }
    std::vector<std::string> Types() const
    {
        std::vector<std::string> types;
        for (const Frame& f : m_frames) types.push_back(f.type);
        return types;
    }
    /** The first frame of the type, or null. */
    const Frame* Find(const std::string& type) const
    {
        for (const Frame& f : m_frames) {
            if (f.type == type) return &f;
        }
        return nullptr;
    }
    size_t Count(const std::string& type) const
    {
        size_t n{0};
        for (const Frame& f : m_frames) n += f.type == type;
        return n;
    }
    void Clear() { m_frames.clear(); }

private:
    std::string m_buffer;
    std::vector<Frame> m_frames;
    bool m_ok{true};
};

/** A raw v1 peer on a socket the test holds (a connection it made, or one it accepted). */
class WirePeer
{
public:
    /** Connects from source to the node, which must listen on 127.0.0.1. */
    /** rcvbuf, when not 0, is the receive buffer size asked for before connecting. */
    WirePeer(const std::string& source, const TestPeerNode& node, int rcvbuf = 0) : WirePeer{source, node.Port(), rcvbuf} {}
    /** Connects from source to a node listening on 127.0.0.1:port. */
    WirePeer(const std::string& source, uint16_t port, int rcvbuf = 0)
        : m_client{std::make_unique<connman_test::RawClient>(source, port, rcvbuf)}
    {
        NoDelay();
    }
    explicit WirePeer(int accepted_fd) : m_fd{accepted_fd} { NoDelay(); }
    ~WirePeer()
    {
        if (m_fd >= 0) close(m_fd);
    }
    WirePeer(const WirePeer&) = delete;
    WirePeer& operator=(const WirePeer&) = delete;

    int Fd() const { return m_client ? m_client->fd() : m_fd; }
    uint16_t LocalPort() const { return LocalAddress().GetPort(); }
    CService LocalAddress() const
    {
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        getsockname(Fd(), reinterpret_cast<sockaddr*>(&addr), &len);
        return CService{CNetAddr{addr.sin_addr}, ntohs(addr.sin_port)};
    }
    void Send(const std::string& type, const std::string& payload = {}) { SendRaw(net_test::V1Frame(type, payload)); }
    void SendRaw(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(Fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            done += size_t(n);
        }
    }
    /** Reads what arrived without waiting; whether the node closed the connection. */
    bool Poll()
    {
        char buf[65536];
        while (true) {
            const ssize_t r = recv(Fd(), buf, sizeof(buf), MSG_DONTWAIT);
            if (r == 0) m_closed = true;
            if (r <= 0) break;
            m_reader.Feed(std::string(buf, size_t(r)));
        }
        return m_closed;
    }
    bool Closed() const { return m_closed; }
    FrameReader& Reader() { return m_reader; }
    bool Has(const std::string& type)
    {
        Poll();
        return m_reader.Find(type) != nullptr;
    }

private:
    /** Small frames leave at once, not when the last one was acknowledged: the rounds a
     *  test steps must not depend on the clock. */
    void NoDelay()
    {
        const int on{1};
        setsockopt(Fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }

    std::unique_ptr<connman_test::RawClient> m_client;
    int m_fd{-1};
    FrameReader m_reader;
    bool m_closed{false};
};

/** A version payload of the 13 fields, little-endian, addresses in the 16-byte form. */
struct VersionFields {
    int32_t version{PROTOCOL_VERSION};
    uint64_t services{NODE_NETWORK | NODE_WITNESS};
    int64_t time{0};
    uint64_t receiver_services{0};
    std::array<uint8_t, 16> receiver_addr{};
    uint16_t receiver_port{0};
    uint64_t sender_services{0};
    uint64_t nonce{0x1122334455667788};
    std::string user_agent{"/test:1.0/"};
    int32_t start_height{0};
    bool relay{true};

    std::string Payload() const
    {
        std::string p;
        const auto le = [&p](uint64_t v, int n) {
            for (int i = 0; i < n; ++i) p.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        };
        le(static_cast<uint32_t>(version), 4);
        le(services, 8);
        le(static_cast<uint64_t>(time), 8);
        le(receiver_services, 8);
        p.append(reinterpret_cast<const char*>(receiver_addr.data()), 16);
        p.push_back(static_cast<char>(receiver_port >> 8));
        p.push_back(static_cast<char>(receiver_port & 0xff));
        le(sender_services, 8);
        p.append(16, '\0');
        p.append(2, '\0');
        le(nonce, 8);
        p.push_back(static_cast<char>(user_agent.size())); // test agents stay below 253 bytes
        p += user_agent;
        le(static_cast<uint32_t>(start_height), 4);
        p.push_back(relay ? 1 : 0);
        return p;
    }
};

/** The 16-byte form of an IPv4 address. */
inline std::array<uint8_t, 16> MappedV4(const std::string& ip)
{
    std::array<uint8_t, 16> out{};
    out[10] = out[11] = 0xff;
    in_addr a4{};
    inet_pton(AF_INET, ip.c_str(), &a4);
    std::memcpy(out.data() + 12, &a4, 4);
    return out;
}

/** Rounds a test waits for one event at most. */
inline constexpr int STEPS{400};
/** Services without the encrypted transport: a node offering none reads any first message as v1. */
inline constexpr ServiceFlags V1_SERVICES{static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS)};

/** A "headers" payload: the count as given (it may differ from the headers sent), then each
 *  header with its zero transaction count. */
inline std::string HeadersPayload(const std::vector<CBlockHeader>& headers, uint64_t count)
{
    DataStream s;
    WriteCompactSize(s, count);
    for (const CBlockHeader& h : headers) s << h << uint8_t{0};
    return s.str();
}

/** The first locator hash of a "getheaders" payload. */
inline uint256 FirstLocatorHash(const std::string& payload)
{
    DataStream s{MakeByteSpan(payload)};
    CBlockLocator locator;
    s >> locator;
    return locator.vHave.empty() ? uint256{} : locator.vHave.front();
}

/** Steps the node until the raw peer received a message of the type. */
inline bool Await(TestPeerNode& node, WirePeer& peer, const std::string& type)
{
    return StepUntil({&node}, [&] { return peer.Has(type); }, STEPS);
}

/** A full handshake of an inbound raw peer; its connection on the node, or null. Returns
 *  after the node's first ping, so everything it sends for the verack is out. With
 *  wtxid_relay the peer asks for wtxid relay before its verack. */
inline CNode* RawHandshake(TestPeerNode& node, WirePeer& peer, const VersionFields& fields = {}, bool wtxid_relay = false)
{
    peer.Send("version", fields.Payload());
    if (wtxid_relay) peer.Send("wtxidrelay");
    if (!Await(node, peer, "verack")) return nullptr;
    peer.Send("verack");
    CNode* in = node.NodeOf(peer);
    if (!in || !StepUntil({&node}, [&] { return in->m_successfully_connected.load(); }, STEPS)) return nullptr;
    if (!Await(node, peer, "ping")) return nullptr;
    return in;
}

/** A full handshake of a connection of the type that the node opens to the test's listener
 *  on ip, whose accepted end goes into far; the node's connection, or null. */
inline CNode* RawOutboundHandshake(TestPeerNode& node, const net_test::TestListener& listener, const std::string& ip,
                                   ConnectionType type, std::unique_ptr<WirePeer>& far, const VersionFields& fields = {})
{
    node.Connect(ip, listener.Port(), type);
    far = std::make_unique<WirePeer>(listener.AcceptOne());
    if (!Await(node, *far, "version")) return nullptr;
    far->Send("version", fields.Payload());
    far->Send("verack");
    CNode* out{node.NodeOf(*far)};
    if (!out || !StepUntil({&node}, [&] { return out->m_successfully_connected.load(); }, STEPS)) return nullptr;
    return out;
}

/** Records every captured message while alive, in place of the capture files. */
class CaptureRecorder
{
public:
    struct Entry {
        CAddress addr;
        std::string type;
        std::string payload;
        bool incoming;
    };
    CaptureRecorder()
    {
        m_saved = CaptureMessage;
        CaptureMessage = [this](const CAddress& addr, const std::string& type, Span<const unsigned char> data, bool incoming) {
            const std::lock_guard lock{m_mutex};
            m_entries.push_back({addr, type, std::string(data.begin(), data.end()), incoming});
        };
    }
    ~CaptureRecorder() { CaptureMessage = m_saved; }
    std::vector<Entry> Entries() const
    {
        const std::lock_guard lock{m_mutex};
        return m_entries;
    }
    /** The types in order, each prefixed by "<" (incoming) or ">" (outgoing). */
    std::vector<std::string> Flow() const
    {
        std::vector<std::string> out;
        for (const auto& e : Entries()) out.push_back((e.incoming ? "<" : ">") + e.type);
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::function<void(const CAddress&, const std::string&, Span<const unsigned char>, bool)> m_saved;
};

/** Every log line while alive, with the "net" and "txreconciliation" debug lines on. */
class LogLines
{
public:
    LogLines()
    {
        m_net_was_on = StartedLogInstance().WillLogCategory(VLLog::NET);
        LogInstance().EnableCategory("net");
        LogInstance().EnableCategory("txreconciliation");
    }
    ~LogLines()
    {
        if (!m_net_was_on) LogInstance().DisableCategory("net");
        LogInstance().DisableCategory("txreconciliation");
    }
    size_t Count(const std::string& text) const { return m_capture.Matching(text).size(); }
    bool Has(const std::string& text) const { return Count(text) > 0; }
    std::vector<std::string> Matching(const std::string& text) const { return m_capture.Matching(text); }

private:
    bool m_net_was_on{false};
    LogCapture m_capture;
};

} // namespace peerman_test

#endif // VORLENT_TEST_NET_PEERMAN_TEST_UTIL_H
