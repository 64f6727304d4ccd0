// The blockchain commands on a node over the reference chain, with -rpcdoccheck on: the table,
// the error rows of each command group, the block waits, the chain reports, the validity
// overrides, pruning, verification and gettxout with and without the pool. What a reading of
// the raw blocks must agree with is checked by tools/rpc_chain_model.py.
#include <test/init/init_test_util.h>
#include <test/init/rpc_answer_util.h>
#include <test/init/rpc_test_node.h>
#include <test/init/stored_block.h>
#include <test/script/varied_tx.h>
#include <test/util/log_capture.h>

#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <httprpc.h>
#include <node/warnings.h>
#include <rpc/blockchain.h>
#include <rpc/server.h>
#include <util/check.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace rpc_blockchain_tests {
using rpc_test::Answer;
using rpc_test::Err;
using rpc_test::Json;
using rpc_test::RpcNodeOptions;
using rpc_test::RpcTestNode;

using rpc_test::Quoted;

const std::vector<std::string> kBlockchain{"dumptxoutset", "getbestblockhash", "getblock", "getblockchaininfo", "getblockcount", "getblockfilter", "getblockfrompeer", "getblockhash",
                                           "getblockheader", "getblockstats", "getchainstates", "getchaintips", "getchaintxstats", "getdeploymentinfo",
                                           "getdifficulty", "gettxout", "gettxoutsetinfo", "loadtxoutset", "preciousblock", "pruneblockchain", "scanblocks", "scantxoutset",
                                           "verifychain"};
const std::vector<std::string> kHidden{"invalidateblock", "reconsiderblock", "syncwithvalidationinterfacequeue", "waitforblock",
                                       "waitforblockheight", "waitfornewblock"};

// The listing shows the blockchain commands under their heading and none of the hidden six,
// whose help is still shown by name; each hidden one is callable.
TEST(RpcBlockchainTable, ListingHelpAndHiddenCommands)
{
    const RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    CRPCTable table;
    RegisterBlockchainRPCCommands(table);
    std::vector<std::string> names{table.listCommands()};
    std::vector<std::string> all{kBlockchain};
    all.insert(all.end(), kHidden.begin(), kHidden.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(names, all);

    const std::string listing{node.Call("help").get_str()};
    // Other tables add their own commands to the heading: these lines are in it, in order.
    const size_t heading{listing.find("== Blockchain ==\n")};
    ASSERT_NE(heading, std::string::npos) << listing;
    const std::string section{listing.substr(heading, listing.find("\n\n", heading) - heading + 1)};
    size_t at{0};
    for (const std::string& name : kBlockchain) {
        const std::string line{node.Call("help", Json("[\"" + name + "\"]")).get_str()};
        at = section.find("\n" + line.substr(0, line.find('\n')) + "\n", at);
        ASSERT_NE(at, std::string::npos) << name << "\n" << section;
    }
    for (const std::string& name : kHidden) {
        EXPECT_EQ(listing.find("\n" + name), std::string::npos) << name;
        EXPECT_EQ(node.Call("help", Json("[\"" + name + "\"]")).get_str().rfind(name, 0), 0u) << name;
    }
    EXPECT_EQ(Answer(node, "reconsiderblock", "[" + Quoted(node.Tip()->GetBlockHash().GetHex()) + "]"), "null");
    EXPECT_EQ(Answer(node, "syncwithvalidationinterfacequeue", "[]"), "null");
}

// The server's state is once per process: started in a child of its own.
TEST(RpcBlockchainTable, RegisteringWhileTheServerRunsFailsTheCheck)
{
    const init_test::ChildResult child = init_test::RunInChild([](int) {
        StartRPC();
        CRPCTable table;
        std::string report;
        try {
            RegisterBlockchainRPCCommands(table);
            report = "registered";
        } catch (const NonFatalCheckError& e) {
            report = std::string{e.what()}.find("!IsRPCRunning()") != std::string::npos ? "refused" : e.what();
        }
        InterruptRPC();
        StopRPC();
        return report;
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.report, "refused");
}

/** A node over the reference chain, a 12-block fork from 300 (stored, less work) and a
 *  header known without its block. */
class ChainRpc : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_builder.BuildOn(HashAt(300));
        for (int i = 0; i < 12; ++i) {
            m_fork.push_back(m_builder.Mine());
            ASSERT_TRUE(m_node.Submit(m_fork.back()));
        }
        m_header_only = m_builder.Mine();
        ASSERT_TRUE(test_chain::AcceptHeader(m_node.Chainman(), *m_header_only));
        m_node.SyncEvents();
    }
    uint256 HashAt(int height) const
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return m_node.Chainman().ActiveChain()[height]->GetBlockHash();
    }
    std::string Hash(int height) const { return HashAt(height).GetHex(); }
    std::string Ask(const std::string& method, const std::string& params) const { return Answer(m_node, method, params); }

    RpcTestNode m_node;
    test_chain::TestChainBuilder m_builder{m_node.m_builder};
    std::vector<std::shared_ptr<const CBlock>> m_fork;
    std::shared_ptr<const CBlock> m_header_only;
};

struct ErrorRow {
    std::string method;
    std::string params;
    std::string answer;
};

const std::string kHash63(63, 'a');
const std::string kHash65(65, 'a');
const std::string kNonHex{std::string(63, 'a') + "g"};
const std::string kUnknown(64, 'a');

std::string LengthError(const std::string& name, const std::string& given)
{
    return Err(-8, strprintf("%s must be of length %d (not %d, for '%s')", name, 64, given.size(), given));
}
std::string HexError(const std::string& name, const std::string& given)
{
    return Err(-8, strprintf("%s must be hexadecimal string (not '%s')", name, given));
}
std::string WrongType(int position, const std::string& name, const std::string& got, const std::string& want)
{
    return Err(-3, strprintf("Wrong type passed:\n{\n    \"Position %d (%s)\": \"JSON value of type %s is not of expected type %s\"\n}",
                             position, name, got, want));
}

const std::string kRange{Err(-1, "JSON integer out of range")};
const std::string kNotFound{Err(-5, "Block not found")};

