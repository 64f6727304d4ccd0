/*
 * Pins down the transaction pool's behaviour on small hand-built cases where exact numbers,
 * messages and orders can be written out. A typical test makes a pool with MakeTestPool, feeds it
 * PoolTx transactions through PoolEntry and PoolAdd, then changes fees or removes entries and
 * compares the outcome with literals. ExpectPoolMatchesModel follows many of those changes, so a
 * drifting cached total shows up next to the step that caused it. Tests that hold entry references
 * or iterators take pool->cs first, and such references are good only until the entry is removed.
 */
#include <test/node/txmempool_fixture.h>
#include <test/util/log_capture.h>

#include <chain.h>
#include <coins.h>
#include <policy/policy.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

// The value at which fee sums are expected to stop instead of wrapping round. Read as an amount
// with eight decimals it is 92233720368.54775807, the figure the rate strings below contain.
constexpr CAmount kPoolMax{std::numeric_limits<CAmount>::max()};

// Builds a pool only for its verdict on the options: the constructor reports through the error
// argument, so an empty string means the limits were accepted.
std::string PoolCtorError(int64_t max_size_bytes, int64_t descendant_size)
{
    kernel::MemPoolOptions opts;
    opts.max_size_bytes = max_size_bytes;
    opts.limits.descendant_size_vbytes = descendant_size;
    bilingual_str error;
    CTxMemPool pool{std::move(opts), error};
    return error.original;
}

/** Mempool debug lines for the life of the object. */
struct PoolLogCategory {
    // The category is a setting of the shared logger, not of this object. The destructor switches
    // it off whatever its state was before, so two overlapping objects would leave the outer one
    // without its debug lines.
    PoolLogCategory() { StartedLogInstance().EnableCategory("mempool"); }
    ~PoolLogCategory() { StartedLogInstance().DisableCategory("mempool"); }
};

// The lower bound is 40 times the descendant size limit, and the message rounds it up to whole
// megabytes. With 101,000 the bound is 4,040,000 bytes: that exact size passes, one byte less
// fails, and 4.04 MB is reported as 5. A limit of -1 fails even against a bound of 0.
TEST(TxMempoolTest, ConstructorChecksTheMemoryLimit)
{
    EXPECT_EQ(PoolCtorError(4040000, 101000), "");
    EXPECT_EQ(PoolCtorError(4039999, 101000), "-maxmempool must be at least 5 MB");
    EXPECT_EQ(PoolCtorError(-1, 0), "-maxmempool must be at least 0 MB");
    EXPECT_EQ(PoolCtorError(-1, 101000), "-maxmempool must be at least 5 MB");
    // The product of a huge limit and 40 leaves 64 bits; the bound is still exact.
    EXPECT_EQ(PoolCtorError(300000000, 1'000'000'000'000'000'000), "-maxmempool must be at least 40000000000000 MB");
    // Here the product is 368,934,881,474,191,032,280 bytes, so rounding up turns ...191.03 MB
    // into ...192. Wrapped 64-bit or floating-point arithmetic would miss the last digits.
    EXPECT_EQ(PoolCtorError(300000000, std::numeric_limits<int64_t>::max()), "-maxmempool must be at least 368934881474192 MB");

    // The check ratio is clamped to the range 0 to 1,000,000 rather than rejected; values inside
    // it, such as 7, pass unchanged.
    for (const auto& [in, out] : std::vector<std::pair<int, int>>{{-5, 0}, {2000000, 1000000}, {7, 7}}) {
        kernel::MemPoolOptions opts;
        opts.check_ratio = in;
        EXPECT_EQ(MakeTestPool(opts)->m_opts.check_ratio, out);
    }
}

