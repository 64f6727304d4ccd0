// An RpcTestNode answering JSON-RPC, one request per standard-input line, one reply per
// standard-output line, for the Python models in tools/ to check its commands against their own
// reading of the chain.
//
//   rpc_probe [--genesis] [--nopool] [--indexfiles] [-name=value]...
//
// --genesis starts from the genesis block instead of the reference chain; --nopool leaves the
// pool and fee estimator out; --indexfiles makes (once a build) the reference chain's synced
// index files before the node starts, for probe_coinstatsindex; other words are options set
// for the node (-rpcdoccheck is on unless given). Each request is a JSON-RPC object whose
// method is a table command or one of the probe's own, all named "probe_*":
//   probe_mine [n]         mines n blocks (default 1) on the tip; answers the new tip's hash
//   probe_fork [h, n]      stores n blocks (default 1) on the active chain's block at height h
//   probe_headers [h, n]   accepts only the headers of n such blocks
// (both answer the new blocks' hashes)
//   probe_shutdown []      whether shutdown was requested; the request is cleared
//   probe_block [n]        mines a block of n transactions (coinbase included) on the tip:
//                          one fans a matured coinbase out, the rest spend one output each;
//                          answers its hash
//   probe_txindex [on]     starts the transaction index and syncs it to the tip, or stops it
//   probe_coinstatsindex [on]  starts the coin statistics index from the synced files of
//                          --indexfiles and syncs it to the tip, or stops it
// The reply is {"result":..,"error":..,"id":..} as the JSON-RPC handler writes it.
#include <test/index/index_fixture.h>
#include <test/init/rpc_index_node.h>
#include <test/init/rpc_test_node.h>

#include <index/txindex.h>
#include <interfaces/chain.h>

#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <univalue/univalue.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {
using rpc_test::RpcNodeOptions;
using rpc_test::RpcTestNode;
using ProbeMethod = std::function<UniValue(RpcTestNode&, const UniValue& params)>;

/** The reference chain's synced index files (empty without --indexfiles) and the coin
 *  statistics index started from them. */
fs::path g_index_files;
constexpr rpc_test::IndexOptions kCoinStatsOnly{.coin_stats = true, .block_filter = false, .synced = true};
std::unique_ptr<rpc_test::NodeIndexes> g_indexes;

int ParamInt(const UniValue& params, size_t pos, int fallback)
{
    return params.size() > pos && !params[pos].isNull() ? params[pos].getInt<int>() : fallback;
}

/** n blocks on the active chain's block at height, stored (or only their headers accepted);
 *  their hashes. The builder goes back to the tip afterwards. */
UniValue Branch(RpcTestNode& node, int height, int n, bool headers_only)
{
    const CBlockIndex* base;
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        base = node.Chainman().ActiveChain()[height];
    }
    if (!base) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "no block at that height");
    node.m_builder.BuildOn(base->GetBlockHash());
    UniValue hashes(UniValue::VType::Array);
    for (int i = 0; i < n; ++i) {
        const std::shared_ptr<const CBlock> block{node.m_builder.Mine()};
        if (headers_only) {
            if (!test_chain::AcceptHeader(node.Chainman(), *block)) throw JSONRPCError(RPC_ERR_MISC, "header refused");
        } else if (!node.Submit(block)) {
            throw JSONRPCError(RPC_ERR_MISC, "block refused");
        }
        hashes.push_back(block->GetHash().GetHex());
    }
    node.SyncEvents();
    node.m_builder.BuildOn(node.Tip()->GetBlockHash());
    return hashes;
}

