/*
 * Brings the node's databases from disk to a usable state at startup and reports the result as an
 * outcome with a message. CalculateCacheSizes first splits the cache budget; LoadChainstate stores
 * the coins shares in the ChainstateManager, then opens the block index and each chainstate's
 * coins database under cs_main. A validated snapshot makes it clean up and run the same
 * initialization a second time. VerifyLoadedChainstate is meant for afterwards, since it reads the
 * tips and coins caches that loading sets up. The reindex marker is a file in the data directory,
 * written before a wipe so that a later start can tell that one was under way.
 */
#include <node/chainstate.h>

#include <arith_uint256.h>
#include <chain.h>
#include <coins.h>
#include <common/args.h>
#include <consensus/params.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <sync.h>
#include <threadsafety.h>
#include <tinyformat.h>
#include <txdb.h>
#include <uint256.h>
#include <util/fs_helpers.h>
#include <util/replace_file.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <limits>

namespace node {
namespace {
constexpr int64_t MIB{int64_t{1} << 20};
// Upper limits of the shares that CalculateCacheSizes hands out; whatever they hold back flows on
// to the coins cache in memory.
constexpr int64_t MAX_BLOCK_INDEX_DB_CACHE{2 * MIB};
constexpr int64_t MAX_TX_INDEX_CACHE{1024 * MIB};
constexpr int64_t MAX_FILTER_INDEX_CACHE{1024 * MIB};
constexpr int64_t MAX_COINS_DB_CACHE{8 * MIB};
//! A tip further ahead of the clock than this is taken for a wrong clock or bad data.
constexpr int64_t MAX_FUTURE_TIP_SECONDS{2 * 60 * 60};

// Opens the block index, then every chainstate on top of it, and returns at the first step that
// fails. The coins cache totals must be set and InitializeChainstate must have run before the
// call. LoadChainstate can call this twice in one start, so nothing here may rely on a fresh
// BlockManager.
ChainstateLoadResult CompleteChainstateInitialization(ChainstateManager& chainman, const CacheSizes& cache_sizes,
                                                      const ChainstateLoadOptions& options) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    AssertLockHeld(::cs_main);
    BlockManager& blockman{chainman.m_blockman};
    // The old database is destroyed before the new one is constructed. Assignment alone would
    // construct first, and on a second pass both would have the same directory open at once.
    blockman.m_index_db.reset();
    blockman.m_index_db = std::make_unique<kernel::BlockTreeDB>(DBParams{
        .path = chainman.m_options.datadir / "blocks" / "index",
        .cache_size = static_cast<size_t>(cache_sizes.block_index_db_bytes),
        .in_memory = options.block_index_in_memory,
        .wipe_existing = options.wipe_block_index,
        .obfuscate = false,
        .options = chainman.m_options.block_index_db_options});

    // The flag goes into the freshly wiped database, so it outlives this process. Clearing
    // m_files_indexed makes IsLoadingBlocks true and skips the genesis step further down.
    if (options.wipe_block_index) {
        blockman.m_index_db->WriteReindexing(true);
        blockman.m_files_indexed = false;
        if (options.prune) blockman.CleanupBlockRevFiles();
    }

    if (chainman.m_interrupt) return {ChainstateLoadOutcome::INTERRUPTED, {}};

    // An interrupt can also make the load return false, so it is checked again before the result
    // is called an error.
    if (!chainman.LoadBlockIndex()) {
        if (chainman.m_interrupt) return {ChainstateLoadOutcome::INTERRUPTED, {}};
        return {ChainstateLoadOutcome::FAILURE, TranslatedText("Error loading block database")};
    }

    // An empty index is accepted, as on a first start or after a wipe. An index with entries but
    // without this network's genesis block belongs to another chain.
    if (!blockman.m_block_index.empty() && !blockman.LookupBlockIndex(chainman.GetConsensus().hashGenesisBlock)) {
        return {ChainstateLoadOutcome::INCOMPATIBLE_DATABASE,
                TranslatedText("Incorrect or no genesis block found. Wrong datadir for network?")};
    }

    if (blockman.m_have_pruned && !options.prune) {
        return {ChainstateLoadOutcome::FAILURE, TranslatedText("You need to rebuild the database using -reindex to go back to unpruned "
                                                               "mode.  This will redownload the entire blockchain")};
    }

    // While block files still wait to be indexed, as after a wipe, no genesis block is stored
    // here.
    if (blockman.m_files_indexed && !chainman.ActiveChainstate().LoadGenesisBlock()) {
        return {ChainstateLoadOutcome::FAILURE, TranslatedText("Error initializing block database")};
    }

    assert(chainman.m_total_coinstip_cache > 0);
    assert(chainman.m_total_coinsdb_cache > 0);