// The index built on this comparison needs a strict weak ordering: an entry must not precede
// itself, and swapping two unequal entries must swap the answer. The lowest score comes first,
// then the later time, then the higher insertion stamp.
TEST(TxMempoolTest, DescendantScoreIsAStrictOrder)
{
    const auto a = PoolTx({PoolConfirmed(1)});
    const auto b = PoolTx({PoolConfirmed(2)});
    const auto c = PoolTx({PoolConfirmed(3)});
    CTxMemPoolEntry cheap{PoolEntry(a, 100, 10)};
    CTxMemPoolEntry same_old{PoolEntry(b, 100, 5)};
    CTxMemPoolEntry same_new_later{PoolEntry(c, 100, 10)};
    CTxMemPoolEntry rich{PoolEntry(b, 10000, 10)};
    // These entries do not go through a pool, so their stamps are set by hand. Only cheap and
    // same_new_later need one, because score or time already separates the other pairs.
    cheap.SetInsertionOrder(1);
    same_new_later.SetInsertionOrder(2);
    const CompareTxMemPoolEntryByDescendantScore less;
    struct Row {
        const CTxMemPoolEntry& a;
        const CTxMemPoolEntry& b;
        bool a_first;
    };
    const Row rows[] = {
        {cheap, cheap, false}, // irreflexive, also at equal score and time
        {same_new_later, same_new_later, false},
        {cheap, rich, true},
        {rich, cheap, false},
        {cheap, same_old, true}, // newer first
        {same_old, cheap, false},
        {same_new_later, cheap, true}, // equal time: the later insertion first
        {cheap, same_new_later, false},
    };
    for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(less(rows[i].a, rows[i].b), rows[i].a_first) << i;
}

// All fifty entries share fee, time and shape, which leaves the insertion stamp as the one thing
// that can order them.
TEST(TxMempoolTest, EqualScoresLieInReverseInsertionOrder)
{
    auto pool = MakeTestPool();
    std::vector<CTransactionRef> txs;
    for (uint32_t i = 0; i < 50; ++i) {
        txs.push_back(PoolTx({PoolConfirmed(i)}));
        PoolAdd(*pool, PoolEntry(txs.back(), 1000, 77, 0));
    }
    const auto order = [&] {
        std::vector<uint256> out;
        for (const auto& e : pool->mapTx.get<descendant_score>()) out.push_back(e.GetTx().GetHash().ToUint256());
        return out;
    };
    std::vector<uint256> expected;
    for (auto it = txs.rbegin(); it != txs.rend(); ++it) expected.push_back((*it)->GetHash().ToUint256());
    EXPECT_EQ(order(), expected);
    // Changing others and changing them back re-sorts them among equals by their stamp.
    for (size_t i = 0; i < txs.size(); i += 7) {
        // The fee goes from 1,000 to 1,005 and back, so the entry leaves the group of equals and
        // rejoins it. It must return to its old place, not to an end of the group, which holds
        // only if re-sorting keeps the stamp it got on insertion.
        pool->PrioritiseTransaction(txs[i]->GetHash().ToUint256(), 5);
        pool->PrioritiseTransaction(txs[i]->GetHash().ToUint256(), -5);
    }
    EXPECT_EQ(order(), expected);
    ExpectPoolMatchesModel(*pool);
}

