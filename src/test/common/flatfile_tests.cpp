#include <flatfile.h>
#include <span.h>
#include <test/util/log_messages.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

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

TEST(FlatFileWriterTest, WritesLandWhereAskedAcrossFilesAndRemovals)
{
    const test_util::TempDir dir;
    const fs::path sub = dir.path() / "blocks";
    const FlatFileSeq seq{sub, "rev", 16};
    FlatFileWriter writer{seq};
    const auto write = [&](int file, unsigned pos, std::string_view text) {
        return writer.Write(FlatFilePos(file, pos), MakeByteSpan(text));
    };
    const auto contents = [&](int file) {
        std::ifstream in{seq.FileName(FlatFilePos(file, 0)), std::ios::binary};
        return std::string{std::istreambuf_iterator<char>{in}, {}};
    };
    using Result = FlatFileWriter::Result;

    // The directory and the file are made on the first write; later ones go where they are put.
    EXPECT_EQ(write(0, 0, "abcd"), Result::WRITTEN);
    EXPECT_EQ(write(0, 4, "efgh"), Result::WRITTEN);
    EXPECT_EQ(write(0, 2, "XY"), Result::WRITTEN);
    EXPECT_EQ(contents(0), "abXYefgh");
    EXPECT_EQ(write(1, 3, "z"), Result::WRITTEN);
    EXPECT_EQ(contents(1), std::string("\0\0\0z", 4));
    EXPECT_EQ(write(0, 8, "ij"), Result::WRITTEN);
    EXPECT_EQ(contents(0), "abXYefghij");

    // A file let go of before its removal is made anew by the next write, which a handle kept
    // open would have put into the removed file instead.
    writer.Close(1); // not the open one: nothing happens
    writer.Close(0);
    std::filesystem::remove(seq.FileName(FlatFilePos(0, 0)));
    EXPECT_EQ(write(0, 0, "new"), Result::WRITTEN);
    EXPECT_EQ(contents(0), "new");

    // A file that cannot be opened is told apart from a write that failed.
    LogCapture log;
    std::filesystem::create_directory(seq.FileName(FlatFilePos(2, 0)));
    EXPECT_EQ(write(2, 0, "x"), Result::NOT_OPENED);
    EXPECT_EQ(test_util::MessagesFrom(log, "Unable to open file").size(), 1U);
    EXPECT_EQ(writer.Write(FlatFilePos(), MakeByteSpan(std::string_view{"x"})), Result::NOT_OPENED);
}

TEST(FlatFileReaderTest, ReadsSeeAppendsAndNeverARemovedFile)
{
    const test_util::TempDir dir;
    const FlatFileSeq seq{dir.path() / "blocks", "blk", 16};
    FlatFileWriter writer{seq};
    FlatFileReader reader{seq};
    const auto write = [&](int file, unsigned pos, std::string_view text) {
        ASSERT_EQ(writer.Write(FlatFilePos(file, pos), MakeByteSpan(text)), FlatFileWriter::Result::WRITTEN);
    };
    using Result = FlatFileReader::Result;
    const auto read = [&](int file, unsigned pos, size_t size) -> std::pair<Result, std::string> {
        std::string text(size, '\0');
        const Result result{reader.Read(FlatFilePos(file, pos), MakeWritableByteSpan(text))};
        return {result, result == Result::READ ? text : std::string{}};
    };

    write(0, 0, "abcdef");
    EXPECT_EQ(read(0, 2, 3), std::make_pair(Result::READ, std::string{"cde"}));
    // Bytes appended after the file was opened for reading are read through the same descriptor.
    write(0, 6, "gh");
    EXPECT_EQ(read(0, 5, 3), std::make_pair(Result::READ, std::string{"fgh"}));
    EXPECT_EQ(read(0, 6, 3).first, Result::END_OF_FILE);
    EXPECT_EQ(read(0, 100, 1).first, Result::END_OF_FILE);
    // Switching files and back.
    write(1, 0, "xyz");
    EXPECT_EQ(read(1, 0, 3), std::make_pair(Result::READ, std::string{"xyz"}));
    EXPECT_EQ(read(0, 0, 2), std::make_pair(Result::READ, std::string{"ab"}));

    // A file removed while open is not read through the descriptor kept: a new file of the
    // same number is read, and without one the read fails as an opening does.
    writer.Close(0);
    std::filesystem::remove(seq.FileName(FlatFilePos(0, 0)));
    write(0, 0, "NEW---");
    EXPECT_EQ(read(0, 0, 3), std::make_pair(Result::READ, std::string{"NEW"}));
    reader.Close(1); // not the open one: nothing happens
    EXPECT_EQ(read(0, 3, 3), std::make_pair(Result::READ, std::string{"---"}));
    writer.Close(0);
    std::filesystem::remove(seq.FileName(FlatFilePos(0, 0)));
    LogCapture log;
    EXPECT_EQ(read(0, 0, 1).first, Result::NOT_OPENED);
    EXPECT_EQ(test_util::MessagesFrom(log, "Unable to open file").size(), 1U);
    reader.Close();
    EXPECT_EQ(read(0, 0, 1).first, Result::NOT_OPENED);
    EXPECT_EQ(reader.Read(FlatFilePos(), {}), Result::NOT_OPENED);
}