    for (Chainstate* chainstate : chainman.GetAll()) {
        LogMessage(VLLog::Level::Info, "Initializing chainstate %s\n", chainstate->ToString());
        // Each chainstate starts with a fifth of the total, so two of them take 40% and stay
        // within it. With a total of 8 MiB that is about 1.6 MiB each, until MaybeRebalanceCaches
        // runs at the end.
        chainstate->InitCoinsDB(static_cast<size_t>(chainman.m_total_coinsdb_cache * 0.2), options.coins_db_in_memory,
                                options.wipe_coins_db);
        if (options.coins_error_callback) chainstate->CoinsErrorCatcher().RegisterReadErrorHandler(options.coins_error_callback);
        if (chainstate->CoinsDB().NeedsUpgrade()) {
            return {ChainstateLoadOutcome::INCOMPATIBLE_DATABASE,
                    TranslatedText("Unsupported chainstate database format found. Please restart with -reindex-chainstate. This will "
                                   "rebuild the chainstate database.")};
        }
        // Replay works on the coins database and comes before InitCoinsCache, so that the cache is
        // built over the state replay leaves behind.
        if (!chainstate->ReplayBlocks()) {
            return {ChainstateLoadOutcome::FAILURE,
                    TranslatedText("Unable to replay blocks. You will need to rebuild the database using -reindex-chainstate.")};
        }
        chainstate->InitCoinsCache(static_cast<size_t>(chainman.m_total_coinstip_cache * 0.2));
        assert(chainstate->CanFlushToDisk());
        // Wiped or still empty coins have a null best block and thus no tip to load. In every
        // other case a tip must exist afterwards.
        if (!options.wipe_coins_db && !chainstate->CoinsTip().GetBestBlock().IsNull()) {
            if (!chainstate->LoadChainTip()) {
                return {ChainstateLoadOutcome::FAILURE, TranslatedText("Error initializing block database")};
            }
            assert(chainstate->m_chain.Tip() != nullptr);
        }
    }

    // With a wiped index the check is left out, as the block index is being rebuilt anyway.
    if (!options.wipe_block_index) {
        for (Chainstate* chainstate : chainman.GetAll()) {
            if (chainstate->NeedsRedownload()) {
                return {ChainstateLoadOutcome::FAILURE,
                        strprintf(TranslatedText("Witness data for blocks after height %d requires validation. Please restart with -reindex."),
                                  chainman.GetConsensus().segwit_height)};
            }
        }
    }

    // Runs once all chainstates have their database and cache, as it adjusts the provisional sizes
    // given above.
    chainman.MaybeRebalanceCaches();
    return {ChainstateLoadOutcome::SUCCESS, {}};
}
} // namespace

fs::path ReindexMarkerPath(const fs::path& datadir) { return datadir / "reindexing"; }

// The error code overload does not throw: a path that cannot be examined counts as no marker.
bool ReindexMarkerPresent(const fs::path& datadir)
{
    std::error_code ec;
    return fs::exists(ReindexMarkerPath(datadir), ec);
}

// The text goes to a ".new" file that then replaces the marker. A failure is logged and returned;
// LoadChainstate goes on regardless of it.
bool WriteReindexMarker(const fs::path& datadir)
{
    const fs::path path = ReindexMarkerPath(datadir);
    const std::string text = "The databases are being wiped for a reindex; a start that finds this file reindexes.\n";
    if (const auto error = util::ReplaceFile(path, path + ".new", MakeByteSpan(text))) {
        LogMessage(VLLog::Level::Warning, "Cannot write the reindex marker: %s\n", error->message);
        return false;
    }
    return true;
}

void RemoveReindexMarker(const fs::path& datadir)
{
    std::error_code ec;
    // remove returns false without an error when there was no marker, so that case passes silently
    // and only a real failure is logged.
    if (fs::remove(ReindexMarkerPath(datadir), ec)) {
        // A removal the disk loses only repeats the wipe.
        (void)DirectoryCommit(datadir);
    } else if (ec) {
        LogMessage(VLLog::Level::Warning, "Cannot remove the reindex marker %s: %s\n", fs::PathToString(ReindexMarkerPath(datadir)),
                   ec.message());
    }
}

