/*
 * Keeps the graph of unconfirmed transactions, with each entry storing count, size, fee and, for
 * ancestors, sigop totals over itself and its relatives, so that limit checks and eviction need
 * not walk the graph. Insertion goes through addUnchecked, which links parents and children and
 * moves the ancestors' totals. Removal gathers a closed set with CalculateDescendants, repairs
 * links and totals in UpdateForRemoveFromMempool, and only then erases entries in removeUnchecked.
 * mapNextTx maps each spent outpoint to its spender and serves conflict lookups, child discovery
 * and the self-check. The lock cs guards this state: some methods take it themselves, others
 * assert or expect that the caller holds it, and since it is recursive the two kinds can nest.
 */
#include <txmempool.h>

#include <chain.h>
#include <consensus/consensus.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <logging.h>
#include <policy/policy.h>
#include <random.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/memusage.h>
#include <util/moneystr.h>
#include <util/time.h>
#include <validationinterface.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

using MempoolLock = std::lock_guard<RecursiveMutex>;

// Null max_input_block means the lock points depend on no particular block, so a reorganisation
// cannot make them stale. Otherwise they hold only while that block is on the given chain.
bool TestLockPointValidity(CChain& chain, const LockPoints& lp)
{
    if (lp.max_input_block == nullptr) return true;
    // A block that left the chain, or lies above its tip, is not the chain's block at its height.
    return chain.Contains(lp.max_input_block);
}

// Sums the heap blocks hanging off a transaction: the input and output arrays, the witness stacks,
// and scripts too long for inline storage. Capacities are charged rather than sizes, because the
// allocator handed out the capacity even where elements do not fill it.
size_t TxHeapUsage(const CTransaction& tx)
{
    using namespace mempool_charge;
    size_t usage{HeapAllocationUsage(tx.vin.capacity() * PER_INPUT)};
    usage += HeapAllocationUsage(tx.vout.capacity() * PER_OUTPUT);
    for (const CTxIn& in : tx.vin) {
        // A script of at most INLINE_SCRIPT bytes lives inside the input itself and was already
        // paid for through PER_INPUT; charging it here would count it twice.
        if (in.scriptSig.size() > INLINE_SCRIPT) usage += HeapAllocationUsage(in.scriptSig.allocated_memory());
        const auto& stack = in.scriptWitness.stack;
        usage += HeapAllocationUsage(stack.capacity() * PER_WITNESS_ITEM);
        for (const auto& item : stack) usage += HeapAllocationUsage(item.capacity());
    }
    for (const CTxOut& out : tx.vout) {
        if (out.scriptPubKey.size() > INLINE_SCRIPT) usage += HeapAllocationUsage(out.scriptPubKey.allocated_memory());
    }
    return usage;
}

// A null reference costs nothing. Otherwise the fixed cost of the transaction object is added to
// its heap blocks.
size_t TransactionMemoryUsage(const CTransactionRef& tx)
{
    if (!tx) return 0;
    return mempool_charge::TX_OBJECT + TxHeapUsage(*tx);
}

// A new entry starts as a package of one: both size aggregates equal its own size, both fee
// aggregates its own fee. GetTxSize() runs inside the initialiser list and reads m_weight and
// m_sigop_cost. Members initialise in declaration order, so those two have to be declared ahead of
// the size aggregates.
CTxMemPoolEntry::CTxMemPoolEntry(const CTransactionRef& tx, CAmount fee, int64_t time, unsigned int entry_height,
                                 uint64_t entry_sequence, bool spends_coinbase, int64_t sigops_cost, LockPoints lp)
    : m_tx{tx},
      m_fee{fee},
      m_weight{GetTransactionWeight(*tx)},
      m_usage{TransactionMemoryUsage(tx)},
      m_time{time},
      m_entry_sequence{entry_sequence},
      m_entry_height{entry_height},
      m_spends_coinbase{spends_coinbase},
      m_sigop_cost{sigops_cost},
      m_modified_fee{fee},
      m_lock_points{lp},
      nSizeWithDescendants{GetTxSize()},
      m_mod_fees_with_descendants{fee},
      nSizeWithAncestors{GetTxSize()},
      m_mod_fees_with_ancestors{fee},
      nSigOpCostWithAncestors{sigops_cost}
{
}

// The tag makes copying a deliberate act, as a copy also duplicates links and aggregates that
// belong to one place in the graph. addUnchecked uses it to prepare an entry outside mapTx and
// then to emplace it. A member added to the class must be added to this list too, or copies would
// carry its default value.
CTxMemPoolEntry::CTxMemPoolEntry(ExplicitCopyTag, const CTxMemPoolEntry& entry)
    : m_tx{entry.m_tx},
      m_parents{entry.m_parents},
      m_children{entry.m_children},
      m_fee{entry.m_fee},
      m_weight{entry.m_weight},
      m_usage{entry.m_usage},
      m_time{entry.m_time},
      m_entry_sequence{entry.m_entry_sequence},
      m_entry_height{entry.m_entry_height},
      m_spends_coinbase{entry.m_spends_coinbase},
      m_sigop_cost{entry.m_sigop_cost},
      m_modified_fee{entry.m_modified_fee},
      m_lock_points{entry.m_lock_points},
      m_count_with_descendants{entry.m_count_with_descendants},
      nSizeWithDescendants{entry.nSizeWithDescendants},
      m_mod_fees_with_descendants{entry.m_mod_fees_with_descendants},
      m_count_with_ancestors{entry.m_count_with_ancestors},
      nSizeWithAncestors{entry.nSizeWithAncestors},
      m_mod_fees_with_ancestors{entry.m_mod_fees_with_ancestors},
      nSigOpCostWithAncestors{entry.nSigOpCostWithAncestors},
      m_insertion_order{entry.m_insertion_order},
      m_index_randomized{entry.m_index_randomized},
      m_epoch_marker{entry.m_epoch_marker}
{
}

// The virtual size depends on weight and on sigop cost, so a transaction with many signature
// operations can count as larger than its weight alone suggests. The pool's size limits and totals
// use this figure, not the serialised length.
int32_t CTxMemPoolEntry::GetTxSize() const
{
    return static_cast<int32_t>(GetVirtualTransactionSize(m_weight, m_sigop_cost, ::nBytesPerSigOp));
}

// Adds signed changes to the totals over this entry and its descendants. The totals include the
// entry itself, so size and count must stay positive after any change; the asserts catch a
// relative subtracted twice. The fee is summed in 128 bits because many clamped 64-bit fees
// together could leave the 64-bit range. Changes the sort key of an entry in mapTx, so call it
// through modify().
void CTxMemPoolEntry::UpdateDescendantState(int32_t size, __int128 fee, int64_t count)
{
    nSizeWithDescendants += size;
    assert(nSizeWithDescendants > 0);
    m_mod_fees_with_descendants += fee;
    m_count_with_descendants += count;
    assert(m_count_with_descendants > 0);
}

// The ancestor-side twin of UpdateDescendantState, which also carries sigop cost. Size and count
// include the entry and must stay above zero, while the sigop total may reach zero.
void CTxMemPoolEntry::UpdateAncestorState(int32_t size, __int128 fee, int64_t count, int64_t sigops)
{
    nSizeWithAncestors += size;
    assert(nSizeWithAncestors > 0);
    m_mod_fees_with_ancestors += fee;
    m_count_with_ancestors += count;
    assert(m_count_with_ancestors > 0);
    nSigOpCostWithAncestors += sigops;
    assert(int(nSigOpCostWithAncestors) >= 0);
}

// Moves the modified fee by fee_diff, clamped to the CAmount range, and returns the change that
// really took place. With the fee 10 below the maximum and a fee_diff of 100, the fee stops at the
// maximum and 10 is returned. Callers must pass the returned value, not fee_diff, on to relatives,
// or their sums would drift from the fees they add up.
__int128 CTxMemPoolEntry::UpdateModifiedFee(__int128 fee_diff)
{
    const CAmount before{m_modified_fee};
    m_modified_fee = SaturatingCast<CAmount>(before + fee_diff);
    const __int128 change{__int128{m_modified_fee} - before};
    m_mod_fees_with_descendants += change;
    m_mod_fees_with_ancestors += change;
    return change;
}

// Chooses by cross-multiplication, which avoids division. An entry paying 1000 for 200 bytes with
// a descendant package of 5000 for 500 gives f1 = 1000 * 500 = 500000 and f2 = 5000 * 200 =
// 1000000, so the package pair 5000 and 500 is returned. A good child thus protects its parent
// from eviction, while a poor child does not drag the parent down.
void CompareTxMemPoolEntryByDescendantScore::GetModFeeAndSize(const CTxMemPoolEntry& a, double& mod_fee, double& size)
{
    // The higher of the entry's own rate and its descendant package's.
    const double f1 = double(a.GetModifiedFee()) * double(a.GetSizeWithDescendants());
    const double f2 = double(a.GetModFeesWithDescendants()) * double(a.GetTxSize());
    if (f2 > f1) {
        mod_fee = double(a.GetModFeesWithDescendants());
        size = double(a.GetSizeWithDescendants());
    } else {
        mod_fee = double(a.GetModifiedFee());
        size = double(a.GetTxSize());
    }
}

