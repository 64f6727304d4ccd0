#include <net_processing.h>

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

using namespace std::chrono_literals;

namespace {

/** The final message of the retired alert system, sent as is to peers of old versions. */
constexpr const char* ALERT_PAYLOAD_HEX{
    "5f010000000000000000000000ffffff7f00000000ffffff7ffeffff7f01ffffff7f00000000ffffff7f00ffffff7f002e555247454e543a2041"
    "6c6572742073797374656d20726574697265642c20757067726164652072657175697265640046304402202566f0512ccc31f2524ee8bc12e9"
    "6827179f72d32cd709b7b320107f3ecacadd02205f30cb5baebaa953437aa0d5eae2aaaf47243189be863b0c9169b1546d6e04bc"};

/** The compact block version we announce and accept. */
constexpr uint64_t CMPCTBLOCKS_VERSION{2};
/** An outbound tip older than this many spacings calls for full block history. */
constexpr int64_t NODE_NETWORK_LIMITED_MIN_BLOCKS{144};
/** Address timestamps at or below this are bad. */
constexpr int64_t ADDR_TIME_FLOOR{100000000};
constexpr std::chrono::seconds ADDR_FUTURE_TOLERANCE{10 * 60};
constexpr std::chrono::seconds ADDR_BAD_TIME_AGE{5 * 24 * 60 * 60};
constexpr std::chrono::seconds ADDR_FRESH{10 * 60};
constexpr size_t ADDR_FORWARD_MAX{10};
constexpr uint64_t ADDR_ROTATION_SECONDS{24 * 60 * 60};
constexpr std::chrono::seconds ADDR_PENALTY{2 * 60 * 60};
constexpr double MAX_ADDR_PROCESSING_TOKEN_BUCKET{1000};
constexpr double MAX_ADDR_RATE_PER_SECOND{0.1};
constexpr size_t MAX_PCT_ADDR_TO_SEND{23};
constexpr auto AVG_ADDRESS_BROADCAST_INTERVAL{30s};
constexpr auto AVG_LOCAL_ADDRESS_BROADCAST_INTERVAL{24h};
constexpr auto AVG_FEEFILTER_BROADCAST_INTERVAL{10min};
constexpr auto MAX_FEEFILTER_CHANGE_DELAY{5min};
constexpr size_t ADDR_QUEUE_KEPT_CAPACITY{40};
/** The least number of entries an inventory vector is reserved for. */
constexpr size_t INVENTORY_RESERVE{35};

// Headers exchange.
constexpr unsigned int HEADERS_PER_MESSAGE_MAX{2000};
constexpr unsigned int LOCATOR_HASHES_MAX{101};
constexpr auto GETHEADERS_RESEND_INTERVAL{2min};
/** The work threshold lies this many of the tip's block proofs below the tip. */
constexpr int THRESHOLD_TIP_BUFFER{144};
constexpr auto INITIAL_HEADERS_DEADLINE_BASE{15min};
constexpr auto INITIAL_HEADERS_DEADLINE_PER_HEADER{1ms};
/** A best header newer than this lets every peer sync headers and disarms the deadline. */
constexpr auto RECENT_BEST_HEADER{24h};
/** Blocks are fetched directly while the tip is younger than this many spacings. */
constexpr int DIRECT_FETCH_SPACINGS{20};

// Block download.
constexpr int MAX_BLOCKS_IN_TRANSIT_PER_PEER{16};
constexpr int BLOCK_DOWNLOAD_WINDOW{1024};
constexpr unsigned int DOWNLOAD_WALK_STEP{128};
/** Peers offering recent blocks only are not asked for blocks this deep below their best. */
constexpr int NETWORK_LIMITED_DOWNLOAD_DEPTH{286};
constexpr auto STALL_TIMEOUT_MIN{2s};
constexpr auto STALL_TIMEOUT_MAX{64s};

// Serving.
constexpr int64_t STALE_BLOCK_SERVE_AGE{30 * 24 * 60 * 60};
constexpr int64_t HISTORICAL_BLOCK_AGE{7 * 24 * 60 * 60};
constexpr int NETWORK_LIMITED_SERVE_DEPTH{290};
constexpr int MAX_GETBLOCKS_INVS{500};

// Announcements.
constexpr int MAX_BLOCKS_TO_ANNOUNCE{8};

// Compact blocks.
constexpr size_t MAX_HB_COMPACT_PEERS{3};
constexpr size_t MAX_COMPACT_DOWNLOADS_PER_BLOCK{3};
/** Compact blocks are worked on at most this far above the tip. */
constexpr int COMPACT_BLOCK_TIP_DISTANCE{2};
/** getdata type 4 is answered compact at most this far below the tip. */
constexpr int MAX_CMPCTBLOCK_DEPTH{5};
constexpr int MAX_BLOCKTXN_SERVE_DEPTH{10};
/** Compact blocks are pushed only to peers of at least this common version. */
constexpr int COMPACT_PUSH_VERSION{70015};

// Stale tip and eviction.
constexpr auto EXTRA_PEER_CHECK_INTERVAL{45s};
constexpr std::chrono::seconds STALE_CHECK_INTERVAL{600};
constexpr int STALE_TIP_SPACINGS{3};
constexpr std::chrono::seconds MINIMUM_CONNECT_TIME{30};
constexpr std::chrono::seconds CHAIN_SYNC_TIMEOUT{1200};
constexpr std::chrono::seconds HEADERS_RESPONSE_TIME{120};
constexpr int MAX_OUTBOUND_PEERS_TO_PROTECT{4};

// Transaction relay.
/** A peer's announcements in the tracker at which further ones are dropped. */
constexpr size_t MAX_PEER_TX_ANNOUNCEMENTS{5000};
/** Requests in flight from a peer at which it counts as overloaded. */
constexpr size_t MAX_PEER_TX_REQUEST_IN_FLIGHT{100};
constexpr auto NONPREF_PEER_TX_DELAY{2s};
/** Gives wtxid announcers the first chance while any peer relays by wtxid. */
constexpr auto TXID_RELAY_DELAY{2s};
constexpr auto OVERLOADED_PEER_TX_DELAY{2s};
/** How long a transaction request stays in flight. */
constexpr auto GETDATA_TX_INTERVAL{60s};
/** The most items of a "notfound" that is looked at: a full request and some slack. */
constexpr size_t MAX_NOTFOUND_ITEMS{5000 + 16};
/** Rejected transactions below this heap usage are kept for block reconstruction. */
constexpr size_t MAX_EXTRA_TX_HEAP_USAGE{100000};
constexpr unsigned int REJECTS_FILTER_ENTRIES{120000};
constexpr unsigned int CONFIRMED_FILTER_ENTRIES{48000};
constexpr double TX_FILTER_FP_RATE{0.000001};
constexpr auto INBOUND_INVENTORY_BROADCAST_INTERVAL{5s};
constexpr auto OUTBOUND_INVENTORY_BROADCAST_INTERVAL{2s};
/** Announcements per occasion below 1,000 queued; 5 more for each full 1,000; at most 1,000. */
constexpr size_t INVENTORY_BROADCAST_TARGET{35};
constexpr size_t INVENTORY_BROADCAST_PER_THOUSAND{5};
constexpr size_t INVENTORY_BROADCAST_MAX{1000};
constexpr std::chrono::milliseconds REBROADCAST_BASE{10min};
constexpr uint64_t REBROADCAST_SPREAD_MS{5 * 60 * 1000};

/** Transaction-relay state of a peer we relay transactions with. */
struct PeerTxRelay {
    mutable RecursiveMutex m_filter_mutex;
    bool m_txs_wanted GUARDED_BY(m_filter_mutex){false};
    std::unique_ptr<CBloomFilter> m_filter GUARDED_BY(m_filter_mutex);
    mutable RecursiveMutex m_announce_mutex;
    /** Hashes the peer announced to us or we to it. */
    CRollingBloomFilter m_known_txs GUARDED_BY(m_announce_mutex){50000, 0.000001};
    /** Still to announce: wtxids for a peer relaying by wtxid, txids otherwise. */
    std::set<uint256> m_txs_to_announce GUARDED_BY(m_announce_mutex);
    bool m_mempool_wanted GUARDED_BY(m_announce_mutex){false};
    /** 0 until the first send pass after the handshake. */
    std::chrono::microseconds m_next_announce_time GUARDED_BY(m_announce_mutex){0};
    uint64_t m_last_announce_sequence{1};
    std::atomic<CAmount> m_feefilter_received{0};
};

/** One connection's message-processing state, shared by pointer. */
struct Peer {
    Peer(NodeId id, ServiceFlags offered) : m_id{id}, m_offered_services{offered} {}

    const NodeId m_id;
    const ServiceFlags m_offered_services;
    std::atomic<ServiceFlags> m_peer_services{NODE_NONE};

    Mutex m_discourage_mutex;
    bool m_discourage_pending GUARDED_BY(m_discourage_mutex){false};

    Mutex m_block_announce_mutex;
    std::vector<uint256> m_blocks_to_inv GUARDED_BY(m_block_announce_mutex);
    std::vector<uint256> m_blocks_to_headers GUARDED_BY(m_block_announce_mutex);
    uint256 m_continuation_hash GUARDED_BY(m_block_announce_mutex);

    bool m_version_sent{false};
    std::atomic<int> m_start_height{-1};
    std::atomic<uint64_t> m_ping_nonce{0};
    std::atomic<std::chrono::microseconds> m_ping_start_time{0us};
    std::atomic<bool> m_ping_requested{false};
    std::atomic<bool> m_wtxid_relay_on{false};
    CAmount m_feefilter_sent{0};
    std::chrono::microseconds m_next_feefilter_time{0};

    std::vector<CAddress> m_addrs_to_announce;
    std::unique_ptr<CRollingBloomFilter> m_addr_known;
    std::atomic<bool> m_addr_relay_on{false};
    bool m_getaddr_pending{false};
    Mutex m_addr_timers_mutex;
    std::chrono::microseconds m_next_addr_time GUARDED_BY(m_addr_timers_mutex){0};
    std::chrono::microseconds m_next_self_addr_time GUARDED_BY(m_addr_timers_mutex){0};
    std::atomic<bool> m_addrv2_wanted{false};
    bool m_getaddr_seen{false};
    double m_addr_tokens{1.0};
    std::chrono::microseconds m_addr_tokens_time{GetTime<std::chrono::microseconds>()};
    std::atomic<uint64_t> m_addrs_dropped{0};
    std::atomic<uint64_t> m_addrs_accepted{0};

    bool m_inv_getheaders_before_sync{false};
    Mutex m_low_work_sync_mutex;
    std::unique_ptr<HeadersSyncState> m_low_work_sync GUARDED_BY(m_low_work_sync_mutex);
    Mutex m_getdata_mutex;
    std::deque<CInv> m_getdata_queue GUARDED_BY(m_getdata_mutex);
    std::chrono::microseconds m_last_getheaders_time{0};
    std::atomic<bool> m_sendheaders_sent{false};
    std::chrono::microseconds m_headers_timeout{0};
    bool m_wants_headers{false};
    std::atomic<std::chrono::seconds> m_clock_offset{0s};

    Mutex m_info_text_mutex;
    std::string m_info_text GUARDED_BY(m_info_text_mutex);

