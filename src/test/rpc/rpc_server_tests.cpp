/*
 * Exercises the RPC server's process-wide state (warm-up, start, interrupt, stop, timers, signals)
 * and the dispatch of calls through a command table. State checks run in a child process: a death
 * test calls RunFresh with a check function, the check macros add failure texts to a vector, and
 * the vector's emptiness becomes the exit code that the parent compares with 0. Dispatch tests
 * stay in the shared test process, on a fixture that ends the warm-up first if it still holds.
 * Thrown JSON errors are rendered as text on both routes, so results and errors compare as
 * strings.
 */
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/rpc/rpc_test_util.h>
#include <test/util/log_capture.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using rpc_test::OptionsScope;

/** The thrown JSON error's text, or "no error". */
template <typename Fn>
std::string ErrorOf(Fn&& fn)
{
    // Catches a thrown UniValue and nothing else. An exception of another type, such as the
    // NonFatalCheckError in LifecycleChecks, passes through, so that caller has its own try block.
    try {
        fn();
    } catch (const UniValue& e) {
        return e.write();
    }
    return "no error";
}

std::string Err(int code, const std::string& message) { return JSONRPCError(code, message).write(); }

/** Runs the checks in a process of their own (the server's state is once per process) and
 *  exits 0 when they all held; the failures go to standard error. */
[[noreturn]] void RunFresh(const std::function<void(std::vector<std::string>& failures)>& checks)
{
    std::vector<std::string> failures;
    checks(failures);
    for (const auto& f : failures) std::fprintf(stderr, "%s\n", f.c_str());
    std::fflush(stderr);
    // _Exit runs no static destructors or atexit handlers, so state the checks leave behind cannot
    // alter the exit code. It need not flush streams either, hence the fflush before it.
    std::_Exit(failures.empty() ? 0 : 1);
}

// A failed gtest EXPECT in the child would not change the exit code RunFresh chooses, so these
// macros record into its vector and carry on. The do/while makes each one statement, usable after
// an unbraced for. Commas inside braces still split macro arguments, which is why comparisons with
// a braced vector carry extra parentheses.
#define CHECK_IN(failures, cond)                                                 \
    do {                                                                         \
        if (!(cond)) failures.push_back(std::string{"failed: "} + #cond);        \
    } while (0)
#define CHECK_EQ_IN(failures, a, b)                                                                   \
    do {                                                                                              \
        if (!((a) == (b))) failures.push_back(std::string{"failed: "} + #a + " == " + #b);            \
    } while (0)

/** A timer provider whose timers the test fires by hand. */
class ManualTimers : public RPCTimerInterface
{
public:
    // A timer enters the owner's list when built and leaves it when deleted, so `live` shows
    // exactly the timers the server still holds, in order of creation. The list does not own them.
    class Timer : public RPCTimerBase
    {
    public:
        Timer(ManualTimers& owner, std::function<void()> f, int64_t millis) : owner{owner}, func{std::move(f)}, millis{millis}
        {
            owner.live.push_back(this);
        }
        ~Timer() override { std::erase(owner.live, this); }
        ManualTimers& owner;
        std::function<void()> func;
        int64_t millis;
    };
    const char* Name() override { return "manual"; }
    RPCTimerBase* NewTimer(std::function<void()>& func, int64_t millis) override
    {
        return new Timer(*this, func, millis);
    }
    void FireAll()
    {
        // Iterates over a copy, because a callback that schedules another timer changes `live`
        // during the loop.
        const auto timers = live;
        for (Timer* t : timers) t->func();
    }
    std::vector<Timer*> live;
};

void WarmupChecks(std::vector<std::string>& f)
{
    CRPCTable table;
    CRPCCommand echo{"test", "echo", [](const JSONRPCRequest& r, UniValue& out, bool) { out = r.params; return true; }, {}, 0};
    table.appendCommand("echo", &echo);
    JSONRPCRequest req;
    std::string status;
    CHECK_IN(f, RPCIsInWarmup(nullptr));
    CHECK_IN(f, RPCIsInWarmup(&status) && status == "RPC server started");
    // Only echo is registered in this table. All three names get the same warm-up error, so the
    // warm-up test comes before the method lookup.
    for (const char* method : {"echo", "help", "nosuch"}) {
        req.method = method;
        CHECK_EQ_IN(f, ErrorOf([&] { table.execute(req); }), Err(RPC_ERR_IN_WARMUP, "RPC server started"));
    }
    for (const char* text : {"Loading block index…", "Verifying blocks…"}) {
        SetRPCWarmupStatus(text);
        req.method = "nosuch";
        CHECK_EQ_IN(f, ErrorOf([&] { table.execute(req); }), Err(RPC_ERR_IN_WARMUP, text));
    }
    SetRPCWarmupFinished();
    CHECK_IN(f, !RPCIsInWarmup(&status));
    req.method = "echo";
    CHECK_EQ_IN(f, table.execute(req).write(), "null");
}

TEST(RpcServerState, WarmupRefusesEveryMethodWithTheCurrentStatus)
{
    // The threadsafe style starts the test program anew for the child and runs just this test
    // there. A plain fork would inherit the warm-up or start state that earlier tests in this
    // process had left.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunFresh(WarmupChecks), ::testing::ExitedWithCode(0), "");
}

// The first call ends the warm-up; the second has to abort the process with fRPCInWarmup on
// standard error. Code that may run after another test therefore asks RPCIsInWarmup before
// finishing it.
TEST(RpcServerStateDeathTest, WarmupEndsOnlyOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SetRPCWarmupFinished();
            SetRPCWarmupFinished();
        },
        "fRPCInWarmup");
}

