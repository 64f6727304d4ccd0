/*
 * Checks the rules for version-3 transactions in the mempool, first for a single transaction
 * against the pool, then for a member of a package, and last the search for parents inside a
 * package. The tests build small transactions, put some of them in a real pool and compare the
 * full error text, so a change of wording fails here too. Pool ancestors are computed afresh for
 * each check, because the pool grows while a test runs. Virtual sizes are passed in as plain
 * numbers, which lets a tiny transaction stand for one at a size limit.
 */
#include <policy/truc_policy.h>
#include <test/node/txmempool_fixture.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds the id part of the error texts, so the expectations name exactly the transaction that is
// blamed.
std::string TrucIds(const CTransactionRef& tx)
{
    return tx->GetHash().ToString() + " (wtxid=" + tx->GetWitnessHash().ToString() + ")";
}

// A test pool with shortcuts around it. Callers hold pool->cs for as long as they use it, since
// the ancestor sets refer to entries of the pool.
struct TrucPool {
    std::unique_ptr<CTxMemPool> pool{MakeTestPool()};
    // The version comes before the output count here, while PoolTx takes the output count first.
    CTransactionRef Add(const std::vector<COutPoint>& ins, uint32_t version, int outs = 1)
    {
        auto tx = PoolTx(ins, outs, version);
        PoolAdd(*pool, PoolEntry(tx, 1000));
        return tx;
    }
    CTxMemPool::setEntries Ancestors(const CTransactionRef& tx)
    {
        return pool->AssumeCalculateMemPoolAncestors("test", PoolEntry(tx, 1000), kernel::MemPoolLimits::Unlimited());
    }
    // Turns an empty result into "ok" and otherwise returns the error text. When sibling is given
    // it is overwritten on each call, with null if there is no error, so a value from an earlier
    // call cannot linger.
    std::string Single(const CTransactionRef& tx, int64_t vsize = 100, std::set<Txid> conflicts = {}, CTransactionRef* sibling = nullptr)
    {
        const auto result = SingleTRUCChecks(tx, Ancestors(tx), conflicts, vsize);
        if (sibling) *sibling = result ? result->second : nullptr;
        return result ? result->first : "ok";
    }
};

TEST(TrucTest, SingleChecks)
{
    TrucPool p;
    std::lock_guard lock{p.pool->cs};
    const auto v2 = p.Add({PoolConfirmed(1)}, 2);
    // Three outputs, so that child, second and third below each spend their own and never conflict
    // over an input.
    const auto v3 = p.Add({PoolConfirmed(2)}, 3, 3);
    // In these three names the first version is that of the output spent and the last that of the
    // spender: spend_v3_from_v2 is a version-2 transaction spending a version-3 output.
    const auto spend_v2_from_v2 = PoolTx({PoolOut(v2)}, 1, 2);
    const auto spend_v3_from_v2 = PoolTx({PoolOut(v3)}, 1, 2);
    const auto spend_v2_from_v3 = PoolTx({PoolOut(v2)}, 1, 3);
    EXPECT_EQ(p.Single(spend_v2_from_v2), "ok");
    EXPECT_EQ(p.Single(spend_v3_from_v2), "non-version=3 tx " + TrucIds(spend_v3_from_v2) + " cannot spend from version=3 tx " + TrucIds(v3));
    EXPECT_EQ(p.Single(spend_v2_from_v3), "version=3 tx " + TrucIds(spend_v2_from_v3) + " cannot spend from non-version=3 tx " + TrucIds(v2));

    const auto lone = PoolTx({PoolConfirmed(3)}, 1, 3);
    // With no unconfirmed parent the limit is 10000, inclusive; as a child of v3 it drops to 1000.
    EXPECT_EQ(p.Single(lone, 10000), "ok");
    EXPECT_EQ(p.Single(lone, 10001), "version=3 tx " + TrucIds(lone) + " is too big: 10001 > 10000 virtual bytes");
    const auto child = PoolTx({PoolOut(v3, 0)}, 1, 3);
    EXPECT_EQ(p.Single(child, 1000), "ok");
    EXPECT_EQ(p.Single(child, 1001), "version=3 child tx " + TrucIds(child) + " is too big: 1001 > 1000 virtual bytes");

    // The first child joins; a second finds it as a sibling, unless it replaces it.
    PoolAdd(*p.pool, PoolEntry(child, 1000));
    const auto second = PoolTx({PoolOut(v3, 1)}, 1, 3);
    CTransactionRef sibling;
    // The text blames the parent, whose descendants are counted, and not the newcomer.
    EXPECT_EQ(p.Single(second, 100, {}, &sibling), "tx " + TrucIds(v3) + " would exceed descendant count limit");
    ASSERT_TRUE(sibling);
    EXPECT_EQ(sibling->GetHash(), child->GetHash());
    // Naming the first child as a conflict takes it out of the count, so the parent is left with
    // one child.
    EXPECT_EQ(p.Single(second, 100, {child->GetHash()}), "ok");
    // Grandchild: two ancestors.
    const auto grandchild = PoolTx({PoolOut(child)}, 1, 3);
    EXPECT_EQ(p.Single(grandchild), "tx " + TrucIds(grandchild) + " would have too many ancestors");

    // A parent that already has two children (after a reorganisation): no sibling.
    PoolAdd(*p.pool, PoolEntry(second, 1000));
    // sibling still holds the first child at this point; the check below passes only because the
    // call resets it.
    const auto third = PoolTx({PoolOut(v3, 2)}, 1, 3);
    EXPECT_EQ(p.Single(third, 100, {}, &sibling), "tx " + TrucIds(v3) + " would exceed descendant count limit");
    EXPECT_FALSE(sibling);
}

