/*
 * Keeps running statistics of the unspent output set and stores a snapshot of them for each block.
 * An append applies the block's new outputs and spent coins to the hash state, counters and totals
 * held in members, then writes their values under the block's height. A rewind copies the stored
 * entries to hash keys and undoes the blocks one by one, checking the members against the parent's
 * entry after each. Lookups read stored entries only, so they can answer for earlier blocks.
 * Initialization has to restore the members before an append can build on them.
 */
#include <index/coinstatsindex.h>

#include <chain.h>
#include <common/args.h>
#include <crypto/common.h>
#include <index/db_key.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <serialize.h>
#include <undo.h>
#include <validation.h>

#include <stdexcept>

/* The index database:
 *   't' + height (32-bit BE)  -> block hash, entry (the index's chain)
 *   's' + block hash          -> entry (blocks a rewind took off it)
 *   'M'                       -> the running MuHash state, written with the locator
 */
constexpr uint8_t DB_MUHASH{'M'};

std::unique_ptr<CoinStatsIndex> g_coin_stats_index;

namespace {

// Gives the shared height key template this index's own error text.
struct StatsKeys {
    static constexpr const char* HEIGHT_KEY_ERROR{"Invalid format for coinstatsindex DB height key"};
};
using StatsHeightKey = index_util::DBHeightKey<StatsKeys>;
using index_util::DBHashKey;
using index_util::DB_BLOCK_HASH;
using index_util::DB_BLOCK_HEIGHT;

// Snapshot after one block. muhash is the finished digest, from which hashing cannot go on; that
// takes the running state stored under DB_MUHASH. The serialized order, with the inherited totals
// last, is the stored format and must stay as it is for existing databases to be readable.
struct StatsVal : kernel::CoinStatsTotals {
    uint256 muhash{};
    uint64_t transaction_output_count{0};
    uint64_t bogo_size{0};
    CAmount total_amount{0};

    SERIALIZE_METHODS(StatsVal, obj)
    {
        READWRITE(obj.muhash, obj.transaction_output_count, obj.bogo_size, obj.total_amount,
                  AsBase<kernel::CoinStatsTotals>(obj));
    }

    bool operator==(const StatsVal&) const = default;
};




// The height entry counts only if it carries the block's own hash; otherwise the block may have
// been rewound and is looked up by hash. No entry at the height gives an empty result at once.
std::optional<StatsVal> LookUpOne(const CDBWrapper& db, const interfaces::BlockKey& block)
{
    std::pair<uint256, StatsVal> read_out;
    if (!db.Read(StatsHeightKey(block.height), read_out)) return std::nullopt;
    if (read_out.first == block.hash) return std::move(read_out.second);
    StatsVal entry;
    if (!db.Read(DBHashKey(block.hash), entry)) return std::nullopt;
    return entry;
}

/** The entry of the block before one at `height` whose parent is prev_hash; logs as the
 *  caller `func` when the height entry belongs to another block and no hash entry exists. */
std::optional<StatsVal> ReadParentEntry(const CDBWrapper& db, int height, const uint256& prev_hash, const char* func)
{
    std::pair<uint256, StatsVal> read_out;
    // The height must be above 0, since the genesis block has no parent entry. A missing height
    // entry returns empty without a log line or a try of the hash key.
    if (!db.Read(StatsHeightKey(height - 1), read_out)) return std::nullopt;
    if (read_out.first == prev_hash) return std::move(read_out.second);
    LogMessage(VLLog::Level::Warning, "WARNING: previous block header belongs to unexpected block %s; expected %s\n",
               read_out.first.ToString(), prev_hash.ToString());
    StatsVal entry;
    if (!db.Read(DBHashKey(prev_hash), entry)) {
        LogMessage(VLLog::Level::Error, "%s: previous block header not found; expected %s\n", func, prev_hash.ToString());
        return std::nullopt;
    }
    return entry;
}

} // namespace

