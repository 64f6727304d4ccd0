// Transaction relay: transactions received and validated (with orphans and parent-child
// packages), their announcements and requests, the fee filter, bloom filters and the
// reconciliation handshake.

#include <net_processing/peerman_impl.h>

namespace net_processing {
namespace {
// Mean of the exponential draw that spaces the scheduled fee filter sends; single gaps can be much
// shorter or longer than ten minutes.
constexpr auto AVG_FEEFILTER_BROADCAST_INTERVAL{10min};
// Bounds the random wait after a large fee change. It is also the threshold for acting at all: a
// send already due within this time is left where it is.
constexpr auto MAX_FEEFILTER_CHANGE_DELAY{5min};
// Transaction relay.
/** A peer's announcements in the tracker at which further ones are dropped. */
constexpr size_t MAX_PEER_TX_ANNOUNCEMENTS{5000};
/** Requests in flight from a peer at which it counts as overloaded. */
constexpr size_t MAX_PEER_TX_REQUEST_IN_FLIGHT{100};
// Wait added for announcers that are not preferred for download. The waits in RecordTxAnnouncement
// add up rather than replace one another.
constexpr auto NONPREF_PEER_TX_DELAY{2s};
/** Gives wtxid announcers the first chance while any peer relays by wtxid. */
constexpr auto TXID_RELAY_DELAY{2s};
// Added once a peer has MAX_PEER_TX_REQUEST_IN_FLIGHT requests open. Its announcements are still
// recorded, they just become requestable later.
constexpr auto OVERLOADED_PEER_TX_DELAY{2s};
/** How long a transaction request stays in flight. */
constexpr auto GETDATA_TX_INTERVAL{60s};
/** The most items of a "notfound" that is looked at: a full request and some slack. */
constexpr size_t MAX_NOTFOUND_ITEMS{5000 + 16};
/** Rejected transactions below this heap usage are kept for block reconstruction. */
constexpr size_t MAX_EXTRA_TX_HEAP_USAGE{100000};
// Mean gap between announcement occasions on the one schedule that inbound peers share.
constexpr auto INBOUND_INVENTORY_BROADCAST_INTERVAL{5s};
// Mean gap for other peers; each of them draws its own next time.
constexpr auto OUTBOUND_INVENTORY_BROADCAST_INTERVAL{2s};
/** Announcements per occasion below 1,000 queued; 5 more for each full 1,000; at most 1,000. */
constexpr size_t INVENTORY_BROADCAST_TARGET{35};
constexpr size_t INVENTORY_BROADCAST_PER_THOUSAND{5};
constexpr size_t INVENTORY_BROADCAST_MAX{1000};

// A filter that has not been created yet counts as empty, so lookups need no null check. A rolling
// bloom filter can report a hash it was never given, so a true result is very likely right but not
// certain.
bool FilterHas(const std::unique_ptr<CRollingBloomFilter>& filter, const uint256& hash) { return filter && filter->contains(hash); }
} // namespace

// Takes the peer's half of the reconciliation handshake. The checks run from local configuration
// to protocol order to relay willingness, and the payload is read only after all of them pass.
void PeerManagerImpl::ProcessSendTxRcncl(CNode& node, Peer& peer, DataStream& recv)
{
    const NodeId id{node.GetId()};
    if (!m_reconciliation) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                           "sendtxrcncl from peer=%d ignored, as our node does not have txreconciliation enabled\n", id);
        return;
    }
    if (node.m_successfully_connected) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "sendtxrcncl received after verack from peer=%d; disconnecting\n", id);
        node.m_disconnect_requested = true;
        return;
    }
    if (RefuseTxsFrom(node)) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                           "sendtxrcncl received from peer=%d to which we indicated no tx relay; disconnecting\n", id);
        node.m_disconnect_requested = true;
        return;
    }
    bool txs_wanted{false};
    // The flag is copied under the filter mutex and judged after the lock is released. A peer
    // without relay state leaves it false and is disconnected like one that declined transactions.
    if (PeerTxRelay* tx_relay = peer.TxRelayState()) {
        const std::lock_guard lock{tx_relay->m_filter_mutex};
        txs_wanted = tx_relay->m_txs_wanted;
    }
    if (!txs_wanted) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                           "sendtxrcncl received from peer=%d which indicated no tx relay to us; disconnecting\n", id);
        node.m_disconnect_requested = true;
        return;
    }
    uint32_t peer_version;
    uint64_t remote_salt;
    recv >> peer_version >> remote_salt;
    // Two of the outcomes leave the connection alone: a normal registration and a signal from a
    // peer that was never pre-registered. A second registration or an unacceptable version ends
    // it.
    switch (m_reconciliation->RegisterPeer(id, node.IsInboundConn(), peer_version, remote_salt)) {
    case ReconciliationRegistration::NOT_PRE_REGISTERED:
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Ignore unexpected txreconciliation signal from peer=%d\n", id);
        return;
    case ReconciliationRegistration::REGISTERED:
        return;
    case ReconciliationRegistration::ALREADY_REGISTERED:
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                           "txreconciliation protocol violation from peer=%d (sendtxrcncl received from already registered "
                           "peer); disconnecting\n",
                           id);
        node.m_disconnect_requested = true;
        return;
    case ReconciliationRegistration::VERSION_VIOLATION:
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "txreconciliation protocol violation from peer=%d; disconnecting\n", id);
        node.m_disconnect_requested = true;
        return;
    }
}

// Stores the lowest fee rate, per 1000 virtual bytes, at which the peer wants announcements.
// AnnounceTransactions reads it on its next pass, so hashes queued earlier are judged by the new
// value too.
void PeerManagerImpl::ProcessFeeFilter(Peer& peer, DataStream& recv)
{
    CAmount fee;
    recv >> fee;
    // A negative amount or one above MAX_MONEY is ignored without penalty, and the previous filter
    // stays in force.
    if (!MoneyRange(fee)) return;
    if (PeerTxRelay* tx_relay = peer.TxRelayState()) tx_relay->m_feefilter_received = fee;
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "received: feefilter of %s from peer=%d\n", CFeeRate{fee}.ToString(),
                       peer.m_id);
}

