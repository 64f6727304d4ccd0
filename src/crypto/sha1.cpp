/*
 * Hashes a byte stream with SHA-1, 64 bytes at a time. The constructor sets the five state words,
 * Write passes complete blocks to Transform, which mixes each into s over 80 rounds, and Finalize
 * appends padding and the bit length before writing the state out. Message words, length and
 * digest are all big-endian.
 */
#include <crypto/sha1.h>

#include <crypto/block_buffer.h>
#include <crypto/common.h>

namespace {
namespace sha1 {

// n must be 1 to 31, since a shift by 32 is undefined; the callers use 1, 5 and 30.
inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
// Takes c where b has a 1 bit and d elsewhere: where b is 0 the AND term vanishes and d remains.
inline uint32_t f1(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t f2(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
// Bitwise majority: a result bit is 1 when at least two of the three inputs have it set.
inline uint32_t f3(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (d & (b | c)); }

constexpr uint32_t k1 = 0x5A827999ul;
constexpr uint32_t k2 = 0x6ED9EBA1ul;
constexpr uint32_t k3 = 0x8F1BBCDCul;
constexpr uint32_t k4 = 0xCA62C1D6ul;

/** One round; fk is the round function's value plus the group's constant. */
inline void Round(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e, uint32_t fk, uint32_t w)
{
    // fk is passed by value, so it was computed from b before the rotation below. e becomes the
    // newest working value and is passed as a in the next call.
    e += Rol(a, 5) + fk + w;
    b = Rol(b, 30);
}

void Initialize(uint32_t* s)
{
    s[0] = 0x67452301ul;
    s[1] = 0xEFCDAB89ul;
    s[2] = 0x98BADCFEul;
    s[3] = 0x10325476ul;
    s[4] = 0xC3D2E1F0ul;
}

void Transform(uint32_t* s, const unsigned char* chunk)
{
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4];
    // Sixteen words stand in for the 80-word schedule: each new word overwrites the one 16 rounds
    // older, which no later round needs.
    uint32_t w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14, w15;

    // Rounds 0 to 15 use the block's own words and also store them, as the expansion from round 16
    // on reads them again.
    Round(a, b, c, d, e, f1(b, c, d) + k1, w0 = ReadBE32(chunk + 0));
    // The argument list moves one place per round instead of the values, so the variable written
    // as e is next read as a; the names return to place after five rounds.
    Round(e, a, b, c, d, f1(a, b, c) + k1, w1 = ReadBE32(chunk + 4));
    Round(d, e, a, b, c, f1(e, a, b) + k1, w2 = ReadBE32(chunk + 8));
    Round(c, d, e, a, b, f1(d, e, a) + k1, w3 = ReadBE32(chunk + 12));
    Round(b, c, d, e, a, f1(c, d, e) + k1, w4 = ReadBE32(chunk + 16));
    Round(a, b, c, d, e, f1(b, c, d) + k1, w5 = ReadBE32(chunk + 20));
    Round(e, a, b, c, d, f1(a, b, c) + k1, w6 = ReadBE32(chunk + 24));
    Round(d, e, a, b, c, f1(e, a, b) + k1, w7 = ReadBE32(chunk + 28));
    Round(c, d, e, a, b, f1(d, e, a) + k1, w8 = ReadBE32(chunk + 32));
    Round(b, c, d, e, a, f1(c, d, e) + k1, w9 = ReadBE32(chunk + 36));
    Round(a, b, c, d, e, f1(b, c, d) + k1, w10 = ReadBE32(chunk + 40));
    Round(e, a, b, c, d, f1(a, b, c) + k1, w11 = ReadBE32(chunk + 44));
    Round(d, e, a, b, c, f1(e, a, b) + k1, w12 = ReadBE32(chunk + 48));
    Round(c, d, e, a, b, f1(d, e, a) + k1, w13 = ReadBE32(chunk + 52));
    Round(b, c, d, e, a, f1(c, d, e) + k1, w14 = ReadBE32(chunk + 56));
    Round(a, b, c, d, e, f1(b, c, d) + k1, w15 = ReadBE32(chunk + 60));
    // Round 16 is the first to expand: word t is the XOR of words t-3, t-8, t-14 and t-16, rotated
    // left by 1; here those are words 13, 8, 2 and 0. f1 and k1 stay in use up to round 19.
    Round(e, a, b, c, d, f1(a, b, c) + k1, w0 = Rol(w13 ^ w8 ^ w2 ^ w0, 1));
    Round(d, e, a, b, c, f1(e, a, b) + k1, w1 = Rol(w14 ^ w9 ^ w3 ^ w1, 1));
    Round(c, d, e, a, b, f1(d, e, a) + k1, w2 = Rol(w15 ^ w10 ^ w4 ^ w2, 1));
    // w0 is already word 16 here, not the block's first word, so these lines cannot be reordered.
    Round(b, c, d, e, a, f1(c, d, e) + k1, w3 = Rol(w0 ^ w11 ^ w5 ^ w3, 1));
    // Rounds 20 to 39 switch to f2, a plain XOR, with k2.
    Round(a, b, c, d, e, f2(b, c, d) + k2, w4 = Rol(w1 ^ w12 ^ w6 ^ w4, 1));
    Round(e, a, b, c, d, f2(a, b, c) + k2, w5 = Rol(w2 ^ w13 ^ w7 ^ w5, 1));
    Round(d, e, a, b, c, f2(e, a, b) + k2, w6 = Rol(w3 ^ w14 ^ w8 ^ w6, 1));
    Round(c, d, e, a, b, f2(d, e, a) + k2, w7 = Rol(w4 ^ w15 ^ w9 ^ w7, 1));
    Round(b, c, d, e, a, f2(c, d, e) + k2, w8 = Rol(w5 ^ w0 ^ w10 ^ w8, 1));
    Round(a, b, c, d, e, f2(b, c, d) + k2, w9 = Rol(w6 ^ w1 ^ w11 ^ w9, 1));
    Round(e, a, b, c, d, f2(a, b, c) + k2, w10 = Rol(w7 ^ w2 ^ w12 ^ w10, 1));
    Round(d, e, a, b, c, f2(e, a, b) + k2, w11 = Rol(w8 ^ w3 ^ w13 ^ w11, 1));
    Round(c, d, e, a, b, f2(d, e, a) + k2, w12 = Rol(w9 ^ w4 ^ w14 ^ w12, 1));
    Round(b, c, d, e, a, f2(c, d, e) + k2, w13 = Rol(w10 ^ w5 ^ w15 ^ w13, 1));
    Round(a, b, c, d, e, f2(b, c, d) + k2, w14 = Rol(w11 ^ w6 ^ w0 ^ w14, 1));
    Round(e, a, b, c, d, f2(a, b, c) + k2, w15 = Rol(w12 ^ w7 ^ w1 ^ w15, 1));
    Round(d, e, a, b, c, f2(e, a, b) + k2, w0 = Rol(w13 ^ w8 ^ w2 ^ w0, 1));
    Round(c, d, e, a, b, f2(d, e, a) + k2, w1 = Rol(w14 ^ w9 ^ w3 ^ w1, 1));
    Round(b, c, d, e, a, f2(c, d, e) + k2, w2 = Rol(w15 ^ w10 ^ w4 ^ w2, 1));
    Round(a, b, c, d, e, f2(b, c, d) + k2, w3 = Rol(w0 ^ w11 ^ w5 ^ w3, 1));
    Round(e, a, b, c, d, f2(a, b, c) + k2, w4 = Rol(w1 ^ w12 ^ w6 ^ w4, 1));
    Round(d, e, a, b, c, f2(e, a, b) + k2, w5 = Rol(w2 ^ w13 ^ w7 ^ w5, 1));
    Round(c, d, e, a, b, f2(d, e, a) + k2, w6 = Rol(w3 ^ w14 ^ w8 ^ w6, 1));
    Round(b, c, d, e, a, f2(c, d, e) + k2, w7 = Rol(w4 ^ w15 ^ w9 ^ w7, 1));
    // Rounds 40 to 59 use the majority function with k3.
    Round(a, b, c, d, e, f3(b, c, d) + k3, w8 = Rol(w5 ^ w0 ^ w10 ^ w8, 1));
    Round(e, a, b, c, d, f3(a, b, c) + k3, w9 = Rol(w6 ^ w1 ^ w11 ^ w9, 1));
    Round(d, e, a, b, c, f3(e, a, b) + k3, w10 = Rol(w7 ^ w2 ^ w12 ^ w10, 1));
    Round(c, d, e, a, b, f3(d, e, a) + k3, w11 = Rol(w8 ^ w3 ^ w13 ^ w11, 1));
    Round(b, c, d, e, a, f3(c, d, e) + k3, w12 = Rol(w9 ^ w4 ^ w14 ^ w12, 1));
    Round(a, b, c, d, e, f3(b, c, d) + k3, w13 = Rol(w10 ^ w5 ^ w15 ^ w13, 1));
    Round(e, a, b, c, d, f3(a, b, c) + k3, w14 = Rol(w11 ^ w6 ^ w0 ^ w14, 1));
    Round(d, e, a, b, c, f3(e, a, b) + k3, w15 = Rol(w12 ^ w7 ^ w1 ^ w15, 1));
    Round(c, d, e, a, b, f3(d, e, a) + k3, w0 = Rol(w13 ^ w8 ^ w2 ^ w0, 1));
    Round(b, c, d, e, a, f3(c, d, e) + k3, w1 = Rol(w14 ^ w9 ^ w3 ^ w1, 1));
    Round(a, b, c, d, e, f3(b, c, d) + k3, w2 = Rol(w15 ^ w10 ^ w4 ^ w2, 1));
    Round(e, a, b, c, d, f3(a, b, c) + k3, w3 = Rol(w0 ^ w11 ^ w5 ^ w3, 1));
    Round(d, e, a, b, c, f3(e, a, b) + k3, w4 = Rol(w1 ^ w12 ^ w6 ^ w4, 1));
    Round(c, d, e, a, b, f3(d, e, a) + k3, w5 = Rol(w2 ^ w13 ^ w7 ^ w5, 1));
    Round(b, c, d, e, a, f3(c, d, e) + k3, w6 = Rol(w3 ^ w14 ^ w8 ^ w6, 1));
    Round(a, b, c, d, e, f3(b, c, d) + k3, w7 = Rol(w4 ^ w15 ^ w9 ^ w7, 1));
    Round(e, a, b, c, d, f3(a, b, c) + k3, w8 = Rol(w5 ^ w0 ^ w10 ^ w8, 1));
    Round(d, e, a, b, c, f3(e, a, b) + k3, w9 = Rol(w6 ^ w1 ^ w11 ^ w9, 1));
    Round(c, d, e, a, b, f3(d, e, a) + k3, w10 = Rol(w7 ^ w2 ^ w12 ^ w10, 1));
    Round(b, c, d, e, a, f3(c, d, e) + k3, w11 = Rol(w8 ^ w3 ^ w13 ^ w11, 1));
    // Rounds 60 to 79 go back to f2, now with k4.
    Round(a, b, c, d, e, f2(b, c, d) + k4, w12 = Rol(w9 ^ w4 ^ w14 ^ w12, 1));
    Round(e, a, b, c, d, f2(a, b, c) + k4, w13 = Rol(w10 ^ w5 ^ w15 ^ w13, 1));
    Round(d, e, a, b, c, f2(e, a, b) + k4, w14 = Rol(w11 ^ w6 ^ w0 ^ w14, 1));
    Round(c, d, e, a, b, f2(d, e, a) + k4, w15 = Rol(w12 ^ w7 ^ w1 ^ w15, 1));
    Round(b, c, d, e, a, f2(c, d, e) + k4, w0 = Rol(w13 ^ w8 ^ w2 ^ w0, 1));
    Round(a, b, c, d, e, f2(b, c, d) + k4, w1 = Rol(w14 ^ w9 ^ w3 ^ w1, 1));
    Round(e, a, b, c, d, f2(a, b, c) + k4, w2 = Rol(w15 ^ w10 ^ w4 ^ w2, 1));
    Round(d, e, a, b, c, f2(e, a, b) + k4, w3 = Rol(w0 ^ w11 ^ w5 ^ w3, 1));
    Round(c, d, e, a, b, f2(d, e, a) + k4, w4 = Rol(w1 ^ w12 ^ w6 ^ w4, 1));
    Round(b, c, d, e, a, f2(c, d, e) + k4, w5 = Rol(w2 ^ w13 ^ w7 ^ w5, 1));
    Round(a, b, c, d, e, f2(b, c, d) + k4, w6 = Rol(w3 ^ w14 ^ w8 ^ w6, 1));
    Round(e, a, b, c, d, f2(a, b, c) + k4, w7 = Rol(w4 ^ w15 ^ w9 ^ w7, 1));
    Round(d, e, a, b, c, f2(e, a, b) + k4, w8 = Rol(w5 ^ w0 ^ w10 ^ w8, 1));
    Round(c, d, e, a, b, f2(d, e, a) + k4, w9 = Rol(w6 ^ w1 ^ w11 ^ w9, 1));
    Round(b, c, d, e, a, f2(c, d, e) + k4, w10 = Rol(w7 ^ w2 ^ w12 ^ w10, 1));
    Round(a, b, c, d, e, f2(b, c, d) + k4, w11 = Rol(w8 ^ w3 ^ w13 ^ w11, 1));
    Round(e, a, b, c, d, f2(a, b, c) + k4, w12 = Rol(w9 ^ w4 ^ w14 ^ w12, 1));
    Round(d, e, a, b, c, f2(e, a, b) + k4, w13 = Rol(w10 ^ w5 ^ w15 ^ w13, 1));
    Round(c, d, e, a, b, f2(d, e, a) + k4, w14 = Rol(w11 ^ w6 ^ w0 ^ w14, 1));
    Round(b, c, d, e, a, f2(c, d, e) + k4, w15 = Rol(w12 ^ w7 ^ w1 ^ w15, 1));

    // 80 rounds are a multiple of five, so a to e are back in their own roles. Adding them to the
    // old state, modulo 2^32, chains this block to those before it.
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
}

} // namespace sha1
} // namespace

CSHA1::CSHA1()
{
    sha1::Initialize(s);
}

CSHA1& CSHA1::Write(const unsigned char* data, size_t len)
{
    // Blocks must be taken in address order, since each Transform continues from the state the
    // last one left.
    BlockBufferWrite(buf, bytes, data, len, [this](const unsigned char* blocks, size_t count) {
        for (size_t i = 0; i < count; ++i) sha1::Transform(s, blocks + 64 * i);
    });
    return *this;
}

void CSHA1::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    unsigned char sizedesc[8];
    // Read before the padding goes in, because bytes counts padding too. The length is in bits: a
    // 3-byte message gives 24, so sizedesc is seven zero bytes and 0x18.
    WriteBE64(sizedesc, bytes << 3);
    WriteBlockPadding<64>(*this, bytes, sizedesc);
    for (int i = 0; i < 5; ++i) WriteBE32(hash + 4 * i, s[i]);
}