    PeerTxRelay* MakeTxRelayState()
    {
        const std::lock_guard lock{m_tx_relay_state_mutex};
        assert(!m_tx_relay_state);
        m_tx_relay_state = std::make_unique<PeerTxRelay>();
        return m_tx_relay_state.get();
    }
    PeerTxRelay* TxRelayState()
    {
        const std::lock_guard lock{m_tx_relay_state_mutex};
        return m_tx_relay_state.get();
    }

private:
    Mutex m_tx_relay_state_mutex;
    std::unique_ptr<PeerTxRelay> m_tx_relay_state GUARDED_BY(m_tx_relay_state_mutex);
};

using PeerRef = std::shared_ptr<Peer>;

struct ChainSyncWatch {
    std::chrono::seconds m_deadline{0};
    const CBlockIndex* m_work_header{nullptr};
    bool m_getheaders_sent{false};
    bool m_protected{false};
};

struct BlockInFlight {
    const CBlockIndex* m_block{nullptr};
    /** A block being rebuilt from the peer's cmpctblock. */
    std::unique_ptr<PartiallyDownloadedBlock> m_partial_block{};
};

/** A peer's low-work sync progress: its work and, only while in presync, the height and time
 *  of its last header. Compared by work first; at equal work the pair ranks above none. */
using PresyncProgress = std::pair<arith_uint256, std::optional<std::pair<int64_t, uint32_t>>>;

/** A connection's block-sync state, all under cs_main. */
struct CNodeSyncState {
    explicit CNodeSyncState(bool inbound) : m_inbound{inbound} {}
    const CBlockIndex* m_best_known_block{nullptr};
    uint256 m_last_unknown_block;
    const CBlockIndex* m_last_common_block{nullptr};
    const CBlockIndex* m_best_header_sent{nullptr};
    bool m_sync_started{false};
    std::chrono::microseconds m_stall_start{0};
    std::list<BlockInFlight> m_blocks_in_flight;
    std::chrono::microseconds m_download_start{0};
    bool m_preferred_download{false};
    bool m_wants_hb_compact{false};
    bool m_provides_compact{false};
    ChainSyncWatch m_chain_sync;
    int64_t m_last_block_announce{0};
    const bool m_inbound;
};

NodeSeconds NowSeconds() { return NodeSeconds{GetTime<std::chrono::seconds>()}; }

template <typename... Args>
CSerializedNetMsg MakeMsg(std::string type, const Args&... args)
{
    CSerializedNetMsg msg;
    msg.m_type = std::move(type);
    ByteVectorWriter writer{msg.m_data, 0};
    ((writer << args), ...);
    return msg;
}

bool PeerOffersBlocks(const Peer& peer) { return peer.m_peer_services.load() & (NODE_NETWORK | NODE_NETWORK_LIMITED); }
bool PeerOffersRecentBlocksOnly(const Peer& peer)
{
    const ServiceFlags services{peer.m_peer_services.load()};
    return (services & NODE_NETWORK_LIMITED) && !(services & NODE_NETWORK);
}
bool PeerOffersWitness(const Peer& peer) { return peer.m_peer_services.load() & NODE_WITNESS; }
uint32_t BlockFetchFlags(const Peer& peer) { return PeerOffersWitness(peer) ? MSG_WITNESS_FLAG : 0; }

/** The successor of an entry of the chain, or null at the tip. */
const CBlockIndex* NextInChain(const CChain& chain, const CBlockIndex* index)
{
    return chain.Contains(index) ? chain[index->nHeight + 1] : nullptr;
}

/** Reads a locator and a stop hash; false, with the peer marked for disconnection, when the
 *  locator is longer than any honest peer sends. */
bool ReadLocatorRequest(CNode& node, DataStream& recv, const char* type, CBlockLocator& locator, uint256& stop)
{
    recv >> locator >> stop;
    if (locator.vHave.size() <= LOCATOR_HASHES_MAX) return true;
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "%s locator size %lld > %d, disconnect peer=%d\n", type,
                       static_cast<long long>(locator.vHave.size()), LOCATOR_HASHES_MAX, node.GetId());
    node.m_disconnect_requested = true;
    return false;
}

/** A "headers" message: each header followed by a transaction count of 0. */
CSerializedNetMsg MakeHeadersMsg(const std::vector<CBlockHeader>& headers)
{
    CSerializedNetMsg msg;
    msg.m_type = NetMsgType::HEADERS;
    msg.m_data.reserve(1 + headers.size() * 81);
    ByteVectorWriter writer{msg.m_data, 0};
    WriteCompactSize(writer, headers.size());
    for (const CBlockHeader& header : headers) writer << header << uint8_t{0};
    return msg;
}

/** One parent and one child to validate together, with the peers that sent them. */
struct ParentChildPackage {
    Package m_txs;
    std::vector<NodeId> m_sender_ids;

    std::string ToString() const
    {
        return strprintf("parent %s (wtxid=%s, sender=%d) + child %s (wtxid=%s, sender=%d)", m_txs[0]->GetHash().ToString(),
                         m_txs[0]->GetWitnessHash().ToString(), m_sender_ids[0], m_txs[1]->GetHash().ToString(),
                         m_txs[1]->GetWitnessHash().ToString(), m_sender_ids[1]);
    }
};

bool FilterHas(const std::unique_ptr<CRollingBloomFilter>& filter, const uint256& hash) { return filter && filter->contains(hash); }

/** The filter, made on first use. */
CRollingBloomFilter& MadeFilter(std::unique_ptr<CRollingBloomFilter>& filter, unsigned int entries)
{
    if (!filter) filter = std::make_unique<CRollingBloomFilter>(entries, TX_FILTER_FP_RATE);
    return *filter;
}

/** A delay uniform in [0, 5 min) by rejection over 19 bits, after the 10-minute base. */
std::chrono::milliseconds RebroadcastDelay()
{
    FastRandomContext rng;
    uint64_t spread;
    do {
        spread = rng.RandomBits(19);
    } while (spread >= REBROADCAST_SPREAD_MS);
    return REBROADCAST_BASE + std::chrono::milliseconds{spread};
}

/** " peeraddr=<address>" when addresses are logged, else nothing. */
std::string PeerAddrSuffix(const CNode& node) { return fLogIPs ? " peeraddr=" + node.m_addr.ToStringAddrPort() : ""; }

class PeerManagerImpl final : public PeerManager
{
public:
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
        m_tip_height = height;
        m_tip_time = time;
    }
    void UnitTestMisbehaving(NodeId peer_id) override
    {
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
        const std::lock_guard lock{peer->m_block_announce_mutex};
        peer->m_blocks_to_inv.push_back(hash);
    }
    void TestSetStallTimeout(std::chrono::seconds timeout) override { m_stall_timeout = timeout; }
    TxDownloadView TestTxDownload(NodeId peer_id, const uint256& hash) const override;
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
    PeerRef GetPeerRef(NodeId id) const;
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
    void ProcessVerack(CNode& node, Peer& peer);
    void ProcessSendTxRcncl(CNode& node, Peer& peer, DataStream& recv);
    void ProcessAddrMessage(CNode& node, Peer& peer, const std::string& msg_type, DataStream& recv,
                            const std::atomic<bool>& interrupt);
    void ProcessGetAddr(CNode& node, Peer& peer);
    void ProcessPong(CNode& node, Peer& peer, DataStream& recv, std::chrono::microseconds time_received);
    void ProcessFeeFilter(Peer& peer, DataStream& recv);
    void ProcessSendVkivinfo(Peer& peer, DataStream& recv);

    void AddAddressKnown(Peer& peer, const CAddress& addr);
    void PushAddress(Peer& peer, const CAddress& addr);
    void ForwardAddress(NodeId originator, const CAddress& addr, bool reachable);
    void MaybeSendAddresses(CNode& node, Peer& peer, std::chrono::microseconds now);
    void MaybeSendPing(CNode& node, Peer& peer, std::chrono::microseconds now);
    void MaybeAnnounceFeeFilter(CNode& node, Peer& peer, std::chrono::microseconds now);

    /** Sends the vector as one "inv" or "getdata" each time it reaches max, emptying it. */
    void PushWhenFull(CNode& node, std::vector<CInv>& items, const char* type, size_t max);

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
    void UpdateBlockAvailability(NodeId id, const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    static bool PeerKnowsHeader(const CNodeSyncState& state, const CBlockIndex& index);
    bool IsBlockInFlight(const uint256& hash) const EXCLUSIVE_LOCKS_REQUIRED(cs_main) { return mapBlocksInFlight.count(hash); }
    /** With in_flight, a new entry gets a partial block and *in_flight points to the peer's
     *  entry for the block, new or old. */
    bool BlockRequested(NodeId id, const CBlockIndex& index, std::list<BlockInFlight>::iterator* in_flight = nullptr)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main);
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


    FastRandomContext m_random;
    FeeFilterRounder m_feefilter_rounder;
    const CChainParams& m_chain_params;
    CConnman& m_conn_manager;
    AddrMan& m_addr_manager;
    BanMan* const m_ban_manager;
    ChainstateManager& m_chainman;
    CTxMemPool& m_pool;
    mutable Mutex m_txdownload_mutex;
    TxRequestTracker m_txrequest GUARDED_BY(m_txdownload_mutex);
    std::unique_ptr<TxReconciliationTracker> m_reconciliation;
    std::atomic<int> m_tip_height{-1};
    std::atomic<std::chrono::seconds> m_tip_time{0s};
    node::Warnings& m_node_warnings;
    TimeOffsets m_outbound_offsets;
    const Options m_config;

    mutable Mutex m_peer_map_mutex;
    std::map<NodeId, PeerRef> m_peers GUARDED_BY(m_peer_map_mutex);
    std::map<NodeId, CNodeSyncState> m_sync_states GUARDED_BY(cs_main);
    int m_sync_started_count GUARDED_BY(cs_main){0};
    std::atomic<int> m_wtxid_relay_peers{0};
    int m_outbound_peers_with_protect_from_disconnect GUARDED_BY(cs_main){0};
    int m_num_preferred_download_peers GUARDED_BY(cs_main){0};
    std::multimap<uint256, std::pair<NodeId, std::list<BlockInFlight>::iterator>> mapBlocksInFlight GUARDED_BY(cs_main);
    int m_peers_downloading_from GUARDED_BY(cs_main){0};
    mutable Mutex m_presync_mutex;
    std::map<NodeId, PresyncProgress> m_presync_stats GUARDED_BY(m_presync_mutex);
    NodeId m_presync_best_peer GUARDED_BY(m_presync_mutex){-1};
    std::atomic<bool> m_presync_signal{false};
    uint256 m_last_inv_sync_block;
    std::map<uint256, std::pair<NodeId, bool>> m_block_sources GUARDED_BY(cs_main);
    std::atomic<std::chrono::seconds> m_stall_timeout{STALL_TIMEOUT_MIN};
    std::atomic<std::chrono::seconds> m_tip_update_time{0s};
    std::chrono::seconds m_next_stale_check GUARDED_BY(cs_main){0};
    bool m_initial_sync_done GUARDED_BY(cs_main){false};
    std::atomic<std::chrono::microseconds> m_next_inbound_inv{0us};
    std::unique_ptr<CRollingBloomFilter> m_rejects_filter GUARDED_BY(m_txdownload_mutex);
    std::unique_ptr<CRollingBloomFilter> m_reconsiderable_filter GUARDED_BY(m_txdownload_mutex);
    std::unique_ptr<CRollingBloomFilter> m_confirmed_filter GUARDED_BY(m_txdownload_mutex);
    TxOrphanage m_orphanage GUARDED_BY(m_txdownload_mutex);
    std::vector<CTransactionRef> m_extra_txs;
    size_t m_extra_txs_pos{0};

    std::list<NodeId> m_hb_compact_peers GUARDED_BY(cs_main);
    size_t m_compact_messages_built GUARDED_BY(cs_main){0};
    int m_highest_hb_announce GUARDED_BY(cs_main){0};
    /** The latest block that passed the checks on the tip; taken after cs_main, never before it. */
    mutable Mutex m_latest_block_mutex;
    uint256 m_latest_block_hash GUARDED_BY(m_latest_block_mutex);
    std::shared_ptr<const CBlock> m_latest_block GUARDED_BY(m_latest_block_mutex);
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> m_latest_compact_block GUARDED_BY(m_latest_block_mutex);
    /** Its transactions under txid and wtxid. */
    std::map<uint256, CTransactionRef> m_latest_block_txs GUARDED_BY(m_latest_block_mutex);
};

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
      m_outbound_offsets{warnings},
      m_config{opts}
{
    if (m_config.tx_reconciliation) m_reconciliation = std::make_unique<TxReconciliationTracker>(TXRECONCILIATION_VERSION);
}

PeerRef PeerManagerImpl::GetPeerRef(NodeId id) const
{
    const std::lock_guard lock{m_peer_map_mutex};
    const auto it = m_peers.find(id);
    return it == m_peers.end() ? nullptr : it->second;
}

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
        const std::lock_guard lock{cs_main};
        m_sync_states.try_emplace(id, node.IsInboundConn());
    }
    {
        const std::lock_guard lock{m_txdownload_mutex};
        assert(m_txrequest.Count(id) == 0);
    }
    if (node.HasPermission(NetPermissionFlags::BloomFilter)) our_services = static_cast<ServiceFlags>(our_services | NODE_BLOOM);
    auto peer = std::make_shared<Peer>(id, our_services);
    const std::lock_guard lock{m_peer_map_mutex};
    m_peers.try_emplace(id, std::move(peer));
}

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
        m_num_preferred_download_peers -= state->m_preferred_download;
        m_peers_downloading_from -= !state->m_blocks_in_flight.empty();
        assert(m_peers_downloading_from >= 0);
        m_outbound_peers_with_protect_from_disconnect -= state->m_chain_sync.m_protected;
        assert(m_outbound_peers_with_protect_from_disconnect >= 0);
        m_sync_states.erase(id);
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
    for (auto& [id, peer] : m_peers) peer->m_ping_requested = true;
}

