#include <test/net/scripted_lookup.h>
#include <test/rpc/wallet_support.h>

#include <node/wallet_init_interface.h>

#include <gtest/gtest.h>

namespace {
/** The wallet hook of this binary: no wallet unless a test switches support on. */
class SwitchableWalletInit final : public WalletInitInterface
{
public:
    bool HasWalletSupport() const override { return rpc_test::g_wallet_support.load(); }
    void AddWalletOptions(ArgsManager&) const override {}
    bool ParameterInteraction() const override { return true; }
    void Construct(node::NodeContext&) const override {}
};

const SwitchableWalletInit g_switchable_wallet_init;
} // namespace

const WalletInitInterface& g_wallet_init_interface = g_switchable_wallet_init;

int main(int argc, char** argv)
{
    // Before any test: no name of a test may reach the system resolver.
    net_test::InstallScriptedLookup();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