// Tells the peer our own minimum fee rate at random times, so that it need not announce what we
// would refuse. Peers from which we expect no transactions, or which may relay regardless of fee,
// get no filter.
void PeerManagerImpl::MaybeAnnounceFeeFilter(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    if (m_config.blocks_only || node.GetCommonVersion() < FEEFILTER_VERSION ||
        node.HasPermission(NetPermissionFlags::ForceRelay) || node.m_conn_type == ConnectionType::BLOCK_RELAY) {
        return;
    }
    CAmount current{m_pool.GetMinFee().GetFeePerK()};
    // ProcessTx drops transactions during the initial download, so the highest possible filter
    // asks peers not to announce any.
    if (m_chainman.IsInitialBlockDownload()) {
        current = MAX_MONEY;
    } else {
        // Computed once, in the rounded form in which it was sent. Comparing against plain
        // MAX_MONEY could miss, because m_feefilter_sent holds the rounded value.
        static const CAmount max_filter{m_feefilter_rounder.round(MAX_MONEY)};
        // The filter of the download phase gives way at once once it is over.
        if (peer.m_feefilter_sent == max_filter) peer.m_next_feefilter_time = 0us;
    }
    if (now > peer.m_next_feefilter_time) {
        // The pool's minimum can be below the relay minimum, for instance zero, so the value sent
        // is raised to the relay minimum after rounding.
        const CAmount to_send{std::max(m_feefilter_rounder.round(current), m_pool.m_opts.min_relay_feerate.GetFeePerK())};
        // An unchanged value is not sent again, but the next time is still drawn below, so the
        // schedule keeps moving.
        if (to_send != peer.m_feefilter_sent) {
            Push(node, MakeMsg(NetMsgType::FEEFILTER, to_send));
            peer.m_feefilter_sent = to_send;
        }
        peer.m_next_feefilter_time = now + m_random.RandomExponentialDuration(AVG_FEEFILTER_BROADCAST_INTERVAL);
    } else if (now + MAX_FEEFILTER_CHANGE_DELAY < peer.m_next_feefilter_time &&
               (current < 3 * peer.m_feefilter_sent / 4 || current > 4 * peer.m_feefilter_sent / 3)) {
        // Reached when the fee moved a lot and the next send is more than five minutes off. With
        // 1000 sent, a current value below 750 or above 1333 counts as a lot. The new time lies
        // within five minutes, so the branch does not fire again and keep postponing the send.
        peer.m_next_feefilter_time = now + m_random.RandomRange(std::chrono::microseconds{MAX_FEEFILTER_CHANGE_DELAY});
    }
}

// Gate for the three bloom filter messages. A false result has already marked the node for
// disconnection, so callers only have to return.
bool PeerManagerImpl::OffersBloom(CNode& node, const Peer& peer, const char* type)
{
    if (peer.m_offered_services & NODE_BLOOM) return true;
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "%s received despite not offering bloom services from peer=%d; disconnecting\n",
                       type, node.GetId());
    node.m_disconnect_requested = true;
    return false;
}

// Installs the peer's filter in place of any earlier one. Loading a filter also switches
// transaction relay on for a peer that had not wanted it until then.
void PeerManagerImpl::ProcessFilterLoad(CNode& node, Peer& peer, DataStream& recv)
{
    if (!OffersBloom(node, peer, "filterload")) return;
    CBloomFilter filter;
    recv >> filter;
    // Checked before the filter is stored, because it would otherwise be run against each pooled
    // transaction considered for this peer.
    if (!filter.IsWithinSizeConstraints()) {
        Misbehaving(peer, "too-large bloom filter");
        return;
    }
    PeerTxRelay* relay{peer.TxRelayState()};
    if (!relay) return;
    {
        // Filter and flag change under one lock because AnnounceTransactions reads both under it.
        // Otherwise a pass could see relay switched on while the new filter is not yet in place
        // and announce unfiltered.
        const std::lock_guard lock{relay->m_filter_mutex};
        relay->m_filter = std::make_unique<CBloomFilter>(filter);
        relay->m_txs_wanted = true;
    }
    node.m_bloom_filter_loaded = true;
    node.m_relays_txs = true;
}

// Extends a filter loaded earlier. Both an oversized element and an addition with no filter loaded
// count as misbehaviour.
void PeerManagerImpl::ProcessFilterAdd(CNode& node, Peer& peer, DataStream& recv)
{
    if (!OffersBloom(node, peer, "filteradd")) return;
    std::vector<unsigned char> element;
    recv >> element;
    // Script cannot push a larger element onto its stack, so a longer one could match nothing.
    bool bad{element.size() > MAX_SCRIPT_ELEMENT_SIZE};
    if (!bad) {
        // A peer without relay state is not penalised: there is no place where its filter could
        // have been stored.
        if (PeerTxRelay* relay = peer.TxRelayState()) {
            const std::lock_guard lock{relay->m_filter_mutex};
            if (relay->m_filter) {
                relay->m_filter->insert(element);
            } else {
                bad = true;
            }
        }
    }
    // Reported here, after the filter mutex has been released.
    if (bad) Misbehaving(peer, "bad filteradd message");
}

// Without a filter everything passes, so clearing means full relay, not none. That is why the
// wanted flag is set to true here.
void PeerManagerImpl::ProcessFilterClear(CNode& node, Peer& peer)
{
    if (!OffersBloom(node, peer, "filterclear")) return;
    PeerTxRelay* relay{peer.TxRelayState()};
    if (!relay) return;
    {
        const std::lock_guard lock{relay->m_filter_mutex};
        relay->m_filter.reset();
        relay->m_txs_wanted = true;
    }
    node.m_bloom_filter_loaded = false;
    node.m_relays_txs = true;
}

