/*
 * Implements the wallet calls that build, fund, sign and send transactions through the PSVT
 * format. One handler signs a PSVT it is given, one returns a funded but unsigned PSVT, and two
 * build a transaction and pass it to SignAndCommitOrReturn, which commits it or hands it back. A
 * handler that builds a transaction first brings arguments and options into one options object,
 * then fixes recipients and inputs. The fee comes from FundTransaction, or from the sendall
 * helpers, which spend every chosen coin and leave no change. CallCoinLocks undoes coin locks
 * taken during a call that throws, so it must exist before any coin is locked, and Keep() comes
 * last.
 */
#include <wallet/rpc/psvt.h>

#include <common/messages.h>
#include <common/types.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <policy/policy.h>
#include <psvt.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_util.h>
#include <script/interpreter.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/rbf.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/rpc/spend.h>
#include <wallet/rpc/util.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <optional>
#include <set>
#include <string>
#include <utility>

namespace wallet {
namespace {
using Type = RPCArg::Type;
using RType = RPCResult::Type;

/** A copy of an options argument, or an empty object when it is null. */
UniValue PsvtOptionsCopy(const UniValue& argument)
{
    // The request's parameters are const, while the handlers add keys such as fee_rate and
    // input_weights to the options, hence a copy. An omitted argument becomes an object so that
    // pushKV has something to add to.
    return argument.isNull() ? UniValue{UniValue::VType::Object} : argument;
}

/** An argument's boolean value; `fallback` when it is absent or null. */
bool PsvtFlag(const UniValue& value, bool fallback) { return value.isNull() ? fallback : value.get_bool(); }

/** The option's boolean value when the key is present (null then fails), else the wallet's
 *  replace-by-fee default. */
bool PsvtReplaceable(const CWallet& wallet, const UniValue& options)
{
    return SpendOptionHas(options, "replaceable") ? options["replaceable"].get_bool() : wallet.m_wallet_rbf;
}

std::string PsvtFeeModeHelp()
{
    return "The fee estimate mode, must be one of (case insensitive):\n" +
           common::FeeModesDetail("economical mode is used if the transaction is replaceable;\notherwise, conservative mode is used");
}

std::string PsvtFeeRateHelp() { return "Specify a fee rate in " + CURRENCY_ATOM + "/vB."; }

RPCArg PsvtIncludeWatchingDoc()
{
    return {"include_watching", Type::BOOL, RPCArg::DefaultText{"true for watch-only wallets, otherwise false"}, IncludeWatchingHelp()};
}

// The default described here is set in the handlers, which assign m_add_other_inputs from whether
// the transaction has any given input before FundTransaction sees the options.
RPCArg PsvtAddInputsDoc()
{
    return {"add_inputs", Type::BOOL, RPCArg::DefaultText{"false when \"inputs\" are specified, true otherwise"},
            "Automatically include coins from the wallet to cover the target amount.\n"};
}

// Shared by walletcreatefundedpsvt and send. A weight given here reaches the funding code through
// CopyInputWeightsToOptions; the inputs of sendall do not offer the field.
RPCArg PsvtInputWeightDoc()
{
    return {"weight", Type::NUM, RPCArg::DefaultText{"Calculated from wallet and solving data"},
            "The maximum weight for this input, including the weight of the outpoint and sequence number. "
            "Note that signature sizes are not guaranteed to be consistent, "
            "so the maximum DER signatures size of 73 bytes should be used when considering ECDSA signatures."
            "Remember to convert serialized sizes to weight units when necessary."};
}

/** The first argument, then the fee arguments and the options of send and sendall. */
std::vector<RPCArg> PsvtWithFeeArgs(RPCArg first, std::vector<RPCArg> options)
{
    // The order is a contract with the handlers of send and sendall, which read by position: 1 is
    // conf_target, 2 estimate_mode, 3 fee_rate and 4 the options. An argument inserted in between
    // would shift what they read.
    std::vector<RPCArg> args;
    args.push_back(std::move(first));
    args.push_back({"conf_target", Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"}, "Confirmation target in blocks"});
    args.push_back({"estimate_mode", Type::STR, RPCArg::Default{"unset"}, PsvtFeeModeHelp()});
    args.push_back({"fee_rate", Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"}, PsvtFeeRateHelp()});
    args.push_back({"options", Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "", std::move(options), RPCArgOptions{.oneline_description = "options"}});
    return args;
}

/** The result of the send family: complete, then txid, hex and psvt when present. */
RPCResult PsvtSendResult()
{
    // The optional fields follow the branches of SignAndCommitOrReturn: txid needs a complete
    // transaction, hex a complete one that was not committed, and psvt appears when signatures are
    // missing or the caller keeps the transaction.
    return RPCResult{RType::OBJ, "", "",
        {
            {RType::BOOL, "complete", "If the transaction has a complete set of signatures"},
            {RType::STR_HEX, "txid", /*optional=*/true, "The transaction id for the send. Only 1 transaction is created regardless of the number of addresses."},
            {RType::STR_HEX, "hex", /*optional=*/true, "If add_to_wallet is false, the hex-encoded raw transaction with signature(s)"},
            {RType::STR, "psvt", /*optional=*/true, "If more signatures are needed, or if add_to_wallet is false, the base64-encoded (partially) signed transaction"},
        }};
}
} // namespace

std::vector<RPCArg> OutputsArgumentDoc()
{
    // Two alternative element shapes, an address with an amount or a data entry. The calls that
    // use this list switch off type checking for the argument, because they also accept a plain
    // dictionary in place of the array.
    return {
        {"", Type::OBJ_USER_KEYS, RPCArg::Optional::OMITTABLE, "",
            {
                {"address", Type::AMOUNT, RPCArg::Optional::REQUIRED,
                 "A key-value pair. The key (string) is the vorlent address,\nthe value (float or string) is the amount in " + CURRENCY_UNIT},
            }},
        {"", Type::OBJ, RPCArg::Optional::OMITTABLE, "",
            {
                {"data", Type::STR_HEX, RPCArg::Optional::REQUIRED, "A key-value pair. The key must be \"data\", the value is hex-encoded data"},
            }},
    };
}

// Merges the three positional fee arguments into the options, so that later code looks in one
// place. A setting may come from one side only. Positional values are stored even when null, so
// after this call the keys can exist and hold null; readers must test the value and not just the
// key.
void MoveFeeArgumentsIntoOptions(const UniValue& conf_target, const UniValue& estimate_mode, const UniValue& fee_rate, UniValue& options)
{
    // The two settings are treated as a pair. With conf_target 6 in the options and estimate_mode
    // "economical" as an argument the call fails, although neither value is given twice.
    if (SpendOptionHas(options, "conf_target") || SpendOptionHas(options, "estimate_mode")) {
        if (!conf_target.isNull() || !estimate_mode.isNull()) {
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Pass conf_target and estimate_mode either as arguments or in the options object, but not both");
        }
    } else {
        options.pushKV("conf_target", conf_target);
        options.pushKV("estimate_mode", estimate_mode);
    }
    // The fee rate is checked apart from the pair above, so a positional fee_rate can go with an
    // options object that holds conf_target, as far as this function is concerned.
    if (SpendOptionHas(options, "fee_rate")) {
        if (!fee_rate.isNull()) {
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Pass the fee_rate either as an argument, or in the options object, but not both");
        }
    } else {
        options.pushKV("fee_rate", fee_rate);
    }
    // Runs after the merge and so covers both sources. A target of 6 with no mode, or with the
    // mode "unset", is refused; a mode without a target passes.
    if (!options["conf_target"].isNull() && (options["estimate_mode"].isNull() || options["estimate_mode"].get_str() == "unset")) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Specify estimate_mode");
    }
}

// Used by send and sendall, which take snake_case names. Without it a caller who writes
// changeAddress would not learn which key to use. walletcreatefundedpsvt does not call it, since
// it reads camelCase keys such as subtractFeeFromOutputs itself.
void RejectCamelCaseOptions(const UniValue& options)
{
    static const std::pair<const char*, const char*> camel_keys[]{
        {"changeAddress", "Use change_address instead of changeAddress"},
        {"changePosition", "Use change_position instead of changePosition"},
        {"includeWatching", "Use include_watching instead of includeWatching"},
        {"lockUnspents", "Use lock_unspents instead of lockUnspents"},
        {"subtractFeeFromOutputs", "Use subtract_fee_from_outputs instead of subtractFeeFromOutputs"},
    };
    // Kept out of the table because its message is put together with the currency unit, while the
    // table holds plain literals.
    if (SpendOptionHas(options, "feeRate")) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Use fee_rate (" + CURRENCY_ATOM + "/vB) instead of feeRate");
    }
    for (const auto& [key, message] : camel_keys) {
        if (SpendOptionHas(options, key)) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, message);
    }
}

// Passes the weights callers attach to their inputs on to the funding code, which gets the options
// but not the input list. It must run before FundTransaction.
void CopyInputWeightsToOptions(const UniValue& inputs, UniValue& options)
{
    // The caller may not supply this key, as it is reserved for the array built below; otherwise
    // there would be two sources for one input's weight.
    if (SpendOptionHas(options, "input_weights")) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Input weights should be specified in inputs rather than in options.");
    }
    // A null argument has size 0 as well, so omitted inputs end here and the options gain no
    // input_weights key.
    if (inputs.size() == 0) return;
    UniValue weights{UniValue::VType::Array};
    for (const UniValue& input : inputs.getValues()) {
        // The whole input object is copied, not just the number, because the weight means nothing
        // without the txid and vout beside it. Of two inputs where one has a weight, one entry
        // results.
        if (SpendOptionHas(input, "weight")) weights.push_back(input);
    }
    // In send, `inputs` refers to an element inside `options`. Adding a key can move the stored
    // elements and leave that reference dangling, so the loop has to be finished before this line
    // and `inputs` must not be read after it.
    options.pushKV("input_weights", std::move(weights));
}

// The last step of send and sendall. It signs what the wallet can sign and then either commits the
// transaction or returns it to the caller. Missing signatures are no error: the caller gets the
// partly signed PSVT with complete set to false, which is how several signers can work on one
// transaction.
UniValue SignAndCommitOrReturn(std::shared_ptr<CWallet> wallet, const UniValue& options, const CMutableTransaction& tx)
{
    // Works on a copy; the caller's tx stays unsigned.
    PartiallySignedTransaction psvtx{CMutableTransaction{tx}};
    bool complete{true};
    // What the wallet knows of the inputs first, the derivation paths included; then the signatures.
    (void)wallet->FillPSVT(psvtx, complete, SIGHASH_DEFAULT, /*sign=*/false, /*vip32derivs=*/true);
    // Only this signing pass reports its error. The result of the first pass is dropped, and
    // derivation paths are not asked for again because that pass has already requested them.
    if (const std::optional<common::PSVTError> err{wallet->FillPSVT(psvtx, complete, SIGHASH_DEFAULT, /*sign=*/true, /*vip32derivs=*/false)}) {
        throw JSONRPCPSVTError(*err);
    }
    CMutableTransaction signed_tx;
    // The outcome of the extraction replaces whatever FillPSVT reported: complete is true only
    // when a final transaction could be taken out, and signed_tx is used in no other case.
    complete = FinalizeAndExtractPSVT(psvtx, signed_tx);

    // Both options count as set when their key is present, and a value that is not a boolean makes
    // get_bool throw. This happens before anything is committed.
    const bool psvt_wanted{SpendOptionHas(options, "psvt") && options["psvt"].get_bool()};
    const bool add_to_wallet{SpendOptionHas(options, "add_to_wallet") ? options["add_to_wallet"].get_bool() : true};

    UniValue result{UniValue::VType::Object};
    // With default options and all signatures present, no psvt is returned and the transaction is
    // committed. With psvt true, the result holds psvt, txid and hex and nothing is committed.
    // With a signature missing, it holds just psvt and complete.
    if (psvt_wanted || !complete || !add_to_wallet) result.pushKV("psvt", EncodePsvt(psvtx));
    if (complete) {
        // The hex has to be made first, since the next line moves the contents out of signed_tx.
        const std::string hex{EncodeHexTx(CTransaction{signed_tx})};
        const CTransactionRef ref{MakeTransactionRef(std::move(signed_tx))};
        result.pushKV("txid", ref->GetHash().GetHex());
        // A request for a PSVT wins over add_to_wallet, even when that is explicitly true. The hex
        // is returned in the other branch, so a complete transaction is either committed or handed
        // to the caller, not both.
        if (add_to_wallet && !psvt_wanted) {
            wallet->CommitTransaction(ref, /*mapValue=*/{}, /*orderForm=*/{});
        } else {
            result.pushKV("hex", hex);
        }
    }
    result.pushKV("complete", complete);
    return result;
}

// Records which coins are locked before the call does its work. Adopt later compares against this
// set to tell the user's own locks from those the call made, so the object has to be created
// before funding or LockCoin.
CallCoinLocks::CallCoinLocks(CWallet& wallet) : m_wallet{wallet}
{
    // sendall already holds this mutex when it creates the object, so taking it again here relies
    // on the mutex being recursive.
    std::lock_guard<RecursiveMutex> lock(m_wallet.m_wallet_mutex);
    std::vector<COutPoint> locked;
    m_wallet.ListLockedCoins(locked);
    m_locked_before.insert(locked.begin(), locked.end());
}

// Runs on every exit, including an exception. Coins still listed in m_locked_here are unlocked, so
// a failed call does not leave them unavailable; the handlers call Keep() just before returning
// their result.
CallCoinLocks::~CallCoinLocks()
{
    if (m_locked_here.empty()) return;
    std::lock_guard<RecursiveMutex> lock(m_wallet.m_wallet_mutex);
    for (const COutPoint& out : m_locked_here) m_wallet.UnlockCoin(out);
}

// Takes responsibility for the locks this call placed on the inputs of tx. Call it once the locks
// exist and before the next step that may throw, since a lock not yet adopted is not undone.
void CallCoinLocks::Adopt(const CMutableTransaction& tx)
{
    std::lock_guard<RecursiveMutex> lock(m_wallet.m_wallet_mutex);
    for (const CTxIn& in : tx.vin) {
        // If coin A was locked before the call and the call locked coin B, only B is listed. After
        // a failure B is free again and A stays locked as the user left it. Inputs that are not
        // locked at all are passed over.
        if (m_wallet.IsLockedCoin(in.prevout) && !m_locked_before.contains(in.prevout)) m_locked_here.push_back(in.prevout);
    }
}

// --- walletprocesspsvt --------------------------------------------------------------------

RPCHelpMan walletprocesspsvt()
{
    // The handler reads by position: psvt, sign, then the three shared arguments, which it takes
    // as the signature hash type, the derivation path flag and the finalize flag. The order of
    // ProcessPsvtArgs() therefore matters here.
    return RPCHelpMan{"walletprocesspsvt",
        "\nUpdate a PSVT with input information from our wallet and then sign inputs\nthat we can sign for." + HELP_REQUIRING_PASSPHRASE,
        {
            {"psvt", Type::STR, RPCArg::Optional::REQUIRED, "The transaction base64 string"},
            {"sign", Type::BOOL, RPCArg::Default{true}, "Also sign the transaction when updating (requires wallet to be unlocked)"},
            ProcessPsvtArgs()[0],
            ProcessPsvtArgs()[1],
            ProcessPsvtArgs()[2],
        },
        ProcessPsvtResult(),
        RPCExamples{HelpExampleCli("walletprocesspsvt", "\"psvt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer keeps the wallet alive for the length of the call. It is const
            // because this call changes the PSVT and returns it, without committing anything to
            // the wallet.
            const std::shared_ptr<const CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};
            // The caller may have seen coins arrive in the newest block.
            wallet.BlockUntilSyncedToCurrentChain();

            // The PSVT and the signature hash type are parsed before the wallet has to be
            // unlocked, so malformed input is reported first.
            PartiallySignedTransaction psvtx{DecodePsvtOrThrow(request.params[0].get_str())};
            const int sighash_type{ParseSighashString(request.params[2])};
            const bool sign{PsvtFlag(request.params[1], true)};
            const bool vip32derivs{PsvtFlag(request.params[3], true)};
            const bool finalize{PsvtFlag(request.params[4], true)};
            // Private keys are needed for signing alone. With sign set to false, this check does
            // not stop a locked wallet from filling in what it knows.
            if (sign) EnsureWalletIsUnlocked(wallet);

            bool complete{true};
            if (const std::optional<common::PSVTError> err{wallet.FillPSVT(psvtx, complete, sighash_type, sign, vip32derivs, /*n_signed=*/nullptr, finalize)}) {
                throw JSONRPCPSVTError(*err);
            }

            UniValue result{UniValue::VType::Object};
            // Encoded before the extraction below is given the same psvtx, so the returned string
            // shows the PSVT as FillPSVT left it, with the caller's finalize choice applied.
            result.pushKV("psvt", EncodePsvt(psvtx));
            result.pushKV("complete", complete);
            if (complete) {
                CMutableTransaction mtx;
                // Every input verified: extraction cannot fail unless something is broken inside.
                CHECK_NONFATAL(FinalizeAndExtractPSVT(psvtx, mtx));
                result.pushKV("hex", EncodeHexTx(CTransaction{mtx}));
            }
            return result;
        }};
}

// --- walletcreatefundedpsvt ---------------------------------------------------------------

RPCHelpMan walletcreatefundedpsvt()
{
    // The option documents are joined from shared groups. Each loop moves elements out of a vector
    // returned by value, which lives until its loop ends. The camelCase group belongs here because
    // this call reads such names.
    std::vector<RPCArg> options{PsvtAddInputsDoc()};
    for (RPCArg& arg : FundingSelectionDocs()) options.push_back(std::move(arg));
    for (RPCArg& arg : FundingCamelCaseDocs("Also select inputs which are watch only", "The outputs to subtract the fee from.\n")) options.push_back(std::move(arg));
    options.push_back(MaxTxWeightDoc());
    for (RPCArg& arg : FundingOptionDocs()) options.push_back(std::move(arg));

    return RPCHelpMan{"walletcreatefundedpsvt",
        "\nCreates and funds a transaction in the Partially Signed Transaction format.\n"
        "Implements the Creator and Updater roles.\n"
        "All existing inputs must either have their previous output transaction be in the wallet\n"
        "or be in the UTXO set. Solving data must be provided for non-wallet inputs.\n",
        {
            {"inputs", Type::ARR, RPCArg::Optional::OMITTABLE, "Leave empty to add inputs automatically. See add_inputs option.",
                {
                    {"", Type::OBJ, RPCArg::Optional::OMITTABLE, "",
                        {
                            {"txid", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                            {"vout", Type::NUM, RPCArg::Optional::REQUIRED, "The output number"},
                            {"sequence", Type::NUM, RPCArg::DefaultText{"depends on the value of the 'locktime' and 'options.replaceable' arguments"}, "The sequence number"},
                            PsvtInputWeightDoc(),
                        }},
                }},
            {"outputs", Type::ARR, RPCArg::Optional::REQUIRED,
             "The outputs specified as key-value pairs.\n"
             "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be duplicated.\n"
             "At least one output of either type must be specified.\n"
             "For compatibility reasons, a dictionary, which holds the key-value pairs directly, is also\n"
             "accepted as second parameter.",
             OutputsArgumentDoc(), RPCArgOptions{.no_type_check = true}},
            {"locktime", Type::NUM, RPCArg::Default{0}, "Raw locktime. Non-0 value also locktime-activates inputs"},
            {"options", Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "", std::move(options), RPCArgOptions{.oneline_description = "options"}},
            {"vip32derivs", Type::BOOL, RPCArg::Default{true}, "Include VIP 32 derivation paths for public keys if we know them"},
        },
        RPCResult{RType::OBJ, "", "",
            {
                {RType::STR, "psvt", "The resulting raw transaction (base64-encoded string)"},
                {RType::AMOUNT, "fee", "Fee in " + CURRENCY_UNIT + " the resulting transaction pays"},
                {RType::NUM, "changepos", "The position of the added change output, or -1"},
            }},
        RPCExamples{
            "\nCreate a PSVT with one given input and a data output\n" +
            HelpExampleCli("walletcreatefundedpsvt", "\"[{\\\"txid\\\":\\\"mytxid\\\",\\\"vout\\\":0}]\" \"[{\\\"data\\\":\\\"00010203\\\"}]\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            wallet.BlockUntilSyncedToCurrentChain();

            // A private copy, as the input weights are added to it further down.
            UniValue options{PsvtOptionsCopy(request.params[3])};
            // A null value falls back to the wallet's default here, whereas PsvtReplaceable, used
            // by send and sendall, fails on one.
            const bool replaceable{!options["replaceable"].isNull() ? options["replaceable"].get_bool() : wallet.m_wallet_rbf};
            CMutableTransaction tx{ConstructTransaction(request.params[0], request.params[1], request.params[2], replaceable)};
            // The outputs may come as an array of pairs or as one dictionary. Normalizing gives
            // both one form, whose list of keys lets the fee instructions be turned into output
            // positions.
            const UniValue outputs{NormalizeOutputs(request.params[1])};
            const auto parsed{ParseOutputs(outputs)};
            const std::set<int> sffo{InterpretSubtractFeeFromOutputInstructions(options["subtractFeeFromOutputs"], outputs.getKeys())};
            const std::vector<CRecipient> recipients{CreateRecipients(parsed, sffo)};

            CCoinControl cc;
            // The default for add_inputs: one given input yields false, so that the wallet does
            // not add coins unasked, and no given input yields true.
            cc.m_add_other_inputs = tx.vin.empty();
            CopyInputWeightsToOptions(request.params[0], options);
            // The outputs go to FundTransaction as recipients, which also carry the choice of who
            // pays the fee. What tx still contributes is its inputs with their sequence numbers,
            // its version and its locktime.
            tx.vout.clear();

            // Created before funding, which may lock the selected coins, so that the snapshot
            // holds just the older locks.
            CallCoinLocks locks{wallet};
            const CreatedTransactionResult funded{FundTransaction(wallet, tx, recipients, options, cc, /*override_min_fee=*/true)};
            CMutableTransaction funded_tx{*funded.tx};
            // Adopted at once, because filling the PSVT below can still throw and would otherwise
            // leave the selected coins locked.
            locks.Adopt(funded_tx);

            PartiallySignedTransaction psvtx{funded_tx};
            const bool vip32derivs{PsvtFlag(request.params[4], true)};
            bool complete{true};
            // The PSVT is filled with what the wallet knows but not signed; signing is left to a
            // later call such as walletprocesspsvt. The complete flag is required by the call and
            // not reported.
            if (const std::optional<common::PSVTError> err{wallet.FillPSVT(psvtx, complete, SIGHASH_ALL, /*sign=*/false, vip32derivs)}) {
                throw JSONRPCPSVTError(*err);
            }

            UniValue result{UniValue::VType::Object};
            result.pushKV("psvt", EncodePsvt(psvtx));
            result.pushKV("fee", ValueFromAmount(funded.fee));
            // The test is on whether a position exists, not on its value: change at index 0 is
            // reported as 0, and a transaction without change as -1.
            result.pushKV("changepos", funded.change_pos ? static_cast<int>(*funded.change_pos) : -1);
            // Nothing that handles the transaction follows, so from here on the locks are meant to
            // outlive the call.
            locks.Keep();
            return result;
        }};
}

// --- send ---------------------------------------------------------------------------------

RPCHelpMan send()
{
    std::vector<RPCArg> options{PsvtAddInputsDoc()};
    for (RPCArg& arg : FundingSelectionDocs()) options.push_back(std::move(arg));
    // The options specific to send. fee_rate is marked as also positional because PsvtWithFeeArgs
    // adds a top-level argument of the same name; MoveFeeArgumentsIntoOptions settles which of the
    // two is used.
    std::vector<RPCArg> own{
        {"add_to_wallet", Type::BOOL, RPCArg::Default{true}, "When false, returns a serialized transaction which will not be added to the wallet or broadcast"},
        {"change_address", Type::STR, RPCArg::DefaultText{"automatic"}, "The vorlent address to receive the change"},
        {"change_position", Type::NUM, RPCArg::DefaultText{"random"}, "The index of the change output"},
        {"change_type", Type::STR, RPCArg::DefaultText{"set by -changetype"},
         "The output type to use. Only valid if change_address is not specified. Options are \"legacy\", \"p2sh-segwit\", \"bech32\" and \"bech32m\"."},
        {"fee_rate", Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"}, PsvtFeeRateHelp(),
         RPCArgOptions{.also_positional = true}},
        PsvtIncludeWatchingDoc(),
        {"inputs", Type::ARR, RPCArg::Default{UniValue::VType::Array}, "Specify inputs instead of adding them automatically. A JSON array of JSON objects",
            {
                {"txid", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                {"vout", Type::NUM, RPCArg::Optional::REQUIRED, "The output number"},
                {"sequence", Type::NUM, RPCArg::Optional::REQUIRED, "The sequence number"},
                PsvtInputWeightDoc(),
            }},
        {"locktime", Type::NUM, RPCArg::Default{0}, "Raw locktime. Non-0 value also locktime-activates inputs"},
        {"lock_unspents", Type::BOOL, RPCArg::Default{false}, "Lock selected unspent outputs"},
        {"psvt", Type::BOOL, RPCArg::DefaultText{"automatic"}, "Always return a PSVT, implies add_to_wallet=false."},
        {"subtract_fee_from_outputs", Type::ARR, RPCArg::Default{UniValue::VType::Array},
         "Outputs to subtract the fee from, specified as integer indices.\n"
         "The fee will be equally deducted from the amount of each specified output.\n"
         "Those recipients will receive less vorlents than you enter in their corresponding amount field.\n"
         "If no outputs are specified here, the sender pays the fee.",
            {
                {"vout_index", Type::NUM, RPCArg::Optional::OMITTABLE, "The zero-based output index, before a change output is added."},
            }},
        MaxTxWeightDoc(),
    };
    for (RPCArg& arg : own) options.push_back(std::move(arg));
    for (RPCArg& arg : FundingOptionDocs()) options.push_back(std::move(arg));

    return RPCHelpMan{"send",
        "\nEXPERIMENTAL warning: this call may be changed in future releases.\n"
        "\nSend a transaction.\n",
        PsvtWithFeeArgs({"outputs", Type::ARR, RPCArg::Optional::REQUIRED,
             "The outputs specified as key-value pairs.\n"
             "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be duplicated.\n"
             "At least one output of either type must be specified.\n"
             "For convenience, a dictionary, which holds the key-value pairs directly, is also accepted.",
             OutputsArgumentDoc(), RPCArgOptions{.no_type_check = true}}, std::move(options)),
        PsvtSendResult(),
        RPCExamples{
            "\nSend 0.1 " + CURRENCY_UNIT + " with a confirmation target of 6 blocks in economical fee estimate mode\n" +
            HelpExampleCli("send", "'{\"" + EXAMPLE_ADDRESS[0] + "\": 0.1}' 6 economical\n") +
            "Send 0.2 " + CURRENCY_UNIT + " with a fee rate of 1.1 " + CURRENCY_ATOM + "/vB using positional arguments\n" +
            HelpExampleCli("send", "'{\"" + EXAMPLE_ADDRESS[0] + "\": 0.2}' null \"unset\" 1.1\n") +
            "Send 0.2 " + CURRENCY_UNIT + " with a fee rate of 1 " + CURRENCY_ATOM + "/vB using the options argument\n" +
            HelpExampleCli("send", "'{\"" + EXAMPLE_ADDRESS[0] + "\": 0.2}' null \"unset\" null '{\"fee_rate\": 1}'\n") +
            "Send 0.3 " + CURRENCY_UNIT + " with a fee rate of 25 " + CURRENCY_ATOM + "/vB using named arguments\n" +
            HelpExampleCli("-named send", "outputs='{\"" + EXAMPLE_ADDRESS[0] + "\": 0.3}' fee_rate=25\n") +
            "Create a transaction that should confirm the next block, with a specific input, and return result without adding to wallet or broadcasting to the network\n" +
            HelpExampleCli("send", "'{\"" + EXAMPLE_ADDRESS[0] + "\": 0.1}' 1 economical '{\"add_to_wallet\": false, \"inputs\": [{\"txid\":\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0\", \"vout\":1}]}'")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};

            UniValue options{PsvtOptionsCopy(request.params[4])};
            // Has to come before funding, which reads the fee settings from the options alone.
            MoveFeeArgumentsIntoOptions(request.params[1], request.params[2], request.params[3], options);
            RejectCamelCaseOptions(options);
            const bool replaceable{PsvtReplaceable(wallet, options)};

            const UniValue outputs{NormalizeOutputs(request.params[0])};
            const auto parsed{ParseOutputs(outputs)};
            // The indices refer to the outputs in the caller's order, before a change output is
            // inserted. With outputs A and B, index 1 means B wherever the change ends up.
            const std::set<int> sffo{InterpretSubtractFeeFromOutputInstructions(options["subtract_fee_from_outputs"], outputs.getKeys())};
            const std::vector<CRecipient> recipients{CreateRecipients(parsed, sffo)};
            // Omitted inputs or locktime read as null here. The outputs are parsed a second time
            // as part of building the transaction and are cleared below, once the inputs have been
            // taken over.
            CMutableTransaction tx{ConstructTransaction(options["inputs"], request.params[0], options["locktime"], replaceable)};

            CCoinControl cc;
            cc.m_add_other_inputs = tx.vin.empty();
            // getInt throws on a value that is no number or does not fit an int, so a bad limit
            // fails before any coin is selected.
            if (SpendOptionHas(options, "max_tx_weight")) cc.m_max_weight = options["max_tx_weight"].getInt<int>();
            // The same object is source and destination, which CopyInputWeightsToOptions allows
            // for by adding its key last.
            CopyInputWeightsToOptions(options["inputs"], options);
            tx.vout.clear();

            CallCoinLocks locks{wallet};
            const CreatedTransactionResult funded{FundTransaction(wallet, tx, recipients, options, cc, /*override_min_fee=*/false)};
            const CMutableTransaction funded_tx{*funded.tx};
            // Signing and committing come next and can throw, so the locks made while funding are
            // taken over first.
            locks.Adopt(funded_tx);
            UniValue result{SignAndCommitOrReturn(pwallet, options, funded_tx)};
            // Reached for an incomplete transaction too. A PSVT that waits for other signers keeps
            // its coins locked if the caller asked for locks, so that they are not selected for
            // something else.
            locks.Keep();
            return result;
        }};
}

// --- sendall ------------------------------------------------------------------------------

namespace {
/** The recipients as address-amount pairs, the bare addresses (those that share the remainder)
 *  at zero. */
struct SendallRecipients {
    // One entry for each recipient in the caller's order, in the form ConstructTransaction takes.
    UniValue pairs{UniValue::VType::Array};
    // AssignRemainder divides by the size of this set, so the shares add up to the remainder as
    // long as each bare address has exactly one output.
    std::set<std::string> bare_addresses;
};

// The list ["A", {"B": 0.25}] becomes the pairs {"A": 0} and {"B": 0.25} with A as the one bare
// address. The zero holds the place until the fee is known, and AssignRemainder overwrites it. A
// recipient argument that is not an array makes get_array throw.
SendallRecipients ParseSendallRecipients(const UniValue& recipients)
{
    SendallRecipients parsed;
    for (const UniValue& recipient : recipients.get_array().getValues()) {
        if (recipient.isStr()) {
            UniValue pair{UniValue::VType::Object};
            pair.pushKV(recipient.get_str(), 0);
            parsed.pairs.push_back(std::move(pair));
            parsed.bare_addresses.insert(recipient.get_str());
        } else {
            // Anything that is not a string passes through unexamined; its form and amount are
            // left to ConstructTransaction.
            parsed.pairs.push_back(recipient);
        }
    }
    // Without a bare address nobody would receive what is left after the fixed amounts, and
    // AssignRemainder would divide by zero.
    if (parsed.bare_addresses.empty()) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Must provide at least one address without a specified amount");
    }
    return parsed;
}

/** The fee options, watch-only and the confirmation range of the coins to spend. */
CCoinControl SendallCoinControl(const CWallet& wallet, const UniValue& options)
{
    CCoinControl cc;
    // Expects the options after MoveFeeArgumentsIntoOptions, so positional fee arguments count as
    // well.
    ApplyFeeEstimateOptions(wallet, cc, options["conf_target"], options["estimate_mode"], options["fee_rate"], /*override_min_fee=*/false);
    cc.m_include_watch_only = ParseIncludeWatchonly(options["include_watching"], wallet);
    if (SpendOptionHas(options, "minconf")) {
        cc.m_min_depth = options["minconf"].get_int();
        if (cc.m_min_depth < 0) {
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Invalid minconf (minconf cannot be negative): %s", cc.m_min_depth));
        }
    }
    if (SpendOptionHas(options, "maxconf")) {
        cc.m_max_depth = options["maxconf"].get_int();
        // minconf must be read before this comparison, or maxconf would be held against the
        // default depth. A minconf of 6 with a maxconf of 3 fails; equal values are accepted.
        if (cc.m_max_depth < cc.m_min_depth) {
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("maxconf can't be lower than minconf: %d < %d", cc.m_max_depth, cc.m_min_depth));
        }
    }
    return cc;
}

/** The fee rate to pay: the requested one, or the wallet's estimate. */
CFeeRate SendallFeeRate(const CWallet& wallet, const CCoinControl& cc)
{
    FeeCalculation fee_calc;
    const CFeeRate fee_rate{GetMinimumFeeRate(wallet, cc, &fee_calc)};
    // A rate above the requested one means that a minimum applied. The call then fails instead of
    // quietly paying more: a request of 1 per vB against a minimum of 2 is refused, not raised.
    if (cc.m_fee_rate && fee_rate > *cc.m_fee_rate) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Fee rate (%s) is lower than the minimum fee rate setting (%s)",
                                                                cc.m_fee_rate->ToString(FeeEstimateMode::KEL_VB), fee_rate.ToString(FeeEstimateMode::KEL_VB)));
    }
    // Fallback is a matter of wallet settings, so an estimate that had to resort to it is refused
    // unless the wallet allows it.
    if (fee_calc.reason == FeeReason::FallbackFee && !wallet.m_fallback_fee_allowed) {
        throw JSONRPCError(RPC_ERR_WALLET, "Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable -fallbackfee.");
    }
    return fee_rate;
}

