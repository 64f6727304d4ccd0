#ifndef VORLENT_COMMON_MESSAGES_H
#define VORLENT_COMMON_MESSAGES_H

#include <common/types.h>
#include <util/translation.h>

#include <string>
#include <utility>
#include <vector>

// The fee estimator owns the reasons; the texts only need their values.
enum class FeeReason;

/** How a fee is estimated, or in which unit a fee rate is given. The values are fixed. */
enum class FeeEstimateMode {
    UNSET = 0,        //!< no mode set
    ECONOMICAL = 1,   //!< shorter time horizon
    CONSERVATIVE = 2, //!< longer time horizon
    VKIV_KVB = 3,     //!< a rate in VKIV per 1,000 virtual bytes
    KEL_VB = 4,       //!< a rate in kel per virtual byte
};

namespace common {
/** The text of a fee reason; "Unknown" for a value without one. */
std::string StringForFeeReason(FeeReason reason);

/** The fee estimate modes a user may name, in display order. Built once, never changed. */
const std::vector<std::pair<std::string, FeeEstimateMode>>& FeeModeMap();
/** The mode names joined by the delimiter. */
std::string FeeModes(const std::string& delimiter);
/** Help text of the fee modes; default_info describes the mode used when none is set. */
std::string FeeModesDetail(std::string default_info);
std::string InvalidEstimateModeErrorMessage();
/** Case-insensitive (ASCII) lookup; fee_estimate_mode is untouched when nothing matches. */
bool FeeModeFromString(const std::string& mode_string, FeeEstimateMode& fee_estimate_mode);

bilingual_str PSVTErrorString(PSVTError err);
bilingual_str TransactionErrorString(node::TransactionError err);

bilingual_str ResolveErrMsg(const std::string& optname, const std::string& strBind);
bilingual_str InvalidPortErrMsg(const std::string& optname, const std::string& strPort);
bilingual_str AmountHighWarn(const std::string& optname);
bilingual_str AmountErrMsg(const std::string& optname, const std::string& strValue);
} // namespace common

#endif // VORLENT_COMMON_MESSAGES_H
