/*
 * Tests how wallet database files are recognised, opened, listed, copied and backed up, working on
 * real files in temporary directories. MakeFile writes files that hold nothing but a magic number,
 * so recognition can be tried at exact sizes, while Open makes real SQLite databases where the
 * content matters. Tables of cases drive many of the tests, and some rows depend on files prepared
 * before the loop. Forced options and the file fault hook are global and outlive a test, so they
 * are reset after use. The last tests append to a file while it is copied and kill a forked child
 * in the middle of a backup.
 */
#include <test/wallet/util/wallet_test_util.h>

#include <common/args.h>
#include <test/common/args_fixture.h>
#include <test/util/tempdir.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>
#include <wallet/db.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace wallet;
using namespace wallet_test;

namespace {
// The Berkeley DB pair is one number in two byte orders; the SQLite pair shares its header and
// differs in the four chain bytes at offset 68.
enum class Magic { NONE, BDB_LE, BDB_BE, SQLITE_THIS_CHAIN, SQLITE_MAIN };

/** A file of size bytes, zero but for the magic of its kind. */
void MakeFile(const fs::path& p, size_t size, Magic magic)
{
    std::string bytes(size, '\0');
    // Bytes that would run past the end are left out as a whole, so a small size cannot make the
    // copy write outside the string.
    auto put = [&](size_t at, std::string_view b) {
        if (at + b.size() <= bytes.size()) std::copy(b.begin(), b.end(), bytes.begin() + at);
    };
    switch (magic) {
    case Magic::NONE: break;
    // The length is given because the literals contain zero bytes; without it the view of the
    // swapped form would be empty.
    case Magic::BDB_LE: put(12, std::string_view{"\x62\x31\x05\x00", 4}); break;
    case Magic::BDB_BE: put(12, std::string_view{"\x00\x05\x31\x62", 4}); break;
    case Magic::SQLITE_THIS_CHAIN:
    case Magic::SQLITE_MAIN:
        // The sixteenth byte is a zero that belongs to SQLite's header.
        put(0, std::string_view{"SQLite format 3\0", 16});
        // regtest's message start, or the main chain's
        put(68, magic == Magic::SQLITE_MAIN ? std::string_view{"\xf9\xbe\xb5\xda", 4} : std::string_view{"\xfa\xbf\xb6\xdb", 4});
        break;
    }
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the file is written out before
    // the function returns.
    std::ofstream(p, std::ios::binary).write(bytes.data(), bytes.size());
}

// gArgs is global, so directories forced by one test would carry over into the next. TearDown
// erases both settings under the lock.
class DbFileTest : public WalletDirTest
{
protected:
    void TearDown() override
    {
        gArgs.LockSettings([](common::Settings& s) {
            s.forced_values.erase("walletdir");
            s.forced_values.erase("datadir");
        });
        // Directories already worked out are cached, so erasing the options alone would leave the
        // old ones in use.
        gArgs.ClearPathCache();
    }
};
} // namespace

TEST_F(DbFileTest, RecognitionBySizeAndMagic)
{
    // The sizes sit on either side of the limits: a Berkeley DB file needs 4096 bytes, an SQLite
    // file 512. Enough bytes without the magic, or with another chain's, do not suffice.
    const struct {
        const char* name;
        size_t size;
        Magic magic;
        bool bdb, sqlite;
    } cases[] = {
        {"bdb_4095", 4095, Magic::BDB_LE, false, false},
        {"bdb_4096", 4096, Magic::BDB_LE, true, false},
        {"bdb_swapped_4096", 4096, Magic::BDB_BE, true, false},
        {"zero_4096", 4096, Magic::NONE, false, false},
        {"sqlite_511", 511, Magic::SQLITE_THIS_CHAIN, false, false},
        {"sqlite_512", 512, Magic::SQLITE_THIS_CHAIN, false, true},
        {"sqlite_other_chain_512", 512, Magic::SQLITE_MAIN, false, false},
        {"missing", 0, Magic::NONE, false, false},
    };
    for (const auto& c : cases) {
        const fs::path p = m_dir.path() / c.name;
        // Size 0 means that no file is made, which is how a missing path is tested.
        if (c.size > 0) MakeFile(p, c.size, c.magic);
        EXPECT_EQ(IsBDBFile(p), c.bdb) << c.name;
        EXPECT_EQ(IsSQLiteFile(p), c.sqlite) << c.name;
    }
    // The main chain's file is recognised on the main chain.
    SelectParams(ChainType::MAIN);
    // The bytes at offset 68 are compared with the chain selected at the time of the call, so both
    // answers turn round for the same two files.
    EXPECT_TRUE(IsSQLiteFile(m_dir.path() / "sqlite_other_chain_512"));
    EXPECT_FALSE(IsSQLiteFile(m_dir.path() / "sqlite_512"));
}

