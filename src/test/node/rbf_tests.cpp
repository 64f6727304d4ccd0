/*
 * Holds the replacement policy functions to exact verdicts and rejection texts, on small pools
 * whose links and fees are set by hand. Apart from the chunk comparison, which works on plain
 * numbers, each test fills its own RbfPool with parents before children, then passes iterators
 * from It to the function under test. An empty optional means a rule was met. The pool's cs is
 * held wherever entries are looked up.
 */
#include <policy/rbf.h>
#include <test/node/txmempool_fixture.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Folds the optional error into one string, so passing and failing cases can share one comparison.
std::string RbfText(const std::optional<std::string>& result) { return result.value_or("ok"); }

/** A pool of n lone transactions of the given fee, each 61 virtual bytes. */
struct RbfPool {
    std::unique_ptr<CTxMemPool> pool{MakeTestPool()};
    std::vector<CTransactionRef> txs;
    // The fee is given, not derived from input and output values, so a test can pick any feerate.
    // Links come from ins: an outpoint of a pool transaction makes the new entry its child.
    CTransactionRef Add(const std::vector<COutPoint>& ins, CAmount fee, int outs = 1, uint32_t sequence = CTxIn::SEQUENCE_FINAL)
    {
        txs.push_back(PoolTx(ins, outs, 2, 0, sequence));
        PoolAdd(*pool, PoolEntry(txs.back(), fee));
        return txs.back();
    }
    // The transaction must be in the pool, since the optional from GetIter is dereferenced
    // unchecked.
    CTxMemPool::txiter It(const CTransactionRef& tx) const { return *pool->GetIter(tx->GetHash().ToUint256()); }
};

TEST(RbfTest, EvictionCountAndAllConflicts)
{
    RbfPool p;
    std::lock_guard lock{p.pool->cs};
    // Ten parents with nine children each: 100 transactions under ten direct conflicts.
    CTxMemPool::setEntries direct;
    for (uint32_t i = 0; i < 10; ++i) {
        const auto parent = p.Add({PoolConfirmed(i)}, 1000, 9);
        for (uint32_t n = 0; n < 9; ++n) p.Add({PoolOut(parent, n)}, 1000);
        // Just the parent is a direct conflict; its nine children must be found through the pool,
        // giving 10 * (1 + 9) = 100.
        direct.insert(p.It(parent));
    }
    const CTransaction replacement{*PoolTx({PoolConfirmed(500)})};
    CTxMemPool::setEntries all;
    EXPECT_EQ(RbfText(GetEntriesForConflicts(replacement, *p.pool, direct, all)), "ok");
    EXPECT_EQ(all.size(), 100U);
    const auto extra = p.Add({PoolConfirmed(99)}, 1000);
    direct.insert(p.It(extra));
    CTxMemPool::setEntries untouched;
    EXPECT_EQ(RbfText(GetEntriesForConflicts(replacement, *p.pool, direct, untouched)),
              "rejecting replacement " + replacement.GetHash().ToString() + "; too many potential replacements (101 > 100)\n");
    // A refusal leaves the output set empty, so no partial list of evictions reaches the caller.
    EXPECT_TRUE(untouched.empty());
}

