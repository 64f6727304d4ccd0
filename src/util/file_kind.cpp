/*
 * Opens, reads, checks and removes files by name while making sure of the kind of file behind the
 * name. A look by path serves to refuse early or to explain a failed open; the decision to keep a
 * descriptor rests on fstat of that descriptor, since a name can change hands between two calls.
 * Opens use O_NONBLOCK so that a FIFO cannot stall them, and KeepIfRegular clears the flag for the
 * two descriptor classes. Those classes own their descriptor until ReleaseStream hands it over,
 * with -1 meaning that none is held.
 */
#include <util/file_kind.h>

#include <tinyformat.h>
#include <util/syserror.h>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace util {
std::string_view FileKindText(FileKind kind)
{
    switch (kind) {
    case FileKind::Regular: return "a regular file";
    case FileKind::Directory: return "a folder";
    case FileKind::Link: return "a link";
    case FileKind::Fifo: return "a FIFO";
    case FileKind::CharDevice: return "a character device";
    case FileKind::BlockDevice: return "a block device";
    case FileKind::Socket: return "a socket";
    case FileKind::Other: break;
    }
    return "a file of another kind";
}

// Link can result only from a mode that lstat filled in; stat follows links and reports the
// target's kind.
FileKind KindOfMode(mode_t mode)
{
    if (S_ISREG(mode)) return FileKind::Regular;
    if (S_ISDIR(mode)) return FileKind::Directory;
    if (S_ISLNK(mode)) return FileKind::Link;
    if (S_ISFIFO(mode)) return FileKind::Fifo;
    if (S_ISCHR(mode)) return FileKind::CharDevice;
    if (S_ISBLK(mode)) return FileKind::BlockDevice;
    if (S_ISSOCK(mode)) return FileKind::Socket;
    return FileKind::Other;
}

namespace {
std::string NotRegular(const std::string& path, FileKind kind)
{
    return strprintf("%s is %s, not a regular file", path, FileKindText(kind));
}

/** fd, opened with O_NONBLOCK, when it is a regular file (then made blocking again, so that a
 *  stream made of it behaves as any other; st is its status); otherwise it is closed and -1
 *  returned, with the kind or the errno said. */
int KeepIfRegular(int fd, struct stat& st, std::optional<FileKind>& wrong_kind, int& error)
{
    // fstat describes the file actually opened, whatever the path names by now.
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (const FileKind kind{KindOfMode(st.st_mode)}; kind != FileKind::Regular) {
        wrong_kind = kind;
    } else if (const int flags{::fcntl(fd, F_GETFL)}; flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = errno;
    } else {
        // Only O_NONBLOCK was cleared; the other status flags, O_APPEND among them, stay as they
        // were.
        return fd;
    }
    ::close(fd);
    // The errno was copied out before the close, which may overwrite it.
    return -1;
}
} // namespace

FileToRead FileToRead::Open(const fs::path& path)
{
    FileToRead file;
    file.m_path = fs::PathToString(path);
    const int fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (fd < 0) {
        // Saved before the stat below, which may change errno. That stat follows links, as the
        // open did.
        file.m_error = errno;
        // A device without a driver (ENXIO) or a socket (ENXIO too) refuses the open itself:
        // its kind is what the caller is told.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && KindOfMode(st.st_mode) != FileKind::Regular) file.m_wrong_kind = KindOfMode(st.st_mode);
        return file;
    }
    struct stat st {};
    // st is filled in by KeepIfRegular, so the size belongs to the opened file. On a refusal m_fd
    // becomes -1 and the size stays 0.
    if ((file.m_fd = KeepIfRegular(fd, st, file.m_wrong_kind, file.m_error)) >= 0) file.m_size = static_cast<uint64_t>(st.st_size);
    return file;
}

// The source is left with -1, so just one of the two destructors closes the descriptor.
FileToRead::FileToRead(FileToRead&& other) noexcept
    : m_path{std::move(other.m_path)}, m_fd{std::exchange(other.m_fd, -1)}, m_size{other.m_size}, m_wrong_kind{other.m_wrong_kind}, m_error{other.m_error}
{
}

FileToRead& FileToRead::operator=(FileToRead&& other) noexcept
{
    // Without this test, assigning an object to itself would close the descriptor and then keep
    // its stale number.
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_path = std::move(other.m_path);
        m_fd = std::exchange(other.m_fd, -1);
        m_size = other.m_size;
        m_wrong_kind = other.m_wrong_kind;
        m_error = other.m_error;
    }
    return *this;
}

FileToRead::~FileToRead()
{
    if (m_fd >= 0) ::close(m_fd);
}

