#ifndef VORLENT_VERSIONBITS_H
#define VORLENT_VERSIONBITS_H

#include <chain.h>
#include <consensus/params.h>
#include <sync.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

/** Tag of a signalling version: the three highest bits 001. */
static constexpr int32_t VERSIONBITS_TOP_BITS = 0x20000000UL;
static constexpr int32_t VERSIONBITS_TOP_MASK = static_cast<int32_t>(0xE0000000UL);
/** Signalling bits 0 to 28 below the tag. */
static constexpr int VERSIONBITS_NUM_BITS = 29;

/** States of a deployment, one per period; active and failed are terminal. */
enum class ThresholdState {
    DEFINED,
    STARTED,
    LOCKED_IN,
    ACTIVE,
    FAILED,
};

/** State of the period after each decision block (the last block of the period before;
 *  null for period 0). Filled as periods are evaluated, on every branch; never pruned. */
typedef std::map<const CBlockIndex*, ThresholdState> ThresholdStateCache;

/** Signalling in the period of one block, up to and including it. */
struct ThresholdStatistics {
    int period{0};
    int threshold{0};
    int elapsed{0};
    int count{0};
    bool possible{false};
};

/**
 * The deployment state machine, written once over its parameters. Checkers are
 * short-lived values made for one query; the caller owns the cache and its locking.
 */
class AbstractThresholdConditionChecker
{
protected:
    virtual bool Condition(const CBlockIndex* pindex, const Consensus::Params& params) const = 0;
    virtual int64_t BeginTime(const Consensus::Params& params) const = 0;
    virtual int64_t EndTime(const Consensus::Params& params) const = 0;
    virtual int MinActivationHeight(const Consensus::Params& params) const = 0;
    virtual int Period(const Consensus::Params& params) const = 0;
    virtual int Threshold(const Consensus::Params& params) const = 0;

public:
    /** State of the block after pindexPrev (null: of the first block). */
    ThresholdState GetStateFor(const CBlockIndex* pindexPrev, const Consensus::Params& params, ThresholdStateCache& cache) const;
    /** Signalling of pindex's period up to pindex; with a vector, one entry per block of the
     *  period so far (entry 0 its first block), true where the block signals. */
    ThresholdStatistics GetStateStatisticsFor(const CBlockIndex* pindex, const Consensus::Params& params,
                                              std::vector<bool>* signalling_blocks = nullptr) const;
    /** First height from which the state of the block after pindexPrev has held unbroken. */
    int GetStateSinceHeightFor(const CBlockIndex* pindexPrev, const Consensus::Params& params, ThresholdStateCache& cache) const;
};

/** The state caches of the named deployments, and the block version built from them.
 *  Thread-safe: one mutex guards the caches; Statistics and Mask take no lock. */
class VersionBitsCache
{
private:
    Mutex m_mutex;
    std::array<ThresholdStateCache, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> m_caches GUARDED_BY(m_mutex);

public:
    ThresholdState State(const CBlockIndex* pindexPrev, const Consensus::Params& params, Consensus::DeploymentPos pos);
    static ThresholdStatistics Statistics(const CBlockIndex* pindex, const Consensus::Params& params,
                                          Consensus::DeploymentPos pos, std::vector<bool>* signalling_blocks = nullptr);
    int StateSinceHeight(const CBlockIndex* pindexPrev, const Consensus::Params& params, Consensus::DeploymentPos pos);
    static uint32_t Mask(const Consensus::Params& params, Consensus::DeploymentPos pos);
    /** Version of a new block on top of pindexPrev: the tag with the bit of every
     *  deployment that is started or locked in. */
    int32_t ComputeBlockVersion(const CBlockIndex* pindexPrev, const Consensus::Params& params);
    void Clear();
};

/**
 * Signalling of a version bit that this node does not set itself, for the warning about
 * unknown rule changes. Reads only the version-bits cache (for the node's own versions)
 * and the parameters.
 */
class WarningBitsConditionChecker : public AbstractThresholdConditionChecker
{
private:
    VersionBitsCache& m_versionbitscache;
    int m_bit;

public:
    WarningBitsConditionChecker(VersionBitsCache& versionbitscache, int bit) : m_versionbitscache{versionbitscache}, m_bit{bit} {}

    bool Condition(const CBlockIndex* pindex, const Consensus::Params& params) const override;
    int64_t BeginTime(const Consensus::Params& params) const override { return 0; }
    int64_t EndTime(const Consensus::Params& params) const override { return std::numeric_limits<int64_t>::max(); }
    int MinActivationHeight(const Consensus::Params& params) const override { return 0; }
    int Period(const Consensus::Params& params) const override { return static_cast<int>(params.signal_period); }
    int Threshold(const Consensus::Params& params) const override { return static_cast<int>(params.activation_threshold); }
};

#endif // VORLENT_VERSIONBITS_H
