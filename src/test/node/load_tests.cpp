#include <test/node/activation_fixture.h>
#include <test/node/blockfile_fixture.h>

#include <kernel/coinstats.h>
#include <pow.h>
#include <streams.h>
#include <test/node/storage_test_util.h>
#include <test/node/util/built_once.h>
#include <test/util/log_capture.h>
#include <txdb.h>
#include <util/signalinterrupt.h>

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <cstdlib>
#include <functional>
#include <map>

using activation_test::TestNode;
using blockfile_test::FlipByte;
using test_chain::TestChainBuilder;

namespace {

/**
 * The reference chain of 125 blocks (spends from 101 on, so blocks carry undo data) and a
 * fork from height 115, 12 blocks long, that wins. Mined once a build (BuiltOnce).
 */
struct LoadChains {
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    std::vector<std::shared_ptr<const CBlock>> main_chain;
    std::vector<std::shared_ptr<const CBlock>> fork;
    uint256 main_model_hash;
    uint256 fork_model_hash;

    LoadChains()
    {
        AutoFile f{fsbridge::fopen(test_chain::BuiltOnce("load_chains", [this](AutoFile& out) {
                                       Mine();
                                       test_chain::WriteBlocks(out, main_chain);
                                       test_chain::WriteBlocks(out, fork);
                                       out << main_model_hash << fork_model_hash;
                                   }),
                                   "rb")};
        main_chain = test_chain::ReadBlocks(f);
        fork = test_chain::ReadBlocks(f);
        f >> main_model_hash >> fork_model_hash;
    }
    void Mine()
    {
        ECC_Context ecc;
        TestChainBuilder builder{*params};
        test_chain::MineReferenceChain(builder, 125);
        main_chain = builder.ChainTo(builder.TipHash());
        main_model_hash = builder.ModelHash();
        builder.BuildOn(main_chain[114]->GetHash());
        for (int i = 0; i < 12; ++i) fork.push_back(builder.Mine());
        fork_model_hash = builder.ModelHash();
    }
    /** The winning chain from height 1. */
    std::vector<std::shared_ptr<const CBlock>> Winning() const
    {
        std::vector<std::shared_ptr<const CBlock>> out(main_chain.begin(), main_chain.begin() + 115);
        out.insert(out.end(), fork.begin(), fork.end());
        return out;
    }
};

const LoadChains& SharedLoadChains()
{
    static const LoadChains chains;
    return chains;
}

/** What each start-up step of loading answered. */
struct LoadOutcome {
    bool index{false};
    bool genesis{false};
    bool replay{false};
    bool tip{false};
    bool redownload{true};
};

/** The start-up sequence over what the node's directory holds. */
LoadOutcome LoadFromDisk(TestNode& node)
{
    LoadOutcome out;
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        out.index = node.m_chainman->LoadBlockIndex();
    }
    out.genesis = !node.m_chainman->m_blockman.m_files_indexed || node.m_cs->LoadGenesisBlock();
    out.replay = node.m_cs->ReplayBlocks();
    std::lock_guard<RecursiveMutex> lock{cs_main};
    out.tip = node.m_cs->CoinsTip().GetBestBlock().IsNull() || node.m_cs->LoadChainTip();
    out.redownload = node.m_cs->NeedsRedownload();
    return out;
}

VerifyDBResult Verify(TestNode& node, int level, int depth)
{
    std::lock_guard<RecursiveMutex> lock{cs_main};
    CVerifyDB verifier{node.m_log};
    return verifier.VerifyDB(*node.m_cs, node.m_chainman->GetConsensus(), node.m_cs->CoinsDB(), level, depth);
}

uint256 StoredBestBlock(TestNode& node)
{
    std::lock_guard<RecursiveMutex> lock{cs_main};
    return node.m_cs->CoinsDB().GetBestBlock();
}

uint256 StoredCoinsHash(TestNode& node)
{
    std::lock_guard<RecursiveMutex> lock{cs_main};
    return test_chain::CoinsSetHash(test_chain::ReadAllCoins(node.m_cs->CoinsDB()));
}

/** A node over `datadir` that was given `blocks` and shut down with everything flushed. */
void RunAndShutDown(const fs::path& datadir, const std::vector<std::shared_ptr<const CBlock>>& blocks, uint256* coins_out = nullptr)
{
    TestNode node{*SharedLoadChains().params, 0, {}, &datadir};
    node.Start();
    for (const auto& b : blocks) ASSERT_TRUE(node.Submit(b));
    const uint256 coins = node.FlushedCoins();
    if (coins_out) *coins_out = coins;
}

class LoadChainTest : public ::testing::Test
{
protected:
    const LoadChains& m_chains{SharedLoadChains()};
    ECC_Context m_ecc;
    test_util::TempDir m_dir;
};

} // namespace

// A node that saw a reorganisation, shut down and reopened through the loading steps, has
// the same tip and coins, derives its candidates and best header again, and passes the
// deepest verification over its whole chain.
TEST_F(LoadChainTest, RestartReopensTheSameChainAndCoins)
{
    std::vector<std::shared_ptr<const CBlock>> all = m_chains.main_chain;
    all.insert(all.end(), m_chains.fork.begin(), m_chains.fork.end());
    uint256 coins;
    RunAndShutDown(m_dir.path(), all, &coins);
    ASSERT_EQ(coins, m_chains.fork_model_hash);

    LogCapture log;
    TestNode node{*m_chains.params, 0, {}, &m_dir.path()};
    const LoadOutcome loaded = LoadFromDisk(node);
    EXPECT_TRUE(loaded.index);
    EXPECT_TRUE(loaded.genesis);
    EXPECT_TRUE(loaded.replay);
    EXPECT_TRUE(loaded.tip);
    EXPECT_FALSE(loaded.redownload);

    CBlockIndex* tip = node.Tip();
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->GetBlockHash(), m_chains.fork.back()->GetHash());
    EXPECT_EQ(tip->nHeight, 127);
    EXPECT_EQ(StoredCoinsHash(node), coins);
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        EXPECT_EQ(node.m_chainman->m_best_header, tip);
        EXPECT_EQ(node.m_chainman->m_most_work_invalid, nullptr);
        // The abandoned branch has less work than the tip: only the tip is left.
        EXPECT_EQ(node.m_cs->setBlockIndexCandidates.size(), 1u);
        EXPECT_EQ(*node.m_cs->setBlockIndexCandidates.begin(), tip);
        // Once loaded, loading the tip again says nothing.
        EXPECT_TRUE(node.m_cs->LoadChainTip());
    }
    EXPECT_EQ(log.Matching("Loaded best chain: hashBestChain=" + tip->GetBlockHash().ToString() + " height=127 ").size(), 1u);

    EXPECT_EQ(Verify(node, 4, 0), VerifyDBResult::VERIFY_OK);
    EXPECT_EQ(log.Matching("Verifying last 127 blocks at level 4").size(), 1u);
    EXPECT_EQ(log.Matching("Verification: No coin database inconsistencies in last 127 blocks").size(), 1u);
    // Verification works on a scratch cache: the database is untouched.
    EXPECT_EQ(StoredCoinsHash(node), coins);
}

