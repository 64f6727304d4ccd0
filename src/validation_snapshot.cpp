// Unspent-output snapshots: loading one into a second chainstate, finding it again at
// start-up, proving it against the background chainstate and the directories on disk.

#include <validation.h>

#include <chain.h>
#include <coins.h>
#include <clientversion.h>
#include <kernel/coinstats.h>
#include <logging.h>
#include <logging/timer.h>
#include <node/blockstorage.h>
#include <node/utxo_snapshot.h>
#include <primitives/coin.h>
#include <random.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat.h>
#include <txdb.h>
#include <txmempool.h>
#include <util/fs.h>

#include <cassert>
#include <cstdint>
#include <ios>
#include <limits>
#include <optional>
#include <set>
#include <string>

namespace {

/** Both texts of `fmt` formatted with the matching texts of the messages. */
bilingual_str FormatBoth(const char* fmt, const bilingual_str& arg)
{
    // The one format is applied once per language, so the untranslated text can go to the log and
    // the translated one to the user. The format itself stays as given in both.
    return {strprintf(fmt, arg.original), strprintf(fmt, arg.translated)};
}
bilingual_str FormatBoth(const char* fmt, const bilingual_str& first, const bilingual_str& second)
{
    return {strprintf(fmt, first.original, second.original), strprintf(fmt, first.translated, second.translated)};
}

// The suffix extends the last path component instead of adding a child: /data/chainstate becomes
// /data/chainstate_todelete. The result is a sibling in the same parent directory, so moving there
// is a plain rename.
fs::path SuffixedPath(const fs::path& p, const char* suffix) { return fs::PathFromString(fs::PathToString(p) + suffix); }

/** Share of a byte budget, truncated toward zero. */
size_t SnapshotCacheShare(size_t bytes, double fraction) { return static_cast<size_t>(static_cast<double>(bytes) * fraction); }

/** Whole megabytes of a cache for the log lines. */
unsigned int CacheMegabytes(const CCoinsViewCache& cache) { return static_cast<unsigned int>(cache.DynamicMemoryUsage() / 1000000); }

// Writes the cached coins together with the cache's best-block hash to the database below. The
// caller must therefore set the best block it wants recorded before calling; snapshot_loaded
// changes only the log text.
void FlushSnapshotToDisk(CCoinsViewCache& coins_cache, bool snapshot_loaded)
{
    VLLog::Timer<std::chrono::milliseconds> timer{
        "FlushSnapshotToDisk",
        strprintf("%s (%.2f MB)", snapshot_loaded ? "saving snapshot chainstate" : "flushing coins cache", CacheMegabytes(coins_cache)),
        VLLog::ALL, /*msg_on_completion=*/false};
    coins_cache.Flush();
}

/** The directory name a clean-up gives the retired background chainstate. */
constexpr const char* TODELETE_SUFFIX{"_todelete"};
// A directory renamed with this suffix no longer matches the exact name FindSnapshotChainstateDir
// looks for, so the next start does not pick it up.
constexpr const char* INVALID_SUFFIX{"_INVALID"};

/** Removes a retired background chainstate directory, logging either way. */
void DeleteRetiredChainstateDir(const fs::path& retired, const fs::path& chainstate_dir)
{
    // A failed deletion is only logged. The directory is already out of use by then, and
    // DetectSnapshotChainstate tries again at the next start while it still exists.
    if (!DeleteCoinsDBFromDisk(retired, /*is_snapshot=*/false)) {
        LogMessage(VLLog::Level::Error, "Deletion of %s failed. Please remove it manually, as the directory is now unnecessary.\n",
                   fs::PathToString(retired));
    } else {
        LogMessage(VLLog::Level::Info, "[snapshot] deleted background chainstate directory (%s)\n", fs::PathToString(chainstate_dir));
    }
}

//! The managers with a snapshot activation under way, under cs_main. The check for one
//! snapshot at a time and the install are separate sections (the coins are read in between
//! without the lock), so an activation that passed the check stands here for its install
//! until it returns, and a second one meanwhile is refused as one beside an installed
//! snapshot would be. Kept here rather than in the manager: nothing else needs it.
std::set<const ChainstateManager*> g_activating;

/** Holds a manager's place in g_activating from a passed check until the activation returns. */
struct ActivationUnderWay {
    // Serves only as the key to erase; the manager is not owned and has to outlive this object.
    const ChainstateManager* manager;
    // Runs on each way out of ActivateSnapshot, exceptions included. It takes cs_main itself,
    // since the activation can end with or without the lock held.
    ~ActivationUnderWay()
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        g_activating.erase(manager);
    }
};

} // namespace

// Common exit for an activation that fails once the coins caches have been resized. Callers hold
// cs_main and have not installed the chainstate yet, so it still belongs to the pointer passed in.
// The reason is returned even if the directory can't be removed.
util::Error ChainstateManager::AbandonSnapshotLoad(std::unique_ptr<Chainstate>& snapshot_chainstate, const bilingual_str& reason)
{
    // Undoes the cut to one percent that ActivateSnapshot made to the active chainstate's caches.
    // The manager does not hold the abandoned chainstate, so the whole budget can go back to the
    // active one.
    MaybeRebalanceCaches();
    if (const std::optional<fs::path> dir = node::FindSnapshotChainstateDir(m_options.datadir)) {
        // The database must be closed before its files can go.
        snapshot_chainstate.reset();
        if (!DeleteCoinsDBFromDisk(*dir, /*is_snapshot=*/true)) {
            GetNotifications().fatalError(strprintf(
                TranslatedText("Failed to remove snapshot chainstate dir (%s). Manually remove it before restarting.\n"),
                fs::PathToString(*dir)));
        }
    }
    return util::Error{reason};
}

