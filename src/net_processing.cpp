/*
 * Runs the peer-to-peer protocol: it keeps two records per connection, takes peers through the
 * handshake, hands received messages to handlers and builds what is sent. InitializeNode and
 * FinalizeNode bracket a peer's life; in between, ProcessMessages takes one message per call
 * through ProcessMessage to a handler from a table, and SendMessages makes one send pass.
 * Validation callbacks and a scheduled check update shared state that those passes read, such as
 * tip times and queued block announcements. cs_main guards the sync records and counters, and is
 * taken before the peer map or transaction download mutex where both are held.
 */
#include <net_processing.h>

#include <net_processing/peerman_impl.h>

namespace net_processing {
namespace {
/** The final message of the retired alert system, sent as is to peers of old versions. */
constexpr const char* ALERT_PAYLOAD_HEX{
    "5f010000000000000000000000ffffff7f00000000ffffff7ffeffff7f01ffffff7f00000000ffffff7f00ffffff7f002e555247454e543a2041"
    "6c6572742073797374656d20726574697265642c20757067726164652072657175697265640046304402202566f0512ccc31f2524ee8bc12e9"
    "6827179f72d32cd709b7b320107f3ecacadd02205f30cb5baebaa953437aa0d5eae2aaaf47243189be863b0c9169b1546d6e04bc"};
/** An outbound tip older than this many spacings calls for full block history. */
constexpr int64_t NODE_NETWORK_LIMITED_MIN_BLOCKS{144};
/** The least number of entries an inventory vector is reserved for. */
constexpr size_t INVENTORY_RESERVE{35};
// Stale tip and eviction.
constexpr auto EXTRA_PEER_CHECK_INTERVAL{45s};
// The scheduled task runs every 45 seconds, but the stale tip test inside it waits until more than
// this has passed. With exact ticks that is the 14th one, 630 seconds later, since the 13th comes
// at 585.
constexpr std::chrono::seconds STALE_CHECK_INTERVAL{600};
constexpr int STALE_TIP_SPACINGS{3};
constexpr std::chrono::seconds MINIMUM_CONNECT_TIME{30};
// Time a lagging outbound peer gets to catch up before it is asked for headers.
// HEADERS_RESPONSE_TIME is added after that request, so such a peer is kept for at least 1200 +
// 120 = 1320 seconds from the start of the watch.
constexpr std::chrono::seconds CHAIN_SYNC_TIMEOUT{1200};
constexpr std::chrono::seconds HEADERS_RESPONSE_TIME{120};
// BlockConnected inserts one entry for a transaction without witness and two for one with it, so
// the last 48000 entries cover at least 24000 confirmed transactions.
constexpr unsigned int CONFIRMED_FILTER_ENTRIES{48000};
} // namespace

// Members are initialised in the order the class declares them, whatever the order written here.
// m_feefilter_rounder is built from m_random and m_outbound_offsets from m_node_warnings, so each
// source has to stay declared before its user. m_reconciliation stays null unless the option is
// on, which is why its users test it first.
PeerManagerImpl::PeerManagerImpl(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman,
                                 CTxMemPool& pool, node::Warnings& warnings, Options opts)
    : m_random{opts.deterministic_random},
      m_feefilter_rounder{CFeeRate{1000}, m_random},
      m_chain_params{chainman.GetParams()},
      m_conn_manager{connman},
      m_addr_manager{addrman},
      m_ban_manager{banman},
      m_chainman{chainman},
      m_pool{pool},
      m_node_warnings{warnings},
      m_outbound_offsets{m_node_warnings},
      m_config{opts}
{
    if (m_config.tx_reconciliation) m_reconciliation = std::make_unique<TxReconciliationTracker>(TXRECONCILIATION_VERSION);
}

// The reference shares ownership and is copied under the map lock, so a caller can go on using the
// record after FinalizeNode has taken it out of the map. An unknown id gives null.
PeerRef PeerManagerImpl::GetPeerRef(NodeId id) const
{
    const std::lock_guard lock{m_peer_map_mutex};
    const auto it = m_peers.find(id);
    return it == m_peers.end() ? nullptr : it->second;
}

// Takes no lock itself: the caller must hold cs_main, and may use the pointer only while it keeps
// holding it, because FinalizeNode erases the entry under that lock. An unknown id gives null.
CNodeSyncState* PeerManagerImpl::State(NodeId id)
{
    const auto it = m_sync_states.find(id);
    return it == m_sync_states.end() ? nullptr : &it->second;
}

const CNodeSyncState* PeerManagerImpl::State(NodeId id) const
{
    const auto it = m_sync_states.find(id);
    return it == m_sync_states.end() ? nullptr : &it->second;
}

// Block-relay and feeler connections refuse transactions whatever their permissions. On the others
// blocks_only refuses them unless the peer has Relay, whose bit ForceRelay also contains.
// PushNodeVersion tells the peer this answer and ProcessInv disconnects a peer that announces
// transactions against it, so both must go on using this one test.
bool PeerManagerImpl::RefuseTxsFrom(const CNode& node) const
{
    if (node.m_conn_type == ConnectionType::BLOCK_RELAY || node.m_conn_type == ConnectionType::FEELER) return true;
    return m_config.blocks_only && !node.HasPermission(NetPermissionFlags::Relay);
}

// Peer records

void PeerManagerImpl::InitializeNode(const CNode& node, ServiceFlags our_services)
{
    const NodeId id{node.GetId()};
    {
        // Both records are in place before this method returns, and each lock is released before
        // the next is taken. The sync record under cs_main comes first, so a peer found in m_peers
        // during setup already has its State entry.
        const std::lock_guard lock{cs_main};
        m_sync_states.try_emplace(id, node.IsInboundConn());
    }
    {
        const std::lock_guard lock{m_txdownload_mutex};
        assert(m_txrequest.Count(id) == 0);
    }
    // our_services is a by-value copy, so the extra NODE_BLOOM bit goes to this peer alone and the
    // services offered to others do not change.
    if (node.HasPermission(NetPermissionFlags::BloomFilter)) our_services = static_cast<ServiceFlags>(our_services | NODE_BLOOM);
    auto peer = std::make_shared<Peer>(id, our_services);
    const std::lock_guard lock{m_peer_map_mutex};
    m_peers.try_emplace(id, std::move(peer));
}

// Takes back what the peer added to shared state, under cs_main so that no other holder sees the
// counters half updated. The sync record has to be erased last, because its flags and its
// in-flight list tell how much to subtract. The presync entry has its own mutex and goes after
// cs_main is released.
void PeerManagerImpl::FinalizeNode(const CNode& node)
{
    const NodeId id{node.GetId()};
    {
        const std::lock_guard lock{cs_main};
        PeerRef peer;
        {
            const std::lock_guard map_lock{m_peer_map_mutex};
            const auto it = m_peers.find(id);
            if (it != m_peers.end()) {
                // Moving the reference out keeps the record alive for the wtxid counter below,
                // although the map no longer holds it and the map lock is already released.
                peer = std::move(it->second);
                m_peers.erase(it);
            }
        }
        Assert(peer != nullptr);
        m_wtxid_relay_peers -= peer->m_wtxid_relay_on;
        assert(m_wtxid_relay_peers >= 0);
        CNodeSyncState* state = State(id);
        Assert(state != nullptr);
        if (state->m_sync_started) --m_sync_started_count;
        for (const BlockInFlight& entry : state->m_blocks_in_flight) {
            // One block hash can be in flight from several peers, so just the entries with this id
            // are removed. If peers 4 and 7 were both asked for a block and 4 leaves, the entry of
            // 7 stays. erase returns the next iterator, which keeps the walk valid.
            auto [first, last] = mapBlocksInFlight.equal_range(entry.m_block->GetBlockHash());
            while (first != last) {
                first = first->second.first == id ? mapBlocksInFlight.erase(first) : std::next(first);
            }
        }
        {
            const std::lock_guard lock{m_txdownload_mutex};
            m_orphanage.EraseForPeer(id);
            m_txrequest.DisconnectedPeer(id);
        }
        if (m_reconciliation) m_reconciliation->ForgetPeer(id);
        // The flags count as 0 or 1 here, so a peer that was never counted subtracts nothing.
        // m_blocks_in_flight was not emptied by the loop above and still shows whether this peer
        // was among those being downloaded from.
        m_num_preferred_download_peers -= state->m_preferred_download;
        m_peers_downloading_from -= !state->m_blocks_in_flight.empty();
        assert(m_peers_downloading_from >= 0);
        m_outbound_peers_with_protect_from_disconnect -= state->m_chain_sync.m_protected;
        assert(m_outbound_peers_with_protect_from_disconnect >= 0);
        m_sync_states.erase(id);
        // With the last peer gone every total must be back at zero. An increment somewhere that
        // has no matching decrement in this method therefore stops the program here instead of
        // skewing later download decisions.
        if (m_sync_states.empty()) {
            assert(mapBlocksInFlight.empty());
            assert(m_num_preferred_download_peers == 0);
            assert(m_peers_downloading_from == 0);
            assert(m_outbound_peers_with_protect_from_disconnect == 0);
            assert(m_wtxid_relay_peers == 0);
            const std::lock_guard lock{m_txdownload_mutex};
            assert(m_txrequest.Size() == 0);
            assert(m_orphanage.Size() == 0);
        }
    }
    if (node.m_successfully_connected && !node.IsInboundConn() && node.m_conn_type != ConnectionType::BLOCK_RELAY) {
        m_addr_manager.Connected(node.m_addr, NowSeconds());
    }
    {
        const std::lock_guard lock{m_presync_mutex};
        m_presync_stats.erase(id);
    }
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Cleared nodestate for peer=%d\n", id);
}

ServiceFlags PeerManagerImpl::GetDesirableServiceFlags(ServiceFlags services) const
{
    if (services & NODE_NETWORK_LIMITED) {
        // Tip age in whole block spacings, rounded down. With a spacing of 600 seconds, a tip 7199
        // seconds old has depth 11 and a limited peer is enough; from 86400 seconds on the depth
        // is at least 144 and full block history is asked for.
        const int64_t depth{(GetTime<std::chrono::seconds>() - m_tip_time.load()).count() /
                            m_chain_params.GetConsensus().target_spacing};
        // No tip time yet reads as a tip far behind.
        if (m_tip_time.load() != 0s && depth < NODE_NETWORK_LIMITED_MIN_BLOCKS) {
            return static_cast<ServiceFlags>(NODE_NETWORK_LIMITED | NODE_WITNESS);
        }
    }
    return static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS);
}