TEST_F(DbFileTest, DataFilesOfAWalletPath)
{
    MakeFile(m_dir.path() / "legacy.dat", 4096, Magic::BDB_LE);
    // For Berkeley DB an existing data file stands for itself, and a path with nothing there is
    // taken as a directory that holds wallet.dat. SQLiteDataFile appends wallet.dat even when the
    // path is a file.
    EXPECT_EQ(BDBDataFile(m_dir.path() / "legacy.dat"), m_dir.path() / "legacy.dat");
    EXPECT_EQ(BDBDataFile(m_dir.path() / "dir"), m_dir.path() / "dir" / "wallet.dat");
    EXPECT_EQ(SQLiteDataFile(m_dir.path() / "legacy.dat"), m_dir.path() / "legacy.dat" / "wallet.dat");
}

TEST_F(DbFileTest, MakeDatabaseStatusesAndMessages)
{
    {
        // A wallet that stays open holds its lock; the table below opens others only.
        auto db = Open(WalletPath("sqlite"));
        ASSERT_TRUE(db);
    }
    MakeFile(WalletPath("bdb") / "wallet.dat", 4096, Magic::BDB_LE);
    MakeFile(WalletPath("legacy.dat"), 4096, Magic::BDB_BE);
    MakeFile(WalletPath("mainchain") / "wallet.dat", 512, Magic::SQLITE_MAIN);
    fs::create_directories(WalletPath("empty"));
    fs::create_directories(WalletPath("empty2"));
    // Common Linux file systems limit a name to 255 bytes, so looking this one up gives an error
    // that differs from a plain absence.
    const std::string too_long(300, 'x');

    // One call of MakeDatabase and its outcome. A message that starts with a quote is the exact
    // end of the error text, since that quote closes the path; any other message need only occur
    // somewhere in the text. The format is compared only when a database is returned.
    struct Case {
        std::string name;
        bool must_exist, must_create;
        std::optional<DatabaseFormat> required;
        DatabaseStatus status;
        std::string message; // after the path's text; empty for success
        std::string format{"sqlite"};
    };
    // With must_exist, an absent path gives FAILED_MISSING, but an existing directory without a
    // known database gives FAILED_FORMAT. A new wallet with no required format becomes a Berkeley
    // DB one, while the rows that ask for SQLite get it, even in empty2, a directory that is
    // already there.
    const std::vector<Case> cases{
        {too_long, false, false, {}, DatabaseStatus::FAILED_PATH, ""},
        {"missing", true, false, {}, DatabaseStatus::FAILED_MISSING, "'. Path does not exist."},
        {"empty", true, false, {}, DatabaseStatus::FAILED_FORMAT, "'. Data is not in recognized format."},
        {"mainchain", true, false, {}, DatabaseStatus::FAILED_FORMAT, "'. Data is not in recognized format."},
        {"sqlite", false, true, {}, DatabaseStatus::FAILED_EXISTS, "'. Database already exists."},
        {"sqlite", true, false, DatabaseFormat::BERKELEY_RO, DatabaseStatus::FAILED_FORMAT, "'. Data is not in required format."},
        {"bdb", true, false, DatabaseFormat::SQLITE, DatabaseStatus::FAILED_FORMAT, "'. Data is not in required format."},
        // A magic number alone does not make a Berkeley DB file: the library's check refuses it.
        {"bdb", true, false, {}, DatabaseStatus::FAILED_VERIFY, "corrupt"},
        {"legacy.dat", true, false, DatabaseFormat::BERKELEY_RO, DatabaseStatus::FAILED_LOAD, "Unsupported BDB data file version number"},
        {"new_default", false, false, {}, DatabaseStatus::SUCCESS, "", "bdb"},
        {"new_swapped", false, true, DatabaseFormat::BERKELEY_SWAP, DatabaseStatus::SUCCESS, "", "bdb"},
        {"sqlite", true, false, DatabaseFormat::SQLITE, DatabaseStatus::SUCCESS, ""},
        {"new_sqlite", false, true, DatabaseFormat::SQLITE, DatabaseStatus::SUCCESS, ""},
        {"empty2", false, false, DatabaseFormat::SQLITE, DatabaseStatus::SUCCESS, ""},
    };
    for (const auto& c : cases) {
        DatabaseOptions options;
        options.must_exist = c.must_exist;
        options.must_create = c.must_create;
        options.required_format = c.required;
        // Starts without a value, so the comparison below relies on MakeDatabase setting it on
        // success as well as on failure.
        DatabaseStatus status;
        bilingual_str error;
        const fs::path path = WalletPath(c.name);
        auto db = MakeDatabase(path, options, status, error);
        // Keeps the 300-character name from filling the failure output.
        const std::string label = c.name.substr(0, 20);
        EXPECT_EQ(status, c.status) << label;
        EXPECT_EQ(db != nullptr, c.status == DatabaseStatus::SUCCESS) << label;
        EXPECT_EQ(error.original, error.translated) << label;
        if (db) {
            EXPECT_EQ(db->Format(), c.format) << label;
        }
        if (c.status == DatabaseStatus::FAILED_PATH) {
            // What follows the colon is not fixed by the test, so only the start of the text is
            // compared.
            EXPECT_EQ(error.original.rfind("Failed to access database path '" + fs::PathToString(path) + "': ", 0), 0u) << error.original;
        } else if (!c.message.empty() && c.message[0] != '\'') {
            // A back-end's own message, whole or in part.
            EXPECT_NE(error.original.find(c.message), std::string::npos) << error.original;
        } else if (!c.message.empty()) {
            // The verb depends on the status. For the row "missing" under a directory /w the whole
            // text is: Failed to load database path '/w/missing'. Path does not exist.
            const std::string verb = c.status == DatabaseStatus::FAILED_EXISTS ? "create" : c.status == DatabaseStatus::FAILED_LOAD ? "open" : "load";
            EXPECT_EQ(error.original, "Failed to " + verb + " database path '" + fs::PathToString(path) + c.message) << label;
        }
    }
    // Success has to leave a recognisable wallet.dat inside the wallet's directory, whether that
    // directory is new or was there before.
    EXPECT_TRUE(IsSQLiteFile(WalletPath("new_sqlite") / "wallet.dat"));
    EXPECT_TRUE(IsSQLiteFile(WalletPath("empty2") / "wallet.dat"));
}

