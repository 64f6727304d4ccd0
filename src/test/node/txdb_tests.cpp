#include <coins.h>
#include <dbwrapper.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/node/storage_test_util.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <txdb.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

using storage_test::Raw;
using storage_test::ReadAllRaw;

namespace {
DBParams TxdbParams(const fs::path& path, bool obfuscate = true, bool memory = false)
{
    return DBParams{.path = path, .cache_size = 64 << 20, .in_memory = memory, .obfuscate = obfuscate};
}

CScript TxdbP2PKH(unsigned char fill)
{
    return CScript() << OP_DUP << OP_HASH160 << std::vector<unsigned char>(20, fill) << OP_EQUALVERIFY << OP_CHECKSIG;
}

Txid TxdbTxid(unsigned char fill) { return Txid::FromUint256(uint256{std::vector<unsigned char>(32, fill)}); }

std::string TxdbUnXor(std::string value, const std::string& key)
{
    for (size_t i = 0; i < value.size() && !key.empty(); ++i) value[i] ^= key[i % key.size()];
    return value;
}

/** The obfuscation key of a closed database, from its raw key record. */
std::string TxdbRawKey(const std::map<std::string, std::string>& raw)
{
    return raw.at(Raw({0x0e, 0x00}) + "obfuscate_key").substr(1);
}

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
    ASSERT_EQ(raw.size(), 3U);
    const std::string coin_key = "C" + std::string(32, '\x5a') + Raw({0x81, 0x2c});
    ASSERT_TRUE(raw.count(coin_key));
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
    const auto add_coins = [](CCoinsViewCache& cache) {
        for (uint32_t i = 0; i < 5; ++i) cache.AddCoin(COutPoint{TxdbTxid(1), i}, Coin{CTxOut{1000 + i, TxdbP2PKH(2)}, 7, false}, false);
    };
    const int status = storage_test::RunInChild([&] {
        CCoinsViewDB db{TxdbParams(path), CoinsViewOptions{.batch_size_limit = 1, .crash_ratio = 1}};
        CCoinsViewCache cache{&db};
        add_coins(cache);
        cache.SetBestBlock(best);
        cache.Flush();
        return false; // not reached: the first partial batch ends the process with status 0
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    {
        const auto raw = ReadAllRaw(path);
        EXPECT_FALSE(raw.count("B"));
        ASSERT_TRUE(raw.count("H"));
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
        EXPECT_DEATH(other.Flush(), "old_heads\\[0\\] == hashBlock");
    }
    CCoinsViewCache cache{&db};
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

TEST(TxdbTest, UpgradeCheckResizeAndCursor)
{
    const test_util::TempDir dir;
    const fs::path path = dir.path() / "chainstate";
    {
        CCoinsViewDB db{TxdbParams(path), {}};
        EXPECT_FALSE(db.NeedsUpgrade());
        EXPECT_FALSE(db.Cursor()->Valid());
        CCoinsViewCache cache{&db};
        for (unsigned char t : {3, 1, 2}) {
            for (uint32_t n : {200u, 1u}) cache.AddCoin(COutPoint{TxdbTxid(t), n}, Coin{CTxOut{t * 1000 + n, TxdbP2PKH(t)}, 5, false}, false);
        }
        cache.SetBestBlock(uint256{4});
        ASSERT_TRUE(cache.Flush());
        db.ResizeCache(8 << 20);
        Coin c;
        EXPECT_TRUE(db.GetCoin(COutPoint{TxdbTxid(2), 200}, c));
        EXPECT_EQ(c.out.nValue, 2200);
    }
    // A record after the coins ends the walk; the obsolete layout is found at 'c' + 32 zeros.
    storage_test::WriteRaw(path, {{"D", "x"}, {"c" + std::string(32, '\0'), "y"}});
    CCoinsViewDB db{TxdbParams(path), {}};
    EXPECT_TRUE(db.NeedsUpgrade());
    auto cursor = db.Cursor();
    EXPECT_EQ(cursor->GetBestBlock(), uint256{4});
    std::vector<std::pair<unsigned char, uint32_t>> seen;
    for (; cursor->Valid(); cursor->Next()) {
        COutPoint o;
        Coin c;
        ASSERT_TRUE(cursor->GetKey(o));
        ASSERT_TRUE(cursor->GetValue(c));
        EXPECT_EQ(c.out.nValue, o.hash.ToUint256().begin()[0] * 1000 + o.n);
        seen.emplace_back(o.hash.ToUint256().begin()[0], o.n);
    }
    // Key order: txid bytes, then the VARINT of the index (01 before 80 48).
    EXPECT_EQ(seen, (std::vector<std::pair<unsigned char, uint32_t>>{{1, 1}, {1, 200}, {2, 1}, {2, 200}, {3, 1}, {3, 200}}));
    COutPoint o;
    EXPECT_FALSE(cursor->GetKey(o));

    // In memory a resize changes nothing and keeps the coins.
    CCoinsViewDB mem{TxdbParams(dir.path() / "mem", true, true), {}};
    CCoinsViewCache cache{&mem};
    cache.AddCoin(COutPoint{TxdbTxid(1), 0}, Coin{CTxOut{5, TxdbP2PKH(1)}, 5, false}, false);
    cache.SetBestBlock(uint256{1});
    ASSERT_TRUE(cache.Flush());
    mem.ResizeCache(1 << 20);
    EXPECT_TRUE(mem.HaveCoin(COutPoint{TxdbTxid(1), 0}));
    EXPECT_FALSE(mem.StoragePath().has_value());
    EXPECT_EQ(db.StoragePath(), path);
}

namespace {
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
    for (const TxdbCorruptCase& c : TxdbCorruptCases()) {
        SCOPED_TRACE(c.record);
        const test_util::TempDir dir;
        const fs::path path = dir.path() / "chainstate";
        { CCoinsViewDB db{TxdbParams(path, /*obfuscate=*/false), {}}; }
        // One byte: a VARINT cut short, a hash of 1 byte, a vector whose items are missing.
        storage_test::WriteRaw(path, {{c.raw_key, "\x80"}});
        {
            CCoinsViewDB db{TxdbParams(path, false), {}};
            try {
                c.read(db);
                FAIL() << "no throw";
            } catch (const dbwrapper_error& e) {
                EXPECT_EQ(std::string(e.what()), std::string("Corrupted coins database: ") + c.record + " record does not decode");
            }
        }
        const std::string expect = std::string("handler ran.*Error reading from database: Corrupted coins database: ") + c.record + " record does not decode";
        const auto read_under_catcher = [&] {
            CCoinsViewDB db{TxdbParams(path, false), {}};
            CCoinsViewErrorCatcher catcher{&db};
            catcher.RegisterReadErrorHandler([] { std::fprintf(stderr, "handler ran\n"); });
            auto handle = StartedLogInstance().PushBackCallback([](const std::string& line) { std::fprintf(stderr, "%s", line.c_str()); });
            c.read(catcher);
        };
        EXPECT_DEATH(read_under_catcher(), expect);
    }
}
