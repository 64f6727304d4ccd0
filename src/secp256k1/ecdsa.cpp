// ECDSA signing and verification; signatures are always produced and only
// accepted in their low-S form.
#include <secp256k1/eckey.h>
#include <secp256k1/ecmult.h>
#include <secp256k1/ecmult_gen.h>
#include <secp256k1/modinv.h>

#include <cstring>

// With R = nonce*G, computes r = x(R) mod n and s = (r*key + message) / nonce, then replaces s by
// n - s if it is high. Returns 0 when r or s is zero, and the caller must then try another nonce.
// key and nonce must be nonzero.
int secp256k1_ecdsa_sig_sign(const secp256k1_ecmult_gen_context* gen_ctx, secp256k1_scalar* sigr,
                             secp256k1_scalar* sigs, const secp256k1_scalar* key, const secp256k1_scalar* message,
                             const secp256k1_scalar* nonce, int* recid)
{
    unsigned char b[32];
    secp256k1_gej rp;
    secp256k1_ge r;
    secp256k1_scalar n;
    int overflow = 0;
    secp256k1_ecmult_gen(gen_ctx, &rp, nonce);
    secp256k1_ge_set_gej(&r, &rp);
    // The bytes and the parity read below are defined only for a normalized element.
    secp256k1_fe_normalize(&r.x);
    secp256k1_fe_normalize(&r.y);
    secp256k1_fe_get_b32(b, &r.x);
    secp256k1_scalar_set_b32(sigr, b, &overflow);
    // Bit 1 records that x(R) was at least n and got reduced, bit 0 that y(R) is odd. An
    // overflowing x with an odd y gives 3.
    if (recid) *recid = (overflow << 1) | secp256k1_fe_is_odd(&r.y);
    secp256k1_scalar_mul(&n, sigr, key);
    secp256k1_scalar_add(&n, &n, message);
    secp256k1_scalar_inverse(sigs, nonce);
    secp256k1_scalar_mul(sigs, sigs, &n);
    // n is r*key + message, from which anyone knowing the signature and message could solve for
    // the key, so it must not stay on the stack.
    secp256k1_scalar_clear(&n);
    secp256k1_memclear(&rp, sizeof(rp));
    secp256k1_memclear(&r, sizeof(r));
    const int high = secp256k1_scalar_is_high(sigs);
    secp256k1_scalar_cond_negate(sigs, high);
    // Negating s corresponds to using -R, whose y has the opposite parity, so bit 0 flips: 3
    // becomes 2.
    if (recid) *recid ^= high;
    // Both tests run whatever the first gives, so that the time does not depend on it: hence
    // the bitwise and, on ints, where a logical and would stop early.
    return int{!secp256k1_scalar_is_zero(sigr)} & int{!secp256k1_scalar_is_zero(sigs)};
}

// Tries nonces until one yields a signature or nonce_fn gives up. On any failure r, s and recid
// come out as zero. The scalars and the nonce bytes are wiped on every path.
int secp256k1_ecdsa_sign_core(const secp256k1_context* ctx, secp256k1_scalar* r, secp256k1_scalar* s, int* recid,
                              const unsigned char* msghash32, const unsigned char* seckey,
                              secp256k1_nonce_function nonce_fn, const void* nonce_data)
{
    secp256k1_scalar sec, non, msg;
    unsigned char nonce32[32];
    int ret = 0;
    *r = secp256k1_scalar_zero;
    *s = secp256k1_scalar_zero;
    if (recid) *recid = 0;
    if (nonce_fn == NULL) nonce_fn = secp256k1_nonce_function_rfc6979;

    // An invalid key signs as 1; its validity enters only the final result.
    const int is_sec_valid = secp256k1_scalar_set_b32_seckey(&sec, seckey);
    secp256k1_scalar_cmov(&sec, &secp256k1_scalar_one, !is_sec_valid);
    // A hash not below n is reduced modulo n; the overflow is deliberately ignored.
    secp256k1_scalar_set_b32(&msg, msghash32, NULL);
    for (unsigned int count = 0;; ++count) {
        // count lets nonce_fn produce a different nonce on each retry; one that kept returning the
        // same rejected nonce would loop forever. The double negation maps any nonzero result to
        // 1, because the bitwise and with is_sec_valid needs it: 2 & 1 would be 0.
        ret = !!nonce_fn(nonce32, msghash32, seckey, NULL, (void*)nonce_data, count);
        if (!ret) break;
        int is_nonce_valid = secp256k1_scalar_set_b32_seckey(&non, nonce32);
        // Retrying tells only that some rejected nonce existed, nothing about the one used.
        secp256k1_declassify(&is_nonce_valid, sizeof(is_nonce_valid));
        if (is_nonce_valid) {
            ret = secp256k1_ecdsa_sig_sign(&ctx->ecmult_gen_ctx, r, s, &sec, &msg, &non, recid);
            secp256k1_declassify(&ret, sizeof(ret));
            if (ret) break;
        }
    }
    ret &= is_sec_valid;
    secp256k1_memclear(nonce32, sizeof(nonce32));
    secp256k1_scalar_clear(&msg);
    secp256k1_scalar_clear(&non);
    secp256k1_scalar_clear(&sec);
    // With an invalid key, r and s hold a signature made with the key 1; the conditional moves
    // erase it without branching on ret.
    secp256k1_scalar_cmov(r, &secp256k1_scalar_zero, !ret);
    secp256k1_scalar_cmov(s, &secp256k1_scalar_zero, !ret);
    if (recid) {
        const int zero = 0;
        secp256k1_int_cmov(recid, &zero, !ret);
    }
    secp256k1_declassify(&ret, sizeof(ret));
    return ret;
}

