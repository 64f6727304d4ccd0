/*
 * Runs RunCommandParseJSON against real child processes and checks the JSON it returns or the
 * error it throws. The tests set a SignerScript's reply, exit status or stderr, run its command,
 * then read back the calls or input it recorded; settings carry over to later runs within a test,
 * so the order of steps matters. RunError reduces an expected failure to its message, and
 * ProcessEnds confirms that a process started by the command was killed too.
 */
#include <common/run_command.h>
#include <test/util/signer_script.h>
#include <test/util/thrown_text.h>
#include <univalue/univalue.h>
#include <util/subprocess.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
using namespace std::chrono_literals;
using test_util::SignerScript;

std::string RunError(const std::string& command, const std::string& input = "", std::chrono::milliseconds timeout = DEFAULT_COMMAND_TIMEOUT)
{
    return ThrownText<std::runtime_error>([&] { RunCommandParseJSON(command, input, timeout); });
}

/** Whether the process has ended (or is ending: a kill is delivered asynchronously, so this
 *  waits for the exit event, which never comes for a process left running). */
bool ProcessEnds(pid_t pid)
{
    // A pidfd can be polled for a process that is not a child of this one, which waitpid cannot
    // wait for. ESRCH means the process is already gone; any other failure to open yields false.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd exit_fd{fd, POLLIN, 0};
    // The pidfd turns readable when the process terminates. After 10 seconds without that, poll
    // returns 0 and the result is false.
    const int ready = ::poll(&exit_fd, 1, 10000);
    ::close(fd);
    return ready == 1;
}

TEST(RunCommandTest, RepliesAndFailures)
{
    SignerScript script;
    const std::string cmd = script.command();

    EXPECT_TRUE(RunCommandParseJSON("").isNull());
    EXPECT_TRUE(script.Calls().empty());

    // Just the first line, [], is parsed; the later lines, one of them not JSON, are ignored.
    script.Reply("None", "[]\n{\"more\": 1}\nnot json\n");
    const UniValue empty = RunCommandParseJSON(cmd + "  x");
    EXPECT_TRUE(empty.isArray());
    EXPECT_TRUE(empty.empty());
    RunCommandParseJSON(cmd + " x ");
    EXPECT_EQ(script.Calls(), (std::vector<std::string>{R"(["", "x"])", R"(["x", ""])"}));

    // The exit status is looked at before the output, which is valid JSON here.
    script.Status(2);
    script.Stderr("first line\nsecond line\n");
    EXPECT_EQ(RunError(cmd), "RunCommandParseJSON error: process(" + cmd + ") returned 2: first line\n");
    EXPECT_EQ(RunError(cmd + " kill"), "RunCommandParseJSON error: process(" + cmd + " kill) returned 9: \n");

    script.Status(0);
    script.Reply("None", "");
    EXPECT_EQ(RunError(cmd), "Unable to parse JSON: ");
    // This is valid JSON only as a whole. Parsing stops at the line feed, so the error quotes
    // {"a": alone.
    script.Reply("None", "{\"a\":\n1}");
    EXPECT_EQ(RunError(cmd), "Unable to parse JSON: {\"a\":");

    try {
        // Caught here rather than through RunError because retcode is checked as well. The rfind
        // at position 0 is a prefix test, which leaves the system's error text open.
        RunCommandParseJSON(fs::PathToString(script.dir() / "missing") + " enumerate");
        ADD_FAILURE() << "ran a missing program";
    } catch (const subprocess::CalledProcessError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("execve failed: ", 0), 0u) << e.what();
        EXPECT_EQ(e.retcode, 1);
    }

    // The size includes the two quotes, hence size - 2 characters. The 4 MiB reply exceeds a
    // pipe's default capacity, so it must be drained while the child still writes.
    for (const size_t size : {size_t{20000}, size_t{4} << 20}) {
        const UniValue big = RunCommandParseJSON(cmd + " big " + std::to_string(size));
        EXPECT_EQ(big.get_str(), std::string(size - 2, 'x'));
    }
}