namespace {

/** A head-blocks record written straight into a closed coins database, without best block. */
void WriteHeads(const fs::path& datadir, const std::vector<uint256>& heads)
{
    CDBWrapper db{DBParams{.path = datadir / "chainstate", .cache_size = 1 << 20, .obfuscate = true}};
    CDBBatch batch{db};
    batch.Erase(uint8_t{'B'});
    batch.Write(uint8_t{'H'}, heads);
    ASSERT_TRUE(db.WriteBatch(batch, true));
}

struct ReplayRow {
    const char* name;
    //! Makes the record from the two tips of the stored chain.
    std::function<std::vector<uint256>(const uint256& main_tip, const uint256& fork_tip)> heads;
    //! Remove the coins so that the replay starts from nothing.
    bool empty_coins;
    bool ok;
    const char* line;
    //! With ok: the fork's coins, else the main chain's.
    bool fork_coins;
};

} // namespace

// A cut-off flush leaves the record [new, old]: the replay rolls the old branch back and
// the new one forward to the coins of a clean run; a record it cannot follow stops the start.
TEST_F(LoadChainTest, ReplayFollowsTheHeadBlocksRecord)
{
    const uint256 unknown = uint256::ONE;
    const std::vector<ReplayRow> rows{
        {"one hash", [](const uint256&, const uint256& f) { return std::vector<uint256>{f}; }, false, false,
         "ReplayBlocks(): unknown inconsistent state", false},
        {"three hashes", [](const uint256& m, const uint256& f) { return std::vector<uint256>{f, m, m}; }, false, false,
         "ReplayBlocks(): unknown inconsistent state", false},
        {"unknown new head", [&](const uint256& m, const uint256&) { return std::vector<uint256>{unknown, m}; }, false, false,
         "ReplayBlocks(): reorganization to unknown block requested", false},
        {"unknown old head", [&](const uint256&, const uint256& f) { return std::vector<uint256>{f, unknown}; }, false, false,
         "ReplayBlocks(): reorganization from unknown block requested", false},
        {"across the fork", [](const uint256& m, const uint256& f) { return std::vector<uint256>{f, m}; }, false, true,
         "Rolling back ", true},
        {"zero old head", [](const uint256& m, const uint256&) { return std::vector<uint256>{m, uint256{}}; }, true, true,
         "Rolling forward ", false},
    };
    // The fork is connected, its blocks and undo data stored, but the coins database
    // still stands at the main chain's tip. Every row starts from a copy of that.
    const fs::path stored = m_dir.path() / "stored";
    {
        TestNode node{*m_chains.params, 0, {}, &stored};
        node.Start();
        for (const auto& b : m_chains.main_chain) ASSERT_TRUE(node.Submit(b));
        node.FlushedCoins();
        for (const auto& b : m_chains.fork) ASSERT_TRUE(node.Submit(b));
        std::lock_guard<RecursiveMutex> lock{cs_main};
        ASSERT_EQ(node.m_cs->CoinsDB().GetBestBlock(), m_chains.main_chain.back()->GetHash());
        ASSERT_TRUE(node.m_chainman->m_blockman.FlushChainstateBlockFile(node.m_cs->m_chain.Height()));
        ASSERT_TRUE(node.m_chainman->m_blockman.WriteBlockIndexDB());
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test_util::TempDir dir;
        std::filesystem::copy(stored, dir.path(), std::filesystem::copy_options::recursive);
        if (row.empty_coins) {
            // A new, empty coins database.
            std::filesystem::remove_all(dir.path() / "chainstate");
            TestNode fresh_coins{*m_chains.params, 0, {}, &dir.path()};
        }
        WriteHeads(dir.path(), row.heads(m_chains.main_chain.back()->GetHash(), m_chains.fork.back()->GetHash()));

        LogCapture log;
        TestNode node{*m_chains.params, 0, {}, &dir.path()};
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            ASSERT_TRUE(node.m_chainman->LoadBlockIndex());
        }
        EXPECT_EQ(node.m_cs->ReplayBlocks(), row.ok);
        EXPECT_FALSE(log.Matching(row.line).empty());
        if (!row.ok) {
            // Nothing written: the record is still there for a later attempt.
            std::lock_guard<RecursiveMutex> lock{cs_main};
            EXPECT_FALSE(node.m_cs->CoinsDB().GetHeadBlocks().empty());
            continue;
        }
        const uint256 want_tip = row.fork_coins ? m_chains.fork.back()->GetHash() : m_chains.main_chain.back()->GetHash();
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            EXPECT_TRUE(node.m_cs->CoinsDB().GetHeadBlocks().empty());
            EXPECT_EQ(node.m_cs->CoinsDB().GetBestBlock(), want_tip);
            ASSERT_TRUE(node.m_cs->LoadChainTip());
        }
        EXPECT_EQ(StoredCoinsHash(node), row.fork_coins ? m_chains.fork_model_hash : m_chains.main_model_hash);
        const size_t forward = row.fork_coins ? 12 : 125;
        if (row.fork_coins) {
            // Down to the fork point, not below it; then up from its child.
            EXPECT_EQ(log.Matching("Rolling back ").size(), 10u);
            EXPECT_TRUE(log.Matching(" (115)").empty());
        } else {
            EXPECT_TRUE(log.Matching("Rolling back ").empty());
        }
        EXPECT_EQ(log.Matching("Rolling forward ").size(), forward);
        // The title at 0, the share of the blocks rolled forward after each one (rounded
        // down: above 0 from the first across the fork), then the closing report.
        const std::vector<std::pair<std::string, int>> progress = node.m_log.TakeProgress();
        ASSERT_EQ(progress.size(), forward + 2);
        EXPECT_EQ(progress.front(), (std::pair<std::string, int>{"Replaying blocks…", 0}));
        for (size_t i = 1; i <= forward; ++i) {
            EXPECT_EQ(progress[i], (std::pair<std::string, int>{"Replaying blocks…", static_cast<int>(i * 100 / forward)})) << i;
        }
        if (row.fork_coins) EXPECT_EQ(progress[1].second, 8);
        EXPECT_EQ(progress.back(), (std::pair<std::string, int>{"", 100}));
        EXPECT_EQ(Verify(node, 4, 0), VerifyDBResult::VERIFY_OK);
    }
}

