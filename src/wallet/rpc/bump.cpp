/*
 * Builds the two fee-bumping commands from one shared builder. A call first reads its arguments
 * into a BumpRequest without holding the wallet's mutex, then waits for the wallet to reach the
 * chain tip, locks it and lets the fee bumper create the replacement transaction. PushReplacement
 * finishes that transaction in one of two ways: as an unsigned PSVT, or signed and committed. A
 * failed step ends the call with a JSON-RPC error that carries the bumper's first message, while a
 * successful call returns the collected messages in "errors".
 */
#include <wallet/rpc/bump.h>

#include <consensus/amount.h>
#include <core_io.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_util.h>
#include <script/interpreter.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/feebumper.h>
#include <wallet/rpc/psvt.h>
#include <wallet/rpc/spend.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <optional>
#include <vector>

namespace wallet {
namespace {
using Type = RPCArg::Type;
using RType = RPCResult::Type;

/** The first of the fee bumper's messages, untranslated; empty when it left none. */
std::string BumpFirstError(const std::vector<bilingual_str>& errors) { return errors.empty() ? std::string{} : errors.front().original; }

/** The new transaction's id or its PSVT, then the two fees and the messages. */
std::vector<RPCResult> BumpResultDoc(bool want_psvt)
{
    // The order here is the order in which the handler fills its result: the id or PSVT first,
    // then both fees, then the messages. The two have to be changed together, or the help no
    // longer describes the reply.
    std::vector<RPCResult> keys;
    // Exactly one of the two keys is documented, chosen by the same flag that PushReplacement
    // branches on.
    if (want_psvt) {
        keys.emplace_back(RType::STR, "psvt", "The base64-encoded unsigned PSVT of the new transaction.");
    } else {
        keys.emplace_back(RType::STR_HEX, "txid", "The id of the new transaction.");
    }
    keys.emplace_back(RType::AMOUNT, "origfee", "The fee of the replaced transaction.");
    keys.emplace_back(RType::AMOUNT, "fee", "The fee of the new transaction.");
    keys.push_back(RPCResult{RType::ARR, "errors", "Errors encountered during processing (may be empty).",
        {
            {RType::STR, "", ""},
        }});
    return keys;
}

/** What a bump asks for beside the transaction: the coin control of its fee, and new outputs
 *  or the change output to recycle. */
struct BumpRequest {
    // Holds the fee rate or target, the replaceable choice and the watch-only choice, all set by
    // ReadBumpOptions before the wallet is locked.
    CCoinControl cc;
    // Stays empty when the option is left out.
    std::vector<CTxOut> outputs;
    // No value means the caller named no change output, which the help text describes as automatic
    // detection. An optional is needed because index 0 is a valid choice.
    std::optional<uint32_t> original_change_index;
};

/** The options argument, each option refused as it is read. */
BumpRequest ReadBumpOptions(const CWallet& wallet, const UniValue& options_param)
{
    BumpRequest request;
    // A wallet without private keys holds its coins as watch-only ones, so they have to be
    // admitted for a bump of its transactions to find its inputs.
    request.cc.m_include_watch_only = wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    // The default is set before the early return below, so a call without options also produces a
    // replaceable transaction.
    request.cc.m_replaceable = true;
    if (options_param.isNull()) return request;

    const UniValue options{options_param};
    // Strict checking refuses an unknown key, so a misspelt option is an error and not silently
    // ignored. The keys with an empty UniValueType accept any JSON type here because their own
    // readers check them: fee_rate may come as a number or a string, outputs as an array or an
    // object.
    RPCTypeCheckObj(options,
        {
            {"confTarget", UniValueType(UniValue::VType::Number)},
            {"conf_target", UniValueType(UniValue::VType::Number)},
            {"fee_rate", UniValueType()},
            {"replaceable", UniValueType(UniValue::VType::Bool)},
            {"estimate_mode", UniValueType(UniValue::VType::String)},
            {"outputs", UniValueType()},
            {"original_change_index", UniValueType(UniValue::VType::Number)},
        },
        /*fAllowNull=*/true, /*fStrict=*/true);
    // Both spellings name the same setting, so with two values given there would be no telling
    // which one was meant. This has to come before the selection below, which would simply prefer
    // confTarget.
    if (SpendOptionHas(options, "confTarget") && SpendOptionHas(options, "conf_target")) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "confTarget and conf_target options should not both be set. Use conf_target (confTarget is deprecated).");
    }
    // Takes the deprecated spelling when it is given, else the current one. With neither present
    // the value is null, and the estimate options are applied without a target.
    const UniValue conf_target{SpendOptionHas(options, "confTarget") ? options["confTarget"] : options["conf_target"]};
    if (SpendOptionHas(options, "replaceable")) request.cc.m_replaceable = options["replaceable"].get_bool();
    ApplyFeeEstimateOptions(wallet, request.cc, conf_target, options["estimate_mode"], options["fee_rate"], /*override_min_fee=*/false);

