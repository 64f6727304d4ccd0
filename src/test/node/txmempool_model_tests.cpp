#include <test/node/txmempool_events_fixture.h>
#include <test/util/seeded_random.h>

#include <coins.h>
#include <tinyformat.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

/** The pool as a txid graph walked through the inputs alone, never through the pool's links. */
struct PoolGraphModel {
    std::map<uint256, int64_t> vsize;
    std::map<uint256, int64_t> time;
    std::map<uint256, std::set<uint256>> parents, children;

    explicit PoolGraphModel(const CTxMemPool& pool)
    {
        for (const auto& e : pool.mapTx) {
            vsize[e.GetTx().GetHash().ToUint256()] = e.GetTxSize();
            time[e.GetTx().GetHash().ToUint256()] = e.GetEntryTime();
        }
        for (const auto& e : pool.mapTx) {
            for (const auto& p : InPoolParents(e.GetTx())) {
                parents[e.GetTx().GetHash().ToUint256()].insert(p);
                children[p].insert(e.GetTx().GetHash().ToUint256());
            }
        }
    }
    std::set<uint256> InPoolParents(const CTransaction& tx) const
    {
        std::set<uint256> out;
        for (const auto& in : tx.vin) {
            if (vsize.contains(in.prevout.hash.ToUint256())) out.insert(in.prevout.hash.ToUint256());
        }
        return out;
    }
    std::set<uint256> WithDescendants(const std::set<uint256>& from) const { return PoolReach(children, from); }
    int64_t SizeOf(const std::set<uint256>& txids) const
    {
        int64_t sum{0};
        for (const auto& t : txids) sum += vsize.at(t);
        return sum;
    }

    /** Every limit message that is true of adding tx of the given virtual size. */
    std::set<std::string> Violations(const CTransaction& tx, int64_t size, const kernel::MemPoolLimits& limits) const
    {
        std::set<std::string> out;
        const auto direct = InPoolParents(tx);
        const auto ancestors = PoolReach(parents, direct);
        if (int64_t(direct.size()) + 1 > limits.ancestor_count) {
            out.insert(strprintf("too many unconfirmed parents [limit: %u]", limits.ancestor_count));
        }
        if (int64_t(ancestors.size()) + 1 > limits.ancestor_count) {
            out.insert(strprintf("too many unconfirmed ancestors [limit: %u]", limits.ancestor_count));
        }
        if (SizeOf(ancestors) + size > limits.ancestor_size_vbytes) {
            out.insert(strprintf("exceeds ancestor size limit [limit: %u]", limits.ancestor_size_vbytes));
        }
        for (const auto& a : ancestors) {
            const auto family = WithDescendants({a});
            if (int64_t(family.size()) + 1 > limits.descendant_count) {
                out.insert(strprintf("too many descendants for tx %s [limit: %u]", a.ToString(), limits.descendant_count));
            }
            if (SizeOf(family) + size > limits.descendant_size_vbytes) {
                out.insert(strprintf("exceeds descendant size limit for tx %s [limit: %u]", a.ToString(), limits.descendant_size_vbytes));
            }
        }
        return out;
    }
};

std::set<uint256> PoolModelTxids(const CTxMemPool& pool)
{
    std::set<uint256> out;
    for (const auto& e : pool.mapTx) out.insert(e.GetTx().GetHash().ToUint256());
    return out;
}

