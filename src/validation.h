#ifndef VORLENT_VALIDATION_H
#define VORLENT_VALIDATION_H

#include <arith_uint256.h>
#include <checkqueue.h>
#include <coins.h>
#include <crypto/sha256.h>
#include <flatfile.h>
#include <cuckoocache.h>
#include <script/interpreter.h>
#include <consensus/amount.h>
#include <consensus/params.h>
#include <consensus/validation.h>
#include <kernel/chainstatemanager_opts.h>
#include <kernel/cs_main.h>
#include <kernel/disconnected_transactions.h>
#include <node/blockstorage.h>
#include <kernel/chain.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <primitives/block.h>
#include <sync.h>
#include <txmempool.h>
#include <undo.h>
#include <span.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <versionbits.h>

#include <array>
#include <list>
#include <map>
#include <cstddef>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

class AutoFile;
class CBlockIndex;
namespace node {
class SnapshotMetadata;
} // namespace node

/** The largest legacy signature-operation cost of a block (weighted). */
inline constexpr unsigned int MAX_BLOCK_SIGOPS_COST = 80000;
/** Blocks below the tip whose files a prune keeps, and how far above the tip an unrequested
 *  block may be stored. */
inline constexpr int MIN_BLOCKS_TO_KEEP = 288;
/** How far ahead of the node clock a block's time may be, in seconds. */
inline constexpr int64_t MAX_FUTURE_BLOCK_TIME = 2 * 60 * 60;
/** How far a block at a difficulty adjustment may go back from its parent, in seconds. */
inline constexpr int64_t MAX_TIMEWARP = 600;
/** A witness commitment output: OP_RETURN, a 36-byte push, the tag, then 32 bytes. */
inline constexpr size_t MINIMUM_WITNESS_COMMITMENT = 38;
inline constexpr std::array<unsigned char, 6> WITNESS_COMMITMENT_HEADER{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};

/** Index of the last witness commitment output of the first transaction; -1 when none. */
int FindWitnessCommitmentIndex(const CBlock& block);
/** The double SHA-256 of the block's witness merkle root (coinbase as zero) and the
 *  reserved value; the root's mutation flag is not looked at. */
uint256 ComputeWitnessCommitment(const CBlock& block, Span<const unsigned char> reserved_value);

/** Proof of work of the header (nothing when check_pow is false): "high-hash". */
bool CheckBlockHeader(const CBlockHeader& block, BlockValidationState& state, const Consensus::Params& params, bool check_pow = true);
/**
 * The context-free checks of a whole block, first failure ends them. Sets the block's
 * checked flag when both the proof of work and the merkle root were checked, after which
 * it succeeds at once; the caller serialises calls on one block object.
 */
bool CheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params, bool check_pow = true,
                bool check_merkle_root = true);
/** The witness commitment when one is expected and present; otherwise no witness data. */
bool CheckWitnessMalleation(const CBlock& block, bool expect_witness_commitment, BlockValidationState& state);
/** Whether a received block's transactions or witnesses differ from what it commits to. */
bool IsBlockMutated(const CBlock& block, bool check_witness_root);
/** Every header meets its own target; an empty list does. */
bool HasValidProofOfWork(const std::vector<CBlockHeader>& headers, const Consensus::Params& params);
/** The summed work the headers' bits claim. */
arith_uint256 CalculateClaimedHeadersWork(const std::vector<CBlockHeader>& headers);

/** The standard script flags of the pool that no block is held to (mask 1,962,442). */
inline constexpr uint32_t RELAY_ONLY_VERIFY_FLAGS =
    SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_MINIMALDATA | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS |
    SCRIPT_VERIFY_CLEANSTACK | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM | SCRIPT_VERIFY_MINIMALIF |
    SCRIPT_VERIFY_NULLFAIL | SCRIPT_VERIFY_WITNESS_PUBKEYTYPE | SCRIPT_VERIFY_CONST_SCRIPTCODE |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION | SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE;
static_assert(RELAY_ONLY_VERIFY_FLAGS == 1962442);

/**
 * Valid signatures seen before, as salted hashes of (signature hash, key, signature).
 * Look-ups share the lock, inserts take it alone; safe from any thread.
 */
class SignatureCache
{
public:
    explicit SignatureCache(size_t max_size_bytes);

    uint256 ComputeEntryECDSA(const uint256& hash, const std::vector<unsigned char>& sig, const CPubKey& pubkey) const;
    uint256 ComputeEntrySchnorr(const uint256& hash, Span<const unsigned char> sig, const XOnlyPubKey& pubkey) const;
    /** With erase, a found entry may be overwritten by a later insert. */
    bool Get(const uint256& entry, bool erase) const;
    void Set(const uint256& entry);

    //! For inspection by tests, while no other thread uses the cache.
    const CuckooCache& Entries() const NO_THREAD_SAFETY_ANALYSIS { return m_set; }

private:
    CSHA256 m_salted_hasher_ecdsa;
    CSHA256 m_salted_hasher_schnorr;
    mutable SharedMutex m_mutex;
    CuckooCache m_set GUARDED_BY(m_mutex);
};

/** The signature checker of validation: signatures found in the cache pass without being
 *  verified; with store, newly verified ones are added. */
class CachingTransactionSignatureChecker : public GenericTransactionSignatureChecker<CTransaction>
{
public:
    CachingTransactionSignatureChecker(const CTransaction* tx, unsigned int input, const CAmount& amount, bool store,
                                       SignatureCache& signature_cache, PrecomputedTransactionData& txdata)
        : GenericTransactionSignatureChecker<CTransaction>{tx, input, amount, txdata, MissingDataBehavior::ASSERT_FAIL},
          m_store{store}, m_signature_cache{signature_cache}
    {
    }

protected:
    bool VerifyECDSASignature(const std::vector<unsigned char>& sig, const CPubKey& pubkey, const uint256& sighash) const override;
    bool VerifySchnorrSignature(Span<const unsigned char> sig, const XOnlyPubKey& pubkey, const uint256& sighash) const override;

private:
    bool m_store;
    SignatureCache& m_signature_cache;
};