    const UniValue& new_outputs{options["outputs"]};
    if (!new_outputs.isNull()) {
        // An omitted option and an empty array would both leave request.outputs empty, so the
        // explicit empty array is refused here while it can still be told apart.
        if (new_outputs.isArray() && new_outputs.empty()) {
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, output argument cannot be an empty array");
        }
        // AddOutputs writes into a transaction, so a throwaway one receives the outputs. Only its
        // vout is kept; the inputs and the other fields of the replacement come from the fee
        // bumper.
        CMutableTransaction scratch;
        AddOutputs(scratch, new_outputs);
        request.outputs = scratch.vout;
    }
    // Reading as uint32_t refuses a negative index. Whether the index exists in the original
    // transaction cannot be known here, as the transaction has not been looked up yet.
    if (SpendOptionHas(options, "original_change_index")) request.original_change_index = options["original_change_index"].getInt<uint32_t>();
    return request;
}

/** The replacement as an unsigned PSVT, or signed and committed in the replaced one's place:
 *  "psvt" or "txid" of the result. */
void PushReplacement(CWallet& wallet, const bool want_psvt, const uint256& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors,
                     UniValue& result) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // The PSVT branch returns before signing and committing, so the wallet still holds the
    // original transaction as the current one afterwards.
    if (want_psvt) {
        PartiallySignedTransaction psvtx{mtx};
        bool complete{false};
        // With sign=false this only adds what a signer needs, such as the key paths requested by
        // vip32derivs.
        const std::optional<common::PSVTError> err{wallet.FillPSVT(psvtx, complete, SIGHASH_DEFAULT, /*sign=*/false, /*vip32derivs=*/true)};
        // The wallet built this transaction itself, so an error, or a PSVT that is complete
        // without signatures, means a broken assumption in the code. CHECK_NONFATAL turns that
        // into an internal error for this one call and leaves the node running.
        CHECK_NONFATAL(!err);
        CHECK_NONFATAL(!complete);
        result.pushKV("psvt", EncodePsvt(psvtx));
        return;
    }
    // Signing must come first, because the commit below takes mtx by move and nothing may use it
    // afterwards.
    if (!feebumper::SignTransaction(wallet, mtx)) {
        // An external signer may be unable to finish the transaction in this call, so its user is
        // pointed to the PSVT command, where signatures can be collected separately.
        if (wallet.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
            throw JSONRPCError(RPC_ERR_WALLET, "Transaction incomplete. Try psvtbumpfee instead.");
        }
        throw JSONRPCError(RPC_ERR_WALLET, "Can't sign transaction.");
    }
    uint256 new_txid;
    // txid names the replaced transaction and new_txid receives the id of the replacement.
    // Messages are added to the caller's errors vector, which the handler copies into its result
    // only after this function returns.
    if (feebumper::CommitTransaction(wallet, txid, std::move(mtx), errors, new_txid) != feebumper::Result::OK) {
        throw JSONRPCError(RPC_ERR_WALLET, BumpFirstError(errors));
    }
    result.pushKV("txid", new_txid.GetHex());
}
} // namespace

