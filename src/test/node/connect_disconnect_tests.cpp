/*
 * Connects blocks to a chainstate with an on-disk coins database, undoes them again, and compares
 * the resulting coins with the set that the chain builder models. The fixture stores each mined
 * block, applies it on a scratch view, flushes that view down to the database and then moves the
 * tip; undoing takes the same path backwards. Blocks have to be connected parent first and undone
 * from the tip down, as both helpers work on the current tip. The model follows the builder's own
 * position, so a test moves the builder whenever it has moved the chain.
 */
#include <chain.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/chainman_setup.h>
#include <test/node/util/chainstate_test.h>
#include <test/util/tempdir.h>
#include <undo.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using test_chain::BlockOptions;
using test_chain::OutputKind;
using test_chain::OutputSpec;
using test_chain::TestChainBuilder;

namespace {

/** A chainstate over an on-disk coins database whose blocks are stored, connected with
 *  undo data and flushed one by one. */
class ConnectDisconnectTest : public test_chain::ChainstateTest
{
protected:
    void SetUp() override
    {
        ChainstateTest::SetUp();
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_cs = &m_chainman->InitializeChainstate(nullptr);
        // The database is opened before the cache, which is layered on top of it.
        m_cs->InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
        m_cs->InitCoinsCache(1 << 20);
        Connect(m_builder.Genesis());
    }

    /** Stores the block, connects it on the tip and writes the coins to the database. */
    CBlockIndex* Connect(const CBlock& block)
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        BlockValidationState state;
        CBlockIndex* index = nullptr;
        EXPECT_TRUE(m_chainman->AcceptBlockHeader(block, state, &index, true)) << state.ToString();
        // EXPECT_TRUE records a failure and carries on, so a header that yields no index entry has
        // to stop here before it is dereferenced.
        if (!index) return nullptr;
        // The block is written first because ReceivedBlockTransactions records the resulting
        // position in the index entry, and DisconnectTip later reads the block back through that
        // entry.
        const FlatFilePos pos = m_chainman->m_blockman.SaveBlockToDisk(block, index->nHeight);
        EXPECT_FALSE(pos.IsNull());
        m_chainman->ReceivedBlockTransactions(block, index, pos);
        CCoinsViewCache scratch{&m_cs->CoinsTip()};
        EXPECT_TRUE(m_cs->ConnectBlock(block, state, index, scratch)) << state.ToString();
        // Two flushes are needed: the first moves the changes from the scratch view into CoinsTip,
        // the second from there into the database. Without the second, DatabaseCoins would read
        // the state before this block.
        EXPECT_TRUE(scratch.Flush());
        EXPECT_TRUE(m_cs->CoinsTip().Flush());
        m_cs->m_chain.SetTip(*index);
        return index;
    }

