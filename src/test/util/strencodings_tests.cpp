/*
 * Pins down the exact accept and reject behaviour of the number, hex, Base64, Base32, host/port
 * and text helpers. Most tests walk a local table of cases and stream the input into the
 * assertion, so a failing row names itself. Where a parser can refuse input, the expected value is
 * usually a std::optional whose empty state means refusal. Output variables start with a marker
 * value, which exposes an unwanted write. The tests share only the stateless Bytes helper, so they
 * can run in any order.
 */
#include <util/strencodings.h>
#include <util/string.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Gives expected text the element type of the decoders' results, so the two compare directly. Zero
// bytes inside the view are kept, because the length comes from the view.
std::vector<unsigned char> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(StrEncodingsTest, StrictIntegers)
{
    struct Case {
        std::string text;
        // One expected result per parser width. int64_t is wide enough for each of them, and
        // nullopt means that this parser must refuse the text.
        std::optional<int64_t> i32, i64, u8, u16, u32;
    };
    const auto no = std::nullopt;
    // The rows straddle each type's limits: "256" is too big for 8 bits but fits 16, so only u8
    // refuses it. The unsigned parsers refuse a minus sign even on "-0", and leading zeros stay
    // decimal, so "007" is 7.
    const Case cases[] = {
        {"+5", 5, 5, 5, 5, 5},
        {"-5", -5, -5, no, no, no},
        {"007", 7, 7, 7, 7, 7},
        {"+0", 0, 0, 0, 0, 0},
        {"-0", 0, 0, no, no, no},
        {"+-5", no, no, no, no, no},
        {"--5", no, no, no, no, no},
        {"++5", no, no, no, no, no},
        {" 5", no, no, no, no, no},
        {"5 ", no, no, no, no, no},
        {"5x", no, no, no, no, no},
        {"0x10", no, no, no, no, no},
        {"1.0", no, no, no, no, no},
        {"1e3", no, no, no, no, no},
        {"", no, no, no, no, no},
        {"+", no, no, no, no, no},
        {"-", no, no, no, no, no},
        {"255", 255, 255, 255, 255, 255},
        {"256", 256, 256, no, 256, 256},
        {"65536", 65536, 65536, no, no, 65536},
        {"2147483647", 2147483647, 2147483647, no, no, 2147483647},
        {"2147483648", no, 2147483648, no, no, 2147483648},
        {"-2147483648", -2147483648LL, -2147483648LL, no, no, no},
        {"-2147483649", no, -2147483649LL, no, no, no},
        {"4294967296", no, 4294967296, no, no, no},
        {"9223372036854775807", no, INT64_MAX, no, no, no},
        {"9223372036854775808", no, no, no, no, no},
        {"-9223372036854775808", no, INT64_MIN, no, no, no},
    };
    for (const auto& c : cases) {
        // No row expects 99, so a variable still holding it was not written. For "256", u8 must
        // stay 99 while u16 becomes 256.
        int32_t i32 = 99;
        int64_t i64 = 99;
        uint8_t u8 = 99;
        uint16_t u16 = 99;
        uint32_t u32 = 99;
        EXPECT_EQ(ParseInt32(c.text, &i32), c.i32.has_value()) << c.text;
        EXPECT_EQ(ParseInt64(c.text, &i64), c.i64.has_value()) << c.text;
        EXPECT_EQ(ParseUInt8(c.text, &u8), c.u8.has_value()) << c.text;
        EXPECT_EQ(ParseUInt16(c.text, &u16), c.u16.has_value()) << c.text;
        EXPECT_EQ(ParseUInt32(c.text, &u32), c.u32.has_value()) << c.text;
        // A failed parse stores nothing.
        EXPECT_EQ(i32, c.i32.value_or(99)) << c.text;
        EXPECT_EQ(i64, c.i64.value_or(99)) << c.text;
        EXPECT_EQ(u8, c.u8.value_or(99)) << c.text;
        EXPECT_EQ(u16, c.u16.value_or(99)) << c.text;
        EXPECT_EQ(u32, c.u32.value_or(99)) << c.text;
        // A null target is allowed.
        EXPECT_EQ(ParseInt64(c.text, nullptr), c.i64.has_value()) << c.text;
    }
    // ToIntegral is stricter than ParseInt32: it refuses the leading plus accepted in the table
    // above.
    EXPECT_EQ(ToIntegral<int>("+5"), std::nullopt);
    EXPECT_EQ(ToIntegral<unsigned int>("4294967295"), 4294967295u);
    // This is 2^64, one more than uint64_t can hold; overflow is refused, not wrapped or clamped.
    EXPECT_EQ(ToIntegral<uint64_t>("18446744073709551616"), std::nullopt);
}