TEST_F(DbFileTest, ListingFindsWalletsAndSkipsCopies)
{
    MakeFile(m_dir.path() / "a" / "wallet.dat", 4096, Magic::BDB_LE);
    { auto db = Open(m_dir.path() / "b"); }
    { auto db = Open(m_dir.path()); } // the top-level wallet.dat
    // A Berkeley DB file lying directly in the listed directory counts as a wallet under its own
    // name.
    MakeFile(m_dir.path() / "old.dat", 4096, Magic::BDB_LE);
    // It has the same bytes as old.dat, so the name alone keeps it out of the list.
    MakeFile(m_dir.path() / "old.dat.bak", 4096, Magic::BDB_LE);
    // This is a genuine SQLite database, but loose under a name other than wallet.dat, so it is
    // not listed. The block above has already closed b, so no open connection is writing to the
    // file being copied.
    fs::copy_file(m_dir.path() / "b" / "wallet.dat", m_dir.path() / "c.sqlite");
    // Deeper down, a wallet directory is still found; a plain file is not.
    { auto db = Open(m_dir.path() / "b" / "inner"); }
    MakeFile(m_dir.path() / "b" / "deep.dat", 4096, Magic::BDB_LE);

    auto listed = ListDatabases(m_dir.path());
    // Directory iteration has no fixed order, so the result is sorted before it is compared with
    // the sorted list below.
    std::sort(listed.begin(), listed.end());
    // Paths are relative to the listed directory, which makes the top-level wallet.dat appear as
    // the empty path.
    const std::vector<std::pair<fs::path, std::string>> expected{
        {fs::path(), "sqlite"},
        {fs::path("a"), "bdb"},
        {fs::path("b"), "sqlite"},
        {fs::path("b") / "inner", "sqlite"},
        {fs::path("old.dat"), "bdb"},
    };
    EXPECT_EQ(listed, expected);

    // A directory that does not exist gives an empty list and no exception.
    EXPECT_TRUE(ListDatabases(m_dir.path() / "missing").empty());
}