void LifecycleChecks(std::vector<std::string>& f)
{
    SelectBaseParams(ChainType::REGTEST);
    LogInstance().EnableCategory("rpc");
    LogCapture log;
    rpc_test::TempDir dir;
    fs::create_directories(dir.Path() / "regtest");
    OptionsScope options{{{"-datadir", fs::PathToString(dir.Path())}, {"-deprecatedrpc", "oldcall"}}};
    SetRPCOptions(RPCOptionsFromArgs(gArgs));
    std::vector<std::string> signals;
    RPCServer::OnStarted([&] { signals.push_back("started 1"); });
    RPCServer::OnStarted([&] { signals.push_back("started 2"); });
    RPCServer::OnStopped([&] { signals.push_back("stopped"); });

    CHECK_IN(f, IsDeprecatedRPCEnabled("oldcall"));
    for (const char* other : {"oldcal", "OldCall", "oldcall2", ""}) CHECK_IN(f, !IsDeprecatedRPCEnabled(other));
    CHECK_EQ_IN(f, ErrorOf([] { RPCRunLater("t", [] {}, 1); }), Err(RPC_ERR_INTERNAL, "No timer handler registered for RPC"));

    StartRPC();
    CHECK_IN(f, IsRPCRunning());
    RpcInterruptionPoint();
    CRPCTable table;
    CRPCCommand cmd{"test", "x", [](const JSONRPCRequest&, UniValue&, bool) { return true; }, {}, 0};
    bool refused = false;
    // Adding a command while the server runs throws a check failure that names the violated
    // condition. The table must stay empty afterwards, so the refusal comes before the insertion.
    try {
        table.appendCommand("x", &cmd);
    } catch (const NonFatalCheckError& e) {
        refused = std::string{e.what()}.find("!IsRPCRunning()") != std::string::npos;
    }
    CHECK_IN(f, refused);
    CHECK_IN(f, table.listCommands().empty());

    ManualTimers timers, other;
    RPCSetTimerInterface(&timers);
    // With `timers` already set, the IfUnset call changes nothing, and unsetting `other` does not
    // remove a provider that is not the current one. Both timers below therefore land in `timers`.
    RPCSetTimerInterfaceIfUnset(&other);
    RPCUnsetTimerInterface(&other);
    std::vector<std::string> ran;
    // A second timer under the same name replaces the first: "same" at 5 seconds is deleted and
    // the one at 7 takes its place. With "now" that leaves two live timers, of 7 * 1000 = 7000 and
    // 0 milliseconds.
    RPCRunLater("same", [&] { ran.push_back("first"); }, 5);
    RPCRunLater("same", [&] { ran.push_back("second"); }, 7);
    RPCRunLater("now", [&] { ran.push_back("now"); }, 0);
    CHECK_EQ_IN(f, timers.live.size(), 2U);
    CHECK_IN(f, other.live.empty());
    if (timers.live.size() == 2) {
        CHECK_EQ_IN(f, timers.live[0]->millis, 7000);
        CHECK_EQ_IN(f, timers.live[1]->millis, 0);
    }
    timers.FireAll();
    CHECK_IN(f, (ran == std::vector<std::string>{"second", "now"}));
    CHECK_EQ_IN(f, log.Matching("queue run of timer same in 7 seconds (using manual)").size(), 1U);

    CHECK_IN(f, GenerateAuthCookie(dir.Path() / "regtest" / ".cookie", nullptr));
    InterruptRPC();
    InterruptRPC();
    CHECK_IN(f, !IsRPCRunning());
    CHECK_EQ_IN(f, ErrorOf([] { RpcInterruptionPoint(); }), Err(RPC_ERR_NOT_CONNECTED, "Shutting down"));
    CHECK_EQ_IN(f, log.Matching("Interrupting RPC").size(), 1U);
    StopRPC();
    // The timers are gone (none fires after the stop), and so is the cookie.
    CHECK_IN(f, timers.live.empty());
    CHECK_IN(f, !fs::exists(dir.Path() / "regtest" / ".cookie"));
    // A fresh cookie is written after the stop to show that a second StopRPC does nothing: the
    // file survives, and both the stop signal and the log line occur once.
    CHECK_IN(f, GenerateAuthCookie(dir.Path() / "regtest" / ".cookie", nullptr));
    StopRPC();
    CHECK_IN(f, fs::exists(dir.Path() / "regtest" / ".cookie"));
    CHECK_IN(f, (signals == std::vector<std::string>{"started 1", "started 2", "stopped"}));
    CHECK_EQ_IN(f, log.Matching("Stopping RPC").size(), 1U);
    // `timers` is a local, so the server must let go of its pointer before this function returns.
    RPCUnsetTimerInterface(&timers);
}

