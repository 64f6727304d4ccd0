#include <rpc/rawtransaction.h>

#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <hash.h>
#include <index/txindex.h>
#include <key.h>
#include <key_io.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/transaction.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <pubkey.h>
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
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <undo.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <validation.h>

#include <map>
#include <optional>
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
    std::vector<RPCResult> level1{
        {RType::BOOL, "in_active_chain", /*optional=*/true,
         "Whether specified block is in the active chain or not (only present with explicit \"blockhash\" argument)"},
        {RType::STR_HEX, "blockhash", /*optional=*/true, "the block hash"},
        {RType::NUM, "confirmations", /*optional=*/true, "The confirmations"},
        {RType::TIMESTAMP, "blocktime", /*optional=*/true, "The block time expressed in " + UNIX_EPOCH_TIME},
        {RType::NUM, "time", /*optional=*/true, "Same as \"blocktime\""},
        {RType::STR_HEX, "hex", "The serialized, hex-encoded data for 'txid'"},
    };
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
            if (hash == chainman.GetParams().GenesisBlock().hashMerkleRoot) {
                // The genesis coinbase is in no index and no coin: a special case everywhere.
                throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY,
                                   "The genesis block coinbase is not considered an ordinary transaction and cannot be retrieved");
            }
            int verbosity{0};
            if (const UniValue& v{request.params[1]}; !v.isNull()) verbosity = v.isBool() ? (v.get_bool() ? 1 : 0) : v.get_int();

            const CBlockIndex* blockindex{nullptr};
            if (!request.params[2].isNull()) {
                Lock lock{cs_main};
                const uint256 blockhash{ParseHashV(request.params[2], "parameter 3")};
                blockindex = chainman.m_blockman.LookupBlockIndex(blockhash);
                if (!blockindex) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Block hash not found");
            }
            bool index_ready{false};
            if (!blockindex && g_txindex) index_ready = g_txindex->BlockUntilSyncedToCurrentChain();

            uint256 hash_block;
            const CTransactionRef tx{node::GetTransaction(blockindex, node.mempool.get(), hash, hash_block, chainman.m_blockman)};
            if (!tx) {
                std::string message;
                if (blockindex) {
                    bool have_data;
                    {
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
            if (verbosity <= 0) return EncodeHexTx(*tx);

            UniValue result{UniValue::VType::Object};
            if (blockindex) {
                Lock lock{cs_main};
                result.pushKV("in_active_chain", chainman.ActiveChain().Contains(blockindex));
            }
            const CBlockIndex* found_index{blockindex};
            if (!blockindex) {
                Lock lock{cs_main};
                found_index = chainman.m_blockman.LookupBlockIndex(hash_block);
            }
            if (verbosity == 1) {
                TxToJSON(*tx, hash_block, result, chainman.ActiveChainstate());
                return result;
            }

            bool pruned{false};
            if (found_index) {
                Lock lock{cs_main};
                pruned = chainman.m_blockman.IsBlockPruned(*found_index);
            }
            CBlockUndo blockundo;
            CBlock block;
            // Without undo data the answer is level 1's: no fee, no previous outputs, no error.
            if (tx->IsCoinBase() || !found_index || pruned || !chainman.m_blockman.UndoReadFromDisk(blockundo, *found_index) ||
                !chainman.m_blockman.ReadBlockFromDisk(block, *found_index)) {
                TxToJSON(*tx, hash_block, result, chainman.ActiveChainstate());
                return result;
            }
            const CTxUndo* undo{nullptr};
            for (size_t i = 0; i < block.vtx.size(); ++i) {
                if (block.vtx[i]->GetHash() != tx->GetHash()) continue;
                // The undo list has no entry for the coinbase.
                if (i > 0) undo = &blockundo.vtxundo.at(i - 1);
                break;
            }
            TxToJSON(*tx, hash_block, result, chainman.ActiveChainstate(), undo,
                     undo ? TxVerbosity::SHOW_DETAILS_AND_PREVOUT : TxVerbosity::SHOW_DETAILS);
            return result;
        }};
}

// --- createrawtransaction and decoderawtransaction --------------------------------------

