// Coin selection rows, each with its ratio to a reference timed in the same run.
#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <random.h>
#include <wallet/coinselection.h>

#include "timing.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

using namespace wallet;

namespace {

constexpr int KNAPSACK_GROUPS{200};
constexpr int KNAPSACK_ROUNDS{1000};
constexpr int KNAPSACK_MAX_WEIGHT{400000};

/** Even amounts, each below target + change target; the target odd, so that no subset ever hits
 *  either goal and both searches run all their rounds. */
struct KnapsackPool {
    std::vector<OutputGroup> groups;
    std::vector<CAmount> amounts;
    std::vector<int> weights;
    CAmount target{0};
    CAmount change_target{50000};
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
        pool.amounts.push_back(group.GetSelectionAmount());
        pool.weights.push_back(group.m_weight);
        total += amount;
    }
    pool.target = total / 2 | 1;
    return pool;
}

/** The two searches' rounds alone over plain arrays: a bit per group in every first pass, the
 *  second pass over what the first left out, the best marks copied on each improvement. */
CAmount BareKnapsackRounds(const KnapsackPool& pool, FastRandomContext& rng)
{
    const size_t n{pool.amounts.size()};
    CAmount total_lower{0};
    for (const CAmount amount : pool.amounts) total_lower += amount;
    std::vector<char> included(n), best_included(n);
    CAmount best{total_lower};
    for (const CAmount goal : {pool.target, pool.target + pool.change_target}) {
        best_included.assign(n, true);
        best = total_lower;
        for (int round = 0; round < KNAPSACK_ROUNDS && best != goal; ++round) {
            included.assign(n, false);
            CAmount total{0};
            int weight{0};
            bool reached{false};
            for (int pass = 0; pass < 2 && !reached; ++pass) {
                for (size_t i = 0; i < n; ++i) {
                    if (pass == 0 ? !rng.RandomBool() : included[i]) continue;
                    total += pool.amounts[i];
                    weight += pool.weights[i];
                    included[i] = true;
                    if (total >= goal && weight <= KNAPSACK_MAX_WEIGHT) {
                        reached = true;
                        if (total < best) {
                            best = total;
                            best_included = included;
                        }
                        total -= pool.amounts[i];
                        weight -= pool.weights[i];
                        included[i] = false;
                    }
                }
            }
        }
    }
    return best;
}

} // namespace

// The knapsack solver over 200 groups that no subset matches: the shuffle, the walk, the sort,
// both searches of 1,000 rounds and the result. Each iteration also runs the same rounds bare
// over arrays of amounts and weights with an equally seeded context; the median ratio of the
// two is the counter. The bare rounds are the floor: no solver of these rules skips them.
static void CoinSelection_Knapsack(benchmark::State& state)
{
    KnapsackPool pool{MakeKnapsackPool()};
    std::vector<double> ratios;
    for (auto _ : state) {
        FastRandomContext rng{true};
        const double start{ThreadSeconds()};
        const auto result = KnapsackSolver(pool.groups, pool.target, pool.change_target, rng, KNAPSACK_MAX_WEIGHT);
        const double solver{ThreadSeconds() - start};
        if (!result) std::abort();
        benchmark::DoNotOptimize(result->GetSelectedValue());

        state.PauseTiming();
        FastRandomContext bare_rng{true};
        const double bare_start{ThreadSeconds()};
        benchmark::DoNotOptimize(BareKnapsackRounds(pool, bare_rng));
        ratios.push_back(solver / (ThreadSeconds() - bare_start));
        state.ResumeTiming();
    }
    state.counters["x_bare_rounds"] = MedianRatio(ratios);
}
BENCHMARK(CoinSelection_Knapsack)->Name("CoinSelection/Knapsack")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(30, 1));

// Reference: the bare rounds alone.
static void CoinSelection_KnapsackBareRounds(benchmark::State& state)
{
    KnapsackPool pool{MakeKnapsackPool()};
    for (auto _ : state) {
        FastRandomContext rng{true};
        benchmark::DoNotOptimize(BareKnapsackRounds(pool, rng));
    }
}
BENCHMARK(CoinSelection_KnapsackBareRounds)->Name("CoinSelection/KnapsackBareRounds")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(30, 1));
