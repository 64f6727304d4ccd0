/*
 * Checks the LevelDB wrapper from two sides: through its own reads and writes, and through the raw
 * records that the storage_test helpers put into or fetch from the same directory. The databases
 * on disk live in a temporary directory per test or table row. A wrapper sits in an inner scope
 * wherever its directory is later read raw, altered or reopened, because LevelDB lets one handle
 * at a time hold a directory. Captured log messages are the second witness: their number and text
 * are compared with what the wrapper returned or threw.
 */
#include <dbwrapper.h>
#include <logging.h>
#include <streams.h>
#include <test/node/storage_test_util.h>
#include <test/util/log_messages.h>
#include <test/util/tempdir.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using storage_test::Raw;
using storage_test::ReadAllRaw;

namespace {
// Raw form of a serialised string key: 0x0e is the length 14, which covers the NUL byte and the 13
// characters after it. The first two bytes go through Raw because a plain literal would end at the
// NUL.
const std::string DBW_KEY_RECORD = Raw({0x0e, 0x00}) + "obfuscate_key";

// The cache is 1 MiB. The flags are positional, so an in-memory database has to spell out wipe as
// well, as in DbwParams(path, true, false, true).
DBParams DbwParams(const fs::path& path, bool obfuscate, bool wipe = false, bool memory = false)
{
    return DBParams{.path = path, .cache_size = 1 << 20, .in_memory = memory, .wipe_existing = wipe, .obfuscate = obfuscate};
}

// Gives the plain bytes of a value, before any key is applied; callers XOR them or store them raw.
std::string DbwSerialized(uint32_t v)
{
    DataStream s;
    s << v;
    return s.str();
}

/** The key hex the wrapper reported for its database. */
std::string DbwLoggedKey(const LogCapture& log)
{
    // Takes the last such message and cuts after its last ": ", so a colon inside the path does no
    // harm. An empty result stands both for no message and for a key of zero bytes.
    const auto lines = test_util::MessagesFrom(log, "Using obfuscation key for ");
    if (lines.empty()) return "";
    std::string hex = lines.back().substr(lines.back().rfind(": ") + 2);
    if (!hex.empty() && hex.back() == '\n') hex.pop_back();
    return hex;
}

// Turns ordinary arguments into the va_list that the sink takes. va_start and va_end have to be
// paired within this one function.
void DbwLogv(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    dbwrapper_private::LogLevelDBMessage(fmt, ap);
    va_end(ap);
}

// Turns the leveldb log category on for the rest of a scope. The destructor switches it off
// without looking at its earlier state, so two of these must not be nested.
class DbwrapperLeveldbLog
{
public:
    DbwrapperLeveldbLog() { LogInstance().EnableCategory("leveldb"); }
    ~DbwrapperLeveldbLog() { LogInstance().DisableCategory("leveldb"); }
};
} // namespace

TEST(DbwrapperTest, ObfuscatedRecordsReadBackRaw)
{
    const test_util::TempDir dir;
    const fs::path path = dir.path() / "db";
    LogCapture log;
    // Declared outside the block because the key is still needed after the database has been
    // closed.
    std::vector<std::byte> key;
    {
        CDBWrapper db{DbwParams(path, true)};
        key = dbwrapper_private::GetObfuscateKey(db);
        EXPECT_FALSE(db.IsEmpty()); // the key record is the first record
        db.Write(uint8_t{'k'}, uint32_t{0x11223344});
        db.Write(std::string(20, 'x'), std::vector<unsigned char>(20, 0xaa));
    }
    // Has to stop the test on failure, since the loops below index the key with i % 8.
    ASSERT_EQ(key.size(), 8U);
    EXPECT_NE(key, std::vector<std::byte>(8, std::byte{0}));
    const std::string key_hex = HexStr(key);
    EXPECT_EQ(test_util::MessagesFrom(log, "Wrote new obfuscate key for ").size(), 1U);
    EXPECT_EQ(DbwLoggedKey(log), key_hex);

    const auto raw = ReadAllRaw(path);
    ASSERT_EQ(raw.size(), 3U);
    // The stored key is a byte vector with its length, 8, in front, and is itself not XORed: it
    // has to be readable before any key is known.
    EXPECT_EQ(raw.at(DBW_KEY_RECORD), "\x08" + std::string(reinterpret_cast<const char*>(key.data()), 8));
    // Values are XORed from their first byte; keys are plain.
    std::string expect_v = DbwSerialized(0x11223344);
    // The value has four bytes, so only key bytes 0 to 3 take part.
    for (size_t i = 0; i < expect_v.size(); ++i) expect_v[i] ^= static_cast<char>(key[i % 8]);
    EXPECT_EQ(raw.at("k"), expect_v);
    // 0x14 is the length prefix, 20, which is XORed along with the data. The 21 bytes run past the
    // key, so byte 8 meets key[0] again and byte 20 meets key[4].
    std::string expect_long = "\x14" + std::string(20, '\xaa');
    for (size_t i = 0; i < expect_long.size(); ++i) expect_long[i] ^= static_cast<char>(key[i % 8]);
    // A string key carries its length prefix too, whereas the uint8_t key above is the bare byte
    // "k".
    EXPECT_EQ(raw.at("\x14" + std::string(20, 'x')), expect_long);

    // Reopened without asking for obfuscation: the stored key stays in use.
    CDBWrapper again{DbwParams(path, false)};
    EXPECT_EQ(dbwrapper_private::GetObfuscateKey(again), key);
    uint32_t v = 0;
    EXPECT_TRUE(again.Read(uint8_t{'k'}, v));
    EXPECT_EQ(v, 0x11223344U);
}

