// Legacy wallet files: writes through the typed record layer against bare library puts of the
// same bytes in one transaction, and the read-only reader's open time as the file grows
// against the growth of inserting the same records into the same map type.
#include <pubkey.h>
#include <streams.h>
#include <uint256.h>
#include <util/translation.h>
#include <wallet/bdb.h>
#include <wallet/bdb_ro.h>
#include <wallet/walletdb.h>

#include <test/util/tempdir.h>

#include <benchmark/benchmark.h>

#include "bdb_file.h"
#include "timing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {
std::unique_ptr<wallet::BerkeleyDatabase> NewDatabase(const fs::path& dir)
{
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db = wallet::MakeBerkeleyDatabase(dir, {}, status, error);
    if (!db) std::abort();
    return db;
}

CExtPubKey BenchXPub()
{
    CExtPubKey xpub{};
    std::vector<unsigned char> key(33, 0x11);
    key[0] = 0x02;
    xpub.pubkey.Set(key.begin(), key.end());
    return xpub;
}

using Pairs = std::vector<std::pair<SerializeData, SerializeData>>;

Pairs AllRecords(wallet::WalletDatabase& db)
{
    Pairs out;
    auto batch = db.MakeBatch();
    auto cursor = batch->GetNewCursor();
    DataStream key, value;
    while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) {
        out.emplace_back(SerializeData{key.begin(), key.end()}, SerializeData{value.begin(), value.end()});
    }
    return out;
}

void WriteBatch(benchmark::State& state)
{
    const uint32_t count = BenchSize(10000u, 100u);
    const CExtPubKey xpub = BenchXPub();
    const uint256 desc_id{uint256::ONE};
    Pairs pairs;
    {
        test_util::TempDir dir;
        auto db = NewDatabase(dir.path());
        wallet::WalletBatch batch(*db);
        batch.TxnBegin();
        for (uint32_t i = 0; i < count; ++i) batch.WriteDescriptorDerivedCache(xpub, desc_id, 0, i);
        batch.TxnCommit();
        pairs = AllRecords(*db);
    }
    // The bare side puts the records in the order the typed side writes them: the cursor lists
    // them sorted, and sorted inserts into a B-tree cost far less than these (the derivation
    // index ends the key, least significant byte first).
    const auto der_index = [](const SerializeData& key) {
        uint32_t index = 0;
        for (size_t i = 0; i < 4; ++i) index |= uint32_t(key[key.size() - 4 + i]) << (8 * i);
        return index;
    };
    std::sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) { return der_index(a.first) < der_index(b.first); });
    std::vector<double> ratios;
    for (auto _ : state) {
        test_util::TempDir typed_dir, bare_dir;
        auto typed = NewDatabase(typed_dir.path());
        auto bare = NewDatabase(bare_dir.path());
        { auto open = typed->MakeBatch(); }
        auto bare_batch = bare->MakeBatch(); // opens the environment and the handle
        const double typed_seconds = BestThreadSeconds([&] {
            wallet::WalletBatch batch(*typed, /*flush_on_close=*/false);
            batch.TxnBegin();
            for (uint32_t i = 0; i < count; ++i) batch.WriteDescriptorDerivedCache(xpub, desc_id, 0, i);
            batch.TxnCommit();
        });
        const double bare_seconds = BestThreadSeconds([&] {
            DbTxn* txn = nullptr;
            bare->m_env->m_dbenv->txn_begin(nullptr, &txn, DB_TXN_WRITE_NOSYNC);
            for (auto& [k, v] : pairs) {
                Dbt key(k.data(), k.size());
                Dbt value(v.data(), v.size());
                bare->m_db->put(txn, &key, &value, 0);
            }
            txn->commit(0);
        });
        ratios.push_back(typed_seconds / bare_seconds);
    }
    state.counters["x_bare_put"] = MedianRatio(std::move(ratios));
}

/** A load-tool file of n wallet-shaped records and its pairs as the reader sees them. */
Pairs MakeFile(const fs::path& file, size_t n)
{
    Pairs pairs;
    MakeLoadToolFile(file, n);
    wallet::BerkeleyRODatabase db{file};
    for (const auto& [k, v] : db.m_record_map) pairs.emplace_back(k, v);
    return pairs;
}

void ReadOnlyOpen(benchmark::State& state)
{
    const size_t small_n = BenchSize<size_t>(10000, 100), large_n = BenchSize<size_t>(100000, 1000);
    test_util::TempDir dir;
    const fs::path small_file = dir.path() / "small.dat", large_file = dir.path() / "large.dat";
    const Pairs small = MakeFile(small_file, small_n), large = MakeFile(large_file, large_n);
    auto insert = [](const Pairs& pairs) {
        wallet::BerkeleyRODatabase::RecordMap map;
        for (const auto& [k, v] : pairs) map.emplace(k, v);
        benchmark::DoNotOptimize(map);
    };
    // The library's own walk of the same file into the same map type, reported beside the bar.
    auto bare_walk = [](const fs::path& file) {
        Db db(nullptr, 0);
        if (db.open(nullptr, fs::PathToString(file).c_str(), "main", DB_BTREE, DB_RDONLY, 0) != 0) std::abort();
        Dbc* cursor = nullptr;
        if (db.cursor(nullptr, &cursor, 0) != 0) std::abort();
        wallet::BerkeleyRODatabase::RecordMap map;
        Dbt key, value;
        while (cursor->get(&key, &value, DB_NEXT) == 0) {
            const auto* k = static_cast<const std::byte*>(key.get_data());
            const auto* v = static_cast<const std::byte*>(value.get_data());
            map.emplace(SerializeData(k, k + key.get_size()), SerializeData(v, v + value.get_size()));
        }
        cursor->close();
        db.close(0);
        benchmark::DoNotOptimize(map);
    };
    std::vector<double> ratios, bare_ratios;
    for (auto _ : state) {
        const double open_small = BestThreadSeconds([&] { wallet::BerkeleyRODatabase db{small_file}; });
        const double open_large = BestThreadSeconds([&] { wallet::BerkeleyRODatabase db{large_file}; });
        const double insert_small = BestThreadSeconds([&] { insert(small); });
        const double insert_large = BestThreadSeconds([&] { insert(large); });
        ratios.push_back((open_large / open_small) / (insert_large / insert_small));
        bare_ratios.push_back(open_large / BestThreadSeconds([&] { bare_walk(large_file); }));
    }
    state.counters["x_map_growth"] = MedianRatio(std::move(ratios));
    state.counters["x_bare_dbc"] = MedianRatio(std::move(bare_ratios));
}
} // namespace

BENCHMARK(WriteBatch)->Name("BerkeleyDB/WriteBatch")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(3, 1));
BENCHMARK(ReadOnlyOpen)->Name("BerkeleyDB/ReadOnlyOpen")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(3, 1));
