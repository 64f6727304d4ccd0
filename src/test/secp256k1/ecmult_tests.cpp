/*
 * Checks the elliptic curve multiplication routines on known vectors, edge scalars and random
 * scalars, comparing results as affine text so that different Jacobian forms of one point count as
 * equal. Expected values come from stored vectors, from RefMul, or from another routine that is
 * itself compared with RefMul. The fixture gives each of its tests a new context, which matters
 * because randomizing changes the blinding state that secp256k1_ecmult_gen reads. The precomputed
 * tables are static, so they are tested without a context, by a hash over each whole table plus
 * unpacked samples.
 */
#include "test_util.h"
#include "vectors.h"

#include <secp256k1/context.h>
#include <secp256k1/ecmult.h>
#include <secp256k1/ecmult_const.h>
#include <secp256k1/ecmult_gen.h>
#include <secp256k1/hash.h>

namespace {

class Secp256k1Mul : public ::testing::Test {
protected:
    // Runs before each test, so blinding left by one test never reaches the next;
    // BlindingValuesMatchModel relies on starting from an unrandomized context.
    void SetUp() override { ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE); }
    void TearDown() override { secp256k1_context_destroy(ctx); }

    // Scalars worth checking every multiplication on: edges and long runs of ones or zeros.
    static std::vector<secp256k1_scalar> Scalars(int randoms)
    {
        std::vector<secp256k1_scalar> out;
        // In order: 0, 1, 2, n-1, (n-1)/2, 2^128-1, the top 128 bits set, 2^128, n-2^20 and a
        // mixed pattern, where n is the group order. These are all below n, so none changes by
        // reduction. The count of ten matters to DoubleMultiplication, which derives its pairing
        // from the list size.
        for (const char* h : {"0000000000000000000000000000000000000000000000000000000000000000",
                              "0000000000000000000000000000000000000000000000000000000000000001",
                              "0000000000000000000000000000000000000000000000000000000000000002",
                              "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140",
                              "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0",
                              "00000000000000000000000000000000ffffffffffffffffffffffffffffffff",
                              "ffffffffffffffffffffffffffffffff00000000000000000000000000000000",
                              "0000000000000000000000000000000100000000000000000000000000000000",
                              "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0264141",
                              "0000000000fffffffffffffffffff000000000000000000000000000ffffffff"}) {
            out.push_back(ScHex(h));
        }
        for (int i = 0; i < randoms; ++i) out.push_back(RandomScalar());
        return out;
    }

    // Multiplies the generator by a random scalar, which guarantees a point on the curve, then
    // converts it to affine because RefMul and secp256k1_ecmult_const take their input point in
    // that form.
    static secp256k1_ge RandomPoint()
    {
        secp256k1_gej pj;
        const secp256k1_scalar k = RandomScalar();
        RefMul(&pj, &secp256k1_ge_const_g, &k);
        secp256k1_ge p;
        secp256k1_ge_set_gej_var(&p, &pj);
        return p;
    }

    secp256k1_context* ctx = nullptr;
};

TEST_F(Secp256k1Mul, GeneratorMultiplicationMatchesModel)
{
    // Each vector goes through four routes to k*G: the two generator routines, k as the scalar of
    // a variable point that happens to be G, and k as the generator scalar with the point's scalar
    // set to zero.
    for (const MulCase& c : kGenMulCases) {
        const secp256k1_scalar k = ScHex(c.k);
        secp256k1_gej r;
        secp256k1_ecmult_gen(&ctx->ecmult_gen_ctx, &r, &k);
        EXPECT_EQ(GejAffineStr(r), std::string(c.x) + "," + c.y);
        secp256k1_ecmult_gen_var(&r, &k);
        EXPECT_EQ(GejAffineStr(r), std::string(c.x) + "," + c.y);
        // Affine G written out as Jacobian coordinates: z = 1 and the infinity flag 0.
        const secp256k1_gej g = {secp256k1_ge_const_g.x, secp256k1_ge_const_g.y, secp256k1_fe_one, 0};
        secp256k1_ecmult(&r, &g, &k, nullptr);
        EXPECT_EQ(GejAffineStr(r), std::string(c.x) + "," + c.y);
        secp256k1_ecmult(&r, &g, &secp256k1_scalar_zero, &k);
        EXPECT_EQ(GejAffineStr(r), std::string(c.x) + "," + c.y);
    }
    // Zero has no affine coordinates to compare, so the infinity flag is read directly.
    secp256k1_gej r;
    secp256k1_ecmult_gen(&ctx->ecmult_gen_ctx, &r, &secp256k1_scalar_zero);
    EXPECT_TRUE(r.infinity);
    secp256k1_ecmult_gen_var(&r, &secp256k1_scalar_zero);
    EXPECT_TRUE(r.infinity);
}

