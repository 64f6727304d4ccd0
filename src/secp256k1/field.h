// Arithmetic modulo p = 2^256 - 2^32 - 977 on five 52-bit limbs with lazy
// carrying. Values carry an implicit magnitude (how far the limbs may exceed
// 52/48 bits); callers keep the bounds by construction. The checking build
// (VK_SECP256K1_VERIFY) stores the magnitude and a normalized flag beside the
// limbs and asserts every bound; release builds store the limbs alone.
#ifndef VK_SECP256K1_FIELD_H
#define VK_SECP256K1_FIELD_H

#include <secp256k1/util.h>

// The value is the sum of n[i] * 2^(52*i). Four limbs of 52 bits and a top one of 48 make 256, and
// the spare high bits of each word hold carries not yet passed on.
typedef struct {
    uint64_t n[5];
#ifdef VK_SECP256K1_VERIFY
    int magnitude;
    int normalized;
#endif
} secp256k1_fe;

// Four full 64-bit words, least significant first. They have no spare bits, so a value is
// normalized before it is packed.
typedef struct {
    uint64_t n[4];
} secp256k1_fe_storage;

#define SECP256K1_FE_M52 0xFFFFFFFFFFFFFULL
#define SECP256K1_FE_M48 0xFFFFFFFFFFFFULL

// Limbs from eight 32-bit words, most significant first.
#define SECP256K1_FE_CONST_INNER(d7, d6, d5, d4, d3, d2, d1, d0)                                   \
    {                                                                                             \
        (d0) | (((uint64_t)(d1) & 0xFFFFFULL) << 32),                                             \
            ((uint64_t)(d1) >> 20) | (((uint64_t)(d2)) << 12) | (((uint64_t)(d3) & 0xFFULL) << 44), \
            ((uint64_t)(d3) >> 8) | (((uint64_t)(d4) & 0xFFFFFFFULL) << 24),                      \
            ((uint64_t)(d4) >> 28) | (((uint64_t)(d5)) << 4) | (((uint64_t)(d6) & 0xFFFFULL) << 36), \
            ((uint64_t)(d6) >> 16) | (((uint64_t)(d7)) << 16)                                     \
    }
#ifdef VK_SECP256K1_VERIFY
// Presets magnitude and normalized flag to 1 and reduces nothing, so the eight words must spell a
// number below p.
#define SECP256K1_FE_CONST(d7, d6, d5, d4, d3, d2, d1, d0) \
    {SECP256K1_FE_CONST_INNER((d7), (d6), (d5), (d4), (d3), (d2), (d1), (d0)), 1, 1}
#else
#define SECP256K1_FE_CONST(d7, d6, d5, d4, d3, d2, d1, d0) \
    {SECP256K1_FE_CONST_INNER((d7), (d6), (d5), (d4), (d3), (d2), (d1), (d0))}
#endif
#define SECP256K1_FE_STORAGE_CONST(d7, d6, d5, d4, d3, d2, d1, d0)                                 \
    {                                                                                             \
        {                                                                                         \
            (d0) | (((uint64_t)(d1)) << 32), (d2) | (((uint64_t)(d3)) << 32),                     \
                (d4) | (((uint64_t)(d5)) << 32), (d6) | (((uint64_t)(d7)) << 32)                  \
        }                                                                                         \
    }

static const secp256k1_fe secp256k1_fe_one = SECP256K1_FE_CONST(0, 0, 0, 0, 0, 0, 0, 1);

