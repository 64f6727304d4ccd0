// Rescans on the real node: the fast variant over the real filter index reads only the blocks
// whose filter matches, the slow one every block; unreadable blocks, a height limit, abort and
// shutdown, the progress shown and the single rescan slot.

#include <test/walletnode/attached_wallet.h>

#include <index/blockfilterindex.h>
#include <logging.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <test/util/log_capture.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace wallet;
using walletnode_test::CountingChain;
using walletnode_test::NewScript;
using walletnode_test::PayAndMine;

namespace {
/** Counts block reads and reports progress as a block's height over 1,000, so that a scan's
 *  progress moves (the regtest estimate is always complete). */
class ProgressChain : public CountingChain
{
public:
    using CountingChain::CountingChain;
    double guessVerificationProgress(const uint256& block_hash) override
    {
        int height{-1};
        ForwardChain::findBlock(block_hash, interfaces::FoundBlock().height(height));
        return height / 1000.0;
    }
};

/** Wallets on the node that are not registered for its events, so that only scans find what
 *  the chain pays them. */
class RescanTest : public ::testing::Test
{
protected:
    ~RescanTest() override
    {
        m_wallets.clear();
        DestroyAllBlockFilterIndexes();
    }

    CWallet& NewWallet(const std::string& name, uint64_t flags = WALLET_FLAG_DESCRIPTORS)
    {
        walletnode_test::WalletOptions options;
        options.name = name;
        options.flags = flags;
        options.chain = &m_chain;
        m_wallets.push_back(m_node.NewWallet(options));
        return *m_wallets.back();
    }
    //! Empty blocks on the node's tip, their events delivered.
    void MineEmpty(int n)
    {
        m_node.m_builder.MineEmpty(n);
        m_node.SubmitChain(m_node.m_builder, m_node.m_builder.TipHash());
        m_node.SyncEvents();
    }
    //! The wallet's last block becomes the node's tip, as the notifications would have made it.
    void AtTip(CWallet& wallet)
    {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        wallet.m_last_block_processed_height = *m_node.Chain().getHeight();
        wallet.m_last_block_processed_hash = m_node.Chain().getBlockHash(wallet.m_last_block_processed_height);
    }
    BlockFilterIndex& SyncedFilterIndex()
    {
        EXPECT_TRUE(InitBlockFilterIndex([this] { return m_node.MakeChain(); }, BlockFilterType::BASIC, 1 << 20, /*f_memory=*/true));
        BlockFilterIndex& index{*GetBlockFilterIndex(BlockFilterType::BASIC)};
        EXPECT_TRUE(index.Init());
        index_test::SyncToEnd(index);
        return index;
    }
    CWallet::ScanResult Scan(CWallet& wallet, int from, std::optional<int> max_height = {})
    {
        WalletRescanReserver reserver(wallet);
        EXPECT_TRUE(reserver.reserve());
        m_chain.m_block_reads = 0;
        return wallet.ScanForWalletTransactions(m_node.Chain().getBlockHash(from), from, max_height, reserver, /*fUpdate=*/true, /*save_progress=*/false);
    }
    bool Has(CWallet& wallet, const CTransactionRef& tx)
    {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        return wallet.GetWalletTx(tx->GetHash().ToUint256()) != nullptr;
    }
    std::string State(CWallet& wallet, const CTransactionRef& tx)
    {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        return TxStateString(wallet.mapWallet.at(tx->GetHash().ToUint256()).m_state);
    }

    walletnode_test::WalletNode m_node;
    ProgressChain m_chain{m_node.Chain()};
    std::vector<std::shared_ptr<CWallet>> m_wallets;
};
} // namespace

