/*
 * Starts tagged hashes from precomputed states and derives the VIP340 nonce with them. Each tag
 * function loads its own eight words through initialize_midstate, after which the ordinary write
 * and finalize calls apply. The nonce function masks the key with hashed auxiliary data, then
 * hashes it with the public key and message.
 */
#include <secp256k1/hash.h>

namespace {

// Counting 64 bytes as absorbed keeps the tag block in the final length and marks buf as empty, so
// buf is left unset.
void initialize_midstate(secp256k1_sha256* hash, const uint32_t* midstate)
{
    std::memcpy(hash->s, midstate, sizeof(hash->s));
    hash->bytes = 64;
}

} // namespace

void secp256k1_sha256_initialize_aux_tag(secp256k1_sha256* hash)
{
    initialize_midstate(hash, secp256k1_midstate_vip340_aux);
}

void secp256k1_sha256_initialize_nonce_tag(secp256k1_sha256* hash)
{
    initialize_midstate(hash, secp256k1_midstate_vip340_nonce);
}

void secp256k1_sha256_initialize_challenge_tag(secp256k1_sha256* hash)
{
    initialize_midstate(hash, secp256k1_midstate_vip340_challenge);
}

void secp256k1_ellswift_sha256_initialize_create_tag(secp256k1_sha256* hash)
{
    initialize_midstate(hash, secp256k1_midstate_ellswift_create);
}

void secp256k1_ellswift_sha256_initialize_vip324_tag(secp256k1_sha256* hash)
{
    initialize_midstate(hash, secp256k1_midstate_vip324_ellswift_xonly_ecdh);
}

int nonce_function_vip340(unsigned char* nonce32, const unsigned char* msg, size_t msglen, const unsigned char* key32,
                          const unsigned char* xonly_pk32, const unsigned char* algo, size_t algolen, void* data)
{
    static const unsigned char nonce_tag[13] = {'V', 'I', 'P', '0', '3', '4', '0', '/', 'n', 'o', 'n', 'c', 'e'};
    secp256k1_sha256 sha;
    unsigned char masked_key[32];
    if (algo == NULL) return 0;

    if (data != NULL) {
        secp256k1_sha256_initialize_aux_tag(&sha);
        secp256k1_sha256_write(&sha, (const unsigned char*)data, 32);
        secp256k1_sha256_finalize(&sha, masked_key);
        for (int i = 0; i < 32; i++) masked_key[i] ^= key32[i];
    } else {
        // The stored mask stands for 32 zero bytes of auxiliary data, so NULL and such data give
        // the same nonce.
        for (int i = 0; i < 32; i++) masked_key[i] = key32[i] ^ secp256k1_vip340_zero_aux_mask[i];
    }

    // Comparing the length first keeps memcmp within algo. The array has no terminating zero, so
    // its size is 13. Other tags are hashed on the spot.
    if (algolen == sizeof(nonce_tag) && std::memcmp(algo, nonce_tag, algolen) == 0) {
        secp256k1_sha256_initialize_nonce_tag(&sha);
    } else {
        secp256k1_sha256_initialize_tagged(&sha, algo, algolen);
    }
    secp256k1_sha256_write(&sha, masked_key, 32);
    secp256k1_sha256_write(&sha, xonly_pk32, 32);
    secp256k1_sha256_write(&sha, msg, msglen);
    secp256k1_sha256_finalize(&sha, nonce32);
    secp256k1_memclear(masked_key, sizeof(masked_key));
    secp256k1_sha256_clear(&sha);
    return 1;
}

const secp256k1_schnorrsig_nonce_function secp256k1_nonce_function_vip340 = nonce_function_vip340;
