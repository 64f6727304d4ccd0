// Opening outbound connections, reconnecting with v1, and the added nodes.

#include <net.h>

#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <common/args.h>
#include <crypto/siphash.h>
#include <logging.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/interface_ui.h>
#include <random.h>
#include <util/strencodings.h>
#include <util/thread.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <cassert>
#include <set>

namespace {
/** I2P streams carry no port. */
constexpr uint16_t I2P_DEFAULT_PORT{0};
} // namespace

void CConnman::SetTryNewOutboundPeer(bool flag)
{
    m_want_extra_outbound = flag;
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "setting try another outbound peer=%s\n", flag ? "true" : "false");
}

// The flag lets OpenConnectionsCycle pick one more block-relay peer beyond the target, and that
// branch also waits for its own random timer.
void CConnman::StartExtraBlockRelayPeers()
{
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "enabling extra block-relay-only peers\n");
    m_extra_block_relay_enabled = true;
}

namespace {
// The caller must hold m_node_list_mutex, because the list is walked here without taking it. Peers
// still in their handshake or already marked for disconnection are left out, so the result is the
// number of usable peers of the type.
int CountSettledOfType(const std::vector<std::shared_ptr<CNode>>& nodes, ConnectionType type)
{
    int count = 0;
    for (const auto& node : nodes) {
        if (node->m_conn_type == type && node->m_successfully_connected && !node->m_disconnect_requested) ++count;
    }
    return count;
}
} // namespace

int CConnman::GetExtraFullOutboundCount() const
{
    const std::lock_guard lock{m_node_list_mutex};
    // The clamp keeps a shortfall from turning into a negative surplus. With a target of 8, nine
    // settled peers give 1, while six give -2, which becomes 0.
    return std::max(CountSettledOfType(m_node_list, ConnectionType::OUTBOUND_FULL_RELAY) - m_max_full_relay_outbound, 0);
}

int CConnman::GetExtraBlockRelayCount() const
{
    const std::lock_guard lock{m_node_list_mutex};
    return std::max(CountSettledOfType(m_node_list, ConnectionType::BLOCK_RELAY) - m_max_block_relay_outbound, 0);
}

// The caller must already hold m_node_list_mutex, the lock under which OpenNetworkConnection
// raises these counters. The count covers manual and full-relay peers together, so one of each on
// the same network is enough for true.
bool CConnman::MultipleManualOrFullOutboundConns(Network net) const
{
    AssertLockHeld(m_node_list_mutex);
    return m_full_outbound_per_network[net] > 1;
}

// The shared last step of the automatic, manual, fetch and reconnect paths. The grant is an rvalue
// reference that is moved from only once a node exists, so after an early return or a failed
// connect the caller's grant still holds its slot. Nothing is reported back to the caller about
// the outcome.
void CConnman::OpenNetworkConnection(const CAddress& addr_connect, bool count_failure, CSemaphoreGrant&& grant_outbound,
                                     const char* dest, ConnectionType conn_type, bool use_v2transport)
{
    assert(conn_type != ConnectionType::INBOUND);
    if (m_net_interrupt) return;
    if (!m_network_active) return;
    // Without dest the address came from automatic selection or from a reconnection, so it is
    // screened for our own addresses, bans and existing peers. A name or address text given in
    // dest skips the ban test and is checked just against the nodes already held.
    if (!dest) {
        const bool banned_or_discouraged =
            m_ban_manager && (m_ban_manager->IsDiscouraged(addr_connect) || m_ban_manager->IsBanned(addr_connect));
        if (IsKnownLocalAddress(addr_connect) || banned_or_discouraged || AlreadyConnectedToAddress(addr_connect)) return;
    } else if (HaveNode(std::string{dest})) {
        return;
    }
    std::shared_ptr<CNode> node = ConnectNode(addr_connect, dest, count_failure, conn_type, use_v2transport);
    if (!node) return;
    node->m_outbound_grant = std::move(grant_outbound);
    // The message processor sets up its state for the node before the node is published in
    // m_node_list, so code that finds the node through the list finds it initialized.
    m_msgproc->InitializeNode(*node, GetLocalServices());
    const std::lock_guard lock{m_node_list_mutex};
    // The counter and the list change under one lock, so a reader holding it sees both or neither.
    // MaybePickPreferredNetwork relies on the counter to find networks with no such peer. The
    // count has to come first, because the push moves the pointer out of node.
    if (node->m_conn_type == ConnectionType::MANUAL || node->m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY) {
        ++m_full_outbound_per_network[node->m_addr.GetNetwork()];
    }
    m_node_list.push_back(std::move(node));
}

