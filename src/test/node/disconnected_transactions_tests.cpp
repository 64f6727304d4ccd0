/*
 * Fills a pool with the transactions of disconnected blocks, tip block first, and checks the order
 * in which they come out. The pool stores each block back to front, so the front of the queue is
 * the latest confirmed transaction and the back the earliest. Removal by a connected block keeps
 * that order, and the memory limit evicts from the front.
 */
#include <kernel/disconnected_transactions.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <txmempool.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

/** Transaction `n` of a test: one input and one output of its own. */
CTransactionRef DisconnectedTx(uint32_t n)
{
    // The number goes into the input's outpoint index, which makes each transaction distinct and
    // lets DisconnectedIds read it back.
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), n});
    tx.vout.emplace_back(n, CScript() << OP_TRUE);
    return MakeTransactionRef(std::move(tx));
}

std::vector<uint32_t> DisconnectedIds(const std::list<CTransactionRef>& txs)
{
    std::vector<uint32_t> out;
    for (const auto& tx : txs) out.push_back(tx->vin[0].prevout.n);
    return out;
}

} // namespace

TEST(DisconnectedTransactionsTest, QueueReadsBackInConfirmationOrder)
{
    // Blocks disconnected from the tip down: block 2 = {20, 21, 22}, then block 1 = {10, 11}.
    DisconnectedBlockTransactions pool{MAX_DISCONNECTED_TX_POOL_BYTES};
    const std::vector<CTransactionRef> block2{DisconnectedTx(20), DisconnectedTx(21), DisconnectedTx(22)};
    const std::vector<CTransactionRef> block1{DisconnectedTx(10), DisconnectedTx(11)};
    EXPECT_TRUE(pool.AddTransactionsFromBlock(block2).empty());
    EXPECT_TRUE(pool.AddTransactionsFromBlock(block1).empty());
    // A connected block confirms 21 and an unknown one.
    pool.removeForBlock({block2[1], DisconnectedTx(99)});
    EXPECT_EQ(pool.size(), 4u);
    // Front to back this is latest to earliest; read from the back it is 10, 11, 20, 22, the order
    // of confirmation without 21.
    EXPECT_EQ(DisconnectedIds(pool.take()), (std::vector<uint32_t>{22, 20, 11, 10}));
    EXPECT_EQ(pool.size(), 0u);
}

TEST(DisconnectedTransactionsTest, LimitEvictsTheLatestConfirmedFirst)
{
    const std::vector<CTransactionRef> block2{DisconnectedTx(20), DisconnectedTx(21)};
    const std::vector<CTransactionRef> block1{DisconnectedTx(10), DisconnectedTx(11)};
    // Room for about three: adding the second block pushes out the front, 21.
    DisconnectedBlockTransactions probe{MAX_DISCONNECTED_TX_POOL_BYTES};
    (void)probe.AddTransactionsFromBlock(block2);
    (void)probe.AddTransactionsFromBlock(block1);
    const size_t four = probe.DynamicMemoryUsage();
    probe.clear();
    const size_t one = TransactionMemoryUsage(block1[0]) + 64 + 48;

    // Half a transaction below the measured use of all four: four do not fit, three do, and the
    // estimate of one need not be exact.
    DisconnectedBlockTransactions pool{four - one / 2};
    EXPECT_TRUE(pool.AddTransactionsFromBlock(block2).empty());
    const std::vector<CTransactionRef> evicted = pool.AddTransactionsFromBlock(block1);
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_EQ(evicted[0], block2[1]);
    EXPECT_LE(pool.DynamicMemoryUsage(), four - one / 2);
    EXPECT_EQ(DisconnectedIds(pool.take()), (std::vector<uint32_t>{20, 11, 10}));
}
