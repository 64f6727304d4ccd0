/*
 * Tests how the block manager picks block and undo files to prune, forgets them in memory and
 * deletes them from disk. Choosing and forgetting happen in one call and deletion in a later one,
 * so the state in between is checked too. The selection cases use made-up file statistics, with a
 * new manager per row. The other two tests store real blocks with undo data: one ends a child
 * process between the index write and the deletion and lets a new manager finish, the other takes
 * the steps one by one in a single manager.
 */
#include <chain.h>
#include <consensus/validation.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <primitives/block.h>

#include <test/node/blockfile_fixture.h>
#include <test/node/storage_test_util.h>
#include <test/util/log_capture.h>
#include <test/util/log_messages.h>
#include <test/util/tempdir.h>
#include <tinyformat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace blockfile_test;

namespace {
constexpr uint64_t PRUNE_MIB{1024 * 1024};

// Returns bare file names as a set, so two listings compare equal whatever order the directory
// yields. A missing directory throws and does not pass for an empty one.
std::set<std::string> BfPruneEntries(const fs::path& dir)
{
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(fs::PathToString(e.path().filename()));
    return out;
}

/** Ten files of 100 MiB (90 block, 10 undo), file i holding heights 100i to 100i + 99; file 9
 *  is the current one. Only the statistics exist: nothing is written. */
void TenFilesOfStatistics(node::BlockManager& m, const CBlock& block)
{
    for (int i = 0; i < 10; ++i) {
        // The two updates set the file's first and last height, 300 and 399 for file 3. The sizes
        // are then overwritten, so that a file counts as exactly 100 MiB whatever the test block's
        // own size.
        m.UpdateBlockInfo(block, 100 * i, FlatFilePos(i, 0));
        m.UpdateBlockInfo(block, 100 * i + 99, FlatFilePos(i, 90 * PRUNE_MIB - 2000));
        m.m_blockfile_info[i].nBlockBytes = 90 * PRUNE_MIB;
        m.m_blockfile_info[i].nUndoBytes = 10 * PRUNE_MIB;
    }
}
} // namespace

