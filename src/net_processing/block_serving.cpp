// Serving peers: getdata (blocks, transactions), getblocks, and the block filter requests.

#include <net_processing/peerman_impl.h>

namespace net_processing {
namespace {
// Serving.
constexpr int64_t STALE_BLOCK_SERVE_AGE{30 * 24 * 60 * 60};
// In seconds, measured against the best header's time. Only a block more than 604800 seconds older
// counts as historical for the upload target.
constexpr int64_t HISTORICAL_BLOCK_AGE{7 * 24 * 60 * 60};
// With the tip at 1000, a node offering only NODE_NETWORK_LIMITED still answers for height 710,
// while a request for 709 ends the connection.
constexpr int NETWORK_LIMITED_SERVE_DEPTH{290};
// The hash that uses up this limit becomes the peer's continuation hash, see ProcessGetBlocks.
constexpr int MAX_GETBLOCKS_INVS{500};
/** getdata type 4 is answered compact at most this far below the tip. */
constexpr int MAX_CMPCTBLOCK_DEPTH{5};
} // namespace

// Appends the request to the peer's queue and serves what it can at once. Whatever a paused send
// or the one-block-per-call rule leaves over stays in m_getdata_queue for a later
// ServeGetDataQueue call. m_getdata_mutex is held while serving and cs_main is taken inside it, so
// code that already holds cs_main must not take this mutex.
void PeerManagerImpl::ProcessGetData(CNode& node, Peer& peer, DataStream& recv, const std::atomic<bool>& interrupt)
{
    std::vector<CInv> items;
    recv >> items;
    // Checked before queueing, so an oversized request adds nothing to the queue.
    if (items.size() > MAX_INV_SZ) {
        Misbehaving(peer, strprintf("getdata message size = %u", items.size()));
        return;
    }
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "received getdata (%u invsz) peer=%d\n", items.size(), node.GetId());
    if (!items.empty()) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "received getdata for: %s peer=%d\n", items.front().ToString(),
                           node.GetId());
    }
    const std::lock_guard lock{peer.m_getdata_mutex};
    peer.m_getdata_queue.insert(peer.m_getdata_queue.end(), items.begin(), items.end());
    ServeGetDataQueue(node, peer, interrupt);
}

// Works from the front: first the run of transaction requests, then at most one further entry. A
// queue of tx, tx, block, block loses three entries in one call and keeps the last block, which
// stops a long list of blocks from being loaded in one go. The caller holds m_getdata_mutex.
void PeerManagerImpl::ServeGetDataQueue(CNode& node, Peer& peer, const std::atomic<bool>& interrupt)
{
    auto it = peer.m_getdata_queue.begin();
    std::vector<CInv> not_found;
    PeerTxRelay* const tx_relay{peer.TxRelayState()};
    while (it != peer.m_getdata_queue.end() && it->IsGenTxMsg()) {
        if (interrupt) return;
        // Tested before the entry is consumed, so the request at which sending pauses stays
        // queued.
        if (node.m_pause_send) break;
        const CInv& inv = *it++;
        // Without transaction relay state the peer gets neither the transaction nor a notfound.
        // The iterator has already moved on, so the entry is still consumed.
        if (!tx_relay) continue;
        CTransactionRef tx{m_pool.info_for_relay(ToGenTxid(inv), tx_relay->m_last_announce_sequence).tx};
        if (!tx) {
            // A transaction of the latest block may have left the pool already.
            const std::lock_guard lock{m_latest_block_mutex};
            // NewPoWValidBlock enters each transaction under both its txid and its witness hash,
            // so one lookup serves either kind of request.
            const auto found = m_latest_block_txs.find(inv.hash);
            if (found != m_latest_block_txs.end()) tx = found->second;
        }
        if (tx) {
            // A plain MSG_TX request is answered without witness data, the other transaction
            // request types with it.
            if (inv.IsMsgTx()) {
                Push(node, MakeMsg(NetMsgType::TX, SER_NO_WITNESS(*tx)));
            } else {
                Push(node, MakeMsg(NetMsgType::TX, SER_WITH_WITNESS(*tx)));
            }
            // A peer has now fetched the transaction, so it no longer counts as waiting for its
            // first broadcast.
            m_pool.RemoveUnbroadcastTx(tx->GetHash().ToUint256());
        } else {
            not_found.push_back(inv);
        }
    }
    // An entry that is neither a transaction nor a block request is consumed without an answer, so
    // it cannot hold up the queue.
    if (it != peer.m_getdata_queue.end() && !node.m_pause_send) {
        const CInv& inv = *it++;
        if (inv.IsGenBlkMsg()) ProcessGetBlockData(node, peer, inv);
    }
    // Everything before the iterator has been dealt with, including the misses reported in the
    // notfound below.
    peer.m_getdata_queue.erase(peer.m_getdata_queue.begin(), it);
    if (!not_found.empty()) Push(node, MakeMsg(NetMsgType::NOTFOUND, not_found));
}

