// A hostile peers.dat or anchors.dat costs memory for what it holds, not for what it announces.
#include <addrdb.h>
#include <addrman.h>
#include <chainparams.h>
#include <common/args.h>
#include <crypto/common.h>
#include <netgroup.h>
#include <streams.h>
#include <test/alloc/alloc_counter.h>
#include <test/net/addrdb_test_util.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace {

using addrdb_test::Framed;

void AddrFileWrite(const fs::path& p, const std::vector<uint8_t>& bytes)
{
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class AddrFileAlloc : public ::testing::Test
{
protected:
    test_util::TempDir dir;
    ArgsManager args;
    const NetGroupManager netgroup{{}};

    void SetUp() override
    {
        SelectParams(ChainType::MAIN);
        args.ForceSetArg("-datadir", fs::PathToString(dir.path()));
    }

    std::vector<uint8_t> EmptyManagerBody() const
    {
        const AddrMan empty{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
        DataStream s;
        s << empty;
        return {UCharCast(s.data()), UCharCast(s.data()) + s.size()};
    }
};

TEST_F(AddrFileAlloc, HostileCountsInShortPeersDat)
{
    // Offsets in the body: format, compat, key (32), new count, tried count, bucket count, then
    // the first bucket's entry count.
    constexpr size_t BUCKET_COUNT_AT = 42;
    constexpr size_t FIRST_BUCKET_AT = 46;
    const std::pair<size_t, uint32_t> cases[]{
        {BUCKET_COUNT_AT, 0x7FFFFFFF ^ 0x40000000}, // decodes to 0x7FFFFFFF buckets
        {FIRST_BUCKET_AT, 0x7FFFFFFF},              // one bucket announcing 2^31 - 1 indexes
    };
    for (const auto& [offset, value] : cases) {
        SCOPED_TRACE(offset);
        std::vector<uint8_t> body = EmptyManagerBody();
        ASSERT_EQ(body.size(), 4174u);
        WriteLE32(body.data() + offset, value);
        AddrFileWrite(dir.path() / "peers.dat", Framed(body));
        const auto stats = test_alloc::Measure([&] {
            auto loaded = LoadAddrman(netgroup, args);
            EXPECT_FALSE(loaded);
            EXPECT_NE(ResultErrorString(loaded).original.find("AutoFile::read: end of file"), std::string::npos);
        });
        // The manager's own tables are the largest block it may take.
        EXPECT_LT(stats.largest, size_t{1} << 20);
    }
}

TEST_F(AddrFileAlloc, AnchorsAnnouncingManyRecords)
{
    const fs::path anchors = dir.path() / "anchors.dat";
    AddrFileWrite(anchors, Framed({0xfe, 0x00, 0x00, 0x00, 0x02})); // 33,554,432 records, none there
    const auto stats = test_alloc::Measure([&] { EXPECT_TRUE(ReadAnchors(anchors).empty()); });
    EXPECT_LE(stats.largest, 5'000'000u);
    EXPECT_FALSE(fs::exists(anchors));
}

} // namespace
