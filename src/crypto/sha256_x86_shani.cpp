// SHA-256 on the processor's SHA extensions: two rounds per sha256rnds2, the
// schedule from sha256msg1/sha256msg2. Built with -msse4.1 -msha and reached
// only through SHA256AutoDetect.
//
// The state lives in two registers in the order the instructions want:
// ABEF = {F, E, B, A} and CDGH = {H, G, D, C} (lane 0 first).
#if defined(__x86_64__)

#include <crypto/sha256_impl.h>
#include <crypto/sha256_rounds.h>

#include <immintrin.h>

namespace {
using sha256_rounds::K;

VK_SHA256_INLINE __m128i Load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

/** Big-endian message words to lanes. */
VK_SHA256_INLINE __m128i LoadMessage(const unsigned char* p)
{
    return _mm_shuffle_epi8(Load(p), _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
}

/** Four rounds; kw holds the round constants plus the schedule words. */
VK_SHA256_INLINE void QuadRound(__m128i& abef, __m128i& cdgh, __m128i kw)
{
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, kw);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_unpackhi_epi64(kw, kw));
}

VK_SHA256_INLINE __m128i KW(const __m128i& m, int i)
{
    return _mm_add_epi32(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&K[i])));
}

/** The next four schedule words into m0 (already through msg1), given the two registers before it. */
VK_SHA256_INLINE void Expand(__m128i& m0, __m128i m2, __m128i m3)
{
    m0 = _mm_sha256msg2_epu32(_mm_add_epi32(m0, _mm_alignr_epi8(m3, m2, 4)), m3);
}

/**
 * 64 rounds over the message words m0..m3 (W0..W15) of N independent streams,
 * interleaved four rounds at a time so that one chain of sha256rnds2 runs while
 * the other waits on its latency. The caller adds the old state.
 */
template <int N>
VK_SHA256_INLINE void Rounds(__m128i (&abef)[N], __m128i (&cdgh)[N], __m128i m0[N], __m128i m1[N], __m128i m2[N], __m128i m3[N])
{
#define VK_EACH for (int j = 0; j < N; ++j)
    VK_EACH QuadRound(abef[j], cdgh[j], KW(m0[j], 0));
    VK_EACH QuadRound(abef[j], cdgh[j], KW(m1[j], 4));
    VK_EACH m0[j] = _mm_sha256msg1_epu32(m0[j], m1[j]);
    VK_EACH QuadRound(abef[j], cdgh[j], KW(m2[j], 8));
    VK_EACH m1[j] = _mm_sha256msg1_epu32(m1[j], m2[j]);
    VK_EACH QuadRound(abef[j], cdgh[j], KW(m3[j], 12));
    VK_EACH Expand(m0[j], m2[j], m3[j]);
    VK_EACH m2[j] = _mm_sha256msg1_epu32(m2[j], m3[j]);
#pragma GCC unroll 3
    for (int i = 16; i < 64; i += 16) {
        // Expand reads the older register before msg1 overwrites it.
        VK_EACH QuadRound(abef[j], cdgh[j], KW(m0[j], i));
        VK_EACH Expand(m1[j], m3[j], m0[j]);
        VK_EACH m3[j] = _mm_sha256msg1_epu32(m3[j], m0[j]);
        VK_EACH QuadRound(abef[j], cdgh[j], KW(m1[j], i + 4));
        VK_EACH Expand(m2[j], m0[j], m1[j]);
        if (i < 48) VK_EACH m0[j] = _mm_sha256msg1_epu32(m0[j], m1[j]);
        VK_EACH QuadRound(abef[j], cdgh[j], KW(m2[j], i + 8));
        VK_EACH Expand(m3[j], m1[j], m2[j]);
        if (i < 48) VK_EACH m1[j] = _mm_sha256msg1_epu32(m1[j], m2[j]);
        VK_EACH QuadRound(abef[j], cdgh[j], KW(m3[j], i + 12));
        if (i < 48) {
            VK_EACH Expand(m0[j], m2[j], m3[j]);
            VK_EACH m2[j] = _mm_sha256msg1_epu32(m2[j], m3[j]);
        }
    }
#undef VK_EACH
}

/** {A, B, C, D} and {E, F, G, H} to the instruction order. */
VK_SHA256_INLINE void ToInstructionOrder(__m128i& abcd_to_abef, __m128i& efgh_to_cdgh)
{
    const __m128i badc = _mm_shuffle_epi32(abcd_to_abef, 0xB1);
    const __m128i hgfe = _mm_shuffle_epi32(efgh_to_cdgh, 0x1B);
    abcd_to_abef = _mm_alignr_epi8(badc, hgfe, 8);
    efgh_to_cdgh = _mm_blend_epi16(hgfe, badc, 0xF0);
}

/** The instruction order back to {A, B, C, D} and {E, F, G, H}. */
VK_SHA256_INLINE void ToWordOrder(__m128i& abef_to_abcd, __m128i& cdgh_to_efgh)
{
    const __m128i abef = _mm_shuffle_epi32(abef_to_abcd, 0x1B); // {A, B, E, F}
    const __m128i ghcd = _mm_shuffle_epi32(cdgh_to_efgh, 0xB1); // {G, H, C, D}
    abef_to_abcd = _mm_blend_epi16(abef, ghcd, 0xF0);
    cdgh_to_efgh = _mm_alignr_epi8(ghcd, abef, 8);
}
} // namespace