std::string FileToRead::Refusal() const
{
    // The kind goes first because a failed open can set both a kind and an errno, and the kind
    // tells the user more.
    if (m_wrong_kind) return NotRegular(m_path, *m_wrong_kind);
    return strprintf("%s cannot be opened: %s", m_path, SysErrorString(m_error));
}

std::FILE* FileToRead::ReleaseStream()
{
    if (m_fd < 0) return nullptr;
    std::FILE* stream{::fdopen(m_fd, "rb")};
    if (!stream) {
        m_error = errno;
        ::close(m_fd);
    }
    // After success the stream owns the descriptor, and after failure it is closed; keeping the
    // number here would make the destructor close it a second time. A second call returns null.
    m_fd = -1;
    return stream;
}

std::optional<std::string> DestinationRefusal(const fs::path& path, bool follow_links)
{
    struct stat st {};
    // A dangling link shows the difference: stat fails, so there is no objection, while lstat
    // finds the link itself and it is refused below.
    if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
    const FileKind kind{KindOfMode(st.st_mode)};
    if (kind == FileKind::Regular) return std::nullopt;
    errno = kind == FileKind::Directory ? EISDIR : EEXIST;
    return NotRegular(fs::PathToString(path), kind);
}

std::optional<std::string> FolderRefusal(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // ENOTDIR means that a leading part of the path is not a folder, so nothing can exist at
        // the full name.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return strprintf("%s cannot be looked at: %s", fs::PathToString(path), SysErrorString(errno));
    }
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return strprintf("%s is %s, not a folder", fs::PathToString(path), FileKindText(KindOfMode(st.st_mode)));
}

std::optional<FileIdentity> RegularFileIdentity(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Inode numbers are unique only within one file system, so the device is needed as well.
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

RemoveOutcome RemoveIfStillMade(const fs::path& path, const FileIdentity& made, std::string* why)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return RemoveOutcome::Gone;
        if (why) *why = SysErrorString(errno);
        return RemoveOutcome::Failed;
    }
    const FileIdentity now{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    // If the file made was device 1, inode 50 and another was renamed over it with inode 51, the
    // kind still matches but the identity does not, and the new file stays.
    if (!S_ISREG(st.st_mode) || now != made) {
        if (why) {
            *why = S_ISREG(st.st_mode) ? std::string{"it is no longer the file this process made"}
                                       : strprintf("it is now %s, not the file this process made", FileKindText(KindOfMode(st.st_mode)));
        }
        return RemoveOutcome::LeftAlone;
    }
    if (::unlink(path.c_str()) != 0) {
        // The name can vanish between the lstat and the unlink; that counts as Gone, just as if
        // the first look had missed it.
        if (errno == ENOENT) return RemoveOutcome::Gone;
        if (why) *why = SysErrorString(errno);
        return RemoveOutcome::Failed;
    }
    return RemoveOutcome::Removed;
}

namespace {
/** The kind at path (links followed or not) when it is there and of another kind than a
 *  regular file; the kinds `also` names pass too. */
std::optional<FileKind> OtherKindAt(const fs::path& path, bool follow_links, std::optional<FileKind> also = std::nullopt)
{
    struct stat st {};
    if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
    const FileKind kind{KindOfMode(st.st_mode)};
    // An empty `also` equals no kind, so by default only a regular file passes.
    if (kind == FileKind::Regular || kind == also) return std::nullopt;
    return kind;
}
} // namespace

FileToWrite FileToWrite::Open(const fs::path& path, bool append)
{
    FileToWrite file;
    file.m_path = fs::PathToString(path);
    file.m_append = append;
    // Looked at first, so that a device is never even opened (some act on an open); then the
    // kind of the opened descriptor decides, whatever took the name meanwhile.
    if ((file.m_wrong_kind = OtherKindAt(path, /*follow_links=*/false))) return file;
    // Without O_EXCL an existing file is opened as it is, and without O_TRUNC its content survives
    // until the caller decides. The mode 0666 is narrowed by the process's umask.
    const int fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0), 0666)};
    if (fd < 0) {
        file.m_error = errno;
        // A link fails the open with ELOOP and a FIFO without a reader with ENXIO; this second
        // look lets Refusal name the kind instead of that errno.
        file.m_wrong_kind = OtherKindAt(path, /*follow_links=*/false);
        return file;
    }
    struct stat st {};
    if ((file.m_fd = KeepIfRegular(fd, st, file.m_wrong_kind, file.m_error)) >= 0) {
        // Taken from the descriptor, so it identifies the file being written even if the name has
        // since moved to another.
        file.m_identity = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    }
    return file;
}

FileToWrite::FileToWrite(FileToWrite&& other) noexcept
    : m_path{std::move(other.m_path)}, m_fd{std::exchange(other.m_fd, -1)}, m_append{other.m_append}, m_identity{other.m_identity},
      m_wrong_kind{other.m_wrong_kind}, m_error{other.m_error}
{
}

