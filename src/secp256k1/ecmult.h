// Variable-time r = na*A + ng*G: endomorphism split of na, 128-bit split of ng,
// wNAF digits (width 5 for A, 15 for G) in one interleaved double-and-add loop.
// Public inputs only.
#ifndef VK_SECP256K1_ECMULT_H
#define VK_SECP256K1_ECMULT_H

#include <secp256k1/group.h>
#include <secp256k1/scalar.h>

// The A table is rebuilt on each call, so it stays at 8 entries; the constant G tables can afford
// 8192 and need fewer additions.
#define WINDOW_A 5
#define WINDOW_G 15
// Only odd positive multiples are stored, since negating a point is cheap: for w = 5 these are 1,
// 3, ... 15, which makes 8.
#define ECMULT_TABLE_SIZE(w) (1 << ((w) - 2))
// Room for 128-bit halves plus one position for a final carry.
#define WNAF_SIZE 129

// (2i+1)*G and (2i+1)*2^128*G for i < 8192; generated at build time.
extern const secp256k1_ge_storage secp256k1_pre_g[ECMULT_TABLE_SIZE(WINDOW_G)];
extern const secp256k1_ge_storage secp256k1_pre_g_128[ECMULT_TABLE_SIZE(WINDOW_G)];

// lambda*(x, y) equals (beta*x, y) on this curve, which makes the split of na pay off.
static const secp256k1_scalar secp256k1_const_lambda = SECP256K1_SCALAR_CONST(
    0x5363AD4CUL, 0xC05C30E0UL, 0xA5261C02UL, 0x8812645AUL, 0x122E22EAUL, 0x20816678UL, 0xDF02967CUL, 0x1B23BD72UL);

void secp256k1_scalar_split_lambda(secp256k1_scalar* r1, secp256k1_scalar* r2, const secp256k1_scalar* k);
int secp256k1_ecmult_wnaf(int* wnaf, const secp256k1_scalar* a, int w);
void secp256k1_ecmult_odd_multiples_table(int n, secp256k1_ge* pre_a, secp256k1_fe* zr, secp256k1_fe* z,
                                          const secp256k1_gej* a);
void secp256k1_ecmult(secp256k1_gej* r, const secp256k1_gej* a, const secp256k1_scalar* na,
                      const secp256k1_scalar* ng);

// Looks up n*A for an odd n. For n = -5 the index is (5 - 1) / 2 = 2, the entry 5*A, whose y is
// then negated.
static inline void secp256k1_ecmult_table_get_ge(secp256k1_ge* r, const secp256k1_ge* pre, int n)
{
    VERIFY_CHECK((n & 1) == 1);
    if (n > 0) {
        *r = pre[(n - 1) / 2];
    } else {
        *r = pre[(-n - 1) / 2];
        // The last argument promises that y has magnitude at most 1, so table entries must meet
        // that.
        secp256k1_fe_negate(&r->y, &r->y, 1);
    }
}

// x holds the beta multiples of the x values in pre, in the same order; y is shared.
static inline void secp256k1_ecmult_table_get_ge_lambda(secp256k1_ge* r, const secp256k1_ge* pre,
                                                        const secp256k1_fe* x, int n)
{
    VERIFY_CHECK((n & 1) == 1);
    if (n > 0) {
        secp256k1_ge_set_xy(r, &x[(n - 1) / 2], &pre[(n - 1) / 2].y);
    } else {
        secp256k1_ge_set_xy(r, &x[(-n - 1) / 2], &pre[(-n - 1) / 2].y);
        secp256k1_fe_negate(&r->y, &r->y, 1);
    }
}

// Entries are kept packed and expanded at each lookup, which keeps the large G tables smaller.
static inline void secp256k1_ecmult_table_get_ge_storage(secp256k1_ge* r, const secp256k1_ge_storage* pre, int n)
{
    VERIFY_CHECK((n & 1) == 1);
    if (n > 0) {
        secp256k1_ge_from_storage(r, &pre[(n - 1) / 2]);
    } else {
        secp256k1_ge_from_storage(r, &pre[(-n - 1) / 2]);
        secp256k1_fe_negate(&r->y, &r->y, 1);
    }
}

#endif