// Each row prepares a directory, opens it and compares the key in use, the logged key and the fate
// of the old record. A row without a prepare function starts from a path that does not exist yet.
TEST(DbwrapperTest, OpeningCases)
{
    struct Row {
        const char* what;
        // prepare the directory (may be empty), then open with these
        std::function<void(const fs::path&)> prepare;
        bool obfuscate;
        bool wipe;
        const char* expect_key; // hex, or "random"
        // False also where a stored key of 3 or 8 bytes applies: the record was written plain, so
        // reading it XORs it into something other than 7.
        bool plain_old_value;   // the record "k" = 7 written before reads back unchanged
    };
    const auto plain_record = [](const fs::path& p) { storage_test::WriteRaw(p, {{"k", DbwSerialized(7)}}); };
    // Returns a function that keeps its own copy of the bytes, since it runs later, inside the row
    // loop. The single length byte is a valid prefix only for short keys.
    const auto key_record = [](std::string bytes) {
        return [bytes](const fs::path& p) {
            storage_test::WriteRaw(p, {{DBW_KEY_RECORD, std::string(1, static_cast<char>(bytes.size())) + bytes}, {"k", DbwSerialized(7)}});
        };
    };
    const std::vector<Row> rows{
        {"new, obfuscated", nullptr, true, false, "random", false},
        {"new, plain", nullptr, false, false, "0000000000000000", false},
        {"records without key record", plain_record, true, false, "0000000000000000", true},
        {"wiped, obfuscated", plain_record, true, true, "random", false},
        {"stored key of 0 bytes", key_record(""), true, false, "", true},
        {"stored key of 3 bytes", key_record("\x01\x02\x03"), false, false, "010203", false},
        {"stored key of 8 bytes", key_record(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)), false, false, "0102030405060708", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const test_util::TempDir dir;
        const fs::path path = dir.path() / "db";
        if (r.prepare) r.prepare(path);
        // Starts after the preparation, so the message counts below cover this one opening.
        LogCapture log;
        CDBWrapper db{DbwParams(path, r.obfuscate, r.wipe)};
        const std::string hex = HexStr(dbwrapper_private::GetObfuscateKey(db));
        if (std::string(r.expect_key) == "random") {
            EXPECT_EQ(hex.size(), 16U);
            EXPECT_NE(hex, "0000000000000000");
        } else {
            EXPECT_EQ(hex, r.expect_key);
        }
        EXPECT_EQ(DbwLoggedKey(log), hex);
        uint32_t v = 0;
        if (r.plain_old_value) {
            EXPECT_TRUE(db.Read(uint8_t{'k'}, v));
            EXPECT_EQ(v, 7U);
        }
        // A new or a wiped database must not hold the record "k".
        if (!r.prepare || r.wipe) {
            EXPECT_FALSE(db.Exists(uint8_t{'k'}));
        }
        EXPECT_EQ(test_util::MessagesFrom(log, "Wiping LevelDB in ").size(), r.wipe ? 1U : 0U);
        EXPECT_EQ(test_util::MessagesFrom(log, "Opening LevelDB in ").size(), 1U);
    }
    // The raw value of a record written under a 3-byte key cycles over those 3 bytes.
    const test_util::TempDir dir;
    const fs::path path = dir.path() / "db";
    key_record("\x01\x02\x03")(path);
    {
        CDBWrapper db{DbwParams(path, false)};
        // Zero XOR b is b, so writing a zero value leaves the key stream itself on disk: four
        // bytes under the key 01 02 03 give 01 02 03 01.
        db.Write(uint8_t{'m'}, uint32_t{0});
        // Starts at 1 so that a read that leaves it untouched cannot pass for the stored 0.
        uint32_t v = 1;
        EXPECT_TRUE(db.Read(uint8_t{'m'}, v));
        EXPECT_EQ(v, 0U);
    }
    EXPECT_EQ(ReadAllRaw(path).at("m"), std::string("\x01\x02\x03\x01", 4));
}

