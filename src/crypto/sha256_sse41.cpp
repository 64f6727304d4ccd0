// Four 64-byte double hashes at once, one input per 32-bit lane. Built with
// -msse4.1 and reached only through SHA256AutoDetect.
#if defined(__x86_64__)

#include <crypto/sha256_impl.h>
#include <crypto/sha256_rounds.h>

#include <immintrin.h>

namespace sha256d64_sse41 {
namespace {
typedef uint32_t V __attribute__((vector_size(16)));

VK_SHA256_INLINE __m128i ByteSwapWords(__m128i x)
{
    return _mm_shuffle_epi8(x, _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
}

/** Rows (r0..r3) to columns: afterwards r_k holds word k of each of the four inputs. */
VK_SHA256_INLINE void Transpose(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3)
{
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpackhi_epi32(r0, r1);
    const __m128i t2 = _mm_unpacklo_epi32(r2, r3), t3 = _mm_unpackhi_epi32(r2, r3);
    r0 = _mm_unpacklo_epi64(t0, t2);
    r1 = _mm_unpackhi_epi64(t0, t2);
    r2 = _mm_unpacklo_epi64(t1, t3);
    r3 = _mm_unpackhi_epi64(t1, t3);
}

/** Words 4g..4g+3 of the four inputs, each as a vector over the inputs. */
VK_SHA256_INLINE void LoadWords(const unsigned char* in, int g, V& w0, V& w1, V& w2, V& w3)
{
    __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * g));
    __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 64 + 16 * g));
    __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 128 + 16 * g));
    __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 192 + 16 * g));
    Transpose(r0, r1, r2, r3);
    w0 = (V)ByteSwapWords(r0);
    w1 = (V)ByteSwapWords(r1);
    w2 = (V)ByteSwapWords(r2);
    w3 = (V)ByteSwapWords(r3);
}

/** Digest words 4g..4g+3 (as vectors over the inputs) to bytes 16g.. of each digest. */
VK_SHA256_INLINE void StoreWords(unsigned char* out, int g, V w0, V w1, V w2, V w3)
{
    __m128i r0 = (__m128i)w0, r1 = (__m128i)w1, r2 = (__m128i)w2, r3 = (__m128i)w3;
    Transpose(r0, r1, r2, r3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * g), ByteSwapWords(r0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 + 16 * g), ByteSwapWords(r1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64 + 16 * g), ByteSwapWords(r2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 96 + 16 * g), ByteSwapWords(r3));
}
} // namespace

void Transform_4way(unsigned char* out, const unsigned char* in)
{
    sha256_rounds::Block<V> m;
    LoadWords(in, 0, m.w0, m.w1, m.w2, m.w3);
    LoadWords(in, 1, m.w4, m.w5, m.w6, m.w7);
    LoadWords(in, 2, m.w8, m.w9, m.w10, m.w11);
    LoadWords(in, 3, m.w12, m.w13, m.w14, m.w15);
    // All input is in registers before the first store: out may equal in.
    const sha256_rounds::State<V> s = sha256_rounds::DoubleHash64(m);
    StoreWords(out, 0, s.a, s.b, s.c, s.d);
    StoreWords(out, 1, s.e, s.f, s.g, s.h);
}
} // namespace sha256d64_sse41

#endif
