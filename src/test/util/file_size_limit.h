#ifndef VORLENT_TEST_UTIL_FILE_SIZE_LIMIT_H
#define VORLENT_TEST_UTIL_FILE_SIZE_LIMIT_H

#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <util/fs.h>

namespace test_util {
/** Caps the size any file of this process may grow to; with SIGXFSZ ignored a write past it
 *  fails with EFBIG, as on a full disk, instead of ending the process. For a forked child only. */
inline bool LimitFileSize(rlim_t bytes)
{
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{};
    if (getrlimit(RLIMIT_FSIZE, &rl) != 0) return false;
    rl.rlim_cur = bytes;
    return setrlimit(RLIMIT_FSIZE, &rl) == 0;
}

/** Mounts a tmpfs of the given size at dir in a private mount namespace of this process.
 *  Needs root; for a forked child only. */
inline bool MountPrivateTmpfs(const fs::path& dir, size_t bytes)
{
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string opts = "size=" + std::to_string(bytes);
    return mount("tmpfs", fs::PathToString(dir).c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

/** Fills the volume of filler's directory with that file until about keep_free bytes are left. */
inline bool FillVolume(const fs::path& filler, uint64_t keep_free)
{
    struct statvfs st {};
    if (statvfs(fs::PathToString(filler.parent_path()).c_str(), &st) != 0) return false;
    const uint64_t avail = uint64_t{st.f_bavail} * st.f_frsize;
    if (avail <= keep_free) return true;
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, '\0');
    for (uint64_t left = avail - keep_free; left >= block.size(); left -= block.size()) out.write(block.data(), block.size());
    out.flush();
    return true;
}

inline bool LiftFileSizeLimit()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_FSIZE, &rl) != 0) return false;
    rl.rlim_cur = rl.rlim_max;
    return setrlimit(RLIMIT_FSIZE, &rl) == 0;
}

/**
 * Runs body in a forked child whose files may not grow past `bytes` and returns the child's
 * exit code: what body returned, 2 when the limit could not be set, 3 when body threw, -1 when
 * the child did not exit normally. The child ends with _exit, so nothing of the parent's
 * clean-up runs twice.
 */
inline int RunUnderFileSizeLimit(rlim_t bytes, const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int code = 2;
        if (LimitFileSize(bytes)) {
            try {
                code = body();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child threw: %s\n", e.what());
                code = 3;
            } catch (...) {
                code = 3;
            }
        }
        _exit(code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
/** Runs body in a forked child with a tmpfs of `bytes` mounted at dir (filled to the brim first
 *  when `full`); its text comes back through a pipe. Nullopt where no private mount can be made. */
inline std::optional<std::string> OnPrivateTmpfs(const fs::path& dir, size_t bytes, bool full, const std::function<std::string()>& body)
{
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    std::fflush(nullptr);
    const pid_t pid{fork()};
    if (pid == 0) {
        close(fds[0]);
        std::string text{"\x01"};
        if (MountPrivateTmpfs(dir, bytes) && (!full || FillVolume(dir / "filler", 0))) text = body();
        if (write(fds[1], text.data(), text.size()) < 0) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) text.append(buf, n);
    close(fds[0]);
    int wstatus{0};
    waitpid(pid, &wstatus, 0);
    if (text == "\x01") return std::nullopt;
    return text;
}
} // namespace test_util

#endif // VORLENT_TEST_UTIL_FILE_SIZE_LIMIT_H
