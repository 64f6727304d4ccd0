/*
 * Declares the builders of the wallet's address and label commands; a call returns the command's
 * RPCHelpMan by value, so including code needs no handler details.
 */
#ifndef VORLENT_WALLET_RPC_ADDRESSES_H
#define VORLENT_WALLET_RPC_ADDRESSES_H

#include <rpc/util.h>

namespace wallet {
RPCHelpMan getnewaddress();
RPCHelpMan getrawchangeaddress();
RPCHelpMan keypoolrefill();
RPCHelpMan newkeypool();
RPCHelpMan getaddressesbylabel();
RPCHelpMan listlabels();
RPCHelpMan setlabel();
RPCHelpMan listaddressgroupings();
RPCHelpMan getaddressinfo();
RPCHelpMan addmultisigaddress();
} // namespace wallet

#endif // VORLENT_WALLET_RPC_ADDRESSES_H
