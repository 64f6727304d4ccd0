/*
 * Builds, decodes, signs and merges transactions for RPC callers, as raw hex or in the partially
 * signed PSVT form. A command function returns an RPCHelpMan with the documentation and a lambda
 * that parses the parameters, calls the node or signing code and turns the outcome into hex,
 * base64 or JSON. PSVT text comes in through DecodePsvtOrThrow and goes out through EncodePsvt.
 * ProcessPSVT is the fetch, sign and update path shared by utxoupdatepsvt and
 * descriptorprocesspsvt. Block index lookups take cs_main in short scopes, so that waiting and
 * disk reads happen without it.
 */
#include <rpc/rawtransaction.h>

#include <base58.h>
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <crypto/common.h>
#include <hash.h>
#include <index/txindex.h>
#include <key.h>
#include <key_io.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/psvt.h>
#include <node/transaction.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <pubkey.h>
#include <random.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <undo.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/vip32.h>
#include <validation.h>

#include <algorithm>
#include <any>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

using node::NodeContext;

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;
using Lock = std::lock_guard<RecursiveMutex>;

// --- getrawtransaction ------------------------------------------------------------------

RPCHelpMan getrawtransaction()
{
    // The documentation of level 1 is the block-related keys followed by the keys that
    // decoderawtransaction documents too. The list is built up here first because it is joined
    // from two sources, and it is moved into the help object below, so it must not be read after
    // that.
    std::vector<RPCResult> level1{
        {RType::BOOL, "in_active_chain", /*optional=*/true,
         "Whether specified block is in the active chain or not (only present with explicit \"blockhash\" argument)"},
        {RType::STR_HEX, "blockhash", /*optional=*/true, "the block hash"},
        {RType::NUM, "confirmations", /*optional=*/true, "The confirmations"},
        {RType::TIMESTAMP, "blocktime", /*optional=*/true, "The block time expressed in " + UNIX_EPOCH_TIME},
        {RType::NUM, "time", /*optional=*/true, "Same as \"blocktime\""},
        {RType::STR_HEX, "hex", "The serialized, hex-encoded data for 'txid'"},
    };
    // The vector returned by TransactionResultDoc lives until the loop ends, so its elements can
    // be moved out instead of copied.
    for (RPCResult& r : TransactionResultDoc("The transaction id (same as provided)")) level1.push_back(std::move(r));
    return RPCHelpMan{"getrawtransaction",
        "By default, this call only returns a transaction if it is in the mempool. If -txindex is enabled\n"
        "and no blockhash argument is passed, it will return the transaction if it is in the mempool or any block.\n"
        "If a blockhash argument is passed, it will return the transaction if\n"
        "the specified block is available and the transaction is in that block.\n"
        "\nHint: Use gettransaction for wallet transactions.\n"
        "\nIf verbosity is 0 or omitted, returns the serialized transaction as a hex-encoded string.\n"
        "If verbosity is 1, returns a JSON Object with information about the transaction.\n"
        "If verbosity is 2, returns a JSON Object with information about the transaction, including fee and prevout information.",
        {
            {"txid", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
            {"verbosity|verbose", Type::NUM, RPCArg::Default{0},
             "0 for hex-encoded data, 1 for a JSON object, and 2 for JSON object with fee and prevout",
             RPCArgOptions{.no_type_check = true}},
            {"blockhash", Type::STR_HEX, RPCArg::Optional::OMITTABLE, "The block in which to look for the transaction"},
        },
        {
            RPCResult{"if verbosity is not set or set to 0", RType::STR, "data",
                      "The serialized transaction as a hex-encoded string for 'txid'"},
            RPCResult{"if verbosity is set to 1", RType::OBJ, "", "", std::move(level1)},
            RPCResult{"for verbosity = 2", RType::OBJ, "", "",
                {
                    {RType::ELLIPSIS, "", "Same output as verbosity = 1"},
                    {RType::NUM, "fee", /*optional=*/true,
                     "transaction fee in " + CURRENCY_UNIT + ", omitted if block undo data is not available"},
                    {RType::ARR, "vin", "",
                        {
                            {RType::OBJ, "", "utxo being spent",
                                {
                                    {RType::ELLIPSIS, "", "Same output as verbosity = 1"},
                                    {RType::OBJ, "prevout", /*optional=*/true,
                                     "The previous output, omitted if block undo data is not available",
                                        {
                                            {RType::BOOL, "generated", "Coinbase or not"},
                                            {RType::NUM, "height", "The height of the prevout"},
                                            {RType::AMOUNT, "value", "The value in " + CURRENCY_UNIT},
                                            {RType::OBJ, "scriptPubKey", "", OutputScriptResultDoc()},
                                        }},
                                }},
                        }},
                }},
        },
        RPCExamples{
            HelpExampleCli("getrawtransaction", "\"mytxid\"") +
            HelpExampleCli("getrawtransaction", "\"mytxid\" 1") +
            HelpExampleRpc("getrawtransaction", "\"mytxid\", 1") +
            HelpExampleCli("getrawtransaction", "\"mytxid\" 0 \"myblockhash\"") +
            HelpExampleCli("getrawtransaction", "\"mytxid\" 1 \"myblockhash\"") +
            HelpExampleCli("getrawtransaction", "\"mytxid\" 2 \"myblockhash\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureChainman(node)};
            const uint256 hash{ParseHashV(request.params[0], "parameter 1")};
            // The merkle root of a block with a single transaction is the id of that transaction.
            // The root in the genesis header can therefore be compared with the requested id
            // directly, without reading the block.
            if (hash == chainman.GetParams().GenesisBlock().hashMerkleRoot) {
                // The genesis coinbase is in no index and no coin: a special case everywhere.
                throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY,
                                   "The genesis block coinbase is not considered an ordinary transaction and cannot be retrieved");
            }
            // A boolean is taken as well as a number, which is why the type check of this argument
            // is switched off: true counts as 1 and false as 0. Without the argument the level
            // stays 0.
            int verbosity{0};
            if (const UniValue& v{request.params[1]}; !v.isNull()) verbosity = v.isBool() ? (v.get_bool() ? 1 : 0) : v.get_int();

            const CBlockIndex* blockindex{nullptr};
            // The lock covers only the lookup. It is released at the end of this block, before the
            // wait for the index and the search for the transaction, which may read from disk.
            if (!request.params[2].isNull()) {
                Lock lock{cs_main};
                const uint256 blockhash{ParseHashV(request.params[2], "parameter 3")};
                blockindex = chainman.m_blockman.LookupBlockIndex(blockhash);
                if (!blockindex) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Block hash not found");
            }
            // Waiting for the index makes sense only when no block was named, since a named block
            // is searched directly. The result does not decide whether the search runs; it only
            // selects the error text if nothing is found.
            bool index_ready{false};
            if (!blockindex && g_txindex) index_ready = g_txindex->BlockUntilSyncedToCurrentChain();

            uint256 hash_block;
            const CTransactionRef tx{node::GetTransaction(blockindex, node.mempool.get(), hash, hash_block, chainman.m_blockman)};
            // The message depends on where the search could look. With a named block, the data is
            // either not on disk or lacks the transaction. Without one, the text tells apart no
            // index at all, an index that is still catching up, and an index that is up to date
            // and does not know the id.
            if (!tx) {
                std::string message;
                if (blockindex) {
                    bool have_data;
                    {
                        // nStatus is guarded by cs_main, so the flag is copied out under the lock
                        // and tested after it is released.
                        Lock lock{cs_main};
                        have_data = blockindex->nStatus & BLOCK_HAVE_DATA;
                    }
                    if (!have_data) throw JSONRPCError(RPC_ERR_MISC, "Block not available");
                    message = "No such transaction found in the provided block";
                } else if (!g_txindex) {
                    message = "No such mempool transaction. Use -txindex or provide a block hash to enable blockchain transaction queries";
                } else if (!index_ready) {
                    message = "No such mempool transaction. Blockchain transactions are still in the process of being indexed";
                } else {
                    message = "No such mempool or blockchain transaction";
                }
                throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, message + ". Use gettransaction for wallet transactions.");
            }
            // Zero and negative levels return the bare hex. Level 1 is singled out further down,
            // and whatever is above it, 2 as much as 5, takes the path with fee and previous
            // outputs.
            if (verbosity <= 0) return EncodeHexTx(*tx);

            UniValue result{UniValue::VType::Object};
            // This key appears only when the caller named a block, since that block may lie on a
            // branch that is not active.
            if (blockindex) {
                Lock lock{cs_main};
                result.pushKV("in_active_chain", chainman.ActiveChain().Contains(blockindex));
            }
            // Without a named block, the block is looked up by the hash that GetTransaction filled
            // in. For a transaction that is only in the mempool there is no such block, the
            // pointer stays null, and the code below must test it before use.
            const CBlockIndex* found_index{blockindex};
            if (!blockindex) {
                Lock lock{cs_main};
                found_index = chainman.m_blockman.LookupBlockIndex(hash_block);
            }
            if (verbosity == 1) {
                TxToJSON(*tx, hash_block, result, chainman.ActiveChainstate());
                return result;
            }

            // The pruned state is read under the lock and kept in a flag, so the two disk reads
            // below run without holding cs_main.
            bool pruned{false};
            if (found_index) {
                Lock lock{cs_main};
                pruned = chainman.m_blockman.IsBlockPruned(*found_index);
            }
            // Both reads are needed: the undo data holds the spent outputs by position, and the
            // block tells which position the transaction has. The condition below runs from left
            // to right, so found_index is dereferenced only after its null test, and a coinbase,
            // an unconfirmed transaction or a pruned block costs no disk read.
            CBlockUndo blockundo;
            CBlock block;
            // Without undo data the answer is level 1's: no fee, no previous outputs, no error.
            if (tx->IsCoinBase() || !found_index || pruned || !chainman.m_blockman.UndoReadFromDisk(blockundo, *found_index) ||
                !chainman.m_blockman.ReadBlockFromDisk(block, *found_index)) {
                TxToJSON(*tx, hash_block, result, chainman.ActiveChainstate());
                return result;
            }
            // Finds the undo entry by the transaction's place in the block. A transaction at
            // position 3 has entry 2, because the coinbase at position 0 has none. Using at()
            // makes an undo list that is too short throw instead of being read past its end.
            const CTxUndo* undo{nullptr};
            for (size_t i = 0; i < block.vtx.size(); ++i) {
                if (block.vtx[i]->GetHash() != tx->GetHash()) continue;
                // The undo list has no entry for the coinbase.
                if (i > 0) undo = &blockundo.vtxundo.at(i - 1);
                break;
            }
            // The verbosity follows the pointer: previous outputs are asked for only when there is
            // an undo entry to take them from.
            TxToJSON(*tx, hash_block, result, chainman.ActiveChainstate(), undo,
                     undo ? TxVerbosity::SHOW_DETAILS_AND_PREVOUT : TxVerbosity::SHOW_DETAILS);
            return result;
        }};
}

// --- createrawtransaction and decoderawtransaction --------------------------------------

