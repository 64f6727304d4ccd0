// Recoverable ECDSA signatures: r, s and a two-bit recovery id from which the
// signer's public key follows.
#ifndef VK_SECP256K1_SECP256K1_RECOVERY_H
#define VK_SECP256K1_SECP256K1_RECOVERY_H

#include <secp256k1/secp256k1.h>

// r and s as in secp256k1_ecdsa_signature, then the recovery id (0 to 3).
typedef struct {
    unsigned char data[65];
} secp256k1_ecdsa_recoverable_signature;

int secp256k1_ecdsa_recoverable_signature_parse_compact(const secp256k1_context* ctx,
                                                        secp256k1_ecdsa_recoverable_signature* sig,
                                                        const unsigned char* input64, int recid);
int secp256k1_ecdsa_recoverable_signature_serialize_compact(const secp256k1_context* ctx, unsigned char* output64,
                                                            int* recid,
                                                            const secp256k1_ecdsa_recoverable_signature* sig);
int secp256k1_ecdsa_sign_recoverable(const secp256k1_context* ctx, secp256k1_ecdsa_recoverable_signature* signature,
                                     const unsigned char* msghash32, const unsigned char* seckey,
                                     secp256k1_nonce_function nonce_fn, const void* nonce_data);
int secp256k1_ecdsa_recover(const secp256k1_context* ctx, secp256k1_pubkey* pubkey,
                            const secp256k1_ecdsa_recoverable_signature* signature, const unsigned char* msghash32);

#endif
