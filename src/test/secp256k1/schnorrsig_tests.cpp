// VIP340 Schnorr signatures against an independent model.
#include <secp256k1/schnorrsig.h>
#include <secp256k1/secp256k1_extrakeys.h>
#include <secp256k1/secp256k1_schnorrsig.h>

#include <test/secp256k1/sig_fixture.h>
#include <test/secp256k1/sig_vectors.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes ctx and the record of illegal-argument texts from the fixture. Illegal() empties the
// record as it reads it, so a check covers only the calls made since the one before.
class SchnorrTest : public CurveContextTest {};

TEST_F(SchnorrTest, AgreesWithModel)
{
    for (const SchnorrCase& c : kSchnorrCases) {
        const auto key = B32(c.seckey);
        const std::vector<unsigned char> msg = FromHex(c.msg);
        std::vector<unsigned char> aux;
        if (c.aux) aux = FromHex(c.aux);
        unsigned char* auxp = c.aux ? aux.data() : nullptr;
        secp256k1_keypair kp;
        ASSERT_EQ(secp256k1_keypair_create(ctx, &kp, key.data()), 1);
        unsigned char sig[64];
        // sign32 has no length argument and reads exactly 32 bytes. Other lengths, an empty
        // message included, go through sign_core, where a null nonce function selects the default
        // one.
        if (msg.size() == 32) {
            ASSERT_EQ(secp256k1_schnorrsig_sign32(ctx, sig, msg.data(), &kp, auxp), 1);
        } else {
            ASSERT_EQ(secp256k1_schnorrsig_sign_core(ctx, sig, msg.data(), msg.size(), &kp, nullptr, auxp), 1);
        }
        EXPECT_EQ(ToHex(sig, 64), c.sig) << c.msg;
        secp256k1_xonly_pubkey pk;
        ASSERT_EQ(secp256k1_keypair_xonly_pub(ctx, &pk, nullptr, &kp), 1);
        EXPECT_EQ(secp256k1_schnorrsig_verify(ctx, sig, msg.data(), msg.size(), &pk), 1);
        // Verification needs no generator tables.
        EXPECT_EQ(secp256k1_schnorrsig_verify(secp256k1_context_static, sig, msg.data(), msg.size(), &pk), 1);
    }
    EXPECT_TRUE(Illegal().empty());
}

TEST_F(SchnorrTest, VerifyVerdicts)
{
    for (const SchnorrVerifyCase& c : kSchnorrVerifyCases) {
        const auto xb = B32(c.xonly);
        const std::vector<unsigned char> msg = FromHex(c.msg), sig = FromHex(c.sig);
        secp256k1_xonly_pubkey pk;
        // A key that does not parse ends the test, so a row's x must belong to a curve point and a
        // verdict of 0 has to come from the signature check. The decoded signature must hold 64
        // bytes, as verify takes no length for it.
        ASSERT_EQ(secp256k1_xonly_pubkey_parse(ctx, &pk, xb.data()), 1);
        EXPECT_EQ(secp256k1_schnorrsig_verify(ctx, sig.data(), msg.data(), msg.size(), &pk), c.valid)
            << c.msg << " " << c.sig;
    }
    // A wrong signature is an ordinary result of 0 and not a misuse of the interface, so even the
    // failing rows must leave the record empty.
    EXPECT_TRUE(Illegal().empty());
}

// Fails without touching nonce32, so signing has to go by the return value.
int RefusingNonce(unsigned char*, const unsigned char*, size_t, const unsigned char*, const unsigned char*,
                  const unsigned char*, size_t, void*)
{
    return 0;
}

// Claims success with a nonce of zero. Zero times the generator is the point at infinity, which
// has no x coordinate to sign with, so the signer must catch this itself.
int ZeroNonce(unsigned char* nonce32, const unsigned char*, size_t, const unsigned char*, const unsigned char*,
              const unsigned char*, size_t, void*)
{
    std::memset(nonce32, 0, 32);
    return 1;
}

