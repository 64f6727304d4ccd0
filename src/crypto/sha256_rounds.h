/*
 * Turns sixteen message words and eight chaining words into the next chaining state, and builds
 * the double hash of a 64-byte input from that. Data moves from a Block through Compress, which
 * runs the rounds on working copies and adds the result into a State; DoubleHash64 chains three
 * such calls. The bit functions below are generic over the lane type, so scalar and vector callers
 * share one round sequence. Nothing here touches bytes: callers decode message words from
 * big-endian beforehand and encode the resulting state words afterwards. No mutable state is
 * shared, so calls are independent.
 */
#ifndef VORLENT_CRYPTO_SHA256_ROUNDS_H
#define VORLENT_CRYPTO_SHA256_ROUNDS_H

// The SHA-256 rounds written once over a "lane" type: uint32_t for the portable
// routines, or a GCC vector of 32-bit lanes for the multi-input routines, where
// every lane carries its own message. Everything is force-inlined, so a caller
// that passes compile-time constants (the initial state, the padding blocks of
// the 64-byte double hash) gets those constants folded into the round sums.
//
// Everything here has internal linkage: the header is compiled into units with
// different instruction-set flags, and a shared out-of-line copy built with
// AVX2 must never be picked by the linker for the portable code.

#include <bit>
#include <cstdint>
#include <type_traits>

// Unlike plain inline, which is only a hint, this makes GCC inline the call. The macro sits
// outside the namespaces and already contains the inline keyword, so it follows constexpr or
// starts a declaration.
#define VK_SHA256_INLINE inline __attribute__((always_inline))