// Translates the bumper's outcome for the JSON-RPC reply. For example, INVALID_PARAMETER becomes
// RPC_ERR_INVALID_PARAMETER, while INVALID_REQUEST and MISC_ERROR leave the switch and end at
// RPC_ERR_MISC.
int BumpResultCode(feebumper::Result result)
{
    // There is no default case, so a compiler that warns about unhandled enumerators can point
    // here when a Result is added. At run time such a value would be reported as RPC_ERR_MISC.
    switch (result) {
    case feebumper::Result::OK:
        return 0;
    case feebumper::Result::INVALID_ADDRESS_OR_KEY:
        return RPC_ERR_INVALID_ADDRESS_OR_KEY;
    case feebumper::Result::INVALID_PARAMETER:
        return RPC_ERR_INVALID_PARAMETER;
    case feebumper::Result::WALLET_ERROR:
        return RPC_ERR_WALLET;
    case feebumper::Result::INVALID_REQUEST:
    case feebumper::Result::MISC_ERROR:
        break;
    }
    return RPC_ERR_MISC;
}

RPCHelpMan bumpfee_helper(std::string method_name)
{
    // Decides the help text, the documented result and the handler's behaviour. The handler
    // captures it by value because it runs long after this function has returned.
    const bool want_psvt{method_name == "psvtbumpfee"};
    // The least increase is the fixed relay increment, not the node's configured one.
    const std::string incremental_fee{CFeeRate{DEFAULT_INCREMENTAL_RELAY_FEE}.ToString(FeeEstimateMode::KEL_VB)};

    // Built as a local so that it can be moved into the "outputs" argument below; it is empty
    // after that.
    std::vector<RPCArg> outputs_doc{OutputsArgumentDoc()};
    return RPCHelpMan{method_name,
        "\nBumps the fee of an opt-in-RBF transaction T, replacing it with a new transaction B.\n" +
        std::string(want_psvt ? "Returns a PSVT instead of creating and signing a new transaction.\n" : "") +
        "An opt-in RBF transaction with the given txid must be in the wallet.\n"
        "The command will pay the additional fee by reducing change outputs or adding inputs when necessary.\n"
        "It may add a new change output if one does not already exist.\n"
        "All inputs in the original transaction will be included in the replacement transaction.\n"
        "The command will fail if the wallet or mempool contains a transaction that spends one of T's outputs.\n"
        "By default, the new fee will be calculated automatically using the estimatesmartfee RPC.\n"
        "The user can specify a confirmation target for estimatesmartfee.\n"
        "Alternatively, the user can specify a fee rate in " + CURRENCY_ATOM + "/vB for the new transaction.\n"
        "At a minimum, the new fee rate must be high enough to pay an additional new relay fee (incrementalfee\n"
        "returned by getnetworkinfo) to enter the node's mempool.\n"
        "* WARNING: in earlier versions, fee_rate was in " + CURRENCY_UNIT + "/kvB. As of this version, fee_rate is in " + CURRENCY_ATOM + "/vB. *\n",
        {
            {"txid", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The txid to be bumped"},
            {"options", Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
                {
                    {"conf_target", Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"}, "Confirmation target in blocks\n"},
                    {"fee_rate", Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
                     "\nSpecify a fee rate in " + CURRENCY_ATOM + "/vB instead of relying on the built-in fee estimator.\n"
                     "Must be at least " + incremental_fee + " higher than the current transaction fee rate.\n"
                     "WARNING: before version 0.21, fee_rate was in " + CURRENCY_UNIT + "/kvB. As of 0.21, fee_rate is in " + CURRENCY_ATOM + "/vB.\n"},
                    {"replaceable", Type::BOOL, RPCArg::Default{true},
                     "Whether the new transaction should still be\n"
                     "marked VIP-125 replaceable. If true, the sequence numbers in the transaction will\n"
                     "be left unchanged from the original. If false, any input sequence numbers in the\n"
                     "transaction will be set to 0xfffffffe\n"
                     "so the new transaction will not be explicitly VIP-125 replaceable (though it may\n"
                     "still be replaceable in practice, for example if it has unconfirmed ancestors which\n"
                     "are replaceable).\n"},
                    {"estimate_mode", Type::STR, RPCArg::Default{"unset"},
                     "The fee estimate mode, must be one of (case insensitive):\n" +
                     common::FeeModesDetail("economical mode is used if the transaction is replaceable;\notherwise, conservative mode is used")},
                    {"outputs", Type::ARR, RPCArg::Default{UniValue::VType::Array},
                     "The outputs specified as key-value pairs.\n"
                     "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be duplicated.\n"
                     "At least one output of either type must be specified.\n"
                     "Cannot be provided if 'original_change_index' is specified.",
                     std::move(outputs_doc), RPCArgOptions{.no_type_check = true}},
                    {"original_change_index", Type::NUM, RPCArg::DefaultText{"not set, detect change automatically"},
                     "The 0-based index of the change output on the original transaction. "
                     "The indicated output will be recycled into the new change output on the bumped transaction. "
                     "The remainder after paying the recipients and fees will be sent to the output script of the "
                     "original change output. The change output's amount can increase if bumping the transaction "
                     "adds new inputs, otherwise it will decrease. Cannot be used in combination with the 'outputs' option."},
                },
             RPCArgOptions{.oneline_description = "options"}},
        },
        RPCResult{RType::OBJ, "", "", BumpResultDoc(want_psvt)},
        RPCExamples{"\nBump the fee, get the new transaction's " + std::string(want_psvt ? "psvt" : "txid") + "\n" +
                    HelpExampleCli(method_name, "<txid>")},
        [want_psvt](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer keeps the wallet alive until the handler ends, even if it is
            // unloaded meanwhile; the reference below relies on it.
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};

            // Refused early, since bumpfee would have to sign. A wallet without private keys
            // passes in two cases: the command is psvtbumpfee, or an external signer can sign for
            // it.
            if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) && !want_psvt && !wallet.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
                throw JSONRPCError(RPC_ERR_WALLET, "bumpfee is not available with wallets that have private keys disabled. Use psvtbumpfee instead.");
            }
            // The arguments are parsed before the wait and the lock, so a malformed call fails
            // quickly and does not hold up other users of the wallet.
            const uint256 txid{ParseHashV(request.params[0], "txid")};
            const BumpRequest bump{ReadBumpOptions(wallet, request.params[1])};

            // The replaced transaction's own inputs must be known to the wallet first.
            wallet.BlockUntilSyncedToCurrentChain();
            std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
            // Applies to both commands, so psvtbumpfee also needs an unlocked wallet although it
            // does not sign.
            EnsureWalletIsUnlocked(wallet);

            std::vector<bilingual_str> errors;
            // Neither fee has a value yet. They are read only after the result below was OK.
            CAmount old_fee;
            CAmount new_fee;
            CMutableTransaction mtx;
            // bumpfee demands that the inputs belong to this wallet, as it has to sign them. The
            // PSVT form drops that demand because other parties can add their signatures later.
            const feebumper::Result res{feebumper::CreateRateBumpTransaction(wallet, txid, bump.cc, errors, old_fee, new_fee, mtx,
                                                                             /*require_mine=*/!want_psvt, bump.outputs, bump.original_change_index)};
            if (res != feebumper::Result::OK) throw JSONRPCError(BumpResultCode(res), BumpFirstError(errors));

            UniValue result{UniValue::VType::Object};
            // Runs before the messages are copied, because the commit may still add to errors;
            // copying them earlier would lose those from the reply.
            PushReplacement(wallet, want_psvt, txid, std::move(mtx), errors, result);
            result.pushKV("origfee", ValueFromAmount(old_fee));
            result.pushKV("fee", ValueFromAmount(new_fee));
            UniValue error_texts{UniValue::VType::Array};
            for (const bilingual_str& error : errors) error_texts.push_back(error.original);
            result.pushKV("errors", std::move(error_texts));
            return result;
        }};
}

// The name passed on also selects the form: anything other than exactly "psvtbumpfee" gives the
// signing command.
RPCHelpMan bumpfee() { return bumpfee_helper("bumpfee"); }
RPCHelpMan psvtbumpfee() { return bumpfee_helper("psvtbumpfee"); }
} // namespace wallet
