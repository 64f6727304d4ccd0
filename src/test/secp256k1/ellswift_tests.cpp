// ElligatorSwift decoding, encoding and the x-only key exchange against an
// independent model.
#include <secp256k1/ellswift.h>
#include <secp256k1/modinv.h>
#include <secp256k1/secp256k1.h>
#include <secp256k1/secp256k1_ellswift.h>

#include <test/secp256k1/curve_hex.h>
#include <test/secp256k1/sig_fixture.h>
#include <test/secp256k1/sig_vectors.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The group order n plus one. Reduction modulo n turns it into 1, which is why KeyRange expects
// the same exchange output for it as for kOne.
const char* const kN1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142";
const char* const kOne = "0000000000000000000000000000000000000000000000000000000000000001";

class EllswiftTest : public CurveContextTest {};

// Returns the x coordinate that a 64-byte encoding stands for, as hex. Bytes 0-31 are u and bytes
// 32-63 are t, both big-endian. The decoder yields x as a fraction xn/xd, so one inversion and one
// multiplication follow.
std::string Decode(const unsigned char* ell64)
{
    secp256k1_fe u, t, xn, xd;
    // Reading modulo p accepts values of p or more, so a string such as 64 bytes of 0xff decodes
    // instead of being refused.
    secp256k1_fe_set_b32_mod(&u, ell64);
    secp256k1_fe_set_b32_mod(&t, ell64 + 32);
    secp256k1_ellswift_xswiftec_frac_var(&xn, &xd, &u, &t);
    secp256k1_fe_inv_var(&xd, &xd);
    secp256k1_fe_mul(&xn, &xn, &xd);
    secp256k1_fe_normalize(&xn);
    return FeStr(xn);
}

TEST_F(EllswiftTest, Decoding)
{
    for (const EllswiftDecodeCase& c : kEllswiftDecodeCases) {
        EXPECT_EQ(Decode(FromHex(c.ell64).data()), c.x) << c.ell64;
    }
    // The two fixed decodings: all zero through the second candidate, all 0xff through the third.
    EXPECT_EQ(std::string(kEllswiftDecodeCases[0].x), "edd1fd3e327ce90cc7a3542614289aee9682003e9cf7dcc9cf2ca9743be5aa0c");
    // These literals tie rows 0 and 1 to fixed values. The loop above compares the decoder with
    // whatever the table holds, so it would not notice if those rows were replaced.
    EXPECT_EQ(std::string(kEllswiftDecodeCases[1].x), "a9d2410259b9697cce4599ef2f96fbe8b47d53dcdff28ba28810f0607b89a740");
    // Zero u or t read as 1; t with t^2 = -(u^3 + 7) reads as 2t.
    std::vector<unsigned char> e = FromHex(kEllswiftDecodeCases[2].ell64);
    const std::string x = Decode(e.data());
    // Byte 63 is the lowest byte of t, so a zero t becomes 1 here. Byte 31 does the same for u
    // further down.
    e[63] = 1;
    EXPECT_EQ(Decode(e.data()), x);
    e = FromHex(kEllswiftDecodeCases[3].ell64);
    const std::string y = Decode(e.data());
    e[31] = 1;
    EXPECT_EQ(Decode(e.data()), y);
    e = FromHex(kEllswiftDecodeCases[4].ell64);
    secp256k1_fe t = FeHex(ToHex(e.data() + 32, 32).c_str());
    secp256k1_fe_mul_int(&t, 2);
    // Doubling leaves limbs that may be unreduced, and secp256k1_fe_get_b32 needs a normalized
    // element, so this has to come before t is written back.
    secp256k1_fe_normalize(&t);
    const std::string x4 = Decode(e.data());
    secp256k1_fe_get_b32(e.data() + 32, &t);
    EXPECT_EQ(Decode(e.data()), x4);
}

