// Compact blocks: high-bandwidth peers, cmpctblock received and rebuilt from the pool,
// blocktxn exchanged, and new blocks announced compactly.

#include <net_processing/peerman_impl.h>

namespace net_processing {
namespace {
// Compact blocks.
constexpr size_t MAX_HB_COMPACT_PEERS{3};
// Counts the peers a block is in flight from. A peer already asked for the block may continue even
// when this number is reached.
constexpr size_t MAX_COMPACT_DOWNLOADS_PER_BLOCK{3};
/** Compact blocks are worked on at most this far above the tip. */
constexpr int COMPACT_BLOCK_TIP_DISTANCE{2};
// With the tip at 100, height 90 is answered with blocktxn and height 89 with the full block.
constexpr int MAX_BLOCKTXN_SERVE_DEPTH{10};
/** Compact blocks are pushed only to peers of at least this common version. */
constexpr int COMPACT_PUSH_VERSION{70015};
} // namespace

// Keeps m_hb_compact_peers ordered from the least to the most recently chosen peer, with at most
// three entries. A listed peer moves to the back; a new one is told by sendcmpct to announce
// compactly and may push out the front. The caller holds cs_main.
void PeerManagerImpl::MaybeSetPeerAsAnnouncingHeaderAndIDs(NodeId nodeid)
{
    if (m_config.blocks_only) return;
    const CNodeSyncState* state{State(nodeid)};
    if (!state || !state->m_provides_compact) return;
    int outbound_listed{0};
    for (auto it = m_hb_compact_peers.begin(); it != m_hb_compact_peers.end(); ++it) {
        if (*it == nodeid) {
            // splice relinks the node within the list, so no message is needed and nobody is
            // replaced.
            m_hb_compact_peers.splice(m_hb_compact_peers.end(), m_hb_compact_peers, it);
            return;
        }
        const CNodeSyncState* listed{State(*it)};
        outbound_listed += listed && !listed->m_inbound;
    }
    // Matters only when an inbound peer would push out an entry of a full list. The swap puts the
    // second entry in front, so that one is dropped instead and an outbound peer stays listed.
    if (state->m_inbound && m_hb_compact_peers.size() >= MAX_HB_COMPACT_PEERS && outbound_listed == 1) {
        // The last outbound announcer is not the one replaced.
        const CNodeSyncState* front{State(m_hb_compact_peers.front())};
        if (front && !front->m_inbound) std::swap(m_hb_compact_peers.front(), *std::next(m_hb_compact_peers.begin()));
    }
    // If the peer is no longer connected the callback does not run, so the list stays unchanged
    // and nobody is replaced for it.
    m_conn_manager.ForNode(nodeid, [this](CNode* node) {
        AssertLockHeld(::cs_main);
        if (m_hb_compact_peers.size() >= MAX_HB_COMPACT_PEERS) {
            m_conn_manager.ForNode(m_hb_compact_peers.front(), [this](CNode* replaced) {
                Push(*replaced, MakeMsg(NetMsgType::SENDCMPCT, false, CMPCTBLOCKS_VERSION));
                replaced->m_compact_hb_to = false;
                return true;
            });
            // Outside the inner callback, so the entry is removed even when the replaced peer has
            // already gone.
            m_hb_compact_peers.pop_front();
        }
        Push(*node, MakeMsg(NetMsgType::SENDCMPCT, true, CMPCTBLOCKS_VERSION));
        node->m_compact_hb_to = true;
        m_hb_compact_peers.push_back(node->GetId());
        return true;
    });
}

// Looks through all parallel downloads of the block. Each entry must belong to a peer that still
// has sync state, which the Assert enforces. The caller holds cs_main.
bool PeerManagerImpl::IsBlockRequestedFromOutbound(const uint256& hash) const
{
    auto [first, last] = mapBlocksInFlight.equal_range(hash);
    for (; first != last; ++first) {
        if (!Assert(State(first->second.first))->m_inbound) return true;
    }
    return false;
}

// Checks the header first, then decides under cs_main what to do with the block: request the
// missing transactions, ask for the full block, rebuild it from the pool, or treat the message as
// a bare header. Work that must not run under cs_main is noted in local flags and done after the
// release.
void PeerManagerImpl::ProcessCompactBlock(CNode& node, Peer& peer, DataStream& recv)
{
    if (m_chainman.m_blockman.IsLoadingBlocks()) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Unexpected cmpctblock message received from peer %d\n", node.GetId());
        return;
    }
    CBlockHeaderAndShortTxIDs compact;
    recv >> compact;
    const uint256 hash{compact.block_header.GetHash()};
    bool new_header;
    {
        const std::lock_guard lock{cs_main};
        const CBlockIndex* prev{m_chainman.m_blockman.LookupBlockIndex(compact.block_header.hashPrevBlock)};
        // The header cannot be connected without its parent, so the peer is asked for the headers
        // in between, except during initial download.
        if (!prev) {
            if (!m_chainman.IsInitialBlockDownload()) SendGetHeadersIfDue(node, GetLocator(m_chainman.m_best_header), peer);
            return;
        }
        // Tested before the header is handed on, so a header on a chain with too little work is
        // never stored. This is also what justifies passing min_pow_checked as true below.
        if (prev->nChainWork + CalculateClaimedHeadersWork({compact.block_header}) < HeadersWorkThreshold()) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Ignoring low-work compact block from peer %d\n", node.GetId());
            return;
        }
        // Must be read before ProcessNewBlockHeaders, which adds the header to the index.
        new_header = m_chainman.m_blockman.LookupBlockIndex(hash) == nullptr;
    }
    BlockValidationState header_state;
    const CBlockIndex* index{nullptr};
    if (!m_chainman.ProcessNewBlockHeaders({compact.block_header}, /*min_pow_checked=*/true, header_state, &index)) {
        if (header_state.IsInvalid()) {
            MaybePunishNodeForBlock(node.GetId(), header_state, /*from_compact_block=*/true, "invalid header via cmpctblock");
            return;
        }
    }
    // A failure that is not an invalid header gets past the check above, so the index may still be
    // null here.
    if (!index) return;
    if (new_header) LogMessage(VLLog::Level::Info, "Saw new cmpctblock header hash=%s peer=%d\n", hash.ToString(), node.GetId());

    const auto block = std::make_shared<CBlock>();
    bool reconstructed{false};
    bool fill_now{false};
    bool as_headers{false};
    {
        const std::lock_guard lock{cs_main};
        CNodeSyncState* state{Assert(State(node.GetId()))};
        UpdateBlockAvailability(node.GetId(), hash);
        const CChain& chain{m_chainman.ActiveChain()};
        // Only a header that is new and has more work than the tip counts as a useful announcement
        // by this peer.
        if (new_header && index->nChainWork > chain.Tip()->nChainWork) {
            state->m_last_block_announce = GetTime<std::chrono::seconds>().count();
        }
        if (index->nStatus & BLOCK_HAVE_DATA) return;
        auto [first, last] = mapBlocksInFlight.equal_range(hash);
        const size_t in_flight{static_cast<size_t>(std::distance(first, last))};
        bool from_this_peer{false};
        for (auto it = first; it != last; ++it) from_this_peer |= it->second.first == node.GetId();
        // True when no one else was asked before this peer. Such a peer may fall back to a full
        // block, while later ones give up their slot and leave the block to the first.
        const bool first_in_flight{in_flight == 0 || first->second.first == node.GetId()};

        // The block cannot improve the tip, or its transactions were received once already. If
        // this peer was asked for it, the full block is requested so that the open request still
        // gets an answer.
        if (index->nChainWork <= chain.Tip()->nChainWork || index->nTx != 0) {
            if (from_this_peer) Push(node, MakeMsg(NetMsgType::GETDATA, std::vector<CInv>{FullBlockRequest(peer, hash)}));
            return;
        }
        // With the tip far behind, a block nobody has requested is left to the normal download.
        if (in_flight == 0 && !CanFetchDirectly()) return;
        // With the tip at height 100, blocks up to 102 are rebuilt. Further ahead the pool is a
        // poor match for the block's transactions.
        if (index->nHeight <= chain.Height() + COMPACT_BLOCK_TIP_DISTANCE) {
            if ((in_flight < MAX_COMPACT_DOWNLOADS_PER_BLOCK &&
                 state->m_blocks_in_flight.size() < static_cast<size_t>(MAX_BLOCKS_IN_TRANSIT_PER_PEER)) ||
                from_this_peer) {
                std::list<BlockInFlight>::iterator entry;
                // False means that the block was already in flight from this peer. If that was a
                // full block request it is turned into a compact one here; if a partial block
                // exists, the message is a repeat and is ignored.
                if (!BlockRequested(node.GetId(), *index, &entry)) {
                    if (entry->m_partial_block) {
                        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Peer sent us compact block we were already syncing!\n");
                        return;
                    }
                    entry->m_partial_block = std::make_unique<PartiallyDownloadedBlock>(&m_pool);
                }
                PartiallyDownloadedBlock& partial{*entry->m_partial_block};
                const CompactReadStatus status{partial.InitData(compact, m_extra_txs)};
                if (status == CompactReadStatus::COMPACT_READ_INVALID) {
                    // The request is released before the peer is punished, so that the block can
                    // be fetched from another peer.
                    RemoveBlockRequest(hash, node.GetId());
                    Misbehaving(peer, "invalid compact block");
                    return;
                }
                // Not the sender's fault: short ids can collide, for example. The first peer is
                // asked for the full block, a later one just frees its slot.
                if (status == CompactReadStatus::COMPACT_READ_FAILED) {
                    if (first_in_flight) {
                        Push(node, MakeMsg(NetMsgType::GETDATA, std::vector<CInv>{FullBlockRequest(peer, hash)}));
                    } else {
                        RemoveBlockRequest(hash, node.GetId());
                    }
                    return;
                }
                BlockTxnRequest request{hash, {}};
                // The positions that the pool and the extra transactions could not fill are the
                // ones to ask for.
                for (size_t i = 0; i < compact.TotalTxCount(); ++i) {
                    if (!partial.IsTxAvailable(i)) request.indexes.push_back(static_cast<uint16_t>(i));
                }
                if (request.indexes.empty()) {
                    // A later peer must be one chosen for high bandwidth. If it is also inbound,
                    // it gets the third slot only when an outbound peer is already downloading:
                    // with one download in flight it may ask, with two it needs that outbound
                    // peer.
                    fill_now = true;
                } else if (first_in_flight ||
                           (node.m_compact_hb_to && (!node.IsInboundConn() || IsBlockRequestedFromOutbound(hash) || in_flight < 2))) {
                    // The last parallel slot is kept for an outbound peer.
                    Push(node, MakeMsg(NetMsgType::GETBLOCKTXN, request));
                } else {
                    RemoveBlockRequest(hash, node.GetId());
                }
            } else {
                // Enough peers download it already: rebuild it from the pool alone if that can.
                PartiallyDownloadedBlock partial{&m_pool};
                // This partial block is local and is not entered in mapBlocksInFlight. Nothing is
                // requested for it, so anything short of a full rebuild is simply dropped.
                if (partial.InitData(compact, m_extra_txs) != CompactReadStatus::COMPACT_READ_OK) return;
                reconstructed = partial.FillBlock(*block, {}) == CompactReadStatus::COMPACT_READ_OK;
            }
        } else if (from_this_peer) {
            Push(node, MakeMsg(NetMsgType::GETDATA, std::vector<CInv>{FullBlockRequest(peer, hash)}));
            return;
        } else {
            as_headers = true;
        }
    }
    // Nothing is missing, so an empty blocktxn answer is handled as if the peer had sent it. The
    // called method takes cs_main itself, which is why this waits until the lock is released.
    if (fill_now) return ProcessCompactBlockTxns(node, peer, BlockTxnResponse{hash, {}});
    if (as_headers) return ProcessHeadersMessage(node, peer, {compact.block_header}, /*from_compact_block=*/true);
    if (!reconstructed) return;
    {
        const std::lock_guard lock{cs_main};
        // The false marks the source as not to be punished, as the block was rebuilt here.
        // try_emplace keeps an entry that is already there.
        m_block_sources.try_emplace(hash, node.GetId(), false);
    }
    SubmitReceivedBlock(node, block, /*force_processing=*/true, /*min_pow_checked=*/true);
    const std::lock_guard lock{cs_main};
    // Once the block is known to be valid this far, the downloads still running from any peer are
    // cancelled. Otherwise they go on, since the local rebuild may have been the faulty one.
    if (index->HasValidity(BLOCK_VALID_TRANSACTIONS)) RemoveBlockRequest(hash, std::nullopt);
}

