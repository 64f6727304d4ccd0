/*
 * Decides whether a transaction or a package may enter the memory pool, and carries out the
 * admission with replacement, trimming and notification. AdmissionArgs says which rules apply, a
 * Workspace gathers what is learned about one transaction, and MempoolAdmission keeps the coins
 * view and the running totals they share. Control goes from checks of the transaction itself to
 * its conflicts, coins, fees and pool limits, then to replacement rules and scripts, and last to
 * Finalize, which changes the pool. Later stages read what earlier ones stored, so the order
 * matters. The entry points afterwards drop coins that a failed attempt pulled into the coins
 * cache.
 */
#include <validation.h>

#include <chain.h>
#include <coins.h>
#include <consensus/consensus.h>
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_removal_reason.h>
#include <logging.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <policy/truc_policy.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <serialize.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/hasher.h>
#include <util/rbf.h>
#include <util/time.h>
#include <validationinterface.h>

#include <algorithm>
#include <cassert>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

// Finality is judged for the next block, so the height is one above the tip and the time is the
// tip's median time past, not the clock. With the tip at 800 the check uses 801: a height lock of
// 800 passes, while one of 801 has to wait unless the input sequence numbers switch the lock off.
bool CheckFinalTxAtTip(const CBlockIndex& tip, const CTransaction& tx)
{
    return IsFinalTx(tx, tip.nHeight + 1, tip.GetMedianTimePast());
}

// Works out which height and time the relative locks of tx demand, from the heights of the coins
// it spends. Returns nullopt when coins_view lacks one of them. The max_input_block in the result
// ties it to a chain: while that block stays in the active chain the stored values still hold, and
// ReorgRemovalFilter can reuse them.
std::optional<LockPoints> CalculateLockPointsAtTip(CBlockIndex* tip, const CCoinsView& coins_view, const CTransaction& tx)
{
    assert(tip);
    std::vector<int> prev_heights;
    prev_heights.resize(tx.vin.size());
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        Coin coin;
        if (!coins_view.GetCoin(tx.vin[i].prevout, coin)) {
            LogMessage(VLLog::Level::Error, "ERROR: %s: Missing input %d in transaction '%s'\n", "CalculatePrevHeights", i,
                       tx.GetHash().GetHex());
            return std::nullopt;
        }
        // A coin created in the pool has no block yet, so it counts as confirmed in the next one.
        // With the tip at 800, a pool parent gives 801 and a coin from block 750 gives 750.
        prev_heights[i] = coin.nHeight == MEMPOOL_COIN_HEIGHT ? tip->nHeight + 1 : static_cast<int>(coin.nHeight);
    }

    // The next block exists just as this local index. Its parent link and height are enough,
    // because time locks are measured by the median time of the blocks before it. No pointer to it
    // may leave the function, which is why the result refers to an ancestor of tip instead.
    CBlockIndex next;
    next.pprev = tip;
    next.nHeight = tip->nHeight + 1;
    const auto [min_height, min_time] = CalculateSequenceLocks(tx, LOCKTIME_FLAG_VERIFY_SEQUENCE, prev_heights, next);

    // Inputs counted at the next height are left out, since no block holds them yet and the
    // ancestor lookup cannot reach above the tip. Heights 801 and 750 with a next height of 801
    // give 750. If there are nothing but pool parents the value stays 0, which selects the first
    // block of the chain.
    int max_input_height{0};
    for (const int height : prev_heights) {
        if (height != next.nHeight) max_input_height = std::max(max_input_height, height);
    }
    CBlockIndex* max_input_block = tip->GetAncestor(max_input_height);
    assert(tip->GetAncestor(max_input_height));
    return LockPoints{.height = min_height, .time = min_time, .max_input_block = max_input_block};
}

// Tests stored lock points against the block after tip without reading a coin. The caller has to
// know that the points still fit the chain: ReorgRemovalFilter asks TestLockPointValidity first,
// and EntryChecks passes points it has just calculated.
bool CheckSequenceLocksAtTip(CBlockIndex* tip, const LockPoints& lock_points)
{
    assert(tip != nullptr);
    CBlockIndex next;
    next.pprev = tip;
    next.nHeight = tip->nHeight + 1;
    return EvaluateSequenceLocks(next, {lock_points.height, lock_points.time});
}

// Expiry runs before the size trim, so that entries past their age make room first and fewer
// others have to go. A transaction added just before this call can itself be removed by it, so
// callers look it up in the pool again afterwards.
void LimitMempoolSize(CTxMemPool& pool, CCoinsViewCache& coins_cache)
{
    const int expired = pool.Expire(GetTime<std::chrono::seconds>() - pool.m_opts.expiry);
    if (expired != 0) {
        LogCategoryMessage(VLLog::MEMPOOL, VLLog::Level::Debug, "Expired %i transactions from the memory pool\n", expired);
    }
    // Collects the outpoints that no pool transaction spends any more once the trim is done. Their
    // coins were cached for the sake of the removed transactions, so they can leave the coins
    // cache too.
    std::vector<COutPoint> no_spends_remaining;
    pool.TrimToSize(pool.m_opts.max_size_bytes, &no_spends_remaining);
    for (const COutPoint& removed : no_spends_remaining) coins_cache.Uncache(removed);
}

// Returns true for an entry that must leave the pool after the tip has changed, because it no
// longer fits into the next block. It tests absolute finality, then relative locks, then the age
// of coinbase coins. The entry is const, yet its lock points are refreshed when they were stale,
// so that the next call can take the short path.
bool ReorgRemovalFilter::operator()(const CTxMemPoolEntry& entry) const
{
    CBlockIndex* tip = m_chainstate.m_chain.Tip();
    assert(tip != nullptr);
    const CTransaction& tx = entry.GetTx();
    const int next_height = tip->nHeight + 1;
    if (!IsFinalTx(tx, next_height, tip->GetMedianTimePast())) return true;

    const CTxMemPool& pool = *m_chainstate.GetMempool();
    if (TestLockPointValidity(m_chainstate.m_chain, entry.GetLockPoints())) {
        if (!CheckSequenceLocksAtTip(tip, entry.GetLockPoints())) return true;
    } else {
        // Only stale lock points are recomputed; pool parents count as confirmed next block.
        CCoinsViewMemPool view{&m_chainstate.CoinsTip(), pool};
        // The view is layered over the pool, so a parent that is still unconfirmed is found as
        // well. A missing input gives nullopt, and the entry is then removed like one whose locks
        // are not met.
        const std::optional<LockPoints> fresh = CalculateLockPointsAtTip(tip, view, tx);
        if (!fresh || !CheckSequenceLocksAtTip(tip, *fresh)) return true;
        entry.RefreshLockPoints(*fresh);
    }

    if (entry.GetSpendsCoinbase()) {
        for (const CTxIn& in : tx.vin) {
            // A parent still in the pool is no coinbase, whatever it spends itself.
            if (pool.exists(GenTxid::Txid(in.prevout.hash.ToUint256()))) continue;
            const Coin& coin = m_chainstate.CoinsTip().AccessCoin(in.prevout);
            assert(!coin.IsSpent());
            // The age is counted at the next block, where the spend would be confirmed. If the
            // maturity is 100, a coinbase from block 900 makes the entry go at next height 999, as
            // 99 is below 100, and lets it stay at 1000.
            if (coin.IsCoinBase() && next_height - static_cast<int>(coin.nHeight) < COINBASE_MATURITY) return true;
        }
    }
    return false;
}

// The answer goes to listeners along with an added transaction, so that fees seen while the node
// is catching up can be told apart. One block of lag behind the best header is tolerated: with
// that header at 800, a chain height of 799 passes and 798 does not. The chain must have a tip,
// since it is dereferenced here.
bool IsTipCurrentForFees(Chainstate& active_chainstate)
{
    ChainstateManager& chainman = active_chainstate.m_chainman;
    if (chainman.IsInitialBlockDownload()) return false;
    const CBlockIndex* tip = active_chainstate.m_chain.Tip();
    if (tip->GetBlockTime() < GetTime() - MAX_FEE_ESTIMATION_TIP_AGE) return false;
    if (chainman.m_best_header && active_chainstate.m_chain.Height() < chainman.m_best_header->nHeight - 1) return false;
    return true;
}

// Runs the scripts under flags after confirming that each coin in view agrees with its source: the
// parent's output if the parent is in the pool, else the coin in coins_tip. The signatures are
// checked against the amount and script of that coin, so a mismatch stops the program. For a
// package this means that a parent has to be in the pool before its child is checked.
bool CheckInputsFromMempoolAndCache(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& view,
                                    const CTxMemPool& pool, uint32_t flags, PrecomputedTransactionData& txdata,
                                    CCoinsViewCache& coins_tip, ValidationCache& validation_cache)
{
    assert(!tx.IsCoinBase());
    for (const CTxIn& txin : tx.vin) {
        const Coin& coin = view.AccessCoin(txin.prevout);
        // A spent coin here means the view and the pool disagree; the check just fails.
        if (coin.IsSpent()) return false;
        const CTransactionRef& txFrom = pool.get(txin.prevout.hash.ToUint256());
        if (txFrom) {
            assert(txFrom->GetHash() == txin.prevout.hash);
            assert(txFrom->vout.size() > txin.prevout.n);
            assert(txFrom->vout[txin.prevout.n] == coin.out);
        } else {
            const Coin& coinFromUTXOSet = coins_tip.AccessCoin(txin.prevout);
            assert(!coinFromUTXOSet.IsSpent());
            assert(coinFromUTXOSet.out == coin.out);
        }
    }
    // The whole script result is stored, besides the signatures, because the flags are those of a
    // block. A later block check with the same flags can then find the result instead of running
    // the scripts again.
    return CheckInputScripts(tx, state, view, flags, /*cache_sig_store=*/true, /*cache_full_script_store=*/true, txdata, validation_cache);
}