TEST_F(ChainRpc, ErrorRowsOfEachCommandGroup)
{
    const std::string fork_hash{Quoted(m_fork.back()->GetHash().GetHex())};
    const std::string header_hash{Quoted(m_header_only->GetHash().GetHex())};
    const std::vector<ErrorRow> rows{
        // Hash arguments, by the name each command parses them under.
        {"getblock", "[" + Quoted(kHash63) + "]", LengthError("blockhash", kHash63)},
        {"getblock", "[" + Quoted(kHash65) + "]", LengthError("blockhash", kHash65)},
        {"getblock", "[" + Quoted(kNonHex) + "]", HexError("blockhash", kNonHex)},
        {"getblock", "[" + Quoted(kUnknown) + "]", kNotFound},
        {"getblockheader", "[" + Quoted(kHash63) + "]", LengthError("hash", kHash63)},
        {"getblockheader", "[" + Quoted(kUnknown) + "]", kNotFound},
        {"getdeploymentinfo", "[" + Quoted(kHash65) + "]", LengthError("blockhash", kHash65)},
        {"getdeploymentinfo", "[" + Quoted(kUnknown) + "]", kNotFound},
        {"preciousblock", "[" + Quoted(kUnknown) + "]", kNotFound},
        {"invalidateblock", "[" + Quoted(kUnknown) + "]", kNotFound},
        {"reconsiderblock", "[" + Quoted(kNonHex) + "]", HexError("blockhash", kNonHex)},
        {"waitforblock", "[" + Quoted(kHash63) + "]", LengthError("blockhash", kHash63)},
        {"gettxout", "[" + Quoted(kHash63) + ",0]", LengthError("txid", kHash63)},
        // Heights and the hash-or-height helper.
        {"getblockhash", "[-1]", Err(-8, "Block height out of range")},
        {"getblockhash", "[321]", Err(-8, "Block height out of range")},
        {"getblockhash", "[1.5]", kRange},
        {"getblockhash", "[4294967296]", kRange},
        {"getblockhash", "[\"1\"]", WrongType(1, "height", "string", "number")},
        {"getblockstats", "[-1]", Err(-8, "Target block height -1 is negative")},
        {"getblockstats", "[321]", Err(-8, "Target block height 321 after current tip 320")},
        {"getblockstats", "[1.5]", kRange},
        {"getblockstats", "[4294967296]", kRange},
        {"getblockstats", "[\"100\"]", LengthError("hash_or_height", "100")},
        {"getblockstats", "[" + Quoted(kUnknown) + "]", kNotFound},
        {"getblockstats", "[100,[\"height\",\"foo\"]]", Err(-8, "Invalid selected statistic 'foo'")},
        {"getblockstats", "[100,[\"zzz\",\"aaa\"]]", Err(-8, "Invalid selected statistic 'aaa'")},
        {"getblockstats", "[100,[1]]", Err(-3, "JSON value of type number is not of expected type string")},
        {"getblockstats", "[100,\"height\"]", WrongType(2, "stats", "string", "array")},
        // getblock's verbosity: numbers and booleans, nothing else.
        {"getblock", "[" + Quoted(Hash(5)) + ",\"2\"]", Err(-3, "JSON value of type string is not of expected type number")},
        {"getblock", "[" + Quoted(Hash(5)) + ",1.5]", kRange},
        {"getblock", "[" + header_hash + "]", Err(-1, "Block not found on disk")},
        // The window of getchaintxstats.
        {"getchaintxstats", "[-1]", Err(-8, "Invalid block count: should be between 0 and the block's height - 1")},
        {"getchaintxstats", "[320]", Err(-8, "Invalid block count: should be between 0 and the block's height - 1")},
        {"getchaintxstats", "[1.5]", kRange},
        {"getchaintxstats", "[1," + fork_hash + "]", Err(-8, "Block is not in main chain")},
        {"getchaintxstats", "[1," + Quoted(kUnknown) + "]", kNotFound},
        {"getchaintxstats", "[0," + Quoted(Hash(0)) + "]",
         R"({"time":)" + std::to_string(m_node.m_builder.Genesis().nTime) + R"(,"txcount":1,"window_final_block_hash":)" + Quoted(Hash(0)) +
             R"(,"window_final_block_height":0,"window_block_count":0})"},
        // Output indexes are unsigned 32-bit numbers.
        {"gettxout", "[" + Quoted(kUnknown) + ",4294967295]", "null"},
        {"gettxout", "[" + Quoted(kUnknown) + ",4294967296]", kRange},
        {"gettxout", "[" + Quoted(kUnknown) + ",-1]", kRange},
        // Not a pruning node: refused whatever the height.
        {"pruneblockchain", "[-5]", Err(-1, "Cannot prune blocks because node is not in prune mode.")},
        {"pruneblockchain", "[100]", Err(-1, "Cannot prune blocks because node is not in prune mode.")},
        {"waitfornewblock", "[1.5]", kRange},
    };
    for (const ErrorRow& row : rows) {
        EXPECT_EQ(Ask(row.method, row.params), row.answer) << row.method << " " << row.params;
    }
}