bool PeerManagerImpl::HasAllDesirableServiceFlags(ServiceFlags services) const
{
    const ServiceFlags desirable{GetDesirableServiceFlags(services)};
    // Compares against the whole mask, so a peer that offers the block service without the witness
    // service fails.
    return (services & desirable) == desirable;
}

void PeerManagerImpl::UpdateLastBlockAnnounceTime(NodeId node, int64_t time_in_seconds)
{
    const std::lock_guard lock{cs_main};
    if (CNodeSyncState* state = State(node)) state->m_last_block_announce = time_in_seconds;
}

void PeerManagerImpl::SendPings()
{
    const std::lock_guard lock{m_peer_map_mutex};
    // Only raises a flag; the ping itself leaves in MaybeSendPing on the peer's next send pass,
    // provided its handshake is complete.
    for (auto& [id, peer] : m_peers) peer->m_ping_requested = true;
}

bool PeerManagerImpl::GetNodeStateStats(NodeId node_id, CNodeStateStats& stats) const
{
    // cs_main is let go before any of the peer's locks is taken.
    {
        const std::lock_guard lock{cs_main};
        const CNodeSyncState* state = State(node_id);
        // False means that one of the two records is gone. The second one is looked up after
        // cs_main is released, so a failure there can leave stats partly filled and the caller
        // must not use them.
        if (!state) return false;
        stats.m_sync_height = state->m_best_known_block ? state->m_best_known_block->nHeight : -1;
        stats.m_common_height = state->m_last_common_block ? state->m_last_common_block->nHeight : -1;
        for (const BlockInFlight& entry : state->m_blocks_in_flight) {
            if (entry.m_block) stats.m_heights_in_flight.push_back(entry.m_block->nHeight);
        }
    }
    const PeerRef peer{GetPeerRef(node_id)};
    if (!peer) return false;
    stats.m_peer_services = peer->m_peer_services;
    stats.m_start_height = peer->m_start_height;
    const std::chrono::microseconds ping_start{peer->m_ping_start_time.load()};
    // Nonzero only while a ping with a nonce is unanswered. Peers too old for nonces keep
    // m_ping_nonce at 0 and so report no wait.
    stats.m_ping_wait = peer->m_ping_nonce.load() != 0 && ping_start != 0us
                            ? GetTime<std::chrono::microseconds>() - ping_start
                            : 0us;
    if (PeerTxRelay* relay = peer->TxRelayState()) {
        {
            const std::lock_guard lock{relay->m_filter_mutex};
            stats.m_txs_wanted = relay->m_txs_wanted;
        }
        stats.m_feefilter_received = relay->m_feefilter_received;
    } else {
        stats.m_txs_wanted = false;
        stats.m_feefilter_received = 0;
    }
    stats.m_addrs_accepted = peer->m_addrs_accepted;
    stats.m_addrs_dropped = peer->m_addrs_dropped;
    stats.m_addr_relay_on = peer->m_addr_relay_on;
    {
        const std::lock_guard lock{peer->m_low_work_sync_mutex};
        if (peer->m_low_work_sync) stats.m_presync_height = peer->m_low_work_sync->PresyncHeight();
    }
    stats.m_clock_offset = peer->m_clock_offset;
    const std::lock_guard lock{peer->m_info_text_mutex};
    stats.m_info_text = peer->m_info_text;
    return true;
}

PeerManagerStatus PeerManagerImpl::GetInfo() const
{
    return PeerManagerStatus{.m_median_outbound_offset = m_outbound_offsets.Median(),
                             .m_ignores_incoming_txs = m_config.blocks_only};
}

// The fields are read under one lock after another, so the view is not a single snapshot if other
// threads change the peer meanwhile. cs_main is taken after the earlier locks are released and
// held to the end, also around m_announce_mutex. A missing sync record or relay state leaves the
// matching fields at their defaults.
std::optional<PeerRecordView> PeerManagerImpl::TestPeerView(NodeId peer_id) const
{
    const PeerRef peer{GetPeerRef(peer_id)};
    if (!peer) return std::nullopt;
    PeerRecordView view;
    view.offered_services = peer->m_offered_services;
    view.peer_services = peer->m_peer_services;
    if (PeerTxRelay* relay = peer->TxRelayState()) {
        view.has_tx_relay = true;
        const std::lock_guard lock{relay->m_filter_mutex};
        view.txs_wanted = relay->m_txs_wanted;
        view.feefilter_received = relay->m_feefilter_received;
    }
    view.feefilter_sent = peer->m_feefilter_sent;
    view.addr_relay_on = peer->m_addr_relay_on;
    view.addrv2_wanted = peer->m_addrv2_wanted;
    view.getaddr_pending = peer->m_getaddr_pending;
    view.addr_tokens = peer->m_addr_tokens;
    view.addrs_accepted = peer->m_addrs_accepted;
    view.addrs_dropped = peer->m_addrs_dropped;
    view.addrs_to_announce = peer->m_addrs_to_announce;
    view.wtxid_relay_on = peer->m_wtxid_relay_on;
    view.wants_headers = peer->m_wants_headers;
    view.start_height = peer->m_start_height;
    view.clock_offset = peer->m_clock_offset;
    view.ping_nonce = peer->m_ping_nonce;
    {
        const std::lock_guard lock{peer->m_info_text_mutex};
        view.info_text = peer->m_info_text;
    }
    {
        const std::lock_guard lock{peer->m_discourage_mutex};
        view.discourage_pending = peer->m_discourage_pending;
    }
    {
        const std::lock_guard lock{peer->m_block_announce_mutex};
        view.blocks_to_headers = peer->m_blocks_to_headers;
    }
    const std::lock_guard lock{cs_main};
    if (const CNodeSyncState* state = State(peer_id)) {
        view.preferred_download = state->m_preferred_download;
        view.provides_compact = state->m_provides_compact;
        view.wants_hb_compact = state->m_wants_hb_compact;
        view.last_block_announce = state->m_last_block_announce;
        view.sync_started = state->m_sync_started;
        view.best_known_height = state->m_best_known_block ? state->m_best_known_block->nHeight : -1;
        view.best_header_sent_height = state->m_best_header_sent ? state->m_best_header_sent->nHeight : -1;
        view.blocks_in_flight = state->m_blocks_in_flight.size();
        view.chain_sync_protected = state->m_chain_sync.m_protected;
        view.chain_sync_deadline = state->m_chain_sync.m_deadline;
        view.stall_start = state->m_stall_start;
    }
    view.sendheaders_sent = peer->m_sendheaders_sent;
    if (PeerTxRelay* relay = peer->TxRelayState()) {
        const std::lock_guard lock{relay->m_announce_mutex};
        view.txs_to_announce = relay->m_txs_to_announce;
        view.next_announce_time = relay->m_next_announce_time;
        view.mempool_wanted = relay->m_mempool_wanted;
    }
    return view;
}

