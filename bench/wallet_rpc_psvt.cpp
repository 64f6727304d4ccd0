// WalletRpc/WalletProcessPsvt: walletprocesspsvt of a 50-input PSVT made by
// walletcreatefundedpsvt (signing, finalising and extracting), against the wallet's FillPSVT
// with signing and finalising on the same decoded PSVT plus its base64 decoding and encoding
// (x_rpc_over_fill). Both pay for the 50 signatures, which no call avoids; the command adds its
// argument reading, wallet lookup, extraction and hex encoding. The floor beside it
// (x_signatures_and_codec): the PSVT's text decoded and encoded and 50 bare curve signatures.
#include "signed_tx.h"
#include "timing.h"

#include <consensus/amount.h>
#include <key.h>
#include <hash.h>
#include <key_io.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <sync.h>
#include <test/node/util/chain_builder.h>
#include <test/walletnode/spend_node.h>
#include <univalue/univalue.h>
#include <wallet/context.h>
#include <wallet/rpc/psvt.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

void WalletRpcWalletProcessPsvt(benchmark::State& state)
{
    constexpr int INPUTS{50};
    walletnode_test::SpendNode node;
    auto wallet{node.Attach(node.m_node.NewWallet({.name = "psvt"}))};
    std::vector<std::pair<CScript, CAmount>> outputs;
    for (int i = 0; i < INPUTS; ++i) outputs.emplace_back(node.NewScript(OutputType::BECH32, wallet.get()), 1000000);
    const CTransactionRef funding{node.Pay(outputs)};

    wallet::WalletContext context;
    context.chain = &node.m_node.Chain();
    wallet::AddWallet(context, wallet);
    auto request_of = [&](const std::string& method, UniValue params) {
        JSONRPCRequest request;
        request.method = method;
        request.params = std::move(params);
        request.context = &context;
        return request;
    };

    // Every one of the 50 coins named, all paid to one outside address less the fee.
    UniValue inputs{UniValue::VType::Array};
    for (int i = 0; i < INPUTS; ++i) {
        UniValue input{UniValue::VType::Object};
        input.pushKV("txid", funding->GetHash().GetHex());
        input.pushKV("vout", i);
        inputs.push_back(std::move(input));
    }
    UniValue pay{UniValue::VType::Object};
    pay.pushKV(EncodeDestination(WitnessV0KeyHash(test_chain::KeyFromText("payee").GetPubKey())), "0.4");
    UniValue outputs_arg{UniValue::VType::Array};
    outputs_arg.push_back(std::move(pay));
    UniValue create_params{UniValue::VType::Array};
    create_params.push_back(std::move(inputs));
    create_params.push_back(std::move(outputs_arg));
    const UniValue created{wallet::walletcreatefundedpsvt().HandleRequest(request_of("walletcreatefundedpsvt", std::move(create_params)))};
    const std::string psvt_text{created["psvt"].get_str()};
    if (DecodePsvtOrThrow(psvt_text).tx->vin.size() != INPUTS) std::abort();

    UniValue process_params{UniValue::VType::Array};
    process_params.push_back(psvt_text);
    const JSONRPCRequest process{request_of("walletprocesspsvt", std::move(process_params))};
    const RPCHelpMan command{wallet::walletprocesspsvt()};

    const auto fill = [&] {
        PartiallySignedTransaction psvtx{DecodePsvtOrThrow(psvt_text)};
        bool complete{true};
        if (wallet->FillPSVT(psvtx, complete, SIGHASH_DEFAULT, /*sign=*/true, /*vip32derivs=*/true, /*n_signed=*/nullptr, /*finalize=*/true)) std::abort();
        if (!complete) std::abort();
        benchmark::DoNotOptimize(EncodePsvt(psvtx));
    };
    const auto rpc = [&] {
        const UniValue result{command.HandleRequest(process)};
        if (!result["complete"].get_bool() || !result["hex"].isStr()) std::abort();
        benchmark::DoNotOptimize(result);
    };
    // The floor: the text decoded and encoded again, and as many bare curve signatures as the
    // PSVT has inputs (a signature costs the same whatever its key and hash).
    std::vector<CKey> keys;
    std::vector<uint256> hashes;
    for (unsigned i = 0; i < INPUTS; ++i) {
        keys.push_back(bench_tx::KeyNumber(i + 1));
        hashes.push_back(Hash(keys.back().GetPubKey()));
    }
    const auto signatures_and_codec = [&] {
        const PartiallySignedTransaction psvtx{DecodePsvtOrThrow(psvt_text)};
        for (unsigned i = 0; i < INPUTS; ++i) {
            std::vector<unsigned char> sig;
            if (!keys[i].Sign(hashes[i], sig)) std::abort();
            benchmark::DoNotOptimize(sig);
        }
        benchmark::DoNotOptimize(EncodePsvt(psvtx));
    };
    double best_fill{1e30}, best_rpc{1e30}, ratio{0}, floor_ratio{0};
    for (auto _ : state) {
        std::vector<double> ratios, floors;
        for (int i = 0; i < BenchSize(7, 1); ++i) {
            const double f{BestThreadSeconds(fill)};
            const double r{BestThreadSeconds(rpc)};
            best_fill = std::min(best_fill, f);
            best_rpc = std::min(best_rpc, r);
            ratios.push_back(r / f);
            floors.push_back(r / BestThreadSeconds(signatures_and_codec));
        }
        ratio = MedianRatio(ratios);
        floor_ratio = MedianRatio(floors);
    }
    {
        std::lock_guard<Mutex> lock(context.loaded_wallets_mutex);
        context.loaded_wallets.clear();
    }
    state.counters["ms_fill"] = best_fill * 1e3;
    state.counters["ms_rpc"] = best_rpc * 1e3;
    state.counters["x_rpc_over_fill"] = ratio;
    state.counters["x_signatures_and_codec"] = floor_ratio;
}

} // namespace

BENCHMARK(WalletRpcWalletProcessPsvt)->Name("WalletRpc/WalletProcessPsvt")->Unit(benchmark::kMillisecond)->Iterations(1);