// Completes the partial block stored for this peer and submits it. Reached from a blocktxn
// message, and from ProcessCompactBlock with no transactions when the pool had them all.
void PeerManagerImpl::ProcessCompactBlockTxns(CNode& node, Peer& peer, const BlockTxnResponse& response)
{
    const auto block = std::make_shared<CBlock>();
    {
        const std::lock_guard lock{cs_main};
        auto [first, last] = mapBlocksInFlight.equal_range(response.block_hash);
        // The same block may be in flight from several peers, so the search is for this peer's own
        // entry, and only one that holds a partial block.
        auto mine = first;
        while (mine != last && !(mine->second.first == node.GetId() && mine->second.second->m_partial_block)) ++mine;
        if (mine == last) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Peer %d sent us block transactions for block we weren't expecting\n",
                               node.GetId());
            return;
        }
        // The first entry of the range belongs to the peer asked first. It decides below who may
        // fall back to a full block.
        const bool first_in_flight{first->second.first == node.GetId()};
        const CompactReadStatus status{mine->second.second->m_partial_block->FillBlock(*block, response.txs)};
        if (status == CompactReadStatus::COMPACT_READ_INVALID) {
            RemoveBlockRequest(response.block_hash, node.GetId());
            Misbehaving(peer, "invalid compact block/non-matching block transactions");
            return;
        }
        if (status == CompactReadStatus::COMPACT_READ_FAILED) {
            // The first peer keeps its request open and is asked for the full block. Another one
            // is released, as the first download is still running.
            if (first_in_flight) {
                Push(node, MakeMsg(NetMsgType::GETDATA, std::vector<CInv>{FullBlockRequest(peer, response.block_hash)}));
            } else {
                RemoveBlockRequest(response.block_hash, node.GetId());
                LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                                   "Peer %d sent us a compact block but it failed to reconstruct, waiting on first download to "
                                   "complete\n",
                                   node.GetId());
            }
            return;
        }
        // Erases the entry that holds the partial block, so it has to come after FillBlock.
        RemoveBlockRequest(response.block_hash, node.GetId());
        // A rebuilt block that fails its checks is no proof of the sender's fault.
        m_block_sources.try_emplace(response.block_hash, node.GetId(), false);
    }
    // Submitted after cs_main is released, with the source already recorded so that the outcome
    // can be traced to this peer.
    SubmitReceivedBlock(node, block, /*force_processing=*/true, /*min_pow_checked=*/true);
}

