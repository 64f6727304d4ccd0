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

    TransportInfo GetInfo() const noexcept override;
    bool ReceivedMessageComplete() const override;
    bool ReceivedBytes(Span<const uint8_t>& msg_bytes) override;
    CReceivedNetMsg GetReceivedMessage(std::chrono::microseconds time, bool& reject) override;
    bool SetMessageToSend(CSerializedNetMsg& msg) noexcept override;
    SendableBytes GetBytesToSend(bool have_next_message) const noexcept override;
    void MarkBytesSent(size_t bytes_sent) noexcept override;
    size_t GetSendMemoryUsage() const noexcept override;
    bool ShouldReconnectV1() const noexcept override;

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

    void StartSendingHandshake();
    void ProcessReceivedMaybeV1Bytes();
    bool ProcessReceivedKeyBytes();
    bool ProcessReceivedGarbageBytes();
    bool ProcessReceivedPacketBytes();
    size_t ReceiveLimit() const;
    std::optional<std::string> GetMessageType(Span<const uint8_t>& contents) const noexcept;

    VIP324Cipher m_cipher;
    const bool m_initiating;
    const NodeId m_node_id;
    V1Transport m_v1_fallback;

    mutable Mutex m_recv_mutex;
    uint32_t m_recv_len{0};
    std::vector<uint8_t> m_recv_buffer;
    std::vector<uint8_t> m_recv_aad;
    std::vector<uint8_t> m_recv_decode_buffer;
    V2RecvState m_recv_state;

    mutable Mutex m_send_mutex;
    std::vector<uint8_t> m_send_buffer;
    uint32_t m_send_pos{0};
    std::vector<uint8_t> m_send_garbage;
    std::string m_send_type;
    V2SendState m_send_state;
    bool m_sent_enough_for_v1{false};
};

/** Random v2 garbage: 0 to 4095 random bytes, the length uniform. */
std::vector<uint8_t> MakeRandomGarbage() noexcept;

/** The message types sent as one byte in v2: index 0 is the long encoding, 29-32 are unused. */
extern const std::array<std::string, 33> V2_SHORT_IDS;

#endif // VORLENT_V2TRANSPORT_H