TEST(TxMempoolTest, OrderingsAndTheirTieBreaks)
{
    auto pool = MakeTestPool();
    const auto parent = PoolTx({PoolConfirmed(1)}, 2);
    const auto child = PoolTx({PoolOut(parent)});
    PoolAdd(*pool, PoolEntry(parent, 100));
    PoolAdd(*pool, PoolEntry(child, 10000));
    std::lock_guard lock{pool->cs};
    // The parent's own rate is low, its package's high: descendant score takes the higher.
    double fee, size;
    const auto& p = **pool->GetIter(parent->GetHash().ToUint256());
    const auto& c = **pool->GetIter(child->GetHash().ToUint256());
    // The comparator hands back the numerator and denominator of the rate it chose, not the
    // quotient. The fee of 10,100 is 100 + 10,000, which shows that the package was chosen over
    // the parent alone.
    CompareTxMemPoolEntryByDescendantScore::GetModFeeAndSize(p, fee, size);
    EXPECT_EQ(fee, 10100);
    EXPECT_EQ(size, p.GetSizeWithDescendants());
    // The child's own rate is high, its ancestors' lower: ancestor score takes the lower.
    CompareTxMemPoolEntryByAncestorFee::GetModFeeAndSize(c, fee, size);
    EXPECT_EQ(fee, 10100);
    EXPECT_EQ(size, c.GetSizeWithAncestors());
    // The two indexes run in opposite directions. Ancestor score puts the best first, and the
    // child's package rate beats the parent's 100 on its own; descendant score puts the worst
    // first, and the parent's package rate is below the child's own rate.
    EXPECT_EQ(&*pool->mapTx.get<ancestor_score>().begin(), &c);
    EXPECT_EQ(&*pool->mapTx.get<descendant_score>().begin(), &p);

    // Equal base-fee scores: higher txid first; equal ancestor scores: lower txid first.
    const auto x = PoolTx({PoolConfirmed(2)});
    const auto y = PoolTx({PoolConfirmed(3)});
    const CTxMemPoolEntry ex{PoolEntry(x, 500)}, ey{PoolEntry(y, 500)};
    // Which txid is lower depends on the hashes, so it is worked out here instead of being assumed
    // from the order of creation.
    const bool x_low{x->GetHash() < y->GetHash()};
    EXPECT_EQ(CompareTxMemPoolEntryByScore()(ex, ey), !x_low);
    EXPECT_EQ(CompareTxMemPoolEntryByAncestorFee()(ex, ey), x_low);
}

TEST(TxMempoolTest, AncestorLimitMessages)
{
    auto pool = MakeTestPool();
    std::vector<CTransactionRef> parents;
    for (uint32_t i = 0; i < 25; ++i) {
        parents.push_back(PoolTx({PoolConfirmed(i)}));
        PoolAdd(*pool, PoolEntry(parents.back(), 1000));
    }
    std::lock_guard lock{pool->cs};
    const auto limits = pool->m_opts.limits;
    // Asks for the ancestors of a candidate without adding it, so the same pool can serve one
    // question after another. The limits are a parameter so that a single one can be tightened at
    // a time.
    const auto verdict = [&](const CTransactionRef& tx, const kernel::MemPoolLimits& l) {
        const auto result = pool->CalculateMemPoolAncestors(PoolEntry(tx, 1000), l);
        return result ? std::string{"ok"} : util::ResultErrorString(result).original;
    };
    std::vector<COutPoint> spends;
    // The limit of 25 includes the candidate itself: 24 parents plus one is 25 and passes, while
    // the 25th parent makes 26. That case is reported as too many parents, not too many ancestors,
    // although both are true.
    for (size_t i = 0; i < 24; ++i) spends.push_back(PoolOut(parents[i]));
    EXPECT_EQ(verdict(PoolTx(spends), limits), "ok");
    spends.push_back(PoolOut(parents[24]));
    EXPECT_EQ(verdict(PoolTx(spends), limits), "too many unconfirmed parents [limit: 25]");

    // Chains of 24 and 25 with a new child of the last.
    CTransactionRef tip = PoolTx({PoolConfirmed(100)}, 2);
    PoolAdd(*pool, PoolEntry(tip, 1000));
    // Adds 23 to the first transaction, giving a chain of 24. Each has two outputs so that the
    // checks below can spend output 1 as well as output 0.
    for (int i = 1; i < 24; ++i) {
        tip = PoolTx({PoolOut(tip)}, 2);
        PoolAdd(*pool, PoolEntry(tip, 1000));
    }
    EXPECT_EQ(verdict(PoolTx({PoolOut(tip)}), limits), "ok");
    // Two inputs of one parent count it once.
    EXPECT_EQ(verdict(PoolTx({PoolOut(tip, 0), PoolOut(tip, 1)}), limits), "ok");
    // A chain of 24: one child fits as a package, a package of two does not.
    EXPECT_TRUE(pool->CheckPackageLimits({PoolTx({PoolOut(tip, 1)})}, 100));
    // The package is counted as one unit: 24 pool ancestors plus 2 members make 26, even though
    // the second member spends only a confirmed coin. Hence the "possibly" in the message.
    EXPECT_EQ(util::ResultErrorString(pool->CheckPackageLimits({PoolTx({PoolOut(tip, 1)}), PoolTx({PoolConfirmed(999)})}, 200)).original,
              "possibly too many unconfirmed ancestors [limit: 25]");
    const auto next = PoolTx({PoolOut(tip)}, 2);
    PoolAdd(*pool, PoolEntry(next, 1000));
    EXPECT_EQ(verdict(PoolTx({PoolOut(next)}), limits), "too many unconfirmed ancestors [limit: 25]");

    // Descendant size names the parent, even when the ancestor size is over too.
    kernel::MemPoolLimits small{limits};
    // Leaves room for the parent and 10 more bytes, fewer than a child needs, so the parent fits
    // alone but not with a child.
    small.descendant_size_vbytes = parents[0]->GetTotalSize() + 10;
    small.ancestor_size_vbytes = 10;
    EXPECT_EQ(verdict(PoolTx({PoolOut(parents[3])}), small),
              "exceeds descendant size limit for tx " + parents[3]->GetHash().ToString() + " [limit: " +
                  std::to_string(small.descendant_size_vbytes) + "]");
    // Of two violating parents the one with the lower txid bytes is named.
    const auto& low = parents[4]->GetHash() < parents[5]->GetHash() ? parents[4] : parents[5];
    EXPECT_NE(verdict(PoolTx({PoolOut(parents[4]), PoolOut(parents[5])}), small).find(low->GetHash().ToString()), std::string::npos);
    small = limits;
    small.ancestor_size_vbytes = 100;
    EXPECT_EQ(verdict(PoolTx({PoolOut(parents[3])}), small), "exceeds ancestor size limit [limit: 100]");
    small = limits;
    // A transaction counts among its own descendants, so a limit of 1 leaves no room for a child:
    // 1 + 1 exceeds 1.
    small.descendant_count = 1;
    EXPECT_EQ(verdict(PoolTx({PoolOut(parents[3])}), small),
              "too many descendants for tx " + parents[3]->GetHash().ToString() + " [limit: 1]");

    // Packages: the count before the pool, and the combined walk prefixed "possibly ".
    Package many(26, parents[0]);
    EXPECT_EQ(util::ResultErrorString(pool->CheckPackageLimits(many, 100)).original,
              "package count 26 exceeds ancestor count limit [limit: 25]");
    // The total size is the caller's figure, not one summed from the transactions, so a single
    // small transaction fails when 101,001 is passed.
    EXPECT_EQ(util::ResultErrorString(pool->CheckPackageLimits({parents[0]}, 101001)).original,
              "package size 101001 exceeds ancestor size limit [limit: 101000]");
}

