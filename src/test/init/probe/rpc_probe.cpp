// An RpcTestNode answering JSON-RPC, one request per standard-input line, one reply per
// standard-output line, for the Python models in tools/ to check its commands against their own
// reading of the chain.
//
//   rpc_probe [--genesis] [--nopool] [--indexfiles] [-name=value]...
//
// --genesis starts from the genesis block instead of the reference chain; --nopool leaves the
// pool and fee estimator out; the pool takes its options from the node's (-minrelaytxfee,
// -maxmempool, ...); --indexfiles makes (once a build) the reference chain's synced index
// files before the node starts, for probe_coinstatsindex; other words are options set for the
// node (-rpcdoccheck is on unless given). Each request is a JSON-RPC object whose method is a
// table command or one of the probe's own, all named "probe_*":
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
//   probe_indexes [on]     the same with the basic block filter index beside it
//   probe_pay [scripts]    mines a block on the tip whose coinbase pays its reward in equal
//                          parts to the scripts (hex), in order; answers its hash
//   probe_pool_add [specs] makes one transaction per spec and accepts it to the pool, in order;
//                          a spec is {"in": [[ref, n]...], "out": k, "fee": f, "seq": s,
//                          "version": v, "unbroadcast": b}: ref -1 is a fresh confirmed
//                          P2WPKH coin (n unused), otherwise the index of an earlier
//                          transaction of probe_pool_txs; k P2WPKH outputs share the inputs'
//                          value less f; seq, version and unbroadcast are optional (final,
//                          2, false). Answers the txids; a refusal stops with its reason.
//   probe_pool_txs []      the hex of every transaction probe_pool_add put in the pool, in
//                          the order made
//   probe_pool_loaded []   marks the pool's start-up load as tried (savemempool may write)
//   probe_mocktime [t]     sets the node clock to t (0: the system clock); answers the time
//   probe_fee_events [lines]  delivers the lines of fee_answers.h to the node's fee estimator,
//                          in order; answers the raw and smart lines' answers
// The reply is {"result":..,"error":..,"id":..} as the JSON-RPC handler writes it.
#include <test/index/index_fixture.h>
#include <test/init/rpc_index_node.h>
#include <test/init/rpc_test_node.h>
#include <test/node/probe/fee_answers.h>

#include <core_io.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <interfaces/mining.h>
#include <node/mempool_args.h>
#include <node/mempool_persist.h>
#include <util/strencodings.h>
#include <util/time.h>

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
std::vector<fs::path> g_index_files;
constexpr rpc_test::IndexOptions kCoinStatsOnly{.coin_stats = true, .block_filter = false, .synced = true};
std::unique_ptr<rpc_test::NodeIndexes> g_indexes;

/** Starts the indexes of the options from the synced files and syncs them to the tip, or only
 *  stops the running ones. A sync from nothing takes seconds under the sanitizers (a MuHash
 *  inverse a block); the files made once a build leave only blocks mined since to index. */
UniValue StartIndexes(RpcTestNode& node, const UniValue& params, rpc_test::IndexOptions options)
{
    g_indexes.reset();
    if (params.size() == 0 || !params[0].isTrue()) return UniValue{};
    if (g_index_files.empty()) throw JSONRPCError(RPC_ERR_MISC, "the probe was started without --indexfiles");
    g_indexes = std::make_unique<rpc_test::NodeIndexes>(node, options, g_index_files);
    const IndexSummary summary{g_coin_stats_index->GetSummary()};
    if (!summary.synced || summary.best_block_hash != node.Tip()->GetBlockHash()) {
        throw JSONRPCError(RPC_ERR_MISC, "index not synced to the tip");
    }
    return UniValue{};
}
/** What probe_pool_add made: its transactions in order and the confirmed coins not yet used. */
struct PoolFill {
    std::vector<CTransactionRef> txs;
    std::vector<COutPoint> coins;
    size_t next_coin{0};
    bool started{false};
};

PoolFill& Fill()
{
    static PoolFill fill;
    return fill;
}

