#ifndef VORLENT_WALLET_RPC_BUMP_H
#define VORLENT_WALLET_RPC_BUMP_H

// Replacing a wallet transaction by one paying a higher fee rate: bumpfee signs, commits and
// broadcasts the replacement; psvtbumpfee hands it back unsigned and changes nothing.

#include <rpc/util.h>
#include <wallet/feebumper.h>

#include <string>

namespace wallet {
/** The RPC error code of a fee bumper's result: -5, -8, -4, and -1 for every other failure;
 *  0 for success. */
int BumpResultCode(feebumper::Result result);

/** One builder for both commands; the PSVT form exactly for the name "psvtbumpfee". */
RPCHelpMan bumpfee_helper(std::string method_name);
RPCHelpMan bumpfee();
RPCHelpMan psvtbumpfee();
} // namespace wallet

#endif // VORLENT_WALLET_RPC_BUMP_H
