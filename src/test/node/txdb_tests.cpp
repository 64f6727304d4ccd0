#include <coins.h>
#include <compressor.h>
#include <consensus/amount.h>
#include <dbwrapper.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <test/node/storage_test_util.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <txdb.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

using storage_test::Raw;
using storage_test::ReadAllRaw;

namespace {
// The cache is 64 MiB. With memory set nothing is stored on disk, though a path is still passed.
DBParams TxdbParams(const fs::path& path, bool obfuscate = true, bool memory = false)
{
    return DBParams{.path = path, .cache_size = 64 << 20, .in_memory = memory, .obfuscate = obfuscate};
}

CScript TxdbP2PKH(unsigned char fill)
{
    return CScript() << OP_DUP << OP_HASH160 << std::vector<unsigned char>(20, fill) << OP_EQUALVERIFY << OP_CHECKSIG;
}

Txid TxdbTxid(unsigned char fill) { return Txid::FromUint256(uint256{std::vector<unsigned char>(32, fill)}); }

// Repeats the key over the value: with a key of 8 bytes, byte 9 is combined with key byte 1. XOR
// is its own inverse, so the same call hides and reveals. An empty key leaves the value unchanged.
std::string TxdbUnXor(std::string value, const std::string& key)
{
    for (size_t i = 0; i < value.size() && !key.empty(); ++i) value[i] ^= key[i % key.size()];
    return value;
}

/** The obfuscation key of a closed database, from its raw key record. */
std::string TxdbRawKey(const std::map<std::string, std::string>& raw)
{
    // The record name is a serialized string: 0x0e is its length of 14, a zero byte plus the 13
    // letters of the name. The value starts with a length byte too, which substr drops. A database
    // without this record makes at() throw.
    return raw.at(Raw({0x0e, 0x00}) + "obfuscate_key").substr(1);
}

// The bytes in storage order, which is the reverse of the printed hex form.
std::string TxdbBytes(const uint256& h) { return std::string(reinterpret_cast<const char*>(h.begin()), 32); }
} // namespace

TEST(TxdbTest, RecordsReadBackRaw)
{
    const test_util::TempDir dir;
    const fs::path path = dir.path() / "chainstate";
    const uint256 best{std::vector<unsigned char>(32, 0xbb)};
    {
        CCoinsViewDB db{TxdbParams(path), {}};
        CCoinsViewCache cache{&db};
        cache.AddCoin(COutPoint{TxdbTxid(0x5a), 300}, Coin{CTxOut{5000000000, TxdbP2PKH(0x11)}, 1, true}, false);
        cache.SetBestBlock(best);
        ASSERT_TRUE(cache.Flush());
        EXPECT_EQ(db.GetBestBlock(), best);
        EXPECT_TRUE(db.GetHeadBlocks().empty());
    }
    const auto raw = ReadAllRaw(path);
    const std::string key = TxdbRawKey(raw);
    ASSERT_EQ(key.size(), 8U);
    // The key record, the coin and the best block; the head blocks record must be gone after a
    // complete flush.
    ASSERT_EQ(raw.size(), 3U);
    // The index is a VARINT: 300 gives the low seven bits 0x2c as its last byte, and (300 >> 7) -
    // 1 = 1 with the top bit set, 0x81, before it.
    const std::string coin_key = "C" + std::string(32, '\x5a') + Raw({0x81, 0x2c});
    ASSERT_TRUE(raw.count(coin_key));
    // 0x03 is height 1 doubled plus 1 for the coinbase flag. 0x32 is 50, the compressed form of
    // 5,000,000,000: digit 5 with nine zeros gives 1 + (5 - 1) * 10 + 9. 0x00 marks a
    // pay-to-key-hash script, of which only the 20 hash bytes are kept.
    EXPECT_EQ(TxdbUnXor(raw.at(coin_key), key), Raw({0x03, 0x32, 0x00}) + std::string(20, '\x11'));
    EXPECT_NE(raw.at(coin_key), TxdbUnXor(raw.at(coin_key), key));
    EXPECT_EQ(TxdbUnXor(raw.at("B"), key), TxdbBytes(best));
    EXPECT_FALSE(raw.count("H"));
}