namespace {

/** How a verification row spoils the stored state before the run. */
enum class Spoil { NONE, BLOCK_BYTE, UNDO_BYTE, COIN_MISSING, TINY_CACHE, NO_DATA, NO_DATA_TINY_CACHE };

struct VerifyRow {
    const char* name;
    Spoil spoil;
    int level;
    VerifyDBResult result;
    //! A log line the run must write; empty for none.
    std::string line;
};

} // namespace

// Each level finds the fault it is there for and the lower ones pass over it; a block
// without data or a cache too small for the coins checks is reported as such.
TEST_F(LoadChainTest, VerificationLevelsFindTheirFaults)
{
    const std::vector<VerifyRow> rows{
        {"intact", Spoil::NONE, 4, VerifyDBResult::VERIFY_OK, "Verification: No coin database inconsistencies in last 125 blocks"},
        {"level above 4 acts as 4", Spoil::NONE, 9, VerifyDBResult::VERIFY_OK, "Verifying last 125 blocks at level 4"},
        {"block byte, level 0 reads it", Spoil::BLOCK_BYTE, 0, VerifyDBResult::VERIFY_OK, ""},
        {"block byte, level 1", Spoil::BLOCK_BYTE, 1, VerifyDBResult::BLOCK_DB_CORRUPT, "Verification error: found bad block at 125, hash="},
        {"undo byte, level 1", Spoil::UNDO_BYTE, 1, VerifyDBResult::VERIFY_OK, ""},
        {"undo byte, level 2", Spoil::UNDO_BYTE, 2, VerifyDBResult::BLOCK_DB_CORRUPT, "Verification error: found bad undo data at 125, hash="},
        {"missing coin, level 2", Spoil::COIN_MISSING, 2, VerifyDBResult::VERIFY_OK, ""},
        {"missing coin, level 3", Spoil::COIN_MISSING, 3, VerifyDBResult::BLOCK_DB_CORRUPT,
         "Verification error: coin database inconsistencies found (last 1 blocks, "},
        {"tiny cache", Spoil::TINY_CACHE, 4, VerifyDBResult::COINS_CHECKS_SKIPPED,
         "Skipped verification of level >=3 (insufficient database cache size). Consider increasing -dbcache."},
        {"pruned", Spoil::NO_DATA, 4, VerifyDBResult::BLOCK_DATA_MISSING,
         "VerifyDB(): block verification stopping at height 120 (no data)."},
        {"pruned and tiny cache", Spoil::NO_DATA_TINY_CACHE, 4, VerifyDBResult::COINS_CHECKS_SKIPPED, "stopping at height 120 (no data)"},
    };
    // Every row starts from a copy of one stored chain, opened as at start-up.
    RunAndShutDown(m_dir.path() / "stored", m_chains.main_chain);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test_util::TempDir dir;
        std::filesystem::copy(m_dir.path() / "stored", dir.path(), std::filesystem::copy_options::recursive);
        const bool prune = row.spoil == Spoil::NO_DATA || row.spoil == Spoil::NO_DATA_TINY_CACHE;
        TestNode node{*m_chains.params, 0, {}, &dir.path(), [&](node::BlockManager::Options& o) {
                          if (prune) o.prune_target_bytes = uint64_t{1} << 40;
                      }};
        const LoadOutcome loaded = LoadFromDisk(node);
        ASSERT_TRUE(loaded.index && loaded.genesis && loaded.replay && loaded.tip);
        CBlockIndex* tip = node.Tip();
        ASSERT_EQ(tip->nHeight, 125);
        const fs::path blocks = node.m_datadir / "blocks";
        switch (row.spoil) {
        case Spoil::BLOCK_BYTE: {
            // The last byte is the lock time of the last transaction: still a block, but
            // not the one the merkle root commits to.
            DataStream plain;
            plain << SER_WITH_WITNESS(*m_chains.main_chain.back());
            FlipByte(blocks / strprintf("blk%05u.dat", tip->nFile), tip->nBlockDataPos + plain.size() - 1);
            break;
        }
        case Spoil::UNDO_BYTE:
            FlipByte(blocks / strprintf("rev%05u.dat", tip->nFile), tip->nUndoDataPos + 2);
            break;
        case Spoil::COIN_MISSING: {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            node.m_cs->CoinsTip().SpendCoin(COutPoint{m_chains.main_chain.back()->vtx[0]->GetHash(), 0});
            node.m_cs->ForceFlushStateToDisk();
            break;
        }
        case Spoil::TINY_CACHE:
            node.m_cs->m_coinstip_cache_bytes = 1;
            break;
        case Spoil::NO_DATA_TINY_CACHE:
            node.m_cs->m_coinstip_cache_bytes = 1;
            [[fallthrough]];
        case Spoil::NO_DATA: {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            node.m_cs->m_chain[120]->nStatus &= ~(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO_DATA);
            break;
        }
        case Spoil::NONE: break;
        }

        const uint256 coins_before = StoredCoinsHash(node);
        LogCapture log;
        EXPECT_EQ(Verify(node, row.level, 0), row.result);
        const std::vector<std::string> errors = log.Matching("Verification error");
        EXPECT_EQ(errors.size(), row.result == VerifyDBResult::BLOCK_DB_CORRUPT ? 1u : 0u);
        if (!row.line.empty()) EXPECT_EQ(log.Matching(row.line).size(), 1u);
        // The coins database is never changed by a run.
        EXPECT_EQ(StoredCoinsHash(node), coins_before);
    }
}