// Unlike the strict parsers, this one has no failure result: it skips leading whitespace, stops at
// the first character that does not fit, gives 0 when it found no number, and clamps at the type's
// limits.
TEST(StrEncodingsTest, ForgivingIntegers)
{
    struct Case {
        std::string text;
        int expected;
    };
    // The minimum is written as a subtraction because the literal 2147483648 does not fit in a
    // 32-bit int. Only one sign is taken, so "+-1" gives 0.
    const Case cases[] = {
        {"12abc", 12}, {"+-1", 0}, {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1},
        {"", 0}, {" \t 42 \n", 42}, {"+7", 7}, {"-7x", -7}, {"abc", 0}, {"- 1", 0}, {"0012", 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseIntLocaleIndependent<int>(c.text), c.expected) << c.text;
    }
    // The clamp follows the template type: these digits saturate as int but fit int64_t unchanged.
    EXPECT_EQ(ParseIntLocaleIndependent<int64_t>("99999999999"), 99999999999LL);
    EXPECT_EQ(ParseIntLocaleIndependent<int64_t>("-99999999999999999999"), INT64_MIN);
}

TEST(StrEncodingsTest, FixedPoint)
{
    struct Case {
        std::string text;
        int decimals;
        std::optional<int64_t> expected;
    };
    const auto no = std::nullopt;
    // The result is the value times 10^decimals, so "1.5e3" with 8 decimals is 1500 * 10^8 =
    // 150000000000. Digits below the last decimal are refused, not rounded, unless they are zeros:
    // "0.000000001" fails but "0.000000010" gives 1. The magnitude must stay below 10^18, tighter
    // than int64_t, so "10000000000" with 8 decimals is refused.
    const Case cases[] = {
        {"1", 8, 100000000},
        {"0", 8, 0},
        {"-0", 8, 0},
        {"0.00000001", 8, 1},
        {"1e-8", 8, 1},
        {"1E-8", 8, 1},
        {"0.000000001", 8, no},
        {"0.000000010", 8, 1},
        {"-1.5", 8, -150000000},
        {"1.5e3", 8, 150000000000},
        {"1.5e+3", 8, 150000000000},
        {"00.1", 8, no},
        {".5", 8, no},
        {"1.", 8, no},
        {"1e", 8, no},
        {"1e+", 8, no},
        {"-", 8, no},
        {"", 8, no},
        {"+1", 8, no},
        {"1 ", 8, no},
        {" 1", 8, no},
        {"1.2.3", 8, no},
        {"9999999999.99999999", 8, 999999999999999999},
        {"-9999999999.99999999", 8, -999999999999999999},
        {"10000000000", 8, no},
        {"1000000000000000000e-18", 0, 1},
        {"0e100", 8, no},
        {"1e99999999999999999999", 8, no},
        {"12345678901234567890e-12", 0, no},
        {"0.0000000000000000000000000001e28", 0, 1},
    };
    for (const auto& c : cases) {
        // No row expects 77, so it shows that a refused text left the output alone.
        int64_t out = 77;
        EXPECT_EQ(ParseFixedPoint(c.text, c.decimals, &out), c.expected.has_value()) << c.text;
        EXPECT_EQ(out, c.expected.value_or(77)) << c.text;
    }
}

TEST(StrEncodingsTest, ByteUnits)
{
    struct Case {
        std::string text;
        std::optional<uint64_t> expected;
    };
    // Lower-case suffixes are powers of 1000 and upper-case ones powers of 1024; a bare number
    // takes the default unit, here M, so "5" is 5 * 1048576. "17179869184G" is 2^34 * 2^30 = 2^64
    // and overflows, while one unit less still fits.
    const Case cases[] = {
        {"5", 5242880}, {"5k", 5000}, {"5K", 5120}, {"5m", 5000000}, {"5M", 5242880},
        {"5g", 5000000000}, {"5G", 5368709120}, {"5t", 5000000000000}, {"1T", 1099511627776},
        {"0", 0}, {"k", std::nullopt}, {"-5", std::nullopt}, {"5 k", std::nullopt}, {"5kb", std::nullopt},
        {"17179869184G", std::nullopt}, {"17179869183G", 18446744072635809792ULL}, {"", std::nullopt},
        {"+5", std::nullopt}, {" 5", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseByteUnits(c.text, ByteUnit::M), c.expected) << c.text;
    }
    EXPECT_EQ(ParseByteUnits("5", ByteUnit::One), 5u);
}