TEST(DbwrapperTest, InMemoryLeavesNothing)
{
    const test_util::TempDir dir;
    const fs::path path = dir.path() / "mem";
    LogCapture log;
    {
        CDBWrapper db{DbwParams(path, true, false, true)};
        EXPECT_TRUE(db.Write(uint8_t{'a'}, uint32_t{5}));
        EXPECT_FALSE(db.StoragePath().has_value());
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(test_util::MessagesFrom(log, "Opening LevelDB in ").empty());
    CDBWrapper db{DbwParams(path, false, false, true)};
    EXPECT_TRUE(db.IsEmpty());
}

TEST(DbwrapperTest, MissingUndecodableAndCorrupt)
{
    const test_util::TempDir dir;
    const fs::path path = dir.path() / "db";
    {
        CDBWrapper db{DbwParams(path, false)};
        EXPECT_TRUE(db.IsEmpty());
        LogCapture log;
        uint32_t v = 0;
        EXPECT_FALSE(db.Read(uint8_t{'x'}, v));
        EXPECT_EQ(db.ReadValue(uint8_t{'x'}, v), DBRead::ABSENT);
        EXPECT_TRUE(log.Lines().empty());
        // Two bytes cannot hold a uint32: told apart from absent, and logged.
        db.Write(uint8_t{'s'}, uint16_t{3});
        EXPECT_EQ(db.ReadValue(uint8_t{'s'}, v), DBRead::UNDECODABLE);
        EXPECT_FALSE(db.Read(uint8_t{'s'}, v));
        // 73 is the hex of the key byte 's'. Two messages, because ReadValue and Read each log the
        // failure once.
        EXPECT_EQ(test_util::MessagesFrom(log, "db: stored value of key 73 does not decode").size(), 2U);
        // Over 200,000 bytes of values, enough to give the table file a real body to damage.
        for (uint32_t i = 0; i < 2000; ++i) db.Write(std::make_pair(uint8_t{'v'}, i), std::string(100, 'z'));
        EXPECT_GT(db.DynamicMemoryUsage(), 0U);
    }
    {
        // Compaction moves the records into a table file.
        CDBWrapper db{DBParams{.path = path, .cache_size = 1 << 20, .options = {.compact_on_open = true}}};
    }
    bool flipped = false;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
        if (e.path().extension() != ".ldb") continue;
        // Opening for both input and output without truncation keeps the file, so the two bytes
        // overwrite in place and the size stays the same.
        std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        f.put('\x5a');
        f.put('\xa5');
        flipped = true;
    }
    // Without a table file nothing would have been damaged, and the read below would prove
    // nothing.
    ASSERT_TRUE(flipped);
    CDBWrapper db{DbwParams(path, false)};
    LogCapture log;
    std::string v;
    try {
        // Number 0 sorts first among the 'v' keys, right after 's', so its record lies near the
        // front of the table, where the bytes were changed.
        db.Read(std::make_pair(uint8_t{'v'}, uint32_t{0}), v);
        FAIL() << "no throw";
    } catch (const dbwrapper_error& e) {
        // rfind with position 0 tests for a prefix; the rest of the text comes from LevelDB and is
        // not pinned.
        EXPECT_EQ(std::string(e.what()).rfind("Fatal LevelDB error: Corruption", 0), 0U) << e.what();
        const auto read_failure = test_util::MessagesFrom(log, "LevelDB read failure: ");
        const auto fatal = test_util::MessagesFrom(log, "Fatal LevelDB error: ");
        ASSERT_EQ(read_failure.size(), 1U);
        ASSERT_EQ(fatal.size(), 1U);
        EXPECT_EQ(fatal[0], std::string(e.what()) + "\n");
        EXPECT_EQ(test_util::MessagesFrom(log, "You can use -debug=leveldb to get more complete diagnostic messages\n").size(), 1U);
    }
}