bool PeerManagerImpl::GetNodeStateStats(NodeId node_id, CNodeStateStats& stats) const
{
    // cs_main is let go before any of the peer's locks is taken.
    {
        const std::lock_guard lock{cs_main};
        const CNodeSyncState* state = State(node_id);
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
    const std::lock_guard lock{peer.m_discourage_mutex};
    const std::string suffix{message.empty() ? "" : ": " + message};
    peer.m_discourage_pending = true;
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Misbehaving: peer=%d%s\n", peer.m_id, suffix);
}

void PeerManagerImpl::MaybePunishNodeForBlock(NodeId nodeid, const BlockValidationState& state, bool from_compact_block,
                                              const std::string& message)
{
    const PeerRef peer{GetPeerRef(nodeid)};
    const auto punish = [&] {
        if (peer) Misbehaving(*peer, message);
    };
    switch (state.GetResult()) {
    case BlockValidationResult::BLOCK_CONSENSUS_FAILURE:
    case BlockValidationResult::BLOCK_COMMITMENT_MISMATCH:
        if (!from_compact_block) return punish();
        break;
    case BlockValidationResult::BLOCK_KNOWN_INVALID: {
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
    if (node.m_addr.IsLocal()) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Warning: disconnecting but not discouraging %s peer %d!\n",
                           node.m_inbound_onion ? "inbound onion" : "local", peer.m_id);
        node.m_disconnect_requested = true;
        return true;
    }
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Disconnecting and discouraging peer %d!\n", peer.m_id);
    if (m_ban_manager) m_ban_manager->Discourage(node.m_addr);
    m_conn_manager.DisconnectNode(static_cast<const CNetAddr&>(node.m_addr));
    return true;
}

// Handshake

void PeerManagerImpl::PushNodeVersion(CNode& node, const Peer& peer)
{
    const ServiceFlags services{peer.m_offered_services};
    const int64_t now{GetTime<std::chrono::seconds>().count()};
    const int height{m_tip_height.load()};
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

bool PeerManagerImpl::EnableAddressRelay(const CNode& node, Peer& peer)
{
    if (node.m_conn_type == ConnectionType::BLOCK_RELAY) return false;
    if (!peer.m_addr_relay_on.exchange(true)) peer.m_addr_known = std::make_unique<CRollingBloomFilter>(5000, 0.001);
    return true;
}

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
    if (time < 0) time = 0;
    if (!node.IsInboundConn()) m_addr_manager.SetServices(node.m_addr, services);
    const ConnectionType type{node.m_conn_type};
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
    uint64_t nonce{1};
    std::string user_agent;
    int32_t start_height{-1};
    bool relay{true};
    if (!recv.empty()) {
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
        if (!m_conn_manager.CheckIncomingNonce(nonce)) {
            LogMessage(VLLog::Level::Info, "connected to self at %s, disconnecting\n", node.m_addr.ToStringAddrPort());
            node.m_disconnect_requested = true;
            return;
        }
        if (addr_me.IsRoutable()) SeenLocal(addr_me);
        PushNodeVersion(node, peer);
    }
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
            const uint64_t salt{m_reconciliation->PreRegisterPeer(node.GetId())};
            Push(node, MakeMsg(NetMsgType::SENDTXRCNCL, TXRECONCILIATION_VERSION, salt));
        }
    }
    Push(node, MakeMsg(NetMsgType::VERACK));
    {
        const std::lock_guard lock{cs_main};
        CNodeSyncState* state = Assert(State(node.GetId()));
        state->m_preferred_download = (!node.IsInboundConn() || node.HasPermission(NetPermissionFlags::NoBan)) &&
                                      type != ConnectionType::ADDR_FETCH &&
                                      (services & (NODE_NETWORK | NODE_NETWORK_LIMITED));
        m_num_preferred_download_peers += state->m_preferred_download;
    }
    if (!node.IsInboundConn()) {
        if (EnableAddressRelay(node, peer)) {
            Push(node, MakeMsg(NetMsgType::GETADDR));
            peer.m_getaddr_pending = true;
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
    peer.m_clock_offset = std::chrono::seconds{time - GetTime<std::chrono::seconds>().count()};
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
    if (m_reconciliation && (!peer.m_wtxid_relay_on || !m_reconciliation->IsPeerRegistered(node.GetId()))) {
        m_reconciliation->ForgetPeer(node.GetId());
    }
    node.m_successfully_connected = true;
}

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

// Addresses

void PeerManagerImpl::AddAddressKnown(Peer& peer, const CAddress& addr)
{
    assert(peer.m_addr_known);
    peer.m_addr_known->insert(addr.GetKey());
}

void PeerManagerImpl::PushAddress(Peer& peer, const CAddress& addr)
{
    assert(peer.m_addr_known);
    const bool can_take{peer.m_addrv2_wanted || addr.IsAddrV1Compatible()};
    if (!addr.IsValid() || peer.m_addr_known->contains(addr.GetKey()) || !can_take) return;
    if (peer.m_addrs_to_announce.size() >= MAX_ADDR_TO_SEND) {
        peer.m_addrs_to_announce[m_random.RandomRange(peer.m_addrs_to_announce.size())] = addr;
    } else {
        peer.m_addrs_to_announce.push_back(addr);
    }
}

void PeerManagerImpl::ForwardAddress(NodeId originator, const CAddress& addr, bool reachable)
{
    const Network net{addr.GetNetwork()};
    if (!reachable && net != NET_IPV4 && net != NET_IPV6 && net != NET_ONION && net != NET_I2P && net != NET_CJDNS) return;
    const uint64_t hash_addr{SaltedServiceHasher{0, 0}(addr)};
    const uint64_t time_addr{(static_cast<uint64_t>(GetTime<std::chrono::seconds>().count()) + hash_addr) / ADDR_ROTATION_SECONDS};
    const CSipHasher hasher{m_conn_manager.GetDeterministicRandomizer(RANDOMIZER_ADDR_RELAY).Write(hash_addr).Write(time_addr)};
    const unsigned int targets{reachable ? 2U : 1U + static_cast<unsigned int>(hasher.Finalize() & 1)};
    std::array<std::pair<uint64_t, Peer*>, 2> best{{{0, nullptr}, {0, nullptr}}};
    assert(targets <= best.size());
    const std::lock_guard lock{m_peer_map_mutex};
    for (auto& [id, peer] : m_peers) {
        if (!peer->m_addr_relay_on || id == originator) continue;
        if (!peer->m_addrv2_wanted && !addr.IsAddrV1Compatible()) continue;
        const uint64_t score{CSipHasher{hasher}.Write(static_cast<uint64_t>(id)).Finalize()};
        for (unsigned int i = 0; i < targets; ++i) {
            if (score > best[i].first) {
                std::copy_backward(best.begin() + i, best.begin() + targets - 1, best.begin() + targets);
                best[i] = {score, peer.get()};
                break;
            }
        }
    }
    for (unsigned int i = 0; i < targets && best[i].first != 0; ++i) PushAddress(*best[i].second, addr);
}

void PeerManagerImpl::ProcessAddrMessage(CNode& node, Peer& peer, const std::string& msg_type, DataStream& recv,
                                         const std::atomic<bool>& interrupt)
{
    std::vector<CAddress> addrs;
    if (msg_type == NetMsgType::ADDRV2) {
        recv >> CAddress::V2_NETWORK(addrs);
    } else {
        recv >> CAddress::V1_NETWORK(addrs);
    }
    if (!EnableAddressRelay(node, peer)) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "ignoring %s message from %s peer=%d\n", msg_type,
                           ConnectionTypeAsString(node.m_conn_type), node.GetId());
        return;
    }
    if (addrs.size() > MAX_ADDR_TO_SEND) {
        Misbehaving(peer, strprintf("%s message size = %u", msg_type, addrs.size()));
        return;
    }
    const auto now_s{GetTime<std::chrono::seconds>()};
    const auto now_us{GetTime<std::chrono::microseconds>()};
    if (peer.m_addr_tokens < MAX_ADDR_PROCESSING_TOKEN_BUCKET) {
        const auto elapsed{std::max(now_us - peer.m_addr_tokens_time, 0us)};
        const double increment{std::chrono::duration<double>(elapsed).count() * MAX_ADDR_RATE_PER_SECOND};
        peer.m_addr_tokens = std::min<double>(peer.m_addr_tokens + increment, MAX_ADDR_PROCESSING_TOKEN_BUCKET);
    }
    peer.m_addr_tokens_time = now_us;
    std::shuffle(addrs.begin(), addrs.end(), m_random);
    std::vector<CAddress> keep;
    uint64_t processed{0};
    uint64_t rate_limited{0};
    for (CAddress& addr : addrs) {
        if (interrupt) return;
        if (peer.m_addr_tokens < 1.0) {
            if (!node.HasPermission(NetPermissionFlags::Addr)) {
                ++rate_limited;
                continue;
            }
        } else {
            peer.m_addr_tokens -= 1.0;
        }
        if (!(addr.nServices & (NODE_NETWORK | NODE_NETWORK_LIMITED))) continue;
        if (addr.nTime <= NodeSeconds{std::chrono::seconds{ADDR_TIME_FLOOR}} || addr.nTime > NodeSeconds{now_s + ADDR_FUTURE_TOLERANCE}) {
            addr.nTime = NodeSeconds{now_s - ADDR_BAD_TIME_AGE};
        }
        AddAddressKnown(peer, addr);
        if (m_ban_manager && (m_ban_manager->IsDiscouraged(addr) || m_ban_manager->IsBanned(addr))) continue;
        ++processed;
        const bool reachable{g_reachable_nets.Contains(addr)};
        if (addr.nTime > NodeSeconds{now_s - ADDR_FRESH} && !peer.m_getaddr_pending && addrs.size() <= ADDR_FORWARD_MAX &&
            addr.IsRoutable()) {
            ForwardAddress(peer.m_id, addr, reachable);
        }
        if (reachable) keep.push_back(addr);
    }
    peer.m_addrs_accepted += processed;
    peer.m_addrs_dropped += rate_limited;
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Received addr: %u addresses (%u processed, %u rate-limited) from peer=%d\n",
                       addrs.size(), processed, rate_limited, node.GetId());
    m_addr_manager.Add(keep, node.m_addr, ADDR_PENALTY);
    if (addrs.size() < MAX_ADDR_TO_SEND) peer.m_getaddr_pending = false;
    if (node.m_conn_type == ConnectionType::ADDR_FETCH && addrs.size() > 1) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "addrfetch connection completed peer=%d; disconnecting\n", node.GetId());
        node.m_disconnect_requested = true;
    }
}

void PeerManagerImpl::ProcessGetAddr(CNode& node, Peer& peer)
{
    if (!node.IsInboundConn()) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Ignoring \"getaddr\" from %s connection. peer=%d\n",
                           ConnectionTypeAsString(node.m_conn_type), node.GetId());
        return;
    }
    // Always succeeds: the connection is inbound.
    EnableAddressRelay(node, peer);
    if (peer.m_getaddr_seen) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Ignoring repeated \"getaddr\". peer=%d\n", node.GetId());
        return;
    }
    peer.m_getaddr_seen = true;
    peer.m_addrs_to_announce.clear();
    const std::vector<CAddress> addrs{node.HasPermission(NetPermissionFlags::Addr)
                                          ? m_conn_manager.GetAddresses(MAX_ADDR_TO_SEND, MAX_PCT_ADDR_TO_SEND, std::nullopt)
                                          : m_conn_manager.GetAddresses(node, MAX_ADDR_TO_SEND, MAX_PCT_ADDR_TO_SEND)};
    for (const CAddress& addr : addrs) PushAddress(peer, addr);
}

