/*
 * Exercises the block manager's index against a real LevelDB database in a temporary directory. A
 * typical test fills a manager with mined regtest headers, writes its changes, lets it go and
 * loads a new manager from the same directory, so only what reached the disk survives. Directory,
 * chain parameters and notifications outlive the managers of a test, and cs_main is held except
 * around a fork. A manager must be gone before its database is reopened or read raw, since LevelDB
 * locks it. The tests of failing writes run in a child process and report through its exit status.
 */
#include <chain.h>
#include <dbwrapper.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <pow.h>
#include <primitives/block.h>
#include <streams.h>
#include <test/node/storage_fault_util.h>
#include <test/node/storage_test_util.h>
#include <test/util/log_messages.h>
#include <test/util/tempdir.h>
#include <util/signalinterrupt.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <vector>

using storage_test::Raw;
using storage_test::ReadAllRaw;

namespace {
/** Records what the kernel reports. */
class RecordingNotifications : public kernel::Notifications
{
public:
    // Holds the untranslated texts, so that a test can compare a message exactly and still see the
    // load return false.
    std::vector<std::string> fatal;
    void fatalError(const bilingual_str& message) override { fatal.push_back(message.original); }
};

/** A block manager over a fresh block index database in a temporary directory. */
class BlockStorageFixture : public ::testing::Test
{
protected:
    // Members are destroyed in reverse order, so the directory outlasts everything declared below
    // it.
    test_util::TempDir dir;
    // Managers are built from *params, so a test that puts another object here does so while no
    // manager is alive.
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    RecordingNotifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_lock<RecursiveMutex> main_lock{::cs_main};

    fs::path BlocksDir() const { return dir.path() / "blocks"; }
    fs::path IndexDir() const { return dir.path() / "blocks" / "index"; }

    // Opens whatever an earlier manager left in the directory, so a second call acts as a restart.
    // The earlier manager has to be destroyed first, or LevelDB refuses the locked database.
    std::unique_ptr<node::BlockManager> NewManager()
    {
        std::filesystem::create_directories(BlocksDir());
        auto m = std::make_unique<node::BlockManager>(interrupt, node::BlockManager::Options{
                                                                     .chain_params = *params,
                                                                     .blocks_directory = BlocksDir(),
                                                                     .kernel_notifications = notifications,
                                                                 });
        m->m_index_db = std::make_unique<kernel::BlockTreeDB>(DBParams{.path = IndexDir(), .cache_size = 8 << 20});
        return m;
    }

    /** In a child: 40 entries and three changed file records; the index write fails once
     *  make_full has run, keeping both change sets, and succeeds after make_room. */
    bool IndexWriteFailsThenRetries(const std::function<bool()>& make_full, const std::function<bool()>& make_room)
    {
        // A wrong step returns false instead of failing an expectation, because a failure recorded
        // in the child would not reach the parent.
        auto m = NewManager();
        auto chain = Chain(*m, 40);
        m->m_blockfile_info.resize(3);
        // The counts 10, 11 and 12 tell the records apart; after reloading, the callers look for
        // 12 in file 2.
        for (int i = 0; i < 3; ++i) m->m_blockfile_info[i].nBlockCount = 10 + i;
        m->m_dirty_files = {0, 1, 2};
        // These are copies, since a successful write empties both sets and a failed one has to
        // leave them exactly as they were.
        const auto entries_before = m->m_dirty_entries;
        const auto files_before = m->m_dirty_files;
        // The fault is set only now, with the database open and the changes ready, so that the
        // index write is what runs into it.
        if (!make_full()) return false;
        bool threw = false;
        try {
            m->WriteBlockIndexDB();
        } catch (const dbwrapper_error&) {
            threw = true;
        }
        if (!threw || m->m_dirty_entries != entries_before || m->m_dirty_files != files_before) return false;
        if (!make_room()) return false;
        // The retry uses the same manager and the same open database, so it also shows that one
        // failed write does not block later ones.
        return m->WriteBlockIndexDB() && m->m_dirty_entries.empty() && m->m_dirty_files.empty();
    }