namespace {

/** The largest table file of a closed database, after one opening has moved its log into a
 *  table. */
fs::path LargestTable(const fs::path& db_dir)
{
    storage_test::ReadAllRaw(db_dir);
    fs::path largest;
    uintmax_t size = 0;
    for (const auto& e : fs::directory_iterator(db_dir)) {
        if (e.path().extension() == ".ldb" && e.file_size() > size) {
            largest = e.path();
            size = e.file_size();
        }
    }
    return largest;
}

/** The status a whole walk of the closed database ends with, checksums checked. */
std::string RawWalkStatus(const fs::path& db_dir)
{
    leveldb::DB* db = nullptr;
    if (!leveldb::DB::Open(leveldb::Options{}, fs::PathToString(db_dir), &db).ok()) return "no open";
    std::unique_ptr<leveldb::DB> owner{db};
    leveldb::ReadOptions read;
    read.verify_checksums = true;
    std::unique_ptr<leveldb::Iterator> it{db->NewIterator(read)};
    for (it->SeekToFirst(); it->Valid(); it->Next()) {}
    return it->status().ToString();
}

struct CorruptRow {
    const char* name;
    //! The database directory under the data directory.
    fs::path db;
    //! Where in its largest table the byte flips, as a share of the file's size.
    double at;
    //! The reader, run over the data directory.
    std::function<void(const fs::path&)> read;
};

/** The start-up steps, then a walk of the coins through the node's coins database. */
void LoadAndWalkCoins(const fs::path& datadir)
{
    TestNode node{*SharedLoadChains().params, 0, {}, &datadir};
    ASSERT_TRUE(LoadFromDisk(node).tip);
    StoredCoinsHash(node);
}

} // namespace

// A flipped byte inside a table's data block: the walk that meets it raises LevelDB's
// corruption, where it used to end early and pass for the whole: an index that lacked the
// entries of a block, coin counts and hashes without its coins.
TEST_F(LoadChainTest, CorruptTableBlocksStopEveryWalk)
{
    const std::vector<CorruptRow> rows{
        {"block index load", fs::path{"blocks"} / "index", 0.5,
         [](const fs::path& datadir) {
             TestNode node{*SharedLoadChains().params, 0, {}, &datadir};
             LoadFromDisk(node);
         }},
        {"coins cursor", "chainstate", 0.5, LoadAndWalkCoins},
        {"coins cursor, late block", "chainstate", 0.8, LoadAndWalkCoins},
        {"coin statistics", "chainstate", 0.5,
         [](const fs::path& datadir) {
             TestNode node{*SharedLoadChains().params, 0, {}, &datadir};
             ASSERT_TRUE(LoadFromDisk(node).tip);
             std::lock_guard<RecursiveMutex> lock{cs_main};
             kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &node.m_cs->CoinsDB(), node.m_chainman->m_blockman, {});
         }},
        {"wrapper walk", "chainstate", 0.5,
         [](const fs::path& datadir) {
             CDBWrapper db{DBParams{.path = datadir / "chainstate", .cache_size = 1 << 20}};
             std::unique_ptr<CDBIterator> it{db.NewIterator()};
             for (it->SeekToFirst(); it->Valid(); it->Next()) {}
         }},
    };
    RunAndShutDown(m_dir.path() / "stored", m_chains.main_chain);
    for (const CorruptRow& row : rows) {
        SCOPED_TRACE(row.name);
        test_util::TempDir dir;
        std::filesystem::copy(m_dir.path() / "stored", dir.path(), std::filesystem::copy_options::recursive);
        const fs::path table = LargestTable(dir.path() / row.db);
        ASSERT_FALSE(table.empty());
        FlipByte(table, static_cast<uint64_t>(static_cast<double>(fs::file_size(table)) * row.at));
        // The byte lies in a data block that a whole walk reads, and its checksum finds it.
        const std::string corruption = RawWalkStatus(dir.path() / row.db);
        ASSERT_EQ(corruption.rfind("Corruption: ", 0), 0u) << corruption;

        LogCapture log;
        try {
            row.read(dir.path());
            ADD_FAILURE() << "the walk ended without an error";
        } catch (const dbwrapper_error& e) {
            EXPECT_EQ(std::string(e.what()), "Fatal LevelDB error: " + corruption);
        }
        EXPECT_EQ(log.Matching("Fatal LevelDB error: " + corruption).size(), 1u);
        EXPECT_TRUE(log.Matching("non-contiguous").empty());
    }
}

