/*
 * Checks how a taproot script tree is built, committed to an output key and recovered from its
 * spend data. Leaves go into a builder in depth-first order, the finished tree is finalised with
 * an internal key, and then the output key, the Merkle root and a control block for each tracked
 * leaf can be read. Results are compared with hashes computed by hand, with a table of reference
 * trees and with trees rebuilt from the builder's own output. Random trees come from fixed seeds,
 * so a failure repeats. The last test pins the assertions that stop misuse by a caller.
 */
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/signingprovider.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <test/script/sign_fixture.h>
#include <test/script/taproot_tables.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace sign_test;

XOnlyPubKey XOnlyFromHex(const char* hex)
{
    const valtype b = ParseHex(hex);
    return XOnlyPubKey(b);
}

/** The x-only key of FixedKey(n). */
XOnlyPubKey TaprootInternalKey(unsigned char n)
{
    // Deriving a public key from a private one needs this context. It lives for this call only, as
    // the tests here have no fixture to hold it.
    ECC_Context ecc;
    return XOnlyPubKey(FixedKey(n).GetPubKey());
}

/** A distinct small leaf script for index i. */
valtype LeafScript(size_t i)
{
    CScript s;
    s << static_cast<int64_t>(i) << OP_DROP << OP_TRUE;
    return SignBytes(s);
}

// Keeps adding after the builder has become invalid, which the rows with bad depths rely on. The
// depths must lie in 0 to 128, because Add asserts on others, and the result is not finalised.
TaprootBuilder BuildFromDepths(const std::vector<int>& depths)
{
    TaprootBuilder b;
    for (size_t i = 0; i < depths.size(); ++i) b.Add(depths[i], LeafScript(i), TAPROOT_LEAF_TAPSCRIPT);
    return b;
}

/** The depths of a random full binary tree, in depth-first order. */
void RandomTreeDepths(std::mt19937& rng, int depth, int max_depth, std::vector<int>& out)
{
    // Reaching max_depth ends the recursion before a random number is drawn, so a tree has at most
    // 2^max_depth leaves, 64 for a depth of 6. Stopping at the root gives {0}; one split with two
    // leaves gives {1, 1}.
    if (depth == max_depth || rng() % 3 == 0) {
        out.push_back(depth);
        return;
    }
    RandomTreeDepths(rng, depth + 1, max_depth, out);
    RandomTreeDepths(rng, depth + 1, max_depth, out);
}

TEST(TaprootBuilderTest, CompletenessAgreesWithValidDepths)
{
    struct Row {
        std::vector<int> depths;
        bool complete;
        bool valid;
    };
    // Two neighbours at the same depth merge into a node one level up, and the tree is complete
    // when a single node is left at depth 0. For {1, 2, 2} the two leaves at 2 become a node at 1,
    // which joins the first leaf to form the root. {128, 128} merges to one node at 127 and waits
    // for its sibling, so it is valid but incomplete.
    const Row rows[] = {
        {{}, true, true},
        {{0}, true, true},
        {{1, 1}, true, true},
        {{1, 2, 2}, true, true},
        {{2, 2, 1}, true, true},
        {{1}, false, true},
        {{1, 2}, false, true},
        {{0, 0}, false, false}, // a second root
        {{2, 0}, false, false}, // a shallower leaf while a deeper subtree is open
        {{0, 1}, false, true}, // stays valid, can never complete
        {{128, 128}, false, true},
    };
    for (const auto& row : rows) {
        const TaprootBuilder b = BuildFromDepths(row.depths);
        EXPECT_EQ(b.IsComplete(), row.complete) << ::testing::PrintToString(row.depths);
        EXPECT_EQ(b.IsValid(), row.valid) << ::testing::PrintToString(row.depths);
        EXPECT_EQ(TaprootBuilder::ValidDepths(row.depths), row.complete) << ::testing::PrintToString(row.depths);
    }
    // Depths outside 0 to 128 go to ValidDepths alone, since it answers false where the builder
    // would assert.
    EXPECT_FALSE(TaprootBuilder::ValidDepths({129}));
    EXPECT_FALSE(TaprootBuilder::ValidDepths({-1}));
    EXPECT_FALSE(TaprootBuilder::ValidDepths({1, 129}));

    std::mt19937 rng(16);
    for (int iter = 0; iter < 400; ++iter) {
        std::vector<int> depths;
        if (iter % 2 == 0) {
            RandomTreeDepths(rng, 0, 6, depths);
            // Removing the last leaf of a larger tree leaves it unfinished. A one-leaf tree is
            // spared because removing its leaf would give the empty tree, which counts as
            // complete.
            if (iter % 4 == 0 && depths.size() > 1) depths.pop_back(); // an unfinished tree
        } else {
            const size_t n = rng() % 7;
            for (size_t i = 0; i < n; ++i) depths.push_back(static_cast<int>(rng() % 5));
        }
        // The odd rounds use arbitrary depths from 0 to 4, most of which form no tree, so both
        // answers have to agree on failures too.
        EXPECT_EQ(BuildFromDepths(depths).IsComplete(), TaprootBuilder::ValidDepths(depths)) << ::testing::PrintToString(depths);
    }
}

