// Headers exchange: getheaders answered, headers received (with the low-work presync),
// the initial headers sync and its deadline, and blocks announced by headers or inv.

#include <net_processing/peerman_impl.h>

namespace net_processing {
namespace {
// Headers exchange.
constexpr unsigned int HEADERS_PER_MESSAGE_MAX{2000};
// While a request is this recent, SendGetHeadersIfDue refuses another one to the same peer, unless
// a reply has reset m_last_getheaders_time to zero first.
constexpr auto GETHEADERS_RESEND_INTERVAL{2min};
/** The work threshold lies this many of the tip's block proofs below the tip. */
constexpr int THRESHOLD_TIP_BUFFER{144};
// The deadline of the initial headers sync is this base plus the per-header allowance below,
// multiplied by the number of headers expected to be behind. StartHeadersSyncIfEligible computes
// it and CheckHeadersSyncDeadline enforces it.
constexpr auto INITIAL_HEADERS_DEADLINE_BASE{15min};
constexpr auto INITIAL_HEADERS_DEADLINE_PER_HEADER{1ms};
/** A best header newer than this lets every peer sync headers and disarms the deadline. */
constexpr auto RECENT_BEST_HEADER{24h};
// Bounds m_outbound_peers_with_protect_from_disconnect, which UpdatePeerStateForReceivedHeaders
// raises.
constexpr int MAX_OUTBOUND_PEERS_TO_PROTECT{4};

/** A "headers" message: each header followed by a transaction count of 0. */
CSerializedNetMsg MakeHeadersMsg(const std::vector<CBlockHeader>& headers)
{
    CSerializedNetMsg msg;
    msg.m_type = NetMsgType::HEADERS;
    // A serialized header takes 80 bytes and its transaction count one more, hence 81 for each
    // entry. The leading 1 is for the size prefix. This only sizes the buffer; the writer appends
    // what it needs.
    msg.m_data.reserve(1 + headers.size() * 81);
    ByteVectorWriter writer{msg.m_data, 0};
    WriteCompactSize(writer, headers.size());
    for (const CBlockHeader& header : headers) writer << header << uint8_t{0};
    return msg;
}
} // namespace

// Returns true only if a request was really sent, so callers can log or mark a sync as started on
// that basis. The null stop hash asks for as many headers as the peer will send.
bool PeerManagerImpl::SendGetHeadersIfDue(CNode& node, const CBlockLocator& locator, Peer& peer)
{
    const auto now{GetTime<std::chrono::microseconds>()};
    // The comparison includes equality: after a request at 12:00:00 one at exactly 12:02:00 is
    // still refused. Handlers that accept a reply set the time to 0us, which makes the next
    // request due at once.
    if (now - peer.m_last_getheaders_time <= GETHEADERS_RESEND_INTERVAL) return false;
    Push(node, MakeMsg(NetMsgType::GETHEADERS, locator, uint256{}));
    peer.m_last_getheaders_time = now;
    return true;
}

// Work a headers chain must claim before its headers are stored without a low-work sync. It is the
// larger of the near-tip value and the configured minimum, so a node whose own chain is still
// short relies on the minimum.
arith_uint256 PeerManagerImpl::HeadersWorkThreshold() const
{
    arith_uint256 near_tip{0};
    if (const CBlockIndex* tip = m_chainman.ActiveChain().Tip()) {
        // The subtraction is unsigned, so the buffer is capped at the tip's own work. With a block
        // proof of 10 and a chain work of 5000 the result is 5000 - 1440 = 3560; with a chain work
        // of 1000 it is 0 instead of wrapping to a huge number.
        near_tip = tip->nChainWork - std::min<arith_uint256>(THRESHOLD_TIP_BUFFER * GetBlockProof(*tip), tip->nChainWork);
    }
    return std::max(near_tip, m_chainman.MinimumChainWork());
}

void PeerManagerImpl::ProcessGetHeaders(CNode& node, Peer& peer, DataStream& recv)
{
    CBlockLocator locator;
    uint256 stop;
    if (!ReadLocatorRequest(node, recv, "getheaders", locator, stop)) return;
    if (m_chainman.m_blockman.IsLoadingBlocks()) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Ignoring getheaders from peer=%d while importing/reindexing\n",
                           node.GetId());
        return;
    }
    const std::lock_guard lock{cs_main};
    const CChain& chain{m_chainman.ActiveChain()};
    if (!chain.Tip() || (chain.Tip()->nChainWork < m_chainman.MinimumChainWork() && !node.HasPermission(NetPermissionFlags::Download))) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                           "Ignoring getheaders from peer=%d because active chain has too little work; sending empty response\n",
                           node.GetId());
        // An empty reply still answers the request. In ProcessHeadersMessage, for instance, an
        // empty message clears the resend timer, whereas silence would leave the requester waiting
        // for it to run out.
        Push(node, MakeHeadersMsg({}));
        return;
    }
    const CBlockIndex* start{nullptr};
    // A null locator asks for the single block named by stop, which need not be on the active
    // chain; MayServeBlock decides whether it may be revealed. The loop below then ends after one
    // header, because its first index already matches stop.
    if (locator.IsNull()) {
        start = m_chainman.m_blockman.LookupBlockIndex(stop);
        if (!start) return;
        if (!MayServeBlock(*start)) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                               "%s: ignoring request from peer=%i for old block header that isn't in the main chain\n",
                               "ProcessMessage", node.GetId());
            return;
        }
    } else {
        const CBlockIndex* fork{m_chainman.ActiveChainstate().FindForkInGlobalIndex(locator)};
        // Serving begins one block above the fork, since the requester has the fork block itself.
        // If the fork is the tip there is no next block, start stays null and an empty headers
        // message goes out.
        if (fork) start = NextInChain(chain, fork);
    }
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "getheaders %d to %s from peer=%d\n", start ? start->nHeight : -1,
                       stop.IsNull() ? "end" : stop.GetHex(), node.GetId());
    std::vector<CBlockHeader> headers;
    const CBlockIndex* last{nullptr};
    for (const CBlockIndex* index = start; index; index = NextInChain(chain, index)) {
        headers.push_back(index->GetBlockHeader());
        last = index;
        if (headers.size() >= HEADERS_PER_MESSAGE_MAX || index->GetBlockHash() == stop) break;
    }
    // Running off the end of the chain leaves the tip as the best header sent.
    const bool ran_off{!last || !NextInChain(chain, last)};
    // Example: with the tip at 100 and the fork at 98, headers 99 and 100 are sent and the tip is
    // recorded. If the message stops at 2000 headers with more chain above, the last one sent is
    // recorded instead.
    State(node.GetId())->m_best_header_sent = ran_off ? chain.Tip() : last;
    Push(node, MakeHeadersMsg(headers));
}