void PeerManagerImpl::MaybeSendAddresses(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    if (!peer.m_addr_relay_on) return;
    const std::lock_guard lock{peer.m_addr_timers_mutex};
    if (fListen && !m_chainman.IsInitialBlockDownload() && peer.m_next_self_addr_time < now) {
        // A repeat advertisement must get past the filter that the last one filled.
        if (peer.m_next_self_addr_time != 0us) peer.m_addr_known->reset();
        if (const std::optional<CService> local{GetLocalAddrForPeer(node)}) {
            PushAddress(peer, CAddress(*local, peer.m_offered_services, NowSeconds()));
        }
        peer.m_next_self_addr_time = now + m_random.RandomExponentialDuration(AVG_LOCAL_ADDRESS_BROADCAST_INTERVAL);
    }
    if (peer.m_next_addr_time >= now) return;
    peer.m_next_addr_time = now + m_random.RandomExponentialDuration(AVG_ADDRESS_BROADCAST_INTERVAL);
    auto& queue = peer.m_addrs_to_announce;
    if (queue.size() > MAX_ADDR_TO_SEND) queue.resize(MAX_ADDR_TO_SEND);
    std::erase_if(queue, [&](const CAddress& addr) {
        const std::vector<uint8_t> key{addr.GetKey()};
        if (peer.m_addr_known->contains(key)) return true;
        peer.m_addr_known->insert(key);
        return false;
    });
    if (queue.empty()) return;
    if (peer.m_addrv2_wanted) {
        Push(node, MakeMsg(NetMsgType::ADDRV2, CAddress::V2_NETWORK(queue)));
    } else {
        Push(node, MakeMsg(NetMsgType::ADDR, CAddress::V1_NETWORK(queue)));
    }
    queue.clear();
    if (queue.capacity() > ADDR_QUEUE_KEPT_CAPACITY) queue.shrink_to_fit();
}

// Ping, pong, fee filter

void PeerManagerImpl::MaybeSendPing(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    const auto start{peer.m_ping_start_time.load()};
    if (m_conn_manager.ShouldRunInactivityChecks(node, std::chrono::duration_cast<std::chrono::seconds>(now)) &&
        peer.m_ping_nonce != 0 && now > start + TIMEOUT_INTERVAL) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "ping timeout: %fs peer=%d\n", 0.000001 * (now - start).count(),
                           peer.m_id);
        node.m_disconnect_requested = true;
        return;
    }
    const bool due{peer.m_ping_requested || (peer.m_ping_nonce == 0 && now > start + PING_INTERVAL)};
    if (!due) return;
    uint64_t nonce;
    do {
        nonce = FastRandomContext().Random64();
    } while (nonce == 0);
    peer.m_ping_requested = false;
    peer.m_ping_start_time = now;
    if (node.GetCommonVersion() > PING_NONCE_VERSION) {
        peer.m_ping_nonce = nonce;
        Push(node, MakeMsg(NetMsgType::PING, nonce));
    } else {
        peer.m_ping_nonce = 0;
        Push(node, MakeMsg(NetMsgType::PING));
    }
}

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

void PeerManagerImpl::ProcessFeeFilter(Peer& peer, DataStream& recv)
{
    CAmount fee;
    recv >> fee;
    if (!MoneyRange(fee)) return;
    if (PeerTxRelay* tx_relay = peer.TxRelayState()) tx_relay->m_feefilter_received = fee;
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "received: feefilter of %s from peer=%d\n", CFeeRate{fee}.ToString(),
                       peer.m_id);
}

void PeerManagerImpl::MaybeAnnounceFeeFilter(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    if (m_config.blocks_only || node.GetCommonVersion() < FEEFILTER_VERSION ||
        node.HasPermission(NetPermissionFlags::ForceRelay) || node.m_conn_type == ConnectionType::BLOCK_RELAY) {
        return;
    }
    CAmount current{m_pool.GetMinFee().GetFeePerK()};
    if (m_chainman.IsInitialBlockDownload()) {
        current = MAX_MONEY;
    } else {
        static const CAmount max_filter{m_feefilter_rounder.round(MAX_MONEY)};
        // The filter of the download phase gives way at once once it is over.
        if (peer.m_feefilter_sent == max_filter) peer.m_next_feefilter_time = 0us;
    }
    if (now > peer.m_next_feefilter_time) {
        const CAmount to_send{std::max(m_feefilter_rounder.round(current), m_pool.m_opts.min_relay_feerate.GetFeePerK())};
        if (to_send != peer.m_feefilter_sent) {
            Push(node, MakeMsg(NetMsgType::FEEFILTER, to_send));
            peer.m_feefilter_sent = to_send;
        }
        peer.m_next_feefilter_time = now + m_random.RandomExponentialDuration(AVG_FEEFILTER_BROADCAST_INTERVAL);
    } else if (now + MAX_FEEFILTER_CHANGE_DELAY < peer.m_next_feefilter_time &&
               (current < 3 * peer.m_feefilter_sent / 4 || current > 4 * peer.m_feefilter_sent / 3)) {
        peer.m_next_feefilter_time = now + m_random.RandomRange(std::chrono::microseconds{MAX_FEEFILTER_CHANGE_DELAY});
    }
}

// Info text

void PeerManagerImpl::ProcessSendVkivinfo(Peer& peer, DataStream& recv)
{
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

// Headers exchange

bool PeerManagerImpl::SendGetHeadersIfDue(CNode& node, const CBlockLocator& locator, Peer& peer)
{
    const auto now{GetTime<std::chrono::microseconds>()};
    if (now - peer.m_last_getheaders_time <= GETHEADERS_RESEND_INTERVAL) return false;
    Push(node, MakeMsg(NetMsgType::GETHEADERS, locator, uint256{}));
    peer.m_last_getheaders_time = now;
    return true;
}

arith_uint256 PeerManagerImpl::HeadersWorkThreshold() const
{
    arith_uint256 near_tip{0};
    if (const CBlockIndex* tip = m_chainman.ActiveChain().Tip()) {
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
        Push(node, MakeHeadersMsg({}));
        return;
    }
    const CBlockIndex* start{nullptr};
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
    if (count > HEADERS_PER_MESSAGE_MAX) {
        Misbehaving(peer, strprintf("headers message size = %u", count));
        return;
    }
    std::vector<CBlockHeader> headers(count);
    for (CBlockHeader& header : headers) {
        recv >> header;
        ReadCompactSize(recv);
    }
    ProcessHeadersMessage(node, peer, std::move(headers), /*from_compact_block=*/false);
    if (m_presync_signal.exchange(false)) {
        std::optional<PresyncProgress> best;
        {
            const std::lock_guard lock{m_presync_mutex};
            const auto it = m_presync_stats.find(m_presync_best_peer);
            if (it != m_presync_stats.end()) best = it->second;
        }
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
        if (i > 0 && headers[i].hashPrevBlock != prev) linked = false;
        prev = hash;
    }
    if (!linked) {
        Misbehaving(peer, "non-continuous headers sequence");
        return false;
    }
    return true;
}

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
    UpdateBlockAvailability(node.GetId(), headers.back().GetHash());
}

bool PeerManagerImpl::IsOnBestHeaderOrActiveChain(const CBlockIndex* index) const
{
    if (!index) return false;
    if (m_chainman.m_best_header && m_chainman.m_best_header->GetAncestor(index->nHeight) == index) return true;
    return m_chainman.ActiveChain().Contains(index);
}

bool PeerManagerImpl::IsContinuationOfLowWorkHeadersSync(Peer& peer, CNode& node, std::vector<CBlockHeader>& headers)
{
    if (!peer.m_low_work_sync) return false;
    HeadersStepResult result{peer.m_low_work_sync->ProcessNextHeaders(headers, headers.size() == HEADERS_PER_MESSAGE_MAX)};
    if (result.ok) peer.m_last_getheaders_time = 0us;
    if (result.want_more) {
        const CBlockLocator locator{peer.m_low_work_sync->NextHeadersRequestLocator()};
        if (!locator.vHave.empty() && SendGetHeadersIfDue(node, locator, peer)) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "more getheaders (from %s) to peer=%d\n",
                               locator.vHave.front().ToString(), peer.m_id);
        }
    }
    if (peer.m_low_work_sync->CurrentPhase() == HeadersSyncState::Phase::DONE) {
        peer.m_low_work_sync.reset();
        const std::lock_guard lock{m_presync_mutex};
        m_presync_stats.erase(peer.m_id);
    } else {
        const HeadersSyncState& sync{*peer.m_low_work_sync};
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

bool PeerManagerImpl::TryLowWorkHeadersSync(Peer& peer, CNode& node, const CBlockIndex& fork_point,
                                            std::vector<CBlockHeader>& headers)
{
    arith_uint256 threshold;
    {
        const std::lock_guard lock{cs_main};
        threshold = HeadersWorkThreshold();
    }
    const arith_uint256 claimed{fork_point.nChainWork + CalculateClaimedHeadersWork(headers)};
    if (claimed >= threshold) return false;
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
        if (headers.empty()) return;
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
        last_known = m_chainman.m_blockman.LookupBlockIndex(headers.back().GetHash());
        if (IsOnBestHeaderOrActiveChain(last_known)) validated = true;
    }
    if (node.HasPermission(NetPermissionFlags::NoBan)) validated = true;
    if (!validated && TryLowWorkHeadersSync(peer, node, *fork_point, headers)) return;
    const bool new_header{last_known == nullptr};
    BlockValidationState state;
    const CBlockIndex* last{nullptr};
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
    if (new_header && last.nChainWork > tip->nChainWork) state->m_last_block_announce = GetTime<std::chrono::seconds>().count();
    if (m_chainman.IsInitialBlockDownload() && !may_have_more && state->m_best_known_block &&
        state->m_best_known_block->nChainWork < m_chainman.MinimumChainWork() && node.IsOutboundOrBlockRelayConn()) {
        LogMessage(VLLog::Level::Info, "Disconnecting outbound peer %d -- headers chain has insufficient work\n", node.GetId());
        node.m_disconnect_requested = true;
    }
    if (!node.m_disconnect_requested && node.m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY && state->m_best_known_block &&
        m_outbound_peers_with_protect_from_disconnect < MAX_OUTBOUND_PEERS_TO_PROTECT &&
        state->m_best_known_block->nChainWork >= tip->nChainWork && !state->m_chain_sync.m_protected) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Protecting outbound peer=%d from eviction\n", node.GetId());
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
    while (walk && !chain.Contains(walk) && to_fetch.size() <= static_cast<size_t>(MAX_BLOCKS_IN_TRANSIT_PER_PEER)) {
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
    if (!((sync_permitted && m_sync_started_count == 0) || recent)) return;
    const CBlockIndex* start{best->pprev ? best->pprev : best};
    if (!SendGetHeadersIfDue(node, GetLocator(start), peer)) return;
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "initial getheaders (%d) to peer=%d (startheight:%d)\n", start->nHeight,
                       node.GetId(), peer.m_start_height.load());
    state.m_sync_started = true;
    const int64_t behind{(clock_now - std::chrono::seconds{best->GetBlockTime()}).count()};
    peer.m_headers_timeout = now + INITIAL_HEADERS_DEADLINE_BASE +
                             std::chrono::microseconds{INITIAL_HEADERS_DEADLINE_PER_HEADER} * behind /
                                 m_chain_params.GetConsensus().target_spacing;
    ++m_sync_started_count;
}

bool PeerManagerImpl::CheckHeadersSyncDeadline(CNode& node, Peer& peer, CNodeSyncState& state, std::chrono::microseconds now)
{
    if (!state.m_sync_started || peer.m_headers_timeout == std::chrono::microseconds::max()) return false;
    const auto clock_now{GetTime<std::chrono::seconds>()};
    if (std::chrono::seconds{m_chainman.m_best_header->GetBlockTime()} > clock_now - RECENT_BEST_HEADER) {
        peer.m_headers_timeout = std::chrono::microseconds::max();
        return false;
    }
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
    if (!known && !m_chainman.m_blockman.IsLoadingBlocks() && !IsBlockInFlight(hash)) candidate = hash;
}

