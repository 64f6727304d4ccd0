#include <node/chainstate.h>

#include <chainparams.h>
#include <common/args.h>
#include <consensus/validation.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/chainman_setup.h>
#include <test/util/tempdir.h>
#include <txdb.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {
constexpr int64_t MIB{1 << 20};

struct CacheRow {
    std::string dbcache; //!< empty: not given
    bool txindex;
    size_t filter_types;
    double block_index, tx_index, filter_index, coins_db, coins_tip; //!< MiB
};

TEST(CalculateCacheSizes, SplitsTheBudgetAsTheRowsSay)
{
    const CacheRow rows[]{
        {"", false, 0, 2, 0, 0, 8, 440},
        {"450", true, 0, 2, 56, 0, 8, 384},
        {"450", true, 1, 2, 56, 49, 8, 335},
        {"450", false, 2, 2, 0, 28, 8, 384},
        {"4", false, 0, 0.5, 0, 0, 1.75, 1.75},
        {"0", false, 0, 0.5, 0, 0, 1.75, 1.75},
        {"-7", false, 0, 0.5, 0, 0, 1.75, 1.75},
        {"16384", true, 1, 2, 1024, 1024, 8, 14326},
        {"16385", true, 1, 2, 1024, 1024, 8, 14326},
        // Shifted to bytes before clamping, this overflowed.
        {"4611686018427387904", true, 1, 2, 1024, 1024, 8, 14326},
        {"9223372036854775807", false, 0, 2, 0, 0, 8, 16374},
    };
    for (const CacheRow& row : rows) {
        ArgsManager args;
        if (!row.dbcache.empty()) args.ForceSetArg("-dbcache", row.dbcache);
        if (row.txindex) args.ForceSetArg("-txindex", "1");
        const node::CacheSizes sizes{node::CalculateCacheSizes(args, row.filter_types)};
        SCOPED_TRACE("-dbcache=" + row.dbcache);
        EXPECT_EQ(sizes.block_index_db_bytes, static_cast<int64_t>(row.block_index * MIB));
        EXPECT_EQ(sizes.tx_index_bytes, static_cast<int64_t>(row.tx_index * MIB));
        EXPECT_EQ(sizes.filter_index_bytes, static_cast<int64_t>(row.filter_index * MIB));
        EXPECT_EQ(sizes.coins_db_bytes, static_cast<int64_t>(row.coins_db * MIB));
        EXPECT_EQ(sizes.coins_tip_bytes, static_cast<int64_t>(row.coins_tip * MIB));
    }
}

/** A data directory made by a node of `params` holding `blocks` empty blocks after genesis,
 *  flushed and closed; and loads of it. */
class LoadChainstateTest : public ::testing::Test
{
protected:
    void Build(const CChainParams& params, int blocks)
    {
        auto chainman{Make(params)};
        ASSERT_EQ(std::get<0>(Load(*chainman, {})), node::ChainstateLoadOutcome::SUCCESS);
        BlockValidationState state;
        ASSERT_TRUE(chainman->ActiveChainstate().ActivateBestChain(state));
        test_chain::TestChainBuilder builder{params};
        builder.MineEmpty(blocks);
        for (const auto& block : builder.ChainTo(builder.TipHash())) {
            ASSERT_TRUE(chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr));
        }
        std::lock_guard<RecursiveMutex> lock{cs_main};
        for (Chainstate* cs : chainman->GetAll()) cs->ForceFlushStateToDisk();
        if (const CBlockIndex* tip{chainman->ActiveTip()}) m_tip_time = tip->GetBlockTime();
    }
    std::unique_ptr<ChainstateManager> Make(const CChainParams& params)
    {
        return test_chain::MakeChainman(m_interrupt, params, m_dir.path(), m_notifications);
    }
    node::ChainstateLoadResult Load(ChainstateManager& chainman, node::ChainstateLoadOptions options)
    {
        ArgsManager args;
        return node::LoadChainstate(chainman, node::CalculateCacheSizes(args, 0), options);
    }

    ECC_Context m_ecc;
    test_util::TempDir m_dir;
    util::SignalInterrupt m_interrupt;
    kernel::Notifications m_notifications;
    std::unique_ptr<const CChainParams> m_params{CChainParams::RegTest({})};
    int64_t m_tip_time{0};
};

