#ifndef VORLENT_NET_PROCESSING_H
#define VORLENT_NET_PROCESSING_H

// The peer manager: the meaning of every peer message, the per-peer records, the message
// loop, the version handshake, misbehaviour and the send pass.

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <net.h>
#include <protocol.h>
#include <validationinterface.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class AddrMan;
class BanMan;
class CBlockIndex;
class ChainstateManager;
class CScheduler;
class CTxMemPool;
class DataStream;
namespace node {
class Warnings;
} // namespace node

/** Our protocol version; the common version is the lower of this and the peer's. */
static constexpr int PROTOCOL_VERSION{70016};
/** Peers below this version are disconnected. */
static constexpr int MIN_PEER_PROTO_VERSION{31800};
/** From this peer version on, "wtxidrelay" and "sendaddrv2" are sent and honoured. */
static constexpr int WTXID_RELAY_VERSION{70016};
/** Above this common version, "sendcmpct" goes out at the peer's "verack". */
static constexpr int SHORT_IDS_BLOCKS_VERSION{70014};
/** Up to this peer version the fixed alert payload is sent. */
static constexpr int LAST_ALERT_VERSION{70012};
/** From this common version on, "sendheaders" may be sent. */
static constexpr int SENDHEADERS_VERSION{70012};
/** From this common version on, "feefilter" is sent. */
static constexpr int FEEFILTER_VERSION{70013};
/** Above this common version pings carry a nonce and are answered. */
static constexpr int PING_NONCE_VERSION{60000};
/** The longest user agent a version message may carry. */
static constexpr size_t MAX_SUBVERSION_LENGTH{256};
/** The longest info text a "sendvkivinfo" may carry. */
static constexpr size_t MAX_VKIVINFO_LENGTH{256};
/** Most addresses in one received or sent address message. */
static constexpr size_t MAX_ADDR_TO_SEND{1000};
/** Most entries of one "inv" or "getdata". */
static constexpr unsigned int MAX_INV_SZ{50000};
/** Most transaction requests in one "getdata" of the send pass. */
static constexpr unsigned int MAX_GETDATA_SZ{1000};
/** An addr-fetch connection lasts at most this long. */
static constexpr std::chrono::seconds ADDR_FETCH_TIMEOUT{5 * 60};
static constexpr std::chrono::minutes PING_INTERVAL{2};
static constexpr std::chrono::minutes TIMEOUT_INTERVAL{20};

/** How many queued transactions the send pass announces to a peer at one occasion: 35, 5
 *  more for each full 1,000 queued, at most 1,000. */
size_t TxAnnouncementLimit(size_t queued);

/** A snapshot of one peer's message-processing state, for the peer lists of RPC and GUI. The
 *  values come from slightly different moments: each is copied under its own lock. */
struct CNodeStateStats {
    int m_sync_height{-1};
    int m_common_height{-1};
    int m_start_height{-1};
    /** Since the outstanding ping was sent; 0 when none is outstanding. */
    std::chrono::microseconds m_ping_wait{0};
    /** In request order. */
    std::vector<int> m_heights_in_flight;
    bool m_txs_wanted{false};
    CAmount m_feefilter_received{0};
    uint64_t m_addrs_accepted{0};
    uint64_t m_addrs_dropped{0};
    bool m_addr_relay_on{false};
    ServiceFlags m_peer_services{NODE_NONE};
    /** Only while a low-work headers pre-synchronisation runs with the peer; else as passed. */
    int64_t m_presync_height{-1};
    std::chrono::seconds m_clock_offset{0};
    /** The peer's info text as received, unrendered. */
    std::string m_info_text;
};

/** Node-wide values of the peer manager. */
struct PeerManagerStatus {
    /** Median of the outbound peers' clock offsets; 0 while fewer than 5 were collected. */
    std::chrono::seconds m_median_outbound_offset{0};
    bool m_ignores_incoming_txs{false};
};