TEST(TxMempoolTest, AddAndRemoveKeepLinksAndCharges)
{
    auto pool = MakeTestPool();
    const auto p1 = PoolTx({PoolConfirmed(1)});
    const auto p2 = PoolTx({PoolConfirmed(2)}, 1, 2, 40);
    const auto child = PoolTx({PoolOut(p1), PoolOut(p2)});
    PoolAdd(*pool, PoolEntry(p1, 1000));
    PoolAdd(*pool, PoolEntry(p2, 1000));
    const uint64_t before{pool->GetCachedInnerUsage()};
    // The delta is recorded before the child exists in the pool and takes effect when it is added:
    // 300 + 500 gives the modified fee of 800. The pool's total fee counts base fees only, 1,000 +
    // 1,000 + 300.
    pool->PrioritiseTransaction(child->GetHash().ToUint256(), 500);
    PoolAdd(*pool, PoolEntry(child, 300));
    std::lock_guard lock{pool->cs};
    const auto& c = **pool->GetIter(child->GetHash().ToUint256());
    EXPECT_EQ(c.GetModifiedFee(), 800);
    EXPECT_EQ(pool->GetTotalFee(), 2300);
    // Two parents make two relations, and each is stored on both sides, as a parent of the child
    // and as a child of the parent; that is the factor of 4.
    EXPECT_EQ(pool->GetCachedInnerUsage() - before, c.DynamicMemoryUsage() + 4 * mempool_charge::PER_LINK);
    ExpectPoolMatchesModel(*pool);

    CTxMemPool::setEntries stage{*pool->GetIter(child->GetHash().ToUint256())};
    pool->RemoveStaged(stage, false, MemPoolRemovalReason::REPLACED);
    EXPECT_EQ(pool->GetCachedInnerUsage(), before);
    ExpectPoolMatchesModel(*pool);

    // Slots: the last moves into the freed one.
    const auto p3 = PoolTx({PoolConfirmed(3)});
    PoolAdd(*pool, PoolEntry(p3, 1000));
    // By now the slots hold p1, p2 and p3, so freeing slot 0 must bring p3 there. A stale slot
    // number kept in the moved entry would break later removals, which the two calls below
    // exercise.
    stage = {*pool->GetIter(p1->GetHash().ToUint256())};
    pool->RemoveStaged(stage, false, MemPoolRemovalReason::EXPIRY);
    EXPECT_EQ(pool->txns_randomized[0]->GetHash(), p3->GetHash());
    ExpectPoolMatchesModel(*pool);
    pool->removeRecursive(*p2, MemPoolRemovalReason::CONFLICT);
    pool->removeRecursive(*p3, MemPoolRemovalReason::CONFLICT);
    EXPECT_TRUE(pool->txns_randomized.empty());
    EXPECT_EQ(pool->GetCachedInnerUsage(), 0U);
}

