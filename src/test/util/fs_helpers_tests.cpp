/*
 * Runs the filesystem helpers against real files, pipes and limits, and compares results, file
 * contents and log messages. Lock tests need two processes, because a process that holds a
 * directory lock is told Success when it asks again; LockPeer is that second process, driven by
 * one-byte requests over two pipes. Failures come from real conditions such as /dev/full, a path
 * below a regular file, or a child with a file-size limit. Process-wide settings that a test
 * changes (umask, working directory, descriptor limit) are put back within the same test.
 */
#include <streams.h>
#include <test/util/file_size_limit.h>
#include <test/util/log_capture.h>
#include <test/util/log_messages.h>
#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using test_util::MessagesFrom;


using test_util::ReadText;
using test_util::TempDir;
using test_util::WriteText;

/** A second process, forked before this one takes any lock (so its table of
 *  held locks starts empty), that runs directory-lock calls on request. */
class LockPeer
{
public:
    explicit LockPeer(const fs::path& dir) : m_dir{dir}
    {
        EXPECT_EQ(pipe(m_to), 0);
        EXPECT_EQ(pipe(m_from), 0);
        // Both pipes have to exist before the fork, so that each process inherits all four ends
        // and can then close the two it does not use.
        m_pid = fork();
        if (m_pid == 0) Serve();
        // With the parent's copy of the reply pipe's write end closed, the read in Ask reports end
        // of file if the child dies, instead of blocking for good.
        close(m_to[0]);
        close(m_from[1]);
    }
    ~LockPeer()
    {
        // Serve answers 'q' before it leaves its loop, so Ask returns normally here; the waitpid
        // below then reaps the child.
        Ask('q');
        close(m_to[1]);
        close(m_from[0]);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    // The reply byte is the LockResult value itself, cast to char in the child and back here. A
    // failed exchange arrives as -1 cast the same way.
    util::LockResult Probe() { return util::LockResult(Ask('p')); }
    util::LockResult Lock() { return util::LockResult(Ask('l')); }
    void Unlock() { Ask('u'); }

private:
    // Sends one command and blocks until its reply arrives. The child replies after the lock call
    // has returned, so the lock state is settled when Ask returns. Gives -1 if either byte cannot
    // be transferred.
    int Ask(char command)
    {
        char reply = -1;
        if (write(m_to[1], &command, 1) != 1 || read(m_from[0], &reply, 1) != 1) return -1;
        return reply;
    }
    [[noreturn]] void Serve()
    {
        // If the child kept this write end, its own read below would not see end of file when the
        // parent goes away, and the child would wait for ever.
        close(m_to[1]);
        close(m_from[0]);
        char command;
        while (read(m_to[0], &command, 1) == 1) {
            char reply = 0;
            if (command == 'p') reply = char(util::LockDirectory(m_dir, ".lock", true));
            if (command == 'l') reply = char(util::LockDirectory(m_dir, ".lock"));
            if (command == 'u') UnlockDirectory(m_dir, ".lock");
            // The reply is written before 'q' is tested, since Ask waits for an answer to that
            // command too. 'u' and 'q' are answered with 0.
            if (write(m_from[1], &reply, 1) != 1 || command == 'q') break;
        }
        // Ends the child without running exit handlers or flushing stdio buffers copied from the
        // parent, whose text could otherwise appear twice. It also keeps the child from returning
        // into the test body.
        _exit(0);
    }

    fs::path m_dir;
    // Requests go from m_to[1] in the parent to m_to[0] in the child; replies go from m_from[1] in
    // the child to m_from[0] in the parent.
    int m_to[2];
    int m_from[2];
    pid_t m_pid;
};

TEST(DirectoryLockTest, AnySpellingOfAHeldLock)
{
    TempDir tmp;
    const fs::path dir = tmp.path() / "datadir";
    fs::create_directories(dir);
    fs::create_directory_symlink(dir, tmp.path() / "link");
    LockPeer peer(dir);

    EXPECT_EQ(peer.Probe(), util::LockResult::Success); // free, and left free
    ASSERT_EQ(util::LockDirectory(dir, ".lock"), util::LockResult::Success);
    EXPECT_TRUE(fs::exists(dir / ".lock"));
    EXPECT_EQ(peer.Probe(), util::LockResult::LockFailed);

    // Other spellings, locked or probed, are answered from the table: none of
    // them opens and closes a second descriptor that would free the lock.
    const fs::path cwd = fs::current_path();
    // The relative spellings below resolve against the working directory. It belongs to the whole
    // process, so it is put back after the loop.
    fs::current_path(tmp.path());
    // "./link/../datadir" reaches the same place whether ".." is resolved through the symlink or
    // by text: both lead back to the temporary directory and then to datadir.
    const fs::path spellings[] = {dir.string() + "/", tmp.path() / "link", "datadir", "./link/../datadir", dir};
    for (const fs::path& spelling : spellings) {
        EXPECT_EQ(util::LockDirectory(spelling, ".lock", true), util::LockResult::Success) << spelling;
        EXPECT_EQ(util::LockDirectory(spelling, ".lock"), util::LockResult::Success) << spelling;
        EXPECT_EQ(peer.Probe(), util::LockResult::LockFailed) << spelling;
    }
    fs::current_path(cwd);

    // Unlocking under another spelling releases the one lock.
    UnlockDirectory(tmp.path() / "link", ".lock");
    EXPECT_EQ(peer.Lock(), util::LockResult::Success);
    LogCapture log;
    // The entry is gone from this process's table, so the call has to try the lock file itself,
    // which the peer now holds.
    EXPECT_EQ(util::LockDirectory(dir, ".lock", true), util::LockResult::LockFailed);
    // The log is compared before the next refused call, so the expected text is that of this probe
    // alone.
    ASSERT_EQ(log.Matching("[error] Error while attempting").size(), 1u);
    EXPECT_EQ(MessagesFrom(log, "Error while attempting to lock directory"),
              std::vector<std::string>{"Error while attempting to lock directory " + dir.string() + ": " +
                                       SysErrorString(EAGAIN) + "\n"});
    EXPECT_EQ(util::LockDirectory(dir, ".lock"), util::LockResult::LockFailed);
    peer.Unlock();
    EXPECT_EQ(util::LockDirectory(dir, ".lock"), util::LockResult::Success);
    UnlockDirectory(dir, ".lock");
}

TEST(DirectoryLockTest, LockFileCannotBeMade)
{
    TempDir tmp;
    WriteText(tmp.path() / "file", "x");
    LogCapture log;
    // Below a regular file (ENOTDIR, also for root), and a missing directory.
    EXPECT_EQ(util::LockDirectory(tmp.path() / "file", ".lock"), util::LockResult::WriteFailed);
    EXPECT_EQ(util::LockDirectory(tmp.path() / "file" / "sub", ".lock"), util::LockResult::WriteFailed);
    EXPECT_EQ(util::LockDirectory(tmp.path() / "missing", ".lock", true), util::LockResult::WriteFailed);
    fs::create_directories(tmp.path() / "dir" / ".lock" / "x");
    // Here the lock file's own name, "x", is taken by a directory, so it cannot be opened for
    // writing.
    EXPECT_EQ(util::LockDirectory(tmp.path() / "dir" / ".lock", "x"), util::LockResult::WriteFailed);
    // A lock file that cannot be made is told apart by its WriteFailed result; the "lock
    // directory" message belongs to a lock held elsewhere.
    EXPECT_TRUE(log.Matching("lock directory").empty());
}

// Removing a directory takes its lock file along. One made again at the same path has
// a new lock file, which must really be locked, not answered from the old entry.
TEST(DirectoryLockTest, RemovedAndRecreatedDirectoryIsLockedAfresh)
{
    TempDir tmp;
    const fs::path dir = tmp.path() / "datadir";
    fs::create_directories(dir);
    LockPeer peer(dir);
    ASSERT_EQ(util::LockDirectory(dir, ".lock"), util::LockResult::Success);
    EXPECT_EQ(peer.Probe(), util::LockResult::LockFailed);

    // The second round starts from a lock that was itself taken over a stale entry, which shows
    // that an entry can be replaced repeatedly.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(dir);
        fs::create_directories(dir);
        // This process still holds its lock on the deleted file, but the peer opens the new file
        // at that path and finds it free.
        EXPECT_EQ(peer.Probe(), util::LockResult::Success);
        // A probe takes the new file's lock and drops it again.
        EXPECT_EQ(util::LockDirectory(dir, ".lock", true), util::LockResult::Success);
        EXPECT_EQ(peer.Probe(), util::LockResult::Success);
        ASSERT_EQ(util::LockDirectory(dir, ".lock"), util::LockResult::Success);
        EXPECT_EQ(peer.Probe(), util::LockResult::LockFailed);
        EXPECT_EQ(util::LockDirectory(dir, ".lock"), util::LockResult::Success); // now from the table
    }
    UnlockDirectory(dir, ".lock");
    EXPECT_EQ(peer.Lock(), util::LockResult::Success);
    EXPECT_EQ(util::LockDirectory(dir, ".lock", true), util::LockResult::LockFailed);
    peer.Unlock();
}

