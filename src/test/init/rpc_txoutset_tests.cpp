// gettxoutsetinfo on a node over the reference chain, walked and through a real coin
// statistics index on the node's chain: the forms and their key order, the index's earlier
// blocks and per-block amounts, the index still syncing, the argument errors, a block the
// index never recorded and a walk the RPC stop ends. The values against a reading of the raw
// blocks are checked by tools/rpc_chain_model.py.
#include <test/init/rpc_index_node.h>
#include <test/init/rpc_answer_util.h>
#include <test/init/rpc_test_node.h>

#include <index/coinstatsindex.h>
#include <kernel/coinstats.h>
#include <rpc/blockchain.h>
#include <rpc/server.h>
#include <rpc/util.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace rpc_txoutset_tests {
using rpc_test::Err;
using rpc_test::Json;
using rpc_test::RpcNodeOptions;
using rpc_test::RpcTestNode;

/** The answer of a call of the command as JSON: the result, or the error object. */
std::string Answer(const RpcTestNode& node, const std::string& params) { return rpc_test::Answer(node, "gettxoutsetinfo", params); }

std::string Keys(const UniValue& object)
{
    std::string keys;
    for (const std::string& key : object.getKeys()) keys += (keys.empty() ? "" : " ") + key;
    return keys;
}

constexpr const char* kWalkedKeys{"height bestblock txouts bogosize %stotal_amount transactions disk_size"};
constexpr const char* kIndexKeys{"height bestblock txouts bogosize %stotal_amount total_unspendable_amount block_info"};

// Without the index each hash type walks the coins, with its key or none; the names are exact
// and checked before the node is reached; a given block needs the index.
TEST(RpcTxOutSetInfo, WalkedFormsAndArgumentErrors)
{
    RpcTestNode node;
    struct Row {
        std::string params;
        std::string hash_key;
    };
    const std::vector<Row> rows{{"[]", "hash_serialized_3"}, {"[\"hash_serialized_3\"]", "hash_serialized_3"},
                                {"[\"muhash\"]", "muhash"}, {"[\"none\",null,false]", ""}};
    for (const Row& row : rows) {
        const UniValue info{node.Call("gettxoutsetinfo", Json(row.params))};
        EXPECT_EQ(Keys(info), strprintf(kWalkedKeys, row.hash_key.empty() ? "" : row.hash_key + " ")) << row.params;
        EXPECT_EQ(info["height"].getInt<int>(), rpc_test::REFERENCE_HEIGHT);
        EXPECT_EQ(info["bestblock"].get_str(), node.Tip()->GetBlockHash().GetHex());
        if (!row.hash_key.empty()) {
            EXPECT_EQ(info[row.hash_key].get_str().size(), 64u);
        }
    }
    EXPECT_NE(node.Call("gettxoutsetinfo")["hash_serialized_3"].get_str(), node.Call("gettxoutsetinfo", Json("[\"muhash\"]"))["muhash"].get_str());

    EXPECT_EQ(Answer(node, "[\"MuHash\"]"), Err(-8, "'MuHash' is not a valid hash_type"));
    EXPECT_EQ(Answer(node, "[\"muhash\",0]"), Err(-8, "Querying specific block heights requires coinstatsindex"));
    EXPECT_EQ(Answer(node, "[\"hash_serialized_3\",0]"), Err(-8, "Querying specific block heights requires coinstatsindex"));
    // The name is read before the node context is asked for.
    JSONRPCRequest bare{node.Request("gettxoutsetinfo", Json("[\"Muhash\"]"))};
    bare.context = {};
    try {
        tableRPC.execute(bare);
        ADD_FAILURE() << "no error";
    } catch (const UniValue& error) {
        EXPECT_EQ(error.write(), Err(-8, "'Muhash' is not a valid hash_type"));
    }
    bare.params = Json("[\"muhash\"]");
    try {
        tableRPC.execute(bare);
        ADD_FAILURE() << "no error";
    } catch (const UniValue& error) {
        EXPECT_EQ(error.write(), Err(-32603, "Node context not found"));
    }

    // The RPC stop ends a walk at its next coin.
    node.m_context.rpc_interruption_point = RpcInterruptionPoint;
    EXPECT_EQ(Answer(node, "[\"none\"]"), Err(-9, "Shutting down"));
}