// Tells whether fetching or validating the transaction again would be pointless. ProcessTx
// includes the reconsiderable rejects, since such a transaction should not be validated alone
// again. HandleOrphan and RequestTransactions leave them out, so that a low-fee parent can be
// downloaded once more for the sake of its child.
bool PeerManagerImpl::IsTxAlreadyKnown(const GenTxid& gtxid, bool with_reconsiderable)
{
    const uint256& hash{gtxid.GetHash()};
    // A txid looked up as a wtxid finds the orphans without witness.
    if (m_orphanage.HaveTx(Wtxid::FromUint256(hash))) return true;
    if (with_reconsiderable && FilterHas(m_reconsiderable_filter, hash)) return true;
    if (FilterHas(m_confirmed_filter, hash)) return true;
    if (FilterHas(m_rejects_filter, hash)) return true;
    // The pool is asked with the typed id, whereas the filters above hold bare hashes and do not
    // tell a txid from a wtxid.
    return m_pool.exists(gtxid);
}

// Keeps the hash from being announced to this peer. RelayTransaction and AnnounceTransactions look
// up the id kind the peer relays by, so the caller should pass that kind. Takes the announce mutex
// itself.
void PeerManagerImpl::MarkTxKnown(Peer& peer, const uint256& hash)
{
    PeerTxRelay* tx_relay{peer.TxRelayState()};
    if (!tx_relay) return;
    const std::lock_guard lock{tx_relay->m_announce_mutex};
    tx_relay->m_known_txs.insert(hash);
}

// Turns an announcement into a request candidate with an earliest request time. The delays add up:
// a txid from a non-preferred peer with 100 requests open, while some peer relays by wtxid, waits
// 2 + 2 + 2 = 6 seconds. The relay permission lifts the cap and the overload delay, but not the
// other two.
void PeerManagerImpl::RecordTxAnnouncement(const CNode& node, const GenTxid& gtxid, std::chrono::microseconds now)
{
    const NodeId id{node.GetId()};
    const bool relay_permission{node.HasPermission(NetPermissionFlags::Relay)};
    if (!relay_permission && m_txrequest.Count(id) >= MAX_PEER_TX_ANNOUNCEMENTS) return;
    const bool preferred{Assert(State(id))->m_preferred_download};
    std::chrono::microseconds delay{0};
    if (!preferred) delay += NONPREF_PEER_TX_DELAY;
    if (!gtxid.IsWtxid() && m_wtxid_relay_peers > 0) delay += TXID_RELAY_DELAY;
    if (!relay_permission && m_txrequest.CountInFlight(id) >= MAX_PEER_TX_REQUEST_IN_FLIGHT) delay += OVERLOADED_PEER_TX_DELAY;
    m_txrequest.ReceivedInv(id, gtxid, preferred, now + delay);
}

// Entry point for a received transaction. A new one is validated and ends as accepted, orphan or
// rejected; a known one is not validated again but can still complete a parent-child package.
void PeerManagerImpl::ProcessTx(CNode& node, Peer& peer, DataStream& recv)
{
    if (RefuseTxsFrom(node)) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "transaction sent in violation of protocol peer=%d\n", node.GetId());
        node.m_disconnect_requested = true;
        return;
    }
    // Dropped before it is even deserialized, as the chain state is too far behind to judge it.
    if (m_chainman.IsInitialBlockDownload()) return;
    CTransactionRef ptx;
    recv >> SER_WITH_WITNESS(ptx);
    const uint256& txid{ptx->GetHash().ToUint256()};
    const uint256& wtxid{ptx->GetWitnessHash().ToUint256()};
    // The sender evidently has it, so it is not announced back.
    MarkTxKnown(peer, peer.m_wtxid_relay_on ? wtxid : txid);

    // cs_main is taken before m_txdownload_mutex, as in ProcessOrphanTx. Code that needs both must
    // keep this order or it can deadlock.
    const std::lock_guard lock{cs_main};
    const std::lock_guard tx_lock{m_txdownload_mutex};
    // The request may have been made by either id, so both are reported as answered. Without a
    // witness the two ids are equal and one report is enough.
    m_txrequest.ReceivedResponse(peer.m_id, txid);
    if (ptx->HasWitness()) m_txrequest.ReceivedResponse(peer.m_id, wtxid);

    // Looked up by wtxid, because the same txid with another witness may fare differently in
    // validation.
    if (IsTxAlreadyKnown(GenTxid::Wtxid(wtxid), /*with_reconsiderable=*/true)) {
        if (node.HasPermission(NetPermissionFlags::ForceRelay)) {
            if (m_pool.exists(GenTxid::Txid(txid))) {
                LogMessage(VLLog::Level::Info, "Force relaying tx %s (wtxid=%s) from peer=%d\n", txid.ToString(), wtxid.ToString(),
                           peer.m_id);
                RelayTransaction(txid, wtxid);
            } else {
                LogMessage(VLLog::Level::Info, "Not relaying non-mempool transaction %s (wtxid=%s) from forcerelay peer=%d\n",
                           txid.ToString(), wtxid.ToString(), peer.m_id);
            }
        }
        // A parent that failed only on its fee usually comes back because HandleOrphan asked for
        // it on behalf of a child. This second arrival is where the pair gets its chance.
        if (FilterHas(m_reconsiderable_filter, wtxid)) {
            LogCategoryMessage(VLLog::TXPACKAGES, VLLog::Level::Debug,
                               "found tx %s (wtxid=%s) in reconsiderable rejects, looking for child in orphanage\n", txid.ToString(),
                               wtxid.ToString());
            TryParentChildPackage(ptx, peer.m_id);
        }
        return;
    }

    const MempoolAcceptResult result{m_chainman.ProcessTransaction(ptx)};
    const TxValidationState& state{result.m_state};
    if (result.m_result_type == MempoolAcceptResult::ResultType::VALID) {
        ProcessValidTx(peer.m_id, ptx, result.m_replaced_transactions);
        node.m_last_tx_time = GetTime<std::chrono::seconds>();
    } else if (state.GetResult() == TxValidationResult::TX_INPUTS_MISSING) {
        HandleOrphan(node, peer, ptx);
    }
    // Missing inputs also count as invalid here, but ProcessInvalidTx returns early on them, so
    // the orphan just stored is not thrown out again.
    if (state.IsInvalid()) ProcessInvalidTx(peer.m_id, ptx, state, /*keep_for_compact=*/true);
    // Covers the opposite arrival order: the child was already waiting as an orphan when its
    // low-fee parent first came in.
    if (state.GetResult() == TxValidationResult::TX_FEE_RETRYABLE) {
        LogCategoryMessage(VLLog::TXPACKAGES, VLLog::Level::Debug,
                           "tx %s (wtxid=%s) failed but reconsiderable, looking for child in orphanage\n", txid.ToString(),
                           wtxid.ToString());
        TryParentChildPackage(ptx, peer.m_id);
    }
}