TEST(FsHelpersTest, CheckDiskSpaceThreshold)
{
    // A case passes when available is at least MIN + additional. With 10 additional bytes, MIN +
    // 10 is just enough and MIN + 9 is one byte short.
    constexpr uint64_t MIN = 50 * 1024 * 1024;
    struct Case {
        uint64_t available;
        uint64_t additional;
        bool ok;
    };
    const Case cases[] = {
        {MIN, 0, true}, {MIN - 1, 0, false}, {MIN + 10, 10, true}, {MIN + 9, 10, false}, {0, 0, false},
    };
    for (const Case& c : cases) {
        // Stands in for the real free-space query, so the threshold can be tested to the byte, and
        // checks that the path is handed on unchanged.
        const auto space = [&](const fs::path& p) {
            EXPECT_EQ(p, fs::path("/data"));
            return c.available;
        };
        EXPECT_EQ(CheckDiskSpace("/data", c.additional, space), c.ok) << c.available;
    }
    TempDir tmp;
    // Without the third argument the real volume is asked. Its answer depends on the machine, so
    // just the absence of an exception is checked.
    EXPECT_NO_THROW(CheckDiskSpace(tmp.path()));
    EXPECT_THROW(CheckDiskSpace(tmp.path() / "missing"), fs::filesystem_error);
}

