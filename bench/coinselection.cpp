// Coin selection rows, each with its ratio to a reference timed in the same run.
#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <random.h>
#include <wallet/coinselection.h>

#include "knapsack_rounds.h"
#include "timing.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

using namespace wallet;

namespace {

constexpr int KNAPSACK_GROUPS{200};

/** Even amounts, each below target + change target; the target odd, so that no subset ever hits
 *  either goal and both searches run all their rounds. */
struct KnapsackPool {
    std::vector<OutputGroup> groups;
    bench_knapsack::Candidates bare;
};

KnapsackPool MakeKnapsackPool()
{
    FastRandomContext pool_rng{true};
    CoinSelectionParams params{pool_rng};
    KnapsackPool pool;
    CAmount total{0};
    for (int i = 0; i < KNAPSACK_GROUPS; ++i) {
        uint256 hash;
        hash.begin()[0] = static_cast<unsigned char>(i);
        hash.begin()[1] = static_cast<unsigned char>(i >> 8);
        const CAmount amount{2 * (1000 + static_cast<CAmount>(pool_rng.RandomRange(25000)))};
        OutputGroup group{params};
        group.Insert(std::make_shared<COutput>(COutPoint{Txid::FromUint256(hash), 0}, CTxOut{amount, CScript{}}, 6, 68, true, true,
                                               true, 0, true, CFeeRate{0}),
                     0, 0);
        pool.groups.push_back(group);
        pool.bare.amounts.push_back(group.GetSelectionAmount());
        pool.bare.weights.push_back(group.m_weight);
        total += amount;
    }
    pool.bare.target = total / 2 | 1;
    return pool;
}

} // namespace

// The knapsack solver over 200 groups that no subset matches: the shuffle, the walk, the sort,
// both searches of 1,000 rounds and the result. Each iteration also runs the same rounds bare
// over arrays of amounts and weights with an equally seeded context; the median ratio of the
// two is the counter. The bare rounds are the floor: no solver of these rules skips them. Beside
// it, the solver's time over the group steps of its rounds (ns_per_group_step), the whole call
// counted.
static void CoinSelection_Knapsack(benchmark::State& state)
{
    KnapsackPool pool{MakeKnapsackPool()};
    std::vector<double> ratios, step_ns;
    for (auto _ : state) {
        FastRandomContext rng{true};
        const double start{ThreadSeconds()};
        const auto result = KnapsackSolver(pool.groups, pool.bare.target, pool.bare.change_target, rng, bench_knapsack::MAX_WEIGHT);
        const double solver{ThreadSeconds() - start};
        if (!result) std::abort();
        benchmark::DoNotOptimize(result->GetSelectedValue());

        state.PauseTiming();
        FastRandomContext bare_rng{true};
        size_t steps{0};
        const double bare_start{ThreadSeconds()};
        benchmark::DoNotOptimize(bench_knapsack::BareRounds(pool.bare, bare_rng, &steps));
        ratios.push_back(solver / (ThreadSeconds() - bare_start));
        step_ns.push_back(solver / static_cast<double>(steps) * 1e9);
        state.ResumeTiming();
    }
    state.counters["x_bare_rounds"] = MedianRatio(ratios);
    state.counters["ns_per_group_step"] = MedianRatio(step_ns);
}
BENCHMARK(CoinSelection_Knapsack)->Name("CoinSelection/Knapsack")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(30, 1));

// Reference: the bare rounds alone.
static void CoinSelection_KnapsackBareRounds(benchmark::State& state)
{
    KnapsackPool pool{MakeKnapsackPool()};
    for (auto _ : state) {
        FastRandomContext rng{true};
        benchmark::DoNotOptimize(bench_knapsack::BareRounds(pool.bare, rng));
    }
}
BENCHMARK(CoinSelection_KnapsackBareRounds)->Name("CoinSelection/KnapsackBareRounds")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(30, 1));
