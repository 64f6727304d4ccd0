/*
 * Runs the daemon's start-up steps one at a time: basic setup with its signal handlers, the sanity
 * checks, the data directory lock, the shutdown signal and the making of interfaces. Steps that
 * change process-wide state run in a child process, which mostly returns what it saw as one string
 * for the parent to compare, so a step that fails early shows as different text. ChildGlobalArgs
 * prepares the global arguments in such a child and collects the message boxes that go into the
 * string. The interface and wallet tests at the end need no child, as they work on node contexts
 * of their own.
 */
#include <compat/sanitizers.h>
#include <chainparams.h>
#include <common/args.h>
#include <init/init.h>
#include <interfaces/chain.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <kernel/context.h>
#include <key.h>
#include <logging.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/wallet_init_interface.h>
#include <test/init/init_test_util.h>
#include <test/net/netns_child.h>
#include <test/util/fake_random_sources.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <util/fs_helpers.h>
#include <util/translation.h>

#include <boost/signals2/connection.hpp>
#include <interfaces/node.h>
#include <interfaces/wallet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>

using init_test::RunInChild;
using test_util::TempDir;

namespace {
// All of these run in forked children: g_shutdown, the signal dispositions, the logger's
// file and the process's lock table are once per process.

/** In a child: gArgs with the node's options on regtest in datadir, and the messages shown
 *  collected into the returned connection's target. */
boost::signals2::connection ChildGlobalArgs(const fs::path& datadir, std::string& shown)
{
    SetupServerArgs(gArgs);
    const std::string arg{"-datadir=" + fs::PathToString(datadir)};
    const char* argv[]{"vorlentd", arg.c_str(), "-regtest"};
    std::string error;
    if (!gArgs.ParseParameters(3, argv, error)) shown += "parse: " + error;
    SelectParams(ChainType::REGTEST);
    // The slot refers to shown, and a plain connection does not disconnect when it is destroyed,
    // so shown has to outlive the last message. The semicolon ends each message, which keeps
    // several apart in a report.
    return uiInterface.ThreadSafeMessageBox_connect([&shown](const bilingual_str& message, const std::string&, unsigned int) {
        shown += message.original + ";";
        return false;
    });
}

TEST(BasicSetup, TermAndIntRaiseTheShutdownSignalOnce)
{
    // Each order of the two signals gets a child of its own, since InitContext may engage
    // g_shutdown only once per process.
    for (const int first : {SIGTERM, SIGINT}) {
        const auto child = RunInChild([first](int) {
            node::NodeContext node;
            // Engages g_shutdown, which the handlers installed next will raise.
            InitContext(node);
            std::atomic<int> exit_status{0};
            if (!AppInitBasicSetup(gArgs, exit_status)) return std::string{"setup failed"};
            std::string out{ShutdownRequested(node) ? "raised" : "calm"};
            // raise returns only after the handler has run in this thread, so the state can be
            // read at once.
            raise(first);
            out += ShutdownRequested(node) ? " raised" : " calm";
            raise(first == SIGTERM ? SIGINT : SIGTERM);
            out += ShutdownRequested(node) ? " raised" : " calm";
            // One token for both signals: withdrawing it once leaves the signal down.
            out += g_shutdown->reset() ? " reset" : " stuck";
            out += ShutdownRequested(node) ? " raised" : " calm";
            return out;
        });
        ASSERT_TRUE(child.exited) << "signal " << child.signal;
        EXPECT_EQ(child.report, "calm raised raised reset calm") << "first signal " << first;
    }
}

TEST(BasicSetup, WriteToAClosedSocketFailsInsteadOfKilling)
{
    const auto child = RunInChild([](int) {
        std::atomic<int> exit_status{0};
        // By default SIGPIPE would end the child at the write below, and child.exited would be
        // false; with the setup done the write returns -1 instead.
        if (!AppInitBasicSetup(gArgs, exit_status)) return std::string{"setup failed"};
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return std::string{"socketpair failed"};
        close(pair[1]);
        const ssize_t n = write(pair[0], "x", 1);
        return std::string{n < 0 && errno == EPIPE ? "EPIPE" : "no EPIPE"};
    });
    ASSERT_TRUE(child.exited) << "signal " << child.signal;
    EXPECT_EQ(child.report, "EPIPE");
}

TEST(BasicSetup, OutOfMemoryLogsAndAborts)
{
    const auto child = RunInChild([](int report_fd) {
        // The line goes straight to the pipe: nothing of the process survives the abort.
        auto handle = StartedLogInstance().PushBackCallback([report_fd](const std::string& line) {
            if (write(report_fd, line.data(), line.size()) < 0) _exit(3);
        });
        std::atomic<int> exit_status{0};
        if (!AppInitBasicSetup(gArgs, exit_status)) return std::string{"setup failed"};
#if defined(VK_ADDRESS_SANITIZER)
        // The sanitizer's allocator reports a failed allocation itself and never reaches the
        // handler, so the installed handler is called as the allocator would.
        std::get_new_handler()();
#else
        // The address space is capped at 4 GiB (1 << 32) and 8 GiB (1 << 33) is asked for, so the
        // allocation fails whatever memory the machine has.
        const rlimit limit{rlim_t{1} << 32, rlim_t{1} << 32};
        if (setrlimit(RLIMIT_AS, &limit) != 0) return std::string{"setrlimit failed"};
        volatile char* huge = new char[size_t{1} << 33];
        // The store through a volatile pointer keeps the allocation from being optimised away.
        huge[0] = 1;
#endif
        // Reached only if the allocation succeeds or, with the sanitizer, if the handler returns.
        return std::string{"survived"};
    });
    EXPECT_FALSE(child.exited);
    EXPECT_EQ(child.signal, SIGABRT);
    // A search and not a comparison, because the callback also passes on any other line logged
    // meanwhile.
    EXPECT_NE(child.report.find("Out of memory. Terminating.\n"), std::string::npos) << child.report;
    EXPECT_EQ(child.report.find("survived"), std::string::npos);
}

/** The child half of LogReopenAfterHangup: a process of its own, so that the logger starts
 *  here with its file. */
void LogReopenChild(const fs::path& log_path)
{
    // The path and outputs are set before StartLogging, which opens the file.
    VLLog::Logger& logger = LogInstance();
    logger.m_console_output = false;
    logger.m_file_output = true;
    logger.m_file_path = log_path;
    ASSERT_TRUE(logger.StartLogging());
    std::atomic<int> exit_status{0};
    ASSERT_TRUE(AppInitBasicSetup(gArgs, exit_status));
    LogMessage(VLLog::Level::Info, "before the rename\n");
    // A rename leaves the open file open, so the next line follows it to the new name.
    ASSERT_EQ(std::rename(fs::PathToString(log_path).c_str(), (fs::PathToString(log_path) + ".1").c_str()), 0);
    LogMessage(VLLog::Level::Info, "still in the renamed file\n");
    // Unhandled, SIGHUP would end the process; handled, it makes the next line land in a new file
    // at log_path.
    raise(SIGHUP);
    LogMessage(VLLog::Level::Info, "in the new file\n");
}

TEST(BasicSetup, LogReopenAfterHangup)
{
    // Run again as a fresh process, which finds its directory in the environment.
    if (const char* dir = std::getenv("VK_TEST_REOPEN_DIR")) return LogReopenChild(fs::PathFromString(dir) / "debug.log");
    TempDir dir;
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The variable sends the fresh process into LogReopenChild; without it the process would
        // fork again without end.
        setenv("VK_TEST_REOPEN_DIR", fs::PathToString(dir.path()).c_str(), 1);
        execl("/proc/self/exe", "test_init", "--gtest_filter=BasicSetup.LogReopenAfterHangup", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by " << WTERMSIG(status); // SIGHUP did not end it
    // Failed assertions in LogReopenChild arrive here as a non-zero status.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string renamed{test_util::ReadText(dir.path() / "debug.log.1")};
    const std::string fresh{test_util::ReadText(dir.path() / "debug.log")};
    EXPECT_NE(renamed.find("before the rename\n"), std::string::npos) << renamed;
    EXPECT_NE(renamed.find("still in the renamed file\n"), std::string::npos) << renamed;
    EXPECT_EQ(renamed.find("in the new file"), std::string::npos) << renamed;
    EXPECT_NE(fresh.find("in the new file\n"), std::string::npos) << fresh;
}

TEST(DataDirectoryLock, HeldByAnotherProcess)
{
    TempDir dir;
    const fs::path netdir{dir.path() / "regtest"};
    fs::create_directories(netdir);
    const std::string expected{"Cannot obtain a lock on data directory " + fs::PathToString(netdir) +
                               ". Vorlent-Kiv Zuve is probably already running.;"};

    // The holder takes the lock, says so and keeps it until its pipe closes.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    std::fflush(nullptr);
    // The holder must be another process: ProbeTwiceLockThenProbe shows that one process can lock
    // the same directory again.
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        // Necessary for the loop below to end: while the holder had its own copy of the write end,
        // read would never see the end of the pipe.
        close(release[1]);
        const bool locked = util::LockDirectory(netdir, ".lock") == util::LockResult::Success;
        if (write(ready[1], locked ? "L" : "F", 1) != 1) _exit(2);
        char c;
        while (read(release[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    // With the parent's copy closed, a holder that dies before writing gives a read of 0 bytes
    // below rather than a hang.
    close(ready[1]);
    close(release[0]);
    char c = 0;
    // Blocks until the holder has tried the lock, so the probe cannot come first.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');

    const auto probe = [&] {
        return RunInChild([&](int) {
            std::string shown;
            auto box = ChildGlobalArgs(dir.path(), shown);
            ECC_Context ecc;
            kernel::Context kernel;
            const bool probed = AppInitSanityChecks(kernel);
            return std::string{probed ? "ok " : "refused "} + shown;
        });
    };
    auto child = probe();
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.report, "refused " + expected);
    // The probe left the holder's lock alone.
    EXPECT_EQ(util::LockDirectory(netdir, ".lock", true), util::LockResult::LockFailed);

    // Closes the last write end, on which the holder's read returns 0 and it exits.
    close(release[1]);
    int status = 0;
    // Waiting makes sure that the holder and its lock are gone before the second probe.
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    close(ready[0]);
    child = probe();
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.report, "ok ");
}

TEST(DataDirectoryLock, ProbeTwiceLockThenProbe)
{
    TempDir dir;
    fs::create_directories(dir.path() / "regtest");
    const auto child = RunInChild([&](int) {
        std::string shown;
        auto box = ChildGlobalArgs(dir.path(), shown);
        ECC_Context ecc;
        kernel::Context kernel;
        std::string out;
        out += AppInitSanityChecks(kernel) ? "probe " : "refused ";
        out += AppInitSanityChecks(kernel) ? "probe " : "refused ";
        out += AppInitLockDataDirectory() ? "lock " : "refused ";
        // A lock already held by this process does not make its own probe or a repeated lock fail.
        out += AppInitSanityChecks(kernel) ? "probe " : "refused ";
        out += AppInitLockDataDirectory() ? "lock" : "refused";
        return out + shown;
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.report, "probe probe lock probe lock");
}

TEST(SanityChecks, FailingRandomSourceStopsBeforeTheLock)
{
    TempDir dir;
    const fs::path netdir{dir.path() / "regtest"};
    fs::create_directories(netdir);
    const auto child = RunInChild([&](int) {
        std::string unused;
        // Only the arguments are wanted here; the box connected below also marks translated
        // messages.
        ChildGlobalArgs(dir.path(), unused).disconnect();
        std::string shown;
        // The prefix makes translated and original texts differ, so (T) shows which messages went
        // through translation.
        G_TRANSLATION_FUN = [](const char* text) { return std::string{"T:"} + text; };
        boost::signals2::scoped_connection box{uiInterface.ThreadSafeMessageBox_connect(
            [&shown](const bilingual_str& message, const std::string&, unsigned int) {
                shown += (message.translated != message.original ? "(T) " : "") + message.original + ";";
                return false;
            })};
        ECC_Context ecc;
        kernel::Context kernel;
        // A counter that stands still fails the random source's self-test.
        test_util::ScopedFakeSources fake(false, false);
        test_util::g_fake.tsc_moves = false;
        return std::string{AppInitSanityChecks(kernel) ? "ok " : "refused "} + shown;
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.report, "refused OS cryptographic RNG sanity check failure. Aborting.;"
                            "(T) Initialization sanity check failed. Vorlent-Kiv Zuve is shutting down.;");
    // Refused before the probe touched the data directory.
    EXPECT_FALSE(fs::exists(netdir / ".lock"));
}

TEST(DataDirectoryLock, ReadOnlyDirectory)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    TempDir dir;
    const fs::path netdir{dir.path() / "regtest"};
    fs::create_directories(netdir);
    const std::string path{fs::PathToString(netdir)};
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", [&] {
        // Root ignores mode bits; a read-only mount refuses it too.
        if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            return std::string{"mount failed"};
        }
        std::string shown;
        auto box = ChildGlobalArgs(dir.path(), shown);
        ECC_Context ecc;
        kernel::Context kernel;
        return std::string{AppInitSanityChecks(kernel) ? "ok " : "refused "} + shown;
    });
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, "refused Cannot write to data directory '" + path + "'; check permissions.;");
}