// Decides whether a transaction with unknown inputs is worth keeping. If so, its parents are
// scheduled for request from the same peer; if not, it is refused like any other reject.
void PeerManagerImpl::HandleOrphan(const CNode& node, Peer& peer, const CTransactionRef& tx)
{
    std::vector<uint256> parents;
    parents.reserve(tx->vin.size());
    for (const CTxIn& in : tx->vin) parents.push_back(in.prevout.hash.ToUint256());
    // A child spending two outputs of one parent names it twice: inputs A:0, B:0, A:1 give A, B.
    // With duplicates left in, a single reconsiderable parent would be counted as two and the
    // child refused.
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());

    // One parent that may still pass as a package is tolerated, two are not.
    bool rejected_parents{false};
    bool reconsiderable_seen{false};
    for (const uint256& parent : parents) {
        // The lookup is by txid, while rejects are mostly stored by wtxid. It therefore hits for
        // parents without a witness, where both ids are equal, and for those whose txid was
        // recorded as well.
        if (FilterHas(m_rejects_filter, parent)) {
            rejected_parents = true;
            break;
        }
        // A parent that has made it into the pool since its rejection is no obstacle and is not
        // counted.
        if (FilterHas(m_reconsiderable_filter, parent) && !m_pool.exists(GenTxid::Txid(parent))) {
            if (reconsiderable_seen) {
                rejected_parents = true;
                break;
            }
            reconsiderable_seen = true;
        }
    }
    const uint256& txid{tx->GetHash().ToUint256()};
    const uint256& wtxid{tx->GetWitnessHash().ToUint256()};
    if (rejected_parents) {
        LogCategoryMessage(VLLog::MEMPOOL, VLLog::Level::Debug, "not keeping orphan with rejected parents %s (wtxid=%s)\n",
                           txid.ToString(), wtxid.ToString());
        // Both ids are refused, because the txid fixes the inputs: the same transaction with
        // another witness would have the same rejected parents.
        CRollingBloomFilter& rejects{MadeFilter(m_rejects_filter, REJECTS_FILTER_ENTRIES)};
        rejects.insert(txid);
        rejects.insert(wtxid);
        m_txrequest.ForgetTxHash(txid);
        m_txrequest.ForgetTxHash(wtxid);
        return;
    }
    const auto now{GetTime<std::chrono::microseconds>()};
    for (const uint256& parent : parents) {
        // Parents go by txid, also to wtxid peers: a child names its parents only so.
        MarkTxKnown(peer, parent);
        // Reconsiderable parents are not treated as known here. They have to be fetched again so
        // that ProcessTx can pair them with this child.
        if (!IsTxAlreadyKnown(GenTxid::Txid(parent), /*with_reconsiderable=*/false)) {
            RecordTxAnnouncement(node, GenTxid::Txid(parent), now);
        }
    }
    if (m_orphanage.AddTx(tx, peer.m_id)) KeepExtraTxForReconstruction(tx);
    // The transaction is in hand now, so neither id needs fetching from other announcers.
    m_txrequest.ForgetTxHash(txid);
    m_txrequest.ForgetTxHash(wtxid);
    // Applied after the addition, so that the new orphan counts towards the limit as well.
    m_orphanage.LimitOrphans(m_config.orphan_limit, m_random);
}

// Common follow-up to an acceptance, whether the transaction came alone, from the orphanage or in
// a package. It ends the download, wakes waiting children and queues the announcement to peers.
void PeerManagerImpl::ProcessValidTx(NodeId sender, const CTransactionRef& tx, const std::list<CTransactionRef>& replaced)
{
    const uint256& txid{tx->GetHash().ToUint256()};
    const uint256& wtxid{tx->GetWitnessHash().ToUint256()};
    m_txrequest.ForgetTxHash(txid);
    m_txrequest.ForgetTxHash(wtxid);
    // Children are only marked for another try here. ProcessOrphanTx validates them later, which
    // keeps a long chain of descendants from being handled in one go.
    m_orphanage.AddChildrenToWorkSet(*tx);
    m_orphanage.EraseTx(tx->GetWitnessHash());
    LogCategoryMessage(VLLog::MEMPOOL, VLLog::Level::Debug, "AcceptToMemoryPool: peer=%d: accepted %s (wtxid=%s) (poolsz %u txn, %u kB)\n",
                       sender, txid.ToString(), wtxid.ToString(), m_pool.size(), m_pool.DynamicMemoryUsage() / 1000);
    RelayTransaction(txid, wtxid);
    // Replaced transactions have left the pool but a miner may still include them, so they stay at
    // hand for block reconstruction.
    for (const CTransactionRef& removed : replaced) KeepExtraTxForReconstruction(removed);
}

