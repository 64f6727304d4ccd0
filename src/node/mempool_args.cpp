#include <node/mempool_args.h>

#include <common/args.h>
#include <common/messages.h>
#include <consensus/amount.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <tinyformat.h>
#include <util/chaintype.h>
#include <util/moneystr.h>
#include <util/overflow.h>
#include <util/translation.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace {
/** The fee rate of an amount option that is set, nothing when it is not, or the error. */
util::Result<std::optional<CFeeRate>> FeeRateArg(const ArgsManager& args, const std::string& name)
{
    if (!args.IsArgSet("-" + name)) return std::optional<CFeeRate>{};
    const std::string text{args.GetArg("-" + name, "")};
    const std::optional<CAmount> amount{ParseMoney(text)};
    if (!amount) return util::Error{common::AmountErrMsg(name, text)};
    return std::optional<CFeeRate>{CFeeRate{*amount}};
}

/** value * factor, held to the range of int64_t. */
int64_t Scaled(int64_t value, int64_t factor) { return SaturatingMul<int64_t>(value, factor); }
} // namespace

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, const CChainParams& chainparams, kernel::MemPoolOptions& opts)
{
    opts.check_ratio = SaturatingCast<int>(args.GetIntArg("-checkmempool", opts.check_ratio));

    if (const auto mb = args.GetIntArg("-maxmempool")) opts.max_size_bytes = Scaled(*mb, 1'000'000);
    if (const auto hours = args.GetIntArg("-mempoolexpiry")) opts.expiry = std::chrono::seconds{Scaled(*hours, 60 * 60)};

    auto incremental{FeeRateArg(args, "incrementalrelayfee")};
    if (!incremental) return util::Error{ResultErrorString(incremental)};
    if (*incremental) opts.incremental_relay_feerate = **incremental;

    auto min_relay{FeeRateArg(args, "minrelaytxfee")};
    if (!min_relay) return util::Error{ResultErrorString(min_relay)};
    if (*min_relay) {
        opts.min_relay_feerate = **min_relay;
    } else if (opts.incremental_relay_feerate > opts.min_relay_feerate) {
        // Relaying below the increment would let a replacement pay less than it frees.
        opts.min_relay_feerate = opts.incremental_relay_feerate;
        LogMessage(VLLog::Level::Info, "Increasing minrelaytxfee to %s to match incrementalrelayfee\n",
                   opts.min_relay_feerate.ToString());
    }

    auto dust{FeeRateArg(args, "dustrelayfee")};
    if (!dust) return util::Error{ResultErrorString(dust)};
    if (*dust) opts.dust_relay_feerate = **dust;

    opts.permit_bare_multisig = args.GetBoolArg("-permitbaremultisig", DEFAULT_PERMIT_BAREMULTISIG);

    if (args.GetBoolArg("-datacarrier", DEFAULT_ACCEPT_DATACARRIER)) {
        opts.max_datacarrier_bytes = SaturatingCast<unsigned>(args.GetIntArg("-datacarriersize", MAX_OP_RETURN_RELAY));
    } else {
        opts.max_datacarrier_bytes = std::nullopt;
    }

    opts.require_standard = !args.GetBoolArg("-acceptnonstdtxn", DEFAULT_ACCEPT_NON_STD_TXN);
    if (chainparams.GetChainType() == ChainType::MAIN && !opts.require_standard) {
        return util::Error{Untranslated(strprintf("acceptnonstdtxn is not currently supported for %s chain",
                                                  chainparams.GetChainTypeString()))};
    }

    opts.full_rbf = args.GetBoolArg("-mempoolfullrbf", opts.full_rbf);
    if (!opts.full_rbf) {
        LogMessage(VLLog::Level::Warning, "Warning: mempoolfullrbf=0 set but deprecated and will be removed in a future release\n");
    }

    opts.persist_v1_dat = args.GetBoolArg("-persistmempoolv1", opts.persist_v1_dat);

    opts.limits.ancestor_count = args.GetIntArg("-limitancestorcount", opts.limits.ancestor_count);
    if (const auto kvb = args.GetIntArg("-limitancestorsize")) opts.limits.ancestor_size_vbytes = Scaled(*kvb, 1'000);
    opts.limits.descendant_count = args.GetIntArg("-limitdescendantcount", opts.limits.descendant_count);
    if (const auto kvb = args.GetIntArg("-limitdescendantsize")) opts.limits.descendant_size_vbytes = Scaled(*kvb, 1'000);
    return {};
}
