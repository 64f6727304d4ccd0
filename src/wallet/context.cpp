#include <wallet/context.h>

#include <wallet/wallet.h>

namespace wallet {
WalletContext::WalletContext() = default;
WalletContext::~WalletContext() = default;
} // namespace wallet
