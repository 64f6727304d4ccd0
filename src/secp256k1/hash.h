// The library's own SHA-256, HMAC-SHA256, RFC 6979 generator, tagged-hash
// midstates and the two default nonce functions.
#ifndef VK_SECP256K1_HASH_H
#define VK_SECP256K1_HASH_H

#include <secp256k1/util.h>

// A running SHA-256. The amount of valid data in buf is not stored separately but follows from
// bytes modulo 64.
typedef struct {
    uint32_t s[8];
    unsigned char buf[64];
    // Counts all input so far, including blocks already compressed; a context resumed from a
    // midstate therefore starts at 64.
    uint64_t bytes;
} secp256k1_sha256;

// Both hashes have already absorbed their padded key once initialized. Message data goes to inner,
// and outer receives only the inner digest.
typedef struct {
    secp256k1_sha256 inner, outer;
} secp256k1_hmac_sha256;

typedef struct {
    unsigned char v[32];
    unsigned char k[32];
    // Zero until the first output, then 1, which makes later calls renew k and v before producing
    // more.
    int retry;
} secp256k1_rfc6979_hmac_sha256;

// Writes a 32-byte nonce and returns nonzero on success. In the RFC 6979 implementation algo16 and
// data may be NULL; otherwise 16 and 32 bytes are read from them. A higher counter selects a later
// candidate for the same inputs.
typedef int (*secp256k1_nonce_function)(unsigned char* nonce32, const unsigned char* msg32, const unsigned char* key32,
                                        const unsigned char* algo16, void* data, unsigned int counter);

// Unlike the type above, this one takes a message and an algorithm tag of any length and has no
// counter, so equal inputs can't be used to ask for another candidate.
typedef int (*secp256k1_schnorrsig_nonce_function)(unsigned char* nonce32, const unsigned char* msg, size_t msglen,
                                                   const unsigned char* key32, const unsigned char* xonly_pk32,
                                                   const unsigned char* algo, size_t algolen, void* data);

void secp256k1_sha256_initialize(secp256k1_sha256* hash);
void secp256k1_sha256_write(secp256k1_sha256* hash, const unsigned char* data, size_t len);
void secp256k1_sha256_finalize(secp256k1_sha256* hash, unsigned char* out32);
void secp256k1_sha256_initialize_tagged(secp256k1_sha256* hash, const unsigned char* tag, size_t taglen);
// This and the four functions after it replace secp256k1_sha256_initialize; calling that
// afterwards would discard the tag.
void secp256k1_sha256_initialize_aux_tag(secp256k1_sha256* hash);
void secp256k1_sha256_initialize_nonce_tag(secp256k1_sha256* hash);
void secp256k1_sha256_initialize_challenge_tag(secp256k1_sha256* hash);
void secp256k1_ellswift_sha256_initialize_create_tag(secp256k1_sha256* hash);
void secp256k1_ellswift_sha256_initialize_vip324_tag(secp256k1_sha256* hash);
void secp256k1_sha256_clear(secp256k1_sha256* hash);

void secp256k1_hmac_sha256_initialize(secp256k1_hmac_sha256* hash, const unsigned char* key, size_t keylen);
void secp256k1_hmac_sha256_write(secp256k1_hmac_sha256* hash, const unsigned char* data, size_t size);
void secp256k1_hmac_sha256_finalize(secp256k1_hmac_sha256* hash, unsigned char* out32);

void secp256k1_rfc6979_hmac_sha256_initialize(secp256k1_rfc6979_hmac_sha256* rng, const unsigned char* key,
                                              size_t keylen);
void secp256k1_rfc6979_hmac_sha256_generate(secp256k1_rfc6979_hmac_sha256* rng, unsigned char* out32);
void secp256k1_rfc6979_hmac_sha256_clear(secp256k1_rfc6979_hmac_sha256* rng);

// The tagged hash of 32 zero bytes under "VIP0340/aux": the key mask used when
// no auxiliary randomness is given.
extern const unsigned char secp256k1_vip340_zero_aux_mask[32];

// Returns 0 without writing nonce32 if algo is NULL. When data is not NULL, 32 bytes are read from
// it.
int nonce_function_vip340(unsigned char* nonce32, const unsigned char* msg, size_t msglen, const unsigned char* key32,
                          const unsigned char* xonly_pk32, const unsigned char* algo, size_t algolen, void* data);

extern const secp256k1_nonce_function secp256k1_nonce_function_rfc6979;
extern const secp256k1_schnorrsig_nonce_function secp256k1_nonce_function_vip340;

// Midstates produced by the table generator at build time.
extern const uint32_t secp256k1_midstate_vip340_aux[8];
extern const uint32_t secp256k1_midstate_vip340_nonce[8];
extern const uint32_t secp256k1_midstate_vip340_challenge[8];
extern const uint32_t secp256k1_midstate_ellswift_create[8];
extern const uint32_t secp256k1_midstate_vip324_ellswift_xonly_ecdh[8];

#endif
