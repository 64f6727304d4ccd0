// WalletRpc/FundRawTransaction: fundrawtransaction of a one-output hex on a wallet of 1,000
// confirmed coins, against the wallet's own FundTransaction with the same coin control on the
// same wallet (x_rpc_over_direct). Both pay for the coin selection and the signed-size
// estimates; the command adds its decoding, option reading, wallet lookup and encoding, which
// must stay small beside that. The floor beside it (x_knapsack_rounds): the knapsack search's
// rounds, one of the searches every selection runs, bare over the same 1,000 coins' amounts.
#include "knapsack_rounds.h"
#include "timing.h"

#include <consensus/amount.h>
#include <core_io.h>
#include <key.h>
#include <sync.h>
#include <test/node/util/chain_builder.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <script/script.h>
#include <test/walletnode/spend_node.h>
#include <univalue/univalue.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/rpc/spend.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace {

void WalletRpcFundRawTransaction(benchmark::State& state)
{
    const int coins{BenchSize(1000, 100)};
    walletnode_test::SpendNode node;
    auto wallet{node.Attach(node.m_node.NewWallet({.name = "fund"}))};
    std::vector<CScript> scripts;
    for (int i = 0; i < 20; ++i) scripts.push_back(node.NewScript(OutputType::BECH32, wallet.get()));
    bench_knapsack::Candidates candidates;
    for (int paid = 0; paid < coins; paid += 100) {
        std::vector<std::pair<CScript, CAmount>> outputs;
        for (int i = 0; i < 100; ++i) {
            outputs.emplace_back(scripts[i % scripts.size()], 1000000 + i);
            candidates.amounts.push_back(1000000 + i);
            // A P2WPKH input's weight.
            candidates.weights.push_back(272);
        }
        node.Pay(outputs);
    }

    wallet::WalletContext context;
    context.chain = &node.m_node.Chain();
    wallet::AddWallet(context, wallet);

    // A payment of about a fifth of the wallet, so that selection has work to do.
    const CScript payee{GetScriptForDestination(WitnessV0KeyHash(test_chain::KeyFromText("payee").GetPubKey()))};
    const CAmount amount{coins * 1000000 / 5};
    CMutableTransaction unfunded;
    unfunded.vout.emplace_back(amount, payee);
    JSONRPCRequest request;
    request.method = "fundrawtransaction";
    request.params = UniValue{UniValue::VType::Array};
    request.params.push_back(EncodeHexTx(CTransaction{unfunded}));
    request.context = &context;
    const RPCHelpMan command{wallet::fundrawtransaction()};

    // The coin control the command builds for a null options value.
    wallet::CCoinControl cc;
    cc.m_add_other_inputs = true;
    cc.m_include_watch_only = false;
    const std::vector<wallet::CRecipient> recipients{{CNoDestination{payee}, amount, false}};

    const auto direct = [&] {
        const auto funded{wallet::FundTransaction(*wallet, CMutableTransaction{}, recipients, std::nullopt, false, cc)};
        if (!funded) std::abort();
        benchmark::DoNotOptimize(funded->fee);
    };
    const auto rpc = [&] {
        const UniValue result{command.HandleRequest(request)};
        if (!result["hex"].isStr()) std::abort();
        benchmark::DoNotOptimize(result);
    };
    // The floor: one of the searches every selection runs, the knapsack's rounds, bare over the
    // same coins' amounts (the target odd, so that no subset meets it exactly).
    candidates.target = amount | 1;
    const auto knapsack_rounds = [&] {
        FastRandomContext rng{true};
        benchmark::DoNotOptimize(bench_knapsack::BareRounds(candidates, rng));
    };
    double best_direct{1e30}, best_rpc{1e30}, ratio{0}, floor_ratio{0};
    for (auto _ : state) {
        std::vector<double> ratios, floors;
        for (int i = 0; i < BenchSize(7, 1); ++i) {
            const double d{BestThreadSeconds(direct)};
            const double r{BestThreadSeconds(rpc)};
            best_direct = std::min(best_direct, d);
            best_rpc = std::min(best_rpc, r);
            ratios.push_back(r / d);
            floors.push_back(r / BestThreadSeconds(knapsack_rounds));
        }
        ratio = MedianRatio(ratios);
        floor_ratio = MedianRatio(floors);
    }
    {
        std::lock_guard<Mutex> lock(context.loaded_wallets_mutex);
        context.loaded_wallets.clear();
    }
    state.counters["ms_direct"] = best_direct * 1e3;
    state.counters["ms_rpc"] = best_rpc * 1e3;
    state.counters["x_rpc_over_direct"] = ratio;
    state.counters["x_knapsack_rounds"] = floor_ratio;
}

} // namespace

BENCHMARK(WalletRpcFundRawTransaction)->Name("WalletRpc/FundRawTransaction")->Unit(benchmark::kMillisecond)->Iterations(1);