// getblock's verbosity: a boolean or a number, -1 is hex, 4 the most detail; the header of a
// block that never came still answers.
TEST_F(ChainRpc, VerbosityFormsAndHeaderOnlyBlocks)
{
    const std::string hash{Quoted(Hash(250))};
    const std::string hex{Ask("getblock", "[" + hash + ",0]")};
    EXPECT_EQ(Ask("getblock", "[" + hash + ",false]"), hex);
    EXPECT_EQ(Ask("getblock", "[" + hash + ",-1]"), hex);
    EXPECT_EQ(Ask("getblock", "[" + hash + ",true]"), Ask("getblock", "[" + hash + "]"));
    EXPECT_EQ(Ask("getblock", "[" + hash + ",4]"), Ask("getblock", "[" + hash + ",3]"));
    EXPECT_NE(Ask("getblock", "[" + hash + ",3]"), Ask("getblock", "[" + hash + ",2]"));
    EXPECT_EQ(Ask("getblockheader", "[" + hash + ",false]"), Quoted(Json(hex).get_str().substr(0, 160)));

    const UniValue header{m_node.Call("getblockheader", Json("[" + Quoted(m_header_only->GetHash().GetHex()) + "]"))};
    EXPECT_EQ(header["confirmations"].getInt<int>(), -1);
    EXPECT_EQ(header["height"].getInt<int>(), 313);
    EXPECT_EQ(header["previousblockhash"].get_str(), m_fork.back()->GetHash().GetHex());
    EXPECT_TRUE(header["nextblockhash"].isNull());
    // Genesis: no parent, its own time as median.
    const UniValue genesis{m_node.Call("getblockheader", Json("[" + Quoted(Hash(0)) + "]"))};
    EXPECT_TRUE(genesis["previousblockhash"].isNull());
    EXPECT_EQ(genesis["mediantime"].getInt<int64_t>(), genesis["time"].getInt<int64_t>());
    EXPECT_EQ(genesis["confirmations"].getInt<int>(), 321);
}

// A caller that only writes the answer (the HTTP server) gets the transactions written ahead,
// and the same text to the byte; one that reads it gets the whole tree.
TEST_F(ChainRpc, WriteOnlyAnswerIsTheTreeWritten)
{
    for (const int height : {0, 1, 150, 320}) {
        for (const int verbosity : {1, 2, 3}) {
            const UniValue params{Json("[" + Quoted(Hash(height)) + "," + std::to_string(verbosity) + "]")};
            const UniValue tree{m_node.Call("getblock", params)};
            JSONRPCRequest request{m_node.Request("getblock", params)};
            request.write_only = true;
            const UniValue written{tableRPC.execute(request)};
            EXPECT_EQ(written.write(), tree.write()) << height << " " << verbosity;
            EXPECT_EQ(written.write(2), tree.write(2)) << height << " " << verbosity;
            EXPECT_EQ(written["tx"].isWritten(), verbosity > 1) << height << " " << verbosity;
            EXPECT_FALSE(tree["tx"].isWritten());
            EXPECT_EQ(tree["tx"].size(), tree["nTx"].getInt<size_t>());
        }
    }
}

/** A block beside genesis whose transactions take every kind of script the replies render,
 *  spending coins of every kind, with its undo data. */
class VariedBlockRpc : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_block.vtx.push_back(MakeTransactionRef(tx_variety::Coinbase()));
        const CTransaction spend{tx_variety::Spend()};
        m_undo.vtxundo.push_back(tx_variety::SpentCoins(spend));
        m_block.vtx.push_back(MakeTransactionRef(spend));
        // One without witness data, with pushes of bytes that are quotes and escapes as text.
        CMutableTransaction plain;
        plain.vin.emplace_back(Txid::FromUint256(uint256{0x31}), 4, CScript() << std::vector<unsigned char>{'"', '\\', '\n', 0x7f});
        plain.vout.emplace_back(MAX_MONEY / 100, CScript() << OP_RETURN << std::vector<unsigned char>(300, '\\'));
        m_undo.vtxundo.push_back(tx_variety::SpentCoins(CTransaction{plain}));
        m_block.vtx.push_back(MakeTransactionRef(std::move(plain)));
        m_index = test_chain::StoreBesideGenesis(m_node.Chainman().m_blockman, m_node.Params(), m_block, m_undo);
    }

    UniValue Params(int verbosity) const
    {
        UniValue params{UniValue::VType::Array};
        params.push_back(m_index->GetBlockHash().GetHex());
        params.push_back(verbosity);
        return params;
    }
    /** The result's text as the HTTP server writes it. */
    std::string Written(int verbosity) const
    {
        JSONRPCRequest request{m_node.Request("getblock", Params(verbosity))};
        request.write_only = true;
        return tableRPC.execute(request).write();
    }

    RpcTestNode m_node{[] {
        RpcNodeOptions options{RpcNodeOptions::Genesis(/*with_pool=*/false)};
        options.args = {{"-rpcdoccheck", "0"}};
        return options;
    }()};
    CBlock m_block;
    CBlockUndo m_undo;
    const CBlockIndex* m_index{nullptr};
};