void PeerManagerImpl::RequestHeadersForBlockInv(CNode& node, Peer& peer, const uint256& candidate)
{
    CNodeSyncState* state = Assert(State(peer.m_id));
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

void PeerManagerImpl::ProcessInv(CNode& node, Peer& peer, DataStream& recv, const std::atomic<bool>& interrupt)
{
    std::vector<CInv> items;
    recv >> items;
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
        if (peer.m_wtxid_relay_on ? item.IsMsgTx() : item.IsMsgWtx()) continue;
        if (item.IsMsgBlk()) {
            NoteBlockInv(peer, item.hash, candidate);
        } else if (item.IsGenTxMsg()) {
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
            if (!known && !m_chainman.IsInitialBlockDownload()) RecordTxAnnouncement(node, gtxid, now);
        } else {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Unknown inv type \"%s\" received from peer=%d\n", item.ToString(),
                               node.GetId());
        }
    }
    if (candidate) RequestHeadersForBlockInv(node, peer, *candidate);
}

// Block download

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

// Serving

void PeerManagerImpl::ProcessGetData(CNode& node, Peer& peer, DataStream& recv, const std::atomic<bool>& interrupt)
{
    std::vector<CInv> items;
    recv >> items;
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

void PeerManagerImpl::ServeGetDataQueue(CNode& node, Peer& peer, const std::atomic<bool>& interrupt)
{
    auto it = peer.m_getdata_queue.begin();
    std::vector<CInv> not_found;
    PeerTxRelay* const tx_relay{peer.TxRelayState()};
    while (it != peer.m_getdata_queue.end() && it->IsGenTxMsg()) {
        if (interrupt) return;
        if (node.m_pause_send) break;
        const CInv& inv = *it++;
        if (!tx_relay) continue;
        CTransactionRef tx{m_pool.info_for_relay(ToGenTxid(inv), tx_relay->m_last_announce_sequence).tx};
        if (!tx) {
            // A transaction of the latest block may have left the pool already.
            const std::lock_guard lock{m_latest_block_mutex};
            const auto found = m_latest_block_txs.find(inv.hash);
            if (found != m_latest_block_txs.end()) tx = found->second;
        }
        if (tx) {
            if (inv.IsMsgTx()) {
                Push(node, MakeMsg(NetMsgType::TX, SER_NO_WITNESS(*tx)));
            } else {
                Push(node, MakeMsg(NetMsgType::TX, SER_WITH_WITNESS(*tx)));
            }
            m_pool.RemoveUnbroadcastTx(tx->GetHash().ToUint256());
        } else {
            not_found.push_back(inv);
        }
    }
    if (it != peer.m_getdata_queue.end() && !node.m_pause_send) {
        const CInv& inv = *it++;
        if (inv.IsGenBlkMsg()) ProcessGetBlockData(node, peer, inv);
    }
    peer.m_getdata_queue.erase(peer.m_getdata_queue.begin(), it);
    if (!not_found.empty()) Push(node, MakeMsg(NetMsgType::NOTFOUND, not_found));
}

bool PeerManagerImpl::MayServeBlock(const CBlockIndex& index) const
{
    if (m_chainman.ActiveChain().Contains(&index)) return true;
    const CBlockIndex* best{m_chainman.m_best_header};
    return index.HasValidity(BLOCK_VALID_SCRIPTS_CHECKED) && best &&
           best->GetBlockTime() - index.GetBlockTime() < STALE_BLOCK_SERVE_AGE &&
           GetBlockProofEquivalentTime(*best, index, *best, m_chain_params.GetConsensus()) < STALE_BLOCK_SERVE_AGE;
}

void PeerManagerImpl::ProcessGetBlockData(CNode& node, Peer& peer, const CInv& inv)
{
    std::shared_ptr<const CBlock> latest;
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> latest_compact;
    {
        const std::lock_guard lock{m_latest_block_mutex};
        latest = m_latest_block;
        latest_compact = m_latest_compact_block;
    }
    {
        bool activate{false};
        {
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
        const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(inv.hash)};
        if (!index) return;
        if (!MayServeBlock(*index)) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                               "%s: ignoring request from peer=%i for old block that isn't in the main chain\n",
                               "ProcessGetBlockData", node.GetId());
            return;
        }
        const CBlockIndex* best{m_chainman.m_best_header};
        if (m_conn_manager.OutboundTargetReached(true) &&
            ((best && best->GetBlockTime() - index->GetBlockTime() > HISTORICAL_BLOCK_AGE) || inv.IsMsgFilteredBlk()) &&
            !node.HasPermission(NetPermissionFlags::Download)) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "historical block serving limit reached, disconnect peer=%d\n",
                               node.GetId());
            node.m_disconnect_requested = true;
            return;
        }
        tip = m_chainman.ActiveChain().Tip();
        if (!node.HasPermission(NetPermissionFlags::NoBan) && (peer.m_offered_services & NODE_NETWORK_LIMITED) &&
            !(peer.m_offered_services & NODE_NETWORK) && tip->nHeight - index->nHeight > NETWORK_LIMITED_SERVE_DEPTH) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                               "Ignore block request below NODE_NETWORK_LIMITED threshold, disconnect peer=%d\n", node.GetId());
            node.m_disconnect_requested = true;
            return;
        }
        if (!(index->nStatus & BLOCK_HAVE_DATA)) return;
        pos = index->GetDataPos();
        fetch_directly = CanFetchDirectly();
        height = index->nHeight;
    }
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
    if (latest && latest->GetHash() == inv.hash) {
        block = latest;
    } else if (inv.IsMsgWitnessBlk()) {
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
    if (inv.hash == peer.m_continuation_hash) {
        Push(node, MakeMsg(NetMsgType::INV, std::vector<CInv>{CInv{MSG_BLOCK, tip->GetBlockHash()}}));
        peer.m_continuation_hash.SetNull();
    }
}

void PeerManagerImpl::ProcessGetBlocks(CNode& node, Peer& peer, DataStream& recv)
{
    CBlockLocator locator;
    uint256 stop;
    if (!ReadLocatorRequest(node, recv, "getblocks", locator, stop)) return;
    {
        BlockValidationState state;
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
        if (index->GetBlockHash() == stop) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "  getblocks stopping at %d %s\n", index->nHeight,
                               index->GetBlockHash().ToString());
            break;
        }
        if (m_chainman.m_blockman.IsPruneMode() &&
            (!(index->nStatus & BLOCK_HAVE_DATA) || index->nHeight <= chain.Tip()->nHeight - (288 - 3600 / spacing))) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, " getblocks stopping, pruned or too old block at %d %s\n",
                               index->nHeight, index->GetBlockHash().ToString());
            break;
        }
        const std::lock_guard announce_lock{peer.m_block_announce_mutex};
        peer.m_blocks_to_inv.push_back(index->GetBlockHash());
        if (--limit <= 0) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "  getblocks stopping at limit %d %s\n", index->nHeight,
                               index->GetBlockHash().ToString());
            peer.m_continuation_hash = index->GetBlockHash();
            break;
        }
    }
}

// Validation events

void PeerManagerImpl::UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download)
{
    m_tip_height.exchange(new_tip->nHeight);
    m_tip_time.exchange(std::chrono::seconds{new_tip->GetBlockTime()});
    if (initial_download) return;
    std::vector<uint256> hashes;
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
    const std::lock_guard lock{m_txdownload_mutex};
    MadeFilter(m_rejects_filter, REJECTS_FILTER_ENTRIES).reset();
    MadeFilter(m_reconsiderable_filter, REJECTS_FILTER_ENTRIES).reset();
}

void PeerManagerImpl::BlockDisconnected(const std::shared_ptr<const CBlock>&, const CBlockIndex*)
{
    const std::lock_guard lock{m_txdownload_mutex};
    MadeFilter(m_confirmed_filter, CONFIRMED_FILTER_ENTRIES).reset();
}

void PeerManagerImpl::BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block, const CBlockIndex*)
{
    m_tip_update_time.exchange(GetTime<std::chrono::seconds>());
    std::chrono::seconds timeout{m_stall_timeout.load()};
    if (timeout != STALL_TIMEOUT_MIN) {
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
    if (it == m_block_sources.end()) return;
    if (state.IsInvalid() && State(it->second.first)) {
        MaybePunishNodeForBlock(it->second.first, state, /*from_compact_block=*/!it->second.second, "");
    } else if (state.IsValid() && !m_chainman.IsInitialBlockDownload() && mapBlocksInFlight.count(hash) == mapBlocksInFlight.size()) {
        // The peer that delivered a new block first may announce the next ones compact.
        MaybeSetPeerAsAnnouncingHeaderAndIDs(it->second.first);
    }
    m_block_sources.erase(it);
}

// Announcements

void PeerManagerImpl::MaybeSendSendHeaders(CNode& node, Peer& peer)
{
    if (peer.m_sendheaders_sent || node.GetCommonVersion() < SENDHEADERS_VERSION) return;
    const std::lock_guard lock{cs_main};
    const CNodeSyncState* state{State(node.GetId())};
    if (state && state->m_best_known_block && state->m_best_known_block->nChainWork > m_chainman.MinimumChainWork()) {
        Push(node, MakeMsg(NetMsgType::SENDHEADERS));
        peer.m_sendheaders_sent = true;
    }
}

void PeerManagerImpl::AnnounceBlocks(CNode& node, Peer& peer, CNodeSyncState& state)
{
    const std::lock_guard lock{peer.m_block_announce_mutex};
    auto& queue = peer.m_blocks_to_headers;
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
    queue.clear();
}

// Compact blocks

void PeerManagerImpl::MaybeSetPeerAsAnnouncingHeaderAndIDs(NodeId nodeid)
{
    if (m_config.blocks_only) return;
    const CNodeSyncState* state{State(nodeid)};
    if (!state || !state->m_provides_compact) return;
    int outbound_listed{0};
    for (auto it = m_hb_compact_peers.begin(); it != m_hb_compact_peers.end(); ++it) {
        if (*it == nodeid) {
            m_hb_compact_peers.splice(m_hb_compact_peers.end(), m_hb_compact_peers, it);
            return;
        }
        const CNodeSyncState* listed{State(*it)};
        outbound_listed += listed && !listed->m_inbound;
    }
    if (state->m_inbound && m_hb_compact_peers.size() >= MAX_HB_COMPACT_PEERS && outbound_listed == 1) {
        // The last outbound announcer is not the one replaced.
        const CNodeSyncState* front{State(m_hb_compact_peers.front())};
        if (front && !front->m_inbound) std::swap(m_hb_compact_peers.front(), *std::next(m_hb_compact_peers.begin()));
    }
    m_conn_manager.ForNode(nodeid, [this](CNode* node) {
        AssertLockHeld(::cs_main);
        if (m_hb_compact_peers.size() >= MAX_HB_COMPACT_PEERS) {
            m_conn_manager.ForNode(m_hb_compact_peers.front(), [this](CNode* replaced) {
                Push(*replaced, MakeMsg(NetMsgType::SENDCMPCT, false, CMPCTBLOCKS_VERSION));
                replaced->m_compact_hb_to = false;
                return true;
            });
            m_hb_compact_peers.pop_front();
        }
        Push(*node, MakeMsg(NetMsgType::SENDCMPCT, true, CMPCTBLOCKS_VERSION));
        node->m_compact_hb_to = true;
        m_hb_compact_peers.push_back(node->GetId());
        return true;
    });
}

bool PeerManagerImpl::IsBlockRequestedFromOutbound(const uint256& hash) const
{
    auto [first, last] = mapBlocksInFlight.equal_range(hash);
    for (; first != last; ++first) {
        if (!Assert(State(first->second.first))->m_inbound) return true;
    }
    return false;
}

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
        if (!prev) {
            if (!m_chainman.IsInitialBlockDownload()) SendGetHeadersIfDue(node, GetLocator(m_chainman.m_best_header), peer);
            return;
        }
        if (prev->nChainWork + CalculateClaimedHeadersWork({compact.block_header}) < HeadersWorkThreshold()) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Ignoring low-work compact block from peer %d\n", node.GetId());
            return;
        }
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
        if (new_header && index->nChainWork > chain.Tip()->nChainWork) {
            state->m_last_block_announce = GetTime<std::chrono::seconds>().count();
        }
        if (index->nStatus & BLOCK_HAVE_DATA) return;
        auto [first, last] = mapBlocksInFlight.equal_range(hash);
        const size_t in_flight{static_cast<size_t>(std::distance(first, last))};
        bool from_this_peer{false};
        for (auto it = first; it != last; ++it) from_this_peer |= it->second.first == node.GetId();
        const bool first_in_flight{in_flight == 0 || first->second.first == node.GetId()};

        if (index->nChainWork <= chain.Tip()->nChainWork || index->nTx != 0) {
            if (from_this_peer) Push(node, MakeMsg(NetMsgType::GETDATA, std::vector<CInv>{FullBlockRequest(peer, hash)}));
            return;
        }
        if (in_flight == 0 && !CanFetchDirectly()) return;
        if (index->nHeight <= chain.Height() + COMPACT_BLOCK_TIP_DISTANCE) {
            if ((in_flight < MAX_COMPACT_DOWNLOADS_PER_BLOCK &&
                 state->m_blocks_in_flight.size() < static_cast<size_t>(MAX_BLOCKS_IN_TRANSIT_PER_PEER)) ||
                from_this_peer) {
                std::list<BlockInFlight>::iterator entry;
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
                    RemoveBlockRequest(hash, node.GetId());
                    Misbehaving(peer, "invalid compact block");
                    return;
                }
                if (status == CompactReadStatus::COMPACT_READ_FAILED) {
                    if (first_in_flight) {
                        Push(node, MakeMsg(NetMsgType::GETDATA, std::vector<CInv>{FullBlockRequest(peer, hash)}));
                    } else {
                        RemoveBlockRequest(hash, node.GetId());
                    }
                    return;
                }
                BlockTxnRequest request{hash, {}};
                for (size_t i = 0; i < compact.TotalTxCount(); ++i) {
                    if (!partial.IsTxAvailable(i)) request.indexes.push_back(static_cast<uint16_t>(i));
                }
                if (request.indexes.empty()) {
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
    if (fill_now) return ProcessCompactBlockTxns(node, peer, BlockTxnResponse{hash, {}});
    if (as_headers) return ProcessHeadersMessage(node, peer, {compact.block_header}, /*from_compact_block=*/true);
    if (!reconstructed) return;
    {
        const std::lock_guard lock{cs_main};
        m_block_sources.try_emplace(hash, node.GetId(), false);
    }
    SubmitReceivedBlock(node, block, /*force_processing=*/true, /*min_pow_checked=*/true);
    const std::lock_guard lock{cs_main};
    if (index->HasValidity(BLOCK_VALID_TRANSACTIONS)) RemoveBlockRequest(hash, std::nullopt);
}

void PeerManagerImpl::ProcessCompactBlockTxns(CNode& node, Peer& peer, const BlockTxnResponse& response)
{
    const auto block = std::make_shared<CBlock>();
    {
        const std::lock_guard lock{cs_main};
        auto [first, last] = mapBlocksInFlight.equal_range(response.block_hash);
        auto mine = first;
        while (mine != last && !(mine->second.first == node.GetId() && mine->second.second->m_partial_block)) ++mine;
        if (mine == last) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Peer %d sent us block transactions for block we weren't expecting\n",
                               node.GetId());
            return;
        }
        const bool first_in_flight{first->second.first == node.GetId()};
        const CompactReadStatus status{mine->second.second->m_partial_block->FillBlock(*block, response.txs)};
        if (status == CompactReadStatus::COMPACT_READ_INVALID) {
            RemoveBlockRequest(response.block_hash, node.GetId());
            Misbehaving(peer, "invalid compact block/non-matching block transactions");
            return;
        }
        if (status == CompactReadStatus::COMPACT_READ_FAILED) {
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
        RemoveBlockRequest(response.block_hash, node.GetId());
        // A rebuilt block that fails its checks is no proof of the sender's fault.
        m_block_sources.try_emplace(response.block_hash, node.GetId(), false);
    }
    SubmitReceivedBlock(node, block, /*force_processing=*/true, /*min_pow_checked=*/true);
}