TEST_F(RescanTest, FastVariantReadsOnlyMatchingBlocksAndBlocksWithoutFilter)
{
    CWallet& fast = NewWallet("fast");
    CWallet& legacy = NewWallet("legacy", 0);
    const CTransactionRef receive{PayAndMine(m_node, 1, {{NewScript(fast), COIN}, {NewScript(legacy, OutputType::LEGACY), COIN}})};
    MineEmpty(3);
    // To a change address, which the filter holds as well.
    const CScript change{GetScriptForDestination(*fast.GetNewChangeDestination(OutputType::BECH32M))};
    const CTransactionRef to_change{PayAndMine(m_node, 2, {{change, COIN}})};
    MineEmpty(5);
    ASSERT_EQ(m_node.Chain().getHeight(), 121);
    BlockFilterIndex& index{SyncedFilterIndex()};
    AtTip(fast);
    AtTip(legacy);

    LogCapture log;
    const auto result = Scan(fast, 111);
    EXPECT_EQ(result.status, CWallet::ScanResult::SUCCESS);
    EXPECT_EQ(result.last_scanned_height, 121);
    EXPECT_EQ(result.last_scanned_block, m_node.Chain().getBlockHash(121));
    EXPECT_TRUE(result.last_failed_block.IsNull());
    EXPECT_EQ(m_chain.m_block_reads, 2);
    EXPECT_EQ(log.Matching("[fast] Rescan started from block " + m_node.Chain().getBlockHash(111).ToString() + "... (fast variant using block filters)").size(), 1u);
    EXPECT_EQ(State(fast, receive), "Confirmed (block=" + m_node.Chain().getBlockHash(112).ToString() + ", height=112, index=1)");
    EXPECT_EQ(State(fast, to_change), "Confirmed (block=" + m_node.Chain().getBlockHash(116).ToString() + ", height=116, index=1)");

    // A legacy wallet reads every block, with the index there.
    const auto slow = Scan(legacy, 111);
    EXPECT_EQ(slow.status, CWallet::ScanResult::SUCCESS);
    EXPECT_EQ(m_chain.m_block_reads, 11);
    EXPECT_EQ(log.Matching("[legacy] Rescan started from block " + m_node.Chain().getBlockHash(111).ToString() + "... (slow variant inspecting all blocks)").size(), 1u);
    EXPECT_TRUE(Has(legacy, receive));

    // Blocks the index has not seen have no filter: they are read.
    index.Stop();
    MineEmpty(2);
    AtTip(fast);
    LogInstance().EnableCategory("scan");
    const auto missing = Scan(fast, 121);
    LogInstance().DisableCategory("scan");
    EXPECT_EQ(missing.status, CWallet::ScanResult::SUCCESS);
    EXPECT_EQ(missing.last_scanned_height, 123);
    EXPECT_EQ(m_chain.m_block_reads, 2);
    EXPECT_EQ(log.Matching("Fast rescan: inspect block 122 [" + m_node.Chain().getBlockHash(122).ToString() + "] (WARNING: block filter not found!)").size(), 1u);
    EXPECT_EQ(log.Matching("Fast rescan: inspect block 123 [").size(), 1u);
}

TEST_F(RescanTest, KeysHandedOutDuringTheScanAreSearchedFromTheNextBlock)
{
    CWallet& fast = NewWallet("grow");
    // Beyond the look-ahead at the start of the scan: index 20 and 40 of the receive range.
    std::vector<CScript> later;
    {
        // The manager's own descriptor derived past its range end.
        auto* spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(fast.GetScriptPubKeyMan(OutputType::BECH32, false));
        ASSERT_TRUE(spkm);
        const int32_t end{spkm->GetEndRange()};
        std::lock_guard<RecursiveMutex> lock(spkm->cs_desc_man);
        const WalletDescriptor desc{spkm->GetWalletDescriptor()};
        for (const int32_t index : {end, end + 20}) {
            FlatSigningProvider out;
            std::vector<CScript> scripts;
            ASSERT_TRUE(desc.descriptor->ExpandFromCache(index, desc.cache, scripts, out));
            later.push_back(scripts.at(0));
        }
    }
    const CTransactionRef first{PayAndMine(m_node, 1, {{later[0], COIN}})};
    const CTransactionRef second{PayAndMine(m_node, 2, {{later[1], COIN}})};
    BlockFilterIndex& index{SyncedFilterIndex()};
    (void)index;
    AtTip(fast);
    // Addresses handed out once the scan has built its filter: the manager's range grows
    // past both payments, and the scan takes the new scripts before its first block.
    auto* spkm = fast.GetScriptPubKeyMan(OutputType::BECH32, false);
    auto connection = fast.ShowProgress.connect([&](const std::string&, int percent) {
        if (percent != 0) return;
        for (int i = 0; i < 41; ++i) ASSERT_TRUE(spkm->GetNewDestination(OutputType::BECH32));
    });
    const auto result = Scan(fast, 111);
    EXPECT_EQ(result.status, CWallet::ScanResult::SUCCESS);
    EXPECT_TRUE(Has(fast, first));
    EXPECT_TRUE(Has(fast, second));
    EXPECT_EQ(m_chain.m_block_reads, 2);
}