#ifdef VK_SECP256K1_VERIFY
// Magnitude m allows each limb up to 2*m times its full mask, a normalized value just one mask. At
// the cap of 32 a limb stays below 2^58, well inside its word.
static inline void secp256k1_fe_verify(const secp256k1_fe* a)
{
    const uint64_t* d = a->n;
    const int m = a->normalized ? 1 : 2 * a->magnitude;
    VERIFY_CHECK(a->magnitude >= 0 && a->magnitude <= 32);
    VERIFY_CHECK(d[0] <= SECP256K1_FE_M52 * (uint64_t)m);
    VERIFY_CHECK(d[1] <= SECP256K1_FE_M52 * (uint64_t)m);
    VERIFY_CHECK(d[2] <= SECP256K1_FE_M52 * (uint64_t)m);
    VERIFY_CHECK(d[3] <= SECP256K1_FE_M52 * (uint64_t)m);
    VERIFY_CHECK(d[4] <= SECP256K1_FE_M48 * (uint64_t)m);
    if (a->normalized) {
        VERIFY_CHECK(a->magnitude <= 1);
        // With the upper four limbs full, limb 0 alone decides whether the value is below p, whose
        // lowest limb is 0xFFFFEFFFFFC2F.
        if (d[4] == SECP256K1_FE_M48 && (d[3] & d[2] & d[1]) == SECP256K1_FE_M52) {
            VERIFY_CHECK(d[0] < 0xFFFFEFFFFFC2FULL);
        }
    }
}
static inline void secp256k1_fe_verify_magnitude(const secp256k1_fe* a, int m)
{
    VERIFY_CHECK(a->magnitude <= m);
}
#define SECP256K1_FE_SET_MAG(r, m, norm) \
    do {                                 \
        (r)->magnitude = (m);            \
        (r)->normalized = (norm);        \
        secp256k1_fe_verify(r);          \
    } while (0)
#else
static inline void secp256k1_fe_verify(const secp256k1_fe* a) { (void)a; }
static inline void secp256k1_fe_verify_magnitude(const secp256k1_fe* a, int m) { (void)a; (void)m; }
// Drops its arguments unexpanded, which is why secp256k1_fe_add can pass mag, a variable declared
// in the checking build alone.
#define SECP256K1_FE_SET_MAG(r, m, norm) \
    do {                                 \
    } while (0)
#endif

#ifdef VK_SECP256K1_VERIFY
#define SECP256K1_FE_REQUIRE_NORMALIZED(a) VERIFY_CHECK((a)->normalized)
#else
#define SECP256K1_FE_REQUIRE_NORMALIZED(a) \
    do {                                   \
    } while (0)
#endif

// Routines of their own (field.cpp); everything else below is expanded in place.
// The multiplication is a routine of its own too, defined here so that the
// compiler can inline it into the point formulas.
void secp256k1_fe_normalize_var(secp256k1_fe* r);
// Accepts any 32 bytes and leaves a number of p or more unreduced, so normalize before testing
// parity or comparing.
void secp256k1_fe_set_b32_mod(secp256k1_fe* r, const unsigned char* a);

// Steps shared by the normalizations: fold the bits at and above 2^256 into
// limb 0 and carry once; returns 1 when the value is still >= p.
static inline uint64_t secp256k1_fe_normalize_pass(uint64_t t[5])
{
    // x holds the bits from 2^256 up. Since 2^256 = 2^32 + 977 (mod p), each unit of x is worth
    // 0x1000003D1 and goes back in at limb 0.
    uint64_t m, x = t[4] >> 48;
    t[4] &= SECP256K1_FE_M48;
    t[0] += x * 0x1000003D1ULL;
    t[1] += (t[0] >> 52); t[0] &= SECP256K1_FE_M52;
    t[2] += (t[1] >> 52); t[1] &= SECP256K1_FE_M52; m = t[1];
    t[3] += (t[2] >> 52); t[2] &= SECP256K1_FE_M52; m &= t[2];
    t[4] += (t[3] >> 52); t[3] &= SECP256K1_FE_M52; m &= t[3];
    // The value is p or more if a carry reached bit 48 of the top limb, or if limbs 1 to 4 are
    // full and limb 0 is at least that of p. The top limb was masked before a small carry came in,
    // so its shift gives 0 or 1.
    return (t[4] >> 48) | ((uint64_t)(t[4] == SECP256K1_FE_M48) & (uint64_t)(m == SECP256K1_FE_M52) &
                           (uint64_t)(t[0] >= 0xFFFFEFFFFFC2FULL));
}

