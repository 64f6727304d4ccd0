/*
 * Declares the peer manager's class with its shared state, preceded by the small inline helpers
 * its parts use. A received message is matched by type to a static handler entry, which also names
 * the handshake stage it needs, and the handler gets a bundle of references to the connection, its
 * Peer and the payload. Per-connection state sits in two maps: shared Peer records under
 * m_peer_map_mutex, and block-sync records under cs_main. Transaction download state has a mutex
 * of its own, and many transaction methods need it held together with cs_main.
 */
#ifndef VORLENT_NET_PROCESSING_PEERMAN_IMPL_H
#define VORLENT_NET_PROCESSING_PEERMAN_IMPL_H

// The peer manager's implementation class, shared by its parts: net_processing.cpp (peers'
// lives, the handshake, the message loop and the send pass) and the files of
// src/net_processing/, one for each kind of message it handles.

#include <net_processing.h>
#include <net_processing/peer_records.h>

#include <addrman.h>
#include <arith_uint256.h>
#include <banman.h>
#include <blockfilter.h>
#include <blockencodings.h>
#include <chain.h>
#include <common/bloom.h>
#include <crypto/siphash.h>
#include <hash.h>
#include <headerssync.h>
#include <index/blockfilterindex.h>
#include <kernel/chain.h>
#include <logging.h>
#include <merkleblock.h>
#include <netbase.h>
#include <node/blockstorage.h>
#include <node/timeoffsets.h>
#include <node/txreconciliation.h>
#include <node/warnings.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <policy/packages.h>
#include <pow.h>
#include <random.h>
#include <scheduler.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <txorphanage.h>
#include <txrequest.h>
#include <uint256.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <typeinfo>
#include <utility>
#include <vector>

namespace net_processing {
/** The compact block version we announce and accept. */
constexpr uint64_t CMPCTBLOCKS_VERSION{2};
// The limit is inclusive: ReadLocatorRequest accepts a locator of 101 hashes and refuses one of
// 102.
constexpr unsigned int LOCATOR_HASHES_MAX{101};
// Block download.
constexpr int MAX_BLOCKS_IN_TRANSIT_PER_PEER{16};
// The starting value of m_stall_timeout, which can change at run time. The 2s literal works
// because peer_records.h brings std::chrono_literals into this namespace.
constexpr auto STALL_TIMEOUT_MIN{2s};
// Announcements.
constexpr int MAX_BLOCKS_TO_ANNOUNCE{8};
constexpr unsigned int REJECTS_FILTER_ENTRIES{120000};
// A rolling bloom filter does not miss its recent entries, but about one lookup in a million of
// something never inserted still answers yes. Code that uses such a filter must tolerate a rare
// transaction wrongly taken as seen.
constexpr double TX_FILTER_FP_RATE{0.000001};
constexpr std::chrono::milliseconds REBROADCAST_BASE{10min};
// 300000 ms. It must stay at or below 2^19 = 524288, because RebroadcastDelay draws 19 bits; with
// a larger value the upper part of the range would never be drawn.
constexpr uint64_t REBROADCAST_SPREAD_MS{5 * 60 * 1000};

// GetTime gives a duration since the epoch; wrapping it in NodeSeconds makes it a time point, so
// the type system keeps it from being mixed up with plain durations.
inline NodeSeconds NowSeconds() { return NodeSeconds{GetTime<std::chrono::seconds>()}; }

// Serializes the arguments into the payload from left to right, since a fold over the comma
// operator keeps their order. The argument order is therefore the wire order, and a call with no
// arguments gives an empty payload.
template <typename... Args>
CSerializedNetMsg MakeMsg(std::string type, const Args&... args)
{
    CSerializedNetMsg msg;
    msg.m_type = std::move(type);
    // The writer appends straight into msg.m_data from offset 0, so msg has to exist first and
    // must not be moved from until the last argument is written.
    ByteVectorWriter writer{msg.m_data, 0};
    ((writer << args), ...);
    return msg;
}

// Either of the two bits is enough. m_peer_services starts as NODE_NONE, so the answer is false
// until the peer's services have been stored.
inline bool PeerOffersBlocks(const Peer& peer) { return peer.m_peer_services.load() & (NODE_NETWORK | NODE_NETWORK_LIMITED); }

inline bool PeerOffersWitness(const Peer& peer) { return peer.m_peer_services.load() & NODE_WITNESS; }

// Meant to be OR-ed into an inv type, as FullBlockRequest does: MSG_BLOCK stays plain for a peer
// without NODE_WITNESS, because the flag is then 0.
inline uint32_t BlockFetchFlags(const Peer& peer) { return PeerOffersWitness(peer) ? MSG_WITNESS_FLAG : 0; }

/** The successor of an entry of the chain, or null at the tip. */
inline const CBlockIndex* NextInChain(const CChain& chain, const CBlockIndex* index)
{
    // Contains comes first because a block on a side branch at height 100 would otherwise get the
    // chain's block at height 101, which is not its child. At the tip the lookup at nHeight + 1 is
    // past the end and gives null.
    return chain.Contains(index) ? chain[index->nHeight + 1] : nullptr;
}

/** Reads a locator and a stop hash; false, with the peer marked for disconnection, when the
 *  locator is longer than any honest peer sends. */
inline bool ReadLocatorRequest(CNode& node, DataStream& recv, const char* type, CBlockLocator& locator, uint256& stop)
{
    // Both fields are read before the size check, so locator and stop are filled in even when the
    // result is false. A payload that ends too early throws from the stream instead of returning
    // false.
    recv >> locator >> stop;
    if (locator.vHave.size() <= LOCATOR_HASHES_MAX) return true;
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "%s locator size %lld > %d, disconnect peer=%d\n", type,
                       static_cast<long long>(locator.vHave.size()), LOCATOR_HASHES_MAX, node.GetId());
    // This only sets a flag; nothing is closed here. The caller has to stop handling the request
    // itself when it gets false.
    node.m_disconnect_requested = true;
    return false;
}

