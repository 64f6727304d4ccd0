#ifndef VORLENT_WALLET_RPC_RESCAN_H
#define VORLENT_WALLET_RPC_RESCAN_H

#include <rpc/util.h>

namespace wallet {
RPCHelpMan rescanblockchain();
RPCHelpMan abortrescan();
} // namespace wallet

#endif // VORLENT_WALLET_RPC_RESCAN_H
