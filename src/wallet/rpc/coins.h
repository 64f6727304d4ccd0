/*
 * Declares argument-free factories for wallet coin and balance commands; calling one returns an
 * RPCHelpMan by value, not the command's result.
 */
#ifndef VORLENT_WALLET_RPC_COINS_H
#define VORLENT_WALLET_RPC_COINS_H

#include <rpc/util.h>

namespace wallet {
RPCHelpMan getbalance();
RPCHelpMan getunconfirmedbalance();
RPCHelpMan getbalances();
RPCHelpMan getreceivedbyaddress();
RPCHelpMan getreceivedbylabel();
RPCHelpMan listunspent();
RPCHelpMan lockunspent();
RPCHelpMan listlockunspent();
} // namespace wallet

#endif // VORLENT_WALLET_RPC_COINS_H
