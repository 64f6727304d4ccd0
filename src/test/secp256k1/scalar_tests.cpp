/*
 * Checks arithmetic modulo the group order n, the split of a scalar into two short parts and the
 * signed-digit recoding used for point multiplication. Table rows give expected values and flags,
 * written-out constants cover the edges around 0, n / 2 and n, and random scalars are checked
 * through identities that need no table. Results are mostly compared as hex through ScStr. ScHex
 * reduces modulo n without saying so, so tests that care about overflow call the library's reader
 * directly.
 */
#include "test_util.h"
#include "curve_hex.h"
#include "vectors.h"

#include <secp256k1/ecmult.h>
#include <secp256k1/modinv.h>

namespace {


TEST(Secp256k1Scalar, ArithmeticMatchesModel)
{
    for (const ScalarCase& c : kScalarCases) {
        SCOPED_TRACE(c.a);
        const auto ab = B32(c.a), bb = B32(c.b);
        secp256k1_scalar a, b, r;
        // Starts outside 0 and 1, so a call that does not write the flag cannot pass by luck.
        int over = -1;
        secp256k1_scalar_set_b32(&a, ab.data(), &over);
        EXPECT_EQ(over, c.a_over);
        EXPECT_EQ(ScStr(a), c.a_red);
        EXPECT_EQ(secp256k1_scalar_check_overflow(&a), 0);
        secp256k1_scalar_set_b32(&b, bb.data(), nullptr);
        EXPECT_EQ(secp256k1_scalar_add(&r, &a, &b), c.add_over);
        EXPECT_EQ(ScStr(r), c.add);
        secp256k1_scalar_mul(&r, &a, &b);
        EXPECT_EQ(ScStr(r), c.mul);
        r = a;
        // The output here is also both inputs; the square must come out the same as with separate
        // variables.
        secp256k1_scalar_mul(&r, &r, &r);
        secp256k1_scalar sq;
        secp256k1_scalar_mul(&sq, &a, &a);
        EXPECT_EQ(ScStr(r), ScStr(sq));
        secp256k1_scalar_negate(&r, &a);
        EXPECT_EQ(ScStr(r), c.neg);
        secp256k1_scalar_half(&r, &a);
        EXPECT_EQ(ScStr(r), c.half);
        // Half means the h with 2h = a modulo n, for odd a too: half of 1 is (n + 1) / 2, and
        // doubling that gives n + 1, which is 1 again.
        secp256k1_scalar_add(&r, &r, &r);
        EXPECT_EQ(ScStr(r), c.a_red);
        secp256k1_scalar_inverse(&r, &a);
        EXPECT_EQ(ScStr(r), c.inv);
        secp256k1_scalar_inverse_var(&r, &a);
        EXPECT_EQ(ScStr(r), c.inv);
        EXPECT_EQ(secp256k1_scalar_is_high(&a), c.high);
        secp256k1_scalar s1, s2;
        secp256k1_scalar_split_lambda(&s1, &s2, &a);
        EXPECT_EQ(ScStr(s1), c.split1);
        EXPECT_EQ(ScStr(s2), c.split2);
        // The seckey reading accepts exactly 1..n-1.
        const bool valid = !c.a_over && !secp256k1_scalar_is_zero(&a);
        // The overflow flag matters as well as the zero test, because a is already reduced: the
        // bytes of n + 1 read as 1, yet they must be refused as a secret key.
        EXPECT_EQ(secp256k1_scalar_set_b32_seckey(&r, ab.data()), valid);
    }
}

TEST(Secp256k1Scalar, NegateAndConditionalOps)
{
    for (const ScalarCase& c : kScalarCases) {
        SCOPED_TRACE(c.a);
        secp256k1_scalar a = ScHex(c.a), r, neg;
        secp256k1_scalar_negate(&neg, &a);
        // a + (-a) = 0, reporting the reduction for every nonzero a.
        EXPECT_EQ(secp256k1_scalar_add(&r, &a, &neg), !secp256k1_scalar_is_zero(&a));
        EXPECT_TRUE(secp256k1_scalar_is_zero(&r));
        r = a;
        // The return value is the factor applied, 1 or -1. The following steps build on one
        // another: r becomes -a, a cmov with flag 0 leaves it so, and one with flag 1 puts a back.
        EXPECT_EQ(secp256k1_scalar_cond_negate(&r, 0), 1);
        EXPECT_EQ(ScStr(r), ScStr(a));
        EXPECT_EQ(secp256k1_scalar_cond_negate(&r, 1), -1);
        EXPECT_EQ(ScStr(r), ScStr(neg));
        secp256k1_scalar_cmov(&r, &a, 0);
        EXPECT_EQ(ScStr(r), ScStr(neg));
        secp256k1_scalar_cmov(&r, &a, 1);
        EXPECT_EQ(ScStr(r), ScStr(a));
    }
}

TEST(Secp256k1Scalar, Edges)
{
    secp256k1_scalar r;
    int over;
    auto nb = B32(kN);
    // n is the smallest value that overflows: it reduces to 0 and sets the flag, and the secret
    // key reading refuses it.
    secp256k1_scalar_set_b32(&r, nb.data(), &over);
    EXPECT_EQ(over, 1);
    EXPECT_TRUE(secp256k1_scalar_is_zero(&r));
    EXPECT_FALSE(secp256k1_scalar_set_b32_seckey(&r, nb.data()));
    const secp256k1_scalar nm1 = ScHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140");
    // n - 1 stands for -1, so its square must be 1.
    secp256k1_scalar_mul(&r, &nm1, &nm1);
    EXPECT_EQ(ScStr(r), "0000000000000000000000000000000000000000000000000000000000000001");
    // This is (n - 1) / 2, the largest scalar that is not high. Adding one gives the smallest high
    // one, so both sides of the limit are tested.
    const secp256k1_scalar nh = ScHex("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");
    EXPECT_FALSE(secp256k1_scalar_is_high(&nh));
    secp256k1_scalar nh1;
    secp256k1_scalar_add(&nh1, &nh, &secp256k1_scalar_one);
    EXPECT_TRUE(secp256k1_scalar_is_high(&nh1));
    secp256k1_scalar zero = secp256k1_scalar_zero;
    // The result follows the flag and not the value: zero stays zero, yet -1 is returned.
    EXPECT_EQ(secp256k1_scalar_cond_negate(&zero, 1), -1);
    EXPECT_TRUE(secp256k1_scalar_is_zero(&zero));
    secp256k1_scalar lo, hi;
    const secp256k1_scalar k = ScHex("0123456789abcdeffedcba98765432100f1e2d3c4b5a69788796a5b4c3d2e1f0");
    secp256k1_scalar_split_128(&lo, &hi, &k);
    EXPECT_EQ(ScStr(lo), "000000000000000000000000000000000f1e2d3c4b5a69788796a5b4c3d2e1f0");
    EXPECT_EQ(ScStr(hi), "000000000000000000000000000000000123456789abcdeffedcba9876543210");
    // Bits 60 to 63 are the leading digit 8 of the low word 8796a5b4c3d2e1f0, and bits 64 to 67
    // the final digit 8 of the next word, 0f1e2d3c4b5a6978.
    EXPECT_EQ(secp256k1_scalar_get_bits_var(&k, 60, 8), 0x88u); // straddles two words
}

TEST(Secp256k1Scalar, SplitLambdaOnRandomScalars)
{
    for (int i = 0; i < 64; ++i) {
        const secp256k1_scalar k = RandomScalar();
        secp256k1_scalar r1, r2, t;
        secp256k1_scalar_split_lambda(&r1, &r2, &k);
        // Rebuilds k from the parts, as r1 + r2 * lambda modulo n.
        secp256k1_scalar_mul(&t, &r2, &secp256k1_const_lambda);
        secp256k1_scalar_add(&t, &t, &r1);
        ASSERT_EQ(ScStr(t), ScStr(k));
        for (secp256k1_scalar* h : {&r1, &r2}) {
            // A part is short only up to its sign, since a small negative one is stored as n minus
            // its size. Taking the lower of h and -h first lets the check demand a size below
            // 2^128, that is, two empty upper words.
            secp256k1_scalar n = *h;
            if (secp256k1_scalar_is_high(&n)) secp256k1_scalar_negate(&n, &n);
            ASSERT_EQ(n.d[2] | n.d[3], 0u) << ScStr(*h);
        }
        secp256k1_scalar inv1, inv2, prod;
        secp256k1_scalar_inverse(&inv1, &k);
        secp256k1_scalar_inverse_var(&inv2, &k);
        ASSERT_EQ(ScStr(inv1), ScStr(inv2));
        secp256k1_scalar_mul(&prod, &inv1, &k);
        ASSERT_EQ(ScStr(prod), ScStr(secp256k1_scalar_one));
    }
}

TEST(Secp256k1Scalar, WnafRecoding)
{
    struct {
        const char* k;
        int w;
        int len;
    } cases[] = {
        {"00000000000000000000000000000000ffffffffffffffffffffffffffffffff", 5, 129},
        {"0000000000000000000000000000000000000000000000000000000000000000", 5, 0},
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", 5, 1},
        {"0000000000000000000000000000000000000000000000000000000000000001", 15, 1},
        {"00000000000000000000000000000000deadbeefcafebabe0123456789abcdef", 15, 0},
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0264141", 15, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.k);
        const secp256k1_scalar k = ScHex(c.k);
        // The loop below reads all WNAF_SIZE digits, including those from len upwards, so the
        // recoder has to set the unused ones to zero.
        int wnaf[WNAF_SIZE];
        const int len = secp256k1_ecmult_wnaf(wnaf, &k, c.w);
        // A zero in the table leaves the length open for that row; the loop still requires len to
        // lie above the highest nonzero digit.
        if (c.len) {
            EXPECT_EQ(len, c.len);
        }
        // Digits are odd, bounded, separated by w - 1 zeros, and sum to k.
        secp256k1_scalar sum = secp256k1_scalar_zero;
        // Any negative value means no digit has been met yet, so the highest one has no spacing to
        // check.
        int last = -100;
        for (int i = WNAF_SIZE - 1; i >= 0; --i) {
            // Doubling before each digit gives wnaf[i] the weight 2^i, and it must come before the
            // skip of zero digits.
            secp256k1_scalar_add(&sum, &sum, &sum);
            const int d = wnaf[i];
            if (d == 0) continue;
            EXPECT_EQ(d & 1, 1);
            // For w = 5 the digits are odd and at most 15 in size, and a digit at position 128
            // allows the next one at 123 or lower.
            EXPECT_LT(std::abs(d), 1 << (c.w - 1));
            EXPECT_TRUE(last < 0 || last - i >= c.w);
            last = i;
            secp256k1_scalar t;
            secp256k1_scalar_set_int(&t, (unsigned)std::abs(d));
            if (d < 0) secp256k1_scalar_negate(&t, &t);
            secp256k1_scalar_add(&sum, &sum, &t);
            EXPECT_LT(i, len);
        }
        EXPECT_EQ(ScStr(sum), ScStr(k));
    }
    // The listed extreme shapes: 2^128 - 1 is -1 + 2^128, n - 1 is -1.
    int wnaf[WNAF_SIZE];
    secp256k1_scalar k = ScHex(cases[0].k);
    secp256k1_ecmult_wnaf(wnaf, &k, 5);
    EXPECT_EQ(wnaf[0], -1);
    EXPECT_EQ(wnaf[128], 1);
    k = ScHex(cases[2].k);
    // n - 1 fills 256 bits but equals -1 modulo n, so a single digit is enough. The sum check
    // above also works modulo n and accepts this form.
    EXPECT_EQ(secp256k1_ecmult_wnaf(wnaf, &k, 5), 1);
    EXPECT_EQ(wnaf[0], -1);
}

} // namespace