// Which files a pass chooses, and the line it logs.
TEST_F(BlockFileFixture, PruneSelectionCases)
{
    const CBlock block{MinedTestBlock(uint256{}, 0, 1, params->GetConsensus())};
    const std::set<int> none;
    struct Row {
        const char* name;
        uint64_t target;
        node::PruneInputs inputs;
        std::optional<int> manual_height; // a manual pass to this height instead of the automatic one
        std::function<void(node::BlockManager&)> adjust;
        std::set<int> chosen;
        std::string line; // empty: no line
    };
    // The chain is level with the best header, so nothing is left to download. Files 0 to 6 are
    // eligible: file 6 ends at 699, while file 7 starts at 700 but ends at 799, and a file must
    // lie wholly within the range.
    const node::PruneInputs tip1000{.chain_height = 2000, .role = "normal", .prune_range = {0, 700}, .best_header_height = 2000};
    const auto with = [&](std::function<void(node::PruneInputs&)> change) {
        node::PruneInputs in{tip1000};
        change(in);
        return in;
    };
    // Usage is compared with the target after a reserve is added: with 1000 MiB used, a target of
    // 1020 MiB removes nothing and 1010 removes file 0, so the reserve is between 10 and 20 MiB.
    // Two chainstates turn 1000 MiB into 500 each, raised to the floor of 550; five files must go,
    // since 600 MiB is still too much. Being 5,000 blocks behind in initial download raises the
    // reserve enough to take everything eligible.
    const std::vector<Row> rows{
        {"two chainstates share the target at the floor", 1000 * PRUNE_MIB, with([](auto& in) { in.chainstate_count = 2; }), {}, {},
         {0, 1, 2, 3, 4}, "[normal] target=550MiB actual=500MiB diff=50MiB min_height=0 max_prune_height=700 removed 5 blk/rev pairs"},
        {"usage and buffer below the target", 1020 * PRUNE_MIB, tip1000, {}, {}, {},
         "[normal] target=1020MiB actual=1000MiB diff=20MiB min_height=0 max_prune_height=700 removed 0 blk/rev pairs"},
        {"ten MiB of room still prunes: the buffer counts", 1010 * PRUNE_MIB, tip1000, {}, {}, {0},
         "[normal] target=1010MiB actual=900MiB diff=110MiB min_height=0 max_prune_height=700 removed 1 blk/rev pairs"},
        {"initial download with the best header 5,000 ahead", 1000 * PRUNE_MIB,
         with([](auto& in) { in.initial_block_download = true; in.best_header_height = 7000; }), {}, {}, {0, 1, 2, 3, 4, 5, 6},
         "[normal] target=1000MiB actual=300MiB diff=700MiB min_height=0 max_prune_height=700 removed 7 blk/rev pairs"},
        {"the current file is never chosen", 600 * PRUNE_MIB,
         with([](auto& in) { in.prune_range = {0, 100000}; in.initial_block_download = true; in.best_header_height = 9000; }), {}, {},
         {0, 1, 2, 3, 4, 5, 6, 7, 8}, "[normal] target=600MiB actual=100MiB diff=500MiB min_height=0 max_prune_height=100000 removed 9 blk/rev pairs"},
        {"a file with one block above the range is skipped", 1000 * PRUNE_MIB,
         with([](auto& in) { in.initial_block_download = true; in.best_header_height = 7000; }), {},
         [&](node::BlockManager& m) { m.UpdateBlockInfo(block, 5000, FlatFilePos(2, 0)); }, {0, 1, 3, 4, 5, 6},
         "[normal] target=1000MiB actual=400MiB diff=600MiB min_height=0 max_prune_height=700 removed 6 blk/rev pairs"},
        {"files below the range's first height are skipped", 550 * PRUNE_MIB,
         with([](auto& in) { in.prune_range = {350, 700}; }), {}, {}, {4, 5, 6},
         "[normal] target=550MiB actual=700MiB diff=-150MiB min_height=350 max_prune_height=700 removed 3 blk/rev pairs"},
        {"still above the target: a negative difference", 550 * PRUNE_MIB, with([](auto& in) { in.prune_range = {0, 150}; }), {}, {},
         {0}, "[normal] target=550MiB actual=900MiB diff=-350MiB min_height=0 max_prune_height=150 removed 1 blk/rev pairs"},
        {"a chain not above the prune-after height", 550 * PRUNE_MIB, with([](auto& in) { in.chain_height = 1000; }), {}, {}, none, ""},
        {"an empty chain", 550 * PRUNE_MIB, with([](auto& in) { in.chain_height = -1; }), {}, {}, none, ""},
        {"manual-only target: no automatic pass chooses anything", node::PRUNE_TARGET_MANUAL, tip1000, {}, {}, none,
         "[normal] target=17592186044415MiB actual=1000MiB diff=-1000MiB min_height=0 max_prune_height=700 removed 0 blk/rev pairs"},
        {"manual pass", node::PRUNE_TARGET_MANUAL, with([](auto& in) { in.prune_range = {0, 450}; }), 450, {}, {0, 1, 2, 3},
         "[normal] Prune (Manual): prune_height=450 removed 4 blk/rev pairs"},
        {"manual pass on an empty chain", node::PRUNE_TARGET_MANUAL, with([](auto& in) { in.chain_height = -1; }), 450, {}, none, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(BlocksDir());
        auto m = NewManager(Opts(true, false, row.target), /*with_index=*/false);
        TenFilesOfStatistics(*m, block);
        if (row.adjust) row.adjust(*m);
        // Read after the row's adjustment, so that the drop checked below is due to the pass
        // alone.
        const uint64_t usage_before{m->CalculateCurrentUsage()};
        LogCapture log;
        ASSERT_TRUE(LogInstance().EnableCategory("prune"));
        std::set<int> chosen;
        if (row.manual_height) {
            m->FindFilesToPruneManual(chosen, *row.manual_height, row.inputs);
        } else {
            // For the manual-only target, 2^64 - 1 bytes show as 17592186044415 whole MiB. Taken
            // as signed, that target is -1, which is how 1000 MiB of usage gives a difference of
            // -1000MiB.
            m->FindFilesToPrune(chosen, row.inputs);
        }
        ASSERT_TRUE(LogInstance().DisableCategory("prune"));
        EXPECT_EQ(chosen, row.chosen);
        // The pass clears the statistics of its chosen files at once, so usage falls by 100 MiB
        // per file before anything is deleted.
        const uint64_t freed{row.chosen.size() * 100 * PRUNE_MIB};
        EXPECT_EQ(m->CalculateCurrentUsage(), usage_before - freed);
        for (const int f : row.chosen) {
            EXPECT_EQ(m->m_blockfile_info[f].nBlockCount, 0u);
            EXPECT_TRUE(m->m_dirty_files.count(f));
        }
        // Without an expected line, the search is for words common to automatic and manual pass
        // lines, so either kind would be caught. Otherwise it is for the role prefix, "[normal]",
        // which also finds a line with wrong numbers and shows it in the failure.
        const std::string needle{row.line.empty() ? "blk/rev pairs" : row.line.substr(0, row.line.find(']') + 1)};
        const std::vector<std::string> lines{test_util::MessagesFrom(log, needle)};
        if (row.line.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{row.line + "\n"});
        }
    }
}

