// The bodies start-up hands to threads and tasks, and the shutdown of partly made contexts.
#include <init/init.h>

#include <chain.h>
#include <index/base.h>
#include <index/coinstatsindex.h>
#include <kernel/cs_main.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <kernel/synchronization_state.h>
#include <node/context.h>
#include <policy/fees.h>
#include <test/index/index_fixture.h>
#include <test/init/init_test_util.h>
#include <test/init/rpc_index_node.h>
#include <test/init/rpc_test_node.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {
// Returns an empty string when the file cannot be opened, which lets WaitForLines poll for a file
// that does not exist yet.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in{path};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/** Waits (bounded) until the file holds the given number of lines. */
std::string WaitForLines(const fs::path& path, size_t lines)
{
    // A steady clock keeps the limit valid even if the wall clock is changed meanwhile.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
        text = ReadFile(path);
        // Counts line ends, so a last line that is only partly written does not end the wait.
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
        std::this_thread::yield();
    }
    // After a timeout this is whatever was read last, so the caller's comparison fails and shows
    // it.
    return text;
}

// Makes four calls of which only the last may run the command: the first two are still in initial
// sync and the third has no block.
TEST(StartupWork, BlockNotifyRunsOnlyAfterInitialSyncWithEveryPlaceholderReplaced)
{
    test_util::TempDir dir;
    const fs::path out{dir.path() / "out"};
    CBlockIndex index;
    uint256 hash;
    hash.SetHexDeprecated("00000000000000000000000000000000000000000000000000000000000000ab");
    // The index entry only points at the hash, so the local must outlive every call that uses the
    // entry.
    index.phashBlock = &hash;
    // Two placeholders show that replacement does not stop at the first. Appending instead of
    // overwriting means that a command run by an earlier call would add a line of its own.
    const std::string command{"echo %s-%s >> " + fs::PathToString(out)};
    BlockNotify(command, SynchronizationState::INIT_REINDEX, &index);
    BlockNotify(command, SynchronizationState::INIT_DOWNLOAD, &index);
    BlockNotify(command, SynchronizationState::POST_INIT, nullptr);
    BlockNotify(command, SynchronizationState::POST_INIT, &index);
    // The command's output can appear after BlockNotify has returned, hence the wait.
    EXPECT_EQ(WaitForLines(out, 1), hash.GetHex() + "-" + hash.GetHex() + "\n");
}

TEST(StartupWork, TheDiskSpaceTaskAsksForShutdownBelowItsThresholdAtEveryRun)
{
    rpc_test::RegTestParams();
    test_util::TempDir dir;
    ArgsManager args;
    args.ForceSetArg("-datadir", fs::PathToString(dir.path()));
    util::SignalInterrupt shutdown;
    node::NodeContext node;
    node.shutdown = &shutdown;
    const auto space = [](uint64_t bytes) { return [bytes](const fs::path&) { return bytes; }; };
    // 104,857,600 bytes is 100 MiB. Exactly that much is still enough; one byte less, as below,
    // asks for shutdown.
    CheckDiskSpaceTask(args, node, space(104'857'600));
    EXPECT_FALSE(shutdown);
    LogCapture log;
    for (int run = 0; run < 2; ++run) {
        CheckDiskSpaceTask(args, node, space(104'857'599));
        EXPECT_TRUE(shutdown);
        // Clearing the request makes the second run prove itself: a task that fired only once
        // would leave the flag unset.
        ASSERT_TRUE(shutdown.reset());
    }
    // A query that throws counts as lack of space, so an unreadable disk also stops the node.
    CheckDiskSpaceTask(args, node, [](const fs::path& p) -> uint64_t {
        throw fs::filesystem_error("unreadable", p, std::make_error_code(std::errc::io_error));
    });
    EXPECT_TRUE(shutdown);
    // Two runs below the threshold and one failed query, each logging once.
    EXPECT_EQ(log.Matching("Shutting down due to lack of disk space!").size(), 3u);
}

