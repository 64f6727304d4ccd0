/*
 * Covers four independent helpers: HD key paths as text, chain names, the comparison of fee and
 * size diagrams, and a salted hash for byte vectors. The first three run tables of cases and check
 * both directions where there are two, such as parsing what was formatted or swapping the
 * operands. The hash has random keys, so its test looks only at equality within one object and
 * difference between objects.
 */
#include <util/bytevectorhash.h>
#include <util/chaintype.h>
#include <util/feefrac.h>
#include <util/vip32.h>

#include <gtest/gtest.h>

#include <compare>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(KeyPathTest, Parse)
{
    struct Case {
        std::string text;
        bool ok;
        // The elements expected in the output even when parsing fails: "m/5/x/6" is refused at x
        // but has already appended 5. A caller must therefore not use the output after a false
        // result.
        std::vector<uint32_t> appended;
    };
    // An apostrophe sets bit 31, so 2' becomes 0x80000002. One trailing slash is accepted, but a
    // leading or doubled one is not. 4294967295 is the largest number that fits in 32 bits, and
    // the next one is refused.
    const Case cases[] = {
        {"m/0'/1/2'", true, {0x80000000, 1, 0x80000002}},
        {"", true, {}},
        {"m", true, {}},
        {"m/1/", true, {1}},
        {"0/1", true, {0, 1}},
        {"m/2147483648", true, {0x80000000}}, // bit 31 set by the number itself
        {"m/4294967295", true, {0xFFFFFFFF}},
        {"m/0h", false, {}},
        {"0/m", false, {0}},
        {"m/m", false, {}},
        {"m/1'2", false, {}},
        {"m/1''", false, {}},
        {"m//1", false, {}},
        {"/1", false, {}},
        {"m/4294967296", false, {}},
        {"m/+1", false, {}},
        {"m/-1", false, {}},
        {"m/1 ", false, {}},
        {"m/5/x/6", false, {5}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> out{7}; // parsing appends
        EXPECT_EQ(ParseHDKeypath(c.text, out), c.ok) << c.text;
        std::vector<uint32_t> expected{7};
        expected.insert(expected.end(), c.appended.begin(), c.appended.end());
        EXPECT_EQ(out, expected) << c.text;
    }
}

TEST(KeyPathTest, Format)
{
    struct Case {
        std::vector<uint32_t> path;
        std::string apostrophe;
        std::string letter;
    };
    // Formatting takes bit 31 off and writes it as the mark: 0xFFFFFFFF becomes 2147483647 with an
    // apostrophe or an h.
    const Case cases[] = {
        {{}, "", ""},
        {{0x80000000, 1}, "/0'/1", "/0h/1"},
        {{44 | 0x80000000, 0x80000000, 0x7FFFFFFF, 0xFFFFFFFF}, "/44'/0'/2147483647/2147483647'",
         "/44h/0h/2147483647/2147483647h"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatHDKeypath(c.path, true), c.apostrophe);
        EXPECT_EQ(FormatHDKeypath(c.path, false), c.letter);
        EXPECT_EQ(WriteHDKeypath(c.path, true), "m" + c.apostrophe);
        EXPECT_EQ(WriteHDKeypath(c.path, false), "m" + c.letter);
        // The apostrophe form parses back.
        std::vector<uint32_t> parsed;
        // The h form is left out of the round trip because the parser refuses "m/0h". An empty
        // path is written as "m" and parses back to no elements.
        EXPECT_TRUE(ParseHDKeypath(WriteHDKeypath(c.path, true), parsed));
        EXPECT_EQ(parsed, c.path);
    }
}

TEST(ChainTypeTest, Names)
{
    struct Case {
        ChainType chain;
        const char* name;
    };
    const Case cases[] = {
        {ChainType::MAIN, "main-kiv"}, {ChainType::TESTNET, "test-kiv"}, {ChainType::SIGNET, "signet"},
        {ChainType::REGTEST, "regtest"}, {ChainType::TESTNET4, "testnet4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChainTypeToString(c.chain), c.name);
        EXPECT_EQ(ChainTypeFromString(c.name), c.chain);
    }
    // "main" is a second spelling that is only read: formatting MAIN gives "main-kiv". There is no
    // such short form for the test chain, and case and trailing spaces count.
    EXPECT_EQ(ChainTypeFromString("main"), ChainType::MAIN);
    for (const char* other : {"Main", "test", "testnet", "", "REGTEST", "main-kiv "}) {
        EXPECT_EQ(ChainTypeFromString(other), std::nullopt) << other;
    }
}

TEST(FeeFracTest, CompareChunks)
{
    using V = std::vector<FeeFrac>;
    struct Case {
        V a;
        V b;
        std::partial_ordering expected;
    };
    // Each chunk is {fee, size}, and a list draws cumulative fee over size, continuing flat after
    // its end. In the unordered case the lines cross: at size 5 the first has 10 and the second 6
    // + 1 = 7, but at size 10 it is 10 against 12. The flat tail is also why an empty list equals
    // {0, 5}.
    const Case cases[] = {
        {{}, {}, std::partial_ordering::equivalent},
        {{{10, 5}, {3, 2}}, {{10, 5}, {3, 2}}, std::partial_ordering::equivalent},
        {{{10, 5}}, {{8, 5}}, std::partial_ordering::greater},
        {{{10, 5}}, {{10, 5}, {1, 5}}, std::partial_ordering::less},
        {{{10, 5}, {0, 5}}, {{6, 4}, {6, 6}}, std::partial_ordering::unordered},
        {{}, {{0, 5}}, std::partial_ordering::equivalent},
        {{}, {{1, 5}}, std::partial_ordering::less},
        {{{1, 5}}, {}, std::partial_ordering::greater},
        // The same diagram cut into different chunks.
        {{{10, 5}}, {{4, 2}, {6, 3}}, std::partial_ordering::equivalent},
        // Products beyond 64 bits.
        {{{int64_t{1} << 50, 1 << 20}}, {{(int64_t{1} << 50) - 1, 1 << 20}}, std::partial_ordering::greater},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompareChunks(c.a, c.b), c.expected);
        // Swapping the diagrams reverses the answer.
        const std::partial_ordering reversed = c.expected == std::partial_ordering::greater ? std::partial_ordering::less
                                               : c.expected == std::partial_ordering::less ? std::partial_ordering::greater
                                                                                           : c.expected;
        EXPECT_EQ(CompareChunks(c.b, c.a), reversed);
    }
    // Equal rates, since 1 * 4 == 2 * 2, although fee and size differ.
    EXPECT_EQ(FeeRateCompare(FeeFrac{1, 2}, FeeFrac{2, 4}), std::weak_ordering::equivalent);
    // Sums work on fee and size separately, not as fractions: 3 + 1 - 2 = 2 and 4 + 1 - 2 = 3.
    EXPECT_EQ(FeeFrac(3, 4) + FeeFrac(1, 1) - FeeFrac(2, 2), FeeFrac(2, 3));
}

TEST(ByteVectorHashTest, SaltedPerObject)
{
    const ByteVectorHash a;
    const ByteVectorHash b;
    // The first three differ only in the number of zero bytes, so the length must enter the hash.
    // The last is longer than one 8-byte SipHash word.
    const std::vector<std::vector<unsigned char>> inputs{{}, {0}, {0, 0}, {1}, {1, 2, 3, 4, 5, 6, 7, 8, 9}};
    std::set<size_t> seen;
    for (const auto& input : inputs) {
        EXPECT_EQ(a(input), a(input)); // fixed keys
        seen.insert(a(input));
        // Another object has other keys (equal by chance once in 2^64).
        EXPECT_NE(a(input), b(input));
    }
    EXPECT_EQ(seen.size(), inputs.size());
}

} // namespace
