/*
 * Checks the helpers for error text, double serialisation and opt-in signalling against fixed
 * results. The tests walk tables of cases, and the bit-pattern test adds pseudo-random doubles
 * that go through a shared round-trip check. NaNs have a test of their own because they do not
 * keep their bits.
 */
#include <util/rbf.h>
#include <util/serfloat.h>
#include <util/syserror.h>

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

TEST(SysErrorStringTest, TextAndNumber)
{
    struct Case {
        int err;
        const char* expected;
    };
    // glibc's GNU strerror_r names unknown numbers itself, so the fallback
    // form is never seen here.
    const Case cases[] = {
        {ENOENT, "No such file or directory (2)"},
        {EBADF, "Bad file descriptor (9)"},
        {ENOTDIR, "Not a directory (20)"},
        {12345, "Unknown error 12345 (12345)"},
        {-1, "Unknown error -1 (-1)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SysErrorString(c.err), c.expected) << c.err;
    }
}

// Compares bits, not values: 0.0 == -0.0 holds, so a lost sign would pass a comparison of doubles.
// Not usable for NaNs, which are folded into one pattern.
void ExpectBitPatternRoundTrip(double d)
{
    const uint64_t bits = std::bit_cast<uint64_t>(d);
    EXPECT_EQ(EncodeDouble(d), bits) << std::hexfloat << d;
    EXPECT_EQ(std::bit_cast<uint64_t>(DecodeDouble(bits)), bits) << std::hexfloat << d;
}

TEST(SerFloatTest, MatchesIeeeBitPattern)
{
    const double special[] = {
        0.0, -0.0, 1.0, -1.0, 0.5, 3.141592653589793,
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
        std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
        -std::numeric_limits<double>::denorm_min(), std::nextafter(std::numeric_limits<double>::min(), 0.0),
        std::numeric_limits<double>::epsilon(),
    };
    for (double d : special) ExpectBitPatternRoundTrip(d);

    // The fixed seed gives the same sequence in each run, so a failure can be repeated.
    std::mt19937_64 rng(0x5eed);
    for (int i = 0; i < 20000; ++i) {
        const double d = std::bit_cast<double>(rng());
        if (std::isnan(d)) continue;
        ExpectBitPatternRoundTrip(d);
        // Subnormals: every fraction with a zero exponent field.
        ExpectBitPatternRoundTrip(std::bit_cast<double>(rng() & 0x800FFFFFFFFFFFFFULL));
    }
}

TEST(SerFloatTest, NotANumber)
{
    constexpr uint64_t CANONICAL_NAN = 0x7FF8000000000000ULL;
    // Quiet and signalling NaNs, with either sign and with different payloads; sign and payload
    // must both vanish.
    const uint64_t nan_patterns[] = {CANONICAL_NAN, 0xFFF8000000000001ULL, 0x7FF0000000000001ULL,
                                     0xFFFFFFFFFFFFFFFFULL, 0x7FF4000000000000ULL};
    for (uint64_t pattern : nan_patterns) {
        const double nan = std::bit_cast<double>(pattern);
        ASSERT_TRUE(std::isnan(nan));
        EXPECT_EQ(EncodeDouble(nan), CANONICAL_NAN) << std::hex << pattern;
        const double decoded = DecodeDouble(pattern);
        EXPECT_TRUE(std::isnan(decoded));
        EXPECT_FALSE(std::signbit(decoded));
        EXPECT_EQ(std::bit_cast<uint64_t>(decoded), CANONICAL_NAN);
    }
}

// Has just the member that the signalling check reads, which works because SignalsOptInRBF accepts
// any transaction type of this shape.
struct FakeTxIn {
    uint32_t nSequence;
};
struct FakeTx {
    std::vector<FakeTxIn> vin;
};

TEST(RbfTest, SignalsOptIn)
{
    struct Case {
        std::vector<uint32_t> sequences;
        bool expected;
    };
    // 0xFFFFFFFD is the highest sequence that signals and 0xFFFFFFFE the lowest that does not. One
    // signalling input is enough, first or last; no inputs means no signal.
    const Case cases[] = {
        {{}, false},
        {{0xFFFFFFFF}, false},
        {{0xFFFFFFFE, 0xFFFFFFFE}, false},
        {{0xFFFFFFFF, 0xFFFFFFFD}, true},
        {{0}, true},
        {{0xFFFFFFFD, 0xFFFFFFFF}, true},
    };
    for (const Case& c : cases) {
        FakeTx tx;
        for (uint32_t seq : c.sequences) tx.vin.push_back({seq});
        EXPECT_EQ(SignalsOptInRBF(tx), c.expected);
    }
}

} // namespace
