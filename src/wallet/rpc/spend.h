#ifndef VORLENT_WALLET_RPC_SPEND_H
#define VORLENT_WALLET_RPC_SPEND_H

// What the sending and funding commands share: recipients from parsed outputs, the outputs
// that pay the fee, the direct send, the fee options, and funding a raw transaction from an
// options object.
//
// Threads: any RPC thread; nothing here keeps state. Failures: outside input that does not
// fit throws a JSON error object (JSONRPCError); a UniValue accessor on the wrong JSON type
// throws its own error, which the RPC table reports. Nothing reaches the wallet before every
// argument has been read, so a failure leaves the wallet as it was (but for SendMoney's commit,
// which is its last step).

#include <addresstype.h>
#include <consensus/amount.h>
#include <rpc/util.h>
#include <univalue/univalue.h>
#include <wallet/coincontrol.h>
#include <wallet/recipient.h>
#include <wallet/spend.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct CMutableTransaction;

namespace wallet {
class CWallet;

/** Whether an options object holds the key, whatever its value (null included); false for a
 *  value that is not an object. The option readers count keys, not values. */
bool SpendOptionHas(const UniValue& options, const std::string& key);

/** One recipient per pair, in order; those at the positions pay an equal share of the fee.
 *  Positions beyond the pairs are ignored. */
std::vector<CRecipient> CreateRecipients(const std::vector<std::pair<CTxDestination, CAmount>>& outputs,
                                         const std::set<int>& subtract_fee_outputs);

/**
 * The positions named by a subtract-fee argument: null or false none, true the first; an array
 * (or an object's values) of names, each selecting the first equal entry of names, and of
 * positions, each checked against duplicates, sign and the count of names (-8). Other elements
 * are ignored; any other JSON type throws "JSON value is not an object or array as expected".
 */
std::set<int> InterpretSubtractFeeFromOutputInstructions(const UniValue& sffo_instructions,
                                                         const std::vector<std::string>& destinations);

/**
 * Creates, signs and commits a transaction to the recipients, shuffled in place first. Checks
 * that the wallet is unlocked (-13) and holds private keys (-4); any creation failure is -6 with
 * its own text. The txid, or with verbose {"txid", "fee_reason"}. The caller holds the wallet lock.
 */
UniValue SendMoney(CWallet& wallet, const CCoinControl& coin_control, std::vector<CRecipient>& recipients,
                   CWalletTx::mapValue_t map_value, bool verbose) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/**
 * The fee-mode check: an explicit fee_rate (kel/vB) excludes conf_target and any estimate_mode
 * but "unset", and makes an unset replaceability true; otherwise the mode and the target (1 to
 * the estimator's horizon) are read. Nulls count as absent.
 */
void ApplyFeeEstimateOptions(const CWallet& wallet, CCoinControl& cc, const UniValue& conf_target,
                             const UniValue& estimate_mode, const UniValue& fee_rate, bool override_min_fee);

/** The known weights of "input_weights" entries ({txid, vout, weight}, weight 165 to 400000);
 *  an outpoint not yet preselected becomes preselected. */
void SetOptionsInputWeights(const UniValue& inputs, CCoinControl& cc);

/**
 * Funds tx (inputs and lock time set, no outputs) paying the recipients, under the options:
 * null or a boolean reads only the watch-only choice; anything else is checked strictly
 * against the funding keys, then read into cc (the caller's copy keeps the options only). The
 * wallet's failure is -4 with its text. Call without the wallet lock.
 */
CreatedTransactionResult FundTransaction(CWallet& wallet, const CMutableTransaction& tx, const std::vector<CRecipient>& recipients,
                                         const UniValue& options, CCoinControl& cc, bool override_min_fee)
    LOCKS_EXCLUDED(wallet.m_wallet_mutex);

/** The help of include_unsafe, minconf and maxconf, in that order. */
std::vector<RPCArg> FundingSelectionDocs();
/** The help of the funding keys in camel case with change_type and both fee rates, in the
 *  order changeAddress, changePosition, change_type, includeWatching, lockUnspents, fee_rate,
 *  feeRate, subtractFeeFromOutputs; the two texts differ between the commands. */
std::vector<RPCArg> FundingCamelCaseDocs(const std::string& include_watching_help, const std::string& subtract_fee_first_line);
/** The long help of the watch-only choice. */
std::string IncludeWatchingHelp();
RPCArg MaxTxWeightDoc();

/** The help of conf_target, estimate_mode, replaceable and solving_data, in that order. */
std::vector<RPCArg> FundingOptionDocs();

RPCHelpMan fundrawtransaction();
RPCHelpMan sendtoaddress();
RPCHelpMan sendmany();
RPCHelpMan settxfee();
RPCHelpMan signrawtransactionwithwallet();
} // namespace wallet

#endif // VORLENT_WALLET_RPC_SPEND_H
