#include <util/fs_helpers.h>

#include <logging.h>
#include <sync.h>
#include <util/replace_file.h>
#include <util/syserror.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
/** Held directory locks, keyed by the device and inode of their lock file. The
 *  held descriptor keeps that inode in use, so no other file can match an entry:
 *  every spelling of a held directory finds it (and opens no second descriptor),
 *  while a directory removed and made again at the same path, whose new lock
 *  file is a new inode, does not. An entry whose file has lost its name stays
 *  until the process ends; it matches nothing. */
using LockFileId = std::pair<uint64_t, uint64_t>;
Mutex g_dir_locks_mutex;
std::map<LockFileId, std::unique_ptr<fsbridge::FileLock>> g_dir_locks GUARDED_BY(g_dir_locks_mutex);

/** The id of the file at path, if there is one; nothing on disk changes. */
std::optional<LockFileId> ExistingFileId(const fs::path& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return LockFileId{st.st_dev, st.st_ino};
}
} // namespace

util::LockResult util::LockDirectory(const fs::path& directory, const fs::path& lockfile_name, bool probe_only)
{
    std::lock_guard<Mutex> lock(g_dir_locks_mutex);
    const fs::path pathLockFile = directory / lockfile_name;
    if (const auto id = ExistingFileId(pathLockFile); id && g_dir_locks.count(*id)) return LockResult::Success;

    FILE* file = fsbridge::fopen(pathLockFile, "a"); // created if missing, never truncated
    if (file) fclose(file);
    if (!file) return LockResult::WriteFailed;

    auto lock_file = std::make_unique<fsbridge::FileLock>(pathLockFile);
    if (!lock_file->TryLock()) {
        LogMessage(VLLog::Level::Error, "Error while attempting to lock directory %s: %s\n",
                   fs::PathToString(directory), lock_file->GetReason());
        return LockResult::LockFailed;
    }
    if (probe_only) return LockResult::Success;
    // fstat of a descriptor just locked does not fail in practice; without an id
    // the lock could not be found again, so it is not kept.
    const auto id = lock_file->FileId();
    if (!id) return LockResult::LockFailed;
    g_dir_locks.emplace(*id, std::move(lock_file));
    return LockResult::Success;
}

void UnlockDirectory(const fs::path& directory, const fs::path& lockfile_name)
{
    std::lock_guard<Mutex> lock(g_dir_locks_mutex);
    if (const auto id = ExistingFileId(directory / lockfile_name)) g_dir_locks.erase(*id);
}

bool CheckDiskSpace(const fs::path& dir, uint64_t additional_bytes,
                    const std::function<uint64_t(const fs::path&)>& available_space)
{
    constexpr uint64_t min_disk_space = 52428800; // 50 MiB
    return available_space(dir) >= min_disk_space + additional_bytes;
}

bool CheckDiskSpace(const fs::path& dir, uint64_t additional_bytes)
{
    return CheckDiskSpace(dir, additional_bytes, [](const fs::path& p) -> uint64_t { return fs::space(p).available; });
}

uint64_t GetFileSize(const fs::path& path, uint64_t max)
{
    FILE* f = fsbridge::fopen(path, "rb");
    if (f == nullptr) return 0;
    uint64_t total = 0;
    char buffer[4096];
    while (total < max) {
        const size_t n = fread(buffer, 1, std::min<uint64_t>(sizeof(buffer), max - total), f);
        if (n == 0) break;
        total += n;
    }
    fclose(f);
    return total;
}

namespace util {
std::atomic<FileFaultHook> g_file_fault_hook{nullptr};

int AskFileFault(FileOp op, int fd, const char* path)
{
    const FileFaultHook hook{g_file_fault_hook.load(std::memory_order_acquire)};
    return hook ? hook(op, fd, path) : 0;
}

ssize_t WriteFd(int fd, const void* data, size_t size)
{
    if (const int err{AskFileFault(FileOp::Write, fd, nullptr)}) {
        errno = err;
        return -1;
    }
    return ::write(fd, data, size);
}

int SyncFd(int fd)
{
    if (const int err{AskFileFault(FileOp::Sync, fd, nullptr)}) {
        errno = err;
        return -1;
    }
    return ::fsync(fd);
}
} // namespace util

bool FileCommit(FILE* file)
{
    if (fflush(file) != 0) {
        LogMessage(VLLog::Level::Error, "fflush failed: %s\n", SysErrorString(errno));
        return false;
    }
    // Linux has no F_FULLFSYNC; fsync reaches the device on the file systems
    // the node supports.
    if (util::SyncFd(fileno(file)) != 0) {
        LogMessage(VLLog::Level::Error, "fsync failed: %s\n", SysErrorString(errno));
        return false;
    }
    return true;
}

bool DirectoryCommit(const fs::path& dirname)
{
    const int fd = open(dirname.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) return false;
    const bool synced = util::SyncFd(fd) == 0;
    const int err = errno;
    close(fd);
    errno = err;
    return synced;
}

