#include <base58.h>
#include <bech32.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

TEST(Base58Test, EncodeAndDecode)
{
    struct Case {
        std::string hex;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"0000", "11"},
        {"000102", "15T"},
        {HexStr(std::string{"Hello World!"}), "2NEpo7TZRRrLZSi2U"},
        {"00000000000000000000", "1111111111"},
        {"ff", "5Q"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeBase58(ParseHex(c.hex)), c.text) << c.hex;
        Bytes out;
        ASSERT_TRUE(DecodeBase58(c.text, out, 100)) << c.text;
        EXPECT_EQ(HexStr(out), c.hex);
    }

    struct DecodeCase {
        std::string text;
        int max_len;
        bool ok;
        std::string hex;
    };
    const DecodeCase decodes[] = {
        {" \t\n\v\f\r", 10, true, ""},
        {" 15T\n", 10, true, "000102"},
        {"15 T", 10, false, ""},
        {"15T0", 10, false, ""},
        {"15Tl", 10, false, ""},
        {std::string("15T\0", 4), 10, false, ""},
        {std::string("15T\0abc", 7), 10, false, ""},
        {"15T", 2, false, ""},
        {"15T", 3, true, "000102"},
        {"1", 0, false, ""},
        {"11", 1, false, ""},
    };
    for (const auto& c : decodes) {
        Bytes out{0xee};
        EXPECT_EQ(DecodeBase58(c.text, out, c.max_len), c.ok) << c.text;
        EXPECT_EQ(HexStr(out), c.ok ? c.hex : "ee") << c.text; // untouched on failure
    }
}

TEST(Base58Test, Check)
{
    const Bytes payload = ParseHex("00f54a5851e9372b87810a8e60cdd2e7cfd80b6e31");
    const std::string text = EncodeBase58Check(payload);
    Bytes out;
    ASSERT_TRUE(DecodeBase58Check(text, out, 21));
    EXPECT_EQ(out, payload);
    EXPECT_FALSE(DecodeBase58Check(text, out, 20)); // too long for the limit
    EXPECT_TRUE(out.empty());

    std::string bad = text;
    bad.back() = bad.back() == 'a' ? 'b' : 'a';
    out = {1};
    EXPECT_FALSE(DecodeBase58Check(bad, out, 21));
    EXPECT_TRUE(out.empty());

    // Three bytes cannot hold a checksum.
    out = {1};
    EXPECT_FALSE(DecodeBase58Check(EncodeBase58(ParseHex("010203")), out, 100));
    EXPECT_TRUE(out.empty());

    out = {7};
    EXPECT_FALSE(DecodeBase58Check(text + std::string(1, '\0'), out, 21));
    EXPECT_EQ(out, Bytes{7}); // a NUL leaves the output as it was
    EXPECT_TRUE(DecodeBase58Check(EncodeBase58Check({}), out, std::numeric_limits<int>::max()));
    EXPECT_TRUE(out.empty());
}

TEST(Bech32Test, PublishedVectorsAndCase)
{
    EXPECT_EQ(bech32::Encode(bech32::Encoding::BECH32, "a", {}), "a12uel5l");
    EXPECT_EQ(bech32::Encode(bech32::Encoding::BECH32M, "a", {}), "a1lqfn3a");
    for (const auto& [text, enc] : {std::pair{"a12uel5l", bech32::Encoding::BECH32}, std::pair{"a1lqfn3a", bech32::Encoding::BECH32M},
                                    std::pair{"A12UEL5L", bech32::Encoding::BECH32}}) {
        const auto dec = bech32::Decode(text);
        EXPECT_EQ(dec.encoding, enc) << text;
        EXPECT_EQ(dec.hrp, "a");
        EXPECT_TRUE(dec.data.empty());
        EXPECT_EQ(bech32::LocateErrors(text), (std::pair<std::string, std::vector<int>>{"", {}})) << text;
    }
    // An hrp may contain "1": the last one separates.
    const std::string with_one = bech32::Encode(bech32::Encoding::BECH32M, "a1b", {1, 2, 3});
    const auto dec = bech32::Decode(with_one);
    EXPECT_EQ(dec.hrp, "a1b");
    EXPECT_EQ(dec.data, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(Bech32Test, LocatorMessages)
{
    struct Case {
        std::string text;
        std::string message;
        std::vector<int> positions;
    };
    const std::string long91 = "a1" + std::string(89, 'q');
    const Case cases[] = {
        {long91, "Bech32 string too long", {90}},
        {"A12uEl5L", "Invalid character or mixed case", {3, 5}},
        {"a1 2uel5l", "Invalid character or mixed case", {2}},
        {"a12uel5l\x7f", "Invalid character or mixed case", {8}},
        {"a2uel5l", "Missing separator", {}},
        {"1qqqqqqq", "Invalid separator position", {0}},
        {"a1qqqqq", "Invalid separator position", {1}},
        {"a1qqqbqqq", "Invalid Base 32 character", {5}},
        {"a12uel5m", "Invalid Bech32 checksum", {7}},
        {"a1lqfn3q", "Invalid Bech32m checksum", {7}},
    };
    for (const auto& c : cases) {
        const auto [message, positions] = bech32::LocateErrors(c.text);
        EXPECT_EQ(message, c.message) << c.text;
        EXPECT_EQ(positions, c.positions) << c.text;
        EXPECT_EQ(bech32::Decode(c.text).encoding, bech32::Encoding::NONE) << c.text;
        EXPECT_TRUE(bech32::Decode(c.text).hrp.empty());
    }
    EXPECT_EQ(bech32::Decode(long91, (bech32::CharLimit)91).encoding, bech32::Encoding::NONE); // bad checksum only
}

TEST(Bech32Test, LocatorFindsOneAndTwoSubstitutions)
{
    const std::string charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    std::mt19937 rng(20240611);
    for (int round = 0; round < 200; ++round) {
        const auto enc = round % 2 ? bech32::Encoding::BECH32 : bech32::Encoding::BECH32M;
        std::vector<uint8_t> values(rng() % 40 + 1);
        for (auto& v : values) v = rng() % 32;
        const std::string good = bech32::Encode(enc, "vk", values);
        const int data_start = 3, n = good.size() - data_start;
        const int errors = 1 + round % 4 / 2;
        std::vector<int> where;
        while ((int)where.size() < errors) {
            int p = data_start + rng() % n;
            if (std::find(where.begin(), where.end(), p) == where.end()) where.push_back(p);
        }
        std::sort(where.begin(), where.end());
        std::string bad = good;
        for (int p : where) {
            char c;
            do c = charset[rng() % 32]; while (c == good[p]);
            bad[p] = c;
        }
        const auto [message, positions] = bech32::LocateErrors(bad);
        EXPECT_EQ(positions, where) << bad << " from " << good;
        EXPECT_EQ(message, enc == bech32::Encoding::BECH32 ? "Invalid Bech32 checksum" : "Invalid Bech32m checksum") << bad;
    }
}

} // namespace