// Records a rejection so that the transaction is neither fetched nor validated again needlessly.
// Which filter and which id are used depends on whether a package, another witness or nothing at
// all could still change the verdict.
void PeerManagerImpl::ProcessInvalidTx(NodeId sender, const CTransactionRef& tx, const TxValidationState& state, bool keep_for_compact)
{
    const uint256& txid{tx->GetHash().ToUint256()};
    const uint256& wtxid{tx->GetWitnessHash().ToUint256()};
    LogCategoryMessage(VLLog::MEMPOOLREJ, VLLog::Level::Debug, "%s (wtxid=%s) from peer=%d was not accepted: %s\n", txid.ToString(),
                       wtxid.ToString(), sender, state.ToString());
    const TxValidationResult result{state.GetResult()};
    // Missing inputs are no verdict on the transaction; HandleOrphan deals with that case.
    if (result == TxValidationResult::TX_INPUTS_MISSING) return;
    // Without its witness a transaction may still arrive whole: nothing is remembered then.
    if (result != TxValidationResult::TX_WITNESS_MISSING) {
        if (result == TxValidationResult::TX_FEE_RETRYABLE) {
            // Kept apart from the final rejects, because a child paying enough may still carry
            // this transaction in as a package.
            MadeFilter(m_reconsiderable_filter, REJECTS_FILTER_ENTRIES).insert(wtxid);
        } else {
            // Only the wtxid is refused: the same txid with a different witness may be valid.
            MadeFilter(m_rejects_filter, REJECTS_FILTER_ENTRIES).insert(wtxid);
        }
        m_txrequest.ForgetTxHash(wtxid);
        if (result == TxValidationResult::TX_NONSTANDARD_INPUTS && tx->HasWitness()) {
            // No witness can make such inputs standard, so the txid is refused too.
            MadeFilter(m_rejects_filter, REJECTS_FILTER_ENTRIES).insert(txid);
            m_txrequest.ForgetTxHash(txid);
        }
        // The ring that keeps these is bounded by number of entries, not by bytes, so the size of
        // each one is limited here.
        if (keep_for_compact && TxHeapUsage(*tx) < MAX_EXTRA_TX_HEAP_USAGE) KeepExtraTxForReconstruction(tx);
    }
    if (result == TxValidationResult::TX_CONSENSUS) {
        // The sender can be gone by now, in particular when the transaction waited as an orphan,
        // so the lookup may find no peer.
        if (const PeerRef peer{GetPeerRef(sender)}) Misbehaving(*peer, "");
    }
    // Runs for a missing witness too: nothing is remembered in the filters then, but the orphan
    // entry still goes.
    if (m_orphanage.EraseTx(tx->GetWitnessHash())) {
        LogCategoryMessage(VLLog::TXPACKAGES, VLLog::Level::Debug, "   removed orphan tx %s (wtxid=%s)\n", txid.ToString(), wtxid.ToString());
    }
}

// Submits at most one parent-child pair per call. Nothing happens if no untried child is waiting
// in the orphanage.
void PeerManagerImpl::TryParentChildPackage(const CTransactionRef& parent, NodeId sender)
{
    const std::optional<ParentChildPackage> package{FindParentChildPackage(parent, sender)};
    if (!package) return;
    const PackageMempoolAcceptResult result{
        ProcessNewPackage(m_chainman.ActiveChainstate(), m_pool, package->m_txs, /*test_accept=*/false, /*client_maxfeerate=*/std::nullopt)};
    LogCategoryMessage(VLLog::TXPACKAGES, VLLog::Level::Debug, "package evaluation for %s: %s\n", package->ToString(),
                       result.m_state.IsValid() ? "package accepted" : "package rejected");
    HandlePackageResult(*package, result);
}

