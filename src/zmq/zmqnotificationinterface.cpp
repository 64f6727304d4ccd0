/*
 * Turns validation events into ZeroMQ publications and reports the active publishers over RPC.
 * Create reads the options, builds the notifiers and runs Initialize, which gives them one shared
 * context; the object is handed out only if every notifier came up. From then on a validation
 * callback passes a small lambda to TryForEachAndRemoveFailed, which walks the list under m_mutex
 * and drops a notifier whose lambda returns false. The RPC reads the same list under the same
 * mutex. Destruction runs Shutdown, which shuts the notifiers down before it ends the context.
 */
#include <zmq/zmqnotificationinterface.h>

#include <common/args.h>
#include <kernel/chain.h>
#include <kernel/mempool_entry.h>
#include <logging.h>
#include <primitives/block.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <zmq/zmqabstractnotifier.h>
#include <zmq/zmqpublishnotifier.h>
#include <zmq/zmqutil.h>

#include <zmq.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <utility>

std::unique_ptr<CZMQNotificationInterface> g_zmq_notification_interface;

CZMQNotificationInterface::CZMQNotificationInterface() = default;

CZMQNotificationInterface::~CZMQNotificationInterface()
{
    // Also the clean-up path of a failed Create: it closes whatever Initialize had set up before
    // the failure.
    Shutdown();
}

std::list<const CZMQAbstractNotifier*> CZMQNotificationInterface::GetActiveNotifiers() const
{
    std::list<const CZMQAbstractNotifier*> result;
    std::lock_guard<Mutex> lock{m_mutex};
    for (const auto& n : notifiers) result.push_back(n.get());
    return result;
}

void CZMQNotificationInterface::ForEachActiveNotifier(const std::function<void(const CZMQAbstractNotifier&)>& fn) const
{
    // fn runs with m_mutex held, so it must not call a method that takes the lock again, and a
    // slow fn holds up the validation callbacks.
    std::lock_guard<Mutex> lock{m_mutex};
    for (const auto& n : notifiers) fn(*n);
}

std::unique_ptr<CZMQNotificationInterface> CZMQNotificationInterface::Create(BlockReader get_block_by_index)
{
    // Sorted by type: the notifiers are made, set up and listed in this order.
    const std::map<std::string, CZMQNotifierFactory> factories{
        {"pubhashblock", CZMQAbstractNotifier::Create<CZMQPublishHashBlockNotifier>},
        {"pubhashtx", CZMQAbstractNotifier::Create<CZMQPublishHashTransactionNotifier>},
        {"pubrawblock", [&get_block_by_index]() -> std::unique_ptr<CZMQAbstractNotifier> {
             // Passed as an lvalue, so each raw block notifier gets its own copy of the reader;
             // the captured reference need only last until Create returns.
             return std::make_unique<CZMQPublishRawBlockNotifier>(get_block_by_index);
         }},
        {"pubrawtx", CZMQAbstractNotifier::Create<CZMQPublishRawTransactionNotifier>},
        {"pubsequence", CZMQAbstractNotifier::Create<CZMQPublishSequenceNotifier>},
    };

    std::list<std::unique_ptr<CZMQAbstractNotifier>> notifiers;
    for (const auto& [type, factory] : factories) {
        // For "pubhashtx" this gives "-zmqpubhashtx", and the mark is read from
        // "-zmqpubhashtxhwm"; one mark serves all addresses of the type.
        const std::string arg{"-zmq" + type};
        // Saturated into 32 bits; a negative mark leaves the default.
        const int64_t hwm_arg{gArgs.GetIntArg(arg + "hwm", CZMQAbstractNotifier::DEFAULT_ZMQ_SNDHWM)};
        // Without the clamp 5000000000 would wrap to 705032704 in the cast; with it the mark is
        // 2147483647.
        const int hwm{static_cast<int>(std::clamp<int64_t>(hwm_arg, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()))};
        for (std::string address : gArgs.GetArgs(arg)) {
            if (address.starts_with("unix:")) address.replace(0, 5, "ipc://");
            std::unique_ptr<CZMQAbstractNotifier> notifier{factory()};
            notifier->SetType(type);
            notifier->SetAddress(address);
            if (hwm >= 0) notifier->SetOutboundMessageHighWaterMark(hwm);
            notifiers.push_back(std::move(notifier));
        }
    }
    if (notifiers.empty()) return nullptr;

    // The constructor is private, which rules out std::make_unique here.
    std::unique_ptr<CZMQNotificationInterface> notificationInterface{new CZMQNotificationInterface()};
    {
        // No other thread can reach the object yet; the lock satisfies the GUARDED_BY annotation,
        // and its scope ends before Initialize takes the same mutex.
        std::lock_guard<Mutex> lock{notificationInterface->m_mutex};
        notificationInterface->notifiers = std::move(notifiers);
    }
    if (!notificationInterface->Initialize()) return nullptr;
    return notificationInterface;
}

