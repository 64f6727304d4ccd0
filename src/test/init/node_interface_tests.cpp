/*
 * Calls the operations of interfaces::Node and compares the answers with the state of the
 * NodeContext behind it. The contexts range from one with nothing but arguments, through a node
 * that mines blocks and one with a connected peer, to one whose settings files are read back from
 * disk. The interface reads its context at the time of the call, so changes made to the node after
 * MakeNode show up in later answers. In these tests the context is declared before the interface
 * and so outlives it.
 */
#include <interfaces/node.h>

#include <chain.h>
#include <common/args.h>
#include <common/settings.h>
#include <kernel/cs_main.h>
#include <netaddress.h>
#include <node/context.h>
#include <policy/feerate.h>
#include <test/init/rpc_peer_side.h>
#include <test/init/rpc_test_node.h>
#include <test/net/peerman_test_util.h>
#include <test/util/tempdir.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
// The context holds arguments and nothing else. Operations that need a connection manager, a ban
// list or a pool must notice the null pointer and answer with a default.
TEST(NodeInterface, EveryComponentOperationAnswersItsDefaultWithoutTheComponent)
{
    ArgsManager args;
    node::NodeContext context;
    context.args = &args;
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(context)};
    EXPECT_EQ(node->context(), &context);
    EXPECT_EQ(node->getNodeCount(ConnectionDirection::Both), 0u);
    // Starts with three entries, so that an empty list afterwards shows that the call clears old
    // content even when it returns false.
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
    // Has no result to compare: the check is that the call returns without a connection manager.
    node->setNetworkActive(true);
    EXPECT_EQ(node->getMempoolSize(), 0u);
    EXPECT_EQ(node->getMempoolDynamicUsage(), 0u);
    EXPECT_EQ(node->getMempoolMaxUsage(), 0u);
    // Unlike the pool figures above, the default here is not zero: without a pool the answer is a
    // fixed rate of 3000.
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
    // The interface was made at height 0 and is not made again, so the next answers show that it
    // follows the active tip.
    test_node.Mine(2);
    EXPECT_EQ(node->getNumBlocks(), 2);
    EXPECT_EQ(node->getBestBlockHash(), test_node.Tip()->GetBlockHash());
    // Values that no real tip would give, so a call that returned true without writing them would
    // be caught.
    int height{-5};
    int64_t time{-5};
    ASSERT_TRUE(node->getHeaderTip(height, time));
    EXPECT_EQ(height, 2);
    EXPECT_EQ(time, test_node.Tip()->GetBlockTime());
    EXPECT_EQ(node->getMempoolMaxUsage(), 300'000'000u);
    EXPECT_FALSE(node->getUnspentOutput(COutPoint{}));
}
TEST(NodeInterface, NodesStatsLeaveThePeerStatesOutWhileAnotherThreadHoldsCsMain)
{
    rpc_test::RpcTestNode test_node{rpc_test::RpcNodeOptions::Genesis()};
    const rpc_test::PeerSide side{test_node};
    peerman_test::WirePeer peer{"127.0.0.2", side.Port()};
    const NodeId id{side.Handshake(peer)};
    ASSERT_GE(id, 0);
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(test_node.m_context)};

    interfaces::Node::NodesStats stats;
    ASSERT_TRUE(node->getNodesStats(stats));
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(std::get<0>(stats[0]).m_id, id);
    // True means that the peer's state from message processing was filled in. This is the case
    // with the lock free, to compare with the one below.
    EXPECT_TRUE(std::get<1>(stats[0]));

    // The holder keeps cs_main until the call has returned, or (bounded) gives up, so that a
    // call that waits for the lock ends with its states filled instead of hanging.
    std::promise<void> held;
    std::promise<void> answered;
    std::future<void> answered_future{answered.get_future()};
    std::thread holder{[&] {
        // The lock must be held by another thread. cs_main is recursive, so this thread could take
        // it a second time and the call would not see it as busy.
        const std::lock_guard<RecursiveMutex> lock{::cs_main};
        held.set_value();
        answered_future.wait_for(std::chrono::seconds{30});
    }};
    // Waits until the lock is really held; otherwise the call could get there first and fill the
    // states.
    held.get_future().wait();
    // The result is stored and checked after the join. An assertion that left the test while the
    // thread was still joinable would end the whole process.
    const bool filled{node->getNodesStats(stats)};
    answered.set_value();
    holder.join();
    EXPECT_TRUE(filled);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(std::get<0>(stats[0]).m_id, id);
    // The peer is still listed with its connection figures; just its state is left out, since the
    // call does not wait for the lock.
    EXPECT_FALSE(std::get<1>(stats[0]));
}

