// Internal keypair and x-only key helpers shared with the Schnorr signer.
#ifndef VK_SECP256K1_EXTRAKEYS_H
#define VK_SECP256K1_EXTRAKEYS_H

#include <secp256k1/eckey.h>
#include <secp256k1/secp256k1_extrakeys.h>

static inline int secp256k1_xonly_pubkey_load(const secp256k1_context* ctx, secp256k1_ge* ge,
                                              const secp256k1_xonly_pubkey* pubkey)
{
    return secp256k1_point_load(ctx, ge, pubkey->data);
}

static inline void secp256k1_xonly_pubkey_save(secp256k1_xonly_pubkey* pubkey, const secp256k1_ge* ge)
{
    secp256k1_point_save(pubkey->data, ge);
}

// On failure hands back G and, when wanted, the secret 1, so that the
// caller's remaining arithmetic runs on harmless values.
int secp256k1_keypair_load(const secp256k1_context* ctx, secp256k1_scalar* sk, secp256k1_ge* pk,
                           const secp256k1_keypair* keypair);
void secp256k1_keypair_save(secp256k1_keypair* keypair, const secp256k1_scalar* sk, const secp256k1_ge* pk);

// Makes y even; returns 1 when it was odd.
int secp256k1_ge_force_even_y(secp256k1_ge* r);

#endif