    /** A header on prev with a valid regtest proof of work. */
    CBlockHeader Mine(const CBlockIndex* prev, uint32_t time, uint32_t salt = 0)
    {
        // Without prev the header has no parent and lands at height 0. The salt goes into the
        // merkle root, so headers with the same parent and time can differ; salts up to 254 fit
        // its single byte. The nonce search starts from zero, so equal arguments give an equal
        // hash in any manager.
        CBlockHeader h;
        h.nVersion = 4;
        h.hashPrevBlock = prev ? prev->GetBlockHash() : uint256{};
        h.hashMerkleRoot = uint256{static_cast<uint8_t>(salt + 1)};
        h.nTime = time;
        // About half of all hashes meet this target, so the search takes around two tries.
        h.nBits = 0x207fffff;
        while (!CheckProofOfWork(h.GetHash(), h.nBits, params->GetConsensus())) ++h.nNonce;
        return h;
    }

    /** A chain of n headers from genesis; times jump back and forth so nMaxTime matters. */
    std::vector<CBlockIndex*> Chain(node::BlockManager& m, int n, const CBlockIndex* from = nullptr, uint32_t salt = 0)
    {
        // Without from, out[i] has height i. The time offsets for i = 0, 1, 2 are 0, 5000 and 20,
        // so at height 2 nTime is 1700000020 while nMaxTime is still 1700005000.
        std::vector<CBlockIndex*> out;
        CBlockIndex* best = nullptr;
        const CBlockIndex* prev = from;
        for (int i = 0; i < n; ++i) {
            const uint32_t t = 1700000000 + (i % 3 == 1 ? 5000 : i * 10);
            CBlockIndex* e = m.AddToBlockIndex(Mine(prev, t, salt), best);
            out.push_back(e);
            prev = e;
        }
        return out;
    }
};

// VARINT puts seven bits in a byte, high group first, and takes one off each group that another
// follows: 300 is 2 * 128 + 44, which gives 0x80 | (2 - 1) and then 44, the bytes 81 2C.
std::string BsVarInt(uint64_t v)
{
    DataStream s;
    s << VARINT(v);
    return s.str();
}

std::string BsLE32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// The previous hash is read through pprev, so the entry and its parent must still be alive when
// this runs.
std::string BsHeaderBytes(const CBlockIndex& e)
{
    DataStream s;
    s << e.nVersion << (e.pprev ? e.pprev->GetBlockHash() : uint256{}) << e.hashMerkleRoot << e.nTime << e.nBits << e.nNonce;
    return s.str();
}
} // namespace

