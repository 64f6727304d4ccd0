// Recoverable signatures and public-key recovery.
#include <secp256k1/eckey.h>
#include <secp256k1/ecmult.h>
#include <secp256k1/modinv.h>
#include <secp256k1/secp256k1_recovery.h>

#include <cstring>

// Byte 64 holds recid, after r and s. Its bit 0 tells whether the nonce point's y is odd, bit 1
// whether its x was n or more before being reduced to r.
static void recoverable_save(secp256k1_ecdsa_recoverable_signature* sig, const secp256k1_scalar* r,
                             const secp256k1_scalar* s, int recid)
{
    secp256k1_ecdsa_signature_save(sig->data, r, s);
    sig->data[64] = (unsigned char)recid;
}

int secp256k1_ecdsa_recoverable_signature_parse_compact(const secp256k1_context* ctx,
                                                        secp256k1_ecdsa_recoverable_signature* sig,
                                                        const unsigned char* input64, int recid)
{
    secp256k1_scalar r, s;
    ARG_CHECK(sig != NULL);
    ARG_CHECK(input64 != NULL);
    ARG_CHECK(recid >= 0 && recid <= 3);
    const int ret = secp256k1_ecdsa_compact_read(&r, &s, input64);
    if (ret) {
        recoverable_save(sig, &r, &s, recid);
    } else {
        // A failed parse leaves a zeroed object rather than the caller's old bytes.
        std::memset(sig, 0, sizeof(*sig));
    }
    return ret;
}

int secp256k1_ecdsa_recoverable_signature_serialize_compact(const secp256k1_context* ctx, unsigned char* output64,
                                                            int* recid,
                                                            const secp256k1_ecdsa_recoverable_signature* sig)
{
    ARG_CHECK(output64 != NULL);
    ARG_CHECK(sig != NULL);
    ARG_CHECK(recid != NULL);
    *recid = sig->data[64];
    secp256k1_ecdsa_compact_write(output64, sig->data);
    return 1;
}

int secp256k1_ecdsa_sign_recoverable(const secp256k1_context* ctx, secp256k1_ecdsa_recoverable_signature* signature,
                                     const unsigned char* msghash32, const unsigned char* seckey,
                                     secp256k1_nonce_function nonce_fn, const void* nonce_data)
{
    secp256k1_scalar r, s;
    int recid;
    ARG_CHECK(secp256k1_ecmult_gen_context_is_built(&ctx->ecmult_gen_ctx));
    ARG_CHECK(msghash32 != NULL);
    ARG_CHECK(signature != NULL);
    ARG_CHECK(seckey != NULL);
    const int ret = secp256k1_ecdsa_sign_core(ctx, &r, &s, &recid, msghash32, seckey, nonce_fn, nonce_data);
    // Stored whatever ret is, so the caller must check the return value before using the
    // signature.
    recoverable_save(signature, &r, &s, recid);
    return ret;
}

// Solves the signature equation for the key: Q = (s*R - m*G) / r, with R rebuilt from r and recid.
// On a return of 0, pubkey has not been written.
static int ecdsa_sig_recover(const secp256k1_scalar* sigr, const secp256k1_scalar* sigs, secp256k1_ge* pubkey,
                             const secp256k1_scalar* message, int recid)
{
    unsigned char brx[32];
    secp256k1_fe fx;
    secp256k1_ge x;
    secp256k1_gej xj, qj;
    secp256k1_scalar rn, u1, u2;
    // r has to be inverted below, and a valid signature has neither r nor s equal to 0.
    if (secp256k1_scalar_is_zero(sigr) || secp256k1_scalar_is_zero(sigs)) return 0;
    secp256k1_scalar_get_b32(brx, sigr);
    secp256k1_fe_set_b32_limit(&fx, brx);  // r < n < p
    if (recid & 2) {
        // r + n must stay below p to be an x coordinate, so r has to be under p - n. With recid 3,
        // n is added here and the odd y is picked below.
        if (secp256k1_fe_cmp_var(&fx, &secp256k1_ecdsa_const_p_minus_order) >= 0) return 0;
        secp256k1_fe_add(&fx, &secp256k1_ecdsa_const_order_as_fe);
        secp256k1_fe_normalize_var(&fx);
    }
    // Fails when no curve point has this x.
    if (!secp256k1_ge_set_xo_var(&x, &fx, recid & 1)) return 0;
    secp256k1_gej_set_ge(&xj, &x);
    secp256k1_scalar_inverse_var(&rn, sigr);
    secp256k1_scalar_mul(&u1, &rn, message);
    // u1 = -m/r and u2 = s/r are the factors of G and R in the sum below.
    secp256k1_scalar_negate(&u1, &u1);
    secp256k1_scalar_mul(&u2, &rn, sigs);
    secp256k1_ecmult(&qj, &xj, &u2, &u1);
    // The point at infinity is not a public key.
    if (qj.infinity) return 0;
    secp256k1_ge_set_gej_var(pubkey, &qj);
    return 1;
}

int secp256k1_ecdsa_recover(const secp256k1_context* ctx, secp256k1_pubkey* pubkey,
                            const secp256k1_ecdsa_recoverable_signature* signature, const unsigned char* msghash32)
{
    secp256k1_ge q;
    secp256k1_scalar r, s, m;
    ARG_CHECK(msghash32 != NULL);
    ARG_CHECK(signature != NULL);
    ARG_CHECK(pubkey != NULL);
    secp256k1_ecdsa_signature_load(&r, &s, signature->data);
    const int recid = signature->data[64];
    // A hash of n or more is reduced modulo n; ECDSA does not treat that as an error, so the
    // overflow flag is not requested.
    secp256k1_scalar_set_b32(&m, msghash32, NULL);
    if (ecdsa_sig_recover(&r, &s, &q, &m, recid)) {
        secp256k1_pubkey_save(pubkey, &q);
        return 1;
    }
    // Cleared so that an old key in the buffer can't be mistaken for a result.
    std::memset(pubkey, 0, sizeof(*pubkey));
    return 0;
}
