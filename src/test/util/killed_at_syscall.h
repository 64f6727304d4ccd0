#ifndef VORLENT_TEST_UTIL_KILLED_AT_SYSCALL_H
#define VORLENT_TEST_UTIL_KILLED_AT_SYSCALL_H

// A child process traced system call by system call and killed with SIGKILL just before the
// n-th call that changes a file under a directory: every write, sync, truncation, rename,
// removal and directory creation there is a point where a crash may hit.

#include <util/fs.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_util {

struct TracedChild {
    //! The child was killed at the asked call (else it ended by itself).
    bool killed{false};
    //! The calls counted before it was killed or ended.
    int calls{0};
    //! Its exit status as waitpid reports it.
    int status{0};
    //! The trace could not be set up here (no ptrace in this environment).
    bool untraceable{false};
};

namespace detail {
/** The NUL-terminated text at addr in the stopped child, through its memory file. */
inline std::string ChildText(pid_t pid, uint64_t addr)
{
    std::string out;
    const int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[256];
    while (out.size() < 4096) {
        const ssize_t n = pread(fd, buf, sizeof(buf), static_cast<off_t>(addr + out.size()));
        if (n <= 0) break;
        const std::string chunk(buf, static_cast<size_t>(n));
        const size_t end = chunk.find('\0');
        out += chunk.substr(0, end);
        if (end != std::string::npos) break;
    }
    close(fd);
    return out;
}

/** The path the child's descriptor stands for. */
inline std::string ChildFdPath(pid_t pid, uint64_t fd)
{
    char buf[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string{};
}

/** Whether the call at entry changes something under dir (an absolute path). */
inline bool ChangesUnder(pid_t pid, const __ptrace_syscall_info& info, const std::string& dir)
{
    const auto under = [&](const std::string& path) { return path.compare(0, dir.size(), dir) == 0; };
    const auto* a = info.entry.args;
    switch (info.entry.nr) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_ftruncate:
    case SYS_fallocate:
        return under(ChildFdPath(pid, a[0]));
    case SYS_sendfile:
        return under(ChildFdPath(pid, a[0]));
    case SYS_copy_file_range:
        return under(ChildFdPath(pid, a[2]));
#ifdef SYS_rename
    case SYS_rename:
    case SYS_unlink:
    case SYS_rmdir:
    case SYS_mkdir:
        return under(ChildText(pid, a[0]));
#endif
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_unlinkat:
    case SYS_mkdirat:
        return under(ChildText(pid, a[1]));
    default:
        return false;
    }
}
} // namespace detail

/**
 * Runs body in a child and kills it just before its kill_at-th call that changes a file under
 * dir (an absolute path; calls that name a relative path are not counted). With a kill_at past
 * the last such call the child runs to its end (exit status 0 when body returns). The child
 * must do its work on the forking thread.
 */
inline TracedChild RunKilledAtSyscall(const fs::path& dir, int kill_at, const std::function<void()>& body)
{
    TracedChild out;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        out.untraceable = true;
        return out;
    }
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(77);
        raise(SIGSTOP);
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFSTOPPED(status) || ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        out.untraceable = true;
        return out;
    }
    const std::string prefix = fs::PathToString(dir) + "/";
    int signal_to_pass = 0;
    while (true) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, signal_to_pass) != 0) break;
        signal_to_pass = 0;
        if (waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) break;
        if (!WIFSTOPPED(status)) continue;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // A signal meant for the child.
            signal_to_pass = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), &info) <= 0) {
            out.untraceable = true;
            break;
        }
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY || !detail::ChangesUnder(pid, info, prefix)) continue;
        if (++out.calls == kill_at) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            out.killed = true;
            break;
        }
    }
    if (out.untraceable) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    out.status = status;
    return out;
}

} // namespace test_util

#endif // VORLENT_TEST_UTIL_KILLED_AT_SYSCALL_H