// Adds x * (2^256 - p), carries, and drops the 2^256 that this produced.
static inline void secp256k1_fe_normalize_final(uint64_t t[5], uint64_t x)
{
    // With x = 1 this turns v into v + 2^256 - p, and the mask on the top limb removes 2^256,
    // leaving v - p. With x = 0 the limbs are already carried and stay as they are.
    t[0] += x * 0x1000003D1ULL;
    t[1] += (t[0] >> 52); t[0] &= SECP256K1_FE_M52;
    t[2] += (t[1] >> 52); t[1] &= SECP256K1_FE_M52;
    t[3] += (t[2] >> 52); t[2] &= SECP256K1_FE_M52;
    t[4] += (t[3] >> 52); t[3] &= SECP256K1_FE_M52;
    t[4] &= SECP256K1_FE_M48;
}

static inline void secp256k1_fe_normalize(secp256k1_fe* r)
{
    secp256k1_fe_verify(r);
    // The final step runs whether or not it changes anything: constant time.
    secp256k1_fe_normalize_final(r->n, secp256k1_fe_normalize_pass(r->n));
    SECP256K1_FE_SET_MAG(r, 1, 1);
}

// Enough when the next step needs a small bound but not the canonical form, such as a negate with
// m = 1.
static inline void secp256k1_fe_normalize_weak(secp256k1_fe* r)
{
    secp256k1_fe_verify(r);
    // One pass only: magnitude 1, but the value may still be p or a little above.
    (void)secp256k1_fe_normalize_pass(r->n);
    SECP256K1_FE_SET_MAG(r, 1, 0);
}

// Tells whether the value is a multiple of p, leaving r unchanged. After one folding pass it is
// below 2p, so zero has two possible raw forms: z0 ORs the limbs to detect 0, z1 ANDs them to
// detect p.
static inline int secp256k1_fe_normalizes_to_zero(const secp256k1_fe* r)
{
    secp256k1_fe_verify(r);
    uint64_t t0 = r->n[0], t1 = r->n[1], t2 = r->n[2], t3 = r->n[3], t4 = r->n[4];
    uint64_t z0, z1, x = t4 >> 48;
    t4 &= SECP256K1_FE_M48;
    t0 += x * 0x1000003D1ULL;
    // The XOR constants turn the limbs of p into all ones: 0xFFFFEFFFFFC2F ^ 0x1000003D0 =
    // 0xFFFFFFFFFFFFF, and likewise for the top limb.
    t1 += (t0 >> 52); t0 &= SECP256K1_FE_M52; z0 = t0; z1 = t0 ^ 0x1000003D0ULL;
    t2 += (t1 >> 52); t1 &= SECP256K1_FE_M52; z0 |= t1; z1 &= t1;
    t3 += (t2 >> 52); t2 &= SECP256K1_FE_M52; z0 |= t2; z1 &= t2;
    t4 += (t3 >> 52); t3 &= SECP256K1_FE_M52; z0 |= t3; z1 &= t3;
    z0 |= t4; z1 &= t4 ^ 0xF000000000000ULL;
    return (int)((z0 == 0) | (z1 == SECP256K1_FE_M52));
}

static inline int secp256k1_fe_normalizes_to_zero_var(const secp256k1_fe* r)
{
    secp256k1_fe_verify(r);
    uint64_t t0 = r->n[0], t4 = r->n[4];
    uint64_t z0, z1, x = t4 >> 48;
    t0 += x * 0x1000003D1ULL;
    z0 = t0 & SECP256K1_FE_M52;
    z1 = z0 ^ 0x1000003D0ULL;
    // No carry enters limb 0 from below, so its low 52 bits are final after the fold. Unless they
    // match the lowest limb of 0 or of p the answer is no, and the middle limbs need not be
    // loaded. t0 itself stays unmasked, because its carry is still needed further down.
    if ((z0 != 0) & (z1 != SECP256K1_FE_M52)) return 0;
    uint64_t t1 = r->n[1], t2 = r->n[2], t3 = r->n[3];
    t4 &= SECP256K1_FE_M48;
    t1 += (t0 >> 52);
    t2 += (t1 >> 52); t1 &= SECP256K1_FE_M52; z0 |= t1; z1 &= t1;
    t3 += (t2 >> 52); t2 &= SECP256K1_FE_M52; z0 |= t2; z1 &= t2;
    t4 += (t3 >> 52); t3 &= SECP256K1_FE_M52; z0 |= t3; z1 &= t3;
    z0 |= t4; z1 &= t4 ^ 0xF000000000000ULL;
    return (int)((z0 == 0) | (z1 == SECP256K1_FE_M52));
}