TEST(RbfTest, FeeRules)
{
    RbfPool p;
    std::lock_guard lock{p.pool->cs};
    const auto a = p.Add({PoolConfirmed(1)}, 1000);
    const uint256 txid{PoolConfirmed(2).hash.ToUint256()};
    const CTxMemPool::setEntries direct{p.It(a)};
    const int32_t size{p.It(a)->GetTxSize()};
    const CFeeRate old_rate(1000, size);
    // An equal feerate is refused: the replacement must pay strictly more than the conflict, and
    // one unit more per 1000 bytes is enough.
    EXPECT_EQ(RbfText(PaysMoreThanConflicts(direct, old_rate, txid)),
              "rejecting replacement " + txid.ToString() + "; new feerate " + old_rate.ToString() + " <= old feerate " + old_rate.ToString());
    EXPECT_EQ(RbfText(PaysMoreThanConflicts(direct, CFeeRate(old_rate.GetFeePerK() + 1), txid)), "ok");
    // Rates equal after truncation fail too: 1,001/3,001 and 1,000/3,000 are both 333.
    EXPECT_EQ(CFeeRate(1001, 3001), CFeeRate(1000, 3000));

    struct Row {
        CAmount conflict_fees, replacement_fees;
        size_t vsize;
        CAmount relay;
        std::string text;
    };
    const std::string id{txid.ToString()};
    // The increase must cover the replacement's own relay: 100 bytes at 1000 per 1000 bytes is
    // 100. Against conflicts paying 1000, a fee of 999 fails the total rule first, 1000 adds 0 and
    // 1099 adds 99, both short, and 1100 adds exactly 100. At relay rate 0 an equal total passes.
    const Row rows[] = {
        {1000, 999, 100, 1000, "rejecting replacement " + id + ", less fees than conflicting txs; 0.00000999 < 0.00001"},
        {1000, 1000, 100, 1000, "rejecting replacement " + id + ", not enough additional fees to relay; 0.00 < 0.000001"},
        {1000, 1000, 100, 0, "ok"},
        {1000, 1100, 100, 1000, "ok"},
        {1000, 1099, 100, 1000, "rejecting replacement " + id + ", not enough additional fees to relay; 0.00000099 < 0.000001"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(RbfText(PaysForRBF(r.conflict_fees, r.replacement_fees, r.vsize, CFeeRate(r.relay), txid)), r.text);
    }
}

TEST(RbfTest, NewUnconfirmedInputsAndDisjointAncestors)
{
    RbfPool p;
    std::lock_guard lock{p.pool->cs};
    const auto shared = p.Add({PoolConfirmed(1)}, 1000, 2);
    const auto other = p.Add({PoolConfirmed(2)}, 1000);
    const auto conflict = p.Add({PoolOut(shared, 0), PoolConfirmed(3)}, 1000);
    const CTxMemPool::setEntries all{p.It(conflict)};
    // Spending from the parent the evicted entry spends from is not new; another pool parent is.
    const auto repl = PoolTx({PoolConfirmed(3), PoolOut(shared, 1)});
    EXPECT_EQ(RbfText(HasNoNewUnconfirmed(*repl, *p.pool, all)), "ok");
    // Input 0 spends an outpoint outside the pool and is fine; input 1 spends other, so the
    // reported index is 1.
    const auto repl2 = PoolTx({PoolConfirmed(3), PoolOut(other, 0)});
    EXPECT_EQ(RbfText(HasNoNewUnconfirmed(*repl2, *p.pool, all)),
              "replacement " + repl2->GetHash().ToString() + " adds unconfirmed input, idx 1");

    // Set by hand, since repl does not really spend other. The rule is that no ancestor may also
    // be a conflict: conflict alone is not among them, while adding other makes the sets overlap,
    // and other is the one named.
    const CTxMemPool::setEntries ancestors{p.It(shared), p.It(other)};
    const uint256 txid{repl->GetHash().ToUint256()};
    EXPECT_EQ(RbfText(EntriesAndTxidsDisjoint(ancestors, {conflict->GetHash()}, txid)), "ok");
    EXPECT_EQ(RbfText(EntriesAndTxidsDisjoint(ancestors, {other->GetHash(), conflict->GetHash()}, txid)),
              txid.ToString() + " spends conflicting transaction " + other->GetHash().ToString());
}

TEST(RbfTest, SignallingIsInherited)
{
    RbfPool p;
    // The highest sequence number that still signals. The child below keeps the final sequence and
    // counts as replaceable through this unconfirmed parent alone.
    const auto signalling = p.Add({PoolConfirmed(1)}, 1000, 1, 0xfffffffd);
    const auto child = p.Add({PoolOut(signalling)}, 1000);
    const auto lone = p.Add({PoolConfirmed(2)}, 1000);
    std::lock_guard lock{p.pool->cs};
    EXPECT_EQ(IsRBFOptIn(*signalling, *p.pool), ReplaceabilityState::REPLACEABLE);
    EXPECT_EQ(IsRBFOptIn(*child, *p.pool), ReplaceabilityState::REPLACEABLE);
    EXPECT_EQ(IsRBFOptIn(*lone, *p.pool), ReplaceabilityState::FINAL);
    // Outside the pool the ancestors are unknown, so lack of an own signal gives no final answer;
    // an own signal settles it without them.
    EXPECT_EQ(IsRBFOptIn(*PoolTx({PoolConfirmed(3)}), *p.pool), ReplaceabilityState::UNDETERMINED);
    EXPECT_EQ(IsRBFOptIn(*PoolTx({PoolConfirmed(3)}, 1, 2, 0, 0xfffffffd), *p.pool), ReplaceabilityState::REPLACEABLE);
    EXPECT_EQ(IsRBFOptInEmptyMempool(*PoolTx({PoolConfirmed(3)}, 1, 2, 0, 0xfffffffe)), ReplaceabilityState::UNDETERMINED);
    EXPECT_EQ(IsRBFOptInEmptyMempool(*signalling), ReplaceabilityState::REPLACEABLE);
}

TEST(RbfTest, TopologyTexts)
{
    RbfPool p;
    std::lock_guard lock{p.pool->cs};
    // The links are a to b to c, a to d, lone to lc1 and lc2, and other_parent to lc2.
    const auto a = p.Add({PoolConfirmed(1)}, 1000, 2);
    const auto b = p.Add({PoolOut(a, 0)}, 1000, 2);
    const auto c = p.Add({PoolOut(b, 0)}, 1000);
    const auto d = p.Add({PoolOut(a, 1)}, 1000);
    const auto lone = p.Add({PoolConfirmed(2)}, 1000, 2);
    const auto lc1 = p.Add({PoolOut(lone, 0)}, 1000);
    const auto other_parent = p.Add({PoolConfirmed(3)}, 1000);
    const auto lc2 = p.Add({PoolOut(lone, 1), PoolOut(other_parent)}, 1000);
    const auto hex = [](const CTransactionRef& tx) { return tx->GetHash().ToString(); };
    struct Row {
        CTransactionRef conflict;
        std::string text;
    };
    // A conflict may belong to a cluster of at most two. c has b and a above it; a has b, c and d
    // below it; b has one on each side. The last three have a single relative, which has another
    // of its own: a also has b, lc2 also has lone, and lone also has lc2.
    const Row rows[] = {
        {c, hex(c) + " has 2 ancestors, max 1 allowed"},
        {a, hex(a) + " has 3 descendants, max 1 allowed"},
        {b, hex(b) + " has both ancestor and descendant, exceeding cluster limit of 2"},
        {d, hex(d) + " is not the only child of parent " + hex(a)},
        {other_parent, hex(other_parent) + " is not the only parent of child " + hex(lc2)},
        {lc1, hex(lc1) + " is not the only child of parent " + hex(lone)},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(RbfText(p.pool->CheckConflictTopology({p.It(r.conflict)})), r.text);
        CTxMemPool::setEntries all{p.It(r.conflict)};
        // The fee of 100000 for 100 bytes is far above the conflicts' 1000, so the failure comes
        // from the topology and not from the fees.
        const auto diagram = ImprovesFeerateDiagram(*p.pool, {p.It(r.conflict)}, all, 100000, 100);
        ASSERT_TRUE(diagram);
        EXPECT_EQ(diagram->first, DiagramCheckFailure::UNCOMPUTABLE);
        EXPECT_EQ(diagram->second, r.text);
    }
}

TEST(RbfTest, ChunksAndDiagrams)
{
    RbfPool p;
    std::lock_guard lock{p.pool->cs};
    const auto lone = p.Add({PoolConfirmed(1)}, 1000);
    const int32_t size{p.It(lone)->GetTxSize()};
    const CTxMemPool::setEntries lone_set{p.It(lone)};
    // An empty result means the diagram improves: 2000 beats 1000 at the same size. The equal fee
    // below does not, as the new diagram must be strictly better.
    EXPECT_FALSE(ImprovesFeerateDiagram(*p.pool, lone_set, lone_set, 2000, size));
    const auto equal = ImprovesFeerateDiagram(*p.pool, lone_set, lone_set, 1000, size);
    ASSERT_TRUE(equal);
    EXPECT_EQ(equal->first, DiagramCheckFailure::NOT_IMPROVED);
    EXPECT_EQ(equal->second, "insufficient feerate: does not improve feerate diagram");

    // A conflicted parent and child: one chunk when the child pays for the parent, two otherwise.
    const auto parent = p.Add({PoolConfirmed(2)}, 100);
    const auto rich_child = p.Add({PoolOut(parent)}, 1000);
    CTxMemPool::setEntries all{p.It(parent), p.It(rich_child)};
    auto chunks = p.pool->CalculateChunksForRBF(5000, 100, {p.It(parent)}, all);
    ASSERT_TRUE(chunks);
    // The child's 1000 is a better rate than the parent's 100, so they merge into 1100 over both
    // sizes. Both are evicted, which leaves the replacement alone in the new diagram.
    EXPECT_EQ(chunks.value().first, (std::vector<FeeFrac>{{1100, 2 * size}}));
    EXPECT_EQ(chunks.value().second, (std::vector<FeeFrac>{{5000, 100}}));

    const auto parent2 = p.Add({PoolConfirmed(3)}, 100);
    const auto poor_child = p.Add({PoolOut(parent2)}, 50);
    all = {p.It(parent2), p.It(poor_child)};
    chunks = p.pool->CalculateChunksForRBF(5000, 100, {p.It(parent2)}, all);
    ASSERT_TRUE(chunks);
    // A child paying 50 cannot lift a parent paying 100, so each is a chunk of its own, best rate
    // first.
    EXPECT_EQ(chunks.value().first, (std::vector<FeeFrac>{{100, size}, {50, size}}));

    // A conflict whose parent stays: the parent is in both diagrams.
    const auto stays = p.Add({PoolConfirmed(4)}, 300);
    const auto conflicted = p.Add({PoolOut(stays)}, 30);
    all = {p.It(conflicted)};
    chunks = p.pool->CalculateChunksForRBF(500, size, {p.It(conflicted)}, all);
    ASSERT_TRUE(chunks);
    EXPECT_EQ(chunks.value().first, (std::vector<FeeFrac>{{300, size}, {30, size}}));
    // With equal sizes, the old diagram reaches 300 and then 330, the new one 500 and then 800. It
    // is higher at both points, so the check below finds an improvement.
    EXPECT_EQ(chunks.value().second, (std::vector<FeeFrac>{{500, size}, {300, size}}));
    EXPECT_FALSE(ImprovesFeerateDiagram(*p.pool, {p.It(conflicted)}, all, 500, size));
}

TEST(RbfTest, CompareChunksVerdicts)
{
    struct Row {
        std::vector<FeeFrac> a, b;
        std::partial_ordering verdict;
    };
    // Chunks are compared by running totals of fee over size. In the crossing row, a has 1000 at
    // size 100 against 500, but stays at 1000 by size 200 where b has 1100. In the front-loaded
    // row both end at 1100, yet at size 100 a has 1000 and b has 550.
    const Row rows[] = {
        {{{2000, 100}}, {{1000, 100}}, std::partial_ordering::greater},
        {{{1000, 100}}, {{1000, 100}}, std::partial_ordering::equivalent},
        {{{1000, 100}}, {{2000, 100}}, std::partial_ordering::less},
        // Crossing: a is higher early, b ends higher.
        {{{1000, 100}}, {{500, 100}, {600, 100}}, std::partial_ordering::unordered},
        // Same total, spread differently: the front-loaded one is better.
        {{{1000, 100}, {100, 100}}, {{1100, 200}}, std::partial_ordering::greater},
        {{}, {}, std::partial_ordering::equivalent},
        {{{1, 1}}, {}, std::partial_ordering::greater},
    };
    for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(CompareChunks(rows[i].a, rows[i].b), rows[i].verdict) << i;
}

TEST(RbfTest, GatherClustersBoundsTheWalk)
{
    RbfPool p;
    std::vector<uint256> txids;
    for (uint32_t i = 0; i < 501; ++i) txids.push_back(p.Add({PoolConfirmed(i)}, 1000)->GetHash().ToUint256());
    std::lock_guard lock{p.pool->cs};
    EXPECT_EQ(p.pool->GatherClusters(std::vector<uint256>(txids.begin(), txids.begin() + 500)).size(), 500U);
    // One past the limit of 500 yields an empty result, not a cut-off list. An unknown txid below
    // gives the same, so empty does not tell the two apart.
    EXPECT_TRUE(p.pool->GatherClusters(txids).empty());
    EXPECT_TRUE(p.pool->GatherClusters({PoolConfirmed(9999).hash.ToUint256()}).empty());

    // Parents, then children, breadth first, after the given ones in their order.
    const auto top = p.Add({PoolConfirmed(600)}, 1000, 2);
    const auto left = p.Add({PoolOut(top, 0)}, 1000);
    const auto right = p.Add({PoolOut(top, 1)}, 1000);
    // The repeated txid is kept twice, then its parent top follows, then top's other child right:
    // 2 + 1 + 1 = 4. Reaching left again from top does not add it a third time.
    const auto cluster = p.pool->GatherClusters({left->GetHash().ToUint256(), left->GetHash().ToUint256()});
    ASSERT_EQ(cluster.size(), 4U);
    EXPECT_EQ(cluster[0]->GetTx().GetHash(), left->GetHash());
    EXPECT_EQ(cluster[1]->GetTx().GetHash(), left->GetHash());
    EXPECT_EQ(cluster[2]->GetTx().GetHash(), top->GetHash());
    EXPECT_EQ(cluster[3]->GetTx().GetHash(), right->GetHash());
}

} // namespace
