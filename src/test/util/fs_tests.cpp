/*
 * Checks path text, joining and quoting through tables of cases, and directory creation, file
 * opening and file locks on real files in a TempDir. Questions about what another process sees,
 * such as inherited descriptors or a held lock, are put to a child process. Failures are provoked
 * with missing paths and with paths below a regular file.
 */
#include <test/util/child_fds.h>
#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/syserror.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using test_util::TempDir;
using test_util::WriteText;

TEST(FsTest, PathTextAndJoining)
{
    struct Case {
        fs::path result;
        std::string expected;
    };
    // An absolute right-hand side replaces the left one, while + adds text without a separator. As
    // / binds tighter than +, ".tmp" is added to the joined "/data/peers.dat".
    const Case cases[] = {
        {fs::path("/data") / "blocks", "/data/blocks"},
        {fs::path("/data/") / "blocks", "/data/blocks"},
        {fs::path("/data") / "/etc", "/etc"},
        {fs::path("wallet.dat") + ".new", "wallet.dat.new"},
        {fs::path("/data") / "peers.dat" + ".tmp", "/data/peers.dat.tmp"},
        {fs::path("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9"},
        {fsbridge::AbsPathJoin("/base", ""), "/base"},
        {fsbridge::AbsPathJoin("/base", "sub/file"), "/base/sub/file"},
        {fsbridge::AbsPathJoin("/base", "/other"), "/other"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result.ToUtf8String(), c.expected);
        EXPECT_EQ(fs::PathToString(c.result), c.expected);
        EXPECT_EQ(fs::PathFromString(c.expected), c.result);
    }
}

TEST(FsTest, Quoted)
{
    struct Case {
        const char* text;
        const char* quoted;
    };
    // The escape character is &: it goes before a quote and is itself doubled, so a"b&c becomes
    // a&"b&&c inside the outer quotes.
    const Case cases[] = {
        {"/data/debug.log", "\"/data/debug.log\""},
        {"", "\"\""},
        {"a\"b&c", "\"a&\"b&&c\""},
        {"&&", "\"&&&&\""},
    };
    for (const Case& c : cases) EXPECT_EQ(fs::quoted(fs::path(c.text)), c.quoted);
}

TEST(FsTest, CreateDirectories)
{
    TempDir dir;
    const fs::path nested = dir.path() / "a" / "b" / "c";
    EXPECT_TRUE(fs::create_directories(nested));
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_FALSE(fs::create_directories(nested));
    WriteText(dir.path() / "file", "x");
    std::error_code ec;
    // False alone is ambiguous, since an existing directory gives it too; the error code is what
    // marks a failure.
    EXPECT_FALSE(fs::create_directories(dir.path() / "file" / "sub", ec));
    EXPECT_TRUE(ec);
}

TEST(FsTest, FopenAndOpenFailures)
{
    TempDir dir;
    WriteText(dir.path() / "file", "content");
    FILE* f = fsbridge::fopen(dir.path() / "file", "rb");
    ASSERT_NE(f, nullptr);
    // Zero-filled and larger than the 7 bytes read, so the text is terminated for the string
    // comparison.
    char buf[16] = {};
    EXPECT_EQ(fread(buf, 1, sizeof(buf), f), 7u);
    EXPECT_STREQ(buf, "content");
    fclose(f);

    // A path below a regular file fails for root as well.
    errno = 0;
    EXPECT_EQ(fsbridge::fopen(dir.path() / "file" / "below", "rb"), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(fsbridge::fopen(dir.path() / "missing", "rb"), nullptr);
}

TEST(FsTest, ChildInheritsNoFile)
{
    TempDir dir;
    WriteText(dir.path() / "file", "content");
    const std::set<int> before = test_util::ChildDescriptors();
    // An empty set would mean the listing failed, and two empty sets would compare equal below and
    // prove nothing.
    ASSERT_FALSE(before.empty());
    FILE* read = fsbridge::fopen(dir.path() / "file", "rb");
    FILE* append = fsbridge::fopen(dir.path() / "file", "a");
    ASSERT_NE(read, nullptr);
    ASSERT_NE(append, nullptr);
    fsbridge::FileLock lock(dir.path() / "file");
    ASSERT_TRUE(lock.TryLock());
    // Two streams and a lock are open here, so an equal set means that none of their descriptors
    // reached the child.
    EXPECT_EQ(test_util::ChildDescriptors(), before);
    fclose(read);
    fclose(append);
}

TEST(FsTest, FileLockOnMissingFile)
{
    TempDir dir;
    // Constructing a lock on a missing file does not throw; the failure shows in TryLock, and
    // GetReason then holds the system's error text.
    fsbridge::FileLock lock(dir.path() / "missing");
    EXPECT_FALSE(lock.TryLock());
    EXPECT_EQ(lock.GetReason(), SysErrorString(ENOENT));
    fsbridge::FileLock below(dir.path() / "missing" / "x");
    EXPECT_FALSE(below.TryLock());
}

/** Whether a child process can take the lock on the file now. */
bool ChildCanLock(const fs::path& file)
{
    const pid_t pid = fork();
    if (pid == 0) {
        fsbridge::FileLock lock(file);
        // Exiting closes the child's descriptors, so a lock it obtained is dropped and the check
        // leaves the file as it was.
        _exit(lock.TryLock() ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    return WEXITSTATUS(status) == 0;
}

TEST(FsTest, FileLockIsExclusive)
{
    TempDir dir;
    const fs::path file = dir.path() / ".lock";
    WriteText(file, "");
    {
        fsbridge::FileLock lock(file);
        ASSERT_TRUE(lock.TryLock());
        EXPECT_TRUE(lock.TryLock()); // again on the same object
        EXPECT_FALSE(ChildCanLock(file));

        // A second lock in this process is refused too, and giving it up (or
        // closing any other descriptor of the file) keeps the first.
        {
            fsbridge::FileLock second(file);
            EXPECT_FALSE(second.TryLock());
            EXPECT_EQ(second.GetReason(), SysErrorString(EAGAIN));
        }
        const int other = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_NE(other, -1);
        // A traditional POSIX record lock would be lost here, because closing any descriptor of
        // the file drops the process's locks on it.
        close(other);
        EXPECT_FALSE(ChildCanLock(file));
    }
    // The first lock went out of scope with the block above, which must have released it.
    EXPECT_TRUE(ChildCanLock(file));
}

} // namespace
