/*
 * Loads and multiplies scalars modulo the group order n, held as four 64-bit words, lowest first.
 * A product is built column by column into eight words; the reduction then folds the part above
 * 2^256 back in, using that 2^256 equals the much smaller N_C = 2^256 - n modulo n, until one
 * conditional subtraction is enough. The shifted product starts from the same eight words but
 * skips the reduction, as it needs the high bits of the plain integer.
 */
#include <secp256k1/scalar.h>

namespace {

// A 192-bit column accumulator (c0, c1, c2).
struct Acc {
    uint64_t c0 = 0, c1 = 0, c2 = 0;

    // (c0,c1,c2) += a * b
    inline void muladd(uint64_t a, uint64_t b)
    {
        const secp256k1_uint128 t = (secp256k1_uint128)a * b;
        const uint64_t tl = (uint64_t)t;
        uint64_t th = (uint64_t)(t >> 64);
        c0 += tl;
        // Can't overflow: the high word of a 64 by 64 bit product is at most 2^64 - 2, which
        // leaves room for the carry.
        th += (c0 < tl);
        c1 += th;
        c2 += (c1 < th);
    }
    // (c0,c1,c2) += a
    inline void sumadd(uint64_t a)
    {
        c0 += a;
        const uint64_t over = (c0 < a);
        c1 += over;
        c2 += (c1 < over);
    }
    // Takes the low word and shifts the accumulator down by 64 bits.
    inline uint64_t extract()
    {
        const uint64_t r = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
        return r;
    }
};

void mul_512(uint64_t l[8], const secp256k1_scalar* a, const secp256k1_scalar* b)
{
    Acc acc;
    for (int k = 0; k < 7; ++k) {
        for (int i = 0; i < 4; ++i) {
            const int j = k - i;
            if (j >= 0 && j < 4) acc.muladd(a->d[i], b->d[j]);
        }
        l[k] = acc.extract();
    }
    // The product is below 2^512, so what remains after seven columns fits one word.
    l[7] = acc.c0;
}

void reduce_512(secp256k1_scalar* r, const uint64_t* l)
{
    const uint64_t n0 = l[4], n1 = l[5], n2 = l[6], n3 = l[7];
    Acc acc;

    // 512 -> 385 bits: m = l[0..3] + l[4..7] * N_C.
    acc.c0 = l[0];
    acc.muladd(n0, SECP256K1_N_C_0);
    const uint64_t m0 = acc.extract();
    acc.sumadd(l[1]);
    acc.muladd(n1, SECP256K1_N_C_0);
    acc.muladd(n0, SECP256K1_N_C_1);
    const uint64_t m1 = acc.extract();
    acc.sumadd(l[2]);
    acc.muladd(n2, SECP256K1_N_C_0);
    acc.muladd(n1, SECP256K1_N_C_1);
    // N_C has a third word equal to 1, so n0 enters unmultiplied two columns above its first
    // product.
    acc.sumadd(n0);
    const uint64_t m2 = acc.extract();
    acc.sumadd(l[3]);
    acc.muladd(n3, SECP256K1_N_C_0);
    acc.muladd(n2, SECP256K1_N_C_1);
    acc.sumadd(n1);
    const uint64_t m3 = acc.extract();
    acc.muladd(n3, SECP256K1_N_C_1);
    acc.sumadd(n2);
    const uint64_t m4 = acc.extract();
    acc.sumadd(n3);
    const uint64_t m5 = acc.extract();
    const uint64_t m6 = acc.c0;
    VERIFY_CHECK(m6 <= 1);

    // 385 -> 258 bits: p = m[0..3] + m[4..6] * N_C.
    acc = Acc();
    acc.c0 = m0;
    acc.muladd(m4, SECP256K1_N_C_0);
    const uint64_t p0 = acc.extract();
    acc.sumadd(m1);
    acc.muladd(m5, SECP256K1_N_C_0);
    acc.muladd(m4, SECP256K1_N_C_1);
    const uint64_t p1 = acc.extract();
    acc.sumadd(m2);
    acc.muladd(m6, SECP256K1_N_C_0);
    acc.muladd(m5, SECP256K1_N_C_1);
    acc.sumadd(m4);
    const uint64_t p2 = acc.extract();
    acc.sumadd(m3);
    acc.muladd(m6, SECP256K1_N_C_1);
    acc.sumadd(m5);
    const uint64_t p3 = acc.extract();
    // m6 times the third word of N_C, which is 1, lands in this column.
    const uint64_t p4 = acc.c0 + m6;
    VERIFY_CHECK(p4 <= 2);

    // 258 -> 256 bits: r = p[0..3] + p4 * N_C.
    secp256k1_uint128 c = (secp256k1_uint128)p0 + (secp256k1_uint128)SECP256K1_N_C_0 * p4;
    r->d[0] = (uint64_t)c; c >>= 64;
    c += (secp256k1_uint128)p1 + (secp256k1_uint128)SECP256K1_N_C_1 * p4;
    r->d[1] = (uint64_t)c; c >>= 64;
    c += (secp256k1_uint128)p2 + (secp256k1_uint128)p4;
    r->d[2] = (uint64_t)c; c >>= 64;
    c += (secp256k1_uint128)p3;
    r->d[3] = (uint64_t)c; c >>= 64;

    // A carry out of the top word leaves r tiny, so it can't coincide with r being n or more. The
    // sum is 0 or 1, and n is subtracted at most once.
    secp256k1_scalar_reduce(r, (unsigned int)c + (unsigned int)secp256k1_scalar_check_overflow(r));
}

} // namespace

