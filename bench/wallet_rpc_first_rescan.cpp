// WalletRpc/ImportDescriptorsFirstRescan: one importdescriptors call of a ranged private
// descriptor with timestamp 0 into a fresh blank wallet on a synced SQLite file, over a
// 2,000-block chain whose every block pays the next address of that descriptor, so that the
// scan finds 2,000 new transactions and tops the range up as it goes; against the rescan of
// the same blocks by the same wallet afterwards, every transaction known (x_known_rescan, bar 3).
// Both are wall time: what the first scan costs beyond the second is mostly its disk syncs.
// x_derive_known is the floor the import cannot go below: its public derivations alone (the
// fresh range's look-ahead and one script for each payment found) against the same rescan.
#include "timing.h"
#include "wallet_import_call.h"

#include <key.h>
#include <key_io.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <test/node/util/chain_builder.h>
#include <test/walletnode/wallet_node.h>
#include <univalue/univalue.h>
#include <wallet/context.h>
#include <wallet/rpc/descriptors.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

double WallSecondsOf(const std::function<void()>& f)
{
    const auto start{std::chrono::steady_clock::now()};
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void WalletRpcImportDescriptorsFirstRescan(benchmark::State& state)
{
    const int blocks{BenchSize(2000, 50)};
    walletnode_test::WalletNode node{{.name = "unused"}};

    CExtKey master;
    const std::vector<std::byte> seed(32, std::byte{0x5a});
    master.SetSeed(seed);
    const std::string text{"wpkh(" + EncodeExtKey(master) + "/0/*)"};
    const std::string desc{text + "#" + GetDescriptorChecksum(text)};
    {
        FlatSigningProvider keys, out;
        std::string error;
        const std::unique_ptr<Descriptor> parsed{Parse(desc, keys, error, /*require_checksum=*/true)};
        if (!parsed) std::abort();
        for (int i = 0; i < blocks; ++i) {
            std::vector<CScript> scripts;
            if (!parsed->Expand(i, keys, scripts, out)) std::abort();
            test_chain::BlockOptions opts;
            opts.coinbase_script = scripts.at(0);
            node.m_builder.Mine({}, opts);
        }
    }
    node.SubmitChain(node.m_builder, node.m_builder.TipHash());
    node.SyncEvents();
    const int tip{*node.Chain().getHeight()};

    UniValue requests{UniValue::VType::Array};
    {
        UniValue request{UniValue::VType::Object};
        request.pushKV("desc", desc);
        request.pushKV("timestamp", 0);
        request.pushKV("active", true);
        requests.push_back(request);
    }
    wallet::WalletContext context;
    context.chain = &node.Chain();
    const RPCHelpMan command{wallet::importdescriptors()};

    int made{0};
    // A wallet as a user's node keeps it: on a file whose commits wait for the disk.
    const auto fresh = [&] {
        const std::string name{"first" + std::to_string(made++)};
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db = wallet::MakeSQLiteDatabase(node.WalletPath(name), wallet::DatabaseOptions{}, status, error);
        if (!db) std::abort();
        auto w = std::make_shared<wallet::CWallet>(&node.Chain(), name, std::move(db));
        w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET);
        std::lock_guard<RecursiveMutex> lock{w->m_wallet_mutex};
        w->m_last_block_processed_height = tip;
        w->m_last_block_processed_hash = node.Chain().getBlockHash(tip);
        return w;
    };
    const auto import = [&](const std::shared_ptr<wallet::CWallet>& w) {
        const UniValue result{CallImportDescriptors(command, context, w->GetName(), requests)};
        if (result.size() != 1 || !result[0]["success"].get_bool()) std::abort();
    };
    const uint256 genesis{node.Chain().getBlockHash(0)};
    const auto known_rescan = [&](wallet::CWallet& w) {
        wallet::WalletRescanReserver reserver{w};
        if (!reserver.reserve()) std::abort();
        const auto result{w.ScanForWalletTransactions(genesis, 0, {}, reserver, /*fUpdate=*/true, /*save_progress=*/false)};
        if (result.status != wallet::CWallet::ScanResult::SUCCESS) std::abort();
    };

    // The public derivations the import cannot do without: the look-ahead of a fresh range and
    // one more script for each payment found, each from the cached parent key.
    const int derived_scripts{static_cast<int>(wallet::DEFAULT_KEYPOOL_SIZE) + blocks};
    const auto derive = [&] {
        FlatSigningProvider keys, out;
        std::string error;
        const std::unique_ptr<Descriptor> parsed{Parse(desc, keys, error, /*require_checksum=*/true)};
        DescriptorCache cache;
        std::vector<CScript> scripts;
        if (!parsed || !parsed->Expand(0, keys, scripts, out, &cache)) std::abort();
        for (int i = 1; i < derived_scripts; ++i) {
            if (!parsed->ExpandFromCache(i, cache, scripts, out)) std::abort();
        }
        benchmark::DoNotOptimize(scripts);
    };

    double best_import{1e30}, best_known{1e30}, best_derive{1e30}, ratio{0}, derive_ratio{0};
    for (auto _ : state) {
        std::vector<double> ratios, derive_ratios;
        for (int i = 0; i < BenchSize(3, 1); ++i) {
            const std::shared_ptr<wallet::CWallet> w{fresh()};
            wallet::AddWallet(context, w);
            const double first{WallSecondsOf([&] { import(w); })};
            {
                std::lock_guard<RecursiveMutex> lock{w->m_wallet_mutex};
                if (w->mapWallet.size() != static_cast<size_t>(blocks)) std::abort();
            }
            const double known{WallSecondsOf([&] { known_rescan(*w); })};
            {
                std::lock_guard<Mutex> lock(context.loaded_wallets_mutex);
                context.loaded_wallets.clear();
            }
            const double derived{WallSecondsOf(derive)};
            best_import = std::min(best_import, first);
            best_known = std::min(best_known, known);
            best_derive = std::min(best_derive, derived);
            ratios.push_back(first / known);
            derive_ratios.push_back(derived / known);
        }
        ratio = MedianRatio(ratios);
        derive_ratio = MedianRatio(derive_ratios);
    }
    state.counters["ms_import"] = best_import * 1e3;
    state.counters["ms_known_rescan"] = best_known * 1e3;
    state.counters["x_known_rescan"] = ratio;
    state.counters["ms_derive"] = best_derive * 1e3;
    state.counters["x_derive_known"] = derive_ratio;
}

} // namespace

BENCHMARK(WalletRpcImportDescriptorsFirstRescan)->Name("WalletRpc/ImportDescriptorsFirstRescan")->Unit(benchmark::kMillisecond)->Iterations(1);