// Builds the list of targets, dials them in order until one yields a socket, and wraps that socket
// in a CNode. Null means that nothing was connected. The node is not yet in m_node_list;
// OpenNetworkConnection adds it.
std::unique_ptr<CNode> CConnman::ConnectNode(CAddress addr_connect, const char* dest, bool count_failure, ConnectionType conn_type,
                             bool use_v2transport)
{
    assert(conn_type != ConnectionType::INBOUND);
    if (!dest) {
        if (IsKnownLocalAddress(addr_connect)) return nullptr;
        if (HaveNode(static_cast<const CService&>(addr_connect))) {
            LogMessage(VLLog::Level::Error, "Failed to open new connection, already connected\n");
            return nullptr;
        }
    }
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "trying %s connection %s lastseen=%.1fhrs\n",
                       use_v2transport ? "v2" : "v1", dest ? dest : addr_connect.ToStringAddrPort(),
                       dest ? 0.0 : double((GetTime<std::chrono::seconds>() - addr_connect.nTime.time_since_epoch()).count()) / 3600.0);

    uint16_t default_port = m_chain_params.GetDefaultPort();
    // The default port matters just for a dest without a port of its own. An I2P name gets port 0
    // in place of the chain's port.
    if (dest) {
        CNetAddr special;
        if (special.SetSpecial(dest) && special.IsI2P()) default_port = I2P_DEFAULT_PORT;
    }

    std::vector<CAddress> targets;
    if (!dest) {
        targets.push_back(addr_connect);
    } else {
        // With a name proxy configured, DNS lookup is switched off here, so the host name is
        // handed to the proxy and not to the local resolver. Text that is already a numeric
        // address still resolves. At most 256 results are taken.
        std::vector<CService> resolved = Lookup(dest, default_port, fNameLookup && !HaveNameProxy(), 256);
        if (resolved.empty()) {
            // Left invalid: the name goes to the name proxy below.
            targets.push_back(addr_connect);
        } else {
            FastRandomContext rng;
            // The order is randomized so that repeated attempts on a name with several addresses
            // do not keep starting at the same one.
            std::shuffle(resolved.begin(), resolved.end(), rng);
            for (const CService& service : resolved) {
                // The conversion comes before the FindNode test, so the duplicate check compares
                // the address in the same form in which it would be dialled.
                const CAddress target{MaybeFlipIPv6toCJDNS(service), NODE_NONE};
                // One invalid result gives up the whole attempt, even if earlier results were
                // fine. The same holds below when one of the results is a peer we already have, so
                // a name with several addresses does not lead to a second connection to the same
                // host.
                if (!target.IsValid()) {
                    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Resolver returned invalid address %s for %s\n",
                                       target.ToStringAddrPort(), dest);
                    return nullptr;
                }
                const std::lock_guard lock{m_node_list_mutex};
                if (FindNode(static_cast<const CService&>(target))) {
                    LogMessage(VLLog::Level::Info, "Not opening a connection to %s, already connected to %s\n", dest,
                               target.ToStringAddrPort());
                    return nullptr;
                }
                targets.push_back(target);
            }
        }
    }

    std::unique_ptr<Sock> sock;
    std::unique_ptr<i2p::sam::Session> transient_session;
    CAddress addr_bind;
    assert(!addr_bind.IsValid());
    CAddress connected_to;
    for (const CAddress& target : targets) {
        if (target.IsValid()) {
            Proxy proxy;
            const bool use_proxy = GetProxy(target.GetNetwork(), proxy);
            bool proxy_failed = false;
            // I2P goes through a SAM session instead of a plain proxy connection. With a
            // persistent m_i2p_session that one is used; otherwise a transient session is taken
            // from the pool, or created when the pool is empty. The pool lock is released before
            // Connect, which can block for long.
            if (target.IsI2P() && use_proxy) {
                i2p::Connection conn;
                bool connected;
                if (m_i2p_session) {
                    connected = m_i2p_session->Connect(target, conn, proxy_failed);
                } else {
                    {
                        const std::lock_guard lock{m_i2p_session_pool_mutex};
                        if (m_i2p_session_pool.empty()) {
                            transient_session = std::make_unique<i2p::sam::Session>(proxy, &m_net_interrupt);
                        } else {
                            transient_session = std::move(m_i2p_session_pool.front());
                            m_i2p_session_pool.pop_front();
                        }
                    }
                    connected = transient_session->Connect(target, conn, proxy_failed);
                    // A session that failed to reach this target can serve another one, so it goes
                    // back to the pool while there is room. The reset covers a full pool, and it
                    // also keeps a session that carried no connection from being attached to a
                    // node by a later target.
                    if (!connected) {
                        const std::lock_guard lock{m_i2p_session_pool_mutex};
                        if (m_i2p_session_pool.size() < MAX_UNUSED_I2P_SESSIONS) {
                            m_i2p_session_pool.push_back(std::move(transient_session));
                        }
                        transient_session.reset();
                    }
                }
                if (connected) {
                    sock = std::move(conn.sock);
                    // The session reports our own I2P address, which the socket cannot tell.
                    // Setting it here makes the later fallback to GetBindAddress leave it alone.
                    addr_bind = CAddress{conn.me, NODE_NONE};
                }
            } else if (use_proxy) {
                LogCategoryMessage(VLLog::PROXY, VLLog::Level::Debug, "Using proxy: %s to connect to %s\n",
                                   proxy.ToString(), target.ToStringAddrPort());
                sock = ConnectThroughProxy(proxy, target.ToStringAddr(), target.GetPort(), proxy_failed);
            } else {
                sock = ConnectDirectly(target, conn_type == ConnectionType::MANUAL);
            }
            // A failure of the proxy itself says nothing about the target, so it is not recorded
            // as an attempt against that address.
            if (!proxy_failed) m_address_manager.Attempt(target, count_failure, NodeSeconds{GetTime<std::chrono::seconds>()});
        } else if (dest) {
            Proxy name_proxy;
            if (GetNameProxy(name_proxy)) {
                std::string host;
                // The port starts at the default and is replaced only if dest carries one, so
                // "host:1234" connects to 1234 and plain "host" to default_port.
                uint16_t port{default_port};
                SplitHostPort(std::string{dest}, port, host);
                bool proxy_failed = false;
                sock = ConnectThroughProxy(name_proxy, host, port, proxy_failed);
            }
        }
        if (sock) {
            // After a name proxy connection this stays an invalid address, since the real one is
            // not known. Such a peer can then be recognized by its name alone, which is why
            // GetAddedNodeInfo also keeps a map by name.
            connected_to = target;
            break;
        }
    }
    if (!sock) return nullptr;

    NetPermissionFlags permission_flags = NetPermissionFlags::None;
    // The outbound whitelist applies to manual connections. Other types are passed an empty list,
    // so an automatic peer gains nothing from a whitelist range it happens to fall in.
    if (conn_type == ConnectionType::MANUAL) {
        ApplyWhitelistPermissions(permission_flags, connected_to, m_whitelist_outbound);
    } else {
        ApplyWhitelistPermissions(permission_flags, connected_to, {});
    }

    const NodeId id = NextNodeId();
    // The nonce is a keyed hash of the node id: distinct ids get unrelated values, and the same id
    // gives the same value again under the same key.
    const uint64_t nonce = GetDeterministicRandomizer(RANDOMIZER_LOCAL_NONCE).Write(static_cast<uint64_t>(id)).Finalize();
    if (!addr_bind.IsValid()) addr_bind = GetBindAddress(*sock);
    CNodeOptions node_opts;
    node_opts.permission_flags = permission_flags;
    // The node takes over the transient session, so the session lives as long as the connection
    // that depends on it. The pointer is null for other kinds of connection.
    node_opts.i2p_sam_session = std::move(transient_session);
    node_opts.recv_flood_size = m_receive_flood_size;
    node_opts.use_v2transport = use_v2transport;
    auto node = std::make_unique<CNode>(id, std::shared_ptr<Sock>{std::move(sock)}, connected_to,
                                        CalculateKeyedNetGroup(connected_to), nonce, addr_bind, dest ? dest : "", conn_type,
                                        /*inbound_onion=*/false, std::move(node_opts));
    RandAddEvent(static_cast<uint32_t>(id));
    return node;
}

