// Sixteen messages' double hashes side by side, one message per 32-bit lane of the zmm
// registers. Built with -mavx512f and reached only through SHA256AutoDetect; only AVX-512F
// instructions are used (the byte swap is two rotates and a bit select, not a byte shuffle).
#if defined(__x86_64__)

#include <crypto/sha256_batch.h>
#include <crypto/sha256_impl.h>
#include <crypto/sha256_rounds.h>

// GCC 12's AVX-512 intrinsics pass an "undefined" register as the unused merge source and
// then warn that it is (or may be) used uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__) // clang has no such group, and warns of the unknown name
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstring>

namespace sha256_avx512 {
namespace {
typedef uint32_t V __attribute__((vector_size(64)));
constexpr size_t LANES = 16;

/** Big-endian words from little-endian loads. */
VK_SHA256_INLINE __m512i ByteSwapWords(__m512i x)
{
    // Bytes 0 and 2 of each word come from the left rotate, 1 and 3 from the right one.
    return _mm512_ternarylogic_epi32(_mm512_rol_epi32(x, 8), _mm512_ror_epi32(x, 8), _mm512_set1_epi32(0x00ff00ff), 0xe4);
}

/**
 * The first two steps of transposing n rows (a multiple of 4) of sixteen 32-bit words: after
 * them, 128-bit quarter q of u[4i+k] holds column 4q+k of rows 4i..4i+3.
 */
template <int n>
VK_SHA256_INLINE void TransposeQuarters(const __m512i (&r)[n], __m512i (&u)[n])
{
    __m512i t[n];
#pragma GCC unroll 8
    for (int i = 0; i < n / 2; ++i) {
        t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
#pragma GCC unroll 4
    for (int i = 0; i < n / 4; ++i) {
        u[4 * i] = _mm512_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 1] = _mm512_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 2] = _mm512_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
        u[4 * i + 3] = _mm512_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
    }
}

/** 16x16 transpose of 32-bit words: row i becomes column i. */
VK_SHA256_INLINE void Transpose(__m512i (&r)[16])
{
    __m512i u[16];
    TransposeQuarters(r, u);
    // Gather the quarters: even ones (0x88) and odd ones (0xdd) of two rows of quarters.
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const __m512i even_lo = _mm512_shuffle_i32x4(u[k], u[4 + k], 0x88);
        const __m512i odd_lo = _mm512_shuffle_i32x4(u[k], u[4 + k], 0xdd);
        const __m512i even_hi = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0x88);
        const __m512i odd_hi = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0xdd);
        r[k] = _mm512_shuffle_i32x4(even_lo, even_hi, 0x88);
        r[8 + k] = _mm512_shuffle_i32x4(even_lo, even_hi, 0xdd);
        r[4 + k] = _mm512_shuffle_i32x4(odd_lo, odd_hi, 0x88);
        r[12 + k] = _mm512_shuffle_i32x4(odd_lo, odd_hi, 0xdd);
    }
}

/** Block b of each lane's run, word t as a vector over the lanes. */
VK_SHA256_INLINE sha256_rounds::Block<V> LoadBlocks(const unsigned char* const (&runs)[LANES], size_t b)
{
    __m512i r[16];
#pragma GCC unroll 16
    for (size_t j = 0; j < LANES; ++j) r[j] = _mm512_loadu_si512(runs[j] + 64 * b);
    Transpose(r);
    V w[16];
#pragma GCC unroll 16
    for (int t = 0; t < 16; ++t) w[t] = (V)ByteSwapWords(r[t]);
    return {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12], w[13], w[14], w[15]};
}

/**
 * The state vectors back to one row of eight words per lane, at rows[j]. Each row is written
 * by a store of its own, so reading one back soon after is forwarded from that store.
 */
