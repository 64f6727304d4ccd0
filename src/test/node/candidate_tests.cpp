/*
 * Exercises how validation picks the chain to follow: which block index entries become candidates,
 * how a failed block takes its descendants out, when a fork warning is raised, and how cache and
 * prune limits are worked out. The fixture's builder mines regtest blocks, Header enters them in
 * the block index and Receive reports their data as arrived. No block is connected: tests move the
 * tip with SetTip and read the resulting index state under cs_main.
 */
#include <chain.h>
#include <chainparams.h>
#include <kernel/notifications_interface.h>
#include <kernel/warning.h>
#include <key.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/chainman_setup.h>
#include <test/util/tempdir.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>

using test_chain::TestChainBuilder;

namespace {

/** Records the invalid-chain warning's state. */
class ForkWarningRecorder : public kernel::Notifications
{
public:
    void warningSet(kernel::Warning id, const bilingual_str& message) override
    {
        if (id == kernel::Warning::INVALID_CHAIN_MORE_WORK) m_set.push_back(message.original);
    }
    // Counts calls, not changes of state: clearing a warning that was not set still adds one,
    // which the quiet row of the fork warning test relies on.
    void warningUnset(kernel::Warning id) override
    {
        if (id == kernel::Warning::INVALID_CHAIN_MORE_WORK) ++m_unset;
    }
    std::vector<std::string> m_set;
    int m_unset{0};
};

/** Builder blocks whose headers are in the index; their data arrives when the test says. */
class CandidateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        // The manager owns the chainstate; m_cs only borrows it. No mempool is attached, which
        // leaves the pool budget wholly free in the cache size test.
        m_cs = &m_chainman->InitializeChainstate(nullptr);
        m_genesis = Header(m_builder.Genesis());
        // Genesis needs its data marked as received before other blocks do, because a block's
        // chain transaction count builds on its parent's.
        m_chainman->ReceivedBlockTransactions(m_builder.Genesis(), m_genesis, FlatFilePos{0, 8});
        m_cs->m_chain.SetTip(*m_genesis);
    }

    CBlockIndex* Header(const CBlock& block) { return test_chain::AcceptHeader(*m_chainman, block); }

    /** `n` blocks on the builder's tip, headers only. */
    std::vector<std::pair<std::shared_ptr<const CBlock>, CBlockIndex*>> Blocks(int n)
    {
        std::vector<std::pair<std::shared_ptr<const CBlock>, CBlockIndex*>> out;
        for (int i = 0; i < n; ++i) {
            // Mine moves the builder's tip, so each pass builds on the block before: Blocks(3) on
            // a fresh builder gives heights 1, 2 and 3 at indexes 0, 1 and 2.
            auto block = m_builder.Mine();
            out.emplace_back(block, Header(*block));
        }
        return out;
    }

    void Receive(const std::pair<std::shared_ptr<const CBlock>, CBlockIndex*>& b)
    {
        // A caller may already hold cs_main, as when a parent is received late; the mutex is
        // recursive, so locking it again does not deadlock.
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_chainman->ReceivedBlockTransactions(*b.first, b.second, FlatFilePos{0, 100});
    }

    // Member order matters. The manager is built from the directory, interrupt, notifications and
    // parameters, so they are declared before it and, destroyed in reverse order, outlive it.
    ECC_Context m_ecc;
    test_util::TempDir m_dir;
    util::SignalInterrupt m_interrupt;
    ForkWarningRecorder m_notifications;
    std::unique_ptr<const CChainParams> m_params{CChainParams::RegTest({})};
    std::unique_ptr<ChainstateManager> m_chainman{test_chain::MakeChainman(m_interrupt, *m_params, m_dir.path(), m_notifications)};
    TestChainBuilder m_builder{*m_params};
    Chainstate* m_cs{nullptr};
    CBlockIndex* m_genesis{nullptr};
};

} // namespace

TEST_F(CandidateTest, ChildBeforeParentWaitsThenBothBecomeCandidates)
{
    const auto blocks = Blocks(2);
    const auto& [a_block, a] = blocks[0];
    const auto& [b_block, b] = blocks[1];
    Receive(blocks[1]);
    std::lock_guard<RecursiveMutex> lock{cs_main};
    EXPECT_TRUE(b->nStatus & BLOCK_HAVE_DATA);
    // Zero means that the data of some ancestor is still missing, so the block cannot be a
    // candidate although its own data is there.
    EXPECT_EQ(b->m_chain_tx_count, 0u);
    EXPECT_EQ(b->nBlockDataPos, 100u);
    EXPECT_EQ(m_chainman->m_blockman.m_awaiting_parent_data.count(a), 1u);
    EXPECT_EQ(m_cs->setBlockIndexCandidates.count(b), 0u);

    // One call settles both blocks: the parent gets its count, then the child waiting under it is
    // released.
    Receive(blocks[0]);
    EXPECT_TRUE(m_chainman->m_blockman.m_awaiting_parent_data.empty());
    // Counts add up along the chain: with one transaction in each block they run 1 for genesis, 2
    // for a and 3 for b.
    EXPECT_EQ(a->m_chain_tx_count, m_genesis->m_chain_tx_count + a_block->vtx.size());
    EXPECT_EQ(b->m_chain_tx_count, a->m_chain_tx_count + b_block->vtx.size());
    // Parent first: its sequence number is the smaller.
    EXPECT_LT(a->nSequenceId, b->nSequenceId);
    EXPECT_GT(a->nSequenceId, m_genesis->nSequenceId);
    EXPECT_EQ(m_cs->setBlockIndexCandidates.count(a), 1u);
    EXPECT_EQ(m_cs->FindMostWorkChain(), b);

    // Pruning drops candidates with less work than the tip. With the tip moved to b, genesis and a
    // go and b alone stays.
    m_cs->m_chain.SetTip(*b);
    m_cs->PruneBlockIndexCandidates();
    EXPECT_EQ(m_cs->setBlockIndexCandidates.size(), 1u);
}

