/*
 * Computes na*A + ng*G by running up to four digit strings through one shared series of doublings.
 * na is split into two short scalars for A and lambda*A, ng into its low and high 128 bits for G
 * and 2^128*G, and each part is recoded into sparse, odd, signed digits. Multiples of A are built
 * on each call over one common denominator Z, while those of G come from constant tables. The loop
 * works in coordinates scaled by Z, and the last step multiplies Z back in.
 */
#include <secp256k1/ecmult.h>

#include <algorithm>

// Finds short r1 and r2 with r1 + r2*lambda = k mod n. c1 and c2 are rounded products k*g / 2^384,
// which avoids a division. Since r1 is computed as k - r2*lambda, the identity holds whatever c1
// and c2 are; they only decide how short the parts get. A negative part appears as n minus its
// magnitude.
void secp256k1_scalar_split_lambda(secp256k1_scalar* r1, secp256k1_scalar* r2, const secp256k1_scalar* k)
{
    static const secp256k1_scalar minus_b1 = SECP256K1_SCALAR_CONST(
        0x00000000UL, 0x00000000UL, 0x00000000UL, 0x00000000UL, 0xE4437ED6UL, 0x010E8828UL, 0x6F547FA9UL, 0x0ABFE4C3UL);
    static const secp256k1_scalar minus_b2 = SECP256K1_SCALAR_CONST(
        0xFFFFFFFFUL, 0xFFFFFFFFUL, 0xFFFFFFFFUL, 0xFFFFFFFEUL, 0x8A280AC5UL, 0x0774346DUL, 0xD765CDA8UL, 0x3DB1562CUL);
    static const secp256k1_scalar g1 = SECP256K1_SCALAR_CONST(
        0x3086D221UL, 0xA7D46BCDUL, 0xE86C90E4UL, 0x9284EB15UL, 0x3DAA8A14UL, 0x71E8CA7FUL, 0xE893209AUL, 0x45DBB031UL);
    static const secp256k1_scalar g2 = SECP256K1_SCALAR_CONST(
        0xE4437ED6UL, 0x010E8828UL, 0x6F547FA9UL, 0x0ABFE4C4UL, 0x221208ACUL, 0x9DF506C6UL, 0x1571B4AEUL, 0x8AC47F71UL);
    secp256k1_scalar c1, c2;
    // k is read again after both outputs have been written, so it must not alias either.
    VERIFY_CHECK(r1 != k && r2 != k && r1 != r2);
    secp256k1_scalar_mul_shift_var(&c1, k, &g1, 384);
    secp256k1_scalar_mul_shift_var(&c2, k, &g2, 384);
    secp256k1_scalar_mul(&c1, &c1, &minus_b1);
    secp256k1_scalar_mul(&c2, &c2, &minus_b2);
    secp256k1_scalar_add(r2, &c1, &c2);
    secp256k1_scalar_mul(r1, r2, &secp256k1_const_lambda);
    secp256k1_scalar_negate(r1, r1);
    secp256k1_scalar_add(r1, r1, k);
}

// Recodes a so that the sum of wnaf[i]*2^i equals a, each nonzero digit being odd and below
// 2^(w-1) in magnitude. Returns one more than the highest nonzero position, or 0 for zero. With w
// = 5, 27 is read as 27 - 32 = -5 at position 0 with a carry, which becomes 1 at position 5: 32 -
// 5 = 27, and the result is 6.
int secp256k1_ecmult_wnaf(int* wnaf, const secp256k1_scalar* a, int w)
{
    secp256k1_scalar s;
    int last_set_bit = -1, bit = 0, sign = 1, carry = 0;
    VERIFY_CHECK(w >= 2 && w <= 31);
    std::memset(wnaf, 0, WNAF_SIZE * sizeof(wnaf[0]));
    s = *a;
    // A scalar with the top bit set stands for a negative number: its short negation is recoded
    // and every digit gets the opposite sign.
    if (secp256k1_scalar_get_bits_var(&s, 255, 1)) {
        secp256k1_scalar_negate(&s, &s);
        sign = -1;
    }
    while (bit < WNAF_SIZE) {
        // Bit plus carry is then 0 or 2, so the digit here is zero and the carry stays as it is.
        if (secp256k1_scalar_get_bits_var(&s, (unsigned int)bit, 1) == (unsigned int)carry) {
            bit++;
            continue;
        }
        int now = w;
        if (now > WNAF_SIZE - bit) now = WNAF_SIZE - bit;
        int word = (int)secp256k1_scalar_get_bits_var(&s, (unsigned int)bit, (unsigned int)now) + carry;
        carry = (word >> (w - 1)) & 1;
        word -= carry * (1 << w);
        wnaf[bit] = sign * word;
        last_set_bit = bit;
        bit += now;
    }
    VERIFY_CHECK(carry == 0);
    return last_set_bit + 1;
}

