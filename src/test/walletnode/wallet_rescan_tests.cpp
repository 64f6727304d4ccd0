// Rescans on the real node: the fast variant over the real filter index reads only the blocks
// whose filter matches, the slow one every block; unreadable blocks, a height limit, abort and
// shutdown, the progress shown and the single rescan slot.

#include <test/walletnode/attached_wallet.h>

#include <index/blockfilterindex.h>
#include <logging.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <test/util/log_capture.h>
#include <test/wallet/util/fault_injecting_database.h>
#include <util/time.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <stdexcept>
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

/** Whether another thread could take the wallet's lock just now. */
bool LockIsFree(CWallet& wallet) NO_THREAD_SAFETY_ANALYSIS
{
    return std::async(std::launch::async, [&]() NO_THREAD_SAFETY_ANALYSIS {
               if (!wallet.m_wallet_mutex.try_lock()) return false;
               wallet.m_wallet_mutex.unlock();
               return true;
           }).get();
}

/** At each block read, asks from another thread whether the wallet's lock is free. */
class LockProbingChain : public ProgressChain
{
public:
    using ProgressChain::ProgressChain;
    bool findBlock(const uint256& hash, const interfaces::FoundBlock& block) override
    {
        if (block.m_data && m_wallet) m_reads_under_lock += !LockIsFree(*m_wallet);
        return ProgressChain::findBlock(hash, block);
    }
    CWallet* m_wallet{nullptr};
    int m_reads_under_lock{0};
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
    //! A seeded descriptor wallet on a file behind the fault-injecting database.
    CWallet& FaultyWallet(const std::string& name, wallet_test::FaultInjectingDatabase*& faults)
    {
        auto db = std::make_unique<wallet_test::FaultInjectingDatabase>(wallet_test::UnsyncedFileDatabase(m_node.WalletPath(name)));
        faults = db.get();
        m_wallets.push_back(std::make_shared<CWallet>(&m_chain, name, std::move(db)));
        CWallet& wallet{*m_wallets.back()};
        wallet.InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        wallet.SetupDescriptorScriptPubKeyMans();
        return wallet;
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
    //! The receive scripts of the wallet's bech32 manager at these offsets from its range end.
    std::vector<CScript> ScriptsFromRangeEnd(CWallet& wallet, const std::vector<int32_t>& offsets)
    {
        // The manager's own descriptor derived from its cache.
        auto* spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(wallet.GetScriptPubKeyMan(OutputType::BECH32, false));
        EXPECT_TRUE(spkm);
        if (!spkm) return {};
        const int32_t end{spkm->GetEndRange()};
        std::lock_guard<RecursiveMutex> lock(spkm->cs_desc_man);
        const WalletDescriptor desc{spkm->GetWalletDescriptor()};
        std::vector<CScript> out;
        for (const int32_t offset : offsets) {
            FlatSigningProvider keys;
            std::vector<CScript> scripts;
            EXPECT_TRUE(desc.descriptor->ExpandFromCache(end + offset, desc.cache, scripts, keys));
            out.push_back(scripts.at(0));
        }
        return out;
    }
    //! The range and next index of the wallet's bech32 receive manager.
    static std::string Range(CWallet& wallet)
    {
        auto* spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(wallet.GetScriptPubKeyMan(OutputType::BECH32, false));
        EXPECT_TRUE(spkm);
        if (!spkm) return std::string{};
        std::lock_guard<RecursiveMutex> lock(spkm->cs_desc_man);
        const WalletDescriptor desc{spkm->GetWalletDescriptor()};
        return strprintf("[%d,%d) next %d", desc.range_start, desc.range_end, desc.next_index);
    }
    //! A scan from block 111 finds both payments and reads only their two blocks.
    void ExpectScanFindsBoth(CWallet& wallet, const CTransactionRef& first, const CTransactionRef& second)
    {
        const auto result = Scan(wallet, 111);
        EXPECT_EQ(result.status, CWallet::ScanResult::SUCCESS);
        EXPECT_TRUE(Has(wallet, first));
        EXPECT_TRUE(Has(wallet, second));
        EXPECT_EQ(m_chain.m_block_reads, 2);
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
    const std::vector<CScript> later{ScriptsFromRangeEnd(fast, {0, 20})};
    ASSERT_EQ(later.size(), 2u);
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
    ExpectScanFindsBoth(fast, first, second);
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

TEST_F(RescanTest, AnAbortBetweenTheReservationAndTheScansStartStopsTheScan)
{
    CWallet& wallet = NewWallet("early");
    MineEmpty(4);
    AtTip(wallet);
    {
        // abortrescan answers true once the reservation shows as a scan: that abort holds.
        WalletRescanReserver reserver(wallet);
        ASSERT_TRUE(reserver.reserve());
        wallet.m_abort_rescan = true;
        const auto result = wallet.ScanForWalletTransactions(m_node.Chain().getBlockHash(50), 50, {}, reserver, /*fUpdate=*/true, /*save_progress=*/false);
        EXPECT_EQ(result.status, CWallet::ScanResult::USER_ABORT);
    }
    // An abort asked for while nothing scans is no abort of the next scan.
    wallet.m_abort_rescan = true;
    EXPECT_EQ(Scan(wallet, 50).status, CWallet::ScanResult::SUCCESS);
}

TEST_F(RescanTest, AScanGroupsItsRecordsAndStoresThemAsSingleWritesWould)
{
    // Wallets on copies of one file scan the same blocks: one with each record committed on
    // its own, as outside a scan, the others in groups of blocks. Every row of the files
    // comes out the same, as the tool reads them.
    CWallet& source = NewWallet("source");
    std::vector<CScript> scripts;
    for (int i = 0; i < 3; ++i) scripts.push_back(NewScript(source));
    // Scripts of the look-ahead, not handed out: finding them moves the next index and tops the
    // range up during the scan, which changes the descriptor record a group writes once.
    const std::vector<CScript> ahead{ScriptsFromRangeEnd(source, {-7, -2})};
    const fs::path source_file{SQLiteDataFile(m_node.WalletPath("source"))};
    std::vector<CTransactionRef> paid;
    for (int i = 0; i < 6; ++i) paid.push_back(PayAndMine(m_node, 1 + i, {{scripts[i % 3], (i + 1) * COIN}}));
    paid.push_back(PayAndMine(m_node, 7, {{ahead[0], COIN}}));
    paid.push_back(PayAndMine(m_node, 8, {{ahead[1], 2 * COIN}}));
    paid.push_back(PayAndMine(m_node, 9, {{scripts[0], 3 * COIN}}));
    m_node.SyncEvents();
    struct Copy {
        const char* name;
        size_t group_blocks;
        std::shared_ptr<CWallet> wallet;
    };
    std::vector<Copy> copies{{"single", 0, {}}, {"pairs", 2, {}}, {"whole", 1000, {}}};
    SetMockTime(1'700'000'000);
    for (Copy& copy : copies) {
        fs::create_directories(m_node.WalletPath(copy.name));
        fs::copy_file(source_file, SQLiteDataFile(m_node.WalletPath(copy.name)));
        copy.wallet = std::make_shared<CWallet>(&m_chain, copy.name, wallet_test::UnsyncedFileDatabase(m_node.WalletPath(copy.name)));
        ASSERT_EQ(WalletBatch(copy.wallet->GetDatabase()).LoadWallet(copy.wallet.get()), DBErrors::LOADED);
        AtTip(*copy.wallet);
        copy.wallet->m_scan_group_blocks = copy.group_blocks;
        EXPECT_EQ(Scan(*copy.wallet, 0).status, CWallet::ScanResult::SUCCESS);
        for (const CTransactionRef& tx : paid) EXPECT_TRUE(Has(*copy.wallet, tx)) << copy.name;
    }
    SetMockTime(0);
    const auto rows = [&](const Copy& copy) {
        return wallet_test::SqlOnCopy(SQLiteDataFile(m_node.WalletPath(copy.name)), "SELECT hex(key) || '|' || hex(value) FROM main ORDER BY key;");
    };
    const std::string single{rows(copies[0])};
    // The nine transactions and the next order position among them.
    EXPECT_EQ(wallet_test::SqlOnCopy(SQLiteDataFile(m_node.WalletPath("single")), "SELECT count(*) FROM main WHERE substr(key, 1, 3) = X'027478';"), "9\n");
    // The range moved past the later look-ahead script.
    for (const Copy& copy : copies) {
        auto* spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(copy.wallet->GetScriptPubKeyMan(OutputType::BECH32, false));
        ASSERT_TRUE(spkm);
        std::lock_guard<RecursiveMutex> lock(spkm->cs_desc_man);
        EXPECT_GT(spkm->GetWalletDescriptor().next_index, 3) << copy.name;
    }
    for (const Copy& copy : copies) EXPECT_EQ(rows(copy), single) << copy.name;
}

TEST_F(RescanTest, AScanReadsItsBlocksOutsideTheWalletLock)
{
    // Other wallet calls get in while a scan reads: only storing a group's records holds it.
    LockProbingChain chain{m_node.Chain()};
    walletnode_test::WalletOptions options;
    options.name = "probed";
    options.chain = &chain;
    m_wallets.push_back(m_node.NewWallet(options));
    CWallet& wallet{*m_wallets.back()};
    std::vector<CTransactionRef> paid;
    for (int i = 0; i < 4; ++i) paid.push_back(PayAndMine(m_node, 1 + i, {{NewScript(wallet), COIN}}));
    MineEmpty(3);
    AtTip(wallet);
    chain.m_wallet = &wallet;
    WalletRescanReserver reserver(wallet);
    ASSERT_TRUE(reserver.reserve());
    EXPECT_EQ(wallet.ScanForWalletTransactions(m_node.Chain().getBlockHash(100), 100, {}, reserver, /*fUpdate=*/true, /*save_progress=*/false).status,
              CWallet::ScanResult::SUCCESS);
    chain.m_wallet = nullptr;
    EXPECT_GT(chain.m_block_reads, 10);
    EXPECT_EQ(chain.m_reads_under_lock, 0);
    for (const CTransactionRef& tx : paid) EXPECT_TRUE(Has(wallet, tx));
}

TEST_F(RescanTest, AGroupFindsWhatItsEarlierBlocksToppedTheRangeUpFor)
{
    // The last index of the range at the start, then the first one past it: the second is
    // derived only when the first block's payment is seen, after the filter passed over its
    // block in the same group.
    CWallet& fast = NewWallet("topped");
    const std::vector<CScript> scripts{ScriptsFromRangeEnd(fast, {-1, 0})};
    ASSERT_EQ(scripts.size(), 2u);
    {
        std::lock_guard<RecursiveMutex> lock(fast.m_wallet_mutex);
        ASSERT_NE(fast.IsMine(scripts[0]), ISMINE_NO);
        ASSERT_EQ(fast.IsMine(scripts[1]), ISMINE_NO);
    }
    const CTransactionRef first{PayAndMine(m_node, 1, {{scripts[0], COIN}})};
    const CTransactionRef second{PayAndMine(m_node, 2, {{scripts[1], COIN}})};
    MineEmpty(2);
    SyncedFilterIndex();
    AtTip(fast);
    ExpectScanFindsBoth(fast, first, second);
}

TEST_F(RescanTest, AGroupThatCannotBeCommittedStopsTheWalletAtTheBlockBeforeTheScan)
{
    wallet_test::FaultInjectingDatabase* db;
    CWallet& wallet{FaultyWallet("full", db)};
    wallet_test::FaultInjectingDatabase& faults{*db};
    const CScript script{NewScript(wallet)};
    const int start{*m_node.Chain().getHeight() + 1};
    std::vector<CTransactionRef> paid;
    for (int i = 0; i < 3; ++i) paid.push_back(PayAndMine(m_node, 1 + i, {{script, COIN}}));
    m_node.SyncEvents();
    AtTip(wallet);

    faults.refuse_commit = true;
    LogCapture log;
    // Refused at the group's commit, or at a top-up's inside it.
    EXPECT_THROW(Scan(wallet, start), std::runtime_error);
    EXPECT_TRUE(wallet.m_chain_sync_stopped);
    EXPECT_EQ(log.Matching("Error: Wallet [full] stopped following the chain: a transaction could not be stored (the write was refused).").size(), 1u);
    // No record reached the file, and its best block is the one before the scan, where the
    // next load scans again.
    EXPECT_EQ(wallet_test::SqlOnCopy(SQLiteDataFile(m_node.WalletPath("full")), "SELECT count(*) FROM main WHERE substr(key, 2, 2) = CAST('tx' AS BLOB);"), "0\n");
    // Nor is any of them left in memory.
    for (const CTransactionRef& tx : paid) EXPECT_FALSE(Has(wallet, tx));
    CBlockLocator stored;
    ASSERT_EQ(WalletBatch(wallet.GetDatabase()).ReadBestBlock(stored), DatabaseRead::FOUND);
    EXPECT_EQ(stored.vHave.at(0), m_node.Chain().getBlockHash(start - 1));
}

TEST_F(RescanTest, ARefusedGroupLeavesItsDescriptorRecordForTheNextTopUp)
{
    wallet_test::FaultInjectingDatabase* db;
    CWallet& wallet{FaultyWallet("short", db)};
    wallet_test::FaultInjectingDatabase& faults{*db};
    // A look-ahead script: finding it tops the range up inside the group, whose descriptor
    // record the group writes at its end; the group's commit is refused.
    const std::vector<CScript> ahead{ScriptsFromRangeEnd(wallet, {-2})};
    ASSERT_EQ(ahead.size(), 1u);
    const int start{*m_node.Chain().getHeight() + 1};
    PayAndMine(m_node, 1, {{ahead[0], COIN}});
    m_node.SyncEvents();
    AtTip(wallet);
    faults.refuse_commit = true;
    EXPECT_THROW(Scan(wallet, start), std::runtime_error);
    faults.refuse_commit = false;

    // The next top-up stores what memory holds, so that the file says the same.
    wallet.TopUpKeyPool();
    const std::string in_memory{Range(wallet)};
    fs::create_directories(m_node.WalletPath("read"));
    fs::copy_file(SQLiteDataFile(m_node.WalletPath("short")), SQLiteDataFile(m_node.WalletPath("read")));
    CWallet read{nullptr, "read", wallet_test::UnsyncedFileDatabase(m_node.WalletPath("read"))};
    ASSERT_EQ(WalletBatch(read.GetDatabase()).LoadWallet(&read), DBErrors::LOADED);
    EXPECT_EQ(Range(read), in_memory);
}

// A refused group takes back the range and next index its payment moved, as the file has them:
// the scripts of the positions its top-up made are not the wallet's until a group that stores
// them, whose scan finds the payment again.
TEST_F(RescanTest, ARefusedGroupTakesBackTheRangeItsPaymentMoved)
{
    wallet_test::FaultInjectingDatabase* db;
    CWallet& wallet{FaultyWallet("back", db)};
    wallet_test::FaultInjectingDatabase& faults{*db};
    const std::vector<CScript> scripts{ScriptsFromRangeEnd(wallet, {-2, 0, 3})};
    ASSERT_EQ(scripts.size(), 3u);
    const auto mine = [&](const CScript& script) {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        return wallet.IsMine(script) != ISMINE_NO;
    };
    const std::string before{Range(wallet)};
    const int start{*m_node.Chain().getHeight() + 1};
    const CTransactionRef paid{PayAndMine(m_node, 1, {{scripts[0], COIN}})};
    m_node.SyncEvents();
    AtTip(wallet);
    faults.refuse_commit = true;
    EXPECT_THROW(Scan(wallet, start), std::runtime_error);
    faults.refuse_commit = false;
    EXPECT_EQ(Range(wallet), before);
    EXPECT_TRUE(mine(scripts[0]));
    EXPECT_FALSE(mine(scripts[1]));
    EXPECT_FALSE(mine(scripts[2]));
    EXPECT_FALSE(Has(wallet, paid));

    EXPECT_EQ(Scan(wallet, start).status, CWallet::ScanResult::SUCCESS);
    EXPECT_TRUE(Has(wallet, paid));
    EXPECT_NE(Range(wallet), before);
    EXPECT_TRUE(mine(scripts[1]));
    EXPECT_TRUE(mine(scripts[2]));
}
