// X-only keys, keypairs and their tweaks against the model's table.
#include <secp256k1/secp256k1.h>
#include <secp256k1/secp256k1_extrakeys.h>

#include <test/secp256k1/curve_hex.h>
#include <test/secp256k1/sig_fixture.h>
#include <test/secp256k1/sig_vectors.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {


class XonlyTest : public CurveContextTest {
protected:
    // Uses EXPECT because a fatal ASSERT returns without a value and does not compile in a
    // function that returns a string. After a failure the hex is still returned.
    std::string Xonly(const secp256k1_xonly_pubkey& pk)
    {
        unsigned char out[32];
        EXPECT_EQ(secp256k1_xonly_pubkey_serialize(ctx, out, &pk), 1);
        return ToHex(out, 32);
    }
};

TEST_F(XonlyTest, AgreesWithModel)
{
    for (const XonlyCase& c : kXonlyCases) {
        const auto key = B32(c.seckey), tweak = B32(c.tweak);
        secp256k1_pubkey pk, tweaked;
        ASSERT_EQ(secp256k1_ec_pubkey_create(ctx, &pk, key.data()), 1);
        secp256k1_xonly_pubkey x, x2;
        // -1 is no valid parity, so an output that the call left unwritten would show up below.
        int parity = -1;
        ASSERT_EQ(secp256k1_xonly_pubkey_from_pubkey(ctx, &x, &parity, &pk), 1);
        EXPECT_EQ(Xonly(x), c.xonly);
        EXPECT_EQ(parity, c.parity);
        // The x-only form is bytes 1-32 of the compressed key.
        EXPECT_EQ(Encode(pk, SECP256K1_EC_COMPRESSED).substr(2), c.xonly);
        const auto xb = B32(c.xonly);
        ASSERT_EQ(secp256k1_xonly_pubkey_parse(ctx, &x2, xb.data()), 1);
        // Parsing lifts x to the point with even y. Byte equality therefore shows that conversion
        // from a full key with odd y also stores the even-y point, and that both routes fill the
        // struct alike.
        EXPECT_EQ(std::memcmp(&x, &x2, sizeof(x)), 0);

        // Tweaking the x-only key, then checking the tweak both ways.
        ASSERT_EQ(secp256k1_xonly_pubkey_tweak_add(ctx, &tweaked, &x, tweak.data()), 1);
        EXPECT_EQ(Encode(tweaked, SECP256K1_EC_COMPRESSED), c.tweaked_pub33);
        secp256k1_xonly_pubkey tx;
        int tparity = -1;
        // tx and tparity describe the tweaked key. They feed the checks that follow and are
        // compared again with the result of the keypair route.
        ASSERT_EQ(secp256k1_xonly_pubkey_from_pubkey(ctx, &tx, &tparity, &tweaked), 1);
        auto txb = B32(Xonly(tx).c_str());
        EXPECT_EQ(secp256k1_xonly_pubkey_tweak_add_check(ctx, txb.data(), tparity, &x, tweak.data()), 1);
        // The same x with the other parity names the negated point, so it has to be refused. A
        // parity of 2 matches neither and also gives a plain 0, without an illegal-argument
        // report.
        EXPECT_EQ(secp256k1_xonly_pubkey_tweak_add_check(ctx, txb.data(), !tparity, &x, tweak.data()), 0);
        EXPECT_EQ(secp256k1_xonly_pubkey_tweak_add_check(ctx, txb.data(), 2, &x, tweak.data()), 0);
        txb[7] ^= 1;
        EXPECT_EQ(secp256k1_xonly_pubkey_tweak_add_check(ctx, txb.data(), tparity, &x, tweak.data()), 0);

        // The keypair tweak follows the even-y key and keeps both halves consistent.
        secp256k1_keypair kp;
        ASSERT_EQ(secp256k1_keypair_create(ctx, &kp, key.data()), 1);
        // Bytes 0-31 of a keypair are the secret and bytes 32-95 the public key in its internal
        // form. The checks below read both halves directly.
        EXPECT_EQ(ToHex(kp.data, 32), c.seckey);
        ASSERT_EQ(secp256k1_keypair_xonly_pub(ctx, &x2, &parity, &kp), 1);
        EXPECT_EQ(Xonly(x2), c.xonly);
        EXPECT_EQ(parity, c.parity);
        // Works in place. When y is odd the secret is negated before the tweak is added, so secret
        // d and tweak t give n - d + t.
        ASSERT_EQ(secp256k1_keypair_xonly_tweak_add(ctx, &kp, tweak.data()), 1);
        EXPECT_EQ(ToHex(kp.data, 32), c.tweaked_sec);
        ASSERT_EQ(secp256k1_keypair_xonly_pub(ctx, &x2, &parity, &kp), 1);
        EXPECT_EQ(std::memcmp(&x2, &tx, sizeof(tx)), 0);
        EXPECT_EQ(parity, tparity);
        secp256k1_pubkey from_secret;
        ASSERT_EQ(secp256k1_ec_pubkey_create(ctx, &from_secret, kp.data), 1);
        // Deriving the public key afresh from the new secret shows that the stored half was
        // updated with it.
        EXPECT_EQ(std::memcmp(&from_secret, kp.data + 32, 64), 0);
    }
    EXPECT_TRUE(Illegal().empty());
}

