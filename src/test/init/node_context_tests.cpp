#include <interfaces/chain.h>
#include <net_processing.h>
#include <node/context.h>
#include <node/stand_ins.h>
#include <policy/fees.h>
#include <util/fs.h>
#include <scheduler.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_node_context_gone;

/** Records only its own end; the context never calls it otherwise. */
struct RecordedPeerManager : PeerManager {
    ~RecordedPeerManager() override { g_node_context_gone.push_back("peerman"); }
    void InitializeNode(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasAllDesirableServiceFlags(ServiceFlags) const override { return false; }
    bool ProcessMessages(CNode*, std::atomic<bool>&) override { return false; }
    bool SendMessages(CNode*) override { return false; }
    void SendPings() override {}
    void SetBestBlock(int, std::chrono::seconds) override {}
    void UnitTestMisbehaving(NodeId) override {}
    void ProcessMessage(CNode&, const std::string&, DataStream&, std::chrono::microseconds, const std::atomic<bool>&) override {}
    void UpdateLastBlockAnnounceTime(NodeId, int64_t) override {}
    ServiceFlags GetDesirableServiceFlags(ServiceFlags) const override { return NODE_NONE; }
    std::optional<PeerRecordView> TestPeerView(NodeId) const override { return std::nullopt; }
    PeerManagerCounters TestCounters() const override { return {}; }
    void TestPunishForBlock(NodeId, const BlockValidationState&, bool, const std::string&) override {}
    void TestPushAddress(NodeId, const CAddress&) override {}
    void TestQueueBlockInv(NodeId, const uint256&) override {}
    std::optional<std::string> FetchBlock(NodeId, const CBlockIndex&) override { return std::nullopt; }
    void StartScheduledTasks(CScheduler&) override {}
    void CheckForStaleTipAndEvictPeers() override {}
    void TestSetStallTimeout(std::chrono::seconds) override {}
};
struct RecordedFeeEstimator : CBlockPolicyEstimator {
    // No file to read: the estimator starts empty.
    RecordedFeeEstimator() : CBlockPolicyEstimator{fs::temp_directory_path() / "vk-no-such-dir" / "fee_estimates.dat", false} {}
    ~RecordedFeeEstimator() override { g_node_context_gone.push_back("fee_estimator"); }
};
struct RecordedChainClient : interfaces::ChainClient {
    explicit RecordedChainClient(std::string name) : m_name{std::move(name)} {}
    ~RecordedChainClient() override { g_node_context_gone.push_back(m_name); }
    void registerRpcs() override {}
    bool verify() override { return true; }
    bool load() override { return true; }
    void start(CScheduler&) override {}
    void flush() override {}
    void stop() override {}
    void setMockTime(int64_t) override {}
    void schedulerMockForward(std::chrono::seconds) override {}
    std::string m_name;
};

} // namespace

TEST(NodeContextTest, StartsEmptyAndReleasesInReverseOrder)
{
    g_node_context_gone.clear();
    {
        node::NodeContext context;
        EXPECT_EQ(context.exit_status.load(), 0);
        EXPECT_EQ(context.shutdown, nullptr);
        EXPECT_EQ(context.args, nullptr);
        EXPECT_TRUE(context.indexes.empty());
        EXPECT_TRUE(context.chain_clients.empty());
        ASSERT_TRUE(context.rpc_interruption_point);
        context.rpc_interruption_point();

        context.peerman = std::make_unique<RecordedPeerManager>();
        context.fee_estimator = std::make_unique<RecordedFeeEstimator>();
        context.chain_clients.push_back(std::make_unique<RecordedChainClient>("client 1"));
        context.chain_clients.push_back(std::make_unique<RecordedChainClient>("client 2"));
        // A task still queued goes with the scheduler, which must go before the chain clients.
        context.scheduler = std::make_unique<CScheduler>();
        auto token = std::shared_ptr<int>(new int{0}, [](int* p) {
            g_node_context_gone.push_back("scheduler");
            delete p;
        });
        context.scheduler->schedule([token] {}, std::chrono::steady_clock::now() + std::chrono::hours{1});
        token.reset();
    }
    EXPECT_EQ(g_node_context_gone, (std::vector<std::string>{"scheduler", "client 2", "client 1", "peerman", "fee_estimator"}));
}
