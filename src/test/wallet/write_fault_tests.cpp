// The write-fault layer: the k-th write of wallet storage fails as the system would fail it,
// on either back-end and in the project's own file writes, and nothing outside the watched
// directory counts.

#include <test/util/tempdir.h>
#include <test/wallet/util/power_cut.h>
#include <test/wallet/util/wallet_test_util.h>
#include <test/wallet/util/write_fault.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/translation.h>
#include <wallet/bdb.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace wallet;
using wallet_test::FaultKind;
using wallet_test::WriteFault;

namespace {

enum class Backend { Sqlite, Berkeley };

class WriteFaultTest : public wallet_test::WalletDirTest, public ::testing::WithParamInterface<Backend>
{
protected:
    WriteFaultTest() { WriteFault::Install(); }
    ~WriteFaultTest() override
    {
        WriteFault::Lift();
        WriteFault::Watch({});
    }

    std::unique_ptr<WalletDatabase> MakeDb(const fs::path& path)
    {
        DatabaseOptions options;
        options.required_format = GetParam() == Backend::Sqlite ? DatabaseFormat::SQLITE : DatabaseFormat::BERKELEY;
        DatabaseStatus status;
        bilingual_str error;
        auto db = MakeDatabase(path, options, status, error);
        EXPECT_TRUE(db) << error.original;
        return db;
    }
    static bool Put(WalletDatabase& db, const std::string& key, const std::string& value)
    {
        return db.MakeBatch()->Write(key, value);
    }
    static std::string Get(WalletDatabase& db, const std::string& key)
    {
        std::string value;
        return db.MakeBatch()->Read(key, value) == DatabaseRead::FOUND ? value : "<none>";
    }
};

TEST_P(WriteFaultTest, TheArmedWriteFailsAndOnlyADiskFullStaysFull)
{
    const fs::path dir{WalletPath("w")};
    std::unique_ptr<WalletDatabase> db{MakeDb(dir)};
    ASSERT_TRUE(db);
    WriteFault::Watch(dir);
    WriteFault::Count();
    ASSERT_TRUE(Put(*db, "counted", "1"));
    const uint64_t per_write{WriteFault::Seen()};
    EXPECT_GT(per_write, 0u);
    EXPECT_FALSE(WriteFault::Fired());

    WriteFault::Arm(1, FaultKind::DiskFull);
    EXPECT_FALSE(Put(*db, "full", "1"));
    EXPECT_FALSE(Put(*db, "still full", "1"));
    EXPECT_TRUE(WriteFault::Fired());
    WriteFault::Lift();
    EXPECT_TRUE(Put(*db, "room again", "1"));

    // One failing device operation: the write that met it fails, the next one is whole.
    WriteFault::Arm(1, FaultKind::IoError);
    EXPECT_FALSE(Put(*db, "io error", "1"));
    EXPECT_TRUE(WriteFault::Fired());
    EXPECT_TRUE(Put(*db, "after the error", "1"));
    WriteFault::Lift();

    db->Close();
    db.reset();
    db = MakeDb(dir);
    ASSERT_TRUE(db);
    EXPECT_EQ(Get(*db, "counted"), "1");
    EXPECT_EQ(Get(*db, "room again"), "1");
    EXPECT_EQ(Get(*db, "after the error"), "1");
    EXPECT_EQ(Get(*db, "full"), "<none>");
    db->Close();
}

TEST_P(WriteFaultTest, FilesOutsideTheWatchedDirectoryNeitherCountNorFail)
{
    std::unique_ptr<WalletDatabase> db{MakeDb(WalletPath("outside"))};
    ASSERT_TRUE(db);
    fs::create_directories(WalletPath("watched"));
    WriteFault::Arm(1, FaultKind::DiskFull, WalletPath("watched"));
    EXPECT_TRUE(Put(*db, "k", "v"));
    EXPECT_EQ(WriteFault::Seen(), 0u);
    EXPECT_FALSE(WriteFault::Fired());
    WriteFault::Lift();
    db->Close();
}

INSTANTIATE_TEST_SUITE_P(Backends, WriteFaultTest, ::testing::Values(Backend::Sqlite, Backend::Berkeley),
                         [](const auto& info) { return info.param == Backend::Sqlite ? std::string{"Sqlite"} : std::string{"Berkeley"}; });

/** A new database whose k-th write, sync or truncate fails, for every k of its making and first
 *  record: the refusal names the system's cause, also where the library answers the failure's
 *  later calls with a code of its own (a panic), and what it refused is made with room. */
TEST_P(WriteFaultTest, EachFailingWriteOfANewDatabaseIsRefusedWithTheCause)
{
    const auto names_cause = [](const std::string& text) {
        for (const char* cause : {"No space left on device", "Input/output error", "database or disk is full", "disk I/O error"}) {
            if (text.find(cause) != std::string::npos) return true;
        }
        return false;
    };
    for (const FaultKind kind : {FaultKind::DiskFull, FaultKind::IoError}) {
        for (uint64_t k{1};; ++k) {
            SCOPED_TRACE(strprintf("k %d, %s", k, kind == FaultKind::DiskFull ? "disk full" : "I/O error"));
            const fs::path path{WalletPath(strprintf("%s%d", kind == FaultKind::DiskFull ? "full" : "failing", k))};
            fs::create_directories(path);
            WriteFault::Arm(k, kind, path);
            std::string refusal;
            bool stored{false};
            try {
                DatabaseOptions options;
                options.required_format = GetParam() == Backend::Sqlite ? DatabaseFormat::SQLITE : DatabaseFormat::BERKELEY;
                DatabaseStatus status;
                bilingual_str error;
                if (auto db{MakeDatabase(path, options, status, error)}) {
                    auto batch{db->MakeBatch()};
                    stored = batch->Write(std::string{"key"}, std::string(2000, 'v'));
                    if (!stored) refusal = batch->LastError();
                } else {
                    refusal = error.original;
                }
            } catch (const std::runtime_error& e) {
                refusal = e.what();
            }
            const bool fired{WriteFault::Fired()};
            WriteFault::Lift();
            if (!fired) break;
            if (!stored) EXPECT_TRUE(names_cause(refusal)) << refusal;
            ASSERT_LT(k, 500u) << "the fault fires at every k";
        }
    }
    // With room, a database of a refused path is made and holds its record.
    auto db{MakeDb(WalletPath("full1"))};
    ASSERT_TRUE(db);
    EXPECT_TRUE(Put(*db, "key", "value"));
    EXPECT_EQ(Get(*db, "key"), "value");
}

class OwnWriteFaultTest : public wallet_test::WalletDirTest
{
protected:
    OwnWriteFaultTest()
    {
        WriteFault::Install();
        fs::create_directories(WalletPath("watched"));
        std::ofstream{WalletPath("source.bin"), std::ios::binary} << std::string(100000, 'x');
    }
    ~OwnWriteFaultTest() override
    {
        WriteFault::Lift();
        WriteFault::Watch({});
    }
};

TEST_F(OwnWriteFaultTest, EachStepOfACopyFailsWithTheSystemsCause)
{
    const fs::path dest{WalletPath("watched") / "copy.bin"};
    std::string reason;
    WriteFault::Count(WalletPath("watched"));
    ASSERT_TRUE(CopyFileSynced(WalletPath("source.bin"), dest, {}, reason)) << reason;
    const uint64_t ops{WriteFault::Seen()};
    // Its writes, the file's sync, the rename and the directory's sync.
    EXPECT_GE(ops, 4u);
    for (const FaultKind kind : {FaultKind::DiskFull, FaultKind::IoError}) {
        const std::string cause{kind == FaultKind::DiskFull ? "No space left on device" : "Input/output error"};
        for (uint64_t k{1}; k <= ops; ++k) {
            SCOPED_TRACE(testing::Message() << "k " << k << " " << cause);
            fs::remove(dest);
            WriteFault::Arm(k, kind);
            reason.clear();
            EXPECT_FALSE(CopyFileSynced(WalletPath("source.bin"), dest, {}, reason));
            EXPECT_NE(reason.find(cause), std::string::npos) << reason;
            EXPECT_TRUE(WriteFault::Fired());
            WriteFault::Lift();
            // No temporary copy is left beside the destination; only a failed directory sync
            // after the rename leaves the (whole) new file.
            size_t entries{0};
            for (const auto& entry : fs::directory_iterator(WalletPath("watched"))) {
                ++entries;
                EXPECT_EQ(entry.path(), dest);
            }
            EXPECT_LE(entries, k == ops ? 1u : 0u);
        }
    }
    // Outside the watched directory nothing fails.
    WriteFault::Arm(1, FaultKind::DiskFull);
    EXPECT_TRUE(CopyFileSynced(WalletPath("source.bin"), WalletPath("elsewhere.bin"), {}, reason)) << reason;
    EXPECT_EQ(WriteFault::Seen(), 0u);
}

// A power cut's device keeps a file's content by the file: one removed, its removal not yet
// synced, comes back with what it held, even where a new file synced since has its inode's number
// (ext4 hands a freed number out again at once), whether it was removed through the layer or by a
// call it does not see (this one only where the system keeps a file's birth time).
TEST_F(OwnWriteFaultTest, APowerCutBringsARemovedFileBackWithItsOwnContent)
{
    using wallet_test::NameRule;
    using wallet_test::PowerCut;
    const auto write_synced = [](const fs::path& path, const std::string& data) {
        const int fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
        ASSERT_GE(fd, 0);
        EXPECT_EQ(util::WriteFd(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        EXPECT_EQ(util::SyncFd(fd), 0);
        ::close(fd);
    };
    const auto inode = [](const fs::path& path) {
        struct stat st{};
        return ::lstat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
    };
    const auto read = [](const fs::path& path) -> std::optional<std::string> {
        std::ifstream in{path, std::ios::binary};
        if (!in) return std::nullopt;
        return std::string{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    };
    //! A file's birth time (none where the system keeps none).
    const auto born = [](const fs::path& path) -> std::optional<std::pair<int64_t, uint32_t>> {
        struct statx sx{};
        if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return std::nullopt;
        return std::pair<int64_t, uint32_t>{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
    };
    const std::string old_content(300, 'o'), new_content(200, 'n');
    // Whether the new file got the removed one's inode number is the system's choice: each case
    // runs again, in a folder of its own, until it does (a few times at most on ext4).
    const auto cut_after_removal = [&](bool seen, int run) {
        const fs::path dir{WalletPath(strprintf("watched/%s-%d", seen ? "seen" : "unseen", run))};
        fs::create_directories(dir);
        write_synced(dir / "old", old_content);
        EXPECT_TRUE(DirectoryCommit(dir));
        const uint64_t old_inode{inode(dir / "old")};
        // A birth time is the clock's tick: the new file is made in a later one than the old.
        const auto until{std::chrono::steady_clock::now() + std::chrono::seconds{5}};
        if (!seen) {
            do {
                fs::remove(WalletPath("tick"));
                write_synced(WalletPath("tick"), "t");
            } while (born(WalletPath("tick")) == born(dir / "old") && std::chrono::steady_clock::now() < until);
        }
        PowerCut::Track(dir);
        std::error_code ec;
        EXPECT_TRUE(seen ? util::RemoveFile(dir / "old", ec) : fs::remove(dir / "old", ec)) << ec.message();
        write_synced(dir / "new", new_content);
        const bool reused{inode(dir / "new") == old_inode};
        SCOPED_TRACE(reused ? "the new file has the removed one's inode number" : "the new file has an inode number of its own");
        const fs::path images{dir.parent_path() / (fs::PathToString(dir.filename()) + "-images")};
        PowerCut::Arm(0, images, [] {});
        WriteFault::Lift();
        PowerCut::CutNow();
        // The folder was not synced since the removal: its names are those it had.
        for (const NameRule rule : {NameRule::Posix, NameRule::WriteBack, NameRule::Torn}) {
            SCOPED_TRACE(PowerCut::RuleName(rule));
            EXPECT_EQ(read(PowerCut::Image(images, rule) / "old"), std::optional{old_content});
            EXPECT_EQ(read(PowerCut::Image(images, rule) / "new"), std::nullopt);
        }
        // A journal keeps the name changes before the new file's sync.
        EXPECT_EQ(read(PowerCut::Image(images, NameRule::Journal) / "old"), std::nullopt);
        EXPECT_EQ(read(PowerCut::Image(images, NameRule::Journal) / "new"), std::optional{new_content});
        return reused;
    };
    const auto keeps_birth_times = [&] {
        write_synced(WalletPath("born"), "x");
        return born(WalletPath("born")).has_value();
    };
    for (const bool seen : {true, false}) {
        SCOPED_TRACE(seen ? "removed through the layer" : "removed by a call the layer does not see");
        if (!seen && !keeps_birth_times()) continue;
        for (int run = 0; run < 20 && !HasFailure(); ++run) {
            if (cut_after_removal(seen, run)) break;
        }
    }
}

TEST_F(OwnWriteFaultTest, NoHookNoChange)
{
    // Without the layer's hook the seam is the bare system call.
    const util::FileFaultHook saved{util::g_file_fault_hook.exchange(nullptr)};
    EXPECT_EQ(util::AskFileFault(util::FileOp::Write, -1, "/any"), 0);
    std::string reason;
    EXPECT_TRUE(CopyFileSynced(WalletPath("source.bin"), WalletPath("watched") / "plain.bin", {}, reason)) << reason;
    util::g_file_fault_hook.store(saved);
}

} // namespace
