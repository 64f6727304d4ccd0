// A hostile Berkeley DB file makes the read-only reader hold no more than a few times its
// own size: items are checked against their page before their data is copied.
#include <test/alloc/alloc_counter.h>
#include <test/util/tempdir.h>
#include <test/wallet/util/bdb_image.h>
#include <util/translation.h>
#include <wallet/bdb_ro.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

TEST(BerkeleyROAlloc, HostileFilesStayBounded)
{
    test_util::TempDir dir;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"30,000 index entries on one item", wallet_test::OverlappingItemsFile(65536, 30000, 60100, 5000)},
        {"four overlapping items", wallet_test::OverlappingItemsFile(65536, 4, 40000, 20000)},
        {"one item past its page", wallet_test::OverlappingItemsFile(65536, 2, 65530, 100)},
        {"the sound file", wallet_test::MinimalBdbFile(65536, "k", "v")},
    };
    for (const auto& c : cases) {
        const fs::path file = dir.path() / "w.dat";
        std::ofstream(file, std::ios::binary | std::ios::trunc).write(c.bytes.data(), c.bytes.size());
        wallet::DatabaseStatus status;
        bilingual_str error;
        const auto stats = test_alloc::Measure([&] {
            auto db = wallet::MakeBerkeleyRODatabase(file, {}, status, error);
        });
        EXPECT_LE(stats.peak_live, 4 * c.bytes.size() + 65536) << c.name;
        EXPECT_EQ(status == wallet::DatabaseStatus::SUCCESS, std::string{c.name} == "the sound file") << c.name << ": " << error.original;
    }
}