// Works in three stages: checks under cs_main, the long load without it, then a recheck and the
// install under cs_main again. Until the install, the new chainstate is reachable only through a
// local pointer, so every failure leaves the active chainstate in place. On success the snapshot
// chainstate becomes the active one and its base block is returned.
util::Result<CBlockIndex*> ChainstateManager::ActivateSnapshot(AutoFile& coins_file, const node::SnapshotMetadata& metadata, bool in_memory)
{
    const uint256 base_blockhash = metadata.m_base_blockhash;
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        // Also while an invalidated snapshot chainstate is still held: a second one could
        // never be installed beside it. And while another activation is under way.
        if (m_snapshot_chainstate || !g_activating.insert(this).second) {
            return util::Error{Untranslated("Can't activate a snapshot-based chainstate more than once")};
        }
    }
    // Created only after the check has passed, so a refused call can't erase the place of the
    // activation that is still running.
    const ActivationUnderWay activating{this};
    size_t coinsdb_bytes = 0;
    size_t coinstip_bytes = 0;
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        // Only base blocks listed in the chain parameters are accepted, because the expected coins
        // hash comes from there. The refusal lists the available heights, joined like "110, 200".
        if (!GetParams().SnapshotForBlockHash(base_blockhash)) {
            std::string heights;
            for (const int h : GetParams().GetAvailableSnapshotHeights()) {
                if (!heights.empty()) heights += ", ";
                heights += strprintf("%d", h);
            }
            return util::Error{Untranslated(strprintf(
                "assumeutxo block hash in snapshot metadata not recognized (hash: %s). The following snapshot heights are available: %s",
                base_blockhash.ToString(), heights))};
        }
        // Only the header is needed at this point. The block's place in the index supplies its
        // height and its ancestors, from which the snapshot's chain is built later.
        const CBlockIndex* base = m_blockman.LookupBlockIndex(base_blockhash);
        if (!base) {
            return util::Error{Untranslated(strprintf(
                "The base block header (%s) must appear in the headers chain. Make sure all headers are syncing, and call loadtxoutset again",
                base_blockhash.ToString()))};
        }
        if (base->nStatus & BLOCK_FAILED_MASK) {
            return util::Error{Untranslated(strprintf("The base block header (%s) is part of an invalid chain", base_blockhash.ToString()))};
        }
        // GetAncestor gives the block at the base's height on the best header's branch. A
        // different block there means the base lies on a fork. It gives null when the best header
        // is lower than the base, which is refused in the same way.
        if (!m_best_header || m_best_header->GetAncestor(base->nHeight) != base) {
            return util::Error{Untranslated("A forked headers-chain with more work than the chain with the snapshot base block header "
                                            "exists. Please proceed to sync without AssumeUtxo.")};
        }
        // The pool is handed to the snapshot chainstate at install, and its entries were checked
        // against a different tip. The install asserts the same condition.
        if (CTxMemPool* pool = m_active_chainstate->GetMempool(); pool && pool->size() > 0) {
            return util::Error{Untranslated("Can't activate a snapshot when mempool not empty")};
        }
        // Both sizes are copied before the resize, since the shares for the old and the new
        // chainstate are all cut from the original budget.
        coinsdb_bytes = m_active_chainstate->m_coinsdb_cache_bytes;
        coinstip_bytes = m_active_chainstate->m_coinstip_cache_bytes;
        // The load gets nearly all the memory while the active chainstate keeps one percent. With
        // 450,000,000 bytes, 4,500,000 stay here and 445,500,000 go to the snapshot. Each share is
        // truncated, so their sum can fall just short of the budget: 150 bytes split into 1 and
        // 148.
        m_active_chainstate->ResizeCoinsCaches(SnapshotCacheShare(coinstip_bytes, 0.01), SnapshotCacheShare(coinsdb_bytes, 0.01));
    }

    std::unique_ptr<Chainstate> snapshot_chainstate;
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        // Built without a mempool, because the active chainstate keeps it until the snapshot has
        // been proven.
        snapshot_chainstate = std::make_unique<Chainstate>(nullptr, m_blockman, *this, base_blockhash);
        // A directory left by a load that never finished holds no base-blockhash file, so
        // start-up did not take it: whatever it holds is stale.
        snapshot_chainstate->InitCoinsDB(SnapshotCacheShare(coinsdb_bytes, 0.99), in_memory, /*should_wipe=*/!in_memory);
        // The cache is layered over the coins database, so the database has to be initialised
        // first.
        snapshot_chainstate->InitCoinsCache(SnapshotCacheShare(coinstip_bytes, 0.99));
    }

    // Runs without cs_main because reading and hashing the coins takes long. The lock is taken
    // again only to give up or to install.
    if (util::Result<void> populated = PopulateAndValidateSnapshot(*snapshot_chainstate, coins_file, metadata); !populated) {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        return AbandonSnapshotLoad(snapshot_chainstate, FormatBoth("Population failed: %s", ResultErrorString(populated)));
    }

    std::lock_guard<RecursiveMutex> lock{::cs_main};
    // PopulateAndValidateSnapshot made the same comparison before reading, but the active chain
    // may have advanced during the load. The snapshot is worth installing only if the active tip
    // still sorts below its tip.
    if (!node::CBlockIndexWorkComparator()(ActiveTip(), snapshot_chainstate->m_chain.Tip())) {
        return AbandonSnapshotLoad(snapshot_chainstate, Untranslated("work does not exceed active chainstate"));
    }
    // This file is what marks the directory as a complete snapshot at start-up, so it is written
    // only after the content hash has matched. An in-memory database has no directory to mark.
    if (!in_memory && !node::WriteSnapshotBaseBlockhash(*snapshot_chainstate)) {
        return AbandonSnapshotLoad(snapshot_chainstate, Untranslated("could not write base blockhash"));
    }
    assert(!m_snapshot_chainstate);
    m_snapshot_chainstate = std::move(snapshot_chainstate);
    // Sets the tip from the best block stored with the coins, which the load left at the base
    // block. Failure here would contradict the validation that has just passed, hence the assert.
    const bool tip_loaded = m_snapshot_chainstate->LoadChainTip();
    assert(tip_loaded);
    assert(!m_active_chainstate->m_mempool || m_active_chainstate->m_mempool->size() == 0);
    assert(!m_snapshot_chainstate->m_mempool);
    // The mempool belongs to one chainstate at a time. It is copied to the new one and cleared in
    // the old one before the active pointer moves.
    m_snapshot_chainstate->m_mempool = m_active_chainstate->m_mempool;
    m_active_chainstate->m_mempool = nullptr;
    m_active_chainstate = m_snapshot_chainstate.get();
    m_blockman.m_snapshot_height = m_snapshot_chainstate->SnapshotBase()->nHeight;
    LogMessage(VLLog::Level::Info, "[snapshot] successfully activated snapshot %s\n", base_blockhash.ToString());
    LogMessage(VLLog::Level::Info, "[snapshot] (%.2f MB)\n", CacheMegabytes(m_snapshot_chainstate->CoinsTip()));
    // Replaces the lopsided split used for loading with one suited to two chainstates that are
    // both in use.
    MaybeRebalanceCaches();
    return m_blockman.LookupBlockIndex(base_blockhash);
}

