/*
 * Puts the start-up sequence of the node's databases through good and damaged data directories:
 * LoadChainstate opens them, VerifyLoadedChainstate checks the newest blocks, and each gives back
 * an outcome with a message. The fixture's Build fills a temporary directory through a manager of
 * its own; a test then alters what lies on disk, makes a fresh manager on the same path and
 * compares what comes back. LevelDB admits one opener at a time, so a manager must be gone before
 * the same directory is opened again; hence the inner scopes and temporary managers. The split of
 * the cache budget is tested apart, without a directory.
 */
#include <node/chainstate.h>

#include <chainparams.h>
#include <common/args.h>
#include <consensus/validation.h>
#include <dbwrapper.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/chainman_setup.h>
#include <test/util/db_damage.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <txdb.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {
// The fractional sizes 0.5 and 1.75 times this are whole numbers, so the casts to int64_t below
// lose nothing.
constexpr int64_t MIB{1 << 20};

// One setting and the split expected from it; filter_index is the share of a single filter type,
// not of all types together.
struct CacheRow {
    std::string dbcache; //!< empty: not given
    bool txindex;
    size_t filter_types;
    double block_index, tx_index, filter_index, coins_db, coins_tip; //!< MiB
};

TEST(CalculateCacheSizes, SplitsTheBudgetAsTheRowsSay)
{
    // The 450 row with -txindex and one filter type: the block index takes 2, the transaction
    // index an eighth of the 448 left, 56, and the filter index an eighth of the 392 left, 49; the
    // coins database stops at 8 and the coins cache has the other 335. Two filter types halve
    // their eighth, 28 each. Settings below 4, negative ones too, give the split of 4, and
    // settings above 16384 that of 16384.
    const CacheRow rows[]{
        {"", false, 0, 2, 0, 0, 8, 440},
        {"450", true, 0, 2, 56, 0, 8, 384},
        {"450", true, 1, 2, 56, 49, 8, 335},
        {"450", false, 2, 2, 0, 28, 8, 384},
        {"4", false, 0, 0.5, 0, 0, 1.75, 1.75},
        {"0", false, 0, 0.5, 0, 0, 1.75, 1.75},
        {"-7", false, 0, 0.5, 0, 0, 1.75, 1.75},
        {"16384", true, 1, 2, 1024, 1024, 8, 14326},
        {"16385", true, 1, 2, 1024, 1024, 8, 14326},
        // Shifted to bytes before clamping, this overflowed.
        {"4611686018427387904", true, 1, 2, 1024, 1024, 8, 14326},
        {"9223372036854775807", false, 0, 2, 0, 0, 8, 16374},
    };
    for (const CacheRow& row : rows) {
        ArgsManager args;
        if (!row.dbcache.empty()) args.ForceSetArg("-dbcache", row.dbcache);
        if (row.txindex) args.ForceSetArg("-txindex", "1");
        const node::CacheSizes sizes{node::CalculateCacheSizes(args, row.filter_types)};
        SCOPED_TRACE("-dbcache=" + row.dbcache);
        EXPECT_EQ(sizes.block_index_db_bytes, static_cast<int64_t>(row.block_index * MIB));
        EXPECT_EQ(sizes.tx_index_bytes, static_cast<int64_t>(row.tx_index * MIB));
        EXPECT_EQ(sizes.filter_index_bytes, static_cast<int64_t>(row.filter_index * MIB));
        EXPECT_EQ(sizes.coins_db_bytes, static_cast<int64_t>(row.coins_db * MIB));
        EXPECT_EQ(sizes.coins_tip_bytes, static_cast<int64_t>(row.coins_tip * MIB));
    }
}

/** A data directory made by a node of `params` holding `blocks` empty blocks after genesis,
 *  flushed and closed; and loads of it. */
