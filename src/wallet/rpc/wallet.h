#ifndef VORLENT_WALLET_RPC_WALLET_H
#define VORLENT_WALLET_RPC_WALLET_H

#include <span.h>

class CRPCCommand;

namespace wallet {
/** Every wallet command, in registration order; built on the first call, never changed. The
 *  wallet loader registers each entry with the node's RPC table. */
Span<const CRPCCommand> GetWalletRPCCommands();
} // namespace wallet

#endif // VORLENT_WALLET_RPC_WALLET_H
