// The wallet's history command, timed in turns with its reference on this thread's processor
// time in the same iterations.
//
// WalletRpc/ListTransactionsNewest: listtransactions with a count of 10, through the command's
// definition and the wallet resolution of a request, on a wallet of 20,000 records (half of
// them confirmed, half unconfirmed outside the pool) against the same call on a wallet of 200
// such records. The walk from the newest record stops once the page is full, so the ratio
// stays near 1; a walk over every record would put it near the ratio of the sizes.
#include <interfaces/chain.h>
#include <key.h>
#include <random.h>
#include <rpc/request.h>
#include <test/init/rpc_test_node.h>
#include <univalue/univalue.h>
#include <wallet/context.h>
#include <wallet/rpc/transactions.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include "timing.h"

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace {
using namespace wallet;

std::shared_ptr<CWallet> HistoryWallet(interfaces::Chain& chain, const std::string& name, int records, const uint256& block, FastRandomContext& rng)
{
    auto db = std::make_unique<SQLiteDatabase>(fs::PathFromString(":memory:"), fs::PathFromString(":memory:"), DatabaseOptions{}, true);
    auto wallet = std::make_shared<CWallet>(&chain, name, std::move(db));
    wallet->m_keypool_lookahead = 20;
    wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    CExtKey master;
    master.SetSeed(std::vector<std::byte>(32, std::byte{0x42}));
    const CScript own{[&] {
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        wallet->SetupDescriptorScriptPubKeyMans(master);
        wallet->MaybeUpdateBirthTime(0);
        wallet->m_last_block_processed_height = 0;
        wallet->m_last_block_processed_hash = block;
        return GetScriptForDestination(*wallet->GetNewDestination(OutputType::BECH32, ""));
    }()};
    std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
    for (int i = 0; i < records; ++i) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint(Txid::FromUint256(rng.Random256()), 0));
        mtx.vout.emplace_back(COIN, own);
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        const bool confirmed{i % 2 == 0};
        wallet->LoadToWallet(tx->GetHash().ToUint256(), [&](CWalletTx& wtx, bool) {
            wtx.m_tx = tx;
            wtx.m_state = confirmed ? WalletTxState{TxStateConfirmed{block, 0, i}} : WalletTxState{TxStateInactive{}};
            wtx.nOrderPosition = i;
            return true;
        });
    }
    return wallet;
}

void WalletRpcListTransactionsNewest(benchmark::State& state)
{
    rpc_test::RpcNodeOptions options{rpc_test::RpcNodeOptions::Genesis()};
    options.args = {{"-rpcdoccheck", "0"}};
    rpc_test::RpcTestNode node{options};
    const std::unique_ptr<interfaces::Chain> chain{interfaces::MakeChain(node.m_context)};
    const uint256 genesis{node.Tip()->GetBlockHash()};
    FastRandomContext rng{/*fDeterministic=*/true};
    const int big_records{BenchSize(20000, 400)};
    WalletContext context;
    context.chain = chain.get();
    auto big = HistoryWallet(*chain, "big", big_records, genesis, rng);
    auto small = HistoryWallet(*chain, "small", 200, genesis, rng);
    if (!AddWallet(context, big) || !AddWallet(context, small)) std::abort();

    const RPCHelpMan command{listtransactions()};
    const auto call = [&](const std::string& name) {
        JSONRPCRequest request;
        request.method = "listtransactions";
        request.params = UniValue{UniValue::VType::Array};
        request.params.push_back("*");
        request.params.push_back(10);
        request.uri = "/wallet/" + name;
        request.context = &context;
        return command.HandleRequest(request);
    };

    std::vector<double> ratios;
    std::vector<double> reference_us;
    bool big_first{true};
    for (auto _ : state) {
        double big_seconds{0};
        double small_seconds{0};
        for (int side = 0; side < 2; ++side) {
            const bool big_side{(side == 0) == big_first};
            if (!big_side) state.PauseTiming();
            const double t0{ThreadSeconds()};
            const UniValue page{call(big_side ? "big" : "small")};
            (big_side ? big_seconds : small_seconds) = ThreadSeconds() - t0;
            if (!big_side) state.ResumeTiming();
            if (page.size() != 10) std::abort();
        }
        big_first = !big_first;
        ratios.push_back(big_seconds / small_seconds);
        reference_us.push_back(small_seconds * 1e6);
    }
    RemoveWallet(context, big, /*load_on_start=*/std::nullopt);
    RemoveWallet(context, small, /*load_on_start=*/std::nullopt);
    state.counters["x_200_records"] = MedianRatio(std::move(ratios));
    state.counters["reference_us"] = MedianRatio(std::move(reference_us));
}
} // namespace

BENCHMARK(WalletRpcListTransactionsNewest)->Name("WalletRpc/ListTransactionsNewest")->Unit(benchmark::kMicrosecond);
