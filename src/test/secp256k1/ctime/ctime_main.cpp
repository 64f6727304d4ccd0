// Constant-time check, run under valgrind memcheck: every secret input is
// marked undefined, so memcheck reports any branch taken or address computed
// from it. Outputs are marked defined again before they are looked at. Run
// natively it only exercises the same calls.
#include <secp256k1/context.h>
#include <secp256k1/ecmult.h>
#include <secp256k1/ecmult_const.h>
#include <secp256k1/ecmult_gen.h>
#include <secp256k1/hash.h>
#include <secp256k1/modinv.h>

#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

namespace {

template <typename T>
void Secret(T* p)
{
    VALGRIND_MAKE_MEM_UNDEFINED(p, sizeof(T));
}

template <typename T>
void Public(T* p)
{
    VALGRIND_MAKE_MEM_DEFINED(p, sizeof(T));
}

unsigned char g_sink;
template <typename T>
void Consume(const T& v)
{
    const unsigned char* b = (const unsigned char*)&v;
    for (size_t i = 0; i < sizeof(T); ++i) g_sink ^= b[i];
}

void RunOnce(secp256k1_context* ctx, const unsigned char* key32, const unsigned char* seed32)
{
    unsigned char key[32], seed[32], out[32];
    std::memcpy(key, key32, 32);
    std::memcpy(seed, seed32, 32);

    // Blinding from a secret seed, then the generator multiplication of a secret scalar.
    Secret(&seed);
    int ret = secp256k1_context_randomize(ctx, seed);
    Public(&ret);
    Public(&ctx->ecmult_gen_ctx);

    secp256k1_scalar k, t, u;
    Secret(&key);
    int over;
    secp256k1_scalar_set_b32(&k, key, &over);
    ret = secp256k1_scalar_set_b32_seckey(&t, key);
    Public(&ret);
    Public(&over);
    secp256k1_gej r;
    secp256k1_ecmult_gen(&ctx->ecmult_gen_ctx, &r, &k);
    secp256k1_ge ge;
    secp256k1_ge_set_gej(&ge, &r);
    Public(&ge);
    Consume(ge);

    // Scalar operations.
    secp256k1_scalar_add(&t, &k, &k);
    secp256k1_scalar_mul(&u, &t, &k);
    secp256k1_scalar_negate(&u, &u);
    ret = secp256k1_scalar_cond_negate(&u, (int)(key[0] & 1));
    secp256k1_scalar_half(&u, &u);
    ret += secp256k1_scalar_is_high(&u) + secp256k1_scalar_is_zero(&u) + secp256k1_scalar_check_overflow(&u);
    secp256k1_scalar_cmov(&u, &t, (int)(key[1] & 1));
    secp256k1_scalar_inverse(&t, &u);
    secp256k1_scalar_split_lambda(&u, &k, &t);
    secp256k1_scalar_get_b32(out, &u);
    Public(&ret);
    Public(&out);
    Consume(out);

    // Field inversion and square root of a secret element.
    secp256k1_fe f, g;
    secp256k1_fe_set_b32_mod(&f, key);
    secp256k1_fe_inv(&g, &f);
    ret = secp256k1_fe_sqrt(&f, &g);
    secp256k1_fe_normalize(&f);
    secp256k1_fe_half(&f);
    Public(&ret);
    Public(&f);
    Consume(f);

    // Constant-time multiplication of a public point by a secret scalar.
    secp256k1_scalar_set_b32(&k, key, nullptr);
    secp256k1_ge a = secp256k1_ge_const_g;
    secp256k1_ecmult_const(&r, &a, &k);
    Public(&r);
    Consume(r);
    secp256k1_fe xr;
    secp256k1_ecmult_const_xonly(&xr, &secp256k1_ge_const_g.x, &secp256k1_fe_one, &k);
    Public(&xr);
    Consume(xr);

    // Nonce functions and hashing of secret bytes.
    static const unsigned char msg[32] = {1, 2, 3};
    ret = secp256k1_nonce_function_rfc6979(out, msg, key, nullptr, seed, 2);
    Public(&out);
    Public(&ret);
    Consume(out);
    static const unsigned char pk[32] = {9};
    ret = secp256k1_nonce_function_vip340(out, msg, sizeof(msg), key, pk, (const unsigned char*)"VIP0340/nonce", 13,
                                          seed);
    Public(&out);
    Consume(out);
    ret = secp256k1_nonce_function_vip340(out, msg, sizeof(msg), key, pk, (const unsigned char*)"VIP0340/nonce", 13,
                                          nullptr);
    Public(&out);
    Consume(out);
    secp256k1_hmac_sha256 hmac;
    secp256k1_hmac_sha256_initialize(&hmac, key, 32);
    secp256k1_hmac_sha256_write(&hmac, seed, 32);
    secp256k1_hmac_sha256_finalize(&hmac, out);
    Public(&out);
    Consume(out);
    secp256k1_sha256 sha;
    secp256k1_sha256_initialize_tagged(&sha, (const unsigned char*)"some tag", 8);
    secp256k1_sha256_write(&sha, key, 32);
    secp256k1_sha256_finalize(&sha, out);
    Public(&out);
    Consume(out);
}

} // namespace

int main()
{
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char key[32], seed[32];
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 32; ++i) {
            key[i] = (unsigned char)(i * 37 + round * 101 + 1);
            seed[i] = (unsigned char)(i * 11 + round);
        }
        RunOnce(ctx, key, seed);
    }
    secp256k1_context_destroy(ctx);
    std::printf("constant-time checks ran (%d)\n", (int)(g_sink & 0));
    return 0;
}
