#ifndef VORLENT_ZMQ_ZMQABSTRACTNOTIFIER_H
#define VORLENT_ZMQ_ZMQABSTRACTNOTIFIER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CBlockIndex;
class CTransaction;
class CZMQAbstractNotifier;

using CZMQNotifierFactory = std::function<std::unique_ptr<CZMQAbstractNotifier>()>;

/**
 * One publication of one type on one address. The notification operations return true when
 * they published or had nothing to do, false when this notifier failed (its owner then shuts
 * it down and drops it). Not thread-safe: its owner calls it one event at a time. It must be
 * shut down before it is destroyed.
 */
class CZMQAbstractNotifier
{
public:
    static const int DEFAULT_ZMQ_SNDHWM{1000};

    CZMQAbstractNotifier() = default;
    virtual ~CZMQAbstractNotifier();
    CZMQAbstractNotifier(const CZMQAbstractNotifier&) = delete;
    CZMQAbstractNotifier& operator=(const CZMQAbstractNotifier&) = delete;

    template <typename T>
    static std::unique_ptr<CZMQAbstractNotifier> Create()
    {
        return std::make_unique<T>();
    }

    const std::string& GetType() const { return type; }
    void SetType(const std::string& t) { type = t; }
    const std::string& GetAddress() const { return address; }
    void SetAddress(const std::string& a) { address = a; }
    int GetOutboundMessageHighWaterMark() const { return outbound_message_high_water_mark; }
    void SetOutboundMessageHighWaterMark(int sndhwm) { outbound_message_high_water_mark = sndhwm; }

    /** Sets up (or shares) the socket in a ZeroMQ context. */
    virtual bool Initialize(void* pcontext) = 0;
    virtual void Shutdown() = 0;

    /** A new tip. */
    virtual bool NotifyBlock(const CBlockIndex* pindex);
    virtual bool NotifyBlockConnect(const CBlockIndex* pindex);
    virtual bool NotifyBlockDisconnect(const CBlockIndex* pindex);
    virtual bool NotifyTransactionAcceptance(const CTransaction& transaction, uint64_t mempool_sequence);
    virtual bool NotifyTransactionRemoval(const CTransaction& transaction, uint64_t mempool_sequence);
    /** A transaction entering the pool, or one of a connected or disconnected block. */
    virtual bool NotifyTransaction(const CTransaction& transaction);

protected:
    void* psocket{nullptr};
    std::string type;
    std::string address;
    int outbound_message_high_water_mark{DEFAULT_ZMQ_SNDHWM};
};

#endif // VORLENT_ZMQ_ZMQABSTRACTNOTIFIER_H