static inline void secp256k1_fe_set_int(secp256k1_fe* r, int a)
{
    VERIFY_CHECK(a >= 0 && a <= 0x7FFF);
    r->n[0] = (uint64_t)a;
    r->n[1] = r->n[2] = r->n[3] = r->n[4] = 0;
    SECP256K1_FE_SET_MAG(r, 1, 1);
}

static inline void secp256k1_fe_clear(secp256k1_fe* r)
{
    secp256k1_memclear(r, sizeof(*r));
    SECP256K1_FE_SET_MAG(r, 0, 1);
}

// Needs the canonical form: p held as raw limbs is zero mod p, yet would be reported as nonzero.
static inline int secp256k1_fe_is_zero(const secp256k1_fe* a)
{
    secp256k1_fe_verify(a);
    SECP256K1_FE_REQUIRE_NORMALIZED(a);
    return (int)((a->n[0] | a->n[1] | a->n[2] | a->n[3] | a->n[4]) == 0);
}

// p is odd, so adding it flips the low bit: 1 is odd, but the same element held as p + 1 looks
// even. Hence the normalized input.
static inline int secp256k1_fe_is_odd(const secp256k1_fe* a)
{
    secp256k1_fe_verify(a);
    SECP256K1_FE_REQUIRE_NORMALIZED(a);
    return (int)(a->n[0] & 1);
}

// Stops at the first differing limb from the top, so it runs in variable time. Limb order matches
// numeric order because both inputs are normalized.
static inline int secp256k1_fe_cmp_var(const secp256k1_fe* a, const secp256k1_fe* b)
{
    secp256k1_fe_verify(a);
    secp256k1_fe_verify(b);
    SECP256K1_FE_REQUIRE_NORMALIZED(a);
    SECP256K1_FE_REQUIRE_NORMALIZED(b);
    for (int i = 4; i >= 0; i--) {
        if (a->n[i] > b->n[i]) return 1;
        if (a->n[i] < b->n[i]) return -1;
    }
    return 0;
}

// Returns 1 if the bytes encode a number below p. Otherwise it returns 0 and r keeps the unreduced
// number, so check the result before using r as canonical: the bytes of p - 1 give 1, those of p
// give 0.
static inline int secp256k1_fe_set_b32_limit(secp256k1_fe* r, const unsigned char* a)
{
    secp256k1_fe_set_b32_mod(r, a);
    const int over = (int)((r->n[4] == SECP256K1_FE_M48) & ((r->n[3] & r->n[2] & r->n[1]) == SECP256K1_FE_M52) &
                           (r->n[0] >= 0xFFFFEFFFFFC2FULL));
#ifdef VK_SECP256K1_VERIFY
    r->normalized = !over;
    secp256k1_fe_verify(r);
#endif
    return !over;
}

