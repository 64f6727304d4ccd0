// scantxoutset on a node over the reference chain: the matches of several descriptor forms
// against the builder's own coins, in stored-byte order, with the first scan object's
// descriptor; the actions and argument errors; and, on a node holding 20,000 more coins with
// the scan parked at its first check, status, a refused second start and an abort.
#include <test/init/rpc_answer_util.h>
#include <test/init/rpc_test_node.h>
#include <test/node/node_test_gate.h>
#include <test/node/util/snapshot_writer.h>

#include <addresstype.h>
#include <key.h>
#include <key_io.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace rpc_scantxoutset_tests {
using rpc_test::Err;
using rpc_test::Json;
using rpc_test::RpcTestNode;
using test_chain::OutputKind;

/** The answer of a call of the command as JSON: the result, or the error object. */
std::string Answer(const RpcTestNode& node, const std::string& params) { return rpc_test::Answer(node, "scantxoutset", params); }

std::string Inferred(const CScript& script) { return InferDescriptor(script, FlatSigningProvider{})->ToString(); }

// The matches of addr(), raw() and combo() scan objects equal the builder's coins of those
// scripts, in outpoint order, each described by the first object yielding its script.
TEST(RpcScanTxOutSet, MatchesTheModelsCoins)
{
    const RpcTestNode node;
    const std::map<COutPoint, Coin> model{node.m_builder.ModelCoins()};
    const CScript p2pkh{test_chain::ScriptFor(OutputKind::P2PKH)};
    const CScript p2wpkh{test_chain::ScriptFor(OutputKind::P2WPKH)};
    const CScript p2pk{test_chain::ScriptFor(OutputKind::P2PK_COMPRESSED_EVEN)};
    CTxDestination dest;
    ASSERT_TRUE(ExtractDestination(p2wpkh, dest));
    // The key inside the P2PK script: combo() of it pays to its P2PK script among others.
    const std::string pubkey{HexStr(std::vector<unsigned char>(p2pk.begin() + 1, p2pk.begin() + 34))};
    const std::string raw{"raw(" + HexStr(p2pkh) + ")"};
    const UniValue objects{Json("[\"addr(" + EncodeDestination(dest) + ")\",\"" + raw + "\",{\"desc\":\"" + raw + "\"},\"combo(" +
                                pubkey + ")\"]")};
    UniValue params{UniValue::VType::Array};
    params.push_back("start");
    params.push_back(objects);
    const UniValue result{node.Call("scantxoutset", params)};
    // Each script the objects expand to, described by the first object yielding it.
    std::map<CScript, std::string> descs;
    for (const UniValue& object : objects.getValues()) {
        FlatSigningProvider provider;
        for (const CScript& script : EvalDescriptorStringOrObject(object, provider)) {
            descs.emplace(script, InferDescriptor(script, provider)->ToString());
        }
    }
    for (const CScript& script : {p2pkh, p2wpkh, p2pk}) EXPECT_TRUE(descs.count(script)) << HexStr(script);
    EXPECT_EQ(descs.at(p2pkh), Inferred(p2pkh));
    UniValue want{UniValue::VType::Array};
    CAmount total{0};
    const int tip{node.Tip()->nHeight};
    for (const auto& [outpoint, coin] : model) {
        if (!descs.count(coin.out.scriptPubKey)) continue;
        UniValue u{UniValue::VType::Object};
        u.pushKV("txid", outpoint.hash.GetHex());
        u.pushKV("vout", uint64_t{outpoint.n});
        u.pushKV("scriptPubKey", HexStr(coin.out.scriptPubKey));
        u.pushKV("desc", descs[coin.out.scriptPubKey]);
        u.pushKV("amount", ValueFromAmount(coin.out.nValue));
        u.pushKV("coinbase", coin.IsCoinBase());
        u.pushKV("height", uint64_t{coin.nHeight});
        u.pushKV("blockhash", node.Chainman().ActiveChain()[coin.nHeight]->GetBlockHash().GetHex());
        u.pushKV("confirmations", int64_t{tip - int(coin.nHeight) + 1});
        want.push_back(std::move(u));
        total += coin.out.nValue;
    }
    ASSERT_GT(want.size(), 3u);
    EXPECT_EQ(result["success"].get_bool(), true);
    EXPECT_EQ(result["txouts"].getInt<int64_t>(), int64_t(model.size()));
    EXPECT_EQ(result["height"].getInt<int>(), tip);
    EXPECT_EQ(result["bestblock"].get_str(), node.Tip()->GetBlockHash().GetHex());
    EXPECT_EQ(result["unspents"].write(), want.write());
    EXPECT_EQ(result["total_amount"].write(), ValueFromAmount(total).write());

    const UniValue empty{node.Call("scantxoutset", Json("[\"start\",[]]"))};
    EXPECT_EQ(empty["unspents"].size(), 0u);
    EXPECT_EQ(empty["total_amount"].write(), "0.00000000");
    EXPECT_EQ(empty["txouts"].getInt<int64_t>(), int64_t(model.size()));
}

