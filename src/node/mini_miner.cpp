/*
 * Prices the fee that lifts unconfirmed transactions to a target rate by simulating block building
 * on a private copy of pool data. The constructor fills the entry map, the candidate list and the
 * descendant cache; later steps no longer consult the pool. Either calculation runs
 * BuildMockTemplate, which takes out the packages worth mining through DeleteAncestorPackage, and
 * then prices what is left. The candidate list and the cache hold iterators into the entry map, so
 * the three must shrink together.
 */
#include <node/mini_miner.h>

#include <txmempool.h>
#include <util/check.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace node {

MiniMiner::MiniMiner(const CTxMemPool& mempool, const std::vector<COutPoint>& outpoints)
{
    // Held to the end of the constructor, since the pool iterators and the ancestor totals read
    // below must all describe one state of the pool.
    std::lock_guard<RecursiveMutex> lock{mempool.cs};
    for (const COutPoint& outpoint : outpoints) {
        const uint256& txid = outpoint.hash.ToUint256();
        if (!mempool.GetIter(txid)) {
            // Confirmed or never seen: nothing to lift.
            bump_fees.emplace(outpoint, 0);
            continue;
        }
        outpoints_by_txid[txid].push_back(outpoint);
        // Spending an outpoint that a pool transaction already spends would replace that spender,
        // so it and its descendants are left out of the simulation.
        if (const CTransaction* spender = mempool.GetConflictTx(outpoint)) {
            const auto spender_it = mempool.GetIter(spender->GetHash().ToUint256());
            Assert(spender_it.has_value());
            CTxMemPool::setEntries descendants;
            mempool.CalculateDescendants(*spender_it, descendants);
            for (const auto& d : descendants) replaced_txids.insert(d->GetTx().GetHash().ToUint256());
        }
    }
    if (outpoints_by_txid.empty()) return;

    std::vector<uint256> txids;
    txids.reserve(outpoints_by_txid.size());
    for (const auto& [txid, _] : outpoints_by_txid) txids.push_back(txid);
    const std::vector<CTxMemPool::txiter> cluster = mempool.GatherClusters(txids);
    if (cluster.empty()) {
        is_ready = false;
        return;
    }

    for (const CTxMemPool::txiter& it : cluster) {
        const uint256& txid = it->GetTx().GetHash().ToUint256();
        if (replaced_txids.contains(txid)) {
            // Gone with the replacement: its outputs cost nothing to spend.
            if (const auto req = outpoints_by_txid.find(txid); req != outpoints_by_txid.end()) {
                for (const COutPoint& outpoint : req->second) bump_fees.emplace(outpoint, 0);
                outpoints_by_txid.erase(req);
            }
            continue;
        }
        // Replaced sets are whole descendant sets, so a kept entry has no replaced ancestor
        // and the pool's ancestor aggregates are exact for the copy.
        const auto [entry, inserted] = entries_by_txid.emplace(
            txid, MiniMinerMempoolEntry{it->GetSharedTx(), it->GetTxSize(), it->GetSizeWithAncestors(), it->GetModifiedFee(),
                                        it->GetModFeesWithAncestors()});
        // A transaction listed twice would put the same iterator into candidates twice;
        // DeleteAncestorPackage erases one, and the other would dangle.
        Assert(inserted);
        candidates.push_back(entry);
    }
    // A second pass, because a descendant may come later in the cluster than its ancestor and has
    // no iterator until all entries are in.
    for (const CTxMemPool::txiter& it : cluster) {
        const uint256& txid = it->GetTx().GetHash().ToUint256();
        if (replaced_txids.contains(txid)) continue;
        CTxMemPool::setEntries descendants;
        mempool.CalculateDescendants(it, descendants);
        // Creates the list even if it stays empty, since DeleteAncestorPackage looks it up with
        // at(), which throws on a missing key.
        std::vector<EntryIter>& cached = descendants_by_txid[txid];
        for (const auto& d : descendants) {
            const auto found = entries_by_txid.find(d->GetTx().GetHash().ToUint256());
            if (found != entries_by_txid.end()) cached.push_back(found);
        }
    }
}

namespace {

using MiniEntryIter = MiniMinerEntryMap::iterator;

/** The lower of an entry's own and its remaining package's rate, as (fee, size). */
std::pair<__int128, __int128> MiniMinerScorePair(const MiniMinerMempoolEntry& e)
{
    // Rates are compared by cross-multiplying, so no division rounds, and 128 bits hold the
    // products. With 300 for size 100 alone and 400 for size 400 as a package, 300 * 400 = 120000
    // exceeds 400 * 100 = 40000, so the package pair (400, 400) is the lower and is returned.
    const __int128 fee_self{e.GetModifiedFee()};
    const __int128 fee_anc{e.GetModFeesWithAncestors()};
    const __int128 size_self{int32_t(e.GetTxSize())};
    const __int128 size_anc{int32_t(e.GetSizeWithAncestors())};
    const __int128 own{fee_self * size_anc};
    const __int128 anc{fee_anc * size_self};
    if (own < anc || (own == anc && size_anc < size_self)) return {fee_self, size_self};
    return {fee_anc, size_anc};
}

/** Higher rate first, then the smaller package; identical pairs by txid, so the order is total. */
bool MiniMinerBetter(const MiniEntryIter& a, const MiniEntryIter& b)
{
    const auto [fa, sa] = MiniMinerScorePair(a->second);
    const auto [fb, sb] = MiniMinerScorePair(b->second);
    if (fa == fb && sa == sb) return a->first < b->first;
    if (fa * sb != fb * sa) return fa * sb > fb * sa;
    return sa < sb;
}

} // namespace

