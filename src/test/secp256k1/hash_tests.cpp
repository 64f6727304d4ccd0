/*
 * Checks SHA-256, HMAC-SHA256, the RFC 6979 generator and the nonce functions built on them
 * against tables of expected hex digests. Inputs are decoded with FromHex or B32, run through the
 * library, and the result is turned back into hex, so a mismatch prints as readable text. Some
 * tests also compare two routes to the same value, such as a tag's ready-made starting state with
 * the one computed from the tag text. The tests share only constant tables, so they can run in any
 * order.
 */
#include "test_util.h"
#include "vectors.h"

#include <secp256k1/context.h>
#include <secp256k1/hash.h>

namespace {

// Hashes msg in consecutive chunks of the given sizes, then writes the rest in one last call, so
// an empty list means a single write. The sizes must not add up to more than msg.size(): the
// remainder is an unsigned subtraction and would wrap to a huge length.
std::string Sha256Pieces(const std::vector<unsigned char>& msg, const std::vector<size_t>& pieces)
{
    secp256k1_sha256 h;
    secp256k1_sha256_initialize(&h);
    size_t pos = 0;
    for (size_t p : pieces) {
        secp256k1_sha256_write(&h, msg.data() + pos, p);
        pos += p;
    }
    secp256k1_sha256_write(&h, msg.data() + pos, msg.size() - pos);
    unsigned char out[32];
    secp256k1_sha256_finalize(&h, out);
    return ToHex(out, 32);
}

TEST(Secp256k1Hash, Sha256StandardMessagesAndSplits)
{
    for (const HashCase& c : kSha256Cases) {
        std::vector<unsigned char> msg(c.msg, c.msg + std::strlen(c.msg));
        // A row whose length differs from its text stands for c.len letters 'a', so a long message
        // need not be spelled out.
        if (msg.size() != c.len) msg.assign(c.len, 'a');
        SCOPED_TRACE(c.len);
        EXPECT_EQ(Sha256Pieces(msg, {}), c.digest);
        // Pieces ending exactly at and around block boundaries.
        for (const std::vector<size_t>& pieces :
             std::vector<std::vector<size_t>>{{0, 1}, {63}, {64}, {1, 63, 64}, {55, 1}, {3, 5, 7, 11, 13}}) {
            size_t total = 0;
            for (size_t p : pieces) total += p;
            // Keeps the precondition of Sha256Pieces. A 56-byte message runs with {0, 1}, {55, 1}
            // and the 39 bytes of {3, 5, 7, 11, 13}, and skips {63}, {64} and {1, 63, 64}.
            if (total <= msg.size()) {
                EXPECT_EQ(Sha256Pieces(msg, pieces), c.digest);
            }
        }
    }
}

TEST(Secp256k1Hash, HmacRfc4231)
{
    for (const HmacCase& c : kHmacCases) {
        const auto key = FromHex(c.key), data = FromHex(c.data);
        secp256k1_hmac_sha256 h;
        secp256k1_hmac_sha256_initialize(&h, key.data(), key.size());
        secp256k1_hmac_sha256_write(&h, data.data(), data.size());
        unsigned char out[32];
        secp256k1_hmac_sha256_finalize(&h, out);
        EXPECT_EQ(ToHex(out, 32), c.mac);
    }
}

TEST(Secp256k1Hash, Rfc6979Nonces)
{
    // RFC 6979 A.2.5, SHA-256, first candidates for "sample" and "test" (the key and hashes lie below n).
    EXPECT_EQ(std::string(kRfc6979Cases[0].nonce), "a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60");
    EXPECT_EQ(std::string(kRfc6979Cases[3].nonce), "d16b6ae827f17175e040871a1c7ec3500192c4c92677336ec2537acaee0008e0");
    for (const NonceCase& c : kRfc6979Cases) {
        SCOPED_TRACE(c.nonce);
        const auto msg = B32(c.msg32), key = B32(c.key32);
        std::vector<unsigned char> data = c.data32 ? FromHex(c.data32) : std::vector<unsigned char>();
        std::vector<unsigned char> algo = c.algo16 ? FromHex(c.algo16) : std::vector<unsigned char>();
        unsigned char out[32];
        // An optional input missing from the table goes in as a null pointer; the empty vector
        // made for it is not used.
        EXPECT_EQ(secp256k1_nonce_function_rfc6979(out, msg.data(), key.data(), c.algo16 ? algo.data() : nullptr,
                                                   c.data32 ? data.data() : nullptr, c.counter),
                  1);
        EXPECT_EQ(ToHex(out, 32), c.nonce);
    }
}

TEST(Secp256k1Hash, Rfc6979GeneratorOutputsFollowOneAnother)
{
    // Counter c gives output c + 1 of a generator keyed with key || reduced message.
    const NonceCase& c = kRfc6979Cases[0];
    const auto msg = B32(c.msg32), key = B32(c.key32);
    unsigned char material[64];
    std::memcpy(material, key.data(), 32);
    // The message is copied unreduced, which matches the nonce function's reduced message only
    // because this row's hash lies below n.
    std::memcpy(material + 32, msg.data(), 32);
    secp256k1_rfc6979_hmac_sha256 rng;
    secp256k1_rfc6979_hmac_sha256_initialize(&rng, material, 64);
    for (unsigned ctr = 0; ctr < 3; ++ctr) {
        unsigned char a[32], b[32];
        secp256k1_rfc6979_hmac_sha256_generate(&rng, a);
        // The generator keeps its state between calls, while the nonce function starts afresh and
        // must step forward by itself: ctr = 2 has to equal the third output of rng.
        secp256k1_nonce_function_rfc6979(b, msg.data(), key.data(), nullptr, nullptr, ctr);
        EXPECT_EQ(ToHex(a, 32), ToHex(b, 32));
    }
}

TEST(Secp256k1Hash, TaggedMidstatesAndMask)
{
    // Entry i belongs to the tag in row i of kTagCases, so both lists must keep the same order.
    // The count check is fatal because the loop indexes both with one i.
    void (*inits[])(secp256k1_sha256*) = {secp256k1_sha256_initialize_aux_tag, secp256k1_sha256_initialize_nonce_tag,
                                          secp256k1_sha256_initialize_challenge_tag,
                                          secp256k1_ellswift_sha256_initialize_create_tag,
                                          secp256k1_ellswift_sha256_initialize_vip324_tag};
    ASSERT_EQ(sizeof(inits) / sizeof(inits[0]), sizeof(kTagCases) / sizeof(kTagCases[0]));
    for (size_t i = 0; i < sizeof(kTagCases) / sizeof(kTagCases[0]); ++i) {
        const TagCase& c = kTagCases[i];
        SCOPED_TRACE(c.tag);
        const auto msg = FromHex(c.msg);
        secp256k1_sha256 pre, general;
        inits[i](&pre);
        secp256k1_sha256_initialize_tagged(&general, (const unsigned char*)c.tag, std::strlen(c.tag));
        // A tagged hash first absorbs SHA256(tag) twice, 32 + 32 = 64 bytes or exactly one block.
        // The whole prefix is then folded into s with nothing pending in the buffer, so comparing
        // s and the byte count is enough.
        EXPECT_EQ(0, std::memcmp(pre.s, general.s, sizeof(pre.s)));
        EXPECT_EQ(pre.bytes, 64u);
        EXPECT_EQ(general.bytes, 64u);
        secp256k1_sha256_write(&pre, msg.data(), msg.size());
        unsigned char out[32];
        secp256k1_sha256_finalize(&pre, out);
        EXPECT_EQ(ToHex(out, 32), c.digest);
    }
    EXPECT_EQ(ToHex(secp256k1_vip340_zero_aux_mask, 32), kZeroAuxMask);
}

TEST(Secp256k1Hash, Vip340Nonce)
{
    for (const Vip340NonceCase& c : kVip340NonceCases) {
        SCOPED_TRACE(c.nonce);
        const auto key = FromHex(c.key), pk = FromHex(c.pk), msg = FromHex(c.msg), algo = FromHex(c.algo);
        // For a row without data the first call below gets null and the second gets these zero
        // bytes. For a row with data both calls get the same input.
        std::vector<unsigned char> data = c.data ? FromHex(c.data) : std::vector<unsigned char>(32, 0);
        unsigned char out[32], out2[32];
        EXPECT_EQ(secp256k1_nonce_function_vip340(out, msg.data(), msg.size(), key.data(), pk.data(), algo.data(),
                                                  algo.size(), c.data ? data.data() : nullptr),
                  1);
        EXPECT_EQ(ToHex(out, 32), c.nonce);
        // Null data equals 32 zero bytes.
        secp256k1_nonce_function_vip340(out2, msg.data(), msg.size(), key.data(), pk.data(), algo.data(), algo.size(),
                                        data.data());
        EXPECT_EQ(ToHex(out2, 32), c.nonce);
    }
    unsigned char out[32] = {0};
    const unsigned char k[32] = {1};
    // The function needs an algorithm tag and returns 0 without one. The other pointers are all
    // valid, so the null algo is the only cause.
    EXPECT_EQ(secp256k1_nonce_function_vip340(out, k, 32, k, k, nullptr, 0, nullptr), 0);
}

TEST(Secp256k1Hash, SelfTestDigest)
{
    EXPECT_EQ(secp256k1_selftest_sha256(), 1);
}

} // namespace
