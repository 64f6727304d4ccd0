// Block download: which blocks to request from which peer, the blocks in flight, stall and
// download timeouts, and full blocks received.

#include <net_processing/peerman_impl.h>

namespace net_processing {
namespace {
/** Blocks are fetched directly while the tip is younger than this many spacings. */
constexpr int DIRECT_FETCH_SPACINGS{20};
constexpr int BLOCK_DOWNLOAD_WINDOW{1024};
constexpr unsigned int DOWNLOAD_WALK_STEP{128};
/** Peers offering recent blocks only are not asked for blocks this deep below their best. */
constexpr int NETWORK_LIMITED_DOWNLOAD_DEPTH{286};
constexpr auto STALL_TIMEOUT_MAX{64s};

bool PeerOffersRecentBlocksOnly(const Peer& peer)
{
    const ServiceFlags services{peer.m_peer_services.load()};
    return (services & NODE_NETWORK_LIMITED) && !(services & NODE_NETWORK);
}
} // namespace

bool PeerManagerImpl::CanFetchDirectly() const
{
    const auto spacing{std::chrono::seconds{m_chain_params.GetConsensus().target_spacing}};
    return std::chrono::microseconds{std::chrono::seconds{m_chainman.ActiveChain().Tip()->GetBlockTime()}} >
           GetTime<std::chrono::microseconds>() - DIRECT_FETCH_SPACINGS * spacing;
}

void PeerManagerImpl::ProcessBlockAvailability(NodeId id)
{
    CNodeSyncState* state = State(id);
    assert(state != nullptr);
    if (state->m_last_unknown_block.IsNull()) return;
    const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(state->m_last_unknown_block)};
    if (!index || index->nChainWork <= 0) return;
    if (!state->m_best_known_block || index->nChainWork >= state->m_best_known_block->nChainWork) {
        state->m_best_known_block = index;
    }
    state->m_last_unknown_block.SetNull();
}

void PeerManagerImpl::UpdateBlockAvailability(NodeId id, const uint256& hash)
{
    CNodeSyncState* state = State(id);
    assert(state != nullptr);
    ProcessBlockAvailability(id);
    const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(hash)};
    if (index && index->nChainWork > 0) {
        if (!state->m_best_known_block || index->nChainWork >= state->m_best_known_block->nChainWork) {
            state->m_best_known_block = index;
        }
    } else {
        // The latest unknown announcement is taken to be the best.
        state->m_last_unknown_block = hash;
    }
}

bool PeerManagerImpl::PeerKnowsHeader(const CNodeSyncState& state, const CBlockIndex& index)
{
    if (state.m_best_known_block && state.m_best_known_block->GetAncestor(index.nHeight) == &index) return true;
    return state.m_best_header_sent && state.m_best_header_sent->GetAncestor(index.nHeight) == &index;
}

bool PeerManagerImpl::BlockRequested(NodeId id, const CBlockIndex& index, std::list<BlockInFlight>::iterator* in_flight)
{
    CNodeSyncState* state = State(id);
    assert(state != nullptr);
    const uint256 hash{index.GetBlockHash()};
    auto [first, last] = mapBlocksInFlight.equal_range(hash);
    for (; first != last; ++first) {
        if (first->second.first == id) {
            if (in_flight) *in_flight = first->second.second;
            return false;
        }
    }
    state->m_blocks_in_flight.push_back(
        BlockInFlight{&index, in_flight ? std::make_unique<PartiallyDownloadedBlock>(&m_pool) : nullptr});
    if (in_flight) *in_flight = std::prev(state->m_blocks_in_flight.end());
    if (state->m_blocks_in_flight.size() == 1) {
        state->m_download_start = GetTime<std::chrono::microseconds>();
        ++m_peers_downloading_from;
    }
    // Inserting at the end of the equal range keeps the first asked peer first.
    mapBlocksInFlight.emplace_hint(last, hash, std::make_pair(id, std::prev(state->m_blocks_in_flight.end())));
    return true;
}

