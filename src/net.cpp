/*
 * Runs the node's peer-to-peer connections, from listening and accepting to moving bytes between
 * sockets and message queues. The socket thread reads a peer's bytes, lets its transport cut them
 * into messages and splices these into the process queue, from which PollMessage serves the
 * message handler thread. Outgoing messages enter through PushMessage and leave through
 * SocketSendData, on the caller's thread or the socket thread. The threads share peers through
 * m_node_list: a disconnect is at first just a flag, which the socket thread later turns into
 * unlinking, closing and deleting. Start must come first, and Interrupt, StopThreads and StopNodes
 * follow in that order at the end.
 */
#include <net.h>

#include <addrdb.h>
#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <common/args.h>
#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <crypto/siphash.h>
#include <logging.h>
#include <net_permissions.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/eviction.h>
#include <node/interface_ui.h>
#include <random.h>
#include <scheduler.h>
#include <util/fs.h>
#include <util/memusage.h>
#include <util/strencodings.h>
#include <util/sock.h>
#include <util/thread.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// Taking a message advances an index and leaves a moved-from slot behind, so nothing shifts in the
// vector. With three messages m_front goes 1, 2, 3, and at 3 it equals the vector's size and Clear
// resets both. The caller must have moved the message out beforehand, because Clear destroys the
// slots.
void ReceivedMsgQueue::pop_front() noexcept
{
    assert(!empty());
    if (++m_front == m_msgs.size()) Clear();
}

// Appends other's waiting messages behind ours in their order and leaves other empty. The receive
// path uses it to hand over a batch under the process queue lock, so the work done here is kept
// small.
void ReceivedMsgQueue::splice_back(ReceivedMsgQueue& other)
{
    if (other.empty()) return;
    if (empty()) {
        // The whole batch changes hands without a move per message; other keeps our
        // storage for its next batch.
        Clear();
        std::swap(m_msgs, other.m_msgs);
        std::swap(m_front, other.m_front);
    } else {
        // Drop the husks of taken messages when they are at least as many as those left, or
        // when the vector must grow anyway: each taken message is then moved at most once.
        if (m_front > 0 && (m_front >= size() || m_msgs.size() + other.size() > m_msgs.capacity())) {
            // With five slots of which three are taken, 3 >= 2 holds and the three are erased
            // before the two that are left move down. The index must return to 0 with the erase,
            // or it would skip messages that still wait.
            m_msgs.erase(m_msgs.begin(), m_msgs.begin() + m_front);
            m_front = 0;
        }
        m_msgs.insert(m_msgs.end(), std::make_move_iterator(other.m_msgs.begin() + other.m_front),
                      std::make_move_iterator(other.m_msgs.end()));
    }
    // After an insert, other still holds the moved-from messages and its old index, which would
    // count as waiting messages if they stayed. After a swap it holds our emptied vector and this
    // changes nothing.
    other.Clear();
}

// A vector's clear keeps its capacity, which saves allocations for the next batch. Past
// MAX_KEPT_SLOTS the storage is given up instead, so one burst of messages does not pin memory for
// as long as the peer stays connected.
void ReceivedMsgQueue::Clear() noexcept
{
    m_front = 0;
    if (m_msgs.capacity() > MAX_KEPT_SLOTS) {
        ReleaseBuffer(m_msgs);
    } else {
        m_msgs.clear();
    }
}

// ---------------------------------------------------------------------------------------
// The peer connection

namespace {

// In the v2 protocol the two ends play different roles in the handshake. The side that opened the
// connection is the initiator, hence the negated inbound flag; the v1 transport needs no such
// distinction.
std::unique_ptr<Transport> MakeNodeTransport(NodeId id, bool use_v2transport, bool inbound)
{
    if (use_v2transport) return std::make_unique<V2Transport>(id, /*initiating=*/!inbound);
    return std::make_unique<V1Transport>(id);
}

} // namespace

// m_addr_name falls back to the numeric address when no name was given, while m_connect_dest keeps
// the name as it came, empty or not, for a later reconnection. From node_opts just the I2P session
// is moved out; the other options are read as plain values.
CNode::CNode(NodeId id, std::shared_ptr<Sock> sock, const CAddress& addr, uint64_t keyed_net_group, uint64_t local_nonce,
             const CAddress& addr_bind, const std::string& addr_name, ConnectionType conn_type_in, bool inbound_onion,
             CNodeOptions&& node_opts)
    : m_transport{MakeNodeTransport(id, node_opts.use_v2transport, conn_type_in == ConnectionType::INBOUND)},
      m_permission_flags{node_opts.permission_flags},
      m_sock{std::move(sock)},
      m_connected{GetTime<std::chrono::seconds>()},
      m_addr{addr},
      m_addr_bind{addr_bind},
      m_addr_name{addr_name.empty() ? addr.ToStringAddrPort() : addr_name},
      m_connect_dest{addr_name},
      m_inbound_onion{inbound_onion},
      m_prefer_evict{node_opts.prefer_evict},
      m_keyed_net_group{keyed_net_group},
      m_conn_type{conn_type_in},
      m_id{id},
      m_local_nonce{local_nonce},
      m_recv_flood_size{node_opts.recv_flood_size},
      m_i2p_sam_session{std::move(node_opts.i2p_sam_session)}
{
    if (inbound_onion) assert(conn_type_in == ConnectionType::INBOUND);

    // The map gets its full set of keys here. ReceiveMsgBytes looks types up and falls back to the
    // catch-all key without inserting, so the iterator kept in m_recv_type_hint stays valid for
    // the peer's lifetime and the catch-all key can be relied on to exist.
    for (const std::string& msg : ALL_NET_MESSAGE_TYPES) mapRecvBytesPerMsgType[msg] = 0;
    mapRecvBytesPerMsgType[NET_MESSAGE_TYPE_OTHER] = 0;
    m_recv_type_hint = mapRecvBytesPerMsgType.find(NET_MESSAGE_TYPE_OTHER);

    if (fLogIPs) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Added connection to %s peer=%d\n", m_addr_name, id);
    } else {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Added connection peer=%d\n", id);
    }
}

// A connection that arrived on one of the onion targets counts as onion whatever its remote
// address looks like, since that address belongs to whatever forwarded the connection locally.
// GetAddresses makes the same choice for its cache key.
Network CNode::ConnectionNetwork() const
{
    if (m_inbound_onion) return NET_ONION;
    return m_addr.GetNetClass();
}

// May be called repeatedly and from several places: once m_sock is empty, a further call logs
// nothing and closes nothing. The flag is set first, so a thread that finds the socket gone also
// finds the peer marked for DisconnectNodes.
void CNode::CloseSocketDisconnect()
{
    m_disconnect_requested = true;
    const std::lock_guard lock{m_sock_mutex};
    if (m_sock) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "disconnecting peer=%d\n", m_id);
        // This gives up the peer's own reference. The event map built by GenerateWaitSockets
        // shares ownership of the socket, so the Sock object can live on until that map is dropped
        // at the end of the cycle.
        m_sock.reset();
    }
    m_i2p_sam_session.reset();
}

// Feeds one chunk from the socket to the transport and queues each message it completes. A chunk
// holding two and a half messages queues two and leaves the half inside the transport for the next
// call. False means the transport refused the bytes and the caller must close the connection;
// messages finished before that point stay queued, and complete still reports them.
bool CNode::ReceiveMsgBytes(Span<const uint8_t> msg_bytes, bool& complete)
{
    complete = false;
    const auto time = GetTime<std::chrono::microseconds>();
    const std::lock_guard lock{m_recv_mutex};
    m_last_recv = std::chrono::duration_cast<std::chrono::seconds>(time);
    m_recv_bytes_total += msg_bytes.size();
    while (!msg_bytes.empty()) {
        // The transport takes what it can use and shortens msg_bytes from the front, which is what
        // moves this loop forward. It may stop at a message boundary, so the finished message has
        // to be fetched before more bytes are offered.
        if (!m_transport->ReceivedBytes(msg_bytes)) return false;
        if (!m_transport->ReceivedMessageComplete()) continue;

        bool reject{false};
        CReceivedNetMsg msg = m_transport->GetReceivedMessage(time, reject);
        if (reject) {
            // A rejected message costs the peer its place in the queue but not the connection. Its
            // bytes go to the catch-all key, so the traffic is still accounted for by type.
            mapRecvBytesPerMsgType.at(NET_MESSAGE_TYPE_OTHER) += msg.m_wire_size;
            continue;
        }
        // Only the fixed keys are counted: a peer's invented types cannot add entries.
        if (m_recv_type_hint->first != msg.m_type) {
            m_recv_type_hint = mapRecvBytesPerMsgType.find(msg.m_type);
            if (m_recv_type_hint == mapRecvBytesPerMsgType.end()) {
                m_recv_type_hint = mapRecvBytesPerMsgType.find(NET_MESSAGE_TYPE_OTHER);
            }
        }
        m_recv_type_hint->second += msg.m_wire_size;
        m_recv_queue.push_back(std::move(msg));
        complete = true;
    }
    return true;
}

// Runs on the socket thread, which also fills m_recv_queue, so that queue is read without a lock.
// The sizes are summed first because the splice empties it. Splitting the two queues means the
// message handler contends just for this short hand-over and not for the parsing of bytes.
void CNode::MoveReceivedToProcessQueue()
{
    size_t size_added{0};
    m_recv_queue.ForEach([&](const CReceivedNetMsg& msg) { size_added += msg.m_wire_size; });

    const std::lock_guard lock{m_process_queue_mutex};
    m_process_queue.splice_back(m_recv_queue);
    m_process_queue_size += size_added;
    // The comparison is strict: a queue of exactly m_recv_flood_size bytes still reads. Once over
    // it, GenerateWaitSockets stops asking for readability, the kernel's buffer fills and TCP
    // slows the sender down. PollMessage lifts the pause again as the queue drains.
    m_pause_recv = m_process_queue_size > m_recv_flood_size;
}

