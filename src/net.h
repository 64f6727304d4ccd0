#ifndef VORLENT_NET_H
#define VORLENT_NET_H

// The peer connection object, message capture and the connection manager. The transports
// are in transport.h and v2transport.h, the node's own addresses in local_address.h.

#include <crypto/sha256.h>
#include <hash.h>
#include <i2p.h>
#include <kernel/chainparams.h>
#include <local_address.h>
#include <net_permissions.h>
#include <netaddress.h>
#include <node/connection_types.h>
#include <protocol.h>
#include <random.h>
#include <span.h>
#include <streams.h>
#include <sync.h>
#include <transport.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/sock.h>
#include <v2transport.h>

#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

/**
 * Received messages, first in first out, in one vector whose storage is used again by later
 * messages: a message passed from the socket thread to the handler costs no allocation of
 * its own, unlike a list node per message. Taken messages stay behind the front index as
 * empty husks until the queue drains or an append compacts them away.
 */
class ReceivedMsgQueue
{
public:
    /** Storage for more messages than this is given back once the queue is empty: a peer's
     *  burst of tiny messages must not leave memory held that no received byte backs. */
    static constexpr size_t MAX_KEPT_SLOTS{1024};

    bool empty() const noexcept { return m_front == m_msgs.size(); }
    size_t size() const noexcept { return m_msgs.size() - m_front; }
    size_t capacity() const noexcept { return m_msgs.capacity(); }
    void push_back(CReceivedNetMsg&& msg) { m_msgs.push_back(std::move(msg)); }
    /** The queue must not be empty for these two. A message moved out of front() stays
     *  behind as an empty husk until pop_front() passes it. */
    CReceivedNetMsg& front() noexcept { return m_msgs[m_front]; }
    void pop_front() noexcept;
    /** Moves every message of other behind ours, in order, and leaves other empty. */
    void splice_back(ReceivedMsgQueue& other);

    /** The messages still queued, front to back. */
    template <typename F>
    void ForEach(F&& f) const
    {
        for (size_t i = m_front; i < m_msgs.size(); ++i) f(m_msgs[i]);
    }

private:
    void Clear() noexcept;

    std::vector<CReceivedNetMsg> m_msgs;
    size_t m_front{0};
};

/** Bytes per message type. */
using mapMsgTypeSize = std::map<std::string, uint64_t>;

/** The counter of received bytes of unknown or rejected message types. */
inline constexpr const char* NET_MESSAGE_TYPE_OTHER{"*other*"};

/** One peer's statistics, as the connection manager hands them to RPC and the GUI. */
struct CNodeStats {
    NodeId m_id{0};
    std::chrono::seconds m_last_send{0};
    std::chrono::seconds m_last_recv{0};
    std::chrono::seconds m_last_tx_time{0};
    std::chrono::seconds m_last_block_time{0};
    std::chrono::seconds m_connected{0};
    std::string m_addr_name;
    int m_version{0};
    std::string m_clean_subver;
    bool m_inbound{false};
    bool m_compact_hb_to{false};
    bool m_compact_hb_from{false};
    uint64_t m_send_bytes_total{0};
    mapMsgTypeSize mapSendBytesPerMsgType;
    uint64_t m_recv_bytes_total{0};
    mapMsgTypeSize mapRecvBytesPerMsgType;
    NetPermissionFlags m_permission_flags{NetPermissionFlags::None};
    std::chrono::microseconds m_last_ping_time{0};
    std::chrono::microseconds m_min_ping_time{0};
    /** Our address with port as the peer reported it; empty until it reported a valid one. */
    std::string m_addr_local;
    CAddress m_addr;
    CAddress m_addr_bind;
    Network m_network{NET_UNROUTABLE};
    /** Filled by the connection manager; 0 when no AS is known. */
    uint32_t m_mapped_as{0};
    ConnectionType m_conn_type{ConnectionType::INBOUND};
    TransportProtocolType m_transport_type{TransportProtocolType::DETECTING};
    /** Lower-case hex of the v2 session id in byte order; empty without one. */
    std::string m_session_id;
};

struct CNodeOptions {
    NetPermissionFlags permission_flags{NetPermissionFlags::None};
    std::unique_ptr<i2p::sam::Session> i2p_sam_session{};
    bool prefer_evict{false};
    /** The connection manager always sets it; this is the start-up default. */
    size_t recv_flood_size{5000 * 1000};
    bool use_v2transport{false};
};

/**
 * One peer connection: its socket and transport, the queues between the socket thread and
 * the message handler, the byte counters and the facts about the peer that the connection
 * manager and message processing share.
 *
 * Locks: m_send_mutex before the transport's send lock and before m_sock_mutex;
 * m_recv_mutex before the transport's receive lock; the process-queue, user-agent and
 * local-address locks are leaves.
 */
