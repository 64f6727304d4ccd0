#ifndef VORLENT_ZMQ_ZMQNOTIFICATIONINTERFACE_H
#define VORLENT_ZMQ_ZMQNOTIFICATIONINTERFACE_H

#include <primitives/transaction.h>
#include <sync.h>
#include <threadsafety.h>
#include <validationinterface.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

class CBlock;
class CBlockIndex;
class CRPCTable;
class CZMQAbstractNotifier;

/**
 * The validation listener that publishes on ZeroMQ: one notifier per configured type and
 * address, made from the -zmqpub* options. A notifier that fails is shut down and dropped
 * for the rest of the run; the others go on.
 *
 * The callbacks arrive one at a time on the validation queue. The notifier list is guarded
 * by a mutex that the callbacks hold while they walk it, so that GetActiveNotifiers (an RPC
 * thread) never sees a notifier being dropped.
 */
class CZMQNotificationInterface final : public CValidationInterface
{
public:
    /** Fills the vector with the stored bytes of an entry's block; false when it cannot. */
    using BlockReader = std::function<bool(std::vector<uint8_t>&, const CBlockIndex&)>;

    ~CZMQNotificationInterface();

    /** Null when no -zmqpub* address is given, or when the context or a notifier cannot be
     *  set up (only the "zmq" debug lines tell why). */
    static std::unique_ptr<CZMQNotificationInterface> Create(BlockReader get_block_by_index);

    /** Non-owning, in list order; a pointer dangles once its notifier fails and is dropped. */
    std::list<const CZMQAbstractNotifier*> GetActiveNotifiers() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    /** Calls fn on every notifier in list order, under the lock that dropping one takes: for
     *  readers on other threads than the callbacks'. */
    void ForEachActiveNotifier(const std::function<void(const CZMQAbstractNotifier&)>& fn) const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

protected:
    bool Initialize();
    void Shutdown();

    // CValidationInterface
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence) override
        EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t mempool_sequence) override
        EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    void BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& pblock, const CBlockIndex* pindexConnected) override
        EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    void BlockDisconnected(const std::shared_ptr<const CBlock>& pblock, const CBlockIndex* pindexDisconnected) override
        EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    void UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex* pindexFork, bool fInitialDownload) override
        EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    CZMQNotificationInterface();

    /** Applies func to every notifier in order; one for which it returns false is shut
     *  down and dropped. */
    void TryForEachAndRemoveFailed(const std::function<bool(CZMQAbstractNotifier&)>& func) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    void* pcontext{nullptr};
    mutable Mutex m_mutex;
    std::list<std::unique_ptr<CZMQAbstractNotifier>> notifiers GUARDED_BY(m_mutex);
};

/** The node's interface; null without ZeroMQ and after shutdown. */
extern std::unique_ptr<CZMQNotificationInterface> g_zmq_notification_interface;

/** Appends getzmqnotifications. */
void RegisterZMQRPCCommands(CRPCTable& t);

#endif // VORLENT_ZMQ_ZMQNOTIFICATIONINTERFACE_H
