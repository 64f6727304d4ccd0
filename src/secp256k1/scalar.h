// Arithmetic modulo the group order n, on four 64-bit words kept fully
// reduced. Every operation is constant time.
#ifndef VK_SECP256K1_SCALAR_H
#define VK_SECP256K1_SCALAR_H

#include <secp256k1/util.h>

// Holds integers modulo n as four words, least significant first, and does arithmetic on them. The
// adding routines share one pattern: words are summed from low to high in a 128-bit t whose upper
// half carries into the next step. In the arithmetic, conditions become 0/1 values or all-ones
// masks instead of branches, so timing does not follow the operands. Inputs are expected below n;
// secp256k1_scalar_add restores that bound by passing its raw sum through
// secp256k1_scalar_check_overflow and secp256k1_scalar_reduce.
typedef struct {
    uint64_t d[4];
} secp256k1_scalar;

// Takes 32-bit limbs, most significant first, and pairs them into words stored low first: (0, 0,
// 0, 0, 0, 0, 1, 2) gives d[0] = 0x100000002. Nothing is reduced here, so the limbs must already
// spell a value below n.
#define SECP256K1_SCALAR_CONST(d7, d6, d5, d4, d3, d2, d1, d0)                                         \
    {                                                                                                 \
        {                                                                                             \
            ((uint64_t)(d1)) << 32 | (d0), ((uint64_t)(d3)) << 32 | (d2), ((uint64_t)(d5)) << 32 | (d4), \
                ((uint64_t)(d7)) << 32 | (d6)                                                         \
        }                                                                                             \
    }

#define SECP256K1_N_0 0xBFD25E8CD0364141ULL
#define SECP256K1_N_1 0xBAAEDCE6AF48A03BULL
#define SECP256K1_N_2 0xFFFFFFFFFFFFFFFEULL
#define SECP256K1_N_3 0xFFFFFFFFFFFFFFFFULL
// 2^256 - n in two's complement: each word of n is inverted and 1 is added to the lowest. The top
// word would be ~SECP256K1_N_3 = 0, so it has no constant.
#define SECP256K1_N_C_0 (~SECP256K1_N_0 + 1)
#define SECP256K1_N_C_1 (~SECP256K1_N_1)
#define SECP256K1_N_C_2 (1)
// (n - 1) / 2, the largest scalar that does not count as high.
#define SECP256K1_N_H_0 0xDFE92F46681B20A0ULL
#define SECP256K1_N_H_1 0x5D576E7357A4501DULL
#define SECP256K1_N_H_2 0xFFFFFFFFFFFFFFFFULL
#define SECP256K1_N_H_3 0x7FFFFFFFFFFFFFFFULL

static const secp256k1_scalar secp256k1_scalar_one = SECP256K1_SCALAR_CONST(0, 0, 0, 0, 0, 0, 0, 1);
static const secp256k1_scalar secp256k1_scalar_zero = SECP256K1_SCALAR_CONST(0, 0, 0, 0, 0, 0, 0, 0);

// Routines of their own (scalar.cpp).
void secp256k1_scalar_set_b32(secp256k1_scalar* r, const unsigned char* b32, int* overflow);
void secp256k1_scalar_mul(secp256k1_scalar* r, const secp256k1_scalar* a, const secp256k1_scalar* b);

static inline void secp256k1_scalar_set_int(secp256k1_scalar* r, unsigned int v)
{
    r->d[0] = v;
    r->d[1] = r->d[2] = r->d[3] = 0;
}

static inline void secp256k1_scalar_clear(secp256k1_scalar* r) { secp256k1_memclear(r, sizeof(*r)); }

// Returns 1 when a >= n. Words are compared from the top down, and the first one that differs
// settles yes or no; the masks keep lower words from changing that.
static inline int secp256k1_scalar_check_overflow(const secp256k1_scalar* a)
{
    uint64_t yes = 0, no = 0;
    // The top word of n is all ones, so a greater-than test is not needed here.
    no |= (uint64_t)(a->d[3] < SECP256K1_N_3);
    no |= (uint64_t)(a->d[2] < SECP256K1_N_2);
    yes |= (uint64_t)(a->d[2] > SECP256K1_N_2) & ~no;
    no |= (uint64_t)(a->d[1] < SECP256K1_N_1) & ~yes;
    yes |= (uint64_t)(a->d[1] > SECP256K1_N_1) & ~no;
    // Equality counts as overflow in the last word, because n itself must reduce to 0.
    yes |= (uint64_t)(a->d[0] >= SECP256K1_N_0) & ~no;
    return (int)(yes & 1);
}