// Takes the oldest message, with a flag telling whether more are waiting, so the caller can ask
// for another pass without locking again. An empty queue gives nullopt.
std::optional<std::pair<CReceivedNetMsg, bool>> CNode::PollMessage()
{
    const std::lock_guard lock{m_process_queue_mutex};
    if (m_process_queue.empty()) return std::nullopt;

    // The message is moved out before pop_front, which may clear the vector when this was the last
    // one. The size to subtract is then read from the moved copy, since the slot may no longer
    // exist.
    std::optional<std::pair<CReceivedNetMsg, bool>> polled{std::in_place, std::move(m_process_queue.front()), false};
    m_process_queue.pop_front();
    polled->second = !m_process_queue.empty();
    m_process_queue_size -= polled->first.m_wire_size;
    m_pause_recv = m_process_queue_size > m_recv_flood_size;
    return polled;
}

// Hands out a copy made under the lock, so the caller can use it while another thread runs
// SetAddrLocal.
CService CNode::GetAddrLocal() const
{
    const std::lock_guard lock{m_addr_local_mutex};
    return m_addr_local;
}

// An invalid address passed in while none is stored leaves the field invalid, so the next valid
// one can still be taken.
void CNode::SetAddrLocal(const CService& addr_local)
{
    const std::lock_guard lock{m_addr_local_mutex};
    // The first valid report stands: a later one cannot move our advertised address.
    if (!m_addr_local.IsValid()) m_addr_local = addr_local;
}

// Each group of counters is copied under its own lock, one lock at a time, so the per-type bytes
// agree with their total while the sending and receiving halves may come from slightly different
// moments. GetNodeStats calls this with the node list lock held, which fixes the order: list lock
// first, then a peer's locks.
void CNode::CopyStats(CNodeStats& stats)
{
    stats.m_id = m_id;
    stats.m_addr = m_addr;
    stats.m_addr_bind = m_addr_bind;
    stats.m_network = ConnectionNetwork();
    stats.m_last_send = m_last_send;
    stats.m_last_recv = m_last_recv;
    stats.m_last_tx_time = m_last_tx_time;
    stats.m_last_block_time = m_last_block_time;
    stats.m_connected = m_connected;
    stats.m_addr_name = m_addr_name;
    stats.m_version = m_version;
    stats.m_inbound = IsInboundConn();
    stats.m_compact_hb_to = m_compact_hb_to;
    stats.m_compact_hb_from = m_compact_hb_from;
    {
        const std::lock_guard lock{m_subver_mutex};
        stats.m_clean_subver = m_clean_subver;
    }
    {
        const std::lock_guard lock{m_send_mutex};
        stats.mapSendBytesPerMsgType = mapSendBytesPerMsgType;
        stats.m_send_bytes_total = m_send_bytes_total;
    }
    {
        const std::lock_guard lock{m_recv_mutex};
        stats.mapRecvBytesPerMsgType = mapRecvBytesPerMsgType;
        stats.m_recv_bytes_total = m_recv_bytes_total;
        const TransportInfo info = m_transport->GetInfo();
        stats.m_transport_type = info.transport_type;
        stats.m_session_id = info.session_id ? HexStr(*info.session_id) : "";
    }
    stats.m_permission_flags = m_permission_flags;
    stats.m_last_ping_time = m_last_ping_time;
    stats.m_min_ping_time = m_min_ping_time;
    stats.m_conn_type = m_conn_type;

    const CService addr_local = GetAddrLocal();
    stats.m_addr_local = addr_local.IsValid() ? addr_local.ToStringAddrPort() : "";
}

// ---------------------------------------------------------------------------------------
// Message capture

void AppendMessageToCaptureFile(const CAddress& addr, const std::string& msg_type, Span<const unsigned char> data,
                                bool is_incoming)
{
    // One lock for every capture file: a message handler and an RPC thread sending to one
    // peer must not interleave their records. It guards the files, no data in memory.
    static Mutex capture_mutex;

    // The moment of the call, taken before waiting for the lock, so the record does not include
    // time spent queueing behind another writer.
    const auto now = GetTime<std::chrono::microseconds>();
    std::string dir_name = addr.ToStringAddrPort();
    // Colons separate the port and the groups of an IPv6 address, and some file systems do not
    // allow them in a name: host:port becomes the directory host_port.
    std::replace(dir_name.begin(), dir_name.end(), ':', '_');
    const fs::path data_dir = gArgs.GetDataDir(/*net_specific=*/true);
    if (data_dir.empty()) {
        // Without a data directory the path would be relative to wherever we run.
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "message capture failed: no data directory\n");
        return;
    }
    const fs::path base = data_dir / "message_capture" / fs::PathFromString(dir_name);
    const fs::path path = base / (is_incoming ? "msgs_recv.dat" : "msgs_sent.dat");

    // A capture that fails is logged and dropped: it must never end the node.
    try {
        const std::lock_guard lock{capture_mutex};
        // The error_code overload reports instead of throwing; the failure is then thrown by hand
        // so that directory, open, write and close errors all end in the one handler below. A
        // directory that already exists is no error.
        std::error_code ec;
        fs::create_directories(base, ec);
        if (ec) throw std::runtime_error(ec.message());
        // Opened for appending and closed again for each message, so the records of earlier runs
        // are kept and no descriptor stays open per peer.
        AutoFile f{fsbridge::fopen(path, "ab")};
        if (f.IsNull()) throw std::runtime_error(std::strerror(errno));

        // A record is the time in microseconds, the type padded with zeros to COMMAND_SIZE, a
        // 32-bit length and then the payload. A type of four letters is followed by COMMAND_SIZE -
        // 4 zero bytes; a longer type than the field is cut. A reader can only find the next
        // record through these fixed widths, so the order and sizes must not change.
        f << now.count();
        const size_t type_len = std::min(msg_type.size(), CMessageHeader::COMMAND_SIZE);
        f.write(MakeByteSpan(msg_type).first(type_len));
        for (size_t i = type_len; i < CMessageHeader::COMMAND_SIZE; ++i) f << uint8_t{0};
        f << static_cast<uint32_t>(data.size());
        if (!data.empty()) f.write(MakeByteSpan(data));
        // Writes are buffered, so a full disk may first show up when the file is closed.
        if (f.fclose() != 0) throw std::runtime_error(std::strerror(errno));
    } catch (const std::exception& e) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "message capture to %s failed: %s\n", fs::PathToString(path),
                           e.what());
    }
}

// A variable, not a plain function, so another sink can be put in its place; PushMessage goes
// through it for outgoing messages.
std::function<void(const CAddress& addr, const std::string& msg_type, Span<const unsigned char> data, bool is_incoming)>
    CaptureMessage = AppendMessageToCaptureFile;

std::string strSubVersion;
std::string strVkivinfo;

// ---------------------------------------------------------------------------------------
// The connection manager

Mutex NetEventsInterface::g_msgproc_mutex;

namespace {

/** Errors a socket call may report without harm. */
bool IsTransientSocketError(int err)
{
    // The socket calls here do not block, so EAGAIN just means nothing could be moved now, and
    // EINTR that a signal came in between. Callers leave the connection open on these and try
    // again in a later cycle; other errors close it.
    return err == EAGAIN || err == EWOULDBLOCK || err == EMSGSIZE || err == EINTR || err == EINPROGRESS;
}

/** Accept failures for want of descriptors or memory: the listening socket stays readable. */
bool IsAcceptShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Copies out what the choice of a local address needs, so that code can work on plain values
// without knowing CNode. The two wrappers below adapt a peer this way for the overloads taking
// LocalAddrPeer.
LocalAddrPeer PeerFacts(const CNode& peer)
{
    LocalAddrPeer facts;
    facts.id = peer.GetId();
    facts.addr = peer.m_addr;
    facts.inbound_onion = peer.m_inbound_onion;
    facts.inbound = peer.IsInboundConn();
    facts.addr_local = peer.GetAddrLocal();
    return facts;
}

} // namespace

CService GetLocalAddress(const CNode& peer) { return GetLocalAddress(PeerFacts(peer)); }

std::optional<CService> GetLocalAddrForPeer(CNode& peer) { return GetLocalAddrForPeer(PeerFacts(peer)); }

// Copies the shared pointers under the lock and then works without it, so a long pass over the
// peers does not hold up other threads. The raw pointers in m_nodes are valid for as long as
// m_owned lives. A peer may be unlinked or have its socket closed meanwhile, so users still check
// for that.
CConnman::NodeListSnapshot::NodeListSnapshot(CConnman& connman, bool shuffle) : m_connman{connman}
{
    {
        const std::lock_guard lock{connman.m_node_list_mutex};
        m_owned = connman.m_node_list;
    }
    m_nodes.reserve(m_owned.size());
    for (const auto& node : m_owned) m_nodes.push_back(node.get());
    if (shuffle && m_nodes.size() > 1) {
        FastRandomContext rng;
        // A Fisher-Yates shuffle: position i receives a random one of the entries from i to the
        // end. With four peers j ranges over 0 to 3, then 0 to 2, then 0 to 1, and the last entry
        // needs no draw. The owners in m_owned stay in list order, which does not matter to anyone
        // reading m_nodes.
        for (size_t i = 0; i + 1 < m_nodes.size(); ++i) {
            const size_t j = rng.RandomRange(m_nodes.size() - i);
            if (j != 0) std::swap(m_nodes[i], m_nodes[i + j]);
        }
    }
}

CConnman::NodeListSnapshot::~NodeListSnapshot()
{
    // Under the lock, so that the socket thread, which counts the owners under it too, sees
    // every use of a peer by this thread finished before it takes the peer's last reference.
    const std::lock_guard lock{m_connman.m_node_list_mutex};
    m_owned.clear();
}