// The progress of a deep run: 1 to 50 percent on the way down, 50 to 99 on the way up,
// a log line per new tenth, and depths outside the chain taken as the whole chain.
TEST_F(LoadChainTest, VerificationDepthAndProgress)
{
    TestNode node{*m_chains.params};
    node.Start();
    for (size_t i = 0; i < 20; ++i) ASSERT_TRUE(node.Submit(m_chains.main_chain[i]));
    node.FlushedCoins();
    const struct {
        int depth;
        int level;
        const char* line;
    } rows[]{
        {0, 4, "Verifying last 20 blocks at level 4"},
        {-3, 4, "Verifying last 20 blocks at level 4"},
        {21, 4, "Verifying last 20 blocks at level 4"},
        {5, 3, "Verifying last 5 blocks at level 3"},
        {5, -1, "Verifying last 5 blocks at level 0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        LogCapture log;
        EXPECT_EQ(Verify(node, row.level, row.depth), VerifyDBResult::VERIFY_OK);
        EXPECT_EQ(log.Matching(row.line).size(), 1u);
    }
    LogCapture log;
    ASSERT_EQ(Verify(node, 4, 0), VerifyDBResult::VERIFY_OK);
    std::vector<std::string> progress;
    for (const auto& line : log.Matching("Verification progress: ")) progress.push_back(line.substr(line.find("progress: ") + 10));
    EXPECT_EQ(progress, (std::vector<std::string>{"0%\n", "10%\n", "20%\n", "30%\n", "40%\n", "50%\n", "60%\n", "70%\n", "80%\n",
                                                  "90%\n"}));
}

namespace {

/** Builds a file in the block-file framing, with whatever the test puts between frames. */
class FramedFile
{
public:
    explicit FramedFile(const CChainParams& params) : m_magic{params.MessageStart()} {}

    void Block(const CBlock& block)
    {
        DataStream plain;
        plain << SER_WITH_WITNESS(block);
        Header(static_cast<uint32_t>(plain.size()));
        const auto bytes = MakeUCharSpan(plain);
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    }
    /** A marker and a size, and nothing of a block after them. */
    void Header(uint32_t size)
    {
        m_bytes.insert(m_bytes.end(), m_magic.begin(), m_magic.end());
        for (int i = 0; i < 4; ++i) m_bytes.push_back(static_cast<unsigned char>(size >> (8 * i)));
    }
    void Raw(const std::vector<unsigned char>& bytes) { m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end()); }
    /** Between frames: noise, a lone first marker byte, and frames of sizes the reader refuses. */
    void Junk()
    {
        Raw({0x00, 0x13, 0x37, m_magic[0], 0xff, m_magic[0], m_magic[1]});
        Header(79);
        Raw(std::vector<unsigned char>(79, 0x42));
        Header(4000001);
        // A plausible size whose bytes are no block.
        Header(100);
        Raw(std::vector<unsigned char>(100, 0xee));
    }
    /** Writes the bytes, XORed from offset 0 with key when one is given. */
    void Write(const fs::path& path, const std::vector<std::byte>& key = {}) const
    {
        std::vector<unsigned char> out = m_bytes;
        for (size_t i = 0; i < out.size() && !key.empty(); ++i) out[i] ^= std::to_integer<unsigned char>(key[i % key.size()]);
        std::ofstream file(fs::PathToString(path), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(out.data()), out.size());
    }

private:
    MessageStartChars m_magic;
    std::vector<unsigned char> m_bytes;
};

/** Sets the node up for a reindex from its block files, as a start with -reindex does. */
void RequestReindex(TestNode& node)
{
    std::lock_guard<RecursiveMutex> lock{cs_main};
    ASSERT_TRUE(node.m_chainman->m_blockman.m_index_db->WriteReindexing(true));
    node.m_chainman->m_blockman.m_files_indexed = false;
}

} // namespace

// -loadblock: a missing path is skipped with a warning, and a file of the winning chain
// with junk and refused frames between its blocks brings a fresh node to that chain.
TEST_F(LoadChainTest, ImportOfAFileWithJunkBetweenFrames)
{
    FramedFile framed{*m_chains.params};
    for (const auto& b : m_chains.Winning()) {
        framed.Junk();
        framed.Block(*b);
    }
    framed.Junk();
    const fs::path path = m_dir.path() / "bootstrap.dat";
    framed.Write(path);

    TestNode node{*m_chains.params};
    node.Start();
    LogCapture log;
    const fs::path missing = m_dir.path() / "absent.dat";
    node::ImportBlocks(*node.m_chainman, {missing, path});
    EXPECT_EQ(log.Matching("Warning: Could not open blocks file " + fs::PathToString(missing)).size(), 1u);
    EXPECT_EQ(log.Matching("Importing blocks file " + fs::PathToString(path) + "...").size(), 1u);
    EXPECT_EQ(log.Matching("Loaded 127 blocks from external file in ").size(), 1u);
    ASSERT_EQ(node.Tip()->GetBlockHash(), m_chains.fork.back()->GetHash());
    EXPECT_EQ(node.FlushedCoins(), m_chains.fork_model_hash);
    EXPECT_FALSE(node.m_chainman->m_blockman.m_importing);

    // Again: every block is known, none is loaded.
    node::ImportBlocks(*node.m_chainman, {path});
    EXPECT_EQ(log.Matching("Loaded 0 blocks from external file in ").size(), 1u);
    EXPECT_EQ(node.Tip()->GetBlockHash(), m_chains.fork.back()->GetHash());
}

// A reindex over a block file whose children come before their parents, with junk
// between the frames: each waiting child goes in right after its parent.
TEST_F(LoadChainTest, ReindexTakesChildrenBeforeTheirParents)
{
    TestNode node{*m_chains.params};
    FramedFile framed{*m_chains.params};
    framed.Block(m_chains.params->GenesisBlock());
    const auto winning = m_chains.Winning();
    // Blocks in threes, last first: a child waits for its parent, and a grandchild for both.
    for (size_t i = 0; i < winning.size(); i += 3) {
        for (size_t j = std::min(i + 3, winning.size()); j-- > i;) {
            framed.Junk();
            framed.Block(*winning[j]);
        }
    }
    framed.Write(node.m_datadir / "blocks" / "blk00000.dat", node.m_chainman->m_blockman.m_block_xor_key);
    RequestReindex(node);

    LogCapture log;
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        ASSERT_TRUE(node.m_chainman->LoadBlockIndex());
        EXPECT_TRUE(node.m_chainman->m_blockman.m_block_index.empty());
    }
    node::ImportBlocks(*node.m_chainman, {});
    EXPECT_EQ(log.Matching("Reindexing block file blk").size(), 1u);
    EXPECT_EQ(log.Matching("Reindexing block file blk00000.dat...").size(), 1u);
    EXPECT_EQ(log.Matching("Reindexing finished").size(), 1u);
    EXPECT_EQ(log.Matching("Loaded 128 blocks from external file in ").size(), 1u);
    ASSERT_EQ(node.Tip()->GetBlockHash(), m_chains.fork.back()->GetHash());
    EXPECT_EQ(node.FlushedCoins(), m_chains.fork_model_hash);
    EXPECT_TRUE(node.m_chainman->m_blockman.m_files_indexed);
    EXPECT_FALSE(node.m_chainman->m_blockman.m_index_db->IsReindexing());
    // With the marker gone, the stored index alone must hold every block: a node killed now
    // starts from it without reindexing.
    std::map<uint256, CBlockIndex> stored;
    util::SignalInterrupt interrupt;
    ASSERT_TRUE(node.m_chainman->m_blockman.m_index_db->LoadBlockIndexGuts(
        node.m_chainman->GetConsensus(), [&](const uint256& hash) {
            auto& [key, index] = *stored.try_emplace(hash).first;
            index.phashBlock = &key;
            return &index;
        }, interrupt));
    EXPECT_NE(stored.count(m_chains.fork.back()->GetHash()), 0u);
    EXPECT_NE(stored.count(winning.back()->GetHash()), 0u);
}

