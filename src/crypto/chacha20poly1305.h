#ifndef VORLENT_CRYPTO_CHACHA20POLY1305_H
#define VORLENT_CRYPTO_CHACHA20POLY1305_H

#include <crypto/chacha20.h>
#include <crypto/poly1305.h>
#include <span.h>

#include <cstddef>
#include <cstdint>
#include <utility>

/** ChaCha20-Poly1305 authenticated encryption with associated data (RFC 8439).
 *  The plaintext may be given in two parts, which are encrypted as if joined.
 *  Keeps no position between calls: every call seeks to its own nonce. */
class AEADChaCha20Poly1305
{
public:
    static constexpr unsigned KEYLEN = 32;
    static constexpr unsigned EXPANSION = Poly1305::TAGLEN;
    using Nonce96 = ChaCha20::Nonce96;

    explicit AEADChaCha20Poly1305(Span<const std::byte> key) noexcept;

    /** cipher = encrypt(plain1 || plain2) || tag; its size is the parts' sizes plus EXPANSION. */
    void Encrypt(Span<const std::byte> plain1, Span<const std::byte> plain2, Span<const std::byte> aad,
                 Nonce96 nonce, Span<std::byte> cipher) noexcept;

    /** Check the tag of cipher (its last EXPANSION bytes) over aad and the ciphertext, in
     *  time independent of where a difference lies. On success write the plaintext into
     *  plain1 and then plain2 and return true; on failure write nothing and return false. */
    bool Decrypt(Span<const std::byte> cipher, Span<const std::byte> aad, Nonce96 nonce,
                 Span<std::byte> plain1, Span<std::byte> plain2) noexcept;

private:
    friend class FSChaCha20Poly1305; // rekeys through the inner cipher
    ChaCha20 m_chacha20;
};

/** The AEAD for a packet stream: packet i after the k-th rekey uses nonce (i, k), and
 *  every rekey_interval packets the key is replaced by keystream of the old one. Every
 *  packet counts, whether or not its decryption succeeded, so both ends stay in step. */
class FSChaCha20Poly1305
{
public:
    static constexpr unsigned KEYLEN = AEADChaCha20Poly1305::KEYLEN;
    static constexpr unsigned EXPANSION = AEADChaCha20Poly1305::EXPANSION;

    FSChaCha20Poly1305(Span<const std::byte> key, uint32_t rekey_interval) noexcept
        : m_aead(key), m_rekey_interval(rekey_interval) {}

    /** Encrypt the next packet (see AEADChaCha20Poly1305::Encrypt) and count it. */
    void Encrypt(Span<const std::byte> plain1, Span<const std::byte> plain2, Span<const std::byte> aad,
                 Span<std::byte> cipher) noexcept;

    /** Decrypt the next packet (see AEADChaCha20Poly1305::Decrypt) and count it either way. */
    bool Decrypt(Span<const std::byte> cipher, Span<const std::byte> aad, Span<std::byte> plain1,
                 Span<std::byte> plain2) noexcept;

private:
    void NextPacket() noexcept;

    AEADChaCha20Poly1305 m_aead;
    const uint32_t m_rekey_interval;
    uint32_t m_packet_counter{0};
    uint64_t m_rekey_counter{0};
};

#endif // VORLENT_CRYPTO_CHACHA20POLY1305_H