bool CZMQNotificationInterface::Initialize()
{
    int major = 0, minor = 0, patch = 0;
    zmq_version(&major, &minor, &patch);
    LogCategoryMessage(VLLog::ZMQ, VLLog::Level::Debug, "version %d.%d.%d\n", major, minor, patch);
    LogCategoryMessage(VLLog::ZMQ, VLLog::Level::Debug, "Initialize notification interface\n");
    Assert(!pcontext);

    pcontext = zmq_ctx_new();
    if (!pcontext) {
        zmqError("Unable to initialize context");
        return false;
    }

    std::lock_guard<Mutex> lock{m_mutex};
    for (const auto& notifier : notifiers) {
        if (notifier->Initialize(pcontext)) {
            LogCategoryMessage(VLLog::ZMQ, VLLog::Level::Debug, "Notifier %s ready (address = %s)\n", notifier->GetType(),
                               notifier->GetAddress());
        } else {
            LogCategoryMessage(VLLog::ZMQ, VLLog::Level::Debug, "Notifier %s failed (address = %s)\n", notifier->GetType(),
                               notifier->GetAddress());
            // Stops at the first failure: later notifiers were never initialized, and earlier ones
            // keep their sockets until the destructor's Shutdown reaches them.
            return false;
        }
    }
    return true;
}

void CZMQNotificationInterface::Shutdown()
{
    LogCategoryMessage(VLLog::ZMQ, VLLog::Level::Debug, "Shutdown notification interface\n");
    // Null after a failed zmq_ctx_new or an earlier Shutdown; no notifier holds a socket then.
    if (!pcontext) return;
    {
        std::lock_guard<Mutex> lock{m_mutex};
        for (const auto& notifier : notifiers) {
            LogCategoryMessage(VLLog::ZMQ, VLLog::Level::Debug, "Shutdown notifier %s at %s\n", notifier->GetType(),
                               notifier->GetAddress());
            notifier->Shutdown();
        }
    }
    // Blocks until every socket of the context is closed, so the notifiers have to be shut down
    // first.
    zmq_ctx_term(pcontext);
    pcontext = nullptr;
}

void CZMQNotificationInterface::TryForEachAndRemoveFailed(const std::function<bool(CZMQAbstractNotifier&)>& func)
{
    // Held while func sends, so func must not call anything that locks m_mutex.
    std::lock_guard<Mutex> lock{m_mutex};
    for (auto it = notifiers.begin(); it != notifiers.end();) {
        CZMQAbstractNotifier* notifier = it->get();
        if (func(*notifier)) {
            ++it;
        } else {
            notifier->Shutdown();
            // erase destroys the notifier, so its Shutdown has to come first; the returned
            // iterator is the next element, which is why the loop header has no increment.
            it = notifiers.erase(it);
        }
    }
}

void CZMQNotificationInterface::UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex* pindexFork, bool fInitialDownload)
{
    // Equal pointers mean the tip only moved back. With fork 100 and new tip 100 nothing is sent;
    // with fork 100 and new tip 103 a single call announces block 103 and not 101 or 102.
    if (fInitialDownload || pindexNew == pindexFork) return;
    TryForEachAndRemoveFailed([pindexNew](CZMQAbstractNotifier& notifier) { return notifier.NotifyBlock(pindexNew); });
}

