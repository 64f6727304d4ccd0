/*
 * Declares two wallet commands that each work on one given address.
 */
#ifndef VORLENT_WALLET_RPC_SIGNMESSAGE_H
#define VORLENT_WALLET_RPC_SIGNMESSAGE_H

#include <rpc/util.h>

namespace wallet {
RPCHelpMan signmessage();
RPCHelpMan walletdisplayaddress();
} // namespace wallet

#endif // VORLENT_WALLET_RPC_SIGNMESSAGE_H