// A reindex of a node's own block files, its abandoned branch included, without its
// block index and coins: the same tip and coins, and a restart afterwards finds them.
TEST_F(LoadChainTest, ReindexOfTheNodesOwnFiles)
{
    std::vector<std::shared_ptr<const CBlock>> all = m_chains.main_chain;
    all.insert(all.end(), m_chains.fork.begin(), m_chains.fork.end());
    uint256 coins;
    RunAndShutDown(m_dir.path(), all, &coins);
    std::filesystem::remove_all(m_dir.path() / "blocks" / "index");
    std::filesystem::remove_all(m_dir.path() / "chainstate");
    {
        TestNode node{*m_chains.params, 0, {}, &m_dir.path()};
        RequestReindex(node);
        const LoadOutcome loaded = LoadFromDisk(node);
        EXPECT_TRUE(loaded.index && loaded.genesis && loaded.replay && loaded.tip);
        node::ImportBlocks(*node.m_chainman, {});
        ASSERT_EQ(node.Tip()->GetBlockHash(), m_chains.fork.back()->GetHash());
        EXPECT_EQ(node.FlushedCoins(), coins);
        EXPECT_NE(node.Lookup(m_chains.main_chain.back()->GetHash()), nullptr);
    }
    TestNode node{*m_chains.params, 0, {}, &m_dir.path()};
    const LoadOutcome loaded = LoadFromDisk(node);
    EXPECT_TRUE(loaded.index && loaded.genesis && loaded.replay && loaded.tip);
    ASSERT_NE(node.Tip(), nullptr);
    EXPECT_EQ(node.Tip()->GetBlockHash(), m_chains.fork.back()->GetHash());
    EXPECT_EQ(Verify(node, 4, 0), VerifyDBResult::VERIFY_OK);
}

// -loadblock files by their contents: one that starts with the genesis block brings a node
// without a chain to the winning tip; one written with the blocks directory's key is read
// without it and yields nothing.
TEST_F(LoadChainTest, LoadBlockFilesByTheirContents)
{
    struct Row {
        const char* name;
        bool with_genesis;
        bool keyed;
        int loaded;
    };
    const std::vector<Row> rows{
        {"genesis first, no chain yet", true, false, 128},
        {"keyed like the blocks directory", false, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestNode node{*m_chains.params};
        if (!row.with_genesis) node.Start();
        FramedFile framed{*m_chains.params};
        if (row.with_genesis) framed.Block(m_chains.params->GenesisBlock());
        for (const auto& b : m_chains.Winning()) framed.Block(*b);
        const std::vector<std::byte>& key = node.m_chainman->m_blockman.m_block_xor_key;
        ASSERT_TRUE(std::any_of(key.begin(), key.end(), [](std::byte b) { return b != std::byte{0}; }));
        const fs::path path = node.m_datadir / "bootstrap.dat";
        framed.Write(path, row.keyed ? key : std::vector<std::byte>{});
        LogCapture log;
        node::ImportBlocks(*node.m_chainman, {path});
        EXPECT_EQ(log.Matching(strprintf("Loaded %d blocks from external file in ", row.loaded)).size(), 1u);
        ASSERT_NE(node.Tip(), nullptr);
        EXPECT_EQ(node.Tip()->GetBlockHash(), row.loaded ? m_chains.fork.back()->GetHash() : m_chains.params->GenesisBlock().GetHash());
    }
}

// A reindex meets the children in the first file and their parent in the next: they go in
// during the pass over the second.
TEST_F(LoadChainTest, ReindexFindsAParentInALaterFile)
{
    TestNode node{*m_chains.params};
    const auto winning = m_chains.Winning();
    FramedFile first{*m_chains.params};
    first.Block(m_chains.params->GenesisBlock());
    for (size_t i = 1; i < winning.size(); ++i) first.Block(*winning[i]);
    FramedFile second{*m_chains.params};
    second.Block(*winning[0]);
    const std::vector<std::byte>& key = node.m_chainman->m_blockman.m_block_xor_key;
    first.Write(node.m_datadir / "blocks" / "blk00000.dat", key);
    second.Write(node.m_datadir / "blocks" / "blk00001.dat", key);
    RequestReindex(node);
    LogCapture log;
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        ASSERT_TRUE(node.m_chainman->LoadBlockIndex());
    }
    node::ImportBlocks(*node.m_chainman, {});
    EXPECT_EQ(log.Matching("Reindexing block file blk00001.dat...").size(), 1u);
    EXPECT_EQ(log.Matching("Reindexing finished").size(), 1u);
    ASSERT_EQ(node.Tip()->GetBlockHash(), m_chains.fork.back()->GetHash());
    EXPECT_EQ(node.FlushedCoins(), m_chains.fork_model_hash);
}

// After the import the best chain is activated: a stored block that cannot be read any more
// ends that with a fatal error, and the tip stays.
TEST_F(LoadChainTest, FailedActivationAfterTheImportIsFatal)
{
    RunAndShutDown(m_dir.path(), {m_chains.main_chain.begin(), m_chains.main_chain.begin() + 5});
    TestNode node{*m_chains.params, 0, {}, &m_dir.path()};
    ASSERT_TRUE(LoadFromDisk(node).tip);
    CBlockIndex* stored{nullptr};
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        BlockValidationState state;
        ASSERT_TRUE(node.m_chainman->AcceptBlock(m_chains.main_chain[5], state, &stored, true, nullptr, nullptr, true));
        ASSERT_TRUE(node.m_chainman->m_blockman.FlushChainstateBlockFile(node.m_cs->m_chain.Height()));
    }
    // Its version byte: the header no longer hashes to the entry.
    FlipByte(node.m_datadir / "blocks" / strprintf("blk%05u.dat", stored->nFile), stored->nBlockDataPos);
    node::ImportBlocks(*node.m_chainman, {});
    // The connect reports the read, the import the activation.
    EXPECT_EQ(node.m_log.Fatal(), (std::vector<std::string>{"Failed to read block.", "Failed to connect best block (Failed to read block.)."}));
    EXPECT_EQ(node.Tip()->nHeight, 5);
}

