#ifndef VORLENT_WALLET_RPC_ENCRYPT_H
#define VORLENT_WALLET_RPC_ENCRYPT_H

#include <rpc/util.h>

#include <cstdint>
#include <memory>

namespace wallet {
class CWallet;

RPCHelpMan encryptwallet();
RPCHelpMan walletpassphrase();
RPCHelpMan walletpassphrasechange();
RPCHelpMan walletlock();

/** The relock job of an unlock that lasts until relock_time: run on the RPC timer's thread.
 *  It only tries the relock mutex and the wallet lock; while either is taken it schedules
 *  itself again a second later, so that the timer's thread never waits for a rescan. */
void RunRelockJob(const std::weak_ptr<CWallet>& weak_wallet, int64_t relock_time, bool displaced_maybe);
} // namespace wallet

#endif // VORLENT_WALLET_RPC_ENCRYPT_H