TEST(RpcServerState, StartInterruptStopTimersAndSignals)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunFresh(LifecycleChecks), ::testing::ExitedWithCode(0), "");
}

// The node's stop asked for from another thread while its start still runs can come before
// the server's start: the server then stays stopped, and the shutdown's own interrupt and
// stop after the start pass.
void InterruptBeforeStartChecks(std::vector<std::string>& f)
{
    std::vector<std::string> signals;
    RPCServer::OnStarted([&] { signals.push_back("started"); });
    RPCServer::OnStopped([&] { signals.push_back("stopped"); });
    // No start has happened yet. The two interrupt and stop pairs together run the stopped slot
    // once, and the start between them neither runs the started slot nor makes the server count as
    // running.
    InterruptRPC();
    StopRPC();
    StartRPC();
    CHECK_IN(f, !IsRPCRunning());
    CHECK_EQ_IN(f, ErrorOf([] { RpcInterruptionPoint(); }), Err(RPC_ERR_NOT_CONNECTED, "Shutting down"));
    InterruptRPC();
    StopRPC();
    CHECK_IN(f, (signals == std::vector<std::string>{"stopped"}));
}

TEST(RpcServerState, AStartAfterTheInterruptLeavesTheServerStopped)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunFresh(InterruptBeforeStartChecks), ::testing::ExitedWithCode(0), "");
}