// Opens one connection of a requested type. False means that the type is not allowed here, its
// limit is reached or no slot is free. True means that an attempt was made, not that it succeeded,
// because OpenNetworkConnection returns nothing.
bool CConnman::AddConnection(const std::string& address, ConnectionType conn_type, bool use_v2transport)
{
    // Left empty for address fetches and feelers, which have no limit by type and are held back by
    // the semaphore alone.
    std::optional<int> max_connections;
    switch (conn_type) {
    case ConnectionType::INBOUND:
    case ConnectionType::MANUAL:
        return false;
    case ConnectionType::OUTBOUND_FULL_RELAY:
        max_connections = m_max_full_relay_outbound;
        break;
    case ConnectionType::BLOCK_RELAY:
        max_connections = m_max_block_relay_outbound;
        break;
    case ConnectionType::ADDR_FETCH:
    case ConnectionType::FEELER:
        break;
    }
    {
        const std::lock_guard lock{m_node_list_mutex};
        // Nodes still in their handshake count too, unlike in CountSettledOfType, so quick
        // successive calls cannot pass the limit while earlier peers are settling.
        const int existing = static_cast<int>(std::count_if(m_node_list.begin(), m_node_list.end(),
                                                            [&](const auto& node) { return node->m_conn_type == conn_type; }));
        if (max_connections && existing >= *max_connections) return false;
    }
    if (!m_outbound_slots) return false;
    CSemaphoreGrant grant{*m_outbound_slots, /*try_grab=*/true};
    if (!grant) return false;
    OpenNetworkConnection(CAddress{}, false, std::move(grant), address.c_str(), conn_type, use_v2transport);
    return true;
}