// The default options give the connection limits defined values before Start supplies the real
// ones. They must be applied before SetNetworkActive, which reads the interface pointer from them.
CConnman::CConnman(uint64_t seed0, uint64_t seed1, AddrMan& addrman, const NetGroupManager& netgroupman,
                   const CChainParams& params, bool network_active)
    : m_address_manager{addrman}, m_netgroup_manager{netgroupman}, m_seed0{seed0}, m_seed1{seed1}, m_chain_params{params}
{
    SetTryNewOutboundPeer(false);
    ApplyOptions(Options{});
    SetNetworkActive(network_active);
}

// Interrupt has to come first, or the joins in StopThreads would wait for loops that have no
// reason to end. StopNodes comes last because it touches lists that the threads use without a
// lock.
CConnman::~CConnman()
{
    Interrupt();
    StopThreads();
    StopNodes();
}

// Shares max_auto_connections out: full relay first, block relay from what is left, then feelers,
// and inbound peers get the remainder. If the caps were 8 and 2 with one feeler slot, 125 would
// give 8, 2, 11 automatic outbound in total and 114 inbound. With 9 it would be 8, 1 and 10 in
// total, and the inbound figure of -1 is raised to 0.
void CConnman::ApplyOptions(const Options& options)
{
    m_options = options;
    m_local_services = options.local_services;
    m_max_full_relay_outbound = std::min(MAX_FULL_RELAY_OUTBOUND, options.max_auto_connections);
    m_max_block_relay_outbound = std::min(MAX_BLOCK_RELAY_OUTBOUND, options.max_auto_connections - m_max_full_relay_outbound);
    m_max_auto_outbound = m_max_full_relay_outbound + m_max_block_relay_outbound + m_max_feeler_slots;
    m_max_inbound_peers = std::max(options.max_auto_connections - m_max_auto_outbound, 0);
    {
        const std::lock_guard lock{m_bytes_sent_mutex};
        m_max_outbound_limit = options.max_outbound_limit;
    }
    {
        const std::lock_guard lock{m_addnode_list_mutex};
        // Entries are added to the list rather than replacing it, and each one remembers whether
        // v2 was among our services at this moment.
        for (const std::string& entry : options.addnode_entries) {
            m_addnode_list.push_back(AddedNodeParams{entry, (GetLocalServices() & NODE_P2P_V2) != 0});
        }
    }
}

// An unchanged state returns without notifying the interface. Switching off closes nothing here:
// the socket thread sees the flag in DisconnectNodes and marks the peers there, and
// CreateNodeFromAcceptedSocket turns new ones away.
void CConnman::SetNetworkActive(bool active)
{
    LogMessage(VLLog::Level::Info, "%s: %s\n", "SetNetworkActive", active ? 1 : 0);
    if (m_network_active == active) return;
    m_network_active = active;
    if (m_options.ui_interface) m_options.ui_interface->NotifyNetworkActiveChanged(active);
}

void CConnman::QueueAddrFetch(const std::string& dest)
{
    const std::lock_guard lock{m_fetch_queue_mutex};
    m_fetch_queue.push_back(dest);
}

// The message processor is told first, while the peer is still whole. Callers must hold the last
// reference, or the object would outlive its finalisation; DisconnectNodes waits for that. The
// parameter refers to the caller's own pointer, so the reset empties that one.
void CConnman::DeleteNode(std::shared_ptr<CNode>&& node)
{
    assert(node);
    m_options.msgproc->FinalizeNode(*node);
    node.reset();
}

// Listening

