/*
 * Checks the 256-bit unsigned integer: its compact 32-bit form in both directions, wrapping
 * arithmetic, division, comparison and conversion to and from the uint256 byte blob. Expected
 * values are mostly built by FromHex, which itself goes through the blob and UintToArith256, so a
 * fault in that conversion would show up across the tests. Where both sides could share such a
 * fault, the last test compares against plain integers and hex text.
 */
#include <arith_uint256.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Accepts fewer than 64 digits and reads them as the low end of the number, so "12" is 0x12.
arith_uint256 FromHex(const std::string& hex)
{
    uint256 b;
    b.SetHexDeprecated(hex);
    return UintToArith256(b);
}

// All 256 bits set, which is 2^256 - 1 and behaves as -1 in modular arithmetic.
const arith_uint256 MAX = ~arith_uint256{};

TEST(ArithUint256Test, SetCompactDecodesMagnitudeAndFlags)
{
    struct Case {
        uint32_t compact;
        const char* value;
        bool negative;
        bool overflow;
    };
    // The top byte is a length in bytes, bit 0x00800000 the sign and the low 23 bits the mantissa,
    // scaled by 256^(length - 3). So 0x05009234 is 0x9234 shifted up two bytes, and 0x01fedcba
    // drops two bytes of 0x7edcba to give -0x7e. The sign is not reported when the result is zero.
    // Overflow depends on the mantissa too: with length 0x22, 0xff still fits but 0x100 reaches
    // 2^256.
    const Case cases[] = {
        {0x00123456, "0", false, false},
        {0x01003456, "0", false, false},
        {0x02000056, "0", false, false},
        {0x03000000, "0", false, false},
        {0x04000000, "0", false, false},
        {0x00923456, "0", false, false},
        {0x01803456, "0", false, false},
        {0x01123456, "12", false, false},
        {0x02123456, "1234", false, false},
        {0x03123456, "123456", false, false},
        {0x04123456, "12345600", false, false},
        {0x05009234, "92340000", false, false},
        {0x01fedcba, "7e", true, false},
        {0x04923456, "12345600", true, false},
        {0x04800000, "0", false, false},
        {0x20123456, "1234560000000000000000000000000000000000000000000000000000000000", false, false},
        {0x2100ffff, "ffff000000000000000000000000000000000000000000000000000000000000", false, false},
        {0x220000ff, "ff00000000000000000000000000000000000000000000000000000000000000", false, false},
        {0xff123456, "0", false, true},
        {0x22000100, "0", false, true},
        {0x21010000, "0", false, true},
        {0x23000001, "0", false, true},
    };
    for (const auto& c : cases) {
        // Both flags start as the opposite of what is expected, so a flag that SetCompact failed
        // to write would be caught.
        bool negative = !c.negative;
        bool overflow = !c.overflow;
        arith_uint256 v;
        v.SetCompact(c.compact, &negative, &overflow);
        EXPECT_EQ(negative, c.negative) << std::hex << c.compact;
        EXPECT_EQ(overflow, c.overflow) << std::hex << c.compact;
        // On overflow the table holds no meaningful number, so only the flags are checked, plus
        // the agreement of both call forms below.
        if (!c.overflow) {
            EXPECT_EQ(v, FromHex(c.value)) << std::hex << c.compact;
        }
        // Null flag pointers are allowed.
        EXPECT_EQ(arith_uint256().SetCompact(c.compact), v);
    }
}

TEST(ArithUint256Test, GetCompactNormalises)
{
    struct Case {
        const char* value;
        bool negative;
        uint32_t compact;
    };
    // A mantissa whose top bit is set would read as negative, so it moves down a byte and the
    // length grows by one: 0x80 becomes 0x02008000 and not 0x01800000. Digits beyond the mantissa
    // are cut off, not rounded, which is why the largest number encodes as 0x2100ffff.
    const Case cases[] = {
        {"0", false, 0x00000000},
        {"0", true, 0x00000000}, // no sign on a zero mantissa
        {"80", false, 0x02008000},
        {"12", false, 0x01120000},
        {"1234", false, 0x02123400},
        {"12345600", false, 0x04123456},
        {"12345600", true, 0x04923456},
        {"1234560000", false, 0x05123456},
        {"92340000", false, 0x05009234},
        {"ffff000000000000000000000000000000000000000000000000000000000000", false, 0x2100ffff},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false, 0x2100ffff},
    };
    for (const auto& c : cases) EXPECT_EQ(FromHex(c.value).GetCompact(c.negative), c.compact) << c.value;
    EXPECT_EQ(arith_uint256().SetCompact(0x01123456).GetCompact(), 0x01120000u);
}

