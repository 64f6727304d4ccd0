// PSVT reading against the transaction and key checks it cannot avoid, and finalising at two
// sizes: the time per input must not grow with the number of inputs.
#include <addresstype.h>
#include <key.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <pubkey.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <streams.h>

#include <benchmark/benchmark.h>

#include "timing.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using PsvtValtype = std::vector<unsigned char>;

CKey PsvtBenchKey(unsigned i)
{
    PsvtValtype secret(32, 0x33);
    secret[30] = static_cast<unsigned char>(i >> 8);
    secret[31] = static_cast<unsigned char>(i);
    CKey key;
    key.Set(secret.begin(), secret.end(), true);
    return key;
}

/** A previous transaction of about 1 KB whose output 0 pays to `spk`. */
CTransactionRef PsvtBenchPrevTx(unsigned i, const CScript& spk)
{
    CMutableTransaction prev;
    prev.version = 2;
    uint256 h;
    h.data()[0] = static_cast<unsigned char>(i);
    h.data()[1] = static_cast<unsigned char>(i >> 8);
    prev.vin.emplace_back(COutPoint(Txid::FromUint256(h), 0));
    prev.vout.emplace_back(50000, spk);
    for (int k = 0; k < 3; ++k) prev.vout.emplace_back(1000, CScript() << OP_RETURN << PsvtValtype(300, static_cast<unsigned char>(k)));
    return MakeTransactionRef(prev);
}

/** n P2WPKH inputs, each with its 1 KB previous transaction, its spent output, a partial
 *  signature and a derivation; one output. */
struct PsvtBenchSet {
    PartiallySignedTransaction psvt;
    std::vector<PsvtValtype> tx_bytes; //!< the previous transactions, then the unsigned one
    std::vector<CPubKey> pubs;

    explicit PsvtBenchSet(unsigned n)
    {
        FlatSigningProvider provider;
        CMutableTransaction mtx;
        mtx.version = 2;
        std::vector<CTransactionRef> prevs;
        for (unsigned i = 0; i < n; ++i) {
            const CKey key = PsvtBenchKey(i + 1);
            const CPubKey pub = key.GetPubKey();
            provider.keys[pub.GetID()] = key;
            provider.pubkeys[pub.GetID()] = pub;
            KeyOriginInfo origin;
            origin.path = {0x80000054, i};
            provider.origins[pub.GetID()] = {pub, origin};
            pubs.push_back(pub);
            prevs.push_back(PsvtBenchPrevTx(i, GetScriptForDestination(WitnessV0KeyHash(pub))));
            mtx.vin.emplace_back(COutPoint(prevs.back()->GetHash(), 0));
        }
        mtx.vout.emplace_back(1000, CScript() << OP_TRUE);
        psvt = PartiallySignedTransaction(mtx);
        for (unsigned i = 0; i < n; ++i) {
            psvt.inputs[i].non_witness_utxo = prevs[i];
            psvt.inputs[i].witness_utxo = prevs[i]->vout[0];
        }
        const PrecomputedTransactionData txdata = PrecomputePSVTData(psvt);
        for (unsigned i = 0; i < n; ++i) SignPSVTInput(provider, psvt, static_cast<int>(i), &txdata, SIGHASH_ALL, nullptr, /*finalize=*/false);

        for (const CTransactionRef& prev : prevs) {
            DataStream s;
            s << SER_WITH_WITNESS(*prev);
            tx_bytes.emplace_back(reinterpret_cast<const unsigned char*>(s.data()), reinterpret_cast<const unsigned char*>(s.data()) + s.size());
        }
        DataStream s;
        s << SER_NO_WITNESS(mtx);
        tx_bytes.emplace_back(reinterpret_cast<const unsigned char*>(s.data()), reinterpret_cast<const unsigned char*>(s.data()) + s.size());
    }
};

// Each iteration decodes a 1,000-input PSVT, then decodes its 1,001 transactions from their own
// bytes and checks its 2,000 public keys; "ratio" is the first time over the second.
void PSVT_Decode(benchmark::State& state)
{
    ECC_Context ecc;
    const PsvtBenchSet set(1000);
    DataStream written;
    written << set.psvt;
    const std::vector<std::byte> bytes(written.begin(), written.end());
    std::vector<double> ratios;
    double decode_total = 0, reference_total = 0;
    for (auto _ : state) {
        const double t0 = ThreadSeconds();
        {
            PartiallySignedTransaction psvt;
            std::string error;
            if (!DecodeRawPSVT(psvt, bytes, error)) {
                state.SkipWithError(error.c_str());
                break;
            }
            benchmark::DoNotOptimize(psvt);
        }
        const double t1 = ThreadSeconds();
        bool ok = true;
        for (size_t i = 0; i + 1 < set.tx_bytes.size(); ++i) {
            DataStream s{set.tx_bytes[i]};
            const CTransactionRef tx = std::make_shared<const CTransaction>(deserialize, SER_WITH_WITNESS, s);
            benchmark::DoNotOptimize(tx);
        }
        {
            DataStream s{set.tx_bytes.back()};
            CMutableTransaction mtx;
            s >> SER_NO_WITNESS(mtx);
            benchmark::DoNotOptimize(mtx);
        }
        for (int round = 0; round < 2; ++round) {
            for (const CPubKey& pub : set.pubs) ok &= pub.IsFullyValid();
        }
        const double t2 = ThreadSeconds();
        if (!ok) {
            state.SkipWithError("invalid key");
            break;
        }
        decode_total += t1 - t0;
        reference_total += t2 - t1;
        ratios.push_back((t1 - t0) / (t2 - t1));
    }
    state.counters["decode_ms"] = 1e3 * decode_total / double(state.iterations());
    state.counters["reference_ms"] = 1e3 * reference_total / double(state.iterations());
    state.counters["ratio"] = MedianRatio(ratios);
}
BENCHMARK(PSVT_Decode)->Name("PSVT/Decode")->Unit(benchmark::kMillisecond);

// Each iteration finalises fresh copies (made outside the clock) of a 100-input and a
// 1,000-input PSVT; "ratio" is the time per input at 1,000 over that at 100.
void PSVT_FinalizeScaling(benchmark::State& state)
{
    ECC_Context ecc;
    const PsvtBenchSet small(100), large(1000);
    std::vector<double> ratios;
    double small_total = 0, large_total = 0;
    for (auto _ : state) {
        PartiallySignedTransaction a = small.psvt, b = large.psvt;
        const double t0 = ThreadSeconds();
        const bool ok_a = FinalizePSVT(a);
        const double t1 = ThreadSeconds();
        const bool ok_b = FinalizePSVT(b);
        const double t2 = ThreadSeconds();
        if (!ok_a || !ok_b) {
            state.SkipWithError("not finalised");
            break;
        }
        small_total += t1 - t0;
        large_total += t2 - t1;
        ratios.push_back(((t2 - t1) / 1000) / ((t1 - t0) / 100));
    }
    state.counters["us_per_input_100"] = 1e6 * small_total / (100.0 * double(state.iterations()));
    state.counters["us_per_input_1000"] = 1e6 * large_total / (1000.0 * double(state.iterations()));
    state.counters["ratio"] = MedianRatio(ratios);
}
BENCHMARK(PSVT_FinalizeScaling)->Name("PSVT/FinalizeScaling")->Unit(benchmark::kMillisecond);

} // namespace