/** What tests read of one peer's records; nothing in the node reads it. */
struct PeerRecordView {
    ServiceFlags offered_services{NODE_NONE};
    ServiceFlags peer_services{NODE_NONE};
    bool has_tx_relay{false};
    bool txs_wanted{false};
    CAmount feefilter_received{0};
    CAmount feefilter_sent{0};
    bool addr_relay_on{false};
    bool addrv2_wanted{false};
    bool getaddr_pending{false};
    double addr_tokens{0};
    uint64_t addrs_accepted{0};
    uint64_t addrs_dropped{0};
    std::vector<CAddress> addrs_to_announce;
    bool wtxid_relay_on{false};
    bool wants_headers{false};
    bool preferred_download{false};
    bool provides_compact{false};
    bool wants_hb_compact{false};
    int start_height{-1};
    std::chrono::seconds clock_offset{0};
    uint64_t ping_nonce{0};
    std::string info_text;
    bool discourage_pending{false};
    int64_t last_block_announce{0};
    bool sync_started{false};
    /** Height of the peer's best known block, -1 when none is known. */
    int best_known_height{-1};
    /** Height of the best header sent to the peer, -1 when none. */
    int best_header_sent_height{-1};
    size_t blocks_in_flight{0};
    bool chain_sync_protected{false};
    std::chrono::seconds chain_sync_deadline{0};
    std::chrono::microseconds stall_start{0};
    bool sendheaders_sent{false};
    std::vector<uint256> blocks_to_headers;
    /** Hashes queued for the peer's next transaction announcement. */
    std::set<uint256> txs_to_announce;
    std::chrono::microseconds next_announce_time{0};
    bool mempool_wanted{false};
};

/** The transaction download state, for tests. */
struct TxDownloadView {
    size_t orphans{0};
    size_t announcements{0};
    /** The peer's announcements in the tracker, and those requested. */
    size_t peer_announcements{0};
    size_t peer_in_flight{0};
    /** The wtxid in each slot of the ring kept for block reconstruction; zero when empty. */
    std::vector<uint256> extra_txs;
    /** Whether the hash asked about is in the rejects, reconsiderable and confirmed filters. */
    bool in_rejects{false};
    bool in_reconsiderable{false};
    bool in_confirmed{false};
};

/** The manager's peer counters, for tests. */
struct PeerManagerCounters {
    size_t peers{0};
    size_t sync_states{0};
    int num_preferred_download_peers{0};
    int wtxid_relay_peers{0};
    int sync_started_count{0};
    int peers_downloading_from{0};
    int outbound_peers_with_protect_from_disconnect{0};
    size_t blocks_in_flight{0};
    size_t block_sources{0};
    std::chrono::seconds stall_timeout{0};
    /** The peer whose low-work sync progress is reported, -1 when none was chosen. */
    NodeId presync_best_peer{-1};
    /** The peers asked for high-bandwidth compact blocks, oldest first. */
    std::vector<NodeId> hb_compact_peers;
    /** How often a new block's cmpctblock message was serialised for pushing. */
    size_t compact_messages_built{0};
    /** The highest block height a new block was considered for pushing at. */
    int highest_hb_announce{0};
};

/**
 * The peer manager gives every peer message its meaning and keeps the node's side of each
 * connection.
 *
 * Ownership: it owns the per-peer records (made in InitializeNode, dropped in FinalizeNode)
 * and the download, relay and orphan state; it borrows the connection manager, address
 * manager, ban manager, chainstate manager, pool and warnings it is made with, which must
 * outlive it. The start-up code owns it and registers it for validation events.
 * Threads: ProcessMessages and SendMessages run on the connection manager's message thread,
 * one peer at a time; the validation events arrive on the scheduler's thread or, for
 * NewPoWValidBlock and BlockChecked, on the thread that validates; FetchBlock, the stats and
 * SendPings come from RPC threads. Each record says which lock guards it (cs_main for the
 * block-sync state).
 * Failures: nothing a peer sends is an error of the node. A malformed or oversized message
 * is dropped (its exception logged at debug level); a peer that breaks the protocol is
 * marked misbehaving, then discouraged and disconnected in its next send pass (a noban or
 * manual peer is kept); FetchBlock returns the reason it sent no request.
 */
