/*
 * Exercises TxOrphanage under a mocked clock in two ways. Fixed scenarios pin single rules:
 * refusal, expiry sweeps, work sets and eviction. A random run then applies each operation to a
 * real orphanage and to a list-based model and compares their state after every step. Both read
 * the same process-wide mock time, and their eviction draws come from separate deterministic
 * generators that agree only while both sides draw equally often. Slot order is compared too, so
 * the order in which the model erases matters as much as what it erases.
 */
#include <consensus/validation.h>
#include <logging.h>
#include <primitives/block.h>
#include <random.h>
#include <test/util/log_capture.h>
#include <txorphanage.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace txorphanage_tests {

// Expiries in the tests are written as offsets from this moment, in seconds.
constexpr int64_t T0{1'700'000'000};

/** A transaction spending the outpoints, unique by its lock time; a witness when asked. */
CTransactionRef MakeTx(const std::vector<COutPoint>& inputs, uint32_t unique, bool witness = false, size_t outputs = 3,
                       size_t script_size = 1)
{
    CMutableTransaction tx;
    tx.nLockTime = unique;
    for (const COutPoint& in : inputs) {
        tx.vin.emplace_back(in);
        // The witness is a single one-byte item per input, which the weight sums and Rewitness
        // build on.
        if (witness) tx.vin.back().scriptWitness.stack.push_back({static_cast<unsigned char>(unique & 0xff)});
    }
    const std::vector<unsigned char> script(script_size, 0x6a);
    // The default of three outputs lets children spend indexes 0 to 2 of a parent; a higher index
    // would name an output that does not exist.
    for (size_t i = 0; i < outputs; ++i) tx.vout.emplace_back(1000, CScript(script.begin(), script.end()));
    return MakeTransactionRef(std::move(tx));
}

/** The same transaction with another witness: same txid, another wtxid. */
CTransactionRef Rewitness(const CTransaction& tx, unsigned char item)
{
    CMutableTransaction m{tx};
    // One item of two bytes can't equal the one-byte item MakeTx writes, so the wtxid differs
    // whatever the item value is. The txid leaves witnesses out and stays the same.
    for (CTxIn& in : m.vin) in.scriptWitness.stack = {{item, item}};
    return MakeTransactionRef(std::move(m));
}

COutPoint Out(const CTransactionRef& tx, uint32_t n) { return COutPoint{tx->GetHash(), n}; }

// Each test gets a new fixture and so an empty m_orphanage, but the mock clock is shared by the
// whole process. It is therefore set before each test and given back afterwards.
class OrphanageTest : public testing::Test
{
protected:
    void SetUp() override { SetMockTime(T0); }
    void TearDown() override { SetMockTime(0); }
    TxOrphanage m_orphanage;
};

TEST_F(OrphanageTest, AddRefusesDuplicatesAndHeavyOrphans)
{
    // The checks below count captured messages of this category, so it has to be on before the
    // first AddTx.
    LogInstance().EnableCategory("txpackages");
    LogCapture log;
    const CTransactionRef parent{MakeTx({COutPoint{Txid::FromUint256(uint256::ONE), 0}}, 1)};
    const CTransactionRef child{MakeTx({Out(parent, 0)}, 2, /*witness=*/true)};
    EXPECT_TRUE(m_orphanage.AddTx(child, 7));
    EXPECT_EQ(log.Matching("stored orphan tx " + child->GetHash().ToString()).size(), 1u);
    EXPECT_EQ(log.Matching("(mapsz 1 outsz 1)").size(), 1u);
    SetMockTime(T0 + 5);
    EXPECT_FALSE(m_orphanage.AddTx(child, 8));
    // The refused second announcement changes nothing: the entry still names peer 7, and its
    // expiry counts from the first add at T0, not from T0 + 5.
    EXPECT_EQ(m_orphanage.TestEntry(child->GetWitnessHash()), (std::pair<NodeId, int64_t>{7, T0 + 1200}));
    // Same txid, other witness: another orphan.
    const CTransactionRef other{Rewitness(*child, 9)};
    ASSERT_EQ(other->GetHash(), child->GetHash());
    // Accepted although it spends the same outpoint under the same txid, since duplicates are
    // judged by wtxid.
    EXPECT_TRUE(m_orphanage.AddTx(other, 8));
    EXPECT_EQ(m_orphanage.Size(), 2u);

    // A base size of 100,000 bytes without witness weighs exactly 400,000.
    const CTransactionRef heaviest{MakeTx({COutPoint{}}, 3, false, 1, 99'936)};
    // Everything but the script takes 64 bytes: 4 version, 1 input count, 41 input, 1 output
    // count, 8 amount, 5 script length, 4 lock time. With 99,936 script bytes that makes 100,000,
    // times 4. The limit itself is still accepted.
    ASSERT_EQ(GetTransactionWeight(*heaviest), 400'000);
    EXPECT_TRUE(m_orphanage.AddTx(heaviest, 1));
    const CTransactionRef heavy{MakeTx({COutPoint{}}, 4, true, 1, 99'935)};
    // The base is one byte shorter, 99,999 * 4 = 399,996. The witness adds 5 at weight 1: marker,
    // flag, item count, item length and the item byte, so the total is just one over the limit.
    ASSERT_EQ(GetTransactionWeight(*heavy), 400'001);
    EXPECT_FALSE(m_orphanage.AddTx(heavy, 1));
    // The size in this message is the weight, not a byte count.
    EXPECT_EQ(log.Matching("ignoring large orphan tx (size: 400001, txid: " + heavy->GetHash().ToString()).size(), 1u);
    // The child was stored at T0, so its removal has to report 7s; had the refused add at T0 + 5
    // restamped it, this would be 2s.
    SetMockTime(T0 + 7);
    EXPECT_EQ(m_orphanage.EraseTx(child->GetWitnessHash()), 1);
    EXPECT_EQ(m_orphanage.EraseTx(child->GetWitnessHash()), 0);
    EXPECT_EQ(log.Matching("   removed orphan tx " + child->GetHash().ToString() + " (wtxid=" + child->GetWitnessHash().ToString() +
                           ") after 7s")
                  .size(),
              1u);
    LogInstance().DisableCategory("txpackages");
}

TEST_F(OrphanageTest, ExpiryScanTimes)
{
    FastRandomContext rng{true};
    const CTransactionRef a{MakeTx({COutPoint{}}, 1)};
    EXPECT_TRUE(m_orphanage.AddTx(a, 1));
    // The first scan runs at once; with the only orphan expiring at T0 + 1200 the next is due
    // at min(T0 + 1200, T0 + 900) + 300.
    m_orphanage.LimitOrphans(100, rng);
    // One second early: the orphan has not expired and the sweep is not due either.
    SetMockTime(T0 + 1199);
    m_orphanage.LimitOrphans(100, rng);
    EXPECT_EQ(m_orphanage.Size(), 1u);
    // Expiry and sweep fall on the same second, and both limits are inclusive, so the orphan goes
    // now. With none left, the next sweep is at (T0 + 1200 + 900) + 300 = T0 + 2400.
    SetMockTime(T0 + 1200);
    m_orphanage.LimitOrphans(100, rng);
    EXPECT_EQ(m_orphanage.Size(), 0u);

    // A scan that sets the next sweep later than an orphan's expiry leaves it until then.
    const CTransactionRef b{MakeTx({COutPoint{}}, 2)};
    SetMockTime(T0 + 1300);
    EXPECT_TRUE(m_orphanage.AddTx(b, 1)); // expires T0 + 2500
    SetMockTime(T0 + 1500);
    m_orphanage.LimitOrphans(100, rng); // not due: the last scan at T0 + 1200 set T0 + 2400
    SetMockTime(T0 + 2400);
    m_orphanage.LimitOrphans(100, rng); // scans; b stays; next at min(T0 + 2500, T0 + 3300) + 300
    EXPECT_TRUE(m_orphanage.HaveTx(b->GetWitnessHash()));
    // The orphan is 299 seconds past its expiry but still present, because expiry takes effect
    // only in a sweep that is due.
    SetMockTime(T0 + 2799);
    m_orphanage.LimitOrphans(100, rng);
    EXPECT_TRUE(m_orphanage.HaveTx(b->GetWitnessHash()));
    SetMockTime(T0 + 2800);
    m_orphanage.LimitOrphans(100, rng);
    EXPECT_FALSE(m_orphanage.HaveTx(b->GetWitnessHash()));
}

TEST_F(OrphanageTest, WorkSetsAndChildren)
{
    const CTransactionRef parent{MakeTx({COutPoint{}}, 1)};
    const CTransactionRef a1{MakeTx({Out(parent, 0)}, 2)};
    // Spends two outputs, to show that a child reached twice is listed once. Output 1 is also
    // spent by b1, from another peer.
    const CTransactionRef a2{MakeTx({Out(parent, 1), Out(parent, 2)}, 3)};
    const CTransactionRef b1{MakeTx({Out(parent, 1)}, 4)};
    EXPECT_TRUE(m_orphanage.AddTx(a1, /*A=*/1));
    // The gap gives a2 a later expiry than a1, so newest first has one right answer below.
    SetMockTime(T0 + 10);
    EXPECT_TRUE(m_orphanage.AddTx(a2, 1));
    EXPECT_TRUE(m_orphanage.AddTx(b1, /*B=*/2));
    m_orphanage.AddChildrenToWorkSet(*parent);
    // The ids are filed under the peer that sent the orphan, and adding them leaves the orphans in
    // the pool.
    EXPECT_EQ(m_orphanage.TestWorkSet(1), (std::set<Wtxid>{a1->GetWitnessHash(), a2->GetWitnessHash()}));
    EXPECT_EQ(m_orphanage.TestWorkSet(2), (std::set<Wtxid>{b1->GetWitnessHash()}));

    // Newest first, a child of two outputs once.
    EXPECT_EQ(m_orphanage.GetChildrenFromSamePeer(parent, 1), (std::vector<CTransactionRef>{a2, a1}));
    // Leaves out peer 2 and so returns both orphans of peer 1, ordered by wtxid and each paired
    // with its sender.
    const auto others = m_orphanage.GetChildrenFromDifferentPeer(parent, 2);
    ASSERT_EQ(others.size(), 2u);
    EXPECT_TRUE(others[0].first->GetWitnessHash() < others[1].first->GetWitnessHash());
    EXPECT_EQ(others[0].second, 1);

    // Smallest wtxid first; erased orphans are skipped and leave an empty set.
    const Wtxid first{std::min(a1->GetWitnessHash(), a2->GetWitnessHash())};
    // Which child has the smaller wtxid depends on the hashes, so the test works it out instead of
    // assuming it.
    const Wtxid second{std::max(a1->GetWitnessHash(), a2->GetWitnessHash())};
    EXPECT_EQ(m_orphanage.GetTxToReconsider(1)->GetWitnessHash(), first);
    // Taking an orphan to reconsider removes it from the work set, not from the orphanage.
    EXPECT_TRUE(m_orphanage.HaveTx(first));
    m_orphanage.EraseTx(second);
    // Erasing the orphan left its id in the work set, so the peer still seems to have work. The
    // next call drops the stale id, finds nothing else and returns null.
    EXPECT_TRUE(m_orphanage.HaveTxToReconsider(1));
    EXPECT_EQ(m_orphanage.GetTxToReconsider(1), nullptr);
    EXPECT_FALSE(m_orphanage.HaveTxToReconsider(1));
    EXPECT_EQ(m_orphanage.GetTxToReconsider(5), nullptr);

    // A block spending nothing the orphans spend erases nothing; one holding a conflict
    // erases the spenders.
    CBlock unrelated;
    unrelated.vtx.push_back(MakeTx({COutPoint{Txid::FromUint256(uint256::ONE), 9}}, 5));
    m_orphanage.EraseForBlock(unrelated);
    EXPECT_EQ(m_orphanage.Size(), 2u);
    CBlock conflicting;
    conflicting.vtx.push_back(MakeTx({Out(parent, 1)}, 6));
    m_orphanage.EraseForBlock(conflicting);
    EXPECT_EQ(m_orphanage.Size(), 1u);
    m_orphanage.EraseForPeer(1);
    EXPECT_EQ(m_orphanage.Size(), 0u);
    // The index by outpoint has to empty together with the orphans; a leftover entry would show
    // here.
    EXPECT_EQ(m_orphanage.TestOutpointCount(), 0u);
}

/** The orphanage's rules on flat lists: the pick list with its exact slot moves, the work
 *  sets and the sweep time. */
class OrphanageModel
{
public:
    struct Entry {
        CTransactionRef tx;
        NodeId peer;
        int64_t expire;
    };
    bool AddTx(const CTransactionRef& tx, NodeId peer)
    {
        // Exactly 400,000 passes, as in the fixed test above.
        if (Find(tx->GetWitnessHash()) || GetTransactionWeight(*tx) > 400'000) return false;
        m_list.push_back({tx, peer, GetTime<std::chrono::seconds>().count() + 1200});
        return true;
    }
    int EraseTx(const Wtxid& wtxid)
    {
        for (size_t i = 0; i < m_list.size(); ++i) {
            if (m_list[i].tx->GetWitnessHash() == wtxid) {
                // The last entry fills the gap: erasing b from [a, b, c, d] gives [a, d, c]. When
                // the erased entry is the last, it is assigned to itself and then popped. Work
                // sets are left alone, so they may hold ids of erased orphans.
                m_list[i] = m_list.back();
                m_list.pop_back();
                return 1;
            }
        }
        return 0;
    }
    void EraseForPeer(NodeId peer)
    {
        m_work.erase(peer);
        // Walks a sorted copy, since EraseTx reorders m_list. The order is part of the model: each
        // erase moves the last entry, so another order would leave the survivors in other slots.
        // Find can't return null here, as each id is erased only on its own turn.
        for (const Wtxid& w : SortedWtxids()) {
            if (Find(w)->peer == peer) EraseTx(w);
        }
    }
    // Sweeps first if due, then evicts at random until at most max are left, one draw per evicted
    // orphan over the current list size. Expired orphans thus lower the number of draws, which
    // matters for keeping the two generators in step.
    void LimitOrphans(unsigned int max, FastRandomContext& rng)
    {
        const int64_t now{GetTime<std::chrono::seconds>().count()};
        if (m_next_sweep <= now) {
            // The cap for when nothing expires sooner: without survivors the next sweep is 900 +
            // 300 = 1200 seconds away.
            int64_t min_exp{now + 900};
            for (const Wtxid& w : SortedWtxids()) {
                const Entry* e = Find(w);
                if (e->expire <= now) {
                    EraseTx(w);
                } else {
                    min_exp = std::min(min_exp, e->expire);
                }
            }
            // The extra 300 seconds batch expiries that lie close together. If the earliest
            // survivor expires at now + 500, the next sweep is at now + 800.
            m_next_sweep = min_exp + 300;
        }
        while (m_list.size() > max) EraseTx(m_list[rng.RandomRange(m_list.size())].tx->GetWitnessHash());
    }
    void AddChildrenToWorkSet(const CTransaction& parent)
    {
        for (const Entry& e : m_list) {
            for (const CTxIn& in : e.tx->vin) {
                // The set keeps a child that spends several outputs of the parent from being
                // queued twice.
                if (in.prevout.hash == parent.GetHash() && in.prevout.n < parent.vout.size()) m_work[e.peer].insert(e.tx->GetWitnessHash());
            }
        }
    }
    CTransactionRef GetTxToReconsider(NodeId peer)
    {
        auto& set = m_work[peer];
        while (!set.empty()) {
            const Wtxid w{*set.begin()};
            set.erase(set.begin());
            // Ids whose orphan has been erased are dropped on the way to the first one still
            // stored.
            if (const Entry* e = Find(w)) return e->tx;
        }
        return nullptr;
    }
    void EraseForBlock(const CBlock& block)
    {
        for (const auto& tx : block.vtx) {
            for (const CTxIn& in : tx->vin) {
                // The list is taken afresh for each block input, because an earlier input may have
                // erased some of these orphans. Erasing runs by block input, then by wtxid, which
                // again decides the slots.
                for (const Wtxid& w : SortedWtxids()) {
                    const Entry* e = Find(w);
                    if (std::any_of(e->tx->vin.begin(), e->tx->vin.end(), [&](const CTxIn& o) { return o.prevout == in.prevout; })) EraseTx(w);
                }
            }
        }
    }
    std::vector<Wtxid> List() const
    {
        std::vector<Wtxid> out;
        for (const Entry& e : m_list) out.push_back(e.tx->GetWitnessHash());
        return out;
    }
    std::set<Wtxid> WorkSet(NodeId peer) const
    {
        const auto it = m_work.find(peer);
        return it == m_work.end() ? std::set<Wtxid>{} : it->second;
    }
    /** Children of the parent by sender, (expiry, wtxid) each, in no particular order. */
    std::multiset<std::pair<int64_t, Wtxid>> Children(const CTransaction& parent, NodeId peer, bool same) const
    {
        std::multiset<std::pair<int64_t, Wtxid>> out;
        for (const Entry& e : m_list) {
            // With same set, keeps the orphans of this peer; otherwise those of all other peers.
            if ((e.peer == peer) != same) continue;
            if (std::any_of(e.tx->vin.begin(), e.tx->vin.end(), [&](const CTxIn& in) {
                    return in.prevout.hash == parent.GetHash() && in.prevout.n < parent.vout.size();
                })) {
                out.emplace(e.expire, e.tx->GetWitnessHash());
            }
        }
        return out;
    }
    // The pointer goes into m_list and is good only until the next add or erase.
    const Entry* Find(const Wtxid& w) const
    {
        for (const Entry& e : m_list) {
            if (e.tx->GetWitnessHash() == w) return &e;
        }
        return nullptr;
    }

private:
    std::vector<Wtxid> SortedWtxids() const
    {
        std::vector<Wtxid> out{List()};
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<Entry> m_list;
    std::map<NodeId, std::set<Wtxid>> m_work;
    // Zero lies before any mocked time used here, so the first LimitOrphans sweeps at once.
    int64_t m_next_sweep{0};
};

TEST_F(OrphanageTest, MatchesModelOverRandomSequences)
{
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        std::mt19937_64 gen{seed};
        // Draws from 0 to n - 1; n must be at least 1, or n - 1 would wrap around.
        const auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>{0, n - 1}(gen); };
        TxOrphanage orphanage;
        OrphanageModel model;
        // The same eviction draws on both sides.
        FastRandomContext rng_real{true}, rng_model{true};
        std::vector<CTransactionRef> parents;
        for (uint32_t i = 0; i < 4; ++i) parents.push_back(MakeTx({COutPoint{Txid::FromUint256(uint256{static_cast<uint8_t>(i + 1)}), 0}}, i));
        std::vector<CTransactionRef> pool;
        for (uint32_t i = 0; i < 40; ++i) {
            std::vector<COutPoint> ins;
            const size_t n_in{1 + pick(2)};
            // The whole pool shares 4 parents * 3 outputs = 12 outpoints, so conflicts are
            // frequent, and a transaction may even name one outpoint twice.
            for (size_t k = 0; k < n_in; ++k) ins.push_back(Out(parents[pick(parents.size())], static_cast<uint32_t>(pick(3))));
            pool.push_back(MakeTx(ins, 100 + i, pick(2) == 1));
            // About one in four gets a twin with the same txid and another wtxid.
            if (pick(4) == 0) pool.push_back(Rewitness(*pool.back(), static_cast<unsigned char>(i)));
        }
        int64_t now{T0};
        for (int op = 0; op < 600; ++op) {
            const NodeId peer{static_cast<NodeId>(pick(4))};
            const CTransactionRef& tx = pool[pick(pool.size())];
            const CTransactionRef& parent = parents[pick(parents.size())];
            switch (pick(9)) {
            // Three of the nine cases add, so the pool refills between the operations that erase.
            case 0:
            case 1:
            case 2:
                ASSERT_EQ(orphanage.AddTx(tx, peer), model.AddTx(tx, peer));
                break;
            case 3:
                ASSERT_EQ(orphanage.EraseTx(tx->GetWitnessHash()), model.EraseTx(tx->GetWitnessHash()));
                break;
            case 4: {
                const unsigned int max{static_cast<unsigned int>(pick(12))};
                // A sweep or draw made on one side only would put the generators out of step and
                // surface as a differing list.
                orphanage.LimitOrphans(max, rng_real);
                model.LimitOrphans(max, rng_model);
                break;
            }
            case 5:
                orphanage.AddChildrenToWorkSet(*parent);
                model.AddChildrenToWorkSet(*parent);
                break;
            case 6:
                ASSERT_EQ(orphanage.GetTxToReconsider(peer), model.GetTxToReconsider(peer));
                break;
            case 7:
                if (pick(5) == 0) {
                    orphanage.EraseForPeer(peer);
                    model.EraseForPeer(peer);
                } else {
                    CBlock block;
                    // The block's transaction may itself be an orphan; it then goes as a spender
                    // of its own inputs.
                    block.vtx.push_back(pool[pick(pool.size())]);
                    orphanage.EraseForBlock(block);
                    model.EraseForBlock(block);
                }
                break;
            case 8:
                // Steps of 0 to 399 seconds land on either side of the expiry and sweep times.
                now += static_cast<int64_t>(pick(400));
                SetMockTime(now);
                break;
            }
            // Compares slots in order, not just membership, because the next eviction picks by
            // slot.
            ASSERT_EQ(orphanage.TestOrphanList(), model.List()) << "seed " << seed << " op " << op;
            ASSERT_EQ(orphanage.Size(), model.List().size());
            for (NodeId p = 0; p < 4; ++p) {
                ASSERT_EQ(orphanage.TestWorkSet(p), model.WorkSet(p)) << "seed " << seed << " op " << op;
            }
            for (const Wtxid& w : model.List()) {
                ASSERT_EQ(orphanage.TestEntry(w), (std::pair<NodeId, int64_t>{model.Find(w)->peer, model.Find(w)->expire}));
            }
            const auto same = orphanage.GetChildrenFromSamePeer(parent, peer);
            // A multiset, so that a child returned twice would show up as a mismatch instead of
            // being merged.
            std::multiset<std::pair<int64_t, Wtxid>> same_keys;
            for (size_t i = 0; i < same.size(); ++i) {
                const auto entry = orphanage.TestEntry(same[i]->GetWitnessHash());
                ASSERT_TRUE(entry);
                if (i > 0) {
                    // Equal expiries are allowed, since several orphans can be added in the same
                    // mocked second.
                    ASSERT_LE(entry->second, orphanage.TestEntry(same[i - 1]->GetWitnessHash())->second);
                }
                same_keys.emplace(entry->second, same[i]->GetWitnessHash());
            }
            ASSERT_EQ(same_keys, model.Children(*parent, peer, true));
            const auto diff = orphanage.GetChildrenFromDifferentPeer(parent, peer);
            std::multiset<std::pair<int64_t, Wtxid>> diff_keys;
            for (size_t i = 0; i < diff.size(); ++i) {
                if (i > 0) {
                    // The strict comparison also rules out returning the same orphan twice.
                    ASSERT_TRUE(diff[i - 1].first->GetWitnessHash() < diff[i].first->GetWitnessHash());
                }
                ASSERT_EQ(diff[i].second, model.Find(diff[i].first->GetWitnessHash())->peer);
                diff_keys.emplace(model.Find(diff[i].first->GetWitnessHash())->expire, diff[i].first->GetWitnessHash());
            }
            ASSERT_EQ(diff_keys, model.Children(*parent, peer, false));
        }
        // Peers are drawn from 0 to 3, so erasing these four has to empty the orphanage and its
        // outpoint index.
        for (NodeId p = 0; p < 4; ++p) orphanage.EraseForPeer(p);
        EXPECT_EQ(orphanage.Size(), 0u);
        EXPECT_EQ(orphanage.TestOutpointCount(), 0u);
    }
}

TEST_F(OrphanageTest, EvictionReplaysTheDraws)
{
    // With 101 orphans and a limit of 100 one goes: the one at the slot the draw picks, among
    // all of them, the newest included.
    TxOrphanage orphanage;
    for (uint32_t i = 0; i < 101; ++i) orphanage.AddTx(MakeTx({COutPoint{Txid::FromUint256(uint256::ONE), i}}, i), i % 3);
    // Taken before the eviction, as the draw is an index into this order.
    const auto list = orphanage.TestOrphanList();
    FastRandomContext rng{true}, replay{true};
    orphanage.LimitOrphans(100, rng);
    EXPECT_EQ(orphanage.Size(), 100u);
    // The replay generator starts in the same state, so its first draw over 101 entries names the
    // evicted slot.
    EXPECT_FALSE(orphanage.HaveTx(list[replay.RandomRange(list.size())]));
    // The freed slot takes the last entry.
    auto expected = list;
    // Finds the slot by looking for the missing orphan, without using the draw again. If it was
    // the last slot, the move below changes nothing and only the pop counts.
    const size_t slot = std::find_if(list.begin(), list.end(), [&](const Wtxid& w) { return !orphanage.HaveTx(w); }) - list.begin();
    expected[slot] = expected.back();
    expected.pop_back();
    EXPECT_EQ(orphanage.TestOrphanList(), expected);
    // A limit of 0 empties the pool; with one orphan left the draw takes no bits.
    orphanage.LimitOrphans(0, rng);
    EXPECT_EQ(orphanage.Size(), 0u);
}

} // namespace txorphanage_tests