/** The send_max option, refused beside given inputs as minconf and maxconf are. */
bool SendallSendMax(const UniValue& options)
{
    const auto has = [&](const std::string& key) { return SpendOptionHas(options, key); };
    const bool send_max{has("send_max") ? options["send_max"].get_bool() : false};
    // The presence of the key counts, not its value: send_max set to false is refused beside
    // inputs as well. Given inputs are meant to be spent exactly as listed, so no option that
    // filters coins may accompany them.
    if (has("inputs") && has("send_max")) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Cannot combine send_max with specific inputs.");
    }
    if (has("inputs") && (has("minconf") || has("maxconf"))) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Cannot combine minconf or maxconf with specific inputs.");
    }
    return send_max;
}

/** The value of the inputs the caller gave, each checked to be the wallet's and unspent. */
CAmount SumGivenInputs(const CWallet& wallet, const CCoinControl& cc, const CMutableTransaction& tx) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // The caller holds the wallet mutex, so the spent and ownership checks here still hold when
    // the transaction is later signed and committed under the same lock.
    CAmount total_input_value{0};
    // A mask of the ownership kinds that are allowed. Watch-only coins count just when the options
    // or the wallet's default include them; they then yield a PSVT that someone else has to sign.
    const isminefilter accepted{cc.m_include_watch_only ? isminefilter{ISMINE_SPENDABLE | ISMINE_WATCH_ONLY} : isminefilter{ISMINE_SPENDABLE}};
    for (const CTxIn& input : tx.vin) {
        const COutPoint& out{input.prevout};
        // Tested first, so that a coin already spent gets its own message and not the general one
        // about unknown coins.
        if (wallet.IsSpent(out)) {
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Input not available. UTXO (%s:%d) was already spent.", out.hash.ToString(), out.n));
        }
        const CWalletTx* prev{wallet.GetWalletTx(out.hash.ToUint256())};
        // The order matters: the transaction must be known before its outputs are counted, and the
        // index must be in range before the output is read. The bitwise AND then tests ownership
        // against the accepted kinds.
        if (!prev || out.n >= prev->m_tx->vout.size() || !(wallet.IsMine(prev->m_tx->vout[out.n]) & accepted)) {
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Input not found. UTXO (%s:%d) is not part of wallet.", out.hash.ToString(), out.n));
        }
        total_input_value += prev->m_tx->vout[out.n].nValue;
    }
    return total_input_value;
}

