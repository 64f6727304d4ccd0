#ifndef VORLENT_UTIL_FS_H
#define VORLENT_UTIL_FS_H

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

/** The system's path type and file-system calls. The native form of a path is
 *  its UTF-8 byte string, so text and paths convert by copying bytes. */
namespace fs {

using namespace std::filesystem;

class path : public std::filesystem::path
{
public:
    using std::filesystem::path::path;
    path(const std::filesystem::path& p) : std::filesystem::path(p) {}
    path(std::filesystem::path&& p) noexcept : std::filesystem::path(std::move(p)) {}

    path& operator/=(const path& p)
    {
        std::filesystem::path::operator/=(p);
        return *this;
    }
    /** The path's text, byte for byte. */
    std::string ToUtf8String() const { return std::filesystem::path::string(); }
    std::string utf8string() const { return ToUtf8String(); }

    path filename() const { return std::filesystem::path::filename(); }
    path parent_path() const { return std::filesystem::path::parent_path(); }
    path lexically_normal() const { return std::filesystem::path::lexically_normal(); }

    friend path operator/(path lhs, const path& rhs)
    {
        lhs /= rhs;
        return lhs;
    }
    /** Plain suffix append, without a separator (".new", ".tmp"). */
    friend path operator+(path lhs, std::string_view suffix)
    {
        lhs += suffix;
        return lhs;
    }
};

inline std::string PathToString(const path& p) { return p.ToUtf8String(); }
inline path PathFromString(const std::string& text) { return path(text); }

/** The path's text in double quotes, with '"' and '&' escaped by '&', for
 *  messages. */
std::string quoted(const path& p);

/** Create the directory and any missing parents; true when the leaf was made. */
bool create_directories(const path& p);
bool create_directories(const path& p, std::error_code& ec) noexcept;

path absolute(const path& p);
path canonical(const path& p);
path canonical(const path& p, std::error_code& ec);

} // namespace fs

namespace fsbridge {

/** fopen on the path's text. The descriptor is always close-on-exec. */
FILE* fopen(const fs::path& p, const char* mode);

/** base joined with path, or base when path is empty; base must be absolute. */
fs::path AbsPathJoin(const fs::path& base, const fs::path& path);

/** An exclusive advisory lock on one existing file. The lock belongs to this
 *  object's open file description (not to the process), so a second FileLock
 *  on the same file fails and closing another descriptor of the file never
 *  drops it. Destroying the object releases the lock. */
class FileLock
{
public:
    FileLock() = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    explicit FileLock(const fs::path& file);
    ~FileLock();

    /** Take the lock without waiting; false (with GetReason) when refused. */
    bool TryLock();
    /** Device and inode of the open file; nothing when it could not be opened.
     *  No other file can take them while this object keeps the file open. */
    std::optional<std::pair<uint64_t, uint64_t>> FileId() const;
    const std::string& GetReason() const { return reason; }

private:
    std::string reason;
    int fd{-1};
};

std::string get_filesystem_error_message(const fs::filesystem_error& e);

} // namespace fsbridge

#endif // VORLENT_UTIL_FS_H
