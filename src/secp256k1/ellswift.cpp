// ElligatorSwift encoding and the x-only key exchange built on it. Decoding
// and encoding handle public data only; the secret key is touched only by
// constant-time code.
#include <secp256k1/context.h>
#include <secp256k1/eckey.h>
#include <secp256k1/ecmult_const.h>
#include <secp256k1/ecmult_gen.h>
#include <secp256k1/ellswift.h>
#include <secp256k1/modinv.h>

#include <cstring>

// The cube roots of unity and their successors: c1 = (c0 - 1)/2, c2 = (-c0 - 1)/2,
// c3 = (-c0 + 1)/2, c4 = (c0 + 1)/2 with c0 the even square root of -3.
static const secp256k1_fe secp256k1_ellswift_c1 = SECP256K1_FE_CONST(
    0x851695d4UL, 0x9a83f8efUL, 0x919bb861UL, 0x53cbcb16UL, 0x630fb68aUL, 0xed0a766aUL, 0x3ec693d6UL, 0x8e6afa40UL);
static const secp256k1_fe secp256k1_ellswift_c2 = SECP256K1_FE_CONST(
    0x7ae96a2bUL, 0x657c0710UL, 0x6e64479eUL, 0xac3434e9UL, 0x9cf04975UL, 0x12f58995UL, 0xc1396c28UL, 0x719501eeUL);
static const secp256k1_fe secp256k1_ellswift_c3 = SECP256K1_FE_CONST(
    0x7ae96a2bUL, 0x657c0710UL, 0x6e64479eUL, 0xac3434e9UL, 0x9cf04975UL, 0x12f58995UL, 0xc1396c28UL, 0x719501efUL);
static const secp256k1_fe secp256k1_ellswift_c4 = SECP256K1_FE_CONST(
    0x851695d4UL, 0x9a83f8efUL, 0x919bb861UL, 0x53cbcb16UL, 0x630fb68aUL, 0xed0a766aUL, 0x3ec693d6UL, 0x8e6afa41UL);

void secp256k1_ellswift_xswiftec_frac_var(secp256k1_fe* xn, secp256k1_fe* xd, const secp256k1_fe* u,
                                          const secp256k1_fe* t)
{
    secp256k1_fe u1 = *u, s, g, gs, n, d, l;
    if (secp256k1_fe_normalizes_to_zero_var(&u1)) u1 = secp256k1_fe_one;
    secp256k1_fe_sqr(&s, t);
    if (secp256k1_fe_normalizes_to_zero_var(t)) s = secp256k1_fe_one;
    secp256k1_fe_sqr(&l, &u1);        // u^2
    secp256k1_fe_mul(&g, &l, &u1);    // u^3
    secp256k1_fe_add_int(&g, SECP256K1_B);  // u^3 + 7
    gs = g;
    secp256k1_fe_add(&gs, &s);
    if (secp256k1_fe_normalizes_to_zero_var(&gs)) {
        // As if t were doubled: g + 4s = 3s when g = -s.
        secp256k1_fe_mul_int(&s, 4);
        gs = g;
        secp256k1_fe_add(&gs, &s);
    }
    // x3 = u - (g + s)^2 / (3 s u^2)
    secp256k1_fe_mul(&d, &s, &l);
    secp256k1_fe_mul_int(&d, 3);
    secp256k1_fe_sqr(&l, &gs);
    secp256k1_fe_negate(&l, &l, 1);
    secp256k1_fe_mul(&n, &d, &u1);
    secp256k1_fe_add(&n, &l);
    if (secp256k1_ge_x_frac_on_curve_var(&n, &d)) {
        *xn = n;
        *xd = d;
        return;
    }
    *xd = gs;
    // x2 = u (c1 s + c2 g) / (g + s)
    secp256k1_fe_mul(&l, &secp256k1_ellswift_c1, &s);
    secp256k1_fe_mul(&n, &secp256k1_ellswift_c2, &g);
    secp256k1_fe_add(&n, &l);
    secp256k1_fe_mul(&n, &n, &u1);
    if (secp256k1_ge_x_frac_on_curve_var(&n, &gs)) {
        *xn = n;
        return;
    }
    // x1 = -(x2 + u), on the curve whenever x3 and x2 are not.
    secp256k1_fe_mul(&l, &gs, &u1);
    secp256k1_fe_add(&n, &l);
    secp256k1_fe_negate(xn, &n, 2);
}

