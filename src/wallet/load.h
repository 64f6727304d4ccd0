#ifndef VORLENT_WALLET_LOAD_H
#define VORLENT_WALLET_LOAD_H

// The wallets of the node's start-up and shutdown: what the wallet loader's chain-client calls
// run on its context, on the node's start-up and shutdown thread.

namespace wallet {
struct WalletContext;

/** Settles -walletdir and opens every listed wallet once with full verification; reports
 *  through the chain's init messages. False stops start-up. */
bool VerifyWallets(WalletContext& context);
/** Loads every listed wallet that exists; false at the first one that cannot be built. */
bool LoadWallets(WalletContext& context);
/** The wallets' pool work, then the periodic database flush (unless -flushwallet=0) and resend. */
void StartWallets(WalletContext& context);
void FlushWallets(WalletContext& context);
void StopWallets(WalletContext& context);
/** Removes the wallets last-loaded first, each deleted before the next goes. */
void UnloadWallets(WalletContext& context);
} // namespace wallet

#endif // VORLENT_WALLET_LOAD_H
