// Reading a block from bytes, with every txid, wtxid and both merkle roots, against one
// streaming SHA-256 pass over the same bytes.
#include <consensus/merkle.h>
#include <crypto/sha256.h>
#include <primitives/block.h>
#include <streams.h>

#include <benchmark/benchmark.h>

#include "consensus_block.h"
#include "timing.h"

#include <memory>
#include <utility>
#include <vector>

namespace {

std::vector<std::byte> BlockBytes()
{
    DataStream ss;
    ss << SER_WITH_WITNESS(ConsensusBenchBlock());
    return std::vector<std::byte>(ss.begin(), ss.end());
}

/** Reads the block from bytes into block and computes both merkle roots. */
void ReadAndHash(const std::vector<std::byte>& bytes, CBlock& block)
{
    SpanReader reader{bytes};
    ParamsStream s{reader, SER_WITH_WITNESS};
    s >> block;
    bool mutated;
    benchmark::DoNotOptimize(BlockMerkleRoot(block, &mutated));
    benchmark::DoNotOptimize(BlockWitnessMerkleRoot(block, &mutated));
}

/** The floor of reading a block and its hashes: the wtxids alone hash every byte of every
 *  transaction once, and the txids, the merkle roots, decoding and freeing come on top. */
void StreamSha256(const std::vector<std::byte>& bytes)
{
    unsigned char out[32];
    CSHA256().Write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()).Finalize(out);
    benchmark::DoNotOptimize(out);
}

// The row's time reads the block, hashes it and frees it, as a node does with
// every block it reads. Beside it: the time without the freeing, and both as
// ratios to one SHA-256 pass over the same bytes, made in every iteration
// outside the row's clock so that both sides see the same load (medians of the
// iterations' ratios).
void DeserializeAndHash(benchmark::State& state)
{
    const auto bytes = BlockBytes();
    double reading = 0;
    std::vector<double> with_freeing, without_freeing;
    for (auto _ : state) {
        const double t0 = ThreadSeconds();
        auto block = std::make_unique<CBlock>();
        ReadAndHash(bytes, *block);
        const double t1 = ThreadSeconds();
        block.reset();
        const double t2 = ThreadSeconds();
        state.PauseTiming();
        const double t3 = ThreadSeconds();
        StreamSha256(bytes);
        const double sha = ThreadSeconds() - t3;
        reading += t1 - t0;
        with_freeing.push_back((t2 - t0) / sha);
        without_freeing.push_back((t1 - t0) / sha);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
    state.counters["without_freeing_us"] = reading * 1e6 / double(state.iterations());
    state.counters["x_sha256"] = MedianRatio(std::move(with_freeing));
    state.counters["x_sha256_without_freeing"] = MedianRatio(std::move(without_freeing));
    state.counters["bytes"] = bytes.size();
}

void Sha256OfBlockBytes(benchmark::State& state)
{
    const auto bytes = BlockBytes();
    for (auto _ : state) StreamSha256(bytes);
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

} // namespace

BENCHMARK(DeserializeAndHash)->Name("Block/DeserializeAndHash")->Unit(benchmark::kMicrosecond);
BENCHMARK(Sha256OfBlockBytes)->Name("Block/SHA256OfSameBytes")->Unit(benchmark::kMicrosecond);