void PeerManagerImpl::ProcessHeadersPayload(CNode& node, Peer& peer, DataStream& recv)
{
    if (m_chainman.m_blockman.IsLoadingBlocks()) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Unexpected headers message received from peer %d\n", node.GetId());
        return;
    }
    const uint64_t count{ReadCompactSize(recv)};
    // Checked before the vector is sized, so the count claimed by the peer cannot make this
    // allocate more than 2000 headers.
    if (count > HEADERS_PER_MESSAGE_MAX) {
        Misbehaving(peer, strprintf("headers message size = %u", count));
        return;
    }
    std::vector<CBlockHeader> headers(count);
    for (CBlockHeader& header : headers) {
        recv >> header;
        // The transaction count after each header is read only to move the stream on to the next
        // header; its value is dropped.
        ReadCompactSize(recv);
    }
    ProcessHeadersMessage(node, peer, std::move(headers), /*from_compact_block=*/false);
    // IsContinuationOfLowWorkHeadersSync raises this signal while it holds locks. Exchanging it
    // here reports once per raise, after message processing, and the progress is copied out so
    // that m_presync_mutex is free again when ReportHeadersPresync runs.
    if (m_presync_signal.exchange(false)) {
        std::optional<PresyncProgress> best;
        {
            const std::lock_guard lock{m_presync_mutex};
            const auto it = m_presync_stats.find(m_presync_best_peer);
            if (it != m_presync_stats.end()) best = it->second;
        }
        // The inner optional is set only during the PRESYNC phase. If the best peer has moved on
        // to a later phase there is no height or time to report.
        if (best && best->second) m_chainman.ReportHeadersPresync(best->first, best->second->first, best->second->second);
    }
}

