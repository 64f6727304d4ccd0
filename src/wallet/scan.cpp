// Rescanning the chain for the wallet's transactions, over block filters where it can.

#include <wallet/wallet.h>

#include <blockfilter.h>
#include <logging.h>
#include <util/check.h>
#include <util/thread.h>
#include <util/translation.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <deque>
#include <exception>
#include <optional>

namespace wallet {
using interfaces::FoundBlock;

// Named, not anonymous: a class of external linkage holds these types, and GCC reports members
// of internal linkage there once a unity batch includes this file.
namespace scan_detail {
constexpr std::chrono::seconds LOG_INTERVAL{60};
//! How long a scan reads blocks outside the wallet lock, and stores them under one hold of it
//! (other wallet calls wait meanwhile), before it turns to the other.
constexpr std::chrono::milliseconds SCAN_GROUP_SPAN{20};
//! The most block bytes (serialised) the read blocks waiting to be stored may hold. The count
//! of blocks a group reads is bounded by the wallet's m_scan_group_blocks and the time span; this
//! bounds the memory where storing is slower than reading (large blocks without a filter).
constexpr uint64_t SCAN_QUEUE_BYTES{32 << 20};

//! A block read for the next group: none when the filter passed over it, a null block when it
//! could not be read.
struct ScannedBlock {
    uint256 hash;
    int height{0};
    bool still_active{false};
    bool next_interval{false};
    //! The filter's generation when it passed over the block.
    int filter_generation{0};
    std::optional<CBlock> block;
    //! Its serialised size, as read.
    uint64_t bytes{0};
};

/**
 * The output scripts of every descriptor manager, as a filter's element set. Ranged managers
 * that derive further during the scan add their new scripts before the next block is tested.
 */
class FastWalletRescanFilter
{
public:
    explicit FastWalletRescanFilter(const CWallet& wallet) : m_wallet(wallet)
    {
        Assert(!m_wallet.IsLegacy());
        for (ScriptPubKeyMan* spkm : m_wallet.GetAllScriptPubKeyMans()) {
            auto* desc_spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(spkm);
            Assert(desc_spkm != nullptr);
            AddScriptPubKeys(*desc_spkm);
            if (desc_spkm->IsHDEnabled()) m_last_range_ends.emplace(desc_spkm->GetID(), desc_spkm->GetEndRange());
        }
    }

    void UpdateIfNeeded()
    {
        for (auto& [id, last_range_end] : m_last_range_ends) {
            auto* desc_spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(m_wallet.GetScriptPubKeyMan(id));
            Assert(desc_spkm != nullptr);
            const int32_t current_range_end{desc_spkm->GetEndRange()};
            if (current_range_end > last_range_end) {
                AddScriptPubKeys(*desc_spkm, last_range_end);
                last_range_end = current_range_end;
                ++m_generation;
            }
        }
    }

    //! Grows with each update: a block passed over at an earlier one may match now.
    int Generation() const { return m_generation; }

    //! None when the block has no filter.
    std::optional<bool> MatchesBlock(const uint256& block_hash) const
    {
        return m_wallet.chain().blockFilterMatchesAny(BlockFilterType::BASIC, block_hash, m_filter_set);
    }

private:
    void AddScriptPubKeys(const DescriptorScriptPubKeyMan& desc_spkm, int32_t last_range_end = 0)
    {
        for (const CScript& script : desc_spkm.GetScriptPubKeys(last_range_end)) {
            m_filter_set.emplace(script.begin(), script.end());
        }
    }