// Every branch of the inverse that succeeds decodes back to x.
TEST_F(EllswiftTest, InverseRoundTrip)
{
    // Counts the successes of each branch c. A branch that fails is skipped without a comparison,
    // so one that failed for every input would otherwise pass unnoticed.
    int successes[8] = {0};
    for (int i = 0; i < 40; ++i) {
        const auto xb = Derived("ellswift x", (uint32_t)i), ub = Derived("ellswift u", (uint32_t)i);
        secp256k1_fe x, u, t;
        secp256k1_fe_set_b32_mod(&x, xb.data());
        secp256k1_fe_set_b32_mod(&u, ub.data());
        secp256k1_fe_normalize(&x);
        secp256k1_ge pt;
        // Roughly half of all field elements are the x of a curve point, so some of the 40 draws
        // are dropped. The lift serves just as that check; pt is not read again.
        if (!secp256k1_ge_set_xo_var(&pt, &x, 0)) continue;
        for (int c = 0; c < 8; ++c) {
            // A zero return means that this x and u have no t in branch c, which is a normal
            // outcome and not an error.
            if (!secp256k1_ellswift_xswiftec_inv_var(&t, &x, &u, c)) continue;
            ++successes[c];
            unsigned char e[64];
            secp256k1_fe_normalize(&u);
            secp256k1_fe_get_b32(e, &u);
            secp256k1_fe_normalize(&t);
            secp256k1_fe_get_b32(e + 32, &t);
            EXPECT_EQ(Decode(e), FeStr(x)) << i << " " << c;
        }
    }
    for (int c = 0; c < 8; ++c) EXPECT_GT(successes[c], 0) << c;
}

TEST_F(EllswiftTest, CreateAgreesWithModel)
{
    for (const EllswiftCreateCase& c : kEllswiftCreateCases) {
        const auto key = B32(c.seckey);
        std::vector<unsigned char> aux;
        // Some rows have no aux. They pass a null pointer to the call, not an empty buffer.
        if (c.aux) aux = FromHex(c.aux);
        unsigned char ell[64];
        ASSERT_EQ(secp256k1_ellswift_create(ctx, ell, key.data(), c.aux ? aux.data() : nullptr), 1);
        EXPECT_EQ(ToHex(ell, 64), c.ell64);
        // It decodes to the key's x, and t's parity is that of y.
        secp256k1_pubkey pk;
        // The ordinary public key gives a second route to x. Its compressed form is a prefix byte
        // and then x; the prefix is 02 for even y and 03 for odd y, so its low bit is the parity
        // that byte 63 of the encoding must share.
        ASSERT_EQ(secp256k1_ec_pubkey_create(ctx, &pk, key.data()), 1);
        unsigned char enc[33];
        size_t len = sizeof(enc);
        ASSERT_EQ(secp256k1_ec_pubkey_serialize(ctx, enc, &len, &pk, SECP256K1_EC_COMPRESSED), 1);
        EXPECT_EQ(Decode(ell), ToHex(enc + 1, 32));
        EXPECT_EQ(ell[63] & 1, enc[0] & 1);
    }
    // A null aux differs from 32 zero bytes.
    const auto key = B32(kOne);
    const unsigned char zero32[32] = {0};
    unsigned char a[64], b[64];
    ASSERT_EQ(secp256k1_ellswift_create(ctx, a, key.data(), nullptr), 1);
    ASSERT_EQ(secp256k1_ellswift_create(ctx, b, key.data(), zero32), 1);
    EXPECT_NE(ToHex(a, 64), ToHex(b, 64));
    EXPECT_TRUE(Illegal().empty());
}

TEST_F(EllswiftTest, KeyExchangeAgreesWithModel)
{
    for (const EllswiftXdhCase& c : kEllswiftXdhCases) {
        const auto ka = B32(c.key_a), kb = B32(c.key_b);
        const std::vector<unsigned char> ea = FromHex(c.ell_a), eb = FromHex(c.ell_b);
        unsigned char out[32];
        // Party 0 holds key A and party 1 holds key B. The encodings keep the order A, B in both
        // calls, so just the secret key and the party flag change between them.
        ASSERT_EQ(secp256k1_ellswift_xdh(ctx, out, ea.data(), eb.data(), ka.data(), 0,
                                         secp256k1_ellswift_xdh_hash_function_vip324, nullptr),
                  1);
        EXPECT_EQ(ToHex(out, 32), c.secret);
        ASSERT_EQ(secp256k1_ellswift_xdh(ctx, out, ea.data(), eb.data(), kb.data(), 1,
                                         secp256k1_ellswift_xdh_hash_function_vip324, nullptr),
                  1);
        // B's side agrees whenever ell_b really is B's encoding.
        if (&c - kEllswiftXdhCases < 4) {
            EXPECT_EQ(ToHex(out, 32), c.secret);
        }
    }
    EXPECT_TRUE(Illegal().empty());
}

