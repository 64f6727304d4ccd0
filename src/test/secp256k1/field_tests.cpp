/*
 * Checks secp256k1 field arithmetic against tables of expected values, hand-built limb patterns
 * and algebraic identities. Table rows supply raw limbs with a declared magnitude, so operands can
 * be unreduced; results are compared as canonical hex, while edge cases look at the limbs
 * themselves. Where an operation has a constant-time and a variable-time form, both are run on the
 * same input. Random inputs then tie inversion, square root and residue test to one another
 * without a table. The closing tests cover x given as a fraction and, in checking builds, the
 * aborts on broken preconditions.
 */
#include "test_util.h"
#include "vectors.h"

#include <secp256k1/modinv.h>

namespace {

TEST(Secp256k1Field, ArithmeticMatchesModel)
{
    for (const FeCase& c : kFeCases) {
        SCOPED_TRACE(c.mul);
        // The limbs may exceed their nominal width; ma and mb state by how much. The operations
        // below depend on these bounds, so a row has to declare a magnitude that covers its limbs.
        const secp256k1_fe a = FeLimbs(c.a, c.ma), b = FeLimbs(c.b, c.mb);
        secp256k1_fe r;
        secp256k1_fe_mul(&r, &a, &b);
        EXPECT_EQ(FeStr(r), c.mul);
        r = a;
        secp256k1_fe_mul(&r, &r, &b); // output aliasing an input
        EXPECT_EQ(FeStr(r), c.mul);
        secp256k1_fe_sqr(&r, &a);
        EXPECT_EQ(FeStr(r), c.sqr);
        r = a;
        secp256k1_fe_add(&r, &b);
        EXPECT_EQ(FeStr(r), c.add);
        // The last argument is a bound on the magnitude of a. Negation subtracts from a multiple
        // of p chosen by that bound, so too small a value could make limbs underflow.
        secp256k1_fe_negate(&r, &a, c.ma);
        EXPECT_EQ(FeStr(r), c.neg);
        secp256k1_fe_add(&r, &a);
        // a + (-a) is a multiple of p and need not have zero limbs, so the test has to reduce
        // modulo p.
        EXPECT_TRUE(secp256k1_fe_normalizes_to_zero(&r));
        EXPECT_TRUE(secp256k1_fe_normalizes_to_zero_var(&r));
        r = a;
        secp256k1_fe_half(&r);
        EXPECT_EQ(FeStr(r), c.half);
        secp256k1_fe_add(&r, &r);
        // Halving turns magnitude m into m/2 rounded down, plus 1, and the addition doubles that.
        // For m = 8 this is 5 and then 10, so ma + 2 is a sufficient bound for the negation.
        secp256k1_fe_negate(&r, &r, c.ma + 2);
        secp256k1_fe_add(&r, &a);
        EXPECT_TRUE(secp256k1_fe_normalizes_to_zero(&r));
    }
}

TEST(Secp256k1Field, NormalizationMatchesModel)
{
    for (const FeNormCase& c : kFeNormCases) {
        SCOPED_TRACE(c.value);
        const secp256k1_fe a = FeLimbs(c.a, c.mag);
        const bool zero = std::string(c.value) == std::string(64, '0');
        // Each variant starts from a fresh copy of a, so none of them gets limbs that an earlier
        // one has already reduced.
        secp256k1_fe r = a;
        secp256k1_fe_normalize(&r);
        unsigned char out[32];
        secp256k1_fe_get_b32(out, &r);
        EXPECT_EQ(ToHex(out, 32), c.value);
        r = a;
        secp256k1_fe_normalize_var(&r);
        secp256k1_fe_get_b32(out, &r);
        EXPECT_EQ(ToHex(out, 32), c.value);
        r = a;
        secp256k1_fe_normalize_weak(&r);
        // Weak normalization brings the limbs back into range without a full reduction, so the
        // value may still be p or more. The top limb nominally has 48 bits and may keep one carry
        // bit, which makes the bound 2^49 - 1; the lower four must fit in 52 bits.
        EXPECT_LE(r.n[4], 0x1FFFFFFFFFFFFULL);
        for (int i = 0; i < 4; ++i) EXPECT_LE(r.n[i], SECP256K1_FE_M52);
        EXPECT_EQ(FeStr(r), c.value);
        // Both predicates get the original unreduced limbs and must agree with the model without a
        // prior normalization.
        EXPECT_EQ(secp256k1_fe_normalizes_to_zero(&a), zero);
        EXPECT_EQ(secp256k1_fe_normalizes_to_zero_var(&a), zero);
    }
}

TEST(Secp256k1Field, NormalizeEdgeLimbs)
{
    // 2^256 - 1 folds to 2^32 + 976; p - 1 stays; p becomes all-zero limbs.
    const uint64_t all_ones[5] = {SECP256K1_FE_M52, SECP256K1_FE_M52, SECP256K1_FE_M52, SECP256K1_FE_M52,
                                  SECP256K1_FE_M48};
    secp256k1_fe r = FeLimbs(all_ones, 1);
    secp256k1_fe_normalize(&r);
    // p is 2^256 - 0x1000003D1, so subtracting it from 2^256 - 1 leaves 0x1000003D0. That fits in
    // the lowest limb, and the other four must be zero.
    EXPECT_EQ(r.n[0], 0x1000003D0ULL);
    EXPECT_EQ(r.n[1] | r.n[2] | r.n[3] | r.n[4], 0u);
    const uint64_t pm1[5] = {0xFFFFEFFFFFC2EULL, SECP256K1_FE_M52, SECP256K1_FE_M52, SECP256K1_FE_M52, SECP256K1_FE_M48};
    r = FeLimbs(pm1, 1);
    secp256k1_fe_normalize(&r);
    // Comparing limbs and not hex shows that an already canonical value comes through unchanged.
    EXPECT_EQ(0, std::memcmp(r.n, pm1, sizeof(pm1)));
    const uint64_t p[5] = {0xFFFFEFFFFFC2FULL, SECP256K1_FE_M52, SECP256K1_FE_M52, SECP256K1_FE_M52, SECP256K1_FE_M48};
    r = FeLimbs(p, 1);
    secp256k1_fe_normalize(&r);
    EXPECT_EQ(r.n[0] | r.n[1] | r.n[2] | r.n[3] | r.n[4], 0u);
}

TEST(Secp256k1Field, BytesLimitAndStorage)
{
    // The first two rows sit on either side of the limit: p is refused and p - 1 is accepted.
    struct {
        const char* hex;
        int ok;
    } cases[] = {
        {"fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f", 0},
        {"fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2e", 1},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 0},
        {"0000000000000000000000000000000000000000000000000000000000000000", 1},
        {"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798", 1},
        {"00000000000000000000000000000000000000000000000000000000000000ff", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const auto b = B32(c.hex);
        secp256k1_fe r;
        EXPECT_EQ(secp256k1_fe_set_b32_limit(&r, b.data()), c.ok);
        if (!c.ok) continue;
        unsigned char out[32];
        secp256k1_fe_get_b32(out, &r);
        EXPECT_EQ(ToHex(out, 32), c.hex);
        secp256k1_fe_storage s;
        secp256k1_fe_to_storage(&s, &r);
        secp256k1_fe u;
        secp256k1_fe_from_storage(&u, &s);
        // Limbs can be compared directly because a value accepted by the limit check is below p,
        // so it has a single normalized form.
        EXPECT_EQ(0, std::memcmp(u.n, r.n, sizeof(u.n)));
        // Packed words hold the value least significant word first.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(s.n[i], secp256k1_read_be64(b.data() + 24 - 8 * i));
    }
    // The raw bytes of p read without reduction are zero modulo p.
    const auto pb = B32("fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f");
    secp256k1_fe r;
    secp256k1_fe_set_b32_mod(&r, pb.data());
    EXPECT_TRUE(secp256k1_fe_normalizes_to_zero(&r));
    EXPECT_TRUE(secp256k1_fe_normalizes_to_zero_var(&r));
}

TEST(Secp256k1Field, CompareEqualAndMoves)
{
    const secp256k1_fe one = FeHex("0000000000000000000000000000000000000000000000000000000000000001");
    // This is 2^252, which lies wholly in the top limb, while one lies wholly in the lowest. A
    // comparison that started from the low end would order them wrongly.
    const secp256k1_fe big = FeHex("1000000000000000000000000000000000000000000000000000000000000000");
    const secp256k1_fe pm1 = FeHex("fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2e");
    EXPECT_EQ(secp256k1_fe_cmp_var(&one, &big), -1);
    EXPECT_EQ(secp256k1_fe_cmp_var(&pm1, &big), 1);
    EXPECT_EQ(secp256k1_fe_cmp_var(&big, &big), 0);
    EXPECT_TRUE(secp256k1_fe_is_odd(&one));
    EXPECT_FALSE(secp256k1_fe_is_odd(&pm1));
    // equal() accepts an unreduced second operand: p - 1 + 2 is 1.
    secp256k1_fe t = pm1;
    secp256k1_fe_add_int(&t, 2);
    // The sum is p + 1 and has not been reduced, so the limbs of the two operands differ although
    // the values are equal modulo p.
    EXPECT_TRUE(secp256k1_fe_equal(&one, &t));
    EXPECT_FALSE(secp256k1_fe_equal(&one, &pm1));
    secp256k1_fe r = one;
    secp256k1_fe_cmov(&r, &big, 0);
    EXPECT_EQ(FeStr(r), FeStr(one));
    secp256k1_fe_cmov(&r, &big, 1);
    EXPECT_EQ(FeStr(r), FeStr(big));
    secp256k1_fe_storage s1, s2;
    secp256k1_fe_to_storage(&s1, &one);
    secp256k1_fe_to_storage(&s2, &big);
    secp256k1_fe_storage_cmov(&s1, &s2, 0);
    EXPECT_EQ(s1.n[0], 1u);
    secp256k1_fe_storage_cmov(&s1, &s2, 1);
    EXPECT_EQ(0, std::memcmp(&s1, &s2, sizeof(s1)));
    // half(1) = (p + 1)/2; mul_int scales.
    r = one;
    // 1 is odd, so p is added before the shift. Multiplying (p + 1)/2 by 4 gives 2p + 2, which is
    // 2 modulo p.
    secp256k1_fe_half(&r);
    EXPECT_EQ(FeStr(r), "7fffffffffffffffffffffffffffffffffffffffffffffffffffffff7ffffe18");
    secp256k1_fe_mul_int(&r, 4);
    EXPECT_EQ(FeStr(r), "0000000000000000000000000000000000000000000000000000000000000002");
}

TEST(Secp256k1Field, InversionsSqrtAndResidues)
{
    for (const FeCase& c : kFeCases) {
        SCOPED_TRACE(c.inv);
        const secp256k1_fe a = FeLimbs(c.a, c.ma);
        secp256k1_fe r, v;
        secp256k1_fe_inv(&r, &a);
        EXPECT_EQ(FeStr(r), c.inv);
        secp256k1_fe_inv_var(&v, &a);
        EXPECT_EQ(FeStr(v), c.inv);
        const int ok = secp256k1_fe_sqrt(&r, &a);
        EXPECT_EQ(ok, c.sqrt_ok);
        // The output is checked even when no root exists. Since p is 3 modulo 4, the computation
        // then yields a root of -a, and the table holds that value.
        EXPECT_EQ(FeStr(r), c.sqrt);
        EXPECT_EQ(secp256k1_fe_is_square_var(&a), c.is_square);
        // Compares two table columns with each other, so a row that contradicts itself is caught
        // as well.
        EXPECT_EQ(c.is_square, c.sqrt_ok);
        r = a;
        EXPECT_EQ(secp256k1_fe_sqrt(&r, &r), c.sqrt_ok); // in place
        EXPECT_EQ(FeStr(r), c.sqrt);
    }
}

TEST(Secp256k1Field, InversionAgreesOnRandomInputs)
{
    for (int i = 0; i < 64; ++i) {
        const auto b = RandomBytes32();
        secp256k1_fe a, r1, r2, prod;
        secp256k1_fe_set_b32_mod(&a, b.data());
        secp256k1_fe_inv(&r1, &a);
        secp256k1_fe_inv_var(&r2, &a);
        ASSERT_EQ(FeStr(r1), FeStr(r2));
        secp256k1_fe_mul(&prod, &a, &r1);
        // Zero has no inverse, so the product is not 1 for it and the check is skipped.
        if (!secp256k1_fe_normalizes_to_zero(&a)) {
            ASSERT_EQ(FeStr(prod), "0000000000000000000000000000000000000000000000000000000000000001");
        }
        // Overwrites the inverse in r1 with the root, which the squaring check at the end of the
        // loop needs.
        const int sq = secp256k1_fe_sqrt(&r1, &a);
        ASSERT_EQ(secp256k1_fe_is_square_var(&a), sq);
        // The Jacobi computation decides random inputs by itself, without the square-root fallback.
        secp256k1_fe an = a;
        // The conversion to signed 62-bit limbs needs a normalized input. A copy is reduced so
        // that a itself stays as it was read.
        secp256k1_fe_normalize(&an);
        if (!secp256k1_fe_is_zero(&an)) {
            secp256k1_modinv64_signed62 s;
            secp256k1_fe_to_signed62(&s, &an);
            // The function may also return 0 for undecided. Demanding exactly 1 or -1 shows that
            // it finished.
            ASSERT_EQ(secp256k1_jacobi64_maybe_var(&s, &secp256k1_const_modinfo_fe), sq ? 1 : -1);
        }
        secp256k1_fe_sqr(&r2, &r1);
        secp256k1_fe neg;
        secp256k1_fe_negate(&neg, &a, 1);
        // The squared root must be a for a square and -a otherwise, so the value left by a failed
        // square root is verified too.
        ASSERT_TRUE(secp256k1_fe_equal(&r2, sq ? &a : &neg));
    }
}

TEST(Secp256k1Field, FractionOnCurve)
{
    const secp256k1_fe one = FeHex("0000000000000000000000000000000000000000000000000000000000000001");
    const secp256k1_fe zero = FeHex("0000000000000000000000000000000000000000000000000000000000000000");
    EXPECT_TRUE(secp256k1_ge_x_frac_on_curve_var(&secp256k1_ge_const_g.x, &one));
    // x = 0 leads to 7, which is not a square modulo p.
    EXPECT_FALSE(secp256k1_ge_x_frac_on_curve_var(&zero, &one));
    // The same x as a fraction with another denominator.
    const secp256k1_fe d = FeHex("0000000000000000000000000000000000000000000000000000000000001234");
    secp256k1_fe n;
    // The numerator is scaled by the same d that serves as denominator, so n/d is again the
    // generator's x and the answer must not change.
    secp256k1_fe_mul(&n, &secp256k1_ge_const_g.x, &d);
    EXPECT_TRUE(secp256k1_ge_x_frac_on_curve_var(&n, &d));
    const secp256k1_fe five = FeHex("0000000000000000000000000000000000000000000000000000000000000005");
    EXPECT_FALSE(secp256k1_ge_x_frac_on_curve_var(&five, &one));
}

#ifdef VK_SECP256K1_VERIFY
TEST(Secp256k1FieldDeathTest, CheckingBuildRejectsExcessMagnitude)
{
    // The threadsafe style runs the death test in a freshly started process, so it does not depend
    // on threads already running in this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint64_t limbs[5] = {1, 0, 0, 0, 0};
    // The limbs hold just the value 1. It is the declared magnitude of 9, above the 8 that
    // multiplication accepts, that triggers the abort.
    const secp256k1_fe a = FeLimbs(limbs, 9);
    secp256k1_fe r;
    EXPECT_DEATH(secp256k1_fe_mul(&r, &a, &a), "check failed");
    secp256k1_fe u = FeLimbs(limbs, 1);
    // The zero test requires an element marked as normalized. The limbs are canonical, but u was
    // never normalized, so the checking build stops.
    EXPECT_DEATH(secp256k1_fe_is_zero(&u), "check failed");
}
#endif

} // namespace