class CNode
{
public:
    /** Fixed once the connection exists. */
    const std::unique_ptr<Transport> m_transport;
    const NetPermissionFlags m_permission_flags;

    /** Shared with the socket loop while it waits on the socket: the descriptor closes when
     *  the last holder lets go. Empty once disconnected. Guarded by m_sock_mutex. */
    std::shared_ptr<Sock> m_sock GUARDED_BY(m_sock_mutex);

    /** Memory of the messages in m_send_queue. Guarded by m_send_mutex. */
    size_t m_send_memusage GUARDED_BY(m_send_mutex){0};
    /** Bytes written to the socket. Guarded by m_send_mutex. */
    uint64_t m_send_bytes_total GUARDED_BY(m_send_mutex){0};
    /** Messages not yet handed to the transport. Guarded by m_send_mutex. */
    std::deque<CSerializedNetMsg> m_send_queue GUARDED_BY(m_send_mutex);
    /** The send side; also held around every send-side transport call. */
    Mutex m_send_mutex;
    /** Guards m_sock and m_i2p_sam_session. */
    Mutex m_sock_mutex;
    /** The receive side; also held around every receive-side transport call. */
    Mutex m_recv_mutex;

    /** Bytes read from the socket. Guarded by m_recv_mutex. */
    uint64_t m_recv_bytes_total GUARDED_BY(m_recv_mutex){0};
    std::atomic<std::chrono::seconds> m_last_send{std::chrono::seconds{0}};
    std::atomic<std::chrono::seconds> m_last_recv{std::chrono::seconds{0}};
    const std::chrono::seconds m_connected;

    const CAddress m_addr;
    const CAddress m_addr_bind;
    /** The name given at connection, else the peer address with its port. */
    const std::string m_addr_name;
    /** The destination given for an outbound connection, kept for reconnecting; else empty. */
    const std::string m_connect_dest;
    const bool m_inbound_onion;
    std::atomic<int> m_version{0};
    Mutex m_subver_mutex;
    /** The peer's user agent, sanitized. Guarded by m_subver_mutex. */
    std::string m_clean_subver GUARDED_BY(m_subver_mutex);
    const bool m_prefer_evict;

    std::atomic_bool m_successfully_connected{false};
    /** Once set, the socket loop retires the peer. */
    std::atomic_bool m_disconnect_requested{false};
    /** The slot an outbound connection holds; empty for inbound. */
    CSemaphoreGrant m_outbound_grant;
    const uint64_t m_keyed_net_group;
    /** The process queue holds more than the flood size: the socket loop stops reading. */
    std::atomic_bool m_pause_recv{false};
    /** The send side holds more than the per-peer limit: no further message is processed. */
    std::atomic_bool m_pause_send{false};
    const ConnectionType m_conn_type;

    // Recorded by message processing.
    std::atomic_bool m_compact_hb_to{false};
    std::atomic_bool m_compact_hb_from{false};
    std::atomic_bool m_has_desirable_services{false};
    std::atomic_bool m_relays_txs{false};
    std::atomic_bool m_bloom_filter_loaded{false};
    std::atomic<std::chrono::seconds> m_last_block_time{std::chrono::seconds{0}};
    std::atomic<std::chrono::seconds> m_last_tx_time{std::chrono::seconds{0}};
    std::atomic<std::chrono::microseconds> m_last_ping_time{std::chrono::microseconds{0}};
    std::atomic<std::chrono::microseconds> m_min_ping_time{std::chrono::microseconds::max()};

    CNode(NodeId id, std::shared_ptr<Sock> sock, const CAddress& addr, uint64_t keyed_net_group, uint64_t local_nonce,
          const CAddress& addr_bind, const std::string& addr_name, ConnectionType conn_type_in, bool inbound_onion,
          CNodeOptions&& node_opts = {});
    CNode(const CNode&) = delete;
    CNode& operator=(const CNode&) = delete;

    NodeId GetId() const { return m_id; }
    uint64_t GetLocalNonce() const { return m_local_nonce; }
    int GetCommonVersion() const { return m_common_version; }
    void SetCommonVersion(int greatest_common_version) { m_common_version = greatest_common_version; }
    bool IsInboundConn() const { return m_conn_type == ConnectionType::INBOUND; }
    /** An outbound-full-relay or block-relay-only connection: the kinds whose chain the node watches. */
    bool IsOutboundOrBlockRelayConn() const
    {
        switch (m_conn_type) {
        case ConnectionType::OUTBOUND_FULL_RELAY:
        case ConnectionType::BLOCK_RELAY:
            return true;
        case ConnectionType::INBOUND:
        case ConnectionType::MANUAL:
        case ConnectionType::FEELER:
        case ConnectionType::ADDR_FETCH:
            return false;
        }
        assert(false);
    }
    bool HasPermission(NetPermissionFlags permission) const
    {
        return NetPermissions::HasFlag(m_permission_flags, permission);
    }
    /** The onion network for a peer that came in through our onion service, else the
     *  network class of its address. */
    Network ConnectionNetwork() const;

