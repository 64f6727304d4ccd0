/*
 * Builds small transactions, entries and pools for the pool tests, and checks a pool against a
 * slow recomputation. PoolConfirmed and PoolOut name outpoints, PoolTx spends them, PoolEntry
 * wraps the result and PoolAdd puts it in the pool with its ancestors. ExpectPoolMatchesModel then
 * rebuilds the family graph from the inputs and compares it with what the pool has kept up to date
 * step by step.
 */
#ifndef VORLENT_TEST_NODE_TXMEMPOOL_FIXTURE_H
#define VORLENT_TEST_NODE_TXMEMPOOL_FIXTURE_H

#include <chain.h>
#include <kernel/mempool_options.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/memusage.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

/** A transaction spending ins into outs outputs of 1,000 kel each; pad widens its one
 *  output script (over 28 bytes it leaves the inline storage). */
inline CTransactionRef PoolTx(const std::vector<COutPoint>& ins, int outs = 1, uint32_t version = 2, size_t pad = 0,
                              uint32_t sequence = CTxIn::SEQUENCE_FINAL)
{
    // Nothing random goes in, so equal arguments give equal txids. Two transactions that spend the
    // same outpoint must differ in another argument to count as rivals.
    CMutableTransaction tx;
    tx.version = version;
    for (const auto& in : ins) tx.vin.emplace_back(in, CScript(), sequence);
    for (int i = 0; i < outs; ++i) tx.vout.emplace_back(1000, CScript() << OP_TRUE);
    // Needs outs of at least 1, since the first output's script is replaced.
    if (pad > 0) tx.vout[0].scriptPubKey = CScript() << OP_RETURN << std::vector<unsigned char>(pad, 0x01);
    return MakeTransactionRef(std::move(tx));
}

/** A confirmed outpoint, distinct per id. */
inline COutPoint PoolConfirmed(uint32_t id, uint32_t n = 0)
{
    uint256 h;
    // The id fills bytes 4 to 7 and the rest is fixed, so the same id names the same outpoint in
    // each call; tests use this to build conflicts.
    std::copy_n(reinterpret_cast<const unsigned char*>(&id), sizeof(id), h.begin() + 4);
    h.begin()[0] = 0xc0;
    return COutPoint{Txid::FromUint256(h), n};
}

inline COutPoint PoolOut(const CTransactionRef& tx, uint32_t n = 0) { return COutPoint{tx->GetHash(), n}; }

// Here sequence comes before height, while the CTxMemPoolEntry constructor takes height first.
inline CTxMemPoolEntry PoolEntry(const CTransactionRef& tx, CAmount fee, int64_t time = 0, uint64_t sequence = 1,
                                 unsigned int height = 1, int64_t sigops = 0)
{
    return CTxMemPoolEntry(tx, fee, time, height, sequence, false, sigops, LockPoints{});
}

/** What acceptance does once the checks passed: the ancestors, then the add. */
inline void PoolAdd(CTxMemPool& pool, const CTxMemPoolEntry& entry)
{
    // One lock covers both steps: the ancestors are iterators into the pool and must still be
    // valid at the add.
    std::lock_guard lock{pool.cs};
    auto ancestors = pool.CalculateMemPoolAncestors(entry, kernel::MemPoolLimits::Unlimited());
    // A failure leaves only this function, so the calling test runs on without the entry.
    ASSERT_TRUE(ancestors);
    pool.addUnchecked(entry, ancestors.value());
}

/** A block index chain for the lock-point checks. */
struct PoolTestChain {
    // Held through unique_ptr so that the addresses stored in pprev and in chain survive growth of
    // the vector.
    std::vector<std::unique_ptr<CBlockIndex>> blocks;
    CChain chain;
    explicit PoolTestChain(int length)
    {
        for (int i = 0; i < length; ++i) {
            auto b = std::make_unique<CBlockIndex>();
            b->nHeight = i;
            b->pprev = blocks.empty() ? nullptr : blocks.back().get();
            blocks.push_back(std::move(b));
        }
        // Requires a length of at least 1, because back() on an empty vector is undefined. For
        // length 3 the tip has height 2.
        chain.SetTip(*blocks.back());
    }
};

