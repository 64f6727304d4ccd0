#ifndef VORLENT_TEST_NODE_PROBE_FEE_ANSWERS_H
#define VORLENT_TEST_NODE_PROBE_FEE_ANSWERS_H

#include <policy/fees.h>
#include <primitives/transaction.h>
#include <validationinterface.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

// The estimator's events and answers as the models in tools/ write and read them: doubles in
// hexadecimal floating-point text, so that both sides compare exact values.
//
//   tx ID FEE VSIZE HEIGHT FLAGS      a pool addition (FLAGS: 1 limits bypassed, 2 package,
//                                     4 chain state not current, 8 pool parents)
//   rm ID                             a removal for a reason other than a block
//   blk HEIGHT N (ID FEE VSIZE ENTRY)*N   a connected block and what it confirmed
//   raw TARGET THRESHOLD HORIZON      estimateRawFee with its detail
//   smart TARGET CONSERVATIVE         estimateSmartFee with its detail
//   flush                             FlushUnconfirmed
namespace fee_answers {

/** A transaction the estimator tells apart by its id alone. */
inline CTransactionRef EventTx(uint32_t id)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint(Txid{}, id));
    mtx.vout.emplace_back(1, CScript());
    return MakeTransactionRef(mtx);
}

inline void AppendRange(std::string& out, const FeeBucketRange& r)
{
    char buf[256];
    std::snprintf(buf, sizeof(buf), " %a %a %a %a %a %a", r.startRange, r.endRange, r.withinTarget, r.totalConfirmed, r.inMempool,
                  r.leftMempool);
    out += buf;
}

inline void AppendResult(std::string& out, const EstimationResult& e)
{
    AppendRange(out, e.pass);
    AppendRange(out, e.fail);
    char buf[64];
    std::snprintf(buf, sizeof(buf), " %a %u", e.decay, e.scale);
    out += buf;
}

/** "raw RATE" and every field of the estimation. */
inline std::string Raw(const CBlockPolicyEstimator& est, int target, double threshold, int horizon)
{
    EstimationResult result;
    const CFeeRate rate = est.estimateRawFee(target, threshold, static_cast<FeeEstimateHorizon>(horizon), &result);
    std::string out{"raw " + std::to_string(rate.GetFeePerK())};
    AppendResult(out, result);
    return out;
}

/** "smart RATE REASON DESIRED RETURNED" and every field of the estimation. */
inline std::string Smart(const CBlockPolicyEstimator& est, int target, bool conservative)
{
    FeeCalculation calc;
    const CFeeRate rate = est.estimateSmartFee(target, &calc, conservative);
    std::string out{"smart " + std::to_string(rate.GetFeePerK()) + " " + std::to_string(static_cast<int>(calc.reason)) + " " +
                    std::to_string(calc.desiredTarget) + " " + std::to_string(calc.returnedTarget)};
    AppendResult(out, calc.estimation);
    return out;
}

inline void PrintRaw(const CBlockPolicyEstimator& est, int target, double threshold, int horizon)
{
    std::printf("%s\n", Raw(est, target, threshold, horizon).c_str());
}

inline void PrintSmart(const CBlockPolicyEstimator& est, int target, bool conservative)
{
    std::printf("%s\n", Smart(est, target, conservative).c_str());
}

/**
 * Applies one line of the event protocol, delivering it as the validation signals would;
 * an answer line gives its answer. False for a command that is none of these.
 */
inline bool Apply(CBlockPolicyEstimator& est, const std::string& line, std::string& answer)
{
    CValidationInterface& listener{est};
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "tx") {
        uint32_t id, flags;
        int64_t fee, vsize;
        unsigned int height;
        in >> id >> fee >> vsize >> height >> flags;
        const NewMempoolTransactionInfo info{EventTx(id), fee, vsize, height, (flags & 1) != 0, (flags & 2) != 0,
                                             (flags & 4) == 0, (flags & 8) == 0};
        listener.TransactionAddedToMempool(info, 0);
    } else if (cmd == "rm") {
        uint32_t id;
        in >> id;
        listener.TransactionRemovedFromMempool(EventTx(id), MemPoolRemovalReason::EXPIRY, 0);
    } else if (cmd == "blk") {
        unsigned int height;
        size_t n;
        in >> height >> n;
        std::vector<RemovedMempoolTransactionInfo> txs;
        for (size_t i = 0; i < n && in; i++) {
            uint32_t id;
            int64_t fee, vsize;
            unsigned int entry;
            in >> id >> fee >> vsize >> entry;
            txs.push_back({EventTx(id), fee, vsize, entry});
        }
        listener.MempoolTransactionsRemovedForBlock(txs, height);
    } else if (cmd == "raw") {
        int target, horizon;
        std::string threshold;
        in >> target >> threshold >> horizon;
        answer = Raw(est, target, std::strtod(threshold.c_str(), nullptr), horizon);
    } else if (cmd == "smart") {
        int target, conservative;
        in >> target >> conservative;
        answer = Smart(est, target, conservative != 0);
    } else if (cmd == "flush") {
        est.FlushUnconfirmed();
    } else {
        return false;
    }
    return true;
}

} // namespace fee_answers

#endif // VORLENT_TEST_NODE_PROBE_FEE_ANSWERS_H
