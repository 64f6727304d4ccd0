#include <index/blockfilterindex.h>

#include <chain.h>
#include <crypto/common.h>
#include <dbwrapper.h>
#include <flatfile.h>
#include <hash.h>
#include <node/blockstorage.h>
#include <streams.h>
#include <test/index/index_fixture.h>
#include <test/util/file_size_limit.h>
#include <test/util/log_capture.h>
#include <undo.h>
#include <util/strencodings.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using index_test::IndexNode;
using index_test::SyncToEnd;
using index_test::WithExtra;

namespace {

using Access = BlockFilterIndexTestAccess;

fs::path FilterDir() { return gArgs.GetDataDir(true) / "indexes" / "blockfilter" / "basic"; }

/** A database value written as its bytes. */
struct RawValue {
    std::vector<unsigned char> bytes;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(MakeByteSpan(bytes));
    }
};

struct RawHeightKey {
    int height;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        unsigned char buf[5]{'t'};
        WriteBE32(buf + 1, static_cast<uint32_t>(height));
        s.write(MakeByteSpan(buf));
    }
};

/** A height entry as the index stores it. */
void PutHeightEntry(CDBWrapper& db, int height, const uint256& block_hash, const uint256& filter_hash, const uint256& header, FlatFilePos pos)
{
    DataStream v{};
    v << block_hash << filter_hash << header << VARINT_MODE(pos.nFile, VarIntMode::NONNEGATIVE_SIGNED) << VARINT(pos.nPos);
    db.Write(RawHeightKey{height}, RawValue{std::vector<unsigned char>(UCharCast(v.data()), UCharCast(v.data() + v.size()))});
}

/** The filter of a connected block from its data and undo data on disk. */
BlockFilter FilterOf(IndexNode& node, const CBlockIndex* block_index)
{
    CBlock block;
    EXPECT_TRUE(node.Chainman().m_blockman.ReadBlockFromDisk(block, *block_index));
    CBlockUndo undo;
    if (block_index->nHeight > 0) {
        EXPECT_TRUE(node.Chainman().m_blockman.UndoReadFromDisk(undo, *block_index));
    }
    return BlockFilter{BlockFilterType::BASIC, block, undo};
}


struct BlockFilterIndexTest : ::testing::Test {
    ECC_Context ecc;
    IndexNode node;
    test_chain::TestChainBuilder builder{index_test::RegParams()};

    void Mine(int n, const test_chain::BlockOptions& options = {})
    {
        builder.MineEmpty(n, options);
        node.SubmitChain(builder, builder.TipHash());
        node.SyncEvents();
    }
    /** Every block's filter, hash and header on the active chain, as a reader of the
     *  blocks alone computes them. */
    void ExpectChainFilters(BlockFilterIndex& index)
    {
        uint256 prev_header;
        for (int h = 0; h <= node.Tip()->nHeight; ++h) {
            const CBlockIndex* b = node.Cs().m_chain[h];
            const BlockFilter expected = FilterOf(node, b);
            BlockFilter filter;
            ASSERT_TRUE(index.LookupFilter(b, filter)) << b->nHeight;
            EXPECT_EQ(filter.GetEncodedFilter(), expected.GetEncodedFilter()) << b->nHeight;
            uint256 header;
            ASSERT_TRUE(index.LookupFilterHeader(b, header));
            EXPECT_EQ(header, expected.ComputeHeader(prev_header)) << b->nHeight;
            prev_header = header;
        }
    }
};

} // namespace