TEST(TxMempoolTest, HugeDeltasSaturate)
{
    LogCapture log;
    const PoolLogCategory category;
    kernel::MemPoolOptions opts;
    opts.check_ratio = 1;
    auto pool = MakeTestPool(opts);
    const auto parent = PoolTx({PoolConfirmed(1)});
    const auto child = PoolTx({PoolOut(parent)});
    PoolAdd(*pool, PoolEntry(parent, 1000));
    PoolAdd(*pool, PoolEntry(child, 1000));
    // The second call would overflow a plain 64-bit addition; the stored delta and the sums
    // derived from it have to stay at the maximum.
    pool->PrioritiseTransaction(parent->GetHash().ToUint256(), kPoolMax);
    pool->PrioritiseTransaction(parent->GetHash().ToUint256(), kPoolMax);
    {
        std::lock_guard lock{pool->cs};
        const auto& p = **pool->GetIter(parent->GetHash().ToUint256());
        const auto& c = **pool->GetIter(child->GetHash().ToUint256());
        EXPECT_EQ(p.GetModifiedFee(), kPoolMax);
        EXPECT_EQ(p.GetModFeesWithDescendants(), kPoolMax);
        EXPECT_EQ(c.GetModFeesWithAncestors(), kPoolMax);
        EXPECT_EQ(pool->FeeDeltas().at(parent->GetHash().ToUint256()), kPoolMax);
        CAmount fee{5};
        pool->ApplyDelta(parent->GetHash().ToUint256(), fee);
        EXPECT_EQ(fee, kPoolMax);
        EXPECT_EQ(CFeeRate(p.GetModFeesWithDescendants(), p.GetSizeWithDescendants()).ToString(), "92233720368.54775807 VKIV/kvB");
    }
    ExpectPoolMatchesModel(*pool);
    // A child added under a saturated parent takes the clamped sum.
    const auto grandchild = PoolTx({PoolOut(child)});
    PoolAdd(*pool, PoolEntry(grandchild, 1000));
    ExpectPoolMatchesModel(*pool);
    CCoinsView no_coins;
    CCoinsViewCache tip{&no_coins};
    // The pool's check looks up inputs that no pool transaction creates, and the parent's
    // confirmed outpoint is the only one here. The child and grandchild spend pool outputs.
    tip.AddCoin(PoolConfirmed(1), Coin(CTxOut(5000, CScript() << OP_TRUE), 1, false), false);
    pool->check(tip, 2);
    // Opposite extremes: the aggregates stay the clamped exact sums, whatever the order of the
    // changes, so the check recomputes them (a sum clamped at each step would read -1 here,
    // where the exact MAX + 1,000 + (MIN + 1,000) is 1,999).
    pool->PrioritiseTransaction(grandchild->GetHash().ToUint256(), std::numeric_limits<CAmount>::min());
    ExpectPoolMatchesModel(*pool);
    pool->check(tip, 2);
    {
        std::lock_guard lock{pool->cs};
        EXPECT_EQ((*pool->GetIter(grandchild->GetHash().ToUint256()))->GetModFeesWithAncestors(), 1999);
    }
    // Taking the delta back gives the fee plus the stored delta, not a clamped walk back.
    pool->PrioritiseTransaction(parent->GetHash().ToUint256(), std::numeric_limits<CAmount>::min());
    pool->PrioritiseTransaction(parent->GetHash().ToUint256(), 1);
    EXPECT_FALSE(pool->FeeDeltas().contains(parent->GetHash().ToUint256()));
    EXPECT_EQ(pool->info(GenTxid::Txid(parent->GetHash().ToUint256())).nFeeDelta, 0);
    ExpectPoolMatchesModel(*pool);
    pool->check(tip, 2);
    // Brings the huge rate back before the pool is emptied, because the saturated minimum fee
    // looked for in the log at the end derives from it.
    pool->PrioritiseTransaction(parent->GetHash().ToUint256(), kPoolMax);
    std::lock_guard lock{pool->cs};
    pool->TrimToSize(0);
    EXPECT_EQ(pool->size(), 0U);
    EXPECT_EQ(pool->GetCachedInnerUsage(), 0U);
    // The rolling minimum took the package rate plus the increment, clamped.
    EXPECT_FALSE(log.Matching("rolling minimum fee bumped to 92233720368.54775807 VKIV/kvB").empty());
}

