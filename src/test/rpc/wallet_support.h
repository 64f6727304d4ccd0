#ifndef VORLENT_TEST_RPC_WALLET_SUPPORT_H
#define VORLENT_TEST_RPC_WALLET_SUPPORT_H

#include <atomic>

namespace rpc_test {
/** What this binary's wallet hook answers to HasWalletSupport; false unless a test sets it. */
inline std::atomic<bool> g_wallet_support{false};

/** Wallet support on for one scope. */
class WalletSupportScope
{
public:
    WalletSupportScope() { g_wallet_support = true; }
    ~WalletSupportScope() { g_wallet_support = false; }
    WalletSupportScope(const WalletSupportScope&) = delete;
    WalletSupportScope& operator=(const WalletSupportScope&) = delete;
};
} // namespace rpc_test

#endif // VORLENT_TEST_RPC_WALLET_SUPPORT_H
