/*
 * Generates the ChaCha20 keystream and XORs it into data, in layers that build on each other.
 * ChaCha20Blocks turns the 12-word state into whole blocks, four at a time in vectors on
 * little-endian hosts and the rest singly, and stores the advanced counter back into the state.
 * ChaCha20Aligned owns that state and accepts whole blocks; ChaCha20 adds a one-block buffer so
 * that requests of any length continue one stream; FSChaCha20 counts chunks on top and draws its
 * next key from that stream. SetKey must come before Seek, because it also resets nonce and
 * counter.
 */
#include <crypto/chacha20.h>

#include <crypto/common.h>
#include <support/cleanse.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace {

// These fill words 0 to 3 of the working state, so the 12 words kept by the caller are words 4 to
// 15: input[i] is state word i + 4.
constexpr uint32_t SIGMA0 = 0x61707865, SIGMA1 = 0x3320646e, SIGMA2 = 0x79622d32, SIGMA3 = 0x6b206574;

// Works on plain words and on GCC vectors of words alike.
template <int N, typename T>
inline T Rotl(T x)
{
    // N must lie in 1..31, since shifting a 32-bit word by 32 is undefined; the rounds use 16, 12,
    // 8 and 7.
    return (x << N) | (x >> (32 - N));
}

// Each argument is assigned repeatedly, so it must be a plain variable. The expansion is a bare
// list of statements, not a single one.
#define QUARTERROUND(a, b, c, d) \
    a += b; d = Rotl<16>(d ^ a); \
    c += d; b = Rotl<12>(b ^ c); \
    a += b; d = Rotl<8>(d ^ a);  \
    c += d; b = Rotl<7>(b ^ c);

// The first four lines mix the columns of the 4 by 4 word matrix, the last four its diagonals. The
// names x0 to x15 belong to the expanding function, which must declare them.
#define DOUBLEROUND                       \
    QUARTERROUND(x0, x4, x8, x12)         \
    QUARTERROUND(x1, x5, x9, x13)         \
    QUARTERROUND(x2, x6, x10, x14)        \
    QUARTERROUND(x3, x7, x11, x15)        \
    QUARTERROUND(x0, x5, x10, x15)        \
    QUARTERROUND(x1, x6, x11, x12)        \
    QUARTERROUND(x2, x7, x8, x13)         \
    QUARTERROUND(x3, x4, x9, x14)

#define TWENTYROUNDS \
    DOUBLEROUND DOUBLEROUND DOUBLEROUND DOUBLEROUND DOUBLEROUND \
    DOUBLEROUND DOUBLEROUND DOUBLEROUND DOUBLEROUND DOUBLEROUND

/** One block at a time, in plain words. `in` is null for bare keystream. */
void BlocksOneByOne(const uint32_t* input, uint64_t& counter, const unsigned char* in, unsigned char* out, size_t blocks)
{
    // Words 12 and 13 are taken from counter instead, because input[8] and input[9] are stale once
    // the vector path has run.
    const uint32_t j4 = input[0], j5 = input[1], j6 = input[2], j7 = input[3];
    const uint32_t j8 = input[4], j9 = input[5], j10 = input[6], j11 = input[7];
    const uint32_t j14 = input[10], j15 = input[11];
    for (; blocks; --blocks) {
        const uint32_t j12 = uint32_t(counter), j13 = uint32_t(counter >> 32);
        uint32_t x0 = SIGMA0, x1 = SIGMA1, x2 = SIGMA2, x3 = SIGMA3;
        uint32_t x4 = j4, x5 = j5, x6 = j6, x7 = j7, x8 = j8, x9 = j9, x10 = j10, x11 = j11;
        uint32_t x12 = j12, x13 = j13, x14 = j14, x15 = j15;
        // The starting words are added after the rounds because the rounds alone are invertible:
        // without the addition, known keystream could be run backwards to the key.
        TWENTYROUNDS
        const uint32_t words[16] = {x0 + SIGMA0, x1 + SIGMA1, x2 + SIGMA2, x3 + SIGMA3,
                                    x4 + j4, x5 + j5, x6 + j6, x7 + j7,
                                    x8 + j8, x9 + j9, x10 + j10, x11 + j11,
                                    x12 + j12, x13 + j13, x14 + j14, x15 + j15};
        for (int i = 0; i < 16; ++i) {
            uint32_t w = words[i];
            // Each word is read before its place is written, which is what lets in and out be the
            // same buffer.
            if (in) w ^= ReadLE32(in + 4 * i);
            WriteLE32(out + 4 * i, w);
        }
        ++counter;
        if (in) in += ChaCha20Aligned::BLOCKLEN;
        out += ChaCha20Aligned::BLOCKLEN;
    }
}