bool CConnman::BindListenPort(const CService& bind_addr, bilingual_str& error, NetPermissionFlags permissions)
{
    // sockaddr_storage is large enough for either address family. len goes in as the room
    // available and comes back as the size actually used, which Bind needs.
    sockaddr_storage sockaddr{};
    socklen_t len = sizeof(sockaddr);
    if (!bind_addr.GetSockAddr(reinterpret_cast<struct sockaddr*>(&sockaddr), &len)) {
        error = Untranslated(strprintf("Bind address family for %s not supported", bind_addr.ToStringAddrPort()));
        LogCategoryMessage(VLLog::NET, VLLog::Level::Error, "%s\n", error.original);
        return false;
    }
    std::unique_ptr<Sock> sock = CreateSock(sockaddr.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (!sock) {
        error = Untranslated(strprintf("Couldn't open socket for incoming connections (socket returned error %s)",
                                       NetworkErrorString(errno)));
        LogCategoryMessage(VLLog::NET, VLLog::Level::Error, "%s\n", error.original);
        return false;
    }
    // Failing to set an option does not stop the bind. The error text may therefore be filled
    // although the function returns true, so callers go by the return value. SO_REUSEADDR lets a
    // restarted node take its port again while old connections linger in the kernel.
    const int on{1};
    if (sock->SetSockOpt(SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == SOCKET_ERROR) {
        error = Untranslated(strprintf("Error setting SO_REUSEADDR on socket: %s, continuing anyway",
                                       NetworkErrorString(errno)));
        LogMessage(VLLog::Level::Error, "%s\n", error.original);
    }
    // An IPv6 socket takes only IPv6: "::" and "0.0.0.0" can then share the port.
    if (bind_addr.IsIPv6()) {
        if (sock->SetSockOpt(IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) == SOCKET_ERROR) {
            error = Untranslated(strprintf("Error setting IPV6_V6ONLY on socket: %s, continuing anyway",
                                           NetworkErrorString(errno)));
            LogMessage(VLLog::Level::Error, "%s\n", error.original);
        }
    }
    if (sock->Bind(reinterpret_cast<struct sockaddr*>(&sockaddr), len) == SOCKET_ERROR) {
        // errno is saved at once, since formatting and translating the message may overwrite it.
        const int err = errno;
        if (err == EADDRINUSE) {
            error = strprintf(TranslatedText("Unable to bind to %s on this computer. %s is probably already running."),
                              bind_addr.ToStringAddrPort(), "Vorlent-Kiv Zuve");
        } else {
            error = strprintf(TranslatedText("Unable to bind to %s on this computer (bind returned error %s)"),
                              bind_addr.ToStringAddrPort(), NetworkErrorString(err));
        }
        LogCategoryMessage(VLLog::NET, VLLog::Level::Error, "%s\n", error.original);
        return false;
    }
    LogMessage(VLLog::Level::Info, "Bound to %s\n", bind_addr.ToStringAddrPort());
    if (sock->Listen(128) == SOCKET_ERROR) {
        error = strprintf(TranslatedText("Listening for incoming connections failed (listen returned error %s)"),
                          NetworkErrorString(errno));
        LogCategoryMessage(VLLog::NET, VLLog::Level::Error, "%s\n", error.original);
        return false;
    }
    // The socket joins the list once it is listening; on the earlier returns its unique_ptr closes
    // it. The list has no lock of its own: Start fills it before the socket thread exists, and
    // StopNodes clears it after that thread has been joined.
    m_listen_sockets.push_back(ListenSocket{std::shared_ptr<Sock>{std::move(sock)}, permissions});
    return true;
}

// Binds one address and, where that makes sense, announces it as ours. It is announced if it is
// routable, discovery is on, the flags allow it and its visitors do not get NoBan: an address
// meant for favoured peers is not spread to everyone.
bool CConnman::Bind(const CService& addr_in, unsigned int flags, NetPermissionFlags permissions)
{
    const CService addr{MaybeFlipIPv6toCJDNS(addr_in)};
    bilingual_str error;
    if (!BindListenPort(addr, error, permissions)) {
        if ((flags & BIND_REPORT_ERROR) && m_options.ui_interface) {
            m_options.ui_interface->ThreadSafeMessageBox(error, "", CClientUIInterface::MSG_ERROR);
        }
        return false;
    }
    if (addr.IsRoutable() && fDiscover && !(flags & BIND_NO_ADVERTISE) &&
        !NetPermissions::HasFlag(permissions, NetPermissionFlags::NoBan)) {
        AddLocal(addr, LOCAL_SCORE_BIND);
    }
    return true;
}

// Stops at the first address that fails, leaving the sockets bound so far in the list for
// StopNodes to close. Onion targets are bound without advertising, since peers reach them through
// the onion service and not under the local address.
bool CConnman::InitBinds(const Options& options)
{
    for (const CService& addr : options.binds) {
        if (!Bind(addr, BIND_REPORT_ERROR, NetPermissionFlags::None)) return false;
    }
    for (const NetWhitebindPermissions& addr : options.white_binds) {
        if (!Bind(addr.m_service, BIND_REPORT_ERROR, addr.m_flags)) return false;
    }
    for (const CService& addr : options.onion_targets) {
        if (!Bind(addr, BIND_REPORT_ERROR | BIND_NO_ADVERTISE, NetPermissionFlags::None)) return false;
    }
    if (options.bind_any) {
        const in6_addr any6 = IN6ADDR_ANY_INIT;
        // The result is ignored because a host may have no IPv6 at all. The IPv4 wildcard below is
        // the one that has to succeed.
        Bind(CService{any6, GetListenPort()}, BIND_NONE, NetPermissionFlags::None);
        in_addr any4;
        any4.s_addr = htonl(INADDR_ANY);
        if (!Bind(CService{any4, GetListenPort()}, BIND_REPORT_ERROR, NetPermissionFlags::None)) return false;
    }
    return true;
}

std::map<CNetAddr, LocalAddressInfo> CConnman::getNetLocalAddresses() const
{
    const std::lock_guard lock{g_maplocalhost_mutex};
    return mapLocalHost;
}

// Start and stop

namespace {
constexpr const char* ANCHORS_DATABASE_FILENAME{"anchors.dat"};
constexpr size_t MAX_BLOCK_RELAY_ONLY_ANCHORS{2};
// 900000 ms / 60000 is 15 minutes between address dumps. The next interval, 86400000 ms, is 24
// hours.
constexpr std::chrono::milliseconds DUMP_PEERS_INTERVAL{900000};
constexpr std::chrono::milliseconds ASMAP_HEALTH_CHECK_INTERVAL{86400000};
} // namespace

// Applies the options, binds, prepares sessions, semaphores and flags, and then starts the
// threads, since each thread uses what was set up before it. On false the node must not run, but
// the caller still has to stop and destroy the object in the usual way.
bool CConnman::Start(CScheduler& scheduler, const Options& options)
{
    ApplyOptions(options);
    if (fListen && !InitBinds(options)) {
        if (m_options.ui_interface) {
            m_options.ui_interface->ThreadSafeMessageBox(TranslatedText("Failed to listen on any port. Use -listen=0 if you want this."),
                                                 "", CClientUIInterface::MSG_ERROR);
        }
        return false;
    }
    Proxy i2p_proxy;
    if (GetProxy(NET_I2P, i2p_proxy) && options.accept_i2p) {
        m_i2p_session = std::make_unique<i2p::sam::Session>(m_options.data_dir / "i2p_private_key", i2p_proxy, &m_net_interrupt);
    }
    for (const std::string& dest : options.seed_nodes) QueueAddrFetch(dest);
    if (m_options.auto_outbound && !m_options.data_dir.empty()) {
        m_anchor_addresses = ReadAnchors(m_options.data_dir / ANCHORS_DATABASE_FILENAME);
        // The file is read on start and may list more peers than we are ready to reconnect to, so
        // the surplus is cut off.
        if (m_anchor_addresses.size() > MAX_BLOCK_RELAY_ONLY_ANCHORS) m_anchor_addresses.resize(MAX_BLOCK_RELAY_ONLY_ANCHORS);
        LogMessage(VLLog::Level::Info, "%i block-relay-only anchors will be tried for connections.\n", m_anchor_addresses.size());
    }
    if (m_options.ui_interface) m_options.ui_interface->InitMessage(TranslatedText("Starting network threads…").translated);
    m_addresses_initialized = true;
    // The semaphores are made once and freed in StopNodes. Outbound slots can be no more than
    // max_auto_connections, even when the feeler slots push the computed total above it: a total
    // of 10 with a maximum of 9 gives 9 slots.
    if (!m_outbound_slots) m_outbound_slots = std::make_unique<CCountingSemaphore>(std::min(m_max_auto_outbound, m_options.max_auto_connections));
    if (!m_manual_slots) m_manual_slots = std::make_unique<CCountingSemaphore>(m_max_manual);
    assert(m_options.msgproc);
    // Clears what an earlier Interrupt left set. This must happen before the first thread starts,
    // or the loops would see the old signal and end at once.
    m_net_interrupt.reset();
    m_msgproc_interrupt = false;
    {
        const std::lock_guard lock{m_msgproc_wake_mutex};
        m_msgproc_wake = false;
    }
    m_thread_net = std::thread{&util::TraceThread, "net", [this] { ThreadSocketHandler(); }};
    if (m_options.dns_seed) {
        m_thread_dns_address_seed = std::thread{&util::TraceThread, "dnsseed", [this] { ThreadDNSAddressSeed(); }};
    } else {
        LogMessage(VLLog::Level::Info, "DNS seeding disabled\n");
    }
    m_thread_open_added_connections =
        std::thread{&util::TraceThread, "addcon", [this] { ThreadOpenAddedConnections(); }};
    // Fixed destinations and automatic selection exclude each other. Some threads are already
    // running when this returns, so they have to be interrupted and joined before the object goes
    // away, as the destructor does.
    if (options.auto_outbound && !options.connect_to.empty()) {
        if (m_options.ui_interface) {
            m_options.ui_interface->ThreadSafeMessageBox(
                TranslatedText("Cannot provide specific connections and have addrman find outgoing connections at the same time."),
                "", CClientUIInterface::MSG_ERROR);
        }
        return false;
    }
    if (options.auto_outbound || !options.connect_to.empty()) {
        // The list is copied into the thread's closure, because options is a reference that may
        // end with the caller while the thread still runs.
        m_thread_open_connections = std::thread{&util::TraceThread, "opencon",
                                                [this, connect = options.connect_to] { ThreadOpenConnections(connect); }};
    }
    m_thread_msghand = std::thread{&util::TraceThread, "msghand", [this] { ThreadMessageHandler(); }};
    if (m_i2p_session) {
        m_thread_i2p_accept_incoming = std::thread{&util::TraceThread, "i2paccept", [this] { ThreadI2PAcceptIncoming(); }};
    }
    // The task captures this, so the scheduler must stop running its tasks before the connection
    // manager is destroyed. The same holds for the health check below.
    scheduler.scheduleEvery([this] { DumpAddresses(); }, DUMP_PEERS_INTERVAL);
    if (m_netgroup_manager.UsingASMap()) {
        ASMapHealthCheck();
        scheduler.scheduleEvery([this] { ASMapHealthCheck(); }, ASMAP_HEALTH_CHECK_INTERVAL);
    }
    return true;
}

// Just signals; it waits for nobody, so it can be called well ahead of StopThreads. The message
// handler's flag is set under its mutex: otherwise it could change between the handler's test and
// its sleep, and the notification would be missed.
void CConnman::Interrupt()
{
    {
        const std::lock_guard lock{m_msgproc_wake_mutex};
        m_msgproc_interrupt = true;
    }
    m_msgproc_cond.notify_all();
    m_net_interrupt();
    g_socks5_interrupt();
    if (m_outbound_slots) {
        // A thread may be blocked waiting for a free slot. Posting as many times as there can be
        // slots lets such waiters through, after which they see the interrupt.
        for (int i = 0; i < m_max_auto_outbound; ++i) m_outbound_slots->post();
    }
    if (m_manual_slots) {
        for (int i = 0; i < m_max_manual; ++i) m_manual_slots->post();
    }
}

// Threads that were not started, such as DNS seeding when it is off, are not joinable and are
// skipped. A joined thread is not joinable either, so a second call does nothing.
void CConnman::StopThreads()
{
    for (std::thread* thread : {&m_thread_i2p_accept_incoming, &m_thread_msghand, &m_thread_open_connections,
                                &m_thread_open_added_connections, &m_thread_dns_address_seed, &m_thread_net}) {
        if (thread->joinable()) thread->join();
    }
}

// Expects the threads to have ended, since m_disconnected_nodes and the listening sockets are
// touched without a lock. The m_addresses_initialized flag makes the files be written once per
// start, and not at all if Start failed before setting it: the destructor calls this again after
// an explicit stop.
void CConnman::StopNodes()
{
    if (m_addresses_initialized) {
        DumpAddresses();
        m_addresses_initialized = false;
        if (m_options.auto_outbound && !m_options.data_dir.empty()) {
            // The anchors come from live connections, so they are collected before the node list
            // is emptied below.
            std::vector<CAddress> anchors = GetCurrentBlockRelayOnlyConns();
            if (anchors.size() > MAX_BLOCK_RELAY_ONLY_ANCHORS) anchors.resize(MAX_BLOCK_RELAY_ONLY_ANCHORS);
            DumpAnchors(m_options.data_dir / ANCHORS_DATABASE_FILENAME, anchors);
        }
    }
    std::vector<std::shared_ptr<CNode>> nodes;
    {
        const std::lock_guard lock{m_node_list_mutex};
        // Swapping takes the whole list in one step, so the message processor's finalisation runs
        // without the list lock.
        nodes.swap(m_node_list);
    }
    for (auto& node : nodes) {
        node->CloseSocketDisconnect();
        DeleteNode(std::move(node));
    }
    for (auto& node : m_disconnected_nodes) DeleteNode(std::move(node));
    m_disconnected_nodes.clear();
    // Their grants post to the slot semaphores, which go next.
    {
        const std::lock_guard lock{m_pending_reconnections_mutex};
        m_pending_reconnections.clear();
    }
    m_listen_sockets.clear();
    m_outbound_slots.reset();
    m_manual_slots.reset();
}

// Socket thread

void CConnman::ThreadSocketHandler()
{
    // Disconnecting comes first, so peers marked in the last cycle are gone before the count is
    // reported and the sockets are waited on.
    while (!m_net_interrupt) {
        DisconnectNodes();
        ReportPeerCount();
        SocketHandler();
    }
}

// The count is taken under the lock and the interface called after it is released. A peer leaving
// and another joining between two cycles gives the same count and no notification.
void CConnman::ReportPeerCount()
{
    size_t count;
    {
        const std::lock_guard lock{m_node_list_mutex};
        count = m_node_list.size();
    }
    if (count != m_prev_node_count) {
        m_prev_node_count = static_cast<unsigned int>(count);
        if (m_options.ui_interface) m_options.ui_interface->NotifyNumConnectionsChanged(static_cast<int>(count));
    }
}

void CConnman::SocketHandler(std::chrono::milliseconds wait)
{
    Sock::EventsPerSock events_per_sock;
    {
        const NodeListSnapshot snap{*this, /*shuffle=*/false};
        events_per_sock = GenerateWaitSockets(snap.Nodes());
        // WaitMany waits on all the sockets in the map; the first one just lends the method. With
        // nothing to wait on, or when the wait fails, the loop sleeps for the same time instead of
        // spinning, and an interrupt cuts that sleep short. The peers are still visited
        // afterwards, since their inactivity checks depend on it.
        if (events_per_sock.empty() || !events_per_sock.begin()->first->WaitMany(wait, events_per_sock)) {
            m_net_interrupt.sleep_for(wait);
        }
        SocketHandlerConnected(snap.Nodes(), events_per_sock);
    }
    SocketHandlerListening(events_per_sock);
}

Sock::EventsPerSock CConnman::GenerateWaitSockets(Span<CNode* const> nodes)
{
    Sock::EventsPerSock events_per_sock;
    // After a shortage of descriptors or memory the listening sockets sit out some cycles. They
    // would stay readable and make each wait return at once. With the counter at 3, three calls
    // leave them out and the fourth includes them again.
    if (m_accept_backoff_cycles > 0) {
        --m_accept_backoff_cycles;
    } else {
        for (const ListenSocket& listen : m_listen_sockets) events_per_sock.emplace(listen.sock, Sock::Events{Sock::RECV});
    }
    for (CNode* node : nodes) {
        const bool select_recv = !node->m_pause_recv;
        bool select_send;
        {
            // The send lock is released before the socket lock is taken. Where both are held
            // together, as in SocketSendData, the send lock comes first, and new code must keep
            // that order to avoid a deadlock.
            const std::lock_guard lock{node->m_send_mutex};
            const auto [bytes, more, msg_type] = node->m_transport->GetBytesToSend(!node->m_send_queue.empty());
            select_send = !bytes.empty() || more;
        }
        // A peer that is paused for reading and has nothing to send is not watched this cycle. It
        // stays in the snapshot, so it still gets its inactivity check.
        if (!select_recv && !select_send) continue;
        const std::lock_guard lock{node->m_sock_mutex};
        if (node->m_sock) {
            const Sock::Event requested = (select_send ? Sock::SEND : 0) | (select_recv ? Sock::RECV : 0);
            events_per_sock.emplace(node->m_sock, Sock::Events{requested});
        }
    }
    return events_per_sock;
}

void CConnman::SocketHandlerConnected(const std::vector<CNode*>& nodes, const Sock::EventsPerSock& events_per_sock)
{
    for (CNode* node : nodes) {
        if (m_net_interrupt) return;
        bool recv_ready{false};
        bool send_ready{false};
        bool err_ready{false};
        {
            // Held only for the look-up: sending takes the send lock first.
            const std::lock_guard lock{node->m_sock_mutex};
            if (!node->m_sock) continue;
            const auto it = events_per_sock.find(node->m_sock);
            // A socket that was not waited on is absent from the map and all three flags stay
            // false, which leads straight to the inactivity check.
            if (it != events_per_sock.end()) {
                recv_ready = it->second.occurred & Sock::RECV;
                send_ready = it->second.occurred & Sock::SEND;
                err_ready = it->second.occurred & Sock::ERR;
            }
        }
        if (send_ready) {
            size_t bytes_sent;
            bool data_left;
            {
                const std::lock_guard lock{node->m_send_mutex};
                std::tie(bytes_sent, data_left) = SocketSendData(*node);
            }
            if (bytes_sent > 0) {
                AddSentBytes(bytes_sent);
                // A socket still full gets no reading this cycle: the peer should read first.
                if (data_left) recv_ready = false;
            }
        }
        if (recv_ready || err_ready) {
            uint8_t buf[RECV_CHUNK_SIZE];
            ssize_t n_bytes;
            int err{0};
            {
                const std::lock_guard lock{node->m_sock_mutex};
                // Looked at again because the lock was given up since the last look, and
                // SocketSendData closes the socket on a hard error.
                if (!node->m_sock) continue;
                // One read of at most RECV_CHUNK_SIZE per peer and cycle, so a peer that sends
                // without pause cannot keep the others waiting. What remains in the kernel makes
                // the next wait return immediately.
                n_bytes = node->m_sock->Recv(buf, sizeof(buf), MSG_DONTWAIT);
                if (n_bytes < 0) err = errno;
            }
            if (n_bytes > 0) {
                bool complete{false};
                if (!node->ReceiveMsgBytes(Span<const uint8_t>{buf, static_cast<size_t>(n_bytes)}, complete)) {
                    node->CloseSocketDisconnect();
                }
                AddReceivedBytes(static_cast<uint64_t>(n_bytes));
                if (complete) {
                    // The messages must be in the process queue before the handler is woken, or it
                    // could look, find nothing and go back to sleep.
                    node->MoveReceivedToProcessQueue();
                    WakeMessageHandler();
                }
            } else if (n_bytes == 0) {
                // Zero bytes mean the other end has closed its side in good order. If a disconnect
                // was already requested here, the closing is expected and not logged.
                if (!node->m_disconnect_requested) {
                    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "socket closed for peer=%d\n", node->GetId());
                }
                node->CloseSocketDisconnect();
            } else if (!IsTransientSocketError(err)) {
                if (!node->m_disconnect_requested) {
                    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "socket recv error for peer=%d: %s\n",
                                       node->GetId(), NetworkErrorString(err));
                }
                node->CloseSocketDisconnect();
            }
        }
        // Sets the flag and leaves the socket alone; DisconnectNodes does the closing at the start
        // of the next cycle.
        if (InactivityCheck(*node)) node->m_disconnect_requested = true;
    }
}

