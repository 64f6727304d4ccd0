// Indexes killed at their commit points resume on the next start and, once synced, hold
// exactly what indexes built from scratch hold.
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>

#include <chain.h>
#include <kernel/coinstats.h>
#include <undo.h>
#include <test/index/index_fixture.h>
#include <test/util/db_damage.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <csignal>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using index_test::IndexNode;
using index_test::SyncToEnd;
using HookPoint = BaseIndexTestAccess::HookPoint;

namespace {

// Short chains: every block costs each index a read and the coin statistics a MuHash
// digest, and a case syncs the three indexes about three times over.
constexpr int CRASH_TIP{24};
constexpr int KILL_AT{17};
constexpr int FORK_AT{20};
constexpr int FORK_TIP{27};

struct CrashChains {
    std::unique_ptr<test_chain::TestChainBuilder> builder;
    uint256 main_tip, fork_tip;
    CrashChains()
    {
        ECC_Context ecc;
        builder = std::make_unique<test_chain::TestChainBuilder>(index_test::RegParams());
        test_chain::MineReferenceChain(*builder, CRASH_TIP);
        main_tip = builder->TipHash();
        builder->BuildOn(builder->ChainTo(main_tip)[FORK_AT - 1]->GetHash());
        test_chain::BlockOptions other;
        other.coinbase_extra = {0x0c};
        builder->MineEmpty(FORK_TIP - FORK_AT, other);
        fork_tip = builder->TipHash();
    }
};

const CrashChains& TheChains()
{
    static const CrashChains chains;
    return chains;
}

/** The three indexes over the process's current data directory. */
struct Indexes {
    TxIndex tx;
    BlockFilterIndex filter;
    CoinStatsIndex stats;