// Nothing is compared: the test passes if both calls return, with no RPC start before them.
TEST(StartupWork, OnRPCStoppedWithoutAStartDoesNothingHarmful)
{
    OnRPCStopped();
    OnRPCStopped();
}

TEST(StartupWork, TheRawBlockReaderFailsForAnEntryWithoutData)
{
    rpc_test::RpcTestNode node{rpc_test::RpcNodeOptions::Genesis(/*with_pool=*/false)};
    CBlockIndex index;
    std::vector<uint8_t> bytes;
    // A default-made entry has no block data recorded, so the reader must report failure instead
    // of returning bytes.
    EXPECT_FALSE(ReadRawBlock(node.m_context, bytes, index));
    // The counterpart: genesis is stored on disk, so the same call succeeds and fills the buffer.
    const CBlockIndex* genesis{node.Tip()};
    ASSERT_TRUE(ReadRawBlock(node.m_context, bytes, *genesis));
    EXPECT_FALSE(bytes.empty());
}

// The tail of the error message; each expected error puts the name of the blamed index in front,
// hence the leading space.
const std::string BEYOND_PRUNED{" best block of the index goes beyond pruned data. Please disable the index or reindex (which will "
                                "download the whole blockchain again)"};

// Builds a chain with a fork, then runs StartIndexBackgroundSync once per row with chosen index
// states and one active block marked as lacking data. Each row tells whether the start succeeds
// and which index a failure names.
TEST(StartupWork, IndexStartChecksTheDataFromTheLowestUnsyncedIndexBlock)
{
    rpc_test::RpcTestNode node{rpc_test::RpcNodeOptions::Genesis()};
    // The tip at height 5, which stops being active once the branch below overtakes it.
    const CBlockIndex* const stale{[&] {
        node.Mine(5);
        return node.Tip();
    }()};
    // Three blocks on height 3 reach height 6, beyond the old tip's 5, so the node switches over.
    // Heights 4 and 5 now differ between the branches, and 3 is the last common block.
    node.m_builder.BuildOn(stale->GetAncestor(3)->GetBlockHash());
    for (unsigned char extra = 1; extra <= 3; ++extra) ASSERT_TRUE(node.Submit(node.m_builder.Mine({}, index_test::WithExtra(extra))));
    node.SyncEvents();
    const auto active = [&](int height) {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return node.ActiveChainstate().m_chain[height];
    };
    ASSERT_EQ(node.Tip()->nHeight, 6);
    ASSERT_NE(active(4), stale->GetAncestor(4));
    const rpc_test::NodeIndexes indexes{node, {.coin_stats = true, .block_filter = true, .synced = false}};
    BaseIndex* const coins{g_coin_stats_index.get()};
    BaseIndex* const filters{rpc_test::NodeIndexes::Filters()};
    const std::string coins_name{coins->GetSummary().name};
    const std::string filters_name{filters->GetSummary().name};
    // A best block the block index never saw.
    const uint256 foreign_hash{uint256::ONE};
    // It has a hash and a height but no parent, so no common block with the active chain can be
    // found through it.
    CBlockIndex foreign;
    foreign.phashBlock = &foreign_hash;
    foreign.nHeight = 2;

    struct Entry {
        BaseIndex* index;
        const CBlockIndex* best;
        bool synced;
    };
    struct Row {
        std::string what;
        std::vector<Entry> entries;
        int missing_data; //!< the active block whose data is gone, as pruning leaves it
        std::string error; //!< empty: the indexes start
    };
    const CBlockIndex* const tip{active(6)};
    // The missing block decides each case. With the stale best block the fork is at 3: losing
    // block 2 does no harm, losing block 4 is an error. In "the lowest one", coins at 2 need block
    // 3 and are blamed although filters come first. When both stand at 5 and block 6 is gone, the
    // entry listed first is named.
    const std::vector<Row> rows{
        {"no indexes: no check", {}, 1, ""},
        {"all synced: no check", {{coins, tip, true}, {filters, tip, true}}, 6, ""},
        {"a stale best block: from the fork", {{filters, tip, true}, {coins, stale, false}}, 2, ""},
        {"a stale best block, data gone above the fork", {{filters, tip, true}, {coins, stale, false}}, 4, coins_name + BEYOND_PRUNED},
        {"no common block: from genesis, the next one not examined", {{coins, &foreign, false}, {filters, active(5), false}}, 1,
         coins_name + BEYOND_PRUNED},
        {"the lowest one", {{filters, active(5), false}, {coins, active(2), false}}, 3, coins_name + BEYOND_PRUNED},
        {"equal heights: the earlier one", {{filters, active(5), false}, {coins, active(5), false}}, 6, filters_name + BEYOND_PRUNED},
        {"equal heights, the other order", {{coins, active(5), false}, {filters, active(5), false}}, 6, coins_name + BEYOND_PRUNED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        node::NodeContext& context{node.m_context};
        context.indexes.clear();
        for (const Entry& entry : row.entries) {
            // Every row sets the state anew, so nothing carries over from the row before.
            BaseIndexTestAccess::SetState(*entry.index, entry.best, entry.synced);
            // A started sync ends at once.
            entry.index->Interrupt();
            context.indexes.push_back(entry.index);
        }
        CBlockIndex* const gap{const_cast<CBlockIndex*>(active(row.missing_data))};
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            // Clears just the data flag, as pruning does; the block stays in the active chain.
            gap->nStatus &= ~BLOCK_HAVE_DATA;
        }
        init_test::ErrorLog errors;
        const bool started{StartIndexBackgroundSync(context)};
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            // Restored at once, because the later rows use the same chain and expect only their
            // own gap.
            gap->nStatus |= BLOCK_HAVE_DATA;
        }
        EXPECT_EQ(started, row.error.empty());
        EXPECT_EQ(errors.m_errors, row.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.error});
        for (const Entry& entry : row.entries) {
            // All or nothing: one failed check means that no index starts, while success starts
            // even those already marked as synced.
            EXPECT_EQ(BaseIndexTestAccess::SyncStarted(*entry.index), started);
            // The thread must have ended before the next row rewrites the index state under it.
            BaseIndexTestAccess::JoinSync(*entry.index);
        }
    }
    // The indexes object is destroyed before the node, so the node's raw pointers are dropped
    // first.
    node.m_context.indexes.clear();
}

