#ifndef VORLENT_TRANSPORT_H
#define VORLENT_TRANSPORT_H

// The messages of one peer connection and the transports that frame its bytes: the
// interface, and the plain v1 framing with its 24-byte header.

#include <hash.h>
#include <kernel/chainparams.h>
#include <node/connection_types.h>
#include <protocol.h>
#include <span.h>
#include <streams.h>
#include <sync.h>
#include <uint256.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using NodeId = int64_t;

/** The largest payload a v1 message may announce. */
static constexpr unsigned int MAX_PROTOCOL_MESSAGE_LENGTH = 4 * 1000 * 1000;

/** A message ready to send: the payload and its type (at most 12 characters). */
struct CSerializedNetMsg {
    CSerializedNetMsg() = default;
    CSerializedNetMsg(CSerializedNetMsg&&) = default;
    CSerializedNetMsg& operator=(CSerializedNetMsg&&) = default;
    // Payloads can be large: a copy is only ever made on purpose.
    CSerializedNetMsg(const CSerializedNetMsg&) = delete;
    CSerializedNetMsg& operator=(const CSerializedNetMsg&) = delete;

    CSerializedNetMsg Copy() const
    {
        CSerializedNetMsg copy;
        copy.m_data = m_data;
        copy.m_type = m_type;
        return copy;
    }

    /** The record itself plus the heap block of its payload. */
    size_t GetMemoryUsage() const noexcept;

    std::vector<unsigned char> m_data;
    std::string m_type;
};

/** One complete received message. Moved, never copied, on its way to the handler. */
class CReceivedNetMsg
{
public:
    explicit CReceivedNetMsg(DataStream&& recv_in) : m_payload{std::move(recv_in)} {}
    CReceivedNetMsg(CReceivedNetMsg&&) = default;
    CReceivedNetMsg& operator=(CReceivedNetMsg&&) = default;
    CReceivedNetMsg(const CReceivedNetMsg&) = delete;
    CReceivedNetMsg& operator=(const CReceivedNetMsg&) = delete;

    DataStream m_payload;
    std::chrono::microseconds m_time{0};
    uint32_t m_payload_size{0};
    uint32_t m_wire_size{0};
    std::string m_type;
};

struct TransportInfo {
    TransportProtocolType transport_type;
    std::optional<uint256> session_id;
};

/** Turns one connection's byte stream into messages and back. The receive-side calls are
 *  made one at a time, and so are the send-side calls; the two sides may run at once. */
class Transport
{
public:
    virtual ~Transport() = default;

    virtual TransportInfo GetInfo() const noexcept = 0;

    virtual bool ReceivedMessageComplete() const = 0;
    /** Consumes a prefix of msg_bytes (advancing it); false on an error that ends the connection. */
    virtual bool ReceivedBytes(Span<const uint8_t>& msg_bytes) = 0;
    /** Only after ReceivedMessageComplete; reject tells that this message must be dropped. */
    virtual CReceivedNetMsg GetReceivedMessage(std::chrono::microseconds time, bool& reject) = 0;

    /** Takes the message over, or returns false and leaves it as it is. */
    virtual bool SetMessageToSend(CSerializedNetMsg& msg) noexcept = 0;

    struct SendableBytes {
        /** Valid until the next send-side call. */
        Span<const uint8_t> bytes;
        /** More bytes will follow these. */
        bool more;
        /** The type of the message these bytes belong to; empty for handshake bytes. */
        const std::string& msg_type;
    };
    virtual SendableBytes GetBytesToSend(bool have_next_message) const noexcept = 0;
    /** The socket took that many bytes from the front of the last returned view. */
    virtual void MarkBytesSent(size_t bytes_sent) noexcept = 0;
    virtual size_t GetSendMemoryUsage() const noexcept = 0;

    /** Whether a failed connection should be tried again with v1. */
    virtual bool ShouldReconnectV1() const noexcept = 0;
};

/** The plain framing: a 24-byte header (message start, type, size, checksum), then the payload. */
class V1Transport final : public Transport
{
public:
    explicit V1Transport(NodeId node_id) noexcept;

    TransportInfo GetInfo() const noexcept override;
    bool ReceivedMessageComplete() const override;
    bool ReceivedBytes(Span<const uint8_t>& msg_bytes) override LOCKS_EXCLUDED(m_recv_mutex);
    CReceivedNetMsg GetReceivedMessage(std::chrono::microseconds time, bool& reject) override LOCKS_EXCLUDED(m_recv_mutex);
    bool SetMessageToSend(CSerializedNetMsg& msg) noexcept override LOCKS_EXCLUDED(m_send_mutex);
    SendableBytes GetBytesToSend(bool have_next_message) const noexcept override LOCKS_EXCLUDED(m_send_mutex);
    void MarkBytesSent(size_t bytes_sent) noexcept override LOCKS_EXCLUDED(m_send_mutex);
    size_t GetSendMemoryUsage() const noexcept override LOCKS_EXCLUDED(m_send_mutex);
    bool ShouldReconnectV1() const noexcept override { return false; }

    /** The payload grows at most this far beyond the bytes that arrived. */
    static constexpr size_t MAX_RESERVE_AHEAD = 256 * 1024;

private:
    friend struct V1TransportTestAccess;

    bool CompleteInternal() const noexcept EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex) { return m_in_data && m_data_pos == m_hdr.nMessageSize; }
    void ResetReceiveState() EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    // The two receive steps keep the names the protocol description gives them; the helpers
    // added beside them follow the tree's style.
    int readHeader(Span<const uint8_t> msg_bytes) EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    int readPayload(Span<const uint8_t> msg_bytes) EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    void AddPayloadBuffer(size_t needed) EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    void JoinPayloadBuffers() EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    const uint256& GetMessageHash() EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);

    const MessageStartChars m_magic_bytes;
    const NodeId m_node_id;

    mutable Mutex m_recv_mutex;
    CHash256 m_hasher GUARDED_BY(m_recv_mutex);
    uint256 m_data_hash GUARDED_BY(m_recv_mutex);
    bool m_in_data GUARDED_BY(m_recv_mutex){false};
    DataStream m_hdr_buf GUARDED_BY(m_recv_mutex);
    CMessageHeader m_hdr GUARDED_BY(m_recv_mutex);
    DataStream m_recv_payload GUARDED_BY(m_recv_mutex);
    /** Payload bytes past the first buffer, in buffers of their own (see AddPayloadBuffer). */
    std::vector<SerializeData> m_recv_more GUARDED_BY(m_recv_mutex);
    /** Bytes of payload buffer allocated, in m_recv_payload and m_recv_more together. */
    uint32_t m_recv_reserved GUARDED_BY(m_recv_mutex){0};
    uint32_t m_hdr_pos GUARDED_BY(m_recv_mutex){0};
    uint32_t m_data_pos GUARDED_BY(m_recv_mutex){0};
    /** CompleteInternal as of the last receive step. Written under the receive lock but read
     *  without it: the caller asks after every step, and for small messages that lock pair
     *  cost as much as the checksum. */
    std::atomic<bool> m_recv_complete{false};

    mutable Mutex m_send_mutex;
    std::vector<uint8_t> m_header_to_send GUARDED_BY(m_send_mutex);
    CSerializedNetMsg m_message_to_send GUARDED_BY(m_send_mutex);
    bool m_sending_header GUARDED_BY(m_send_mutex){false};
    size_t m_bytes_sent GUARDED_BY(m_send_mutex){0};
};

#endif // VORLENT_TRANSPORT_H