/**
 * One input's script check, for the script-check queue. The transaction, its
 * precomputed data and the signature cache must stay alive and unchanged until the
 * queue has run it.
 */
class CScriptCheck
{
public:
    CScriptCheck(const CTxOut& out_in, const CTransaction& tx, SignatureCache& signature_cache, unsigned int in, uint32_t flags,
                 bool store, PrecomputedTransactionData* txdata)
        : m_tx_out{out_in}, m_tx_to{&tx}, m_in{in}, m_flags{flags}, m_store{store}, m_txdata{txdata}, m_signature_cache{&signature_cache}
    {
    }
    CScriptCheck(CScriptCheck&&) = default;
    CScriptCheck& operator=(CScriptCheck&&) = default;
    CScriptCheck(const CScriptCheck&) = delete;
    CScriptCheck& operator=(const CScriptCheck&) = delete;

    bool operator()();
    ScriptError GetScriptError() const { return m_error; }

private:
    CTxOut m_tx_out;
    const CTransaction* m_tx_to;
    unsigned int m_in;
    uint32_t m_flags;
    bool m_store;
    ScriptError m_error{SCRIPT_ERR_UNKNOWN_ERROR};
    PrecomputedTransactionData* m_txdata;
    SignatureCache* m_signature_cache;
};

/** The script execution cache (whole transactions whose inputs passed under a flag set)
 *  and the signature cache. The former has no lock: its users hold cs_main. */
class ValidationCache
{
private:
    //! SHA-256 state after 64 salt bytes.
    CSHA256 m_script_execution_cache_hasher;

public:
    SignatureCache m_signature_cache;
    CuckooCache m_script_execution_cache;

    ValidationCache(size_t script_execution_cache_bytes, size_t signature_cache_bytes);
    ValidationCache(const ValidationCache&) = delete;
    ValidationCache& operator=(const ValidationCache&) = delete;

    /** The script execution cache's entry of a transaction (by witness hash) and flags. */
    uint256 ScriptExecutionEntry(const CTransaction& tx, uint32_t flags) const;
};

/**
 * The input scripts of a transaction whose spent coins the view holds (cs_main). With a
 * checks list one check per input is appended and nothing runs; otherwise they run here.
 * cache_sig_store adds verified signatures to the signature cache; cache_full_script_store
 * adds the transaction to the script execution cache after an inline success, and
 * without it a hit there is marked for reuse.
 */
bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs, uint32_t flags,
                       bool cache_sig_store, bool cache_full_script_store, PrecomputedTransactionData& txdata,
                       ValidationCache& validation_cache, std::vector<CScriptCheck>* checks = nullptr);

struct ChainTxData;
class ChainstateManager;
class CTxMemPool;
struct MempoolAcceptResult;

/** The outcome of undoing a block in a view. */
enum DisconnectOutcome {
    DISCONNECT_CLEAN = 0,        //!< undone, every check matched
    DISCONNECT_INCONSISTENT = 1,  //!< undone, but an output differed or a restore overwrote a coin
    DISCONNECT_ERROR = 2,        //!< not undone; the view is in an undefined state
};

/** Spends the inputs of a non-coinbase transaction into `txundo` and adds its outputs at
 *  `height`. Every spent coin must be in the view. */
void UpdateCoins(const CTransaction& tx, CCoinsViewCache& inputs, CTxUndo& txundo, int height);

/** Puts an undo coin back at `out`: unclean when it overwrites an unspent coin, failed when
 *  a coin of height 0 has no unspent sibling to take its height from. */
DisconnectOutcome RestoreCoinFromUndo(Coin&& undo, CCoinsViewCache& view, const COutPoint& out);

/**
 * How far the chain at the block is towards the present, between 0 and 1, estimated from
 * the chain's transaction statistics and the real clock. Null gives 0.
 */
double GuessVerificationProgress(const ChainTxData& data, const CBlockIndex* pindex);

/** How full a coins cache is against its budget. */
enum class CoinsCacheSizeState {
    OK = 0,       //!< below the large threshold
    LARGE = 1,    //!< within 10% (at most 10 MiB) of the budget
    CRITICAL = 2, //!< over the budget
};

/** How much a flush writes; see Chainstate::FlushStateToDisk. */
enum class FlushStateMode : uint32_t {
    PRUNE_ONLY = 0, //!< only what pruning needs
    WHEN_FULL = 1,  //!< when the coins cache is over its budget
    SCHEDULED = 2,  //!< when the cache is large or an interval has passed
    FORCED = 3,     //!< everything, and the coins cache is emptied
};

/** The blocks one pass of activation connected, in order, for the events raised after it. */
class ConnectTrace
{
public:
    struct Entry {
        CBlockIndex* pindex{nullptr};
        std::shared_ptr<const CBlock> pblock;
    };

    ConnectTrace() : m_blocks_connected(1) {}
    void BlockConnected(CBlockIndex* pindex, std::shared_ptr<const CBlock> pblock);
    /** The connected blocks; the trace is spent afterwards. */
    std::vector<Entry>& GetBlocksConnected();

private:
    //! The last entry is always empty until GetBlocksConnected.
    std::vector<Entry> m_blocks_connected;
};

/** The hash of the newest active tip; waiters on the condition variable learn of changes. */
extern Mutex g_best_block_mutex;
extern std::condition_variable g_best_block_cv;
extern uint256 g_best_block GUARDED_BY(g_best_block_mutex);

/** The coins views of a chainstate: the database, a view over it that makes read errors
 *  fatal, and the in-memory cache over that (made later, when its size is known). */
class CoinsViews
{
public:
    CoinsViews(DBParams db_params, CoinsViewOptions options);

