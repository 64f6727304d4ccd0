#ifndef VK_BENCH_KNAPSACK_ROUNDS_H
#define VK_BENCH_KNAPSACK_ROUNDS_H

#include <consensus/amount.h>
#include <random.h>

#include <cstddef>
#include <vector>

namespace bench_knapsack {

/** What the knapsack search reads of each candidate, in plain arrays, and its two goals. */
struct Candidates {
    std::vector<CAmount> amounts;
    std::vector<int> weights;
    CAmount target{0};
    CAmount change_target{50000};
};

inline constexpr int ROUNDS{1000};
inline constexpr int MAX_WEIGHT{400000};

/** The two searches' rounds alone over plain arrays: a bit per candidate in every first pass, the
 *  second pass over what the first left out, the best marks copied on each improvement. With
 *  `steps`, the candidates the passes visited are added to it. */
inline CAmount BareRounds(const Candidates& c, FastRandomContext& rng, size_t* steps = nullptr)
{
    const size_t n{c.amounts.size()};
    CAmount total_lower{0};
    for (const CAmount amount : c.amounts) total_lower += amount;
    std::vector<char> included(n), best_included(n);
    CAmount best{total_lower};
    for (const CAmount goal : {c.target, c.target + c.change_target}) {
        best_included.assign(n, true);
        best = total_lower;
        for (int round = 0; round < ROUNDS && best != goal; ++round) {
            included.assign(n, false);
            CAmount total{0};
            int weight{0};
            bool reached{false};
            for (int pass = 0; pass < 2 && !reached; ++pass) {
                if (steps) *steps += n;
                for (size_t i = 0; i < n; ++i) {
                    if (pass == 0 ? !rng.RandomBool() : included[i]) continue;
                    total += c.amounts[i];
                    weight += c.weights[i];
                    included[i] = true;
                    if (total >= goal && weight <= MAX_WEIGHT) {
                        reached = true;
                        if (total < best) {
                            best = total;
                            best_included = included;
                        }
                        total -= c.amounts[i];
                        weight -= c.weights[i];
                        included[i] = false;
                    }
                }
            }
        }
    }
    return best;
}

} // namespace bench_knapsack

#endif // VK_BENCH_KNAPSACK_ROUNDS_H