TEST(RpcScanTxOutSet, ActionsAndArgumentErrors)
{
    const RpcTestNode node{rpc_test::RpcNodeOptions::Genesis(/*with_pool=*/false)};
    struct Row {
        std::string params;
        std::string answer;
    };
    const std::vector<Row> rows{
        {"[\"status\"]", "null"},
        {"[\"abort\"]", "false"},
        {"[\"Start\"]", Err(-8, "Invalid action 'Start'")},
        {"[\"statuses\"]", Err(-8, "Invalid action 'statuses'")},
        {"[\"start\"]", Err(-1, "scanobjects argument is required for the start action")},
        {"[\"start\",[{\"range\":1}]]", Err(-8, "Descriptor needs to be provided in scan object")},
        {"[\"start\",[5]]", Err(-8, "Scan object needs to be either a string or an object")},
        {"[\"status\"]", "null"},
    };
    for (const Row& row : rows) EXPECT_EQ(Answer(node, row.params), row.answer) << row.params;
}

// Parked at the first check (record 8,192): status reports progress, a second start is
// refused, abort is taken; the scan then ends unsuccessful at that record and the slot is free.
TEST(RpcScanTxOutSet, StatusAndAbortWhileAScanRuns)
{
    RpcTestNode node;
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        CCoinsViewCache& tip{node.ActiveChainstate().CoinsTip()};
        for (auto& [outpoint, coin] : test_chain::SyntheticCoins(20000, rpc_test::REFERENCE_HEIGHT)) {
            tip.AddCoin(outpoint, std::move(coin), /*possible_overwrite=*/false);
        }
    }
    NodeTestGate gate;
    int checks{0};
    node.m_context.rpc_interruption_point = [&] {
        if (++checks == 1) gate.Arrive();
    };
    std::future<UniValue> scan{std::async(std::launch::async, [&] { return node.Call("scantxoutset", Json("[\"start\",[]]")); })};
    gate.WaitForArrivals();
    const UniValue status{node.Call("scantxoutset", Json("[\"status\"]"))};
    const int progress{status["progress"].getInt<int>()};
    EXPECT_GE(progress, 0);
    EXPECT_LE(progress, 100);
    EXPECT_EQ(Answer(node, "[\"start\",[]]"), Err(-8, "Scan already in progress, use action \"abort\" or \"status\""));
    EXPECT_EQ(Answer(node, "[\"abort\"]"), "true");
    gate.Open();
    const UniValue result{scan.get()};
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(result["success"].get_bool(), false);
    EXPECT_EQ(result["txouts"].getInt<int>(), 8192);
    EXPECT_EQ(Answer(node, "[\"status\"]"), "null");
}

// A stop is looked for at each position expanded and at each script described, the
// description of a million scripts taking seconds: asked at any look, it ends the scan there
// with its error; asked at none, the scan answers.
TEST(RpcScanTxOutSet, StopIsSeenAtEachPositionAndEachScriptDescribed)
{
    RpcTestNode node;
    CExtKey master;
    master.SetSeed(std::vector<std::byte>(16, std::byte{7}));
    constexpr int positions{2500};
    const std::string params{"[\"start\",[{\"desc\":\"wpkh(" + EncodeExtPubKey(master.Neuter()) + "/0/*)\",\"range\":[0," + std::to_string(positions - 1) + "]}]]"};
    int looks{0};
    std::optional<int> stop_at;
    node.m_context.rpc_interruption_point = [&] {
        ++looks;
        if (stop_at && looks >= *stop_at) throw JSONRPCError(RPC_ERR_NOT_CONNECTED, "Shutting down");
    };
    // The reference chain's coins are fewer than a coins walk's look interval: every look is
    // the expansion's or the description's.
    const UniValue whole{node.Call("scantxoutset", Json(params))};
    EXPECT_TRUE(whole["success"].get_bool());
    const int all_looks{looks};
    EXPECT_GE(all_looks, 2 * positions);
    for (const int at : {1, positions, positions + 1, all_looks - 1, all_looks}) {
        SCOPED_TRACE(at);
        looks = 0;
        stop_at = at;
        EXPECT_EQ(Answer(node, params), Err(RPC_ERR_NOT_CONNECTED, "Shutting down"));
        EXPECT_EQ(looks, at);
        stop_at.reset();
        EXPECT_EQ(Answer(node, "[\"status\"]"), "null");
    }
}

} // namespace rpc_scantxoutset_tests
