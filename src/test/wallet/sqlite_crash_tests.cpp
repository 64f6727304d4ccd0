/*
 * Checks that committed wallet transactions survive a full file, a full volume and a killed
 * process, and that partly done ones vanish. A child process writes numbered transactions of equal
 * size and reports how far it got, through its exit code or a pipe. The database is then opened
 * again and its records are counted per transaction number. Each number must come out whole or not
 * at all, which works because every key names its transaction and every value can be computed from
 * it.
 */
#include <test/wallet/util/wallet_test_util.h>

#include <test/util/file_size_limit.h>
#include <test/util/seeded_random.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>
#include <map>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace wallet;
using namespace wallet_test;

namespace {
/** Transaction t's record i: key (t, i), a value that names t. */
std::pair<uint32_t, uint32_t> RecordKey(uint32_t t, uint32_t i) { return {t, i}; }
// The letter repeats after 26 transactions: 0 and 26 both give a hundred times 'a', 27 gives 'b'.
// A value swapped between neighbouring transactions is therefore noticed.
std::string RecordValue(uint32_t t) { return std::string(100, char('a' + t % 26)); }

/** Commits transactions first, first + 1, ... of n records each until a write or a commit
 *  fails (the failing one is aborted) or max are done; the number committed. */
int CommitUntilFailure(WalletDatabase& db, uint32_t first, int n, int max, const std::function<void(uint32_t)>& committed = {})
{
    // Stopping at the first failure keeps the committed numbers free of gaps: with first = 0, a
    // result of 3 means that 0, 1 and 2 are in the file and 3 is not.
    for (int done = 0; done < max; ++done) {
        const uint32_t t = first + done;
        auto batch = db.MakeBatch();
        if (!batch->TxnBegin()) return done;
        bool ok = true;
        for (int i = 0; i < n && ok; ++i) ok = batch->Write(RecordKey(t, i), RecordValue(t));
        // After a failed write the commit is skipped, and the abort ends the transaction before
        // the batch is destroyed.
        if (!ok || !batch->TxnCommit()) {
            batch->TxnAbort();
            return done;
        }
        // Runs only once the commit has answered true, so a number handed on here is one the file
        // must hold.
        if (committed) committed(t);
    }
    return max;
}

/** Records per transaction number; empty when a value is not its transaction's. */
std::map<uint32_t, int> CountByTransaction(WalletDatabase& db)
{
    std::map<uint32_t, int> counts;
    auto batch = db.MakeBatch();
    auto cursor = batch->GetNewCursor();
    while (true) {
        DataStream k, v;
        const auto st = cursor->Next(k, v);
        if (st == DatabaseCursor::Status::DONE) break;
        // A cursor failure gives the same empty map as a database without records, so a caller
        // that expects records has to check that the map is not empty.
        if (st != DatabaseCursor::Status::MORE) return {};
        std::pair<uint32_t, uint32_t> key;
        std::string value;
        k >> key;
        v >> value;
        if (value != RecordValue(key.first)) return {};
        ++counts[key.first];
    }
    return counts;
}

/** Transactions 0 .. committed-1, each whole, and nothing else. */
bool ExactlyWhole(WalletDatabase& db, int committed, int n)
{
    const auto counts = CountByTransaction(db);
    // With the sizes equal, finding each number from 0 to committed - 1 also proves that there is
    // no other one.
    if (counts.size() != size_t(committed)) return false;
    for (int t = 0; t < committed; ++t) {
        const auto it = counts.find(t);
        if (it == counts.end() || it->second != n) return false;
    }
    return true;
}

/** A process that dies, or a volume that fills, loses no more than a power cut: the failures
 *  here do not need SQLite to wait for the disk. */
DatabaseOptions Unsynced()
{
    DatabaseOptions options;
    options.unsafe_sync = true;
    return options;
}

class SQLiteCrashTest : public WalletDirTest
{
protected:
    fs::path File() const { return SQLiteDataFile(WalletPath()); }
};
} // namespace