PeerManagerCounters PeerManagerImpl::TestCounters() const
{
    // The peer map and presync values are read before cs_main is taken, so peers and sync_states
    // can differ for a moment while a connection is being set up or removed.
    PeerManagerCounters counters;
    {
        const std::lock_guard lock{m_peer_map_mutex};
        counters.peers = m_peers.size();
    }
    {
        const std::lock_guard lock{m_presync_mutex};
        counters.presync_best_peer = m_presync_best_peer;
    }
    const std::lock_guard lock{cs_main};
    counters.sync_states = m_sync_states.size();
    counters.num_preferred_download_peers = m_num_preferred_download_peers;
    counters.wtxid_relay_peers = m_wtxid_relay_peers;
    counters.sync_started_count = m_sync_started_count;
    counters.peers_downloading_from = m_peers_downloading_from;
    counters.outbound_peers_with_protect_from_disconnect = m_outbound_peers_with_protect_from_disconnect;
    counters.blocks_in_flight = mapBlocksInFlight.size();
    counters.block_sources = m_block_sources.size();
    counters.stall_timeout = m_stall_timeout.load();
    counters.hb_compact_peers = {m_hb_compact_peers.begin(), m_hb_compact_peers.end()};
    counters.compact_messages_built = m_compact_messages_built;
    counters.highest_hb_announce = m_highest_hb_announce;
    return counters;
}

// Misbehaviour

void PeerManagerImpl::Misbehaving(Peer& peer, const std::string& message)
{
    // Just marks the peer; the connection is dealt with at the start of its next SendMessages
    // pass. Callers therefore have to stop handling the bad message themselves, and several
    // offences before that pass count as one.
    const std::lock_guard lock{peer.m_discourage_mutex};
    const std::string suffix{message.empty() ? "" : ": " + message};
    peer.m_discourage_pending = true;
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Misbehaving: peer=%d%s\n", peer.m_id, suffix);
}

void PeerManagerImpl::MaybePunishNodeForBlock(NodeId nodeid, const BlockValidationState& state, bool from_compact_block,
                                              const std::string& message)
{
    // The peer may have left before its block was judged. A null reference then makes punish do
    // nothing, while the rest of the switch still runs.
    const PeerRef peer{GetPeerRef(nodeid)};
    const auto punish = [&] {
        if (peer) Misbehaving(*peer, message);
    };
    switch (state.GetResult()) {
    case BlockValidationResult::BLOCK_CONSENSUS_FAILURE:
    case BlockValidationResult::BLOCK_COMMITMENT_MISMATCH:
        // Compact blocks may be relayed before they are fully validated, so an invalid one does
        // not show that the sender misbehaved. The same failure in a block delivered in full is
        // punished.
        if (!from_compact_block) return punish();
        break;
    case BlockValidationResult::BLOCK_KNOWN_INVALID: {
        // A block already known to be invalid is held against outbound peers only. The direction
        // is read from the sync record, so a peer without one is not punished.
        const std::lock_guard lock{cs_main};
        const CNodeSyncState* node_state = State(nodeid);
        if (node_state && !from_compact_block && !node_state->m_inbound) return punish();
        break;
    }
    case BlockValidationResult::BLOCK_BAD_HEADER:
    case BlockValidationResult::BLOCK_PREV_UNKNOWN:
    case BlockValidationResult::BLOCK_PREV_INVALID:
    case BlockValidationResult::BLOCK_BEFORE_CHECKPOINT:
        return punish();
    case BlockValidationResult::BLOCK_UNSET:
    case BlockValidationResult::BLOCK_FUTURE_TIME:
    case BlockValidationResult::BLOCK_LOW_WORK_HEADERS:
        break;
    }
    // Anything else (the reserved "recent consensus change" value among them) punishes nobody.
    if (!message.empty()) LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "peer=%d: %s\n", nodeid, message);
}

bool PeerManagerImpl::MaybeDiscourageAndDisconnect(CNode& node, Peer& peer)
{
    {
        const std::lock_guard lock{peer.m_discourage_mutex};
        if (!peer.m_discourage_pending) return false;
        // The mark is cleared before the exemptions are looked at, so a noban or manual peer is
        // warned about once per mark and not on every send pass. Returning false lets that pass go
        // on; true ends it.
        peer.m_discourage_pending = false;
    }
    if (node.HasPermission(NetPermissionFlags::NoBan)) {
        LogMessage(VLLog::Level::Warning, "Warning: not punishing noban peer %d!\n", peer.m_id);
        return false;
    }
    if (node.m_conn_type == ConnectionType::MANUAL) {
        LogMessage(VLLog::Level::Warning, "Warning: not punishing manually connected peer %d!\n", peer.m_id);
        return false;
    }
    // Inbound onion connections arrive through the local Tor proxy and share a local address.
    // Discouraging that address would hit the other peers behind it, so only this connection is
    // dropped.
    if (node.m_addr.IsLocal()) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Warning: disconnecting but not discouraging %s peer %d!\n",
                           node.m_inbound_onion ? "inbound onion" : "local", peer.m_id);
        node.m_disconnect_requested = true;
        return true;
    }
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Disconnecting and discouraging peer %d!\n", peer.m_id);
    // The ban manager is optional; without it the peer is still disconnected, but nothing is
    // remembered about its address.
    if (m_ban_manager) m_ban_manager->Discourage(node.m_addr);
    m_conn_manager.DisconnectNode(static_cast<const CNetAddr&>(node.m_addr));
    return true;
}

// Handshake

void PeerManagerImpl::PushNodeVersion(CNode& node, const Peer& peer)
{
    // Inbound peers get this from ProcessVersion as the answer to their own version message,
    // outbound ones from their first SendMessages pass. Height comes from an atomic that
    // UpdatedBlockTip stores, so cs_main is not needed.
    const ServiceFlags services{peer.m_offered_services};
    const int64_t now{GetTime<std::chrono::seconds>().count()};
    const int height{m_tip_height.load()};
    // The peer's address is sent only when it is routable, not a proxy of ours and expressible in
    // the V1 address format. Otherwise a default CService fills the field, which has a fixed place
    // in the message and cannot be left out.
    const CService their{node.m_addr.IsRoutable() && !IsProxy(node.m_addr) && node.m_addr.IsAddrV1Compatible()
                             ? static_cast<const CService&>(node.m_addr)
                             : CService{}};
    const bool tx_relay{!RefuseTxsFrom(node)};
    Push(node, MakeMsg(NetMsgType::VERSION, PROTOCOL_VERSION, uint64_t{services}, now, uint64_t{node.m_addr.nServices},
                       CNetAddr::V1(their), uint64_t{services}, CNetAddr::V1(CService{}), node.GetLocalNonce(),
                       strSubVersion, height, tx_relay));
    if (fLogIPs) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                           "send version message: version %d, blocks=%d, them=%s, txrelay=%d, peer=%d\n", PROTOCOL_VERSION,
                           height, their.ToStringAddrPort(), tx_relay, node.GetId());
    } else {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "send version message: version %d, blocks=%d, txrelay=%d, peer=%d\n",
                           PROTOCOL_VERSION, height, tx_relay, node.GetId());
    }
}