void PeerManagerImpl::ProcessGetBlockTxn(CNode& node, Peer& peer, DataStream& recv)
{
    BlockTxnRequest request;
    recv >> request;
    std::shared_ptr<const CBlock> cached;
    {
        const std::lock_guard lock{m_latest_block_mutex};
        if (m_latest_block_hash == request.block_hash) cached = m_latest_block;
    }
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
    peer.m_getdata_queue.emplace_back(MSG_WITNESS_BLOCK, request.block_hash);
}

void PeerManagerImpl::AnswerBlockTxnRequest(CNode& node, Peer& peer, const CBlock& block, const BlockTxnRequest& request)
{
    BlockTxnResponse response{request.block_hash, {}};
    response.txs.reserve(request.indexes.size());
    for (const uint16_t i : request.indexes) {
        if (i >= block.vtx.size()) {
            Misbehaving(peer, "getblocktxn with out-of-bounds tx indices");
            return;
        }
        response.txs.push_back(block.vtx[i]);
    }
    Push(node, MakeMsg(NetMsgType::BLOCKTXN, response));
}

void PeerManagerImpl::NewPoWValidBlock(const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& block)
{
    auto compact = std::make_shared<const CBlockHeaderAndShortTxIDs>(*block, FastRandomContext().Random64());
    const std::lock_guard lock{cs_main};
    if (pindex->nHeight <= m_highest_hb_announce) return;
    m_highest_hb_announce = pindex->nHeight;
    if (pindex->nHeight < m_chain_params.GetConsensus().segwit_height) return;
    // Serialised once, by the first peer that gets it.
    std::optional<CSerializedNetMsg> msg;
    std::map<uint256, CTransactionRef> txs;
    for (const CTransactionRef& tx : block->vtx) {
        txs.emplace(tx->GetHash().ToUint256(), tx);
        txs.emplace(tx->GetWitnessHash().ToUint256(), tx);
    }
    {
        const std::lock_guard cache_lock{m_latest_block_mutex};
        m_latest_block_hash = pindex->GetBlockHash();
        m_latest_block = block;
        m_latest_compact_block = compact;
        m_latest_block_txs = std::move(txs);
    }
    m_conn_manager.ForEachFullyConnectedNode([&](CNode* node) {
        AssertLockHeld(::cs_main);
        if (node->GetCommonVersion() < COMPACT_PUSH_VERSION || node->m_disconnect_requested) return;
        ProcessBlockAvailability(node->GetId());
        CNodeSyncState* state{State(node->GetId())};
        if (!state || !state->m_wants_hb_compact || PeerKnowsHeader(*state, *pindex) || !PeerKnowsHeader(*state, *pindex->pprev)) return;
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "%s sending header-and-ids %s to peer=%d\n", "PeerManager::NewPoWValidBlock",
                           pindex->GetBlockHash().ToString(), node->GetId());
        if (!msg) {
            msg = MakeMsg(NetMsgType::CMPCTBLOCK, *compact);
            ++m_compact_messages_built;
        }
        Push(*node, msg->Copy());
        state->m_best_header_sent = pindex;
    });
}

// Bloom filters

bool PeerManagerImpl::OffersBloom(CNode& node, const Peer& peer, const char* type)
{
    if (peer.m_offered_services & NODE_BLOOM) return true;
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "%s received despite not offering bloom services from peer=%d; disconnecting\n",
                       type, node.GetId());
    node.m_disconnect_requested = true;
    return false;
}

void PeerManagerImpl::ProcessFilterLoad(CNode& node, Peer& peer, DataStream& recv)
{
    if (!OffersBloom(node, peer, "filterload")) return;
    CBloomFilter filter;
    recv >> filter;
    if (!filter.IsWithinSizeConstraints()) {
        Misbehaving(peer, "too-large bloom filter");
        return;
    }
    PeerTxRelay* relay{peer.TxRelayState()};
    if (!relay) return;
    {
        const std::lock_guard lock{relay->m_filter_mutex};
        relay->m_filter = std::make_unique<CBloomFilter>(filter);
        relay->m_txs_wanted = true;
    }
    node.m_bloom_filter_loaded = true;
    node.m_relays_txs = true;
}

void PeerManagerImpl::ProcessFilterAdd(CNode& node, Peer& peer, DataStream& recv)
{
    if (!OffersBloom(node, peer, "filteradd")) return;
    std::vector<unsigned char> element;
    recv >> element;
    bool bad{element.size() > MAX_SCRIPT_ELEMENT_SIZE};
    if (!bad) {
        if (PeerTxRelay* relay = peer.TxRelayState()) {
            const std::lock_guard lock{relay->m_filter_mutex};
            if (relay->m_filter) {
                relay->m_filter->insert(element);
            } else {
                bad = true;
            }
        }
    }
    if (bad) Misbehaving(peer, "bad filteradd message");
}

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

// Block filters

constexpr uint32_t MAX_GETCFILTERS_SIZE{1000};
constexpr uint32_t MAX_GETCFHEADERS_SIZE{2000};
constexpr int CFCHECKPT_INTERVAL{1000};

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
    if (start_height > stop_height) {
        return refuse(strprintf("peer %d sent invalid getcfilters/getcfheaders with start height %d and stop height %d\n",
                                node.GetId(), start_height, stop_height));
    }
    if (stop_height - start_height >= max_height_diff) {
        return refuse(strprintf("peer %d requested too many cfilters/cfheaders: %d / %d\n", node.GetId(),
                                stop_height - start_height + 1, max_height_diff));
    }
    filter_index = GetBlockFilterIndex(filter_type);
    if (!filter_index) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Filter index for supported type %s not found\n",
                           BlockFilterTypeName(filter_type));
        return false;
    }
    return true;
}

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
    if (!PrepareBlockFilterRequest(node, peer, filter_type, /*start_height=*/0, stop_hash, std::numeric_limits<uint32_t>::max(),
                                   stop_index, filter_index)) {
        return;
    }
    std::vector<uint256> headers(static_cast<size_t>(stop_index->nHeight / CFCHECKPT_INTERVAL));
    const CBlockIndex* walk{stop_index};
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

// Stale tip and eviction

void PeerManagerImpl::StartScheduledTasks(CScheduler& scheduler)
{
    scheduler.scheduleEvery([this] { CheckForStaleTipAndEvictPeers(); }, std::chrono::milliseconds{EXTRA_PEER_CHECK_INTERVAL});
    scheduler.scheduleAfterDelay([this, &scheduler] { ReattemptInitialBroadcast(scheduler); }, RebroadcastDelay());
}

bool PeerManagerImpl::TipMayBeStale()
{
    const auto now{GetTime<std::chrono::seconds>()};
    if (m_tip_update_time.load() == 0s) m_tip_update_time = now;
    const std::chrono::seconds stale_age{STALE_TIP_SPACINGS * m_chain_params.GetConsensus().target_spacing};
    return m_tip_update_time.load() < now - stale_age && mapBlocksInFlight.empty();
}

void PeerManagerImpl::CheckForStaleTipAndEvictPeers()
{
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
            m_conn_manager.SetTryNewOutboundPeer(false);
        }
        m_next_stale_check = now + STALE_CHECK_INTERVAL;
    }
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
        const NodeId chosen{youngest.second > next_youngest.second ? next_youngest.first : youngest.first};
        m_conn_manager.ForNode(chosen, [&](CNode* node) {
            AssertLockHeld(::cs_main);
            const CNodeSyncState* state{State(node->GetId())};
            const size_t in_flight{state ? state->m_blocks_in_flight.size() : 0};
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
            if (evicted) m_conn_manager.SetTryNewOutboundPeer(false);
        }
    }
}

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
        SendGetHeadersIfDue(node, GetLocator(watch.m_work_header->pprev), peer);
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                           "sending getheaders to outbound peer=%d to verify chain work (current best known block:%s, benchmark "
                           "blockhash: %s)\n",
                           node.GetId(), best_known, watch.m_work_header->GetBlockHash().ToString());
        watch.m_getheaders_sent = true;
        watch.m_deadline = now + HEADERS_RESPONSE_TIME;
    }
}

// Transaction relay

bool PeerManagerImpl::IsTxAlreadyKnown(const GenTxid& gtxid, bool with_reconsiderable)
{
    const uint256& hash{gtxid.GetHash()};
    // A txid looked up as a wtxid finds the orphans without witness.
    if (m_orphanage.HaveTx(Wtxid::FromUint256(hash))) return true;
    if (with_reconsiderable && FilterHas(m_reconsiderable_filter, hash)) return true;
    if (FilterHas(m_confirmed_filter, hash)) return true;
    if (FilterHas(m_rejects_filter, hash)) return true;
    return m_pool.exists(gtxid);
}

void PeerManagerImpl::MarkTxKnown(Peer& peer, const uint256& hash)
{
    PeerTxRelay* tx_relay{peer.TxRelayState()};
    if (!tx_relay) return;
    const std::lock_guard lock{tx_relay->m_announce_mutex};
    tx_relay->m_known_txs.insert(hash);
}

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