// Sorts the lowest score first, which is why TrimToSize evicts from the front of this index. On
// equal rates the entry with the later time comes first, so newcomers leave before older entries.
// The insertion order settles equal times and keeps the ordering strict.
bool CompareTxMemPoolEntryByDescendantScore::operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const
{
    double a_mod_fee, a_size, b_mod_fee, b_size;
    GetModFeeAndSize(a, a_mod_fee, a_size);
    GetModFeeAndSize(b, b_mod_fee, b_size);
    const double f1 = a_mod_fee * b_size;
    const double f2 = a_size * b_mod_fee;
    if (f1 == f2) {
        if (a.GetEntryTime() != b.GetEntryTime()) return a.GetEntryTime() > b.GetEntryTime();
        return a.GetInsertionOrder() > b.GetInsertionOrder();
    }
    return f1 < f2;
}

// Sorts the highest rate first, using the base fee without any prioritisation delta. Equal rates
// fall back to the transaction hash, so the order does not depend on arrival.
bool CompareTxMemPoolEntryByScore::operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const
{
    const double f1 = double(a.GetFee()) * double(b.GetTxSize());
    const double f2 = double(b.GetFee()) * double(a.GetTxSize());
    if (f1 == f2) return b.GetTx().GetHash() < a.GetTx().GetHash();
    return f1 > f2;
}