// The order of sends matters: an inbound peer first gets our version, then the feature messages,
// then verack, because those features are negotiated between the two. The payload is read
// completely before m_version is set. If it is cut short, the stream throws, ProcessMessages
// catches it, and m_version stays 0, so the handshake has not advanced and later messages other
// than version are still dropped.
void PeerManagerImpl::ProcessVersion(CNode& node, Peer& peer, DataStream& recv)
{
    if (node.m_version != 0) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "redundant version message from peer=%d\n", node.GetId());
        return;
    }
    int32_t version;
    uint64_t services_bits;
    int64_t time;
    uint64_t receiver_services;
    CService addr_me;
    recv >> version >> services_bits >> time >> receiver_services >> CNetAddr::V1(addr_me);
    const ServiceFlags services{static_cast<ServiceFlags>(services_bits)};
    // Keeps the subtraction for the clock offset further down from overflowing on a hugely
    // negative time.
    if (time < 0) time = 0;
    if (!node.IsInboundConn()) m_addr_manager.SetServices(node.m_addr, services);
    const ConnectionType type{node.m_conn_type};
    // Only connection types the node picks for itself must offer the wanted services. Inbound,
    // manual and feeler peers go on without them.
    if (type == ConnectionType::OUTBOUND_FULL_RELAY || type == ConnectionType::BLOCK_RELAY || type == ConnectionType::ADDR_FETCH) {
        if (!HasAllDesirableServiceFlags(services)) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                               "peer=%d does not offer the expected services (%08x offered, %08x expected); disconnecting\n",
                               node.GetId(), services_bits, uint64_t{GetDesirableServiceFlags(services)});
            node.m_disconnect_requested = true;
            return;
        }
    }
    if (version < MIN_PEER_PROTO_VERSION) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "peer=%d using obsolete version %i; disconnecting\n", node.GetId(),
                           version);
        node.m_disconnect_requested = true;
        return;
    }
    // The fields from here on are optional in the message. A peer that ends its payload early
    // keeps these defaults, among them a start height of -1 and transaction relay switched on.
    uint64_t nonce{1};
    std::string user_agent;
    int32_t start_height{-1};
    bool relay{true};
    if (!recv.empty()) {
        // Skips the sender's own address entry in V1 form: 8 bytes of services, 16 of address and
        // 2 of port make 26.
        recv.ignore(26);
        recv >> nonce;
    }
    if (!recv.empty()) recv >> LIMITED_STRING(user_agent, MAX_SUBVERSION_LENGTH);
    const std::string clean_agent{SanitizeString(user_agent)};
    if (!recv.empty()) recv >> start_height;
    if (!recv.empty()) {
        uint8_t relay_byte;
        recv >> relay_byte;
        relay = relay_byte != 0;
    }
    if (node.IsInboundConn()) {
        // A node that dials itself meets its own nonce again on the inbound side, so the test
        // belongs here. It comes before PushNodeVersion, so a connection to ourselves gets no
        // reply.
        if (!m_conn_manager.CheckIncomingNonce(nonce)) {
            LogMessage(VLLog::Level::Info, "connected to self at %s, disconnecting\n", node.m_addr.ToStringAddrPort());
            node.m_disconnect_requested = true;
            return;
        }
        if (addr_me.IsRoutable()) SeenLocal(addr_me);
        PushNodeVersion(node, peer);
    }
    // Both sides speak the lower version: a newer peer is brought down to PROTOCOL_VERSION and an
    // older one keeps its own. From the next assignment on, ProcessMessage lets the messages
    // through that need a version, and a second version message is ignored.
    const int common{std::min(static_cast<int>(version), PROTOCOL_VERSION)};
    node.SetCommonVersion(common);
    node.m_version = version;
    if (version >= WTXID_RELAY_VERSION) {
        Push(node, MakeMsg(NetMsgType::WTXIDRELAY));
        Push(node, MakeMsg(NetMsgType::SENDADDRV2));
    }
    node.m_has_desirable_services = HasAllDesirableServiceFlags(services);
    peer.m_peer_services = services;
    node.SetAddrLocal(addr_me);
    {
        const std::lock_guard lock{node.m_subver_mutex};
        node.m_clean_subver = clean_agent;
    }
    peer.m_start_height = start_height;
    // Relay state is also made for a peer that declined transactions if NODE_BLOOM was offered to
    // it, with m_txs_wanted starting out false. Block-relay and feeler connections get none, so
    // code that uses TxRelayState must be ready for null.
    if (type != ConnectionType::BLOCK_RELAY && type != ConnectionType::FEELER && (relay || (peer.m_offered_services & NODE_BLOOM))) {
        PeerTxRelay* tx_relay = peer.MakeTxRelayState();
        {
            const std::lock_guard lock{tx_relay->m_filter_mutex};
            tx_relay->m_txs_wanted = relay;
        }
        if (relay) node.m_relays_txs = true;
    }
    if (version >= WTXID_RELAY_VERSION && m_reconciliation) {
        bool txs_wanted{false};
        if (PeerTxRelay* tx_relay = peer.TxRelayState()) {
            const std::lock_guard lock{tx_relay->m_filter_mutex};
            txs_wanted = tx_relay->m_txs_wanted;
        }
        if (txs_wanted && type != ConnectionType::ADDR_FETCH && !m_config.blocks_only) {
            // This is a provisional registration. ProcessVerack drops it again if the peer has not
            // turned on wtxid relay or has not completed its own side by then.
            const uint64_t salt{m_reconciliation->PreRegisterPeer(node.GetId())};
            Push(node, MakeMsg(NetMsgType::SENDTXRCNCL, TXRECONCILIATION_VERSION, salt));
        }
    }
    Push(node, MakeMsg(NetMsgType::VERACK));
    {
        const std::lock_guard lock{cs_main};
        CNodeSyncState* state = Assert(State(node.GetId()));
        // Inbound peers count as preferred only with NoBan, address-fetch connections not at all,
        // and the peer must offer full or limited blocks. The result is stored because
        // FinalizeNode subtracts exactly this flag from the total increased below.
        state->m_preferred_download = (!node.IsInboundConn() || node.HasPermission(NetPermissionFlags::NoBan)) &&
                                      type != ConnectionType::ADDR_FETCH &&
                                      (services & (NODE_NETWORK | NODE_NETWORK_LIMITED));
        m_num_preferred_download_peers += state->m_preferred_download;
    }
    if (!node.IsInboundConn()) {
        if (EnableAddressRelay(node, peer)) {
            Push(node, MakeMsg(NetMsgType::GETADDR));
            peer.m_getaddr_pending = true;
            // Addresses are accepted against a token budget. The reply to our own getaddr may hold
            // up to MAX_ADDR_TO_SEND entries, so that many tokens are added to let the requested
            // reply through.
            peer.m_addr_tokens += MAX_ADDR_TO_SEND;
        }
        m_addr_manager.Good(node.m_addr, NowSeconds());
    }
    const uint32_t mapped_as{m_conn_manager.GetMappedAS(node.m_addr)};
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                       "receive version message: %s: version %d, blocks=%d, us=%s, txrelay=%d, peer=%d%s%s\n", clean_agent,
                       version, peer.m_start_height.load(), addr_me.ToStringAddrPort(), relay, node.GetId(),
                       fLogIPs ? ", peeraddr=" + node.m_addr.ToStringAddrPort() : "",
                       mapped_as ? strprintf(", mapped_as=%d", mapped_as) : "");
    // Positive when the peer's clock is ahead: a message saying 1000 that is handled at our time
    // 997 gives +3 seconds.
    peer.m_clock_offset = std::chrono::seconds{time - GetTime<std::chrono::seconds>().count()};
    // Only outbound offsets go into the collection behind the clock warning. Inbound peers choose
    // us, so a crowd of them could otherwise shift the median.
    if (!node.IsInboundConn()) {
        m_outbound_offsets.Add(peer.m_clock_offset);
        m_outbound_offsets.WarnIfOutOfSync();
    }
    if (version <= LAST_ALERT_VERSION) {
        CSerializedNetMsg alert;
        alert.m_type = "alert";
        alert.m_data = ParseHex(ALERT_PAYLOAD_HEX);
        Push(node, std::move(alert));
    }
    // A feeler only needs to show that the address answers with a version, and Good has already
    // recorded that above. The connection is closed without waiting for the peer's verack.
    if (type == ConnectionType::FEELER) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "feeler connection completed peer=%d; disconnecting\n", node.GetId());
        node.m_disconnect_requested = true;
    }
}

void PeerManagerImpl::ProcessVerack(CNode& node, Peer& peer)
{
    if (node.m_successfully_connected) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "ignoring redundant verack message from peer=%d\n", node.GetId());
        return;
    }
    // Inbound connections are logged only with net debugging on, so strangers who connect again
    // and again cannot fill the default log.
    if (!node.IsInboundConn() || LogInstance().WillLogCategoryLevel(VLLog::NET, VLLog::Level::Debug)) {
        const uint32_t mapped_as{m_conn_manager.GetMappedAS(node.m_addr)};
        LogMessage(VLLog::Level::Info, "New %s %s peer connected: version: %d, blocks=%d, peer=%d%s%s\n",
                   ConnectionTypeAsString(node.m_conn_type), TransportTypeAsString(node.m_transport->GetInfo().transport_type),
                   node.m_version.load(), peer.m_start_height.load(), node.GetId(),
                   fLogIPs ? strprintf(", peeraddr=%s", node.m_addr.ToStringAddrPort()) : "",
                   mapped_as ? strprintf(", mapped_as=%d", mapped_as) : "");
    }
    if (node.GetCommonVersion() >= SHORT_IDS_BLOCKS_VERSION) {
        // We offer compact blocks but do not ask for high-bandwidth announcements.
        Push(node, MakeMsg(NetMsgType::SENDCMPCT, false, CMPCTBLOCKS_VERSION));
    }
    // Reconciliation needs both wtxid relay and a completed registration. Verack is the last
    // moment for either, so a peer lacking one of them is forgotten here and gets ordinary
    // announcements.
    if (m_reconciliation && (!peer.m_wtxid_relay_on || !m_reconciliation->IsPeerRegistered(node.GetId()))) {
        m_reconciliation->ForgetPeer(node.GetId());
    }
    // Set last: it opens the handlers that wait for verack and the main part of SendMessages.
    // FinalizeNode also reads it to decide whether an outbound address counts as having been
    // connected.
    node.m_successfully_connected = true;
}

// Ping, pong, fee filter