// Moves queued messages into the transport and its bytes into the socket until either runs dry.
// Returns the bytes sent and whether some are still waiting. If the transport offers 1000 bytes
// and the socket takes 600, the result is 600 and true; had it taken all, the next turn would find
// nothing and give false.
std::pair<size_t, bool> CConnman::SocketSendData(CNode& node) const
{
    AssertLockHeld(node.m_send_mutex);
    auto it = node.m_send_queue.begin();
    size_t sent{0};
    bool data_left{false};
    while (true) {
        if (it != node.m_send_queue.end()) {
            // Measured before the transport may take the message, because a moved-from message
            // would report less and the running total would no longer come back to zero.
            const size_t memusage = it->GetMemoryUsage();
            if (node.m_transport->SetMessageToSend(*it)) {
                node.m_send_memusage -= memusage;
                ++it;
            }
        }
        const auto [bytes, more, msg_type] = node.m_transport->GetBytesToSend(it != node.m_send_queue.end());
        data_left = !bytes.empty();
        if (bytes.empty()) break;
        ssize_t n;
        int err{0};
        {
            const std::lock_guard lock{node.m_sock_mutex};
            // Another thread may have closed the connection. The loop ends with data_left still
            // true, as nothing more can be delivered.
            if (!node.m_sock) break;
            // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE,
            // which would end the process. MSG_DONTWAIT matters since PushMessage reaches this on
            // threads that must not stall on a slow peer.
            n = node.m_sock->Send(bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) err = errno;
        }
        if (n > 0) {
            node.m_last_send = GetTime<std::chrono::seconds>();
            node.m_send_bytes_total += static_cast<uint64_t>(n);
            // Read the type before the transport lets go of the bytes.
            if (!msg_type.empty()) node.CountSentBytes(msg_type, static_cast<size_t>(n));
            node.m_transport->MarkBytesSent(static_cast<size_t>(n));
            sent += static_cast<size_t>(n);
            if (static_cast<size_t>(n) != bytes.size()) break;
        } else {
            if (n < 0 && !IsTransientSocketError(err)) {
                LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "socket send error for peer=%d: %s\n", node.GetId(),
                                   NetworkErrorString(err));
                // The socket lock taken for Send is released by now, so this call can take it for
                // itself.
                node.CloseSocketDisconnect();
            }
            break;
        }
    }
    // Recomputed after each round, which is how a pause set by PushMessage gets lifted. It counts
    // both the messages still queued and what the transport holds.
    node.m_pause_send = node.m_send_memusage + node.m_transport->GetSendMemoryUsage() > m_options.send_buffer_max;
    if (it == node.m_send_queue.end()) assert(node.m_send_memusage == 0);
    // The messages taken are erased in one go after the loop, which keeps the iterator valid while
    // it runs.
    node.m_send_queue.erase(node.m_send_queue.begin(), it);
    return {sent, data_left};
}

void CConnman::SocketHandlerListening(const Sock::EventsPerSock& events_per_sock)
{
    for (const ListenSocket& listen : m_listen_sockets) {
        if (m_net_interrupt) return;
        const auto it = events_per_sock.find(listen.sock);
        if (it != events_per_sock.end() && (it->second.occurred & Sock::RECV)) AcceptConnection(listen);
    }
}

// Takes one connection per listening socket and cycle; further ones keep the socket readable for
// the next wait. A failed accept affects no existing peer.
void CConnman::AcceptConnection(const ListenSocket& listen_socket)
{
    sockaddr_storage sockaddr{};
    socklen_t len = sizeof(sockaddr);
    std::unique_ptr<Sock> sock = listen_socket.sock->Accept(reinterpret_cast<struct sockaddr*>(&sockaddr), &len);
    if (!sock) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (IsAcceptShortage(err)) m_accept_backoff_cycles = ACCEPT_BACKOFF_CYCLES;
        // The same error repeating in each cycle is logged once. A successful accept resets the
        // memory, so a later return of that error is logged again.
        if (err != m_last_accept_error) {
            LogMessage(VLLog::Level::Error, "socket error accept failed: %s\n", NetworkErrorString(err));
            m_last_accept_error = err;
        }
        return;
    }
    m_last_accept_error = 0;
    CAddress addr;
    if (sockaddr.ss_family != AF_INET && sockaddr.ss_family != AF_INET6) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Warning, "Unknown socket family\n");
    } else {
        addr.SetSockAddr(reinterpret_cast<const struct sockaddr*>(&sockaddr));
        addr = CAddress{MaybeFlipIPv6toCJDNS(addr), NODE_NONE};
    }
    const CAddress addr_bind{MaybeFlipIPv6toCJDNS(GetBindAddress(*sock)), NODE_NONE};
    CreateNodeFromAcceptedSocket(std::move(sock), listen_socket.permissions, addr_bind, addr);
}

// The flags of all matching ranges add up. Implicit stands for a default set: it is cleared and
// replaced by Mempool and NoBan, plus the relay flags if the options grant them.
void CConnman::ApplyWhitelistPermissions(NetPermissionFlags& flags, const CNetAddr& addr,
                                         const std::vector<NetWhitelistPermissions>& ranges) const
{
    for (const auto& subnet : ranges) {
        if (subnet.m_subnet.Match(addr)) NetPermissions::AddFlag(flags, subnet.m_flags);
    }
    if (NetPermissions::HasFlag(flags, NetPermissionFlags::Implicit)) {
        NetPermissions::ClearFlag(flags, NetPermissionFlags::Implicit);
        if (m_options.forcerelay_for_whitelisted) NetPermissions::AddFlag(flags, NetPermissionFlags::ForceRelay);
        if (m_options.relay_for_whitelisted) NetPermissions::AddFlag(flags, NetPermissionFlags::Relay);
        NetPermissions::AddFlag(flags, NetPermissionFlags::Mempool);
        NetPermissions::AddFlag(flags, NetPermissionFlags::NoBan);
    }
}