// Reads the coins into the cache, flushes them, hashes the resulting database and compares the
// hash with the chain parameters. Only after a match does it change the block index. It must be
// called without relying on cs_main being held throughout: the lock is taken for short sections
// only, which works because the chainstate is not installed yet.
util::Result<void> ChainstateManager::PopulateAndValidateSnapshot(Chainstate& snapshot_chainstate, AutoFile& coins_file,
                                                                  const node::SnapshotMetadata& metadata)
{
    CCoinsViewCache* coins_cache = nullptr;
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        coins_cache = &snapshot_chainstate.CoinsTip();
    }
    const uint256 base_blockhash = metadata.m_base_blockhash;
    CBlockIndex* base = nullptr;
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        base = m_blockman.LookupBlockIndex(base_blockhash);
    }
    if (!base) return util::Error{Untranslated(strprintf("Did not find snapshot start blockheader %s", base_blockhash.ToString()))};
    const int base_height = base->nHeight;
    // Supplies the expected coins hash and the transaction count up to the base, both used after
    // loading.
    const std::optional<AssumeutxoData> au_data = GetParams().SnapshotForHeight(base_height);
    if (!au_data) {
        return util::Error{Untranslated(
            strprintf("Assumeutxo height in snapshot metadata not recognized (%d) - refusing to load snapshot", base_height))};
    }
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        // An early test that spares the long load when the result could not be used anyway.
        if (!node::CBlockIndexWorkComparator()(ActiveTip(), base)) return util::Error{Untranslated("Work does not exceed active chainstate")};
    }

    const uint64_t coins_count = metadata.m_coins_count;
    // coins_left counts down to end the loop and to bound each group, while coins_count keeps the
    // total for percentages and messages.
    uint64_t coins_left = coins_count;
    int64_t coins_processed = 0;
    LogMessage(VLLog::Level::Info, "[snapshot] loading %d coins from snapshot %s\n", coins_left, base_blockhash.ToString());
    try {
        while (coins_left > 0) {
            Txid txid;
            coins_file >> txid;
            // Coins are grouped by transaction: a txid, the number of its coins, then an output
            // index and a coin for each.
            const uint64_t group_size = ReadCompactSize(coins_file);
            // Keeps the unsigned coins_left from wrapping below zero. With 5 coins announced and
            // two groups of 3, the second group finds 2 left and is refused.
            if (group_size > coins_left) {
                return util::Error{Untranslated("Mismatch in coins count in snapshot metadata and actual snapshot data")};
            }
            for (uint64_t i = 0; i < group_size; ++i) {
                COutPoint outpoint{txid, static_cast<uint32_t>(ReadCompactSize(coins_file))};
                Coin coin;
                coins_file >> coin;
                // A coin created above the base can't be part of the set at the base. The largest
                // 32-bit index is reserved for the null outpoint and names no real output.
                if (coin.nHeight > static_cast<uint32_t>(base_height) || outpoint.n == std::numeric_limits<uint32_t>::max()) {
                    return util::Error{Untranslated(strprintf("Bad snapshot data after deserializing %d coins", coins_count - coins_left))};
                }
                // The unsigned comparison rejects negative amounts along with those that are too
                // large: -1 turns into 18446744073709551615, far above MAX_MONEY.
                if (static_cast<uint64_t>(coin.out.nValue) > static_cast<uint64_t>(MAX_MONEY)) {
                    return util::Error{Untranslated(
                        strprintf("Bad snapshot data after deserializing %d coins - bad tx out value", coins_count - coins_left))};
                }
                // Puts the coin straight into the cache without the checks an ordinary addition
                // makes. Nothing here proves the coin is right; the content hash at the end has to
                // do that.
                coins_cache->EmplaceCoinInternalDANGER(std::move(outpoint), std::move(coin));
                --coins_left;
                ++coins_processed;
                if (coins_processed % 1000000 == 0) {
                    LogMessage(VLLog::Level::Info, "[snapshot] %d coins loaded (%.2f%%, %.2f MB)\n", coins_processed,
                               static_cast<float>(coins_processed) * 100 / static_cast<float>(coins_count), CacheMegabytes(*coins_cache));
                }
                // The interrupt flag and the cache size are looked at after 120000, 240000 and so
                // on coins, so cs_main is not taken for each coin. A snapshot smaller than that is
                // not interrupted here, only while it is hashed.
                if (coins_processed % 120000 == 0) {
                    if (m_interrupt) return util::Error{Untranslated("Aborting after an interrupt was requested")};
                    bool critical = false;
                    {
                        std::lock_guard<RecursiveMutex> lock{::cs_main};
                        critical = snapshot_chainstate.GetCoinsCacheSizeState() == CoinsCacheSizeState::CRITICAL;
                    }
                    if (critical) {
                        // Not the base: a database cut off here must never look complete.
                        uint256 random_best;
                        GetRandBytes({random_best.data(), random_best.size()});
                        // The best block is written along with the coins, so the random value has
                        // to be in place before this partial flush.
                        coins_cache->SetBestBlock(random_best);
                        FlushSnapshotToDisk(*coins_cache, /*snapshot_loaded=*/false);
                    }
                }
            }
        }
    } catch (const std::ios_base::failure&) {
        // A read past the end of the file throws and ends up here, so a file holding fewer coins
        // than announced is refused.
        return util::Error{Untranslated(strprintf("Bad snapshot format or truncated snapshot after deserializing %d coins", coins_processed))};
    }

    // Replaces any random hash left by a partial flush. The final flush stores this value, and
    // LoadChainTip later finds the tip through it.
    coins_cache->SetBestBlock(base_blockhash);
    // Reading one more byte has to fail. If it succeeds, the file holds more than the announced
    // coins, and the metadata and the data disagree.
    bool out_of_coins = false;
    try {
        std::byte extra;
        coins_file >> extra;
    } catch (const std::ios_base::failure&) {
        out_of_coins = true;
    }
    if (!out_of_coins) {
        return util::Error{Untranslated(strprintf("Bad snapshot - coins left over after deserializing %d coins", coins_count))};
    }
    LogMessage(VLLog::Level::Info, "[snapshot] loaded %d (%.2f MB) coins from snapshot %s\n", coins_count, CacheMegabytes(*coins_cache),
               base_blockhash.ToString());
    // The hash below is computed from the database and not from the cache, so the last coins have
    // to be written first.
    FlushSnapshotToDisk(*coins_cache, /*snapshot_loaded=*/true);
    assert(coins_cache->GetBestBlock() == base_blockhash);

    CCoinsViewDB* snapshot_coinsdb = nullptr;
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        snapshot_coinsdb = &snapshot_chainstate.CoinsDB();
    }
    std::optional<kernel::CCoinsStats> stats;
    try {
        // Hashing what was stored also covers the write to disk, not just the parsing of the file.
        // The interruption callback ends the long run by throwing StopHashingException.
        stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, snapshot_coinsdb, m_blockman,
                                         SnapshotHashingInterruption{m_interrupt});
    } catch (const StopHashingException&) {
        return util::Error{Untranslated("Aborting after an interrupt was requested")};
    }
    if (!stats) return util::Error{Untranslated("Failed to generate coins stats")};
    // This match is what ties the file's contents to the chain parameters. The block index is
    // untouched before it, so a refused snapshot leaves no marks there.
    if (stats->hashSerialized != au_data->utxo_set_hash) {
        return util::Error{Untranslated(strprintf("Bad snapshot content hash: expected %s, got %s", au_data->utxo_set_hash.ToString(),
                                                  stats->hashSerialized.ToString()))};
    }

    // Fills the chain from the base down through its ancestors, which gives the loop below each
    // block by height.
    snapshot_chainstate.m_chain.SetTip(*base);
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        const int segwit_height = GetConsensus().segwit_height;
        CBlockIndex* index = nullptr;
        // Starts above the genesis block. With a base at 300 and segwit from 200, blocks 200 to
        // 300 get the witness flag, while all of 1 to 300 are queued for writing.
        for (int i = 1; i <= snapshot_chainstate.m_chain.Height(); ++i) {
            index = snapshot_chainstate.m_chain[i];
            // The block data below the base is never downloaded; its witness is vouched for
            // by the snapshot, as its coins are.
            if (index->nHeight >= segwit_height) index->nStatus |= BLOCK_WITNESS_VALIDATED;
            m_blockman.m_dirty_entries.insert(index);
        }
        // The last block visited has to be the base itself. This also requires a base height of at
        // least 1, as the loop would otherwise leave the pointer null.
        assert(index == base);
        // The count normally adds up over the transactions of all ancestors. Their blocks were not
        // read here, so the total comes from the parameters, and descendants can count on from it.
        base->m_chain_tx_count = au_data->chain_tx_count;
        // The base is this chain's tip, and a chainstate's tip has to be among its own candidates.
        snapshot_chainstate.setBlockIndexCandidates.insert(base);
    }
    LogMessage(VLLog::Level::Info, "[snapshot] validated snapshot (%.2f MB)\n", CacheMegabytes(*coins_cache));
    return {};
}

