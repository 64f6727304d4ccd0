#include <test/walletnode/track_node.h>

#include <wallet/receive.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wallet;
using walletnode_test::TrackNode;
using walletnode_test::TxNotifications;

namespace {
std::string Conflicted(const uint256& block, int height)
{
    return strprintf("BlockConflicted (block=%s, height=%d)", block.ToString(), height);
}
const std::string INACTIVE{"Inactive (abandoned=0)"};
const std::string ABANDONED{"Inactive (abandoned=1)"};

uint256 Id(const CTransactionRef& tx) { return tx->GetHash().ToUint256(); }
//! The stored form of an abandoned record: the hash one.
std::pair<uint256, int> AbandonedPair()
{
    EXPECT_EQ(TxStateSerializedBlockHash(TxStateInactive{true}), uint256::ONE);
    return {uint256::ONE, TxStateSerializedIndex(TxStateInactive{true})};
}
} // namespace

// A wallet record and its child, both outside the pool, whose input a foreign transaction
// double-spends: in the pool, mined, buried, and its block disconnected again. A second
// record, conflicted by a lower block, keeps that conflict throughout.
TEST(WalletConflicts, DoubleSpendInThePoolInABlockAndDisconnected)
{
    TrackNode node;
    CWallet& w = node.W();
    const CScript recv{node.Receive()};
    const CScript foreign{test_chain::ScriptFor(test_chain::OutputKind::P2PKH)};

    const COutPoint contested{node.FreshCoin()};
    const auto parent = node.Pay({{recv, COIN}}, {contested});
    const auto child = node.Unsigned({{parent->GetHash(), 0}}, {{node.Change(), COIN / 2}});
    ASSERT_TRUE(w.AddToWallet(parent, TxStateInactive{}));
    ASSERT_TRUE(w.AddToWallet(child, TxStateInactive{}));
    // A record spending two coins; the first double spend comes in a lower block.
    const COutPoint low_coin{node.FreshCoin()};
    const COutPoint high_coin{node.FreshCoin()};
    const auto both = node.Pay({{recv, COIN}}, {low_coin, high_coin});
    ASSERT_TRUE(w.AddToWallet(both, TxStateInactive{}));
    EXPECT_TRUE(node.IsSpent({parent->GetHash(), 0}));

    const auto low_spend = node.Pay({{foreign, COIN}}, {low_coin});
    const auto low_block = node.Mine({low_spend});
    const int low_height{node.TipHeight()};
    EXPECT_EQ(node.State(both), Conflicted(low_block->GetHash(), low_height));

    // In the pool: both list the double spend, the child's coin is free again, nothing is written.
    const auto double_spend = node.Pay({{foreign, COIN}}, {contested, high_coin});
    const int tx_writes{node.Faults().Writes("tx")};
    ASSERT_TRUE(node.Broadcast(double_spend));
    EXPECT_EQ(node.PoolConflicts(parent), std::set<uint256>{Id(double_spend)});
    EXPECT_EQ(node.PoolConflicts(child), std::set<uint256>{Id(double_spend)});
    EXPECT_FALSE(node.IsSpent({parent->GetHash(), 0}));
    EXPECT_EQ(node.State(parent), INACTIVE);
    EXPECT_EQ(node.Faults().Writes("tx"), tx_writes);
    EXPECT_EQ(node.Record(double_spend), nullptr);

    // Mined: conflicted by its block, written; the sets are empty again.
    const auto block = node.Mine({double_spend});
    const int height{node.TipHeight()};
    for (const auto& tx : {parent, child}) {
        EXPECT_EQ(node.State(tx), Conflicted(block->GetHash(), height));
        EXPECT_EQ(node.Depth(tx), -1);
        EXPECT_TRUE(node.PoolConflicts(tx).empty());
    }
    // The conflict in the lower block is the deeper one and stays.
    EXPECT_EQ(node.State(both), Conflicted(low_block->GetHash(), low_height));
    node.MineEmpty(2);
    EXPECT_EQ(node.Depth(parent), -3);
    EXPECT_EQ(node.Depth(child), -3);
    EXPECT_EQ(node.Depth(both), -(height + 2 - low_height + 1));
    EXPECT_EQ(node.StoredPair(parent), std::make_pair(block->GetHash(), -1));
    EXPECT_EQ(node.StoredPair(child), std::make_pair(block->GetHash(), -1));

    // Disconnected: inactive and written; the double spend returns to the pool and conflicts
    // in memory again; the lower block's conflict stays.
    node.Invalidate(block->GetHash());
    for (const auto& tx : {parent, child}) {
        EXPECT_EQ(node.State(tx), INACTIVE);
        EXPECT_EQ(node.StoredPair(tx), std::make_pair(TxStateSerializedBlockHash(TxStateInactive{}), TxStateSerializedIndex(TxStateInactive{})));
        EXPECT_EQ(node.PoolConflicts(tx), std::set<uint256>{Id(double_spend)});
    }
    EXPECT_EQ(node.State(both), Conflicted(low_block->GetHash(), low_height));
    EXPECT_EQ(node.StoredPair(both), std::make_pair(low_block->GetHash(), -1));
}

