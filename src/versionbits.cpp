/*
 * Works out, period by period, how far a soft-fork deployment has come by counting the blocks that
 * signal for it in their version field. The state belongs to whole periods and is fixed by the
 * last block of the period before, the decision block, which is also the cache key. The abstract
 * checker holds the state machine and asks its subclass for times, threshold and signal test.
 * VersionBitsCache runs it with one cache per deployment, under a mutex wherever a cache is
 * touched, and builds from the states the version for a new block.
 */
#include <versionbits.h>

#include <util/check.h>

#include <cassert>

// Walks back to a decision block with a known state, then replays the transitions forward, caching
// each one. Cached states also depend on params, which are not part of the key, so a cache must
// see the same params until it is cleared.
ThresholdState AbstractThresholdConditionChecker::GetStateFor(const CBlockIndex* pindexPrev, const Consensus::Params& params,
                                                              ThresholdStateCache& cache) const
{
    const int nPeriod = Period(params);
    const int nThreshold = Threshold(params);
    const int min_activation_height = MinActivationHeight(params);
    const int64_t nTimeStart = BeginTime(params);
    const int64_t nTimeTimeout = EndTime(params);

    // The two special start values are settled before any chain lookup, so they hold for a null
    // pindexPrev too and leave the cache untouched.
    if (nTimeStart == Consensus::VersionBitsDeployment::START_ALWAYS_ACTIVE) return ThresholdState::ACTIVE;
    if (nTimeStart == Consensus::VersionBitsDeployment::START_NEVER_ACTIVE) return ThresholdState::FAILED;

    // The decision block of the period that pindexPrev's successor belongs to.
    if (pindexPrev != nullptr) {
        // With a period of 10, height 23 gives 23 - (24 % 10) = 19, while 19 gives 19 - 0 and
        // stays. Within the first period the result is -1: no decision block exists.
        pindexPrev = pindexPrev->GetAncestor(pindexPrev->nHeight - ((pindexPrev->nHeight + 1) % nPeriod));
    }

    // Walk back to a known state, remembering the decision blocks still to compute.
    std::vector<const CBlockIndex*> vToCompute;
    while (cache.count(pindexPrev) == 0) {
        if (pindexPrev == nullptr) {
            cache[pindexPrev] = ThresholdState::DEFINED;
            break;
        }
        // Median time past never falls along a chain, so the walk can stop here instead of going
        // on to genesis.
        if (pindexPrev->GetMedianTimePast() < nTimeStart) {
            // No earlier period can have started.
            cache[pindexPrev] = ThresholdState::DEFINED;
            break;
        }
        vToCompute.push_back(pindexPrev);
        pindexPrev = pindexPrev->GetAncestor(pindexPrev->nHeight - nPeriod);
    }

    assert(cache.count(pindexPrev));
    ThresholdState state = cache[pindexPrev];

    // Forward, oldest first.
    while (!vToCompute.empty()) {
        // The state stays unless a case below changes it, and moves at most one step per period.
        ThresholdState stateNext = state;
        pindexPrev = vToCompute.back();
        vToCompute.pop_back();

        switch (state) {
        case ThresholdState::DEFINED:
            if (pindexPrev->GetMedianTimePast() >= nTimeStart) stateNext = ThresholdState::STARTED;
            break;
        case ThresholdState::STARTED: {
            // Counts the period that ends with the decision block. Pprev cannot run out: STARTED
            // needs an earlier decision block, so with a period of 10 the first count is at block
            // 19 and covers 10 to 19.
            const CBlockIndex* pindexCount = pindexPrev;
            int count = 0;
            for (int i = 0; i < nPeriod; i++) {
                if (Condition(pindexCount, params)) count++;
                pindexCount = pindexCount->pprev;
            }
            // Reaching the threshold locks in even in the period the timeout passes.
            if (count >= nThreshold) {
                stateNext = ThresholdState::LOCKED_IN;
            } else if (pindexPrev->GetMedianTimePast() >= nTimeTimeout) {
                stateNext = ThresholdState::FAILED;
            }
            break;
        }
        case ThresholdState::LOCKED_IN:
            // Compares the first height of the next period. With a period of 10 and a minimum of
            // 25, block 19 gives 20 and stays locked in; block 29 gives 30 and activates.
            if (pindexPrev->nHeight + 1 >= min_activation_height) stateNext = ThresholdState::ACTIVE;
            break;
        case ThresholdState::FAILED:
        case ThresholdState::ACTIVE:
            break;
        }
        cache[pindexPrev] = state = stateNext;
    }
    return state;
}