    /** Marks the peer for disconnection and drops our socket handle and I2P session;
     *  calling it again is harmless. */
    void CloseSocketDisconnect() LOCKS_EXCLUDED(m_sock_mutex);

    /** Socket thread only. False: the transport failed and the peer must be dropped;
     *  messages completed before the failure stay queued. complete tells whether a
     *  message was completed. */
    bool ReceiveMsgBytes(Span<const uint8_t> msg_bytes, bool& complete) LOCKS_EXCLUDED(m_recv_mutex);
    /** Socket thread only: hands the completed messages to the message handler. */
    void MoveReceivedToProcessQueue() LOCKS_EXCLUDED(m_process_queue_mutex);
    /** The next message for the handler and whether more are waiting. */
    std::optional<std::pair<CReceivedNetMsg, bool>> PollMessage() LOCKS_EXCLUDED(m_process_queue_mutex);

    /** Counts bytes of a message type as sent; the caller holds m_send_mutex. */
    void CountSentBytes(const std::string& msg_type, size_t sent_bytes) EXCLUSIVE_LOCKS_REQUIRED(m_send_mutex)
    {
        AssertLockHeld(m_send_mutex);
        mapSendBytesPerMsgType[msg_type] += sent_bytes;
    }

    /** Our address as the peer reported it; only the first valid report is kept. */
    CService GetAddrLocal() const LOCKS_EXCLUDED(m_addr_local_mutex);
    void SetAddrLocal(const CService& addr_local) LOCKS_EXCLUDED(m_addr_local_mutex);

    /** Everything but m_mapped_as, which the connection manager fills. */
    void CopyStats(CNodeStats& stats)
        LOCKS_EXCLUDED(m_subver_mutex, m_send_mutex, m_recv_mutex, m_addr_local_mutex);

private:
    /** The protocol version of the first version message, used until the peer's is known. */
    static constexpr int INIT_COMMON_VERSION{209};

    const NodeId m_id;
    const uint64_t m_local_nonce;
    std::atomic<int> m_common_version{INIT_COMMON_VERSION};
    const size_t m_recv_flood_size;
    /** Completed messages; touched only by the socket thread, so without a lock. */
    ReceivedMsgQueue m_recv_queue;

    Mutex m_process_queue_mutex;
    ReceivedMsgQueue m_process_queue GUARDED_BY(m_process_queue_mutex);
    size_t m_process_queue_size GUARDED_BY(m_process_queue_mutex){0};

    CService m_addr_local GUARDED_BY(m_addr_local_mutex);
    mutable Mutex m_addr_local_mutex;

    /** Guarded by m_send_mutex. */
    mapMsgTypeSize mapSendBytesPerMsgType GUARDED_BY(m_send_mutex);
    /** Guarded by m_recv_mutex. One entry per known type and one for the rest, all made at
     *  construction, so that a peer cannot make the map grow. */
    mapMsgTypeSize mapRecvBytesPerMsgType GUARDED_BY(m_recv_mutex);
    /** The entry the last received message was counted under: peers send runs of one type,
     *  so it is tried before a search. Guarded by m_recv_mutex. */
    mapMsgTypeSize::iterator m_recv_type_hint GUARDED_BY(m_recv_mutex);

    /** A per-connection I2P session; dropped with the socket. Guarded by m_sock_mutex. */
    std::unique_ptr<i2p::sam::Session> m_i2p_sam_session GUARDED_BY(m_sock_mutex);
};

/** Appends one message to the peer's capture file; failures are logged, never thrown. */
void AppendMessageToCaptureFile(const CAddress& addr, const std::string& msg_type, Span<const unsigned char> data,
                                bool is_incoming);

/** Where captured messages go; AppendMessageToCaptureFile unless replaced. */
extern std::function<void(const CAddress& addr, const std::string& msg_type, Span<const unsigned char> data,
                          bool is_incoming)>
    CaptureMessage;

/** The user agent of our version messages, set once at start-up. */
extern std::string strSubVersion;
/** The info text answered to "askvkivinfo"; empty unless start-up sets it. */
extern std::string strVkivinfo;

// ---------------------------------------------------------------------------------------
// The connection manager.

class AddrMan;
class BanMan;
class CClientUIInterface;
class CScheduler;
class NetGroupManager;
class CSipHasher;
struct bilingual_str;

/** The addresses of a fixed-seed blob: VIP155 address and big-endian port, to its end. */
std::vector<CAddress> ConvertSeeds(const std::vector<uint8_t>& data);

