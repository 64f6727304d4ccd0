/*
 * Turns a request's type-erased context, or a node context already in hand, into a reference to
 * one node component, or throws a JSON-RPC error when it is absent. A form that takes the std::any
 * gets the node context from EnsureAnyNodeContext and passes it to the form that takes a
 * NodeContext, so both fail with the same code and message. InterruptionPoint differs: it answers
 * a missing node with an empty function.
 */
#include <rpc/server_util.h>

#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/request.h>

#include <functional>
#include <string>

namespace {
/** The pointed-at component, or the error of its absence. */
template <typename T>
T& Ensure(T* component, int code, const char* message)
{
    // The throw leaves the calling command at once, so callers use the reference without a test of
    // their own.
    if (!component) throw JSONRPCError(code, message);
    return *component;
}
} // namespace

node::NodeContext& EnsureAnyNodeContext(const std::any& context)
{
    // The pointer form of any_cast gives null for an empty or differently typed context instead of
    // throwing. What it finds is a pointer to the stored pointer, so both levels need a null test.
    node::NodeContext* const* node = std::any_cast<node::NodeContext*>(&context);
    return Ensure(node ? *node : nullptr, RPC_ERR_INTERNAL, "Node context not found");
}

std::function<void()> InterruptionPoint(const std::any& context)
{
    node::NodeContext* const* node{std::any_cast<node::NodeContext*>(&context)};
    // Returned by value, so the caller holds its own copy and must test it before a call, since
    // calling an empty std::function throws.
    return node && *node ? (*node)->rpc_interruption_point : std::function<void()>{};
}

CTxMemPool& EnsureMemPool(const node::NodeContext& node)
{
    return Ensure(node.mempool.get(), RPC_ERR_MEMPOOL_DISABLED, "Mempool disabled or instance not found");
}

CTxMemPool& EnsureAnyMemPool(const std::any& context) { return EnsureMemPool(EnsureAnyNodeContext(context)); }

BanMan& EnsureBanman(const node::NodeContext& node)
{
    return Ensure(node.banman.get(), RPC_ERR_DATABASE, "Error: Ban database not loaded");
}

BanMan& EnsureAnyBanman(const std::any& context) { return EnsureBanman(EnsureAnyNodeContext(context)); }

ArgsManager& EnsureArgsman(const node::NodeContext& node)
{
    return Ensure(node.args, RPC_ERR_INTERNAL, "Node args not found");
}

ArgsManager& EnsureAnyArgsman(const std::any& context) { return EnsureArgsman(EnsureAnyNodeContext(context)); }

ChainstateManager& EnsureChainman(const node::NodeContext& node)
{
    return Ensure(node.chainman.get(), RPC_ERR_INTERNAL, "Node chainman not found");
}

ChainstateManager& EnsureAnyChainman(const std::any& context) { return EnsureChainman(EnsureAnyNodeContext(context)); }

CBlockPolicyEstimator& EnsureFeeEstimator(const node::NodeContext& node)
{
    return Ensure(node.fee_estimator.get(), RPC_ERR_INTERNAL, "Fee estimation disabled");
}

CBlockPolicyEstimator& EnsureAnyFeeEstimator(const std::any& context)
{
    return EnsureFeeEstimator(EnsureAnyNodeContext(context));
}

CConnman& EnsureConnman(const node::NodeContext& node)
{
    return Ensure(node.connman.get(), RPC_ERR_P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled");
}

interfaces::Mining& EnsureMining(const node::NodeContext& node)
{
    return Ensure(node.mining.get(), RPC_ERR_INTERNAL, "Node miner not found");
}

PeerManager& EnsurePeerman(const node::NodeContext& node)
{
    return Ensure(node.peerman.get(), RPC_ERR_P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled");
}

AddrMan& EnsureAddrman(const node::NodeContext& node)
{
    return Ensure(node.addrman.get(), RPC_ERR_P2P_DISABLED, "Error: Address manager functionality missing or disabled");
}

AddrMan& EnsureAnyAddrman(const std::any& context) { return EnsureAddrman(EnsureAnyNodeContext(context)); }
