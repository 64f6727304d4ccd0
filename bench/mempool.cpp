// Adding to the pool and trimming it, each per entry at 2,000 and at 20,000 entries, so that
// the ratio shows whether the cost per entry grows with the pool; trimming is set against
// removing the same entries in the same order when they are known beforehand.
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

/** The two pool sizes of the rows; a smoke run takes a tenth of each. */
size_t PoolBenchSmall() { return BenchSize<size_t>(2000, 200); }
size_t PoolBenchLarge() { return BenchSize<size_t>(20000, 2000); }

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
        const double s{PoolBenchAdd(*pool_small, PoolBenchSmall(), chain_length) / PoolBenchSmall()};
        const double l{PoolBenchAdd(*pool_large, PoolBenchLarge(), chain_length) / PoolBenchLarge()};
        small_total += s;
        large_total += l;
        ratios.push_back(l / s);
    }
    const double iterations{static_cast<double>(state.iterations())};
    state.counters["ns_per_tx_2000"] = small_total / iterations * 1e9;
    state.counters["ns_per_tx_20000"] = large_total / iterations * 1e9;
    state.counters["x_20000_vs_2000"] = MedianRatio(ratios);
}
BENCHMARK(Mempool_AddScaling)->Name("Mempool/AddScaling")->Arg(1)->Arg(25)->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));

/**
 * Trim half of a twin pool of n against removing the same entries from the other twin, each
 * on its own and worst first; both per entry. That removal is the floor of trimming: trimming
 * has to take each evicted entry out of the pool, and does it with the same removal, one
 * entry and its (here absent) descendants at a time from the worst end of the score order.
 * It also finds that entry, its descendants and its package rate, and tracks the rolling
 * minimum fee. Removing the whole set in one call would be no floor: the set is in hash
 * order, so its removal walks the pool in an order that trimming never pays for.
 */
void PoolBenchTrim(size_t n, double& trim_per_entry, double& staged_per_entry)
{
    auto trimmed = PoolBenchPool();
    auto staged = PoolBenchPool();
    PoolBenchAdd(*trimmed, n, 1);
    PoolBenchAdd(*staged, n, 1);
    std::lock_guard lock1{trimmed->cs};
    std::lock_guard lock2{staged->cs};
    const size_t before{trimmed->size()};
    const size_t target{trimmed->DynamicMemoryUsage() / 2};
    double start{ThreadSeconds()};
    trimmed->TrimToSize(target);
    const double trim{ThreadSeconds() - start};
    const size_t evicted{before - trimmed->size()};
    // The entries trimming evicted, worst first: the front of the twin's score order, as no
    // entry has a relative whose removal would change another's score. Found outside the clock.
    std::vector<CTxMemPool::txiter> worst_first;
    auto it = staged->mapTx.get<descendant_score>().begin();
    for (size_t i = 0; i < evicted; ++i, ++it) worst_first.push_back(staged->mapTx.project<0>(it));
    start = ThreadSeconds();
    for (const CTxMemPool::txiter entry : worst_first) {
        CTxMemPool::setEntries one{entry};
        staged->RemoveStaged(one, false, MemPoolRemovalReason::SIZELIMIT);
    }
    const double remove{ThreadSeconds() - start};
    if (staged->size() != trimmed->size()) std::abort();
    trim_per_entry = trim / evicted;
    staged_per_entry = remove / evicted;
}

void Mempool_Trim(benchmark::State& state)
{
    std::vector<double> vs_staged, scaling, floor_scaling;
    double large_total{0};
    for (auto _ : state) {
        double trim_small, staged_small, trim_large, staged_large;
        PoolBenchTrim(PoolBenchSmall(), trim_small, staged_small);
        PoolBenchTrim(PoolBenchLarge(), trim_large, staged_large);
        large_total += trim_large;
        vs_staged.push_back(trim_large / staged_large);
        scaling.push_back(trim_large / trim_small);
        floor_scaling.push_back(staged_large / staged_small);
    }
    state.counters["ns_per_evicted_20000"] = large_total / static_cast<double>(state.iterations()) * 1e9;
    state.counters["x_remove_staged"] = MedianRatio(vs_staged);
    state.counters["x_20000_vs_2000"] = MedianRatio(scaling);
    // How the floor itself grows with the pool: what the growth of trimming is to be read against.
    state.counters["x_floor_20000_vs_2000"] = MedianRatio(floor_scaling);
}
BENCHMARK(Mempool_Trim)->Name("Mempool/Trim")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));

} // namespace