TEST(WalletConflicts, ReorganisationsMoveDropAndAbandon)
{
    TrackNode node;
    CWallet& w = node.W();
    const CScript recv{node.Receive()};
    TxNotifications notes{w};

    struct Row {
        std::string name;
        //! Whether the payment is mined again in the fork's last block.
        bool in_fork;
    };
    for (const Row& row : std::vector<Row>{{"a longer fork confirms it elsewhere", true}, {"a longer fork drops it", false}}) {
        SCOPED_TRACE(row.name);
        const auto pay = node.Pay({{recv, COIN}});
        const auto block = node.Mine({pay});
        ASSERT_EQ(node.Depth(pay), 1);
        notes.events.clear();
        node.Fork(block->GetHash(), 2, row.in_fork ? std::vector<CTransactionRef>{pay} : std::vector<CTransactionRef>{});
        ASSERT_EQ(node.TipHeight(), node.Lookup(block->GetHash())->nHeight + 1);
        if (row.in_fork) {
            EXPECT_EQ(node.State(pay), strprintf("Confirmed (block=%s, height=%d, index=1)", node.TipHash().ToString(), node.TipHeight()));
            EXPECT_EQ(notes.StatesOf(pay), (std::vector<std::string>{INACTIVE, node.State(pay)}));
        } else {
            // Back in the pool through the node's re-add of disconnected transactions.
            EXPECT_EQ(node.State(pay), "InMempool");
            EXPECT_EQ(notes.StatesOf(pay), (std::vector<std::string>{INACTIVE, "InMempool"}));
            node.Mine({pay});
        }
    }

    // A coinbase to the wallet whose block leaves the chain abandons itself and every wallet
    // spender below it, without notifying them.
    test_chain::BlockOptions to_wallet;
    to_wallet.coinbase_script = recv;
    const auto cb_block = node.Mine({}, to_wallet);
    const CTransactionRef coinbase{cb_block->vtx[0]};
    const auto spender = node.Unsigned({{coinbase->GetHash(), 0}}, {{node.Change(), COIN}});
    const auto grandchild = node.Unsigned({{spender->GetHash(), 0}}, {{node.Change(), COIN / 2}});
    const auto unrelated = node.Pay({{recv, COIN}});
    ASSERT_TRUE(w.AddToWallet(spender, TxStateInactive{}));
    ASSERT_TRUE(w.AddToWallet(grandchild, TxStateInactive{}));
    ASSERT_TRUE(w.AddToWallet(unrelated, TxStateInactive{}));
    notes.events.clear();
    node.Fork(cb_block->GetHash(), 2);
    for (const auto& tx : {coinbase, spender, grandchild}) {
        EXPECT_EQ(node.State(tx), ABANDONED);
        EXPECT_EQ(node.StoredPair(tx), AbandonedPair());
    }
    EXPECT_EQ(node.State(unrelated), INACTIVE);
    EXPECT_TRUE(notes.StatesOf(spender).empty());
    EXPECT_TRUE(notes.StatesOf(grandchild).empty());
    EXPECT_EQ(notes.StatesOf(coinbase), std::vector<std::string>{ABANDONED});
}

