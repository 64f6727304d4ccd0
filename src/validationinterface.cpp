#include <validationinterface.h>

#include <chain.h>
#include <consensus/validation.h>
#include <logging.h>
#include <sync.h>
#include <util/check.h>
#include <util/task_runner.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

/**
 * The registry: listeners in order of first registration, with a count of the
 * deliveries using each entry plus one while it is registered. An entry leaves the list,
 * releasing its handle, the moment its count reaches 0, so a delivery never loses the
 * entry it stands on. An unregistered entry is skipped by every delivery, and the
 * unregister waits until the calls into the listener that other threads are running have
 * returned: a listener kept alive by its owner may be destroyed right after. Calls running
 * on the unregistering thread itself (a listener leaving from inside a call) are not
 * waited for.
 */
class ValidationSignalsImpl
{
private:
    Mutex m_mutex;
    std::condition_variable m_call_ended;
    struct ListenerEntry {
        std::shared_ptr<CValidationInterface> callbacks;
        int count = 1;
        bool registered = true;
        //! One element per call into the listener now running: the calling thread.
        std::vector<std::thread::id> callers;
    };
    std::list<ListenerEntry> m_list GUARDED_BY(m_mutex);
    std::unordered_map<CValidationInterface*, std::list<ListenerEntry>::iterator> m_map GUARDED_BY(m_mutex);

    /** Takes the entry out of the registry, then waits for the calls of other threads. */
    void Remove(std::unique_lock<Mutex>& lock, std::list<ListenerEntry>::iterator entry) EXCLUSIVE_LOCKS_REQUIRED(m_mutex)
    {
        AssertLockHeld(m_mutex);
        entry->registered = false;
        const std::thread::id self = std::this_thread::get_id();
        m_call_ended.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) {
            AssertLockHeld(m_mutex);
            return std::all_of(entry->callers.begin(), entry->callers.end(), [&](std::thread::id id) { return id == self; });
        });
        if (!--entry->count) m_list.erase(entry);
    }

public:
    std::unique_ptr<util::TaskRunnerInterface> m_task_runner;

    explicit ValidationSignalsImpl(std::unique_ptr<util::TaskRunnerInterface> task_runner)
        : m_task_runner{std::move(Assert(task_runner))}
    {
    }

    void Register(std::shared_ptr<CValidationInterface> callbacks) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        std::lock_guard<Mutex> lock{m_mutex};
        auto inserted = m_map.emplace(callbacks.get(), m_list.end());
        if (inserted.second) inserted.first->second = m_list.emplace(m_list.end());
        inserted.first->second->callbacks = std::move(callbacks);
    }

    void Unregister(CValidationInterface* callbacks) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        std::unique_lock<Mutex> lock{m_mutex};
        auto it = m_map.find(callbacks);
        if (it == m_map.end()) return;
        const auto entry = it->second;
        m_map.erase(it);
        Remove(lock, entry);
    }

    void Clear() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        std::unique_lock<Mutex> lock{m_mutex};
        std::vector<std::list<ListenerEntry>::iterator> entries;
        entries.reserve(m_map.size());
        for (const auto& item : m_map) {
            item.second->registered = false;
            entries.push_back(item.second);
        }
        m_map.clear();
        for (const auto& entry : entries) Remove(lock, entry);
    }

    /** Calls f on every registered listener in list order, without the mutex during the
     *  call. The successor is read after the call, so listeners added meanwhile are
     *  reached too. */
    template <typename F>
    void Iterate(F&& f) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        std::unique_lock<Mutex> lock{m_mutex};
        for (auto it = m_list.begin(); it != m_list.end();) {
            if (it->registered) {
                ++it->count;
                CValidationInterface& callbacks = *it->callbacks;
                it->callers.push_back(std::this_thread::get_id());
                {
                    REVERSE_LOCK(lock);
                    f(callbacks);
                }
                // Any one of this thread's elements: they are alike.
                *std::find(it->callers.begin(), it->callers.end(), std::this_thread::get_id()) = it->callers.back();
                it->callers.pop_back();
                if (!it->registered) m_call_ended.notify_all();
                it = --it->count ? std::next(it) : m_list.erase(it);
            } else {
                ++it;
            }
        }
    }
};