    CCoinsViewDB m_dbview;
    CCoinsViewErrorCatcher m_catcherview;
    std::unique_ptr<CCoinsViewCache> m_cacheview;
};

/**
 * One view of the chain: the active chain, its coins views, the candidate tips and the
 * pool kept in step with it. Guarded fields need cs_main.
 */
class Chainstate
{
public:
    Chainstate(CTxMemPool* mempool, node::BlockManager& blockman, ChainstateManager& chainman,
               std::optional<uint256> from_snapshot_blockhash = std::nullopt);

    //! Held for the whole of best-chain activation and invalidation, before cs_main.
    Mutex m_activation_mutex ACQUIRED_BEFORE(::cs_main);
    CTxMemPool* m_mempool;
    std::unique_ptr<CoinsViews> m_coins_views;
    bool m_disabled{false};
    mutable const CBlockIndex* m_snapshot_base{nullptr};
    node::BlockManager& m_blockman;
    ChainstateManager& m_chainman;
    CChain m_chain;
    const std::optional<uint256> m_from_snapshot_blockhash;
    std::set<CBlockIndex*, node::CBlockIndexWorkComparator> setBlockIndexCandidates GUARDED_BY(::cs_main);
    size_t m_coinsdb_cache_bytes{0};
    size_t m_coinstip_cache_bytes{0};
    std::chrono::steady_clock::time_point m_last_write_time{};
    std::chrono::steady_clock::time_point m_last_flush_time{};

    /** Opens the coins database under the data directory ("_snapshot" appended for a
     *  snapshot chainstate; an absolute name stands alone). */
    void InitCoinsDB(size_t cache_size_bytes, bool in_memory, bool should_wipe, fs::path leveldb_name = "chainstate");
    /** Makes (or replaces) the in-memory cache over the database; needs InitCoinsDB. */
    void InitCoinsCache(size_t cache_size_bytes);
    bool CanFlushToDisk() const { return m_coins_views && m_coins_views->m_cacheview; }
    void ResetCoinsViews() { m_coins_views.reset(); }
    bool HasCoinsViews() const { return m_coins_views != nullptr; }

    CCoinsViewCache& CoinsTip()
    {
        assert(m_coins_views && m_coins_views->m_cacheview);
        return *m_coins_views->m_cacheview;
    }
    CCoinsViewDB& CoinsDB() { return m_coins_views->m_dbview; }
    CCoinsViewErrorCatcher& CoinsErrorCatcher() { return m_coins_views->m_catcherview; }
    CTxMemPool* GetMempool() { return m_mempool; }
    /** The pool's lock, null without a pool. */
    RecursiveMutex* MempoolMutex() const LOCK_RETURNED(m_mempool->cs) { return m_mempool ? &m_mempool->cs : nullptr; }