// Start-up counterpart of ActivateSnapshot. It first finishes or reverts a clean-up that was cut
// short, then activates a snapshot directory if one exists and names its base block. Returns false
// when there is none to use, leaving the active chainstate as it was.
bool ChainstateManager::DetectSnapshotChainstate()
{
    assert(!m_snapshot_chainstate);
    // A clean-up cut off between its two renames left no fully validated directory: the
    // retired one goes back so that the clean-up runs again. Cut off after both, only the
    // deletion is left to do.
    const fs::path chainstate_dir = m_options.datadir / "chainstate";
    // Must be the same name ValidatedSnapshotCleanup renames to, otherwise an unfinished clean-up
    // would go unnoticed.
    const fs::path retired = SuffixedPath(chainstate_dir, TODELETE_SUFFIX);
    if (fs::exists(retired)) {
        if (!fs::exists(chainstate_dir)) {
            LogMessage(VLLog::Level::Info, "[snapshot] restoring background chainstate directory (%s) from an unfinished clean-up\n",
                       fs::PathToString(chainstate_dir));
            // The snapshot directory still has its own name in this case, so both directories are
            // back where they were before the clean-up began.
            fs::rename(retired, chainstate_dir);
        } else {
            DeleteRetiredChainstateDir(retired, chainstate_dir);
        }
    }
    const std::optional<fs::path> path = node::FindSnapshotChainstateDir(m_options.datadir);
    if (!path) return false;
    const std::optional<uint256> base_blockhash = node::ReadSnapshotBaseBlockhash(*path);
    // A directory without a readable base hash is ignored but not removed. A later on-disk
    // ActivateSnapshot wipes its contents.
    if (!base_blockhash) return false;
    LogMessage(VLLog::Level::Info, "[snapshot] detected active snapshot chainstate (%s) - loading\n", fs::PathToString(*path));
    ActivateExistingSnapshot(*base_blockhash);
    return true;
}

