// The pool's views and test acceptance through the command table against the work they cannot
// avoid: the verbose listing of 20,000 unchained entries and the writing of its JSON text against
// a bare HTTP server sending as many bytes (x_send_bytes), beside each entry's JSON built into a
// reserved vector (x_entry_json); and the test acceptance of a chain of 25 P2WPKH transactions
// against decoding the same texts and verifying their inputs' scripts (x_decode_and_verify),
// beside decoding them and test-accepting the package under cs_main (x_decode_and_package).
#include "http_send.h"
#include "rpc_pool_node.h"
#include "signed_tx.h"

#include <core_io.h>
#include <policy/packages.h>
#include <rpc/mempool.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

void RpcGetRawMempoolVerbose(benchmark::State& state)
{
    const int entries{BenchSize(20'000, 200)};
    RpcPoolNode fixture{entries};
    for (int i = 0; i < entries; ++i) fixture.Accept(fixture.Spend(fixture.Coins()[i], 200 + i % 1000));
    CTxMemPool& pool{fixture.Pool()};
    if (pool.size() != size_t(entries)) std::abort();
    UniValue params{UniValue::VType::Array};
    params.push_back(true);

    const auto rpc = [&] {
        const UniValue listed{fixture.Node().Call("getrawmempool", params)};
        if (listed.size() != size_t(entries)) std::abort();
        benchmark::DoNotOptimize(listed);
    };
    const auto bare = [&] {
        std::vector<UniValue> built;
        built.reserve(pool.size());
        std::lock_guard lock{pool.cs};
        for (const CTxMemPoolEntry& e : pool.mapTx) {
            UniValue info{UniValue::VType::Object};
            MempoolEntryToJSON(pool, info, e);
            built.push_back(std::move(info));
        }
        benchmark::DoNotOptimize(built);
    };
    state.counters["x_entry_json"] = IterationRatio(state, rpc, bare);
    state.counters["entries"] = entries;
    // What a client waits for against the floor of its bytes.
    double json_mb{0};
    state.counters["x_send_bytes"] = bench_http::SendBytesRatio([&] { return fixture.Node().Call("getrawmempool", params).write(); }, &json_mb);
    state.counters["json_mb"] = json_mb;
}

void RpcTestMempoolAccept25(benchmark::State& state)
{
    constexpr int CHAIN{25};
    RpcPoolNode fixture{1};
    std::vector<std::string> hexes;
    std::vector<CTransactionRef> txs;
    UniValue rawtxs{UniValue::VType::Array};
    COutPoint prev{fixture.Coins()[0]};
    for (int i = 0; i < CHAIN; ++i) {
        const CTransactionRef tx{fixture.Spend(prev, 1000)};
        prev = COutPoint{tx->GetHash(), 0};
        txs.push_back(tx);
        hexes.push_back(EncodeHexTx(*tx));
        rawtxs.push_back(hexes.back());
    }
    UniValue params{UniValue::VType::Array};
    params.push_back(rawtxs);
    ChainstateManager& chainman{fixture.Node().Chainman()};
    CTxMemPool& pool{fixture.Pool()};

    const auto rpc = [&] {
        const UniValue results{fixture.Node().Call("testmempoolaccept", params)};
        if (results.size() != CHAIN || !results[CHAIN - 1]["allowed"].get_bool()) std::abort();
        benchmark::DoNotOptimize(results);
    };
    const auto bare = [&] {
        Package txns;
        for (const std::string& hex : hexes) {
            CMutableTransaction mtx;
            if (!DecodeHexTx(mtx, hex, /*try_no_witness=*/false, /*try_witness=*/true)) std::abort();
            txns.push_back(MakeTransactionRef(std::move(mtx)));
        }
        std::lock_guard<RecursiveMutex> lock{cs_main};
        const PackageMempoolAcceptResult result{ProcessNewPackage(chainman.ActiveChainstate(), pool, txns, /*test_accept=*/true, /*client_maxfeerate=*/{})};
        if (result.m_tx_results.size() != CHAIN) std::abort();
        benchmark::DoNotOptimize(result);
    };
    // The floor: the texts decoded into transactions with their hashes, and the bare script
    // verification of their inputs, no cache.
    const auto spent = bench_tx::SpentOutputs({}, txs, {{fixture.Coins()[0], fixture.Node().m_builder.FindModelCoin(fixture.Coins()[0])->coin.out}});
    const auto decode_and_verify = [&] {
        std::vector<CTransactionRef> decoded;
        for (const std::string& hex : hexes) {
            CMutableTransaction mtx;
            if (!DecodeHexTx(mtx, hex, /*try_no_witness=*/false, /*try_witness=*/true)) std::abort();
            decoded.push_back(MakeTransactionRef(std::move(mtx)));
        }
        if (!bench_tx::VerifyInputs(decoded, spent)) std::abort();
    };
    // Both sides once first, so that the signature cache is as warm for each.
    rpc();
    bare();
    const int calls{BenchSize(50, 1)};
    const auto times = TimeInTurns(state, [&] { for (int i = 0; i < calls; ++i) rpc(); }, [&] { for (int i = 0; i < calls; ++i) bare(); },
                                   [&] { for (int i = 0; i < calls; ++i) decode_and_verify(); });
    state.counters["x_decode_and_verify"] = MedianRatioOf(times, 0, 2);
    state.counters["x_decode_and_package"] = MedianRatioOf(times, 0, 1);
    if (pool.size() != 0) std::abort();
}

} // namespace

BENCHMARK(RpcGetRawMempoolVerbose)->Name("Rpc/GetRawMempoolVerbose")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(10, 1));
BENCHMARK(RpcTestMempoolAccept25)->Name("Rpc/TestMempoolAccept25")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(10, 1));
