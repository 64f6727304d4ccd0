// The curve library's interface: contexts, handlers and the self-test.
// Every interface function takes the context first and returns 1 on success.
#ifndef VK_SECP256K1_SECP256K1_H
#define VK_SECP256K1_SECP256K1_H

#include <cstddef>

typedef struct secp256k1_context_struct secp256k1_context;

#define SECP256K1_FLAGS_TYPE_MASK ((1 << 8) - 1)
#define SECP256K1_FLAGS_TYPE_CONTEXT (1 << 0)
#define SECP256K1_FLAGS_BIT_CONTEXT_DECLASSIFY (1 << 10)
#define SECP256K1_CONTEXT_NONE (SECP256K1_FLAGS_TYPE_CONTEXT)

// A context for operations that never multiply the generator by a secret.
extern const secp256k1_context* const secp256k1_context_static;

void secp256k1_selftest(void);

// prealloc must be a block large enough for a context.
secp256k1_context* secp256k1_context_preallocated_create(void* prealloc, unsigned int flags);
secp256k1_context* secp256k1_context_create(unsigned int flags);
void secp256k1_context_destroy(secp256k1_context* ctx);
int secp256k1_context_randomize(secp256k1_context* ctx, const unsigned char* seed32);

// Opaque values in machine layout, meant only for the process that wrote them;
// all-zero content marks an unset or invalid object.
typedef struct {
    unsigned char data[64];
} secp256k1_pubkey;

typedef struct {
    unsigned char data[64];
} secp256k1_ecdsa_signature;

// A nonce generator for ECDSA: 0 means it cannot produce a nonce.
typedef int (*secp256k1_nonce_function)(unsigned char* nonce32, const unsigned char* msg32, const unsigned char* key32,
                                        const unsigned char* algo16, void* data, unsigned int counter);
extern const secp256k1_nonce_function secp256k1_nonce_function_rfc6979;

#define SECP256K1_FLAGS_TYPE_COMPRESSION (1 << 1)
#define SECP256K1_FLAGS_BIT_COMPRESSION (1 << 8)
#define SECP256K1_EC_COMPRESSED (SECP256K1_FLAGS_TYPE_COMPRESSION | SECP256K1_FLAGS_BIT_COMPRESSION)
#define SECP256K1_EC_UNCOMPRESSED (SECP256K1_FLAGS_TYPE_COMPRESSION)

int secp256k1_ec_pubkey_parse(const secp256k1_context* ctx, secp256k1_pubkey* pubkey, const unsigned char* input,
                              size_t inputlen);
// *outputlen holds the buffer size on entry and the written length on return.
int secp256k1_ec_pubkey_serialize(const secp256k1_context* ctx, unsigned char* output, size_t* outputlen,
                                  const secp256k1_pubkey* pubkey, unsigned int flags);
// Orders keys by their 33-byte encodings; null and invalid keys sort first.
int secp256k1_ec_pubkey_cmp(const secp256k1_context* ctx, const secp256k1_pubkey* pubkey0,
                            const secp256k1_pubkey* pubkey1);

int secp256k1_ecdsa_signature_parse_compact(const secp256k1_context* ctx, secp256k1_ecdsa_signature* sig,
                                            const unsigned char* input64);
// A too-small buffer returns 0 with the needed size in *outputlen.
int secp256k1_ecdsa_signature_serialize_der(const secp256k1_context* ctx, unsigned char* output, size_t* outputlen,
                                            const secp256k1_ecdsa_signature* sig);
int secp256k1_ecdsa_signature_serialize_compact(const secp256k1_context* ctx, unsigned char* output64,
                                                const secp256k1_ecdsa_signature* sig);
// Returns 1 when s was high; sigout (may be null or sigin) gets the low-S form.
int secp256k1_ecdsa_signature_normalize(const secp256k1_context* ctx, secp256k1_ecdsa_signature* sigout,
                                        const secp256k1_ecdsa_signature* sigin);

// Accepts only low-S signatures.
int secp256k1_ecdsa_verify(const secp256k1_context* ctx, const secp256k1_ecdsa_signature* sig,
                           const unsigned char* msghash32, const secp256k1_pubkey* pubkey);
// nonce_fn null means secp256k1_nonce_function_rfc6979; the result is always low S.
int secp256k1_ecdsa_sign(const secp256k1_context* ctx, secp256k1_ecdsa_signature* signature,
                         const unsigned char* msghash32, const unsigned char* seckey,
                         secp256k1_nonce_function nonce_fn, const void* nonce_data);

int secp256k1_ec_seckey_verify(const secp256k1_context* ctx, const unsigned char* seckey);
int secp256k1_ec_pubkey_create(const secp256k1_context* ctx, secp256k1_pubkey* pubkey, const unsigned char* seckey);
// On failure the key is overwritten with zeros.
int secp256k1_ec_seckey_tweak_add(const secp256k1_context* ctx, unsigned char* seckey, const unsigned char* tweak32);
int secp256k1_ec_pubkey_tweak_add(const secp256k1_context* ctx, secp256k1_pubkey* pubkey,
                                  const unsigned char* tweak32);
// Each of n tweaks (32 bytes each, one after another) added to one key as
// secp256k1_ec_pubkey_tweak_add adds it, the n results brought to affine form with a single
// field inversion: out[i] and ok[i] are that call's key and result for tweak i (a failed one
// leaves zeros). 0 only for a key that does not load.
int secp256k1_ec_pubkey_tweak_add_many(const secp256k1_context* ctx, const secp256k1_pubkey* pubkey, const unsigned char* tweaks32,
                                       size_t n, secp256k1_pubkey* out, int* ok);

#endif
