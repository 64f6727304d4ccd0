// signrawtransactionwithkey through the command table against the work it cannot avoid: 100
// P2WPKH inputs (or 100 taproot key-path inputs, the output keys being the keys themselves)
// whose coins are in the chainstate, each of its own key given as WIF, against decoding and
// deriving the 100 keys into a signing provider and signing over the same coins (ratio), and
// against its floor, each key's text read with its public key and the curve signature of each
// input (x_keys_and_signatures).
#include "rpc_pool_node.h"
#include "signed_tx.h"

#include <addresstype.h>
#include <core_io.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <util/translation.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The fixture's one coin pays 100 outputs of keys of this row, mined; the transaction to sign
// spends all of them to one output.
void SignRawTransactionWithKey(benchmark::State& state, bool taproot)
{
    const unsigned inputs{BenchSize(100u, 4u)};
    RpcPoolNode fixture{1};
    rpc_test::RpcTestNode& node{fixture.Node()};
    const COutPoint funding_in{fixture.Coins()[0]};
    const CTxOut funding_coin{node.m_builder.FindModelCoin(funding_in)->coin.out};

    std::vector<CKey> keys;
    UniValue wifs{UniValue::VType::Array};
    CMutableTransaction funding;
    funding.version = 2;
    funding.vin.emplace_back(funding_in);
    for (unsigned i = 0; i < inputs; ++i) {
        keys.push_back(test_chain::KeyFromText("rawsign/" + std::to_string(i)));
        wifs.push_back(EncodeSecret(keys.back()));
        const CPubKey pub{keys.back().GetPubKey()};
        funding.vout.emplace_back((funding_coin.nValue - 10'000) / inputs,
                                  taproot ? CScript{} << OP_1 << ToByteVector(XOnlyPubKey{pub}) : GetScriptForDestination(WitnessV0KeyHash(pub)));
    }
    {
        FlatSigningProvider builder_keys;
        const CKey builder_key{test_chain::KeyFromText("test-chain/p2wpkh")};
        builder_keys.keys[builder_key.GetPubKey().GetID()] = builder_key;
        builder_keys.pubkeys[builder_key.GetPubKey().GetID()] = builder_key.GetPubKey();
        std::map<int, bilingual_str> errors;
        const std::map<COutPoint, Coin> coin{{funding_in, Coin{funding_coin, 1, false}}};
        if (!SignTransaction(funding, &builder_keys, coin, SIGHASH_ALL, errors)) std::abort();
    }
    const CTransaction funded{funding};
    node.Mine(1, {MakeTransactionRef(funding)});

    CMutableTransaction spend;
    spend.version = 2;
    std::map<COutPoint, Coin> coins;
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        CCoinsViewCache& tip{node.Chainman().ActiveChainstate().CoinsTip()};
        for (unsigned i = 0; i < inputs; ++i) {
            const COutPoint out{funded.GetHash(), i};
            spend.vin.emplace_back(out);
            coins[out] = tip.AccessCoin(out);
            if (coins[out].IsSpent()) std::abort();
        }
    }
    spend.vout.emplace_back(funded.vout[0].nValue * inputs - 20'000, funded.vout[0].scriptPubKey);
    const std::string hex{EncodeHexTx(CTransaction{spend})};
    UniValue params{UniValue::VType::Array};
    params.push_back(hex);
    params.push_back(wifs);

    const auto rpc = [&] {
        const UniValue signed_tx{node.Call("signrawtransactionwithkey", params)};
        if (!signed_tx["complete"].get_bool()) std::abort();
        benchmark::DoNotOptimize(signed_tx);
    };
    const auto bare = [&] {
        FlatSigningProvider provider;
        for (const UniValue& wif : wifs.getValues()) {
            const CKey key{DecodeSecret(wif.get_str())};
            const CPubKey pub{key.GetPubKey()};
            provider.keys.emplace(pub.GetID(), key);
            provider.pubkeys.emplace(pub.GetID(), pub);
        }
        CMutableTransaction mtx{spend};
        std::map<int, bilingual_str> errors;
        if (!SignTransaction(mtx, &provider, coins, SIGHASH_DEFAULT, errors)) std::abort();
        benchmark::DoNotOptimize(mtx);
    };
    // The floor: each key read from its text with its public key, and the curve signature of
    // its input over the hash it signs.
    std::vector<CTxOut> spent_outs;
    for (const CTxIn& in : spend.vin) spent_outs.push_back(coins.at(in.prevout).out);
    PrecomputedTransactionData txdata;
    txdata.Init(spend, std::vector<CTxOut>(spent_outs), /*force=*/true);
    std::vector<uint256> hashes;
    for (unsigned i = 0; i < inputs; ++i) hashes.push_back(bench_tx::KeySpendHash(spend, i, spent_outs[i], keys[i].GetPubKey(), taproot, txdata));
    const auto keys_and_signatures = [&] {
        for (unsigned i = 0; i < inputs; ++i) {
            const CKey key{DecodeSecret(wifs[i].get_str())};
            benchmark::DoNotOptimize(key.GetPubKey());
            std::vector<unsigned char> sig(64);
            if (!(taproot ? key.SignSchnorr(hashes[i], sig, nullptr, uint256{}) : key.Sign(hashes[i], sig))) std::abort();
            benchmark::DoNotOptimize(sig);
        }
    };
    const auto times = TimeInTurns(state, rpc, bare, keys_and_signatures);
    state.counters["x_keys_and_signatures"] = MedianRatioOf(times, 0, 2);
    state.counters["ratio"] = MedianRatioOf(times, 0, 1);
    state.counters["inputs"] = inputs;
}
void RpcSignRawTransactionWithKey(benchmark::State& state) { SignRawTransactionWithKey(state, /*taproot=*/false); }
void RpcSignRawTransactionWithKeyTaproot(benchmark::State& state) { SignRawTransactionWithKey(state, /*taproot=*/true); }
BENCHMARK(RpcSignRawTransactionWithKey)->Name("RPC/SignRawTransactionWithKey")->Unit(benchmark::kMillisecond);
BENCHMARK(RpcSignRawTransactionWithKeyTaproot)->Name("RPC/SignRawTransactionWithKeyTaproot")->Unit(benchmark::kMillisecond);

} // namespace
