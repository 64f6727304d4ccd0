// AES-256-CBC with padding, at the size of an encrypted wallet key, beside OpenSSL.
#include <crypto/aes.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

namespace {

// A 32-byte secret with PKCS#7 padding is 48 bytes of ciphertext.
constexpr int SECRET = 32, CIPHER48 = 48;
// The three rows share this key and IV and one plaintext, so they work on the same 48 bytes of
// ciphertext.
const std::vector<unsigned char> KEY(AES256_KEYSIZE, 0x42), IV(AES_BLOCKSIZE, 0x24);

void Encrypt48(benchmark::State& state)
{
    // Built outside the loop, so setting up the key is not in the time.
    const AES256CBCEncrypt enc{KEY.data(), IV.data(), true};
    std::vector<unsigned char> plain(SECRET, 0x5a), cipher(CIPHER48);
    for (auto _ : state) {
        benchmark::DoNotOptimize(enc.Encrypt(plain.data(), SECRET, cipher.data()));
    }
    // Each row counts the 48 bytes of ciphertext, not the 32 of the secret, which keeps their
    // rates comparable.
    state.SetBytesProcessed(state.iterations() * CIPHER48);
}

void Decrypt48(benchmark::State& state)
{
    // Only makes the input for the loop; the decryptor needs valid padding at its end.
    const AES256CBCEncrypt enc{KEY.data(), IV.data(), true};
    const AES256CBCDecrypt dec{KEY.data(), IV.data(), true};
    std::vector<unsigned char> plain(SECRET, 0x5a), cipher(CIPHER48), out(CIPHER48);
    enc.Encrypt(plain.data(), SECRET, cipher.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(dec.Decrypt(cipher.data(), CIPHER48, out.data()));
    }
    state.SetBytesProcessed(state.iterations() * CIPHER48);
}

void OpensslDecrypt48(benchmark::State& state)
{
    // One spare block, since OpenSSL's update calls may write up to a block more than their input.
    std::vector<unsigned char> plain(SECRET, 0x5a), cipher(CIPHER48 + AES_BLOCKSIZE), out(CIPHER48 + AES_BLOCKSIZE);
    // Fetched once, so that no init call has to look the cipher up; released below.
    EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, aes, nullptr, KEY.data(), IV.data());
    EVP_EncryptUpdate(ctx, cipher.data(), &len, plain.data(), SECRET);
    // The update wrote 32 bytes, so the padding block goes in at offset 32.
    EVP_EncryptFinal_ex(ctx, cipher.data() + len, &tail);
    // Key schedule once, as the object above; each call only restarts from the IV.
    EVP_DecryptInit_ex(ctx, aes, nullptr, KEY.data(), IV.data());
    for (auto _ : state) {
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, IV.data());
        EVP_DecryptUpdate(ctx, out.data(), &len, cipher.data(), CIPHER48);
        // The update holds back the last block, giving len = 32; this call checks that block's
        // padding and adds no bytes.
        EVP_DecryptFinal_ex(ctx, out.data() + len, &tail);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(aes);
    state.SetBytesProcessed(state.iterations() * CIPHER48);
}

} // namespace

BENCHMARK(Encrypt48)->Name("AES256CBC/Encrypt48");
BENCHMARK(Decrypt48)->Name("AES256CBC/Decrypt48");
BENCHMARK(OpensslDecrypt48)->Name("AES256CBC/Decrypt48_OpenSSL");
