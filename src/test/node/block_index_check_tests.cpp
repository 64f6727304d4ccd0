/*
 * Builds small regtest block trees by hand and runs the CheckBlockIndex walk over them, expecting
 * it either to return quietly or to abort on a named condition. The fixture prepares one sound
 * tree, and its tests run the walk on that tree as it is, with pruned data, and with one piece of
 * bookkeeping damaged at a time. The last test uses its own chain managers to cover an index
 * without an active chain. Index state is read and changed under cs_main, and damage is done
 * inside death tests so that it stays in the child process.
 */
#include <chain.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/chainman_setup.h>
#include <test/util/tempdir.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using test_chain::TestChainBuilder;

namespace {

/** The condition text of a failed assertion as a pattern that matches it literally. */
std::string LiteralAssertionPattern(const std::string& text)
{
    std::string out;
    for (char ch : text) {
        // Escapes regex metacharacters, so "a.count(b)" becomes "a\.count\(b\)", while plain
        // letters pass through unchanged.
        if (std::string_view{"\\^$.|?*+()[]{}"}.find(ch) != std::string_view::npos) out += '\\';
        out += ch;
    }
    return out;
}

/**
 * A tree with every kind of entry the walk meets: the active chain G-a1-a2-a3, a fork
 * b2-b3-b4 off a1 with more work whose root failed, and c5 on a3 whose data arrived while
 * its parent c4 is a header only (so it waits, and c5 is the best header).
 */
class BlockIndexCheckTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        // In this style the child process runs the test again from its start, including this
        // setup, so it builds its own tree.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // MineAndReceive takes cs_main again below, which works because the mutex is recursive.
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_cs = &m_chainman->InitializeChainstate(nullptr);
        CBlockIndex* genesis = Header(m_builder.Genesis());
        m_chainman->ReceivedBlockTransactions(m_builder.Genesis(), genesis, FlatFilePos{0, 8});
        m_cs->m_chain.SetTip(*genesis);

        // Each mined block extends the builder's current tip, so the order of the pointers fixes
        // the heights: a1 is 1, a2 is 2, a3 is 3.
        for (CBlockIndex** entry : {&m_a1, &m_a2, &m_a3}) *entry = MineAndReceive();
        const uint256 a3_hash = m_builder.TipHash();
        // Only the header is accepted here, so c5 in the next step has a known parent but no
        // parent transactions to count from.
        m_c4 = Header(*m_builder.Mine());
        m_c5 = MineAndReceive();
        // Moving the builder back to height 1 makes b2 a sibling of a2. The fork then ends at
        // height 4, one block above a3.
        m_builder.BuildOn(m_a1->GetBlockHash());
        for (CBlockIndex** entry : {&m_b2, &m_b3, &m_b4}) *entry = MineAndReceive();
        m_builder.BuildOn(a3_hash);

        // The tip is set directly, without connecting blocks. It must come before pruning, which
        // measures the candidates against the current tip.
        m_cs->m_chain.SetTip(*m_a3);
        m_cs->PruneBlockIndexCandidates();
        BlockValidationState state;
        state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-test");
        m_cs->InvalidBlockFound(m_b2, state);
    }

    CBlockIndex* Header(const CBlock& block) { return test_chain::AcceptHeader(*m_chainman, block); }

    CBlockIndex* MineAndReceive()
    {
        const auto block = m_builder.Mine();
        CBlockIndex* index = Header(*block);
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_chainman->ReceivedBlockTransactions(*block, index, FlatFilePos{0, 100});
        return index;
    }

    // Members are destroyed in reverse order, so the chain manager goes before the parameters,
    // notifications, interrupt and directory it was built with.
    ECC_Context m_ecc;
    test_util::TempDir m_dir;
    util::SignalInterrupt m_interrupt;
    kernel::Notifications m_notifications;
    std::unique_ptr<const CChainParams> m_params{CChainParams::RegTest({})};
    std::unique_ptr<ChainstateManager> m_chainman{test_chain::MakeChainman(m_interrupt, *m_params, m_dir.path(), m_notifications)};
    TestChainBuilder m_builder{*m_params};
    Chainstate* m_cs{nullptr};
    CBlockIndex *m_a1{nullptr}, *m_a2{nullptr}, *m_a3{nullptr};
    CBlockIndex *m_b2{nullptr}, *m_b3{nullptr}, *m_b4{nullptr};
    CBlockIndex *m_c4{nullptr}, *m_c5{nullptr};
};

} // namespace

