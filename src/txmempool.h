#ifndef VORLENT_TXMEMPOOL_H
#define VORLENT_TXMEMPOOL_H

#include <coins.h>
#include <consensus/amount.h>
#include <crypto/common.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_limits.h>
#include <kernel/mempool_options.h>
#include <kernel/mempool_removal_reason.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <primitives/transaction.h>
#include <kernel/cs_main.h>
#include <support/allocators/pool.h>
#include <sync.h>
#include <uint256.h>
#include <util/epochguard.h>
#include <util/feefrac.h>
#include <util/hasher.h>
#include <util/overflow.h>
#include <util/result.h>
#include <util/translation.h>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/identity.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class CBlockIndex;
class CChain;

/** Height given to every coin made from a pool or package transaction: the largest 31-bit
 *  height, which no block reaches. */
static constexpr uint32_t MEMPOOL_COIN_HEIGHT{0x7FFFFFFF};

/** Memory charges of the pool's structures, fixed so that the figures are the same on
 *  every build: the charge of each heap block as this system's 64-bit layout makes it. */
namespace mempool_charge {
/** The shared transaction with its ownership record (a 128- and a 24-byte block). */
static constexpr size_t TX_OBJECT{192};
static constexpr size_t PER_INPUT{104};
static constexpr size_t PER_OUTPUT{40};
static constexpr size_t PER_WITNESS_ITEM{24};
/** Scripts up to this size are stored inline and cost nothing. */
static constexpr size_t INLINE_SCRIPT{28};
/** One node of a parent or child set, per side of a link. */
static constexpr size_t PER_LINK{64};
/** One entry with the index overhead of the container. */
static constexpr size_t PER_ENTRY{368};
static constexpr size_t PER_DELTA{96};
/** One slot of txns_randomized' reserved storage (a shared reference). */
static constexpr size_t PER_RANDOMIZED_SLOT{16};
} // namespace mempool_charge

/** The cached evaluation of an entry's relative lock times; validation computes them. */
struct LockPoints {
    int32_t height{0};
    int64_t time{0};
    /** Highest block holding an input the values were computed from; null when no
     *  relative lock depends on the chain. */
    CBlockIndex* max_input_block{nullptr};
};

/** True when lp's highest input block is null or still on chain. */
bool TestLockPointValidity(CChain& chain, const LockPoints& lp);

/** Orders entries, handles or references, by the raw bytes of their txids. */
struct CompareIteratorByHash {
    template <typename T>
    bool operator()(const std::reference_wrapper<T>& a, const std::reference_wrapper<T>& b) const
    {
        return a.get().GetTx().GetHash() < b.get().GetTx().GetHash();
    }
    template <typename T>
    bool operator()(const T& a, const T& b) const
    {
        return a->GetTx().GetHash() < b->GetTx().GetHash();
    }
};


/**
 * One transaction in the pool with its cached ancestor and descendant aggregates. The pool
 * changes an entry it holds only through the container's modify(), which re-sorts it.
 */
class CTxMemPoolEntry
{
public:
    using CTxMemPoolEntryRef = std::reference_wrapper<const CTxMemPoolEntry>;
    using Parents = std::set<CTxMemPoolEntryRef, CompareIteratorByHash>;
    using Children = std::set<CTxMemPoolEntryRef, CompareIteratorByHash>;

    struct ExplicitCopyTag {
        explicit ExplicitCopyTag() = default;
    };
    static constexpr ExplicitCopyTag ExplicitCopy{};

private:
    const CTransactionRef m_tx;
    // The link sets are the pool's business and change on entries it holds as constant.
    mutable Parents m_parents;
    mutable Children m_children;
    const CAmount m_fee;
    const int32_t m_weight;
    const size_t m_usage;
    const int64_t m_time;
    const uint64_t m_entry_sequence;
    const unsigned int m_entry_height;
    const bool m_spends_coinbase;
    const int64_t m_sigop_cost;
    CAmount m_modified_fee;
    mutable LockPoints m_lock_points;

