#ifndef VORLENT_VIP324_H
#define VORLENT_VIP324_H

#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <key.h>
#include <pubkey.h>
#include <span.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

/** The key material and packet ciphers of one encrypted (v2) peer connection. */
class VIP324Cipher
{
public:
    static constexpr unsigned GARBAGE_TERMINATOR_LEN = 16;
    static constexpr unsigned REKEY_INTERVAL = 224;
    static constexpr unsigned LENGTH_LEN = 3;
    static constexpr unsigned HEADER_LEN = 1;
    static constexpr unsigned EXPANSION = LENGTH_LEN + HEADER_LEN + FSChaCha20Poly1305::EXPANSION;
    static constexpr std::byte IGNORE_BIT{0x80};

    /** Our key and the 32 bytes of entropy for its ElligatorSwift encoding. */
    VIP324Cipher(const CKey& key, Span<const std::byte> ent32) noexcept;

    VIP324Cipher(const VIP324Cipher&) = delete;
    VIP324Cipher& operator=(const VIP324Cipher&) = delete;

    /** Derive the ciphers once the peer's key has arrived; empties our private key. With
     *  self_decrypt the roles are swapped so that one object decrypts its own packets. */
    void Initialize(const EllSwiftPubKey& their_pubkey, bool initiator, bool self_decrypt = false) noexcept;

    explicit operator bool() const noexcept { return m_send_l_cipher.has_value(); }

    /** output must be exactly contents.size() + EXPANSION bytes. */
    void Encrypt(Span<const std::byte> contents, Span<const std::byte> aad, bool ignore, Span<std::byte> output) noexcept;
    /** The contents length of the next packet from its LENGTH_LEN encrypted bytes. */
    uint32_t DecryptLength(Span<const std::byte> input) noexcept;
    /** input is the packet after its length bytes; contents must be its decrypted length.
     *  False when the tag does not verify. */
    bool Decrypt(Span<const std::byte> input, Span<const std::byte> aad, bool& ignore, Span<std::byte> contents) noexcept;

    const EllSwiftPubKey& GetOurPubKey() const noexcept { return m_our_pubkey; }
    Span<const std::byte> GetSessionID() const noexcept { return m_session_id; }
    Span<const std::byte> GetSendGarbageTerminator() const noexcept { return m_send_garbage_terminator; }
    Span<const std::byte> GetReceiveGarbageTerminator() const noexcept { return m_recv_garbage_terminator; }

private:
    std::optional<FSChaCha20> m_send_l_cipher;
    std::optional<FSChaCha20> m_recv_l_cipher;
    std::optional<FSChaCha20Poly1305> m_send_p_cipher;
    std::optional<FSChaCha20Poly1305> m_recv_p_cipher;

    CKey m_key;
    EllSwiftPubKey m_our_pubkey;

    std::array<std::byte, 32> m_session_id{};
    std::array<std::byte, GARBAGE_TERMINATOR_LEN> m_send_garbage_terminator{};
    std::array<std::byte, GARBAGE_TERMINATOR_LEN> m_recv_garbage_terminator{};
};

#endif // VORLENT_VIP324_H
