/*
 * Helpers for tests that make database writes fail: a byte count over a directory's write-ahead
 * logs, plus the limit and volume functions of test_util made reachable through storage_test.
 */
#ifndef VORLENT_TEST_NODE_STORAGE_FAULT_UTIL_H
#define VORLENT_TEST_NODE_STORAGE_FAULT_UTIL_H

#include <test/util/file_size_limit.h>
#include <util/fs.h>

#include <filesystem>

namespace storage_test {
/** Bytes of LevelDB's current write-ahead logs in a database directory. */
inline uint64_t LogFileBytes(const fs::path& dir)
{
    uint64_t total = 0;
    // Opening a missing directory sets ec instead of throwing, so the total is then 0.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().extension() == ".log") total += std::filesystem::file_size(e.path(), ec);
    }
    return total;
}

using test_util::LiftFileSizeLimit;
using test_util::LimitFileSize;

using test_util::MountPrivateTmpfs;
using test_util::FillVolume;
} // namespace storage_test

#endif // VORLENT_TEST_NODE_STORAGE_FAULT_UTIL_H