// A shutdown request while the stored index is walked stops the loading.
TEST_F(LoadChainTest, ShutdownDuringLoadingStopsIt)
{
    RunAndShutDown(m_dir.path(), {m_chains.main_chain.begin(), m_chains.main_chain.begin() + 5});
    TestNode node{*m_chains.params, 0, {}, &m_dir.path()};
    ASSERT_TRUE(node.m_interrupt());
    std::lock_guard<RecursiveMutex> lock{cs_main};
    EXPECT_FALSE(node.m_chainman->LoadBlockIndex());
}

namespace {
/** A header on prev with the given target, mined until it meets it. */
CBlockHeader MinedLoadHeader(const CBlockIndex& prev, uint32_t nbits, const Consensus::Params& consensus)
{
    CBlockHeader header;
    header.nVersion = 4;
    header.hashPrevBlock = prev.GetBlockHash();
    header.hashMerkleRoot = uint256{static_cast<uint8_t>(nbits >> 16)};
    header.nTime = prev.nTime + 600;
    header.nBits = nbits;
    while (!CheckProofOfWork(header.GetHash(), header.nBits, consensus)) ++header.nNonce;
    return header;
}
} // namespace

// Of two failed entries with the same chain work the one met first, the lower, stays the
// most-work invalid one. A header at half the regtest target has twice the work, so one
// such header weighs as much as two ordinary ones.
TEST_F(LoadChainTest, EqualWorkDoesNotReplaceTheMostWorkInvalid)
{
    const Consensus::Params& consensus = m_chains.params->GetConsensus();
    uint256 low_hash;
    uint256 high_hash;
    uint256 valid_hash;
    {
        TestNode node{*m_chains.params, 0, {}, &m_dir.path()};
        node.Start();
        node::BlockManager& blockman = node.m_chainman->m_blockman;
        std::lock_guard<RecursiveMutex> lock{cs_main};
        CBlockIndex* genesis = node.Tip();
        CBlockIndex* best{nullptr};
        CBlockIndex* heavy = blockman.AddToBlockIndex(MinedLoadHeader(*genesis, 0x203fffff, consensus), best);
        CBlockIndex* first = blockman.AddToBlockIndex(MinedLoadHeader(*genesis, 0x207fffff, consensus), best);
        CBlockIndex* second = blockman.AddToBlockIndex(MinedLoadHeader(*first, 0x207fffff, consensus), best);
        ASSERT_EQ(heavy->nHeight, 1);
        ASSERT_EQ(second->nHeight, 2);
        ASSERT_EQ(heavy->nChainWork, second->nChainWork);
        heavy->nStatus |= BLOCK_FAILED_VALID;
        second->nStatus |= BLOCK_FAILED_VALID;
        ASSERT_TRUE(blockman.m_index_db->WriteBatchSync({}, 0, {heavy, first, second}));
        low_hash = heavy->GetBlockHash();
        high_hash = second->GetBlockHash();
        valid_hash = first->GetBlockHash();
    }
    TestNode node{*m_chains.params, 0, {}, &m_dir.path()};
    std::lock_guard<RecursiveMutex> lock{cs_main};
    ASSERT_TRUE(node.m_chainman->LoadBlockIndex());
    const CBlockIndex* low = node.m_chainman->m_blockman.LookupBlockIndex(low_hash);
    const CBlockIndex* high = node.m_chainman->m_blockman.LookupBlockIndex(high_hash);
    ASSERT_NE(low, nullptr);
    ASSERT_NE(high, nullptr);
    // The work is derived again from the targets on loading.
    ASSERT_EQ(low->nChainWork, high->nChainWork);
    EXPECT_EQ(node.m_chainman->m_most_work_invalid, low);
    // Neither failed entry is the best header: the valid parent of the higher one is.
    ASSERT_NE(node.m_chainman->m_best_header, nullptr);
    EXPECT_EQ(node.m_chainman->m_best_header->GetBlockHash(), valid_hash);
}

// An interrupt during the pass over a file ends the import there: the reindex stays
// pending and no best chain is activated.
TEST_F(LoadChainTest, InterruptedReindexStaysPending)
{
    TestNode node{*m_chains.params};
    FramedFile framed{*m_chains.params};
    framed.Block(m_chains.params->GenesisBlock());
    framed.Block(*m_chains.main_chain[0]);
    framed.Write(node.m_datadir / "blocks" / "blk00000.dat", node.m_chainman->m_blockman.m_block_xor_key);
    RequestReindex(node);
    node.m_interrupt();
    LogCapture log;
    node::ImportBlocks(*node.m_chainman, {});
    EXPECT_EQ(log.Matching("Interrupt requested. Exit ImportBlocks").size(), 1u);
    EXPECT_TRUE(log.Matching("Reindexing finished").empty());
    EXPECT_FALSE(node.m_chainman->m_blockman.m_files_indexed);
    EXPECT_TRUE(node.m_chainman->m_blockman.m_index_db->IsReindexing());
    EXPECT_EQ(node.Tip(), nullptr);
    EXPECT_FALSE(node.m_chainman->m_blockman.m_importing);
}

TEST(LoadChainDeathTest, ImportWhileImportingIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto params = CChainParams::RegTest({});
    test_util::TempDir dir;
    util::SignalInterrupt interrupt;
    kernel::Notifications quiet;
    auto chainman = test_chain::MakeChainman(interrupt, *params, dir.path(), quiet);
    chainman->m_blockman.m_importing = true;
    EXPECT_DEATH(node::ImportBlocks(*chainman, {}), "m_importing == false");
}

namespace {
/**
 * The directory of a crash test. The crashing child is this test run again by the death
 * test; it finds the prepared directory through the environment and leaves the
 * preparation to the parent.
 */
class CrashTestDir
{
public:
    CrashTestDir(const char* var, const fs::path& fresh) : m_var{var}
    {
        const char* inherited = std::getenv(var);
        m_child = inherited != nullptr;
        m_path = m_child ? fs::path{inherited} : fresh;
    }
    bool IsChild() const { return m_child; }
    const fs::path& Path() const { return m_path; }
    /** Runs the child's part, which must end the process through the simulated crash. */
    void ExpectCrash(const std::function<void(const fs::path&)>& child)
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_EQ(setenv(m_var, fs::PathToString(m_path).c_str(), 1), 0);
        EXPECT_EXIT(child(m_path), ::testing::ExitedWithCode(0), "");
        unsetenv(m_var);
    }

private:
    const char* m_var;
    bool m_child;
    fs::path m_path;
};