TEST(StrEncodingsTest, Hex)
{
    // IsHex wants whole bytes: a non-zero, even count of digits with no prefix.
    EXPECT_TRUE(IsHex("abcd"));
    EXPECT_TRUE(IsHex("00FF"));
    EXPECT_FALSE(IsHex("abc"));
    EXPECT_FALSE(IsHex(""));
    EXPECT_FALSE(IsHex("0x00"));
    EXPECT_FALSE(IsHex("ab cd"));
    // IsHexNumber allows an odd digit count and an optional lower-case 0x, but needs at least one
    // digit after it.
    EXPECT_FALSE(IsHexNumber("0x"));
    EXPECT_FALSE(IsHexNumber(""));
    EXPECT_FALSE(IsHexNumber("0xg"));
    EXPECT_FALSE(IsHexNumber("0X1"));
    EXPECT_TRUE(IsHexNumber("0xabc"));
    EXPECT_TRUE(IsHexNumber("abc"));

    struct Case {
        std::string text;
        std::optional<std::vector<unsigned char>> expected;
    };
    using V = std::vector<unsigned char>;
    // Whitespace may stand between bytes but not split a digit pair, so "0a 0b" parses and "0 a"
    // does not. Blank input succeeds with an empty vector, which differs from nullopt.
    const Case cases[] = {
        {"0a 0b", V{0x0a, 0x0b}},
        {"0A0B\n", V{0x0a, 0x0b}},
        {"  ff\t00  ", V{0xff, 0x00}},
        {"", V{}},
        {" \n ", V{}},
        {"0 a", std::nullopt},
        {"a", std::nullopt},
        {"abc", std::nullopt},
        {"0g", std::nullopt},
        {"0x00", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TryParseHex<unsigned char>(c.text), c.expected) << c.text;
        // ParseHex turns a refusal into an empty vector, so its result cannot tell "" from "0g";
        // TryParseHex can.
        EXPECT_EQ(ParseHex(c.text), c.expected.value_or(V{})) << c.text;
    }
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(ParseHex<std::byte>("01ff"), (std::vector<std::byte>{std::byte{1}, std::byte{0xff}}));
}

