#include <index/base.h>

#include <chain.h>
#include <common/args.h>
#include <kernel/chain.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/abort.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <streams.h>
#include <sync.h>
#include <util/thread.h>
#include <util/translation.h>
#include <validation.h>

#include <stdexcept>
#include <vector>

constexpr uint8_t DB_BEST_BLOCK{'B'};

namespace {
CBlockLocator GetLocator(interfaces::Chain& chain, const uint256& block_hash)
{
    CBlockLocator locator;
    const bool found = chain.findBlock(block_hash, interfaces::FoundBlock().locator(locator));
    Assert(found);
    Assert(!locator.IsNull());
    return locator;
}

/** An index is derived from the blocks: a database that lost what says where its records
 *  are is wiped and the index rebuilt, where the block index or the coins would stop the
 *  start. */
bool WipeIfDamaged(const fs::path& path, bool f_memory)
{
    if (f_memory) return false;
    const std::optional<std::string> damage = DamagedDatabaseReason(path);
    if (!damage) return false;
    LogMessage(VLLog::Level::Warning, "Index database in %s is damaged (%s); rebuilding the index from the blocks\n",
               fs::PathToString(path), *damage);
    return true;
}

DBParams IndexDBParams(const fs::path& path, size_t n_cache_size, bool f_memory, bool f_wipe, bool f_obfuscate)
{
    DBParams params{.path = path, .cache_size = n_cache_size, .in_memory = f_memory,
                    .wipe_existing = f_wipe || WipeIfDamaged(path, f_memory), .obfuscate = f_obfuscate};
    node::ReadDatabaseArgs(gArgs, params.options);
    return params;
}

/** The block after prev on chain: its genesis without prev, the next one while prev is on
 *  it, else the one above the fork point; null at the tip. */
const CBlockIndex* NextSyncBlock(const CBlockIndex* pindex_prev, const CChain& chain) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    AssertLockHeld(::cs_main);
    if (!pindex_prev) return chain.Genesis();
    if (chain.Contains(pindex_prev)) return chain[pindex_prev->nHeight + 1];
    const CBlockIndex* fork = chain.FindFork(pindex_prev);
    return fork ? chain[fork->nHeight + 1] : nullptr;
}

interfaces::BlockKey KeyOf(const CBlockIndex& block) { return {block.GetBlockHash(), block.nHeight}; }

/** A database key as its raw bytes, whatever record it belongs to. */
struct RawKey {
    std::vector<std::byte> bytes;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(bytes);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        bytes.resize(s.size());
        s.read(bytes);
    }
};

/** Erases every record of the database but its obfuscation key, in batches of about 16 MiB. */
void EraseAll(CDBWrapper& db)
{
    DataStream key_key{};
    key_key << CDBWrapper::OBFUSCATE_KEY_KEY;
    const std::vector<std::byte> obfuscate_key_key(key_key.begin(), key_key.end());
    CDBBatch batch(db);
    std::unique_ptr<CDBIterator> it(db.NewIterator());
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        RawKey key;
        if (!it->GetKey(key) || key.bytes == obfuscate_key_key) continue;
        batch.Erase(key);
        if (batch.ApproximateSize() > (size_t{16} << 20)) {
            db.WriteBatch(batch);
            batch.Clear();
        }
    }
    db.WriteBatch(batch, /*fSync=*/true);
}
} // namespace

BaseIndex::DB::DB(const fs::path& path, size_t n_cache_size, bool f_memory, bool f_wipe, bool f_obfuscate)
    : CDBWrapper{IndexDBParams(path, n_cache_size, f_memory, f_wipe, f_obfuscate)}
{
}

bool BaseIndex::DB::ReadBestBlock(CBlockLocator& locator) const
{
    const bool success = Read(DB_BEST_BLOCK, locator);
    if (!success) locator.SetNull();
    return success;
}

void BaseIndex::DB::WriteBestBlock(CDBBatch& batch, const CBlockLocator& locator) { batch.Write(DB_BEST_BLOCK, locator); }

BaseIndex::BaseIndex(std::unique_ptr<interfaces::Chain> chain, std::string name)
    : m_chain{std::move(chain)}, m_name{std::move(name)}
{
}

BaseIndex::~BaseIndex()
{
    Interrupt();
    Stop();
}

