#ifndef VORLENT_CONSENSUS_PARAMS_H
#define VORLENT_CONSENSUS_PARAMS_H

#include <uint256.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace Consensus {

/** Rules whose activation height is fixed in the parameters. Valid values are at most the last. */
enum BuriedDeployment : int16_t {
    DEPLOYMENT_HEIGHTINCB = std::numeric_limits<int16_t>::min(),
    DEPLOYMENT_CLTV,
    DEPLOYMENT_DERSIG,
    DEPLOYMENT_CSV,
    DEPLOYMENT_SEGWIT,
};
constexpr bool ValidDeployment(BuriedDeployment dep) { return dep <= DEPLOYMENT_SEGWIT; }

/** The version-bits deployments, indexes into Params::deployments. */
enum DeploymentPos : uint16_t {
    DEPLOYMENT_TESTDUMMY,
    DEPLOYMENT_TAPROOT,
    MAX_VERSION_BITS_DEPLOYMENTS
};
constexpr bool ValidDeployment(DeploymentPos dep) { return dep < MAX_VERSION_BITS_DEPLOYMENTS; }

/** One version-bits deployment. */
struct VersionBitsDeployment {
    /** Bit of the block version that signals it. */
    int version_bit{28};
    /** Median time past from which signalling counts. */
    int64_t nStartTime{START_NEVER_ACTIVE};
    /** Median time past after which a deployment that has not locked in fails. */
    int64_t nTimeout{TIMEOUT_NONE};
    /** Lowest height at which a locked-in deployment becomes active. */
    int min_activation_height{0};

    /** nTimeout meaning never. */
    static constexpr int64_t TIMEOUT_NONE = std::numeric_limits<int64_t>::max();
    /** nStartTime meaning active from genesis. */
    static constexpr int64_t START_ALWAYS_ACTIVE = -1;
    /** nStartTime meaning never active; reported as failed. */
    static constexpr int64_t START_NEVER_ACTIVE = -2;
};

/** The consensus rules of one chain. */
struct Params {
    uint256 hashGenesisBlock;
    int subsidy_halving_interval;
    /** Blocks whose base script flags are replaced by the given value. */
    std::map<uint256, uint32_t> script_flag_overrides;
    /** Height from which the block height must be in the coinbase. */
    int vip34_height;
    uint256 vip34_hash;
    /** Height from which CHECKLOCKTIMEVERIFY applies. */
    int vip65_height;
    /** Height from which strict DER signatures apply. */
    int vip66_height;
    /** Height from which relative lock times and CHECKSEQUENCEVERIFY apply. */
    int csv_height;
    /** Height from which the segregated-witness rules apply. */
    int segwit_height;
    /** Lowest height at which an unknown version bit counts towards the warning. */
    int warning_min_height;
    /** Blocks of a signalling period that must signal to lock a deployment in. */
    uint32_t activation_threshold;
    uint32_t signal_period;
    std::array<VersionBitsDeployment, MAX_VERSION_BITS_DEPLOYMENTS> deployments;
    /** The easiest allowed target, read as a number with UintToArith256. */
    uint256 max_target;
    /** A block more than two spacings after its parent may use the easiest target. */
    bool allow_min_difficulty;
    /** Retargets start from the period's first block; boundary blocks may not go back in time. */
    bool vip94_rules;
    bool no_retargeting;
    int64_t target_spacing;
    int64_t target_timespan;
    /** Blocks per retarget period. */
    int64_t difficulty_adjustment_interval() const { return target_timespan / target_spacing; }
    /** Default of -minimumchainwork. */
    uint256 minimum_chain_work;
    /** Default of -assumevalid; zero means none. */
    uint256 assume_valid_default;
    /** Blocks carry a solution of signet_challenge. */
    bool is_signet{false};
    std::vector<uint8_t> signet_challenge;

    int DeploymentHeight(BuriedDeployment dep) const
    {
        switch (dep) {
        case DEPLOYMENT_HEIGHTINCB: return vip34_height;
        case DEPLOYMENT_CLTV: return vip65_height;
        case DEPLOYMENT_DERSIG: return vip66_height;
        case DEPLOYMENT_CSV: return csv_height;
        case DEPLOYMENT_SEGWIT: return segwit_height;
        }
        return std::numeric_limits<int>::max();
    }
};

} // namespace Consensus

#endif // VORLENT_CONSENSUS_PARAMS_H
