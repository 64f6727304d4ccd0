/*
 * Turns the arguments of the spending commands into recipients and coin control, then creates,
 * funds or signs transactions with them. Outputs and the positions that pay the fee become
 * CRecipient entries, while fee and selection choices are gathered in a CCoinControl. Both go
 * either to SendMoney, which signs and commits, or to FundTransaction, which adds inputs and
 * change and leaves signing to the caller. Positions refer to the outputs in the caller's order,
 * so they are resolved before anything is shuffled. The wallet is the state the commands share;
 * they wait for the chain first where they need recent coins, then take its mutex.
 */
#include <wallet/rpc/spend.h>

#include <common/messages.h>
#include <consensus/consensus.h>
#include <core_io.h>
#include <key_io.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <random.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/coinselection.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <optional>

namespace wallet {
namespace {
using Type = RPCArg::Type;
using RType = RPCResult::Type;

/** Every key the funding options accept; the funding commands' own keys only pass the check. */
const std::map<std::string, UniValueType>& SpendFundingOptionTypes()
{
    // Built on the first call and then only read; C++ runs this initialisation once even when
    // several threads arrive together. FundTransaction checks against it strictly, so a key that
    // is not listed is refused: a new funding option has to be added here as well as read there.
    // Both spellings of an alias are listed. The two fee rates carry no type because an amount may
    // come as a number or as a string.
    static const std::map<std::string, UniValueType> types{
        {"add_inputs", UniValueType(UniValue::VType::Bool)},
        {"include_unsafe", UniValueType(UniValue::VType::Bool)},
        {"add_to_wallet", UniValueType(UniValue::VType::Bool)},
        {"changeAddress", UniValueType(UniValue::VType::String)},
        {"change_address", UniValueType(UniValue::VType::String)},
        {"changePosition", UniValueType(UniValue::VType::Number)},
        {"change_position", UniValueType(UniValue::VType::Number)},
        {"change_type", UniValueType(UniValue::VType::String)},
        {"includeWatching", UniValueType(UniValue::VType::Bool)},
        {"include_watching", UniValueType(UniValue::VType::Bool)},
        {"inputs", UniValueType(UniValue::VType::Array)},
        {"lockUnspents", UniValueType(UniValue::VType::Bool)},
        {"lock_unspents", UniValueType(UniValue::VType::Bool)},
        {"locktime", UniValueType(UniValue::VType::Number)},
        {"fee_rate", UniValueType()},
        {"feeRate", UniValueType()},
        {"psvt", UniValueType(UniValue::VType::Bool)},
        {"solving_data", UniValueType(UniValue::VType::Object)},
        {"subtractFeeFromOutputs", UniValueType(UniValue::VType::Array)},
        {"subtract_fee_from_outputs", UniValueType(UniValue::VType::Array)},
        {"replaceable", UniValueType(UniValue::VType::Bool)},
        {"conf_target", UniValueType(UniValue::VType::Number)},
        {"estimate_mode", UniValueType(UniValue::VType::String)},
        {"minconf", UniValueType(UniValue::VType::Number)},
        {"maxconf", UniValueType(UniValue::VType::Number)},
        {"input_weights", UniValueType(UniValue::VType::Array)},
        {"max_tx_weight", UniValueType(UniValue::VType::Number)},
    };
    return types;
}

/** The keys and scripts of "solving_data", which size inputs the wallet cannot solve. */
void SpendReadSolvingData(const UniValue& solving_data, FlatSigningProvider& out)
{
    // Each of the three lists may be missing. Entries are added to what `out` already holds, and
    // emplace keeps the first entry when a key or script is repeated.
    if (SpendOptionHas(solving_data, "pubkeys")) {
        for (const UniValue& value : solving_data["pubkeys"].get_array().getValues()) {
            const CPubKey pubkey{HexToPubKey(value.get_str())};
            out.pubkeys.emplace(pubkey.GetID(), pubkey);
            // A key alone may be spent as P2WPKH; its script sizes that input.
            const CScript script{GetScriptForDestination(WitnessV0KeyHash(pubkey))};
            out.scripts.emplace(CScriptID(script), script);
        }
    }
    if (SpendOptionHas(solving_data, "scripts")) {
        for (const UniValue& value : solving_data["scripts"].get_array().getValues()) {
            const std::string& text{value.get_str()};
            // Checked first because ParseHex cannot report bad text: it would hand back bytes that
            // do not stand for the caller's script. An odd number of digits, such as "abc", is
            // refused too.
            if (!IsHex(text)) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, strprintf("'%s' is not hex", text));
            const std::vector<unsigned char> bytes{ParseHex(text)};
            const CScript script(bytes.begin(), bytes.end());
            out.scripts.emplace(CScriptID(script), script);
        }
    }
    if (SpendOptionHas(solving_data, "descriptors")) {
        for (const UniValue& value : solving_data["descriptors"].get_array().getValues()) {
            const std::string& text{value.get_str()};
            FlatSigningProvider provider;
            std::string error;
            // The checksum is required, so a mistyped descriptor is refused instead of sizing the
            // wrong script. Keys written in the text land in the provider, and on failure the
            // parser's own reason goes into the error.
            const std::unique_ptr<Descriptor> desc{Parse(text, provider, error, /*require_checksum=*/true)};
            if (!desc) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Unable to parse descriptor '%s': %s", text, error));
            std::vector<CScript> scripts;
            // The provider is both the source of keys and the place where the expanded keys and
            // scripts are stored; that is what gets merged below, and the script list itself is
            // not used further. A ranged descriptor contributes the scripts of index 0 alone.
            desc->Expand(0, provider, scripts, provider);
            out.Merge(std::move(provider));
        }
    }
}

// One text for the commands that take a mode, so that their help cannot drift apart. The second
// line of the default's description is broken by hand to fit the help layout.
std::string SpendFeeModeHelp()
{
    return "The fee estimate mode, must be one of (case insensitive):\n" +
           common::FeeModesDetail("economical mode is used if the transaction is replaceable;\notherwise, conservative mode is used");
}

/** The bare txid, or the object of txid and fee reason, as the two send commands return. */
RPCResults SpendSendResults(const std::string& txid_text)
{
    // These alternatives must stay in step with what SendMoney returns: a bare string without
    // verbose, an object with these two keys with it. A key added there has to be described here.
    return {
        RPCResult{"if verbose is not set or set to false", RType::STR_HEX, "txid", txid_text},
        RPCResult{"if verbose is set to true", RType::OBJ, "", "",
            {
                {RType::STR_HEX, "txid", txid_text},
                {RType::STR, "fee_reason", "The transaction fee reason."},
            }},
    };
}

/** A string argument that is given, not null and not empty. */
bool SpendTextGiven(const UniValue& value) { return !value.isNull() && !value.get_str().empty(); }

/** The caller's replaceability, unset unless given. */
void SpendSetReplaceable(CCoinControl& cc, const UniValue& replaceable)
{
    // Null leaves the field untouched, which matters because ApplyFeeEstimateOptions later fills
    // in true for an explicit fee rate when nothing was chosen. Callers therefore run this first.
    if (!replaceable.isNull()) cc.m_replaceable = replaceable.get_bool();
}
} // namespace