// The three entries give three shapes of record: data and undo, undo only, and neither. Adding an
// entry already puts it in the dirty set, so fields set before the write are stored without
// marking it again. A changed file record has to be marked by hand.
TEST_F(BlockStorageFixture, RecordsAssembledByHandEqualTheRawRecords)
{
    auto m = NewManager();
    auto chain = Chain(*m, 3);
    chain[0]->nStatus |= BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO_DATA;
    chain[0]->nFile = 2;
    chain[0]->nBlockDataPos = 300;
    chain[0]->nUndoDataPos = 128;
    chain[0]->nTx = 1;
    chain[1]->nStatus |= BLOCK_HAVE_UNDO_DATA;
    chain[1]->nFile = 1;
    chain[1]->nUndoDataPos = 9;
    m->m_blockfile_info.resize(2);
    // 259900 is also the version that opens each entry record, so the bytes 8E ED 3C serve for
    // both below. 16511 is the largest number that fits two varint bytes, FF 7F.
    m->m_blockfile_info[1] = CBlockFileInfo{3, 259900, 16511, 1, 2, 1700000000, 1700000020};
    m->m_dirty_files.insert(1);
    // The file number of this cursor is what the l record stores as the last block file.
    m->m_blockfile_cursors[node::BlockfileType::NORMAL] = node::BlockfileCursor{1, 0};
    ASSERT_TRUE(m->WriteBlockIndexDB());
    EXPECT_TRUE(m->m_dirty_entries.empty());
    EXPECT_TRUE(m->m_dirty_files.empty());
    ASSERT_TRUE(m->m_index_db->WriteFlag("prunedblockfiles", true));
    ASSERT_TRUE(m->m_index_db->WriteReindexing(true));
    // What the records must hold, taken before the manager and its entries go.
    std::vector<std::string> keys, headers;
    std::vector<uint32_t> status;
    for (const CBlockIndex* e : chain) {
        keys.push_back("b" + std::string(reinterpret_cast<const char*>(e->GetBlockHash().begin()), 32));
        headers.push_back(BsHeaderBytes(*e));
        status.push_back(e->nStatus);
    }
    // Closes the database, so that it can be opened for the raw read.
    m.reset();

    const auto raw = ReadAllRaw(IndexDir());
    const std::string version = Raw({0x8e, 0xed, 0x3c});
    // Data and undo: file, data offset 300 (81 2C), undo offset 128 (80 00).
    EXPECT_EQ(raw.at(keys[0]), version + BsVarInt(0) + BsVarInt(status[0]) + BsVarInt(1) + BsVarInt(2) + Raw({0x81, 0x2c}) + Raw({0x80, 0x00}) + headers[0]);
    // Undo only: file and undo offset, no data offset.
    EXPECT_EQ(raw.at(keys[1]), version + BsVarInt(1) + BsVarInt(status[1]) + BsVarInt(0) + BsVarInt(1) + BsVarInt(9) + headers[1]);
    // Neither: no file number.
    EXPECT_EQ(raw.at(keys[2]), version + BsVarInt(2) + BsVarInt(status[2]) + BsVarInt(0) + headers[2]);
    EXPECT_EQ(raw.at("f" + BsLE32(1)), BsVarInt(3) + version + Raw({0xff, 0x7f}) + BsVarInt(1) + BsVarInt(2) + BsVarInt(1700000000) + BsVarInt(1700000020));
    EXPECT_EQ(raw.at("l"), BsLE32(1));
    // The flag's name follows its length in the key: prunedblockfiles has 16 letters, hence 0x10.
    EXPECT_EQ(raw.at("F" + std::string("\x10") + "prunedblockfiles"), "1");
    EXPECT_EQ(raw.at("R"), "1");
    // The total shows that nothing else was written: file 0 was not marked dirty, so it has no
    // record.
    EXPECT_EQ(raw.size(), 3U + 4U); // three entries, f, l, F, R (no key record without obfuscation)
}