/** A table of hand-made entries, past the warm-up. */
class DispatchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The flag belongs to the process and ending the warm-up twice aborts, so only the first
        // test to get here ends it.
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    }
    /** Registers an entry that answers with the params it got. */
    void Echo(const std::string& name, std::vector<std::pair<std::string, bool>> params)
    {
        // The table is given a raw pointer. Holding entries through unique_ptr keeps their
        // addresses fixed when the vector grows.
        m_entries.push_back(std::make_unique<CRPCCommand>(
            "test", name, [](const JSONRPCRequest& r, UniValue& out, bool) { out = r.params; return true; },
            std::move(params), 0));
        m_table.appendCommand(name, m_entries.back().get());
    }
    std::string Run(const std::string& method, const std::string& params_json)
    {
        JSONRPCRequest req;
        req.method = method;
        EXPECT_TRUE(req.params.read(params_json)) << params_json;
        try {
            return m_table.execute(req).write();
        } catch (const UniValue& e) {
            return e.write();
        }
    }

    CRPCTable m_table;
    std::vector<std::unique_ptr<CRPCCommand>> m_entries;
};

TEST_F(DispatchTest, NamedParametersBecomePositions)
{
    Echo("abc", {{"a", false}, {"b", false}, {"c", false}});
    // Both names of "a|b" fill one position. When a call gives both, a is used and b is left over
    // as unknown.
    Echo("alt", {{"a|b", false}});
    // The flag true marks o1 and o2 as members of one options object. {"o2":2,"o1":1} becomes
    // [null,{"o1":1,"o2":2}]: x is absent and turns null, and the object's keys follow the
    // declared order, not the call's.
    Echo("opts", {{"x", false}, {"o1", true}, {"o2", true}, {"p", false}});
    const auto bad = [](const std::string& m) { return Err(RPC_ERR_INVALID_PARAMETER, m); };
    // Gaps before the last given parameter become null and absent ones after it are dropped:
    // {"b":2} gives [null,2]. An "args" array fills the leading positions, so [1,2] plus c=3 gives
    // [1,2,3]; an "args" that is no array is ignored. A repeated name is reported ahead of an
    // unknown one.
    const std::pair<std::pair<const char*, const char*>, std::string> rows[] = {
        {{"abc", "{}"}, "[]"},
        {{"abc", R"({"b":2})"}, "[null,2]"},
        {{"abc", R"({"c":3,"a":1})"}, "[1,null,3]"},
        {{"abc", R"({"b":1,"x":0,"b":2})"}, bad("Parameter b specified multiple times")},
        {{"abc", R"({"d":1})"}, bad("Unknown named parameter d")},
        {{"alt", R"({"b":5})"}, "[5]"},
        {{"alt", R"({"a":4,"b":5})"}, bad("Unknown named parameter b")},
        {{"abc", R"({"args":[1,2],"c":3})"}, "[1,2,3]"},
        {{"abc", R"({"args":[1,2],"a":0})"}, bad("Parameter a specified twice both as positional and named argument")},
        {{"abc", R"({"args":"x","b":2})"}, "[null,2]"},
        {{"abc", R"({"args":{"a":1}})"}, "[]"},
        {{"opts", R"({"o2":2,"o1":1})"}, R"([null,{"o1":1,"o2":2}])"},
        {{"opts", R"({"o1":1,"p":5})"}, bad("Parameter p conflicts with parameter o1")},
        // Positional params pass unchanged.
        {{"abc", "[1,2,3,4]"}, "[1,2,3,4]"},
    };
    for (const auto& [in, expected] : rows) EXPECT_EQ(Run(in.first, in.second), expected) << in.first << " " << in.second;
}

