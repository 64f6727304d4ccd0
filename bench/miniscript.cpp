// Miniscript rows: how parsing, decoding and satisfying grow with the number of keys. Each
// row times two sizes in the same run and reports their ratio.
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/interpreter.h>
#include <script/miniscript.h>
#include <script/sign.h>
#include <script/sign_miniscript_contexts.h>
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

/** The children xpub_i of one master key, i below n. */
std::vector<CExtKey> MiniscriptBenchChildren(size_t n)
{
    const CExtKey master = BenchMasterKey(std::byte{9});
    std::vector<CExtKey> children(n);
    for (size_t i = 0; i < n; ++i) {
        if (!master.Derive(children[i], static_cast<unsigned int>(i))) std::abort();
    }
    return children;
}

// The x-only key at xpub_i/0/0: what the chain key xpub_i/0/* is at position 0.
XOnlyPubKey MiniscriptBenchLeafKey(const CExtKey& child)
{
    CExtKey branch, leaf;
    if (!child.Derive(branch, 0) || !branch.Derive(leaf, 0)) std::abort();
    return XOnlyPubKey(leaf.key.GetPubKey());
}

// and_v(v:pk(xpub_0/0/*),and_v(v:pk(xpub_1/0/*),...pk(xpub_n-1/0/*))). Its thousands of
// signatures overflow a tapscript's stack, so the tree is valid but not sane: the parser
// needs no more.
std::string MiniscriptBenchChainText(const std::vector<CExtKey>& children)
{
    std::string text;
    for (size_t i = 0; i + 1 < children.size(); ++i) text += "and_v(v:pk(" + EncodeExtPubKey(children[i].Neuter()) + "/0/*),";
    text += "pk(" + EncodeExtPubKey(children.back().Neuter()) + "/0/*)";
    return text + std::string(children.size() - 1, ')');
}

/** The leaf script of that chain at position 0: <K_i> OP_CHECKSIGVERIFY ... <K_n-1> OP_CHECKSIG. */
CScript MiniscriptBenchChainScript(const std::vector<CExtKey>& children)
{
    CScript leaf;
    for (size_t i = 0; i < children.size(); ++i) {
        leaf << ToByteVector(MiniscriptBenchLeafKey(children[i])) << (i + 1 < children.size() ? OP_CHECKSIGVERIFY : OP_CHECKSIG);
    }
    return leaf;
}

/** A row's key count; a smoke run takes a tenth. */
size_t MiniscriptBenchN(size_t n) { return BenchSize(n, n / 10); }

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
    if (!ParseMiniscriptWithDescriptorKeys(Span<const char>{text}, miniscript::MiniscriptContext::TAPSCRIPT)) std::abort();
}

// The text parser with the descriptor's tapscript key context: each key is derived once for
// the duplicate check, so 4x the keys should cost about 4x the time.
void MiniscriptParseScaling(benchmark::State& state)
{
    ECC_Context ecc;
    SelectParams(ChainType::MAIN);
    const std::string small = MiniscriptBenchChainText(MiniscriptBenchChildren(MiniscriptBenchN(1000)));
    const std::string large = MiniscriptBenchChainText(MiniscriptBenchChildren(MiniscriptBenchN(4000)));
    MiniscriptBenchRatio(state, [&] { MiniscriptBenchParse(small); }, MiniscriptBenchN(1000), [&] { MiniscriptBenchParse(large); }, MiniscriptBenchN(4000));
}

/** The signer's tapscript context for one leaf, over placeholder signatures; ctx refers to the other members. */
struct MiniscriptBenchLeafCtx {
    const CScript leaf;
    const uint256 leaf_hash;
    SignatureData sigdata;
    const TapscriptSatisfier ctx;

    explicit MiniscriptBenchLeafCtx(CScript script)
        : leaf(std::move(script)),
          leaf_hash(ComputeTapleafHash(TAPROOT_LEAF_TAPSCRIPT, Span<const unsigned char>{leaf.data(), leaf.size()})),
          ctx(DUMMY_SIGNING_PROVIDER, sigdata, DUMMY_SIGNATURE_CREATOR, leaf, leaf_hash) {}
    MiniscriptBenchLeafCtx(const MiniscriptBenchLeafCtx&) = delete;
    MiniscriptBenchLeafCtx& operator=(const MiniscriptBenchLeafCtx&) = delete;

    miniscript::NodeRef<XOnlyPubKey> Decode() const
    {
        auto node = miniscript::FromScript(leaf, ctx);
        if (!node) std::abort();
        return node;
    }
};

// The signer's decoder over the chains' scripts; its duplicate check sorts key bytes, so 4x
// the keys should cost a little over 4x the time.
void MiniscriptDecodeScaling(benchmark::State& state)
{
    ECC_Context ecc;
    const MiniscriptBenchLeafCtx small(MiniscriptBenchChainScript(MiniscriptBenchChildren(MiniscriptBenchN(1000))));
    const MiniscriptBenchLeafCtx large(MiniscriptBenchChainScript(MiniscriptBenchChildren(MiniscriptBenchN(4000))));
    MiniscriptBenchRatio(state, [&] { benchmark::DoNotOptimize(small.Decode()); }, MiniscriptBenchN(1000), [&] { benchmark::DoNotOptimize(large.Decode()); }, MiniscriptBenchN(4000));
}

/** A leaf of thresh(n/2,pk(K0),s:pk(K1),...) over n distinct x-only keys. */
CScript MiniscriptBenchThresh(size_t n)
{
    const auto children = MiniscriptBenchChildren(n);
    CScript leaf;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) leaf << OP_SWAP;
        leaf << ToByteVector(XOnlyPubKey(children[i].key.GetPubKey())) << OP_CHECKSIG;
        if (i > 0) leaf << OP_ADD;
    }
    leaf << static_cast<int64_t>(n / 2) << OP_EQUAL;
    return leaf;
}

/** A decoded thresh leaf, satisfied with signature data emptied first, so that no signature is reused from the last run. */
class MiniscriptBenchThreshTree
{
    MiniscriptBenchLeafCtx m_leaf;
    const miniscript::NodeRef<XOnlyPubKey> m_node;

public:
    explicit MiniscriptBenchThreshTree(size_t n) : m_leaf(MiniscriptBenchThresh(n)), m_node(m_leaf.Decode()) {}

    void Satisfy()
    {
        m_leaf.sigdata = SignatureData();
        std::vector<std::vector<unsigned char>> stack;
        if (m_node->Satisfy(m_leaf.ctx, stack, true) != miniscript::Availability::YES) std::abort();
        benchmark::DoNotOptimize(stack);
    }
};

// The threshold table keeps summaries, so satisfying is quadratic in the children: 2x the
// children, about 4x the time.
void MiniscriptSatisfyThresh(benchmark::State& state)
{
    ECC_Context ecc;
    MiniscriptBenchThreshTree small(MiniscriptBenchN(1000)), large(MiniscriptBenchN(2000));
    MiniscriptBenchRatio(state, [&] { small.Satisfy(); }, MiniscriptBenchN(1000), [&] { large.Satisfy(); }, MiniscriptBenchN(2000));
}

} // namespace

BENCHMARK(MiniscriptParseScaling)->Name("Miniscript/ParseScaling")->Unit(benchmark::kMillisecond);
BENCHMARK(MiniscriptDecodeScaling)->Name("Miniscript/DecodeScaling")->Unit(benchmark::kMillisecond);
BENCHMARK(MiniscriptSatisfyThresh)->Name("Miniscript/SatisfyThresh")->Unit(benchmark::kMillisecond);
