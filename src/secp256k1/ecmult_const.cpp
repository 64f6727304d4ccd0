/*
 * Recodes the scalar into two halves of 26 odd signed digits. Both are walked from the top down,
 * sharing the doublings and adding one table entry per digit. The x-only form turns the fraction
 * n/d into a point on a scaled curve, runs the same routine there and undoes the scaling with one
 * inversion, so y needs no square root.
 */
#include <secp256k1/ecmult.h>
#include <secp256k1/ecmult_const.h>

// (2^129 - 1) * (1 + lambda) mod n: removes the offset that makes every signed digit nonzero.
static const secp256k1_scalar secp256k1_ecmult_const_K = SECP256K1_SCALAR_CONST(
    0xa4e88a7dUL, 0xcb13034eUL, 0xc2bdd6bfUL, 0x7c118d6bUL, 0x589ae848UL, 0x26ba29e4UL, 0xb5c2c1dcUL, 0xde9798d9UL);

void secp256k1_ecmult_const(secp256k1_gej* r, const secp256k1_ge* a, const secp256k1_scalar* q)
{
    static const secp256k1_scalar S_OFFSET = SECP256K1_SCALAR_CONST(0, 0, 0, 1, 0, 0, 0, 0);
    secp256k1_fe aux[ECMULT_CONST_TABLE_SIZE];
    secp256k1_ge pre_a[ECMULT_CONST_TABLE_SIZE];
    secp256k1_ge pre_a_lam[ECMULT_CONST_TABLE_SIZE];
    secp256k1_fe Zc;
    secp256k1_scalar s, v1, v2;
    VERIFY_CHECK(!a->infinity);

    // Digit b counts 2b - 31, so the 26 digits of a half v sum to 2v - (2^130 - 1). With v = s1 +
    // 2^128 that is 2*s1 - (2^129 - 1); over both halves the surplus is K, which leaves 2s - K =
    // q.
    secp256k1_scalar_add(&s, q, &secp256k1_ecmult_const_K);
    secp256k1_scalar_half(&s, &s);
    secp256k1_scalar_split_lambda(&v1, &v2, &s);
    // A split half may be negative mod n; 2^128 lifts it to a non-negative number within the 130
    // bits read below.
    secp256k1_scalar_add(&v1, &v1, &S_OFFSET);
    secp256k1_scalar_add(&v2, &v2, &S_OFFSET);

    // The tables depend only on the (public) point.
    secp256k1_gej_set_ge(r, a);
    secp256k1_ecmult_odd_multiples_table(ECMULT_CONST_TABLE_SIZE, pre_a, aux, &Zc, r);
    secp256k1_ge_table_set_globalz(ECMULT_CONST_TABLE_SIZE, pre_a, aux);
    for (int i = 0; i < ECMULT_CONST_TABLE_SIZE; i++) {
        secp256k1_fe_mul(&pre_a_lam[i].x, &pre_a[i].x, &secp256k1_const_beta);
        pre_a_lam[i].y = pre_a[i].y;
        pre_a_lam[i].infinity = 0;
    }

    for (int group = ECMULT_CONST_GROUPS - 1; group >= 0; --group) {
        secp256k1_ge t;
        const unsigned int pos = (unsigned int)group * ECMULT_CONST_GROUP_SIZE;
        const unsigned int bits1 = secp256k1_scalar_get_bits_var(&v1, pos, ECMULT_CONST_GROUP_SIZE);
        const unsigned int bits2 = secp256k1_scalar_get_bits_var(&v2, pos, ECMULT_CONST_GROUP_SIZE);
        secp256k1_ecmult_const_table_get_ge(&t, pre_a, bits1);
        if (group == ECMULT_CONST_GROUPS - 1) {
            secp256k1_gej_set_ge(r, &t);
        } else {
            for (int j = 0; j < ECMULT_CONST_GROUP_SIZE; ++j) secp256k1_gej_double(r, r);
            secp256k1_gej_add_ge(r, r, &t);
        }
        secp256k1_ecmult_const_table_get_ge(&t, pre_a_lam, bits2);
        secp256k1_gej_add_ge(r, r, &t);
    }
    // Table entries are affine only relative to the shared Zc, so the true z needs that factor.
    secp256k1_fe_mul(&r->z, &r->z, &Zc);

    secp256k1_memclear(&s, sizeof(s));
    secp256k1_memclear(&v1, sizeof(v1));
    secp256k1_memclear(&v2, sizeof(v2));
}

// d must be nonzero and n/d the x of a curve point. Normalize r before serializing it.
void secp256k1_ecmult_const_xonly(secp256k1_fe* r, const secp256k1_fe* n, const secp256k1_fe* d,
                                  const secp256k1_scalar* q)
{
    secp256k1_fe g, i;
    secp256k1_ge p;
    secp256k1_gej rj;

    // g = n^3 + 7*d^3; (n*g, g^2) is affine on the curve scaled by z0 with z0^2 = g*d.
    secp256k1_fe_sqr(&g, n);
    secp256k1_fe_mul(&g, &g, n);
    secp256k1_fe_sqr(&i, d);
    secp256k1_fe_mul_int(&i, 7);
    secp256k1_fe_mul(&i, &i, d);
    secp256k1_fe_add(&g, &i);
    secp256k1_fe_mul(&p.x, n, &g);
    secp256k1_fe_sqr(&p.y, &g);
    p.infinity = 0;

    secp256k1_ecmult_const(&rj, &p, q);

    // The real z of rj is rj.z * z0, so x = rj.x / (rj.z^2 * g * d).
    secp256k1_fe_sqr(&i, &rj.z);
    secp256k1_fe_mul(&i, &i, &g);
    secp256k1_fe_mul(&i, &i, d);
    secp256k1_fe_inv(&i, &i);
    secp256k1_fe_mul(r, &rj.x, &i);
}