CoinStatsIndex::CoinStatsIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory, bool f_wipe)
    : BaseIndex(std::move(chain), "coinstatsindex")
{
    const fs::path path = gArgs.GetDataDir(true) / "indexes" / "coinstats";
    fs::create_directories(path);
    m_db = std::make_unique<BaseIndex::DB>(path / "db", n_cache_size, f_memory, f_wipe);
}

CoinStatsIndex::~CoinStatsIndex()
{
    // The base's thread has to end while m_db and the running members still exist.
    Interrupt();
    Stop();
}

// Applies one block on top of the members, which must hold the state after its parent. Outputs are
// added and spent coins removed, and the resulting snapshot is written by height. The running hash
// state itself is stored only by CustomCommit.
bool CoinStatsIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    const CAmount block_subsidy{GetBlockSubsidy(block.height, m_chainstate->m_chainman.GetConsensus())};
    m_totals.total_subsidy += block_subsidy;

    if (block.height > 0) {
        const CBlockIndex* pindex;
        {
            std::lock_guard<RecursiveMutex> lock{::cs_main};
            pindex = m_chainstate->m_blockman.LookupBlockIndex(block.hash);
        }
        CBlockUndo block_undo;
        if (!pindex || !m_chainstate->m_blockman.UndoReadFromDisk(block_undo, *pindex)) return false;
        // Only the presence of the parent's entry matters here; its values are not used, as the
        // members already hold them.
        if (!ReadParentEntry(*m_db, block.height, *Assert(block.prev_hash), "CustomAppend")) return false;

        assert(block.data);
        const bool vip30_unspendable = IsVIP30Unspendable(*pindex);
        for (size_t i = 0; i < block.data->vtx.size(); ++i) {
            const CTransactionRef& tx{block.data->vtx.at(i)};
            // The duplicate coinbases overwrote unspent outputs of the same id: they never
            // entered the set.
            if (vip30_unspendable && tx->IsCoinBase()) {
                // Only the subsidy is booked, and the coinbase outputs are skipped altogether.
                // Fees that this coinbase claimed therefore end up in the unclaimed remainder
                // below.
                m_totals.total_unspendable_amount += block_subsidy;
                m_totals.total_unspendables_vip30 += block_subsidy;
                continue;
            }
            for (uint32_t j = 0; j < tx->vout.size(); ++j) {
                const CTxOut& out{tx->vout[j]};
                const Coin coin{out, block.height, tx->IsCoinBase()};
                const COutPoint outpoint{tx->GetHash(), j};
                // Such an output can never be spent, so it stays out of the hash, the count and
                // the amount, and its value is booked as unspendable to keep the totals balanced.
                if (coin.out.scriptPubKey.IsUnspendable()) {
                    m_totals.total_unspendable_amount += coin.out.nValue;
                    m_totals.total_unspendables_scripts += coin.out.nValue;
                    continue;
                }
                kernel::ApplyCoinHash(m_muhash, outpoint, coin);
                if (tx->IsCoinBase()) {
                    m_totals.total_coinbase_amount += coin.out.nValue;
                } else {
                    m_totals.total_new_outputs_ex_coinbase_amount += coin.out.nValue;
                }
                ++m_transaction_output_count;
                m_total_amount += coin.out.nValue;
                m_bogo_size += kernel::GetBogoSize(coin.out.scriptPubKey);
            }
            if (!tx->IsCoinBase()) {
                // The coinbase has no undo entry, so the undo list is one shorter than vtx:
                // transaction 1 uses entry 0. Entry j of vprevout is the coin spent by input j.
                const CTxUndo& tx_undo{block_undo.vtxundo.at(i - 1)};
                for (size_t j = 0; j < tx_undo.vprevout.size(); ++j) {
                    const Coin& coin{tx_undo.vprevout[j]};
                    const COutPoint& outpoint{tx->vin[j].prevout};
                    // The coin must be the same as when it was added, height and coinbase flag
                    // included, or the hash would not cancel. An output created and spent within
                    // this block is added and removed again, leaving no trace in the set.
                    kernel::RemoveCoinHash(m_muhash, outpoint, coin);
                    m_totals.total_prevout_spent_amount += coin.out.nValue;
                    --m_transaction_output_count;
                    m_total_amount -= coin.out.nValue;
                    m_bogo_size -= kernel::GetBogoSize(coin.out.scriptPubKey);
                }
            }
        }
    } else {
        // The genesis block's outputs are not spendable.
        m_totals.total_unspendable_amount += block_subsidy;
        m_totals.total_unspendables_genesis_block += block_subsidy;
    }

    // With the totals balanced after the parent, this is what the coinbase left unclaimed.
    const CAmount unclaimed_rewards{(m_totals.total_prevout_spent_amount + m_totals.total_subsidy) -
                                    (m_totals.total_new_outputs_ex_coinbase_amount + m_totals.total_coinbase_amount + m_totals.total_unspendable_amount)};
    // Say the subsidy is 50, the inputs are 10, the outputs 9 and the coinbase takes 48. One side
    // grows by 60 and the other by 57, so 3 is unclaimed. Booking it as unspendable makes the
    // sides equal again, which the next block relies on. For the genesis block the difference is
    // 0.
    m_totals.total_unspendable_amount += unclaimed_rewards;
    m_totals.total_unspendables_unclaimed_rewards += unclaimed_rewards;

    std::pair<uint256, StatsVal> value;
    value.first = block.hash;
    // Writes out the digest of the state so far; the same state carries on with the next block.
    m_muhash.Finalize(value.second.muhash);
    value.second.transaction_output_count = m_transaction_output_count;
    value.second.bogo_size = m_bogo_size;
    value.second.total_amount = m_total_amount;
    static_cast<kernel::CoinStatsTotals&>(value.second) = m_totals;

    try {
        return m_db->Write(StatsHeightKey(block.height), value);
    } catch (const dbwrapper_error&) {
        return false;
    }
}