    // The fee aggregates are exact sums in 128 bits, read clamped to the amount range: with
    // prioritisation near the 64-bit bounds a sum clamped at each step would depend on the
    // order of the changes, and no recomputation could confirm it.
    // The n-prefixed names stay: the fatal assertions of the updates print them.
    int64_t m_count_with_descendants{1};
    int64_t nSizeWithDescendants;
    __int128 m_mod_fees_with_descendants;

    int64_t m_count_with_ancestors{1};
    int64_t nSizeWithAncestors;
    __int128 m_mod_fees_with_ancestors;
    int64_t nSigOpCostWithAncestors;

    /** Stamped by the pool when it adds the entry, counting up per pool; breaks ties of the
     *  descendant-score order, where the entry sequence (0 for re-adds) cannot. */
    uint64_t m_insertion_order{0};

public:
    CTxMemPoolEntry(const CTransactionRef& tx, CAmount fee, int64_t time, unsigned int entry_height,
                    uint64_t entry_sequence, bool spends_coinbase, int64_t sigops_cost, LockPoints lp);
    CTxMemPoolEntry(ExplicitCopyTag, const CTxMemPoolEntry& entry);
    CTxMemPoolEntry(const CTxMemPoolEntry&) = delete;
    CTxMemPoolEntry& operator=(const CTxMemPoolEntry&) = delete;
    CTxMemPoolEntry(CTxMemPoolEntry&&) = delete;
    CTxMemPoolEntry& operator=(CTxMemPoolEntry&&) = delete;

    mutable size_t m_index_randomized{0};
    mutable Epoch::Marker m_epoch_marker;

    const CTransaction& GetTx() const { return *m_tx; }
    CTransactionRef GetSharedTx() const { return m_tx; }
    const CAmount& GetFee() const { return m_fee; }
    int32_t GetTxSize() const;
    int32_t GetTxWeight() const { return m_weight; }
    std::chrono::seconds GetTime() const { return std::chrono::seconds{m_time}; }
    int64_t GetEntryTime() const { return m_time; }
    unsigned int GetHeight() const { return m_entry_height; }
    unsigned int GetEntryHeight() const { return m_entry_height; }
    uint64_t GetEntrySequence() const { return m_entry_sequence; }
    int64_t GetSigOpCost() const { return m_sigop_cost; }
    CAmount GetModifiedFee() const { return m_modified_fee; }
    size_t DynamicMemoryUsage() const { return m_usage; }
    const LockPoints& GetLockPoints() const { return m_lock_points; }
    bool GetSpendsCoinbase() const { return m_spends_coinbase; }
    uint64_t GetInsertionOrder() const { return m_insertion_order; }

    /** Adds to the descendant aggregates. Size and count must stay positive. */
    void UpdateDescendantState(int32_t size, __int128 fee, int64_t count);
    /** Adds to the ancestor aggregates. Size and count must stay positive. */
    void UpdateAncestorState(int32_t size, __int128 fee, int64_t count, int64_t sigops);
    /** Moves the modified fee by fee_diff, clamped to the amount range, and both fee
     *  aggregates by the change made, which it returns. */
    __int128 UpdateModifiedFee(__int128 fee_diff);
    void RefreshLockPoints(const LockPoints& lp) const { m_lock_points = lp; }
    void SetInsertionOrder(uint64_t order) { m_insertion_order = order; }

    int64_t GetCountWithDescendants() const { return m_count_with_descendants; }
    int64_t GetSizeWithDescendants() const { return nSizeWithDescendants; }
    CAmount GetModFeesWithDescendants() const { return SaturatingCast<CAmount>(m_mod_fees_with_descendants); }
    int64_t GetCountWithAncestors() const { return m_count_with_ancestors; }
    int64_t GetSizeWithAncestors() const { return nSizeWithAncestors; }
    CAmount GetModFeesWithAncestors() const { return SaturatingCast<CAmount>(m_mod_fees_with_ancestors); }
    int64_t GetSigOpCostWithAncestors() const { return nSigOpCostWithAncestors; }