// Decides whether an accepted socket becomes a peer, with the ban checks ahead of eviction so that
// no existing peer is given up for one that would be refused. sock refers to the caller's pointer:
// on an early return it still belongs to the caller and closes when the caller lets go of it.
void CConnman::CreateNodeFromAcceptedSocket(std::unique_ptr<Sock>&& sock, NetPermissionFlags permission_flags,
                                            const CAddress& addr_bind, const CAddress& addr)
{
    ApplyWhitelistPermissions(permission_flags, addr, m_options.whitelist_inbound);
    int inbound{0};
    {
        const std::lock_guard lock{m_node_list_mutex};
        for (const auto& node : m_node_list) {
            if (node->IsInboundConn()) ++inbound;
        }
    }
    if (!m_network_active) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "connection from %s dropped: not accepting new connections\n",
                           addr.ToStringAddrPort());
        return;
    }
    if (!sock->IsSelectable()) {
        LogMessage(VLLog::Level::Info, "connection from %s dropped: non-selectable socket\n", addr.ToStringAddrPort());
        return;
    }
    const int on{1};
    if (sock->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == SOCKET_ERROR) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                           "connection from %s: unable to set TCP_NODELAY, continuing anyway\n", addr.ToStringAddrPort());
    }
    const bool noban = NetPermissions::HasFlag(permission_flags, NetPermissionFlags::NoBan);
    if (m_options.ban_manager && !noban && m_options.ban_manager->IsBanned(addr)) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "connection from %s dropped (banned)\n", addr.ToStringAddrPort());
        return;
    }
    const bool discouraged = m_options.ban_manager && m_options.ban_manager->IsDiscouraged(addr);
    // A discouraged peer may not have the last free slot. With a limit of 10 and 9 inbound peers,
    // 9 + 1 >= 10 refuses it, whereas any other peer still gets in because 9 < 10.
    if (discouraged && !noban && inbound + 1 >= m_max_inbound_peers) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "connection from %s dropped (discouraged)\n",
                           addr.ToStringAddrPort());
        return;
    }
    // Eviction only marks a victim, which leaves the list in a later DisconnectNodes. Until then
    // the inbound peers can outnumber the limit by those on their way out.
    if (inbound >= m_max_inbound_peers && !AttemptToEvictConnection()) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                           "failed to find an eviction candidate - connection dropped (full)\n");
        return;
    }
    const NodeId id = NextNodeId();
    const uint64_t nonce = GetDeterministicRandomizer(RANDOMIZER_LOCAL_NONCE).Write(static_cast<uint64_t>(id)).Finalize();
    const bool inbound_onion = std::find(m_options.onion_targets.begin(), m_options.onion_targets.end(), addr_bind) !=
                               m_options.onion_targets.end();
    const ServiceFlags local_services = GetLocalServices();
    const bool use_v2transport = (local_services & NODE_P2P_V2) != 0;
    CNodeOptions node_opts;
    node_opts.permission_flags = permission_flags;
    node_opts.prefer_evict = discouraged;
    node_opts.recv_flood_size = m_options.receive_flood_size;
    node_opts.use_v2transport = use_v2transport;
    auto node = std::make_shared<CNode>(id, std::shared_ptr<Sock>{std::move(sock)}, addr, CalculateKeyedNetGroup(addr), nonce,
                                        addr_bind, "", ConnectionType::INBOUND, inbound_onion, std::move(node_opts));
    // The processor must know the peer before it enters the list, because the message handler may
    // pick it up from there at once and call ProcessMessages on it.
    m_options.msgproc->InitializeNode(*node, local_services);
    {
        const std::lock_guard lock{m_node_list_mutex};
        m_node_list.push_back(std::move(node));
    }
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "connection from %s accepted\n", addr.ToStringAddrPort());
    RandAddEvent(static_cast<uint32_t>(id));
}

// Works in two stages. Marked peers are first unlinked and closed, so no new snapshot can include
// them; they are then deleted once no thread holds them any more. A peer still in use stays in
// m_disconnected_nodes and is tried again next cycle.
void CConnman::DisconnectNodes()
{
    std::list<PendingReconnection> reconnections;
    {
        const std::lock_guard lock{m_node_list_mutex};
        if (!m_network_active) {
            for (const auto& node : m_node_list) {
                if (!node->m_disconnect_requested) {
                    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Network not active, dropping peer=%d\n", node->GetId());
                    node->m_disconnect_requested = true;
                }
            }
        }
        // The loop erases from m_node_list, so it walks a copy. The copy ends with this block,
        // before the references are counted below.
        const std::vector<std::shared_ptr<CNode>> nodes_copy = m_node_list;
        for (const auto& node : nodes_copy) {
            if (!node->m_disconnect_requested) continue;
            m_node_list.erase(std::remove(m_node_list.begin(), m_node_list.end(), node), m_node_list.end());
            if (node->m_transport->ShouldReconnectV1()) {
                // The slot grant travels with the retry, so another connection cannot take the
                // slot in between. For a peer that is not retried, the Release below gives it
                // back.
                reconnections.push_back(PendingReconnection{node->m_addr, std::move(node->m_outbound_grant),
                                                            node->m_connect_dest, node->m_conn_type, false});
                LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "retrying with v1 transport protocol for peer=%d\n",
                                   node->GetId());
            }
            node->m_outbound_grant.Release();
            node->CloseSocketDisconnect();
            if (node->m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY || node->m_conn_type == ConnectionType::MANUAL) {
                --m_full_outbound_per_network[node->m_addr.GetNetwork()];
            }
            m_disconnected_nodes.push_back(node);
        }
    }
    for (auto it = m_disconnected_nodes.begin(); it != m_disconnected_nodes.end();) {
        bool last;
        {
            // Snapshots give their references back under this lock.
            const std::lock_guard lock{m_node_list_mutex};
            // One owner means this list alone. The count cannot rise again, since snapshots copy
            // from m_node_list and the peer has left it.
            last = it->use_count() == 1;
        }
        if (!last) {
            ++it;
            continue;
        }
        std::shared_ptr<CNode> node = std::move(*it);
        it = m_disconnected_nodes.erase(it);
        DeleteNode(std::move(node));
    }
    {
        // The list lock is no longer held here. Splicing relinks the entries, so the grants inside
        // them are neither copied nor released.
        const std::lock_guard lock{m_pending_reconnections_mutex};
        m_pending_reconnections.splice(m_pending_reconnections.end(), reconnections);
    }
}

// The grace period must have passed completely: with a connection made at 1000 and a timeout of
// 60, 1060 is still exempt and 1061 is checked.
bool CConnman::ShouldRunInactivityChecks(const CNode& node, std::chrono::seconds now) const
{
    return node.m_connected + std::chrono::seconds{m_options.peer_timeout} < now;
}

bool CConnman::InactivityCheck(const CNode& node) const
{
    const auto now = GetTime<std::chrono::seconds>();
    const auto last_send = node.m_last_send.load();
    const auto last_recv = node.m_last_recv.load();
    if (!ShouldRunInactivityChecks(node, now)) return false;
    // Zero means nothing was sent or received since the connection began, which after the grace
    // period is reason enough to drop it.
    if (last_recv.count() == 0 || last_send.count() == 0) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "socket no message in first %i seconds, %d %d peer=%d\n",
                           m_options.peer_timeout, last_recv.count() != 0, last_send.count() != 0, node.GetId());
        return true;
    }
    if (now > last_send + INACTIVITY_TIMEOUT) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "socket sending timeout: %is peer=%d\n",
                           (now - last_send).count(), node.GetId());
        return true;
    }
    if (now > last_recv + INACTIVITY_TIMEOUT) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "socket receive timeout: %is peer=%d\n",
                           (now - last_recv).count(), node.GetId());
        return true;
    }
    // Bytes may be flowing, yet a peer that has not finished the version handshake within the
    // grace period is dropped, so it cannot hold a slot indefinitely.
    if (!node.m_successfully_connected) {
        if (node.m_transport->GetInfo().transport_type == TransportProtocolType::DETECTING) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "V2 handshake timeout peer=%d\n", node.GetId());
        } else {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "version handshake timeout peer=%d\n", node.GetId());
        }
        return true;
    }
    return false;
}

// Collects plain facts about each peer under the lock and lets SelectNodeToEvict choose without
// it. Peers already marked are left out: choosing one of them would free no further slot. The
// victim is then looked up by id, as it may have left the list meanwhile, in which case the result
// is false.
bool CConnman::AttemptToEvictConnection()
{
    std::vector<NodeEvictionCandidate> candidates;
    {
        const std::lock_guard lock{m_node_list_mutex};
        for (const auto& node : m_node_list) {
            if (node->m_disconnect_requested) continue;
            candidates.push_back(NodeEvictionCandidate{
                node->GetId(),
                node->m_connected.count(),
                node->m_min_ping_time.load().count(),
                node->m_last_block_time.load().count(),
                node->m_last_tx_time.load().count(),
                node->m_has_desirable_services,
                node->m_relays_txs.load(),
                node->m_bloom_filter_loaded.load(),
                node->m_keyed_net_group,
                node->m_prefer_evict,
                node->m_addr.IsLocal(),
                node->ConnectionNetwork(),
                node->HasPermission(NetPermissionFlags::NoBan),
                node->m_conn_type,
            });
        }
    }
    const std::optional<NodeId> victim = SelectNodeToEvict(std::move(candidates));
    if (!victim) return false;
    const std::lock_guard lock{m_node_list_mutex};
    for (const auto& node : m_node_list) {
        if (node->GetId() != *victim) continue;
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "selected %s connection for eviction peer=%d; disconnecting\n",
                           ConnectionTypeAsString(node->m_conn_type), node->GetId());
        node->m_disconnect_requested.exchange(true);
        return true;
    }
    return false;
}

