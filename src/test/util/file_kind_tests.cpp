/*
 * Tests file handling that depends on what stands at a path: opening for writing, removing a file
 * only if it is still the one made, reading a whole file within a bound, and replacing a file. A
 * case sets up an entry in a temporary directory, makes the call and compares the outcome. Where a
 * refusal must change nothing, Listing is taken before and after, so a write through a link or a
 * leftover file shows as a difference. The last test interrupts BufferedFile's byte search.
 */
#include <span.h>
#include <streams.h>
#include <test/util/tempdir.h>
#include <test/util/thrown_text.h>
#include <tinyformat.h>
#include <util/file_kind.h>
#include <util/fs.h>
#include <util/replace_file.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
using test_util::ReadText;
using test_util::TempDir;
using test_util::WriteText;

/** The kinds a test puts at a name, each made beside a target of its own. */
enum class At { Nothing, Regular, Folder, LinkToRegular, DanglingLink, Fifo };

// Puts an entry of the wanted kind at path and returns path as text for the expected message. Both
// kinds of link point inside dir, so Listing shows a change to the target, or a file created where
// the dangling link points.
std::string Made(const TempDir& dir, const fs::path& path, At at)
{
    const fs::path target{dir.path() / "target"};
    switch (at) {
    case At::Nothing: break;
    case At::Regular: WriteText(path, "earlier\n"); break;
    case At::Folder: fs::create_directories(path); break;
    case At::LinkToRegular:
        WriteText(target, "the link's target\n");
        fs::create_symlink(target, path);
        break;
    case At::DanglingLink: fs::create_symlink(dir.path() / "missing", path); break;
    case At::Fifo: EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    }
    return fs::PathToString(path);
}

/** Name, kind and link target of every entry under dir (links not followed), with the content
 *  of each regular file: what a refusal must leave as it was. */
std::string Listing(const fs::path& dir)
{
    std::string out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        // symlink_status describes the link itself; status would report the target's kind and hide
        // the link.
        const auto status{e.symlink_status()};
        out += e.path().filename().string() + ":" + std::to_string(static_cast<int>(status.type()));
        if (status.type() == std::filesystem::file_type::symlink) out += "->" + std::filesystem::read_symlink(e.path()).string();
        if (status.type() == std::filesystem::file_type::regular) out += "=" + ReadText(e.path());
        out += "\n";
    }
    return out;
}