    const Parents& GetMemPoolParentsConst() const { return m_parents; }
    const Children& GetMemPoolChildrenConst() const { return m_children; }
    Parents& GetMemPoolParents() const { return m_parents; }
    Children& GetMemPoolChildren() const { return m_children; }
};

/** Heap usage of a transaction in this system's layout (see mempool_charge); 0 for null. */
size_t TransactionMemoryUsage(const CTransactionRef& tx);
/** The heap blocks a transaction's vectors and long scripts take, without its own object. */
size_t TxHeapUsage(const CTransaction& tx);


struct mempoolentry_txid {
    using result_type = uint256;
    result_type operator()(const CTxMemPoolEntry& entry) const { return entry.GetTx().GetHash().ToUint256(); }
};
struct mempoolentry_wtxid {
    using result_type = uint256;
    result_type operator()(const CTxMemPoolEntry& entry) const { return entry.GetTx().GetWitnessHash().ToUint256(); }
};

/**
 * Lowest first: the higher of the entry's own and its descendant package's rate, compared
 * without division. Ties: newer entry time first, then the later insertion first. The last
 * tie-break keeps the order strict (a never sorts before itself), which an ordered index
 * needs, and still puts an entry inserted among equals before them.
 */
class CompareTxMemPoolEntryByDescendantScore
{
public:
    bool operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const;
    static void GetModFeeAndSize(const CTxMemPoolEntry& a, double& mod_fee, double& size);
};

/** Oldest entry time first; equal times in insertion order. */
class CompareTxMemPoolEntryByEntryTime
{
public:
    bool operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const { return a.GetEntryTime() < b.GetEntryTime(); }
};

/** What the ancestor-score rule reads of one side: the transaction's own modified fee and
 *  virtual size, its package's fees and size, and its txid. Block assembly feeds it packages
 *  whose aggregates it has reduced; the pool feeds it its entries' ancestor aggregates. */
struct AncestorScoreSide {
    double own_fee;
    double own_size;
    double package_fees;
    double package_size;
    const Txid& txid;
};

/** The (fee, size) pair of the lower of the side's own and package rates, in doubles. */
inline void AncestorScorePair(const AncestorScoreSide& x, double& fee, double& size)
{
    if (x.own_fee * x.package_size > x.package_fees * x.own_size) {
        fee = x.package_fees;
        size = x.package_size;
    } else {
        fee = x.own_fee;
        size = x.own_size;
    }
}

/** True when a's package is better than b's: the higher score first; equal scores by txid
 *  bytes ascending, so the order is total over distinct transactions. */
inline bool CompareByAncestorScore(const AncestorScoreSide& a, const AncestorScoreSide& b)
{
    double fa, sa, fb, sb;
    AncestorScorePair(a, fa, sa);
    AncestorScorePair(b, fb, sb);
    const double f1 = fa * sb;
    const double f2 = sa * fb;
    if (f1 == f2) return a.txid < b.txid;
    return f1 > f2;
}

/** Highest first: the lower of the entry's own and its ancestor package's rate; ties by
 *  txid bytes ascending. */
class CompareTxMemPoolEntryByAncestorFee
{
public:
    bool operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const
    {
        return CompareByAncestorScore(Side(a), Side(b));
    }
    static void GetModFeeAndSize(const CTxMemPoolEntry& a, double& mod_fee, double& size)
    {
        AncestorScorePair(Side(a), mod_fee, size);
    }
    static AncestorScoreSide Side(const CTxMemPoolEntry& e)
    {
        return {double(e.GetModifiedFee()), double(e.GetTxSize()), double(e.GetModFeesWithAncestors()),
                double(e.GetSizeWithAncestors()), e.GetTx().GetHash()};
    }
};