// Compares names and ignores values, so a key set to null counts as present. Indexing cannot show
// that, since it gives null for a missing key as well. FundTransaction uses this to refuse pairs
// of options, and to skip options altogether when the argument is null or a bare boolean, which
// have no keys.
bool SpendOptionHas(const UniValue& options, const std::string& key)
{
    if (!options.isObject()) return false;
    for (const std::string& k : options.getKeys()) {
        if (k == key) return true;
    }
    return false;
}

// Pairs each output with its fee flag by position: for outputs A, B, C and the set {2}, only C
// pays towards the fee. The order is kept. A position beyond the list has no effect here, so range
// checks belong to InterpretSubtractFeeFromOutputInstructions.
std::vector<CRecipient> CreateRecipients(const std::vector<std::pair<CTxDestination, CAmount>>& outputs,
                                         const std::set<int>& subtract_fee_outputs)
{
    std::vector<CRecipient> recipients;
    recipients.reserve(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
        const auto& [destination, amount] = outputs[i];
        recipients.push_back(CRecipient{destination, amount, subtract_fee_outputs.contains(static_cast<int>(i))});
    }
    return recipients;
}

// Turns the different forms of the fee instruction into output positions. Null and false give an
// empty set, so the sender pays; true means the first output; an array may mix names and numbers.
// For destinations A, B, C, the array ["C", 0] gives {0, 2}. Names that match no destination, and
// elements that are neither string nor number, add nothing.
std::set<int> InterpretSubtractFeeFromOutputInstructions(const UniValue& sffo_instructions,
                                                         const std::vector<std::string>& destinations)
{
    std::set<int> positions;
    if (sffo_instructions.isNull()) return positions;
    if (sffo_instructions.isBool()) {
        // True needs no look at the destinations; it is the form sendtoaddress passes, where there
        // is one output.
        if (sffo_instructions.get_bool()) positions.insert(0);
        return positions;
    }
    for (const UniValue& element : sffo_instructions.getValues()) {
        if (element.isStr()) {
            // Stops at the first match, so a name stands for one position even when it occurs
            // several times. fundrawtransaction relies on this: it names all its outputs "dummy",
            // and that word selects position 0 alone.
            for (size_t i = 0; i < destinations.size(); ++i) {
                if (destinations[i] == element.get_str()) {
                    positions.insert(static_cast<int>(i));
                    break;
                }
            }
        } else if (element.isNum()) {
            const int pos{element.get_int()};
            // A position may already be in the set through a name: with A first, ["A", 0] is
            // refused as a duplicate. Repeating a name is no error, since inserting into the set
            // again changes nothing.
            if (positions.contains(pos)) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Invalid parameter, duplicated position: %d", pos));
            }
            // Has to come before the comparison below, whose cast would turn -1 into a huge
            // unsigned number and report it as too large.
            if (pos < 0) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Invalid parameter, negative position: %d", pos));
            // Valid positions end one below the count: with three outputs 2 passes and 3 is
            // refused.
            if (static_cast<size_t>(pos) >= destinations.size()) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Invalid parameter, position too large: %d", pos));
            }
            positions.insert(pos);
        }
    }
    return positions;
}

// The common end of sendtoaddress and sendmany, called with the wallet mutex held so that no other
// thread changes the coins between selection and commit. Creation signs as well, so nothing is
// committed unless a complete transaction came back. The recipients are taken by reference and
// reordered in place: the caller must not use positions in them afterwards.
UniValue SendMoney(CWallet& wallet, const CCoinControl& coin_control, std::vector<CRecipient>& recipients,
                   CWalletTx::mapValue_t map_value, bool verbose)
{
    EnsureWalletIsUnlocked(wallet);
    // Creation below asks for signatures, which such a wallet cannot make with its own keys, so
    // the call ends before coins are selected.
    if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        throw JSONRPCError(RPC_ERR_WALLET, "Error: Private keys are disabled for this wallet");
    }
    // The outputs' order must not tell which one is the payment.
    FastRandomContext rng;
    // Must come after the fee flags are set. Each flag lives inside its CRecipient and moves with
    // it, while a separate set of positions would point at the wrong outputs after this line.
    ShuffleWithRng(recipients, rng);

    auto created{CreateTransaction(wallet, recipients, /*change_pos=*/std::nullopt, coin_control, /*sign=*/true)};
    // Callers rely on -6 for every kind of creation failure; the text tells them apart.
    if (!created) throw JSONRPCError(RPC_ERR_INSUFFICIENT_FUNDS, util::ResultErrorString(created).original);
    // A shared reference to the finished transaction, used for the commit and again for the id in
    // the result. The fee reason below is still read from the creation result, which stays alive
    // until the end.
    const CTransactionRef tx{created->tx};
    wallet.CommitTransaction(tx, std::move(map_value), /*orderForm=*/{});
    // The bare id is the older form of the answer and stays the default; the object appears on
    // request, with the reason the fee calculation recorded.
    if (!verbose) return tx->GetHash().GetHex();
    UniValue result{UniValue::VType::Object};
    result.pushKV("txid", tx->GetHash().GetHex());
    result.pushKV("fee_reason", common::StringForFeeReason(created->fee_calc.reason));
    return result;
}