TEST(DbwrapperTest, BatchSizeEstimates)
{
    const test_util::TempDir dir;
    CDBWrapper db{DbwParams(dir.path() / "db", false)};
    struct Row {
        size_t key_len;
        std::optional<size_t> value_len; // none: an erase
        size_t estimate;
    };
    // A write counts 3 bytes plus key and value, an erase 2 plus the key, and each length above
    // 127 adds one more. So 10 and 200 give 3 + 10 + 1 + 200 = 214, and erasing 130 gives 2 + 1 +
    // 130 = 133.
    const Row rows[] = {
        {10, 200, 214}, {130, std::nullopt, 133}, {127, 127, 3 + 127 + 127}, {128, 127, 3 + 1 + 128 + 127},
        {127, 128, 3 + 127 + 1 + 128}, {127, std::nullopt, 2 + 127}, {128, std::nullopt, 3 + 128},
    };
    for (const Row& r : rows) {
        CDBBatch batch{db};
        // A raw byte span serialises without a length prefix.
        const std::vector<unsigned char> key(r.key_len, 'k');
        if (r.value_len) {
            // The temporary value vector lives until the end of this statement, so its span is
            // valid only during the call.
            batch.Write(Span<const unsigned char>{key}, Span<const unsigned char>{std::vector<unsigned char>(*r.value_len, 'v')});
        } else {
            batch.Erase(Span<const unsigned char>{key});
        }
        EXPECT_EQ(batch.ApproximateSize(), r.estimate) << r.key_len;
        batch.Clear();
        EXPECT_EQ(batch.ApproximateSize(), 0U);
    }
}

TEST(DbwrapperTest, LogSinkMakesOneLine)
{
    LogCapture log;
    // The category is still off here, so the message has to be dropped.
    DbwLogv("hidden %s", "x");
    EXPECT_TRUE(test_util::MessagesFrom(log, "hidden").empty());
    DbwrapperLeveldbLog on;
    const std::string big(40000, 'q');
    DbwLogv("%s", big.c_str());
    const auto lines = test_util::MessagesFrom(log, "qqq");
    ASSERT_EQ(lines.size(), 1U);
    // Overlong text is cut to 29,999 characters and then gets its newline, so it still forms one
    // line.
    EXPECT_EQ(lines[0], std::string(29999, 'q') + "\n");
    // A cut text ending in a newline loses it, leaving 29,998.
    const std::string nl = std::string(29998, 'r') + "\n" + std::string(100, 'r');
    DbwLogv("%s", nl.c_str());
    EXPECT_EQ(test_util::MessagesFrom(log, "rrr").at(0), std::string(29998, 'r') + "\n");
    // The second format reads the arguments again.
    DbwLogv("%s|%d|%s\n", std::string(600, 'a').c_str(), 42, "end");
    EXPECT_EQ(test_util::MessagesFrom(log, "aaa").at(0), std::string(600, 'a') + "|42|end\n");
    DbwLogv("%s", "");
    // A message that already ends in a newline does not get a second one.
    DbwLogv("short %d\n", 5);
    EXPECT_EQ(test_util::MessagesFrom(log, "short ").at(0), "short 5\n");
}

// Only a directory whose records LevelDB would lose is damaged: one without CURRENT that
// holds no records yet (a first start stopped before CURRENT was written) opens as new.
TEST(DbwrapperTest, DamagedDirectoriesAreThoseThatWouldLoseRecords)
{
    const test_util::TempDir dir;
    const auto params = [](const fs::path& p) { return DBParams{.path = p, .cache_size = 1 << 20}; };
    const fs::path empty_db = dir.path() / "empty", written = dir.path() / "written";
    { CDBWrapper db{params(empty_db)}; }
    {
        CDBWrapper db{params(written)};
        ASSERT_TRUE(db.Write(uint8_t{'k'}, uint32_t{7}));
    }
    // Reopened, the log's records go into a table.
    { CDBWrapper db{params(written)}; }
    // A directory that does not exist counts as new, not as damaged.
    EXPECT_EQ(DamagedDatabaseReason(dir.path() / "missing"), std::nullopt);
    EXPECT_EQ(DamagedDatabaseReason(written), std::nullopt);

    std::filesystem::remove(empty_db / "CURRENT");
    EXPECT_EQ(DamagedDatabaseReason(empty_db), std::nullopt);
    {
        CDBWrapper db{params(empty_db)};
        EXPECT_TRUE(db.IsEmpty());
    }

    // The copy has to be made while the original still has its CURRENT file, which is removed
    // further down.
    std::filesystem::copy(written, dir.path() / "named", std::filesystem::copy_options::recursive);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the directory is examined.
    std::ofstream{dir.path() / "named" / "CURRENT", std::ios::trunc} << "MANIFEST-999999\n";
    EXPECT_EQ(DamagedDatabaseReason(dir.path() / "named"),
              "the CURRENT file of " + fs::PathToString(dir.path() / "named") + " names MANIFEST-999999, which is missing");
    std::filesystem::remove(written / "CURRENT");
    EXPECT_EQ(DamagedDatabaseReason(written), fs::PathToString(written) + " holds database files but no CURRENT file");
    // The constructor itself refuses the directory, so the records are not silently replaced by an
    // empty database.
    EXPECT_THROW(CDBWrapper{params(written)}, dbwrapper_error);
    // Wiped, it opens as a new database.
    DBParams wipe = params(written);
    wipe.wipe_existing = true;
    CDBWrapper db{wipe};
    EXPECT_TRUE(db.IsEmpty());
}