// Message handler thread

void CConnman::ThreadMessageHandler()
{
    // Held for the thread's whole life, so other code needing this mutex gets it when the thread
    // is not running.
    const std::lock_guard msgproc_lock{NetEventsInterface::g_msgproc_mutex};
    while (!m_msgproc_interrupt) {
        // nullopt means interrupted, true that some peer has more work and the wait should be
        // skipped.
        const std::optional<bool> more_work = MessageHandlerPass();
        if (!more_work) return;
        std::unique_lock lock{m_msgproc_wake_mutex};
        if (!*more_work) {
            // Interrupt's wake-up ends the wait too, instead of counting as a spurious one.
            m_msgproc_cond.wait_until(lock, std::chrono::steady_clock::now() + MSGPROC_WAIT_TIMEOUT,
                                      [this]() EXCLUSIVE_LOCKS_REQUIRED(m_msgproc_wake_mutex) {
                                          return m_msgproc_wake || m_msgproc_interrupt;
                                      });
        }
        // Cleared under the mutex after the wait. A wake-up that arrived during the pass has left
        // the flag set, so the wait's condition holds at once and the new message is not left
        // lying until the timeout.
        m_msgproc_wake = false;
    }
}

std::optional<bool> CConnman::MessageHandlerPass()
{
    AssertLockHeld(NetEventsInterface::g_msgproc_mutex);
    bool more_work{false};
    // Shuffled so that no peer is served first in each pass. The snapshot also keeps each peer
    // alive while the processor works on it.
    const NodeListSnapshot snap{*this, /*shuffle=*/true};
    for (CNode* node : snap.Nodes()) {
        if (node->m_disconnect_requested) continue;
        const bool more = m_options.msgproc->ProcessMessages(node, m_msgproc_interrupt);
        // A peer that cannot send now gets no pass at once: its replies would only queue up.
        more_work |= (more && !node->m_pause_send);
        if (m_msgproc_interrupt) return std::nullopt;
        m_options.msgproc->SendMessages(node);
        if (m_msgproc_interrupt) return std::nullopt;
    }
    return more_work;
}

// The flag, not the notification, carries the news: if the handler is busy rather than waiting,
// the notification goes unheard and the flag is found later.
void CConnman::WakeMessageHandler()
{
    {
        const std::lock_guard lock{m_msgproc_wake_mutex};
        m_msgproc_wake = true;
    }
    m_msgproc_cond.notify_one();
}

bool CConnman::NodeFullyConnected(const CNode* node)
{
    return node && node->m_successfully_connected && !node->m_disconnect_requested;
}

// False covers both an unknown id and a peer that is not fully connected, besides func's own
// refusal. func runs under the list lock, so it should be brief and must not keep the pointer
// after it returns.
bool CConnman::ForNode(NodeId id, std::function<bool(CNode* node)> func)
{
    const std::lock_guard lock{m_node_list_mutex};
    for (const auto& node : m_node_list) {
        if (node->GetId() != id) continue;
        return NodeFullyConnected(node.get()) && func(node.get());
    }
    return false;
}

void CConnman::ForEachFullyConnectedNode(const NodeFn& func)
{
    const std::lock_guard lock{m_node_list_mutex};
    for (const auto& node : m_node_list) {
        if (NodeFullyConnected(node.get())) func(node.get());
    }
}

// Sending

void CConnman::PushMessage(CNode* node, CSerializedNetMsg&& msg)
{
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "sending %s (%d bytes) peer=%d\n", msg.m_type, msg.m_data.size(),
                       node->GetId());
    // Captured before the message is moved into the queue, when its data is still there, and
    // before taking the send lock, so slow file access does not block the socket thread.
    if (m_options.capture_messages) {
        CaptureMessage(node->m_addr, msg.m_type, msg.m_data, /*is_incoming=*/false);
    }
    size_t bytes_sent{0};
    {
        const std::lock_guard lock{node->m_send_mutex};
        // Passing true asks how the transport would answer with a message waiting, which will be
        // the case a few lines below. If more is false, for instance during a handshake, an
        // immediate send would achieve nothing.
        const auto [bytes, more, msg_type] = node->m_transport->GetBytesToSend(/*have_next_message=*/true);
        const bool queue_was_empty = bytes.empty() && node->m_send_queue.empty();
        // Counted before the move, as the moved-from message no longer shows its size.
        // SocketSendData subtracts the same amount when the transport takes it.
        node->m_send_memusage += msg.GetMemoryUsage();
        if (node->m_send_memusage + node->m_transport->GetSendMemoryUsage() > m_options.send_buffer_max) node->m_pause_send = true;
        node->m_send_queue.push_back(std::move(msg));
        // An idle connection sends at once rather than after the socket thread's next wait.
        if (queue_was_empty && more) bytes_sent = SocketSendData(*node).first;
    }
    if (bytes_sent > 0) AddSentBytes(bytes_sent);
}

// Queries

CNode* CConnman::FindNode(const CNetAddr& ip)
{
    // The caller must hold the lock for as long as it uses the returned pointer, because nothing
    // else keeps the peer alive. This overload ignores the port, so the first of several peers
    // sharing an address is returned.
    AssertLockHeld(m_node_list_mutex);
    for (const auto& node : m_node_list) {
        if (static_cast<const CNetAddr&>(node->m_addr) == ip) return node.get();
    }
    return nullptr;
}

CNode* CConnman::FindNode(const std::string& addr_name)
{
    AssertLockHeld(m_node_list_mutex);
    for (const auto& node : m_node_list) {
        if (node->m_addr_name == addr_name) return node.get();
    }
    return nullptr;
}

CNode* CConnman::FindNode(const CService& addr)
{
    // Here address and port must both agree, unlike the CNetAddr overload.
    AssertLockHeld(m_node_list_mutex);
    for (const auto& node : m_node_list) {
        if (static_cast<const CService&>(node->m_addr) == addr) return node.get();
    }
    return nullptr;
}

bool CConnman::HaveNode(const std::string& addr_name)
{
    const std::lock_guard lock{m_node_list_mutex};
    return FindNode(addr_name) != nullptr;
}

bool CConnman::HaveNode(const CService& addr)
{
    const std::lock_guard lock{m_node_list_mutex};
    return FindNode(addr) != nullptr;
}

// The first look-up finds a peer on the same address with any port; the second finds one whose
// name equals this address and port, even if it was recorded under another address.
bool CConnman::AlreadyConnectedToAddress(const CAddress& addr)
{
    const std::lock_guard lock{m_node_list_mutex};
    return FindNode(static_cast<const CNetAddr&>(addr)) || FindNode(addr.ToStringAddrPort());
}

// Detects a connection to ourselves. An incoming nonce equal to that of one of our outgoing
// connections still in its handshake means both ends are this node, and the result is false.
bool CConnman::CheckIncomingNonce(uint64_t nonce)
{
    const std::lock_guard lock{m_node_list_mutex};
    for (const auto& node : m_node_list) {
        if (!node->m_successfully_connected && !node->IsInboundConn() && node->GetLocalNonce() == nonce) return false;
    }
    return true;
}

// The id separates the uses: the same input hashed for nonces, network groups and the address
// cache gives unrelated values. Without the two seeds none of them can be predicted from outside.
CSipHasher CConnman::GetDeterministicRandomizer(uint64_t id) const { return CSipHasher(m_seed0, m_seed1).Write(id); }

uint64_t CConnman::CalculateKeyedNetGroup(const CAddress& address) const
{
    const std::vector<unsigned char> group{m_netgroup_manager.GetGroup(address)};
    return GetDeterministicRandomizer(RANDOMIZER_KEYED_NET_GROUP).Write(group).Finalize();
}

std::vector<CAddress> CConnman::GetAddresses(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                             bool filtered) const
{
    std::vector<CAddress> addresses = m_address_manager.GetAddr(max_addresses, max_pct, network, filtered);
    // The filter runs after the selection, so the answer may hold fewer than max_addresses.
    if (m_options.ban_manager) {
        std::erase_if(addresses, [this](const CAddress& addr) {
            return m_options.ban_manager->IsDiscouraged(addr) || m_options.ban_manager->IsBanned(addr);
        });
    }
    return addresses;
}

// Gives requestors on the same network and local address the same cached answer, so asking
// repeatedly does not reveal the address table bit by bit. The two limits are not part of the key:
// they take effect when the entry is refreshed, and until it expires other limits return the
// stored list.
std::vector<CAddress> CConnman::GetAddresses(CNode& requestor, size_t max_addresses, size_t max_pct)
{
    const Network network = requestor.m_inbound_onion ? NET_ONION : requestor.m_addr.GetNetClass();
    const std::vector<unsigned char> local_bytes = requestor.m_addr_bind.GetAddrBytes();
    const uint64_t cache_id = GetDeterministicRandomizer(RANDOMIZER_ADDR_ANSWER_CACHE)
                                  .Write(static_cast<uint64_t>(network))
                                  .Write(local_bytes)
                                  // An outgoing socket's port is the system's choice: it tells nothing.
                                  .Write(requestor.IsInboundConn() ? uint64_t{requestor.m_addr_bind.GetPort()} : uint64_t{0})
                                  .Finalize();
    const auto now = GetTime<std::chrono::microseconds>();
    AddrAnswerCacheEntry& cache_entry = m_addr_answer_caches[cache_id];
    if (cache_entry.m_expiry < now) {
        cache_entry.m_addrs = GetAddresses(max_addresses, max_pct, std::nullopt);
        // Up to six hours more, in whole microseconds, drawn without bias.
        constexpr uint64_t range{6ULL * 60 * 60 * 1000 * 1000};
        FastRandomContext rng;
        uint64_t extra;
        do {
            // The range is 21,600,000,000 microseconds, and 35 bits are the fewest that cover it:
            // 2^34 is 17,179,869,184 and 2^35 is 34,359,738,368. Draws beyond the range are thrown
            // away, as a modulo would favour the low values. About 63 in 100 are kept. An entry
            // thus lives from 21 to just under 27 hours, at a moment others cannot foresee.
            extra = rng.RandomBits(35);
        } while (extra >= range);
        cache_entry.m_expiry = now + std::chrono::hours{21} + std::chrono::microseconds{static_cast<int64_t>(extra)};
    }
    return cache_entry.m_addrs;
}