/** Our best address for that peer, or the empty address with the listen port. */
CService GetLocalAddress(const CNode& peer);
/** The address to advertise to that peer, or nothing. */
std::optional<CService> GetLocalAddrForPeer(CNode& peer);

static constexpr int MAX_FULL_RELAY_OUTBOUND{8};
static constexpr int MAX_BLOCK_RELAY_OUTBOUND{2};
static constexpr int MAX_MANUAL_CONNECTIONS{8};
static constexpr int MAX_FEELER_SLOTS{1};
/** The longest wait for socket readiness per cycle of the socket thread. */
static constexpr auto SOCKET_WAIT_TIMEOUT{std::chrono::milliseconds{50}};
static constexpr size_t RECV_CHUNK_SIZE{65536};
/** Send or receive silence that drops a peer. */
static constexpr std::chrono::seconds INACTIVITY_TIMEOUT{20 * 60};
static constexpr std::chrono::seconds UPLOAD_CYCLE_LENGTH{24 * 60 * 60};
/** The longest idle wait of the message handler between passes. */
static constexpr auto MSGPROC_WAIT_TIMEOUT{std::chrono::milliseconds{100}};
/** Cycles of the socket thread that leave the listening sockets unwatched after accepting
 *  failed for want of descriptors or memory: they stay readable, and retrying at once
 *  would only spin. */
static constexpr int ACCEPT_BACKOFF_CYCLES{10};
/** The largest serialized block: the allowance per ten minutes left in an upload cycle. */
static constexpr uint64_t MAX_BLOCK_SERIALIZED_SIZE_FOR_UPLOAD{4000000};

static constexpr uint64_t RANDOMIZER_KEYED_NET_GROUP{0xed4ddd535d914d05ULL};
/** Any fixed id distinct from the others: seeds the nonce of our version messages. */
static constexpr uint64_t RANDOMIZER_LOCAL_NONCE{0xb6a1c3e97f052d48ULL};
static constexpr uint64_t RANDOMIZER_ADDR_ANSWER_CACHE{0x3fc3ea8017f2018bULL};
static constexpr uint64_t RANDOMIZER_ADDR_RELAY{0x31c2883c4a5fc8dbULL};

struct AddedNodeParams {
    std::string m_node_text;
    bool m_use_v2;
};

/** An added node with the peer that matches it, if one is connected. */
struct AddedNodeInfo {
    AddedNodeParams m_node_params;
    CService m_resolved;
    bool m_connected{false};
    bool m_inbound{false};
};

/** The message processor: the peer manager implements it. */
class NetEventsInterface
{
public:
    /** Held by the message handler thread for its whole life. */
    static Mutex g_msgproc_mutex;

    virtual void InitializeNode(const CNode& node, ServiceFlags our_services) = 0;
    virtual void FinalizeNode(const CNode& node) = 0;
    virtual bool HasAllDesirableServiceFlags(ServiceFlags services) const = 0;
    /** True when more work waits for that peer; returns promptly once interrupt is set. */
    virtual bool ProcessMessages(CNode* node, std::atomic<bool>& interrupt) = 0;
    virtual bool SendMessages(CNode* node) = 0;

protected:
    // Never deleted through this interface.
    ~NetEventsInterface() = default;
};

class CConnman
{
public:
    struct Options {
        ServiceFlags local_services{NODE_NONE};
        int max_auto_connections{0};
        CClientUIInterface* ui_interface{nullptr};
        NetEventsInterface* msgproc{nullptr};
        BanMan* ban_manager{nullptr};
        unsigned int send_buffer_max{0};
        unsigned int receive_flood_size{0};
        uint64_t max_outbound_limit{0};
        int64_t peer_timeout{60};
        std::vector<std::string> seed_nodes;
        std::vector<NetWhitelistPermissions> whitelist_inbound;
        std::vector<NetWhitelistPermissions> whitelist_outbound;
        std::vector<NetWhitebindPermissions> white_binds;
        std::vector<CService> binds;
        std::vector<CService> onion_targets;
        bool bind_any{false};
        bool auto_outbound{true};
        std::vector<std::string> connect_to;
        std::vector<std::string> addnode_entries;
        bool accept_i2p{false};
        bool forcerelay_for_whitelisted{false};
        bool relay_for_whitelisted{true};
        /** The chain's data directory ("-datadir"): the I2P key, peers.dat and anchors.dat.
         *  Empty: peers.dat and anchors.dat are neither read nor written. */
        fs::path data_dir;
        /** "-dnsseed": the DNS seed thread runs and the scheduler may add fixed seeds. */
        bool dns_seed{true};
        /** "-forcednsseed": the seeds are queried even with addresses known. */
        bool force_dns_seed{false};
        /** "-fixedseeds". */
        bool fixed_seeds{true};
        /** "-seednode" was given, even without a usable value. */
        bool seed_node_given{false};
        /** "-capturemessages". */
        bool capture_messages{false};
    };

