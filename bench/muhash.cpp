/*
 * Times 3072-bit multiplication and squaring, and inserting into and finalizing a whole MuHash.
 * The accumulator or hash carries over from round to round and each result passes through
 * DoNotOptimize, so the compiler can't drop the work.
 */
#include <crypto/muhash.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

Num3072 Sample(unsigned char seed)
{
    unsigned char bytes[Num3072::BYTE_SIZE];
    // 37 is odd, so the cast byte takes all 256 values before the pattern repeats; seed 1 gives 1,
    // 38, 75 and so on.
    for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<unsigned char>(seed + 37 * i);
    return Num3072{bytes};
}

void MuHashMultiply(benchmark::State& state)
{
    Num3072 acc = Sample(1);
    const Num3072 x = Sample(2);
    for (auto _ : state) {
        acc.Multiply(x);
        benchmark::DoNotOptimize(acc);
    }
}

void MuHashSquare(benchmark::State& state)
{
    Num3072 acc = Sample(3);
    for (auto _ : state) {
        acc.Square();
        benchmark::DoNotOptimize(acc);
    }
}

void MuHashInsert(benchmark::State& state)
{
    MuHash3072 h;
    // A 36-byte element, the size of an outpoint; changed every round.
    std::vector<unsigned char> element(36, 0x42);
    uint32_t n = 0;
    for (auto _ : state) {
        // The two low counter bytes give 65536 distinct elements before they repeat; round 258
        // writes 2 here and 1 below.
        element[0] = static_cast<unsigned char>(++n);
        element[1] = static_cast<unsigned char>(n >> 8);
        h.Insert(element);
        benchmark::DoNotOptimize(h);
    }
}

void MuHashFinalize(benchmark::State& state)
{
    MuHash3072 h;
    std::vector<unsigned char> element(36, 0x42);
    h.Insert(element);
    element[0] = 1;
    h.Remove(element);
    uint256 out;
    for (auto _ : state) {
        // Each round divides by a fresh denominator, as a block's worth of changes would.
        h.Remove(element);
        h.Finalize(out);
        benchmark::DoNotOptimize(out);
    }
}

} // namespace

BENCHMARK(MuHashMultiply)->Name("MuHash/Multiply");
BENCHMARK(MuHashSquare)->Name("MuHash/Square");
BENCHMARK(MuHashInsert)->Name("MuHash/Insert");
BENCHMARK(MuHashFinalize)->Name("MuHash/Finalize")->Unit(benchmark::kMillisecond);
