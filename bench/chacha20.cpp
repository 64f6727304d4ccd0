// The stream cipher, the MAC and the AEAD beside OpenSSL's EVP implementations, each in
// its cheapest form: algorithms fetched once and one context reused.
#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <crypto/poly1305.h>

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <vector>

namespace {

// Shared by the larger rows, so their throughput figures compare messages of equal length.
constexpr size_t KIB4 = 4096;
// Only three bytes are given; the other 29 are zero. The OpenSSL rows read the same array through
// a cast to unsigned char.
const std::array<std::byte, 32> CHACHA_KEY{std::byte{0x11}, std::byte{0x22}, std::byte{0x33}};

void ChaCha20Crypt(benchmark::State& state, size_t size)
{
    // Keyed outside the loop, so key setup is not timed and the iterations draw on one continuing
    // keystream.
    ChaCha20 chacha{CHACHA_KEY};
    std::vector<std::byte> in(size, std::byte{0x5a}), out(size);
    for (auto _ : state) {
        chacha.Crypt(in, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * size);
}

// Counterpart of the 4 KiB ChaCha20Crypt row, also keyed once before the loop.
void OpensslChaCha20Crypt4KiB(benchmark::State& state)
{
    // OpenSSL's 16-byte IV is the 32-bit block counter followed by the 96-bit nonce.
    const unsigned char iv[16] = {};
    std::vector<unsigned char> in(KIB4, 0x5a), out(KIB4);
    EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, chacha, nullptr, reinterpret_cast<const unsigned char*>(CHACHA_KEY.data()), iv);
    int len = 0;
    for (auto _ : state) {
        // A stream cipher holds back no partial block, so each update writes all 4096 bytes and no
        // final call is needed.
        EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), int(in.size()));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(chacha);
    state.SetBytesProcessed(state.iterations() * KIB4);
}

void FSChaCha20Crypt3(benchmark::State& state)
{
    FSChaCha20 fs{CHACHA_KEY, 224};
    std::array<std::byte, 3> chunk{};
    for (auto _ : state) {
        // Encrypts in place, so each iteration takes the previous output as its input. With three
        // bytes a call, the row mostly shows the cost per call.
        fs.Crypt(chunk, chunk);
        benchmark::DoNotOptimize(chunk.data());
    }
    state.SetBytesProcessed(state.iterations() * chunk.size());
}

void Poly1305Tag4KiB(benchmark::State& state)
{
    std::vector<std::byte> msg(KIB4, std::byte{0x5a});
    std::array<std::byte, Poly1305::TAGLEN> tag;
    for (auto _ : state) {
        // A fresh object for each message puts key setup inside the timing, matching the
        // EVP_MAC_init call of the OpenSSL row.
        Poly1305{CHACHA_KEY}.Update(msg).Finalize(tag);
        benchmark::DoNotOptimize(tag.data());
    }
    state.SetBytesProcessed(state.iterations() * KIB4);
}

void OpensslPoly1305Tag4KiB(benchmark::State& state)
{
    std::vector<unsigned char> msg(KIB4, 0x5a);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    // The fetch gives null when no loaded provider offers the algorithm; the row then reports an
    // error, with nothing to free yet.
    if (!mac) {
        state.SkipWithError("Poly1305 not available");
        return;
    }
    // One reused context; the key is set for every message, as a one-time key must be.
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    unsigned char tag[16];
    size_t tag_len = 0;
    for (auto _ : state) {
        EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(CHACHA_KEY.data()), CHACHA_KEY.size(), nullptr);
        EVP_MAC_update(ctx, msg.data(), msg.size());
        EVP_MAC_final(ctx, tag, &tag_len, sizeof(tag));
        benchmark::DoNotOptimize(tag);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    state.SetBytesProcessed(state.iterations() * KIB4);
}

