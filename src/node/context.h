#ifndef VORLENT_NODE_CONTEXT_H
#define VORLENT_NODE_CONTEXT_H

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class AddrMan;
class ArgsManager;
class BanMan;
class BaseIndex;
class CBlockPolicyEstimator;
class CConnman;
class CScheduler;
class CTxMemPool;
class ChainstateManager;
class ECC_Context;
class NetGroupManager;
class PeerManager;
class ValidationSignals;
namespace interfaces {
class Chain;
class ChainClient;
class Init;
class Mining;
class WalletLoader;
} // namespace interfaces
namespace kernel {
struct Context;
} // namespace kernel
namespace util {
class SignalInterrupt;
} // namespace util

namespace node {
class KernelNotifications;
class Warnings;

/**
 * Every component of a running node, owned or pointed at in one place. The process's init
 * object owns it, start-up fills it and shutdown empties it; whatever is left goes in the
 * reverse order of the members, so the chainstate manager goes before the peer manager, the
 * fee estimator, the pool and the connection manager, and the scheduler before every chain
 * client.
 */
struct NodeContext {
    std::unique_ptr<kernel::Context> kernel;
    std::unique_ptr<ECC_Context> ecc_context;
    //! The init object that owns this context.
    interfaces::Init* init{nullptr};
    //! The process's one shutdown signal.
    util::SignalInterrupt* shutdown{nullptr};
    std::unique_ptr<AddrMan> addrman;
    std::unique_ptr<CConnman> connman;
    std::unique_ptr<CTxMemPool> mempool;
    std::unique_ptr<const NetGroupManager> netgroupman;
    std::unique_ptr<CBlockPolicyEstimator> fee_estimator;
    std::unique_ptr<PeerManager> peerman;
    std::unique_ptr<ChainstateManager> chainman;
    std::unique_ptr<BanMan> banman;
    ArgsManager* args{nullptr};
    //! The indexes belong to their own globals.
    std::vector<BaseIndex*> indexes;
    std::unique_ptr<interfaces::Chain> chain;
    //! Deleted last first.
    std::vector<std::unique_ptr<interfaces::ChainClient>> chain_clients;
    std::unique_ptr<interfaces::Mining> mining;
    //! One of the chain clients.
    interfaces::WalletLoader* wallet_loader{nullptr};
    std::unique_ptr<CScheduler> scheduler;
    //! Long RPC work calls it at each step.
    std::function<void()> rpc_interruption_point{[] {}};
    std::unique_ptr<KernelNotifications> notifications;
    std::unique_ptr<ValidationSignals> validation_signals;
    //! 0 until a fatal error makes it 1; the GUI reads it from another thread.
    std::atomic<int> exit_status{0};
    //! Made during base initialisation, before kernel.
    std::unique_ptr<Warnings> warnings;

    NodeContext();
    ~NodeContext();
    NodeContext(const NodeContext&) = delete;
    NodeContext& operator=(const NodeContext&) = delete;
};
} // namespace node

#endif // VORLENT_NODE_CONTEXT_H
