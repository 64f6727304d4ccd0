// The hashers beside OpenSSL's EVP implementation of the same function.
#include <crypto/common.h>
#include <crypto/hmac_sha256.h>
#include <crypto/hmac_sha512.h>
#include <crypto/ripemd160.h>
#include <crypto/sha1.h>
#include <crypto/sha3.h>
#include <crypto/sha512.h>
#include <crypto/siphash.h>
#include <uint256.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace {

// Times the project's hashers on fixed inputs, with OpenSSL rows next to the stream and plain
// SipHash ones. The stream rows hash the same 1 MiB buffer in every iteration and report
// throughput, while the HMAC and SipHash rows measure single short messages. The SipHash rows
// chain each result into the next call, and the OpenSSL one first checks that both libraries
// agree.
constexpr size_t MIB = 1 << 20;

// Builds a new hasher in each iteration, so its setup is timed along with the data.
template <typename H>
void Stream1MiB(benchmark::State& state)
{
    const std::vector<unsigned char> data(MIB, 0x5a);
    unsigned char out[H::OUTPUT_SIZE];
    for (auto _ : state) {
        H h;
        // Chosen at compile time: a hasher whose Write takes a pointer and a length uses the first
        // branch, and any other gets the whole vector as one argument.
        if constexpr (requires { h.Write(data.data(), data.size()); }) {
            h.Write(data.data(), data.size()).Finalize(out);
        } else {
            h.Write(data).Finalize(out);
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * MIB);
}

// One reused context with the digest fetched once, OpenSSL's cheapest form of a stream.
void OpensslStream1MiB(benchmark::State& state, const char* name)
{
    const std::vector<unsigned char> data(MIB, 0x5a);
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    // The fetch gives null when no loaded provider offers the digest; returning here leaves
    // nothing to free.
    if (!md) {
        state.SkipWithError("digest not available");
        return;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        // Initialising again resets the context, which is what lets one context serve every
        // iteration.
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, out, nullptr);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(state.iterations() * MIB);
}

template <typename Mac>
void Hmac32B(benchmark::State& state)
{
    const std::vector<unsigned char> key(32, 0x11), msg(32, 0x22);
    unsigned char out[Mac::OUTPUT_SIZE];
    for (auto _ : state) {
        // The key setup is part of the measured time. A 32-byte key is shorter than either hash's
        // block (64 and 128 bytes), so HMAC pads it instead of hashing it first.
        Mac{key.data(), key.size()}.Write(msg.data(), msg.size()).Finalize(out);
        benchmark::DoNotOptimize(out);
    }
}

void SipHashUint256Bench(benchmark::State& state)
{
    uint256 val{uint256::ONE};
    // These are the key bytes 0 to 15 read as two little-endian words, the same key
    // SipHashUint256Openssl passes as an array.
    uint64_t k0 = 0x0706050403020100ull, k1 = 0x0F0E0D0C0B0A0908ull;
    for (auto _ : state) {
        // Feed each result back into the key so the calls cannot overlap or be hoisted.
        k0 = SipHashUint256(k0, k1, val);
        benchmark::DoNotOptimize(k0);
    }
}

void SipHashUint256ExtraBench(benchmark::State& state)
{
    uint256 val{uint256::ONE};
    uint64_t k0 = 0x0706050403020100ull, k1 = 0x0F0E0D0C0B0A0908ull;
    uint32_t n = 0;
    for (auto _ : state) {
        // The counter is raised first, so the first call hashes 1, and both the key and the extra
        // word change between calls.
        k0 = SipHashUint256Extra(k0, k1, val, ++n);
        benchmark::DoNotOptimize(k0);
    }
}

// OpenSSL's cheapest form of the same hash: the key and the output size are
// set once, and each call starts again from the stored key. Each result goes
// into the next message, as the rows above feed theirs into the key.
void SipHashUint256Openssl(benchmark::State& state)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // The parameter list holds a pointer to size, so size must stay alive until the keyed init
    // below has read it.
    size_t size = 8;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t("size", &size), OSSL_PARAM_construct_end()};
    const unsigned char key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // A first byte of 1 and zeros after it are the bytes of uint256::ONE, the message the other
    // SipHash rows use.
    unsigned char msg[32] = {1}, out[8];
    size_t outl = 0;
    const auto hash = [&] {
        EVP_MAC_init(ctx, nullptr, 0, nullptr);
        EVP_MAC_update(ctx, msg, sizeof(msg));
        EVP_MAC_final(ctx, out, &outl, sizeof(out));
    };
    // A failed fetch leaves ctx null and is caught here too. After SkipWithError the timed loop
    // runs no iterations, so control falls through to the frees, which accept null.
    if (!ctx || EVP_MAC_init(ctx, key, sizeof(key), params) != 1) {
        state.SkipWithError("SipHash not available");
    } else {
        hash();
        const uint64_t ours = SipHashUint256(0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull, uint256{msg});
        if (outl != 8 || ReadLE64(out) != ours) state.SkipWithError("OpenSSL's SipHash differs from ours");
    }
    for (auto _ : state) {
        hash();
        // Only the first 8 of the 32 message bytes change, enough to make each call depend on the
        // one before.
        std::memcpy(msg, out, sizeof(out));
        benchmark::DoNotOptimize(msg);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
}

} // namespace

BENCHMARK(Stream1MiB<CSHA512>)->Name("SHA512/Stream1MiB");
BENCHMARK_CAPTURE(OpensslStream1MiB, sha512, "SHA512")->Name("SHA512/Stream1MiB_OpenSSL");
BENCHMARK(Stream1MiB<CSHA1>)->Name("SHA1/Stream1MiB");
BENCHMARK_CAPTURE(OpensslStream1MiB, sha1, "SHA1")->Name("SHA1/Stream1MiB_OpenSSL");
BENCHMARK(Stream1MiB<CRIPEMD160>)->Name("RIPEMD160/Stream1MiB");
BENCHMARK_CAPTURE(OpensslStream1MiB, ripemd160, "RIPEMD160")->Name("RIPEMD160/Stream1MiB_OpenSSL");
BENCHMARK(Stream1MiB<SHA3_256>)->Name("SHA3_256/Stream1MiB");
// The middle argument must be an identifier, hence the underscore; the string is the name OpenSSL
// looks up.
BENCHMARK_CAPTURE(OpensslStream1MiB, sha3_256, "SHA3-256")->Name("SHA3_256/Stream1MiB_OpenSSL");
BENCHMARK(Hmac32B<CHMAC_SHA256>)->Name("HMAC_SHA256/Key32Msg32");
BENCHMARK(Hmac32B<CHMAC_SHA512>)->Name("HMAC_SHA512/Key32Msg32");
BENCHMARK(SipHashUint256Bench)->Name("SipHash/Uint256");
BENCHMARK(SipHashUint256ExtraBench)->Name("SipHash/Uint256Extra");
BENCHMARK(SipHashUint256Openssl)->Name("SipHash/Uint256_OpenSSL");
