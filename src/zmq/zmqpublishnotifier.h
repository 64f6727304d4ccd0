#ifndef VORLENT_ZMQ_ZMQPUBLISHNOTIFIER_H
#define VORLENT_ZMQ_ZMQPUBLISHNOTIFIER_H

#include <zmq/zmqabstractnotifier.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CBlockIndex;
class CTransaction;
struct zmq_msg_t;

/** Whether a socket for the address needs ZMQ_IPV6: a tcp:// endpoint whose host (the text up
 *  to the last colon, brackets aside) is a numeric IPv6 address. Names are never looked up. */
bool IsZMQAddressIPV6(const std::string& zmq_address);

/**
 * A notifier that publishes on a ZMQ_PUB socket. Notifiers of one address share one socket,
 * made and bound by the first of them and closed by the last one's Shutdown. Every message
 * is three frames: the topic, the body, then this notifier's counter (4 bytes,
 * little-endian), which goes up by one after each message sent.
 */
class CZMQAbstractPublishNotifier : public CZMQAbstractNotifier
{
public:
    bool Initialize(void* pcontext) override;
    void Shutdown() override;

    /** Sends topic, body and counter; false (and nothing sent) when a frame cannot be made,
     *  false when a send fails. The counter moves only after a whole message went out. */
    bool SendZmqMessage(const char* command, const void* data, size_t size);

    uint32_t GetSequenceForTesting() const { return nSequence; }
    void SetSequenceForTesting(uint32_t sequence) { nSequence = sequence; }

    /** How a frame's message is made and sent: zmq_msg_init_size and zmq_msg_send, unless a
     *  test fails one on purpose. */
    using MessageInit = int (*)(zmq_msg_t* msg, size_t size);
    using MessageSend = int (*)(zmq_msg_t* msg, void* socket, int flags);
    static MessageInit g_msg_init_for_testing;
    static MessageSend g_msg_send_for_testing;

private:
    uint32_t nSequence{0};
};

class CZMQPublishHashBlockNotifier : public CZMQAbstractPublishNotifier
{
public:
    bool NotifyBlock(const CBlockIndex* pindex) override;
};

class CZMQPublishHashTransactionNotifier : public CZMQAbstractPublishNotifier
{
public:
    bool NotifyTransaction(const CTransaction& transaction) override;
};

class CZMQPublishRawBlockNotifier : public CZMQAbstractPublishNotifier
{
public:
    /** Fills the vector with the stored block of an entry; false when it cannot. */
    using BlockReader = std::function<bool(std::vector<uint8_t>&, const CBlockIndex&)>;

    explicit CZMQPublishRawBlockNotifier(BlockReader get_block_by_index)
        : m_get_block_by_index{std::move(get_block_by_index)}
    {
    }
    bool NotifyBlock(const CBlockIndex* pindex) override;

private:
    const BlockReader m_get_block_by_index;
};

class CZMQPublishRawTransactionNotifier : public CZMQAbstractPublishNotifier
{
public:
    bool NotifyTransaction(const CTransaction& transaction) override;
};

class CZMQPublishSequenceNotifier : public CZMQAbstractPublishNotifier
{
public:
    bool NotifyBlockConnect(const CBlockIndex* pindex) override;
    bool NotifyBlockDisconnect(const CBlockIndex* pindex) override;
    bool NotifyTransactionAcceptance(const CTransaction& transaction, uint64_t mempool_sequence) override;
    bool NotifyTransactionRemoval(const CTransaction& transaction, uint64_t mempool_sequence) override;
};

#endif // VORLENT_ZMQ_ZMQPUBLISHNOTIFIER_H