/** Base fee rates, highest first; ties by txid bytes descending. Prioritisation plays no part. */
class CompareTxMemPoolEntryByScore
{
public:
    bool operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const;
};

struct descendant_score {};
struct entry_time {};
struct ancestor_score {};
struct index_by_wtxid {};

/** What the pool tells about one of its transactions. */
struct TxMempoolInfo {
    CTransactionRef tx;
    std::chrono::seconds m_time{0};
    CAmount fee{0};
    int32_t vsize{0};
    int64_t nFeeDelta{0};
};

/**
 * The memory pool: the unconfirmed transactions the node accepted, with every ancestor and
 * descendant aggregate kept exact and incremental. cs guards everything but the options and
 * the update counter; methods say whether they take it or expect it held.
 */
class CTxMemPool
{
public:
    using indexed_transaction_set = boost::multi_index_container<
        CTxMemPoolEntry,
        boost::multi_index::indexed_by<
            boost::multi_index::hashed_unique<mempoolentry_txid, SaltedTxidHasher>,
            boost::multi_index::hashed_unique<boost::multi_index::tag<index_by_wtxid>, mempoolentry_wtxid, SaltedTxidHasher>,
            boost::multi_index::ordered_non_unique<boost::multi_index::tag<descendant_score>,
                                                   boost::multi_index::identity<CTxMemPoolEntry>,
                                                   CompareTxMemPoolEntryByDescendantScore>,
            boost::multi_index::ordered_non_unique<boost::multi_index::tag<entry_time>,
                                                   boost::multi_index::identity<CTxMemPoolEntry>,
                                                   CompareTxMemPoolEntryByEntryTime>,
            boost::multi_index::ordered_non_unique<boost::multi_index::tag<ancestor_score>,
                                                   boost::multi_index::identity<CTxMemPoolEntry>,
                                                   CompareTxMemPoolEntryByAncestorFee>>>;

    using txiter = indexed_transaction_set::nth_index<0>::type::const_iterator;
    using EntryIter = txiter;
    using setEntries = std::set<txiter, CompareIteratorByHash>;
    using EntrySet = setEntries;
    using Limits = kernel::MemPoolLimits;
    using CTxMemPoolEntryRef = CTxMemPoolEntry::CTxMemPoolEntryRef;

    /** A key of mapNextTx: the outpoint inside the spending transaction, with the first eight
     *  bytes of its txid read most significant first, so that nearly every comparison of a
     *  descent is decided without reading the transaction. */
    struct NextTxKey {
        uint64_t txid_prefix;
        const COutPoint* outpoint;
        NextTxKey(const COutPoint* o) : txid_prefix{ReadBE64(o->hash.data())}, outpoint{o} {}
        const COutPoint* operator->() const { return outpoint; }
        friend bool operator==(const NextTxKey& k, const COutPoint* p) { return k.outpoint == p; }
    };
    /** Orders outpoints by value: the prefix compares as the txid's first bytes do. */
    struct DereferencingLess {
        bool operator()(const NextTxKey& a, const NextTxKey& b) const
        {
            if (a.txid_prefix != b.txid_prefix) return a.txid_prefix < b.txid_prefix;
            return *a.outpoint < *b.outpoint;
        }
    };

