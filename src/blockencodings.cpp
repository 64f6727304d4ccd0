/*
 * Builds the short-id form of a block and rebuilds a block from one. Sender and receiver derive
 * the same SipHash keys from the header and nonce, so the receiver can compute ids for
 * transactions it already holds and match them to block positions. InitData places the prefilled
 * transactions, maps the short ids to the remaining slots and fills these from the pool and then
 * from the extra transactions. FillBlock puts the requested ones into the empty slots, checks the
 * block and uses up the object's state.
 */
#include <blockencodings.h>

#include <chainparams.h>
#include <consensus/validation.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <crypto/siphash.h>
#include <logging.h>
#include <streams.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>

#include <mutex>
#include <unordered_map>

// The block must contain at least its coinbase: the short ids number one less than the
// transactions, and vtx[i] goes to short_ids[i - 1].
CBlockHeaderAndShortTxIDs::CBlockHeaderAndShortTxIDs(const CBlock& block, uint64_t nonce)
    : block_header{block.GetBlockHeader()}, key_nonce{nonce}, short_ids(block.vtx.size() - 1), prefilled{{0, block.vtx[0]}}
{
    // The keys are zero until this runs, so it must come before the first ShortIdOf.
    FillShortTxIDSelector();
    for (size_t i = 1; i < block.vtx.size(); ++i) short_ids[i - 1] = ShortIdOf(block.vtx[i]->GetWitnessHash());
}

