// STAND-IN until the wallet interface object is built: until then the load callbacks receive
// a null interfaces::Wallet. This file goes when the real MakeWallet lands.
#include <interfaces/wallet.h>

namespace interfaces {
std::unique_ptr<Wallet> MakeWallet(wallet::WalletContext&, const std::shared_ptr<wallet::CWallet>&)
{
    return nullptr;
}
} // namespace interfaces
