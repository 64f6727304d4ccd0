#include <test/util/command_output.h>
#include <test/util/dir_sync_recorder.h>
#include <test/util/file_size_limit.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <test/wallet/util/bdb_full_volume.h>
#include <test/wallet/util/bdb_image.h>
#include <test/wallet/util/wallet_test_util.h>
#include <test/wallet/util/new_log_faults.h>
#include <test/wallet/util/write_fault.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/bdb.h>
#include <wallet/bdb_ro.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace wallet;
using namespace wallet_test;

namespace {

/** Every record through a cursor of the batch. */
Records CursorRecords(DatabaseBatch& batch, Span<const std::byte> prefix = {})
{
    Records r;
    auto cursor = prefix.empty() ? batch.GetNewCursor() : batch.GetNewPrefixCursor(prefix);
    if (!cursor) return r;
    while (true) {
        DataStream key, value;
        const auto status = cursor->Next(key, value);
        if (status != DatabaseCursor::Status::MORE) {
            EXPECT_EQ(status, DatabaseCursor::Status::DONE);
            break;
        }
        r[Hex(key)] = Hex(value);
    }
    return r;
}

bool AllZero(const DataStream& s)
{
    return std::all_of(s.begin(), s.end(), [](std::byte b) { return b == std::byte{0}; });
}

/** The log sequence number at the head of page 0 of a file, as its 8 bytes in hex. */
std::string FirstLsn(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string bytes(8, '\0');
    in.read(bytes.data(), 8);
    return HexStr(MakeUCharSpan(bytes));
}

class BerkeleyTest : public WalletDirTest
{
protected:
    std::unique_ptr<BerkeleyDatabase> MakeDb(const std::string& name = "w", DatabaseOptions options = {})
    {
        DatabaseStatus status;
        bilingual_str error;
        auto db = MakeBerkeleyDatabase(WalletPath(name), options, status, error);
        EXPECT_EQ(status, DatabaseStatus::SUCCESS) << error.original;
        return db;
    }

    /** A data file of another name than "wallet.dat" in the directory dir, not yet on disk. */
    static std::unique_ptr<BerkeleyDatabase> MakeNamed(const fs::path& dir, const std::string& file, DatabaseOptions options = {})
    {
        return std::make_unique<BerkeleyDatabase>(GetBerkeleyEnv(dir, options.shared_memory), fs::PathFromString(file), options);
    }

    static void Put(DatabaseBatch& batch, const std::string& key_hex, const std::string& value_hex)
    {
        ASSERT_TRUE(batch.Write(Raw(Bytes(key_hex)), Raw(Bytes(value_hex))));
    }
};
} // namespace

TEST(BerkeleyVersion, LinkedLibraryAndComparison)
{
    EXPECT_TRUE(BerkeleyDatabaseSanityCheck());
    const struct {
        int run_major, run_minor, built_major, built_minor;
        bool ok;
    } cases[] = {
        {5, 3, 5, 3, true}, {5, 4, 5, 3, true}, {5, 2, 5, 3, false}, {6, 0, 5, 3, false}, {4, 8, 5, 3, false},
        {4, 8, 4, 8, true}, {4, 9, 4, 8, true}, {4, 7, 4, 8, false}, {5, 0, 4, 8, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BerkeleyVersionCompatible(c.run_major, c.run_minor, c.built_major, c.built_minor), c.ok)
            << c.run_major << "." << c.run_minor << " against " << c.built_major << "." << c.built_minor;
    }
}

TEST(BerkeleyEnvironmentMessage, RecoveryHintOnlyForItsCode)
{
    const std::string plain = "Error initializing wallet database environment \"/x/y\"!";
    EXPECT_EQ(BerkeleyEnvironmentError("/x/y", 0).original, plain);
    EXPECT_EQ(BerkeleyEnvironmentError("/x/y", ENOENT).original, plain);
    EXPECT_EQ(BerkeleyEnvironmentError("/x/y", DB_RUNRECOVERY).original,
              plain + " This error could occur if this wallet was not shutdown cleanly and was last loaded using a build with a newer version of Berkeley DB. If so, please use the software that last loaded this wallet");
}