// Work, cumulative transaction counts, skip pointers and nMaxTime are not part of an entry record,
// so the load has to derive them from each entry and its ancestors. A fork makes sure that this
// follows the parent link and not just the height.
TEST_F(BlockStorageFixture, ForkedHeaderTreeReloadsWithDerivedFields)
{
    struct Derived {
        arith_uint256 work;
        uint64_t tx_count;
        uint256 skip;
        unsigned int max_time;
        int height;
        uint256 prev;
    };
    std::map<uint256, Derived> before;
    {
        auto m = NewManager();
        auto main_chain = Chain(*m, 30);
        // The fork covers heights 10 to 17 beside the main chain, which makes 38 entries in all.
        auto fork = Chain(*m, 8, main_chain[9], /*salt=*/50);
        // Counts as validation would leave them: the first 20 main blocks and the fork have data.
        for (int i = 0; i < 20; ++i) main_chain[i]->nTx = 1 + i;
        for (auto* e : fork) e->nTx = 2;
        for (auto* e : m->GetAllBlockIndices()) e->m_chain_tx_count = 0;
        // The running sums are 1, 3, 6 and so on, reaching 55 at height 9 and 210 at height 19;
        // the fork therefore starts at 57.
        for (int i = 0; i < 20; ++i) main_chain[i]->m_chain_tx_count = (i ? main_chain[i - 1]->m_chain_tx_count : 0) + main_chain[i]->nTx;
        for (size_t i = 0; i < fork.size(); ++i) fork[i]->m_chain_tx_count = (i ? fork[i - 1] : main_chain[9])->m_chain_tx_count + 2;
        // A block with data above a gap: its count stays unknown.
        main_chain[25]->nTx = 4;
        // Parents and skips are noted as hashes, because the pointers die with this manager and
        // the next one makes its own entries.
        for (auto* e : m->GetAllBlockIndices()) {
            before[e->GetBlockHash()] = Derived{e->nChainWork, e->m_chain_tx_count, e->pskip ? e->pskip->GetBlockHash() : uint256{},
                                                e->nMaxTime, e->nHeight, e->pprev ? e->pprev->GetBlockHash() : uint256{}};
        }
        ASSERT_TRUE(m->WriteBlockIndexDB());
    }
    auto m = NewManager();
    ASSERT_TRUE(m->LoadBlockIndexDB(std::nullopt));
    ASSERT_EQ(m->m_block_index.size(), before.size());
    for (const auto& [hash, d] : before) {
        const CBlockIndex* e = m->LookupBlockIndex(hash);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->nChainWork, d.work);
        EXPECT_EQ(e->m_chain_tx_count, d.tx_count);
        EXPECT_EQ(e->pskip ? e->pskip->GetBlockHash() : uint256{}, d.skip);
        EXPECT_EQ(e->nMaxTime, d.max_time);
        EXPECT_EQ(e->nHeight, d.height);
        EXPECT_EQ(e->pprev ? e->pprev->GetBlockHash() : uint256{}, d.prev);
    }
    // Heights 20 to 24 have no transactions, so their counts are unknown too. Only height 25 has
    // data without a known total below it, and it is filed under its parent at height 24.
    ASSERT_EQ(m->m_awaiting_parent_data.size(), 1U);
    EXPECT_EQ(m->m_awaiting_parent_data.begin()->second->nHeight, 25);
    EXPECT_EQ(m->m_awaiting_parent_data.begin()->first->nHeight, 24);
}