// Returns the members to their state at new_tip. The entries are first copied to hash keys,
// because the new branch will overwrite the height entries. A failure up to that point leaves the
// members unchanged.
bool CoinStatsIndex::CustomRewind(const interfaces::BlockKey& current_tip, const interfaces::BlockKey& new_tip)
{
    CDBBatch batch(*m_db);
    std::unique_ptr<CDBIterator> db_it(m_db->NewIterator());
    if (!index_util::CopyHeightIndexToHashIndex<StatsKeys, StatsVal>(*db_it, batch, GetName(), new_tip.height, current_tip.height)) return false;
    try {
        if (!m_db->WriteBatch(batch)) return false;
    } catch (const dbwrapper_error&) {
        return false;
    }

    // Held for the whole walk, disk reads included.
    std::lock_guard<RecursiveMutex> lock{::cs_main};
    const CBlockIndex* iter_tip{m_chainstate->m_blockman.LookupBlockIndex(current_tip.hash)};
    const CBlockIndex* new_tip_index{m_chainstate->m_blockman.LookupBlockIndex(new_tip.hash)};
    // Going from height 105 to 103 reverses 105 and 104 and stops once iter_tip is 103, which
    // stays applied. One block is reversed before the first comparison, so new_tip must be a true
    // ancestor of current_tip. Otherwise the walk goes down to the genesis block, where
    // ReverseBlock returns false.
    do {
        CBlock block;
        if (!m_chainstate->m_blockman.ReadBlockFromDisk(block, *iter_tip)) {
            LogMessage(VLLog::Level::Error, "%s: Failed to read block %s from disk\n", __func__, iter_tip->GetBlockHash().ToString());
            return false;
        }
        if (!ReverseBlock(block, iter_tip)) return false;
        iter_tip = iter_tip->GetAncestor(iter_tip->nHeight - 1);
    } while (new_tip_index != iter_tip);
    return true;
}