TEST(TxdbTest, CrashAfterFirstPartialBatchLeavesHeadBlocks)
{
    const test_util::TempDir dir;
    const fs::path path = dir.path() / "chainstate";
    const uint256 best{std::vector<unsigned char>(32, 0xcc)};
    // Shared by the child and the later replay, so that both write exactly the same coins.
    const auto add_coins = [](CCoinsViewCache& cache) {
        for (uint32_t i = 0; i < 5; ++i) cache.AddCoin(COutPoint{TxdbTxid(1), i}, Coin{CTxOut{1000 + i, TxdbP2PKH(2)}, 7, false}, false);
    };
    const int status = storage_test::RunInChild([&] {
        // A limit of 1 byte makes the flush write a partial batch as soon as it can, and a ratio
        // of 1 makes it stop there without leaving it to chance.
        CCoinsViewDB db{TxdbParams(path), CoinsViewOptions{.batch_size_limit = 1, .crash_ratio = 1}};
        CCoinsViewCache cache{&db};
        add_coins(cache);
        cache.SetBestBlock(best);
        cache.Flush();
        return false; // not reached: the first partial batch ends the process with status 0
    });
    ASSERT_TRUE(WIFEXITED(status));
    // Returning from the body would give status 1, so 0 shows that the process ended inside the
    // flush.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    {
        const auto raw = ReadAllRaw(path);
        // The first batch already replaces the best block by the head blocks, so a half-written
        // set never claims to be at a block.
        EXPECT_FALSE(raw.count("B"));
        ASSERT_TRUE(raw.count("H"));
        // A vector of two hashes: the count, the block being written, then the block before it,
        // which is null because the database was new.
        EXPECT_EQ(TxdbUnXor(raw.at("H"), TxdbRawKey(raw)), "\x02" + TxdbBytes(best) + std::string(32, '\0'));
    }
    CCoinsViewDB db{TxdbParams(path), {}};
    EXPECT_TRUE(db.GetBestBlock().IsNull());
    EXPECT_EQ(db.GetHeadBlocks(), (std::vector<uint256>{best, uint256{}}));
    {
        // A flush to another block cannot finish the interrupted one.
        CCoinsViewCache other{&db};
        other.SetBestBlock(uint256{1});
        other.AddCoin(COutPoint{TxdbTxid(9), 0}, Coin{CTxOut{1, TxdbP2PKH(2)}, 7, false}, false);
        LogCapture log;
        // The flush runs in a process of its own, so its end leaves db here untouched. The
        // brackets are escaped because the text is a regular expression.
        EXPECT_DEATH(other.Flush(), "old_heads\\[0\\] == hashBlock");
    }
    CCoinsViewCache cache{&db};
    // Coins that reached the database before the crash are simply written again with the same
    // content; reaching the same block is what allows the flush to finish.
    add_coins(cache);
    cache.SetBestBlock(best);
    ASSERT_TRUE(cache.Flush());
    EXPECT_EQ(db.GetBestBlock(), best);
    EXPECT_TRUE(db.GetHeadBlocks().empty());
    for (uint32_t i = 0; i < 5; ++i) {
        Coin c;
        ASSERT_TRUE(db.GetCoin(COutPoint{TxdbTxid(1), i}, c));
        EXPECT_EQ(c.out.nValue, 1000 + i);
    }
}

