/*
 * Checks the version-bits state machine, its cache, the signalling statistics and the block
 * versions derived from them. Random block trees are compared with VersionBitsModel, a second
 * implementation without a cache that works out each answer from the first block, and hand-written
 * chains then pin exact boundaries such as threshold, timeout and minimum height. A state query
 * names the block before the one in question, so asking with height kP - 1 gives the state of
 * period k. The model and the hand-written rows use period 8 and threshold 6, while the tests on
 * regtest parameters work with periods of 144 blocks.
 */
#include <chainparams.h>
#include <consensus/params.h>
#include <random.h>
#include <test/node/versionbits_block_tree.h>
#include <versionbits.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using Deployment = Consensus::VersionBitsDeployment;

/** A checker over one deployment record and an explicit period and threshold. */
class VersionBitsTestChecker : public AbstractThresholdConditionChecker
{
public:
    VersionBitsTestChecker(const Deployment& dep, int period, int threshold) : m_dep{dep}, m_period{period}, m_threshold{threshold} {}

    bool Condition(const CBlockIndex* pindex, const Consensus::Params&) const override
    {
        // A block signals when its top three bits are 001 and the deployment's bit is set. With
        // bit 0, 0x20000001 counts, while 0x60000001 and 0x00000001 do not.
        return (pindex->nVersion & 0xE0000000) == 0x20000000 && ((pindex->nVersion >> m_dep.version_bit) & 1);
    }
    // The Params argument is ignored by this and the other overrides: the answers come from what
    // the constructor was given.
    int64_t BeginTime(const Consensus::Params&) const override { return m_dep.nStartTime; }
    int64_t EndTime(const Consensus::Params&) const override { return m_dep.nTimeout; }
    int MinActivationHeight(const Consensus::Params&) const override { return m_dep.min_activation_height; }
    int Period(const Consensus::Params&) const override { return m_period; }
    int Threshold(const Consensus::Params&) const override { return m_threshold; }

private:
    Deployment m_dep;
    int m_period;
    int m_threshold;
};

/**
 * The state rules applied period by period from the first block, with no cache: the
 * state of period k is decided at its decision block (height kP - 1) from the state of
 * period k - 1 and the P blocks ending there.
 */
class VersionBitsModel
{
public:
    VersionBitsModel(const Deployment& dep, int period, int threshold) : m_dep{dep}, m_period{period}, m_threshold{threshold} {}

    bool Signals(const CBlockIndex* b) const
    {
        // The same rule as the checker's Condition: shifted down as an unsigned number, the top
        // three bits 001 read as 1.
        return (uint32_t(b->nVersion) >> 29) == 1 && ((b->nVersion >> m_dep.version_bit) & 1);
    }

    // The middle of the times of b and up to ten blocks before it. Near the start there are fewer:
    // at height 7 of an evenly spaced chain there are eight, and index 4 picks the time of block
    // 4. b must not be null, as there would be no time to pick.
    static int64_t Mtp(const CBlockIndex* b)
    {
        std::vector<int64_t> times;
        for (int i = 0; i < 11 && b; ++i, b = b->pprev) times.push_back(b->nTime);
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }

    /** The states of periods 0..k of the branch ending at last (last has height >= kP - 1). */
    std::vector<ThresholdState> PeriodStates(const CBlockIndex* last, int k) const
    {
        // Indexed by height, so the loop below sees this branch and no sibling. A null last gives
        // an empty vector, which is enough because k is then 0.
        std::vector<const CBlockIndex*> branch(last ? last->nHeight + 1 : 0);
        for (const CBlockIndex* b = last; b; b = b->pprev) branch[b->nHeight] = b;
        // Period 0 is DEFINED by rule, as no decision block comes before it.
        std::vector<ThresholdState> states{ThresholdState::DEFINED};
        for (int p = 1; p <= k; ++p) {
            // The last block before period p. With P = 8 and p = 2 it is height 15, and the
            // signals counted below are those of blocks 8 to 15.
            const CBlockIndex* decision = branch[p * m_period - 1];
            const ThresholdState prev = states.back();
            ThresholdState next = prev;
            // Applies whatever the previous state was. Times in the test trees never decrease
            // along a branch, so once the start has been reached this cannot send a later state
            // back.
            if (Mtp(decision) < m_dep.nStartTime) {
                next = ThresholdState::DEFINED;
            } else if (prev == ThresholdState::DEFINED) {
                // The timeout is not looked at here. Even one that has already passed takes effect
                // a period later at the earliest, so a deployment that reaches its start is
                // STARTED for at least one period.
                next = ThresholdState::STARTED;
            } else if (prev == ThresholdState::STARTED) {
                int count = 0;
                for (int h = (p - 1) * m_period; h < p * m_period; ++h) count += Signals(branch[h]);
                // Threshold comes before timeout: a period with enough signals locks in even when
                // its decision block is already past the timeout.
                if (count >= m_threshold) {
                    next = ThresholdState::LOCKED_IN;
                } else if (Mtp(decision) >= m_dep.nTimeout) {
                    next = ThresholdState::FAILED;
                }
            } else if (prev == ThresholdState::LOCKED_IN) {
                // Compared with the first height of period p. With P = 8 and a minimum of 40 the
                // state stays LOCKED_IN until p = 5. ACTIVE and FAILED match no branch here and so
                // carry over.
                if (p * m_period >= m_dep.min_activation_height) next = ThresholdState::ACTIVE;
            }
            states.push_back(next);
        }
        return states;
    }

    /** State of the block after prev. */
    ThresholdState StateAfter(const CBlockIndex* prev) const
    {
        // The two special start times settle the state without looking at a block.
        if (m_dep.nStartTime == Deployment::START_ALWAYS_ACTIVE) return ThresholdState::ACTIVE;
        if (m_dep.nStartTime == Deployment::START_NEVER_ACTIVE) return ThresholdState::FAILED;
        // The period of the next block: with P = 8, height 6 gives 0 and height 7 gives 1.
        const int k = (prev ? prev->nHeight + 1 : 0) / m_period;
        return PeriodStates(prev, k).back();
    }

    int SinceHeightAfter(const CBlockIndex* prev) const
    {
        // Negative start times are the special ones, whose state holds from the first block on.
        if (m_dep.nStartTime < 0) return 0;
        const int k = (prev ? prev->nHeight + 1 : 0) / m_period;
        const std::vector<ThresholdState> states = PeriodStates(prev, k);
        if (states[k] == ThresholdState::DEFINED) return 0;
        // Walks back to the first period of the unbroken run in this state. For DEFINED, STARTED,
        // STARTED and k = 2 it stops at 1, which is height 8 when P = 8. Period 0 is DEFINED, so
        // the walk from another state ends before it.
        int j = k;
        while (j > 0 && states[j - 1] == states[k]) --j;
        return j * m_period;
    }

    // Covers the period that b itself belongs to, not that of the next block as StateAfter does.
    // At height 15 with P = 8 the counts are over blocks 8 to 15, while the state is already that
    // of period 2.
    ThresholdStatistics Stats(const CBlockIndex* b, std::vector<bool>& signalling) const
    {
        ThresholdStatistics s;
        s.period = m_period;
        s.threshold = m_threshold;
        signalling.clear();
        // For null the counters keep the struct's defaults and signalling stays empty; only period
        // and threshold are filled in.
        if (!b) return s;
        const int first = b->nHeight - b->nHeight % m_period;
        signalling.assign(b->nHeight - first + 1, false);
        for (const CBlockIndex* x = b; x && x->nHeight >= first; x = x->pprev) {
            // The walk goes backwards, so each block is stored by its offset from the start of the
            // period, which leaves the vector in height order.
            signalling[x->nHeight - first] = Signals(x);
            s.count += Signals(x);
            ++s.elapsed;
        }
        // The threshold is still within reach while the misses so far fit into period - threshold.
        // With 8 and 6 two misses are allowed, and a third makes this false.
        s.possible = m_period - m_threshold >= s.elapsed - s.count;
        return s;
    }

private:
    Deployment m_dep;
    int m_period;
    int m_threshold;
};

/** Parameters with both deployments as given and the chosen period and threshold. */
Consensus::Params VersionBitsParams(int period, int threshold, const Deployment& dep0, const Deployment& dep1)
{
    // Has to be a copy, because the object returned by RegTest is destroyed at the end of this
    // statement.
    Consensus::Params params = CChainParams::RegTest(CChainParams::RegTestOptions{})->GetConsensus();
    params.signal_period = period;
    params.activation_threshold = threshold;
    params.deployments[Consensus::DEPLOYMENT_TESTDUMMY] = dep0;
    params.deployments[Consensus::DEPLOYMENT_TAPROOT] = dep1;
    return params;
}