bool TruncateFile(FILE* file, unsigned int length)
{
    const int fd{fileno(file)};
    if (const int err{util::AskFileFault(util::FileOp::Truncate, fd, nullptr)}) {
        errno = err;
        return false;
    }
    return ftruncate(fd, length) == 0;
}

int RaiseFileDescriptorLimit(int nMinFD)
{
    // An unlimited (or very large) soft limit is reported as INT_MAX, so a
    // caller comparing with its minimum sees it as plenty, never as negative.
    const auto clamp = [](rlim_t value) { return value > rlim_t{INT_MAX} ? INT_MAX : static_cast<int>(value); };
    struct rlimit limitFD;
    if (getrlimit(RLIMIT_NOFILE, &limitFD) != -1) {
        if (limitFD.rlim_cur < static_cast<rlim_t>(nMinFD)) {
            limitFD.rlim_cur = nMinFD;
            if (limitFD.rlim_cur > limitFD.rlim_max) limitFD.rlim_cur = limitFD.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limitFD);
            getrlimit(RLIMIT_NOFILE, &limitFD);
        }
        return clamp(limitFD.rlim_cur);
    }
    return nMinFD; // the limit cannot be read: assume it is fine
}

void AllocateFileRange(FILE* file, unsigned int offset, unsigned int length)
{
    const int fd = fileno(file);
    // posix_fallocate reserves the blocks; the ftruncate below then fixes the
    // size even where reserving is not supported.
    (void)posix_fallocate(fd, offset, length);
    (void)ftruncate(fd, static_cast<off_t>(offset) + length);
}

bool RenameOver(fs::path src, fs::path dest)
{
    if (const int err{util::AskFileFault(util::FileOp::Rename, -1, dest.c_str())}) {
        errno = err;
        return false;
    }
    return std::rename(src.c_str(), dest.c_str()) == 0;
}

bool TryCreateDirectories(const fs::path& p)
{
    try {
        if (fs::is_symlink(p) && fs::is_directory(p)) return false;
        return fs::create_directories(p);
    } catch (const fs::filesystem_error&) {
        if (!fs::exists(p) || !fs::is_directory(p)) throw;
    }
    return false; // someone else made it meanwhile
}

bool CreateDirectoriesDurably(const fs::path& p, std::error_code& ec)
{
    ec.clear();
    std::vector<fs::path> missing;
    for (fs::path at{p}; !at.empty(); at = at.parent_path()) {
        std::error_code probe;
        if (fs::exists(at, probe) || probe) break;
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    const bool made{fs::create_directories(p, ec)};
    if (ec) return false;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!DirectoryCommit(it->has_parent_path() ? it->parent_path() : fs::path{"."})) {
            ec.assign(errno ? errno : EIO, std::generic_category());
            return false;
        }
    }
    return made;
}

void RemoveAllDurably(const fs::path& p, std::error_code& ec)
{
    fs::remove_all(p, ec);
    if (!ec && !DirectoryCommit(p.has_parent_path() ? p.parent_path() : fs::path{"."})) ec.assign(errno ? errno : EIO, std::generic_category());
}

std::string PermsToSymbolicString(fs::perms p)
{
    std::string s(9, '-');
    const auto set = [&](size_t i, fs::perms bit, char c) {
        if ((p & bit) != fs::perms::none) s[i] = c;
    };
    set(0, fs::perms::owner_read, 'r');
    set(1, fs::perms::owner_write, 'w');
    set(2, fs::perms::owner_exec, 'x');
    set(3, fs::perms::group_read, 'r');
    set(4, fs::perms::group_write, 'w');
    set(5, fs::perms::group_exec, 'x');
    set(6, fs::perms::others_read, 'r');
    set(7, fs::perms::others_write, 'w');
    set(8, fs::perms::others_exec, 'x');
    return s;
}

std::optional<fs::perms> InterpretPermString(const std::string& s)
{
    if (s == "owner") return fs::perms::owner_read | fs::perms::owner_write;
    if (s == "group") return fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    if (s == "all") {
        return fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    }
    return std::nullopt;
}

std::pair<bool, std::string> ReadBinaryFile(const fs::path& filename, size_t maxsize)
{
    FILE* f = fsbridge::fopen(filename, "rb");
    if (f == nullptr) return {false, ""};
    std::string retval;
    char buffer[128];
    do {
        const size_t n = fread(buffer, 1, std::min(sizeof(buffer), maxsize - retval.size()), f);
        if (ferror(f)) {
            fclose(f);
            return {false, ""};
        }
        retval.append(buffer, buffer + n);
    } while (!feof(f) && retval.size() < maxsize);
    fclose(f);
    return {true, retval};
}

bool WriteBinaryFile(const fs::path& filename, const std::string& data)
{
    // Key files are replaced whole: a crash or a full disk must leave either
    // the old file or the new one, never a truncated key.
    util::ReplaceOptions options;
    options.mode = 0600;
    return !util::ReplaceFile(filename, filename + ".new", MakeByteSpan(data), options);
}
