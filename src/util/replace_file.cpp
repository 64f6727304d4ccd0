#include <util/replace_file.h>

#include <streams.h>
#include <tinyformat.h>
#include <util/file_kind.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>

#include <cerrno>
#include <exception>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace util {

std::function<void(ReplaceStep, const fs::path&)> g_replace_file_hook;

namespace {
ReplaceError Failure(ReplaceStep step, int error, const std::string& what)
{
    return ReplaceError{step, error, error != 0 ? strprintf("%s: %s", what, SysErrorString(error)) : what};
}

void Reached(ReplaceStep step, const fs::path& tmp_path)
{
    if (g_replace_file_hook) g_replace_file_hook(step, tmp_path);
}

FILE* OpenTemporary(const fs::path& tmp_path, const ReplaceOptions& options)
{
    if (options.only_over_regular && !options.open) {
        // Never truncated through a link, and a FIFO or a device in the way is refused by the
        // kind of what opened (the open waits for no reader).
        const int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (options.exclusive ? O_EXCL : 0),
                              options.mode.value_or(0666));
        if (fd == -1) return nullptr;
        struct stat st {};
        int err{0};
        if (::fstat(fd, &st) != 0) {
            err = errno;
        } else if (!S_ISREG(st.st_mode)) {
            err = S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
        } else if (::ftruncate(fd, 0) != 0 || (options.mode && fchmod(fd, *options.mode) != 0) || ::fcntl(fd, F_SETFL, 0) != 0) {
            err = errno;
        }
        if (err != 0) {
            ::close(fd);
            errno = err;
            return nullptr;
        }
        FILE* file = fdopen(fd, "wb");
        if (file == nullptr) {
            err = errno;
            ::close(fd);
            errno = err;
        }
        return file;
    }
    if (options.open) return options.open(tmp_path, options.exclusive ? "wbx" : "wb");
    if (!options.mode) return fsbridge::fopen(tmp_path, options.exclusive ? "wbx" : "wb");
    const int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (options.exclusive ? O_EXCL : O_TRUNC), *options.mode);
    if (fd == -1) return nullptr;
    // A file left from an earlier run keeps its old mode through O_TRUNC.
    if (fchmod(fd, *options.mode) != 0) {
        const int err = errno;
        ::close(fd);
        (void)::unlink(tmp_path.c_str());
        errno = err;
        return nullptr;
    }
    FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        const int err = errno;
        ::close(fd);
        (void)::unlink(tmp_path.c_str());
        errno = err;
    }
    return file;
}

/** The steps after the open, up to the rename; the caller closes and removes the file on failure.
 *  Each failure takes errno before anything else can change it. */
std::optional<ReplaceError> WriteAndMove(AutoFile& file, FILE* raw, const fs::path& path, const fs::path& tmp_path,
                                         const FileWriter& write, const ReplaceOptions& options)
{
    const std::string tmp_text = fs::PathToString(tmp_path);
    errno = 0;
    try {
        write(file);
    } catch (const std::exception& e) {
        const int err = errno;
        return Failure(ReplaceStep::Write, err, strprintf("Failed to write %s (%s)", tmp_text, e.what()));
    }
    if (file.IsError()) {
        const int err = errno;
        return Failure(ReplaceStep::Write, err, strprintf("Failed to write %s", tmp_text));
    }
    Reached(ReplaceStep::Write, tmp_path);
    if (options.sync) {
        if (std::fflush(raw) != 0 || util::SyncFd(fileno(raw)) != 0) {
            const int err = errno;
            return Failure(ReplaceStep::Sync, err, strprintf("Failed to sync %s", tmp_text));
        }
        Reached(ReplaceStep::Sync, tmp_path);
    }
    // Unsynced, the stream's buffer reaches the file only now: a failed close is a cut file.
    if (file.fclose() != 0) {
        const int err = errno;
        return Failure(ReplaceStep::Close, err, strprintf("Failed to close %s", tmp_text));
    }
    Reached(ReplaceStep::Close, tmp_path);
    if (options.only_over_regular) {
        if (auto refusal = DestinationRefusal(path, /*follow_links=*/false)) {
            return Failure(ReplaceStep::Rename, 0, *refusal);
        }
    }
    if (!RenameOver(tmp_path, path)) {
        const int err = errno;
        return Failure(ReplaceStep::Rename, err, strprintf("Failed to rename %s to %s", tmp_text, fs::PathToString(path)));
    }
    Reached(ReplaceStep::Rename, tmp_path);
    return std::nullopt;
}
} // namespace

std::optional<ReplaceError> ReplaceFile(const fs::path& path, const fs::path& tmp_path, const FileWriter& write,
                                        const ReplaceOptions& options)
{
    FILE* raw = OpenTemporary(tmp_path, options);
    if (raw == nullptr) {
        // Nothing was created: whatever holds the name stays.
        const int err = errno;
        return Failure(ReplaceStep::Open, err, strprintf("Failed to create %s", fs::PathToString(tmp_path)));
    }
    AutoFile file{raw};
    Reached(ReplaceStep::Open, tmp_path);
    if (auto error = WriteAndMove(file, raw, path, tmp_path, write, options)) {
        file.fclose();
        if (::unlink(tmp_path.c_str()) != 0 && errno != ENOENT) {
            const int err = errno;
            error->message += strprintf("; failed to remove %s: %s", fs::PathToString(tmp_path), SysErrorString(err));
        }
        return error;
    }
    if (!options.sync) return std::nullopt;
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // The rename is done: a failure here leaves the new file, whose entry may not yet be
    // on the disk, and the caller learns that the replace is not durable.
    if (!DirectoryCommit(dir)) {
        const int err = errno;
        return Failure(ReplaceStep::SyncDirectory, err, strprintf("Failed to sync directory %s", fs::PathToString(dir)));
    }
    Reached(ReplaceStep::SyncDirectory, tmp_path);
    return std::nullopt;
}

std::optional<ReplaceError> ReplaceFile(const fs::path& path, const fs::path& tmp_path, Span<const std::byte> data,
                                        const ReplaceOptions& options)
{
    return ReplaceFile(path, tmp_path, [data](AutoFile& file) { file.write(data); }, options);
}

bool RenameNoReplace(const fs::path& src, const fs::path& dest)
{
    if (const int err{AskFileFault(FileOp::Rename, -1, dest.c_str())}) {
        errno = err;
        return false;
    }
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    return ::link(src.c_str(), dest.c_str()) == 0 && ::unlink(src.c_str()) == 0;
}

} // namespace util
