#ifndef VORLENT_NODE_PSVT_H
#define VORLENT_NODE_PSVT_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <psvt.h>
#include <pubkey.h>
#include <uint256.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace node {

/** What one input of a PSVT still needs, and who acts on it next. */
struct PSVTInputAnalysis {
    bool has_utxo{false};
    bool is_final{false};
    PSVTRole next{PSVTRole::CREATOR};
    std::vector<CKeyID> missing_pubkeys;
    std::vector<CKeyID> missing_signatures;
    uint160 missing_redeemscript; //!< zero when none is missing
    uint256 missing_witnessscript; //!< zero when none is missing
};

/** Where a PSVT stands: per input, overall, and the fee and size once every spent output is known. */
struct PSVTAnalysis {
    std::optional<size_t> estimated_vsize;
    std::optional<CFeeRate> estimated_feerate;
    std::optional<CAmount> fee;
    std::vector<PSVTInputAnalysis> inputs;
    PSVTRole next{PSVTRole::CREATOR};
    std::string error;

    /** The invalid state: nothing but the message, role creator. */
    void MarkInvalid(const std::string& err_msg);
};

/** Analyses its own copy of psvt without keys; content problems end up in `error`, never thrown. */
PSVTAnalysis AnalyzePSVT(PartiallySignedTransaction psvt);

} // namespace node

#endif // VORLENT_NODE_PSVT_H