// Applies one of two exclusive ways to set the fee: an explicit rate, or an estimate steered by
// target and mode. Here null means not given, unlike in SpendOptionHas. When all three are null,
// cc keeps its fee settings, so a rate that FundTransaction took from "feeRate" survives the call.
void ApplyFeeEstimateOptions(const CWallet& wallet, CCoinControl& cc, const UniValue& conf_target,
                             const UniValue& estimate_mode, const UniValue& fee_rate, bool override_min_fee)
{
    if (!fee_rate.isNull()) {
        if (!conf_target.isNull()) {
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Cannot specify both conf_target and fee_rate. Please provide either a confirmation target in blocks for automatic fee estimation, or an explicit fee rate.");
        }
        // The mode "unset" counts as no choice, so that positional callers can fill the slot: the
        // sendtoaddress example passes null "unset" null 1.1 to reach the rate. Another mode next
        // to a rate is refused.
        if (!estimate_mode.isNull() && estimate_mode.get_str() != "unset") {
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Cannot specify both estimate_mode and fee_rate");
        }
        // kel/vB with three decimals is the same number of kel per 1,000 vB.
        cc.m_fee_rate = CFeeRate{AmountFromValue(fee_rate, /*decimals=*/3)};
        // Marks the rate as exact, as FundTransaction does for the older "feeRate" key.
        // fundrawtransaction asks for this; sendtoaddress and sendmany pass false.
        if (override_min_fee) cc.m_exact_fee_rate = true;
        // A caller who fixes the rate may want to raise it later.
        if (!cc.m_replaceable) cc.m_replaceable = true;
        return;
    }
    // The parser writes the mode straight into cc when it knows the word. The null test comes
    // first, so a missing mode leaves the present one in place.
    if (!estimate_mode.isNull() && !common::FeeModeFromString(estimate_mode.get_str(), cc.m_estimate_mode)) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, common::InvalidEstimateModeErrorMessage());
    }
    // The largest target the estimator can answer for is passed along as the bound, because it
    // depends on the running node and is no fixed number.
    if (!conf_target.isNull()) cc.m_conf_target = ParseConfirmTarget(conf_target, wallet.chain().estimateMaxBlocks());
}

// Records the caller's maximum weight for each listed input, for use when the wallet cannot work
// out an input's size itself. Entries are checked and stored one by one; a bad one ends the call
// with an exception, after earlier entries have already reached cc.
void SetOptionsInputWeights(const UniValue& inputs, CCoinControl& cc)
{
    for (const UniValue& input : inputs.get_array().getValues()) {
        const uint256 txid{ParseHashO(input, "txid")};
        const UniValue& vout_v{input.find_value("vout")};
        // A missing key reads as null and is no number, so an absent index and one of the wrong
        // type give the same error.
        if (!vout_v.isNum()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, missing vout key");
        const int vout{vout_v.get_int()};
        // Refused before the cast to an unsigned index below, where -1 would become 4294967295.
        if (vout < 0) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative");
        const UniValue& weight_v{input.find_value("weight")};
        if (!weight_v.isNum()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, missing weight key");
        const int64_t weight{weight_v.getInt<int64_t>()};
        // The smallest input: outpoint, sequence and an empty signature script, plus an empty witness.
        const int64_t min_input_weight{41 * WITNESS_SCALE_FACTOR + 1};
        // In numbers: 36 bytes of outpoint, 4 of sequence and 1 for the empty script's length make
        // 41; times 4 is 164, plus 1 for the empty witness is 165. So 164 is refused and 165
        // passes.
        if (weight < min_input_weight) {
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, weight cannot be less than 165 (41 bytes (size of outpoint + sequence + empty scriptSig) * 4 (witness scaling factor)) + 1 (empty witness)");
        }
        // The limit itself passes. A single input heavier than a whole standard transaction could
        // never be part of one.
        if (weight > MAX_STANDARD_TX_WEIGHT) {
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Invalid parameter, weight cannot be greater than the maximum standard tx weight of %d", MAX_STANDARD_TX_WEIGHT));
        }
        cc.SetInputWeight(COutPoint(Txid::FromUint256(txid), static_cast<uint32_t>(vout)), weight);
    }
}

// Reads the funding options into cc, then has the wallet add inputs and, where needed, change.
// Values that the caller set in cc beforehand act as defaults, which an option given here
// replaces. The transaction brings its existing inputs, while its outputs come separately as
// recipients with their fee flags. Errors in the options are thrown before any coins are selected
// or locked.
CreatedTransactionResult FundTransaction(CWallet& wallet, const CMutableTransaction& tx, const std::vector<CRecipient>& recipients,
                                         const UniValue& options, CCoinControl& cc, bool override_min_fee)
{
    // Outputs left in the transaction would exist twice, there and in the recipients. A caller has
    // to clear them first, as fundrawtransaction does.
    CHECK_NONFATAL(tx.vout.empty());
    wallet.BlockUntilSyncedToCurrentChain();

    // Stays unset unless the caller names a position, which leaves the choice to the wallet.
    // Position 0 is a valid request, so it could not double as the mark for no choice.
    std::optional<unsigned int> change_position;
    bool lock_unspents{false};
    // The argument has three forms: nothing, a bare boolean, or an object of options. The first
    // two settle just the watch-only choice and leave the rest of cc as the caller prepared it.
    if (options.isNull()) {
        cc.m_include_watch_only = ParseIncludeWatchonly(NullUniValue, wallet);
    } else if (options.isBool()) {
        // The older form of the argument: only the watch-only choice.
        cc.m_include_watch_only = options.get_bool();
    } else {
        // A value of another type has no keys: it reads as an empty object.
        if (options.isObject()) RPCTypeCheckObj(options, SpendFundingOptionTypes(), /*fAllowNull=*/true, /*fStrict=*/true);
        // Presence is tested by name, so an option set to null passes the type check, which allows
        // null, but is then read and throws in its accessor where a boolean, string or number is
        // needed.
        auto has = [&](const std::string& key) { return SpendOptionHas(options, key); };
        // Of an alias pair the snake_case key wins; the other is then not read at all.
        auto either = [&](const std::string& snake, const std::string& camel) -> const UniValue& {
            // With neither key present this gives null, because indexing a missing key does. The
            // watch-only line below depends on that to get the wallet's default; the other uses
            // test for the keys first.
            return has(snake) ? options[snake] : options[camel];
        };

        // Without the key the caller's own default stays: fundrawtransaction sets it to true
        // before the call.
        if (has("add_inputs")) cc.m_add_other_inputs = options["add_inputs"].get_bool();
        if (has("change_address") || has("changeAddress")) {
            const CTxDestination dest{DecodeDestination(either("change_address", "changeAddress").get_str())};
            if (!IsValidDestination(dest)) {
                throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Change address must be a valid vorlent address");
            }
            cc.m_change_dest = dest;
        }
        if (has("change_position") || has("changePosition")) {
            const int pos{either("change_position", "changePosition").get_int()};
            // One more place than there are recipients is allowed, since change may also come
            // last. With two recipients 0, 1 and 2 pass and 3 is refused. The sign is tested
            // first, ahead of the unsigned cast.
            if (pos < 0 || static_cast<size_t>(pos) > recipients.size()) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "changePosition out of bounds");
            }
            change_position = static_cast<unsigned int>(pos);
        }
        if (has("change_type")) {
            // An address already fixes the type of the change output, so naming both could
            // contradict. Either spelling of the address key triggers the refusal.
            if (has("change_address") || has("changeAddress")) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Cannot specify both change address and address type options");
            }
            const std::string& text{options["change_type"].get_str()};
            const std::optional<OutputType> type{ParseOutputType(text)};
            if (!type) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, strprintf("Unknown change type '%s'", text));
            cc.m_change_output_type = *type;
        }
        // Read even when neither key is given, so that the default can depend on the wallet: null
        // stands for "not said".
        cc.m_include_watch_only = ParseIncludeWatchonly(either("include_watching", "includeWatching"), wallet);
        if (has("lock_unspents") || has("lockUnspents")) lock_unspents = either("lock_unspents", "lockUnspents").get_bool();
        if (has("include_unsafe")) cc.m_use_unsafe_inputs = options["include_unsafe"].get_bool();
        // The older rate key excludes the other fee choices by presence alone, so even a null
        // "fee_rate" beside it is an error. The checks come before the rate is stored.
        if (has("feeRate")) {
            if (has("fee_rate")) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Cannot specify both fee_rate (%s/vB) and feeRate (%s/kvB)", CURRENCY_ATOM, CURRENCY_UNIT));
            }
            if (has("conf_target")) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Cannot specify both conf_target and feeRate. Please provide either a confirmation target in blocks for automatic fee estimation, or an explicit fee rate.");
            }
            if (has("estimate_mode")) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Cannot specify both estimate_mode and feeRate");
            // The unit differs from that of "fee_rate": this key counts whole currency units per
            // 1,000 vB, the other the smallest unit per vB. The amount is therefore parsed with
            // the default decimals, not with three.
            cc.m_fee_rate = CFeeRate{AmountFromValue(options["feeRate"])};
            // The older key always paid its rate as given.
            cc.m_exact_fee_rate = true;
        }
        // Has to run before ApplyFeeEstimateOptions, which sets replaceable for an explicit fee
        // rate if no choice was made by then.
        if (has("replaceable")) cc.m_replaceable = options["replaceable"].get_bool();
        if (has("minconf")) {
            // Stored before "maxconf" is read, because the check there compares with this field.
            cc.m_min_depth = options["minconf"].get_int();
            if (cc.m_min_depth < 0) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Negative minconf");
        }
        if (has("maxconf")) {
            cc.m_max_depth = options["maxconf"].get_int();
            // Compares with the minimum in force, given or default. With a minimum of 6, a maximum
            // of 6 passes and 3 is refused. Without "maxconf" there is no comparison.
            if (cc.m_max_depth < cc.m_min_depth) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("maxconf can't be lower than minconf: %d < %d", cc.m_max_depth, cc.m_min_depth));
            }
        }
        // Missing keys arrive as null here, which this call treats as not given. After "feeRate"
        // all three are null, since the checks above ruled out the keys, and the stored rate is
        // kept.
        ApplyFeeEstimateOptions(wallet, cc, options["conf_target"], options["estimate_mode"], options["fee_rate"], override_min_fee);
    }

    // These three lie outside the branches above and still do nothing for a null or boolean
    // argument, which SpendOptionHas treats as having no keys.
    if (SpendOptionHas(options, "solving_data")) SpendReadSolvingData(options["solving_data"].get_obj(), cc.m_external_solving_data);
    // The weights come from the options alone. Commands that take them with their inputs move them
    // here first, as CopyInputWeightsToOptions does.
    if (SpendOptionHas(options, "input_weights")) SetOptionsInputWeights(options["input_weights"], cc);
    if (SpendOptionHas(options, "max_tx_weight")) cc.m_max_weight = options["max_tx_weight"].get_int();

    // Tested after the options, so a bad option is reported before missing outputs. It also covers
    // a raw transaction that was decoded without outputs.
    if (recipients.empty()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "TX must have at least one output");

    // Calls the wallet's function of the same name, chosen by its different parameters: position,
    // lock choice and coin control in place of the options object. The qualified name works
    // although a parameter is also called wallet, as lookup before :: ignores variables.
    auto funded{wallet::FundTransaction(wallet, tx, recipients, change_position, lock_unspents, cc)};
    if (!funded) throw JSONRPCError(RPC_ERR_WALLET, util::ResultErrorString(funded).original);
    return *funded;
}