    const CWallet& m_wallet;
    GCSFilter::ElementSet m_filter_set;
    std::map<uint256, int32_t> m_last_range_ends;
    int m_generation{0};
};
} // namespace scan_detail
using namespace scan_detail;

WalletRescanReserver::~WalletRescanReserver()
{
    if (m_could_reserve) {
        m_wallet.m_scanning = false;
        m_wallet.m_scan_started_with_passphrase = false;
    }
}

bool WalletRescanReserver::reserve(bool with_passphrase)
{
    if (m_wallet.m_scanning.exchange(true)) return false;
    // An abort asked for once the reservation shows as a scan (getwalletinfo's "scanning")
    // holds for all of it: cleared at its start, not when its first pass begins, which would
    // forget an abort answered true in between.
    m_wallet.m_abort_rescan = false;
    m_wallet.m_scan_started_with_passphrase = with_passphrase;
    m_wallet.m_scan_start_time = Clock::now();
    m_wallet.m_scan_progress = 0;
    m_could_reserve = true;
    return true;
}

/**
 * One scan, from its start block to its end: the blocks are read outside the wallet lock, a
 * group at a time (at least one block, then up to m_scan_group_blocks within SCAN_GROUP_SPAN, while
 * the queue holds less than SCAN_QUEUE_BYTES);
 * their records then go into one database transaction under one hold of the lock, which stores
 * blocks for at most SCAN_GROUP_SPAN (at least one) and leaves the rest for the next hold. One
 * synced commit per record made a first scan cost its disk syncs; other wallet calls get in
 * while the next blocks are read. A stored best block follows its group's commit, never ahead.
 */
class CWallet::ScanPass
{
public:
    //! A catch-up's pass (`catch_up_tip`, at `max_height`) stores up to that tip, and moves the
    //! last processed block with the blocks it stores; any other stores no block above it.
    ScanPass(CWallet& wallet, const uint256& start_block, int start_height, std::optional<int> max_height, const WalletRescanReserver& reserver,
             bool update, bool save_progress, const std::optional<uint256>& catch_up_tip = {})
        : m_wallet{wallet}, m_reserver{reserver}, m_max_height{max_height}, m_catch_up{catch_up_tip.has_value()}, m_update{update}, m_save_progress{save_progress},
          m_log_time{reserver.now()}, m_start_time{reserver.now()}, m_block_hash{start_block}, m_block_height{start_height},
          m_grouped{wallet.GetDatabase().Format() == "sqlite" && wallet.m_scan_group_blocks > 0},
          m_group_blocks{std::max<size_t>(wallet.m_scan_group_blocks, 1)},
          m_title{strprintf("%s " + TranslatedText("Rescanning…").translated, wallet.GetDisplayName())}
    {
        if (m_wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS) && m_wallet.chain().hasBlockFilterIndex(BlockFilterType::BASIC)) {
            std::lock_guard<RecursiveMutex> lock(m_wallet.m_wallet_mutex);
            m_filter = std::make_unique<FastWalletRescanFilter>(m_wallet);
        }
        m_wallet.WalletLogPrintf("Rescan started from block %s... (%s)\n", start_block.ToString(),
                                 m_filter ? "fast variant using block filters" : "slow variant inspecting all blocks");

        m_wallet.ShowProgress(m_title, 0);

        if (m_catch_up) {
            Assert(m_max_height);
            m_tip_hash = *catch_up_tip;
        } else {
            std::lock_guard<RecursiveMutex> lock(m_wallet.m_wallet_mutex);
            Assert(m_wallet.m_last_block_processed_height >= 0);
            m_tip_hash = m_wallet.m_last_block_processed_hash;
        }
        uint256 end_hash{m_tip_hash};
        if (m_max_height) m_wallet.chain().findAncestorByHeight(m_tip_hash, *m_max_height, FoundBlock().hash(end_hash));
        m_progress_begin = m_wallet.chain().guessVerificationProgress(m_block_hash);
        m_progress_end = m_wallet.chain().guessVerificationProgress(end_hash);
        m_progress_current = m_progress_begin;
    }

    ~ScanPass()
    {
        // What the scan's top-ups expanded ahead and did not take.
        std::lock_guard<RecursiveMutex> lock(m_wallet.m_wallet_mutex);
        for (ScriptPubKeyMan* spkm : m_wallet.GetAllScriptPubKeyMans()) {
            if (auto* desc_spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(spkm)) desc_spkm->DropExpandedAhead();
        }
    }

    bool Interrupted() const { return m_wallet.m_abort_rescan || Stopped() || m_wallet.chain().shutdownRequested(); }

    //! A catch-up's own stop, which no later pass clears.
    bool Stopped() const { return m_catch_up && m_wallet.m_catch_up_stopped; }

    //! Blocks are left to read or to store, and no abort or shutdown came.
    bool Continues() const { return (!m_scan_done || !m_queue.empty()) && !Interrupted(); }

