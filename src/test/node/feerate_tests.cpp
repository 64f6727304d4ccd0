/*
 * Checks fee rate arithmetic on tables of small, negative and extreme amounts. A rate is a fee per
 * 1000 size units; building one truncates, while asking for a fee rounds up, and results beyond 64
 * bits stop at the limits of CAmount.
 */
#include <policy/feerate.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

constexpr CAmount kFeerateMax{std::numeric_limits<CAmount>::max()};
constexpr CAmount kFeerateMin{std::numeric_limits<CAmount>::min()};

// The rate is fee * 1000 / size, truncated toward zero: 1 over 3 gives 333, and -1 over 3 gives
// -333. Size 0 gives rate 0 instead of a division by zero.
TEST(FeeRateTest, RateFromFeeAndSize)
{
    struct Row {
        CAmount fee;
        uint32_t size;
        CAmount per_k;
    };
    const Row rows[] = {
        {1000, 0, 0},
        {1, 3, 333},
        {-1, 3, -333},
        {1234, 1000, 1234},
        {1001, 3001, 333},
        {1000, 3000, 333},
        // Products beyond 64 bits clamp to the range instead of overflowing.
        {kFeerateMax, 1, kFeerateMax},
        {kFeerateMin, 1, kFeerateMin},
        {kFeerateMax, 1000, kFeerateMax},
        {kFeerateMax / 1000, 1, kFeerateMax / 1000 * 1000},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(CFeeRate(r.fee, r.size).GetFeePerK(), r.per_k) << r.fee << "/" << r.size;
    }
    EXPECT_EQ(CFeeRate().GetFeePerK(), 0);
}

// The fee is rate * size / 1000, rounded toward plus infinity: 1001 for one unit is 1.001 and
// becomes 2, while -1999 is -1.999 and becomes -1. A nonzero rate and size never give 0.
TEST(FeeRateTest, FeeForSizeRoundsUpAndNeverVanishes)
{
    struct Row {
        CAmount per_k;
        uint32_t size;
        CAmount fee;
    };
    const Row rows[] = {
        {1, 1, 1},          // 0.001 rounds up
        {-1, 1, -1},        // -0.001 rounds up to 0, then keeps its sign
        {0, 1000, 0},
        {1234, 0, 0},
        {-1234, 0, 0},
        {1234, 1000, 1234},
        {1000, 1, 1},
        {1001, 1, 2},
        {-1001, 1, -1},
        {-1999, 1, -1},
        {-2000, 1, -2},
        {3000, 182, 546},
        {kFeerateMax, 1000, kFeerateMax},
        {kFeerateMax, 0xffffffff, kFeerateMax},
        {kFeerateMin, 0xffffffff, kFeerateMin},
        {kFeerateMin, 1000, kFeerateMin},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(CFeeRate(r.per_k).GetFee(r.size), r.fee) << r.per_k << " x " << r.size;
    }
}

// The sign has to be printed separately: -500 has a whole part of 0, which would lose it. The
// minimum is the hard case, as its magnitude does not fit in a CAmount.
TEST(FeeRateTest, TextsSignOnceThenMagnitudes)
{
    struct Row {
        CAmount per_k;
        std::string per_kvb;
        std::string per_vb;
    };
    const Row rows[] = {
        {0, "0.00000000 VKIV/kvB", "0.000 kel/vB"},
        {1000, "0.00001000 VKIV/kvB", "1.000 kel/vB"},
        {1234, "0.00001234 VKIV/kvB", "1.234 kel/vB"},
        {123456789012, "1234.56789012 VKIV/kvB", "123456789.012 kel/vB"},
        {-1234, "-0.00001234 VKIV/kvB", "-1.234 kel/vB"},
        {-500, "-0.00000500 VKIV/kvB", "-0.500 kel/vB"},
        {-100000001, "-1.00000001 VKIV/kvB", "-100000.001 kel/vB"},
        {kFeerateMax, "92233720368.54775807 VKIV/kvB", "9223372036854775.807 kel/vB"},
        {kFeerateMin, "-92233720368.54775808 VKIV/kvB", "-9223372036854775.808 kel/vB"},
    };
    for (const Row& r : rows) {
        const CFeeRate rate{r.per_k};
        EXPECT_EQ(rate.ToString(), r.per_kvb);
        EXPECT_EQ(rate.ToString(FeeEstimateMode::VKIV_KVB), r.per_kvb);
        // An estimate mode that names no unit falls back to the per-kvB text.
        EXPECT_EQ(rate.ToString(FeeEstimateMode::ECONOMICAL), r.per_kvb);
        EXPECT_EQ(rate.ToString(FeeEstimateMode::KEL_VB), r.per_vb);
    }
}

TEST(FeeRateTest, CompareAndAdd)
{
    EXPECT_LT(CFeeRate(999), CFeeRate(1000));
    EXPECT_EQ(CFeeRate(1000), CFeeRate(1000, 1000));
    EXPECT_GT(CFeeRate(0), CFeeRate(-1));
    CFeeRate sum{1000};
    sum += CFeeRate(234);
    EXPECT_EQ(sum.GetFeePerK(), 1234);
    CFeeRate top{kFeerateMax};
    // Addition stops at the maximum too, instead of wrapping to a negative rate.
    top += CFeeRate(1);
    EXPECT_EQ(top.GetFeePerK(), kFeerateMax);
}

// Reordering the enumerators or inserting one between them would shift these numbers and fail
// here.
TEST(FeeRateTest, EstimateModeValuesAreFixed)
{
    EXPECT_EQ(static_cast<int>(FeeEstimateMode::UNSET), 0);
    EXPECT_EQ(static_cast<int>(FeeEstimateMode::ECONOMICAL), 1);
    EXPECT_EQ(static_cast<int>(FeeEstimateMode::CONSERVATIVE), 2);
    EXPECT_EQ(static_cast<int>(FeeEstimateMode::VKIV_KVB), 3);
    EXPECT_EQ(static_cast<int>(FeeEstimateMode::KEL_VB), 4);
}

} // namespace
