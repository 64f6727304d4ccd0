#ifndef VORLENT_TEST_NODE_PROBE_FEE_ANSWERS_H
#define VORLENT_TEST_NODE_PROBE_FEE_ANSWERS_H

#include <policy/fees.h>

#include <cstdio>

// The estimator's answers as the models in tools/ read them: doubles in hexadecimal
// floating-point text, so that both sides compare exact values.
namespace fee_answers {

inline void PrintRange(const FeeBucketRange& r)
{
    std::printf(" %a %a %a %a %a %a", r.startRange, r.endRange, r.withinTarget, r.totalConfirmed, r.inMempool, r.leftMempool);
}

inline void PrintResult(const EstimationResult& e)
{
    PrintRange(e.pass);
    PrintRange(e.fail);
    std::printf(" %a %u", e.decay, e.scale);
}

/** "raw RATE" and every field of the estimation. */
inline void PrintRaw(const CBlockPolicyEstimator& est, int target, double threshold, int horizon)
{
    EstimationResult result;
    const CFeeRate rate = est.estimateRawFee(target, threshold, static_cast<FeeEstimateHorizon>(horizon), &result);
    std::printf("raw %lld", static_cast<long long>(rate.GetFeePerK()));
    PrintResult(result);
    std::printf("\n");
}

/** "smart RATE REASON DESIRED RETURNED" and every field of the estimation. */
inline void PrintSmart(const CBlockPolicyEstimator& est, int target, bool conservative)
{
    FeeCalculation calc;
    const CFeeRate rate = est.estimateSmartFee(target, &calc, conservative);
    std::printf("smart %lld %d %d %d", static_cast<long long>(rate.GetFeePerK()), static_cast<int>(calc.reason),
                calc.desiredTarget, calc.returnedTarget);
    PrintResult(calc.estimation);
    std::printf("\n");
}

} // namespace fee_answers

#endif // VORLENT_TEST_NODE_PROBE_FEE_ANSWERS_H
