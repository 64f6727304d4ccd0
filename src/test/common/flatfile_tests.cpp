#include <flatfile.h>
#include <test/util/log_messages.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {
uint64_t FlatFileTestLength(const fs::path& p) { return std::filesystem::file_size(p); }
constexpr uint64_t FLAT_TEST_PLENTY{uint64_t{1} << 40};
} // namespace

TEST(FlatFileSeqTest, NamesAndZeroChunk)
{
    const test_util::TempDir dir;
    const FlatFileSeq seq{dir.path(), "blk", 16};
    EXPECT_EQ(seq.FileName(FlatFilePos(0, 7)), dir.path() / "blk00000.dat");
    EXPECT_EQ(FlatFileSeq(dir.path(), "rev", 1).FileName(FlatFilePos(123, 0)), dir.path() / "rev00123.dat");
    EXPECT_EQ(seq.FileName(FlatFilePos(100000, 0)), dir.path() / "blk100000.dat");
    try {
        FlatFileSeq(dir.path(), "blk", 0);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "chunk_size must be positive");
    }
}

TEST(FlatFileSeqTest, OpenCases)
{
    const test_util::TempDir dir;
    const fs::path sub = dir.path() / "blocks";
    const FlatFileSeq seq{sub, "blk", 16};
    LogCapture log;

    EXPECT_EQ(seq.Open(FlatFilePos()), nullptr);
    EXPECT_FALSE(std::filesystem::exists(sub));

    EXPECT_EQ(seq.Open(FlatFilePos(0, 0), /*read_only=*/true), nullptr);
    EXPECT_EQ(test_util::MessagesFrom(log, "Unable to open file"),
              std::vector<std::string>{"Unable to open file " + fs::PathToString(sub / "blk00000.dat") + "\n"});
    EXPECT_FALSE(std::filesystem::exists(sub / "blk00000.dat"));

    FILE* f = seq.Open(FlatFilePos(0, 0));
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(FlatFileTestLength(sub / "blk00000.dat"), 0U);

    // A seek past the end is allowed; the file grows only when written.
    f = seq.Open(FlatFilePos(0, 1000), true);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::ftell(f), 1000);
    std::fclose(f);

    // Without a stream buffer a write is in the file before the close, at the position asked.
    f = seq.OpenUnbuffered(FlatFilePos(2, 1000));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::ftell(f), 1000);
    ASSERT_EQ(std::fwrite("abcd", 1, 4, f), 4U);
    EXPECT_EQ(FlatFileTestLength(sub / "blk00002.dat"), 1004U);
    std::fclose(f);

    // A directory where the file should be cannot be opened.
    std::filesystem::create_directory(sub / "blk00001.dat");
    EXPECT_EQ(seq.Open(FlatFilePos(1, 0)), nullptr);
    EXPECT_EQ(test_util::MessagesFrom(log, "Unable to open file").back(), "Unable to open file " + fs::PathToString(sub / "blk00001.dat") + "\n");
}

TEST(FlatFileSeqTest, AllocateAndFlushTable)
{
    const test_util::TempDir dir;
    const size_t MiB16 = 16 * 1024 * 1024;
    struct Row {
        const char* what;
        size_t chunk;
        uint32_t pos;
        size_t add;
        size_t expect_alloc;
        uint64_t expect_len;
    };
    // Rows run in order against one file each chunk size.
    const Row rows[] = {
        {"first chunk", MiB16, 0, 100, MiB16, MiB16},
        {"fits", MiB16, 100, 100, 0, MiB16},
        {"at boundary, 1 byte", MiB16, static_cast<uint32_t>(MiB16), 1, MiB16, 2 * MiB16},
        {"at boundary, 0 bytes", MiB16, static_cast<uint32_t>(2 * MiB16), 0, 0, 2 * MiB16},
        {"straddles two chunks", MiB16, static_cast<uint32_t>(2 * MiB16 - 1), MiB16 + 2, 2 * MiB16 + 1, 4 * MiB16},
    };
    const FlatFileSeq seq{dir.path(), "blk", MiB16};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        bool out_of_space = true;
        EXPECT_EQ(seq.Allocate(FlatFilePos(0, r.pos), r.add, out_of_space, [](const fs::path&) { return FLAT_TEST_PLENTY; }), r.expect_alloc);
        EXPECT_FALSE(out_of_space);
        EXPECT_EQ(FlatFileTestLength(seq.FileName(FlatFilePos(0, 0))), r.expect_len);
    }

    // Flush without finalize keeps the length; with it the file is cut to nPos.
    EXPECT_TRUE(seq.Flush(FlatFilePos(0, 12345)));
    EXPECT_EQ(FlatFileTestLength(seq.FileName(FlatFilePos(0, 0))), 4 * MiB16);
    EXPECT_TRUE(seq.Flush(FlatFilePos(0, 12345), /*finalize=*/true));
    EXPECT_EQ(FlatFileTestLength(seq.FileName(FlatFilePos(0, 0))), 12345U);

    // Short of space: nothing is created. The reserve is 50 MiB on top of the increment.
    bool out_of_space = false;
    const auto short_query = [&](const fs::path&) { return uint64_t{MiB16} + 52428800 - 1; };
    EXPECT_EQ(seq.Allocate(FlatFilePos(7, 0), 1, out_of_space, short_query), 0U);
    EXPECT_TRUE(out_of_space);
    EXPECT_FALSE(std::filesystem::exists(seq.FileName(FlatFilePos(7, 0))));
    const auto enough = [&](const fs::path&) { return uint64_t{MiB16} + 52428800; };
    EXPECT_EQ(seq.Allocate(FlatFilePos(7, 0), 1, out_of_space, enough), MiB16);
    EXPECT_FALSE(out_of_space);

    // Six-digit file numbers are found by the same rule.
    EXPECT_EQ(seq.Allocate(FlatFilePos(100000, 0), 1, out_of_space, enough), MiB16);
    EXPECT_EQ(FlatFileTestLength(dir.path() / "blk100000.dat"), MiB16);
}