TEST_F(SQLiteCrashTest, FileSizeLimitLosesNothingCommitted)
{
    const fs::path path = WalletPath();
    // The exit code carries the result: 4 when the database did not open, otherwise 10 plus the
    // number of commits. The cap of 100 transactions keeps it at 110 or below, which fits an exit
    // status. The limit is 350 * 1024 = 358400 bytes and one transaction holds 1000 * 100 bytes of
    // values, so at most three can fit.
    const int code = test_util::RunUnderFileSizeLimit(350 << 10, [&] {
        DatabaseStatus status;
        bilingual_str error;
        auto db = MakeSQLiteDatabase(path, Unsynced(), status, error);
        if (!db) return 4;
        return 10 + CommitUntilFailure(*db, 0, 1000, 100);
    });
    ASSERT_GE(code, 11) << "child exit " << code; // at least one transaction fitted
    ASSERT_LT(code, 110);                           // and the limit stopped a later one
    const int committed = code - 10;
    auto db = Open(path); // verifies the file
    ASSERT_TRUE(db);
    EXPECT_TRUE(ExactlyWhole(*db, committed, 1000)) << committed;
    // An open database keeps an exclusive lock, so it is closed before the tool reads the file.
    db.reset();
    EXPECT_EQ(Sql(File(), "PRAGMA integrity_check;"), "ok\n");
}

