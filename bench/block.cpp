// Reading a block from bytes, with every txid, wtxid and both merkle roots, against one
// streaming SHA-256 pass over the same bytes.
#include <consensus/merkle.h>
#include <crypto/sha256.h>
#include <primitives/block.h>
#include <streams.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

/**
 * About 1 MB, 2,000 transactions of two inputs and two outputs: every other one spends two
 * 2-of-3 witness script outputs, the rest two key-hash outputs with their keys in scriptSig.
 */
std::vector<std::byte> BlockBytes()
{
    CBlock block;
    block.nBits = 0x1d00ffff;
    uint32_t seed = 1;
    auto next = [&] { seed = seed * 1103515245 + 12345; return seed; };
    auto bytes = [&](size_t n) { std::vector<unsigned char> v(n); for (auto& b : v) b = next() >> 24; return v; };
    for (int t = 0; t < 2000; ++t) {
        CMutableTransaction tx;
        const bool witness = t % 2;
        for (int i = 0; i < 2; ++i) {
            uint256 prev;
            for (auto& b : prev) b = next() >> 24;
            CTxIn in(Txid::FromUint256(prev), next() % 4);
            if (witness) {
                in.scriptWitness.stack = {{}, bytes(72), bytes(72), bytes(105)};
            } else {
                in.scriptSig = CScript() << bytes(72) << bytes(33);
            }
            tx.vin.push_back(in);
        }
        for (int o = 0; o < 2; ++o) {
            if (witness) {
                tx.vout.emplace_back(next(), CScript() << OP_0 << bytes(32));
            } else {
                tx.vout.emplace_back(next(), CScript() << OP_DUP << OP_HASH160 << bytes(20) << OP_EQUALVERIFY << OP_CHECKSIG);
            }
        }
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    DataStream ss;
    ss << SER_WITH_WITNESS(block);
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

void StreamSha256(const std::vector<std::byte>& bytes)
{
    unsigned char out[32];
    CSHA256().Write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()).Finalize(out);
    benchmark::DoNotOptimize(out);
}

/** Seconds for rounds calls of f, with or without freeing each block read inside the clock. */
template <typename F>
double SecondsFor(int rounds, bool count_freeing, F&& f)
{
    std::chrono::duration<double> total{0};
    for (int i = 0; i < rounds; ++i) {
        auto block = std::make_unique<CBlock>();
        const auto start = std::chrono::steady_clock::now();
        f(*block);
        if (count_freeing) block.reset();
        total += std::chrono::steady_clock::now() - start;
    }
    return total.count();
}

void DeserializeAndHash(benchmark::State& state)
{
    const auto bytes = BlockBytes();
    for (auto _ : state) {
        auto block = std::make_unique<CBlock>();
        ReadAndHash(bytes, *block);
        // Freeing the block is the allocator's work, not the reader's; it is left
        // out so that the row measures reading and hashing.
        state.PauseTiming();
        block.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
    // Beside the figure: the ratio to one SHA-256 pass over the same bytes, in one run, and
    // the same ratio with the freeing counted.
    auto read = [&](CBlock& block) { ReadAndHash(bytes, block); };
    auto sha = [&](CBlock&) { StreamSha256(bytes); };
    const double sha_seconds = SecondsFor(40, false, sha);
    state.counters["x_sha256"] = SecondsFor(40, false, read) / sha_seconds;
    state.counters["x_sha256_freeing"] = SecondsFor(40, true, read) / sha_seconds;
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
