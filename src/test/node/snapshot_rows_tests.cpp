#include <chainparams.h>
#include <kernel/coinstats.h>
#include <key.h>
#include <test/node/activation_fixture.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/snapshot_writer.h>
#include <tinyformat.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::string SnapshotRowText(int height, const uint256& utxo_hash, uint64_t chain_tx_count, const uint256& block_hash)
{
    return strprintf("{%d, HashFromHex(\"%s\"), %d, HashFromHex(\"%s\")}", height, utxo_hash.ToString(), chain_tx_count, block_hash.ToString());
}

} // namespace

// The regtest rows are the reference chain's sets at 110, 200 and 299, as a node that
// connected it writes them; on a mismatch the rows to put in the parameters are printed.
// The chain is mined in one run, as the end-to-end tests mine their 320 blocks: the recipe
// spends fan-outs of the same run only, so a chain mined in steps differs from 131 on.
TEST(SnapshotRowsTest, RegtestRowsAreTheReferenceChainsSets)
{
    const auto params = CChainParams::RegTest({});
    std::vector<std::shared_ptr<const CBlock>> chain;
    {
        ECC_Context ecc;
        test_chain::TestChainBuilder builder{*params};
        test_chain::MineReferenceChain(builder, 299);
        chain = builder.ChainTo(builder.TipHash());
    }
    activation_test::TestNode node{*params};
    node.Start();
    std::vector<std::string> computed, pinned;
    for (const AssumeutxoData& row : params->Snapshots()) pinned.push_back(SnapshotRowText(row.height, row.utxo_set_hash, row.chain_tx_count, row.block_hash));
    for (const int height : {110, 200, 299}) {
        while (node.Tip()->nHeight < height) ASSERT_TRUE(node.Submit(chain.at(node.Tip()->nHeight)));
        const fs::path file{node.m_dir.path() / ("utxo-" + std::to_string(height) + ".dat")};
        const test_chain::SnapshotWritten written{test_chain::WriteChainstateSnapshot(*node.m_cs, file)};
        ASSERT_EQ(written.base_height, height);
        computed.push_back(SnapshotRowText(written.base_height, written.txoutset_hash, written.chain_tx_count, written.base_hash));

        // The independent reader finds the same set in the file, under both hashes.
        const test_chain::SnapshotOracleHashes oracle{test_chain::SnapshotOracleHash(file)};
        EXPECT_EQ(oracle.coins, written.coins_written);
        EXPECT_EQ(oracle.serialized, written.txoutset_hash);
        std::optional<kernel::CCoinsStats> muhash;
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            muhash = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::MUHASH, &node.m_cs->CoinsDB(), node.m_chainman->m_blockman);
        }
        ASSERT_TRUE(muhash);
        EXPECT_EQ(oracle.muhash, muhash->hashSerialized);
        EXPECT_EQ(muhash->coins_count, written.coins_written);
    }
    EXPECT_EQ(computed, pinned) << "snapshots = {" << computed[0] << ",\n" << computed[1] << ",\n" << computed[2] << "};";
}