// Blocks of the active chain are always allowed. Another block must have passed its script checks
// and lie less than 30 days behind the best header, both by timestamp and by the time its missing
// work would take. A recent timestamp on a block with far less chain work is therefore not enough.
// Callers hold cs_main.
bool PeerManagerImpl::MayServeBlock(const CBlockIndex& index) const
{
    if (m_chainman.ActiveChain().Contains(&index)) return true;
    const CBlockIndex* best{m_chainman.m_best_header};
    return index.HasValidity(BLOCK_VALID_SCRIPTS_CHECKED) && best &&
           best->GetBlockTime() - index.GetBlockTime() < STALE_BLOCK_SERVE_AGE &&
           GetBlockProofEquivalentTime(*best, index, *best, m_chain_params.GetConsensus()) < STALE_BLOCK_SERVE_AGE;
}

// Answers one block request in stages: copy the cached latest block, activate the chain if that
// may help, decide under cs_main whether to serve, then read and send without that lock. Refusals
// either return silently or mark the peer for disconnection.
void PeerManagerImpl::ProcessGetBlockData(CNode& node, Peer& peer, const CInv& inv)
{
    std::shared_ptr<const CBlock> latest;
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> latest_compact;
    {
        // The copied shared pointers keep the block and its compact form alive after the release,
        // even if NewPoWValidBlock replaces the cache meanwhile.
        const std::lock_guard lock{m_latest_block_mutex};
        latest = m_latest_block;
        latest_compact = m_latest_compact_block;
    }
    {
        bool activate{false};
        {
            // A block whose data is present but whose scripts are unchecked would fail
            // MayServeBlock while it is off the active chain, so activation is tried first. Only
            // the decision is made under cs_main; ActivateBestChain is called after its release.
            const std::lock_guard lock{cs_main};
            const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(inv.hash)};
            activate = index && index->HaveNumChainTxs() && index->HasValidity(BLOCK_VALID_TREE) &&
                       !index->HasValidity(BLOCK_VALID_SCRIPTS_CHECKED);
        }
        if (activate) {
            BlockValidationState state;
            if (!m_chainman.ActiveChainstate().ActivateBestChain(state, latest)) {
                LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "failed to activate chain (%s)\n", state.ToString());
            }
        }
    }
    FlatFilePos pos;
    const CBlockIndex* tip;
    bool fetch_directly;
    int height;
    {
        const std::lock_guard lock{cs_main};
        // Looked up afresh, because the chain may have changed while cs_main was not held.
        const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(inv.hash)};
        if (!index) return;
        if (!MayServeBlock(*index)) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                               "%s: ignoring request from peer=%i for old block that isn't in the main chain\n",
                               "ProcessGetBlockData", node.GetId());
            return;
        }
        const CBlockIndex* best{m_chainman.m_best_header};
        // Once the upload target is reached, old blocks are refused, and filtered blocks whatever
        // their age. Peers with the Download permission are exempt.
        if (m_conn_manager.OutboundTargetReached(true) &&
            ((best && best->GetBlockTime() - index->GetBlockTime() > HISTORICAL_BLOCK_AGE) || inv.IsMsgFilteredBlk()) &&
            !node.HasPermission(NetPermissionFlags::Download)) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "historical block serving limit reached, disconnect peer=%d\n",
                               node.GetId());
            node.m_disconnect_requested = true;
            return;
        }
        tip = m_chainman.ActiveChain().Tip();
        // Applies only when the limited service is offered without the full one. NoBan peers are
        // exempt and may ask for deeper blocks.
        if (!node.HasPermission(NetPermissionFlags::NoBan) && (peer.m_offered_services & NODE_NETWORK_LIMITED) &&
            !(peer.m_offered_services & NODE_NETWORK) && tip->nHeight - index->nHeight > NETWORK_LIMITED_SERVE_DEPTH) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                               "Ignore block request below NODE_NETWORK_LIMITED threshold, disconnect peer=%d\n", node.GetId());
            node.m_disconnect_requested = true;
            return;
        }
        if (!(index->nStatus & BLOCK_HAVE_DATA)) return;
        // The position is copied under the lock so that the disk read can run without cs_main. The
        // block may be pruned in between, which read_failed tells apart from a real read error.
        pos = index->GetDataPos();
        fetch_directly = CanFetchDirectly();
        height = index->nHeight;
    }
    // Called as a return value, so a failed read leaves the whole method and also skips the
    // continuation step at its end.
    const auto read_failed = [&] {
        bool pruned;
        {
            const std::lock_guard lock{cs_main};
            const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(inv.hash)};
            pruned = index && m_chainman.m_blockman.IsBlockPruned(*index);
        }
        if (pruned) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Block was pruned before it could be read, disconnect peer=%s\n",
                               node.GetId());
        } else {
            LogMessage(VLLog::Level::Error, "Cannot load block from disk, disconnect peer=%d\n", node.GetId());
        }
        node.m_disconnect_requested = true;
    };
    std::shared_ptr<const CBlock> block;
    // The cached block saves the disk read and serves every request type below.
    if (latest && latest->GetHash() == inv.hash) {
        block = latest;
    } else if (inv.IsMsgWitnessBlk()) {
        // The stored bytes already carry the witness data, so they are sent without being parsed.
        // The block pointer stays null here, which skips the encoding step below.
        CSerializedNetMsg msg;
        msg.m_type = NetMsgType::BLOCK;
        std::vector<uint8_t> raw;
        if (!m_chainman.m_blockman.ReadRawBlockFromDisk(raw, pos)) return read_failed();
        msg.m_data.assign(raw.begin(), raw.end());
        Push(node, std::move(msg));
    } else {
        auto read = std::make_shared<CBlock>();
        if (!m_chainman.m_blockman.ReadBlockFromDisk(*read, pos)) return read_failed();
        block = std::move(read);
    }
    if (block) {
        if (inv.IsMsgBlk()) {
            Push(node, MakeMsg(NetMsgType::BLOCK, SER_NO_WITNESS(*block)));
        } else if (inv.IsMsgWitnessBlk()) {
            Push(node, MakeMsg(NetMsgType::BLOCK, SER_WITH_WITNESS(*block)));
        } else if (inv.IsMsgFilteredBlk()) {
            std::optional<CMerkleBlock> merkle;
            // The filter is matched under its mutex and the result is sent after the release.
            // Without relay state or a loaded filter, merkle stays empty and nothing is sent.
            if (PeerTxRelay* relay = peer.TxRelayState()) {
                const std::lock_guard lock{relay->m_filter_mutex};
                if (relay->m_filter) merkle.emplace(*block, *relay->m_filter);
            }
            if (merkle) {
                Push(node, MakeMsg(NetMsgType::MERKLEBLOCK, *merkle));
                // The matched transactions follow, even those the peer may have.
                for (const auto& [position, txid] : merkle->vMatchedTxn) {
                    Push(node, MakeMsg(NetMsgType::TX, SER_NO_WITNESS(*block->vtx[position])));
                }
            }
        } else if (inv.IsMsgCmpctBlk()) {
            // With the tip at 1000, heights from 995 up go out compact. Height 994, or any height
            // while CanFetchDirectly() is false, is sent as a full block with witness data.
            if (fetch_directly && height >= tip->nHeight - MAX_CMPCTBLOCK_DEPTH) {
                if (latest_compact && latest_compact->block_header.GetHash() == inv.hash) {
                    Push(node, MakeMsg(NetMsgType::CMPCTBLOCK, *latest_compact));
                } else {
                    Push(node, MakeMsg(NetMsgType::CMPCTBLOCK, CBlockHeaderAndShortTxIDs{*block, m_random.Random64()}));
                }
            } else {
                Push(node, MakeMsg(NetMsgType::BLOCK, SER_WITH_WITNESS(*block)));
            }
        }
    }
    const std::lock_guard lock{peer.m_block_announce_mutex};
    // The peer has asked for the last hash of a full getblocks batch. An inv with the tip prompts
    // it to send its next getblocks, and clearing the hash makes this happen once per batch.
    if (inv.hash == peer.m_continuation_hash) {
        Push(node, MakeMsg(NetMsgType::INV, std::vector<CInv>{CInv{MSG_BLOCK, tip->GetBlockHash()}}));
        peer.m_continuation_hash.SetNull();
    }
}

