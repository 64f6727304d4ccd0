// Merkle roots against the bare pair hashing they are made of.
#include <consensus/merkle.h>
#include <crypto/sha256.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include "timing.h"

#include <chrono>
#include <cstring>
#include <vector>

namespace {

std::vector<uint256> Leaves(size_t n)
{
    std::vector<uint256> v(n);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char b[4] = {(unsigned char)i, (unsigned char)(i >> 8), 0x5a, 0xa5};
        CSHA256().Write(b, 4).Finalize(v[i].begin());
    }
    return v;
}

/** The 4,095 pair hashes of a 4,096-leaf tree, one batched call per level: the floor of a
 *  root, which cannot skip a pair and also copies the leaves and checks for mutation. */
void PairsBatched(std::vector<uint256>& work, const std::vector<uint256>& leaves)
{
    std::memcpy(work.data(), leaves.data(), leaves.size() * 32);
    for (size_t n = leaves.size(); n > 1; n /= 2) SHA256D64(work[0].begin(), work[0].begin(), n / 2);
}

/** The same pairs, one SHA256D64 call each. */
void PairsOneAtATime(std::vector<uint256>& work, const std::vector<uint256>& leaves)
{
    std::memcpy(work.data(), leaves.data(), leaves.size() * 32);
    for (size_t n = leaves.size(); n > 1; n /= 2) {
        for (size_t p = 0; p < n / 2; ++p) SHA256D64(work[p].begin(), work[2 * p].begin(), 1);
    }
}

template <typename F>
double SecondsFor(int rounds, F&& f)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Root4096(benchmark::State& state)
{
    const auto leaves = Leaves(4096);
    for (auto _ : state) {
        bool mutated;
        benchmark::DoNotOptimize(ComputeMerkleRoot(leaves, &mutated));
    }
    // Beside the figure: the same work as bare batched pair hashes, in one run.
    std::vector<uint256> work(4096);
    const int rounds{BenchSize(300, 3)};
    const double root = SecondsFor(rounds, [&] { bool m; benchmark::DoNotOptimize(ComputeMerkleRoot(leaves, &m)); });
    const double pairs = SecondsFor(rounds, [&] { PairsBatched(work, leaves); benchmark::DoNotOptimize(work[0]); });
    state.counters["x_pairs"] = root / pairs;
}

void Pairs4095(benchmark::State& state)
{
    const auto leaves = Leaves(4096);
    std::vector<uint256> work(4096);
    for (auto _ : state) {
        PairsBatched(work, leaves);
        benchmark::DoNotOptimize(work[0]);
    }
}

void Pairs4095OneAtATime(benchmark::State& state)
{
    const auto leaves = Leaves(4096);
    std::vector<uint256> work(4096);
    for (auto _ : state) {
        PairsOneAtATime(work, leaves);
        benchmark::DoNotOptimize(work[0]);
    }
}

} // namespace

BENCHMARK(Root4096)->Name("Merkle/Root4096")->Unit(benchmark::kMicrosecond);
BENCHMARK(Pairs4095)->Name("Merkle/Pairs4095")->Unit(benchmark::kMicrosecond);
BENCHMARK(Pairs4095OneAtATime)->Name("Merkle/Pairs4095OneAtATime")->Unit(benchmark::kMicrosecond);
