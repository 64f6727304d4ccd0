/*
 * Answers two fee queries from the node's block policy estimator and adds both commands to the RPC
 * table. Both handlers first wait for queued validation events, then bound the confirmation target
 * by what the long horizon tracks, ask the estimator and write its answer as JSON. One reports a
 * single rate, raised to the mempool's current floors; the other reports the unadjusted result of
 * the horizons that cover the target, with the fee rate ranges behind it. Neither keeps state of
 * its own between calls. A rate of zero from the estimator means that it has no answer, and it
 * becomes an errors array in the result, not an RPC error.
 */
#include <rpc/fees.h>

#include <common/messages.h>
#include <core_io.h>
#include <node/context.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <txmempool.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <validationinterface.h>

#include <algorithm>
#include <cmath>
#include <string>

using node::NodeContext;

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;

// Shared by the help of both commands. The range is fixed text, while the handlers take the real
// upper bound from the estimator at call time, so a change to the tracked targets has to be
// repeated here.
const std::string CONF_TARGET_DOC{"Confirmation target in blocks (1 - 1008)"};

// The mode only selects the conservative flag passed to the estimator. The rate returned is then
// lifted to the mempool's minimums, so it can be higher than the estimate itself.
RPCHelpMan estimatesmartfee()
{
    return RPCHelpMan{"estimatesmartfee",
        "\nEstimates the approximate fee per kilobyte needed for a transaction to begin\n"
        "confirmation within conf_target blocks if possible and return the number of blocks\n"
        "for which the estimate is valid. Uses virtual transaction size as defined\n"
        "in VIP 141 (witness data is discounted).\n",
        {
            {"conf_target", Type::NUM, RPCArg::Optional::REQUIRED, CONF_TARGET_DOC},
            {"estimate_mode", Type::STR, RPCArg::Default{"economical"},
             "The fee estimate mode.\n" + common::FeeModesDetail(std::string("default mode will be used"))},
        },
        RPCResult{RType::OBJ, "", "",
            {
                {RType::NUM, "feerate", /*optional=*/true,
                 "estimate fee rate in " + CURRENCY_UNIT + "/kvB (only present if no errors were encountered)"},
                {RType::ARR, "errors", /*optional=*/true, "Errors encountered during processing (if there are any)",
                    {{RType::STR, "", "error"}}},
                {RType::NUM, "blocks",
                 "block number where estimate was found\n"
                 "The request target will be clamped between 2 and the highest target\n"
                 "fee estimation is able to return based on how long it has been running.\n"
                 "An error is returned if not enough transactions and blocks\n"
                 "have been observed to make an estimate for any number of blocks."},
            }},
        RPCExamples{HelpExampleCli("estimatesmartfee", "6") + HelpExampleRpc("estimatesmartfee", "6")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const CBlockPolicyEstimator& fee_estimator = EnsureAnyFeeEstimator(request.context);
            const NodeContext& node = EnsureAnyNodeContext(request.context);
            const CTxMemPool& mempool = EnsureMemPool(node);
            // Waits until the validation callbacks queued so far have run, so that the estimate
            // reflects blocks and transactions the node has already processed. The wait needs the
            // queue to make progress, so cs_main must not be held here. A null signals pointer
            // fails this call with an internal error and leaves the node running.
            CHECK_NONFATAL(mempool.m_opts.signals)->SyncWithValidationInterfaceQueue();

            // The long horizon reaches furthest, so its highest target is the limit for the
            // request.
            const unsigned int max_target{fee_estimator.HighestTargetTracked(FeeEstimateHorizon::Long)};
            const unsigned int conf_target{ParseConfirmTarget(request.params[0], max_target)};
            bool conservative{false};
            if (!request.params[1].isNull()) {
                FeeEstimateMode fee_mode;
                // fee_mode starts uninitialized and is read only after the parse succeeds; the
                // throw keeps the failed case from reaching the comparison below.
                if (!common::FeeModeFromString(request.params[1].get_str(), fee_mode)) {
                    throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, common::InvalidEstimateModeErrorMessage());
                }
                // A mode that parses to anything but CONSERVATIVE gives the same estimate as
                // leaving the argument out.
                conservative = fee_mode == FeeEstimateMode::CONSERVATIVE;
            }

            UniValue result(UniValue::VType::Object);
            UniValue errors(UniValue::VType::Array);
            FeeCalculation fee_calc;
            // The estimator may answer for another target than the one asked, for example 2 when 1
            // was requested; fee_calc carries back the one it used.
            CFeeRate fee_rate{fee_estimator.estimateSmartFee(int(conf_target), &fee_calc, conservative)};
            // The floors apply only inside this branch. Raising a zero rate to them would make a
            // missing estimate look like a real one.
            if (fee_rate != CFeeRate{0}) {
                const CFeeRate min_mempool_feerate{mempool.GetMinFee()};
                const CFeeRate min_relay_feerate{mempool.m_opts.min_relay_feerate};
                // Past confirmations can suggest a rate that the mempool would turn away now. With
                // an estimate of 1000 per kvB, a mempool minimum of 5000 and a relay minimum of
                // 1000, the result is 5000.
                fee_rate = std::max({fee_rate, min_mempool_feerate, min_relay_feerate});
                result.pushKV("feerate", ValueFromAmount(fee_rate.GetFeePerK()));
            } else {
                errors.push_back("Insufficient data or no feerate found");
                result.pushKV("errors", std::move(errors));
            }
            // Written with or without a rate, and taken from the estimator's answer, not from
            // conf_target.
            result.pushKV("blocks", fee_calc.returnedTarget);
            return result;
        }};
}

