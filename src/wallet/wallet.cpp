#include <wallet/wallet.h>

#include <wallet/context.h>

namespace wallet {
std::vector<std::shared_ptr<CWallet>> GetWallets(WalletContext& context)
{
    std::lock_guard<Mutex> lock(context.wallets_mutex);
    return context.wallets;
}
} // namespace wallet