TEST(TxdbTest, ADatabaseOpenedWithoutCoinsFindsWhatIsWrittenLater)
{
    // A database that opens without a coin record answers lookups without reading; any coin
    // written later, or already there when it opens, must still be found.
    const test_util::TempDir dir;
    const fs::path path = dir.path() / "chainstate";
    const COutPoint first{TxdbTxid(0x21), 0};
    const COutPoint second{TxdbTxid(0x22), 1};
    // Uses a new cache each time, so a lookup afterwards cannot be answered from an old one. The
    // block number differs per call, which lets a later scope tell whose state it opened.
    const auto write = [](CCoinsViewDB& db, const COutPoint& out, bool spend, unsigned char block) {
        CCoinsViewCache cache{&db};
        if (spend) {
            ASSERT_TRUE(cache.SpendCoin(out));
        } else {
            cache.AddCoin(out, Coin{CTxOut{7000, TxdbP2PKH(0x33)}, 5, false}, false);
        }
        cache.SetBestBlock(uint256{block});
        ASSERT_TRUE(cache.Flush());
    };
    // Asks through both lookup calls and requires them to agree, since either could take the short
    // way for an empty database.
    const auto found = [](const CCoinsViewDB& db, const COutPoint& out) {
        Coin coin;
        const bool got = db.GetCoin(out, coin);
        EXPECT_EQ(db.HaveCoin(out), got);
        return got && coin.out.nValue == 7000;
    };
    {
        // The scopes on this path build on each other: each opens what the one before left behind,
        // so their order must stay.
        SCOPED_TRACE("new, then written");
        CCoinsViewDB db{TxdbParams(path), {}};
        // The lookup before the write matters: an answer of "no coins" must not outlive the first
        // flush.
        EXPECT_FALSE(found(db, first));
        write(db, first, false, 1);
        EXPECT_TRUE(found(db, first));
        // A resize must not bring back the state of a database that opened empty.
        db.ResizeCache(32 << 20);
        EXPECT_TRUE(found(db, first));
    }
    {
        SCOPED_TRACE("opened with a coin");
        CCoinsViewDB db{TxdbParams(path), {}};
        EXPECT_TRUE(found(db, first));
        // Spends the only coin, which leaves the next scope a database with a best block but no
        // coin record.
        write(db, first, true, 2);
        EXPECT_FALSE(found(db, first));
    }
    {
        SCOPED_TRACE("opened with a best block and no coin");
        CCoinsViewDB db{TxdbParams(path), {}};
        // Shows that the database is not new, so having no coins is not the same as having no
        // records.
        EXPECT_EQ(db.GetBestBlock(), uint256{2});
        EXPECT_FALSE(found(db, first));
        write(db, second, false, 3);
        EXPECT_TRUE(found(db, second));
    }
    {
        SCOPED_TRACE("wiped");
        DBParams params{TxdbParams(path)};
        params.wipe_existing = true;
        CCoinsViewDB db{params, {}};
        // The second coin was stored by the scope before, so this shows that the wipe took effect.
        EXPECT_FALSE(found(db, second));
        write(db, first, false, 4);
        EXPECT_TRUE(found(db, first));
        EXPECT_FALSE(found(db, second));
    }
    {
        SCOPED_TRACE("in memory");
        CCoinsViewDB db{TxdbParams(dir.path() / "memory", true, true), {}};
        EXPECT_FALSE(found(db, first));
        write(db, first, false, 5);
        EXPECT_TRUE(found(db, first));
    }
}

