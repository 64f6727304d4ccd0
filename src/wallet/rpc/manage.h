#ifndef VORLENT_WALLET_RPC_MANAGE_H
#define VORLENT_WALLET_RPC_MANAGE_H

class CKey;
class RPCHelpMan;
class SigningProvider;

namespace wallet {
/** Whether the provider knows the key, in its own or the opposite compression form. */
bool HaveKey(const SigningProvider& provider, const CKey& key);

RPCHelpMan createwalletdescriptor();
RPCHelpMan gethdkeys();
RPCHelpMan migratewallet();
RPCHelpMan sethdseed();
RPCHelpMan setwalletflag();
RPCHelpMan simulaterawtransaction();
RPCHelpMan upgradewallet();
} // namespace wallet

#endif // VORLENT_WALLET_RPC_MANAGE_H