TEST(WalletConflicts, MarkConflictedByDepth)
{
    TrackNode node;
    CWallet& w = node.W();
    const auto parent = node.Pay({{node.Receive(), COIN}});
    const auto child = node.Unsigned({{parent->GetHash(), 0}}, {{node.Change(), COIN / 2}});
    ASSERT_TRUE(w.AddToWallet(parent, TxStateInactive{}));
    ASSERT_TRUE(w.AddToWallet(child, TxStateInactive{}));
    uint256 b98, b99, b90, b101;
    b98.SetHexDeprecated("98");
    b99.SetHexDeprecated("99");
    b90.SetHexDeprecated("90");
    b101.SetHexDeprecated("101");

    struct Row {
        std::string name;
        int last_processed;
        uint256 block;
        int height;
        //! The block both records are conflicted by afterwards, none for inactive.
        std::optional<std::pair<uint256, int>> after;
        int depth;
    };
    const std::vector<Row> rows{
        {"no block processed yet", -1, b98, 98, {}, 0},
        {"a conflict above the last block", 100, b101, 101, {}, 0},
        {"at 98 under 100: depth -3", 100, b98, 98, std::make_pair(b98, 98), -3},
        {"at 99 is shallower: kept", 100, b99, 99, std::make_pair(b98, 98), -3},
        {"at 90 is deeper: moved", 100, b90, 90, std::make_pair(b90, 90), -11},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
            w.m_last_block_processed_height = row.last_processed;
        }
        w.MarkConflicted(row.block, row.height, Id(parent));
        for (const auto& tx : {parent, child}) {
            EXPECT_EQ(node.State(tx), row.after ? Conflicted(row.after->first, row.after->second) : INACTIVE);
            if (row.last_processed >= 0) {
                EXPECT_EQ(node.Depth(tx), row.depth);
            }
        }
    }
    std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
    w.m_last_block_processed_height = node.TipHeight();
}