std::vector<RPCArg> FundingOptionDocs()
{
    // The mark also_positional tells the help code that a name may appear both among the options
    // and as a positional argument, as in the commands that use MoveFeeArgumentsIntoOptions.
    // Without it the repeated name would look like a mistake in the command's definition.
    return {
        {"conf_target", Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"}, "Confirmation target in blocks",
         RPCArgOptions{.also_positional = true}},
        {"estimate_mode", Type::STR, RPCArg::Default{"unset"}, SpendFeeModeHelp(), RPCArgOptions{.also_positional = true}},
        {"replaceable", Type::BOOL, RPCArg::DefaultText{"wallet default"},
         "Marks this transaction as VIP125-replaceable.\nAllows this transaction to be replaced by a transaction with higher fees"},
        {"solving_data", Type::OBJ, RPCArg::Optional::OMITTABLE,
         "Keys and scripts needed for producing a final transaction with a dummy signature.\nUsed for fee estimation during coin selection.",
            {
                {"pubkeys", Type::ARR, RPCArg::Default{UniValue::VType::Array}, "Public keys involved in this transaction.",
                    {
                        {"pubkey", Type::STR_HEX, RPCArg::Optional::OMITTABLE, "A public key"},
                    }},
                {"scripts", Type::ARR, RPCArg::Default{UniValue::VType::Array}, "Scripts involved in this transaction.",
                    {
                        {"script", Type::STR_HEX, RPCArg::Optional::OMITTABLE, "A script"},
                    }},
                {"descriptors", Type::ARR, RPCArg::Default{UniValue::VType::Array}, "Descriptors that provide solving data for this transaction.",
                    {
                        {"descriptor", Type::STR, RPCArg::Optional::OMITTABLE, "A descriptor"},
                    }},
            }},
    };
}

// A separate text because FundingCamelCaseDocs takes the watch-only help from its caller, and a
// command may need different words there.
std::string IncludeWatchingHelp()
{
    return "Also select inputs which are watch only.\n"
           "Only solvable inputs can be used. Watch-only destinations are solvable if the public key and/or output script was imported,\n"
           "e.g. with 'importpubkey' or 'importmulti' with the 'pubkeys' or 'desc' field.";
}

