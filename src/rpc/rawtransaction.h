#ifndef VORLENT_RPC_RAWTRANSACTION_H
#define VORLENT_RPC_RAWTRANSACTION_H

#include <core_io.h>
#include <rpc/util.h>

#include <any>
#include <string>
#include <vector>

class CRPCTable;
class HidingSigningProvider;
struct PartiallySignedTransaction;
class CTransaction;
class CTxUndo;
class Chainstate;
class UniValue;
class uint256;

/** The documentation of TxToUniv's transaction object, "txid" described by txid_doc. */
std::vector<RPCResult> TransactionResultDoc(const std::string& txid_doc);
/** The documentation of ScriptToUniv's output-script object with hex and address. */
std::vector<RPCResult> OutputScriptResultDoc();
/** The inputs, outputs, locktime and replaceable arguments of the commands that build a transaction. */
std::vector<RPCArg> CreateTransactionArgsDoc();

/**
 * Fills entry with the transaction (hex included) at SHOW_DETAILS or, with undo data,
 * SHOW_DETAILS_AND_PREVOUT, then with the context of the block it was found in (when
 * hashBlock is not zero) as the active chain sees it now. Takes cs_main for that part.
 */
void TxToJSON(const CTransaction& tx, const uint256& hashBlock, UniValue& entry, Chainstate& active_chainstate,
              const CTxUndo* txundo = nullptr, TxVerbosity verbosity = TxVerbosity::SHOW_DETAILS);

/**
 * The PSVT of psvt_string updated from the node (full previous transactions from the index or
 * the pool, witness outputs from the coins), then every unsigned input signed as far as
 * provider allows and every output annotated; previous transactions are dropped where the
 * witness outputs suffice. Throws -22 for text that does not decode.
 */
PartiallySignedTransaction ProcessPSVT(const std::string& psvt_string, const std::any& context, const HidingSigningProvider& provider,
                                       int sighash_type, bool finalize);

/** Appends the raw transaction commands to t; before the RPC server starts. */
void RegisterRawTransactionRPCCommands(CRPCTable& t);

#endif // VORLENT_RPC_RAWTRANSACTION_H