// Counts signals in the period containing pindex, up to and including it, whatever the
// deployment's state. For a null pindex only period and threshold are filled in, and
// signalling_blocks is left alone.
ThresholdStatistics AbstractThresholdConditionChecker::GetStateStatisticsFor(const CBlockIndex* pindex, const Consensus::Params& params,
                                                                            std::vector<bool>* signalling_blocks) const
{
    ThresholdStatistics stats;
    stats.period = Period(params);
    stats.threshold = Threshold(params);
    if (pindex == nullptr) return stats;

    // Height 23 with a period of 10 gives 4: blocks 20 to 23.
    int blocks_in_period = (pindex->nHeight % stats.period) + 1;
    if (signalling_blocks) signalling_blocks->assign(blocks_in_period, false);

    const CBlockIndex* current = pindex;
    do {
        ++stats.elapsed;
        // Decremented before use as an index, so pindex lands in the last slot and the period's
        // first block in slot 0.
        --blocks_in_period;
        if (Condition(current, params)) {
            ++stats.count;
            if (signalling_blocks) signalling_blocks->at(blocks_in_period) = true;
        }
        current = current->pprev;
    } while (blocks_in_period > 0);

    // Still reachable while the misses so far fit into those allowed. With period 10 and threshold
    // 8, two may miss: 4 elapsed with 2 signalling passes, with 1 it does not.
    stats.possible = (stats.period - stats.threshold) >= (stats.elapsed - stats.count);
    return stats;
}

int AbstractThresholdConditionChecker::GetStateSinceHeightFor(const CBlockIndex* pindexPrev, const Consensus::Params& params,
                                                             ThresholdStateCache& cache) const
{
    const int64_t start_time = BeginTime(params);
    if (start_time == Consensus::VersionBitsDeployment::START_ALWAYS_ACTIVE ||
        start_time == Consensus::VersionBitsDeployment::START_NEVER_ACTIVE) {
        return 0;
    }

    const ThresholdState initialState = GetStateFor(pindexPrev, params, cache);
    if (initialState == ThresholdState::DEFINED) return 0;

    const int nPeriod = Period(params);
    // A state other than defined has a decision block (a null pindexPrev is defined).
    pindexPrev = Assert(pindexPrev->GetAncestor(pindexPrev->nHeight - ((pindexPrev->nHeight + 1) % nPeriod)));

    const CBlockIndex* previousPeriodParent = pindexPrev->GetAncestor(pindexPrev->nHeight - nPeriod);
    // Steps back while the earlier period has the same state. If the periods decided by 39 and 29
    // are active and the one decided by 19 is locked in, it stops at 29 and returns 30.
    while (previousPeriodParent != nullptr && GetStateFor(previousPeriodParent, params, cache) == initialState) {
        pindexPrev = previousPeriodParent;
        previousPeriodParent = pindexPrev->GetAncestor(pindexPrev->nHeight - nPeriod);
    }
    return pindexPrev->nHeight + 1;
}

namespace {

/** A named deployment of the chain parameters. */
class VersionBitsConditionChecker : public AbstractThresholdConditionChecker
{
private:
    const Consensus::DeploymentPos m_id;

protected:
    int64_t BeginTime(const Consensus::Params& params) const override { return params.deployments[m_id].nStartTime; }
    int64_t EndTime(const Consensus::Params& params) const override { return params.deployments[m_id].nTimeout; }
    int MinActivationHeight(const Consensus::Params& params) const override { return params.deployments[m_id].min_activation_height; }
    int Period(const Consensus::Params& params) const override { return static_cast<int>(params.signal_period); }
    int Threshold(const Consensus::Params& params) const override { return static_cast<int>(params.activation_threshold); }

