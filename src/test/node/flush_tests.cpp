#include <test/node/activation_fixture.h>
#include <test/node/storage_fault_util.h>
#include <test/node/storage_test_util.h>

#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <txdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

using activation_test::TestNode;
using test_chain::BlockOptions;
using test_chain::TestChainBuilder;

namespace {

class FlushTest : public ::testing::Test
{
protected:
    /** `n` blocks on the builder's tip, submitted to the node. */
    void Grow(TestNode& node, int n, const BlockOptions& opts = {})
    {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(node.Submit(m_builder.Mine({}, opts)));
    }
    static bool IndexWritten(TestNode& node)
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return node.m_chainman->m_blockman.m_dirty_entries.empty();
    }
    static uint256 CoinsDbBest(TestNode& node)
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return node.m_cs->CoinsDB().GetBestBlock();
    }
    static bool Flush(TestNode& node, FlushStateMode mode, BlockValidationState& state)
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return node.m_cs->FlushStateToDisk(state, mode);
    }

    ECC_Context m_ecc;
    std::unique_ptr<const CChainParams> m_params{CChainParams::RegTest({})};
    TestChainBuilder m_builder{*m_params};
};

/** The coins cache's budget that puts its present use at the given state. */
size_t BudgetFor(Chainstate& cs, CoinsCacheSizeState want)
{
    const size_t used = cs.CoinsTip().DynamicMemoryUsage();
    switch (want) {
    case CoinsCacheSizeState::OK: return used * 2;
    case CoinsCacheSizeState::LARGE: return used + used / 20;
    case CoinsCacheSizeState::CRITICAL: return used - 1;
    }
    return used;
}

} // namespace

// What each mode writes, by the coins cache's state: the block index, the coins, whether
// the cache is emptied and whether listeners hear of it.
TEST_F(FlushTest, ModesWriteWhatTheCacheStateAsks)
{
    struct Row {
        const char* name;
        FlushStateMode mode;
        CoinsCacheSizeState cache;
        bool writes_coins;
        bool empties;
    };
    const std::vector<Row> rows{
        {"when full, large", FlushStateMode::WHEN_FULL, CoinsCacheSizeState::LARGE, false, false},
        {"when full, critical", FlushStateMode::WHEN_FULL, CoinsCacheSizeState::CRITICAL, true, true},
        {"scheduled, ok, within the interval", FlushStateMode::SCHEDULED, CoinsCacheSizeState::OK, false, false},
        {"scheduled, large", FlushStateMode::SCHEDULED, CoinsCacheSizeState::LARGE, true, true},
        {"prune only, nothing to prune", FlushStateMode::PRUNE_ONLY, CoinsCacheSizeState::CRITICAL, false, false},
        {"forced, ok", FlushStateMode::FORCED, CoinsCacheSizeState::OK, true, true},
    };
    for (const Row& row : rows) {
        TestNode node{*m_params};
        node.Start();
        m_builder.BuildOn(m_params->GenesisBlock().GetHash());
        Grow(node, 3);
        // Start-up and each block's scheduled flush wrote nothing: the first one only starts
        // the intervals.
        ASSERT_FALSE(IndexWritten(node)) << row.name;
        ASSERT_TRUE(CoinsDbBest(node).IsNull()) << row.name;
        node.m_log.Take();
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            node.m_cs->m_coinstip_cache_bytes = BudgetFor(*node.m_cs, row.cache);
            ASSERT_EQ(node.m_cs->GetCoinsCacheSizeState(), row.cache) << row.name;
        }
        BlockValidationState state;
        ASSERT_TRUE(Flush(node, row.mode, state)) << row.name;
        EXPECT_EQ(IndexWritten(node), row.writes_coins) << row.name;
        EXPECT_EQ(CoinsDbBest(node) == node.Tip()->GetBlockHash(), row.writes_coins) << row.name;
        EXPECT_EQ(node.m_cs->CoinsTip().GetCacheSize() == 0, row.empties) << row.name;
        EXPECT_EQ(node.m_log.Take(), row.writes_coins ? std::vector<std::string>{"flushed"} : std::vector<std::string>{}) << row.name;
    }
}

