/*
 * Checks which events a pool sends when transactions leave it, in what order and with which
 * sequence numbers. The tests change a pool, drain the queue and compare the listener's strings
 * exactly.
 */
#include <test/node/txmempool_events_fixture.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST_F(TxMempoolEventsTest, EveryRemovalTakesOneSequenceNumber)
{
    const auto a = PoolTx({PoolConfirmed(1)}, 2);
    const auto a_child = PoolTx({PoolOut(a, 0)});
    const auto b = PoolTx({PoolConfirmed(2)});
    const auto c = PoolTx({PoolConfirmed(3)});
    const auto d = PoolTx({PoolConfirmed(4)});
    for (const auto& tx : {a, a_child, b, c, d}) PoolAdd(*pool, PoolEntry(tx, 1000, 50, 1, 7));
    EXPECT_EQ(pool->GetSequence(), 1U); // adding takes none
    {
        std::lock_guard lock{pool->cs};
        // A block confirms a and its child; another block transaction conflicts with b.
        const auto rival = PoolTx({PoolConfirmed(2)}, 1, 2, 3);
        // a and a_child use up numbers 1 and 2 although the block event prints none; the conflict
        // with b takes 3 and is reported before the block. Replacing c takes 4 and expiring d
        // takes 5, as its time of 50 is below 51, so the next free number is 6.
        pool->removeForBlock({a, a_child, rival}, 9);
        pool->removeRecursive(*c, MemPoolRemovalReason::REPLACED);
        pool->Expire(std::chrono::seconds{51});
    }
    EXPECT_EQ(pool->GetSequence(), 6U);
    signals->SyncWithValidationInterfaceQueue();
    const std::vector<std::string> expected{
        "conflict:3:" + Short(b),
        "block@9:" + Short(a) + "/1000/7:" + Short(a_child) + "/1000/7",
        "replaced:4:" + Short(c),
        "expiry:5:" + Short(d),
    };
    EXPECT_EQ(listener.Events(), expected);
}

TEST_F(TxMempoolEventsTest, EmptyBlockStillNotifies)
{
    std::lock_guard lock{pool->cs};
    pool->removeForBlock({}, 3);
    // The queue is drained with pool->cs held, which works because the listener takes only its own
    // mutex.
    signals->SyncWithValidationInterfaceQueue();
    EXPECT_EQ(listener.Events(), std::vector<std::string>{"block@3"});
}

TEST_F(TxMempoolEventsTest, RepairRemovesOverLimitDescendantsForSizeLimit)
{
    const auto base = PoolTx({PoolConfirmed(1)});
    std::vector<CTransactionRef> chain{PoolTx({PoolOut(base)})};
    for (int i = 1; i < 25; ++i) chain.push_back(PoolTx({PoolOut(chain.back())}));
    for (const auto& tx : chain) PoolAdd(*pool, PoolEntry(tx, 1000));
    {
        std::lock_guard lock{pool->cs};
        CTxMemPool::setEntries none;
        // base enters after its 25 descendants, with no links yet. The repair connects them, which
        // gives the last one an ancestor count of 26 with itself and the one before it 25; only
        // the last is dropped.
        pool->addUnchecked(PoolEntry(base, 1000, 0, 0), none);
        pool->UpdateTransactionsFromBlock({base->GetHash().ToUint256()});
    }
    signals->SyncWithValidationInterfaceQueue();
    EXPECT_EQ(listener.Events(), std::vector<std::string>{"sizelimit:1:" + Short(chain.back())});
}

} // namespace