    /** Undoes the tip block from its stored data on a scratch view; kept only when clean. */
    DisconnectOutcome DisconnectTip(const CBlock* replacement = nullptr)
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        CBlockIndex* tip = m_cs->m_chain.Tip();
        CBlock block;
        EXPECT_TRUE(m_chainman->m_blockman.ReadBlockFromDisk(block, *tip));
        CCoinsViewCache scratch{&m_cs->CoinsTip()};
        // A replacement is undone against the real tip's index entry, so it meets the undo data
        // written for the original block.
        const DisconnectOutcome res = m_cs->DisconnectBlock(replacement ? *replacement : block, tip, scratch);
        // Any other outcome drops the scratch view unflushed and leaves the tip in place, so the
        // caller can try again on the same chain state.
        if (res != DISCONNECT_CLEAN) return res;
        // The tip needs a parent from here on, so genesis cannot be undone through this helper.
        EXPECT_EQ(scratch.GetBestBlock(), tip->pprev->GetBlockHash());
        EXPECT_TRUE(scratch.Flush());
        EXPECT_TRUE(m_cs->CoinsTip().Flush());
        m_cs->m_chain.SetTip(*tip->pprev);
        return res;
    }

    /** The hash of every coin in the database, read through its cursor. */
    uint256 DatabaseCoins()
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return test_chain::CoinsSetHash(test_chain::ReadAllCoins(m_cs->CoinsDB()));
    }

    uint256 ModelCoins() const { return test_chain::CoinsSetHash(m_builder.ModelCoins()); }

    /** Blocks with coinbases of every kind, matured, then spends of every kind, an in-block
     *  chain and an OP_RETURN output. Returns the blocks above the matured base. */
    std::vector<std::shared_ptr<const CBlock>> MineSpends()
    {
        for (OutputKind kind : test_chain::SpendableKinds()) {
            BlockOptions opts;
            opts.coinbase_kinds = {kind};
            Connect(*m_builder.Mine({}, opts));
        }
        // With the last of these coinbases at height h, the blocks reach h + 100 and the spends go
        // in at h + 101, past the 100-block coinbase maturity.
        for (int i = 0; i < 100; ++i) Connect(*m_builder.Mine());
        std::vector<std::shared_ptr<const CBlock>> spends;
        std::vector<COutPoint> all;
        for (OutputKind kind : test_chain::SpendableKinds()) all.push_back(m_builder.UnspentOfKind(kind).at(0));
        const CTransactionRef wide = m_builder.SpendTo(all, test_chain::SpendableKinds(), 20000);
        // Spends output 0 of a transaction in the same block, so wide has to precede it there. The
        // outputs total 1000 less than the input, which is left as the fee.
        const CTransactionRef child = m_builder.Spend({COutPoint{wide->GetHash(), 0}},
                                                      {{OutputKind::P2WPKH, wide->vout[0].nValue - 1000}, {OutputKind::OP_RETURN, 0}});
        spends.push_back(m_builder.Mine({wide, child}));
        Connect(*spends.back());
        std::vector<COutPoint> second;
        // Starts at 1 because the child has already spent output 0.
        for (uint32_t n = 1; n < wide->vout.size(); ++n) second.push_back(COutPoint{wide->GetHash(), n});
        spends.push_back(m_builder.Mine({m_builder.SpendTo(second, {OutputKind::TAPROOT_KEY, OutputKind::P2PKH}, 5000)}));
        Connect(*spends.back());
        return spends;
    }
};

} // namespace

TEST_P(ConnectDisconnectTest, RoundTripRestoresTheDatabaseCoins)
{
    const std::vector<std::shared_ptr<const CBlock>> spends = MineSpends();
    EXPECT_EQ(DatabaseCoins(), ModelCoins());
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        const CBlockIndex* tip = m_cs->m_chain.Tip();
        EXPECT_TRUE(tip->HasValidity(BLOCK_VALID_SCRIPTS_CHECKED));
        EXPECT_TRUE(tip->nStatus & BLOCK_HAVE_UNDO_DATA);
        EXPECT_EQ(m_cs->CoinsDB().GetBestBlock(), tip->GetBlockHash());
    }
    const uint256 top = m_builder.TipHash();
    const uint256 at_top = DatabaseCoins();
    // Back below the spends: the coins equal those of the chain without them.
    for (size_t i = 0; i < spends.size(); ++i) ASSERT_EQ(DisconnectTip(), DISCONNECT_CLEAN);
    // Moves the model to the block now at the tip; until then it still describes the coins with
    // the spends included.
    m_builder.BuildOn(m_cs->m_chain.Tip()->GetBlockHash());
    EXPECT_EQ(DatabaseCoins(), ModelCoins());
    // Shows that the spends did change the set, without which the round trip would prove nothing.
    EXPECT_NE(DatabaseCoins(), at_top);
    // And forward again to the same coins.
    for (const auto& block : spends) Connect(*block);
    m_builder.BuildOn(top);
    EXPECT_EQ(DatabaseCoins(), at_top);
    EXPECT_EQ(DatabaseCoins(), ModelCoins());
}

