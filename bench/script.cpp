// Script verification against the bare curve checks it wraps, and how signature hashing
// scales with the number of inputs once the per-transaction hashes are precomputed.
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

using valtype = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

constexpr unsigned FLAGS = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT | SCRIPT_VERIFY_NULLFAIL |
                           SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_STRICTENC;

CKey KeyNumber(unsigned i)
{
    valtype secret(32, 0x11);
    secret[28] = (unsigned char)(i >> 24);
    secret[29] = (unsigned char)(i >> 16);
    secret[30] = (unsigned char)(i >> 8);
    secret[31] = (unsigned char)i;
    CKey key;
    key.Set(secret.begin(), secret.end(), true);
    return key;
}

valtype KeyHash(const CPubKey& pub)
{
    valtype id(20);
    CHash160().Write(pub).Finalize(id);
    return id;
}

CScript P2WPKHCode(const CPubKey& pub)
{
    return CScript() << OP_DUP << OP_HASH160 << KeyHash(pub) << OP_EQUALVERIFY << OP_CHECKSIG;
}

/** A signed transaction of n inputs, all P2WPKH or all taproot key path, with what a bare check needs. */
struct SignedTx {
    std::optional<CTransaction> tx;
    std::vector<CTxOut> spent;
    PrecomputedTransactionData txdata;
    std::vector<uint256> hashes;
    std::vector<CPubKey> pubs;
    std::vector<XOnlyPubKey> xpubs;
    std::vector<valtype> sigs; //!< without the hash type byte

    SignedTx(unsigned n, bool taproot)
    {
        ECC_Context ecc;
        std::vector<CKey> keys;
        CMutableTransaction mtx;
        mtx.version = 2;
        for (unsigned i = 0; i < n; ++i) {
            keys.push_back(KeyNumber(i + 1));
            const CPubKey pub = keys.back().GetPubKey();
            mtx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256::ONE), i));
            if (taproot) {
                const XOnlyPubKey xpub(pub);
                xpubs.push_back(xpub);
                spent.emplace_back(10000 + i, CScript() << OP_1 << valtype(xpub.begin(), xpub.end()));
            } else {
                pubs.push_back(pub);
                spent.emplace_back(10000 + i, CScript() << OP_0 << KeyHash(pub));
            }
        }
        mtx.vout.emplace_back(1000, CScript() << OP_0 << valtype(20, 3));
        mtx.vout.emplace_back(2000, CScript() << OP_1 << valtype(32, 4));

        PrecomputedTransactionData signdata;
        signdata.Init(mtx, std::vector<CTxOut>(spent), /*force=*/true);
        for (unsigned i = 0; i < n; ++i) {
            valtype sig;
            if (taproot) {
                ScriptExecutionData execdata;
                execdata.m_annex_init = true;
                uint256 hash;
                SignatureHashSchnorr(hash, execdata, mtx, i, SIGHASH_DEFAULT, SigVersion::TAPROOT, signdata, MissingDataBehavior::FAIL);
                sig.resize(64);
                keys[i].SignSchnorr(hash, sig, nullptr, uint256::ONE);
                hashes.push_back(hash);
                mtx.vin[i].scriptWitness.stack = {sig};
            } else {
                const uint256 hash = SignatureHash(P2WPKHCode(pubs[i]), mtx, i, SIGHASH_ALL, spent[i].nValue, SigVersion::WITNESS_V0, &signdata);
                keys[i].Sign(hash, sig);
                hashes.push_back(hash);
                valtype with_type = sig;
                with_type.push_back(SIGHASH_ALL);
                mtx.vin[i].scriptWitness.stack = {with_type, valtype(pubs[i].begin(), pubs[i].end())};
            }
            sigs.push_back(sig);
        }
        tx.emplace(mtx);
        txdata.Init(*tx, std::vector<CTxOut>(spent));
    }

    /** VerifyScript on count inputs from first on. */
    bool Verify(unsigned first, unsigned count) const
    {
        bool ok = true;
        for (unsigned i = first; i < first + count; ++i) {
            const TransactionSignatureChecker checker(&*tx, i, spent[i].nValue, txdata, MissingDataBehavior::FAIL);
            ok &= VerifyScript(tx->vin[i].scriptSig, spent[i].scriptPubKey, &tx->vin[i].scriptWitness, FLAGS, checker);
        }
        return ok;
    }

    /** The same inputs' signature checks alone. */
    bool Bare(unsigned first, unsigned count) const
    {
        bool ok = true;
        for (unsigned i = first; i < first + count; ++i) {
            ok &= xpubs.empty() ? pubs[i].Verify(hashes[i], sigs[i]) : xpubs[i].VerifySchnorr(hashes[i], sigs[i]);
        }
        return ok;
    }
};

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