// Four blocks at once, one block per vector lane. GCC lowers these vectors to
// whatever the target has (SSE2 on any x86-64), so no run-time dispatch is needed.
typedef uint32_t VecU32x4 __attribute__((vector_size(16)));

inline VecU32x4 Splat(uint32_t x) { return VecU32x4{x, x, x, x}; }

/** Turn four lane-per-block vectors of words 4g..4g+3 into the 16-byte group g of
 *  each block, XOR in the input if any, and store. Little-endian hosts only. */
inline void StoreGroup(VecU32x4 a, VecU32x4 b, VecU32x4 c, VecU32x4 d, const unsigned char* in, unsigned char* out)
{
    // A 4 by 4 transpose in two steps. Indices 0-3 pick from the first vector, 4-7 from the
    // second, so t0 = a0 b0 a1 b1 and t2 = c0 d0 c1 d1; joining their lower halves gives r[0] = a0
    // b0 c0 d0, which is block 0's group.
    const VecU32x4 t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
    const VecU32x4 t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const VecU32x4 t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
    const VecU32x4 t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    VecU32x4 r[4] = {__builtin_shufflevector(t0, t2, 0, 1, 4, 5), __builtin_shufflevector(t0, t2, 2, 3, 6, 7),
                     __builtin_shufflevector(t1, t3, 0, 1, 4, 5), __builtin_shufflevector(t1, t3, 2, 3, 6, 7)};
    for (int blk = 0; blk < 4; ++blk) {
        if (in) {
            VecU32x4 m;
            std::memcpy(&m, in + blk * ChaCha20Aligned::BLOCKLEN, 16);
            r[blk] ^= m;
        }
        std::memcpy(out + blk * ChaCha20Aligned::BLOCKLEN, &r[blk], 16);
    }
}

void BlocksFourAtOnce(const uint32_t* input, uint64_t& counter, const unsigned char* in, unsigned char* out, size_t quads)
{
    const VecU32x4 j4 = Splat(input[0]), j5 = Splat(input[1]), j6 = Splat(input[2]), j7 = Splat(input[3]);
    const VecU32x4 j8 = Splat(input[4]), j9 = Splat(input[5]), j10 = Splat(input[6]), j11 = Splat(input[7]);
    const VecU32x4 j14 = Splat(input[10]), j15 = Splat(input[11]);
    for (; quads; --quads) {
        // The sums are made in 64 bits so that a carry reaches word 13 in the right lane: from
        // 0xFFFFFFFE the low words are 0xFFFFFFFE, 0xFFFFFFFF, 0, 1 and the high words 0, 0, 1, 1.
        const uint64_t c0 = counter, c1 = counter + 1, c2 = counter + 2, c3 = counter + 3;
        const VecU32x4 j12{uint32_t(c0), uint32_t(c1), uint32_t(c2), uint32_t(c3)};
        const VecU32x4 j13{uint32_t(c0 >> 32), uint32_t(c1 >> 32), uint32_t(c2 >> 32), uint32_t(c3 >> 32)};
        VecU32x4 x0 = Splat(SIGMA0), x1 = Splat(SIGMA1), x2 = Splat(SIGMA2), x3 = Splat(SIGMA3);
        VecU32x4 x4 = j4, x5 = j5, x6 = j6, x7 = j7, x8 = j8, x9 = j9, x10 = j10, x11 = j11;
        VecU32x4 x12 = j12, x13 = j13, x14 = j14, x15 = j15;
        TWENTYROUNDS
        StoreGroup(x0 + Splat(SIGMA0), x1 + Splat(SIGMA1), x2 + Splat(SIGMA2), x3 + Splat(SIGMA3), in, out);
        // A null in must stay null, as StoreGroup recognises bare keystream by it; an offset added
        // to it would hide that.
        StoreGroup(x4 + j4, x5 + j5, x6 + j6, x7 + j7, in ? in + 16 : nullptr, out + 16);
        StoreGroup(x8 + j8, x9 + j9, x10 + j10, x11 + j11, in ? in + 32 : nullptr, out + 32);
        StoreGroup(x12 + j12, x13 + j13, x14 + j14, x15 + j15, in ? in + 48 : nullptr, out + 48);
        counter += 4;
        if (in) in += 4 * ChaCha20Aligned::BLOCKLEN;
        out += 4 * ChaCha20Aligned::BLOCKLEN;
    }
}

