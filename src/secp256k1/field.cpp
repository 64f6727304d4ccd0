/*
 * Provides the variable-time full reduction, and the loader that splits 32 big-endian bytes into
 * five limbs without reducing them.
 */
#include <secp256k1/field.h>

void secp256k1_fe_normalize_var(secp256k1_fe* r)
{
    secp256k1_fe_verify(r);
    // x is 1 while the value is still p or more; the next step then subtracts p. Skipping that
    // step otherwise makes the timing depend on the value.
    const uint64_t x = secp256k1_fe_normalize_pass(r->n);
    if (x) secp256k1_fe_normalize_final(r->n, x);
    SECP256K1_FE_SET_MAG(r, 1, 1);
}

void secp256k1_fe_set_b32_mod(secp256k1_fe* r, const unsigned char* a)
{
    // Byte 25 straddles limbs 0 and 1, one nibble in each.
    r->n[0] = (uint64_t)a[31] | (uint64_t)a[30] << 8 | (uint64_t)a[29] << 16 | (uint64_t)a[28] << 24 |
              (uint64_t)a[27] << 32 | (uint64_t)a[26] << 40 | (uint64_t)(a[25] & 0xF) << 48;
    r->n[1] = (uint64_t)((a[25] >> 4) & 0xF) | (uint64_t)a[24] << 4 | (uint64_t)a[23] << 12 |
              (uint64_t)a[22] << 20 | (uint64_t)a[21] << 28 | (uint64_t)a[20] << 36 | (uint64_t)a[19] << 44;
    r->n[2] = (uint64_t)a[18] | (uint64_t)a[17] << 8 | (uint64_t)a[16] << 16 | (uint64_t)a[15] << 24 |
              (uint64_t)a[14] << 32 | (uint64_t)a[13] << 40 | (uint64_t)(a[12] & 0xF) << 48;
    r->n[3] = (uint64_t)((a[12] >> 4) & 0xF) | (uint64_t)a[11] << 4 | (uint64_t)a[10] << 12 |
              (uint64_t)a[9] << 20 | (uint64_t)a[8] << 28 | (uint64_t)a[7] << 36 | (uint64_t)a[6] << 44;
    r->n[4] = (uint64_t)a[5] | (uint64_t)a[4] << 8 | (uint64_t)a[3] << 16 | (uint64_t)a[2] << 24 |
              (uint64_t)a[1] << 32 | (uint64_t)a[0] << 40;
    SECP256K1_FE_SET_MAG(r, 1, 0);
}