Deployment RandomDeployment(FastRandomContext& rng, int bit, int period, int64_t base_time, int max_height)
{
    Deployment d;
    d.version_bit = bit;
    // Roughly the time the main chain covers, as its random steps average about 600 seconds.
    const int64_t span = int64_t{max_height} * 600;
    // Falls in the first half of the span, which leaves periods after it for the later states.
    d.nStartTime = base_time + rng.RandomRange<int64_t>(span / 2);
    switch (rng.RandomRange(3)) {
    case 0: d.nTimeout = Deployment::TIMEOUT_NONE; break;
    // Anywhere from the start time itself to half the span after it.
    case 1: d.nTimeout = d.nStartTime + rng.RandomRange<int64_t>(span / 2); break;
    default: d.nTimeout = base_time + rng.RandomRange<int64_t>(span); break; // may lie before the start
    }
    // Either no minimum at all or a height somewhere within the main chain.
    d.min_activation_height = rng.RandomBool() ? 0 : int(rng.RandomRange(uint64_t(max_height)));
    return d;
}

/** A random block tree: a main chain with stale branches forking inside earlier periods;
 *  each period of each branch signals each bit with its own likelihood. */
VersionBitsBlockTree RandomVersionBitsTree(FastRandomContext& rng, int period, int blocks, const std::vector<int>& bits)
{
    VersionBitsBlockTree tree;
    std::map<std::pair<const CBlockIndex*, int>, int> unused;
    // On average three blocks in ten get another tag or a fully random version. Bits are also set
    // on the two wrong tags, so a set bit alone must not count as a signal. The other seven in ten
    // give about 5.6 signals per period of 8 at likelihood 100, close to the threshold of 6.
    auto version_for = [&](std::vector<int>& likelihood) {
        int32_t v = 0x20000000;
        switch (rng.RandomRange(10)) {
        case 0: v = 0x60000000; break; // tag 011
        case 1: v = 0; break;          // tag 000
        case 2: return int32_t(rng.Random32());
        default: break;
        }
        for (size_t i = 0; i < bits.size(); ++i) {
            if (int(rng.RandomRange(100)) < likelihood[i]) v |= int32_t(1) << bits[i];
        }
        return v;
    };
    auto grow = [&](CBlockIndex* from, int n) {
        std::vector<int> likelihood(bits.size());
        for (int i = 0; i < n; ++i) {
            const int height = from ? from->nHeight + 1 : 0;
            // Redrawn at each period start, and also for the first block of a branch, so that a
            // fork inside a period can signal differently from the chain it leaves.
            if (height % period == 0 || i == 0) {
                for (int& l : likelihood) l = std::vector<int>{0, 60, 85, 100}[rng.RandomRange(4)];
            }
            // The step can be 0, so neighbours may share a time, but time never runs backwards.
            // The model's start-time rule relies on that.
            const uint32_t time = from ? from->nTime + uint32_t(rng.RandomRange(1200)) : 1'600'000'000;
            from = tree.Add(from, time, version_for(likelihood));
        }
        return from;
    };
    grow(nullptr, blocks);
    for (int branch = 0; branch < 6; ++branch) {
        const auto& all = tree.Blocks();
        // The fork point can be a block of an earlier stale branch too. The pointer stays valid
        // while grow appends, because the tree holds each entry in its own heap allocation.
        CBlockIndex* fork = all[rng.RandomRange(all.size())].get();
        // At least one block and at most three periods.
        grow(fork, 1 + int(rng.RandomRange(uint64_t(3 * period))));
    }
    // Entries point at hashes stored in the tree's deque. Moving the tree leaves both where they
    // are, so the pointers stay valid.
    return tree;
}