int secp256k1_ellswift_xswiftec_inv_var(secp256k1_fe* t, const secp256k1_fe* x_in, const secp256k1_fe* u_in, int c)
{
    secp256k1_fe x = *x_in, u = *u_in, g, v, s, m, r, q;
    secp256k1_fe_normalize_weak(&x);
    secp256k1_fe_normalize_weak(&u);
    secp256k1_fe_sqr(&g, &u);
    secp256k1_fe_mul(&g, &g, &u);
    secp256k1_fe_add_int(&g, SECP256K1_B);  // g = u^3 + 7
    secp256k1_fe_normalize_weak(&g);
    if (!(c & 2)) {
        // Inverting x1 or x2: refuse when -u - x is on the curve, as decoding would pick x3.
        m = x;
        secp256k1_fe_add(&m, &u);
        secp256k1_fe_negate(&m, &m, 2);  // -u - x
        if (secp256k1_ge_x_frac_on_curve_var(&m, &secp256k1_fe_one)) return 0;
        // s = -g / (u^2 + u x + x^2), which must be a square.
        secp256k1_fe_sqr(&s, &m);        // (u + x)^2 = u^2 + 2ux + x^2
        secp256k1_fe_mul(&q, &u, &x);
        secp256k1_fe_negate(&q, &q, 1);
        secp256k1_fe_add(&s, &q);        // u^2 + ux + x^2
        secp256k1_fe_mul(&q, &s, &g);
        secp256k1_fe_negate(&q, &q, 1);
        if (!secp256k1_fe_is_square_var(&q)) return 0;
        secp256k1_fe_inv_var(&s, &s);
        secp256k1_fe_mul(&s, &s, &g);
        secp256k1_fe_negate(&s, &s, 1);
        v = x;
    } else {
        // Inverting x3.
        secp256k1_fe_negate(&s, &u, 1);
        secp256k1_fe_add(&s, &x);        // s = x - u
        if (!secp256k1_fe_is_square_var(&s)) return 0;
        secp256k1_fe_sqr(&q, &u);
        secp256k1_fe_mul(&q, &q, &s);
        secp256k1_fe_mul_int(&q, 3);     // 3 u^2 s
        m = g;
        secp256k1_fe_mul_int(&m, 4);     // 4 g
        secp256k1_fe_add(&q, &m);
        secp256k1_fe_mul(&q, &q, &s);
        secp256k1_fe_negate(&q, &q, 1);  // -s (4 g + 3 u^2 s)
        if (!secp256k1_fe_sqrt(&r, &q)) return 0;
        if ((c & 1) && secp256k1_fe_normalizes_to_zero_var(&r)) return 0;
        if (secp256k1_fe_normalizes_to_zero_var(&s)) return 0;
        secp256k1_fe_inv_var(&v, &s);
        secp256k1_fe_mul(&v, &v, &r);
        secp256k1_fe_negate(&m, &u, 1);
        secp256k1_fe_add(&v, &m);
        secp256k1_fe_half(&v);           // (r/s - u)/2
    }
    secp256k1_fe w;
    const int square = secp256k1_fe_sqrt(&w, &s);
    VERIFY_CHECK(square);
    (void)square;
    if ((c & 5) == 0 || (c & 5) == 5) secp256k1_fe_negate(&w, &w, 1);
    secp256k1_fe_mul(&u, &u, (c & 1) ? &secp256k1_ellswift_c4 : &secp256k1_ellswift_c3);
    secp256k1_fe_add(&u, &v);
    secp256k1_fe_mul(t, &w, &u);
    return 1;
}

// SHA-256 of the hasher's message followed by cnt in little-endian order.
static void ellswift_prng(unsigned char* out32, const secp256k1_sha256* hasher, uint32_t cnt)
{
    secp256k1_sha256 hash = *hasher;
    const unsigned char buf4[4] = {(unsigned char)cnt, (unsigned char)(cnt >> 8), (unsigned char)(cnt >> 16),
                                   (unsigned char)(cnt >> 24)};
    secp256k1_sha256_write(&hash, buf4, 4);
    secp256k1_sha256_finalize(&hash, out32);
    // The draws choose among the encodings of a public key: they are public.
    secp256k1_declassify(out32, 32);
    secp256k1_sha256_clear(&hash);
}

static void ellswift_xelligatorswift_var(unsigned char* u32, secp256k1_fe* t, const secp256k1_fe* x,
                                         const secp256k1_sha256* hasher)
{
    unsigned char branch_hash[32];
    int branches_left = 0;
    uint32_t cnt = 0;
    for (;;) {
        secp256k1_fe u;
        // One draw gives 64 three-bit branches, taken from the last byte back, high nibble first.
        if (branches_left == 0) {
            ellswift_prng(branch_hash, hasher, cnt++);
            branches_left = 64;
        }
        --branches_left;
        const int branch = (branch_hash[branches_left >> 1] >> (4 * (branches_left & 1))) & 7;
        ellswift_prng(u32, hasher, cnt++);
        secp256k1_fe_set_b32_mod(&u, u32);
        if (secp256k1_ellswift_xswiftec_inv_var(t, x, &u, branch)) return;
    }
}

