/*
 * Fills a NodeContext with parts whose destructors write their names to a shared list, lets the
 * context go out of scope and compares the list with the expected order of release. The scheduler
 * is a plain CScheduler, so its end is seen through an object that a queued task keeps alive.
 * Before that, the test checks what an untouched context holds. The list is global to the file and
 * must be cleared before the context is made.
 */
#include <interfaces/chain.h>
#include <node/context.h>
#include <policy/fees.h>
#include <util/fs.h>
#include <scheduler.h>
#include <test/net/null_peerman.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_node_context_gone;

/** Records only its own end; the context never calls it otherwise. */
struct RecordedPeerManager : test_net::NullPeerManager {
    ~RecordedPeerManager() override { g_node_context_gone.push_back("peerman"); }
};
struct RecordedFeeEstimator : CBlockPolicyEstimator {
    // No file to read: the estimator starts empty.
    RecordedFeeEstimator() : CBlockPolicyEstimator{fs::temp_directory_path() / "vk-no-such-dir" / "fee_estimates.dat", false} {}
    ~RecordedFeeEstimator() override { g_node_context_gone.push_back("fee_estimator"); }
};
struct RecordedChainClient : interfaces::ChainClient {
    explicit RecordedChainClient(std::string name) : m_name{std::move(name)} {}
    // The name is read in the destructor's body, while the member still exists; members are
    // destroyed after the body.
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
        // The default must be callable as it stands, since code may reach it before another
        // function is set.
        context.rpc_interruption_point();

        context.peerman = std::make_unique<RecordedPeerManager>();
        context.fee_estimator = std::make_unique<RecordedFeeEstimator>();
        context.chain_clients.push_back(std::make_unique<RecordedChainClient>("client 1"));
        context.chain_clients.push_back(std::make_unique<RecordedChainClient>("client 2"));
        // A task still queued goes with the scheduler, which must go before the chain clients.
        context.scheduler = std::make_unique<CScheduler>();
        // The deleter does the recording: it runs when the last copy of this pointer goes.
        auto token = std::shared_ptr<int>(new int{0}, [](int* p) {
            g_node_context_gone.push_back("scheduler");
            delete p;
        });
        context.scheduler->schedule([token] {}, std::chrono::steady_clock::now() + std::chrono::hours{1});
        // Gives up the local copy, so the queued task holds the last one. No thread serves the
        // scheduler, so the task cannot run and is dropped with the queue.
        token.reset();
    }
    // The peer manager was set before the fee estimator and still goes first. The order therefore
    // comes from the context and not from the order of filling.
    EXPECT_EQ(g_node_context_gone, (std::vector<std::string>{"scheduler", "client 2", "client 1", "peerman", "fee_estimator"}));
}
