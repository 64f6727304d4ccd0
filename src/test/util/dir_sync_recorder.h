#ifndef VORLENT_TEST_UTIL_DIR_SYNC_RECORDER_H
#define VORLENT_TEST_UTIL_DIR_SYNC_RECORDER_H

#include <util/fs.h>
#include <util/fs_helpers.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

/** While it lives, notes at each sync of a directory through util's seam what the directory then
 *  holds (its names and their files). On a file system that keeps a name only once its
 *  directory is synced, a name outlives a power cut as it is now when the last sync of its
 *  directory saw it so, and a removal when that sync no longer saw it. A hook set before (the
 *  write-fault layer's) still decides. */
class DirSyncRecorder
{
public:
    DirSyncRecorder() : m_previous{util::g_file_fault_hook.load()}
    {
        Current().store(this);
        util::g_file_fault_hook.store(Hook);
    }
    ~DirSyncRecorder()
    {
        util::g_file_fault_hook.store(m_previous);
        Current().store(nullptr);
    }
    DirSyncRecorder(const DirSyncRecorder&) = delete;
    DirSyncRecorder& operator=(const DirSyncRecorder&) = delete;

    /** Of names, those in dir that a power cut now would not leave as they are: each listed as
     *  "name (never synced)", "name (another file when synced)", "name (synced before it
     *  existed)" or "name (removed after the sync)". */
    std::vector<std::string> NotDurable(const fs::path& dir, const std::vector<std::string>& names) const
    {
        const Listing now{List(Key(dir))};
        std::lock_guard<std::mutex> lock{m_mutex};
        const auto synced{m_last.find(Key(dir))};
        std::vector<std::string> out;
        for (const std::string& name : names) {
            const auto is{now.find(name)};
            if (synced == m_last.end()) {
                if (is != now.end()) out.push_back(name + " (never synced)");
                continue;
            }
            const auto was{synced->second.find(name)};
            if (is == now.end()) {
                if (was != synced->second.end()) out.push_back(name + " (removed after the sync)");
            } else if (was == synced->second.end()) {
                out.push_back(name + " (synced before it existed)");
            } else if (was->second != is->second) {
                out.push_back(name + " (another file when synced)");
            }
        }
        return out;
    }
    //! How often dir was synced.
    int Syncs(const fs::path& dir) const
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        const auto it{m_count.find(Key(dir))};
        return it == m_count.end() ? 0 : it->second;
    }
    //! The names in dir now that begin with prefix.
    static std::vector<std::string> NamesBeginningWith(const fs::path& dir, const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const auto& [name, ino] : List(Key(dir))) {
            if (name.rfind(prefix, 0) == 0) out.push_back(name);
        }
        return out;
    }

private:
    using Listing = std::map<std::string, ino_t>;

    static std::atomic<DirSyncRecorder*>& Current()
    {
        static std::atomic<DirSyncRecorder*> current{nullptr};
        return current;
    }
    static std::string Key(const fs::path& dir)
    {
        std::error_code ec;
        const fs::path canonical{fs::weakly_canonical(dir, ec)};
        return fs::PathToString(ec ? dir : canonical);
    }
    static Listing List(const std::string& dir)
    {
        Listing out;
        std::error_code ec;
        for (fs::directory_iterator it{fs::PathFromString(dir), ec}, end; !ec && it != end; it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) == 0) out[fs::PathToString(it->path().filename())] = st.st_ino;
        }
        return out;
    }
    static int Hook(util::FileOp op, int fd, const char* path)
    {
        DirSyncRecorder* self{Current().load()};
        if (!self) return 0;
        // A sync the hook before fails syncs nothing.
        if (const int err{self->m_previous ? self->m_previous(op, fd, path) : 0}) return err;
        struct stat st {};
        if (op == util::FileOp::Sync && fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            char target[4096];
            const std::string link{"/proc/self/fd/" + std::to_string(fd)};
            const ssize_t n{::readlink(link.c_str(), target, sizeof(target))};
            if (n > 0) {
                const std::string dir(target, static_cast<size_t>(n));
                Listing listing{List(dir)};
                std::lock_guard<std::mutex> lock{self->m_mutex};
                self->m_last[dir] = std::move(listing);
                ++self->m_count[dir];
            }
        }
        return 0;
    }

    const util::FileFaultHook m_previous;
    mutable std::mutex m_mutex;
    std::map<std::string, Listing> m_last;
    std::map<std::string, int> m_count;
};

#endif // VORLENT_TEST_UTIL_DIR_SYNC_RECORDER_H