TEST(ShutdownSignal, EngagedOnceAndAnsweredFromTheSignal)
{
    const auto child = RunInChild([](int) {
        // A forked child starts with the parent's g_shutdown, so "empty" also shows that no test
        // engaged it in the parent.
        std::string out{g_shutdown ? "engaged" : "empty"};
        node::NodeContext node;
        InitContext(node);
        // InitContext stores a pointer to the object inside g_shutdown, not a copy, so raising the
        // global is seen through node.
        out += node.args == &gArgs && node.shutdown == &*g_shutdown ? " linked" : " unlinked";
        out += ShutdownRequested(node) ? " raised" : " calm";
        (void)(*g_shutdown)();
        out += ShutdownRequested(node) ? " raised" : " calm";
        (void)(*g_shutdown)();
        out += ShutdownRequested(node) ? " raised" : " calm";
        return out;
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.report, "empty linked calm raised raised");
}

TEST(ShutdownSignalDeathTest, ProgramErrors)
{
    // Threadsafe style runs the test binary again for each death statement instead of only
    // forking, so g_shutdown starts empty in each.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second InitContext finds g_shutdown engaged by the first. The pattern is looked for in
    // the child's stderr, where the failed assertion prints its condition.
    EXPECT_DEATH(
        {
            node::NodeContext first;
            node::NodeContext second;
            InitContext(first);
            InitContext(second);
        },
        "!g_shutdown");
    // A context that never went through InitContext has no shutdown signal to ask.
    EXPECT_DEATH(
        {
            node::NodeContext unlinked;
            (void)ShutdownRequested(unlinked);
        },
        "node.shutdown");
}

TEST(AppInitInterfaces, StoresWhatTheInitObjectMakes)
{
    node::NodeContext node;
    // Counts the calls and makes real interfaces on the node, which it refers to and does not own.
    struct CountingInit : interfaces::Init {
        explicit CountingInit(node::NodeContext& node) : node{node} {}
        node::NodeContext& node;
        int chains{0}, minings{0};
        std::unique_ptr<interfaces::Chain> makeChain() override
        {
            ++chains;
            return interfaces::MakeChain(node);
        }
        std::unique_ptr<interfaces::Mining> makeMining() override
        {
            ++minings;
            return interfaces::MakeMining(node);
        }
        std::unique_ptr<interfaces::Node> makeNode() override { return nullptr; }
        std::unique_ptr<interfaces::WalletLoader> makeWalletLoader(interfaces::Chain&) override { return nullptr; }
    } init{node};
    node.init = &init;
    EXPECT_TRUE(AppInitInterfaces(node));
    ASSERT_NE(node.chain, nullptr);
    EXPECT_EQ(node.chain->context(), &node);
    EXPECT_NE(node.mining, nullptr);
    // A second call makes both interfaces again, hence the counts of 2, instead of keeping the
    // first ones.
    EXPECT_TRUE(AppInitInterfaces(node));
    EXPECT_EQ(init.chains, 2);
    EXPECT_EQ(init.minings, 2);
    EXPECT_NE(node.chain, nullptr);
    EXPECT_NE(node.mining, nullptr);
    EXPECT_EQ(init.ipc(), nullptr);

    // The defaults of an init object without a node make nothing.
    struct BareInit : interfaces::Init {
        std::unique_ptr<interfaces::Node> makeNode() override { return nullptr; }
        std::unique_ptr<interfaces::WalletLoader> makeWalletLoader(interfaces::Chain&) override { return nullptr; }
    } bare;
    node::NodeContext empty;
    empty.init = &bare;
    // Success does not mean that the pointers are set: an init object that makes nothing also
    // gives true.
    EXPECT_TRUE(AppInitInterfaces(empty));
    EXPECT_EQ(empty.chain, nullptr);
    EXPECT_EQ(empty.mining, nullptr);
}

TEST(NoWalletInit, ConstructOnlyLogs)
{
    node::NodeContext node;
    LogCapture log;
    EXPECT_FALSE(g_wallet_init_interface.HasWalletSupport());
    EXPECT_TRUE(g_wallet_init_interface.ParameterInteraction());
    g_wallet_init_interface.Construct(node);
    EXPECT_EQ(init_test::From(log.Lines(), "Wallet disabled!"), std::vector<std::string>{"Wallet disabled!\n"});
    // Besides the log line, Construct leaves no trace in the node's client list.
    EXPECT_TRUE(node.chain_clients.empty());
}
} // namespace