namespace sha256_x86_shani {
void Transform(uint32_t* s, const unsigned char* chunk, size_t blocks)
{
    __m128i abef = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4));
    ToInstructionOrder(abef, cdgh);
    for (; blocks; --blocks, chunk += 64) {
        __m128i st0[1] = {abef}, st1[1] = {cdgh};
        __m128i m0[1] = {LoadMessage(chunk)}, m1[1] = {LoadMessage(chunk + 16)};
        __m128i m2[1] = {LoadMessage(chunk + 32)}, m3[1] = {LoadMessage(chunk + 48)};
        Rounds<1>(st0, st1, m0, m1, m2, m3);
        abef = _mm_add_epi32(abef, st0[0]);
        cdgh = _mm_add_epi32(cdgh, st1[0]);
    }
    ToWordOrder(abef, cdgh);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s), abef);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 4), cdgh);
}
} // namespace sha256_x86_shani

namespace sha256d64_x86_shani {
namespace {
/**
 * The padding block of a 64-byte message has a constant schedule: its round
 * constants plus schedule words, four rounds per row, with the upper pair of
 * each row also stored moved down, so the rounds need no shuffle at all.
 */
struct PaddingKW {
    alignas(16) uint32_t lo[16][4];
    alignas(16) uint32_t hi[16][4];
    constexpr PaddingKW() : lo{}, hi{}
    {
        uint32_t w[64] = {0x80000000};
        w[15] = 512;
        for (int t = 16; t < 64; ++t) {
            w[t] = sha256_rounds::SmallSigma1(w[t - 2]) + w[t - 7] + sha256_rounds::SmallSigma0(w[t - 15]) + w[t - 16];
        }
        for (int t = 0; t < 64; ++t) lo[t / 4][t % 4] = K[t] + w[t];
        for (int q = 0; q < 16; ++q) {
            hi[q][0] = lo[q][2];
            hi[q][1] = lo[q][3];
        }
    }
};
constexpr PaddingKW PADDING_KW;

VK_SHA256_INLINE __m128i InitialABEF() { return _mm_set_epi32(0x6a09e667, 0xbb67ae85, 0x510e527f, 0x9b05688c); }
VK_SHA256_INLINE __m128i InitialCDGH() { return _mm_set_epi32(0x3c6ef372, 0xa54ff53a, 0x1f83d9ab, 0x5be0cd19); }
} // namespace

void Transform_2way(unsigned char* out, const unsigned char* in)
{
    // The two inputs run side by side so that the latency of one chain of
    // sha256rnds2 hides behind the other.
    __m128i abef[2], cdgh[2], mid_abef[2], mid_cdgh[2];
    __m128i m0[2], m1[2], m2[2], m3[2];
    for (int j = 0; j < 2; ++j) {
        m0[j] = LoadMessage(in + 64 * j);
        m1[j] = LoadMessage(in + 64 * j + 16);
        m2[j] = LoadMessage(in + 64 * j + 32);
        m3[j] = LoadMessage(in + 64 * j + 48);
        abef[j] = InitialABEF();
        cdgh[j] = InitialCDGH();
    }
    // First block, from the initial state.
    Rounds<2>(abef, cdgh, m0, m1, m2, m3);
    for (int j = 0; j < 2; ++j) {
        abef[j] = mid_abef[j] = _mm_add_epi32(abef[j], InitialABEF());
        cdgh[j] = mid_cdgh[j] = _mm_add_epi32(cdgh[j], InitialCDGH());
    }
    // Second block: the padding, whose schedule is a constant.
#pragma GCC unroll 16
    for (int q = 0; q < 16; ++q) {
        const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(PADDING_KW.lo[q]));
        const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(PADDING_KW.hi[q]));
        for (int j = 0; j < 2; ++j) cdgh[j] = _mm_sha256rnds2_epu32(cdgh[j], abef[j], lo);
        for (int j = 0; j < 2; ++j) abef[j] = _mm_sha256rnds2_epu32(abef[j], cdgh[j], hi);
    }
    for (int j = 0; j < 2; ++j) {
        abef[j] = _mm_add_epi32(abef[j], mid_abef[j]);
        cdgh[j] = _mm_add_epi32(cdgh[j], mid_cdgh[j]);
        ToWordOrder(abef[j], cdgh[j]); // the digest words are the third block's first eight
    }
    // Third block: the 32-byte digest and its padding, from the initial state.
    for (int j = 0; j < 2; ++j) {
        m0[j] = abef[j];
        m1[j] = cdgh[j];
        m2[j] = _mm_set_epi32(0, 0, 0, 0x80000000);
        m3[j] = _mm_set_epi32(256, 0, 0, 0);
        abef[j] = InitialABEF();
        cdgh[j] = InitialCDGH();
    }
    Rounds<2>(abef, cdgh, m0, m1, m2, m3);
    for (int j = 0; j < 2; ++j) {
        abef[j] = _mm_add_epi32(abef[j], InitialABEF());
        cdgh[j] = _mm_add_epi32(cdgh[j], InitialCDGH());
        ToWordOrder(abef[j], cdgh[j]);
    }
    const __m128i bswap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    for (int j = 0; j < 2; ++j) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * j), _mm_shuffle_epi8(abef[j], bswap));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * j + 16), _mm_shuffle_epi8(cdgh[j], bswap));
    }
}
} // namespace sha256d64_x86_shani

#endif