std::vector<RPCArg> FundingSelectionDocs()
{
    // The defaults here are words for the help only. The values in force come from cc, so a change
    // of default has to be made in both places.
    return {
        {"include_unsafe", Type::BOOL, RPCArg::Default{false},
         "Include inputs that are not safe to spend (unconfirmed transactions from outside keys and unconfirmed replacement transactions).\n"
         "Warning: the resulting transaction may become invalid if one of the unsafe inputs disappears.\n"
         "If that happens, you will need to fund the transaction with different inputs and republish it."},
        {"minconf", Type::NUM, RPCArg::Default{0}, "If add_inputs is specified, require inputs with at least this many confirmations."},
        {"maxconf", Type::NUM, RPCArg::Optional::OMITTABLE, "If add_inputs is specified, require inputs with at most this many confirmations."},
    };
}

std::vector<RPCArg> FundingCamelCaseDocs(const std::string& include_watching_help, const std::string& subtract_fee_first_line)
{
    // The two parameters carry the wording that differs between commands. The first line of the
    // fee text is put directly before the shared lines, so it must bring its own line break, as
    // "The integers.\n" does. The names have to match the keys in SpendFundingOptionTypes.
    return {
        {"changeAddress", Type::STR, RPCArg::DefaultText{"automatic"}, "The vorlent address to receive the change"},
        {"changePosition", Type::NUM, RPCArg::DefaultText{"random"}, "The index of the change output"},
        {"change_type", Type::STR, RPCArg::DefaultText{"set by -changetype"},
         "The output type to use. Only valid if changeAddress is not specified. Options are \"legacy\", \"p2sh-segwit\", \"bech32\", and \"bech32m\"."},
        {"includeWatching", Type::BOOL, RPCArg::DefaultText{"true for watch-only wallets, otherwise false"}, include_watching_help},
        {"lockUnspents", Type::BOOL, RPCArg::Default{false}, "Lock selected unspent outputs"},
        {"fee_rate", Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
         "Specify a fee rate in " + CURRENCY_ATOM + "/vB."},
        {"feeRate", Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
         "Specify a fee rate in " + CURRENCY_UNIT + "/kvB."},
        {"subtractFeeFromOutputs", Type::ARR, RPCArg::Default{UniValue::VType::Array},
         subtract_fee_first_line +
         "The fee will be equally deducted from the amount of each specified output.\n"
         "Those recipients will receive less vorlents than you enter in their corresponding amount field.\n"
         "If no outputs are specified here, the sender pays the fee.",
            {
                {"vout_index", Type::NUM, RPCArg::Optional::OMITTABLE, "The zero-based output index, before a change output is added."},
            }},
    };
}

RPCArg MaxTxWeightDoc()
{
    // The default shown is the same constant that bounds a single input in SetOptionsInputWeights,
    // so the help follows when the policy limit changes.
    return {"max_tx_weight", Type::NUM, RPCArg::Default{MAX_STANDARD_TX_WEIGHT},
            "The maximum acceptable transaction weight.\nTransaction building will fail if this can not be satisfied."};
}

// --- fundrawtransaction -------------------------------------------------------------------

