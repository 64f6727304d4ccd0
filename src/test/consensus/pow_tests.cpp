/*
 * Checks how the next target is computed, which target changes are permitted and when a hash meets
 * its target. Parameter records are derived from MainLike, and TestChain supplies linked
 * CBlockIndex entries with chosen times and nBits. The retarget tests pass a block of such a chain
 * to the code under test and compare the answer with 256-bit arithmetic done here. Both sides are
 * compared in compact form, which keeps a three-byte mantissa and drops the lower bits.
 */
#include <arith_uint256.h>
#include <chain.h>
#include <consensus/params.h>
#include <pow.h>
#include <primitives/block.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

uint256 U256(const char* hex)
{
    uint256 r;
    r.SetHexDeprecated(hex);
    return r;
}

/** Parameter records with the limits of the five chains, built here. */
Consensus::Params MainLike()
{
    Consensus::Params p{};
    p.max_target = U256("00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
    p.allow_min_difficulty = false;
    p.vip94_rules = false;
    p.no_retargeting = false;
    p.target_spacing = 600;
    // 1,209,600 seconds at 600 per block makes a period of 2016 blocks, which the chain lengths
    // and heights below rely on.
    p.target_timespan = 1209600;
    return p;
}
Consensus::Params MinDifficulty(bool vip94)
{
    Consensus::Params p = MainLike();
    p.allow_min_difficulty = true;
    p.vip94_rules = vip94;
    return p;
}
Consensus::Params Regtest()
{
    Consensus::Params p = MainLike();
    p.max_target = U256("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
    p.allow_min_difficulty = true;
    p.vip94_rules = true;
    p.no_retargeting = true;
    p.target_timespan = 86400;
    return p;
}
Consensus::Params Signet()
{
    Consensus::Params p = MainLike();
    p.max_target = U256("00000377ae000000000000000000000000000000000000000000000000000000");
    return p;
}

/** A linear chain with chosen times and targets, skip pointers built. */
struct TestChain {
    // The block entries point into this vector, so it gets its full size in the constructor and
    // must not be resized afterwards. The entries themselves sit behind unique_ptr, so pprev stays
    // valid while blocks grows.
    std::vector<uint256> hashes;
    std::vector<std::unique_ptr<CBlockIndex>> blocks;

    TestChain(int n, uint32_t nbits, uint32_t start_time, uint32_t spacing) : hashes(n)
    {
        for (int i = 0; i < n; ++i) {
            auto b = std::make_unique<CBlockIndex>();
            hashes[i] = ArithToUint256(arith_uint256(i + 1));
            b->phashBlock = &hashes[i];
            b->nHeight = i;
            b->nTime = start_time + i * spacing;
            b->nBits = nbits;
            if (i > 0) b->pprev = blocks.back().get();
            // Needs nHeight and pprev in place, since the skip pointer is found by walking back
            // from the previous block.
            b->BuildSkip();
            blocks.push_back(std::move(b));
        }
    }
    CBlockIndex* at(int h) { return blocks[h].get(); }
};

TEST(PowTest, RetargetScalesByTheClampedTimespan)
{
    const auto params = MainLike();
    const uint32_t nbits = 0x1c05a3f4;
    TestChain chain(2016, nbits, 1000000, 600);
    CBlockIndex* last = chain.at(2015);
    const arith_uint256 target = arith_uint256().SetCompact(nbits);

    struct Case {
        int64_t first_time_offset; // last time minus first time
        arith_uint256 expected;
    };
    // The timespan is held between 1,209,600 / 4 = 302,400 and 1,209,600 * 4 = 4,838,400 seconds
    // before scaling. The product comes ahead of the division, because dividing first would lose
    // the fraction.
    const Case cases[] = {
        {1209600, target},                          // exactly on time: unchanged
        {1, target * 302400 / arith_uint256(1209600)},  // clamped to a quarter
        {-5000, target * 302400 / arith_uint256(1209600)}, // negative timespan: the quarter clamp
        {10000000, target * 4838400 / arith_uint256(1209600)}, // clamped to four times
    };
    for (const auto& c : cases) {
        // Widened to 64 bits because the 10,000,000 row goes below zero: the last time is
        // 1,000,000 + 2015 * 600 = 2,209,000, which gives -7,791,000.
        const int64_t first_time = int64_t{last->nTime} - c.first_time_offset;
        EXPECT_EQ(CalculateNextWorkRequired(last, first_time, params), c.expected.GetCompact()) << c.first_time_offset;
    }

    // Already at the limit, the longest timespan still gives the limit.
    const uint32_t limit_bits = UintToArith256(params.max_target).GetCompact();
    TestChain at_limit(2016, limit_bits, 1000000, 600);
    EXPECT_EQ(CalculateNextWorkRequired(at_limit.at(2015), int64_t{at_limit.at(2015)->nTime} - 10000000, params), limit_bits);
    // A mantissa of 0xffffff would set the sign bit, so the encoding shifts by one byte to
    // 0x00ffff and the size goes from 0x1c to 0x1d.
    EXPECT_EQ(limit_bits, 0x1d00ffffu);

    // No retargeting keeps the last target.
    auto fixed = params;
    // With retargeting on, a one-second timespan would quarter the target, so the unchanged nbits
    // shows that the switch wins.
    fixed.no_retargeting = true;
    EXPECT_EQ(CalculateNextWorkRequired(last, int64_t{last->nTime} - 1, fixed), nbits);
}

TEST(PowTest, NextWorkRequiredAtRetargetAndBetween)
{
    const auto params = MainLike();
    // 2016 blocks that took half the timespan: the retarget halves the target.
    TestChain chain(2016, 0x1c05a3f4, 1000000, 300);
    CBlockHeader header;
    header.nTime = chain.at(2015)->nTime + 600;
    // 2016 blocks enclose 2015 intervals, so the measured span is 604,500 seconds, slightly under
    // half of 1,209,600.
    const arith_uint256 expected = arith_uint256().SetCompact(0x1c05a3f4) * uint32_t(2015 * 300) / arith_uint256(1209600);
    EXPECT_EQ(GetNextWorkRequired(chain.at(2015), &header, params), expected.GetCompact());
    // Between retargets the target is carried.
    EXPECT_EQ(GetNextWorkRequired(chain.at(2014), &header, params), 0x1c05a3f4u);
}

TEST(PowTest, MinimumDifficultyException)
{
    const auto params = MinDifficulty(false);
    const uint32_t limit = UintToArith256(params.max_target).GetCompact();
    TestChain chain(2020, 0x1c05a3f4, 1000000, 600);
    // Blocks 2017 and 2018 used the exception.
    chain.at(2017)->nBits = limit;
    chain.at(2018)->nBits = limit;
    CBlockHeader header;
    // The exception needs a gap of more than twice the spacing. 1201 seconds qualifies; 1200 does
    // not, and the search then goes back over 2018 and 2017 to the nearest block that did not use
    // the limit.
    header.nTime = chain.at(2018)->nTime + 1201;
    EXPECT_EQ(GetNextWorkRequired(chain.at(2018), &header, params), limit);
    header.nTime = chain.at(2018)->nTime + 1200;
    EXPECT_EQ(GetNextWorkRequired(chain.at(2018), &header, params), 0x1c05a3f4u); // block 2016's
    // The walk stops at the period's first block even if it used the limit.
    chain.at(2016)->nBits = limit;
    // Block 2015 still holds 0x1c05a3f4 but belongs to the previous period, so it is not
    // consulted.
    EXPECT_EQ(GetNextWorkRequired(chain.at(2018), &header, params), limit);
}

TEST(PowTest, TimewarpRulesRetargetFromThePeriodsFirstBlock)
{
    auto params = MinDifficulty(true);
    const uint32_t limit = UintToArith256(params.max_target).GetCompact();
    TestChain chain(2016, 0x1c05a3f4, 1000000, 600);
    chain.at(2015)->nBits = limit; // the last block used the exception
    const int64_t first_time = chain.at(0)->nTime;
    const arith_uint256 expected = arith_uint256().SetCompact(0x1c05a3f4) * uint32_t(2015 * 600) / arith_uint256(1209600);
    EXPECT_EQ(CalculateNextWorkRequired(chain.at(2015), first_time, params), expected.GetCompact());
    params.vip94_rules = false;
    // 2015 * 600 = 1,209,000 falls just short of a full period, so the result lies slightly below
    // the limit and the cap cannot hide which block's nBits was the base.
    const arith_uint256 from_last = arith_uint256().SetCompact(limit) * uint32_t(2015 * 600) / arith_uint256(1209600);
    EXPECT_EQ(CalculateNextWorkRequired(chain.at(2015), first_time, params), from_last.GetCompact());
}

TEST(PowTest, PermittedDifficultyTransition)
{
    const auto params = MainLike();
    const uint32_t old_bits = 0x1c05a3f4;
    const arith_uint256 old_target = arith_uint256().SetCompact(old_bits);
    // The mantissa 0x05a3f4 gives 0x0168fd when quartered and 0x168fd0 when multiplied by four,
    // both under size byte 0x1c. Adding or subtracting one in the rows below is therefore the
    // smallest encodable step past a bound.
    const uint32_t quarter = arith_uint256(old_target * 302400 / arith_uint256(1209600)).GetCompact();
    const uint32_t fourfold = arith_uint256(old_target * 4838400 / arith_uint256(1209600)).GetCompact();
    struct Case {
        int64_t height;
        uint32_t new_bits;
        bool ok;
    };
    // Height 2017 lies inside a period, where the bits must stay equal; 2016 is a multiple of the
    // period, where both bounds are inclusive.
    const Case cases[] = {
        {2017, old_bits, true},
        {2017, old_bits + 1, false},
        {2016, quarter, true},
        {2016, fourfold, true},
        {2016, quarter - 1, false},
        {2016, fourfold + 1, false},
        {2016, old_bits, true},
    };
    for (const auto& c : cases) EXPECT_EQ(PermittedDifficultyTransition(params, c.height, old_bits, c.new_bits), c.ok) << c.height << " " << std::hex << c.new_bits;
    EXPECT_TRUE(PermittedDifficultyTransition(MinDifficulty(false), 2017, old_bits, 0x1d00ffff));
}

TEST(PowTest, CheckProofOfWorkRejectsInvalidTargets)
{
    struct Case {
        const Consensus::Params params;
        uint32_t nbits;
        const char* hash;
        bool ok;
    };
    // The rows that refuse nBits itself carry a hash of 1 or 0, which is low enough not to be the
    // reason for the refusal. 0x2100ffff decodes to 0xffff shifted up by 240 bits: that still fits
    // in 256 bits but exceeds Regtest's limit.
    const Case cases[] = {
        {MainLike(), 0x1d00ffff, "00000000ffff0000000000000000000000000000000000000000000000000000", true}, // hash equals target
        {MainLike(), 0x1d00ffff, "00000000ffff0000000000000000000000000000000000000000000000000001", false},
        {MainLike(), 0x1d80ffff, "0000000000000000000000000000000000000000000000000000000000000001", false}, // negative
        {MainLike(), 0x00000000, "0000000000000000000000000000000000000000000000000000000000000000", false}, // zero
        {MainLike(), 0xff123456, "0000000000000000000000000000000000000000000000000000000000000001", false}, // overflow
        {MainLike(), 0x1d01ffff, "0000000000000000000000000000000000000000000000000000000000000001", false}, // above the limit
        {Regtest(), 0x207fffff, "7fffff0000000000000000000000000000000000000000000000000000000000", true},
        {Regtest(), 0x2100ffff, "0000000000000000000000000000000000000000000000000000000000000001", false},
        {Signet(), 0x1e0377ae, "00000377ae000000000000000000000000000000000000000000000000000000", true},
        {Signet(), 0x1e0377af, "0000000000000000000000000000000000000000000000000000000000000001", false},
    };
    for (const auto& c : cases) EXPECT_EQ(CheckProofOfWork(U256(c.hash), c.nbits, c.params), c.ok) << std::hex << c.nbits << " " << c.hash;
}

TEST(PowTest, GetNextWorkRequiredNeedsTheLastBlock)
{
    const auto params = MainLike();
    CBlockHeader header;
    // The pattern is matched against the text of the failed assertion, so rewording that condition
    // breaks this test. The call runs in a child process, and the test itself carries on.
    EXPECT_DEATH(GetNextWorkRequired(nullptr, &header, params), "pindexLast != nullptr");
}

} // namespace