TEST(TaprootBuilderTest, LeafOrderAndBranchesOfExample)
{
    const valtype P{0x51, 0x01}, Q{0x51, 0x02}, R{0x51, 0x03};
    TaprootBuilder b;
    // The tree is ((P, Q), R): P and Q merge into a node at depth 1, which then joins R at the
    // root.
    b.Add(2, P, TAPROOT_LEAF_TAPSCRIPT).Add(2, Q, TAPROOT_LEAF_TAPSCRIPT).Add(1, R, TAPROOT_LEAF_TAPSCRIPT);
    ASSERT_TRUE(b.IsComplete());
    const auto tuples = b.GetTreeTuples();
    ASSERT_EQ(tuples.size(), 3u);
    // The tuples come out as the mirror image of the order of insertion. That is harmless to the
    // root, because a branch hash sorts its two children first.
    EXPECT_EQ(tuples[0], std::make_tuple(uint8_t{1}, uint8_t{0xc0}, R));
    EXPECT_EQ(tuples[1], std::make_tuple(uint8_t{2}, uint8_t{0xc0}, Q));
    EXPECT_EQ(tuples[2], std::make_tuple(uint8_t{2}, uint8_t{0xc0}, P));

    const XOnlyPubKey internal = TaprootInternalKey(7);
    // GetSpendData may only be called after this, since the control blocks contain the internal
    // key and the parity of the output key.
    b.Finalize(internal);
    const TaprootSpendData spend = b.GetSpendData();
    const uint256 hp = ComputeTapleafHash(0xc0, P), hq = ComputeTapleafHash(0xc0, Q), hr = ComputeTapleafHash(0xc0, R);
    const uint256 hpq = ComputeTapbranchHash(hp, hq);
    EXPECT_EQ(spend.merkle_root, ComputeTapbranchHash(hpq, hr));
    auto branch_of = [&](const valtype& script) {
        const auto& blocks = spend.scripts.at({script, 0xc0});
        EXPECT_EQ(blocks.size(), 1u);
        const valtype& c = *blocks.begin();
        std::vector<uint256> out;
        // A control block is one byte of leaf version and parity, the 32-byte internal key, then
        // one 32-byte sibling hash per level from the leaf upwards. For P that is 33 + 2 * 32 = 97
        // bytes, so pos takes the values 33 and 65.
        for (size_t pos = 33; pos < c.size(); pos += 32) out.emplace_back(Span<const unsigned char>(c.data() + pos, 32));
        return out;
    };
    EXPECT_EQ(branch_of(R), std::vector<uint256>{hpq});
    EXPECT_EQ(branch_of(Q), (std::vector<uint256>{hp, hr}));
    EXPECT_EQ(branch_of(P), (std::vector<uint256>{hq, hr}));
}

