#include <secp256k1/field.h>

void secp256k1_fe_normalize_var(secp256k1_fe* r)
{
    secp256k1_fe_verify(r);
    uint64_t t0 = r->n[0], t1 = r->n[1], t2 = r->n[2], t3 = r->n[3], t4 = r->n[4];
    uint64_t m, x = t4 >> 48;
    t4 &= SECP256K1_FE_M48;
    t0 += x * 0x1000003D1ULL;
    t1 += (t0 >> 52); t0 &= SECP256K1_FE_M52;
    t2 += (t1 >> 52); t1 &= SECP256K1_FE_M52; m = t1;
    t3 += (t2 >> 52); t2 &= SECP256K1_FE_M52; m &= t2;
    t4 += (t3 >> 52); t3 &= SECP256K1_FE_M52; m &= t3;
    x = (t4 >> 48) | ((uint64_t)(t4 == SECP256K1_FE_M48) & (uint64_t)(m == SECP256K1_FE_M52) &
                      (uint64_t)(t0 >= 0xFFFFEFFFFFC2FULL));
    if (x) {
        t0 += 0x1000003D1ULL;
        t1 += (t0 >> 52); t0 &= SECP256K1_FE_M52;
        t2 += (t1 >> 52); t1 &= SECP256K1_FE_M52;
        t3 += (t2 >> 52); t2 &= SECP256K1_FE_M52;
        t4 += (t3 >> 52); t3 &= SECP256K1_FE_M52;
        t4 &= SECP256K1_FE_M48;
    }
    r->n[0] = t0; r->n[1] = t1; r->n[2] = t2; r->n[3] = t3; r->n[4] = t4;
    SECP256K1_FE_SET_MAG(r, 1, 1);
}

void secp256k1_fe_set_b32_mod(secp256k1_fe* r, const unsigned char* a)
{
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