void PeerManagerImpl::MaybeSendPing(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    const auto start{peer.m_ping_start_time.load()};
    // Times out only a ping that carries a nonce still unanswered after TIMEOUT_INTERVAL. It is
    // tested before a new ping is considered, because a new one would overwrite the start time and
    // hide the timeout.
    if (m_conn_manager.ShouldRunInactivityChecks(node, std::chrono::duration_cast<std::chrono::seconds>(now)) &&
        peer.m_ping_nonce != 0 && now > start + TIMEOUT_INTERVAL) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "ping timeout: %fs peer=%d\n", 0.000001 * (now - start).count(),
                           peer.m_id);
        node.m_disconnect_requested = true;
        return;
    }
    // A requested ping goes out even while an earlier one is unanswered. Its nonce replaces the
    // old one, so a late pong for the first ping shows up as a mismatch in ProcessPong.
    const bool due{peer.m_ping_requested || (peer.m_ping_nonce == 0 && now > start + PING_INTERVAL)};
    if (!due) return;
    uint64_t nonce;
    // Zero stands for "no ping outstanding" throughout this code, so it must not be drawn as a
    // nonce.
    do {
        nonce = FastRandomContext().Random64();
    } while (nonce == 0);
    peer.m_ping_requested = false;
    peer.m_ping_start_time = now;
    if (node.GetCommonVersion() > PING_NONCE_VERSION) {
        peer.m_ping_nonce = nonce;
        Push(node, MakeMsg(NetMsgType::PING, nonce));
    } else {
        // A peer this old sends no nonce back, so nothing is marked as outstanding. It can neither
        // time out here nor get a latency measurement.
        peer.m_ping_nonce = 0;
        Push(node, MakeMsg(NetMsgType::PING));
    }
}

// finished decides whether the outstanding ping is closed. A match, a payload too short for a
// nonce and a zero nonce that does not match all close it. Another wrong nonce leaves it open,
// because it may answer an earlier ping that overlapped: with 7 sent first and 9 expected now, a
// pong of 7 is logged and a later 9 still counts. Latency uses the time the pong was received, so
// waiting in the queue does not add to it.
void PeerManagerImpl::ProcessPong(CNode& node, Peer& peer, DataStream& recv, std::chrono::microseconds time_received)
{
    const size_t avail{recv.size()};
    bool finished{false};
    std::string problem;
    uint64_t nonce{0};
    const uint64_t expected{peer.m_ping_nonce};
    if (avail < sizeof(nonce)) {
        problem = "Short payload";
        finished = true;
    } else {
        recv >> nonce;
        if (expected == 0) {
            problem = "Unsolicited pong without ping";
        } else if (nonce == expected) {
            finished = true;
            const auto ping_time{time_received - peer.m_ping_start_time.load()};
            if (ping_time >= 0us) {
                node.m_last_ping_time = ping_time;
                if (ping_time < node.m_min_ping_time.load()) node.m_min_ping_time = ping_time;
            } else {
                problem = "Timing mishap";
            }
        } else {
            problem = "Nonce mismatch";
            if (nonce == 0) {
                problem = "Nonce zero";
                finished = true;
            }
        }
    }
    if (!problem.empty()) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "pong peer=%d: %s, %x expected, %x received, %u bytes\n",
                           node.GetId(), problem, expected, nonce, avail);
    }
    if (finished) peer.m_ping_nonce = 0;
}

// Info text

void PeerManagerImpl::ProcessSendVkivinfo(Peer& peer, DataStream& recv)
{
    // A message without any payload leaves the stored text alone, while a payload holding an empty
    // string replaces it with an empty one. An over-long string throws in LIMITED_STRING and is
    // caught here, so the previous text stays in that case too.
    if (recv.empty()) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "received sendvkivinfo from peer=%d: (empty message)\n", peer.m_id);
        return;
    }
    std::string text;
    try {
        recv >> LIMITED_STRING(text, MAX_VKIVINFO_LENGTH);
    } catch (const std::ios_base::failure&) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "failed to deserialize vkivinfo from peer=%d\n", peer.m_id);
        return;
    }
    // The text is the peer's: kept as sent, but never written raw into the log.
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "received sendvkivinfo from peer=%d: %s\n", peer.m_id,
                       text.empty() ? "(empty)" : SanitizeString(text));
    const std::lock_guard lock{peer.m_info_text_mutex};
    peer.m_info_text = std::move(text);
}

// Inventory

void PeerManagerImpl::ProcessInv(CNode& node, Peer& peer, DataStream& recv, const std::atomic<bool>& interrupt)
{
    std::vector<CInv> items;
    recv >> items;
    // An oversized message is dropped whole before any lock is taken; none of its items is looked
    // at.
    if (items.size() > MAX_INV_SZ) {
        Misbehaving(peer, strprintf("inv message size = %u", items.size()));
        return;
    }
    const bool reject_txs{RefuseTxsFrom(node)};
    const std::lock_guard lock{cs_main};
    const std::lock_guard tx_lock{m_txdownload_mutex};
    const auto now{GetTime<std::chrono::microseconds>()};
    std::optional<uint256> candidate;
    for (const CInv& item : items) {
        if (interrupt) return;
        // Once wtxid relay is agreed the peer should announce by wtxid, and by txid without it.
        // Announcements of the other kind are skipped without a penalty.
        if (peer.m_wtxid_relay_on ? item.IsMsgTx() : item.IsMsgWtx()) continue;
        if (item.IsMsgBlk()) {
            NoteBlockInv(peer, item.hash, candidate);
        } else if (item.IsGenTxMsg()) {
            // Our version message told this peer not to send transactions, so an announcement
            // breaks the protocol. Items earlier in the same message have already been handled,
            // but the early return means no headers are requested for a block among them.
            if (reject_txs) {
                LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                                   "transaction (%s) inv sent in violation of protocol, disconnecting peer=%d\n", item.hash.ToString(),
                                   node.GetId());
                node.m_disconnect_requested = true;
                return;
            }
            const GenTxid gtxid{ToGenTxid(item)};
            const bool known{IsTxAlreadyKnown(gtxid, /*with_reconsiderable=*/true)};
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "got inv: %s  %s peer=%d\n", item.ToString(), known ? "have" : "new",
                               node.GetId());
            MarkTxKnown(peer, item.hash);
            // During initial download the hash is still noted as known to the peer, but no request
            // is recorded, because transactions cannot be judged well against an old chain state.
            if (!known && !m_chainman.IsInitialBlockDownload()) RecordTxAnnouncement(node, gtxid, now);
        } else {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Unknown inv type \"%s\" received from peer=%d\n", item.ToString(),
                               node.GetId());
        }
    }
    // Runs once after the loop, so a message with many block hashes leads to one call for headers
    // at most.
    if (candidate) RequestHeadersForBlockInv(node, peer, *candidate);
}

// Validation events

void PeerManagerImpl::UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download)
{
    // Stored during initial download as well, since PushNodeVersion and GetDesirableServiceFlags
    // read them at any time without cs_main.
    m_tip_height.exchange(new_tip->nHeight);
    m_tip_time.exchange(std::chrono::seconds{new_tip->GetBlockTime()});
    if (initial_download) return;
    std::vector<uint256> hashes;
    // Walks back from the tip to the fork, so the hashes are collected newest first and the
    // reverse iterators below put them in chain order. With a fork at height 100 and a tip at 103
    // it gathers 103, 102, 101 and queues 101, 102, 103. When the limit cuts the walk short, the
    // oldest blocks are the ones left out.
    for (const CBlockIndex* index = new_tip; index && index != fork; index = index->pprev) {
        hashes.push_back(index->GetBlockHash());
        if (hashes.size() == static_cast<size_t>(MAX_BLOCKS_TO_ANNOUNCE)) break;
    }
    {
        const std::lock_guard lock{m_peer_map_mutex};
        for (auto& [id, peer] : m_peers) {
            const std::lock_guard announce_lock{peer->m_block_announce_mutex};
            peer->m_blocks_to_headers.insert(peer->m_blocks_to_headers.end(), hashes.rbegin(), hashes.rend());
        }
    }
    m_conn_manager.WakeMessageHandler();
}

void PeerManagerImpl::ActiveTipChange(const CBlockIndex&, bool is_ibd)
{
    if (is_ibd) return;
    // Transactions rejected against the old tip may be valid on the new one, for instance once a
    // lock time has passed. Without the reset they would still be treated as known and not fetched
    // again.
    const std::lock_guard lock{m_txdownload_mutex};
    MadeFilter(m_rejects_filter, REJECTS_FILTER_ENTRIES).reset();
    MadeFilter(m_reconsiderable_filter, REJECTS_FILTER_ENTRIES).reset();
}

void PeerManagerImpl::BlockDisconnected(const std::shared_ptr<const CBlock>&, const CBlockIndex*)
{
    const std::lock_guard lock{m_txdownload_mutex};
    // Transactions of the removed block are no longer confirmed. A rolling Bloom filter cannot
    // delete single entries, so the whole filter is cleared; otherwise these transactions would
    // still look confirmed when announced again.
    MadeFilter(m_confirmed_filter, CONFIRMED_FILTER_ENTRIES).reset();
}