RPCHelpMan createrawtransaction()
{
    // Shares its argument list with createpsvt, and the lambda reads the four arguments by their
    // position in CreateTransactionArgsDoc. Nothing is looked up in the chain, so inputs that do
    // not exist are accepted here.
    return RPCHelpMan{"createrawtransaction",
        "\nCreate a transaction spending the given inputs and creating new outputs.\n"
        "Outputs can be addresses or data.\n"
        "Returns hex-encoded raw transaction.\n"
        "Note that the transaction's inputs are not signed, and\n"
        "it is not stored in the wallet or transmitted to the network.\n",
        CreateTransactionArgsDoc(),
        RPCResult{RType::STR_HEX, "transaction", "hex string of the transaction"},
        RPCExamples{
            HelpExampleCli("createrawtransaction", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" \"[{\\\"" + EXAMPLE_ADDRESS[0] + "\\\":0.01}]\"") +
            HelpExampleCli("createrawtransaction", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" \"[{\\\"data\\\":\\\"00010203\\\"}]\"") +
            HelpExampleRpc("createrawtransaction", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\", \"[{\\\"" + EXAMPLE_ADDRESS[0] + "\\\":0.01}]\"") +
            HelpExampleRpc("createrawtransaction", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\", \"[{\\\"data\\\":\\\"00010203\\\"}]\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Left empty when the argument is missing, so that ConstructTransaction can tell a
            // caller who said nothing from one who said true or false.
            std::optional<bool> replaceable;
            if (!request.params[3].isNull()) replaceable = request.params[3].get_bool();
            const CMutableTransaction tx{ConstructTransaction(request.params[0], request.params[1], request.params[2], replaceable)};
            return EncodeHexTx(CTransaction{tx});
        }};
}

// Shared by decoderawtransaction and converttopsvt, whose iswitness arguments are read in the same
// way.
std::string IsWitnessDoc()
{
    return "Whether the transaction hex is a serialized witness transaction.\n"
           "If iswitness is not present, heuristic tests will be used in decoding.\n"
           "If true, only witness deserialization will be tried.\n"
           "If false, only non-witness deserialization will be tried.\n"
           "This boolean should reflect whether the transaction has inputs\n"
           "(e.g. fully valid, or on-chain transactions), if known by the caller.";
}

// Declared ahead because decoderawtransaction uses it, while the definition stands with the PSVT
// helpers further down.
UniValue TransactionObject(const CTransaction& tx, bool write_only);

RPCHelpMan decoderawtransaction()
{
    // Works on the given bytes alone: neither chain nor mempool is asked, so the answer carries no
    // block, confirmations or fee.
    return RPCHelpMan{"decoderawtransaction",
        "Return a JSON object representing the serialized, hex-encoded transaction.",
        {
            {"hexstring", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction hex string"},
            {"iswitness", Type::BOOL, RPCArg::DefaultText{"depends on heuristic tests"}, IsWitnessDoc()},
        },
        RPCResult{RType::OBJ, "", "", TransactionResultDoc("The transaction id")},
        RPCExamples{HelpExampleCli("decoderawtransaction", "\"hexstring\"") + HelpExampleRpc("decoderawtransaction", "\"hexstring\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CMutableTransaction mtx;
            const UniValue& iswitness{request.params[1]};
            // A missing iswitness turns on both ways of reading, true leaves only the witness form
            // and false only the form without witness. At least one of the two flags is therefore
            // set whatever the caller passes.
            const bool try_witness{iswitness.isNull() || iswitness.get_bool()};
            const bool try_no_witness{iswitness.isNull() || !iswitness.get_bool()};
            if (!DecodeHexTx(mtx, request.params[0].get_str(), try_no_witness, try_witness)) {
                throw JSONRPCError(RPC_ERR_DESERIALIZATION, "TX decode failed");
            }
            return TransactionObject(CTransaction{std::move(mtx)}, request.write_only);
        }};
}

// --- decodescript -----------------------------------------------------------------------

/** A script that may stand behind P2SH or P2WSH: no output kind that must not be wrapped,
 *  nothing unparsable or oversized, and no tapscript-only opcode. */
bool MayBeWrapped(const CScript& script, TxoutType type)
{
    // These kinds are refused whatever their bytes are. The two witness version 0 kinds are not
    // among them: such a script may stand behind P2SH, and decodescript stops by itself before it
    // would wrap one in a second witness program.
    switch (type) {
    case TxoutType::ANCHOR:
    case TxoutType::SCRIPTHASH:
    case TxoutType::NULLDATA:
    case TxoutType::WITNESS_V1_TAPROOT:
    case TxoutType::WITNESS_UNKNOWN:
        return false;
    default:
        break;
    }
    // Comes before the walk over the opcodes below, so that GetOp is not expected to fail there;
    // if it does, CHECK_NONFATAL reports an internal error instead of looping on.
    if (!script.HasValidOps()) return false;
    // The emptiness test protects the access to script[0]. An empty script gets through the
    // function and can be wrapped. A first opcode of OP_RETURN or a size above the limit makes an
    // output unspendable, so wrapping it would have no use.
    if (!script.empty() && (script[0] == OP_RETURN || script.size() > MAX_SCRIPT_SIZE)) return false;
    // GetOp moves the iterator past the opcode together with the data it pushes. Pushed bytes that
    // happen to look like one of the refused opcodes are therefore not tested as opcodes.
    for (CScript::const_iterator it{script.begin()}; it != script.end();) {
        opcodetype op;
        CHECK_NONFATAL(script.GetOp(it, op));
        if (op == OP_CHECKSIGADD || IsOpSuccess(op)) return false;
    }
    return true;
}

/** Whether every key among the solutions is compressed; the one-byte counts are no keys. */
bool AllKeysCompressed(const std::vector<std::vector<unsigned char>>& solutions)
{
    // For a 2-of-3 multisig the solver yields the count 2, three keys and the count 3, so the
    // first and last elements are one byte long and skipped. A compressed key has 33 bytes and
    // starts with 02 or 03; an uncompressed key of 65 bytes fails the size test. Witness version 0
    // accepts only compressed keys as standard, hence the test.
    for (const auto& solution : solutions) {
        if (solution.size() == 1) continue;
        if (solution.size() != CPubKey::COMPRESSED_SIZE || (solution[0] != 0x02 && solution[0] != 0x03)) return false;
    }
    return true;
}

// Works in three stages: describe the script itself, add its P2SH address if it may be wrapped,
// then add the witness output that would wrap it. The lambda returns at the first stage that does
// not apply, so the missing keys in the answer show how far the script got.
RPCHelpMan decodescript()
{
    return RPCHelpMan{"decodescript",
        "\nDecode a hex-encoded script.\n",
        {
            {"hexstring", Type::STR_HEX, RPCArg::Optional::REQUIRED, "the hex-encoded script"},
        },
        RPCResult{RType::OBJ, "", "",
            {
                {RType::STR, "asm", "Disassembly of the script"},
                {RType::STR, "desc", "Inferred descriptor for the script"},
                {RType::STR, "type", "The output type (e.g. " + GetAllOutputTypes() + ")"},
                {RType::STR, "address", /*optional=*/true, "The Vorlent address (only if a well-defined address exists)"},
                {RType::STR, "p2sh", /*optional=*/true,
                 "address of P2SH script wrapping this redeem script (not returned for types that should not be wrapped)"},
                {RType::OBJ, "segwit", /*optional=*/true,
                 "Result of a witness output script wrapping this redeem script (not returned for types that should not be wrapped)",
                    {
                        {RType::STR, "asm", "Disassembly of the output script"},
                        {RType::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
                        {RType::STR, "type", "The type of the output script (e.g. witness_v0_keyhash or witness_v0_scripthash)"},
                        {RType::STR, "address", /*optional=*/true, "The Vorlent address (only if a well-defined address exists)"},
                        {RType::STR, "desc", "Inferred descriptor for the script"},
                        {RType::STR, "p2sh-segwit", "address of the P2SH script wrapping this witness redeem script"},
                    }},
            }},
        RPCExamples{HelpExampleCli("decodescript", "\"hexstring\"") + HelpExampleRpc("decodescript", "\"hexstring\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CScript script;
            // Empty input skips the hex parser and stands for the empty script, which is then
            // described like the rest.
            if (!request.params[0].get_str().empty()) {
                const std::vector<unsigned char> bytes{ParseHexV(request.params[0], "argument")};
                script = CScript(bytes.begin(), bytes.end());
            }
            UniValue result{UniValue::VType::Object};
            // The hex form is left out because the caller has just supplied it.
            ScriptToUniv(script, result, /*include_hex=*/false, /*include_address=*/true);

            std::vector<std::vector<unsigned char>> solutions;
            const TxoutType type{Solver(script, solutions)};
            if (!MayBeWrapped(script, type)) return result;
            result.pushKV("p2sh", EncodeDestination(ScriptHash(script)));

            // Collects what is known about the inner script, for use when the wrapping output is
            // described below. It stays empty for the key hash forms.
            FlatSigningProvider provider;
            CScript segwit;
            switch (type) {
            // A witness program cannot be nested in another one, so these two kinds get a P2SH
            // address and no segwit entry.
            case TxoutType::WITNESS_V0_KEYHASH:
            case TxoutType::WITNESS_V0_SCRIPTHASH:
                return result;
            // The solver's first element is the 20-byte key hash. P2WPKH uses the same hash, so
            // the public key itself is not needed.
            case TxoutType::PUBKEYHASH:
                segwit = GetScriptForDestination(WitnessV0KeyHash(uint160{solutions[0]}));
                break;
            // Here the script holds the key itself, which is first checked for compression and
            // then hashed to get the P2WPKH form.
            case TxoutType::PUBKEY:
                if (!AllKeysCompressed(solutions)) return result;
                segwit = GetScriptForDestination(WitnessV0KeyHash(Hash160(solutions[0])));
                break;
            // Multisig is wrapped as a whole script, like the nonstandard kind below, and differs
            // only in that its keys are checked first.
            case TxoutType::MULTISIG:
                if (!AllKeysCompressed(solutions)) return result;
                [[fallthrough]];
            case TxoutType::NONSTANDARD:
                // P2WSH commits to the SHA256 of the script. The output alone shows only that
                // hash, so the script is also put into the provider, where the description of the
                // output can find it.
                segwit = GetScriptForDestination(WitnessV0ScriptHash(script));
                provider.scripts.emplace(CScriptID{script}, script);
                break;
            default:
                // The kinds that MayBeWrapped lets through are meant to be handled above. A new
                // TxoutType needs a place in one of the two switches, or it ends here as an
                // internal error.
                NONFATAL_UNREACHABLE();
            }
            UniValue sr{UniValue::VType::Object};
            ScriptToUniv(segwit, sr, /*include_hex=*/true, /*include_address=*/true, &provider);
            // The address of P2SH around the witness output, not around the script itself; the
            // latter is the "p2sh" key set earlier. Both can be present in one answer.
            sr.pushKV("p2sh-segwit", EncodeDestination(ScriptHash(segwit)));
            result.pushKV("segwit", std::move(sr));
            return result;
        }};
}

// --- combinerawtransaction and signrawtransactionwithkey --------------------------------

RPCHelpMan combinerawtransaction()
{
    // Decodes the versions, fetches the coins the first one spends, and for each of its inputs
    // gathers the signatures that the versions hold at that position. No private key takes part:
    // the result can only contain signatures that were already in the arguments.
    return RPCHelpMan{"combinerawtransaction",
        "\nCombine multiple partially signed transactions into one transaction.\n"
        "The combined transaction may be another partially signed transaction or a \n"
        "fully signed transaction.",
        {
            {"txs", Type::ARR, RPCArg::Optional::REQUIRED, "The hex strings of partially signed transactions",
                {
                    {"hexstring", Type::STR_HEX, RPCArg::Optional::OMITTABLE, "A hex-encoded raw transaction"},
                }},
        },
        RPCResult{RType::STR, "", "The hex-encoded raw transaction with signature(s)"},
        RPCExamples{HelpExampleCli("combinerawtransaction", R"('["myhex1", "myhex2", "myhex3"]')")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& txs{request.params[0].get_array()};
            std::vector<CMutableTransaction> versions(txs.size());
            for (size_t i = 0; i < txs.size(); ++i) {
                // Only the witness form is tried, because a transaction without inputs starts with
                // the same zero byte that marks the witness format and would be ambiguous. That is
                // why the message mentions at least one input.
                if (!DecodeHexTx(versions[i], txs[i].get_str(), /*try_no_witness=*/false, /*try_witness=*/true)) {
                    throw JSONRPCError(RPC_ERR_DESERIALIZATION,
                                       strprintf("TX decode failed for tx %d. Make sure the tx has at least one input.", i));
                }
            }
            // Must stand before the next step, which reads versions[0]. An empty list passes the
            // loop above without an error.
            if (versions.empty()) throw JSONRPCError(RPC_ERR_DESERIALIZATION, "Missing transactions");

            // Only the first version's inputs are signed; the others lend their signatures by position.
            CMutableTransaction merged{versions[0]};
            // The view starts on an empty backend and is switched to the real one only inside the
            // locked scope. What it has fetched stays in its own cache, so the coins can be used
            // after the locks are gone.
            CCoinsView dummy;
            CCoinsViewCache view{&dummy};
            {
                const NodeContext& node{EnsureAnyNodeContext(request.context)};
                const CTxMemPool& mempool{EnsureMemPool(node)};
                ChainstateManager& chainman{EnsureChainman(node)};
                // cs_main is taken before the mempool lock. Code that needs both has to keep this
                // order, as two threads taking them in opposite orders could block each other for
                // good.
                Lock main_lock{cs_main};
                std::lock_guard pool_lock{mempool.cs};
                CCoinsViewCache& tip{chainman.ActiveChainstate().CoinsTip()};
                CCoinsViewMemPool pool_view{&tip, mempool};
                view.SetBackend(pool_view);
                // Called for its side effect of loading the coin into the cache; the result is
                // ignored here. A coin that is not found shows up in the signing loop as spent.
                for (const CTxIn& txin : merged.vin) view.AccessCoin(txin.prevout);
                // Puts the empty backend back before pool_view is destroyed at the end of this
                // scope. Without this line the view would keep a pointer to a dead object and
                // could ask it for coins that the cache lacks.
                view.SetBackend(dummy);
            }

            for (unsigned int i = 0; i < merged.vin.size(); ++i) {
                CTxIn& txin{merged.vin[i]};
                const Coin& coin{view.AccessCoin(txin.prevout)};
                // A coin that was never found and one that is already spent look the same at this
                // point, hence the wording of the message. One such input fails the whole call.
                if (coin.IsSpent()) throw JSONRPCError(RPC_ERR_VERIFY, "Input not found or already spent");
                SignatureData sigdata;
                // The versions may have different numbers of inputs, so those that are too short
                // for position i are passed over. With three versions of which two signed input 0,
                // both signatures end up in the same sigdata.
                for (const CMutableTransaction& version : versions) {
                    if (version.vin.size() > i) sigdata.MergeSignatureData(DataFromTransaction(version, i, coin.out));
                }
                // The dummy provider holds no keys, so this step only arranges the signatures
                // already in sigdata into the form the output script asks for. The coin's amount
                // is passed along because witness signatures commit to it.
                ProduceSignature(DUMMY_SIGNING_PROVIDER, MutableTransactionSignatureCreator(merged, i, coin.out.nValue, SIGHASH_ALL),
                                 coin.out.scriptPubKey, sigdata);
                // Writes to merged while the loop still runs. The gathering step reads from
                // versions, and merged is a separate copy, so the sources stay as they were
                // decoded.
                UpdateInput(txin, sigdata);
            }
            return EncodeHexTx(CTransaction{merged});
        }};
}

RPCHelpMan signrawtransactionwithkey()
{
    // Signs with the keys given in the call and no others. The steps depend on each other: the
    // keys fill the provider, the coins say what the inputs spend, and SignTransaction needs both.
    return RPCHelpMan{"signrawtransactionwithkey",
        "\nSign inputs for raw transaction (serialized, hex-encoded).\n"
        "The second argument is an array of base58-encoded private\n"
        "keys that will be the only keys used to sign the transaction.\n"
        "The third optional argument (may be null) is an array of previous transaction outputs that\n"
        "this transaction depends on but may not yet be in the block chain.\n",
        {
            {"hexstring", Type::STR, RPCArg::Optional::REQUIRED, "The transaction hex string"},
            {"privkeys", Type::ARR, RPCArg::Optional::REQUIRED, "The base58-encoded private keys for signing",
                {
                    {"privatekey", Type::STR_HEX, RPCArg::Optional::OMITTABLE, "private key in base58-encoding"},
                }},
            SignPrevTxsArg("output script"),
            SighashTypeArg(),
        },
        SignResultDoc(),
        RPCExamples{HelpExampleCli("signrawtransactionwithkey", "\"myhex\" \"[\\\"key1\\\",\\\"key2\\\"]\"") +
                    HelpExampleRpc("signrawtransactionwithkey", "\"myhex\", \"[\\\"key1\\\",\\\"key2\\\"]\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CMutableTransaction mtx;
            // Accepts only the witness form, for the same reason as combinerawtransaction: with no
            // inputs the encoding would be ambiguous.
            if (!DecodeHexTx(mtx, request.params[0].get_str(), /*try_no_witness=*/false, /*try_witness=*/true)) {
                throw JSONRPCError(RPC_ERR_DESERIALIZATION, "TX decode failed. Make sure the tx has at least one input.");
            }
            FlatSigningProvider keystore;
            const UniValue& keys{request.params[1].get_array()};
            // Files each key and its public key under the hash of the public key, the id by which
            // signing looks them up. One invalid key ends the call before a single input is
            // signed. A key given twice changes nothing, since emplace keeps the first entry.
            for (size_t i = 0; i < keys.size(); ++i) {
                const CKey key{DecodeSecret(keys[i].get_str())};
                if (!key.IsValid()) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid private key");
                const CPubKey pubkey{key.GetPubKey()};
                const CKeyID id{pubkey.GetID()};
                keystore.pubkeys.emplace(id, pubkey);
                keystore.keys.emplace(id, key);
            }
            std::map<COutPoint, Coin> coins;
            // The index operator creates an empty coin for each outpoint. These entries are the
            // list of questions that FindCoins answers in place.
            for (const CTxIn& txin : mtx.vin) coins[txin.prevout];
            node::FindCoins(EnsureAnyNodeContext(request.context), coins);
            // Runs after FindCoins, so that the caller's outputs are handled with the node's own
            // findings already in the map. It also receives the keystore, because an entry may
            // bring a script that signing needs.
            ParsePrevouts(request.params[2], &keystore, coins);
            UniValue result{UniValue::VType::Object};
            // Writes its answer into result. The fourth argument goes in as given, so a missing
            // signature hash type arrives as null.
            SignTransaction(mtx, &keystore, coins, request.params[3], result);
            return result;
        }};
}

// --- PSVT commands ----------------------------------------------------------------------

/** Lower-case hex of a key's or hash's bytes in stored order. */
template <typename T>
std::string BytesHex(const T& bytes)
{
    // The order matters for 256-bit hashes, whose GetHex prints the bytes reversed. The leaf
    // hashes, preimage hashes and merkle root of a PSVT are shown through this function as they
    // stand in the data.
    return HexStr(Span<const unsigned char>(bytes.begin(), bytes.end()));
}

// Reads the four bytes with the first as the most significant, so the text shows them in their
// stored order. The bytes 0a 1b 2c 3d give "0a1b2c3d", and the width of eight keeps the leading
// zero.
std::string FingerprintHex(const KeyOriginInfo& origin) { return strprintf("%08x", ReadBE32(origin.fingerprint)); }

// An array is used because a record has four parts and no single one of them serves as a key. The
// order is that of the set and not that of the serialized PSVT.
UniValue ProprietaryToJSON(const std::set<PSVTProprietary>& records)
{
    UniValue out{UniValue::VType::Array};
    for (const PSVTProprietary& entry : records) {
        UniValue o{UniValue::VType::Object};
        o.pushKV("identifier", HexStr(entry.identifier));
        o.pushKV("subtype", entry.subtype);
        o.pushKV("key", HexStr(entry.key));
        o.pushKV("value", HexStr(entry.value));
        out.push_back(std::move(o));
    }
    return out;
}

// The map cannot hold a key twice and different bytes give different hex, so the object has no
// repeated names.
UniValue UnknownToJSON(const std::map<std::vector<unsigned char>, std::vector<unsigned char>>& records)
{
    UniValue out{UniValue::VType::Object};
    for (const auto& [key, value] : records) out.pushKV(HexStr(key), HexStr(value));
    return out;
}

// Gives one entry per public key, in the order of the map. The fingerprint names the master key
// and the path leads from it to this key, which is what a signer needs to recognise a key as its
// own.
UniValue KeyPathsToJSON(const std::map<CPubKey, KeyOriginInfo>& paths)
{
    UniValue out{UniValue::VType::Array};
    for (const auto& [pubkey, origin] : paths) {
        UniValue o{UniValue::VType::Object};
        o.pushKV("pubkey", BytesHex(pubkey));
        o.pushKV("master_fingerprint", FingerprintHex(origin));
        o.pushKV("path", WriteHDKeypath(origin.path));
        out.push_back(std::move(o));
    }
    return out;
}

// Like KeyPathsToJSON, but for x-only keys and with the leaves in which the key is used. An empty
// leaf_hashes array is still written, so the field can be relied on.
UniValue TaprootKeyPathsToJSON(const TaprootVip32Derivs& paths)
{
    UniValue out{UniValue::VType::Array};
    for (const auto& [xonly, leaves_origin] : paths) {
        const auto& [leaf_hashes, origin] = leaves_origin;
        UniValue o{UniValue::VType::Object};
        o.pushKV("pubkey", BytesHex(xonly));
        o.pushKV("master_fingerprint", FingerprintHex(origin));
        o.pushKV("path", WriteHDKeypath(origin.path));
        UniValue hashes{UniValue::VType::Array};
        for (const uint256& leaf_hash : leaf_hashes) hashes.push_back(BytesHex(leaf_hash));
        o.pushKV("leaf_hashes", std::move(hashes));
        out.push_back(std::move(o));
    }
    return out;
}

// Used for the redeem and witness scripts of inputs and outputs. No address is asked for, since
// these scripts are not outputs themselves.
UniValue ScriptObject(const CScript& script)
{
    UniValue o{UniValue::VType::Object};
    ScriptToUniv(script, o, /*include_hex=*/true);
    return o;
}

/** "tx" and "non_witness_utxo": decoderawtransaction's object; written already for a caller
 *  that only writes, so that a previous transaction of many outputs costs its text, not a tree
 *  many times that size. */
UniValue TransactionObject(const CTransaction& tx, bool write_only)
{
    // The two branches must describe the transaction in the same way: both pass an empty block
    // hash and leave the hex out. A change to one has to be made to the other, or the answer would
    // depend on how the caller takes it.
    if (write_only) {
        std::string text;
        JsonWriter out{text};
        TxToJson(tx, uint256{}, out, /*include_hex=*/false);
        // Finish has to come before the text is moved out, since the writer works on that same
        // string.
        out.Finish();
        return UniValue::Written(UniValue::VType::Object, std::move(text));
    }
    UniValue o{UniValue::VType::Object};
    TxToUniv(tx, uint256{}, o, /*include_hex=*/false);
    return o;
}

// The kind is woven into both the key and the descriptions, so "redeem" documents the field
// redeem_script. Inputs and outputs use it for both kinds.
RPCResult ScriptFieldDoc(const std::string& kind)
{
    return {RType::OBJ, kind + "_script", /*optional=*/true, "",
        {
            {RType::STR, "asm", "Disassembly of the " + kind + " script"},
            {RType::STR_HEX, "hex", "The raw " + kind + " script bytes, hex-encoded"},
            {RType::STR, "type", "The type, eg 'pubkeyhash'"},
        }};
}

// Shared by the input and output documentation, as both sides are written by
// TaprootKeyPathsToJSON.
RPCResult TaprootPathsDoc()
{
    return {RType::ARR, "taproot_vip32_derivs", /*optional=*/true, "",
        {
            {RType::OBJ, "", "",
                {
                    {RType::STR, "pubkey", "The x-only public key this path corresponds to"},
                    {RType::STR, "master_fingerprint", "The fingerprint of the master key"},
                    {RType::STR, "path", "The path"},
                    {RType::ARR, "leaf_hashes", "The hashes of the leaves this pubkey appears in",
                        {{RType::STR_HEX, "hash", "The hash of a leaf this pubkey appears in"}}},
                }},
        }};
}

// The flag differs by place. The global map is written by decodepsvt even when it is empty and is
// documented as always present, while DecodePsvtInput and DecodePsvtOutput leave an empty map out.
RPCResult UnknownDoc(bool optional, const std::string& description)
{
    return {RType::OBJ_ANY_KEYS, "unknown", optional, description, {{RType::STR_HEX, "key", "(key-value pair) An unknown key-value pair"}}};
}

RPCResult ProprietaryDoc(bool optional, const std::string& description)
{
    return {RType::ARR, "proprietary", optional, description,
        {
            {RType::OBJ, "", "",
                {
                    {RType::STR_HEX, "identifier", "The hex string for the proprietary identifier"},
                    {RType::NUM, "subtype", "The number for the subtype"},
                    {RType::STR_HEX, "key", "The hex for the key"},
                    {RType::STR_HEX, "value", "The hex for the value"},
                }},
        }};
}

// The description is built at the first call and kept for the life of the process; later calls
// return the same object, so it must stay unchanged. A field added to DecodePsvtInput needs a
// matching entry here, with the optional flag set if the field can be left out.
const RPCResult& DecodePsvtInputFields()
{
    static const RPCResult fields{RType::ARR, "inputs", "",
        {
            {RType::OBJ, "", "",
                {
                    {RType::OBJ, "non_witness_utxo", /*optional=*/true, "Decoded network transaction for non-witness UTXOs",
                        {{RType::ELLIPSIS, "", ""}}},
                    {RType::OBJ, "witness_utxo", /*optional=*/true, "Transaction output for witness UTXOs",
                        {
                            {RType::NUM, "amount", "The value in " + CURRENCY_UNIT},
                            {RType::OBJ, "scriptPubKey", "",
                                {
                                    {RType::STR, "asm", "Disassembly of the output script"},
                                    {RType::STR, "desc", "Inferred descriptor for the output"},
                                    {RType::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
                                    {RType::STR, "type", "The type, eg 'pubkeyhash'"},
                                    {RType::STR, "address", /*optional=*/true, "The Vorlent address (only if a well-defined address exists)"},
                                }},
                        }},
                    {RType::OBJ_ANY_KEYS, "partial_signatures", /*optional=*/true, "",
                        {{RType::STR, "pubkey", "The public key and signature that corresponds to it."}}},
                    {RType::STR, "sighash", /*optional=*/true, "The sighash type to be used"},
                    ScriptFieldDoc("redeem"),
                    ScriptFieldDoc("witness"),
                    {RType::ARR, "vip32_derivs", /*optional=*/true, "",
                        {
                            {RType::OBJ, "", "",
                                {
                                    {RType::STR, "pubkey", "The public key with the derivation path as the value."},
                                    {RType::STR, "master_fingerprint", "The fingerprint of the master key"},
                                    {RType::STR, "path", "The path"},
                                }},
                        }},
                    {RType::OBJ, "final_scriptSig", /*optional=*/true, "",
                        {
                            {RType::STR, "asm", "Disassembly of the final signature script"},
                            {RType::STR_HEX, "hex", "The raw final signature script bytes, hex-encoded"},
                        }},
                    {RType::ARR, "final_scriptwitness", /*optional=*/true, "",
                        {{RType::STR_HEX, "", "hex-encoded witness data (if any)"}}},
                    {RType::OBJ_ANY_KEYS, "ripemd160_preimages", /*optional=*/true, "",
                        {{RType::STR, "hash", "The hash and preimage that corresponds to it."}}},
                    {RType::OBJ_ANY_KEYS, "sha256_preimages", /*optional=*/true, "",
                        {{RType::STR, "hash", "The hash and preimage that corresponds to it."}}},
                    {RType::OBJ_ANY_KEYS, "hash160_preimages", /*optional=*/true, "",
                        {{RType::STR, "hash", "The hash and preimage that corresponds to it."}}},
                    {RType::OBJ_ANY_KEYS, "hash256_preimages", /*optional=*/true, "",
                        {{RType::STR, "hash", "The hash and preimage that corresponds to it."}}},
                    {RType::STR_HEX, "taproot_key_path_sig", /*optional=*/true, "hex-encoded signature for the Taproot key path spend"},
                    {RType::ARR, "taproot_script_path_sigs", /*optional=*/true, "",
                        {
                            {RType::OBJ, "signature", /*optional=*/true, "The signature for the pubkey and leaf hash combination",
                                {
                                    {RType::STR, "pubkey", "The x-only pubkey for this signature"},
                                    {RType::STR, "leaf_hash", "The leaf hash for this signature"},
                                    {RType::STR, "sig", "The signature itself"},
                                }},
                        }},
                    {RType::ARR, "taproot_scripts", /*optional=*/true, "",
                        {
                            {RType::OBJ, "", "",
                                {
                                    {RType::STR_HEX, "script", "A leaf script"},
                                    {RType::NUM, "leaf_ver", "The version number for the leaf script"},
                                    {RType::ARR, "control_blocks", "The control blocks for this script",
                                        {{RType::STR_HEX, "control_block", "A hex-encoded control block for this script"}}},
                                }},
                        }},
                    TaprootPathsDoc(),
                    {RType::STR_HEX, "taproot_internal_key", /*optional=*/true, "The hex-encoded Taproot x-only internal key"},
                    {RType::STR_HEX, "taproot_merkle_root", /*optional=*/true, "The hex-encoded Taproot merkle root"},
                    UnknownDoc(/*optional=*/true, "The unknown input fields"),
                    ProprietaryDoc(/*optional=*/true, "The input proprietary map"),
                }},
        }};
    return fields;
}

// The counterpart for DecodePsvtOutput, kept in the same way. Outputs carry no amounts or
// signatures here, only the scripts, key paths and the Taproot tree that help a signer recognise
// its own outputs.
const RPCResult& DecodePsvtOutputFields()
{
    static const RPCResult fields{RType::ARR, "outputs", "",
        {
            {RType::OBJ, "", "",
                {
                    ScriptFieldDoc("redeem"),
                    ScriptFieldDoc("witness"),
                    {RType::ARR, "vip32_derivs", /*optional=*/true, "",
                        {
                            {RType::OBJ, "", "",
                                {
                                    {RType::STR, "pubkey", "The public key this path corresponds to"},
                                    {RType::STR, "master_fingerprint", "The fingerprint of the master key"},
                                    {RType::STR, "path", "The path"},
                                }},
                        }},
                    {RType::STR_HEX, "taproot_internal_key", /*optional=*/true, "The hex-encoded Taproot x-only internal key"},
                    {RType::ARR, "taproot_tree", /*optional=*/true, "The tuples that make up the Taproot tree, in depth first search order",
                        {
                            {RType::OBJ, "tuple", /*optional=*/true, "A single leaf script in the taproot tree",
                                {
                                    {RType::NUM, "depth", "The depth of this element in the tree"},
                                    {RType::NUM, "leaf_ver", "The version of this leaf"},
                                    {RType::STR, "script", "The hex-encoded script itself"},
                                }},
                        }},
                    TaprootPathsDoc(),
                    UnknownDoc(/*optional=*/true, "The unknown output fields"),
                    ProprietaryDoc(/*optional=*/true, "The output proprietary map"),
                }},
        }};
    return fields;
}

/** Tracks the amounts of decodepsvt's fee: complete while every amount and sum is in range. */
struct FeeTally {
    // Stays within the money range, because Add takes a new sum only after testing it.
    CAmount total{0};
    // Once false it stays false, since no code sets it back. One missing or invalid amount is
    // enough to drop the fee from the answer.
    bool complete{true};
    void Add(CAmount amount)
    {
        // The amount is tested alone before it is added. Both terms then lie between zero and the
        // money limit, so the sum cannot overflow a 64-bit integer. A negative amount fails the
        // first test and leaves the total untouched.
        if (MoneyRange(amount) && MoneyRange(total + amount)) {
            total += amount;
        } else {
            complete = false;
        }
    }
};

// Writes the fields that are set and leaves out the rest, so an input that nobody has worked on
// gives an empty object. On the way it reports the spent amount to the caller's tally. The txin is
// needed because the PSVT input does not itself say which output of the previous transaction it
// spends.
UniValue DecodePsvtInput(const PSVTInput& input, const CTxIn& txin, FeeTally& spent, bool write_only)
{
    UniValue in{UniValue::VType::Object};
    // An input may carry the spent output, the whole previous transaction, or both. The amount is
    // kept apart and added once below, so an input with both is not counted twice; in that case
    // the value from the whole transaction is the one used.
    std::optional<CAmount> amount;
    if (!input.witness_utxo.IsNull()) {
        const CTxOut& txout{input.witness_utxo};
        UniValue out{UniValue::VType::Object};
        out.pushKV("amount", ValueFromAmount(txout.nValue));
        UniValue spk{UniValue::VType::Object};
        ScriptToUniv(txout.scriptPubKey, spk, /*include_hex=*/true, /*include_address=*/true);
        out.pushKV("scriptPubKey", std::move(spk));
        in.pushKV("witness_utxo", std::move(out));
        amount = txout.nValue;
    }
    if (input.non_witness_utxo) {
        in.pushKV("non_witness_utxo", TransactionObject(*input.non_witness_utxo, write_only));
        // The decoder made sure the spent index exists.
        amount = input.non_witness_utxo->vout[txin.prevout.n].nValue;
    }
    if (amount) {
        spent.Add(*amount);
    } else {
        // With neither form of the spent output the value is unknown, and so is the fee of the
        // whole transaction.
        spent.complete = false;
    }
    if (!input.partial_signatures.empty()) {
        UniValue sigs{UniValue::VType::Object};
        // The map's own key is not shown. Its value is a pair of public key and signature, and the
        // public key becomes the name in the object.
        for (const auto& [_, pubkey_sig] : input.partial_signatures) sigs.pushKV(BytesHex(pubkey_sig.first), HexStr(pubkey_sig.second));
        in.pushKV("partial_signatures", std::move(sigs));
    }
    if (input.sighash) in.pushKV("sighash", SighashToStr(static_cast<unsigned char>(*input.sighash)));
    if (!input.redeem_script.empty()) in.pushKV("redeem_script", ScriptObject(input.redeem_script));
    if (!input.witness_script.empty()) in.pushKV("witness_script", ScriptObject(input.witness_script));
    if (!input.vip32_derivs.empty()) in.pushKV("vip32_derivs", KeyPathsToJSON(input.vip32_derivs));
    if (!input.final_script_sig.empty()) {
        UniValue o{UniValue::VType::Object};
        // The decoding flag makes the text show the signature hash type of a signature by name
        // instead of leaving it as the last byte of the hex.
        o.pushKV("asm", ScriptToAsmStr(input.final_script_sig, /*fAttemptSighashDecode=*/true));
        o.pushKV("hex", HexStr(input.final_script_sig));
        in.pushKV("final_scriptSig", std::move(o));
    }
    if (!input.final_script_witness.IsNull()) {
        UniValue items{UniValue::VType::Array};
        for (const auto& item : input.final_script_witness.stack) items.push_back(HexStr(item));
        in.pushKV("final_scriptwitness", std::move(items));
    }
    // Written as a generic lambda because the four maps have keys of different hash types. It adds
    // nothing for an empty map, which keeps the fields optional as documented.
    const auto preimages = [&](const char* key, const auto& map) {
        if (map.empty()) return;
        UniValue o{UniValue::VType::Object};
        for (const auto& [hash, preimage] : map) o.pushKV(BytesHex(hash), HexStr(preimage));
        in.pushKV(key, std::move(o));
    };
    preimages("ripemd160_preimages", input.ripemd160_preimages);
    preimages("sha256_preimages", input.sha256_preimages);
    preimages("hash160_preimages", input.hash160_preimages);
    preimages("hash256_preimages", input.hash256_preimages);
    if (!input.taproot_key_path_sig.empty()) in.pushKV("taproot_key_path_sig", HexStr(input.taproot_key_path_sig));
    if (!input.taproot_script_path_sigs.empty()) {
        UniValue sigs{UniValue::VType::Array};
        // The key of this map is a pair: the x-only public key and the hash of the leaf it signs
        // for. One public key can thus have several signatures, one for each leaf.
        for (const auto& [key_leaf, sig] : input.taproot_script_path_sigs) {
            UniValue o{UniValue::VType::Object};
            o.pushKV("pubkey", BytesHex(key_leaf.first));
            o.pushKV("leaf_hash", BytesHex(key_leaf.second));
            o.pushKV("sig", HexStr(sig));
            sigs.push_back(std::move(o));
        }
        in.pushKV("taproot_script_path_sigs", std::move(sigs));
    }
    if (!input.taproot_scripts.empty()) {
        UniValue scripts{UniValue::VType::Array};
        // Scripts are grouped by script bytes and leaf version. The control blocks form a list
        // because the same leaf can occur at several places in the tree, each with its own proof.
        for (const auto& [script_ver, control_blocks] : input.taproot_scripts) {
            UniValue o{UniValue::VType::Object};
            o.pushKV("script", HexStr(script_ver.first));
            o.pushKV("leaf_ver", script_ver.second);
            UniValue blocks{UniValue::VType::Array};
            for (const auto& block : control_blocks) blocks.push_back(HexStr(block));
            o.pushKV("control_blocks", std::move(blocks));
            scripts.push_back(std::move(o));
        }
        in.pushKV("taproot_scripts", std::move(scripts));
    }
    if (!input.taproot_vip32_derivs.empty()) in.pushKV("taproot_vip32_derivs", TaprootKeyPathsToJSON(input.taproot_vip32_derivs));
    if (!input.taproot_internal_key.IsNull()) in.pushKV("taproot_internal_key", BytesHex(input.taproot_internal_key));
    if (!input.taproot_merkle_root.IsNull()) in.pushKV("taproot_merkle_root", BytesHex(input.taproot_merkle_root));
    if (!input.proprietary.empty()) in.pushKV("proprietary", ProprietaryToJSON(input.proprietary));
    if (!input.unknown.empty()) in.pushKV("unknown", UnknownToJSON(input.unknown));
    return in;
}

// Follows the pattern of DecodePsvtInput, with empty fields left out. The amount and the output
// script are not here: they belong to the unsigned transaction, from which the caller takes the
// amount.
UniValue DecodePsvtOutput(const PSVTOutput& output)
{
    UniValue out{UniValue::VType::Object};
    if (!output.redeem_script.empty()) out.pushKV("redeem_script", ScriptObject(output.redeem_script));
    if (!output.witness_script.empty()) out.pushKV("witness_script", ScriptObject(output.witness_script));
    if (!output.vip32_derivs.empty()) out.pushKV("vip32_derivs", KeyPathsToJSON(output.vip32_derivs));
    if (!output.taproot_internal_key.IsNull()) out.pushKV("taproot_internal_key", BytesHex(output.taproot_internal_key));
    if (!output.taproot_tree.empty()) {
        UniValue tree{UniValue::VType::Array};
        // The leaves come in depth-first order, and depth together with order is enough to rebuild
        // the tree. Depths 1, 2, 2 mean one leaf on one side of the root and a branch with two
        // leaves on the other.
        for (const PSVTTaprootTree::Leaf leaf : output.taproot_tree) {
            UniValue o{UniValue::VType::Object};
            o.pushKV("depth", static_cast<uint64_t>(leaf.depth));
            o.pushKV("leaf_ver", static_cast<uint64_t>(leaf.leaf_version));
            o.pushKV("script", HexStr(leaf.script));
            tree.push_back(std::move(o));
        }
        out.pushKV("taproot_tree", std::move(tree));
    }
    if (!output.taproot_vip32_derivs.empty()) out.pushKV("taproot_vip32_derivs", TaprootKeyPathsToJSON(output.taproot_vip32_derivs));
    if (!output.proprietary.empty()) out.pushKV("proprietary", ProprietaryToJSON(output.proprietary));
    if (!output.unknown.empty()) out.pushKV("unknown", UnknownToJSON(output.unknown));
    return out;
}

// Prints the PSVT without changing it or asking the node for anything. The fee is computed only
// from what the PSVT carries, so it can be missing here even if the chain knows the outputs being
// spent.
RPCHelpMan decodepsvt()
{
    return RPCHelpMan{"decodepsvt",
        "Return a JSON object representing the serialized, base64-encoded partially signed Vorlent transaction.",
        {
            {"psvt", Type::STR, RPCArg::Optional::REQUIRED, "The PSVT base64 string"},
        },
        RPCResult{RType::OBJ, "", "",
            {
                {RType::OBJ, "tx", "The decoded network-serialized unsigned transaction.",
                    {{RType::ELLIPSIS, "", "The layout is the same as the output of decoderawtransaction."}}},
                {RType::ARR, "global_xpubs", "",
                    {
                        {RType::OBJ, "", "",
                            {
                                {RType::STR, "xpub", "The extended public key this path corresponds to"},
                                {RType::STR_HEX, "master_fingerprint", "The fingerprint of the master key"},
                                {RType::STR, "path", "The path"},
                            }},
                    }},
                {RType::NUM, "psvt_version", "The PSVT version number. Not to be confused with the unsigned transaction version"},
                ProprietaryDoc(/*optional=*/false, "The global proprietary map"),
                UnknownDoc(/*optional=*/false, "The unknown global fields"),
                DecodePsvtInputFields(),
                DecodePsvtOutputFields(),
                {RType::AMOUNT, "fee", /*optional=*/true, "The transaction fee paid if all UTXOs slots in the PSVT have been filled."},
            }},
        RPCExamples{HelpExampleCli("decodepsvt", "\"psvt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const PartiallySignedTransaction psvtx{DecodePsvtOrThrow(request.params[0].get_str())};
            UniValue result{UniValue::VType::Object};
            result.pushKV("tx", TransactionObject(CTransaction{*psvtx.tx}, request.write_only));

            UniValue global_xpubs{UniValue::VType::Array};
            // The map goes from one key origin to a set of extended keys. It is flattened, so an
            // origin with two keys gives two entries with the same fingerprint and path.
            for (const auto& [origin, xpubs] : psvtx.global_xpubs) {
                for (const CExtPubKey& xpub : xpubs) {
                    // The buffer has room for the version bytes in front of the key data.
                    // EncodeWithVersion fills it, and the Base58Check step then adds its checksum,
                    // which gives the usual text form of an extended key.
                    std::vector<unsigned char> code(VIP32_EXTKEY_WITH_VERSION_SIZE);
                    xpub.EncodeWithVersion(code.data());
                    UniValue o{UniValue::VType::Object};
                    o.pushKV("xpub", EncodeBase58Check(code));
                    // Gives the same text as FingerprintHex, since both print the four bytes in
                    // stored order.
                    o.pushKV("master_fingerprint", HexStr(Span<const unsigned char>(origin.fingerprint, 4)));
                    o.pushKV("path", WriteHDKeypath(origin.path));
                    global_xpubs.push_back(std::move(o));
                }
            }
            result.pushKV("global_xpubs", std::move(global_xpubs));
            result.pushKV("psvt_version", static_cast<uint64_t>(psvtx.GetVersion()));
            result.pushKV("proprietary", ProprietaryToJSON(psvtx.proprietary));
            result.pushKV("unknown", UnknownToJSON(psvtx.unknown));

            // One tally for each side. They are kept apart so that either can find its own sum out
            // of range, and the fee is written only if both are complete.
            FeeTally spent, paid;
            UniValue inputs{UniValue::VType::Array};
            // Entry i of the inputs belongs to entry i of the unsigned transaction's vin, and the
            // outputs pair up with vout in the same way. The decoding relies on these lists having
            // equal lengths.
            for (size_t i = 0; i < psvtx.inputs.size(); ++i) inputs.push_back(DecodePsvtInput(psvtx.inputs[i], psvtx.tx->vin[i], spent, request.write_only));
            result.pushKV("inputs", std::move(inputs));
            UniValue outputs{UniValue::VType::Array};
            for (size_t i = 0; i < psvtx.outputs.size(); ++i) {
                outputs.push_back(DecodePsvtOutput(psvtx.outputs[i]));
                paid.Add(psvtx.tx->vout[i].nValue);
            }
            result.pushKV("outputs", std::move(outputs));
            // With inputs of 70000 and 50000 and outputs that sum to 100000, the fee is 20000 of
            // the smallest unit, which ValueFromAmount then prints as a decimal amount.
            if (spent.complete && paid.complete) result.pushKV("fee", ValueFromAmount(spent.total - paid.total));
            return result;
        }};
}

/** The descriptor list of utxoupdatepsvt and descriptorprocesspsvt. */
RPCArg DescriptorsArg(RPCArg::Fallback fallback)
{
    // The fallback says whether the list may be left out: utxoupdatepsvt allows that,
    // descriptorprocesspsvt does not. The two element forms have empty names because the entries
    // of an array are told apart by type.
    return {"descriptors", Type::ARR, std::move(fallback), "An array of either strings or objects",
        {
            {"", Type::STR, RPCArg::Optional::OMITTABLE, "An output descriptor"},
            {"", Type::OBJ, RPCArg::Optional::OMITTABLE, "An object with an output descriptor and extra information",
                {
                    {"desc", Type::STR, RPCArg::Optional::REQUIRED, "An output descriptor"},
                    {"range", Type::RANGE, RPCArg::Default{1000}, "Up to what index HD chains should be explored (either end or [begin,end])"},
                }},
        }};
}

/** Every descriptor of the list expanded into one provider, in list order. */
FlatSigningProvider ExpandDescriptors(const UniValue& descriptors, bool expand_priv, const std::function<void()>& interruption_point)
{
    FlatSigningProvider provider;
    const UniValue& list{descriptors.get_array()};
    // Every descriptor adds its keys and scripts to the same provider, so signing can draw on all
    // of them at once. The interruption point is handed down because a wide range can take long to
    // expand and the node may be shutting down.
    for (size_t i = 0; i < list.size(); ++i) EvalDescriptorStringOrObject(list[i], provider, expand_priv, interruption_point);
    return provider;
}

/** The "txs" list of combinepsvt and joinpsvts; they differ in whether an element is required. */
RPCArg PsvtListArg(RPCArg::Optional element)
{
    return {"txs", Type::ARR, RPCArg::Optional::REQUIRED, "The base64 strings of partially signed transactions",
        {
            {"psvt", Type::STR, element, "A base64 string of a PSVT"},
        }};
}

// All arguments must describe the same unsigned transaction; what is merged is the extra data
// around it, such as signatures and key paths. To put different transactions together there is
// joinpsvts.
RPCHelpMan combinepsvt()
{
    return RPCHelpMan{"combinepsvt",
        "\nCombine multiple partially signed Vorlent transactions into one transaction.\n"
        "Implements the Combiner role.\n",
        {PsvtListArg(RPCArg::Optional::OMITTABLE)},
        RPCResult{RType::STR, "", "The base64-encoded partially signed transaction"},
        RPCExamples{HelpExampleCli("combinepsvt", R"('["mybase64_1", "mybase64_2", "mybase64_3"]')")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& txs{request.params[0].get_array()};
            if (txs.empty()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Parameter 'txs' cannot be empty");
            std::vector<PartiallySignedTransaction> psvtxs;
            // The whole list is decoded before anything is merged, so a damaged entry ends the
            // call with a decoding error and not halfway through the merge.
            for (size_t i = 0; i < txs.size(); ++i) psvtxs.push_back(DecodePsvtOrThrow(txs[i].get_str()));
            PartiallySignedTransaction merged;
            // The list is moved into the call and must not be used afterwards. The result is
            // written to merged only as a valid whole when the call returns true, so it is encoded
            // after that test.
            if (!CombinePSVTs(merged, std::move(psvtxs))) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "PSVTs not compatible (different transactions)");
            return EncodePsvt(merged);
        }};
}

// Assembles final scripts from the signatures the PSVT already holds; there is no signing provider
// here, so no new signature can come about.
RPCHelpMan finalizepsvt()
{
    return RPCHelpMan{"finalizepsvt",
        "Finalize the inputs of a PSVT. If the transaction is fully signed, it will produce a\n"
        "network serialized transaction which can be broadcast with sendrawtransaction. Otherwise a PSVT will be\n"
        "created which has the final_scriptSig and final_scriptWitness fields filled for inputs that are complete.\n"
        "Implements the Finalizer and Extractor roles.\n",
        {
            {"psvt", Type::STR, RPCArg::Optional::REQUIRED, "A base64 string of a PSVT"},
            {"extract", Type::BOOL, RPCArg::Default{true},
             "If true and the transaction is complete,\n"
             "                             extract and return the complete transaction in normal network serialization instead of the PSVT."},
        },
        RPCResult{RType::OBJ, "", "",
            {
                {RType::STR, "psvt", /*optional=*/true, "The base64-encoded partially signed transaction if not extracted"},
                {RType::STR_HEX, "hex", /*optional=*/true, "The hex-encoded network transaction if extracted"},
                {RType::BOOL, "complete", "If the transaction has a complete set of signatures"},
            }},
        RPCExamples{HelpExampleCli("finalizepsvt", "\"psvt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            PartiallySignedTransaction psvtx{DecodePsvtOrThrow(request.params[0].get_str())};
            const bool extract{request.params[1].isNull() || request.params[1].get_bool()};
            CMutableTransaction mtx;
            // Works on psvtx in place. Inputs that could be finalised are changed even when others
            // are not ready, which is why the PSVT returned below can differ from the argument
            // although "complete" is false.
            const bool complete{FinalizeAndExtractPSVT(psvtx, mtx)};
            UniValue result{UniValue::VType::Object};
            // The hex comes only if the transaction is complete and extraction is wanted. A
            // complete one with extract set to false returns the PSVT with "complete" true, so a
            // caller must look at which key is present.
            if (complete && extract) {
                result.pushKV("hex", EncodeHexTx(CTransaction{mtx}));
            } else {
                result.pushKV("psvt", EncodePsvt(psvtx));
            }
            result.pushKV("complete", complete);
            return result;
        }};
}

// Takes the same arguments as createrawtransaction and builds the same unsigned transaction, then
// wraps it. The PSVT still lacks the spent outputs and key paths; utxoupdatepsvt can add them.
RPCHelpMan createpsvt()
{
    return RPCHelpMan{"createpsvt",
        "\nCreates a transaction in the Partially Signed Transaction format.\n"
        "Implements the Creator role.\n",
        CreateTransactionArgsDoc(),
        RPCResult{RType::STR, "", "The resulting raw transaction (base64-encoded string)"},
        RPCExamples{HelpExampleCli("createpsvt", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" \"[{\\\"data\\\":\\\"00010203\\\"}]\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            std::optional<bool> replaceable;
            if (!request.params[3].isNull()) replaceable = request.params[3].get_bool();
            const CMutableTransaction tx{ConstructTransaction(request.params[0], request.params[1], request.params[2], replaceable)};
            return EncodePsvt(PartiallySignedTransaction{tx});
        }};
}

// Wraps an existing raw transaction. Since the unsigned transaction in a PSVT has no signatures,
// those in the input are either an error or thrown away, depending on permitsigdata.
RPCHelpMan converttopsvt()
{
    return RPCHelpMan{"converttopsvt",
        "\nConverts a network serialized transaction to a PSVT. This should be used only with createrawtransaction and fundrawtransaction\n"
        "createpsvt and walletcreatefundedpsvt should be used for new applications.\n",
        {
            {"hexstring", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The hex string of a raw transaction"},
            {"permitsigdata", Type::BOOL, RPCArg::Default{false},
             "If true, any signatures in the input will be discarded and conversion\n"
             "                              will continue. If false, RPC will fail if any signatures are present."},
            {"iswitness", Type::BOOL, RPCArg::DefaultText{"depends on heuristic tests"}, IsWitnessDoc()},
        },
        RPCResult{RType::STR, "", "The resulting raw transaction (base64-encoded string)"},
        RPCExamples{"\nCreate a transaction\n" +
                    HelpExampleCli("createrawtransaction", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" \"[{\\\"data\\\":\\\"00010203\\\"}]\"") +
                    "\nConvert the transaction to a PSVT\n" + HelpExampleCli("converttopsvt", "\"rawtransaction\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Defaults to false, so signatures are not dropped without the caller asking for it.
            const bool permitsigdata{!request.params[1].isNull() && request.params[1].get_bool()};
            const UniValue& iswitness{request.params[2]};
            const bool try_witness{iswitness.isNull() || iswitness.get_bool()};
            const bool try_no_witness{iswitness.isNull() || !iswitness.get_bool()};
            CMutableTransaction tx;
            if (!DecodeHexTx(tx, request.params[0].get_str(), try_no_witness, try_witness)) {
                throw JSONRPCError(RPC_ERR_DESERIALIZATION, "TX decode failed");
            }
            for (CTxIn& input : tx.vin) {
                // An empty scriptSig and a null witness together mark an unsigned input. The first
                // input with either of them set fails the call unless permitsigdata is true.
                if ((!input.scriptSig.empty() || !input.scriptWitness.IsNull()) && !permitsigdata) {
                    throw JSONRPCError(RPC_ERR_DESERIALIZATION, "Inputs must not have scriptSigs and scriptWitnesses");
                }
                // Both fields are cleared for every input, signed or not, because a PSVT keeps
                // signatures in its own input records and not in the embedded transaction.
                input.scriptSig.clear();
                input.scriptWitness.SetNull();
            }
            return EncodePsvt(PartiallySignedTransaction{tx});
        }};
}

// Fills in what signers need: the outputs being spent, and the scripts and key paths that the
// descriptors can supply. The work is done by ProcessPSVT, which descriptorprocesspsvt runs with
// the keys visible.
RPCHelpMan utxoupdatepsvt()
{
    return RPCHelpMan{"utxoupdatepsvt",
        "\nUpdates all segwit inputs and outputs in a PSVT with data from output descriptors, the UTXO set, txindex, or the mempool.\n",
        {
            {"psvt", Type::STR, RPCArg::Optional::REQUIRED, "A base64 string of a PSVT"},
            DescriptorsArg(RPCArg::Optional::OMITTABLE),
        },
        RPCResult{RType::STR, "", "The base64-encoded partially signed transaction with inputs updated"},
        RPCExamples{HelpExampleCli("utxoupdatepsvt", "\"psvt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            FlatSigningProvider provider;
            // Without descriptors the provider stays empty. The spent outputs are then still
            // looked up, but there are no scripts or key paths to add. Private keys are not
            // expanded, as this command has no use for them.
            if (!request.params[1].isNull()) provider = ExpandDescriptors(request.params[1], /*expand_priv=*/false, InterruptionPoint(request.context));
            // Updating only: no key is shown to the signer, so nothing is signed or finalised.
            const PartiallySignedTransaction psvtx{ProcessPSVT(request.params[0].get_str(), request.context,
                                                               HidingSigningProvider(&provider, /*hide_secret=*/true, /*hide_origin=*/false),
                                                               SIGHASH_ALL, /*finalize=*/false)};
            return EncodePsvt(psvtx);
        }};
}

RPCHelpMan descriptorprocesspsvt()
{
    // Joins updating, signing and, if wanted, finalising in one call. It differs from
    // utxoupdatepsvt in that private keys in the descriptors are expanded and left visible to the
    // signer.
    return RPCHelpMan{"descriptorprocesspsvt",
        "\nUpdate all segwit inputs in a PSVT with information from output descriptors, the UTXO set or the mempool. \n"
        "Then, sign the inputs we are able to with information from the output descriptors. ",
        {
            {"psvt", Type::STR, RPCArg::Optional::REQUIRED, "The transaction base64 string"},
            DescriptorsArg(RPCArg::Optional::REQUIRED),
            ProcessPsvtArgs()[0],
            ProcessPsvtArgs()[1],
            ProcessPsvtArgs()[2],
        },
        ProcessPsvtResult(),
        RPCExamples{HelpExampleCli("descriptorprocesspsvt", "\"psvt\" \"[\\\"descriptor1\\\", \\\"descriptor2\\\"]\"") +
                    HelpExampleCli("descriptorprocesspsvt", "\"psvt\" \"[{\\\"desc\\\":\\\"mydescriptor\\\", \\\"range\\\":21}]\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The descriptors are read before the PSVT: their errors come first.
            const FlatSigningProvider provider{ExpandDescriptors(request.params[1], /*expand_priv=*/true, InterruptionPoint(request.context))};
            // The argument as given: an absent one is DEFAULT, not the documented text.
            const int sighash_type{ParseSighashString(request.params[2])};
            // Missing arguments count as true here and for finalize, so the plain call adds key
            // paths and finalises what it can.
            const bool vip32derivs{request.params[3].isNull() || request.params[3].get_bool()};
            const bool finalize{request.params[4].isNull() || request.params[4].get_bool()};
            // The wrapper is given a pointer to provider, which therefore has to live until
            // ProcessPSVT returns; as a local of this lambda it does. The third argument hides the
            // key origins, so it is the opposite of vip32derivs.
            const PartiallySignedTransaction psvtx{ProcessPSVT(request.params[0].get_str(), request.context,
                                                               HidingSigningProvider(&provider, /*hide_secret=*/false, !vip32derivs),
                                                               sighash_type, finalize)};
            // Asks each input in turn and stops at the first that is not signed. One unsigned
            // input out of ten is enough to leave out the hex below.
            const bool complete{std::all_of(psvtx.inputs.begin(), psvtx.inputs.end(), PSVTInputSigned)};
            UniValue result{UniValue::VType::Object};
            result.pushKV("psvt", EncodePsvt(psvtx));
            result.pushKV("complete", complete);
            if (complete) {
                CMutableTransaction mtx;
                // Finalising changes its argument, while the PSVT just encoded for the answer is
                // constant, so the extraction works on a copy. As the inputs have been found
                // signed, failure at this point is treated as an internal error and not as bad
                // input.
                PartiallySignedTransaction psvtx_copy{psvtx};
                CHECK_NONFATAL(FinalizeAndExtractPSVT(psvtx_copy, mtx));
                result.pushKV("hex", EncodeHexTx(CTransaction{mtx}));
            }
            return result;
        }};
}

/** A uniformly random order of positions, from a generator seeded afresh for this list. */
void ShuffleOrder(std::vector<int>& order)
{
    FastRandomContext rng;
    // Position i swaps with itself or a later one. With four entries the choices are 4, 3 and 2,
    // which makes 24 equally likely outcomes, one for each order; the last entry has no choice
    // left. Writing the bound as i + 1 < size keeps an empty list from wrapping the unsigned size
    // below zero.
    for (size_t i = 0; i + 1 < order.size(); ++i) {
        const size_t offset{rng.RandomRange(order.size() - i)};
        if (offset != 0) std::swap(order[i], order[i + offset]);
    }
}

// Builds one larger transaction from several different ones, unlike combinepsvt, which merges data
// about a single one. It decodes all arguments, adds their inputs and outputs to one PSVT, and
// then copies that into a second PSVT in random order.
RPCHelpMan joinpsvts()
{
    return RPCHelpMan{"joinpsvts",
        "\nJoins multiple distinct PSVTs with different inputs and outputs into one PSVT with inputs and outputs from all of the PSVTs\n"
        "No input in any of the PSVTs can be in more than one of the PSVTs.\n",
        {PsvtListArg(RPCArg::Optional::REQUIRED)},
        RPCResult{RType::STR, "", "The base64-encoded partially signed transaction"},
        RPCExamples{HelpExampleCli("joinpsvts", "\"psvt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& txs{request.params[0].get_array()};
            if (txs.size() <= 1) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "At least two PSVTs are required to join PSVTs.");
            std::vector<PartiallySignedTransaction> psvtxs;
            // The two starting values are the ends from which the loop moves: the version can only
            // rise from 1, and the lock time can only fall from the largest 32-bit value. Versions
            // 1 and 2 give 2; lock times 800000 and 750000 give 750000.
            uint32_t best_version{1};
            uint32_t best_locktime{0xffffffff};
            for (size_t i = 0; i < txs.size(); ++i) {
                psvtxs.push_back(DecodePsvtOrThrow(txs[i].get_str()));
                const CMutableTransaction& tx{*psvtxs.back().tx};
                best_version = std::max(best_version, static_cast<uint32_t>(tx.version));
                best_locktime = std::min(best_locktime, tx.nLockTime);
            }

            // Built around an empty transaction because the next lines write through merged.tx. A
            // default-constructed PSVT, as combinepsvt uses for its result, would have no
            // transaction to write to.
            PartiallySignedTransaction merged{CMutableTransaction{}};
            merged.tx->version = static_cast<int32_t>(best_version);
            merged.tx->nLockTime = best_locktime;
            // Holds the outpoints seen so far across all arguments. Two inputs that spend the same
            // outpoint but differ in sequence number are not equal as inputs, and this set still
            // catches them.
            std::set<COutPoint> spent;
            for (PartiallySignedTransaction& psvtx : psvtxs) {
                for (size_t i = 0; i < psvtx.tx->vin.size(); ++i) {
                    const CTxIn& txin{psvtx.tx->vin[i]};
                    // One outpoint twice can never be valid, whatever the sequences say.
                    if (!spent.insert(txin.prevout).second || !merged.AddInput(txin, psvtx.inputs[i])) {
                        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER,
                                           strprintf("Input %s:%d exists in multiple PSVTs", txin.prevout.hash.ToString(), txin.prevout.n));
                    }
                }
                for (size_t i = 0; i < psvtx.tx->vout.size(); ++i) merged.AddOutput(psvtx.tx->vout[i], psvtx.outputs[i]);
                // Keys that share an origin are united in one set, so a key present in two
                // arguments is kept once. For the unknown records insert does not overwrite: if
                // two arguments use the same key, the value of the earlier one stays.
                for (auto& [origin, xpubs] : psvtx.global_xpubs) merged.global_xpubs[origin].insert(xpubs.begin(), xpubs.end());
                merged.unknown.insert(psvtx.unknown.begin(), psvtx.unknown.end());
            }

            // Until here the inputs and outputs stand in runs, argument after argument, which
            // would show what came from the same PSVT. The order lists start as 0, 1, 2 and so on
            // and are then shuffled, each on its own.
            std::vector<int> input_order(merged.inputs.size()), output_order(merged.outputs.size());
            std::iota(input_order.begin(), input_order.end(), 0);
            std::iota(output_order.begin(), output_order.end(), 0);
            ShuffleOrder(input_order);
            ShuffleOrder(output_order);

            // A second PSVT takes the entries in their new order. Version and lock time are copied
            // by hand because it starts from an empty transaction again.
            PartiallySignedTransaction shuffled{CMutableTransaction{}};
            shuffled.tx->version = merged.tx->version;
            shuffled.tx->nLockTime = merged.tx->nLockTime;
            // The transaction input and its PSVT record are picked with the same index, which
            // keeps the pairing by position intact. Shuffling only one of the two lists would
            // attach signing data to the wrong input. The outputs below follow the same rule.
            for (int i : input_order) shuffled.AddInput(merged.tx->vin[i], merged.inputs[i]);
            for (int i : output_order) shuffled.AddOutput(merged.tx->vout[i], merged.outputs[i]);
            shuffled.unknown.insert(merged.unknown.begin(), merged.unknown.end());
            shuffled.global_xpubs = merged.global_xpubs;
            return EncodePsvt(shuffled);
        }};
}

// Reports how far a PSVT has got and who has to act next. The judgement is made by AnalyzePSVT;
// this command only turns its result into JSON, leaving out what could not be determined.
RPCHelpMan analyzepsvt()
{
    return RPCHelpMan{"analyzepsvt",
        "\nAnalyzes and provides information about the current status of a PSVT and its inputs\n",
        {
            {"psvt", Type::STR, RPCArg::Optional::REQUIRED, "A base64 string of a PSVT"},
        },
        RPCResult{RType::OBJ, "", "",
            {
                {RType::ARR, "inputs", /*optional=*/true, "",
                    {
                        {RType::OBJ, "", "",
                            {
                                {RType::BOOL, "has_utxo", "Whether a UTXO is provided"},
                                {RType::BOOL, "is_final", "Whether the input is finalized"},
                                {RType::OBJ, "missing", /*optional=*/true, "Things that are missing that are required to complete this input",
                                    {
                                        {RType::ARR, "pubkeys", /*optional=*/true, "",
                                            {{RType::STR_HEX, "keyid", "Public key ID, hash160 of the public key, of a public key whose VIP 32 derivation path is missing"}}},
                                        {RType::ARR, "signatures", /*optional=*/true, "",
                                            {{RType::STR_HEX, "keyid", "Public key ID, hash160 of the public key, of a public key whose signature is missing"}}},
                                        {RType::STR_HEX, "redeemscript", /*optional=*/true, "Hash160 of the redeem script that is missing"},
                                        {RType::STR_HEX, "witnessscript", /*optional=*/true, "SHA256 of the witness script that is missing"},
                                    }},
                                {RType::STR, "next", /*optional=*/true, "Role of the next person that this input needs to go to"},
                            }},
                    }},
                {RType::NUM, "estimated_vsize", /*optional=*/true, "Estimated vsize of the final signed transaction"},
                {RType::AMOUNT, "estimated_feerate", /*optional=*/true,
                 "Estimated feerate of the final signed transaction in " + CURRENCY_UNIT + "/kvB. Shown only if all UTXO slots in the PSVT have been filled"},
                {RType::AMOUNT, "fee", /*optional=*/true, "The transaction fee paid. Shown only if all UTXO slots in the PSVT have been filled"},
                {RType::STR, "next", "Role of the next person that this psvt needs to go to"},
                {RType::STR, "error", /*optional=*/true, "Error message (if there is one)"},
            }},
        RPCExamples{HelpExampleCli("analyzepsvt", "\"psvt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const PartiallySignedTransaction psvtx{DecodePsvtOrThrow(request.params[0].get_str())};
            const node::PSVTAnalysis analysis{node::AnalyzePSVT(psvtx)};
            UniValue result{UniValue::VType::Object};
            UniValue inputs{UniValue::VType::Array};
            for (const node::PSVTInputAnalysis& input : analysis.inputs) {
                UniValue in{UniValue::VType::Object};
                in.pushKV("has_utxo", input.has_utxo);
                in.pushKV("is_final", input.is_final);
                in.pushKV("next", PSVTRoleName(input.next));
                UniValue missing{UniValue::VType::Object};
                // Turns a list of key ids into an array of hex strings. Missing public keys and
                // missing signatures are both reported by key id, the hash of the key, since the
                // key itself may not be known.
                const auto key_ids = [](const std::vector<CKeyID>& ids) {
                    UniValue a{UniValue::VType::Array};
                    for (const CKeyID& id : ids) a.push_back(BytesHex(id));
                    return a;
                };
                if (!input.missing_pubkeys.empty()) missing.pushKV("pubkeys", key_ids(input.missing_pubkeys));
                if (!input.missing_redeemscript.IsNull()) missing.pushKV("redeemscript", BytesHex(input.missing_redeemscript));
                if (!input.missing_witnessscript.IsNull()) missing.pushKV("witnessscript", BytesHex(input.missing_witnessscript));
                if (!input.missing_signatures.empty()) missing.pushKV("signatures", key_ids(input.missing_signatures));
                // An input that lacks nothing gets no "missing" key at all, so its presence alone
                // tells the caller that something is still needed.
                if (!missing.getKeys().empty()) in.pushKV("missing", std::move(missing));
                inputs.push_back(std::move(in));
            }
            // Tested for emptiness before it is written, in line with the optional flag in the
            // documentation.
            if (!inputs.empty()) result.pushKV("inputs", std::move(inputs));
            // Size, fee rate and fee are optional values, set only if the analysis could work them
            // out. Testing each by itself means that one can be absent while another is shown.
            if (analysis.estimated_vsize) result.pushKV("estimated_vsize", static_cast<int>(*analysis.estimated_vsize));
            if (analysis.estimated_feerate) result.pushKV("estimated_feerate", ValueFromAmount(analysis.estimated_feerate->GetFeePerK()));
            if (analysis.fee) result.pushKV("fee", ValueFromAmount(*analysis.fee));
            // The role for the PSVT as a whole, written in every answer. It stands beside the role
            // that each input has of its own.
            result.pushKV("next", PSVTRoleName(analysis.next));
            if (!analysis.error.empty()) result.pushKV("error", analysis.error);
            return result;
        }};
}

} // namespace

// Documents an output script for both the outputs of a transaction and the previous outputs that
// getrawtransaction shows at level 2, which keeps the two descriptions alike.
std::vector<RPCResult> OutputScriptResultDoc()
{
    return {
        {RType::STR, "asm", "Disassembly of the output script"},
        {RType::STR, "desc", "Inferred descriptor for the output"},
        {RType::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
        {RType::STR, "address", /*optional=*/true, "The Vorlent address (only if a well-defined address exists)"},
        {RType::STR, "type", "The type (one of: " + GetAllOutputTypes() + ")"},
    };
}

// The part of the transaction documentation that needs no block. getrawtransaction puts its
// block-related keys in front of it and supplies its own text for the id, while
// decoderawtransaction uses the list as it is.
std::vector<RPCResult> TransactionResultDoc(const std::string& txid_doc)
{
    return {
        {RType::STR_HEX, "txid", txid_doc},
        {RType::STR_HEX, "hash", "The transaction hash (differs from txid for witness transactions)"},
        {RType::NUM, "size", "The serialized transaction size"},
        {RType::NUM, "vsize", "The virtual transaction size (differs from size for witness transactions)"},
        {RType::NUM, "weight", "The transaction's weight (between vsize*4-3 and vsize*4)"},
        {RType::NUM, "version", "The version"},
        {RType::TIMESTAMP, "locktime", "The lock time"},
        {RType::ARR, "vin", "",
            {
                {RType::OBJ, "", "",
                    {
                        {RType::STR_HEX, "coinbase", /*optional=*/true, "The coinbase value (only if coinbase transaction)"},
                        {RType::STR_HEX, "txid", /*optional=*/true, "The transaction id (if not coinbase transaction)"},
                        {RType::NUM, "vout", /*optional=*/true, "The output number (if not coinbase transaction)"},
                        {RType::OBJ, "scriptSig", /*optional=*/true, "The script (if not coinbase transaction)",
                            {
                                {RType::STR, "asm", "Disassembly of the signature script"},
                                {RType::STR_HEX, "hex", "The raw signature script bytes, hex-encoded"},
                            }},
                        {RType::ARR, "txinwitness", /*optional=*/true, "",
                            {
                                {RType::STR_HEX, "hex", "hex-encoded witness data (if any)"},
                            }},
                        {RType::NUM, "sequence", "The script sequence number"},
                    }},
            }},
        {RType::ARR, "vout", "",
            {
                {RType::OBJ, "", "",
                    {
                        {RType::AMOUNT, "value", "The value in " + CURRENCY_UNIT},
                        {RType::NUM, "n", "index"},
                        {RType::OBJ, "scriptPubKey", "", OutputScriptResultDoc()},
                    }},
            }},
    };
}

// The order of these entries is a contract: createrawtransaction and createpsvt read inputs,
// outputs, locktime and replaceable as parameters 0 to 3. Moving an entry means changing both
// lambdas.
std::vector<RPCArg> CreateTransactionArgsDoc()
{
    return {
        {"inputs", Type::ARR, RPCArg::Optional::REQUIRED, "The inputs",
            {
                {"", Type::OBJ, RPCArg::Optional::OMITTABLE, "",
                    {
                        {"txid", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                        {"vout", Type::NUM, RPCArg::Optional::REQUIRED, "The output number"},
                        {"sequence", Type::NUM, RPCArg::DefaultText{"depends on the value of the 'replaceable' and 'locktime' arguments"},
                         "The sequence number"},
                    }},
            }},
        {"outputs", Type::ARR, RPCArg::Optional::REQUIRED,
         "The outputs specified as key-value pairs.\n"
         "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be duplicated.\n"
         "At least one output of either type must be specified.\n"
         "For compatibility reasons, a dictionary, which holds the key-value pairs directly, is also\n"
         "                             accepted as second parameter.",
            {
                {"", Type::OBJ_USER_KEYS, RPCArg::Optional::OMITTABLE, "",
                    {
                        {"address", Type::AMOUNT, RPCArg::Optional::REQUIRED,
                         "A key-value pair. The key (string) is the vorlent address, the value (float or string) is the amount in " + CURRENCY_UNIT},
                    }},
                {"", Type::OBJ, RPCArg::Optional::OMITTABLE, "",
                    {
                        {"data", Type::STR_HEX, RPCArg::Optional::REQUIRED,
                         "A key-value pair. The key must be \"data\", the value is hex-encoded data"},
                    }},
            },
         RPCArgOptions{.no_type_check = true}},
        {"locktime", Type::NUM, RPCArg::Default{0}, "Raw locktime. Non-0 value also locktime-activates inputs"},
        {"replaceable", Type::BOOL, RPCArg::Default{true},
         "Marks this transaction as VIP125-replaceable.\n"
         "Allows this transaction to be replaced by a transaction with higher fees. If provided, it is an error if explicit sequence numbers are incompatible."},
    };
}

// Adds the transaction to entry and then, if a block is given, where that block stands. Keys
// already in entry are kept, which getrawtransaction uses to put in_active_chain first. The caller
// need not hold cs_main, since the function takes it where it is needed.
void TxToJSON(const CTransaction& tx, const uint256& hashBlock, UniValue& entry, Chainstate& active_chainstate,
              const CTxUndo* txundo, TxVerbosity verbosity)
{
    // A lower verbosity would leave out the details that this function is called for, so it counts
    // as a programming error.
    CHECK_NONFATAL(verbosity >= TxVerbosity::SHOW_DETAILS);
    // The block is named below, with its standing in the active chain.
    TxToUniv(tx, uint256{}, entry, /*include_hex=*/true, txundo, verbosity);
    // An unconfirmed transaction has no block. It returns here, so the answer has neither a block
    // hash nor confirmations.
    if (hashBlock.IsNull()) return;
    // Taken only after the transaction has been converted, so that a large one does not hold up
    // other users of the chain. The lookup, the membership test and the height below share one
    // hold of the lock and therefore see the same chain.
    Lock lock{cs_main};
    entry.pushKV("blockhash", hashBlock.GetHex());
    const CBlockIndex* pindex{active_chainstate.m_blockman.LookupBlockIndex(hashBlock)};
    // If the hash is not in the block index, the answer keeps the hash and gives no confirmations
    // or times.
    if (!pindex) return;
    if (active_chainstate.m_chain.Contains(pindex)) {
        // The block itself counts as the first confirmation: with the tip at height 100, a
        // transaction in block 98 has 1 + 100 - 98 = 3, and one in the tip has 1.
        entry.pushKV("confirmations", 1 + active_chainstate.m_chain.Height() - pindex->nHeight);
        entry.pushKV("time", pindex->GetBlockTime());
        entry.pushKV("blocktime", pindex->GetBlockTime());
    } else {
        // A block outside the active chain gives zero confirmations and no times, which differs
        // from the unconfirmed case, where the key is absent.
        entry.pushKV("confirmations", 0);
    }
}

// Runs in a fixed order: find the outputs being spent, sign or update the inputs, update the
// outputs, then drop what is no longer needed. The provider decides how far signing goes. With
// hidden keys the same steps only add scripts and key paths. The result is a new PSVT, and the
// caller's text is not changed.
PartiallySignedTransaction ProcessPSVT(const std::string& psvt_string, const std::any& context, const HidingSigningProvider& provider,
                                       int sighash_type, bool finalize)
{
    PartiallySignedTransaction psvtx{DecodePsvtOrThrow(psvt_string)};
    // Lets the index catch up with the current chain before the lookups below, so that a
    // transaction in a recent block is not missed. It is done without cs_main, because the index
    // may need that lock to make progress.
    if (g_txindex) g_txindex->BlockUntilSyncedToCurrentChain();
    const NodeContext& node{EnsureAnyNodeContext(context)};

    // Full previous transactions from the index or the pool; segwit coins from the chain after.
    std::map<COutPoint, Coin> coins;
    for (size_t i = 0; i < psvtx.tx->vin.size(); ++i) {
        PSVTInput& input{psvtx.inputs.at(i)};
        // A previous transaction that came with the PSVT is kept and costs no lookup.
        if (input.non_witness_utxo) continue;
        const COutPoint& prevout{psvtx.tx->vin[i].prevout};
        CTransactionRef tx;
        uint256 block_hash;
        // The index is asked first and the mempool only if the index is absent or does not know
        // the transaction. The block hash is an output that FindTx demands; it is not used
        // further.
        if (g_txindex) g_txindex->FindTx(prevout.hash.ToUint256(), block_hash, tx);
        if (!tx && node.mempool) tx = node.mempool->get(prevout.hash.ToUint256());
        if (tx) {
            input.non_witness_utxo = tx;
        } else {
            // Creates an empty entry that marks this output as still wanted. The map is thus both
            // the list of questions for FindCoins and the place for its answers.
            coins[prevout];
        }
    }
    // When every input has its full previous transaction the map is empty, and the lookup is
    // skipped altogether.
    if (!coins.empty()) {
        node::FindCoins(node, coins);
        for (size_t i = 0; i < psvtx.tx->vin.size(); ++i) {
            PSVTInput& input{psvtx.inputs.at(i)};
            if (input.non_witness_utxo) continue;
            // at() finds an entry for each input that gets this far: the first loop made one for
            // exactly those inputs that still have no previous transaction.
            const Coin& coin{coins.at(psvtx.tx->vin[i].prevout)};
            // The bare output is enough for a segwit input, because its signature commits to the
            // amount. An older kind of input gets nothing here, since its signature does not and
            // the amount could only be proved by the full previous transaction. The provider is
            // passed so that a P2SH output can be recognised as wrapped segwit.
            if (!coin.out.IsNull() && IsSegWitOutput(provider, coin.out.scriptPubKey)) input.witness_utxo = coin.out;
        }
    }

    // Computed after the lookups, so that it sees the spent outputs they filled in, and once for
    // all inputs, which then share the hashes instead of each computing them anew.
    const PrecomputedTransactionData txdata{PrecomputePSVTData(psvtx)};
    for (size_t i = 0; i < psvtx.tx->vin.size(); ++i) {
        // An input that is already signed is left as it stands, so a signature from another party
        // is not replaced.
        if (PSVTInputSigned(psvtx.inputs.at(i))) continue;
        // What cannot be signed keeps whatever the signer added.
        SignPSVTInput(provider, psvtx, static_cast<int>(i), &txdata, sighash_type, nullptr, finalize);
    }
    // Outputs are not signed; they get the scripts and key paths the provider knows, which lets a
    // signer recognise change that returns to it.
    for (size_t i = 0; i < psvtx.tx->vout.size(); ++i) UpdatePSVTOutput(provider, psvtx, static_cast<int>(i));
    // Comes last because the signing above reads the previous transactions that this step may
    // remove.
    RemoveUnnecessaryTransactions(psvtx, SIGHASH_ALL);
    return psvtx;
}

// The array is static because the table receives the address of each element, which must remain
// valid after this function returns. A command function that is not listed here cannot be called
// by a client.
void RegisterRawTransactionRPCCommands(CRPCTable& t)
{
    static const CRPCCommand commands[]{
        {"rawtransactions", &getrawtransaction},
        {"rawtransactions", &createrawtransaction},
        {"rawtransactions", &decoderawtransaction},
        {"rawtransactions", &decodescript},
        {"rawtransactions", &combinerawtransaction},
        {"rawtransactions", &signrawtransactionwithkey},
        {"rawtransactions", &decodepsvt},
        {"rawtransactions", &combinepsvt},
        {"rawtransactions", &finalizepsvt},
        {"rawtransactions", &createpsvt},
        {"rawtransactions", &converttopsvt},
        {"rawtransactions", &utxoupdatepsvt},
        {"rawtransactions", &descriptorprocesspsvt},
        {"rawtransactions", &joinpsvts},
        {"rawtransactions", &analyzepsvt},
    };
    for (const CRPCCommand& c : commands) t.appendCommand(c.name, &c);
}
