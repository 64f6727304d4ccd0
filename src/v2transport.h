#ifndef VORLENT_V2TRANSPORT_H
#define VORLENT_V2TRANSPORT_H

// The encrypted v2 transport.

#include <key.h>
#include <transport.h>
#include <vip324.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/** The encrypted framing: key and garbage exchange, then authenticated packets. A responder
 *  falls back to an embedded V1Transport when the peer opens with a v1 version header. */
class V2Transport final : public Transport
{
public:
    static constexpr uint32_t MAX_GARBAGE_LEN = 4095;
    static constexpr size_t V1_PREFIX_LEN = 16;
    static constexpr size_t MAX_CONTENTS_LEN = 1 + CMessageHeader::COMMAND_SIZE + MAX_PROTOCOL_MESSAGE_LENGTH;
    static constexpr size_t MAX_RESERVE_AHEAD = 256 * 1024;

    V2Transport(NodeId nodeid, bool initiating) noexcept;
    /** Fixed key, entropy and garbage (at most MAX_GARBAGE_LEN bytes), for tests and benchmarks. */
    V2Transport(NodeId nodeid, bool initiating, const CKey& key, Span<const std::byte> ent32,
                std::vector<uint8_t> garbage) noexcept;

    TransportInfo GetInfo() const noexcept override LOCKS_EXCLUDED(m_recv_mutex);
    bool ReceivedMessageComplete() const override LOCKS_EXCLUDED(m_recv_mutex);
    bool ReceivedBytes(Span<const uint8_t>& msg_bytes) override LOCKS_EXCLUDED(m_recv_mutex, m_send_mutex);
    CReceivedNetMsg GetReceivedMessage(std::chrono::microseconds time, bool& reject) override LOCKS_EXCLUDED(m_recv_mutex);
    bool SetMessageToSend(CSerializedNetMsg& msg) noexcept override LOCKS_EXCLUDED(m_send_mutex);
    SendableBytes GetBytesToSend(bool have_next_message) const noexcept override LOCKS_EXCLUDED(m_send_mutex);
    void MarkBytesSent(size_t bytes_sent) noexcept override LOCKS_EXCLUDED(m_send_mutex);
    size_t GetSendMemoryUsage() const noexcept override LOCKS_EXCLUDED(m_send_mutex);
    bool ShouldReconnectV1() const noexcept override LOCKS_EXCLUDED(m_recv_mutex, m_send_mutex);

private:
    enum class V2RecvState : uint8_t {
        RECV_MAYBE_V1, //!< responder only, until the first bytes tell v1 from v2
        RECV_KEY,
        RECV_GARBAGE,
        RECV_VERSION,
        RECV_APP,
        RECV_APP_READY, //!< one message decrypted, waiting to be taken
        RECV_V1,
    };
    enum class V2SendState : uint8_t {
        SEND_MAYBE_V1, //!< responder only: nothing is sent until the peer's protocol is known
        SEND_AWAITING_KEY,
        SEND_READY,
        SEND_V1,
    };

    void StartSendingHandshake() EXCLUSIVE_LOCKS_REQUIRED(m_send_mutex);
    void ProcessReceivedMaybeV1Bytes() EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex) LOCKS_EXCLUDED(m_send_mutex);
    bool ProcessReceivedKeyBytes() EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex) LOCKS_EXCLUDED(m_send_mutex);
    bool ProcessReceivedGarbageBytes() EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    bool ProcessReceivedPacketBytes() EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    size_t ReceiveLimit() const EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    std::optional<std::string> GetMessageType(Span<const uint8_t>& contents) const noexcept;

    VIP324Cipher m_cipher;
    const bool m_initiating;
    const NodeId m_node_id;
    V1Transport m_v1_fallback;

    mutable Mutex m_recv_mutex;
    uint32_t m_recv_len GUARDED_BY(m_recv_mutex){0};
    std::vector<uint8_t> m_recv_buffer GUARDED_BY(m_recv_mutex);
    std::vector<uint8_t> m_recv_aad GUARDED_BY(m_recv_mutex);
    std::vector<uint8_t> m_recv_decode_buffer GUARDED_BY(m_recv_mutex);
    V2RecvState m_recv_state GUARDED_BY(m_recv_mutex);

    /** Taken after m_recv_mutex where both are held. */
    mutable Mutex m_send_mutex ACQUIRED_AFTER(m_recv_mutex);
    std::vector<uint8_t> m_send_buffer GUARDED_BY(m_send_mutex);
    uint32_t m_send_pos GUARDED_BY(m_send_mutex){0};
    std::vector<uint8_t> m_send_garbage GUARDED_BY(m_send_mutex);
    std::string m_send_type GUARDED_BY(m_send_mutex);
    V2SendState m_send_state GUARDED_BY(m_send_mutex);
    bool m_sent_enough_for_v1 GUARDED_BY(m_send_mutex){false};
};

/** Random v2 garbage: 0 to 4095 random bytes, the length uniform. */
std::vector<uint8_t> MakeRandomGarbage() noexcept;

/** The message types sent as one byte in v2: index 0 is the long encoding, 29-32 are unused. */
extern const std::array<std::string, 33> V2_SHORT_IDS;

#endif // VORLENT_V2TRANSPORT_H
