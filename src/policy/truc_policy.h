#ifndef VORLENT_POLICY_TRUC_POLICY_H
#define VORLENT_POLICY_TRUC_POLICY_H

#include <policy/packages.h>
#include <primitives/transaction.h>
#include <txmempool.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Version-3 transactions opt in to a topology of at most one unconfirmed parent and one
// unconfirmed child. The checks look only at the first ancestor and the first child, which
// holds because both limits are exactly 2.
static constexpr decltype(CTransaction::version) TRUC_VERSION{3};
static constexpr unsigned int TRUC_ANCESTOR_LIMIT{2};
static constexpr unsigned int TRUC_DESCENDANT_LIMIT{2};
static constexpr int64_t TRUC_MAX_VSIZE{10000};
static constexpr int64_t TRUC_CHILD_MAX_VSIZE{1000};
static_assert(TRUC_ANCESTOR_LIMIT == 2 && TRUC_DESCENDANT_LIMIT == 2);

/**
 * The rules for one transaction against the pool. On failure, the error text and a sibling:
 * the parent's other child when evicting it could make room (null otherwise); the caller may
 * reject without trying. The caller holds the pool's lock.
 */
std::optional<std::pair<std::string, CTransactionRef>> SingleTRUCChecks(const CTransactionRef& ptx,
                                                                        const CTxMemPool::setEntries& mempool_ancestors,
                                                                        const std::set<Txid>& direct_conflicts, int64_t vsize);

/** The rules for one member of a package against the package and the pool. Unlike the single
 *  check it excuses no replaced descendant. */
std::optional<std::string> PackageTRUCChecks(const CTransactionRef& ptx, int64_t vsize, const Package& package,
                                             const CTxMemPool::setEntries& mempool_ancestors);

/** Indices of the members before ptx (the same object) that it spends from, in package order. */
std::vector<size_t> FindInPackageParents(const Package& package, const CTransactionRef& ptx);

#endif // VORLENT_POLICY_TRUC_POLICY_H