void CZMQNotificationInterface::TransactionAddedToMempool(const NewMempoolTransactionInfo& ptx, uint64_t mempool_sequence)
{
    const CTransaction& tx = *ptx.m_tx;
    TryForEachAndRemoveFailed([&tx, mempool_sequence](CZMQAbstractNotifier& notifier) {
        // Every notifier gets both calls, whichever it overrides, and a false from the first skips
        // the second and drops the notifier.
        return notifier.NotifyTransaction(tx) && notifier.NotifyTransactionAcceptance(tx, mempool_sequence);
    });
}

void CZMQNotificationInterface::TransactionRemovedFromMempool(const CTransactionRef& ptx, MemPoolRemovalReason, uint64_t mempool_sequence)
{
    const CTransaction& tx = *ptx;
    TryForEachAndRemoveFailed([&tx, mempool_sequence](CZMQAbstractNotifier& notifier) {
        return notifier.NotifyTransactionRemoval(tx, mempool_sequence);
    });
}

void CZMQNotificationInterface::BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& pblock,
                                               const CBlockIndex* pindexConnected)
{
    // The background chainstate replays history the snapshot already vouched for.
    if (role == ChainstateRole::BACKGROUND) return;
    // Transactions go out in block order, ahead of the block's own connect event. Each one is a
    // separate walk of the list, so a notifier that fails on the third transaction is gone for the
    // fourth and for the connect event.
    for (const CTransactionRef& ptx : pblock->vtx) {
        const CTransaction& tx = *ptx;
        TryForEachAndRemoveFailed([&tx](CZMQAbstractNotifier& notifier) { return notifier.NotifyTransaction(tx); });
    }
    TryForEachAndRemoveFailed([pindexConnected](CZMQAbstractNotifier& notifier) { return notifier.NotifyBlockConnect(pindexConnected); });
}

void CZMQNotificationInterface::BlockDisconnected(const std::shared_ptr<const CBlock>& pblock, const CBlockIndex* pindexDisconnected)
{
    // These messages look the same as those for a connected block; only the disconnect event sent
    // afterwards tells the direction.
    for (const CTransactionRef& ptx : pblock->vtx) {
        const CTransaction& tx = *ptx;
        TryForEachAndRemoveFailed([&tx](CZMQAbstractNotifier& notifier) { return notifier.NotifyTransaction(tx); });
    }
    TryForEachAndRemoveFailed([pindexDisconnected](CZMQAbstractNotifier& notifier) {
        return notifier.NotifyBlockDisconnect(pindexDisconnected);
    });
}

namespace {
RPCHelpMan getzmqnotifications()
{
    return RPCHelpMan{"getzmqnotifications", "\nReturns information about the active ZeroMQ notifications.\n", {},
        RPCResult{RPCResult::Type::ARR, "", "",
            {
                {RPCResult::Type::OBJ, "", "",
                    {
                        {RPCResult::Type::STR, "type", "Type of notification"},
                        {RPCResult::Type::STR, "address", "Address of the publisher"},
                        {RPCResult::Type::NUM, "hwm", "Outbound message high water mark"},
                    }},
            }},
        RPCExamples{HelpExampleCli("getzmqnotifications", "") + HelpExampleRpc("getzmqnotifications", "")},
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            UniValue result{UniValue::VType::Array};
            // Without an interface the call succeeds with an empty array.
            if (g_zmq_notification_interface) {
                // Read under the list's lock: the callback thread may drop a failed notifier.
                g_zmq_notification_interface->ForEachActiveNotifier([&result](const CZMQAbstractNotifier& n) {
                    UniValue obj{UniValue::VType::Object};
                    obj.pushKV("type", n.GetType());
                    obj.pushKV("address", n.GetAddress());
                    obj.pushKV("hwm", n.GetOutboundMessageHighWaterMark());
                    result.push_back(std::move(obj));
                });
            }
            return result;
        }};
}
} // namespace

void RegisterZMQRPCCommands(CRPCTable& t)
{
    // Static because appendCommand is given pointers into this array, which must not die with the
    // call.
    static const CRPCCommand commands[]{
        {"zmq", &getzmqnotifications},
    };
    for (const auto& c : commands) t.appendCommand(c.name, &c);
}