// Builds and installs the chainstate object only. It neither opens the coins database nor sets a
// tip, so the caller has to do both before using the coins.
Chainstate& ChainstateManager::ActivateExistingSnapshot(uint256 base_blockhash)
{
    assert(!m_snapshot_chainstate);
    m_snapshot_chainstate = std::make_unique<Chainstate>(nullptr, m_blockman, *this, base_blockhash);
    LogMessage(VLLog::Level::Info, "[snapshot] switching active chainstate to %s\n", m_snapshot_chainstate->ToString());
    // The same handover as in ActivateSnapshot: an empty pool moves over, and the old chainstate
    // is left with none.
    assert(!m_active_chainstate->m_mempool || m_active_chainstate->m_mempool->size() == 0);
    assert(!m_snapshot_chainstate->m_mempool);
    m_snapshot_chainstate->m_mempool = m_active_chainstate->m_mempool;
    m_active_chainstate->m_mempool = nullptr;
    m_active_chainstate = m_snapshot_chainstate.get();
    return *m_snapshot_chainstate;
}

// Compares the background chainstate's coins with the expected hash once it has reached the
// snapshot's base. Before that, or without two usable chainstates, it returns SKIPPED and changes
// nothing, so it can be called repeatedly. Every refutation goes through InvalidateSnapshot,
// whereas an interrupted hash run decides nothing.
SnapshotValidationResult ChainstateManager::MaybeCompleteSnapshotValidation()
{
    assert(m_active_chainstate);
    if (m_active_chainstate == m_ibd_chainstate.get() || !IsUsable(m_snapshot_chainstate.get()) || !IsUsable(m_ibd_chainstate.get()) ||
        !m_ibd_chainstate->m_chain.Tip()) {
        return SnapshotValidationResult::SKIPPED;
    }
    // Read before InvalidateSnapshot switches the active chainstate, because its message tells
    // from which height the node falls back.
    const int snapshot_tip_height = m_active_chainstate->m_chain.Height();
    const CBlockIndex* snapshot_base = GetSnapshotBaseBlock();
    assert(snapshot_base);
    const int snapshot_base_height = snapshot_base->nHeight;
    const CBlockIndex& index_new = *m_ibd_chainstate->m_chain.Tip();
    // With a base at height 800, a background tip at 799 still returns here and one at 800 goes
    // on.
    if (index_new.nHeight < snapshot_base_height) return SnapshotValidationResult::SKIPPED;

    assert(m_active_chainstate->m_from_snapshot_blockhash);
    const uint256& snapshot_blockhash = *m_active_chainstate->m_from_snapshot_blockhash;
    // The right height is not enough. A background chain that ended on another block at or above
    // this height has a different history, and its coins would prove nothing about the snapshot.
    if (index_new.GetBlockHash() != snapshot_blockhash) {
        LogMessage(VLLog::Level::Info,
                   "[snapshot] supposed base block %s does not match the snapshot base block %s (height %d). Snapshot is not valid.\n",
                   index_new.ToString(), snapshot_blockhash.ToString(), snapshot_base_height);
        InvalidateSnapshot(snapshot_tip_height, snapshot_base_height);
        return SnapshotValidationResult::BASE_BLOCK_MISMATCH;
    }
    // Equal hashes mean the same block, so the background chain stands exactly at the base. One
    // block further and its coin set would no longer match the expected hash.
    assert(index_new.nHeight == snapshot_base_height);
    assert(m_ibd_chainstate->m_chain.Height() == snapshot_base_height);
    assert(IsUsable(m_snapshot_chainstate.get()));
    assert(GetAll().size() == 2);

    // The statistics are read from the database directly, so coins still in the cache would be
    // left out of the hash.
    m_ibd_chainstate->ForceFlushStateToDisk();
    const std::optional<AssumeutxoData> au_data = GetParams().SnapshotForHeight(snapshot_base_height);
    if (!au_data) {
        LogMessage(VLLog::Level::Info, "[snapshot] assumeutxo data not found for height (%d) - refusing to validate snapshot\n",
                   snapshot_base_height);
        InvalidateSnapshot(snapshot_tip_height, snapshot_base_height);
        return SnapshotValidationResult::MISSING_SNAPSHOT_DATA;
    }
    LogMessage(VLLog::Level::Info,
               "[snapshot] computing UTXO stats for background chainstate to validate snapshot - this could take a few minutes\n");
    std::optional<kernel::CCoinsStats> stats;
    try {
        stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &m_ibd_chainstate->CoinsDB(), m_blockman,
                                         SnapshotHashingInterruption{m_interrupt});
    } catch (const StopHashingException&) {
        // Neither confirmed nor refuted: the next start asks again.
        return SnapshotValidationResult::STATS_FAILED;
    }
    // Unlike an interruption, a failure to read the coins counts against the snapshot: it can't be
    // confirmed, so the node falls back to the background chain.
    if (!stats) {
        LogMessage(VLLog::Level::Error, "[snapshot] failed to generate stats for validation coins db\n");
        InvalidateSnapshot(snapshot_tip_height, snapshot_base_height);
        return SnapshotValidationResult::STATS_FAILED;
    }
    // The expected value is the one the snapshot was checked against when loaded, this time
    // compared with coins the node derived from the blocks itself.
    if (stats->hashSerialized != au_data->utxo_set_hash) {
        LogMessage(VLLog::Level::Info, "[snapshot] hash mismatch: actual=%s, expected=%s\n", stats->hashSerialized.ToString(),
                   au_data->utxo_set_hash.ToString());
        InvalidateSnapshot(snapshot_tip_height, snapshot_base_height);
        return SnapshotValidationResult::HASH_MISMATCH;
    }
    LogMessage(VLLog::Level::Info, "[snapshot] snapshot beginning at %s has been fully validated\n", snapshot_blockhash.ToString());
    // Disabled rather than destroyed: its directory stays on disk until ValidatedSnapshotCleanup
    // swaps the two. The rebalance that follows can give its cache memory to the snapshot
    // chainstate.
    m_ibd_chainstate->m_disabled = true;
    MaybeRebalanceCaches();
    return SnapshotValidationResult::VALIDATED;
}

