#ifndef VORLENT_NODE_MINI_MINER_H
#define VORLENT_NODE_MINI_MINER_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <uint256.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

class CTxMemPool;

namespace node {

/** The simulation's copy of one pool transaction; only the ancestor aggregates change. */
class MiniMinerMempoolEntry
{
public:
    MiniMinerMempoolEntry(const CTransactionRef& tx, int64_t vsize_self, int64_t vsize_ancestor, CAmount fee_self, CAmount fee_ancestor)
        : m_tx{tx}, m_vsize_self{vsize_self}, m_vsize_with_ancestors{vsize_ancestor}, m_fee_self{fee_self},
          m_fee_with_ancestors{fee_ancestor}
    {
    }

    const CTransaction& GetTx() const { return *m_tx; }
    int64_t GetTxSize() const { return m_vsize_self; }
    int64_t GetSizeWithAncestors() const { return m_vsize_with_ancestors; }
    CAmount GetModifiedFee() const { return m_fee_self; }
    CAmount GetModFeesWithAncestors() const { return m_fee_with_ancestors; }

    void UpdateAncestorState(int64_t vsize_change, CAmount fee_change)
    {
        m_vsize_with_ancestors += vsize_change;
        m_fee_with_ancestors += fee_change;
    }

private:
    const CTransactionRef m_tx;
    const int64_t m_vsize_self;
    int64_t m_vsize_with_ancestors;
    const CAmount m_fee_self;
    CAmount m_fee_with_ancestors;
};

using MiniMinerEntryMap = std::map<uint256, MiniMinerMempoolEntry>;

/** Orders iterators into the entry map by txid bytes. */
struct IteratorComparator {
    template <typename I>
    bool operator()(const I& a, const I& b) const
    {
        return a->first < b->first;
    }
};

/**
 * Prices the fee that lifts the unconfirmed ancestors of some outpoints to a target rate,
 * by mining a private copy of their pool clusters. Built for one question: the first
 * calculation consumes the copy, and any later one returns nothing. Used by one thread.
 */
class MiniMiner
{
public:
    /** Copies the clusters of the outpoints' transactions under the pool's lock. */
    MiniMiner(const CTxMemPool& mempool, const std::vector<COutPoint>& outpoints);

    /** The bump fee of each distinct outpoint; empty when the object is not ready. */
    std::map<COutPoint, CAmount> CalculateBumpFees(const CFeeRate& target_feerate);
    /** The fee lifting every unmined ancestor of the outpoints, each counted once; not
     *  clamped, so negative when they already pay more than the target. None when not
     *  ready. */
    std::optional<CAmount> CalculateTotalBumpFees(const CFeeRate& target_feerate);

    bool IsReadyToCalculate() const { return m_ready_to_calculate; }

private:
    using EntryIter = MiniMinerEntryMap::iterator;
    using EntrySet = std::set<EntryIter, IteratorComparator>;

    /** Mines the best packages until the best pays less than the target (or all, without one). */
    void BuildMockTemplate(std::optional<CFeeRate> target_feerate);
    void DeleteAncestorPackage(const EntrySet& package);

    bool m_ready_to_calculate{true};
    std::set<uint256> m_to_be_replaced;
    std::map<uint256, std::vector<COutPoint>> m_requested_outpoints_by_txid;
    std::map<COutPoint, CAmount> m_bump_fees;
    std::set<uint256> m_in_block;
    MiniMinerEntryMap m_entries_by_txid;
    std::vector<EntryIter> m_entries;
    std::map<uint256, std::vector<EntryIter>> m_descendant_set_by_txid;
};

} // namespace node

#endif // VORLENT_NODE_MINI_MINER_H