// Inverse of secp256k1_fe_set_b32_mod. Bytes 12 and 25 straddle two limbs, since 52 bits are six
// and a half bytes; a limb with excess bits would corrupt the neighbouring nibble there.
static inline void secp256k1_fe_get_b32(unsigned char* r, const secp256k1_fe* a)
{
    secp256k1_fe_verify(a);
    SECP256K1_FE_REQUIRE_NORMALIZED(a);
    const uint64_t n0 = a->n[0], n1 = a->n[1], n2 = a->n[2], n3 = a->n[3], n4 = a->n[4];
    r[0] = (unsigned char)(n4 >> 40); r[1] = (unsigned char)(n4 >> 32); r[2] = (unsigned char)(n4 >> 24);
    r[3] = (unsigned char)(n4 >> 16); r[4] = (unsigned char)(n4 >> 8); r[5] = (unsigned char)n4;
    r[6] = (unsigned char)(n3 >> 44); r[7] = (unsigned char)(n3 >> 36); r[8] = (unsigned char)(n3 >> 28);
    r[9] = (unsigned char)(n3 >> 20); r[10] = (unsigned char)(n3 >> 12); r[11] = (unsigned char)(n3 >> 4);
    r[12] = (unsigned char)(((n3 & 0xF) << 4) | (n2 >> 48));
    r[13] = (unsigned char)(n2 >> 40); r[14] = (unsigned char)(n2 >> 32); r[15] = (unsigned char)(n2 >> 24);
    r[16] = (unsigned char)(n2 >> 16); r[17] = (unsigned char)(n2 >> 8); r[18] = (unsigned char)n2;
    r[19] = (unsigned char)(n1 >> 44); r[20] = (unsigned char)(n1 >> 36); r[21] = (unsigned char)(n1 >> 28);
    r[22] = (unsigned char)(n1 >> 20); r[23] = (unsigned char)(n1 >> 12); r[24] = (unsigned char)(n1 >> 4);
    r[25] = (unsigned char)(((n1 & 0xF) << 4) | (n0 >> 48));
    r[26] = (unsigned char)(n0 >> 40); r[27] = (unsigned char)(n0 >> 32); r[28] = (unsigned char)(n0 >> 24);
    r[29] = (unsigned char)(n0 >> 16); r[30] = (unsigned char)(n0 >> 8); r[31] = (unsigned char)n0;
}

// r = -a for a of magnitude at most m; the result has magnitude m + 1.
static inline void secp256k1_fe_negate(secp256k1_fe* r, const secp256k1_fe* a, int m)
{
    secp256k1_fe_verify(a);
    VERIFY_CHECK(m >= 0 && m <= 31);
    secp256k1_fe_verify_magnitude(a, m);
    // Subtracts a from k*p, whose limbs are large enough that none borrows: those of a reach at
    // most 2*m masks, and k is 2*m + 2. For m = 1 this is 4p - a, so negating zero leaves 4p and
    // not raw zero. An m below the true magnitude could let a limb wrap around.
    const uint64_t k = 2 * ((uint64_t)m + 1);
    r->n[0] = 0xFFFFEFFFFFC2FULL * k - a->n[0];
    r->n[1] = 0xFFFFFFFFFFFFFULL * k - a->n[1];
    r->n[2] = 0xFFFFFFFFFFFFFULL * k - a->n[2];
    r->n[3] = 0xFFFFFFFFFFFFFULL * k - a->n[3];
    r->n[4] = 0x0FFFFFFFFFFFFULL * k - a->n[4];
    SECP256K1_FE_SET_MAG(r, m + 1, 0);
}

// Adds limb by limb and leaves the carries in the spare bits. The magnitudes add up too, and their
// sum may not pass 32.
static inline void secp256k1_fe_add(secp256k1_fe* r, const secp256k1_fe* a)
{
    secp256k1_fe_verify(r);
    secp256k1_fe_verify(a);
#ifdef VK_SECP256K1_VERIFY
    VERIFY_CHECK(r->magnitude + a->magnitude <= 32);
    const int mag = r->magnitude + a->magnitude;
#endif
    r->n[0] += a->n[0];
    r->n[1] += a->n[1];
    r->n[2] += a->n[2];
    r->n[3] += a->n[3];
    r->n[4] += a->n[4];
    SECP256K1_FE_SET_MAG(r, mag, 0);
}

static inline void secp256k1_fe_add_int(secp256k1_fe* r, int a)
{
    secp256k1_fe_verify(r);
    VERIFY_CHECK(a >= 0 && a <= 0x7FFF);
    VERIFY_CHECK(r->magnitude <= 31);
    r->n[0] += (uint64_t)a;
    SECP256K1_FE_SET_MAG(r, r->magnitude + 1, 0);
}

