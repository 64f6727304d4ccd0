// A getutxos body is outside input: the outpoint count it announces reserves no more than one
// step of the vector, whatever the count.
#include <rest.h>
#include <test/alloc/alloc_counter.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <ios>
#include <string>

namespace rest_alloc_test {

TEST(RestAllocTest, AnAnnouncedOutpointCountReservesOnlyAStep)
{
    // The flag, 33,554,432 outpoints announced (the largest count the reader takes), one present.
    const std::string body{std::string{"\x00\xfe\x00\x00\x00\x02", 6} + std::string(36, '\x11')};
    std::string outcome{"read"};
    const test_alloc::AllocStats stats{test_alloc::Measure([&] {
        try {
            ReadRestUtxoBody(std::as_bytes(std::span{body}));
        } catch (const std::ios_base::failure& e) {
            outcome = e.what();
        }
    })};
    EXPECT_EQ(outcome, "SpanReader::read(): end of data");
    EXPECT_LT(stats.peak_live, 6'000'000u);
}

} // namespace rest_alloc_test