const std::map<std::string, ProbeMethod>& ProbeMethods()
{
    static const std::map<std::string, ProbeMethod> methods{
        {"probe_mine", [](RpcTestNode& node, const UniValue& params) -> UniValue {
             node.Mine(ParamInt(params, 0, 1));
             return node.Tip()->GetBlockHash().GetHex();
         }},
        {"probe_fork", [](RpcTestNode& node, const UniValue& params) -> UniValue {
             return Branch(node, params[0].getInt<int>(), ParamInt(params, 1, 1), /*headers_only=*/false);
         }},
        {"probe_headers", [](RpcTestNode& node, const UniValue& params) -> UniValue {
             return Branch(node, params[0].getInt<int>(), ParamInt(params, 1, 1), /*headers_only=*/true);
         }},
        {"probe_block", [](RpcTestNode& node, const UniValue& params) -> UniValue {
             const int n{ParamInt(params, 0, 1)};
             if (n < 1) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "a block holds its coinbase");
             const std::shared_ptr<const CBlock> block{rpc_test::MineFilledBlock(node, n)};
             if (!block) throw JSONRPCError(RPC_ERR_MISC, "no block of that many transactions");
             return block->GetHash().GetHex();
         }},
        {"probe_txindex", [](RpcTestNode& node, const UniValue& params) -> UniValue {
             if (g_txindex) {
                 g_txindex->Interrupt();
                 g_txindex->Stop();
                 g_txindex.reset();
             }
             if (params.size() > 0 && params[0].isTrue()) {
                 g_txindex = std::make_unique<TxIndex>(interfaces::MakeChain(node.m_context), 1 << 20, /*f_memory=*/true);
                 if (!g_txindex->Init()) throw JSONRPCError(RPC_ERR_MISC, "index not started");
                 index_test::SyncToEnd(*g_txindex);
             }
             return UniValue{};
         }},
        {"probe_coinstatsindex", [](RpcTestNode& node, const UniValue& params) -> UniValue {
             g_indexes.reset();
             if (params.size() > 0 && params[0].isTrue()) {
                 // A sync from nothing takes seconds under the sanitizers (a MuHash inverse a
                 // block); the files made once a build leave only blocks mined since to index.
                 if (g_index_files.empty()) throw JSONRPCError(RPC_ERR_MISC, "the probe was started without --indexfiles");
                 g_indexes = std::make_unique<rpc_test::NodeIndexes>(node, kCoinStatsOnly, g_index_files);
                 const IndexSummary summary{g_coin_stats_index->GetSummary()};
                 if (!summary.synced || summary.best_block_hash != node.Tip()->GetBlockHash()) {
                     throw JSONRPCError(RPC_ERR_MISC, "index not synced to the tip");
                 }
             }
             return UniValue{};
         }},
        {"probe_shutdown", [](RpcTestNode& node, const UniValue&) -> UniValue {
             const bool requested{bool(node.m_shutdown)};
             if (requested && !node.m_shutdown.reset()) throw JSONRPCError(RPC_ERR_INTERNAL, "shutdown signal not cleared");
             return requested;
         }},
    };
    return methods;
}

UniValue Answer(RpcTestNode& node, const std::string& line)
{
    UniValue value;
    if (!value.read(line)) return JSONRPCReplyObj(NullUniValue, JSONRPCError(RPC_ERR_PARSE, "Parse error"), UniValue{}, JSONRPCVersion::VERSION_1);
    JSONRPCRequest request = node.Request("");
    try {
        request.parse(value);
        if (const auto it = ProbeMethods().find(request.method); it != ProbeMethods().end()) {
            return JSONRPCReplyObj(it->second(node, request.params), NullUniValue, request.id, request.json_version);
        }
        return JSONRPCReplyObj(tableRPC.execute(request), NullUniValue, request.id, request.json_version);
    } catch (const UniValue& error) {
        return JSONRPCReplyObj(NullUniValue, error, request.id, request.json_version);
    } catch (const std::exception& e) {
        return JSONRPCReplyObj(NullUniValue, JSONRPCError(RPC_ERR_MISC, e.what()), request.id, request.json_version);
    }
}
} // namespace

int main(int argc, char** argv)
{
    RpcNodeOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string word{argv[i]};
        if (word == "--genesis") {
            options.reference_chain = false;
        } else if (word == "--indexfiles") {
            // Made while no node lives: the maker is a node of its own.
            g_index_files = rpc_test::SyncedIndexFiles();
        } else if (word == "--nopool") {
            options.mempool = false;
            options.fee_estimator = false;
        } else if (const size_t eq = word.find('='); word.rfind('-', 0) == 0 && eq != std::string::npos) {
            options.args.emplace_back(word.substr(0, eq), word.substr(eq + 1));
        } else if (word.rfind('-', 0) == 0) {
            options.args.emplace_back(word, "1");
        } else {
            std::fprintf(stderr, "unknown argument %s\n", word.c_str());
            return 2;
        }
    }
    RpcTestNode node{options};
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        std::cout << Answer(node, line).write() << '\n' << std::flush;
    }
    g_indexes.reset();
    if (g_txindex) {
        g_txindex->Interrupt();
        g_txindex->Stop();
        g_txindex.reset();
    }
    return 0;
}
