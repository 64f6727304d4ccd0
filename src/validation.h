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
#include <node/blockstorage.h>
#include <kernel/chain.h>
#include <primitives/block.h>
#include <sync.h>
#include <undo.h>
#include <span.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <versionbits.h>

#include <array>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

class CBlockIndex;

/** The largest legacy signature-operation cost of a block (weighted). */
inline constexpr unsigned int MAX_BLOCK_SIGOPS_COST = 80000;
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

    //! For inspection by tests.
    const CuckooCache& Entries() const { return m_set; }

private:
    CSHA256 m_salted_hasher_ecdsa;
    CSHA256 m_salted_hasher_schnorr;
    mutable std::shared_mutex m_mutex;
    CuckooCache m_set;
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

    //! Held for the whole of best-chain activation and invalidation.
    std::mutex m_activation_mutex;
    CTxMemPool* m_mempool;
    std::unique_ptr<CoinsViews> m_coins_views;
    bool m_disabled{false};
    mutable const CBlockIndex* m_snapshot_base{nullptr};
    node::BlockManager& m_blockman;
    ChainstateManager& m_chainman;
    CChain m_chain;
    const std::optional<uint256> m_from_snapshot_blockhash;
    std::set<CBlockIndex*, node::CBlockIndexWorkComparator> setBlockIndexCandidates;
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

    /** Normal with one usable chainstate; else assumed-valid for the active one. cs_main. */
    ChainstateRole GetRole() const;
    /** The snapshot's base entry, looked up once; null for the fully validated chainstate. */
    const CBlockIndex* SnapshotBase() const;
    /** "Chainstate [ibd] @ height 5 (hash)", "snapshot" for a snapshot chainstate. cs_main. */
    std::string ToString();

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
                            CBlockUndo& undo, bool just_check);

    /**
     * Applies the block to `view` (whose best block is the parent) with every check of
     * ConnectBlockChecks, then, unless just_check, writes its undo record, raises its entry
     * to fully valid and moves the view's best block to it. The tip is the caller's. cs_main.
     */
    bool ConnectBlock(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex, CCoinsViewCache& view,
                      bool just_check = false);
    /** Stores the chain's genesis block and indexes it unless the index has it; false when
     *  writing it fails. Takes cs_main. */
    bool LoadGenesisBlock();
    /** Undoes the block in `view` from its stored undo record: the block's outputs go, the
     *  coins its inputs spent come back, the best block becomes the parent. cs_main. */
    DisconnectOutcome DisconnectBlock(const CBlock& block, const CBlockIndex* pindex, CCoinsViewCache& view);

    /** The coins cache against its budget plus what the pool leaves of its own. cs_main. */
    CoinsCacheSizeState GetCoinsCacheSizeState();
    CoinsCacheSizeState GetCoinsCacheSizeState(size_t max_coins_cache_size_bytes, size_t max_mempool_size_bytes);

    // Candidate tips and invalid chains; all need cs_main.
    /** Adds a candidate no worse than the tip (a background chainstate only below the
     *  snapshot base). */
    void TryAddBlockIndexCandidate(CBlockIndex* pindex);
    /** The best candidate whose branch down to the chain has data and no failure; the
     *  others met on the way are dropped (descendants of failures marked, those waiting
     *  for data parked with the block manager). */
    CBlockIndex* FindMostWorkChain();
    /** Drops the candidates worse than the tip. */
    void PruneBlockIndexCandidates();
    /** Marks a block failed for good (not for a commitment mismatch) and reports its chain. */
    void InvalidBlockFound(CBlockIndex* pindex, const BlockValidationState& state);
    void InvalidChainFound(CBlockIndex* pindex_new);
    /** Sets or clears the warning of an invalid chain six blocks' work ahead of the tip. */
    void CheckForkWarningConditions();
    /** Clears the failure flags of the block, its descendants and its ancestors, and
     *  offers the descendants as candidates again; activation follows. cs_main. */
    void ResetBlockFailureFlags(CBlockIndex* pindex);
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
    Chainstate& InitializeChainstate(CTxMemPool* mempool);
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
    bool AcceptBlockHeader(const CBlockHeader& block, BlockValidationState& state, CBlockIndex** ppindex, bool min_pow_checked);
    /** Accepts the headers in order, stopping at the first refused one; reports a new best
     *  header. Called without cs_main. */
    bool ProcessNewBlockHeaders(const std::vector<CBlockHeader>& headers, bool min_pow_checked, BlockValidationState& state,
                                const CBlockIndex** ppindex = nullptr);
    /** Reports the best header through headerTip when it changed; true then. */
    bool NotifyHeaderTip();
    /** The heights whose block files this chainstate lets go, both inclusive: none below
     *  288 blocks under its tip, none at or below a snapshot base it builds on. cs_main. */
    std::pair<int, int> GetPruneRange(const Chainstate& chainstate, int last_height_can_prune) const;
    /** Records a stored block's data position and, once its ancestors' transactions are
     *  all known, gives it and the blocks waiting on it their counts and sequence numbers
     *  and offers them as candidate tips. cs_main. */
    void ReceivedBlockTransactions(const CBlock& block, CBlockIndex* pindex_new, const FlatFilePos& pos);
    /** Reports header pre-synchronisation, at most every 250 ms and only below the chain's
     *  minimum work. Called without cs_main. */
    void ReportHeadersPresync(const arith_uint256& work, int64_t height, int64_t timestamp);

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
    //! Versions of assembled blocks; thread-safe on its own.
    mutable VersionBitsCache m_versionbitscache;
    ValidationCache m_validation_caches;
    mutable std::atomic<bool> m_left_ibd{false};
    int32_t m_next_block_sequence{1};
    int32_t m_precious_sequence{-1};
    arith_uint256 m_precious_work{0};
    std::set<CBlockIndex*> m_invalid_blocks;
    //! Blocks that passed the first checks of connecting, the genesis included; cs_main.
    int64_t num_blocks_total{0};
    //! The most-work header known, valid or not yet checked; cs_main.
    CBlockIndex* m_best_header{nullptr};
};

/**
 * Whether the block would be valid on the chainstate's tip (its parent, cs_main): every
 * check of acceptance and connecting on a scratch view. Nothing is stored.
 */
bool TestBlockValidity(BlockValidationState& state, const CChainParams& chainparams, Chainstate& chainstate, const CBlock& block,
                       CBlockIndex* pindex_prev, bool check_pow = true, bool check_merkle_root = true);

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

#endif // VORLENT_VALIDATION_H