// Picks the first child whose pairing with this parent has not failed before. Children from the
// parent's own sender come first, then those from other peers in random order.
std::optional<ParentChildPackage> PeerManagerImpl::FindParentChildPackage(const CTransactionRef& parent, NodeId sender)
{
    // HandlePackageResult stores the hash of each failed pair in the same filter that holds single
    // reconsiderable transactions, so a failed pair is not evaluated over and over.
    const auto untried = [&](const CTransactionRef& child) EXCLUSIVE_LOCKS_REQUIRED(m_txdownload_mutex) {
        return !FilterHas(m_reconsiderable_filter, GetPackageHash({parent, child}));
    };
    for (const CTransactionRef& child : m_orphanage.GetChildrenFromSamePeer(parent, sender)) {
        if (untried(child)) return ParentChildPackage{{parent, child}, {sender, sender}};
    }
    const auto others{m_orphanage.GetChildrenFromDifferentPeer(parent, sender)};
    // Positions are shuffled instead of the entries; three children might be tried in the order 2,
    // 0, 1.
    std::vector<size_t> order(others.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::shuffle(order.begin(), order.end(), m_random);
    for (const size_t i : order) {
        // The sender ids run parallel to the transactions, so a bad child is held against the peer
        // that sent it and not against the parent's sender.
        if (untried(others[i].first)) return ParentChildPackage{{parent, others[i].first}, {sender, others[i].second}};
    }
    return std::nullopt;
}

// Splits the package outcome into one outcome per transaction and passes each to the same handlers
// that single transactions use.
void PeerManagerImpl::HandlePackageResult(const ParentChildPackage& package, const PackageMempoolAcceptResult& result)
{
    // Remembers the pair as a whole. Either transaction can still be tried with a different
    // partner.
    if (result.m_state.IsInvalid()) MadeFilter(m_reconsiderable_filter, REJECTS_FILTER_ENTRIES).insert(GetPackageHash(package.m_txs));
    if (package.m_txs.size() != 2) return;
    // The child first, so that the parent's acceptance finds no orphan of it left to wake.
    for (const size_t i : {size_t{1}, size_t{0}}) {
        const CTransactionRef& tx{package.m_txs[i]};
        const auto it = result.m_tx_results.find(tx->GetWitnessHash().ToUint256());
        // A package can fail before its members are looked at individually; a transaction without
        // a result is left as it was.
        if (it == result.m_tx_results.end()) continue;
        switch (it->second.m_result_type) {
        case MempoolAcceptResult::ResultType::VALID:
            ProcessValidTx(package.m_sender_ids[i], tx, it->second.m_replaced_transactions);
            break;
        case MempoolAcceptResult::ResultType::INVALID:
        case MempoolAcceptResult::ResultType::OTHER_WITNESS:
            // Not kept again for reconstruction: the child had its chance when it became an
            // orphan, the parent when it failed on its own.
            ProcessInvalidTx(package.m_sender_ids[i], tx, it->second.m_state, /*keep_for_compact=*/false);
            break;
        case MempoolAcceptResult::ResultType::MEMPOOL_ENTRY:
            // It was in the pool before the package came, so there is nothing new to announce or
            // forget.
            break;
        }
    }
}

// Ring buffer that overwrites its oldest entry. With a capacity of 3 the slots are used as 0, 1,
// 2, 0 and so on; a capacity of 0 turns it off, which also avoids the division by zero below.
void PeerManagerImpl::KeepExtraTxForReconstruction(const CTransactionRef& tx)
{
    const uint32_t capacity{m_config.extra_txs_limit};
    if (capacity == 0) return;
    // Allocated on first use. Slots not yet written hold null pointers, which readers have to
    // allow for.
    if (m_extra_txs.empty()) m_extra_txs.resize(capacity);
    m_extra_txs[m_extra_txs_pos] = tx;
    m_extra_txs_pos = (m_extra_txs_pos + 1) % capacity;
}

// Works through the peer's woken orphans until one reaches a verdict, then returns true, so that
// one call does a bounded amount of conclusive work. False means that no orphan was left that
// could be decided.
bool PeerManagerImpl::ProcessOrphanTx(Peer& peer)
{
    const std::lock_guard lock{cs_main};
    const std::lock_guard tx_lock{m_txdownload_mutex};
    while (const CTransactionRef orphan{m_orphanage.GetTxToReconsider(peer.m_id)}) {
        const MempoolAcceptResult result{m_chainman.ProcessTransaction(orphan)};
        const TxValidationState& state{result.m_state};
        const Txid& txid{orphan->GetHash()};
        const Wtxid& wtxid{orphan->GetWitnessHash()};
        if (result.m_result_type == MempoolAcceptResult::ResultType::VALID) {
            LogCategoryMessage(VLLog::TXPACKAGES, VLLog::Level::Debug, "   accepted orphan tx %s (wtxid=%s)\n", txid.ToString(),
                               wtxid.ToString());
            ProcessValidTx(peer.m_id, orphan, result.m_replaced_transactions);
            return true;
        }
        // An orphan that still lacks some other parent stays in the orphanage, and the loop moves
        // on to the next one.
        if (state.GetResult() != TxValidationResult::TX_INPUTS_MISSING) {
            LogCategoryMessage(VLLog::TXPACKAGES, VLLog::Level::Debug, "   invalid orphan tx %s (wtxid=%s) from peer=%d. %s\n",
                               txid.ToString(), wtxid.ToString(), peer.m_id, state.ToString());
            // With either of these two results nothing is recorded against the orphan.
            if (state.IsInvalid() && state.GetResult() != TxValidationResult::TX_UNSET &&
                state.GetResult() != TxValidationResult::TX_POOL_ABSENT) {
                // The orphan was already offered to the reconstruction ring when it was stored.
                ProcessInvalidTx(peer.m_id, orphan, state, /*keep_for_compact=*/false);
            }
            return true;
        }
    }
    return false;
}

// The peer lacks what we asked for. Closing the request lets another announcer be tried without
// waiting for the 60 second expiry.
void PeerManagerImpl::ProcessNotFound(CNode& node, DataStream& recv)
{
    std::vector<CInv> items;
    recv >> items;
    // A longer list is ignored as a whole and without penalty: 5016 items are processed, 5017 are
    // not.
    if (items.size() > MAX_NOTFOUND_ITEMS) return;
    const std::lock_guard lock{m_txdownload_mutex};
    for (const CInv& item : items) {
        if (item.IsGenTxMsg()) m_txrequest.ReceivedResponse(node.GetId(), item.hash);
    }
}

// Only notes the wish; the reply goes out with the next announcement occasion in
// AnnounceTransactions. The mempool permission overrides both grounds for refusal.
void PeerManagerImpl::ProcessMempoolRequest(CNode& node, Peer& peer)
{
    const bool may_ask{node.HasPermission(NetPermissionFlags::Mempool)};
    const char* refusal{nullptr};
    if (!(peer.m_offered_services & NODE_BLOOM) && !may_ask) {
        refusal = "mempool request with bloom filters disabled, disconnect peer=%d\n";
    } else if (m_conn_manager.OutboundTargetReached(false) && !may_ask) {
        refusal = "mempool request with bandwidth limit reached, disconnect peer=%d\n";
    }
    if (refusal) {
        // A peer with the no-ban permission is refused as well, but silently, and it keeps its
        // connection.
        if (!node.HasPermission(NetPermissionFlags::NoBan)) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, refusal, node.GetId());
            node.m_disconnect_requested = true;
        }
        return;
    }
    if (PeerTxRelay* tx_relay{peer.TxRelayState()}) {
        const std::lock_guard lock{tx_relay->m_announce_mutex};
        tx_relay->m_mempool_wanted = true;
    }
}

// Queues the transaction for the peers that do not have it yet and sends nothing itself. Peers
// learn of it at their own announcement times, when fee and bloom filters are applied.
void PeerManagerImpl::RelayTransaction(const uint256& txid, const uint256& wtxid)
{
    const std::lock_guard lock{m_peer_map_mutex};
    for (auto& [id, peer] : m_peers) {
        PeerTxRelay* tx_relay{peer->TxRelayState()};
        if (!tx_relay) continue;
        const std::lock_guard announce_lock{tx_relay->m_announce_mutex};
        // Before its first send pass the peer gets nothing queued.
        if (tx_relay->m_next_announce_time == 0us) continue;
        const uint256& hash{peer->m_wtxid_relay_on ? wtxid : txid};
        // The queue is a set, so relaying the same transaction again before it is announced adds
        // nothing.
        if (!tx_relay->m_known_txs.contains(hash)) tx_relay->m_txs_to_announce.insert(hash);
    }
}