TEST(TaprootBuilderTest, FixedTreesMatchReferenceTable)
{
    for (const auto& tree : TAPROOT_TREES) {
        const XOnlyPubKey internal = XOnlyFromHex(tree.internal_key);
        EXPECT_EQ(internal, TaprootInternalKey(static_cast<unsigned char>(tree.internal_secret)));
        TaprootBuilder b;
        for (const auto& leaf : tree.leaves) b.Add(leaf.depth, ParseHex(leaf.script), leaf.leaf_version);
        ASSERT_TRUE(b.IsComplete()) << tree.output_key;
        b.Finalize(internal);
        const XOnlyPubKey output = b.GetOutput();
        EXPECT_EQ(HexStr(output), tree.output_key);
        const TaprootSpendData spend = b.GetSpendData();
        // A tree without leaves has to be tweaked with no root at all. Passing the null root would
        // hash 32 more bytes and give another key.
        EXPECT_EQ(internal.CreateTapTweak(tree.leaves.empty() ? nullptr : &spend.merkle_root)->second, tree.parity);
        EXPECT_EQ(spend.internal_key, internal);
        EXPECT_EQ(HexStr(spend.merkle_root), tree.merkle_root);
        EXPECT_EQ(spend.scripts.size(), tree.leaves.size());
        for (const auto& leaf : tree.leaves) {
            const valtype script = ParseHex(leaf.script);
            // Spend scripts are looked up by script and leaf version together, so the same script
            // under two versions counts as two leaves.
            const auto& blocks = spend.scripts.at({script, leaf.leaf_version});
            ASSERT_EQ(blocks.size(), 1u);
            const valtype& control = *blocks.begin();
            EXPECT_EQ(HexStr(control), leaf.control);
            // The low bit of the first byte holds the parity of the output key, which the x-only
            // form leaves out and a verifier needs.
            EXPECT_EQ(control[0] & 1, tree.parity ? 1 : 0);
            const valtype program(output.begin(), output.end());
            EXPECT_TRUE(VerifyTaprootCommitment(control, program, ComputeTapleafHash(static_cast<uint8_t>(leaf.leaf_version), script))) << leaf.script;
        }

        // The tree tuples rebuild the same root (the mirror image hashes the same).
        TaprootBuilder again;
        // The tuples hold depth, version, script, while Add takes depth, script, version.
        for (const auto& [depth, version, script] : b.GetTreeTuples()) again.Add(depth, script, version);
        ASSERT_TRUE(again.IsComplete());
        again.Finalize(internal);
        EXPECT_EQ(again.GetSpendData().merkle_root, spend.merkle_root);
        EXPECT_EQ(again.GetOutput(), b.GetOutput());
    }
}

TEST(TaprootBuilderTest, EmptyAndUntrackedLeaves)
{
    const XOnlyPubKey internal = TaprootInternalKey(3);
    TaprootBuilder empty;
    ASSERT_TRUE(empty.IsComplete());
    empty.Finalize(internal);
    // Even without scripts the output is a tweaked key and not the internal key itself.
    EXPECT_EQ(XOnlyPubKey(empty.GetOutput()), internal.CreateTapTweak(nullptr)->first);
    EXPECT_TRUE(empty.GetSpendData().merkle_root.IsNull());
    EXPECT_TRUE(empty.GetSpendData().scripts.empty());
    EXPECT_TRUE(empty.GetTreeTuples().empty());

    const valtype tracked{0x51}, hidden{0x52};
    TaprootBuilder b;
    // An untracked leaf still counts towards the root, but gets no entry in the spend data or the
    // tree tuples.
    b.Add(1, tracked, 0xc0).Add(1, hidden, 0xc0, /*track=*/false).Finalize(internal);
    const TaprootSpendData spend = b.GetSpendData();
    ASSERT_EQ(spend.scripts.size(), 1u);
    const valtype& control = *spend.scripts.at({tracked, 0xc0}).begin();
    const uint256 hidden_hash = ComputeTapleafHash(0xc0, hidden);
    // With two leaves at depth 1 the control block is 33 + 32 = 65 bytes, and its tail is the hash
    // of the sibling, here the hidden leaf.
    EXPECT_EQ(valtype(control.end() - 32, control.end()), valtype(hidden_hash.begin(), hidden_hash.end()));
    ASSERT_EQ(b.GetTreeTuples().size(), 1u);
    EXPECT_EQ(std::get<2>(b.GetTreeTuples()[0]), tracked);

    // One leaf at depth 0: the root is its hash and its control block 33 bytes.
    TaprootBuilder single;
    single.Add(0, tracked, 0xc0).Finalize(internal);
    EXPECT_EQ(single.GetSpendData().merkle_root, ComputeTapleafHash(0xc0, tracked));
    EXPECT_EQ(single.GetSpendData().scripts.at({tracked, 0xc0}).begin()->size(), 33u);
}