void PeerManagerImpl::ProcessTx(CNode& node, Peer& peer, DataStream& recv)
{
    if (RefuseTxsFrom(node)) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "transaction sent in violation of protocol peer=%d\n", node.GetId());
        node.m_disconnect_requested = true;
        return;
    }
    if (m_chainman.IsInitialBlockDownload()) return;
    CTransactionRef ptx;
    recv >> SER_WITH_WITNESS(ptx);
    const uint256& txid{ptx->GetHash().ToUint256()};
    const uint256& wtxid{ptx->GetWitnessHash().ToUint256()};
    MarkTxKnown(peer, peer.m_wtxid_relay_on ? wtxid : txid);

    const std::lock_guard lock{cs_main};
    const std::lock_guard tx_lock{m_txdownload_mutex};
    m_txrequest.ReceivedResponse(peer.m_id, txid);
    if (ptx->HasWitness()) m_txrequest.ReceivedResponse(peer.m_id, wtxid);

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
    if (state.IsInvalid()) ProcessInvalidTx(peer.m_id, ptx, state, /*keep_for_compact=*/true);
    if (state.GetResult() == TxValidationResult::TX_FEE_RETRYABLE) {
        LogCategoryMessage(VLLog::TXPACKAGES, VLLog::Level::Debug,
                           "tx %s (wtxid=%s) failed but reconsiderable, looking for child in orphanage\n", txid.ToString(),
                           wtxid.ToString());
        TryParentChildPackage(ptx, peer.m_id);
    }
}

void PeerManagerImpl::HandleOrphan(const CNode& node, Peer& peer, const CTransactionRef& tx)
{
    std::vector<uint256> parents;
    parents.reserve(tx->vin.size());
    for (const CTxIn& in : tx->vin) parents.push_back(in.prevout.hash.ToUint256());
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());

    // One parent that may still pass as a package is tolerated, two are not.
    bool rejected_parents{false};
    bool reconsiderable_seen{false};
    for (const uint256& parent : parents) {
        if (FilterHas(m_rejects_filter, parent)) {
            rejected_parents = true;
            break;
        }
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
        if (!IsTxAlreadyKnown(GenTxid::Txid(parent), /*with_reconsiderable=*/false)) {
            RecordTxAnnouncement(node, GenTxid::Txid(parent), now);
        }
    }
    if (m_orphanage.AddTx(tx, peer.m_id)) KeepExtraTxForReconstruction(tx);
    m_txrequest.ForgetTxHash(txid);
    m_txrequest.ForgetTxHash(wtxid);
    m_orphanage.LimitOrphans(m_config.orphan_limit, m_random);
}

void PeerManagerImpl::ProcessValidTx(NodeId sender, const CTransactionRef& tx, const std::list<CTransactionRef>& replaced)
{
    const uint256& txid{tx->GetHash().ToUint256()};
    const uint256& wtxid{tx->GetWitnessHash().ToUint256()};
    m_txrequest.ForgetTxHash(txid);
    m_txrequest.ForgetTxHash(wtxid);
    m_orphanage.AddChildrenToWorkSet(*tx);
    m_orphanage.EraseTx(tx->GetWitnessHash());
    LogCategoryMessage(VLLog::MEMPOOL, VLLog::Level::Debug, "AcceptToMemoryPool: peer=%d: accepted %s (wtxid=%s) (poolsz %u txn, %u kB)\n",
                       sender, txid.ToString(), wtxid.ToString(), m_pool.size(), m_pool.DynamicMemoryUsage() / 1000);
    RelayTransaction(txid, wtxid);
    for (const CTransactionRef& removed : replaced) KeepExtraTxForReconstruction(removed);
}

void PeerManagerImpl::ProcessInvalidTx(NodeId sender, const CTransactionRef& tx, const TxValidationState& state, bool keep_for_compact)
{
    const uint256& txid{tx->GetHash().ToUint256()};
    const uint256& wtxid{tx->GetWitnessHash().ToUint256()};
    LogCategoryMessage(VLLog::MEMPOOLREJ, VLLog::Level::Debug, "%s (wtxid=%s) from peer=%d was not accepted: %s\n", txid.ToString(),
                       wtxid.ToString(), sender, state.ToString());
    const TxValidationResult result{state.GetResult()};
    if (result == TxValidationResult::TX_INPUTS_MISSING) return;
    // Without its witness a transaction may still arrive whole: nothing is remembered then.
    if (result != TxValidationResult::TX_WITNESS_MISSING) {
        if (result == TxValidationResult::TX_FEE_RETRYABLE) {
            MadeFilter(m_reconsiderable_filter, REJECTS_FILTER_ENTRIES).insert(wtxid);
        } else {
            MadeFilter(m_rejects_filter, REJECTS_FILTER_ENTRIES).insert(wtxid);
        }
        m_txrequest.ForgetTxHash(wtxid);
        if (result == TxValidationResult::TX_NONSTANDARD_INPUTS && tx->HasWitness()) {
            // No witness can make such inputs standard, so the txid is refused too.
            MadeFilter(m_rejects_filter, REJECTS_FILTER_ENTRIES).insert(txid);
            m_txrequest.ForgetTxHash(txid);
        }
        if (keep_for_compact && TxHeapUsage(*tx) < MAX_EXTRA_TX_HEAP_USAGE) KeepExtraTxForReconstruction(tx);
    }
    if (result == TxValidationResult::TX_CONSENSUS) {
        if (const PeerRef peer{GetPeerRef(sender)}) Misbehaving(*peer, "");
    }
    if (m_orphanage.EraseTx(tx->GetWitnessHash())) {
        LogCategoryMessage(VLLog::TXPACKAGES, VLLog::Level::Debug, "   removed orphan tx %s (wtxid=%s)\n", txid.ToString(), wtxid.ToString());
    }
}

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

std::optional<ParentChildPackage> PeerManagerImpl::FindParentChildPackage(const CTransactionRef& parent, NodeId sender)
{
    const auto untried = [&](const CTransactionRef& child) EXCLUSIVE_LOCKS_REQUIRED(m_txdownload_mutex) {
        return !FilterHas(m_reconsiderable_filter, GetPackageHash({parent, child}));
    };
    for (const CTransactionRef& child : m_orphanage.GetChildrenFromSamePeer(parent, sender)) {
        if (untried(child)) return ParentChildPackage{{parent, child}, {sender, sender}};
    }
    const auto others{m_orphanage.GetChildrenFromDifferentPeer(parent, sender)};
    std::vector<size_t> order(others.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::shuffle(order.begin(), order.end(), m_random);
    for (const size_t i : order) {
        if (untried(others[i].first)) return ParentChildPackage{{parent, others[i].first}, {sender, others[i].second}};
    }
    return std::nullopt;
}

void PeerManagerImpl::HandlePackageResult(const ParentChildPackage& package, const PackageMempoolAcceptResult& result)
{
    if (result.m_state.IsInvalid()) MadeFilter(m_reconsiderable_filter, REJECTS_FILTER_ENTRIES).insert(GetPackageHash(package.m_txs));
    if (package.m_txs.size() != 2) return;
    // The child first, so that the parent's acceptance finds no orphan of it left to wake.
    for (const size_t i : {size_t{1}, size_t{0}}) {
        const CTransactionRef& tx{package.m_txs[i]};
        const auto it = result.m_tx_results.find(tx->GetWitnessHash().ToUint256());
        if (it == result.m_tx_results.end()) continue;
        switch (it->second.m_result_type) {
        case MempoolAcceptResult::ResultType::VALID:
            ProcessValidTx(package.m_sender_ids[i], tx, it->second.m_replaced_transactions);
            break;
        case MempoolAcceptResult::ResultType::INVALID:
        case MempoolAcceptResult::ResultType::OTHER_WITNESS:
            ProcessInvalidTx(package.m_sender_ids[i], tx, it->second.m_state, /*keep_for_compact=*/false);
            break;
        case MempoolAcceptResult::ResultType::MEMPOOL_ENTRY:
            break;
        }
    }
}

void PeerManagerImpl::KeepExtraTxForReconstruction(const CTransactionRef& tx)
{
    const uint32_t capacity{m_config.extra_txs_limit};
    if (capacity == 0) return;
    if (m_extra_txs.empty()) m_extra_txs.resize(capacity);
    m_extra_txs[m_extra_txs_pos] = tx;
    m_extra_txs_pos = (m_extra_txs_pos + 1) % capacity;
}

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
        if (state.GetResult() != TxValidationResult::TX_INPUTS_MISSING) {
            LogCategoryMessage(VLLog::TXPACKAGES, VLLog::Level::Debug, "   invalid orphan tx %s (wtxid=%s) from peer=%d. %s\n",
                               txid.ToString(), wtxid.ToString(), peer.m_id, state.ToString());
            if (state.IsInvalid() && state.GetResult() != TxValidationResult::TX_UNSET &&
                state.GetResult() != TxValidationResult::TX_POOL_ABSENT) {
                ProcessInvalidTx(peer.m_id, orphan, state, /*keep_for_compact=*/false);
            }
            return true;
        }
    }
    return false;
}

void PeerManagerImpl::ProcessNotFound(CNode& node, DataStream& recv)
{
    std::vector<CInv> items;
    recv >> items;
    if (items.size() > MAX_NOTFOUND_ITEMS) return;
    const std::lock_guard lock{m_txdownload_mutex};
    for (const CInv& item : items) {
        if (item.IsGenTxMsg()) m_txrequest.ReceivedResponse(node.GetId(), item.hash);
    }
}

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
        if (!tx_relay->m_known_txs.contains(hash)) tx_relay->m_txs_to_announce.insert(hash);
    }
}

void PeerManagerImpl::ReattemptInitialBroadcast(CScheduler& scheduler)
{
    for (const uint256& txid : m_pool.GetUnbroadcastTxs()) {
        if (const CTransactionRef tx{m_pool.get(txid)}) {
            RelayTransaction(txid, tx->GetWitnessHash().ToUint256());
        } else {
            m_pool.RemoveUnbroadcastTx(txid, /*unchecked=*/true);
        }
    }
    scheduler.scheduleAfterDelay([this, &scheduler] { ReattemptInitialBroadcast(scheduler); }, RebroadcastDelay());
}

std::chrono::microseconds PeerManagerImpl::NextInboundAnnounceTime(std::chrono::microseconds now, std::chrono::microseconds mean)
{
    // One schedule for all inbound peers: many connections learn no more of our timing than one.
    if (m_next_inbound_inv.load() < now) m_next_inbound_inv = now + m_random.RandomExponentialDuration(mean);
    return m_next_inbound_inv.load();
}

