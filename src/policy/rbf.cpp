/*
 * Applies the rules under which a new transaction may displace pool entries it conflicts with.
 * Apart from the two opt-in queries, each check returns an empty optional when its rule holds and
 * otherwise a message, paired with a failure kind in the diagram check. GetEntriesForConflicts
 * widens the given conflicts by their descendants. It and ImprovesFeerateDiagram need the caller
 * to hold the pool's lock, while IsRBFOptIn takes it itself.
 */
#include <policy/rbf.h>

#include <tinyformat.h>
#include <util/moneystr.h>
#include <util/rbf.h>

#include <compare>

// The transaction's own signal settles the question without a lookup. Otherwise the answer depends
// on its ancestors, which are looked up from its pool entry, so a transaction outside the pool
// gives UNDETERMINED and not FINAL.
ReplaceabilityState IsRBFOptIn(const CTransaction& tx, const CTxMemPool& pool)
{
    std::lock_guard lock{pool.cs};
    if (SignalsOptInRBF(tx)) return ReplaceabilityState::REPLACEABLE;
    const auto entry = pool.GetIter(tx.GetHash().ToUint256());
    if (!entry) return ReplaceabilityState::UNDETERMINED;
    // Signalling is inherited from unconfirmed ancestors here, not in acceptance.
    const CTxMemPool::setEntries ancestors{pool.AssumeCalculateMemPoolAncestors(__func__, **entry, CTxMemPool::Limits::Unlimited(),
                                                                                /*fSearchForParents=*/false)};
    for (CTxMemPool::txiter it : ancestors) {
        if (SignalsOptInRBF(it->GetTx())) return ReplaceabilityState::REPLACEABLE;
    }
    return ReplaceabilityState::FINAL;
}

// Never FINAL: without a pool, an ancestor that signals cannot be ruled out.
ReplaceabilityState IsRBFOptInEmptyMempool(const CTransaction& tx)
{
    return SignalsOptInRBF(tx) ? ReplaceabilityState::REPLACEABLE : ReplaceabilityState::UNDETERMINED;
}

// Stored totals bound the count from above first, so the descendant walk stays limited and
// all_conflicts is untouched on refusal. Two conflicts sharing one child count 2 + 2 = 4, though
// only 3 entries would go.
std::optional<std::string> GetEntriesForConflicts(const CTransaction& tx, CTxMemPool& pool,
                                                  const CTxMemPool::setEntries& iters_conflicting,
                                                  CTxMemPool::setEntries& all_conflicts)
{
    AssertLockHeld(pool.cs);
    const uint256 txid = tx.GetHash().ToUint256();
    uint64_t nConflictingCount = 0;
    for (const auto& mi : iters_conflicting) {
        // A descendant shared by several conflicts counts once per conflict.
        nConflictingCount += mi->GetCountWithDescendants();
        if (nConflictingCount > MAX_REPLACEMENT_EVICTIONS) {
            return strprintf("rejecting replacement %s; too many potential replacements (%d > %d)\n", txid.ToString(),
                             nConflictingCount, MAX_REPLACEMENT_EVICTIONS);
        }
    }
    for (CTxMemPool::txiter it : iters_conflicting) pool.CalculateDescendants(it, all_conflicts);
    return std::nullopt;
}

// Compares parents by txid, not outpoint, so another output of a parent that a conflict already
// spends from is accepted.
std::optional<std::string> HasNoNewUnconfirmed(const CTransaction& tx, const CTxMemPool& pool,
                                               const CTxMemPool::setEntries& iters_conflicting)
{
    std::set<Txid> parents_of_conflicts;
    for (const auto& mi : iters_conflicting) {
        for (const CTxIn& txin : mi->GetTx().vin) parents_of_conflicts.insert(txin.prevout.hash);
    }
    for (unsigned int j = 0; j < tx.vin.size(); j++) {
        // Spending from what the evicted entries spend from brings in nothing new.
        if (parents_of_conflicts.contains(tx.vin[j].prevout.hash)) continue;
        if (pool.exists(GenTxid::Txid(tx.vin[j].prevout.hash.ToUint256()))) {
            return strprintf("replacement %s adds unconfirmed input, idx %d", tx.GetHash().ToString(), j);
        }
    }
    return std::nullopt;
}

