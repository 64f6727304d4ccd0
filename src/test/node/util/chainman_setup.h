#ifndef VORLENT_TEST_NODE_UTIL_CHAINMAN_SETUP_H
#define VORLENT_TEST_NODE_UTIL_CHAINMAN_SETUP_H

#include <chainparams.h>
#include <kernel/notifications_interface.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace test_chain {
/** A chainstate manager with default options over `datadir` (blocks in its "blocks"). */
inline std::unique_ptr<ChainstateManager> MakeChainman(const util::SignalInterrupt& interrupt, const CChainParams& params,
                                                       const fs::path& datadir, kernel::Notifications& notifications,
                                                       int32_t script_threads = 0,
                                                       const std::function<void(kernel::ChainstateManagerOpts&)>& adjust = {},
                                                       const std::function<void(node::BlockManager::Options&)>& adjust_blocks = {})
{
    kernel::ChainstateManagerOpts opts{.chain_params = params, .datadir = datadir, .kernel_notifications = notifications, .script_threads = script_threads};
    if (adjust) adjust(opts);
    // Start-up makes the blocks directory before the block manager sets up its key there.
    fs::create_directories(datadir / "blocks");
    node::BlockManager::Options blocks_opts{.chain_params = params, .blocks_directory = datadir / "blocks", .kernel_notifications = notifications};
    if (adjust_blocks) adjust_blocks(blocks_opts);
    return std::make_unique<ChainstateManager>(interrupt, std::move(opts), std::move(blocks_opts));
}

/** Accepts a header whose proof of work the caller vouches for; its entry (null when refused). */
inline CBlockIndex* AcceptHeader(ChainstateManager& chainman, const CBlockHeader& header)
{
    std::lock_guard<RecursiveMutex> lock{cs_main};
    BlockValidationState state;
    CBlockIndex* index = nullptr;
    EXPECT_TRUE(chainman.AcceptBlockHeader(header, state, &index, true)) << state.ToString();
    return index;
}
/** Stores the block and connects it on the tip of cs, without the checks of block acceptance. */
inline void PlaceBlock(ChainstateManager& chainman, Chainstate& cs, const CBlock& block)
{
    std::lock_guard<RecursiveMutex> lock{cs_main};
    BlockValidationState state;
    CBlockIndex* index = nullptr;
    ASSERT_TRUE(chainman.AcceptBlockHeader(block, state, &index, true)) << state.ToString();
    const FlatFilePos pos = chainman.m_blockman.SaveBlockToDisk(block, index->nHeight);
    chainman.ReceivedBlockTransactions(block, index, pos);
    CCoinsViewCache scratch{&cs.CoinsTip()};
    ASSERT_TRUE(cs.ConnectBlock(block, state, index, scratch)) << state.ToString();
    ASSERT_TRUE(scratch.Flush());
    cs.m_chain.SetTip(*index);
}
} // namespace test_chain

#endif // VORLENT_TEST_NODE_UTIL_CHAINMAN_SETUP_H