TEST_F(Secp256k1Mul, AllMultiplicationsMatchDoubleAndAdd)
{
    const secp256k1_ge a = RandomPoint();
    for (const secp256k1_scalar& k : Scalars(6)) {
        SCOPED_TRACE(ScStr(k));
        secp256k1_gej ref, r;
        RefMul(&ref, &secp256k1_ge_const_g, &k);
        // Saved as text because ref is reused for the multiples of a.
        const std::string want_g = GejAffineStr(ref);
        secp256k1_ecmult_gen(&ctx->ecmult_gen_ctx, &r, &k);
        EXPECT_EQ(GejAffineStr(r), want_g);
        secp256k1_ecmult_gen_var(&r, &k);
        EXPECT_EQ(GejAffineStr(r), want_g);

        RefMul(&ref, &a, &k);
        const std::string want_a = GejAffineStr(ref);
        secp256k1_gej aj;
        secp256k1_gej_set_ge(&aj, &a);
        secp256k1_ecmult(&r, &aj, &k, nullptr);
        EXPECT_EQ(GejAffineStr(r), want_a);
        // The zero scalar is compared on the other routes only; secp256k1_ecmult_const is called
        // here just for nonzero k.
        if (!secp256k1_scalar_is_zero(&k)) {
            secp256k1_ecmult_const(&r, &a, &k);
            EXPECT_EQ(GejAffineStr(r), want_a);
        }
    }
}

TEST_F(Secp256k1Mul, VariableTimeGeneratorMatchesDoubleMultiplication)
{
    // Random scalars look up entries all over the wide table (whose contents the model checks),
    // with both signs; scalars of a single set bit land on a different tooth, pass and block each.
    std::vector<secp256k1_scalar> ks = Scalars(1500);
    // Builds 2^0, 2^7, up to 2^252 by doubling 1 bit times, which gives 37 scalars. The largest is
    // still below the group order, so each keeps its single set bit.
    for (int bit = 0; bit < 256; bit += 7) {
        secp256k1_scalar k;
        secp256k1_scalar_set_int(&k, 1);
        for (int i = 0; i < bit; ++i) secp256k1_scalar_add(&k, &k, &k);
        ks.push_back(k);
    }
    const secp256k1_gej g = {secp256k1_ge_const_g.x, secp256k1_ge_const_g.y, secp256k1_fe_one, 0};
    for (const secp256k1_scalar& k : ks) {
        secp256k1_gej want, r;
        secp256k1_ecmult(&want, &g, &k, nullptr);
        secp256k1_ecmult_gen_var(&r, &k);
        // ASSERT rather than EXPECT: with over 1500 scalars, a broken table would otherwise flood
        // the output. The first failing scalar is printed and the test ends.
        ASSERT_EQ(GejAffineStr(r), GejAffineStr(want)) << ScStr(k);
    }
}

