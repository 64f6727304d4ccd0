/*
 * Pins down the checked and saturating integer helpers at the edges of their types. Tables of
 * operand pairs go through one generic row checker that runs add, subtract and multiply in both
 * flavours, while narrow types and the narrowing cast are checked call by call. The expected
 * values are built without the helpers themselves, so a row cannot agree with a mistake it shares
 * with them.
 */
#include <util/overflow.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace {
// The tables fill this by position, so the field order must not change. In {max, 1, none, max - 1,
// max, max, max - 1, max} the sum does not fit: it is none when checked and max when saturated.
template <typename T>
struct OpRow {
    T a, b;
    std::optional<T> add, sub, mul; // exact results; none where they do not fit
    // Equal to the exact result where there is one, otherwise the limit on the side of the
    // overflow.
    T sat_add, sat_sub, sat_mul;
};

template <typename T>
void CheckRows(const std::vector<OpRow<T>>& rows)
{
    for (const auto& r : rows) {
        // Unary plus promotes a narrow type to int, so int8_t operands would print as numbers and
        // not as characters.
        SCOPED_TRACE(testing::Message() << +r.a << ", " << +r.b);
        EXPECT_EQ(CheckedAdd(r.a, r.b), r.add);
        EXPECT_EQ(CheckedSub(r.a, r.b), r.sub);
        EXPECT_EQ(CheckedMul(r.a, r.b), r.mul);
        EXPECT_EQ(SaturatingAdd(r.a, r.b), r.sat_add);
        EXPECT_EQ(SaturatingSub(r.a, r.b), r.sat_sub);
        EXPECT_EQ(SaturatingMul(r.a, r.b), r.sat_mul);
    }
}

TEST(OverflowTest, SignedEdges)
{
    using L = std::numeric_limits<int64_t>;
    const int64_t max = L::max(), min = L::min();
    const auto none = std::nullopt;
    CheckRows<int64_t>({
        {0, 0, 0, 0, 0, 0, 0, 0},
        {max, 1, none, max - 1, max, max, max - 1, max},
        {max, -1, max - 1, none, -max, max - 1, max, -max},
        {min, -1, none, min + 1, none, min, min + 1, max}, // -min does not fit
        {min, 1, min + 1, none, min, min + 1, min, min},
        {min, min, none, 0, none, min, 0, max},
        {max, max, none, 0, none, max, 0, max},
        {0, min, min, none, 0, min, max, 0},
        {-1, min, none, max, none, min, max, max},
        {int64_t{1} << 32, int64_t{1} << 31, (int64_t{1} << 32) + (int64_t{1} << 31), int64_t{1} << 31, none, // 2^63 does not fit
         (int64_t{1} << 32) + (int64_t{1} << 31), int64_t{1} << 31, max},
        {-(int64_t{1} << 32), int64_t{1} << 31, -(int64_t{1} << 31), -(int64_t{1} << 32) - (int64_t{1} << 31), min, -(int64_t{1} << 31),
         -(int64_t{1} << 32) - (int64_t{1} << 31), min}, // -2^63 fits exactly
    });
    // Narrow types are not promoted: an int8_t sum saturates at 127.
    EXPECT_EQ(SaturatingAdd<int8_t>(100, 100), 127);
    // -200 is below the range and stops at -128.
    EXPECT_EQ(SaturatingSub<int8_t>(-100, 100), -128);
    // -128 is exactly the lowest int8_t, while +128 in the next check is one above the highest.
    EXPECT_EQ(CheckedMul<int8_t>(-16, 8), int8_t{-128});
    EXPECT_EQ(CheckedMul<int8_t>(16, 8), std::nullopt);
}

TEST(OverflowTest, UnsignedEdges)
{
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const auto none = std::nullopt;
    CheckRows<uint64_t>({
        {0, 0, 0, 0, 0, 0, 0, 0},
        {max, 1, none, max - 1, max, max, max - 1, max},
        {0, 1, 1, none, 0, 1, 0, 0},
        {1, max, none, none, max, max, 0, max},
        {uint64_t{1} << 32, uint64_t{1} << 32, uint64_t{1} << 33, 0, none, uint64_t{1} << 33, 0, max},
        {uint64_t{1} << 32, (uint64_t{1} << 32) - 1, (uint64_t{1} << 33) - 1, 1, max - ((uint64_t{1} << 32) - 1), (uint64_t{1} << 33) - 1, 1,
         max - ((uint64_t{1} << 32) - 1)},
    });
    EXPECT_EQ(SaturatingSub<uint8_t>(3, 4), 0);
    EXPECT_EQ(SaturatingAdd<uint8_t>(200, 100), 255);
}

TEST(OverflowTest, SaturatingCastFromWider)
{
    using L = std::numeric_limits<int64_t>;
    // The low 64 bits of 2^100 are all zero, so plain truncation would give 0 instead of a limit.
    const __int128 big = __int128{1} << 100;
    EXPECT_EQ(SaturatingCast<int64_t>(big), L::max());
    EXPECT_EQ(SaturatingCast<int64_t>(-big), L::min());
    EXPECT_EQ(SaturatingCast<int64_t>(__int128{L::max()}), L::max());
    EXPECT_EQ(SaturatingCast<int64_t>(__int128{L::max()} + 1), L::max());
    EXPECT_EQ(SaturatingCast<int64_t>(__int128{L::min()}), L::min());
    EXPECT_EQ(SaturatingCast<int64_t>(__int128{L::min()} - 1), L::min());
    EXPECT_EQ(SaturatingCast<int64_t>(__int128{-5}), -5);
    // 4294967396 is 2^32 + 100: cutting it to 32 bits would leave 100, so the clamp has to look at
    // the full value.
    EXPECT_EQ(SaturatingCast<int32_t>(int64_t{4294967396}), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(SaturatingCast<int32_t>(int64_t{-4294967396}), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(SaturatingCast<uint32_t>(int64_t{-1}), 0u);
    EXPECT_EQ(SaturatingCast<uint32_t>(int64_t{1} << 40), std::numeric_limits<uint32_t>::max());
}
} // namespace
