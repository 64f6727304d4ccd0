/*
 * Starts a command as a child process with three pipes, feeds it input and collects both outputs
 * until a deadline. The constructor spawns the child as leader of its own process group;
 * communicate() then moves the data and ends in wait(), or in KillGroup() when time runs out.
 * m_pid stays positive only while the child is unreaped, which is how the destructor knows whether
 * to kill. Descriptors are set to -1 once closed, so closing them again does nothing.
 */
#include <util/subprocess.h>

#include <util/syserror.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace subprocess {

OSError::OSError(const std::string& message, int err) : std::runtime_error(message + ": " + SysErrorString(err)) {}

// Each space or tab ends one argument, so "a  b" gives "a", "" and "b", and quotes are ordinary
// characters. The result has at least one element, even for an empty command.
std::vector<std::string> SplitCommand(const std::string& command)
{
    std::vector<std::string> args;
    size_t start = 0;
    while (true) {
        const size_t end = command.find_first_of(" \t", start);
        if (end == std::string::npos) {
            args.push_back(command.substr(start));
            return args;
        }
        args.push_back(command.substr(start, end - start));
        start = end + 1;
    }
}

namespace {
void CloseFd(int& fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

/** A close-on-exec pipe whose ends both lie above 2, so installing them as 0-2 in the child
 *  never overwrites another end. */
void MakePipe(int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC) != 0) throw OSError("pipe failure", errno);
    for (int i = 0; i < 2; ++i) {
        if (fds[i] > 2) continue;
        const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        // Saved before close(), which may change errno.
        const int err = errno;
        ::close(fds[i]);
        fds[i] = moved;
        if (moved < 0) {
            CloseFd(fds[1 - i]);
            throw OSError("pipe failure", err);
        }
    }
}

// Ties the spawn structures to a scope, so they are also released when the constructor throws.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

int MillisLeft(std::chrono::steady_clock::time_point deadline)
{
    // Rounds up, because a remainder under one millisecond would otherwise become 0 and look like
    // a timeout. A deadline already past gives 0, which makes poll() return at once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
}

/** SIGPIPE held back on this thread while the input is written; one raised meanwhile is
 *  taken off again, so a child that stops reading costs nothing whatever the disposition. */