TEST_F(XonlyTest, ParseRefusals)
{
    // All f is above p and fails the range check. Zero is in range, but 0 + 7 = 7 is not a square
    // modulo p, so it fails at the curve equation as 5 does.
    const std::string inputs[] = {kP, std::string(64, 'f'), std::string(64, '0'),
                                  // x = 5 gives 132, not a square modulo p
                                  "0000000000000000000000000000000000000000000000000000000000000005"};
    for (const std::string& in : inputs) {
        const auto b = B32(in.c_str());
        secp256k1_xonly_pubkey pk;
        std::memset(&pk, 0xaa, sizeof(pk));
        EXPECT_EQ(secp256k1_xonly_pubkey_parse(ctx, &pk, b.data()), 0) << in;
        EXPECT_TRUE(AllZero(&pk, sizeof(pk)));
    }
    EXPECT_TRUE(Illegal().empty());
    secp256k1_xonly_pubkey zero;
    // This is the state a failed parse leaves behind. Using such a key is reported as misuse,
    // whereas the failed parse itself was just a 0 return.
    std::memset(&zero, 0, sizeof(zero));
    unsigned char out[32];
    std::memset(out, 0xaa, sizeof(out));
    EXPECT_EQ(secp256k1_xonly_pubkey_serialize(ctx, out, &zero), 0);
    EXPECT_TRUE(AllZero(out, sizeof(out)));
    EXPECT_EQ(Illegal(), std::vector<std::string>{"!secp256k1_fe_is_zero(&ge->x)"});
    // from_pubkey leaves its output alone when the key does not load.
    secp256k1_pubkey zpk;
    std::memset(&zpk, 0, sizeof(zpk));
    secp256k1_xonly_pubkey keep;
    std::memset(&keep, 0x55, sizeof(keep));
    EXPECT_EQ(secp256k1_xonly_pubkey_from_pubkey(ctx, &keep, nullptr, &zpk), 0);
    EXPECT_EQ(keep.data[0], 0x55);
    EXPECT_EQ(Illegal(), std::vector<std::string>{"!secp256k1_fe_is_zero(&ge->x)"});
}

