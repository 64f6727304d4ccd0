// X-only keys, taproot-style tweaks and keypairs.
#include <secp256k1/extrakeys.h>

#include <cstring>

// P and -P share x but have y of opposite parity, so negating an odd y gives the even one; 1 means
// it was negated. The parity test reads the low bit and needs y reduced first. After a negation y
// is unnormalized again.
int secp256k1_ge_force_even_y(secp256k1_ge* r)
{
    secp256k1_fe_normalize_var(&r->y);
    const int odd = secp256k1_fe_is_odd(&r->y);
    if (odd) secp256k1_fe_negate(&r->y, &r->y, 1);
    return odd;
}

// An x-only key names the point with even y. Values at or above the field prime are refused, not
// reduced, so each key has one encoding; an x with no curve point fails too. The output is cleared
// first, so both failures leave it zeroed.
int secp256k1_xonly_pubkey_parse(const secp256k1_context* ctx, secp256k1_xonly_pubkey* pubkey,
                                 const unsigned char* input32)
{
    secp256k1_ge pk;
    secp256k1_fe x;
    ARG_CHECK(pubkey != NULL);
    std::memset(pubkey, 0, sizeof(*pubkey));
    ARG_CHECK(input32 != NULL);
    if (!secp256k1_fe_set_b32_limit(&x, input32)) return 0;
    if (!secp256k1_ge_set_xo_var(&pk, &x, 0)) return 0;
    secp256k1_xonly_pubkey_save(pubkey, &pk);
    return 1;
}

int secp256k1_xonly_pubkey_serialize(const secp256k1_context* ctx, unsigned char* output32,
                                     const secp256k1_xonly_pubkey* pubkey)
{
    secp256k1_ge pk;
    ARG_CHECK(output32 != NULL);
    std::memset(output32, 0, 32);
    ARG_CHECK(pubkey != NULL);
    if (!secp256k1_xonly_pubkey_load(ctx, &pk, pubkey)) return 0;
    secp256k1_fe_get_b32(output32, &pk.x);
    return 1;
}

// The outputs are written only on success. The parity tells the caller whether the x-only key
// stands for -P instead of P, which x alone cannot show.
int secp256k1_xonly_pubkey_from_pubkey(const secp256k1_context* ctx, secp256k1_xonly_pubkey* xonly_pubkey,
                                       int* pk_parity, const secp256k1_pubkey* pubkey)
{
    secp256k1_ge pk;
    ARG_CHECK(xonly_pubkey != NULL);
    ARG_CHECK(pubkey != NULL);
    if (!secp256k1_pubkey_load(ctx, &pk, pubkey)) return 0;
    const int parity = secp256k1_ge_force_even_y(&pk);
    if (pk_parity != NULL) *pk_parity = parity;
    secp256k1_xonly_pubkey_save(xonly_pubkey, &pk);
    return 1;
}

// The output is a full public key because the tweaked point can have odd y, and the check below
// needs that parity.
int secp256k1_xonly_pubkey_tweak_add(const secp256k1_context* ctx, secp256k1_pubkey* output_pubkey,
                                     const secp256k1_xonly_pubkey* internal_pubkey, const unsigned char* tweak32)
{
    secp256k1_ge pk;
    ARG_CHECK(output_pubkey != NULL);
    std::memset(output_pubkey, 0, sizeof(*output_pubkey));
    ARG_CHECK(internal_pubkey != NULL);
    ARG_CHECK(tweak32 != NULL);
    if (!secp256k1_xonly_pubkey_load(ctx, &pk, internal_pubkey) || !secp256k1_eckey_pubkey_tweak_add(&pk, tweak32)) {
        return 0;
    }
    secp256k1_pubkey_save(output_pubkey, &pk);
    return 1;
}

// Recomputes the tweaked point and compares both x and parity. tweaked_pk_parity must be exactly 0
// or 1: a value such as 2 never matches.
int secp256k1_xonly_pubkey_tweak_add_check(const secp256k1_context* ctx, const unsigned char* tweaked_pubkey32,
                                           int tweaked_pk_parity, const secp256k1_xonly_pubkey* internal_pubkey,
                                           const unsigned char* tweak32)
{
    secp256k1_ge pk;
    unsigned char x[32];
    ARG_CHECK(internal_pubkey != NULL);
    ARG_CHECK(tweaked_pubkey32 != NULL);
    ARG_CHECK(tweak32 != NULL);
    if (!secp256k1_xonly_pubkey_load(ctx, &pk, internal_pubkey) || !secp256k1_eckey_pubkey_tweak_add(&pk, tweak32)) {
        return 0;
    }
    secp256k1_fe_normalize_var(&pk.x);
    secp256k1_fe_normalize_var(&pk.y);
    secp256k1_fe_get_b32(x, &pk.x);
    return std::memcmp(x, tweaked_pubkey32, 32) == 0 && secp256k1_fe_is_odd(&pk.y) == tweaked_pk_parity;
}

