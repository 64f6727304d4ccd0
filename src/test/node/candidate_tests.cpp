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
        m_cs = &m_chainman->InitializeChainstate(nullptr);
        m_genesis = Header(m_builder.Genesis());
        m_chainman->ReceivedBlockTransactions(m_builder.Genesis(), m_genesis, FlatFilePos{0, 8});
        m_cs->m_chain.SetTip(*m_genesis);
    }

    CBlockIndex* Header(const CBlock& block)
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        BlockValidationState state;
        CBlockIndex* index = nullptr;
        EXPECT_TRUE(m_chainman->AcceptBlockHeader(block, state, &index, true)) << state.ToString();
        return index;
    }

    /** `n` blocks on the builder's tip, headers only. */
    std::vector<std::pair<std::shared_ptr<const CBlock>, CBlockIndex*>> Blocks(int n)
    {
        std::vector<std::pair<std::shared_ptr<const CBlock>, CBlockIndex*>> out;
        for (int i = 0; i < n; ++i) {
            auto block = m_builder.Mine();
            out.emplace_back(block, Header(*block));
        }
        return out;
    }

    void Receive(const std::pair<std::shared_ptr<const CBlock>, CBlockIndex*>& b)
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_chainman->ReceivedBlockTransactions(*b.first, b.second, FlatFilePos{0, 100});
    }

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
    EXPECT_EQ(b->m_chain_tx_count, 0u);
    EXPECT_EQ(b->nBlockDataPos, 100u);
    EXPECT_EQ(m_chainman->m_blockman.m_awaiting_parent_data.count(a), 1u);
    EXPECT_EQ(m_cs->setBlockIndexCandidates.count(b), 0u);

    Receive(blocks[0]);
    EXPECT_TRUE(m_chainman->m_blockman.m_awaiting_parent_data.empty());
    EXPECT_EQ(a->m_chain_tx_count, m_genesis->m_chain_tx_count + a_block->vtx.size());
    EXPECT_EQ(b->m_chain_tx_count, a->m_chain_tx_count + b_block->vtx.size());
    // Parent first: its sequence number is the smaller.
    EXPECT_LT(a->nSequenceId, b->nSequenceId);
    EXPECT_GT(a->nSequenceId, m_genesis->nSequenceId);
    EXPECT_EQ(m_cs->setBlockIndexCandidates.count(a), 1u);
    EXPECT_EQ(m_cs->FindMostWorkChain(), b);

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
        m_chainman->m_most_work_invalid = side[row.side_height - 1].second;
        m_cs->CheckForkWarningConditions();
        EXPECT_EQ(m_notifications.m_set.size(), row.warns ? 1u : 0u) << row.side_height;
        EXPECT_EQ(m_notifications.m_unset, row.warns ? 0 : 1) << row.side_height;
    }
    EXPECT_EQ(m_notifications.m_set.at(0),
              "Warning: We do not appear to fully agree with our peers! You may need to upgrade, or other nodes may need to upgrade.");
    // In download nothing is said either way.
    m_chainman->m_left_ibd = false;
    m_notifications.m_set.clear();
    m_notifications.m_unset = 0;
    m_cs->CheckForkWarningConditions();
    EXPECT_TRUE(m_notifications.m_set.empty());
    EXPECT_EQ(m_notifications.m_unset, 0);
}