class LoadChainstateTest : public ::testing::Test
{
protected:
    // Takes the path of a first start: load, connect genesis, then process the mined blocks one by
    // one. It returns void because the ASSERT macros leave a function with a bare return.
    void Build(const CChainParams& params, int blocks)
    {
        // Lives until Build returns, which closes both databases for the manager a test makes
        // next.
        auto chainman{Make(params)};
        ASSERT_EQ(std::get<0>(Load(*chainman, {})), node::ChainstateLoadOutcome::SUCCESS);
        BlockValidationState state;
        ASSERT_TRUE(chainman->ActiveChainstate().ActivateBestChain(state));
        test_chain::TestChainBuilder builder{params};
        builder.MineEmpty(blocks);
        for (const auto& block : builder.ChainTo(builder.TipHash())) {
            ASSERT_TRUE(chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr));
        }
        std::lock_guard<RecursiveMutex> lock{cs_main};
        // Later loads see the directory and not this manager's caches, so everything must be on
        // disk before it goes.
        for (Chainstate* cs : chainman->GetAll()) cs->ForceFlushStateToDisk();
        if (const CBlockIndex* tip{chainman->ActiveTip()}) m_tip_time = tip->GetBlockTime();
    }
    /** Writes one record into the closed coins database, as an older or interrupted node left it. */
    template <typename K, typename V>
    void WriteCoinsRecord(const K& key, const V& value)
    {
        // Opens the path the coins database uses, so this works only once the last manager is
        // destroyed. The wrapper closes on return, ready for the next Load.
        CDBWrapper db{DBParams{.path = m_dir.path() / "chainstate", .cache_size = 1 << 20, .obfuscate = true}};
        ASSERT_TRUE(db.Write(key, value, /*fSync=*/true));
    }
    std::unique_ptr<ChainstateManager> Make(const CChainParams& params)
    {
        return test_chain::MakeChainman(m_interrupt, params, m_dir.path(), m_notifications);
    }
    node::ChainstateLoadResult Load(ChainstateManager& chainman, node::ChainstateLoadOptions options)
    {
        ArgsManager args;
        return node::LoadChainstate(chainman, node::CalculateCacheSizes(args, 0), options);
    }

    ECC_Context m_ecc;
    test_util::TempDir m_dir;
    util::SignalInterrupt m_interrupt;
    kernel::Notifications m_notifications;
    std::unique_ptr<const CChainParams> m_params{CChainParams::RegTest({})};
    int64_t m_tip_time{0};
};

TEST_F(LoadChainstateTest, AnEmptyDirectoryLoadsWithItsGenesisBlockWritten)
{
    // Without Build there is no database yet: Load makes both and adds the genesis block. A
    // missing genesis is an error only when the index already holds other blocks, as in the next
    // test.
    auto chainman{Make(*m_params)};
    EXPECT_EQ(std::get<0>(Load(*chainman, {})), node::ChainstateLoadOutcome::SUCCESS);
    EXPECT_EQ(std::get<0>(node::VerifyLoadedChainstate(*chainman, {})), node::ChainstateLoadOutcome::SUCCESS);
    std::lock_guard<RecursiveMutex> lock{cs_main};
    EXPECT_NE(chainman->m_blockman.LookupBlockIndex(m_params->GenesisBlock().GetHash()), nullptr);
}

TEST_F(LoadChainstateTest, AnotherChainsDirectoryIsIncompatibleUnlessWiped)
{
    Build(*CChainParams::Main(), 0);
    // The manager is a temporary and dies with this statement, which closes the databases before
    // the wiping load opens them.
    auto [outcome, message]{Load(*Make(*m_params), {})};
    EXPECT_EQ(outcome, node::ChainstateLoadOutcome::INCOMPATIBLE_DATABASE);
    EXPECT_EQ(message.original, "Incorrect or no genesis block found. Wrong datadir for network?");
    node::ChainstateLoadOptions wipe;
    // Both databases belong to the other chain, so both have to go; the block index then starts
    // empty and takes regtest's genesis.
    wipe.wipe_block_index = wipe.wipe_coins_db = true;
    EXPECT_EQ(std::get<0>(Load(*Make(*m_params), wipe)), node::ChainstateLoadOutcome::SUCCESS);
}

