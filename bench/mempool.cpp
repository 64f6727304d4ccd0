// Adding to the pool and trimming it, each per entry at 2,000 and at 20,000 entries, so that
// the ratio shows whether the cost per entry grows with the pool; trimming is set against
// removing the same entries when the set is known beforehand.
#include "timing.h"

#include <kernel/mempool_options.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <txmempool.h>

#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace {

COutPoint PoolBenchConfirmed(uint32_t id)
{
    uint256 h;
    std::copy_n(reinterpret_cast<const unsigned char*>(&id), sizeof(id), h.begin());
    h.begin()[31] = 0xbe;
    return COutPoint{Txid::FromUint256(h), 0};
}

/** Transaction i of a run, spending a confirmed output or, in chains of chain_length, the
 *  transaction before it. */
CTransactionRef PoolBenchTx(size_t i, size_t chain_length, const CTransactionRef& previous)
{
    CMutableTransaction tx;
    tx.version = 2;
    const bool chained{chain_length > 1 && i % chain_length != 0};
    tx.vin.emplace_back(chained ? COutPoint{previous->GetHash(), 0} : PoolBenchConfirmed(static_cast<uint32_t>(i)));
    tx.vout.emplace_back(1000, CScript() << OP_TRUE);
    return MakeTransactionRef(std::move(tx));
}

std::unique_ptr<CTxMemPool> PoolBenchPool()
{
    kernel::MemPoolOptions opts;
    bilingual_str error;
    return std::make_unique<CTxMemPool>(opts, error);
}

/**
 * Seconds of processor time to add n transactions, as acceptance does after its checks.
 * Acceptance adds a transaction it has just read, hashed and built an entry for, so each
 * batch of transactions and entries is made just before it is added, outside the clock:
 * what is timed is the pool's work on a warm input, not reading inputs made long before.
 */
double PoolBenchAdd(CTxMemPool& pool, size_t n, size_t chain_length)
{
    static constexpr size_t BATCH{100};
    std::lock_guard lock{pool.cs};
    double seconds{0};
    CTransactionRef previous;
    for (size_t first = 0; first < n; first += BATCH) {
        std::deque<CTxMemPoolEntry> entries;
        for (size_t i = first; i < std::min(n, first + BATCH); ++i) {
            previous = PoolBenchTx(i, chain_length, previous);
            entries.emplace_back(previous, 1000 + CAmount(i % 977), 0, 1, 1, false, 0, LockPoints{});
        }
        const double start{ThreadSeconds()};
        for (const CTxMemPoolEntry& entry : entries) {
            auto ancestors = pool.CalculateMemPoolAncestors(entry, pool.m_opts.limits);
            pool.addUnchecked(entry, ancestors.value());
        }
        seconds += ThreadSeconds() - start;
    }
    return seconds;
}

void Mempool_AddScaling(benchmark::State& state)
{
    const size_t chain_length{static_cast<size_t>(state.range(0))};
    std::vector<double> ratios;
    double small_total{0}, large_total{0};
    for (auto _ : state) {
        auto pool_small = PoolBenchPool();
        auto pool_large = PoolBenchPool();
        const double s{PoolBenchAdd(*pool_small, 2000, chain_length) / 2000};
        const double l{PoolBenchAdd(*pool_large, 20000, chain_length) / 20000};
        small_total += s;
        large_total += l;
        ratios.push_back(l / s);
    }
    const double iterations{static_cast<double>(state.iterations())};
    state.counters["ns_per_tx_2000"] = small_total / iterations * 1e9;
    state.counters["ns_per_tx_20000"] = large_total / iterations * 1e9;
    state.counters["x_20000_vs_2000"] = MedianRatio(ratios);
}
BENCHMARK(Mempool_AddScaling)->Name("Mempool/AddScaling")->Arg(1)->Arg(25)->Unit(benchmark::kMillisecond)->Iterations(5);

/** Trim half of a pool of n against RemoveStaged of the same entries; both per entry. */
void PoolBenchTrim(size_t n, double& trim_per_entry, double& staged_per_entry)
{
    auto trimmed = PoolBenchPool();
    auto staged = PoolBenchPool();
    PoolBenchAdd(*trimmed, n, 1);
    PoolBenchAdd(*staged, n, 1);
    std::lock_guard lock1{trimmed->cs};
    std::lock_guard lock2{staged->cs};
    // The set trimming will evict: the cheaper half, found outside the clock.
    CTxMemPool::setEntries stage;
    auto it = staged->mapTx.get<descendant_score>().begin();
    for (size_t i = 0; i < n / 2; ++i, ++it) stage.insert(staged->mapTx.project<0>(it));
    const size_t before{trimmed->size()};
    const size_t target{trimmed->DynamicMemoryUsage() / 2};
    double start{ThreadSeconds()};
    trimmed->TrimToSize(target);
    const double trim{ThreadSeconds() - start};
    const size_t evicted{before - trimmed->size()};
    start = ThreadSeconds();
    staged->RemoveStaged(stage, false, MemPoolRemovalReason::SIZELIMIT);
    const double remove{ThreadSeconds() - start};
    trim_per_entry = trim / evicted;
    staged_per_entry = remove / stage.size();
}

void Mempool_Trim(benchmark::State& state)
{
    std::vector<double> vs_staged, scaling;
    double large_total{0};
    for (auto _ : state) {
        double trim_small, staged_small, trim_large, staged_large;
        PoolBenchTrim(2000, trim_small, staged_small);
        PoolBenchTrim(20000, trim_large, staged_large);
        large_total += trim_large;
        vs_staged.push_back(trim_large / staged_large);
        scaling.push_back(trim_large / trim_small);
    }
    state.counters["ns_per_evicted_20000"] = large_total / static_cast<double>(state.iterations()) * 1e9;
    state.counters["x_remove_staged"] = MedianRatio(vs_staged);
    state.counters["x_20000_vs_2000"] = MedianRatio(scaling);
}
BENCHMARK(Mempool_Trim)->Name("Mempool/Trim")->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
