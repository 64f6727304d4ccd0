// Whole-transaction signing against the bare curve signatures it makes: what solving,
// hashing, the provider lookups and the final verification add per input.
#include "signed_tx.h"

#include <key.h>
#include <primitives/coin.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <util/translation.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <vector>

namespace {

using SignValtype = std::vector<unsigned char>;
using SignClock = std::chrono::steady_clock;

// The benchmark's name repeats this number, so change both together.
constexpr unsigned SIGN_BENCH_INPUTS = 100;

// The index fills the last two bytes, so keys differ for i up to 65535; i = 100 ends in 0x00 0x64.
// The 0x22 filler keeps the secret nonzero and below the group order. The final true asks for a
// compressed public key, which witness scripts need.
CKey SignBenchKey(unsigned i)
{
    SignValtype secret(32, 0x22);
    secret[30] = (unsigned char)(i >> 8);
    secret[31] = (unsigned char)i;
    CKey key;
    key.Set(secret.begin(), secret.end(), true);
    return key;
}

/** An unsigned transaction of 100 inputs, all P2WPKH or all taproot key path, every coin and key known. */
struct UnsignedTx {
    CMutableTransaction mtx;
    std::map<COutPoint, Coin> coins;
    FlatSigningProvider provider;
    // In input order: keys[i] and hashes[i] belong to mtx.vin[i].
    std::vector<CKey> keys;
    std::vector<uint256> hashes; //!< the hashes the signer signs, for the bare calls

    explicit UnsignedTx(bool taproot)
    {
        std::vector<CTxOut> spent;
        mtx.version = 2;
        for (unsigned i = 0; i < SIGN_BENCH_INPUTS; ++i) {
            keys.push_back(SignBenchKey(i + 1));
            const CPubKey pub = keys.back().GetPubKey();
            provider.keys[pub.GetID()] = keys.back();
            // A P2WPKH output holds only the key's hash, so the signer has to look up the public
            // key by it.
            provider.pubkeys[pub.GetID()] = pub;
            CScript spk;
            if (taproot) {
                TaprootBuilder b;
                // No leaf was added, so the output key is the internal key tweaked without a
                // script tree. The builder is stored under that output for the signer to find the
                // internal key again.
                b.Finalize(XOnlyPubKey(pub));
                provider.tr_trees[b.GetOutput()] = b;
                spk = GetScriptForDestination(b.GetOutput());
            } else {
                spk = GetScriptForDestination(WitnessV0KeyHash(pub));
            }
            mtx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256::ONE), i));
            spent.emplace_back(10000 + i, spk);
            coins.emplace(mtx.vin.back().prevout, Coin(spent.back(), 1, false));
        }
        mtx.vout.emplace_back(1000, CScript() << OP_0 << SignValtype(20, 3));
        mtx.vout.emplace_back(2000, CScript() << OP_1 << SignValtype(32, 4));

        PrecomputedTransactionData txdata;
        // The inputs carry no witness yet, so without force the shared hashes might not be
        // prepared. Init consumes the vector it gets; the copy keeps spent for the loop below.
        txdata.Init(mtx, std::vector<CTxOut>(spent), /*force=*/true);
        for (unsigned i = 0; i < SIGN_BENCH_INPUTS; ++i) {
            // Runs after all inputs and outputs are in place, because each hash commits to them.
            hashes.push_back(bench_tx::KeySpendHash(mtx, i, spent[i], keys[i].GetPubKey(), taproot, txdata));
        }
    }

    bool BareAll(bool taproot) const
    {
        bool ok = true;
        const uint256 empty_root;
        for (unsigned i = 0; i < SIGN_BENCH_INPUTS; ++i) {
            if (taproot) {
                unsigned char sig[64];
                // The pointer to a null root asks for the tweak without a script tree, matching
                // the outputs built above. A null pointer would sign with the untweaked key. Using
                // &= rather than && makes all 100 signatures even after a failure.
                ok &= keys[i].SignSchnorr(hashes[i], sig, &empty_root, uint256{});
                benchmark::DoNotOptimize(sig);
            } else {
                SignValtype sig;
                ok &= keys[i].Sign(hashes[i], sig);
                benchmark::DoNotOptimize(sig);
            }
        }
        return ok;
    }
};

// Each iteration signs a fresh copy of the transaction with SignTransaction, then makes the
// same 100 signatures with the bare key calls; "ratio" is the first time over the second.
void Sign_Transaction100(benchmark::State& state)
{
    const bool taproot = state.range(0) == 1;
    // Must come before u, whose constructor already derives public keys.
    ECC_Context ecc;
    const UnsignedTx u(taproot);
    SignClock::duration signing{}, bare{};
    for (auto _ : state) {
        // Copied before the first clock reading, so the copy counts in the row's own time but not
        // in the counters. That row time also includes the bare signatures; the counters hold the
        // comparison.
        CMutableTransaction mtx = u.mtx;
        std::map<int, bilingual_str> errors;
        const auto t0 = SignClock::now();
        const bool ok = SignTransaction(mtx, &u.provider, u.coins, SIGHASH_DEFAULT, errors);
        const auto t1 = SignClock::now();
        const bool bare_ok = u.BareAll(taproot);
        const auto t2 = SignClock::now();
        if (!ok || !bare_ok) {
            state.SkipWithError("signing failed");
            // Leaves before the failed round's times are added.
            break;
        }
        signing += t1 - t0;
        bare += t2 - t1;
    }
    const auto seconds = [](SignClock::duration d) { return std::chrono::duration<double>(d).count(); };
    // Turns total seconds into microseconds per input: 10 iterations sign 1000 inputs, so the
    // factor is 1000 and 0.1 s becomes 100 us.
    const double per = 1e6 / (double(state.iterations()) * SIGN_BENCH_INPUTS);
    state.counters["sign_us_per_input"] = seconds(signing) * per;
    state.counters["bare_us_per_input"] = seconds(bare) * per;
    state.counters["overhead_us_per_input"] = (seconds(signing) - seconds(bare)) * per;
    state.counters["ratio"] = seconds(signing) / seconds(bare);
}
BENCHMARK(Sign_Transaction100)->Name("Sign/Transaction100")->ArgName("taproot")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
