#include <node/wallet_init_interface.h>

#include <common/args.h>
#include <logging.h>

namespace {
/** A build without wallet support: no "/wallet/" path and nothing to construct. The wallet's
 *  options stay accepted, so that a configuration written for a wallet build still starts. */
class NoWalletInit final : public WalletInitInterface
{
public:
    bool HasWalletSupport() const override { return false; }
    void AddWalletOptions(ArgsManager& argsman) const override
    {
        argsman.AddHiddenArgs({
            "-addresstype", "-avoidpartialspends", "-changetype", "-consolidatefeerate=<amt>", "-disablewallet",
            "-discardfee=<amt>", "-fallbackfee=<amt>", "-keypool=<n>", "-maxapsfee=<n>", "-mintxfee=<amt>",
            "-paytxfee=<amt>", "-signer=<cmd>", "-spendzeroconfchange", "-txconfirmtarget=<n>", "-wallet=<path>",
            "-walletbroadcast", "-walletdir=<dir>", "-walletnotify=<cmd>", "-walletrbf", "-maxtxfee=<amt>",
            "-dblogsize=<n>", "-flushwallet", "-privdb", "-swapbdbendian", "-unsafesqlitesync",
            "-walletrejectlongchains", "-walletcrosschain",
        });
    }
    bool ParameterInteraction() const override { return true; }
    void Construct(node::NodeContext&) const override { LogMessage(VLLog::Level::Info, "Wallet disabled!\n"); }
};

const NoWalletInit g_no_wallet_init;
} // namespace

const WalletInitInterface& g_wallet_init_interface = g_no_wallet_init;