TEST(TxdbTest, UpgradeCheckResizeAndCursor)
{
    const test_util::TempDir dir;
    const fs::path path = dir.path() / "chainstate";
    {
        CCoinsViewDB db{TxdbParams(path), {}};
        EXPECT_FALSE(db.NeedsUpgrade());
        EXPECT_FALSE(db.Cursor()->Valid());
        CCoinsViewCache cache{&db};
        // Ids and indexes are inserted out of order, so the sorted walk further down must come
        // from the database.
        for (unsigned char t : {3, 1, 2}) {
            for (uint32_t n : {200u, 1u}) cache.AddCoin(COutPoint{TxdbTxid(t), n}, Coin{CTxOut{t * 1000 + n, TxdbP2PKH(t)}, 5, false}, false);
        }
        cache.SetBestBlock(uint256{4});
        ASSERT_TRUE(cache.Flush());
        // The coins have to stay readable after the change of cache size.
        db.ResizeCache(8 << 20);
        Coin c;
        EXPECT_TRUE(db.GetCoin(COutPoint{TxdbTxid(2), 200}, c));
        EXPECT_EQ(c.out.nValue, 2200);
    }
    // A record after the coins ends the walk; the obsolete layout is found at 'c' + 32 zeros.
    storage_test::WriteRaw(path, {{"D", "x"}, {"c" + std::string(32, '\0'), "y"}});
    CCoinsViewDB db{TxdbParams(path), {}};
    // The old-layout record is only detected; the current coins can still be walked beside it.
    EXPECT_TRUE(db.NeedsUpgrade());
    auto cursor = db.Cursor();
    EXPECT_EQ(cursor->GetBestBlock(), uint256{4});
    std::vector<std::pair<unsigned char, uint32_t>> seen;
    for (; cursor->Valid(); cursor->Next()) {
        COutPoint o;
        Coin c;
        ASSERT_TRUE(cursor->GetKey(o));
        ASSERT_TRUE(cursor->GetValue(c));
        // Each amount was made from its own outpoint, so this catches a key paired with the value
        // of another record: id 2 with index 200 must give 2200.
        EXPECT_EQ(c.out.nValue, o.hash.ToUint256().begin()[0] * 1000 + o.n);
        seen.emplace_back(o.hash.ToUint256().begin()[0], o.n);
    }
    // Key order: txid bytes, then the VARINT of the index (01 before 80 48).
    EXPECT_EQ(seen, (std::vector<std::pair<unsigned char, uint32_t>>{{1, 1}, {1, 200}, {2, 1}, {2, 200}, {3, 1}, {3, 200}}));
    COutPoint o;
    // Past the last coin the cursor refuses a key, even though the record "D" still follows.
    EXPECT_FALSE(cursor->GetKey(o));

    // In memory a resize changes nothing and keeps the coins.
    CCoinsViewDB mem{TxdbParams(dir.path() / "mem", true, true), {}};
    CCoinsViewCache cache{&mem};
    cache.AddCoin(COutPoint{TxdbTxid(1), 0}, Coin{CTxOut{5, TxdbP2PKH(1)}, 5, false}, false);
    cache.SetBestBlock(uint256{1});
    ASSERT_TRUE(cache.Flush());
    mem.ResizeCache(1 << 20);
    EXPECT_TRUE(mem.HaveCoin(COutPoint{TxdbTxid(1), 0}));
    // A database in memory reports no path, one on disk the path it was opened with.
    EXPECT_FALSE(mem.StoragePath().has_value());
    EXPECT_EQ(db.StoragePath(), path);
}

namespace {
// One kind of record to damage: its name as used in the error text, the raw key to plant it under,
// and the read that has to decode it. The key and the read must point at the same record, or the
// read would find nothing and not fail.
struct TxdbCorruptCase {
    const char* record;
    std::string raw_key;
    std::function<void(const CCoinsView&)> read;
};
std::vector<TxdbCorruptCase> TxdbCorruptCases()
{
    return {
        {"coin", "C" + std::string(32, '\x07') + Raw({0x00}), [](const CCoinsView& v) { Coin c; v.GetCoin(COutPoint{TxdbTxid(7), 0}, c); }},
        {"best block", "B", [](const CCoinsView& v) { v.GetBestBlock(); }},
        {"head blocks", "H", [](const CCoinsView& v) { v.GetHeadBlocks(); }},
    };
}
} // namespace

