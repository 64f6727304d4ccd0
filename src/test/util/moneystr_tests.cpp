/*
 * Checks the conversions between a CAmount and decimal text, where 100,000,000 units make 1.00.
 * Tables pin each direction separately, and a last test feeds the output of FormatMoney to
 * ParseMoney, so the two must agree.
 */
#include <util/moneystr.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

using namespace std::string_literals;

namespace {

TEST(MoneyStrTest, FormatMoney)
{
    // Two decimals are kept at least, and zeros beyond them are cut: 10 gives "0.0000001". The
    // smallest value has no positive counterpart in CAmount, so it cannot simply be negated for
    // printing.
    const std::pair<CAmount, std::string> cases[] = {
        {0, "0.00"},
        {1, "0.00000001"},
        {10, "0.0000001"},
        {100000000, "1.00"},
        {150000000, "1.50"},
        {123456789, "1.23456789"},
        {1000000, "0.01"},
        {MAX_MONEY, "21000000.00"},
        {-1, "-0.00000001"},
        {-150000000, "-1.50"},
        {std::numeric_limits<CAmount>::min(), "-92233720368.54775808"},
        {std::numeric_limits<CAmount>::max(), "92233720368.54775807"},
    };
    for (const auto& [amount, text] : cases) {
        EXPECT_EQ(FormatMoney(amount), text) << amount;
    }
}

TEST(MoneyStrTest, ParseMoney)
{
    const auto no = std::nullopt;
    // Outer whitespace is ignored, inner is not. Up to ten whole digits are read, leading zeros
    // included, so "00000000001" is refused though its value is small. More than eight decimals or
    // a value above MAX_MONEY is refused.
    const std::pair<std::string, std::optional<CAmount>> cases[] = {
        {"1", 100000000},
        {"1.", 100000000},
        {"1.0", 100000000},
        {".5", 50000000},
        {".", 0},
        {"0", 0},
        {"0.00000001", 1},
        {" 1.5\n", 150000000},
        {"\t\v\f\r 1.5 ", 150000000},
        {"21000000", MAX_MONEY},
        {"21000000.00000001", no},
        {"0.000000001", no},
        {"0.00000000", 0},
        {"-1", no},
        {"+1", no},
        {"1e3", no},
        {"1,5", no},
        {"1 .5", no},
        {"1..5", no},
        {"1.5.", no},
        {"1.5x", no},
        {"12345678901", no},
        {"00000000001", no},
        {"0000000001", 100000000},
        {"", no},
        {"   ", no},
        {"1\0"s, no},
        {"1\0.5"s, no},
        {"0x1", no},
    };
    for (const auto& [text, amount] : cases) {
        EXPECT_EQ(ParseMoney(text), amount) << '"' << text << '"';
    }
}

TEST(MoneyStrTest, FormatThenParseRoundTrips)
{
    for (const CAmount amount : {CAmount{0}, CAmount{1}, CAmount{99999999}, COIN, 12345 * COIN + 6789, MAX_MONEY}) {
        EXPECT_EQ(ParseMoney(FormatMoney(amount)), amount);
    }
}

} // namespace