TEST_F(CandidateTest, FailuresOnTheWayDropTheirDescendants)
{
    const auto blocks = Blocks(3);
    for (const auto& b : blocks) Receive(b);
    std::lock_guard<RecursiveMutex> lock{cs_main};
    CBlockIndex* failed = blocks[0].second;

    // A commitment mismatch leaves the entry alone.
    BlockValidationState mutated;
    mutated.MarkInvalid(BlockValidationResult::BLOCK_COMMITMENT_MISMATCH, "bad-witness-merkle-match");
    // A mismatch can come from an altered copy of a block whose header hash is unchanged, so it
    // says nothing final about the hash.
    m_cs->InvalidBlockFound(failed, mutated);
    EXPECT_EQ(failed->nStatus & BLOCK_FAILED_MASK, 0u);
    EXPECT_TRUE(m_chainman->m_invalid_blocks.empty());

    BlockValidationState invalid;
    invalid.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-cb-amount");
    m_cs->InvalidBlockFound(failed, invalid);
    EXPECT_TRUE(failed->nStatus & BLOCK_FAILED_VALID);
    EXPECT_EQ(m_chainman->m_invalid_blocks, std::set<CBlockIndex*>{failed});
    EXPECT_EQ(m_chainman->m_most_work_invalid, failed);
    // The best header sat above it: it falls back to the tip.
    EXPECT_EQ(m_chainman->m_best_header, m_genesis);

    // The search marks descendants lazily: it starts from the candidate with the most work, meets
    // the failed ancestor, flags and drops the entries between, and tries again until genesis is
    // left. That is why the most-work invalid entry moves from the first block to the third only
    // now.
    EXPECT_EQ(m_cs->FindMostWorkChain(), m_genesis);
    EXPECT_TRUE(blocks[1].second->nStatus & BLOCK_FAILED_PARENT);
    EXPECT_TRUE(blocks[2].second->nStatus & BLOCK_FAILED_PARENT);
    EXPECT_EQ(m_chainman->m_most_work_invalid, blocks[2].second);
    EXPECT_EQ(m_cs->setBlockIndexCandidates, (std::set<CBlockIndex*, node::CBlockIndexWorkComparator>{m_genesis}));
}

TEST_F(CandidateTest, ForkWarningAboveSixBlocksOfWork)
{
    // The tip at height 2, an invalid branch from genesis of 8 and of 9 blocks: their
    // work exceeds the tip's by exactly six and by seven blocks.
    auto main_chain = Blocks(2);
    m_builder.BuildOn(m_genesis->GetBlockHash());
    auto side = Blocks(9);
    std::lock_guard<RecursiveMutex> lock{cs_main};
    m_cs->m_chain.SetTip(*main_chain.back().second);
    m_chainman->m_left_ibd = true;
    struct Row {
        int side_height;
        bool warns;
    };
    for (const Row& row : std::vector<Row>{{8, false}, {9, true}}) {
        m_notifications.m_set.clear();
        m_notifications.m_unset = 0;
        // Index 7 is the side block at height 8, and 8 - 2 = 6 blocks of extra work stay quiet;
        // index 8 is height 9, and 7 warn. Regtest blocks here have equal work, so heights can be
        // compared directly.
        m_chainman->m_most_work_invalid = side[row.side_height - 1].second;
        m_cs->CheckForkWarningConditions();
        EXPECT_EQ(m_notifications.m_set.size(), row.warns ? 1u : 0u) << row.side_height;
        EXPECT_EQ(m_notifications.m_unset, row.warns ? 0 : 1) << row.side_height;
    }
    // The text comes from the last row, so the warning row has to stay last: each row clears the
    // recorder first.
    EXPECT_EQ(m_notifications.m_set.at(0),
              "Warning: We do not appear to fully agree with our peers! You may need to upgrade, or other nodes may need to upgrade.");
    // In download nothing is said either way.
    m_chainman->m_left_ibd = false;
    m_notifications.m_set.clear();
    m_notifications.m_unset = 0;
    // The nine-block branch is still the most-work invalid one, so the download state alone keeps
    // this call silent.
    m_cs->CheckForkWarningConditions();
    EXPECT_TRUE(m_notifications.m_set.empty());
    EXPECT_EQ(m_notifications.m_unset, 0);
}

