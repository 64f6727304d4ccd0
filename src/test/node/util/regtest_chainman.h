#ifndef VORLENT_TEST_NODE_UTIL_REGTEST_CHAINMAN_H
#define VORLENT_TEST_NODE_UTIL_REGTEST_CHAINMAN_H

#include <chainparams.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/chainman_setup.h>
#include <test/util/tempdir.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <cstdint>
#include <memory>

namespace test_chain {
/** A regtest chainstate manager in a fresh directory (removed with it) whose scripts
 *  `script_threads` workers check, with its signing context and a builder of its blocks; the
 *  one chainstate its user makes on it and moves along goes in m_cs. */
class RegtestChainman
{
public:
    explicit RegtestChainman(int32_t script_threads = 0)
        : m_chainman{MakeChainman(m_interrupt, *m_params, m_dir.path(), m_notifications, script_threads)} {}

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

#endif // VORLENT_TEST_NODE_UTIL_REGTEST_CHAINMAN_H
