// X-only public keys (the point with even y named by its x) and keypairs.
#ifndef VK_SECP256K1_SECP256K1_EXTRAKEYS_H
#define VK_SECP256K1_SECP256K1_EXTRAKEYS_H

#include <secp256k1/secp256k1.h>

// Same layout as secp256k1_pubkey, always holding the even-y point.
typedef struct {
    unsigned char data[64];
} secp256k1_xonly_pubkey;

// The 32-byte secret key, then its public key as a secp256k1_pubkey.
typedef struct {
    unsigned char data[96];
} secp256k1_keypair;

int secp256k1_xonly_pubkey_parse(const secp256k1_context* ctx, secp256k1_xonly_pubkey* pubkey,
                                 const unsigned char* input32);
int secp256k1_xonly_pubkey_serialize(const secp256k1_context* ctx, unsigned char* output32,
                                     const secp256k1_xonly_pubkey* pubkey);
// Does not clear xonly_pubkey when the key fails to load.
int secp256k1_xonly_pubkey_from_pubkey(const secp256k1_context* ctx, secp256k1_xonly_pubkey* xonly_pubkey,
                                       int* pk_parity, const secp256k1_pubkey* pubkey);
// output_pubkey = internal_pubkey + tweak32 * G, of either parity.
int secp256k1_xonly_pubkey_tweak_add(const secp256k1_context* ctx, secp256k1_pubkey* output_pubkey,
                                     const secp256k1_xonly_pubkey* internal_pubkey, const unsigned char* tweak32);
int secp256k1_xonly_pubkey_tweak_add_check(const secp256k1_context* ctx, const unsigned char* tweaked_pubkey32,
                                           int tweaked_pk_parity, const secp256k1_xonly_pubkey* internal_pubkey,
                                           const unsigned char* tweak32);

int secp256k1_keypair_create(const secp256k1_context* ctx, secp256k1_keypair* keypair, const unsigned char* seckey32);
int secp256k1_keypair_xonly_pub(const secp256k1_context* ctx, secp256k1_xonly_pubkey* pubkey, int* pk_parity,
                                const secp256k1_keypair* keypair);
// On failure the keypair is all zero and must be recreated.
int secp256k1_keypair_xonly_tweak_add(const secp256k1_context* ctx, secp256k1_keypair* keypair,
                                      const unsigned char* tweak32);

#endif
