/*
 * Works out what a wallet's transactions are worth to it and which of its addresses have been
 * linked by spending. The walks go over mapWallet under the wallet lock: the balance walks first
 * settle whether a transaction is trusted, then add up its outputs. Trust is decided by a
 * recursion through the parents, and one set of proven parents is shared by a whole walk.
 * Available and immature credits are kept in slots on the transaction record itself, so the lock
 * guards the cache as well as the map. Address grouping takes no account of trust or depth; it
 * collects small groups from each transaction and then merges the ones that overlap.
 */
#include <wallet/receive.h>

#include <consensus/amount.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <list>
#include <optional>
#include <stdexcept>
#include <vector>

namespace wallet {
namespace {
/** The credit of a confirmed immature coinbase under a filter of one kind, cached. */
CAmount CachedImmatureCredit(const CWallet& wallet, const CWalletTx& wtx, isminefilter filter) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // Uses a slot kind apart from the available credit, so both amounts can be held for the same
    // transaction and filter.
    return CachedTxAmount(wtx, CWalletTx::AMOUNT_IMMATURE_CREDIT, filter, [&] { return TxGetCredit(wallet, *wtx.m_tx, filter); });
}
} // namespace

namespace {
/** The available credits of the transaction under each filter, each from its cache slot when
 *  that has it; the others found in one pass that asks each unspent output's ownership once. */
template <size_t N>
std::array<CAmount, N> AvailableCredits(const CWallet& wallet, const CWalletTx& wtx, const std::array<isminefilter, N>& filters)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // Zeroed, because these are both the running sums and the answer for an immature coinbase.
    std::array<CAmount, N> credits{};
    // This zero is not written to the slot: the same coinbase has a real credit once it matures,
    // and a stored 0 would hide it.
    if (wallet.IsTxImmatureCoinBase(wtx)) return credits;

    // The cache is part of the record, so a record reached as const is still written to here.
    auto& record = const_cast<CWalletTx&>(wtx);
    CachedAmount& slot = record.m_cached_amounts[CWalletTx::AMOUNT_AVAILABLE_CREDIT];
    std::array<bool, N> allow_cache, allow_used_addresses, wanted;
    bool any_wanted{false};
    for (size_t k = 0; k < N; ++k) {
        // Mixed filters are rare and not worth a slot of their own.
        allow_cache[k] = (filters[k] & ISMINE_ALL) && (filters[k] & ISMINE_ALL) != ISMINE_ALL;
        allow_used_addresses[k] = (filters[k] & ISMINE_USED) || !wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE);
        // The slot is asked only for a filter that may be cached, and a filter found there takes
        // no further part below.
        wanted[k] = !(allow_cache[k] && slot.m_cached_filters[filters[k]]);
        if (!wanted[k]) credits[k] = slot.m_values[filters[k]];
        any_wanted = any_wanted || wanted[k];
    }
    if (!any_wanted) return credits;

    // The two vectors run in parallel: hashes[j] belongs to output unspent[j]. With four outputs
    // of which output 1 is spent, unspent is {0, 2, 3}, so j = 1 means output 2. Anything indexed
    // by j must go through unspent to reach vout.
    const Txid& txid{wtx.GetHash()};
    std::vector<uint32_t> unspent;
    std::vector<size_t> hashes;
    for (uint32_t i = 0; i < wtx.m_tx->vout.size(); ++i) {
        if (wallet.IsSpent(COutPoint(txid, i))) continue;
        unspent.push_back(i);
        hashes.push_back(ScriptMapHash(wtx.m_tx->vout[i].scriptPubKey));
    }
    // Each output's ownership is a search of maps that a large wallet holds far outside the
    // processor's caches: the memory of the searches a few outputs ahead is asked for early,
    // so that their waits overlap instead of following one another.
    constexpr size_t AHEAD{8};
    const auto script = [&](size_t j) -> const CScript& { return wtx.m_tx->vout[unspent[j]].scriptPubKey; };
    // These two loops cover the start, which the main loop's requests never reach. With 20 unspent
    // outputs the main loop asks for owners 16 to 19 and ownership 8 to 19, so owners 0 to 15 and
    // ownership 0 to 7 are asked for here.
    for (size_t j = 0; j < std::min(unspent.size(), 2 * AHEAD); ++j) wallet.PrefetchOwners(hashes[j]);
    for (size_t j = 0; j < std::min(unspent.size(), AHEAD); ++j) wallet.PrefetchOwnership(script(j), hashes[j]);
    for (size_t j = 0; j < unspent.size(); ++j) {
        if (j + 2 * AHEAD < unspent.size()) wallet.PrefetchOwners(hashes[j + 2 * AHEAD]);
        if (j + AHEAD < unspent.size()) wallet.PrefetchOwnership(script(j + AHEAD), hashes[j + AHEAD]);
        const CTxOut& txout{wtx.m_tx->vout[unspent[j]]};
        // Filled by the first filter that needs it, so the key is looked up at most once per
        // output, and not at all when the wanted filters let used addresses through.
        std::optional<bool> spent_key;
        const IsMineType mine{wallet.IsMine(txout.scriptPubKey, hashes[j])};
        for (size_t k = 0; k < N; ++k) {
            if (!wanted[k]) continue;
            if (!allow_used_addresses[k]) {
                if (!spent_key) spent_key = wallet.IsSpentKey(txout.scriptPubKey);
                if (*spent_key) continue;
            }
            // The value is checked before the addition and the sum after it, so two amounts within
            // the money range are added and the sum cannot overflow.
            if (!MoneyRange(txout.nValue)) throw std::runtime_error("OutputGetCredit: value out of range");
            if (mine & filters[k]) credits[k] += txout.nValue;
            if (!MoneyRange(credits[k])) throw std::runtime_error(std::string("CachedTxGetAvailableCredit") + " : value out of range");
        }
    }
    // Stored only after the whole pass: an exception above leaves the slot as it was, never with a
    // partial sum. A mixed filter is returned without being stored and leaves m_cache_empty alone.
    for (size_t k = 0; k < N; ++k) {
        if (!wanted[k] || !allow_cache[k]) continue;
        slot.Set(filters[k], credits[k]);
        record.m_cache_empty = false;
    }
    return credits;
}
} // namespace