// Once the arguments pass, signature is written even on failure, then holding r = s = 0, which
// verification rejects.
int secp256k1_ecdsa_sign(const secp256k1_context* ctx, secp256k1_ecdsa_signature* signature,
                         const unsigned char* msghash32, const unsigned char* seckey,
                         secp256k1_nonce_function nonce_fn, const void* nonce_data)
{
    secp256k1_scalar r, s;
    ARG_CHECK(secp256k1_ecmult_gen_context_is_built(&ctx->ecmult_gen_ctx));
    ARG_CHECK(msghash32 != NULL);
    ARG_CHECK(signature != NULL);
    ARG_CHECK(seckey != NULL);
    const int ret = secp256k1_ecdsa_sign_core(ctx, &r, &s, NULL, msghash32, seckey, nonce_fn, nonce_data);
    secp256k1_ecdsa_signature_save(signature->data, &r, &s);
    return ret;
}

// Computes R = (message/s)*G + (r/s)*pubkey and accepts when x(R) mod n equals r. Variable time
// throughout, as every input is public.
int secp256k1_ecdsa_sig_verify(const secp256k1_scalar* sigr, const secp256k1_scalar* sigs, const secp256k1_ge* pubkey,
                               const secp256k1_scalar* message)
{
    unsigned char c[32];
    secp256k1_scalar sn, u1, u2;
    secp256k1_fe xr;
    secp256k1_gej pubkeyj, pr;
    if (secp256k1_scalar_is_zero(sigr) || secp256k1_scalar_is_zero(sigs)) return 0;
    secp256k1_scalar_inverse_var(&sn, sigs);
    secp256k1_scalar_mul(&u1, &sn, message);
    secp256k1_scalar_mul(&u2, &sn, sigr);
    secp256k1_gej_set_ge(&pubkeyj, pubkey);
    secp256k1_ecmult(&pr, &pubkeyj, &u2, &u1);
    // The point at infinity has no x to compare.
    if (pr.infinity) return 0;
    secp256k1_scalar_get_b32(c, sigr);
    // sigr is below n and n is below the field prime p, so the bytes always fit and the result
    // needs no check.
    secp256k1_fe_set_b32_limit(&xr, c);
    // Compare x(R) with r without inverting Z: xr * Z^2 == X.
    if (secp256k1_gej_eq_x_var(&xr, &pr)) return 1;
    // r may also be x(R) - n, for an x(R) in [n, p - 1].
    if (secp256k1_fe_cmp_var(&xr, &secp256k1_ecdsa_const_p_minus_order) >= 0) return 0;
    // The test above leaves r < p - n, so r + n stays below p. In small numbers, with p = 23 and n
    // = 19, r = 2 may come from x = 2 or 21, but r = 4 only from x = 4.
    secp256k1_fe_add(&xr, &secp256k1_ecdsa_const_order_as_fe);
    return secp256k1_gej_eq_x_var(&xr, &pr);
}

int secp256k1_ecdsa_verify(const secp256k1_context* ctx, const secp256k1_ecdsa_signature* sig,
                           const unsigned char* msghash32, const secp256k1_pubkey* pubkey)
{
    secp256k1_ge q;
    secp256k1_scalar r, s, m;
    ARG_CHECK(msghash32 != NULL);
    ARG_CHECK(sig != NULL);
    ARG_CHECK(pubkey != NULL);
    secp256k1_scalar_set_b32(&m, msghash32, NULL);
    secp256k1_ecdsa_signature_load(&r, &s, sig->data);
    // A high s is refused even if the equation would hold, so signatures from signers that do not
    // normalize s must be converted first.
    if (secp256k1_scalar_is_high(&s)) return 0;
    if (!secp256k1_pubkey_load(ctx, &q, pubkey)) return 0;
    return secp256k1_ecdsa_sig_verify(&r, &s, &q, &m);
}