    /** Normal with one usable chainstate; else assumed-valid for the active one. cs_main. */
    ChainstateRole GetRole() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The snapshot's base entry, looked up once; null for the fully validated chainstate. */
    const CBlockIndex* SnapshotBase() const;
    /** Closes the snapshot chainstate's on-disk coins database and moves its directory
     *  aside with the suffix "_INVALID". cs_main. */
    util::Result<void> InvalidateCoinsDBOnDisk() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** "Chainstate [ibd] @ height 5 (hash)", "snapshot" for a snapshot chainstate. cs_main. */
    std::string ToString() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /**
     * The checks of connecting a block to `view` (whose best block is the parent), and
     * the view's update: the block's own checks, duplicate outputs, inputs and fees,
     * sequence locks, signature-operation cost, scripts and the coinbase amount. Fills
     * `undo`. With just_check the proof of work and merkle root are not checked and
     * script results may enter the script execution cache; without it a stored block
     * that fails its commitments is reported as corruption. Writing the undo data and
     * the index is left to the caller. cs_main.
     */
    bool ConnectBlockChecks(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex, CCoinsViewCache& view,
                            CBlockUndo& undo, bool just_check) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /**
     * Applies the block to `view` (whose best block is the parent) with every check of
     * ConnectBlockChecks, then, unless just_check, writes its undo record, raises its entry
     * to fully valid and moves the view's best block to it. The tip is the caller's. cs_main.
     */
    bool ConnectBlock(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex, CCoinsViewCache& view,
                      bool just_check = false) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Stores the chain's genesis block and indexes it unless the index has it; false when
     *  writing it fails. Takes cs_main, which the caller may hold: the loader holds it across
     *  the whole load. */
    bool LoadGenesisBlock();
    /** Undoes the block in `view` from its stored undo record: the block's outputs go, the
     *  coins its inputs spent come back, the best block becomes the parent. cs_main. */
    DisconnectOutcome DisconnectBlock(const CBlock& block, const CBlockIndex* pindex, CCoinsViewCache& view) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** The coins cache against its budget plus what the pool leaves of its own. cs_main. */
    CoinsCacheSizeState GetCoinsCacheSizeState() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    CoinsCacheSizeState GetCoinsCacheSizeState(size_t max_coins_cache_size_bytes, size_t max_mempool_size_bytes) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    // Candidate tips and invalid chains; all need cs_main.
    /** Adds a candidate no worse than the tip (a background chainstate only below the
     *  snapshot base). */
    void TryAddBlockIndexCandidate(CBlockIndex* pindex) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The best candidate whose branch down to the chain has data and no failure; the
     *  others met on the way are dropped (descendants of failures marked, those waiting
     *  for data parked with the block manager). */
    CBlockIndex* FindMostWorkChain() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Drops the candidates worse than the tip. */
    void PruneBlockIndexCandidates() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Marks a block failed for good (not for a commitment mismatch) and reports its chain. */
    void InvalidBlockFound(CBlockIndex* pindex, const BlockValidationState& state) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void InvalidChainFound(CBlockIndex* pindex_new) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Sets or clears the warning of an invalid chain six blocks' work ahead of the tip. */
    void CheckForkWarningConditions() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Clears the failure flags of the block, its descendants and its ancestors, and
     *  offers the descendants as candidates again; activation follows. cs_main. */
    void ResetBlockFailureFlags(CBlockIndex* pindex) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    // Best-chain activation.
    /**
     * Moves the tip to the most-work valid candidate, one block per release of cs_main when
     * the chain only grows. False only for a system error or a disabled chainstate, never
     * for an invalid block. `block`, when its hash is on the way, saves reading it back.
     * Called without cs_main.
     */
    bool ActivateBestChain(BlockValidationState& state, std::shared_ptr<const CBlock> block = {})
        LOCKS_EXCLUDED(::cs_main, m_activation_mutex);
    /** Disconnects to the fork with the target and connects towards it in batches of 32 until
     *  the tip has more work than before. cs_main and the pool's lock. */
    bool ActivateBestChainStep(BlockValidationState& state, CBlockIndex* pindex_most_work, const std::shared_ptr<const CBlock>& block,
                               bool& invalid_found, ConnectTrace& trace) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_mempool->cs);
    /** Connects the child of the tip. cs_main and the pool's lock. */
    bool ConnectTip(BlockValidationState& state, CBlockIndex* pindex_new, const std::shared_ptr<const CBlock>& block,
                    ConnectTrace& trace, DisconnectedBlockTransactions& disconnectpool) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_mempool->cs);
    /** Disconnects the tip; its transactions go to `disconnectpool` when given and there is a
     *  pool. cs_main and the pool's lock. */
    bool DisconnectTip(BlockValidationState& state, DisconnectedBlockTransactions* disconnectpool) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_mempool->cs);
    /** The bookkeeping of a new tip: best-block waiters, unknown-rule warnings, the log line. */
    void UpdateTip(const CBlockIndex* pindex_new) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Lets the pool take back what a reorganisation disconnected, or drops it. cs_main and
     *  the pool's lock. */
    void MaybeUpdateMempoolForReorg(DisconnectedBlockTransactions& disconnectpool, bool add_to_mempool) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_mempool->cs);
    /** Prefers the block over other tips of equal work; activation follows. No cs_main. */
    bool PreciousBlock(BlockValidationState& state, CBlockIndex* pindex) LOCKS_EXCLUDED(::cs_main);
    /** Disconnects back below the block and marks it failed; false for the genesis block or a
     *  system error. No cs_main. */
    bool InvalidateBlock(BlockValidationState& state, CBlockIndex* pindex) LOCKS_EXCLUDED(::cs_main, m_activation_mutex);

    // Flushing and cache sizing; the flushes take cs_main themselves.
    /**
     * Writes block and undo files, the block index, pruned-file removals and the coins, in
     * that order, as much as the mode asks. False only after a fatal error (state in error).
     */
    bool FlushStateToDisk(BlockValidationState& state, FlushStateMode mode, int manual_prune_height = 0);
    /** Writes everything and empties the coins cache; a failure is only logged. */
    void ForceFlushStateToDisk();
    /** A prune pass now, and what it needs written. */
    void PruneAndFlush();
    /** New budgets for the coins cache and the database's cache; shrinking empties the cache. */
    bool ResizeCoinsCaches(size_t coinstip_size, size_t coinsdb_size) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    // Loading at start-up (validation_load.cpp).
    /** Brings a coins database whose last flush was cut off back to one best block, by
     *  its head-blocks record; false when that cannot be done. Takes cs_main, which the
     *  caller may hold: the loader holds it across the whole load. */
    bool ReplayBlocks();
    /** Applies the block's transactions to `inputs` without any check. cs_main. */
    bool RollforwardBlock(const CBlockIndex* pindex, CCoinsViewCache& inputs) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Makes the coins' best block the tip; false when it is not indexed. cs_main. */
    bool LoadChainTip() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Whether a block of the chain from the witness activation on lacks witness data. */
    bool NeedsRedownload() const;
    void ClearBlockIndexCandidates() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { setBlockIndexCandidates.clear(); }
    /** The highest locator entry on the active chain (or leading to its tip); else genesis. */
    const CBlockIndex* FindForkInGlobalIndex(const CBlockLocator& locator) const;
};

/** What MaybeCompleteSnapshotValidation found. */
enum class SnapshotValidationResult {
    VALIDATED = 0,             //!< the background chainstate reached the base with the expected hash
    SKIPPED = 1,               //!< nothing to compare (yet)
    MISSING_SNAPSHOT_DATA = 2, //!< the chain knows no snapshot at the base height
    STATS_FAILED = 3,          //!< the background coins could not be hashed, or hashing was interrupted
    HASH_MISMATCH = 4,
    BASE_BLOCK_MISMATCH = 5,   //!< the background chain holds another block at the base height
};

/**
 * The root object of validation: the block manager, the chainstates and the options and
 * bookkeeping they share. Guarded fields need cs_main.
 */
class ChainstateManager
{
public:
    using Options = kernel::ChainstateManagerOpts;

    /** Completes the options with the chain's defaults for the absent values. */
    ChainstateManager(const util::SignalInterrupt& interrupt, Options options, node::BlockManager::Options blockman_options);

    const CChainParams& GetParams() const { return m_options.chain_params; }
    const Consensus::Params& GetConsensus() const;
    kernel::Notifications& GetNotifications() const { return m_options.kernel_notifications; }
    const arith_uint256& MinimumChainWork() const;
    const uint256& AssumedValidBlock() const;