UniValue PoolAdd(RpcTestNode& node, const UniValue& specs)
{
    if (!node.m_context.mempool) throw JSONRPCError(RPC_ERR_MISC, "no pool");
    PoolFill& fill{Fill()};
    if (!fill.started) {
        fill.coins = node.m_builder.UnspentOfKind(test_chain::OutputKind::P2WPKH);
        fill.started = true;
    }
    UniValue txids(UniValue::VType::Array);
    for (const UniValue& spec : specs.getValues()) {
        std::vector<COutPoint> ins;
        for (const UniValue& in : spec["in"].getValues()) {
            const int ref{in[0].getInt<int>()};
            if (ref < 0) {
                if (fill.next_coin == fill.coins.size()) throw JSONRPCError(RPC_ERR_MISC, "no confirmed coin left");
                ins.push_back(fill.coins[fill.next_coin++]);
            } else {
                if (size_t(ref) >= fill.txs.size()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "no such transaction");
                ins.emplace_back(fill.txs[ref]->GetHash(), in[1].getInt<uint32_t>());
            }
        }
        const UniValue& seq{spec.find_value("seq")};
        const UniValue& version{spec.find_value("version")};
        const test_chain::TxOptions opts{.version = version.isNull() ? 2 : version.getInt<int32_t>(), .lock_time = 0,
                                         .sequence = seq.isNull() ? CTxIn::SEQUENCE_FINAL : seq.getInt<uint32_t>()};
        const CTransactionRef tx{node.m_builder.SpendTo(ins, std::vector<test_chain::OutputKind>(spec["out"].getInt<int>(), test_chain::OutputKind::P2WPKH),
                                                        spec["fee"].getInt<CAmount>(), opts)};
        const MempoolAcceptResult result{node.Chainman().ProcessTransaction(tx)};
        if (result.m_result_type != MempoolAcceptResult::ResultType::VALID) {
            throw JSONRPCError(RPC_ERR_MISC, "refused: " + result.m_state.ToString());
        }
        if (spec.find_value("unbroadcast").isTrue()) node.m_context.mempool->AddUnbroadcastTx(tx->GetHash().ToUint256());
        fill.txs.push_back(tx);
        txids.push_back(tx->GetHash().GetHex());
    }
    node.SyncEvents();
    return txids;
}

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
        {"probe_coinstatsindex", [](RpcTestNode& node, const UniValue& params) -> UniValue { return StartIndexes(node, params, kCoinStatsOnly); }},
        {"probe_indexes", [](RpcTestNode& node, const UniValue& params) -> UniValue { return StartIndexes(node, params, rpc_test::IndexOptions{}); }},
        {"probe_pay", [](RpcTestNode& node, const UniValue& params) -> UniValue {
             std::vector<CScript> scripts;
             for (const UniValue& hex : params[0].getValues()) {
                 const std::vector<unsigned char> bytes{ParseHex(hex.get_str())};
                 scripts.emplace_back(bytes.begin(), bytes.end());
             }
             if (scripts.empty()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "no script to pay");
             // The payouts are made for as many builder outputs and then get the scripts; the
             // builder takes them for its own, but nothing here spends them.
             test_chain::BlockOptions opts;
             opts.coinbase_kinds.assign(scripts.size(), test_chain::OutputKind::P2WPKH);
             opts.alter = [&](CBlock& block) {
                 CMutableTransaction coinbase{*block.vtx[0]};
                 for (size_t i = 0; i < scripts.size(); ++i) coinbase.vout[i].scriptPubKey = scripts[i];
                 block.vtx[0] = MakeTransactionRef(std::move(coinbase));
             };
             node.m_builder.BuildOn(node.Tip()->GetBlockHash());
             const std::shared_ptr<const CBlock> block{node.m_builder.Mine({}, opts)};
             if (!node.Submit(block)) throw JSONRPCError(RPC_ERR_MISC, "block refused");
             node.SyncEvents();
             return block->GetHash().GetHex();
         }},
        {"probe_pool_add", [](RpcTestNode& node, const UniValue& params) -> UniValue { return PoolAdd(node, params[0]); }},
        {"probe_pool_txs", [](RpcTestNode&, const UniValue&) -> UniValue {
             UniValue hexes(UniValue::VType::Array);
             for (const CTransactionRef& tx : Fill().txs) hexes.push_back(EncodeHexTx(*tx));
             return hexes;
         }},
        {"probe_pool_loaded", [](RpcTestNode& node, const UniValue&) -> UniValue {
             if (!node.m_context.mempool) throw JSONRPCError(RPC_ERR_MISC, "no pool");
             node.m_context.mempool->SetLoadTried(true);
             fs::create_directories(node::MempoolPath(gArgs).parent_path());
             return UniValue{};
         }},
        {"probe_mocktime", [](RpcTestNode&, const UniValue& params) -> UniValue {
             SetMockTime(params[0].getInt<int64_t>());
             return GetTime();
         }},
        {"probe_fee_events", [](RpcTestNode& node, const UniValue& params) -> UniValue {
             if (!node.m_context.fee_estimator) throw JSONRPCError(RPC_ERR_MISC, "no fee estimator");
             UniValue answers(UniValue::VType::Array);
             for (const UniValue& line : params[0].getValues()) {
                 std::string answer;
                 if (!fee_answers::Apply(*node.m_context.fee_estimator, line.get_str(), answer)) {
                     throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "unknown event: " + line.get_str());
                 }
                 if (!answer.empty()) answers.push_back(answer);
             }
             return answers;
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
    // Each answer is only written out, as the HTTP server writes it.
    request.write_only = true;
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
    std::string pool_error;
    options.adjust_pool = [&](kernel::MemPoolOptions& opts) {
        if (auto applied{::ApplyArgsManOptions(gArgs, Params(), opts)}; !applied) {
            pool_error = util::ResultErrorString(applied).original;
        }
    };
    RpcTestNode node{options};
    if (!pool_error.empty()) {
        std::fprintf(stderr, "%s\n", pool_error.c_str());
        return 2;
    }
    // The mining commands build their templates and blocks through the node's interface.
    node.m_context.mining = interfaces::MakeMining(node.m_context);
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