VK_SHA256_INLINE void StoreRows(const sha256_rounds::State<V>& s, uint32_t (&rows)[LANES][8])
{
    const __m512i r[8] = {(__m512i)s.a, (__m512i)s.b, (__m512i)s.c, (__m512i)s.d,
                          (__m512i)s.e, (__m512i)s.f, (__m512i)s.g, (__m512i)s.h};
    __m512i u[8];
    TransposeQuarters(r, u); // quarter q of u[4i+k]: words 4i..4i+3 of lane 4q+k
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        // Quarters 0, 1 (then 2, 3) of both halves, reordered to lane k+4q's row in each 256 bits.
        const __m512i low_in = _mm512_shuffle_i32x4(u[k], u[4 + k], 0x44);
        const __m512i high_in = _mm512_shuffle_i32x4(u[k], u[4 + k], 0xee);
        const __m512i low = _mm512_shuffle_i32x4(low_in, low_in, 0xd8);
        const __m512i high = _mm512_shuffle_i32x4(high_in, high_in, 0xd8);
        _mm256_store_si256(reinterpret_cast<__m256i*>(rows[k]), _mm512_castsi512_si256(low));
        _mm256_store_si256(reinterpret_cast<__m256i*>(rows[4 + k]), _mm512_extracti64x4_epi64(low, 1));
        _mm256_store_si256(reinterpret_cast<__m256i*>(rows[8 + k]), _mm512_castsi512_si256(high));
        _mm256_store_si256(reinterpret_cast<__m256i*>(rows[12 + k]), _mm512_extracti64x4_epi64(high, 1));
    }
}

/**
 * The 16-lane engine. One message alone (the last few of a batch) goes through the
 * compression slot, which on this processor holds SHA-NI or SSE4 code.
 */
struct BatchEngine : sha256_batch::SlotEngine {
    static constexpr size_t LANES = sha256_avx512::LANES;

    /**
     * The lanes' states twice: transposed (word i of lane j at words[i][j]) for the next
     * block, and as rows for reading out one lane. A restarted lane's bit in fresh stands
     * for the initial state until its next block, which blends that in, in registers.
     * Reading words back one at a time just after their vector store, or loading a vector
     * over words just stored one at a time, would stall on every lane's turn-over.
     */
    struct Wide {
        // Below half the lanes busy, finishing the rest one at a time on SHA-NI is cheaper
        // than a 16-lane step (about 16 one-way blocks' work) for each of their blocks.
        static constexpr size_t MIN_BUSY = 8;
        alignas(64) uint32_t words[8][LANES]{};
        alignas(32) uint32_t rows[LANES][8];
        __mmask16 fresh{0xffff};

        State Get(size_t lane) const
        {
            if (fresh >> lane & 1) return Initial();
            State st;
            std::memcpy(st.words, rows[lane], sizeof(st.words));
            return st;
        }
        void Restart(size_t lane) { fresh |= __mmask16(1u << lane); }
        void Compress(const unsigned char* const (&runs)[LANES], size_t count)
        {
            auto word = [&](int i) {
                return (V)_mm512_mask_blend_epi32(fresh, _mm512_load_si512(words[i]), _mm512_set1_epi32(int(sha256_rounds::IV[i])));
            };
            sha256_rounds::State<V> s{word(0), word(1), word(2), word(3), word(4), word(5), word(6), word(7)};
            fresh = 0;
            for (size_t b = 0; b < count; ++b) sha256_rounds::Compress(s, LoadBlocks(runs, b));
            const V out[8] = {s.a, s.b, s.c, s.d, s.e, s.f, s.g, s.h};
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) _mm512_store_si512(words[i], (__m512i)out[i]);
            StoreRows(s, rows);
        }
    };
};
} // namespace

void DoubleBatch_16way(unsigned char* out, const SHA256Message* messages, size_t count)
{
    // Too few messages ever to fill half the lanes, as when one transaction is read: they
    // would all go one at a time, where SHA-NI still runs two side by side.
    if (count < BatchEngine::Wide::MIN_BUSY && g_sha256_transform == sha256_x86_shani::Transform) {
        return sha256_x86_shani::DoubleBatch_2way(out, messages, count);
    }
    sha256_batch::DoubleBatch<BatchEngine>(out, messages, count);
}
} // namespace sha256_avx512

#endif