TEST(FsHelpersTest, ReadBinaryFileAndSize)
{
    TempDir tmp;
    std::string content;
    // The cast wraps after 256 values, so the file holds every byte value, zero and newline
    // included, followed by 0 to 43 again. Text handling or a stop at a zero byte would show up.
    for (int i = 0; i < 300; ++i) content += char(i);
    WriteText(tmp.path() / "300", content);
    WriteText(tmp.path() / "empty", "");
    struct Case {
        fs::path file;
        size_t maxsize;
        bool ok;
        std::string data;
    };
    // Reaching maxsize cuts the data but still counts as success. An empty file and a limit of 0
    // both give true with no data, so the flag alone tells them from a missing file.
    const Case cases[] = {
        {tmp.path() / "missing", SIZE_MAX, false, ""},
        {tmp.path() / "300" / "below", SIZE_MAX, false, ""},
        {tmp.path() / "empty", SIZE_MAX, true, ""},
        {tmp.path() / "300", 32, true, content.substr(0, 32)},
        {tmp.path() / "300", 128, true, content.substr(0, 128)},
        {tmp.path() / "300", 129, true, content.substr(0, 129)},
        {tmp.path() / "300", SIZE_MAX, true, content},
        {tmp.path() / "300", 0, true, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadBinaryFile(c.file, c.maxsize), std::make_pair(c.ok, c.data)) << c.file << " " << c.maxsize;
    }
    EXPECT_EQ(GetFileSize(tmp.path() / "missing"), 0u);
    // The second argument caps the count: 4 is reported for a file of 300 bytes.
    EXPECT_EQ(GetFileSize(tmp.path() / "300", 4), 4u);
    EXPECT_EQ(GetFileSize(tmp.path() / "300"), 300u);
}