/** Every available coin as an input, with send_max those that pay less than their own fee left
 *  out. Returns their value. */
CAmount AddAvailableCoins(const CWallet& wallet, const CCoinControl& cc, const CFeeRate& fee_rate, const bool send_max, const bool replaceable,
                          CMutableTransaction& tx) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    CAmount total_input_value{0};
    // Zero-valued coins too; the other limits are the filter's defaults: no sum or count limit,
    // spendable and mature coins only, locked ones skipped.
    CoinFilterParams filter;
    filter.min_amount = 0;
    for (const COutput& output : AvailableCoins(wallet, &cc, fee_rate, filter).All()) {
        // The size must be positive because it is cast to an unsigned type below, where -1 would
        // turn into 4294967295. Example for the filter: at 10 per vB an input of 68 bytes costs
        // 680. With send_max a coin worth 679 is left out and one worth 680 is kept; without it
        // both are spent.
        CHECK_NONFATAL(output.input_bytes > 0);
        // A coin that pays exactly its own fee is kept: it adds nothing but costs nothing.
        if (send_max && fee_rate.GetFee(static_cast<uint32_t>(output.input_bytes)) > output.txout.nValue) continue;
        // These inputs are added after ConstructTransaction ran, so their sequence number has to
        // be chosen here. The replaceable value signals that the transaction may be replaced, the
        // final one does not.
        tx.vin.emplace_back(output.outpoint, CScript{}, replaceable ? MAX_VIP125_RBF_SEQUENCE : uint32_t{CTxIn::SEQUENCE_FINAL});
        total_input_value += output.txout.nValue;
    }
    return total_input_value;
}