    mutable RecursiveMutex cs;
    indexed_transaction_set mapTx GUARDED_BY(cs);
    /** Every pool transaction once; an entry's m_index_randomized is its slot. */
    std::vector<CTransactionRef> txns_randomized;
    /** The nodes of mapNextTx come from chunks of their own: a descent then touches densely
     *  packed nodes instead of lines shared with whatever the heap put beside each one. The
     *  chunks are kept for reuse, and counted, while anything is spent; a pool that spends
     *  nothing holds none. A chunk is one page of 64 nodes, so the charge moves in steps of
     *  about 4 KiB: about 65 bytes per input at the peak, close to a node's own size, and a
     *  pool of a few transactions is charged little (64-KiB chunks alone overran small limits). */
    using NextTxPool = PoolResource<64, alignof(void*)>;
    using NextTxMap = std::map<NextTxKey, const CTransaction*, DereferencingLess,
                               PoolAllocator<std::pair<const NextTxKey, const CTransaction*>, 64, alignof(void*)>>;
    static constexpr size_t NEXT_TX_CHUNK_BYTES{4096};
    NextTxPool m_next_tx_pool{NEXT_TX_CHUNK_BYTES, /*first_chunk=*/false};
    NextTxMap mapNextTx GUARDED_BY(cs){NextTxMap::allocator_type{&m_next_tx_pool}};

    const kernel::MemPoolOptions m_opts;

    /** Builds an empty pool; sets error when the memory limit cannot hold the descendant size
     *  limit (the pool is built anyway). */
    CTxMemPool(kernel::MemPoolOptions opts, bilingual_str& error);

    /** Checks every invariant against the coins at the tip, with probability 1 in the check
     *  ratio (never at 0); a broken one stops the process. The caller holds cs_main. */
    void check(const CCoinsViewCache& tip_coins, int64_t spend_height) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    // Lookups; the caller holds cs.
    std::optional<txiter> GetIter(const uint256& txid) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    setEntries GetIterSet(const std::set<Txid>& txids) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    std::vector<txiter> GetIterVec(const std::vector<uint256>& txids) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    const CTxMemPoolEntry* GetEntry(const Txid& txid) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    /** Adds a stored prioritisation delta to fee, saturating. */
    void ApplyDelta(const uint256& txid, CAmount& fee) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    void ClearPrioritisation(const uint256& txid) EXCLUSIVE_LOCKS_REQUIRED(cs);
    const CTransaction* GetConflictTx(const COutPoint& prevout) const EXCLUSIVE_LOCKS_REQUIRED(cs);

    /** Takes cs. */
    bool isSpent(const COutPoint& outpoint) const;
    unsigned int GetTransactionsUpdated() const { return m_transactions_updated; }
    void AddTransactionsUpdated(unsigned int n) { m_transactions_updated += n; }
    uint64_t GetSequence() const { return m_sequence_number; }
    uint64_t NextSequence() { return m_sequence_number++; }

    // Ancestors, descendants and limits; the caller holds cs.
    util::Result<setEntries> CalculateMemPoolAncestors(const CTxMemPoolEntry& entry, const Limits& limits,
                                                       bool fSearchForParents = true) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    setEntries AssumeCalculateMemPoolAncestors(std::string_view calling_fn_name, const CTxMemPoolEntry& entry,
                                               const Limits& limits, bool fSearchForParents = true) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    util::Result<void> CheckPackageLimits(const Package& package, int64_t total_vsize) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    void CalculateDescendants(txiter it, setEntries& setDescendants) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    uint64_t CalculateDescendantMaximum(txiter entry) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    void UpdateTransactionsFromBlock(const std::vector<uint256>& vHashesToUpdate) EXCLUSIVE_LOCKS_REQUIRED(cs);

    // Adding and removing; the caller holds cs.
    void addUnchecked(const CTxMemPoolEntry& entry, setEntries& setAncestors) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void removeRecursive(const CTransaction& tx, MemPoolRemovalReason reason) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void removeForReorg(CChain& chain, std::function<bool(txiter)> filter_final_and_mature) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void removeForBlock(const std::vector<CTransactionRef>& vtx, unsigned int nBlockHeight) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void RemoveStaged(setEntries& stage, bool updateDescendants, MemPoolRemovalReason reason) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void removeUnchecked(txiter entry, MemPoolRemovalReason reason) EXCLUSIVE_LOCKS_REQUIRED(cs);