    //! Reads the next group of blocks, outside the wallet lock.
    void ReadGroup()
    {
        if (m_scan_done) return;
        const auto read_start{std::chrono::steady_clock::now()};
        do {
            ReadNext();
        } while (!m_scan_done && m_queue.size() < m_group_blocks && m_queue_bytes < SCAN_QUEUE_BYTES &&
                 std::chrono::steady_clock::now() < read_start + SCAN_GROUP_SPAN && !Interrupted());
    }

    //! Stores what was read under one hold of the wallet lock, in one database transaction.
    void StoreGroup()
    {
        m_progress.reset();
        std::lock_guard<RecursiveMutex> lock(m_wallet.m_wallet_mutex);
        const auto hold_start{std::chrono::steady_clock::now()};
        std::optional<WalletBatch> txn;
        if (m_grouped) {
            txn.emplace(m_wallet.GetDatabase(), /*flush_on_close=*/false);
            // Without the transaction each record commits on its own, as outside a scan.
            if (!txn->TxnBegin()) txn.reset();
        }
        // Only while the group is stored, whichever way it ends (declared after the lock, so it
        // ends under it).
        struct GroupRecords {
            CWallet& wallet;
            ~GroupRecords() NO_THREAD_SAFETY_ANALYSIS
            {
                wallet.m_scan_group.reset();
                wallet.m_written_records.reset();
            }
        } group_records{m_wallet};
        if (txn) m_wallet.m_scan_group.emplace();
        m_wallet.m_written_records.emplace();
        // Where the records stored whole end: the last processed block goes back there when the
        // rest cannot be stored.
        StoredEnd stored{m_wallet.m_last_block_processed_hash, m_wallet.m_last_block_processed_height};
        try {
            do {
                ScannedBlock scanned{std::move(m_queue.front())};
                m_queue.pop_front();
                m_queue_bytes -= scanned.bytes;
                if (!Store(scanned)) {
                    m_scan_done = true;
                    m_queue.clear();
                    m_queue_bytes = 0;
                }
                // Outside a transaction each record was stored on its own: the block is whole.
                if (!txn) {
                    m_wallet.m_written_records->clear();
                    stored = {m_wallet.m_last_block_processed_hash, m_wallet.m_last_block_processed_height};
                }
            } while (!m_queue.empty() && std::chrono::steady_clock::now() < hold_start + SCAN_GROUP_SPAN);
            if (txn && !WriteGroupRecords(*txn)) throw m_wallet.TransactionWriteError(m_wallet.m_last_write_error);
        } catch (const WalletWriteError&) {
            // The refused record left memory already; the others of its block or group follow.
            AbortGroup(txn ? &*txn : nullptr, stored);
            m_wallet.m_scan_holds_best_block = false;
            m_wallet.StopFollowingChainAfterWriteError(m_wallet.m_last_write_error);
            throw;
        } catch (...) {
            m_wallet.m_scan_holds_best_block = false;
            const std::string cause{txn ? txn->LastError() : std::string{}};
            AbortGroup(txn ? &*txn : nullptr, stored);
            if (txn) m_wallet.StopFollowingChainAfterWriteError(cause);
            throw;
        }
        if (txn && !txn->TxnCommit()) {
            const std::string cause{txn->LastError()};
            AbortGroup(&*txn, stored);
            m_wallet.m_scan_holds_best_block = false;
            m_wallet.StopFollowingChainAfterWriteError(cause);
            throw m_wallet.TransactionWriteError(cause);
        }
        if (txn) {
            // Only now do the group's new scripts join the index.
            for (const auto& [spkm, scripts] : m_wallet.m_scan_group->new_scripts) m_wallet.CacheNewScriptPubKeys(scripts, spkm);
            for (DescriptorScriptPubKeyMan* spkm : m_wallet.m_scan_group->descriptors) spkm->SetRecordStored();
        }
        txn.reset();
        if (m_catch_up && m_wallet.m_catch_up_hook) m_wallet.m_catch_up_hook(CatchUpStep::GROUP_STORED);
        // A lost write only makes the next start scan a little more.
        if (m_progress) m_wallet.StoreBestBlock(*m_progress);
    }