ValidationSignals::ValidationSignals(std::unique_ptr<util::TaskRunnerInterface> task_runner)
    : m_internals{std::make_unique<ValidationSignalsImpl>(std::move(task_runner))}
{
}

ValidationSignals::~ValidationSignals() = default;

void ValidationSignals::FlushBackgroundCallbacks()
{
    m_internals->m_task_runner->flush();
}

size_t ValidationSignals::CallbacksPending()
{
    return m_internals->m_task_runner->size();
}

void ValidationSignals::RegisterSharedValidationInterface(std::shared_ptr<CValidationInterface> callbacks)
{
    m_internals->Register(std::move(callbacks));
}

void ValidationSignals::RegisterValidationInterface(CValidationInterface* callbacks)
{
    // A handle that does not own the listener: the caller keeps it alive.
    RegisterSharedValidationInterface({callbacks, [](CValidationInterface*) {}});
}

void ValidationSignals::UnregisterSharedValidationInterface(std::shared_ptr<CValidationInterface> callbacks)
{
    UnregisterValidationInterface(callbacks.get());
}

void ValidationSignals::UnregisterValidationInterface(CValidationInterface* callbacks)
{
    m_internals->Unregister(callbacks);
}

void ValidationSignals::UnregisterAllValidationInterfaces()
{
    m_internals->Clear();
}

void ValidationSignals::CallFunctionInValidationInterfaceQueue(std::function<void()> func)
{
    m_internals->m_task_runner->insert(std::move(func));
}

void ValidationSignals::SyncWithValidationInterfaceQueue()
{
    std::promise<void> promise;
    CallFunctionInValidationInterfaceQueue([&promise] { promise.set_value(); });
    promise.get_future().wait();
}

// The log arguments are evaluated only when the validation category logs at debug level.
#define VALIDATION_LOG_EVENT(fmt, ...) LogCategoryMessage(VLLog::VALIDATION, VLLog::Level::Debug, fmt "\n", __VA_ARGS__)

// A queued event writes its enqueue line, then queues one closure that owns copies of the
// arguments (transactions and blocks shared, not copied) and, when it runs, writes the
// delivery line and calls the listeners registered at that time.

void ValidationSignals::UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex* pindexFork, bool fInitialDownload)
{
#define VS_FMT "%s: new block hash=%s fork block hash=%s (in IBD=%s)"
#define VS_ARGS "UpdatedBlockTip", pindexNew->GetBlockHash().ToString(), pindexFork ? pindexFork->GetBlockHash().ToString() : "null", fInitialDownload
    VALIDATION_LOG_EVENT("Enqueuing " VS_FMT, VS_ARGS);
    m_internals->m_task_runner->insert([pindexNew, pindexFork, fInitialDownload, this] {
        VALIDATION_LOG_EVENT(VS_FMT, VS_ARGS);
        m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.UpdatedBlockTip(pindexNew, pindexFork, fInitialDownload); });
    });
#undef VS_FMT
#undef VS_ARGS
}

void ValidationSignals::TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence)
{
#define VS_FMT "%s: txid=%s wtxid=%s"
#define VS_ARGS "TransactionAddedToMempool", tx.m_tx->GetHash().ToString(), tx.m_tx->GetWitnessHash().ToString()
    VALIDATION_LOG_EVENT("Enqueuing " VS_FMT, VS_ARGS);
    m_internals->m_task_runner->insert([tx, mempool_sequence, this] {
        VALIDATION_LOG_EVENT(VS_FMT, VS_ARGS);
        m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.TransactionAddedToMempool(tx, mempool_sequence); });
    });
#undef VS_FMT
#undef VS_ARGS
}

