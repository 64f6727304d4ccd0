// WalletRpc/ImportMultiBatch: one importmulti call through the node's RPC table with 20 address
// requests of timestamp 0 into a blank legacy wallet on a 500-block chain, against the work no
// batch avoids on a fresh wallet of the same kind: the 20 watch-only imports of the wallet and
// one rescan from time 0. The command's share beside it: the argument checks, the request forms,
// the ownership checks and the result objects; one rescan serves the whole batch. The floor no
// import avoids, timed in the same rounds (x_decode_and_scan): the 20 addresses decoded to their
// scripts, and the chain's blocks read, decoded and each output's script looked up in a plain
// set of them.
#include <test/walletrpc/wallet_rpc_node.h>

#include <key.h>
#include <key_io.h>
#include <univalue/univalue.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include "timing.h"
#include "wallet_scan_floor.h"

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {
void WalletRpcImportMultiBatch(benchmark::State& state)
{
    walletrpc_test::WalletRpcNodeOptions options;
    options.args = {{"-deprecatedrpc", "create_bdb"}, {"-rpcdoccheck", "0"}};
    walletrpc_test::WalletRpcNode node{options};
    const int height{BenchSize(500, 120)};
    while (node.Tip()->nHeight < height) node.MineAndSubmit({});

    std::vector<CScript> scripts;
    std::vector<std::string> addresses;
    UniValue requests{UniValue::VType::Array};
    for (int i = 0; i < 20; ++i) {
        CKey key;
        key.MakeNewKey(/*fCompressed=*/true);
        const CTxDestination dest{PKHash(key.GetPubKey())};
        scripts.push_back(GetScriptForDestination(dest));
        UniValue address{UniValue::VType::Object};
        addresses.push_back(EncodeDestination(dest));
        address.pushKV("address", addresses.back());
        UniValue request{UniValue::VType::Object};
        request.pushKV("scriptPubKey", address);
        request.pushKV("timestamp", 0);
        request.pushKV("watchonly", true);
        requests.push_back(request);
    }

    const std::vector<FlatFilePos> positions{ActiveChainBlockPositions(node.Chainman())};
    const auto scan_floor = [&] {
        std::set<CScript> wanted;
        for (const std::string& text : addresses) {
            const CTxDestination dest{DecodeDestination(text)};
            if (!IsValidDestination(dest)) std::abort();
            wanted.insert(GetScriptForDestination(dest));
        }
        if (ReadDecodeAndMatch(node.Chainman().m_blockman, positions, wanted) != 0) std::abort();
    };

    std::vector<double> ratios, floor_ratios;
    std::vector<double> reference_ms;
    int round{0};
    for (auto _ : state) {
        state.PauseTiming();
        const std::string batch_name{"batch" + std::to_string(round)};
        const std::string reference_name{"reference" + std::to_string(round)};
        ++round;
        for (const std::string& name : {batch_name, reference_name}) {
            node.Call("createwallet", walletrpc_test::JsonArgs(name, false, true, UniValue{}, false, false));
        }
        std::shared_ptr<wallet::CWallet> reference{node.GetWallet(reference_name)};
        state.ResumeTiming();

        double rpc_seconds{0};
        double reference_seconds{0};
        double floor_seconds{0};
        // Each round another side goes first.
        for (int side = 0; side < 3; ++side) {
            const int kind{(side + round) % 3};
            const bool rpc_side{kind == 0};
            if (!rpc_side) state.PauseTiming();
            const double t0{ThreadSeconds()};
            if (rpc_side) {
                const UniValue results{node.CallWallet(batch_name, "importmulti", walletrpc_test::JsonArgs(requests))};
                rpc_seconds = ThreadSeconds() - t0;
                for (const UniValue& result : results.getValues()) {
                    if (!result["success"].get_bool()) std::abort();
                }
            } else if (kind == 2) {
                scan_floor();
                floor_seconds = ThreadSeconds() - t0;
                state.ResumeTiming();
            } else {
                for (const CScript& script : scripts) {
                    if (!reference->ImportScriptPubKeys("", {script}, /*have_solving_data=*/false, /*apply_label=*/true, /*timestamp=*/1)) std::abort();
                }
                wallet::WalletRescanReserver reserver{*reference};
                if (!reserver.reserve()) std::abort();
                if (reference->RescanFromTime(0, reserver, /*update=*/true) != 0) std::abort();
                reference_seconds = ThreadSeconds() - t0;
                state.ResumeTiming();
            }
        }
        ratios.push_back(rpc_seconds / reference_seconds);
        floor_ratios.push_back(rpc_seconds / floor_seconds);
        reference_ms.push_back(reference_seconds * 1e3);

        state.PauseTiming();
        // Unloading waits until no one holds the wallet.
        reference.reset();
        for (const std::string& name : {batch_name, reference_name}) node.Call("unloadwallet", walletrpc_test::JsonArgs(name));
        state.ResumeTiming();
    }
    state.counters["x_imports_and_one_rescan"] = MedianRatio(std::move(ratios));
    state.counters["reference_ms"] = MedianRatio(std::move(reference_ms));
    state.counters["x_decode_and_scan"] = MedianRatio(std::move(floor_ratios));
}
} // namespace


BENCHMARK(WalletRpcImportMultiBatch)->Name("WalletRpc/ImportMultiBatch")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(15, 1));