bool PeerManagerImpl::CheckHeadersProofAndLinks(Peer& peer, const std::vector<CBlockHeader>& headers)
{
    // One hash per header serves both checks; a bad proof of work anywhere in the message is
    // still the reported fault when a link is broken as well.
    bool linked{true};
    uint256 prev;
    for (size_t i = 0; i < headers.size(); ++i) {
        const uint256 hash{headers[i].GetHash()};
        if (!CheckProofOfWork(hash, headers[i].nBits, m_chain_params.GetConsensus())) {
            Misbehaving(peer, "header with invalid proof of work");
            return false;
        }
        // The first header has no predecessor in the message, so its parent is left to the caller,
        // which looks it up in the block index. A broken link is only remembered here, so that the
        // loop can go on checking the remaining proofs of work.
        if (i > 0 && headers[i].hashPrevBlock != prev) linked = false;
        prev = hash;
    }
    if (!linked) {
        Misbehaving(peer, "non-continuous headers sequence");
        return false;
    }
    return true;
}

// Reached when the parent of the first header is not in the block index. The headers themselves
// are not stored. A locator from our best header asks the peer for the part in between, and its
// reply should then connect.
void PeerManagerImpl::HandleUnconnectingHeaders(CNode& node, Peer& peer, const std::vector<CBlockHeader>& headers)
{
    CBlockLocator locator;
    int best_height;
    {
        const std::lock_guard lock{cs_main};
        locator = GetLocator(m_chainman.m_best_header);
        best_height = m_chainman.m_best_header ? m_chainman.m_best_header->nHeight : -1;
    }
    if (SendGetHeadersIfDue(node, locator, peer)) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                           "received header %s: missing prev block %s, sending getheaders (%d) to end (peer=%d)\n",
                           headers.front().GetHash().ToString(), headers.front().hashPrevBlock.ToString(), best_height,
                           node.GetId());
    }
    const std::lock_guard lock{cs_main};
    // Done even when the resend interval held the request back, so the peer's claim to have this
    // block is noted either way.
    UpdateBlockAvailability(node.GetId(), headers.back().GetHash());
}

bool PeerManagerImpl::IsOnBestHeaderOrActiveChain(const CBlockIndex* index) const
{
    if (!index) return false;
    // GetAncestor yields null for a height above the best header, which cannot equal index. An
    // entry on a side branch fails too, because the ancestor at its height is a different block.
    if (m_chainman.m_best_header && m_chainman.m_best_header->GetAncestor(index->nHeight) == index) return true;
    return m_chainman.ActiveChain().Contains(index);
}

// The caller must hold peer.m_low_work_sync_mutex, as both call sites do; m_presync_mutex is taken
// inside it, in that order. False means no sync is running or it rejected the message, and headers
// stays untouched. True means headers now holds what the sync released, which may be nothing.
bool PeerManagerImpl::IsContinuationOfLowWorkHeadersSync(Peer& peer, CNode& node, std::vector<CBlockHeader>& headers)
{
    if (!peer.m_low_work_sync) return false;
    // A message of exactly 2000 headers suggests that the peer has more; a shorter one tells the
    // sync that the peer's chain ends here.
    HeadersStepResult result{peer.m_low_work_sync->ProcessNextHeaders(headers, headers.size() == HEADERS_PER_MESSAGE_MAX)};
    // The message answered our request, so the timer is cleared before the next request. Otherwise
    // the follow-up below would be refused for up to two minutes and the sync would stall after
    // every message.
    if (result.ok) peer.m_last_getheaders_time = 0us;
    if (result.want_more) {
        const CBlockLocator locator{peer.m_low_work_sync->NextHeadersRequestLocator()};
        if (!locator.vHave.empty() && SendGetHeadersIfDue(node, locator, peer)) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "more getheaders (from %s) to peer=%d\n",
                               locator.vHave.front().ToString(), peer.m_id);
        }
    }
    // Finished and failed syncs both end here. The statistics entry goes with the state, and if
    // this peer was the best one, its id then no longer resolves and the next update from a peer
    // still syncing picks a new best.
    if (peer.m_low_work_sync->CurrentPhase() == HeadersSyncState::Phase::DONE) {
        peer.m_low_work_sync.reset();
        const std::lock_guard lock{m_presync_mutex};
        m_presync_stats.erase(peer.m_id);
    } else {
        const HeadersSyncState& sync{*peer.m_low_work_sync};
        // Progress is compared as a pair: work first, then the optional height and time. At equal
        // work an entry without the optional part ranks below one that has it.
        PresyncProgress progress{sync.PresyncWork(), std::nullopt};
        if (sync.CurrentPhase() == HeadersSyncState::Phase::PRESYNC) {
            progress.second = std::make_pair(sync.PresyncHeight(), sync.PresyncLastTime());
        }
        const std::lock_guard lock{m_presync_mutex};
        m_presync_stats[peer.m_id] = progress;
        const auto best = m_presync_stats.find(m_presync_best_peer);
        if (best == m_presync_stats.end()) {
            // Ascending ids, replaced only when strictly greater: ties keep the lowest id.
            const PresyncProgress* best_progress{nullptr};
            m_presync_best_peer = -1;
            for (const auto& [id, entry] : m_presync_stats) {
                if (!best_progress || *best_progress < entry) {
                    best_progress = &entry;
                    m_presync_best_peer = id;
                }
            }
            if (m_presync_best_peer == peer.m_id && progress.second) m_presync_signal = true;
        } else if (m_presync_best_peer == peer.m_id || best->second < progress) {
            m_presync_best_peer = peer.m_id;
            if (progress.second) m_presync_signal = true;
        }
    }
    if (result.ok) headers = std::move(result.released_headers);
    return result.ok;
}