TEST_F(Secp256k1Mul, DoubleMultiplication)
{
    const secp256k1_ge a = RandomPoint();
    secp256k1_gej aj, aj2;
    secp256k1_gej_set_ge(&aj, &a);
    // The same point with z != 1.
    aj2 = aj;
    const secp256k1_fe s = FeHex("000000000000000000000000000000000000000000000000000000000badcafe");
    // Rescaling by s multiplies x by s^2, y by s^3 and z by s, so aj2 is the same affine point as
    // aj but cannot pass through code that assumes z is 1.
    secp256k1_gej_rescale(&aj2, &s);
    const std::vector<secp256k1_scalar> ks = Scalars(3);
    for (size_t i = 0; i < ks.size(); ++i) {
        const secp256k1_scalar& na = ks[i];
        // Pairs each na with a different list position for ng. With 13 scalars the step 7 is
        // coprime to the size, so each serves once as ng: i = 0 takes index 3, i = 1 takes 10, i =
        // 2 takes 4, and only i = 6 meets itself. A size divisible by 7 would cut this to a few
        // values; 14 would leave only indexes 3 and 10.
        const secp256k1_scalar& ng = ks[(i * 7 + 3) % ks.size()];
        secp256k1_gej ra, rg, want, r;
        RefMul(&ra, &a, &na);
        RefMul(&rg, &secp256k1_ge_const_g, &ng);
        secp256k1_ge rga;
        secp256k1_ge_set_gej_var(&rga, &rg);
        // The expected sum is built from two separate reference products and one point addition,
        // so it doesn't depend on how secp256k1_ecmult interleaves the two scalars.
        secp256k1_gej_add_ge_var(&want, &ra, &rga, nullptr);
        secp256k1_ecmult(&r, &aj2, &na, &ng);
        EXPECT_EQ(GejAffineStr(r), GejAffineStr(want));
        // Reloaded on each pass because the call below overwrites its own input.
        r = aj;
        secp256k1_ecmult(&r, &r, &na, &ng); // r aliases a
        EXPECT_EQ(GejAffineStr(r), GejAffineStr(want));
    }
    // na*A = -ng*G cancels to infinity; an infinite A leaves ng*G.
    secp256k1_scalar k = RandomScalar(), negk;
    secp256k1_scalar_negate(&negk, &k);
    secp256k1_gej g;
    secp256k1_gej_set_ge(&g, &secp256k1_ge_const_g);
    secp256k1_gej r;
    secp256k1_ecmult(&r, &g, &k, &negk);
    EXPECT_TRUE(r.infinity);
    secp256k1_gej inf;
    secp256k1_gej_set_infinity(&inf);
    secp256k1_ecmult(&r, &inf, &k, &k);
    secp256k1_gej want;
    secp256k1_ecmult_gen(&ctx->ecmult_gen_ctx, &want, &k);
    EXPECT_EQ(GejAffineStr(r), GejAffineStr(want));
    secp256k1_ecmult(&r, &g, &secp256k1_scalar_zero, nullptr);
    EXPECT_TRUE(r.infinity);
}

// The input point is given only by its x coordinate, as the fraction n/d. No y is needed, since P
// and -P share an x and so do q*P and -(q*P).
TEST_F(Secp256k1Mul, ConstantTimeXonly)
{
    for (const XonlyMulCase& c : kXonlyMulCases) {
        SCOPED_TRACE(c.x);
        const secp256k1_fe n = FeHex(c.n), d = FeHex(c.d);
        const secp256k1_scalar q = ScHex(c.q);
        secp256k1_fe r;
        secp256k1_ecmult_const_xonly(&r, &n, &d, &q);
        EXPECT_EQ(FeStr(r), c.x);
    }
}