    //! Closes the progress display and logs how the scan ended.
    ScanResult Finish()
    {
        m_wallet.ShowProgress(m_title, 100);
        if (m_block_height && (m_wallet.m_abort_rescan || Stopped())) {
            m_wallet.WalletLogPrintf("Rescan aborted at block %d. Progress=%f\n", m_block_height, m_progress_current);
            m_result.status = ScanResult::USER_ABORT;
        } else if (m_block_height && m_wallet.chain().shutdownRequested()) {
            m_wallet.WalletLogPrintf("Rescan interrupted by shutdown request at block %d. Progress=%f\n", m_block_height, m_progress_current);
            m_result.status = ScanResult::USER_ABORT;
        } else {
            m_wallet.WalletLogPrintf("Rescan completed in %15dms\n",
                                     std::chrono::duration_cast<std::chrono::milliseconds>(m_reserver.now() - m_start_time).count());
        }
        return m_result;
    }

private:
    //! Reads the block at the scan's position into the queue and moves the position on.
    void ReadNext()
    {
        ReportProgress();
        ScannedBlock& scanned{m_queue.emplace_back()};
        scanned.hash = m_block_hash;
        scanned.height = m_block_height;
        scanned.next_interval = m_reserver.now() >= m_log_time + LOG_INTERVAL;
        if (scanned.next_interval) {
            m_log_time = m_reserver.now();
            m_wallet.WalletLogPrintf("Still rescanning. At block %d. Progress=%f\n", m_block_height, m_progress_current);
        }

        const bool fetch_block{FilterMatches(scanned)};
        bool next_block{false};
        uint256 next_block_hash;
        m_wallet.chain().findBlock(m_block_hash, FoundBlock().inActiveChain(scanned.still_active).nextBlock(
                                                     FoundBlock().inActiveChain(next_block).hash(next_block_hash)));
        if (fetch_block) {
            scanned.block.emplace();
            m_wallet.chain().findBlock(m_block_hash, FoundBlock().data(*scanned.block));
            scanned.bytes = ::GetSerializeSize(SER_WITH_WITNESS(*scanned.block));
            m_queue_bytes += scanned.bytes;
            // Reorganised away while it was read: the scan ends at it.
            if (!scanned.block->IsNull() && !scanned.still_active) m_scan_done = true;
        }

        if ((m_max_height && m_block_height >= *m_max_height) || !next_block) m_scan_done = true;
        if (m_scan_done) return;

        m_block_hash = next_block_hash;
        ++m_block_height;
        m_progress_current = m_wallet.chain().guessVerificationProgress(m_block_hash);
        if (m_catch_up) return;
        const uint256 prev_tip_hash{m_tip_hash};
        {
            std::lock_guard<RecursiveMutex> lock(m_wallet.m_wallet_mutex);
            m_tip_hash = m_wallet.m_last_block_processed_hash;
        }
        if (!m_max_height && prev_tip_hash != m_tip_hash) m_progress_end = m_wallet.chain().guessVerificationProgress(m_tip_hash);
    }

    void ReportProgress()
    {
        if (m_progress_end - m_progress_begin > 0.0) {
            m_wallet.m_scan_progress = (m_progress_current - m_progress_begin) / (m_progress_end - m_progress_begin);
            // 0 and 100 open and close the display, so a running scan shows neither.
            if (m_block_height % 100 == 0) m_wallet.ShowProgress(m_title, std::clamp(static_cast<int>(m_wallet.m_scan_progress * 100), 1, 99));
        } else {
            m_wallet.m_scan_progress = 0;
        }
    }

    //! Whether the block is to be read: always without a filter; else as the filter says.
    bool FilterMatches(ScannedBlock& scanned) const
    {
        if (!m_filter) return true;
        m_filter->UpdateIfNeeded();
        const auto matches_block{m_filter->MatchesBlock(scanned.hash)};
        if (!matches_block.has_value()) {
            LogCategoryMessage(VLLog::SCAN, VLLog::Level::Debug, "Fast rescan: inspect block %d [%s] (WARNING: block filter not found!)\n",
                               scanned.height, scanned.hash.ToString());
            return true;
        }
        if (*matches_block) {
            LogCategoryMessage(VLLog::SCAN, VLLog::Level::Debug, "Fast rescan: inspect block %d [%s] (filter matched)\n", scanned.height,
                               scanned.hash.ToString());
            return true;
        }
        scanned.filter_generation = m_filter->Generation();
        return false;
    }

    struct StoredEnd {
        uint256 hash;
        int height;
    };