/** The filter, made on first use. */
inline CRollingBloomFilter& MadeFilter(std::unique_ptr<CRollingBloomFilter>& filter, unsigned int entries)
{
    // The entries argument counts only on the call that builds the filter; later calls with
    // another size get the existing one unchanged. The pointer is tested and set without a lock
    // here, so the caller must hold the mutex that guards it.
    if (!filter) filter = std::make_unique<CRollingBloomFilter>(entries, TX_FILTER_FP_RATE);
    return *filter;
}

/** A delay uniform in [0, 5 min) by rejection over 19 bits, after the 10-minute base. */
inline std::chrono::milliseconds RebroadcastDelay()
{
    // Each 19-bit draw lies in 0 to 524287 and is kept if below 300000, about 57% of the time, so
    // fewer than two draws are needed on average. Taking a remainder instead would favour small
    // values: 0 to 224287 would each come from two draws, for example 10000 from both 10000 and
    // 310000.
    FastRandomContext rng;
    uint64_t spread;
    do {
        spread = rng.RandomBits(19);
    } while (spread >= REBROADCAST_SPREAD_MS);
    // The result runs from 600000 ms to 899999 ms, so the full 15 minutes is not reached.
    return REBROADCAST_BASE + std::chrono::milliseconds{spread};
}

/** " peeraddr=<address>" when addresses are logged, else nothing. */
inline std::string PeerAddrSuffix(const CNode& node) { return fLogIPs ? " peeraddr=" + node.m_addr.ToStringAddrPort() : ""; }

// The lock annotations are part of each method's contract: a method marked
// EXCLUSIVE_LOCKS_REQUIRED expects the caller to hold those locks already, and Clang's
// thread-safety analysis can check this at compile time. Fields marked GUARDED_BY may be touched
// only under the named lock.
class PeerManagerImpl final : public PeerManager
{
public:
    // The connection manager, address manager, ban manager, chainstate manager, pool and warnings
    // are held by reference or raw pointer and not owned, so they must outlive this object. The
    // options are kept in a const member and do not change afterwards.
    PeerManagerImpl(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman, CTxMemPool& pool,
                    node::Warnings& warnings, Options opts);

    // NetEventsInterface
    void InitializeNode(const CNode& node, ServiceFlags our_services) override;
    void FinalizeNode(const CNode& node) override;
    bool HasAllDesirableServiceFlags(ServiceFlags services) const override;
    bool ProcessMessages(CNode* node, std::atomic<bool>& interrupt) override;
    bool SendMessages(CNode* node) override;

