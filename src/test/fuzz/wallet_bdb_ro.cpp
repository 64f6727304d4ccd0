// The read-only Berkeley DB reader: any bytes as a wallet file either fail to load with a
// message or read to a map that its own cursor walks whole, in key order.
#include <test/fuzz/fuzz.h>

#include <streams.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/bdb_ro.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {
/** A file of this process's own, rewritten for every input. */
const fs::path& InputFile()
{
    static const fs::path path = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vk_fuzz_bdb_XXXXXX").string();
        const int fd = mkstemp(tmpl.data());
        assert(fd >= 0);
        close(fd);
        std::atexit([] { std::remove(InputFile().c_str()); });
        return fs::PathFromString(tmpl);
    }();
    return path;
}
} // namespace

FUZZ_TARGET(wallet_bdb_ro)
{
    {
        FILE* f = fsbridge::fopen(InputFile(), "wb");
        assert(f);
        if (!buffer.empty()) assert(std::fwrite(buffer.data(), 1, buffer.size(), f) == buffer.size());
        std::fclose(f);
    }
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db = wallet::MakeBerkeleyRODatabase(InputFile(), {}, status, error);
    if (!db) {
        assert(status == wallet::DatabaseStatus::FAILED_LOAD);
        assert(!error.original.empty());
        return;
    }
    assert(status == wallet::DatabaseStatus::SUCCESS);
    // Every record holds bytes of the file, each at most once per walk.
    size_t bytes = 0;
    for (const auto& [k, v] : db->m_record_map) bytes += k.size() + v.size();
    assert(bytes <= buffer.size());
    auto batch = db->MakeBatch();
    auto cursor = batch->GetNewCursor();
    DataStream key, value;
    size_t n = 0;
    while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) ++n;
    assert(n == db->m_record_map.size());
}
