#include "timing.h"

#include <coins.h>
#include <dbwrapper.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/script.h>
#include <streams.h>
#include <txdb.h>
#include <uint256.h>
#include <util/hasher.h>

#include <benchmark/benchmark.h>

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {
/** The coins of the rows; a smoke run takes 10,000. */
size_t BenchCoins() { return BenchSize<size_t>(1000000, 10000); }
constexpr size_t BENCH_DB_CACHE = size_t{64} << 20;
constexpr size_t BENCH_BATCH = size_t{16} << 20;

COutPoint BenchOutPoint(uint32_t i)
{
    uint256 h;
    std::memcpy(h.begin(), &i, sizeof(i));
    h.begin()[20] = static_cast<unsigned char>(i * 131);
    return COutPoint{Txid::FromUint256(h), i % 4};
}

Coin BenchCoin(uint32_t i)
{
    return Coin{CTxOut{CAmount{1000} + i, CScript() << OP_DUP << OP_HASH160 << std::vector<unsigned char>(20, i & 0xff) << OP_EQUALVERIFY << OP_CHECKSIG},
                static_cast<int>(i % 800000), i % 50 == 0};
}

/** A fresh directory under the temporary directory, removed afterwards. */
struct BenchDir {
    std::filesystem::path path;
    BenchDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vk_bench_XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        path = tmpl;
    }
    ~BenchDir() { std::filesystem::remove_all(path); }
};

/** The options CDBWrapper opens a database with, for the raw reference. */
struct BenchRawDb {
    leveldb::Options options;
    std::unique_ptr<leveldb::DB> db;
    explicit BenchRawDb(const std::filesystem::path& path)
    {
        options.block_cache = leveldb::NewLRUCache(BENCH_DB_CACHE / 2);
        options.write_buffer_size = BENCH_DB_CACHE / 4;
        options.filter_policy = leveldb::NewBloomFilterPolicy(10);
        options.compression = leveldb::kNoCompression;
        options.paranoid_checks = true;
        options.create_if_missing = true;
        leveldb::DB* p = nullptr;
        if (!leveldb::DB::Open(options, path.string(), &p).ok()) std::abort();
        db.reset(p);
    }
    ~BenchRawDb()
    {
        db.reset();
        delete options.filter_policy;
        delete options.block_cache;
    }
};
} // namespace

namespace {
/** The bytes a flush of the bench coins writes, in the same 16 MiB batches, prepared once. */
std::vector<std::unique_ptr<leveldb::WriteBatch>> BenchRawBatches()
{
    const std::vector<std::byte> key{std::byte{0x5a}, std::byte{0x11}, std::byte{0x97}, std::byte{0x03},
                                     std::byte{0xc4}, std::byte{0x28}, std::byte{0x6e}, std::byte{0xb1}};
    std::vector<std::unique_ptr<leveldb::WriteBatch>> batches;
    batches.push_back(std::make_unique<leveldb::WriteBatch>());
    size_t estimate = 0;
    DataStream k, v;
    for (uint32_t i = 0; i < BenchCoins(); ++i) {
        const COutPoint o = BenchOutPoint(i);
        k.clear();
        v.clear();
        k << uint8_t{'C'} << o.hash << VARINT(o.n);
        v << BenchCoin(i);
        v.Xor(key);
        batches.back()->Put(leveldb::Slice(reinterpret_cast<const char*>(k.data()), k.size()),
                            leveldb::Slice(reinterpret_cast<const char*>(v.data()), v.size()));
        estimate += 3 + k.size() + v.size() + (k.size() > 127) + (v.size() > 127);
        if (estimate > BENCH_BATCH) {
            batches.push_back(std::make_unique<leveldb::WriteBatch>());
            estimate = 0;
        }
    }
    return batches;
}

/** Process processor seconds to write the prepared batches into a fresh database under the same options. */
double BenchWriteRawBatches(const std::vector<std::unique_ptr<leveldb::WriteBatch>>& batches)
{
    BenchDir dir;
    BenchRawDb db{dir.path / "raw"};
    const double start = ProcessSeconds();
    for (const auto& b : batches) {
        if (!db.db->Write(leveldb::WriteOptions(), b.get()).ok()) std::abort();
    }
    return ProcessSeconds() - start;
}
} // namespace