TEST(NodeInterface, SettingsWritesResetAndIgnoredNames)
{
    test_util::TempDir dir;
    ArgsManager args;
    args.AddArg("-listen", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL_OPTIONS);
    args.AddArg("-proxy=<ip:port>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL_OPTIONS);
    const char* argv[]{"test", "-listen=0"};
    std::string error;
    ASSERT_TRUE(args.ParseParameters(2, argv, error)) << error;
    // Moves the settings files into the temporary directory, so it has to come before the paths
    // are asked for.
    args.ForceSetArg("-datadir", fs::PathToString(dir.path()));
    node::NodeContext context;
    context.args = &args;
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(context)};
    fs::path file;
    fs::path backup;
    ASSERT_TRUE(args.GetSettingsPath(&file));
    ASSERT_TRUE(args.GetSettingsPath(&backup, /*temp=*/false, /*backup=*/true));
    fs::create_directories(file.parent_path());
    // Reads the file back from disk and not from the manager, and joins the pairs as name=value.
    // The map sorts them by name, so the text does not depend on the order of writing. The comment
    // entry is left out.
    const auto stored = [](const fs::path& path) {
        std::map<std::string, common::SettingsValue> values;
        std::vector<std::string> errors;
        EXPECT_TRUE(common::ReadSettings(path, values, errors));
        std::string text;
        for (const auto& [name, value] : values) {
            if (name != common::SETTINGS_COMMENT_KEY) text += name + "=" + value.write() + ";";
        }
        return text;
    };

    // A value from the command line outranks the settings file, so a stored value for listen would
    // have no effect; proxy was not given there.
    EXPECT_TRUE(node->isSettingIgnored("listen"));
    EXPECT_FALSE(node->isSettingIgnored("proxy"));

    node->updateRwSetting("proxy", common::SettingsValue{"127.0.0.1:9"});
    node->updateRwSetting("listen", common::SettingsValue{true});
    // Listen is stored although the command line overrides it. The values are written as JSON, so
    // the address has quotes and the boolean has none.
    EXPECT_EQ(stored(file), R"(listen=true;proxy="127.0.0.1:9";)");
    // A null value removes the name, and the file is written even when the name was absent:
    // a value the file holds behind the manager's back is gone afterwards.
    node->updateRwSetting("listen", common::SettingsValue{});
    EXPECT_EQ(stored(file), R"(proxy="127.0.0.1:9";)");
    std::vector<std::string> errors;
    ASSERT_TRUE(common::WriteSettings(file, {{"stray", common::SettingsValue{1}}}, errors));
    node->updateRwSetting("absent", common::SettingsValue{});
    EXPECT_EQ(stored(file), R"(proxy="127.0.0.1:9";)");

    // A forced value never reaches a file.
    fs::remove(file);
    node->forceSetting("proxy", common::SettingsValue{"127.0.0.1:10"});
    EXPECT_EQ(args.GetArg("-proxy", ""), "127.0.0.1:10");
    EXPECT_FALSE(fs::exists(file));
    node->forceSetting("proxy", common::SettingsValue{});
    EXPECT_FALSE(fs::exists(file));

    // The file was removed above, so the backup can only come from the manager's memory: it holds
    // the stored port 9, not the forced port 10. The main file is then written again without
    // entries.
    node->resetSettings();
    EXPECT_EQ(stored(backup), R"(proxy="127.0.0.1:9";)");
    EXPECT_EQ(stored(file), "");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_TRUE(node->getPersistentSetting("proxy").isNull());
}
} // namespace