bool BaseIndex::Init()
{
    // A stopped index may start again.
    m_interrupt.reset();
    node::NodeContext& node = *Assert(m_chain->context());
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        m_chainstate = &Assert(node.chainman)->GetChainstateForIndexing();
    }
    // Registered before the synced flag can be set, so that no block event is missed.
    if (node.validation_signals) node.validation_signals->RegisterValidationInterface(this);

    CBlockLocator locator;
    if (!GetDB().ReadBestBlock(locator)) locator.SetNull();

    std::lock_guard<RecursiveMutex> lock{::cs_main};
    // A node stopped by a crash may have lost block index entries that an older version of
    // the index committed past. The index then resumes at the highest locator block still
    // known, or is rebuilt when none is or its data cannot resume there.
    const CBlockIndex* locator_index{nullptr};
    bool rewound{false};
    for (const uint256& hash : locator.vHave) {
        locator_index = m_chainstate->m_blockman.LookupBlockIndex(hash);
        if (locator_index) break;
        rewound = true;
    }
    if (rewound) {
        if (locator_index) {
            LogMessage(VLLog::Level::Info, "%s: best block %s of the index is not in the block index; rewinding the index to height %d (%s)\n",
                       GetName(), locator.vHave.front().ToString(), locator_index->nHeight, locator_index->GetBlockHash().ToString());
        } else {
            LogMessage(VLLog::Level::Info, "%s: no block of the index's locator is in the block index; rebuilding the index from the blocks\n",
                       GetName());
        }
    }
    const auto clear = [&] {
        try {
            EraseAll(GetDB());
        } catch (const dbwrapper_error& e) {
            return InitError(Untranslated(strprintf("%s: cannot clear the index database for its rebuild: %s", GetName(), e.what())));
        }
        return true;
    };
    if (rewound && !locator_index && !clear()) return false;
    SetBestBlockIndex(locator_index);

    const CBlockIndex* best = m_best_block_index.load();
    std::optional<interfaces::BlockKey> best_key;
    if (best) best_key = KeyOf(*best);
    bool init_ok = CustomInit(best_key);
    if (!init_ok && rewound && best) {
        LogMessage(VLLog::Level::Warning, "%s: the index cannot resume at height %d; rebuilding it from the blocks\n", GetName(), best->nHeight);
        if (!clear()) return false;
        SetBestBlockIndex(nullptr);
        best = nullptr;
        init_ok = CustomInit(std::nullopt);
    }
    if (!init_ok) return false;

    m_synced = best == m_chainstate->m_chain.Tip();
    m_initialized = true;
    return true;
}

void BaseIndex::Sync()
{
    const CBlockIndex* pindex = m_best_block_index.load();
    if (!m_synced) {
        std::chrono::steady_clock::time_point last_log_time{};
        std::chrono::steady_clock::time_point last_locator_write_time{};
        while (true) {
            if (m_interrupt) {
                LogMessage(VLLog::Level::Info, "%s: m_interrupt set; exiting ThreadSync\n", GetName());
                SetBestBlockIndex(pindex);
                // Nothing may have been appended yet; the failure is logged and harmless.
                Commit();
                return;
            }

            const CBlockIndex* pindex_next = [&] {
                std::lock_guard<RecursiveMutex> lock{::cs_main};
                return NextSyncBlock(pindex, m_chainstate->m_chain);
            }();
            if (!pindex_next) {
                SetBestBlockIndex(pindex);
                Commit();
                // Blocks are connected under cs_main: each one connected after this check
                // raises an event that finds the flag set.
                std::lock_guard<RecursiveMutex> lock{::cs_main};
                pindex_next = NextSyncBlock(pindex, m_chainstate->m_chain);
                if (!pindex_next) {
                    m_synced = true;
                    break;
                }
            }
            if (pindex_next->pprev != pindex && !Rewind(pindex, pindex_next->pprev)) {
                FatalErrorf("%s: Failed to rewind index %s to a previous chain tip", __func__, GetName());
                return;
            }
            pindex = pindex_next;

            CBlock block;
            interfaces::BlockInfo block_info = kernel::MakeBlockInfo(pindex);
            if (!m_chainstate->m_blockman.ReadBlockFromDisk(block, *pindex)) {
                FatalErrorf("%s: Failed to read block %s from disk", __func__, pindex->GetBlockHash().ToString());
                return;
            }
            block_info.data = &block;
            if (!CustomAppend(block_info)) {
                FatalErrorf("%s: Failed to write block %s to index database", __func__, pindex->GetBlockHash().ToString());
                return;
            }
            Hook(HookPoint::APPENDED, pindex);

            const auto current_time = std::chrono::steady_clock::now();
            if (current_time - last_log_time > m_log_interval) {
                LogMessage(VLLog::Level::Info, "Syncing %s with block chain from height %d\n", GetName(), pindex->nHeight);
                last_log_time = current_time;
            }
            if (current_time - last_locator_write_time > m_locator_interval) {
                SetBestBlockIndex(pindex);
                last_locator_write_time = current_time;
                Commit();
            }
        }
    }

    if (pindex) {
        LogMessage(VLLog::Level::Info, "%s is enabled at height %d\n", GetName(), pindex->nHeight);
    } else {
        LogMessage(VLLog::Level::Info, "%s is enabled\n", GetName());
    }
}