// Drains the queue one entry at a time. The lock is dropped while connecting, so other threads can
// queue entries meanwhile, and the next round picks those up as well.
void CConnman::PerformReconnections()
{
    while (true) {
        std::list<PendingReconnection> todo;
        {
            const std::lock_guard lock{m_pending_reconnections_mutex};
            if (m_pending_reconnections.empty()) break;
            todo.splice(todo.end(), m_pending_reconnections, m_pending_reconnections.begin());
        }
        PendingReconnection& item = todo.front();
        OpenNetworkConnection(item.address, /*count_failure=*/false, std::move(item.slot_grant),
                              item.dest_text.empty() ? nullptr : item.dest_text.c_str(), item.connection_type, item.try_v2);
    }
}

// Added nodes

namespace {
/** I2P names take no port; everything else the chain's. */
uint16_t AddedNodeDefaultPort(const std::string& text, const CChainParams& params)
{
    CNetAddr special;
    if (special.SetSpecial(text) && special.IsI2P()) return I2P_DEFAULT_PORT;
    return params.GetDefaultPort();
}
} // namespace

// Returns false for a duplicate, either the same text or a different spelling of the same numeric
// address and port. A host written with the default port therefore matches the same host written
// without it. Names are not resolved, so two names for one host are both accepted.
bool CConnman::AddNode(const AddedNodeParams& add)
{
    const CService resolved{LookupNumeric(add.m_node_text, AddedNodeDefaultPort(add.m_node_text, m_chain_params))};
    const bool resolved_valid = resolved.IsValid();
    const std::lock_guard lock{m_addnode_list_mutex};
    for (const AddedNodeParams& it : m_addnode_list) {
        if (it.m_node_text == add.m_node_text) return false;
        if (resolved_valid &&
            resolved == LookupNumeric(it.m_node_text, AddedNodeDefaultPort(it.m_node_text, m_chain_params))) {
            return false;
        }
    }
    m_addnode_list.push_back(add);
    return true;
}

// Matches the exact text that was added, not an equivalent spelling. Existing connections to the
// node are left untouched.
bool CConnman::RemoveAddedNode(const std::string& node)
{
    const std::lock_guard lock{m_addnode_list_mutex};
    for (auto it = m_addnode_list.begin(); it != m_addnode_list.end(); ++it) {
        if (it->m_node_text == node) {
            m_addnode_list.erase(it);
            return true;
        }
    }
    return false;
}

// Compares text, with and without the port, so entries given as host names do not match here. With
// 23 entries the list is searched; with 24 the answer is false without a search.
bool CConnman::AddedNodesContain(const CAddress& addr) const
{
    const std::string addr_text{addr.ToStringAddr()};
    const std::string addr_port_text{addr.ToStringAddrPort()};
    const std::lock_guard lock{m_addnode_list_mutex};
    // A long list is not walked on every selection: its addresses may then be chosen.
    return m_addnode_list.size() < 24 &&
           std::any_of(m_addnode_list.begin(), m_addnode_list.end(), [&](const AddedNodeParams& p) {
               return p.m_node_text == addr_text || p.m_node_text == addr_port_text;
           });
}