    // PeerManager
    void SendPings() override;
    bool GetNodeStateStats(NodeId node_id, CNodeStateStats& stats) const override;
    PeerManagerStatus GetInfo() const override;
    void SetBestBlock(int height, std::chrono::seconds time) override
    {
        // Height and time are two separate atomics, so a reader on another thread can briefly see
        // the new height with the old time. Code that needs a matching pair cannot get it from
        // these two.
        m_tip_height = height;
        m_tip_time = time;
    }
    void UnitTestMisbehaving(NodeId peer_id) override
    {
        // The local shared pointer keeps the Peer alive for the whole call, even if its map entry
        // is removed meanwhile. The Assert makes an unknown id stop the test at once instead of
        // passing silently.
        const PeerRef peer{GetPeerRef(peer_id)};
        Assert(peer);
        Misbehaving(*peer, "");
    }
    void ProcessMessage(CNode& node, const std::string& msg_type, DataStream& recv, std::chrono::microseconds time_received,
                        const std::atomic<bool>& interrupt) override;
    void UpdateLastBlockAnnounceTime(NodeId node, int64_t time_in_seconds) override;
    ServiceFlags GetDesirableServiceFlags(ServiceFlags services) const override;
    std::optional<PeerRecordView> TestPeerView(NodeId peer_id) const override;
    PeerManagerCounters TestCounters() const override;
    void TestPunishForBlock(NodeId peer_id, const BlockValidationState& state, bool from_compact_block,
                            const std::string& message) override
    {
        MaybePunishNodeForBlock(peer_id, state, from_compact_block, message);
    }
    void TestPushAddress(NodeId peer_id, const CAddress& addr) override
    {
        const PeerRef peer{GetPeerRef(peer_id)};
        Assert(peer);
        PushAddress(*peer, addr);
    }
    void TestQueueBlockInv(NodeId peer_id, const uint256& hash) override
    {
        const PeerRef peer{GetPeerRef(peer_id)};
        Assert(peer);
        // Adds the hash to the peer's queue under the lock that guards it, without sending
        // anything. Duplicates are not filtered out, so two calls with one hash leave two entries.
        const std::lock_guard lock{peer->m_block_announce_mutex};
        peer->m_blocks_to_inv.push_back(hash);
    }
    // Stored as given: a value under STALL_TIMEOUT_MIN is not raised to it.
    void TestSetStallTimeout(std::chrono::seconds timeout) override { m_stall_timeout = timeout; }
    TxDownloadView TestTxDownload(NodeId peer_id, const uint256& hash) const override;
    // Both hashes are needed because m_txs_to_announce holds wtxids for peers relaying by wtxid
    // and txids for the others, so one transaction may be queued under different hashes for
    // different peers.
    void RelayTransaction(const uint256& txid, const uint256& wtxid) override;

    // CValidationInterface
    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download) override;
    void ActiveTipChange(const CBlockIndex& new_tip, bool is_ibd) override;
    void BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override;
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override;
    void BlockChecked(const CBlock& block, const BlockValidationState& state) override;
    void NewPoWValidBlock(const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& block) override;

    // Block download and stale tip
    std::optional<std::string> FetchBlock(NodeId peer_id, const CBlockIndex& block_index) override;
    void StartScheduledTasks(CScheduler& scheduler) override;
    void CheckForStaleTipAndEvictPeers() override;