TEST_F(DispatchTest, HandlerListsPassOnAndRecordOneCallAtATime)
{
    std::vector<std::string> log;
    const auto active = [] {
        std::vector<std::string> names;
        ForEachActiveRPCCommand([&](const ActiveRPCCommand& c) { names.push_back(c.method); });
        return names;
    };
    // Returning false hands the call to the next entry under the name, and `last` tells an entry
    // that none follows. Both log lines show one active call, since the record covers the call and
    // not each handler.
    CRPCCommand decline{"test", "two",
                        [&](const JSONRPCRequest&, UniValue&, bool last) {
                            log.push_back("first last=" + std::to_string(last) + " active=" + std::to_string(active().size()));
                            return false;
                        },
                        {}, 1};
    CRPCCommand answer{"test", "two",
                       [&](const JSONRPCRequest&, UniValue& out, bool last) {
                           log.push_back("second last=" + std::to_string(last) + " active=" + std::to_string(active().size()));
                           out = "answered";
                           return true;
                       },
                       {}, 2};
    m_table.appendCommand("two", &decline);
    m_table.appendCommand("two", &answer);
    EXPECT_EQ(Run("two", "[]"), "\"answered\"");
    EXPECT_EQ(log, (std::vector<std::string>{"first last=0 active=1", "second last=1 active=1"}));
    EXPECT_TRUE(active().empty());

    // Only a declining entry left: the name stays listed and nothing answers.
    EXPECT_TRUE(m_table.removeCommand("two", &answer));
    EXPECT_FALSE(m_table.removeCommand("two", &answer));
    EXPECT_FALSE(m_table.removeCommand("nosuch", &answer));
    EXPECT_EQ(Run("two", "[]"), Err(RPC_ERR_METHOD_NOT_FOUND, "Method not found"));
    EXPECT_TRUE(m_table.removeCommand("two", &decline));
    EXPECT_EQ(m_table.listCommands(), std::vector<std::string>{"two"});
    EXPECT_EQ(Run("two", "[]"), Err(RPC_ERR_METHOD_NOT_FOUND, "Method not found"));
}

TEST_F(DispatchTest, ExceptionsBecomeErrorsAndExecWrapsThem)
{
    const std::pair<const char*, CRPCCommand::Handler> throwers[] = {
        {"json", [](const JSONRPCRequest&, UniValue&, bool) -> bool { throw JSONRPCError(-5, "not found"); }},
        {"type", [](const JSONRPCRequest&, UniValue&, bool) -> bool { throw UniValue::type_error("expected string"); }},
        {"other", [](const JSONRPCRequest&, UniValue&, bool) -> bool { throw std::runtime_error("went wrong"); }},
    };
    for (const auto& [name, handler] : throwers) {
        m_entries.push_back(std::make_unique<CRPCCommand>("test", name, handler, std::vector<std::pair<std::string, bool>>{}, 0));
        m_table.appendCommand(name, m_entries.back().get());
    }
    // A thrown JSON error keeps its own code, a UniValue type error becomes RPC_ERR_TYPE, and
    // another standard exception becomes RPC_ERR_MISC with its what() as message.
    EXPECT_EQ(Run("json", "[]"), Err(-5, "not found"));
    EXPECT_EQ(Run("type", "[]"), Err(RPC_ERR_TYPE, "expected string"));
    EXPECT_EQ(Run("other", "[]"), Err(RPC_ERR_MISC, "went wrong"));

    // JSONRPCExec runs on the process's table.
    tableRPC.appendCommand("json", m_entries[0].get());
    JSONRPCRequest req;
    req.method = "json";
    req.id = UniValue{9};
    req.json_version = JSONRPCVersion::VERSION_2;
    // With true the error is caught and wrapped in a reply; with false it is thrown to the caller.
    // Version 2 replies omit the result on error, version 1 replies carry it as null.
    EXPECT_EQ(JSONRPCExec(req, true).write(), R"({"jsonrpc":"2.0","error":{"code":-5,"message":"not found"},"id":9})");
    EXPECT_EQ(ErrorOf([&] { JSONRPCExec(req, false); }), Err(-5, "not found"));
    req.method = "nosuch";
    req.id.reset();
    req.json_version = JSONRPCVersion::VERSION_1;
    EXPECT_EQ(JSONRPCExec(req, true).write(), R"({"result":null,"error":{"code":-32601,"message":"Method not found"}})");
    // tableRPC outlives this test while m_entries is freed with the fixture, so the entry has to
    // be taken out or the process's table would keep a dangling pointer.
    tableRPC.removeCommand("json", m_entries[0].get());
}

} // namespace
