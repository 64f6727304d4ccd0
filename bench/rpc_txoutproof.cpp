// gettxoutproof of every id of a 2,000-transaction block and verifytxoutproof of the answer,
// through the table, against the bare work: the ids parsed, the block read, the merkle block
// built, serialised and hexed, then unhexed, read back, its matches extracted and hexed.
#include "timing.h"

#include <merkleblock.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/txoutproof.h>
#include <rpc/util.h>
#include <streams.h>
#include <test/init/rpc_test_node.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {
using rpc_test::RpcNodeOptions;
using rpc_test::RpcTestNode;

void RpcTxoutProofRoundTrip(benchmark::State& state)
{
    // As a node runs: its answers are not checked against their documentation.
    RpcNodeOptions options{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    options.args = {{"-rpcdoccheck", "0"}};
    RpcTestNode node{options};
    node.Mine(101);
    const std::shared_ptr<const CBlock> block{rpc_test::MineFilledBlock(node, BenchSize(2000, 20))};
    if (!block) std::abort();
    const CBlockIndex* index{node.Tip()};
    UniValue ids{UniValue::VType::Array};
    for (const CTransactionRef& tx : block->vtx) ids.push_back(tx->GetHash().GetHex());
    UniValue get_params{UniValue::VType::Array};
    get_params.push_back(ids);
    get_params.push_back(block->GetHash().GetHex());

    // The request is made once, as a server parses it once: copying the 2,000 ids for every call
    // would time the harness, not the command.
    const JSONRPCRequest get_request{node.Request("gettxoutproof", get_params)};
    const auto rpc = [&] {
        UniValue verify_params{UniValue::VType::Array};
        verify_params.push_back(tableRPC.execute(get_request));
        const UniValue matched{node.Call("verifytxoutproof", std::move(verify_params))};
        if (matched.size() != block->vtx.size()) std::abort();
        benchmark::DoNotOptimize(matched);
    };
    const auto bare = [&] {
        std::set<Txid> wanted;
        for (size_t i = 0; i < ids.size(); ++i) wanted.insert(Txid::FromUint256(ParseHashV(ids[i], "txid")));
        CBlock read;
        if (!node.Chainman().m_blockman.ReadBlockFromDisk(read, *index)) std::abort();
        DataStream out;
        out << CMerkleBlock{read, wanted};
        const std::string hex{HexStr(out)};
        const std::vector<unsigned char> bytes{ParseHex(hex)};
        CMerkleBlock back;
        SpanReader{bytes} >> back;
        std::vector<uint256> matches;
        std::vector<unsigned int> positions;
        if (back.txn.ExtractMatches(matches, positions) != back.header.hashMerkleRoot) std::abort();
        std::vector<std::string> texts;
        for (const uint256& hash : matches) texts.push_back(hash.GetHex());
        benchmark::DoNotOptimize(texts);
    };
    for (auto _ : state) rpc();
    state.SetItemsProcessed(int64_t(state.iterations()) * block->vtx.size());
    const double t_rpc{BestThreadSeconds(rpc)};
    const double t_bare{BestThreadSeconds(bare)};
    state.counters["ms_round_trip"] = t_rpc * 1e3;
    state.counters["x_bare_work"] = t_rpc / t_bare;
}

} // namespace

BENCHMARK(RpcTxoutProofRoundTrip)->Name("RPC/TxoutProofRoundTrip")->Unit(benchmark::kMillisecond);
