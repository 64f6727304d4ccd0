// WalletRpc/CreateFundedPsvtLargeParents: walletcreatefundedpsvt of 0.12 VKIV over a wallet of
// coins received in 3 transactions of 30,000 outputs of about 0.001 VKIV each (a smoke run:
// 2,000 outputs each), so that the selection takes at least 120 inputs, each of which carries
// its parent whole. Run as the HTTP server runs it: the result only written out, into the
// pieces a connection is handed, and those freed. The most its allocations hold at once
// against the floor of the PSVT's text once plus the selection's own peak, FundTransaction of
// the same payment with the same coin control (`bytes_peak_x_floor`, bar 1.2); its time
// against the encoding of the same PSVT alone (`x_encode`).
#include "alloc_peak.h"
#include "timing.h"

#include <consensus/amount.h>
#include <core_io.h>
#include <key_io.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <sync.h>
#include <test/node/util/chain_builder.h>
#include <test/walletnode/spend_node.h>
#include <univalue/univalue.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/rpc/psvt.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

void WalletRpcCreateFundedPsvtLargeParents(benchmark::State& state)
{
    // As a node runs by default: without the declarations' check of each result, which an
    // earlier row's test node may have left on and which copies the result to check it.
    const RPCOptions options_before{GetRPCOptions()};
    SetRPCOptions({});
    const int outputs_each{BenchSize(30000, 2000)};
    constexpr int PARENTS{3};
    constexpr CAmount COIN_VALUE{100000};
    walletnode_test::SpendNode node;
    auto wallet{node.Attach(node.m_node.NewWallet({.name = "parents"}))};
    std::vector<CScript> scripts;
    for (int i = 0; i < 1000; ++i) scripts.push_back(node.NewScript(OutputType::BECH32, wallet.get()));
    for (int p = 0; p < PARENTS; ++p) {
        std::vector<std::pair<CScript, CAmount>> outputs;
        for (int i = 0; i < outputs_each; ++i) outputs.emplace_back(scripts[i % scripts.size()], COIN_VALUE + i % 997);
        node.Pay(outputs);
    }

    wallet::WalletContext context;
    context.chain = &node.m_node.Chain();
    wallet::AddWallet(context, wallet);

    const CScript payee{GetScriptForDestination(WitnessV0KeyHash(test_chain::KeyFromText("payee").GetPubKey()))};
    constexpr CAmount AMOUNT{120 * COIN_VALUE};
    UniValue pay{UniValue::VType::Object};
    pay.pushKV(EncodeDestination(WitnessV0KeyHash(test_chain::KeyFromText("payee").GetPubKey())), ValueFromAmount(AMOUNT));
    UniValue outputs_arg{UniValue::VType::Array};
    outputs_arg.push_back(std::move(pay));
    JSONRPCRequest request;
    request.method = "walletcreatefundedpsvt";
    request.params = UniValue{UniValue::VType::Array};
    request.params.push_back(UniValue{UniValue::VType::Array});
    request.params.push_back(std::move(outputs_arg));
    request.context = &context;
    request.write_only = true;
    const RPCHelpMan command{wallet::walletcreatefundedpsvt()};

    // The call and its reply's text as the HTTP server has them; the text's longest piece.
    size_t text_bytes{0};
    const auto call = [&] {
        std::vector<std::string> pieces{JSONRPCReplyObj(command.HandleRequest(request), UniValue{}, UniValue{1}, JSONRPCVersion::VERSION_1).writePieces("\n")};
        for (const std::string& piece : pieces) text_bytes = std::max(text_bytes, piece.size());
        benchmark::DoNotOptimize(pieces.data());
    };
    // The selection alone, with the coin control the command builds for no inputs.
    wallet::CCoinControl cc;
    cc.m_add_other_inputs = true;
    const std::vector<wallet::CRecipient> recipients{{CNoDestination{payee}, AMOUNT, false}};
    const auto select = [&] {
        const auto funded{wallet::FundTransaction(*wallet, CMutableTransaction{}, recipients, std::nullopt, false, cc)};
        if (!funded || funded->tx->vin.size() < 120) std::abort();
        benchmark::DoNotOptimize(funded->fee);
    };

    size_t call_bytes, select_bytes;
    {
        const AllocationPeak peak;
        call();
        call_bytes = peak.Bytes();
    }
    {
        const AllocationPeak peak;
        select();
        select_bytes = peak.Bytes();
    }
    // A PSVT as the call makes them, for the encoding alone.
    const UniValue made{command.HandleRequest(request)};
    const PartiallySignedTransaction psvtx{DecodePsvtOrThrow(made["psvt"].get_str())};
    if (psvtx.inputs.size() < 120) std::abort();
    Turns(state, "x_encode", call, [&] { benchmark::DoNotOptimize(EncodePsvt(psvtx)); });
    {
        std::lock_guard<Mutex> lock(context.loaded_wallets_mutex);
        context.loaded_wallets.clear();
    }
    SetRPCOptions(options_before);
    state.counters["inputs"] = static_cast<double>(psvtx.inputs.size());
    state.counters["text_mb"] = static_cast<double>(text_bytes) * 1e-6;
    state.counters["select_mb"] = static_cast<double>(select_bytes) * 1e-6;
    state.counters["bytes_peak_x_floor"] = static_cast<double>(call_bytes) / static_cast<double>(text_bytes + select_bytes);
}

} // namespace

BENCHMARK(WalletRpcCreateFundedPsvtLargeParents)->Name("WalletRpc/CreateFundedPsvtLargeParents")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(3, 1));
