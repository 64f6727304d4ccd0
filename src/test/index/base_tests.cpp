/*
 * Runs the index base class through a derived index that stores nothing and notes each callback as
 * a short string, so a test can compare the exact sequence of init, append, commit and rewind with
 * an expected list. Blocks go from the builder to the node; the index gets them from the catch-up
 * sync, from the node's validation events, or from a handler called directly. Init comes before
 * any sync, and events have to be drained before the recorded calls are read, since they arrive on
 * another thread. The index database outlives the index object, so a later index in the same test
 * resumes from the locator an earlier one left.
 */
#include <index/base.h>

#include <chain.h>
#include <kernel/chain.h>
#include <node/interface_ui.h>
#include <node/warnings.h>
#include <test/index/index_fixture.h>
#include <test/util/log_capture.h>
#include <validation.h>

#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using index_test::IndexNode;
using index_test::SyncToEnd;
using index_test::WithExtra;
using HookPoint = BaseIndexTestAccess::HookPoint;

namespace {

/** An index that writes nothing of its own and records every call of the base. */
class RecordingIndex : public BaseIndex
{
public:
    explicit RecordingIndex(std::unique_ptr<interfaces::Chain> chain, bool allow_prune = false)
        : BaseIndex(std::move(chain), "recording"), m_allow_prune{allow_prune},
          m_db{std::make_unique<BaseIndex::DB>(gArgs.GetDataDir(true) / "indexes" / "recording", 1 << 20)}
    {
    }
    ~RecordingIndex() override
    {
        // Done here and not left to the base's destructor: the sync thread and the event handlers
        // call the overrides below, which use m_db and m_calls, and those members are gone once
        // this object's own part is destroyed.
        Interrupt();
        Stop();
    }

    // Empties the record as it returns it, so each result holds just the calls since the previous
    // Take. Tests also call it with the result dropped, to start a new stretch from nothing.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        return std::exchange(m_calls, {});
    }
    // Height whose append reports failure. Unset, it compares unequal to every height, so all
    // appends succeed. Set it before the sync starts, because the sync thread reads it without the
    // mutex.
    std::optional<int> m_fail_append_at;
    bool m_fail_rewind{false};

protected:
    bool AllowPrune() const override { return m_allow_prune; }
    // An empty `block` means that no usable locator was stored and gives "init none"; a locator at
    // height 12 gives "init 12".
    bool CustomInit(const std::optional<interfaces::BlockKey>& block) override
    {
        Record(block ? "init " + std::to_string(block->height) : "init none");
        return true;
    }
    bool CustomAppend(const interfaces::BlockInfo& block) override
    {
        EXPECT_NE(block.data, nullptr);
        // Recorded before the result is decided, so a failing append still appears in the list.
        Record("append " + std::to_string(block.height));
        return m_fail_append_at != block.height;
    }
    bool CustomCommit(CDBBatch&) override
    {
        Record("commit");
        return true;
    }
    // Notes where the rewind starts and where it ends: going from 8 back to a fork at 5 reads
    // "rewind 8 5".
    bool CustomRewind(const interfaces::BlockKey& current_tip, const interfaces::BlockKey& new_tip) override
    {
        Record("rewind " + std::to_string(current_tip.height) + " " + std::to_string(new_tip.height));
        return !m_fail_rewind;
    }
    BaseIndex::DB& GetDB() const override { return *m_db; }

private:
    void Record(std::string call)
    {
        // Calls come from the sync thread or the event thread while the test thread may be in
        // Take; the mutex guards m_calls between them.
        std::lock_guard<std::mutex> lock{m_mutex};
        m_calls.push_back(std::move(call));
    }
    const bool m_allow_prune;
    const std::unique_ptr<BaseIndex::DB> m_db;
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// Both ends are included: Appends(11, 12) gives "append 11" and "append 12". A `from` above `to`
// gives an empty list.
std::vector<std::string> Appends(int from, int to)
{
    std::vector<std::string> out;
    for (int h = from; h <= to; ++h) out.push_back("append " + std::to_string(h));
    return out;
}

/** A chain of `n` blocks on a started node. */
struct ChainFixture : ::testing::Test {
    ECC_Context ecc;
    IndexNode node;
    test_chain::TestChainBuilder builder{index_test::RegParams()};