TEST_F(RescanTest, WithoutTheIndexADescriptorWalletReadsEveryBlock)
{
    CWallet& wallet = NewWallet("plain");
    const CTransactionRef tx{PayAndMine(m_node, 1, {{NewScript(wallet), COIN}})};
    AtTip(wallet);
    LogCapture log;
    const auto result = Scan(wallet, 100);
    EXPECT_EQ(result.status, CWallet::ScanResult::SUCCESS);
    EXPECT_EQ(m_chain.m_block_reads, 13);
    EXPECT_EQ(log.Matching("(slow variant inspecting all blocks)").size(), 1u);
    EXPECT_TRUE(Has(wallet, tx));
}

TEST_F(RescanTest, AnUnreadableBlockFailsTheScanWhichGoesOn)
{
    CWallet& wallet = NewWallet("damaged");
    MineEmpty(4);
    const CTransactionRef later{PayAndMine(m_node, 1, {{NewScript(wallet), COIN}})};
    m_node.SyncEvents();
    m_node.Flush();
    AtTip(wallet);
    ASSERT_EQ(m_node.Chain().getHeight(), 116);

    // Block 113's header bytes overwritten in its file: it cannot be read any more.
    const CBlockIndex* damaged{m_node.Lookup(m_node.Chain().getBlockHash(113))};
    m_node.DamageBlockInFile(*damaged);

    const auto result = Scan(wallet, 111);
    EXPECT_EQ(result.status, CWallet::ScanResult::FAILURE);
    EXPECT_EQ(result.last_failed_block, damaged->GetBlockHash());
    EXPECT_EQ(result.last_scanned_height, 116);
    EXPECT_TRUE(Has(wallet, later));

    WalletRescanReserver reserver(wallet);
    ASSERT_TRUE(reserver.reserve());
    EXPECT_EQ(wallet.RescanFromTime(m_node.m_builder.Genesis().nTime, reserver, true), int64_t{damaged->nMaxTime} + TIMESTAMP_WINDOW + 1);
    // A start after the chain's last block: nothing to scan, the time comes back.
    const int64_t future{int64_t{m_node.Tip()->nMaxTime} + 3 * TIMESTAMP_WINDOW};
    EXPECT_EQ(wallet.RescanFromTime(future, reserver, true), future);
}

TEST_F(RescanTest, AHeightLimitStopsThereWithoutThePool)
{
    CWallet& wallet = NewWallet("limited");
    const CTransactionRef confirmed{PayAndMine(m_node, 1, {{NewScript(wallet), COIN}})};
    MineEmpty(3);
    AtTip(wallet);
    const CTransactionRef pooled{m_node.m_builder.Spend(m_node.m_builder.CoinbaseOutputs(2), {{test_chain::OutputKind::UNKNOWN, COIN, 0, {}, NewScript(wallet)}})};
    std::string error;
    ASSERT_TRUE(m_node.Chain().broadcastTransaction(pooled, COIN * 100, false, error)) << error;

    LogCapture log;
    const auto limited = Scan(wallet, 111, 112);
    EXPECT_EQ(limited.status, CWallet::ScanResult::SUCCESS);
    EXPECT_EQ(limited.last_scanned_height, 112);
    EXPECT_EQ(m_chain.m_block_reads, 2);
    EXPECT_TRUE(Has(wallet, confirmed));
    EXPECT_FALSE(Has(wallet, pooled));
    EXPECT_TRUE(log.Matching("Scanning current mempool transactions.").empty());

    const auto full = Scan(wallet, 113);
    EXPECT_EQ(full.last_scanned_height, 115);
    EXPECT_EQ(State(wallet, pooled), "InMempool");
}

