/*
 * Pins down the exact output and error texts of the formatter, including where it departs from C's
 * printf. Two tables share one case type: a callable produces the text, and the expected string is
 * either that text or the message of the format_error. Further tests cover what a call leaves
 * behind in the caller's stream, after success and after an error, and a format that carries an
 * original and a translated text.
 */
#include <tinyformat.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace {

struct FormatCase {
    const char* name;
    // Deferred, so that the formatting runs inside the loop, where an exception can be caught and
    // tied to the case's name.
    std::function<std::string()> run;
    // The formatted text, or in the table of malformed formats the error message.
    std::string expected;
};

// Arguments are rendered by their own type, with the conversion letter as a hint: 3.5 under %d
// stays "3.5", and text under %x stays text. Precision cuts the rendered text under %s, so 12345
// under "%.2s" gives "12".
TEST(TinyformatTest, FormatsExactTexts)
{
    const std::string abcdef = "abcdef";
    // Holds a NUL in the middle: a char array is read as a C string, so the "c" after it does not
    // appear.
    const char bytes[] = {'a', 'b', '\0', 'c'};
    // Some results differ from printf. "%5.3d" ignores the precision once a width is given,
    // "%5.1s" drops the padding when it truncates, and "% e" turns the exponent's plus into a
    // space as well. In "%2$*1$d" the width comes from argument 1 and the value from argument 2.
    // Doubles used as integers are truncated and clamped: 3.9 gives width 3, NaN gives 0, and
    // -1e20 becomes a negative precision, which means the default of six digits.
    const FormatCase cases[] = {
        {"escaped percent", [] { return strprintf("100%%"); }, "100%"},
        {"positional swap", [] { return strprintf("%2$s-%1$s", "a", "b"); }, "b-a"},
        {"positional repeat", [] { return strprintf("%1$s%1$s", "a"); }, "aa"},
        {"positional leftover args", [] { return strprintf("%1$s", "a", "b"); }, "a"},
        {"plain then positional", [] { return strprintf("%s %1$s", "a"); }, "a a"},
        {"width", [] { return strprintf("%5d", 42); }, "   42"},
        {"left", [] { return strprintf("%-5d", 42); }, "42   "},
        {"zero pad negative", [] { return strprintf("%05d", -42); }, "-0042"},
        {"left beats zero", [] { return strprintf("%-05d", 42); }, "42   "},
        {"zero after left", [] { return strprintf("%-05d|%0-5d", 42, 42); }, "42   |42   "},
        {"plus", [] { return strprintf("%+d", 5); }, "+5"},
        {"space positive", [] { return strprintf("% d", 5); }, " 5"},
        {"space negative", [] { return strprintf("% d", -5); }, "-5"},
        {"space exponent", [] { return strprintf("% e", 12345.678); }, " 1.234568e 04"},
        {"hex", [] { return strprintf("%x %X %#x %o", 255, 255, 255, 8); }, "ff FF 0xff 10"},
        {"hex of negative", [] { return strprintf("%x", -1); }, "ffffffff"},
        {"hex of negative 64", [] { return strprintf("%x", int64_t{-1}); }, "ffffffffffffffff"},
        {"int precision", [] { return strprintf("%.3d", 7); }, "007"},
        {"int precision plus", [] { return strprintf("%+.3d", 7); }, "+007"},
        {"int precision with width", [] { return strprintf("%5.3d", 7); }, "    7"},
        {"fixed", [] { return strprintf("%.2f", 3.14159); }, "3.14"},
        {"float under d", [] { return strprintf("%d", 3.5); }, "3.5"},
        {"float under s", [] { return strprintf("%s", 1e7); }, "1e+07"},
        {"scientific upper", [] { return strprintf("%E", 1.5); }, "1.500000E+00"},
        {"general", [] { return strprintf("%g %G", 0.0001, 1e-10); }, "0.0001 1E-10"},
        {"truncate", [] { return strprintf("%.3s", "abcdef"); }, "abc"},
        {"truncate std::string", [&] { return strprintf("%.3s", abcdef); }, "abc"},
        {"truncate ignores width", [] { return strprintf("%5.1s", "abc"); }, "a"},
        {"truncate past end", [] { return strprintf("%.10s|", "abc"); }, "abc|"},
        {"truncate number", [] { return strprintf("%.2s", 12345); }, "12"},
        {"string padded", [] { return strprintf("%5s|%-5s|", "ab", std::string_view{"cd"}); }, "   ab|cd   |"},
        {"bool", [] { return strprintf("%s %d", true, true); }, "true 1"},
        {"int as char", [] { return strprintf("%c", 65); }, "A"},
        {"char as int", [] { return strprintf("%d", 'A'); }, "65"},
        {"char as char", [] { return strprintf("%s%c", 'x', 'y'); }, "xy"},
        {"byte as hex", [] { return strprintf("%02x", static_cast<unsigned char>(5)); }, "05"},
        {"escape byte", [] { return strprintf("\\x%02x", static_cast<unsigned char>(0x1b)); }, "\\x1b"},
        {"star width", [] { return strprintf("%*d", 5, 42); }, "   42"},
        {"star negative width", [] { return strprintf("%*d", -5, 42); }, "42   "},
        {"star precision", [] { return strprintf("%.*f", 2, 3.14159); }, "3.14"},
        {"positional star", [] { return strprintf("%2$*1$d", 4, 7); }, "   7"},
        {"dot without digits", [] { return strprintf("%.f", 2.5); }, "2"},
        {"length modifiers", [] { return strprintf("%lld %zu %hhu", 1, 2u, 3); }, "1 2 3"},
        {"unknown letter ends spec", [] { return strprintf("%y", 5); }, "5"},
        {"text under hex", [] { return strprintf("%x", "text"); }, "text"},
        {"NUL ends a string format", [] { return strprintf(std::string("a%sb\0%s", 7), 1); }, "a1b"},
        {"char array", [&] { return strprintf("%s", bytes); }, "ab"},
        {"unsigned", [] { return strprintf("%u", uint64_t{18446744073709551615ULL}); }, "18446744073709551615"},
        {"float as char", [] { return strprintf("%c", 65.9); }, "A"},
        {"float as char out of range", [] { return strprintf("%c|", 1e300); }, std::string(1, static_cast<char>(INT_MAX)) + "|"},
        {"star float width", [] { return strprintf("%*d", 3.9, 7); }, "  7"},
        {"star NaN width", [] { return strprintf("%*d|", std::numeric_limits<double>::quiet_NaN(), 7); }, "7|"},
        {"star huge negative precision", [] { return strprintf("%.*f", -1e20, 3.14); }, "3.140000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(), c.expected) << c.name;
    }
}

TEST(TinyformatTest, RejectsMalformedFormats)
{
    // Also raised when a star uses up the last argument: in "%*d" with 5 alone, the 5 becomes the
    // width and no value is left.
    const std::string too_many = "tinyformat: Too many conversion specifiers in format string";
    // Applies to formats without positions; a positional format may leave arguments unused, as
    // "%1$s" with two arguments does above.
    const std::string not_enough = "tinyformat: Not enough conversion specifiers in format string";
    // Positions start at 1, so with two arguments both 0 and 3 are refused, for a value as for a
    // star.
    const std::string out_of_range = "tinyformat: Positional argument out of range";
    // The order matters: "%s %1$s" is accepted, while a plain spec or a plain star after a
    // positional one is not.
    const std::string non_positional = "tinyformat: Non-positional argument used after a positional one";
    const std::string no_n = "tinyformat: %n conversion spec not supported";
    const std::string end = "tinyformat: Conversion spec incorrectly terminated by end of string";
    const std::string star_missing = "tinyformat: Not enough arguments to read variable width or precision";
    // Text cannot serve as a width, even where it might spell a number; doubles can, as the table
    // of exact texts shows.
    const std::string no_int = "tinyformat: Cannot convert from argument type to integer for use as variable width or precision";
    const FormatCase cases[] = {
        {"spec without argument", [] { return strprintf("%s"); }, too_many},
        {"argument without spec", [] { return strprintf("text", 1); }, not_enough},
        {"position 0", [] { return strprintf("%0$s", "a", "b"); }, out_of_range},
        {"position past end", [] { return strprintf("%3$s", "a", "b"); }, out_of_range},
        {"plain after positional", [] { return strprintf("%1$s %s", "a", "b"); }, non_positional},
        {"star after positional", [] { return strprintf("%1$s %*d", 1, 2); }, non_positional},
        {"positional star out of range", [] { return strprintf("%1$*3$d", 1, 2); }, out_of_range},
        {"percent n", [] { return strprintf("%n", 1); }, no_n},
        {"lone percent at end", [] { return strprintf("abc%"); }, end},
        {"lone percent with argument", [] { return strprintf("abc%", 1); }, end},
        {"spec cut short", [] { return strprintf("%5", 1); }, end},
        {"star without argument", [] { return strprintf("%*d"); }, star_missing},
        {"star with text", [] { return strprintf("%*d", "x", 42); }, no_int},
        {"star with std::string", [] { return strprintf("%*d", std::string{"x"}, 42); }, no_int},
        {"star consumes the only argument", [] { return strprintf("%*d", 5); }, too_many},
    };
    for (const auto& c : cases) {
        try {
            const std::string got = c.run();
            // Reached when nothing was thrown; the loop goes on, so one run reports each such
            // case.
            ADD_FAILURE() << c.name << ": no error, got '" << got << "'";
        } catch (const tinyformat::format_error& e) {
            EXPECT_EQ(std::string{e.what()}, c.expected) << c.name;
        }
    }
}

TEST(TinyformatTest, StreamStateIsRestoredAndPartialOutputKept)
{
    std::ostringstream out;
    // Settings chosen to spoil the output if they leaked in: hex would print 12 as "c", and the
    // fill would pad "a" with stars.
    out.width(7);
    out.fill('*');
    out.setf(std::ios::hex, std::ios::basefield);
    tinyformat::format(out, "%05d|%-3s|%.1f", 12, "a", 2.25);
    // 2.25 is exact in binary, so one decimal is a true tie and rounds to the even digit: 2.2.
    EXPECT_EQ(out.str(), "00012|a  |2.2");
    // Stream output normally resets the width to 0, so finding 7 shows that it was put back.
    EXPECT_EQ(out.width(), 7);
    EXPECT_EQ(out.fill(), '*');
    EXPECT_EQ(out.flags() & std::ios::basefield, std::ios::hex);

    std::ostringstream partial;
    EXPECT_THROW(tinyformat::format(partial, "ab%dcd%d", 1), tinyformat::format_error);
    // Text goes to the stream while the format is being parsed, so "ab1cd" is already out when the
    // second %d finds no argument. A caller must expect partial output after an exception.
    EXPECT_EQ(partial.str(), "ab1cd");
}

TEST(TinyformatTest, FormatsBothTextsOfABilingualFormat)
{
    const bilingual_str fmt{"%d apples, %s", "%d pommes, %s"};
    // The same arguments are applied to each of the two formats, so both need matching specs.
    const bilingual_str got = tinyformat::format(fmt, 3, "ok");
    EXPECT_EQ(got.original, "3 apples, ok");
    EXPECT_EQ(got.translated, "3 pommes, ok");
    // A broken translation fails the whole call.
    EXPECT_THROW(tinyformat::format(bilingual_str{"%s", "%s %s"}, 1), tinyformat::format_error);
}

} // namespace
