#ifndef VORLENT_POLICY_RBF_H
#define VORLENT_POLICY_RBF_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <txmempool.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

/** Most pool transactions one replacement may evict, counted per direct conflict. */
static constexpr uint32_t MAX_REPLACEMENT_EVICTIONS{100};

/** Whether a transaction signals replaceability, itself or through an in-pool ancestor. */
enum class ReplaceabilityState {
    UNDETERMINED = 0, //!< not in the pool: its ancestors cannot all be known
    REPLACEABLE = 1,
    FINAL = 2,
};

enum class DiagramCheckFailure {
    UNCOMPUTABLE = 0, //!< the conflicts' clusters are too big for a diagram; the text says why
    NOT_IMPROVED = 1, //!< the new diagram is not strictly better
};

// Each rule returns nothing on success and an explanation otherwise; the caller attaches
// its own reject reason. The caller holds the pool's lock.

ReplaceabilityState IsRBFOptIn(const CTransaction& tx, const CTxMemPool& pool);
ReplaceabilityState IsRBFOptInEmptyMempool(const CTransaction& tx);

/** Fills all_conflicts with the direct conflicts and their descendants, unless the eviction
 *  count passes MAX_REPLACEMENT_EVICTIONS; then all_conflicts is left as it was. */
std::optional<std::string> GetEntriesForConflicts(const CTransaction& tx, CTxMemPool& pool,
                                                  const CTxMemPool::setEntries& iters_conflicting,
                                                  CTxMemPool::setEntries& all_conflicts);

/** No input spends a pool transaction that none of the evicted entries spends from. */
std::optional<std::string> HasNoNewUnconfirmed(const CTransaction& tx, const CTxMemPool& pool,
                                               const CTxMemPool::setEntries& iters_conflicting);

/** No ancestor of the replacement is one of its direct conflicts. */
std::optional<std::string> EntriesAndTxidsDisjoint(const CTxMemPool::setEntries& ancestors,
                                                   const std::set<Txid>& direct_conflicts, const uint256& txid);

/** The replacement's rate beats every direct conflict's. */
std::optional<std::string> PaysMoreThanConflicts(const CTxMemPool::setEntries& iters_conflicting,
                                                 CFeeRate replacement_feerate, const uint256& txid);

/** The replacement pays the evicted fees plus relay_fee for its own size. */
std::optional<std::string> PaysForRBF(CAmount original_fees, CAmount replacement_fees, size_t replacement_vsize,
                                      CFeeRate relay_fee, const uint256& txid);

/** The pool's fee-rate diagram strictly improves by the replacement. */
std::optional<std::pair<DiagramCheckFailure, std::string>> ImprovesFeerateDiagram(
    CTxMemPool& pool, const CTxMemPool::setEntries& direct_conflicts, const CTxMemPool::setEntries& all_conflicts,
    CAmount replacement_fees, int64_t replacement_vsize);

#endif // VORLENT_POLICY_RBF_H