bool BaseIndex::IsFlushed(const CBlockIndex& block) const
{
    std::lock_guard<RecursiveMutex> lock{::cs_main};
    // The chainstate writes the block index before the coins: the coins' best block and its
    // ancestors are the blocks a restart is sure to know.
    if (!m_chainstate->HasCoinsViews()) return false;
    const uint256 flushed_hash = m_chainstate->CoinsDB().GetBestBlock();
    if (flushed_hash.IsNull()) return false;
    const CBlockIndex* flushed = m_chainstate->m_blockman.LookupBlockIndex(flushed_hash);
    return flushed && flushed->GetAncestor(block.nHeight) == &block;
}

bool BaseIndex::Commit()
{
    bool ok = false;
    const CBlockIndex* best = m_best_block_index.load();
    // A locator naming a block the chainstate has not flushed yet would name an unknown
    // block after a crash. The commit waits: the stored state lags behind, which a restart
    // makes good by appending again.
    if (best && !IsFlushed(*best)) return true;
    if (best) {
        CDBBatch batch(GetDB());
        if (CustomCommit(batch)) {
            Hook(HookPoint::CUSTOM_COMMITTED, best);
            GetDB().WriteBestBlock(batch, GetLocator(*m_chain, best->GetBlockHash()));
            try {
                ok = GetDB().WriteBatch(batch);
                Hook(HookPoint::COMMITTED, best);
            } catch (const dbwrapper_error&) {
                // The wrapper has logged the cause; the stored locator just lags behind.
                ok = false;
            }
        }
    }
    if (!ok) {
        LogMessage(VLLog::Level::Error, "%s: Failed to commit latest %s state\n", __func__, GetName());
        return false;
    }
    return true;
}

bool BaseIndex::Rewind(const CBlockIndex* current_tip, const CBlockIndex* new_tip)
{
    assert(current_tip->GetAncestor(new_tip->nHeight) == new_tip);
    if (!CustomRewind(KeyOf(*current_tip), KeyOf(*new_tip))) return false;
    Hook(HookPoint::REWOUND, new_tip);

    // The stored locator must name new_tip before anything is appended after it.
    SetBestBlockIndex(new_tip);
    if (!Commit()) {
        SetBestBlockIndex(current_tip);
        return false;
    }
    return true;
}

void BaseIndex::BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex)
{
    // The index follows the chainstate validated from genesis.
    if (role == ChainstateRole::ASSUMEDVALID || !m_synced) return;

    const CBlockIndex* best_block_index = m_best_block_index.load();
    if (!best_block_index) {
        if (pindex->nHeight != 0) {
            FatalErrorf("%s: First block connected is not the genesis block (height=%d)", __func__, pindex->nHeight);
            return;
        }
    } else {
        // A block that does not extend the index's branch is dropped; a reorganisation
        // first rewinds to the fork point.
        if (best_block_index->GetAncestor(pindex->nHeight - 1) != pindex->pprev) {
            LogMessage(VLLog::Level::Warning,
                       "%s: WARNING: Block %s does not connect to an ancestor of known best chain (tip=%s); not updating index\n",
                       __func__, pindex->GetBlockHash().ToString(), best_block_index->GetBlockHash().ToString());
            return;
        }
        if (best_block_index != pindex->pprev && !Rewind(best_block_index, pindex->pprev)) {
            FatalErrorf("%s: Failed to rewind index %s to a previous chain tip", __func__, GetName());
            return;
        }
    }

    if (!CustomAppend(kernel::MakeBlockInfo(pindex, block.get()))) {
        FatalErrorf("%s: Failed to write block %s to index", __func__, pindex->GetBlockHash().ToString());
        return;
    }
    // Committed with the next flush.
    SetBestBlockIndex(pindex);
}