void AeadEncrypt4KiB(benchmark::State& state)
{
    AEADChaCha20Poly1305 aead{CHACHA_KEY};
    // The output needs EXPANSION bytes more than the plaintext.
    std::vector<std::byte> plain(KIB4, std::byte{0x5a}), cipher(KIB4 + AEADChaCha20Poly1305::EXPANSION);
    uint64_t packet = 0;
    for (auto _ : state) {
        // The counter gives every message its own nonce under the single key.
        aead.Encrypt(plain, {}, {}, {0, packet++}, cipher);
        benchmark::DoNotOptimize(cipher.data());
    }
    state.SetBytesProcessed(state.iterations() * KIB4);
}

void AeadDecrypt4KiB(benchmark::State& state)
{
    AEADChaCha20Poly1305 aead{CHACHA_KEY};
    std::vector<std::byte> plain(KIB4, std::byte{0x5a}), cipher(KIB4 + AEADChaCha20Poly1305::EXPANSION);
    // Made once, untimed. Decryption leaves the ciphertext alone, so each iteration can open it
    // again, but only with this same nonce {0, 0}.
    aead.Encrypt(plain, {}, {}, {0, 0}, cipher);
    for (auto _ : state) {
        if (!aead.Decrypt(cipher, {}, {0, 0}, plain, {})) state.SkipWithError("tag mismatch");
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetBytesProcessed(state.iterations() * KIB4);
}

void OpensslAeadEncrypt4KiB(benchmark::State& state)
{
    // The 16 extra bytes hold the tag.
    std::vector<unsigned char> plain(KIB4, 0x5a), cipher(KIB4 + 16);
    EVP_CIPHER* aead = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Keyed once; each packet only sets its nonce.
    EVP_EncryptInit_ex(ctx, aead, nullptr, reinterpret_cast<const unsigned char*>(CHACHA_KEY.data()), nullptr);
    unsigned char nonce[12] = {};
    uint64_t packet = 0;
    int len = 0;
    for (auto _ : state) {
        ++packet;
        // Writes the counter little-endian into bytes 4 to 11, leaving the first four zero: packet
        // 258 gives nonce[4] = 2 and nonce[5] = 1.
        for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(packet >> (8 * i));
        // Null cipher and key arguments keep those already set, so only the nonce changes.
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(ctx, cipher.data(), &len, plain.data(), int(plain.size()));
        // Finishing adds no ciphertext, but it completes the tag, so it has to come before the tag
        // is read.
        EVP_EncryptFinal_ex(ctx, cipher.data() + len, &len);
        // Appends the tag after the ciphertext, at bytes 4096 to 4111.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, cipher.data() + KIB4);
        benchmark::DoNotOptimize(cipher.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(aead);
    state.SetBytesProcessed(state.iterations() * KIB4);
}

} // namespace

// One 64-byte cipher block per call, against 64 blocks in the 4 KiB row, which shows the fixed
// cost of a call.
BENCHMARK_CAPTURE(ChaCha20Crypt, 64, size_t{64})->Name("ChaCha20/Crypt64");
BENCHMARK_CAPTURE(ChaCha20Crypt, 4KiB, KIB4)->Name("ChaCha20/Crypt4KiB");
BENCHMARK(OpensslChaCha20Crypt4KiB)->Name("ChaCha20/Crypt4KiB_OpenSSL");
BENCHMARK(FSChaCha20Crypt3)->Name("FSChaCha20/Crypt3");
BENCHMARK(Poly1305Tag4KiB)->Name("Poly1305/Tag4KiB");
BENCHMARK(OpensslPoly1305Tag4KiB)->Name("Poly1305/Tag4KiB_OpenSSL");
BENCHMARK(AeadEncrypt4KiB)->Name("AEAD/Encrypt4KiB");
BENCHMARK(AeadDecrypt4KiB)->Name("AEAD/Decrypt4KiB");
BENCHMARK(OpensslAeadEncrypt4KiB)->Name("AEAD/Encrypt4KiB_OpenSSL");
