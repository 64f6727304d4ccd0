// The Schnorr signer with a chosen nonce function, for the library's tests.
#ifndef VK_SECP256K1_SCHNORRSIG_H
#define VK_SECP256K1_SCHNORRSIG_H

#include <secp256k1/hash.h>
#include <secp256k1/secp256k1_schnorrsig.h>

// A null nonce function means nonce_function_vip340.
int secp256k1_schnorrsig_sign_core(const secp256k1_context* ctx, unsigned char* sig64, const unsigned char* msg,
                                   size_t msglen, const secp256k1_keypair* keypair,
                                   secp256k1_schnorrsig_nonce_function noncefp, void* ndata);

#endif