TEST_F(BerkeleyTest, TwoFilesShareOneEnvironmentAndItsLock)
{
    fs::create_directories(WalletPath("d"));
    DatabaseOptions shared;
    shared.shared_memory = true;
    auto a = MakeNamed(WalletPath("d"), "a.dat");
    // The second asks for shared memory: the live environment keeps its own setting.
    auto b = MakeNamed(WalletPath("d"), "b.dat", shared);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->m_env, b->m_env);
    EXPECT_EQ(GetBerkeleyEnv(WalletPath("d"), true), a->m_env);
    {
        auto ba = a->MakeBatch();
        auto bb = b->MakeBatch();
        Put(*ba, "01", "aa");
        Put(*bb, "01", "bb");
    }
    EXPECT_TRUE(fs::exists(WalletPath("d") / ".walletlock"));
    EXPECT_TRUE(fs::is_directory(WalletPath("d") / "database"));
    EXPECT_TRUE(fs::exists(WalletPath("d") / "db.log"));

    // Loading the same file twice is refused; the first stays usable.
    DatabaseStatus status;
    bilingual_str error;
    EXPECT_FALSE(MakeBerkeleyDatabase(WalletPath("d/a.dat"), {}, status, error));
    EXPECT_EQ(status, DatabaseStatus::FAILED_DUPLICATE);
    EXPECT_EQ(error.original, "Refusing to load database. Data file '" + fs::PathToString(WalletPath("d") / "a.dat") + "' is already loaded.");
}

