// 5,000 independent one-input P2WPKH transactions submitted through the node's broadcast,
// relay on and no peer to tell, against their bare admissions by the chainstate manager,
// each side on a fresh pool over the same warm coins and signature caches. The broadcast
// adds a coins lookup per output, a pool lookup and the unbroadcast entry. The peer manager
// is the tests' recording one: announcing is not part of this row. On core 7 two runs gave
// x_bare 1.07 and 1.09 (about 80 us a transaction).
#include "timing.h"

#include <chainparams.h>
#include <consensus/validation.h>
#include <kernel/cs_main.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <node/context.h>
#include <node/transaction.h>
#include <test/init/service_node.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/chainman_setup.h>
#include <test/node/util/connect_by_checks.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void Interfaces_BroadcastTransaction(benchmark::State& state)
{
    const int count = BenchSize(5000, 100);
    ECC_Context ecc;
    const auto params = CChainParams::RegTest({});
    std::string tmpl = (std::filesystem::temp_directory_path() / "vk_bench_broadcast_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("no temporary directory");
    const fs::path dir{tmpl};
    util::SignalInterrupt interrupt;
    kernel::Notifications notifications;
    node::NodeContext context;
    context.chainman = test_chain::MakeChainman(interrupt, *params, dir, notifications);
    context.peerman = std::make_unique<service_test::RelayLog>();
    ChainstateManager& chainman = *context.chainman;
    Chainstate* cs;
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        cs = &chainman.InitializeChainstate(nullptr);
        test_chain::StartOnGenesis(chainman, *cs, 1 << 26);
    }
    test_chain::TestChainBuilder builder{*params};
    const auto connect = [&](const CBlock& block) {
        if (const std::string error = test_chain::ConnectByChecks(chainman, *cs, block); !error.empty()) throw std::runtime_error(error);
    };
    for (int i = 0; i < 110; ++i) connect(*builder.Mine());
    std::vector<CTransactionRef> funding;
    for (int h = 1; h * 1000 <= count + 999; ++h) {
        funding.push_back(builder.SpendTo(builder.CoinbaseOutputs(h), std::vector(1000, test_chain::OutputKind::P2WPKH), 100'000));
    }
    connect(*builder.Mine(funding));
    std::vector<CTransactionRef> txs;
    for (const CTransactionRef& fund : funding) {
        for (uint32_t n = 0; n < fund->vout.size() && int(txs.size()) < count; ++n) {
            txs.push_back(builder.SpendTo({COutPoint{fund->GetHash(), n}}, {test_chain::OutputKind::P2WPKH}, 1000));
        }
    }
    const auto fresh_pool = [&] {
        bilingual_str error;
        auto pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        std::lock_guard<RecursiveMutex> lock{cs_main};
        cs->m_mempool = pool.get();
        return pool;
    };
    const auto broadcast = [&] {
        context.mempool = fresh_pool();
        const double start = ThreadSeconds();
        std::string error;
        for (const CTransactionRef& tx : txs) {
            if (node::BroadcastTransaction(context, tx, error, 0, /*relay=*/true, /*wait=*/false) != node::TransactionError::OK) {
                state.SkipWithError(error.c_str());
            }
        }
        return ThreadSeconds() - start;
    };
    const auto bare = [&] {
        context.mempool = fresh_pool();
        const double start = ThreadSeconds();
        for (const CTransactionRef& tx : txs) {
            if (chainman.ProcessTransaction(tx).m_result_type != MempoolAcceptResult::ResultType::VALID) state.SkipWithError("refused");
        }
        return ThreadSeconds() - start;
    };
    bare(); // fills the signature and script caches for both sides
    std::vector<double> ratios;
    double broadcast_total = 0, bare_total = 0;
    for (auto _ : state) {
        const double t_broadcast = broadcast();
        const double t_bare = bare();
        broadcast_total += t_broadcast;
        bare_total += t_bare;
        ratios.push_back(t_broadcast / t_bare);
    }
    const double per = 1e6 / (double(state.iterations()) * count);
    state.counters["us_broadcast"] = broadcast_total * per;
    state.counters["us_bare"] = bare_total * per;
    state.counters["x_bare"] = MedianRatio(ratios);
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        cs->m_mempool = nullptr;
    }
    context.mempool.reset();
    context.chainman.reset();
    fs::remove_all(dir);
}
} // namespace

BENCHMARK(Interfaces_BroadcastTransaction)->Name("Interfaces/BroadcastTransaction")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));
