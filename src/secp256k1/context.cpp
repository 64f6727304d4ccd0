/*
 * Creates, randomizes and destroys contexts, and supplies the two default handlers, which print to
 * stderr and abort. Creation runs the SHA-256 self test, checks the flags, and only then installs
 * the handlers and builds the generator context, in memory that comes either from the caller or
 * from malloc. Destroying and randomizing both refuse a context whose generator part is not built.
 */
#include <secp256k1/context.h>
#include <secp256k1/hash.h>

#include <cstdio>
#include <cstdlib>

void secp256k1_default_illegal_callback(const char* text, void* data)
{
    (void)data;
    std::fprintf(stderr, "[qorvane] illegal argument: %s\n", text);
    std::abort();
}

void secp256k1_default_error_callback(const char* text, void* data)
{
    (void)data;
    std::fprintf(stderr, "[qorvane] internal consistency check failed: %s\n", text);
    std::abort();
}

static const secp256k1_callback default_illegal_callback = {secp256k1_default_illegal_callback, NULL};
static const secp256k1_callback default_error_callback = {secp256k1_default_error_callback, NULL};

// The generator part is never built here, so this context suits calls that do not sign or derive
// keys, such as verification.
static const secp256k1_context secp256k1_context_static_ = {
    {0, {{0, 0, 0, 0}}, {}, {}}, {secp256k1_default_illegal_callback, NULL}, {secp256k1_default_error_callback, NULL}, 0};
const secp256k1_context* const secp256k1_context_static = &secp256k1_context_static_;

int secp256k1_selftest_sha256(void)
{
    static const char* input63 = "For this sample, this 63-byte string will be used as input data";
    static const unsigned char output32[32] = {
        0xf0, 0x8a, 0x78, 0xcb, 0xba, 0xee, 0x08, 0x2b, 0x05, 0x2a, 0xe0, 0x70, 0x8f, 0x32, 0xfa, 0x1e,
        0x50, 0xc5, 0xc4, 0x21, 0xaa, 0x77, 0x2b, 0xa5, 0xdb, 0xb4, 0x06, 0xa2, 0xea, 0x6b, 0xe3, 0x42,
    };
    unsigned char out[32];
    secp256k1_sha256 hasher;
    secp256k1_sha256_initialize(&hasher);
    // The explicit length keeps the terminating zero out of the hash. With 63 bytes the padding no
    // longer fits the first block (63 + 1 + 8 = 72 > 64), so finalizing has to process a second
    // one.
    secp256k1_sha256_write(&hasher, (const unsigned char*)input63, 63);
    secp256k1_sha256_finalize(&hasher, out);
    for (int i = 0; i < 32; ++i) {
        if (out[i] != output32[i]) return 0;
    }
    return 1;
}

void secp256k1_selftest(void)
{
    // No context exists yet, so a failure goes to the default handler, which aborts.
    if (!secp256k1_selftest_sha256()) secp256k1_callback_call(&default_error_callback, "self test failed");
}

static int check_flags(unsigned int flags)
{
    if ((flags & SECP256K1_FLAGS_TYPE_MASK) != SECP256K1_FLAGS_TYPE_CONTEXT) {
        secp256k1_callback_call(&default_illegal_callback, "Invalid flags");
        return 0;
    }
    if (flags & SECP256K1_FLAGS_BIT_CONTEXT_DECLASSIFY) {
        secp256k1_callback_call(&default_illegal_callback, "Declassify flag requires running with memory checking");
        return 0;
    }
    return 1;
}

// prealloc must be aligned for a secp256k1_context and at least that large. The returned pointer
// is prealloc itself, so the caller keeps ownership of the memory.
secp256k1_context* secp256k1_context_preallocated_create(void* prealloc, unsigned int flags)
{
    secp256k1_selftest();
    if (!check_flags(flags)) return NULL;
    secp256k1_context* ret = (secp256k1_context*)prealloc;
    ret->illegal_callback = default_illegal_callback;
    ret->error_callback = default_error_callback;
    secp256k1_ecmult_gen_context_build(&ret->ecmult_gen_ctx);
    ret->declassify = 0;
    return ret;
}

secp256k1_context* secp256k1_context_create(unsigned int flags)
{
    // Checked before allocating, so that rejected flags cannot leak the block; the second check
    // inside the preallocated variant then passes.
    if (!check_flags(flags)) return NULL;
    void* mem = std::malloc(sizeof(secp256k1_context));
    if (mem == NULL) {
        secp256k1_callback_call(&default_error_callback, "Out of memory");
        return NULL;
    }
    return secp256k1_context_preallocated_create(mem, flags);
}

// Accepts null as a no-op. The memory is handed to free, so only contexts from
// secp256k1_context_create belong here, not ones built in caller-provided memory.
void secp256k1_context_destroy(secp256k1_context* ctx)
{
    if (ctx == NULL) return;
    ARG_CHECK_VOID(ctx == NULL || secp256k1_context_is_proper(ctx));
    // The blinding values are secret-derived: wipe them before the memory goes back.
    secp256k1_ecmult_gen_context_clear(&ctx->ecmult_gen_ctx);
    std::free(ctx);
}

// Changes the context in place, so no other thread may be using it during the call.
int secp256k1_context_randomize(secp256k1_context* ctx, const unsigned char* seed32)
{
    ARG_CHECK(secp256k1_context_is_proper(ctx));
    secp256k1_ecmult_gen_blind(&ctx->ecmult_gen_ctx, seed32);
    return 1;
}