TEST(RunCommandTest, InputArrivesWholeWithoutLineFeed)
{
    SignerScript script;
    script.Reply("signtx", "{}");
    // The explicit length keeps the embedded NUL. The literal has 13 characters, so 14 also takes
    // in its terminating NUL.
    const std::string input{"signtx a\0b\n c", 14};
    RunCommandParseJSON(script.command() + " --stdin", input);
    EXPECT_EQ(script.Input(), input);

    // Echoed back while it is still being written: the readers run from the start.
    const std::string large = "\"" + std::string(1 << 20, 'y') + "\"";
    EXPECT_EQ(RunCommandParseJSON("cat", large).get_str().size(), size_t{1} << 20);
    // A program that reads nothing: the write ends quietly, even with SIGPIPE at its default.
    const auto old = std::signal(SIGPIPE, SIG_DFL);
    // The child exits with 0 and prints nothing, so the error comes from parsing empty output and
    // not from the broken pipe.
    EXPECT_EQ(RunError("true", large), "Unable to parse JSON: ");
    std::signal(SIGPIPE, old);
}

TEST(RunCommandTest, ChildInheritsOnlyItsStreams)
{
    SignerScript script;
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);
    // dup2 leaves the copy without close-on-exec, so it would survive an exec unless closed
    // explicitly. Number 50 also lies beyond a gap in the descriptor table.
    ASSERT_EQ(::dup2(null_fd, 50), 50);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);

    EXPECT_EQ(RunCommandParseJSON(script.command() + " fds").write(), "[0,1,2]");
    ::close(listener);
    ::close(50);
    ::close(null_fd);
}

TEST(RunCommandTest, DeadlineKillsTheProcessGroup)
{
    SignerScript script;
    const std::string cmd = script.command();
    EXPECT_EQ(RunError(cmd + " hang", "", 200ms), "RunCommandParseJSON error: process(" + cmd + " hang) timed out\n");
    // Long enough for the interpreter to start on a busy machine: its child must exist first.
    EXPECT_EQ(RunError(cmd + " orphan", "", 1500ms), "RunCommandParseJSON error: process(" + cmd + " orphan) timed out\n");
    const std::string orphan = test_util::ReadText(script.dir() / "orphan");
    // std::stoi throws on empty text, so a pid that was never written has to stop the test here.
    ASSERT_FALSE(orphan.empty());
    EXPECT_TRUE(ProcessEnds(std::stoi(orphan)));
}

TEST(RunCommandTest, UnwaitableChildIsAnError)
{
    // With SIGCHLD ignored children are reaped unseen: the exit status is lost, which must not
    // read as success.
    SignerScript script;
    script.Reply("None", "[1]");
    script.Status(2);
    // The signal disposition is changed in a forked copy, so the test process keeps its own.
    // Expectations failing there would not reach this process; the exit code carries the result,
    // and it is 0 only for the expected waitpid error.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGCHLD, SIG_IGN);
        int code = 1;
        try {
            RunCommandParseJSON(script.command());
        } catch (const subprocess::OSError& e) {
            if (std::string(e.what()).rfind("waitpid failed: ", 0) == 0) code = 0;
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(RunCommandTest, SplitsAtEverySpaceAndTab)
{
    using V = std::vector<std::string>;
    // Quotes have no special meaning, and adjacent or trailing separators produce empty arguments
    // instead of being merged.
    EXPECT_EQ(subprocess::SplitCommand("a"), (V{"a"}));
    EXPECT_EQ(subprocess::SplitCommand("a b\tc"), (V{"a", "b", "c"}));
    EXPECT_EQ(subprocess::SplitCommand("a  b"), (V{"a", "", "b"}));
    EXPECT_EQ(subprocess::SplitCommand("a "), (V{"a", ""}));
    EXPECT_EQ(subprocess::SplitCommand("'a b'"), (V{"'a", "b'"}));
}
} // namespace