TEST(TrucTest, PackageChecks)
{
    TrucPool p;
    std::lock_guard lock{p.pool->cs};
    // Parent and children stay out of the pool, so the empty ancestor sets below are right and
    // each finding comes from the package alone.
    const auto parent = PoolTx({PoolConfirmed(1)}, 2, 3);
    const auto c1 = PoolTx({PoolOut(parent, 0)}, 1, 3);
    const auto c2 = PoolTx({PoolOut(parent, 1)}, 1, 3);
    const Package siblings{parent, c1, c2};
    EXPECT_EQ(PackageTRUCChecks(c1, 100, siblings, {}).value_or("ok"), "tx " + TrucIds(parent) + " would exceed descendant count limit");

    const auto middle = PoolTx({PoolOut(parent, 0)}, 1, 3);
    const auto bottom = PoolTx({PoolOut(middle)}, 1, 3);
    const Package chain{parent, middle, bottom};
    // The check of the middle transaction sees both its parent and its child, and blames the
    // child. The same chain passes when the parent is checked, so a package needs a check for each
    // member.
    EXPECT_EQ(PackageTRUCChecks(middle, 100, chain, {}).value_or("ok"), "tx " + TrucIds(bottom) + " would have too many ancestors");
    EXPECT_EQ(PackageTRUCChecks(parent, 100, chain, {}).value_or("ok"), "ok");
    EXPECT_EQ(PackageTRUCChecks(parent, 10001, chain, {}).value_or("ok"),
              "version=3 tx " + TrucIds(parent) + " is too big: 10001 > 10000 virtual bytes");
    // The package leaves c2 out; with it the descendant limit would be reported, as above, and not
    // the size.
    EXPECT_EQ(PackageTRUCChecks(c1, 1001, {parent, c1}, {}).value_or("ok"),
              "version=3 child tx " + TrucIds(c1) + " is too big: 1001 > 1000 virtual bytes");
    EXPECT_EQ(PackageTRUCChecks(c1, 1000, {parent, c1}, {}).value_or("ok"), "ok");

    const auto v2_parent = PoolTx({PoolConfirmed(2)}, 1, 2);
    const auto v3_child = PoolTx({PoolOut(v2_parent)}, 1, 3);
    EXPECT_EQ(PackageTRUCChecks(v3_child, 100, {v2_parent, v3_child}, {}).value_or("ok"),
              "version=3 tx " + TrucIds(v3_child) + " cannot spend from non-version=3 tx " + TrucIds(v2_parent));
    const auto v2_child = PoolTx({PoolOut(parent, 0)}, 1, 2);
    EXPECT_EQ(PackageTRUCChecks(v2_child, 100, {parent, v2_child}, {}).value_or("ok"),
              "non-version=3 tx " + TrucIds(v2_child) + " cannot spend from version=3 tx " + TrucIds(parent));

    // A pool parent with a child already, and one without; a pool version-3 parent for v2.
    const auto pool_parent = p.Add({PoolConfirmed(3)}, 3, 2);
    const auto new_child = PoolTx({PoolOut(pool_parent, 0)}, 1, 3);
    EXPECT_EQ(PackageTRUCChecks(new_child, 100, {new_child}, p.Ancestors(new_child)).value_or("ok"), "ok");
    // The pool child takes output 1 and new_child output 0, so the refusal is about the count and
    // not about a double spend.
    p.Add({PoolOut(pool_parent, 1)}, 3);
    EXPECT_EQ(PackageTRUCChecks(new_child, 100, {new_child}, p.Ancestors(new_child)).value_or("ok"),
              "tx " + TrucIds(pool_parent) + " would exceed descendant count limit");
    const auto v2_of_pool = PoolTx({PoolOut(pool_parent, 0)}, 1, 2);
    EXPECT_EQ(PackageTRUCChecks(v2_of_pool, 100, {v2_of_pool}, p.Ancestors(v2_of_pool)).value_or("ok"),
              "non-version=3 tx " + TrucIds(v2_of_pool) + " cannot spend from version=3 tx " + TrucIds(pool_parent));
    // Pool ancestor plus package parent: too many.
    const auto both = PoolTx({PoolOut(pool_parent, 0), PoolOut(parent, 1)}, 1, 3);
    // The pool supplies one ancestor and the package the other: neither source alone goes over the
    // limit, their sum does.
    EXPECT_EQ(PackageTRUCChecks(both, 100, {parent, both}, p.Ancestors(both)).value_or("ok"),
              "tx " + TrucIds(both) + " would have too many ancestors");
}

TEST(TrucTest, InPackageParentsPrecedeTheTransaction)
{
    const auto a = PoolTx({PoolConfirmed(1)}, 2);
    const auto b = PoolTx({PoolConfirmed(2)});
    const auto c = PoolTx({PoolOut(a, 0), PoolOut(b)});
    const auto later = PoolTx({PoolConfirmed(3)});
    const auto d = PoolTx({PoolOut(a, 1), PoolOut(later)});
    // The result holds positions in the package, not ids: a is at 0 and b at 1.
    EXPECT_EQ(FindInPackageParents({a, b, c}, c), (std::vector<size_t>{0, 1}));
    // d also spends from later, but that stands behind d at position 3 and is not reported; only a
    // at position 1 is.
    EXPECT_EQ(FindInPackageParents({b, a, d, later}, d), (std::vector<size_t>{1}));
    EXPECT_TRUE(FindInPackageParents({a}, a).empty());
}

} // namespace