TEST(ArithUint256Test, ArithmeticIsModulo2To256)
{
    const arith_uint256 one{1};
    EXPECT_EQ((one << 255).GetHex(), "8000000000000000000000000000000000000000000000000000000000000000");
    // Shifting by the full width gives zero here, whereas for built-in integers it is undefined.
    EXPECT_EQ(one << 256, arith_uint256{});
    EXPECT_EQ(MAX >> 255, one);
    EXPECT_EQ(MAX >> 256, arith_uint256{});
    // A shift of 36 is one whole 32-bit limb plus 4 bits, so both the limb move and the carry
    // between limbs are covered.
    EXPECT_EQ(FromHex("123456789abcdef0123") << 36, FromHex("123456789abcdef0123000000000"));
    EXPECT_EQ(FromHex("123456789abcdef0123000000000") >> 36, FromHex("123456789abcdef0123"));
    EXPECT_EQ(MAX + one, arith_uint256{});
    EXPECT_EQ(arith_uint256{} - one, MAX);
    EXPECT_EQ(-one, MAX);
    arith_uint256 x = MAX;
    EXPECT_EQ(++x, arith_uint256{});
    EXPECT_EQ(--x, MAX);
    EXPECT_EQ(FromHex("ffffffffffffffff") * FromHex("ffffffffffffffff"), FromHex("fffffffffffffffe0000000000000001"));
    EXPECT_EQ(MAX * MAX, one); // (-1)^2 modulo 2^256
    EXPECT_EQ(FromHex("100000000") * 0xffffffffu, FromHex("ffffffff00000000"));
    EXPECT_EQ(MAX * 2u, MAX - one);
    EXPECT_EQ(FromHex("fffffffffffffffe0000000000000001") / FromHex("ffffffffffffffff"), FromHex("ffffffffffffffff"));
    EXPECT_EQ(arith_uint256{5} / arith_uint256{7}, arith_uint256{});
    EXPECT_EQ(MAX / one, MAX);
    EXPECT_EQ(MAX / MAX, one);
}

TEST(ArithUint256Test, DivisionByZeroThrowsAndLeavesZero)
{
    arith_uint256 x{12345};
    try {
        // The quotient is built in x itself, so after the throw the old value 12345 is lost and x
        // holds zero.
        x /= arith_uint256{};
        FAIL() << "no exception";
    } catch (const uint_error& e) {
        EXPECT_STREQ(e.what(), "Division by zero");
    }
    EXPECT_EQ(x, arith_uint256{});
}

TEST(ArithUint256Test, ComparisonBitsAndConversions)
{
    EXPECT_EQ(arith_uint256{}.bits(), 0u);
    EXPECT_EQ(arith_uint256{1}.bits(), 1u);
    EXPECT_EQ((arith_uint256{1} << 255).bits(), 256u);
    EXPECT_EQ(FromHex("100000000").bits(), 33u);
    EXPECT_TRUE(arith_uint256{} == 0);
    // The low 64 bits of this number are zero, so the comparison must look at the higher limbs as
    // well.
    EXPECT_FALSE((arith_uint256{1} << 64) == 0);
    EXPECT_TRUE(FromHex("1234567890abcdef") == 0x1234567890abcdefULL);
    // Numeric order from the top limb, unlike the blob's byte order.
    EXPECT_LT(arith_uint256{0xffffffff}, arith_uint256{1} << 32);
    EXPECT_EQ(arith_uint256{3}.CompareTo(arith_uint256{2}), 1);
    EXPECT_EQ(arith_uint256{2}.CompareTo(arith_uint256{3}), -1);
    EXPECT_EQ(arith_uint256{2}.CompareTo(arith_uint256{2}), 0);
    EXPECT_DOUBLE_EQ((arith_uint256{1} << 200).getdouble(), 1.6069380442589903e60);
    EXPECT_DOUBLE_EQ(arith_uint256{0x123456789ULL}.getdouble(), 4886718345.0);

    uint256 blob;
    // The text is written most significant byte first, so its last eight bytes, 19 to 20, form the
    // low 64 bits.
    blob.SetHexDeprecated("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
    const arith_uint256 n = UintToArith256(blob);
    EXPECT_EQ(n.GetLow64(), 0x191a1b1c1d1e1f20ULL); // byte 0 least significant
    EXPECT_EQ(ArithToUint256(n), blob);
    EXPECT_EQ(n.GetHex(), blob.GetHex());
    EXPECT_EQ(UintToArith256(uint256::ONE), arith_uint256{1});
}

} // namespace