void PeerManagerImpl::BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block, const CBlockIndex*)
{
    m_tip_update_time.exchange(GetTime<std::chrono::seconds>());
    std::chrono::seconds timeout{m_stall_timeout.load()};
    if (timeout != STALL_TIMEOUT_MIN) {
        // Each connected block takes 15 percent off a raised timeout, cut to whole seconds and
        // never below the minimum: 64 seconds become 54 and then 45, if the minimum allows. The
        // exchange succeeds only if the value has not changed since it was loaded, so a rise made
        // by another thread meanwhile is kept.
        const std::chrono::seconds lowered{std::max(std::chrono::seconds{static_cast<int64_t>(timeout.count() * 0.85)}, STALL_TIMEOUT_MIN)};
        if (m_stall_timeout.compare_exchange_strong(timeout, lowered)) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Decreased stalling timeout to %d seconds\n", lowered.count());
        }
    }
    // A call without a block only moves the timers.
    if (role == ChainstateRole::BACKGROUND || !block) return;
    const std::lock_guard lock{m_txdownload_mutex};
    m_orphanage.EraseForBlock(*block);
    CRollingBloomFilter& confirmed{MadeFilter(m_confirmed_filter, CONFIRMED_FILTER_ENTRIES)};
    for (const CTransactionRef& tx : block->vtx) {
        // Peers may announce a transaction by either hash, so both are remembered as confirmed and
        // both are dropped from the request tracker. Without witness data the two hashes are equal
        // and one insertion is enough.
        confirmed.insert(tx->GetHash().ToUint256());
        if (tx->HasWitness()) confirmed.insert(tx->GetWitnessHash().ToUint256());
        m_txrequest.ForgetTxHash(tx->GetHash().ToUint256());
        m_txrequest.ForgetTxHash(tx->GetWitnessHash().ToUint256());
    }
}

void PeerManagerImpl::BlockChecked(const CBlock& block, const BlockValidationState& state)
{
    const std::lock_guard lock{cs_main};
    const uint256 hash{block.GetHash()};
    const auto it = m_block_sources.find(hash);
    // Blocks without a recorded source, such as ones that did not come from a peer, leave nobody
    // to punish or reward. For the others the entry is removed at the end whatever the verdict, so
    // a source is judged once.
    if (it == m_block_sources.end()) return;
    if (state.IsInvalid() && State(it->second.first)) {
        // The counts are equal only when no other block is in flight, a sign that the node is near
        // the tip. Two entries for this same hash give 2 == 2 and qualify; a third entry for
        // another block makes it 2 against 3 and the peer is not promoted.
        MaybePunishNodeForBlock(it->second.first, state, /*from_compact_block=*/!it->second.second, "");
    } else if (state.IsValid() && !m_chainman.IsInitialBlockDownload() && mapBlocksInFlight.count(hash) == mapBlocksInFlight.size()) {
        // The peer that delivered a new block first may announce the next ones compact.
        MaybeSetPeerAsAnnouncingHeaderAndIDs(it->second.first);
    }
    m_block_sources.erase(it);
}

// Stale tip and eviction

void PeerManagerImpl::StartScheduledTasks(CScheduler& scheduler)
{
    // The tasks capture this, so the manager must outlive the scheduler's last run of them. The
    // second is started once after a delay and is handed the scheduler as well.
    scheduler.scheduleEvery([this] { CheckForStaleTipAndEvictPeers(); }, std::chrono::milliseconds{EXTRA_PEER_CHECK_INTERVAL});
    scheduler.scheduleAfterDelay([this, &scheduler] { ReattemptInitialBroadcast(scheduler); }, RebroadcastDelay());
}

bool PeerManagerImpl::TipMayBeStale()
{
    const auto now{GetTime<std::chrono::seconds>()};
    // Zero means that no block has been connected since the start. The clock then starts at this
    // first check, so a fresh node gets the full waiting time before its tip can count as stale.
    if (m_tip_update_time.load() == 0s) m_tip_update_time = now;
    const std::chrono::seconds stale_age{STALE_TIP_SPACINGS * m_chain_params.GetConsensus().target_spacing};
    // With a spacing of 600 seconds the tip has to be more than 1800 seconds old. A block in
    // flight from any peer also rules staleness out, since progress may be on its way.
    return m_tip_update_time.load() < now - stale_age && mapBlocksInFlight.empty();
}

void PeerManagerImpl::CheckForStaleTipAndEvictPeers()
{
    // Held for the whole method: the eviction callbacks assert that they run under cs_main, and
    // the reads of mapBlocksInFlight need it too.
    const std::lock_guard lock{cs_main};
    const auto now{GetTime<std::chrono::seconds>()};
    EvictExtraOutboundPeers(now);
    if (now > m_next_stale_check) {
        if (!m_chainman.m_blockman.IsLoadingBlocks() && m_conn_manager.GetNetworkActive() &&
            m_conn_manager.GetUseAddrmanOutgoing() && TipMayBeStale()) {
            LogMessage(VLLog::Level::Info,
                       "Potential stale tip detected, will try using extra outbound peer (last tip update: %d seconds ago)\n",
                       (now - m_tip_update_time.load()).count());
            m_conn_manager.SetTryNewOutboundPeer(true);
        } else if (m_conn_manager.GetTryNewOutboundPeer()) {
            // The tip has moved again or the conditions no longer hold, so the permission for an
            // extra outbound peer given by an earlier check is withdrawn.
            m_conn_manager.SetTryNewOutboundPeer(false);
        }
        m_next_stale_check = now + STALE_CHECK_INTERVAL;
    }
    // The flag latches, so the extra block-relay connections are started once, when the chain
    // first gets close enough for direct fetching.
    if (!m_initial_sync_done && CanFetchDirectly()) {
        m_conn_manager.StartExtraBlockRelayPeers();
        m_initial_sync_done = true;
    }
}

void PeerManagerImpl::EvictExtraOutboundPeers(std::chrono::seconds now)
{
    if (m_conn_manager.GetExtraBlockRelayCount() > 0) {
        std::pair<NodeId, std::chrono::seconds> youngest{-1, 0s}, next_youngest{-1, 0s};
        m_conn_manager.ForEachFullyConnectedNode([&](CNode* node) {
            if (node->m_conn_type != ConnectionType::BLOCK_RELAY || node->m_disconnect_requested) return;
            if (node->GetId() > youngest.first) {
                next_youngest = youngest;
                youngest = {node->GetId(), node->m_last_block_time.load()};
            }
        });
        // Of the two newest block-relay peers, the newest is dropped unless it delivered a block
        // more recently. If peers 11, 15 and 18 are visited in that order and 18 last gave a block
        // at time 500 and 15 at 300, then 15 goes; with equal times 18 goes.
        const NodeId chosen{youngest.second > next_youngest.second ? next_youngest.first : youngest.first};
        m_conn_manager.ForNode(chosen, [&](CNode* node) {
            AssertLockHeld(::cs_main);
            const CNodeSyncState* state{State(node->GetId())};
            const size_t in_flight{state ? state->m_blocks_in_flight.size() : 0};
            // A peer is spared while it has been connected for less than 30 seconds or still has a
            // block in flight, so that it gets a chance to prove useful. The check is repeated on
            // the next run. A node without a sync record is dropped at once.
            if (!state || (now - node->m_connected >= MINIMUM_CONNECT_TIME && in_flight == 0)) {
                node->m_disconnect_requested = true;
                LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                                   "disconnecting extra block-relay-only peer=%d (last block received at time %d)\n",
                                   node->GetId(), node->m_last_block_time.load().count());
                return true;
            }
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                               "keeping block-relay-only peer=%d chosen for eviction (connect time: %d, blocks_in_flight: %d)\n",
                               node->GetId(), node->m_connected.count(), in_flight);
            return false;
        });
    }
    if (m_conn_manager.GetExtraFullOutboundCount() > 0) {
        NodeId candidate{-1};
        int64_t oldest_announce{std::numeric_limits<int64_t>::max()};
        m_conn_manager.ForEachFullyConnectedNode([&](CNode* node) {
            if (node->m_conn_type != ConnectionType::OUTBOUND_FULL_RELAY || node->m_disconnect_requested) return;
            AssertLockHeld(::cs_main);
            m_conn_manager.AssertNodeListLockHeld();
            const CNodeSyncState* state{State(node->GetId())};
            if (!state || state->m_chain_sync.m_protected) return;
            if (!m_conn_manager.MultipleManualOrFullOutboundConns(node->m_addr.GetNetwork())) return;
            // Picks the peer whose last block announcement is oldest, and on a tie the higher id,
            // meaning the newer connection. If peer 5 announced at time 100 and peers 9 and 12
            // never did, both stand at 0 and 12 is chosen. Protected peers are passed over above,
            // and so is a peer that is our last manual or full outbound connection to its network.
            if (state->m_last_block_announce < oldest_announce ||
                (state->m_last_block_announce == oldest_announce && node->GetId() > candidate)) {
                candidate = node->GetId();
                oldest_announce = state->m_last_block_announce;
            }
        });
        if (candidate != -1) {
            const bool evicted{m_conn_manager.ForNode(candidate, [&](CNode* node) {
                AssertLockHeld(::cs_main);
                const CNodeSyncState* state{State(node->GetId())};
                const size_t in_flight{state ? state->m_blocks_in_flight.size() : 0};
                if (now - node->m_connected > MINIMUM_CONNECT_TIME && in_flight == 0) {
                    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                                       "disconnecting extra outbound peer=%d (last block announcement received at time %d)\n",
                                       node->GetId(), oldest_announce);
                    node->m_disconnect_requested = true;
                    return true;
                }
                LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                                   "keeping outbound peer=%d chosen for eviction (connect time: %d, blocks_in_flight: %d)\n",
                                   node->GetId(), node->m_connected.count(), in_flight);
                return false;
            })};
            // With one peer evicted, the request for an extra outbound peer is withdrawn;
            // otherwise the freed place would be filled again at once. The next stale tip check
            // can set it anew.
            if (evicted) m_conn_manager.SetTryNewOutboundPeer(false);
        }
    }
}