// Tries the cached latest block first, then the disk for blocks near the tip. For a deeper block
// the request is turned into one for the full block.
void PeerManagerImpl::ProcessGetBlockTxn(CNode& node, Peer& peer, DataStream& recv)
{
    BlockTxnRequest request;
    recv >> request;
    std::shared_ptr<const CBlock> cached;
    {
        const std::lock_guard lock{m_latest_block_mutex};
        if (m_latest_block_hash == request.block_hash) cached = m_latest_block;
    }
    // Answered after the mutex is released; the copied shared pointer keeps the block alive.
    if (cached) return AnswerBlockTxnRequest(node, peer, *cached, request);
    std::optional<FlatFilePos> pos;
    {
        const std::lock_guard lock{cs_main};
        const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(request.block_hash)};
        if (!index || !(index->nStatus & BLOCK_HAVE_DATA)) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Peer %d sent us a getblocktxn for a block we don't have\n",
                               node.GetId());
            return;
        }
        // A deeper block leaves pos empty, which leads to the full block answer at the end.
        if (index->nHeight >= m_chainman.ActiveChain().Height() - MAX_BLOCKTXN_SERVE_DEPTH) pos = index->GetDataPos();
    }
    if (pos) {
        CBlock block;
        if (!m_chainman.m_blockman.ReadBlockFromDisk(block, *pos)) {
            // As for any block request: a damaged file costs this peer, not the node.
            LogMessage(VLLog::Level::Error, "Cannot load block from disk, disconnect peer=%d\n", node.GetId());
            node.m_disconnect_requested = true;
            return;
        }
        return AnswerBlockTxnRequest(node, peer, block, request);
    }
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Peer %d sent us a getblocktxn for a block > %i deep\n", node.GetId(),
                       MAX_BLOCKTXN_SERVE_DEPTH);
    const std::lock_guard lock{peer.m_getdata_mutex};
    // The entry is served by a later ServeGetDataQueue call, and so passes all the age and limit
    // checks of ProcessGetBlockData. cs_main was released before this mutex, in keeping with the
    // order used when serving the queue.
    peer.m_getdata_queue.emplace_back(MSG_WITNESS_BLOCK, request.block_hash);
}

