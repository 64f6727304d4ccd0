#ifndef VORLENT_VALIDATIONINTERFACE_H
#define VORLENT_VALIDATIONINTERFACE_H

#include <kernel/chain.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_removal_reason.h>
#include <primitives/block.h>
#include <primitives/transaction.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace util {
class TaskRunnerInterface;
} // namespace util

class BlockValidationState;
class CBlockIndex;

/**
 * A listener of validation events; every operation does nothing by default, so a
 * listener overrides only what it needs. Queued events arrive one at a time on the
 * task runner's thread, in the order raised; immediate ones (ActiveTipChange,
 * BlockChecked, NewPoWValidBlock) on the raising thread, possibly while a queued one
 * is being delivered. A listener must not let an exception escape.
 *
 * No virtual destructor: a listener is never destroyed through this type (shared handles
 * carry the concrete type's deleter).
 */
class CValidationInterface
{
protected:
    ~CValidationInterface() = default;

public:
    /** Queued. pindexFork is the last block shared with the previous tip, or null. */
    virtual void UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex* pindexFork, bool fInitialDownload) {}
    /** Immediate. */
    virtual void ActiveTipChange(const CBlockIndex& new_tip, bool is_ibd) {}
    /** Queued. */
    virtual void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence) {}
    /** Queued; for every removal except BLOCK. */
    virtual void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t mempool_sequence) {}
    /** Queued; once per connected block, with what it confirmed out of the pool. */
    virtual void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block,
                                                    unsigned int nBlockHeight) {}
    /** Queued. */
    virtual void BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex) {}
    /** Queued. */
    virtual void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex) {}
    /** Queued. */
    virtual void ChainStateFlushed(ChainstateRole role, const CBlockLocator& locator) {}
    /** Immediate: the verdict on a block, valid or not. */
    virtual void BlockChecked(const CBlock&, const BlockValidationState&) {}
    /** Immediate: a block passed its context-free and contextual checks on the active tip. */
    virtual void NewPoWValidBlock(const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& block) {}
};

class ValidationSignalsImpl;

/**
 * The node's hub between validation and its listeners. Thread-safe; the registry's
 * mutex is never held during a listener call, so a listener may register or unregister
 * listeners (itself included) from inside a call. A listener registered by plain pointer
 * must stay alive until it is unregistered.
 */
class ValidationSignals
{
private:
    std::unique_ptr<ValidationSignalsImpl> m_internals;

public:
    /** The task runner serves the queued events; it must not be null. */
    explicit ValidationSignals(std::unique_ptr<util::TaskRunnerInterface> task_runner);
    /** Drops the queued tasks that never started. */
    ~ValidationSignals();
    ValidationSignals(const ValidationSignals&) = delete;
    ValidationSignals& operator=(const ValidationSignals&) = delete;

    /** The caller keeps the listener alive. Registering again keeps its place. */
    void RegisterValidationInterface(CValidationInterface* callbacks);
    /** Shares ownership of the listener until it leaves the registry. */
    void RegisterSharedValidationInterface(std::shared_ptr<CValidationInterface> callbacks);
    /** No call into the listener starts once this is called, and it returns once the calls
     *  running on other threads have ended; one running on the calling thread (a listener
     *  leaving from inside its call) goes on. Not while holding a lock that the listener
     *  takes. */
    void UnregisterValidationInterface(CValidationInterface* callbacks);
    void UnregisterSharedValidationInterface(std::shared_ptr<CValidationInterface> callbacks);
    void UnregisterAllValidationInterfaces();

    /** Queues a task behind every event queued before it. */
    void CallFunctionInValidationInterfaceQueue(std::function<void()> func);
    /** Returns once every task queued before the call has run. Not from a queued task,
     *  nor while holding a lock that a listener takes. */
    void SyncWithValidationInterfaceQueue();
    /** Runs the queued tasks on the calling thread; shutdown only, once no scheduler
     *  thread serves the queue. */
    void FlushBackgroundCallbacks();
    /** Queued tasks not yet started. */
    size_t CallbacksPending();

    void UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex* pindexFork, bool fInitialDownload);
    void ActiveTipChange(const CBlockIndex& new_tip, bool is_ibd);
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence);
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t mempool_sequence);
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block,
                                            unsigned int nBlockHeight);
    void BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex);
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex);
    void ChainStateFlushed(ChainstateRole role, const CBlockLocator& locator);
    void BlockChecked(const CBlock& block, const BlockValidationState& state);
    void NewPoWValidBlock(const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& block);
};

#endif // VORLENT_VALIDATIONINTERFACE_H