// The caller must hold cs_main. The watch goes through stages: no deadline while the peer's best
// known block has at least our tip's work; a deadline with our tip as the benchmark once it falls
// behind; one getheaders when that runs out; and disconnection if the shorter second deadline
// passes too. Catching up with our tip at any stage clears the watch.
void PeerManagerImpl::ConsiderEviction(CNode& node, Peer& peer, std::chrono::seconds now)
{
    CNodeSyncState& state = *Assert(State(node.GetId()));
    ChainSyncWatch& watch = state.m_chain_sync;
    if (watch.m_protected || !node.IsOutboundOrBlockRelayConn() || !state.m_sync_started) return;
    const CBlockIndex* tip{m_chainman.ActiveChain().Tip()};
    if (state.m_best_known_block && state.m_best_known_block->nChainWork >= tip->nChainWork) {
        if (watch.m_deadline != 0s) {
            watch.m_deadline = 0s;
            watch.m_work_header = nullptr;
            watch.m_getheaders_sent = false;
        }
        return;
    }
    // Also restarts the watch for a peer that has reached the old benchmark while our tip moved
    // on. If the benchmark was block 102 and the peer gets there when we are at 103, it is
    // measured against 103 with a fresh deadline instead of being punished for our progress.
    if (watch.m_deadline == 0s ||
        (watch.m_work_header && state.m_best_known_block && state.m_best_known_block->nChainWork >= watch.m_work_header->nChainWork)) {
        watch.m_deadline = now + CHAIN_SYNC_TIMEOUT;
        watch.m_work_header = tip;
        watch.m_getheaders_sent = false;
        return;
    }
    if (watch.m_deadline > 0s && now > watch.m_deadline) {
        const std::string best_known{state.m_best_known_block ? state.m_best_known_block->GetBlockHash().ToString() : "<none>"};
        if (watch.m_getheaders_sent) {
            LogMessage(VLLog::Level::Info, "Disconnecting outbound peer %d for old chain, best known block = %s\n", node.GetId(),
                       best_known);
            node.m_disconnect_requested = true;
            return;
        }
        assert(state.m_chain_sync.m_work_header);
        // The locator starts at the benchmark's parent, so a peer on the same chain has at least
        // the benchmark header itself to send back. Starting at the benchmark could bring an empty
        // reply, which would prove nothing.
        SendGetHeadersIfDue(node, GetLocator(watch.m_work_header->pprev), peer);
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                           "sending getheaders to outbound peer=%d to verify chain work (current best known block:%s, benchmark "
                           "blockhash: %s)\n",
                           node.GetId(), best_known, watch.m_work_header->GetBlockHash().ToString());
        watch.m_getheaders_sent = true;
        watch.m_deadline = now + HEADERS_RESPONSE_TIME;
    }
}

// Message loop

bool PeerManagerImpl::ProcessMessages(CNode* node, std::atomic<bool>& interrupt)
{
    const PeerRef peer{GetPeerRef(node->GetId())};
    if (!peer) return false;
    if (!node->IsInboundConn() && !peer->m_version_sent) return false;
    {
        const std::lock_guard lock{peer->m_getdata_mutex};
        // Earlier block and transaction requests are served before anything new is read, and a
        // queue still not empty below stops the call before polling. Replies so keep their order,
        // and a peer cannot pile up more requests while old ones wait.
        if (!peer->m_getdata_queue.empty()) ServeGetDataQueue(*node, *peer, interrupt);
    }
    const bool orphan_decided{ProcessOrphanTx(*peer)};
    if (node->m_disconnect_requested) return false;
    if (orphan_decided) return true;
    {
        const std::lock_guard lock{peer->m_getdata_mutex};
        if (!peer->m_getdata_queue.empty()) return true;
    }
    // Replies would only add to a send buffer that is already full, so the next message stays in
    // the queue until it drains.
    if (node->m_pause_send) return false;
    auto polled{node->PollMessage()};
    if (!polled) return false;
    CReceivedNetMsg& msg = polled->first;
    const bool more{polled->second};
    if (m_config.message_capture) CaptureMessage(node->m_addr, msg.m_type, MakeUCharSpan(msg.m_payload), /*is_incoming=*/true);
    // Handlers read straight from the payload, and a malformed one makes the stream throw. The
    // message is then given up and logged, without disconnecting or marking the peer here, and
    // later messages are handled as usual.
    try {
        ProcessMessage(*node, msg.m_type, msg.m_payload, msg.m_time, interrupt);
    } catch (const std::exception& e) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "%s(%s, %u bytes): Exception '%s' (%s) caught\n", "ProcessMessages",
                           SanitizeString(msg.m_type), msg.m_payload_size, e.what(), typeid(e).name());
        return more;
    } catch (...) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "%s(%s, %u bytes): Unknown exception caught\n", "ProcessMessages",
                           SanitizeString(msg.m_type), msg.m_payload_size);
        return more;
    }
    if (interrupt) return false;
    if (more) return true;
    {
        const std::lock_guard lock{peer->m_getdata_mutex};
        if (!peer->m_getdata_queue.empty()) return true;
    }
    const std::lock_guard lock{m_txdownload_mutex};
    return m_orphanage.HaveTxToReconsider(peer->m_id);
}

const PeerManagerImpl::MessageHandler* PeerManagerImpl::FindMessageHandler(const std::string& msg_type)
{
    using enum HandshakeStage;
    using Msg = const ReceivedMessage&;
    // Each entry ties a message type to the handshake stage it needs and to its handler, so adding
    // a message means adding a line here. The lambdas capture nothing and are given the manager as
    // an argument, which lets the table be one compile-time constant shared by all managers.
    // Feature messages are let in after version because they are exchanged before verack.
    static constexpr MessageHandler HANDLERS[]{
        {NetMsgType::VERSION, ANY, [](PeerManagerImpl& pm, Msg m) { pm.ProcessVersion(m.node, m.peer, m.recv); }},
        {NetMsgType::VERACK, AFTER_VERSION, [](PeerManagerImpl& pm, Msg m) { pm.ProcessVerack(m.node, m.peer); }},
        {NetMsgType::SENDHEADERS, AFTER_VERSION, [](PeerManagerImpl&, Msg m) { m.peer.m_wants_headers = true; }},
        {NetMsgType::SENDCMPCT, AFTER_VERSION, [](PeerManagerImpl& pm, Msg m) { pm.ProcessSendCmpct(m.node, m.recv); }},
        {NetMsgType::WTXIDRELAY, AFTER_VERSION, [](PeerManagerImpl& pm, Msg m) { pm.ProcessWtxidRelay(m.node, m.peer); }},
        {NetMsgType::SENDADDRV2, AFTER_VERSION, [](PeerManagerImpl& pm, Msg m) { pm.ProcessSendAddrV2(m.node, m.peer); }},
        {NetMsgType::SENDTXRCNCL, AFTER_VERSION, [](PeerManagerImpl& pm, Msg m) { pm.ProcessSendTxRcncl(m.node, m.peer, m.recv); }},
        {NetMsgType::ADDR, AFTER_VERACK,
         [](PeerManagerImpl& pm, Msg m) { pm.ProcessAddrMessage(m.node, m.peer, m.type, m.recv, m.interrupt); }},
        {NetMsgType::ADDRV2, AFTER_VERACK,
         [](PeerManagerImpl& pm, Msg m) { pm.ProcessAddrMessage(m.node, m.peer, m.type, m.recv, m.interrupt); }},
        {NetMsgType::INV, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessInv(m.node, m.peer, m.recv, m.interrupt); }},
        {NetMsgType::GETDATA, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessGetData(m.node, m.peer, m.recv, m.interrupt); }},
        {NetMsgType::GETBLOCKS, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessGetBlocks(m.node, m.peer, m.recv); }},
        {NetMsgType::GETHEADERS, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessGetHeaders(m.node, m.peer, m.recv); }},
        {NetMsgType::TX, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessTx(m.node, m.peer, m.recv); }},
        {NetMsgType::HEADERS, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessHeadersPayload(m.node, m.peer, m.recv); }},
        {NetMsgType::BLOCK, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessBlockPayload(m.node, m.peer, m.recv); }},
        {NetMsgType::CMPCTBLOCK, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessCompactBlock(m.node, m.peer, m.recv); }},
        {NetMsgType::BLOCKTXN, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessBlockTxn(m.node, m.peer, m.recv); }},
        {NetMsgType::GETBLOCKTXN, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessGetBlockTxn(m.node, m.peer, m.recv); }},
        {NetMsgType::FILTERLOAD, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessFilterLoad(m.node, m.peer, m.recv); }},
        {NetMsgType::FILTERADD, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessFilterAdd(m.node, m.peer, m.recv); }},
        {NetMsgType::FILTERCLEAR, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessFilterClear(m.node, m.peer); }},
        {NetMsgType::GETCFILTERS, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessGetCFilters(m.node, m.peer, m.recv); }},
        {NetMsgType::GETCFHEADERS, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessGetCFHeaders(m.node, m.peer, m.recv); }},
        {NetMsgType::GETCFCHECKPT, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessGetCFCheckPt(m.node, m.peer, m.recv); }},
        {NetMsgType::GETADDR, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessGetAddr(m.node, m.peer); }},
        {NetMsgType::MEMPOOL, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessMempoolRequest(m.node, m.peer); }},
        {NetMsgType::ASKVKIVINFO, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessAskVkivinfo(m.node); }},
        {NetMsgType::SENDVKIVINFO, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessSendVkivinfo(m.peer, m.recv); }},
        {NetMsgType::PING, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessPing(m.node, m.recv); }},
        {NetMsgType::PONG, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessPong(m.node, m.peer, m.recv, m.time_received); }},
        {NetMsgType::FEEFILTER, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessFeeFilter(m.peer, m.recv); }},
        {NetMsgType::NOTFOUND, AFTER_VERACK, [](PeerManagerImpl& pm, Msg m) { pm.ProcessNotFound(m.node, m.recv); }},
    };
    for (const MessageHandler& handler : HANDLERS) {
        if (msg_type == handler.type) return &handler;
    }
    return nullptr;
}