    // Size, expiry, rolling fee and prioritisation.
    size_t DynamicMemoryUsage() const;
    void TrimToSize(size_t sizelimit, std::vector<COutPoint>* pvNoSpendsRemaining = nullptr);
    int Expire(std::chrono::seconds time);
    CFeeRate GetMinFee(size_t sizelimit) const;
    CFeeRate GetMinFee() const { return GetMinFee(m_opts.max_size_bytes); }
    void PrioritiseTransaction(const uint256& hash, const CAmount& nFeeDelta);
    struct delta_info {
        const bool in_mempool;
        const CAmount delta;
        const std::optional<CAmount> modified_fee;
        const uint256 txid;
    };
    std::vector<delta_info> GetPrioritisedTransactions() const;
    void GetTransactionAncestry(const uint256& txid, size_t& ancestors, size_t& descendants,
                                size_t* ancestorsize = nullptr, CAmount* ancestorfees = nullptr) const;
    bool GetLoadTried() const;
    void SetLoadTried(bool load_tried);

    // Queries.
    unsigned long size() const
    {
        std::lock_guard lock{cs};
        return mapTx.size();
    }
    uint64_t GetTotalTxSize() const { return totalTxSize; }
    CAmount GetTotalFee() const { return m_total_fee; }
    uint64_t GetCachedInnerUsage() const { return cachedInnerUsage; }
    bool exists(const GenTxid& gtxid) const;
    CTransactionRef get(const uint256& hash) const;
    TxMempoolInfo info(const GenTxid& gtxid) const;
    TxMempoolInfo info_for_relay(const GenTxid& gtxid, uint64_t last_sequence) const;
    std::vector<TxMempoolInfo> infoAll() const;
    std::vector<CTxMemPoolEntryRef> entryAll() const EXCLUSIVE_LOCKS_REQUIRED(cs);
    std::vector<txiter> GetSortedDepthAndScore() const EXCLUSIVE_LOCKS_REQUIRED(cs);
    bool CompareDepthAndScore(const uint256& hasha, const uint256& hashb, bool wtxid = false);
    bool HasNoInputsOf(const CTransaction& tx) const EXCLUSIVE_LOCKS_REQUIRED(cs);

    void AddUnbroadcastTx(const uint256& txid);
    void RemoveUnbroadcastTx(const uint256& txid, bool unchecked = false);
    std::set<uint256> GetUnbroadcastTxs() const
    {
        std::lock_guard lock{cs};
        return m_unbroadcast_txids;
    }
    bool IsUnbroadcastTx(const uint256& txid) const
    {
        std::lock_guard lock{cs};
        return m_unbroadcast_txids.contains(txid);
    }

    // Replacement support.
    std::optional<std::string> CheckConflictTopology(const setEntries& direct_conflicts) EXCLUSIVE_LOCKS_REQUIRED(cs);
    util::Result<std::pair<std::vector<FeeFrac>, std::vector<FeeFrac>>> CalculateChunksForRBF(
        CAmount replacement_fees, int64_t replacement_vsize, const setEntries& direct_conflicts, const setEntries& all_conflicts)
        EXCLUSIVE_LOCKS_REQUIRED(cs);
    std::vector<txiter> GatherClusters(const std::vector<uint256>& txids) const EXCLUSIVE_LOCKS_REQUIRED(cs);

    /** Whether a walk of this pool's epoch marked the entry already; the caller holds a guard. */
    bool visited(const txiter it) const
    {
        return m_epoch.visited(it->m_epoch_marker);
    }
    bool visited(std::optional<txiter> it) const { return !it || visited(*it); }
    Epoch::Guard GetFreshEpoch() const { return Epoch::Guard{m_epoch}; }