TEST_F(LoadChainstateTest, AnInterruptBeforeTheBlockIndexIsInterrupted)
{
    Build(*m_params, 3);
    auto chainman{Make(*m_params)};
    // Calling the object raises the interrupt and returns whether that worked. It comes after
    // Build, whose own load it would have stopped.
    ASSERT_TRUE(m_interrupt());
    auto [outcome, message]{Load(*chainman, {})};
    EXPECT_EQ(outcome, node::ChainstateLoadOutcome::INTERRUPTED);
    EXPECT_TRUE(message.empty());
}

TEST_F(LoadChainstateTest, ATipTwoHoursAheadPassesAndOneSecondMoreFails)
{
    Build(*m_params, 3);
    for (const auto& [ahead, outcome] : {std::pair{7200, node::ChainstateLoadOutcome::SUCCESS},
                                         std::pair{7201, node::ChainstateLoadOutcome::FAILURE}}) {
        auto chainman{Make(*m_params)};
        ASSERT_EQ(std::get<0>(Load(*chainman, {})), node::ChainstateLoadOutcome::SUCCESS);
        // Moves the clock back instead of the block forward: at m_tip_time - 7200 the tip lies
        // exactly two hours in the future, which is still accepted, and at m_tip_time - 7201 it is
        // one second beyond.
        SetMockTime(m_tip_time - ahead);
        auto [verified, message]{node::VerifyLoadedChainstate(*chainman, {})};
        // Back to the real clock at once, so that the next round's Load does not run on the
        // shifted one.
        SetMockTime(0);
        EXPECT_EQ(verified, outcome) << ahead;
        if (outcome != node::ChainstateLoadOutcome::SUCCESS) {
            EXPECT_TRUE(message.original.starts_with("The block database contains a block which appears to be from the future."));
        }
    }
}

TEST_F(LoadChainstateTest, PrunedThenUnprunedAsksForAReindex)
{
    Build(*m_params, 2);
    {
        auto chainman{Make(*m_params)};
        ASSERT_EQ(std::get<0>(Load(*chainman, {})), node::ChainstateLoadOutcome::SUCCESS);
        std::lock_guard<RecursiveMutex> lock{cs_main};
        // Only the flag of a pruned node is written and no block file is removed, so the refusal
        // below comes from the flag alone.
        ASSERT_TRUE(chainman->m_blockman.m_index_db->WriteFlag("prunedblockfiles", true));
    }
    auto [outcome, message]{Load(*Make(*m_params), {})};
    EXPECT_EQ(outcome, node::ChainstateLoadOutcome::FAILURE);
    EXPECT_EQ(message.original, "You need to rebuild the database using -reindex to go back to unpruned mode.  This will redownload "
                                "the entire blockchain");
}

TEST_F(LoadChainstateTest, ACoinsRecordOfTheObsoleteLayoutIsIncompatible)
{
    Build(*m_params, 2);
    // Shows that the directory loads as built, so that the failure after the write comes from the
    // added record.
    ASSERT_EQ(std::get<0>(Load(*Make(*m_params), {})), node::ChainstateLoadOutcome::SUCCESS);
    // The obsolete layout kept one record per transaction under 'c' and its txid.
    WriteCoinsRecord(std::pair{uint8_t{'c'}, uint256{1}}, std::vector<unsigned char>{0x01, 0x02});
    auto [outcome, message]{Load(*Make(*m_params), {})};
    EXPECT_EQ(outcome, node::ChainstateLoadOutcome::INCOMPATIBLE_DATABASE);
    EXPECT_EQ(message.original, "Unsupported chainstate database format found. Please restart with -reindex-chainstate. This will "
                                "rebuild the chainstate database.");
}

TEST_F(LoadChainstateTest, AFlushInterruptedTowardsAnUnknownBlockFailsTheReplay)
{
    Build(*m_params, 2);
    uint256 tip;
    {
        auto chainman{Make(*m_params)};
        ASSERT_EQ(std::get<0>(Load(*chainman, {})), node::ChainstateLoadOutcome::SUCCESS);
        std::lock_guard<RecursiveMutex> lock{cs_main};
        tip = chainman->ActiveTip()->GetBlockHash();
    }
    // The head-blocks record of a flush from the tip towards a block the index never stored.
    WriteCoinsRecord(uint8_t{'H'}, std::vector<uint256>{uint256{7}, tip});
    // The record names the block the flush was heading for first and the one it came from second.
    // Replay looks them up in the block index; the tip is there, uint256{7} is not.
    auto [outcome, message]{Load(*Make(*m_params), {})};
    EXPECT_EQ(outcome, node::ChainstateLoadOutcome::FAILURE);
    EXPECT_EQ(message.original, "Unable to replay blocks. You will need to rebuild the database using -reindex-chainstate.");
}