namespace {

/** The options of one evaluation; built only through the presets. */
struct AdmissionArgs {
    // The presets fill these members by position, and the names beside the values are mere
    // comments. Several neighbours are bools, so swapping two of them here would still compile and
    // quietly change the rules.
    const CChainParams& m_chainparams;
    const int64_t m_accept_time;
    const bool m_bypass_limits;
    // Refers to a list that the caller owns and that must outlive the evaluation. It gathers
    // outpoints whose coins were not cached when the lookup began, and it is shared with the
    // arguments derived for single package members.
    std::vector<COutPoint>& m_coins_to_uncache;
    const bool m_test_accept;
    const bool m_allow_replacement;
    const bool m_allow_sibling_eviction;
    // Holds back the size trim in Finalize. A cheap parent could otherwise be trimmed before the
    // child that pays for it has arrived; AcceptPackage trims once at its end instead.
    const bool m_package_submission;
    // Moves the test against the pool's minimum fee rate from the single transaction to the totals
    // of the group. The relay floor in EntryChecks still holds for each member that is not TRUC.
    const bool m_package_feerates;
    const std::optional<CFeeRate> m_client_maxfeerate;
    // Governs two relaxations in AncestorChecks: extra descendant room when exactly one
    // transaction is replaced, and the second try with the limits for a small child.
    const bool m_allow_carveouts;

    static AdmissionArgs ForSingleTransaction(const CChainParams& chainparams, int64_t accept_time, bool bypass_limits,
                                              std::vector<COutPoint>& coins_to_uncache, bool test_accept)
    {
        return AdmissionArgs{chainparams, accept_time, bypass_limits, coins_to_uncache, test_accept,
                             /*allow_replacement=*/true, /*allow_sibling_eviction=*/true, /*package_submission=*/false,
                             /*package_feerates=*/false, /*client_maxfeerate=*/std::nullopt, /*allow_carveouts=*/true};
    }
    // With replacement off, a member that conflicts with a pool transaction fails in
    // ConflictChecks, so a test does not get as far as the replacement rules. No client fee limit
    // applies either.
    static AdmissionArgs ForPackageTest(const CChainParams& chainparams, int64_t accept_time, std::vector<COutPoint>& coins_to_uncache)
    {
        return AdmissionArgs{chainparams, accept_time, /*bypass_limits=*/false, coins_to_uncache, /*test_accept=*/true,
                             /*allow_replacement=*/false, /*allow_sibling_eviction=*/false, /*package_submission=*/false,
                             /*package_feerates=*/false, /*client_maxfeerate=*/std::nullopt, /*allow_carveouts=*/false};
    }
    // Replacement is on, but PackageMempoolChecks narrows it to one parent with one child. Sibling
    // eviction is off for the group, though a member tried on its own may use it through
    // ForTransactionInPackage.
    static AdmissionArgs ForPackageSubmission(const CChainParams& chainparams, int64_t accept_time,
                                              std::vector<COutPoint>& coins_to_uncache, const std::optional<CFeeRate>& client_maxfeerate)
    {
        return AdmissionArgs{chainparams, accept_time, /*bypass_limits=*/false, coins_to_uncache, /*test_accept=*/false,
                             /*allow_replacement=*/true, /*allow_sibling_eviction=*/false, /*package_submission=*/true,
                             /*package_feerates=*/true, client_maxfeerate, /*allow_carveouts=*/false};
    }
    // For a package member evaluated alone. Package fee rates are off, so it must meet the pool
    // minimum by itself, and falling short is what marks it for a second try in the group. The
    // submission flag stays on to keep Finalize from trimming.
    static AdmissionArgs ForTransactionInPackage(const AdmissionArgs& package_args)
    {
        return AdmissionArgs{package_args.m_chainparams, package_args.m_accept_time, /*bypass_limits=*/false,
                             package_args.m_coins_to_uncache, package_args.m_test_accept,
                             /*allow_replacement=*/true, /*allow_sibling_eviction=*/true, /*package_submission=*/true,
                             /*package_feerates=*/false, package_args.m_client_maxfeerate, /*allow_carveouts=*/false};
    }
};

/** One transaction under evaluation. */
struct Workspace {
    explicit Workspace(const CTransactionRef& ptx) : m_ptx{ptx}, m_hash{ptx->GetHash()} {}
    // The pool transactions replaced directly, without their descendants. AncestorChecks may add a
    // TRUC sibling that shares no input with this transaction.
    std::set<Txid> m_conflicts;
    CTxMemPool::setEntries m_iters_conflicting;
    // Iterators into the pool, so they hold just while those entries stay there. SubmitPackage
    // works the set out anew, since package parents have entered the pool after PreChecks.
    CTxMemPool::setEntries m_ancestors;
    std::unique_ptr<CTxMemPoolEntry> m_entry;
    bool m_sibling_eviction{false};
    // Stays 0 until EntryChecks has built the entry, so a fee rate made from it means nothing
    // before that.
    int64_t m_vsize{0};
    CAmount m_base_fees{0};
    // The base fee plus the pool's adjustment for this txid. Fee limits and replacement tests use
    // this value, while results and listeners are given the base fee.
    CAmount m_modified_fees{0};
    CFeeRate m_package_feerate{0};
    // This reference and the hash below point into the caller's transaction pointer and its
    // transaction. Both must outlive the workspace, so do not build one from a temporary.
    const CTransactionRef& m_ptx;
    const Txid& m_hash;
    TxValidationState m_state;
    PrecomputedTransactionData m_precomputed_txdata;
};

/** A pool entry as it was before a replacement evicted it, so it can be put back. */
struct EvictedEntry {
    CTransactionRef tx;
    CAmount fee;
    int64_t time;
    unsigned int height;
    uint64_t sequence;
    bool spends_coinbase;
    int64_t sigop_cost;
    LockPoints lock_points;
    // Counts the entry itself: a parent with no ancestors in the pool has 1, its child 2. It has
    // to be read before the removal, and RestoreEvicted sorts by it.
    int64_t ancestor_count;
};

/** The evaluation of one transaction or package for a pool, for one call. */
class MempoolAdmission
{
public:
    // The view starts on the empty dummy backend. FetchInputs connects it to the pool view just
    // for the time it loads coins.
    MempoolAdmission(CTxMemPool& pool, Chainstate& active_chainstate)
        : m_pool{pool}, m_view{&m_dummy}, m_viewmempool{&active_chainstate.CoinsTip(), m_pool}, m_active_chainstate{active_chainstate}
    {
    }

    MempoolAcceptResult AcceptSingleTransaction(const CTransactionRef& ptx, AdmissionArgs& args);
    PackageMempoolAcceptResult AcceptPackage(const Package& package, AdmissionArgs& args);
    PackageMempoolAcceptResult AcceptTransactionGroup(const std::vector<CTransactionRef>& txns, AdmissionArgs& args);

private:
    /** Every check before the scripts, in order; fills the workspace's entry, fees, conflicts
     *  and ancestors. */
    bool PreChecks(AdmissionArgs& args, Workspace& ws);
    //! The transaction alone, its finality at the tip and its ids against the pool.
    bool TransactionChecks(Workspace& ws);
    //! The pool transactions it spends against, and whether they may be replaced.
    bool ConflictChecks(const AdmissionArgs& args, Workspace& ws);
    //! Brings every input's coin into the view, then cuts the view off from the pool.
    bool FetchInputs(AdmissionArgs& args, Workspace& ws);
    //! Relative locks, the inputs' rules, the pool entry and its fee and sigop bounds.
    bool EntryChecks(const AdmissionArgs& args, Workspace& ws);
    //! The ancestor and descendant limits with the carve-out, the TRUC rules, and that no
    //! ancestor is a replaced transaction.
    bool AncestorChecks(const AdmissionArgs& args, Workspace& ws);
    bool ReplacementChecks(Workspace& ws);
    bool PackageMempoolChecks(const std::vector<CTransactionRef>& txns, std::vector<Workspace>& workspaces, int64_t total_vsize,
                              PackageValidationState& package_state);
    bool PolicyScriptChecks(const AdmissionArgs& args, Workspace& ws);
    bool ConsensusScriptChecks(const AdmissionArgs& args, Workspace& ws);
    bool Finalize(const AdmissionArgs& args, Workspace& ws);
    bool SubmitPackage(const AdmissionArgs& args, std::vector<Workspace>& workspaces, PackageValidationState& package_state,
                       std::map<uint256, MempoolAcceptResult>& results);
    bool CheckFeeRate(size_t package_size, CAmount package_fee, TxValidationState& state);
    PackageMempoolAcceptResult AcceptPackagePart(const std::vector<CTransactionRef>& subpackage, AdmissionArgs& args);
    void RaiseAdded(const AdmissionArgs& args, const CTransactionRef& tx, CAmount fee, int64_t vsize, unsigned int height,
                    bool bypass_limits);
    void RestoreEvicted(std::vector<EvictedEntry>& evicted);

