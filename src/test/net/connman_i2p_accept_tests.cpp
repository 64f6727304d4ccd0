// Incoming I2P connections: one listen and accept at a time against the scripted SAM bridge,
// with a persistent session whose key the bridge generated.
#include <i2p.h>
#include <net.h>
#include <test/net/connman_test_util.h>
#include <test/net/i2p_test_util.h>
#include <test/net/scripted_proxies.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using connman_test::ConnmanFixture;
using net_test::LinesEndingWith;

enum class SamOutcome { Accept, ListenFails, AcceptFails };

class ConnmanI2PAccept : public ConnmanFixture
{
public:
    ConnmanI2PAccept()
    {
        m_router.router->overrides["STREAM ACCEPT"] = [this](size_t, const std::string&) -> std::optional<std::string> {
            switch (m_outcome.load()) {
            case SamOutcome::ListenFails: return std::string{"STREAM STATUS RESULT=I2P_ERROR MESSAGE=x\n"};
            case SamOutcome::AcceptFails: return std::string{"STREAM STATUS RESULT=OK\nSTREAM STATUS RESULT=I2P_ERROR MESSAGE=x\n"};
            case SamOutcome::Accept: break;
            }
            return "STREAM STATUS RESULT=OK\n" + i2p_test::ToI2PBase64(i2p_test::TestDest(29)) + "\n";
        };
        connman_test::SetI2PSession(*m_connman, std::make_unique<i2p::sam::Session>(
                                                         fs::PathFromString(m_keys.Path() + "/i2p_private_key"),
                                                         m_router.bridge.GetProxy(), &m_session_interrupt));
        m_state = connman_test::NewI2PAcceptState(*m_connman);
    }
    ~ConnmanI2PAccept() override
    {
        // The local-address table is the process's: our own I2P address leaves it.
        for (const auto& [addr, info] : m_connman->getNetLocalAddresses()) {
            if (addr.IsI2P()) RemoveLocal(CService{addr, 0});
        }
        m_connman.reset();
        m_router.bridge.Stop();
    }

    std::optional<std::chrono::seconds> Step(SamOutcome outcome)
    {
        m_outcome = outcome;
        return connman_test::I2PAcceptStep(*m_connman, *m_state);
    }
    /** The score of our own I2P address among the local addresses, if it is one. */
    std::optional<int> OwnScore()
    {
        for (const auto& [addr, info] : m_connman->getNetLocalAddresses()) {
            if (addr.IsI2P()) return info.score;
        }
        return std::nullopt;
    }

    net_test::TempDir m_keys;
    i2p_test::Router m_router{false, m_keys};
    std::atomic<SamOutcome> m_outcome{SamOutcome::Accept};
    CThreadInterrupt m_session_interrupt;
    decltype(connman_test::NewI2PAcceptState(std::declval<CConnman&>())) m_state;
};

TEST_F(ConnmanI2PAccept, PauseGrowsOverFailuresAndResetsAfterAnAccept)
{
    struct Row {
        SamOutcome outcome;
        std::optional<int> pause; // seconds, none after an accept
    };
    const std::vector<Row> first{
        {SamOutcome::ListenFails, 1}, {SamOutcome::AcceptFails, 2}, {SamOutcome::ListenFails, 3}, {SamOutcome::Accept, std::nullopt},
        {SamOutcome::AcceptFails, 1},
    };
    for (const Row& row : first) {
        const auto pause = Step(row.outcome);
        EXPECT_EQ(pause.has_value(), row.pause.has_value());
        if (pause && row.pause) {
            EXPECT_EQ(pause->count(), *row.pause);
        }
    }
    // Near the top the pause reaches 300 seconds and stays there.
    m_state->pause = std::chrono::seconds{299};
    for (const int expected : {299, 300, 300}) EXPECT_EQ(Step(SamOutcome::ListenFails), std::chrono::seconds{expected});
    EXPECT_EQ(Step(SamOutcome::Accept), std::nullopt);
    EXPECT_EQ(Step(SamOutcome::ListenFails), std::chrono::seconds{1});
}

TEST_F(ConnmanI2PAccept, OwnAddressFollowsTheListening)
{
    LogCapture log;
    EXPECT_EQ(Step(SamOutcome::AcceptFails), std::chrono::seconds{1});
    EXPECT_EQ(OwnScore(), 4);
    // Listening but never accepting keeps it.
    Step(SamOutcome::AcceptFails);
    EXPECT_EQ(OwnScore(), 4);
    // A listen failure withdraws it once.
    Step(SamOutcome::ListenFails);
    Step(SamOutcome::ListenFails);
    EXPECT_EQ(OwnScore(), std::nullopt);
    EXPECT_EQ(log.Matching("RemoveLocal(").size(), 1u);
    // The next listen adds it again, as a fresh manual address.
    Step(SamOutcome::AcceptFails);
    EXPECT_EQ(OwnScore(), 4);
}

TEST_F(ConnmanI2PAccept, AcceptedStreamsMeetTheInboundRules)
{
    EXPECT_EQ(Step(SamOutcome::Accept), std::nullopt);
    ASSERT_EQ(NodeCount(), 1u);
    const CNode* node = connman_test::Nodes(*m_connman)[0];
    EXPECT_EQ(node->m_conn_type, ConnectionType::INBOUND);
    EXPECT_EQ(node->m_addr.ToStringAddrPort(), i2p_test::TEST_KEY_ADDRESS.at(29) + ":0");
    EXPECT_TRUE(node->m_addr_bind.IsI2P());
    EXPECT_EQ(node->m_permission_flags, NetPermissionFlags::None);

    // While the network is off the stream is closed again and no peer appears.
    m_connman->SetNetworkActive(false);
    EXPECT_EQ(Step(SamOutcome::Accept), std::nullopt);
    EXPECT_EQ(NodeCount(), 1u);
}

} // namespace
