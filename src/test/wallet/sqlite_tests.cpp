/*
 * Exercises the SQLite wallet database through its batches and compares the outcome with what the
 * sqlite tool or a raw statement sees in the file. The tests cover the file layout, verification
 * and locking, reads and writes, cursors, transactions with their failures and nesting, backup and
 * vacuum. A database holds an exclusive lock while it is open, so a test closes it, or works on a
 * copy, before the tool reads the file. Batches of one database share its connection, which is why
 * an open transaction, a failed rollback or a kept statement of one batch shows up in the others.
 */
#include <test/wallet/util/wallet_test_util.h>

#include <crypto/common.h>
#include <test/util/file_size_limit.h>
#include <test/util/log_capture.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace wallet;
using namespace wallet_test;

namespace {
class SQLiteTest : public WalletDirTest
{
protected:
    fs::path File(const std::string& name = "w") const { return SQLiteDataFile(WalletPath(name)); }

    // The database is a local, so a successful open is closed again on return and leaves no lock
    // behind. A null result and a status other than SUCCESS must go together, and a success gives
    // an empty text.
    std::string OpenError(const std::string& name, DatabaseStatus& status, DatabaseOptions options = {})
    {
        bilingual_str error;
        auto db = MakeSQLiteDatabase(WalletPath(name), options, status, error);
        EXPECT_EQ(db == nullptr, status != DatabaseStatus::SUCCESS);
        return error.original;
    }
};

std::string ReadFileBytes(const fs::path& p)
{
    return test_util::ReadText(p);
}

/** Refuses the one statement it is given, running every other. */
class FailingExecHandler : public SQliteExecHandler
{
public:
    explicit FailingExecHandler(std::string refused, bool rollback_first = false) : m_refused(std::move(refused)), m_rollback_first(rollback_first) {}
    int Exec(SQLiteDatabase& database, const std::string& statement) override
    {
        // The text is compared whole, so a refused statement has to be spelled exactly as the
        // batch issues it. Everything else reaches the real handler.
        if (statement != m_refused) return SQliteExecHandler::Exec(database, statement);
        // As SQLite does on some failures: the transaction is rolled back behind the batch's back.
        if (m_rollback_first) SQliteExecHandler::Exec(database, "ROLLBACK TRANSACTION");
        // The refused statement never runs; the batch sees only the error code.
        return SQLITE_FULL;
    }

private:
    const std::string m_refused;
    const bool m_rollback_first;
};
} // namespace