TEST_F(LoadChainstateTest, AFlippedByteInARecentBlockIsACorruptDatabase)
{
    Build(*m_params, 3);
    FlatFilePos pos;
    unsigned int size{0};
    {
        auto chainman{Make(*m_params)};
        ASSERT_EQ(std::get<0>(Load(*chainman, {})), node::ChainstateLoadOutcome::SUCCESS);
        // Passes on the undamaged data, which ties the later failure to the flipped byte.
        ASSERT_EQ(std::get<0>(node::VerifyLoadedChainstate(*chainman, {})), node::ChainstateLoadOutcome::SUCCESS);
        std::lock_guard<RecursiveMutex> lock{cs_main};
        const CBlockIndex* tip{chainman->ActiveTip()};
        ASSERT_EQ(tip->nHeight, 3);
        pos = tip->GetDataPos();
        CBlock block;
        ASSERT_TRUE(chainman->m_blockman.ReadBlockFromDisk(block, *tip));
        // Counted with witness data, the form in which blocks are stored; a size without it could
        // put the last byte too early.
        size = static_cast<unsigned int>(GetSerializeSize(SER_WITH_WITNESS(block)));
    }
    {
        // The last byte of the block is its coinbase's lock time: the header still reads,
        // the merkle root no longer matches.
        std::fstream file{m_dir.path() / "blocks" / strprintf("blk%05u.dat", pos.nFile), std::ios::in | std::ios::out | std::ios::binary};
        // nPos is where the block's own bytes begin, so with nPos 1000 and a size of 250 the last
        // byte is at 1249.
        file.seekg(pos.nPos + size - 1);
        const int byte{file.get()};
        // The read has moved the position past the byte, and a stream needs a seek between reading
        // and writing anyway.
        file.seekp(pos.nPos + size - 1);
        file.put(static_cast<char>(byte ^ 0x01));
        ASSERT_TRUE(file.good());
    }
    auto chainman{Make(*m_params)};
    // Loading goes by the block index and does not check the block's transactions, so it still
    // succeeds.
    ASSERT_EQ(std::get<0>(Load(*chainman, {})), node::ChainstateLoadOutcome::SUCCESS);
    LogCapture log;
    auto [outcome, message]{node::VerifyLoadedChainstate(*chainman, {})};
    EXPECT_EQ(outcome, node::ChainstateLoadOutcome::FAILURE);
    EXPECT_EQ(message.original, "Corrupted block database detected");
    EXPECT_EQ(log.Matching("Verification error: found bad block at 3").size(), 1u);
}

