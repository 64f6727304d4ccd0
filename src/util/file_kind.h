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

/** For a folder a caller names: one line naming the path and its kind when something other
 *  than a folder is there (links followed: a dangling link counts as nothing there), or the
 *  cause when the name cannot be looked at (a name too long); nothing for a folder or when
 *  nothing is there. */
std::optional<std::string> FolderRefusal(const fs::path& path);

/** Which file a name held when the node made or opened it: a file removed at the end is
 *  removed only while its name still holds the same one. */
struct FileIdentity {
    uint64_t device{0};
    uint64_t inode{0};
    bool operator==(const FileIdentity&) const = default;
};

/** The identity of the regular file at path, links not followed; nothing for any other kind
 *  or when nothing is there. */
std::optional<FileIdentity> RegularFileIdentity(const fs::path& path);

/** What RemoveIfStillMade did. */
enum class RemoveOutcome { Removed, Gone, LeftAlone, Failed };

/** Removes path only while it is still the regular file made (the same device and inode; a
 *  link or anything else put in its place is left). With LeftAlone or Failed, why in *why. */
RemoveOutcome RemoveIfStillMade(const fs::path& path, const FileIdentity& made, std::string* why);

/** A descriptor open to write a regular file the node keeps at a name it is given (a PID file,
 *  a log): made when missing, never opened through a link (a link is refused, so nothing is
 *  written through it and the link stays), and the open never waits for a FIFO's reader. The
 *  kind is that of the opened descriptor; nothing is written or truncated before it is known. */
class FileToWrite
{
public:
    /** append: every write at the end; otherwise the caller truncates as it needs. */
    static FileToWrite Open(const fs::path& path, bool append);

    FileToWrite(FileToWrite&& other) noexcept;
    FileToWrite& operator=(FileToWrite&&) = delete;
    FileToWrite(const FileToWrite&) = delete;
    FileToWrite& operator=(const FileToWrite&) = delete;
    ~FileToWrite();

    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    const FileIdentity& Identity() const { return m_identity; }
    /** When not open: the kind that refused it; nothing when the open failed for another cause,
     *  whose errno is Error(). */
    std::optional<FileKind> WrongKind() const { return m_wrong_kind; }
    int Error() const { return m_error; }
    /** When not open: one line naming the path and its kind or the system's cause. */
    std::string Refusal() const;
    /** The descriptor as a stream ("ab" or "wb"), owned by the caller; null when not open or
     *  when no stream can be made (the descriptor is closed then). */
    std::FILE* ReleaseStream();

private:
    FileToWrite() = default;
    std::string m_path;
    int m_fd{-1};
    bool m_append{false};
    FileIdentity m_identity;
    std::optional<FileKind> m_wrong_kind;
    int m_error{0};
};

/** The whole content of a file named to be read at start-up (a configuration or settings
 *  file), read within a bound. */
struct WholeFile {
    std::optional<std::string> content; //!< when read
    bool missing{false};                //!< nothing at the name (a dangling link included)
    int error{0};                       //!< errno of a failed open, 0 for a refusal by kind or size
    std::string refusal;                //!< otherwise: one line naming the path and why
};

struct WholeFileOptions {
    uint64_t max_bytes{0};
    /** A FIFO with a writer (a shell's process substitution) is read to its end; one with no
     *  writer is refused at once, never waited on. */
    bool fifo{false};
    /** Without: a link is refused (for a file the node also replaces, which would replace the
     *  link rather than write its target). */
    bool follow_links{true};
};

WholeFile ReadWholeFile(const fs::path& path, const WholeFileOptions& options);
} // namespace util

#endif // VORLENT_UTIL_FILE_KIND_H