// Queues the hashes that follow the last block in common with the peer's locator in
// m_blocks_to_inv. The walk ends at the stop hash, the limit, a block that may be pruned soon, or
// the tip.
void PeerManagerImpl::ProcessGetBlocks(CNode& node, Peer& peer, DataStream& recv)
{
    CBlockLocator locator;
    uint256 stop;
    if (!ReadLocatorRequest(node, recv, "getblocks", locator, stop)) return;
    {
        BlockValidationState state;
        // Connects blocks that are ready but not yet active, so that the list can reach them. A
        // failure is only logged and the chain is used as it stands.
        if (!m_chainman.ActiveChainstate().ActivateBestChain(state)) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "failed to activate chain (%s)\n", state.ToString());
        }
    }
    const std::lock_guard lock{cs_main};
    const CChain& chain{m_chainman.ActiveChain()};
    const CBlockIndex* fork{m_chainman.ActiveChainstate().FindForkInGlobalIndex(locator)};
    const CBlockIndex* index{fork ? NextInChain(chain, fork) : nullptr};
    int limit{MAX_GETBLOCKS_INVS};
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "getblocks %d to %s limit %d from peer=%d\n", index ? index->nHeight : -1,
                       stop.IsNull() ? "end" : stop.GetHex(), limit, node.GetId());
    const int spacing{static_cast<int>(m_chain_params.GetConsensus().target_spacing)};
    for (; index; index = NextInChain(chain, index)) {
        // The stop block itself is not listed. A null stop matches no block, so the walk then runs
        // on to one of the other ends.
        if (index->GetBlockHash() == stop) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "  getblocks stopping at %d %s\n", index->nHeight,
                               index->GetBlockHash().ToString());
            break;
        }
        // A pruning node does not list blocks that could be gone when the peer asks for them. With
        // a spacing of 600 the margin is 288 - 6 = 282, so at tip 1000 height 718 ends the walk
        // and 719 is listed.
        if (m_chainman.m_blockman.IsPruneMode() &&
            (!(index->nStatus & BLOCK_HAVE_DATA) || index->nHeight <= chain.Tip()->nHeight - (288 - 3600 / spacing))) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, " getblocks stopping, pruned or too old block at %d %s\n",
                               index->nHeight, index->GetBlockHash().ToString());
            break;
        }
        const std::lock_guard announce_lock{peer.m_block_announce_mutex};
        peer.m_blocks_to_inv.push_back(index->GetBlockHash());
        // The 500th hash brings the limit to zero. It is remembered so that ProcessGetBlockData
        // can prompt the peer for the next batch when this block is requested.
        if (--limit <= 0) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "  getblocks stopping at limit %d %s\n", index->nHeight,
                               index->GetBlockHash().ToString());
            peer.m_continuation_hash = index->GetBlockHash();
            break;
        }
    }
}