FileToWrite::~FileToWrite()
{
    if (m_fd >= 0) ::close(m_fd);
}

std::string FileToWrite::Refusal() const
{
    if (m_wrong_kind) return NotRegular(m_path, *m_wrong_kind);
    return strprintf("%s cannot be opened for writing: %s", m_path, SysErrorString(m_error));
}

std::FILE* FileToWrite::ReleaseStream()
{
    if (m_fd < 0) return nullptr;
    // Unlike fopen, fdopen with "wb" does not truncate the file.
    std::FILE* stream{::fdopen(m_fd, m_append ? "ab" : "wb")};
    if (!stream) {
        m_error = errno;
        ::close(m_fd);
    }
    m_fd = -1;
    return stream;
}

// Checks the kind by path, opens, checks the kind again on the descriptor, then reads in chunks up
// to max_bytes. The descriptor stays non-blocking throughout, which is what lets the loop tell a
// FIFO with a silent writer from one with no writer.
WholeFile ReadWholeFile(const fs::path& path, const WholeFileOptions& options)
{
    WholeFile result;
    const std::string text{fs::PathToString(path)};
    const auto refuse = [&](FileKind kind) {
        result.refusal = NotRegular(text, kind);
        return result;
    };
    const std::optional<FileKind> also{options.fifo ? std::optional<FileKind>{FileKind::Fifo} : std::nullopt};
    if (!options.follow_links) {
        // This look sees a link itself; the next one follows links and sees what they lead to.
        if (const auto kind{OtherKindAt(path, /*follow_links=*/false, also)}) return refuse(*kind);
    }
    if (const auto kind{OtherKindAt(path, /*follow_links=*/true, also)}) return refuse(*kind);
    const int fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (options.follow_links ? 0 : O_NOFOLLOW))};
    if (fd < 0) {
        result.error = errno;
        if (result.error == ENOENT) {
            // The refusal stays empty here, so a caller can treat an absent file differently from
            // an unreadable one.
            result.missing = true;
            return result;
        }
        if (const auto kind{OtherKindAt(path, options.follow_links, also)}) return refuse(*kind);
        if (result.error == ELOOP && !options.follow_links) return refuse(FileKind::Link);
        result.refusal = strprintf("%s cannot be opened: %s", text, SysErrorString(result.error));
        return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        result.error = errno;
        ::close(fd);
        result.refusal = strprintf("%s cannot be looked at: %s", text, SysErrorString(result.error));
        return result;
    }
    const FileKind kind{KindOfMode(st.st_mode)};
    if (kind != FileKind::Regular && kind != also) {
        ::close(fd);
        return refuse(kind);
    }
    std::string content;
    // The size is only a hint to avoid regrowing the string; the limit is enforced on the bytes
    // actually read, as the file may grow.
    if (kind == FileKind::Regular && static_cast<uint64_t>(st.st_size) <= options.max_bytes) content.reserve(static_cast<size_t>(st.st_size));
    char chunk[65536];
    bool first{true};
    while (true) {
        const ssize_t got{::read(fd, chunk, sizeof(chunk))};
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN && kind == FileKind::Fifo) {
                // A writer is there but has written nothing yet: wait for it, as a shell's
                // process substitution asks. A signal that ends the process ends the wait.
                pollfd wait{fd, POLLIN, 0};
                // The wait has no time limit. Clearing `first` means that a writer which then
                // closes without writing gives empty content, not the "no writer" refusal.
                if (::poll(&wait, 1, -1) >= 0 || errno == EINTR) {
                    first = false;
                    continue;
                }
            }
            result.error = errno;
            ::close(fd);
            result.refusal = strprintf("%s cannot be read: %s", text, SysErrorString(result.error));
            return result;
        }
        if (got == 0) {
            // A non-blocking read of a FIFO returns 0 when no writer has it open, but EAGAIN when
            // one does and has sent nothing.
            if (first && kind == FileKind::Fifo) {
                ::close(fd);
                result.refusal = strprintf("%s is a FIFO with no writer", text);
                return result;
            }
            break;
        }
        first = false;
        // Checked before appending, so content never exceeds the limit. With max_bytes 100000,
        // reads of 65536 and 34465 bytes total 100001 and are refused; exactly 100000 passes.
        if (content.size() + static_cast<size_t>(got) > options.max_bytes) {
            ::close(fd);
            result.refusal = strprintf("%s is longer than %u bytes, the most read of it", text, options.max_bytes);
            return result;
        }
        content.append(chunk, static_cast<size_t>(got));
    }
    ::close(fd);
    // Set only after end of file, so partial data is never handed out. An empty file yields an
    // empty string, which still counts as read.
    result.content = std::move(content);
    return result;
}
} // namespace util