// Scales limbs and bound alike: magnitude 1 times 3 gives 3.
static inline void secp256k1_fe_mul_int(secp256k1_fe* r, int a)
{
    secp256k1_fe_verify(r);
    VERIFY_CHECK(a >= 0 && a <= 32);
    VERIFY_CHECK(r->magnitude * a <= 32);
    r->n[0] *= (uint64_t)a;
    r->n[1] *= (uint64_t)a;
    r->n[2] *= (uint64_t)a;
    r->n[3] *= (uint64_t)a;
    r->n[4] *= (uint64_t)a;
    SECP256K1_FE_SET_MAG(r, r->magnitude * a, 0);
}

// Schoolbook product by columns, column k having weight 2^(52*k). Since 2^260 = R (mod p), columns
// 5 to 8 fold onto columns 0 to 3 by a multiplication with R. Inputs of magnitude 8 have limbs
// below 2^56, so five products stay below 2^115 and leave room for carries in 128 bits.
static inline __attribute__((always_inline)) void secp256k1_fe_mul(secp256k1_fe* r, const secp256k1_fe* a, const secp256k1_fe* b)
{
    secp256k1_fe_verify(a);
    secp256k1_fe_verify(b);
    secp256k1_fe_verify_magnitude(a, 8);
    secp256k1_fe_verify_magnitude(b, 8);
    const uint64_t M = SECP256K1_FE_M52, R = 0x1000003D10ULL;
    // All ten input limbs are read before anything is written: r may alias a or b.
    const uint64_t a0 = a->n[0], a1 = a->n[1], a2 = a->n[2], a3 = a->n[3], a4 = a->n[4];
    const uint64_t b0 = b->n[0], b1 = b->n[1], b2 = b->n[2], b3 = b->n[3], b4 = b->n[4];
    secp256k1_uint128 c, d;
    uint64_t t3, t4, tx, u0;
    typedef secp256k1_uint128 u128;

    // Starts at column 3, with column 8 folded in, so that the top limb is known early and its
    // overflow past 2^256 can still go into limb 0.
    d = (u128)a0 * b3 + (u128)a1 * b2 + (u128)a2 * b1 + (u128)a3 * b0;
    c = (u128)a4 * b4;
    d += (u128)R * (uint64_t)c; c >>= 64;
    t3 = (uint64_t)d & M; d >>= 52;

    d += (u128)a0 * b4 + (u128)a1 * b3 + (u128)a2 * b2 + (u128)a3 * b1 + (u128)a4 * b0;
    // What is left of c lies 64 bits above column 8, one limb and 12 bits, so it enters column 4
    // with the factor R << 12.
    d += (u128)(R << 12) * (uint64_t)c;
    t4 = (uint64_t)d & M; d >>= 52;
    tx = t4 >> 48; t4 &= (M >> 4);

    c = (u128)a0 * b0;
    d += (u128)a1 * b4 + (u128)a2 * b3 + (u128)a3 * b2 + (u128)a4 * b1;
    u0 = (uint64_t)d & M; d >>= 52;
    // Column 5 has weight 2^260 and tx, the four bits cut from the top limb, 2^256. Joined, they
    // count units of 2^256, so the factor is R >> 4, which is 0x1000003D1.
    u0 = (u0 << 4) | tx;
    c += (u128)u0 * (R >> 4);
    const uint64_t r0 = (uint64_t)c & M; c >>= 52;

    c += (u128)a0 * b1 + (u128)a1 * b0;
    d += (u128)a2 * b4 + (u128)a3 * b3 + (u128)a4 * b2;
    c += (u128)((uint64_t)d & M) * R; d >>= 52;
    const uint64_t r1 = (uint64_t)c & M; c >>= 52;

    c += (u128)a0 * b2 + (u128)a1 * b1 + (u128)a2 * b0;
    d += (u128)a3 * b4 + (u128)a4 * b3;
    // Column 7 was the last to be added to d, so 64 bits go in at once and the rest joins column 3
    // with the factor R << 12.
    c += (u128)R * (uint64_t)d; d >>= 64;
    const uint64_t r2 = (uint64_t)c & M; c >>= 52;

    c += (u128)(R << 12) * (uint64_t)d + t3;
    const uint64_t r3 = (uint64_t)c & M; c >>= 52;
    // May slightly exceed 48 bits, so the result has magnitude 1 but is not normalized.
    const uint64_t r4 = (uint64_t)c + t4;

    r->n[0] = r0; r->n[1] = r1; r->n[2] = r2; r->n[3] = r3; r->n[4] = r4;
    SECP256K1_FE_SET_MAG(r, 1, 0);
}