    /** Creates the fully validated chainstate and makes it active; none may exist yet. cs_main. */
    Chainstate& InitializeChainstate(CTxMemPool* mempool) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Drops both chainstates; a load can then start again. */
    void ResetChainstates();
    Chainstate& ActiveChainstate() const;
    CChain& ActiveChain() const { return ActiveChainstate().m_chain; }
    int ActiveHeight() const { return ActiveChain().Height(); }
    CBlockIndex* ActiveTip() const { return ActiveChain().Tip(); }
    /** The usable chainstates, the fully validated one first. */
    std::vector<Chainstate*> GetAll();
    bool IsSnapshotActive() const;
    Chainstate& GetChainstateForIndexing();
    static bool IsUsable(const Chainstate* cs) { return cs && !cs->m_disabled; }
    /** The active chainstate's snapshot base, or null. */
    const CBlockIndex* GetSnapshotBaseBlock() const;
    /** Both chainstates exist and the fully validated one has been retired. */
    bool IsSnapshotValidated() const { return m_ibd_chainstate && m_snapshot_chainstate && m_ibd_chainstate->m_disabled; }

    // Unspent-output snapshots (validation_snapshot.cpp).
    /**
     * Loads the coins of the file (positioned after its header) into a new snapshot
     * chainstate, checks them against the chain's known snapshots and makes it the active
     * chainstate; the fully validated one continues in the background. Takes cs_main in
     * short sections; the caller must not hold it.
     */
    util::Result<CBlockIndex*> ActivateSnapshot(AutoFile& coins_file, const node::SnapshotMetadata& metadata, bool in_memory)
        LOCKS_EXCLUDED(::cs_main);
    /** Finds a snapshot chainstate left on disk by an earlier run and installs it. cs_main. */
    bool DetectSnapshotChainstate() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Installs a snapshot chainstate over `base_blockhash` as the active one; its coins
     *  views are made afterwards. cs_main. */
    Chainstate& ActivateExistingSnapshot(uint256 base_blockhash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Compares the background chainstate with the snapshot once it reaches the base. cs_main. */
    SnapshotValidationResult MaybeCompleteSnapshotValidation() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Deletes the snapshot chainstate and its directory, leaving the fully validated one
     *  active; false when the directory could not be removed. cs_main. */
    bool DeleteSnapshotChainstate() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** After a validated snapshot: drops both chainstates and makes the snapshot directory
     *  the only chainstate directory. False when there is nothing to do. cs_main. */
    bool ValidatedSnapshotCleanup() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** True while catching up; once false it stays false for the life of the process. */
    bool IsInitialBlockDownload() const;

    /** Whether this call of CheckBlockIndex walks the tree: 1 in check_block_index. */
    bool ShouldCheckBlockIndex() const;
    /** The self-test of the block tree, when ShouldCheckBlockIndex says so. */
    void CheckBlockIndex();

    /**
     * Adds a header to the block index after its checks (cs_main). A known valid header
     * is accepted again without checks; without min_pow_checked a new one is refused.
     */
    bool AcceptBlockHeader(const CBlockHeader& block, BlockValidationState& state, CBlockIndex** ppindex, bool min_pow_checked)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Accepts the headers in order, stopping at the first refused one; reports a new best
     *  header. Called without cs_main. */
    bool ProcessNewBlockHeaders(const std::vector<CBlockHeader>& headers, bool min_pow_checked, BlockValidationState& state,
                                const CBlockIndex** ppindex = nullptr) LOCKS_EXCLUDED(::cs_main);
    /** Reports the best header through headerTip when it changed; true then. */
    bool NotifyHeaderTip();
    /** AcceptToMemoryPool on the active chainstate at the node time, then the pool's
     *  self-check; "no-mempool" without a pool. Takes cs_main again, recursively: callers
     *  that must see the chain unchanged around it (a broadcast) hold it over the call. */
    MempoolAcceptResult ProcessTransaction(const CTransactionRef& tx, bool test_accept = false);

    // Loading and import (validation_load.cpp).
    /** Loads the block index and derives the candidates, the best header and the most-work
     *  invalid block; true at once during a reindex. cs_main. */
    bool LoadBlockIndex();
    /**
     * Stores and accepts every framed block of the file (its ownership stays with the
     * caller). A reindex gives `dbp` (filled with each block's position) and the map of
     * blocks waiting for their parent; -loadblock gives neither. Without cs_main.
     */
    void LoadExternalBlockFile(AutoFile& file_in, FlatFilePos* dbp = nullptr,
                               std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent = nullptr) LOCKS_EXCLUDED(::cs_main);
    /** The heights whose block files this chainstate lets go, both inclusive: none below
     *  288 blocks under its tip, none at or below a snapshot base it builds on. cs_main. */
    std::pair<int, int> GetPruneRange(const Chainstate& chainstate, int last_height_can_prune) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Records a stored block's data position and, once its ancestors' transactions are
     *  all known, gives it and the blocks waiting on it their counts and sequence numbers
     *  and offers them as candidate tips. cs_main. */
    void ReceivedBlockTransactions(const CBlock& block, CBlockIndex* pindex_new, const FlatFilePos& pos) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Reports header pre-synchronisation, at most every 250 ms and only below the chain's
     *  minimum work. Called without cs_main. */
    void ReportHeadersPresync(const arith_uint256& work, int64_t height, int64_t timestamp) LOCKS_EXCLUDED(::cs_main);
    /**
     * Stores a block whose header passes (with cs_main): a block already stored, or an
     * unrequested one that could not soon extend the best chain, is accepted without being
     * written. `dbp` is a known position in the block files (import). A block that fails
     * its checks is marked failed, unless it was only mutated.
     */
    bool AcceptBlock(const std::shared_ptr<const CBlock>& block, BlockValidationState& state, CBlockIndex** ppindex, bool requested,
                     const FlatFilePos* dbp, bool* new_block, bool min_pow_checked) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /**
     * Checks, stores and activates a block. True also for a block not stored under the rules
     * for unrequested blocks, and for one found invalid while connecting (BlockChecked tells).
     * `force_processing`: the block was asked for. Called without cs_main.
     */
    bool ProcessNewBlock(const std::shared_ptr<const CBlock>& block, bool force_processing, bool min_pow_checked, bool* new_block)
        LOCKS_EXCLUDED(::cs_main);
    /** Splits the cache budgets between the usable chainstates. cs_main. */
    void MaybeRebalanceCaches() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /**
     * Adds a witness commitment output (reserved value of zeros) when the block has none,
     * then UpdateUncommittedBlockStructures. Returns the added output's script, or nothing
     * when a commitment was there.
     */
    std::vector<unsigned char> GenerateCoinbaseCommitment(CBlock& block, const CBlockIndex* prev) const;
    /** Gives a committing coinbase without witness the zero reserved value, once segwit
     *  applies to the block. */
    void UpdateUncommittedBlockStructures(CBlock& block, const CBlockIndex* prev) const;

    std::unique_ptr<Chainstate> m_ibd_chainstate;
    std::unique_ptr<Chainstate> m_snapshot_chainstate;
    Chainstate* m_active_chainstate{nullptr};
    CBlockIndex* m_most_work_invalid{nullptr};
    CBlockIndex* m_notified_header{nullptr};
    std::chrono::steady_clock::time_point m_presync_report_time{};
    //! Parallel script verification of block connection; batches of 128.
    CheckQueue<CScriptCheck> m_script_check_workers;
    const util::SignalInterrupt& m_interrupt;
    const Options m_options;
    node::BlockManager m_blockman;
    //! Deployment states for assembled blocks' versions and the unknown-rule warnings;
    //! thread-safe on its own.
    mutable VersionBitsCache m_versionbitscache;
    ValidationCache m_validation_caches;
    mutable std::atomic<bool> m_left_ibd{false};
    int32_t m_next_block_sequence{1};
    int32_t m_precious_sequence{-1};
    arith_uint256 m_precious_work{0};
    std::set<CBlockIndex*> m_invalid_blocks;
    //! Blocks that passed the first checks of connecting, the genesis included; cs_main.
    int64_t num_blocks_total GUARDED_BY(::cs_main){0};
    //! The most-work header known, valid or not yet checked; cs_main.
    CBlockIndex* m_best_header{nullptr};
    //! The start-up's block import, index start and pool load; shutdown joins it.
    std::thread m_thread_load;
    //! Run once, without cs_main, when background validation of a snapshot completes.
    std::function<void()> snapshot_download_completed;
    //! The budgets the chainstates' coins caches and databases share.
    size_t m_total_coinstip_cache{0};
    size_t m_total_coinsdb_cache{0};
    //! One cache per version bit for the unknown-rule warnings.
    std::array<ThresholdStateCache, VERSIONBITS_NUM_BITS> m_unknown_bit_caches;
    //! Accumulated times of block connection, for the bench log; cs_main.
    std::chrono::steady_clock::duration m_bench_connect_total{};
    std::chrono::steady_clock::duration m_bench_flush{};
    std::chrono::steady_clock::duration m_bench_chainstate{};
    std::chrono::steady_clock::duration m_bench_post_connect{};
    std::chrono::steady_clock::duration m_bench_total{};

private:
    /** Reads the coins into the new chainstate's cache and checks their hash; the
     *  chainstate is reachable from no other thread yet. */
    util::Result<void> PopulateAndValidateSnapshot(Chainstate& snapshot_chainstate, AutoFile& coins_file,
                                                   const node::SnapshotMetadata& metadata);
    /** Undoes a failed activation (cs_main): caches back, snapshot directory removed. */
    util::Error AbandonSnapshotLoad(std::unique_ptr<Chainstate>& snapshot_chainstate, const bilingual_str& reason) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Disables the snapshot chainstate after a failed comparison and stops the node. cs_main. */
    void InvalidateSnapshot(int tip_height, int base_height) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
};

/**
 * Whether the block would be valid on the chainstate's tip (its parent, cs_main): every
 * check of acceptance and connecting on a scratch view. Nothing is stored.
 */
bool TestBlockValidity(BlockValidationState& state, const CChainParams& chainparams, Chainstate& chainstate, const CBlock& block,
                       CBlockIndex* pindex_prev, bool check_pow = true, bool check_merkle_root = true) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** A manual prune up to `height` (of the prune command); a failure is only logged. */
void PruneBlockFilesManual(Chainstate& active_chainstate, int height);

/** Checks of a header against its parent (not null): bits, checkpoint, times, version. */
bool ContextualCheckBlockHeader(const CBlockHeader& block, BlockValidationState& state, node::BlockManager& blockman,
                                const ChainstateManager& chainman, const CBlockIndex* prev);
/** Checks of a block's body against its parent (null only for the genesis block). */
bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, const ChainstateManager& chainman, const CBlockIndex* prev);
/** The script verification flags of the block's scripts. */
uint32_t GetBlockScriptFlags(const CBlockIndex& block_index, const ChainstateManager& chainman);

