/*
 * Answers RPC commands that list the memory pool, look up entries and spenders, submit or dry-run
 * raw transactions, and dump or import the pool file. Each command function returns an RPCHelpMan
 * that pairs help text with a lambda doing the work, and RegisterMempoolRPCCommands puts them in
 * the command table. The lambdas parse parameters, fetch the pool or node from the request
 * context, then turn results into UniValue. Views read under pool.cs and share MempoolEntryToJSON
 * for entry details. Submission commands decode hex and apply the caller's limits around
 * validation, with cs_main held for the test and package validation calls and released before
 * results are built.
 */
#include <rpc/mempool.h>

#include <chainparams.h>
#include <coins.h>
#include <common/args.h>
#include <common/types.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <kernel/mempool_limits.h>
#include <node/context.h>
#include <node/mempool_persist.h>
#include <node/transaction.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/script.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/moneystr.h>
#include <validation.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <cstdio>
#include <utility>
#include <vector>

using node::NodeContext;

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;
using PoolLock = std::lock_guard<RecursiveMutex>;

//! The fee-rate ceiling of the submission commands when the caller names none: 0.10 VKIV/kvB.
const CFeeRate SUBMIT_DEFAULT_MAX_FEE_RATE{COIN / 10};

// Feeds one argument string to both example builders, so the CLI and JSON-RPC samples of a command
// cannot drift apart. Commands whose two forms need different quoting, such as testmempoolaccept,
// build their examples by hand.
std::string PoolExamples(const std::string& name, const std::string& args)
{
    return HelpExampleCli(name, args) + HelpExampleRpc(name, args);
}

/** Provably unspendable, or holding an operation no script could run. */
bool IsBurn(const CScript& script) { return script.IsUnspendable() || !script.HasValidOps(); }

/** Refuses a transaction with a burning output worth more than max_burn. */
void CheckBurns(const CMutableTransaction& mtx, CAmount max_burn)
{
    for (const CTxOut& out : mtx.vout) {
        // The comparison is strict and comes before the script test. With max_burn 0, an OP_RETURN
        // output of value 0 passes and one of value 1 is refused. The limit applies to a single
        // output, not to the sum: with max_burn 5000, two burning outputs of 4000 both pass.
        if (out.nValue > max_burn && IsBurn(out.scriptPubKey)) {
            throw JSONRPCTransactionError(node::TransactionError::MAX_BURN_EXCEEDED);
        }
    }
}

// An omitted maxburnamount means 0, which refuses a burning output of positive value but still
// lets zero-valued data outputs through CheckBurns.
CAmount BurnLimit(const UniValue& value) { return value.isNull() ? 0 : AmountFromValue(value); }

// Shared argument description for the submission commands. The default shown comes from the same
// constant that MaxFeeRate falls back to, so help and behaviour agree. limit_text is used in the
// help wording alone; nothing here enforces it.
RPCArg MaxFeeRateArg(const std::string& limit_text)
{
    return {"maxfeerate", Type::AMOUNT, RPCArg::Default{FormatMoney(SUBMIT_DEFAULT_MAX_FEE_RATE.GetFeePerK())},
            "Reject transactions whose fee rate is higher than the specified value, expressed in " + CURRENCY_UNIT +
                "/kvB.\nFee rates larger than " + limit_text + "/kvB are rejected.\nSet to 0 to accept any fee rate."};
}

// The default of 0 in this description has to match the value BurnLimit returns for a null
// parameter; the two are written separately, so change them together.
RPCArg MaxBurnArg()
{
    return {"maxburnamount", Type::AMOUNT, RPCArg::Default{FormatMoney(0)},
            "Reject transactions with provably unspendable outputs (e.g. 'datacarrier' outputs that use the OP_RETURN opcode) "
            "greater than the specified value, expressed in " +
                CURRENCY_UNIT +
                ".\nIf burning funds through unspendable outputs is desired, increase this value.\n"
                "This check is based on heuristics and does not guarantee spendability of outputs.\n"};
}

// The built-in default is formatted to text and parsed like a caller's value, so both go through
// the one ParseFeeRate path. A result of zero is passed on as it is; the callers treat it as "no
// limit".
CFeeRate MaxFeeRate(const UniValue& value)
{
    return ParseFeeRate(value.isNull() ? UniValue{FormatMoney(SUBMIT_DEFAULT_MAX_FEE_RATE.GetFeePerK())} : value);
}

// Turns one element of testmempoolaccept's array into a shared transaction. Other submission
// commands decode inline because they must run CheckBurns on the mutable form before it is moved
// away.
CTransactionRef DecodeElement(const UniValue& element)
{
    CMutableTransaction mtx;
    // The flags ask for the witness-aware parse alone, without a second try in the format that has
    // no witness data. The error repeats the offending hex, so a caller who sent several
    // transactions can tell which one failed.
    if (!DecodeHexTx(mtx, element.get_str(), /*try_no_witness=*/false, /*try_witness=*/true)) {
        throw JSONRPCError(RPC_ERR_DESERIALIZATION, "TX decode failed: " + element.get_str() + " Make sure the tx has at least one input.");
    }
    return MakeTransactionRef(std::move(mtx));
}

// Built once, on the first call, and then shared by the help of the entry, list and relatives
// commands. The function-local static puts the work off until a command description is built and
// gives a reference that stays valid until program exit.
const std::vector<RPCResult>& EntryResults()
{
    static const std::vector<RPCResult> results{MempoolEntryResults()};
    return results;
}

// The empty key marks an element of an array, which has no name of its own.
RPCResult TxidResult(const std::string& description) { return {RType::STR_HEX, "", description}; }

// Describes the two shapes that RelativesToJSON can return, chosen by the verbose flag. Keep the
// two functions in step when either shape changes.
RPCResults RelativesResults(const std::string& description)
{
    return {
        RPCResult{"for verbose = false", RType::ARR, "", "", {TxidResult(description)}},
        RPCResult{"for verbose = true", RType::OBJ_ANY_KEYS, "", "", {RPCResult{RType::OBJ, "transactionid", "", EntryResults()}}},
    };
}

/** The txids, or entries keyed by txid, of a set of pool iterators in the set's order. */
UniValue RelativesToJSON(const CTxMemPool& pool, const CTxMemPool::setEntries& set, bool verbose) EXCLUSIVE_LOCKS_REQUIRED(pool.cs)
{
    // The iterators point into the pool, so pool.cs must stay held from the moment the set was
    // computed until this function returns; otherwise a removal could leave one dangling.
    if (!verbose) {
        UniValue o(UniValue::VType::Array);
        for (const CTxMemPool::txiter& it : set) o.push_back(it->GetTx().GetHash().GetHex());
        return o;
    }
    UniValue o(UniValue::VType::Object);
    for (const CTxMemPool::txiter& it : set) {
        UniValue info(UniValue::VType::Object);
        MempoolEntryToJSON(pool, info, *it);
        // pushKVEnd appends without searching for an existing key. That is correct here because
        // the set holds distinct pool entries and a txid appears once in the pool. An empty set
        // gives an empty object, not null.
        o.pushKVEnd(it->GetTx().GetHash().GetHex(), std::move(info));
    }
    return o;
}

// --- Views --------------------------------------------------------------------------------