TEST_F(BlockFilterIndexTest, NewIndexWritesFromTheStartOfTheFirstFile)
{
    node.Start();
    Mine(5);
    BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
    EXPECT_EQ(index.GetName(), "basic block filter index");
    ASSERT_TRUE(index.Init());
    EXPECT_EQ(Access::NextPos(index), FlatFilePos(0, 0));
    SyncToEnd(index);
    ExpectChainFilters(index);

    // The first record: the genesis hash, the filter's length and bytes, at offset 0.
    const CBlockIndex* genesis = node.Cs().m_chain.Genesis();
    const BlockFilter first = FilterOf(node, genesis);
    std::ifstream file{fs::PathToString(FilterDir() / "fltr00000.dat"), std::ios::binary};
    std::vector<unsigned char> head(32 + 1 + first.GetEncodedFilter().size());
    file.read(reinterpret_cast<char*>(head.data()), head.size());
    DataStream expected{};
    expected << genesis->GetBlockHash() << first.GetEncodedFilter();
    EXPECT_EQ(HexStr(head), HexStr(expected));
    uint256 header;
    ASSERT_TRUE(index.LookupFilterHeader(genesis, header));
    std::vector<unsigned char> preimage(64, 0);
    const uint256 filter_hash = first.GetHash();
    std::copy(filter_hash.begin(), filter_hash.end(), preimage.begin());
    EXPECT_EQ(header, Hash(preimage));

    std::vector<uint256> hashes;
    ASSERT_TRUE(index.LookupFilterHashRange(0, node.Tip(), hashes));
    ASSERT_EQ(hashes.size(), 6u);
    EXPECT_EQ(hashes[0], filter_hash);
    std::vector<BlockFilter> filters;
    ASSERT_TRUE(index.LookupFilterRange(3, node.Tip()->GetAncestor(3), filters));
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0].GetBlockHash(), node.Tip()->GetAncestor(3)->GetBlockHash());

    LogCapture log;
    EXPECT_FALSE(index.LookupFilterRange(-1, node.Tip(), filters));
    EXPECT_EQ(log.Matching("LookupRange: start height (-1) is negative\n").size(), 1u);
    EXPECT_FALSE(index.LookupFilterHashRange(4, node.Tip()->GetAncestor(3), hashes));
    EXPECT_EQ(log.Matching("LookupRange: start height (4) is greater than stop height (3)\n").size(), 1u);
    EXPECT_EQ(hashes.size(), 6u);
}

TEST_F(BlockFilterIndexTest, RewindKeepsTheOldBranchByHash)
{
    node.Start();
    Mine(110);
    BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
    ASSERT_TRUE(index.Init());
    SyncToEnd(index);
    const CBlockIndex* old_tip = node.Tip();
    const CBlockIndex* fork = old_tip->GetAncestor(100);
    uint256 fork_header;
    ASSERT_TRUE(index.LookupFilterHeader(fork, fork_header));

    // A branch from 100 that overtakes: the index rewinds 110 -> 100, then appends it.
    builder.BuildOn(fork->GetBlockHash());
    Mine(11, WithExtra(0x03));
    ASSERT_EQ(node.Tip()->nHeight, 111);
    ExpectChainFilters(index);
    // The rewound blocks answer from their hash entries, also as a range.
    for (const CBlockIndex* b = old_tip; b != fork; b = b->pprev) {
        BlockFilter filter;
        ASSERT_TRUE(index.LookupFilter(b, filter)) << b->nHeight;
        EXPECT_EQ(filter.GetEncodedFilter(), FilterOf(node, b).GetEncodedFilter());
    }
    std::vector<BlockFilter> filters;
    ASSERT_TRUE(index.LookupFilterRange(99, old_tip, filters));
    ASSERT_EQ(filters.size(), 12u);
    for (size_t i = 0; i < filters.size(); ++i) {
        EXPECT_EQ(filters[i].GetBlockHash(), old_tip->GetAncestor(99 + i)->GetBlockHash());
    }
    uint256 header;
    ASSERT_TRUE(index.LookupFilterHeader(node.Tip()->GetAncestor(101), header));
    EXPECT_EQ(header, FilterOf(node, node.Tip()->GetAncestor(101)).ComputeHeader(fork_header));
}

