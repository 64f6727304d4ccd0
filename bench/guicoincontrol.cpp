// Ticking every coin in the GUI's coin control dialog, against one estimate of the same coins.
//
// GuiCoinControl/SelectAll: "(un)select all" in a coin control dialog listing 5,000 coins of
// 500 addresses (the GUI tests' fake wallet), from nothing ticked: 5,000 check-state changes
// through the tree, each selecting its coin, then one estimate. GuiCoinControl/OneEstimate: one
// CoinControlDialog::updateLabels over the same 5,000 selected coins. x_estimate is SelectAll's
// time over the estimate's, each timed in turns in the same iteration; ms_estimate is the
// estimate's time.
#include "qt_app.h"
#include "timing.h"

#include <chainparams.h>
#include <key_io.h>
#include <qt/clientmodel.h>
#include <qt/coincontroldialog.h>
#include <qt/optionsmodel.h>
#include <qt/walletmodel.h>
#include <test/qt/util/fake_node.h>
#include <test/qt/util/send_fake_wallet.h>
#include <wallet/coincontrol.h>

#include <QPushButton>

#include <benchmark/benchmark.h>

#include <memory>

namespace {
constexpr int COIN_BENCH_ADDRESSES{500};
constexpr int COIN_BENCH_PER_ADDRESS{10};

std::shared_ptr<qt_test::SendFakeState> CoinBenchCoins(int addresses)
{
    SelectParams(ChainType::MAIN);
    auto send = std::make_shared<qt_test::SendFakeState>();
    uint32_t n = 0;
    for (int a = 0; a < addresses; ++a) {
        uint160 hash;
        for (int b = 0; b < 4; ++b) hash.data()[b] = uint8_t(a >> (8 * b));
        const CTxDestination dest = WitnessV0KeyHash(hash);
        for (int i = 0; i < COIN_BENCH_PER_ADDRESS; ++i) {
            interfaces::WalletCoin coin;
            coin.output = CTxOut(10'000 + n, GetScriptForDestination(dest));
            coin.depth = 6;
            coin.time = 1'700'000'000 + n;
            send->coins[dest].emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), n++}, coin);
        }
    }
    return send;
}

/** The wallet model over the coins, with the options model the dialog reads. */
struct CoinBenchWallet {
    qt_test::FakeNode node;
    OptionsModel options{node, GuiOptions{}};
    ClientModel client{node, &options};
    std::shared_ptr<qt_test::SendFakeState> send;
    WalletModel model;

    explicit CoinBenchWallet(int addresses)
        : send(CoinBenchCoins(addresses)),
          model{std::make_unique<qt_test::SendFakeWallet>(std::make_shared<qt_test::FakeWalletState>(), send), client, nullptr}
    {
        bilingual_str error;
        options.Init(error);
    }
    ~CoinBenchWallet() { client.stop(); }
};

double CoinBenchEstimate(CoinBenchWallet& w, wallet::CCoinControl& control, CoinControlDialog& dialog)
{
    return BestThreadSeconds([&] { CoinControlDialog::updateLabels(control, &w.model, &dialog); });
}

void GuiCoinControl_SelectAll(benchmark::State& state)
{
    BenchApp();
    CoinBenchWallet w{BenchSize(COIN_BENCH_ADDRESSES, 10)};
    wallet::CCoinControl control;
    CoinControlDialog::payAmounts = {50'000};
    CoinControlDialog dialog(control, &w.model, nullptr);
    QPushButton* select_all = dialog.findChild<QPushButton*>("pushButtonSelectAll");
    std::vector<double> ratios;
    double estimate_seconds{0};
    for (auto _ : state) {
        double best = 1e30;
        for (int round = 0; round < BenchRounds(); ++round) {
            const double start = ThreadSeconds();
            select_all->click(); // nothing ticked: ticks every coin
            best = std::min(best, ThreadSeconds() - start);
            const double t_estimate = CoinBenchEstimate(w, control, dialog);
            estimate_seconds = t_estimate;
            select_all->click(); // untimed: back to nothing ticked
        }
        ratios.push_back(best / estimate_seconds);
    }
    state.counters["x_estimate"] = MedianRatio(ratios);
    state.counters["ms_estimate"] = estimate_seconds * 1e3;
    CoinControlDialog::payAmounts.clear();
}

void GuiCoinControl_OneEstimate(benchmark::State& state)
{
    BenchApp();
    CoinBenchWallet w{BenchSize(COIN_BENCH_ADDRESSES, 10)};
    wallet::CCoinControl control;
    for (const auto& [dest, coins] : w.send->coins) {
        for (const auto& [out, coin] : coins) control.Select(out);
    }
    CoinControlDialog::payAmounts = {50'000};
    CoinControlDialog dialog(control, &w.model, nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(CoinBenchEstimate(w, control, dialog));
    CoinControlDialog::payAmounts.clear();
}
} // namespace

BENCHMARK(GuiCoinControl_SelectAll)->Name("GuiCoinControl/SelectAll")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));
BENCHMARK(GuiCoinControl_OneEstimate)->Name("GuiCoinControl/OneEstimate")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));


#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Qt 5.15's offscreen platform never deletes its screen (test/sanitizer/lsan-qt.supp tells the
// same of the GUI tests): 368 bytes inside libqoffscreen.so and what hangs from them.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libqoffscreen.so\n";
}
#endif
#endif
