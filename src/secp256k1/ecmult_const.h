// Constant-time q*A for a secret scalar and a point that is not the generator,
// and the x-only form used by the key exchange.
#ifndef VK_SECP256K1_ECMULT_CONST_H
#define VK_SECP256K1_ECMULT_CONST_H

#include <secp256k1/group.h>
#include <secp256k1/scalar.h>

#define ECMULT_CONST_GROUP_SIZE 5
#define ECMULT_CONST_TABLE_SIZE (1 << (ECMULT_CONST_GROUP_SIZE - 1))
#define ECMULT_CONST_GROUPS 26
#define ECMULT_CONST_BITS (ECMULT_CONST_GROUPS * ECMULT_CONST_GROUP_SIZE)

void secp256k1_ecmult_const(secp256k1_gej* r, const secp256k1_ge* a, const secp256k1_scalar* q);
void secp256k1_ecmult_const_xonly(secp256k1_fe* r, const secp256k1_fe* n, const secp256k1_fe* d,
                                  const secp256k1_scalar* q);

// r = (2b - 31) * A from the 16 odd multiples 1A..31A, reading every entry.
static inline void secp256k1_ecmult_const_table_get_ge(secp256k1_ge* r, const secp256k1_ge* pre, unsigned int b)
{
    secp256k1_fe neg_y;
    volatile unsigned int negative = ((b >> 4) & 1) ^ 1;
    const unsigned int index = ((unsigned int)(-negative) ^ b) & (ECMULT_CONST_TABLE_SIZE - 1);
    r->x = pre[0].x;
    r->y = pre[0].y;
    for (unsigned int m = 1; m < ECMULT_CONST_TABLE_SIZE; m++) {
        secp256k1_fe_cmov(&r->x, &pre[m].x, m == index);
        secp256k1_fe_cmov(&r->y, &pre[m].y, m == index);
    }
    r->infinity = 0;
    secp256k1_fe_negate(&neg_y, &r->y, 1);
    secp256k1_fe_cmov(&r->y, &neg_y, (int)negative);
}

#endif