TEST(TxMempoolTest, PrioritisationLogsAndClears)
{
    LogCapture log;
    auto pool = MakeTestPool();
    const uint256 absent{PoolConfirmed(9).hash.ToUint256()};
    pool->PrioritiseTransaction(absent, 12345);
    EXPECT_EQ(log.Matching("PrioritiseTransaction: " + absent.ToString() + " (not in mempool) fee += 0.00012345, new delta=0.00012345").size(), 1U);
    // This must stop the test on failure, since the next lines index the first element.
    ASSERT_EQ(pool->GetPrioritisedTransactions().size(), 1U);
    EXPECT_FALSE(pool->GetPrioritisedTransactions()[0].in_mempool);
    EXPECT_FALSE(pool->GetPrioritisedTransactions()[0].modified_fee);
    pool->PrioritiseTransaction(absent, -12345);
    EXPECT_EQ(log.Matching("PrioritiseTransaction: " + absent.ToString() + " (not in mempool) delta cleared").size(), 1U);
    EXPECT_TRUE(pool->GetPrioritisedTransactions().empty());

    const auto tx = PoolTx({PoolConfirmed(1)});
    PoolAdd(*pool, PoolEntry(tx, 1000));
    pool->PrioritiseTransaction(tx->GetHash().ToUint256(), -1000);
    EXPECT_EQ(log.Matching(tx->GetHash().ToString() + " (in mempool) fee += -0.00001").size(), 1U);
    const auto listed = pool->GetPrioritisedTransactions();
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_TRUE(listed[0].in_mempool);
    // The modified fee is optional: empty for an absent transaction, but present and zero here,
    // where 1,000 - 1,000 cancels out. Comparing with CAmount{0} tells the two apart.
    EXPECT_EQ(listed[0].modified_fee, CAmount{0});
    CAmount fee{100};
    std::lock_guard lock{pool->cs};
    // Adds the stored delta to the amount passed in, regardless of the entry's own fee, and has no
    // floor at zero: 100 - 1,000 is -900.
    pool->ApplyDelta(tx->GetHash().ToUint256(), fee);
    EXPECT_EQ(fee, -900);
}

