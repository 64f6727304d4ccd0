#ifndef VORLENT_WALLET_RPC_IMPORT_H
#define VORLENT_WALLET_RPC_IMPORT_H

// Importing keys, public keys, addresses and scripts into a legacy wallet one at a time or in
// batches, and the rescan that follows them; funds proven by a merkle proof.
// Threads: the command bodies run on an RPC worker thread; the helpers hold no lock of their own
// unless they say so.

#include <cstdint>

class RPCHelpMan;

namespace wallet {
class CWallet;
class WalletRescanReserver;

/** Rescans from start_time (less the timestamp window) under the held reservation: -1 when the
 *  user aborted, -4 when the scan stopped short of the tip. The caller holds no wallet lock;
 *  what was imported before stays whatever this reports. */
RPCHelpMan importaddress();
RPCHelpMan importprivkey();
RPCHelpMan importprunedfunds();
RPCHelpMan importpubkey();
RPCHelpMan removeprunedfunds();

void RescanAfterImport(CWallet& wallet, const WalletRescanReserver& reserver, int64_t start_time, bool update);
} // namespace wallet

#endif // VORLENT_WALLET_RPC_IMPORT_H