    explicit Indexes(IndexNode& node)
        : tx{node.MakeChain(), 1 << 20}, filter{node.MakeChain(), BlockFilterType::BASIC, 1 << 20}, stats{node.MakeChain(), 0}
    {
    }
    std::vector<BaseIndex*> All() { return {&tx, &filter, &stats}; }
    bool InitAll()
    {
        for (BaseIndex* i : All()) {
            if (!i->Init()) return false;
        }
        return true;
    }
    void SyncAll()
    {
        for (BaseIndex* i : All()) SyncToEnd(*i);
    }
};

/** Runs body in a forked child and returns its wait status. */
int RunChild(const std::function<void()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

void ExpectSameAsFresh(IndexNode& node, Indexes& resumed, bool same_positions)
{
    const fs::path original = gArgs.GetDataDir(false);
    test_util::TempDir other;
    gArgs.ForceSetArg("-datadir", fs::PathToString(other.path()));
    gArgs.ClearPathCache();
    {
        Indexes fresh{node};
        ASSERT_TRUE(fresh.InitAll());
        fresh.SyncAll();
        const auto& builder = *TheChains().builder;
        for (int h = 0; h <= node.Tip()->nHeight; ++h) {
            const CBlockIndex* b = node.Cs().m_chain[h];
            for (const auto& tx : builder.Block(b->GetBlockHash()) ? builder.Block(b->GetBlockHash())->vtx : std::vector<CTransactionRef>{}) {
                uint256 hash_a, hash_b;
                CTransactionRef a, b2;
                EXPECT_EQ(resumed.tx.FindTx(tx->GetHash().ToUint256(), hash_a, a), fresh.tx.FindTx(tx->GetHash().ToUint256(), hash_b, b2));
                EXPECT_EQ(hash_a, hash_b) << h;
            }
            BlockFilter fa, fb;
            ASSERT_TRUE(resumed.filter.LookupFilter(b, fa)) << h;
            ASSERT_TRUE(fresh.filter.LookupFilter(b, fb)) << h;
            EXPECT_EQ(fa.GetEncodedFilter(), fb.GetEncodedFilter()) << h;
            uint256 ha, hb;
            ASSERT_TRUE(resumed.filter.LookupFilterHeader(b, ha));
            ASSERT_TRUE(fresh.filter.LookupFilterHeader(b, hb));
            EXPECT_EQ(ha, hb) << h;
            const auto sa = resumed.stats.LookUpStats(*b);
            const auto sb = fresh.stats.LookUpStats(*b);
            ASSERT_TRUE(sa && sb) << h;
            EXPECT_EQ(sa->hashSerialized, sb->hashSerialized) << h;
            EXPECT_EQ(sa->nTransactionOutputs, sb->nTransactionOutputs) << h;
            EXPECT_EQ(sa->total_unspendable_amount, sb->total_unspendable_amount) << h;
            EXPECT_EQ(sa->total_subsidy, sb->total_subsidy) << h;
        }
        // The resumed filter index wrote over what the kill left past its stored position;
        // after a rewind its file also keeps the stale branch's records.
        if (same_positions) {
            EXPECT_EQ(BlockFilterIndexTestAccess::NextPos(resumed.filter), BlockFilterIndexTestAccess::NextPos(fresh.filter));
        }
        std::vector<uint256> ra, rb;
        ASSERT_TRUE(resumed.filter.LookupFilterHashRange(0, node.Tip(), ra));
        ASSERT_TRUE(fresh.filter.LookupFilterHashRange(0, node.Tip(), rb));
        EXPECT_EQ(ra, rb);
    }
    gArgs.ForceSetArg("-datadir", fs::PathToString(original));
    gArgs.ClearPathCache();
}

struct KillRow {
    const char* name;
    std::optional<std::chrono::steady_clock::duration> locator_interval;
    HookPoint point;
    int height; //!< the kill happens at the first hook of this point at or above it
    bool stale_locator;
};

void PrintName(const char* name, std::ostream* os)
{
    for (const char* c = name; *c; ++c) *os << (std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_');
}

/** CTest names the cases by their value. */
void PrintTo(const KillRow& row, std::ostream* os) { PrintName(row.name, os); }

class IndexKillTest : public ::testing::TestWithParam<KillRow>
{
};

} // namespace

TEST_P(IndexKillTest, ResumesAndMatchesAFreshIndex)
{
    const KillRow& row = GetParam();
    const CrashChains& chains = TheChains();
    ECC_Context ecc;
    IndexNode node;
    node.Start();
    node.SubmitChain(*chains.builder, chains.main_tip);
    node.SyncEvents();
    // Indexes commit only blocks the chainstate has flushed.
    node.Flush();
    if (row.stale_locator) {
        // Synced to the main tip, then away while the branch takes over.
        Indexes first{node};
        ASSERT_TRUE(first.InitAll());
        first.SyncAll();
        for (BaseIndex* i : first.All()) i->Stop();
        node.SubmitChain(*chains.builder, chains.fork_tip);
        node.SyncEvents();
        node.Flush();
        ASSERT_EQ(node.Tip()->GetBlockHash(), chains.fork_tip);
    }
    for (int which = 0; which < 3; ++which) {
        const int status = RunChild([&] {
            Indexes indexes{node};
            BaseIndex* target = indexes.All()[which];
            if (row.locator_interval) BaseIndexTestAccess::SetLocatorInterval(*target, *row.locator_interval);
            BaseIndexTestAccess::SetHook(*target, [&](HookPoint point, const CBlockIndex* block) {
                if (point == row.point && block->nHeight >= row.height) raise(SIGKILL);
            });
            if (!indexes.InitAll()) _exit(2);
            SyncToEnd(*target);
            _exit(3);
        });
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << row.name << " index " << which << " status " << status;
    }
    Indexes resumed{node};
    ASSERT_TRUE(resumed.InitAll());
    resumed.SyncAll();
    for (BaseIndex* i : resumed.All()) EXPECT_TRUE(i->GetSummary().synced) << i->GetName();
    EXPECT_EQ(node.m_context.exit_status.load(), 0);
    ExpectSameAsFresh(node, resumed, !row.stale_locator);
}

INSTANTIATE_TEST_SUITE_P(Rows, IndexKillTest,
                         ::testing::Values(KillRow{"appended, locator never", std::chrono::steady_clock::duration::max(), HookPoint::APPENDED, KILL_AT, false},
                                           KillRow{"appended, locator every block", std::chrono::steady_clock::duration::zero(), HookPoint::APPENDED, KILL_AT, false},
                                           KillRow{"between the custom commit and the batch", std::chrono::steady_clock::duration::zero(), HookPoint::CUSTOM_COMMITTED, KILL_AT, false},
                                           KillRow{"after a rewind's batch", std::nullopt, HookPoint::REWOUND, 0, true}),
                         [](const ::testing::TestParamInfo<KillRow>& info) { return std::to_string(info.index); });

// All three indexes of one node, each sync thread held after appending a block while a
// branch from three below it takes over: each rewinds from its last append and follows the
// branch. A short chain: the coin statistics index's digest of every block is what costs.
TEST(IndexLatchTest, ReorganisationWhileTheSyncThreadsAreHeld)
{
    constexpr int LATCH_AT{30}, TIP{31}, FORK_POINT{27}, BRANCH{6};
    ECC_Context ecc;
    test_chain::TestChainBuilder builder{index_test::RegParams()};
    test_chain::MineReferenceChain(builder, TIP);
    IndexNode node;
    node.Start();
    node.SubmitChain(builder, builder.TipHash());
    node.SyncEvents();

    Indexes indexes{node};
    std::mutex m;
    std::condition_variable cv;
    int held{0};
    bool released{false};
    std::vector<std::string> seen[3];
    for (int i = 0; i < 3; ++i) {
        BaseIndexTestAccess::SetLocatorInterval(*indexes.All()[i], std::chrono::steady_clock::duration::max());
        BaseIndexTestAccess::SetHook(*indexes.All()[i], [&, i](HookPoint point, const CBlockIndex* block) {
            std::unique_lock<std::mutex> lock{m};
            if (point == HookPoint::REWOUND) seen[i].push_back("rewound to " + std::to_string(block->nHeight));
            if (point == HookPoint::APPENDED && released) seen[i].push_back("appended " + std::to_string(block->nHeight));
            if (point != HookPoint::APPENDED || block->nHeight != LATCH_AT || released) return;
            ++held;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        });
    }
    ASSERT_TRUE(indexes.InitAll());
    for (BaseIndex* index : indexes.All()) ASSERT_TRUE(index->StartBackgroundSync());
    {
        std::unique_lock<std::mutex> lock{m};
        cv.wait(lock, [&] { return held == 3; });
    }
    const CBlockIndex* stale_tip = node.Tip();
    builder.BuildOn(stale_tip->GetAncestor(FORK_POINT)->GetBlockHash());
    builder.MineEmpty(BRANCH, index_test::WithExtra(0x0e));
    node.SubmitChain(builder, builder.TipHash());
    node.SyncEvents();
    ASSERT_EQ(node.Tip()->GetBlockHash(), builder.TipHash());
    {
        std::lock_guard<std::mutex> lock{m};
        released = true;
    }
    cv.notify_all();
    for (BaseIndex* index : indexes.All()) BaseIndexTestAccess::JoinSync(*index);

    std::vector<std::string> expected{"rewound to " + std::to_string(FORK_POINT)};
    for (int h = FORK_POINT + 1; h <= FORK_POINT + BRANCH; ++h) expected.push_back("appended " + std::to_string(h));
    for (int i = 0; i < 3; ++i) {
        BaseIndex& index = *indexes.All()[i];
        EXPECT_EQ(seen[i], expected) << index.GetName();
        EXPECT_TRUE(index.GetSummary().synced) << index.GetName();
        EXPECT_EQ(BaseIndexTestAccess::Best(index), node.Tip()) << index.GetName();
    }

    // The branch's blocks as their data says; the rewound ones answer from their hash records.
    for (const CBlockIndex* b = node.Tip(); b->nHeight > FORK_POINT; b = b->pprev) {
        CBlock block;
        CBlockUndo undo;
        ASSERT_TRUE(node.Chainman().m_blockman.ReadBlockFromDisk(block, *b));
        ASSERT_TRUE(node.Chainman().m_blockman.UndoReadFromDisk(undo, *b));
        BlockFilter filter;
        ASSERT_TRUE(indexes.filter.LookupFilter(b, filter)) << b->nHeight;
        EXPECT_EQ(filter.GetEncodedFilter(), BlockFilter(BlockFilterType::BASIC, block, undo).GetEncodedFilter()) << b->nHeight;
        uint256 block_hash;
        CTransactionRef tx;
        ASSERT_TRUE(indexes.tx.FindTx(block.vtx[0]->GetHash().ToUint256(), block_hash, tx)) << b->nHeight;
        EXPECT_EQ(block_hash, b->GetBlockHash());
    }
    for (const CBlockIndex* b = stale_tip->GetAncestor(LATCH_AT); b->nHeight > FORK_POINT; b = b->pprev) {
        BlockFilter filter;
        EXPECT_TRUE(indexes.filter.LookupFilter(b, filter)) << b->nHeight;
        const auto stats = indexes.stats.LookUpStats(*b);
        ASSERT_TRUE(stats) << b->nHeight;
        EXPECT_EQ(stats->hashBlock, b->GetBlockHash());
    }
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        node.Cs().ForceFlushStateToDisk();
    }
    const auto walked = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::MUHASH, &node.Cs().CoinsDB(), node.Chainman().m_blockman);
    const auto at_tip = indexes.stats.LookUpStats(*node.Tip());
    ASSERT_TRUE(walked && at_tip);
    EXPECT_EQ(at_tip->hashSerialized, walked->hashSerialized);
    EXPECT_EQ(at_tip->nTransactionOutputs, walked->nTransactionOutputs);
    EXPECT_EQ(at_tip->total_amount, walked->total_amount);
    EXPECT_EQ(node.m_context.exit_status.load(), 0);
}