    bool Condition(const CBlockIndex* pindex, const Consensus::Params& params) const override
    {
        // The top bits must match first; otherwise a version number using another scheme could be
        // read as a signal.
        return (pindex->nVersion & VERSIONBITS_TOP_MASK) == VERSIONBITS_TOP_BITS &&
               (pindex->nVersion & static_cast<int32_t>(Mask(params))) != 0;
    }

public:
    explicit VersionBitsConditionChecker(Consensus::DeploymentPos id) : m_id{id} {}
    uint32_t Mask(const Consensus::Params& params) const { return uint32_t{1} << params.deployments[m_id].version_bit; }
};

} // namespace

ThresholdState VersionBitsCache::State(const CBlockIndex* pindexPrev, const Consensus::Params& params, Consensus::DeploymentPos pos)
{
    std::lock_guard<Mutex> lock{m_mutex};
    return VersionBitsConditionChecker(pos).GetStateFor(pindexPrev, params, m_caches[pos]);
}

// Takes no lock because the count reads no cache.
ThresholdStatistics VersionBitsCache::Statistics(const CBlockIndex* pindex, const Consensus::Params& params,
                                                 Consensus::DeploymentPos pos, std::vector<bool>* signalling_blocks)
{
    return VersionBitsConditionChecker(pos).GetStateStatisticsFor(pindex, params, signalling_blocks);
}

int VersionBitsCache::StateSinceHeight(const CBlockIndex* pindexPrev, const Consensus::Params& params, Consensus::DeploymentPos pos)
{
    std::lock_guard<Mutex> lock{m_mutex};
    return VersionBitsConditionChecker(pos).GetStateSinceHeightFor(pindexPrev, params, m_caches[pos]);
}

uint32_t VersionBitsCache::Mask(const Consensus::Params& params, Consensus::DeploymentPos pos)
{
    return VersionBitsConditionChecker(pos).Mask(params);
}

int32_t VersionBitsCache::ComputeBlockVersion(const CBlockIndex* pindexPrev, const Consensus::Params& params)
{
    std::lock_guard<Mutex> lock{m_mutex};
    int32_t nVersion = VERSIONBITS_TOP_BITS;
    for (int i = 0; i < static_cast<int>(Consensus::MAX_VERSION_BITS_DEPLOYMENTS); i++) {
        const Consensus::DeploymentPos pos = static_cast<Consensus::DeploymentPos>(i);
        // Calls the checker directly, since State would lock m_mutex again while it is held here.
        // Mask below takes no lock.
        const ThresholdState state = VersionBitsConditionChecker(pos).GetStateFor(pindexPrev, params, m_caches[pos]);
        if (state == ThresholdState::LOCKED_IN || state == ThresholdState::STARTED) {
            nVersion |= static_cast<int32_t>(Mask(params, pos));
        }
    }
    return nVersion;
}

// The keys are raw block index pointers, so the caches must be emptied before those objects go
// away.
void VersionBitsCache::Clear()
{
    std::lock_guard<Mutex> lock{m_mutex};
    for (auto& cache : m_caches) cache.clear();
}

// ComputeBlockVersion locks the cache's mutex, so this must not run with that mutex held. It comes
// last, after the cheap tests, and is given the parent because a block's version is chosen from
// the state after its parent.
bool WarningBitsConditionChecker::Condition(const CBlockIndex* pindex, const Consensus::Params& params) const
{
    // A bit this node sets itself is a known rule, not a warning.
    return pindex->nHeight >= params.warning_min_height &&
           (pindex->nVersion & VERSIONBITS_TOP_MASK) == VERSIONBITS_TOP_BITS &&
           ((pindex->nVersion >> m_bit) & 1) != 0 &&
           ((m_versionbitscache.ComputeBlockVersion(pindex->pprev, params) >> m_bit) & 1) == 0;
}