// 1,000,000 new coins flushed from a cache through the coins database. Each iteration also
// writes the same bytes as raw batches, so that the ratio of the two is taken in one run; its
// median is what a burst of other work on the machine moves least. Both sides are timed in
// processor time of the whole process, LevelDB's own threads included. The raw batches are the
// floor of a flush: every coin's key and obfuscated value have to go through LevelDB's write
// path in batches of this size; the flush also walks the cache, serialises, obfuscates and
// frees each coin, and writes the head-block markers.
static void Coins_FlushToDB(benchmark::State& state)
{
    const auto batches = BenchRawBatches();
    std::vector<double> ratios;
    for (auto _ : state) {
        state.PauseTiming();
        const double raw = BenchWriteRawBatches(batches);
        auto dir = std::make_unique<BenchDir>();
        auto db = std::make_unique<CCoinsViewDB>(DBParams{.path = dir->path / "chainstate", .cache_size = BENCH_DB_CACHE, .obfuscate = true},
                                                 CoinsViewOptions{.batch_size_limit = BENCH_BATCH});
        auto cache = std::make_unique<CCoinsViewCache>(db.get());
        for (uint32_t i = 0; i < BenchCoins(); ++i) cache->AddCoin(BenchOutPoint(i), BenchCoin(i), false);
        cache->SetBestBlock(uint256{1});
        state.ResumeTiming();
        const double start = ProcessSeconds();
        if (!cache->Flush()) std::abort();
        ratios.push_back((ProcessSeconds() - start) / raw);
        state.PauseTiming();
        cache.reset();
        db.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.counters["x_raw_batches"] = MedianRatio(ratios);
}
BENCHMARK(Coins_FlushToDB)->Name("Coins/FlushToDB")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));

// Reference: the same bytes in the same 16 MiB batches, prepared beforehand, written with
// LevelDB's own write batches under the same options.
static void Coins_FlushToDBRawBatches(benchmark::State& state)
{
    const auto batches = BenchRawBatches();
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<BenchDir>();
        auto db = std::make_unique<BenchRawDb>(dir->path / "raw");
        state.ResumeTiming();
        for (const auto& b : batches) {
            if (!db->db->Write(leveldb::WriteOptions(), b.get()).ok()) std::abort();
        }
        state.PauseTiming();
        db.reset();
        dir.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(Coins_FlushToDBRawBatches)->Name("Coins/FlushToDBRawBatches")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(3, 1));

namespace {
std::vector<COutPoint> BenchShuffledOutPoints()
{
    std::vector<COutPoint> keys;
    keys.reserve(BenchCoins());
    for (uint32_t i = 0; i < BenchCoins(); ++i) keys.push_back(BenchOutPoint(i));
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64{7});
    return keys;
}
} // namespace

// AccessCoin on 1,000,000 cached coins in random order.
static void Coins_CacheHit(benchmark::State& state)
{
    CCoinsView empty;
    CCoinsViewCache cache{&empty};
    for (uint32_t i = 0; i < BenchCoins(); ++i) cache.AddCoin(BenchOutPoint(i), BenchCoin(i), false);
    const auto keys = BenchShuffledOutPoints();
    for (auto _ : state) {
        CAmount sum = 0;
        for (const COutPoint& o : keys) sum += cache.AccessCoin(o).out.nValue;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(Coins_CacheHit)->Name("Coins/CacheHit")->Unit(benchmark::kMillisecond);

// Reference: find on a plain hash map of the same keys and coins, same hasher, same order:
// the floor of a cache hit, which is one such lookup plus the cache's flag and memory checks.
static void Coins_CacheHitPlainMap(benchmark::State& state)
{
    std::unordered_map<COutPoint, Coin, SaltedOutpointHasher> map;
    map.max_load_factor(1.0f);
    for (uint32_t i = 0; i < BenchCoins(); ++i) map.emplace(BenchOutPoint(i), BenchCoin(i));
    const auto keys = BenchShuffledOutPoints();
    for (auto _ : state) {
        CAmount sum = 0;
        for (const COutPoint& o : keys) sum += map.find(o)->second.out.nValue;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(Coins_CacheHitPlainMap)->Name("Coins/CacheHitPlainMap")->Unit(benchmark::kMillisecond);

// AccessCoin of coins that are only in the database: each access reads LevelDB and decodes.
static void Coins_CacheMissToDB(benchmark::State& state)
{
    BenchDir dir;
    CCoinsViewDB db{DBParams{.path = dir.path / "chainstate", .cache_size = BENCH_DB_CACHE, .obfuscate = true}, {}};
    const uint32_t N{BenchSize<uint32_t>(100000, 1000)};
    {
        CCoinsViewCache fill{&db};
        for (uint32_t i = 0; i < N; ++i) fill.AddCoin(BenchOutPoint(i), BenchCoin(i), false);
        fill.SetBestBlock(uint256{1});
        if (!fill.Flush()) std::abort();
    }
    std::vector<COutPoint> keys;
    for (uint32_t i = 0; i < N; ++i) keys.push_back(BenchOutPoint(i));
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64{9});
    CCoinsViewCache cache{&db};
    for (auto _ : state) {
        CAmount sum = 0;
        for (const COutPoint& o : keys) {
            sum += cache.AccessCoin(o).out.nValue;
            cache.Uncache(o);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(Coins_CacheMissToDB)->Name("Coins/CacheMissToDB")->Unit(benchmark::kMillisecond);