TEST_F(DbFileTest, WalletDirFromOptions)
{
    const fs::path datadir = m_dir.path() / "data";
    fs::create_directories(datadir);
    gArgs.ForceSetArg("-datadir", fs::PathToString(datadir));
    // The cache is cleared after the option is forced and before GetDataDir runs, or an earlier
    // data directory could be returned.
    gArgs.ClearPathCache();
    const fs::path net_dir = gArgs.GetDataDir(true);

    // Without -walletdir the answer is the chain's data directory until a wallets directory
    // appears in it. The second call notices the new directory, so the answer is not fixed by the
    // first.
    EXPECT_EQ(GetWalletDir(), net_dir);
    fs::create_directories(net_dir / "wallets");
    EXPECT_EQ(GetWalletDir(), net_dir / "wallets");

    MakeFile(m_dir.path() / "file", 10, Magic::NONE);
    // A -walletdir that is a file or does not exist gives an empty path, with no fallback to the
    // wallets directory that exists by now. An existing directory is taken as it stands, with
    // nothing appended.
    const struct {
        fs::path walletdir;
        fs::path expected;
    } cases[] = {
        {m_dir.path() / "file", fs::path()},
        {m_dir.path() / "missing", fs::path()},
        {datadir, datadir},
    };
    for (const auto& c : cases) {
        gArgs.ForceSetArg("-walletdir", fs::PathToString(c.walletdir));
        EXPECT_EQ(GetWalletDir(), c.expected) << fs::PathToString(c.walletdir);
    }
}

TEST(DatabaseArgsTest, OverridesThreeFields)
{
    // -privdb is the reverse of shared_memory, so -privdb=1 turns it off. A bare -unsafesqlitesync
    // counts as true, and an option left out keeps the caller's value, as the first row shows.
    const struct {
        std::vector<std::string> args;
        bool unsafe_sync, shared_memory;
        int64_t max_log;
    } cases[] = {
        {{}, true, true, 7},
        {{"-unsafesqlitesync=0"}, false, true, 7},
        {{"-privdb=0"}, true, true, 7},
        {{"-privdb=1"}, true, false, 7},
        {{"-dblogsize=250", "-unsafesqlitesync"}, true, true, 250},
    };
    for (const auto& c : cases) {
        test_common::TestArgs args({{"-unsafesqlitesync", test_common::ANY}, {"-privdb", test_common::ANY}, {"-dblogsize", test_common::ANY}});
        std::string error;
        ASSERT_TRUE(args.Parse(c.args, error)) << error;
        DatabaseOptions options;
        options.unsafe_sync = true;
        options.shared_memory = true;
        // No row passes 7, so a max_log_size_mb that was left alone can be told from one that was
        // overwritten.
        options.max_log_size_mb = 7;
        ReadDatabaseArgs(args, options);
        EXPECT_EQ(options.unsafe_sync, c.unsafe_sync);
        EXPECT_EQ(options.shared_memory, c.shared_memory);
        EXPECT_EQ(options.max_log_size_mb, c.max_log);
    }
    // Starting from the defaults, -privdb=0 shares the environment.
    test_common::TestArgs args({{"-privdb", test_common::ANY}});
    std::string error;
    ASSERT_TRUE(args.Parse({"-privdb=0"}, error));
    DatabaseOptions options;
    ReadDatabaseArgs(args, options);
    EXPECT_TRUE(options.shared_memory);
}