// Counts both ends of the range, as does the limit for headers below.
constexpr uint32_t MAX_GETCFILTERS_SIZE{1000};

constexpr uint32_t MAX_GETCFHEADERS_SIZE{2000};

constexpr int CFCHECKPT_INTERVAL{1000};

// Checks shared by the three filter requests. On true, stop_index and filter_index are both set
// and not null; on false the caller must not use them and simply returns. A request the peer
// should not have made also marks it for disconnection.
bool PeerManagerImpl::PrepareBlockFilterRequest(CNode& node, Peer& peer, BlockFilterType filter_type, uint32_t start_height,
                                                const uint256& stop_hash, uint32_t max_height_diff,
                                                const CBlockIndex*& stop_index, BlockFilterIndex*& filter_index)
{
    const auto refuse = [&](const std::string& line) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "%s", line);
        node.m_disconnect_requested = true;
        return false;
    };
    if (filter_type != BlockFilterType::BASIC || !(peer.m_offered_services & NODE_COMPACT_FILTERS)) {
        return refuse(strprintf("peer %d requested unsupported block filter type: %d\n", node.GetId(), static_cast<uint8_t>(filter_type)));
    }
    {
        const std::lock_guard lock{cs_main};
        stop_index = m_chainman.m_blockman.LookupBlockIndex(stop_hash);
        if (!stop_index || !MayServeBlock(*stop_index)) {
            return refuse(strprintf("peer %d requested invalid block hash: %s\n", node.GetId(), stop_hash.ToString()));
        }
    }
    const uint32_t stop_height(stop_index->nHeight);
    // Must come before the subtraction below, which is unsigned and would wrap to a huge value if
    // the start lay above the stop.
    if (start_height > stop_height) {
        return refuse(strprintf("peer %d sent invalid getcfilters/getcfheaders with start height %d and stop height %d\n",
                                node.GetId(), start_height, stop_height));
    }
    // The range includes both ends. With a maximum of 1000, heights 1000 to 1999 differ by 999 and
    // pass, while 1000 to 2000 would be 1001 filters and is refused.
    if (stop_height - start_height >= max_height_diff) {
        return refuse(strprintf("peer %d requested too many cfilters/cfheaders: %d / %d\n", node.GetId(),
                                stop_height - start_height + 1, max_height_diff));
    }
    // A missing index is this node's own state and not the peer's doing, so the request is dropped
    // without a disconnect.
    filter_index = GetBlockFilterIndex(filter_type);
    if (!filter_index) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Filter index for supported type %s not found\n",
                           BlockFilterTypeName(filter_type));
        return false;
    }
    return true;
}

