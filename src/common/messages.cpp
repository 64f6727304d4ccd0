#include <common/messages.h>

#include <tinyformat.h>
#include <util/string.h>
#include <util/strencodings.h>

#include <cassert>
#include <map>

namespace common {

std::string StringForFeeReason(FeeReason reason)
{
    static const std::map<int, std::string> texts{
        {0, "None"},
        {1, "Half Target 60% Threshold"},
        {2, "Target 85% Threshold"},
        {3, "Double Target 95% Threshold"},
        {4, "Conservative Double Target longer horizon"},
        {5, "Mempool Min Fee"},
        {6, "PayTxFee set"},
        {7, "Fallback fee"},
        {8, "Minimum Required Fee"},
    };
    auto it = texts.find(static_cast<int>(reason));
    return it == texts.end() ? "Unknown" : it->second;
}

const std::vector<std::pair<std::string, FeeEstimateMode>>& FeeModeMap()
{
    static const std::vector<std::pair<std::string, FeeEstimateMode>> modes{
        {"unset", FeeEstimateMode::UNSET},
        {"economical", FeeEstimateMode::ECONOMICAL},
        {"conservative", FeeEstimateMode::CONSERVATIVE},
    };
    return modes;
}

std::string FeeModes(const std::string& delimiter)
{
    std::string out;
    for (const auto& [name, mode] : FeeModeMap()) {
        if (!out.empty()) out += delimiter;
        out += name;
    }
    return out;
}

static std::string FeeModeInfo(const std::pair<std::string, FeeEstimateMode>& mode, const std::string& default_info)
{
    switch (static_cast<int>(mode.second)) {
    case 0:
        return tfm::format("%s means no mode set (%s). \n", mode.first, default_info);
    case 1:
        return tfm::format("%s estimates use a shorter time horizon, making them more\n"
                           "responsive to short-term drops in the prevailing fee market. This mode\n"
                           "potentially returns a lower fee rate estimate.\n",
                           mode.first);
    case 2:
        return tfm::format("%s estimates use a longer time horizon, making them\n"
                           "less responsive to short-term drops in the prevailing fee market. This mode\n"
                           "potentially returns a higher fee rate estimate.\n",
                           mode.first);
    }
    assert(false);
}

std::string FeeModesDetail(std::string default_info)
{
    std::string info;
    for (const auto& mode : FeeModeMap()) info += FeeModeInfo(mode, default_info);
    return tfm::format("%s \n%s", FeeModes(", "), info);
}

std::string InvalidEstimateModeErrorMessage()
{
    return "Invalid estimate_mode parameter, must be one of: \"" + FeeModes("\", \"") + "\"";
}

bool FeeModeFromString(const std::string& mode_string, FeeEstimateMode& fee_estimate_mode)
{
    const std::string wanted = ToUpper(mode_string);
    for (const auto& [name, mode] : FeeModeMap()) {
        if (ToUpper(name) == wanted) {
            fee_estimate_mode = mode;
            return true;
        }
    }
    return false;
}

bilingual_str PSVTErrorString(PSVTError err)
{
    switch (err) {
    case PSVTError::MISSING_INPUTS: return UntranslatedText("Inputs missing or spent");
    case PSVTError::SIGHASH_MISMATCH: return UntranslatedText("Specified sighash value does not match value stored in PSVT");
    case PSVTError::EXTERNAL_SIGNER_NOT_FOUND: return UntranslatedText("External signer not found");
    case PSVTError::EXTERNAL_SIGNER_FAILED: return UntranslatedText("External signer failed to sign");
    case PSVTError::UNSUPPORTED: return UntranslatedText("Signer does not support PSVT");
    }
    assert(false);
}

bilingual_str TransactionErrorString(node::TransactionError err)
{
    using node::TransactionError;
    switch (err) {
    case TransactionError::OK: return UntranslatedText("No error");
    case TransactionError::MISSING_INPUTS: return UntranslatedText("Inputs missing or spent");
    case TransactionError::ALREADY_IN_UTXO_SET: return UntranslatedText("Transaction outputs already in utxo set");
    case TransactionError::MEMPOOL_REJECTED: return UntranslatedText("Transaction rejected by mempool");
    case TransactionError::MEMPOOL_ERROR: return UntranslatedText("Mempool internal error");
    case TransactionError::MAX_FEE_EXCEEDED: return UntranslatedText("Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
    case TransactionError::MAX_BURN_EXCEEDED: return UntranslatedText("Unspendable output exceeds maximum configured by user (maxburnamount)");
    case TransactionError::INVALID_PACKAGE: return UntranslatedText("Transaction rejected due to invalid package");
    }
    assert(false);
}

bilingual_str ResolveErrMsg(const std::string& optname, const std::string& strBind)
{
    return tfm::format(TranslatedText("Cannot resolve -%s address: '%s'"), optname, strBind);
}

bilingual_str InvalidPortErrMsg(const std::string& optname, const std::string& strPort)
{
    return tfm::format(TranslatedText("Invalid port specified in %s: '%s'"), optname, strPort);
}

bilingual_str AmountHighWarn(const std::string& optname)
{
    return tfm::format(TranslatedText("%s is set very high!"), optname);
}

bilingual_str AmountErrMsg(const std::string& optname, const std::string& strValue)
{
    return tfm::format(TranslatedText("Invalid amount for -%s=<amount>: '%s'"), optname, strValue);
}

} // namespace common