// Works on a copy of the added list and a snapshot of the connected peers, taken one after the
// other so that the two locks are never held together. With include_connected false the rows are
// just the entries that still need dialling.
std::vector<AddedNodeInfo> CConnman::GetAddedNodeInfo(bool include_connected) const
{
    std::vector<AddedNodeParams> list;
    {
        const std::lock_guard lock{m_addnode_list_mutex};
        list = m_addnode_list;
    }
    std::map<CService, bool> by_addr;
    std::map<std::string, std::pair<bool, CService>> by_name;
    {
        const std::lock_guard lock{m_node_list_mutex};
        for (const auto& node : m_node_list) {
            if (node->m_addr.IsValid()) by_addr[node->m_addr] = node->IsInboundConn();
            if (!node->m_addr_name.empty()) by_name[node->m_addr_name] = {node->IsInboundConn(), node->m_addr};
        }
    }
    std::vector<AddedNodeInfo> rows;
    for (const AddedNodeParams& params : list) {
        const CService service{
            MaybeFlipIPv6toCJDNS(LookupNumeric(params.m_node_text, AddedNodeDefaultPort(params.m_node_text, m_chain_params)))};
        AddedNodeInfo row{params, CService{}, false, false};
        // A numeric entry is looked up by address and a name by the text its connection was opened
        // with. A numeric entry that is not connected keeps an invalid m_resolved, although its
        // address is known.
        if (service.IsValid()) {
            if (const auto it = by_addr.find(service); it != by_addr.end()) {
                if (!include_connected) continue;
                row.m_resolved = service;
                row.m_connected = true;
                row.m_inbound = it->second;
            }
        } else if (const auto it = by_name.find(params.m_node_text); it != by_name.end()) {
            if (!include_connected) continue;
            row.m_resolved = it->second.second;
            row.m_connected = true;
            row.m_inbound = it->second.first;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<CAddress> CConnman::GetCurrentBlockRelayOnlyConns() const
{
    std::vector<CAddress> out;
    const std::lock_guard lock{m_node_list_mutex};
    for (const auto& node : m_node_list) {
        if (node->m_conn_type == ConnectionType::BLOCK_RELAY) out.push_back(node->m_addr);
    }
    return out;
}

// Dials the added nodes that are not connected, then serves queued reconnections. The grant must
// hold a manual slot on entry and is replaced after each attempt. The result is how long to wait
// before the next pass, or nullopt when interrupted.
std::optional<std::chrono::milliseconds> CConnman::OpenAddedConnectionsPass(CSemaphoreGrant& grant)
{
    const std::vector<AddedNodeInfo> rows = GetAddedNodeInfo(/*include_connected=*/false);
    // With nothing to dial the list is looked at again after 2 seconds, so a newly added node is
    // noticed soon. Otherwise 60 seconds pass before the same nodes are retried.
    std::chrono::milliseconds pause{rows.empty() ? 2000 : 60000};
    for (const AddedNodeInfo& row : rows) {
        if (!grant) break;
        OpenNetworkConnection(CAddress{}, false, std::move(grant), row.m_node_params.m_node_text.c_str(),
                              ConnectionType::MANUAL, row.m_node_params.m_use_v2);
        if (!m_net_interrupt.sleep_for(m_addcon_attempt_pause)) return std::nullopt;
        // The next slot is taken before the one a failed attempt left is given back, so a
        // failure on the last free slot ends the walk.
        CSemaphoreGrant next{*m_manual_slots, /*try_grab=*/true};
        grant = std::move(next);
    }
    PerformReconnections();
    return pause;
}

void CConnman::ThreadOpenAddedConnections()
{
    while (true) {
        // Blocks until a manual slot is free. The interrupt is tested right after, because
        // shutdown may have begun during the wait.
        CSemaphoreGrant grant{*m_manual_slots};
        if (m_net_interrupt) return;
        const auto pause = OpenAddedConnectionsPass(grant);
        if (!pause || !m_net_interrupt.sleep_for(*pause)) return;
    }
}
