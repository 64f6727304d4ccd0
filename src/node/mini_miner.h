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
        : tx{tx}, vsize_self{vsize_self}, vsize_with_ancestors{vsize_ancestor}, fee_self{fee_self},
          fee_with_ancestors{fee_ancestor}
    {
    }

    const CTransaction& GetTx() const { return *tx; }
    int64_t GetTxSize() const { return vsize_self; }
    int64_t GetSizeWithAncestors() const { return vsize_with_ancestors; }
    CAmount GetModifiedFee() const { return fee_self; }
    CAmount GetModFeesWithAncestors() const { return fee_with_ancestors; }

    void UpdateAncestorState(int64_t vsize_change, CAmount fee_change)
    {
        vsize_with_ancestors += vsize_change;
        fee_with_ancestors += fee_change;
    }

private:
    const CTransactionRef tx;
    const int64_t vsize_self;
    int64_t vsize_with_ancestors;
    const CAmount fee_self;
    CAmount fee_with_ancestors;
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

    bool IsReadyToCalculate() const { return is_ready; }

private:
    using EntryIter = MiniMinerEntryMap::iterator;
    using EntrySet = std::set<EntryIter, IteratorComparator>;

    /** Mines the best packages until the best pays less than the target (or all, without one). */
    void BuildMockTemplate(std::optional<CFeeRate> target_feerate);
    void DeleteAncestorPackage(const EntrySet& package);

    bool is_ready{true};
    std::set<uint256> replaced_txids;
    std::map<uint256, std::vector<COutPoint>> outpoints_by_txid;
    std::map<COutPoint, CAmount> bump_fees;
    std::set<uint256> block_txids;
    MiniMinerEntryMap entries_by_txid;
    std::vector<EntryIter> candidates;
    std::map<uint256, std::vector<EntryIter>> descendants_by_txid;
};

} // namespace node

#endif // VORLENT_NODE_MINI_MINER_H
