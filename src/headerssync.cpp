/*
 * Drives the two-pass download of one peer's low-work header chain. ProcessNextHeaders takes each
 * message: in PRESYNC it adds up work and stores commitment bits, and once the sum reaches the
 * target it puts the redownload state back at the fork point. In REDOWNLOAD the headers come
 * again, are checked against the stored bits, queued in trimmed form and handed out with their
 * previous hashes rebuilt. A message with headers either leads to a further request or ends in
 * Finalize, which drops the storage. The locator for the next request depends on the phase and
 * last hash that the step left, so it has to be taken after the step.
 */
#include <headerssync.h>

#include <logging.h>
#include <pow.h>
#include <random.h>
#include <util/check.h>
#include <util/time.h>

#include <chrono>
#include <utility>

namespace {
/** Most blocks per second a chain can honestly have produced on average (the commitment limit's rate). */
constexpr int64_t PRESYNC_MAX_BLOCKS_PER_SECOND{6};
/** Seconds a header's time may run ahead of the clock, allowed for in the commitment limit. */
constexpr int64_t PRESYNC_FUTURE_ALLOWANCE{2 * 60 * 60};

/** Work of one header from its compact target, as the block index counts it. */
arith_uint256 HeaderProof(const CBlockHeader& header) { return GetBlockProof(CBlockIndex{header}); }
} // namespace

// prev_hash must be the hash of the header directly before this one. A wrong value changes this
// header's own hash, and with it the previous hash of each header rebuilt after it.
CBlockHeader TrimmedHeader::Expand(const uint256& prev_hash) const
{
    CBlockHeader header;
    header.nVersion = nVersion;
    header.hashPrevBlock = prev_hash;
    header.hashMerkleRoot = hashMerkleRoot;
    header.nTime = nTime;
    header.nBits = nBits;
    header.nNonce = nNonce;
    return header;
}

void BitQueue::PushBack(bool bit)
{
    // Zero means that there is no block or that the last one is full, and both cases need a new
    // block. PopFront and Clear set it back to zero when the last block goes, so that this test
    // holds.
    if (m_unused_end == 0) {
        m_blocks.emplace_back();
        m_unused_end = BLOCK_BITS;
    }
    // Bits fill a block from index 0 upwards. In a new block the first push lowers m_unused_end
    // from 32768 to 32767 and writes index 32768 - 1 - 32767 = 0; the last push lowers it to 0 and
    // writes index 32767.
    --m_unused_end;
    m_blocks.back()[BLOCK_BITS - 1 - m_unused_end] = bit;
}

void BitQueue::PopFront()
{
    Assert(!Empty());
    // A single block may be partly filled: after three pushes m_unused_end is 32765 and the last
    // used index is 2. With more blocks the front one is full, so its last index is 32767.
    const size_t last_used = m_blocks.size() == 1 ? BLOCK_BITS - 1 - m_unused_end : BLOCK_BITS - 1;
    if (m_unused_start == last_used) {
        m_blocks.pop_front();
        m_unused_start = 0;
        // With no block left, Size must come to 0 - 0 - 0. A remaining m_unused_end would make the
        // unsigned result wrap, and the next PushBack would take back() of an empty deque.
        if (m_blocks.empty()) m_unused_end = 0;
        return;
    }
    m_blocks.front()[m_unused_start] = false;
    ++m_unused_start;
}

void BitQueue::Clear()
{
    // The temporary takes the old blocks and frees them at the end of the statement, which clear()
    // does not promise.
    std::deque<std::bitset<BLOCK_BITS>>{}.swap(m_blocks);
    m_unused_start = 0;
    m_unused_end = 0;
}

// Members are initialised in declaration order, so the Assert on fork_point runs before later
// initialisers dereference it. The consensus parameters and the fork point are not copied and must
// outlive this object. The offset is drawn from 0 to 614, so a peer is not told which heights are
// committed to.
HeadersSyncState::HeadersSyncState(NodeId peer_id, const Consensus::Params& consensus, const CBlockIndex* fork_point,
                                   const arith_uint256& target_work)
    : m_commitment_offset{FastRandomContext{}.RandomRange<uint32_t>(PRESYNC_COMMITMENT_INTERVAL)},
      m_peer_id{peer_id},
      m_consensus{consensus},
      m_fork_point{Assert(fork_point)},
      m_target_work{target_work},
      m_presync_work{fork_point->nChainWork},
      m_presync_last_header{fork_point->GetBlockHeader()},
      m_presync_height{fork_point->nHeight}
{
    // A chain cannot honestly hold more blocks than the time since the fork point (and the
    // allowance for clocks ahead) allows; a peer that goes on past that is cut off. A fork
    // point so far in the future that no valid header could follow it allows none.
    const auto since_fork = NodeClock::now().time_since_epoch() - std::chrono::seconds{fork_point->GetMedianTimePast()};
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_fork).count() + PRESYNC_FUTURE_ALLOWANCE;
    // One day after the fork point gives 86,400 + 7,200 = 93,600 seconds, at most 561,600 blocks
    // and so 913 commitments. A negative span is handled before the cast, which would turn it into
    // a huge limit.
    m_commitment_limit = seconds < 0 ? 0 : static_cast<uint64_t>(PRESYNC_MAX_BLOCKS_PER_SECOND * seconds) / PRESYNC_COMMITMENT_INTERVAL;

    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Initial headers sync started with peer=%d: height=%i, max_commitments=%i, min_work=%s\n",
                       m_peer_id, m_presync_height, m_commitment_limit, m_target_work.ToString());
}