// Queues the pool's not yet broadcast transactions again and then re-arms itself. The scheduled
// call refers to this object and the scheduler, so both must outlive it.
void PeerManagerImpl::ReattemptInitialBroadcast(CScheduler& scheduler)
{
    for (const uint256& txid : m_pool.GetUnbroadcastTxs()) {
        if (const CTransactionRef tx{m_pool.get(txid)}) {
            RelayTransaction(txid, tx->GetWitnessHash().ToUint256());
        } else {
            // The transaction has left the pool since, so its leftover entry is dropped.
            m_pool.RemoveUnbroadcastTx(txid, /*unchecked=*/true);
        }
    }
    scheduler.scheduleAfterDelay([this, &scheduler] { ReattemptInitialBroadcast(scheduler); }, RebroadcastDelay());
}

// Draws a new time only once the shared one has passed. If it stands at 103 s and a peer asks at
// 100 s, that peer gets 103 s like the others.
std::chrono::microseconds PeerManagerImpl::NextInboundAnnounceTime(std::chrono::microseconds now, std::chrono::microseconds mean)
{
    // One schedule for all inbound peers: many connections learn no more of our timing than one.
    if (m_next_inbound_inv.load() < now) m_next_inbound_inv = now + m_random.RandomExponentialDuration(mean);
    return m_next_inbound_inv.load();
}

// Moves queued hashes into inv when an occasion is due, best candidates first and up to a limit.
// The announce mutex is held throughout and the filter mutex is taken inside it; that order must
// be kept elsewhere. Whatever remains in inv at the end is left for the caller to send.
void PeerManagerImpl::AnnounceTransactions(CNode& node, Peer& peer, std::vector<CInv>& inv, std::chrono::microseconds now)
{
    PeerTxRelay* tx_relay{peer.TxRelayState()};
    if (!tx_relay) return;
    const std::lock_guard lock{tx_relay->m_announce_mutex};
    // For peers with the no-ban permission each call is an occasion, whatever the timer says.
    bool occasion{node.HasPermission(NetPermissionFlags::NoBan)};
    if (tx_relay->m_next_announce_time < now) {
        occasion = true;
        tx_relay->m_next_announce_time = node.IsInboundConn() ? NextInboundAnnounceTime(now, INBOUND_INVENTORY_BROADCAST_INTERVAL)
                                                              : now + m_random.RandomExponentialDuration(OUTBOUND_INVENTORY_BROADCAST_INTERVAL);
    }
    if (!occasion) return;
    {
        const std::lock_guard filter_lock{tx_relay->m_filter_mutex};
        // Without this, hashes would pile up for a peer that wants no transactions.
        if (!tx_relay->m_txs_wanted) tx_relay->m_txs_to_announce.clear();
    }
    const bool by_wtxid{peer.m_wtxid_relay_on};
    const uint32_t item_type{by_wtxid ? uint32_t{MSG_WTX} : uint32_t{MSG_TX}};
    // Whether the peer's fee and bloom filters let the pooled transaction through.
    const auto passes = [&](const TxMempoolInfo& info, const CFeeRate& fee_filter) EXCLUSIVE_LOCKS_REQUIRED(tx_relay->m_filter_mutex) {
        // The filter is a rate per 1000 virtual bytes: at 1000 satoshis, a transaction of 250
        // virtual bytes must pay at least 250.
        if (info.fee < fee_filter.GetFee(info.vsize)) return false;
        // A match can add outpoints to the peer's filter, so later spends match too. The fee check
        // therefore comes first: a transaction that is not announced must not alter the filter.
        return !tx_relay->m_filter || tx_relay->m_filter->IsRelevantAndUpdate(*info.tx);
    };
    if (tx_relay->m_mempool_wanted) {
        const std::vector<TxMempoolInfo> infos{m_pool.infoAll()};
        // Cleared so that one request gets one reply.
        tx_relay->m_mempool_wanted = false;
        const CFeeRate fee_filter{tx_relay->m_feefilter_received.load()};
        const std::lock_guard filter_lock{tx_relay->m_filter_mutex};
        for (const TxMempoolInfo& info : infos) {
            const uint256& hash{by_wtxid ? info.tx->GetWitnessHash().ToUint256() : info.tx->GetHash().ToUint256()};
            // Taken off the queue even if a filter stops it below, since the ordinary pass would
            // only reach the same answer again. This reply is not subject to the announcement
            // limit.
            tx_relay->m_txs_to_announce.erase(hash);
            if (!passes(info, fee_filter)) continue;
            tx_relay->m_known_txs.insert(hash);
            inv.emplace_back(item_type, hash);
            PushWhenFull(node, inv, NetMsgType::INV, MAX_INV_SZ);
        }
    }
    std::vector<std::set<uint256>::iterator> candidates;
    candidates.reserve(tx_relay->m_txs_to_announce.size());
    // Erasing from a set leaves iterators to its other elements valid, so the candidates can be
    // removed one by one in heap order without searching.
    for (auto it = tx_relay->m_txs_to_announce.begin(); it != tx_relay->m_txs_to_announce.end(); ++it) candidates.push_back(it);
    const CFeeRate fee_filter{tx_relay->m_feefilter_received.load()};
    // The heap's top is the candidate the pool ranks first: fewer ancestors, higher fee rate.
    const auto order = [&](const std::set<uint256>::iterator& a, const std::set<uint256>::iterator& b) {
        // The standard heap keeps its greatest element on top, so the arguments are swapped to
        // bring the best-ranked one there. Only as many candidates as needed get fully sorted out.
        return m_pool.CompareDepthAndScore(*b, *a, by_wtxid);
    };
    std::make_heap(candidates.begin(), candidates.end(), order);
    const std::lock_guard filter_lock{tx_relay->m_filter_mutex};
    // Fixed before the loop, because the queue shrinks as candidates are taken.
    const size_t limit{TxAnnouncementLimit(tx_relay->m_txs_to_announce.size())};
    size_t announced{0};
    while (!candidates.empty() && announced < limit) {
        std::pop_heap(candidates.begin(), candidates.end(), order);
        // A copy, since the next line destroys the set element the iterator points to.
        const uint256 hash{*candidates.back()};
        tx_relay->m_txs_to_announce.erase(candidates.back());
        candidates.pop_back();
        // The peer may have announced or sent it since it was queued. Skipped candidates do not
        // use up the limit.
        if (tx_relay->m_known_txs.contains(hash)) continue;
        const TxMempoolInfo info{m_pool.info(by_wtxid ? GenTxid::Wtxid(hash) : GenTxid::Txid(hash))};
        // Gone from the pool or filtered out: the hash has already left the queue, so it is
        // dropped rather than retried.
        if (!info.tx || !passes(info, fee_filter)) continue;
        inv.emplace_back(item_type, hash);
        PushWhenFull(node, inv, NetMsgType::INV, MAX_INV_SZ);
        ++announced;
        tx_relay->m_known_txs.insert(hash);
    }
    const std::lock_guard pool_lock{m_pool.cs};
    // Updated on each occasion, even if nothing was announced.
    tx_relay->m_last_announce_sequence = m_pool.GetSequence();
}