// A failed ASSERT returns from this function only: it ends the current seed, and the caller goes
// on with the next one.
void CompareWithModel(int period, int threshold, uint64_t seed, std::map<ThresholdState, int>& seen)
{
    FastRandomContext rng{true};
    // The generator is deterministic and the seed says how many values to skip, so a failing seed
    // can be run again with the same tree.
    for (uint64_t i = 0; i < seed; ++i) rng.Random64();
    const int blocks = period * 12;
    // RandomRange(29) gives 0 to 28, below the three tag bits. Both deployments can end up on bit
    // 28.
    const std::vector<int> bits{int(rng.RandomRange(29)), 28};
    VersionBitsBlockTree tree = RandomVersionBitsTree(rng, period, blocks, bits);
    const int64_t base = 1'600'000'000;
    const Deployment dep0 = RandomDeployment(rng, bits[0], period, base, blocks);
    const Deployment dep1 = RandomDeployment(rng, bits[1], period, base, blocks);
    const Consensus::Params params = VersionBitsParams(period, threshold, dep0, dep1);
    const VersionBitsModel model0{dep0, period, threshold}, model1{dep1, period, threshold};

    VersionBitsCache cache;
    // null stands for the position before the first block.
    std::vector<const CBlockIndex*> order{nullptr};
    for (const auto& b : tree.Blocks()) order.push_back(b.get());
    // Random order, so that the cache fills from every branch in turn.
    for (size_t i = order.size() - 1; i > 0; --i) std::swap(order[i], order[rng.RandomRange(i + 1)]);

    for (const CBlockIndex* b : order) {
        const std::string where = "seed " + std::to_string(seed) + " height " + std::to_string(b ? b->nHeight : -1);
        for (const auto& [pos, model] : {std::pair{Consensus::DEPLOYMENT_TESTDUMMY, &model0}, std::pair{Consensus::DEPLOYMENT_TAPROOT, &model1}}) {
            const ThresholdState want_state = model->StateAfter(b);
            // Collected across seeds, so that the caller can check that each state really
            // occurred.
            ++seen[want_state];
            ASSERT_EQ(cache.State(b, params, pos), want_state) << where << " pos " << pos;
            ASSERT_EQ(cache.StateSinceHeight(b, params, pos), model->SinceHeightAfter(b)) << where << " pos " << pos;
            std::vector<bool> got_signalling, want_signalling{true};
            const ThresholdStatistics got = VersionBitsCache::Statistics(b, params, pos, &got_signalling);
            const ThresholdStatistics want = model->Stats(b, want_signalling);
            ASSERT_EQ(got.period, want.period);
            ASSERT_EQ(got.threshold, want.threshold);
            ASSERT_EQ(got.elapsed, want.elapsed) << where;
            ASSERT_EQ(got.count, want.count) << where;
            ASSERT_EQ(got.possible, want.possible) << where;
            // There is no period to list for null, so only the counters are compared then.
            if (b) {
                ASSERT_EQ(got_signalling, want_signalling) << where;
            }
        }
        int32_t want_version = 0x20000000;
        for (const auto& [model, bit] : {std::pair{&model0, bits[0]}, std::pair{&model1, bits[1]}}) {
            // The expected version carries a bit while its deployment is STARTED or LOCKED_IN, and
            // not before or after. If both use bit 28, either of them is enough to set it.
            const ThresholdState s = model->StateAfter(b);
            if (s == ThresholdState::STARTED || s == ThresholdState::LOCKED_IN) want_version |= int32_t(1) << bit;
        }
        ASSERT_EQ(cache.ComputeBlockVersion(b, params), want_version) << where;
    }

    // One cache entry per decision block (and the null one), never recomputed.
    VersionBitsTestChecker checker{dep0, period, threshold};
    ThresholdStateCache own;
    // Positions that share a decision block share one entry: with P = 8, heights 7 to 14 use block
    // 7, and heights 0 to 6 use the null entry.
    for (const CBlockIndex* b : order) checker.GetStateFor(b, params, own);
    // Starts at 1 for the null entry.
    size_t decision_blocks = 1;
    for (const auto& b : tree.Blocks()) decision_blocks += b->nHeight % period == period - 1;
    EXPECT_EQ(own.size(), dep0.nStartTime < 0 ? 0u : decision_blocks);
    for (const auto& [block, state] : own) {
        if (block) {
            EXPECT_EQ(block->nHeight % period, period - 1);
        }
    }
}

} // namespace

