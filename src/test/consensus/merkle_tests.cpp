/*
 * Checks the root and the mutation flag that ComputeMerkleRoot reports, then the two block-level
 * roots taken over a CBlock's transactions. Numbered leaves are hashed into distinct values, and
 * their roots are compared with a table of hex strings or with pairs hashed on the spot. In
 * several places the flag starts at the opposite of the expected value, so a call that left it
 * unwritten would fail.
 */
#include <consensus/merkle.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <primitives/block.h>
#include <test/consensus/merkle_tables.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

uint256 Leaf(int i)
{
    uint256 r;
    // The index is cut to one byte, so leaves are distinct for i from 0 to 255.
    const unsigned char prefix[5] = {'l', 'e', 'a', 'f', (unsigned char)i};
    CSHA256().Write(prefix, 5).Finalize(r.begin());
    return r;
}

std::vector<uint256> Leaves(int n)
{
    std::vector<uint256> v;
    for (int i = 0; i < n; ++i) v.push_back(Leaf(i));
    return v;
}

TEST(MerkleTest, RootsMatchAnIndependentComputation)
{
    // Going up to 17 covers repeated odd levels: 17, 9, 5, 3, 2, 1.
    for (int n = 1; n <= 17; ++n) {
        bool mutated = true;
        EXPECT_EQ(ComputeMerkleRoot(Leaves(n), &mutated).GetHex(), MERKLE_ROOTS[n - 1]) << n;
        EXPECT_FALSE(mutated) << n;
        EXPECT_EQ(ComputeMerkleRoot(Leaves(n)).GetHex(), MERKLE_ROOTS[n - 1]) << n;
    }
}

TEST(MerkleTest, EdgeCasesAndTheMutationFlag)
{
    const uint256 a = Leaf(0), b = Leaf(1), c = Leaf(2), d = Leaf(3);
    bool mutated = true;
    EXPECT_EQ(ComputeMerkleRoot({}, &mutated), uint256{});
    EXPECT_FALSE(mutated);
    EXPECT_EQ(ComputeMerkleRoot({a}, &mutated), a);
    EXPECT_FALSE(mutated);
    EXPECT_EQ(ComputeMerkleRoot({a, a}, &mutated), Hash(a, a));
    EXPECT_TRUE(mutated);

    struct Case {
        std::vector<uint256> leaves;
        bool mutated;
    };
    const uint256 ab = Hash(a, b);
    // The eight-leaf row reduces to [ab cd ab cd] and then [abcd abcd], so its equal pair shows
    // two levels up.
    const Case cases[] = {
        {{a, b, c}, false},
        {{a, b, c, c}, true},
        {{a, a, c}, true},
        {{a, b, b}, false}, // b, b is no pair at the first level
        {{a, b, c, d}, false},
        // Equal pairs one level up: [a b a b] hashes to [ab ab].
        {{a, b, a, b}, true},
        // Second-level pair equal only after an odd duplication is not a complete pair: [a b c] -> [ab cc].
        {{a, b, c, d, a, b, c, d}, true},
    };
    for (const auto& cs : cases) {
        ComputeMerkleRoot(cs.leaves, &mutated);
        EXPECT_EQ(mutated, cs.mutated) << cs.leaves.size();
    }
    // An odd last node is paired with itself, so both lists reduce to [ab cc]; with equal roots,
    // the flag is what tells them apart.
    EXPECT_EQ(ComputeMerkleRoot({a, b, c}), ComputeMerkleRoot({a, b, c, c}));
    EXPECT_EQ(ComputeMerkleRoot({a, b}), ab);
}

TEST(MerkleTest, BlockRootsOverTxidsAndWtxids)
{
    CBlock block;
    EXPECT_EQ(BlockWitnessMerkleRoot(block), uint256{}); // no coinbase to stand in for
    EXPECT_EQ(BlockMerkleRoot(block), uint256{});

    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, CScript() << OP_1 << OP_1);
    coinbase.vin[0].scriptWitness.stack = {std::vector<unsigned char>(32, 0)};
    coinbase.vout.emplace_back(50 * COIN, CScript() << OP_TRUE);
    block.vtx.push_back(MakeTransactionRef(coinbase));
    EXPECT_EQ(BlockMerkleRoot(block), block.vtx[0]->GetHash().ToUint256());
    // The witness root puts zero in the coinbase's place, and a lone leaf is its own root.
    EXPECT_EQ(BlockWitnessMerkleRoot(block), uint256{});

    CMutableTransaction spend;
    spend.vin.emplace_back(block.vtx[0]->GetHash(), 0);
    spend.vin[0].scriptWitness.stack = {{1, 2, 3}};
    spend.vout.emplace_back(COIN, CScript() << OP_TRUE);
    block.vtx.push_back(MakeTransactionRef(spend));
    ASSERT_NE(block.vtx[1]->GetHash().ToUint256(), block.vtx[1]->GetWitnessHash().ToUint256());
    EXPECT_EQ(BlockMerkleRoot(block), Hash(block.vtx[0]->GetHash(), block.vtx[1]->GetHash()));
    EXPECT_EQ(BlockWitnessMerkleRoot(block), Hash(uint256{}, block.vtx[1]->GetWitnessHash()));

    bool mutated = false;
    // One extra copy would leave three leaves, the last merely paired with itself; the second copy
    // makes a real equal pair at positions 2 and 3.
    block.vtx.push_back(block.vtx[1]);
    block.vtx.push_back(block.vtx[1]);
    BlockMerkleRoot(block, &mutated);
    EXPECT_TRUE(mutated);
}

} // namespace
