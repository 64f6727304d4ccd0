/*
 * Turns one key exchange into the ciphers of an encrypted peer connection, then seals and opens
 * its packets. The constructor only encodes our public key; Initialize must run before any packet
 * call, since it fills the four optional ciphers that the others dereference unchecked. A sender
 * encrypts length and payload in one call, while a receiver first decrypts the length, then the
 * rest. Both ends must process the same packets in the same order, because the ciphers advance
 * with use.
 */
#include <vip324.h>

#include <chainparams.h>
#include <crypto/hkdf_sha256_32.h>
#include <support/cleanse.h>

#include <cassert>
#include <cstring>
#include <string>

VIP324Cipher::VIP324Cipher(const CKey& key, Span<const std::byte> ent32) noexcept
    : m_key{key}, m_our_pubkey{key.EllSwiftCreate(ent32)}
{
}

void VIP324Cipher::Initialize(const EllSwiftPubKey& their_pubkey, bool initiator, bool self_decrypt) noexcept
{
    const auto& magic = Params().MessageStart();
    // The network's magic bytes enter the salt, so peers on different networks derive different
    // keys from the same exchange.
    std::string salt{"vorlent_v2_shared_secret"};
    salt.append(reinterpret_cast<const char*>(magic.data()), magic.size());

    std::array<std::byte, 32> ecdh_secret = m_key.ComputeVIP324ECDHSecret(their_pubkey, m_our_pubkey, initiator);
    // True when this object sends with the initiator's keys. An initiator with self_decrypt gets
    // false, so it receives with the keys an ordinary initiator sends with.
    const bool side = initiator != self_decrypt;

    CHKDF_HMAC_SHA256_L32 hkdf(UCharCast(ecdh_secret.data()), ecdh_secret.size(), salt);
    std::array<std::byte, CHKDF_HMAC_SHA256_L32::OUTPUT_SIZE> hkdf_32_okm;
    const auto expand = [&](const char* label) { hkdf.Expand32(label, UCharCast(hkdf_32_okm.data())); };

    // reset() first, so that a replaced cipher's destructor wipes its state before the new one lands.
    expand("initiator_L");
    (side ? m_send_l_cipher : m_recv_l_cipher).reset();
    (side ? m_send_l_cipher : m_recv_l_cipher).emplace(hkdf_32_okm, REKEY_INTERVAL);
    expand("initiator_P");
    (side ? m_send_p_cipher : m_recv_p_cipher).reset();
    (side ? m_send_p_cipher : m_recv_p_cipher).emplace(hkdf_32_okm, REKEY_INTERVAL);
    expand("responder_L");
    (side ? m_recv_l_cipher : m_send_l_cipher).reset();
    (side ? m_recv_l_cipher : m_send_l_cipher).emplace(hkdf_32_okm, REKEY_INTERVAL);
    expand("responder_P");
    (side ? m_recv_p_cipher : m_send_p_cipher).reset();
    (side ? m_recv_p_cipher : m_send_p_cipher).emplace(hkdf_32_okm, REKEY_INTERVAL);

    // The terminators follow the connection's direction alone, not the self-decrypt swap.
    expand("garbage_terminators");
    // The 32 derived bytes split into two terminators of 16: the first is the one the initiator
    // sends, the second the responder's.
    auto first = std::span{hkdf_32_okm}.first(GARBAGE_TERMINATOR_LEN);
    auto second = std::span{hkdf_32_okm}.subspan(GARBAGE_TERMINATOR_LEN, GARBAGE_TERMINATOR_LEN);
    std::copy(first.begin(), first.end(), (initiator ? m_send_garbage_terminator : m_recv_garbage_terminator).begin());
    std::copy(second.begin(), second.end(), (initiator ? m_recv_garbage_terminator : m_send_garbage_terminator).begin());

    expand("session_id");
    std::copy(hkdf_32_okm.begin(), hkdf_32_okm.end(), m_session_id.begin());

    // Nothing that could derive the keys again may stay behind. The extractor holds only its
    // pseudorandom key and has no wiping destructor of its own.
    memory_cleanse(ecdh_secret.data(), ecdh_secret.size());
    memory_cleanse(hkdf_32_okm.data(), hkdf_32_okm.size());
    memory_cleanse(&hkdf, sizeof(hkdf));
    m_key = CKey();
}

void VIP324Cipher::Encrypt(Span<const std::byte> contents, Span<const std::byte> aad, bool ignore, Span<std::byte> output) noexcept
{
    assert(output.size() == contents.size() + EXPANSION);

    std::byte len[LENGTH_LEN];
    // Little-endian: 70000 (0x011170) becomes 70 11 01. Three bytes hold at most 16777215, so
    // contents must not be longer.
    len[0] = std::byte(contents.size() & 0xff);
    len[1] = std::byte((contents.size() >> 8) & 0xff);
    len[2] = std::byte((contents.size() >> 16) & 0xff);
    m_send_l_cipher->Crypt(len, output.first(LENGTH_LEN));

    std::byte header[HEADER_LEN] = {ignore ? IGNORE_BIT : std::byte{0}};
    m_send_p_cipher->Encrypt(header, contents, aad, output.subspan(LENGTH_LEN));
}

// Call it once per packet, before Decrypt: each call advances the length cipher. The length
// carries no tag of its own.
uint32_t VIP324Cipher::DecryptLength(Span<const std::byte> input) noexcept
{
    assert(input.size() == LENGTH_LEN);
    std::byte buf[LENGTH_LEN];
    m_recv_l_cipher->Crypt(input, buf);
    return uint32_t(buf[0]) + (uint32_t(buf[1]) << 8) + (uint32_t(buf[2]) << 16);
}

bool VIP324Cipher::Decrypt(Span<const std::byte> input, Span<const std::byte> aad, bool& ignore, Span<std::byte> contents) noexcept
{
    // For 100 bytes of contents the input is 117: header, contents and 16-byte tag.
    assert(input.size() + LENGTH_LEN == contents.size() + EXPANSION);
    std::byte header[HEADER_LEN];
    // On failure ignore keeps the caller's value.
    if (!m_recv_p_cipher->Decrypt(input, aad, header, contents)) return false;
    ignore = (header[0] & IGNORE_BIT) == IGNORE_BIT;
    return true;
}
