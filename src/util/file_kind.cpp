#include <util/file_kind.h>

#include <tinyformat.h>
#include <util/syserror.h>

#include <cerrno>
#include <utility>

#include <fcntl.h>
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
} // namespace

FileToRead FileToRead::Open(const fs::path& path)
{
    FileToRead file;
    file.m_path = fs::PathToString(path);
    const int fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (fd < 0) {
        file.m_error = errno;
        // A device without a driver (ENXIO) or a socket (ENXIO too) refuses the open itself:
        // its kind is what the caller is told.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && KindOfMode(st.st_mode) != FileKind::Regular) file.m_wrong_kind = KindOfMode(st.st_mode);
        return file;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        file.m_error = errno;
        ::close(fd);
        return file;
    }
    if (const FileKind kind{KindOfMode(st.st_mode)}; kind != FileKind::Regular) {
        file.m_wrong_kind = kind;
        ::close(fd);
        return file;
    }
    // Reads of a regular file never wait anyway; cleared so that the stream made of it behaves
    // as any other.
    const int flags{::fcntl(fd, F_GETFL)};
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        file.m_error = errno;
        ::close(fd);
        return file;
    }
    file.m_fd = fd;
    file.m_size = static_cast<uint64_t>(st.st_size);
    return file;
}

FileToRead::FileToRead(FileToRead&& other) noexcept
    : m_path{std::move(other.m_path)}, m_fd{std::exchange(other.m_fd, -1)}, m_size{other.m_size}, m_wrong_kind{other.m_wrong_kind}, m_error{other.m_error}
{
}

FileToRead& FileToRead::operator=(FileToRead&& other) noexcept
{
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
    m_fd = -1;
    return stream;
}

std::optional<std::string> DestinationRefusal(const fs::path& path, bool follow_links)
{
    struct stat st {};
    if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
    const FileKind kind{KindOfMode(st.st_mode)};
    if (kind == FileKind::Regular) return std::nullopt;
    errno = kind == FileKind::Directory ? EISDIR : EEXIST;
    return NotRegular(fs::PathToString(path), kind);
}
} // namespace util
