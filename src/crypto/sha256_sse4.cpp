// SHA-256 compression with the rounds in scalar registers and the message
// schedule four words at a time in 128-bit vectors, the two interleaved in one
// straight-line body. Built with -msse4.1 and reached only through
// SHA256AutoDetect.
#if defined(__x86_64__)

#include <crypto/sha256_impl.h>
#include <crypto/sha256_rounds.h>

#include <immintrin.h>

namespace sha256_sse4 {
namespace {
using sha256_rounds::K;
using sha256_rounds::Round;

template <int n>
VK_SHA256_INLINE __m128i Rotr(__m128i x)
{
    return _mm_or_si128(_mm_srli_epi32(x, n), _mm_slli_epi32(x, 32 - n));
}

VK_SHA256_INLINE __m128i SmallSigma0(__m128i x)
{
    return _mm_xor_si128(_mm_xor_si128(Rotr<7>(x), Rotr<18>(x)), _mm_srli_epi32(x, 3));
}

VK_SHA256_INLINE __m128i SmallSigma1(__m128i x)
{
    return _mm_xor_si128(_mm_xor_si128(Rotr<17>(x), Rotr<19>(x)), _mm_srli_epi32(x, 10));
}

/**
 * W[t..t+3] from x0..x3 = W[t-16..t-1]. W[t+2] and W[t+3] need sigma1 of W[t]
 * and W[t+1], so the sigma1 term is added in two halves.
 */
VK_SHA256_INLINE __m128i Expand(__m128i x0, __m128i x1, __m128i x2, __m128i x3)
{
    const __m128i lo = _mm_set_epi32(0, 0, -1, -1);
    __m128i w = _mm_add_epi32(_mm_add_epi32(x0, SmallSigma0(_mm_alignr_epi8(x1, x0, 4))), _mm_alignr_epi8(x3, x2, 4));
    w = _mm_add_epi32(w, _mm_and_si128(SmallSigma1(_mm_shuffle_epi32(x3, 0xFE)), lo)); // W[t-2], W[t-1]
    w = _mm_add_epi32(w, _mm_andnot_si128(lo, SmallSigma1(_mm_shuffle_epi32(w, 0x40))));  // W[t], W[t+1]
    return w;
}

/** Four rounds on kw = K + W (four lanes); the caller rotates the variable names. */
VK_SHA256_INLINE void Rounds4(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d,
                              uint32_t& e, uint32_t& f, uint32_t& g, uint32_t& h, __m128i kw)
{
    alignas(16) uint32_t w[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(w), kw);
    Round(a, b, c, d, e, f, g, h, w[0]);
    Round(h, a, b, c, d, e, f, g, w[1]);
    Round(g, h, a, b, c, d, e, f, w[2]);
    Round(f, g, h, a, b, c, d, e, w[3]);
}

VK_SHA256_INLINE __m128i AddK(__m128i x, int i)
{
    return _mm_add_epi32(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&K[i])));
}
} // namespace

void Transform(uint32_t* s, const unsigned char* chunk, size_t blocks)
{
    const __m128i bswap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    for (; blocks; --blocks, chunk += 64) {
        __m128i x0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk)), bswap);
        __m128i x1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + 16)), bswap);
        __m128i x2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + 32)), bswap);
        __m128i x3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + 48)), bswap);
        // Three groups of sixteen rounds, each expanding the next sixteen words.
#pragma GCC unroll 3
        for (int i = 0; i < 48; i += 16) {
            Rounds4(a, b, c, d, e, f, g, h, AddK(x0, i));
            x0 = Expand(x0, x1, x2, x3);
            Rounds4(e, f, g, h, a, b, c, d, AddK(x1, i + 4));
            x1 = Expand(x1, x2, x3, x0);
            Rounds4(a, b, c, d, e, f, g, h, AddK(x2, i + 8));
            x2 = Expand(x2, x3, x0, x1);
            Rounds4(e, f, g, h, a, b, c, d, AddK(x3, i + 12));
            x3 = Expand(x3, x0, x1, x2);
        }
        Rounds4(a, b, c, d, e, f, g, h, AddK(x0, 48));
        Rounds4(e, f, g, h, a, b, c, d, AddK(x1, 52));
        Rounds4(a, b, c, d, e, f, g, h, AddK(x2, 56));
        Rounds4(e, f, g, h, a, b, c, d, AddK(x3, 60));
        a = s[0] += a;
        b = s[1] += b;
        c = s[2] += c;
        d = s[3] += d;
        e = s[4] += e;
        f = s[5] += f;
        g = s[6] += g;
        h = s[7] += h;
    }
}
} // namespace sha256_sse4

#endif