TEST(FsHelpersTest, WriteBinaryFileReplacesWhole)
{
    TempDir tmp;
    const fs::path key = tmp.path() / "onion_key";
    // With no umask, the mode checked below is the one WriteBinaryFile asks for, not one narrowed
    // by the environment. EXPECT rather than ASSERT follows, so the old umask is restored even on
    // failure.
    const ::mode_t old_umask = umask(0);
    EXPECT_TRUE(WriteBinaryFile(key, "first"));
    umask(old_umask);
    EXPECT_EQ(ReadText(key), "first");
    struct stat st;
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The length is given because the text contains a zero byte: 6 + 1 + 3 = 10. Without it the
    // string would end after "second".
    EXPECT_TRUE(WriteBinaryFile(key, std::string("second\0key", 10)));
    EXPECT_EQ(ReadText(key), std::string("second\0key", 10));
    EXPECT_TRUE(WriteBinaryFile(tmp.path() / "empty", ""));
    EXPECT_TRUE(fs::exists(tmp.path() / "empty"));
    EXPECT_EQ(fs::file_size(tmp.path() / "empty"), 0u);
    EXPECT_FALSE(WriteBinaryFile(tmp.path() / "missing" / "key", "x"));
    EXPECT_FALSE(fs::exists(key + ".new"));
}

TEST(FsHelpersTest, WriteBinaryFileOnAFullTarget)
{
    TempDir tmp;
    const fs::path key = tmp.path() / "i2p_private_key";
    ASSERT_TRUE(WriteBinaryFile(key, "old key"));
    // A file-size limit below the data makes the write fail half-way in a
    // child, as a full disk would.
    EXPECT_EQ(test_util::RunUnderFileSizeLimit(16, [&] { return WriteBinaryFile(key, std::string(1000, 'n')) ? 1 : 0; }), 0)
        << "the write must report failure";
    // The child could write at most 16 of the 1000 bytes. The target must still hold the old key
    // in full, and no partial ".new" file may stay behind.
    EXPECT_EQ(ReadText(key), "old key");
    EXPECT_FALSE(fs::exists(key + ".new"));
}

TEST(FsHelpersTest, CommitTruncateAllocateRename)
{
    TempDir tmp;
    const fs::path file = tmp.path() / "blk00000.dat";
    FILE* f = fsbridge::fopen(file, "wb+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite("0123456789", 1, 10, f), 10u);
    EXPECT_TRUE(FileCommit(f));
    EXPECT_EQ(fs::file_size(file), 10u);
    // Offset 10 plus length 4086 ends at 4096, the size expected next.
    AllocateFileRange(f, 10, 4086);
    EXPECT_EQ(fs::file_size(file), 4096u);
    EXPECT_TRUE(TruncateFile(f, 3));
    EXPECT_EQ(fs::file_size(file), 3u);
    fclose(f);
    EXPECT_TRUE(DirectoryCommit(tmp.path()));
    EXPECT_FALSE(DirectoryCommit(tmp.path() / "missing"));

    WriteText(tmp.path() / "new", "new");
    EXPECT_TRUE(RenameOver(tmp.path() / "new", file));
    EXPECT_EQ(ReadText(file), "new");
    EXPECT_FALSE(fs::exists(tmp.path() / "new"));
    // The first rename used up the source, so the same call now has nothing to move.
    EXPECT_FALSE(RenameOver(tmp.path() / "new", file));
}

TEST(FsHelpersTest, AutoFileCommitAndTruncate)
{
    TempDir tmp;
    const fs::path path = tmp.path() / "rev00000.dat";
    {
        AutoFile file{fsbridge::fopen(path, "wb")};
        const std::byte data[6]{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5}, std::byte{6}};
        file.write(data);
        EXPECT_TRUE(file.Commit());
        EXPECT_EQ(fs::file_size(path), 6u); // on disk, not in the stream's buffer
        EXPECT_TRUE(file.Truncate(2));
        EXPECT_EQ(fs::file_size(path), 2u);
    }
    AutoFile null{nullptr};
    EXPECT_FALSE(null.Commit());
    EXPECT_FALSE(null.Truncate(0));
    AutoFile full{fsbridge::fopen("/dev/full", "wb")};
    const std::byte one[1]{std::byte{1}};
    // The byte can wait in the stream's buffer, so the device's refusal is looked for in Commit,
    // which has to flush it.
    full.write(one);
    EXPECT_FALSE(full.Commit());
}