private:
    // Returns a shared pointer by value, so the caller can go on using the Peer after
    // m_peer_map_mutex is released and even after the map entry is gone. The Peer's guarded fields
    // still need their own locks.
    PeerRef GetPeerRef(NodeId id) const;
    // Gives a plain pointer, unlike GetPeerRef, so nothing keeps the record alive for the caller.
    // Use it only while cs_main stays held, and look it up again after the lock has been released.
    CNodeSyncState* State(NodeId id) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    const CNodeSyncState* State(NodeId id) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    bool RefuseTxsFrom(const CNode& node) const;

    void Misbehaving(Peer& peer, const std::string& message);
    void MaybePunishNodeForBlock(NodeId nodeid, const BlockValidationState& state, bool from_compact_block,
                                 const std::string& message);
    bool MaybeDiscourageAndDisconnect(CNode& node, Peer& peer);

    void PushNodeVersion(CNode& node, const Peer& peer);
    bool EnableAddressRelay(const CNode& node, Peer& peer);
    void ProcessVersion(CNode& node, Peer& peer, DataStream& recv);
    // Takes no DataStream, unlike ProcessVersion, so a payload sent with this message has no way
    // to reach the handler.
    void ProcessVerack(CNode& node, Peer& peer);
    void ProcessSendTxRcncl(CNode& node, Peer& peer, DataStream& recv);
    void ProcessAddrMessage(CNode& node, Peer& peer, const std::string& msg_type, DataStream& recv,
                            const std::atomic<bool>& interrupt);
    void ProcessGetAddr(CNode& node, Peer& peer);
    void ProcessPong(CNode& node, Peer& peer, DataStream& recv, std::chrono::microseconds time_received);
    void ProcessFeeFilter(Peer& peer, DataStream& recv);
    void ProcessSendVkivinfo(Peer& peer, DataStream& recv);
    void ProcessAskVkivinfo(CNode& node);
    void ProcessPing(CNode& node, DataStream& recv);
    void ProcessSendAddrV2(CNode& node, Peer& peer);
    void ProcessWtxidRelay(CNode& node, Peer& peer);
    void ProcessSendCmpct(CNode& node, DataStream& recv);
    void ProcessBlockTxn(CNode& node, Peer& peer, DataStream& recv);

    /** A received message as its handler sees it. */
    struct ReceivedMessage {
        // All members except time_received are references to the caller's objects, so a handler
        // must not keep the bundle beyond its call. Reading from recv consumes the payload for
        // everyone who holds that stream.
        CNode& node;
        Peer& peer;
        const std::string& type;
        DataStream& recv;
        std::chrono::microseconds time_received;
        const std::atomic<bool>& interrupt;
    };
    /** How far the handshake must have come before a message type is handled: any time (version),
     *  once the peer's version is known (the handshake's own messages), or after verack. */
    enum class HandshakeStage { ANY, AFTER_VERSION, AFTER_VERACK };
    // One entry of the dispatch table. The handler is a plain function pointer that gets the
    // manager as an argument, so a captureless lambda fits and the table can be static, shared by
    // all instances. The type pointer is not owned, so it must point to text that lives as long as
    // the entry, such as a literal.
    struct MessageHandler {
        const char* type;
        HandshakeStage stage;
        void (*handle)(PeerManagerImpl& peerman, const ReceivedMessage& msg);
    };
    /** The handler of a message type, or null for a type this node does not handle. */
    static const MessageHandler* FindMessageHandler(const std::string& msg_type);

    void AddAddressKnown(Peer& peer, const CAddress& addr);
    void PushAddress(Peer& peer, const CAddress& addr);
    void ForwardAddress(NodeId originator, const CAddress& addr, bool reachable);
    // The time is passed in rather than read here, so one send pass can use a single clock reading
    // for this step, the ping and the fee filter.
    void MaybeSendAddresses(CNode& node, Peer& peer, std::chrono::microseconds now);
    void MaybeSendPing(CNode& node, Peer& peer, std::chrono::microseconds now);
    void MaybeAnnounceFeeFilter(CNode& node, Peer& peer, std::chrono::microseconds now);

    /** Sends the vector as one "inv" or "getdata" each time it reaches max, emptying it. */
    void PushWhenFull(CNode& node, std::vector<CInv>& items, const char* type, size_t max);

    // A named rvalue reference is itself an lvalue, so std::move is needed again to hand the
    // payload on without a copy. The caller must treat its message as used up.
    void Push(CNode& node, CSerializedNetMsg&& msg) { m_conn_manager.PushMessage(&node, std::move(msg)); }

    // Headers exchange
    bool SendGetHeadersIfDue(CNode& node, const CBlockLocator& locator, Peer& peer);
    arith_uint256 HeadersWorkThreshold() const EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    void ProcessGetHeaders(CNode& node, Peer& peer, DataStream& recv);
    void ProcessHeadersPayload(CNode& node, Peer& peer, DataStream& recv);
    void ProcessHeadersMessage(CNode& node, Peer& peer, std::vector<CBlockHeader>&& headers, bool from_compact_block);
    bool CheckHeadersProofAndLinks(Peer& peer, const std::vector<CBlockHeader>& headers);
    void HandleUnconnectingHeaders(CNode& node, Peer& peer, const std::vector<CBlockHeader>& headers);
    bool IsOnBestHeaderOrActiveChain(const CBlockIndex* index) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    // The headers come in by non-const reference, so a caller must not assume that the vector
    // still holds what it passed in.
    bool TryLowWorkHeadersSync(Peer& peer, CNode& node, const CBlockIndex& fork_point, std::vector<CBlockHeader>& headers);
    bool IsContinuationOfLowWorkHeadersSync(Peer& peer, CNode& node, std::vector<CBlockHeader>& headers)
        EXCLUSIVE_LOCKS_REQUIRED(peer.m_low_work_sync_mutex);
    void UpdatePeerStateForReceivedHeaders(CNode& node, Peer& peer, const CBlockIndex& last, bool new_header, bool may_have_more);
    void HeadersDirectFetchBlocks(CNode& node, Peer& peer, const CBlockIndex& last);
    void StartHeadersSyncIfEligible(CNode& node, Peer& peer, CNodeSyncState& state, std::chrono::microseconds now,
                                    bool sync_permitted) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    bool CheckHeadersSyncDeadline(CNode& node, Peer& peer, CNodeSyncState& state, std::chrono::microseconds now)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** The per-item step of a block inv: availability and the headers request candidate. */
    void NoteBlockInv(Peer& peer, const uint256& hash, std::optional<uint256>& candidate) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    void RequestHeadersForBlockInv(CNode& node, Peer& peer, const uint256& candidate) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    void ProcessInv(CNode& node, Peer& peer, DataStream& recv, const std::atomic<bool>& interrupt);

    // Block download
    bool CanFetchDirectly() const EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    void ProcessBlockAvailability(NodeId id) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    // Takes a hash and not an index entry because a peer can announce a block whose header is not
    // known here yet. CNodeSyncState has room for both cases: a bare hash in m_last_unknown_block
    // and an index pointer in m_best_known_block.
    void UpdateBlockAvailability(NodeId id, const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    static bool PeerKnowsHeader(const CNodeSyncState& state, const CBlockIndex& index);
    // The same block can be in flight from several peers, so the count may exceed 1; any nonzero
    // count converts to true.
    bool IsBlockInFlight(const uint256& hash) const EXCLUSIVE_LOCKS_REQUIRED(cs_main) { return mapBlocksInFlight.count(hash); }
    /** With in_flight, a new entry gets a partial block and *in_flight points to the peer's
     *  entry for the block, new or old. */
    bool BlockRequested(NodeId id, const CBlockIndex& index, std::list<BlockInFlight>::iterator* in_flight = nullptr)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    // A hash alone may match requests to several peers; from_peer is there to single out one of
    // them.
    void RemoveBlockRequest(const uint256& hash, std::optional<NodeId> from_peer) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    void FindNextBlocksToDownload(const Peer& peer, unsigned int count, std::vector<const CBlockIndex*>& blocks,
                                  NodeId& staller) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    void TryDownloadingHistoricalBlocks(const Peer& peer, unsigned int count, std::vector<const CBlockIndex*>& blocks,
                                        const CBlockIndex* from_tip, const CBlockIndex* target_block)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    void CollectBlocksToFetch(std::vector<const CBlockIndex*>& blocks, const Peer& peer, CNodeSyncState& state,
                              const CBlockIndex* walk_start, unsigned int count, int window_end, const CChain* chain,
                              NodeId* staller) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    void ProcessBlockPayload(CNode& node, Peer& peer, DataStream& recv);
    void SubmitReceivedBlock(CNode& node, const std::shared_ptr<const CBlock>& block, bool force_processing, bool min_pow_checked);
    /** The stalling and block download timeouts; whether the peer was disconnected. */
    bool CheckBlockDownloadTimeouts(CNode& node, Peer& peer, CNodeSyncState& state, std::chrono::microseconds now)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    void RequestBlocks(Peer& peer, CNodeSyncState& state, bool sync_permitted, std::chrono::microseconds now,
                       std::vector<CInv>& requests) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    // Serving
    void ProcessGetData(CNode& node, Peer& peer, DataStream& recv, const std::atomic<bool>& interrupt);
    // Works on m_getdata_queue, so the caller already holds the peer's m_getdata_mutex. Locking it
    // again in here would deadlock on a non-recursive mutex.
    void ServeGetDataQueue(CNode& node, Peer& peer, const std::atomic<bool>& interrupt)
        EXCLUSIVE_LOCKS_REQUIRED(peer.m_getdata_mutex);
    void ProcessGetBlockData(CNode& node, Peer& peer, const CInv& inv);
    bool MayServeBlock(const CBlockIndex& index) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    void ProcessGetBlocks(CNode& node, Peer& peer, DataStream& recv);

    // Announcements
    void MaybeSendSendHeaders(CNode& node, Peer& peer);
    void AnnounceBlocks(CNode& node, Peer& peer, CNodeSyncState& state) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    // Compact blocks
    void MaybeSetPeerAsAnnouncingHeaderAndIDs(NodeId nodeid) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    bool IsBlockRequestedFromOutbound(const uint256& hash) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    void ProcessCompactBlock(CNode& node, Peer& peer, DataStream& recv);
    void ProcessCompactBlockTxns(CNode& node, Peer& peer, const BlockTxnResponse& response);
    void ProcessGetBlockTxn(CNode& node, Peer& peer, DataStream& recv);
    void AnswerBlockTxnRequest(CNode& node, Peer& peer, const CBlock& block, const BlockTxnRequest& request);
    /** The getdata item for the block, full with witness as far as the peer takes witness. */
    CInv FullBlockRequest(const Peer& peer, const uint256& hash) const { return CInv{MSG_BLOCK | BlockFetchFlags(peer), hash}; }

    // Bloom filters
    /** Whether the peer was offered bloom filtering; disconnects it otherwise. */
    bool OffersBloom(CNode& node, const Peer& peer, const char* type);
    void ProcessFilterLoad(CNode& node, Peer& peer, DataStream& recv);
    void ProcessFilterAdd(CNode& node, Peer& peer, DataStream& recv);
    void ProcessFilterClear(CNode& node, Peer& peer);

    // Block filters
    /** The checks every filter request passes; false when it is not answered. */
    bool PrepareBlockFilterRequest(CNode& node, Peer& peer, BlockFilterType filter_type, uint32_t start_height,
                                   const uint256& stop_hash, uint32_t max_height_diff, const CBlockIndex*& stop_index,
                                   BlockFilterIndex*& filter_index);
    // The first four fields describe the request and the last two what it was resolved to,
    // matching the out parameters of PrepareBlockFilterRequest. The defaults, INVALID and null,
    // keep an unfilled request from passing for a resolved one. Neither pointer is owned.
    struct RangeFilterRequest {
        uint8_t type_byte{0};
        BlockFilterType filter_type{BlockFilterType::INVALID};
        uint32_t start_height{0};
        uint256 stop_hash;
        const CBlockIndex* stop_index{nullptr};
        BlockFilterIndex* filter_index{nullptr};
    };
    /** Reads a getcfilters or getcfheaders request; nothing when it is not answered. */
    std::optional<RangeFilterRequest> ReadRangeFilterRequest(CNode& node, Peer& peer, DataStream& recv, uint32_t max_height_diff);
    void ProcessGetCFilters(CNode& node, Peer& peer, DataStream& recv);
    void ProcessGetCFHeaders(CNode& node, Peer& peer, DataStream& recv);
    void ProcessGetCFCheckPt(CNode& node, Peer& peer, DataStream& recv);

    // Stale tip and eviction
    void ConsiderEviction(CNode& node, Peer& peer, std::chrono::seconds now) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    void EvictExtraOutboundPeers(std::chrono::seconds now) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    bool TipMayBeStale() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    // Transaction relay
    bool IsTxAlreadyKnown(const GenTxid& gtxid, bool with_reconsiderable) EXCLUSIVE_LOCKS_REQUIRED(cs_main, m_txdownload_mutex);
    void MarkTxKnown(Peer& peer, const uint256& hash);
    void RecordTxAnnouncement(const CNode& node, const GenTxid& gtxid, std::chrono::microseconds now)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main, m_txdownload_mutex);
    void ProcessTx(CNode& node, Peer& peer, DataStream& recv);
    void ProcessNotFound(CNode& node, DataStream& recv);
    void ProcessMempoolRequest(CNode& node, Peer& peer);
    /** Reconsiders at most one of the peer's due orphans; whether one was decided. */
    bool ProcessOrphanTx(Peer& peer);
    void HandleOrphan(const CNode& node, Peer& peer, const CTransactionRef& tx) EXCLUSIVE_LOCKS_REQUIRED(cs_main, m_txdownload_mutex);
    void ProcessValidTx(NodeId sender, const CTransactionRef& tx, const std::list<CTransactionRef>& replaced)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main, m_txdownload_mutex);
    void ProcessInvalidTx(NodeId sender, const CTransactionRef& tx, const TxValidationState& state, bool keep_for_compact)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main, m_txdownload_mutex);
    /** Tries the parent with one orphan child of it as a package. */
    void TryParentChildPackage(const CTransactionRef& parent, NodeId sender) EXCLUSIVE_LOCKS_REQUIRED(cs_main, m_txdownload_mutex);
    // In a returned package the parent has to be at index 0 and the child at index 1, with
    // m_sender_ids in the same order, because ParentChildPackage::ToString reads both vectors by
    // those positions.
    std::optional<ParentChildPackage> FindParentChildPackage(const CTransactionRef& parent, NodeId sender)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main, m_txdownload_mutex);
    void HandlePackageResult(const ParentChildPackage& package, const PackageMempoolAcceptResult& result)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main, m_txdownload_mutex);
    void KeepExtraTxForReconstruction(const CTransactionRef& tx);
    std::chrono::microseconds NextInboundAnnounceTime(std::chrono::microseconds now, std::chrono::microseconds mean);
    void AnnounceTransactions(CNode& node, Peer& peer, std::vector<CInv>& inv, std::chrono::microseconds now)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    void RequestTransactions(CNode& node, Peer& peer, std::vector<CInv>& requests, std::chrono::microseconds now)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main, m_txdownload_mutex);
    void ReattemptInitialBroadcast(CScheduler& scheduler);


    // Members are initialised in declaration order, whatever order the constructor lists them in,
    // so this generator is ready for any later member that is built from it. Moving it down would
    // break that.
    FastRandomContext m_random;
    FeeFilterRounder m_feefilter_rounder;
    const CChainParams& m_chain_params;
    CConnman& m_conn_manager;
    AddrMan& m_addr_manager;
    BanMan* const m_ban_manager;
    ChainstateManager& m_chainman;
    CTxMemPool& m_pool;
    // Covers the request tracker, the three transaction filters and the orphanage together, so a
    // transaction moving from one to another is never seen half moved by a thread holding the
    // lock. It is mutable so that const methods can lock it.
    mutable Mutex m_txdownload_mutex;
    TxRequestTracker m_txrequest GUARDED_BY(m_txdownload_mutex);
    std::unique_ptr<TxReconciliationTracker> m_reconciliation;
    // -1 means that no best block has been set yet.
    std::atomic<int> m_tip_height{-1};
    std::atomic<std::chrono::seconds> m_tip_time{0s};
    node::Warnings& m_node_warnings;
    TimeOffsets m_outbound_offsets;
    const Options m_config;

    mutable Mutex m_peer_map_mutex;
    // The mutex protects the map, not the Peers in it. It need be held only long enough to copy a
    // shared pointer out.
    std::map<NodeId, PeerRef> m_peers GUARDED_BY(m_peer_map_mutex);
    // Records are stored by value, and a std::map does not move its elements, so a pointer to one
    // survives insertion and removal of other peers. Removing the peer's own entry ends it.
    std::map<NodeId, CNodeSyncState> m_sync_states GUARDED_BY(cs_main);
    int m_sync_started_count GUARDED_BY(cs_main){0};
    // Atomic and free of cs_main, like the per-peer flag m_wtxid_relay_on, which is also an
    // atomic.
    std::atomic<int> m_wtxid_relay_peers{0};
    int m_outbound_peers_with_protect_from_disconnect GUARDED_BY(cs_main){0};
    int m_num_preferred_download_peers GUARDED_BY(cs_main){0};
    // Maps a block hash to each peer it was requested from, with an iterator into that peer's
    // m_blocks_in_flight. If peers 3 and 7 both fetch one block, the hash has two entries. List
    // iterators survive changes to other elements, but erasing the list element invalidates the
    // one stored here, so both sides must be removed together, and a peer's entries here must go
    // before its CNodeSyncState does.
    std::multimap<uint256, std::pair<NodeId, std::list<BlockInFlight>::iterator>> mapBlocksInFlight GUARDED_BY(cs_main);
    int m_peers_downloading_from GUARDED_BY(cs_main){0};
    mutable Mutex m_presync_mutex;
    std::map<NodeId, PresyncProgress> m_presync_stats GUARDED_BY(m_presync_mutex);
    // Starts at -1, for no peer. It shares a mutex with m_presync_stats so that both can change in
    // one step; otherwise it could name a peer whose entry has already been removed.
    NodeId m_presync_best_peer GUARDED_BY(m_presync_mutex){-1};
    std::atomic<bool> m_presync_signal{false};
    uint256 m_last_inv_sync_block;
    // Holds one source per block, unlike mapBlocksInFlight: emplace for a hash already present
    // keeps the first peer, while assignment through operator[] replaces it.
    std::map<uint256, std::pair<NodeId, bool>> m_block_sources GUARDED_BY(cs_main);
    std::atomic<std::chrono::seconds> m_stall_timeout{STALL_TIMEOUT_MIN};
    std::atomic<std::chrono::seconds> m_tip_update_time{0s};
    std::chrono::seconds m_next_stale_check GUARDED_BY(cs_main){0};
    bool m_initial_sync_done GUARDED_BY(cs_main){false};
    // A single value for the whole manager, whereas each PeerTxRelay has its own
    // m_next_announce_time.
    std::atomic<std::chrono::microseconds> m_next_inbound_inv{0us};
    // This filter and the two below start as null pointers and can be built by MadeFilter on first
    // use, so code that reads one directly must allow for null.
    std::unique_ptr<CRollingBloomFilter> m_rejects_filter GUARDED_BY(m_txdownload_mutex);
    std::unique_ptr<CRollingBloomFilter> m_reconsiderable_filter GUARDED_BY(m_txdownload_mutex);
    std::unique_ptr<CRollingBloomFilter> m_confirmed_filter GUARDED_BY(m_txdownload_mutex);
    TxOrphanage m_orphanage GUARDED_BY(m_txdownload_mutex);
    std::vector<CTransactionRef> m_extra_txs;
    // A position within m_extra_txs, so it has to be brought back in range whenever that vector
    // shrinks or is cleared.
    size_t m_extra_txs_pos{0};

    // Holds ids and not pointers, so an entry can outlast its connection; each id must be looked
    // up again before use, and the lookup may find nothing.
    std::list<NodeId> m_hb_compact_peers GUARDED_BY(cs_main);
    size_t m_compact_messages_built GUARDED_BY(cs_main){0};
    int m_highest_hb_announce GUARDED_BY(cs_main){0};
    /** The latest block that passed the checks on the tip; taken after cs_main, never before it. */
    mutable Mutex m_latest_block_mutex;
    // The hash, the block, its compact form and its transaction map describe one block and must be
    // replaced under a single hold of the mutex, or a reader could match the new hash with the old
    // block.
    uint256 m_latest_block_hash GUARDED_BY(m_latest_block_mutex);
    // Shared and const, so a reader can copy the pointer under the lock, release it and then
    // serialize the block while a newer one takes its place here.
    std::shared_ptr<const CBlock> m_latest_block GUARDED_BY(m_latest_block_mutex);
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> m_latest_compact_block GUARDED_BY(m_latest_block_mutex);
    /** Its transactions under txid and wtxid. */
    std::map<uint256, CTransactionRef> m_latest_block_txs GUARDED_BY(m_latest_block_mutex);
};
} // namespace net_processing

#endif // VORLENT_NET_PROCESSING_PEERMAN_IMPL_H
