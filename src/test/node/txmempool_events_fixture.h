/*
 * Gives pool tests a live validation queue and a listener that keeps what it hears. SetUp wires
 * scheduler, signals, listener and pool together; removals then travel from the pool through the
 * queue to the listener, whose callbacks run on the scheduler thread. A test must therefore call
 * SyncWithValidationInterfaceQueue before it reads the recorded events.
 */
#ifndef VORLENT_TEST_NODE_TXMEMPOOL_EVENTS_FIXTURE_H
#define VORLENT_TEST_NODE_TXMEMPOOL_EVENTS_FIXTURE_H

#include <test/node/txmempool_fixture.h>

#include <scheduler.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

/** Records each removal event as "reason:sequence:txid-prefix", and in full. */
class PoolRemovalListener : public CValidationInterface
{
public:
    struct Removal {
        MemPoolRemovalReason reason;
        uint64_t sequence;
        uint256 txid;
    };
    std::vector<std::string> Events()
    {
        std::lock_guard lock{m_mutex};
        return m_events;
    }
    /** The removals recorded since the last call. */
    std::vector<Removal> TakeRemovals()
    {
        std::lock_guard lock{m_mutex};
        return std::exchange(m_removals, {});
    }
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t sequence) override
    {
        std::lock_guard lock{m_mutex};
        m_events.push_back(RemovalReasonToString(reason) + ":" + std::to_string(sequence) + ":" + tx->GetHash().ToString().substr(0, 8));
        m_removals.push_back(Removal{reason, sequence, tx->GetHash().ToUint256()});
    }
    // One string covers the whole block, and nothing goes into m_removals, so TakeRemovals never
    // returns these. A transaction with fee 1000 that entered at height 7 and is removed by block
    // 9 gives "block@9:prefix/1000/7"; an empty list gives just "block@9".
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& removed, unsigned int height) override
    {
        std::lock_guard lock{m_mutex};
        std::string text{"block@" + std::to_string(height)};
        for (const auto& r : removed) text += ":" + r.m_tx->GetHash().ToString().substr(0, 8) + "/" + std::to_string(r.m_fee) + "/" + std::to_string(r.m_height);
        m_events.push_back(text);
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::vector<Removal> m_removals;
};

/** A real scheduler thread serving the pool's validation signals. */
class TxMempoolEventsTest : public testing::Test
{
protected:
    CScheduler scheduler;
    std::unique_ptr<ValidationSignals> signals;
    PoolRemovalListener listener;
    std::unique_ptr<CTxMemPool> pool;

    void SetUp() override
    {
        scheduler.m_service_thread = std::thread([this] { scheduler.serviceQueue(); });
        signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
        signals->RegisterValidationInterface(&listener);
        kernel::MemPoolOptions opts;
        // The pool is handed a plain pointer, so signals must outlive it.
        opts.signals = signals.get();
        pool = MakeTestPool(opts);
    }
    void TearDown() override
    {
        // Drain while the scheduler thread still runs, since after stop() nothing would serve the
        // queue and the wait would not end. Unregistering comes next, and the pool goes before the
        // signals it points to.
        signals->SyncWithValidationInterfaceQueue();
        scheduler.stop();
        signals->UnregisterAllValidationInterfaces();
        pool.reset();
        signals.reset();
    }
    static std::string Short(const CTransactionRef& tx) { return tx->GetHash().ToString().substr(0, 8); }
};

#endif // VORLENT_TEST_NODE_TXMEMPOOL_EVENTS_FIXTURE_H
