#ifndef VORLENT_TEST_NODE_UTIL_CHAINSTATE_TEST_H
#define VORLENT_TEST_NODE_UTIL_CHAINSTATE_TEST_H

#include <chainparams.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/chainman_setup.h>
#include <test/util/tempdir.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>

namespace test_chain {
/** A regtest chainstate manager in a fresh directory, made by SetUp, whose scripts the test
 *  parameter's number of workers checks; a builder of its blocks; and the one chainstate that
 *  the test's own SetUp makes on it and moves along. */
class ChainstateTest : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override { m_chainman = MakeChainman(m_interrupt, *m_params, m_dir.path(), m_notifications, GetParam()); }

    ECC_Context m_ecc;
    test_util::TempDir m_dir;
    util::SignalInterrupt m_interrupt;
    kernel::Notifications m_notifications;
    std::unique_ptr<const CChainParams> m_params{CChainParams::RegTest({})};
    std::unique_ptr<ChainstateManager> m_chainman;
    TestChainBuilder m_builder{*m_params};
    Chainstate* m_cs{nullptr};
};
} // namespace test_chain

#endif // VORLENT_TEST_NODE_UTIL_CHAINSTATE_TEST_H