inline std::unique_ptr<CTxMemPool> MakeTestPool(kernel::MemPoolOptions opts = {})
{
    bilingual_str error;
    auto pool = std::make_unique<CTxMemPool>(std::move(opts), error);
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(error.empty());
    return pool;
}

/** from and everything reachable from it along edges (txid to txids). */
inline std::set<uint256> PoolReach(const std::map<uint256, std::set<uint256>>& edges, std::set<uint256> from)
{
    std::vector<uint256> todo{from.begin(), from.end()};
    while (!todo.empty()) {
        const uint256 x{todo.back()};
        todo.pop_back();
        const auto it = edges.find(x);
        if (it == edges.end()) continue;
        for (const auto& y : it->second) {
            // from doubles as the visited set. A txid is queued only when newly inserted, so one
            // reached by two paths is expanded once and the loop ends even on a cycle.
            if (from.insert(y).second) todo.push_back(y);
        }
    }
    return from;
}

/**
 * Recomputes every aggregate, link set, total and index of the pool from the transactions
 * alone (a txid graph walked through the inputs) and compares. Holds only while no
 * reorganisation repair is pending.
 */
inline void ExpectPoolMatchesModel(const CTxMemPool& pool)
{
    using namespace mempool_charge;
    std::lock_guard lock{pool.cs};
    std::map<uint256, const CTxMemPoolEntry*> by_txid;
    for (const auto& e : pool.mapTx) by_txid[e.GetTx().GetHash().ToUint256()] = &e;
    std::map<uint256, std::set<uint256>> parents, children;
    size_t inputs{0};
    for (const auto& [txid, e] : by_txid) {
        for (const auto& in : e->GetTx().vin) {
            ++inputs;
            const uint256 p{in.prevout.hash.ToUint256()};
            if (by_txid.contains(p)) {
                parents[txid].insert(p);
                children[p].insert(txid);
            }
            const auto next = pool.mapNextTx.find(&in.prevout);
            ASSERT_NE(next, pool.mapNextTx.end());
            // The stored key must be the address of this very input, not of an equal outpoint in
            // some other copy of the transaction.
            EXPECT_EQ(next->first, &in.prevout);
            EXPECT_EQ(next->second, &e->GetTx());
        }
    }
    // Each input was found above, so equal sizes rule out stale entries of removed transactions.
    EXPECT_EQ(pool.mapNextTx.size(), inputs);
    // Starts from the direct neighbours, so the transaction itself is not in the result and the
    // counts below add 1.
    const auto closure = [](const std::map<uint256, std::set<uint256>>& edges, const uint256& from) {
        const auto first = edges.find(from);
        return first == edges.end() ? std::set<uint256>{} : PoolReach(edges, first->second);
    };
    uint64_t total_size{0}, inner{0};
    CAmount total_fee{0};
    for (const auto& [txid, e] : by_txid) {
        std::set<uint256> recorded_parents, recorded_children;
        for (const CTxMemPoolEntry& p : e->GetMemPoolParentsConst()) recorded_parents.insert(p.GetTx().GetHash().ToUint256());
        for (const CTxMemPoolEntry& c : e->GetMemPoolChildrenConst()) recorded_children.insert(c.GetTx().GetHash().ToUint256());
        EXPECT_EQ(recorded_parents, parents[txid]);
        EXPECT_EQ(recorded_children, children[txid]);
        const auto ancestors = closure(parents, txid);
        const auto descendants = closure(children, txid);
        int64_t a_size{e->GetTxSize()}, d_size{e->GetTxSize()}, a_sigops{e->GetSigOpCost()};
        // The fee aggregates are the exact sums, read clamped to the amount range.
        __int128 a_fees{e->GetModifiedFee()}, d_fees{e->GetModifiedFee()};
        // The 128-bit sums have room to spare, so clamping happens once, at the comparison, and
        // does not depend on the order of adding.
        for (const auto& a : ancestors) {
            a_size += by_txid[a]->GetTxSize();
            a_fees += by_txid[a]->GetModifiedFee();
            a_sigops += by_txid[a]->GetSigOpCost();
        }
        for (const auto& d : descendants) {
            d_size += by_txid[d]->GetTxSize();
            d_fees += by_txid[d]->GetModifiedFee();
        }
        EXPECT_EQ(e->GetCountWithAncestors(), int64_t(ancestors.size() + 1));
        EXPECT_EQ(e->GetSizeWithAncestors(), a_size);
        EXPECT_EQ(e->GetSigOpCostWithAncestors(), a_sigops);
        EXPECT_EQ(e->GetCountWithDescendants(), int64_t(descendants.size() + 1));
        EXPECT_EQ(e->GetSizeWithDescendants(), d_size);
        EXPECT_EQ(e->GetModFeesWithAncestors(), SaturatingCast<CAmount>(a_fees));
        EXPECT_EQ(e->GetModFeesWithDescendants(), SaturatingCast<CAmount>(d_fees));
        // Stays 0 when the txid has no prioritisation.
        CAmount delta{0};
        pool.ApplyDelta(txid, delta);
        EXPECT_EQ(e->GetModifiedFee(), SaturatingAdd(e->GetFee(), delta));
        total_size += e->GetTxSize();
        total_fee += e->GetFee();
        // A link is charged at both ends: one parent with one child adds PER_LINK twice over the
        // whole pool.
        inner += e->DynamicMemoryUsage() + PER_LINK * (parents[txid].size() + children[txid].size());
        EXPECT_EQ(e->DynamicMemoryUsage(), TransactionMemoryUsage(e->GetSharedTx()));
        // ASSERT, since a bad index would make the next line read out of range.
        ASSERT_LT(e->m_index_randomized, pool.txns_randomized.size());
        EXPECT_EQ(pool.txns_randomized[e->m_index_randomized]->GetHash().ToUint256(), txid);
    }
    EXPECT_EQ(pool.txns_randomized.size(), by_txid.size());
    EXPECT_EQ(pool.GetTotalTxSize(), total_size);
    EXPECT_EQ(pool.GetTotalFee(), total_fee);
    EXPECT_EQ(pool.GetCachedInnerUsage(), inner);
    // The spent outpoints' nodes come from 4-KiB chunks, each charged 4,112 bytes and 48 for
    // its record; a pool that spends nothing holds none.
    const size_t chunks{pool.m_next_tx_pool.NumAllocatedChunks()};
    EXPECT_EQ(chunks == 0, inputs == 0);
    // 4,160 is 4,112 + 48. The randomized list is charged by capacity, not size, so spare slots
    // count too.
    EXPECT_EQ(pool.DynamicMemoryUsage(), by_txid.size() * PER_ENTRY + chunks * 4160 + pool.FeeDeltas().size() * PER_DELTA +
                                             HeapAllocationUsage(pool.txns_randomized.capacity() * PER_RANDOMIZED_SLOT) + inner);
    // The three orders are strict and sorted.
    const auto expect_sorted = [](const auto& index, const auto& less) {
        // Comparing neighbours is enough as long as the comparator is transitive.
        for (auto it = index.begin(); it != index.end(); ++it) {
            EXPECT_FALSE(less(*it, *it));
            auto next = std::next(it);
            if (next != index.end()) {
                EXPECT_FALSE(less(*next, *it));
            }
        }
    };
    expect_sorted(pool.mapTx.get<descendant_score>(), CompareTxMemPoolEntryByDescendantScore());
    expect_sorted(pool.mapTx.get<entry_time>(), CompareTxMemPoolEntryByEntryTime());
    expect_sorted(pool.mapTx.get<ancestor_score>(), CompareTxMemPoolEntryByAncestorFee());
}

#endif // VORLENT_TEST_NODE_TXMEMPOOL_FIXTURE_H