class SigPipeBlock
{
public:
    SigPipeBlock()
    {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE pending beforehand belongs to someone else and must survive the destructor.
        m_was_pending = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigPipeBlock()
    {
        sigset_t pending;
        sigpending(&pending);
        // The signal has to be taken off before the old mask returns, or it would be delivered at
        // that moment.
        if (!m_was_pending && sigismember(&pending, SIGPIPE) == 1) {
            const timespec zero{0, 0};
            while (sigtimedwait(&m_set, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    SigPipeBlock(const SigPipeBlock&) = delete;
    SigPipeBlock& operator=(const SigPipeBlock&) = delete;

private:
    sigset_t m_set;
    sigset_t m_old;
    bool m_was_pending{false};
};

/** Appends what is there to out. False at end of file or on an error. */
bool ReadSome(int fd, std::string& out)
{
    char buf[65536];
    const ssize_t got = ::read(fd, buf, sizeof(buf));
    if (got > 0) {
        out.append(buf, static_cast<size_t>(got));
        return true;
    }
    // An interrupted or empty read does not mean the end; the caller polls again.
    return got < 0 && (errno == EINTR || errno == EAGAIN);
}
} // namespace

Popen::Popen(const std::string& command) : m_command(command)
{
    std::vector<std::string> args = SplitCommand(command);
    // These pointers lead into args, which must stay unchanged until the spawn is done.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // With -1 as the start value, close_all can run after any of the three pipes has failed.
    int in[2]{-1, -1}, out[2]{-1, -1}, err[2]{-1, -1};
    auto close_all = [&] {
        for (int* p : {in, out, err}) {
            CloseFd(p[0]);
            CloseFd(p[1]);
        }
    };
    try {
        MakePipe(in);
        MakePipe(out);
        MakePipe(err);
    } catch (...) {
        close_all();
        throw;
    }

    SpawnSetup setup;
    // dup2 leaves the copies 0 to 2 without close-on-exec, so they survive the exec; everything
    // from 3 up is closed afterwards.
    posix_spawn_file_actions_adddup2(&setup.actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals would otherwise pass on to the child through exec.
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    // Group 0 makes the child's pid its group id, which killpg(m_pid) in KillGroup() relies on.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid;
    const int ret = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
    // The parent must drop the child's ends: while it held a write end, reading the outputs would
    // never reach end of file.
    CloseFd(in[0]);
    CloseFd(out[1]);
    CloseFd(err[1]);
    if (ret != 0) {
        close_all();
        // Lack of processes or memory is reported as OSError, other spawn failures as
        // CalledProcessError. The destructor does not run for a throwing constructor, hence
        // close_all first.
        if (ret == EAGAIN || ret == ENOMEM) throw OSError("fork failed", ret);
        throw CalledProcessError(OSError("execve failed", ret).what(), 1);
    }
    m_pid = pid;
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
    // A blocking write of a large input could stall while the child itself waits for its output to
    // be read.
    for (int fd : {m_in, m_out, m_err}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

Popen::~Popen()
{
    CloseAll();
    if (m_pid > 0) KillGroup();
}

void Popen::CloseAll()
{
    CloseFd(m_in);
    CloseFd(m_out);
    CloseFd(m_err);
}

// Kills the whole group but reaps only the direct child. Clearing m_pid afterwards keeps a later
// call from signalling a reused pid.
void Popen::KillGroup()
{
    ::killpg(m_pid, SIGKILL);
    int status;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

// Good for one call, since it closes all three pipes. An empty optional means the deadline passed
// and the group was killed.
std::optional<Popen::Output> Popen::communicate(const std::string& input, std::chrono::steady_clock::time_point deadline)
{
    Output result;
    size_t written = 0;
    {
        SigPipeBlock no_sigpipe;
        // With nothing to write, closing at once gives the child its end of file.
        if (input.empty()) CloseFd(m_in);
        while (m_in >= 0 || m_out >= 0 || m_err >= 0) {
            pollfd fds[3];
            nfds_t n = 0;
            for (int fd : {m_in, m_out, m_err}) {
                if (fd >= 0) fds[n++] = pollfd{fd, static_cast<short>(fd == m_in ? POLLOUT : POLLIN), 0};
            }
            const int ready = ::poll(fds, n, MillisLeft(deadline));
            // After EINTR ready is negative, so the loop below is skipped and poll() runs again
            // with the time recomputed.
            if (ready < 0 && errno != EINTR) throw OSError("poll failed", errno);
            if (ready == 0) {
                CloseAll();
                KillGroup();
                return std::nullopt;
            }
            for (nfds_t i = 0; ready > 0 && i < n; ++i) {
                if (fds[i].revents == 0) continue;
                if (fds[i].fd == m_in) {
                    const ssize_t put = ::write(m_in, input.data() + written, input.size() - written);
                    if (put > 0) written += static_cast<size_t>(put);
                    // An error such as EPIPE ends only the input; the outputs are still read to
                    // their end.
                    if (written == input.size() || (put < 0 && errno != EINTR && errno != EAGAIN)) CloseFd(m_in);
                } else if (fds[i].fd == m_out) {
                    if (!ReadSome(m_out, result.out)) CloseFd(m_out);
                } else if (!ReadSome(m_err, result.err)) {
                    CloseFd(m_err);
                }
            }
        }
    }

    // The outputs may close before the child ends; the deadline holds for its exit too.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    if (pidfd >= 0) {
        pollfd exit_fd{pidfd, POLLIN, 0};
        int ready;
        while ((ready = ::poll(&exit_fd, 1, MillisLeft(deadline))) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
        // Zero means time ran out; a readable pidfd means the child has exited and wait() can reap
        // it.
        if (ready == 0) {
            KillGroup();
            return std::nullopt;
        }
    }
    wait();
    return result;
}

int Popen::wait()
{
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(m_pid, &status, 0)) == 0) {
    }
    if (got < 0) {
        const int err = errno;
        // ECHILD means there is no child left to reap, so the destructor must not kill.
        if (err == ECHILD) m_pid = -1;
        throw OSError("waitpid failed", err);
    }
    m_pid = -1;
    if (WIFEXITED(status)) {
        retcode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A child ended by SIGKILL gives 9, the bare signal number.
        retcode = WTERMSIG(status);
    } else {
        retcode = 255;
    }
    return retcode;
}

} // namespace subprocess