/** What is left for the bare addresses once the fee and the fixed amounts are paid. Fails on a
 *  fee over the cap, a transaction too large, or too little to pay for it. */
CAmount SendallRemainder(const CWallet& wallet, const CMutableTransaction& tx, const CFeeRate& fee_rate, const CAmount total_input_value,
                         const bool send_max) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // Needs the transaction with all its inputs and outputs in place and the bare outputs still at
    // zero. It changes nothing and returns the amount for AssignRemainder to hand out.
    std::vector<COutPoint> spent;
    spent.reserve(tx.vin.size());
    for (const CTxIn& input : tx.vin) spent.push_back(input.prevout);

    // Sized as if signed, with the largest signatures expected. The zero amounts do not distort
    // this, since an output's amount takes a fixed eight bytes whatever its value.
    const SignedTxSize size{CalculateMaximumSignedTxSize(CTransaction{tx}, &wallet, /*coin_control=*/nullptr)};
    // An input the wallet cannot size reads -1: priced as the largest count, which no balance pays.
    const CAmount size_fee{fee_rate.GetFee(static_cast<uint32_t>(size.vsize))};
    // Worked out for the spent coins as a set and charged on top of the size fee. When no value
    // comes back, nothing is added.
    const CAmount bump_fee{wallet.chain().calculateCombinedBumpFee(spent, fee_rate).value_or(0)};
    if (size_fee > wallet.m_max_tx_fee) {
        throw JSONRPCError(RPC_ERR_WALLET, common::TransactionErrorString(node::TransactionError::MAX_FEE_EXCEEDED).original);
    }
    // With inputs worth 100000, a size of 200 vB at 10 per vB and a bump fee of 500, the size fee
    // is 2000 and 97500 can be paid out.
    const CAmount effective_value{total_input_value - size_fee - bump_fee};
    // Zero is refused too, as it would leave nothing for any recipient. The message suggests
    // send_max only to callers who have not already used it.
    if (effective_value <= 0) {
        throw JSONRPCError(RPC_ERR_INSUFFICIENT_FUNDS, send_max ?
            "Total value of UTXO pool too low to pay for transaction, try using lower feerate." :
            "Total value of UTXO pool too low to pay for transaction. Try using lower feerate or excluding uneconomic UTXOs with 'send_max' option.");
    }
    if (size.weight > MAX_STANDARD_TX_WEIGHT) throw JSONRPCError(RPC_ERR_WALLET, "Transaction too large.");

    // Bare outputs are still zero, so the sum holds just the fixed amounts. Run after
    // AssignRemainder, it would count the shares as well.
    CAmount output_sum{0};
    for (const CTxOut& out : tx.vout) output_sum += out.nValue;
    // Tells apart two failures. With inputs of 100000 and fees of 2500, fixed outputs of 100001
    // exceed the funds themselves and fail here. Outputs of 99000 would fit but leave -1500 after
    // fees, and fail at the next check.
    if (output_sum > total_input_value) throw JSONRPCError(RPC_ERR_INSUFFICIENT_FUNDS, "Assigned more value to outputs than available funds.");
    const CAmount remainder{effective_value - output_sum};
    if (remainder < 0) throw JSONRPCError(RPC_ERR_INSUFFICIENT_FUNDS, "Insufficient funds for fees after creating specified outputs.");
    // Can be zero when the fixed amounts use up everything. The dust check in AssignRemainder then
    // has to judge the empty shares.
    return remainder;
}