/** The new coins a block at this height may create besides fees. */
CAmount GetBlockSubsidy(int height, const Consensus::Params& params);

/** The two old blocks exempt from the duplicate-coinbase test of connecting. */
bool IsVIP30Repeat(const CBlockIndex& block_index);
/** The two old blocks whose coinbase outputs were overwritten by duplicates. */
bool IsVIP30Unspendable(const CBlockIndex& block_index);

/** The levels of the start-up block verification, for the help of -checklevel (joined
 *  with ", ") and of verifychain (joined with "\n"). */
inline constexpr std::array<std::string_view, 6> CHECKLEVEL_DOC{
    "level 0 reads the blocks from disk",
    "level 1 verifies block validity",
    "level 2 verifies undo data",
    "level 3 checks disconnection of tip blocks",
    "level 4 tries to reconnect the blocks",
    "each level includes the checks of the previous levels",
};

/** File in a snapshot chainstate's directory that records its base block hash. */
inline const fs::path SNAPSHOT_BLOCKHASH_FILENAME{"base_blockhash"};

/**
 * Removes a closed coins database directory; in snapshot mode its base-blockhash file goes
 * first. True only when the directory is gone. cs_main.
 */
bool DeleteCoinsDBFromDisk(const fs::path& db_path, bool is_snapshot);