void secp256k1_scalar_set_b32(secp256k1_scalar* r, const unsigned char* b32, int* overflow)
{
    // The input is big-endian, so its last 8 bytes form the lowest word.
    r->d[0] = secp256k1_read_be64(b32 + 24);
    r->d[1] = secp256k1_read_be64(b32 + 16);
    r->d[2] = secp256k1_read_be64(b32 + 8);
    r->d[3] = secp256k1_read_be64(b32);
    // Any 256-bit value is below 2*n, so one subtraction is enough.
    const int over = secp256k1_scalar_reduce(r, (unsigned int)secp256k1_scalar_check_overflow(r));
    if (overflow) *overflow = over;
}

void secp256k1_scalar_mul(secp256k1_scalar* r, const secp256k1_scalar* a, const secp256k1_scalar* b)
{
    uint64_t l[8];
    // The full product is in l before r is written, so r may be the same object as a or b.
    mul_512(l, a, b);
    reduce_512(r, l);
}

void secp256k1_scalar_mul_shift_var(secp256k1_scalar* r, const secp256k1_scalar* a, const secp256k1_scalar* b,
                                    unsigned int shift)
{
    VERIFY_CHECK(shift >= 256);
    uint64_t l[8];
    mul_512(l, a, b);
    const unsigned int shiftlimbs = shift >> 6, shiftlow = shift & 63, shifthigh = 64 - shiftlow;
    // The shiftlow test avoids a shift by 64, which is undefined, and the bounds on shift keep the
    // index inside l. With shift 384, d[0] is l[6], d[1] is l[7] and the other two words are 0.
    r->d[0] = shift < 512 ? (l[0 + shiftlimbs] >> shiftlow | (shift < 448 && shiftlow ? (l[1 + shiftlimbs] << shifthigh) : 0)) : 0;
    r->d[1] = shift < 448 ? (l[1 + shiftlimbs] >> shiftlow | (shift < 384 && shiftlow ? (l[2 + shiftlimbs] << shifthigh) : 0)) : 0;
    r->d[2] = shift < 384 ? (l[2 + shiftlimbs] >> shiftlow | (shift < 320 && shiftlow ? (l[3 + shiftlimbs] << shifthigh) : 0)) : 0;
    r->d[3] = shift < 320 ? (l[3 + shiftlimbs] >> shiftlow) : 0;
    // Round to nearest: add the bit just below the cut.
    const unsigned int rb = shift - 1;
    // With shift 384 this is bit 63 of l[5]. Adding it can ripple upward, hence the carry chain
    // below.
    const uint64_t round = (l[rb >> 6] >> (rb & 63)) & 1;
    secp256k1_uint128 t = (secp256k1_uint128)r->d[0] + round;
    r->d[0] = (uint64_t)t; t >>= 64;
    t += r->d[1]; r->d[1] = (uint64_t)t; t >>= 64;
    t += r->d[2]; r->d[2] = (uint64_t)t; t >>= 64;
    r->d[3] += (uint64_t)t;
}
