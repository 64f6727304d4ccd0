#ifndef VORLENT_WALLET_RPC_TRANSACTIONS_H
#define VORLENT_WALLET_RPC_TRANSACTIONS_H

// A wallet transaction as the transaction commands show it: its description keys and its
// listing entries (one per sent or received output). The sending and key commands reuse them.

#include <addresstype.h>
#include <rpc/util.h>
#include <threadsafety.h>
#include <univalue/univalue.h>
#include <wallet/rpc/util.h>
#include <wallet/types.h>
#include <wallet/wallet.h>

#include <optional>
#include <string>
#include <vector>

class CScript;

namespace wallet {
class CWalletTx;

/** Adds the description keys of the transaction (confirmations to its stored notes) to
 *  `entry`. Throws NonFatalCheckError when the chain does not know the confirming block. */
void WalletTxToJSON(const CWallet& wallet, const CWalletTx& wtx, UniValue& entry) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/** Adds "address" when the destination has an address text. */
void PushAddressIfValid(UniValue& entry, const CTxDestination& dest);

/** Appends the listing entries of one transaction: its send entries (none with a label
 *  filter), then, at `min_depth` or deeper, its received entries; in long form each entry
 *  also carries the description keys. */
void ListTxEntries(const CWallet& wallet, const CWalletTx& wtx, int min_depth, bool long_form, UniValue& ret, const isminefilter& filter,
                   const std::optional<std::string>& filter_label, bool include_change, ParentDescriptors& parents) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/** The result documentation of the description keys, for the commands that return them. */
std::vector<RPCResult> TransactionDescriptionResults();

RPCHelpMan listtransactions();
RPCHelpMan gettransaction();
RPCHelpMan abandontransaction();
RPCHelpMan listsinceblock();
RPCHelpMan listreceivedbyaddress();
RPCHelpMan listreceivedbylabel();
} // namespace wallet

#endif // VORLENT_WALLET_RPC_TRANSACTIONS_H
