#ifndef VORLENT_NET_PROCESSING_PEER_RECORDS_H
#define VORLENT_NET_PROCESSING_PEER_RECORDS_H

// What the peer manager keeps for each connection: its message-processing state (Peer, shared
// by pointer, with the locks each part is under), its transaction-relay state, and its
// block-sync state (CNodeSyncState, all under cs_main).

#include <arith_uint256.h>
#include <blockencodings.h>
#include <chain.h>
#include <common/bloom.h>
#include <consensus/amount.h>
#include <headerssync.h>
#include <net.h>
#include <policy/packages.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <sync.h>
#include <uint256.h>
#include <util/time.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace net_processing {
using namespace std::chrono_literals;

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
} // namespace net_processing

#endif // VORLENT_NET_PROCESSING_PEER_RECORDS_H