void PeerManagerImpl::RemoveBlockRequest(const uint256& hash, std::optional<NodeId> from_peer)
{
    auto [it, last] = mapBlocksInFlight.equal_range(hash);
    while (it != last) {
        const auto [node_id, entry] = it->second;
        if (from_peer && node_id != *from_peer) {
            ++it;
            continue;
        }
        CNodeSyncState* state = State(node_id);
        assert(state);
        if (entry == state->m_blocks_in_flight.begin()) {
            state->m_download_start = std::max(state->m_download_start, GetTime<std::chrono::microseconds>());
        }
        state->m_blocks_in_flight.erase(entry);
        if (state->m_blocks_in_flight.empty()) --m_peers_downloading_from;
        state->m_stall_start = 0us;
        it = mapBlocksInFlight.erase(it);
    }
}

void PeerManagerImpl::FindNextBlocksToDownload(const Peer& peer, unsigned int count, std::vector<const CBlockIndex*>& blocks,
                                               NodeId& staller)
{
    if (count == 0) return;
    blocks.reserve(blocks.size() + count);
    CNodeSyncState* state = State(peer.m_id);
    assert(state != nullptr);
    ProcessBlockAvailability(peer.m_id);
    const CChain& chain{m_chainman.ActiveChain()};
    if (!state->m_best_known_block || state->m_best_known_block->nChainWork < chain.Tip()->nChainWork ||
        state->m_best_known_block->nChainWork < m_chainman.MinimumChainWork()) {
        return;
    }
    const CBlockIndex* base{m_chainman.GetSnapshotBaseBlock()};
    if (base && state->m_best_known_block->GetAncestor(base->nHeight) != base) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                           "Not downloading blocks from peer=%d, which doesn't have the snapshot block in its best chain.\n",
                           peer.m_id);
        return;
    }
    if (!state->m_last_common_block || (base && state->m_last_common_block->nHeight < base->nHeight)) {
        state->m_last_common_block = chain[std::min(state->m_best_known_block->nHeight, chain.Height())];
    }
    state->m_last_common_block = LastCommonAncestor(state->m_last_common_block, state->m_best_known_block);
    if (state->m_last_common_block == state->m_best_known_block) return;
    CollectBlocksToFetch(blocks, peer, *state, state->m_last_common_block, count,
                         state->m_last_common_block->nHeight + BLOCK_DOWNLOAD_WINDOW, &chain, &staller);
}

void PeerManagerImpl::TryDownloadingHistoricalBlocks(const Peer& peer, unsigned int count, std::vector<const CBlockIndex*>& blocks,
                                                     const CBlockIndex* from_tip, const CBlockIndex* target_block)
{
    Assert(from_tip);
    Assert(target_block);
    if (blocks.size() >= count) return;
    blocks.reserve(count);
    CNodeSyncState* state = Assert(State(peer.m_id));
    if (!state->m_best_known_block || state->m_best_known_block->GetAncestor(target_block->nHeight) != target_block) return;
    CollectBlocksToFetch(blocks, peer, *state, from_tip, count,
                         std::min(from_tip->nHeight + BLOCK_DOWNLOAD_WINDOW, target_block->nHeight), nullptr, nullptr);
}

