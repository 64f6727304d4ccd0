#ifndef VORLENT_INDEX_COINSTATSINDEX_H
#define VORLENT_INDEX_COINSTATSINDEX_H

#include <crypto/muhash.h>
#include <index/base.h>
#include <kernel/coinstats.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

class CBlockIndex;

/**
 * The statistics of the unspent-output set after every block of the chain: the MuHash,
 * counts and totals a walk of the set gives, and the totals only the blocks tell (subsidy,
 * spent amounts, new outputs, what left the set for good and why). The running state
 * describes the last block appended, or the one a rewind went back to; the unspendable
 * total is always the sum of its four causes.
 */
class CoinStatsIndex final : public BaseIndex
{
private:
    std::unique_ptr<BaseIndex::DB> m_db;

    MuHash3072 m_muhash;
    uint64_t m_transaction_output_count{0};
    uint64_t m_bogo_size{0};
    CAmount m_total_amount{0};
    kernel::CoinStatsTotals m_totals;

    /** Undoes one block's effect on the running state and checks it against the parent's
     *  entry; a difference is a broken invariant and ends the process. */
    [[nodiscard]] bool ReverseBlock(const CBlock& block, const CBlockIndex* pindex);

    bool AllowPrune() const override { return true; }

    friend struct CoinStatsIndexTestAccess;

protected:
    bool CustomInit(const std::optional<interfaces::BlockKey>& block) override;
    bool CustomCommit(CDBBatch& batch) override;
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    bool CustomRewind(const interfaces::BlockKey& current_tip, const interfaces::BlockKey& new_tip) override;
    BaseIndex::DB& GetDB() const override { return *m_db; }

public:
    CoinStatsIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory = false, bool f_wipe = false);
    ~CoinStatsIndex() override;

    /** The statistics after the block, or none when the index has no entry for it. Reads
     *  only the database; safe from any thread. */
    std::optional<kernel::CCoinsStats> LookUpStats(const CBlockIndex& block_index) const;
};

/** The node's coin statistics index, when enabled. */
extern std::unique_ptr<CoinStatsIndex> g_coin_stats_index;

#endif // VORLENT_INDEX_COINSTATSINDEX_H
