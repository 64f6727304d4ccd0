/*
 * Forwards path operations to the standard library, opens stdio streams and holds advisory file
 * locks. A lock object opens its file once, in the constructor, and locking, identification and
 * release all work on that one descriptor. A failed open does not throw: it leaves the descriptor
 * at -1 and the error text in reason, which later calls respect.
 */
#include <util/fs.h>

#include <util/syserror.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs {

std::string quoted(const path& p)
{
    const std::string text = p.ToUtf8String();
    std::string result;
    result.reserve(text.size() + 2);
    result += '"';
    for (char c : text) {
        // The text a"b&c comes out as "a&"b&&c", outer quotes included.
        if (c == '"' || c == '&') result += '&';
        result += c;
    }
    result += '"';
    return result;
}

bool create_directories(const path& p)
{
    return std::filesystem::create_directories(p);
}

bool create_directories(const path& p, std::error_code& ec) noexcept
{
    return std::filesystem::create_directories(p, ec);
}

path absolute(const path& p) { return std::filesystem::absolute(p); }
path canonical(const path& p) { return std::filesystem::canonical(p); }
path canonical(const path& p, std::error_code& ec) { return std::filesystem::canonical(p, ec); }

} // namespace fs

namespace fsbridge {

FILE* fopen(const fs::path& p, const char* mode)
{
    // "e" asks glibc for O_CLOEXEC: notify commands and helper processes must
    // inherit none of our files.
    std::string m(mode);
    if (m.find('e') == std::string::npos) m += 'e';
    return ::fopen(p.c_str(), m.c_str());
}

fs::path AbsPathJoin(const fs::path& base, const fs::path& path)
{
    assert(base.is_absolute());
    // An empty right side would add a trailing slash, /data/ for /data. An absolute path replaces
    // base: /data joined with /x gives /x.
    return path.empty() ? base : base / path;
}

FileLock::FileLock(const fs::path& file)
{
    // Without O_CREAT a missing file is an error; a write lock needs a descriptor open for
    // writing.
    fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd == -1) reason = SysErrorString(errno);
}

FileLock::~FileLock()
{
    if (fd != -1) close(fd);
}

bool FileLock::TryLock()
{
    if (fd == -1) return false;
    struct flock lock;
    std::memset(&lock, 0, sizeof(lock));
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // Length 0 from start 0 covers the whole file, however far it grows.
    lock.l_len = 0;
    lock.l_pid = 0; // required for open-file-description locks
    if (fcntl(fd, F_OFD_SETLK, &lock) == -1) {
        reason = SysErrorString(errno);
        return false;
    }
    return true;
}

std::optional<std::pair<uint64_t, uint64_t>> FileLock::FileId() const
{
    struct stat st;
    if (fd == -1 || fstat(fd, &st) != 0) return std::nullopt;
    return std::pair<uint64_t, uint64_t>{st.st_dev, st.st_ino};
}

std::string get_filesystem_error_message(const fs::filesystem_error& e)
{
    return e.what();
}

} // namespace fsbridge