TEST_F(SchnorrTest, SigningEdges)
{
    const auto key = B32(kSchnorrCases[0].seckey);
    const std::vector<unsigned char> msg = FromHex(kSchnorrCases[0].msg);
    secp256k1_keypair kp;
    ASSERT_EQ(secp256k1_keypair_create(ctx, &kp, key.data()), 1);
    // A null aux is 32 zero bytes.
    unsigned char a[64], b[64];
    const unsigned char zero32[32] = {0};
    ASSERT_EQ(secp256k1_schnorrsig_sign32(ctx, a, msg.data(), &kp, nullptr), 1);
    ASSERT_EQ(secp256k1_schnorrsig_sign32(ctx, b, msg.data(), &kp, zero32), 1);
    EXPECT_EQ(ToHex(a, 64), ToHex(b, 64));
    // No retry: a refusing nonce function or a zero nonce fails.
    for (auto fn : {RefusingNonce, ZeroNonce}) {
        // The filler gives the AllZero check its meaning: a failed call must clear the output, not
        // merely leave it alone.
        std::memset(a, 0xaa, sizeof(a));
        EXPECT_EQ(secp256k1_schnorrsig_sign_core(ctx, a, msg.data(), 32, &kp, fn, nullptr), 0);
        EXPECT_TRUE(AllZero(a, sizeof(a)));
    }
    EXPECT_TRUE(Illegal().empty());
    // Broken keypairs.
    secp256k1_keypair bad;
    std::memset(&bad, 0, sizeof(bad));
    std::memset(a, 0xaa, sizeof(a));
    EXPECT_EQ(secp256k1_schnorrsig_sign32(ctx, a, msg.data(), &bad, nullptr), 0);
    EXPECT_TRUE(AllZero(a, sizeof(a)));
    // The keypair's public half is all zero too, and the reported text comes from the check on its
    // x coordinate.
    EXPECT_EQ(Illegal(), std::vector<std::string>{"!secp256k1_fe_is_zero(&ge->x)"});
    bad = kp;
    // The first 32 bytes hold the secret key. The public half stays intact, so this failure has
    // another cause than the one above and reports another text.
    std::memset(bad.data, 0, 32);
    EXPECT_EQ(secp256k1_schnorrsig_sign32(ctx, a, msg.data(), &bad, nullptr), 0);
    EXPECT_TRUE(AllZero(a, sizeof(a)));
    EXPECT_EQ(Illegal(), std::vector<std::string>{"ret"});
    // Message pointers.
    secp256k1_xonly_pubkey pk;
    ASSERT_EQ(secp256k1_keypair_xonly_pub(ctx, &pk, nullptr, &kp), 1);
    // A null message is allowed when its length is 0. This signature stays in a for the two verify
    // calls that follow.
    ASSERT_EQ(secp256k1_schnorrsig_sign_core(ctx, a, nullptr, 0, &kp, nullptr, nullptr), 1);
    EXPECT_EQ(secp256k1_schnorrsig_verify(ctx, a, nullptr, 0, &pk), 1);
    // Null with a length of 1 is a misuse: verify and sign both return 0 and each reports the same
    // text, so the record holds it twice.
    EXPECT_EQ(secp256k1_schnorrsig_verify(ctx, a, nullptr, 1, &pk), 0);
    EXPECT_EQ(secp256k1_schnorrsig_sign_core(ctx, a, nullptr, 1, &kp, nullptr, nullptr), 0);
    EXPECT_EQ(Illegal(), (std::vector<std::string>{"msg != NULL || msglen == 0", "msg != NULL || msglen == 0"}));
    secp256k1_xonly_pubkey zpk;
    std::memset(&zpk, 0, sizeof(zpk));
    EXPECT_EQ(secp256k1_schnorrsig_verify(ctx, a, nullptr, 0, &zpk), 0);
    EXPECT_EQ(Illegal(), std::vector<std::string>{"!secp256k1_fe_is_zero(&ge->x)"});
    // Works on a copy, so the shared static context keeps its own callback. The copy has no
    // generator tables but reports into this fixture's record, and with a valid keypair the
    // missing tables are the only reason to fail.
    secp256k1_context copy = *secp256k1_context_static;
    copy.illegal_callback = ctx->illegal_callback;
    EXPECT_EQ(secp256k1_schnorrsig_sign32(&copy, a, msg.data(), &kp, nullptr), 0);
    EXPECT_EQ(Illegal(), std::vector<std::string>{"secp256k1_ecmult_gen_context_is_built(&ctx->ecmult_gen_ctx)"});
}

// Any change to the signature, the message or the key is noticed.
TEST_F(SchnorrTest, EveryByteMatters)
{
    const SchnorrCase& c = kSchnorrCases[3];
    const auto key = B32(c.seckey);
    std::vector<unsigned char> msg = FromHex(c.msg), sig = FromHex(c.sig);
    secp256k1_keypair kp;
    secp256k1_xonly_pubkey pk;
    ASSERT_EQ(secp256k1_keypair_create(ctx, &kp, key.data()), 1);
    ASSERT_EQ(secp256k1_keypair_xonly_pub(ctx, &pk, nullptr, &kp), 1);
    for (size_t i = 0; i < 64; ++i) {
        // Flips one bit per byte and moves the bit along, so byte 0 loses or gains bit 0 and byte
        // 9 bit 1. The same XOR after the check restores the byte, so a trial differs from the
        // good signature in one bit only.
        sig[i] ^= (unsigned char)(1 << (i % 8));
        EXPECT_EQ(secp256k1_schnorrsig_verify(ctx, sig.data(), msg.data(), msg.size(), &pk), 0) << i;
        sig[i] ^= (unsigned char)(1 << (i % 8));
    }
    for (size_t i = 0; i < msg.size(); ++i) {
        msg[i] ^= 0x10;
        EXPECT_EQ(secp256k1_schnorrsig_verify(ctx, sig.data(), msg.data(), msg.size(), &pk), 0) << i;
        msg[i] ^= 0x10;
    }
    unsigned char x[32];
    ASSERT_EQ(secp256k1_xonly_pubkey_serialize(ctx, x, &pk), 1);
    for (size_t i = 0; i < 32; i += 5) {
        x[i] ^= 1;
        secp256k1_xonly_pubkey other;
        // Only about half of all x values belong to a curve point. A changed x that does not parse
        // is skipped, as there is no key to verify against.
        if (secp256k1_xonly_pubkey_parse(ctx, &other, x)) {
            EXPECT_EQ(secp256k1_schnorrsig_verify(ctx, sig.data(), msg.data(), msg.size(), &other), 0) << i;
        }
        x[i] ^= 1;
    }
    // With all flips undone the signature must verify again, which shows that the failures above
    // came from the changes and not from the setup.
    EXPECT_EQ(secp256k1_schnorrsig_verify(ctx, sig.data(), msg.data(), msg.size(), &pk), 1);
}

} // namespace