TEST(FileToWrite, OpensOnlyARegularFileOrMakesOneAndNeverFollowsALink)
{
    struct Case {
        At at;
        std::optional<std::string> refusal; // %s: the path; none: opened
    };
    const std::vector<Case> cases{
        {At::Nothing, std::nullopt},
        {At::Regular, std::nullopt},
        {At::Folder, "%s is a folder, not a regular file"},
        {At::LinkToRegular, "%s is a link, not a regular file"},
        {At::DanglingLink, "%s is a link, not a regular file"},
        // No reader: the open itself would wait without O_NONBLOCK, or fail with ENXIO.
        {At::Fifo, "%s is a FIFO, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.at));
        TempDir dir;
        const fs::path path{dir.path() / "named"};
        const std::string text{Made(dir, path, c.at)};
        // Taken after the entry is made, so a difference can come only from Open.
        const std::string before{Listing(dir.path())};
        util::FileToWrite file{util::FileToWrite::Open(path, /*append=*/true)};
        if (!c.refusal) {
            ASSERT_TRUE(file.IsOpen()) << file.Refusal();
            // The open file and the one at the name must be the same, by the kind of identity that
            // RemoveIfStillMade compares.
            EXPECT_EQ(util::RegularFileIdentity(path), file.Identity());
            // Nothing truncated by the open: the caller decides.
            if (c.at == At::Regular) EXPECT_EQ(ReadText(path), "earlier\n");
            continue;
        }
        EXPECT_FALSE(file.IsOpen());
        EXPECT_EQ(file.Refusal(), tfm::format(c.refusal->c_str(), text));
        EXPECT_EQ(Listing(dir.path()), before);
    }
}

TEST(FileToWrite, AFifoWithAReaderGetsNothingWritten)
{
    TempDir dir;
    const fs::path path{dir.path() / "fifo"};
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // On Linux, opening a FIFO for both reading and writing does not wait for a peer. held is then
    // a reader, so a write-only open would succeed and Open has to refuse by kind, not because the
    // open failed.
    const int held{::open(path.c_str(), O_RDWR | O_NONBLOCK)};
    ASSERT_GE(held, 0);
    util::FileToWrite file{util::FileToWrite::Open(path, /*append=*/false)};
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.WrongKind(), util::FileKind::Fifo);
    char byte;
    // held counts as a writer too, so an empty FIFO gives EAGAIN; with no writer, read would
    // return 0. A byte written by Open would be returned here.
    EXPECT_EQ(::read(held, &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(held);
}

// The identity belongs to the file, not to its name or content. It is noted when the file is made;
// meanwhile then changes what stands at the name, and the removal may go ahead only if the same
// regular file is still there.
TEST(RemoveIfStillMade, RemovesOnlyTheFileThatWasMade)
{
    struct Case {
        std::string name;
        std::function<void(const fs::path&, const fs::path&)> meanwhile; // (the name, a spare name beside it)
        util::RemoveOutcome outcome;
        bool kept;
    };
    const std::vector<Case> cases{
        {"untouched", [](const fs::path&, const fs::path&) {}, util::RemoveOutcome::Removed, false},
        {"rewritten in place", [](const fs::path& p, const fs::path&) { WriteText(p, "new content\n"); }, util::RemoveOutcome::Removed, false},
        {"gone", [](const fs::path& p, const fs::path&) { fs::remove(p); }, util::RemoveOutcome::Gone, false},
        {"another file renamed over it",
         [](const fs::path& p, const fs::path& spare) {
             // The spare is written while the first file still exists, so the two cannot share an
             // inode number; the rename then puts the second file at the name.
             WriteText(spare, "another program's\n");
             fs::rename(spare, p);
         },
         util::RemoveOutcome::LeftAlone, true},
        {"a link to it in its place",
         [](const fs::path& p, const fs::path& spare) {
             // The link leads to the very file that was made, so a comparison that follows links
             // would match and remove the link.
             fs::rename(p, spare);
             fs::create_symlink(spare, p);
         },
         util::RemoveOutcome::LeftAlone, true},
        {"a FIFO in its place",
         [](const fs::path& p, const fs::path&) {
             // The freed inode number may go to the FIFO at once, so the number alone is not
             // enough to tell them apart; the kind counts too.
             fs::remove(p);
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         },
         util::RemoveOutcome::LeftAlone, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path{dir.path() / "made.pid"};
        WriteText(path, "1234\n");
        const std::optional<util::FileIdentity> made{util::RegularFileIdentity(path)};
        ASSERT_TRUE(made);
        c.meanwhile(path, dir.path() / "spare");
        std::string why;
        EXPECT_EQ(util::RemoveIfStillMade(path, *made, &why), c.outcome);
        EXPECT_EQ(fs::exists(fs::symlink_status(path)), c.kept);
        // A reason is given only when something was left in place; a file already gone needs none.
        EXPECT_EQ(why.empty(), !c.kept);
    }
}

TEST(ReadWholeFile, ReadsARegularFileOrAFifoWithAWriterWithinTheBound)
{
    TempDir dir;
    util::WholeFileOptions options;
    options.max_bytes = 10;
    options.fifo = true;

    const fs::path regular{dir.path() / "regular"};
    WriteText(regular, "0123456789");
    // Exactly 10 bytes is still within max_bytes. The eleventh byte below brings a refusal, not
    // shortened content.
    EXPECT_EQ(util::ReadWholeFile(regular, options).content, "0123456789");
    WriteText(regular, "0123456789a");
    util::WholeFile longer{util::ReadWholeFile(regular, options)};
    EXPECT_FALSE(longer.content);
    EXPECT_EQ(longer.refusal, fs::PathToString(regular) + " is longer than 10 bytes, the most read of it");

    // A pipe whose writer wrote and left (a shell's process substitution), named through /dev/fd.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // Three bytes fit the pipe's buffer, so the write returns with no read under way. The write
    // end is closed before the read, which lets the reader see the end of the data.
    ASSERT_EQ(::write(ends[1], "abc", 3), 3);
    ::close(ends[1]);
    const fs::path pipe_name{"/dev/fd/" + std::to_string(ends[0])};
    EXPECT_EQ(util::ReadWholeFile(pipe_name, options).content, "abc");
    ::close(ends[0]);

    // A named FIFO with no writer is refused at once, never waited on.
    const fs::path fifo{dir.path() / "fifo"};
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    util::WholeFile unwritten{util::ReadWholeFile(fifo, options)};
    EXPECT_FALSE(unwritten.content);
    EXPECT_EQ(unwritten.refusal, fs::PathToString(fifo) + " is a FIFO with no writer");
    options.fifo = false;
    // With fifo off the kind itself is refused, so the text differs from the one for a missing
    // writer.
    EXPECT_EQ(util::ReadWholeFile(fifo, options).refusal, fs::PathToString(fifo) + " is a FIFO, not a regular file");

    // Without links: a link is refused, even to a regular file; a dangling one too.
    options.follow_links = false;
    const fs::path link{dir.path() / "link"};
    fs::create_symlink(regular, link);
    EXPECT_EQ(util::ReadWholeFile(link, options).refusal, fs::PathToString(link) + " is a link, not a regular file");
    const fs::path dangling{dir.path() / "dangling"};
    fs::create_symlink(dir.path() / "missing", dangling);
    EXPECT_EQ(util::ReadWholeFile(dangling, options).refusal, fs::PathToString(dangling) + " is a link, not a regular file");
    options.follow_links = true;
    // When links are followed, a dangling one counts as missing, just like a name that is not
    // there.
    EXPECT_TRUE(util::ReadWholeFile(dangling, options).missing);
    EXPECT_TRUE(util::ReadWholeFile(dir.path() / "missing", options).missing);
}

TEST(ReplaceOnlyOverRegular, LeavesALinkAFifoOrAFolderAtEitherName)
{
    for (const bool at_temporary : {false, true}) {
        for (const At at : {At::LinkToRegular, At::DanglingLink, At::Fifo, At::Folder}) {
            SCOPED_TRACE(std::to_string(at_temporary) + " " + std::to_string(static_cast<int>(at)));
            TempDir dir;
            const fs::path path{dir.path() / "cookie"};
            const fs::path tmp{dir.path() / "cookie.tmp"};
            Made(dir, at_temporary ? tmp : path, at);
            const std::string before{Listing(dir.path())};
            util::ReplaceOptions options;
            options.sync = false;
            options.only_over_regular = true;
            const std::string data{"secret"};
            // ReplaceFile's result is true on failure. The listing then also shows that no
            // cookie.tmp was left behind and that the data did not reach a link's target.
            EXPECT_TRUE(util::ReplaceFile(path, tmp, MakeByteSpan(data), options));
            EXPECT_EQ(Listing(dir.path()), before);
        }
    }
    // Over a regular file, or nothing, the replace is done.
    TempDir dir;
    const fs::path path{dir.path() / "cookie"};
    WriteText(path, "stale");
    util::ReplaceOptions options;
    options.sync = false;
    options.only_over_regular = true;
    const std::string data{"secret"};
    EXPECT_FALSE(util::ReplaceFile(path, dir.path() / "cookie.tmp", MakeByteSpan(data), options));
    EXPECT_EQ(ReadText(path), "secret");
}

TEST(FindByte, AnInterruptionEndsTheSearchOfALongFileWithoutTheByte)
{
    TempDir dir;
    const fs::path path{dir.path() / "zeros"};
    {
        std::FILE* f{std::fopen(path.c_str(), "wb")};
        ASSERT_TRUE(f);
        // Gives the file 1,048,576 zero bytes without writing them, 256 times the 4,096-byte
        // buffer below.
        ASSERT_EQ(::ftruncate(fileno(f), 1 << 20), 0);
        std::fclose(f);
    }
    AutoFile file{fsbridge::fopen(path, "rb")};
    BufferedFile reader{file, 4096, 16};
    int asked{0};
    // Asked before each refill: the third ends the search, far before the file's end.
    const auto interrupted = [&] { return ++asked == 3; };
    EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { reader.FindByte(std::byte{1}, interrupted); }),
              "BufferedFile::FindByte: interrupted");
    EXPECT_EQ(asked, 3);
    // Two refills of at most 4,096 bytes came before the third question, so the position is at
    // most 8,192, below the bound of 12,288.
    EXPECT_LT(reader.GetPos(), uint64_t{3 * 4096});
    // Without one the search reads to the end.
    EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { reader.FindByte(std::byte{1}); }), "BufferedFile::Fill: end of file");
}
} // namespace