TEST_F(SQLiteCrashTest, FullVolumeLosesNothingCommitted)
{
    if (geteuid() != 0) GTEST_SKIP() << "a private tmpfs needs root";
    const fs::path dir = m_dir.path() / "volume";
    fs::create_directories(dir);
    // Without a size limit the helper serves only to run the body in a child process, so the mount
    // does not reach the test process.
    const int code = test_util::RunUnderFileSizeLimit(RLIM_INFINITY, [&] {
        if (!test_util::MountPrivateTmpfs(dir, 4 << 20)) return 4;
        const fs::path path = dir / "w";
        DatabaseStatus status;
        bilingual_str error;
        auto db = MakeSQLiteDatabase(path, Unsynced(), status, error);
        if (!db) return 5;
        if (!test_util::FillVolume(dir / "filler", 400 << 10)) return 6;
        const int committed = CommitUntilFailure(*db, 0, 1000, 100);
        // Without a first commit there would be nothing to check, and with all 100 the volume
        // would never have run out.
        if (committed < 1 || committed >= 100) return 7;
        if (!test_util::FillVolume(dir / "filler2", 0)) return 6;
        // No room is left for a copy at this point, so a backup that claims success is the
        // failure.
        if (db->Backup(fs::PathToString(dir / "copy.dat"))) return 8;
        db.reset();
        // The tmpfs goes with this process: reopen and check here.
        auto again = MakeSQLiteDatabase(path, {}, status, error);
        if (!again) return 9;
        if (!ExactlyWhole(*again, committed, 1000)) return 10;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(SQLiteCrashTest, KilledWriterLosesNothingReported)
{
    test_util::SeededRandom rng;
    const fs::path path = WalletPath();
    constexpr int RECORDS = 50;
    uint32_t next = 0;
    for (int round = 0; round < 3; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Output still buffered at the fork would exist in both processes and could be written
        // twice.
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            DatabaseStatus status;
            bilingual_str error;
            auto db = MakeSQLiteDatabase(path, {}, status, error);
            // Leaves at once, without running the test framework's exit handlers in the forked
            // copy.
            if (!db) _exit(4);
            // The number enters the pipe after its commit, so whatever the parent reads was
            // committed. The bound of 1 << 30 is there only to be out of reach: the parent's kill
            // ends the loop.
            CommitUntilFailure(*db, next, RECORDS, 1 << 30, [&](uint32_t t) {
                if (write(fds[1], &t, sizeof(t)) != sizeof(t)) _exit(5);
            });
            _exit(6);
        }
        // While the parent held a write end itself, a read after the child's early death would
        // block instead of reporting the end of the pipe.
        close(fds[1]);
        // Gives 1 to 8 reports: a random 15 makes 1 + 15 % 8 = 8, a random 16 makes 1.
        const int reports = 1 + int(rng.Next() % 8);
        std::vector<uint32_t> reported;
        for (int i = 0; i < reports; ++i) {
            uint32_t t;
            if (read(fds[0], &t, sizeof(t)) != sizeof(t)) break;
            reported.push_back(t);
        }
        // Let it run into the middle of a further transaction, a seeded number of steps on.
        for (uint64_t spin = rng.Next() % 20000; spin > 0; --spin) std::this_thread::yield();
        kill(pid, SIGKILL);
        int status = 0;
        // Once the child has been waited for, its file locks are gone too, and the open below can
        // take its own.
        waitpid(pid, &status, 0);
        close(fds[0]);
        ASSERT_EQ(int(reported.size()), reports) << "the writer ended early, status " << status;

        auto db = Open(path); // verifies the file
        ASSERT_TRUE(db);
        const auto counts = CountByTransaction(*db);
        ASSERT_FALSE(counts.empty());
        for (uint32_t t : reported) EXPECT_EQ(counts.count(t) ? counts.at(t) : 0, RECORDS) << "reported " << t;
        // The writer may have committed more than was read from the pipe, so unreported
        // transactions are allowed, but not with fewer than their 50 records.
        for (const auto& [t, n] : counts) EXPECT_EQ(n, RECORDS) << "transaction " << t << " in part";
        // Continues after the highest number found, not the highest reported: if 4 was reported
        // last and 5 is in the file, the next round starts at 6. Writing 5 again would hit
        // existing keys and could hide a partial transaction.
        next = counts.rbegin()->first + 1;
    }
    EXPECT_EQ(Sql(File(), "PRAGMA integrity_check;"), "ok\n");
}

TEST_F(SQLiteCrashTest, TheRecoveryOfAKilledTransactionIsLoggedAsANotice)
{
    const fs::path path = WalletPath();
    Open(path).reset();
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        DatabaseStatus status;
        bilingual_str error;
        auto db = MakeSQLiteDatabase(path, {}, status, error);
        if (!db) _exit(4);
        auto batch = db->MakeBatch();
        if (!batch->TxnBegin()) _exit(5);
        // More than SQLite's page cache holds: it spills changed pages into the file, whose
        // originals the journal keeps.
        for (uint32_t i = 0; i < 6000; ++i) {
            // Each value has 100 + 900 = 1000 bytes, so the open transaction grows to about 6 MB.
            if (!batch->Write(RecordKey(0, i), RecordValue(0) + std::string(900, 'x'))) _exit(6);
        }
        raise(SIGKILL);
        _exit(7);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // An ordinary exit with 4 to 7 would mean that the child never reached the kill with its
    // transaction open.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    // The leftover journal is what makes the next open roll back. Without it the spilled pages
    // would pass for the real content.
    ASSERT_TRUE(fs::exists(fs::PathFromString(fs::PathToString(File()) + "-journal")));

    LogCapture log;
    auto db = Open(path);
    ASSERT_TRUE(db);
    EXPECT_TRUE(CountByTransaction(*db).empty());
    const std::vector<std::string> notices{log.Matching("SQLite notice. Code: 539. Message: recovered ")};
    ASSERT_EQ(notices.size(), 1u) << log.Lines().size();
    EXPECT_NE(notices[0].find("[warning] SQLite notice. Code: 539. Message: recovered "), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find(" pages from " + fs::PathToString(File()) + "-journal"), std::string::npos) << notices[0];
    EXPECT_TRUE(log.Matching("SQLite Error").empty());
}
