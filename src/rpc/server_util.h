#ifndef VORLENT_RPC_SERVER_UTIL_H
#define VORLENT_RPC_SERVER_UTIL_H

#include <any>
#include <functional>

class AddrMan;
class ArgsManager;
class BanMan;
class CBlockPolicyEstimator;
class CConnman;
class CTxMemPool;
class ChainstateManager;
class PeerManager;
namespace interfaces {
class Mining;
} // namespace interfaces
namespace node {
struct NodeContext;
} // namespace node

/**
 * The node's components as a command body reaches them. Each returns a reference into the
 * node context, valid while the context keeps that component, or throws the JSON-RPC error a
 * client gets when the component is missing. They take no lock and change nothing.
 */

/** The node context of a request: only a non-null `node::NodeContext*` counts. */
node::NodeContext& EnsureAnyNodeContext(const std::any& context);
/** The node's RPC interruption point, or none for a request without a node (a command that
 *  needs no node still runs there). A long walk calls it at each step: a shutdown ends it. */
std::function<void()> InterruptionPoint(const std::any& context);
CTxMemPool& EnsureMemPool(const node::NodeContext& node);
CTxMemPool& EnsureAnyMemPool(const std::any& context);
BanMan& EnsureBanman(const node::NodeContext& node);
BanMan& EnsureAnyBanman(const std::any& context);
ArgsManager& EnsureArgsman(const node::NodeContext& node);
ArgsManager& EnsureAnyArgsman(const std::any& context);
ChainstateManager& EnsureChainman(const node::NodeContext& node);
ChainstateManager& EnsureAnyChainman(const std::any& context);
CBlockPolicyEstimator& EnsureFeeEstimator(const node::NodeContext& node);
CBlockPolicyEstimator& EnsureAnyFeeEstimator(const std::any& context);
CConnman& EnsureConnman(const node::NodeContext& node);
interfaces::Mining& EnsureMining(const node::NodeContext& node);
PeerManager& EnsurePeerman(const node::NodeContext& node);
AddrMan& EnsureAddrman(const node::NodeContext& node);
AddrMan& EnsureAnyAddrman(const std::any& context);

#endif // VORLENT_RPC_SERVER_UTIL_H