#undef TWENTYROUNDS
#undef DOUBLEROUND
#undef QUARTERROUND

/** Produce `blocks` blocks from the state, XORed into `in` unless it is null, and
 *  advance words 8 and 9 as one 64-bit counter. */
void ChaCha20Blocks(uint32_t* input, const unsigned char* in, unsigned char* out, size_t blocks)
{
    uint64_t counter = input[8] | (uint64_t{input[9]} << 32);
    // The vector path copies lanes to memory in host byte order, which matches the cipher's only
    // on little-endian hosts. Elsewhere all blocks take the word path, which stores through
    // WriteLE32.
    if constexpr (std::endian::native == std::endian::little) {
        // For 10 blocks, quads is 2: eight blocks are made here, both pointers move on 512 bytes,
        // and two blocks remain for BlocksOneByOne.
        const size_t quads = blocks / 4;
        if (quads) {
            BlocksFourAtOnce(input, counter, in, out, quads);
            blocks -= quads * 4;
            if (in) in += quads * 4 * ChaCha20Aligned::BLOCKLEN;
            out += quads * 4 * ChaCha20Aligned::BLOCKLEN;
        }
    }
    BlocksOneByOne(input, counter, in, out, blocks);
    // Writing the counter back is what makes the next call continue the stream instead of
    // repeating it.
    input[8] = uint32_t(counter);
    input[9] = uint32_t(counter >> 32);
}

} // namespace

ChaCha20Aligned::ChaCha20Aligned(Span<const std::byte> key) noexcept
{
    SetKey(key);
}

ChaCha20Aligned::~ChaCha20Aligned()
{
    memory_cleanse(input, sizeof(input));
}

void ChaCha20Aligned::SetKey(Span<const std::byte> key) noexcept
{
    assert(key.size() == KEYLEN);
    const unsigned char* k = UCharCast(key.data());
    for (int i = 0; i < 8; ++i) input[i] = ReadLE32(k + 4 * i);
    input[8] = input[9] = input[10] = input[11] = 0;
}

void ChaCha20Aligned::Seek(Nonce96 nonce, uint32_t block_counter) noexcept
{
    input[8] = block_counter;
    input[9] = nonce.first;
    input[10] = uint32_t(nonce.second);
    input[11] = uint32_t(nonce.second >> 32);
}

void ChaCha20Aligned::Keystream(Span<std::byte> output) noexcept
{
    const size_t blocks = output.size() / BLOCKLEN;
    // The division rounds down, so 100 bytes give 1 block and 64 != 100 fails. An empty span
    // passes and leaves the state alone.
    assert(blocks * BLOCKLEN == output.size());
    if (blocks) ChaCha20Blocks(input, nullptr, UCharCast(output.data()), blocks);
}

void ChaCha20Aligned::Crypt(Span<const std::byte> in_bytes, Span<std::byte> out_bytes) noexcept
{
    assert(in_bytes.size() == out_bytes.size());
    const size_t blocks = out_bytes.size() / BLOCKLEN;
    assert(blocks * BLOCKLEN == out_bytes.size());
    if (blocks) ChaCha20Blocks(input, UCharCast(in_bytes.data()), UCharCast(out_bytes.data()), blocks);
}