    //! Aborts the group's transaction, if any: memory holds what the file does again up to the
    //! end of what was stored whole (the records, and the ranges and next indexes the group's
    //! payments moved, whose new scripts never joined the index), and a catch-up's last
    //! processed block is that end.
    void AbortGroup(WalletBatch* txn, const StoredEnd& stored) EXCLUSIVE_LOCKS_REQUIRED(m_wallet.m_wallet_mutex)
    {
        if (txn) txn->TxnAbort();
        if (m_wallet.m_scan_group) {
            for (DescriptorScriptPubKeyMan* spkm : m_wallet.m_scan_group->descriptors) spkm->UndoGroupChanges();
        }
        m_wallet.UndoWrittenRecords();
        if (m_catch_up) {
            m_wallet.m_last_block_processed_hash = stored.hash;
            m_wallet.m_last_block_processed_height = stored.height;
        }
    }

    //! A catch-up's last processed block is the block it stores (conflicts are judged against
    //! it), unless that is below the one it has already.
    void Advance(const ScannedBlock& scanned) EXCLUSIVE_LOCKS_REQUIRED(m_wallet.m_wallet_mutex)
    {
        if (!m_catch_up || scanned.height < m_wallet.m_last_block_processed_height) return;
        m_wallet.m_last_block_processed_hash = scanned.hash;
        m_wallet.m_last_block_processed_height = scanned.height;
    }

    //! Writes the records the group's payments deferred, in the group's transaction; false if
    //! one is refused (its cause in the batch).
    bool WriteGroupRecords(WalletBatch& txn) EXCLUSIVE_LOCKS_REQUIRED(m_wallet.m_wallet_mutex)
    {
        const ScanGroupRecords& records{*Assert(m_wallet.m_scan_group)};
        bool written{!records.order_pos || txn.WriteOrderPosNext(m_wallet.m_next_order_pos)};
        for (DescriptorScriptPubKeyMan* spkm : records.descriptors) {
            if (written) written = spkm->WriteDeferredDescriptor(txn);
        }
        if (!written) m_wallet.m_last_write_error = txn.LastError();
        return written;
    }

    //! Stores one block's transactions; false when the scan ends at it.
    bool Store(ScannedBlock& scanned) EXCLUSIVE_LOCKS_REQUIRED(m_wallet.m_wallet_mutex)
    {
        // Beyond the last processed block a record's depth would be negative: the chain's event
        // for the block records it, or, when the wallet stopped following, its catch-up does,
        // up to the tip it read, on the active chain only.
        if (scanned.height > (m_catch_up ? *m_max_height : m_wallet.m_last_block_processed_height)) return false;
        if (m_catch_up && !scanned.still_active) return false;
        if (!scanned.block) {
            // The group's earlier blocks may have topped a range up past what the filter held
            // when it passed over this one.
            m_filter->UpdateIfNeeded();
            if (m_filter->Generation() != scanned.filter_generation && m_filter->MatchesBlock(scanned.hash).value_or(true)) {
                scanned.block.emplace();
                m_wallet.chain().findBlock(scanned.hash, FoundBlock().data(*scanned.block));
            }
        }
        if (!scanned.block) {
            // Passed over by the filter.
            Advance(scanned);
            m_result.last_scanned_block = scanned.hash;
            m_result.last_scanned_height = scanned.height;
            return true;
        }
        const CBlock& block{*scanned.block};
        if (block.IsNull()) {
            // Pruned or missing: noted, and the later blocks are still scanned, but not by a
            // catch-up, whose last processed block would pass over it.
            m_result.last_failed_block = scanned.hash;
            m_result.status = ScanResult::FAILURE;
            return !m_catch_up;
        }
        if (!scanned.still_active) {
            // Its transactions are not confirmed.
            m_result.last_failed_block = scanned.hash;
            m_result.status = ScanResult::FAILURE;
            return false;
        }
        Advance(scanned);
        for (size_t index = 0; index < block.vtx.size(); ++index) {
            m_wallet.SyncTransaction(block.vtx[index], TxStateConfirmed{scanned.hash, scanned.height, static_cast<int>(index)}, m_update,
                                     /*rescanning_old_block=*/true);
        }
        m_result.last_scanned_block = scanned.hash;
        m_result.last_scanned_height = scanned.height;

        if (m_save_progress && scanned.next_interval) {
            const CBlockLocator loc{m_wallet.chain().getActiveChainLocator(scanned.hash)};
            if (!loc.IsNull()) {
                m_wallet.WalletLogPrintf("Saving scan progress %d.\n", scanned.height);
                m_progress = loc;
            }
        }
        return true;
    }

