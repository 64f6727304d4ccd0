// CoinSelection/Send* rows: a send's whole automatic selection (the grouping, the ladder's
// algorithms and the freeing of its groups) over an exchange's wallet of 100,000 and 600,000
// coins (bech32 70%, bech32m 15%, p2sh-segwit 14.9% and legacy 0.1% addresses, transactions of
// 30,000 outputs, 50 scripts of each type, values of 0.0010-0.0013: legacy coins that alone
// could pay, too heavy to, would end every send with the weight message) and a user's of 100,000 (bech32 70%, bech32m 15%, p2sh-segwit
// 10% and legacy 5%, payments of 1 to 400 outputs, a fifth of the coins to a script already
// paid), for 1 VKIV at 10 kel/vB, against the floor timed in turns with it: one pass over the
// same coins that makes one group each, held in one vector, and frees them (x_one_group_each).
// Beside it: a send of 0.005 VKIV against the same floor (few_x_one_group_each), the grouping
// alone and its freeing alone (grouping_x_one_group_each, freeing_x_one_group_each), and the
// most bytes the selection's allocations hold at once against the floor's (bytes_x_floor) and
// a coin (bytes_per_coin).
#include "alloc_peak.h"
#include "timing.h"

#include <consensus/amount.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <random.h>
#include <test/walletnode/coin_shapes.h>
#include <test/walletnode/spend_node.h>
#include <wallet/coinselection.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

using namespace wallet;
using walletnode_test::WalletShape;

namespace {

constexpr CAmount LARGE_SEND{100000000};
constexpr CAmount SMALL_SEND{500000};

const std::vector<OutputType> TYPES{OutputType::BECH32, OutputType::BECH32M, OutputType::P2SH_SEGWIT, OutputType::LEGACY};

WalletShape ExchangeShape(size_t coins)
{
    WalletShape shape{coins, TYPES, 30000, 50, 100000, 130000, 8, 0};
    shape.type_weights = {700, 150, 149, 1};
    return shape;
}

WalletShape UsersShape(size_t coins)
{
    WalletShape shape{coins, TYPES, 0, 0, 10000, 10000000, 6, 0};
    shape.type_weights = {70, 15, 10, 5};
    shape.max_outputs_per_tx = 400;
    shape.reused_fifths = 1;
    return shape;
}

void SendSelection(benchmark::State& state, const WalletShape& shape)
{
    const CFeeRate rate{10000};
    walletnode_test::SpendNode node;
    CWallet& wallet{node.Wallet()};
    CoinsResult coins{walletnode_test::MakeCoins(shape, rate)};
    // The ladder of a wallet that spends its unconfirmed change, at the pool's default limits.
    const std::vector<SelectionFilter> ladder{{{1, 6, 0, 0}, false}, {{1, 1, 0, 0}}, {{0, 1, 2, 2}}, {{0, 1, 4, 4}}, {{0, 1, 12, 12}},
                                              {{0, 1, 24, 24, true}}};

    const auto select = [&](CAmount target) {
        FastRandomContext rng{true};
        const CoinSelectionParams params{walletnode_test::SendParams(rng, rate, target)};
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        const auto result{AutomaticCoinSelection(wallet, coins, target, params)};
        if (!result) std::abort();
        benchmark::DoNotOptimize(result->GetSelectedValue());
    };
    const auto floor = [&] {
        FastRandomContext rng{true};
        const CoinSelectionParams params{walletnode_test::SendParams(rng, rate, LARGE_SEND)};
        std::vector<OutputGroup> groups;
        groups.reserve(coins.Size());
        for (const auto& [type, list] : coins.coins) {
            for (const COutput& coin : list) groups.emplace_back(params).Insert(std::make_shared<COutput>(coin), 0, 0);
        }
        benchmark::DoNotOptimize(groups.data());
    };

    size_t select_bytes, floor_bytes;
    {
        const AllocationPeak peak;
        select(LARGE_SEND);
        select_bytes = peak.Bytes();
    }
    {
        const AllocationPeak peak;
        floor();
        floor_bytes = peak.Bytes();
    }

    std::vector<double> large, few, grouping, freeing;
    double select_seconds{0}, floor_seconds{0};
    for (auto _ : state) {
        double start{ThreadSeconds()};
        select(LARGE_SEND);
        const double selected{ThreadSeconds() - start};
        state.PauseTiming();
        start = ThreadSeconds();
        floor();
        const double floored{ThreadSeconds() - start};
        start = ThreadSeconds();
        select(SMALL_SEND);
        const double small{ThreadSeconds() - start};
        FastRandomContext rng{true};
        const CoinSelectionParams params{walletnode_test::SendParams(rng, rate, LARGE_SEND)};
        std::optional<GroupPool> pool;
        start = ThreadSeconds();
        {
            std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
            pool.emplace(wallet, coins, params, ladder);
        }
        const double grouped{ThreadSeconds() - start};
        benchmark::DoNotOptimize(pool->groups.data());
        start = ThreadSeconds();
        pool.reset();
        const double freed{ThreadSeconds() - start};
        large.push_back(selected / floored);
        few.push_back(small / floored);
        grouping.push_back(grouped / floored);
        freeing.push_back(freed / floored);
        select_seconds = selected;
        floor_seconds = floored;
        state.ResumeTiming();
    }
    state.counters["x_one_group_each"] = MedianRatio(large);
    state.counters["few_x_one_group_each"] = MedianRatio(few);
    state.counters["grouping_x_one_group_each"] = MedianRatio(grouping);
    state.counters["freeing_x_one_group_each"] = MedianRatio(freeing);
    state.counters["select_ms"] = select_seconds * 1e3;
    state.counters["floor_ms"] = floor_seconds * 1e3;
    state.counters["bytes_x_floor"] = static_cast<double>(select_bytes) / static_cast<double>(floor_bytes);
    state.counters["bytes_per_coin"] = static_cast<double>(select_bytes) / static_cast<double>(coins.Size());
}

void CoinSelectionSendExchange100k(benchmark::State& state) { SendSelection(state, ExchangeShape(BenchSize<size_t>(100000, 2000))); }
void CoinSelectionSendExchange600k(benchmark::State& state) { SendSelection(state, ExchangeShape(BenchSize<size_t>(600000, 2000))); }
void CoinSelectionSendUsers100k(benchmark::State& state) { SendSelection(state, UsersShape(BenchSize<size_t>(100000, 2000))); }

} // namespace

BENCHMARK(CoinSelectionSendExchange100k)->Name("CoinSelection/SendExchange100k")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(3, 1));
BENCHMARK(CoinSelectionSendExchange600k)->Name("CoinSelection/SendExchange600k")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(3, 1));
BENCHMARK(CoinSelectionSendUsers100k)->Name("CoinSelection/SendUsers100k")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(3, 1));
