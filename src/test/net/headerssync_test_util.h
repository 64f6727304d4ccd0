#ifndef VORLENT_TEST_NET_HEADERSSYNC_TEST_UTIL_H
#define VORLENT_TEST_NET_HEADERSSYNC_TEST_UTIL_H

// Low-work header chains mined at regtest's easiest target (about two hashes a header), a
// block index branch to fork them from, and a view into a header sync's private state.

#include <arith_uint256.h>
#include <chain.h>
#include <consensus/params.h>
#include <hash.h>
#include <headerssync.h>
#include <pow.h>
#include <primitives/block.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace headerssync_test {

/** Regtest's easiest compact target: every header of it has a work of 2. */
inline constexpr uint32_t EASY_BITS{0x207fffff};

/**
 * count headers continuing from prev (its hash and time), one spacing apart, each with a
 * nonce that meets its target. salt goes into the merkle roots, so that two chains mined
 * from the same parent with different salts differ from their first header on.
 */
inline std::vector<CBlockHeader> MineHeaders(const Consensus::Params& params, const uint256& prev_hash, uint32_t prev_time,
                                             size_t count, uint32_t salt = 0, uint32_t bits = EASY_BITS)
{
    std::vector<CBlockHeader> headers;
    headers.reserve(count);
    uint256 prev{prev_hash};
    for (size_t i = 0; i < count; ++i) {
        CBlockHeader h;
        h.nVersion = 4;
        h.hashPrevBlock = prev;
        HashWriter root;
        root << salt << static_cast<uint64_t>(i) << prev;
        h.hashMerkleRoot = root.GetHash();
        h.nTime = prev_time + static_cast<uint32_t>(params.target_spacing * (i + 1));
        h.nBits = bits;
        while (!CheckProofOfWork(h.GetHash(), h.nBits, params)) ++h.nNonce;
        prev = h.GetHash();
        headers.push_back(h);
    }
    return headers;
}

/** Headers continuing the last of chain (which must not be empty). */
inline std::vector<CBlockHeader> MineAfter(const Consensus::Params& params, const std::vector<CBlockHeader>& chain, size_t count,
                                           uint32_t salt = 0, uint32_t bits = EASY_BITS)
{
    return MineHeaders(params, chain.back().GetHash(), chain.back().nTime, count, salt, bits);
}

/**
 * A header after prev whose target alone carries at least min_work, left unmined: the sync
 * takes proof of work as checked by its caller, and mining such targets would cost the
 * tests their speed. salt picks among such headers.
 */
inline CBlockHeader HardHeader(const CBlockHeader& prev, const arith_uint256& min_work, uint32_t salt = 0)
{
    CBlockHeader h;
    h.nVersion = 4;
    h.hashPrevBlock = prev.GetHash();
    h.hashMerkleRoot = ArithToUint256(arith_uint256{salt});
    h.nTime = prev.nTime + 1;
    // A compact target rounds down, so the work only grows.
    arith_uint256 target = ~arith_uint256{};
    target /= min_work;
    h.nBits = target.GetCompact();
    return h;
}

/** A linked block index branch from a genesis header; entries never move once made. */
class IndexBranch
{
public:
    explicit IndexBranch(const CBlockHeader& genesis) { Append(genesis); }

    const CBlockIndex& Append(const CBlockHeader& header)
    {
        m_headers.push_back(header);
        m_hashes.push_back(header.GetHash());
        CBlockIndex& entry = m_entries.emplace_back(header);
        entry.phashBlock = &m_hashes.back();
        if (m_entries.size() > 1) {
            entry.pprev = &m_entries[m_entries.size() - 2];
            entry.nHeight = entry.pprev->nHeight + 1;
            entry.nChainWork = entry.pprev->nChainWork;
        }
        entry.nChainWork += GetBlockProof(entry);
        entry.BuildSkip();
        return entry;
    }
    void Extend(const std::vector<CBlockHeader>& headers)
    {
        for (const auto& h : headers) Append(h);
    }
    const CBlockIndex& Tip() const { return m_entries.back(); }
    const CBlockHeader& TipHeader() const { return m_headers.back(); }

private:
    std::vector<CBlockHeader> m_headers;
    std::deque<uint256> m_hashes;
    std::deque<CBlockIndex> m_entries;
};

} // namespace headerssync_test

/** The private state of a sync, for the checks that cannot be seen from outside. */
struct HeadersSyncStateTestAccess {
    static uint32_t CommitmentOffset(const HeadersSyncState& s) { return s.m_commitment_offset; }
    static uint64_t CommitmentLimit(const HeadersSyncState& s) { return s.m_commitment_limit; }
    static size_t Commitments(const HeadersSyncState& s) { return s.m_commitments.Size(); }
    static size_t RedownloadQueueSize(const HeadersSyncState& s) { return s.m_redownload_queue.size(); }
    static int64_t RedownloadHeight(const HeadersSyncState& s) { return s.m_redownload_height; }
    /** The commitment bit the sync takes for a header. */
    static bool CommitmentBit(const HeadersSyncState& s, const CBlockHeader& h) { return s.CommitmentBit(h); }
    /** The first height above from (exclusive) that carries a commitment. */
    static int64_t NextCommitmentHeight(const HeadersSyncState& s, int64_t from)
    {
        int64_t h = from + 1;
        while (h % PRESYNC_COMMITMENT_INTERVAL != s.m_commitment_offset) ++h;
        return h;
    }
};

#endif // VORLENT_TEST_NET_HEADERSSYNC_TEST_UTIL_H
