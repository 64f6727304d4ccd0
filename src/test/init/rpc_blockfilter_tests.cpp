// getblockfilter on a node over the reference chain with a real basic filter index: every
// block's filter and header chain, the type and index errors, and how a missing filter is
// explained (a block never connected, an index still syncing, a synced index that lost it).
#include <test/init/rpc_index_node.h>
#include <test/init/rpc_answer_util.h>
#include <test/init/rpc_test_node.h>

#include <blockfilter.h>
#include <hash.h>
#include <index/blockfilterindex.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace rpc_blockfilter_tests {
using rpc_test::Err;
using rpc_test::Json;
using rpc_test::RpcTestNode;

/** The answer of a call of the command as JSON: the result, or the error object. */
std::string Answer(const RpcTestNode& node, const std::string& params) { return rpc_test::Answer(node, "getblockfilter", params); }

std::string Args(const uint256& hash, const std::string& rest = "") { return "[\"" + hash.GetHex() + "\"" + rest + "]"; }

// Each block's header commits to its filter and the previous header; the type name is exact;
// without the index, and for a block the chain never connected, the errors of their rows.
TEST(RpcBlockFilter, HeaderChainAndErrors)
{
    rpc_test::IndexedNode indexed_node{{.coin_stats = false}};
    RpcTestNode& node{indexed_node.node};
    uint256 prev_header;
    for (int h = 0; h <= rpc_test::REFERENCE_HEIGHT; ++h) {
        const uint256 hash{node.Chainman().ActiveChain()[h]->GetBlockHash()};
        UniValue args{UniValue::VType::Array};
        args.push_back(hash.GetHex());
        const UniValue got{node.Call("getblockfilter", args)};
        const std::vector<unsigned char> filter{ParseHex(got["filter"].get_str())};
        const uint256 filter_hash{Hash(filter)};
        const uint256 header{Hash(filter_hash, prev_header)};
        ASSERT_EQ(got["header"].get_str(), header.GetHex()) << h;
        prev_header = header;
    }
    const uint256 tip{node.Tip()->GetBlockHash()};
    EXPECT_EQ(Answer(node, Args(tip, ",\"basic\"")), Answer(node, Args(tip)));
    EXPECT_EQ(Answer(node, Args(tip, ",\"Basic\"")), Err(-5, "Unknown filtertype"));
    EXPECT_EQ(Answer(node, Args(uint256::ONE, ",\"\"")), Err(-5, "Unknown filtertype"));
    EXPECT_EQ(Answer(node, Args(uint256::ONE)), Err(-5, "Block not found"));
    EXPECT_EQ(Answer(node, "[\"00\"]"), Err(-8, "blockhash must be of length 64 (not 2, for '00')"));

    node.m_builder.BuildOn(tip);
    const auto header_only{node.m_builder.Mine()};
    ASSERT_NE(test_chain::AcceptHeader(node.Chainman(), *header_only), nullptr);
    EXPECT_EQ(Answer(node, Args(header_only->GetHash())), Err(-5, "Filter not found. Block was not connected to active chain."));
}

// No index for the type; a connected block before the first sync ended, and after a synced
// index lost its filters.
TEST(RpcBlockFilter, MissingFilterWhileSyncingAndAfterALoss)
{
    {
        const RpcTestNode node{rpc_test::RpcNodeOptions::Genesis(/*with_pool=*/false)};
        EXPECT_EQ(Answer(node, Args(node.Tip()->GetBlockHash())), Err(-1, "Index is not enabled for filtertype basic"));
    }
    {
        const rpc_test::IndexedNode syncing{{.coin_stats = false, .synced = false}};
        EXPECT_EQ(Answer(syncing.node, Args(syncing.node.Tip()->GetBlockHash())),
                  Err(-1, "Filter not found. Block filters are still in the process of being indexed."));
    }
    const rpc_test::IndexedNode synced{{.coin_stats = false}};
    const uint256 tip{synced.node.Tip()->GetBlockHash()};
    ASSERT_EQ(Answer(synced.node, Args(tip)).find("\"filter\""), 1u);
    const fs::path dir{gArgs.GetDataDir(true) / "indexes" / "blockfilter" / "basic"};
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("fltr", 0) == 0) std::filesystem::resize_file(entry.path(), 0);
    }
    EXPECT_EQ(Answer(synced.node, Args(tip)), Err(-32603, "Filter not found. This error is unexpected and indicates index corruption."));
}

} // namespace rpc_blockfilter_tests
