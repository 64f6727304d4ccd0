#include <chainparams.h>
#include <coins.h>
#include <kernel/coinstats.h>
#include <test/node/util/snapshot_writer.h>
#include <test/util/tempdir.h>
#include <txdb.h>

#include <benchmark/benchmark.h>

#include "timing.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {
/** The coins of the rows; a smoke run takes 5,000. */
size_t SnapshotBenchCoins() { return BenchSize<size_t>(500000, 5000); }
constexpr int SNAPSHOT_BENCH_MAX_HEIGHT = 299;
constexpr size_t SNAPSHOT_BENCH_DB_CACHE = size_t{64} << 20;

std::unique_ptr<CCoinsViewDB> SnapshotBenchDB(const fs::path& dir)
{
    return std::make_unique<CCoinsViewDB>(DBParams{.path = dir / "chainstate", .cache_size = SNAPSHOT_BENCH_DB_CACHE, .obfuscate = true},
                                          CoinsViewOptions{});
}

/** The coins put into a fresh cache over `db` and flushed, at `best_block`. */
void SnapshotBenchFill(CCoinsViewDB& db, const std::vector<std::pair<COutPoint, Coin>>& coins, const uint256& best_block)
{
    CCoinsViewCache cache{&db};
    for (const auto& [out, coin] : coins) cache.AddCoin(out, Coin{coin}, false);
    cache.SetBestBlock(best_block);
    if (!cache.Flush()) std::abort();
}
} // namespace

// The reference of a snapshot load: 500,000 synthetic coins put into a fresh cache and
// flushed into an empty on-disk coins database.
static void Snapshot_WriteReference(benchmark::State& state)
{
    const auto coins = test_chain::SyntheticCoins(SnapshotBenchCoins(), SNAPSHOT_BENCH_MAX_HEIGHT);
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<test_util::TempDir>();
        auto db = SnapshotBenchDB(dir->path());
        state.ResumeTiming();
        SnapshotBenchFill(*db, coins, uint256{1});
        state.PauseTiming();
        db.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * coins.size());
}
BENCHMARK(Snapshot_WriteReference)->Name("Snapshot/WriteReference")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(3, 1));

// The statistics with the serialised hash of the same coins, read back from the database.
static void Snapshot_ComputeUTXOStats(benchmark::State& state)
{
    const auto params = CChainParams::RegTest({});
    test_chain::GenesisOnlyBlocks blocks{*params};
    test_util::TempDir dir;
    auto db = SnapshotBenchDB(dir.path());
    SnapshotBenchFill(*db, test_chain::SyntheticCoins(SnapshotBenchCoins(), SNAPSHOT_BENCH_MAX_HEIGHT), blocks.GenesisHash());
    for (auto _ : state) {
        const std::optional<kernel::CCoinsStats> stats{
            kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, db.get(), blocks.Blockman())};
        if (!stats || stats->coins_count != SnapshotBenchCoins()) std::abort();
        benchmark::DoNotOptimize(stats->hashSerialized);
    }
    state.SetItemsProcessed(state.iterations() * SnapshotBenchCoins());
}
BENCHMARK(Snapshot_ComputeUTXOStats)->Name("Snapshot/ComputeUTXOStats")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(3, 1));