// Returns false if the claimed work is enough and normal processing should go on. Returns true if
// the message has been dealt with here, in which case headers is empty and the caller must stop.
bool PeerManagerImpl::TryLowWorkHeadersSync(Peer& peer, CNode& node, const CBlockIndex& fork_point,
                                            std::vector<CBlockHeader>& headers)
{
    arith_uint256 threshold;
    {
        const std::lock_guard lock{cs_main};
        threshold = HeadersWorkThreshold();
    }
    // The claimed work is derived from the headers alone and added to that of the known fork
    // block. It can be relied on because CheckHeadersProofAndLinks has already matched each hash
    // to its stated difficulty.
    const arith_uint256 claimed{fork_point.nChainWork + CalculateClaimedHeadersWork(headers)};
    if (claimed >= threshold) return false;
    // Only a full message can be the start of a longer chain that reaches the threshold, so it
    // opens a sync and is fed to it as the first batch. A shorter one means the peer's whole chain
    // is below the threshold, and nothing is stored.
    if (headers.size() == HEADERS_PER_MESSAGE_MAX) {
        const std::lock_guard lock{peer.m_low_work_sync_mutex};
        peer.m_low_work_sync = std::make_unique<HeadersSyncState>(peer.m_id, m_chain_params.GetConsensus(), &fork_point, threshold);
        IsContinuationOfLowWorkHeadersSync(peer, node, headers);
    } else {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Ignoring low-work chain (height=%u) from peer=%d\n",
                           fork_point.nHeight + headers.size(), node.GetId());
    }
    headers.clear();
    return true;
}

void PeerManagerImpl::ProcessHeadersMessage(CNode& node, Peer& peer, std::vector<CBlockHeader>&& headers, bool from_compact_block)
{
    // Taken before the low-work sync can swap the headers for released ones, because whether to
    // ask for more depends on the size of the message the peer really sent.
    const size_t received{headers.size()};
    if (received == 0) {
        {
            const std::lock_guard lock{peer.m_low_work_sync_mutex};
            if (peer.m_low_work_sync) {
                peer.m_low_work_sync.reset();
                const std::lock_guard presync_lock{m_presync_mutex};
                m_presync_stats.erase(peer.m_id);
            }
        }
        peer.m_last_getheaders_time = 0us;
        return;
    }
    if (!CheckHeadersProofAndLinks(peer, headers)) return;
    bool validated;
    bool sync_active;
    {
        const std::lock_guard lock{peer.m_low_work_sync_mutex};
        validated = IsContinuationOfLowWorkHeadersSync(peer, node, headers);
        // The sync took the headers in but has none to release yet. Any follow-up request was
        // already sent by it.
        if (headers.empty()) return;
        // Remembered for the request further down: a sync still running sends its own getheaders
        // with its own locator, and a second request from here would compete with it.
        sync_active = peer.m_low_work_sync != nullptr;
    }
    const CBlockIndex* fork_point;
    const CBlockIndex* last_known;
    {
        const std::lock_guard lock{cs_main};
        fork_point = m_chainman.m_blockman.LookupBlockIndex(headers.front().hashPrevBlock);
    }
    if (!fork_point) return HandleUnconnectingHeaders(node, peer, headers);
    peer.m_last_getheaders_time = 0us;
    {
        const std::lock_guard lock{cs_main};
        // Must come before ProcessNewBlockHeaders, which adds the headers to the index; afterwards
        // the last one would always be found and new_header could not be told. A last header
        // already on our best or active chain also makes the work check needless.
        last_known = m_chainman.m_blockman.LookupBlockIndex(headers.back().GetHash());
        if (IsOnBestHeaderOrActiveChain(last_known)) validated = true;
    }
    if (node.HasPermission(NetPermissionFlags::NoBan)) validated = true;
    if (!validated && TryLowWorkHeadersSync(peer, node, *fork_point, headers)) return;
    const bool new_header{last_known == nullptr};
    BlockValidationState state;
    const CBlockIndex* last{nullptr};
    // Passing min_pow_checked as true is justified by the steps above: the headers were released
    // by a low-work sync, end in a known chain, come from a NoBan peer, or claim enough work.
    if (!m_chainman.ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state, &last)) {
        if (state.IsInvalid()) {
            MaybePunishNodeForBlock(node.GetId(), state, from_compact_block, "invalid header received");
            return;
        }
    }
    if (!last) return;
    const bool full{received == HEADERS_PER_MESSAGE_MAX};
    if (full && !sync_active) {
        if (SendGetHeadersIfDue(node, GetLocator(last), peer)) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "more getheaders (%d) to end to peer=%d (startheight:%d)\n",
                               last->nHeight, node.GetId(), peer.m_start_height.load());
        }
    }
    UpdatePeerStateForReceivedHeaders(node, peer, *last, new_header, full);
    HeadersDirectFetchBlocks(node, peer, *last);
}