// Through the index: the tip's MuHash equals the walk's, the forms' keys, earlier blocks with
// their per-block amounts, and each refusal of a given block.
TEST(RpcTxOutSetInfo, ThroughTheIndex)
{
    rpc_test::IndexedNode indexed_node;
    RpcTestNode& node{indexed_node.node};
    const UniValue walked{node.Call("gettxoutsetinfo", Json("[\"muhash\",null,false]"))};
    const UniValue indexed{node.Call("gettxoutsetinfo", Json("[\"muhash\"]"))};
    EXPECT_EQ(Keys(walked), strprintf(kWalkedKeys, "muhash "));
    EXPECT_EQ(Keys(indexed), strprintf(kIndexKeys, "muhash "));
    for (const char* key : {"height", "bestblock", "txouts", "bogosize", "muhash", "total_amount"}) {
        EXPECT_EQ(indexed[key].write(), walked[key].write()) << key;
    }
    EXPECT_EQ(Keys(node.Call("gettxoutsetinfo", Json("[\"none\"]"))), strprintf(kIndexKeys, ""));
    // The serialized hash is always walked.
    EXPECT_EQ(Keys(node.Call("gettxoutsetinfo")), strprintf(kWalkedKeys, "hash_serialized_3 "));
    EXPECT_EQ(Keys(indexed["block_info"]), "prevout_spent coinbase new_outputs_ex_coinbase unspendable unspendables");
    EXPECT_EQ(Keys(indexed["block_info"]["unspendables"]), "genesis_block vip30 scripts unclaimed_rewards");

    // Block 0: the totals of its record unchanged, the genesis subsidy unspendable.
    const UniValue genesis{node.Call("gettxoutsetinfo", Json("[\"muhash\",0]"))};
    EXPECT_EQ(genesis["height"].getInt<int>(), 0);
    EXPECT_EQ(genesis["txouts"].getInt<int>(), 0);
    EXPECT_EQ(genesis["block_info"]["unspendables"]["genesis_block"].write(), genesis["total_unspendable_amount"].write());
    EXPECT_EQ(genesis["block_info"]["unspendable"].write(), genesis["total_unspendable_amount"].write());
    // By hash as by height; a block's amounts are the differences of the running totals.
    const std::string hash110{node.Call("getblockhash", Json("[110]")).get_str()};
    const UniValue at110{node.Call("gettxoutsetinfo", Json("[\"none\",\"" + hash110 + "\"]"))};
    EXPECT_EQ(at110.write(), node.Call("gettxoutsetinfo", Json("[\"none\",110]")).write());
    EXPECT_EQ(at110["bestblock"].get_str(), hash110);
    const UniValue at109{node.Call("gettxoutsetinfo", Json("[\"none\",109]"))};
    EXPECT_EQ(AmountFromValue(at110["block_info"]["unspendable"]),
              AmountFromValue(at110["total_unspendable_amount"]) - AmountFromValue(at109["total_unspendable_amount"]));
    EXPECT_GT(AmountFromValue(at110["block_info"]["coinbase"]), 0);

    struct Row {
        std::string params;
        std::string error;
    };
    const std::vector<Row> rows{
        {"[\"hash_serialized_3\",1]", Err(-8, "hash_serialized_3 hash type cannot be queried for a specific block")},
        {"[null,1]", Err(-8, "hash_serialized_3 hash type cannot be queried for a specific block")},
        {"[\"muhash\",1,false]", Err(-8, "Cannot set use_index to false when querying for a specific block")},
        {"[\"muhash\",-1]", Err(-8, "Target block height -1 is negative")},
        {"[\"muhash\",321]", Err(-8, "Target block height 321 after current tip 320")},
        {"[\"muhash\",\"" + uint256::ONE.GetHex() + "\"]", Err(-5, "Block not found")},
        {"[\"muhash\",\"00\"]", Err(-8, "hash_or_height must be of length 64 (not 2, for '00')")},
    };
    for (const Row& row : rows) EXPECT_EQ(Answer(node, row.params), row.error) << row.params;

    // A stored block off the active chain, which the index never saw.
    node.m_builder.BuildOn(node.Chainman().ActiveChain()[300]->GetBlockHash());
    const auto stale{node.m_builder.Mine()};
    ASSERT_TRUE(node.Submit(stale));
    node.SyncEvents();
    EXPECT_EQ(Answer(node, "[\"muhash\",\"" + stale->GetHash().GetHex() + "\"]"), Err(-32603, "Unable to read UTXO set"));
}

// An index that has not finished its first sync refuses any block above its own, whatever the
// hash type, unless the index is not asked for.
TEST(RpcTxOutSetInfo, StillSyncing)
{
    rpc_test::IndexedNode indexed_node{{.block_filter = false, .synced = false}};
    RpcTestNode& node{indexed_node.node};
    const int height{g_coin_stats_index->GetSummary().best_block_height};
    const std::string still{Err(-32603, strprintf("Unable to get data because coinstatsindex is still syncing. Current height: %d", height))};
    EXPECT_EQ(Answer(node, "[]"), still);
    EXPECT_EQ(Answer(node, "[\"muhash\"]"), still);
    EXPECT_EQ(Answer(node, "[\"muhash\",5]"), still);
    EXPECT_EQ(Keys(node.Call("gettxoutsetinfo", Json("[\"hash_serialized_3\",null,false]"))), strprintf(kWalkedKeys, "hash_serialized_3 "));
}

} // namespace rpc_txoutset_tests