TEST_F(Secp256k1Mul, ConstantTimeTableDigits)
{
    // Digit b stands for (2b - 31)A.
    secp256k1_gej aj;
    secp256k1_gej_set_ge(&aj, &secp256k1_ge_const_g);
    secp256k1_ge pre[ECMULT_CONST_TABLE_SIZE];
    secp256k1_fe zr[ECMULT_CONST_TABLE_SIZE], z;
    secp256k1_ecmult_odd_multiples_table(ECMULT_CONST_TABLE_SIZE, pre, zr, &z, &aj);
    // Must follow the table construction, as it uses the zr ratios to bring the entries to one
    // shared z. After this, an entry's x and y describe the real point only together with z, which
    // is why tj below is assembled with z and not with 1.
    secp256k1_ge_table_set_globalz(ECMULT_CONST_TABLE_SIZE, pre, zr);
    // The digits cover both ends and the sign change: 0 gives -31, 15 gives -1, 16 gives 1, 31
    // gives 31, and 7 gives -17 as an inner negative case.
    for (unsigned b : {0u, 15u, 16u, 31u, 7u}) {
        secp256k1_ge t;
        secp256k1_ecmult_const_table_get_ge(&t, pre, b);
        secp256k1_gej tj = {t.x, t.y, z, 0};
        secp256k1_scalar k;
        const int m = 2 * (int)b - 31;
        // The setter takes an unsigned value, so the magnitude is set first and the sign applied
        // by negating modulo the group order.
        secp256k1_scalar_set_int(&k, (unsigned)std::abs(m));
        if (m < 0) secp256k1_scalar_negate(&k, &k);
        secp256k1_gej want;
        RefMul(&want, &secp256k1_ge_const_g, &k);
        EXPECT_EQ(GejAffineStr(tj), GejAffineStr(want)) << b;
    }
    // A table of one entry: zr[0] is the z of 2A and z = a.z * zr[0].
    secp256k1_ecmult_odd_multiples_table(1, pre, zr, &z, &aj);
    secp256k1_gej d;
    secp256k1_gej_double_var(&d, &aj);
    // aj has z = 1, so both the ratio and the global z must equal the z of the doubled point.
    EXPECT_EQ(FeStr(zr[0]), FeStr(d.z));
    EXPECT_EQ(FeStr(z), FeStr(d.z));
}

// Feeds 64 bytes per entry to the hash: x then y, four 64-bit words each, lowest word first. count
// must cover exactly the entries at t, and any change to the packing or the entry order changes
// the digest.
std::string TableSha256(const secp256k1_ge_storage* t, size_t count)
{
    // The packed layout in little-endian words, as the model hashes it.
    secp256k1_sha256 h;
    secp256k1_sha256_initialize(&h);
    for (size_t i = 0; i < count; ++i) {
        for (const secp256k1_fe_storage* c : {&t[i].x, &t[i].y}) {
            for (int w = 0; w < 4; ++w) {
                unsigned char b[8];
                // Extracts bytes by shifting, so the digest is the same on any host byte order:
                // 0x0102030405060708 is written as 08 07 06 05 04 03 02 01.
                for (int j = 0; j < 8; ++j) b[j] = (unsigned char)(c->n[w] >> (8 * j));
                secp256k1_sha256_write(&h, b, 8);
            }
        }
    }
    unsigned char out[32];
    secp256k1_sha256_finalize(&h, out);
    return ToHex(out, 32);
}

std::string StorageStr(const secp256k1_ge_storage& s)
{
    secp256k1_ge g;
    secp256k1_ge_from_storage(&g, &s);
    return GeStr(g);
}

TEST(Secp256k1Tables, MatchModel)
{
    // The two-dimensional tables are hashed row by row as one flat run of rows times columns. A
    // digest only tells that something differs; the samples below compare single entries as
    // readable coordinates.
    EXPECT_EQ(TableSha256(&secp256k1_ecmult_gen_prec_table[0][0], COMB_BLOCKS * COMB_POINTS), kCombTableSha256);
    EXPECT_EQ(TableSha256(&secp256k1_ecmult_gen_var_table[0][0], VAR_COMB_BLOCKS * VAR_COMB_POINTS), kVarCombTableSha256);
    EXPECT_EQ(TableSha256(secp256k1_pre_g, ECMULT_TABLE_SIZE(WINDOW_G)), kPreGSha256);
    EXPECT_EQ(TableSha256(secp256k1_pre_g_128, ECMULT_TABLE_SIZE(WINDOW_G)), kPreG128Sha256);
    for (const TableEntry& e : kCombSamples) {
        EXPECT_EQ(StorageStr(secp256k1_ecmult_gen_prec_table[e.row][e.col]), std::string(e.x) + "," + e.y);
    }
    for (const TableEntry& e : kVarCombSamples) {
        EXPECT_EQ(StorageStr(secp256k1_ecmult_gen_var_table[e.row][e.col]), std::string(e.x) + "," + e.y);
    }
    for (const TableEntry& e : kPreGSamples) {
        // For these samples row isn't an index but picks the table: 0 for secp256k1_pre_g,
        // anything else for secp256k1_pre_g_128.
        const secp256k1_ge_storage* t = e.row ? secp256k1_pre_g_128 : secp256k1_pre_g;
        EXPECT_EQ(StorageStr(t[e.col]), std::string(e.x) + "," + e.y);
    }
    EXPECT_EQ(StorageStr(secp256k1_pre_g[0]), GeStr(secp256k1_ge_const_g));
}