// Deals out the budget in order, each share taken from what the earlier ones left. For 450 MiB, if
// the clamp lets it through, with -txindex and one further index: the block index gets 2, leaving
// 448; the transaction index 56, leaving 392; the other index 49, leaving 343; the coins database
// 8; the coins cache the remaining 335.
CacheSizes CalculateCacheSizes(const ArgsManager& args, size_t n_indexes)
{
    // Clamped in MiB before the shift: a huge -dbcache would overflow it.
    int64_t total{std::clamp<int64_t>(args.GetIntArg("-dbcache", DEFAULT_DB_CACHE_MIB), MIN_DB_CACHE_MIB, MAX_DB_CACHE_MIB) * MIB};
    CacheSizes sizes;
    sizes.block_index_db_bytes = std::min(total / 8, MAX_BLOCK_INDEX_DB_CACHE);
    total -= sizes.block_index_db_bytes;
    sizes.tx_index_bytes = args.GetBoolArg("-txindex", false) ? std::min(total / 8, MAX_TX_INDEX_CACHE) : 0;
    total -= sizes.tx_index_bytes;
    // Guards the division below against zero. The result is the size for one index, rounded down:
    // 56 MiB over three indexes gives 19573418 bytes each, and the 2 bytes left over stay in
    // total.
    if (n_indexes > 0) {
        const int64_t filters{std::min(total / 8, MAX_FILTER_INDEX_CACHE)};
        sizes.filter_index_bytes = static_cast<int64_t>(static_cast<uint64_t>(filters) / n_indexes);
        total -= sizes.filter_index_bytes * static_cast<int64_t>(n_indexes);
    }
    // The 8 MiB cap decides once 16 MiB or more remain; below that, half of the remainder does.
    sizes.coins_db_bytes = std::min({total / 2, total / 4 + MAX_COINS_DB_CACHE, MAX_COINS_DB_CACHE});
    total -= sizes.coins_db_bytes;
    sizes.coins_tip_bytes = total;
    return sizes;
}

// Logs the validation and pruning settings, then loads everything while holding cs_main to the
// end. Any outcome other than SUCCESS leaves the chainstates possibly half set up, so they are not
// to be used.
ChainstateLoadResult LoadChainstate(ChainstateManager& chainman, const CacheSizes& cache_sizes, const ChainstateLoadOptions& options)
{
    if (const uint256& assumed{chainman.AssumedValidBlock()}; !assumed.IsNull()) {
        LogMessage(VLLog::Level::Info, "Assuming ancestors of block %s have valid signatures.\n", assumed.GetHex());
    } else {
        LogMessage(VLLog::Level::Info, "Validating signatures for all blocks.\n");
    }
    LogMessage(VLLog::Level::Info, "Setting nMinimumChainWork=%s\n", chainman.MinimumChainWork().GetHex());
    // A lower value than the network default is only warned about and stays in force.
    if (const arith_uint256 default_work{UintToArith256(chainman.GetConsensus().minimum_chain_work)};
        chainman.MinimumChainWork() < default_work) {
        LogMessage(VLLog::Level::Warning, "Warning: nMinimumChainWork set below default value of %s\n", default_work.GetHex());
    }
    // The manual value is tested first: it is the largest 64-bit number and would otherwise be
    // logged as a target of 17592186044415 MiB. A target of 0 means no pruning and logs nothing.
    if (const uint64_t target{chainman.m_blockman.m_opts.prune_target_bytes}; target == PRUNE_TARGET_MANUAL) {
        LogMessage(VLLog::Level::Info,
                   "Block pruning enabled.  Use RPC call pruneblockchain(height) to manually prune block and undo files.\n");
    } else if (target != 0) {
        LogMessage(VLLog::Level::Info, "Prune configured to target %u MiB on disk for block and undo files.\n", target / (1 << 20));
    }

    // Without the marker a crash during the wipe leaves databases that do not open; a
    // node that cannot write it reindexes all the same.
    if (options.wipe_block_index && !options.block_index_in_memory) WriteReindexMarker(chainman.m_options.datadir);

    std::lock_guard<RecursiveMutex> lock{::cs_main};
    // Set ahead of CompleteChainstateInitialization, which asserts that both totals are above zero
    // and sizes the caches from them.
    chainman.m_total_coinstip_cache = static_cast<size_t>(cache_sizes.coins_tip_bytes);
    chainman.m_total_coinsdb_cache = static_cast<size_t>(cache_sizes.coins_db_bytes);
    chainman.InitializeChainstate(options.mempool);

    // Detection stands first in the condition so that it runs on every load; with the operands
    // swapped it would be skipped unless the coins are wiped.
    if (chainman.DetectSnapshotChainstate() && options.wipe_coins_db) {
        LogMessage(VLLog::Level::Info, "[snapshot] deleting snapshot chainstate due to reindexing\n");
        if (!chainman.DeleteSnapshotChainstate()) {
            return {ChainstateLoadOutcome::FATAL, Untranslated("Couldn't remove snapshot chainstate.")};
        }
    }

    if (auto result{CompleteChainstateInitialization(chainman, cache_sizes, options)};
        std::get<0>(result) != ChainstateLoadOutcome::SUCCESS) {
        return result;
    }

    // Needs the loaded chainstates, hence its place after the first pass. SKIPPED is the ordinary
    // case, with no snapshot validation to conclude.
    switch (chainman.MaybeCompleteSnapshotValidation()) {
    case SnapshotValidationResult::SKIPPED:
        return {ChainstateLoadOutcome::SUCCESS, {}};
    case SnapshotValidationResult::VALIDATED: {
        LogMessage(VLLog::Level::Info, "[snapshot] cleaning up unneeded background chainstate, then reinitializing\n");
        if (!chainman.ValidatedSnapshotCleanup()) {
            return {ChainstateLoadOutcome::FATAL, Untranslated("Background chainstate cleanup failed unexpectedly.")};
        }
        // Cleanup must have dropped both chainstates, because InitializeChainstate builds a new
        // one from the files that remain. The second pass then reopens the index and loads that
        // chainstate like a normal start.
        assert(!chainman.m_ibd_chainstate && !chainman.m_snapshot_chainstate);
        assert(!chainman.IsSnapshotActive() && !chainman.IsSnapshotValidated());
        chainman.InitializeChainstate(options.mempool);
        chainman.ActiveChainstate().ClearBlockIndexCandidates();
        auto [outcome, message]{CompleteChainstateInitialization(chainman, cache_sizes, options)};
        if (outcome == ChainstateLoadOutcome::SUCCESS) return {outcome, {}};
        return {outcome, message};
    }
    // All four leave the switch for the shared failure below. Without a default label, compilers
    // can warn when a new result is not handled.
    case SnapshotValidationResult::MISSING_SNAPSHOT_DATA:
    case SnapshotValidationResult::STATS_FAILED:
    case SnapshotValidationResult::HASH_MISMATCH:
    case SnapshotValidationResult::BASE_BLOCK_MISMATCH:
        break;
    }
    return {ChainstateLoadOutcome::FAILURE, TranslatedText("UTXO snapshot failed to validate. Restart to resume normal initial block "
                                                           "download, or try loading a different snapshot.")};
}