void HeadersSyncState::Finalize()
{
    m_commitments.Clear();
    std::deque<TrimmedHeader>{}.swap(m_redownload_queue);
    m_presync_last_header.SetNull();
    m_redownload_last_hash.SetNull();
    m_queue_front_prev_hash.SetNull();
    m_release_all = false;
    // PresyncHeight and PresyncLastTime fall back to zero here, so a caller that wants to report
    // them must read them before the step that ends the sync.
    m_presync_height = 0;
    m_phase = Phase::DONE;
}

// The phase is looked at once per message. The message that completes the presync is therefore not
// queued; its headers have to come again after the request from the fork point.
HeadersStepResult HeadersSyncState::ProcessNextHeaders(const std::vector<CBlockHeader>& headers, bool full_headers_message)
{
    HeadersStepResult result;
    if (headers.empty() || m_phase == Phase::DONE) return result;

    if (m_phase == Phase::PRESYNC) {
        result.ok = ValidateAndStoreHeadersCommitments(headers);
        if (result.ok) {
            // A short message is acceptable if it was the one that reached the target: validation
            // has then already moved the phase on, and the second pass still has to be requested.
            if (full_headers_message || m_phase == Phase::REDOWNLOAD) {
                result.want_more = true;
            } else {
                // A short message below the target: the peer's chain ends without the work.
                LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Initial headers sync aborted with peer=%d: incomplete headers message at height=%i (presync phase)\n",
                                   m_peer_id, m_presync_height);
            }
        }
    } else if (m_phase == Phase::REDOWNLOAD) {
        // Headers ahead of a bad one are already in the queue by then, but a false ok skips the
        // release and Finalize discards them.
        result.ok = true;
        for (const CBlockHeader& header : headers) {
            if (!ValidateAndStoreRedownloadedHeader(header)) {
                result.ok = false;
                break;
            }
        }
        if (result.ok) {
            // Release comes before the test for completion, because with m_release_all set it
            // empties the queue.
            result.released_headers = PopHeadersReadyForAcceptance();
            if (m_redownload_queue.empty() && m_release_all) {
                LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Initial headers sync complete with peer=%d: releasing all at height=%i (redownload phase)\n",
                                   m_peer_id, m_redownload_height);
            } else if (full_headers_message) {
                result.want_more = true;
            } else {
                // The headers released by this message still go to acceptance.
                LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Initial headers sync aborted with peer=%d: incomplete headers message at height=%i (redownload phase)\n",
                                   m_peer_id, m_redownload_height);
            }
        }
    }

    // The released headers were moved into result, so they survive the clearing.
    if (!(result.ok && result.want_more)) Finalize();
    return result;
}

bool HeadersSyncState::ValidateAndStoreHeadersCommitments(const std::vector<CBlockHeader>& headers)
{
    if (headers.empty()) return true;
    if (m_phase != Phase::PRESYNC) return false;

    // Only the link to the previous message is tested; the caller has checked the links inside
    // this one.
    if (headers[0].hashPrevBlock != m_presync_last_header.GetHash()) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Initial headers sync aborted with peer=%d: non-continuous headers at height=%i (presync phase)\n",
                           m_peer_id, m_presync_height);
        return false;
    }

    for (const CBlockHeader& header : headers) {
        if (!ValidateAndProcessSingleHeader(header)) return false;
    }

    // Tested once per batch: the presync may run past the target within the last message.
    if (m_presync_work >= m_target_work) {
        std::deque<TrimmedHeader>{}.swap(m_redownload_queue);
        // Height, work and both hashes restart together at the fork point. The two hashes begin
        // equal but then part: one is the parent of the queue's front, the other the parent the
        // next header must name. The commitment bits are kept for the second pass.
        m_redownload_height = m_fork_point->nHeight;
        m_queue_front_prev_hash = m_fork_point->GetBlockHash();
        m_redownload_last_hash = m_fork_point->GetBlockHash();
        m_redownload_work = m_fork_point->nChainWork;
        m_phase = Phase::REDOWNLOAD;
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Initial headers sync transition with peer=%d: reached sufficient work at height=%i, redownloading from height=%i\n",
                           m_peer_id, m_presync_height, m_redownload_height);
    }
    return true;
}