// Requests what the tracker has due for this peer and notes an expiry for each request. The last,
// partly filled batch stays in requests for the caller.
void PeerManagerImpl::RequestTransactions(CNode& node, Peer& peer, std::vector<CInv>& requests, std::chrono::microseconds now)
{
    std::vector<std::pair<NodeId, GenTxid>> expired;
    const std::vector<GenTxid> requestable{m_txrequest.GetRequestable(peer.m_id, now, &expired)};
    // Expired requests are only logged here. The peer id comes from the list because it may differ
    // from the peer being served.
    for (const auto& [id, gtxid] : expired) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "timeout of inflight %s %s from peer=%d\n", gtxid.IsWtxid() ? "wtx" : "tx",
                           gtxid.GetHash().ToString(), id);
    }
    for (const GenTxid& gtxid : requestable) {
        // Between announcement and due time the transaction may have arrived from someone else.
        // Reconsiderable ones are still requested, as a child may be waiting for them.
        if (IsTxAlreadyKnown(gtxid, /*with_reconsiderable=*/false)) {
            m_txrequest.ForgetTxHash(gtxid.GetHash());
            continue;
        }
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Requesting %s %s peer=%d\n", gtxid.IsWtxid() ? "wtx" : "tx",
                           gtxid.GetHash().ToString(), peer.m_id);
        requests.emplace_back(gtxid.IsWtxid() ? uint32_t{MSG_WTX} : (uint32_t{MSG_TX} | BlockFetchFlags(peer)), gtxid.GetHash());
        PushWhenFull(node, requests, NetMsgType::GETDATA, MAX_GETDATA_SZ);
        // An unanswered request lapses at this time, so a silent peer cannot hold the transaction
        // back for good.
        m_txrequest.RequestedTx(peer.m_id, gtxid.GetHash(), now + GETDATA_TX_INTERVAL);
    }
}

TxDownloadView PeerManagerImpl::TestTxDownload(NodeId peer_id, const uint256& hash) const
{
    TxDownloadView view;
    {
        const std::lock_guard lock{m_txdownload_mutex};
        view.orphans = m_orphanage.Size();
        view.announcements = m_txrequest.Size();
        view.peer_announcements = m_txrequest.Count(peer_id);
        view.peer_in_flight = m_txrequest.CountInFlight(peer_id);
        view.in_rejects = FilterHas(m_rejects_filter, hash);
        view.in_reconsiderable = FilterHas(m_reconsiderable_filter, hash);
        view.in_confirmed = FilterHas(m_confirmed_filter, hash);
    }
    // Listed in slot order, not by age; a slot not yet filled shows up as an all-zero hash.
    for (const CTransactionRef& tx : m_extra_txs) view.extra_txs.push_back(tx ? tx->GetWitnessHash().ToUint256() : uint256{});
    return view;
}
// Switches the peer to announcements by wtxid. This must be settled before verack, since the queue
// and the known set hold hashes of the kind in use and would not match after a later change.
void PeerManagerImpl::ProcessWtxidRelay(CNode& node, Peer& peer)
{
    if (node.m_successfully_connected) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "wtxidrelay received after verack from peer=%d; disconnecting\n",
                           node.GetId());
        node.m_disconnect_requested = true;
    } else if (node.GetCommonVersion() < WTXID_RELAY_VERSION) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "ignoring wtxidrelay due to old common version=%d from peer=%d\n",
                           node.GetCommonVersion(), node.GetId());
    } else if (peer.m_wtxid_relay_on) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "ignoring duplicate wtxidrelay from peer=%d\n", node.GetId());
    } else {
        peer.m_wtxid_relay_on = true;
        // Counted once per peer, as duplicates are caught above. While the count is above zero,
        // RecordTxAnnouncement delays txid announcements.
        ++m_wtxid_relay_peers;
    }
}
} // namespace net_processing

// Lets the rate grow with the backlog. Integer division makes it rise in steps: 999 queued give
// 35, 2500 give 35 + 5 * 2 = 45, and from 193000 on the cap of 1000 holds.
size_t TxAnnouncementLimit(size_t queued)
{
    using namespace net_processing;
    return std::min(INVENTORY_BROADCAST_TARGET + INVENTORY_BROADCAST_PER_THOUSAND * (queued / 1000), INVENTORY_BROADCAST_MAX);
}
