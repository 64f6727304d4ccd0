#include <pow.h>

#include <arith_uint256.h>
#include <chain.h>
#include <primitives/block.h>
#include <uint256.h>
#include <util/check.h>

unsigned int GetNextWorkRequired(const CBlockIndex* pindexLast, const CBlockHeader* pblock, const Consensus::Params& params)
{
    Assert(pindexLast != nullptr);
    unsigned int nProofOfWorkLimit = UintToArith256(params.max_target).GetCompact();

    // Only change once per difficulty adjustment interval
    if ((pindexLast->nHeight + 1) % params.difficulty_adjustment_interval() != 0) {
        if (params.allow_min_difficulty) {
            // A block more than two spacings after its parent may use the easiest target.
            if (pblock->GetBlockTime() > pindexLast->GetBlockTime() + params.target_spacing * 2) return nProofOfWorkLimit;
            // Otherwise the target of the last block that did not use that exception.
            const CBlockIndex* pindex = pindexLast;
            while (pindex->pprev && pindex->nHeight % params.difficulty_adjustment_interval() != 0 && pindex->nBits == nProofOfWorkLimit) {
                pindex = pindex->pprev;
            }
            return pindex->nBits;
        }
        return pindexLast->nBits;
    }

    // The period spans interval - 1 block intervals, from its first block to its last.
    int nHeightFirst = pindexLast->nHeight - (params.difficulty_adjustment_interval() - 1);
    Assert(nHeightFirst >= 0);
    const CBlockIndex* pindexFirst = pindexLast->GetAncestor(nHeightFirst);
    Assert(pindexFirst);

    return CalculateNextWorkRequired(pindexLast, pindexFirst->GetBlockTime(), params);
}

unsigned int CalculateNextWorkRequired(const CBlockIndex* pindexLast, int64_t nFirstBlockTime, const Consensus::Params& params)
{
    if (params.no_retargeting) return pindexLast->nBits;

    // Limit adjustment step
    int64_t nActualTimespan = pindexLast->GetBlockTime() - nFirstBlockTime;
    if (nActualTimespan < params.target_timespan / 4) nActualTimespan = params.target_timespan / 4;
    if (nActualTimespan > params.target_timespan * 4) nActualTimespan = params.target_timespan * 4;

    // Retarget
    const arith_uint256 bnPowLimit = UintToArith256(params.max_target);
    arith_uint256 bnNew;

    if (params.vip94_rules) {
        // Scale the first block's target: a period's last block may have used the easiest one.
        const CBlockIndex* pindexFirst = pindexLast->GetAncestor(pindexLast->nHeight - (params.difficulty_adjustment_interval() - 1));
        bnNew.SetCompact(Assert(pindexFirst)->nBits);
    } else {
        bnNew.SetCompact(pindexLast->nBits);
    }

    bnNew *= nActualTimespan;
    bnNew /= params.target_timespan;

    if (bnNew > bnPowLimit) bnNew = bnPowLimit;

    return bnNew.GetCompact();
}

namespace {
/** The target a retarget over `timespan` gives from `old_nbits`, capped at the limit, after its
 *  round trip through the compact form (as the header stores it). */
arith_uint256 RetargetBound(const Consensus::Params& params, uint32_t old_nbits, int64_t timespan)
{
    const arith_uint256 pow_limit = UintToArith256(params.max_target);
    arith_uint256 target;
    target.SetCompact(old_nbits);
    target *= timespan;
    target /= params.target_timespan;
    if (target > pow_limit) target = pow_limit;

    arith_uint256 compact_target;
    compact_target.SetCompact(target.GetCompact());
    return compact_target;
}
} // namespace

bool PermittedDifficultyTransition(const Consensus::Params& params, int64_t height, uint32_t old_nbits, uint32_t new_nbits)
{
    if (params.allow_min_difficulty) return true;

    if (height % params.difficulty_adjustment_interval() == 0) {
        arith_uint256 observed_new_target;
        observed_new_target.SetCompact(new_nbits);
        // The largest and the smallest target the rules allow after this retarget.
        if (RetargetBound(params, old_nbits, params.target_timespan * 4) < observed_new_target) return false;
        if (RetargetBound(params, old_nbits, params.target_timespan / 4) > observed_new_target) return false;
    } else if (old_nbits != new_nbits) {
        return false;
    }
    return true;
}

bool CheckProofOfWork(uint256 hash, unsigned int nBits, const Consensus::Params& params)
{
    bool fNegative;
    bool fOverflow;
    arith_uint256 bnTarget;

    bnTarget.SetCompact(nBits, &fNegative, &fOverflow);

    // Check range
    if (fNegative || bnTarget == 0 || fOverflow || bnTarget > UintToArith256(params.max_target)) return false;

    // Check proof of work matches claimed amount
    if (UintToArith256(hash) > bnTarget) return false;

    return true;
}