    void Mine(int n)
    {
        // The node is started here and not by the fixture, so that a test can initialise an index
        // while the node has no chain at all.
        node.Start();
        builder.MineEmpty(n);
        node.SubmitChain(builder, builder.TipHash());
        node.SyncEvents();
        // An index commits only blocks the chainstate has flushed.
        node.Flush();
    }
};

using BaseIndexTest = ChainFixture;


} // namespace

TEST_F(BaseIndexTest, CatchesUpFromGenesisAndCommitsTheFirstBlockAtOnce)
{
    Mine(10);
    LogCapture log;
    RecordingIndex index{node.MakeChain()};
    EXPECT_FALSE(index.BlockUntilSyncedToCurrentChain());
    const IndexSummary before = index.GetSummary();
    // With nothing indexed yet the summary falls back to height 0 and the genesis hash, so these
    // two values don't prove that the genesis block was indexed.
    EXPECT_EQ(before.best_block_height, 0);
    EXPECT_EQ(before.best_block_hash, builder.Genesis().GetHash());
    EXPECT_FALSE(before.synced);
    ASSERT_TRUE(index.Init());
    EXPECT_EQ(index.Take(), std::vector<std::string>{"init none"});
    EXPECT_FALSE(index.BlockUntilSyncedToCurrentChain());
    SyncToEnd(index);

    // The first append is followed by a commit at once; the next ten fall within the locator
    // interval, and reaching the tip adds the second commit.
    std::vector<std::string> expected{"append 0", "commit"};
    for (const auto& a : Appends(1, 10)) expected.push_back(a);
    expected.push_back("commit");
    EXPECT_EQ(index.Take(), expected);
    // The shorter text matches a progress line at any height, so together with the next check it
    // shows that one such line was written and that it named height 0.
    EXPECT_EQ(log.Matching("Syncing recording").size(), 1u);
    EXPECT_EQ(log.Matching("Syncing recording with block chain from height 0\n").size(), 1u);
    EXPECT_EQ(log.Matching("recording is enabled at height 10\n").size(), 1u);
    const IndexSummary after = index.GetSummary();
    EXPECT_TRUE(after.synced);
    EXPECT_EQ(after.best_block_height, 10);
    EXPECT_EQ(after.best_block_hash, builder.TipHash());
    EXPECT_TRUE(index.BlockUntilSyncedToCurrentChain());

    // Caught up, the index follows the events; the flush writes the locator.
    builder.MineEmpty(2);
    node.SubmitChain(builder, builder.TipHash());
    node.SyncEvents();
    EXPECT_EQ(index.Take(), Appends(11, 12));
    {
        // The lock covers just the flush and is released before the events are drained, as their
        // handlers can need cs_main.
        std::lock_guard<RecursiveMutex> lock{cs_main};
        node.Cs().ForceFlushStateToDisk();
    }
    node.SyncEvents();
    EXPECT_EQ(index.Take(), std::vector<std::string>{"commit"});

    // Stopped and initialised again it resumes from its locator.
    index.Interrupt();
    index.Stop();
    ASSERT_TRUE(index.Init());
    EXPECT_EQ(index.Take(), std::vector<std::string>{"init 12"});
    // The stored locator is already the tip, so Init alone marks the index synced, and the sync
    // below finds nothing to append or commit.
    EXPECT_TRUE(index.GetSummary().synced);
    SyncToEnd(index);
    EXPECT_EQ(index.Take(), std::vector<std::string>{});
    EXPECT_EQ(log.Matching("recording is enabled at height 12\n").size(), 1u);
}

TEST_F(BaseIndexTest, EmptyChainIsSyncedAtOnce)
{
    LogCapture log;
    RecordingIndex index{node.MakeChain()};
    ASSERT_TRUE(index.Init());
    // Neither the node nor the index has a block, and that counts as being in step. The log line
    // below therefore names no height.
    EXPECT_TRUE(index.BlockUntilSyncedToCurrentChain());
    SyncToEnd(index);
    EXPECT_EQ(index.Take(), std::vector<std::string>{"init none"});
    EXPECT_EQ(log.Matching("recording is enabled\n").size(), 1u);

    // The first block it hears of must be the genesis block.
    node.Start();
    node.SyncEvents();
    const auto calls = index.Take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "append 0");
    EXPECT_EQ(node.m_context.exit_status.load(), 0);
}

