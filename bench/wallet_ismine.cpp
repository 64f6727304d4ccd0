// Ownership of scripts through the wallet against the same scripts' owning managers asked
// directly, timed in turns in the same iterations on this thread's processor time: 10,000
// queries over the scripts of a seeded descriptor wallet (eight managers, look-ahead 1,000).
// The managers' own answer (their lock and script map) is the work no lookup avoids; the
// wallet adds its one salted lookup of the script's managers.
#include <chainparams.h>
#include <key.h>
#include <util/chaintype.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include "timing.h"

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace {
void WalletIsMine(benchmark::State& state)
{
    SelectParams(ChainType::REGTEST);
    ECC_Context ecc;
    const int queries{BenchSize(10000, 100)};
    auto db = std::make_unique<wallet::SQLiteDatabase>(fs::PathFromString(":memory:"), fs::PathFromString(":memory:"), wallet::DatabaseOptions{}, true);
    wallet::CWallet wallet(nullptr, "", std::move(db));
    wallet.m_keypool_lookahead = BenchSize(1000, 10);
    wallet.InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
    CExtKey master;
    master.SetSeed(std::vector<std::byte>(32, std::byte{0x42}));
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    wallet.SetupDescriptorScriptPubKeyMans(master);

    // Every manager's scripts, interleaved, then repeated up to the query count.
    std::vector<std::vector<std::pair<CScript, wallet::ScriptPubKeyMan*>>> per_manager;
    for (wallet::ScriptPubKeyMan* spkm : wallet.GetActiveScriptPubKeyMans()) {
        auto& list = per_manager.emplace_back();
        for (const CScript& script : spkm->GetScriptPubKeys()) list.emplace_back(script, spkm);
    }
    std::vector<std::pair<CScript, wallet::ScriptPubKeyMan*>> owned;
    for (size_t i = 0; owned.size() < static_cast<size_t>(queries); ++i) {
        for (const auto& list : per_manager) {
            if (owned.size() < static_cast<size_t>(queries)) owned.push_back(list[i % list.size()]);
        }
    }

    const auto through_wallet = [&] {
        unsigned int seen{0};
        for (const auto& [script, spkm] : owned) seen += wallet.IsMine(script);
        return seen;
    };
    const auto through_managers = [&] {
        unsigned int seen{0};
        for (const auto& [script, spkm] : owned) seen += spkm->IsMine(script);
        return seen;
    };
    const unsigned int expected{static_cast<unsigned int>(queries) * wallet::ISMINE_SPENDABLE};
    std::vector<double> ratios;
    bool wallet_first{true};
    for (auto _ : state) {
        // The sides take turns at going first, so that neither always finds the caches warm.
        double wallet_seconds{0};
        double reference_seconds{0};
        for (int side = 0; side < 2; ++side) {
            const bool wallet_side{(side == 0) == wallet_first};
            if (!wallet_side) state.PauseTiming();
            const double t0{ThreadSeconds()};
            const unsigned int seen{wallet_side ? through_wallet() : through_managers()};
            (wallet_side ? wallet_seconds : reference_seconds) = ThreadSeconds() - t0;
            if (!wallet_side) state.ResumeTiming();
            if (seen != expected) std::abort();
        }
        wallet_first = !wallet_first;
        ratios.push_back(wallet_seconds / reference_seconds);
    }
    state.SetItemsProcessed(state.iterations() * queries);
    state.counters["x_managers"] = MedianRatio(std::move(ratios));
}
} // namespace

BENCHMARK(WalletIsMine)->Name("Wallet/IsMine")->Unit(benchmark::kMicrosecond);
