#ifndef VORLENT_TEST_NODE_STORAGE_FAULT_UTIL_H
#define VORLENT_TEST_NODE_STORAGE_FAULT_UTIL_H

#include <test/util/file_size_limit.h>
#include <util/fs.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace storage_test {
/** Bytes of LevelDB's current write-ahead logs in a database directory. */
inline uint64_t LogFileBytes(const fs::path& dir)
{
    uint64_t total = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().extension() == ".log") total += std::filesystem::file_size(e.path(), ec);
    }
    return total;
}

using test_util::LiftFileSizeLimit;
using test_util::LimitFileSize;

using test_util::MountPrivateTmpfs;

/** Fills the volume of dir with a file until about keep_free bytes are left. */
inline bool FillVolume(const fs::path& filler, uint64_t keep_free)
{
    struct statvfs st {};
    if (statvfs(fs::PathToString(filler.parent_path()).c_str(), &st) != 0) return false;
    const uint64_t avail = uint64_t{st.f_bavail} * st.f_frsize;
    if (avail <= keep_free) return true;
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, '\0');
    for (uint64_t left = avail - keep_free; left >= block.size(); left -= block.size()) out.write(block.data(), block.size());
    out.flush();
    return true;
}
} // namespace storage_test

#endif // VORLENT_TEST_NODE_STORAGE_FAULT_UTIL_H
