#ifndef VORLENT_TEST_NODE_ACTIVATION_FIXTURE_H
#define VORLENT_TEST_NODE_ACTIVATION_FIXTURE_H

#include <chain.h>
#include <chainparams.h>
#include <dbwrapper.h>
#include <node/blockstorage.h>
#include <consensus/validation.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <scheduler.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/chainman_setup.h>
#include <test/node/util/in_process_node.h>
#include <test/util/tempdir.h>
#include <util/signalinterrupt.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace activation_test {

/**
 * One log of validation events and kernel notifications in the order they were raised.
 * Events delivered on the scheduler thread are queued; each synchronous one first drains
 * the queue, so that what was queued before it is logged before it.
 */
class EventLog : public CValidationInterface, public kernel::Notifications
{
public:
    ValidationSignals* m_signals{nullptr};
    //! blockTip answers Interruption at this height.
    std::optional<int> m_interrupt_at;

    std::vector<std::string> Take()
    {
        if (m_signals) m_signals->SyncWithValidationInterfaceQueue();
        std::lock_guard<std::mutex> lock{m_mutex};
        return std::exchange(m_events, {});
    }
    std::vector<std::string> Fatal()
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_fatal;
    }
    std::vector<std::string> FlushErrors()
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_flush_errors;
    }
    /** The checked verdicts by block hash: "valid" or the state's text. */
    std::vector<std::pair<uint256, std::string>> TakeVerdicts()
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        return std::exchange(m_verdicts, {});
    }

    void BlockChecked(const CBlock& block, const BlockValidationState& state) override
    {
        Drain();
        std::lock_guard<std::mutex> lock{m_mutex};
        m_verdicts.emplace_back(block.GetHash(), state.IsValid() ? "valid" : state.ToString());
        m_events.push_back("checked");
    }
    void BlockConnected(ChainstateRole, const std::shared_ptr<const CBlock>&, const CBlockIndex* pindex) override
    {
        Log("connected " + std::to_string(pindex->nHeight));
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>&, const CBlockIndex* pindex) override
    {
        Log("disconnected " + std::to_string(pindex->nHeight));
    }
    void UpdatedBlockTip(const CBlockIndex* pindex_new, const CBlockIndex*, bool) override
    {
        Log("updated " + std::to_string(pindex_new->nHeight));
    }
    void ActiveTipChange(const CBlockIndex& tip, bool) override
    {
        Drain();
        Log("active " + std::to_string(tip.nHeight));
    }
    void ChainStateFlushed(ChainstateRole, const CBlockLocator&) override { Log("flushed"); }

    kernel::ResultOrInterrupt blockTip(SynchronizationState, CBlockIndex& index) override
    {
        Drain();
        Log("tip " + std::to_string(index.nHeight));
        if (m_interrupt_at == index.nHeight) return kernel::Interruption{};
        return {};
    }
    void progress(const bilingual_str& title, int percent, bool) override
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_progress.emplace_back(title.original, percent);
    }
    /** The progress reports so far: title and percentage. */
    std::vector<std::pair<std::string, int>> TakeProgress()
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        return std::exchange(m_progress, {});
    }
    void fatalError(const bilingual_str& message) override
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_fatal.push_back(message.original);
    }
    void flushError(const bilingual_str& message) override
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_flush_errors.push_back(message.original);
    }

private:
    void Drain()
    {
        if (m_signals) m_signals->SyncWithValidationInterfaceQueue();
    }
    void Log(std::string text)
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_events.push_back(std::move(text));
    }

    std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::vector<std::string> m_fatal;
    std::vector<std::string> m_flush_errors;
    std::vector<std::pair<uint256, std::string>> m_verdicts;
    std::vector<std::pair<std::string, int>> m_progress;
};

/** Blocks whose coinbase carries 2,000 bytes of data: a few dozen fill a fastprune file. */
inline test_chain::BlockOptions BulkyCoinbaseBlocks()
{
    test_chain::BlockOptions big;
    big.alter = [](CBlock& b) {
        CMutableTransaction cb{*b.vtx[0]};
        cb.vout.emplace_back(0, CScript() << OP_RETURN << std::vector<unsigned char>(2000, 0x5a));
        b.vtx[0] = MakeTransactionRef(std::move(cb));
    };
    return big;
}

/** Small block files, pruned only when asked. */
inline void FastManualPruning(node::BlockManager::Options& o)
{
    o.prune_target_bytes = node::PRUNE_TARGET_MANUAL;
    o.fastprune = true;
}

/** The event log, made before the node whose notifications it is. */
struct WithEventLog {
    EventLog m_log;
};

/**
 * A node's validation over its own directory: an on-disk coins database, validation
 * signals served by a scheduler thread, and the event log as listener and notifications.
 * The block tree check walks after every step, whatever the chain's default.
 */
class TestNode : public WithEventLog, public test_chain::InProcessNode
{
public:
    explicit TestNode(const CChainParams& params, int script_threads = 0,
                      const std::function<void(kernel::ChainstateManagerOpts&)>& adjust = {}, const fs::path* datadir = nullptr,
                      const std::function<void(node::BlockManager::Options&)>& adjust_blocks = {})
        : InProcessNode{m_log, {.params = &params,
                                .datadir = datadir,
                                .script_threads = script_threads,
                                .adjust = [&](kernel::ChainstateManagerOpts& o) {
                                    o.check_block_index = 1;
                                    if (adjust) adjust(o);
                                },
                                .adjust_blocks = adjust_blocks}}
    {
        m_log.m_signals = m_signals.get();
        m_signals->RegisterValidationInterface(&m_log);
    }
    /** Stores the genesis block and connects it. */
    void Start()
    {
        EXPECT_TRUE(m_cs->LoadGenesisBlock());
        BlockValidationState state;
        EXPECT_TRUE(m_cs->ActivateBestChain(state)) << state.ToString();
        m_log.Take();
    }
};

} // namespace activation_test

#endif // VORLENT_TEST_NODE_ACTIVATION_FIXTURE_H
