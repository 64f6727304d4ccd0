// ElligatorSwift: 64-byte encodings of public keys that look uniformly random,
// and the x-only key exchange of the encrypted peer transport.
#ifndef VK_SECP256K1_SECP256K1_ELLSWIFT_H
#define VK_SECP256K1_SECP256K1_ELLSWIFT_H

#include <secp256k1/secp256k1.h>

// Fills output from the shared x coordinate and both parties' encodings;
// returns 0 on failure.
typedef int (*secp256k1_ellswift_xdh_hash_function)(unsigned char* output, const unsigned char* x32,
                                                    const unsigned char* ell_a64, const unsigned char* ell_b64,
                                                    void* data);

// The transport's hash: a tagged SHA-256 of ell_a64, ell_b64 and x32 into 32 bytes.
extern const secp256k1_ellswift_xdh_hash_function secp256k1_ellswift_xdh_hash_function_vip324;

// aux32 (32 bytes or null) adds randomness; the result is a fixed function of both inputs.
int secp256k1_ellswift_create(const secp256k1_context* ctx, unsigned char* ell64, const unsigned char* seckey32,
                              const unsigned char* aux32);
// party 0: the caller is party A and ell_b64 is the peer's; nonzero: the caller is B.
// The key is reduced modulo n: only keys that reduce to zero fail.
int secp256k1_ellswift_xdh(const secp256k1_context* ctx, unsigned char* output, const unsigned char* ell_a64,
                           const unsigned char* ell_b64, const unsigned char* seckey32, int party,
                           secp256k1_ellswift_xdh_hash_function hashfp, void* data);

#endif