/** Shares the remainder among the bare addresses, the first also what the division leaves;
 *  fails on any output that is dust. */
void AssignRemainder(const CWallet& wallet, CMutableTransaction& tx, const std::set<std::string>& bare_addresses, const CAmount remainder)
{
    // Not zero, because ParseSendallRecipients refuses a list without a bare address.
    const CAmount n{static_cast<CAmount>(bare_addresses.size())};
    // Integer division. A remainder of 72500 among three addresses gives 24166 each and leaves 2,
    // so the first gets 24168 and the whole amount is handed out.
    const CAmount share{remainder / n};
    bool first_share{true};
    // Dust is judged by the node's relay setting, as outputs below it would keep the transaction
    // from being relayed.
    const CFeeRate dust_rate{wallet.chain().relayDustFee()};
    for (CTxOut& out : tx.vout) {
        CTxDestination dest;
        ExtractDestination(out.scriptPubKey, dest);
        // An output stores a script and not the caller's text, so the address is rebuilt from the
        // script to look it up among the bare ones.
        const std::string address{EncodeDestination(dest)};
        if (bare_addresses.contains(address)) {
            out.nValue = share;
            // "First" goes by the order of the outputs in the transaction, which need not be the
            // sorted order of the set.
            if (first_share) out.nValue += remainder % n;
            first_share = false;
            // Checked after the amount is assigned, since the zero placeholder would not tell
            // anything. This failure counts as a lack of funds, while a fixed amount that is too
            // small, below, is the caller's mistake and reported as an invalid parameter.
            if (IsDust(out, dust_rate)) throw JSONRPCError(RPC_ERR_INSUFFICIENT_FUNDS, "Dynamically assigned remainder results in dust output.");
        } else if (IsDust(out, dust_rate)) {
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Specified output amount to %s is below dust threshold.", address));
        }
    }
}
} // namespace