void PeerManagerImpl::CollectBlocksToFetch(std::vector<const CBlockIndex*>& blocks, const Peer& peer, CNodeSyncState& state,
                                           const CBlockIndex* walk_start, unsigned int count, int window_end,
                                           const CChain* chain, NodeId* staller)
{
    const int max_height{std::min(state.m_best_known_block->nHeight, window_end + 1)};
    const int segwit_height{m_chain_params.GetConsensus().segwit_height};
    NodeId waiting_for{-1};
    std::vector<const CBlockIndex*> scratch;
    const CBlockIndex* walk{walk_start};
    while (walk->nHeight < max_height) {
        const int left{static_cast<int>(count) - static_cast<int>(blocks.size())};
        const int n{std::min(max_height - walk->nHeight, std::max(left, static_cast<int>(DOWNLOAD_WALK_STEP)))};
        scratch.resize(n);
        walk = state.m_best_known_block->GetAncestor(walk->nHeight + n);
        scratch[n - 1] = walk;
        for (int i = n - 1; i > 0; --i) scratch[i - 1] = scratch[i]->pprev;
        for (const CBlockIndex* index : scratch) {
            if (!index->HasValidity(BLOCK_VALID_TREE)) return;
            if (!PeerOffersWitness(peer) && index->nHeight >= segwit_height) return;
            if ((index->nStatus & BLOCK_HAVE_DATA) || (chain && chain->Contains(index))) {
                if (chain && index->HaveNumChainTxs()) state.m_last_common_block = index;
                continue;
            }
            if (IsBlockInFlight(index->GetBlockHash())) {
                if (waiting_for == -1) waiting_for = mapBlocksInFlight.find(index->GetBlockHash())->second.first;
                continue;
            }
            if (index->nHeight > window_end) {
                if (blocks.empty() && waiting_for != peer.m_id && staller) *staller = waiting_for;
                return;
            }
            if (PeerOffersRecentBlocksOnly(peer) &&
                state.m_best_known_block->nHeight - index->nHeight >= NETWORK_LIMITED_DOWNLOAD_DEPTH) {
                continue;
            }
            blocks.push_back(index);
            if (blocks.size() == count) return;
        }
    }
}

void PeerManagerImpl::ProcessBlockPayload(CNode& node, Peer& peer, DataStream& recv)
{
    if (m_chainman.m_blockman.IsLoadingBlocks()) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Unexpected block message received from peer %d\n", node.GetId());
        return;
    }
    auto block = std::make_shared<CBlock>();
    recv >> SER_WITH_WITNESS(*block);
    const uint256 hash{block->GetHash()};
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "received block %s peer=%d\n", hash.ToString(), node.GetId());
    const CBlockIndex* prev;
    {
        const std::lock_guard lock{cs_main};
        prev = m_chainman.m_blockman.LookupBlockIndex(block->hashPrevBlock);
    }
    if (prev && IsBlockMutated(*block, prev->nHeight + 1 >= m_chain_params.GetConsensus().segwit_height)) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Received mutated block from peer=%d\n", node.GetId());
        Misbehaving(peer, "mutated block");
        const std::lock_guard lock{cs_main};
        RemoveBlockRequest(hash, node.GetId());
        return;
    }
    bool force;
    bool min_pow_checked{false};
    {
        const std::lock_guard lock{cs_main};
        force = IsBlockInFlight(hash);
        RemoveBlockRequest(hash, node.GetId());
        m_block_sources.try_emplace(hash, node.GetId(), true);
        if (prev) min_pow_checked = prev->nChainWork + CalculateClaimedHeadersWork({block->GetBlockHeader()}) >= HeadersWorkThreshold();
    }
    SubmitReceivedBlock(node, block, force, min_pow_checked);
}

void PeerManagerImpl::SubmitReceivedBlock(CNode& node, const std::shared_ptr<const CBlock>& block, bool force_processing,
                                          bool min_pow_checked)
{
    bool new_block{false};
    m_chainman.ProcessNewBlock(block, force_processing, min_pow_checked, &new_block);
    const std::lock_guard lock{cs_main};
    if (new_block) {
        node.m_last_block_time = GetTime<std::chrono::seconds>();
        RemoveBlockRequest(block->GetHash(), std::nullopt);
    } else {
        m_block_sources.erase(block->GetHash());
    }
}