// The raw type byte is kept next to the enum because the answers echo it. An empty result means
// the refusal has been handled already.
std::optional<PeerManagerImpl::RangeFilterRequest> PeerManagerImpl::ReadRangeFilterRequest(CNode& node, Peer& peer, DataStream& recv,
                                                                                         uint32_t max_height_diff)
{
    RangeFilterRequest request;
    recv >> request.type_byte >> request.start_height >> request.stop_hash;
    request.filter_type = BlockFilterType{request.type_byte};
    if (!PrepareBlockFilterRequest(node, peer, request.filter_type, request.start_height, request.stop_hash, max_height_diff,
                                   request.stop_index, request.filter_index)) {
        return std::nullopt;
    }
    return request;
}

void PeerManagerImpl::ProcessGetCFilters(CNode& node, Peer& peer, DataStream& recv)
{
    const auto request{ReadRangeFilterRequest(node, peer, recv, MAX_GETCFILTERS_SIZE)};
    if (!request) return;
    const auto& [type_byte, filter_type, start_height, stop_hash, stop_index, filter_index] = *request;
    std::vector<BlockFilter> filters;
    // The lookup covers the whole range or nothing is sent, so the peer never gets a part of it.
    // Each filter then goes out as its own message.
    if (!filter_index->LookupFilterRange(start_height, stop_index, filters)) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                           "Failed to find block filter in index: filter_type=%s, start_height=%d, stop_hash=%s\n",
                           BlockFilterTypeName(filter_type), start_height, stop_hash.ToString());
        return;
    }
    for (const BlockFilter& filter : filters) {
        Push(node, MakeMsg(NetMsgType::CFILTER, type_byte, filter.GetBlockHash(), filter.GetEncodedFilter()));
    }
}