TEST_F(SQLiteTest, NewFileLayoutAsTheToolReadsIt)
{
    // The application id is the message start read big-endian, as a signed pragma value.
    for (const ChainType chain : {ChainType::MAIN, ChainType::TESTNET, ChainType::SIGNET, ChainType::REGTEST, ChainType::TESTNET4}) {
        SelectParams(chain);
        const std::string name = ChainTypeToString(chain);
        // Without waiting for the disk: the layout is the same.
        DatabaseOptions unsynced;
        unsynced.unsafe_sync = true;
        { auto db = Open(WalletPath(name), unsynced); ASSERT_TRUE(db); }
        const auto& ms = Params().MessageStart();
        const int32_t expected = static_cast<int32_t>(uint32_t{ms[0]} << 24 | uint32_t{ms[1]} << 16 | uint32_t{ms[2]} << 8 | ms[3]);
        EXPECT_EQ(Sql(File(name), "PRAGMA application_id;"), strprintf("%d\n", expected)) << name;
        EXPECT_EQ(Sql(File(name), "PRAGMA user_version;"), "0\n");
    }
    // The same id reads as 4190025178 when unsigned, since 4190025178 - 4294967296 = -104942118.
    // The application id error prints that unsigned form.
    EXPECT_EQ(Sql(File("main-kiv"), "PRAGMA application_id;"), "-104942118\n");

    SelectParams(ChainType::REGTEST);
    const fs::path file = File("regtest");
    EXPECT_EQ(Sql(file, ".schema"), "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL);\n");
    EXPECT_EQ(Sql(file, "PRAGMA integrity_check;"), "ok\n");
    // The default synchronous mode (FULL) stays; the unsafe option turns it off.
    {
        auto db = Open(WalletPath("regtest"));
        bilingual_str error;
        EXPECT_TRUE(db->Verify(error));
        sqlite3_stmt* stmt{nullptr};
        // The synchronous mode belongs to the connection and is not stored in the file, so the
        // tool could not show it. It has to be asked through the database's own handle, where 2
        // means FULL and 0 means OFF.
        ASSERT_EQ(sqlite3_prepare_v2(db->m_db, "PRAGMA synchronous", -1, &stmt, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(stmt, 0), 2);
        // A statement left unfinalized would keep sqlite3_close from closing the connection.
        sqlite3_finalize(stmt);
    }
    {
        DatabaseOptions unsafe;
        unsafe.unsafe_sync = true;
        LogCapture log;
        auto db = Open(WalletPath("regtest"), unsafe);
        EXPECT_EQ(log.Matching("WARNING SQLite is configured to not wait for data to be flushed to disk. Data loss and corruption may occur.").size(), 1u);
        sqlite3_stmt* stmt{nullptr};
        ASSERT_EQ(sqlite3_prepare_v2(db->m_db, "PRAGMA synchronous", -1, &stmt, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
        sqlite3_finalize(stmt);
    }
    // Reopening changes nothing.
    const std::string before = ReadFileBytes(file);
    { auto db = Open(WalletPath("regtest")); }
    EXPECT_EQ(ReadFileBytes(file), before);
}

TEST_F(SQLiteTest, FileMadeByTheToolOpensAndReads)
{
    const fs::path file = File("tool");
    fs::create_directories(file.parent_path());
    const int32_t id = static_cast<int32_t>(ReadBE32(Params().MessageStart().data()));
    // The second row has an empty key and an empty value. Both are BLOBs of length zero, which NOT
    // NULL accepts.
    Sql(file, "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL); PRAGMA application_id=" + std::to_string(id) +
                  "; PRAGMA user_version=0; INSERT INTO main VALUES(x'0102', x'030405'), (x'', x'');");
    auto db = Open(WalletPath("tool"));
    ASSERT_TRUE(db);
    auto batch = db->MakeBatch();
    RawValue v;
    EXPECT_EQ(batch->Read(Raw(Bytes("0102")), v), wallet::DatabaseRead::FOUND);
    EXPECT_EQ(v.Hex(), "030405");
    // An empty value still counts as found, so callers must tell it from a missing key by the
    // status, not by the length.
    EXPECT_EQ(batch->Read(Raw(Bytes("")), v), wallet::DatabaseRead::FOUND);
    EXPECT_EQ(v.Hex(), "");
}

TEST_F(SQLiteTest, VerificationAndLockFailures)
{
    { auto db = Open(WalletPath("v1")); }
    Sql(File("v1"), "PRAGMA user_version=1;");
    DatabaseStatus status;
    EXPECT_EQ(OpenError("v1", status), "SQLiteDatabase: Unknown sqlite wallet schema version 1. Only version 0 is supported");
    EXPECT_EQ(status, DatabaseStatus::FAILED_VERIFY);

    // A main-chain file on regtest.
    SelectParams(ChainType::MAIN);
    { auto db = Open(WalletPath("main")); }
    SelectParams(ChainType::REGTEST);
    EXPECT_EQ(OpenError("main", status), strprintf("SQLiteDatabase: Unexpected application id. Expected %u, got %u", ReadBE32(Params().MessageStart().data()), 4190025178u));
    EXPECT_EQ(status, DatabaseStatus::FAILED_VERIFY);

    // Without verification both open.
    DatabaseOptions no_verify;
    no_verify.verify_on_open = false;
    // An empty error text together with SUCCESS: the wrong schema version or chain is noticed by
    // the verification alone, not by the plain open.
    EXPECT_EQ(OpenError("main", status, no_verify), "");
    EXPECT_EQ(status, DatabaseStatus::SUCCESS);

    // One key's bytes changed in the file: the table and its key index no longer agree.
    const std::string marker = "damage-marker-key";
    {
        auto db = Open(WalletPath("damaged"));
        auto batch = db->MakeBatch();
        ASSERT_TRUE(batch->TxnBegin());
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(batch->Write(i, std::string(100, 'v')));
        ASSERT_TRUE(batch->Write(marker, std::string(100, 'v')));
        ASSERT_TRUE(batch->TxnCommit());
    }
    {
        std::string bytes = ReadFileBytes(File("damaged"));
        const auto at = bytes.find(marker);
        ASSERT_NE(at, std::string::npos);
        // The key is stored twice, in the table row and in the index of the primary key, and the
        // search hits only the first copy. One byte is replaced by one byte, so the page structure
        // stays intact and only a comparison of the two copies can find the damage.
        bytes[at] = 'D';
        test_util::WriteText(File("damaged"), bytes);
    }
    const std::string damaged = OpenError("damaged", status);
    EXPECT_EQ(status, DatabaseStatus::FAILED_VERIFY);
    // With position 0, rfind can match only at the very start, so this tests for a prefix. The
    // checks after it ask for at least one finding behind the heading, ending in a line break.
    EXPECT_EQ(damaged.rfind("Failed to verify database\n", 0), 0u) << damaged;
    EXPECT_GT(damaged.size(), std::string("Failed to verify database\n").size());
    EXPECT_EQ(damaged.back(), '\n');

    // A second open of an open file, in this process and by the tool.
    auto db = Open(WalletPath("v2"));
    EXPECT_EQ(OpenError("v2", status), "SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another instance of Vorlent-Kiv Zuve?\n");
    // A lock that cannot be had is a failure to load, which keeps it apart from a file that was
    // read and found wrong.
    EXPECT_EQ(status, DatabaseStatus::FAILED_LOAD);
    EXPECT_NE(Sql(File("v2"), "SELECT count(*) FROM main;").find("database is locked"), std::string::npos);
}

/** A wallet of many pages: every damage below lands inside the file. */
static void FillPages(SQLiteDatabase& db)
{
    auto batch = db.MakeBatch();
    ASSERT_TRUE(batch->TxnBegin());
    // The values alone take 200 * 200 = 40000 bytes, so half of the file cannot hold them.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(batch->Write(i, std::string(200, 'v')));
    ASSERT_TRUE(batch->TxnCommit());
}

TEST_F(SQLiteTest, RefusalsNameTheWalletAndTheTrueCause)
{
    const std::string lock_text{"SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another instance of Vorlent-Kiv Zuve?\n"};
    struct Row {
        std::string name;
        std::function<void(const fs::path& file)> damage;
        std::string cause; // after the path
    };
    // Declared outside the rows because the last one stores its open database here. The lock must
    // last beyond the damage step, through the MakeDatabase call that has to meet it.
    std::unique_ptr<SQLiteDatabase> held;
    const std::vector<Row> rows{
        {"half", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); },
         "SQLiteDatabase: Failed to open database: database disk image is malformed\n"},
        {"journal dir", [](const fs::path& file) { fs::create_directory(file.string() + "-journal"); },
         "SQLiteDatabase: Failed to open database: disk I/O error: Is a directory (21)\n"},
        {"held", [&](const fs::path&) { held = Open(WalletPath("held")); }, lock_text},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The temporary database is closed at the end of this statement, so the damage is done to
        // a file that is no longer open.
        FillPages(*Open(WalletPath(row.name)));
        row.damage(File(row.name));
        // Read after the damage, so the comparison at the end of the loop shows that the refused
        // open neither repaired nor changed the file.
        const std::string before{ReadFileBytes(File(row.name))};
        DatabaseOptions options;
        options.must_exist = true;
        options.verify_on_open = true;
        DatabaseStatus status;
        bilingual_str error;
        EXPECT_FALSE(MakeDatabase(WalletPath(row.name), options, status, error));
        EXPECT_EQ(status, DatabaseStatus::FAILED_LOAD);
        // MakeDatabase puts the path in front of the cause, which MakeSQLiteDatabase reports
        // without it.
        EXPECT_EQ(error.original, strprintf("Failed to load database path '%s'. %s", fs::PathToString(WalletPath(row.name)), row.cause));
        EXPECT_EQ(ReadFileBytes(File(row.name)), before);
    }

    // A verification failure names it too.
    {
        auto db = Open(WalletPath("damaged"));
        FillPages(*db);
        ASSERT_TRUE(db->MakeBatch()->Write(std::string{"damage-marker-key"}, std::string(100, 'v')));
    }
    std::string bytes{ReadFileBytes(File("damaged"))};
    bytes[bytes.find("damage-marker-key")] = 'D';
    test_util::WriteText(File("damaged"), bytes);
    DatabaseOptions options;
    options.must_exist = true;
    options.verify_on_open = true;
    DatabaseStatus status;
    bilingual_str error;
    EXPECT_FALSE(MakeDatabase(WalletPath("damaged"), options, status, error));
    EXPECT_EQ(status, DatabaseStatus::FAILED_VERIFY);
    const std::string named{strprintf("Failed to load database path '%s'. Failed to verify database\n", fs::PathToString(WalletPath("damaged")))};
    // Only the beginning is compared, since SQLite's own findings follow the heading.
    EXPECT_EQ(error.original.substr(0, named.size()), named) << error.original;
}

TEST_F(SQLiteTest, AFullDiskIsNamedAsSuch)
{
    if (geteuid() != 0) GTEST_SKIP() << "a private tmpfs needs root";
    const fs::path mnt{m_dir.path() / "mnt"};
    fs::create_directory(mnt);
    // The source of the backup lies outside the small volume and is filled beforehand, so only the
    // destination can run out of space.
    FillPages(*Open(WalletPath()));
    // The child hands back a single string, so the four results are joined with bars: whether the
    // database was created, its error, whether the backup was made, and its reason. Comparing the
    // whole string checks them together.
    const std::optional<std::string> texts{test_util::OnPrivateTmpfs(mnt, 256 * 1024, /*full=*/true, [&] {
        // Opened in the child, which holds its lock.
        const auto db{Open(WalletPath())};
        DatabaseOptions options;
        options.must_create = true;
        options.required_format = DatabaseFormat::SQLITE;
        DatabaseStatus status;
        bilingual_str error;
        const bool created{MakeDatabase(mnt / "new", options, status, error) != nullptr};
        std::string reason;
        const bool copied{db->Backup(fs::PathToString(mnt / "copy.dat"), reason)};
        return strprintf("%d|%s|%d|%s", created, error.original, copied, reason);
    })};
    if (!texts) GTEST_SKIP() << "no private tmpfs could be mounted";
    EXPECT_EQ(*texts, strprintf("0|Failed to create database path '%s'. SQLiteDatabase: Failed to open database: database or disk is full: "
                                "No space left on device (28)\n|0|"
                                "database or disk is full: No space left on device (28)",
                                fs::PathToString(mnt / "new")));
}

TEST_F(SQLiteTest, BatchOperations)
{
    auto db = Open(WalletPath());
    auto batch = db->MakeBatch();
    enum Op { WRITE, INSERT, READ, ERASE, HAS, ERASE_PREFIX };
    const struct {
        Op op;
        const char* key;
        const char* value; // written, or expected on reading (nullptr: not found)
        bool result;
    } steps[] = {
        {WRITE, "01ff", "aa", true},
        {WRITE, "01ff00", "bb", true},
        {WRITE, "01ff05", "cc", true},
        {WRITE, "0200", "dd", true},
        {WRITE, "ffff05", "ee", true},
        {WRITE, "ff", "11", true},
        {WRITE, "", "", true}, // empty key and value
        {INSERT, "01ff", "99", false}, // no overwrite: refused, value kept
        {READ, "01ff", "aa", true},
        {WRITE, "01ff", "ab", true}, // overwrite
        {READ, "01ff", "ab", true},
        {READ, "", "", true},
        {READ, "03", nullptr, false},
        {HAS, "0200", nullptr, true},
        {HAS, "02", nullptr, false},
        {ERASE, "03", nullptr, true}, // a missing key counts as erased
        {ERASE, "0200", nullptr, true},
        {HAS, "0200", nullptr, false},
        {WRITE, "0200", "dd", true},
    };
    // The steps run in order on one batch and build on each other. Key 0200 is found, erased,
    // missing and then written again, and the prefix checks further down rely on that last write.
    for (const auto& s : steps) {
        const auto key = Bytes(s.key);
        SCOPED_TRACE(std::string(s.key) + " op " + std::to_string(s.op));
        switch (s.op) {
        // The last argument allows overwriting, and it is all that separates WRITE from INSERT.
        case WRITE: EXPECT_EQ(batch->Write(Raw(key), Raw(Bytes(s.value)), true), s.result); break;
        case INSERT: EXPECT_EQ(batch->Write(Raw(key), Raw(Bytes(s.value)), false), s.result); break;
        case READ: {
            RawValue v;
            EXPECT_EQ(batch->Read(Raw(key), v) == wallet::DatabaseRead::FOUND, s.result);
            if (s.value) {
                EXPECT_EQ(v.Hex(), s.value);
            }
            break;
        }
        case ERASE: EXPECT_EQ(batch->Erase(Raw(key)), s.result); break;
        case HAS: EXPECT_EQ(batch->Exists(Raw(key)) == wallet::DatabaseRead::FOUND, s.result); break;
        case ERASE_PREFIX: EXPECT_EQ(batch->ErasePrefix(key), s.result); break;
        }
    }

    // Typed reads: bytes left over are ignored, too few fail.
    ASSERT_TRUE(batch->Write(Raw(Bytes("10")), Raw(Bytes("05000000ff"))));
    ASSERT_TRUE(batch->Write(Raw(Bytes("11")), Raw(Bytes("0500"))));
    // The number is read from four bytes, lowest first: 05000000 gives 5 and the ff behind it
    // stays unread. The value 0500 is two bytes short and answers UNDECODABLE, which differs from
    // a missing key.
    uint32_t n{0};
    EXPECT_EQ(batch->Read(Raw(Bytes("10")), n), wallet::DatabaseRead::FOUND);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(batch->Read(Raw(Bytes("11")), n), wallet::DatabaseRead::UNDECODABLE);

    // Collects the keys under a prefix as hex. A missing cursor or a failed step gives a set with
    // a text that is no hex key, so it cannot pass for an empty result.
    auto prefixed = [&](std::string_view hex) {
        std::set<std::string> keys;
        const auto prefix = Bytes(hex);
        auto cursor = batch->GetNewPrefixCursor(prefix);
        if (!cursor) return std::set<std::string>{"(no cursor)"};
        while (true) {
            DataStream k, v;
            const auto st = cursor->Next(k, v);
            if (st == DatabaseCursor::Status::DONE) break;
            if (st != DatabaseCursor::Status::MORE) return std::set<std::string>{"(fail)"};
            keys.insert(Hex(k));
        }
        return keys;
    };
    EXPECT_EQ(prefixed("01ff"), (std::set<std::string>{"01ff", "01ff00", "01ff05"}));
    // A prefix made only of ff bytes has no successor of the same length to serve as an upper
    // bound, so the range has to stay open at the end and still find ffff05.
    EXPECT_EQ(prefixed("ffff"), (std::set<std::string>{"ffff05"}));
    EXPECT_EQ(prefixed("ff"), (std::set<std::string>{"ff", "ffff05"}));
    // Seven keys are left from the steps, the empty one among them, and the typed reads added 10
    // and 11, which makes nine. Erasing the prefix 01ff removes three of them and leaves six.
    EXPECT_EQ(prefixed("").size(), 9u);

    EXPECT_TRUE(batch->ErasePrefix(Bytes("01ff")));
    EXPECT_EQ(prefixed("01"), (std::set<std::string>{}));
    EXPECT_EQ(prefixed("").size(), 6u);

    std::set<std::string> all;
    {
        auto cursor = batch->GetNewCursor();
        DataStream k, v;
        while (cursor->Next(k, v) == DatabaseCursor::Status::MORE) all.insert(Hex(k));
    }
    EXPECT_EQ(all, prefixed(""));

    // The batch uses the database's connection, so it goes first. Closing the database then frees
    // the file for the tool.
    batch.reset();
    db.reset();
    // Empty parts are BLOBs, not NULL.
    EXPECT_EQ(Sql(File(), "SELECT typeof(key), typeof(value), length(value) FROM main WHERE key = x'';"), "blob|blob|0\n");
}

TEST_F(SQLiteTest, TransactionsOfOneBatch)
{
    auto db = Open(WalletPath());
    {
        auto batch = db->MakeBatch();
        // Without a begin there is nothing to end, so commit and abort are both refused.
        EXPECT_FALSE(batch->TxnCommit());
        EXPECT_FALSE(batch->TxnAbort());
        ASSERT_TRUE(batch->TxnBegin());
        EXPECT_TRUE(db->HasActiveTxn());
        // A second begin on the same batch is refused. Only a different batch can nest a
        // transaction inside this one.
        EXPECT_FALSE(batch->TxnBegin());
        EXPECT_TRUE(batch->Write(Raw(Bytes("01")), Raw(Bytes("01"))));
        EXPECT_TRUE(batch->TxnCommit());
        EXPECT_FALSE(db->HasActiveTxn());
        ASSERT_TRUE(batch->TxnBegin());
        EXPECT_TRUE(batch->Write(Raw(Bytes("02")), Raw(Bytes("02"))));
        EXPECT_TRUE(batch->TxnAbort());
    }
    LogCapture log;
    {
        auto batch = db->MakeBatch();
        ASSERT_TRUE(batch->TxnBegin());
        EXPECT_TRUE(batch->Write(Raw(Bytes("03")), Raw(Bytes("03"))));
    }
    // Destroying a batch with its transaction open rolls the transaction back and logs it once;
    // the read of key 03 below confirms that nothing was kept.
    EXPECT_EQ(log.Matching("SQLiteBatch: Batch closed unexpectedly without the transaction being explicitly committed or aborted\n").size(), 1u);
    EXPECT_FALSE(db->HasActiveTxn());
    auto batch = db->MakeBatch();
    RawValue v;
    EXPECT_EQ(batch->Read(Raw(Bytes("01")), v), wallet::DatabaseRead::FOUND);
    EXPECT_EQ(batch->Read(Raw(Bytes("02")), v), wallet::DatabaseRead::ABSENT);
    EXPECT_EQ(batch->Read(Raw(Bytes("03")), v), wallet::DatabaseRead::ABSENT);
    // The semaphore is free again: a write outside any transaction goes through.
    EXPECT_TRUE(batch->Write(Raw(Bytes("04")), Raw(Bytes("04"))));
}

TEST_F(SQLiteTest, TransactionRolledBackBySQLiteItselfEndsCleanly)
{
    auto db = Open(WalletPath());
    auto batch = std::make_unique<SQLiteBatch>(*db);
    // The handler really rolls back and then reports a failed commit, so SQLite has no transaction
    // any more while the batch still has to be told to end its own.
    batch->SetExecHandler(std::make_unique<FailingExecHandler>("COMMIT TRANSACTION", /*rollback_first=*/true));
    ASSERT_TRUE(batch->TxnBegin());
    EXPECT_TRUE(batch->Write(Raw(Bytes("01")), Raw(Bytes("01"))));
    EXPECT_FALSE(batch->TxnCommit());
    EXPECT_FALSE(db->HasActiveTxn());
    // Nothing may land outside the lost transaction, and the abort ends it.
    EXPECT_FALSE(batch->Write(Raw(Bytes("02")), Raw(Bytes("02"))));
    // Trying again cannot bring the lost transaction back. The batch stays in this refusing state
    // until its abort, which succeeds although SQLite has nothing left to roll back.
    EXPECT_FALSE(batch->TxnCommit());
    EXPECT_TRUE(batch->TxnAbort());
    batch.reset();
    auto other = db->MakeBatch();
    // Another batch can write again, so the failed transaction no longer keeps other writers out.
    EXPECT_TRUE(other->Write(Raw(Bytes("03")), Raw(Bytes("03"))));
    other.reset();
    db.reset();
    // Key 01 went with the rollback and 02 was refused, so the file has only the later row.
    EXPECT_EQ(Rows(File()), "03|03\n");
}

TEST_F(SQLiteTest, FailedRollbackWithTheDirectoryGoneLeavesTheDatabaseClosed)
{
    auto db = Open(WalletPath());
    {
        auto batch = db->MakeBatch();
        ASSERT_TRUE(batch->Write(Raw(Bytes("01")), Raw(Bytes("aa"))));
    }
    const fs::path moved = WalletPath("moved");
    LogCapture log;
    {
        auto batch = std::make_unique<SQLiteBatch>(*db);
        // Only the rollback is refused. Begin and write run as usual, so the batch is destroyed
        // with a real transaction that it cannot end.
        batch->SetExecHandler(std::make_unique<FailingExecHandler>("ROLLBACK TRANSACTION"));
        ASSERT_TRUE(batch->TxnBegin());
        ASSERT_TRUE(batch->Write(Raw(Bytes("02")), Raw(Bytes("bb"))));
        fs::rename(WalletPath(), moved);
        // A plain file now stands where the wallet directory was, so the reopen can neither find
        // the database nor make the directory anew.
        test_util::WriteText(WalletPath(), "not a directory");
        batch.reset(); // the reconnect fails: logged, not thrown
    }
    EXPECT_EQ(log.Matching("SQLiteBatch: Batch closed and failed to abort transaction, resetting db connection..\n").size(), 1u);
    EXPECT_EQ(log.Matching("SQLiteBatch: Failed to reopen the database after the failed abort, it stays closed").size(), 1u);
    // A null handle marks the closed state, which the calls below must cope with.
    EXPECT_EQ(db->m_db, nullptr);

    // The closed database refuses everything, and its batches neither block nor crash.
    auto batch = db->MakeBatch();
    RawValue v;
    EXPECT_EQ(batch->Read(Raw(Bytes("01")), v), wallet::DatabaseRead::FAILED);
    EXPECT_EQ(batch->Exists(Raw(Bytes("01"))), wallet::DatabaseRead::FAILED);
    EXPECT_FALSE(batch->Write(Raw(Bytes("03")), Raw(Bytes("cc"))));
    EXPECT_FALSE(batch->Erase(Raw(Bytes("01"))));
    EXPECT_FALSE(batch->TxnBegin());
    EXPECT_EQ(batch->GetNewCursor(), nullptr);
    EXPECT_EQ(batch->GetNewPrefixCursor({}), nullptr);
    batch.reset();
    db.reset();

    // The plain file has to go first, because a directory cannot be renamed onto it.
    fs::remove(WalletPath());
    fs::rename(moved, WalletPath());
    // Key 02 was never committed, so only the earlier row is left. The tool prints the stored aa
    // in capitals.
    EXPECT_EQ(Rows(File()), "01|AA\n");
    EXPECT_EQ(Sql(File(), "PRAGMA integrity_check;"), "ok\n");
}

TEST_F(SQLiteTest, ClosedBatchesLeaveAFewStatementsForTheNextOnTheSameConnection)
{
    auto db = Open(WalletPath());
    const auto statements = [&] {
        int n{0};
        // Walks all statements prepared on the connection, so it also counts those that closed
        // batches left for reuse. A null argument asks for the first one.
        for (sqlite3_stmt* stmt = sqlite3_next_stmt(db->m_db, nullptr); stmt; stmt = sqlite3_next_stmt(db->m_db, stmt)) ++n;
        return n;
    };
    const auto write_and_read = [&](wallet::DatabaseBatch& batch, int i) {
        const std::string key{strprintf("%02x", i)};
        EXPECT_TRUE(batch.Write(Raw(Bytes(key)), Raw(Bytes(key))));
        RawValue v;
        EXPECT_EQ(batch.Read(Raw(Bytes(key)), v), wallet::DatabaseRead::FOUND);
    };
    // One batch after the other: the first one's write and read statements serve them all.
    for (int i = 0; i < 50; ++i) write_and_read(*db->MakeBatch(), i);
    // One statement text for writing and one for reading, each prepared once and passed on through
    // 50 batches.
    EXPECT_EQ(statements(), 2);
    // Six at once: four of each text are kept, the others finalized.
    {
        std::vector<std::unique_ptr<wallet::DatabaseBatch>> batches;
        // The vector keeps all six batches alive until the block ends, so none can take over a
        // statement from another and up to twelve exist at once.
        for (int i = 0; i < 6; ++i) write_and_read(*batches.emplace_back(db->MakeBatch()), 50 + i);
    }
    // Of the six write and six read statements four each are kept: 4 + 4 = 8.
    EXPECT_EQ(statements(), 8);
    // A new connection starts without any, and its batches work.
    db->Close();
    db->Open();
    // Statements belong to the connection they were prepared on, so the kept ones must not outlive
    // it.
    EXPECT_EQ(statements(), 0);
    write_and_read(*db->MakeBatch(), 56);
    db.reset();
    // Every key was written with itself as the value: 50 one after the other, 6 at once and 1
    // after the reopen make 57 rows.
    EXPECT_EQ(Sql(File(), "SELECT count(*) FROM main WHERE key = value;"), "57\n");
}

TEST_F(SQLiteTest, BackupCopiesRowsIdAndVersion)
{
    auto db = Open(WalletPath());
    {
        auto batch = db->MakeBatch();
        ASSERT_TRUE(batch->Write(Raw(Bytes("0102")), Raw(Bytes("0304"))));
    }
    {
        LogCapture log;
        EXPECT_FALSE(db->Backup(fs::PathToString(m_dir.path() / "missing" / "dir" / "copy.dat")));
        // SQLite's own error logger may speak; the backup itself writes no line.
        EXPECT_TRUE(log.Matching("Backup").empty());
    }
    // Each refusal says why.
    fs::create_directory(m_dir.path() / "a dir");
    test_util::WriteText(m_dir.path() / "text.txt", std::string(4096, 't'));
    const std::vector<std::pair<fs::path, std::string>> refused{
        {m_dir.path() / "missing" / "copy.dat", "unable to create the file: No such file or directory (2)"},
        {m_dir.path() / "a dir", "Is a directory (21)"},
        {m_dir.path() / "text.txt", "file is not a database"},
    };
    for (const auto& [dest, reason] : refused) {
        std::string got;
        EXPECT_FALSE(db->Backup(fs::PathToString(dest), got)) << dest;
        EXPECT_EQ(got, reason) << dest;
    }
    // The refused backup must leave a foreign file at the destination exactly as it was.
    EXPECT_EQ(ReadFileBytes(m_dir.path() / "text.txt"), std::string(4096, 't'));
    const fs::path copy = m_dir.path() / "copy.dat";
    EXPECT_TRUE(db->Backup(fs::PathToString(copy)));
    db.reset();
    EXPECT_EQ(Rows(copy), "0102|0304\n");
    // The id is compared with the source's, so the check holds for whichever chain the fixture
    // selected.
    EXPECT_EQ(Sql(copy, "PRAGMA application_id;"), Sql(File(), "PRAGMA application_id;"));
    EXPECT_EQ(Sql(copy, "PRAGMA user_version;"), "0\n");
    EXPECT_TRUE(IsSQLiteFile(copy));
}

TEST_F(SQLiteTest, RewriteVacuums)
{
    auto db = Open(WalletPath());
    {
        auto batch = db->MakeBatch();
        ASSERT_TRUE(batch->TxnBegin());
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(batch->Write(i, std::string(100, 'v')));
        ASSERT_TRUE(batch->TxnCommit());
        ASSERT_TRUE(batch->TxnBegin());
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(batch->Erase(i));
        ASSERT_TRUE(batch->TxnCommit());
    }
    // Erasing rows leaves their pages in the file as free space, so this size still includes them
    // and the rewrite has something to give back.
    const auto before = fs::file_size(File());
    {
        // A batch alive across the rewrite, and the statements closed batches left: SQLite
        // would log a schema error for each prepared before the VACUUM, though nothing failed.
        auto live = db->MakeBatch();
        ASSERT_TRUE(live->Write(1000, std::string{"before"}));
        LogCapture log;
        EXPECT_TRUE(db->Rewrite("ignored"));
        // The same batch writes again, although its write statement was prepared before the
        // rewrite.
        ASSERT_TRUE(live->Write(1001, std::string{"after"}));
        std::string read;
        ASSERT_EQ(db->MakeBatch()->Read(1001, read), DatabaseRead::FOUND);
        EXPECT_EQ(read, "after");
        ASSERT_TRUE(db->MakeBatch()->Write(1002, std::string{"new"}));
        EXPECT_TRUE(db->MakeBatch()->Erase(1000));
        EXPECT_EQ(log.Matching("SQLite Error"), std::vector<std::string>{});
    }
    EXPECT_LT(fs::file_size(File()), before);
    // A real failure still logs: a rewrite inside an open transaction is refused.
    auto txn = db->MakeBatch();
    ASSERT_TRUE(txn->TxnBegin());
    LogCapture log;
    EXPECT_FALSE(db->Rewrite());
    const std::vector<std::string> errors{log.Matching("SQLite Error")};
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("[error] SQLite Error. Code: "), std::string::npos) << errors[0];
    // The refused rewrite leaves the transaction open, so its own batch can still abort it.
    EXPECT_TRUE(txn->TxnAbort());
}