TEST_F(BlockFilterIndexTest, RecordsThatPassSixteenMebibytesStartTheNextFile)
{
    node.Start();
    Mine(2);
    struct Row {
        const char* name;
        int slack; //!< bytes left in file 0 after the first record
        FlatFilePos second;
    };
    // The first record ends exactly at the limit, or leaves one byte the second cannot use.
    const Row rows[] = {{"exact end", 0, {1, 0}}, {"one byte left", 1, {1, 0}}};
    for (const Row& row : rows) {
        fs::remove_all(FilterDir());
        BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20, false, /*f_wipe=*/true};
        ASSERT_TRUE(index.Init());
        const CBlockIndex* b0 = node.Cs().m_chain.Genesis();
        DataStream record{};
        record << b0->GetBlockHash() << FilterOf(node, b0).GetEncodedFilter();
        const uint32_t start = 0x1000000 - record.size() - row.slack;
        Access::NextPos(index) = FlatFilePos{0, start};
        SyncToEnd(index);
        BlockFilter filter;
        ASSERT_TRUE(index.LookupFilter(b0, filter)) << row.name;
        // The second record went to the next file; the first file was cut to its records.
        EXPECT_EQ(fs::file_size(FilterDir() / "fltr00000.dat"), 0x1000000u - row.slack) << row.name;
        EXPECT_TRUE(fs::exists(FilterDir() / "fltr00001.dat")) << row.name;
        ExpectChainFilters(index);
    }
}

TEST_F(BlockFilterIndexTest, HeaderCacheHoldsCheckpointsOnly)
{
    node.Start();
    BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
    ASSERT_TRUE(index.Init());
    SyncToEnd(index);
    // Entries at heights the chain does not reach, through stand-in block entries.
    struct Stand {
        int height;
        uint256 hash;
        CBlockIndex entry;
    };
    std::vector<Stand> stands(4);
    const int heights[] = {1000, 999, 2000, 0};
    for (size_t i = 0; i < stands.size(); ++i) {
        stands[i].height = heights[i];
        stands[i].hash = uint256{static_cast<uint8_t>(i + 1)};
        stands[i].entry.nHeight = heights[i];
        stands[i].entry.phashBlock = &stands[i].hash;
        if (heights[i] > 0) {
            PutHeightEntry(Access::DB(index), heights[i], stands[i].hash, uint256::ONE, uint256{static_cast<uint8_t>(0x40 + i)}, {0, 0});
        }
    }
    stands[3].entry.phashBlock = node.Cs().m_chain.Genesis()->phashBlock;
    uint256 header;
    ASSERT_TRUE(index.LookupFilterHeader(&stands[3].entry, header));
    EXPECT_TRUE(Access::Cached(index, node.Cs().m_chain.Genesis()->GetBlockHash()));
    ASSERT_TRUE(index.LookupFilterHeader(&stands[0].entry, header));
    EXPECT_EQ(header, uint256{0x40});
    EXPECT_TRUE(Access::Cached(index, stands[0].hash));
    ASSERT_TRUE(index.LookupFilterHeader(&stands[1].entry, header));
    EXPECT_FALSE(Access::Cached(index, stands[1].hash));
    EXPECT_EQ(Access::CacheSize(index), 2u);

    // A full cache answers later checkpoints from the database and takes no more.
    Access::FillCache(index, 2000);
    ASSERT_TRUE(index.LookupFilterHeader(&stands[2].entry, header));
    EXPECT_EQ(header, uint256{0x42});
    EXPECT_FALSE(Access::Cached(index, stands[2].hash));
    EXPECT_EQ(Access::CacheSize(index), 2000u);
}

