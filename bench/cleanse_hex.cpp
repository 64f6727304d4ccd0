/*
 * Times HexStr on a fixed 32-byte buffer, building a new string in each iteration.
 */
#include <crypto/hex_base.h>
#include <support/cleanse.h>

#include <benchmark/benchmark.h>

#include <vector>

static void Hex_HexStr32(benchmark::State& state)
{
    std::vector<uint8_t> data(32, 0x5a);
    for (auto _ : state) benchmark::DoNotOptimize(HexStr(data));
}
BENCHMARK(Hex_HexStr32)->Name("Hex/HexStr32");