void PeerManagerImpl::UpdatePeerStateForReceivedHeaders(CNode& node, Peer& peer, const CBlockIndex& last, bool new_header,
                                                         bool may_have_more)
{
    const std::lock_guard lock{cs_main};
    CNodeSyncState* state = Assert(State(node.GetId()));
    UpdateBlockAvailability(node.GetId(), last.GetBlockHash());
    const CBlockIndex* tip{m_chainman.ActiveChain().Tip()};
    // Counts as an announcement only if the header was new to us and has strictly more work than
    // our tip; repeating known headers does not refresh the time.
    if (new_header && last.nChainWork > tip->nChainWork) state->m_last_block_announce = GetTime<std::chrono::seconds>().count();
    // A full message is exempt, since the rest of the peer's chain may still bring the work up to
    // the minimum. Once the peer has no more to send, a chain below the minimum cannot help the
    // initial download, and the outbound slot is freed.
    if (m_chainman.IsInitialBlockDownload() && !may_have_more && state->m_best_known_block &&
        state->m_best_known_block->nChainWork < m_chainman.MinimumChainWork() && node.IsOutboundOrBlockRelayConn()) {
        LogMessage(VLLog::Level::Info, "Disconnecting outbound peer %d -- headers chain has insufficient work\n", node.GetId());
        node.m_disconnect_requested = true;
    }
    if (!node.m_disconnect_requested && node.m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY && state->m_best_known_block &&
        m_outbound_peers_with_protect_from_disconnect < MAX_OUTBOUND_PEERS_TO_PROTECT &&
        state->m_best_known_block->nChainWork >= tip->nChainWork && !state->m_chain_sync.m_protected) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Protecting outbound peer=%d from eviction\n", node.GetId());
        // The flag and the counter change together. The flag keeps a peer from being counted
        // twice, and the counter stops at four protected peers.
        state->m_chain_sync.m_protected = true;
        ++m_outbound_peers_with_protect_from_disconnect;
    }
}