TEST(VersionBitsModelTest, SmallPeriodsAgreeWithTheModel)
{
    std::map<ThresholdState, int> seen;
    // A dozen trees reach every state and catch each mistaken transition, count and version
    // bit tried on them; further trees caught nothing more.
    for (uint64_t seed = 0; seed < 12; ++seed) CompareWithModel(8, 6, seed, seen);
    // The random trees reach every state.
    EXPECT_EQ(seen.size(), 5u);
}

namespace {

/** Deployment bit 0 over period 8, threshold 6; blocks 600 s apart from 1,600,000,000. */
struct VersionBitsRowsFixture {
    static constexpr int P = 8;
    static constexpr int T = 6;
    static constexpr int64_t BASE = 1'600'000'000;
    // The start equals the first block's time, so the deployment is STARTED from period 1 on
    // unless a test changes it.
    Deployment dep{0, BASE, Deployment::TIMEOUT_NONE, 0};

    // The second deployment is never active and adds no bit, which leaves computed versions to dep
    // alone. The parameters are built anew on each call, so a change to dep shows in the next one.
    Consensus::Params Params() const { return VersionBitsParams(P, T, dep, Deployment{2, Deployment::START_NEVER_ACTIVE, Deployment::TIMEOUT_NONE, 0}); }

    /** States after each period's decision block of a chain whose period k has signals[k]
     *  signalling blocks (version given), the rest of the blocks tag 001 without the bit. */
    std::vector<ThresholdState> Run(const std::vector<int>& signals, int32_t signal_version = 0x20000001)
    {
        VersionBitsBlockTree tree;
        CBlockIndex* tip = nullptr;
        for (int count : signals) {
            for (int i = 0; i < P; ++i) {
                // The signalling blocks come first in their period; for the state only their
                // number matters.
                tip = tree.Add(tip, tip ? tip->nTime + 600 : uint32_t(BASE), i < count ? signal_version : 0x20000000);
            }
        }
        const Consensus::Params params = Params();
        VersionBitsCache cache;
        std::vector<ThresholdState> out;
        for (size_t k = 0; k < signals.size(); ++k) {
            // Queried after block 8k + 7, so entry k is the state of period k + 1. With a start of
            // BASE the first entry is therefore already STARTED.
            out.push_back(cache.State(tip->GetAncestor(int(k) * P + P - 1), params, Consensus::DEPLOYMENT_TESTDUMMY));
        }
        return out;
    }
};

constexpr auto DEF = ThresholdState::DEFINED;
constexpr auto STA = ThresholdState::STARTED;
constexpr auto LCK = ThresholdState::LOCKED_IN;
constexpr auto ACT = ThresholdState::ACTIVE;
constexpr auto FAI = ThresholdState::FAILED;

} // namespace

TEST(VersionBitsRowsTest, AlwaysAndNeverActiveAndTheFirstBlock)
{
    VersionBitsRowsFixture f;
    VersionBitsBlockTree tree;
    CBlockIndex* tip = tree.Extend(nullptr, 40, [](int) { return 0x20000001; });
    for (const int64_t start : {Deployment::START_ALWAYS_ACTIVE, Deployment::START_NEVER_ACTIVE}) {
        f.dep.nStartTime = start;
        const Consensus::Params params = f.Params();
        VersionBitsCache cache;
        for (const CBlockIndex* b : std::vector<const CBlockIndex*>{nullptr, tip, tip->GetAncestor(7)}) {
            // Of the two start times tried, -1 is the always-active one. The signals in the blocks
            // make no difference to either.
            EXPECT_EQ(cache.State(b, params, Consensus::DEPLOYMENT_TESTDUMMY), start == -1 ? ACT : FAI);
            EXPECT_EQ(cache.StateSinceHeight(b, params, Consensus::DEPLOYMENT_TESTDUMMY), 0);
            // The bit is never set: not started, not locked in.
            EXPECT_EQ(cache.ComputeBlockVersion(b, params), 0x20000000);
        }
        VersionBitsTestChecker checker{f.dep, f.P, f.T};
        ThresholdStateCache own;
        checker.GetStateFor(tip, params, own);
        // A special start time is answered without storing anything in the cache.
        EXPECT_TRUE(own.empty());
    }
    f.dep.nStartTime = 0;
    // A new cache for a new start time of 0. That time has passed at each block, so only the
    // period rule still keeps the state at DEFINED.
    VersionBitsCache cache;
    EXPECT_EQ(cache.State(nullptr, f.Params(), Consensus::DEPLOYMENT_TESTDUMMY), DEF);
    EXPECT_EQ(cache.StateSinceHeight(nullptr, f.Params(), Consensus::DEPLOYMENT_TESTDUMMY), 0);
    // All of period 0 is defined; the first change can only come at height P.
    for (int h = 0; h < f.P - 1; ++h) EXPECT_EQ(cache.State(tip->GetAncestor(h), f.Params(), Consensus::DEPLOYMENT_TESTDUMMY), DEF);
    // Block 7 is the first decision block: the block after it, at height 8, opens period 1.
    EXPECT_EQ(cache.State(tip->GetAncestor(f.P - 1), f.Params(), Consensus::DEPLOYMENT_TESTDUMMY), STA);
    EXPECT_EQ(cache.StateSinceHeight(tip->GetAncestor(f.P - 1), f.Params(), Consensus::DEPLOYMENT_TESTDUMMY), f.P);
}