void BaseIndex::ChainStateFlushed(ChainstateRole role, const CBlockLocator& locator)
{
    if (role == ChainstateRole::ASSUMEDVALID || !m_synced) return;
    // A flushing chainstate always has a tip; an empty locator carries nothing to follow.
    if (locator.IsNull()) return;

    const uint256& locator_tip_hash = locator.vHave.front();
    const CBlockIndex* locator_tip_index;
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        locator_tip_index = m_chainstate->m_blockman.LookupBlockIndex(locator_tip_hash);
    }
    if (!locator_tip_index) {
        FatalErrorf("%s: First block (hash=%s) in locator was not found", __func__, locator_tip_hash.ToString());
        return;
    }

    // The chainstate may have flushed a tip the index has not reached (or left) yet; the
    // locator is written only once the index's own branch holds that block.
    const CBlockIndex* best_block_index = m_best_block_index.load();
    if (best_block_index->GetAncestor(locator_tip_index->nHeight) != locator_tip_index) {
        LogMessage(VLLog::Level::Warning,
                   "%s: WARNING: Locator contains block (hash=%s) not on known best chain (tip=%s); not writing index locator\n",
                   __func__, locator_tip_hash.ToString(), best_block_index->GetBlockHash().ToString());
        return;
    }
    Commit();
}

bool BaseIndex::BlockUntilSyncedToCurrentChain() const
{
    AssertLockNotHeld(::cs_main);
    if (!m_synced) return false;
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        const CBlockIndex* chain_tip = m_chainstate->m_chain.Tip();
        const CBlockIndex* best_block_index = m_best_block_index.load();
        if (!chain_tip) return true;
        if (best_block_index && best_block_index->GetAncestor(chain_tip->nHeight) == chain_tip) return true;
    }
    LogMessage(VLLog::Level::Info, "%s: %s is catching up on block notifications\n", __func__, GetName());
    if (auto* signals = m_chain->context()->validation_signals.get()) signals->SyncWithValidationInterfaceQueue();
    return true;
}

void BaseIndex::Interrupt() { m_interrupt(); }

bool BaseIndex::StartBackgroundSync()
{
    if (!m_initialized) throw std::logic_error("Error: Cannot start a non-initialized index");
    m_sync_thread = std::thread(&util::TraceThread, GetName(), [this] { Sync(); });
    return true;
}

void BaseIndex::Stop()
{
    if (node::NodeContext* node = m_chain->context(); node && node->validation_signals) {
        node->validation_signals->UnregisterValidationInterface(this);
    }
    if (m_sync_thread.joinable()) m_sync_thread.join();
}

IndexSummary BaseIndex::GetSummary() const
{
    IndexSummary summary{};
    summary.name = GetName();
    summary.synced = m_synced;
    if (const CBlockIndex* best = m_best_block_index.load()) {
        summary.best_block_height = best->nHeight;
        summary.best_block_hash = best->GetBlockHash();
    } else {
        summary.best_block_height = 0;
        summary.best_block_hash = m_chain->getBlockHash(0);
    }
    return summary;
}

void BaseIndex::SetBestBlockIndex(const CBlockIndex* block)
{
    assert(!m_chainstate->m_blockman.IsPruneMode() || AllowPrune());
    if (AllowPrune() && block) {
        node::PruneLockInfo prune_lock;
        prune_lock.lock_height = block->nHeight;
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        m_chainstate->m_blockman.UpdatePruneLock(GetName(), prune_lock);
    }
    // Last: readers on other threads take the pointer without a lock.
    m_best_block_index = block;
}

void BaseIndex::FatalError(const std::string& message)
{
    node::NodeContext& node = *Assert(m_chain->context());
    node::AbortNode(node.shutdown, node.exit_status, Untranslated(message), node.warnings.get());
}