// The steps share one database and run in order, each starting from what the earlier ones left on
// disk. The log capture spans them all, so each check picks out its own message by its text.
TEST_F(BlockStorageFixture, LoadCases)
{
    LogCapture log;
    {
        // Empty database.
        auto m = NewManager();
        ASSERT_TRUE(m->LoadBlockIndexDB(std::nullopt));
        EXPECT_TRUE(m->m_block_index.empty());
        ASSERT_EQ(m->m_blockfile_info.size(), 1U);
        EXPECT_EQ(m->m_blockfile_info[0].nBlockBytes, 0U);
        EXPECT_EQ(m->m_blockfile_cursors[node::BlockfileType::NORMAL]->file_num, 0);
        EXPECT_FALSE(m->m_have_pruned);
        EXPECT_TRUE(m->m_files_indexed);
        EXPECT_EQ(test_util::MessagesFrom(log, "LoadBlockIndexDB: last block file = "), std::vector<std::string>{"LoadBlockIndexDB: last block file = 0\n"});
        // Clearing the flag reports success even though it was not set before.
        EXPECT_TRUE(m->m_index_db->WriteReindexing(false));
    }
    std::vector<uint256> hashes;
    {
        auto m = NewManager();
        auto chain = Chain(*m, 5);
        chain[2]->nStatus |= BLOCK_FAILED_VALID;
        for (auto* e : chain) hashes.push_back(e->GetBlockHash());
        // Heights 0, 1, 2 and 4: 3 is missing.
        ASSERT_TRUE(m->m_index_db->WriteBatchSync({}, 0, {chain[0], chain[1], chain[2], chain[4]}));
    }
    {
        auto m = NewManager();
        EXPECT_FALSE(m->LoadBlockIndexDB(std::nullopt));
        // In height order 2 is followed by 4, so the load stops and names 3.
        EXPECT_EQ(test_util::MessagesFrom(log, "LoadBlockIndex: block index is non-contiguous"),
                  std::vector<std::string>{"LoadBlockIndex: block index is non-contiguous, index of height 3 missing\n"});
    }
    {
        // With height 3 back, the entry above the failed one gains FAILED_PARENT and is dirty.
        auto m = NewManager();
        // The same arguments mine the same headers, so chain[3] fits the hole left above. The
        // failed mark on height 2 is already on disk from that earlier batch.
        auto chain = Chain(*m, 5);
        chain[2]->nStatus |= BLOCK_FAILED_VALID;
        m->m_dirty_entries.clear();
        ASSERT_TRUE(m->m_index_db->WriteBatchSync({}, 0, {chain[3]}));
    }
    {
        auto m = NewManager();
        ASSERT_TRUE(m->LoadBlockIndexDB(std::nullopt));
        const CBlockIndex* e3 = m->LookupBlockIndex(hashes[3]);
        ASSERT_NE(e3, nullptr);
        // The mark passes from parent to child in height order: 3 takes it from 2, and 4 from 3,
        // while height 1 lies below the failed block and stays clear. Marking the entry dirty lets
        // the next index write store the new status.
        EXPECT_TRUE(e3->nStatus & BLOCK_FAILED_PARENT);
        EXPECT_TRUE(m->m_dirty_entries.count(const_cast<CBlockIndex*>(e3)));
        EXPECT_TRUE(m->LookupBlockIndex(hashes[4])->nStatus & BLOCK_FAILED_PARENT);
        EXPECT_FALSE(m->LookupBlockIndex(hashes[1])->nStatus & BLOCK_FAILED_PARENT);
    }
    {
        // A base hash without assumeutxo data is a fatal error; one whose block is not filed fails the load.
        auto m = NewManager();
        EXPECT_FALSE(m->LoadBlockIndex(uint256{5}));
        // The notifications outlive the managers, so a size of one also shows that no earlier step
        // reported a fatal error.
        ASSERT_EQ(notifications.fatal.size(), 1U);
        EXPECT_EQ(notifications.fatal[0], "Assumeutxo data not found for the given blockhash '" + uint256{5}.ToString() + "'.");
        // A regtest row's base block, never filed here.
        const uint256 row_base{params->Snapshots().at(0).block_hash};
        EXPECT_FALSE(m->LoadBlockIndex(row_base));
        EXPECT_EQ(test_util::MessagesFrom(log, "LoadBlockIndex: snapshot base block"),
                  std::vector<std::string>{"LoadBlockIndex: snapshot base block " + row_base.ToString() + " is not in the block index\n"});
    }
    {
        // A block file referenced by an entry must open.
        auto m = NewManager();
        // This mines the header of hashes[0] once more, so writing it replaces that record with
        // one that claims data in file 0.
        auto chain = Chain(*m, 1);
        chain[0]->nStatus |= BLOCK_HAVE_DATA;
        chain[0]->nFile = 0;
        ASSERT_TRUE(m->WriteBlockIndexDB());
    }
    {
        auto m = NewManager();
        EXPECT_FALSE(m->LoadBlockIndexDB(std::nullopt));
        EXPECT_FALSE(test_util::MessagesFrom(log, "Unable to open file").empty());
        // One byte is enough, as the load needs the file to open but does not read a block from
        // it.
        std::ofstream(BlocksDir() / "blk00000.dat") << "x";
    }
    {
        auto m = NewManager();
        EXPECT_TRUE(m->LoadBlockIndexDB(std::nullopt));
        EXPECT_TRUE(m->m_have_pruned == false);
        // This manager has finished loading, so both flags first show in the next one.
        EXPECT_TRUE(m->m_index_db->WriteFlag("prunedblockfiles", true));
        EXPECT_TRUE(m->m_index_db->WriteReindexing(true));
    }
    {
        auto m = NewManager();
        EXPECT_TRUE(m->LoadBlockIndexDB(std::nullopt));
        EXPECT_TRUE(m->m_have_pruned);
        // A stored reindexing flag means that indexing the files was not finished, which is why
        // this is false.
        EXPECT_FALSE(m->m_files_indexed);
        EXPECT_EQ(test_util::MessagesFrom(log, "LoadBlockIndexDB(): Block files have previously been pruned").size(), 1U);
    }
}

