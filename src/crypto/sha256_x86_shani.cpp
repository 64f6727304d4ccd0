// SHA-256 on the processor's SHA extensions: two rounds per sha256rnds2, the
// schedule from sha256msg1/sha256msg2. Built with -msse4.1 -msha and reached
// only through SHA256AutoDetect.
//
// The state lives in two registers in the order the instructions want:
// ABEF = {F, E, B, A} and CDGH = {H, G, D, C} (lane 0 first).
#if defined(__x86_64__)

#include <crypto/sha256_batch.h>
#include <crypto/sha256_impl.h>
#include <crypto/sha256_rounds.h>

#include <immintrin.h>

namespace {
using sha256_rounds::K;

VK_SHA256_INLINE __m128i ByteSwapWords(__m128i x)
{
    return _mm_shuffle_epi8(x, _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
}

/** Big-endian message words to lanes. */
VK_SHA256_INLINE __m128i LoadMessage(const unsigned char* p)
{
    return ByteSwapWords(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

/** Four rounds; lo holds constants plus schedule words, hi its upper pair moved down. */
VK_SHA256_INLINE void QuadRound(__m128i& abef, __m128i& cdgh, __m128i lo, __m128i hi)
{
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, lo);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, hi);
}

/**
 * Rounds 4q..4q+3 of a block whose schedule window is m (m[q % 4] holds words
 * 4q..4q+3), followed by the part of the schedule that belongs there.
 */
VK_SHA256_INLINE void QuadStep(__m128i& abef, __m128i& cdgh, __m128i (&m)[4], int q)
{
    const int r = q % 4;
    const __m128i kw = _mm_add_epi32(m[r], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&K[4 * q])));
    QuadRound(abef, cdgh, kw, _mm_unpackhi_epi64(kw, kw));
    __m128i& next = m[(r + 1) % 4]; // words 4q-12.., through msg1, to become 4q+4..
    __m128i& prev = m[(r + 3) % 4]; // words 4q-4..
    if (q >= 3 && q <= 14) next = _mm_sha256msg2_epu32(_mm_add_epi32(next, _mm_alignr_epi8(m[r], prev, 4)), m[r]);
    // msg1 only after the line above has read the old value.
    if (q >= 1 && q <= 12) prev = _mm_sha256msg1_epu32(prev, m[r]);
}

/** One block folded into a state in instruction order. */
VK_SHA256_INLINE void CompressBlock(__m128i& abef, __m128i& cdgh, const unsigned char* chunk)
{
    const __m128i abef_in = abef, cdgh_in = cdgh;
    __m128i m[4] = {LoadMessage(chunk), LoadMessage(chunk + 16), LoadMessage(chunk + 32), LoadMessage(chunk + 48)};
#pragma GCC unroll 16
    for (int q = 0; q < 16; ++q) QuadStep(abef, cdgh, m, q);
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
}

VK_SHA256_INLINE __m128i InitialABEF() { return _mm_set_epi32(0x6a09e667, 0xbb67ae85, 0x510e527f, 0x9b05688c); }
VK_SHA256_INLINE __m128i InitialCDGH() { return _mm_set_epi32(0x3c6ef372, 0xa54ff53a, 0x1f83d9ab, 0x5be0cd19); }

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
    for (; blocks; --blocks, chunk += 64) CompressBlock(abef, cdgh, chunk);
    ToWordOrder(abef, cdgh);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s), abef);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 4), cdgh);
}

namespace {
/** The batch engine: the state stays in instruction order from a message's first block to its digest. */
struct BatchEngine {
    static constexpr size_t LANES = 2;
    using Wide = sha256_batch::StatePair<BatchEngine>;
    struct State {
        __m128i abef, cdgh;
    };

    static VK_SHA256_INLINE State Initial() { return {InitialABEF(), InitialCDGH()}; }

    static VK_SHA256_INLINE void Digest(const State& st, unsigned char* out)
    {
        __m128i abcd = st.abef, efgh = st.cdgh;
        ToWordOrder(abcd, efgh);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), ByteSwapWords(abcd));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), ByteSwapWords(efgh));
    }

    static VK_SHA256_INLINE void Compress(State& st, const unsigned char* chunk, size_t blocks)
    {
        for (; blocks; --blocks, chunk += 64) CompressBlock(st.abef, st.cdgh, chunk);
    }

    static VK_SHA256_INLINE void Compress2(State& st0, State& st1, const unsigned char* chunk0, const unsigned char* chunk1, size_t blocks)
    {
        // Two independent chains of sha256rnds2 interleaved: each fills the latency the other
        // leaves.
        __m128i abef0 = st0.abef, cdgh0 = st0.cdgh, abef1 = st1.abef, cdgh1 = st1.cdgh;
        for (; blocks; --blocks, chunk0 += 64, chunk1 += 64) {
            const __m128i abef0_in = abef0, cdgh0_in = cdgh0, abef1_in = abef1, cdgh1_in = cdgh1;
            __m128i m0[4] = {LoadMessage(chunk0), LoadMessage(chunk0 + 16), LoadMessage(chunk0 + 32), LoadMessage(chunk0 + 48)};
            __m128i m1[4] = {LoadMessage(chunk1), LoadMessage(chunk1 + 16), LoadMessage(chunk1 + 32), LoadMessage(chunk1 + 48)};
#pragma GCC unroll 16
            for (int q = 0; q < 16; ++q) {
                QuadStep(abef0, cdgh0, m0, q);
                QuadStep(abef1, cdgh1, m1, q);
            }
            abef0 = _mm_add_epi32(abef0, abef0_in);
            cdgh0 = _mm_add_epi32(cdgh0, cdgh0_in);
            abef1 = _mm_add_epi32(abef1, abef1_in);
            cdgh1 = _mm_add_epi32(cdgh1, cdgh1_in);
        }
        st0 = {abef0, cdgh0};
        st1 = {abef1, cdgh1};
    }
};
} // namespace

