/*
 * Builds small block trees in memory and checks ancestor lookup, the active chain, locators, work
 * arithmetic and status flags on them. Tree creates linked entries and owns them, while CChain
 * only refers to them, so the tree must outlive the chain. Entries are stored in creation order,
 * so along the first line an index equals a height, and each hash is the index plus one, which
 * lets a test read a height back from a hash.
 */
#include <arith_uint256.h>
#include <chain.h>
#include <consensus/params.h>
#include <flatfile.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

/** Entries owned by the test, linked as a tree. */
struct Tree {
    // Each hash has its own allocation because phashBlock points at it; values stored directly in
    // the vector would move when it grows.
    std::vector<std::unique_ptr<uint256>> hashes;
    std::vector<std::unique_ptr<CBlockIndex>> entries;

    // The order of the steps matters: the link and height must be set before BuildSkip, and nBits
    // before GetBlockProof. Without a parent the entry becomes a root at height 0 with only its
    // own work.
    CBlockIndex* Add(CBlockIndex* parent, uint32_t time = 0, uint32_t bits = 0x207fffff)
    {
        auto e = std::make_unique<CBlockIndex>();
        hashes.push_back(std::make_unique<uint256>(ArithToUint256(arith_uint256(entries.size() + 1))));
        e->phashBlock = hashes.back().get();
        e->pprev = parent;
        e->nHeight = parent ? parent->nHeight + 1 : 0;
        e->nTime = time;
        e->nBits = bits;
        e->nMaxTime = parent ? std::max(parent->nMaxTime, time) : time;
        e->nChainWork = (parent ? parent->nChainWork : arith_uint256()) + GetBlockProof(*e);
        e->BuildSkip();
        entries.push_back(std::move(e));
        return entries.back().get();
    }
    // Appends n entries, 600 seconds apart, and returns the last. A null start makes a new root at
    // time 1000.
    CBlockIndex* Line(CBlockIndex* from, int n)
    {
        for (int i = 0; i < n; ++i) from = Add(from, from ? from->nTime + 600 : 1000);
        return from;
    }
};

TEST(ChainTest, SkipHeightsAndAncestors)
{
    Tree tree;
    CBlockIndex* tip = tree.Line(nullptr, 2000);
    // The skip pointers of the first heights: 0, 0, 0, 1, 0, 1, 4, 1, 0, 1, 8, 1, 8, 1, 12, 9, 0, 1, 16, 1.
    const int skips[] = {0, 0, 0, 1, 0, 1, 4, 1, 0, 1, 8, 1, 8, 1, 12, 9, 0, 1, 16, 1};
    for (int h = 1; h < 20; ++h) EXPECT_EQ(tree.entries[h]->pskip->nHeight, skips[h]) << h;
    EXPECT_EQ(tree.entries[1]->pskip, tree.entries[0].get());
    // Height 1999 is the tip's own, so the tip counts as its own ancestor. A negative height or
    // one above the tip gives null.
    for (int h : {0, 1, 2, 17, 1000, 1998, 1999}) EXPECT_EQ(tip->GetAncestor(h), tree.entries[h].get()) << h;
    EXPECT_EQ(tip->GetAncestor(-1), nullptr);
    EXPECT_EQ(tip->GetAncestor(2000), nullptr);
    const CBlockIndex* ctip = tip;
    EXPECT_EQ(ctip->GetAncestor(500), tree.entries[500].get());
}

TEST(ChainTest, SetTipFindForkAndLocator)
{
    Tree tree;
    // Indices 0 to 50 hold the trunk, 51 to 100 the first branch and 101 to 110 the second, so
    // index equals height only up to 100.
    CBlockIndex* fork = tree.Line(nullptr, 51); // heights 0..50
    CBlockIndex* a = tree.Line(fork, 50);       // 51..100
    CBlockIndex* b = tree.Line(fork, 10);       // 51..60 on another branch
    CChain chain;
    EXPECT_EQ(chain.Height(), -1);
    EXPECT_EQ(chain.Tip(), nullptr);
    EXPECT_TRUE(chain.GetLocator().IsNull());
    EXPECT_EQ(chain.FindFork(a), nullptr);
    chain.SetTip(*a);
    EXPECT_EQ(chain.Height(), 100);
    EXPECT_EQ(chain.Genesis(), tree.entries[0].get());
    EXPECT_EQ(chain[101], nullptr);
    EXPECT_EQ(chain[-1], nullptr);
    EXPECT_TRUE(chain.Contains(fork));
    EXPECT_FALSE(chain.Contains(b));
    EXPECT_EQ(chain.FindFork(b), fork);
    EXPECT_EQ(chain.FindFork(nullptr), nullptr);
    EXPECT_EQ(LastCommonAncestor(a, b), fork);

    std::vector<int> heights;
    // Undoes the numbering in Tree::Add: the entry at height 100 has hash 101.
    for (const uint256& h : chain.GetLocator().vHave) heights.push_back(UintToArith256(h).GetLow64() - 1);
    // The heights fall by one down to 89, then by 2, 4, 8, 16 and 32 to reach 27. The next step of
    // 64 would pass below zero, so the list ends with genesis.
    EXPECT_EQ(heights, (std::vector<int>{100, 99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 89, 87, 83, 75, 59, 27, 0}));

    chain.SetTip(*b);
    EXPECT_EQ(chain.Height(), 60);
    EXPECT_EQ(chain.Tip(), b);
    EXPECT_EQ(chain.FindFork(a), fork);
    chain.SetTip(*tree.entries[10]);
    EXPECT_EQ(chain.Height(), 10);
    CChain genesis_only;
    genesis_only.SetTip(*tree.entries[0]);
    EXPECT_EQ(genesis_only.GetLocator().vHave.size(), 1u);
    EXPECT_EQ(chain.FindFork(a), tree.entries[10].get()); // a is higher: first dropped to height 10
}

