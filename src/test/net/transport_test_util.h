#ifndef VORLENT_TEST_NET_TRANSPORT_TEST_UTIL_H
#define VORLENT_TEST_NET_TRANSPORT_TEST_UTIL_H

// Shared by the transport tests and the allocation tests: process set-up, message helpers,
// and a peer that frames v2 bytes by hand so that tests can send what our transport never would.

#include <chainparams.h>
#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <key.h>
#include <net.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <vip324.h>

#include <array>
#include <cassert>
#include <cstring>
#include <crypto/sha256.h>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace transport_test {

/** The signing context and the main chain's parameters, once per process. */
inline void SetupProcess()
{
    static ECC_Context ecc;
    static const bool selected = [] {
        SelectParams(ChainType::MAIN);
        return true;
    }();
    (void)selected;
}

inline CSerializedNetMsg Msg(const std::string& type, std::vector<unsigned char> data)
{
    CSerializedNetMsg msg;
    msg.m_type = type;
    msg.m_data = std::move(data);
    return msg;
}

inline std::vector<unsigned char> Pattern(size_t size, unsigned seed)
{
    std::vector<unsigned char> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>((seed * 131 + i * 7 + (i >> 8)) & 0xff);
    return out;
}

/** Everything the transport has to send now, marked sent. */
inline std::vector<uint8_t> Drain(Transport& t, bool have_next = false)
{
    std::vector<uint8_t> out;
    while (true) {
        const auto sendable = t.GetBytesToSend(have_next);
        if (sendable.bytes.empty()) break;
        out.insert(out.end(), sendable.bytes.begin(), sendable.bytes.end());
        t.MarkBytesSent(sendable.bytes.size());
    }
    return out;
}

struct Received {
    std::string type;
    std::vector<unsigned char> payload;
    uint32_t wire_size;
    bool reject;
};

/** Feeds bytes in the given piece sizes (cycled; empty means all at once) and collects
 *  every message; nullopt when the transport failed, with the messages before the failure
 *  in *before_failure when given. */
inline std::optional<std::vector<Received>> Feed(Transport& t, Span<const uint8_t> bytes,
                                                 const std::vector<size_t>& pieces = {},
                                                 std::vector<Received>* before_failure = nullptr)
{
    std::vector<Received> local;
    std::vector<Received>& out = before_failure ? *before_failure : local;
    size_t piece = 0;
    while (!bytes.empty()) {
        size_t n = pieces.empty() ? bytes.size() : std::min(bytes.size(), pieces[piece++ % pieces.size()]);
        if (n == 0) n = 1;
        Span<const uint8_t> view = bytes.first(n);
        bytes = bytes.subspan(n);
        while (!view.empty()) {
            if (!t.ReceivedBytes(view)) return std::nullopt;
            if (t.ReceivedMessageComplete()) {
                bool reject{false};
                CReceivedNetMsg msg = t.GetReceivedMessage(std::chrono::microseconds{0}, reject);
                std::vector<unsigned char> payload(msg.m_payload.size());
                if (!payload.empty()) std::memcpy(payload.data(), msg.m_payload.data(), payload.size());
                out.push_back({msg.m_type, std::move(payload), msg.m_wire_size, reject});
            }
        }
    }
    return std::move(out);
}

inline const std::vector<uint8_t> V1_MAIN_MAGIC{0xf9, 0xbe, 0xb5, 0xda};

/** A v1 message built from the wire layout, not through the transport. */
inline std::vector<uint8_t> V1Wire(const std::string& type, const std::vector<unsigned char>& payload,
                            const std::vector<uint8_t>& magic = V1_MAIN_MAGIC)
{
    std::vector<uint8_t> out(magic);                       // offset 0, 4 bytes
    std::vector<uint8_t> type_field(12, 0);                // offset 4, 12 bytes
    std::copy(type.begin(), type.end(), type_field.begin());
    out.insert(out.end(), type_field.begin(), type_field.end());
    uint8_t size[4];
    WriteLE32(size, payload.size());                      // offset 16
    out.insert(out.end(), size, size + 4);
    const uint256 hash = Hash(payload);                   // offset 20: checksum
    out.insert(out.end(), hash.begin(), hash.begin() + 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline CKey KeyFromHex(const std::string& hex)
{
    const auto bytes = ParseHex(hex);
    CKey key;
    key.Set(bytes.begin(), bytes.end(), true);
    assert(key.IsValid());
    return key;
}

inline std::vector<std::byte> BytesFromHex(const std::string& hex)
{
    const auto bytes = ParseHex(hex);
    return {reinterpret_cast<const std::byte*>(bytes.data()), reinterpret_cast<const std::byte*>(bytes.data()) + bytes.size()};
}

/** The far end of a v2 connection, framed by hand with its own cipher. */
class V2Peer
{
public:
    V2Peer(const CKey& key, Span<const std::byte> ent32, std::vector<uint8_t> garbage, bool initiator)
        : m_cipher{key, ent32}, m_garbage{std::move(garbage)}, m_initiator{initiator}
    {
    }

    /** Our key and garbage. */
    std::vector<uint8_t> KeyAndGarbage() const
    {
        const auto& key = m_cipher.GetOurPubKey();
        std::vector<uint8_t> out(UCharCast(key.begin()), UCharCast(key.end()));
        out.insert(out.end(), m_garbage.begin(), m_garbage.end());
        return out;
    }

    /** Takes the other side's key from the front of its bytes; returns our terminator. */
    std::vector<uint8_t> Initialize(Span<const uint8_t> their_bytes)
    {
        assert(their_bytes.size() >= EllSwiftPubKey::size());
        m_cipher.Initialize(EllSwiftPubKey{MakeByteSpan(their_bytes.first(EllSwiftPubKey::size()))}, m_initiator);
        const auto term = m_cipher.GetSendGarbageTerminator();
        return {UCharCast(term.data()), UCharCast(term.data()) + term.size()};
    }

    /** One packet; the first one after the terminator authenticates the garbage. */
    std::vector<uint8_t> Packet(Span<const uint8_t> contents, bool ignore = false)
    {
        std::vector<uint8_t> out(contents.size() + VIP324Cipher::EXPANSION);
        const Span<const uint8_t> aad = m_first_packet ? Span<const uint8_t>{m_garbage} : Span<const uint8_t>{};
        m_first_packet = false;
        m_cipher.Encrypt(MakeByteSpan(contents), MakeByteSpan(aad), ignore, MakeWritableByteSpan(out));
        return out;
    }

    static std::vector<uint8_t> ShortContents(uint8_t id, Span<const uint8_t> payload)
    {
        std::vector<uint8_t> out{id};
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }

    static std::vector<uint8_t> LongContents(const std::string& type, Span<const uint8_t> payload)
    {
        std::vector<uint8_t> out(13, 0);
        std::copy_n(type.begin(), std::min<size_t>(type.size(), 12), out.begin() + 1);
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }

    VIP324Cipher& Cipher() { return m_cipher; }

private:
    VIP324Cipher m_cipher;
    std::vector<uint8_t> m_garbage;
    bool m_initiator;
    bool m_first_packet{true};
};

inline std::string Sha256Hex(Span<const uint8_t> bytes)
{
    std::array<uint8_t, CSHA256::OUTPUT_SIZE> out;
    CSHA256().Write(bytes.data(), bytes.size()).Finalize(out.data());
    return HexStr(out);
}

} // namespace transport_test

#endif // VORLENT_TEST_NET_TRANSPORT_TEST_UTIL_H