size_t CConnman::GetNodeCount(ConnectionDirection direction) const
{
    const std::lock_guard lock{m_node_list_mutex};
    if (direction == ConnectionDirection::Both) return m_node_list.size();
    size_t count{0};
    for (const auto& node : m_node_list) {
        const ConnectionDirection dir = node->IsInboundConn() ? ConnectionDirection::In : ConnectionDirection::Out;
        // The directions are used as bits, so a peer counts when its own bit is set in the one
        // asked for.
        if ((static_cast<int>(direction) & static_cast<int>(dir)) != 0) ++count;
    }
    return count;
}

void CConnman::GetNodeStats(std::vector<CNodeStats>& stats) const
{
    stats.clear();
    const std::lock_guard lock{m_node_list_mutex};
    stats.reserve(m_node_list.size());
    for (const auto& node : m_node_list) {
        CNodeStats& s = stats.emplace_back();
        node->CopyStats(s);
        // Added here because the peer has no access to the network group manager.
        s.m_mapped_as = GetMappedAS(node->m_addr);
    }
}

uint32_t CConnman::GetMappedAS(const CNetAddr& addr) const { return m_netgroup_manager.GetMappedAS(addr); }

// All the DisconnectNode overloads just set the flag; the socket thread does the rest in its next
// cycle. True therefore means a peer was found, not that it is gone.
bool CConnman::DisconnectNode(const std::string& node_name)
{
    const std::lock_guard lock{m_node_list_mutex};
    if (CNode* node = FindNode(node_name)) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "disconnect by address%s matched peer=%d; disconnecting\n",
                           (fLogIPs ? strprintf("=%s", node_name) : ""), node->GetId());
        node->m_disconnect_requested = true;
        return true;
    }
    return false;
}

bool CConnman::DisconnectNode(const CSubNet& subnet)
{
    bool disconnected{false};
    // Goes on after a match, since a subnet can hold several peers. The overload for a single
    // address comes through here too and so marks its peers on any port.
    const std::lock_guard lock{m_node_list_mutex};
    for (const auto& node : m_node_list) {
        if (!subnet.Match(node->m_addr)) continue;
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "disconnect by subnet%s matched peer=%d; disconnecting\n",
                           (fLogIPs ? strprintf("=%s", subnet.ToString()) : ""), node->GetId());
        node->m_disconnect_requested = true;
        disconnected = true;
    }
    return disconnected;
}

bool CConnman::DisconnectNode(const CNetAddr& addr) { return DisconnectNode(CSubNet{addr}); }

bool CConnman::DisconnectNode(NodeId id)
{
    const std::lock_guard lock{m_node_list_mutex};
    for (const auto& node : m_node_list) {
        if (node->GetId() != id) continue;
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "disconnect by id peer=%d; disconnecting\n", node->GetId());
        node->m_disconnect_requested = true;
        return true;
    }
    return false;
}

// Byte counters and the upload target

void CConnman::AddSentBytes(uint64_t bytes)
{
    const std::lock_guard lock{m_bytes_sent_mutex};
    m_total_bytes_sent += bytes;
    const auto now = GetTime<std::chrono::seconds>();
    // The cycle rolls over with the first send after its end, not by a timer. The start time
    // begins at zero, so the first bytes open the first cycle, and the bytes of this call count
    // towards the new one.
    if (m_cycle_start + UPLOAD_CYCLE_LENGTH < now) {
        m_cycle_start = now;
        m_cycle_bytes_sent = 0;
    }
    m_cycle_bytes_sent += bytes;
}

uint64_t CConnman::GetMaxOutboundTarget() const
{
    const std::lock_guard lock{m_bytes_sent_mutex};
    return m_max_outbound_limit;
}

// Zero means no limit or an expired cycle. Before anything was sent the start is still zero, and
// the full length is returned instead of a difference from the epoch.
std::chrono::seconds CConnman::TimeLeftInCycleLocked(std::chrono::seconds now) const
{
    AssertLockHeld(m_bytes_sent_mutex);
    if (m_max_outbound_limit == 0) return std::chrono::seconds{0};
    if (m_cycle_start.count() == 0) return UPLOAD_CYCLE_LENGTH;
    const auto cycle_end = m_cycle_start + UPLOAD_CYCLE_LENGTH;
    return cycle_end < now ? std::chrono::seconds{0} : cycle_end - now;
}

std::chrono::seconds CConnman::GetMaxOutboundTimeLeftInCycle() const
{
    const std::lock_guard lock{m_bytes_sent_mutex};
    return TimeLeftInCycleLocked(GetTime<std::chrono::seconds>());
}

bool CConnman::OutboundTargetReached(bool historical_block_serving) const
{
    const std::lock_guard lock{m_bytes_sent_mutex};
    if (m_max_outbound_limit == 0) return false;
    if (historical_block_serving) {
        const auto time_left = TimeLeftInCycleLocked(GetTime<std::chrono::seconds>());
        // Old blocks stop early to keep room for new ones: one full-size block for each 600
        // seconds left. With 7200 seconds that is 12 blocks; if the maximum were 4 MB, this would
        // keep back 48 MB, and under a limit of 100 MB old blocks would stop at 52 MB sent.
        // Integer division drops a part interval, so 599 seconds keep nothing back.
        const uint64_t buffer = static_cast<uint64_t>(time_left.count() / 600) * MAX_BLOCK_SERIALIZED_SIZE_FOR_UPLOAD;
        // The first test must stand first: the numbers are unsigned, and subtracting a larger
        // buffer from the limit would wrap round to a huge value.
        return buffer >= m_max_outbound_limit || m_cycle_bytes_sent >= m_max_outbound_limit - buffer;
    }
    return m_cycle_bytes_sent >= m_max_outbound_limit;
}

// Zero stands for both no limit and a limit used up; GetMaxOutboundTarget tells the two apart.
uint64_t CConnman::GetOutboundTargetBytesLeft() const
{
    const std::lock_guard lock{m_bytes_sent_mutex};
    if (m_max_outbound_limit == 0) return 0;
    return m_cycle_bytes_sent >= m_max_outbound_limit ? 0 : m_max_outbound_limit - m_cycle_bytes_sent;
}

uint64_t CConnman::GetTotalBytesSent() const
{
    const std::lock_guard lock{m_bytes_sent_mutex};
    return m_total_bytes_sent;
}

// Runs from the scheduler and once more in StopNodes. Without a data directory there is nowhere to
// write. The duration uses the steady clock, which a change of the system time does not disturb.
void CConnman::DumpAddresses()
{
    if (m_options.data_dir.empty()) return;
    const auto start = std::chrono::steady_clock::now();
    DumpPeerAddresses(m_options.data_dir / "peers.dat", m_address_manager);
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Flushed %d addresses to peers.dat  %dms\n",
                       m_address_manager.Size(),
                       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Incoming I2P

std::optional<std::chrono::seconds> CConnman::I2PAcceptStep(I2PAcceptState& state)
{
    constexpr auto MAX_PAUSE{std::chrono::seconds{300}};
    // Returns the present pause and makes the next one a second longer. After a success failures
    // wait 1, 2, 3 seconds and so on until 300, so a router that is down is not hammered.
    const auto failed = [&] {
        const auto pause = state.pause;
        if (state.pause < MAX_PAUSE) state.pause += std::chrono::seconds{1};
        return pause;
    };
    if (!m_i2p_session->Listen(state.conn)) {
        // An address we can no longer listen on is withdrawn, so peers are not sent to it. The
        // flag keeps the adding and removing in pairs across repeated failures.
        if (state.advertising && state.conn.me.IsValid()) {
            RemoveLocal(state.conn.me);
            state.advertising = false;
        }
        return failed();
    }
    if (!state.advertising) {
        AddLocal(state.conn.me, LOCAL_SCORE_MANUAL);
        state.advertising = true;
    }
    // A failed accept keeps the address advertised, since listening worked. The next step calls
    // Listen again before trying once more.
    if (!m_i2p_session->Accept(state.conn)) return failed();
    CreateNodeFromAcceptedSocket(std::move(state.conn.sock), NetPermissionFlags::None, CAddress{state.conn.me, NODE_NONE},
                                 CAddress{state.conn.peer, NODE_NONE});
    state.pause = std::chrono::seconds{1};
    return std::nullopt;
}

void CConnman::ThreadI2PAcceptIncoming()
{
    I2PAcceptState state;
    while (!m_net_interrupt) {
        const auto pause = I2PAcceptStep(state);
        // sleep_for gives false when interrupted, which ends the thread even in the middle of a
        // long pause.
        if (pause && !m_net_interrupt.sleep_for(*pause)) return;
    }
}

void CConnman::ASMapHealthCheck()
{
    std::vector<CNetAddr> clearnet;
    for (const Network net : {NET_IPV4, NET_IPV6}) {
        // With filtered set to false GetAddresses still drops banned and discouraged addresses,
        // because it does that itself after the query.
        for (const CAddress& addr : GetAddresses(0, 0, net, /*filtered=*/false)) clearnet.push_back(addr);
    }
    m_netgroup_manager.ASMapHealthCheck(clearnet);
}