TEST(TaprootBuilderTest, SpendDataMerge)
{
    const XOnlyPubKey key_a = TaprootInternalKey(4), key_b = TaprootInternalKey(5);
    const uint256 root_a{1}, root_b{2};
    const valtype s1{0x51}, s2{0x52};
    // Filler of the right length, not real control blocks: Merge joins the sets without checking
    // them against a root.
    const valtype c_short(33, 0xc0), c_long(65, 0xc0), c_other(33, 0xc1);

    TaprootSpendData zero_side;
    zero_side.scripts[{s1, 0xc0}] = {c_short};
    TaprootSpendData full;
    full.internal_key = key_a;
    full.merkle_root = root_a;
    full.scripts[{s1, 0xc0}] = {c_short, c_long};
    full.scripts[{s2, 0xc0}] = {c_other};

    // Zero fields take the other's; control blocks on both sides appear once.
    TaprootSpendData merged = zero_side;
    // c_short is on both sides and c_long on one, so the merged set holds two blocks.
    merged.Merge(full);
    EXPECT_EQ(merged.internal_key, key_a);
    EXPECT_EQ(merged.merkle_root, root_a);
    EXPECT_EQ(merged.scripts, full.scripts);
    // The shorter block comes first.
    EXPECT_EQ(*merged.scripts.at({s1, 0xc0}).begin(), c_short);

    // A non-zero key or root stays, even against a conflicting one.
    TaprootSpendData other;
    other.internal_key = key_b;
    other.merkle_root = root_b;
    TaprootSpendData kept = full;
    kept.Merge(other);
    EXPECT_EQ(kept.internal_key, key_a);
    EXPECT_EQ(kept.merkle_root, root_a);
    EXPECT_EQ(kept.scripts, full.scripts);
}

/** Rebuilds the inferred leaves and checks they give the same output key. */
void ExpectInferredRebuilds(const TaprootBuilder& b, const XOnlyPubKey& internal, size_t expected_leaves)
{
    const TaprootSpendData spend = b.GetSpendData();
    // b is const here, so GetOutput is called on a temporary copy.
    const XOnlyPubKey output = TaprootBuilder(b).GetOutput();
    const auto inferred = InferTaprootTree(spend, output);
    // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
    // case.
    ASSERT_TRUE(inferred.has_value());
    EXPECT_EQ(inferred->size(), expected_leaves);
    TaprootBuilder rebuilt;
    // The inferred tuples hold depth, script, version, unlike those of GetTreeTuples, which have
    // the version second.
    for (const auto& [depth, script, version] : *inferred) rebuilt.Add(depth, script, version);
    ASSERT_TRUE(rebuilt.IsComplete());
    rebuilt.Finalize(internal);
    // The same root with the same internal key gives the same output key.
    EXPECT_EQ(rebuilt.GetSpendData().merkle_root, spend.merkle_root);
}

TEST(TaprootBuilderTest, InferTreeRebuildsRandomTrees)
{
    const XOnlyPubKey internal = TaprootInternalKey(9);
    std::mt19937 rng(1600);
    for (int iter = 0; iter < 60; ++iter) {
        std::vector<int> depths;
        RandomTreeDepths(rng, 0, 10, depths);
        TaprootBuilder b = BuildFromDepths(depths);
        ASSERT_TRUE(b.IsComplete());
        b.Finalize(internal);
        ExpectInferredRebuilds(b, internal, depths.size());
    }

    // A chain 128 deep: the deepest control blocks are the largest allowed.
    std::vector<int> chain;
    // Gives leaves at depths 1 to 128 and a second one at 128, 129 in all. The deepest control
    // blocks have 33 + 128 * 32 = 4129 bytes.
    for (int d = 1; d <= 128; ++d) chain.push_back(d);
    chain.push_back(128);
    TaprootBuilder deep = BuildFromDepths(chain);
    ASSERT_TRUE(deep.IsComplete());
    deep.Finalize(internal);
    ExpectInferredRebuilds(deep, internal, chain.size());

    // Two identical subtrees share their control blocks; both copies come out.
    const valtype a{0x51}, c{0x52};
    TaprootBuilder twins;
    // The tree is ((a, c), (a, c)). Both copies of a have the sibling c and then the same (a, c)
    // node, so their control blocks are equal and the set keeps one. Inference must still return
    // four leaves from two scripts.
    twins.Add(2, a, 0xc0).Add(2, c, 0xc0).Add(2, a, 0xc0).Add(2, c, 0xc0).Finalize(internal);
    ASSERT_EQ(twins.GetSpendData().scripts.at({a, 0xc0}).size(), 1u);
    const auto inferred = InferTaprootTree(twins.GetSpendData(), twins.GetOutput());
    ASSERT_TRUE(inferred.has_value());
    ASSERT_EQ(inferred->size(), 4u);
    for (const auto& [depth, script, version] : *inferred) EXPECT_EQ(depth, 2);
    ExpectInferredRebuilds(twins, internal, 4);

    // Twins inside twins: ((c, c), (c, c)) has a single control block, and no block passes
    // the sibling of the first (c, c), so that node's hash is never read from a block.
    TaprootBuilder nested;
    nested.Add(2, c, 0xc0).Add(2, c, 0xc0).Add(2, c, 0xc0).Add(2, c, 0xc0).Finalize(internal);
    ASSERT_EQ(nested.GetSpendData().scripts.at({c, 0xc0}).size(), 1u);
    ExpectInferredRebuilds(nested, internal, 4);

    // Random trees over three scripts: repeated leaves and subtrees at any depth.
    for (int iter = 0; iter < 300; ++iter) {
        std::vector<int> depths;
        RandomTreeDepths(rng, 0, 6, depths);
        TaprootBuilder b;
        // Drawing from three scripts makes equal siblings and equal subtrees common, the cases
        // where fewer control blocks exist than leaves.
        for (int depth : depths) b.Add(depth, LeafScript(rng() % 3), TAPROOT_LEAF_TAPSCRIPT);
        ASSERT_TRUE(b.IsComplete());
        b.Finalize(internal);
        ExpectInferredRebuilds(b, internal, depths.size());
    }
}