TEST(TxMempoolTest, LockPointValidity)
{
    PoolTestChain chain{5};
    // A block counts as part of the chain only if the chain holds that very object at its height.
    // The stray has a height the chain covers but is a different object; the other lies above the
    // tip, where the lookup finds nothing.
    CBlockIndex stray;
    stray.nHeight = 2;
    CBlockIndex beyond;
    beyond.nHeight = 9;
    EXPECT_TRUE(TestLockPointValidity(chain.chain, LockPoints{}));
    EXPECT_TRUE(TestLockPointValidity(chain.chain, LockPoints{.max_input_block = chain.blocks[3].get()}));
    EXPECT_FALSE(TestLockPointValidity(chain.chain, LockPoints{.max_input_block = &stray}));
    EXPECT_FALSE(TestLockPointValidity(chain.chain, LockPoints{.max_input_block = &beyond}));
}

TEST(TxMempoolTest, ReaddedParentsOverTheLimitGoForSizeLimit)
{
    auto pool = MakeTestPool();
    // A chain of 25 whose bottom is confirmed, then returned: the chain's top gets 25 ancestors.
    const auto base = PoolTx({PoolConfirmed(1)});
    std::vector<CTransactionRef> chain_txs{PoolTx({PoolOut(base)})};
    for (int i = 1; i < 25; ++i) chain_txs.push_back(PoolTx({PoolOut(chain_txs.back())}));
    for (const auto& tx : chain_txs) PoolAdd(*pool, PoolEntry(tx, 1000));
    std::lock_guard lock{pool->cs};
    const CTxMemPoolEntry entry{PoolEntry(base, 1000, 0, 0)};
    CTxMemPool::setEntries none;
    // Base enters after the transactions that spend it, with no ancestors of its own because its
    // input is confirmed. The call that follows brings it into its descendants' totals: the top
    // then counts 26 with itself, one over the limit, and is removed, leaving 25 of 26.
    pool->addUnchecked(entry, none);
    pool->UpdateTransactionsFromBlock({base->GetHash().ToUint256()});
    EXPECT_EQ(pool->size(), 25U);
    EXPECT_FALSE(pool->GetIter(chain_txs.back()->GetHash().ToUint256()));
    ExpectPoolMatchesModel(*pool);
}

} // namespace

// The spent-outpoint map decides most comparisons on a prefix of the txid: its order must still
// be the outpoints' own, also where the prefix's byte order matters and where prefixes tie.
TEST(TxMempoolTest, SpentOutpointOrderIsTheOutpointOrder)
{
    // Sets the named bytes, counted from the start of the stored hash, and leaves the rest zero,
    // so a row shows just the bytes that decide its comparisons.
    const auto txid = [](std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
        uint256 h;
        for (const auto& [pos, value] : bytes) h.begin()[pos] = value;
        return Txid::FromUint256(h);
    };
    // The second and third rows catch a prefix loaded in little-endian order: byte 7 would become
    // the most significant, and ff there would outrank the smaller first byte 01. The index
    // 0xffffffff must sort after 1, which a signed comparison would reverse.
    const std::vector<COutPoint> outpoints{
        {txid({}), 0},
        {txid({{0, 0x01}, {7, 0xff}}), 0}, // first byte decides against the next one
        {txid({{0, 0x02}, {7, 0x00}}), 0},
        {txid({{0, 0x80}}), 0},
        {txid({{0, 0x80}, {8, 0x01}}), 0}, // same prefix: decided past it
        {txid({{0, 0x80}, {31, 0x01}}), 0},
        {txid({{0, 0x80}, {31, 0x01}}), 1}, // same txid: by index
        {txid({{0, 0x80}, {31, 0x01}}), 0xffffffff},
        {txid({{0, 0xff}, {1, 0xff}, {2, 0xff}, {3, 0xff}, {4, 0xff}, {5, 0xff}, {6, 0xff}, {7, 0xff}}), 7},
    };
    const CTxMemPool::DereferencingLess less;
    // Compares every ordered pair, including each outpoint with itself, so both directions and
    // irreflexivity are covered. The comparator takes pointers but must judge the values behind
    // them, not the addresses.
    for (const COutPoint& a : outpoints) {
        for (const COutPoint& b : outpoints) {
            EXPECT_EQ(less(&a, &b), a < b) << a.ToString() << " against " << b.ToString();
        }
    }
}
