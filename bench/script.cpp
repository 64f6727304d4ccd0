// Script verification against the bare curve checks it wraps, and how signature hashing
// scales with the number of inputs once the per-transaction hashes are precomputed.
#include "signed_tx.h"

#include <hash.h>
#include <key.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/script.h>

#include <benchmark/benchmark.h>

#include "timing.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace {

using namespace bench_tx;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each iteration verifies the next run of inputs with VerifyScript (the row's
// time), then makes the same inputs' signature checks directly, outside the
// row's clock. Taking turns in short runs lets both sides see the same load;
// "ratio" is the median over the runs of the first side's processor time over
// the second's.
void Script_VerifyInputs(benchmark::State& state)
{
    constexpr unsigned INPUTS = 2000, RUN = 50;
    const SignedTx s(INPUTS, state.range(0) == 1);
    if (!s.Verify(0, INPUTS) || !s.Bare(0, INPUTS)) state.SkipWithError("a signature does not verify");
    double script = 0, bare = 0;
    std::vector<double> ratios;
    unsigned first = 0;
    for (auto _ : state) {
        const double t0 = ThreadSeconds();
        benchmark::DoNotOptimize(s.Verify(first, RUN));
        const double t1 = ThreadSeconds();
        state.PauseTiming();
        const double t2 = ThreadSeconds();
        benchmark::DoNotOptimize(s.Bare(first, RUN));
        const double t3 = ThreadSeconds();
        script += t1 - t0;
        bare += t3 - t2;
        ratios.push_back((t1 - t0) / (t3 - t2));
        first = (first + RUN) % INPUTS;
        state.ResumeTiming();
    }
    const double inputs = double(state.iterations()) * RUN;
    state.counters["script_us_per_input"] = script * 1e6 / inputs;
    state.counters["bare_us_per_input"] = bare * 1e6 / inputs;
    state.counters["ratio"] = MedianRatio(std::move(ratios));
}
BENCHMARK(Script_VerifyInputs)->Name("Script/VerifyInputs")->ArgName("taproot")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

/** Unsigned transactions of n inputs with their precomputed hashes, for hashing only. */
struct HashTx {
    CMutableTransaction tx;
    std::vector<CTxOut> spent;
    PrecomputedTransactionData txdata;
    CScript code = CScript() << OP_DUP << OP_HASH160 << valtype(20, 9) << OP_EQUALVERIFY << OP_CHECKSIG;

    explicit HashTx(unsigned n)
    {
        tx.version = 2;
        for (unsigned i = 0; i < n; ++i) {
            tx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256::ONE), i));
            tx.vin.back().scriptWitness.stack = {valtype(64, 1)};
            spent.emplace_back(10000 + i, CScript() << OP_1 << valtype(32, (unsigned char)i));
        }
        tx.vout.emplace_back(1000, CScript() << OP_0 << valtype(20, 3));
        txdata.Init(tx, std::vector<CTxOut>(spent), /*force=*/true);
    }

    /** Seconds per input for one pass of witness v0 hashes, then of taproot hashes. */
    std::pair<Clock::duration, Clock::duration> Pass() const
    {
        const auto t0 = Clock::now();
        for (unsigned i = 0; i < tx.vin.size(); ++i) {
            benchmark::DoNotOptimize(SignatureHash(code, tx, i, SIGHASH_ALL, spent[i].nValue, SigVersion::WITNESS_V0, &txdata));
        }
        const auto t1 = Clock::now();
        for (unsigned i = 0; i < tx.vin.size(); ++i) {
            ScriptExecutionData execdata;
            execdata.m_annex_init = true;
            uint256 hash;
            benchmark::DoNotOptimize(SignatureHashSchnorr(hash, execdata, tx, i, SIGHASH_DEFAULT, SigVersion::TAPROOT, txdata, MissingDataBehavior::FAIL));
            benchmark::DoNotOptimize(hash);
        }
        return {t1 - t0, Clock::now() - t1};
    }
};

// Each iteration hashes every input of a 100-input and of a 2,000-input transaction; the
// ratios are the per-input time at 2,000 over that at 100.
void Script_SighashScaling(benchmark::State& state)
{
    const HashTx small(100), large(2000);
    Clock::duration v0_small{}, v0_large{}, tr_small{}, tr_large{};
    for (auto _ : state) {
        const auto [a, b] = small.Pass();
        const auto [c, d] = large.Pass();
        v0_small += a;
        tr_small += b;
        v0_large += c;
        tr_large += d;
    }
    const double n = double(state.iterations());
    const auto per = [&](Clock::duration d, unsigned inputs) { return Seconds(d) * 1e9 / (n * inputs); };
    state.counters["v0_ns_per_input_100"] = per(v0_small, 100);
    state.counters["v0_ns_per_input_2000"] = per(v0_large, 2000);
    state.counters["v0_ratio"] = per(v0_large, 2000) / per(v0_small, 100);
    state.counters["taproot_ns_per_input_100"] = per(tr_small, 100);
    state.counters["taproot_ns_per_input_2000"] = per(tr_large, 2000);
    state.counters["taproot_ratio"] = per(tr_large, 2000) / per(tr_small, 100);
}
BENCHMARK(Script_SighashScaling)->Name("Script/SighashScaling")->Unit(benchmark::kMillisecond);

} // namespace
