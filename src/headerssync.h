#ifndef VORLENT_HEADERSSYNC_H
#define VORLENT_HEADERSSYNC_H

// Low-work headers pre-synchronisation: a peer's header chain that forks below the anti-DoS
// work threshold is downloaded twice. The first pass sums its work keeping one salted
// commitment bit per 615 heights; the second pass checks the redownloaded headers against
// those bits and releases them for acceptance only once enough checked headers follow them,
// or once the redownloaded chain itself has the work. Nothing of it reaches the block index
// before that, and memory stays bounded whatever the peer sends.

#include <arith_uint256.h>
#include <chain.h>
#include <consensus/params.h>
#include <primitives/block.h>
#include <uint256.h>
#include <util/hasher.h>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

using NodeId = int64_t;

/** A commitment bit is taken at every height h with h mod this equal to the sync's offset. */
static constexpr int64_t PRESYNC_COMMITMENT_INTERVAL{615};
/** Redownloaded headers stay queued until at least this many checked headers follow them. */
static constexpr size_t PRESYNC_HOLDBACK_COUNT{14621};

/** A header without its previous-block hash, which the queue keeps once for its front. */
struct TrimmedHeader {
    int32_t nVersion{0};
    uint256 hashMerkleRoot;
    uint32_t nTime{0};
    uint32_t nBits{0};
    uint32_t nNonce{0};

    TrimmedHeader() = default;
    explicit TrimmedHeader(const CBlockHeader& header)
        : nVersion{header.nVersion}, hashMerkleRoot{header.hashMerkleRoot}, nTime{header.nTime}, nBits{header.nBits}, nNonce{header.nNonce}
    {
    }

    CBlockHeader Expand(const uint256& prev_hash) const;
};

/** A double-ended queue of bits in 4,096-byte blocks: pushed at the back, taken from the front. */
class BitQueue
{
public:
    static constexpr size_t BLOCK_BITS{32768};

    void PushBack(bool bit);
    /** The front bit; the queue must not be empty. */
    bool Front() const { return m_blocks.front()[m_unused_start]; }
    /** Removes the front bit; the queue must not be empty. */
    void PopFront();
    size_t Size() const { return m_blocks.size() * BLOCK_BITS - m_unused_start - m_unused_end; }
    bool Empty() const { return Size() == 0; }
    /** Empties the queue and gives its blocks back. */
    void Clear();

private:
    std::deque<std::bitset<BLOCK_BITS>> m_blocks;
    /** Unused bit positions at the start of the first block and at the end of the last. */
    size_t m_unused_start{0};
    size_t m_unused_end{0};
};

/** The outcome of one headers message. */
struct HeadersStepResult {
    /** Headers ready for normal acceptance, oldest first. */
    std::vector<CBlockHeader> released_headers;
    /** The headers were a valid continuation. */
    bool ok{false};
    /** Ask the peer for more with NextHeadersRequestLocator. */
    bool want_more{false};
};

/**
 * One low-work header sync with one peer. The caller checks that each message's headers are
 * continuous among themselves and meet the proof of work their own targets claim; this
 * class sends nothing, punishes nobody and never touches the block index. Not thread-safe:
 * the owner locks around every use.
 */
class HeadersSyncState
{
public:
    enum class Phase {
        PRESYNC = 0,
        REDOWNLOAD = 1,
        DONE = 2,
    };

    HeadersSyncState(NodeId peer_id, const Consensus::Params& consensus, const CBlockIndex* fork_point,
                     const arith_uint256& target_work);

    HeadersSyncState(const HeadersSyncState&) = delete;
    HeadersSyncState& operator=(const HeadersSyncState&) = delete;

    Phase CurrentPhase() const { return m_phase; }
    int64_t PresyncHeight() const { return m_presync_height; }
    uint32_t PresyncLastTime() const { return m_presync_last_header.nTime; }
    arith_uint256 PresyncWork() const { return m_presync_work; }

    /**
     * Takes the headers of one message; full_headers_message is true when it carried the
     * maximum of 2,000. Any failure, and any message that ends the sync, finalises it.
     */
    HeadersStepResult ProcessNextHeaders(const std::vector<CBlockHeader>& headers, bool full_headers_message);

    /** Where the next getheaders to this peer starts; empty once the sync is done. */
    CBlockLocator NextHeadersRequestLocator() const;

private:
    friend struct HeadersSyncStateTestAccess;

    /** Clears all per-sync storage and ends in DONE; the work sums stay for the caller. */
    void Finalize();
    bool ValidateAndStoreHeadersCommitments(const std::vector<CBlockHeader>& headers);
    bool ValidateAndProcessSingleHeader(const CBlockHeader& header);
    bool ValidateAndStoreRedownloadedHeader(const CBlockHeader& header);
    std::vector<CBlockHeader> PopHeadersReadyForAcceptance();
    /** The commitment bit of a header: the low bit of its salted hash. */
    bool CommitmentBit(const CBlockHeader& header) const { return (m_commitment_hasher(header.GetHash()) & 1) != 0; }

    /** Height residue of the commitment heights, drawn per sync. */
    const uint32_t m_commitment_offset;
    /** The peer, for the log lines only. */
    const NodeId m_peer_id;
    const Consensus::Params& m_consensus;
    /** The last known block the peer's chain builds on. */
    const CBlockIndex* m_fork_point;
    const arith_uint256 m_target_work;
    /** Work of the fork point plus every presync header. */
    arith_uint256 m_presync_work;
    const SaltedTxidHasher m_commitment_hasher;
    /** Commitment bits in height order. */
    BitQueue m_commitments;
    /** Most commitment bits a chain could honestly have produced since the fork point. */
    uint64_t m_commitment_limit{0};
    CBlockHeader m_presync_last_header;
    int64_t m_presync_height{0};
    /** Redownloaded headers not yet released, oldest first. */
    std::deque<TrimmedHeader> m_redownload_queue;
    int64_t m_redownload_height{0};
    uint256 m_redownload_last_hash;
    uint256 m_queue_front_prev_hash;
    /** Work of the fork point plus every redownloaded header. */
    arith_uint256 m_redownload_work;
    /** The redownloaded chain has the target work: everything queued may go. */
    bool m_release_all{false};
    Phase m_phase{Phase::PRESYNC};
};

#endif // VORLENT_HEADERSSYNC_H