TEST(VersionBitsRowsTest, StateMachineRows)
{
    struct Row {
        const char* what;
        int64_t start_offset;   // seconds after the first block
        int64_t timeout_offset; // -1: none
        int min_height;
        // signals[k] is the number of signalling blocks in period k, and states[k] is the state
        // after that period's last block.
        std::vector<int> signals;
        int32_t signal_version;
        std::vector<ThresholdState> states;
    };
    // Period k's decision block has time BASE + 600 (8k + 7); its median time past lies
    // five blocks earlier, BASE + 600 (8k + 2).
    const Row rows[] = {
        {"exactly T locks in", 0, -1, 0, {0, 6, 0, 0}, 0x20000001, {STA, LCK, ACT, ACT}},
        {"T - 1 does not", 0, -1, 0, {0, 5, 5, 0}, 0x20000001, {STA, STA, STA, STA}},
        {"threshold in the timeout period locks in", 0, 600 * 10, 0, {0, 8, 0}, 0x20000001, {STA, LCK, ACT}},
        {"timeout passed without threshold fails", 0, 600 * 10, 0, {0, 5, 8}, 0x20000001, {STA, FAI, FAI}},
        {"timeout before start: started once, then failed", 600 * 10, 600 * 2, 0, {0, 0, 0, 0}, 0x20000001, {DEF, STA, FAI, FAI}},
        {"timeout before start, threshold reached", 600 * 10, 600 * 2, 0, {0, 0, 7, 0}, 0x20000001, {DEF, STA, LCK, ACT}},
        {"minimum height beyond the next period", 0, -1, 40, {0, 8, 0, 0, 0, 0}, 0x20000001, {STA, LCK, LCK, LCK, ACT, ACT}},
        {"tag 011 never signals", 0, -1, 0, {0, 8, 8}, 0x60000001, {STA, STA, STA}},
        {"tag 000 never signals", 0, -1, 0, {0, 8, 8}, 0x00000001, {STA, STA, STA}},
    };
    // In the timeout rows period 1 is decided at block 15, whose median time is BASE + 6000,
    // exactly the timeout of 600 * 10. Equal counts as passed, so 5 signals end in FAILED while 8
    // still lock in.
    for (const Row& r : rows) {
        VersionBitsRowsFixture f;
        // With a start of 600 * 10, the median time at block 7, BASE + 2400, is too early, and the
        // one at block 15 is just enough. STARTED then comes one period later, and the earlier
        // timeout is first looked at at block 23.
        f.dep.nStartTime = f.BASE + r.start_offset;
        f.dep.nTimeout = r.timeout_offset < 0 ? Deployment::TIMEOUT_NONE : f.BASE + r.timeout_offset;
        f.dep.min_activation_height = r.min_height;
        EXPECT_EQ(f.Run(r.signals, r.signal_version), r.states) << r.what;
    }
}