// Runs the load thread's body with and without -stopafterblockimport and compares what happens
// after the import.
TEST(StartupWork, StopAfterBlockImportSkipsTheIndexesAndThePoolFile)
{
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop);
        rpc_test::RpcNodeOptions options{rpc_test::RpcNodeOptions::Genesis()};
        if (stop) options.args = {{"-stopafterblockimport", "1"}};
        rpc_test::RpcTestNode node{std::move(options)};
        const rpc_test::NodeIndexes indexes{node, {.coin_stats = true, .block_filter = false, .synced = false}};
        BaseIndex& index{*g_coin_stats_index};
        // A started sync ends at once.
        index.Interrupt();
        node.m_context.indexes = {&index};
        LogCapture log;
        // Called directly on the test's thread with no files to import, so everything it does is
        // finished when it returns, apart from the index's own sync thread.
        LoadThreadBody(node.m_context, {});
        EXPECT_EQ(bool{node.m_shutdown}, stop);
        EXPECT_EQ(log.Matching("Stopping after block import").size(), stop ? 1u : 0u);
        EXPECT_EQ(BaseIndexTestAccess::SyncStarted(index), !stop);
        // A tried load marks that the pool file step was reached; stopping must return before it.
        EXPECT_EQ(node.m_context.mempool->GetLoadTried(), !stop);
        BaseIndexTestAccess::JoinSync(index);
        node.m_context.indexes.clear();
    }
}