void PeerManagerImpl::HeadersDirectFetchBlocks(CNode& node, Peer& peer, const CBlockIndex& last)
{
    const std::lock_guard lock{cs_main};
    CNodeSyncState* state = Assert(State(node.GetId()));
    const CChain& chain{m_chainman.ActiveChain()};
    if (!CanFetchDirectly() || !last.HasValidity(BLOCK_VALID_TREE) || chain.Tip()->nChainWork > last.nChainWork) return;
    std::vector<const CBlockIndex*> to_fetch;
    const CBlockIndex* walk{&last};
    const int segwit_height{m_chain_params.GetConsensus().segwit_height};
    // Walks back from the announced header until it meets the active chain. The limit lets the
    // list reach one entry more than a peer may have in transit, after which the walk gives up.
    while (walk && !chain.Contains(walk) && to_fetch.size() <= static_cast<size_t>(MAX_BLOCKS_IN_TRANSIT_PER_PEER)) {
        // Blocks already stored, already in flight, or needing witness data this peer does not
        // offer are skipped, but the walk continues through them to find the fork.
        if (!(walk->nStatus & BLOCK_HAVE_DATA) && !IsBlockInFlight(walk->GetBlockHash()) &&
            (walk->nHeight < segwit_height || PeerOffersWitness(peer))) {
            to_fetch.push_back(walk);
        }
        walk = walk->pprev;
    }
    if (!walk || !chain.Contains(walk)) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Large reorg, won't direct fetch to %s (%d)\n",
                           last.GetBlockHash().ToString(), last.nHeight);
        return;
    }
    std::vector<CInv> items;
    // The list was built from the newest block down, so it is read backwards to request the oldest
    // first. If the in-transit limit cuts the list short, the blocks nearest our chain are the
    // ones requested.
    for (auto it = to_fetch.rbegin(); it != to_fetch.rend(); ++it) {
        if (state->m_blocks_in_flight.size() >= static_cast<size_t>(MAX_BLOCKS_IN_TRANSIT_PER_PEER)) break;
        items.emplace_back(MSG_BLOCK | BlockFetchFlags(peer), (*it)->GetBlockHash());
        BlockRequested(node.GetId(), **it);
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Requesting block %s from  peer=%d\n",
                           (*it)->GetBlockHash().ToString(), node.GetId());
    }
    // A single new block comes faster as a compact block.
    if (items.size() == 1 && !m_config.blocks_only && state->m_provides_compact && mapBlocksInFlight.size() == 1 &&
        to_fetch.back()->pprev->HasValidity(BLOCK_VALID_CHAIN_LINKED)) {
        items[0].type = MSG_CMPCT_BLOCK;
    }
    if (items.size() > 1) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Downloading blocks toward %s (%d) via headers direct fetch\n",
                           last.GetBlockHash().ToString(), last.nHeight);
    }
    if (!items.empty()) Push(node, MakeMsg(NetMsgType::GETDATA, items));
}

void PeerManagerImpl::StartHeadersSyncIfEligible(CNode& node, Peer& peer, CNodeSyncState& state, std::chrono::microseconds now,
                                                 bool sync_permitted)
{
    if (state.m_sync_started || !PeerOffersBlocks(peer) || m_chainman.m_blockman.IsLoadingBlocks()) return;
    const CBlockIndex* best{m_chainman.m_best_header};
    const auto clock_now{GetTime<std::chrono::seconds>()};
    const bool recent{std::chrono::seconds{best->GetBlockTime()} > clock_now - RECENT_BEST_HEADER};
    // While our best header is old, only one peer syncs headers at a time, so the same long chain
    // is not fetched from several at once. Once it is recent, this limit no longer applies.
    if (!((sync_permitted && m_sync_started_count == 0) || recent)) return;
    // Starting one block below our best header means that a peer with the same chain still returns
    // a header, which shows us what it has. The genesis block has no parent and is used itself.
    const CBlockIndex* start{best->pprev ? best->pprev : best};
    if (!SendGetHeadersIfDue(node, GetLocator(start), peer)) return;
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "initial getheaders (%d) to peer=%d (startheight:%d)\n", start->nHeight,
                       node.GetId(), peer.m_start_height.load());
    state.m_sync_started = true;
    const int64_t behind{(clock_now - std::chrono::seconds{best->GetBlockTime()}).count()};
    // One header is expected per target spacing. With a spacing of 600 seconds and a best header
    // 864000 seconds old, 1440 headers are expected, adding 1.44 seconds to the 15 minutes.
    // Converting to microseconds before dividing keeps the fraction.
    peer.m_headers_timeout = now + INITIAL_HEADERS_DEADLINE_BASE +
                             std::chrono::microseconds{INITIAL_HEADERS_DEADLINE_PER_HEADER} * behind /
                                 m_chain_params.GetConsensus().target_spacing;
    ++m_sync_started_count;
}