// Checks the tip time and recent blocks of each loaded chainstate, stopping at the first one that
// fails. It takes cs_main itself and expects LoadChainstate to have succeeded.
ChainstateLoadResult VerifyLoadedChainstate(ChainstateManager& chainman, const ChainstateLoadOptions& options)
{
    std::lock_guard<RecursiveMutex> lock{::cs_main};
    for (Chainstate* chainstate : chainman.GetAll()) {
        // Without coins there is no best block to check from.
        if (options.wipe_coins_db || chainstate->CoinsTip().GetBestBlock().IsNull()) continue;
        const CBlockIndex* tip{chainstate->m_chain.Tip()};
        // The limit itself still passes: a tip 7200 seconds ahead of the clock is accepted, one
        // 7201 seconds ahead is not.
        if (tip && tip->GetBlockTime() > GetTime() + MAX_FUTURE_TIP_SECONDS) {
            return {ChainstateLoadOutcome::FAILURE,
                    TranslatedText("The block database contains a block which appears to be from the future. This may be due to your "
                                   "computer's date and time being set incorrectly. Only rebuild the block database if you are sure "
                                   "that your computer's date and time are correct")};
        }
        // Saturates instead of wrapping: 5000000000 becomes 2147483647, where a bare cast would
        // give 705032704.
        const auto clamp32 = [](int64_t v) {
            return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
        };
        switch (CVerifyDB{chainman.GetNotifications()}.VerifyDB(*chainstate, chainman.GetConsensus(), chainstate->CoinsDB(),
                                                                clamp32(options.check_level), clamp32(options.check_blocks))) {
        case VerifyDBResult::VERIFY_OK:
        // Missing block data is no sign of corruption, since a pruned node lacks old blocks, so
        // the loop goes on to the next chainstate.
        case VerifyDBResult::BLOCK_DATA_MISSING:
            break;
        case VerifyDBResult::BLOCK_DB_CORRUPT:
            return {ChainstateLoadOutcome::FAILURE, TranslatedText("Corrupted block database detected")};
        case VerifyDBResult::VERIFY_INTERRUPTED:
            return {ChainstateLoadOutcome::INTERRUPTED, TranslatedText("Block verification was interrupted")};
        // Skipped coins checks fail the start only if the caller asked for full verification;
        // otherwise the partial check is enough.
        case VerifyDBResult::COINS_CHECKS_SKIPPED:
            if (options.require_full_verification) {
                return {ChainstateLoadOutcome::INSUFFICIENT_CACHE, TranslatedText("Insufficient dbcache for block verification")};
            }
            break;
        }
    }
    return {ChainstateLoadOutcome::SUCCESS, {}};
}
} // namespace node
