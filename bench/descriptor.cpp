// Descriptor rows: ranged expansion against the bare key derivation it cannot avoid, and
// parsing of taproot trees at two sizes.
#include <chainparams.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/chaintype.h>

#include "bench_keys.h"
#include "timing.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Expands the same 1,000 positions in full and from a cache, then divides each time by a loop
// doing just the public derivations that path needs: two per position for the full expansion, one
// for the cached.
void DescriptorExpandRanged(benchmark::State& state)
{
    // Must outlive the key work below: turning a private key into its public key needs this
    // context.
    ECC_Context ecc;
    // Chosen before any key is encoded or parsed, as the text form of an extended key depends on
    // the chain.
    SelectParams(ChainType::MAIN);
    constexpr int POSITIONS = 1000;
    const CExtPubKey xpub = BenchMasterKey(std::byte{7}).Neuter();
    FlatSigningProvider keys;
    std::string error;
    // The bracketed origin only records where the key came from; derivation starts at the xpub
    // with /0 and then the position. Both steps are unhardened, so a provider without private keys
    // is enough to expand.
    const auto desc = Parse("wpkh([d34db33f/84h/0h/0h]" + EncodeExtPubKey(xpub) + "/0/*)", keys, error);
    if (!desc) std::abort();

    const auto expand_all = [&] {
        for (int pos = 0; pos < POSITIONS; ++pos) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            if (!desc->Expand(pos, DUMMY_SIGNING_PROVIDER, scripts, out)) std::abort();
            benchmark::DoNotOptimize(scripts);
        }
    };
    for (auto _ : state) expand_all();
    state.SetItemsProcessed(int64_t(state.iterations()) * POSITIONS);

    // Filled once at position 0 and outside the clock. It serves the other positions too, because
    // they share the parent key after /0 and differ only in the last step.
    DescriptorCache cache;
    {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        if (!desc->Expand(0, DUMMY_SIGNING_PROVIDER, scripts, out, &cache)) std::abort();
    }
    CExtPubKey parent;
    if (!xpub.Derive(parent, 0)) std::abort();

    // Timed again here, apart from the row's own loop, so that both sides of each ratio come from
    // the same helper.
    const double expand = BestThreadSeconds(expand_all);
    const double from_cache = BestThreadSeconds([&] {
        for (int pos = 0; pos < POSITIONS; ++pos) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            if (!desc->ExpandFromCache(pos, cache, scripts, out)) std::abort();
            benchmark::DoNotOptimize(scripts);
        }
    });
    // What no expansion can skip: the /0 step and the position, each a public derivation.
    const double bare_two = BestThreadSeconds([&] {
        for (int pos = 0; pos < POSITIONS; ++pos) {
            CExtPubKey step, child;
            if (!xpub.Derive(step, 0) || !step.Derive(child, pos)) std::abort();
            benchmark::DoNotOptimize(child);
        }
    });
    const double bare_one = BestThreadSeconds([&] {
        for (int pos = 0; pos < POSITIONS; ++pos) {
            CExtPubKey child;
            if (!parent.Derive(child, pos)) std::abort();
            benchmark::DoNotOptimize(child);
        }
    });
    // Seconds for the whole loop to microseconds per position: 0.05 s / 1,000 * 1e6 = 50.
    state.counters["us_per_expand"] = expand / POSITIONS * 1e6;
    state.counters["x_2000_bare_derives"] = expand / bare_two;
    state.counters["us_per_cached_expand"] = from_cache / POSITIONS * 1e6;
    state.counters["cached_x_1000_bare_derives"] = from_cache / bare_one;
}

/** tr() of a balanced tree of pk() leaves over distinct x-only keys. */
std::string DescriptorBenchTree(const std::vector<std::string>& leaves, size_t lo, size_t hi)
{
    // The range must hold at least one leaf, since an empty one would recurse without end.
    if (hi - lo == 1) return "pk(" + leaves[lo] + ")";
    // With an odd count the right half gets the extra leaf: 0 to 3 splits at 1, giving
    // {pk(0),{pk(1),pk(2)}}.
    const size_t mid = lo + (hi - lo) / 2;
    return "{" + DescriptorBenchTree(leaves, lo, mid) + "," + DescriptorBenchTree(leaves, mid, hi) + "}";
}

std::string DescriptorBenchTr(size_t n)
{
    std::vector<std::string> xs;
    const CExtKey master = BenchMasterKey(std::byte{7});
    for (size_t i = 0; i < n; ++i) {
        CExtKey child;
        if (!master.Derive(child, static_cast<unsigned int>(i))) std::abort();
        const CPubKey pub = child.key.GetPubKey();
        // A compressed key is 33 bytes; skipping the leading parity byte leaves the 32-byte x-only
        // form.
        xs.push_back(HexStr(Span<const unsigned char>(pub.data() + 1, 32)));
    }
    const CPubKey internal = master.key.GetPubKey();
    return "tr(" + HexStr(Span<const unsigned char>(internal.data() + 1, 32)) + "," + DescriptorBenchTree(xs, 0, n) + ")";
}

void DescriptorParseScaling(benchmark::State& state)
{
    ECC_Context ecc;
    SelectParams(ChainType::MAIN);
    // Both counts are powers of two, so the trees are perfectly balanced, 8 and 10 levels deep.
    const std::string small = DescriptorBenchTr(256);
    const std::string large = DescriptorBenchTr(1024);
    const auto parse = [](const std::string& text) {
        FlatSigningProvider out;
        std::string error;
        auto desc = Parse(text, out, error);
        if (!desc) std::abort();
        benchmark::DoNotOptimize(desc);
    };
    for (auto _ : state) parse(large);
    state.SetItemsProcessed(int64_t(state.iterations()) * 1024);
    const double t_small = BestThreadSeconds([&] { parse(small); });
    const double t_large = BestThreadSeconds([&] { parse(large); });
    state.counters["ms_256_leaves"] = t_small * 1e3;
    state.counters["ms_1024_leaves"] = t_large * 1e3;
    // Near 4 means parsing grows linearly with the leaves; quadratic growth would show as about
    // 16.
    state.counters["x_for_4x_leaves"] = t_large / t_small;
}

} // namespace

BENCHMARK(DescriptorExpandRanged)->Name("Descriptor/ExpandRanged")->Unit(benchmark::kMillisecond);
BENCHMARK(DescriptorParseScaling)->Name("Descriptor/ParseScaling")->Unit(benchmark::kMillisecond);
