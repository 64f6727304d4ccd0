// WalletRpc/ImportDescriptorsBatch: one importdescriptors call of 20 unranged addr()
// descriptors with timestamp 0 into a fresh watch-only wallet on a 500-block chain, against
// the work no batch avoids done directly on another fresh wallet: the 20 AddWalletDescriptor
// calls and one ScanForWalletTransactions from genesis (x_rpc_over_direct). A rescan per
// request would pay the 500 blocks 20 times. The floor no wallet avoids, timed in the same
// rounds (x_expand_and_scan): the 20 descriptors parsed and expanded to their scripts, and the
// 501 blocks read, decoded and each output's script looked up in a plain set of them.
#include "timing.h"
#include "wallet_import_call.h"
#include "wallet_scan_floor.h"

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
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Mines one chain that pays each of the 20 addresses once, then times three sides in rounds:
// direct wallet calls, the RPC command and a scan without a wallet. The descriptor texts, the
// requests and the block positions are made once and shared, while both wallet sides get new
// wallets each round, because an import and its scan change the wallet. Each side aborts on an
// unexpected result, so a time is not reported for work that was cut short. The results leave
// through the counters, as medians of per-round ratios and as best times.
void WalletRpcImportDescriptorsBatch(benchmark::State& state)
{
    constexpr int DESCRIPTORS{20};
    constexpr int CHAIN{500};
    walletnode_test::WalletNode node{{.name = "unused"}};
    std::vector<std::string> texts;
    for (int i = 0; i < DESCRIPTORS; ++i) {
        const CTxDestination dest{WitnessV0KeyHash(test_chain::KeyFromText("import " + std::to_string(i)).GetPubKey())};
        const std::string desc{"addr(" + EncodeDestination(dest) + ")"};
        // Both Parse calls below require a checksum, so the text must end in # and the checksum of
        // the part before it.
        texts.push_back(desc + "#" + GetDescriptorChecksum(desc));
        // Each address paid once, so that both sides also record what they find.
        test_chain::BlockOptions opts;
        opts.coinbase_script = GetScriptForDestination(dest);
        node.m_builder.Mine({}, opts);
    }
    // The height is read after the paying blocks, so the chain ends at CHAIN whatever they took:
    // from a tip of 20, this adds 480 empty blocks.
    node.m_builder.MineEmpty(CHAIN - node.m_builder.TipHeight());
    node.SubmitChain(node.m_builder, node.m_builder.TipHash());
    node.SyncEvents();
    if (node.Chain().getHeight() != CHAIN) std::abort();

    // Counts across all rounds, so names don't repeat: the first round uses import0 and import1,
    // the second import2 and import3. The RPC side finds its wallet by name.
    int made{0};
    const auto fresh = [&] {
        return node.NewWallet({.name = "import" + std::to_string(made++),
                               .flags = wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS | wallet::WALLET_FLAG_BLANK_WALLET});
    };
    const uint256 genesis{node.Chain().getBlockHash(0)};

    // The inner scope holds the wallet mutex for the descriptor additions and releases it before
    // the scan.
    const auto direct = [&](wallet::CWallet& w) {
        {
            std::lock_guard<RecursiveMutex> lock{w.m_wallet_mutex};
            for (const std::string& text : texts) {
                FlatSigningProvider keys;
                std::string error;
                std::unique_ptr<Descriptor> parsed{Parse(text, keys, error, /*require_checksum=*/true)};
                // Creation time 1, range from 0 up to but excluding 1, next index 0: an unranged
                // descriptor has a single script, at index 0.
                wallet::WalletDescriptor record{std::move(parsed), 1, 0, 1, 0};
                if (!w.AddWalletDescriptor(record, keys, "", false)) std::abort();
            }
        }
        wallet::WalletRescanReserver reserver{w};
        // The scan needs a held reservation, which the reserver gives back when the lambda ends.
        if (!reserver.reserve()) std::abort();
        // The empty maximum height lets the scan run from genesis to the tip.
        const auto result{w.ScanForWalletTransactions(genesis, 0, {}, reserver, /*fUpdate=*/true, /*save_progress=*/false)};
        if (result.status != wallet::CWallet::ScanResult::SUCCESS) std::abort();
    };

    const std::vector<FlatFilePos> positions{ActiveChainBlockPositions(node.Chainman())};
    const auto scan_floor = [&] {
        std::set<CScript> scripts;
        for (const std::string& text : texts) {
            FlatSigningProvider keys, out;
            std::string error;
            const std::unique_ptr<Descriptor> parsed{Parse(text, keys, error, /*require_checksum=*/true)};
            std::vector<CScript> expanded;
            // An addr() descriptor carries its script without keys, so position 0 and a provider
            // that knows no keys are enough.
            if (!parsed || !parsed->Expand(0, DUMMY_SIGNING_PROVIDER, expanded, out)) std::abort();
            scripts.insert(expanded.begin(), expanded.end());
        }
        // Twenty different scripts, each paid by one coinbase, must give 20 matches; another count
        // means that blocks or scripts were missed.
        if (ReadDecodeAndMatch(node.Chainman().m_blockman, positions, scripts) != static_cast<size_t>(DESCRIPTORS)) std::abort();
    };

    UniValue requests{UniValue::VType::Array};
    for (const std::string& text : texts) {
        UniValue request{UniValue::VType::Object};
        request.pushKV("desc", text);
        request.pushKV("timestamp", 0);
        requests.push_back(request);
    }
    wallet::WalletContext context;
    context.chain = &node.Chain();
    const RPCHelpMan command{wallet::importdescriptors()};
    const auto rpc = [&](const std::shared_ptr<wallet::CWallet>& w) {
        const UniValue result{CallImportDescriptors(command, context, w->GetName(), requests)};
        // Success is read from the first result alone; the transaction count checked after the
        // timed runs covers the other descriptors.
        if (result.size() != texts.size() || !result[0]["success"].get_bool()) std::abort();
        benchmark::DoNotOptimize(result);
    };

    // The best times start far above any real one, so the first round replaces them.
    double best_direct{1e30}, best_rpc{1e30}, best_floor{1e30}, ratio{0}, floor_ratio{0};
    for (auto _ : state) {
        std::vector<double> ratios, floor_ratios;
        for (int i = 0; i < BenchSize(7, 1); ++i) {
            const std::shared_ptr<wallet::CWallet> w_direct{fresh()};
            const std::shared_ptr<wallet::CWallet> w_rpc{fresh()};
            // Registered before the clock starts, since the command looks the wallet up in this
            // context. The direct wallet is passed by reference and needs no entry.
            wallet::AddWallet(context, w_rpc);
            // In turns which side goes first, so that none always finds the blocks cached.
            double d{0}, r{0}, f{0};
            const auto time_direct = [&] {
                const double start{ThreadSeconds()};
                direct(*w_direct);
                d = ThreadSeconds() - start;
            };
            const auto time_rpc = [&] {
                const double start{ThreadSeconds()};
                rpc(w_rpc);
                r = ThreadSeconds() - start;
            };
            const auto time_floor = [&] {
                const double start{ThreadSeconds()};
                scan_floor();
                f = ThreadSeconds() - start;
            };
            // Over three rounds each side runs once in each place: round 0 starts with direct,
            // round 1 with rpc, round 2 with the floor.
            if (i % 3 == 0) {
                time_direct();
                time_rpc();
                time_floor();
            } else if (i % 3 == 1) {
                time_rpc();
                time_floor();
                time_direct();
            } else {
                time_floor();
                time_direct();
                time_rpc();
            }
            {
                std::lock_guard<Mutex> lock(context.loaded_wallets_mutex);
                // Drops the context's reference so that wallets don't pile up over the rounds;
                // w_rpc still keeps this one alive for the check below.
                context.loaded_wallets.clear();
            }
            for (const auto& w : {w_direct, w_rpc}) {
                std::lock_guard<RecursiveMutex> lock{w->m_wallet_mutex};
                // Each wallet must have recorded the 20 paying coinbases, which shows that both
                // sides imported and scanned the same.
                if (w->mapWallet.size() != static_cast<size_t>(DESCRIPTORS)) std::abort();
            }
            best_direct = std::min(best_direct, d);
            best_rpc = std::min(best_rpc, r);
            best_floor = std::min(best_floor, f);
            // Dividing times of the same round lets a slow spell weigh on both: 60 ms over 50 ms
            // gives 1.2.
            ratios.push_back(r / d);
            floor_ratios.push_back(r / f);
        }
        ratio = MedianRatio(ratios);
        floor_ratio = MedianRatio(floor_ratios);
    }
    // These minima may come from different rounds, so their quotient need not equal the median
    // ratios below.
    state.counters["ms_direct"] = best_direct * 1e3;
    state.counters["ms_rpc"] = best_rpc * 1e3;
    state.counters["ms_floor"] = best_floor * 1e3;
    state.counters["x_rpc_over_direct"] = ratio;
    state.counters["x_expand_and_scan"] = floor_ratio;
}

} // namespace

// One iteration is enough because the rounds repeat inside it. The framework's own time therefore
// includes wallet creation and all three sides; the counters hold the separate figures.
BENCHMARK(WalletRpcImportDescriptorsBatch)->Name("WalletRpc/ImportDescriptorsBatch")->Unit(benchmark::kMillisecond)->Iterations(1);