TEST_P(ConnectDisconnectTest, FaultyUndoOrBlockIsReported)
{
    const std::vector<std::shared_ptr<const CBlock>> spends = MineSpends();
    const uint256 at_top = DatabaseCoins();
    struct Row {
        const char* name;
        std::function<void(CBlock&)> change;
        DisconnectOutcome expected;
    };
    // Mismatched counts against the undo data give DISCONNECT_ERROR, outputs that differ from the
    // stored coins give DISCONNECT_INCONSISTENT. The last block holds a coinbase and one spend, so
    // it has undo data for one transaction; copying the spend leaves two to undo.
    const std::vector<Row> rows{
        {"a transaction more than the undo record", [](CBlock& b) { b.vtx.push_back(b.vtx.back()); }, DISCONNECT_ERROR},
        {"an input more than its undo entry",
         [](CBlock& b) {
             CMutableTransaction tx{*b.vtx.back()};
             tx.vin.push_back(tx.vin.back());
             b.vtx.back() = MakeTransactionRef(std::move(tx));
         },
         DISCONNECT_ERROR},
        {"an output amount not as stored",
         [](CBlock& b) {
             CMutableTransaction tx{*b.vtx.back()};
             // The amount is part of what the transaction hash covers, so the altered transaction
             // also looks for its outputs under a different hash.
             tx.vout[0].nValue -= 1;
             b.vtx.back() = MakeTransactionRef(std::move(tx));
         },
         DISCONNECT_INCONSISTENT},
        {"an output never created",
         [](CBlock& b) {
             CMutableTransaction tx{*b.vtx.back()};
             tx.vout.push_back(tx.vout[0]);
             b.vtx.back() = MakeTransactionRef(std::move(tx));
         },
         DISCONNECT_INCONSISTENT},
    };
    for (const Row& row : rows) {
        // Each row alters its own copy, so changes do not add up and the shared block stays
        // intact.
        CBlock block{*spends.back()};
        row.change(block);
        EXPECT_EQ(DisconnectTip(&block), row.expected) << row.name;
        EXPECT_EQ(DatabaseCoins(), at_top) << row.name;
    }
    // A block without undo data cannot be undone.
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        CBlockIndex* tip = m_cs->m_chain.Tip();
        // Done after the rows because it alters the tip's index entry itself, and every later
        // disconnect of this tip would fail.
        tip->nStatus &= ~BLOCK_HAVE_UNDO_DATA;
        tip->nUndoDataPos = 0;
    }
    EXPECT_EQ(DisconnectTip(), DISCONNECT_ERROR);
    EXPECT_EQ(DatabaseCoins(), at_top);
}

TEST_P(ConnectDisconnectTest, GenesisIsStoredOnce)
{
    // A fresh manager over its own directory: the fixture's has the genesis indexed.
    test_util::TempDir dir;
    // The directory is declared before the manager and so outlives it.
    auto chainman = test_chain::MakeChainman(m_interrupt, *m_params, dir.path(), m_notifications, GetParam());
    Chainstate& cs = [&]() -> Chainstate& {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return chainman->InitializeChainstate(nullptr);
    }();
    ASSERT_TRUE(cs.LoadGenesisBlock());
    unsigned int first = 0;
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        const CBlockIndex* genesis = chainman->m_blockman.LookupBlockIndex(m_params->GenesisBlock().GetHash());
        ASSERT_NE(genesis, nullptr);
        EXPECT_TRUE(genesis->nStatus & BLOCK_HAVE_DATA);
        EXPECT_EQ(genesis->m_chain_tx_count, 1u);
        EXPECT_EQ(chainman->m_best_header, genesis);
        // Kept for the end of the test: the index is keyed by hash, so its size alone would not
        // reveal a second copy on disk, whereas a changed position would.
        first = genesis->nBlockDataPos;
        EXPECT_EQ(genesis->nFile, 0);
        CBlock read;
        ASSERT_TRUE(chainman->m_blockman.ReadBlockFromDisk(read, *genesis));
        EXPECT_EQ(read.GetHash(), m_params->GenesisBlock().GetHash());
    }
    // A second call stores nothing more.
    ASSERT_TRUE(cs.LoadGenesisBlock());
    std::lock_guard<RecursiveMutex> lock{cs_main};
    EXPECT_EQ(chainman->m_blockman.m_block_index.size(), 1u);
    EXPECT_EQ(chainman->m_blockman.LookupBlockIndex(m_params->GenesisBlock().GetHash())->nBlockDataPos, first);
}

// Runs every test twice, with the parameter 0 and then 3.
INSTANTIATE_TEST_SUITE_P(Workers, ConnectDisconnectTest, ::testing::Values(0, 3));