// Builds the result from the stored entry alone and does not look at the running members. Empty
// when the index has no entry for the block.
std::optional<kernel::CCoinsStats> CoinStatsIndex::LookUpStats(const CBlockIndex& block_index) const
{
    kernel::CCoinsStats stats{block_index.nHeight, block_index.GetBlockHash()};
    stats.index_used = true;
    const std::optional<StatsVal> entry = LookUpOne(*m_db, {block_index.GetBlockHash(), block_index.nHeight});
    if (!entry) return std::nullopt;

    // The field carries the MuHash digest here.
    stats.hashSerialized = entry->muhash;
    stats.nTransactionOutputs = entry->transaction_output_count;
    stats.nBogoSize = entry->bogo_size;
    stats.total_amount = entry->total_amount;
    static_cast<kernel::CoinStatsTotals&>(stats) = *entry;
    return stats;
}

// Reloads the hash state from its own key and the counters from the entry of the last indexed
// block. An empty block means nothing is indexed, and the counters keep their initial values.
bool CoinStatsIndex::CustomInit(const std::optional<interfaces::BlockKey>& block)
{
    const DBRead read = m_db->ReadValue(DB_MUHASH, m_muhash);
    if (read == DBRead::UNDECODABLE) {
        LogMessage(VLLog::Level::Error, "%s: Cannot read current %s state; index may be corrupted\n", __func__, GetName());
        return false;
    }
    // Starts from the empty set. If there is a block to resume from, the digest comparison below
    // still has to pass.
    if (read == DBRead::ABSENT) m_muhash = MuHash3072{};

    if (!block) return true;
    const std::optional<StatsVal> entry = LookUpOne(*m_db, *block);
    if (!entry) {
        LogMessage(VLLog::Level::Error, "%s: Cannot read current %s state; index may be corrupted\n", __func__, GetName());
        return false;
    }
    uint256 out;
    m_muhash.Finalize(out);
    // The state and the entry are stored under separate keys. Equal digests show that both
    // describe the same block; going on with a mismatch would make every later entry wrong.
    if (entry->muhash != out) {
        LogMessage(VLLog::Level::Error, "%s: Cannot read current %s state; index may be corrupted\n", __func__, GetName());
        return false;
    }

    m_transaction_output_count = entry->transaction_output_count;
    m_bogo_size = entry->bogo_size;
    m_total_amount = entry->total_amount;
    // Copies just the totals that the entry inherits; the other fields are set above.
    m_totals = *entry;
    return true;
}

bool CoinStatsIndex::CustomCommit(CDBBatch& batch)
{
    // Written with the locator, so that a restart finds the state of the block it names.
    batch.Write(DB_MUHASH, m_muhash);
    return true;
}