// A file-info record that no longer decodes fails the load instead of reading as an empty file,
// which pruning would delete and placement overwrite.
TEST_F(BlockStorageFixture, UndecodableFileInfoFailsTheLoad)
{
    {
        auto m = NewManager();
        m->m_blockfile_info.resize(2);
        m->m_blockfile_info[1].nBlockBytes = 5000;
        m->m_dirty_files = {0, 1};
        m->m_blockfile_cursors[node::BlockfileType::NORMAL] = node::BlockfileCursor{1, 0};
        ASSERT_TRUE(m->WriteBlockIndexDB());
    }
    std::ofstream(BlocksDir() / "blk00001.dat") << std::string(5000, 'b');
    // 0x80 promises a further varint byte that does not come, so even the first field of the
    // record cannot be read.
    storage_test::WriteRaw(IndexDir(), {{"f" + BsLE32(1), Raw({0x80})}});
    LogCapture log;
    auto m = NewManager();
    EXPECT_FALSE(m->LoadBlockIndexDB(std::nullopt));
    EXPECT_EQ(test_util::MessagesFrom(log, "LoadBlockIndexDB: failed to read block file info"),
              std::vector<std::string>{"LoadBlockIndexDB: failed to read block file info 1\n"});
    EXPECT_EQ(std::filesystem::file_size(BlocksDir() / "blk00001.dat"), 5000U);
    // A failed load leaves the database open, so the manager has to go before the raw write.
    m.reset();
    // A missing record is no error: the default stands.
    storage_test::WriteRaw(IndexDir(), {{"f" + BsLE32(1), std::nullopt}});
    auto again = NewManager();
    ASSERT_TRUE(again->LoadBlockIndexDB(std::nullopt));
    // The stored last file number is still 1, so there are two records, the second one a default.
    EXPECT_EQ(again->m_blockfile_info.size(), 2U);
}

/** Regtest with one snapshot row of the test's own. */
class BsSnapshotParams : public CChainParams
{
public:
    // The snapshot list is a protected member, so replacing it takes a subclass; the rows of the
    // base are dropped.
    BsSnapshotParams(const CChainParams& base, const AssumeutxoData& row) : CChainParams(base) { snapshots = {row}; }
};

TEST_F(BlockStorageFixture, CursorsFollowTheSnapshotHeight)
{
    uint256 base_hash;
    {
        auto m = NewManager();
        auto chain = Chain(*m, 21);
        base_hash = chain[10]->GetBlockHash();
        // The first file ends below the base's height, the second above it.
        m->m_blockfile_info.resize(2);
        // With the snapshot base at height 10, a last height of 5 makes file 0 a normal one and 15
        // makes file 1 an assumed one.
        m->m_blockfile_info[0].nLastHeight = 5;
        m->m_blockfile_info[1].nLastHeight = 15;
        m->m_dirty_files = {0, 1};
        m->m_blockfile_cursors[node::BlockfileType::NORMAL] = node::BlockfileCursor{1, 0};
        ASSERT_TRUE(m->WriteBlockIndexDB());
    }
    {
        // Without a snapshot both files are normal ones: the cursor is on the last.
        auto m = NewManager();
        ASSERT_TRUE(m->LoadBlockIndexDB(std::nullopt));
        EXPECT_EQ(m->m_blockfile_cursors[node::BlockfileType::NORMAL]->file_num, 1);
        EXPECT_FALSE(m->m_blockfile_cursors[node::BlockfileType::ASSUMED].has_value());
    }
    // The new object is built from the old one before the assignment destroys that, and both
    // earlier managers are already gone.
    params = std::make_unique<BsSnapshotParams>(*params, AssumeutxoData{10, uint256{7}, 11, base_hash});
    auto m = NewManager();
    ASSERT_TRUE(m->LoadBlockIndexDB(base_hash));
    EXPECT_EQ(m->m_snapshot_height, 10);
    // The entries on disk carry no transaction counts, so the 11 can only come from the snapshot
    // row.
    EXPECT_EQ(m->LookupBlockIndex(base_hash)->m_chain_tx_count, 11U);
    ASSERT_TRUE(m->m_blockfile_cursors[node::BlockfileType::NORMAL].has_value());
    ASSERT_TRUE(m->m_blockfile_cursors[node::BlockfileType::ASSUMED].has_value());
    EXPECT_EQ(m->m_blockfile_cursors[node::BlockfileType::NORMAL]->file_num, 0);
    EXPECT_EQ(m->m_blockfile_cursors[node::BlockfileType::ASSUMED]->file_num, 1);
}