void CBlockHeaderAndShortTxIDs::FillShortTxIDSelector()
{
    // Hashes the serialized header and nonce once with SHA-256 and takes the first 16 bytes as two
    // little-endian keys. Unserialize calls this too, so any change must be the same on both
    // sides.
    DataStream s;
    s << block_header << key_nonce;
    unsigned char digest[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(reinterpret_cast<const unsigned char*>(s.data()), s.size()).Finalize(digest);
    sip_key0 = ReadLE64(digest);
    sip_key1 = ReadLE64(digest + 8);
}

uint64_t CBlockHeaderAndShortTxIDs::ShortIdOf(const Wtxid& wtxid) const
{
    static_assert(SHORT_ID_BYTES == 6, "the mask keeps 48 bits");
    // Keeps the low 48 bits: 0x1122334455667788 becomes 0x334455667788. Hashing the witness hash
    // means that a copy with a different witness does not match.
    return SipHashUint256(sip_key0, sip_key1, wtxid.ToUint256()) & 0xffffffffffffULL;
}

namespace {
/** A short id is already uniform: it is its own hash. */
struct ShortIdHash {
    size_t operator()(uint64_t id) const { return static_cast<size_t>(id); }
};
} // namespace

CompactReadStatus PartiallyDownloadedBlock::InitData(const CBlockHeaderAndShortTxIDs& compact,
                                                     const std::vector<CTransactionRef>& extra_txs)
{
    const auto& short_ids = compact.short_ids;
    const auto& prefilled = compact.prefilled;
    if (compact.block_header.IsNull() || (short_ids.empty() && prefilled.empty())) return CompactReadStatus::COMPACT_READ_INVALID;
    if (short_ids.size() + prefilled.size() > MAX_COMPACT_TXS) return CompactReadStatus::COMPACT_READ_INVALID;
    // An object takes one compact block; a second call is refused.
    if (!block_header.IsNull() || !txn_available.empty()) return CompactReadStatus::COMPACT_READ_INVALID;

    block_header = compact.block_header;
    txn_available.resize(compact.TotalTxCount());

    // Starts at -1 so that a first index of 0 lands on position 0. With two short ids and
    // prefilled indexes 0 and 2, the positions are 0 and 0 + 2 + 1 = 3, the last of four slots.
    int32_t position{-1};
    for (size_t k = 0; k < prefilled.size(); ++k) {
        if (prefilled[k].tx->IsNull()) return CompactReadStatus::COMPACT_READ_INVALID;
        position += prefilled[k].index + 1;
        if (position > std::numeric_limits<uint16_t>::max()) return CompactReadStatus::COMPACT_READ_INVALID;
        // Every position below must hold a prefilled transaction or a short id.
        if (static_cast<uint32_t>(position) > short_ids.size() + k) return CompactReadStatus::COMPACT_READ_INVALID;
        txn_available[position] = prefilled[k].tx;
    }
    prefilled_txn_count = prefilled.size();

    std::unordered_map<uint64_t, uint16_t, ShortIdHash> positions(short_ids.size());
    // Counts the prefilled slots passed so far. With slots 0 and 3 prefilled, short ids 0 and 1
    // map to positions 1 and 2. Prefilled positions are distinct, so an empty slot remains for
    // each short id and the search stays in range.
    size_t offset{0};
    for (size_t i = 0; i < short_ids.size(); ++i) {
        while (txn_available[i + offset]) ++offset;
        positions[short_ids[i]] = static_cast<uint16_t>(i + offset);
        // A peer's crafted ids must not make every lookup of the pool walk long.
        if (positions.bucket_size(positions.bucket(short_ids[i])) > MAX_SHORT_ID_BUCKET) return CompactReadStatus::COMPACT_READ_FAILED;
    }
    // Equal short ids share one map entry, leaving no way to tell which position a match belongs
    // to.
    if (positions.size() != short_ids.size()) return CompactReadStatus::COMPACT_READ_FAILED;

    // A position met twice stays matched but empty: it is requested. The same transaction in
    // the pool and the ring is no conflict.
    std::vector<bool> matched(txn_available.size());
    // The slot and the flag together give three states: unmatched, filled, and matched but emptied
    // by a conflict. The last is final, so a third match cannot refill the slot.
    const auto match = [&](const CTransactionRef& tx, bool from_ring) {
        const auto it = positions.find(compact.ShortIdOf(tx->GetWitnessHash()));
        if (it == positions.end()) return;
        CTransactionRef& slot{txn_available[it->second]};
        if (!matched[it->second]) {
            slot = tx;
            matched[it->second] = true;
            ++pool_txn_count;
            extra_txn_count += from_ring;
        } else if (slot && (!from_ring || slot->GetWitnessHash() != tx->GetWitnessHash())) {
            slot.reset();
            --pool_txn_count;
            // The emptied slot may have held a pool transaction, so this count is a lower bound;
            // the test keeps it from wrapping below zero.
            if (from_ring && extra_txn_count > 0) --extra_txn_count;
        }
    };
    {
        const std::lock_guard lock{tx_pool->cs};
        for (const CTransactionRef& tx : tx_pool->txns_randomized) {
            match(tx, false);
            // Stopping once every short id is matched saves the rest of the walk, but a later
            // transaction with the same id goes unseen. FillBlock's check has to catch a wrong
            // match.
            if (pool_txn_count == positions.size()) break;
        }
    }
    // The pool goes first, so these fill what it left open, or expose a conflict with it. They
    // count in pool_txn_count as well.
    for (const CTransactionRef& tx : extra_txs) {
        if (pool_txn_count == positions.size()) break;
        if (tx) match(tx, true);
    }

    LogCategoryMessage(VLLog::CMPCTBLOCK, VLLog::Level::Debug,
                       "Initialized PartiallyDownloadedBlock for block %s using a cmpctblock of size %lu\n",
                       compact.block_header.GetHash().ToString(), GetSerializeSize(compact));
    return CompactReadStatus::COMPACT_READ_OK;
}

bool PartiallyDownloadedBlock::IsTxAvailable(size_t index) const
{
    // Before InitData and after a completed fill there are no slots to index, so the answer is
    // false for any index.
    if (block_header.IsNull()) return false;
    Assert(index < txn_available.size());
    return txn_available[index] != nullptr;
}

CompactReadStatus PartiallyDownloadedBlock::FillBlock(CBlock& block, const std::vector<CTransactionRef>& missing)
{
    if (block_header.IsNull()) return CompactReadStatus::COMPACT_READ_INVALID;
    // Taken now because the header is cleared before the log lines that print it.
    const uint256 hash{block_header.GetHash()};
    block = CBlock{block_header};
    block.vtx.resize(txn_available.size());

    size_t used{0};
    for (size_t i = 0; i < txn_available.size(); ++i) {
        if (txn_available[i]) {
            block.vtx[i] = std::move(txn_available[i]);
        } else {
            // Too few transactions end the fill here; too many are caught after the loop. With
            // slots 1 and 3 empty, missing[0] goes to 1 and missing[1] to 3.
            if (used >= missing.size()) return CompactReadStatus::COMPACT_READ_INVALID;
            block.vtx[i] = missing[used++];
        }
    }
    // Consumed: a second fill finds a null header.
    block_header.SetNull();
    txn_available.clear();
    if (used != missing.size()) return CompactReadStatus::COMPACT_READ_INVALID;

    BlockValidationState state;
    const Consensus::Params& consensus{Params().GetConsensus()};
    const bool ok{block_check_override ? block_check_override(block, state, consensus, true, true)
                                       : CheckBlock(block, state, consensus, true, true)};
    if (!ok) {
        // Content that does not match the header is most likely a short-id collision.
        if (state.GetResult() == BlockValidationResult::BLOCK_COMMITMENT_MISMATCH) return CompactReadStatus::COMPACT_READ_FAILED;
        // Other failures are kept apart from COMPACT_READ_INVALID, so the caller does not take
        // them for a malformed message.
        return CompactReadStatus::COMPACT_READ_CHECK_FAILED;
    }

    LogCategoryMessage(VLLog::CMPCTBLOCK, VLLog::Level::Debug,
                       "Successfully reconstructed block %s with %lu txn prefilled, %lu txn from mempool (incl at least %lu "
                       "from extra pool) and %lu txn requested\n",
                       hash.ToString(), prefilled_txn_count, pool_txn_count, extra_txn_count, missing.size());
    // Single transactions are listed only when fewer than five were requested, which bounds the
    // log output per block.
    if (missing.size() < 5) {
        for (const CTransactionRef& tx : missing) {
            LogCategoryMessage(VLLog::CMPCTBLOCK, VLLog::Level::Debug, "Reconstructed block %s required tx %s\n", hash.ToString(),
                               tx->GetHash().ToString());
        }
    }
    return CompactReadStatus::COMPACT_READ_OK;
}
