#ifndef VORLENT_WALLET_INTERFACE_RECORDS_H
#define VORLENT_WALLET_INTERFACE_RECORDS_H

// The plain records of interfaces::Wallet built from the wallet's own objects. They copy what
// they need (sharing only the immutable transaction), so they outlive the lock and the change.

#include <interfaces/wallet.h>
#include <wallet/wallet.h>

namespace wallet {
struct COutput;

//! Takes the wallet lock itself (callers usually hold it already). Fills the record's amount caches.
interfaces::WalletTx BuildWalletTx(CWallet& wallet, const CWalletTx& wtx);
interfaces::WalletTxStatus BuildWalletTxStatus(const CWallet& wallet, const CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
//! Output n of the transaction at the given depth; the missing-coin record for an n past its outputs.
interfaces::WalletCoin BuildWalletCoin(const CWallet& wallet, const CWalletTx& wtx, unsigned int n, int depth)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
interfaces::WalletCoin BuildWalletCoin(const CWallet& wallet, const COutput& output) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
} // namespace wallet

#endif // VORLENT_WALLET_INTERFACE_RECORDS_H