void PeerManagerImpl::ProcessMessage(CNode& node, const std::string& msg_type, DataStream& recv,
                                     std::chrono::microseconds time_received, const std::atomic<bool>& interrupt)
{
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "received: %s (%u bytes) peer=%d\n", SanitizeString(msg_type),
                       recv.size(), node.GetId());
    const PeerRef peer{GetPeerRef(node.GetId())};
    if (!peer) return;

    const MessageHandler* handler{FindMessageHandler(msg_type)};
    // An unknown type waits for the whole handshake like any other, then is logged.
    const HandshakeStage stage{handler ? handler->stage : HandshakeStage::AFTER_VERACK};
    // A message that comes too early is logged and dropped, but the connection stays open. version
    // itself is the one type marked ANY, as it is what makes m_version nonzero.
    if (stage != HandshakeStage::ANY && node.m_version == 0) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                           "non-version message before version handshake. Message \"%s\" from peer=%d\n",
                           SanitizeString(msg_type), node.GetId());
        return;
    }
    if (stage == HandshakeStage::AFTER_VERACK && !node.m_successfully_connected) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Unsupported message \"%s\" prior to verack from peer=%d\n",
                           SanitizeString(msg_type), node.GetId());
        return;
    }
    if (!handler) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Unknown command \"%s\" from peer=%d\n", SanitizeString(msg_type),
                           node.GetId());
        return;
    }
    handler->handle(*this, {node, *peer, msg_type, recv, time_received, interrupt});
}

void PeerManagerImpl::ProcessPing(CNode& node, DataStream& recv)
{
    // Mirrors the test in MaybeSendPing: at or below this version a ping carries no nonce and gets
    // no reply, so trying to read one would throw.
    if (node.GetCommonVersion() > PING_NONCE_VERSION) {
        uint64_t nonce;
        recv >> nonce;
        Push(node, MakeMsg(NetMsgType::PONG, nonce));
    }
}

void PeerManagerImpl::ProcessAskVkivinfo(CNode& node)
{
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "received askvkivinfo from peer=%d\n", node.GetId());
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "sending sendvkivinfo to peer=%d: %s\n", node.GetId(),
                       strVkivinfo.empty() ? "(empty)" : strVkivinfo);
    Push(node, MakeMsg(NetMsgType::SENDVKIVINFO, strVkivinfo));
}

// Send pass

void PeerManagerImpl::PushWhenFull(CNode& node, std::vector<CInv>& items, const char* type, size_t max)
{
    // Must be called after every item added, so that the list never grows beyond max. What is left
    // below max stays for the caller to send: with max 3 and seven items, two messages of three go
    // out and one item remains.
    if (items.size() < max) return;
    Push(node, MakeMsg(type, items));
    items.clear();
}

// Steps run in a fixed order: punishment first, then our version if we dialled, and the rest only
// once the handshake is done. A step that may disconnect is followed by a return, so nothing more
// is queued for a peer on its way out. Apart from a missing peer record, the result is true.
bool PeerManagerImpl::SendMessages(CNode* pnode)
{
    CNode& node = *pnode;
    const PeerRef peer{GetPeerRef(node.GetId())};
    if (!peer) return false;
    if (MaybeDiscourageAndDisconnect(node, *peer)) return true;
    if (!node.IsInboundConn() && !peer->m_version_sent) {
        PushNodeVersion(node, *peer);
        peer->m_version_sent = true;
    }
    if (!node.m_successfully_connected || node.m_disconnect_requested) return true;
    const auto current_time{GetTime<std::chrono::microseconds>()};
    if (node.m_conn_type == ConnectionType::ADDR_FETCH && current_time - node.m_connected > ADDR_FETCH_TIMEOUT) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "addrfetch connection timeout; disconnecting peer=%d\n", node.GetId());
        node.m_disconnect_requested = true;
        return true;
    }
    MaybeSendPing(node, *peer, current_time);
    if (node.m_disconnect_requested) return true;
    MaybeSendAddresses(node, *peer, current_time);
    MaybeSendSendHeaders(node, *peer);
    {
        const std::lock_guard lock{cs_main};
        CNodeSyncState& state = *Assert(State(node.GetId()));
        if (!m_chainman.m_best_header) m_chainman.m_best_header = m_chainman.ActiveChain().Tip();
        // Peers that are not preferred may serve blocks only when there is no preferred peer or
        // nothing is in flight at all. This keeps the load on preferred peers without leaving the
        // node stuck when they do not deliver.
        const bool sync_permitted{state.m_preferred_download ||
                                  (PeerOffersBlocks(*peer) && node.m_conn_type != ConnectionType::ADDR_FETCH &&
                                   (m_num_preferred_download_peers == 0 || mapBlocksInFlight.empty()))};
        if (!state.m_sync_started) StartHeadersSyncIfEligible(node, *peer, state, current_time, sync_permitted);
        AnnounceBlocks(node, *peer, state);
        // Block-hash announcements first, then transactions.
        std::vector<CInv> inv;
        {
            const std::lock_guard announce_lock{peer->m_block_announce_mutex};
            inv.reserve(std::max(peer->m_blocks_to_inv.size(), INVENTORY_RESERVE));
            for (const uint256& hash : peer->m_blocks_to_inv) {
                inv.emplace_back(MSG_BLOCK, hash);
                PushWhenFull(node, inv, NetMsgType::INV, MAX_INV_SZ);
            }
            peer->m_blocks_to_inv.clear();
        }
        // Transactions go into the same vector as the block hashes still left in it, and the push
        // below sends the remainder. A block announced by hash therefore reaches the peer before
        // the transactions of this pass.
        AnnounceTransactions(node, *peer, inv, current_time);
        if (!inv.empty()) Push(node, MakeMsg(NetMsgType::INV, inv));
        if (CheckBlockDownloadTimeouts(node, *peer, state, current_time)) return true;
        if (CheckHeadersSyncDeadline(node, *peer, state, current_time)) return true;
        ConsiderEviction(node, *peer, GetTime<std::chrono::seconds>());
        // Block requests first, then transactions.
        std::vector<CInv> requests;
        // The timeout checks above come first, so no new blocks are requested from a peer that was
        // just found too slow. Block and transaction requests share one vector, and what is left
        // in it goes out in a single getdata below.
        RequestBlocks(*peer, state, sync_permitted, current_time, requests);
        {
            const std::lock_guard lock{m_txdownload_mutex};
            RequestTransactions(node, *peer, requests, current_time);
        }
        if (!requests.empty()) Push(node, MakeMsg(NetMsgType::GETDATA, requests));
    }
    MaybeAnnounceFeeFilter(node, *peer, current_time);
    return true;
}
} // namespace net_processing

using net_processing::PeerManagerImpl;

// Lets callers create the manager through the PeerManager interface without seeing its
// implementation. The constructor stores references to the connection manager, address manager,
// chainstate and mempool, so those objects must outlive the returned one.
std::unique_ptr<PeerManager> PeerManager::make(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman,
                                               CTxMemPool& pool, node::Warnings& warnings, Options opts)
{
    return std::make_unique<PeerManagerImpl>(connman, addrman, banman, chainman, pool, warnings, opts);
}
