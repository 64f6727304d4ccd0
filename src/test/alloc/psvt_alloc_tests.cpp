// A PSVT's announced lengths are not trusted for memory: a reader reserves no more than one
// chunk ahead of the bytes that arrived, and checking a large script tree keeps no leaf.
#include <psvt.h>
#include <test/alloc/alloc_counter.h>
#include <test/script/psvt_fixture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace psvt_alloc_test {

using namespace psvt_test;

/** The error of decoding the bytes, and the decoder's heap use. */
std::string DecodeMeasured(const Bytes& bytes, test_alloc::AllocStats& stats)
{
    std::string error;
    stats = test_alloc::Measure([&] {
        PartiallySignedTransaction psvt;
        if (DecodeRawPSVT(psvt, AsBytes(bytes), error)) error = "decoded";
    });
    return error;
}

/** The bytes up to and including the global map's unsigned transaction record. */
Bytes GlobalStart()
{
    PsvtBuilder b;
    b.Magic();
    return UnsignedTx(b, SimpleTx(1, 1)).bytes;
}

/** The compressed encoding of the curve's generator: a valid public key. */
const Bytes GENERATOR{0x02, 0x79, 0xBE, 0x66, 0x7E, 0xF9, 0xDC, 0xBB, 0xAC, 0x55, 0xA0, 0x62, 0x95, 0xCE, 0x87, 0x0B, 0x07,
                      0x02, 0x9B, 0xFC, 0xDB, 0x2D, 0xCE, 0x28, 0xD9, 0x59, 0xF2, 0x81, 0x5B, 0x16, 0xF8, 0x17, 0x98};

/** A PSVT whose input map starts with these bytes, followed by 100 bytes of data. */
Bytes InInput(const Bytes& record_start) { return Cat({GlobalStart(), {0x00}, record_start, Bytes(100, 0x01)}); }

TEST(PsvtAllocTest, AnnouncedLengthsReserveOneChunkAtMost)
{
    constexpr uint64_t LIMIT = 33'554'432;
    // A vector element of the largest kind read here (a witness stack item).
    constexpr size_t ONE_ELEMENT = sizeof(std::vector<unsigned char>);
    struct Row {
        const char* name;
        Bytes bytes;
        std::string message = "DataStream::read(): end of data";
    };
    const Row rows[] = {
        {"global key", Cat({GlobalStart(), CompactSize(LIMIT), Bytes(100, 0x01)})},
        {"global unknown value", Cat({GlobalStart(), {0x01, 0x0A}, CompactSize(LIMIT), Bytes(100, 0x01)})},
        {"global proprietary value", Cat({GlobalStart(), {0x03, 0xFC, 0x00, 0x00}, CompactSize(LIMIT), Bytes(100, 0x01)})},
        {"proprietary identifier", Cat({GlobalStart(), {0x0A, 0xFC, 0xFE, 0x00, 0x00, 0x00, 0x02}, Bytes(100, 0x01)}), "SpanReader::read(): end of data"},
        {"input redeem script", InInput(Cat({{0x01, 0x04}, CompactSize(LIMIT)}))},
        {"input partial signature", InInput(Cat({Field(Cat({{0x02}, GENERATOR})), CompactSize(LIMIT)}))},
        {"input witness stack count", InInput(Cat({{0x01, 0x08}, CompactSize(LIMIT), CompactSize(LIMIT)}))},
        {"input witness stack item", InInput(Cat({{0x01, 0x08}, CompactSize(LIMIT), {0x01}, CompactSize(LIMIT)}))},
        {"input derivation path", InInput(Cat({Field(Cat({{0x06}, GENERATOR})), CompactSize(LIMIT)}))},
        {"input taproot leaf hashes", InInput(Cat({Field(Cat({{0x16}, Bytes(32, 0x02)})), CompactSize(LIMIT), CompactSize(LIMIT)}))},
        {"output tree", Cat({GlobalStart(), {0x00, 0x00, 0x01, 0x06}, CompactSize(LIMIT), Bytes(100, 0x01)})},
    };
    for (const Row& row : rows) {
        test_alloc::AllocStats stats;
        const std::string error = DecodeMeasured(row.bytes, stats);
        EXPECT_EQ(error.rfind(row.message, 0), 0u) << row.name << ": " << error;
        EXPECT_LE(stats.largest, MAX_VECTOR_ALLOCATE + ONE_ELEMENT) << row.name;
        // One more byte than the limit is refused before anything is reserved.
        Bytes over = row.bytes;
        const Bytes limit_bytes = CompactSize(LIMIT), over_bytes = CompactSize(LIMIT + 1);
        auto at = std::search(over.begin(), over.end(), limit_bytes.begin(), limit_bytes.end());
        ASSERT_NE(at, over.end()) << row.name;
        std::copy(over_bytes.begin(), over_bytes.end(), at);
        EXPECT_EQ(DecodeMeasured(over, stats).rfind("ReadCompactSize(): size too large", 0), 0u) << row.name;
    }
}

TEST(PsvtAllocTest, LargeTreeCostsAFewTimesItsBytes)
{
    // 2^20 empty leaves at depth 20: a complete tree in about 3 MiB, three bytes a leaf, the
    // densest a tree can be. Keeping every leaf with its merkle branch would take about 1 GiB,
    // and even one vector each about ten times the record.
    constexpr size_t LEAVES = size_t{1} << 20;
    Bytes tree;
    tree.reserve(3 * LEAVES);
    for (size_t i = 0; i < LEAVES; ++i) tree.insert(tree.end(), {20, 0xC0, 0x00});
    PsvtBuilder b;
    b.Magic();
    UnsignedTx(b, SimpleTx(1, 1)).Sep().Sep().Record({0x06}, tree).Sep();

    test_alloc::AllocStats stats;
    std::string error;
    PartiallySignedTransaction psvt;
    stats = test_alloc::Measure([&] { EXPECT_TRUE(DecodeRawPSVT(psvt, AsBytes(b.bytes), error)) << error; });
    EXPECT_LE(stats.peak_live, 3 * tree.size());
    const auto& leaves = psvt.outputs.at(0).taproot_tree;
    EXPECT_EQ(leaves.size(), LEAVES);
    EXPECT_EQ(std::count_if(leaves.begin(), leaves.end(), [](const auto& leaf) {
                  return leaf.depth == 20 && leaf.leaf_version == 0xC0 && leaf.script.empty();
              }),
              static_cast<std::ptrdiff_t>(LEAVES));
    DataStream again;
    again << psvt;
    EXPECT_TRUE(std::equal(again.begin(), again.end(), AsBytes(b.bytes).begin(), AsBytes(b.bytes).end()));
}

} // namespace psvt_alloc_test