    enum BindFlags : unsigned int {
        BIND_NONE = 0,
        BIND_REPORT_ERROR = (1U << 0),
        BIND_NO_ADVERTISE = (1U << 1),
    };

    CConnman(uint64_t seed0, uint64_t seed1, AddrMan& addrman, const NetGroupManager& netgroupman,
             const CChainParams& params, bool network_active = true);
    ~CConnman();
    CConnman(const CConnman&) = delete;
    CConnman& operator=(const CConnman&) = delete;

    void ApplyOptions(const Options& options) LOCKS_EXCLUDED(m_bytes_sent_mutex, m_addnode_list_mutex);
    bool Start(CScheduler& scheduler, const Options& options);
    void Interrupt();
    void StopThreads();
    void StopNodes();
    void StopThreadsAndNodes()
    {
        StopThreads();
        StopNodes();
    }

    void SetNetworkActive(bool active);
    bool GetNetworkActive() const { return m_network_active; }
    ServiceFlags GetLocalServices() const { return m_local_services; }
    /** Adds service bits to what new peers are told, atomically. */
    void AddLocalServices(ServiceFlags services)
    {
        ServiceFlags current{m_local_services.load()};
        while (!m_local_services.compare_exchange_weak(current, ServiceFlags(current | services))) {
        }
    }
    /** Clears service bits from what new peers are told, atomically. */
    void RemoveLocalServices(ServiceFlags services)
    {
        ServiceFlags current{m_local_services.load()};
        while (!m_local_services.compare_exchange_weak(current, ServiceFlags(current & ~services))) {
        }
    }
    void QueueAddrFetch(const std::string& dest) LOCKS_EXCLUDED(m_fetch_queue_mutex);

    /** Queues the message and, on an idle connection, sends at once from this thread. */
    void PushMessage(CNode* node, CSerializedNetMsg&& msg) LOCKS_EXCLUDED(node->m_send_mutex);

    using NodeFn = std::function<void(CNode*)>;
    bool ForNode(NodeId id, std::function<bool(CNode* node)> func);
    void ForEachFullyConnectedNode(const NodeFn& func);
    static bool NodeFullyConnected(const CNode* node);
    void WakeMessageHandler() LOCKS_EXCLUDED(m_msgproc_wake_mutex);

    bool AlreadyConnectedToAddress(const CAddress& addr);
    bool CheckIncomingNonce(uint64_t nonce);
    CSipHasher GetDeterministicRandomizer(uint64_t id) const;
    uint64_t CalculateKeyedNetGroup(const CAddress& address) const;
    std::vector<CAddress> GetAddresses(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                       bool filtered = true) const;
    /** The cached answer to a peer's address request. */
    std::vector<CAddress> GetAddresses(CNode& requestor, size_t max_addresses, size_t max_pct);
    size_t GetNodeCount(ConnectionDirection direction) const;
    void GetNodeStats(std::vector<CNodeStats>& stats) const;
    uint32_t GetMappedAS(const CNetAddr& addr) const;
    bool DisconnectNode(const std::string& node);
    bool DisconnectNode(const CSubNet& subnet);
    bool DisconnectNode(const CNetAddr& addr);
    bool DisconnectNode(NodeId id);
    std::map<CNetAddr, LocalAddressInfo> getNetLocalAddresses() const;

    uint64_t GetMaxOutboundTarget() const LOCKS_EXCLUDED(m_bytes_sent_mutex);
    std::chrono::seconds GetMaxOutboundTimeframe() const { return UPLOAD_CYCLE_LENGTH; }
    std::chrono::seconds GetMaxOutboundTimeLeftInCycle() const LOCKS_EXCLUDED(m_bytes_sent_mutex);
    bool OutboundTargetReached(bool historical_block_serving) const LOCKS_EXCLUDED(m_bytes_sent_mutex);
    uint64_t GetOutboundTargetBytesLeft() const LOCKS_EXCLUDED(m_bytes_sent_mutex);
    uint64_t GetTotalBytesRecv() const { return m_total_bytes_recv; }
    uint64_t GetTotalBytesSent() const LOCKS_EXCLUDED(m_bytes_sent_mutex);

    bool ShouldRunInactivityChecks(const CNode& node, std::chrono::seconds now) const;

