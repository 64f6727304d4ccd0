/*
 * Tests the JSON reader at two levels: whole documents through read, and single tokens through
 * getJsonToken. Documents are checked by kind and by writing them back compactly, which shows that
 * number spelling, key order and repeated keys survive. Malformed input must leave the value null,
 * whatever it held before. The token tests show how far the tokeniser looks by itself, since it
 * accepts pieces that a whole document may not contain.
 */
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using VType = UniValue::VType;

namespace {

// Puts all openings first and then all closings, so the depth is exact: "[" and "]" at depth 2
// give "[[]]". An opening may be longer than one character, such as an object with its key.
std::string Nested(const std::string& open, const std::string& close, int depth)
{
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

// RFC 8259, section 13.
const char* const RFC_IMAGE = R"({
      "Image": {
          "Width":  800,
          "Height": 600,
          "Title":  "View from 15th Floor",
          "Thumbnail": {
              "Url":    "http://www.example.com/image/481989943",
              "Height": 125,
              "Width":  100
          },
          "Animated" : false,
          "IDs": [116, 943, 234, 38793]
        }
      })";

// The longitude -122.026020 ends in a zero that a conversion to double and back would lose.
const char* const RFC_PLACES = R"([
        {
           "precision": "zip",
           "Latitude":  37.7668,
           "Longitude": -122.3959,
           "Address":   "",
           "City":      "SAN FRANCISCO",
           "State":     "CA",
           "Zip":       "94107",
           "Country":   "US"
        },
        {
           "precision": "zip",
           "Latitude":  37.371991,
           "Longitude": -122.026020,
           "Address":   "",
           "City":      "SUNNYVALE",
           "State":     "CA",
           "Zip":       "94085",
           "Country":   "US"
        }
      ])";

} // namespace

