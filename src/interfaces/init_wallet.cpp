// The default of the init object's wallet-loader slot, where the loader's type is complete.
#include <interfaces/init.h>

#include <interfaces/wallet.h>

namespace interfaces {
std::unique_ptr<WalletLoader> Init::makeWalletLoader(Chain&) { return nullptr; }
} // namespace interfaces
