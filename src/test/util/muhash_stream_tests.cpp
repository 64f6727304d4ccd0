#include <crypto/muhash.h>
#include <streams.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

Span<const unsigned char> Element(const std::string& s) { return MakeUCharSpan(s); }

TEST(MuHashStreamTest, StateRoundTripsThroughDataStream)
{
    // The empty set: numerator and denominator are both one, limb by limb little-endian.
    DataStream empty;
    empty << MuHash3072{};
    ASSERT_EQ(empty.size(), 768u);
    std::vector<std::byte> expected(768, std::byte{0});
    expected[0] = std::byte{1};
    expected[384] = std::byte{1};
    EXPECT_EQ(std::vector<std::byte>(empty.begin(), empty.end()), expected);

    MuHash3072 acc;
    acc.Insert(Element("a")).Insert(Element("b")).Insert(Element("c")).Remove(Element("b"));
    DataStream ss;
    ss << acc;
    EXPECT_EQ(GetSerializeSize(acc), 768u);
    const std::vector<std::byte> bytes(ss.begin(), ss.end());

    MuHash3072 restored;
    ss >> restored;
    EXPECT_TRUE(ss.empty());
    DataStream again;
    again << restored;
    EXPECT_EQ(std::vector<std::byte>(again.begin(), again.end()), bytes);

    uint256 want, got;
    acc.Finalize(want);
    restored.Finalize(got);
    EXPECT_EQ(got, want);
    // The restored state goes on like the original.
    acc.Insert(Element("d"));
    restored.Insert(Element("d"));
    acc.Finalize(want);
    restored.Finalize(got);
    EXPECT_EQ(got, want);

    // Limbs that hold values above the modulus come back unchanged.
    DataStream high{std::vector<std::byte>(768, std::byte{0xff})};
    MuHash3072 odd;
    high >> odd;
    DataStream out;
    out << odd;
    EXPECT_EQ(std::vector<std::byte>(out.begin(), out.end()), std::vector<std::byte>(768, std::byte{0xff}));

    // A truncated state is refused by the stream.
    DataStream short_state{std::vector<std::byte>(767, std::byte{0})};
    EXPECT_THROW(short_state >> odd, std::ios_base::failure);
}

} // namespace