// Fills pre_a[i] with (2i+1)*a, each entry with its own z. zr[i] holds the ratio of that z to the
// previous one, which secp256k1_ge_table_set_globalz uses to bring all entries to the last z.
void secp256k1_ecmult_odd_multiples_table(int n, secp256k1_ge* pre_a, secp256k1_fe* zr, secp256k1_fe* z,
                                          const secp256k1_gej* a)
{
    secp256k1_gej d, ai;
    secp256k1_ge d_ge;
    VERIFY_CHECK(!a->infinity && n >= 1);

    // 2a, which is affine in the representation scaled by its own z.
    secp256k1_gej_double_var(&d, a);
    // Taking 2a as affine moves the work to an isomorphic curve, where each step is a cheaper
    // mixed addition.
    secp256k1_ge_set_xy(&d_ge, &d.x, &d.y);
    secp256k1_ge_set_gej_zinv(&pre_a[0], a, &d.z);
    ai.x = pre_a[0].x;
    ai.y = pre_a[0].y;
    ai.z = a->z;
    ai.infinity = a->infinity;
    zr[0] = d.z;
    for (int i = 1; i < n; i++) {
        secp256k1_gej_add_ge_var(&ai, &ai, &d_ge, &zr[i]);
        secp256k1_ge_set_xy(&pre_a[i], &ai.x, &ai.y);
    }
    // Restores the factor d.z that was left out when 2a was treated as affine.
    secp256k1_fe_mul(z, &ai.z, &d.z);
}

// A zero na or an infinite a drops the A part, and a null ng drops the G part; with both gone the
// result is infinity.
void secp256k1_ecmult(secp256k1_gej* r, const secp256k1_gej* a, const secp256k1_scalar* na,
                      const secp256k1_scalar* ng)
{
    secp256k1_fe aux[ECMULT_TABLE_SIZE(WINDOW_A)];
    secp256k1_ge pre_a[ECMULT_TABLE_SIZE(WINDOW_A)];
    secp256k1_fe Z;
    int wnaf_na_1[WNAF_SIZE], wnaf_na_lam[WNAF_SIZE], wnaf_ng_1[WNAF_SIZE], wnaf_ng_128[WNAF_SIZE];
    int len1 = 0, len2 = 0, len3 = 0, len4 = 0, bits;
    bool a_part = false;

    // Stays 1 without an A part, so the additions of G and the final scaling still hold.
    secp256k1_fe_set_int(&Z, 1);
    if (!secp256k1_scalar_is_zero(na) && !a->infinity) {
        secp256k1_scalar na_1, na_lam;
        // Copied before r is written: r may be a.
        const secp256k1_gej a_copy = *a;
        secp256k1_scalar_split_lambda(&na_1, &na_lam, na);
        len1 = secp256k1_ecmult_wnaf(wnaf_na_1, &na_1, WINDOW_A);
        len2 = secp256k1_ecmult_wnaf(wnaf_na_lam, &na_lam, WINDOW_A);
        secp256k1_ecmult_odd_multiples_table(ECMULT_TABLE_SIZE(WINDOW_A), pre_a, aux, &Z, &a_copy);
        secp256k1_ge_table_set_globalz(ECMULT_TABLE_SIZE(WINDOW_A), pre_a, aux);
        // Multiplying by lambda maps (x, y) to (beta*x, y), so the second table needs only new x
        // values. aux can be reused because its z ratios are spent.
        for (int i = 0; i < ECMULT_TABLE_SIZE(WINDOW_A); i++) secp256k1_fe_mul(&aux[i], &pre_a[i].x, &secp256k1_const_beta);
        a_part = true;
    }
    bits = std::max(len1, len2);
    if (ng) {
        secp256k1_scalar ng_1, ng_128;
        secp256k1_scalar_split_128(&ng_1, &ng_128, ng);
        len3 = secp256k1_ecmult_wnaf(wnaf_ng_1, &ng_1, WINDOW_G);
        len4 = secp256k1_ecmult_wnaf(wnaf_ng_128, &ng_128, WINDOW_G);
        bits = std::max({bits, len3, len4});
    }

    secp256k1_gej_set_infinity(r);
    for (int i = bits - 1; i >= 0; i--) {
        secp256k1_ge tmpa;
        int n;
        secp256k1_gej_double_var(r, r);
        if (a_part) {
            if (i < len1 && (n = wnaf_na_1[i])) {
                secp256k1_ecmult_table_get_ge(&tmpa, pre_a, n);
                secp256k1_gej_add_ge_var(r, r, &tmpa, NULL);
            }
            if (i < len2 && (n = wnaf_na_lam[i])) {
                secp256k1_ecmult_table_get_ge_lambda(&tmpa, pre_a, aux, n);
                secp256k1_gej_add_ge_var(r, r, &tmpa, NULL);
            }
        }
        if (i < len3 && (n = wnaf_ng_1[i])) {
            secp256k1_ecmult_table_get_ge_storage(&tmpa, secp256k1_pre_g, n);
            // Table points of G are truly affine while r is scaled by Z, so Z has to enter the
            // addition; entries of A already share that scale.
            secp256k1_gej_add_zinv_var(r, r, &tmpa, &Z);
        }
        if (i < len4 && (n = wnaf_ng_128[i])) {
            secp256k1_ecmult_table_get_ge_storage(&tmpa, secp256k1_pre_g_128, n);
            secp256k1_gej_add_zinv_var(r, r, &tmpa, &Z);
        }
    }
    if (!r->infinity) secp256k1_fe_mul(&r->z, &r->z, &Z);
}