    // Read by the model tests and the consistency check.
    const std::map<uint256, CAmount>& FeeDeltas() const EXCLUSIVE_LOCKS_REQUIRED(cs) { return mapDeltas; }
    double RollingMinFeeRate() const { return rollingMinimumFeeRate; }
    bool BlockSinceLastRollingFeeBump() const { return blockSinceLastRollingFeeBump; }
    int64_t LastRollingFeeUpdate() const { return lastRollingFeeUpdate; }


private:
    std::atomic<unsigned int> m_transactions_updated{0};
    uint64_t totalTxSize{0};
    CAmount m_total_fee{0};
    uint64_t cachedInnerUsage{0};

    mutable int64_t lastRollingFeeUpdate;
    mutable bool blockSinceLastRollingFeeBump{false};
    mutable double rollingMinimumFeeRate{0};
    mutable Epoch m_epoch;

    uint64_t m_sequence_number{1};
    uint64_t m_insertion_counter{0};
    bool m_load_tried{false};

    std::set<uint256> m_unbroadcast_txids GUARDED_BY(cs);
    std::map<uint256, CAmount> mapDeltas GUARDED_BY(cs);

    util::Result<setEntries> CalculateAncestorsAndCheckLimits(int64_t entry_size, size_t entry_count,
                                                              CTxMemPoolEntry::Parents& staged_ancestors,
                                                              const Limits& limits) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    void UpdateParent(txiter entry, txiter parent, bool add) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void UpdateChild(txiter entry, txiter child, bool add) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void UpdateAncestorsOf(bool add, txiter hash, setEntries& setAncestors) EXCLUSIVE_LOCKS_REQUIRED(cs);
    /** Adds the ancestors' sums to an entry the pool is about to insert. */
    void UpdateEntryForAncestors(CTxMemPoolEntry& entry, const setEntries& setAncestors) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void UpdateForRemoveFromMempool(const setEntries& entriesToRemove, bool updateDescendants) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void UpdateChildrenForRemoval(txiter entry) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void UpdateForDescendants(txiter updateIt, std::map<txiter, setEntries, CompareIteratorByHash>& cachedDescendants,
                              const std::set<uint256>& setExclude, std::set<uint256>& descendants_to_remove) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void trackPackageRemoved(const CFeeRate& rate) EXCLUSIVE_LOCKS_REQUIRED(cs);
    TxMempoolInfo InfoOf(txiter it) const EXCLUSIVE_LOCKS_REQUIRED(cs);
};

/**
 * The coins a transaction being accepted may spend: outputs of earlier transactions of its
 * package, then outputs of pool transactions, then the backing view (the chain tip). Every
 * outpoint served from the first two is remembered, so that the caller can drop its cached
 * copies of them afterwards. Used on one thread under cs_main and the pool lock.
 */
class CCoinsViewMemPool : public CCoinsViewBacked
{
    /** Outputs of package transactions; they never reach the backing view. */
    std::unordered_map<COutPoint, Coin, SaltedOutpointHasher> m_package_coins;
    /** Outpoints served from the pool and package coins; GetCoin adds to it. */
    mutable std::unordered_set<COutPoint, SaltedOutpointHasher> m_non_base_outpoints;

protected:
    const CTxMemPool& mempool;

public:
    CCoinsViewMemPool(CCoinsView* base, const CTxMemPool& mempool);
    /** A package coin, else a pool transaction's output (an index past its outputs finds
     *  nothing, without asking the backing view), else the backing view's coin. */
    bool GetCoin(const COutPoint& outpoint, Coin& coin) const override;
    /** Makes tx's outputs visible to the transactions after it in a package; an outpoint
     *  already present keeps its coin. */
    void PackageAddTransaction(const CTransactionRef& tx);
    const std::unordered_set<COutPoint, SaltedOutpointHasher>& GetNonBaseCoins() const { return m_non_base_outpoints; }
    /** Forgets the package coins and the served outpoints. */
    void Reset();
};

#endif // VORLENT_TXMEMPOOL_H
