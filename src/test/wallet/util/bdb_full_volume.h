#ifndef VORLENT_TEST_WALLET_UTIL_BDB_FULL_VOLUME_H
#define VORLENT_TEST_WALLET_UTIL_BDB_FULL_VOLUME_H

#include <util/fs.h>

#include <db.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <unistd.h>

namespace wallet_test {
/**
 * While it lives, Berkeley DB's own write calls (write and pwrite, which its log and its page
 * writes use) are replaced; once Fill is called, those to the files under a directory whose path
 * contains a given part fail with ENOSPC, as on a full volume, until Free. One at a time.
 */
class BerkeleyFullVolume
{
public:
    BerkeleyFullVolume()
    {
        db_env_set_func_write(Write);
        db_env_set_func_pwrite(Pwrite);
    }
    ~BerkeleyFullVolume()
    {
        Free();
        db_env_set_func_write(nullptr);
        db_env_set_func_pwrite(nullptr);
    }
    BerkeleyFullVolume(const BerkeleyFullVolume&) = delete;
    BerkeleyFullVolume& operator=(const BerkeleyFullVolume&) = delete;

    //! Writes to the files under dir (as the kernel names it) whose path contains part fail.
    void Fill(const fs::path& dir, const std::string& part = "")
    {
        State().prefix = fs::PathToString(fs::canonical(dir));
        State().part = part;
        State().full = true;
    }
    void Free() { State().full = false; }

private:
    struct Shared {
        std::atomic<bool> full{false};
        std::string prefix;
        std::string part;
    };
    static Shared& State()
    {
        static Shared shared;
        return shared;
    }
    static bool Fails(int fd)
    {
        if (!State().full) return false;
        char target[4096];
        const std::string link{"/proc/self/fd/" + std::to_string(fd)};
        const ssize_t n{readlink(link.c_str(), target, sizeof(target))};
        if (n <= 0) return false;
        const std::string path(target, n);
        return path.rfind(State().prefix, 0) == 0 && path.find(State().part) != std::string::npos;
    }
    static ssize_t Write(int fd, const void* data, size_t size)
    {
        if (Fails(fd)) {
            errno = ENOSPC;
            return -1;
        }
        return write(fd, data, size);
    }
    static ssize_t Pwrite(int fd, const void* data, size_t size, off_t offset)
    {
        if (Fails(fd)) {
            errno = ENOSPC;
            return -1;
        }
        return pwrite(fd, data, size, offset);
    }
};
} // namespace wallet_test

#endif // VORLENT_TEST_WALLET_UTIL_BDB_FULL_VOLUME_H