TEST(StrEncodingsTest, Base64)
{
    // RFC 4648, section 10.
    const std::pair<std::string, std::string> rfc[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : rfc) {
        EXPECT_EQ(EncodeBase64(plain), encoded);
        EXPECT_EQ(DecodeBase64(encoded), Bytes(plain)) << encoded;
    }
    const std::vector<unsigned char> all{0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8b, 0x30, 0xd3, 0x8f,
                                         0x41, 0x14, 0x93, 0x51, 0x55, 0x97, 0x61, 0x96, 0x9b, 0x71, 0xd7, 0x9f,
                                         0x82, 0x18, 0xa3, 0x92, 0x59, 0xa7, 0xa2, 0x9a, 0xab, 0xb2, 0xdb, 0xaf,
                                         0xc3, 0x1c, 0xb3, 0xd3, 0x5d, 0xb7, 0xe3, 0x9e, 0xbb, 0xf3, 0xdf, 0xbf};
    // 48 bytes make exactly 64 six-bit groups without padding, and the expected text has each
    // alphabet character once, so any wrong table entry shows up.
    EXPECT_EQ(EncodeBase64(all), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    // Decoding accepts only the canonical form. "QR==" fails because R leaves non-zero bits after
    // the single byte, while "QQ==" leaves zeros. Whitespace, misplaced or short padding and the
    // URL-safe characters are refused too.
    for (const std::string bad : {"QR==", "QQ=", "Q===", "QQ==\n", "Q Q=", "QQ=A", "Zg-_", "Zm9v\n", "=Zm9", "Zm=="}) {
        EXPECT_EQ(DecodeBase64(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(DecodeBase64("QQ=="), std::vector<unsigned char>{0x41});
}

TEST(StrEncodingsTest, Base32)
{
    // RFC 4648, section 10, in lower case.
    const std::tuple<std::string, std::string, std::string> rfc[] = {
        {"", "", ""},
        {"f", "my======", "my"},
        {"fo", "mzxq====", "mzxq"},
        {"foo", "mzxw6===", "mzxw6"},
        {"foob", "mzxw6yq=", "mzxw6yq"},
        {"fooba", "mzxw6ytb", "mzxw6ytb"},
        {"foobar", "mzxw6ytboi======", "mzxw6ytboi"},
        {"hello", "nbswy3dp", "nbswy3dp"},
    };
    for (const auto& [plain, padded, unpadded] : rfc) {
        EXPECT_EQ(EncodeBase32(plain), padded);
        EXPECT_EQ(EncodeBase32(plain, false), unpadded);
        EXPECT_EQ(DecodeBase32(padded), Bytes(plain)) << padded;
        // The encoder emits lower case, but the decoder takes either case.
        EXPECT_EQ(DecodeBase32(ToUpper(padded)), Bytes(plain)) << padded;
    }
    EXPECT_EQ(EncodeBase32(std::vector<unsigned char>{0}), "aa======");
    EXPECT_EQ(EncodeBase32(std::vector<unsigned char>{0}, false), "aa");
    EXPECT_EQ(DecodeBase32("aa======"), std::vector<unsigned char>{0});
    // Padding is mandatory when decoding, so unpadded encoder output such as "aa" does not
    // round-trip. Groups with 1, 3 or 6 data characters cannot come from whole bytes, and
    // "ab======" leaves non-zero spare bits.
    for (const std::string bad : {"aa", "ab======", "a=======", "aaa=====", "aaaaaa==", "mzxw6yq", "mzxw6yq1", "nbsw y3dp"}) {
        EXPECT_EQ(DecodeBase32(bad), std::nullopt) << bad;
    }
}

TEST(StrEncodingsTest, SplitHostPort)
{
    struct Case {
        std::string in;
        bool valid;
        std::string host;
        uint16_t port;
    };
    // An unbracketed text with several colons is all host, so "::1" has no port. A refused port
    // that is not a 16-bit number leaves the whole input as host, whereas "host:0" is split and
    // stores 0 yet still reports failure.
    const Case cases[] = {
        {"host:8343", true, "host", 8343},
        {"[::1]:8343", true, "::1", 8343},
        {"::1", true, "::1", 1},
        {"[::1]", true, "::1", 1},
        {"host", true, "host", 1},
        {"host:0", false, "host", 0},
        {"host:abc", false, "host:abc", 1},
        {"host:65536", false, "host:65536", 1},
        {":8343", true, "", 8343},
        {"[::1]:", false, "[::1]:", 1},
        {"", true, "", 1},
        {"1.2.3.4:+80", true, "1.2.3.4", 80},
    };
    for (const auto& c : cases) {
        // The port is an in-out value: the caller's default, 1 here, survives when the input gives
        // no usable port.
        uint16_t port = 1;
        // No row expects "unset", so the host must be written even when the call reports failure.
        std::string host = "unset";
        EXPECT_EQ(SplitHostPort(c.in, port, host), c.valid) << c.in;
        EXPECT_EQ(host, c.host) << c.in;
        EXPECT_EQ(port, c.port) << c.in;
    }
}

TEST(StrEncodingsTest, SanitizeAndCase)
{
    // Holds control characters and a two-byte UTF-8 sequence. Disallowed bytes are dropped without
    // a replacement, so "c\td" closes up to "cd".
    const std::string mixed = "a b\nc\td\xc3\xa9/e:f?(g)";
    EXPECT_EQ(SanitizeString(mixed), "a bcd/e:f?(g)");
    EXPECT_EQ(SanitizeString(mixed, SafeCharsRule::UserAgentComment), "a bcdef?g");
    EXPECT_EQ(SanitizeString("my file/x.dat", SafeCharsRule::FileName), "myfilex.dat");
    EXPECT_EQ(SanitizeString("/a?b=c&d=%20#[x]~!*'", SafeCharsRule::Uri), "/a?b=c&d=%20#[x]~!*'");
    EXPECT_EQ(SanitizeString("<script>", SafeCharsRule::Uri), "script");

    // Case changes touch ASCII letters only; the bytes of multi-byte characters pass through
    // unchanged.
    EXPECT_EQ(ToLower("ABC xyz \xc3\x89"), "abc xyz \xc3\x89");
    EXPECT_EQ(ToUpper("abc XYZ \xc3\xa9"), "ABC XYZ \xc3\xa9");
    EXPECT_EQ(Capitalize("hello"), "Hello");
    EXPECT_EQ(Capitalize("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(Capitalize(""), "");

    EXPECT_EQ(IntToStringLocaleIndependent(-1234567), "-1234567");
    EXPECT_EQ(UIntToStringLocaleIndependent(4294967295u), "4294967295");
    // INT64_MIN has no positive counterpart in int64_t, so formatting by negating first would
    // overflow.
    EXPECT_EQ(Int64ToStringLocaleIndependent(INT64_MIN), "-9223372036854775808");
}

TEST(StrEncodingsTest, FormatParagraph)
{
    struct Case {
        std::string in;
        size_t width;
        size_t indent;
        std::string out;
    };
    // The indent goes only on lines created by wrapping, not after a newline already in the input,
    // and it counts towards the width: with width 5 and indent 2, "  dd ee" would be 7 long, so
    // "ee" wraps. A word longer than the width is left whole.
    const Case cases[] = {
        {"aaaa bbbb cccc", 10, 2, "aaaa bbbb\n  cccc"},
        {"aaaaaaaaaaaaaaa", 10, 0, "aaaaaaaaaaaaaaa"},
        {"aaaaaaaaaaaaaaa bb", 10, 0, "aaaaaaaaaaaaaaa\nbb"},
        {"aa\nbb cc dd ee ff", 5, 2, "aa\nbb cc\n  dd\n  ee\n  ff"},
        {"line one\n\nline two", 79, 4, "line one\n\nline two"},
        {"", 10, 0, ""},
        {"test test", 4, 0, "test\ntest"},
        {"testerde test", 4, 0, "testerde\ntest"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatParagraph(c.in, c.width, c.indent), c.out) << c.in;
    }
}

TEST(StringTest, SplitTrimJoin)
{
    // Empty fields are kept, so n separators give n + 1 fields and an empty text gives one empty
    // field.
    EXPECT_EQ(SplitString("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(SplitString("", ','), (std::vector<std::string>{""}));
    EXPECT_EQ(SplitString(",", ','), (std::vector<std::string>{"", ""}));
    // A string separator is a set of single characters, not a sequence to match whole.
    EXPECT_EQ(SplitString("a b\tc", " \t"), (std::vector<std::string>{"a", "b", "c"}));
    const std::string text = "x=y";
    const auto spans = SplitToSpans(text, "=");
    // ASSERT stops the test here on a wrong size, before spans[1] is indexed.
    ASSERT_EQ(spans.size(), 2u);
    // Compares addresses, not contents: the pieces point into text, so it must outlive them.
    EXPECT_EQ(spans[1].data(), text.data() + 2);

    EXPECT_EQ(TrimString(" \f\n\r\t\vx y\v "), "x y");
    EXPECT_EQ(TrimString("   "), "");
    EXPECT_EQ(TrimString(""), "");
    EXPECT_EQ(TrimStringView("xxaxx", "x"), "a");

    EXPECT_EQ(Join(std::vector<std::string>{}, ", "), "");
    EXPECT_EQ(Join(std::vector<std::string>{"a"}, ", "), "a");
    EXPECT_EQ(Join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(JoinAsBulletList({}, "\n"), "");
    EXPECT_EQ(JoinAsBulletList({"a", "b"}, "\n"), "- a\n- b");
}

TEST(StringTest, ReplaceAllIsLiteral)
{
    struct Case {
        std::string in, search, substitute, out;
    };
    // Matches are taken left to right without overlap, so "aaa" with "aa" to "b" gives "ba".
    // Inserted text is not searched again, which lets "a" become "aa" without looping, and an
    // empty search text changes nothing.
    const Case cases[] = {
        {"run %w now", "%w", "'wallet'", "run 'wallet' now"},
        {"%w %w", "%w", "x", "x x"},
        {"abc", "", "x", "abc"},
        {"aaa", "aa", "b", "ba"},
        {"aaa", "a", "aa", "aaaaaa"},
        // Sequences that a regular-expression replacement would expand stay as written.
        {"cmd %w", "%w", "$'", "cmd $'"},
        {"cmd %w", "%w", "$&", "cmd $&"},
        {"cmd %w", "%w", "$$", "cmd $$"},
        {"cmd %w", "%w", "$1$`", "cmd $1$`"},
        // Search texts holding regular-expression operators match literally.
        {"a.b axb", ".", "!", "a!b axb"},
        {"x(y)*z xyyz", "(y)*", "-", "x-z xyyz"},
        {"[a] a", "[a]", "b", "b a"},
        {"a\\d1", "\\d", "D", "aD1"},
    };
    for (const auto& c : cases) {
        // ReplaceAll edits its argument in place, so it works on a copy of the const row.
        std::string s = c.in;
        util::ReplaceAll(s, c.search, c.substitute);
        EXPECT_EQ(s, c.out) << c.in << " / " << c.search << " / " << c.substitute;
    }
}

} // namespace
