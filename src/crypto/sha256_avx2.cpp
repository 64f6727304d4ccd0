// Eight 64-byte double hashes at once, one input per 32-bit lane. Built with
// -mavx -mavx2 and reached only through SHA256AutoDetect.
#if defined(__x86_64__)

#include <crypto/sha256_impl.h>
#include <crypto/sha256_rounds.h>

#include <immintrin.h>

namespace sha256d64_avx2 {
namespace {
typedef uint32_t V __attribute__((vector_size(32)));

VK_SHA256_INLINE __m256i ByteSwapWords(__m256i x)
{
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3,
                                                  12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
}

/** 8x8 transpose of 32-bit words: row i becomes column i. Its own inverse. */
VK_SHA256_INLINE void Transpose(__m256i (&r)[8])
{
    __m256i t[8], u[8];
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    for (int i = 0; i < 2; ++i) {
        u[4 * i] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
        u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
        r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
    }
}

/** Words 8h..8h+7 of the eight inputs, each as a vector over the inputs. */
VK_SHA256_INLINE void LoadWords(const unsigned char* in, int h, V (&w)[8])
{
    __m256i r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 64 * i + 32 * h));
    Transpose(r);
    for (int i = 0; i < 8; ++i) w[i] = (V)ByteSwapWords(r[i]);
}
} // namespace

void Transform_8way(unsigned char* out, const unsigned char* in)
{
    V lo[8], hi[8];
    LoadWords(in, 0, lo);
    LoadWords(in, 1, hi);
    // All input is in registers before the first store: out may equal in.
    const sha256_rounds::State<V> s = sha256_rounds::DoubleHash64(sha256_rounds::Block<V>{
        lo[0], lo[1], lo[2], lo[3], lo[4], lo[5], lo[6], lo[7],
        hi[0], hi[1], hi[2], hi[3], hi[4], hi[5], hi[6], hi[7]});
    __m256i r[8] = {(__m256i)s.a, (__m256i)s.b, (__m256i)s.c, (__m256i)s.d,
                    (__m256i)s.e, (__m256i)s.f, (__m256i)s.g, (__m256i)s.h};
    Transpose(r);
    for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), ByteSwapWords(r[i]));
}
} // namespace sha256d64_avx2

#endif