TEST(BytePrefixTest, EqualRangeYieldsTheKeysThatBeginWithThePrefix)
{
    using Key = std::vector<std::byte>;
    const std::vector<Key> keys{Bytes(""), Bytes("01"), Bytes("01ff"), Bytes("01ff00"), Bytes("01ff05"), Bytes("0200"), Bytes("ff"), Bytes("ffff05")};
    const std::map<Key, int, std::less<>> sorted = [&] {
        std::map<Key, int, std::less<>> m;
        for (size_t i = 0; i < keys.size(); ++i) m.emplace(keys[i], int(i));
        return m;
    }();
    // Collects the keys that compare neither below nor above the prefix. For 01ff the lower bound
    // passes the empty key and 01, the upper bound stops at 0200, and the three keys between them
    // are returned.
    auto matching = [&](std::string_view hex) {
        const Key prefix = Bytes(hex);
        std::vector<std::string> out;
        // Heterogeneous comparisons through spans of the map's keys.
        auto lo = std::lower_bound(sorted.begin(), sorted.end(), BytePrefix{prefix},
                                   [](const auto& entry, BytePrefix p) { return Span<const std::byte>{entry.first} < p; });
        // std::upper_bound hands over the value first and the element second, the reverse of
        // std::lower_bound, so the two calls together use both orders of the comparison.
        auto hi = std::upper_bound(sorted.begin(), sorted.end(), BytePrefix{prefix},
                                   [](BytePrefix p, const auto& entry) { return p < Span<const std::byte>{entry.first}; });
        for (auto it = lo; it != hi; ++it) out.push_back(HexStr(it->first));
        return out;
    };
    // The empty prefix matches every key, the empty key included.
    EXPECT_EQ(matching("").size(), keys.size());
    EXPECT_EQ(matching("01ff"), (std::vector<std::string>{"01ff", "01ff00", "01ff05"}));
    EXPECT_EQ(matching("01"), (std::vector<std::string>{"01", "01ff", "01ff00", "01ff05"}));
    // A key shorter than the prefix never matches.
    EXPECT_EQ(matching("ffff"), (std::vector<std::string>{"ffff05"}));
    // 0201 falls between 0200 and ff, so both bounds meet and the range is empty.
    EXPECT_TRUE(matching("0201").empty());
}

TEST(FileCopyTest, ACopyLandsWithItsModeOrLeavesWhatEachWaySays)
{
    // The process's umask, which only the copy without its exact mode is made under.
    mode_t umask_bits{0};
    {
        // umask() reports the mask only while replacing it, so the value is read from /proc. It is
        // written in octal: 0022 parsed in base 8 turns 0666 into 0644 for the first row.
        std::ifstream status{"/proc/self/status"};
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Umask:", 0) == 0) umask_bits = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
        }
    }
    test_util::TempDir dir;
    const fs::path source{dir.path() / "source"};
    // Over several buffers of the copy, with a part one at the end.
    std::string bytes(3 * 65536 + 1000, '\0');
    // The second term makes the buffers differ. 7 times 65536 is a multiple of 256, so with i * 7
    // alone each 65536-byte buffer would repeat the one before, and a buffer copied twice or out
    // of order would go unnoticed.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    test_util::WriteText(source, bytes);
    // Set explicitly because creating the file is subject to the umask, and the rows need a source
    // mode that the umask can still narrow.
    ASSERT_EQ(::chmod(source.c_str(), 0666), 0);

    const struct {
        const char* name;
        FileCopyOptions options;
        mode_t mode;
    } rows[]{
        {"through a temporary name", {}, static_cast<mode_t>(0666 & ~umask_bits)},
        {"at its own name with the exact mode", {.through_temporary = false, .exact_mode = true}, 0666},
    };
    const auto listing = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(fs::PathToString(entry.path().filename()));
        return names;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path dest{dir.path() / "copy"};
        // The destination already exists, so the copy has to replace its content and mode.
        test_util::WriteText(dest, "stale");
        std::string reason;
        ASSERT_TRUE(CopyFileSynced(source, dest, row.options, reason)) << reason;
        // Compared inside EXPECT_TRUE so that a mismatch does not print both strings of 197608
        // bytes.
        EXPECT_TRUE(test_util::ReadText(dest) == bytes);
        struct stat st {};
        ASSERT_EQ(::stat(dest.c_str(), &st), 0);
        // The mask drops the file type and keeps the permission, set-id and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, row.mode);
        EXPECT_EQ(listing(), (std::set<std::string>{"copy", "source"}));

        // A source that cannot be read: the cause is in the reason and in errno. The earlier copy
        // stays whole through a temporary name; at its own name it went first.
        test_util::WriteText(dest, "earlier");
        const fs::path missing{dir.path() / "missing"};
        // Cleared first, so an ENOENT afterwards must have been set during this call.
        errno = 0;
        EXPECT_FALSE(CopyFileSynced(missing, dest, row.options, reason));
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(reason, "unable to read " + fs::PathToString(missing) + ": " + SysErrorString(ENOENT));
        if (row.options.through_temporary) {
            EXPECT_EQ(test_util::ReadText(dest), "earlier");
            EXPECT_EQ(listing(), (std::set<std::string>{"copy", "source"}));
        } else {
            EXPECT_EQ(listing(), (std::set<std::string>{"source"}));
        }
        // The second row's failed copy has already removed the file; fs::remove then returns false
        // without an error.
        fs::remove(dest);
    }
}