TEST_F(SQLiteTest, ThreadsWriterWaitsForAnotherBatchsTransaction)
{
    auto db = Open(WalletPath());
    auto a = db->MakeBatch();
    ASSERT_TRUE(a->TxnBegin());
    ASSERT_TRUE(a->Write(Raw(Bytes("0a")), Raw(Bytes("0a"))));

    std::promise<void> started;
    std::atomic<bool> written{false};
    std::thread b([&] {
        auto batch = db->MakeBatch();
        // Signalled before the write, because the write waits for the first batch's transaction.
        // Signalled after it, the main thread would wait here while the writer waits for the abort
        // further down, and neither would go on.
        started.set_value();
        EXPECT_TRUE(batch->Write(Raw(Bytes("0b")), Raw(Bytes("0b"))));
        written = true;
    });
    started.get_future().wait();
    // Gives the other thread many chances to run, so a writer that does not wait would very likely
    // be done by now.
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    // B's record must not land inside A's transaction: the abort would take it along.
    EXPECT_FALSE(written.load());
    ASSERT_TRUE(a->TxnAbort());
    b.join();
    EXPECT_TRUE(written.load());
    RawValue v;
    // The waiting write went through after the abort and on its own, so 0b is there while 0a is
    // gone.
    EXPECT_EQ(a->Read(Raw(Bytes("0b")), v), wallet::DatabaseRead::FOUND);
    EXPECT_EQ(a->Read(Raw(Bytes("0a")), v), wallet::DatabaseRead::ABSENT);
}