TEST_F(LoadChainstateTest, AnEmptyDirectoryLoadsWithItsGenesisBlockWritten)
{
    auto chainman{Make(*m_params)};
    EXPECT_EQ(std::get<0>(Load(*chainman, {})), node::ChainstateLoadOutcome::SUCCESS);
    EXPECT_EQ(std::get<0>(node::VerifyLoadedChainstate(*chainman, {})), node::ChainstateLoadOutcome::SUCCESS);
    std::lock_guard<RecursiveMutex> lock{cs_main};
    EXPECT_NE(chainman->m_blockman.LookupBlockIndex(m_params->GenesisBlock().GetHash()), nullptr);
}

TEST_F(LoadChainstateTest, AnotherChainsDirectoryIsIncompatibleUnlessWiped)
{
    Build(*CChainParams::Main(), 0);
    auto [outcome, message]{Load(*Make(*m_params), {})};
    EXPECT_EQ(outcome, node::ChainstateLoadOutcome::INCOMPATIBLE_DATABASE);
    EXPECT_EQ(message.original, "Incorrect or no genesis block found. Wrong datadir for network?");
    node::ChainstateLoadOptions wipe;
    wipe.wipe_block_index = wipe.wipe_coins_db = true;
    EXPECT_EQ(std::get<0>(Load(*Make(*m_params), wipe)), node::ChainstateLoadOutcome::SUCCESS);
}

TEST_F(LoadChainstateTest, AnInterruptBeforeTheBlockIndexIsInterrupted)
{
    Build(*m_params, 3);
    auto chainman{Make(*m_params)};
    ASSERT_TRUE(m_interrupt());
    auto [outcome, message]{Load(*chainman, {})};
    EXPECT_EQ(outcome, node::ChainstateLoadOutcome::INTERRUPTED);
    EXPECT_TRUE(message.empty());
}

TEST_F(LoadChainstateTest, ATipTwoHoursAheadPassesAndOneSecondMoreFails)
{
    Build(*m_params, 3);
    for (const auto& [ahead, outcome] : {std::pair{7200, node::ChainstateLoadOutcome::SUCCESS},
                                         std::pair{7201, node::ChainstateLoadOutcome::FAILURE}}) {
        auto chainman{Make(*m_params)};
        ASSERT_EQ(std::get<0>(Load(*chainman, {})), node::ChainstateLoadOutcome::SUCCESS);
        SetMockTime(m_tip_time - ahead);
        auto [verified, message]{node::VerifyLoadedChainstate(*chainman, {})};
        SetMockTime(0);
        EXPECT_EQ(verified, outcome) << ahead;
        if (outcome != node::ChainstateLoadOutcome::SUCCESS) {
            EXPECT_TRUE(message.original.starts_with("The block database contains a block which appears to be from the future."));
        }
    }
}

TEST_F(LoadChainstateTest, PrunedThenUnprunedAsksForAReindex)
{
    Build(*m_params, 2);
    {
        auto chainman{Make(*m_params)};
        ASSERT_EQ(std::get<0>(Load(*chainman, {})), node::ChainstateLoadOutcome::SUCCESS);
        std::lock_guard<RecursiveMutex> lock{cs_main};
        ASSERT_TRUE(chainman->m_blockman.m_index_db->WriteFlag("prunedblockfiles", true));
    }
    auto [outcome, message]{Load(*Make(*m_params), {})};
    EXPECT_EQ(outcome, node::ChainstateLoadOutcome::FAILURE);
    EXPECT_EQ(message.original, "You need to rebuild the database using -reindex to go back to unpruned mode.  This will redownload "
                                "the entire blockchain");
}
} // namespace