namespace {
constexpr int FLUSHED_AT{8};

uint256 HashAt(int height) { return TheChains().builder->ChainTo(TheChains().main_tip).at(height - 1)->GetHash(); }

/** A data directory whose node holds the main chain up to FLUSHED_AT, flushed, and no index. */
class IndexRestartTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The chains are mined first: they hold a signing context of their own while built.
        TheChains();
        m_ecc.emplace();
        IndexNode node{{}, &m_flushed};
        node.Start();
        node.SubmitChain(*TheChains().builder, HashAt(FLUSHED_AT));
        node.Flush();
    }
    /** Restarts the node over its directory and gives it the whole main chain. */
    static void LoadAndCatchUp(IndexNode& node)
    {
        node.Load();
        node.Start();
        node.SubmitChain(*TheChains().builder, TheChains().main_tip);
        node.SyncEvents();
    }
    /** A copy of the flushed directory, for one run. */
    fs::path Copy(const std::string& name)
    {
        const fs::path to = m_dir.path() / name;
        std::filesystem::copy(m_flushed, to, std::filesystem::copy_options::recursive);
        return to;
    }
    /** Restarts the node over dir, which must come up at the flushed height; its indexes
     *  open, catch up, follow the rest of the chain and answer as indexes built afresh. */
    void ExpectResumes(const fs::path& dir, bool same_positions)
    {
        IndexNode node{{}, &dir};
        node.Load();
        node.Start();
        ASSERT_EQ(node.Tip()->nHeight, FLUSHED_AT);
        Indexes resumed{node};
        ASSERT_TRUE(resumed.InitAll());
        resumed.SyncAll();
        node.SubmitChain(*TheChains().builder, TheChains().main_tip);
        node.SyncEvents();
        for (BaseIndex* i : resumed.All()) {
            EXPECT_TRUE(i->GetSummary().synced) << i->GetName();
            EXPECT_EQ(i->GetSummary().best_block_hash, TheChains().main_tip) << i->GetName();
        }
        EXPECT_EQ(node.m_context.exit_status.load(), 0);
        ExpectSameAsFresh(node, resumed, same_positions);
    }

    std::optional<ECC_Context> m_ecc;
    test_util::TempDir m_dir;
    fs::path m_flushed{m_dir.path() / "flushed"};
};
} // namespace