TEST(WalletConflicts, Abandon)
{
    TrackNode node;
    CWallet& w = node.W();
    const CScript recv{node.Receive()};
    const auto funding = node.Pay({{recv, 4 * COIN}, {recv, 4 * COIN}});
    const auto confirmed = node.Mine({funding});
    const COutPoint own{funding->GetHash(), 0};
    const auto pooled = node.Pay({{recv, COIN}});
    ASSERT_TRUE(node.Broadcast(pooled));

    // A parent spending an own coin, a child of one output and a child of both.
    const auto parent = node.Unsigned({own}, {{node.Change(), COIN}, {node.Change(), COIN}});
    const auto one = node.Unsigned({{parent->GetHash(), 0}}, {{node.Change(), COIN / 2}});
    const auto two = node.Unsigned({{parent->GetHash(), 0}, {parent->GetHash(), 1}}, {{node.Change(), COIN}});
    // A second parent whose child is block-conflicted, and that child's own child.
    const auto parent2 = node.Unsigned({{funding->GetHash(), 1}}, {{node.Change(), COIN}});
    const auto conflicted = node.Unsigned({{parent2->GetHash(), 0}}, {{node.Change(), COIN / 2}});
    const auto below = node.Unsigned({{conflicted->GetHash(), 0}}, {{node.Change(), COIN / 4}});
    for (const auto& tx : {parent, one, two, parent2, conflicted}) ASSERT_TRUE(w.AddToWallet(tx, TxStateInactive{}));
    w.MarkConflicted(confirmed->GetHash(), node.TipHeight(), Id(conflicted));
    ASSERT_EQ(node.State(conflicted), Conflicted(confirmed->GetHash(), node.TipHeight()));
    ASSERT_TRUE(w.AddToWallet(below, TxStateInactive{}));
    EXPECT_TRUE(node.IsSpent(own));

    struct Row {
        std::string name;
        CTransactionRef tx;
        bool can;
        bool result;
        //! CT_UPDATED notifications, by the txid they name.
        std::vector<CTransactionRef> notified;
    };
    const std::vector<Row> rows{
        {"in the pool", pooled, false, false, {}},
        {"confirmed", funding, false, false, {}},
        {"a parent and its children, each once", parent, true, true, {one, parent, two}},
        {"abandoned before: true, nothing changes", parent, false, true, {}},
        {"a block-conflicted child stops the walk", parent2, true, true, {parent2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(w.TransactionCanBeAbandoned(Id(row.tx)), row.can);
        TxNotifications notes{w};
        EXPECT_EQ(w.AbandonTransaction(Id(row.tx)), row.result);
        std::multiset<uint256> got, expected;
        for (const auto& e : notes.events) {
            EXPECT_EQ(e.change, CT_UPDATED);
            got.insert(e.txid);
        }
        for (const auto& tx : row.notified) expected.insert(Id(tx));
        EXPECT_EQ(got, expected);
    }
    for (const auto& tx : {parent, one, two, parent2}) EXPECT_EQ(node.State(tx), ABANDONED);
    EXPECT_EQ(node.State(conflicted), Conflicted(confirmed->GetHash(), node.TipHeight()));
    EXPECT_EQ(node.State(below), INACTIVE);
    EXPECT_EQ(node.State(pooled), "InMempool");
    // The abandoned parent no longer spends the own coin.
    EXPECT_FALSE(node.IsSpent(own));
    EXPECT_EQ(node.StoredPair(parent), AbandonedPair());
    EXPECT_FALSE(w.TransactionCanBeAbandoned(uint256::ONE));

    // A block later confirming an abandoned transaction, then leaving: inactive, not abandoned.
    const auto abandoned_pay = node.Pay({{recv, COIN}});
    ASSERT_TRUE(w.AddToWallet(abandoned_pay, TxStateInactive{}));
    ASSERT_TRUE(w.AbandonTransaction(Id(abandoned_pay)));
    const auto block = node.Mine({abandoned_pay});
    EXPECT_EQ(node.Depth(abandoned_pay), 1);
    node.Invalidate(block->GetHash());
    EXPECT_EQ(node.State(abandoned_pay), "InMempool");
    // Leaving the pool by expiry: inactive in memory, nothing written.
    const int tx_writes{node.Faults().Writes("tx")};
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        std::lock_guard pool_lock{node.Pool().cs};
        node.Pool().removeRecursive(*abandoned_pay, MemPoolRemovalReason::EXPIRY);
    }
    node.SyncEvents();
    EXPECT_EQ(node.State(abandoned_pay), INACTIVE);
    EXPECT_EQ(node.Faults().Writes("tx"), tx_writes);
}

// The records of an abandonment go in together: a refused one leaves the parent and its child
// as the file holds them, not abandoned, with a refusal naming the wallet; with room again the
// abandonment goes through whole.
TEST(WalletConflicts, AnAbandonmentTheFileRefusesLeavesEveryRecordAsStored)
{
    TrackNode node;
    CWallet& w = node.W();
    const auto funding = node.Pay({{node.Receive(), 4 * COIN}});
    node.Mine({funding});
    const auto parent = node.Unsigned({{funding->GetHash(), 0}}, {{node.Change(), COIN}});
    const auto child = node.Unsigned({{parent->GetHash(), 0}}, {{node.Change(), COIN / 2}});
    for (const auto& tx : {parent, child}) ASSERT_TRUE(w.AddToWallet(tx, TxStateInactive{}));
    const std::pair<uint256, int> inactive_pair{TxStateSerializedBlockHash(TxStateInactive{}), TxStateSerializedIndex(TxStateInactive{})};

    for (const int writes_before : {0, 1}) {
        SCOPED_TRACE(writes_before == 0 ? "the parent's record refused" : "the child's record refused");
        node.Faults().writes_before_refusal = writes_before;
        try {
            w.AbandonTransaction(Id(parent));
            ADD_FAILURE() << "a refused abandonment answered success";
        } catch (const WalletWriteError& e) {
            EXPECT_NE(std::string{e.what()}.find("wallet " + w.GetDisplayName() + " could not store the abandonment of transaction " + Id(parent).GetHex()), std::string::npos) << e.what();
        }
        node.Faults().writes_before_refusal.reset();
        for (const auto& tx : {parent, child}) {
            EXPECT_EQ(node.State(tx), INACTIVE);
            EXPECT_EQ(node.StoredPair(tx), inactive_pair);
        }
        EXPECT_TRUE(node.IsSpent({funding->GetHash(), 0}));
        EXPECT_TRUE(w.TransactionCanBeAbandoned(Id(parent)));
    }

    ASSERT_TRUE(w.AbandonTransaction(Id(parent)));
    for (const auto& tx : {parent, child}) {
        EXPECT_EQ(node.State(tx), ABANDONED);
        EXPECT_EQ(node.StoredPair(tx), AbandonedPair());
    }
    EXPECT_FALSE(node.IsSpent({funding->GetHash(), 0}));
}