// Runs the same columns as secp256k1_fe_mul but computes each cross product once with a doubled
// limb: a0*a3 + a3*a0 becomes (a0*2)*a3. The limbs of a are copied first, because r may be a and
// is written while later columns are still being summed.
static inline __attribute__((always_inline)) void secp256k1_fe_sqr(secp256k1_fe* r, const secp256k1_fe* a)
{
    secp256k1_fe_verify(a);
    secp256k1_fe_verify_magnitude(a, 8);
    const uint64_t M = SECP256K1_FE_M52, R = 0x1000003D10ULL;
    uint64_t a0 = a->n[0], a1 = a->n[1], a2 = a->n[2], a3 = a->n[3], a4 = a->n[4];
    secp256k1_uint128 c, d;
    uint64_t t3, t4, tx, u0;
    d = (secp256k1_uint128)(a0 * 2) * a3 + (secp256k1_uint128)(a1 * 2) * a2;
    c = (secp256k1_uint128)a4 * a4;
    d += (secp256k1_uint128)R * (uint64_t)c; c >>= 64;
    t3 = (uint64_t)d & M; d >>= 52;
    d += (secp256k1_uint128)(a0 * 2) * a4 + (secp256k1_uint128)(a1 * 2) * a3 + (secp256k1_uint128)a2 * a2;
    d += (secp256k1_uint128)(R << 12) * (uint64_t)c;
    t4 = (uint64_t)d & M; d >>= 52;
    tx = t4 >> 48; t4 &= (M >> 4);
    c = (secp256k1_uint128)a0 * a0;
    d += (secp256k1_uint128)(a1 * 2) * a4 + (secp256k1_uint128)(a2 * 2) * a3;
    u0 = (uint64_t)d & M; d >>= 52;
    u0 = (u0 << 4) | tx;
    c += (secp256k1_uint128)u0 * (R >> 4);
    r->n[0] = (uint64_t)c & M; c >>= 52;
    c += (secp256k1_uint128)(a0 * 2) * a1;
    d += (secp256k1_uint128)(a2 * 2) * a4 + (secp256k1_uint128)a3 * a3;
    c += (secp256k1_uint128)((uint64_t)d & M) * R; d >>= 52;
    r->n[1] = (uint64_t)c & M; c >>= 52;
    c += (secp256k1_uint128)(a0 * 2) * a2 + (secp256k1_uint128)a1 * a1;
    d += (secp256k1_uint128)(a3 * 2) * a4;
    c += (secp256k1_uint128)R * (uint64_t)d; d >>= 64;
    r->n[2] = (uint64_t)c & M; c >>= 52;
    c += (secp256k1_uint128)(R << 12) * (uint64_t)d + t3;
    r->n[3] = (uint64_t)c & M; c >>= 52;
    r->n[4] = (uint64_t)c + t4;
    SECP256K1_FE_SET_MAG(r, 1, 0);
}

// Divides by two modulo p. An odd value first gets p added, which makes it even without changing
// its class: 1 becomes (p + 1) / 2, and twice that is 1 again.
static inline void secp256k1_fe_half(secp256k1_fe* r)
{
    secp256k1_fe_verify(r);
    VERIFY_CHECK(r->magnitude < 32);
    uint64_t t0 = r->n[0], t1 = r->n[1], t2 = r->n[2], t3 = r->n[3], t4 = r->n[4];
    const uint64_t one = 1;
    // 52 ones for an odd t0 and 0 for an even one, so p is added or not without a branch.
    const uint64_t mask = (-(t0 & one)) >> 12;
    t0 += 0xFFFFEFFFFFC2FULL & mask;
    t1 += mask;
    t2 += mask;
    t3 += mask;
    t4 += mask >> 4;
    // The low bit of the next limb is worth 2^52 here and half of that after the shift, hence bit
    // 51.
    r->n[0] = (t0 >> 1) + ((t1 & one) << 51);
    r->n[1] = (t1 >> 1) + ((t2 & one) << 51);
    r->n[2] = (t2 >> 1) + ((t3 & one) << 51);
    r->n[3] = (t3 >> 1) + ((t4 & one) << 51);
    r->n[4] = (t4 >> 1);
    SECP256K1_FE_SET_MAG(r, (r->magnitude >> 1) + 1, 0);
}

