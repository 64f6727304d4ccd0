#ifndef VORLENT_NODE_WALLET_INIT_INTERFACE_H
#define VORLENT_NODE_WALLET_INIT_INTERFACE_H

class ArgsManager;
namespace node {
struct NodeContext;
} // namespace node

/** The node's one hook into the wallet: start-up and the HTTP RPC server reach the wallet
 *  only through g_wallet_init_interface. */
class WalletInitInterface
{
public:
    /** Whether the build has wallet support (it decides whether "/wallet/" is served). */
    virtual bool HasWalletSupport() const = 0;
    /** Registers the wallet's options. */
    virtual void AddWalletOptions(ArgsManager& argsman) const = 0;
    /** Applies the wallet's option rules to gArgs; false fails the start-up. */
    virtual bool ParameterInteraction() const = 0;
    /** Creates the wallet loader in the node context unless the wallet is disabled. */
    virtual void Construct(node::NodeContext& node) const = 0;

    virtual ~WalletInitInterface() = default;
};

/** The process's wallet hook, bound during static initialisation and alive until exit. The
 *  definition that binds it to the no-wallet stand-in is alone in its source file, so that a
 *  binary defining its own binding (a build with the wallet, a test) takes that one instead. */
extern const WalletInitInterface& g_wallet_init_interface;

#endif // VORLENT_NODE_WALLET_INIT_INTERFACE_H