    // Outbound connections.
    void OpenNetworkConnection(const CAddress& addr_connect, bool count_failure, CSemaphoreGrant&& grant_outbound,
                               const char* dest, ConnectionType conn_type, bool use_v2transport);
    /** Opens a connection of that type if a slot and its per-type limit allow it. */
    bool AddConnection(const std::string& address, ConnectionType conn_type, bool use_v2transport);
    bool GetTryNewOutboundPeer() const { return m_want_extra_outbound; }
    /** Whether outbound peers are chosen from the address manager. */
    bool GetUseAddrmanOutgoing() const { return m_options.auto_outbound; }
    void SetTryNewOutboundPeer(bool flag);
    void StartExtraBlockRelayPeers();
    int GetExtraFullOutboundCount() const;
    int GetExtraBlockRelayCount() const;
    /** The caller holds the node-list lock. */
    bool MultipleManualOrFullOutboundConns(Network net) const EXCLUSIVE_LOCKS_REQUIRED(m_node_list_mutex);
    /** For a callback of ForEachFullyConnectedNode or ForNode, which run under the node-list
     *  lock: says so to the lock analysis and checks it. */
    void AssertNodeListLockHeld() const ASSERT_EXCLUSIVE_LOCK(m_node_list_mutex) { AssertLockHeld(m_node_list_mutex); }

    // Added nodes.
    bool AddNode(const AddedNodeParams& add) LOCKS_EXCLUDED(m_addnode_list_mutex);
    bool RemoveAddedNode(const std::string& node) LOCKS_EXCLUDED(m_addnode_list_mutex);
    bool AddedNodesContain(const CAddress& addr) const LOCKS_EXCLUDED(m_addnode_list_mutex);
    std::vector<AddedNodeInfo> GetAddedNodeInfo(bool include_connected) const LOCKS_EXCLUDED(m_addnode_list_mutex);
    std::vector<CAddress> GetCurrentBlockRelayOnlyConns() const;

    /** The inbound slots after ApplyOptions. */
    int GetMaxInboundPeers() const { return m_max_inbound_peers; }

    // Automatic selection and address sources.
    void ThreadOpenConnections(std::vector<std::string> connect);
    /** Reachable networks of which the address manager holds no address. */
    std::unordered_set<Network> GetReachableEmptyNetworks() const;
    /** A reachable network without a manual or full-relay peer of ours, with addresses known. */
    bool MaybePickPreferredNetwork(std::optional<Network>& network);
    void ThreadDNSAddressSeed();
    void ProcessAddrFetch() LOCKS_EXCLUDED(m_fetch_queue_mutex);
    void DumpAddresses();
    void ThreadI2PAcceptIncoming();
    void ASMapHealthCheck();

    /** The tests' and benchmarks' single way in to the threads' single steps and the fields
     *  they check; defined by the tests alone (src/test/net/connman_test_util.h). */
    struct TestHooks;

private:
    struct ListenSocket {
        std::shared_ptr<Sock> sock;
        NetPermissionFlags permissions;
    };

    struct PendingReconnection {
        CAddress address;
        CSemaphoreGrant slot_grant;
        std::string dest_text;
        ConnectionType connection_type;
        bool try_v2;
    };

    struct AddrAnswerCacheEntry {
        std::vector<CAddress> m_addrs;
        std::chrono::microseconds m_expiry{0};
    };

    /** The peers, each kept alive while the snapshot lives. */
    class NodeListSnapshot
    {
    public:
        NodeListSnapshot(CConnman& connman, bool shuffle);
        ~NodeListSnapshot();
        NodeListSnapshot(const NodeListSnapshot&) = delete;
        NodeListSnapshot& operator=(const NodeListSnapshot&) = delete;
        const std::vector<CNode*>& Nodes() const { return m_nodes; }

    private:
        CConnman& m_connman;
        std::vector<std::shared_ptr<CNode>> m_owned;
        std::vector<CNode*> m_nodes;
    };

    /** The peer under that address or name, or null; the caller holds m_node_list_mutex,
     *  and the pointer is good only while it does. */
    CNode* FindNode(const CNetAddr& ip) EXCLUSIVE_LOCKS_REQUIRED(m_node_list_mutex);
    CNode* FindNode(const std::string& addr_name) EXCLUSIVE_LOCKS_REQUIRED(m_node_list_mutex);
    CNode* FindNode(const CService& addr) EXCLUSIVE_LOCKS_REQUIRED(m_node_list_mutex);
    /** Whether a peer has that name or address; takes the node-list lock. */
    bool HaveNode(const std::string& addr_name);
    bool HaveNode(const CService& addr);

    bool Bind(const CService& addr, unsigned int flags, NetPermissionFlags permissions);
    bool InitBinds(const Options& options);
    bool BindListenPort(const CService& bind_addr, bilingual_str& error, NetPermissionFlags permissions);

