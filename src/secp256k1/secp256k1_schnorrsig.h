// VIP340 Schnorr signatures: 64 bytes, x(R) then s, under an x-only key.
#ifndef VK_SECP256K1_SECP256K1_SCHNORRSIG_H
#define VK_SECP256K1_SECP256K1_SCHNORRSIG_H

#include <secp256k1/secp256k1_extrakeys.h>

// aux_rand32 may be null, which signs as 32 zero bytes would.
int secp256k1_schnorrsig_sign32(const secp256k1_context* ctx, unsigned char* sig64, const unsigned char* msg32,
                                const secp256k1_keypair* keypair, const unsigned char* aux_rand32);
int secp256k1_schnorrsig_verify(const secp256k1_context* ctx, const unsigned char* sig64, const unsigned char* msg,
                                size_t msglen, const secp256k1_xonly_pubkey* pubkey);

#endif