    /** A group member's success (an earlier entry for its wtxid stays): the package rate
     *  with every wtxid under package fee rates, else its own; the first one built takes
     *  the replaced transactions. */
    void AddSuccess(const AdmissionArgs& args, const Workspace& ws, const std::vector<Wtxid>& all_package_wtxids,
                    std::map<uint256, MempoolAcceptResult>& results)
    {
        const CFeeRate effective = args.m_package_feerates ? ws.m_package_feerate
                                                           : CFeeRate{ws.m_modified_fees, static_cast<uint32_t>(ws.m_vsize)};
        const std::vector<Wtxid> wtxids = args.m_package_feerates ? all_package_wtxids : std::vector<Wtxid>{ws.m_ptx->GetWitnessHash()};
        results.emplace(ws.m_ptx->GetWitnessHash().ToUint256(),
                        MempoolAcceptResult::Success(std::move(m_package_part.m_replaced_transactions), ws.m_vsize, ws.m_base_fees,
                                                     effective, wtxids));
        // A list that was moved from has no promised content. Emptying it makes sure that the next
        // member's result does not list the same replaced transactions again.
        m_package_part.m_replaced_transactions.clear();
    }

    void ResetPackagePartState() { m_package_part = PackagePart{}; }

    CTxMemPool& m_pool;
    // Keeps the coins fetched by FetchInputs for the later checks. It lives through the several
    // evaluations of a package, so coins that came from the pool or the package must be taken out
    // between them; AcceptPackagePart does this.
    CCoinsViewCache m_view;
    CCoinsViewMemPool m_viewmempool;
    CCoinsView m_dummy;
    Chainstate& m_active_chainstate;

    // The totals and evictions of one evaluation, be it a lone transaction or a group. The
    // conflict fees and sizes are summed with +=, so a further evaluation must begin with a fresh
    // struct or it would count the previous conflicts again.
    struct PackagePart {
        CAmount m_total_modified_fees{0};
        int64_t m_total_vsize{0};
        bool m_rbf{false};
        // The direct conflicts together with their descendants in the pool. Finalize empties the
        // set as soon as the entries are removed, because the iterators are dead from then on.
        CTxMemPool::setEntries m_all_conflicts;
        std::list<CTransactionRef> m_replaced_transactions;
        CAmount m_conflicting_fees{0};
        size_t m_conflicting_size{0};
    };
    PackagePart m_package_part;
};

// Compares a fee with the pool's current minimum and then with the fixed relay floor, both scaled
// to the size. At a minimum of 3000 per 1000 vbytes, 200 vbytes need 600, so 599 fails with "599 <
// 600". Either failure is TX_FEE_RETRYABLE, which tells AcceptPackage that the transaction may
// still get in with the help of a child.
bool MempoolAdmission::CheckFeeRate(size_t package_size, CAmount package_fee, TxValidationState& state)
{
    const CAmount mempool_reject_fee = m_pool.GetMinFee(m_pool.m_opts.max_size_bytes).GetFee(package_size);
    if (mempool_reject_fee > 0 && package_fee < mempool_reject_fee) {
        return state.MarkInvalid(TxValidationResult::TX_FEE_RETRYABLE, "mempool min fee not met",
                                 strprintf("%d < %d", package_fee, mempool_reject_fee));
    }
    const CAmount relay_fee = m_pool.m_opts.min_relay_feerate.GetFee(package_size);
    if (package_fee < relay_fee) {
        return state.MarkInvalid(TxValidationResult::TX_FEE_RETRYABLE, "min relay fee not met", strprintf("%d < %d", package_fee, relay_fee));
    }
    return true;
}

// Each stage relies on the one before: EntryChecks needs the coins loaded by FetchInputs, and
// AncestorChecks needs the conflicts, the entry and its size. The caller holds the pool lock, so
// the pool cannot change between the stages.
bool MempoolAdmission::PreChecks(AdmissionArgs& args, Workspace& ws)
{
    AssertLockHeld(m_pool.cs);
    assert(m_active_chainstate.m_chain.Tip());
    if (!TransactionChecks(ws)) return false;
    if (!ConflictChecks(args, ws)) return false;
    if (!FetchInputs(args, ws)) return false;
    if (!EntryChecks(args, ws)) return false;
    if (!AncestorChecks(args, ws)) return false;
    // Comes last because AncestorChecks can still add a sibling to the conflicts. Read any
    // earlier, the flag would miss a pure sibling eviction, and the replacement rules would be
    // skipped for it.
    if (!ws.m_conflicts.empty()) m_package_part.m_rbf = true;
    return true;
}

bool MempoolAdmission::TransactionChecks(Workspace& ws)
{
    AssertLockHeld(m_pool.cs);
    const CTransaction& tx = *ws.m_ptx;
    TxValidationState& state = ws.m_state;
    const kernel::MemPoolOptions& opts = m_pool.m_opts;

    if (!CheckTransaction(tx, state)) return false;
    if (tx.IsCoinBase()) return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "coinbase");
    std::string reason;
    if (opts.require_standard && !IsStandardTx(tx, opts.max_datacarrier_bytes, opts.permit_bare_multisig, opts.dust_relay_feerate, reason)) {
        return state.MarkInvalid(TxValidationResult::TX_NONSTANDARD, reason);
    }
    // Measured without the witness, so a transaction cannot reach the minimum by adding witness
    // data.
    if (::GetSerializeSize(SER_NO_WITNESS(tx)) < MIN_STANDARD_TX_NONWITNESS_SIZE) {
        return state.MarkInvalid(TxValidationResult::TX_NONSTANDARD, "tx-size-small");
    }
    if (!CheckFinalTxAtTip(*m_active_chainstate.m_chain.Tip(), tx)) {
        return state.MarkInvalid(TxValidationResult::TX_NOT_YET_FINAL, "non-final");
    }
    // The wtxid is looked up first to tell an exact duplicate from the same transaction with
    // another witness. Both share the txid, so with the two lookups swapped an exact duplicate
    // would be reported as the second case.
    if (m_pool.exists(GenTxid::Wtxid(tx.GetWitnessHash().ToUint256()))) {
        return state.MarkInvalid(TxValidationResult::TX_CONFLICTING, "txn-already-in-mempool");
    }
    if (m_pool.exists(GenTxid::Txid(ws.m_hash.ToUint256()))) {
        return state.MarkInvalid(TxValidationResult::TX_CONFLICTING, "txn-same-nonwitness-data-in-mempool");
    }
    return true;
}

// Asks the pool, input by input, which transaction already spends the same coin. One that collides
// on two inputs is recorded once. Without full_rbf, a conflict may be replaced if it signals
// opt-in or is a TRUC transaction; a single one that does neither rejects the newcomer.
bool MempoolAdmission::ConflictChecks(const AdmissionArgs& args, Workspace& ws)
{
    AssertLockHeld(m_pool.cs);
    TxValidationState& state = ws.m_state;
    for (const CTxIn& txin : ws.m_ptx->vin) {
        const CTransaction* conflicting = m_pool.GetConflictTx(txin.prevout);
        if (!conflicting) continue;
        if (!args.m_allow_replacement) {
            return state.MarkInvalid(TxValidationResult::TX_POOL_POLICY, "vip125-replacement-disallowed");
        }
        if (ws.m_conflicts.contains(conflicting->GetHash())) continue;
        if (!m_pool.m_opts.full_rbf && !SignalsOptInRBF(*conflicting) && conflicting->version != TRUC_VERSION) {
            return state.MarkInvalid(TxValidationResult::TX_POOL_POLICY, "txn-mempool-conflict");
        }
        ws.m_conflicts.insert(conflicting->GetHash());
    }
    return true;
}

