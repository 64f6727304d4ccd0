#ifndef VORLENT_RPC_RAWTRANSACTION_UTIL_H
#define VORLENT_RPC_RAWTRANSACTION_UTIL_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <util/translation.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class COutPoint;
class Coin;
struct RPCArg;
struct RPCResult;
class FlatSigningProvider;
class SigningProvider;
class UniValue;
struct CMutableTransaction;
struct PartiallySignedTransaction;

/**
 * The coins of prevtxs ({txid, vout, scriptPubKey[, amount][, redeemScript|witnessScript]}
 * objects, or null) into coins, replacing what was there unless an unspent coin of another
 * script is known. An absent amount is MAX_MONEY, which signing reads as unknown. With a
 * keystore, the redeem or witness script of a P2SH or P2WSH output (and its P2WSH wrapping)
 * goes to its scripts. Throws at the first bad element, leaving the earlier ones applied.
 */
void ParsePrevouts(const UniValue& prevtxs, FlatSigningProvider* keystore, std::map<COutPoint, Coin>& coins);

/** Signs mtx in place with the keystore only, hashType being the JSON sighash name or null,
 *  and writes hex, complete and errors into result. */
void SignTransaction(CMutableTransaction& mtx, const SigningProvider* keystore, const std::map<COutPoint, Coin>& coins,
                     const UniValue& hashType, UniValue& result);

/** Writes hex, complete and (when there are any) the per-input errors into result; an input
 *  that needed an amount nobody gave makes it throw instead, before result is touched. */
void SignTransactionResultToJSON(CMutableTransaction& mtx, bool complete, const std::map<COutPoint, Coin>& coins,
                                 const std::map<int, bilingual_str>& input_errors, UniValue& result);

/** The help of the signing commands' prevtxs argument; script_help describes scriptPubKey. */
RPCArg SignPrevTxsArg(const std::string& script_help);
/** The help of the signing commands' sighashtype argument. */
RPCArg SighashTypeArg();
/** The result of the signing commands: hex, complete and the per-input errors. */
RPCResult SignResultDoc();

/** Appends one input per element of inputs (null: none); the default sequence follows
 *  replaceable and the lock time already set in tx. */
void AddInputs(CMutableTransaction& tx, const UniValue& inputs, std::optional<bool> replaceable);

/** The outputs argument (an object, or an array of one-member objects) as one object. */
UniValue NormalizeOutputs(const UniValue& outputs);

/** The destinations and amounts of an outputs object in key order; "data" pays an
 *  OP_RETURN script, amount 0. */
std::vector<std::pair<CTxDestination, CAmount>> ParseOutputs(const UniValue& outputs);

/** Appends the outputs of either outputs shape. */
void AddOutputs(CMutableTransaction& tx, const UniValue& outputs);

/** An unsigned version-2 transaction from the JSON inputs, outputs and lock time. */
CMutableTransaction ConstructTransaction(const UniValue& inputs, const UniValue& outputs, const UniValue& locktime,
                                         std::optional<bool> replaceable);

/** The last arguments of the commands that update and sign a PSVT: sighashtype, vip32derivs
 *  and finalize, in that order. */
std::vector<RPCArg> ProcessPsvtArgs();
/** Their result: the PSVT, whether it is complete, and the network transaction when it is. */
RPCResult ProcessPsvtResult();

/** The decoded Base64 PSVT, or -22 "TX decode failed " with the decoder's reason. */
PartiallySignedTransaction DecodePsvtOrThrow(const std::string& text);
/** Base64 of the PSVT's serialisation; the buffer is wiped when released. */
std::string EncodePsvt(const PartiallySignedTransaction& psvtx);

#endif // VORLENT_RPC_RAWTRANSACTION_UTIL_H