CAmount CachedTxGetAvailableCredit(const CWallet& wallet, const CWalletTx& wtx, const isminefilter& filter)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    return AvailableCredits<1>(wallet, wtx, {filter})[0];
}

bool CachedTxIsTrusted(const CWallet& wallet, const CWalletTx& wtx, std::set<uint256>& trusted_parents)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    // A confirmed transaction ends the recursion at once. The cheap refusals come next, and the
    // parents are walked last.
    if (wtx.isConfirmed()) return true;
    if (std::holds_alternative<TxStateBlockConflicted>(wtx.m_state)) return false;
    if (!wallet.m_spend_zeroconf_change) return false;
    // Only a transaction that spends the wallet's own coins can be trusted unconfirmed.
    if (CachedTxGetDebit(wallet, wtx, ISMINE_ALL) <= 0) return false;
    if (!wtx.InMempool()) return false;
    for (const CTxIn& txin : wtx.m_tx->vin) {
        const CWalletTx* parent = wallet.GetWalletTx(txin.prevout.hash.ToUint256());
        if (!parent) return false;
        // at() throws when the input names an output the parent does not have.
        const CTxOut& parent_out = parent->m_tx->vout.at(txin.prevout.n);
        // A watch-only input leaves the transaction untrusted.
        if (wallet.IsMine(parent_out) != ISMINE_SPENDABLE) return false;
        // Without this shortcut a parent reached along several paths would have its whole ancestry
        // walked again for each path.
        if (trusted_parents.count(parent->GetHash().ToUint256())) continue;
        if (!CachedTxIsTrusted(wallet, *parent, trusted_parents)) return false;
        // Recorded only after the recursion succeeded. A parent found untrusted is not remembered
        // and is examined again when another child asks.
        trusted_parents.insert(parent->GetHash().ToUint256());
    }
    return true;
}

bool CachedTxIsTrusted(const CWallet& wallet, const CWalletTx& wtx)
{
    // The mutex is recursive, so a caller that holds it already may come here too. The set is new
    // for each call, so no proof outlives the lock.
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    std::set<uint256> trusted_parents;
    return CachedTxIsTrusted(wallet, wtx, trusted_parents);
}

Balance GetBalance(const CWallet& wallet, int min_depth, bool avoid_reuse)
{
    Balance ret;
    const isminefilter reuse_filter{avoid_reuse ? ISMINE_NO : ISMINE_USED};
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    // Proofs may be shared between transactions because the lock is held until the walk ends.
    std::set<uint256> trusted_parents;
    for (const auto& [id, wtx] : wallet.mapWallet) {
        const bool is_trusted{CachedTxIsTrusted(wallet, wtx, trusted_parents)};
        const int tx_depth{wallet.GetTxDepthInMainChain(wtx)};
        // Both in one pass over the outputs: each output's ownership is one search of the
        // wallet's scripts, which a large wallet pays a cache miss for.
        const auto [tx_credit_mine, tx_credit_watchonly]{
            AvailableCredits<2>(wallet, wtx, {isminefilter{ISMINE_SPENDABLE | reuse_filter}, isminefilter{ISMINE_WATCH_ONLY | reuse_filter}})};
        // A transaction may land in no bucket: one trusted at depth 3 is left out when min_depth
        // is 6. An immature coinbase passes here with credits of 0, so its value shows only under
        // immature.
        if (is_trusted && tx_depth >= min_depth) {
            ret.m_mine_trusted += tx_credit_mine;
            ret.m_watchonly_trusted += tx_credit_watchonly;
        }
        if (!is_trusted && tx_depth == 0 && wtx.InMempool()) {
            ret.m_mine_untrusted_pending += tx_credit_mine;
            ret.m_watchonly_untrusted_pending += tx_credit_watchonly;
        }
        if (wtx.isConfirmed() && wallet.IsTxImmatureCoinBase(wtx)) {
            ret.m_mine_immature += CachedImmatureCredit(wallet, wtx, ISMINE_SPENDABLE);
            ret.m_watchonly_immature += CachedImmatureCredit(wallet, wtx, ISMINE_WATCH_ONLY);
        }
    }
    return ret;
}

