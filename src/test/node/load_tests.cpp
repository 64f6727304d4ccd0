#include <test/node/activation_fixture.h>

#include <streams.h>
#include <test/util/log_capture.h>
#include <txdb.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using activation_test::TestNode;
using test_chain::TestChainBuilder;

namespace {

/**
 * The reference chain of 125 blocks (spends from 101 on, so blocks carry undo data) and a
 * fork from height 115, 12 blocks long, that wins. Built once.
 */
struct LoadChains {
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    std::vector<std::shared_ptr<const CBlock>> main_chain;
    std::vector<std::shared_ptr<const CBlock>> fork;
    uint256 main_model_hash;
    uint256 fork_model_hash;

    LoadChains()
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

uint256 StoredCoinsHash(TestNode& node)
{
    std::lock_guard<RecursiveMutex> lock{cs_main};
    return test_chain::CoinsSetHash(test_chain::ReadAllCoins(node.m_cs->CoinsDB()));
}

/** XORs one byte of a file in place. */
void FlipByte(const fs::path& file_path, uint64_t offset)
{
    std::fstream file(fs::PathToString(file_path), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file.is_open());
    file.seekg(offset);
    char c = 0;
    file.read(&c, 1);
    c ^= 0x01;
    file.seekp(offset);
    file.write(&c, 1);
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
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test_util::TempDir dir;
        {
            // The fork is connected, its blocks and undo data stored, but the coins
            // database still stands at the main chain's tip.
            TestNode node{*m_chains.params, 0, {}, &dir.path()};
            node.Start();
            for (const auto& b : m_chains.main_chain) ASSERT_TRUE(node.Submit(b));
            node.FlushedCoins();
            for (const auto& b : m_chains.fork) ASSERT_TRUE(node.Submit(b));
            std::lock_guard<RecursiveMutex> lock{cs_main};
            ASSERT_EQ(node.m_cs->CoinsDB().GetBestBlock(), m_chains.main_chain.back()->GetHash());
            ASSERT_TRUE(node.m_chainman->m_blockman.FlushChainstateBlockFile(node.m_cs->m_chain.Height()));
            ASSERT_TRUE(node.m_chainman->m_blockman.WriteBlockIndexDB());
        }
        if (row.empty_coins) std::filesystem::remove_all(dir.path() / "chainstate");
        if (row.empty_coins) {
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
        if (row.fork_coins) {
            // Down to the fork point, not below it; then up from its child.
            EXPECT_EQ(log.Matching("Rolling back ").size(), 10u);
            EXPECT_TRUE(log.Matching(" (115)").empty());
            EXPECT_EQ(log.Matching("Rolling forward ").size(), 12u);
        } else {
            EXPECT_TRUE(log.Matching("Rolling back ").empty());
            EXPECT_EQ(log.Matching("Rolling forward ").size(), 125u);
        }
        EXPECT_EQ(Verify(node, 4, 0), VerifyDBResult::VERIFY_OK);
    }
}