TEST(VersionBitsRowsTest, StatisticsAndSinceHeight)
{
    VersionBitsRowsFixture f;
    f.dep.nStartTime = 0;
    VersionBitsBlockTree tree;
    // Period 1: blocks 8..10 do not signal, the rest do.
    CBlockIndex* tip = tree.Extend(nullptr, 8 * 10, [](int h) { return (h >= 8 && h <= 10) ? 0x20000000 : 0x20000001; });
    const Consensus::Params params = f.Params();
    std::vector<bool> signalling;
    // signalling is replaced on each call, so the reused vector holds exactly one entry per
    // elapsed block.
    ThresholdStatistics s = VersionBitsCache::Statistics(tip->GetAncestor(8), params, Consensus::DEPLOYMENT_TESTDUMMY, &signalling);
    EXPECT_EQ(s.elapsed, 1);
    EXPECT_EQ(s.count, 0);
    EXPECT_TRUE(s.possible);
    EXPECT_EQ(signalling, std::vector<bool>{false});
    s = VersionBitsCache::Statistics(tip->GetAncestor(10), params, Consensus::DEPLOYMENT_TESTDUMMY, &signalling);
    // Three misses exceed P - T = 2.
    EXPECT_EQ(s.elapsed, 3);
    EXPECT_FALSE(s.possible);
    s = VersionBitsCache::Statistics(tip->GetAncestor(15), params, Consensus::DEPLOYMENT_TESTDUMMY, &signalling);
    EXPECT_EQ(s.elapsed, 8);
    EXPECT_EQ(s.count, 5);
    EXPECT_EQ(signalling, (std::vector<bool>{false, false, false, true, true, true, true, true}));
    s = VersionBitsCache::Statistics(tip->GetAncestor(9), params, Consensus::DEPLOYMENT_TESTDUMMY, &signalling);
    EXPECT_TRUE(s.possible); // two misses: still reachable
    // Both the block and the output vector may be null. Period and threshold are filled in all the
    // same.
    s = VersionBitsCache::Statistics(nullptr, params, Consensus::DEPLOYMENT_TESTDUMMY, nullptr);
    EXPECT_EQ(s.period, 8);
    EXPECT_EQ(s.threshold, 6);
    EXPECT_EQ(s.elapsed, 0);
    EXPECT_EQ(s.count, 0);
    EXPECT_FALSE(s.possible);

    // Started at 8, missed in period 1, locked in at 24, active from 32 for many periods.
    VersionBitsCache cache;
    EXPECT_EQ(cache.State(tip, params, Consensus::DEPLOYMENT_TESTDUMMY), ACT);
    EXPECT_EQ(cache.StateSinceHeight(tip, params, Consensus::DEPLOYMENT_TESTDUMMY), 32);
    // Block 24 opens period 3. Period 1 had five signals, one short of six, so it took the eight
    // of period 2 to lock in.
    EXPECT_EQ(cache.StateSinceHeight(tip->GetAncestor(23), params, Consensus::DEPLOYMENT_TESTDUMMY), 24);
    // One block earlier the answer is for height 23, still inside the STARTED run that began at 8.
    EXPECT_EQ(cache.StateSinceHeight(tip->GetAncestor(22), params, Consensus::DEPLOYMENT_TESTDUMMY), 8);
    // The mask is the deployment's bit shifted into place whatever its state: bit 0 gives 1, and
    // bit 2 gives 4 although that deployment is never active.
    EXPECT_EQ(VersionBitsCache::Mask(params, Consensus::DEPLOYMENT_TESTDUMMY), 1u);
    EXPECT_EQ(VersionBitsCache::Mask(params, Consensus::DEPLOYMENT_TAPROOT), 4u);
}

TEST(VersionBitsRowsTest, ClearForgetsCachedStates)
{
    // States are cached by block: without Clear, another start time would still get the
    // old answers.
    VersionBitsRowsFixture f;
    VersionBitsBlockTree tree;
    CBlockIndex* tip = tree.Extend(nullptr, 40, [](int) { return 0x20000001; });
    VersionBitsCache cache;
    f.dep.nStartTime = 0;
    // All 40 blocks signal, so the states are STARTED from 8, LOCKED_IN from 16 and ACTIVE from
    // 24.
    EXPECT_EQ(cache.State(tip, f.Params(), Consensus::DEPLOYMENT_TESTDUMMY), ACT);
    // A start that none of these block times reaches, so computing the state afresh gives DEFINED.
    f.dep.nStartTime = Deployment::TIMEOUT_NONE - 1;
    EXPECT_EQ(cache.State(tip, f.Params(), Consensus::DEPLOYMENT_TESTDUMMY), ACT);
    cache.Clear();
    EXPECT_EQ(cache.State(tip, f.Params(), Consensus::DEPLOYMENT_TESTDUMMY), DEF);
}

