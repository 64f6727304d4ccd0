#ifndef VORLENT_WALLET_RPC_RESCAN_H
#define VORLENT_WALLET_RPC_RESCAN_H

#include <rpc/util.h>

namespace wallet {
RPCHelpMan rescanblockchain();
RPCHelpMan abortrescan();
/** rescanblockchain's result: "stop_height" is a number, or null when no block was scanned. */
RPCResult RescanBlockchainResult();
} // namespace wallet

#endif // VORLENT_WALLET_RPC_RESCAN_H