    void ThreadSocketHandler();
    void ThreadMessageHandler() LOCKS_EXCLUDED(NetEventsInterface::g_msgproc_mutex, m_msgproc_wake_mutex);
    /** One visit of every peer, under the processor lock: nullopt when interrupted, else whether
     *  the next pass follows at once (some peer has more work and may send) or waits. */
    std::optional<bool> MessageHandlerPass() EXCLUSIVE_LOCKS_REQUIRED(NetEventsInterface::g_msgproc_mutex);
    void ReportPeerCount();
    /** One wait for socket readiness of at most wait, then serve what is ready. */
    void SocketHandler(std::chrono::milliseconds wait = SOCKET_WAIT_TIMEOUT);
    Sock::EventsPerSock GenerateWaitSockets(Span<CNode* const> nodes);
    void SocketHandlerConnected(const std::vector<CNode*>& nodes, const Sock::EventsPerSock& events_per_sock);
    void SocketHandlerListening(const Sock::EventsPerSock& events_per_sock);
    /** The caller holds the node's send lock. */
    std::pair<size_t, bool> SocketSendData(CNode& node) const EXCLUSIVE_LOCKS_REQUIRED(node.m_send_mutex);
    void AcceptConnection(const ListenSocket& listen_socket);
    void CreateNodeFromAcceptedSocket(std::unique_ptr<Sock>&& sock, NetPermissionFlags permission_flags,
                                      const CAddress& addr_bind, const CAddress& addr);
    void DisconnectNodes();
    bool InactivityCheck(const CNode& node) const;
    bool AttemptToEvictConnection();
    void ApplyWhitelistPermissions(NetPermissionFlags& flags, const CNetAddr& addr,
                                   const std::vector<NetWhitelistPermissions>& ranges) const;
    /** Tells the message processor the peer is gone and drops the last reference. */
    void DeleteNode(std::shared_ptr<CNode>&& node);
    std::unique_ptr<CNode> ConnectNode(CAddress addr_connect, const char* dest, bool count_failure, ConnectionType conn_type,
                       bool use_v2transport);
    void PerformReconnections() LOCKS_EXCLUDED(m_pending_reconnections_mutex);
    void ThreadOpenAddedConnections();

    /** What the scheduler keeps between its cycles. */
    struct OpenConnectionsState {
        std::chrono::microseconds start{0};
        std::chrono::microseconds next_feeler{0};
        std::chrono::microseconds next_extra_block_relay{0};
        std::chrono::microseconds next_extra_network_peer{0};
        bool dnsseed{true};
        bool add_fixed_seeds{true};
        bool seed_nodes_given{false};
        FastRandomContext rng;
    };
    void InitOpenConnectionsState(OpenConnectionsState& state);
    /** One scheduler cycle: the address fetch, the pause, then choosing and opening at most
     *  one connection. False once interrupted. */
    bool OpenConnectionsCycle(OpenConnectionsState& state, std::chrono::milliseconds pause);
    /** One pass over the -connect destinations, with or without its pauses; false once
     *  interrupted. */
    bool OpenConnectPass(const std::vector<std::string>& connect, int pass, bool with_pauses);
    void AddFixedSeeds(const std::unordered_set<Network>& empty_networks);
    /** The address a scheduler cycle connects to, or an invalid one; examined counts the
     *  addresses drawn from the address manager's tables. */
    CAddress SelectOutboundAddress(bool anchor, bool feeler, ConnectionType conn_type,
                                   const std::optional<Network>& preferred_net,
                                   const std::set<std::vector<unsigned char>>& outbound_groups, int& examined);

    /** What the incoming I2P thread keeps between its attempts. */
    struct I2PAcceptState {
        i2p::Connection conn;
        bool advertising{false};
        std::chrono::seconds pause{1};
    };
    /** One listen and accept: the pause to take after a failure, or nothing after an accept. */
    std::optional<std::chrono::seconds> I2PAcceptStep(I2PAcceptState& state);

    /** One pass of the added-node thread without its closing pause: the pause it asks for,
     *  or nothing when interrupted. The grant is the pass's manual slot. */
    std::optional<std::chrono::milliseconds> OpenAddedConnectionsPass(CSemaphoreGrant& grant);
    NodeId NextNodeId() { return m_last_node_id.fetch_add(1, std::memory_order_relaxed); }
    void AddSentBytes(uint64_t bytes) LOCKS_EXCLUDED(m_bytes_sent_mutex);
    void AddReceivedBytes(uint64_t bytes) { m_total_bytes_recv += bytes; }
    std::chrono::seconds TimeLeftInCycleLocked(std::chrono::seconds now) const EXCLUSIVE_LOCKS_REQUIRED(m_bytes_sent_mutex);

    mutable Mutex m_bytes_sent_mutex;
    std::atomic<uint64_t> m_total_bytes_recv{0};
    uint64_t m_total_bytes_sent GUARDED_BY(m_bytes_sent_mutex){0};
    uint64_t m_cycle_bytes_sent GUARDED_BY(m_bytes_sent_mutex){0};
    std::chrono::seconds m_cycle_start GUARDED_BY(m_bytes_sent_mutex){0};
    uint64_t m_max_outbound_limit GUARDED_BY(m_bytes_sent_mutex){0};