TEST_F(CandidateTest, ResettingFailuresRestoresTheBranch)
{
    const auto blocks = Blocks(3);
    for (const auto& b : blocks) Receive(b);
    struct Row {
        const char* name;
        int reset; //!< index of the block whose flags are reset
    };
    for (const Row& row : std::vector<Row>{{"the failed block", 0}, {"a descendant", 2}}) {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        BlockValidationState invalid;
        invalid.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-cb-amount");
        m_cs->InvalidBlockFound(blocks[0].second, invalid);
        // This call is also a step of the setup: it flags the descendants and removes them from
        // the candidates, giving the reset something to undo on the whole branch.
        ASSERT_EQ(m_cs->FindMostWorkChain(), m_genesis);
        // The reset reaches both ways. Started from index 2 it also clears the ancestors at 0 and
        // 1, since the block could not be valid above a failed one.
        m_cs->ResetBlockFailureFlags(blocks[row.reset].second);
        for (const auto& b : blocks) EXPECT_EQ(b.second->nStatus & BLOCK_FAILED_MASK, 0u) << row.name;
        EXPECT_TRUE(m_chainman->m_invalid_blocks.empty()) << row.name;
        // From the failed block on, the branch is offered again; reset from above it,
        // only the descendants of the reset block come back.
        EXPECT_EQ(m_cs->FindMostWorkChain(), blocks[2].second) << row.name;
        EXPECT_EQ(m_cs->setBlockIndexCandidates.count(blocks[0].second), row.reset == 0 ? 1u : 0u) << row.name;
        EXPECT_EQ(m_chainman->m_most_work_invalid, nullptr) << row.name;
    }
}

TEST_F(CandidateTest, CoinsCacheSizeAgainstItsBudget)
{
    m_cs->InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
    m_cs->InitCoinsCache(1 << 20);
    for (uint32_t i = 0; i < 1000; ++i) {
        m_cs->CoinsTip().AddCoin(COutPoint{Txid::FromUint256(uint256::ONE), i}, Coin{CTxOut{1, CScript() << OP_TRUE}, 1, false}, false);
    }
    // Measured, not written as a constant, because memory use depends on the platform and the
    // allocator.
    const size_t usage = m_cs->CoinsTip().DynamicMemoryUsage();
    struct Row {
        size_t cache_budget;
        size_t pool_budget; //!< unused by the absent pool: all of it counts
        CoinsCacheSizeState state;
    };
    std::lock_guard<RecursiveMutex> lock{cs_main};
    // With a usage of 90000 the budgets are 89999, exceeded, so critical; 89999 + 1, met exactly
    // but over nine tenths, so large; 90000, likewise large; and 100001, whose nine tenths round
    // down to 90000 and are not exceeded, so OK.
    for (const Row& row : std::vector<Row>{
             {usage - 1, 0, CoinsCacheSizeState::CRITICAL},
             {usage - 1, 1, CoinsCacheSizeState::LARGE},
             {usage, 0, CoinsCacheSizeState::LARGE},
             {usage * 10 / 9 + 1, 0, CoinsCacheSizeState::OK},
         }) {
        EXPECT_EQ(m_cs->GetCoinsCacheSizeState(row.cache_budget, row.pool_budget), row.state) << row.cache_budget << " " << row.pool_budget;
    }
}

TEST_F(CandidateTest, PruneRangeKeepsTheLast288Blocks)
{
    std::lock_guard<RecursiveMutex> lock{cs_main};
    EXPECT_EQ(m_chainman->GetPruneRange(*m_cs, 1000), (std::pair<int, int>{0, 0}));
    // A chain of headers 300 high stands for the tip here.
    CBlockIndex* tip = m_genesis;
    std::vector<std::unique_ptr<CBlockIndex>> entries;
    // Sized in full up front: the entries keep pointers into this vector, and growing it would
    // leave them dangling.
    std::vector<uint256> hashes(300);
    for (int h = 1; h <= 300; ++h) {
        entries.push_back(std::make_unique<CBlockIndex>());
        CBlockIndex& e = *entries.back();
        hashes[h - 1] = uint256{std::vector<unsigned char>(32, static_cast<unsigned char>(h))};
        e.phashBlock = &hashes[h - 1];
        e.pprev = tip;
        e.nHeight = h;
        // Needs pprev and nHeight set first, as the skip pointer is found by walking back from the
        // parent.
        e.BuildSkip();
        tip = &e;
    }
    m_cs->m_chain.SetTip(*tip);
    // 300 - 288 = 12 is the highest block that may go, below the requested 1000; in the next check
    // the request of 5 is the lower bound and wins.
    EXPECT_EQ(m_chainman->GetPruneRange(*m_cs, 1000), (std::pair<int, int>{0, 12}));
    EXPECT_EQ(m_chainman->GetPruneRange(*m_cs, 5), (std::pair<int, int>{0, 5}));
    // The entries die with this test body while the chainstate lives until the fixture is torn
    // down, so the chain must stop pointing at them.
    m_cs->m_chain.SetTip(*m_genesis);
}
