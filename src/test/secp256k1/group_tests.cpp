/*
 * Checks secp256k1 point arithmetic and public key encoding against table rows and known
 * coordinates of the generator. Addition and doubling are compared twice over: exact Jacobian
 * coordinates pin the formulas, and affine strings confirm the point they stand for. Further tests
 * cover infinity, conversion between forms, the lift from x to a point, and parsing with its
 * refusals. Points are built from hex by small helpers, and the tests pass no points to one
 * another.
 */
#include "test_util.h"
#include "vectors.h"

namespace {

// Assembles a Jacobian point from its parts without checking that it lies on the curve. The
// coordinates are filled in even when inf is set, so the formulas also meet infinite points with
// leftover coordinates.
secp256k1_gej GejHex(const char* x, const char* y, const char* z, int inf)
{
    secp256k1_gej r;
    r.x = FeHex(x);
    r.y = FeHex(y);
    r.z = FeHex(z);
    r.infinity = inf;
    return r;
}

// A point has many Jacobian forms, since x = X/Z^2 and y = Y/Z^3. Comparing X, Y and Z themselves
// means that a changed formula fails here even if it still yields the right point.
void ExpectJacobian(const secp256k1_gej& r, const char* x, const char* y, const char* z, int inf)
{
    EXPECT_EQ(FeStr(r.x), x);
    EXPECT_EQ(FeStr(r.y), y);
    EXPECT_EQ(FeStr(r.z), z);
    EXPECT_EQ(r.infinity, inf);
}

TEST(Secp256k1Group, FormulasMatchModelSteps)
{
    for (const PointCase& c : kPointCases) {
        SCOPED_TRACE(c.add_x);
        const secp256k1_gej a = GejHex(c.ax, c.ay, c.az, c.ainf);
        const secp256k1_ge b = GeHex(c.bx, c.by);
        const secp256k1_fe bzinv = FeHex(c.bzinv);
        secp256k1_gej r;

        secp256k1_gej_add_ge(&r, &a, &b);
        ExpectJacobian(r, c.add_x, c.add_y, c.add_z, c.add_inf);
        EXPECT_EQ(GejAffineStr(r), c.sum_inf ? "inf" : std::string(c.sum_x) + "," + c.sum_y);
        r = a;
        secp256k1_gej_add_ge(&r, &r, &b); // in place
        ExpectJacobian(r, c.add_x, c.add_y, c.add_z, c.add_inf);

        secp256k1_fe rzr;
        secp256k1_fe_set_int(&rzr, 1234);
        secp256k1_gej_add_ge_var(&r, &a, &b, &rzr);
        ExpectJacobian(r, c.var_x, c.var_y, c.var_z, c.var_inf);
        // 1234 is 0x4d2. A row with an empty var_rzr expects that seed back, meaning the addition
        // left the ratio unwritten.
        EXPECT_EQ(FeStr(rzr), *c.var_rzr ? c.var_rzr : "00000000000000000000000000000000000000000000000000000000000004d2");
        EXPECT_EQ(GejAffineStr(r), c.sum_inf ? "inf" : std::string(c.sum_x) + "," + c.sum_y);
        // rzr is the factor from the old z to the new one, so a.z times rzr must be r.z. The
        // relation has no meaning when a or the sum is infinite.
        if (!c.ainf && !r.infinity) {
            secp256k1_fe ratio;
            secp256k1_fe_mul(&ratio, &a.z, &rzr);
            EXPECT_EQ(FeStr(ratio), FeStr(r.z));
        }

        // Here b stands for a point whose z has the inverse bzinv, so the sum is in general a
        // different point and the affine sum columns do not apply.
        secp256k1_gej_add_zinv_var(&r, &a, &b, &bzinv);
        ExpectJacobian(r, c.zinv_x, c.zinv_y, c.zinv_z, c.zinv_inf);

        if (!c.ainf) {
            secp256k1_gej_double(&r, &a);
            // The expected flag is a plain 0: the group order is odd, so no finite point doubles
            // to infinity.
            ExpectJacobian(r, c.dbl_x, c.dbl_y, c.dbl_z, 0);
            r = a;
            secp256k1_gej_double_var(&r, &r);
            ExpectJacobian(r, c.dbl_x, c.dbl_y, c.dbl_z, 0);
        }
    }
}

TEST(Secp256k1Group, ZinvWithOneEqualsPlainAddition)
{
    const secp256k1_fe one = FeHex("0000000000000000000000000000000000000000000000000000000000000001");
    for (const PointCase& c : kPointCases) {
        const secp256k1_gej a = GejHex(c.ax, c.ay, c.az, c.ainf);
        const secp256k1_ge b = GeHex(c.bx, c.by);
        secp256k1_gej r1, r2;
        secp256k1_gej_add_zinv_var(&r1, &a, &b, &one);
        secp256k1_gej_add_ge_var(&r2, &a, &b, nullptr);
        // The comparison is affine because the two routines may reach the same point with
        // different z. The null ratio pointer shows that this output is optional.
        EXPECT_EQ(GejAffineStr(r1), GejAffineStr(r2));
    }
}

TEST(Secp256k1Group, InfinityOperands)
{
    secp256k1_gej inf, r;
    secp256k1_ge ginf;
    secp256k1_gej_set_infinity(&inf);
    secp256k1_ge_set_infinity(&ginf);
    secp256k1_gej g;
    secp256k1_gej_set_ge(&g, &secp256k1_ge_const_g);
    // Doubling keeps the flag; adding an infinite b gives a with ratio 1.
    secp256k1_gej_double(&r, &inf);
    EXPECT_TRUE(r.infinity);
    secp256k1_gej_double_var(&r, &inf);
    EXPECT_TRUE(r.infinity);
    secp256k1_fe rzr;
    secp256k1_gej_add_ge_var(&r, &g, &ginf, &rzr);
    EXPECT_EQ(GejAffineStr(r), GeStr(secp256k1_ge_const_g));
    EXPECT_EQ(FeStr(rzr), "0000000000000000000000000000000000000000000000000000000000000001");
    secp256k1_gej_add_ge(&r, &inf, &secp256k1_ge_const_g);
    // With an infinite a the result must be b itself, written with z = 1.
    EXPECT_FALSE(r.infinity);
    EXPECT_EQ(FeStr(r.z), "0000000000000000000000000000000000000000000000000000000000000001");
    // Affine conversion of infinity.
    secp256k1_ge out;
    // The conversion takes a modifiable point and rewrites a finite one to z = 1. Working on a
    // copy lets the checks below show that an infinite point keeps its coordinates.
    secp256k1_gej copy = inf;
    secp256k1_ge_set_gej_var(&out, &copy);
    EXPECT_TRUE(out.infinity);
    EXPECT_TRUE(secp256k1_fe_is_zero(&out.x) && secp256k1_fe_is_zero(&out.y));
    EXPECT_TRUE(copy.infinity);
    EXPECT_EQ(0, std::memcmp(copy.x.n, inf.x.n, sizeof(inf.x.n)));
    EXPECT_EQ(0, std::memcmp(copy.z.n, inf.z.n, sizeof(inf.z.n)));
}

TEST(Secp256k1Group, AffineConversionsAndRescale)
{
    const PointCase& c = kPointCases[0];
    // The infinity flag is passed as 0, so row 0 of the table has to hold a finite a.
    secp256k1_gej a = GejHex(c.ax, c.ay, c.az, 0);
    const std::string want = GejAffineStr(a);
    secp256k1_gej r = a;
    const secp256k1_fe s = FeHex("00000000000000000000000000000000000000000000000000000000deadbeef");
    // Scaling multiplies X by s^2, Y by s^3 and Z by s. The factors cancel in X/Z^2 and Y/Z^3, so
    // the affine point stays while z changes.
    secp256k1_gej_rescale(&r, &s);
    EXPECT_EQ(GejAffineStr(r), want);
    EXPECT_NE(FeStr(r.z), FeStr(a.z));
    secp256k1_ge g;
    secp256k1_ge_set_gej(&g, &r);
    EXPECT_EQ(GeStr(g), want);
    // The conversion has also rewritten r in place as the same point with z = 1.
    EXPECT_EQ(FeStr(r.z), "0000000000000000000000000000000000000000000000000000000000000001");
    EXPECT_EQ(GejAffineStr(r), want);
    EXPECT_TRUE(secp256k1_ge_is_valid_var(&g));
    secp256k1_ge_storage st;
    secp256k1_ge_to_storage(&st, &g);
    secp256k1_ge back;
    secp256k1_ge_from_storage(&back, &st);
    EXPECT_EQ(GeStr(back), want);
    // Negation and the endomorphism stay on the curve; gej_eq_x_var sees the x through any z.
    secp256k1_ge n, l;
    secp256k1_ge_neg(&n, &g);
    secp256k1_ge_mul_lambda(&l, &g);
    EXPECT_TRUE(secp256k1_ge_is_valid_var(&n));
    EXPECT_TRUE(secp256k1_ge_is_valid_var(&l));
    secp256k1_fe gx = g.x;
    secp256k1_fe_normalize(&gx);
    // a still has its original z, since the rescaling and conversion were applied to r.
    EXPECT_TRUE(secp256k1_gej_eq_x_var(&gx, &a));
    // Multiplying by lambda keeps y but changes x, so the new x must not match a.
    EXPECT_FALSE(secp256k1_gej_eq_x_var(&l.x, &a));
}

TEST(Secp256k1Group, LiftX)
{
    const char* gy = "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
    const char* neg_gy = "b7c52588d95c3b9aa25b0403f1eef75702e84bb7597aabe663b82f6f04ef2777";
    secp256k1_ge r;
    // The last argument selects the parity of y. gy ends in b8 and is even, while its negation p -
    // gy ends in 77 and is odd.
    EXPECT_TRUE(secp256k1_ge_set_xo_var(&r, &secp256k1_ge_const_g.x, 0));
    EXPECT_EQ(FeStr(r.y), gy);
    EXPECT_TRUE(secp256k1_ge_set_xo_var(&r, &secp256k1_ge_const_g.x, 1));
    EXPECT_EQ(FeStr(r.y), neg_gy);
    const secp256k1_fe five = FeHex("0000000000000000000000000000000000000000000000000000000000000005");
    EXPECT_FALSE(secp256k1_ge_set_xo_var(&r, &five, 0));
}

TEST(Secp256k1Group, PubkeyEncodings)
{
    const std::string gx = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
    const std::string gy = "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
    const std::string p1 = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc30";
    // Prefixes 02 and 03 give the parity of y, and 04 carries both coordinates. 06 and 07 carry
    // both and state the parity as well; gy is even, so 06 fits and 07 contradicts it. The other
    // rows have a wrong length, an unknown prefix, a coordinate above p or an x that is not on the
    // curve.
    struct {
        std::string hex;
        int ok;
    } cases[] = {
        {"02" + gx, 1}, {"03" + gx, 1}, {"04" + gx + gy, 1}, {"06" + gx + gy, 1}, {"07" + gx + gy, 0},
        {"04" + gx, 0}, {"02" + gx + "00", 0}, {"05" + gx, 0}, {"02" + p1, 0}, {"04" + gx + p1, 0},
        {"02" + std::string(64, '0') + "", 0}, {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const auto bytes = FromHex(c.hex.c_str());
        secp256k1_ge r;
        ASSERT_EQ(secp256k1_eckey_pubkey_parse(&r, bytes.data(), bytes.size()), c.ok);
        if (!c.ok) continue;
        unsigned char out[65];
        size_t len;
        // The input length selects the output form: 33 bytes are written back compressed, 65
        // uncompressed.
        secp256k1_eckey_pubkey_serialize(&r, out, &len, bytes.size() == 33);
        // A key read with prefix 06 is written with 04, so the round trip is not compared for it.
        if (bytes[0] != 0x06) {
            EXPECT_EQ(ToHex(out, len), c.hex);
        }
    }
    // 1 is the x of a curve point, but p + 1 is not below p.
    const auto one = FromHex(("02" + std::string(63, '0') + "1").c_str());
    secp256k1_ge r;
    EXPECT_TRUE(secp256k1_eckey_pubkey_parse(&r, one.data(), one.size()));
    // If p + 1 were reduced it would become 1, which parses, and one key would have two encodings.
    // The refusal therefore has to come from the range check and not from the curve equation.
    const auto pp1 = FromHex(("02" + p1).c_str());
    EXPECT_FALSE(secp256k1_eckey_pubkey_parse(&r, pp1.data(), pp1.size()));
}

} // namespace