    CWallet& m_wallet;
    const WalletRescanReserver& m_reserver;
    const std::optional<int> m_max_height;
    const bool m_catch_up;
    const bool m_update;
    const bool m_save_progress;
    //! When the scan last logged its position.
    WalletRescanReserver::Clock::time_point m_log_time;
    const WalletRescanReserver::Clock::time_point m_start_time;
    //! The scan's position: the next block to read.
    uint256 m_block_hash;
    int m_block_height;
    uint256 m_tip_hash;
    double m_progress_begin{0};
    double m_progress_end{0};
    double m_progress_current{0};
    const bool m_grouped;
    const size_t m_group_blocks;
    const std::string m_title;
    std::unique_ptr<FastWalletRescanFilter> m_filter;
    bool m_scan_done{false};
    std::deque<ScannedBlock> m_queue;
    //! The serialised size of the blocks in the queue.
    uint64_t m_queue_bytes{0};
    //! The progress a group saves once it is committed.
    std::optional<CBlockLocator> m_progress;
    ScanResult m_result;
};

CWallet::ScanResult CWallet::ScanForWalletTransactions(const uint256& start_block, int start_height, std::optional<int> max_height,
                                                       const WalletRescanReserver& reserver, bool fUpdate, bool save_progress)
{
    assert(reserver.isReserved());
    // A wallet that stopped following would record blocks it has not processed.
    if (m_chain_sync_stopped && !m_catching_up) {
        if (const util::Result<void> caught_up{CatchUpWithChain(reserver)}; !caught_up) throw WalletWriteError(util::ResultErrorString(caught_up).original);
    }
    // A scan of blocks the wallet went past already (an import, a rescan) stores as its best
    // block the one before its start until it ends: a scan cut short by a kill is then done
    // again at the next load. A scan that saves its progress (attaching) stores its own. A hold
    // the file refuses ends the scan before it starts.
    const bool holds_best_block{!save_progress && !m_attaching_to_chain && !m_chain_sync_stopped};
    if (holds_best_block) HoldBestBlockBefore(start_block, start_height);
    ScanPass pass{*this, start_block, start_height, max_height, reserver, fUpdate, save_progress};

    while (pass.Continues()) {
        pass.ReadGroup();
        pass.StoreGroup();
    }

    // Every block up to the last processed one is in the records now, by the scan or by the
    // notifications it let through.
    if (holds_best_block) ReleaseBestBlock();

    if (!max_height) {
        WalletLogPrintf("Scanning current mempool transactions.\n");
        std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
        chain().requestMempoolTransactions(*this);
    }
    return pass.Finish();
}

void CWallet::HoldBestBlockBefore(const uint256& start_block, int start_height)
{
    // From the first block on, an empty locator: the next load then scans from the start.
    CBlockLocator before_start;
    if (start_height > 0) chain().findAncestorByHeight(start_block, start_height - 1, FoundBlock().locator(before_start));
    std::lock_guard<Mutex> lock(m_best_block_mutex);
    // A wallet that stopped following keeps the earlier best block it has.
    if (m_chain_sync_stopped) return;
    // Held already at this block or an earlier one (an import holds before it stores its
    // descriptors, then scans from the same start): the stored one stays, one write less.
    if (m_scan_holds_best_block && m_held_best_block_height <= start_height - 1) return;
    const bool held_before{m_scan_holds_best_block};
    const int held_height_before{m_held_best_block_height};
    m_scan_holds_best_block = true;
    m_held_best_block_height = start_height - 1;
    WalletBatch batch{GetDatabase()};
    if (batch.WriteBestBlock(before_start)) return;
    // Without the hold in the file a kill during the scan would leave its blocks unscanned for
    // good: refused before the scan stores anything, memory as the file has it (an earlier
    // hold stays, stored).
    m_scan_holds_best_block = held_before;
    m_held_best_block_height = held_height_before;
    throw TransactionWriteError(batch.LastError());
}

