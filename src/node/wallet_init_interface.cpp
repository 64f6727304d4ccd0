#include <node/wallet_init_interface.h>

namespace {
/** A build without wallet support: no "/wallet/" path, no options, nothing to construct. */
class NoWalletInit final : public WalletInitInterface
{
public:
    bool HasWalletSupport() const override { return false; }
    void AddWalletOptions(ArgsManager&) const override {}
    bool ParameterInteraction() const override { return true; }
    void Construct(node::NodeContext&) const override {}
};

const NoWalletInit g_no_wallet_init;
} // namespace

const WalletInitInterface& g_wallet_init_interface = g_no_wallet_init;