TEST(VersionBitsRowsTest, RegtestVersionsAndTheOtherChains)
{
    VersionBitsBlockTree tree;
    CBlockIndex* tip = tree.Extend(nullptr, 144 * 3, [](int) { return 0x20000000; });
    // On these four chains no deployment is started or locked in at this tip, so the version is
    // the bare tag.
    for (const auto& params : {CChainParams::Main(), CChainParams::TestNet(), CChainParams::TestNet4(), CChainParams::SigNet(CChainParams::SigNetOptions{})}) {
        // One cache per chain, because the same blocks can have other states under other
        // parameters.
        VersionBitsCache cache;
        EXPECT_EQ(cache.ComputeBlockVersion(tip, params->GetConsensus()), 0x20000000);
    }
    const auto regtest = CChainParams::RegTest(CChainParams::RegTestOptions{});
    VersionBitsCache cache;
    // testdummy (bit 28) starts at period 1 and stays started without signals.
    EXPECT_EQ(cache.ComputeBlockVersion(tip->GetAncestor(142), regtest->GetConsensus()), 0x20000000);
    // Block 143 ends period 0, so this is the version for block 144. Bit 28 turns 0x20000000 into
    // 0x30000000.
    EXPECT_EQ(cache.ComputeBlockVersion(tip->GetAncestor(143), regtest->GetConsensus()), 0x30000000);
    EXPECT_EQ(cache.ComputeBlockVersion(tip, regtest->GetConsensus()), 0x30000000);
}

TEST(VersionBitsWarningTest, UnknownBitLocksInThenActivates)
{
    const auto regtest = CChainParams::RegTest(CChainParams::RegTestOptions{});
    const Consensus::Params& params = regtest->GetConsensus();
    VersionBitsCache versionbits;
    VersionBitsBlockTree tree;
    // Period 1: 108 of 144 blocks signal bit 3; periods 1 and 2 signal bit 28 throughout,
    // which this node sets itself while testdummy is started or locked in.
    CBlockIndex* tip = tree.Extend(nullptr, 144 * 5, [](int h) {
        int32_t v = 0x20000000;
        // 108 signals are exactly the regtest threshold, so bit 3 locks in with none to spare.
        if (h >= 144 && h < 144 + 108) v |= 1 << 3;
        if (h >= 144 && h < 3 * 144) v |= 1 << 28;
        return v;
    });
    auto state = [&](int bit, int height) {
        // Empty on each call, so the state is worked out from the blocks again. versionbits is
        // shared between the calls and holds the states of the node's own deployments.
        ThresholdStateCache cache;
        return WarningBitsConditionChecker(versionbits, bit).GetStateFor(tip->GetAncestor(height), params, cache);
    };
    // An unknown bit is STARTED from the first period boundary on, before any block has signalled
    // it.
    EXPECT_EQ(state(3, 143), STA);
    EXPECT_EQ(state(3, 287), LCK);
    EXPECT_EQ(state(3, 431), ACT);
    EXPECT_EQ(state(3, 719), ACT);
    // The node's own bit never counts: 288 signals, still only started.
    EXPECT_EQ(state(28, 431), STA);
    // Period 3 has no signals on bit 28 at all, so the count stays short and the state remains
    // STARTED.
    EXPECT_EQ(state(28, 575), STA);
    // Block 200 has both bits set. Bit 28 is also in the version this node would compute there, as
    // testdummy is started, so it is no surprise; bit 3 is not, so it counts.
    EXPECT_FALSE(WarningBitsConditionChecker(versionbits, 28).Condition(tip->GetAncestor(200), params));
    EXPECT_TRUE(WarningBitsConditionChecker(versionbits, 3).Condition(tip->GetAncestor(200), params));
    // testdummy itself locked in and activated meanwhile.
    EXPECT_EQ(versionbits.State(tip->GetAncestor(287), params, Consensus::DEPLOYMENT_TESTDUMMY), LCK);
    EXPECT_EQ(versionbits.State(tip->GetAncestor(431), params, Consensus::DEPLOYMENT_TESTDUMMY), ACT);
}