void PeerManagerImpl::AnnounceTransactions(CNode& node, Peer& peer, std::vector<CInv>& inv, std::chrono::microseconds now)
{
    PeerTxRelay* tx_relay{peer.TxRelayState()};
    if (!tx_relay) return;
    const std::lock_guard lock{tx_relay->m_announce_mutex};
    bool occasion{node.HasPermission(NetPermissionFlags::NoBan)};
    if (tx_relay->m_next_announce_time < now) {
        occasion = true;
        tx_relay->m_next_announce_time = node.IsInboundConn() ? NextInboundAnnounceTime(now, INBOUND_INVENTORY_BROADCAST_INTERVAL)
                                                              : now + m_random.RandomExponentialDuration(OUTBOUND_INVENTORY_BROADCAST_INTERVAL);
    }
    if (!occasion) return;
    {
        const std::lock_guard filter_lock{tx_relay->m_filter_mutex};
        if (!tx_relay->m_txs_wanted) tx_relay->m_txs_to_announce.clear();
    }
    const bool by_wtxid{peer.m_wtxid_relay_on};
    const uint32_t item_type{by_wtxid ? uint32_t{MSG_WTX} : uint32_t{MSG_TX}};
    // Whether the peer's fee and bloom filters let the pooled transaction through.
    const auto passes = [&](const TxMempoolInfo& info, const CFeeRate& fee_filter) EXCLUSIVE_LOCKS_REQUIRED(tx_relay->m_filter_mutex) {
        if (info.fee < fee_filter.GetFee(info.vsize)) return false;
        return !tx_relay->m_filter || tx_relay->m_filter->IsRelevantAndUpdate(*info.tx);
    };
    if (tx_relay->m_mempool_wanted) {
        const std::vector<TxMempoolInfo> infos{m_pool.infoAll()};
        tx_relay->m_mempool_wanted = false;
        const CFeeRate fee_filter{tx_relay->m_feefilter_received.load()};
        const std::lock_guard filter_lock{tx_relay->m_filter_mutex};
        for (const TxMempoolInfo& info : infos) {
            const uint256& hash{by_wtxid ? info.tx->GetWitnessHash().ToUint256() : info.tx->GetHash().ToUint256()};
            tx_relay->m_txs_to_announce.erase(hash);
            if (!passes(info, fee_filter)) continue;
            tx_relay->m_known_txs.insert(hash);
            inv.emplace_back(item_type, hash);
            PushWhenFull(node, inv, NetMsgType::INV, MAX_INV_SZ);
        }
    }
    std::vector<std::set<uint256>::iterator> candidates;
    candidates.reserve(tx_relay->m_txs_to_announce.size());
    for (auto it = tx_relay->m_txs_to_announce.begin(); it != tx_relay->m_txs_to_announce.end(); ++it) candidates.push_back(it);
    const CFeeRate fee_filter{tx_relay->m_feefilter_received.load()};
    // The heap's top is the candidate the pool ranks first: fewer ancestors, higher fee rate.
    const auto order = [&](const std::set<uint256>::iterator& a, const std::set<uint256>::iterator& b) {
        return m_pool.CompareDepthAndScore(*b, *a, by_wtxid);
    };
    std::make_heap(candidates.begin(), candidates.end(), order);
    const std::lock_guard filter_lock{tx_relay->m_filter_mutex};
    const size_t limit{std::min(INVENTORY_BROADCAST_TARGET + INVENTORY_BROADCAST_PER_THOUSAND * (tx_relay->m_txs_to_announce.size() / 1000),
                                INVENTORY_BROADCAST_MAX)};
    size_t announced{0};
    while (!candidates.empty() && announced < limit) {
        std::pop_heap(candidates.begin(), candidates.end(), order);
        const uint256 hash{*candidates.back()};
        tx_relay->m_txs_to_announce.erase(candidates.back());
        candidates.pop_back();
        if (tx_relay->m_known_txs.contains(hash)) continue;
        const TxMempoolInfo info{m_pool.info(by_wtxid ? GenTxid::Wtxid(hash) : GenTxid::Txid(hash))};
        if (!info.tx || !passes(info, fee_filter)) continue;
        inv.emplace_back(item_type, hash);
        PushWhenFull(node, inv, NetMsgType::INV, MAX_INV_SZ);
        ++announced;
        tx_relay->m_known_txs.insert(hash);
    }
    const std::lock_guard pool_lock{m_pool.cs};
    tx_relay->m_last_announce_sequence = m_pool.GetSequence();
}

void PeerManagerImpl::RequestTransactions(CNode& node, Peer& peer, std::vector<CInv>& requests, std::chrono::microseconds now)
{
    std::vector<std::pair<NodeId, GenTxid>> expired;
    const std::vector<GenTxid> requestable{m_txrequest.GetRequestable(peer.m_id, now, &expired)};
    for (const auto& [id, gtxid] : expired) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "timeout of inflight %s %s from peer=%d\n", gtxid.IsWtxid() ? "wtx" : "tx",
                           gtxid.GetHash().ToString(), id);
    }
    for (const GenTxid& gtxid : requestable) {
        if (IsTxAlreadyKnown(gtxid, /*with_reconsiderable=*/false)) {
            m_txrequest.ForgetTxHash(gtxid.GetHash());
            continue;
        }
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Requesting %s %s peer=%d\n", gtxid.IsWtxid() ? "wtx" : "tx",
                           gtxid.GetHash().ToString(), peer.m_id);
        requests.emplace_back(gtxid.IsWtxid() ? uint32_t{MSG_WTX} : (uint32_t{MSG_TX} | BlockFetchFlags(peer)), gtxid.GetHash());
        PushWhenFull(node, requests, NetMsgType::GETDATA, MAX_GETDATA_SZ);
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
    for (const CTransactionRef& tx : m_extra_txs) view.extra_txs.push_back(tx ? tx->GetWitnessHash().ToUint256() : uint256{});
    return view;
}

// Message loop

bool PeerManagerImpl::ProcessMessages(CNode* node, std::atomic<bool>& interrupt)
{
    const PeerRef peer{GetPeerRef(node->GetId())};
    if (!peer) return false;
    if (!node->IsInboundConn() && !peer->m_version_sent) return false;
    {
        const std::lock_guard lock{peer->m_getdata_mutex};
        if (!peer->m_getdata_queue.empty()) ServeGetDataQueue(*node, *peer, interrupt);
    }
    const bool orphan_decided{ProcessOrphanTx(*peer)};
    if (node->m_disconnect_requested) return false;
    if (orphan_decided) return true;
    {
        const std::lock_guard lock{peer->m_getdata_mutex};
        if (!peer->m_getdata_queue.empty()) return true;
    }
    if (node->m_pause_send) return false;
    auto polled{node->PollMessage()};
    if (!polled) return false;
    CReceivedNetMsg& msg = polled->first;
    const bool more{polled->second};
    if (m_config.message_capture) CaptureMessage(node->m_addr, msg.m_type, MakeUCharSpan(msg.m_payload), /*is_incoming=*/true);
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

void PeerManagerImpl::ProcessMessage(CNode& node, const std::string& msg_type, DataStream& recv,
                                     std::chrono::microseconds time_received, const std::atomic<bool>& interrupt)
{
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "received: %s (%u bytes) peer=%d\n", SanitizeString(msg_type),
                       recv.size(), node.GetId());
    const PeerRef peer{GetPeerRef(node.GetId())};
    if (!peer) return;

    if (msg_type == NetMsgType::VERSION) return ProcessVersion(node, *peer, recv);

    if (node.m_version == 0) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                           "non-version message before version handshake. Message \"%s\" from peer=%d\n",
                           SanitizeString(msg_type), node.GetId());
        return;
    }
    if (msg_type == NetMsgType::VERACK) return ProcessVerack(node, *peer);
    if (msg_type == NetMsgType::SENDHEADERS) {
        peer->m_wants_headers = true;
        return;
    }
    if (msg_type == NetMsgType::SENDCMPCT) {
        bool announce;
        uint64_t version;
        recv >> announce >> version;
        if (version != CMPCTBLOCKS_VERSION) return;
        const std::lock_guard lock{cs_main};
        CNodeSyncState* state = Assert(State(node.GetId()));
        state->m_provides_compact = true;
        state->m_wants_hb_compact = announce;
        node.m_compact_hb_from = announce;
        return;
    }
    if (msg_type == NetMsgType::WTXIDRELAY) {
        if (node.m_successfully_connected) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "wtxidrelay received after verack from peer=%d; disconnecting\n",
                               node.GetId());
            node.m_disconnect_requested = true;
        } else if (node.GetCommonVersion() < WTXID_RELAY_VERSION) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "ignoring wtxidrelay due to old common version=%d from peer=%d\n",
                               node.GetCommonVersion(), node.GetId());
        } else if (peer->m_wtxid_relay_on) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "ignoring duplicate wtxidrelay from peer=%d\n", node.GetId());
        } else {
            peer->m_wtxid_relay_on = true;
            ++m_wtxid_relay_peers;
        }
        return;
    }
    if (msg_type == NetMsgType::SENDADDRV2) {
        if (node.m_successfully_connected) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "sendaddrv2 received after verack from peer=%d; disconnecting\n",
                               node.GetId());
            node.m_disconnect_requested = true;
        } else {
            peer->m_addrv2_wanted = true;
        }
        return;
    }
    if (msg_type == NetMsgType::SENDTXRCNCL) return ProcessSendTxRcncl(node, *peer, recv);

    if (!node.m_successfully_connected) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Unsupported message \"%s\" prior to verack from peer=%d\n",
                           SanitizeString(msg_type), node.GetId());
        return;
    }
    if (msg_type == NetMsgType::ADDR || msg_type == NetMsgType::ADDRV2) {
        return ProcessAddrMessage(node, *peer, msg_type, recv, interrupt);
    }
    if (msg_type == NetMsgType::INV) return ProcessInv(node, *peer, recv, interrupt);
    if (msg_type == NetMsgType::GETDATA) return ProcessGetData(node, *peer, recv, interrupt);
    if (msg_type == NetMsgType::GETBLOCKS) return ProcessGetBlocks(node, *peer, recv);
    if (msg_type == NetMsgType::GETHEADERS) return ProcessGetHeaders(node, *peer, recv);
    if (msg_type == NetMsgType::TX) return ProcessTx(node, *peer, recv);
    if (msg_type == NetMsgType::HEADERS) return ProcessHeadersPayload(node, *peer, recv);
    if (msg_type == NetMsgType::BLOCK) return ProcessBlockPayload(node, *peer, recv);
    if (msg_type == NetMsgType::CMPCTBLOCK) return ProcessCompactBlock(node, *peer, recv);
    if (msg_type == NetMsgType::BLOCKTXN) {
        if (m_chainman.m_blockman.IsLoadingBlocks()) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Unexpected blocktxn message received from peer %d\n", node.GetId());
            return;
        }
        BlockTxnResponse response;
        recv >> response;
        return ProcessCompactBlockTxns(node, *peer, response);
    }
    if (msg_type == NetMsgType::GETBLOCKTXN) return ProcessGetBlockTxn(node, *peer, recv);
    if (msg_type == NetMsgType::FILTERLOAD) return ProcessFilterLoad(node, *peer, recv);
    if (msg_type == NetMsgType::FILTERADD) return ProcessFilterAdd(node, *peer, recv);
    if (msg_type == NetMsgType::FILTERCLEAR) return ProcessFilterClear(node, *peer);
    if (msg_type == NetMsgType::GETCFILTERS) return ProcessGetCFilters(node, *peer, recv);
    if (msg_type == NetMsgType::GETCFHEADERS) return ProcessGetCFHeaders(node, *peer, recv);
    if (msg_type == NetMsgType::GETCFCHECKPT) return ProcessGetCFCheckPt(node, *peer, recv);
    if (msg_type == NetMsgType::GETADDR) return ProcessGetAddr(node, *peer);
    if (msg_type == NetMsgType::MEMPOOL) return ProcessMempoolRequest(node, *peer);
    if (msg_type == NetMsgType::ASKVKIVINFO) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "received askvkivinfo from peer=%d\n", node.GetId());
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "sending sendvkivinfo to peer=%d: %s\n", node.GetId(),
                           strVkivinfo.empty() ? "(empty)" : strVkivinfo);
        Push(node, MakeMsg(NetMsgType::SENDVKIVINFO, strVkivinfo));
        return;
    }
    if (msg_type == NetMsgType::SENDVKIVINFO) return ProcessSendVkivinfo(*peer, recv);
    if (msg_type == NetMsgType::PING) {
        if (node.GetCommonVersion() > PING_NONCE_VERSION) {
            uint64_t nonce;
            recv >> nonce;
            Push(node, MakeMsg(NetMsgType::PONG, nonce));
        }
        return;
    }
    if (msg_type == NetMsgType::PONG) return ProcessPong(node, *peer, recv, time_received);
    if (msg_type == NetMsgType::FEEFILTER) return ProcessFeeFilter(*peer, recv);
    if (msg_type == NetMsgType::NOTFOUND) return ProcessNotFound(node, recv);

    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Unknown command \"%s\" from peer=%d\n", SanitizeString(msg_type),
                       node.GetId());
}

// Send pass

void PeerManagerImpl::PushWhenFull(CNode& node, std::vector<CInv>& items, const char* type, size_t max)
{
    if (items.size() < max) return;
    Push(node, MakeMsg(type, items));
    items.clear();
}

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
        AnnounceTransactions(node, *peer, inv, current_time);
        if (!inv.empty()) Push(node, MakeMsg(NetMsgType::INV, inv));
        if (CheckBlockDownloadTimeouts(node, *peer, state, current_time)) return true;
        if (CheckHeadersSyncDeadline(node, *peer, state, current_time)) return true;
        ConsiderEviction(node, *peer, GetTime<std::chrono::seconds>());
        // Block requests first, then transactions.
        std::vector<CInv> requests;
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

} // namespace

std::unique_ptr<PeerManager> PeerManager::make(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman,
                                               CTxMemPool& pool, node::Warnings& warnings, Options opts)
{
    return std::make_unique<PeerManagerImpl>(connman, addrman, banman, chainman, pool, warnings, opts);
}
