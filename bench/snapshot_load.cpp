// Activation of an unspent-output snapshot of 500,000 coins from a file into an on-disk
// coins database (reading, the content hash and the final flush included), against the
// same coins put into a fresh coins cache and flushed into an empty coins database. The
// sides take turns in every iteration; the ratio is the median of the iterations' ratios.
#include "timing.h"

#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/validation.h>
#include <kernel/coinstats.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <node/utxo_snapshot.h>
#include <key.h>
#include <streams.h>
#include <txdb.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <test/node/util/chain_builder.h>
#include <test/node/util/chainman_setup.h>
#include <test/node/util/snapshot_writer.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// The coins and the database cache of Snapshot/WriteReference, whose database gets the
// cache the snapshot chainstate gets here (99% of the node's).
/** The coins of the snapshot; a smoke run loads 5,000. */
size_t LoadBenchCoins() { return BenchSize<size_t>(500000, 5000); }
constexpr int LOAD_BASE_HEIGHT{299};
constexpr size_t LOAD_TIP_CACHE{size_t{512} << 20};
constexpr size_t LOAD_REFERENCE_DB_CACHE{size_t{64} << 20};
constexpr size_t LOAD_DB_CACHE{static_cast<size_t>(LOAD_REFERENCE_DB_CACHE / 0.99) + 1};

/** Regtest that accepts one snapshot, of the synthetic coins at the 299th empty block. */
class LoadBenchParams : public CChainParams
{
public:
    LoadBenchParams(const CChainParams& base, const AssumeutxoData& row) : CChainParams(base) { snapshots = {row}; }
};

/** A fresh directory under the temporary directory, removed afterwards. */
struct LoadBenchDir {
    fs::path path;
    LoadBenchDir()
    {
        std::string tmpl = fs::PathToString(fs::temp_directory_path() / "vk_bench_snapshot_XXXXXX");
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        path = fs::PathFromString(tmpl);
    }
    ~LoadBenchDir() { fs::remove_all(path); }
};

class LoadBench
{
public:
    LoadBench()
    {
        const auto regtest = CChainParams::RegTest({});
        {
            ECC_Context ecc;
            test_chain::TestChainBuilder builder{*regtest};
            builder.MineEmpty(LOAD_BASE_HEIGHT);
            for (const auto& block : builder.ChainTo(builder.TipHash())) m_headers.push_back(block->GetBlockHeader());
        }
        m_coins = test_chain::SyntheticCoins(LoadBenchCoins(), LOAD_BASE_HEIGHT);
        test_chain::GenesisOnlyBlocks blocks{*regtest};
        test_chain::ListCoinsView view{test_chain::ReadableEntries(m_coins), blocks.GenesisHash()};
        const auto stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &view, blocks.Blockman());
        m_params = std::make_unique<LoadBenchParams>(
            *regtest, AssumeutxoData{LOAD_BASE_HEIGHT, stats->hashSerialized, LOAD_BASE_HEIGHT + 1, m_headers.back().GetHash()});
        m_file = m_files.path / "utxo.dat";
        test_chain::WriteCoinsSnapshot(m_file, m_params->MessageStart(), m_headers.back().GetHash(), m_coins);
    }

    /** Seconds of one activation into a fresh node directory, and of hashing the result. */
    std::pair<double, double> Load(benchmark::State& state)
    {
        LoadBenchDir dir;
        util::SignalInterrupt interrupt;
        kernel::Notifications notifications;
        auto chainman = test_chain::MakeChainman(interrupt, *m_params, dir.path, notifications);
        chainman->m_blockman.m_index_db =
            std::make_unique<kernel::BlockTreeDB>(DBParams{.path = dir.path / "blocks" / "index", .cache_size = 1 << 20});
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            Chainstate& cs = chainman->InitializeChainstate(nullptr);
            cs.InitCoinsDB(LOAD_DB_CACHE, /*in_memory=*/false, /*should_wipe=*/false);
            cs.InitCoinsCache(LOAD_TIP_CACHE);
            chainman->m_total_coinstip_cache = LOAD_TIP_CACHE;
            chainman->m_total_coinsdb_cache = LOAD_DB_CACHE;
            cs.LoadGenesisBlock();
            cs.m_chain.SetTip(*chainman->m_blockman.LookupBlockIndex(m_params->GenesisBlock().GetHash()));
        }
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            BlockValidationState header_state;
            for (const CBlockHeader& header : m_headers) {
                if (!chainman->AcceptBlockHeader(header, header_state, nullptr, /*min_pow_checked=*/true)) {
                    state.SkipWithError(header_state.ToString().c_str());
                    return {0, 0};
                }
            }
        }
        AutoFile file{fsbridge::fopen(m_file, "rb")};
        node::SnapshotMetadata metadata{m_params->MessageStart()};
        file >> metadata;
        const auto start = std::chrono::steady_clock::now();
        const auto loaded = chainman->ActivateSnapshot(file, metadata, /*in_memory=*/false);
        const double load = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!loaded) {
            state.SkipWithError(ResultErrorString(loaded).original.c_str());
            return {load, 0};
        }
        std::lock_guard<RecursiveMutex> lock{cs_main};
        const auto stats_start = std::chrono::steady_clock::now();
        const auto stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED,
                                                    &chainman->ActiveChainstate().CoinsDB(), chainman->m_blockman, {});
        const double hash = std::chrono::duration<double>(std::chrono::steady_clock::now() - stats_start).count();
        if (!stats || stats->coins_count != LoadBenchCoins()) state.SkipWithError("statistics disagree");
        return {load, hash};
    }

    /** Seconds of putting the coins into a fresh cache and flushing it into an empty database:
     *  the floor of a load, which has to put every coin into the snapshot chainstate's cache
     *  and flush them all into its database, and besides reads and decodes the file, hashes
     *  the coins for the content check and wipes and renames directories. */
    double Reference()
    {
        LoadBenchDir dir;
        CCoinsViewDB db{DBParams{.path = dir.path / "chainstate", .cache_size = LOAD_REFERENCE_DB_CACHE, .obfuscate = true}, {}};
        const auto start = std::chrono::steady_clock::now();
        {
            CCoinsViewCache cache{&db};
            for (const auto& [out, coin] : m_coins) cache.AddCoin(out, Coin{coin}, false);
            cache.SetBestBlock(m_headers.back().GetHash());
            cache.Flush();
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    LoadBenchDir m_files;
    fs::path m_file;
    std::vector<CBlockHeader> m_headers;
    std::vector<std::pair<COutPoint, Coin>> m_coins;
    std::unique_ptr<const CChainParams> m_params;
};

void Snapshot_Load(benchmark::State& state)
{
    LoadBench bench;
    std::vector<double> ratios;
    double load_total = 0, ref_total = 0, hash_total = 0;
    for (auto _ : state) {
        const auto [load, hash] = bench.Load(state);
        const double ref = bench.Reference();
        load_total += load;
        hash_total += hash;
        ref_total += ref;
        ratios.push_back(load / ref);
    }
    const double n = double(state.iterations());
    state.counters["ms_load"] = load_total * 1e3 / n;
    state.counters["ms_write_reference"] = ref_total * 1e3 / n;
    state.counters["ms_compute_utxo_stats"] = hash_total * 1e3 / n;
    state.counters["x_write_reference"] = MedianRatio(ratios);
}

} // namespace

BENCHMARK(Snapshot_Load)->Name("Snapshot/Load")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(3, 1))->UseRealTime();