// Subtracts n when overflow is 1 by adding 2^256 - n and dropping the carry out of the top word: n
// + 5 becomes 2^256 + 5, stored as 5. With overflow 0 the same additions run with zeros.
static inline int secp256k1_scalar_reduce(secp256k1_scalar* r, unsigned int overflow)
{
    VERIFY_CHECK(overflow <= 1);
    secp256k1_uint128 t = (secp256k1_uint128)r->d[0] + (secp256k1_uint128)overflow * SECP256K1_N_C_0;
    r->d[0] = (uint64_t)t; t >>= 64;
    t += (secp256k1_uint128)r->d[1] + (secp256k1_uint128)overflow * SECP256K1_N_C_1;
    r->d[1] = (uint64_t)t; t >>= 64;
    t += (secp256k1_uint128)r->d[2] + (secp256k1_uint128)overflow * SECP256K1_N_C_2;
    r->d[2] = (uint64_t)t; t >>= 64;
    t += (secp256k1_uint128)r->d[3];
    r->d[3] = (uint64_t)t;
    return (int)overflow;
}

static inline int secp256k1_scalar_add(secp256k1_scalar* r, const secp256k1_scalar* a, const secp256k1_scalar* b)
{
    secp256k1_uint128 t = (secp256k1_uint128)a->d[0] + b->d[0];
    r->d[0] = (uint64_t)t; t >>= 64;
    t += (secp256k1_uint128)a->d[1] + b->d[1];
    r->d[1] = (uint64_t)t; t >>= 64;
    t += (secp256k1_uint128)a->d[2] + b->d[2];
    r->d[2] = (uint64_t)t; t >>= 64;
    t += (secp256k1_uint128)a->d[3] + b->d[3];
    r->d[3] = (uint64_t)t; t >>= 64;
    // With a and b below n, the sum is below 2n, so one subtraction is enough. The carry and the
    // comparison cannot both be 1: after a carry, the remaining 256 bits are already below n.
    const unsigned int overflow = (unsigned int)t + (unsigned int)secp256k1_scalar_check_overflow(r);
    VERIFY_CHECK(overflow <= 1);
    secp256k1_scalar_reduce(r, overflow);
    return (int)overflow;
}

// Returns 1 only for an encoding in the range 1 to n - 1. r is written in either case, so callers
// must look at the result.
static inline int secp256k1_scalar_set_b32_seckey(secp256k1_scalar* r, const unsigned char* b32)
{
    int overflow;
    secp256k1_scalar_set_b32(r, b32, &overflow);
    const int zero = (int)((r->d[0] | r->d[1] | r->d[2] | r->d[3]) == 0);
    // Bitwise & evaluates both conditions without a short-circuit branch on key material.
    return (!overflow) & (!zero);
}

static inline void secp256k1_scalar_get_b32(unsigned char* bin, const secp256k1_scalar* a)
{
    secp256k1_write_be64(bin, a->d[3]);
    secp256k1_write_be64(bin + 8, a->d[2]);
    secp256k1_write_be64(bin + 16, a->d[1]);
    secp256k1_write_be64(bin + 24, a->d[0]);
}

static inline int secp256k1_scalar_is_zero(const secp256k1_scalar* a)
{
    return (int)((a->d[0] | a->d[1] | a->d[2] | a->d[3]) == 0);
}

static inline void secp256k1_scalar_negate(secp256k1_scalar* r, const secp256k1_scalar* a)
{
    // For a = 0 the sum below comes to n, which is not reduced; this mask turns that result into
    // 0.
    const uint64_t nonzero = 0xFFFFFFFFFFFFFFFFULL * (uint64_t)(secp256k1_scalar_is_zero(a) == 0);
    // ~a + 1 is -a modulo 2^256, so adding n word by word gives n - a.
    secp256k1_uint128 t = (secp256k1_uint128)(~a->d[0]) + SECP256K1_N_0 + 1;
    r->d[0] = (uint64_t)t & nonzero; t >>= 64;
    t += (secp256k1_uint128)(~a->d[1]) + SECP256K1_N_1;
    r->d[1] = (uint64_t)t & nonzero; t >>= 64;
    t += (secp256k1_uint128)(~a->d[2]) + SECP256K1_N_2;
    r->d[2] = (uint64_t)t & nonzero; t >>= 64;
    t += (secp256k1_uint128)(~a->d[3]) + SECP256K1_N_3;
    r->d[3] = (uint64_t)t & nonzero;
}