// Falls back to the background chainstate, sets the snapshot's directory aside and raises a fatal
// error. The error comes last so that its text can include a failed rename.
void ChainstateManager::InvalidateSnapshot(int tip_height, int base_height)
{
    // Product name and report address come from the build.
    bilingual_str message = strprintf(
        TranslatedText("%s failed to validate the -assumeutxo snapshot state. This indicates a hardware problem, or a bug in the "
                       "software, or a bad software modification that allowed an invalid snapshot to be loaded. As a result of this, "
                       "the node will shut down and stop using any state that was built on the snapshot, resetting the chain height "
                       "from %d to %d. On the next restart, the node will resume syncing from %d without using any snapshot data. "
                       "Please report this incident to %s, including how you obtained the snapshot. The invalid snapshot chainstate "
                       "will be left on disk in case it is helpful in diagnosing the issue that caused this error."),
        PACKAGE_NAME, tip_height, base_height, base_height, PACKAGE_BUGREPORT);
    LogMessage(VLLog::Level::Error, "[snapshot] !!! %s\n", message.original);
    LogMessage(VLLog::Level::Error, "[snapshot] deleting snapshot, reverting to validated chain, and stopping node\n");
    // The switch precedes the disabling, so the active pointer does not refer to a disabled
    // chainstate.
    m_active_chainstate = m_ibd_chainstate.get();
    m_snapshot_chainstate->m_disabled = true;
    assert(IsUsable(m_ibd_chainstate.get()));
    // As the active chainstate it may now extend past the base: it takes up the tips
    // whose every block it can connect.
    for (auto& [hash, index] : m_blockman.m_block_index) {
        // This filter alone is not enough. The snapshot base received its transaction count from
        // the parameters, so blocks above it can look complete although blocks below are missing.
        if (!index.HasValidity(BLOCK_VALID_TRANSACTIONS) || !index.HaveNumChainTxs()) continue;
        const CBlockIndex* walk = &index;
        while (walk && !m_ibd_chainstate->m_chain.Contains(walk) && (walk->nStatus & BLOCK_HAVE_DATA)) walk = walk->pprev;
        // The walk down has to end on the background chain. With that chain at 100 and data for
        // 101 to 105, block 105 is offered. If 103 lacks data the walk stops there, and 105 is
        // left out.
        if (walk && m_ibd_chainstate->m_chain.Contains(walk)) m_ibd_chainstate->TryAddBlockIndexCandidate(&index);
    }
    // An in-memory database has no directory to move aside; the message alone tells.
    if (m_snapshot_chainstate->HasCoinsViews() && m_snapshot_chainstate->CoinsDB().StoragePath()) {
        // A failed rename does not stop the fallback. Its text is appended to the message, which
        // then tells the user which directory to move by hand.
        if (util::Result<void> renamed = m_snapshot_chainstate->InvalidateCoinsDBOnDisk(); !renamed) {
            message = FormatBoth("%s\n%s", message, ResultErrorString(renamed));
        }
    }
    GetNotifications().fatalError(message);
}

