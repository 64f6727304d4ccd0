// Signing, verification, key derivation and the ElligatorSwift key exchange of
// the curve library, next to OpenSSL's ECDSA on the same curve as a reference.
#include <secp256k1/secp256k1.h>
#include <secp256k1/secp256k1_ellswift.h>
#include <secp256k1/secp256k1_extrakeys.h>
#include <secp256k1/secp256k1_schnorrsig.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>

namespace {

// Fixed inputs shared by the rows. Both arrays also serve as secret keys, so each must be nonzero
// and below the group order; the leading bytes 1 and 5 see to that.
struct Inputs {
    unsigned char key[32];
    unsigned char msg[32];
    Inputs()
    {
        for (int i = 0; i < 32; ++i) {
            key[i] = (unsigned char)(i * 17 + 1);
            msg[i] = (unsigned char)(i * 23 + 5);
        }
    }
};

// A fresh context per run, randomized as the node's signing context is.
struct Context {
    // Owned by this struct: created and randomized in the constructor, destroyed once in the
    // destructor. The rows keep it as a local and pass only the raw pointer on.
    secp256k1_context* ctx;
    Context() : ctx(secp256k1_context_create(SECP256K1_CONTEXT_NONE))
    {
        unsigned char seed[32];
        for (int i = 0; i < 32; ++i) seed[i] = (unsigned char)(i * 3 + 7);
        secp256k1_context_randomize(ctx, seed);
    }
    ~Context() { secp256k1_context_destroy(ctx); }
};

void Secp256k1_EcdsaSign(benchmark::State& state)
{
    Context c;
    Inputs in;
    secp256k1_ecdsa_signature sig;
    for (auto _ : state) {
        // The null nonce function selects the library's default, which derives the nonce from key
        // and message. With an unchanged message each round would repeat the very same signature.
        if (!secp256k1_ecdsa_sign(c.ctx, &sig, in.msg, in.key, nullptr, nullptr)) state.SkipWithError("sign");
        // Each signature's s feeds the next message, as distinct hashes would.
        in.msg[0] ^= sig.data[40];
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(Secp256k1_EcdsaSign)->Name("Secp256k1/EcdsaSign");

void Secp256k1_EcdsaVerify(benchmark::State& state)
{
    Context c;
    Inputs in;
    secp256k1_pubkey pk;
    secp256k1_ecdsa_signature sig;
    secp256k1_ec_pubkey_create(c.ctx, &pk, in.key);
    // Made once before the loop, so the timed part is verification alone, on the same signature
    // each round.
    secp256k1_ecdsa_sign(c.ctx, &sig, in.msg, in.key, nullptr, nullptr);
    for (auto _ : state) {
        if (!secp256k1_ecdsa_verify(c.ctx, &sig, in.msg, &pk)) state.SkipWithError("verify");
    }
}
BENCHMARK(Secp256k1_EcdsaVerify)->Name("Secp256k1/EcdsaVerify");

void Secp256k1_PubkeyCreate(benchmark::State& state)
{
    Context c;
    Inputs in;
    secp256k1_pubkey pk;
    for (auto _ : state) {
        if (!secp256k1_ec_pubkey_create(c.ctx, &pk, in.key)) state.SkipWithError("create");
        // The mask keeps the leading key byte at 0x3f or less, so the key stays below the group
        // order. For example 0x01 ^ (0xff & 0x3f) gives 0x3e.
        in.key[0] ^= pk.data[7] & 0x3f;
        benchmark::DoNotOptimize(pk);
    }
}
BENCHMARK(Secp256k1_PubkeyCreate)->Name("Secp256k1/PubkeyCreate");

void Secp256k1_SchnorrSign(benchmark::State& state)
{
    Context c;
    Inputs in;
    secp256k1_keypair kp;
    unsigned char sig[64];
    // The keypair already holds the public key, so the loop doesn't pay for deriving it.
    secp256k1_keypair_create(c.ctx, &kp, in.key);
    for (auto _ : state) {
        if (!secp256k1_schnorrsig_sign32(c.ctx, sig, in.msg, &kp, nullptr)) state.SkipWithError("sign");
        // Bytes 32 to 63 of a Schnorr signature are its s half, so this too feeds s into the next
        // message.
        in.msg[0] ^= sig[40];
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(Secp256k1_SchnorrSign)->Name("Secp256k1/SchnorrSign");

void Secp256k1_SchnorrVerify(benchmark::State& state)
{
    Context c;
    Inputs in;
    secp256k1_keypair kp;
    secp256k1_xonly_pubkey pk;
    unsigned char sig[64];
    secp256k1_keypair_create(c.ctx, &kp, in.key);
    // The null argument declines the parity of the point, which verification against an x-only key
    // doesn't need.
    secp256k1_keypair_xonly_pub(c.ctx, &pk, nullptr, &kp);
    secp256k1_schnorrsig_sign32(c.ctx, sig, in.msg, &kp, nullptr);
    for (auto _ : state) {
        if (!secp256k1_schnorrsig_verify(c.ctx, sig, in.msg, 32, &pk)) state.SkipWithError("verify");
    }
}
BENCHMARK(Secp256k1_SchnorrVerify)->Name("Secp256k1/SchnorrVerify");

void Secp256k1_EllswiftCreate(benchmark::State& state)
{
    Context c;
    Inputs in;
    unsigned char ell[64];
    for (auto _ : state) {
        // The message bytes act as the extra randomness here. Changing them gives another encoding
        // of the same public key, so the rounds cover different encoding searches.
        if (!secp256k1_ellswift_create(c.ctx, ell, in.key, in.msg)) state.SkipWithError("create");
        in.msg[0] ^= ell[5];
        benchmark::DoNotOptimize(ell);
    }
}
BENCHMARK(Secp256k1_EllswiftCreate)->Name("Secp256k1/EllswiftCreate");

void Secp256k1_EllswiftXdh(benchmark::State& state)
{
    Context c;
    Inputs in;
    unsigned char ours[64], theirs[64], secret[32];
    secp256k1_ellswift_create(c.ctx, ours, in.key, nullptr);
    // The message bytes stand in as the other side's secret key.
    secp256k1_ellswift_create(c.ctx, theirs, in.msg, nullptr);
    for (auto _ : state) {
        // Party 0 says that the secret key belongs to the first encoding, ours.
        if (!secp256k1_ellswift_xdh(c.ctx, secret, ours, theirs, in.key, 0,
                                    secp256k1_ellswift_xdh_hash_function_vip324, nullptr)) {
            state.SkipWithError("xdh");
        }
        // Only the last byte moves, so the key stays valid. It no longer matches ours, but that
        // encoding enters only the hash, so the work per round is the same.
        in.key[31] ^= secret[0] & 0x3f;
        benchmark::DoNotOptimize(secret);
    }
}
BENCHMARK(Secp256k1_EllswiftXdh)->Name("Secp256k1/EllswiftXdh");

// OpenSSL's ECDSA over secp256k1 on a 32-byte digest, with one reused operation context.
struct OpensslKey {
    // A random key for each run, unlike the fixed one in Inputs.
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1");
    ~OpensslKey() { EVP_PKEY_free(pkey); }
};

void OpenSSL_EcdsaSign(benchmark::State& state)
{
    OpensslKey key;
    Inputs in;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
    unsigned char sig[80];
    // The null checks come first so that the init call is reached only with a key and a context.
    // An error set before the loop keeps its body from running.
    if (!key.pkey || !ctx || EVP_PKEY_sign_init(ctx) != 1) state.SkipWithError("setup");
    for (auto _ : state) {
        // The call reads len as the buffer's capacity and overwrites it with the signature's size,
        // so it must be reset each round. A DER signature on this curve takes at most 72 bytes, 2
        // + 2 * (2 + 33), which fits in 80.
        size_t len = sizeof(sig);
        if (EVP_PKEY_sign(ctx, sig, &len, in.msg, 32) != 1) state.SkipWithError("sign");
        benchmark::DoNotOptimize(sig);
    }
    EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(OpenSSL_EcdsaSign)->Name("OpenSSL/EcdsaSignSecp256k1");

void OpenSSL_EcdsaVerify(benchmark::State& state)
{
    OpensslKey key;
    Inputs in;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
    unsigned char sig[80];
    size_t len = sizeof(sig);
    // The order matters: one context first signs, which sets len to the real size, and is then
    // switched to verification for the loop.
    if (!key.pkey || !ctx || EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_sign(ctx, sig, &len, in.msg, 32) != 1 ||
        EVP_PKEY_verify_init(ctx) != 1) {
        state.SkipWithError("setup");
    }
    for (auto _ : state) {
        if (EVP_PKEY_verify(ctx, sig, len, in.msg, 32) != 1) state.SkipWithError("verify");
    }
    EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(OpenSSL_EcdsaVerify)->Name("OpenSSL/EcdsaVerifySecp256k1");

} // namespace