void CWallet::ReleaseBestBlock()
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    std::lock_guard<Mutex> best_block_lock(m_best_block_mutex);
    if (!m_scan_holds_best_block.exchange(false) || m_chain_sync_stopped) return;
    StoreBestBlock(chain().getActiveChainLocator(m_last_block_processed_hash));
}

util::Result<void> CWallet::CatchUpWithChain(const WalletRescanReserver& reserver)
{
    // Ends a failed catch-up: the wallet stays stopped, and the error names it and the cause.
    const auto refusal = [&]() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) -> util::Result<void> {
        m_catching_up = false;
        return util::Error{strprintf(TranslatedText("Wallet %s stopped following the chain and could not catch up: %s. It tries again at the next "
                                                    "block, and when it is loaded again."),
                                     GetDisplayName(), m_stop_cause)};
    };
    assert(reserver.isReserved());
    if (!m_chain_sync_stopped) return {};
    m_catch_up_due = false;
    uint256 tip_hash;
    int tip_height{0};
    int start_height{0};
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
        if (!m_chain_sync_stopped) return {};
        TakeOutMissedDisconnects();
        // Height and hash at once: the tip of a first read could be gone by a second.
        if (!chain().findTip(FoundBlock().hash(tip_hash).height(tip_height))) return {};
        // Where a load would start: the block the file holds as its best block.
        start_height = std::min(LocatorForkHeight(*this, chain(), /*rescan_required=*/false), tip_height);
        WalletLogPrintf("Catching up with the chain from block %d to block %d\n", start_height, tip_height);
        // Still stopped while it scans: no flush stores a best block and no hold is taken, so
        // that a failure leaves the stored best block where it was.
        m_catching_up = true;
    }
    if (m_catch_up_hook) m_catch_up_hook(CatchUpStep::TIP_READ);

    while (true) {
        std::optional<ScanResult> result;
        try {
            // The tip read is an ancestor of any later one, or left the chain: the scan ends there then.
            uint256 start_hash;
            if (chain().findAncestorByHeight(tip_hash, start_height, FoundBlock().hash(start_hash))) {
                ScanPass pass{*this, start_hash, start_height, /*max_height=*/tip_height, reserver, /*update=*/true, /*save_progress=*/false, tip_hash};
                while (pass.Continues()) {
                    pass.ReadGroup();
                    pass.StoreGroup();
                }
                result = pass.Finish();
            }
            if (m_catch_up_hook) m_catch_up_hook(CatchUpStep::PASS_DONE);
        } catch (const std::exception& e) {
            // A refused write stopped the wallet again with its cause; anything else is noted too.
            std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
            if (!dynamic_cast<const WalletWriteError*>(&e)) StopFollowingChain(strprintf("its catch-up failed (%s)", e.what()), /*write_refused=*/false);
        }

        bool reorganised{false};
        {
            std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
            // A stop between two passes holds too: the next one would scan on.
            if (!result || result->status != ScanResult::SUCCESS || m_catch_up_stopped) {
                TakeOutMissedDisconnects();
                if (result) {
                    StopFollowingChain(result->status == ScanResult::FAILURE ? "blocks it needs could not be read" : "its catch-up was interrupted",
                                       /*write_refused=*/false);
                }
                return refusal();
            }
            // The last look at the tip, under this hold of the lock to the end: the chain's events
            // from here on wait for it, and those that passed over the wallet came before the tip
            // read (the disconnects among them are taken out).
            {
                std::lock_guard<Mutex> events_lock(m_chain_events_mutex);
                m_pass_over_chain_events = false;
            }
            if (!TakeOutMissedDisconnects()) return refusal();
            if (chain().findTip(FoundBlock().hash(tip_hash).height(tip_height)) && tip_hash == m_last_block_processed_hash) {
                {
                    std::lock_guard<Mutex> best_block_lock(m_best_block_mutex);
                    m_chain_sync_stopped = false;
                    StoreBestBlock(chain().getActiveChainLocator(m_last_block_processed_hash));
                }
                m_catching_up = false;
                m_stop_cause.clear();
                UpdateNodeWarning();
                WalletLogPrintf("Caught up with the chain at block %d: following it again\n", m_last_block_processed_height);
                // The pool's transactions passed over it too.
                chain().requestMempoolTransactions(*this);
                return {};
            }
            {
                std::lock_guard<Mutex> events_lock(m_chain_events_mutex);
                m_pass_over_chain_events = true;
            }
            // Blocks came meanwhile, or the chain took another branch: on from where the last
            // processed block meets the tip's.
            int fork_height{-1};
            chain().findCommonAncestor(m_last_block_processed_hash, tip_hash, FoundBlock().height(fork_height));
            reorganised = fork_height < m_last_block_processed_height;
            start_height = std::clamp(fork_height + 1, 0, tip_height);
        }
        // The disconnects of the other branch reach the wallet first, to be taken out.
        if (reorganised && !chain().shutdownRequested()) chain().waitForNotificationsIfTipChanged({});
    }
}