TEST_F(BlockIndexCheckTest, SoundTreeWithForkFailureAndWaitingBlockPasses)
{
    // The assertions first prove that the tree has the intended shape; otherwise the walk could
    // pass without meeting the fork or the waiting block.
    std::lock_guard<RecursiveMutex> lock{cs_main};
    ASSERT_EQ(m_chainman->m_best_header, m_c5);
    ASSERT_EQ(m_chainman->m_blockman.m_awaiting_parent_data.count(m_c4), 1u);
    ASSERT_TRUE(m_b2->nStatus & BLOCK_FAILED_VALID);
    ASSERT_GT(m_b4->nChainWork, m_a3->nChainWork);
    m_chainman->CheckBlockIndex();
    // The walk changes nothing.
    EXPECT_EQ(m_cs->setBlockIndexCandidates.count(m_a3), 1u);
    EXPECT_EQ(m_chainman->m_blockman.m_awaiting_parent_data.size(), 1u);
}

TEST_F(BlockIndexCheckTest, PrunedDataBelowStoredBlocksPasses)
{
    std::lock_guard<RecursiveMutex> lock{cs_main};
    m_chainman->m_blockman.m_have_pruned = true;
    // nTx keeps its value while the data flags go, a mismatch accepted only because m_have_pruned
    // is set. The same change without that flag is a failing row in the next test.
    m_a1->nStatus &= ~(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO_DATA);
    m_chainman->CheckBlockIndex();
}

TEST_F(BlockIndexCheckTest, BrokenIndexesStopWithTheirCondition)
{
    struct Row {
        const char* what;
        std::function<void(BlockIndexCheckTest&)> breakage;
        std::string condition;
    };
    // The rows are independent: each breakage starts from the sound tree. The count is changed on
    // b4, a leaf, so no child's sum is disturbed as well.
    const Row rows[]{
        {"the tip is missing from the candidates",
         [](BlockIndexCheckTest& t) { t.m_cs->setBlockIndexCandidates.erase(t.m_a3); },
         "c->setBlockIndexCandidates.count(pindex)"},
        {"a block stored before its parent is not waiting",
         [](BlockIndexCheckTest& t) { t.m_chainman->m_blockman.m_awaiting_parent_data.clear(); },
         "foundInUnlinked"},
        {"a chain transaction count off by one",
         [](BlockIndexCheckTest& t) { t.m_b4->m_chain_tx_count += 1; }, // on the failed fork
         "pindex->m_chain_tx_count == pindex->nTx + pindex->pprev->m_chain_tx_count"},
        {"data gone though nothing was pruned",
         [](BlockIndexCheckTest& t) { t.m_a1->nStatus &= ~(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO_DATA); },
         "!(pindex->nStatus & BLOCK_HAVE_DATA) == (pindex->nTx == 0)"},
        {"a connected block still listed as waiting",
         [](BlockIndexCheckTest& t) { t.m_chainman->m_blockman.m_awaiting_parent_data.emplace(t.m_a2, t.m_a3); },
         "!foundInUnlinked"},
    };
    for (const auto& row : rows) {
        // The breakage runs only in the child, leaving the parent's tree intact for the next row.
        // The closing quote in the pattern ties the text to the end of the printed condition.
        EXPECT_DEATH(
            {
                std::lock_guard<RecursiveMutex> lock{cs_main};
                row.breakage(*this);
                m_chainman->CheckBlockIndex();
            },
            "CheckBlockIndex.*" + LiteralAssertionPattern(row.condition) + "' failed")
            << row.what;
    }
}

TEST(BlockIndexCheckRatio, EmptyActiveChainAllowsOnlyTheGenesisHeader)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ECC_Context ecc;
    const auto params = CChainParams::RegTest({});
    TestChainBuilder builder{*params};
    const auto next = builder.Mine();
    // With ratio 0 the walk is off, so the same index that aborts with ratio 1 goes unnoticed.
    for (const int ratio : {0, 1}) {
        const test_util::TempDir dir;
        const util::SignalInterrupt interrupt;
        kernel::Notifications notifications;
        const auto chainman = test_chain::MakeChainman(interrupt, *params, dir.path(), notifications, 0,
                                                       [&](kernel::ChainstateManagerOpts& o) { o.check_block_index = ratio; });
        std::lock_guard<RecursiveMutex> lock{cs_main};
        // No tip is set afterwards, so the active chain stays empty. One header satisfies the size
        // limit of 1, and accepting the second makes the size 2.
        chainman->InitializeChainstate(nullptr);
        BlockValidationState state;
        ASSERT_TRUE(chainman->AcceptBlockHeader(params->GenesisBlock(), state, nullptr, true));
        chainman->CheckBlockIndex(); // as during a reindex
        ASSERT_TRUE(chainman->AcceptBlockHeader(*next, state, nullptr, true));
        if (ratio == 0) {
            chainman->CheckBlockIndex(); // never walks
        } else {
            EXPECT_DEATH(chainman->CheckBlockIndex(), LiteralAssertionPattern("m_blockman.m_block_index.size() <= 1"));
        }
    }
}
