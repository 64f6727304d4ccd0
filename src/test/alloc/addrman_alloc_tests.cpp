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

#include <arpa/inet.h>

#include <chrono>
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
    constexpr size_t NEW_COUNT_AT = 34;
    constexpr size_t TRIED_COUNT_AT = 38;
    constexpr size_t BUCKET_COUNT_AT = 42;
    constexpr size_t FIRST_BUCKET_AT = 46;
    const std::vector<uint8_t> empty = EmptyManagerBody();
    ASSERT_EQ(empty.size(), 4174u);
    const auto with = [](std::vector<uint8_t> body, size_t offset, uint32_t value) {
        WriteLE32(body.data() + offset, value);
        return body;
    };
    // Full tables announced and none of their entries there: the file ends at the first.
    std::vector<uint8_t> full_tables{empty.begin(), empty.begin() + FIRST_BUCKET_AT};
    full_tables = with(with(full_tables, NEW_COUNT_AT, 1024 * 64), TRIED_COUNT_AT, 256 * 64);
    struct Row {
        const char* name;
        std::vector<uint8_t> file;
    };
    const std::vector<uint8_t> magic(Params().MessageStart().begin(), Params().MessageStart().end());
    std::vector<uint8_t> cut{magic};
    cut.insert(cut.end(), full_tables.begin(), full_tables.end());
    const Row rows[]{
        {"full tables announced, none there", cut},
        {"bucket count decoding to 0x7FFFFFFF", Framed(with(empty, BUCKET_COUNT_AT, 0x7FFFFFFF ^ 0x40000000))},
        {"one bucket announcing 2^31 - 1 indexes", Framed(with(empty, FIRST_BUCKET_AT, 0x7FFFFFFF))},
    };
    // What the empty manager takes (its tables are one block of 640 KiB), and the file's
    // read-ahead block: a hostile short file may cost little beyond them.
    const auto base = test_alloc::Measure([&] { const AddrMan fresh{netgroup, /*deterministic=*/false, /*consistency_check_ratio=*/0}; });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AddrFileWrite(dir.path() / "peers.dat", row.file);
        const auto stats = test_alloc::Measure([&] {
            auto loaded = LoadAddrman(netgroup, args);
            EXPECT_FALSE(loaded);
            EXPECT_NE(ResultErrorString(loaded).original.find("AutoFile::read: end of file"), std::string::npos);
        });
        EXPECT_LT(stats.peak_live, size_t{1} << 20) << "the empty manager: " << base.peak_live;
        // The manager's own tables are the largest block it may take.
        EXPECT_LT(stats.largest, size_t{1} << 20);
    }
}

TEST_F(AddrFileAlloc, LargeValidPeersDatLoadsWhole)
{
    // The maps now grow while loading: a file of thousands of entries, new and tried, still
    // comes back whole.
    AddrMan filled{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now());
    for (uint32_t i = 0; filled.Size() < 6000; ++i) {
        in_addr a{};
        a.s_addr = htonl((uint32_t{60} << 24) + i * 7919);
        const CService s{CNetAddr{a}, 8333};
        in_addr src{};
        src.s_addr = htonl((uint32_t{130} << 24) | ((i % 500) << 8) | 1);
        if (filled.Add({CAddress{s, NODE_NETWORK, now}}, CNetAddr{src}) && i % 5 == 0) filled.Good(s, now);
    }
    ASSERT_GT(filled.Size(std::nullopt, /*in_new=*/false), 500u);
    ASSERT_TRUE(DumpPeerAddresses(args, filled));
    auto loaded = LoadAddrman(netgroup, args);
    ASSERT_TRUE(loaded) << ResultErrorString(loaded).original;
    DataStream before, after;
    before << filled;
    after << **loaded;
    EXPECT_EQ(before.str(), after.str());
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
