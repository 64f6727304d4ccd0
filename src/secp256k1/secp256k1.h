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

#endif
