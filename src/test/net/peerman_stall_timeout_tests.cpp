// The stalling timeout has two writers, the send pass raising it when a staller goes and the
// validation callbacks lowering it per connected block; each changes it by one
// compare-and-swap, and the one that loses keeps its hands off.

#include <test/net/peerman_long_chain.h>
#include <test/net/peerman_test_util.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace peerman_test;
using namespace std::chrono_literals;

namespace {

/** A node at the genesis block whose first peer holds the lowest 16 blocks of the long chain
 *  while the rest of the window is stored: the second peer finds the window blocked and marks
 *  the first as stalling. */
class StallTimeoutTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto& chain = LongEmptyChain();
        NodeSetup bare;
        bare.shared_blocks = 0;
        bare.check_block_index = false;
        m_node = std::make_unique<TestPeerNode>("127.0.0.1", 1400, PeerManager::Options{}, V1_SERVICES, NetPermissionFlags::None, bare);
        m_now = chain.Block(chain.TipHash())->GetBlockTime() + 60;
        SetMockTime(m_now);
        const auto blocks = chain.ChainTo(chain.TipHash());
        std::vector<CBlockHeader> headers;
        for (const auto& block : blocks) headers.push_back(block->GetBlockHeader());
        const std::string announce{HeadersPayload(headers, headers.size())};
        m_staller = std::make_unique<WirePeer>("127.0.0.30", *m_node);
        m_staller_conn = RawHandshake(*m_node, *m_staller);
        ASSERT_NE(m_staller_conn, nullptr);
        const NodeId staller{m_staller_conn->GetId()};
        m_staller->Send("headers", announce);
        ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return m_node->m_peerman->TestPeerView(staller)->blocks_in_flight == 16; }, STEPS));
        // The rest of the window, stored and not connected: the staller's blocks are missing.
        for (size_t i = 16; i < 1024; ++i) ASSERT_TRUE(m_node->SubmitBlock(blocks[i]));
        m_other = std::make_unique<WirePeer>("127.0.0.31", *m_node);
        ASSERT_NE(RawHandshake(*m_node, *m_other), nullptr);
        m_other->Send("headers", announce);
        ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return m_node->m_peerman->TestPeerView(staller)->stall_start != 0us; }, STEPS));
        ASSERT_EQ(m_node->TipHeight(), 0);
        // Past the longest timeout: every pass of the staller finds it stalling.
        SetMockTime(m_now + 65);
    }
    void TearDown() override { SetMockTime(0); }
    std::chrono::seconds Timeout() const { return m_node->m_peerman->TestCounters().stall_timeout; }
    /** One send pass of every peer with the staller taken back each time. */
    void StallerPass()
    {
        m_staller_conn->m_disconnect_requested = false;
        connman_test::MessageHandlerPass(*m_node->m_connman);
        EXPECT_TRUE(m_staller_conn->m_disconnect_requested);
    }

    int64_t m_now{0};
    std::unique_ptr<TestPeerNode> m_node;
    std::unique_ptr<WirePeer> m_staller;
    std::unique_ptr<WirePeer> m_other;
    CNode* m_staller_conn{nullptr};
};

TEST_F(StallTimeoutTest, RaiseThatLosesToADecayLeavesTheDecayedValue)
{
    LogLines log;
    m_node->m_peerman->TestSetStallTimeout(32s);
    // The decay lands between the pass's read of the timeout and its swap: the disconnection
    // line is written in between. Its own debug line is off, since the logger is busy.
    const std::string stalling{strprintf("Peer=%d is stalling block download, disconnecting", m_staller_conn->GetId())};
    int decays{0};
    const auto hook = StartedLogInstance().PushBackCallback([&](const std::string& line) {
        if (line.find(stalling) == std::string::npos || decays++ > 0) return;
        LogInstance().DisableCategory("net");
        m_node->m_peerman->BlockConnected(ChainstateRole::NORMAL, nullptr, nullptr);
        LogInstance().EnableCategory("net");
    });
    StallerPass();
    EXPECT_EQ(decays, 1);
    // 32 lowered to 27 by the decay; the raise to 64 failed and was not tried again from 27.
    EXPECT_EQ(Timeout(), 27s);
    EXPECT_FALSE(log.Has("Increased stalling timeout temporarily"));
    // The next pass raises from what it reads.
    StallerPass();
    EXPECT_EQ(Timeout(), 54s);
    EXPECT_EQ(log.Count("Increased stalling timeout temporarily to 54 seconds"), 1U);
}

TEST_F(StallTimeoutTest, ThreadsRaiseAndDecayAtOnce)
{
    LogLines log;
    const CBlockIndex* genesis;
    {
        const std::lock_guard lock{cs_main};
        genesis = m_node->m_chainman->ActiveChain().Tip();
    }
    const auto genesis_block = std::make_shared<const CBlock>(LongEmptyChain().Genesis());
    // The message handler raises on this thread while the scheduler's thread lowers: one
    // background block event queued before each pass.
    constexpr int ROUNDS{200};
    for (int i = 0; i < ROUNDS; ++i) {
        m_node->m_signals->BlockConnected(ChainstateRole::BACKGROUND, genesis_block, genesis);
        StallerPass();
        ASSERT_GE(Timeout(), 2s);
        ASSERT_LE(Timeout(), 64s);
    }
    m_node->m_signals->SyncWithValidationInterfaceQueue();
    const std::chrono::seconds settled{Timeout()};
    EXPECT_GE(settled, 2s);
    EXPECT_LE(settled, 64s);
    const size_t raised{log.Count("Increased stalling timeout temporarily to")};
    const size_t lowered{log.Count("Decreased stalling timeout to")};
    EXPECT_LE(raised, size_t{ROUNDS});
    EXPECT_LE(lowered, size_t{ROUNDS});
    EXPECT_GT(raised, 0U);
    EXPECT_GT(lowered, 0U);
    // Every staller pass went; each successful change wrote one line.
    EXPECT_EQ(log.Count(strprintf("Peer=%d is stalling block download, disconnecting", m_staller_conn->GetId())), size_t{ROUNDS});
    // Alone again, each writer moves the value one step from where it is.
    if (settled < 64s) {
        StallerPass();
        EXPECT_EQ(Timeout(), std::min(2 * settled, 64s));
    }
    m_node->m_peerman->BlockConnected(ChainstateRole::NORMAL, nullptr, nullptr);
    const std::chrono::seconds before{std::min(2 * settled, 64s)};
    EXPECT_EQ(Timeout(), std::max(std::chrono::seconds{static_cast<int64_t>(before.count() * 0.85)}, 2s));
}

} // namespace
