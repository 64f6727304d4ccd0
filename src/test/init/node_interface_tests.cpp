#include <interfaces/node.h>

#include <chain.h>
#include <common/args.h>
#include <netaddress.h>
#include <node/context.h>
#include <policy/feerate.h>
#include <test/init/rpc_test_node.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace {
TEST(NodeInterface, EveryComponentOperationAnswersItsDefaultWithoutTheComponent)
{
    ArgsManager args;
    node::NodeContext context;
    context.args = &args;
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(context)};
    EXPECT_EQ(node->context(), &context);
    EXPECT_EQ(node->getNodeCount(ConnectionDirection::Both), 0u);
    interfaces::Node::NodesStats stats(3);
    EXPECT_FALSE(node->getNodesStats(stats));
    EXPECT_TRUE(stats.empty());
    banmap_t bans;
    EXPECT_FALSE(node->getBanned(bans));
    const CNetAddr address{};
    EXPECT_FALSE(node->ban(address, 60));
    EXPECT_FALSE(node->unban(CSubNet{}));
    EXPECT_FALSE(node->disconnectByAddress(address));
    EXPECT_FALSE(node->disconnectById(0));
    EXPECT_EQ(node->getTotalBytesRecv(), 0);
    EXPECT_EQ(node->getTotalBytesSent(), 0);
    EXPECT_TRUE(node->getNetLocalAddresses().empty());
    EXPECT_FALSE(node->getNetworkActive());
    node->setNetworkActive(true);
    EXPECT_EQ(node->getMempoolSize(), 0u);
    EXPECT_EQ(node->getMempoolDynamicUsage(), 0u);
    EXPECT_EQ(node->getMempoolMaxUsage(), 0u);
    EXPECT_EQ(node->getDustRelayFee(), CFeeRate{3000});
    EXPECT_TRUE(node->listExternalSigners().empty());
    EXPECT_EQ(node->getExitStatus(), 0);
}

TEST(NodeInterface, TheChainOperationsReadTheActiveTip)
{
    rpc_test::RpcTestNode test_node{rpc_test::RpcNodeOptions::Genesis()};
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(test_node.m_context)};
    const CBlockIndex* genesis{test_node.Tip()};
    EXPECT_EQ(node->getNumBlocks(), 0);
    EXPECT_EQ(node->getBestBlockHash(), genesis->GetBlockHash());
    EXPECT_EQ(node->getLastBlockTime(), genesis->GetBlockTime());
    test_node.Mine(2);
    EXPECT_EQ(node->getNumBlocks(), 2);
    EXPECT_EQ(node->getBestBlockHash(), test_node.Tip()->GetBlockHash());
    int height{-5};
    int64_t time{-5};
    ASSERT_TRUE(node->getHeaderTip(height, time));
    EXPECT_EQ(height, 2);
    EXPECT_EQ(time, test_node.Tip()->GetBlockTime());
    EXPECT_EQ(node->getMempoolMaxUsage(), 300'000'000u);
    EXPECT_FALSE(node->getUnspentOutput(COutPoint{}));
}
} // namespace