bool PeerManagerImpl::CheckHeadersSyncDeadline(CNode& node, Peer& peer, CNodeSyncState& state, std::chrono::microseconds now)
{
    // The maximum value marks a deadline that has been disarmed for good, as set below once the
    // best header is recent.
    if (!state.m_sync_started || peer.m_headers_timeout == std::chrono::microseconds::max()) return false;
    const auto clock_now{GetTime<std::chrono::seconds>()};
    if (std::chrono::seconds{m_chainman.m_best_header->GetBlockTime()} > clock_now - RECENT_BEST_HEADER) {
        peer.m_headers_timeout = std::chrono::microseconds::max();
        return false;
    }
    // Acts only if this is the sole syncing peer and another preferred peer could take over. The
    // flag counts as 0 or 1: for a preferred peer a total of 1 is just itself, so 2 are needed;
    // for any other peer 1 is enough.
    if (now > peer.m_headers_timeout && m_sync_started_count == 1 &&
        m_num_preferred_download_peers > static_cast<int>(state.m_preferred_download)) {
        if (!node.HasPermission(NetPermissionFlags::NoBan)) {
            LogMessage(VLLog::Level::Info, "Timeout downloading headers from peer=%d%s, disconnecting\n", node.GetId(),
                       PeerAddrSuffix(node));
            node.m_disconnect_requested = true;
            return true;
        }
        LogMessage(VLLog::Level::Info, "Timeout downloading headers from noban peer=%d%s, not disconnecting\n", node.GetId(),
                   PeerAddrSuffix(node));
        // A NoBan peer stays connected but gives up the sync slot. Flag and counter must drop
        // together, or StartHeadersSyncIfEligible would never see the zero count it needs to
        // choose a peer while headers are old.
        state.m_sync_started = false;
        --m_sync_started_count;
        peer.m_headers_timeout = 0us;
    }
    return false;
}

void PeerManagerImpl::NoteBlockInv(Peer& peer, const uint256& hash, std::optional<uint256>& candidate)
{
    const bool known{m_chainman.m_blockman.LookupBlockIndex(hash) != nullptr};
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "got inv: %s  %s peer=%d\n", CInv{MSG_BLOCK, hash}.ToString(),
                       known ? "have" : "new", peer.m_id);
    UpdateBlockAvailability(peer.m_id, hash);
    // Each later unknown hash overwrites the candidate, so the last one noted is what headers are
    // requested for.
    if (!known && !m_chainman.m_blockman.IsLoadingBlocks() && !IsBlockInFlight(hash)) candidate = hash;
}

void PeerManagerImpl::RequestHeadersForBlockInv(CNode& node, Peer& peer, const uint256& candidate)
{
    CNodeSyncState* state = Assert(State(peer.m_id));
    // Before the sync with this peer has started, an inv may trigger one request per peer, and the
    // same block does not trigger it for two peers in a row. If peers 1 and 2 both announce block
    // X, only peer 1 is asked; a later block Y from peer 2 can still trigger a request to it.
    if (!state->m_sync_started && (peer.m_inv_getheaders_before_sync || candidate == m_last_inv_sync_block)) return;
    // The send pass sets the best header before any sync; an inv can come first.
    if (!m_chainman.m_best_header) m_chainman.m_best_header = m_chainman.ActiveChain().Tip();
    if (SendGetHeadersIfDue(node, GetLocator(m_chainman.m_best_header), peer)) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "getheaders (%d) %s to peer=%d\n", m_chainman.m_best_header->nHeight,
                           candidate.ToString(), peer.m_id);
    }
    if (!state->m_sync_started) {
        peer.m_inv_getheaders_before_sync = true;
        m_last_inv_sync_block = candidate;
    }
}

void PeerManagerImpl::MaybeSendSendHeaders(CNode& node, Peer& peer)
{
    if (peer.m_sendheaders_sent || node.GetCommonVersion() < SENDHEADERS_VERSION) return;
    const std::lock_guard lock{cs_main};
    const CNodeSyncState* state{State(node.GetId())};
    // Sent once, and only after the peer has shown a chain with more than the minimum work. The
    // message asks the peer to announce new blocks by headers instead of inv.
    if (state && state->m_best_known_block && state->m_best_known_block->nChainWork > m_chainman.MinimumChainWork()) {
        Push(node, MakeMsg(NetMsgType::SENDHEADERS));
        peer.m_sendheaders_sent = true;
    }
}