// Negates r in place when flag is 1 and leaves its value alone when flag is 0, returning -1 or 1
// to match. flag must be 0 or 1, since it is widened into the mask.
static inline int secp256k1_scalar_cond_negate(secp256k1_scalar* r, int flag)
{
    volatile int vflag = flag;
    const uint64_t mask = -(uint64_t)vflag;
    const uint64_t nonzero = (uint64_t)(secp256k1_scalar_is_zero(r) != 0) - 1;
    secp256k1_uint128 t = (secp256k1_uint128)(r->d[0] ^ mask) + ((SECP256K1_N_0 + 1) & mask);
    r->d[0] = (uint64_t)t & nonzero; t >>= 64;
    t += (secp256k1_uint128)(r->d[1] ^ mask) + (SECP256K1_N_1 & mask);
    r->d[1] = (uint64_t)t & nonzero; t >>= 64;
    t += (secp256k1_uint128)(r->d[2] ^ mask) + (SECP256K1_N_2 & mask);
    r->d[2] = (uint64_t)t & nonzero; t >>= 64;
    t += (secp256k1_uint128)(r->d[3] ^ mask) + (SECP256K1_N_3 & mask);
    r->d[3] = (uint64_t)t & nonzero;
    return 2 * (mask == 0) - 1;
}

// An odd a is halved as (a + n) / 2, which is whole because n is odd. This is computed as (a >> 1)
// + (n - 1) / 2 + 1: for a = 5, 2 + (n - 1) / 2 + 1 = (n + 5) / 2.
static inline void secp256k1_scalar_half(secp256k1_scalar* r, const secp256k1_scalar* a)
{
    const uint64_t mask = -(a->d[0] & 1);
    secp256k1_uint128 t = (secp256k1_uint128)((a->d[0] >> 1) | (a->d[1] << 63));
    t += (SECP256K1_N_H_0 + 1) & mask;
    r->d[0] = (uint64_t)t; t >>= 64;
    t += (a->d[1] >> 1) | (a->d[2] << 63);
    t += SECP256K1_N_H_1 & mask;
    r->d[1] = (uint64_t)t; t >>= 64;
    t += (a->d[2] >> 1) | (a->d[3] << 63);
    t += SECP256K1_N_H_2 & mask;
    r->d[2] = (uint64_t)t; t >>= 64;
    r->d[3] = (uint64_t)t + (a->d[3] >> 1) + (SECP256K1_N_H_3 & mask);
}

// Returns 1 when a > (n - 1) / 2. For nonzero a, exactly one of a and n - a is high.
static inline int secp256k1_scalar_is_high(const secp256k1_scalar* a)
{
    uint64_t yes = 0, no = 0;
    no |= (uint64_t)(a->d[3] < SECP256K1_N_H_3);
    yes |= (uint64_t)(a->d[3] > SECP256K1_N_H_3) & ~no;
    no |= (uint64_t)(a->d[2] != SECP256K1_N_H_2) & ~yes;
    no |= (uint64_t)(a->d[1] < SECP256K1_N_H_1) & ~yes;
    yes |= (uint64_t)(a->d[1] > SECP256K1_N_H_1) & ~no;
    yes |= (uint64_t)(a->d[0] > SECP256K1_N_H_0) & ~no;
    return (int)(yes & 1);
}

// flag must be 0 or 1: a flag of 2 would make a mask of 1 and mix bits of r and a.
static inline void secp256k1_scalar_cmov(secp256k1_scalar* r, const secp256k1_scalar* a, int flag)
{
    secp256k1_words_cmov(r->d, a->d, 4, flag);
}

// Splits k so that k = r1 + 2^128 * r2, both halves below 2^128. r1 must not be k, because its
// upper words are zeroed before k's are read.
static inline void secp256k1_scalar_split_128(secp256k1_scalar* r1, secp256k1_scalar* r2, const secp256k1_scalar* k)
{
    r1->d[0] = k->d[0];
    r1->d[1] = k->d[1];
    r1->d[2] = 0;
    r1->d[3] = 0;
    r2->d[0] = k->d[2];
    r2->d[1] = k->d[3];
    r2->d[2] = 0;
    r2->d[3] = 0;
}

// count bits from offset, which may straddle two words; the position is public.
static inline unsigned int secp256k1_scalar_get_bits_var(const secp256k1_scalar* a, unsigned int offset,
                                                         unsigned int count)
{
    VERIFY_CHECK(count >= 1 && count < 32 && offset + count <= 256);
    const unsigned int w = offset >> 6, s = offset & 63;
    uint64_t v = a->d[w] >> s;
    // Offset 60 with count 8 takes four bits from d[0] and four from d[1]. The condition also
    // avoids an undefined shift by 64 when s is 0, and a read past d[3] for the topmost bits.
    if (s + count > 64) v |= a->d[w + 1] << (64 - s);
    return (unsigned int)(v & ((((uint64_t)1) << count) - 1));
}

// r = round(a * b / 2^shift), for shift >= 256; variable time in shift only.
void secp256k1_scalar_mul_shift_var(secp256k1_scalar* r, const secp256k1_scalar* a, const secp256k1_scalar* b,
                                    unsigned int shift);

#endif