    /** The options of the last ApplyOptions, whole. What changes while the node runs has a
     *  member of its own, which is the one to read: the local services, the upload limit, the
     *  added nodes; so do the slot counts derived from max_auto_connections. */
    Options m_options;

    std::vector<ListenSocket> m_listen_sockets;
    std::atomic<bool> m_network_active{true};
    bool m_addresses_initialized{false};
    AddrMan& m_address_manager;
    const NetGroupManager& m_netgroup_manager;
    std::deque<std::string> m_fetch_queue GUARDED_BY(m_fetch_queue_mutex);
    Mutex m_fetch_queue_mutex;
    std::vector<AddedNodeParams> m_addnode_list GUARDED_BY(m_addnode_list_mutex);
    mutable Mutex m_addnode_list_mutex;
    /** The peers. The list owns each one; a snapshot shares it while it works on the peer
     *  outside the lock, and gives its references back under the lock. */
    std::vector<std::shared_ptr<CNode>> m_node_list GUARDED_BY(m_node_list_mutex);
    /** Peers out of the list whose snapshots still hold them; socket thread only. The last
     *  reference goes once no snapshot does. */
    std::list<std::shared_ptr<CNode>> m_disconnected_nodes;
    mutable RecursiveMutex m_node_list_mutex;
    std::atomic<NodeId> m_last_node_id{0};
    unsigned int m_prev_node_count{0};
    std::array<unsigned int, NET_MAX> m_full_outbound_per_network GUARDED_BY(m_node_list_mutex){};
    std::map<uint64_t, AddrAnswerCacheEntry> m_addr_answer_caches;
    std::atomic<ServiceFlags> m_local_services{NODE_NONE};
    std::unique_ptr<CCountingSemaphore> m_outbound_slots;
    std::unique_ptr<CCountingSemaphore> m_manual_slots;
    int m_max_full_relay_outbound{0};
    int m_max_block_relay_outbound{0};
    const int m_max_manual{MAX_MANUAL_CONNECTIONS};
    const int m_max_feeler_slots{MAX_FEELER_SLOTS};
    int m_max_auto_outbound{0};
    int m_max_inbound_peers{0};
    const uint64_t m_seed0;
    const uint64_t m_seed1;
    bool m_msgproc_wake GUARDED_BY(m_msgproc_wake_mutex){false};
    std::condition_variable m_msgproc_cond;
    Mutex m_msgproc_wake_mutex;
    std::atomic<bool> m_msgproc_interrupt{false};
    CThreadInterrupt m_net_interrupt;
    std::thread m_thread_net;
    std::thread m_thread_msghand;
    std::atomic<bool> m_want_extra_outbound{false};
    std::atomic<bool> m_extra_block_relay_enabled{false};
    std::thread m_thread_open_added_connections;
    /** The persistent I2P session ("-i2psam" with "-i2pacceptincoming"), or none. */
    std::unique_ptr<i2p::sam::Session> m_i2p_session;
    Mutex m_i2p_session_pool_mutex;
    /** Transient sessions whose connection failed, oldest first, reused before a new one. */
    std::deque<std::unique_ptr<i2p::sam::Session>> m_i2p_session_pool GUARDED_BY(m_i2p_session_pool_mutex);
    static constexpr size_t MAX_UNUSED_I2P_SESSIONS{10};
    std::thread m_thread_open_connections;
    std::thread m_thread_dns_address_seed;
    std::thread m_thread_i2p_accept_incoming;
    /** Addresses read from anchors.dat at start, used from the back. Scheduler thread only. */
    std::vector<CAddress> m_anchor_addresses;
    /** The feeler's random delay is drawn below this; tests make it zero. */
    std::chrono::nanoseconds m_max_feeler_delay{std::chrono::seconds{1}};
    /** The step of the seed-node head start of DNS seeding; tests make it zero. */
    std::chrono::milliseconds m_seednode_poll{500};
    /** The added-node thread's pause after each attempt; tests shorten it. */
    std::chrono::milliseconds m_addcon_attempt_pause{500};
    Mutex m_pending_reconnections_mutex;
    std::list<PendingReconnection> m_pending_reconnections GUARDED_BY(m_pending_reconnections_mutex);
    const CChainParams& m_chain_params;

    // Socket thread only: the listening sockets' rest after a shortage, and the accept
    // error last logged (0 once an accept succeeded), so a run of equal errors logs once.
    int m_accept_backoff_cycles{0};
    int m_last_accept_error{0};
};

#endif // VORLENT_NET_H