ChaCha20::~ChaCha20()
{
    memory_cleanse(m_buffer.data(), m_buffer.size());
    // m_aligned wipes itself when it is destroyed right after this.
}

void ChaCha20::SetKey(Span<const std::byte> key) noexcept
{
    m_aligned.SetKey(key);
    m_bufleft = 0;
    // m_bufleft = 0 already keeps these bytes from being used; the wipe is there so that keystream
    // of the old key does not outlive it.
    memory_cleanse(m_buffer.data(), m_buffer.size());
}

void ChaCha20::Keystream(Span<std::byte> output) noexcept
{
    if (output.empty()) return;
    if (m_bufleft) {
        const size_t take = std::min<size_t>(m_bufleft, output.size());
        // With 10 bytes left they start at offset 54. A request for 100 bytes takes those 10, then
        // 64 directly, then 26 from a fresh block, leaving m_bufleft at 38.
        std::memcpy(output.data(), m_buffer.data() + m_buffer.size() - m_bufleft, take);
        m_bufleft -= take;
        output = output.subspan(take);
    }
    // Output can only be this long here if the buffer has been used up, so whole blocks may bypass
    // it without breaking the byte order of the stream.
    if (output.size() >= m_buffer.size()) {
        const size_t whole = output.size() / m_buffer.size() * m_buffer.size();
        m_aligned.Keystream(output.first(whole));
        output = output.subspan(whole);
    }
    if (!output.empty()) {
        m_aligned.Keystream(m_buffer);
        std::memcpy(output.data(), m_buffer.data(), output.size());
        m_bufleft = m_buffer.size() - output.size();
    }
}

void ChaCha20::Crypt(Span<const std::byte> input, Span<std::byte> output) noexcept
{
    assert(input.size() == output.size());
    if (input.empty()) return;
    if (m_bufleft) {
        const size_t take = std::min<size_t>(m_bufleft, input.size());
        const std::byte* ks = m_buffer.data() + m_buffer.size() - m_bufleft;
        // The leftover keystream goes first, as in Keystream, so mixing the two methods still
        // walks through a single stream.
        for (size_t i = 0; i < take; ++i) output[i] = input[i] ^ ks[i];
        m_bufleft -= take;
        input = input.subspan(take);
        output = output.subspan(take);
    }
    if (input.size() >= m_buffer.size()) {
        const size_t whole = input.size() / m_buffer.size() * m_buffer.size();
        m_aligned.Crypt(input.first(whole), output.first(whole));
        input = input.subspan(whole);
        output = output.subspan(whole);
    }
    if (!input.empty()) {
        // A full block is generated even for one byte, since m_aligned cannot stop inside a block;
        // the rest waits in m_buffer.
        m_aligned.Keystream(m_buffer);
        for (size_t i = 0; i < input.size(); ++i) output[i] = input[i] ^ m_buffer[i];
        m_bufleft = m_buffer.size() - input.size();
    }
}

FSChaCha20::FSChaCha20(Span<const std::byte> key, uint32_t rekey_interval) noexcept
    : m_chacha20(key), m_rekey_interval(rekey_interval)
{
}

void FSChaCha20::Crypt(Span<const std::byte> input, Span<std::byte> output) noexcept
{
    assert(input.size() == output.size());
    m_chacha20.Crypt(input, output);
    // The chunk that completes the interval is still encrypted under the old key; with an interval
    // of 3, the fourth chunk is the first under the new one.
    if (++m_chunk_counter != m_rekey_interval) return;
    // The new key continues the current stream, so it depends on every chunk size so far.
    std::byte new_key[KEYLEN];
    // This must precede SetKey, which discards the old stream and its position.
    m_chacha20.Keystream(new_key);
    m_chacha20.SetKey(new_key);
    memory_cleanse(new_key, sizeof(new_key));
    ++m_rekey_counter;
    // SetKey has reset the nonce to (0, 0), so the seek has to follow it. The counter is raised
    // beforehand: the initial key runs under (0, 0), the first replacement under (0, 1).
    m_chacha20.Seek({0, m_rekey_counter}, 0);
    m_chunk_counter = 0;
}