namespace {
/** Stores n blocks with undo data across small files and writes the index. */
StoredChain PruneStoreChain(BlockFileFixture& f, node::BlockManager& m, int n)
{
    StoredChain chain;
    uint256 prev;
    std::lock_guard<RecursiveMutex> lock(::cs_main);
    for (int h = 0; h < n; ++h) {
        chain.blocks.push_back(MinedTestBlock(prev, h, 40, f.params->GetConsensus()));
        prev = chain.blocks.back().GetHash();
        CBlockIndex* e{f.Store(m, chain.blocks.back(), h)};
        chain.entries.push_back(e);
        // Block 0 gets an empty placeholder, which keeps the three vectors indexed by height; no
        // undo data is written for it.
        chain.undos.push_back(h == 0 ? CBlockUndo{} : TestUndo(chain.blocks.back()));
        BlockValidationState state;
        if (h > 0) EXPECT_TRUE(m.WriteUndoDataForBlock(chain.undos.back(), state, *e));
    }
    // Block files are flushed before the index that points into them; the other way round, a stop
    // in between could leave an index naming data that never reached the disk.
    EXPECT_TRUE(m.FlushChainstateBlockFile(n - 1));
    EXPECT_TRUE(m.WriteBlockIndexDB());
    return chain;
}
} // namespace

// Forgotten in the index, then the process dies before deleting: the next start deletes
// exactly those file pairs, and the rest still reads.
TEST_F(BlockFileFixture, PrunedFilesLeftByADeadProcessGoAtTheNextStart)
{
    const auto opts = [&] { return Opts(true, /*fastprune=*/true, node::PRUNE_TARGET_MANUAL); };
    StoredChain chain;
    // File number by height, copied now because pruning resets nFile and the entries come from a
    // manager that is gone after the next scope.
    std::vector<int> files_of;
    {
        auto m = NewManager(opts());
        chain = PruneStoreChain(*this, *m, 30);
        for (const CBlockIndex* e : chain.entries) files_of.push_back(e->nFile);
    }
    // At least three files, so that some can be pruned while later ones remain to be read back.
    ASSERT_GE(files_of.back(), 2);
    const fs::path chosen_path{dir.path() / "chosen"};
    // Memory changed in the child never reaches the parent, only what is on disk does. The chosen
    // set therefore comes back through a text file.
    const int status{storage_test::RunInChild([&] {
        auto m = NewManager(opts());
        std::lock_guard<RecursiveMutex> lock(::cs_main);
        if (!m->LoadBlockIndexDB(std::nullopt)) return false;
        std::set<int> chosen;
        m->FindFilesToPruneManual(chosen, 25, node::PruneInputs{.chain_height = 29, .role = "normal", .prune_range = {0, 25}});
        if (chosen.empty()) return false;
        // This stored flag is what sets m_have_pruned again at the next load; without that, the
        // start-up scan deletes nothing.
        if (!m->m_index_db->WriteFlag("prunedblockfiles", true)) return false;
        m->m_have_pruned = true;
        if (!m->FlushChainstateBlockFile(29) || !m->WriteBlockIndexDB()) return false;
        std::string text;
        for (const int c : chosen) text += std::to_string(c) + " ";
        test_util::WriteText(chosen_path, text);
        return true; // and gone before the files are deleted
    })};
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::set<int> chosen;
    {
        std::istringstream in{test_util::ReadText(chosen_path)};
        for (int c; in >> c;) chosen.insert(c);
    }
    // Listed once the child has ended. The erasures below also prove that both files of a chosen
    // pair are still there, blk00000.dat and rev00000.dat for file 0, so their removal is the
    // scan's work.
    std::set<std::string> expected_left{BfPruneEntries(BlocksDir())};
    for (const int c : chosen) {
        ASSERT_TRUE(expected_left.erase(strprintf("blk%05i.dat", c)));
        ASSERT_TRUE(expected_left.erase(strprintf("rev%05i.dat", c)));
    }

    auto m = NewManager(opts());
    std::lock_guard<RecursiveMutex> lock(::cs_main);
    ASSERT_TRUE(m->LoadBlockIndexDB(std::nullopt));
    EXPECT_TRUE(m->m_have_pruned);
    LogCapture log;
    ASSERT_TRUE(LogInstance().EnableCategory("blockstorage"));
    m->ScanAndUnlinkAlreadyPrunedFiles();
    ASSERT_TRUE(LogInstance().DisableCategory("blockstorage"));
    EXPECT_EQ(BfPruneEntries(BlocksDir()), expected_left);
    EXPECT_EQ(test_util::MessagesFrom(log, "Prune: ").size(), chosen.size());

    for (size_t h = 0; h < chain.blocks.size(); ++h) {
        SCOPED_TRACE(h);
        // Looked up afresh, since the pointers in chain.entries came from the first manager.
        const CBlockIndex* e{m->LookupBlockIndex(chain.blocks[h].GetHash())};
        ASSERT_NE(e, nullptr);
        const bool pruned{chosen.count(files_of[h]) > 0};
        EXPECT_EQ(m->IsBlockPruned(*e), pruned);
        EXPECT_EQ(e->nTx, chain.blocks[h].vtx.size());
        if (pruned) {
            EXPECT_FALSE(e->nStatus & BLOCK_HAVE_MASK);
            continue;
        }
        CBlock block;
        ASSERT_TRUE(m->ReadBlockFromDisk(block, *e));
        EXPECT_EQ(block.GetHash(), chain.blocks[h].GetHash());
        CBlockUndo undo;
        if (h > 0) EXPECT_TRUE(m->UndoReadFromDisk(undo, *e) && SameUndo(undo, chain.undos[h]));
    }
}