// Keeps the files for diagnosis under another name, for example chainstate_snapshot_INVALID. Needs
// an on-disk database with its views still open, and leaves the chainstate without coins views
// even if the rename fails.
util::Result<void> Chainstate::InvalidateCoinsDBOnDisk()
{
    assert(m_from_snapshot_blockhash);
    const std::optional<fs::path> storage_path = CoinsDB().StoragePath();
    assert(storage_path);
    // The path is copied while the database is open, because it can't be asked for once the views
    // are gone.
    const fs::path snapshot_datadir = *storage_path;
    // Closes the database before its directory is moved, since some platforms refuse to rename a
    // directory with open files.
    ResetCoinsViews();
    const fs::path invalid_path = SuffixedPath(snapshot_datadir, INVALID_SUFFIX);
    const std::string dbpath = fs::PathToString(snapshot_datadir);
    const std::string target = fs::PathToString(invalid_path);
    LogMessage(VLLog::Level::Info, "[snapshot] renaming snapshot datadir %s to %s\n", dbpath, target);
    try {
        fs::rename(snapshot_datadir, invalid_path);
    } catch (const fs::filesystem_error& e) {
        LogMessage(VLLog::Level::Error, "%s: error renaming file '%s' -> '%s': %s\n", "InvalidateCoinsDBOnDisk", dbpath, target, e.what());
        // Returned instead of thrown, so InvalidateSnapshot can still report the main failure.
        return util::Error{strprintf(TranslatedText("Rename of '%s' -> '%s' failed. You should resolve this by manually moving or "
                                                    "deleting the invalid snapshot directory %s, otherwise you will encounter the same "
                                                    "error again on the next startup."),
                                     dbpath, target, dbpath)};
    }
    return {};
}

// Drops the snapshot chainstate with its files and makes the background one active again. If the
// deletion fails it returns false with the pointers unchanged, but the snapshot's coins views are
// already closed.
bool ChainstateManager::DeleteSnapshotChainstate()
{
    assert(m_snapshot_chainstate);
    assert(m_ibd_chainstate);
    const std::optional<fs::path> snapshot_datadir = node::FindSnapshotChainstateDir(m_options.datadir);
    assert(snapshot_datadir);
    // The database is closed first: an open one holds its lock file.
    m_snapshot_chainstate->ResetCoinsViews();
    if (!DeleteCoinsDBFromDisk(*snapshot_datadir, /*is_snapshot=*/true)) {
        LogMessage(VLLog::Level::Error, "Deletion of %s failed. Please remove it manually to continue reindexing.\n",
                   fs::PathToString(*snapshot_datadir));
        return false;
    }
    // The active pointer and the mempool have to move before the reset below. Afterwards the
    // snapshot chainstate is gone, and the active pointer would refer to a destroyed object.
    m_active_chainstate = m_ibd_chainstate.get();
    m_active_chainstate->m_mempool = m_snapshot_chainstate->m_mempool;
    m_snapshot_chainstate.reset();
    return true;
}

// Puts the proven snapshot directory in the place of the background one. Returning true means all
// chainstates have been destroyed, so the caller has to initialise them again. False means nothing
// was touched.
bool ChainstateManager::ValidatedSnapshotCleanup()
{
    const auto storage_path = [](const std::unique_ptr<Chainstate>& cs) -> std::optional<fs::path> {
        if (!cs || !cs->HasCoinsViews()) return {};
        return cs->CoinsDB().StoragePath();
    };
    // Both paths are fetched before ResetChainstates, as they come from the open databases.
    const std::optional<fs::path> ibd_path = storage_path(m_ibd_chainstate);
    const std::optional<fs::path> snapshot_path = storage_path(m_snapshot_chainstate);
    if (!IsSnapshotValidated()) return false;
    if (!ibd_path || !snapshot_path) {
        LogMessage(VLLog::Level::Warning,
                   "[snapshot] snapshot chainstate cleanup cannot happen with in-memory chainstates. You are testing, right?\n");
        return false;
    }
    // Closes both databases, so neither directory is in use when the renames start.
    ResetChainstates();
    assert(!m_ibd_chainstate && !m_snapshot_chainstate && !m_active_chainstate);

    const fs::path& validated = *ibd_path;
    const fs::path retired = SuffixedPath(validated, TODELETE_SUFFIX);
    // Rethrows after reporting, so a failed first rename can't be followed by the second, whose
    // target would still be occupied.
    const auto rename_or_fail = [&](const fs::path& from, const fs::path& to) {
        try {
            fs::rename(from, to);
        } catch (const fs::filesystem_error& e) {
            LogMessage(VLLog::Level::Error, "[snapshot] Error renaming path (%s) -> (%s): %s\n", fs::PathToString(from),
                       fs::PathToString(to), e.what());
            GetNotifications().fatalError(
                strprintf(TranslatedText("Rename of '%s' -> '%s' failed. Cannot clean up the background chainstate leveldb directory."),
                          fs::PathToString(from), fs::PathToString(to)));
            throw;
        }
    };
    LogMessage(VLLog::Level::Info, "[snapshot] deleting background chainstate directory (now unnecessary) (%s)\n",
               fs::PathToString(validated));
    // The old directory is moved away before anything is deleted. At each point until the end the
    // background coins, the snapshot coins or both are whole on disk, and the names tell
    // DetectSnapshotChainstate how far the clean-up got.
    rename_or_fail(validated, retired);
    LogMessage(VLLog::Level::Info, "[snapshot] moving snapshot chainstate (%s) to default chainstate directory (%s)\n",
               fs::PathToString(*snapshot_path), fs::PathToString(validated));
    // The snapshot takes the default name, so the next start treats it as an ordinary chainstate
    // and FindSnapshotChainstateDir finds nothing.
    rename_or_fail(*snapshot_path, validated);
    DeleteRetiredChainstateDir(retired, validated);
    return true;
}