// Before any block is connected the coins have no best block: a forced flush writes the
// index but no coins, and nobody hears of a flush.
TEST_F(FlushTest, ForcedFlushWithoutBestBlockWritesOnlyTheIndex)
{
    TestNode node{*m_params};
    ASSERT_TRUE(node.m_cs->LoadGenesisBlock());
    ASSERT_FALSE(IndexWritten(node));
    BlockValidationState state;
    EXPECT_TRUE(Flush(node, FlushStateMode::FORCED, state));
    EXPECT_TRUE(IndexWritten(node));
    EXPECT_TRUE(CoinsDbBest(node).IsNull());
    EXPECT_TRUE(node.m_log.Take().empty());
}

// New cache budgets: the same sizes change nothing, a larger cache keeps its coins, a
// smaller one is written out and emptied.
TEST_F(FlushTest, ResizingTheCoinsCache)
{
    TestNode node{*m_params};
    node.Start();
    Grow(node, 3);
    std::lock_guard<RecursiveMutex> lock{cs_main};
    Chainstate& cs = *node.m_cs;
    const size_t tip = cs.m_coinstip_cache_bytes;
    const size_t db = cs.m_coinsdb_cache_bytes;
    const unsigned int coins = cs.CoinsTip().GetCacheSize();
    ASSERT_GT(coins, 0u);
    EXPECT_TRUE(cs.ResizeCoinsCaches(tip, db));
    EXPECT_EQ(cs.CoinsTip().GetCacheSize(), coins);
    EXPECT_TRUE(cs.ResizeCoinsCaches(tip * 2, db));
    EXPECT_EQ(cs.CoinsTip().GetCacheSize(), coins);
    EXPECT_TRUE(cs.CoinsDB().GetBestBlock().IsNull());
    EXPECT_TRUE(cs.ResizeCoinsCaches(tip, db / 2));
    EXPECT_EQ(cs.CoinsTip().GetCacheSize(), 0u);
    EXPECT_EQ(cs.CoinsDB().GetBestBlock(), node.Tip()->GetBlockHash());
    EXPECT_EQ(cs.m_coinsdb_cache_bytes, db / 2);

    // With one chainstate the whole budget goes to it.
    node.m_chainman->m_total_coinstip_cache = 3 << 20;
    node.m_chainman->m_total_coinsdb_cache = 5 << 20;
    node.m_chainman->MaybeRebalanceCaches();
    EXPECT_EQ(cs.m_coinstip_cache_bytes, size_t{3 << 20});
    EXPECT_EQ(cs.m_coinsdb_cache_bytes, size_t{5 << 20});
}

