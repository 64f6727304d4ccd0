// Internal operations shared by the key, signature, recovery, x-only, Schnorr
// and ElligatorSwift interfaces: loading and saving the opaque objects, key
// derivation and tweaks, and the ECDSA core.
#ifndef VK_SECP256K1_ECKEY_H
#define VK_SECP256K1_ECKEY_H

#include <secp256k1/context.h>
#include <secp256k1/group.h>
#include <secp256k1/hash.h>
#include <secp256k1/scalar.h>
#include <secp256k1/secp256k1.h>

#ifdef VK_SECP256K1_CTIME_HOOKS
#include <valgrind/memcheck.h>
#endif

// Marks a value computed from secrets as public. Only the constant-time test
// build gives it a body (telling memcheck the bytes are defined); everywhere
// else it is empty. Used where a secret-derived value is branched on by
// design: nonce retries, secret-key validity checks and final success flags.
static inline void secp256k1_declassify(const void* p, size_t len)
{
#ifdef VK_SECP256K1_CTIME_HOOKS
    (void)VALGRIND_MAKE_MEM_DEFINED(p, len);
#else
    (void)p;
    (void)len;
#endif
}

// Clears len bytes when flag is 1 and leaves them when it is 0, without a branch.
static inline void secp256k1_memczero(void* s, size_t len, int flag)
{
    unsigned char* p = (unsigned char*)s;
    volatile int vflag = flag;
    const unsigned char mask = (unsigned char)(-(unsigned char)vflag) ^ 0xff;
    for (size_t i = 0; i < len; ++i) p[i] &= mask;
}

static inline void secp256k1_int_cmov(int* r, const int* a, int flag)
{
    volatile int vflag = flag;
    const unsigned int mask0 = (unsigned int)vflag + ~0u;
    *r = (int)(((unsigned int)*r & mask0) | ((unsigned int)*a & ~mask0));
}

// The group order n and p - n as field elements, for comparing r with x(R).
static const secp256k1_fe secp256k1_ecdsa_const_order_as_fe =
    SECP256K1_FE_CONST(0xFFFFFFFFUL, 0xFFFFFFFFUL, 0xFFFFFFFFUL, 0xFFFFFFFEUL, 0xBAAEDCE6UL, 0xAF48A03BUL,
                       0xBFD25E8CUL, 0xD0364141UL);
static const secp256k1_fe secp256k1_ecdsa_const_p_minus_order =
    SECP256K1_FE_CONST(0, 0, 0, 1, 0x45512319UL, 0x50B75FC4UL, 0x402DA172UL, 0x2FC9BAEEUL);

// 64-byte point layout shared by secp256k1_pubkey and secp256k1_xonly_pubkey.
int secp256k1_point_load(const secp256k1_context* ctx, secp256k1_ge* ge, const unsigned char* data64);
void secp256k1_point_save(unsigned char* data64, const secp256k1_ge* ge);

static inline int secp256k1_pubkey_load(const secp256k1_context* ctx, secp256k1_ge* ge, const secp256k1_pubkey* pubkey)
{
    return secp256k1_point_load(ctx, ge, pubkey->data);
}

static inline void secp256k1_pubkey_save(secp256k1_pubkey* pubkey, const secp256k1_ge* ge)
{
    secp256k1_point_save(pubkey->data, ge);
}

void secp256k1_ecdsa_signature_load(secp256k1_scalar* r, secp256k1_scalar* s, const unsigned char* data64);
void secp256k1_ecdsa_signature_save(unsigned char* data64, const secp256k1_scalar* r, const secp256k1_scalar* s);
// The compact form, r then s big-endian: reading fails when either is not below n.
int secp256k1_ecdsa_compact_read(secp256k1_scalar* r, secp256k1_scalar* s, const unsigned char* input64);
void secp256k1_ecdsa_compact_write(unsigned char* output64, const unsigned char* data64);

int secp256k1_ec_pubkey_compute(const secp256k1_ecmult_gen_context* gen_ctx, secp256k1_scalar* key, secp256k1_ge* p,
                                const unsigned char* seckey);
int secp256k1_eckey_privkey_tweak_add(secp256k1_scalar* key, const unsigned char* tweak32);
int secp256k1_eckey_pubkey_tweak_add(secp256k1_ge* key, const unsigned char* tweak32);

int secp256k1_ecdsa_sign_core(const secp256k1_context* ctx, secp256k1_scalar* r, secp256k1_scalar* s, int* recid,
                              const unsigned char* msghash32, const unsigned char* seckey,
                              secp256k1_nonce_function nonce_fn, const void* nonce_data);
int secp256k1_ecdsa_sig_sign(const secp256k1_ecmult_gen_context* gen_ctx, secp256k1_scalar* sigr,
                             secp256k1_scalar* sigs, const secp256k1_scalar* key, const secp256k1_scalar* message,
                             const secp256k1_scalar* nonce, int* recid);
int secp256k1_ecdsa_sig_verify(const secp256k1_scalar* sigr, const secp256k1_scalar* sigs, const secp256k1_ge* pubkey,
                               const secp256k1_scalar* message);

#endif