void CWallet::MaybeCatchUpWithChain()
{
    if (!m_chain_sync_stopped || !m_catch_up_due) return;
    std::lock_guard<Mutex> lock(m_catch_up_thread_mutex);
    if (m_catch_up_closed || m_catch_up_thread_running) return;
    if (m_catch_up_thread.joinable()) m_catch_up_thread.join();
    m_catch_up_thread_running = true;
    // Off the scheduler's thread, which delivers the chain's events: a long scan would hold
    // them up, and block connection waits for them.
    m_catch_up_thread = std::thread([this] {
        util::TraceThread("catchup", [this] {
            WalletRescanReserver reserver(*this);
            // A running scan catches up first itself, or leaves the try to the next block.
            if (!reserver.reserve()) return;
            try {
                CatchUpWithChain(reserver);
            } catch (const std::exception& e) {
                // Rethrown by the thread's wrapper, it would end the process.
                std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
                m_catching_up = false;
                const bool write_refused{dynamic_cast<const WalletWriteError*>(&e) != nullptr};
                StopFollowingChain(strprintf(write_refused ? "its catch-up could not write its file (%s)" : "its catch-up failed (%s)", e.what()), write_refused);
            }
        });
        m_catch_up_thread_running = false;
    });
}

void CWallet::StopCatchingUp()
{
    std::thread thread;
    {
        std::lock_guard<Mutex> lock(m_catch_up_thread_mutex);
        m_catch_up_closed = true;
        m_catch_up_stopped = true;
        thread = std::move(m_catch_up_thread);
    }
    if (thread.joinable()) thread.join();
}

bool CWallet::EndCatchUpAndReserve(WalletRescanReserver& reserver)
{
    if (!m_catch_up_thread_running) return false;
    StopCatchingUp();
    if (reserver.reserve()) return true;
    // Another scan holds the slot, so the unload is refused: the wallet stays and may catch
    // up again, which the stop asked of the ended catch-up would otherwise forbid for good.
    std::lock_guard<Mutex> lock(m_catch_up_thread_mutex);
    m_catch_up_closed = false;
    m_catch_up_stopped = false;
    return false;
}

void CWallet::WaitForCatchUp()
{
    std::thread thread;
    {
        std::lock_guard<Mutex> lock(m_catch_up_thread_mutex);
        thread = std::move(m_catch_up_thread);
    }
    if (thread.joinable()) thread.join();
}

int64_t CWallet::RescanFromTime(int64_t startTime, const WalletRescanReserver& reserver, bool update)
{
    uint256 start_block;
    int start_height{0};
    if (!chain().findFirstBlockWithTimeAndHeight(startTime - TIMESTAMP_WINDOW, 0, FoundBlock().hash(start_block).height(start_height))) {
        WalletLogPrintf("%s: Rescanning last %i blocks\n", __func__, 0);
        return startTime;
    }
    int last_height;
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
        last_height = m_last_block_processed_height;
    }
    WalletLogPrintf("%s: Rescanning last %i blocks\n", __func__, last_height - start_height + 1);

    const ScanResult result{ScanForWalletTransactions(start_block, start_height, {}, reserver, update, /*save_progress=*/false)};
    if (result.status == ScanResult::FAILURE) {
        int64_t time_max;
        CHECK_NONFATAL(chain().findBlock(result.last_failed_block, FoundBlock().maxTime(time_max)));
        // Keys born before the failed block's window may have payments the scan missed.
        return time_max + TIMESTAMP_WINDOW + 1;
    }
    return startTime;
}

} // namespace wallet