bool MempoolAdmission::FetchInputs(AdmissionArgs& args, Workspace& ws)
{
    AssertLockHeld(m_pool.cs);
    const CTransaction& tx = *ws.m_ptx;
    m_view.SetBackend(m_viewmempool);
    const CCoinsViewCache& coins_cache = m_active_chainstate.CoinsTip();
    for (const CTxIn& txin : tx.vin) {
        // Must come before HaveCoin, which can itself bring the coin into the cache. Asked
        // afterwards, the question could no longer tell the coins this attempt loaded from those
        // that were there already.
        if (!coins_cache.HaveCoinInCache(txin.prevout)) args.m_coins_to_uncache.push_back(txin.prevout);
        if (!m_view.HaveCoin(txin.prevout)) {
            // Its own outputs in the cache mean it was confirmed already.
            for (size_t out = 0; out < tx.vout.size(); ++out) {
                if (coins_cache.HaveCoinInCache(COutPoint(ws.m_hash, static_cast<uint32_t>(out)))) {
                    return ws.m_state.MarkInvalid(TxValidationResult::TX_CONFLICTING, "txn-already-known");
                }
            }
            return ws.m_state.MarkInvalid(TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent");
        }
    }
    // From here on only the coins already fetched are visible.
    m_view.GetBestBlock();
    m_view.SetBackend(m_dummy);
    assert(m_active_chainstate.m_blockman.LookupBlockIndex(m_view.GetBestBlock()) == m_active_chainstate.m_chain.Tip());
    return true;
}

bool MempoolAdmission::EntryChecks(const AdmissionArgs& args, Workspace& ws)
{
    AssertLockHeld(m_pool.cs);
    const CTransaction& tx = *ws.m_ptx;
    const Txid& hash = ws.m_hash;
    TxValidationState& state = ws.m_state;
    const kernel::MemPoolOptions& opts = m_pool.m_opts;
    CBlockIndex* tip = m_active_chainstate.m_chain.Tip();

    // An input from the pool counts as confirmed in the next block, so a relative lock of one
    // block or more on it is not met yet and the transaction is turned away.
    const std::optional<LockPoints> lock_points = CalculateLockPointsAtTip(tip, m_view, tx);
    if (!lock_points || !CheckSequenceLocksAtTip(tip, *lock_points)) {
        return state.MarkInvalid(TxValidationResult::TX_NOT_YET_FINAL, "non-VIP68-final");
    }
    // Also fills m_base_fees, on which the fee values below rest. It therefore has to run before
    // ApplyDelta adds the pool's adjustment.
    if (!Consensus::CheckTxInputs(tx, state, m_view, tip->nHeight + 1, ws.m_base_fees)) return false;
    if (opts.require_standard && !AreInputsStandard(tx, m_view)) {
        return state.MarkInvalid(TxValidationResult::TX_NONSTANDARD_INPUTS, "bad-txns-nonstandard-inputs");
    }
    if (tx.HasWitness() && opts.require_standard && !IsWitnessStandard(tx, m_view)) {
        return state.MarkInvalid(TxValidationResult::TX_BAD_WITNESS, "bad-witness-nonstandard");
    }

    const int64_t sigop_cost = GetTransactionSigOpCost(tx, m_view, STANDARD_SCRIPT_VERIFY_FLAGS);
    ws.m_modified_fees = ws.m_base_fees;
    m_pool.ApplyDelta(hash.ToUint256(), ws.m_modified_fees);
    bool spends_coinbase{false};
    for (const CTxIn& txin : tx.vin) {
        if (m_view.AccessCoin(txin.prevout).IsCoinBase()) {
            spends_coinbase = true;
            break;
        }
    }
    const uint64_t entry_sequence = args.m_bypass_limits ? 0 : m_pool.GetSequence();
    // The size used from here on is read from the entry, which takes the sigop cost into account,
    // so the entry has to be built before the fee tests. It belongs to the workspace and is handed
    // to the pool in Finalize.
    ws.m_entry =
        std::make_unique<CTxMemPoolEntry>(ws.m_ptx, ws.m_base_fees, args.m_accept_time, m_active_chainstate.m_chain.Height(),
                                          entry_sequence, spends_coinbase, sigop_cost, *lock_points);
    ws.m_vsize = ws.m_entry->GetTxSize();

    if (sigop_cost > MAX_STANDARD_TX_SIGOPS_COST) {
        return state.MarkInvalid(TxValidationResult::TX_NONSTANDARD, "bad-txns-too-many-sigops", strprintf("%d", sigop_cost));
    }
    // A transaction below the relay floor fails here with TX_POOL_POLICY, which AcceptPackage does
    // not retry. At 1000 per 1000 vbytes, 200 vbytes need 200, so 150 ends the attempt. A TRUC
    // transaction skips this test; its shortfall shows up in CheckFeeRate instead, as a retryable
    // failure, so even one with no fee can be carried by its child.
    if (!args.m_bypass_limits && tx.version != TRUC_VERSION) {
        const CAmount required = opts.min_relay_feerate.GetFee(ws.m_vsize);
        if (ws.m_modified_fees < required) {
            return state.MarkInvalid(TxValidationResult::TX_POOL_POLICY, "min relay fee not met",
                                     strprintf("%d < %d", ws.m_modified_fees, required));
        }
    }
    // With package fee rates the test is left out here and made on the totals in
    // AcceptTransactionGroup.
    if (!args.m_bypass_limits && !args.m_package_feerates && !CheckFeeRate(ws.m_vsize, ws.m_modified_fees, state)) return false;
    return true;
}

bool MempoolAdmission::AncestorChecks(const AdmissionArgs& args, Workspace& ws)
{
    AssertLockHeld(m_pool.cs);
    const CTransaction& tx = *ws.m_ptx;
    TxValidationState& state = ws.m_state;
    ws.m_iters_conflicting = m_pool.GetIterSet(ws.m_conflicts);

    kernel::MemPoolLimits limits = m_pool.m_opts.limits;
    // The transaction to be replaced is still in the pool and still counted, so the limits are
    // widened by what will go. A descendant limit of 25 becomes 26, and the size limit grows by
    // the conflict with all its descendants. With two or more conflicts the plain limits apply.
    if (ws.m_conflicts.size() == 1 && args.m_allow_carveouts) {
        // One replaced transaction may leave room for this one: it and its descendants go.
        assert(ws.m_iters_conflicting.size() == 1);
        const CTxMemPool::txiter conflict = *ws.m_iters_conflicting.begin();
        limits.descendant_count += 1;
        limits.descendant_size_vbytes += conflict->GetSizeWithDescendants();
    }
    auto ancestors = m_pool.CalculateMemPoolAncestors(*ws.m_entry, limits);
    if (!ancestors) {
        // Kept from the first attempt, so that a failure of both attempts is reported against the
        // normal limits and not against the special ones below.
        const std::string first_error = util::ResultErrorString(ancestors).original;
        if (!args.m_allow_carveouts || ws.m_vsize > EXTRA_DESCENDANT_TX_SIZE_LIMIT || tx.version == TRUC_VERSION) {
            return state.MarkInvalid(TxValidationResult::TX_POOL_POLICY, "too-long-mempool-chain", first_error);
        }
        // The carve-out: one more small child of a transaction with a single ancestor.
        const kernel::MemPoolLimits cpfp_limits{
            .ancestor_count = 2,
            .ancestor_size_vbytes = limits.ancestor_size_vbytes,
            .descendant_count = limits.descendant_count + 1,
            .descendant_size_vbytes = limits.descendant_size_vbytes + EXTRA_DESCENDANT_TX_SIZE_LIMIT,
        };
        ancestors = m_pool.CalculateMemPoolAncestors(*ws.m_entry, cpfp_limits);
        if (!ancestors) return state.MarkInvalid(TxValidationResult::TX_POOL_POLICY, "too-long-mempool-chain", first_error);
    }
    ws.m_ancestors = std::move(*ancestors);

    // A violation may name a sibling that could make way. Then it is treated as a conflict from
    // here on, and the replacement rules decide whether the newcomer pays enough to evict it.
    // Without such a sibling, or with sibling eviction off, the violation is final.
    if (auto violation = SingleTRUCChecks(ws.m_ptx, ws.m_ancestors, ws.m_conflicts, ws.m_vsize)) {
        const CTransactionRef& sibling = violation->second;
        if (sibling && args.m_allow_sibling_eviction) {
            ws.m_conflicts.insert(sibling->GetHash());
            const std::optional<CTxMemPool::txiter> sibling_iter = m_pool.GetIter(sibling->GetHash().ToUint256());
            assert(sibling_iter);
            ws.m_iters_conflicting.insert(*sibling_iter);
            ws.m_sibling_eviction = true;
        } else {
            return state.MarkInvalid(TxValidationResult::TX_POOL_POLICY, "TRUC-violation", violation->first);
        }
    }

    // A transaction that replaces one of its own ancestors would remove the coin it spends. This
    // runs after the sibling step so that an added sibling is covered too. It also keeps
    // m_ancestors valid when Finalize removes the conflicts.
    if (const auto err = EntriesAndTxidsDisjoint(ws.m_ancestors, ws.m_conflicts, ws.m_hash.ToUint256())) {
        return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-spends-conflicting-tx", *err);
    }
    return true;
}

// Applies the replacement rules to a lone transaction and fills m_all_conflicts, from which
// Finalize later evicts. The first test looks at the direct conflicts alone, so a newcomer with
// too low a fee rate is refused before the descendants are gathered.
bool MempoolAdmission::ReplacementChecks(Workspace& ws)
{
    const CTransaction& tx = *ws.m_ptx;
    const uint256 hash = ws.m_hash.ToUint256();
    TxValidationState& state = ws.m_state;
    const CFeeRate new_feerate(ws.m_modified_fees, static_cast<uint32_t>(ws.m_vsize));
    const std::string suffix = ws.m_sibling_eviction ? " (including sibling eviction)" : "";

    if (const auto err = PaysMoreThanConflicts(ws.m_iters_conflicting, new_feerate, hash)) {
        return state.MarkInvalid(TxValidationResult::TX_FEE_RETRYABLE, "insufficient fee" + suffix, *err);
    }
    if (const auto err = GetEntriesForConflicts(tx, m_pool, ws.m_iters_conflicting, m_package_part.m_all_conflicts)) {
        return state.MarkInvalid(TxValidationResult::TX_POOL_POLICY, "too many potential replacements" + suffix, *err);
    }
    if (const auto err = HasNoNewUnconfirmed(tx, m_pool, m_package_part.m_all_conflicts)) {
        return state.MarkInvalid(TxValidationResult::TX_POOL_POLICY, "replacement-adds-unconfirmed" + suffix, *err);
    }
    for (const CTxMemPool::txiter it : m_package_part.m_all_conflicts) {
        m_package_part.m_conflicting_fees += it->GetModifiedFee();
        m_package_part.m_conflicting_size += it->GetTxSize();
    }
    // The newcomer must make up for the fees that disappear and also pay for its own relay. If the
    // evicted entries paid 5000 in total and the incremental rate is 1000 per 1000 vbytes, a
    // newcomer of 200 vbytes needs at least 5200.
    if (const auto err = PaysForRBF(m_package_part.m_conflicting_fees, ws.m_modified_fees, ws.m_vsize,
                                    m_pool.m_opts.incremental_relay_feerate, hash)) {
        return state.MarkInvalid(TxValidationResult::TX_FEE_RETRYABLE, "insufficient fee" + suffix, *err);
    }
    return true;
}

// Tests the group as a whole against the pool limits and, if a member conflicts with the pool,
// against the package replacement rules. AcceptTransactionGroup must have set the totals in
// m_package_part before. Nothing is added to or removed from the pool here.
bool MempoolAdmission::PackageMempoolChecks(const std::vector<CTransactionRef>& txns, std::vector<Workspace>& workspaces,
                                            int64_t total_vsize, PackageValidationState& package_state)
{
    AssertLockHeld(m_pool.cs);
    assert(std::all_of(txns.cbegin(), txns.cend(), [this](const auto& tx) { return !m_pool.exists(GenTxid::Txid(tx->GetHash().ToUint256())); }));
    assert(txns.size() == workspaces.size());

    if (auto limits = m_pool.CheckPackageLimits(txns, total_vsize); !limits) {
        return package_state.MarkInvalid(PackageValidationResult::PACKAGE_POLICY, "package-mempool-limits",
                                         util::ResultErrorString(limits).original);
    }
    if (!m_package_part.m_rbf) return true;

    if (workspaces.size() != 2 || !IsChildWithParents(txns)) {
        return package_state.MarkInvalid(PackageValidationResult::PACKAGE_POLICY, "package RBF failed: package must be 1-parent-1-child");
    }
    for (const Workspace& ws : workspaces) {
        // m_ancestors lists pool entries alone. The parent from the same package has not been
        // added yet, so it does not count against the child here.
        if (!ws.m_ancestors.empty()) {
            return package_state.MarkInvalid(PackageValidationResult::PACKAGE_POLICY,
                                             "package RBF failed: new transaction cannot have mempool ancestors");
        }
    }
    // The package is sorted with parents first and has exactly two members at this point, so index
    // 0 is the parent and index 1 the child.
    const Workspace& parent_ws = workspaces[0];
    const Workspace& child_ws = workspaces[1];
    // Conflicts of parent and child are joined in one set, so an entry that both of them conflict
    // with is counted and paid for once.
    CTxMemPool::setEntries direct_conflicts{parent_ws.m_iters_conflicting};
    direct_conflicts.insert(child_ws.m_iters_conflicting.begin(), child_ws.m_iters_conflicting.end());
    if (const auto err = GetEntriesForConflicts(*child_ws.m_ptx, m_pool, direct_conflicts, m_package_part.m_all_conflicts)) {
        return package_state.MarkInvalid(PackageValidationResult::PACKAGE_POLICY, "package RBF failed: too many potential replacements", *err);
    }
    for (const CTxMemPool::txiter it : m_package_part.m_all_conflicts) {
        m_package_part.m_conflicting_fees += it->GetModifiedFee();
        m_package_part.m_conflicting_size += it->GetTxSize();
    }
    if (const auto err = PaysForRBF(m_package_part.m_conflicting_fees, m_package_part.m_total_modified_fees, m_package_part.m_total_vsize,
                                    m_pool.m_opts.incremental_relay_feerate, child_ws.m_hash.ToUint256())) {
        return package_state.MarkInvalid(PackageValidationResult::PACKAGE_POLICY, "package RBF failed: insufficient anti-DoS fees", *err);
    }
    const CFeeRate parent_feerate(parent_ws.m_modified_fees, static_cast<uint32_t>(parent_ws.m_vsize));
    const CFeeRate package_feerate(m_package_part.m_total_modified_fees, static_cast<uint32_t>(m_package_part.m_total_vsize));
    // The child has to raise the rate, or the parent would do better without it. A parent paying
    // 1000 for 100 vbytes has 10 per vbyte; a child paying 500 for 100 lowers the package to 1500
    // for 200, or 7.5, and is refused. With 3000 from the child the package reaches 20 and goes
    // on.
    if (package_feerate <= parent_feerate) {
        return package_state.MarkInvalid(PackageValidationResult::PACKAGE_POLICY,
                                         "package RBF failed: package feerate is less than or equal to parent feerate",
                                         strprintf("package feerate %s <= parent feerate is %s", package_feerate.ToString(),
                                                   parent_feerate.ToString()));
    }
    if (const auto err = ImprovesFeerateDiagram(m_pool, direct_conflicts, m_package_part.m_all_conflicts,
                                                m_package_part.m_total_modified_fees, m_package_part.m_total_vsize)) {
        return package_state.MarkInvalid(PackageValidationResult::PACKAGE_POLICY, "package RBF failed: " + err->second, "");
    }
    LogCategoryMessage(VLLog::TXPACKAGES, VLLog::Level::Debug, "package RBF checks passed: parent %s (wtxid=%s), child %s (wtxid=%s)\n",
                       txns.front()->GetHash().ToString(), txns.front()->GetWitnessHash().ToString(),
                       txns.back()->GetHash().ToString(), txns.back()->GetWitnessHash().ToString());
    return true;
}

// Runs the scripts under the stricter relay flags. Signatures are cached, so the consensus pass
// that follows is cheap, but the whole script result is not, as blocks are checked under other
// flags.
bool MempoolAdmission::PolicyScriptChecks(const AdmissionArgs& args, Workspace& ws)
{
    const CTransaction& tx = *ws.m_ptx;
    TxValidationState& state = ws.m_state;
    ValidationCache& cache = m_active_chainstate.m_chainman.m_validation_caches;
    if (CheckInputScripts(tx, state, m_view, STANDARD_SCRIPT_VERIFY_FLAGS, true, false, ws.m_precomputed_txdata, cache)) return true;
    // A transaction stripped of its witness passes without the witness rules and fails
    // only for cleanstack: tell the sender the witness is missing.
    if (!tx.HasWitness()) {
        // The two retries differ in the witness flag alone, so a pass followed by a failure puts
        // the blame on the absent witness. They write to a scratch state to keep the first reject
        // reason, which is then reported again under the new result code.
        TxValidationState scratch;
        if (CheckInputScripts(tx, scratch, m_view, STANDARD_SCRIPT_VERIFY_FLAGS & ~(SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_CLEANSTACK), true,
                              false, ws.m_precomputed_txdata, cache) &&
            !CheckInputScripts(tx, scratch, m_view, STANDARD_SCRIPT_VERIFY_FLAGS & ~SCRIPT_VERIFY_CLEANSTACK, true, false,
                               ws.m_precomputed_txdata, cache)) {
            state.MarkInvalid(TxValidationResult::TX_WITNESS_MISSING, state.GetRejectReason(), state.GetDebugMessage());
        }
    }
    return false;
}

// Repeats the script check under the flags of the current tip's block. The relay flags are meant
// to cover these, so a failure after PolicyScriptChecks has passed is logged as an internal error.
// In a package it has to wait until the parents are in the pool, because the coins are compared
// with their sources.
bool MempoolAdmission::ConsensusScriptChecks(const AdmissionArgs& args, Workspace& ws)
{
    const CTransaction& tx = *ws.m_ptx;
    TxValidationState& state = ws.m_state;
    const uint32_t flags = GetBlockScriptFlags(*m_active_chainstate.m_chain.Tip(), m_active_chainstate.m_chainman);
    if (!CheckInputsFromMempoolAndCache(tx, state, m_view, m_pool, flags, ws.m_precomputed_txdata, m_active_chainstate.CoinsTip(),
                                        m_active_chainstate.m_chainman.m_validation_caches)) {
        LogMessage(VLLog::Level::Error, "BUG! PLEASE REPORT THIS! CheckInputScripts failed against latest-block but not STANDARD flags %s, %s\n",
                   ws.m_hash.ToString(), state.ToString());
        return false;
    }
    return true;
}

// Puts replaced entries back after the newcomer was itself trimmed away. Limits are ignored on the
// way in, so the caller has to trim again afterwards. Listeners are told of the return as of a new
// transaction.
void MempoolAdmission::RestoreEvicted(std::vector<EvictedEntry>& evicted)
{
    AssertLockHeld(m_pool.cs);
    // Parents have fewer in-pool ancestors than their children, so this order puts them first.
    std::stable_sort(evicted.begin(), evicted.end(), [](const EvictedEntry& a, const EvictedEntry& b) { return a.ancestor_count < b.ancestor_count; });
    // The view reads the live pool, so a parent put back earlier in the loop is found when its
    // child's turn comes.
    CCoinsViewMemPool available{&m_active_chainstate.CoinsTip(), m_pool};
    for (const EvictedEntry& e : evicted) {
        if (m_pool.exists(GenTxid::Txid(e.tx->GetHash().ToUint256()))) continue;
        // The trim may have taken a parent too; such an entry cannot come back.
        if (!std::all_of(e.tx->vin.begin(), e.tx->vin.end(), [&](const CTxIn& in) { return available.HaveCoin(in.prevout); })) continue;
        const CTxMemPoolEntry entry{e.tx, e.fee, e.time, e.height, e.sequence, e.spends_coinbase, e.sigop_cost, e.lock_points};
        CTxMemPool::setEntries ancestors = m_pool.AssumeCalculateMemPoolAncestors(__func__, entry, kernel::MemPoolLimits::Unlimited());
        m_pool.addUnchecked(entry, ancestors);
        if (m_pool.m_opts.signals) {
            const NewMempoolTransactionInfo info{e.tx, e.fee, entry.GetTxSize(), e.height, /*mempool_limit_bypassed=*/true,
                                                 /*submitted_in_package=*/false, IsTipCurrentForFees(m_active_chainstate),
                                                 m_pool.HasNoInputsOf(*e.tx)};
            m_pool.m_opts.signals->TransactionAddedToMempool(info, m_pool.NextSequence());
        }
    }
}

// Swaps the conflicts for the new transaction and, for a single submission under limits, trims the
// pool. Returns false with "mempool full" if the newcomer does not survive the trim. For a package
// member a true result is provisional, since the trim comes later in AcceptPackage.
bool MempoolAdmission::Finalize(const AdmissionArgs& args, Workspace& ws)
{
    AssertLockHeld(m_pool.cs);
    const CTransaction& tx = *ws.m_ptx;
    std::vector<EvictedEntry> evicted;
    for (const CTxMemPool::txiter it : m_package_part.m_all_conflicts) {
        LogCategoryMessage(VLLog::MEMPOOL, VLLog::Level::Debug,
                           "replacing mempool tx %s (wtxid=%s, fees=%s, vsize=%s). New tx %s (wtxid=%s, fees=%s, vsize=%s)\n",
                           it->GetTx().GetHash().ToString(), it->GetTx().GetWitnessHash().ToString(), it->GetFee(), it->GetTxSize(),
                           ws.m_hash.ToString(), tx.GetWitnessHash().ToString(), ws.m_entry->GetFee(), ws.m_entry->GetTxSize());
        m_package_part.m_replaced_transactions.push_back(it->GetSharedTx());
        // The details are copied before the removal, after which the iterator may no longer be
        // read.
        evicted.push_back(EvictedEntry{it->GetSharedTx(), it->GetFee(), it->GetEntryTime(), it->GetEntryHeight(), it->GetEntrySequence(),
                                       it->GetSpendsCoinbase(), it->GetSigOpCost(), it->GetLockPoints(), it->GetCountWithAncestors()});
    }
    m_pool.RemoveStaged(m_package_part.m_all_conflicts, false, MemPoolRemovalReason::REPLACED);
    // The iterators are dead after the removal. Clearing the set also keeps the next package
    // member from trying to evict the same entries again: the first member to get here does it for
    // the group.
    m_package_part.m_all_conflicts.clear();
    m_pool.addUnchecked(*ws.m_entry, ws.m_ancestors);

    if (!args.m_bypass_limits && !args.m_package_submission) {
        LimitMempoolSize(m_pool, m_active_chainstate.CoinsTip());
        if (!m_pool.exists(GenTxid::Txid(ws.m_hash.ToUint256()))) {
            // Without this attempt the replaced transactions fitted: losing them would
            // leave the pool poorer for nothing, so they come back.
            if (!evicted.empty()) {
                RestoreEvicted(evicted);
                // The replaced transactions have been offered back to the pool, so they must not
                // be reported as replaced. The trim that follows is needed because RestoreEvicted
                // disregards the size limit.
                m_package_part.m_replaced_transactions.clear();
                LimitMempoolSize(m_pool, m_active_chainstate.CoinsTip());
            }
            return ws.m_state.MarkInvalid(TxValidationResult::TX_FEE_RETRYABLE, "mempool full");
        }
    }
    return true;
}

// Call this once the transaction is settled in the pool. It draws a new sequence number for the
// event, so the order of calls is the order in which listeners can line up the events.
void MempoolAdmission::RaiseAdded(const AdmissionArgs& args, const CTransactionRef& tx, CAmount fee, int64_t vsize,
                                  unsigned int height, bool bypass_limits)
{
    AssertLockHeld(m_pool.cs);
    ValidationSignals* signals = m_pool.m_opts.signals;
    if (!signals) return;
    const NewMempoolTransactionInfo info{tx, fee, vsize, height, bypass_limits, args.m_package_submission,
                                         IsTipCurrentForFees(m_active_chainstate), m_pool.HasNoInputsOf(*tx)};
    signals->TransactionAddedToMempool(info, m_pool.NextSequence());
}

// Takes one transaction through all stages, either from AcceptToMemoryPool or as a lone package
// member. The pool lock is held from the first check to the last event. AcceptPackage already
// holds it when it comes here through AcceptPackagePart, so the mutex has to be recursive.
MempoolAcceptResult MempoolAdmission::AcceptSingleTransaction(const CTransactionRef& ptx, AdmissionArgs& args)
{
    std::lock_guard pool_lock{m_pool.cs};
    Workspace ws(ptx);
    const std::vector<Wtxid> single_wtxid{ptx->GetWitnessHash()};

    if (!PreChecks(args, ws)) {
        // Within PreChecks this code comes from CheckFeeRate, which runs after the size and fees
        // are set, so the rate reported here is a real one.
        if (ws.m_state.GetResult() == TxValidationResult::TX_FEE_RETRYABLE) {
            return MempoolAcceptResult::FeeRateFailure(ws.m_state, CFeeRate(ws.m_modified_fees, static_cast<uint32_t>(ws.m_vsize)), single_wtxid);
        }
        return MempoolAcceptResult::Failure(ws.m_state);
    }
    const CFeeRate effective_feerate(ws.m_modified_fees, static_cast<uint32_t>(ws.m_vsize));
    if (args.m_client_maxfeerate && effective_feerate > *args.m_client_maxfeerate) {
        ws.m_state.MarkInvalid(TxValidationResult::TX_POOL_POLICY, "max feerate exceeded", "");
        return MempoolAcceptResult::Failure(ws.m_state);
    }
    // Replacement rules come before the scripts, so a newcomer that does not pay enough costs no
    // signature checks.
    if (m_package_part.m_rbf && !ReplacementChecks(ws)) {
        if (ws.m_state.GetResult() == TxValidationResult::TX_FEE_RETRYABLE) {
            return MempoolAcceptResult::FeeRateFailure(ws.m_state, effective_feerate, single_wtxid);
        }
        return MempoolAcceptResult::Failure(ws.m_state);
    }
    if (!PolicyScriptChecks(args, ws)) return MempoolAcceptResult::Failure(ws.m_state);
    if (!ConsensusScriptChecks(args, ws)) return MempoolAcceptResult::Failure(ws.m_state);

    // A test stops before Finalize, so the pool is unchanged and the list of replaced transactions
    // is still empty.
    if (args.m_test_accept) {
        return MempoolAcceptResult::Success(std::move(m_package_part.m_replaced_transactions), ws.m_vsize, ws.m_base_fees,
                                            effective_feerate, single_wtxid);
    }
    const unsigned int entry_height = ws.m_entry->GetHeight();
    if (!Finalize(args, ws)) return MempoolAcceptResult::FeeRateFailure(ws.m_state, effective_feerate, single_wtxid);

    // Raised after Finalize, so listeners do not hear of a transaction that was trimmed at once.
    RaiseAdded(args, ptx, ws.m_base_fees, ws.m_vsize, entry_height, args.m_bypass_limits);
    // Must be logged before the list is moved into the result below. The conflict size is cast to
    // a signed type because the difference can be negative: 200 vbytes in place of 350 give -150.
    if (!m_package_part.m_replaced_transactions.empty()) {
        LogCategoryMessage(VLLog::MEMPOOL, VLLog::Level::Debug,
                           "replaced %u mempool transactions with 1 new transaction for %s additional fees, %d delta bytes\n",
                           m_package_part.m_replaced_transactions.size(), ws.m_modified_fees - m_package_part.m_conflicting_fees,
                           ws.m_vsize - static_cast<int64_t>(m_package_part.m_conflicting_size));
    }
    return MempoolAcceptResult::Success(std::move(m_package_part.m_replaced_transactions), ws.m_vsize, ws.m_base_fees,
                                        effective_feerate, single_wtxid);
}

// Adds the checked members one by one, parents first, then reports the successes. A member that
// fails is recorded and passed over while unrelated ones still go in. Returns true if every member
// was added.
bool MempoolAdmission::SubmitPackage(const AdmissionArgs& args, std::vector<Workspace>& workspaces, PackageValidationState& package_state,
                                     std::map<uint256, MempoolAcceptResult>& results)
{
    AssertLockHeld(m_pool.cs);
    assert(std::all_of(workspaces.cbegin(), workspaces.cend(),
                       [this](const auto& ws) { return !m_pool.exists(GenTxid::Txid(ws.m_ptx->GetHash().ToUint256())); }));
    bool all_submitted{true};
    // A member that did not enter the pool takes every member spending it along: their
    // consensus checks would find inputs neither in the pool nor in the coins tip.
    std::set<Txid> skipped;
    std::vector<bool> submitted(workspaces.size(), false);
    for (size_t i = 0; i < workspaces.size(); ++i) {
        Workspace& ws = workspaces[i];
        const uint256 wtxid = ws.m_ptx->GetWitnessHash().ToUint256();
        // Works for longer chains too: a member passed over for this reason enters the set itself,
        // so its own spenders are caught in their turn.
        const bool spends_skipped = std::any_of(ws.m_ptx->vin.begin(), ws.m_ptx->vin.end(),
                                                [&](const CTxIn& in) { return skipped.contains(in.prevout.hash); });
        // Records the failure; the package state names internal errors only (a skipped
        // spender keeps the reason of the member it depends on).
        auto skip = [&](const char* bug_format) {
            results.emplace(wtxid, MempoolAcceptResult::Failure(ws.m_state));
            all_submitted = false;
            if (bug_format) package_state.MarkInvalid(PackageValidationResult::PACKAGE_POOL_ERROR, strprintf(bug_format, ws.m_hash.ToString()));
            skipped.insert(ws.m_hash);
        };
        if (spends_skipped) {
            ws.m_state.MarkInvalid(TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent");
            skip(nullptr);
            continue;
        }
        if (!ConsensusScriptChecks(args, ws)) {
            skip("BUG! PolicyScriptChecks succeeded but ConsensusScriptChecks failed: %s");
            continue;
        }
        // The set from PreChecks lacks the package parents, which were not in the pool then. It is
        // worked out again here so that the new entry is linked to them.
        auto ancestors = m_pool.CalculateMemPoolAncestors(*ws.m_entry, m_pool.m_opts.limits);
        if (!ancestors) {
            skip("BUG! Mempool ancestors or descendants were underestimated: %s");
            continue;
        }
        ws.m_ancestors = std::move(*ancestors);
        if (!Finalize(args, ws)) {
            skip("BUG! Adding to mempool failed: %s");
            continue;
        }
        submitted[i] = true;
    }

    std::vector<Wtxid> all_package_wtxids;
    all_package_wtxids.reserve(workspaces.size());
    for (const Workspace& ws : workspaces) all_package_wtxids.push_back(ws.m_ptx->GetWitnessHash());

    if (!m_package_part.m_replaced_transactions.empty()) {
        LogCategoryMessage(VLLog::MEMPOOL, VLLog::Level::Debug,
                           "replaced %u mempool transactions with %u new one(s) for %s additional fees, %d delta bytes\n",
                           m_package_part.m_replaced_transactions.size(), workspaces.size(),
                           m_package_part.m_total_modified_fees - m_package_part.m_conflicting_fees,
                           m_package_part.m_total_vsize - static_cast<int64_t>(m_package_part.m_conflicting_size));
    }

    // A second pass, so that results and events go out after the last member has been dealt with.
    // The replaced transactions go to the first member that got in.
    for (size_t i = 0; i < workspaces.size(); ++i) {
        if (!submitted[i]) continue;
        Workspace& ws = workspaces[i];
        AddSuccess(args, ws, all_package_wtxids, results);
        m_package_part.m_replaced_transactions.clear();
        RaiseAdded(args, ws.m_ptx, ws.m_base_fees, ws.m_vsize, ws.m_entry->GetHeight(), /*bypass_limits=*/false);
    }
    return all_submitted;
}

// Evaluates several transactions as one unit, for a package test or for members that failed alone.
// A failure in PreChecks returns at once with a result for that member alone; AcceptPackage fills
// in the others from their individual attempts.
PackageMempoolAcceptResult MempoolAdmission::AcceptTransactionGroup(const std::vector<CTransactionRef>& txns, AdmissionArgs& args)
{
    std::map<uint256, MempoolAcceptResult> results;
    PackageValidationState package_state;
    if (!IsWellFormedPackage(txns, package_state, /*require_sorted=*/true)) return PackageMempoolAcceptResult(package_state, {});

    std::vector<Workspace> workspaces;
    workspaces.reserve(txns.size());
    for (const CTransactionRef& tx : txns) workspaces.emplace_back(tx);

    std::lock_guard pool_lock{m_pool.cs};
    for (Workspace& ws : workspaces) {
        if (!PreChecks(args, ws)) {
            package_state.MarkInvalid(PackageValidationResult::PACKAGE_TX_FAILED, "transaction failed");
            results.emplace(ws.m_ptx->GetWitnessHash().ToUint256(), MempoolAcceptResult::Failure(ws.m_state));
            return PackageMempoolAcceptResult(package_state, std::move(results));
        }
        if (args.m_client_maxfeerate && CFeeRate(ws.m_modified_fees, static_cast<uint32_t>(ws.m_vsize)) > *args.m_client_maxfeerate) {
            ws.m_state.MarkInvalid(TxValidationResult::TX_POOL_POLICY, "max feerate exceeded", "");
            package_state.MarkInvalid(PackageValidationResult::PACKAGE_TX_FAILED, "transaction failed");
            results.emplace(ws.m_ptx->GetWitnessHash().ToUint256(), MempoolAcceptResult::Failure(ws.m_state));
            return PackageMempoolAcceptResult(package_state, std::move(results));
        }
        // Offers this member's outputs to the members after it. The sorted order matters here, as
        // a child placed before its parent would find its input missing.
        m_viewmempool.PackageAddTransaction(ws.m_ptx);
    }

    // A separate loop, because the rules look across the whole package and need the pool ancestors
    // that PreChecks has stored.
    for (Workspace& ws : workspaces) {
        if (const auto violation = PackageTRUCChecks(ws.m_ptx, ws.m_vsize, txns, ws.m_ancestors)) {
            package_state.MarkInvalid(PackageValidationResult::PACKAGE_POLICY, "TRUC-violation", *violation);
            return PackageMempoolAcceptResult(package_state, {});
        }
    }

    m_package_part.m_total_vsize = 0;
    m_package_part.m_total_modified_fees = 0;
    for (const Workspace& ws : workspaces) {
        m_package_part.m_total_vsize += ws.m_vsize;
        m_package_part.m_total_modified_fees += ws.m_modified_fees;
    }
    const CFeeRate package_feerate(m_package_part.m_total_modified_fees, static_cast<uint32_t>(m_package_part.m_total_vsize));
    std::vector<Wtxid> all_package_wtxids;
    all_package_wtxids.reserve(workspaces.size());
    for (const Workspace& ws : workspaces) all_package_wtxids.push_back(ws.m_ptx->GetWitnessHash());

    // Here the child pays for its parent. With 0 from a parent of 100 vbytes and 600 from a child
    // of 100, the package pays 3 per vbyte and passes a minimum of 2, which needs 400. A shortfall
    // is filed under the last member, with the wtxids of the whole package that the rate was made
    // from.
    if (args.m_package_feerates) {
        TxValidationState scratch;
        if (!CheckFeeRate(m_package_part.m_total_vsize, m_package_part.m_total_modified_fees, scratch)) {
            package_state.MarkInvalid(PackageValidationResult::PACKAGE_TX_FAILED, "transaction failed");
            return PackageMempoolAcceptResult(package_state, {{workspaces.back().m_ptx->GetWitnessHash().ToUint256(),
                                                               MempoolAcceptResult::FeeRateFailure(scratch, package_feerate, all_package_wtxids)}});
        }
    }

    if (txns.size() > 1 && !PackageMempoolChecks(txns, workspaces, m_package_part.m_total_vsize, package_state)) {
        return PackageMempoolAcceptResult(package_state, std::move(results));
    }

    // Scripts are the costly part, so they wait until the whole group has passed the fee and pool
    // rules. The package rate is stored here because AddSuccess reads it when it builds the
    // results.
    for (Workspace& ws : workspaces) {
        ws.m_package_feerate = package_feerate;
        if (!PolicyScriptChecks(args, ws)) {
            package_state.MarkInvalid(PackageValidationResult::PACKAGE_TX_FAILED, "transaction failed");
            results.emplace(ws.m_ptx->GetWitnessHash().ToUint256(), MempoolAcceptResult::Failure(ws.m_state));
            return PackageMempoolAcceptResult(package_state, std::move(results));
        }
        if (args.m_test_accept) {
            AddSuccess(args, ws, all_package_wtxids, results);
        }
    }
    if (args.m_test_accept) return PackageMempoolAcceptResult(package_state, std::move(results));

    // The return value is not needed: package_state carries the internal errors, and results holds
    // the outcome of each member.
    SubmitPackage(args, workspaces, package_state, results);
    return PackageMempoolAcceptResult(package_state, std::move(results));
}

// Evaluates a part of a package, one member or several, and then clears what the evaluation left
// behind, whether it succeeded or not. subpackage must not be empty. The result is copied or moved
// out before the clean-up, so it does not depend on the state being reset.
PackageMempoolAcceptResult MempoolAdmission::AcceptPackagePart(const std::vector<CTransactionRef>& subpackage, AdmissionArgs& args)
{
    std::optional<PackageMempoolAcceptResult> result;
    if (subpackage.size() > 1) {
        result.emplace(AcceptTransactionGroup(subpackage, args));
    } else {
        const CTransactionRef& tx = subpackage.front();
        AdmissionArgs single_args = AdmissionArgs::ForTransactionInPackage(args);
        const MempoolAcceptResult single = AcceptSingleTransaction(tx, single_args);
        PackageValidationState package_state;
        if (single.m_result_type != MempoolAcceptResult::ResultType::VALID) {
            package_state.MarkInvalid(PackageValidationResult::PACKAGE_TX_FAILED, "transaction failed");
        }
        std::map<uint256, MempoolAcceptResult> map;
        map.emplace(tx->GetWitnessHash().ToUint256(), single);
        result.emplace(package_state, std::move(map));
    }
    // Each evaluation starts clean: no running totals, no pool or package coins of the last.
    ResetPackagePartState();
    // The list is taken before Reset clears it. These coins came from the pool or from package
    // members, and a member that was refused must not leave outputs that a later evaluation could
    // spend. Coins from the chain stay in the view, as they remain valid for the rest of the call.
    const std::unordered_set<COutPoint, SaltedOutpointHasher> served{m_viewmempool.GetNonBaseCoins()};
    for (const COutPoint& outpoint : served) m_view.Uncache(outpoint);
    m_viewmempool.Reset();
    return std::move(*result);
}

// Submits a child with its parents. Each member is first tried alone, so one that can pay for
// itself is not judged by the package rate; those that lacked fees or inputs are then tried
// together. Parents accepted on their own stay in the pool even if the package as a whole fails.
PackageMempoolAcceptResult MempoolAdmission::AcceptPackage(const Package& package, AdmissionArgs& args)
{
    PackageValidationState package_state;
    if (!IsWellFormedPackage(package, package_state, /*require_sorted=*/true)) return PackageMempoolAcceptResult(package_state, {});
    if (!IsChildWithParents(package)) {
        package_state.MarkInvalid(PackageValidationResult::PACKAGE_POLICY, "package-not-child-with-parents");
        return PackageMempoolAcceptResult(package_state, {});
    }
    assert(package.size() > 1);
    const CTransaction& child = *package.back();
    std::unordered_set<uint256, SaltedTxidHasher> parent_txids;
    for (size_t i = 0; i + 1 < package.size(); ++i) parent_txids.insert(package[i]->GetHash().ToUint256());

    const CCoinsViewCache& coins_tip = m_active_chainstate.CoinsTip();
    for (const CTxIn& input : child.vin) {
        if (!coins_tip.HaveCoinInCache(input.prevout)) args.m_coins_to_uncache.push_back(input.prevout);
    }
    // The coins tip alone: an input from a pool transaction outside the package fails.
    m_view.SetBackend(m_active_chainstate.CoinsTip());
    // True if each input of the child is an output of a package member or a coin of the chain.
    const bool parents_unconfirmed = std::all_of(child.vin.begin(), child.vin.end(), [&](const CTxIn& input) {
        return parent_txids.contains(input.prevout.hash.ToUint256()) || m_view.HaveCoin(input.prevout);
    });
    m_view.SetBackend(m_dummy);
    if (!parents_unconfirmed) {
        package_state.MarkInvalid(PackageValidationResult::PACKAGE_POLICY, "package-not-child-with-unconfirmed-parents");
        return PackageMempoolAcceptResult(package_state, {});
    }

    std::lock_guard pool_lock{m_pool.cs};
    std::map<uint256, MempoolAcceptResult> results_final;
    std::map<uint256, MempoolAcceptResult> individual_results_nonfinal;
    std::vector<CTransactionRef> txns_package_eval;
    bool quit_early{false};

    // Parents come first, so one that is accepted is already in the pool when its child is tried.
    // If a parent falls short on fees, its child fails for a missing input, and the two end up
    // together in txns_package_eval.
    for (const CTransactionRef& tx : package) {
        const uint256 wtxid = tx->GetWitnessHash().ToUint256();
        const Txid& txid = tx->GetHash();
        if (m_pool.exists(GenTxid::Wtxid(wtxid))) {
            const CTxMemPoolEntry* entry = m_pool.GetEntry(txid);
            assert(m_pool.GetEntry(txid));
            results_final.emplace(wtxid, MempoolAcceptResult::AlreadyInPool(entry->GetTxSize(), entry->GetFee()));
        } else if (m_pool.exists(GenTxid::Txid(txid.ToUint256()))) {
            const CTxMemPoolEntry* entry = m_pool.GetEntry(txid);
            results_final.emplace(wtxid, MempoolAcceptResult::AlreadyInPoolOtherWitness(entry->GetTx().GetWitnessHash().ToUint256()));
        } else {
            const PackageMempoolAcceptResult single = AcceptPackagePart({tx}, args);
            const MempoolAcceptResult& single_res = single.m_tx_results.at(wtxid);
            if (single_res.m_result_type == MempoolAcceptResult::ResultType::VALID) {
                assert(m_pool.exists(GenTxid::Wtxid(wtxid)));
                results_final.emplace(wtxid, single_res);
            } else if (single_res.m_state.GetResult() == TxValidationResult::TX_INPUTS_MISSING ||
                       single_res.m_state.GetResult() == TxValidationResult::TX_FEE_RETRYABLE) {
                individual_results_nonfinal.emplace(wtxid, single_res);
                txns_package_eval.push_back(tx);
            } else {
                individual_results_nonfinal.emplace(wtxid, single_res);
                // More fees or a parent cannot cure this failure, so the group attempt is dropped.
                // The loop still goes on, which gives the remaining members their own results.
                quit_early = true;
                package_state.MarkInvalid(PackageValidationResult::PACKAGE_TX_FAILED, "transaction failed");
            }
        }
    }

    std::optional<PackageMempoolAcceptResult> group;
    // An empty group result stands for two cases, told apart by package_state: a hard failure
    // above, or no member left to try again.
    if (quit_early || txns_package_eval.empty()) {
        group.emplace(package_state, std::map<uint256, MempoolAcceptResult>{});
    } else {
        group.emplace(AcceptPackagePart(txns_package_eval, args));
    }
    PackageValidationState final_state = group->m_state;

    // The one size trim of the submission, made up for the ones Finalize left out. It must come
    // before the loop below, which reports what is still in the pool and not what was once
    // accepted.
    LimitMempoolSize(m_pool, m_active_chainstate.CoinsTip());

    TxValidationState full_state;
    full_state.MarkInvalid(TxValidationResult::TX_POOL_POLICY, "mempool full");
    for (const CTransactionRef& tx : package) {
        const uint256 wtxid = tx->GetWitnessHash().ToUint256();
        // A group result takes precedence over one from a single attempt. Entries are erased
        // before they are written because emplace keeps an existing value.
        if (auto it = group->m_tx_results.find(wtxid); it != group->m_tx_results.end()) {
            if (it->second.m_result_type == MempoolAcceptResult::ResultType::VALID && !m_pool.exists(GenTxid::Wtxid(wtxid))) {
                final_state.MarkInvalid(PackageValidationResult::PACKAGE_TX_FAILED, "transaction failed");
                results_final.erase(wtxid);
                results_final.emplace(wtxid, MempoolAcceptResult::Failure(full_state));
            } else {
                results_final.erase(wtxid);
                results_final.emplace(wtxid, it->second);
            }
        } else if (results_final.contains(wtxid)) {
            // Covers members accepted alone as well as those found in the pool at the start: the
            // trim may have removed either kind. The lookup is by txid because the pool may hold
            // the member with another witness.
            if (!m_pool.exists(GenTxid::Txid(tx->GetHash().ToUint256()))) {
                final_state.MarkInvalid(PackageValidationResult::PACKAGE_TX_FAILED, "transaction failed");
                results_final.erase(wtxid);
                results_final.emplace(wtxid, MempoolAcceptResult::Failure(full_state));
            }
        } else if (auto nonfinal = individual_results_nonfinal.find(wtxid); nonfinal != individual_results_nonfinal.end()) {
            // Reached when the group did not run or ended before it had a verdict on this member,
            // so the reason from its single attempt is given.
            results_final.emplace(wtxid, nonfinal->second);
        }
    }
    return PackageMempoolAcceptResult(final_state, std::move(results_final));
}

} // namespace

// The chainstate must have a pool. The list of loaded coins lives here, outside the evaluation, so
// it can be worked through after the temporary MempoolAdmission is gone.
MempoolAcceptResult AcceptToMemoryPool(Chainstate& active_chainstate, const CTransactionRef& tx, int64_t accept_time,
                                       bool bypass_limits, bool test_accept)
{
    assert(active_chainstate.GetMempool() != nullptr);
    CTxMemPool& pool = *active_chainstate.GetMempool();
    std::vector<COutPoint> coins_to_uncache;
    AdmissionArgs args = AdmissionArgs::ForSingleTransaction(active_chainstate.m_chainman.GetParams(), accept_time, bypass_limits,
                                                             coins_to_uncache, test_accept);
    MempoolAcceptResult result = MempoolAdmission(pool, active_chainstate).AcceptSingleTransaction(tx, args);
    // Takes out the coins that the attempt may have loaded, so refused transactions do not fill
    // the cache. Coins of an accepted one are left, as they will be read again when a block
    // confirms it.
    if (result.m_result_type != MempoolAcceptResult::ResultType::VALID) {
        for (const COutPoint& outpoint : coins_to_uncache) active_chainstate.CoinsTip().Uncache(outpoint);
    }
    // Every attempt, accepted or not, may have grown the coins cache.
    BlockValidationState flush_state;
    active_chainstate.FlushStateToDisk(flush_state, FlushStateMode::SCHEDULED);
    return result;
}

// Handles a whole package under one accept time. A test goes straight to the group evaluation and
// changes no pool entry, while a submission tries the members alone first. The package must not be
// empty or hold a null pointer.
PackageMempoolAcceptResult ProcessNewPackage(Chainstate& active_chainstate, CTxMemPool& pool, const Package& package,
                                             bool test_accept, const std::optional<CFeeRate>& client_maxfeerate)
{
    assert(!package.empty());
    assert(std::all_of(package.cbegin(), package.cend(), [](const auto& tx) { return tx != nullptr; }));
    std::vector<COutPoint> coins_to_uncache;
    const CChainParams& params = active_chainstate.m_chainman.GetParams();
    const int64_t accept_time = GetTime();
    std::optional<PackageMempoolAcceptResult> result;
    if (test_accept) {
        AdmissionArgs args = AdmissionArgs::ForPackageTest(params, accept_time, coins_to_uncache);
        result.emplace(MempoolAdmission(pool, active_chainstate).AcceptTransactionGroup(package, args));
    } else {
        AdmissionArgs args = AdmissionArgs::ForPackageSubmission(params, accept_time, coins_to_uncache, client_maxfeerate);
        result.emplace(MempoolAdmission(pool, active_chainstate).AcceptPackage(package, args));
    }
    // A test drops its loaded coins even when it succeeds, since nothing in the pool will need
    // them.
    if (test_accept || result->m_state.IsInvalid()) {
        for (const COutPoint& outpoint : coins_to_uncache) active_chainstate.CoinsTip().Uncache(outpoint);
    }
    BlockValidationState flush_state;
    active_chainstate.FlushStateToDisk(flush_state, FlushStateMode::SCHEDULED);
    return std::move(*result);
}

// Holds cs_main throughout, so the tip stays the same from the checks to the consistency check at
// the end. A chainstate without a pool gets an ordinary failure here, because AcceptToMemoryPool
// would stop on its assertion.
MempoolAcceptResult ChainstateManager::ProcessTransaction(const CTransactionRef& tx, bool test_accept)
{
    std::lock_guard<RecursiveMutex> lock{cs_main};
    Chainstate& active_chainstate = ActiveChainstate();
    if (!active_chainstate.GetMempool()) {
        TxValidationState state;
        state.MarkInvalid(TxValidationResult::TX_POOL_ABSENT, "no-mempool", "");
        return MempoolAcceptResult::Failure(state);
    }
    MempoolAcceptResult result = AcceptToMemoryPool(active_chainstate, tx, GetTime(), /*bypass_limits=*/false, test_accept);
    // Lets the pool check itself against the coins after each attempt, also a refused one, using
    // the height of the next block as the one where its transactions would be spent.
    active_chainstate.GetMempool()->check(active_chainstate.CoinsTip(), active_chainstate.m_chain.Height() + 1);
    return result;
}