TEST_F(XonlyTest, KeypairFailures)
{
    const auto n = B32(kN), zero = B32(std::string(64, '0').c_str());
    // Row 1 supplies the tweak, secret, tweaked secret and x-only key throughout. They belong
    // together, and the computation of the killer tweak depends on that.
    const auto tweak = B32(kXonlyCases[1].tweak);
    secp256k1_keypair kp;
    // The last pass leaves kp all zero, and the step after the loop uses it in that state.
    for (const auto& bad : {zero, n}) {
        std::memset(&kp, 0xaa, sizeof(kp));
        EXPECT_EQ(secp256k1_keypair_create(ctx, &kp, bad.data()), 0);
        EXPECT_TRUE(AllZero(&kp, sizeof(kp)));
    }
    EXPECT_TRUE(Illegal().empty());
    // An all-zero keypair is an illegal argument and stays zero.
    EXPECT_EQ(secp256k1_keypair_xonly_tweak_add(ctx, &kp, tweak.data()), 0);
    EXPECT_TRUE(AllZero(&kp, sizeof(kp)));
    EXPECT_EQ(Illegal(), std::vector<std::string>{"!secp256k1_fe_is_zero(&ge->x)"});
    // A valid public half with a zero secret half.
    const auto key = B32(kXonlyCases[1].seckey);
    ASSERT_EQ(secp256k1_keypair_create(ctx, &kp, key.data()), 1);
    // Wipes the secret half alone. The public half still loads, so the report comes from the check
    // on the secret and has a different message.
    std::memset(kp.data, 0, 32);
    EXPECT_EQ(secp256k1_keypair_xonly_tweak_add(ctx, &kp, tweak.data()), 0);
    EXPECT_EQ(Illegal(), std::vector<std::string>{"ret"});
    EXPECT_TRUE(AllZero(&kp, sizeof(kp)));
    // The tweak n - d for the even-y secret d reaches zero; n itself is out of range.
    ASSERT_EQ(secp256k1_keypair_create(ctx, &kp, key.data()), 1);
    // The table has no even-y secret, so it is recovered as tweaked secret minus tweak. With small
    // numbers, tweaked 8 and tweak 3 give 5; the killer is then n - 5, and 5 + (n - 5) = n, which
    // is zero modulo n.
    secp256k1_scalar d = ScHex(kXonlyCases[1].tweaked_sec), t = ScHex(kXonlyCases[1].tweak);
    secp256k1_scalar_negate(&t, &t);
    secp256k1_scalar_add(&d, &d, &t);  // the even-y secret
    secp256k1_scalar_negate(&d, &d);
    unsigned char killer[32];
    secp256k1_scalar_get_b32(killer, &d);
    EXPECT_EQ(secp256k1_keypair_xonly_tweak_add(ctx, &kp, killer), 0);
    EXPECT_TRUE(AllZero(&kp, sizeof(kp)));
    // Each failing tweak clears kp, so it has to be created again before the next case.
    ASSERT_EQ(secp256k1_keypair_create(ctx, &kp, key.data()), 1);
    EXPECT_EQ(secp256k1_keypair_xonly_tweak_add(ctx, &kp, n.data()), 0);
    EXPECT_TRUE(AllZero(&kp, sizeof(kp)));
    secp256k1_xonly_pubkey x;
    secp256k1_pubkey out;
    ASSERT_EQ(secp256k1_keypair_create(ctx, &kp, key.data()), 1);
    ASSERT_EQ(secp256k1_keypair_xonly_pub(ctx, &x, nullptr, &kp), 1);
    std::memset(&out, 0xaa, sizeof(out));
    EXPECT_EQ(secp256k1_xonly_pubkey_tweak_add(ctx, &out, &x, n.data()), 0);
    EXPECT_TRUE(AllZero(&out, sizeof(out)));
    const auto xb = B32(kXonlyCases[1].xonly);
    // The tweak n is refused here too and is not treated as a tweak of zero. None of the failures
    // since the last reading of the record counts as an illegal argument.
    EXPECT_EQ(secp256k1_xonly_pubkey_tweak_add_check(ctx, xb.data(), 0, &x, n.data()), 0);
    EXPECT_TRUE(Illegal().empty());
    secp256k1_context copy = *secp256k1_context_static;
    // With the fixture's callback in the copy, the complaint about the missing generator table can
    // be read from the record below.
    copy.illegal_callback = ctx->illegal_callback;
    EXPECT_EQ(secp256k1_keypair_create(&copy, &kp, key.data()), 0);
    EXPECT_TRUE(AllZero(&kp, sizeof(kp)));
    EXPECT_EQ(Illegal(), std::vector<std::string>{"secp256k1_ecmult_gen_context_is_built(&ctx->ecmult_gen_ctx)"});
}

} // namespace