// Expects the database to be closed. Returns true only if the directory itself is gone afterwards,
// not merely when the database call succeeded.
bool DeleteCoinsDBFromDisk(const fs::path& db_path, bool is_snapshot)
{
    if (is_snapshot) {
        // DestroyDB removes the database's own files and does not know this one. Left in place, it
        // would keep the directory from disappearing.
        const fs::path base_blockhash_path = db_path / SNAPSHOT_BLOCKHASH_FILENAME;
        try {
            // A return of false means the file did not exist, as after a load that stopped early,
            // and is only logged. Real errors throw, and even then the database removal is still
            // attempted.
            if (!fs::remove(base_blockhash_path)) {
                LogMessage(VLLog::Level::Info, "[snapshot] snapshot chainstate dir being removed lacks %s file\n",
                           fs::PathToString(SNAPSHOT_BLOCKHASH_FILENAME));
            }
        } catch (const fs::filesystem_error& e) {
            LogMessage(VLLog::Level::Error, "[snapshot] failed to remove file %s: %s\n", fs::PathToString(base_blockhash_path), e.what());
        }
    }
    const std::string path_str = fs::PathToString(db_path);
    LogMessage(VLLog::Level::Info, "Removing leveldb dir at %s\n", path_str);
    if (!DestroyDB(path_str)) {
        LogMessage(VLLog::Level::Error, "error: leveldb DestroyDB call failed on %s\n", path_str);
        return false;
    }
    // A stray file in the directory keeps it alive, and the result is then false although the
    // database was destroyed.
    return !fs::exists(db_path);
}

namespace node {

// Stores the base hash inside the coins directory, so the two are renamed or removed together.
// Needs an on-disk database that is already open, because the path comes from it.
bool WriteSnapshotBaseBlockhash(Chainstate& snapshotcs)
{
    assert(snapshotcs.m_from_snapshot_blockhash);
    const std::optional<fs::path> chaindir = snapshotcs.CoinsDB().StoragePath();
    assert(chaindir);
    const fs::path write_to = *chaindir / SNAPSHOT_BLOCKHASH_FILENAME;
    AutoFile afile{fsbridge::fopen(write_to, "wb")};
    if (afile.IsNull()) {
        LogMessage(VLLog::Level::Error, "[snapshot] failed to open base blockhash file for writing: %s\n", fs::PathToString(write_to));
        return false;
    }
    afile << *snapshotcs.m_from_snapshot_blockhash;
    // Buffered data may reach the disk only on closing, so a full disk can show up here first.
    // Without this check an incomplete file could pass for a written one.
    if (afile.fclose() != 0) {
        LogMessage(VLLog::Level::Error, "[snapshot] failed to close base blockhash file %s after writing\n", fs::PathToString(write_to));
        return false;
    }
    return true;
}

// Reads back what WriteSnapshotBaseBlockhash stored. A missing directory, a missing file or a
// failed open gives nullopt, which DetectSnapshotChainstate takes as no snapshot.
std::optional<uint256> ReadSnapshotBaseBlockhash(const fs::path& chaindir)
{
    if (!fs::exists(chaindir)) {
        LogMessage(VLLog::Level::Warning, "[snapshot] cannot read base blockhash: no chainstate dir exists at path %s\n",
                   fs::PathToString(chaindir));
        return std::nullopt;
    }
    const fs::path read_from = chaindir / SNAPSHOT_BLOCKHASH_FILENAME;
    const std::string read_from_str = fs::PathToString(read_from);
    if (!fs::exists(read_from)) {
        LogMessage(VLLog::Level::Info,
                   "[snapshot] snapshot chainstate dir is malformed! no base blockhash file exists at path %s. Try deleting %s and "
                   "calling loadtxoutset again?\n",
                   fs::PathToString(chaindir), read_from_str);
        return std::nullopt;
    }
    AutoFile afile{fsbridge::fopen(read_from, "rb")};
    if (afile.IsNull()) {
        LogMessage(VLLog::Level::Error, "[snapshot] failed to open base blockhash file for reading: %s\n", read_from_str);
        return std::nullopt;
    }
    uint256 base_blockhash;
    afile >> base_blockhash;
    // The position after the hash is compared with the end of the file. The hash takes 32 bytes,
    // so a file of 40 gives 32 against 40 and a warning, but the hash is still returned.
    const int64_t position = afile.tell();
    afile.seek(0, SEEK_END);
    if (position != afile.tell()) {
        LogMessage(VLLog::Level::Warning, "[snapshot] warning: unexpected trailing data in %s\n", read_from_str);
    } else if (afile.IsError()) {
        LogMessage(VLLog::Level::Warning, "[snapshot] warning: i/o error reading %s\n", read_from_str);
    }
    return base_blockhash;
}

// Looks for one fixed name, chainstate_snapshot, directly in the data directory. Existence is the
// only test; whether the load was completed is decided by the base hash file inside.
std::optional<fs::path> FindSnapshotChainstateDir(const fs::path& data_dir)
{
    const fs::path possible_dir = data_dir / fs::PathFromString(strprintf("chainstate%s", "_snapshot"));
    if (fs::exists(possible_dir)) return possible_dir;
    return std::nullopt;
}

} // namespace node
