// A context per test whose illegal-argument handler records the texts it receives.
#ifndef VK_TEST_SECP256K1_SIG_FIXTURE_H
#define VK_TEST_SECP256K1_SIG_FIXTURE_H

#include <secp256k1/context.h>
#include <secp256k1/hash.h>
#include <secp256k1/secp256k1.h>

#include <test/secp256k1/test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

class CurveContextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        ASSERT_NE(ctx, nullptr);
        ctx->illegal_callback.fn = Record;
        ctx->illegal_callback.data = &illegal;
    }
    void TearDown() override { secp256k1_context_destroy(ctx); }

    // The texts reported since the last call, then forgets them.
    std::vector<std::string> Illegal()
    {
        std::vector<std::string> r;
        r.swap(illegal);
        return r;
    }

    static void Record(const char* text, void* data) { ((std::vector<std::string>*)data)->push_back(text); }

    // The 33- or 65-byte encoding of a key, as hex.
    std::string Encode(const secp256k1_pubkey& pk, unsigned int flags)
    {
        unsigned char out[65];
        size_t len = sizeof(out);
        EXPECT_EQ(secp256k1_ec_pubkey_serialize(ctx, out, &len, &pk, flags), 1);
        return ToHex(out, len);
    }

    secp256k1_context* ctx = nullptr;
    std::vector<std::string> illegal;
};

inline bool AllZero(const void* p, size_t len)
{
    const unsigned char* b = (const unsigned char*)p;
    for (size_t i = 0; i < len; ++i) {
        if (b[i]) return false;
    }
    return true;
}

// SHA-256 of label || be32(i), the derivation the generated tables use for keys and hashes.
inline std::array<unsigned char, 32> Derived(const char* label, uint32_t i)
{
    std::array<unsigned char, 32> out;
    unsigned char be[4] = {(unsigned char)(i >> 24), (unsigned char)(i >> 16), (unsigned char)(i >> 8), (unsigned char)i};
    secp256k1_sha256 sha;
    secp256k1_sha256_initialize(&sha);
    secp256k1_sha256_write(&sha, (const unsigned char*)label, std::strlen(label));
    secp256k1_sha256_write(&sha, be, 4);
    secp256k1_sha256_finalize(&sha, out.data());
    return out;
}

#endif