RPCHelpMan createrawtransaction()
{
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
            std::optional<bool> replaceable;
            if (!request.params[3].isNull()) replaceable = request.params[3].get_bool();
            const CMutableTransaction tx{ConstructTransaction(request.params[0], request.params[1], request.params[2], replaceable)};
            return EncodeHexTx(CTransaction{tx});
        }};
}

RPCHelpMan decoderawtransaction()
{
    return RPCHelpMan{"decoderawtransaction",
        "Return a JSON object representing the serialized, hex-encoded transaction.",
        {
            {"hexstring", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction hex string"},
            {"iswitness", Type::BOOL, RPCArg::DefaultText{"depends on heuristic tests"},
             "Whether the transaction hex is a serialized witness transaction.\n"
             "If iswitness is not present, heuristic tests will be used in decoding.\n"
             "If true, only witness deserialization will be tried.\n"
             "If false, only non-witness deserialization will be tried.\n"
             "This boolean should reflect whether the transaction has inputs\n"
             "(e.g. fully valid, or on-chain transactions), if known by the caller."},
        },
        RPCResult{RType::OBJ, "", "", TransactionResultDoc("The transaction id")},
        RPCExamples{HelpExampleCli("decoderawtransaction", "\"hexstring\"") + HelpExampleRpc("decoderawtransaction", "\"hexstring\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CMutableTransaction mtx;
            const UniValue& iswitness{request.params[1]};
            const bool try_witness{iswitness.isNull() || iswitness.get_bool()};
            const bool try_no_witness{iswitness.isNull() || !iswitness.get_bool()};
            if (!DecodeHexTx(mtx, request.params[0].get_str(), try_no_witness, try_witness)) {
                throw JSONRPCError(RPC_ERR_DESERIALIZATION, "TX decode failed");
            }
            UniValue result{UniValue::VType::Object};
            TxToUniv(CTransaction{std::move(mtx)}, uint256{}, result, /*include_hex=*/false);
            return result;
        }};
}

// --- decodescript -----------------------------------------------------------------------

/** A script that may stand behind P2SH or P2WSH: no output kind that must not be wrapped,
 *  nothing unparsable or oversized, and no tapscript-only opcode. */
bool MayBeWrapped(const CScript& script, TxoutType type)
{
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
    if (!script.HasValidOps()) return false;
    if (!script.empty() && (script[0] == OP_RETURN || script.size() > MAX_SCRIPT_SIZE)) return false;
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
    for (const auto& solution : solutions) {
        if (solution.size() == 1) continue;
        if (solution.size() != CPubKey::COMPRESSED_SIZE || (solution[0] != 0x02 && solution[0] != 0x03)) return false;
    }
    return true;
}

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
            if (!request.params[0].get_str().empty()) {
                const std::vector<unsigned char> bytes{ParseHexV(request.params[0], "argument")};
                script = CScript(bytes.begin(), bytes.end());
            }
            UniValue result{UniValue::VType::Object};
            ScriptToUniv(script, result, /*include_hex=*/false, /*include_address=*/true);

            std::vector<std::vector<unsigned char>> solutions;
            const TxoutType type{Solver(script, solutions)};
            if (!MayBeWrapped(script, type)) return result;
            result.pushKV("p2sh", EncodeDestination(ScriptHash(script)));

            FlatSigningProvider provider;
            CScript segwit;
            switch (type) {
            case TxoutType::WITNESS_V0_KEYHASH:
            case TxoutType::WITNESS_V0_SCRIPTHASH:
                return result;
            case TxoutType::PUBKEYHASH:
                segwit = GetScriptForDestination(WitnessV0KeyHash(uint160{solutions[0]}));
                break;
            case TxoutType::PUBKEY:
                if (!AllKeysCompressed(solutions)) return result;
                segwit = GetScriptForDestination(WitnessV0KeyHash(Hash160(solutions[0])));
                break;
            case TxoutType::MULTISIG:
                if (!AllKeysCompressed(solutions)) return result;
                [[fallthrough]];
            case TxoutType::NONSTANDARD:
                segwit = GetScriptForDestination(WitnessV0ScriptHash(script));
                provider.scripts.emplace(CScriptID{script}, script);
                break;
            default:
                NONFATAL_UNREACHABLE();
            }
            UniValue sr{UniValue::VType::Object};
            ScriptToUniv(segwit, sr, /*include_hex=*/true, /*include_address=*/true, &provider);
            sr.pushKV("p2sh-segwit", EncodeDestination(ScriptHash(segwit)));
            result.pushKV("segwit", std::move(sr));
            return result;
        }};
}

