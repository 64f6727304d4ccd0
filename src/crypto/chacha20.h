#ifndef VORLENT_CRYPTO_CHACHA20_H
#define VORLENT_CRYPTO_CHACHA20_H

#include <span.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

// ChaCha20 of RFC 8439. The 96-bit nonce is a pair (first, second): in the RFC's
// 12-byte form, first as 4 little-endian bytes followed by second as 8. The block
// counter and the nonce's first part together behave as one 64-bit counter.
//
// None of these types locks: an object is used by one thread at a time. Size rules
// (key length, equal input and output sizes, whole blocks) are caller invariants
// checked by assertions.

/** The block function: keystream and encryption in whole 64-byte blocks only. */
class ChaCha20Aligned
{
public:
    static constexpr unsigned KEYLEN = 32;
    static constexpr unsigned BLOCKLEN = 64;
    using Nonce96 = std::pair<uint32_t, uint64_t>;

    /** Key of KEYLEN bytes; nonce (0, 0), block counter 0. */
    explicit ChaCha20Aligned(Span<const std::byte> key) noexcept;
    ~ChaCha20Aligned();

    ChaCha20Aligned(const ChaCha20Aligned&) = delete;
    ChaCha20Aligned& operator=(const ChaCha20Aligned&) = delete;

    /** Replace the key; nonce (0, 0), block counter 0. */
    void SetKey(Span<const std::byte> key) noexcept;

    /** Position at the given nonce and block counter; the key stays. */
    void Seek(Nonce96 nonce, uint32_t block_counter) noexcept;

    /** Fill output (a whole number of blocks) with the next keystream blocks. */
    void Keystream(Span<std::byte> output) noexcept;

    /** out = in XOR the next keystream blocks; equal sizes, whole blocks; may alias exactly. */
    void Crypt(Span<const std::byte> in_bytes, Span<std::byte> out_bytes) noexcept;

private:
    // Words 0-7 key, 8 block counter, 9 nonce first part, 10-11 nonce second part.
    uint32_t input[12];
};

/** ChaCha20 for any byte count: consecutive calls continue one keystream. */
class ChaCha20
{
public:
    static constexpr unsigned KEYLEN = ChaCha20Aligned::KEYLEN;
    using Nonce96 = ChaCha20Aligned::Nonce96;

    explicit ChaCha20(Span<const std::byte> key) noexcept : m_aligned(key) {}
    ~ChaCha20();

    ChaCha20(const ChaCha20&) = delete;
    ChaCha20& operator=(const ChaCha20&) = delete;

    /** Replace the key; nonce (0, 0), block counter 0, buffered keystream wiped. */
    void SetKey(Span<const std::byte> key) noexcept;

    /** The next byte becomes the first of the given block; buffered keystream is dropped. */
    void Seek(Nonce96 nonce, uint32_t block_counter) noexcept
    {
        m_aligned.Seek(nonce, block_counter);
        m_bufleft = 0;
    }

    /** Write the next output.size() keystream bytes. */
    void Keystream(Span<std::byte> output) noexcept;

    /** output = input XOR the next keystream bytes; equal sizes; may be the same range. */
    void Crypt(Span<const std::byte> input, Span<std::byte> output) noexcept;

private:
    ChaCha20Aligned m_aligned;
    // The unused keystream is always the last m_bufleft bytes of m_buffer.
    std::array<std::byte, ChaCha20Aligned::BLOCKLEN> m_buffer;
    uint32_t m_bufleft{0};
};

/** Forward-secure stream for short chunks: every rekey_interval chunks the key is
 *  replaced by the next 32 bytes of its own keystream. Both ends must feed the same
 *  sequence of chunk sizes to stay in step. */
class FSChaCha20
{
public:
    static constexpr unsigned KEYLEN = ChaCha20Aligned::KEYLEN;

    FSChaCha20(Span<const std::byte> key, uint32_t rekey_interval) noexcept;

    FSChaCha20(const FSChaCha20&) = delete;
    FSChaCha20& operator=(const FSChaCha20&) = delete;

    /** Encrypt or decrypt one chunk (equal sizes, any length, also 0) and count it. */
    void Crypt(Span<const std::byte> input, Span<std::byte> output) noexcept;

private:
    ChaCha20 m_chacha20;
    const uint32_t m_rekey_interval;
    uint32_t m_chunk_counter{0};
    uint64_t m_rekey_counter{0};
};

#endif // VORLENT_CRYPTO_CHACHA20_H