class PeerManager : public CValidationInterface, public NetEventsInterface
{
public:
    struct Options {
        /** No transactions from peers without the relay permission; no reconciliation. */
        bool blocks_only{false};
        bool tx_reconciliation{false};
        uint32_t orphan_limit{100};
        uint32_t extra_txs_limit{100};
        /** Every received message goes to CaptureMessage. */
        bool message_capture{false};
        /** The manager's random source repeats from run to run (tests). */
        bool deterministic_random{false};
    };

    static std::unique_ptr<PeerManager> make(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman,
                                             CTxMemPool& pool, node::Warnings& warnings, Options opts);
    virtual ~PeerManager() = default;

    /** Asks the peer for one block; the error text when it cannot. */
    virtual std::optional<std::string> FetchBlock(NodeId peer_id, const CBlockIndex& block_index) = 0;
    /** Schedules the periodic stale-tip and surplus-peer task. */
    virtual void StartScheduledTasks(CScheduler& scheduler) = 0;
    /** The periodic task: evicts surplus outbound peers and watches for a stale tip. */
    virtual void CheckForStaleTipAndEvictPeers() = 0;
    /** Every peer is pinged in its next send pass. */
    virtual void SendPings() = 0;
    /** Fills the record for the peer; false when it has no sync state or no peer record (the
     *  record may then be partly filled). Callable from any thread; takes one lock at a time. */
    virtual bool GetNodeStateStats(NodeId node_id, CNodeStateStats& stats) const = 0;
    virtual PeerManagerStatus GetInfo() const = 0;
    /** The best block's height and time, as the version message and the services rule read them. */
    virtual void SetBestBlock(int height, std::chrono::seconds time) = 0;
    /** Marks the peer as misbehaving; the peer must exist. Tests only. */
    virtual void UnitTestMisbehaving(NodeId peer_id) = 0;
    /** Handles one message of the peer; a bad payload throws. */
    virtual void ProcessMessage(CNode& node, const std::string& msg_type, DataStream& recv,
                                std::chrono::microseconds time_received, const std::atomic<bool>& interrupt)
        EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex) = 0;
    virtual void UpdateLastBlockAnnounceTime(NodeId node, int64_t time_in_seconds) = 0;
    virtual ServiceFlags GetDesirableServiceFlags(ServiceFlags services) const = 0;
    /** Queues a pooled transaction for announcement to the peers that take transactions. */
    virtual void RelayTransaction(const uint256& txid, const uint256& wtxid) {}

    /** The records of a peer, or nothing when it has none. Tests only. */
    virtual std::optional<PeerRecordView> TestPeerView(NodeId peer_id) const = 0;
    virtual PeerManagerCounters TestCounters() const = 0;
    /** Applies the block rule to a sender, as a block or header result would. Tests only. */
    virtual void TestPunishForBlock(NodeId peer_id, const BlockValidationState& state, bool from_compact_block,
                                    const std::string& message) = 0;
    /** Queues an address for the peer as forwarding does. Tests only. */
    virtual void TestPushAddress(NodeId peer_id, const CAddress& addr) EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex) = 0;
    /** Queues a block hash for the peer's next inventory. Tests only. */
    virtual void TestQueueBlockInv(NodeId peer_id, const uint256& hash) = 0;
    /** Sets the block stalling timeout. Tests only. */
    virtual void TestSetStallTimeout(std::chrono::seconds timeout) = 0;
    /** The transaction download state as seen for one peer and one hash. Tests only. */
    virtual TxDownloadView TestTxDownload(NodeId peer_id, const uint256& hash) const = 0;
};

#endif // VORLENT_NET_PROCESSING_H