// The secret takes bytes 0 to 31 and the point starts at byte 32; the load functions rely on the
// same split.
void secp256k1_keypair_save(secp256k1_keypair* keypair, const secp256k1_scalar* sk, const secp256k1_ge* pk)
{
    secp256k1_scalar_get_b32(&keypair->data[0], sk);
    secp256k1_point_save(&keypair->data[32], pk);
}

static int keypair_seckey_load(const secp256k1_context* ctx, secp256k1_scalar* sk, const secp256k1_keypair* keypair)
{
    int ret = secp256k1_scalar_set_b32_seckey(sk, &keypair->data[0]);
    // A broken secret half is a caller error and is reported; a valid one reveals nothing.
    secp256k1_declassify(&ret, sizeof(ret));
    ARG_CHECK(ret);
    return ret;
}

int secp256k1_keypair_load(const secp256k1_context* ctx, secp256k1_scalar* sk, secp256k1_ge* pk,
                           const secp256k1_keypair* keypair)
{
    int ret = secp256k1_point_load(ctx, pk, &keypair->data[32]);
    if (ret && sk != NULL) ret = keypair_seckey_load(ctx, sk, keypair);
    // A failed load hands back G and, if asked for, its secret 1. That is a valid matching pair,
    // so a caller may go on computing before it looks at the result, as the keypair tweak does.
    if (!ret) {
        *pk = secp256k1_ge_const_g;
        if (sk != NULL) *sk = secp256k1_scalar_one;
    }
    return ret;
}

int secp256k1_keypair_create(const secp256k1_context* ctx, secp256k1_keypair* keypair, const unsigned char* seckey32)
{
    secp256k1_scalar sk;
    secp256k1_ge pk;
    ARG_CHECK(keypair != NULL);
    std::memset(keypair, 0, sizeof(*keypair));
    ARG_CHECK(secp256k1_ecmult_gen_context_is_built(&ctx->ecmult_gen_ctx));
    ARG_CHECK(seckey32 != NULL);
    int ret = secp256k1_ec_pubkey_compute(&ctx->ecmult_gen_ctx, &sk, &pk, seckey32);
    secp256k1_keypair_save(keypair, &sk, &pk);
    // Clears the pair on failure without branching on ret, which still depends on the secret here.
    secp256k1_memczero(keypair, sizeof(*keypair), !ret);
    secp256k1_scalar_clear(&sk);
    secp256k1_declassify(&ret, sizeof(ret));
    return ret;
}

int secp256k1_keypair_xonly_pub(const secp256k1_context* ctx, secp256k1_xonly_pubkey* pubkey, int* pk_parity,
                                const secp256k1_keypair* keypair)
{
    secp256k1_ge pk;
    ARG_CHECK(pubkey != NULL);
    std::memset(pubkey, 0, sizeof(*pubkey));
    ARG_CHECK(keypair != NULL);
    // NULL skips the secret half, which is then neither read nor checked.
    if (!secp256k1_keypair_load(ctx, NULL, &pk, keypair)) return 0;
    const int parity = secp256k1_ge_force_even_y(&pk);
    if (pk_parity != NULL) *pk_parity = parity;
    secp256k1_xonly_pubkey_save(pubkey, &pk);
    return 1;
}

int secp256k1_keypair_xonly_tweak_add(const secp256k1_context* ctx, secp256k1_keypair* keypair,
                                      const unsigned char* tweak32)
{
    secp256k1_scalar sk;
    secp256k1_ge pk;
    ARG_CHECK(keypair != NULL);
    ARG_CHECK(tweak32 != NULL);
    int ret = secp256k1_keypair_load(ctx, &sk, &pk, keypair);
    // Must follow the load, which reads the same buffer; a failed load or tweak leaves the pair
    // zeroed.
    std::memset(keypair, 0, sizeof(*keypair));
    // The pair stands for the even-y key, so the secret follows the point's negation.
    if (secp256k1_ge_force_even_y(&pk)) secp256k1_scalar_negate(&sk, &sk);
    // Both tweaks run even after a failed load, as &= does not short-circuit. With secret 5, tweak
    // 3 and an odd y for 5G, sk becomes n - 5 + 3 = n - 2 and pk becomes -5G + 3G = -2G, so the
    // halves still match.
    ret &= secp256k1_eckey_privkey_tweak_add(&sk, tweak32);
    ret &= secp256k1_eckey_pubkey_tweak_add(&pk, tweak32);
    secp256k1_declassify(&ret, sizeof(ret));
    if (ret) secp256k1_keypair_save(keypair, &sk, &pk);
    secp256k1_scalar_clear(&sk);
    return ret;
}
