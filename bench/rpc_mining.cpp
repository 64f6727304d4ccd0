// The mining commands against the work they cannot avoid: a template rebuilt over a pool of
// 5,000 P2WPKH transactions in chains of five, with the writing of its JSON text, against a bare
// HTTP server sending as many bytes (x_send_bytes), beside building the block and hexing each
// of its transactions (x_create_and_hex), and the nonce grinding of generation against a bare
// loop of hash and check.
#include "http_send.h"
#include "rpc_pool_node.h"

#include <consensus/merkle.h>
#include <core_io.h>
#include <interfaces/mining.h>
#include <node/miner.h>
#include <pow.h>
#include <rpc/mining.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

void RpcGetBlockTemplate(benchmark::State& state)
{
    constexpr int CHAIN{5};
    const int chains{BenchSize(1'000, 20)};
    RpcPoolNode fixture{chains};
    rpc_test::RpcTestNode& node{fixture.Node()};
    node.m_context.mining = interfaces::MakeMining(node.m_context);
    interfaces::Mining& miner{*node.m_context.mining};
    for (int c = 0; c < chains; ++c) {
        COutPoint prev{fixture.Coins()[c]};
        for (int i = 0; i < CHAIN; ++i) {
            const CTransactionRef tx{fixture.Spend(prev, 200 + (c * CHAIN + i) % 997 * 3)};
            fixture.Accept(tx);
            prev = COutPoint{tx->GetHash(), 0};
        }
    }
    const size_t pooled{fixture.Pool().size()};
    if (pooled != size_t(chains) * CHAIN) std::abort();
    UniValue request{UniValue::VType::Object};
    UniValue rules{UniValue::VType::Array};
    rules.push_back("segwit");
    request.pushKV("rules", rules);
    UniValue params{UniValue::VType::Array};
    params.push_back(request);

    const auto rpc = [&] {
        // The cache would answer a second call on the same tip and pool.
        ClearBlockTemplateCache();
        const UniValue made{node.Call("getblocktemplate", params)};
        if (made["transactions"].size() != pooled) std::abort();
        benchmark::DoNotOptimize(made);
    };
    const auto bare = [&] {
        const std::unique_ptr<node::CBlockTemplate> made{miner.createNewBlock(CScript{} << OP_TRUE)};
        std::vector<std::string> hexes;
        hexes.reserve(made->block.vtx.size());
        for (const CTransactionRef& tx : made->block.vtx) hexes.push_back(EncodeHexTx(*tx));
        if (hexes.size() != pooled + 1) std::abort();
        benchmark::DoNotOptimize(hexes);
    };
    rpc();
    bare();
    state.counters["x_create_and_hex"] = IterationRatio(state, rpc, bare);
    state.counters["x_send_bytes"] = bench_http::SendBytesRatio([&] {
        ClearBlockTemplateCache();
        return node.Call("getblocktemplate", params).write();
    });
    ClearBlockTemplateCache();
    state.counters["transactions"] = double(pooled);
}

void RpcMineBlockTries(benchmark::State& state)
{
    const uint64_t budget{BenchSize<uint64_t>(1'000'000, 1'000)};
    rpc_test::RpcTestNode node{rpc_test::RpcNodeOptions::Genesis(/*with_pool=*/false)};
    const std::unique_ptr<interfaces::Mining> miner{interfaces::MakeMining(node.m_context)};
    const Consensus::Params& consensus{node.Params().GetConsensus()};
    // A target of about 2^200, which no nonce of the budget meets.
    constexpr uint32_t BITS{0x1a00ffff};
    CBlock block;
    block.nVersion = 4;
    block.hashPrevBlock = node.Tip()->GetBlockHash();
    block.nTime = node.Tip()->GetBlockTime() + 600;
    block.nBits = BITS;
    block.vtx.push_back(node.Params().GenesisBlock().vtx.at(0));

    const auto rpc = [&] {
        CBlock copy{block};
        uint64_t tries{budget};
        std::shared_ptr<const CBlock> found;
        if (mineBlock(node.Chainman(), *miner, std::move(copy), tries, found, /*process_new_block=*/false) || tries != 0) std::abort();
    };
    const auto bare = [&] {
        CBlockHeader header{block.GetBlockHeader()};
        header.hashMerkleRoot = BlockMerkleRoot(block);
        bool met{false};
        for (uint64_t i = 0; i < budget; ++i, ++header.nNonce) met |= CheckProofOfWork(header.GetHash(), header.nBits, consensus);
        if (met) std::abort();
    };
    state.counters["x_hash_and_check"] = IterationRatio(state, rpc, bare);
    state.counters["tries"] = double(budget);
}

} // namespace

BENCHMARK(RpcGetBlockTemplate)->Name("Rpc/GetBlockTemplate")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(10, 1));
BENCHMARK(RpcMineBlockTries)->Name("Rpc/MineBlockTries")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));
