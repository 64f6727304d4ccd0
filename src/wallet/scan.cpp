// Rescanning the chain for the wallet's transactions, over block filters where it can.

#include <wallet/wallet.h>

#include <blockfilter.h>
#include <logging.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <cassert>

namespace wallet {
using interfaces::FoundBlock;

namespace {
constexpr std::chrono::seconds LOG_INTERVAL{60};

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
            }
        }
    }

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
    while (!m_abort_rescan && !chain().shutdownRequested()) {
        if (progress_end - progress_begin > 0.0) {
            m_scan_progress = (progress_current - progress_begin) / (progress_end - progress_begin);
            // 0 and 100 open and close the display, so a running scan shows neither.
            if (block_height % 100 == 0) ShowProgress(title, std::clamp(static_cast<int>(m_scan_progress * 100), 1, 99));
        } else {
            m_scan_progress = 0;
        }

        const bool next_interval{reserver.now() >= current_time + LOG_INTERVAL};
        if (next_interval) {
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
                result.last_scanned_block = block_hash;
                result.last_scanned_height = block_height;
                fetch_block = false;
            }
        }

        bool block_still_active{false};
        bool next_block{false};
        uint256 next_block_hash;
        chain().findBlock(block_hash, FoundBlock().inActiveChain(block_still_active).nextBlock(
                                          FoundBlock().inActiveChain(next_block).hash(next_block_hash)));

        if (fetch_block) {
            CBlock block;
            chain().findBlock(block_hash, FoundBlock().data(block));
            if (!block.IsNull()) {
                std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
                if (!block_still_active) {
                    // Reorganised away while it was read: its transactions are not confirmed.
                    result.last_failed_block = block_hash;
                    result.status = ScanResult::FAILURE;
                    break;
                }
                for (size_t index = 0; index < block.vtx.size(); ++index) {
                    SyncTransaction(block.vtx[index], TxStateConfirmed{block_hash, block_height, static_cast<int>(index)}, fUpdate,
                                    /*rescanning_old_block=*/true);
                }
                result.last_scanned_block = block_hash;
                result.last_scanned_height = block_height;

                if (save_progress && next_interval) {
                    const CBlockLocator loc{chain().getActiveChainLocator(block_hash)};
                    if (!loc.IsNull()) {
                        WalletLogPrintf("Saving scan progress %d.\n", block_height);
                        // A lost write only makes the next start scan a little more.
                        WalletBatch batch(GetDatabase());
                        batch.WriteBestBlock(loc);
                    }
                }
            } else {
                // Pruned or missing: noted, and the later blocks are still scanned.
                result.last_failed_block = block_hash;
                result.status = ScanResult::FAILURE;
            }
        }

        if (max_height && block_height >= *max_height) break;
        if (!next_block) break;

        block_hash = next_block_hash;
        ++block_height;
        progress_current = chain().guessVerificationProgress(block_hash);
        const uint256 prev_tip_hash{tip_hash};
        {
            std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
            tip_hash = m_last_block_processed_hash;
        }
        if (!max_height && prev_tip_hash != tip_hash) progress_end = chain().guessVerificationProgress(tip_hash);
    }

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