// A flush that fails stops before the index and the coins, which would name records the
// files may not hold, and is reported once: by the block storage where the block file could
// not be synced, else as a fatal error. The flush only syncs the block files, so a file-size
// limit first fails the index's write. Each fault strikes a forked child; the parent then
// finds every record of both databases as it was.
TEST_F(FlushTest, FailedFlushWritesNeitherIndexNorCoins)
{
    struct Row {
        const char* name;
        bool directory_for_block_file; // else a file-size limit at the index log's present size
        std::string reason_start;
        size_t flush_errors;
        size_t fatal_errors;
    };
    const std::vector<Row> rows{
        {"a directory where the block file was", true, "Failed to flush block file.", 1, 0},
        {"a file-size limit reached at the flush", false, "System error while flushing: ", 0, 1},
    };
    for (const Row& row : rows) {
        auto node = std::make_unique<TestNode>(*m_params);
        node->Start();
        m_builder.BuildOn(m_params->GenesisBlock().GetHash());
        Grow(*node, 4);
        const uint256 flushed_tip = node->Tip()->GetBlockHash();
        node->FlushedCoins();
        Grow(*node, 3);
        const uint256 later = node->Tip()->GetBlockHash();

        const fs::path blocks = node->m_datadir / "blocks";
        const fs::path chainstate = node->m_datadir / "chainstate";
        // Both databases as their files hold them now; a copy opens beside the open originals.
        test_util::TempDir before;
        std::filesystem::copy(blocks / "index", before.path() / "index", std::filesystem::copy_options::recursive);
        std::filesystem::copy(chainstate, before.path() / "chainstate", std::filesystem::copy_options::recursive);
        const auto index_before = storage_test::ReadAllRaw(before.path() / "index");
        const auto coins_before = storage_test::ReadAllRaw(before.path() / "chainstate");
        ASSERT_FALSE(index_before.empty()) << row.name;
        ASSERT_FALSE(coins_before.empty()) << row.name;

        rlim_t limit = RLIM_INFINITY;
        if (row.directory_for_block_file) {
            // It can be neither opened nor made again.
            std::filesystem::rename(blocks / "blk00000.dat", blocks / "blk00000.away");
            std::filesystem::create_directory(blocks / "blk00000.dat");
        } else {
            limit = storage_test::LogFileBytes(blocks / "index");
            ASSERT_GT(limit, 0u) << row.name;
        }
        // Checks made in the child report through its output.
        const int code = test_util::RunUnderFileSizeLimit(limit, [&] {
            BlockValidationState state;
            EXPECT_FALSE(Flush(*node, FlushStateMode::FORCED, state));
            EXPECT_TRUE(state.IsError());
            EXPECT_TRUE(state.GetRejectReason().starts_with(row.reason_start)) << state.GetRejectReason();
            EXPECT_EQ(node->m_log.FlushErrors().size(), row.flush_errors);
            const std::vector<std::string> fatal = node->m_log.Fatal();
            EXPECT_EQ(fatal.size(), row.fatal_errors);
            if (!fatal.empty()) EXPECT_EQ(fatal.front(), state.GetRejectReason());
            // Still marked for the next write: the shutdown flush after a fatal error must not
            // put coins past entries that never reached the disk.
            EXPECT_FALSE(IndexWritten(*node));
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_EQ(code, 0) << row.name;
        if (row.directory_for_block_file) {
            std::filesystem::remove(blocks / "blk00000.dat");
            std::filesystem::rename(blocks / "blk00000.away", blocks / "blk00000.dat");
        }

        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            node->m_cs->ResetCoinsViews();
            node->m_chainman->m_blockman.m_index_db.reset();
        }
        // Every record, not only the best block: no entry, file record or coin of the unsynced
        // blocks reached either database.
        EXPECT_EQ(storage_test::ReadAllRaw(blocks / "index"), index_before) << row.name;
        EXPECT_EQ(storage_test::ReadAllRaw(chainstate), coins_before) << row.name;
        CCoinsViewDB coins{DBParams{.path = chainstate, .cache_size = 1 << 20, .obfuscate = true}, {}};
        EXPECT_EQ(coins.GetBestBlock(), flushed_tip) << row.name;
        util::SignalInterrupt interrupt;
        kernel::Notifications quiet;
        node::BlockManager reopened{interrupt, {.chain_params = *m_params, .blocks_directory = blocks, .kernel_notifications = quiet}};
        reopened.m_index_db = std::make_unique<kernel::BlockTreeDB>(DBParams{.path = blocks / "index", .cache_size = 1 << 20});
        std::lock_guard<RecursiveMutex> lock{cs_main};
        ASSERT_TRUE(reopened.LoadBlockIndexDB({})) << row.name;
        EXPECT_NE(reopened.LookupBlockIndex(flushed_tip), nullptr) << row.name;
        EXPECT_EQ(reopened.LookupBlockIndex(later), nullptr) << row.name;
    }
}

// Hundreds of blocks after the last coins write, a prune pass keeps every block a restart
// from the coins database's best block needs, however far below the tip that is.
TEST_F(FlushTest, PruningKeepsTheBlocksAboveTheCoinsDatabasesBestBlock)
{
    TestNode node{*m_params, 0, {}, nullptr, activation_test::FastManualPruning};
    node.Start();
    const BlockOptions big{activation_test::BulkyCoinbaseBlocks()};
    Grow(node, 60, big);
    node.FlushedCoins();
    const int db_height = node.Tip()->nHeight;
    Grow(node, 340, big);
    ASSERT_EQ(node.Lookup(CoinsDbBest(node))->nHeight, db_height);

    // The pass alone, as the manual prune runs it once the coins are written.
    std::lock_guard<RecursiveMutex> lock{cs_main};
    BlockValidationState state;
    ASSERT_TRUE(node.m_cs->FlushStateToDisk(state, FlushStateMode::PRUNE_ONLY, node.Tip()->nHeight));
    node::BlockManager& blockman = node.m_chainman->m_blockman;
    EXPECT_TRUE(blockman.m_have_pruned);
    EXPECT_FALSE(node.m_chainman->ActiveChain()[1]->nStatus & BLOCK_HAVE_DATA);
    for (int h = db_height; h <= node.m_cs->m_chain.Height(); ++h) {
        const CBlockIndex* index = node.m_chainman->ActiveChain()[h];
        ASSERT_TRUE(index->nStatus & BLOCK_HAVE_DATA) << h;
        CBlock block;
        ASSERT_TRUE(blockman.ReadBlockFromDisk(block, *index)) << h;
    }
    // The pass wrote the coins too: the next one may go further.
    EXPECT_EQ(node.m_cs->CoinsDB().GetBestBlock(), node.Tip()->GetBlockHash());
}

// A manual prune before the coins' first write, and one long after the last: each writes the
// coins first and then prunes all that the kept blocks allow, not only what lies below the
// coins database's old best block.
TEST_F(FlushTest, ManualPruneWritesTheCoinsFirst)
{
    struct Row {
        const char* name;
        int flushed_at; //!< -1: never before the prune
    };
    const std::vector<Row> rows{{"never written", -1}, {"written at 60", 60}};
    const BlockOptions big{activation_test::BulkyCoinbaseBlocks()};
    std::vector<std::shared_ptr<const CBlock>> blocks;
    for (int i = 0; i < 400; ++i) blocks.push_back(m_builder.Mine({}, big));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestNode node{*m_params, 0, {}, nullptr, activation_test::FastManualPruning};
        node.Start();
        for (int i = 0; i < 400; ++i) {
            if (i == row.flushed_at) node.FlushedCoins();
            ASSERT_TRUE(node.Submit(blocks[i])) << i;
        }
        ASSERT_NE(CoinsDbBest(node), node.Tip()->GetBlockHash());

        LogCapture log;
        PruneBlockFilesManual(*node.m_cs, 300);
        EXPECT_EQ(CoinsDbBest(node), node.Tip()->GetBlockHash());
        ASSERT_EQ(log.Matching("Prune (Manual): prune_height=112 ").size(), 1u);
        std::lock_guard<RecursiveMutex> lock{cs_main};
        const CChain& chain = node.m_chainman->ActiveChain();
        EXPECT_TRUE(node.m_chainman->m_blockman.m_have_pruned);
        // Whole files go: the highest block gone is at most the pass's height, and some block
        // above the old best block is among them.
        int highest_gone = 0;
        for (int h = 1; h <= chain.Height(); ++h) {
            if (!(chain[h]->nStatus & BLOCK_HAVE_DATA)) highest_gone = h;
        }
        EXPECT_LE(highest_gone, 112);
        EXPECT_GT(highest_gone, std::max(row.flushed_at, 0));
        for (int h = highest_gone + 1; h <= chain.Height(); ++h) ASSERT_TRUE(chain[h]->nStatus & BLOCK_HAVE_DATA) << h;
    }
}

