// The wallet's listing commands, timed in turns with their references on this thread's processor
// time in the same iterations.
//
// WalletRpc/ListTransactionsNewest: listtransactions with a count of 10, through the command's
// definition and the wallet resolution of a request, on a wallet of 20,000 records (half of
// them confirmed, half unconfirmed outside the pool) against the same call on a wallet of 200
// such records. The walk from the newest record stops once the page is full, so the ratio
// stays near 1; a walk over every record would put it near the ratio of the sizes.
//
// WalletRpc/ListUnspent: listunspent of a wallet's 10,000 confirmed coins, ten to each of 1,000
// addresses (half receiving, half change: all the coins share two descriptors), through the
// command's definition, against scantxoutset of the same addresses (x_address_scan) on the same
// node: finding the same coins in the node's coins database and writing their entries. On
// core 7 at load 20 to 30, six repetitions gave 5.05-5.39-5.61 while each coin's descriptors,
// address, provider and size estimate were made for every coin, and 1.16-1.20-1.29 with them
// made once a script.
#include <interfaces/chain.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <random.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/init/rpc_test_node.h>
#include <test/walletnode/spend_node.h>
#include <univalue/univalue.h>
#include <wallet/context.h>
#include <wallet/rpc/coins.h>
#include <wallet/rpc/transactions.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include "alloc_peak.h"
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

void WalletRpcListUnspent(benchmark::State& state)
{
    const int addresses{BenchSize(1000, 20)};
    constexpr int COINS_PER_ADDRESS{10};
    constexpr int OUTPUTS_PER_PAYMENT{1000};
    walletnode_test::SpendNode node;
    CWallet& wallet{node.Wallet()};
    std::vector<CScript> scripts;
    UniValue scan_objects{UniValue::VType::Array};
    {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        for (int i = 0; i < addresses; ++i) {
            const auto dest{i % 2 == 0 ? wallet.GetNewDestination(OutputType::BECH32, "") : wallet.GetNewChangeDestination(OutputType::BECH32)};
            if (!dest) std::abort();
            scripts.push_back(GetScriptForDestination(*dest));
            scan_objects.push_back("addr(" + EncodeDestination(*dest) + ")");
        }
    }
    const size_t coins{scripts.size() * COINS_PER_ADDRESS};
    std::vector<std::pair<CScript, CAmount>> outputs;
    for (size_t i = 0; i < coins; ++i) {
        outputs.emplace_back(scripts[i % scripts.size()], 100000 + static_cast<CAmount>(i));
        if (outputs.size() == OUTPUTS_PER_PAYMENT || i + 1 == coins) {
            node.Pay(outputs);
            outputs.clear();
        }
    }

    WalletContext context;
    context.chain = &node.m_node.Chain();
    if (!AddWallet(context, node.m_wallet)) std::abort();
    const RPCHelpMan list_command{listunspent()};
    JSONRPCRequest list_request;
    list_request.method = "listunspent";
    list_request.params = UniValue{UniValue::VType::Array};
    list_request.context = &context;
    CRPCTable node_commands;
    RegisterBlockchainRPCCommands(node_commands);
    if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    JSONRPCRequest scan_request;
    scan_request.method = "scantxoutset";
    scan_request.params = UniValue{UniValue::VType::Array};
    scan_request.params.push_back("start");
    scan_request.params.push_back(scan_objects);
    node::NodeContext* node_context{&node.m_node.m_context};
    scan_request.context = node_context;

    double list_seconds{0};
    const auto list = [&] {
        const double t0{ThreadSeconds()};
        const UniValue result{list_command.HandleRequest(list_request)};
        const double seconds{ThreadSeconds() - t0};
        if (result.size() != coins) std::abort();
        list_seconds += seconds;
        return seconds;
    };
    const auto scan = [&] {
        const double t0{ThreadSeconds()};
        const UniValue result{node_commands.execute(scan_request)};
        const double seconds{ThreadSeconds() - t0};
        if (!result["success"].get_bool() || result["unspents"].size() != coins) std::abort();
        return seconds;
    };
    const AlternatingTurns turns{AlternateSides(state, list, scan)};
    // Once more as the HTTP server runs it, the result only written out: the most its
    // allocations hold at once against the reply's bytes.
    double peak_x_reply{0};
    {
        JSONRPCRequest written_request{list_request};
        written_request.write_only = true;
        size_t peak{0};
        UniValue result;
        {
            const AllocationPeak counted;
            result = list_command.HandleRequest(written_request);
            peak = counted.Bytes();
        }
        peak_x_reply = static_cast<double>(peak) / static_cast<double>(result.write().size());
    }
    RemoveWallet(context, node.m_wallet, /*load_on_start=*/std::nullopt);
    state.counters["x_address_scan"] = turns.median_ratio;
    state.counters["list_ms"] = list_seconds * 1e3 / static_cast<double>(state.iterations());
    state.counters["scan_ms"] = turns.reference_mean_seconds * 1e3;
    state.counters["coins"] = static_cast<double>(coins);
    state.counters["bytes_peak_x_reply"] = peak_x_reply;
}
} // namespace

BENCHMARK(WalletRpcListTransactionsNewest)->Name("WalletRpc/ListTransactionsNewest")->Unit(benchmark::kMicrosecond);
BENCHMARK(WalletRpcListUnspent)->Name("WalletRpc/ListUnspent")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(9, 1));