TEST_F(BlockStorageFixture, AddLookupAndQueries)
{
    auto m = NewManager();
    CBlockIndex* best = nullptr;
    const CBlockHeader g = Mine(nullptr, 1700000000);
    CBlockIndex* e0 = m->AddToBlockIndex(g, best);
    EXPECT_EQ(best, e0);
    EXPECT_EQ(e0->nHeight, 0);
    EXPECT_EQ(e0->nChainWork, GetBlockProof(*e0));
    EXPECT_EQ(e0->nStatus & BLOCK_VALID_MASK, BLOCK_VALID_TREE);
    // Emptied so that adding the same header again would show if it marked the entry as changed.
    m->m_dirty_entries.clear();
    EXPECT_EQ(m->AddToBlockIndex(g, best), e0);
    EXPECT_TRUE(m->m_dirty_entries.empty());
    // A sibling of equal work does not replace the best header.
    CBlockIndex* other = m->AddToBlockIndex(Mine(nullptr, 1700000001, 7), best);
    EXPECT_EQ(other->nChainWork, e0->nChainWork);
    EXPECT_EQ(best, e0);
    // The null hash stands for having no parent, so it gets no entry.
    EXPECT_EQ(m->EmplaceBlockIndex(uint256{}), nullptr);
    EXPECT_EQ(m->LookupBlockIndex(g.GetHash()), e0);

    auto chain = Chain(*m, 6, e0);
    CCheckpointData none;
    EXPECT_EQ(m->GetLastCheckpoint(none), nullptr);
    // Here chain[i] has height i + 1, because the chain starts above e0. Height 9 names a block
    // that is not in the index, so the highest known checkpoint is the one at height 3, chain[2].
    CCheckpointData cps{{{1, chain[0]->GetBlockHash()}, {3, chain[2]->GetBlockHash()}, {9, uint256{9}}}};
    EXPECT_EQ(m->GetLastCheckpoint(cps), chain[2]);

    for (auto* e : chain) e->nStatus |= BLOCK_HAVE_DATA;
    // This hole ends the run of blocks with data: walking down from chain[5], chain[2] is the last
    // one reached.
    chain[1]->nStatus &= ~BLOCK_HAVE_DATA;
    EXPECT_EQ(&m->GetFirstBlock(*chain[5], BLOCK_HAVE_DATA), chain[2]);
    EXPECT_EQ(&m->GetFirstBlock(*chain[2], BLOCK_HAVE_DATA), chain[2]);
    EXPECT_TRUE(m->CheckBlockDataAvailability(*chain[5], *chain[3]));
    // chain[0] has data itself, but the range down to it crosses chain[1], which has none.
    EXPECT_FALSE(m->CheckBlockDataAvailability(*chain[5], *chain[0]));
    EXPECT_TRUE(m->CheckBlockDataAvailability(*chain[4], *chain[4]));
    EXPECT_FALSE(m->CheckBlockDataAvailability(*chain[1], *chain[1]));

    std::ostringstream text;
    text << node::BlockfileType::NORMAL << "/" << node::BlockfileType::ASSUMED << "/" << node::BlockfileCursor{3, 7};
    EXPECT_EQ(text.str(), "normal/assumed/BlockfileCursor(file_num=3, undo_height=7)");
    std::ostringstream bad;
    bad << static_cast<node::BlockfileType>(5);
    // A value outside the enum fails the stream and prints nothing.
    EXPECT_TRUE(bad.fail());
    EXPECT_TRUE(bad.str().empty());
}

