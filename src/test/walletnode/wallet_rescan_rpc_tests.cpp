// rescanblockchain on a node that pruned the block data below a height: a range reaching into it
// is refused after the slot was claimed, which is free again; a range above it is scanned; a
// block whose data cannot be read fails the scan.

#include <test/walletnode/command_rpc.h>
#include <test/walletnode/forward_chain.h>
#include <test/walletnode/track_node.h>

#include <primitives/block.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <wallet/rpc/rescan.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace wallet;

namespace {
/** The node's chain as a node that kept the block data from `kept_from` on sees it, and that
 *  finds the data of the `unreadable` block broken. */
class RescanPrunedChain : public walletnode_test::ForwardChain
{
public:
    using ForwardChain::ForwardChain;
    bool havePruned() override { return true; }
    bool hasBlocks(const uint256& block_hash, int min_height, std::optional<int> max_height) override
    {
        return min_height >= kept_from && ForwardChain::hasBlocks(block_hash, min_height, max_height);
    }
    bool findBlock(const uint256& hash, const interfaces::FoundBlock& block) override
    {
        const bool found{ForwardChain::findBlock(hash, block)};
        if (block.m_data && hash == unreadable) *block.m_data = CBlock{};
        return found;
    }
    int kept_from{0};
    uint256 unreadable;
};
} // namespace

TEST(WalletRescanRpc, PrunedRangesAreRefusedBrokenBlocksFailAndTheSlotIsFreed)
{
    walletnode_test::TrackNode node;
    node.MineEmpty(6);
    RescanPrunedChain chain{node.Chain()};
    walletnode_test::CommandRpc rpc{static_cast<interfaces::Chain&>(chain)};
    auto wallet = std::make_shared<CWallet>(&chain, "pruned", wallet_test::UnsyncedFileDatabase(node.WalletPath("pruned")));
    const int tip{*chain.getHeight()};
    {
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET);
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        wallet->SetMinVersion(FEATURE_LATEST);
        wallet->m_last_block_processed_height = tip;
        wallet->m_last_block_processed_hash = chain.getBlockHash(tip);
    }
    rpc.Load(wallet);
    chain.kept_from = tip - 2;

    const std::string pruned{"Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned height."};
    struct Row {
        std::vector<UniValue> params;
        int code;
        int stop;
    };
    const std::vector<Row> rows{
        {{}, -1, 0},
        {{UniValue{tip - 3}, UniValue{tip - 1}}, -1, 0},
        {{UniValue{tip - 2}}, 0, tip},
        {{UniValue{tip - 2}, UniValue{tip - 2}}, 0, tip - 2},
        // The bounds come before the block data.
        {{UniValue{tip + 1}}, -8, 0},
    };
    for (const Row& row : rows) {
        const walletnode_test::CommandAnswer answer{rpc.Call("pruned", rescanblockchain(), row.params)};
        EXPECT_EQ(answer.code, row.code) << row.params.size() << ": " << answer.message;
        if (row.code == -1) EXPECT_EQ(answer.message, pruned);
        if (row.code == 0) {
            EXPECT_EQ(answer.result["start_height"].getInt<int>(), tip - 2);
            EXPECT_EQ(answer.result["stop_height"].getInt<int>(), row.stop);
        }
        EXPECT_FALSE(wallet->m_scanning);
        EXPECT_FALSE(wallet->m_scan_started_with_passphrase);
    }

    chain.kept_from = 0;
    chain.unreadable = chain.getBlockHash(tip - 1);
    const walletnode_test::CommandAnswer failed{rpc.Call("pruned", rescanblockchain(), {UniValue{tip - 3}})};
    EXPECT_EQ(failed.code, -1);
    EXPECT_EQ(failed.message, "Rescan failed. Potentially corrupted data files.");
    EXPECT_FALSE(wallet->m_scanning);
    EXPECT_EQ(rpc.Call("pruned", rescanblockchain(), {UniValue{tip}}).code, 0) << "the slot is free";
}

TEST(WalletRescanRpc, ResultDescriptionTakesANullStopHeight)
{
    const struct {
        std::string json;
        bool matches;
    } rows[]{
        {R"({"start_height":0,"stop_height":7})", true},
        {R"({"start_height":0,"stop_height":null})", true},
        {R"({"start_height":"0","stop_height":7})", false},
    };
    for (const auto& row : rows) {
        UniValue value;
        ASSERT_TRUE(value.read(row.json));
        EXPECT_EQ(RescanBlockchainResult().MatchesType(value).isTrue(), row.matches) << row.json;
    }
}