void DoubleBatch_2way(unsigned char* out, const SHA256Message* messages, size_t count)
{
    sha256_batch::DoubleBatch<BatchEngine>(out, messages, count);
}
} // namespace sha256_x86_shani

namespace sha256d64_x86_shani {
namespace {
/**
 * Round constants plus schedule words where the words are constants: all of
 * the padding block of a 64-byte message, and words 8..15 (the padding of a
 * 32-byte message) of the third block. Each row is four rounds, stored once as
 * is and once with its upper pair moved down, so these rounds need no add and
 * no shuffle.
 */
struct ConstantKW {
    alignas(16) uint32_t pad64_lo[16][4]{};
    alignas(16) uint32_t pad64_hi[16][4]{};
    alignas(16) uint32_t pad32_lo[2][4]{};
    alignas(16) uint32_t pad32_hi[2][4]{};
    constexpr ConstantKW()
    {
        uint32_t w[64] = {0x80000000};
        w[15] = 512;
        for (int t = 16; t < 64; ++t) {
            w[t] = sha256_rounds::SmallSigma1(w[t - 2]) + w[t - 7] + sha256_rounds::SmallSigma0(w[t - 15]) + w[t - 16];
        }
        for (int t = 0; t < 64; ++t) pad64_lo[t / 4][t % 4] = K[t] + w[t];
        const uint32_t tail[8] = {0x80000000, 0, 0, 0, 0, 0, 0, 256};
        for (int t = 0; t < 8; ++t) pad32_lo[t / 4][t % 4] = K[8 + t] + tail[t];
        for (int q = 0; q < 16; ++q) {
            pad64_hi[q][0] = pad64_lo[q][2];
            pad64_hi[q][1] = pad64_lo[q][3];
        }
        for (int q = 0; q < 2; ++q) {
            pad32_hi[q][0] = pad32_lo[q][2];
            pad32_hi[q][1] = pad32_lo[q][3];
        }
    }
};
constexpr ConstantKW CONSTANT_KW;

VK_SHA256_INLINE __m128i Row(const uint32_t (&row)[4]) { return _mm_load_si128(reinterpret_cast<const __m128i*>(row)); }

/** One input's double hash, advanced one quad-round step (k = 0..47) at a time. */
struct Lane {
    __m128i abef, cdgh, mid_abef, mid_cdgh;
    __m128i m[4];

    VK_SHA256_INLINE void Step(const unsigned char* in, int k)
    {
        const int q = k % 16;
        if (k == 0) {
            for (int i = 0; i < 4; ++i) m[i] = LoadMessage(in + 16 * i);
            abef = InitialABEF();
            cdgh = InitialCDGH();
        } else if (k == 16) {
            abef = mid_abef = _mm_add_epi32(abef, InitialABEF());
            cdgh = mid_cdgh = _mm_add_epi32(cdgh, InitialCDGH());
        } else if (k == 32) {
            // The digest of the first hash is the start of the third block.
            abef = _mm_add_epi32(abef, mid_abef);
            cdgh = _mm_add_epi32(cdgh, mid_cdgh);
            ToWordOrder(abef, cdgh);
            m[0] = abef;
            m[1] = cdgh;
            m[2] = _mm_set_epi32(0, 0, 0, 0x80000000);
            m[3] = _mm_set_epi32(256, 0, 0, 0);
            abef = InitialABEF();
            cdgh = InitialCDGH();
        }
        if (k >= 16 && k < 32) {
            QuadRound(abef, cdgh, Row(CONSTANT_KW.pad64_lo[q]), Row(CONSTANT_KW.pad64_hi[q]));
        } else if (k >= 32 && (q == 2 || q == 3)) {
            QuadRound(abef, cdgh, Row(CONSTANT_KW.pad32_lo[q - 2]), Row(CONSTANT_KW.pad32_hi[q - 2]));
            ScheduleOnly(q); // the words are constants for the rounds, not for the schedule
        } else {
            QuadStep(abef, cdgh, m, q);
        }
    }

    VK_SHA256_INLINE void ScheduleOnly(int q)
    {
        const int r = q % 4;
        __m128i& next = m[(r + 1) % 4];
        __m128i& prev = m[(r + 3) % 4];
        if (q >= 3) next = _mm_sha256msg2_epu32(_mm_add_epi32(next, _mm_alignr_epi8(m[r], prev, 4)), m[r]);
        prev = _mm_sha256msg1_epu32(prev, m[r]);
    }

    VK_SHA256_INLINE void Finish(unsigned char* out)
    {
        abef = _mm_add_epi32(abef, InitialABEF());
        cdgh = _mm_add_epi32(cdgh, InitialCDGH());
        ToWordOrder(abef, cdgh);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), ByteSwapWords(abef));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), ByteSwapWords(cdgh));
    }
};
} // namespace

void Transform_2way(unsigned char* out, const unsigned char* in)
{
    // The two inputs advance side by side, so that one chain of sha256rnds2
    // runs while the other waits on its latency.
    Lane a, b;
#pragma GCC unroll 48
    for (int k = 0; k < 48; ++k) {
        a.Step(in, k);
        b.Step(in + 64, k);
    }
    // Both inputs were read in full at step 0, before any store.
    a.Finish(out);
    b.Finish(out + 32);
}
} // namespace sha256d64_x86_shani

#endif