TEST_F(BlockFilterIndexTest, UnreadableRecordsAndState)
{
    node.Start();
    Mine(3);
    const CBlockIndex* b2 = node.Tip()->GetAncestor(2);
    {
        BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
        ASSERT_TRUE(index.Init());
        SyncToEnd(index);
        // An entry in a file that does not exist.
        LogCapture log;
        BlockFilter filter;
        PutHeightEntry(Access::DB(index), 2, b2->GetBlockHash(), uint256::ONE, uint256::ONE, {99, 0});
        EXPECT_FALSE(index.LookupFilter(b2, filter));
        EXPECT_TRUE(log.Matching("Checksum").empty());
        // A record whose bytes no longer hash to the entry's filter hash.
        PutHeightEntry(Access::DB(index), 2, b2->GetBlockHash(), uint256::ONE, uint256::ONE, {0, 0});
        EXPECT_FALSE(index.LookupFilter(b2, filter));
        EXPECT_EQ(log.Matching("Checksum mismatch in filter decode.\n").size(), 1u);
        index.Stop();
        CDBBatch batch{Access::DB(index)};
        batch.Write(uint8_t{'P'}, RawValue{{0xff}});
        Access::DB(index).WriteBatch(batch);
    }
    LogCapture log;
    BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
    EXPECT_FALSE(index.Init());
    EXPECT_EQ(log.Matching("CustomInit: Cannot read current basic block filter index state; index may be corrupted\n").size(), 1u);
}

TEST_F(BlockFilterIndexTest, OutOfDiskSpaceIsFatalAndWritesNoEntry)
{
    node.Start();
    Mine(2);
    BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
    ASSERT_TRUE(index.Init());
    Access::SetAvailableSpace(index, [](const fs::path&) { return uint64_t{0}; });
    LogCapture log;
    SyncToEnd(index);
    EXPECT_EQ(log.Matching("WriteFilterToDisk: out of disk space\n").size(), 1u);
    EXPECT_EQ(node.m_context.exit_status.load(), 1);
    EXPECT_TRUE(node.m_shutdown);
    const auto messages = node.m_context.warnings->GetMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].original, "Sync: Failed to write block " + node.Cs().m_chain.Genesis()->GetBlockHash().ToString() + " to index database");
    BlockFilter filter;
    EXPECT_FALSE(index.LookupFilter(node.Cs().m_chain.Genesis(), filter));
    EXPECT_EQ(Access::NextPos(index), FlatFilePos(0, 0));
}

TEST_F(BlockFilterIndexTest, Registry)
{
    EXPECT_EQ(GetBlockFilterIndex(BlockFilterType::BASIC), nullptr);
    int calls = 0;
    ForEachBlockFilterIndex([&](BlockFilterIndex&) { ++calls; });
    EXPECT_EQ(calls, 0);
    const auto make_chain = [&] { return node.MakeChain(); };
    EXPECT_TRUE(InitBlockFilterIndex(make_chain, BlockFilterType::BASIC, 1 << 20, true));
    EXPECT_FALSE(InitBlockFilterIndex(make_chain, BlockFilterType::BASIC, 1 << 20, true));
    ASSERT_NE(GetBlockFilterIndex(BlockFilterType::BASIC), nullptr);
    EXPECT_EQ(GetBlockFilterIndex(BlockFilterType::BASIC)->GetFilterType(), BlockFilterType::BASIC);
    ForEachBlockFilterIndex([&](BlockFilterIndex& index) {
        ++calls;
        EXPECT_EQ(index.GetFilterType(), BlockFilterType::BASIC);
    });
    EXPECT_EQ(calls, 1);
    DestroyAllBlockFilterIndexes();
    EXPECT_EQ(GetBlockFilterIndex(BlockFilterType::BASIC), nullptr);
    try {
        BlockFilterIndex bad{node.MakeChain(), static_cast<BlockFilterType>(255), 1 << 20, true};
        ADD_FAILURE() << "no throw";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unknown filter_type");
    }
}

