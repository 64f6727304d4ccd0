/*
 * Checks the fee a new transaction must add so that its unconfirmed ancestors are mined at a
 * target rate, first on hand-built clusters with worked fees, then on random ones. The hand-built
 * tests fill a fresh pool and compare the bump for each outpoint and the single total. The random
 * test copies the pool into a plain map of parents and children and runs a slow simulation over
 * it, whose results the miner must equal. A MiniMiner gives one answer and is then used up, so the
 * two kinds of result are taken from separate objects.
 */
#include <test/node/txmempool_fixture.h>

#include <node/mini_miner.h>
#include <policy/feerate.h>
#include <random.h>
#include <txmempool.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

using node::MiniMiner;

namespace {

/** Adds tx with a virtual size fixed through its sigop cost (20 vbytes per 4 sigops),
 *  which must exceed its serialized size. */
CTransactionRef MiniAdd(CTxMemPool& pool, const CTransactionRef& tx, CAmount fee, int64_t vsize)
{
    // One sigop counts for 5 vbytes, so 2,000 vB takes 400 of them. The division drops a
    // remainder: a vsize that is not a multiple of 5 would come out smaller and fail the check
    // below.
    const int64_t sigops = vsize / 5;
    const CTxMemPoolEntry entry = PoolEntry(tx, fee, 0, 1, 1, sigops);
    EXPECT_EQ(entry.GetTxSize(), vsize);
    PoolAdd(pool, entry);
    return tx;
}

const CFeeRate MINI_TARGET{10'000};

} // namespace

TEST(MiniMinerTest, MinedAncestorsNeedNoBump)
{
    // Sizes and fees twice those of a 1,000 vB parent, two 100 vB descendants.
    auto pool = MakeTestPool();
    const CTransactionRef a = MiniAdd(*pool, PoolTx({PoolConfirmed(1)}, 2), 2'000, 2'000);
    // With a, b pays 42,000 for 2,200 vB, about 19 per vB against a target of 10, so both are
    // mined and a:1 needs no bump.
    const CTransactionRef b = MiniAdd(*pool, PoolTx({PoolOut(a, 0)}), 40'000, 200);
    // Once a and b are mined, d stands alone: 2,000 needed less 1,000 paid is its bump.
    const CTransactionRef d = MiniAdd(*pool, PoolTx({PoolOut(b, 0)}), 1'000, 200);
    const std::vector<COutPoint> request{PoolOut(d, 0), PoolOut(a, 1), PoolConfirmed(9)};
    MiniMiner fees{*pool, request};
    EXPECT_EQ(fees.CalculateBumpFees(MINI_TARGET),
              (std::map<COutPoint, CAmount>{{PoolOut(d, 0), 1'000}, {PoolOut(a, 1), 0}, {PoolConfirmed(9), 0}}));
    // A second call gives an empty map or nullopt, even when it asks for the other kind of result.
    EXPECT_TRUE(fees.CalculateBumpFees(MINI_TARGET).empty());
    EXPECT_FALSE(fees.CalculateTotalBumpFees(MINI_TARGET).has_value());
    MiniMiner total{*pool, request};
    EXPECT_EQ(total.CalculateTotalBumpFees(MINI_TARGET), 1'000);
    EXPECT_FALSE(total.CalculateTotalBumpFees(MINI_TARGET).has_value());
}

TEST(MiniMinerTest, OwnRateBoundsTheBumpWhenThePackageSuffices)
{
    auto pool = MakeTestPool();
    const CTransactionRef a = MiniAdd(*pool, PoolTx({PoolConfirmed(1)}, 2), 2'000, 2'000);
    const CTransactionRef b1 = MiniAdd(*pool, PoolTx({PoolOut(a, 0)}), 19'800, 200);
    const CTransactionRef b2 = MiniAdd(*pool, PoolTx({PoolOut(a, 1)}), 19'800, 200);
    // d with its ancestors pays 42,600 for 2,600 vB, more than the 26,000 needed, yet d alone pays
    // 5 per vB. The bump is the larger of the two shortfalls, -16,600 for the package and 2,000 -
    // 1,000 for d itself.
    const CTransactionRef d = MiniAdd(*pool, PoolTx({PoolOut(b1, 0), PoolOut(b2, 0)}), 1'000, 200);
    // Nothing reaches the target: b1 and b2 pay 21,800 for 2,200 vB with a.
    MiniMiner fees{*pool, {PoolOut(d, 0)}};
    EXPECT_EQ(fees.CalculateBumpFees(MINI_TARGET), (std::map<COutPoint, CAmount>{{PoolOut(d, 0), 1'000}}));
    MiniMiner total{*pool, {PoolOut(d, 0)}};
    // The total ignores d's own rate and is not held at zero: -16,600.
    EXPECT_EQ(total.CalculateTotalBumpFees(MINI_TARGET), 26'000 - 42'600);
    // Two requests sharing the ancestor a count it once.
    MiniMiner shared{*pool, {PoolOut(b1, 0), PoolOut(b2, 0)}};
    // 2,400 vB is a, b1 and b2 together, which gives 24,000 - 41,600 = -17,600. Counting a twice
    // would give 44,000 - 43,600 = 400.
    EXPECT_EQ(shared.CalculateTotalBumpFees(MINI_TARGET), MINI_TARGET.GetFee(2'400) - 41'600);
}

TEST(MiniMinerTest, SpentOutpointsAndConfirmedRequests)
{
    auto pool = MakeTestPool();
    const CTransactionRef a = MiniAdd(*pool, PoolTx({PoolConfirmed(1)}, 2), 100, 1'000);
    // s already spends a:0 in the pool; t descends from s.
    const CTransactionRef s = MiniAdd(*pool, PoolTx({PoolOut(a, 0)}), 50'000, 100);
    // Were s left in, it would carry a: 50,100 for 1,100 vB is far above the target, and a:0 would
    // get no bump. A new spender of a:0 conflicts with s, so s and its descendant t are taken out
    // first.
    const CTransactionRef t = MiniAdd(*pool, PoolTx({PoolOut(s, 0)}), 50'000, 100);
    // Without s and t, a is priced alone; t's outpoint goes away with the replacement.
    MiniMiner fees{*pool, {PoolOut(a, 0), PoolOut(a, 0), PoolOut(t, 0)}};
    EXPECT_EQ(fees.CalculateBumpFees(MINI_TARGET),
              (std::map<COutPoint, CAmount>{{PoolOut(a, 0), 10'000 - 100}, {PoolOut(t, 0), 0}}));
    MiniMiner total{*pool, {PoolOut(a, 0), PoolOut(t, 0)}};
    EXPECT_EQ(total.CalculateTotalBumpFees(MINI_TARGET), 10'000 - 100);

    // With no request in the pool there is still an answer, zeros and a total of 0, unlike the
    // empty results of a refusal.
    MiniMiner confirmed{*pool, {PoolConfirmed(5), PoolConfirmed(6)}};
    EXPECT_EQ(confirmed.CalculateBumpFees(MINI_TARGET), (std::map<COutPoint, CAmount>{{PoolConfirmed(5), 0}, {PoolConfirmed(6), 0}}));
    MiniMiner confirmed_total{*pool, {PoolConfirmed(5)}};
    EXPECT_EQ(confirmed_total.CalculateTotalBumpFees(MINI_TARGET), 0);
}

TEST(MiniMinerTest, ClusterOverFiveHundredIsRefused)
{
    // A parent with children on 500 of its outputs, or on 499.
    const CTransactionRef parent = PoolTx({PoolConfirmed(1)}, 500);
    // The parent counts too: 500 children make a cluster of 501, which is refused, and 499 make
    // exactly 500, which is accepted.
    for (const int children : {500, 499}) {
        auto pool = MakeTestPool();
        PoolAdd(*pool, PoolEntry(parent, 1'000));
        CTransactionRef last;
        for (int i = 0; i < children; ++i) {
            last = PoolTx({PoolOut(parent, uint32_t(i))});
            PoolAdd(*pool, PoolEntry(last, 1'000));
        }
        // One child is requested, yet its siblings count, as they are connected to it through the
        // parent.
        MiniMiner fees{*pool, {PoolOut(last), PoolConfirmed(9)}};
        MiniMiner total{*pool, {PoolOut(last)}};
        if (children == 500) {
            EXPECT_FALSE(fees.IsReadyToCalculate());
            EXPECT_TRUE(fees.CalculateBumpFees(MINI_TARGET).empty());
            EXPECT_FALSE(total.CalculateTotalBumpFees(MINI_TARGET).has_value());
        } else {
            EXPECT_EQ(fees.CalculateBumpFees(MINI_TARGET).size(), 2u);
            EXPECT_TRUE(total.CalculateTotalBumpFees(MINI_TARGET).has_value());
        }
    }
}

namespace {

// One pool transaction in the model. The fee includes prioritisation, and both sets hold txids
// that are in the pool themselves, so at() finds them.
struct MiniModelTx {
    CAmount fee;
    int64_t vsize;
    std::set<uint256> parents;
    std::set<uint256> children;
};

using MiniModelPool = std::map<uint256, MiniModelTx>;

// Walks parents (up) or children and returns what it reaches, from itself included. It does not
// step outside within, so passing the live set hides mined and replaced transactions. from must be
// in pool, or at() throws.
std::set<uint256> MiniModelClosure(const MiniModelPool& pool, const uint256& from, bool up, const std::set<uint256>& within)
{
    std::set<uint256> out{from};
    std::vector<uint256> todo{from};
    while (!todo.empty()) {
        const uint256 x = todo.back();
        todo.pop_back();
        for (const uint256& y : up ? pool.at(x).parents : pool.at(x).children) {
            // insert tells whether y is new, so a transaction reached by two paths is queued once.
            if (within.contains(y) && out.insert(y).second) todo.push_back(y);
        }
    }
    return out;
}

struct MiniModelResult {
    std::map<COutPoint, CAmount> bump;
    CAmount total{0};
};

/**
 * The simulation by brute force: every round sums each live transaction's remaining
 * ancestors afresh, takes the best by the lower of its own and its package's rate (then the
 * smaller package, then txid), and mines its package while it reaches the target.
 */
MiniModelResult MiniModel(const MiniModelPool& pool, const std::map<COutPoint, uint256>& spenders,
                          const std::vector<COutPoint>& request, const CFeeRate& target)
{
    MiniModelResult result;
    std::set<uint256> all;
    for (const auto& [id, _] : pool) all.insert(id);
    std::set<uint256> replaced;
    std::map<uint256, std::vector<COutPoint>> requested;
    for (const COutPoint& op : request) {
        const uint256 id = op.hash.ToUint256();
        if (!pool.contains(id)) {
            result.bump.emplace(op, 0);
            continue;
        }
        requested[id].push_back(op);
        // A new spender of an outpoint already spent in the pool replaces the old one along with
        // its descendants. The live set is built from this result, so the walk is bounded by all.
        if (const auto s = spenders.find(op); s != spenders.end()) {
            for (const uint256& d : MiniModelClosure(pool, s->second, false, all)) replaced.insert(d);
        }
    }
    std::set<uint256> live;
    for (const uint256& id : all) {
        if (!replaced.contains(id)) live.insert(id);
    }
    // A request on a replaced transaction gets 0 and leaves the map, so the last loop does not
    // price it. erase returns the next position, which keeps the iterator valid.
    for (auto it = requested.begin(); it != requested.end();) {
        if (replaced.contains(it->first)) {
            for (const COutPoint& op : it->second) result.bump.emplace(op, 0);
            it = requested.erase(it);
        } else {
            ++it;
        }
    }
    const auto sums = [&](const std::set<uint256>& set) {
        std::pair<CAmount, int64_t> s{0, 0};
        for (const uint256& m : set) {
            s.first += pool.at(m).fee;
            s.second += pool.at(m).vsize;
        }
        return s;
    };
    std::set<uint256> mined;
    while (!live.empty()) {
        std::optional<uint256> best;
        std::pair<__int128, __int128> best_pair;
        for (const uint256& id : live) {
            const auto [fa, sa] = sums(MiniModelClosure(pool, id, true, live));
            const __int128 fs{pool.at(id).fee}, ss{pool.at(id).vsize};
            // Rates are compared by cross products, without rounding. For 1,000 over 200 vB in a
            // package of 42,600 over 2,600 vB, 2,600,000 is below 8,520,000, so its own rate is
            // used.
            const bool own = fs * sa < __int128{fa} * ss || (fs * sa == __int128{fa} * ss && sa < ss);
            const std::pair<__int128, __int128> pair = own ? std::pair{fs, ss} : std::pair<__int128, __int128>{fa, sa};
            bool better{!best};
            if (best) {
                const auto [f1, s1] = pair;
                const auto [f2, s2] = best_pair;
                if (f1 == f2 && s1 == s2) {
                    better = id < *best;
                } else if (f1 * s2 != f2 * s1) {
                    better = f1 * s2 > f2 * s1;
                } else {
                    // Equal products, as for 2,000 over 200 vB and 4,000 over 400 vB (800,000
                    // each): the 200 vB one wins.
                    better = s1 < s2;
                }
            }
            if (better) {
                best = id;
                best_pair = pair;
            }
        }
        const std::set<uint256> package = MiniModelClosure(pool, *best, true, live);
        const auto [fee, size] = sums(package);
        // The first shortfall ends the simulation, even if another package reaches the target. In
        // the b1 and b2 test above, the best candidate has 21,800 of 22,000, so d's richer package
        // is not tried.
        if (fee < target.GetFee(uint32_t(size))) break;
        for (const uint256& m : package) {
            live.erase(m);
            mined.insert(m);
        }
    }
    // A set, so an ancestor shared by two requests is paid for once. Mined requests add nothing to
    // it.
    std::set<uint256> total_set;
    for (const auto& [id, ops] : requested) {
        CAmount bump{0};
        if (!mined.contains(id)) {
            const std::set<uint256> anc = MiniModelClosure(pool, id, true, live);
            const auto [fee, size] = sums(anc);
            bump = std::max(target.GetFee(uint32_t(size)) - fee, target.GetFee(uint32_t(pool.at(id).vsize)) - pool.at(id).fee);
            total_set.insert(anc.begin(), anc.end());
        }
        for (const COutPoint& op : ops) result.bump.emplace(op, bump);
    }
    const auto [fee, size] = sums(total_set);
    result.total = target.GetFee(uint32_t(size)) - fee;
    return result;
}

} // namespace

TEST(MiniMinerTest, RandomClustersMatchTheBruteForceSimulation)
{
    // The fixed seed repeats the same clusters in each run, so a round number in a failure message
    // can be reproduced.
    FastRandomContext rng{/*fDeterministic=*/true};
    const CFeeRate targets[] = {CFeeRate{1'000}, CFeeRate{5'000}, CFeeRate{20'000}, CFeeRate{100'000}};
    for (int round = 0; round < 300; ++round) {
        auto pool = MakeTestPool();
        MiniModelPool model;
        std::map<COutPoint, uint256> spenders;
        std::vector<COutPoint> outputs;
        std::vector<COutPoint> unspent;
        const int count = 2 + int(rng.RandomRange(11));
        for (int i = 0; i < count; ++i) {
            std::vector<COutPoint> ins;
            const int n_in = 1 + int(rng.RandomRange(3));
            for (int k = 0; k < n_in; ++k) {
                // From the second transaction on, the first input spends a pool output, which ties
                // the round into one cluster. One is always left, as a transaction takes at most
                // three and adds three.
                if (!unspent.empty() && (i > 0 && k == 0 ? true : rng.RandomBool())) {
                    const size_t pick = rng.RandomRange(unspent.size());
                    ins.push_back(unspent[pick]);
                    unspent.erase(unspent.begin() + long(pick));
                } else {
                    // i * 4 + k + 1 is at most 47, below the step of 100 between rounds, so no
                    // index repeats.
                    ins.push_back(PoolConfirmed(uint32_t(round * 100 + i * 4 + k + 1)));
                }
            }
            const CTransactionRef tx = PoolTx(ins, 3, 2, size_t(rng.RandomRange(400)));
            const uint256 id = tx->GetHash().ToUint256();
            PoolAdd(*pool, PoolEntry(tx, CAmount(rng.RandomRange(30'000))));
            // One in four gets a delta from -10,000 to 9,999, which can push a modified fee below
            // zero.
            if (rng.RandomRange(4) == 0) pool->PrioritiseTransaction(id, CAmount(rng.RandomRange(20'000)) - 10'000);
            for (const COutPoint& in : ins) spenders.emplace(in, id);
            for (uint32_t n = 0; n < 3; ++n) {
                outputs.push_back(PoolOut(tx, n));
                unspent.push_back(PoolOut(tx, n));
            }
        }
        {
            std::lock_guard lock{pool->cs};
            for (const auto& e : pool->mapTx) {
                MiniModelTx m{e.GetModifiedFee(), e.GetTxSize(), {}, {}};
                model.emplace(e.GetTx().GetHash().ToUint256(), m);
            }
            // A second pass, because a child may come before its parent in mapTx and both must be
            // in the model to be linked.
            for (auto& [id, m] : model) {
                for (const auto& in : pool->GetIter(id).value()->GetTx().vin) {
                    const uint256 p = in.prevout.hash.ToUint256();
                    if (model.contains(p)) {
                        m.parents.insert(p);
                        model.at(p).children.insert(id);
                    }
                }
            }
        }
        // Outpoints of the pool, spent or not, a repeat, and a confirmed one.
        std::vector<COutPoint> request;
        const int n_req = 1 + int(rng.RandomRange(4));
        for (int k = 0; k < n_req; ++k) request.push_back(outputs[rng.RandomRange(outputs.size())]);
        if (rng.RandomBool()) request.push_back(request.front());
        if (rng.RandomBool()) request.push_back(PoolConfirmed(999'999));
        const CFeeRate target = targets[rng.RandomRange(4)];

        const MiniModelResult expected = MiniModel(model, spenders, request, target);
        MiniMiner fees{*pool, request};
        EXPECT_EQ(fees.CalculateBumpFees(target), expected.bump) << "round " << round;
        EXPECT_TRUE(fees.CalculateBumpFees(target).empty());
        MiniMiner total{*pool, request};
        EXPECT_EQ(total.CalculateTotalBumpFees(target), expected.total) << "round " << round;
    }
}