TEST(TaprootBuilderTest, InferTreeNoResult)
{
    const XOnlyPubKey internal = TaprootInternalKey(10);
    const valtype s1{0x51}, s2{0x52};
    TaprootBuilder b;
    b.Add(1, s1, 0xc0).Add(1, s2, 0xc0).Finalize(internal);
    const TaprootSpendData spend = b.GetSpendData();
    const XOnlyPubKey output = b.GetOutput();

    // A key-path-only output gives an empty list, a result.
    TaprootBuilder key_only;
    key_only.Finalize(internal);
    const auto empty = InferTaprootTree(key_only.GetSpendData(), key_only.GetOutput());
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    EXPECT_FALSE(InferTaprootTree(spend, internal).has_value()) << "output key does not match";

    // A block whose first byte carries another leaf version is skipped: s2 is unexplored.
    TaprootSpendData wrong_version = spend;
    auto blocks = wrong_version.scripts.at({s2, 0xc0});
    valtype bad = *blocks.begin();
    // Keeps the parity bit and changes only the leaf version, from 0xc0 to 0xc2, so that the
    // version is the one thing wrong with the block.
    bad[0] = static_cast<unsigned char>(0xc2 | (bad[0] & 1));
    // Replaces the only block of s2. The block of s1 still gives the hash of its sibling, but no
    // script explains that hash any more, so the tree has a gap.
    wrong_version.scripts[{s2, 0xc0}] = {bad};
    EXPECT_FALSE(InferTaprootTree(wrong_version, output).has_value());

    // A 34-byte block is skipped the same way.
    TaprootSpendData bad_size = spend;
    valtype block34 = *spend.scripts.at({s2, 0xc0}).begin();
    // A valid size is 33 plus a multiple of 32; 34 leaves one byte over.
    block34.resize(34);
    bad_size.scripts[{s2, 0xc0}] = {block34};
    EXPECT_FALSE(InferTaprootTree(bad_size, output).has_value());

    // With only the skipped blocks' neighbours the rest still infers.
    TaprootSpendData good_plus_bad = spend;
    good_plus_bad.scripts[{s2, 0xc0}].insert(block34);
    EXPECT_TRUE(InferTaprootTree(good_plus_bad, output).has_value());
}

TEST(TaprootBuilderDeathTest, CallerContracts)
{
    const valtype s{0x51};
    EXPECT_DEATH(TaprootBuilder().Add(129, s, 0xc0), "depth");
    // The low bit of a leaf version must be clear, because the control block uses that bit for the
    // parity.
    EXPECT_DEATH(TaprootBuilder().Add(0, s, 0xc1), "leaf_version");
    // Spend data needs a finalised builder.
    EXPECT_DEATH(TaprootBuilder().GetSpendData(), "m_output_key");
    // A single leaf at depth 1 still lacks its sibling, so the tree is incomplete.
    EXPECT_DEATH(TaprootBuilder().Add(1, s, 0xc0).GetTreeTuples(), "IsComplete");
}

} // namespace