void PeerManagerImpl::AnswerBlockTxnRequest(CNode& node, Peer& peer, const CBlock& block, const BlockTxnRequest& request)
{
    BlockTxnResponse response{request.block_hash, {}};
    response.txs.reserve(request.indexes.size());
    for (const uint16_t i : request.indexes) {
        // One bad index voids the whole request: the peer is punished and gets no partial answer.
        // Indexes equal to the transaction count are already out of range.
        if (i >= block.vtx.size()) {
            Misbehaving(peer, "getblocktxn with out-of-bounds tx indices");
            return;
        }
        response.txs.push_back(block.vtx[i]);
    }
    Push(node, MakeMsg(NetMsgType::BLOCKTXN, response));
}

// Caches the new block for the serving methods and pushes it compactly to the peers that asked for
// this. Runs before the block is fully validated, which is why ProcessGetBlockData may have to
// activate the chain before serving it.
void PeerManagerImpl::NewPoWValidBlock(const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& block)
{
    // Built before cs_main is taken, so that hashing the transactions does not hold up other
    // threads.
    auto compact = std::make_shared<const CBlockHeaderAndShortTxIDs>(*block, FastRandomContext().Random64());
    const std::lock_guard lock{cs_main};
    // Only a height above all earlier ones is announced, so a competing block at the same height
    // is neither cached nor pushed.
    if (pindex->nHeight <= m_highest_hb_announce) return;
    m_highest_hb_announce = pindex->nHeight;
    if (pindex->nHeight < m_chain_params.GetConsensus().segwit_height) return;
    // Serialised once, by the first peer that gets it.
    std::optional<CSerializedNetMsg> msg;
    std::map<uint256, CTransactionRef> txs;
    for (const CTransactionRef& tx : block->vtx) {
        // Entered under both hashes, so that getdata finds the transaction by either. Without
        // witness data the two are equal and the second emplace does nothing.
        txs.emplace(tx->GetHash().ToUint256(), tx);
        txs.emplace(tx->GetWitnessHash().ToUint256(), tx);
    }
    {
        // All four fields change together under the mutex, so a reader never sees a hash paired
        // with another block.
        const std::lock_guard cache_lock{m_latest_block_mutex};
        m_latest_block_hash = pindex->GetBlockHash();
        m_latest_block = block;
        m_latest_compact_block = compact;
        m_latest_block_txs = std::move(txs);
    }
    m_conn_manager.ForEachFullyConnectedNode([&](CNode* node) {
        AssertLockHeld(::cs_main);
        if (node->GetCommonVersion() < COMPACT_PUSH_VERSION || node->m_disconnect_requested) return;
        // Brings the record of the peer's best known block up to date before PeerKnowsHeader
        // relies on it.
        ProcessBlockAvailability(node->GetId());
        CNodeSyncState* state{State(node->GetId())};
        // The peer must have asked for compact pushes, must not know this header yet and must know
        // its parent; otherwise it could not connect the block.
        if (!state || !state->m_wants_hb_compact || PeerKnowsHeader(*state, *pindex) || !PeerKnowsHeader(*state, *pindex->pprev)) return;
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "%s sending header-and-ids %s to peer=%d\n", "PeerManager::NewPoWValidBlock",
                           pindex->GetBlockHash().ToString(), node->GetId());
        if (!msg) {
            msg = MakeMsg(NetMsgType::CMPCTBLOCK, *compact);
            ++m_compact_messages_built;
        }
        Push(*node, msg->Copy());
        // Recorded so that later announcements do not send this header to the peer again.
        state->m_best_header_sent = pindex;
    });
}
// Records that the peer can provide compact blocks and whether it wants them pushed. A later
// message overwrites the choice, so a peer can switch pushing on and off.
void PeerManagerImpl::ProcessSendCmpct(CNode& node, DataStream& recv)
{
    bool announce;
    uint64_t version;
    recv >> announce >> version;
    // Another version is ignored without penalty and leaves the earlier settings in force.
    if (version != CMPCTBLOCKS_VERSION) return;
    const std::lock_guard lock{cs_main};
    CNodeSyncState* state = Assert(State(node.GetId()));
    state->m_provides_compact = true;
    state->m_wants_hb_compact = announce;
    node.m_compact_hb_from = announce;
}

// Only reads the message; matching it to an open request is left to ProcessCompactBlockTxns. While
// blocks are being loaded from disk it is dropped unread.
void PeerManagerImpl::ProcessBlockTxn(CNode& node, Peer& peer, DataStream& recv)
{
    if (m_chainman.m_blockman.IsLoadingBlocks()) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Unexpected blocktxn message received from peer %d\n", node.GetId());
        return;
    }
    BlockTxnResponse response;
    recv >> response;
    ProcessCompactBlockTxns(node, peer, response);
}
} // namespace net_processing