TEST_F(SQLiteTest, BatchesOfTheThreadThatHoldsTheTransactionWriteIntoIt)
{
    struct Row {
        const char* name;
        //! The second batch begins a transaction of its own (a savepoint inside the first).
        bool nested;
        bool nested_commits;
        bool outer_commits;
        // The second batch's record stays only if the outer transaction commits and a nested one,
        // where there is one, did so too.
        bool second_kept;
    };
    const std::vector<Row> rows{
        {"a plain write, the outer commits", false, false, true, true},
        {"a plain write, the outer aborts", false, false, false, false},
        {"nested and committed, the outer commits", true, true, true, true},
        {"nested and committed, the outer aborts", true, true, false, false},
        {"nested and aborted, the outer commits", true, false, true, false},
    };
    auto db = Open(WalletPath());
    int n{0};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row uses three keys of its own, so earlier rows cannot affect it: the second row,
        // with n = 1, takes 03, 04 and 05.
        const std::string outer_key{strprintf("%02x", 3 * n)}, second_key{strprintf("%02x", 3 * n + 1)}, after_key{strprintf("%02x", 3 * n + 2)};
        ++n;
        auto outer = db->MakeBatch();
        ASSERT_TRUE(outer->TxnBegin());
        ASSERT_TRUE(outer->Write(Raw(Bytes(outer_key)), Raw(Bytes(outer_key))));
        {
            auto second = db->MakeBatch();
            if (row.nested) ASSERT_TRUE(second->TxnBegin());
            EXPECT_TRUE(second->Write(Raw(Bytes(second_key)), Raw(Bytes(second_key))));
            if (row.nested) EXPECT_TRUE(row.nested_commits ? second->TxnCommit() : second->TxnAbort());
            // Ending the nested transaction ends only its savepoint; the outer one is still open.
            EXPECT_TRUE(db->HasActiveTxn());
        }
        // The outer transaction goes on after the second batch is done.
        EXPECT_TRUE(outer->Write(Raw(Bytes(after_key)), Raw(Bytes(after_key))));
        EXPECT_TRUE(row.outer_commits ? outer->TxnCommit() : outer->TxnAbort());
        EXPECT_FALSE(db->HasActiveTxn());
        auto reader = db->MakeBatch();
        RawValue v;
        const auto expect = [](bool kept) { return kept ? wallet::DatabaseRead::FOUND : wallet::DatabaseRead::ABSENT; };
        EXPECT_EQ(reader->Read(Raw(Bytes(outer_key)), v), expect(row.outer_commits));
        EXPECT_EQ(reader->Read(Raw(Bytes(after_key)), v), expect(row.outer_commits));
        EXPECT_EQ(reader->Read(Raw(Bytes(second_key)), v), expect(row.second_kept));
    }
    // Each outcome as the tool reads the file.
    EXPECT_EQ(SqlOnCopy(File(), "SELECT count(*) FROM main WHERE length(key) = 1;"), "8\n");
}
