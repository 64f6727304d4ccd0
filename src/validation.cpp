#include <validation.h>

#include <chain.h>
#include <logging.h>
#include <util/string.h>
#include <util/time.h>

#include <cmath>

void LogTipUpdate(std::string_view prefix, std::string_view func_name, const CBlockIndex& tip, double progress,
                  size_t coins_cache_bytes, size_t coins_cache_count, const std::vector<bilingual_str>& warnings)
{
    std::string warning_suffix;
    if (!warnings.empty()) {
        warning_suffix = strprintf(" warning='%s'", util::Join(warnings, ", ", [](const bilingual_str& w) { return w.original; }));
    }
    LogMessage(VLLog::Level::Info,
               "%s%s: new best=%s height=%d version=0x%08x log2_work=%f tx=%lu date='%s' progress=%f cache=%.1fMiB(%utxo)%s\n",
               prefix, func_name, tip.GetBlockHash().ToString(), tip.nHeight, tip.nVersion,
               std::log(tip.nChainWork.getdouble()) / 0.6931471805599453, tip.m_chain_tx_count,
               FormatISO8601DateTime(tip.GetBlockTime()), progress, coins_cache_bytes * (1.0 / (1 << 20)),
               static_cast<unsigned int>(coins_cache_count), warning_suffix);
}

std::vector<UnknownRuleWarning> CheckUnknownRules(const CBlockIndex* tip, const Consensus::Params& params,
                                                  VersionBitsCache& versionbitscache,
                                                  std::array<ThresholdStateCache, VERSIONBITS_NUM_BITS>& warning_caches)
{
    std::vector<UnknownRuleWarning> out;
    for (int bit = 0; bit < VERSIONBITS_NUM_BITS; ++bit) {
        const WarningBitsConditionChecker checker(versionbitscache, bit);
        const ThresholdState state = checker.GetStateFor(tip, params, warning_caches[bit]);
        if (state == ThresholdState::ACTIVE || state == ThresholdState::LOCKED_IN) {
            out.push_back({bit, state, tfm::format(TranslatedText("Unknown new rules activated (versionbit %i)"), bit)});
        }
    }
    return out;
}
