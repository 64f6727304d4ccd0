// Amounts, fixed-point, integer and byte-unit texts (command line, configuration, RPC):
// a parsed value formats back to a text that parses to the same value.
#include <test/fuzz/fuzz.h>

#include <consensus/amount.h>
#include <util/moneystr.h>
#include <util/strencodings.h>

#include <string>

FUZZ_TARGET(numbers)
{
    // The length is passed explicitly, so zero bytes inside the input stay in the text and reach
    // the parsers.
    const std::string text{reinterpret_cast<const char*>(buffer.data()), buffer.size()};

    if (const auto money = ParseMoney(text)) {
        assert(MoneyRange(*money));
        // Both sides are optionals, so a formatted amount that fails to parse compares unequal and
        // trips the assert too.
        assert(ParseMoney(FormatMoney(*money)) == money);
    }
    // The same text is read at three scales: "1.5" gives 1500 with 3 decimals and 150000000 with
    // 8.
    for (int decimals : {0, 3, 8}) {
        int64_t fixed;
        if (ParseFixedPoint(text, decimals, &fixed)) {
            assert(fixed > -1'000'000'000'000'000'000 && fixed < 1'000'000'000'000'000'000);
            int64_t again;
            // FormatMoney writes amounts in units of 10^8, so its text reads back to the same
            // number only with 8 decimals. The plain integer text below suits every scale, being
            // read with 0.
            if (decimals == 8) assert(ParseFixedPoint(FormatMoney(fixed), 8, &again) && again == fixed);
            assert(ParseFixedPoint(Int64ToStringLocaleIndependent(fixed), 0, &again) && again == fixed);
        }
    }
    if (const auto v = ToIntegral<int64_t>(text)) assert(ToIntegral<int64_t>(Int64ToStringLocaleIndependent(*v)) == v);
    // std::to_string promotes the small type to int, so 65 prints as "65" and not as a character.
    if (const auto v = ToIntegral<uint8_t>(text)) assert(ToIntegral<uint8_t>(std::to_string(*v)) == v);
    if (const auto v = ToIntegral<int16_t>(text)) assert(ToIntegral<int16_t>(std::to_string(*v)) == v);
    if (const auto v = ToIntegral<uint64_t>(text)) assert(ToIntegral<uint64_t>(std::to_string(*v)) == v);
    int32_t i32;
    if (ParseInt32(text, &i32)) assert(IntToStringLocaleIndependent(i32) == std::to_string(i32));
    int64_t i64;
    if (ParseInt64(text, &i64)) assert(ParseInt64(Int64ToStringLocaleIndependent(i64), &i64));
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    (void)ParseUInt8(text, &u8);
    (void)ParseUInt16(text, &u16);
    if (ParseUInt32(text, &u32)) assert(UIntToStringLocaleIndependent(u32) == std::to_string(u32));
    (void)ParseIntLocaleIndependent<int32_t>(text);
    // The unit applies when the text has no suffix: "5" with k gives 5000. That result is already
    // in bytes, so it is read back with One, or it would be multiplied again.
    for (ByteUnit unit : {ByteUnit::One, ByteUnit::k, ByteUnit::M}) {
        if (const auto bytes = ParseByteUnits(text, unit)) assert(ParseByteUnits(std::to_string(*bytes), ByteUnit::One) == bytes);
    }
}