// Forgetting one file, deleting, the start-up pass without earlier pruning, and prune locks.
TEST_F(BlockFileFixture, PruneBookkeeping)
{
    auto m = NewManager(Opts(true, /*fastprune=*/true, node::PRUNE_TARGET_MANUAL));
    EXPECT_TRUE(m->IsPruneMode());
    const StoredChain chain{PruneStoreChain(*this, *m, 20)};
    std::lock_guard<RecursiveMutex> lock(::cs_main);
    ASSERT_EQ(chain.entries[0]->nFile, 0);
    // Block 1 is in file 0 and the last block in a later file, yet both wait on the same parent.
    // Pruning file 0 must drop only the first of the two, not the parent's whole group.
    CBlockIndex* waiting{chain.entries[1]};
    m->m_awaiting_parent_data.insert({chain.entries[0], waiting});
    m->m_awaiting_parent_data.insert({chain.entries[0], chain.entries.back()});
    // Emptied so that an entry found dirty afterwards was marked by the prune itself.
    m->m_dirty_entries.clear();
    // Written since its last sync, as undo data of file 0 may be.
    m->m_unsynced_block_files.insert(0);
    m->m_unsynced_undo_files.insert(0);

    m->PruneOneBlockFile(0);
    for (const CBlockIndex* e : chain.entries) {
        if (e->nStatus & BLOCK_HAVE_DATA) continue;
        // Zero is also a real file number, so it is the cleared BLOCK_HAVE_DATA bit that tells a
        // pruned entry from one stored in file 0.
        EXPECT_EQ(e->nFile, 0);
        EXPECT_EQ(e->nBlockDataPos, 0u);
        EXPECT_EQ(e->nUndoDataPos, 0u);
        EXPECT_FALSE(e->nStatus & BLOCK_HAVE_UNDO_DATA);
        EXPECT_GT(e->nTx, 0u);
        EXPECT_TRUE(m->m_dirty_entries.count(const_cast<CBlockIndex*>(e)));
        EXPECT_FALSE(m->IsBlockPruned(*e)); // until pruning is on record
    }
    EXPECT_EQ(m->m_awaiting_parent_data.size(), 1u);
    EXPECT_EQ(m->m_blockfile_info[0].nBlockBytes, 0u);
    m->m_have_pruned = true;
    EXPECT_TRUE(m->IsBlockPruned(*waiting));
    EXPECT_FALSE(m->IsBlockPruned(*chain.entries.back()));

    // Deleting, then a chainstate flush: the files stay gone.
    m->UnlinkPrunedFiles({0});
    // File 0 was listed as unsynced before the prune. If it were still listed, syncing it here
    // could open the file and create it again.
    EXPECT_TRUE(m->FlushChainstateBlockFile(19));
    EXPECT_FALSE(std::filesystem::exists(BlkFile(0)));
    EXPECT_FALSE(std::filesystem::exists(RevFile(0)));
    {
        LogCapture log;
        ASSERT_TRUE(LogInstance().EnableCategory("blockstorage"));
        // A repeated deletion finds no files and must log nothing.
        m->UnlinkPrunedFiles({0});
        ASSERT_TRUE(LogInstance().DisableCategory("blockstorage"));
        EXPECT_TRUE(test_util::MessagesFrom(log, "Prune: ").empty());
    }

    // A file with empty statistics but no record of pruning stays.
    m->m_have_pruned = false;
    // Blank statistics make file 1 look pruned, so only the missing record keeps the scan from
    // deleting it.
    m->m_blockfile_info[1] = CBlockFileInfo{};
    m->ScanAndUnlinkAlreadyPrunedFiles();
    EXPECT_TRUE(std::filesystem::exists(BlkFile(1)));

    m->UpdatePruneLock("txindex", {.lock_height = 10});
    // A second update under the same name replaces the height and adds no second lock.
    m->UpdatePruneLock("txindex", {.lock_height = 12});
    ASSERT_EQ(m->m_prune_lock_table.size(), 1u);
    EXPECT_EQ(m->m_prune_lock_table.at("txindex").lock_height, 12);
    EXPECT_EQ(node::PruneLockInfo{}.lock_height, 2147483647);
}
