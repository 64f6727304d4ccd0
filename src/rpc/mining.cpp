#include <rpc/mining.h>

#include <consensus/amount.h>
#include <kernel/cs_main.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <sync.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue/univalue.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

using node::NodeContext;

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;

// --- Prioritisation -------------------------------------------------------------------------

RPCHelpMan prioritisetransaction()
{
    return RPCHelpMan{"prioritisetransaction", "Accepts the transaction into mined blocks at a higher (or lower) priority\n",
        {
            {"txid", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id."},
            {"dummy", Type::NUM, RPCArg::Optional::OMITTABLE,
             "API-Compatibility for previous API. Must be zero or null.\n"
             "                  DEPRECATED. For forward compatibility use named arguments and omit this parameter."},
            {"fee_delta", Type::NUM, RPCArg::Optional::REQUIRED,
             "The fee value (in kelmaris) to add (or subtract, if negative).\n"
             "                  Note, that this value is not a fee rate. It is a value to modify absolute fee of the TX.\n"
             "                  The fee is not actually paid, only the algorithm for selecting transactions into a block\n"
             "                  considers the transaction as it would have paid a higher (or lower) fee."},
        },
        RPCResult{RType::BOOL, "", "Returns true"},
        RPCExamples{HelpExampleCli("prioritisetransaction", "\"txid\" 0.0 10000") + HelpExampleRpc("prioritisetransaction", "\"txid\", 0.0, 10000")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            std::lock_guard<RecursiveMutex> lock{::cs_main};
            const uint256 txid{ParseHashV(request.params[0], "txid")};
            const std::optional<double> dummy{self.ArgValue<std::optional<double>>(1)};
            const CAmount fee_delta{request.params[2].getInt<int64_t>()};
            if (dummy && *dummy != 0) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Priority is no longer supported, dummy argument to prioritisetransaction must be 0.");
            }
            EnsureAnyMemPool(request.context).PrioritiseTransaction(txid, fee_delta);
            return true;
        }};
}

RPCHelpMan getprioritisedtransactions()
{
    return RPCHelpMan{"getprioritisedtransactions",
        "Returns a map of all user-created (see prioritisetransaction) fee deltas by txid, and whether the tx is present in mempool.", {},
        RPCResult{RType::OBJ_ANY_KEYS, "", "prioritisation keyed by txid",
            {
                {RType::OBJ, "<transactionid>", "",
                    {
                        {RType::NUM, "fee_delta", "transaction fee delta in kelmaris"},
                        {RType::BOOL, "in_mempool", "whether this transaction is currently in mempool"},
                        {RType::NUM, "modified_fee", /*optional=*/true, "modified fee in kelmaris. Only returned if in_mempool=true"},
                    }},
            }},
        RPCExamples{HelpExampleCli("getprioritisedtransactions", "") + HelpExampleRpc("getprioritisedtransactions", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const NodeContext& node = EnsureAnyNodeContext(request.context);
            const CTxMemPool& pool = EnsureMemPool(node);
            UniValue rpc_result(UniValue::VType::Object);
            for (const CTxMemPool::delta_info& delta : pool.GetPrioritisedTransactions()) {
                UniValue result(UniValue::VType::Object);
                result.pushKV("fee_delta", delta.delta);
                result.pushKV("in_mempool", delta.in_mempool);
                if (delta.in_mempool) result.pushKV("modified_fee", *delta.modified_fee);
                rpc_result.pushKV(delta.txid.GetHex(), std::move(result));
            }
            return rpc_result;
        }};
}

} // namespace

void RegisterMiningRPCCommands(CRPCTable& t)
{
    static const CRPCCommand commands[]{
        {"mining", &prioritisetransaction},
        {"mining", &getprioritisedtransactions},
    };
    for (const CRPCCommand& c : commands) t.appendCommand(c.name, &c);
}