TEST(ChainTest, FindEarliestAtLeast)
{
    Tree tree;
    tree.Line(nullptr, 20); // times 1000, 1600, ...
    CChain chain;
    chain.SetTip(*tree.entries[19]);
    EXPECT_EQ(chain.FindEarliestAtLeast(0, 0), tree.entries[0].get());
    // Height 1 has time 1600, one second too early, so height 2 with 2200 is the first match. In
    // the next check time alone would allow height 1, but the minimum height raises it to 5.
    EXPECT_EQ(chain.FindEarliestAtLeast(1601, 0), tree.entries[2].get());
    EXPECT_EQ(chain.FindEarliestAtLeast(1600, 5), tree.entries[5].get());
    // The last entry's time is 1000 + 19 * 600 = 12400, and its height is 19, so neither this time
    // nor height 20 can be met.
    EXPECT_EQ(chain.FindEarliestAtLeast(1000000, 0), nullptr);
    EXPECT_EQ(chain.FindEarliestAtLeast(0, 20), nullptr);
}

TEST(ChainTest, WorkAndEquivalentTime)
{
    CBlockIndex e;
    struct Case {
        uint32_t bits;
        const char* work;
    };
    // Work is 2^256 / (target + 1), written in hex. The middle three rows are a zero, a negative
    // and an overflowing target, which count as no work. The last target is just under 2^255,
    // which gives 2.
    const Case cases[] = {
        {0x1d00ffff, "100010001"},
        {0x00000000, "0"},
        {0x1d80ffff, "0"},
        {0xff123456, "0"},
        {0x207fffff, "2"},
    };
    for (const auto& c : cases) {
        e.nBits = c.bits;
        uint256 want;
        want.SetHexDeprecated(c.work);
        EXPECT_EQ(GetBlockProof(e), UintToArith256(want)) << std::hex << c.bits;
    }
    Consensus::Params params{};
    params.target_spacing = 600;
    CBlockIndex to, from, tip;
    tip.nBits = 0x207fffff; // work 2
    to.nChainWork = 10;
    from.nChainWork = 10;
    EXPECT_EQ(GetBlockProofEquivalentTime(to, from, tip, params), 0);
    to.nChainWork = 16;
    // The work difference of 6 at 2 per block is 3 blocks, or 3 * 600 = 1800 seconds. Swapping the
    // ends flips the sign.
    EXPECT_EQ(GetBlockProofEquivalentTime(to, from, tip, params), 1800);
    EXPECT_EQ(GetBlockProofEquivalentTime(from, to, tip, params), -1800);
    to.nChainWork = arith_uint256(1) << 200;
    // A difference near 2^200 does not fit in 64 bits, so the result is clamped. The negative
    // limit is -max, not the type's minimum.
    EXPECT_EQ(GetBlockProofEquivalentTime(to, from, tip, params), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(GetBlockProofEquivalentTime(from, to, tip, params), -std::numeric_limits<int64_t>::max());
}

TEST(ChainTest, StatusPositionsComparatorAndTexts)
{
    CBlockIndex e;
    EXPECT_TRUE(e.GetDataPos().IsNull());
    e.nFile = 3;
    e.nBlockDataPos = 100;
    e.nUndoDataPos = 200;
    e.nStatus = BLOCK_HAVE_DATA;
    EXPECT_EQ(e.GetDataPos(), FlatFilePos(3, 100));
    // The undo position was stored above, but it is reported only when its own status flag is set.
    EXPECT_TRUE(e.GetUndoDataPos().IsNull());
    EXPECT_EQ(e.GetDataPos().ToString(), "FlatFilePos(nFile=3, nPos=100)");

    EXPECT_TRUE(e.RaiseValidityTo(BLOCK_VALID_TREE));
    // The return value tells whether the level rose, so raising to the same level again gives
    // false.
    EXPECT_FALSE(e.RaiseValidityTo(BLOCK_VALID_TREE));
    EXPECT_TRUE(e.HasValidity(BLOCK_VALID_TREE));
    EXPECT_FALSE(e.HasValidity(BLOCK_VALID_TRANSACTIONS));
    EXPECT_TRUE(e.RaiseValidityTo(BLOCK_VALID_SCRIPTS_CHECKED));
    EXPECT_EQ(e.nStatus, uint32_t{BLOCK_HAVE_DATA | BLOCK_VALID_SCRIPTS_CHECKED});
    e.nStatus |= BLOCK_FAILED_PARENT;
    // A failure flag overrides the level already reached.
    EXPECT_FALSE(e.HasValidity(BLOCK_VALID_TREE));
    EXPECT_FALSE(e.RaiseValidityTo(BLOCK_VALID_CHAIN_LINKED));

    CBlockIndex a, b;
    // With equal work the lower sequence id ranks higher; more work outweighs the id, as the last
    // comparison shows.
    a.nChainWork = b.nChainWork = 5;
    b.nSequenceId = 5;
    const node::CBlockIndexWorkComparator less;
    EXPECT_TRUE(less(&b, &a)); // id 0 is the greater
    EXPECT_FALSE(less(&a, &b));
    EXPECT_FALSE(less(&a, &a));
    b.nChainWork = 6;
    EXPECT_TRUE(less(&a, &b));

    EXPECT_EQ(CBlockFileInfo().ToString(), "CBlockFileInfo(blocks=0, size=0, heights=0...0, time=1970-01-01...1970-01-01)");
    // This entry was never given a hash pointer, so asking for its hash must hit the assertion.
    EXPECT_DEATH(e.GetBlockHash(), "phashBlock != nullptr");
}

} // namespace
