// The mining interface over the node's own chainstate and pool: the chain kind, the tip,
// templates with the node's block options, submitted blocks and the validity test.

#include <chainparams.h>
#include <consensus/validation.h>
#include <interfaces/mining.h>
#include <node/miner.h>
#include <node/transaction.h>
#include <test/init/service_node.h>
#include <test/node/util/chainman_setup.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using service_test::ServiceNode;

namespace {

// The test selects no global chain parameters, so the answer has to come from the chain manager in
// the context, which is built anew for the chain of each row.
TEST(MiningInterface, TestChainIsEveryChainButMain)
{
    struct Row {
        std::unique_ptr<const CChainParams> params;
        bool test_chain;
    };
    // A plain array, because the rows hold unique_ptr members: a vector filled from a braced list
    // would have to copy them.
    Row rows[]{
        {CChainParams::Main(), false},
        {CChainParams::TestNet(), true},
        {CChainParams::TestNet4(), true},
        {CChainParams::SigNet({}), true},
        {CChainParams::RegTest({}), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.params->GetChainTypeString());
        // The order of these declarations matters. Locals are destroyed in reverse, so the context
        // and its chain manager go first, while the notifications, the interrupt and the directory
        // they were built on still exist.
        test_util::TempDir dir;
        util::SignalInterrupt interrupt;
        kernel::Notifications notifications;
        node::NodeContext context;
        context.chainman = test_chain::MakeChainman(interrupt, *row.params, dir.path(), notifications);
        EXPECT_EQ(interfaces::MakeMining(context)->isTestChain(), row.test_chain);
    }
}

TEST(MiningInterface, TipHashEmptyThenSet)
{
    index_test::IndexNode node;
    const auto mining = interfaces::MakeMining(node.m_context);
    // The interface is made before the node starts and kept across the start. The same object must
    // first report no tip and then the real one, so it has to read the chain at the time of the
    // call and not when it is made.
    EXPECT_EQ(mining->getTipHash(), std::nullopt);
    node.Start();
    EXPECT_EQ(mining->getTipHash(), std::optional<uint256>{node.Tip()->GetBlockHash()});
    EXPECT_EQ(mining->context(), &node.m_context);
}

TEST(MiningInterface, TemplatesFollowTheCallersAndTheNodesOptions)
{
    ServiceNode node;
    const auto mining = interfaces::MakeMining(node.m_context);
    std::string error;
    const CTransactionRef tx = node.Spend(2, 1000);
    // The transaction must be in the pool before the rows run. Without it the rows that expect a
    // lone coinbase would pass for the wrong reason, hence an assertion that stops the test.
    ASSERT_EQ(node::BroadcastTransaction(node.m_context, tx, error, 0, false, false), node::TransactionError::OK);
    const CScript payee = test_chain::ScriptFor(test_chain::OutputKind::P2WPKH);
    const unsigned int updated = mining->getTransactionsUpdated();
    EXPECT_EQ(updated, node.Pool().GetTransactionsUpdated());

    struct Row {
        const char* name;
        bool use_mempool;
        // A null pointer leaves the node's option unset for that row.
        const char* max_weight;
        const char* min_fee;
        // Counts the coinbase too: 2 is the coinbase and the pool's transaction, 1 is the coinbase
        // alone.
        size_t txs;
    };
    const Row rows[]{
        {"the pool", true, nullptr, nullptr, 2},
        {"coinbase only", false, nullptr, nullptr, 1},
        // The coinbase's reserve leaves no room for the transaction.
        {"-blockmaxweight", true, "4100", nullptr, 1},
        // 100,000 kelmaris per 1,000 vbytes: above the transaction's rate.
        {"-blockmintxfee", true, nullptr, "0.001", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Forced values stay in the node's arguments from one row to the next. If the weight of
        // 4100 were left in place, the last row would get its single transaction from the weight
        // limit and prove nothing about the fee rate. The names are stored without their leading
        // dash.
        node.m_args.LockSettings([](common::Settings& s) {
            s.forced_values.erase("blockmaxweight");
            s.forced_values.erase("blockmintxfee");
        });
        if (row.max_weight) node.m_args.ForceSetArg("-blockmaxweight", row.max_weight);
        if (row.min_fee) node.m_args.ForceSetArg("-blockmintxfee", row.min_fee);
        node::BlockCreateOptions options;
        options.use_mempool = row.use_mempool;
        // The weight and the fee rate are not put in the options passed here, so the template can
        // get them from nowhere but the node's own arguments.
        const auto block_template = mining->createNewBlock(payee, options);
        ASSERT_NE(block_template, nullptr);
        EXPECT_EQ(block_template->block.vtx.size(), row.txs);
        EXPECT_EQ(block_template->block.hashPrevBlock, node.Tip()->GetBlockHash());
        EXPECT_EQ(block_template->block.vtx[0]->vout[0].scriptPubKey, payee);
        if (row.txs == 2) {
            EXPECT_EQ(block_template->block.vtx[1]->GetHash(), tx->GetHash());
        }
    }
}

TEST(MiningInterface, ProcessNewBlockAndTheValidityTest)
{
    ServiceNode node{/*with_pool=*/false};
    const auto mining = interfaces::MakeMining(node.m_context);

    // A block on the tip's parent does not connect: error mode, and an earlier reason stays.
    test_chain::TestChainBuilder stale_builder{node.m_builder};
    // Works on a copy of the node's builder, so that the node's own builder stays on the tip for
    // the valid block mined further down.
    stale_builder.BuildOn(node.Tip()->pprev->GetBlockHash());
    const auto stale = stale_builder.Mine({}, index_test::WithExtra(2));
    BlockValidationState state;
    EXPECT_FALSE(mining->testBlockValidity(*stale, true, state));
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(), "Block does not connect to current chain tip.");
    BlockValidationState failed;
    failed.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "earlier-reason");
    // This state is already invalid on entry. The call has to turn it into an error while the text
    // of the first failure survives.
    EXPECT_FALSE(mining->testBlockValidity(*stale, true, failed));
    EXPECT_TRUE(failed.IsError());
    EXPECT_EQ(failed.GetRejectReason(), "earlier-reason");

    // On the tip: valid; a wrong merkle root fails only with its check on.
    const auto next = node.m_builder.Mine();
    BlockValidationState valid;
    EXPECT_TRUE(mining->testBlockValidity(*next, true, valid)) << valid.ToString();
    // Built afresh: a copy would carry the checks the block passed.
    CBlock bad_root{next->GetBlockHeader()};
    // The transactions are the valid ones of the mined block, so the root set next is the single
    // thing the merkle check can object to.
    bad_root.vtx = next->vtx;
    bad_root.hashMerkleRoot = uint256::ONE;
    BlockValidationState checked;
    EXPECT_FALSE(mining->testBlockValidity(bad_root, true, checked));
    EXPECT_EQ(checked.GetRejectReason(), "bad-txnmrklroot");
    BlockValidationState unchecked;
    EXPECT_TRUE(mining->testBlockValidity(bad_root, false, unchecked)) << unchecked.ToString();

    bool new_block{false};
    EXPECT_TRUE(mining->processNewBlock(next, &new_block));
    EXPECT_TRUE(new_block);
    EXPECT_EQ(mining->getTipHash(), std::optional<uint256>{next->GetHash()});
    // The same block a second time is still a success, not an error. The flag is true from the
    // first call, so reading false afterwards also shows that the call writes it for a known
    // block.
    EXPECT_TRUE(mining->processNewBlock(next, &new_block));
    EXPECT_FALSE(new_block);
}

} // namespace