namespace node {
/** Records the snapshot chainstate's base block hash (32 bytes, no header) in its on-disk
 *  coins directory; false when the file cannot be written. */
bool WriteSnapshotBaseBlockhash(Chainstate& snapshotcs);
/** The base block hash recorded in a snapshot chainstate directory; nothing (logged why)
 *  when there is none. A file shorter than a hash throws the stream's end-of-file error. */
std::optional<uint256> ReadSnapshotBaseBlockhash(const fs::path& chaindir);
/** The snapshot chainstate directory under the data directory, when anything has that name. */
std::optional<fs::path> FindSnapshotChainstateDir(const fs::path& data_dir);

/**
 * Brings stored blocks into the index and the chain at start-up: re-reads every block file
 * when a reindex is pending, then the -loadblock files in order (as plain bytes), then
 * activates every chainstate's best chain. m_importing is set throughout.
 */
void ImportBlocks(ChainstateManager& chainman, std::vector<fs::path> import_files);
} // namespace node

/**
 * Writes the line (info level, no category) with which a chainstate reports a new tip:
 * prefix and operation name, then hash, height, version, log2 of the chain work, chain
 * transaction count, block time, progress, the coins cache in MiB and its coin count,
 * and the warnings (untranslated, joined with ", ") when there are any.
 */
void LogTipUpdate(std::string_view prefix, std::string_view func_name, const CBlockIndex& tip, double progress,
                  size_t coins_cache_bytes, size_t coins_cache_count, const std::vector<bilingual_str>& warnings);

/** A version bit that blocks signal and this node does not know, locked in or active. */
struct UnknownRuleWarning {
    int bit;
    ThresholdState state;
    //! "Unknown new rules activated (versionbit %i)"
    bilingual_str text;
};

/**
 * The unknown version bits (0 to 28, in order) that are locked in or active for the
 * block after tip, each evaluated with its own cache. The tip update asks this outside
 * initial block download: active bits become node warnings, locked-in ones go into its
 * log line.
 */
std::vector<UnknownRuleWarning> CheckUnknownRules(const CBlockIndex* tip, const Consensus::Params& params,
                                                  VersionBitsCache& versionbitscache,
                                                  std::array<ThresholdStateCache, VERSIONBITS_NUM_BITS>& warning_caches);

/** Ends a walk over the coins when shutdown is requested during snapshot hashing. */
class StopHashingException : public std::exception
{
public:
    const char* what() const noexcept override { return "ComputeUTXOStats interrupted."; }
};

/** The interruption point of snapshot UTXO hashing: throws StopHashingException once the
 *  interrupt is set. Only reads the flag, so another thread may set it at any time. */
class SnapshotHashingInterruption
{
public:
    explicit SnapshotHashingInterruption(const util::SignalInterrupt& interrupt) : m_interrupt{interrupt} {}
    void operator()() const
    {
        if (m_interrupt) throw StopHashingException();
    }

private:
    const util::SignalInterrupt& m_interrupt;
};

// ---- Memory pool admission, packages, lock points at the tip (validation_mempool.cpp) ----

struct LockPoints;
class CTxMemPoolEntry;

/** The script flags a pool transaction is held to: bits 0 to 20 except SIGPUSHONLY. */
inline constexpr uint32_t STANDARD_SCRIPT_VERIFY_FLAGS{0x1FFFDF};
static_assert((STANDARD_SCRIPT_VERIFY_FLAGS & SCRIPT_VERIFY_SIGPUSHONLY) == 0);
/** The largest signature-operation cost of a standard transaction. */
inline constexpr int64_t MAX_STANDARD_TX_SIGOPS_COST{MAX_BLOCK_SIGOPS_COST / 5};
/** Smaller transactions without witness could be mistaken for inner merkle nodes. */
inline constexpr unsigned int MIN_STANDARD_TX_NONWITNESS_SIZE{65};
/** The size bound of a carve-out child, and what it adds to the descendant size limit. */
inline constexpr int64_t EXTRA_DESCENDANT_TX_SIZE_LIMIT{10000};
/** A tip older than this (seconds) is not current for fee estimation. */
inline constexpr int64_t MAX_FEE_ESTIMATION_TIP_AGE{3 * 60 * 60};

/** The verdict on one transaction offered to the pool; built only by its factories. */
struct MempoolAcceptResult {
    enum class ResultType {
        VALID = 0,          //!< accepted, or would be in test-accept mode
        INVALID = 1,        //!< rejected; m_state says why
        MEMPOOL_ENTRY = 2,  //!< the same wtxid is in the pool
        OTHER_WITNESS = 3,  //!< the same txid with another witness is in the pool
    };
    const ResultType m_result_type;
    const TxValidationState m_state;
    const std::list<CTransactionRef> m_replaced_transactions;
    const std::optional<int64_t> m_vsize;
    const std::optional<CAmount> m_base_fees;
    const std::optional<CFeeRate> m_effective_feerate;
    const std::optional<std::vector<Wtxid>> m_wtxids_fee_calculations;
    const std::optional<uint256> m_other_wtxid;

