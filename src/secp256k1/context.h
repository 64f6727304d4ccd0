// The context's layout, the handlers and the argument-check convention,
// shared by the library's interface functions.
#ifndef VK_SECP256K1_CONTEXT_H
#define VK_SECP256K1_CONTEXT_H

#include <secp256k1/ecmult_gen.h>
#include <secp256k1/secp256k1.h>

// A handler with its argument. It may return, in which case the function that reported the error
// goes on to return its failure value.
typedef struct {
    void (*fn)(const char* text, void* data);
    const void* data;
} secp256k1_callback;

struct secp256k1_context_struct {
    secp256k1_ecmult_gen_context ecmult_gen_ctx;
    secp256k1_callback illegal_callback;
    secp256k1_callback error_callback;
    int declassify;
};

void secp256k1_default_illegal_callback(const char* text, void* data);
void secp256k1_default_error_callback(const char* text, void* data);
int secp256k1_selftest_sha256(void);

static inline void secp256k1_callback_call(const secp256k1_callback* cb, const char* text)
{
    // data is stored as const but handlers take a plain pointer, hence the cast.
    cb->fn(text, (void*)cb->data);
}

// Proper means that the generator part is built; the handlers are not examined. ctx must not be
// null, as it is dereferenced here.
static inline int secp256k1_context_is_proper(const secp256k1_context* ctx)
{
    return secp256k1_ecmult_gen_context_is_built(&ctx->ecmult_gen_ctx);
}

// The first failed condition reports its own text through the illegal-argument handler and yields 0.
#define ARG_CHECK(cond)                                                  \
    do {                                                                 \
        if (__builtin_expect(!(cond), 0)) {                              \
            secp256k1_callback_call(&ctx->illegal_callback, #cond);      \
            return 0;                                                    \
        }                                                                \
    } while (0)

// The form for functions returning void. Like ARG_CHECK it needs a variable named ctx in scope,
// and its return leaves the enclosing function. The message is the condition's source text, for
// example "seckey != NULL", so rewording a condition changes what the handler receives.
#define ARG_CHECK_VOID(cond)                                             \
    do {                                                                 \
        if (__builtin_expect(!(cond), 0)) {                              \
            secp256k1_callback_call(&ctx->illegal_callback, #cond);      \
            return;                                                      \
        }                                                                \
    } while (0)

#endif