// A full volume ends the flush with a fatal error before anything is written.
TEST_F(FlushTest, FullDiskWritesNothing)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs a private mount";
    test_util::TempDir dir;
    const int status = storage_test::RunInChild([&] {
        if (!storage_test::MountPrivateTmpfs(dir.path(), 96 << 20)) return false;
        const fs::path datadir = dir.path() / "node";
        TestNode node{*m_params, 0, {}, &datadir};
        node.Start();
        for (int i = 0; i < 3; ++i) {
            if (!node.Submit(m_builder.Mine())) return false;
        }
        if (!storage_test::FillVolume(dir.path() / "filler", 10 << 20)) return false;
        BlockValidationState state;
        if (Flush(node, FlushStateMode::FORCED, state)) return false;
        return state.GetRejectReason() == "Disk space is too low!" &&
               node.m_log.Fatal() == std::vector<std::string>{"Disk space is too low!"} && !IndexWritten(node) &&
               CoinsDbBest(node).IsNull();
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// An index's prune lock limits a pass to ten blocks below what it needs, and names itself
// when it is what set the limit; a disconnected block moves every lock back below it.
TEST_F(FlushTest, PruneLocksLimitThePass)
{
    TestNode node{*m_params, 0, {}, nullptr, [](node::BlockManager::Options& o) { o.prune_target_bytes = node::PRUNE_TARGET_MANUAL; }};
    node.Start();
    Grow(node, 10);
    // Coins on disk: each manual prune below is then the prune pass alone, one line each.
    node.FlushedCoins();
    struct Row {
        int lock_height;
        const char* line; //!< null: none
    };
    const std::vector<Row> rows{
        {15, "txindex limited pruning to height 4\n"},
        // The limit becomes 1, no longer the lock's own height.
        {5, nullptr},
        // The tip sets the limit.
        {100, nullptr},
    };
    ASSERT_TRUE(LogInstance().EnableCategory("prune"));
    for (const Row& row : rows) {
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            node.m_chainman->m_blockman.UpdatePruneLock("txindex", {row.lock_height});
        }
        LogCapture log;
        PruneBlockFilesManual(*node.m_cs, 10);
        const std::vector<std::string> lines = log.Matching("limited pruning");
        ASSERT_EQ(lines.size(), row.line ? 1u : 0u) << row.lock_height;
        if (row.line) {
            EXPECT_TRUE(lines[0].ends_with(row.line)) << lines[0];
        }
    }
    ASSERT_TRUE(LogInstance().DisableCategory("prune"));

    std::lock_guard<RecursiveMutex> lock{cs_main};
    node::BlockManager& blockman = node.m_chainman->m_blockman;
    blockman.UpdatePruneLock("txindex", {100});
    blockman.UpdatePruneLock("coinstatsindex", {5});
    BlockValidationState state;
    ASSERT_TRUE(node.m_cs->DisconnectTip(state, nullptr));
    EXPECT_EQ(blockman.m_prune_lock_table.at("txindex").lock_height, 9);
    EXPECT_EQ(blockman.m_prune_lock_table.at("coinstatsindex").lock_height, 5);
}

// With a snapshot chainstate beside the fully validated one the budgets split 5% and 95%,
// the chainstate that shrinks resized first; the snapshot's database has its own directory.
TEST_F(FlushTest, RebalancingSplitsTheBudgetsShrinkingFirst)
{
    TestNode node{*m_params};
    node.Start();
    Grow(node, 2);
    ChainstateManager& chainman = *node.m_chainman;
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        chainman.m_snapshot_chainstate =
            std::make_unique<Chainstate>(nullptr, chainman.m_blockman, chainman, node.Tip()->GetBlockHash());
        chainman.m_snapshot_chainstate->InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
        chainman.m_snapshot_chainstate->InitCoinsCache(1 << 20);
        chainman.m_active_chainstate = chainman.m_snapshot_chainstate.get();
        chainman.m_total_coinstip_cache = 100 << 20;
        chainman.m_total_coinsdb_cache = 20 << 20;
    }
    EXPECT_TRUE(std::filesystem::is_directory(node.m_datadir / "chainstate_snapshot"));
    struct Row {
        const char* name;
        bool ibd;
        const char* first; //!< the chainstate resized first, as its text begins
        Chainstate* gets_most;
    };
    const std::vector<Row> rows{
        {"in initial block download", true, "[Chainstate [ibd]", chainman.m_snapshot_chainstate.get()},
        {"caught up", false, "[Chainstate [snapshot]", chainman.m_ibd_chainstate.get()},
    };
    for (const Row& row : rows) {
        chainman.m_left_ibd = !row.ibd;
        LogCapture log;
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            chainman.MaybeRebalanceCaches();
        }
        const std::vector<std::string> lines = log.Matching("resized coinsdb cache");
        ASSERT_EQ(lines.size(), 2u) << row.name;
        EXPECT_NE(lines[0].find(row.first), std::string::npos) << row.name << ": " << lines[0];
        Chainstate* other = row.gets_most == chainman.m_ibd_chainstate.get() ? chainman.m_snapshot_chainstate.get() : chainman.m_ibd_chainstate.get();
        EXPECT_EQ(row.gets_most->m_coinstip_cache_bytes, size_t{95 << 20}) << row.name;
        EXPECT_EQ(row.gets_most->m_coinsdb_cache_bytes, size_t{19 << 20}) << row.name;
        EXPECT_EQ(other->m_coinstip_cache_bytes, size_t{5 << 20}) << row.name;
        EXPECT_EQ(other->m_coinsdb_cache_bytes, size_t{1 << 20}) << row.name;
    }
    std::lock_guard<RecursiveMutex> lock{cs_main};
    chainman.m_active_chainstate = chainman.m_ibd_chainstate.get();
    chainman.m_snapshot_chainstate.reset();
}

