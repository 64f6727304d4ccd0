#include <crypto/chacha20poly1305.h>

#include <crypto/common.h>
#include <support/cleanse.h>

#include <cassert>
#include <span>

namespace {

/** Tag over aad and ciphertext, padded and followed by both lengths. The cipher must
 *  stand at block 0 of the nonce; it is left at block 1 with nothing buffered. */
void ComputeTag(ChaCha20& chacha20, Span<const std::byte> aad, Span<const std::byte> cipher, Span<std::byte> tag) noexcept
{
    static constexpr std::byte PADDING[16] = {};

    // A whole block, so the cipher's buffer is never involved; only its first half is the key.
    std::byte first_block[ChaCha20Aligned::BLOCKLEN];
    chacha20.Keystream(first_block);
    Poly1305 poly1305{std::span{first_block}.first(Poly1305::KEYLEN)};

    poly1305.Update(aad).Update(std::span{PADDING}.first((16 - aad.size() % 16) % 16));
    poly1305.Update(cipher).Update(std::span{PADDING}.first((16 - cipher.size() % 16) % 16));
    std::byte lengths[16];
    WriteLE64(UCharCast(lengths), aad.size());
    WriteLE64(UCharCast(lengths + 8), cipher.size());
    poly1305.Update(lengths);
    poly1305.Finalize(tag);

    memory_cleanse(first_block, sizeof(first_block));
}

/** Equality of two 16-byte tags that examines every byte whatever the outcome. */
bool TagsEqual(Span<const std::byte> a, Span<const std::byte> b) noexcept
{
    std::byte diff{0};
    for (size_t i = 0; i < Poly1305::TAGLEN; ++i) diff |= a[i] ^ b[i];
    return diff == std::byte{0};
}

} // namespace

AEADChaCha20Poly1305::AEADChaCha20Poly1305(Span<const std::byte> key) noexcept : m_chacha20(key)
{
    assert(key.size() == KEYLEN);
}

void AEADChaCha20Poly1305::Encrypt(Span<const std::byte> plain1, Span<const std::byte> plain2, Span<const std::byte> aad,
                                   Nonce96 nonce, Span<std::byte> cipher) noexcept
{
    assert(cipher.size() == plain1.size() + plain2.size() + EXPANSION);

    m_chacha20.Seek(nonce, 1);
    m_chacha20.Crypt(plain1, cipher.first(plain1.size()));
    m_chacha20.Crypt(plain2, cipher.subspan(plain1.size(), plain2.size()));

    m_chacha20.Seek(nonce, 0);
    ComputeTag(m_chacha20, aad, cipher.first(cipher.size() - EXPANSION), cipher.last(EXPANSION));
}

bool AEADChaCha20Poly1305::Decrypt(Span<const std::byte> cipher, Span<const std::byte> aad, Nonce96 nonce,
                                   Span<std::byte> plain1, Span<std::byte> plain2) noexcept
{
    assert(cipher.size() == plain1.size() + plain2.size() + EXPANSION);

    m_chacha20.Seek(nonce, 0);
    std::byte expected_tag[EXPANSION];
    ComputeTag(m_chacha20, aad, cipher.first(cipher.size() - EXPANSION), expected_tag);
    if (!TagsEqual(expected_tag, cipher.last(EXPANSION))) return false;

    // ComputeTag left the stream at block 1.
    m_chacha20.Crypt(cipher.first(plain1.size()), plain1);
    m_chacha20.Crypt(cipher.subspan(plain1.size(), plain2.size()), plain2);
    return true;
}

void FSChaCha20Poly1305::Encrypt(Span<const std::byte> plain1, Span<const std::byte> plain2, Span<const std::byte> aad,
                                 Span<std::byte> cipher) noexcept
{
    m_aead.Encrypt(plain1, plain2, aad, {m_packet_counter, m_rekey_counter}, cipher);
    NextPacket();
}

bool FSChaCha20Poly1305::Decrypt(Span<const std::byte> cipher, Span<const std::byte> aad, Span<std::byte> plain1,
                                 Span<std::byte> plain2) noexcept
{
    const bool ok = m_aead.Decrypt(cipher, aad, {m_packet_counter, m_rekey_counter}, plain1, plain2);
    NextPacket();
    return ok;
}

void FSChaCha20Poly1305::NextPacket() noexcept
{
    if (++m_packet_counter != m_rekey_interval) return;
    // No packet nonce has 0xFFFFFFFF as its first part for any interval, so the rekey
    // keystream is never also used to encrypt.
    std::byte new_key[ChaCha20Aligned::BLOCKLEN];
    m_aead.m_chacha20.Seek({0xFFFFFFFF, m_rekey_counter}, 1);
    m_aead.m_chacha20.Keystream(new_key);
    m_aead.m_chacha20.SetKey(std::span{new_key}.first(KEYLEN));
    memory_cleanse(new_key, sizeof(new_key));
    m_packet_counter = 0;
    ++m_rekey_counter;
}
