/*
 * Checks hex encoding, digit decoding, memory wiping and the text and ordering rules of the
 * fixed-size integer types. Encoder results are compared with literal digits, with printf output,
 * or with an encoding made before the input is overwritten. Each test builds its own data, so the
 * tests share no state and can run in any order. Buffers larger than the range under test show
 * that neighbouring bytes stay as they were.
 */
#include <crypto/hex_base.h>
#include <support/cleanse.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

TEST(HexBase, EncodesLowerCaseTwoDigitsPerByte)
{
    const std::vector<uint8_t> bytes{0x00, 0x0a, 0xff};
    EXPECT_EQ(HexStr(bytes), "000aff");
    EXPECT_EQ(HexStr(Span<const uint8_t>{}), "");
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    const std::string text = HexStr(all);
    ASSERT_EQ(text.size(), 512u);
    EXPECT_EQ(text.substr(0, 8), "00010203");
    // The digits of byte i start at offset 2 * i, so 0xab is read at offset 342.
    EXPECT_EQ(text.substr(2 * 0xab, 2), "ab");
    EXPECT_EQ(text.substr(510), "ff");
}

// Every length and alignment that the wide and the byte-wise steps split between, against
// printf's digits; nothing is written past the end it returns.
TEST(HexBase, WriteHexMatchesPrintfAtEveryLengthAndOffset)
{
    std::vector<uint8_t> bytes(256 + 64);
    // This pattern survives from index 256 on, because the next loop replaces the first 256
    // entries with their own index so that each byte value occurs.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 167 + 13);
    for (size_t i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i);
    for (size_t offset = 0; offset < 17; ++offset) {
        // The bound keeps offset + length within the 320 bytes. Lengths go up one at a time to 70,
        // then in steps of 37: 70, 107, 144 and so on.
        for (size_t length = 0; length <= 256 + 64 - offset; length += length < 70 ? 1 : 37) {
            const Span<const uint8_t> in{bytes.data() + offset, length};
            std::string want;
            for (const uint8_t b : in) {
                char pair[3];
                std::snprintf(pair, sizeof(pair), "%02x", b);
                want += pair;
            }
            // Eight extra '#' characters act as a guard area that must still be intact after the
            // call.
            std::string out(2 * length + 8, '#');
            char* const end = WriteHex(out.data(), in);
            ASSERT_EQ(end, out.data() + 2 * length) << offset << " " << length;
            EXPECT_EQ(out.substr(0, 2 * length), want) << offset << " " << length;
            EXPECT_EQ(out.substr(2 * length), std::string(8, '#')) << offset << " " << length;
        }
    }
}

// The bytes read into the second half of the text and spelled over the whole of it: the same
// digits, at every length the wide and the byte-wise steps split between.
TEST(HexBase, WriteHexOverItsOwnSecondHalf)
{
    for (size_t length = 0; length <= 300; length += length < 70 ? 1 : 23) {
        std::string text(2 * length, '#');
        for (size_t i = 0; i < length; ++i) text[length + i] = static_cast<char>(i * 151 + 7);
        // The expected text must be taken before the call below, which overwrites its own input.
        // Pair i lands at 2i and 2i + 1, while its source is at length + i; since i < length,
        // writing pair by pair reaches no byte still to be read.
        const std::string want = HexStr(MakeUCharSpan(text).subspan(length));
        char* const end = WriteHex(text.data(), MakeUCharSpan(text).subspan(length));
        ASSERT_EQ(end, text.data() + text.size()) << length;
        EXPECT_EQ(text, want) << length;
    }
}

TEST(HexBase, DigitValues)
{
    // The rejected characters include the direct neighbours of the three digit ranges, such as '/'
    // and ':' around '0' to '9'. 0xC3 and 0xFF are negative where char is signed, so they would
    // expose a lookup indexed by plain char.
    const std::vector<std::pair<char, int>> cases{
        {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
        {'g', -1}, {'G', -1}, {' ', -1}, {'/', -1}, {':', -1}, {'`', -1}, {'@', -1}, {'\0', -1},
        {static_cast<char>(0xC3), -1}, {static_cast<char>(0xFF), -1}};
    for (const auto& [c, v] : cases) EXPECT_EQ(HexDigit(c), v) << int(static_cast<unsigned char>(c));
}

TEST(Cleanse, ZeroesExactlyTheRange)
{
    std::array<uint8_t, 32> buf;
    buf.fill(0xAB);
    memory_cleanse(buf.data() + 4, 24);
    // The wipe covers indexes 4 to 27, as 4 + 24 = 28 is the first byte after it.
    for (size_t i = 0; i < buf.size(); ++i) EXPECT_EQ(buf[i], (i < 4 || i >= 28) ? 0xAB : 0) << i;
    memory_cleanse(buf.data(), 0);
    EXPECT_EQ(buf[0], 0xAB);
    // The empty range of an empty container has no address at all.
    std::vector<uint8_t> empty;
    memory_cleanse(empty.data(), empty.size());
    memory_cleanse(nullptr, 0);
}

TEST(Uint256, HexTextIsReversedStorage)
{
    EXPECT_EQ(uint256::ONE.GetHex(), std::string(63, '0') + "1");
    EXPECT_EQ(uint256::ZERO.GetHex(), std::string(64, '0'));
    uint256 v;
    // Byte 31 is the last in storage and gives the first two digits of the text.
    v.data()[31] = 0x12;
    EXPECT_EQ(v.ToString(), "12" + std::string(62, '0'));
    EXPECT_TRUE(uint256::ZERO.IsNull());
    EXPECT_FALSE(v.IsNull());
    v.SetNull();
    EXPECT_TRUE(v.IsNull());
}

TEST(Uint256, LenientHexParse)
{
    struct Case {
        std::string text;
        std::string hex; // expected GetHex(), without leading zeros padded by the test
    };
    const std::vector<Case> cases{
        {"  0x1234  ", "1234"},
        {"0X1234", "0"},          // upper-case X stops after the leading zero
        {"abc", "abc"},
        {"12 34", "12"},
        {"0x", "0"},
        {"", "0"},
        {" \t\n\v\f\r", "0"},
        {"\t0xdeadBEEF\r\n", "deadbeef"},
        {"zz12", "0"},
        {std::string(6, '9') + std::string(64, 'f'), std::string(64, 'f')}, // only the rightmost 64
    };
    for (const auto& c : cases) {
        uint256 v;
        v.data()[5] = 0x77; // must be cleared by the parse
        v.SetHexDeprecated(c.text);
        std::string want = std::string(64 - c.hex.size(), '0') + c.hex;
        EXPECT_EQ(v.GetHex(), want) << '"' << c.text << '"';
    }
    uint256 abc;
    abc.SetHexDeprecated("abc");
    // Digits pair up from the right, so an odd count leaves a single digit for the highest byte:
    // "abc" becomes 0xbc, then 0x0a.
    EXPECT_EQ(abc.data()[0], 0xbc);
    EXPECT_EQ(abc.data()[1], 0x0a);
}

TEST(Uint256, OrderIsByteOrderFromByteZero)
{
    uint256 a, b;
    a.data()[0] = 1;
    // Byte 31 is set the opposite way round, so a comparison starting from that end would put b
    // first and fail.
    a.data()[31] = 0xff;
    b.data()[0] = 2;
    b.data()[31] = 0x00;
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_NE(a, b);
    std::set<uint256> s{b, a};
    EXPECT_EQ(*s.begin(), a);
    uint160 h;
    EXPECT_EQ(h.GetHex(), std::string(40, '0'));
    EXPECT_EQ(uint160::size(), 20u);
}