std::map<CTxDestination, CAmount> GetAddressBalances(const CWallet& wallet)
{
    std::map<CTxDestination, CAmount> balances;
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    std::set<uint256> trusted_parents;
    for (const auto& [id, wtx] : wallet.mapWallet) {
        if (!CachedTxIsTrusted(wallet, wtx, trusted_parents)) continue;
        if (wallet.IsTxImmatureCoinBase(wtx)) continue;
        const int depth{wallet.GetTxDepthInMainChain(wtx)};
        // Transactions the wallet sent count from depth 0, others from one confirmation.
        if (depth < (CachedTxIsFromMe(wallet, wtx, ISMINE_ALL) ? 0 : 1)) continue;
        const Txid& txid{wtx.GetHash()};
        for (uint32_t i = 0; i < wtx.m_tx->vout.size(); ++i) {
            const CTxOut& output{wtx.m_tx->vout[i]};
            CTxDestination addr;
            if (wallet.IsMine(output) == ISMINE_NO) continue;
            if (!ExtractDestination(output.scriptPubKey, addr)) continue;
            // A spent output adds 0 instead of being skipped, which keeps its address in the map.
            // An address with outputs of 5 and 3, the 5 spent, ends at 3.
            const CAmount n{wallet.IsSpent(COutPoint(txid, i)) ? 0 : output.nValue};
            balances.try_emplace(addr, 0);
            balances[addr] += n;
        }
    }
    return balances;
}

std::set<std::set<CTxDestination>> GetAddressGroupings(const CWallet& wallet)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    std::set<std::set<CTxDestination>> groupings;
    std::set<CTxDestination> grouping;

    for (const auto& [id, wtx] : wallet.mapWallet) {
        if (!wtx.m_tx->vin.empty()) {
            bool any_mine{false};
            for (const CTxIn& txin : wtx.m_tx->vin) {
                const auto parent = wallet.mapWallet.find(txin.prevout.hash.ToUint256());
                if (parent == wallet.mapWallet.end()) continue;
                if (txin.prevout.n >= parent->second.m_tx->vout.size()) continue;
                const CTxOut& spent{parent->second.m_tx->vout[txin.prevout.n]};
                if (wallet.IsMine(spent) == ISMINE_NO) continue;
                CTxDestination address;
                if (!ExtractDestination(spent.scriptPubKey, address)) continue;
                grouping.insert(address);
                any_mine = true;
            }
            // Change is linked only when an input was the wallet's own.
            if (any_mine) {
                for (const CTxOut& txout : wtx.m_tx->vout) {
                    if (!OutputIsChange(wallet, txout)) continue;
                    CTxDestination address;
                    if (!ExtractDestination(txout.scriptPubKey, address)) continue;
                    grouping.insert(address);
                }
            }
            if (!grouping.empty()) {
                groupings.insert(grouping);
                grouping.clear();
            }
        }
        for (const CTxOut& txout : wtx.m_tx->vout) {
            if (wallet.IsMine(txout) == ISMINE_NO) continue;
            CTxDestination address;
            if (!ExtractDestination(txout.scriptPubKey, address)) continue;
            // A group of one for each own output, so an address never spent from is still listed.
            groupings.insert({address});
        }
    }

    // Merge the groups that share an address, through a map from address to its group.
    std::list<std::set<CTxDestination>> merged_groups;
    // The map keeps list iterators, which stay valid while other groups are erased; a vector's
    // would not.
    std::map<CTxDestination, std::list<std::set<CTxDestination>>::iterator> group_of;
    for (const std::set<CTxDestination>& group : groupings) {
        std::set<std::set<CTxDestination>*> seen;
        std::vector<std::list<std::set<CTxDestination>>::iterator> hits;
        for (const CTxDestination& address : group) {
            const auto it = group_of.find(address);
            // A group reached through two addresses is taken once; a second hit would erase it
            // twice.
            if (it != group_of.end() && seen.insert(&*it->second).second) hits.push_back(it->second);
        }
        std::set<CTxDestination> merged{group};
        for (const auto& hit : hits) {
            merged.insert(hit->begin(), hit->end());
            merged_groups.erase(hit);
        }
        const auto placed = merged_groups.insert(merged_groups.end(), std::move(merged));
        // With {A,B} placed, {B,C} hits it through B: the old group goes, {A,B,C} is added, and
        // all three addresses are pointed at it. Leaving A out would keep an iterator to the
        // erased group.
        for (const CTxDestination& address : *placed) group_of[address] = placed;
    }
    return {merged_groups.begin(), merged_groups.end()};
}
} // namespace wallet
