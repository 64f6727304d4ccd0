#ifndef VORLENT_UTIL_SUBPROCESS_H
#define VORLENT_UTIL_SUBPROCESS_H

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

/** Runs one external program with pipes on its three standard streams. */
namespace subprocess {

/** A failed system call: the call's message, ": " and the system's text of the error. */
class OSError : public std::runtime_error
{
public:
    OSError(const std::string& message, int err);
};

/** The program could not be started; code is its return code. */
class CalledProcessError : public std::runtime_error
{
public:
    CalledProcessError(const std::string& message, int code) : std::runtime_error(message), retcode(code) {}
    int retcode;
};

/** Arguments of a command line: every space or tab ends one, with no quoting, so two delimiters
 *  in a row give an empty argument and a trailing one an empty last argument. */
std::vector<std::string> SplitCommand(const std::string& command);

/** One child process. The child runs in a process group of its own and holds exactly the three
 *  pipe ends as descriptors 0-2, with every signal at its default disposition, so it inherits
 *  nothing of this process but the environment and the working directory. Nothing runs between
 *  fork and exec in this process. */
class Popen
{
public:
    /** Starts the program. Throws CalledProcessError (code 1) "execve failed: ..." when it
     *  cannot be run, OSError "pipe failure" or "fork failed" for a lack of resources. */
    explicit Popen(const std::string& command);
    ~Popen();
    Popen(const Popen&) = delete;
    Popen& operator=(const Popen&) = delete;

    struct Output {
        std::string out;
        std::string err;
    };

    /** Writes input while reading both outputs to their ends, then waits for the child and
     *  stores retcode. The child sees the whole input and then end of file; a child that stops
     *  reading early neither blocks this nor raises SIGPIPE here. At the deadline the child's
     *  process group is killed and reaped, and the result is empty. */
    std::optional<Output> communicate(const std::string& input, std::chrono::steady_clock::time_point deadline);

    /** Waits for the child: its exit status, the number of the signal that ended it, or 255.
     *  Throws OSError "waitpid failed" on any failure, ECHILD included. */
    int wait();

    pid_t pid() const { return m_pid; }

    int retcode{-1};

private:
    void CloseAll();
    void KillGroup();

    std::string m_command;
    pid_t m_pid{-1};
    int m_in{-1};
    int m_out{-1};
    int m_err{-1};
};

} // namespace subprocess

#endif // VORLENT_UTIL_SUBPROCESS_H