// The blinding fields as the model states them.
std::string BlindState(const secp256k1_ecmult_gen_context& g)
{
    // The spaces and the field order must match the strings assembled in BlindingValuesMatchModel.
    return FeStr(g.proj_blind) + " " + ScStr(g.scalar_offset) + " " + GeStr(g.ge_offset);
}

TEST_F(Secp256k1Mul, BlindingValuesMatchModel)
{
    // The unrandomized state: a projective factor of 1, a scalar offset one above the scalar
    // difference (ending 1f against 1e below), and the point -G, which has G's x and the negated
    // y. The extra 1 in the scalar adds G and the point offset takes it away again, so results
    // stay k*G.
    const std::string fresh = "0000000000000000000000000000000000000000000000000000000000000001 "
                              "80000000000000000000000000000001e7f9b4a5f9130fa66044722cc7ae9e1f " +
                              FeStr(secp256k1_ge_const_g.x) +
                              ",b7c52588d95c3b9aa25b0403f1eef75702e84bb7597aabe663b82f6f04ef2777";
    EXPECT_EQ(BlindState(ctx->ecmult_gen_ctx), fresh);
    secp256k1_scalar diff;
    secp256k1_ecmult_gen_scalar_diff(&diff);
    EXPECT_EQ(ScStr(diff), "80000000000000000000000000000001e7f9b4a5f9130fa66044722cc7ae9e1e");
    // The context isn't reset between cases, so each seed is applied to the state left by the one
    // before; keep the vectors in order.
    for (const BlindCase& c : kBlindChain) {
        const auto seed = B32(c.seed);
        ASSERT_EQ(secp256k1_context_randomize(ctx, seed.data()), 1);
        EXPECT_EQ(BlindState(ctx->ecmult_gen_ctx),
                  std::string(c.proj_blind) + " " + c.scalar_offset + " " + c.ge_x + "," + c.ge_y);
    }
    // A null seed drops the accumulated blinding and must restore the initial state exactly.
    ASSERT_EQ(secp256k1_context_randomize(ctx, nullptr), 1);
    EXPECT_EQ(BlindState(ctx->ecmult_gen_ctx), fresh);
}

TEST_F(Secp256k1Mul, RandomizationLeavesResultsUnchanged)
{
    const std::vector<secp256k1_scalar> ks = Scalars(2);
    // Results from the context before any seed is applied serve as the baseline for all three
    // rounds. The blinding changes with each seed, but it must cancel out in the affine result.
    std::vector<std::string> before;
    for (const auto& k : ks) {
        secp256k1_gej r;
        secp256k1_ecmult_gen(&ctx->ecmult_gen_ctx, &r, &k);
        before.push_back(GejAffineStr(r));
    }
    for (int round = 0; round < 3; ++round) {
        const auto seed = RandomBytes32();
        ASSERT_EQ(secp256k1_context_randomize(ctx, seed.data()), 1);
        for (size_t i = 0; i < ks.size(); ++i) {
            secp256k1_gej r;
            secp256k1_ecmult_gen(&ctx->ecmult_gen_ctx, &r, &ks[i]);
            EXPECT_EQ(GejAffineStr(r), before[i]);
        }
    }
}

} // namespace