// --- combinerawtransaction and signrawtransactionwithkey --------------------------------

RPCHelpMan combinerawtransaction()
{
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
                if (!DecodeHexTx(versions[i], txs[i].get_str(), /*try_no_witness=*/false, /*try_witness=*/true)) {
                    throw JSONRPCError(RPC_ERR_DESERIALIZATION,
                                       strprintf("TX decode failed for tx %d. Make sure the tx has at least one input.", i));
                }
            }
            if (versions.empty()) throw JSONRPCError(RPC_ERR_DESERIALIZATION, "Missing transactions");

            // Only the first version's inputs are signed; the others lend their signatures by position.
            CMutableTransaction merged{versions[0]};
            CCoinsView dummy;
            CCoinsViewCache view{&dummy};
            {
                const NodeContext& node{EnsureAnyNodeContext(request.context)};
                const CTxMemPool& mempool{EnsureMemPool(node)};
                ChainstateManager& chainman{EnsureChainman(node)};
                Lock main_lock{cs_main};
                std::lock_guard pool_lock{mempool.cs};
                CCoinsViewCache& tip{chainman.ActiveChainstate().CoinsTip()};
                CCoinsViewMemPool pool_view{&tip, mempool};
                view.SetBackend(pool_view);
                for (const CTxIn& txin : merged.vin) view.AccessCoin(txin.prevout);
                view.SetBackend(dummy);
            }

            for (unsigned int i = 0; i < merged.vin.size(); ++i) {
                CTxIn& txin{merged.vin[i]};
                const Coin& coin{view.AccessCoin(txin.prevout)};
                if (coin.IsSpent()) throw JSONRPCError(RPC_ERR_VERIFY, "Input not found or already spent");
                SignatureData sigdata;
                for (const CMutableTransaction& version : versions) {
                    if (version.vin.size() > i) sigdata.MergeSignatureData(DataFromTransaction(version, i, coin.out));
                }
                ProduceSignature(DUMMY_SIGNING_PROVIDER, MutableTransactionSignatureCreator(merged, i, coin.out.nValue, SIGHASH_ALL),
                                 coin.out.scriptPubKey, sigdata);
                UpdateInput(txin, sigdata);
            }
            return EncodeHexTx(CTransaction{merged});
        }};
}

