/*
 * Works out how far a PSVT has come and, if every spent output is known, its fee and an estimate
 * of its final size. A first pass over the inputs checks amounts, tries to complete each input
 * without keys and records what is missing. The least advanced input then sets the overall role. A
 * second pass fills unfinished inputs with placeholder signatures, and the resulting transaction
 * is measured. Content errors go through MarkInvalid, which discards partial results.
 */
#include <node/psvt.h>

#include <coins.h>
#include <consensus/tx_verify.h>
#include <policy/policy.h>
#include <primitives/coin.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <tinyformat.h>
#include <validation.h>

#include <algorithm>

namespace node {

void PSVTAnalysis::MarkInvalid(const std::string& err_msg)
{
    estimated_vsize = std::nullopt;
    estimated_feerate = std::nullopt;
    fee = std::nullopt;
    // Ends the life of references into inputs, such as the one AnalyzePSVT's loop holds, so code
    // inside that loop has to return at once.
    inputs.clear();
    next = PSVTRole::CREATOR;
    error = err_msg;
}

PSVTAnalysis AnalyzePSVT(PartiallySignedTransaction psvtx)
{
    PSVTAnalysis result;
    const size_t n_inputs{psvtx.tx->vin.size()};
    result.inputs.resize(n_inputs);
    // Inputs that are final after the first pass: the size estimate takes their scripts as they are.
    std::vector<bool> final_now(n_inputs, false);

    const PrecomputedTransactionData txdata{PrecomputePSVTData(psvtx)};
    bool calc_fee{true};
    CAmount in_amount{0};
    for (unsigned int i = 0; i < n_inputs; ++i) {
        PSVTInput& input{psvtx.inputs[i]};
        PSVTInputAnalysis& input_analysis{result.inputs[i]};
        input_analysis.next = PSVTRole::EXTRACTOR;

        CTxOut utxo;
        if (psvtx.GetInputUTXO(utxo, i)) {
            // The value is checked before it is added, so the sum is of two in-range amounts and
            // cannot overflow.
            if (!MoneyRange(utxo.nValue) || !MoneyRange(in_amount + utxo.nValue)) {
                result.MarkInvalid(strprintf("PSVT is not valid. Input %u has invalid value", i));
                return result;
            }
            in_amount += utxo.nValue;
            input_analysis.has_utxo = true;
        } else {
            // An attached previous transaction without the named output is an error, such as index
            // 2 with only two outputs; with none attached, the input is just left to the updater.
            if (input.non_witness_utxo && psvtx.tx->vin[i].prevout.n >= input.non_witness_utxo->vout.size()) {
                result.MarkInvalid(strprintf("PSVT is not valid. Input %u specifies invalid prevout", i));
                return result;
            }
            input_analysis.has_utxo = false;
            input_analysis.is_final = false;
            input_analysis.next = PSVTRole::UPDATER;
            calc_fee = false;
        }
        if (!utxo.IsNull() && utxo.scriptPubKey.IsUnspendable()) {
            result.MarkInvalid(strprintf("PSVT is not valid. Input %u spends unspendable output", i));
            return result;
        }

        if (PSVTInputSignedAndVerified(psvtx, i, &txdata)) {
            if (input_analysis.has_utxo) input_analysis.is_final = true;
            final_now[i] = true;
            continue;
        }
        input_analysis.is_final = false;
        SignatureData outdata;
        // Without keys this succeeds only if the signatures and scripts already in the PSVT are
        // enough, so only finalizing remains.
        if (SignPSVTInput(DUMMY_SIGNING_PROVIDER, psvtx, i, &txdata, SIGHASH_ALL, &outdata, /*finalize=*/true)) {
            input_analysis.next = PSVTRole::FINALIZER;
            final_now[i] = true;
            continue;
        }
        input_analysis.missing_pubkeys = outdata.missing_pubkeys;
        input_analysis.missing_signatures = outdata.missing_sigs;
        input_analysis.missing_redeemscript = outdata.missing_redeem_script;
        input_analysis.missing_witnessscript = outdata.missing_witness_script;
        // A signer can act only when signatures are all that is missing. If nothing at all is
        // reported missing, the input goes to the updater.
        const bool only_signatures{outdata.missing_pubkeys.empty() && outdata.missing_redeem_script.IsNull() &&
                                   outdata.missing_witness_script.IsNull() && !outdata.missing_sigs.empty()};
        input_analysis.next = only_signatures ? PSVTRole::SIGNER : PSVTRole::UPDATER;
    }

    result.next = PSVTRole::EXTRACTOR;
    // Taking the minimum needs PSVTRole's enumerators in workflow order. Without inputs the role
    // stays EXTRACTOR.
    for (const PSVTInputAnalysis& input : result.inputs) result.next = std::min(result.next, input.next);
    if (!calc_fee) return result;

    CAmount out_amount{0};
    for (const CTxOut& out : psvtx.tx->vout) {
        // The -1 sticks: it is itself out of range, so once a value or sum fails, later outputs
        // cannot bring the total back.
        out_amount = (MoneyRange(out_amount) && MoneyRange(out.nValue) && MoneyRange(out_amount + out.nValue)) ? out_amount + out.nValue : -1;
    }
    if (!MoneyRange(out_amount)) {
        result.MarkInvalid("PSVT is not valid. Output amount invalid");
        return result;
    }
    const CAmount fee{in_amount - out_amount};
    result.fee = fee;

    // The largest signatures stand in for missing ones: signing without precomputed data
    // makes placeholders. An input final after the first pass keeps its own scripts: signing it
    // again could not verify it (a taproot spend needs every spent output) and costs a hash
    // computation per input.
    CMutableTransaction mtx{*psvtx.tx};
    CCoinsView view_dummy;
    CCoinsViewCache view{&view_dummy};
    for (unsigned int i = 0; i < n_inputs; ++i) {
        PSVTInput& input{psvtx.inputs[i]};
        // A failure here still returns the roles and the fee, with no size or rate.
        if (!final_now[i] && !SignPSVTInput(DUMMY_SIGNING_PROVIDER, psvtx, i, nullptr, SIGHASH_ALL, nullptr, /*finalize=*/true)) return result;
        CTxOut utxo;
        if (!psvtx.GetInputUTXO(utxo, i)) return result;
        mtx.vin[i].scriptSig = input.final_script_sig;
        mtx.vin[i].scriptWitness = input.final_script_witness;
        view.AddCoin(psvtx.tx->vin[i].prevout, Coin{utxo, 1, false}, /*possible_overwrite=*/true);
    }
    const CTransaction ctx{mtx};
    // The signature operation cost counts toward the size and depends on the spent scripts, which
    // is why view was filled.
    const size_t size{static_cast<size_t>(GetVirtualTransactionSize(ctx, GetTransactionSigOpCost(ctx, view, STANDARD_SCRIPT_VERIFY_FLAGS), ::nBytesPerSigOp))};
    result.estimated_vsize = size;
    result.estimated_feerate = CFeeRate(fee, static_cast<uint32_t>(size));
    return result;
}

} // namespace node
