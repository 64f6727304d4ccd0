// Miniscript rows: how parsing, decoding and satisfying grow with the number of keys. Each
// row times two sizes in the same run and reports their ratio.
#include <chainparams.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/sign_miniscript.h>
#include <script/signingprovider.h>
#include <util/chaintype.h>

#include "bench_keys.h"
#include "timing.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

/** A balanced or_i tree of pk() over keys[lo, hi). */
std::string MiniscriptBenchTree(const std::vector<std::string>& keys, size_t lo, size_t hi)
{
    if (hi - lo == 1) return "pk(" + keys[lo] + ")";
    const size_t mid = lo + (hi - lo) / 2;
    return "or_i(" + MiniscriptBenchTree(keys, lo, mid) + "," + MiniscriptBenchTree(keys, mid, hi) + ")";
}

// One leaf over n distinct keys xpub_i/0/*. A chain of and_v over that many keys would need
// more than the 1000 stack elements a tapscript allows; a balanced or_i tree of them stays
// sane, so the descriptor parser accepts it.
std::string MiniscriptBenchDescriptor(size_t n)
{
    const CExtKey master = BenchMasterKey(std::byte{9});
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; ++i) {
        CExtKey child;
        if (!master.Derive(child, static_cast<unsigned int>(i))) std::abort();
        keys.push_back(EncodeExtPubKey(child.Neuter()) + "/0/*");
    }
    const CPubKey internal = master.key.GetPubKey();
    return "tr(" + HexStr(Span<const unsigned char>(internal.data() + 1, 32)) + "," + MiniscriptBenchTree(keys, 0, n) + ")";
}

/** The single leaf of a tr() descriptor at position 0. */
CScript MiniscriptBenchLeaf(const Descriptor& desc)
{
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (!desc.Expand(0, DUMMY_SIGNING_PROVIDER, scripts, out) || out.tr_trees.size() != 1) std::abort();
    const auto spend = out.tr_trees.begin()->second.GetSpendData();
    if (spend.scripts.size() != 1) std::abort();
    const auto& leaf = spend.scripts.begin()->first.first;
    return CScript(leaf.begin(), leaf.end());
}

/** Decodes one leaf with the signer's tapscript context and satisfies it with placeholder signatures. */
bool MiniscriptBenchSatisfy(const CScript& leaf)
{
    const uint256 leaf_hash = ComputeTapleafHash(TAPROOT_LEAF_TAPSCRIPT, Span<const unsigned char>{leaf.data(), leaf.size()});
    SignatureData sigdata;
    const auto stack = SatisfyTapscriptLeaf(DUMMY_SIGNING_PROVIDER, DUMMY_SIGNATURE_CREATOR, leaf, leaf_hash, sigdata);
    benchmark::DoNotOptimize(stack);
    return stack.has_value();
}

/** Runs small in the timed loop, then times small and large in turns and reports their ratio. */
void MiniscriptBenchRatio(benchmark::State& state, const std::function<void()>& small, size_t n_small, const std::function<void()>& large, size_t n_large)
{
    for (auto _ : state) small();
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n_small));
    const double t_small = BestThreadSeconds(small);
    const double t_large = BestThreadSeconds(large);
    state.counters["ms_" + std::to_string(n_small) + "_keys"] = t_small * 1e3;
    state.counters["ms_" + std::to_string(n_large) + "_keys"] = t_large * 1e3;
    state.counters["x_for_" + std::to_string(n_large / n_small) + "x_keys"] = t_large / t_small;
}

void MiniscriptBenchParse(const std::string& text)
{
    FlatSigningProvider out;
    std::string error;
    auto desc = Parse(text, out, error);
    if (!desc) std::abort();
    benchmark::DoNotOptimize(desc);
}

// The miniscript parser with the descriptor's tapscript key context: each key is derived
// once for the duplicate check, so 4x the keys should cost about 4x the time.
void MiniscriptParseScaling(benchmark::State& state)
{
    ECC_Context ecc;
    SelectParams(ChainType::MAIN);
    const std::string small = MiniscriptBenchDescriptor(1000), large = MiniscriptBenchDescriptor(4000);
    MiniscriptBenchRatio(state, [&] { MiniscriptBenchParse(small); }, 1000, [&] { MiniscriptBenchParse(large); }, 4000);
}

// Decoding the scripts of those trees in the signer's tapscript context, whose duplicate
// check sorts key bytes (satisfying them is linear and rides along).
void MiniscriptDecodeScaling(benchmark::State& state)
{
    ECC_Context ecc;
    SelectParams(ChainType::MAIN);
    FlatSigningProvider keys;
    std::string error;
    const auto small_desc = Parse(MiniscriptBenchDescriptor(1000), keys, error);
    const auto large_desc = Parse(MiniscriptBenchDescriptor(4000), keys, error);
    if (!small_desc || !large_desc) std::abort();
    const CScript small = MiniscriptBenchLeaf(*small_desc), large = MiniscriptBenchLeaf(*large_desc);
    if (!MiniscriptBenchSatisfy(small) || !MiniscriptBenchSatisfy(large)) std::abort();
    MiniscriptBenchRatio(state, [&] { MiniscriptBenchSatisfy(small); }, 1000, [&] { MiniscriptBenchSatisfy(large); }, 4000);
}

/** A leaf of thresh(n/2,pk(K0),s:pk(K1),...) over n distinct x-only keys. */
CScript MiniscriptBenchThresh(size_t n)
{
    const CExtKey master = BenchMasterKey(std::byte{9});
    CScript leaf;
    for (size_t i = 0; i < n; ++i) {
        CExtKey child;
        if (!master.Derive(child, static_cast<unsigned int>(i))) std::abort();
        const XOnlyPubKey key(child.key.GetPubKey());
        if (i > 0) leaf << OP_SWAP;
        leaf << ToByteVector(key) << OP_CHECKSIG;
        if (i > 0) leaf << OP_ADD;
    }
    leaf << static_cast<int64_t>(n / 2) << OP_EQUAL;
    return leaf;
}

// The threshold table is quadratic in the children: 2x the children, about 4x the time.
void MiniscriptSatisfyThresh(benchmark::State& state)
{
    ECC_Context ecc;
    const CScript small = MiniscriptBenchThresh(1000), large = MiniscriptBenchThresh(2000);
    if (!MiniscriptBenchSatisfy(small) || !MiniscriptBenchSatisfy(large)) std::abort();
    MiniscriptBenchRatio(state, [&] { MiniscriptBenchSatisfy(small); }, 1000, [&] { MiniscriptBenchSatisfy(large); }, 2000);
}

} // namespace

BENCHMARK(MiniscriptParseScaling)->Name("Miniscript/ParseScaling")->Unit(benchmark::kMillisecond);
BENCHMARK(MiniscriptDecodeScaling)->Name("Miniscript/DecodeScaling")->Unit(benchmark::kMillisecond);
BENCHMARK(MiniscriptSatisfyThresh)->Name("Miniscript/SatisfyThresh")->Unit(benchmark::kMillisecond);
