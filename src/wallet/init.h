#ifndef VORLENT_WALLET_INIT_H
#define VORLENT_WALLET_INIT_H

#include <node/wallet_init_interface.h>

namespace wallet {
/** The node's hook into the wallet of a build with wallet support. */
class WalletInit : public WalletInitInterface
{
public:
    bool HasWalletSupport() const override { return true; }
    //! The one registration of the wallet's options.
    void AddWalletOptions(ArgsManager& argsman) const override;
    bool ParameterInteraction() const override;
    void Construct(node::NodeContext& node) const override;
};

/** The object a binary with the wallet binds g_wallet_init_interface to. */
extern const WalletInit g_wallet_init;
} // namespace wallet

#endif // VORLENT_WALLET_INIT_H