// Reports a bad size limit through error instead of throwing, so the caller has to look at error
// after construction; it is left untouched when the limits are acceptable.
CTxMemPool::CTxMemPool(kernel::MemPoolOptions opts, bilingual_str& error)
    : m_opts{[&] {
          // A ratio of 0 switches the self-check off, and negative input is treated as 0. The
          // clamp happens before the options reach m_opts, so check() can pass the value on as a
          // range bound.
          opts.check_ratio = std::clamp<int>(opts.check_ratio, 0, 1'000'000);
          return std::move(opts);
      }()},
      lastRollingFeeUpdate{GetTime()}
{
    // In 128 bits: a descendant size limit near the 64-bit range would overflow the product.
    const __int128 bytes_needed{__int128{m_opts.limits.descendant_size_vbytes} * 40};
    // The pool must have room for 40 times the largest permitted descendant package. A limit of
    // 101000 bytes needs 4040000, and rounding up reports 5 MB rather than 4, a figure that would
    // still be refused.
    if (m_opts.max_size_bytes < 0 || __int128{m_opts.max_size_bytes} < bytes_needed) {
        const __int128 megabytes{(bytes_needed + 999'999) / 1'000'000};
        // The quotient fits 64 bits: the limit is a 64-bit value times 40 over a million.
        error = Untranslated(strprintf("-maxmempool must be at least %d MB", static_cast<int64_t>(megabytes)));
    }
}

std::optional<CTxMemPool::txiter> CTxMemPool::GetIter(const uint256& txid) const
{
    auto it = mapTx.find(txid);
    if (it != mapTx.end()) return it;
    return std::nullopt;
}

// Unknown ids are skipped, so the result may be smaller than the request. addUnchecked relies on
// this to pick out the parents that are in the pool from all the transactions it spends.
CTxMemPool::setEntries CTxMemPool::GetIterSet(const std::set<Txid>& txids) const
{
    setEntries ret;
    for (const auto& h : txids) {
        if (const auto it = GetIter(h.ToUint256())) ret.insert(*it);
    }
    return ret;
}

// All or nothing: one unknown id gives an empty vector, as does an empty request, and callers
// cannot tell the two apart. Order and repetitions of the input are kept.
std::vector<CTxMemPool::txiter> CTxMemPool::GetIterVec(const std::vector<uint256>& txids) const
{
    std::vector<txiter> ret;
    ret.reserve(txids.size());
    for (const auto& txid : txids) {
        const auto it = GetIter(txid);
        if (!it) return {};
        ret.push_back(*it);
    }
    return ret;
}

// The pointer refers to the entry inside mapTx and is valid only until that entry is removed, so
// hold cs for as long as it is used.
const CTxMemPoolEntry* CTxMemPool::GetEntry(const Txid& txid) const
{
    const auto it = mapTx.find(txid.ToUint256());
    return it == mapTx.end() ? nullptr : &*it;
}

// Adds the stored delta to fee, clamping at the ends of the range. Without a delta the fee stays
// as passed in.
void CTxMemPool::ApplyDelta(const uint256& txid, CAmount& fee) const
{
    const auto pos = mapDeltas.find(txid);
    if (pos == mapDeltas.end()) return;
    fee = SaturatingAdd(fee, pos->second);
}

// Drops only the stored delta. An entry still in the pool keeps its modified fee, so the callers
// here use this for transactions that are leaving or have left.
void CTxMemPool::ClearPrioritisation(const uint256& txid)
{
    mapDeltas.erase(txid);
}

// Returns the pool transaction that already spends prevout, or null. The pool owns the result, so
// it must not be used after the spender is removed.
const CTransaction* CTxMemPool::GetConflictTx(const COutPoint& prevout) const
{
    const auto it = mapNextTx.find(&prevout);
    return it == mapNextTx.end() ? nullptr : it->second;
}

bool CTxMemPool::isSpent(const COutPoint& outpoint) const
{
    MempoolLock lock{cs};
    return mapNextTx.contains(&outpoint);
}

// Walks upward from staged_ancestors, which is consumed, and returns every ancestor, or an error
// at the first limit exceeded. entry_size and entry_count describe what is to be added: one
// transaction, or a package treated as a unit. The ancestors are tested against the descendant
// limits, since each would gain the newcomer as a descendant.
util::Result<CTxMemPool::setEntries> CTxMemPool::CalculateAncestorsAndCheckLimits(
    int64_t entry_size, size_t entry_count, CTxMemPoolEntry::Parents& staged_ancestors, const Limits& limits) const
{
    int64_t totalSizeWithAncestors = entry_size;
    setEntries ancestors;

    while (!staged_ancestors.empty()) {
        const CTxMemPoolEntry& stage = staged_ancestors.begin()->get();
        txiter stageit = mapTx.iterator_to(stage);

        // The move from staged to ancestors comes before the parents are looked at, so each
        // ancestor is counted once even when several paths lead to it.
        ancestors.insert(stageit);
        staged_ancestors.erase(stage);
        totalSizeWithAncestors += stageit->GetTxSize();

        // The stored descendant totals include the ancestor itself. With a count limit of 25, an
        // ancestor whose count is already 25 refuses one more, since 25 + 1 exceeds 25, while a
        // count of 24 still admits it.
        if (stageit->GetSizeWithDescendants() + entry_size > limits.descendant_size_vbytes) {
            return util::Error{Untranslated(strprintf("exceeds descendant size limit for tx %s [limit: %u]",
                                                      stageit->GetTx().GetHash().ToString(), limits.descendant_size_vbytes))};
        } else if (uint64_t(stageit->GetCountWithDescendants()) + entry_count > uint64_t(limits.descendant_count)) {
            return util::Error{Untranslated(strprintf("too many descendants for tx %s [limit: %u]",
                                                      stageit->GetTx().GetHash().ToString(), limits.descendant_count))};
        } else if (totalSizeWithAncestors > limits.ancestor_size_vbytes) {
            return util::Error{Untranslated(strprintf("exceeds ancestor size limit [limit: %u]", limits.ancestor_size_vbytes))};
        }

        for (const CTxMemPoolEntry& parent : stageit->GetMemPoolParentsConst()) {
            txiter parent_it = mapTx.iterator_to(parent);
            if (!ancestors.contains(parent_it)) staged_ancestors.insert(parent);
            // Staged entries not yet walked are counted too, so the search stops as soon as the
            // limit is certain to be broken instead of exploring the rest of a large graph. The
            // sum includes entry_count: under a limit of 25, a single transaction may have 24
            // ancestors.
            if (staged_ancestors.size() + ancestors.size() + entry_count > uint64_t(limits.ancestor_count)) {
                return util::Error{Untranslated(strprintf("too many unconfirmed ancestors [limit: %u]", limits.ancestor_count))};
            }
        }
    }
    return ancestors;
}

// Finds the direct parents in one of two ways, then leaves the walk to
// CalculateAncestorsAndCheckLimits. With fSearchForParents they are looked up through the inputs,
// which works for an entry that is not in the pool yet. Without it the recorded links are used,
// and the entry must be the very object stored in mapTx, because iterator_to is applied to it.
util::Result<CTxMemPool::setEntries> CTxMemPool::CalculateMemPoolAncestors(const CTxMemPoolEntry& entry, const Limits& limits,
                                                                           bool fSearchForParents) const
{
    AssertLockHeld(cs);
    CTxMemPoolEntry::Parents staged_ancestors;
    const CTransaction& tx = entry.GetTx();
    if (fSearchForParents) {
        for (const CTxIn& in : tx.vin) {
            const auto piter = GetIter(in.prevout.hash.ToUint256());
            // An input whose transaction is not in the pool is not an unconfirmed ancestor and
            // does not count towards the limits.
            if (!piter) continue;
            staged_ancestors.insert(**piter);
            // staged_ancestors is a set, so several inputs spending the same parent count as one.
            if (staged_ancestors.size() + 1 > uint64_t(limits.ancestor_count)) {
                return util::Error{Untranslated(strprintf("too many unconfirmed parents [limit: %u]", limits.ancestor_count))};
            }
        }
    } else {
        staged_ancestors = mapTx.iterator_to(entry)->GetMemPoolParentsConst();
    }
    return CalculateAncestorsAndCheckLimits(entry.GetTxSize(), 1, staged_ancestors, limits);
}

// For calls in which failure is not expected, such as those with unlimited limits. A failure is
// logged under the caller's name and yields an empty set, which the caller cannot distinguish from
// an entry without ancestors.
CTxMemPool::setEntries CTxMemPool::AssumeCalculateMemPoolAncestors(std::string_view calling_fn_name, const CTxMemPoolEntry& entry,
                                                                   const Limits& limits, bool fSearchForParents) const
{
    auto result{CalculateMemPoolAncestors(entry, limits, fSearchForParents)};
    if (!result) {
        LogCategoryMessage(VLLog::MEMPOOL, VLLog::Level::Error,
                           "%s: CalculateMemPoolAncestors failed unexpectedly, continuing with empty ancestor set (%s)\n",
                           calling_fn_name, util::ResultErrorString(result).original);
        return {};
    }
    return std::move(result).value();
}

// A cheap test ahead of the full per-transaction checks. The first comparisons need no pool lookup
// and reject packages that could not fit even on their own.
util::Result<void> CTxMemPool::CheckPackageLimits(const Package& package, int64_t total_vsize) const
{
    const size_t pack_count = package.size();
    const Limits& limits = m_opts.limits;
    if (pack_count > uint64_t(limits.ancestor_count)) {
        return util::Error{Untranslated(strprintf("package count %u exceeds ancestor count limit [limit: %u]", pack_count, limits.ancestor_count))};
    } else if (pack_count > uint64_t(limits.descendant_count)) {
        return util::Error{Untranslated(strprintf("package count %u exceeds descendant count limit [limit: %u]", pack_count, limits.descendant_count))};
    } else if (total_vsize > limits.ancestor_size_vbytes) {
        return util::Error{Untranslated(strprintf("package size %u exceeds ancestor size limit [limit: %u]", total_vsize, limits.ancestor_size_vbytes))};
    } else if (total_vsize > limits.descendant_size_vbytes) {
        return util::Error{Untranslated(strprintf("package size %u exceeds descendant size limit [limit: %u]", total_vsize, limits.descendant_size_vbytes))};
    }

    CTxMemPoolEntry::Parents staged_ancestors;
    for (const auto& tx : package) {
        for (const auto& input : tx->vin) {
            const auto piter = GetIter(input.prevout.hash.ToUint256());
            if (!piter) continue;
            staged_ancestors.insert(**piter);
            // Parents in the pool are pooled over the whole package, and each package member is
            // counted as if it descended from all of them. This can overestimate: two unrelated
            // members with 12 parents each are judged as 24 + 2 = 26 and fail a limit of 25.
            if (staged_ancestors.size() + package.size() > uint64_t(limits.ancestor_count)) {
                return util::Error{Untranslated(strprintf("too many unconfirmed parents [limit: %u]", limits.ancestor_count))};
            }
        }
    }
    // The package is checked as if it were one transaction of the summed size.
    const auto ancestors{CalculateAncestorsAndCheckLimits(total_vsize, package.size(), staged_ancestors, limits)};
    if (!ancestors) {
        // The wording says "possibly" because the combined estimate can break a limit that no
        // single member would break.
        return util::Error{Untranslated(strprintf("possibly %s", util::ResultErrorString(ancestors).original))};
    }
    return {};
}

// Adds entryit and all its descendants to setDescendants. Entries already in the set are taken as
// fully walked and are not followed, so calls can share one set to gather a union cheaply. Such a
// set must therefore come from earlier calls; an entry put in by hand would hide its children.
void CTxMemPool::CalculateDescendants(txiter entryit, setEntries& setDescendants) const
{
    // A plain stack: an entry reached twice is pushed twice and dropped when the result
    // already holds it, which costs less than keeping a second ordered set of the frontier.
    std::vector<txiter> stage;
    if (!setDescendants.contains(entryit)) stage.push_back(entryit);
    while (!stage.empty()) {
        const txiter it = stage.back();
        stage.pop_back();
        if (!setDescendants.insert(it).second) continue;
        for (const CTxMemPoolEntry& child : it->GetMemPoolChildrenConst()) {
            const txiter childiter = mapTx.iterator_to(child);
            if (!setDescendants.contains(childiter)) stage.push_back(childiter);
        }
    }
}

// Changes only the parent link held by entry; the matching child link is the business of
// UpdateChild. Memory is charged only when the set really changed, so repeating a call leaves
// cachedInnerUsage correct.
void CTxMemPool::UpdateParent(txiter entry, txiter parent, bool add)
{
    using mempool_charge::PER_LINK;
    if (add && entry->GetMemPoolParents().insert(*parent).second) {
        cachedInnerUsage += PER_LINK;
    } else if (!add && entry->GetMemPoolParents().erase(*parent)) {
        cachedInnerUsage -= PER_LINK;
    }
}

// The mirror of UpdateParent for the child link. The two halves are kept apart because removal
// cuts them in separate passes.
void CTxMemPool::UpdateChild(txiter entry, txiter child, bool add)
{
    using mempool_charge::PER_LINK;
    if (add && entry->GetMemPoolChildren().insert(*child).second) {
        cachedInnerUsage += PER_LINK;
    } else if (!add && entry->GetMemPoolChildren().erase(*child)) {
        cachedInnerUsage -= PER_LINK;
    }
}

// Adds this entry to, or takes it from, its surroundings: the child links of its direct parents
// and the descendant totals of all ancestors. setAncestors must hold the complete ancestor set
// without the entry itself. The entry's modified fee is what gets moved, so any delta has to be
// applied before an add.
void CTxMemPool::UpdateAncestorsOf(bool add, txiter it, setEntries& setAncestors)
{
    const CTxMemPoolEntry::Parents& parents = it->GetMemPoolParentsConst();
    for (const CTxMemPoolEntry& parent : parents) UpdateChild(mapTx.iterator_to(parent), it, add);
    const int32_t updateCount = (add ? 1 : -1);
    const int32_t updateSize{updateCount * it->GetTxSize()};
    const __int128 updateFee{add ? __int128{it->GetModifiedFee()} : -__int128{it->GetModifiedFee()}};
    for (txiter ancestorIt : setAncestors) {
        // Descendant totals feed the eviction index, so the change has to go through modify(),
        // which puts the entry back in its sorted place.
        mapTx.modify(ancestorIt, [=](CTxMemPoolEntry& e) { e.UpdateDescendantState(updateSize, updateFee, updateCount); });
    }
}

// Folds the sums over all ancestors into the entry's own totals in a single update. The totals
// must still cover the entry alone, since a second call would count the ancestors twice. An empty
// set changes nothing.
void CTxMemPool::UpdateEntryForAncestors(CTxMemPoolEntry& entry, const setEntries& setAncestors)
{
    if (setAncestors.empty()) return;
    const int64_t updateCount = setAncestors.size();
    int64_t updateSize = 0;
    __int128 updateFee = 0;
    int64_t updateSigOpsCost = 0;
    for (txiter ancestorIt : setAncestors) {
        updateSize += ancestorIt->GetTxSize();
        updateFee += ancestorIt->GetModifiedFee();
        updateSigOpsCost += ancestorIt->GetSigOpCost();
    }
    entry.UpdateAncestorState(static_cast<int32_t>(updateSize), updateFee, updateCount, updateSigOpsCost);
}

// Removes it from the parent links of its remaining children. Its own child links stay as they
// are, because removeUnchecked reads their number to give back their memory charge.
void CTxMemPool::UpdateChildrenForRemoval(txiter it)
{
    const CTxMemPoolEntry::Children& children = it->GetMemPoolChildrenConst();
    for (const CTxMemPoolEntry& child : children) UpdateParent(mapTx.iterator_to(child), it, false);
}

// Repairs links and totals around entries that are about to be erased; none is erased here.
// updateDescendants is needed only when descendants stay in the pool, as after a block. When the
// set already contains every descendant, each of them leaves too and updating their ancestor
// totals would be wasted work.
void CTxMemPool::UpdateForRemoveFromMempool(const setEntries& entriesToRemove, bool updateDescendants)
{
    if (updateDescendants) {
        // Descendants that stay lose the removed entry from their ancestor aggregates; the
        // links are cut below.
        for (txiter removeIt : entriesToRemove) {
            setEntries setDescendants;
            // Runs while the child links are still whole. Once the loops below have cut them, the
            // descendants could no longer be reached.
            CalculateDescendants(removeIt, setDescendants);
            setDescendants.erase(removeIt);
            const int32_t modifySize = -removeIt->GetTxSize();
            const __int128 modifyFee{-__int128{removeIt->GetModifiedFee()}};
            const int modifySigOps = -static_cast<int32_t>(removeIt->GetSigOpCost());
            for (txiter dit : setDescendants) {
                mapTx.modify(dit, [=](CTxMemPoolEntry& e) { e.UpdateAncestorState(modifySize, modifyFee, -1, modifySigOps); });
            }
        }
    }
    for (txiter removeIt : entriesToRemove) {
        // The recorded links are followed, never the inputs: what is subtracted is what
        // was recorded, also inside the reorganisation repair window.
        setEntries ancestors{AssumeCalculateMemPoolAncestors(__func__, *removeIt, Limits::Unlimited(), /*fSearchForParents=*/false)};
        UpdateAncestorsOf(false, removeIt, ancestors);
    }
    // Only after every ancestor walk above, which still needs the links cut here.
    for (txiter removeIt : entriesToRemove) UpdateChildrenForRemoval(removeIt);
}

// Brings updateIt and its descendants back into step after it was re-added underneath spenders
// that were already in the pool. The child links of updateIt must be in place before the call.
// Entries whose ancestor limits are now exceeded are only noted in descendants_to_remove, because
// erasing them here would invalidate iterators held in cachedDescendants.
void CTxMemPool::UpdateForDescendants(txiter updateIt, std::map<txiter, setEntries, CompareIteratorByHash>& cachedDescendants,
                                      const std::set<uint256>& setExclude, std::set<uint256>& descendants_to_remove)
{
    CTxMemPoolEntry::Children stageEntries, descendants;
    stageEntries = updateIt->GetMemPoolChildrenConst();

    while (!stageEntries.empty()) {
        const CTxMemPoolEntry& descendant = *stageEntries.begin();
        descendants.insert(descendant);
        stageEntries.erase(descendant);
        for (const CTxMemPoolEntry& childEntry : descendant.GetMemPoolChildrenConst()) {
            const txiter childIter = mapTx.iterator_to(childEntry);
            // Cache keys are transactions from the list being repaired. Such a child is not added
            // itself, only its cached descendants are, which loses nothing: the summing loop skips
            // listed transactions anyway.
            const auto cacheIt = cachedDescendants.find(childIter);
            if (cacheIt != cachedDescendants.end()) {
                // Already walked in this repair: take its descendants without walking again.
                for (txiter cacheEntry : cacheIt->second) descendants.insert(*cacheEntry);
            } else if (!descendants.contains(childEntry)) {
                stageEntries.insert(childEntry);
            }
        }
    }
    int32_t modifySize = 0;
    __int128 modifyFee = 0;
    int64_t modifyCount = 0;
    for (const CTxMemPoolEntry& descendant : descendants) {
        // Listed transactions were re-added with their totals already reflecting one another, so
        // counting them here would do so twice. Only descendants outside the list still lack
        // updateIt in their totals.
        if (setExclude.contains(descendant.GetTx().GetHash().ToUint256())) continue;
        modifySize += descendant.GetTxSize();
        modifyFee += descendant.GetModifiedFee();
        modifyCount++;
        const txiter descIt = mapTx.iterator_to(descendant);
        cachedDescendants[updateIt].insert(descIt);
        mapTx.modify(descIt, [=](CTxMemPoolEntry& e) {
            e.UpdateAncestorState(updateIt->GetTxSize(), updateIt->GetModifiedFee(), 1, updateIt->GetSigOpCost());
        });
        // Reads the totals just raised by modify(), as descendant refers to the same stored entry.
        if (uint64_t(descendant.GetCountWithAncestors()) > uint64_t(m_opts.limits.ancestor_count) ||
            descendant.GetSizeWithAncestors() > m_opts.limits.ancestor_size_vbytes) {
            descendants_to_remove.insert(descendant.GetTx().GetHash().ToUint256());
        }
    }
    mapTx.modify(updateIt, [=](CTxMemPoolEntry& e) { e.UpdateDescendantState(modifySize, modifyFee, modifyCount); });
}

// Repairs the graph after transactions of disconnected blocks have returned to the pool. While
// they are re-added, spenders already present are not linked to them, since addUnchecked looks for
// parents only. vHashesToUpdate must list parents before children for the reverse walk to profit
// from the cache; ids not in the pool are skipped.
void CTxMemPool::UpdateTransactionsFromBlock(const std::vector<uint256>& vHashesToUpdate)
{
    AssertLockHeld(cs);
    std::map<txiter, setEntries, CompareIteratorByHash> mapMemPoolDescendantsToUpdate;
    const std::set<uint256> setAlreadyIncluded(vHashesToUpdate.begin(), vHashesToUpdate.end());
    std::set<uint256> descendants_to_remove;

    // From the last to the first: the in-list descendants of a transaction are done before
    // it, so their cached descendant sets serve it.
    for (auto hashIt = vHashesToUpdate.rbegin(); hashIt != vHashesToUpdate.rend(); ++hashIt) {
        const auto it = GetIter(*hashIt);
        if (!it) continue;
        {
            // The epoch marks entries as visited without building a set. Its scope ends before the
            // next loop step, so marks from one transaction do not hide children of the next.
            const auto epoch{GetFreshEpoch()};
            // mapNextTx is ordered by outpoint, so starting at output 0 and going on while the
            // hash matches reaches exactly the spent outputs of this transaction.
            const COutPoint first{Txid::FromUint256(*hashIt), 0};
            for (auto iter = mapNextTx.lower_bound(&first); iter != mapNextTx.end() && iter->first->hash.ToUint256() == *hashIt; ++iter) {
                const uint256& childHash = iter->second->GetHash().ToUint256();
                const txiter childIter = mapTx.find(childHash);
                assert(childIter != mapTx.end());
                // One link for a child spending several outputs; in-list children are linked
                // when their own turn comes.
                if (!visited(childIter) && !setAlreadyIncluded.contains(childHash)) {
                    UpdateChild(*it, childIter, true);
                    UpdateParent(childIter, *it, true);
                }
            }
        }
        UpdateForDescendants(*it, mapMemPoolDescendantsToUpdate, setAlreadyIncluded, descendants_to_remove);
    }
    // Removal waits until the whole list is done, when the totals are complete and the cached
    // iterators are no longer needed.
    for (const auto& txid : descendants_to_remove) {
        // An earlier removal of this loop may have taken it already.
        if (const auto it = GetIter(txid)) removeRecursive((*it)->GetTx(), MemPoolRemovalReason::SIZELIMIT);
    }
}

// Inserts without testing any limit or conflict; that has to be done beforehand. setAncestors must
// be the full set of in-pool ancestors, since it is trusted for the totals on both sides. The
// links to direct parents, by contrast, are derived here from the inputs.
void CTxMemPool::addUnchecked(const CTxMemPoolEntry& entry, setEntries& setAncestors)
{
    AssertLockHeld(cs);
    CTxMemPoolEntry copy{CTxMemPoolEntry::ExplicitCopy, entry};
    copy.SetInsertionOrder(++m_insertion_counter);
    // The delta and the ancestors' sums go onto the copy before it is inserted, which ends
    // in the same entry as changing the inserted one: neither reads the new entry's place,
    // and every modify() of it would sort it into the indexes once more.
    CAmount delta{0};
    ApplyDelta(entry.GetTx().GetHash().ToUint256(), delta);
    if (delta) copy.UpdateModifiedFee(delta);
    UpdateEntryForAncestors(copy, setAncestors);
    const txiter newit = mapTx.emplace(CTxMemPoolEntry::ExplicitCopy, copy).first;

    // Charges the transaction's own memory. The links made below add their share through
    // UpdateParent and UpdateChild.
    cachedInnerUsage += entry.DynamicMemoryUsage();

    const CTransaction& tx = newit->GetTx();
    std::set<Txid> setParentTransactions;
    for (const CTxIn& in : tx.vin) {
        // Key and value point into the transaction owned by the inserted entry, not into the
        // argument, so they live as long as the entry stays in mapTx.
        mapNextTx.emplace(&in.prevout, &tx);
        setParentTransactions.insert(in.prevout.hash);
    }
    for (const auto& pit : GetIterSet(setParentTransactions)) UpdateParent(newit, pit, true);
    UpdateAncestorsOf(true, newit, setAncestors);

    m_transactions_updated++;
    totalTxSize += newit->GetTxSize();
    m_total_fee += newit->GetFee();
    txns_randomized.emplace_back(newit->GetSharedTx());
    // The slot number lets removeUnchecked find this transaction in txns_randomized without a
    // search.
    newit->m_index_randomized = txns_randomized.size() - 1;
}

// Erases one entry and undoes what addUnchecked recorded for it. Links and totals of its relatives
// must have been repaired already, so go through RemoveStaged. The stored fee delta is not
// touched.
void CTxMemPool::removeUnchecked(txiter it, MemPoolRemovalReason reason)
{
    AssertLockHeld(cs);
    using namespace mempool_charge;
    // The number is taken for block removals as well, although those are reported later, all
    // together, by removeForBlock.
    const uint64_t sequence{m_sequence_number++};
    if (reason != MemPoolRemovalReason::BLOCK && m_opts.signals) {
        m_opts.signals->TransactionRemovedFromMempool(it->GetSharedTx(), reason, sequence);
    }
    // The keys point into the transaction's inputs, so they must go before the entry, which may
    // hold the last reference to the transaction.
    for (const CTxIn& txin : it->GetTx().vin) mapNextTx.erase(&txin.prevout);
    // Chunks kept after the pool has drained would be memory nobody can use.
    if (mapNextTx.empty()) m_next_tx_pool.Release();

    RemoveUnbroadcastTx(it->GetTx().GetHash().ToUint256(), /*unchecked=*/true);

    if (txns_randomized.size() > 1) {
        // Fill the slot from the back: constant time, positions stay true.
        Assert(GetEntry(txns_randomized.back()->GetHash()))->m_index_randomized = it->m_index_randomized;
        txns_randomized[it->m_index_randomized] = std::move(txns_randomized.back());
        txns_randomized.pop_back();
        // Storage is given back only when the vector falls below half its capacity.
        if (txns_randomized.size() * 2 < txns_randomized.capacity()) txns_randomized.shrink_to_fit();
    } else {
        txns_randomized.clear();
    }

    totalTxSize -= it->GetTxSize();
    m_total_fee -= it->GetFee();
    cachedInnerUsage -= it->DynamicMemoryUsage();
    // Matches what is left on this entry. Links cut earlier were already credited in UpdateParent
    // or UpdateChild, so subtracting the current set sizes gives each link back once.
    cachedInnerUsage -= PER_LINK * (it->GetMemPoolParentsConst().size() + it->GetMemPoolChildrenConst().size());
    mapTx.erase(it);
    m_transactions_updated++;
}

// The one path by which the removals below reach removeUnchecked: first the repair of the whole
// set, then the erasures. With updateDescendants false, stage must contain every descendant of its
// members, or survivors would keep totals that include erased ancestors. The iterators in stage
// are dangling on return, though its size can still be read.
void CTxMemPool::RemoveStaged(setEntries& stage, bool updateDescendants, MemPoolRemovalReason reason)
{
    AssertLockHeld(cs);
    UpdateForRemoveFromMempool(stage, updateDescendants);
    for (txiter it : stage) removeUnchecked(it, reason);
}

// Removes a transaction with everything that depends on it. origTx need not be in the pool; then
// the spenders of its outputs serve as the starting points.
void CTxMemPool::removeRecursive(const CTransaction& origTx, MemPoolRemovalReason reason)
{
    AssertLockHeld(cs);
    setEntries txToRemove;
    const auto origit = mapTx.find(origTx.GetHash().ToUint256());
    if (origit != mapTx.end()) {
        txToRemove.insert(origit);
    } else {
        // The transaction left already; its in-pool spenders go with theirs.
        for (unsigned int i = 0; i < origTx.vout.size(); i++) {
            const COutPoint outpoint{origTx.GetHash(), i};
            const auto it = mapNextTx.find(&outpoint);
            if (it == mapNextTx.end()) continue;
            const auto nextit = mapTx.find(it->second->GetHash().ToUint256());
            assert(nextit != mapTx.end());
            txToRemove.insert(nextit);
        }
    }
    setEntries setAllRemoves;
    for (txiter it : txToRemove) CalculateDescendants(it, setAllRemoves);
    // The set is closed under descendants, so there are no survivors below it and false is enough.
    RemoveStaged(setAllRemoves, false, reason);
}

// Despite its name, check_final_and_mature returns true for entries that have to go. Their
// descendants go too, as they would spend outputs that no longer exist.
void CTxMemPool::removeForReorg(CChain& chain, std::function<bool(txiter)> check_final_and_mature)
{
    AssertLockHeld(cs);
    setEntries txToRemove;
    // Matches are collected first and removed later, since erasing while iterating would
    // invalidate it.
    for (txiter it = mapTx.begin(); it != mapTx.end(); it++) {
        if (check_final_and_mature(it)) txToRemove.insert(it);
    }
    setEntries setAllRemoves;
    for (txiter it : txToRemove) CalculateDescendants(it, setAllRemoves);
    RemoveStaged(setAllRemoves, false, MemPoolRemovalReason::REORG);
    // Each surviving entry must have lock points that are valid on the new chain, so the callback
    // has to refresh stale ones or select the entry for removal.
    for (txiter it = mapTx.begin(); it != mapTx.end(); it++) {
        assert(TestLockPointValidity(chain, it->GetLockPoints()));
    }
}

// Takes out the block's transactions and whatever conflicts with them. Descendants of a mined
// transaction remain, having merely lost an ancestor, whereas a conflicting transaction takes its
// descendants along.
void CTxMemPool::removeForBlock(const std::vector<CTransactionRef>& vtx, unsigned int nBlockHeight)
{
    AssertLockHeld(cs);
    std::vector<RemovedMempoolTransactionInfo> txs_removed_for_block;
    txs_removed_for_block.reserve(vtx.size());
    for (const auto& tx : vtx) {
        const uint256 txid{tx->GetHash().ToUint256()};
        const auto i = mapTx.find(txid);
        if (i != mapTx.end()) {
            // The details are copied before the removal below destroys the entry.
            txs_removed_for_block.push_back(RemovedMempoolTransactionInfo{
                .m_tx = i->GetSharedTx(), .m_fee = i->GetFee(), .m_vsize = i->GetTxSize(), .m_height = i->GetHeight()});
            setEntries stage;
            stage.insert(i);
            // Here true is essential: the stage holds one entry and its descendants stay, so their
            // ancestor totals must shrink.
            RemoveStaged(stage, true, MemPoolRemovalReason::BLOCK);
        }
        // Runs for transactions that were never in the pool too, since a block may spend an output
        // that a different pool transaction also spends.
        for (const CTxIn& txin : tx->vin) {
            const auto it = mapNextTx.find(&txin.prevout);
            if (it == mapNextTx.end()) continue;
            const CTransaction& txConflict = *it->second;
            if (txConflict.GetHash() != tx->GetHash()) {
                // txConflict refers to a transaction owned by the pool, so its hash is read before
                // removeRecursive may destroy it.
                ClearPrioritisation(txConflict.GetHash().ToUint256());
                removeRecursive(txConflict, MemPoolRemovalReason::CONFLICT);
            }
        }
        ClearPrioritisation(txid);
    }
    if (m_opts.signals) m_opts.signals->MempoolTransactionsRemovedForBlock(txs_removed_for_block, nBlockHeight);
    // Restarts the decay clock and allows the rolling minimum fee to fall again in GetMinFee.
    lastRollingFeeUpdate = GetTime();
    blockSinceLastRollingFeeBump = true;
}

// Recomputes the pool's links, totals and spent outpoints from the transactions and asserts that
// the stored values agree. It runs with probability 1 / check_ratio: a ratio of 1 checks on every
// call, 1000 about once in a thousand. The cost grows with the whole pool, ancestors included.
void CTxMemPool::check(const CCoinsViewCache& active_coins_tip, int64_t spend_height) const
{
    using mempool_charge::PER_LINK;
    if (m_opts.check_ratio == 0) return;
    if (FastRandomContext().RandomRange(m_opts.check_ratio) != 0) return;

    MempoolLock lock{cs};
    LogCategoryMessage(VLLog::MEMPOOL, VLLog::Level::Debug, "Checking mempool with %u transactions and %u inputs\n",
                       mapTx.size(), mapNextTx.size());

    uint64_t checkTotal{0};
    CAmount check_total_fee{0};
    uint64_t innerUsage{0};
    int64_t prev_ancestor_count{0};
    const int spendheight{static_cast<int>(spend_height)};

    // The tip's coins plus, in relay order, the outputs of every pool transaction checked.
    // The view over the tip only reads from it.
    CCoinsViewCache mempoolDuplicate{const_cast<CCoinsViewCache*>(&active_coins_tip)};
    const auto comp = [](const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) { return a.GetTx().GetHash() == b.GetTx().GetHash(); };

    for (const auto& it : GetSortedDepthAndScore()) {
        checkTotal += it->GetTxSize();
        check_total_fee += it->GetFee();
        innerUsage += it->DynamicMemoryUsage();
        const CTransaction& tx = it->GetTx();
        innerUsage += PER_LINK * (it->GetMemPoolParentsConst().size() + it->GetMemPoolChildrenConst().size());

        CTxMemPoolEntry::Parents setParentCheck;
        for (const CTxIn& txin : tx.vin) {
            const auto it2 = mapTx.find(txin.prevout.hash.ToUint256());
            if (it2 != mapTx.end()) {
                const CTransaction& tx2 = it2->GetTx();
                assert(tx2.vout.size() > txin.prevout.n && !tx2.vout[txin.prevout.n].IsNull());
                setParentCheck.insert(*it2);
            }
            // Parents have fewer ancestors, so they were checked and added their outputs.
            assert(mempoolDuplicate.HaveCoin(txin.prevout));
            const auto it3 = mapNextTx.find(&txin.prevout);
            assert(it3 != mapNextTx.end());
            // Addresses are compared, not only values: the key has to be this very input, or it
            // would dangle once some other copy of the transaction is freed.
            assert(it3->first == &txin.prevout);
            assert(it3->second == &tx);
        }
        assert(setParentCheck.size() == it->GetMemPoolParentsConst().size());
        // Equal sizes plus pairwise equal hashes in the same order mean that the recorded parents
        // are exactly those found through the inputs.
        assert(std::equal(setParentCheck.begin(), setParentCheck.end(), it->GetMemPoolParentsConst().begin(), comp));

        // The ancestors found through the inputs, summed as the pool sums (fees exactly, read clamped).
        const setEntries ancestors{AssumeCalculateMemPoolAncestors("check", *it, Limits::Unlimited())};
        const int64_t nCountCheck{static_cast<int64_t>(ancestors.size()) + 1};
        int64_t nSizeCheck{it->GetTxSize()};
        int64_t nSigOpCheck{it->GetSigOpCost()};
        __int128 fees_sum{it->GetModifiedFee()};
        for (const txiter ancestor : ancestors) {
            nSizeCheck += ancestor->GetTxSize();
            nSigOpCheck += ancestor->GetSigOpCost();
            fees_sum += ancestor->GetModifiedFee();
        }
        const CAmount nFeesCheck{SaturatingCast<CAmount>(fees_sum)};
        assert(it->GetCountWithAncestors() == nCountCheck);
        assert(it->GetSizeWithAncestors() == nSizeCheck);
        assert(it->GetSigOpCostWithAncestors() == nSigOpCheck);
        assert(it->GetModFeesWithAncestors() == nFeesCheck);
        // Confirms that the sort never goes back to a smaller ancestor count, on which the coin
        // lookup above depends.
        assert(prev_ancestor_count <= it->GetCountWithAncestors());
        prev_ancestor_count = it->GetCountWithAncestors();

        // The children are the distinct spenders of this transaction's outputs.
        CTxMemPoolEntry::Children setChildrenCheck;
        int64_t child_sizes{0};
        const COutPoint first_output{tx.GetHash(), 0};
        for (auto iter = mapNextTx.lower_bound(&first_output); iter != mapNextTx.end() && iter->first->hash == tx.GetHash(); ++iter) {
            const auto childit = mapTx.find(iter->second->GetHash().ToUint256());
            assert(childit != mapTx.end());
            // A child spending several outputs turns up several times but adds its size once.
            if (setChildrenCheck.insert(*childit).second) child_sizes += childit->GetTxSize();
        }
        assert(setChildrenCheck.size() == it->GetMemPoolChildrenConst().size());
        assert(std::equal(setChildrenCheck.begin(), setChildrenCheck.end(), it->GetMemPoolChildrenConst().begin(), comp));
        // Only a lower bound, because grandchildren also belong to the descendant total and are
        // not summed here.
        assert(it->GetSizeWithDescendants() >= child_sizes + it->GetTxSize());

        assert(!tx.IsCoinBase());
        TxValidationState dummy_state;
        CAmount txfee{0};
        assert(Consensus::CheckTxInputs(tx, dummy_state, mempoolDuplicate, spendheight, txfee));
        // Spending the inputs makes a second spender of the same coin fail the HaveCoin assertion,
        // and adding the outputs lets the children that follow find theirs.
        for (const CTxIn& input : tx.vin) mempoolDuplicate.SpendCoin(input.prevout);
        AddCoins(mempoolDuplicate, tx, MEMPOOL_COIN_HEIGHT);
    }
    // The reverse direction: every recorded spender must be an entry of the pool, and the very
    // object that entry holds.
    for (auto it = mapNextTx.cbegin(); it != mapNextTx.cend(); it++) {
        const auto it2 = mapTx.find(it->second->GetHash().ToUint256());
        assert(it2 != mapTx.end());
        const CTransaction& tx = it2->GetTx();
        assert(&tx == it->second);
    }

    assert(totalTxSize == checkTotal);
    assert(m_total_fee == check_total_fee);
    assert(innerUsage == cachedInnerUsage);
}

CCoinsViewMemPool::CCoinsViewMemPool(CCoinsView* base, const CTxMemPool& mempool_in)
    : CCoinsViewBacked(base), mempool(mempool_in)
{
}

// Looks in the package first, then the pool, then the base view. Coins that are not from the base
// get MEMPOOL_COIN_HEIGHT, which marks them as unconfirmed, and their outpoints are remembered.
bool CCoinsViewMemPool::GetCoin(const COutPoint& outpoint, Coin& coin) const
{
    // Package coins first: they are what the later package transactions build on.
    if (const auto it = m_package_coins.find(outpoint); it != m_package_coins.end()) {
        coin = it->second;
        return true;
    }
    // Spent or not: conflicts among pool spenders are found through GetConflictTx.
    if (const CTransactionRef ptx = mempool.get(outpoint.hash.ToUint256())) {
        // The transaction is known but has no such output. Asking the base would be pointless, as
        // the hash already fixes the set of outputs.
        if (outpoint.n >= ptx->vout.size()) return false;
        coin = Coin(ptx->vout[outpoint.n], MEMPOOL_COIN_HEIGHT, false);
        m_non_base_outpoints.emplace(outpoint);
        return true;
    }
    return base->GetCoin(outpoint, coin);
}

// Makes the outputs of a package member visible to members checked after it, so call it in
// parent-before-child order. try_emplace leaves an existing coin alone, so adding the same
// transaction twice has no effect.
void CCoinsViewMemPool::PackageAddTransaction(const CTransactionRef& tx)
{
    for (uint32_t n = 0; n < tx->vout.size(); ++n) {
        const COutPoint outpoint{tx->GetHash(), n};
        m_package_coins.try_emplace(outpoint, tx->vout[n], MEMPOOL_COIN_HEIGHT, false);
        m_non_base_outpoints.emplace(outpoint);
    }
}

// Forgets both package coins and remembered outpoints, so the view can serve another package; the
// pool and the base are untouched.
void CCoinsViewMemPool::Reset()
{
    m_package_coins.clear();
    m_non_base_outpoints.clear();
}

// Ignores transactions that are not in the pool. Together with the call in removeUnchecked this
// keeps the set a subset of the pool.
void CTxMemPool::AddUnbroadcastTx(const uint256& txid)
{
    MempoolLock lock{cs};
    if (exists(GenTxid::Txid(txid))) m_unbroadcast_txids.insert(txid);
}

// Does nothing for an id that is not in the set. The lock is taken again when removeUnchecked
// calls this, which works because the mutex is recursive.
void CTxMemPool::RemoveUnbroadcastTx(const uint256& txid, const bool unchecked)
{
    MempoolLock lock{cs};
    if (m_unbroadcast_txids.erase(txid)) {
        LogCategoryMessage(VLLog::MEMPOOL, VLLog::Level::Debug, "Removed %i from set of unbroadcast txns%s\n", txid.GetHex(),
                           (unchecked ? " before confirmation that txn was sent out" : ""));
    }
}

size_t CTxMemPool::DynamicMemoryUsage() const
{
    using namespace mempool_charge;
    MempoolLock lock{cs};
    // The spent outpoints cost the chunks their nodes come from, all that were taken: freed
    // nodes stay with them for reuse until the pool drains.
    return mapTx.size() * PER_ENTRY + PoolResourceUsage(m_next_tx_pool) + mapDeltas.size() * PER_DELTA +
           HeapAllocationUsage(txns_randomized.capacity() * PER_RANDOMIZED_SLOT) + cachedInnerUsage;
}

// The rolling minimum only rises here; lower rates are ignored. A rise also clears
// blockSinceLastRollingFeeBump, which suspends the decay until the next block.
void CTxMemPool::trackPackageRemoved(const CFeeRate& rate)
{
    if (rate.GetFeePerK() > rollingMinimumFeeRate) {
        rollingMinimumFeeRate = rate.GetFeePerK();
        blockSinceLastRollingFeeBump = false;
    }
}

// Evicts the package with the lowest descendant score until the pool fits. If pvNoSpendsRemaining
// is given, it receives the outpoints spent by evicted transactions whose source is not in the
// pool either. An outpoint stays out of it when its parent is still present.
void CTxMemPool::TrimToSize(size_t sizelimit, std::vector<COutPoint>* pvNoSpendsRemaining)
{
    MempoolLock lock{cs};
    unsigned nTxnRemoved = 0;
    CFeeRate maxFeeRateRemoved(0);
    while (!mapTx.empty() && DynamicMemoryUsage() > sizelimit) {
        const auto it = mapTx.get<descendant_score>().begin();

        // The package rate plus the increment: what a newcomer must beat to take its place.
        CFeeRate removed(it->GetModFeesWithDescendants(), static_cast<uint32_t>(it->GetSizeWithDescendants()));
        removed += m_opts.incremental_relay_feerate;
        trackPackageRemoved(removed);
        maxFeeRateRemoved = std::max(maxFeeRateRemoved, removed);

        // The score belongs to the entry with all its descendants, and none of them could stay
        // without it, so the whole package leaves together.
        setEntries stage;
        CalculateDescendants(mapTx.project<0>(it), stage);
        nTxnRemoved += stage.size();

        std::vector<CTransactionRef> txn;
        if (pvNoSpendsRemaining) {
            txn.reserve(stage.size());
            // The references keep the transactions alive past RemoveStaged, as their inputs are
            // examined afterwards.
            for (txiter iter : stage) txn.push_back(iter->GetSharedTx());
        }
        RemoveStaged(stage, false, MemPoolRemovalReason::SIZELIMIT);
        if (pvNoSpendsRemaining) {
            for (const auto& tx : txn) {
                for (const CTxIn& txin : tx->vin) {
                    // Has to run after the removal: a parent evicted in the same stage must count
                    // as absent.
                    if (exists(GenTxid::Txid(txin.prevout.hash.ToUint256()))) continue;
                    pvNoSpendsRemaining->push_back(txin.prevout);
                }
            }
        }
    }
    if (maxFeeRateRemoved > CFeeRate(0)) {
        LogCategoryMessage(VLLog::MEMPOOL, VLLog::Level::Debug, "Removed %u txn, rolling minimum fee bumped to %s\n",
                           nTxnRemoved, maxFeeRateRemoved.ToString());
    }
}

// Removes entries that entered before time, together with their descendants, however recent those
// are. An entry whose time equals the cutoff stays. Returns the number removed, descendants
// included.
int CTxMemPool::Expire(std::chrono::seconds time)
{
    MempoolLock lock{cs};
    auto it = mapTx.get<entry_time>().begin();
    setEntries toremove;
    // The entry_time index runs from oldest to newest, so the scan can end at the first entry that
    // is recent enough.
    while (it != mapTx.get<entry_time>().end() && it->GetTime() < time) {
        toremove.insert(mapTx.project<0>(it));
        it++;
    }
    setEntries stage;
    for (txiter removeit : toremove) CalculateDescendants(removeit, stage);
    RemoveStaged(stage, false, MemPoolRemovalReason::EXPIRY);
    return stage.size();
}

// Returns the rate a newcomer must reach after evictions, and lets it decay as time passes.
// Although const, it updates the rolling state, so the result depends on when it was last called.
// sizelimit only steers the speed of the decay.
CFeeRate CTxMemPool::GetMinFee(size_t sizelimit) const
{
    static constexpr int64_t FEE_DECAY_HALF_LIFE{60 * 60 * 12};
    MempoolLock lock{cs};
    // While no block has arrived since the last rise the rate is held, and a rate of zero has
    // nothing to decay.
    if (!blockSinceLastRollingFeeBump || rollingMinimumFeeRate == 0) return CFeeRate(llround(rollingMinimumFeeRate));

    const int64_t time = GetTime();
    // At most one decay step per ten seconds or so; calls in between return the value already
    // computed.
    if (time > lastRollingFeeUpdate + 10) {
        // The emptier the pool, the faster the decay. Below a quarter of sizelimit the half-life
        // drops from 43200 to 10800 seconds, so three hours then divide the rate by 2^(10800 /
        // 10800) = 2, where a pool more than half full would take twelve hours.
        double halflife = FEE_DECAY_HALF_LIFE;
        if (DynamicMemoryUsage() < sizelimit / 4) {
            halflife /= 4;
        } else if (DynamicMemoryUsage() < sizelimit / 2) {
            halflife /= 2;
        }
        // The exponent is the double quotient of the elapsed time by the half-life.
        rollingMinimumFeeRate = rollingMinimumFeeRate / pow(2.0, (time - lastRollingFeeUpdate) / halflife);
        lastRollingFeeUpdate = time;

        // Ends the tail of the decay: with an increment of 1000 per kB, a rate under 500 becomes
        // zero and the pool asks for no minimum of its own. From there up to the increment, the
        // last line returns the increment.
        if (rollingMinimumFeeRate < double(m_opts.incremental_relay_feerate.GetFeePerK()) / 2) {
            rollingMinimumFeeRate = 0;
            return CFeeRate(0);
        }
    }
    return std::max(CFeeRate(llround(rollingMinimumFeeRate)), m_opts.incremental_relay_feerate);
}

// Adds nFeeDelta to the stored delta, whether or not the transaction is in the pool; a later
// addUnchecked picks the delta up. With a fee of 1000 and a stored delta of 500, passing -500
// brings the delta to 0 and moves the modified fee by 1000 - 1500 = -500.
void CTxMemPool::PrioritiseTransaction(const uint256& hash, const CAmount& nFeeDelta)
{
    MempoolLock lock{cs};
    // Creates a zero delta for an unknown id. The branch for zero at the end erases it again, so
    // the map holds only deltas that matter.
    CAmount& delta = mapDeltas[hash];
    delta = SaturatingAdd(delta, nFeeDelta);
    const txiter it = mapTx.find(hash);
    if (it != mapTx.end()) {
        // The modified fee becomes the fee plus the stored delta, whatever the clamping of
        // earlier steps; the package aggregates move by the change actually made.
        const __int128 target_diff{__int128{SaturatingAdd(it->GetFee(), delta)} - it->GetModifiedFee()};
        __int128 change{0};
        mapTx.modify(it, [&](CTxMemPoolEntry& e) { change = e.UpdateModifiedFee(target_diff); });
        const setEntries ancestors{AssumeCalculateMemPoolAncestors(__func__, *it, Limits::Unlimited(), /*fSearchForParents=*/false)};
        // Only the fee moves; size and count are passed as 0, since no transaction joins or leaves
        // the package.
        for (txiter ancestorIt : ancestors) {
            mapTx.modify(ancestorIt, [=](CTxMemPoolEntry& e) { e.UpdateDescendantState(0, change, 0); });
        }
        setEntries setDescendants;
        CalculateDescendants(it, setDescendants);
        setDescendants.erase(it);
        for (txiter descendantIt : setDescendants) {
            mapTx.modify(descendantIt, [=](CTxMemPoolEntry& e) { e.UpdateAncestorState(0, change, 0, 0); });
        }
        ++m_transactions_updated;
    }
    if (delta == 0) {
        // delta refers into the map element destroyed here, so it must not be read after this
        // call.
        mapDeltas.erase(hash);
        LogMessage(VLLog::Level::Info, "PrioritiseTransaction: %s (%sin mempool) delta cleared\n", hash.ToString(),
                   it == mapTx.end() ? "not " : "");
    } else {
        LogMessage(VLLog::Level::Info, "PrioritiseTransaction: %s (%sin mempool) fee += %s, new delta=%s\n", hash.ToString(),
                   it == mapTx.end() ? "not " : "", FormatMoney(nFeeDelta), FormatMoney(delta));
    }
}

// Lists deltas of absent transactions as well; for those modified_fee stays empty.
std::vector<CTxMemPool::delta_info> CTxMemPool::GetPrioritisedTransactions() const
{
    MempoolLock lock{cs};
    std::vector<delta_info> result;
    result.reserve(mapDeltas.size());
    for (const auto& [txid, delta] : mapDeltas) {
        const auto iter{mapTx.find(txid)};
        const bool in_mempool{iter != mapTx.end()};
        std::optional<CAmount> modified_fee;
        if (in_mempool) modified_fee = iter->GetModifiedFee();
        result.emplace_back(delta_info{in_mempool, delta, modified_fee, txid});
    }
    return result;
}

// Climbs to the ancestors that have no parents and returns the largest descendant count among
// them. For an entry below two roots with counts 4 and 7 the result is 7. Only roots need
// comparing, because an entry's descendants are a subset of those of any of its ancestors.
uint64_t CTxMemPool::CalculateDescendantMaximum(txiter entry) const
{
    std::vector<txiter> candidates;
    setEntries counted;
    candidates.push_back(entry);
    uint64_t maximum = 0;
    while (!candidates.empty()) {
        txiter candidate = candidates.back();
        candidates.pop_back();
        if (!counted.insert(candidate).second) continue;
        const CTxMemPoolEntry::Parents& parents = candidate->GetMemPoolParentsConst();
        if (parents.empty()) {
            maximum = std::max<uint64_t>(maximum, candidate->GetCountWithDescendants());
        } else {
            for (const CTxMemPoolEntry& i : parents) candidates.push_back(mapTx.iterator_to(i));
        }
    }
    return maximum;
}

// For an unknown txid both counts become 0, and ancestorsize and ancestorfees are left unwritten,
// so the caller should initialise them. The counts include the transaction itself. descendants is
// the maximum over its root ancestors, not its own descendant count.
void CTxMemPool::GetTransactionAncestry(const uint256& txid, size_t& ancestors, size_t& descendants, size_t* const ancestorsize,
                                        CAmount* const ancestorfees) const
{
    MempoolLock lock{cs};
    auto it = mapTx.find(txid);
    ancestors = descendants = 0;
    if (it != mapTx.end()) {
        ancestors = it->GetCountWithAncestors();
        if (ancestorsize) *ancestorsize = it->GetSizeWithAncestors();
        if (ancestorfees) *ancestorfees = it->GetModFeesWithAncestors();
        descendants = CalculateDescendantMaximum(it);
    }
}

bool CTxMemPool::GetLoadTried() const
{
    MempoolLock lock{cs};
    return m_load_tried;
}

void CTxMemPool::SetLoadTried(bool load_tried)
{
    MempoolLock lock{cs};
    m_load_tried = load_tried;
}

bool CTxMemPool::exists(const GenTxid& gtxid) const
{
    MempoolLock lock{cs};
    if (gtxid.IsWtxid()) return mapTx.get<index_by_wtxid>().count(gtxid.GetHash()) != 0;
    return mapTx.count(gtxid.GetHash()) != 0;
}

// Returns shared ownership, so the transaction stays valid after it leaves the pool; null if it is
// not there.
CTransactionRef CTxMemPool::get(const uint256& hash) const
{
    MempoolLock lock{cs};
    const auto i = mapTx.find(hash);
    if (i == mapTx.end()) return nullptr;
    return i->GetSharedTx();
}

// The last field is the modified fee less the base fee, that is, the prioritisation in effect.
TxMempoolInfo CTxMemPool::InfoOf(txiter it) const
{
    return TxMempoolInfo{it->GetSharedTx(), it->GetTime(), it->GetFee(), it->GetTxSize(), it->GetModifiedFee() - it->GetFee()};
}

TxMempoolInfo CTxMemPool::info(const GenTxid& gtxid) const
{
    MempoolLock lock{cs};
    txiter i;
    if (gtxid.IsWtxid()) {
        const auto w = mapTx.get<index_by_wtxid>().find(gtxid.GetHash());
        if (w == mapTx.get<index_by_wtxid>().end()) return TxMempoolInfo{};
        i = mapTx.project<0>(w);
    } else {
        i = mapTx.find(gtxid.GetHash());
        if (i == mapTx.end()) return TxMempoolInfo{};
    }
    return InfoOf(i);
}

// Reveals an entry only if it arrived before last_sequence; a later one looks exactly like an
// absent one. The lock is held across both lookups, so the entry found by info() is still there
// for GetEntry.
TxMempoolInfo CTxMemPool::info_for_relay(const GenTxid& gtxid, uint64_t last_sequence) const
{
    MempoolLock lock{cs};
    TxMempoolInfo found{info(gtxid)};
    if (!found.tx) return found;
    const auto* entry = GetEntry(found.tx->GetHash());
    if (entry->GetEntrySequence() < last_sequence) return found;
    return TxMempoolInfo{};
}

namespace {
/** Fewest ancestors first, then the base-fee score. */
bool DepthAndScoreLess(const CTxMemPool::txiter& a, const CTxMemPool::txiter& b)
{
    // A child has strictly more ancestors than any of its parents, so this key alone places
    // parents ahead of children, whatever their fees.
    if (a->GetCountWithAncestors() != b->GetCountWithAncestors()) return a->GetCountWithAncestors() < b->GetCountWithAncestors();
    return CompareTxMemPoolEntryByScore()(*a, *b);
}
} // namespace

// Sorts iterators and leaves the pool as it is. The result is valid only while cs is held and
// nothing is removed.
std::vector<CTxMemPool::txiter> CTxMemPool::GetSortedDepthAndScore() const
{
    std::vector<txiter> iters;
    iters.reserve(mapTx.size());
    for (txiter mi = mapTx.begin(); mi != mapTx.end(); ++mi) iters.push_back(mi);
    std::sort(iters.begin(), iters.end(), DepthAndScoreLess);
    return iters;
}

std::vector<CTxMemPool::CTxMemPoolEntryRef> CTxMemPool::entryAll() const
{
    std::vector<CTxMemPoolEntryRef> ret;
    ret.reserve(mapTx.size());
    for (const auto& it : GetSortedDepthAndScore()) ret.emplace_back(*it);
    return ret;
}

std::vector<TxMempoolInfo> CTxMemPool::infoAll() const
{
    MempoolLock lock{cs};
    std::vector<TxMempoolInfo> ret;
    ret.reserve(mapTx.size());
    for (const auto& it : GetSortedDepthAndScore()) ret.push_back(InfoOf(it));
    return ret;
}

// Tells whether hasha should come before hashb. Absent transactions sort ahead of present ones,
// and if hashb is absent the answer is false, even when both are, so two absent ids count as equal
// and the ordering stays strict.
bool CTxMemPool::CompareDepthAndScore(const uint256& hasha, const uint256& hashb, bool wtxid)
{
    MempoolLock lock{cs};
    const auto find = [&](const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(cs) -> std::optional<txiter> {
        if (wtxid) {
            const auto w = mapTx.get<index_by_wtxid>().find(hash);
            if (w == mapTx.get<index_by_wtxid>().end()) return std::nullopt;
            return mapTx.project<0>(w);
        }
        return GetIter(hash);
    };
    const auto j = find(hashb);
    if (!j) return false;
    const auto i = find(hasha);
    if (!i) return true;
    return DepthAndScoreLess(*i, *j);
}

// True when no input spends a pool transaction, meaning that tx would enter with no unconfirmed
// parents.
bool CTxMemPool::HasNoInputsOf(const CTransaction& tx) const
{
    for (const CTxIn& in : tx.vin) {
        if (exists(GenTxid::Txid(in.prevout.hash.ToUint256()))) return false;
    }
    return true;
}

// Collects everything connected to the given transactions through parent or child links. Returns
// an empty vector if an id is unknown or the result passes 500 entries; exactly 500 is still
// returned. The vector doubles as the work queue: i marks how far it has been expanded.
std::vector<CTxMemPool::txiter> CTxMemPool::GatherClusters(const std::vector<uint256>& txids) const
{
    static constexpr size_t MAX_CLUSTER_GATHER{500};
    std::vector<txiter> clustered_txs{GetIterVec(txids)};
    if (clustered_txs.empty()) return {};
    const auto epoch = GetFreshEpoch();
    // The starting entries are marked first, so that they are not appended again when reached
    // through a relative.
    for (const auto& it : clustered_txs) visited(it);
    for (size_t i{0}; i < clustered_txs.size(); ++i) {
        if (clustered_txs.size() > MAX_CLUSTER_GATHER) return {};
        const txiter tx_iter = clustered_txs.at(i); // a copy: the appends below may move the vector
        // Parents first, then children, each in txid order.
        for (const CTxMemPoolEntry& entry : tx_iter->GetMemPoolParentsConst()) {
            const auto entry_it = mapTx.iterator_to(entry);
            if (!visited(entry_it)) clustered_txs.push_back(entry_it);
        }
        for (const CTxMemPoolEntry& entry : tx_iter->GetMemPoolChildrenConst()) {
            const auto entry_it = mapTx.iterator_to(entry);
            if (!visited(entry_it)) clustered_txs.push_back(entry_it);
        }
    }
    return clustered_txs;
}

// Accepts only conflicts that stand alone or belong to a pair of one parent and one child, and
// returns a message for the first that does not. CalculateChunksForRBF depends on this, since its
// arithmetic covers clusters of at most two.
std::optional<std::string> CTxMemPool::CheckConflictTopology(const setEntries& direct_conflicts)
{
    for (const auto& direct_conflict : direct_conflicts) {
        const auto ancestor_count{direct_conflict->GetCountWithAncestors()};
        const auto descendant_count{direct_conflict->GetCountWithDescendants()};
        // The counts include the entry itself, so 2 means one relative, and the messages subtract
        // 1.
        const bool has_ancestor{ancestor_count > 1};
        const bool has_descendant{descendant_count > 1};
        const auto& txid_string{direct_conflict->GetSharedTx()->GetHash().ToString()};
        if (ancestor_count > 2) {
            return strprintf("%s has %u ancestors, max 1 allowed", txid_string, ancestor_count - 1);
        } else if (descendant_count > 2) {
            return strprintf("%s has %u descendants, max 1 allowed", txid_string, descendant_count - 1);
        } else if (has_ancestor && has_descendant) {
            return strprintf("%s has both ancestor and descendant, exceeding cluster limit of 2", txid_string);
        }
        if (has_descendant) {
            const auto& our_child = direct_conflict->GetMemPoolChildrenConst().begin();
            // The conflict has just one child here. A child count above 2 means that it has
            // another ancestor besides this conflict, which makes the cluster larger than two.
            if (our_child->get().GetCountWithAncestors() > 2) {
                return strprintf("%s is not the only parent of child %s", txid_string, our_child->get().GetSharedTx()->GetHash().ToString());
            }
        } else if (has_ancestor) {
            const auto& our_parent = direct_conflict->GetMemPoolParentsConst().begin();
            if (our_parent->get().GetCountWithDescendants() > 2) {
                return strprintf("%s is not the only child of parent %s", txid_string, our_parent->get().GetSharedTx()->GetHash().ToString());
            }
        }
    }
    return std::nullopt;
}

namespace {
/** Highest fee rate first; equal rates with the smaller size first. */
void SortChunks(std::vector<FeeFrac>& chunks)
{
    std::sort(chunks.begin(), chunks.end(), [](const FeeFrac& a, const FeeFrac& b) {
        const auto order{FeeRateCompare(a, b)};
        if (order != 0) return order > 0;
        return a.size < b.size;
    });
}
} // namespace

// Builds the fee-rate chunks of the affected transactions before and after a replacement, so that
// the two can be compared. The old list covers everything that would be removed; the new one holds
// the replacement and any parent left behind by a removed child. Modified fees are used, so
// prioritisation counts. Fails if a direct conflict sits in too large a cluster.
util::Result<std::pair<std::vector<FeeFrac>, std::vector<FeeFrac>>> CTxMemPool::CalculateChunksForRBF(
    CAmount replacement_fees, int64_t replacement_vsize, const setEntries& direct_conflicts, const setEntries& all_conflicts)
{
    if (const auto err_string{CheckConflictTopology(direct_conflicts)}) return util::Error{Untranslated(err_string.value())};

    std::vector<FeeFrac> old_chunks;
    for (const auto& txiter : all_conflicts) {
        // A parent with a child is accounted for with that child.
        if (txiter->GetCountWithDescendants() > 1) continue;
        const FeeFrac individual{txiter->GetModifiedFee(), txiter->GetTxSize()};
        if (txiter->GetCountWithAncestors() == 1) {
            old_chunks.emplace_back(individual);
            continue;
        }
        const FeeFrac package{txiter->GetModFeesWithAncestors(), static_cast<int32_t>(txiter->GetSizeWithAncestors())};
        // A child paying 3000 for 100 bytes over a parent paying 100 for 100 has rate 30 against
        // 15.5 for the pair, so one chunk of 3100 over 200 results. A child paying 100 under a
        // parent paying 900 has rate 1 against 5, so parent and child become separate chunks of
        // 900 and 100.
        if (FeeRateCompare(individual, package) > 0) {
            old_chunks.emplace_back(package); // the child pays for its parent
        } else {
            old_chunks.emplace_back(package - individual);
            old_chunks.emplace_back(individual);
        }
    }
    SortChunks(old_chunks);

    std::vector<FeeFrac> new_chunks;
    for (const auto& direct_conflict : direct_conflicts) {
        if (direct_conflict->GetMemPoolParentsConst().empty()) continue;
        // The topology check has established that there is at most one parent, so the first is the
        // only one.
        const CTxMemPoolEntry& parent = direct_conflict->GetMemPoolParentsConst().begin()->get();
        if (!all_conflicts.contains(mapTx.iterator_to(parent))) {
            new_chunks.emplace_back(parent.GetModifiedFee(), parent.GetTxSize()); // it stays in the pool
        }
    }
    // The replacement is entered as a single chunk with its total fees and size, even if it
    // consists of several transactions.
    new_chunks.emplace_back(replacement_fees, static_cast<int32_t>(replacement_vsize));
    SortChunks(new_chunks);
    return std::make_pair(old_chunks, new_chunks);
}