TEST_F(RescanTest, AbortShutdownAndTheProgressShown)
{
    CWallet& wallet = NewWallet("progress");
    MineEmpty(9);
    AtTip(wallet);
    ASSERT_EQ(m_node.Chain().getHeight(), 120);
    std::vector<int> shown;
    std::function<void(int)> act = [](int) {};
    auto connection = wallet.ShowProgress.connect([&](const std::string& title, int percent) {
        EXPECT_EQ(title, "[progress] Rescanning…");
        shown.push_back(percent);
        act(percent);
    });

    // Neither 0 nor 100 while it runs: 1 at the start, 99 at the end of a long scan.
    auto result = Scan(wallet, 0, 100);
    EXPECT_EQ(result.status, CWallet::ScanResult::SUCCESS);
    EXPECT_EQ(shown, (std::vector<int>{0, 1, 99, 100}));
    shown.clear();
    result = Scan(wallet, 0);
    EXPECT_EQ(shown, (std::vector<int>{0, 1, 83, 100}));

    struct Row {
        std::string name;
        //! The percentage at which the row acts.
        int at;
        bool shutdown;
        int start;
        int status;
        std::optional<int> last_scanned;
        std::string logged;
    };
    const std::vector<Row> rows{
        {"abort", 1, false, 0, CWallet::ScanResult::USER_ABORT, 0, "Rescan aborted at block 1. Progress=0.001000"},
        {"abort before the first block", 0, false, 0, CWallet::ScanResult::SUCCESS, std::nullopt, "Rescan completed in"},
        {"abort before the first block above 0", 0, false, 50, CWallet::ScanResult::USER_ABORT, std::nullopt, "Rescan aborted at block 50. Progress=0.050000"},
        {"shutdown", 1, true, 0, CWallet::ScanResult::USER_ABORT, 0, "Rescan interrupted by shutdown request at block 1. Progress=0.001000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        act = [&](int percent) {
            if (percent != row.at) return;
            if (row.shutdown) {
                m_node.m_shutdown();
            } else {
                wallet.m_abort_rescan = true;
            }
        };
        LogCapture log;
        result = Scan(wallet, row.start);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.last_scanned_height, row.last_scanned);
        EXPECT_EQ(log.Matching(row.logged).size(), 1u);
        // The pool is still replayed.
        EXPECT_EQ(log.Matching("Scanning current mempool transactions.").size(), 1u);
        EXPECT_TRUE(m_node.m_shutdown.reset());
    }
}

TEST_F(RescanTest, TheReserversClockPacesTheProgressLinesAndSaves)
{
    CWallet& wallet = NewWallet("paced");
    MineEmpty(4);
    AtTip(wallet);
    // Each reading of the clock is 31 seconds after the one before: the scan's start takes two
    // readings, then every block one, and one more when a minute has passed (blocks 111, 113).
    int readings{0};
    WalletRescanReserver reserver(wallet);
    reserver.setNow([&] { return WalletRescanReserver::Clock::time_point{} + std::chrono::seconds{31 * readings++}; });
    ASSERT_TRUE(reserver.reserve());
    LogCapture log;
    const auto result = wallet.ScanForWalletTransactions(m_node.Chain().getBlockHash(111), 111, 114, reserver, /*fUpdate=*/true, /*save_progress=*/true);
    EXPECT_EQ(result.status, CWallet::ScanResult::SUCCESS);
    EXPECT_EQ(result.last_scanned_height, 114);
    EXPECT_EQ(log.Matching("Still rescanning. At block ").size(), 2u);
    EXPECT_EQ(log.Matching("Still rescanning. At block 113. Progress=").size(), 1u);
    EXPECT_EQ(log.Matching("Saving scan progress ").size(), 2u);
    EXPECT_EQ(log.Matching("Saving scan progress 113.").size(), 1u);
    // The last save, not the last block scanned.
    CBlockLocator saved;
    ASSERT_EQ(WalletBatch(wallet.GetDatabase()).ReadBestBlock(saved), DatabaseRead::FOUND);
    EXPECT_EQ(saved.vHave.at(0), m_node.Chain().getBlockHash(113));
    EXPECT_EQ(log.Matching("Rescan completed in ").size(), 1u);
}

TEST_F(RescanTest, OneReservationAtATime)
{
    CWallet& wallet = NewWallet("slot");
    {
        WalletRescanReserver first(wallet);
        EXPECT_FALSE(first.isReserved());
        wallet.m_scan_progress = 0.5;
        ASSERT_TRUE(first.reserve(/*with_passphrase=*/true));
        EXPECT_TRUE(first.isReserved());
        EXPECT_TRUE(wallet.m_scanning);
        EXPECT_TRUE(wallet.m_scan_started_with_passphrase);
        EXPECT_EQ(wallet.m_scan_progress, 0);
        WalletRescanReserver second(wallet);
        EXPECT_FALSE(second.reserve());
        EXPECT_FALSE(second.isReserved());
        EXPECT_TRUE(wallet.m_scan_started_with_passphrase);
    }
    EXPECT_FALSE(wallet.m_scanning);
    EXPECT_FALSE(wallet.m_scan_started_with_passphrase);
    WalletRescanReserver third(wallet);
    EXPECT_TRUE(third.reserve());
}