void ValidationSignals::TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t mempool_sequence)
{
#define VS_FMT "%s: txid=%s wtxid=%s reason=%s"
#define VS_ARGS "TransactionRemovedFromMempool", tx->GetHash().ToString(), tx->GetWitnessHash().ToString(), RemovalReasonToString(reason)
    VALIDATION_LOG_EVENT("Enqueuing " VS_FMT, VS_ARGS);
    m_internals->m_task_runner->insert([tx, reason, mempool_sequence, this] {
        VALIDATION_LOG_EVENT(VS_FMT, VS_ARGS);
        m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.TransactionRemovedFromMempool(tx, reason, mempool_sequence); });
    });
#undef VS_FMT
#undef VS_ARGS
}

void ValidationSignals::MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block,
                                                           unsigned int nBlockHeight)
{
#define VS_FMT "%s: block height=%s txs removed=%s"
#define VS_ARGS "MempoolTransactionsRemovedForBlock", nBlockHeight, txs_removed_for_block.size()
    VALIDATION_LOG_EVENT("Enqueuing " VS_FMT, VS_ARGS);
    m_internals->m_task_runner->insert([txs_removed_for_block, nBlockHeight, this] {
        VALIDATION_LOG_EVENT(VS_FMT, VS_ARGS);
        m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.MempoolTransactionsRemovedForBlock(txs_removed_for_block, nBlockHeight); });
    });
#undef VS_FMT
#undef VS_ARGS
}

void ValidationSignals::BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& pblock, const CBlockIndex* pindex)
{
#define VS_FMT "%s: block hash=%s block height=%d"
#define VS_ARGS "BlockConnected", pblock->GetHash().ToString(), pindex->nHeight
    VALIDATION_LOG_EVENT("Enqueuing " VS_FMT, VS_ARGS);
    m_internals->m_task_runner->insert([role, pblock, pindex, this] {
        VALIDATION_LOG_EVENT(VS_FMT, VS_ARGS);
        m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.BlockConnected(role, pblock, pindex); });
    });
#undef VS_FMT
#undef VS_ARGS
}

void ValidationSignals::BlockDisconnected(const std::shared_ptr<const CBlock>& pblock, const CBlockIndex* pindex)
{
#define VS_FMT "%s: block hash=%s block height=%d"
#define VS_ARGS "BlockDisconnected", pblock->GetHash().ToString(), pindex->nHeight
    VALIDATION_LOG_EVENT("Enqueuing " VS_FMT, VS_ARGS);
    m_internals->m_task_runner->insert([pblock, pindex, this] {
        VALIDATION_LOG_EVENT(VS_FMT, VS_ARGS);
        m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.BlockDisconnected(pblock, pindex); });
    });
#undef VS_FMT
#undef VS_ARGS
}

void ValidationSignals::ChainStateFlushed(ChainstateRole role, const CBlockLocator& locator)
{
#define VS_FMT "%s: block hash=%s"
#define VS_ARGS "ChainStateFlushed", locator.IsNull() ? "null" : locator.vHave.front().ToString()
    VALIDATION_LOG_EVENT("Enqueuing " VS_FMT, VS_ARGS);
    m_internals->m_task_runner->insert([role, locator, this] {
        VALIDATION_LOG_EVENT(VS_FMT, VS_ARGS);
        m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.ChainStateFlushed(role, locator); });
    });
#undef VS_FMT
#undef VS_ARGS
}

void ValidationSignals::ActiveTipChange(const CBlockIndex& new_tip, bool is_ibd)
{
    VALIDATION_LOG_EVENT("%s: new block hash=%s block height=%d", "ActiveTipChange", new_tip.GetBlockHash().ToString(), new_tip.nHeight);
    m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.ActiveTipChange(new_tip, is_ibd); });
}

void ValidationSignals::BlockChecked(const CBlock& block, const BlockValidationState& state)
{
    VALIDATION_LOG_EVENT("%s: block hash=%s state=%s", "BlockChecked", block.GetHash().ToString(), state.ToString());
    m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.BlockChecked(block, state); });
}

void ValidationSignals::NewPoWValidBlock(const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& block)
{
    VALIDATION_LOG_EVENT("%s: block hash=%s", "NewPoWValidBlock", block->GetHash().ToString());
    m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.NewPoWValidBlock(pindex, block); });
}