TEST_F(BaseIndexTest, FirstEventAboveGenesisIsFatal)
{
    Mine(3);
    {
        // The index knows no block, yet it is told it is synced: an empty chain at Init.
        IndexNode empty;
        RecordingIndex index{empty.MakeChain()};
        ASSERT_TRUE(index.Init());
        LogCapture log;
        const CBlockIndex* block = node.Tip();
        // The block at height 3 belongs to the other node and goes straight to the handler, so
        // there are no events to wait for before the checks.
        BaseIndexTestAccess::BlockConnected(index, ChainstateRole::NORMAL, builder.Block(block->GetBlockHash()), block);
        EXPECT_EQ(empty.m_context.exit_status.load(), 1);
        EXPECT_TRUE(empty.m_shutdown);
        const auto messages = empty.m_context.warnings->GetMessages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].original, "BlockConnected: First block connected is not the genesis block (height=3)");
        EXPECT_EQ(index.Take(), std::vector<std::string>{"init none"});
    }
}

TEST_F(BaseIndexTest, LocatorsOfUnknownAndStaleBlocks)
{
    Mine(8);
    std::vector<std::string> init_errors;
    // Declared after init_errors, so the connection ends before the vector its handler writes to
    // is destroyed.
    boost::signals2::scoped_connection box{uiInterface.ThreadSafeMessageBox_connect(
        [&](const bilingual_str& message, const std::string&, unsigned int) {
            init_errors.push_back(message.original);
            return false;
        })};
    {
        // Each user of the database has its own scope: LevelDB lets a directory be open just once
        // at a time, so one must be gone before the next opens it.
        RecordingIndex index{node.MakeChain()};
        ASSERT_TRUE(index.Init());
        SyncToEnd(index);
        index.Stop();
    }
    // A fork from height 5 overtakes the indexed tip while the index is away.
    const uint256 old_tip = builder.TipHash();
    builder.BuildOn(node.Tip()->GetAncestor(5)->GetBlockHash());
    // Five blocks on height 5 reach height 10, past the old tip at 8, so the node switches
    // branches.
    builder.MineEmpty(5);
    node.SubmitChain(builder, builder.TipHash());
    node.SyncEvents();
    node.Flush();
    ASSERT_EQ(node.Tip()->GetBlockHash(), builder.TipHash());
    {
        RecordingIndex index{node.MakeChain()};
        ASSERT_TRUE(index.Init());
        EXPECT_FALSE(index.GetSummary().synced);
        // Init keeps the best block on the abandoned branch; going back to the fork is left to the
        // sync.
        EXPECT_EQ(index.GetSummary().best_block_hash, old_tip);
        SyncToEnd(index);
        // With "append 6" these fill positions 0 to 3, so the insert at position 4 puts a commit
        // right behind that append.
        std::vector<std::string> expected{"init 8", "rewind 8 5", "commit"};
        for (const auto& a : Appends(6, 10)) expected.push_back(a);
        // The first append after the rewind is logged and committed at once.
        expected.insert(expected.begin() + 4, "commit");
        expected.push_back("commit");
        EXPECT_EQ(index.Take(), expected);
        index.Stop();
    }
    EXPECT_TRUE(init_errors.empty());
    {
        // A locator whose block the node does not know.
        BaseIndex::DB db{gArgs.GetDataDir(true) / "indexes" / "recording", 1 << 20};
        CDBBatch batch{db};
        // The locator's one hash matches no block, and it lists no older blocks to fall back on.
        db.WriteBestBlock(batch, CBlockLocator{std::vector<uint256>{uint256::ONE}});
        db.WriteBatch(batch);
    }
    // It is rebuilt from the blocks, with a line that says so.
    LogCapture log;
    RecordingIndex index{node.MakeChain()};
    ASSERT_TRUE(index.Init());
    EXPECT_TRUE(init_errors.empty());
    EXPECT_EQ(log.Matching("recording: no block of the index's locator is in the block index; rebuilding the index from the blocks\n").size(), 1u);
    EXPECT_EQ(index.Take(), std::vector<std::string>{"init none"});
    CBlockLocator locator;
    // Init has already dropped the unusable locator from the database, before the sync writes a
    // new one.
    EXPECT_FALSE(BaseIndexTestAccess::DB(index).ReadBestBlock(locator));
    SyncToEnd(index);
    EXPECT_EQ(BaseIndexTestAccess::Best(index), node.Tip());
}