TEST(UniValueRead, ValidDocuments)
{
    struct Case {
        std::string text;
        VType kind;
        // Whitespace between tokens goes; the rest, such as 1E+2 or -0, stays as it was spelled.
        std::string compact; // the value written back compactly
    };
    // The last case has 512 levels, the deepest nesting accepted; 513 is among the malformed
    // documents.
    const std::vector<Case> cases{
        {"null", VType::Null, "null"},
        {"true", VType::Bool, "true"},
        {"false", VType::Bool, "false"},
        {"1.5e3", VType::Number, "1.5e3"},
        {"\"lone\"", VType::String, "\"lone\""},
        {"[]", VType::Array, "[]"},
        {"{}", VType::Object, "{}"},
        {" \t\r\n[ 1 , 2 ]\n\t \r", VType::Array, "[1,2]"},
        // Numbers are kept exactly as written.
        {"[-0,0.0,1E+2,1e-7,-12.5E-03,0,123456789012345678901234567890]", VType::Array,
         "[-0,0.0,1E+2,1e-7,-12.5E-03,0,123456789012345678901234567890]"},
        {R"({"a":{"b":[{"c":null}],"d":[]},"e":[[],[{}]]})", VType::Object,
         R"({"a":{"b":[{"c":null}],"d":[]},"e":[[],[{}]]})"},
        {R"({"k":1,"k":2})", VType::Object, R"({"k":1,"k":2})"},
        {R"({"":""})", VType::Object, R"({"":""})"},
        {RFC_IMAGE, VType::Object,
         R"({"Image":{"Width":800,"Height":600,"Title":"View from 15th Floor","Thumbnail":{"Url":"http://www.example.com/image/481989943","Height":125,"Width":100},"Animated":false,"IDs":[116,943,234,38793]}})"},
        {RFC_PLACES, VType::Array,
         R"([{"precision":"zip","Latitude":37.7668,"Longitude":-122.3959,"Address":"","City":"SAN FRANCISCO","State":"CA","Zip":"94107","Country":"US"},{"precision":"zip","Latitude":37.371991,"Longitude":-122.026020,"Address":"","City":"SUNNYVALE","State":"CA","Zip":"94085","Country":"US"}])"},
        {"\"Hello world!\"", VType::String, "\"Hello world!\""},
        {"42", VType::Number, "42"},
        {Nested("[", "]", 512), VType::Array, Nested("[", "]", 512)},
    };
    for (const auto& c : cases) {
        UniValue v;
        // The text and kind checks below mean nothing after a failed read, so this one ends the
        // test.
        ASSERT_TRUE(v.read(c.text)) << c.text;
        EXPECT_EQ(v.getType(), c.kind) << c.text;
        EXPECT_EQ(v.write(), c.compact);
    }
}

TEST(UniValueRead, RepeatedKeysAreKeptInOrder)
{
    UniValue v;
    ASSERT_TRUE(v.read(R"({"k":1,"other":true,"k":"two"})"));
    // A repeated key gets an entry of its own instead of replacing the earlier one.
    EXPECT_EQ(v.getKeys(), (std::vector<std::string>{"k", "other", "k"}));
    EXPECT_EQ(v[0].getValStr(), "1");
    EXPECT_EQ(v[2].get_str(), "two");
    // Lookup by name finds the first entry; the second "k" can be reached by index alone.
    EXPECT_EQ(v["k"].getValStr(), "1");
}

TEST(UniValueRead, MalformedDocumentsFailAndLeaveNull)
{
    // Form feed and vertical tab are not JSON whitespace. The strings with a NUL give their length
    // explicitly, since a plain literal would end there; a NUL after a complete document counts as
    // trailing content.
    const std::vector<std::string> cases{
        "", " ", " \t\r\n", "\f1", "\v1", "1 2", "[1]x", "[1] [2]", "{} {}", "[1,]", "[,1]", "[,]", "[1,,2]", "{,}",
        R"({"a":1,})", R"({"a":1,,"b":2})", R"({"a" 1})", R"({"a":})", R"({"a"})", R"({:1})", R"({1:2})",
        R"({"a":1 "b":2})", R"({"a":1:2})", R"({"a"::1})", R"(["a":1])", "[1 2]", "[}", "{]", "[1}", R"({"a":1])",
        "[", "]", "{", "}", ":", ",", "[[]", "[]]", "nul", "nullx", "truefalse", "[true false]", "True", "NULL",
        "01", "-01", "1.", ".5", "+1", "1e", "1e+", "-", "[-]", "1.e5", "0x10", "Infinity", "NaN", "1..2",
        "'single'", "\"open", "[\"a\"", "\"\\\"", "\"a\"b\"", Nested("[", "]", 513), Nested("{\"a\":", "}", 513),
        std::string("[1]\0", 4), std::string("\0", 1),
    };
    for (const auto& text : cases) {
        // Filled beforehand, so that content surviving a failed read would show up.
        UniValue v(VType::Object);
        v.pushKV("earlier", "content");
        EXPECT_FALSE(v.read(text)) << text;
        EXPECT_TRUE(v.isNull()) << text;
        EXPECT_EQ(v.size(), 0u) << text;
    }
}

TEST(UniValueRead, NestingLimitCountsObjectsAndArraysAlike)
{
    std::string ok, deep;
    // Each round opens an object and an array, so 256 rounds make 512 levels, exactly the limit.
    for (int i = 0; i < 256; ++i) ok += "{\"a\":[";
    for (int i = 0; i < 256; ++i) ok += "]}";
    UniValue v;
    EXPECT_TRUE(v.read(ok));
    // One more array makes 513 levels. Counting objects and arrays separately would let this pass.
    deep = "[" + ok + "]";
    EXPECT_FALSE(v.read(deep));
    // A long flat array is not deep.
    std::string flat = "[";
    for (int i = 0; i < 2000; ++i) flat += "[],";
    // Adds the last element: 2000 + 1 = 2001 arrays side by side, yet never more than two levels
    // deep. A count that was not lowered at each closing bracket would fail here.
    flat += "[]]";
    EXPECT_TRUE(v.read(flat));
    EXPECT_EQ(v.size(), 2001u);
}

TEST(UniValueRead, SuccessfulReadReplacesEarlierContent)
{
    UniValue v(VType::Object);
    v.pushKV("old", 1);
    ASSERT_TRUE(v.read("[2]"));
    EXPECT_EQ(v.write(), "[2]");
    ASSERT_TRUE(v.read("\"s\""));
    EXPECT_TRUE(v.isStr());
    // A string has no elements, so 0 shows that the array's element from the read before is gone.
    EXPECT_EQ(v.size(), 0u);
}

TEST(UniValueRead, StringDecoding)
{
    struct Case {
        // Raw literals pass the backslashes on to the reader; ordinary ones put the control or
        // UTF-8 bytes themselves into the body.
        std::string body; // between the quotes
        bool ok;
        std::string bytes; // the decoded string when ok
    };
    const std::vector<Case> cases{
        {"", true, ""},
        {R"(\"\\\/\b\f\n\r\t)", true, "\"\\/\b\f\n\r\t"},
        {R"(\u0009)", true, "\t"},
        {R"(\u0000)", true, std::string("\0", 1)},
        {R"(a\u0000b)", true, std::string("a\0b", 3)},
        {R"(\u005C\u002f)", true, "\\/"},
        {R"(\u00e9\u00E9)", true, "\xC3\xA9\xC3\xA9"},
        {R"(\u20ac)", true, "\xE2\x82\xAC"},
        {R"(\uffff)", true, "\xEF\xBF\xBF"},
        {R"(\ud83d\ude00)", true, "\xF0\x9F\x98\x80"},
        {R"(\ud840\udc00)", true, "\xF0\xA0\x80\x80"},
        {R"(\uD834\uDD1E)", true, "\xF0\x9D\x84\x9E"},
        {R"(\udbff\udfff)", true, "\xF4\x8F\xBF\xBF"},
        {R"(\ud83d)", false, ""},
        {R"(\ude00)", false, ""},
        {R"(\ud83d\u0041)", false, ""},
        {R"(\ud83dA)", false, ""},
        {R"(\ud83dA\ude00)", false, ""},
        {R"(\ud83d\n\ude00)", false, ""},
        {R"(\ud83d\"\ude00)", false, ""},
        {R"(\ud83d\ud83d\ude00)", false, ""},
        {R"(\uDEAD)", false, ""},
        {"\\ud83d\xC3\xA9", false, ""},
        {R"(\x41)", false, ""},
        {R"(\U0041)", false, ""},
        {R"(\u00g0)", false, ""},
        {R"(\u12)", false, ""},
        {R"(\')", false, ""},
        {"\\\n", false, ""},
        {"raw\ttab", false, ""},
        {"raw\nline", false, ""},
        {std::string("raw\0nul", 7), false, ""},
        {"\x1F", false, ""},
        {"\x7F", true, "\x7F"},
        // Raw UTF-8 passes through when it is well-formed.
        {"\xC3\xA9", true, "\xC3\xA9"},
        {"\xC2\x80", true, "\xC2\x80"},
        {"\xDF\xBF", true, "\xDF\xBF"},
        {"\xE0\xA0\x80", true, "\xE0\xA0\x80"},
        {"\xED\x9F\xBF", true, "\xED\x9F\xBF"},
        {"\xEE\x80\x80", true, "\xEE\x80\x80"},
        {"\xF0\x90\x80\x80", true, "\xF0\x90\x80\x80"},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        {"a\xE2\x82\xAC" "b", true, "a\xE2\x82\xAC" "b"},
        {"\xA9", false, ""},
        {"\xC3", false, ""},
        {"\xC3x", false, ""},
        {"\xC3\\n", false, ""},
        {"\xC3\\u00a9", false, ""},
        {"\xE2\x82", false, ""},
        {"\xF8\x88\x80\x80\x80", false, ""},
        {"\xFF", false, ""},
        // Overlong forms: one text, one encoding.
        {"\xC0\x80", false, ""},
        {"\xC0\xAF", false, ""},
        {"\xC1\xBF", false, ""},
        {"\xE0\x80\x80", false, ""},
        {"\xE0\x9F\xBF", false, ""},
        {"\xF0\x80\x80\x80", false, ""},
        {"\xF0\x8F\xBF\xBF", false, ""},
        // Surrogates coded in UTF-8, alone or as a pair.
        {"\xED\xA0\x80", false, ""},
        {"\xED\xBF\xBF", false, ""},
        {"\xED\xA0\xBD\xED\xB8\x80", false, ""},
        // Beyond U+10FFFF.
        {"\xF4\x90\x80\x80", false, ""},
        {"\xF4\xBF\xBF\xBF", false, ""},
        {"\xF5\x80\x80\x80", false, ""},
        {"\xF7\xBF\xBF\xBF", false, ""},
    };
    for (const auto& c : cases) {
        UniValue v;
        const bool ok = v.read("\"" + c.body + "\"");
        EXPECT_EQ(ok, c.ok) << c.body;
        // Tests both flags, so that a read that wrongly succeeds is reported above without
        // comparing a meaningless string.
        if (ok && c.ok) {
            EXPECT_EQ(v.get_str(), c.bytes) << c.body;
        }
        // Keys decode the same way.
        EXPECT_EQ(v.read("{\"" + c.body + "\":0}"), c.ok) << c.body;
        // Rejected bodies leave no key to fetch.
        if (c.ok) {
            EXPECT_EQ(v.getKeys().at(0), c.bytes) << c.body;
        }
    }
}

TEST(UniValueRead, UnicodeEscapeAtTheEndOfInput)
{
    UniValue v;
    // The input stops right after the fourth hex digit, with no closing quote: the escape is
    // complete but the string is not.
    EXPECT_FALSE(v.read("\"\\u0041"));
    EXPECT_TRUE(v.read("\"\\u0041\""));
    EXPECT_EQ(v.get_str(), "A");
    std::string token;
    unsigned int consumed = 0;
    const std::string tail = "\"\\u0041";
    // Calls the tokeniser directly with the end of the range just behind the digits, which is
    // where reading on for a second escape or a quote would overrun.
    EXPECT_EQ(getJsonToken(token, consumed, tail.data(), tail.data() + tail.size()), JsonToken::Error);
    EXPECT_EQ(token, "");
}

TEST(UniValueRead, Tokens)
{
    struct Case {
        std::string text;
        JsonToken token;
        std::string value;
        // Counts the whitespace skipped before the token as well as the token: " -0.5e+10]" gives
        // 1 + 8 = 9. For a string the quotes and the escapes count as written, so "a\"b" takes 6
        // characters for a value of 3.
        unsigned int consumed;
    };
    // A token ends where its own grammar ends, whatever follows: "1abc" yields the number 1, and
    // "nullx" the keyword. Refusing the remainder is left to the document reader. A number that
    // breaks off, such as "1." or "1e", is an error and not a shorter number. Blank input gives
    // None, which is distinct from Error.
    const std::vector<Case> cases{
        {"", JsonToken::None, "", 0},
        {" \t\r\n", JsonToken::None, "", 0},
        {"{", JsonToken::ObjectOpen, "", 1},
        {" }", JsonToken::ObjectClose, "", 2},
        {"\n[1]", JsonToken::ArrayOpen, "", 2},
        {"]]", JsonToken::ArrayClose, "", 1},
        {"\t:", JsonToken::Colon, "", 2},
        {",,", JsonToken::Comma, "", 1},
        {"null", JsonToken::KeywordNull, "", 4},
        {"  nullx", JsonToken::KeywordNull, "", 6},
        {"true1", JsonToken::KeywordTrue, "", 4},
        {"false", JsonToken::KeywordFalse, "", 5},
        {"nul", JsonToken::Error, "", 0},
        {"fals", JsonToken::Error, "", 0},
        {"nill", JsonToken::Error, "", 0},
        {"12,", JsonToken::Number, "12", 2},
        {" -0.5e+10]", JsonToken::Number, "-0.5e+10", 9},
        {"1abc", JsonToken::Number, "1", 1},
        {"1.5.3", JsonToken::Number, "1.5", 3},
        {"0 1", JsonToken::Number, "0", 1},
        {"-", JsonToken::Error, "", 0},
        {"-a", JsonToken::Error, "", 0},
        {"01", JsonToken::Error, "", 0},
        {"-01", JsonToken::Error, "", 0},
        {"1.", JsonToken::Error, "", 0},
        {"1.e1", JsonToken::Error, "", 0},
        {"1e", JsonToken::Error, "", 0},
        {"1E-", JsonToken::Error, "", 0},
        {"1e+x", JsonToken::Error, "", 0},
        {".5", JsonToken::Error, "", 0},
        {"+1", JsonToken::Error, "", 0},
        {" \"ab\" ", JsonToken::String, "ab", 5},
        {R"("a\"b"x)", JsonToken::String, "a\"b", 6},
        {"\"open", JsonToken::Error, "", 0},
        {"x", JsonToken::Error, "", 0},
        {"\f", JsonToken::Error, "", 0},
        {"\xC2\xA0", JsonToken::Error, "", 0},
    };
    for (const auto& c : cases) {
        // A value that is not empty shows that the tokeniser clears the text even for punctuation,
        // None and Error.
        std::string token = "stale";
        unsigned int consumed = 0;
        EXPECT_EQ(getJsonToken(token, consumed, c.text.data(), c.text.data() + c.text.size()), c.token) << c.text;
        EXPECT_EQ(token, c.value) << c.text;
        // For None and Error the count is not compared, so nothing should rely on it there.
        if (c.token != JsonToken::None && c.token != JsonToken::Error) {
            EXPECT_EQ(consumed, c.consumed) << c.text;
        }
    }
}