namespace sha256_rounds {
namespace {

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

/** The initial hash value H0..H7. */
constexpr uint32_t IV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

template <typename V>
constexpr VK_SHA256_INLINE V Splat(uint32_t x)
{
    if constexpr (std::is_same_v<V, uint32_t>) {
        return x;
    } else {
        // Adding a scalar to a GCC vector applies it to every lane, so a zero vector plus x holds
        // x throughout.
        return V{} + x;
    }
}

// n has to stay within 1 to 31: at 0 the vector branch would shift left by 32, which is undefined
// for 32-bit lanes. The amounts used below run from 2 to 25.
template <int n, typename V>
constexpr VK_SHA256_INLINE V Rotr(V x)
{
    if constexpr (std::is_same_v<V, uint32_t>) {
        return std::rotr(x, n);
    } else {
        // Lanes must be unsigned so that the right shift brings in zeros; a sign-extending shift
        // would corrupt the OR. With x = 1 and n = 2, the parts are 0 and 1 << 30, giving
        // 0x40000000.
        return (x >> n) | (x << (32 - n));
    }
}

// Each bit comes from y where x is 1 and from z where x is 0, without needing a NOT. For x = 0xF0,
// y = 0xAA, z = 0x55: y ^ z = 0xFF, masked to 0xF0, and XOR with z gives 0xA5.
template <typename V> constexpr VK_SHA256_INLINE V Ch(V x, V y, V z) { return z ^ (x & (y ^ z)); }
// A bit is set when at least two inputs have it: either x and y both do, or z does along with one
// of them. Binary 1100, 1010 and 0110 give 1110.
template <typename V> constexpr VK_SHA256_INLINE V Maj(V x, V y, V z) { return (x & y) | (z & (x | y)); }
template <typename V> constexpr VK_SHA256_INLINE V BigSigma0(V x) { return Rotr<2>(x) ^ Rotr<13>(x) ^ Rotr<22>(x); }
template <typename V> constexpr VK_SHA256_INLINE V BigSigma1(V x) { return Rotr<6>(x) ^ Rotr<11>(x) ^ Rotr<25>(x); }
// The last term is a shift, not a rotation, so its low bits drop out; the same holds in
// SmallSigma1. These two feed the message schedule, while the BigSigma pair feeds the rounds.
template <typename V> constexpr VK_SHA256_INLINE V SmallSigma0(V x) { return Rotr<7>(x) ^ Rotr<18>(x) ^ (x >> 3); }
template <typename V> constexpr VK_SHA256_INLINE V SmallSigma1(V x) { return Rotr<17>(x) ^ Rotr<19>(x) ^ (x >> 10); }

/** One round; kw is the round constant plus the schedule word. */
template <typename V>
VK_SHA256_INLINE void Round(V a, V b, V c, V& d, V e, V f, V g, V& h, V kw)
{
    // h must be read here before it is overwritten below. Sums wrap modulo 2^32, as the algorithm
    // requires.
    const V t1 = h + BigSigma1(e) + Ch(e, f, g) + kw;
    const V t2 = BigSigma0(a) + Maj(a, b, c);
    // Only d and h change: d becomes the next round's e and h its a. The other six values merely
    // move one place, which callers express by rotating the argument names instead of copying.
    d += t1;
    h = t1 + t2;
}

template <typename V>
struct State {
    V a, b, c, d, e, f, g, h;
};

// Message words as numbers, w0 first. In a vector type, lane k of all sixteen fields belongs to
// message k, and State is laid out the same way.
template <typename V>
struct Block {
    V w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14, w15;
};

template <typename V>
VK_SHA256_INLINE State<V> InitialState()
{
    return {Splat<V>(IV[0]), Splat<V>(IV[1]), Splat<V>(IV[2]), Splat<V>(IV[3]),
            Splat<V>(IV[4]), Splat<V>(IV[5]), Splat<V>(IV[6]), Splat<V>(IV[7])};
}

/** Fold one block into the chaining state: 64 rounds, then the word-wise add. */
template <typename V>
VK_SHA256_INLINE void Compress(State<V>& s, Block<V> blk)
{
    // The names bind to a copy, so the schedule can be overwritten in place without altering the
    // caller's block.
    auto [w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14, w15] = blk;
    // The rounds work on copies because s must keep its incoming value for the addition at the
    // end.
    V a = s.a, b = s.b, c = s.c, d = s.d, e = s.e, f = s.f, g = s.g, h = s.h;

    Round(a, b, c, d, e, f, g, h, w0 + K[0]);
    // The names have moved one place: the h just written is passed as a, and the updated d as e.
    // After eight rounds they are back where they started.
    Round(h, a, b, c, d, e, f, g, w1 + K[1]);
    Round(g, h, a, b, c, d, e, f, w2 + K[2]);
    Round(f, g, h, a, b, c, d, e, w3 + K[3]);
    Round(e, f, g, h, a, b, c, d, w4 + K[4]);
    Round(d, e, f, g, h, a, b, c, w5 + K[5]);
    Round(c, d, e, f, g, h, a, b, w6 + K[6]);
    Round(b, c, d, e, f, g, h, a, w7 + K[7]);
    Round(a, b, c, d, e, f, g, h, w8 + K[8]);
    Round(h, a, b, c, d, e, f, g, w9 + K[9]);
    Round(g, h, a, b, c, d, e, f, w10 + K[10]);
    Round(f, g, h, a, b, c, d, e, w11 + K[11]);
    Round(e, f, g, h, a, b, c, d, w12 + K[12]);
    Round(d, e, f, g, h, a, b, c, w13 + K[13]);
    Round(c, d, e, f, g, h, a, b, w14 + K[14]);
    Round(b, c, d, e, f, g, h, a, w15 + K[15]);
    // From round 16 on, the sixteen words act as a ring in which W[t] replaces W[t-16]. Here W[16]
    // = W[0] + sigma0(W[1]) + W[9] + sigma1(W[14]). The order of these lines is binding: round 18
    // already needs the new w0, and round 23 uses it as W[t-7].
    Round(a, b, c, d, e, f, g, h, (w0 += SmallSigma1(w14) + w9 + SmallSigma0(w1)) + K[16]);
    Round(h, a, b, c, d, e, f, g, (w1 += SmallSigma1(w15) + w10 + SmallSigma0(w2)) + K[17]);
    Round(g, h, a, b, c, d, e, f, (w2 += SmallSigma1(w0) + w11 + SmallSigma0(w3)) + K[18]);
    Round(f, g, h, a, b, c, d, e, (w3 += SmallSigma1(w1) + w12 + SmallSigma0(w4)) + K[19]);
    Round(e, f, g, h, a, b, c, d, (w4 += SmallSigma1(w2) + w13 + SmallSigma0(w5)) + K[20]);
    Round(d, e, f, g, h, a, b, c, (w5 += SmallSigma1(w3) + w14 + SmallSigma0(w6)) + K[21]);
    Round(c, d, e, f, g, h, a, b, (w6 += SmallSigma1(w4) + w15 + SmallSigma0(w7)) + K[22]);
    Round(b, c, d, e, f, g, h, a, (w7 += SmallSigma1(w5) + w0 + SmallSigma0(w8)) + K[23]);
    Round(a, b, c, d, e, f, g, h, (w8 += SmallSigma1(w6) + w1 + SmallSigma0(w9)) + K[24]);
    Round(h, a, b, c, d, e, f, g, (w9 += SmallSigma1(w7) + w2 + SmallSigma0(w10)) + K[25]);
    Round(g, h, a, b, c, d, e, f, (w10 += SmallSigma1(w8) + w3 + SmallSigma0(w11)) + K[26]);
    Round(f, g, h, a, b, c, d, e, (w11 += SmallSigma1(w9) + w4 + SmallSigma0(w12)) + K[27]);
    Round(e, f, g, h, a, b, c, d, (w12 += SmallSigma1(w10) + w5 + SmallSigma0(w13)) + K[28]);
    Round(d, e, f, g, h, a, b, c, (w13 += SmallSigma1(w11) + w6 + SmallSigma0(w14)) + K[29]);
    Round(c, d, e, f, g, h, a, b, (w14 += SmallSigma1(w12) + w7 + SmallSigma0(w15)) + K[30]);
    Round(b, c, d, e, f, g, h, a, (w15 += SmallSigma1(w13) + w8 + SmallSigma0(w0)) + K[31]);
    // The ring starts again: w0 holds W[16] and becomes W[32], from W[17], W[25] and W[30].
    Round(a, b, c, d, e, f, g, h, (w0 += SmallSigma1(w14) + w9 + SmallSigma0(w1)) + K[32]);
    Round(h, a, b, c, d, e, f, g, (w1 += SmallSigma1(w15) + w10 + SmallSigma0(w2)) + K[33]);
    Round(g, h, a, b, c, d, e, f, (w2 += SmallSigma1(w0) + w11 + SmallSigma0(w3)) + K[34]);
    Round(f, g, h, a, b, c, d, e, (w3 += SmallSigma1(w1) + w12 + SmallSigma0(w4)) + K[35]);
    Round(e, f, g, h, a, b, c, d, (w4 += SmallSigma1(w2) + w13 + SmallSigma0(w5)) + K[36]);
    Round(d, e, f, g, h, a, b, c, (w5 += SmallSigma1(w3) + w14 + SmallSigma0(w6)) + K[37]);
    Round(c, d, e, f, g, h, a, b, (w6 += SmallSigma1(w4) + w15 + SmallSigma0(w7)) + K[38]);
    Round(b, c, d, e, f, g, h, a, (w7 += SmallSigma1(w5) + w0 + SmallSigma0(w8)) + K[39]);
    Round(a, b, c, d, e, f, g, h, (w8 += SmallSigma1(w6) + w1 + SmallSigma0(w9)) + K[40]);
    Round(h, a, b, c, d, e, f, g, (w9 += SmallSigma1(w7) + w2 + SmallSigma0(w10)) + K[41]);
    Round(g, h, a, b, c, d, e, f, (w10 += SmallSigma1(w8) + w3 + SmallSigma0(w11)) + K[42]);
    Round(f, g, h, a, b, c, d, e, (w11 += SmallSigma1(w9) + w4 + SmallSigma0(w12)) + K[43]);
    Round(e, f, g, h, a, b, c, d, (w12 += SmallSigma1(w10) + w5 + SmallSigma0(w13)) + K[44]);
    Round(d, e, f, g, h, a, b, c, (w13 += SmallSigma1(w11) + w6 + SmallSigma0(w14)) + K[45]);
    Round(c, d, e, f, g, h, a, b, (w14 += SmallSigma1(w12) + w7 + SmallSigma0(w15)) + K[46]);
    Round(b, c, d, e, f, g, h, a, (w15 += SmallSigma1(w13) + w8 + SmallSigma0(w0)) + K[47]);
    Round(a, b, c, d, e, f, g, h, (w0 += SmallSigma1(w14) + w9 + SmallSigma0(w1)) + K[48]);
    Round(h, a, b, c, d, e, f, g, (w1 += SmallSigma1(w15) + w10 + SmallSigma0(w2)) + K[49]);
    Round(g, h, a, b, c, d, e, f, (w2 += SmallSigma1(w0) + w11 + SmallSigma0(w3)) + K[50]);
    Round(f, g, h, a, b, c, d, e, (w3 += SmallSigma1(w1) + w12 + SmallSigma0(w4)) + K[51]);
    Round(e, f, g, h, a, b, c, d, (w4 += SmallSigma1(w2) + w13 + SmallSigma0(w5)) + K[52]);
    Round(d, e, f, g, h, a, b, c, (w5 += SmallSigma1(w3) + w14 + SmallSigma0(w6)) + K[53]);
    Round(c, d, e, f, g, h, a, b, (w6 += SmallSigma1(w4) + w15 + SmallSigma0(w7)) + K[54]);
    Round(b, c, d, e, f, g, h, a, (w7 += SmallSigma1(w5) + w0 + SmallSigma0(w8)) + K[55]);
    Round(a, b, c, d, e, f, g, h, (w8 += SmallSigma1(w6) + w1 + SmallSigma0(w9)) + K[56]);
    Round(h, a, b, c, d, e, f, g, (w9 += SmallSigma1(w7) + w2 + SmallSigma0(w10)) + K[57]);
    Round(g, h, a, b, c, d, e, f, (w10 += SmallSigma1(w8) + w3 + SmallSigma0(w11)) + K[58]);
    Round(f, g, h, a, b, c, d, e, (w11 += SmallSigma1(w9) + w4 + SmallSigma0(w12)) + K[59]);
    Round(e, f, g, h, a, b, c, d, (w12 += SmallSigma1(w10) + w5 + SmallSigma0(w13)) + K[60]);
    Round(d, e, f, g, h, a, b, c, (w13 += SmallSigma1(w11) + w6 + SmallSigma0(w14)) + K[61]);
    Round(c, d, e, f, g, h, a, b, (w14 += SmallSigma1(w12) + w7 + SmallSigma0(w15)) + K[62]);
    Round(b, c, d, e, f, g, h, a, (w15 += SmallSigma1(w13) + w8 + SmallSigma0(w0)) + K[63]);

    // 64 is a multiple of eight, so each name again holds its own word and the additions pair up
    // directly. The sum carries the state on to the next block.
    s.a += a;
    s.b += b;
    s.c += c;
    s.d += d;
    s.e += e;
    s.f += f;
    s.g += g;
    s.h += h;
}

/**
 * SHA-256(SHA-256(m)) of a 64-byte message m given as its sixteen big-endian
 * words, in three compressions. The second block (the padding of a 64-byte
 * message) and the tail of the third (the padding of a 32-byte message) are
 * constants, so their schedule words fold into the round constants.
 */
template <typename V>
VK_SHA256_INLINE State<V> DoubleHash64(const Block<V>& m)
{
    State<V> s = InitialState<V>();
    Compress(s, m);
    const V zero = Splat<V>(0);
    // Continues from the same s, since this block belongs to the same message. 0x80000000 is the
    // 0x80 end marker as the first byte of a big-endian word, and 512 is the length in bits, 64 *
    // 8.
    Compress(s, Block<V>{Splat<V>(0x80000000), zero, zero, zero, zero, zero, zero, zero,
                         zero, zero, zero, zero, zero, zero, zero, Splat<V>(512)});
    // The second hash is a new message, so it starts from the initial value and not from s.
    State<V> t = InitialState<V>();
    // The first digest enters as words: encoding them big-endian and decoding them again would
    // give the same numbers. Its length is 32 * 8 = 256 bits, so digest, marker and length fit in
    // one block.
    Compress(t, Block<V>{s.a, s.b, s.c, s.d, s.e, s.f, s.g, s.h,
                         Splat<V>(0x80000000), zero, zero, zero, zero, zero, zero, Splat<V>(256)});
    return t;
}

} // namespace
} // namespace sha256_rounds

#endif // VORLENT_CRYPTO_SHA256_ROUNDS_H