RPCHelpMan signrawtransactionwithkey()
{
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
            {"prevtxs", Type::ARR, RPCArg::Optional::OMITTABLE, "The previous dependent transaction outputs",
                {
                    {"", Type::OBJ, RPCArg::Optional::OMITTABLE, "",
                        {
                            {"txid", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                            {"vout", Type::NUM, RPCArg::Optional::REQUIRED, "The output number"},
                            {"scriptPubKey", Type::STR_HEX, RPCArg::Optional::REQUIRED, "output script"},
                            {"redeemScript", Type::STR_HEX, RPCArg::Optional::OMITTABLE, "(required for P2SH) redeem script"},
                            {"witnessScript", Type::STR_HEX, RPCArg::Optional::OMITTABLE, "(required for P2WSH or P2SH-P2WSH) witness script"},
                            {"amount", Type::AMOUNT, RPCArg::Optional::OMITTABLE, "(required for Segwit inputs) the amount spent"},
                        }},
                }},
            {"sighashtype", Type::STR, RPCArg::DefaultText{"\"DEFAULT for Taproot, ALL otherwise\""},
             "The signature hash type. Must be one of:\n"
             "       \"DEFAULT\"\n"
             "       \"ALL\"\n"
             "       \"NONE\"\n"
             "       \"SINGLE\"\n"
             "       \"ALL|ANYONECANPAY\"\n"
             "       \"NONE|ANYONECANPAY\"\n"
             "       \"SINGLE|ANYONECANPAY\"\n"},
        },
        RPCResult{RType::OBJ, "", "",
            {
                {RType::STR_HEX, "hex", "The hex-encoded raw transaction with signature(s)"},
                {RType::BOOL, "complete", "If the transaction has a complete set of signatures"},
                {RType::ARR, "errors", /*optional=*/true, "Script verification errors (if there are any)",
                    {
                        {RType::OBJ, "", "",
                            {
                                {RType::STR_HEX, "txid", "The hash of the referenced, previous transaction"},
                                {RType::NUM, "vout", "The index of the output to spent and used as input"},
                                {RType::ARR, "witness", "", {{RType::STR_HEX, "witness", ""}}},
                                {RType::STR_HEX, "scriptSig", "The hex-encoded signature script"},
                                {RType::NUM, "sequence", "Script sequence number"},
                                {RType::STR, "error", "Verification or signing error related to the input"},
                            }},
                    }},
            }},
        RPCExamples{HelpExampleCli("signrawtransactionwithkey", "\"myhex\" \"[\\\"key1\\\",\\\"key2\\\"]\"") +
                    HelpExampleRpc("signrawtransactionwithkey", "\"myhex\", \"[\\\"key1\\\",\\\"key2\\\"]\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CMutableTransaction mtx;
            if (!DecodeHexTx(mtx, request.params[0].get_str(), /*try_no_witness=*/false, /*try_witness=*/true)) {
                throw JSONRPCError(RPC_ERR_DESERIALIZATION, "TX decode failed. Make sure the tx has at least one input.");
            }
            FlatSigningProvider keystore;
            const UniValue& keys{request.params[1].get_array()};
            for (size_t i = 0; i < keys.size(); ++i) {
                const CKey key{DecodeSecret(keys[i].get_str())};
                if (!key.IsValid()) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid private key");
                const CPubKey pubkey{key.GetPubKey()};
                const CKeyID id{pubkey.GetID()};
                keystore.pubkeys.emplace(id, pubkey);
                keystore.keys.emplace(id, key);
            }
            std::map<COutPoint, Coin> coins;
            for (const CTxIn& txin : mtx.vin) coins[txin.prevout];
            node::FindCoins(EnsureAnyNodeContext(request.context), coins);
            ParsePrevouts(request.params[2], &keystore, coins);
            UniValue result{UniValue::VType::Object};
            SignTransaction(mtx, &keystore, coins, request.params[3], result);
            return result;
        }};
}

} // namespace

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

void TxToJSON(const CTransaction& tx, const uint256& hashBlock, UniValue& entry, Chainstate& active_chainstate,
              const CTxUndo* txundo, TxVerbosity verbosity)
{
    CHECK_NONFATAL(verbosity >= TxVerbosity::SHOW_DETAILS);
    // The block is named below, with its standing in the active chain.
    TxToUniv(tx, uint256{}, entry, /*include_hex=*/true, txundo, verbosity);
    if (hashBlock.IsNull()) return;
    Lock lock{cs_main};
    entry.pushKV("blockhash", hashBlock.GetHex());
    const CBlockIndex* pindex{active_chainstate.m_blockman.LookupBlockIndex(hashBlock)};
    if (!pindex) return;
    if (active_chainstate.m_chain.Contains(pindex)) {
        entry.pushKV("confirmations", 1 + active_chainstate.m_chain.Height() - pindex->nHeight);
        entry.pushKV("time", pindex->GetBlockTime());
        entry.pushKV("blocktime", pindex->GetBlockTime());
    } else {
        entry.pushKV("confirmations", 0);
    }
}

void RegisterRawTransactionRPCCommands(CRPCTable& t)
{
    static const CRPCCommand commands[]{
        {"rawtransactions", &getrawtransaction},
        {"rawtransactions", &createrawtransaction},
        {"rawtransactions", &decoderawtransaction},
        {"rawtransactions", &decodescript},
        {"rawtransactions", &combinerawtransaction},
        {"rawtransactions", &signrawtransactionwithkey},
    };
    for (const CRPCCommand& c : commands) t.appendCommand(c.name, &c);
}
