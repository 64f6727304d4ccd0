// A count announced by the data is not trusted for memory: readers reserve no more than the
// bytes can back, whatever a transaction or block claims to hold.
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <util/strencodings.h>
#include <test/alloc/alloc_counter.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string SHORT_INPUT = "0100000000000000000000000000000000000000000000000000000000000000" "08000000" "00" "ffffffff";

/** The error text of reading a transaction from the hex, and the reader's heap use. */
std::string ReadTransaction(const std::string& hex, test_alloc::AllocStats& stats)
{
    DataStream ss{ParseHex(hex)};
    CMutableTransaction tx;
    std::string error = "no error";
    stats = test_alloc::Measure([&] {
        try {
            ss >> SER_WITH_WITNESS(tx);
        } catch (const std::ios_base::failure& e) {
            error = e.what();
        }
    });
    return error;
}

TEST(TransactionAllocTest, HugeAnnouncedCountsAllocateNoMoreThanTheData)
{
    // 33,554,432 inputs announced, one short input present; a 33,554,432-byte script likewise.
    const std::string many_inputs = "02000000" "fe00000002" + SHORT_INPUT.substr(0, 40);
    const std::string huge_script = "02000000" "01" "0100000000000000000000000000000000000000000000000000000000000000" "08000000" "fe00000002" "5151";
    for (const auto& hex : {many_inputs, huge_script}) {
        test_alloc::AllocStats stats;
        EXPECT_EQ(ReadTransaction(hex, stats), "DataStream::read(): end of data");
        EXPECT_LE(stats.largest, 5000000 + sizeof(CTxIn)) << hex.substr(0, 20);
        EXPECT_GT(stats.largest, 0u);
    }
}

TEST(TransactionAllocTest, BlockReadInPlaceReservesNoMoreThanTheData)
{
    // 33,554,432 transactions announced and one present: the reader reserves no more than it
    // would for any vector.
    const std::string tx = "02000000" "01" + SHORT_INPUT + "01" "8813000000000000" "016a" "00000000";
    const auto bytes = ParseHex(std::string(160, '0') + "fe00000002" + tx);
    std::string error = "no error";
    const test_alloc::AllocStats stats = test_alloc::Measure([&] {
        try {
            CBlock block;
            SpanReader reader{bytes};
            ParamsStream s{reader, SER_WITH_WITNESS};
            s >> block;
        } catch (const std::ios_base::failure& e) {
            error = e.what();
        }
    });
    EXPECT_EQ(error, "SpanReader::read(): end of data");
    EXPECT_LE(stats.largest, 5000000u);
    EXPECT_GT(stats.largest, 0u);
}

} // namespace