// A hash callback that reports failure. It counts its calls through data and leaves a recognizable
// 0x77 pattern, so a test can tell that it ran and what became of its output.
int RefusingHash(unsigned char* output, const unsigned char*, const unsigned char*, const unsigned char*, void* data)
{
    ++*(int*)data;
    std::memset(output, 0x77, 32);
    return 0;
}

// Key creation refuses keys of n or more; the key exchange reduces them.
TEST_F(EllswiftTest, KeyRange)
{
    const EllswiftXdhCase& c = kEllswiftXdhCases[0];
    const std::vector<unsigned char> ea = FromHex(c.ell_a), eb = FromHex(c.ell_b);
    const auto one = B32(kOne), n = B32(kN), n1 = B32(kN1), zero = B32(std::string(64, '0').c_str());
    unsigned char ell[64];
    for (const auto& bad : {zero, n, n1}) {
        // The 0xaa fill makes the zero check meaningful: it passes when the failing call has
        // itself cleared all 64 bytes.
        std::memset(ell, 0xaa, sizeof(ell));
        EXPECT_EQ(secp256k1_ellswift_create(ctx, ell, bad.data(), nullptr), 0);
        EXPECT_TRUE(AllZero(ell, sizeof(ell)));
    }
    EXPECT_TRUE(Illegal().empty());

    unsigned char with1[32], with_n1[32], out[32];
    ASSERT_EQ(secp256k1_ellswift_xdh(ctx, with1, ea.data(), eb.data(), one.data(), 0,
                                     secp256k1_ellswift_xdh_hash_function_vip324, nullptr),
              1);
    // n + 1 reduces to 1, so this must equal the output for key 1, although creation refused the
    // same bytes above.
    ASSERT_EQ(secp256k1_ellswift_xdh(ctx, with_n1, ea.data(), eb.data(), n1.data(), 0,
                                     secp256k1_ellswift_xdh_hash_function_vip324, nullptr),
              1);
    EXPECT_EQ(ToHex(with_n1, 32), ToHex(with1, 32));
    // Keys that reduce to zero fail, after hashing as key 1 would.
    for (const auto& bad : {zero, n}) {
        // Clearing out on each pass keeps the second key from passing on the output left by the
        // first.
        std::memset(out, 0, sizeof(out));
        EXPECT_EQ(secp256k1_ellswift_xdh(ctx, out, ea.data(), eb.data(), bad.data(), 0,
                                         secp256k1_ellswift_xdh_hash_function_vip324, nullptr),
                  0);
        EXPECT_EQ(ToHex(out, 32), ToHex(with1, 32));
    }
    int calls = 0;
    EXPECT_EQ(secp256k1_ellswift_xdh(ctx, out, ea.data(), eb.data(), one.data(), 0, RefusingHash, &calls), 0);
    EXPECT_EQ(calls, 1);
    // The callback's bytes stay in out even though the exchange returns 0, so a caller has to go
    // by the return value and not by the buffer.
    EXPECT_EQ(out[0], 0x77);
    EXPECT_TRUE(Illegal().empty());

    std::memset(ell, 0xaa, sizeof(ell));
    EXPECT_EQ(secp256k1_ellswift_create(ctx, ell, nullptr, nullptr), 0);
    EXPECT_TRUE(AllZero(ell, sizeof(ell)));
    EXPECT_EQ(secp256k1_ellswift_xdh(ctx, out, ea.data(), eb.data(), one.data(), 0, nullptr, nullptr), 0);
    // Both misuses appear in call order. Reading the record also empties it, since the next check
    // expects a single new message.
    EXPECT_EQ(Illegal(), (std::vector<std::string>{"seckey32 != NULL", "hashfp != NULL"}));
    secp256k1_context copy = *secp256k1_context_static;
    // The copied context has no generator table, which key creation needs. Borrowing the callback
    // sends the resulting complaint to the fixture's record.
    copy.illegal_callback = ctx->illegal_callback;
    std::memset(ell, 0xaa, sizeof(ell));
    EXPECT_EQ(secp256k1_ellswift_create(&copy, ell, one.data(), nullptr), 0);
    EXPECT_TRUE(AllZero(ell, sizeof(ell)));
    EXPECT_EQ(Illegal(), std::vector<std::string>{"secp256k1_ecmult_gen_context_is_built(&ctx->ecmult_gen_ctx)"});
}

} // namespace