bool PeerManagerImpl::CheckBlockDownloadTimeouts(CNode& node, Peer& peer, CNodeSyncState& state, std::chrono::microseconds now)
{
    const std::chrono::seconds timeout{m_stall_timeout.load()};
    if (state.m_stall_start != 0us && state.m_stall_start < now - timeout) {
        LogMessage(VLLog::Level::Info, "Peer=%d%s is stalling block download, disconnecting\n", peer.m_id, PeerAddrSuffix(node));
        node.m_disconnect_requested = true;
        const std::chrono::seconds raised{std::min(2 * timeout, STALL_TIMEOUT_MAX)};
        std::chrono::seconds expected{timeout};
        if (raised != timeout && m_stall_timeout.compare_exchange_strong(expected, raised)) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Increased stalling timeout temporarily to %d seconds\n",
                               raised.count());
        }
        return true;
    }
    if (!state.m_blocks_in_flight.empty()) {
        const double spacing_us{static_cast<double>(m_chain_params.GetConsensus().target_spacing) * 1000000.0};
        const double allowed{spacing_us * (1.0 + 0.5 * (m_peers_downloading_from - 1))};
        if (static_cast<double>(now.count()) > static_cast<double>(state.m_download_start.count()) + allowed) {
            LogMessage(VLLog::Level::Info, "Timeout downloading block %s from peer=%d%s, disconnecting\n",
                       state.m_blocks_in_flight.front().m_block->GetBlockHash().ToString(), peer.m_id, PeerAddrSuffix(node));
            node.m_disconnect_requested = true;
            return true;
        }
    }
    return false;
}

void PeerManagerImpl::RequestBlocks(Peer& peer, CNodeSyncState& state, bool sync_permitted, std::chrono::microseconds now,
                                    std::vector<CInv>& requests)
{
    const int in_flight{static_cast<int>(state.m_blocks_in_flight.size())};
    if (!PeerOffersBlocks(peer) || in_flight >= MAX_BLOCKS_IN_TRANSIT_PER_PEER) return;
    if (m_chainman.IsInitialBlockDownload() && !(sync_permitted && !PeerOffersRecentBlocksOnly(peer))) return;
    const unsigned int budget{static_cast<unsigned int>(MAX_BLOCKS_IN_TRANSIT_PER_PEER - in_flight)};
    std::vector<const CBlockIndex*> blocks;
    NodeId staller{-1};
    FindNextBlocksToDownload(peer, budget, blocks, staller);
    const Chainstate* background{m_chainman.m_ibd_chainstate.get()};
    const bool background_sync{m_chainman.m_snapshot_chainstate && background && !m_chainman.m_snapshot_chainstate->m_disabled &&
                               !background->m_disabled};
    if (background_sync && !PeerOffersRecentBlocksOnly(peer)) {
        const CBlockIndex* base{Assert(m_chainman.GetSnapshotBaseBlock())};
        const CBlockIndex* from_tip{LastCommonAncestor(background->m_chain.Tip(), base)};
        TryDownloadingHistoricalBlocks(peer, budget, blocks, from_tip, base);
    }
    for (const CBlockIndex* index : blocks) {
        requests.emplace_back(MSG_BLOCK | BlockFetchFlags(peer), index->GetBlockHash());
        BlockRequested(peer.m_id, *index);
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Requesting block %s (%d) peer=%d\n", index->GetBlockHash().ToString(),
                           index->nHeight, peer.m_id);
    }
    if (state.m_blocks_in_flight.empty() && staller != -1) {
        CNodeSyncState* staller_state = State(staller);
        if (staller_state && staller_state->m_stall_start == 0us) {
            staller_state->m_stall_start = now;
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Stall started peer=%d\n", staller);
        }
    }
}

std::optional<std::string> PeerManagerImpl::FetchBlock(NodeId peer_id, const CBlockIndex& block_index)
{
    if (m_chainman.m_blockman.IsLoadingBlocks()) return "Loading blocks ...";
    const PeerRef peer{GetPeerRef(peer_id)};
    if (!peer) return "Peer does not exist";
    if (!PeerOffersWitness(*peer)) return "Pre-SegWit peer";
    const std::lock_guard lock{cs_main};
    const uint256 hash{block_index.GetBlockHash()};
    RemoveBlockRequest(hash, std::nullopt);
    BlockRequested(peer_id, block_index);
    const bool sent{m_conn_manager.ForNode(peer_id, [&](CNode* node) {
        Push(*node, MakeMsg(NetMsgType::GETDATA, std::vector<CInv>{CInv{MSG_WITNESS_BLOCK, hash}}));
        return true;
    })};
    if (!sent) return "Peer not fully connected";
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Requesting block %s from peer=%d\n", hash.ToString(), peer_id);
    return std::nullopt;
}
} // namespace net_processing