TEST(BaseIndexStart, RefusesAnIndexThatIsNotInitialised)
{
    IndexNode node;
    RecordingIndex index{node.MakeChain()};
    try {
        (void)index.StartBackgroundSync();
        ADD_FAILURE() << "no throw";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Error: Cannot start a non-initialized index");
    }
}

TEST_F(BaseIndexTest, InterruptBeforeTheFirstBlockCommitsNothing)
{
    Mine(3);
    LogCapture log;
    RecordingIndex index{node.MakeChain()};
    ASSERT_TRUE(index.Init());
    // Raised before the sync starts, so the loop sees it ahead of its first block.
    index.Interrupt();
    SyncToEnd(index);
    EXPECT_EQ(index.Take(), std::vector<std::string>{"init none"});
    EXPECT_EQ(log.Matching("recording: m_interrupt set; exiting ThreadSync\n").size(), 1u);
    // The interrupted sync still attempts a commit, but without a best block it fails before
    // CustomCommit is reached; hence a failure line and no "commit" among the calls.
    EXPECT_EQ(log.Matching("Commit: Failed to commit latest recording state\n").size(), 1u);
    EXPECT_TRUE(log.Matching("is enabled").empty());
    EXPECT_FALSE(index.GetSummary().synced);
}

TEST_F(BaseIndexTest, LocatorIntervalNeverCommitsOnlyAtTheEnd)
{
    Mine(4);
    RecordingIndex index{node.MakeChain()};
    // No elapsed time reaches this interval, so even the commit after the genesis block falls
    // away, and the order of calls doesn't depend on how fast the test runs.
    BaseIndexTestAccess::SetLocatorInterval(index, std::chrono::steady_clock::duration::max());
    ASSERT_TRUE(index.Init());
    SyncToEnd(index);
    std::vector<std::string> expected{"init none"};
    for (const auto& a : Appends(0, 4)) expected.push_back(a);
    expected.push_back("commit");
    EXPECT_EQ(index.Take(), expected);
}

TEST_F(BaseIndexTest, EventsBeforeSyncAndOfTheAssumedValidRoleAreIgnored)
{
    Mine(3);
    RecordingIndex index{node.MakeChain()};
    ASSERT_TRUE(index.Init());
    index.Take();
    const CBlockIndex* fork_point = node.Tip();
    // Block 3 is not the genesis block, so a synced index without blocks would treat this call as
    // fatal. Here the index is not synced yet and the event is dropped.
    BaseIndexTestAccess::BlockConnected(index, ChainstateRole::NORMAL, builder.Block(fork_point->GetBlockHash()), fork_point);
    BaseIndexTestAccess::ChainStateFlushed(index, ChainstateRole::NORMAL, GetLocator(fork_point));
    EXPECT_EQ(index.Take(), std::vector<std::string>{});
    SyncToEnd(index);
    index.Take();

    builder.MineEmpty(3);
    node.SubmitChain(builder, builder.TipHash());
    node.SyncEvents();
    EXPECT_EQ(index.Take(), Appends(4, 6));
    node.Flush();
    node.SyncEvents();
    EXPECT_EQ(index.Take(), std::vector<std::string>{"commit"});
    const CBlockIndex* tip = node.Tip();
    BaseIndexTestAccess::BlockConnected(index, ChainstateRole::ASSUMEDVALID, builder.Block(tip->GetBlockHash()), tip);
    BaseIndexTestAccess::ChainStateFlushed(index, ChainstateRole::ASSUMEDVALID, GetLocator(tip));
    EXPECT_EQ(index.Take(), std::vector<std::string>{});
    // The background role is not ignored: the same locator that had no effect above now leads to a
    // commit.
    BaseIndexTestAccess::ChainStateFlushed(index, ChainstateRole::BACKGROUND, GetLocator(tip));
    EXPECT_EQ(index.Take(), std::vector<std::string>{"commit"});

    // A side branch from height 3 with less work: its blocks do not connect to the index's.
    builder.BuildOn(fork_point->GetBlockHash());
    // Two blocks on height 3 reach height 5, below the tip at 6, so the node stores them without
    // switching.
    builder.MineEmpty(2);
    node.SubmitChain(builder, builder.TipHash());
    node.SyncEvents();
    ASSERT_EQ(node.Tip(), tip);
    index.Take();
    const CBlockIndex* side = node.Lookup(builder.TipHash());
    LogCapture log;
    BaseIndexTestAccess::BlockConnected(index, ChainstateRole::NORMAL, builder.Block(side->GetBlockHash()), side);
    EXPECT_EQ(log.Matching("BlockConnected: WARNING: Block " + side->GetBlockHash().ToString() +
                           " does not connect to an ancestor of known best chain (tip=" + tip->GetBlockHash().ToString() +
                           "); not updating index\n").size(), 1u);
    BaseIndexTestAccess::ChainStateFlushed(index, ChainstateRole::NORMAL, GetLocator(side));
    EXPECT_EQ(log.Matching("ChainStateFlushed: WARNING: Locator contains block (hash=" + side->GetBlockHash().ToString() +
                           ") not on known best chain (tip=" + tip->GetBlockHash().ToString() + "); not writing index locator\n").size(), 1u);
    // An empty locator is ignored, without a line.
    const size_t lines = log.Lines().size();
    BaseIndexTestAccess::ChainStateFlushed(index, ChainstateRole::NORMAL, CBlockLocator{});
    EXPECT_EQ(log.Lines().size(), lines);
    EXPECT_EQ(index.Take(), std::vector<std::string>{});
    EXPECT_EQ(node.m_context.exit_status.load(), 0);
}

