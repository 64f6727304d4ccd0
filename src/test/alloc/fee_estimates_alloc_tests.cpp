// A fee estimates file is refused at the count that announces too much, before any table
// of that size exists.
#include <policy/fees.h>
#include <test/alloc/alloc_counter.h>
#include <test/node/fee_estimates_image.h>

#include <gtest/gtest.h>

#include <string>

namespace fee_alloc_test {
using namespace fee_file_test;

struct HostileCountCase {
    const char* name;
    size_t offset;    // where the count stands in an image of the built-in shape
    uint64_t count;   // the count written there, in place of the image's own
    size_t following; // zero bytes after it: that many empty rows
};

// Field offsets of the built-in image: 20 bytes of header, the boundary vector of 190, then
// per horizon 12 bytes of decay and scale, the sums and the counts (1 + 1520 bytes each).
constexpr size_t BOUNDARIES = 20;
constexpr size_t MEDIUM = BOUNDARIES + 1 + 190 * 8;
constexpr size_t MEDIUM_SUMS = MEDIUM + 12;
constexpr size_t MEDIUM_PERIODS = MEDIUM_SUMS + 2 * 1521;
constexpr size_t MEDIUM_FAILURES = MEDIUM_PERIODS + 1 + 24 * 1521;

TEST(FeeEstimatesAlloc, HostileCountsAreRefusedBeforeTheirTables)
{
    const std::vector<HostileCountCase> cases{
        {"4,000,000 empty period rows", MEDIUM_PERIODS, 4'000'000, 4'000'000},
        {"33,554,432 boundaries", BOUNDARIES, 33'554'432, 0},
        {"33,554,432 sums", MEDIUM_SUMS, 33'554'432, 0},
        {"a row of 33,554,432", MEDIUM_PERIODS + 1, 33'554'432, 0},
        {"33,554,432 failure periods", MEDIUM_FAILURES, 33'554'432, 0},
    };
    FileImage image;
    image.best = 10;
    const Bytes whole = image.Serialize();
    ASSERT_EQ(whole[MEDIUM_PERIODS], 24);
    ASSERT_EQ(whole[MEDIUM_FAILURES], 24);
    CBlockPolicyEstimator est("/nonexistent/fee_estimates.dat", false);
    const Bytes before = Written(est);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes(whole.begin(), whole.begin() + c.offset);
        PutCompact(bytes, c.count);
        bytes.resize(bytes.size() + c.following);
        AutoFile file = FileOf(bytes);
        bool read = true;
        const auto stats = test_alloc::Measure([&] { read = est.Read(file); });
        EXPECT_FALSE(read);
        EXPECT_LT(stats.peak_live, size_t{1} << 20);
        EXPECT_EQ(Written(est), before);
    }
}
} // namespace fee_alloc_test
