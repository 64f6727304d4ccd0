/*
 * Checks util::Result with a value, an error and a void payload, and HeapAllocationUsage against a
 * table of sizes. Half and Check return either a payload or a util::Error, so the tests can follow
 * both branches through the bool test, the value access and ResultErrorString, which is empty on
 * success.
 */
#include <util/memusage.h>
#include <util/result.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

util::Result<int> Half(int n)
{
    if (n % 2) return util::Error{UntranslatedText("odd")};
    return n / 2;
}

util::Result<void> Check(bool ok)
{
    if (!ok) return util::Error{bilingual_str{"failed", "gescheitert"}};
    return {};
}

TEST(ResultTest, ValueOrError)
{
    const auto good = Half(8);
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 4);
    EXPECT_EQ(good.value(), 4);
    EXPECT_TRUE(ResultErrorString(good).empty());

    const auto bad = Half(7);
    EXPECT_FALSE(bad);
    EXPECT_FALSE(bad.has_value());
    EXPECT_EQ(bad.value_or(-1), -1);
    EXPECT_EQ(ResultErrorString(bad).original, "odd");

    EXPECT_TRUE(Check(true));
    const auto failed = Check(false);
    EXPECT_FALSE(failed);
    EXPECT_EQ(ResultErrorString(failed).original, "failed");
    EXPECT_EQ(ResultErrorString(failed).translated, "gescheitert");

    // Values that cannot be copied move in and out.
    util::Result<std::unique_ptr<std::string>> owned{std::make_unique<std::string>("x")};
    EXPECT_EQ(**owned, "x");
    std::unique_ptr<std::string> taken = std::move(owned).value_or(nullptr);
    EXPECT_EQ(*taken, "x");
}

TEST(MemUsageTest, HeapAllocationUsage)
{
    // The sizes fit n + 31 rounded down to a multiple of 16, except that zero costs nothing: 17
    // gives 48, and 100 gives 131 rounded down to 128.
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {1, 32}, {16, 32}, {17, 48}, {32, 48}, {33, 64}, {100, 128}};
    for (const auto& [n, usage] : cases) {
        EXPECT_EQ(HeapAllocationUsage(n), usage) << n;
    }
    static_assert(HeapAllocationUsage(48) == 64);
}

} // namespace