// Undoes one block, which must be the last one applied, and then compares all running members with
// the parent's stored entry. Returns false when the undo data or the parent's entry cannot be
// read.
bool CoinStatsIndex::ReverseBlock(const CBlock& block, const CBlockIndex* pindex)
{
    // No rewind reaches the genesis block: there is nothing before it to go back to.
    if (pindex->nHeight == 0) {
        LogMessage(VLLog::Level::Error, "%s: the genesis block cannot be reversed\n", __func__);
        return false;
    }
    const CAmount block_subsidy{GetBlockSubsidy(pindex->nHeight, m_chainstate->m_chainman.GetConsensus())};
    m_totals.total_subsidy -= block_subsidy;

    CBlockUndo block_undo;
    if (!m_chainstate->m_blockman.UndoReadFromDisk(block_undo, *pindex)) return false;
    // Fetched before any output is reversed; it is the state that the members must match at the
    // end.
    const std::optional<StatsVal> expected = ReadParentEntry(*m_db, pindex->nHeight, pindex->pprev->GetBlockHash(), "ReverseBlock");
    if (!expected) return false;

    // The mirror of the append, the duplicate coinbases included.
    const bool vip30_unspendable = IsVIP30Unspendable(*pindex);
    // Transactions run in the same order as in the append. This works because additions and
    // removals can be applied to the MuHash state, and to the sums, in any order.
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        const CTransactionRef& tx{block.vtx.at(i)};
        if (vip30_unspendable && tx->IsCoinBase()) {
            m_totals.total_unspendable_amount -= block_subsidy;
            m_totals.total_unspendables_vip30 -= block_subsidy;
            continue;
        }
        for (uint32_t j = 0; j < tx->vout.size(); ++j) {
            const CTxOut& out{tx->vout[j]};
            const COutPoint outpoint{tx->GetHash(), j};
            const Coin coin{out, pindex->nHeight, tx->IsCoinBase()};
            // The same test as in the append, so exactly the outputs that were kept out of the set
            // then are skipped now.
            if (coin.out.scriptPubKey.IsUnspendable()) {
                m_totals.total_unspendable_amount -= coin.out.nValue;
                m_totals.total_unspendables_scripts -= coin.out.nValue;
                continue;
            }
            kernel::RemoveCoinHash(m_muhash, outpoint, coin);
            if (tx->IsCoinBase()) {
                m_totals.total_coinbase_amount -= coin.out.nValue;
            } else {
                m_totals.total_new_outputs_ex_coinbase_amount -= coin.out.nValue;
            }
            --m_transaction_output_count;
            m_total_amount -= coin.out.nValue;
            m_bogo_size -= kernel::GetBogoSize(coin.out.scriptPubKey);
        }
        if (!tx->IsCoinBase()) {
            const CTxUndo& tx_undo{block_undo.vtxundo.at(i - 1)};
            for (size_t j = 0; j < tx_undo.vprevout.size(); ++j) {
                const Coin& coin{tx_undo.vprevout[j]};
                const COutPoint& outpoint{tx->vin[j].prevout};
                // Puts the spent coin back. The undo data supplies its value, script, height and
                // coinbase flag, since the spending input holds only a reference to it.
                kernel::ApplyCoinHash(m_muhash, outpoint, coin);
                m_totals.total_prevout_spent_amount -= coin.out.nValue;
                ++m_transaction_output_count;
                m_total_amount += coin.out.nValue;
                m_bogo_size += kernel::GetBogoSize(coin.out.scriptPubKey);
            }
        }
    }

    // The operands are swapped compared with the append. With the block's other amounts taken out,
    // only the remainder it booked still separates the two sides: in an append that left 3
    // unclaimed, the unspendable side is now 3 too high, and 3 is taken off both totals.
    const CAmount unclaimed_rewards{(m_totals.total_new_outputs_ex_coinbase_amount + m_totals.total_coinbase_amount + m_totals.total_unspendable_amount) -
                                    (m_totals.total_prevout_spent_amount + m_totals.total_subsidy)};
    m_totals.total_unspendable_amount -= unclaimed_rewards;
    m_totals.total_unspendables_unclaimed_rewards -= unclaimed_rewards;

    // A broken invariant of the index, not a fault of the input: the process stops.
    const std::pair<uint256, StatsVal> read_out{pindex->pprev->GetBlockHash(), *expected};
    uint256 out;
    m_muhash.Finalize(out);
    // Covers the hash, the three counters and the totals, so an append step without its exact
    // counterpart here stops the process at the first rewind over such a block. Any new statistic
    // has to be handled in both methods.
    assert(read_out.second.muhash == out);
    assert(read_out.second.transaction_output_count == m_transaction_output_count);
    assert(read_out.second.bogo_size == m_bogo_size);
    assert(read_out.second.total_amount == m_total_amount);
    assert(static_cast<const kernel::CoinStatsTotals&>(read_out.second) == m_totals);
    return true;
}