/** A context as a failed start leaves it: arguments over an empty data directory, nothing made. */
struct PartialStart {
    PartialStart()
    {
        rpc_test::RegTestParams();
        args.ForceSetArg("-datadir", fs::PathToString(dir.path()));
        node.args = &args;
    }
    // Declared first and so destroyed last: the arguments and the context go before the directory
    // they refer to.
    test_util::TempDir dir;
    ArgsManager args;
    node::NodeContext node;
};

TEST(ShutdownPartial, AnEmptyContextLogsTwoLinesAndWritesNothing)
{
    PartialStart partial;
    node::NodeContext& node{partial.node};
    const test_util::TempDir& dir{partial.dir};
    LogCapture log;
    Shutdown(node);
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines()) {
        // Other log lines are ignored. "PID" is included so that an attempt to remove a pid file
        // would show up as an extra line.
        if (line.find("Shutdown") != std::string::npos || line.find("PID") != std::string::npos) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Shutdown: In progress..."), std::string::npos);
    EXPECT_NE(lines[1].find("Shutdown: done"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ShutdownPartial, AFeeEstimatorWithoutChainstateWritesOnlyTheEstimates)
{
    PartialStart partial;
    node::NodeContext& node{partial.node};
    const test_util::TempDir& dir{partial.dir};
    node.fee_estimator = std::make_unique<CBlockPolicyEstimator>(dir.path() / "fee_estimates.dat", false);
    Shutdown(node);
    EXPECT_FALSE(node.fee_estimator);
    std::set<std::string> files;
    // Lists everything in the directory, so a file written besides the estimates fails the
    // comparison.
    for (const auto& entry : fs::directory_iterator(dir.path())) files.insert(fs::PathToString(entry.path().filename()));
    EXPECT_EQ(files, std::set<std::string>{"fee_estimates.dat"});
}

TEST(ShutdownPartial, TwoShutdownCommandsRunAtOnce)
{
    rpc_test::RegTestParams();
    test_util::TempDir dir;
    const std::string a{fs::PathToString(dir.path() / "a")};
    const std::string b{fs::PathToString(dir.path() / "b")};
    // The first waits (bounded) for the file the second writes: it can finish only when both run.
    std::string error;
    // The loop is bounded at 300 sleeps of 0.1 s, about 30 seconds, so a missing file cannot hang
    // the test.
    const std::string first{"-shutdownnotify=i=0; while [ ! -e " + b + " ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done; touch " + a};
    const std::string second{"-shutdownnotify=touch " + b};
    const char* argv[]{"test", first.c_str(), second.c_str()};
    ArgsManager parsed;
    // The option is registered by hand, since parsing rejects names it does not know.
    parsed.AddArg("-shutdownnotify=<cmd>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL_OPTIONS);
    ASSERT_TRUE(parsed.ParseParameters(3, argv, error)) << error;
    node::NodeContext node;
    node.args = &parsed;
    // The commands belong to Interrupt. Their files are checked right after it without waiting, so
    // it must return only once both have finished.
    Interrupt(node);
    EXPECT_TRUE(fs::exists(fs::PathFromString(a)));
    EXPECT_TRUE(fs::exists(fs::PathFromString(b)));
}

TEST(ShutdownPartial, ThePidFileIsRemovedOnlyWhenStartUpWroteIt)
{
    PartialStart partial;
    const ArgsManager& args{partial.args};
    const fs::path pid_file{PidFilePath(args)};
    ASSERT_EQ(pid_file.filename(), "rezidoza.pid");
    // Nothing has created the network's directory yet, and the pid file could not be written
    // without it.
    fs::create_directories(pid_file.parent_path());
    // The written flag is process-wide and never cleared: the rows run in a child.
    const init_test::ChildResult child{init_test::RunInChild([&](int) {
        node::NodeContext& node{partial.node};
        std::string report;
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before Shutdown looks at it.
        std::ofstream{pid_file} << "other\n";
        // This process has not written a pid file yet, so the existing one belongs to someone else
        // and must stay.
        Shutdown(node);
        report += "foreign file: " + ReadFile(pid_file);
        if (!CreatePidFile(args)) return report + "not written\n";
        // CreatePidFile replaces the foreign content with the child's own process id and a line
        // end.
        report += ReadFile(pid_file) == std::to_string(getpid()) + "\n" ? "own pid\n" : "other content\n";
        Shutdown(node);
        report += fs::exists(pid_file) ? "kept\n" : "removed\n";
        if (!CreatePidFile(args)) return report + "not written\n";
        // Deleting the file behind the node's back makes the last Shutdown fail to remove it,
        // which must be logged and not stop it.
        fs::remove(pid_file);
        LogCapture log;
        Shutdown(node);
        for (const std::string& line : init_test::From(log.Lines(), "Unable to remove PID file")) report += line;
        return report;
    })};
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.report, "foreign file: other\nown pid\nremoved\nUnable to remove PID file (" + fs::PathToString(pid_file) +
                                "): File does not exist\n");
}

/** What a second Shutdown, started while the first runs, did. */
struct SecondShutdown {
    bool returned{false};
    size_t lines_logged{0};
    bool estimator_kept{false};
    //! A call that did not return; it can finish only once the first has let go.
    std::future<void> pending;
};

/** A chain client whose flush, a step of Shutdown before anything is destroyed, runs a
 *  second Shutdown on another thread. */
class ReenteringClient : public interfaces::ChainClient
{
public:
    ReenteringClient(node::NodeContext& node, SecondShutdown& outcome) : m_node{node}, m_outcome{outcome} {}
    void registerRpcs() override {}
    bool verify() override { return true; }
    bool load() override { return true; }
    void start(CScheduler&) override {}
    void flush() override
    {
        // Starts before the second call, while the first is held inside this flush, so the lines
        // counted are those of the second.
        LogCapture log;
        // Bounded, so that a second call that waits for the first fails the test instead of hanging it.
        std::future<void> second{std::async(std::launch::async, [this] { Shutdown(m_node); })};
        m_outcome.returned = second.wait_for(std::chrono::seconds{30}) == std::future_status::ready;
        m_outcome.lines_logged = log.Lines().size();
        m_outcome.estimator_kept = m_node.fee_estimator != nullptr;
        // The destructor of a future from std::async waits for its task. Dropping it here would
        // deadlock if the second call were waiting for the first, so it moves to the outcome,
        // which outlives this flush.
        m_outcome.pending = std::move(second);
    }
    void stop() override {}
    void setMockTime(int64_t) override {}
    void schedulerMockForward(std::chrono::seconds) override {}

private:
    node::NodeContext& m_node;
    SecondShutdown& m_outcome;
};

TEST(ShutdownPartial, ASecondShutdownWhileTheFirstRunsReturnsSilently)
{
    PartialStart partial;
    node::NodeContext& node{partial.node};
    node.fee_estimator = std::make_unique<CBlockPolicyEstimator>(partial.dir.path() / "fee_estimates.dat", false);
    // Goes before the context: a pending second call still uses it.
    SecondShutdown second;
    // The node owns the client, while the client refers back to the node and to the outcome, so
    // both must outlive it.
    node.chain_clients.push_back(std::make_unique<ReenteringClient>(node, second));
    Shutdown(node);
    EXPECT_TRUE(second.returned);
    // Not even the "In progress" line: the second call must leave before it logs anything.
    EXPECT_EQ(second.lines_logged, 0u);
    EXPECT_TRUE(second.estimator_kept);
    // The first call still completes its own work after the interruption, releasing the clients
    // and the estimator.
    EXPECT_TRUE(node.chain_clients.empty());
    EXPECT_FALSE(node.fee_estimator);
}
} // namespace