// Range bounds are rounded to whole numbers, so a start of -1 stays -1. The counts are decayed
// averages, not whole transactions, and keep two decimals.
UniValue BucketToJSON(const FeeBucketRange& bucket)
{
    // For example 12.3456 becomes 1234.56, rounds to 1235 and is returned as 12.35.
    const auto count = [](double value) { return std::round(value * 100.0) / 100.0; };
    UniValue o(UniValue::VType::Object);
    o.pushKV("startrange", std::round(bucket.startRange));
    o.pushKV("endrange", std::round(bucket.endRange));
    o.pushKV("withintarget", count(bucket.withinTarget));
    o.pushKV("totalconfirmed", count(bucket.totalConfirmed));
    o.pushKV("inmempool", count(bucket.inMempool));
    o.pushKV("leftmempool", count(bucket.leftMempool));
    return o;
}

// Unlike estimatesmartfee, this applies no mempool floor and picks no horizon for the caller: a
// target within reach of several horizons gets one object for each of them.
RPCHelpMan estimaterawfee()
{
    // Spelled out in the help only under the short horizon's pass; the other places show an
    // ellipsis. The keys have to match those BucketToJSON writes.
    const std::vector<RPCResult> bucket_keys{
        {RType::NUM, "startrange", "start of feerate range"},
        {RType::NUM, "endrange", "end of feerate range"},
        {RType::NUM, "withintarget", "number of txs over history horizon in the feerate range that were confirmed within target"},
        {RType::NUM, "totalconfirmed", "number of txs over history horizon in the feerate range that were confirmed at any point"},
        {RType::NUM, "inmempool", "current number of txs in mempool in the feerate range unconfirmed for at least target blocks"},
        {RType::NUM, "leftmempool", "number of txs over history horizon in the feerate range that left mempool unconfirmed after target"},
    };
    return RPCHelpMan{"estimaterawfee",
        "\nWARNING: This interface is unstable and may disappear or change!\n"
        "\nWARNING: This is an advanced API call that is tightly coupled to the specific\n"
        "implementation of fee estimation. The parameters it can be called with\n"
        "and the results it returns will change if the internal implementation changes.\n"
        "\nEstimates the approximate fee per kilobyte needed for a transaction to begin\n"
        "confirmation within conf_target blocks if possible. Uses virtual transaction size as\n"
        "defined in VIP 141 (witness data is discounted).\n",
        {
            {"conf_target", Type::NUM, RPCArg::Optional::REQUIRED, CONF_TARGET_DOC},
            {"threshold", Type::NUM, RPCArg::Default{0.95},
             "The proportion of transactions in a given feerate range that must have been\n"
             "confirmed within conf_target in order to consider those feerates as high enough and proceed to check\n"
             "lower buckets."},
        },
        RPCResult{RType::OBJ, "", "Results are returned for any horizon which tracks blocks up to the confirmation target",
            {
                {RType::OBJ, "short", /*optional=*/true, "estimate for short time horizon",
                    {
                        {RType::NUM, "feerate", /*optional=*/true, "estimate fee rate in " + CURRENCY_UNIT + "/kvB"},
                        {RType::NUM, "decay", "exponential decay (per block) for historical moving average of confirmation data"},
                        {RType::NUM, "scale", "The resolution of confirmation targets at this time horizon"},
                        {RType::OBJ, "pass", /*optional=*/true, "information about the lowest range of feerates to succeed in meeting the threshold",
                            bucket_keys},
                        {RType::OBJ, "fail", /*optional=*/true, "information about the highest range of feerates to fail to meet the threshold",
                            {{RType::ELLIPSIS, "", ""}}},
                        {RType::ARR, "errors", /*optional=*/true, "Errors encountered during processing (if there are any)",
                            {{RType::STR, "error", ""}}},
                    }},
                {RType::OBJ, "medium", /*optional=*/true, "estimate for medium time horizon", {{RType::ELLIPSIS, "", ""}}},
                {RType::OBJ, "long", /*optional=*/true, "estimate for long time horizon", {{RType::ELLIPSIS, "", ""}}},
            }},
        RPCExamples{HelpExampleCli("estimaterawfee", "6 0.9")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const CBlockPolicyEstimator& fee_estimator = EnsureAnyFeeEstimator(request.context);
            const NodeContext& node = EnsureAnyNodeContext(request.context);
            CHECK_NONFATAL(node.validation_signals)->SyncWithValidationInterfaceQueue();

            const unsigned int max_target{fee_estimator.HighestTargetTracked(FeeEstimateHorizon::Long)};
            const unsigned int conf_target{ParseConfirmTarget(request.params[0], max_target)};
            double threshold{0.95};
            if (!request.params[1].isNull()) threshold = request.params[1].get_real();
            // Both ends are accepted, so 0 and 1 are valid thresholds.
            if (threshold < 0 || threshold > 1) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid threshold");

            UniValue result(UniValue::VType::Object);
            for (const FeeEstimateHorizon horizon : {FeeEstimateHorizon::Short, FeeEstimateHorizon::Medium, FeeEstimateHorizon::Long}) {
                // A horizon that does not reach the target is left out of the result without an
                // error. If short tracked up to 12 blocks, a target of 20 would return only the
                // longer horizons that reach it.
                if (conf_target > fee_estimator.HighestTargetTracked(horizon)) continue;
                // Declared inside the loop so that no horizon reports ranges left over from the
                // one before.
                EstimationResult buckets;
                const CFeeRate fee_rate{fee_estimator.estimateRawFee(int(conf_target), threshold, horizon, &buckets)};
                UniValue horizon_result(UniValue::VType::Object);
                if (fee_rate != CFeeRate{0}) {
                    horizon_result.pushKV("feerate", ValueFromAmount(fee_rate.GetFeePerK()));
                    horizon_result.pushKV("decay", buckets.decay);
                    horizon_result.pushKV("scale", int64_t{buckets.scale});
                    horizon_result.pushKV("pass", BucketToJSON(buckets.pass));
                    // A start of -1 means no range failed.
                    if (buckets.fail.startRange != -1) horizon_result.pushKV("fail", BucketToJSON(buckets.fail));
                } else {
                    horizon_result.pushKV("decay", buckets.decay);
                    horizon_result.pushKV("scale", int64_t{buckets.scale});
                    // No range met the threshold, so there is no pass here, and fail is written
                    // without the test for -1 used above.
                    horizon_result.pushKV("fail", BucketToJSON(buckets.fail));
                    UniValue errors(UniValue::VType::Array);
                    errors.push_back("Insufficient data or no feerate found which meets threshold");
                    horizon_result.pushKV("errors", std::move(errors));
                }
                // The names returned for the horizons are the result's keys and must agree with
                // short, medium and long in the help.
                result.pushKV(StringForFeeEstimateHorizon(horizon), std::move(horizon_result));
            }
            return result;
        }};
}

} // namespace

// Entries hold only a category and a function; the name used for the table comes from the help
// object that the function builds, so renaming a command is done there.
void RegisterFeeRPCCommands(CRPCTable& t)
{
    // Static because the table is given the address of each entry, which has to stay valid after
    // this function returns. The hidden category keeps estimaterawfee out of the general help
    // listing, though it can still be called.
    static const CRPCCommand commands[]{
        {"util", &estimatesmartfee},
        {"hidden", &estimaterawfee},
    };
    for (const CRPCCommand& c : commands) t.appendCommand(c.name, &c);
}