// The run of blk files counts from 0 and ends at the missing 00002, so 00003 is removed, and the
// rev file goes although its number lies within the run. Names of another form stay. xor.dat is
// not written by the test but comes from setting up the manager.
TEST_F(BlockStorageFixture, CleanupKeepsContiguousBlockFiles)
{
    auto m = NewManager();
    for (const char* name : {"blk00000.dat", "blk00001.dat", "blk00003.dat", "rev00000.dat", "notes.txt"}) {
        std::ofstream(BlocksDir() / name) << "x";
    }
    LogCapture log;
    m->CleanupBlockRevFiles();
    std::set<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(BlocksDir())) {
        if (e.is_regular_file()) left.insert(e.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"blk00000.dat", "blk00001.dat", "notes.txt", "xor.dat"}));
    // One message covers the whole cleanup, although two files are removed.
    EXPECT_EQ(test_util::MessagesFrom(log, "Removing unusable").size(), 1U);
}

// A failed index write puts both change sets back, so that the next flush still writes them.
TEST_F(BlockStorageFixture, FailedIndexWriteRestoresTheChangeSets)
{
    // A forked child has another thread id: it cannot inherit the fixture's hold of cs_main.
    main_lock.unlock();
    const int status = storage_test::RunInChild([&]() -> bool {
        std::lock_guard<RecursiveMutex> lock(::cs_main);
        // The limit is measured once the database is open. It leaves the log 1000 bytes to grow,
        // while each of the 40 entries needs at least 113 bytes, a 33-byte key and an 80-byte
        // header, so over 4500 in all.
        return IndexWriteFailsThenRetries(
            [&] { return storage_test::LimitFileSize(storage_test::LogFileBytes(IndexDir()) + 1000); },
            [] { return storage_test::LiftFileSizeLimit(); });
    });
    main_lock.lock();
    // The exit status means something only if the child ended by exiting and not by a signal, so
    // this is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // Reopened: all 40 entries and the file statistics, or a database LevelDB refuses.
    try {
        // The failed attempt may have left part of a record in the log ahead of the retried one.
        // LevelDB may then refuse to open, but a load that succeeds with entries missing is not
        // accepted.
        auto m = NewManager();
        ASSERT_TRUE(m->LoadBlockIndexDB(std::nullopt));
        EXPECT_EQ(m->m_block_index.size(), 40U);
        ASSERT_EQ(m->m_blockfile_info.size(), 3U);
        EXPECT_EQ(m->m_blockfile_info[2].nBlockCount, 12U);
    } catch (const dbwrapper_error& e) {
        EXPECT_NE(std::string(e.what()).find("Corruption"), std::string::npos) << e.what();
    }
}

TEST_F(BlockStorageFixture, FullVolumeIndexWriteRestoresTheChangeSets)
{
    if (geteuid() != 0) GTEST_SKIP() << "a private tmpfs needs root";
    main_lock.unlock();
    // The volume lives only in the child's mount namespace, so the reopening happens there.
    const int status = storage_test::RunInChild([&]() -> bool {
        std::lock_guard<RecursiveMutex> lock(::cs_main);
        std::filesystem::create_directories(BlocksDir());
        // The volume of 1 MiB is mounted before a manager exists, so the database is created on it
        // and the filler can use up the remaining room.
        if (!storage_test::MountPrivateTmpfs(BlocksDir(), 1 << 20)) return false;
        const fs::path filler = BlocksDir() / "filler";
        // Removing the filler returns true only if it was there, so the second callback also
        // confirms what it frees.
        if (!IndexWriteFailsThenRetries([&] { return storage_test::FillVolume(filler, 0); },
                                        [&] { return std::filesystem::remove(filler); })) {
            return false;
        }
        // The helper's manager is gone by now, so the database can be opened again. Unlike in the
        // test with the file size limit, corruption is not accepted here: the load has to bring
        // back all 40 entries and the file counts.
        auto reopened = NewManager();
        return reopened->LoadBlockIndexDB(std::nullopt) && reopened->m_block_index.size() == 40 &&
               reopened->m_blockfile_info.size() == 3 && reopened->m_blockfile_info[2].nBlockCount == 12;
    });
    main_lock.lock();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