RPCHelpMan fundrawtransaction()
{
    // The list is put together from the shared parts in the order in which the help shows them,
    // and is then moved into the command's definition. It must not be used after that.
    std::vector<RPCArg> options{
        {"add_inputs", Type::BOOL, RPCArg::Default{true}, "For a transaction with existing inputs, automatically include more if they are not enough."},
    };
    // The temporary vector lives until the loop ends, so moving its elements out is allowed and
    // spares copies of nested argument trees.
    for (RPCArg& arg : FundingSelectionDocs()) options.push_back(std::move(arg));
    for (RPCArg& arg : FundingCamelCaseDocs(IncludeWatchingHelp(), "The integers.\n")) options.push_back(std::move(arg));
    // The inner names and the required marks follow what SetOptionsInputWeights reads: it refuses
    // an entry that lacks one of the three.
    options.push_back({"input_weights", Type::ARR, RPCArg::Optional::OMITTABLE, "Inputs and their corresponding weights",
        {
            {"", Type::OBJ, RPCArg::Optional::OMITTABLE, "",
                {
                    {"txid", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                    {"vout", Type::NUM, RPCArg::Optional::REQUIRED, "The output index"},
                    {"weight", Type::NUM, RPCArg::Optional::REQUIRED,
                     "The maximum weight for this input, including the weight of the outpoint and sequence number. "
                     "Note that serialized signature sizes are not guaranteed to be consistent, "
                     "so the maximum DER signatures size of 73 bytes should be used when considering ECDSA signatures. "
                     "Remember to convert serialized sizes to weight units when necessary."},
                }},
        }});
    options.push_back(MaxTxWeightDoc());
    for (RPCArg& arg : FundingOptionDocs()) options.push_back(std::move(arg));

    // The options argument is exempt from the general type check because a bare boolean is
    // accepted in its place; FundTransaction sorts out the forms and checks the object's keys
    // itself.
    return RPCHelpMan{"fundrawtransaction",
        "\nIf the transaction has no inputs, they will be automatically selected to meet its out value.\n"
        "It will add at most one change output to the outputs.\n"
        "No existing outputs will be modified unless \"subtractFeeFromOutputs\" is specified.\n"
        "Note that inputs which were signed may need to be resigned after completion since in/outputs have been added.\n"
        "The inputs added will not be signed, use signrawtransactionwithkey\n"
        "or signrawtransactionwithwallet for that.\n"
        "All existing inputs must either have their previous output transaction be in the wallet\n"
        "or be in the UTXO set. Solving data must be provided for non-wallet inputs.\n"
        "Note that all inputs selected must be of standard form and P2SH scripts must be\n"
        "in the wallet using importaddress or addmultisigaddress (to calculate fees).\n"
        "You can see whether this is the case by checking the \"solvable\" field in the listunspent output.\n"
        "Only pay-to-pubkey, multisig, and P2SH versions thereof are currently supported for watch-only\n",
        {
            {"hexstring", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The hex string of the raw transaction"},
            {"options", Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE,
             "For backward compatibility: passing in a true instead of an object will result in {\"includeWatching\":true}",
             std::move(options), RPCArgOptions{.no_type_check = true, .oneline_description = "options"}},
            {"iswitness", Type::BOOL, RPCArg::DefaultText{"depends on heuristic tests"},
             "Whether the transaction hex is a serialized witness transaction.\n"
             "If iswitness is not present, heuristic tests will be used in decoding.\n"
             "If true, only witness deserialization will be tried.\n"
             "If false, only non-witness deserialization will be tried.\n"
             "This boolean should reflect whether the transaction has inputs\n"
             "(e.g. fully valid, or on-chain transactions), if known by the caller."},
        },
        RPCResult{RType::OBJ, "", "",
            {
                {RType::STR_HEX, "hex", "The resulting raw transaction (hex-encoded string)"},
                {RType::AMOUNT, "fee", "Fee in " + CURRENCY_UNIT + " the resulting transaction pays"},
                {RType::NUM, "changepos", "The position of the added change output, or -1"},
            }},
        RPCExamples{
            "\nCreate a transaction with no inputs\n" +
            HelpExampleCli("createrawtransaction", "\"[]\" \"{\\\"myaddress\\\":0.01}\"") +
            "\nAdd sufficient unsigned inputs to meet the output value\n" +
            HelpExampleCli("fundrawtransaction", "\"rawtransactionhex\"") +
            "\nSign the transaction\n" +
            HelpExampleCli("signrawtransactionwithwallet", "\"fundedtransactionhex\"") +
            "\nSend the transaction\n" +
            HelpExampleCli("sendrawtransaction", "\"signedtransactionhex\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};

            const UniValue& iswitness{request.params[2]};
            // Null allows both decodings and leaves the choice to the decoder. True allows the
            // witness form alone, false the plain form alone. At least one of the two is therefore
            // allowed in all cases.
            const bool try_witness{iswitness.isNull() || iswitness.get_bool()};
            const bool try_no_witness{iswitness.isNull() || !iswitness.get_bool()};
            CMutableTransaction tx;
            if (!DecodeHexTx(tx, request.params[0].get_str(), try_no_witness, try_witness)) {
                throw JSONRPCError(RPC_ERR_DESERIALIZATION, "TX decode failed");
            }
            const UniValue options{request.params[1]};

            // Every output comes back byte for byte: a script without an address form is carried as it is.
            std::vector<std::pair<CTxDestination, CAmount>> outputs;
            // The pairs keep the order of the outputs, because the fee positions and the change
            // position both refer to it.
            outputs.reserve(tx.vout.size());
            for (const CTxOut& out : tx.vout) {
                CTxDestination dest;
                ExtractDestination(out.scriptPubKey, dest);
                outputs.emplace_back(dest, out.nValue);
            }
            // Outputs have no names here: numbers select positions, "dummy" the first.
            const std::vector<std::string> names(tx.vout.size(), "dummy");
            // Must run before the outputs are cleared below, as the number of names bounds the
            // positions. If options is null or a boolean, indexing gives null and the set is
            // empty. The type check of the options comes later, in FundTransaction.
            const std::set<int> sffo{InterpretSubtractFeeFromOutputInstructions(options["subtractFeeFromOutputs"], names)};
            const std::vector<CRecipient> recipients{CreateRecipients(outputs, sffo)};

            CCoinControl cc;
            // Set before the call so that it acts as the default; the caller's "add_inputs" can
            // still turn it off.
            cc.m_add_other_inputs = true;
            // FundTransaction insists on this. By now the outputs live on in the recipients,
            // together with their fee flags.
            tx.vout.clear();
            const CreatedTransactionResult funded{FundTransaction(wallet, tx, recipients, options, cc, /*override_min_fee=*/true)};

            UniValue result{UniValue::VType::Object};
            result.pushKV("hex", EncodeHexTx(*funded.tx));
            result.pushKV("fee", ValueFromAmount(funded.fee));
            // The position is optional, and 0 is a real one, so the test is whether it is set. -1
            // tells the caller that no change was added.
            result.pushKV("changepos", funded.change_pos ? static_cast<int>(*funded.change_pos) : -1);
            return result;
        }};
}

// --- sendtoaddress and sendmany -----------------------------------------------------------

RPCHelpMan sendtoaddress()
{
    // The argument order below is the command's interface: the handler reads the values by index,
    // so an argument added in the middle would shift the later ones.
    return RPCHelpMan{"sendtoaddress",
        "\nSend an amount to a given address." + HELP_REQUIRING_PASSPHRASE,
        {
            {"address", Type::STR, RPCArg::Optional::REQUIRED, "The vorlent address to send to."},
            {"amount", Type::AMOUNT, RPCArg::Optional::REQUIRED, "The amount in " + CURRENCY_UNIT + " to send. eg 0.1"},
            {"comment", Type::STR, RPCArg::Optional::OMITTABLE,
             "A comment used to store what the transaction is for.\nThis is not part of the transaction, just kept in your wallet."},
            {"comment_to", Type::STR, RPCArg::Optional::OMITTABLE,
             "A comment to store the name of the person or organization\nto which you're sending the transaction. This is not part of the \ntransaction, just kept in your wallet."},
            {"subtractfeefromamount", Type::BOOL, RPCArg::Default{false},
             "The fee will be deducted from the amount being sent.\nThe recipient will receive less vorlents than you enter in the amount field."},
            {"replaceable", Type::BOOL, RPCArg::DefaultText{"wallet default"}, "Signal that this transaction can be replaced by a transaction (VIP 125)"},
            {"conf_target", Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"}, "Confirmation target in blocks"},
            {"estimate_mode", Type::STR, RPCArg::Default{"unset"}, SpendFeeModeHelp()},
            {"avoid_reuse", Type::BOOL, RPCArg::Default{true},
             "(only available if avoid_reuse wallet flag is set) Avoid spending from dirty addresses; addresses are considered\n"
             "dirty if they have previously been used in a transaction. If true, this also activates avoidpartialspends, grouping outputs by their addresses."},
            {"fee_rate", Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"}, "Specify a fee rate in " + CURRENCY_ATOM + "/vB."},
            {"verbose", Type::BOOL, RPCArg::Default{false}, "If true, return extra information about the transaction."},
        },
        SpendSendResults("The transaction id."),
        RPCExamples{
            "\nSend 0.1 " + CURRENCY_UNIT + "\n" +
            HelpExampleCli("sendtoaddress", "\"" + EXAMPLE_ADDRESS[0] + "\" 0.1") +
            "\nSend 0.1 " + CURRENCY_UNIT + " with a confirmation target of 6 blocks in economical fee estimate mode using positional arguments\n" +
            HelpExampleCli("sendtoaddress", "\"" + EXAMPLE_ADDRESS[0] + "\" 0.1 \"donation\" \"sean's outpost\" false true 6 economical") +
            "\nSend 0.1 " + CURRENCY_UNIT + " with a fee rate of 1.1 " + CURRENCY_ATOM + "/vB, subtract fee from amount, VIP125-replaceable, using positional arguments\n" +
            HelpExampleCli("sendtoaddress", "\"" + EXAMPLE_ADDRESS[0] + "\" 0.1 \"drinks\" \"room77\" true true null \"unset\" null 1.1") +
            "\nSend 0.2 " + CURRENCY_UNIT + " with a confirmation target of 6 blocks in economical fee estimate mode using named arguments\n" +
            HelpExampleCli("-named sendtoaddress", "address=\"" + EXAMPLE_ADDRESS[0] + "\" amount=0.2 conf_target=6 estimate_mode=\"economical\"") +
            "\nSend 0.5 " + CURRENCY_UNIT + " with a fee rate of 25 " + CURRENCY_ATOM + "/vB using named arguments\n" +
            HelpExampleCli("-named sendtoaddress", "address=\"" + EXAMPLE_ADDRESS[0] + "\" amount=0.5 fee_rate=25") +
            "\nSend 0.5 " + CURRENCY_UNIT + " with every option named\n" +
            HelpExampleCli("-named sendtoaddress", "address=\"" + EXAMPLE_ADDRESS[0] + "\" amount=0.5 fee_rate=25 subtractfeefromamount=false replaceable=true avoid_reuse=true comment=\"2 pizzas\" comment_to=\"jeremy\" verbose=true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // Funds the caller saw arrive must be spendable.
            wallet.BlockUntilSyncedToCurrentChain();
            // Taken after the wait and kept through SendMoney, so that the unlock check, the coin
            // selection and the commit see one unchanged wallet.
            std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);

            CWalletTx::mapValue_t map_value;
            // An empty string counts as not given, so positional callers can skip a comment
            // without storing an empty entry. The second text is kept under the key "to", not
            // under its argument name.
            if (SpendTextGiven(request.params[2])) map_value["comment"] = request.params[2].get_str();
            if (SpendTextGiven(request.params[3])) map_value["to"] = request.params[3].get_str();

            CCoinControl cc;
            SpendSetReplaceable(cc, request.params[5]);
            cc.m_avoid_reuse = GetAvoidReuseFlag(wallet, request.params[8]);
            // Spending one coin of an address and leaving the others would make the rest reused,
            // so all coins of an address are better spent together.
            if (cc.m_avoid_reuse) cc.m_avoid_partial_spends = true;
            ApplyFeeEstimateOptions(wallet, cc, request.params[6], request.params[7], request.params[9], /*override_min_fee=*/false);
            // SendMoney checks this again. Here it makes a locked wallet fail before the address
            // and amount are read.
            EnsureWalletIsUnlocked(wallet);

            // Wraps the single payment as the address-amount object that ParseOutputs reads, so
            // that addresses and amounts are checked in the same way as in sendmany.
            UniValue address_amount{UniValue::VType::Object};
            const std::string& address{request.params[0].get_str()};
            address_amount.pushKV(address, request.params[1]);
            // The boolean argument selects position 0, the only output. Null or false leaves the
            // fee with the sender.
            const std::set<int> sffo{InterpretSubtractFeeFromOutputInstructions(request.params[4], {address})};
            std::vector<CRecipient> recipients{CreateRecipients(ParseOutputs(address_amount), sffo)};
            const bool verbose{!request.params[10].isNull() && request.params[10].get_bool()};
            return SendMoney(wallet, cc, recipients, map_value, verbose);
        }};
}

// Pays several addresses in one transaction, so there is one id and one fee for all of them. The
// handler follows sendtoaddress, without the avoid_reuse argument: the fee rate and verbose
// therefore sit one index lower, at 8 and 9.
RPCHelpMan sendmany()
{
    return RPCHelpMan{"sendmany",
        "Send multiple times. Amounts are double-precision floating point numbers." + HELP_REQUIRING_PASSPHRASE,
        {
            {"dummy", Type::STR, RPCArg::Default{"\"\""}, "Must be set to \"\" for backwards compatibility.",
             RPCArgOptions{.oneline_description = "\"\""}},
            {"amounts", Type::OBJ_USER_KEYS, RPCArg::Optional::REQUIRED, "The addresses and amounts",
                {
                    {"address", Type::AMOUNT, RPCArg::Optional::REQUIRED,
                     "The vorlent address is the key, the numeric amount (can be string) in " + CURRENCY_UNIT + " is the value"},
                }},
            {"minconf", Type::NUM, RPCArg::Optional::OMITTABLE, "Ignored dummy value"},
            {"comment", Type::STR, RPCArg::Optional::OMITTABLE, "A comment"},
            {"subtractfeefrom", Type::ARR, RPCArg::Optional::OMITTABLE,
             "The addresses.\n"
             "The fee will be equally deducted from the amount of each selected address.\n"
             "Those recipients will receive less vorlents than you enter in their corresponding amount field.\n"
             "If no addresses are specified here, the sender pays the fee.",
                {
                    {"address", Type::STR, RPCArg::Optional::OMITTABLE, "Subtract fee from this address"},
                }},
            {"replaceable", Type::BOOL, RPCArg::DefaultText{"wallet default"}, "Signal that this transaction can be replaced by a transaction (VIP 125)"},
            {"conf_target", Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"}, "Confirmation target in blocks"},
            {"estimate_mode", Type::STR, RPCArg::Default{"unset"}, SpendFeeModeHelp()},
            {"fee_rate", Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"}, "Specify a fee rate in " + CURRENCY_ATOM + "/vB."},
            {"verbose", Type::BOOL, RPCArg::Default{false}, "If true, return extra information about the transaction."},
        },
        SpendSendResults("The transaction id for the send. Only 1 transaction is created regardless of\nthe number of addresses."),
        RPCExamples{
            "\nSend two amounts to two different addresses:\n" +
            HelpExampleCli("sendmany", "\"\" \"{\\\"" + EXAMPLE_ADDRESS[0] + "\\\":0.01,\\\"" + EXAMPLE_ADDRESS[1] + "\\\":0.02}\"") +
            "\nSend two amounts to two different addresses setting the confirmation and comment:\n" +
            HelpExampleCli("sendmany", "\"\" \"{\\\"" + EXAMPLE_ADDRESS[0] + "\\\":0.01,\\\"" + EXAMPLE_ADDRESS[1] + "\\\":0.02}\" 6 \"testing\"") +
            "\nSend two amounts to two different addresses, subtract fee from amount:\n" +
            HelpExampleCli("sendmany", "\"\" \"{\\\"" + EXAMPLE_ADDRESS[0] + "\\\":0.01,\\\"" + EXAMPLE_ADDRESS[1] + "\\\":0.02}\" 1 \"\" \"[\\\"" + EXAMPLE_ADDRESS[0] + "\\\",\\\"" + EXAMPLE_ADDRESS[1] + "\\\"]\"") +
            "\nAs a JSON-RPC call\n" +
            HelpExampleRpc("sendmany", "\"\", {\"" + EXAMPLE_ADDRESS[0] + "\":0.01,\"" + EXAMPLE_ADDRESS[1] + "\":0.02}, 6, \"testing\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            wallet.BlockUntilSyncedToCurrentChain();
            std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);

            // Null and "" both pass; other text is refused, so that a call written for another
            // meaning of this slot does not go through unnoticed.
            if (SpendTextGiven(request.params[0])) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Dummy value must be set to \"\"");
            const UniValue amounts{request.params[1].get_obj()};

            CWalletTx::mapValue_t map_value;
            if (SpendTextGiven(request.params[3])) map_value["comment"] = request.params[3].get_str();

            CCoinControl cc;
            SpendSetReplaceable(cc, request.params[5]);
            ApplyFeeEstimateOptions(wallet, cc, request.params[6], request.params[7], request.params[8], /*override_min_fee=*/false);

            const auto outputs{ParseOutputs(amounts)};
            // The keys serve as names, and a match at index i marks outputs[i]. This holds as long
            // as ParseOutputs yields one output per key in the same order.
            const std::set<int> sffo{InterpretSubtractFeeFromOutputInstructions(request.params[4], amounts.getKeys())};
            std::vector<CRecipient> recipients{CreateRecipients(outputs, sffo)};
            const bool verbose{!request.params[9].isNull() && request.params[9].get_bool()};
            return SendMoney(wallet, cc, recipients, std::move(map_value), verbose);
        }};
}

// --- settxfee -----------------------------------------------------------------------------

RPCHelpMan settxfee()
{
    // Sets one field of the wallet, which later fee calculations read. The limits are tested here
    // so that a bad rate is refused at once and not at the next send.
    return RPCHelpMan{"settxfee",
        "\nSet the transaction fee rate in " + CURRENCY_UNIT + "/kvB for this wallet. Overrides the global -paytxfee command line parameter.\n"
        "Can be deactivated by passing 0 as the fee. In that case automatic fee selection will be used by default.\n",
        {
            {"amount", Type::AMOUNT, RPCArg::Optional::REQUIRED, "The transaction fee rate in " + CURRENCY_UNIT + "/kvB"},
        },
        RPCResult{RType::BOOL, "", "Returns true if successful"},
        RPCExamples{HelpExampleCli("settxfee", "0.00001") + HelpExampleRpc("settxfee", "0.00001")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);

            // The amount is read as a fee for 1,000 vB, hence the second value: 2,000 of the
            // smallest unit gives a rate of 2 per vB.
            const CFeeRate rate{AmountFromValue(request.params[0]), 1000};
            // -maxtxfee read as a fee for 1,000 vB bounds the rate.
            const CFeeRate max_rate{wallet.m_max_tx_fee, 1000};
            // Zero skips the limits, since it switches the fixed rate off; the lower bounds could
            // otherwise refuse it.
            if (rate != CFeeRate{0}) {
                // Both lower bounds must hold, so the higher of the two decides. The node's relay
                // minimum is tested first and names itself in the error.
                if (rate < wallet.chain().relayMinFee()) {
                    throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("txfee cannot be less than min relay tx fee (%s)", wallet.chain().relayMinFee().ToString()));
                }
                if (rate < wallet.m_min_tx_fee_rate) {
                    throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("txfee cannot be less than wallet min fee (%s)", wallet.m_min_tx_fee_rate.ToString()));
                }
                // A rate equal to the bound passes. For example, a maximum fee of 10,000,000
                // smallest units becomes a bound of 10,000 per vB.
                if (rate > max_rate) {
                    throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("txfee cannot be more than wallet max tx fee (%s)", max_rate.ToString()));
                }
            }
            // In memory only: the next load starts from -paytxfee again.
            wallet.m_pay_tx_fee_rate = rate;
            return true;
        }};
}

// --- signrawtransactionwithwallet ---------------------------------------------------------

RPCHelpMan signrawtransactionwithwallet()
{
    // Collects the coins that the inputs spend, from the chain and then from the caller, and signs
    // with the wallet's keys. The transaction is neither funded nor committed, so the wallet's
    // records stay as they are.
    return RPCHelpMan{"signrawtransactionwithwallet",
        "\nSign inputs for raw transaction (serialized, hex-encoded).\n"
        "The second optional argument (may be null) is an array of previous transaction outputs that\n"
        "this transaction depends on but may not yet be in the block chain." + HELP_REQUIRING_PASSPHRASE,
        {
            {"hexstring", Type::STR, RPCArg::Optional::REQUIRED, "The transaction hex string"},
            SignPrevTxsArg("The output script"),
            SighashTypeArg(),
        },
        SignResultDoc(),
        RPCExamples{HelpExampleCli("signrawtransactionwithwallet", "\"myhex\"") + HelpExampleRpc("signrawtransactionwithwallet", "\"myhex\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};

            CMutableTransaction mtx;
            // Only the witness form is tried. A transaction without inputs reads ambiguously
            // there, because its zero input count looks like the witness marker, which is why the
            // error mentions inputs.
            if (!DecodeHexTx(mtx, request.params[0].get_str(), /*try_no_witness=*/false, /*try_witness=*/true)) {
                throw JSONRPCError(RPC_ERR_DESERIALIZATION, "TX decode failed. Make sure the tx has at least one input.");
            }

            // Taken once the text is decoded, and held from the unlock check to the last signature
            // so that the keys cannot be locked away in between.
            std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
            EnsureWalletIsUnlocked(wallet);

            std::map<COutPoint, Coin> coins;
            // Indexing creates an empty coin for each spent outpoint, which tells findCoins what
            // to look up. Inputs that name the same outpoint share an entry.
            for (const CTxIn& txin : mtx.vin) coins[txin.prevout];
            // Must come before the caller's list is read, which can then supply outputs the node
            // does not know. An outpoint found in neither place keeps its empty coin and shows up
            // among the input errors.
            wallet.chain().findCoins(coins);
            // Without a provider: the scripts of prevtxs entries must be the wallet's own.
            ParsePrevouts(request.params[1], /*keystore=*/nullptr, coins);

            const int sighash{ParseSighashString(request.params[2])};
            std::map<int, bilingual_str> input_errors;
            // Signs the transaction in place and notes failures by input index instead of
            // throwing. A partly signed transaction is therefore still returned, so that another
            // signer can go on with it.
            const bool complete{wallet.SignTransaction(mtx, coins, sighash, input_errors)};
            UniValue result{UniValue::VType::Object};
            SignTransactionResultToJSON(mtx, complete, coins, input_errors, result);
            return result;
        }};
}
} // namespace wallet
