// The init object's defaults whose result types are complete only here.
#include <interfaces/init.h>

#include <interfaces/mining.h>
#include <interfaces/wallet.h>

namespace interfaces {
std::unique_ptr<Mining> Init::makeMining() { return nullptr; }
std::unique_ptr<WalletLoader> Init::makeWalletLoader(Chain&) { return nullptr; }
} // namespace interfaces