TEST_F(BaseIndexTest, FailuresOfTheDerivedIndexAreFatal)
{
    Mine(5);
    RecordingIndex index{node.MakeChain()};
    // The false result for block 3 ends the sync as a fatal error that names this block's hash,
    // and the index stays unsynced.
    index.m_fail_append_at = 3;
    ASSERT_TRUE(index.Init());
    SyncToEnd(index);
    EXPECT_EQ(node.m_context.exit_status.load(), 1);
    EXPECT_TRUE(node.m_shutdown);
    const auto messages = node.m_context.warnings->GetMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].original, "Sync: Failed to write block " + node.Tip()->GetAncestor(3)->GetBlockHash().ToString() + " to index database");
    EXPECT_FALSE(index.GetSummary().synced);
}

TEST_F(BaseIndexTest, ReorganisationWhileTheThreadRunsRewindsFromItsLastAppend)
{
    Mine(10);
    RecordingIndex index{node.MakeChain()};
    BaseIndexTestAccess::SetLocatorInterval(index, std::chrono::steady_clock::duration::max());
    std::mutex m;
    std::condition_variable cv;
    bool held = false, released = false;
    BaseIndexTestAccess::SetHook(index, [&](HookPoint point, const CBlockIndex* block) {
        // The new branch has a block 6 as well, so the hook passes this check twice. By then
        // `released` is true and the second wait returns at once.
        if (point != HookPoint::APPENDED || block->nHeight != 6) return;
        std::unique_lock<std::mutex> lock{m};
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    });
    ASSERT_TRUE(index.Init());
    ASSERT_TRUE(index.StartBackgroundSync());
    {
        std::unique_lock<std::mutex> lock{m};
        // Waits until block 6 is appended and the sync thread is parked, so the reorganisation
        // below happens at a known point.
        cv.wait(lock, [&] { return held; });
    }
    builder.BuildOn(node.Tip()->GetAncestor(4)->GetBlockHash());
    // Eight blocks on height 4 reach height 12 and overtake the tip at 10.
    builder.MineEmpty(8, WithExtra(0x02));
    node.SubmitChain(builder, builder.TipHash());
    node.Flush();
    // The flush's event reaches the index while it still catches up: ignored.
    node.SyncEvents();
    {
        std::lock_guard<std::mutex> lock{m};
        released = true;
    }
    cv.notify_all();
    // Must follow the release, or the join would wait on a parked thread forever. It also has to
    // come before the test ends, because the hook uses the mutex, condition variable and flags,
    // which are destroyed before the index.
    BaseIndexTestAccess::JoinSync(index);
    std::vector<std::string> expected{"init none"};
    for (const auto& a : Appends(0, 6)) expected.push_back(a);
    // The rewind starts at 6, the last block appended, and not at the old tip of 10, which the
    // index had not reached.
    expected.push_back("rewind 6 4");
    expected.push_back("commit");
    for (const auto& a : Appends(5, 12)) expected.push_back(a);
    expected.push_back("commit");
    EXPECT_EQ(index.Take(), expected);
    EXPECT_EQ(BaseIndexTestAccess::Best(index), node.Tip());
}