namespace {
struct CommitKillRow {
    const char* name;
    std::chrono::steady_clock::duration locator_interval;
    std::optional<int> height; //!< none: no kill before the end of the sync
};

void PrintTo(const CommitKillRow& row, std::ostream* os) { PrintName(row.name, os); }

class IndexCommitKillTest : public IndexRestartTest, public ::testing::WithParamInterface<CommitKillRow>
{
};
} // namespace

// A child restarts the node, connects the rest of the chain without a flush, syncs the three
// indexes and dies right after the first commit of any of them at or above a height, or
// after the sync when no such commit comes. The blocks above the flushed height are gone
// from the block index then; the next start still opens every index.
TEST_P(IndexCommitKillTest, KilledAfterAnIndexCommitBeforeTheFlush)
{
    const CommitKillRow& row = GetParam();
    const fs::path dir = Copy("run");
    const int status = RunChild([&] {
        IndexNode node{{}, &dir};
        LoadAndCatchUp(node);
        Indexes indexes{node};
        for (BaseIndex* i : indexes.All()) {
            BaseIndexTestAccess::SetLocatorInterval(*i, row.locator_interval);
            BaseIndexTestAccess::SetHook(*i, [&](HookPoint point, const CBlockIndex* block) {
                if (point == HookPoint::COMMITTED && row.height && block->nHeight >= *row.height) raise(SIGKILL);
            });
        }
        if (!indexes.InitAll()) _exit(2);
        indexes.SyncAll();
        raise(SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ExpectResumes(dir, /*same_positions=*/true);
}

INSTANTIATE_TEST_SUITE_P(Rows, IndexCommitKillTest,
                         ::testing::Values(CommitKillRow{"a commit of the catch-up below the flushed height", std::chrono::steady_clock::duration::zero(), 5},
                                           CommitKillRow{"a commit of the catch-up above it", std::chrono::steady_clock::duration::zero(), FLUSHED_AT + 4},
                                           CommitKillRow{"every index's last commit, at the tip", std::chrono::steady_clock::duration::max(), std::nullopt}),
                         [](const ::testing::TestParamInfo<CommitKillRow>& info) { return std::to_string(info.index); });

// Indexes an older node committed past what its block index kept: the block index and the
// coins are those of the flushed height again, the indexes stay at the tip. Each index
// resumes at the highest block of its locator still known, or is rebuilt where its state
// cannot go back there, and says so.
TEST_F(IndexRestartTest, LocatorPastTheBlockIndexRewindsOrRebuilds)
{
    const fs::path dir = Copy("ahead");
    int resume_at{-1};
    {
        IndexNode node{{}, &dir};
        LoadAndCatchUp(node);
        Indexes indexes{node};
        ASSERT_TRUE(indexes.InitAll());
        indexes.SyncAll();
        node.Flush();
        node.SyncEvents();
        for (BaseIndex* i : indexes.All()) {
            CBlockLocator locator;
            ASSERT_TRUE(BaseIndexTestAccess::DB(*i).ReadBestBlock(locator));
            ASSERT_EQ(locator.vHave.front(), TheChains().main_tip) << i->GetName();
            // The highest block of the locator that the flushed block index holds.
            for (const uint256& hash : locator.vHave) {
                resume_at = TheChains().builder->HeightOf(hash);
                if (resume_at <= FLUSHED_AT) break;
            }
        }
    }
    for (const char* db : {"blocks/index", "chainstate"}) {
        std::filesystem::remove_all(dir / db);
        std::filesystem::copy(m_flushed / db, dir / db, std::filesystem::copy_options::recursive);
    }
    LogCapture log;
    ExpectResumes(dir, /*same_positions=*/false);
    for (const char* name : {"txindex", "basic block filter index", "coinstatsindex"}) {
        EXPECT_EQ(log.Matching(std::string(name) + ": best block " + TheChains().main_tip.ToString() +
                               " of the index is not in the block index; rewinding the index to height " + std::to_string(resume_at))
                      .size(),
                  1u)
            << name;
    }
    EXPECT_EQ(log.Matching("coinstatsindex: the index cannot resume at height " + std::to_string(resume_at) + "; rebuilding it from the blocks").size(), 1u);
    EXPECT_TRUE(log.Matching("txindex: the index cannot resume").empty());
}

// An index database whose CURRENT file is gone, or names a manifest that is gone, would open
// as a new database holding only its last log: the locator, without the records. It is
// wiped instead, with a line naming it, and the index is built again from the blocks.
TEST_F(IndexRestartTest, AnIndexDatabaseThatLostItsCurrentFileIsRebuilt)
{
    const fs::path dir = Copy("damaged");
    IndexNode node{{}, &dir};
    LoadAndCatchUp(node);
    node.Flush();
    {
        Indexes first{node};
        ASSERT_TRUE(first.InitAll());
        first.SyncAll();
    }
    {
        // Reopened, the records move from the log into a table; the next commit goes to
        // the new log.
        Indexes second{node};
        ASSERT_TRUE(second.InitAll());
        node.Flush();
        node.SyncEvents();
    }
    const fs::path indexes = gArgs.GetDataDir(true) / "indexes";
    const fs::path saved = m_dir.path() / "indexes-saved";
    std::filesystem::copy(indexes, saved, std::filesystem::copy_options::recursive);
    const fs::path index_dbs[]{indexes / "txindex", indexes / "blockfilter" / "basic" / "db", indexes / "coinstats" / "db"};
    for (const test_util::CurrentFileDamage& damage : test_util::CurrentFileDamages()) {
        SCOPED_TRACE(damage.name);
        std::filesystem::remove_all(indexes);
        std::filesystem::copy(saved, indexes, std::filesystem::copy_options::recursive);
        for (const fs::path& db : index_dbs) damage.apply(db);
        LogCapture log;
        Indexes again{node};
        ASSERT_TRUE(again.InitAll());
        for (int which = 0; which < 3; ++which) {
            EXPECT_EQ(log.Matching("Index database in " + fs::PathToString(index_dbs[which]) + " is damaged").size(), 1u) << which;
            EXPECT_FALSE(again.All()[which]->GetSummary().synced) << which;
        }
        again.SyncAll();
        EXPECT_EQ(node.m_context.exit_status.load(), 0);
        ExpectSameAsFresh(node, again, /*same_positions=*/true);
    }
}