TEST_F(BerkeleyTest, DamagedLogFailsTheOpenWithTheRecoveryHint)
{
    // Recovery at open meets a log file that is not one: the library answers DB_RUNRECOVERY.
    // In a child, since the panicked library keeps its log buffer for good.
    fs::create_directories(WalletPath() / "database");
    test_util::WriteText(WalletPath() / "database" / "log.0000000001", std::string(20000, '\x5a'));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        BerkeleyEnvironment env(WalletPath(), false);
        bilingual_str err;
        LogCapture log;
        const bool opened = env.Open(err);
        const bool message = err.original == BerkeleyEnvironmentError(fs::PathToString(WalletPath()), DB_RUNRECOVERY).original &&
                             err.original.find("not shutdown cleanly") != std::string::npos;
        const bool logged = !log.Matching("Error " + std::to_string(DB_RUNRECOVERY) + " opening database environment").empty();
        _exit(!opened && message && logged ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

TEST_F(BerkeleyTest, AFileThatLeftUnflushedKeepsTheSharedLogUntilItStandsAlone)
{
    // Two files of one directory; a.dat's pages cannot be written when it leaves, b.dat stays.
    // Its records then live in the shared log alone: b.dat's close removes the log only once
    // a.dat stands alone, and otherwise leaves it for the next open's recovery.
    for (const bool room_back : {true, false}) {
        SCOPED_TRACE(room_back ? "room back before the other file closes" : "still full when it closes");
        const fs::path dir{WalletPath(room_back ? "back" : "full")};
        fs::create_directories(dir);
        BerkeleyFullVolume volume;
        auto a = MakeNamed(dir, "a.dat");
        auto b = MakeNamed(dir, "b.dat");
        Put(*a->MakeBatch(), "00", "a0");
        Put(*b->MakeBatch(), "01", "bb");
        volume.Fill(dir, "/a.dat");
        Put(*a->MakeBatch(), "01", "aa");
        a->Flush();
        EXPECT_EQ(a->TakeFlushFailure(), "No space left on device");
        a.reset();
        EXPECT_EQ(b->m_env->m_unflushed_files, std::set<fs::path>{"a.dat"});
        if (room_back) volume.Free();
        b->Close();
        EXPECT_EQ(fs::exists(dir / "database"), !room_back);
        EXPECT_EQ(b->m_env->m_unflushed_files.size(), room_back ? 0u : 1u);
        // Standing alone: its pages carry no number of the removed log (a reset one has file 0).
        if (room_back) EXPECT_EQ(FirstLsn(dir / "a.dat").substr(0, 8), "00000000");
        volume.Free();
        b.reset();

        // a.dat holds its record, from its own pages or through the recovery of the next open.
        auto again = MakeNamed(dir, "a.dat");
        EXPECT_EQ(CursorRecords(*again->MakeBatch()), (Records{{"00", "a0"}, {"01", "aa"}}));
    }
}

TEST_F(BerkeleyTest, ChildCannotOpenLockedDirectory)
{
    auto db = MakeDb();
    ASSERT_TRUE(db);
    { auto batch = db->MakeBatch(); }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The lock table came with the fork: drop its entry so that the child asks the system.
        UnlockDirectory(WalletPath(), ".walletlock");
        BerkeleyEnvironment env(WalletPath(), false);
        bilingual_str err;
        LogCapture log;
        const bool opened = env.Open(err);
        const bool logged = !log.Matching("Cannot obtain a lock on wallet directory " + fs::PathToString(WalletPath()) + ". Another instance may be using it.").empty();
        const bool message = err.original == "Error initializing wallet database environment " + fs::quoted(WalletPath()) + "!";
        _exit(!opened && logged && message ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

TEST_F(BerkeleyTest, CopyUnderAnotherNameDuplicatesFileId)
{
    auto db = MakeNamed(WalletPath("d"), "a.dat");
    {
        auto batch = db->MakeBatch();
        Put(*batch, "01", "aa");
    }
    db->Flush();
    fs::copy_file(WalletPath("d/a.dat"), WalletPath("d/b.dat"));
    auto copy = MakeDb("d/b.dat");
    ASSERT_TRUE(copy);
    { auto batch = db->MakeBatch(); }
    try {
        copy->MakeBatch();
        ADD_FAILURE() << "the copy opened";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("BerkeleyDatabase: Can't open database b.dat (duplicates fileid "), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(" from a.dat)"), std::string::npos) << e.what();
    }
}

TEST_F(BerkeleyTest, VerifyMissingAndDamagedFiles)
{
    fs::create_directories(WalletPath("v"));
    auto db = MakeNamed(WalletPath("v"), "fresh.dat");
    bilingual_str err;
    EXPECT_TRUE(db->Verify(err)) << err.original; // not there yet
    {
        auto batch = db->MakeBatch();
        Put(*batch, "01", "aa");
    }
    db->Flush();
    EXPECT_TRUE(db->Verify(err)) << err.original;

    // A page of a copy overwritten with garbage, in another environment: the copy keeps the
    // file id, under which this one's cache still holds the good pages.
    fs::create_directories(WalletPath("v2"));
    const fs::path bad = WalletPath("v2/bad.dat");
    fs::copy_file(WalletPath("v/fresh.dat"), bad);
    {
        std::fstream f(bad, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096);
        const std::string junk(4096, '\xee');
        f.write(junk.data(), junk.size());
    }
    DatabaseStatus status;
    EXPECT_FALSE(MakeBerkeleyDatabase(bad, {}, status, err));
    EXPECT_EQ(status, DatabaseStatus::FAILED_VERIFY);
    EXPECT_EQ(err.original, fs::quoted(bad) + " corrupt. Try using the wallet tool viroririro-rizido to salvage or restoring a backup.");
}

TEST_F(BerkeleyTest, FlushesWaitForBatches)
{
    auto a = MakeNamed(WalletPath("d"), "a.dat");
    auto b = MakeNamed(WalletPath("d"), "b.dat");
    const fs::path log_dir = WalletPath("d") / "database";
    {
        auto batch = a->MakeBatch();
        Put(*batch, "01", "aa");
        { auto other = b->MakeBatch(); }
        // A batch of either file keeps both from the periodic flush.
        EXPECT_FALSE(a->PeriodicFlush());
        EXPECT_FALSE(b->PeriodicFlush());
        a->Close(); // Flush(true) with a batch open
        EXPECT_TRUE(a->m_env->IsInitialized());
        EXPECT_TRUE(fs::is_directory(log_dir));
    }
    EXPECT_TRUE(a->PeriodicFlush());
    EXPECT_FALSE(a->PeriodicFlush()); // nothing used it since
    EXPECT_EQ(a->RefCount(), -1);

    { auto batch = a->MakeBatch(); }
    a->Close();
    EXPECT_FALSE(a->m_env->IsInitialized());
    EXPECT_FALSE(fs::exists(log_dir));
    // LSN (0, 1): the data file no longer needs the log.
    EXPECT_EQ(FirstLsn(WalletPath("d/a.dat")), "0000000001000000");
    EXPECT_EQ(DumpTool(WalletPath("d/a.dat")), (Records{{"01", "aa"}}));

    // After the shutdown flush a new batch opens everything again.
    auto batch = a->MakeBatch();
    RawValue value;
    EXPECT_EQ(batch->Read(Raw(Bytes("01")), value), wallet::DatabaseRead::FOUND);
    EXPECT_EQ(value.Hex(), "aa");
}

TEST_F(BerkeleyTest, BatchOperations)
{
    auto db = MakeDb();
    ASSERT_TRUE(db);
    BerkeleyBatch batch(*db, /*read_only=*/false);

    // Missing key: false, the value stream as it was.
    DataStream value = Stream("abcd");
    DataStream key = Stream("01");
    EXPECT_EQ(batch.ReadKey(std::move(key), value), wallet::DatabaseRead::ABSENT);
    EXPECT_EQ(Hex(value), "abcd");
    EXPECT_TRUE(AllZero(key));

    DataStream wkey = Stream("01"), wvalue = Stream("aa");
    EXPECT_TRUE(batch.WriteKey(std::move(wkey), std::move(wvalue)));
    EXPECT_TRUE(AllZero(wkey) && AllZero(wvalue));
    EXPECT_EQ(wkey.size(), 1u);
    EXPECT_FALSE(batch.WriteKey(Stream("01"), Stream("bb"), /*overwrite=*/false));
    DataStream rkey = Stream("01");
    EXPECT_EQ(batch.ReadKey(std::move(rkey), value), wallet::DatabaseRead::FOUND);
    EXPECT_EQ(Hex(value), "aa");
    EXPECT_TRUE(AllZero(rkey));
    EXPECT_TRUE(batch.WriteKey(Stream("01"), Stream("bb"), /*overwrite=*/true));
    EXPECT_EQ(batch.ReadKey(Stream("01"), value), wallet::DatabaseRead::FOUND);
    EXPECT_EQ(Hex(value), "bb");
    EXPECT_EQ(batch.HasKey(Stream("01")), wallet::DatabaseRead::FOUND);
    EXPECT_EQ(batch.HasKey(Stream("02")), wallet::DatabaseRead::ABSENT);
    EXPECT_TRUE(batch.EraseKey(Stream("02"))); // missing: true
    EXPECT_TRUE(batch.EraseKey(Stream("01")));
    EXPECT_EQ(batch.HasKey(Stream("01")), wallet::DatabaseRead::ABSENT);

    EXPECT_FALSE(batch.TxnCommit());
    EXPECT_FALSE(batch.TxnAbort());
    EXPECT_TRUE(batch.TxnBegin());
    EXPECT_FALSE(batch.TxnBegin());
    EXPECT_TRUE(batch.TxnCommit());
}

TEST_F(BerkeleyTest, PrefixCursorsAndErasePrefix)
{
    auto db = MakeDb();
    ASSERT_TRUE(db);
    auto batch = db->MakeBatch();
    const Records all{{"01", "00"}, {"02", "01"}, {"0201", "02"}, {"0202ff", "03"}, {"03", "04"}, {"ff", "05"}};
    for (const auto& [k, v] : all) Put(*batch, k, v);

    EXPECT_EQ(CursorRecords(*batch), all);
    EXPECT_EQ(CursorRecords(*batch, Bytes("02")), (Records{{"02", "01"}, {"0201", "02"}, {"0202ff", "03"}}));
    EXPECT_EQ(CursorRecords(*batch, Bytes("0202")), (Records{{"0202ff", "03"}}));
    EXPECT_EQ(CursorRecords(*batch, Bytes("04")), Records{});
    EXPECT_EQ(CursorRecords(*batch, Bytes("ffff")), Records{});

    // The cursor replaces what the streams held.
    {
        auto cursor = batch->GetNewPrefixCursor(Bytes("03"));
        DataStream key = Stream("eeee"), value = Stream("eeee");
        ASSERT_EQ(cursor->Next(key, value), DatabaseCursor::Status::MORE);
        EXPECT_EQ(Hex(key), "03");
        EXPECT_EQ(Hex(value), "04");
        EXPECT_EQ(cursor->Next(key, value), DatabaseCursor::Status::DONE);
    }

    EXPECT_FALSE(batch->ErasePrefix(Bytes("02"))); // no transaction
    EXPECT_EQ(CursorRecords(*batch), all);
    ASSERT_TRUE(batch->TxnBegin());
    EXPECT_TRUE(batch->ErasePrefix(Bytes("04")));
    EXPECT_TRUE(batch->ErasePrefix(Bytes("02")));
    ASSERT_TRUE(batch->TxnCommit());
    EXPECT_EQ(CursorRecords(*batch), (Records{{"01", "00"}, {"03", "04"}, {"ff", "05"}}));

    // A batch destroyed inside its transaction leaves nothing of it.
    {
        auto txn_batch = db->MakeBatch();
        ASSERT_TRUE(txn_batch->TxnBegin());
        Put(*txn_batch, "05", "06");
    }
    EXPECT_EQ(batch->Exists(Raw(Bytes("05"))), wallet::DatabaseRead::ABSENT);

    // A closed batch cannot tell: its answers are failures, not absence.
    batch->Close();
    EXPECT_FALSE(batch->GetNewCursor());
    EXPECT_EQ(batch->Exists(Raw(Bytes("01"))), wallet::DatabaseRead::FAILED);
    wallet_test::RawValue value;
    EXPECT_EQ(batch->Read(Raw(Bytes("01")), value), wallet::DatabaseRead::FAILED);
    EXPECT_FALSE(batch->TxnBegin());
}

TEST_F(BerkeleyTest, RewriteSkipsPoolAndStampsVersion)
{
    for (const bool swap : {false, true}) {
        const std::string name = swap ? "swapped" : "native";
        DatabaseOptions options;
        if (swap) options.required_format = DatabaseFormat::BERKELEY_SWAP;
        auto db = MakeDb(name, options);
        ASSERT_TRUE(db);
        {
            auto batch = db->MakeBatch();
            Put(*batch, "04706f6f6c01", "aa");   // 04 "pool" 01
            Put(*batch, "04706f6f6c", "bb");     // 04 "pool"
            Put(*batch, "04706f6f", "cc");       // 04 "poo": a shorter key compares only its own bytes
            Put(*batch, "0576616c7565", "dd");   // another record
            Put(*batch, "0776657273696f6e", "01000000"); // 07 "version"
        }
        ASSERT_TRUE(db->Rewrite("\x04pool"));
        EXPECT_EQ(db->RefCount(), 0);
        db->Close();
        // 280303 little-endian
        EXPECT_EQ(DumpTool(WalletPath(name) / "wallet.dat"), (Records{{"0576616c7565", "dd"}, {"0776657273696f6e", "ef460400"}})) << name;
        auto batch = db->MakeBatch();
        EXPECT_EQ(CursorRecords(*batch), (Records{{"0576616c7565", "dd"}, {"0776657273696f6e", "ef460400"}})) << name;
    }
}

TEST_F(BerkeleyTest, BackupIntoAnotherDirectory)
{
    auto db = MakeDb();
    ASSERT_TRUE(db);
    fs::create_directories(WalletPath("backups"));
    {
        // Before its first batch the data file does not exist: nothing to copy, and nothing written.
        LogCapture log;
        EXPECT_FALSE(db->Backup(fs::PathToString(WalletPath("backups"))));
        EXPECT_EQ(log.Matching("error copying wallet.dat to " + fs::PathToString(WalletPath("backups") / "wallet.dat") + " - ").size(), 1u);
        EXPECT_TRUE(fs::is_empty(WalletPath("backups")));
    }
    {
        auto batch = db->MakeBatch();
        Put(*batch, "01", "aa");
    }
    auto entries = [](const fs::path& dir) {
        std::vector<fs::path> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = entries(WalletPath());
    EXPECT_FALSE(db->Backup(fs::PathToString(WalletPath())));
    EXPECT_FALSE(db->Backup(fs::PathToString(WalletPath() / "wallet.dat")));
    EXPECT_EQ(entries(WalletPath()), before);

    ASSERT_TRUE(db->Backup(fs::PathToString(WalletPath("backups"))));
    const fs::path copy = WalletPath("backups") / "wallet.dat";
    EXPECT_EQ(DumpTool(copy), (Records{{"01", "aa"}}));
    EXPECT_TRUE(VerifyTool(copy));
}

TEST_F(BerkeleyTest, ABackupAfterTheEnvironmentClosedWithItsLogHoldsWhatTheLogHeld)
{
    auto db = MakeDb();
    ASSERT_TRUE(db);
    {
        auto batch = db->MakeBatch(/*flush_on_close=*/false);
        Put(*batch, "01", "aa");
    }
    // As a reload that could not open the environment again leaves it: closed, and the file's
    // pages still needing the log.
    db->m_env->Close();
    ASSERT_FALSE(db->m_env->IsInitialized());
    fs::create_directories(WalletPath("restored"));
    ASSERT_TRUE(db->Backup(fs::PathToString(WalletPath("restored") / "wallet.dat")));
    auto copy = MakeDb("restored");
    ASSERT_TRUE(copy);
    auto batch = copy->MakeBatch();
    EXPECT_EQ(CursorRecords(*batch), (Records{{"01", "aa"}}));
}

TEST_F(BerkeleyTest, ABackupTakesItsNameOnlyWholeAndSaysWhyNot)
{
    // A legacy file (the copy the migration's read-only reader backs up) and a descriptor wallet.
    {
        auto db = MakeDb("legacy");
        ASSERT_TRUE(db);
        {
            auto batch = db->MakeBatch();
            for (int i = 0; i < 100; ++i) Put(*batch, strprintf("%04x", i), std::string(400, 'a'));
        }
        ASSERT_TRUE(db->Backup(fs::PathToString(WalletPath("legacy.dat"))));
    }
    {
        auto db = Open(WalletPath("desc"));
        auto batch = db->MakeBatch();
        ASSERT_TRUE(batch->TxnBegin());
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(batch->Write(i, std::string(200, 'd')));
        ASSERT_TRUE(batch->TxnCommit());
    }
    struct Store {
        std::string name;
        std::function<std::unique_ptr<WalletDatabase>()> open;
        std::string full_disk;
    };
    const std::vector<Store> stores{
        {"legacy", [&]() -> std::unique_ptr<WalletDatabase> {
             DatabaseStatus status;
             bilingual_str error;
             return MakeBerkeleyRODatabase(WalletPath("legacy.dat"), {}, status, error);
         },
         "No space left on device (28)"},
        {"desc", [&]() -> std::unique_ptr<WalletDatabase> { return Open(WalletPath("desc")); }, "database or disk is full: No space left on device (28)"},
    };

    // Through a link the copy lands in the link's target; the link stays.
    fs::create_directories(WalletPath("elsewhere"));
    for (const Store& store : stores) {
        const fs::path target{WalletPath("elsewhere") / (store.name + ".bak")};
        const fs::path link{WalletPath(store.name + ".link")};
        fs::create_symlink(target, link);
        ASSERT_TRUE(store.open()->Backup(fs::PathToString(link))) << store.name;
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_GT(fs::file_size(target), 4096u) << store.name;
    }

    // On a full disk: no file of a new name, an earlier backup stays whole, nothing else is left
    // behind, and the cause is the system's.
    if (geteuid() != 0) GTEST_SKIP() << "a private tmpfs needs root";
    const fs::path mnt{m_dir.path() / "mnt"};
    fs::create_directory(mnt);
    const std::optional<std::string> outcome{test_util::OnPrivateTmpfs(mnt, 1 << 20, /*full=*/false, [&] {
        std::string text;
        std::map<std::string, std::string> earlier;
        for (const Store& store : stores) {
            const fs::path file{mnt / (store.name + ".earlier")};
            if (!store.open()->Backup(fs::PathToString(file))) return std::string{"no earlier backup of "} + store.name;
            earlier[store.name] = test_util::ReadText(file);
        }
        if (!test_util::FillVolume(mnt / "filler", 0)) return std::string{"not filled"};
        for (const Store& store : stores) {
            for (const std::string& dest : {store.name + ".new", store.name + ".earlier"}) {
                std::string reason;
                const bool made{store.open()->Backup(fs::PathToString(mnt / dest), reason)};
                text += strprintf("%s: %d %s\n", dest, made, reason == store.full_disk ? "the full disk" : reason);
            }
            if (test_util::ReadText(mnt / (store.name + ".earlier")) != earlier[store.name]) text += store.name + ": the earlier backup changed\n";
        }
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(mnt)) names.insert(fs::PathToString(entry.path().filename()));
        for (const std::string& name : names) text += name + " ";
        return text;
    })};
    if (!outcome) GTEST_SKIP() << "no private tmpfs could be mounted";
    EXPECT_EQ(*outcome, "legacy.new: 0 the full disk\nlegacy.earlier: 0 the full disk\n"
                        "desc.new: 0 the full disk\ndesc.earlier: 0 the full disk\n"
                        "desc.earlier filler legacy.earlier ");

    // A read-only file system, the destination's directory on it: both say the system's cause.
    const std::optional<std::string> read_only{test_util::OnPrivateTmpfs(mnt, 1 << 20, /*full=*/false, [&] {
        fs::create_directory(mnt / "dir");
        if (mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return std::string{"not made read-only"};
        std::string text;
        for (const Store& store : stores) {
            std::string reason;
            const bool made{store.open()->Backup(fs::PathToString(mnt / "dir" / "copy.bak"), reason)};
            text += strprintf("%s: %d %s\n", store.name, made, reason);
        }
        return text;
    })};
    ASSERT_TRUE(read_only);
    EXPECT_EQ(*read_only, "legacy: 0 unable to create the file: Read-only file system (30)\n"
                          "desc: 0 unable to create the file: Read-only file system (30)\n");
}

// The names the environment makes (its folder, database/, the data file and each log file as
// the commits roll the log over) are synced into their folders by the time the call returns.
TEST_F(BerkeleyTest, EachNameTheEnvironmentMakesIsSyncedIntoItsFolder)
{
    DirSyncRecorder syncs;
    auto db = MakeDb();
    ASSERT_TRUE(db);
    const fs::path log_dir{WalletPath() / "database"};
    BerkeleyBatch batch(*db, /*read_only=*/false);
    EXPECT_EQ(syncs.NotDurable(m_dir.path(), {"w"}), std::vector<std::string>{});
    EXPECT_EQ(syncs.NotDurable(WalletPath(), {"wallet.dat", "database"}), std::vector<std::string>{});
    // Transactions of 100 KiB until the 1 MiB log files rolled over twice.
    for (int txn = 0; txn < 100 && !fs::exists(log_dir / "log.0000000003"); ++txn) {
        SCOPED_TRACE(txn);
        ASSERT_TRUE(batch.TxnBegin());
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(batch.Write(strprintf("k%d-%d", txn, i), std::string(2000, 'v')));
        ASSERT_TRUE(batch.TxnCommit());
        const std::vector<std::string> logs{DirSyncRecorder::NamesBeginningWith(log_dir, "log.")};
        ASSERT_FALSE(logs.empty());
        ASSERT_EQ(syncs.NotDurable(log_dir, logs), std::vector<std::string>{});
    }
    EXPECT_TRUE(fs::exists(log_dir / "log.0000000003"));
    // The log syncs follow the files made, not the commits.
    EXPECT_LE(syncs.Syncs(log_dir), 4);
    // Checkpoints remove the logs no longer needed: their names go durably too.
    const std::vector<std::string> logs{DirSyncRecorder::NamesBeginningWith(log_dir, "log.")};
    for (int i = 0; i < 2; ++i) ASSERT_EQ(db->m_env->Checkpoint(0, 0, DB_FORCE), 0);
    EXPECT_FALSE(fs::exists(log_dir / "log.0000000001"));
    EXPECT_EQ(syncs.NotDurable(log_dir, logs), std::vector<std::string>{});
}

// A full-disk episode's cause goes with the first write that succeeds after it: a later failure
// of the library's own code does not claim it.
TEST_F(BerkeleyTest, AWriteThatSucceedsForgetsTheCauseOfAnEarlierFailure)
{
    auto db = MakeDb();
    ASSERT_TRUE(db);
    BerkeleyBatch batch(*db, /*read_only=*/false);
    BerkeleyEnvironment& env{*db->m_env};
    const std::string plain{DbEnv::strerror(DB_RUNRECOVERY)};
    const std::string after_full{plain + ", after a write failed: No space left on device"};
    struct Row {
        const char* name;
        std::function<bool()> write;
    };
    int n{0};
    const std::vector<Row> rows{
        {"a write that commits itself", [&] { return batch.Write(strprintf("alone%d", ++n), std::string{"v"}); }},
        {"a transaction's commit", [&] { return batch.TxnBegin() && batch.Write(strprintf("txn%d", ++n), std::string{"v"}) && batch.TxnCommit(); }},
        {"a closing batch's checkpoint", [&] {
             batch.Flush();
             return true;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        env.NoteMessage("write: 0x1000, 4096: No space left on device");
        EXPECT_EQ(env.Cause(DB_RUNRECOVERY), after_full);
        ASSERT_TRUE(row.write());
        EXPECT_EQ(env.Cause(DB_RUNRECOVERY), plain);
    }
}

// On a full volume each closing batch's checkpoint fails: the error is logged once per file
// until a checkpoint succeeds, then once again for the next episode.
TEST_F(BerkeleyTest, AFailingCheckpointIsLoggedOncePerFileUntilOneSucceeds)
{
    WriteFault::Install();
    auto db = MakeDb();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->MakeBatch()->Write(std::string{"first"}, std::string{"v"}));
    LogCapture log;
    const std::string text{"Cannot checkpoint the log of"};
    for (int episode = 1; episode <= 2; ++episode) {
        SCOPED_TRACE(episode);
        WriteFault::Arm(1, FaultKind::DiskFull, WalletPath());
        for (int i = 0; i < 5; ++i) (void)db->MakeBatch()->Write(strprintf("full%d-%d", episode, i), std::string(3000, 'v'));
        EXPECT_TRUE(WriteFault::Fired());
        WriteFault::Lift();
        EXPECT_EQ(log.Matching(text).size(), size_t(episode));
        ASSERT_TRUE(db->MakeBatch()->Write(strprintf("room%d", episode), std::string{"v"}));
        EXPECT_EQ(log.Matching(text).size(), size_t(episode));
    }
    for (const std::string& line : log.Matching(text)) EXPECT_NE(line.find(fs::PathToString(WalletPath() / "wallet.dat")), std::string::npos) << line;
    WriteFault::Watch({});
    db->Close();
}

// A full volume or a failing device at each step of a rewrite and of the environment's reload
// after it (as the encryption runs them) leaves one file, under its own name, that verifies and
// holds every record: the old one or its copy, never a mix of both or the copy alone.
TEST_F(BerkeleyTest, ARewriteRefusedAtAnyStepLeavesAWholeFile)
{
    WriteFault::Install();
    Records records;
    for (int i = 0; i < 12; ++i) {
        const std::string key{strprintf("key%02d", i)};
        records[HexStr(MakeUCharSpan(key))] = std::string(1000, 'a' + i % 6);
    }
    const auto run = [&](const std::string& name, std::optional<std::pair<uint64_t, FaultKind>> fault) {
        auto db = MakeDb(name);
        {
            auto batch = db->MakeBatch();
            for (const auto& [key, value] : records) Put(*batch, key, value);
        }
        if (fault) {
            WriteFault::Arm(fault->first, fault->second, WalletPath(name));
        } else {
            WriteFault::Count(WalletPath(name));
        }
        db->Rewrite();
        db->ReloadDbEnv();
        const uint64_t seen{WriteFault::Seen()};
        WriteFault::Lift();
        db.reset();
        EXPECT_FALSE(fs::exists(WalletPath(name) / "wallet.dat.rewrite"));
        db = MakeDb(name);
        if (db) {
            const Records read{CursorRecords(*db->MakeBatch())};
            EXPECT_TRUE(read == records) << "the file holds " << read.size() << " records, not the " << records.size() << " written";
        }
        return seen;
    };
    const uint64_t count{run("counted", std::nullopt)};
    ASSERT_GT(count, 10u);
    for (uint64_t k = 1; k <= count; ++k) {
        for (const FaultKind kind : {FaultKind::DiskFull, FaultKind::IoError}) {
            SCOPED_TRACE(strprintf("k %u of %u, %s", k, count, kind == FaultKind::DiskFull ? "disk full" : "I/O error"));
            run(strprintf("k%u-%d", k, int(kind)), std::pair{k, kind});
        }
    }
    WriteFault::Watch({});
}

// A new log file the library cannot make (its creation or the sync of its name refused) gives up
// on the whole environment: once the refused transaction's batch is done, the file reads and
// writes again as its commits left it, without the refused transaction, and so after a reopen.
TEST_F(BerkeleyTest, ALogFileThatCannotBeMadeLeavesTheFileAsItsCommitsLeftIt)
{
    WriteFault::Install();
    // Transactions of 100 KiB over the same keys until the 1 MiB first log file rolls over: the
    // last one makes log 2. The file's pages stay in the cache, so each run writes alike.
    const auto transaction = [](DatabaseBatch& batch, int txn) {
        if (!batch.TxnBegin()) return false;
        for (int i = 0; i < 50; ++i) {
            if (!batch.Write(strprintf("k%d", i), strprintf("%04d", txn) + std::string(2000, 'v'))) return false;
        }
        return batch.TxnCommit();
    };
    const auto read_all = [](BerkeleyDatabase& db) {
        try {
            return std::optional{CursorRecords(*db.MakeBatch())};
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the file cannot be read: " << e.what();
            return std::optional<Records>{};
        }
    };
    const std::string new_log{"log.0000000002"};
    int transactions{0};
    std::vector<std::string> ops;
    {
        auto db = MakeDb("counted");
        ASSERT_TRUE(db);
        BerkeleyBatch batch(*db, /*read_only=*/false);
        WriteFault::Count(WalletPath("counted"));
        while (transactions < 100 && !fs::exists(WalletPath("counted") / "database" / new_log)) ASSERT_TRUE(transaction(batch, transactions++));
        ops = WriteFault::Ops();
        WriteFault::Lift();
    }
    const std::vector<NewLogFault> rows{NewLogFaults(ops, new_log)};
    ASSERT_FALSE(rows.empty()) << "the run made no " << new_log << ", or did not sync its name";
    for (const NewLogFault& row : rows) {
        for (const FaultKind kind : {FaultKind::DiskFull, FaultKind::IoError}) {
            const std::string name{strprintf("k%u-%d", row.k, int(kind))};
            SCOPED_TRACE(strprintf("%s refused (%s)", row.refused, kind == FaultKind::DiskFull ? "disk full" : "I/O error"));
            auto db = MakeDb(name);
            ASSERT_TRUE(db);
            Records committed;
            {
                BerkeleyBatch batch(*db, /*read_only=*/false);
                WriteFault::Arm(row.k, kind, WalletPath(name));
                for (int txn = 0; txn + 1 < transactions; ++txn) ASSERT_TRUE(transaction(batch, txn));
                EXPECT_FALSE(WriteFault::Fired());
                committed = CursorRecords(batch);
                EXPECT_FALSE(transaction(batch, transactions - 1));
                EXPECT_TRUE(WriteFault::Fired());
            }
            WriteFault::Lift();
            EXPECT_EQ(read_all(*db), std::optional{committed});
            ASSERT_TRUE(db->MakeBatch()->Write(std::string{"after"}, std::string{"v"}));
            db.reset();
            db = MakeDb(name);
            ASSERT_TRUE(db);
            Records expected{committed};
            DataStream after_key, after_value;
            after_key << std::string{"after"};
            after_value << std::string{"v"};
            expected[Hex(after_key)] = Hex(after_value);
            EXPECT_EQ(read_all(*db), std::optional{expected});
            db.reset();
        }
    }
    WriteFault::Watch({});
}
