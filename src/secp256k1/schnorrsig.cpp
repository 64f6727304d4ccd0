// VIP340 Schnorr signing and verification.
#include <secp256k1/ecmult.h>
#include <secp256k1/ecmult_gen.h>
#include <secp256k1/extrakeys.h>
#include <secp256k1/modinv.h>
#include <secp256k1/schnorrsig.h>

#include <cstring>

// Signs and verifies 64-byte Schnorr signatures. Signing derives a nonce k, publishes the x
// coordinate of R = k*G, hashes it with the public key and message into a challenge e, and outputs
// s = k + e*sk. Verification recomputes e through the same schnorrsig_challenge_hash, solves for R
// and compares it with the signature. Both sides work with points of even y, so x alone identifies
// them.
static const unsigned char vip340_nonce_algo[13] = {'V', 'I', 'P', '0', '3', '4', '0', '/', 'n', 'o', 'n', 'c', 'e'};

// Signer and verifier must feed the same bytes in the same order. The two 32-byte fields come
// first, so a message of any length starts at a fixed position.
static void schnorrsig_challenge_hash(secp256k1_scalar* e, const unsigned char* r32, const unsigned char* msg,
                                      size_t msglen, const unsigned char* pubkey32)
{
    unsigned char buf[32];
    secp256k1_sha256 sha;
    secp256k1_sha256_initialize_challenge_tag(&sha);
    secp256k1_sha256_write(&sha, r32, 32);
    secp256k1_sha256_write(&sha, pubkey32, 32);
    secp256k1_sha256_write(&sha, msg, msglen);
    secp256k1_sha256_finalize(&sha, buf);
    secp256k1_scalar_set_b32(e, buf, NULL);
}

// Past the argument checks, failures gather in ret and the whole computation still runs; a failed
// call returns 0 and leaves sig64 zeroed.
int secp256k1_schnorrsig_sign_core(const secp256k1_context* ctx, unsigned char* sig64, const unsigned char* msg,
                                   size_t msglen, const secp256k1_keypair* keypair,
                                   secp256k1_schnorrsig_nonce_function noncefp, void* ndata)
{
    secp256k1_scalar sk, e, k;
    secp256k1_gej rj;
    secp256k1_ge pk, r;
    unsigned char buf[32] = {0};
    unsigned char pk_buf[32];
    unsigned char seckey[32];
    ARG_CHECK(secp256k1_ecmult_gen_context_is_built(&ctx->ecmult_gen_ctx));
    ARG_CHECK(sig64 != NULL);
    ARG_CHECK(msg != NULL || msglen == 0);
    ARG_CHECK(keypair != NULL);
    if (noncefp == NULL) noncefp = nonce_function_vip340;

    int ret = secp256k1_keypair_load(ctx, &sk, &pk, keypair);
    // The point is public: its parity may steer the negation of the secret.
    if (secp256k1_ge_force_even_y(&pk)) secp256k1_scalar_negate(&sk, &sk);
    // Exported after the possible negation, so the nonce function sees the secret that belongs to
    // the even-y key.
    secp256k1_scalar_get_b32(seckey, &sk);
    secp256k1_fe_get_b32(pk_buf, &pk.x);
    // The !! matters because ret is combined bitwise: a callback returning 2 would otherwise clear
    // it.
    ret &= !!noncefp(buf, msg, msglen, seckey, pk_buf, vip340_nonce_algo, sizeof(vip340_nonce_algo), ndata);
    secp256k1_scalar_set_b32(&k, buf, NULL);
    ret &= !secp256k1_scalar_is_zero(&k);
    // After a failure k becomes 1, so the steps below still work on a valid nonzero scalar.
    secp256k1_scalar_cmov(&k, &secp256k1_scalar_one, !ret);

    secp256k1_ecmult_gen(&ctx->ecmult_gen_ctx, &rj, &k);
    secp256k1_ge_set_gej(&r, &rj);
    // R becomes part of the signature, so from here on it is public.
    secp256k1_declassify(&r, sizeof(r));
    secp256k1_fe_normalize_var(&r.y);
    // -k gives -R, which has the same x and an even y, the form the verifier expects.
    if (secp256k1_fe_is_odd(&r.y)) secp256k1_scalar_negate(&k, &k);
    secp256k1_fe_normalize_var(&r.x);
    secp256k1_fe_get_b32(&sig64[0], &r.x);

    schnorrsig_challenge_hash(&e, &sig64[0], msg, msglen, pk_buf);
    secp256k1_scalar_mul(&e, &e, &sk);
    secp256k1_scalar_add(&e, &e, &k);
    secp256k1_scalar_get_b32(&sig64[32], &e);

    // Needed before returning: with the substitute k = 1, s would be 1 + e*sk and reveal the
    // secret key.
    secp256k1_memczero(sig64, 64, !ret);
    secp256k1_scalar_clear(&k);
    secp256k1_scalar_clear(&sk);
    secp256k1_memclear(seckey, sizeof(seckey));
    secp256k1_memclear(buf, sizeof(buf));
    secp256k1_memclear(&rj, sizeof(rj));
    secp256k1_declassify(&ret, sizeof(ret));
    return ret;
}

int secp256k1_schnorrsig_sign32(const secp256k1_context* ctx, unsigned char* sig64, const unsigned char* msg32,
                                const secp256k1_keypair* keypair, const unsigned char* aux_rand32)
{
    return secp256k1_schnorrsig_sign_core(ctx, sig64, msg32, 32, keypair, nonce_function_vip340,
                                          (void*)aux_rand32);
}

// Returns 1 only if the recomputed R is finite, has even y and has the x stored in the first half
// of sig64.
int secp256k1_schnorrsig_verify(const secp256k1_context* ctx, const unsigned char* sig64, const unsigned char* msg,
                                size_t msglen, const secp256k1_xonly_pubkey* pubkey)
{
    secp256k1_scalar s, e;
    secp256k1_gej rj, pkj;
    secp256k1_fe rx;
    secp256k1_ge r, pk;
    unsigned char buf[32];
    int overflow;
    ARG_CHECK(sig64 != NULL);
    ARG_CHECK(msg != NULL || msglen == 0);
    ARG_CHECK(pubkey != NULL);
    if (!secp256k1_fe_set_b32_limit(&rx, &sig64[0])) return 0;
    secp256k1_scalar_set_b32(&s, &sig64[32], &overflow);
    // Refusing s >= n keeps s + n from passing as a second encoding of the same signature.
    if (overflow) return 0;
    if (!secp256k1_xonly_pubkey_load(ctx, &pk, pubkey)) return 0;
    secp256k1_fe_get_b32(buf, &pk.x);
    schnorrsig_challenge_hash(&e, &sig64[0], msg, msglen, buf);
    // R = s*G - e*P
    secp256k1_scalar_negate(&e, &e);
    secp256k1_gej_set_ge(&pkj, &pk);
    secp256k1_ecmult(&rj, &pkj, &e, &s);
    secp256k1_ge_set_gej_var(&r, &rj);
    // The point at infinity has no x to compare, so it must be rejected before the coordinates are
    // used.
    if (r.infinity) return 0;
    // Parity is only meaningful on the fully reduced y, hence the normalization first.
    secp256k1_fe_normalize_var(&r.y);
    return !secp256k1_fe_is_odd(&r.y) && secp256k1_fe_equal(&rx, &r.x);
}
