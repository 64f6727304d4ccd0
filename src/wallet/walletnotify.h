#ifndef VORLENT_WALLET_WALLETNOTIFY_H
#define VORLENT_WALLET_WALLETNOTIFY_H

#include <string>

namespace wallet {
class CWalletTx;

/** The command with "%s" the txid, "%b" and "%h" the confirming block's hash and height (or
 *  "unconfirmed" and "-1"), and "%w" the wallet name quoted for the shell; replaced in that
 *  order, so that text from one step is literal to the earlier ones. */
std::string WalletNotifyCommandText(const std::string& command, const CWalletTx& wtx, const std::string& wallet_name);

/**
 * Runs `-walletnotify` commands through the system shell. Commands of every wallet go to one
 * process-wide queue, served in order by at most WALLETNOTIFY_MAX_WORKERS detached workers that
 * start when commands wait and end when the queue is empty; a scan that adds thousands of
 * transactions so never starts thousands of shells at once. Queuing never waits for a command.
 */
constexpr int WALLETNOTIFY_MAX_WORKERS{4};

void QueueWalletNotify(std::string command);

/** Blocks until the queue is empty and no worker runs a command (for callers that must see a
 *  command's effects, such as tests). */
void WaitForWalletNotifyIdle();
} // namespace wallet

#endif // VORLENT_WALLET_WALLETNOTIFY_H
