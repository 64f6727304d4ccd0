#ifndef VORLENT_UTIL_FILE_KIND_H
#define VORLENT_UTIL_FILE_KIND_H

#include <util/fs.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

/** The kind of file a path names, for the files a caller names to a command: a file to read must
 *  be a regular file, and a write may replace nothing but a regular file. The wallet's copies and
 *  the commands of both the node and the wallet share these. */
namespace util {
enum class FileKind { Regular, Directory, Link, Fifo, CharDevice, BlockDevice, Socket, Other };

/** "a regular file", "a folder", "a link", "a FIFO", "a character device", "a block device", "a socket",
 *  "a file of another kind". */
std::string_view FileKindText(FileKind kind);
FileKind KindOfMode(mode_t mode);

/** A descriptor open to read a regular file, with the file's size as it was when opened: a read
 *  of a file a caller names stops there, so a file that grows meanwhile ends. Closed when this
 *  goes. */
class FileToRead
{
public:
    /** Opens path, links followed. The open does not wait for a writer of a FIFO (O_NONBLOCK
     *  until the kind is known), and the kind is that of the opened descriptor, so a file
     *  replaced between a look and the open cannot slip through. */
    static FileToRead Open(const fs::path& path);

    FileToRead(FileToRead&& other) noexcept;
    FileToRead& operator=(FileToRead&& other) noexcept;
    FileToRead(const FileToRead&) = delete;
    FileToRead& operator=(const FileToRead&) = delete;
    ~FileToRead();

    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    uint64_t Size() const { return m_size; }
    /** When not open: the kind that refused it; nothing when the open failed for another cause
     *  (missing, a dangling link, not permitted, a name too long), whose errno is Error(). */
    std::optional<FileKind> WrongKind() const { return m_wrong_kind; }
    int Error() const { return m_error; }
    /** When not open: one line naming the path and its kind or the system's cause. */
    std::string Refusal() const;
    /** The descriptor as a stream for reading ("rb"), owned by the caller; null when not open or
     *  when no stream can be made (the descriptor is closed then). */
    std::FILE* ReleaseStream();

private:
    FileToRead() = default;
    std::string m_path;
    int m_fd{-1};
    uint64_t m_size{0};
    std::optional<FileKind> m_wrong_kind;
    int m_error{0};
};

/** Nothing when a write at path replaces at most a regular file: nothing is there (a dangling
 *  link followed: its target is made), or a regular file is (with follow_links, links followed;
 *  without, a link is refused too), or the path cannot be looked at (a name too long: the write
 *  then fails with the system's cause). Otherwise one line naming the path and its kind, with
 *  errno set (EISDIR for a folder, else EEXIST). */
std::optional<std::string> DestinationRefusal(const fs::path& path, bool follow_links = true);
} // namespace util

#endif // VORLENT_UTIL_FILE_KIND_H
