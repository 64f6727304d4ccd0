/*
 * Checks a transaction against the size and topology limits of version 3, and keeps version-3 and
 * other transactions from spending each other's unconfirmed outputs. SingleTRUCChecks judges a
 * transaction against the pool alone; PackageTRUCChecks judges one package member and first asks
 * FindInPackageParents which earlier members it spends from. Both rely on an ancestor set computed
 * by the caller, change nothing, and stop at the first broken rule with its text, so an empty
 * result means that no rule was broken.
 */
#include <policy/truc_policy.h>

#include <tinyformat.h>

#include <algorithm>

// The spent txids go into a set first, so a parent is listed once however many of its outputs are
// spent: if ptx at index 2 spends two outputs of member 0, the result is {0}. Only direct parents
// are found, not grandparents. If ptx is not in the package, the whole package is searched.
std::vector<size_t> FindInPackageParents(const Package& package, const CTransactionRef& ptx)
{
    std::vector<size_t> in_package_parents;
    std::set<Txid> possible_parents;
    for (const auto& input : ptx->vin) possible_parents.insert(input.prevout.hash);
    for (size_t i{0}; i < package.size(); ++i) {
        const auto& tx = package.at(i);
        // Only members before ptx can be its parents in a sorted package.
        if (tx == ptx) return in_package_parents;
        if (possible_parents.contains(tx->GetHash())) in_package_parents.push_back(i);
    }
    return in_package_parents;
}

