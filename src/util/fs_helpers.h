#ifndef VORLENT_UTIL_FS_HELPERS_H
#define VORLENT_UTIL_FS_HELPERS_H

#include <util/fs.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <sys/types.h>

namespace util {
enum class LockResult {
    Success,
    WriteFailed, //!< the lock file could not be created or opened
    LockFailed,  //!< another process holds the lock, or it could not be taken
};

/** Lock directory/lockfile_name for the life of the process (or, with
 *  probe_only, learn whether that is possible now). Locks this process holds
 *  are answered from a table keyed by the lock file's device and inode, so any
 *  spelling of a held directory answers Success without touching the lock, and
 *  a directory made again where a locked one was removed is locked afresh. */
[[nodiscard]] LockResult LockDirectory(const fs::path& directory, const fs::path& lockfile_name,
                                       bool probe_only = false);
} // namespace util

/** Release a lock taken by LockDirectory, under any spelling of the directory. */
void UnlockDirectory(const fs::path& directory, const fs::path& lockfile_name);

/** Whether the volume of dir has 50 MiB plus additional_bytes free. Throws
 *  fs::filesystem_error when the volume cannot be examined. */
bool CheckDiskSpace(const fs::path& dir, uint64_t additional_bytes = 0);
/** The same with the free-space query supplied by the caller. */
bool CheckDiskSpace(const fs::path& dir, uint64_t additional_bytes,
                    const std::function<uint64_t(const fs::path&)>& available_space);

/** min(file size, max): the bytes that could be read, 0 when it cannot be opened. */
uint64_t GetFileSize(const fs::path& path, uint64_t max = std::numeric_limits<uint64_t>::max());

namespace util {
/** The storage operations the file-fault hook is asked about. */
enum class FileOp { Write, Sync, Truncate, Rename };
/** Test seam, null in production: when set, the writes, syncs, truncates and renames below (and
 *  WriteFd, SyncFd) ask it first, with the descriptor (or -1) and the path (or nullptr; a
 *  descriptor's file is the one the system names). A nonzero answer is the errno the call then
 *  fails with, on the same path as a failure of the system call. */
using FileFaultHook = int (*)(FileOp op, int fd, const char* path);
extern std::atomic<FileFaultHook> g_file_fault_hook;
/** The hook's answer for op (0: go on; also when no hook is set). */
int AskFileFault(FileOp op, int fd, const char* path);
/** ::write and ::fsync, asking the file-fault hook first: -1 with errno set when it refuses. */
ssize_t WriteFd(int fd, const void* data, size_t size);
int SyncFd(int fd);
} // namespace util

/** Flush the stream and force the file to disk; false (logged) on failure. */
bool FileCommit(FILE* file);
/** Make renames and new files in the directory durable; false (errno set) when the
 *  directory cannot be opened or synced. */
[[nodiscard]] bool DirectoryCommit(const fs::path& dirname);
bool TruncateFile(FILE* file, unsigned int length);
/** Raise the soft open-file limit towards nMinFD; the limit now in force. */
int RaiseFileDescriptorLimit(int nMinFD);
/** Reserve disk space for length bytes after offset (the current size) and
 *  extend the file to offset + length. */
void AllocateFileRange(FILE* file, unsigned int offset, unsigned int length);
/** Rename src to dest, replacing dest atomically; false with errno set on failure. Never
 *  throws. A file replaced by new content goes through util::ReplaceFile, which calls this. */
[[nodiscard]] bool RenameOver(fs::path src, fs::path dest);
/** Create p and missing parents: true when the leaf was made, false when it
 *  already was a directory (or a link to one); other failures throw. */
bool TryCreateDirectories(const fs::path& p);
/** Create p and missing parents, syncing the directory that holds each one made (outermost
 *  first), so that its name outlives a power cut: true when the leaf was made. Never throws:
 *  ec is set when a directory cannot be made or synced. */
bool CreateDirectoriesDurably(const fs::path& p, std::error_code& ec);
/** Remove p with all it holds and sync the directory that held it; never throws: ec is set when
 *  it cannot be removed or that directory cannot be synced. */
void RemoveAllDurably(const fs::path& p, std::error_code& ec);

/** The rwxrwxrwx form of the permission bits. */
std::string PermsToSymbolicString(fs::perms p);
/** "owner", "group" or "all" as permissions; nothing for any other text. */
std::optional<fs::perms> InterpretPermString(const std::string& s);

/** Up to maxsize bytes of the file; false with nothing on an open or read error. */
std::pair<bool, std::string> ReadBinaryFile(const fs::path& filename,
                                            size_t maxsize = std::numeric_limits<size_t>::max());
/** Replace the file with data through util::ReplaceFile: written to <file>.new with
 *  mode 0600, synced, renamed over it, the directory synced. False, with the old file
 *  untouched and no .new left behind, on any failure. */
bool WriteBinaryFile(const fs::path& filename, const std::string& data);

#endif // VORLENT_UTIL_FS_HELPERS_H