// The verbose replies to the byte as they were when the node built each one as a value tree,
// and the written reply the same as the tree's text: a change to any member (sizes, hashes,
// amounts, hex, assembly, descriptors, addresses, escapes, order) shows.
TEST_F(VariedBlockRpc, VerboseRepliesStayAsTheyWere)
{
    std::string all;
    for (const int verbosity : {1, 2, 3}) {
        const std::string written{Written(verbosity)};
        const UniValue tree{m_node.Call("getblock", Params(verbosity))};
        EXPECT_EQ(written, tree.write()) << verbosity;
        // And so is the body the JSON-RPC server hands its connection, in pieces.
        JSONRPCRequest request{m_node.Request("getblock")};
        const JSONRPCHTTPReply reply{ExecuteJSONRPCBody(request, R"({"method":"getblock","params":)" + Params(verbosity).write() + R"(,"id":1})")};
        EXPECT_EQ(reply.Text(), R"({"result":)" + written + R"(,"error":null,"id":1})" "\n") << verbosity;
        all += written;
        all += '\n';
    }
    unsigned char digest[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(reinterpret_cast<const unsigned char*>(all.data()), all.size()).Finalize(digest);
    EXPECT_EQ(HexStr(digest), "cf869ea843a93904f387dbda7e5edbd0bdd7a9564162dc0ba2bc9cb17fb56b70") << all;
}

// The tip queries agree with one another.
TEST_F(ChainRpc, TipQueries)
{
    EXPECT_EQ(Ask("getblockcount", "[]"), "320");
    EXPECT_EQ(Ask("getbestblockhash", "[]"), Quoted(Hash(320)));
    EXPECT_EQ(Ask("getblockhash", "[320]"), Quoted(Hash(320)));
    EXPECT_EQ(Ask("getblockhash", "[0]"), Quoted(m_node.m_builder.Genesis().GetHash().GetHex()));
    EXPECT_DOUBLE_EQ(m_node.Call("getdifficulty").get_real(), GetDifficulty(*m_node.Tip()));
}

/** The calls of a method that the server lists as running. */
size_t Running(const RpcTestNode& node, const std::string& method)
{
    const UniValue active{node.Call("getrpcinfo")["active_commands"]};
    size_t n{0};
    for (size_t i = 0; i < active.size(); ++i) n += active[i]["method"].get_str() == method;
    return n;
}

/** Runs a wait on a thread of its own, returned once the server lists it as running; its
 *  answer once it returns. */
std::future<std::string> Waiting(const RpcTestNode& node, const std::string& method, const std::string& params)
{
    const size_t before{Running(node, method)};
    std::future<std::string> answer{std::async(std::launch::async, [&node, method, params] { return Answer(node, method, params); })};
    while (Running(node, method) == before && answer.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
        std::this_thread::yield();
    }
    return answer;
}

/** Mines and announces blocks until the wait returns: one is enough unless the wait began
 *  after the first; its answer. */
std::string MineUntilAnswered(RpcTestNode& node, std::future<std::string>& wait)
{
    do {
        node.Mine(1);
        RPCNotifyBlockChange(node.Tip());
    } while (wait.wait_for(std::chrono::milliseconds{50}) != std::future_status::ready);
    return wait.get();
}

std::string Latest(const CBlockIndex& index)
{
    return R"({"hash":")" + index.GetBlockHash().GetHex() + R"(","height":)" + std::to_string(index.nHeight) + "}";
}

// The waits, in a process of their own as they need the server running and one test stops it.
// Each condition is tested before waiting, so no outcome depends on timing.
TEST(RpcBlockWaits, EachWaitEndsOnItsConditionTimeoutOrStop)
{
    const init_test::ChildResult child = init_test::RunInChild([](int) -> std::string {
        std::string report;
        const auto expect = [&](const std::string& what, const std::string& got, const std::string& want) {
            if (got != want) report += what + ": got " + got + ", want " + want + "\n";
        };
        RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
        StartRPC();
        node.Mine(3);
        RPCNotifyBlockChange(node.Tip());
        const CBlockIndex& at3{*node.Tip()};

        // A negative timeout returns at once with the current block, whatever the condition.
        expect("negative newblock", Answer(node, "waitfornewblock", "[-1]"), Latest(at3));
        expect("negative height", Answer(node, "waitforblockheight", "[100,-1]"), Latest(at3));
        // Met conditions return at once.
        expect("tip hash", Answer(node, "waitforblock", "[" + Quoted(at3.GetBlockHash().GetHex()) + "]"), Latest(at3));
        expect("reached height", Answer(node, "waitforblockheight", "[2]"), Latest(at3));

        // Timeout 0 waits for a block mined after the call.
        std::future<std::string> newblock{Waiting(node, "waitfornewblock", "[0]")};
        const std::string answered{MineUntilAnswered(node, newblock)};
        expect("new block", answered, Latest(*node.Tip()));
        std::future<std::string> height6{Waiting(node, "waitforblockheight", "[6]")};
        while (node.Tip()->nHeight < 6) {
            expect("height 6 early", height6.wait_for(std::chrono::seconds{0}) == std::future_status::ready ? "ready" : "waiting", "waiting");
            node.Mine(1);
            RPCNotifyBlockChange(node.Tip());
        }
        expect("height 6", height6.get(), Latest(*node.Tip()));

        // A block of the same height on another branch ends waitfornewblock: the hash differs.
        const CBlockIndex& tip6{*node.Tip()};
        if (tip6.nHeight < 6) report += "tip below 6\n";
        // The wait may read its starting block only after the first sibling is announced, so
        // siblings are announced until it answers: with one of them.
        std::future<std::string> reorg{Waiting(node, "waitfornewblock", "[0]")};
        std::set<std::string> siblings;
        for (uint8_t extra{1}; reorg.wait_for(std::chrono::milliseconds{extra == 1 ? 0 : 50}) != std::future_status::ready && extra != 0; ++extra) {
            node.m_builder.BuildOn(tip6.pprev->GetBlockHash());
            const auto sibling{node.m_builder.Mine({}, [extra] {
                test_chain::BlockOptions o;
                o.coinbase_extra = {extra};
                return o;
            }())};
            if (!node.Submit(sibling)) report += "sibling refused\n";
            CBlockIndex* sibling_index;
            {
                std::lock_guard<RecursiveMutex> lock{cs_main};
                sibling_index = node.Chainman().m_blockman.LookupBlockIndex(sibling->GetHash());
            }
            siblings.insert(Latest(*sibling_index));
            RPCNotifyBlockChange(sibling_index);
        }
        const std::string same_height{reorg.get()};
        if (!siblings.count(same_height)) report += "same height: got " + same_height + ", not a sibling\n";
        RPCNotifyBlockChange(&tip6);

        // A buried block is never the latest: the wait runs into its timeout and returns the tip.
        expect("buried", Answer(node, "waitforblock", "[" + Quoted(at3.GetBlockHash().GetHex()) + ",1]"), Latest(tip6));

        // Interrupting the server, then a null announcement, ends every pending wait.
        std::vector<std::future<std::string>> pending;
        pending.push_back(Waiting(node, "waitfornewblock", "[]"));
        pending.push_back(Waiting(node, "waitforblockheight", "[1000]"));
        pending.push_back(Waiting(node, "waitforblock", "[" + Quoted(std::string(64, 'b')) + "]"));
        RPCNotifyBlockChange(nullptr);
        InterruptRPC();
        RPCNotifyBlockChange(nullptr);
        for (auto& wait : pending) expect("stopped", wait.get(), Latest(tip6));
        StopRPC();

        // syncwithvalidationinterfacequeue returns after a callback queued before it ran.
        std::atomic<bool> ran{false};
        node.m_context.validation_signals->CallFunctionInValidationInterfaceQueue([&] { ran = true; });
        expect("sync", Answer(node, "syncwithvalidationinterfacequeue", "[]"), "null");
        expect("callback ran", ran ? "true" : "false", "true");
        return report;
    });
    EXPECT_TRUE(child.exited) << child.signal;
    // A sanitizer's report ends the child with a status of its own.
    EXPECT_EQ(child.code, 0);
    EXPECT_EQ(child.report, "");
}

// invalidateblock moves the tip to the parent, reconsiderblock of a descendant brings it back,
// preciousblock switches between tips of equal work.
TEST_F(ChainRpc, ValidityOverrides)
{
    const std::string tip{Hash(320)};
    // Invalidating the tip moves it to the parent; mid-chain, the fork from 300 has more work.
    EXPECT_EQ(Ask("invalidateblock", "[" + Quoted(tip) + "]"), "null");
    EXPECT_EQ(Ask("getbestblockhash", "[]"), Quoted(Hash(319)));
    EXPECT_EQ(Ask("getblockcount", "[]"), "319");
    EXPECT_EQ(Ask("invalidateblock", "[" + Quoted(Hash(310)) + "]"), "null");
    EXPECT_EQ(Ask("getbestblockhash", "[]"), Quoted(m_fork.back()->GetHash().GetHex()));
    const UniValue tips{m_node.Call("getchaintips")};
    bool old_tip_invalid{false};
    for (size_t i = 0; i < tips.size(); ++i) {
        old_tip_invalid |= tips[i]["hash"].get_str() == tip && tips[i]["status"].get_str() == "invalid";
    }
    EXPECT_TRUE(old_tip_invalid) << tips.write();
    EXPECT_EQ(Ask("getblockcount", "[]"), "312");

    EXPECT_EQ(Ask("reconsiderblock", "[" + Quoted(tip) + "]"), "null");
    EXPECT_EQ(Ask("getbestblockhash", "[]"), Quoted(tip));
    // The genesis block cannot be invalidated: nothing changes.
    EXPECT_EQ(Ask("invalidateblock", "[" + Quoted(Hash(0)) + "]"), "null");
    EXPECT_EQ(Ask("getbestblockhash", "[]"), Quoted(tip));

    // A sibling of the tip has equal work: precious makes it the tip, and back.
    test_chain::TestChainBuilder builder{m_node.m_builder};
    builder.BuildOn(HashAt(319));
    test_chain::BlockOptions other;
    other.coinbase_extra = {0x07};
    const auto sibling{builder.Mine({}, other)};
    ASSERT_TRUE(m_node.Submit(sibling));
    EXPECT_EQ(Ask("getbestblockhash", "[]"), Quoted(tip));
    EXPECT_EQ(Ask("preciousblock", "[" + Quoted(sibling->GetHash().GetHex()) + "]"), "null");
    EXPECT_EQ(Ask("getbestblockhash", "[]"), Quoted(sibling->GetHash().GetHex()));
    EXPECT_EQ(Ask("preciousblock", "[" + Quoted(tip) + "]"), "null");
    EXPECT_EQ(Ask("getbestblockhash", "[]"), Quoted(tip));
    // Less work than the tip: nothing changes.
    EXPECT_EQ(Ask("preciousblock", "[" + Quoted(m_fork.back()->GetHash().GetHex()) + "]"), "null");
    EXPECT_EQ(Ask("getbestblockhash", "[]"), Quoted(tip));
}

// verifychain: the default, levels and depths out of range, and a flipped block byte.
TEST_F(ChainRpc, VerifyChain)
{
    EXPECT_EQ(Ask("verifychain", "[]"), "true");
    {
        // Out-of-range levels and depths are bounded, not refused: the whole of a short chain.
        RpcTestNode small{RpcNodeOptions::Genesis(/*with_pool=*/false)};
        EXPECT_EQ(Answer(small, "verifychain", "[]"), "true");
        small.Mine(20);
        EXPECT_EQ(Answer(small, "verifychain", "[9,0]"), "true");
        EXPECT_EQ(Answer(small, "verifychain", "[-1,-5]"), "true");
        EXPECT_EQ(Answer(small, "verifychain", "[1.5]"), kRange);
    }
    FlatFilePos pos;
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_node.ActiveChainstate().ForceFlushStateToDisk();
        pos = m_node.Tip()->GetDataPos();
    }
    const fs::path file{m_node.DataDir() / "blocks" / strprintf("blk%05u.dat", pos.nFile)};
    std::fstream stream(fs::PathToString(file), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(stream.is_open());
    // A byte of the tip block's coinbase, past its header.
    stream.seekg(pos.nPos + 100);
    char c{0};
    stream.read(&c, 1);
    c ^= 0x01;
    stream.seekp(pos.nPos + 100);
    stream.write(&c, 1);
    stream.close();
    EXPECT_EQ(Ask("verifychain", "[]"), "false");
}

// gettxout through the pool: a pool output, a confirmed output the pool spends, and no pool.
TEST_F(ChainRpc, TxOutThroughThePool)
{
    // A confirmed output of the builder's model.
    const auto& model{m_node.m_builder.Model()};
    COutPoint spent;
    for (const auto& [out, coin] : model) {
        if (!coin.coin.fCoinBase && coin.kind == test_chain::OutputKind::P2WPKH) {
            spent = out;
            break;
        }
    }
    ASSERT_FALSE(spent.IsNull());
    const CTransactionRef tx{m_node.m_builder.SpendTo({spent}, {test_chain::OutputKind::P2WPKH}, 1000)};
    std::string reason;
    ASSERT_TRUE(m_node.AcceptToPool(tx, &reason)) << reason;
    const std::string txid{Quoted(tx->GetHash().GetHex())};
    const std::string spent_txid{Quoted(spent.hash.GetHex())};
    const std::string n{std::to_string(spent.n)};

    const UniValue in_pool{m_node.Call("gettxout", Json("[" + txid + ",0]"))};
    EXPECT_EQ(in_pool["confirmations"].getInt<int>(), 0);
    EXPECT_EQ(in_pool["bestblock"].get_str(), Hash(320));
    EXPECT_FALSE(in_pool["coinbase"].get_bool());
    EXPECT_EQ(Ask("gettxout", "[" + txid + ",0,false]"), "null");
    EXPECT_EQ(Ask("gettxout", "[" + txid + ",1]"), "null");
    EXPECT_EQ(Ask("gettxout", "[" + spent_txid + "," + n + "]"), "null");
    EXPECT_EQ(Ask("gettxout", "[" + spent_txid + "," + n + ",null]"), "null");
    const UniValue confirmed{m_node.Call("gettxout", Json("[" + spent_txid + "," + n + ",false]"))};
    EXPECT_FALSE(confirmed["coinbase"].get_bool());
    EXPECT_EQ(confirmed["confirmations"].getInt<int>(), 320 - int(model.at(spent).coin.nHeight) + 1);

    RpcTestNode no_pool{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    EXPECT_EQ(Answer(no_pool, "gettxout", "[" + spent_txid + ",0]"), Err(-33, "Mempool disabled or instance not found"));
    EXPECT_EQ(Answer(no_pool, "gettxout", "[" + spent_txid + ",0,false]"), "null");
}

// getblockchaininfo's pruning keys and its warnings in both forms.
TEST(RpcBlockchainInfo, PruningKeysAndWarnings)
{
    struct Row {
        uint64_t target;
        std::string keys;
    };
    const std::vector<Row> rows{
        {0, "chain blocks headers bestblockhash difficulty time mediantime verificationprogress initialblockdownload chainwork "
            "size_on_disk pruned warnings"},
        {node::PRUNE_TARGET_MANUAL, "chain blocks headers bestblockhash difficulty time mediantime verificationprogress "
                                    "initialblockdownload chainwork size_on_disk pruned pruneheight automatic_pruning warnings"},
        {600 << 20, "chain blocks headers bestblockhash difficulty time mediantime verificationprogress initialblockdownload "
                    "chainwork size_on_disk pruned pruneheight automatic_pruning prune_target_size warnings"},
    };
    for (const Row& row : rows) {
        RpcNodeOptions options{RpcNodeOptions::Genesis(/*with_pool=*/false)};
        options.adjust_blocks = [&](node::BlockManager::Options& o) { o.prune_target_bytes = row.target; };
        const RpcTestNode node{options};
        const UniValue info{node.Call("getblockchaininfo")};
        std::string keys;
        for (const std::string& key : info.getKeys()) keys += (keys.empty() ? "" : " ") + key;
        EXPECT_EQ(keys, row.keys) << row.target;
        EXPECT_EQ(info["blocks"].getInt<int>(), 0);
        EXPECT_EQ(info["mediantime"].getInt<int64_t>(), info["time"].getInt<int64_t>());
        if (row.target != 0) {
            EXPECT_EQ(info["pruneheight"].getInt<int>(), 0);
            EXPECT_EQ(info["automatic_pruning"].get_bool(), row.target != node::PRUNE_TARGET_MANUAL);
        }
        EXPECT_EQ(info["warnings"].write(), "[]");
    }

    RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    {
        // A node that knows no header yet.
        std::lock_guard<RecursiveMutex> lock{cs_main};
        CBlockIndex* best{std::exchange(node.Chainman().m_best_header, nullptr)};
        EXPECT_EQ(node.Call("getblockchaininfo")["headers"].getInt<int>(), -1);
        node.Chainman().m_best_header = best;
    }
    EXPECT_EQ(node.Call("getblockchaininfo")["headers"].getInt<int>(), 0);
    node.m_context.warnings->Set(node::Warning::CLOCK_SKEW, Untranslated("clock"));
    node.m_context.warnings->Set(kernel::Warning::UNKNOWN_RULES_ACTIVE, Untranslated("rules"));
    EXPECT_EQ(node.Call("getblockchaininfo")["warnings"].write(), R"(["rules","clock"])");
    gArgs.ForceSetArg("-deprecatedrpc", "warnings");
    SetRPCOptions(RPCOptionsFromArgs(gArgs));
    EXPECT_EQ(node.Call("getblockchaininfo")["warnings"].write(), R"("clock")");
    gArgs.ForceSetArg("-deprecatedrpc", "");
    SetRPCOptions(RPCOptionsFromArgs(gArgs));
}

using rpc_test::MineBulky;
using rpc_test::PruningNode;

// pruneblockchain on 400 blocks: a request near the tip keeps the last 288; the answer is the
// highest height whose block is gone.
TEST(RpcPrune, ManualPruningKeepsTheLastBlocksAndReportsTheHeight)
{
    RpcTestNode node{PruningNode()};
    MineBulky(node, 400);
    EXPECT_EQ(Answer(node, "pruneblockchain", "[-1]"), Err(-8, "Negative block height."));
    EXPECT_EQ(Answer(node, "pruneblockchain", "[401]"), Err(-8, "Blockchain is shorter than the attempted prune height."));
    EXPECT_EQ(Answer(node, "pruneblockchain", "[1000000000]"), Err(-8, "Blockchain is shorter than the attempted prune height."));
    EXPECT_EQ(Answer(node, "pruneblockchain", "[2000000000]"), Err(-8, "Could not find block with at least the specified timestamp."));
    EXPECT_EQ(Answer(node, "pruneblockchain", "[1.5]"), kRange);

    LogCapture log;
    LogInstance().EnableCategory("rpc");
    const int pruned{node.Call("pruneblockchain", Json("[300]")).getInt<int>()};
    LogInstance().DisableCategory("rpc");
    EXPECT_EQ(log.Matching("Attempt to prune blocks close to the tip.  Retaining the minimum number of blocks.").size(), 1u);
    EXPECT_GT(pruned, 0);
    EXPECT_LE(pruned, 112);
    std::lock_guard<RecursiveMutex> lock{cs_main};
    const CChain& chain{node.Chainman().ActiveChain()};
    EXPECT_EQ(Answer(node, "getblock", "[" + Quoted(chain[pruned]->GetBlockHash().GetHex()) + "]"),
              Err(-1, "Block not available (pruned data)"));
    EXPECT_EQ(Answer(node, "getblockstats", "[" + std::to_string(pruned) + ",[\"height\"]]"),
              Err(-1, "Block not available (pruned data)"));
    EXPECT_NE(Answer(node, "getblockheader", "[" + Quoted(chain[pruned]->GetBlockHash().GetHex()) + "]").find("\"hash\""), std::string::npos);
    EXPECT_EQ(Answer(node, "getblock", "[" + Quoted(chain[pruned + 1]->GetBlockHash().GetHex()) + ",0]").front(), '"');
    EXPECT_EQ(node.Call("getblockchaininfo")["pruneheight"].getInt<int>(), pruned + 1);
    // A time names the first block at most two hours older: here one already pruned.
    EXPECT_EQ(Answer(node, "pruneblockchain", "[" + std::to_string(chain[1]->GetBlockTime() + 7200) + "]"), std::to_string(pruned));
}

// A chain shorter than the kept blocks: the request goes on unchanged, unlogged, and the
// storage keeps every file.
TEST(RpcPrune, ShortChainKeepsEveryBlock)
{
    RpcTestNode node{PruningNode()};
    MineBulky(node, 50);
    EXPECT_EQ(Answer(node, "pruneblockchain", "[10]"), Err(-1, "Blockchain is too short for pruning."));
    MineBulky(node, 150);
    LogCapture log;
    LogInstance().EnableCategory("rpc");
    EXPECT_EQ(Answer(node, "pruneblockchain", "[150]"), "-1");
    LogInstance().DisableCategory("rpc");
    EXPECT_TRUE(log.Matching("Attempt to prune").empty());
    std::lock_guard<RecursiveMutex> lock{cs_main};
    EXPECT_EQ(Answer(node, "getblock", "[" + Quoted(node.Chainman().ActiveChain()[1]->GetBlockHash().GetHex()) + ",0]").front(), '"');
}

} // namespace rpc_blockchain_tests

namespace rpc_blockchain_tests {

/** The signalling marks and count of a period up to and including the block at height h of
 *  the chain, from the versions its headers report. */
std::pair<std::string, int> Signals(const RpcTestNode& node, const std::vector<std::string>& hashes, int h, int period)
{
    std::string marks;
    int count{0};
    for (int at = h - h % period; at <= h; ++at) {
        const int64_t version{node.Call("getblockheader", Json("[" + Quoted(hashes[at]) + "]"))["version"].getInt<int64_t>()};
        const bool signalled{(version & 0xE0000000) == 0x20000000 && (version >> 28 & 1)};
        marks += signalled ? '#' : '-';
        count += signalled;
    }
    return {marks, count};
}

// The test deployment through started, locked in and active (period 144, threshold 108), with
// statistics and marks equal to a count over the versions the headers report; buried rows
// around a chosen activation height; a fork block by its own ancestry.
TEST(RpcDeployments, StatesStatisticsAndSignalling)
{
    RpcNodeOptions options{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    options.params = CChainParams::RegTestOptions{.test_activation_heights = {{Consensus::DEPLOYMENT_CSV, 300}}};
    RpcTestNode node{options};
    constexpr int PERIOD{144};
    // Period 1: every third block is silent (96 signal, too few); period 2: all but 20 signal.
    const auto signals = [](int h) { return (h >= 144 && h < 288 && h % 3 != 0) || (h >= 288 && h < 432 && (h % PERIOD < 100 || h % PERIOD >= 120)); };
    std::vector<std::string> hashes{node.Tip()->GetBlockHash().GetHex()};
    std::vector<uint256> ids{node.Tip()->GetBlockHash()};
    node.m_builder.BuildOn(ids[0]);
    for (int h = 1; h <= 580; ++h) {
        test_chain::BlockOptions o;
        o.version = signals(h) ? 0x30000000 : 0x20000000;
        const auto block{node.m_builder.Mine({}, o)};
        ASSERT_TRUE(node.Submit(block));
        hashes.push_back(block->GetHash().GetHex());
        ids.push_back(block->GetHash());
    }
    struct Row {
        int height;
        std::string status;
        std::string next;
    };
    const std::vector<Row> rows{
        {143, "defined", "started"}, {144, "started", "started"}, {200, "started", "started"}, {287, "started", "started"},
        {288, "started", "started"}, {431, "started", "locked_in"}, {432, "locked_in", "locked_in"}, {500, "locked_in", "locked_in"},
        {575, "locked_in", "active"}, {576, "active", "active"},
    };
    for (const Row& row : rows) {
        const UniValue info{node.Call("getdeploymentinfo", Json("[" + Quoted(hashes[row.height]) + "]"))};
        const UniValue& dummy{info["deployments"]["testdummy"]};
        const UniValue& vip9{dummy["vip9"]};
        const std::string at{" at " + std::to_string(row.height)};
        EXPECT_EQ(info["height"].getInt<int>(), row.height);
        EXPECT_EQ(vip9["status"].get_str(), row.status) << at;
        EXPECT_EQ(vip9["status_next"].get_str(), row.next) << at;
        EXPECT_EQ(dummy["active"].get_bool(), row.next == "active") << at;
        EXPECT_EQ(dummy["height"].isNull(), row.next != "active") << at;
        if (row.next == "active") {
            EXPECT_EQ(dummy["height"].getInt<int>(), 576) << at;
        }
        const bool signalling{row.status == "started" || row.status == "locked_in"};
        EXPECT_EQ(vip9["statistics"].isNull(), !signalling) << at;
        EXPECT_EQ(vip9["bit"].isNull(), !signalling) << at;
        if (!signalling) continue;
        const auto [marks, count] = Signals(node, hashes, row.height, PERIOD);
        const UniValue& stats{vip9["statistics"]};
        EXPECT_EQ(vip9["signalling"].get_str(), marks) << at;
        EXPECT_EQ(stats["elapsed"].getInt<int>(), row.height % PERIOD + 1) << at;
        EXPECT_EQ(stats["count"].getInt<int>(), count) << at;
        EXPECT_EQ(stats["period"].getInt<int>(), PERIOD) << at;
        EXPECT_EQ(stats["threshold"].isNull(), row.status == "locked_in") << at;
        if (row.status == "started") {
            EXPECT_EQ(stats["threshold"].getInt<int>(), 108) << at;
            EXPECT_EQ(stats["possible"].get_bool(), 108 - count <= PERIOD - stats["elapsed"].getInt<int>()) << at;
        }
    }
    // Buried: the block before the activation height reports the rules for the next block.
    const auto csv = [&](int h) { return node.Call("getdeploymentinfo", Json("[" + Quoted(hashes[h]) + "]"))["deployments"]["csv"]; };
    EXPECT_EQ(csv(298).write(), R"({"type":"buried","active":false,"height":300})");
    EXPECT_EQ(csv(299).write(), R"({"type":"buried","active":true,"height":300})");
    // Genesis: no parent, so the state is defined since 0.
    const UniValue genesis{node.Call("getdeploymentinfo", Json("[" + Quoted(hashes[0]) + "]"))["deployments"]["testdummy"]["vip9"]};
    EXPECT_EQ(genesis["status"].get_str(), "defined");
    EXPECT_EQ(genesis["since"].getInt<int>(), 0);
    // No argument and null report the tip.
    EXPECT_EQ(node.Call("getdeploymentinfo")["hash"].get_str(), hashes.back());
    EXPECT_EQ(node.Call("getdeploymentinfo", Json("[null]"))["hash"].get_str(), hashes.back());

    // A fork of silent blocks from the end of period 1: its own ancestry counts.
    node.m_builder.BuildOn(ids[287]);
    std::string fork_tip;
    for (int h = 288; h < 300; ++h) {
        test_chain::BlockOptions o;
        o.coinbase_extra = {0x02};
        const auto block{node.m_builder.Mine({}, o)};
        ASSERT_TRUE(node.Submit(block));
        fork_tip = block->GetHash().GetHex();
    }
    const UniValue fork{node.Call("getdeploymentinfo", Json("[" + Quoted(fork_tip) + "]"))["deployments"]["testdummy"]["vip9"]};
    EXPECT_EQ(fork["signalling"].get_str(), std::string(12, '-'));
    EXPECT_EQ(fork["statistics"]["count"].getInt<int>(), 0);
    const UniValue main{node.Call("getdeploymentinfo", Json("[" + Quoted(hashes[299]) + "]"))["deployments"]["testdummy"]["vip9"]};
    EXPECT_EQ(main["statistics"]["count"].getInt<int>(), Signals(node, hashes, 299, PERIOD).second);
    EXPECT_NE(main["statistics"]["count"].getInt<int>(), 0);
}

// Every buried deployment moved by its activation height: the block before it reports the
// rules active (they bind the next block), the one before that inactive; the keys keep their
// fixed order.
TEST(RpcDeployments, BuriedRowsAtChosenActivationHeights)
{
    RpcNodeOptions options{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    const std::vector<std::pair<std::string, Consensus::BuriedDeployment>> buried{
        {"vip34", Consensus::DEPLOYMENT_HEIGHTINCB}, {"vip66", Consensus::DEPLOYMENT_DERSIG}, {"vip65", Consensus::DEPLOYMENT_CLTV},
        {"csv", Consensus::DEPLOYMENT_CSV}, {"segwit", Consensus::DEPLOYMENT_SEGWIT}};
    CChainParams::RegTestOptions params;
    for (size_t i = 0; i < buried.size(); ++i) params.test_activation_heights[buried[i].second] = int(4 + 2 * i);
    options.params = params;
    RpcTestNode node{options};
    node.Mine(14);
    std::vector<std::string> hashes;
    for (int h = 0; h <= 14; ++h) hashes.push_back(node.Call("getblockhash", Json("[" + std::to_string(h) + "]")).get_str());
    const auto at = [&](int h) {
        UniValue deployments{node.Call("getdeploymentinfo", Json("[" + Quoted(hashes[h]) + "]"))["deployments"]};
        return deployments;
    };
    for (size_t i = 0; i < buried.size(); ++i) {
        const int height{int(4 + 2 * i)};
        const std::string want{R"({"type":"buried","active":%s,"height":)" + std::to_string(height) + "}"};
        EXPECT_EQ(at(height - 2)[buried[i].first].write(), strprintf(want, "false")) << buried[i].first;
        EXPECT_EQ(at(height - 1)[buried[i].first].write(), strprintf(want, "true")) << buried[i].first;
    }
    std::string keys;
    const UniValue last{at(14)};
    for (const std::string& key : last.getKeys()) keys += key + " ";
    EXPECT_EQ(keys, "vip34 vip66 vip65 csv segwit testdummy taproot ");
}

} // namespace rpc_blockchain_tests

namespace rpc_blockchain_tests {

// The weighted percentiles: thresholds at a tenth, a quarter, a half, three quarters and nine
// tenths of the weight, several met by one transaction; nothing changes for no transactions.
TEST(RpcBlockStats, PercentilesByWeight)
{
    std::vector<std::pair<CAmount, int64_t>> scores{{10, 600}, {1, 100}, {5, 300}};
    CAmount result[NUM_GETBLOCKSTATS_PERCENTILES]{};
    CalculatePercentilesByWeight(result, scores, 1000);
    EXPECT_EQ(std::vector<CAmount>(result, result + NUM_GETBLOCKSTATS_PERCENTILES), (std::vector<CAmount>{1, 5, 10, 10, 10}));
    // A total above the listed weights leaves the top thresholds to the highest rate.
    std::vector<std::pair<CAmount, int64_t>> light{{3, 10}, {7, 10}};
    CalculatePercentilesByWeight(result, light, 1000);
    EXPECT_EQ(std::vector<CAmount>(result, result + NUM_GETBLOCKSTATS_PERCENTILES), (std::vector<CAmount>{7, 7, 7, 7, 7}));
    std::vector<std::pair<CAmount, int64_t>> none;
    CAmount kept[NUM_GETBLOCKSTATS_PERCENTILES]{9, 9, 9, 9, 9};
    CalculatePercentilesByWeight(kept, none, 0);
    EXPECT_EQ(std::vector<CAmount>(kept, kept + NUM_GETBLOCKSTATS_PERCENTILES), (std::vector<CAmount>(5, 9)));
}

} // namespace rpc_blockchain_tests