void secp256k1_ellswift_elligatorswift_var(unsigned char* u32, secp256k1_fe* t, const secp256k1_ge* p,
                                           const secp256k1_sha256* hasher)
{
    ellswift_xelligatorswift_var(u32, t, &p->x, hasher);
    secp256k1_fe_normalize_var(t);
    if (secp256k1_fe_is_odd(t) != secp256k1_fe_is_odd(&p->y)) {
        secp256k1_fe_negate(t, t, 1);
        secp256k1_fe_normalize_var(t);
    }
}

int secp256k1_ellswift_create(const secp256k1_context* ctx, unsigned char* ell64, const unsigned char* seckey32,
                              const unsigned char* aux32)
{
    static const unsigned char zero32[32] = {0};
    secp256k1_ge p;
    secp256k1_gej pj;
    secp256k1_fe t;
    secp256k1_scalar k;
    secp256k1_sha256 hash;
    ARG_CHECK(ell64 != NULL);
    std::memset(ell64, 0, 64);
    ARG_CHECK(secp256k1_ecmult_gen_context_is_built(&ctx->ecmult_gen_ctx));
    ARG_CHECK(seckey32 != NULL);

    int valid = secp256k1_scalar_set_b32_seckey(&k, seckey32);
    secp256k1_scalar_cmov(&k, &secp256k1_scalar_one, !valid);
    secp256k1_ecmult_gen(&ctx->ecmult_gen_ctx, &pj, &k);
    secp256k1_ge_set_gej(&p, &pj);
    // The public key is public; what follows encodes it in variable time.
    secp256k1_declassify(&p, sizeof(p));
    secp256k1_fe_normalize_var(&p.x);
    secp256k1_fe_normalize_var(&p.y);

    secp256k1_ellswift_sha256_initialize_create_tag(&hash);
    secp256k1_sha256_write(&hash, seckey32, 32);
    secp256k1_sha256_write(&hash, zero32, sizeof(zero32));
    if (aux32 != NULL) secp256k1_sha256_write(&hash, aux32, 32);
    secp256k1_ellswift_elligatorswift_var(ell64, &t, &p, &hash);
    secp256k1_fe_get_b32(ell64 + 32, &t);

    secp256k1_memczero(ell64, 64, !valid);
    secp256k1_scalar_clear(&k);
    secp256k1_sha256_clear(&hash);
    secp256k1_memclear(&pj, sizeof(pj));
    secp256k1_declassify(&valid, sizeof(valid));
    return valid;
}

static int ellswift_xdh_hash_function_vip324(unsigned char* output, const unsigned char* x32,
                                             const unsigned char* ell_a64, const unsigned char* ell_b64, void* data)
{
    secp256k1_sha256 sha;
    (void)data;
    secp256k1_ellswift_sha256_initialize_vip324_tag(&sha);
    secp256k1_sha256_write(&sha, ell_a64, 64);
    secp256k1_sha256_write(&sha, ell_b64, 64);
    secp256k1_sha256_write(&sha, x32, 32);
    secp256k1_sha256_finalize(&sha, output);
    secp256k1_sha256_clear(&sha);
    return 1;
}

const secp256k1_ellswift_xdh_hash_function secp256k1_ellswift_xdh_hash_function_vip324 =
    ellswift_xdh_hash_function_vip324;

int secp256k1_ellswift_xdh(const secp256k1_context* ctx, unsigned char* output, const unsigned char* ell_a64,
                           const unsigned char* ell_b64, const unsigned char* seckey32, int party,
                           secp256k1_ellswift_xdh_hash_function hashfp, void* data)
{
    secp256k1_fe u, t, xn, xd, x;
    secp256k1_scalar s;
    unsigned char sx[32];
    ARG_CHECK(output != NULL);
    ARG_CHECK(ell_a64 != NULL);
    ARG_CHECK(ell_b64 != NULL);
    ARG_CHECK(seckey32 != NULL);
    ARG_CHECK(hashfp != NULL);

    const unsigned char* theirs = party ? ell_a64 : ell_b64;
    secp256k1_fe_set_b32_mod(&u, theirs);
    secp256k1_fe_set_b32_mod(&t, theirs + 32);
    secp256k1_ellswift_xswiftec_frac_var(&xn, &xd, &u, &t);

    // Keys of n or more are reduced here (n + 1 acts as 1); only a zero residue fails.
    secp256k1_scalar_set_b32(&s, seckey32, NULL);
    const int zero = secp256k1_scalar_is_zero(&s);
    secp256k1_scalar_cmov(&s, &secp256k1_scalar_one, zero);
    secp256k1_ecmult_const_xonly(&x, &xn, &xd, &s);
    secp256k1_fe_normalize(&x);
    secp256k1_fe_get_b32(sx, &x);
    int ret = hashfp(output, sx, ell_a64, ell_b64, data);
    secp256k1_memclear(sx, sizeof(sx));
    secp256k1_fe_clear(&x);
    secp256k1_scalar_clear(&s);
    ret = !!ret & !zero;
    secp256k1_declassify(&ret, sizeof(ret));
    return ret;
}
