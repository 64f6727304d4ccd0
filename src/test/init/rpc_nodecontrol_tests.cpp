// The node control commands (locked memory, log categories, index status) and the test-only
// ones (mock clock, scheduler forward, echoes) on a node over the genesis block, through the
// table as a client sees them; the chain test of the test-only ones on test-kiv.
#include <test/index/index_fixture.h>
#include <test/init/rpc_answer_util.h>
#include <test/init/rpc_test_node.h>

#include <chainparams.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <key.h>
#include <logging.h>
#include <node/context.h>
#include <rpc/node.h>
#include <rpc/output_script.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <script/descriptor.h>
#include <util/time.h>

#include <event2/event.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

// libevent's debug switch, the mask that event_enable_debug_logging sets.
extern "C" uint32_t event_debug_logging_mask_;

namespace rpc_nodecontrol_tests {
using rpc_test::RpcNodeOptions;
using rpc_test::Answer;
using rpc_test::Err;
using rpc_test::Json;
using rpc_test::RpcTestNode;

/** The error of a call on a request with the given context (or none). */
UniValue ErrorWithContext(const std::string& method, const std::string& params, node::NodeContext* context)
{
    JSONRPCRequest request;
    request.method = method;
    request.params = Json(params);
    // Left unset for a null argument, so the command meets a request that carries no context at
    // all, not one holding a null pointer.
    if (context) request.context = context;
    try {
        tableRPC.execute(request);
    } catch (const UniValue& error) {
        return error;
    }
    // Reached when the call raised no error object. The null value writes as "null" and so differs
    // from the error texts the callers expect.
    return {};
}

// --- getmemoryinfo -------------------------------------------------------------------------

TEST(RpcGetMemoryInfo, StatsModesAndAKeyInTheLockedPool)
{
    const RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    const UniValue stats{node.Call("getmemoryinfo")};
    // A null argument counts as one left out, and "stats" is the default mode, so the three
    // answers must agree to the byte.
    EXPECT_EQ(node.Call("getmemoryinfo", Json("[null]")).write(), stats.write());
    EXPECT_EQ(node.Call("getmemoryinfo", Json("[\"stats\"]")).write(), stats.write());
    ASSERT_EQ(stats.getKeys(), std::vector<std::string>{"locked"});
    const UniValue& locked{stats["locked"]};
    EXPECT_EQ(locked.getKeys(), (std::vector<std::string>{"used", "free", "total", "locked", "chunks_used", "chunks_free"}));
    // The pool's books must balance: each byte of the total is either used or free.
    EXPECT_EQ(locked["total"].getInt<uint64_t>(), locked["used"].getInt<uint64_t>() + locked["free"].getInt<uint64_t>());
    {
        // The key lives in this scope so that its 32 secret bytes sit in the locked pool during
        // the second call. `locked` still refers to the first answer, which makes this a before
        // and after comparison. The growth is checked as a lower bound, and the sum rule is
        // checked again on the new figures.
        CKey held;
        held.MakeNewKey(true);
        const UniValue with_key{node.Call("getmemoryinfo")["locked"]};
        EXPECT_GE(with_key["used"].getInt<uint64_t>(), locked["used"].getInt<uint64_t>() + 32);
        EXPECT_EQ(with_key["total"].getInt<uint64_t>(), with_key["used"].getInt<uint64_t>() + with_key["free"].getInt<uint64_t>());
    }
    // "mallocinfo" is a mode the command knows but can't serve here, so its text differs from that
    // of an unknown mode.
    EXPECT_EQ(Answer(node, "getmemoryinfo", "[\"mallocinfo\"]"), Err(-8, "mallocinfo mode not available"));
    // Mode names are matched with their case: "Stats" is not "stats".
    EXPECT_EQ(Answer(node, "getmemoryinfo", "[\"Stats\"]"), Err(-8, "unknown mode Stats"));
}

// --- logging -------------------------------------------------------------------------------

const std::vector<std::string> kCategories{"addrman", "bench", "blockstorage", "cmpctblock", "coindb", "estimatefee", "http",
                                           "i2p", "ipc", "leveldb", "libevent", "mempool", "mempoolrej", "net", "proxy", "prune",
                                           "qt", "rand", "reindex", "rpc", "scan", "selectcoins", "tor", "txpackages",
                                           "txreconciliation", "validation", "walletdb", "zmq"};

/** The logger's categories as they were, restored when the test ends. */
class LoggingTest : public ::testing::Test
{
protected:
    // Runs after the fixture's members are built, so the snapshot is taken with m_node already up.
    void SetUp() override { m_saved = LogInstance().LogCategoriesList(); }
    // Everything goes off first, because enabling the saved names alone would leave on the
    // categories a test had added. The logger is one object for the whole process, so later tests
    // would see them.
    void TearDown() override
    {
        LogInstance().DisableCategory("all");
        for (const LogCategory& c : m_saved) {
            if (c.active) LogInstance().EnableCategory(c.name);
        }
    }
    /** The categories that the answer shows enabled. */
    static std::string Enabled(const UniValue& answer)
    {
        // Joins the names with commas in the order of the answer's keys. With net and rpc on this
        // gives "net,rpc", and with nothing on it gives the empty string.
        std::string names;
        for (const std::string& key : answer.getKeys()) {
            if (answer[key].get_bool()) names += (names.empty() ? "" : ",") + key;
        }
        return names;
    }
    // What LogCategoriesList gave in SetUp: each category's name and whether it was active.
    std::vector<LogCategory> m_saved;
    const RpcTestNode m_node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
};

TEST_F(LoggingTest, CategoriesIncludeExcludeAndErrors)
{
    // The process may have started with categories enabled, and the first report has to be empty.
    LogInstance().DisableCategory("all");
    const UniValue report{m_node.Call("logging")};
    // The report names every category, enabled or not, so the key list stays the same whatever is
    // on.
    EXPECT_EQ(report.getKeys(), kCategories);
    EXPECT_EQ(Enabled(report), "");
    struct Row {
        std::string params;
        std::string enabled; //!< after the call, or the error object
    };
    // Built with the same separator and order as Enabled uses, so the two strings can be compared
    // directly.
    std::string all;
    for (const std::string& c : kCategories) all += (all.empty() ? "" : ",") + c;
    // The rows share one logger and run in order, each starting from what the row before left. The
    // first turns everything on, so the second shows the exclusion at work; the third turns all on
    // again for the fourth. "" and "1" act as "all", while "none" and "0" are refused. Net both
    // included and excluded ends up off, which shows that inclusion is applied first.
    const std::vector<Row> rows{
        {"[[\"all\"]]", all},
        {"[[], [\"all\"]]", ""},
        {"[[\"\"]]", all},
        {"[null, [\"1\"]]", ""},
        {"[[\"net\"], [\"net\"]]", ""},
        {"[[\"net\", \"rpc\"]]", "net,rpc"},
        {"[[\"none\"]]", Err(-8, "unknown logging category none")},
        {"[[], [\"0\"]]", Err(-8, "unknown logging category 0")},
        {"[[1]]", Err(-3, "JSON value of type number is not of expected type string")},
    };
    for (const Row& row : rows) {
        const std::string answer{Answer(m_node, "logging", row.params)};
        // An error object starts with its code. A report starts with its first category, addrman,
        // so the prefix tells the two apart.
        if (answer.rfind("{\"code\"", 0) == 0) {
            EXPECT_EQ(answer, row.enabled) << row.params;
        } else {
            EXPECT_EQ(Enabled(Json(answer)), row.enabled) << row.params;
        }
    }
    // Names apply one at a time and stay applied when a later one fails.
    LogInstance().DisableCategory("all");
    // From an empty set, net is switched on before nosuch fails, and the next report still shows
    // it.
    EXPECT_EQ(Answer(m_node, "logging", "[[\"net\", \"nosuch\"]]"), Err(-8, "unknown logging category nosuch"));
    EXPECT_EQ(Enabled(m_node.Call("logging")), "net");
    // Net is on at this point. The call enables tor, then disables net, then fails on nosuch, so
    // tor alone remains.
    EXPECT_EQ(Answer(m_node, "logging", "[[\"tor\"], [\"net\", \"nosuch\"]]"), Err(-8, "unknown logging category nosuch"));
    EXPECT_EQ(Enabled(m_node.Call("logging")), "tor");
}

TEST_F(LoggingTest, TheHttpLibrarySwitchFollowsOnlyTheLibeventCategory)
{
    LogInstance().DisableCategory("all");
    // Puts the library's mask at a known zero, as the logger and the mask are separate states.
    event_enable_debug_logging(0);
    m_node.Call("logging", Json("[[\"libevent\"]]"));
    // Switching the category on opens the mask fully, all 32 bits.
    EXPECT_EQ(event_debug_logging_mask_, 0xffffffffu);
    // A call that leaves the bit as it was does not touch the switch.
    event_enable_debug_logging(5);
    // The mask now holds 5, a value that is neither of the two the command is seen to write (0 and
    // all ones). Any write would therefore show. Libevent is already on, so naming it again
    // changes nothing, and net has no part in the switch.
    m_node.Call("logging", Json("[[\"net\", \"libevent\"]]"));
    m_node.Call("logging", Json("[[], [\"net\"]]"));
    EXPECT_EQ(event_debug_logging_mask_, 5u);
    // Here the category really goes from on to off, so the mask is written, and 5 becomes 0.
    m_node.Call("logging", Json("[[], [\"libevent\"]]"));
    EXPECT_EQ(event_debug_logging_mask_, 0u);
    // The category is off now, so the next call does change its bit before it fails on the second
    // name. The 5 shows whether the mask was written as well.
    event_enable_debug_logging(5);
    // A failing call leaves the switch too, though an earlier name changed the bit.
    EXPECT_EQ(Answer(m_node, "logging", "[[\"libevent\", \"nosuch\"]]"), Err(-8, "unknown logging category nosuch"));
    EXPECT_EQ(event_debug_logging_mask_, 5u);
    // TearDown restores the logger's categories and doesn't set this mask itself, so the test puts
    // it back to zero.
    event_enable_debug_logging(0);
}

// --- getindexinfo --------------------------------------------------------------------------

TEST(RpcGetIndexInfo, RunningIndexesInOrderAndTheFilter)
{
    RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    // With no index running the answer is an empty object, not an error.
    EXPECT_EQ(Answer(node, "getindexinfo", "[]"), "{}");
    // Mined before any index exists, so that an index that is opened but not yet synced differs
    // visibly from one at height 3.
    node.Mine(3);
    // The command finds the index through this global. It is held in memory with a cache of 1 <<
    // 20 bytes, and it reaches the chain through an interface built on the node's context.
    g_txindex = std::make_unique<TxIndex>(interfaces::MakeChain(node.m_context), 1 << 20, /*f_memory=*/true);
    ASSERT_TRUE(g_txindex->Init());
    // Before any block it reports height 0.
    EXPECT_EQ(Answer(node, "getindexinfo", "[]"), "{\"txindex\":{\"synced\":false,\"best_block_height\":0}}");
    // Init has opened the index without reading blocks. This step takes it through the chain to
    // the tip at height 3.
    index_test::SyncToEnd(*g_txindex);
    const std::string tx_entry{"\"txindex\":{\"synced\":true,\"best_block_height\":3}"};
    EXPECT_EQ(Answer(node, "getindexinfo", "[]"), "{" + tx_entry + "}");

    // The next two indexes are opened and left unsynced, so one answer shows a synced index beside
    // two that are not. It also fixes the order of the entries: transactions, coin statistics,
    // block filter.
    g_coin_stats_index = std::make_unique<CoinStatsIndex>(interfaces::MakeChain(node.m_context), 1 << 20, /*f_memory=*/true);
    ASSERT_TRUE(g_coin_stats_index->Init());
    ASSERT_TRUE(InitBlockFilterIndex([&] { return interfaces::MakeChain(node.m_context); }, BlockFilterType::BASIC, 1 << 20, /*f_memory=*/true));
    ASSERT_TRUE(GetBlockFilterIndex(BlockFilterType::BASIC)->Init());
    const std::string filter_entry{"\"basic block filter index\":{\"synced\":false,\"best_block_height\":0}"};
    EXPECT_EQ(Answer(node, "getindexinfo", "[]"),
              "{" + tx_entry + ",\"coinstatsindex\":{\"synced\":false,\"best_block_height\":0}," + filter_entry + "}");
    // An empty name means no filter, just like null or no argument.
    EXPECT_EQ(Answer(node, "getindexinfo", "[\"\"]"), Answer(node, "getindexinfo", "[null]"));
    EXPECT_EQ(Answer(node, "getindexinfo", "[\"\"]"), Answer(node, "getindexinfo", "[]"));
    EXPECT_EQ(Answer(node, "getindexinfo", "[\"basic block filter index\"]"), "{" + filter_entry + "}");
    // The filter compares whole names with their case. A name that matches nothing gives an empty
    // object, so a caller can't tell a misspelt index from one that isn't running.
    EXPECT_EQ(Answer(node, "getindexinfo", "[\"TxIndex\"]"), "{}");

    // The indexes are globals that reach the chain through the node's context. They have to go
    // while the node still lives, and later tests must not find them.
    DestroyAllBlockFilterIndexes();
    g_coin_stats_index.reset();
    // This index was synced, so it is interrupted and stopped before it is freed.
    g_txindex->Interrupt();
    g_txindex->Stop();
    g_txindex.reset();
    EXPECT_EQ(Answer(node, "getindexinfo", "[\"txindex\"]"), "{}");
}

// --- Test-only commands --------------------------------------------------------------------

/** A chain client that records what the node tells it. */
struct RecordingClient : interfaces::ChainClient {
    // Both vectors belong to the test, which reads them directly while the node's context owns the
    // client. They have to outlive the client.
    std::vector<int64_t>& times;
    std::vector<int64_t>& forwards;
    RecordingClient(std::vector<int64_t>& t, std::vector<int64_t>& f) : times{t}, forwards{f} {}
    void registerRpcs() override {}
    bool verify() override { return true; }
    bool load() override { return true; }
    void start(CScheduler&) override {}
    void flush() override {}
    void stop() override {}
    void setMockTime(int64_t time) override { times.push_back(time); }
    // Recorded in whole seconds, the unit the command takes.
    void schedulerMockForward(std::chrono::seconds delta) override { forwards.push_back(delta.count()); }
};

// The refusal that mockscheduler gives for a delta outside its range; both ends, 1 and 3600, are
// accepted.
const std::string kRange{"delta_time must be between 1 and 3600 seconds (1 hr)"};

TEST(RpcTestOnly, SetMockTimeRangeClockAndClients)
{
    RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    std::vector<int64_t> times, forwards;
    node.m_context.chain_clients.push_back(std::make_unique<RecordingClient>(times, forwards));
    struct Row {
        std::string params;
        std::string want;
    };
    // In nanoseconds 9223372036 seconds still fit a signed 64-bit integer, whose maximum is
    // 9223372036854775807, while 9223372037 seconds would not. A fraction passes the check for a
    // number and fails the conversion to an integer, so it gives -1, whereas a string fails the
    // type check with -3.
    const std::vector<Row> rows{
        {"[9223372036]", "null"},
        {"[9223372037]", Err(-8, "Mocktime must be in the range [0, 9223372036], not 9223372037.")},
        {"[-1]", Err(-8, "Mocktime must be in the range [0, 9223372036], not -1.")},
        {"[1.5]", Err(-1, "JSON integer out of range")},
        {"[\"1\"]", Err(-3, "Wrong type passed:\n{\n    \"Position 1 (timestamp)\": \"JSON value of type string is not of expected type number\"\n}")},
        {"[1700000000]", "null"},
    };
    // The order matters: the last row leaves the clock at 1700000000, which the checks below read.
    for (const Row& row : rows) EXPECT_EQ(Answer(node, "setmocktime", row.params), row.want) << row.params;
    EXPECT_EQ(GetMockTime(), std::chrono::seconds{1700000000});
    EXPECT_EQ(GetTime<std::chrono::seconds>().count(), 1700000000);
    // Only the two accepted values reached the client. A refused call must tell it nothing.
    EXPECT_EQ(times, (std::vector<int64_t>{9223372036, 1700000000}));
    // Zero switches the mock off, so the time comes from the system clock again. The client hears
    // of the zero too.
    EXPECT_EQ(Answer(node, "setmocktime", "[0]"), "null");
    EXPECT_EQ(GetMockTime(), std::chrono::seconds{0});
    EXPECT_NE(GetTime<std::chrono::seconds>().count(), 1700000000);
    EXPECT_EQ(times.back(), 0);
    EXPECT_TRUE(forwards.empty());
    // The vectors are declared after the node and so are destroyed before it. Clearing the list
    // first drops the client that refers to them.
    node.m_context.chain_clients.clear();
}

/** Returns once the scheduler has run every task due by now: its one thread takes tasks in
 *  the order of their times. The command itself waits only for the validation callbacks, and
 *  a turn of their runner queued for earlier callbacks (the node's start-up events) may run
 *  those, the command's own included, before a task the command made due. */
void RunDueTasks(CScheduler& scheduler)
{
    // The scheduler's thread must be running, otherwise the wait does not end. Waiting also keeps
    // the promise alive until the task has used the reference to it.
    std::promise<void> ran;
    scheduler.schedule([&ran] { ran.set_value(); }, CScheduler::Clock::now());
    ran.get_future().wait();
}

TEST(RpcTestOnly, MockSchedulerMovesTheQueueOnce)
{
    RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    std::vector<int64_t> times, forwards;
    node.m_context.chain_clients.push_back(std::make_unique<RecordingClient>(times, forwards));
    // The values just outside the range at both ends, and a negative one.
    for (const std::string params : {"[0]", "[3601]", "[-5]"}) EXPECT_EQ(Answer(node, "mockscheduler", params), Err(-1, kRange)) << params;
    EXPECT_EQ(Answer(node, "mockscheduler", "[1.5]"), Err(-1, "JSON integer out of range"));
    EXPECT_TRUE(forwards.empty());

    // Atomic because the scheduler's thread sets them while the test's thread reads them.
    std::atomic<bool> due_100{false}, due_150{false};
    node.m_context.scheduler->scheduleAfterDelay([&] { due_100 = true; }, std::chrono::seconds{100});
    node.m_context.scheduler->scheduleAfterDelay([&] { due_150 = true; }, std::chrono::seconds{150});
    // Moving the queue by 100 seconds makes the first task due and leaves the second 50 seconds
    // short. The later calls move it by 1 and then by 3600, which takes the second task past its
    // time.
    EXPECT_EQ(Answer(node, "mockscheduler", "[100]"), "null");
    RunDueTasks(*node.m_context.scheduler);
    EXPECT_TRUE(due_100);
    EXPECT_FALSE(due_150);
    EXPECT_EQ(forwards, std::vector<int64_t>{100});
    EXPECT_EQ(Answer(node, "mockscheduler", "[1]"), "null");
    EXPECT_EQ(Answer(node, "mockscheduler", "[3600]"), "null");
    RunDueTasks(*node.m_context.scheduler);
    // Once this holds, neither task is left in the queue with references to the local flags.
    EXPECT_TRUE(due_150);
    // One entry for each accepted call, in order: the client is told of a forward once.
    EXPECT_EQ(forwards, (std::vector<int64_t>{100, 1, 3600}));
    // Moving the scheduler's queue is separate from the mock clock, so no time was announced.
    EXPECT_TRUE(times.empty());
    node.m_context.chain_clients.clear();
}

TEST(RpcTestOnly, MissingComponentsFailTheirChecks)
{
    const RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    // Checks that the message begins with the failed condition and a line break. What follows the
    // first line is left open.
    const auto internal = [](const UniValue& error, const std::string& condition) {
        EXPECT_EQ(error["code"].getInt<int>(), -1);
        EXPECT_EQ(error["message"].get_str().rfind("Internal bug detected: " + condition + "\n", 0), 0u) << error.write();
    };
    node::NodeContext empty;
    internal(ErrorWithContext("mockscheduler", "[1]", &empty), "node_context.scheduler");
    // With a scheduler present the command gets past its first check and stops at the next, which
    // shows the order of the two.
    node::NodeContext scheduler_only;
    scheduler_only.scheduler = std::make_unique<CScheduler>();
    internal(ErrorWithContext("mockscheduler", "[1]", &scheduler_only), "node_context.validation_signals");
    internal(ErrorWithContext("echoipc", "[\"x\"]", &empty), "node_context.init");
    // A request without a context gets an ordinary RPC error, not the internal bug text that a
    // context with a missing part gives.
    const std::string no_context{Err(-32603, "Node context not found")};
    for (const char* method : {"setmocktime", "mockscheduler"}) {
        EXPECT_EQ(ErrorWithContext(method, "[1]", nullptr).write(), no_context) << method;
    }
    EXPECT_EQ(ErrorWithContext("echoipc", "[\"x\"]", nullptr).write(), no_context);
    // Clears any mock time that the setmocktime call above may have left before it failed, so
    // later tests start on the real clock.
    SetMockTime(0);
}

// Supplies a working echo for echoipc. The node and the wallet loader are not used by the test, so
// they are null.
struct EchoInit : interfaces::Init {
    std::unique_ptr<interfaces::Echo> makeEcho() override { return interfaces::MakeEcho(); }
    std::unique_ptr<interfaces::Node> makeNode() override { return nullptr; }
    std::unique_ptr<interfaces::WalletLoader> makeWalletLoader(interfaces::Chain&) override { return nullptr; }
};

TEST(RpcTestOnly, EchoesAndTheInternalBug)
{
    RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    for (const char* method : {"echo", "echojson"}) {
        EXPECT_EQ(Answer(node, method, "[]"), "[]");
        EXPECT_EQ(Answer(node, method, "[1,\"a\",{\"k\":[true]},null]"), "[1,\"a\",{\"k\":[true]},null]");
        // The trigger text in the first position is plain data. It matters at index 9 alone, where
        // this row has "x".
        EXPECT_EQ(Answer(node, method, "[\"trigger_internal_bug\",2,3,4,5,6,7,8,9,\"x\"]"), "[\"trigger_internal_bug\",2,3,4,5,6,7,8,9,\"x\"]");
        // Ten arguments are the most the commands take, and a number at index 9 is echoed like any
        // other.
        EXPECT_EQ(Answer(node, method, "[0,1,2,3,4,5,6,7,8,10]"), "[0,1,2,3,4,5,6,7,8,10]");
        // One argument too many brings the help text as the error, and that begins with the
        // method's name.
        const UniValue eleven{node.Error(method, Json("[0,1,2,3,4,5,6,7,8,9,10]"))};
        EXPECT_EQ(eleven["code"].getInt<int>(), -1) << method;
        EXPECT_EQ(eleven["message"].get_str().rfind(std::string{method} + " ", 0), 0u) << method;
        const UniValue bug{node.Error(method, Json("[0,1,2,3,4,5,6,7,8,\"trigger_internal_bug\"]"))};
        EXPECT_EQ(bug["code"].getInt<int>(), -1);
        EXPECT_EQ(bug["message"].get_str().rfind("Internal bug detected: request.params[9].get_str() != \"trigger_internal_bug\"\n", 0), 0u)
            << bug.write();
    }
    // Named arguments land in their positions.
    JSONRPCRequest named{node.Request("echo", Json("{\"arg2\":\"two\",\"arg0\":0}"))};
    // The position nobody named, arg1, is filled with null so that arg2 stays at index 2.
    EXPECT_EQ(tableRPC.execute(named).write(), "[0,null,\"two\"]");

    EchoInit init;
    node.m_context.init = &init;
    EXPECT_EQ(Answer(node, "echoipc", "[\"Hello world\"]"), "\"Hello world\"");
    EXPECT_EQ(node.Error("echoipc")["code"].getInt<int>(), -1);
    // The context holds a plain pointer to the local `init`, which is destroyed before the node,
    // so it is unhooked first.
    node.m_context.init = nullptr;
}

// On another chain the mock commands refuse with their texts, after the type check; the help
// examples of the descriptor commands parse on main-kiv. A process of its own switches chains.
TEST(RpcTestOnlyDeathTest, OtherChainsAndMainExamples)
{
    // In this style the child starts the test program afresh instead of going on from a fork of a
    // process that may have threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SelectParams(ChainType::TESTNET);
            CRPCTable table;
            RegisterNodeRPCCommands(table);
            if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
            node::NodeContext context;
            const auto error = [&](const std::string& method, const std::string& params) {
                // Runs against the local table, which holds just the commands registered above,
                // and returns the error's text. "no error" matches none of the expected texts, so
                // a call that succeeds fails its row.
                JSONRPCRequest request;
                request.method = method;
                request.params = Json(params);
                request.context = &context;
                try {
                    table.execute(request);
                } catch (const UniValue& e) {
                    return e.write();
                }
                return std::string{"no error"};
            };
            bool ok{error("setmocktime", "[0]") == Err(-1, "setmocktime is for regression testing (-regtest mode) only")};
            ok &= error("mockscheduler", "[1]") == Err(-1, "mockscheduler is for regression testing (-regtest mode) only");
            ok &= error("setmocktime", "[\"x\"]").find("\"code\":-3") != std::string::npos;
            ok &= error("mockscheduler", "[null]").find("\"code\":-3") != std::string::npos;
            SelectParams(ChainType::MAIN);
            for (const std::string& desc : {EXAMPLE_RANGED_DESCRIPTOR, EXAMPLE_KEY_DESCRIPTOR}) {
                FlatSigningProvider provider;
                std::string parse_error;
                // The ranged example must carry its checksum, while the key example may come
                // without one. A null result means the descriptor did not parse.
                ok &= Parse(desc, provider, parse_error, /*require_checksum=*/desc == EXAMPLE_RANGED_DESCRIPTOR) != nullptr;
            }
            std::fprintf(stderr, "%s\n", ok ? "all rows held" : "a row failed");
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "all rows held");
}

} // namespace rpc_nodecontrol_tests