// An ancestor that is also a direct conflict would be evicted, leaving the replacement to spend an
// output that is gone.
std::optional<std::string> EntriesAndTxidsDisjoint(const CTxMemPool::setEntries& ancestors,
                                                   const std::set<Txid>& direct_conflicts, const uint256& txid)
{
    for (CTxMemPool::txiter ancestorIt : ancestors) {
        const Txid& hashAncestor = ancestorIt->GetTx().GetHash();
        if (direct_conflicts.contains(hashAncestor)) {
            return strprintf("%s spends conflicting transaction %s", txid.ToString(), hashAncestor.ToString());
        }
    }
    return std::nullopt;
}

// Looks at each given conflict on its own, not at its descendants, and refuses an equal rate. The
// modified fee carries any priority adjustment, so it may differ from the fee paid.
std::optional<std::string> PaysMoreThanConflicts(const CTxMemPool::setEntries& iters_conflicting,
                                                 CFeeRate replacement_feerate, const uint256& txid)
{
    for (const auto& mi : iters_conflicting) {
        const CFeeRate original_feerate(mi->GetModifiedFee(), static_cast<uint32_t>(mi->GetTxSize()));
        if (replacement_feerate <= original_feerate) {
            return strprintf("rejecting replacement %s; new feerate %s <= old feerate %s", txid.ToString(),
                             replacement_feerate.ToString(), original_feerate.ToString());
        }
    }
    return std::nullopt;
}

std::optional<std::string> PaysForRBF(CAmount original_fees, CAmount replacement_fees, size_t replacement_vsize,
                                      CFeeRate relay_fee, const uint256& txid)
{
    if (replacement_fees < original_fees) {
        return strprintf("rejecting replacement %s, less fees than conflicting txs; %s < %s", txid.ToString(),
                         FormatMoney(replacement_fees), FormatMoney(original_fees));
    }
    // Not below the original fees, so the difference cannot overflow.
    const CAmount additional_fees = replacement_fees - original_fees;
    // The extra fee must cover the replacement's own size. For 200 virtual bytes at 1000 per 1000,
    // replacing fees of 5000 takes at least 5200; 5199 is refused.
    if (additional_fees < relay_fee.GetFee(static_cast<uint32_t>(replacement_vsize))) {
        return strprintf("rejecting replacement %s, not enough additional fees to relay; %s < %s", txid.ToString(),
                         FormatMoney(additional_fees), FormatMoney(relay_fee.GetFee(static_cast<uint32_t>(replacement_vsize))));
    }
    return std::nullopt;
}

std::optional<std::pair<DiagramCheckFailure, std::string>> ImprovesFeerateDiagram(
    CTxMemPool& pool, const CTxMemPool::setEntries& direct_conflicts, const CTxMemPool::setEntries& all_conflicts,
    CAmount replacement_fees, int64_t replacement_vsize)
{
    AssertLockHeld(pool.cs);
    const auto chunk_results{pool.CalculateChunksForRBF(replacement_fees, replacement_vsize, direct_conflicts, all_conflicts)};
    if (!chunk_results) {
        return std::make_pair(DiagramCheckFailure::UNCOMPUTABLE, util::ResultErrorString(chunk_results).original);
    }
    // The second set of chunks is the state with the replacement, the first the state without.
    // Equal diagrams are refused, and so are ones where neither is better throughout.
    if (!std::is_gt(CompareChunks(chunk_results.value().second, chunk_results.value().first))) {
        return std::make_pair(DiagramCheckFailure::NOT_IMPROVED, std::string{"insufficient feerate: does not improve feerate diagram"});
    }
    return std::nullopt;
}