TEST_F(BlockFilterIndexTest, WriteThatFailsAtTheCloseIsFatalAndWritesNoEntry)
{
    node.Start();
    Mine(4);
    // The record goes 4 MiB into the file, past what the databases write, and the child's
    // file-size limit ends inside it: the buffered bytes fail only at the close.
    constexpr uint32_t RECORD_AT{4 << 20};
    const int code = test_util::RunUnderFileSizeLimit(RECORD_AT + 20, [&] {
        BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
        if (!index.Init()) return 10;
        Access::NextPos(index) = FlatFilePos{0, RECORD_AT};
        LogCapture log;
        SyncToEnd(index);
        if (log.Matching("WriteFilterToDisk: Failed to write filter file 0\n").size() != 1) return 11;
        if (node.m_context.exit_status.load() != 1 || !node.m_shutdown) return 12;
        const auto messages = node.m_context.warnings->GetMessages();
        if (messages.size() != 1 || messages[0].original.find("Sync: Failed to write block ") != 0) return 13;
        BlockFilter filter;
        if (index.LookupFilter(node.Cs().m_chain.Genesis(), filter)) return 14;
        if (Access::NextPos(index) != FlatFilePos(0, RECORD_AT)) return 15;
        return 0;
    });
    ASSERT_EQ(code, 0);
    // Without the limit the index starts over from its last commit and catches up.
    BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
    ASSERT_TRUE(index.Init());
    SyncToEnd(index);
    EXPECT_EQ(node.m_context.exit_status.load(), 0);
    ExpectChainFilters(index);
}

// A pruning node whose filter index lags far behind: a manual prune to the tip removes only
// the files wholly below what the index's prune lock still needs, and the index then syncs.
TEST(BlockFilterIndexPruneTest, ManualPruningKeepsWhatTheLaggingIndexNeeds)
{
    // The prune keeps the last MIN_BLOCKS_TO_KEEP blocks whatever the locks say: the tip is
    // far enough above the index for its lock to be what limits the pass.
    constexpr int INDEX_AT{60}, TIP{INDEX_AT + MIN_BLOCKS_TO_KEEP + 12};
    ECC_Context ecc;
    IndexNode node{activation_test::FastManualPruning};
    node.Start();
    test_chain::TestChainBuilder builder{index_test::RegParams()};
    const test_chain::BlockOptions big{activation_test::BulkyCoinbaseBlocks()};
    const auto grow = [&](int to) {
        builder.MineEmpty(to - builder.TipHeight(), big);
        node.SubmitChain(builder, builder.TipHash());
        node.SyncEvents();
        // An index commits only blocks the chainstate has flushed.
        node.Flush();
    };
    grow(INDEX_AT);
    {
        BlockFilterIndex behind{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
        ASSERT_TRUE(behind.Init());
        SyncToEnd(behind);
        behind.Stop();
    }
    grow(TIP);
    {
        // The coins written at the tip: a pass never prunes what a restart from them needs.
        std::lock_guard<RecursiveMutex> lock{cs_main};
        node.Cs().ForceFlushStateToDisk();
    }

    PruneBlockFilesManual(node.Cs(), TIP);
    int first_kept{-1};
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        ASSERT_TRUE(node.Chainman().m_blockman.m_have_pruned);
        for (int h = 1; h <= TIP; ++h) {
            if (node.Cs().m_chain[h]->nStatus & BLOCK_HAVE_DATA) {
                if (first_kept < 0) first_kept = h;
            } else {
                // Nothing missing above a kept block, and nothing the lock names.
                ASSERT_LT(first_kept, 0) << h;
                ASSERT_LT(h, INDEX_AT - 10) << h;
            }
        }
    }
    ASSERT_GT(first_kept, 1); // something went
    ASSERT_LE(first_kept, INDEX_AT - 10);

    BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
    ASSERT_TRUE(index.Init());
    SyncToEnd(index);
    EXPECT_TRUE(index.GetSummary().synced);
    EXPECT_EQ(index.GetSummary().best_block_height, TIP);
    for (int h = INDEX_AT + 1; h <= TIP; ++h) {
        const CBlockIndex* b = node.Cs().m_chain[h];
        BlockFilter filter;
        ASSERT_TRUE(index.LookupFilter(b, filter)) << h;
        if (h <= INDEX_AT + 3 || h % 50 == 0) EXPECT_EQ(filter.GetEncodedFilter(), FilterOf(node, b).GetEncodedFilter()) << h;
    }
    EXPECT_EQ(node.m_context.exit_status.load(), 0);
}
