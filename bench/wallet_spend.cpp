// Wallet/AvailableCoins: the wallet's coin walk with a fee rate (every coin sized and priced,
// the bump fees asked once), per coin, over a wallet of 2,000 confirmed coins against one of
// 200 on the same node (x_2000_over_200): the walk's cost per coin must not grow with the wallet.
#include "timing.h"

#include <consensus/amount.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <script/script.h>
#include <test/walletnode/spend_node.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

/** A wallet holding `coins` confirmed coins, 100 to a transaction, over 20 of its addresses. */
std::shared_ptr<wallet::CWallet> FundedWallet(walletnode_test::SpendNode& node, const std::string& name, int coins)
{
    auto wallet{node.Attach(node.m_node.NewWallet({.name = name}))};
    std::vector<CScript> scripts;
    for (int i = 0; i < 20; ++i) scripts.push_back(node.NewScript(OutputType::BECH32, wallet.get()));
    for (int paid = 0; paid < coins; paid += 100) {
        std::vector<std::pair<CScript, CAmount>> outputs;
        for (int i = 0; i < 100; ++i) outputs.emplace_back(scripts[i % scripts.size()], 100000 + i);
        node.Pay(outputs);
    }
    return wallet;
}

void WalletAvailableCoins(benchmark::State& state)
{
    const int large{BenchSize(2000, 200)};
    const int small{BenchSize(200, 100)};
    walletnode_test::SpendNode node;
    auto small_wallet{FundedWallet(node, "small", small)};
    auto large_wallet{FundedWallet(node, "large", large)};
    const auto walk = [](wallet::CWallet& wallet, int expected) {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        const wallet::CoinsResult coins{wallet::AvailableCoins(wallet, nullptr, CFeeRate{1000})};
        if (static_cast<int>(coins.Size()) != expected) std::abort();
        benchmark::DoNotOptimize(coins.GetTotalAmount());
    };
    double on_small{0}, on_large{0};
    for (auto _ : state) {
        on_small = BestThreadSeconds([&] { walk(*small_wallet, small); });
        on_large = BestThreadSeconds([&] { walk(*large_wallet, large); });
    }
    state.counters["us_per_coin_small"] = on_small / small * 1e6;
    state.counters["us_per_coin_large"] = on_large / large * 1e6;
    state.counters["x_2000_over_200"] = (on_large / large) / (on_small / small);
}

} // namespace

BENCHMARK(WalletAvailableCoins)->Name("Wallet/AvailableCoins")->Unit(benchmark::kMillisecond)->Iterations(1);