// Level 3 disconnects the checked blocks in a cache; when the coins cache budget is too small
// for that, the checks are skipped, which counts as a failure only when full verification was asked.
TEST_F(LoadChainstateTest, SkippedCoinsChecksFailOnlyWhenFullVerificationIsRequired)
{
    Build(*m_params, 4);
    struct Row {
        int64_t coins_tip_bytes;
        bool require_full;
        node::ChainstateLoadOutcome outcome;
        const char* message;
    };
    const int64_t ample{node::CalculateCacheSizes(ArgsManager{}, 0).coins_tip_bytes};
    // A coins cache of one byte is too small for even a single coin, so it forces the skip in both
    // remaining rows, and only require_full tells their outcomes apart.
    const Row rows[]{
        {ample, true, node::ChainstateLoadOutcome::SUCCESS, ""},
        {1, true, node::ChainstateLoadOutcome::INSUFFICIENT_CACHE, "Insufficient dbcache for block verification"},
        {1, false, node::ChainstateLoadOutcome::SUCCESS, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.coins_tip_bytes << " " << row.require_full);
        auto chainman{Make(*m_params)};
        node::CacheSizes sizes{node::CalculateCacheSizes(ArgsManager{}, 0)};
        sizes.coins_tip_bytes = row.coins_tip_bytes;
        node::ChainstateLoadOptions options;
        options.check_level = 4;
        options.require_full_verification = row.require_full;
        ASSERT_EQ(std::get<0>(node::LoadChainstate(*chainman, sizes, options)), node::ChainstateLoadOutcome::SUCCESS);
        LogCapture log;
        auto [outcome, message]{node::VerifyLoadedChainstate(*chainman, options)};
        EXPECT_EQ(outcome, row.outcome);
        EXPECT_EQ(message.original, row.message);
        // In the last row the outcome is SUCCESS although checks were skipped; the log line is
        // what tells it from the first row.
        EXPECT_EQ(log.Matching("Skipped verification of level >=3").size(), row.coins_tip_bytes == 1 ? 1u : 0u);
    }
}
} // namespace

namespace {
/** The tip and the hash of the coins of a loaded manager, flushed. */
std::pair<uint256, uint256> TipAndCoins(ChainstateManager& chainman)
{
    std::lock_guard<RecursiveMutex> lock{cs_main};
    // The coins are read from the database beneath the cache, so those not yet written would be
    // missing from the hash without this flush.
    chainman.ActiveChainstate().ForceFlushStateToDisk();
    return {chainman.ActiveTip()->GetBlockHash(), test_chain::CoinsSetHash(test_chain::ReadAllCoins(chainman.ActiveChainstate().CoinsDB()))};
}
} // namespace

// A -reindex killed before any file its wipes remove, or once a wipe is over and before its
// database opens (the gap before the block index's flag), leaves databases that do not open
// on their own. The next plain start finds the decision kept and reindexes to the same tip
// and coins.
TEST_F(LoadChainstateTest, AReindexKilledDuringItsWipesStartsOverAtTheNextStart)
{
    Build(*m_params, 3);
    std::pair<uint256, uint256> expected;
    {
        auto chainman{Make(*m_params)};
        ASSERT_EQ(std::get<0>(Load(*chainman, {})), node::ChainstateLoadOutcome::SUCCESS);
        expected = TipAndCoins(*chainman);
    }
    node::ChainstateLoadOptions reindex;
    reindex.wipe_block_index = reindex.wipe_coins_db = true;
    // Copies the closed data directory to a sibling whose name adds a suffix, removing any
    // leftover first. Each kill thus starts from the same state, and m_dir stays as built.
    const auto copy = [&](const std::string& name) {
        const fs::path to{m_dir.path().parent_path() / (fs::PathToString(m_dir.path().filename()) + "-" + name)};
        std::filesystem::remove_all(to);
        std::filesystem::copy(m_dir.path(), to, std::filesystem::copy_options::recursive);
        return to;
    };
    std::vector<std::string> steps;
    {
        const fs::path dir{copy("count")};
        // A trial run to the end records where the hook is called; each call becomes one point to
        // kill at.
        dbwrapper_private::g_wipe_hook = [&](const fs::path& p) { steps.push_back(fs::PathToString(p.lexically_relative(dir))); };
        auto chainman{test_chain::MakeChainman(m_interrupt, *m_params, dir, m_notifications)};
        ASSERT_EQ(std::get<0>(Load(*chainman, reindex)), node::ChainstateLoadOutcome::SUCCESS);
        // The lambda refers to dir, a local of this scope, so it must not stay installed.
        dbwrapper_private::g_wipe_hook = nullptr;
        std::filesystem::remove_all(dir);
    }
    // Both databases hold several files each, and both wipes end with their directory.
    ASSERT_GE(steps.size(), 8u);
    ASSERT_EQ(std::count(steps.begin(), steps.end(), "blocks/index"), 1);
    ASSERT_EQ(std::count(steps.begin(), steps.end(), "chainstate"), 1);

    for (size_t kill_at = 0; kill_at < steps.size(); ++kill_at) {
        SCOPED_TRACE(steps[kill_at]);
        const fs::path dir{copy(std::to_string(kill_at))};
        // Empties the stdio buffers, or the child would start with a copy of the parent's pending
        // output.
        std::fflush(nullptr);
        // A separate process is needed because SIGKILL lets no destructor or handler run: the
        // files stay as they were at that instant, and the parent goes on with them.
        const pid_t pid{fork()};
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            size_t step{0};
            dbwrapper_private::g_wipe_hook = [&](const fs::path&) {
                // Counts from 0: with kill_at 2 the first two calls pass and the third one kills.
                if (step++ == kill_at) raise(SIGKILL);
            };
            auto chainman{test_chain::MakeChainman(m_interrupt, *m_params, dir, m_notifications)};
            Load(*chainman, reindex);
            // Reached when the hook did not kill. _exit skips the exit handlers copied from the
            // parent, and a normal exit fails the signal check below.
            _exit(3);
        }
        int status{0};
        // Also makes sure that the child's database locks are released before this process opens
        // the copy.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        // What the start-up code does with a marker it finds.
        node::ChainstateLoadOptions next;
        // The decision comes from disk alone; when the marker is there, both databases are wiped
        // again, whichever of them the kill had reached.
        next.wipe_block_index = next.wipe_coins_db = node::ReindexMarkerPresent(dir);
        auto chainman{test_chain::MakeChainman(m_interrupt, *m_params, dir, m_notifications)};
        ASSERT_EQ(std::get<0>(Load(*chainman, next)), node::ChainstateLoadOutcome::SUCCESS);
        // The wiped databases hold no chain yet; this reads the blocks back from the block files
        // and connects them. The empty list names no further files to import.
        node::ImportBlocks(*chainman, {});
        EXPECT_EQ(TipAndCoins(*chainman), expected);
        chainman.reset();
        std::filesystem::remove_all(dir);
    }
}