TEST(FsHelpersTest, FileCommitFailuresAreLogged)
{
    LogCapture log;
    // /dev/full takes no bytes: the flush fails.
    FILE* full = fsbridge::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Full buffering keeps the single byte in memory until FileCommit flushes it. setvbuf has to
    // come before any other operation on the stream.
    setvbuf(full, nullptr, _IOFBF, 64);
    fputs("x", full);
    EXPECT_FALSE(FileCommit(full));
    fclose(full);
    // A pipe cannot be synced.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* p = fdopen(fds[1], "w");
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(FileCommit(p));
    // This closes fds[1] as well, as the stream owns it after fdopen; the read end is left to
    // close by hand.
    fclose(p);
    close(fds[0]);
    EXPECT_EQ(MessagesFrom(log, "fflush failed"),
              std::vector<std::string>{"fflush failed: " + SysErrorString(ENOSPC) + "\n"});
    // One entry in each list: the failed flush on /dev/full adds no fsync message, and the pipe,
    // with nothing buffered, fails at the sync alone.
    EXPECT_EQ(MessagesFrom(log, "fsync failed"), std::vector<std::string>{"fsync failed: " + SysErrorString(EINVAL) + "\n"});
}

TEST(FsHelpersTest, RaiseFileDescriptorLimit)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // An unlimited or very large limit would not fit in an int, so it is clamped before the cast.
    const int soft = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
    EXPECT_EQ(RaiseFileDescriptorLimit(1), soft); // never lowered
    EXPECT_EQ(RaiseFileDescriptorLimit(soft), soft);
    if (limit.rlim_max > limit.rlim_cur) {
        const int wanted = static_cast<int>(std::min<rlim_t>(limit.rlim_cur + 1, INT_MAX));
        EXPECT_EQ(RaiseFileDescriptorLimit(wanted), wanted);
        // Puts the soft limit back, so that the next check and later tests start from the original
        // value.
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Beyond the hard limit: the hard limit is what can be had.
    if (limit.rlim_max < rlim_t{INT_MAX}) {
        // With a soft limit of 1024 and a hard limit of 4096, for example, the request for INT_MAX
        // yields 4096.
        EXPECT_EQ(RaiseFileDescriptorLimit(INT_MAX), static_cast<int>(limit.rlim_max));
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

TEST(FsHelpersTest, TryCreateDirectories)
{
    TempDir tmp;
    EXPECT_TRUE(TryCreateDirectories(tmp.path() / "a" / "b"));
    EXPECT_FALSE(TryCreateDirectories(tmp.path() / "a" / "b"));
    fs::create_directory_symlink(tmp.path() / "a", tmp.path() / "link");
    // A symlink to a directory counts as an existing directory: nothing is created and nothing is
    // thrown, unlike the regular file below.
    EXPECT_FALSE(TryCreateDirectories(tmp.path() / "link"));
    WriteText(tmp.path() / "file", "x");
    EXPECT_THROW(TryCreateDirectories(tmp.path() / "file"), fs::filesystem_error);
    EXPECT_THROW(TryCreateDirectories(tmp.path() / "file" / "sub"), fs::filesystem_error);
}

TEST(FsHelpersTest, Permissions)
{
    struct Case {
        fs::perms perms;
        const char* text;
    };
    // Just the nine rwx bits are shown. The setuid bit in 04751 and the sticky bit in 01001 leave
    // no mark, so they read as 0751 and 0001.
    const Case cases[] = {
        {fs::perms::none, "---------"},
        {fs::perms(0600), "rw-------"},
        {fs::perms(0640), "rw-r-----"},
        {fs::perms(0644), "rw-r--r--"},
        {fs::perms(0777), "rwxrwxrwx"},
        {fs::perms(04751), "rwxr-x--x"},
        {fs::perms(01001), "--------x"},
    };
    for (const Case& c : cases) EXPECT_EQ(PermsToSymbolicString(c.perms), c.text);

    struct Named {
        const char* text;
        std::optional<fs::perms> perms;
    };
    // Names must match exactly: a capital letter, a trailing blank or an empty text gives nullopt
    // rather than a default.
    const Named named[] = {
        {"owner", fs::perms(0600)}, {"group", fs::perms(0640)}, {"all", fs::perms(0644)},
        {"Owner", std::nullopt},   {"", std::nullopt},         {"all ", std::nullopt},
    };
    for (const Named& n : named) EXPECT_EQ(InterpretPermString(n.text), n.perms) << n.text;
}

} // namespace
