#ifndef VORLENT_UTIL_REPLACE_FILE_H
#define VORLENT_UTIL_REPLACE_FILE_H

#include <span.h>
#include <util/fs.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

class AutoFile;

namespace util {

/** The steps of a whole-file replace, in the order they run. */
enum class ReplaceStep {
    Open,          //!< create the temporary file
    Write,         //!< the caller's writer
    Sync,          //!< flush the stream and force the file to the disk
    Close,         //!< close the temporary file
    Rename,        //!< rename the temporary file over the final one
    SyncDirectory, //!< force the rename to the disk
};

struct ReplaceError {
    ReplaceStep step;
    int error;           //!< errno of the failed call; 0 where the writer failed without one
    std::string message; //!< one line naming the path and the cause
};

struct ReplaceOptions {
    /** Without it nothing is forced to the disk (neither the file nor the directory): for
     *  files that readers must see whole but that need not survive a crash (the RPC cookie,
     *  written anew at every start), and for tests and fuzzing. */
    bool sync{true};
    /** Fail the open when the temporary name exists (the caller then draws another name)
     *  instead of truncating what is there. */
    bool exclusive{false};
    /** Permission bits set on the new file whatever the umask (key files); none: the usual
     *  0666 less the umask. */
    std::optional<unsigned> mode;
    /** For a file at a name the caller was given (a cookie, a settings file): the replace never
     *  writes into, nor renames over, anything but a regular file or nothing (a link, a
     *  folder, a FIFO or a device at the temporary or the final name is refused and left). */
    bool only_over_regular{false};
    /** Opens the temporary file for writing; empty: fsbridge::fopen. */
    std::function<FILE*(const fs::path&, const char*)> open;
};

/** Writes the whole content of a file. It may throw (a failed stream write does); the
 *  temporary file is then removed as on any other failure. */
using FileWriter = std::function<void(AutoFile&)>;

/**
 * Replace the file at path whole: tmp_path (which must be in the same directory) is
 * created, written by write, synced and closed, renamed over path, and the directory is
 * synced. Readers and a crash see the old file or the new one, never a part. Nothing on
 * success; on failure the first failed step, and then the temporary file is gone (when
 * it was created here) and the old file untouched, unless only the directory sync failed:
 * the new file is in place then but may not survive a crash.
 */
[[nodiscard]] std::optional<ReplaceError> ReplaceFile(const fs::path& path, const fs::path& tmp_path,
                                                      const FileWriter& write, const ReplaceOptions& options = {});
/** The same with the content in memory. */
[[nodiscard]] std::optional<ReplaceError> ReplaceFile(const fs::path& path, const fs::path& tmp_path,
                                                      Span<const std::byte> data, const ReplaceOptions& options = {});

/** Renames src to dest unless something is at dest (EEXIST then, dest left as it is); false
 *  with errno set on failure. Where the file system has no such rename, a hard link and an
 *  unlink do it. Asks the file-fault hook as RenameOver does; never throws. */
[[nodiscard]] bool RenameNoReplace(const fs::path& src, const fs::path& dest);

/** Test hook: when set, called after each step that succeeded, with the step and the
 *  temporary path. Tests stop or observe a replace at a chosen point with it; it is set and
 *  cleared only while no replace runs. */
extern std::function<void(ReplaceStep, const fs::path&)> g_replace_file_hook;

} // namespace util

#endif // VORLENT_UTIL_REPLACE_FILE_H