// A block index or coins database whose CURRENT file is gone, or names a manifest that is
// gone, is the corruption it is: it never opens as a new, empty database.
TEST_F(LoadChainstateTest, ADatabaseThatLostItsCurrentFileDoesNotOpenAsNew)
{
    Build(*m_params, 3);
    // An undamaged copy to start each round from, so that damage to one database does not carry
    // over to the next round.
    const fs::path saved{m_dir.path().parent_path() / (fs::PathToString(m_dir.path().filename()) + "-saved")};
    std::filesystem::remove_all(saved);
    std::filesystem::copy(m_dir.path(), saved, std::filesystem::copy_options::recursive);
    for (const char* db : {"blocks/index", "chainstate"}) {
        for (const test_util::CurrentFileDamage& damage : test_util::CurrentFileDamages()) {
            SCOPED_TRACE(std::string(db) + ": " + damage.name);
            std::filesystem::remove_all(m_dir.path());
            std::filesystem::copy(saved, m_dir.path(), std::filesystem::copy_options::recursive);
            damage.apply(m_dir.path() / db);
            // Names only: a refused open must neither add files, as creating a database would, nor
            // remove any.
            std::set<std::string> before;
            for (const auto& e : std::filesystem::directory_iterator(m_dir.path() / db)) before.insert(e.path().filename().string());
            LogCapture log;
            auto chainman{Make(*m_params)};
            try {
                // Corruption leaves Load as an exception and not as an outcome, so returning at
                // all is the failure; ADD_FAILURE lets the other damages still run.
                Load(*chainman, {});
                ADD_FAILURE() << "opened";
            } catch (const dbwrapper_error& e) {
                EXPECT_NE(std::string(e.what()).find("Fatal LevelDB error: Corruption: "), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find(fs::PathToString(m_dir.path() / db)), std::string::npos) << e.what();
            }
            // Destroyed before the second listing, so that anything done on closing would show as
            // well.
            chainman.reset();
            std::set<std::string> after;
            for (const auto& e : std::filesystem::directory_iterator(m_dir.path() / db)) after.insert(e.path().filename().string());
            EXPECT_EQ(after, before);
        }
    }
    std::filesystem::remove_all(saved);
}