void PeerManagerImpl::ProcessGetCFHeaders(CNode& node, Peer& peer, DataStream& recv)
{
    const auto request{ReadRangeFilterRequest(node, peer, recv, MAX_GETCFHEADERS_SIZE)};
    if (!request) return;
    const auto& [type_byte, filter_type, start_height, stop_hash, stop_index, filter_index] = *request;
    uint256 prev_header;
    // The peer chains the hashes onto the header before the range, so that header is sent too. A
    // range starting at height 0 has no predecessor and leaves prev_header at its default.
    if (start_height > 0) {
        const CBlockIndex* prev{stop_index->GetAncestor(static_cast<int>(start_height - 1))};
        if (!filter_index->LookupFilterHeader(prev, prev_header)) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Failed to find block filter header in index: filter_type=%s, block_hash=%s\n",
                               BlockFilterTypeName(filter_type), prev->GetBlockHash().ToString());
            return;
        }
    }
    std::vector<uint256> hashes;
    if (!filter_index->LookupFilterHashRange(start_height, stop_index, hashes)) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                           "Failed to find block filter hashes in index: filter_type=%s, start_height=%d, stop_hash=%s\n",
                           BlockFilterTypeName(filter_type), start_height, stop_hash.ToString());
        return;
    }
    Push(node, MakeMsg(NetMsgType::CFHEADERS, type_byte, stop_index->GetBlockHash(), prev_header, hashes));
}

void PeerManagerImpl::ProcessGetCFCheckPt(CNode& node, Peer& peer, DataStream& recv)
{
    uint8_t type_byte;
    uint256 stop_hash;
    recv >> type_byte >> stop_hash;
    const BlockFilterType filter_type{type_byte};
    const CBlockIndex* stop_index;
    BlockFilterIndex* filter_index;
    // Checkpoints always start at height 0, and the maximum of the type switches off the range
    // limit, since no int height can reach it.
    if (!PrepareBlockFilterRequest(node, peer, filter_type, /*start_height=*/0, stop_hash, std::numeric_limits<uint32_t>::max(),
                                   stop_index, filter_index)) {
        return;
    }
    // Integer division drops the incomplete interval: a stop at height 3500 gives three headers,
    // for 1000, 2000 and 3000. Below height 1000 the list is empty and is still sent.
    std::vector<uint256> headers(static_cast<size_t>(stop_index->nHeight / CFCHECKPT_INTERVAL));
    const CBlockIndex* walk{stop_index};
    // Filled from the highest checkpoint down, because GetAncestor only leads to lower heights.
    // Each step continues from the block just found, which shortens the search.
    for (int i = static_cast<int>(headers.size()) - 1; i >= 0; --i) {
        walk = walk->GetAncestor((i + 1) * CFCHECKPT_INTERVAL);
        if (!filter_index->LookupFilterHeader(walk, headers[i])) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Failed to find block filter header in index: filter_type=%s, block_hash=%s\n",
                               BlockFilterTypeName(filter_type), walk->GetBlockHash().ToString());
            return;
        }
    }
    Push(node, MakeMsg(NetMsgType::CFCHECKPT, type_byte, stop_index->GetBlockHash(), headers));
}
} // namespace net_processing
