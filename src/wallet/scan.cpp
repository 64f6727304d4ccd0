// Rescanning the chain for the wallet's transactions, over block filters where it can.

#include <wallet/wallet.h>

#include <blockfilter.h>
#include <logging.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <deque>
#include <optional>

namespace wallet {
using interfaces::FoundBlock;

namespace {
constexpr std::chrono::seconds LOG_INTERVAL{60};
//! How long a scan reads blocks outside the wallet lock, and stores them under one hold of it
//! (other wallet calls wait meanwhile), before it turns to the other.
constexpr std::chrono::milliseconds SCAN_GROUP_SPAN{20};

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
} // namespace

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
    m_wallet.m_scan_started_with_passphrase = with_passphrase;
    m_wallet.m_scan_start_time = Clock::now();
    m_wallet.m_scan_progress = 0;
    m_could_reserve = true;
    return true;
}

CWallet::ScanResult CWallet::ScanForWalletTransactions(const uint256& start_block, int start_height, std::optional<int> max_height,
                                                       const WalletRescanReserver& reserver, bool fUpdate, bool save_progress)
{
    auto current_time{reserver.now()};
    const auto start_time{reserver.now()};
    assert(reserver.isReserved());

    uint256 block_hash = start_block;
    ScanResult result;

    std::unique_ptr<FastWalletRescanFilter> fast_rescan_filter;
    if (IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS) && chain().hasBlockFilterIndex(BlockFilterType::BASIC)) {
        std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
        fast_rescan_filter = std::make_unique<FastWalletRescanFilter>(*this);
    }

    WalletLogPrintf("Rescan started from block %s... (%s)\n", start_block.ToString(),
                    fast_rescan_filter ? "fast variant using block filters" : "slow variant inspecting all blocks");

    m_abort_rescan = false;
    const std::string title{strprintf("%s " + TranslatedText("Rescanning…").translated, GetDisplayName())};
    ShowProgress(title, 0);

    uint256 tip_hash;
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
        Assert(m_last_block_processed_height >= 0);
        tip_hash = m_last_block_processed_hash;
    }
    uint256 end_hash{tip_hash};
    if (max_height) chain().findAncestorByHeight(tip_hash, *max_height, FoundBlock().hash(end_hash));
    const double progress_begin{chain().guessVerificationProgress(block_hash)};
    double progress_end{chain().guessVerificationProgress(end_hash)};
    double progress_current{progress_begin};
    int block_height{start_height};

    // A scan of blocks the wallet went past already (an import, a rescan) stores as its best
    // block the one before its start until it ends: a scan cut short by a kill is then done
    // again at the next load. A scan that saves its progress (attaching) stores its own.
    const bool holds_best_block{!save_progress && !m_attaching_to_chain && !m_chain_sync_stopped};
    if (holds_best_block) HoldBestBlockBefore(start_block, start_height);

    // One synced commit per record made a first scan cost its disk syncs. The blocks are read
    // outside the wallet lock, a group at a time (at least one block, then up to
    // m_scan_group_blocks within SCAN_GROUP_SPAN); their records then go into one database
    // transaction under one hold of the lock, which stores blocks for at most SCAN_GROUP_SPAN
    // (at least one) and leaves the rest for the next hold. Other wallet calls get in while
    // the next blocks are read. A stored best block follows its group's commit, never ahead.
    const bool grouped{GetDatabase().Format() == "sqlite" && m_scan_group_blocks > 0};
    const size_t group_blocks{std::max<size_t>(m_scan_group_blocks, 1)};
    bool scan_done{false};
    std::deque<ScannedBlock> queue;
    const auto read_next = [&] {
        if (progress_end - progress_begin > 0.0) {
            m_scan_progress = (progress_current - progress_begin) / (progress_end - progress_begin);
            // 0 and 100 open and close the display, so a running scan shows neither.
            if (block_height % 100 == 0) ShowProgress(title, std::clamp(static_cast<int>(m_scan_progress * 100), 1, 99));
        } else {
            m_scan_progress = 0;
        }

        ScannedBlock& scanned{queue.emplace_back()};
        scanned.hash = block_hash;
        scanned.height = block_height;
        scanned.next_interval = reserver.now() >= current_time + LOG_INTERVAL;
        if (scanned.next_interval) {
            current_time = reserver.now();
            WalletLogPrintf("Still rescanning. At block %d. Progress=%f\n", block_height, progress_current);
        }

        bool fetch_block{true};
        if (fast_rescan_filter) {
            fast_rescan_filter->UpdateIfNeeded();
            const auto matches_block{fast_rescan_filter->MatchesBlock(block_hash)};
            if (!matches_block.has_value()) {
                LogCategoryMessage(VLLog::SCAN, VLLog::Level::Debug, "Fast rescan: inspect block %d [%s] (WARNING: block filter not found!)\n",
                                   block_height, block_hash.ToString());
            } else if (*matches_block) {
                LogCategoryMessage(VLLog::SCAN, VLLog::Level::Debug, "Fast rescan: inspect block %d [%s] (filter matched)\n", block_height,
                                   block_hash.ToString());
            } else {
                fetch_block = false;
                scanned.filter_generation = fast_rescan_filter->Generation();
            }
        }

        bool next_block{false};
        uint256 next_block_hash;
        chain().findBlock(block_hash, FoundBlock().inActiveChain(scanned.still_active).nextBlock(
                                          FoundBlock().inActiveChain(next_block).hash(next_block_hash)));
        if (fetch_block) {
            scanned.block.emplace();
            chain().findBlock(block_hash, FoundBlock().data(*scanned.block));
            // Reorganised away while it was read: the scan ends at it.
            if (!scanned.block->IsNull() && !scanned.still_active) scan_done = true;
        }

        if ((max_height && block_height >= *max_height) || !next_block) scan_done = true;
        if (scan_done) return;

        block_hash = next_block_hash;
        ++block_height;
        progress_current = chain().guessVerificationProgress(block_hash);
        const uint256 prev_tip_hash{tip_hash};
        {
            std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
            tip_hash = m_last_block_processed_hash;
        }
        if (!max_height && prev_tip_hash != tip_hash) progress_end = chain().guessVerificationProgress(tip_hash);
    };
    const auto interrupted = [&] { return m_abort_rescan || chain().shutdownRequested(); };
    // Stores one block's transactions; false when the scan ends at it.
    std::optional<CBlockLocator> progress;
    const auto store = [&](ScannedBlock& scanned) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) {
        if (!scanned.block) {
            // The group's earlier blocks may have topped a range up past what the filter held
            // when it passed over this one.
            fast_rescan_filter->UpdateIfNeeded();
            if (fast_rescan_filter->Generation() != scanned.filter_generation && fast_rescan_filter->MatchesBlock(scanned.hash).value_or(true)) {
                scanned.block.emplace();
                chain().findBlock(scanned.hash, FoundBlock().data(*scanned.block));
            }
        }
        if (!scanned.block) {
            // Passed over by the filter.
            result.last_scanned_block = scanned.hash;
            result.last_scanned_height = scanned.height;
            return true;
        }
        const CBlock& block{*scanned.block};
        if (block.IsNull()) {
            // Pruned or missing: noted, and the later blocks are still scanned.
            result.last_failed_block = scanned.hash;
            result.status = ScanResult::FAILURE;
            return true;
        }
        if (!scanned.still_active) {
            // Its transactions are not confirmed.
            result.last_failed_block = scanned.hash;
            result.status = ScanResult::FAILURE;
            return false;
        }
        for (size_t index = 0; index < block.vtx.size(); ++index) {
            SyncTransaction(block.vtx[index], TxStateConfirmed{scanned.hash, scanned.height, static_cast<int>(index)}, fUpdate,
                            /*rescanning_old_block=*/true);
        }
        result.last_scanned_block = scanned.hash;
        result.last_scanned_height = scanned.height;

        if (save_progress && scanned.next_interval) {
            const CBlockLocator loc{chain().getActiveChainLocator(scanned.hash)};
            if (!loc.IsNull()) {
                WalletLogPrintf("Saving scan progress %d.\n", scanned.height);
                progress = loc;
            }
        }
        return true;
    };
    while ((!scan_done || !queue.empty()) && !interrupted()) {
        const auto read_start{std::chrono::steady_clock::now()};
        if (!scan_done) {
            do {
                read_next();
            } while (!scan_done && queue.size() < group_blocks && std::chrono::steady_clock::now() < read_start + SCAN_GROUP_SPAN && !interrupted());
        }

        progress.reset();
        std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
        const auto hold_start{std::chrono::steady_clock::now()};
        std::optional<WalletBatch> txn;
        if (grouped) {
            txn.emplace(GetDatabase(), /*flush_on_close=*/false);
            // Without the transaction each record commits on its own, as outside a scan.
            if (!txn->TxnBegin()) txn.reset();
        }
        try {
            do {
                ScannedBlock scanned{std::move(queue.front())};
                queue.pop_front();
                if (!store(scanned)) {
                    scan_done = true;
                    queue.clear();
                }
            } while (!queue.empty() && std::chrono::steady_clock::now() < hold_start + SCAN_GROUP_SPAN);
        } catch (const WalletWriteError&) {
            // The group's records, or the one refused, are in memory only.
            if (txn) txn->TxnAbort();
            m_scan_holds_best_block = false;
            StopFollowingChainAfterWriteError(m_last_write_error);
            throw;
        } catch (...) {
            m_scan_holds_best_block = false;
            if (txn) {
                const std::string cause{txn->LastError()};
                txn->TxnAbort();
                StopFollowingChainAfterWriteError(cause);
            }
            throw;
        }
        if (txn && !txn->TxnCommit()) {
            const std::string cause{txn->LastError()};
            txn->TxnAbort();
            m_scan_holds_best_block = false;
            StopFollowingChainAfterWriteError(cause);
            throw WalletWriteError("DB error adding transaction to wallet, write failed");
        }
        txn.reset();
        // A lost write only makes the next start scan a little more.
        if (progress) WalletBatch(GetDatabase()).WriteBestBlock(*progress);
    }

    // Every block up to the last processed one is in the records now, by the scan or by the
    // notifications it let through.
    if (holds_best_block) ReleaseBestBlock();

    if (!max_height) {
        WalletLogPrintf("Scanning current mempool transactions.\n");
        std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
        chain().requestMempoolTransactions(*this);
    }
    ShowProgress(title, 100);
    if (block_height && m_abort_rescan) {
        WalletLogPrintf("Rescan aborted at block %d. Progress=%f\n", block_height, progress_current);
        result.status = ScanResult::USER_ABORT;
    } else if (block_height && chain().shutdownRequested()) {
        WalletLogPrintf("Rescan interrupted by shutdown request at block %d. Progress=%f\n", block_height, progress_current);
        result.status = ScanResult::USER_ABORT;
    } else {
        WalletLogPrintf("Rescan completed in %15dms\n", std::chrono::duration_cast<std::chrono::milliseconds>(reserver.now() - start_time).count());
    }
    return result;
}

void CWallet::HoldBestBlockBefore(const uint256& start_block, int start_height)
{
    // From the first block on, an empty locator: the next load then scans from the start.
    CBlockLocator before_start;
    if (start_height > 0) chain().findAncestorByHeight(start_block, start_height - 1, FoundBlock().locator(before_start));
    std::lock_guard<Mutex> lock(m_best_block_mutex);
    // A wallet that stopped following keeps the earlier best block it has.
    if (m_chain_sync_stopped) return;
    m_scan_holds_best_block = true;
    WalletBatch(GetDatabase()).WriteBestBlock(before_start);
}

void CWallet::ReleaseBestBlock()
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    std::lock_guard<Mutex> best_block_lock(m_best_block_mutex);
    if (!m_scan_holds_best_block.exchange(false) || m_chain_sync_stopped) return;
    WalletBatch(GetDatabase()).WriteBestBlock(chain().getActiveChainLocator(m_last_block_processed_hash));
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