RPCHelpMan getrawmempool()
{
    return RPCHelpMan{"getrawmempool",
        "\nReturns all transaction ids in memory pool as a json array of string transaction ids.\n"
        "\nHint: use getmempoolentry to fetch a specific transaction from the mempool.\n",
        {
            {"verbose", Type::BOOL, RPCArg::Default{false}, "True for a json object, false for array of transaction ids"},
            {"mempool_sequence", Type::BOOL, RPCArg::Default{false},
             "If verbose=false, returns a json object with transaction list and mempool sequence number attached."},
        },
        {
            RPCResult{"for verbose = false", RType::ARR, "", "", {TxidResult("The transaction id")}},
            RPCResult{"for verbose = true", RType::OBJ_ANY_KEYS, "", "", {RPCResult{RType::OBJ, "transactionid", "", EntryResults()}}},
            RPCResult{"for verbose = false and mempool_sequence = true", RType::OBJ, "", "",
                {
                    {RType::ARR, "txids", "", {TxidResult("The transaction id")}},
                    {RType::NUM, "mempool_sequence", "The mempool sequence value."},
                }},
        },
        RPCExamples{PoolExamples("getrawmempool", "true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Both flags are optional, and a null parameter counts as false, matching the defaults
            // in the help. Asking for both at once is refused in MempoolToJSON rather than here,
            // so other callers of that function get the same rule.
            const bool verbose{!request.params[0].isNull() && request.params[0].get_bool()};
            const bool sequence{!request.params[1].isNull() && request.params[1].get_bool()};
            return MempoolToJSON(EnsureAnyMemPool(request.context), verbose, sequence);
        }};
}

// The lambda only fetches the pool; MempoolInfoToJSON takes the lock and fills the object. A key
// added there needs a matching line in this result description.
RPCHelpMan getmempoolinfo()
{
    return RPCHelpMan{"getmempoolinfo", "Returns details on the active state of the TX memory pool.", {},
        RPCResult{RType::OBJ, "", "",
            {
                {RType::BOOL, "loaded", "True if the initial load attempt of the persisted mempool finished"},
                {RType::NUM, "size", "Current tx count"},
                {RType::NUM, "bytes", "Sum of all virtual transaction sizes as defined in VIP 141. Differs from actual serialized size because witness data is discounted"},
                {RType::NUM, "usage", "Total memory usage for the mempool"},
                {RType::AMOUNT, "total_fee", "Total fees for the mempool in " + CURRENCY_UNIT + ", ignoring modified fees through prioritisetransaction"},
                {RType::NUM, "maxmempool", "Maximum memory usage for the mempool"},
                {RType::AMOUNT, "mempoolminfee",
                 "Minimum fee rate in " + CURRENCY_UNIT + "/kvB for tx to be accepted. Is the maximum of minrelaytxfee and minimum mempool fee"},
                {RType::AMOUNT, "minrelaytxfee", "Current minimum relay fee for transactions"},
                {RType::NUM, "incrementalrelayfee", "minimum fee rate increment for mempool limiting or replacement in " + CURRENCY_UNIT + "/kvB"},
                {RType::NUM, "unbroadcastcount", "Current number of transactions that haven't passed initial broadcast yet"},
                {RType::BOOL, "fullrbf", "True if the mempool accepts RBF without replaceability signaling inspection"},
            }},
        RPCExamples{PoolExamples("getmempoolinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue { return MempoolInfoToJSON(EnsureAnyMemPool(request.context)); }};
}

// Looks up a single entry and reports it with the same fields as a verbose getrawmempool listing,
// without the cost of walking the whole pool.
RPCHelpMan getmempoolentry()
{
    return RPCHelpMan{"getmempoolentry", "\nReturns mempool data for given transaction\n",
        {
            {"txid", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id (must be in mempool)"},
        },
        RPCResult{RType::OBJ, "", "", EntryResults()},
        RPCExamples{PoolExamples("getmempoolentry", "\"mytxid\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The txid is parsed before the pool is fetched or locked, so malformed hex fails
            // without touching the pool.
            const Txid txid{Txid::FromUint256(ParseHashV(request.params[0], "parameter 1"))};
            const CTxMemPool& pool = EnsureAnyMemPool(request.context);
            // GetEntry hands back a pointer into the pool. The lock is taken before the lookup and
            // held until info is complete, which keeps the entry from being removed while it is
            // read, and it also meets the lock requirement of MempoolEntryToJSON.
            PoolLock lock{pool.cs};
            const CTxMemPoolEntry* entry{pool.GetEntry(txid)};
            if (!entry) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Transaction not in mempool");
            UniValue info(UniValue::VType::Object);
            MempoolEntryToJSON(pool, info, *entry);
            return info;
        }};
}

// Follows unconfirmed parents upwards, through grandparents and beyond. For a chain A, B, C where
// each spends the one before, asking about C gives A and B.
RPCHelpMan getmempoolancestors()
{
    return RPCHelpMan{"getmempoolancestors", "\nIf txid is in the mempool, returns all in-mempool ancestors.\n",
        {
            {"txid", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id (must be in mempool)"},
            {"verbose", Type::BOOL, RPCArg::Default{false}, "True for a json object, false for array of transaction ids"},
        },
        RelativesResults("The transaction id of an in-mempool ancestor transaction"),
        RPCExamples{PoolExamples("getmempoolancestors", "\"mytxid\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const bool verbose{!request.params[1].isNull() && request.params[1].get_bool()};
            const Txid txid{Txid::FromUint256(ParseHashV(request.params[0], "parameter 1"))};
            const CTxMemPool& pool = EnsureAnyMemPool(request.context);
            PoolLock lock{pool.cs};
            const CTxMemPoolEntry* entry{pool.GetEntry(txid)};
            if (!entry) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Transaction not in mempool");
            // Unlimited limits are passed because this is a report, not an admission check: the
            // policy caps on ancestor count and size must not cut the answer short. With
            // fSearchForParents=false the walk uses the parent links kept for an entry already in
            // the pool, which holds here since GetEntry just found it.
            const CTxMemPool::setEntries ancestors{
                pool.AssumeCalculateMemPoolAncestors("getmempoolancestors", *entry, kernel::MemPoolLimits::Unlimited(), /*fSearchForParents=*/false)};
            return RelativesToJSON(pool, ancestors, verbose);
        }};
}

// The downward counterpart of getmempoolancestors. It looks the transaction up with GetIter,
// because CalculateDescendants and the later erase work on a pool iterator rather than an entry
// pointer.
RPCHelpMan getmempooldescendants()
{
    return RPCHelpMan{"getmempooldescendants", "\nIf txid is in the mempool, returns all in-mempool descendants.\n",
        {
            {"txid", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id (must be in mempool)"},
            {"verbose", Type::BOOL, RPCArg::Default{false}, "True for a json object, false for array of transaction ids"},
        },
        RelativesResults("The transaction id of an in-mempool descendant transaction"),
        RPCExamples{PoolExamples("getmempooldescendants", "\"mytxid\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const bool verbose{!request.params[1].isNull() && request.params[1].get_bool()};
            const uint256 txid{ParseHashV(request.params[0], "parameter 1")};
            const CTxMemPool& pool = EnsureAnyMemPool(request.context);
            PoolLock lock{pool.cs};
            const std::optional<CTxMemPool::txiter> it{pool.GetIter(txid)};
            if (!it) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Transaction not in mempool");
            CTxMemPool::setEntries descendants;
            pool.CalculateDescendants(*it, descendants);
            // The walk starts from the transaction itself, which is not its own descendant, so it
            // is taken out before reporting. For a chain A, B, C, asking about A yields B and C,
            // and asking about C yields an empty result.
            descendants.erase(*it);
            return RelativesToJSON(pool, descendants, verbose);
        }};
}

// --- Spending lookup ----------------------------------------------------------------------

RPCHelpMan gettxspendingprevout()
{
    // Works in two passes: first the whole input is parsed into outpoints, then the pool is
    // queried under one lock. An error in the last element therefore fails the request before a
    // lookup is made.
    return RPCHelpMan{"gettxspendingprevout", "Scans the mempool to find transactions spending any of the given outputs",
        {
            {"outputs", Type::ARR, RPCArg::Optional::REQUIRED,
             "The transaction outputs that we want to check, and within each, the txid (string) vout (numeric).",
                {
                    {"", Type::OBJ, RPCArg::Optional::OMITTABLE, "",
                        {
                            {"txid", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                            {"vout", Type::NUM, RPCArg::Optional::REQUIRED, "The output number"},
                        }},
                }},
        },
        RPCResult{RType::ARR, "", "",
            {
                {RType::OBJ, "", "",
                    {
                        {RType::STR_HEX, "txid", "the transaction id of the checked output"},
                        {RType::NUM, "vout", "the vout value of the checked output"},
                        {RType::STR_HEX, "spendingtxid", /*optional=*/true,
                         "the transaction id of the mempool transaction spending this output (omitted if unspent)"},
                    }},
            }},
        RPCExamples{PoolExamples("gettxspendingprevout",
                                 "\"[{\\\"txid\\\":\\\"881e7e85ec6092780efca195cd47a3c0519c105aeb4e94d21f63b77b2551ed27\\\",\\\"vout\\\":3}]\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& outputs{request.params[0].get_array()};
            if (outputs.empty()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, outputs are missing");
            std::vector<COutPoint> prevouts;
            prevouts.reserve(outputs.size());
            for (size_t i = 0; i < outputs.size(); ++i) {
                const UniValue& o{outputs[i].get_obj()};
                // Strict checking refuses keys other than txid and vout, and a missing or null key
                // is refused too. A misspelled field thus gives an error instead of being silently
                // ignored.
                RPCTypeCheckObj(o, {{"txid", UniValueType(UniValue::VType::String)}, {"vout", UniValueType(UniValue::VType::Number)}},
                                /*fAllowNull=*/false, /*fStrict=*/true);
                const Txid txid{Txid::FromUint256(ParseHashO(o, "txid"))};
                // Read as a signed int so that a negative number can be told apart and refused
                // with its own message. The cast to uint32_t below is then exact; the largest
                // index accepted is 2147483647.
                const int vout{o.find_value("vout").getInt<int>()};
                if (vout < 0) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative");
                prevouts.emplace_back(txid, uint32_t(vout));
            }
            const CTxMemPool& pool = EnsureAnyMemPool(request.context);
            // A single lock spans the whole loop, so the answers describe one state of the pool
            // even when many outputs are asked about.
            PoolLock lock{pool.cs};
            UniValue result(UniValue::VType::Array);
            for (const COutPoint& prevout : prevouts) {
                UniValue o(UniValue::VType::Object);
                o.pushKV("txid", prevout.hash.GetHex());
                o.pushKV("vout", uint64_t{prevout.n});
                // The spender pointer belongs to the pool and is used only while the lock is held.
                // When it is null the key is left out, which says that no pool transaction spends
                // the output; the command does not check whether the output exists or was spent in
                // a block.
                if (const CTransaction* spender{pool.GetConflictTx(prevout)}) o.pushKV("spendingtxid", spender->GetHash().GetHex());
                // Results follow the order of the input, and an outpoint given twice is reported
                // twice, so callers can match answers by position.
                result.push_back(std::move(o));
            }
            return result;
        }};
}

// --- Submission -----------------------------------------------------------------------------

const std::string CREATE_AND_SIGN_EXAMPLES{"\nCreate a transaction\n" +
                                           HelpExampleCli("createrawtransaction", "\"[{\\\"txid\\\" : \\\"mytxid\\\",\\\"vout\\\":0}]\" \"{\\\"myaddress\\\":0.01}\"") +
                                           "Sign the transaction, and get back the hex\n" + HelpExampleCli("signrawtransactionwithwallet", "\"myhex\"")};

// Runs the caller's checks in order: burn limit, decoding, burning outputs, then the fee cap,
// which is turned from a rate into an absolute amount and left to BroadcastTransaction to apply. A
// failure in the earlier steps leaves the pool and the network untouched.
RPCHelpMan sendrawtransaction()
{
    return RPCHelpMan{"sendrawtransaction",
        "\nSubmit a raw transaction (serialized, hex-encoded) to local node and network.\n"
        "\nThe transaction will be sent unconditionally to all peers, so using sendrawtransaction\n"
        "for manual rebroadcast may degrade privacy by leaking the transaction's origin, as\n"
        "nodes will normally not rebroadcast non-wallet transactions already in their mempool.\n"
        "\nA specific exception, RPC_TRANSACTION_ALREADY_IN_UTXO_SET, may throw if the transaction cannot be added to the mempool.\n"
        "\nRelated RPCs: createrawtransaction, signrawtransactionwithkey\n",
        {
            {"hexstring", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The hex string of the raw transaction"},
            MaxFeeRateArg("1VKIV"),
            MaxBurnArg(),
        },
        RPCResult{RType::STR_HEX, "", "The transaction hash in hex"},
        RPCExamples{CREATE_AND_SIGN_EXAMPLES + "\nSend the transaction (signed hex)\n" + HelpExampleCli("sendrawtransaction", "\"signedhex\"") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("sendrawtransaction", "\"signedhex\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const CAmount max_burn{BurnLimit(request.params[2])};
            CMutableTransaction mtx;
            if (!DecodeHexTx(mtx, request.params[0].get_str(), /*try_no_witness=*/false, /*try_witness=*/true)) {
                throw JSONRPCError(RPC_ERR_DESERIALIZATION, "TX decode failed. Make sure the tx has at least one input.");
            }
            // Must come before the move on the next line, which empties mtx; checked afterwards,
            // there would be no outputs left to look at.
            CheckBurns(mtx, max_burn);
            const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
            const CFeeRate max_rate{MaxFeeRate(request.params[1])};
            // The two zeros leave signature operations out of the calculation, so the size comes
            // from the transaction's weight alone. No coin lookup is needed at this point, unlike
            // a full signature-operation cost.
            const int64_t vsize{GetVirtualTransactionSize(*tx, 0, 0)};
            // Converts the rate to a total for this transaction. At the default 0.10 VKIV/kvB, 250
            // virtual bytes give a cap of 0.025 VKIV. A rate of 0 gives a cap of 0, which stands
            // for no limit.
            const CAmount max_fee{max_rate.GetFee(uint32_t(vsize))};

            NodeContext& node = EnsureAnyNodeContext(request.context);
            std::string err_string;
            // This command holds neither cs_main nor pool.cs at this point. Keep it that way,
            // since wait_callback=true makes the call wait for validation callbacks, and waiting
            // with a lock they need would deadlock.
            const node::TransactionError err{node::BroadcastTransaction(node, tx, err_string, max_fee, /*relay=*/true, /*wait_callback=*/true)};
            if (err != node::TransactionError::OK) throw JSONRPCTransactionError(err, err_string);
            return tx->GetHash().GetHex();
        }};
}

// Dry run: with test_accept set, validation reports what would happen and adds nothing to the
// pool. The fee cap is checked afterwards, in the result loop, because it needs the fee and size
// that validation works out.
RPCHelpMan testmempoolaccept()
{
    return RPCHelpMan{"testmempoolaccept",
        "\nReturns result of mempool acceptance tests indicating if raw transaction(s) (serialized, hex-encoded) would be accepted by mempool.\n"
        "\nIf multiple transactions are passed in, parents must come before children and package policies apply: the transactions cannot conflict with any mempool transactions or each other.\n"
        "\nIf one transaction fails, other transactions may not be fully validated (the 'allowed' key will be blank).\n"
        "\nThe maximum number of transactions allowed is " + strprintf("%d", MAX_PACKAGE_TX_COUNT) + ".\n"
        "\nThis checks if transactions violate the consensus or policy rules.\n"
        "\nSee sendrawtransaction call.\n",
        {
            {"rawtxs", Type::ARR, RPCArg::Optional::REQUIRED, "An array of hex strings of raw transactions.",
                {
                    {"rawtx", Type::STR_HEX, RPCArg::Optional::OMITTABLE, ""},
                }},
            MaxFeeRateArg("1VKIV"),
        },
        RPCResult{RType::ARR, "",
            "The result of the mempool acceptance test for each raw transaction in the input array.\n"
            "Returns results for each transaction in the same order they were passed in.\n"
            "Transactions that cannot be fully validated due to failures in other transactions will not contain an 'allowed' result.\n",
            {
                {RType::OBJ, "", "",
                    {
                        {RType::STR_HEX, "txid", "The transaction hash in hex"},
                        {RType::STR_HEX, "wtxid", "The transaction witness hash in hex"},
                        {RType::STR, "package-error", /*optional=*/true, "Package validation error, if any (only possible if rawtxs had more than 1 transaction)."},
                        {RType::BOOL, "allowed", /*optional=*/true,
                         "Whether this tx would be accepted to the mempool and pass client-specified maxfeerate. "
                         "If not present, the tx was not fully validated due to a failure in another tx in the list."},
                        {RType::NUM, "vsize", /*optional=*/true,
                         "Virtual transaction size as defined in VIP 141. This is different from actual serialized size for witness transactions as witness data is discounted (only present when 'allowed' is true)"},
                        {RType::OBJ, "fees", /*optional=*/true, "Transaction fees (only present if 'allowed' is true)",
                            {
                                {RType::AMOUNT, "base", "transaction fee in " + CURRENCY_UNIT},
                                {RType::AMOUNT, "effective-feerate",
                                 "the effective feerate in " + CURRENCY_UNIT +
                                     " per KvB. May differ from the base feerate if, for example, there are modified fees from prioritisetransaction or a package feerate was used."},
                                {RType::ARR, "effective-includes", "transactions whose fees and vsizes are included in effective-feerate.",
                                    {RPCResult{RType::STR_HEX, "", "transaction wtxid in hex"}}},
                            }},
                        {RType::STR, "reject-reason", /*optional=*/true, "Rejection string (only present when 'allowed' is false)"},
                    }},
            }},
        RPCExamples{CREATE_AND_SIGN_EXAMPLES + "\nTest acceptance of the transaction (signed hex)\n" +
                    HelpExampleCli("testmempoolaccept", "'[\"signedhex\"]'") + "\nAs a JSON-RPC call\n" +
                    HelpExampleRpc("testmempoolaccept", "[\"signedhex\"]")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue raw_transactions{request.params[0].get_array()};
            // The count is checked before decoding, which bounds the work a request can cause and
            // guarantees that txns[0] exists below.
            if (raw_transactions.size() < 1 || raw_transactions.size() > MAX_PACKAGE_TX_COUNT) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Array must contain between 1 and " + strprintf("%d", MAX_PACKAGE_TX_COUNT) + " transactions.");
            }
            const CFeeRate max_rate{MaxFeeRate(request.params[1])};
            std::vector<CTransactionRef> txns;
            txns.reserve(raw_transactions.size());
            for (const UniValue& rawtx : raw_transactions.getValues()) txns.push_back(DecodeElement(rawtx));

            NodeContext& node = EnsureAnyNodeContext(request.context);
            CTxMemPool& pool = EnsureMemPool(node);
            ChainstateManager& chainman = EnsureChainman(node);
            // The immediately called lambda limits cs_main to validation and lets the result be
            // const. The JSON is built after the lock is released, from the result object and the
            // local transaction list.
            const PackageMempoolAcceptResult package_result = [&] {
                std::lock_guard<RecursiveMutex> main_lock{::cs_main};
                // A real package passes no client fee rate, because the cap is applied to each
                // result further down; that way the caller sees "max-fee-exceeded" on the
                // transaction concerned.
                if (txns.size() > 1) return ProcessNewPackage(chainman.ActiveChainstate(), pool, txns, /*test_accept=*/true, /*client_maxfeerate=*/{});
                // A lone transaction takes the ordinary path, free of package rules. Its result is
                // wrapped in a package result keyed by witness hash, so the loop below needs no
                // second form.
                return PackageMempoolAcceptResult(txns[0]->GetWitnessHash().ToUint256(), chainman.ProcessTransaction(txns[0], /*test_accept=*/true));
            }();

            UniValue rpc_result(UniValue::VType::Array);
            // Set when a transaction breaks the caller's fee cap, since later ones may spend its
            // outputs and their verdicts would then mean little. If the second of three is over
            // the cap, the first keeps its verdict, the second gets "max-fee-exceeded" and the
            // third shows its ids without "allowed".
            bool exit_early{false};
            for (const CTransactionRef& tx : txns) {
                UniValue result(UniValue::VType::Object);
                result.pushKV("txid", tx->GetHash().GetHex());
                result.pushKV("wtxid", tx->GetWitnessHash().GetHex());
                // A policy failure concerns the package as a whole, so the same message is
                // repeated on each transaction's object. Failures of a single transaction show up
                // through its own reject-reason instead.
                if (package_result.m_state.GetResult() == PackageValidationResult::PACKAGE_POLICY) {
                    result.pushKV("package-error", package_result.m_state.ToString());
                }
                const auto it{package_result.m_tx_results.find(tx->GetWitnessHash().ToUint256())};
                // A transaction with no result was not fully validated. Leaving "allowed" out,
                // rather than setting it to false, lets callers tell "not judged" from "rejected".
                if (exit_early || it == package_result.m_tx_results.end()) {
                    rpc_result.push_back(std::move(result));
                    continue;
                }
                const MempoolAcceptResult& tx_result{it->second};
                // A dry run is expected to give a verdict, not to report a transaction as already
                // present. This check fails the request if validation breaks that expectation.
                CHECK_NONFATAL(tx_result.m_result_type != MempoolAcceptResult::ResultType::MEMPOOL_ENTRY);
                if (tx_result.m_result_type == MempoolAcceptResult::ResultType::VALID) {
                    const CAmount fee{tx_result.m_base_fees.value()};
                    const int64_t vsize{tx_result.m_vsize.value()};
                    const CAmount max_fee{max_rate.GetFee(uint32_t(vsize))};
                    // A cap of 0 switches the test off, and a fee equal to the cap passes. At the
                    // default rate a transaction of 200 virtual bytes may pay up to 0.02 VKIV. The
                    // size used is the one validation returned, not one computed from the raw
                    // transaction.
                    if (max_fee != 0 && fee > max_fee) {
                        result.pushKV("allowed", false);
                        result.pushKV("reject-reason", "max-fee-exceeded");
                        exit_early = true;
                    } else {
                        result.pushKV("allowed", true);
                        result.pushKV("vsize", vsize);
                        UniValue fees(UniValue::VType::Object);
                        fees.pushKV("base", ValueFromAmount(fee));
                        // May differ from base fee over size when the transaction was judged
                        // together with others; effective-includes then names the transactions
                        // whose fees and sizes went into the rate.
                        fees.pushKV("effective-feerate", ValueFromAmount(tx_result.m_effective_feerate.value().GetFeePerK()));
                        UniValue includes(UniValue::VType::Array);
                        for (const Wtxid& wtxid : tx_result.m_wtxids_fee_calculations.value()) includes.push_back(wtxid.GetHex());
                        fees.pushKV("effective-includes", std::move(includes));
                        result.pushKV("fees", std::move(fees));
                    }
                } else {
                    result.pushKV("allowed", false);
                    const TxValidationState& state{tx_result.m_state};
                    // Missing inputs get a fixed word of their own in place of validation's reject
                    // reason, so clients can recognise the case by matching one string.
                    result.pushKV("reject-reason",
                                  state.GetResult() == TxValidationResult::TX_INPUTS_MISSING ? std::string{"missing-inputs"} : state.GetRejectReason());
                }
                rpc_result.push_back(std::move(result));
            }
            return rpc_result;
        }};
}

// Submits a child together with its parents for real. The work runs in stages: decode and check
// everything, validate the package under cs_main, broadcast what the pool holds, then report per
// transaction. From the validation call on, a thrown error no longer means that nothing changed.
RPCHelpMan submitpackage()
{
    return RPCHelpMan{"submitpackage",
        "Submit a package of raw transactions (serialized, hex-encoded) to local node.\n"
        "The package will be validated according to consensus and mempool policy rules. If any transaction passes, it will be accepted to mempool.\n"
        "This RPC is experimental and the interface may be unstable. Refer to doc/policy/packages.md for documentation on package policies.\n"
        "Warning: successful submission does not mean the transactions will propagate throughout the network.\n",
        {
            {"package", Type::ARR, RPCArg::Optional::REQUIRED,
             "An array of raw transactions.\n"
             "The package must solely consist of a child and its parents. None of the parents may depend on each other.\n"
             "The package must be topologically sorted, with the child being the last element in the array.",
                {
                    {"rawtx", Type::STR_HEX, RPCArg::Optional::OMITTABLE, ""},
                }},
            MaxFeeRateArg("1VNT"),
            MaxBurnArg(),
        },
        RPCResult{RType::OBJ, "", "",
            {
                {RType::STR, "package_msg", "The transaction package result message. \"success\" indicates all transactions were accepted into or are already in the mempool."},
                {RType::OBJ_ANY_KEYS, "tx-results", "transaction results keyed by wtxid",
                    {
                        {RType::OBJ, "wtxid", "transaction wtxid",
                            {
                                {RType::STR_HEX, "txid", "The transaction hash in hex"},
                                {RType::STR_HEX, "other-wtxid", /*optional=*/true, "The wtxid of a different transaction with the same txid but different witness found in the mempool. This means the submitted transaction was ignored."},
                                {RType::NUM, "vsize", /*optional=*/true, "Sigops-adjusted virtual transaction size."},
                                {RType::OBJ, "fees", /*optional=*/true, "Transaction fees",
                                    {
                                        {RType::AMOUNT, "base", "transaction fee in " + CURRENCY_UNIT},
                                        {RType::AMOUNT, "effective-feerate", /*optional=*/true,
                                         "if the transaction was not already in the mempool, the effective feerate in " + CURRENCY_UNIT +
                                             " per KvB. For example, the package feerate and/or feerate with modified fees from prioritisetransaction."},
                                        {RType::ARR, "effective-includes", /*optional=*/true,
                                         "if effective-feerate is provided, the wtxids of the transactions whose fees and vsizes are included in effective-feerate.",
                                            {{RType::STR_HEX, "", "transaction wtxid in hex"}}},
                                    }},
                                {RType::STR, "error", /*optional=*/true, "The transaction error string, if it was rejected by the mempool"},
                            }},
                    }},
                {RType::ARR, "replaced-transactions", /*optional=*/true, "List of txids of replaced transactions",
                    {{RType::STR_HEX, "", "The transaction id"}}},
            }},
        RPCExamples{HelpExampleRpc("submitpackage", R"(["rawtx1", "rawtx2"])") + HelpExampleCli("submitpackage", R"('["rawtx1", "rawtx2"]')")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue raw_transactions{request.params[0].get_array()};
            // The lower bound is 2 because the package is a child with at least one parent; a lone
            // transaction belongs to sendrawtransaction.
            if (raw_transactions.size() < 2 || raw_transactions.size() > MAX_PACKAGE_TX_COUNT) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Array must contain between 2 and " + strprintf("%d", MAX_PACKAGE_TX_COUNT) + " transactions.");
            }
            const CFeeRate max_rate{MaxFeeRate(request.params[1])};
            // Zero means "no limit" to the caller, so it becomes an empty optional. Passed on as a
            // rate of 0, it would read as a cap that a paying transaction exceeds.
            const std::optional<CFeeRate> client_maxfeerate{max_rate == CFeeRate{0} ? std::nullopt : std::optional<CFeeRate>{max_rate}};
            const CAmount max_burn{BurnLimit(request.params[2])};

            std::vector<CTransactionRef> txns;
            txns.reserve(raw_transactions.size());
            for (const UniValue& rawtx : raw_transactions.getValues()) {
                CMutableTransaction mtx;
                if (!DecodeHexTx(mtx, rawtx.get_str(), /*try_no_witness=*/false, /*try_witness=*/true)) {
                    throw JSONRPCError(RPC_ERR_DESERIALIZATION, "TX decode failed: " + rawtx.get_str() + " Make sure the tx has at least one input.");
                }
                // Runs while decoding, before anything is submitted, so a burning output in the
                // last transaction refuses the whole package with the pool unchanged.
                CheckBurns(mtx, max_burn);
                txns.push_back(MakeTransactionRef(std::move(mtx)));
            }
            // Topology is tested on the complete list, before any lock is taken. For parents P1
            // and P2 with child C, the order P1, P2, C passes if C spends both; the list is
            // refused if P2 spends P1 or if C is not last.
            if (!IsChildWithParentsTree(txns)) {
                throw JSONRPCTransactionError(node::TransactionError::INVALID_PACKAGE,
                                              "package topology disallowed. not child-with-parents or parents depend on each other.");
            }

            NodeContext& node = EnsureAnyNodeContext(request.context);
            CTxMemPool& pool = EnsureMemPool(node);
            Chainstate& chainstate = EnsureChainman(node).ActiveChainstate();
            // cs_main covers the validation call and is dropped before the broadcasts below, which
            // wait for callbacks. The caller's fee cap goes into validation here, unlike in
            // testmempoolaccept, because by the time results come back the transactions could
            // already be in the pool.
            const PackageMempoolAcceptResult package_result = [&] {
                std::lock_guard<RecursiveMutex> main_lock{::cs_main};
                return ProcessNewPackage(chainstate, pool, txns, /*test_accept=*/false, client_maxfeerate);
            }();

            std::string package_msg{"success"};
            switch (package_result.m_state.GetResult()) {
            // No package error was recorded, so "success" stands. The checks confirm what that
            // claims: one result for each transaction submitted, and each one present in the pool.
            case PackageValidationResult::PACKAGE_UNSET: {
                CHECK_NONFATAL(package_result.m_tx_results.size() == txns.size());
                // Looked up by txid rather than witness hash, because a transaction whose twin
                // with a different witness was already in the pool counts as present too.
                for (const CTransactionRef& tx : txns) CHECK_NONFATAL(pool.exists(GenTxid::Txid(tx->GetHash().ToUint256())));
                break;
            }
            case PackageValidationResult::PACKAGE_POLICY:
            case PackageValidationResult::PACKAGE_TX_FAILED:
                // These failures do not throw, since part of the package may have been accepted
                // and the caller needs to learn which. If a parent passes and the child fails, the
                // parent is still broadcast below and the child's object carries the error.
                // Results come back either for the full package or not at all.
                package_msg = package_result.m_state.ToString();
                CHECK_NONFATAL(package_result.m_tx_results.size() == txns.size() || package_result.m_tx_results.empty());
                break;
            case PackageValidationResult::PACKAGE_POOL_ERROR:
                // A pool error leaves no useful per-transaction verdicts, so the request ends
                // here, before any broadcast.
                throw JSONRPCTransactionError(node::TransactionError::MEMPOOL_ERROR, package_result.m_state.GetRejectReason());
            }

            // Counts successful broadcasts for the error message. If the first transaction goes
            // out and the second fails, the message says 1 was broadcast; that one is not called
            // back.
            size_t relayed{0};
            for (const CTransactionRef& tx : txns) {
                // Rejected transactions are skipped rather than treated as errors; their reasons
                // are reported in tx-results.
                if (!pool.exists(GenTxid::Txid(tx->GetHash().ToUint256()))) continue;
                std::string err_string;
                // The cap of 0 turns off the fee check in this call. The caller's limit was
                // already applied in ProcessNewPackage, and a check per transaction here could
                // stop a broadcast after acceptance.
                const node::TransactionError err{node::BroadcastTransaction(node, tx, err_string, /*max_tx_fee=*/0, /*relay=*/true, /*wait_callback=*/true)};
                if (err != node::TransactionError::OK) {
                    throw JSONRPCTransactionError(err, strprintf("transaction broadcast failed: %s (%d transactions were broadcast successfully)", err_string, relayed));
                }
                ++relayed;
            }

            UniValue rpc_result(UniValue::VType::Object);
            rpc_result.pushKV("package_msg", package_msg);
            UniValue tx_results(UniValue::VType::Object);
            // A set, because more than one package transaction can name the same replaced
            // transaction. It lists that txid once and gives the output a stable sorted order.
            std::set<uint256> replaced_txids;
            for (const CTransactionRef& tx : txns) {
                UniValue result(UniValue::VType::Object);
                result.pushKV("txid", tx->GetHash().GetHex());
                const auto it{package_result.m_tx_results.find(tx->GetWitnessHash().ToUint256())};
                // Happens when validation stopped before judging this transaction, for instance on
                // a package policy failure with an empty result map. The caller still gets an
                // object for it, with "unevaluated" as the error.
                if (it == package_result.m_tx_results.end()) {
                    result.pushKV("error", "unevaluated");
                } else {
                    const MempoolAcceptResult& tx_result{it->second};
                    switch (tx_result.m_result_type) {
                    case MempoolAcceptResult::ResultType::OTHER_WITNESS:
                        // The pool already held the same txid with a different witness, so the
                        // submitted version was ignored. Its witness hash is reported so the
                        // caller can find the version in the pool.
                        result.pushKV("other-wtxid", tx_result.m_other_wtxid.value().GetHex());
                        break;
                    case MempoolAcceptResult::ResultType::INVALID:
                        result.pushKV("error", tx_result.m_state.ToString());
                        break;
                    case MempoolAcceptResult::ResultType::VALID:
                    case MempoolAcceptResult::ResultType::MEMPOOL_ENTRY: {
                        result.pushKV("vsize", tx_result.m_vsize.value());
                        UniValue fees(UniValue::VType::Object);
                        fees.pushKV("base", ValueFromAmount(tx_result.m_base_fees.value()));
                        // A transaction that was already in the pool was not evaluated in this
                        // call, so it has a base fee and size but no effective rate or list of
                        // included transactions.
                        if (tx_result.m_result_type == MempoolAcceptResult::ResultType::VALID) {
                            fees.pushKV("effective-feerate", ValueFromAmount(tx_result.m_effective_feerate.value().GetFeePerK()));
                            UniValue includes(UniValue::VType::Array);
                            for (const Wtxid& wtxid : tx_result.m_wtxids_fee_calculations.value()) includes.push_back(wtxid.GetHex());
                            fees.pushKV("effective-includes", std::move(includes));
                        }
                        result.pushKV("fees", std::move(fees));
                        for (const CTransactionRef& replaced : tx_result.m_replaced_transactions) {
                            replaced_txids.insert(replaced->GetHash().ToUint256());
                        }
                        break;
                    }
                    }
                }
                // Keyed by witness hash, as validation's own result map is, which lets a caller
                // find the exact version submitted; the txid is inside the object.
                tx_results.pushKV(tx->GetWitnessHash().GetHex(), std::move(result));
            }
            rpc_result.pushKV("tx-results", std::move(tx_results));
            UniValue replaced_list(UniValue::VType::Array);
            for (const uint256& txid : replaced_txids) replaced_list.push_back(txid.GetHex());
            // Present even when nothing was replaced, as an empty array, although the result
            // description marks it optional.
            rpc_result.pushKV("replaced-transactions", std::move(replaced_list));
            return rpc_result;
        }};
}

// --- Persistence ----------------------------------------------------------------------------

RPCHelpMan savemempool()
{
    return RPCHelpMan{"savemempool", "\nDumps the mempool to disk. It will fail until the previous dump is fully loaded.\n", {},
        RPCResult{RType::OBJ, "", "", {{RType::STR, "filename", "the directory and file where the mempool was saved"}}},
        RPCExamples{PoolExamples("savemempool", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const ArgsManager& args = EnsureAnyArgsman(request.context);
            const CTxMemPool& pool = EnsureAnyMemPool(request.context);
            // Saving before the initial load has finished could overwrite the file on disk with a
            // partly filled pool and lose the rest. The flag says that the load was attempted and
            // has ended, not that it succeeded.
            if (!pool.GetLoadTried()) throw JSONRPCError(RPC_ERR_MISC, "The mempool was not loaded yet");
            const fs::path dump_path{node::MempoolPath(args)};
            // pool.cs is not taken in this command; the dump is handed the pool as it is. A false
            // return becomes an RPC error, so a filename in the reply means the dump reported
            // success.
            if (!node::DumpMempool(pool, dump_path)) throw JSONRPCError(RPC_ERR_MISC, "Unable to dump mempool to disk");
            UniValue ret(UniValue::VType::Object);
            ret.pushKV("filename", dump_path.utf8string());
            return ret;
        }};
}

// Reads a pool file and offers its transactions to the current pool. By default the file
// contributes the transactions alone: entry times, fee deltas and the unbroadcast set are taken
// over only when the caller asks for them.
RPCHelpMan importmempool()
{
    const std::string untrusted{"Warning: Importing untrusted metadata may lead to unexpected issues and undesirable behavior."};
    return RPCHelpMan{"importmempool",
        "Import a mempool.dat file and attempt to add its contents to the mempool.\n"
        "Warning: Importing untrusted files is dangerous, especially if metadata from the file is taken over.",
        {
            {"filepath", Type::STR, RPCArg::Optional::REQUIRED, "The mempool file"},
            {"options", Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
                {
                    {"use_current_time", Type::BOOL, RPCArg::Default{true},
                     "Whether to use the current system time or use the entry time metadata from the mempool file.\n" + untrusted},
                    {"apply_fee_delta_priority", Type::BOOL, RPCArg::Default{false},
                     "Whether to apply the fee delta metadata from the mempool file.\n"
                     "It will be added to any existing fee deltas.\n"
                     "The fee delta can be set by the prioritisetransaction RPC.\n" +
                         untrusted + "\nOnly set this bool if you understand what it does."},
                    {"apply_unbroadcast_set", Type::BOOL, RPCArg::Default{false},
                     "Whether to apply the unbroadcast set metadata from the mempool file.\n" + untrusted},
                },
                RPCArgOptions{.oneline_description = "options"}},
        },
        RPCResult{RType::OBJ, "", "", std::vector<RPCResult>{}},
        RPCExamples{HelpExampleCli("importmempool", "/path/to/mempool.dat") + HelpExampleRpc("importmempool", "/path/to/mempool.dat")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Comes before the path is used, because the C file functions end a string at the
            // first NUL byte and would open a different, shorter path than the one given.
            EnsureNoNulByte(request.params[0].get_str());
            const NodeContext& node = EnsureAnyNodeContext(request.context);
            CTxMemPool& pool = EnsureMemPool(node);
            ChainstateManager& chainman = EnsureChainman(node);
            Chainstate& chainstate = chainman.ActiveChainstate();
            // During the initial download the chain tip is still far behind, so transactions
            // spending newer outputs would be judged against a state that lacks them.
            if (chainman.IsInitialBlockDownload()) {
                throw JSONRPCError(RPC_ERR_INITIAL_DOWNLOAD, "Can only import the mempool after the block download and sync is done.");
            }
            const fs::path load_path{fs::PathFromString(request.params[0].get_str())};
            // Opened here, once, its kind checked: the loader is handed this stream (none when the
            // file cannot be opened, which it reports as its own failure).
            util::FileToRead opened{OpenFileToRead(load_path)};
            // Ownership of the stream moves from the wrapper to this raw pointer, so from here on
            // closing it is the job of the loader or of the fclose below. It is null when the file
            // could not be opened.
            std::FILE* stream{opened.ReleaseStream()};
            const UniValue options{request.params[1].isNull() ? UniValue{UniValue::VType::Object} : request.params[1].get_obj()};
            // Reads one named option; a key that is absent or null gives the fallback. The
            // fallbacks passed below must match the defaults stated in the help text above.
            const auto flag = [&](const char* key, bool fallback) {
                const UniValue& value{options.find_value(key)};
                return value.isNull() ? fallback : value.get_bool();
            };
            node::ImportMempoolOptions opts{
                .open_file = [&stream](const fs::path&, const char*) { return std::exchange(stream, nullptr); },
                .use_current_time = flag("use_current_time", true),
                .apply_fee_delta_priority = flag("apply_fee_delta_priority", false),
                .apply_unbroadcast_set = flag("apply_unbroadcast_set", false),
            };
            const bool loaded{node::LoadMempool(pool, load_path, chainstate, std::move(opts))};
            // Still set only if the loader returned without asking for the file; then nobody else
            // has taken ownership and it is closed here.
            if (stream) std::fclose(stream);
            if (!loaded) {
                throw JSONRPCError(RPC_ERR_MISC, "Unable to import mempool file, see debug.log for details.");
            }
            // Success carries no data, so an empty object is returned; how many transactions were
            // accepted is not reported.
            return UniValue(UniValue::VType::Object);
        }};
}

} // namespace

// Describes the fields written by MempoolEntryToJSON, in the same order. A field added or made
// optional in one must be changed in the other, since several commands publish this list as their
// result format.
std::vector<RPCResult> MempoolEntryResults()
{
    return {
        RPCResult{RType::NUM, "vsize",
                  "virtual transaction size as defined in VIP 141. This is different from actual serialized size for witness transactions as witness data is discounted."},
        RPCResult{RType::NUM, "weight", "transaction weight as defined in VIP 141."},
        RPCResult{RType::TIMESTAMP, "time", "local time transaction entered pool in seconds since 1 Jan 1970 GMT"},
        RPCResult{RType::NUM, "height", "block height when transaction entered pool"},
        RPCResult{RType::NUM, "descendantcount", "number of in-mempool descendant transactions (including this one)"},
        RPCResult{RType::NUM, "descendantsize", "virtual transaction size of in-mempool descendants (including this one)"},
        RPCResult{RType::NUM, "ancestorcount", "number of in-mempool ancestor transactions (including this one)"},
        RPCResult{RType::NUM, "ancestorsize", "virtual transaction size of in-mempool ancestors (including this one)"},
        RPCResult{RType::STR_HEX, "wtxid", "hash of serialized transaction, including witness data"},
        RPCResult{RType::OBJ, "fees", "",
            {
                RPCResult{RType::AMOUNT, "base", "transaction fee, denominated in " + CURRENCY_UNIT},
                RPCResult{RType::AMOUNT, "modified", "transaction fee with fee deltas used for mining priority, denominated in " + CURRENCY_UNIT},
                RPCResult{RType::AMOUNT, "ancestor", "transaction fees of in-mempool ancestors (including this one) with fee deltas used for mining priority, denominated in " + CURRENCY_UNIT},
                RPCResult{RType::AMOUNT, "descendant", "transaction fees of in-mempool descendants (including this one) with fee deltas used for mining priority, denominated in " + CURRENCY_UNIT},
            }},
        RPCResult{RType::ARR, "depends", "unconfirmed transactions used as inputs for this transaction",
            {RPCResult{RType::STR_HEX, "transactionid", "parent transaction id"}}},
        RPCResult{RType::ARR, "spentby", "unconfirmed transactions spending outputs from this transaction",
            {RPCResult{RType::STR_HEX, "transactionid", "child transaction id"}}},
        RPCResult{RType::BOOL, "vip125-replaceable",
                  "Whether this transaction signals VIP125 replaceability or has an unconfirmed ancestor signaling VIP125 replaceability.\n"},
        RPCResult{RType::BOOL, "unbroadcast", "Whether this transaction is currently unbroadcast (initial broadcast not yet acknowledged by any peers)"},
    };
}

// Fills info with one entry's fields. The caller must hold pool.cs, pass an entry that is in this
// pool, and hand over an empty object: appending without a search would leave duplicate keys in a
// filled one.
void MempoolEntryToJSON(const CTxMemPool& pool, UniValue& info, const CTxMemPoolEntry& e)
{
    AssertLockHeld(pool.cs);
    // The object is empty, so each key goes in without looking for it first: a verbose
    // listing of a full pool is many thousands of these.
    const auto push = [&info](const char* key, UniValue value) { info.pushKVEnd(key, std::move(value)); };
    // Matches the number of keys pushed below: nine plain values, then fees, depends, spentby and
    // the two flags. Room is set aside once instead of growing the object key by key; raise it
    // when adding a field.
    info.reserve(14);
    // Takes signature-operation cost into account besides weight, so a transaction heavy in
    // signature checks can show a larger vsize than its weight alone gives. sendrawtransaction
    // leaves that part out when it computes its fee cap.
    push("vsize", GetVirtualTransactionSize(e.GetTxWeight(), e.GetSigOpCost(), ::nBytesPerSigOp));
    push("weight", e.GetTxWeight());
    push("time", e.GetEntryTime());
    push("height", uint64_t{e.GetHeight()});
    // These totals include the transaction itself, unlike the lists from the relatives commands.
    // One with a single parent and no children shows ancestorcount 2 and descendantcount 1, while
    // getmempoolancestors names one txid and getmempooldescendants none.
    push("descendantcount", e.GetCountWithDescendants());
    push("descendantsize", e.GetSizeWithDescendants());
    push("ancestorcount", e.GetCountWithAncestors());
    push("ancestorsize", e.GetSizeWithAncestors());
    push("wtxid", e.GetTx().GetWitnessHash().GetHex());

    UniValue fees(UniValue::VType::Object);
    fees.reserve(4);
    fees.pushKVEnd("base", ValueFromAmount(e.GetFee()));
    // The base fee is what the transaction pays; this one and the two totals below include deltas
    // set through prioritisetransaction, so they can differ from the base fee even for a
    // transaction without relatives.
    fees.pushKVEnd("modified", ValueFromAmount(e.GetModifiedFee()));
    fees.pushKVEnd("ancestor", ValueFromAmount(e.GetModFeesWithAncestors()));
    fees.pushKVEnd("descendant", ValueFromAmount(e.GetModFeesWithDescendants()));
    push("fees", std::move(fees));

    const CTransaction& tx{e.GetTx()};
    // A set, because several inputs may spend outputs of one parent. With inputs A:0, A:1 and B:0,
    // where A is in the pool and B is confirmed, depends holds A once and leaves B out. Using
    // strings sorts the list by hex text.
    std::set<std::string> parents;
    for (const CTxIn& txin : tx.vin) {
        if (pool.exists(GenTxid::Txid(txin.prevout.hash.ToUint256()))) parents.insert(txin.prevout.hash.GetHex());
    }
    UniValue depends(UniValue::VType::Array);
    depends.reserve(parents.size());
    for (const std::string& parent : parents) depends.push_back(parent);
    push("depends", std::move(depends));

    UniValue spent(UniValue::VType::Array);
    spent.reserve(e.GetMemPoolChildrenConst().size());
    // Children come from the links the pool keeps for this entry, so there is no need to search
    // other transactions. These are direct spenders; deeper descendants are counted in
    // descendantcount but not listed.
    for (const CTxMemPoolEntry& child : e.GetMemPoolChildrenConst()) spent.push_back(child.GetTx().GetHash().GetHex());
    push("spentby", std::move(spent));

    bool replaceable{false};
    // The state depends on unconfirmed ancestors as well as the transaction's own inputs, which is
    // why the pool is passed. UNDETERMINED means the pool does not hold the transaction, so the
    // precondition was broken; throwing here ends a whole verbose listing, not just this entry.
    switch (IsRBFOptIn(tx, pool)) {
    case ReplaceabilityState::UNDETERMINED:
        throw JSONRPCError(RPC_ERR_MISC, "Transaction is not in mempool");
    case ReplaceabilityState::REPLACEABLE:
        replaceable = true;
        break;
    case ReplaceabilityState::FINAL:
        break;
    }
    push("vip125-replaceable", replaceable);
    push("unbroadcast", pool.IsUnbroadcastTx(tx.GetHash().ToUint256()));
}

// Returns one of three shapes: an object of entries keyed by txid, a bare array of txids, or an
// object with that array and a sequence number. It takes pool.cs itself, so callers need not hold
// it.
UniValue MempoolToJSON(const CTxMemPool& pool, bool verbose, bool include_mempool_sequence)
{
    // Checked before the lock, so a request that cannot be served costs nothing. An omitted flag
    // arrives here as false.
    if (verbose && include_mempool_sequence) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Verbose results cannot contain mempool sequence values.");
    }
    // Held until the return, so the txids and the sequence number read at the end describe the
    // same moment. Released in between, a transaction could arrive that the number covers but the
    // list does not.
    PoolLock lock{pool.cs};
    if (verbose) {
        UniValue o(UniValue::VType::Object);
        for (const CTxMemPoolEntry& e : pool.entryAll()) {
            UniValue info(UniValue::VType::Object);
            MempoolEntryToJSON(pool, info, e);
            // Txids are unique in the pool, so appending without a key search is correct; with a
            // search per insert, the cost of a verbose listing would grow with the square of the
            // pool size.
            o.pushKVEnd(e.GetTx().GetHash().GetHex(), std::move(info));
        }
        return o;
    }
    UniValue a(UniValue::VType::Array);
    for (const CTxMemPoolEntry& e : pool.entryAll()) a.push_back(e.GetTx().GetHash().GetHex());
    if (!include_mempool_sequence) return a;
    UniValue o(UniValue::VType::Object);
    o.pushKV("txids", std::move(a));
    o.pushKV("mempool_sequence", pool.GetSequence());
    return o;
}

// Collects pool totals and configured limits into one object. Fee rates are reported as amounts
// per 1000 virtual bytes, through GetFeePerK and ValueFromAmount.
UniValue MempoolInfoToJSON(const CTxMemPool& pool)
{
    // Held across all the reads so that size, bytes, usage and total_fee belong together; a
    // transaction added midway could otherwise show in one and not in another. The mutex is
    // recursive, so pool methods that lock it again do not deadlock.
    PoolLock lock{pool.cs};
    UniValue ret(UniValue::VType::Object);
    ret.pushKV("loaded", pool.GetLoadTried());
    ret.pushKV("size", uint64_t{pool.size()});
    ret.pushKV("bytes", pool.GetTotalTxSize());
    ret.pushKV("usage", uint64_t{pool.DynamicMemoryUsage()});
    ret.pushKV("total_fee", ValueFromAmount(pool.GetTotalFee()));
    ret.pushKV("maxmempool", pool.m_opts.max_size_bytes);
    // The pool's own minimum can lie below the relay minimum, for instance at zero when there is
    // no pressure on space, but a transaction must meet both. With a pool minimum of 0.00003 and a
    // relay minimum of 0.00001, this reports 0.00003; with a pool minimum of 0, it reports
    // 0.00001.
    ret.pushKV("mempoolminfee", ValueFromAmount(std::max(pool.GetMinFee(), pool.m_opts.min_relay_feerate).GetFeePerK()));
    ret.pushKV("minrelaytxfee", ValueFromAmount(pool.m_opts.min_relay_feerate.GetFeePerK()));
    ret.pushKV("incrementalrelayfee", ValueFromAmount(pool.m_opts.incremental_relay_feerate.GetFeePerK()));
    ret.pushKV("unbroadcastcount", uint64_t{pool.GetUnbroadcastTxs().size()});
    ret.pushKV("fullrbf", pool.m_opts.full_rbf);
    return ret;
}

// Makes the commands above reachable by name; a new command function in the unnamed namespace
// needs a row here or nothing can call it. The first string is the category it is grouped under.
void RegisterMempoolRPCCommands(CRPCTable& t)
{
    // Static because the table is given addresses of these elements, which must stay valid after
    // this function returns. On the stack they would dangle as soon as registration ended.
    static const CRPCCommand commands[]{
        {"rawtransactions", &sendrawtransaction},
        {"rawtransactions", &testmempoolaccept},
        {"blockchain", &getmempoolancestors},
        {"blockchain", &getmempooldescendants},
        {"blockchain", &getmempoolentry},
        {"blockchain", &gettxspendingprevout},
        {"blockchain", &getmempoolinfo},
        {"blockchain", &getrawmempool},
        {"blockchain", &importmempool},
        {"blockchain", &savemempool},
        {"rawtransactions", &submitpackage},
    };
    // The loop variable is a reference, so &c is the address of the array element. Taking it by
    // value would register the address of a temporary copy.
    for (const CRPCCommand& c : commands) t.appendCommand(c.name, &c);
}