void MiniMiner::DeleteAncestorPackage(const EntrySet& package)
{
    // All totals are updated before anything is erased, because a member's descendant list can
    // hold iterators to other members. The package holds every remaining ancestor of its members,
    // so no surviving entry's list points at an erased one.
    for (const EntryIter& member : package) {
        block_txids.insert(member->first);
        for (const EntryIter& desc : descendants_by_txid.at(member->first)) {
            desc->second.UpdateAncestorState(-member->second.GetTxSize(), -member->second.GetModifiedFee());
        }
    }
    for (const EntryIter& member : package) {
        descendants_by_txid.erase(member->first);
        candidates.erase(std::find(candidates.begin(), candidates.end(), member));
        entries_by_txid.erase(member);
    }
}

void MiniMiner::BuildMockTemplate(std::optional<CFeeRate> target_feerate)
{
    while (!entries_by_txid.empty()) {
        // Sorted anew each round, as removing a package changes the totals of its descendants and
        // so their rank.
        std::sort(candidates.begin(), candidates.end(), MiniMinerBetter);
        const EntryIter best = candidates.front();
        if (target_feerate &&
            best->second.GetModFeesWithAncestors() < target_feerate->GetFee(uint32_t(best->second.GetSizeWithAncestors()))) {
            break;
        }
        EntrySet to_process{best};
        EntrySet package;
        while (!to_process.empty()) {
            const EntryIter member = *to_process.begin();
            package.insert(member);
            for (const CTxIn& in : member->second.GetTx().vin) {
                const auto parent = entries_by_txid.find(in.prevout.hash.ToUint256());
                if (parent != entries_by_txid.end() && !package.contains(parent)) to_process.insert(parent);
            }
            to_process.erase(member);
        }
        DeleteAncestorPackage(package);
    }
    is_ready = false;
}

std::map<COutPoint, CAmount> MiniMiner::CalculateBumpFees(const CFeeRate& target_feerate)
{
    if (!is_ready) return {};
    BuildMockTemplate(target_feerate);
    for (const uint256& txid : block_txids) {
        const auto req = outpoints_by_txid.find(txid);
        if (req == outpoints_by_txid.end()) continue;
        for (const COutPoint& outpoint : req->second) bump_fees.emplace(outpoint, 0);
        outpoints_by_txid.erase(req);
    }
    for (const auto& [txid, outpoints] : outpoints_by_txid) {
        const auto it = entries_by_txid.find(txid);
        if (it == entries_by_txid.end()) continue;
        // At a target of 5 per unit of size, an entry paying 200 for 100, with 600 for 300 as a
        // package, needs max(1500 - 600, 500 - 200) = 900.
        const MiniMinerMempoolEntry& e = it->second;
        // The larger covers a transaction whose package reaches the target while it does not.
        const CAmount bump = std::max(target_feerate.GetFee(uint32_t(e.GetSizeWithAncestors())) - e.GetModFeesWithAncestors(),
                                      target_feerate.GetFee(uint32_t(e.GetTxSize())) - e.GetModifiedFee());
        // Each outpoint carries the whole amount, so adding up outpoints with common ancestors
        // counts those repeatedly; CalculateTotalBumpFees avoids that.
        for (const COutPoint& outpoint : outpoints) bump_fees.emplace(outpoint, bump);
    }
    return bump_fees;
}

std::optional<CAmount> MiniMiner::CalculateTotalBumpFees(const CFeeRate& target_feerate)
{
    if (!is_ready) return std::nullopt;
    BuildMockTemplate(target_feerate);
    EntrySet to_process;
    for (const auto& [txid, _] : outpoints_by_txid) {
        if (block_txids.contains(txid)) continue;
        const auto it = entries_by_txid.find(txid);
        if (it != entries_by_txid.end()) to_process.insert(it);
    }
    EntrySet ancestors{to_process};
    std::set<uint256> processed;
    while (!to_process.empty()) {
        const EntryIter member = *to_process.begin();
        for (const CTxIn& in : member->second.GetTx().vin) {
            const auto parent = entries_by_txid.find(in.prevout.hash.ToUint256());
            if (parent == entries_by_txid.end()) continue;
            ancestors.insert(parent);
            if (!processed.contains(parent->first)) to_process.insert(parent);
        }
        processed.insert(member->first);
        to_process.erase(member);
    }
    int64_t size_sum{0};
    CAmount fee_sum{0};
    for (const EntryIter& e : ancestors) {
        size_sum += e->second.GetTxSize();
        fee_sum += e->second.GetModifiedFee();
    }
    // Take a parent paying 200 for 200 and two requested children paying 100 for 100 each, at a
    // target of 5: the total is 400 * 5 - 400 = 1600, while the separate bumps of 1200 per child
    // would add up to 2400.
    return target_feerate.GetFee(uint32_t(size_sum)) - fee_sum;
}

} // namespace node
