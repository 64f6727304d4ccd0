/*
 * Tests how the pool's minimum fee rises on eviction and decays with time, how trimming and expiry
 * pick what leaves, and what the lookup methods return. The fee tests run on a mock clock:
 * PoolWithRollingMinimum evicts one transaction to raise the minimum, removeForBlock lets decay
 * begin, and Advance moves time on. GetMinFee itself stores the decayed rate, so the order and
 * spacing of the calls matter.
 */
#include <test/node/txmempool_fixture.h>
#include <test/util/log_capture.h>

#include <util/time.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/** Mock time for the test's life, and the mempool debug lines. */
class TxMempoolFeeTest : public testing::Test
{
protected:
    // Kept equal to the mock clock, so that tests can compare it with LastRollingFeeUpdate.
    int64_t m_now{1'700'000'000};
    void SetUp() override
    {
        SetMockTime(m_now);
        StartedLogInstance().EnableCategory("mempool");
    }
    void TearDown() override
    {
        SetMockTime(0);
        StartedLogInstance().DisableCategory("mempool");
    }
    void Advance(int64_t seconds)
    {
        m_now += seconds;
        SetMockTime(m_now);
    }
    /** A pool whose rolling minimum was raised to exactly rate by evicting one lone
     *  transaction, with one well-paying transaction left in it. */
    std::unique_ptr<CTxMemPool> PoolWithRollingMinimum(CAmount rate_minus_increment)
    {
        auto pool = MakeTestPool();
        const auto keep = PoolTx({PoolConfirmed(1)});
        const auto evict = PoolTx({PoolConfirmed(2)});
        PoolAdd(*pool, PoolEntry(keep, 100000));
        // A throwaway entry supplies the size, because the fee has to be known before the real
        // entry is built.
        const int32_t vsize{PoolEntry(evict, 0).GetTxSize()};
        // Trimming adds the increment of 1,000 to the evicted rate, so 9,000 passed in gives a
        // minimum of 10,000. Multiples of 1,000 come through the integer division unchanged: at
        // 9,000 the fee is exactly 9 per virtual byte.
        PoolAdd(*pool, PoolEntry(evict, rate_minus_increment * vsize / 1000));
        std::lock_guard lock{pool->cs};
        // One byte under the present use forces an eviction, and the cheaper transaction goes
        // first.
        pool->TrimToSize(pool->DynamicMemoryUsage() - 1);
        EXPECT_EQ(pool->size(), 1U);
        EXPECT_FALSE(pool->BlockSinceLastRollingFeeBump());
        return pool;
    }
};

TEST_F(TxMempoolFeeTest, TrimWithinTheLimitDoesNothing)
{
    LogCapture log;
    auto pool = MakeTestPool();
    PoolAdd(*pool, PoolEntry(PoolTx({PoolConfirmed(1)}), 1000));
    std::vector<COutPoint> outpoints;
    std::lock_guard lock{pool->cs};
    // A limit equal to the use is not exceeded, so nothing is evicted.
    pool->TrimToSize(pool->DynamicMemoryUsage(), &outpoints);
    EXPECT_EQ(pool->size(), 1U);
    EXPECT_TRUE(outpoints.empty());
    EXPECT_TRUE(log.Matching("rolling minimum").empty());
    EXPECT_EQ(pool->GetMinFee(1), CFeeRate(0)); // no rolling minimum: not even the increment
}

TEST_F(TxMempoolFeeTest, RaisedMinimumHoldsUntilABlockThenDecays)
{
    LogCapture log;
    auto pool = PoolWithRollingMinimum(9000);
    EXPECT_EQ(log.Matching("Removed 1 txn, rolling minimum fee bumped to 0.00010000 VKIV/kvB").size(), 1U);
    EXPECT_EQ(pool->RollingMinFeeRate(), 10000);
    // Ten half-lives change nothing, since no block has arrived since the bump.
    Advance(10 * 43200);
    EXPECT_EQ(pool->GetMinFee(1), CFeeRate(10000));
    {
        std::lock_guard lock{pool->cs};
        // Even an empty block sets the flag and stamps the update time, from which decay is
        // counted.
        pool->removeForBlock({}, 5);
    }
    EXPECT_TRUE(pool->BlockSinceLastRollingFeeBump());
    EXPECT_EQ(pool->LastRollingFeeUpdate(), m_now);
    Advance(10);
    EXPECT_EQ(pool->GetMinFee(1), CFeeRate(10000)); // within 10 seconds: no step
    EXPECT_EQ(pool->LastRollingFeeUpdate(), m_now - 10);
    // 10 + 43,190 is one full half-life of 43,200 seconds after the stamp, because the skipped
    // step left the stamp alone. The limit of 1 is far below the memory use, so the half-life is
    // not shortened.
    Advance(43190);
    EXPECT_EQ(pool->GetMinFee(1), CFeeRate(5000));
    Advance(43200);
    EXPECT_EQ(pool->GetMinFee(1), CFeeRate(2500));
}

TEST_F(TxMempoolFeeTest, HalfLifeFollowsHowFullThePoolIs)
{
    struct Row {
        int quarters; // size_limit in quarters of the memory use; 0: far above
        int64_t half_life;
    };
    // Decay runs four times as fast when the use is below a quarter of the limit and twice as fast
    // below half, both strictly. A limit of 4 times the use makes the use exactly a quarter, which
    // gives 21,600; 2 times makes it exactly half, which gives the full 43,200.
    const Row rows[] = {{0, 10800}, {4, 21600}, {2, 43200}, {1, 43200}};
    for (const Row& r : rows) {
        auto pool = PoolWithRollingMinimum(15000);
        {
            std::lock_guard lock{pool->cs};
            pool->removeForBlock({}, 5);
        }
        const size_t usage{pool->DynamicMemoryUsage()};
        // With a usage of 1,000 the first row gives a limit of 4,004, whose quarter is 1,001, just
        // above the use.
        const size_t limit{r.quarters == 0 ? usage * 4 + 4 : usage * r.quarters};
        Advance(r.half_life);
        // 15,000 + 1,000, halved once.
        EXPECT_EQ(pool->GetMinFee(limit), CFeeRate(8000)) << r.quarters;
    }
}

TEST_F(TxMempoolFeeTest, HalfTheIncrementStaysBelowItZero)
{
    auto pool = PoolWithRollingMinimum(0); // 0 + the increment: 1,000
    EXPECT_EQ(pool->RollingMinFeeRate(), 1000);
    {
        std::lock_guard lock{pool->cs};
        pool->removeForBlock({}, 5);
    }
    Advance(43200);
    EXPECT_EQ(pool->GetMinFee(1), CFeeRate(1000)); // 500 remains; the increment is the floor
    EXPECT_EQ(pool->RollingMinFeeRate(), 500);
    // A step needs more than 10 seconds, hence 11. The rate then drops under half the increment
    // and is set to zero, while exactly 500 was still kept.
    Advance(11);
    EXPECT_EQ(pool->GetMinFee(1), CFeeRate(0));
    EXPECT_EQ(pool->RollingMinFeeRate(), 0);
}

TEST_F(TxMempoolFeeTest, NoSpendsRemainingListsOnlyUncreatedOutpoints)
{
    auto pool = MakeTestPool();
    const auto rich = PoolTx({PoolConfirmed(1)});
    const auto poor_child = PoolTx({PoolOut(rich)});
    PoolAdd(*pool, PoolEntry(rich, 100000));
    PoolAdd(*pool, PoolEntry(poor_child, 0));
    std::vector<COutPoint> outpoints;
    std::lock_guard lock{pool->cs};
    // The zero-fee child is evicted. It spent an output of rich, which is still in the pool, so
    // that outpoint is not reported.
    pool->TrimToSize(pool->DynamicMemoryUsage() - 1, &outpoints);
    EXPECT_EQ(pool->size(), 1U);
    EXPECT_TRUE(outpoints.empty()); // the parent still creates it

    const auto parent = PoolTx({PoolConfirmed(2)});
    const auto child = PoolTx({PoolOut(parent)});
    // PoolAdd locks pool->cs again although this test already holds it, so the lock has to be
    // recursive.
    PoolAdd(*pool, PoolEntry(parent, 0));
    PoolAdd(*pool, PoolEntry(child, 10)); // the parent's package is the cheapest
    // Evicting parent takes child along. Neither the confirmed outpoint nor parent's output now
    // has a creator in the pool, so both are listed; sorting makes the comparison independent of
    // their order.
    pool->TrimToSize(pool->DynamicMemoryUsage() - 1, &outpoints);
    EXPECT_EQ(pool->size(), 1U);
    std::sort(outpoints.begin(), outpoints.end());
    std::vector<COutPoint> expected{PoolConfirmed(2), PoolOut(parent)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(outpoints, expected);
    ExpectPoolMatchesModel(*pool);
}

TEST_F(TxMempoolFeeTest, ExpireBoundaries)
{
    auto pool = MakeTestPool();
    const auto old_parent = PoolTx({PoolConfirmed(1)});
    const auto new_child = PoolTx({PoolOut(old_parent)});
    const auto other = PoolTx({PoolConfirmed(2)});
    PoolAdd(*pool, PoolEntry(old_parent, 1000, 100));
    PoolAdd(*pool, PoolEntry(new_child, 1000, 500));
    PoolAdd(*pool, PoolEntry(other, 1000, 200));
    std::lock_guard lock{pool->cs};
    // Expiry is strict: an entry leaves when its time is below the cutoff, so a time of 100
    // survives 100 and leaves at 101.
    EXPECT_EQ(pool->Expire(std::chrono::seconds{100}), 0);
    EXPECT_EQ(pool->Expire(std::chrono::seconds{101}), 2); // the newer child goes with its parent
    EXPECT_EQ(pool->size(), 1U);
    EXPECT_EQ(pool->Expire(std::chrono::seconds{200}), 0);
    EXPECT_EQ(pool->Expire(std::chrono::seconds{201}), 1);
}

TEST_F(TxMempoolFeeTest, AncestryReportsTheLargestFamily)
{
    auto pool = MakeTestPool();
    const auto a = PoolTx({PoolConfirmed(1)}, 3);
    const auto b = PoolTx({PoolConfirmed(2)});
    const auto a_child = PoolTx({PoolOut(a, 1)});
    const auto a_child2 = PoolTx({PoolOut(a, 2)});
    const auto c = PoolTx({PoolOut(a, 0), PoolOut(b)});
    for (const auto& tx : {a, b, a_child, a_child2, c}) PoolAdd(*pool, PoolEntry(tx, 1000));
    // Nonzero starting values show that the second query really writes zero.
    size_t ancestors{9}, descendants{9}, size{0};
    CAmount fees{0};
    pool->GetTransactionAncestry(c->GetHash().ToUint256(), ancestors, descendants, &size, &fees);
    EXPECT_EQ(ancestors, 3U);
    EXPECT_EQ(descendants, 4U); // a's family: a, its two children and c
    EXPECT_EQ(fees, 3000);
    size_t untouched{42};
    // For an unknown txid the counts become 0, but the optional size output is left as it was.
    pool->GetTransactionAncestry(PoolConfirmed(7).hash.ToUint256(), ancestors, descendants, &untouched);
    EXPECT_EQ(ancestors, 0U);
    EXPECT_EQ(descendants, 0U);
    EXPECT_EQ(untouched, 42U);
    EXPECT_FALSE(pool->GetLoadTried());
    pool->SetLoadTried(true);
    EXPECT_TRUE(pool->GetLoadTried());
}

TEST(TxMempoolQueryTest, LookupsAndRelayOrder)
{
    auto pool = MakeTestPool();
    CMutableTransaction with_witness;
    with_witness.version = 2;
    with_witness.vin.emplace_back(PoolConfirmed(1));
    // The witness makes wtxid and txid differ, so a lookup by the wrong kind must fail.
    with_witness.vin[0].scriptWitness.stack.emplace_back(10, 1);
    with_witness.vout.emplace_back(1000, CScript() << OP_TRUE);
    const auto w = MakeTransactionRef(std::move(with_witness));
    PoolAdd(*pool, PoolEntry(w, 1000, 10, 5));
    EXPECT_TRUE(pool->info(GenTxid::Txid(w->GetHash().ToUint256())).tx);
    EXPECT_TRUE(pool->info(GenTxid::Wtxid(w->GetWitnessHash().ToUint256())).tx);
    EXPECT_FALSE(pool->info(GenTxid::Wtxid(w->GetHash().ToUint256())).tx);
    // Relay sees only entries whose sequence, here 5, is below the one asked for.
    EXPECT_FALSE(pool->info_for_relay(GenTxid::Txid(w->GetHash().ToUint256()), 5).tx);
    EXPECT_TRUE(pool->info_for_relay(GenTxid::Txid(w->GetHash().ToUint256()), 6).tx);
    pool->PrioritiseTransaction(w->GetHash().ToUint256(), 250);
    const auto info = pool->info(GenTxid::Txid(w->GetHash().ToUint256()));
    EXPECT_EQ(info.fee, 1000);
    EXPECT_EQ(info.nFeeDelta, 250);
    EXPECT_EQ(info.m_time, std::chrono::seconds{10});

    const auto x = PoolTx({PoolConfirmed(2)}, 2);
    const auto y = PoolTx({PoolConfirmed(3)}, 2);
    const auto child = PoolTx({PoolOut(x)});
    PoolAdd(*pool, PoolEntry(x, 1000));
    PoolAdd(*pool, PoolEntry(y, 1000));
    PoolAdd(*pool, PoolEntry(child, 100000));
    const uint256 absent{PoolConfirmed(9).hash.ToUint256()};
    // An unknown second hash gives false whatever the first is, and an unknown first hash sorts
    // before a known one. A pair of unknowns must give false for the order to stay strict.
    EXPECT_FALSE(pool->CompareDepthAndScore(x->GetHash().ToUint256(), absent));
    EXPECT_FALSE(pool->CompareDepthAndScore(absent, absent));
    EXPECT_TRUE(pool->CompareDepthAndScore(absent, x->GetHash().ToUint256()));
    // Fewer ancestors come first whatever the fee: y has a count of 1, child has 2.
    EXPECT_TRUE(pool->CompareDepthAndScore(y->GetHash().ToUint256(), child->GetHash().ToUint256()));
    EXPECT_TRUE(pool->CompareDepthAndScore(y->GetWitnessHash().ToUint256(), child->GetWitnessHash().ToUint256(), true));
    // Equal depth and rate: the larger txid first.
    const bool x_high{y->GetHash() < x->GetHash()};
    EXPECT_EQ(pool->CompareDepthAndScore(x->GetHash().ToUint256(), y->GetHash().ToUint256()), x_high);
    const auto all = pool->infoAll();
    ASSERT_EQ(all.size(), 4U);
    EXPECT_EQ(all.back().tx->GetHash(), child->GetHash());

    std::lock_guard lock{pool->cs};
    EXPECT_TRUE(pool->GetIterVec({}).empty());
    // Duplicates are kept, but one unknown txid empties the whole result.
    EXPECT_EQ(pool->GetIterVec({x->GetHash().ToUint256(), x->GetHash().ToUint256()}).size(), 2U);
    EXPECT_TRUE(pool->GetIterVec({x->GetHash().ToUint256(), absent}).empty());
    EXPECT_TRUE(pool->isSpent(PoolOut(x, 0)));
    EXPECT_FALSE(pool->isSpent(PoolOut(x, 1)));
    EXPECT_EQ(pool->GetConflictTx(PoolOut(x, 0)), &*child);
    EXPECT_FALSE(pool->HasNoInputsOf(*child));
    EXPECT_TRUE(pool->HasNoInputsOf(*x));
    EXPECT_EQ(pool->get(absent), nullptr);
    // The unbroadcast set takes only pool transactions.
    pool->AddUnbroadcastTx(absent);
    pool->AddUnbroadcastTx(y->GetHash().ToUint256());
    EXPECT_EQ(pool->GetUnbroadcastTxs(), std::set<uint256>{y->GetHash().ToUint256()});
}

TEST(TxMempoolQueryTest, UnbroadcastRemovalLogs)
{
    LogCapture log;
    StartedLogInstance().EnableCategory("mempool");
    auto pool = MakeTestPool();
    const auto a = PoolTx({PoolConfirmed(1)});
    const auto b = PoolTx({PoolConfirmed(2)});
    PoolAdd(*pool, PoolEntry(a, 1000));
    PoolAdd(*pool, PoolEntry(b, 1000));
    pool->AddUnbroadcastTx(a->GetHash().ToUint256());
    pool->AddUnbroadcastTx(b->GetHash().ToUint256());
    pool->RemoveUnbroadcastTx(a->GetHash().ToUint256());
    // The second call finds nothing to remove and logs nothing, so the count below stays 1.
    pool->RemoveUnbroadcastTx(a->GetHash().ToUint256());
    {
        std::lock_guard lock{pool->cs};
        pool->removeRecursive(*b, MemPoolRemovalReason::CONFLICT);
    }
    StartedLogInstance().DisableCategory("mempool");
    // The newline ends the pattern, so the longer message with the extra words cannot match.
    EXPECT_EQ(log.Matching("Removed " + a->GetHash().GetHex() + " from set of unbroadcast txns\n").size(), 1U);
    EXPECT_EQ(log.Matching("Removed " + b->GetHash().GetHex() + " from set of unbroadcast txns before confirmation that txn was sent out").size(), 1U);
    EXPECT_TRUE(pool->GetUnbroadcastTxs().empty());
}

} // namespace