// A package is covered only when this runs for each member. In a chain A, B, C of version-3
// transactions, the call for C counts just B as an in-package parent and can pass; it is the call
// for B that sees C spending B and fails.
std::optional<std::string> PackageTRUCChecks(const CTransactionRef& ptx, int64_t vsize, const Package& package,
                                             const CTxMemPool::setEntries& mempool_ancestors)
{
    const auto in_package_parents{FindInPackageParents(package, ptx)};
    if (ptx->version == TRUC_VERSION) {
        if (vsize > TRUC_MAX_VSIZE) {
            return strprintf("version=3 tx %s (wtxid=%s) is too big: %u > %u virtual bytes", ptx->GetHash().ToString(),
                             ptx->GetWitnessHash().ToString(), vsize, TRUC_MAX_VSIZE);
        }
        // The 1 is ptx itself. One pool ancestor and one package parent give 1 + 1 + 1 = 3, above
        // the limit of 2. Past this point the two sources together hold at most one transaction,
        // which the parent lookup below depends on.
        if (mempool_ancestors.size() + in_package_parents.size() + 1 > TRUC_ANCESTOR_LIMIT) {
            return strprintf("tx %s (wtxid=%s) would have too many ancestors", ptx->GetHash().ToString(), ptx->GetWitnessHash().ToString());
        }
        const bool has_parent{mempool_ancestors.size() + in_package_parents.size() > 0};
        if (!has_parent) return std::nullopt;
        // The tighter limit applies only with an unconfirmed parent: 5000 virtual bytes pass for a
        // lone transaction and fail here for a child.
        if (vsize > TRUC_CHILD_MAX_VSIZE) {
            return strprintf("version=3 child tx %s (wtxid=%s) is too big: %u > %u virtual bytes", ptx->GetHash().ToString(),
                             ptx->GetWitnessHash().ToString(), vsize, TRUC_CHILD_MAX_VSIZE);
        }
        // The one parent, in the pool or in the package.
        struct ParentInfo {
            Txid txid;
            Wtxid wtxid;
            decltype(CTransaction::version) version;
            bool has_mempool_descendant;
        };
        const ParentInfo parent_info = [&] {
            if (!mempool_ancestors.empty()) {
                // The ancestor limit has left just one entry in the set, so the first is the
                // parent.
                const auto& entry = *mempool_ancestors.begin();
                // The descendant count includes the entry itself, so a value above 1 means that
                // the parent already has another descendant in the pool.
                return ParentInfo{entry->GetTx().GetHash(), entry->GetTx().GetWitnessHash(), entry->GetTx().version,
                                  entry->GetCountWithDescendants() > 1};
            }
            // There is a parent and it is not in the pool, so the index list cannot be empty. The
            // flag is false because children inside the package are found by the loop below.
            const auto& parent = package.at(in_package_parents.front());
            return ParentInfo{parent->GetHash(), parent->GetWitnessHash(), parent->version, false};
        }();
        if (parent_info.version != TRUC_VERSION) {
            return strprintf("version=3 tx %s (wtxid=%s) cannot spend from non-version=3 tx %s (wtxid=%s)", ptx->GetHash().ToString(),
                             ptx->GetWitnessHash().ToString(), parent_info.txid.ToString(), parent_info.wtxid.ToString());
        }
        for (const auto& package_tx : package) {
            // ptx spends the parent too, and without this skip it would be taken for its own
            // sibling.
            if (package_tx == ptx) continue;
            for (const auto& input : package_tx->vin) {
                // Another member spending the same parent would give that parent two children.
                if (input.prevout.hash == parent_info.txid) {
                    return strprintf("tx %s (wtxid=%s) would exceed descendant count limit", parent_info.txid.ToString(),
                                     parent_info.wtxid.ToString());
                }
                // ptx already has a parent, so a member spending ptx would be a third generation.
                // The error names that member, not ptx.
                if (input.prevout.hash == ptx->GetHash()) {
                    return strprintf("tx %s (wtxid=%s) would have too many ancestors", package_tx->GetHash().ToString(),
                                     package_tx->GetWitnessHash().ToString());
                }
            }
        }
        if (parent_info.has_mempool_descendant) {
            return strprintf("tx %s (wtxid=%s) would exceed descendant count limit", parent_info.txid.ToString(), parent_info.wtxid.ToString());
        }
        return std::nullopt;
    }
    // Other versions have no size or count limit here, but a version-3 transaction among the pool
    // ancestors is refused, even when it is not a direct parent.
    for (const auto& entry : mempool_ancestors) {
        if (entry->GetTx().version == TRUC_VERSION) {
            return strprintf("non-version=3 tx %s (wtxid=%s) cannot spend from version=3 tx %s (wtxid=%s)", ptx->GetHash().ToString(),
                             ptx->GetWitnessHash().ToString(), entry->GetTx().GetHash().ToString(), entry->GetTx().GetWitnessHash().ToString());
        }
    }
    for (const size_t index : in_package_parents) {
        const auto& parent = package.at(index);
        if (parent->version == TRUC_VERSION) {
            return strprintf("non-version=3 tx %s (wtxid=%s) cannot spend from version=3 tx %s (wtxid=%s)", ptx->GetHash().ToString(),
                             ptx->GetWitnessHash().ToString(), parent->GetHash().ToString(), parent->GetWitnessHash().ToString());
        }
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, CTransactionRef>> SingleTRUCChecks(const CTransactionRef& ptx,
                                                                        const CTxMemPool::setEntries& mempool_ancestors,
                                                                        const std::set<Txid>& direct_conflicts, int64_t vsize)
{
    // Versions are compared before sizes and counts, so a version-3 transaction with several
    // ancestors, one of them of another version, gets the version error.
    for (const auto& entry : mempool_ancestors) {
        if (ptx->version != TRUC_VERSION && entry->GetTx().version == TRUC_VERSION) {
            return std::make_pair(strprintf("non-version=3 tx %s (wtxid=%s) cannot spend from version=3 tx %s (wtxid=%s)",
                                            ptx->GetHash().ToString(), ptx->GetWitnessHash().ToString(),
                                            entry->GetTx().GetHash().ToString(), entry->GetTx().GetWitnessHash().ToString()),
                                  nullptr);
        } else if (ptx->version == TRUC_VERSION && entry->GetTx().version != TRUC_VERSION) {
            return std::make_pair(strprintf("version=3 tx %s (wtxid=%s) cannot spend from non-version=3 tx %s (wtxid=%s)",
                                            ptx->GetHash().ToString(), ptx->GetWitnessHash().ToString(),
                                            entry->GetTx().GetHash().ToString(), entry->GetTx().GetWitnessHash().ToString()),
                                  nullptr);
        }
    }
    if (ptx->version != TRUC_VERSION) return std::nullopt;
    if (vsize > TRUC_MAX_VSIZE) {
        return std::make_pair(strprintf("version=3 tx %s (wtxid=%s) is too big: %u > %u virtual bytes", ptx->GetHash().ToString(),
                                        ptx->GetWitnessHash().ToString(), vsize, TRUC_MAX_VSIZE),
                              nullptr);
    }
    if (mempool_ancestors.size() + 1 > TRUC_ANCESTOR_LIMIT) {
        return std::make_pair(strprintf("tx %s (wtxid=%s) would have too many ancestors", ptx->GetHash().ToString(),
                                        ptx->GetWitnessHash().ToString()),
                              nullptr);
    }
    if (mempool_ancestors.empty()) return std::nullopt;
    if (vsize > TRUC_CHILD_MAX_VSIZE) {
        return std::make_pair(strprintf("version=3 child tx %s (wtxid=%s) is too big: %u > %u virtual bytes",
                                        ptx->GetHash().ToString(), ptx->GetWitnessHash().ToString(), vsize, TRUC_CHILD_MAX_VSIZE),
                              nullptr);
    }
    // The count check above leaves one ancestor at most and the empty case has returned, so this
    // entry is the direct parent.
    const auto& parent_entry = *mempool_ancestors.begin();
    const auto& children = parent_entry->GetMemPoolChildrenConst();
    // A child that conflicts directly with ptx would leave the pool with the replacement, so its
    // place under the parent may be reused. All children are searched, as the parent may have more
    // than one.
    const bool child_will_be_replaced = std::any_of(children.cbegin(), children.cend(), [&](const CTxMemPoolEntry& child) {
        return direct_conflicts.contains(child.GetTx().GetHash());
    });
    // A parent with one child counts 2, and 2 + 1 = 3 exceeds the limit unless that child is being
    // replaced. A childless parent gives 1 + 1 = 2 and passes.
    if (parent_entry->GetCountWithDescendants() + 1 > TRUC_DESCENDANT_LIMIT && !child_will_be_replaced) {
        // The other child is a sibling worth evicting only when it is the parent's one child
        // and has no other ancestor.
        const auto& first_child = children.begin()->get();
        // Both counts include the transaction itself: 2 descendants are the parent and this child,
        // 2 ancestors are this child and the parent. The first child exists, because this branch
        // needs a descendant count of at least 2.
        const bool consider_sibling_eviction{parent_entry->GetCountWithDescendants() == 2 &&
                                             first_child.GetCountWithAncestors() == 2};
        // "%u" with a txid text prints the text as "%s" would; the format is the system's own.
        return std::make_pair(strprintf("tx %u (wtxid=%s) would exceed descendant count limit", parent_entry->GetSharedTx()->GetHash().ToString(),
                                        parent_entry->GetSharedTx()->GetWitnessHash().ToString()),
                              consider_sibling_eviction ? first_child.GetSharedTx() : nullptr);
    }
    return std::nullopt;
}