//! A coins view that ends the process after its first partial batch.
void CrashingCoinsView(kernel::ChainstateManagerOpts& o) { o.coins_view_options = CoinsViewOptions{.batch_size_limit = 1, .crash_ratio = 1}; }

/** Reorganises onto the stored fork with the crashing coins view; exits with 0 only through
 *  the crash. */
void CrashingReorganisation(const fs::path& datadir)
{
    TestNode node{*SharedLoadChains().params, 0, CrashingCoinsView, &datadir};
    if (!LoadFromDisk(node).tip) std::_Exit(3);
    BlockValidationState state;
    if (!node.m_cs->ActivateBestChain(state)) std::_Exit(4);
    node.FlushedCoins();
    std::_Exit(5);
}
} // namespace

// A child whose coins flush during the reorganisation dies after its first partial batch:
// the parent's start-up replays the record and then reaches the clean run's coins.
TEST_F(LoadChainTest, CrashDuringTheReorganisationFlushIsReplayed)
{
    CrashTestDir stored{"VK_LOAD_CRASH_DATADIR", m_dir.path() / "stored"};
    if (!stored.IsChild()) {
        RunAndShutDown(stored.Path(), m_chains.main_chain);
        // The fork's blocks are stored, not connected.
        TestNode node{*m_chains.params, 0, {}, &stored.Path()};
        ASSERT_TRUE(LoadFromDisk(node).tip);
        std::lock_guard<RecursiveMutex> lock{cs_main};
        for (const auto& b : m_chains.fork) {
            BlockValidationState state;
            ASSERT_TRUE(node.m_chainman->AcceptBlock(b, state, nullptr, true, nullptr, nullptr, true));
        }
        ASSERT_TRUE(node.m_chainman->m_blockman.FlushChainstateBlockFile(node.m_cs->m_chain.Height()));
        ASSERT_TRUE(node.m_chainman->m_blockman.WriteBlockIndexDB());
    }
    stored.ExpectCrash(CrashingReorganisation);

    TestNode node{*m_chains.params, 0, {}, &stored.Path()};
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        ASSERT_TRUE(node.m_chainman->LoadBlockIndex());
        ASSERT_EQ(node.m_cs->CoinsDB().GetHeadBlocks().size(), 2u);
    }
    const LoadOutcome loaded = LoadFromDisk(node);
    ASSERT_TRUE(loaded.replay && loaded.tip);
    BlockValidationState state;
    ASSERT_TRUE(node.m_cs->ActivateBestChain(state)) << state.ToString();
    ASSERT_EQ(node.Tip()->GetBlockHash(), m_chains.fork.back()->GetHash());
    EXPECT_EQ(node.FlushedCoins(), m_chains.fork_model_hash);
    EXPECT_EQ(Verify(node, 4, 0), VerifyDBResult::VERIFY_OK);
}

// Hundreds of blocks after the last coins write, a prune pass deletes files and dies in
// the coins write that follows: the restart replays from the database's best block,
// whose successors the pass kept, and reaches the tip.
TEST_F(LoadChainTest, CrashDuringAPruneFlushStillRestarts)
{
    constexpr int COINS_WRITTEN_AT{60};
    constexpr int TIP{400};
    TestChainBuilder builder{*m_chains.params};
    std::vector<std::shared_ptr<const CBlock>> blocks;
    for (int h = 1; h <= TIP; ++h) blocks.push_back(builder.Mine({}, activation_test::BulkyCoinbaseBlocks()));

    CrashTestDir stored{"VK_PRUNE_CRASH_DATADIR", m_dir.path() / "stored"};
    if (!stored.IsChild()) {
        TestNode node{*m_chains.params, 0, {}, &stored.Path(), activation_test::FastManualPruning};
        node.Start();
        for (int h = 1; h <= COINS_WRITTEN_AT; ++h) ASSERT_TRUE(node.Submit(blocks[h - 1]));
        node.FlushedCoins();
    }
    stored.ExpectCrash([&](const fs::path& datadir) {
        TestNode node{*m_chains.params, 0, CrashingCoinsView, &datadir, activation_test::FastManualPruning};
        if (!LoadFromDisk(node).tip) std::_Exit(3);
        for (int h = COINS_WRITTEN_AT + 1; h <= TIP; ++h) {
            if (!node.Submit(blocks[h - 1])) std::_Exit(4);
        }
        // Nothing wrote the coins since: the database still stands at the old height.
        const CBlockIndex* db_best = node.Lookup(StoredBestBlock(node));
        if (!db_best || db_best->nHeight != COINS_WRITTEN_AT) std::_Exit(5);
        // The prune pass alone: a manual prune would write the coins before it.
        BlockValidationState state;
        node.m_cs->FlushStateToDisk(state, FlushStateMode::PRUNE_ONLY, TIP);
        std::_Exit(6);
    });

    TestNode node{*m_chains.params, 0, {}, &stored.Path(), activation_test::FastManualPruning};
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        ASSERT_TRUE(node.m_chainman->LoadBlockIndex());
        // The pass got as far as the coins write, after deleting files.
        ASSERT_TRUE(node.m_chainman->m_blockman.m_have_pruned);
        ASSERT_FALSE(node.m_cs->CoinsDB().GetHeadBlocks().empty());
    }
    LogCapture log;
    const LoadOutcome loaded = LoadFromDisk(node);
    ASSERT_TRUE(loaded.index && loaded.replay && loaded.tip);
    EXPECT_EQ(log.Matching("Rolling forward ").size(), static_cast<size_t>(TIP - COINS_WRITTEN_AT));
    ASSERT_EQ(node.Tip()->GetBlockHash(), blocks.back()->GetHash());
    EXPECT_EQ(node.FlushedCoins(), builder.ModelHash());
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        EXPECT_FALSE(node.m_cs->m_chain[1]->nStatus & BLOCK_HAVE_DATA);
    }
    EXPECT_EQ(Verify(node, 4, MIN_BLOCKS_TO_KEEP), VerifyDBResult::VERIFY_OK);
}