// A stored value that does not decode is not a missing one: the coins database says so, and the
// error catcher stops the process after its handlers.
TEST(TxdbDeathTest, UndecodableRecordsStopTheProcess)
{
    // Each case gets its own directory, so one damaged record cannot affect the next.
    for (const TxdbCorruptCase& c : TxdbCorruptCases()) {
        SCOPED_TRACE(c.record);
        const test_util::TempDir dir;
        const fs::path path = dir.path() / "chainstate";
        { CCoinsViewDB db{TxdbParams(path, /*obfuscate=*/false), {}}; }
        // One byte: a VARINT cut short, a hash of 1 byte, a vector whose items are missing.
        storage_test::WriteRaw(path, {{c.raw_key, "\x80"}});
        {
            // Without the catcher the failure arrives as an exception and the process goes on.
            CCoinsViewDB db{TxdbParams(path, false), {}};
            try {
                c.read(db);
                FAIL() << "no throw";
            } catch (const dbwrapper_error& e) {
                EXPECT_EQ(std::string(e.what()), std::string("Corrupted coins database: ") + c.record + " record does not decode");
            }
        }
        // The order in the pattern counts: the handler must have run before the error is logged.
        const std::string expect = std::string("handler ran.*Error reading from database: Corrupted coins database: ") + c.record + " record does not decode";
        const auto read_under_catcher = [&] {
            CCoinsViewDB db{TxdbParams(path, false), {}};
            // The same read, now through the catcher, which turns the exception into the end of
            // the process; hence it runs only inside the death test.
            CCoinsViewErrorCatcher catcher{&db};
            catcher.RegisterReadErrorHandler([] { std::fprintf(stderr, "handler ran\n"); });
            // A death test matches what the child prints to stderr, so the log lines are copied
            // there. The handle is kept in scope during the read.
            auto handle = StartedLogInstance().PushBackCallback([](const std::string& line) { std::fprintf(stderr, "%s", line.c_str()); });
            c.read(catcher);
        };
        EXPECT_DEATH(read_under_catcher(), expect);
    }
}

// A stored amount code beyond the money range is damage, not some amount: the largest code
// that decodes into the range reads back, the next one and the all-ones code (whose decoding
// wraps) are records that do not decode, for a point read and for the cursor alike.
TEST(TxdbTest, AmountCodesBeyondTheMoneyRangeDoNotDecode)
{
    struct Row {
        // The code as stored, and the amount it must give; an empty amount means that the record
        // must not decode.
        uint64_t code;
        std::optional<CAmount> amount;
    };
    // The largest code in the range is that of MAX_MONEY - 1; the next one decodes to
    // 20,999,999,999,999,990.
    const uint64_t largest = 18'899'999'999'999'991ULL;
    // Guards the constants: the step from one code to the next moves the exponent from 0 to 1, so
    // the amount jumps from 2,099,999,999,999,999 to ten times that.
    ASSERT_EQ(CompressAmount(MAX_MONEY - 1), largest);
    ASSERT_EQ(DecompressAmount(largest + 1), 20'999'999'999'999'990ULL);
    const Row rows[]{
        {largest, MAX_MONEY - 1},
        {largest + 1, std::nullopt},
        {~uint64_t{0}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        const test_util::TempDir dir;
        const fs::path path = dir.path() / "chainstate";
        { CCoinsViewDB db{TxdbParams(path, /*obfuscate=*/false), {}}; }
        // Height 5, not a coinbase; the amount code; a pay-to-key-hash script (kind 0, its hash).
        DataStream value;
        // 10 is height 5 shifted left by one, with the coinbase bit 0.
        value << VARINT(uint32_t{10}) << VARINT(row.code) << uint8_t{0};
        const std::string bytes = std::string(reinterpret_cast<const char*>(value.data()), value.size()) + std::string(20, '\x07');
        storage_test::WriteRaw(path, {{"C" + std::string(32, '\x07') + Raw({0x00}), bytes}});

        CCoinsViewDB db{TxdbParams(path, false), {}};
        const COutPoint outpoint{TxdbTxid(7), 0};
        Coin coin;
        if (row.amount) {
            ASSERT_TRUE(db.GetCoin(outpoint, coin));
            EXPECT_EQ(coin.out.nValue, *row.amount);
            EXPECT_EQ(coin.nHeight, 5u);
        } else {
            try {
                // A point read must throw here: returning false would make a damaged coin look
                // like one that does not exist.
                db.GetCoin(outpoint, coin);
                ADD_FAILURE() << "no throw";
            } catch (const dbwrapper_error& e) {
                EXPECT_EQ(std::string(e.what()), "Corrupted coins database: coin record does not decode");
            }
        }
        // The key is intact, so the cursor stands on the record in all three rows; only reading
        // the value tells them apart, by returning false and not by throwing.
        auto cursor = db.Cursor();
        ASSERT_TRUE(cursor->Valid());
        Coin walked;
        EXPECT_EQ(cursor->GetValue(walked), row.amount.has_value());
        if (row.amount) EXPECT_EQ(walked.out.nValue, *row.amount);
    }
}