bool HeadersSyncState::ValidateAndProcessSingleHeader(const CBlockHeader& header)
{
    if (m_phase != Phase::PRESYNC) return false;

    const int32_t next_height = static_cast<int32_t>(static_cast<uint32_t>(m_presync_height) + 1);

    // Claimed work counts only if the target may follow its predecessor's at this height;
    // otherwise a peer could pick whatever targets suited it.
    if (!PermittedDifficultyTransition(m_consensus, next_height, m_presync_last_header.nBits, header.nBits)) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Initial headers sync aborted with peer=%d: invalid difficulty transition at height=%i (presync phase)\n",
                           m_peer_id, next_height);
        return false;
    }

    // With an offset of 100, bits are taken at heights 100, 715, 1,330 and so on.
    if (next_height % PRESYNC_COMMITMENT_INTERVAL == m_commitment_offset) {
        m_commitments.PushBack(CommitmentBit(header));
        if (m_commitments.Size() > m_commitment_limit) {
            // Finalize drops the bit just pushed with the rest.
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Initial headers sync aborted with peer=%d: exceeded max commitments at height=%i (presync phase)\n",
                               m_peer_id, next_height);
            return false;
        }
    }

    // The state advances only after the checks, as the next header is tested against it and the
    // next request starts from it.
    m_presync_work += HeaderProof(header);
    m_presync_last_header = header;
    m_presync_height = next_height;
    return true;
}

bool HeadersSyncState::ValidateAndStoreRedownloadedHeader(const CBlockHeader& header)
{
    if (m_phase != Phase::REDOWNLOAD) return false;

    const int64_t next_height = m_redownload_height + 1;

    if (header.hashPrevBlock != m_redownload_last_hash) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Initial headers sync aborted with peer=%d: non-continuous headers at height=%i (redownload phase)\n",
                           m_peer_id, next_height);
        return false;
    }

    // The queue is empty only before the first redownloaded header: until m_release_all is set a
    // release leaves 14,621 entries, and afterwards the sync ends.
    const uint32_t previous_bits = m_redownload_queue.empty() ? m_fork_point->nBits : m_redownload_queue.back().nBits;
    if (!PermittedDifficultyTransition(m_consensus, next_height, previous_bits, header.nBits)) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Initial headers sync aborted with peer=%d: invalid difficulty transition at height=%i (redownload phase)\n",
                           m_peer_id, next_height);
        return false;
    }

    // Work is added before the commitment test, so the header that reaches the target is already
    // exempt from it.
    m_redownload_work += HeaderProof(header);
    if (m_redownload_work >= m_target_work) m_release_all = true;

    // Once the redownloaded chain has the work on its own, the commitments have served.
    if (!m_release_all && next_height % PRESYNC_COMMITMENT_INTERVAL == m_commitment_offset) {
        // No bits left means this chain has run past the committed heights of the first pass
        // without gathering the target work.
        if (m_commitments.Empty()) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Initial headers sync aborted with peer=%d: commitment overrun at height=%i (redownload phase)\n",
                               m_peer_id, next_height);
            return false;
        }
        const bool expected = m_commitments.Front();
        m_commitments.PopFront();
        if (CommitmentBit(header) != expected) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Initial headers sync aborted with peer=%d: commitment mismatch at height=%i (redownload phase)\n",
                               m_peer_id, next_height);
            return false;
        }
    }

    m_redownload_queue.emplace_back(header);
    m_redownload_height = next_height;
    // Kept apart because the trimmed entry cannot be hashed without its parent's hash.
    m_redownload_last_hash = header.GetHash();
    return true;
}

std::vector<CBlockHeader> HeadersSyncState::PopHeadersReadyForAcceptance()
{
    std::vector<CBlockHeader> released;
    if (m_phase != Phase::REDOWNLOAD) return released;

    // With 16,000 queued, 1,379 go and 14,621 stay. That many heights hold at least 23 commitment
    // heights, so a different chain would have to match at least 23 bits by chance to get a header
    // released before reaching the target work.
    while (m_redownload_queue.size() > PRESYNC_HOLDBACK_COUNT || (!m_redownload_queue.empty() && m_release_all)) {
        released.push_back(m_redownload_queue.front().Expand(m_queue_front_prev_hash));
        m_redownload_queue.pop_front();
        // The hash of the header just released is the parent of the new front, so the field is
        // right wherever the loop stops.
        m_queue_front_prev_hash = released.back().GetHash();
    }
    return released;
}

CBlockLocator HeadersSyncState::NextHeadersRequestLocator() const
{
    if (m_phase == Phase::DONE) return {};

    std::vector<uint256> hashes;
    // The first entry continues the current pass. The fork point's entries follow, so that a peer
    // no longer on that chain can still find a common block.
    hashes.push_back(m_phase == Phase::PRESYNC ? m_presync_last_header.GetHash() : m_redownload_last_hash);
    std::vector<uint256> fork_entries = LocatorEntries(m_fork_point);
    hashes.insert(hashes.end(), fork_entries.begin(), fork_entries.end());
    return CBlockLocator{std::move(hashes)};
}
