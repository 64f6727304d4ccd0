/*
 * Times single calls to the random number generators and to the salted outpoint hasher, with
 * construction and start-up kept ahead of each timed loop.
 */
#include <random.h>
#include <util/hasher.h>

#include <benchmark/benchmark.h>

#include <array>

static void Random_GetRandBytes32(benchmark::State& state)
{
    RandomInit();
    std::array<unsigned char, 32> out;
    for (auto _ : state) {
        GetRandBytes(out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(Random_GetRandBytes32)->Name("Random/GetRandBytes32");

static void Random_AddEvent(benchmark::State& state)
{
    RandomInit();
    // Incremented before use, so successive calls pass 1, 2, 3 and so on; being unsigned, it wraps
    // to 0 without harm.
    uint32_t event = 0;
    for (auto _ : state) RandAddEvent(++event);
}
BENCHMARK(Random_AddEvent)->Name("Random/AddEvent");

static void Random_FastRandom64(benchmark::State& state)
{
    // True selects the deterministic mode, so each run draws the same sequence.
    FastRandomContext rng(true);
    for (auto _ : state) benchmark::DoNotOptimize(rng.Random64());
}
BENCHMARK(Random_FastRandom64)->Name("Random/FastRandom64");

static void Random_FastRandomBool(benchmark::State& state)
{
    FastRandomContext rng(true);
    for (auto _ : state) benchmark::DoNotOptimize(rng.RandomBool());
}
BENCHMARK(Random_FastRandomBool)->Name("Random/FastRandomBool");

static void Random_FastRandomRange(benchmark::State& state)
{
    FastRandomContext rng(true);
    // The bound is exclusive, giving 0 to 999; 1000 is no power of two, so ten random bits (0 to
    // 1023) cannot map evenly onto it.
    for (auto _ : state) benchmark::DoNotOptimize(rng.RandomRange(uint64_t{1000}));
}
BENCHMARK(Random_FastRandomRange)->Name("Random/FastRandomRange1000");

static void Hasher_SaltedOutpoint(benchmark::State& state)
{
    const SaltedOutpointHasher hasher(true);
    // Stays unchanged throughout; only the index varies between hashes.
    uint256 txid;
    uint32_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(hasher(txid, ++n));
}
BENCHMARK(Hasher_SaltedOutpoint)->Name("Hasher/SaltedOutpoint");