RPCHelpMan sendall()
{
    // There are no change options here, because sendall creates no change output: what the fee and
    // the fixed amounts leave goes to the bare addresses.
    std::vector<RPCArg> options{
        {"add_to_wallet", Type::BOOL, RPCArg::Default{true}, "When false, returns the serialized transaction without broadcasting or adding it to the wallet"},
        {"fee_rate", Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"}, PsvtFeeRateHelp(),
         RPCArgOptions{.also_positional = true}},
        PsvtIncludeWatchingDoc(),
        {"inputs", Type::ARR, RPCArg::Default{UniValue::VType::Array},
         "Use exactly the specified inputs to build the transaction. Specifying inputs is incompatible with the send_max, minconf, and maxconf options.",
            {
                {"", Type::OBJ, RPCArg::Optional::OMITTABLE, "",
                    {
                        {"txid", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                        {"vout", Type::NUM, RPCArg::Optional::REQUIRED, "The output number"},
                        {"sequence", Type::NUM, RPCArg::DefaultText{"depends on the value of the 'replaceable' and 'locktime' arguments"}, "The sequence number"},
                    }},
            }},
        {"locktime", Type::NUM, RPCArg::Default{0}, "Raw locktime. Non-0 value also locktime-activates inputs"},
        {"lock_unspents", Type::BOOL, RPCArg::Default{false}, "Lock selected unspent outputs"},
        {"psvt", Type::BOOL, RPCArg::DefaultText{"automatic"}, "Always return a PSVT, implies add_to_wallet=false."},
        {"send_max", Type::BOOL, RPCArg::Default{false},
         "When true, only use UTXOs that can pay for their own fees to maximize the output amount. When 'false' (default), no UTXO is left behind. send_max is incompatible with providing specific inputs."},
        {"minconf", Type::NUM, RPCArg::Default{0}, "Require inputs with at least this many confirmations."},
        {"maxconf", Type::NUM, RPCArg::Optional::OMITTABLE, "Require inputs with at most this many confirmations."},
    };
    for (RPCArg& arg : FundingOptionDocs()) options.push_back(std::move(arg));

    return RPCHelpMan{"sendall",
        "EXPERIMENTAL warning: this call may be changed in future releases.\n"
        "\nSpend the value of all (or specific) confirmed UTXOs and unconfirmed change in the wallet to one or more recipients.\n"
        "Unconfirmed inbound UTXOs and locked UTXOs will not be spent. Sendall will respect the avoid_reuse wallet flag.\n"
        "If your wallet contains many small inputs, either because it received tiny payments or as a result of accumulating change, consider using `send_max` to exclude inputs that are worth less than the fees needed to spend them.\n",
        PsvtWithFeeArgs({"recipients", Type::ARR, RPCArg::Optional::REQUIRED,
             "The sendall destinations. Each address may only appear once.\n"
             "Optionally some recipients can be specified with an amount to perform payments, but at least one address must appear without a specified amount.\n",
                {
                    {"address", Type::STR, RPCArg::Optional::REQUIRED, "A vorlent address which receives an equal share of the unspecified amount."},
                    {"", Type::OBJ_USER_KEYS, RPCArg::Optional::OMITTABLE, "",
                        {
                            {"address", Type::AMOUNT, RPCArg::Optional::REQUIRED,
                             "A key-value pair. The key (string) is the vorlent address, the value (float or string) is the amount in " + CURRENCY_UNIT},
                        }},
                }}, std::move(options)),
        PsvtSendResult(),
        RPCExamples{
            "\nSpend all UTXOs from the wallet with a fee rate of 1 " + CURRENCY_ATOM + "/vB using named arguments\n" +
            HelpExampleCli("-named sendall", "recipients='[\"" + EXAMPLE_ADDRESS[0] + "\"]' fee_rate=1\n") +
            "Spend all UTXOs with a fee rate of 1.1 " + CURRENCY_ATOM + "/vB using positional arguments\n" +
            HelpExampleCli("sendall", "'[\"" + EXAMPLE_ADDRESS[0] + "\"]' null \"unset\" 1.1\n") +
            "Spend all UTXOs split into equal amounts to two addresses with a fee rate of 1.5 " + CURRENCY_ATOM + "/vB using the options argument\n" +
            HelpExampleCli("sendall", "'[\"" + EXAMPLE_ADDRESS[0] + "\", \"" + EXAMPLE_ADDRESS[1] + "\"]' null \"unset\" null '{\"fee_rate\": 1.5}'\n") +
            "Leave dust UTXOs in wallet, spend only UTXOs with positive effective value with a fee rate of 10 " + CURRENCY_ATOM + "/vB using the options argument\n" +
            HelpExampleCli("sendall", "'[\"" + EXAMPLE_ADDRESS[0] + "\"]' null \"unset\" null '{\"fee_rate\": 10, \"send_max\": true}'\n") +
            "Spend all UTXOs with a fee rate of 1.3 " + CURRENCY_ATOM + "/vB using named arguments and sending a 0.25 " + CURRENCY_UNIT + " to another recipient\n" +
            HelpExampleCli("-named sendall", "recipients='[{\"" + EXAMPLE_ADDRESS[1] + "\": 0.25}, \"" + EXAMPLE_ADDRESS[0] + "\"]' fee_rate=1.3\n")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // Waits before the wallet mutex is taken below, so other threads can go on using the
            // wallet in the meantime.
            wallet.BlockUntilSyncedToCurrentChain();

            UniValue options{PsvtOptionsCopy(request.params[4])};
            MoveFeeArgumentsIntoOptions(request.params[1], request.params[2], request.params[3], options);
            RejectCamelCaseOptions(options);

            const SendallRecipients recipients{ParseSendallRecipients(request.params[0])};
            // Comes before the fee rate, which is derived from the fee settings and limits stored
            // in cc.
            const CCoinControl cc{SendallCoinControl(wallet, options)};
            const bool replaceable{PsvtReplaceable(wallet, options)};
            const CFeeRate fee_rate{SendallFeeRate(wallet, cc)};
            // Holds every output from the start, the bare ones at zero, so that the size can be
            // computed before the amounts are known. Its input list is empty unless the caller
            // gave inputs.
            CMutableTransaction tx{ConstructTransaction(options["inputs"], recipients.pairs, options["locktime"], replaceable)};

            // Held until the handler returns, so no other thread using this mutex can spend or
            // lock the chosen coins between summing their value and committing the transaction.
            std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
            // Rejects conflicting options before any coin is looked at.
            const bool send_max{SendallSendMax(options)};
            // Given inputs are already in tx and just need checking and adding up. Otherwise the
            // available coins are appended to tx here. Either way the input list is final
            // afterwards, which the size calculation depends on.
            const CAmount total_input_value{SpendOptionHas(options, "inputs") ? SumGivenInputs(wallet, cc, tx)
                                                                              : AddAvailableCoins(wallet, cc, fee_rate, send_max, replaceable, tx)};
            // The remainder is computed as an argument, and so before any output is changed. Since
            // no change output exists, the difference between inputs and outputs is then exactly
            // the size fee plus the bump fee.
            AssignRemainder(wallet, tx, recipients.bare_addresses, SendallRemainder(wallet, tx, fee_rate, total_input_value, send_max));

            // Has to precede the LockCoin calls below, or the snapshot would contain them and
            // Adopt would take them for the user's own locks.
            CallCoinLocks locks{wallet};
            // sendall does not go through FundTransaction, so it handles this option itself. If
            // signing throws afterwards, the adopted locks are removed again.
            if (SpendOptionHas(options, "lock_unspents") && options["lock_unspents"].get_bool()) {
                for (const CTxIn& input : tx.vin) wallet.LockCoin(input.prevout);
                locks.Adopt(tx);
            }
            UniValue result{SignAndCommitOrReturn(pwallet, options, tx)};
            // As in send, an incomplete transaction also gets here, and its coins stay locked if
            // the caller asked for that.
            locks.Keep();
            return result;
        }};
}
} // namespace wallet