static inline void secp256k1_fe_cmov(secp256k1_fe* r, const secp256k1_fe* a, int flag)
{
    secp256k1_fe_verify(a);
    secp256k1_fe_verify(r);
    // Written out limb by limb: a loop here gets vectorised with alias checks and runs slower.
    volatile int vflag = flag;
    // flag must be 0 or 1: 0 makes mask0 all ones and keeps r, 1 wraps it to 0 and takes a. The
    // volatile read keeps the compiler from tracking the value of flag and turning the masks into
    // a branch.
    const uint64_t mask0 = (uint64_t)vflag + ~((uint64_t)0);
    const uint64_t mask1 = ~mask0;
    r->n[0] = (r->n[0] & mask0) | (a->n[0] & mask1);
    r->n[1] = (r->n[1] & mask0) | (a->n[1] & mask1);
    r->n[2] = (r->n[2] & mask0) | (a->n[2] & mask1);
    r->n[3] = (r->n[3] & mask0) | (a->n[3] & mask1);
    r->n[4] = (r->n[4] & mask0) | (a->n[4] & mask1);
#ifdef VK_SECP256K1_VERIFY
    // The bound must hold whichever value was taken.
    SECP256K1_FE_SET_MAG(r, r->magnitude > a->magnitude ? r->magnitude : a->magnitude,
                         r->normalized & a->normalized);
#endif
}

static inline void secp256k1_fe_storage_cmov(secp256k1_fe_storage* r, const secp256k1_fe_storage* a, int flag)
{
    secp256k1_words_cmov(r->n, a->n, 4, flag);
}

// Word 0 takes 52 bits of limb 0 and 12 of limb 1, word 1 the other 40 and 24 of limb 2, and so
// on. A limb that is not normalized would spill into its neighbour's bits.
static inline void secp256k1_fe_to_storage(secp256k1_fe_storage* r, const secp256k1_fe* a)
{
    secp256k1_fe_verify(a);
    SECP256K1_FE_REQUIRE_NORMALIZED(a);
    r->n[0] = a->n[0] | a->n[1] << 52;
    r->n[1] = a->n[1] >> 12 | a->n[2] << 40;
    r->n[2] = a->n[2] >> 24 | a->n[3] << 28;
    r->n[3] = a->n[3] >> 36 | a->n[4] << 16;
}

// Marks the result normalized without reducing it, so the stored words must hold a value below p.
static inline void secp256k1_fe_from_storage(secp256k1_fe* r, const secp256k1_fe_storage* a)
{
    r->n[0] = a->n[0] & SECP256K1_FE_M52;
    r->n[1] = a->n[0] >> 52 | ((a->n[1] << 12) & SECP256K1_FE_M52);
    r->n[2] = a->n[1] >> 40 | ((a->n[2] << 24) & SECP256K1_FE_M52);
    r->n[3] = a->n[2] >> 28 | ((a->n[3] << 36) & SECP256K1_FE_M52);
    r->n[4] = a->n[3] >> 16;
    SECP256K1_FE_SET_MAG(r, 1, 1);
}

// a must have magnitude 1, b at most 30; constant time.
static inline int secp256k1_fe_equal(const secp256k1_fe* a, const secp256k1_fe* b)
{
    // Tests b - a for zero: -a has magnitude 2 and b adds up to 30, which just meets the cap of
    // 32. Neither input has to be normalized.
    secp256k1_fe na;
    secp256k1_fe_verify_magnitude(a, 1);
    secp256k1_fe_verify_magnitude(b, 30);
    secp256k1_fe_negate(&na, a, 1);
    secp256k1_fe_add(&na, b);
    return secp256k1_fe_normalizes_to_zero(&na);
}

#endif
