#ifndef VORLENT_WALLET_RPC_COINS_H
#define VORLENT_WALLET_RPC_COINS_H

#include <rpc/util.h>

namespace wallet {
RPCHelpMan getbalance();
RPCHelpMan getunconfirmedbalance();
RPCHelpMan getbalances();
RPCHelpMan getreceivedbyaddress();
RPCHelpMan getreceivedbylabel();
} // namespace wallet

#endif // VORLENT_WALLET_RPC_COINS_H