    static MempoolAcceptResult Failure(TxValidationState state) { return MempoolAcceptResult(std::move(state)); }
    static MempoolAcceptResult FeeRateFailure(TxValidationState state, CFeeRate effective_feerate, const std::vector<Wtxid>& wtxids)
    {
        return MempoolAcceptResult(std::move(state), effective_feerate, wtxids);
    }
    static MempoolAcceptResult Success(std::list<CTransactionRef>&& replaced, int64_t vsize, CAmount fees, CFeeRate effective_feerate,
                                       const std::vector<Wtxid>& wtxids)
    {
        return MempoolAcceptResult(std::move(replaced), vsize, fees, effective_feerate, wtxids);
    }
    static MempoolAcceptResult AlreadyInPool(int64_t vsize, CAmount fees) { return MempoolAcceptResult(vsize, fees); }
    static MempoolAcceptResult AlreadyInPoolOtherWitness(const uint256& other_wtxid) { return MempoolAcceptResult(other_wtxid); }

private:
    explicit MempoolAcceptResult(TxValidationState state) : m_result_type{ResultType::INVALID}, m_state{std::move(state)} {}
    MempoolAcceptResult(TxValidationState state, CFeeRate feerate, const std::vector<Wtxid>& wtxids)
        : m_result_type{ResultType::INVALID}, m_state{std::move(state)}, m_effective_feerate{feerate}, m_wtxids_fee_calculations{wtxids}
    {
    }
    MempoolAcceptResult(std::list<CTransactionRef>&& replaced, int64_t vsize, CAmount fees, CFeeRate feerate, const std::vector<Wtxid>& wtxids)
        : m_result_type{ResultType::VALID}, m_replaced_transactions{std::move(replaced)}, m_vsize{vsize}, m_base_fees{fees},
          m_effective_feerate{feerate}, m_wtxids_fee_calculations{wtxids}
    {
    }
    MempoolAcceptResult(int64_t vsize, CAmount fees) : m_result_type{ResultType::MEMPOOL_ENTRY}, m_vsize{vsize}, m_base_fees{fees} {}
    explicit MempoolAcceptResult(const uint256& other_wtxid) : m_result_type{ResultType::OTHER_WITNESS}, m_other_wtxid{other_wtxid} {}
};

/** The verdict on a package: its own state and one result per transaction looked at. */
struct PackageMempoolAcceptResult {
    PackageValidationState m_state;
    std::map<uint256, MempoolAcceptResult> m_tx_results;

    PackageMempoolAcceptResult(PackageValidationState state, std::map<uint256, MempoolAcceptResult>&& results)
        : m_state{std::move(state)}, m_tx_results{std::move(results)}
    {
    }
    PackageMempoolAcceptResult(const uint256& wtxid, const MempoolAcceptResult& result) : m_tx_results{{wtxid, result}} {}
};

/**
 * Evaluates tx for the chainstate's pool (which must exist) and adds it unless test_accept.
 * A rejection uncaches the coins only this attempt brought into the coins tip. cs_main.
 */
MempoolAcceptResult AcceptToMemoryPool(Chainstate& active_chainstate, const CTransactionRef& tx, int64_t accept_time,
                                       bool bypass_limits, bool test_accept);

/**
 * A package for the chainstate's pool: test_accept evaluates any well-formed package as
 * one group; otherwise it must be a child with its unconfirmed parents, each tried alone
 * first. client_maxfeerate applies only when submitting. cs_main.
 */
PackageMempoolAcceptResult ProcessNewPackage(Chainstate& active_chainstate, CTxMemPool& pool, const Package& txns,
                                             bool test_accept, const std::optional<CFeeRate>& client_maxfeerate);

/** Whether the chainstate is recent enough for fee estimation to learn from it. cs_main. */
bool IsTipCurrentForFees(Chainstate& active_chainstate);

/** Whether tx may go into the block after tip by its absolute lock time. */
bool CheckFinalTxAtTip(const CBlockIndex& tip, const CTransaction& tx);

/** The relative-lock evaluation of tx for the block after tip (not null) over the view's
 *  coins; nothing when a coin is missing. Pool coins count as confirmed in that block. */
std::optional<LockPoints> CalculateLockPointsAtTip(CBlockIndex* tip, const CCoinsView& coins_view, const CTransaction& tx);

/** Whether the block after tip (not null) may hold a transaction with these lock points. */
bool CheckSequenceLocksAtTip(CBlockIndex* tip, const LockPoints& lock_points);

/** Expires old entries, trims the pool to its size and uncaches the coins of what left.
 *  cs_main and the pool's lock. */
void LimitMempoolSize(CTxMemPool& pool, CCoinsViewCache& coins_cache);

/**
 * Judges a pool entry for the block after the active tip once a reorganisation is over:
 * true means the entry (with its descendants) must leave the pool. An entry it keeps has
 * its stale lock points replaced, so every survivor's lock points fit the active chain.
 * Needs cs_main and the pool's lock.
 */
class ReorgRemovalFilter
{
public:
    explicit ReorgRemovalFilter(Chainstate& chainstate) : m_chainstate{chainstate} {}
    bool operator()(const CTxMemPoolEntry& entry) const;

private:
    Chainstate& m_chainstate;
};

// ---- Block database verification (validation_load.cpp) ----

//! What a verification checks when not told otherwise, at start-up and in verifychain.
constexpr int DEFAULT_CHECKLEVEL{3};
constexpr int DEFAULT_CHECKBLOCKS{6};

/** The outcome of a verification run. */
enum class VerifyDBResult {
    VERIFY_OK = 0,
    BLOCK_DB_CORRUPT = 1,
    VERIFY_INTERRUPTED = 2,
    COINS_CHECKS_SKIPPED = 3, //!< levels 3 and 4 did not fit the cache budget
    BLOCK_DATA_MISSING = 4,   //!< stopped at a block without data
};

/** Re-reads the last blocks of the active chain at one of five levels; one run per object. */
class CVerifyDB
{
public:
    explicit CVerifyDB(kernel::Notifications& notifications);
    ~CVerifyDB();
    CVerifyDB(const CVerifyDB&) = delete;
    CVerifyDB& operator=(const CVerifyDB&) = delete;

    /** Checks never change `coinsview`: a scratch cache over it takes them. cs_main. */
    VerifyDBResult VerifyDB(Chainstate& chainstate, const Consensus::Params& consensus_params, CCoinsView& coinsview,
                            int check_level, int check_depth) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

private:
    kernel::Notifications& m_notifications;
};

#endif // VORLENT_VALIDATION_H