// Seeded random steps of every kind of change; after each one every cached figure is recomputed
// from the transactions, the pool's own check runs every few steps, and the removal events must
// name exactly the transactions that left, with the step's reason and consecutive sequence
// numbers.
TEST_F(TxMempoolEventsTest, RandomSequencesMatchTheModel)
{
    test_util::SeededRandom seeded;
    const auto rnd = [&](uint64_t n) { return seeded.Next() % n; };
    kernel::MemPoolOptions opts;
    opts.signals = signals.get();
    opts.check_ratio = 1;
    // Size limits that a couple of dozen small transactions reach, so that they bind as well as
    // the counts.
    opts.limits.ancestor_size_vbytes = 3000;
    opts.limits.descendant_size_vbytes = 3500;
    pool = MakeTestPool(opts);
    const kernel::MemPoolLimits& limits{pool->m_opts.limits};
    PoolTestChain chain{3};

    // The chain tip's coins: confirmed funding and the outputs of transactions a step confirmed.
    CCoinsView no_coins;
    CCoinsViewCache tip{&no_coins};
    std::map<COutPoint, CAmount> values;
    std::vector<COutPoint> coins; // unspent outputs to build on, confirmed and pool ones
    uint32_t next_confirmed{0};
    const auto fund = [&] {
        const COutPoint o{PoolConfirmed(next_confirmed++)};
        values[o] = 100'000'000;
        tip.AddCoin(o, Coin(CTxOut(values[o], CScript() << OP_TRUE), 1, false), false);
        return o;
    };
    for (int i = 0; i < 40; ++i) coins.push_back(fund());
    const auto take = [&](size_t pick) {
        const COutPoint o{coins[pick]};
        coins.erase(coins.begin() + pick);
        return o;
    };
    const auto build = [&](const std::vector<COutPoint>& ins, uint32_t version) {
        CMutableTransaction mtx;
        mtx.version = version;
        CAmount in_value{0};
        for (const auto& in : ins) {
            mtx.vin.emplace_back(in, CScript(), uint32_t{CTxIn::SEQUENCE_FINAL});
            in_value += values.at(in);
        }
        const int outs{1 + int(rnd(3))};
        const CAmount fee{std::min<CAmount>(in_value, rnd(3000))};
        for (int i = 0; i < outs; ++i) mtx.vout.emplace_back((in_value - fee) / outs, CScript() << OP_TRUE);
        // Over 28 bytes the script leaves the inline storage and is charged.
        if (rnd(3) == 0) mtx.vout[0].scriptPubKey = CScript() << std::vector<unsigned char>(40, 1) << OP_DROP << OP_TRUE;
        const auto tx = MakeTransactionRef(std::move(mtx));
        for (uint32_t n = 0; n < tx->vout.size(); ++n) values[PoolOut(tx, n)] = tx->vout[n].nValue;
        return tx;
    };
    // Tries to add a transaction spending ins; the verdict and any message must be the model's.
    const auto try_add = [&](const PoolGraphModel& model, const std::vector<COutPoint>& ins, int64_t now) {
        const auto tx = build(ins, 2);
        const CTxMemPoolEntry entry{PoolEntry(tx, CAmount(rnd(5000)) - 500, now + int64_t(rnd(50)), 1, 1, int64_t(rnd(5)))};
        const auto violations = model.Violations(*tx, entry.GetTxSize(), limits);
        auto ancestors = pool->CalculateMemPoolAncestors(entry, limits);
        EXPECT_EQ(bool(ancestors), violations.empty());
        if (!ancestors) {
            EXPECT_TRUE(violations.contains(util::ResultErrorString(ancestors).original)) << util::ResultErrorString(ancestors).original;
            for (const auto& in : ins) coins.push_back(in);
            return;
        }
        pool->addUnchecked(entry, ancestors.value());
        for (uint32_t n = 0; n < tx->vout.size(); ++n) coins.push_back(PoolOut(tx, n));
    };
    const auto random_entry = [&] { return std::next(pool->mapTx.begin(), rnd(pool->mapTx.size())); };

    int64_t now{1000};
    std::vector<CTransactionRef> confirmed; // candidates for a reorganisation to return
    std::lock_guard lock{pool->cs};
    for (int step = 0; step < 2000; ++step) {
        const PoolGraphModel before{*pool};
        std::set<uint256> present{PoolModelTxids(*pool)};
        const uint64_t sequence_before{pool->GetSequence()};
        // What the step must remove and why; BLOCK removals take a sequence number silently.
        std::map<uint256, MemPoolRemovalReason> expected;
        const auto expect = [&](const std::set<uint256>& txids, MemPoolRemovalReason reason) {
            for (const auto& t : txids) expected.emplace(t, reason);
        };
        bool exact{true};
        bool readd_step{false};

        const uint64_t action{rnd(100)};
        if (action < 45 || pool->mapTx.empty()) {
            // Spend one to three outputs, recent ones half the time: chains and diamonds.
            std::vector<COutPoint> ins;
            const size_t n_in{1 + rnd(3)};
            for (size_t i = 0; i < n_in && !coins.empty(); ++i) {
                ins.push_back(take(rnd(2) == 0 ? coins.size() - 1 - rnd(std::min<size_t>(coins.size(), 6)) : rnd(coins.size())));
            }
            if (ins.empty()) ins.push_back(fund());
            try_add(before, ins, now);
        } else if (action < 57) {
            // Extend the deepest chain, up to and past the limits.
            size_t best{coins.size()};
            int64_t depth{0};
            for (size_t i = 0; i < coins.size(); ++i) {
                const auto it = pool->GetIter(coins[i].hash.ToUint256());
                if (it && (*it)->GetCountWithAncestors() > depth) {
                    depth = (*it)->GetCountWithAncestors();
                    best = i;
                }
            }
            if (best < coins.size()) try_add(before, {take(best)}, now);
        } else if (action < 60) {
            // Many parents at once: one output of each of up to 30 pool transactions.
            std::vector<COutPoint> ins;
            std::set<uint256> parents;
            for (size_t i = coins.size(); i-- > 0 && ins.size() < 20 + rnd(11);) {
                const uint256 h{coins[i].hash.ToUint256()};
                if (pool->GetIter(h) && parents.insert(h).second) ins.push_back(take(i));
            }
            if (!ins.empty()) try_add(before, ins, now);
        } else if (action < 62) {
            const auto it = random_entry();
            expect(before.WithDescendants({it->GetTx().GetHash().ToUint256()}), MemPoolRemovalReason::REPLACED);
            pool->removeRecursive(it->GetTx(), MemPoolRemovalReason::REPLACED);
        } else if (action < 67) {
            // A block of parentless entries; half the time another of its transactions spends
            // an input of a pool transaction outside it.
            std::vector<CTransactionRef> block;
            for (const auto& e : pool->mapTx) {
                if (e.GetMemPoolParentsConst().empty() && block.size() < 3 && rnd(2) == 0) block.push_back(e.GetSharedTx());
            }
            for (const auto& tx : block) expected.emplace(tx->GetHash().ToUint256(), MemPoolRemovalReason::BLOCK);
            const auto victim = random_entry();
            if (rnd(2) == 0 && !expected.contains(victim->GetTx().GetHash().ToUint256())) {
                expect(before.WithDescendants({victim->GetTx().GetHash().ToUint256()}), MemPoolRemovalReason::CONFLICT);
                block.push_back(build({victim->GetTx().vin[0].prevout}, 1));
            }
            pool->removeForBlock(block, 2);
            for (const auto& tx : block) {
                for (const auto& in : tx->vin) tip.SpendCoin(in.prevout);
                AddCoins(tip, *tx, 2);
                if (tx->version == 2 && rnd(3) == 0) confirmed.push_back(tx);
            }
            if (block.size() > 0 && block.back()->version == 1) {
                for (uint32_t n = 0; n < block.back()->vout.size(); ++n) coins.push_back(PoolOut(block.back(), n));
            }
        } else if (action < 72 && !confirmed.empty()) {
            // A reorganisation returns confirmed transactions whose parents are confirmed too
            // (or return with them); the pool may spend their outputs already. The tip is
            // unwound from the last block back.
            readd_step = true;
            std::vector<CTransactionRef> returned;
            for (auto it = confirmed.rbegin(); it != confirmed.rend(); ++it) {
                const auto& tx = *it;
                bool fits{!pool->GetIter(tx->GetHash().ToUint256())};
                for (const auto& in : tx->vin) fits &= !pool->mapNextTx.contains(&in.prevout) && !pool->GetIter(in.prevout.hash.ToUint256());
                for (const auto& r : returned) fits &= r->GetHash() != tx->GetHash();
                if (!fits) continue;
                for (uint32_t n = 0; n < tx->vout.size(); ++n) tip.SpendCoin(PoolOut(tx, n));
                for (const auto& in : tx->vin) tip.AddCoin(in.prevout, Coin(CTxOut(values.at(in.prevout), CScript() << OP_TRUE), 1, false), true);
                returned.insert(returned.begin(), tx);
            }
            confirmed.clear();
            std::vector<uint256> readded;
            for (const auto& tx : returned) {
                const CTxMemPoolEntry entry{PoolEntry(tx, 700, now, 0, 1, 1)};
                auto ancestors = pool->CalculateMemPoolAncestors(entry, kernel::MemPoolLimits::Unlimited());
                pool->addUnchecked(entry, ancestors.value());
                readded.push_back(tx->GetHash().ToUint256());
                present.insert(readded.back());
            }
            // Descendants that now pass an ancestor limit go, with their own descendants.
            const PoolGraphModel joined{*pool};
            std::set<uint256> over;
            for (const auto& [txid, size] : joined.vsize) {
                if (std::find(readded.begin(), readded.end(), txid) != readded.end()) continue;
                const auto ancestors = PoolReach(joined.parents, {txid});
                if (int64_t(ancestors.size()) > limits.ancestor_count || joined.SizeOf(ancestors) > limits.ancestor_size_vbytes) {
                    over.insert(txid);
                }
            }
            expect(joined.WithDescendants(over), MemPoolRemovalReason::SIZELIMIT);
            pool->UpdateTransactionsFromBlock(readded);
        } else if (action < 74) {
            std::set<uint256> chosen;
            pool->removeForReorg(chain.chain, [&](CTxMemPool::txiter it) {
                if (rnd(10) == 0) it->RefreshLockPoints(LockPoints{.height = 1, .max_input_block = chain.blocks[1].get()});
                if (rnd(100) != 0) return false;
                chosen.insert(it->GetTx().GetHash().ToUint256());
                return true;
            });
            expect(before.WithDescendants(chosen), MemPoolRemovalReason::REORG);
        } else if (action < 76) {
            const size_t limit{pool->DynamicMemoryUsage() * (90 + rnd(10)) / 100};
            pool->TrimToSize(limit);
            // Deltas of absent transactions stay charged even when nothing is left to evict.
            EXPECT_TRUE(pool->mapTx.empty() || pool->DynamicMemoryUsage() <= limit);
            exact = false;
            for (const auto& t : present) {
                if (!pool->GetIter(t)) expected.emplace(t, MemPoolRemovalReason::SIZELIMIT);
            }
            // Packages go whole.
            EXPECT_EQ(before.WithDescendants([&] {
                std::set<uint256> s;
                for (const auto& [t, r] : expected) s.insert(t);
                return s;
            }()).size(), expected.size());
        } else if (action < 79) {
            now += int64_t(rnd(40));
            std::set<uint256> old;
            for (const auto& [txid, t] : before.time) {
                if (t < now - 60) old.insert(txid);
            }
            const auto gone = before.WithDescendants(old);
            expect(gone, MemPoolRemovalReason::EXPIRY);
            EXPECT_EQ(pool->Expire(std::chrono::seconds{now - 60}), int(gone.size()));
        } else {
            const uint256 txid{rnd(4) == 0 ? PoolConfirmed(1'000'000 + step).hash.ToUint256() : random_entry()->GetTx().GetHash().ToUint256()};
            pool->PrioritiseTransaction(txid, CAmount(rnd(4000)) - 2000);
        }

        // The full check makes a scratch coins cache each time, the dearest part of a step under
        // the thread sanitizer: every fourth step, and after every reorganisation repair.
        if (step % 4 == 0 || readd_step) pool->check(tip, 3);
        ExpectPoolMatchesModel(*pool);
        for (const auto& e : pool->mapTx) {
            EXPECT_LE(e.GetCountWithAncestors(), limits.ancestor_count);
            EXPECT_LE(e.GetSizeWithAncestors(), limits.ancestor_size_vbytes);
        }
        // The removals: exactly what left, each once, in sequence; blocks take theirs silently.
        const auto after = PoolModelTxids(*pool);
        std::set<uint256> left;
        for (const auto& t : present) {
            if (!after.contains(t)) left.insert(t);
        }
        if (exact) {
            std::set<uint256> predicted;
            for (const auto& [t, r] : expected) predicted.insert(t);
            EXPECT_EQ(left, predicted);
        }
        EXPECT_EQ(pool->GetSequence() - sequence_before, left.size());
        signals->SyncWithValidationInterfaceQueue();
        uint64_t last{sequence_before};
        size_t announced{0};
        for (const auto& r : listener.TakeRemovals()) {
            EXPECT_GE(r.sequence, last);
            EXPECT_LT(r.sequence, pool->GetSequence());
            last = r.sequence + 1;
            ASSERT_TRUE(expected.contains(r.txid));
            EXPECT_EQ(RemovalReasonToString(r.reason), RemovalReasonToString(expected.at(r.txid)));
            EXPECT_TRUE(left.contains(r.txid));
            ++announced;
        }
        size_t silent{0};
        for (const auto& t : left) silent += expected.contains(t) && expected.at(t) == MemPoolRemovalReason::BLOCK;
        EXPECT_EQ(announced + silent, left.size());
        if (::testing::Test::HasFailure()) FAIL() << "step " << step << ", action " << action;

        // Drop coins that neither the pool nor the tip holds any more.
        std::erase_if(coins, [&](const COutPoint& o) { return !pool->GetIter(o.hash.ToUint256()) && !tip.HaveCoin(o); });
    }
}

} // namespace