void PeerManagerImpl::AnnounceBlocks(CNode& node, Peer& peer, CNodeSyncState& state)
{
    const std::lock_guard lock{peer.m_block_announce_mutex};
    auto& queue = peer.m_blocks_to_headers;
    // Decides whether to fall back to an inv. A peer that wants headers gets them unless the queue
    // is too long; one that wants only compact blocks gets one if a single block is queued; any
    // other peer gets an inv.
    bool fall_back{peer.m_wants_headers          ? queue.size() > static_cast<size_t>(MAX_BLOCKS_TO_ANNOUNCE)
                   : state.m_wants_hb_compact ? queue.size() > 1
                                              : true};
    ProcessBlockAvailability(node.GetId());
    const CChain& chain{m_chainman.ActiveChain()};
    std::vector<CBlockHeader> headers;
    const CBlockIndex* last_accepted{nullptr};
    if (!fall_back) {
        bool found_first_new{false};
        for (const uint256& hash : queue) {
            const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(hash)};
            assert(index);
            // Headers are useful only as one unbroken run on the active chain. A reorganisation
            // since the blocks were queued breaks that, and an inv is used instead.
            if (chain[index->nHeight] != index || (last_accepted && last_accepted != index->pprev)) {
                fall_back = true;
                break;
            }
            last_accepted = index;
            if (found_first_new) {
                headers.push_back(index->GetBlockHeader());
            } else if (PeerKnowsHeader(state, *index)) {
                continue;
            } else if (!index->pprev || PeerKnowsHeader(state, *index->pprev)) {
                found_first_new = true;
                headers.push_back(index->GetBlockHeader());
            } else {
                fall_back = true;
                break;
            }
        }
    }
    bool compact_sent{false};
    if (!fall_back && headers.size() == 1 && state.m_wants_hb_compact) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "%s sending header-and-ids %s to peer=%d\n", "SendMessages",
                           last_accepted->GetBlockHash().ToString(), node.GetId());
        std::optional<CSerializedNetMsg> msg;
        {
            const std::lock_guard lock{m_latest_block_mutex};
            // The cached compact block is used only if it is for this very block; the hash and the
            // cached data are read under one lock so that they match. Otherwise the block is read
            // from disk and encoded below.
            if (m_latest_block_hash == last_accepted->GetBlockHash()) msg = MakeMsg(NetMsgType::CMPCTBLOCK, *m_latest_compact_block);
        }
        if (!msg) {
            CBlock block;
            if (m_chainman.m_blockman.ReadBlockFromDisk(block, *last_accepted)) {
                msg = MakeMsg(NetMsgType::CMPCTBLOCK, CBlockHeaderAndShortTxIDs{block, m_random.Random64()});
            } else {
                // A damaged block file must not stop the node: the block is announced in a
                // form that needs no block data, and a request for it meets the read failure
                // where requests are served.
                LogMessage(VLLog::Level::Error, "Cannot load block %s from disk to announce it compact to peer=%d\n",
                           last_accepted->GetBlockHash().ToString(), node.GetId());
            }
        }
        if (msg) {
            Push(node, std::move(*msg));
            state.m_best_header_sent = last_accepted;
            compact_sent = true;
        }
    }
    // Also reached when the compact block could not be built: the single header is sent if the
    // peer wants headers, and otherwise the branch below queues an inv.
    if (!compact_sent && !fall_back && !headers.empty() && peer.m_wants_headers) {
        if (headers.size() > 1) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "%s: %u headers, range (%s, %s), to peer=%d\n", "SendMessages",
                               headers.size(), headers.front().GetHash().ToString(), headers.back().GetHash().ToString(),
                               node.GetId());
        } else {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "%s: sending header %s to peer=%d\n", "SendMessages",
                               headers.front().GetHash().ToString(), node.GetId());
        }
        Push(node, MakeHeadersMsg(headers));
        state.m_best_header_sent = last_accepted;
    } else if (!compact_sent && (fall_back || !headers.empty()) && !queue.empty()) {
        // Only the newest queued block is announced by inv, since the peer can ask for the headers
        // leading up to it. The hash is just queued here, and m_best_header_sent stays as it was
        // because no header went out.
        const uint256& hash{queue.back()};
        const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(hash)};
        assert(index);
        if (chain[index->nHeight] != index) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Announcing block %s not on main chain (tip=%s)\n", hash.ToString(),
                               chain.Tip()->GetBlockHash().ToString());
        }
        if (!PeerKnowsHeader(state, *index)) {
            peer.m_blocks_to_inv.push_back(hash);
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "%s: sending inv peer=%d hash=%s\n", "SendMessages", node.GetId(),
                               hash.ToString());
        }
    }
    // Cleared on every path, also when the peer already knew all the blocks, so the next pass
    // starts with new blocks only.
    queue.clear();
}
} // namespace net_processing