namespace {
//! The source a copy reads, grown by the hook at each of the copy's first writes.
int g_growing_source{-1};
// Limits the growth to 16 appends, so that a copy which reads until end of file would still finish
// and fail the comparison instead of chasing the end without limit.
int g_growths_left{0};

int GrowSourceOnWrite(util::FileOp op, int, const char*)
{
    if (op == util::FileOp::Write && g_growths_left > 0) {
        --g_growths_left;
        const std::string more(65536, 'g');
        // A short or failed append is reported as EIO, so the test cannot go on as if the source
        // had grown.
        if (::write(g_growing_source, more.data(), more.size()) != static_cast<ssize_t>(more.size())) return EIO;
    }
    return 0;
}
} // namespace

//! A source that grows while it is copied (a file another process appends to): the copy ends at
//! the size the source had when it was opened, whichever way it is made.
TEST(FileCopyTest, ACopyEndsAtTheSizeItsSourceHadWhenOpened)
{
    test_util::TempDir dir;
    const fs::path source{dir.path() / "source"};
    const std::string bytes(2 * 65536 + 100, 's');
    for (const FileCopyOptions& options : {FileCopyOptions{}, FileCopyOptions{.through_temporary = false, .exact_mode = true}}) {
        SCOPED_TRACE(options.through_temporary ? "through a temporary name" : "at its own name");
        // Written again for each way of copying, because the round before left the source longer.
        test_util::WriteText(source, bytes);
        // O_APPEND puts each write at the current end of the file, whatever offset the descriptor
        // has.
        g_growing_source = ::open(source.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(g_growing_source, 0);
        g_growths_left = 16;
        util::g_file_fault_hook.store(GrowSourceOnWrite);
        std::string reason;
        const bool copied{CopyFileSynced(source, dir.path() / "copy", options, reason)};
        // The hook is global, so it is removed before the first assertion that could leave the
        // test early.
        util::g_file_fault_hook.store(nullptr);
        ::close(g_growing_source);
        ASSERT_TRUE(copied) << reason;
        // Proves that the hook ran at least once; without growth the comparison below would show
        // nothing.
        EXPECT_LT(g_growths_left, 16);
        EXPECT_TRUE(test_util::ReadText(dir.path() / "copy") == bytes) << fs::file_size(dir.path() / "copy");
        fs::remove(dir.path() / "copy");
    }
}

// A copy's temporary name is the destination, a dot, 16 lowercase hex digits and .tmp, and a
// journal beside it adds -journal. The test leaves such files behind by killing a child, then
// checks that the next backup deletes them and spares names that differ by as little as one digit.
TEST_F(DbFileTest, ABackupRemovesWhatKilledBackupsToItsDestinationLeft)
{
    const fs::path dir{m_dir.path() / "backups"};
    fs::create_directories(dir);
    const fs::path dest{dir / "copy.bak"};
    std::unique_ptr<SQLiteDatabase> db{Open(WalletPath())};
    ASSERT_TRUE(db->MakeBatch()->Write(std::string{"key"}, std::string(5000, 'v')));
    const fs::path file{m_dir.path() / "file.dat"};
    test_util::WriteText(file, std::string(70000, 'f'));

    const auto listing = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.insert(fs::PathToString(entry.path().filename()));
        return names;
    };
    // Names like the copies' but not theirs: other digits, another destination's, a directory.
    const std::set<std::string> kept{"copy.bak.0123456789abcde.tmp", "copy.bak.0123456789abcdef0.tmp", "copy.bak.0123456789ABCDEF.tmp",
                                     "copy.bak.0123456789abcdeg.tmp", "copy.bak.0123456789abcdef.tmp.old", "copy.bak.0123456789abcdef.tmp-wal",
                                     "other.bak.0123456789abcdef.tmp"};
    // Both ways of backing up write to the same destination, and both have to clear the same
    // leftovers.
    const struct {
        const char* name;
        std::function<bool(std::string&)> backup;
    } rows[]{
        {"SQLite's backup", [&](std::string& reason) { return db->Backup(fs::PathToString(dest), reason); }},
        {"a file's copy", [&](std::string& reason) { return CopyDatabaseFile(file, "file.dat", dest, reason); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const std::string& name : kept) test_util::WriteText(dir / name, "not a copy");
        // The name fits the pattern exactly, but it is a directory and has to stay.
        fs::create_directory(dir / "copy.bak.00112233445566aa.tmp");
        // A leftover planted under the copies' own pattern, and a backup killed in its copy.
        test_util::WriteText(dir / "copy.bak.ffeeddccbbaa9988.tmp", "planted");
        // The child inherits whatever stdio still buffers, so flushing first leaves it none of the
        // parent's output to print.
        std::fflush(nullptr);
        const pid_t pid{fork()};
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string reason;
            // The callback receives the temporary path chosen by WriteBackupFile. SIGKILL cannot
            // be caught, so no clean-up runs and both files stay behind as after a real kill.
            WriteBackupFile(dest, [](const fs::path& temp, std::string&) {
                test_util::WriteText(temp, std::string(10000, 'w'));
                test_util::WriteText(fs::PathFromString(fs::PathToString(temp) + "-journal"), std::string(512, 'j'));
                raise(SIGKILL);
                return true;
            }, reason);
            // Reached only if WriteBackupFile returns. _exit skips the exit handlers and
            // destructors the child shares with the parent, and status 1 then fails the signal
            // check below.
            _exit(1);
        }
        int status{0};
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        std::set<std::string> left;
        // The digits in the child's file names are not known in advance, so its files are found by
        // setting aside the names planted above.
        for (const std::string& name : listing()) {
            if (!kept.contains(name) && name != "copy.bak.00112233445566aa.tmp" && name != "copy.bak.ffeeddccbbaa9988.tmp") left.insert(name);
        }
        ASSERT_EQ(left.size(), 2u);
        // The set is sorted and a name sorts before any longer one that begins with it, so the
        // .tmp file comes first and its journal second.
        EXPECT_TRUE(left.begin()->ends_with(".tmp") && std::next(left.begin())->ends_with(".tmp-journal")) << *left.begin();

        // The next backup there removes the copies' leftovers, and only those.
        std::string reason;
        ASSERT_TRUE(row.backup(reason)) << reason;
        std::set<std::string> expected{kept};
        // The planted file and the child's two are absent from this set, so the backup must have
        // deleted all three and left no temporary file of its own.
        expected.insert({"copy.bak", "copy.bak.00112233445566aa.tmp"});
        EXPECT_EQ(listing(), expected);
        for (const std::string& name : kept) EXPECT_EQ(test_util::ReadText(dir / name), "not a copy") << name;
        // Starts the next row without copy.bak, which would otherwise be counted among the files
        // the child left.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
}
