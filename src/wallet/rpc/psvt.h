#ifndef VORLENT_WALLET_RPC_PSVT_H
#define VORLENT_WALLET_RPC_PSVT_H

// The commands that pass transactions between wallets as PSVTs, and what send and sendall
// share: the fee arguments moved into the options object, the old camel-case keys refused, the
// input weights handed to funding, and the signing end that commits or hands the transaction
// back. Fee bumping (bumpfee, psvtbumpfee) documents its outputs with OutputsArgumentDoc.
//
// Threads: any RPC thread; nothing here keeps state. Failures throw JSON error objects
// (JSONRPCError); UniValue accessors on the wrong JSON type throw their own error.
// A call that locked coins and then fails unlocks exactly those coins before the error leaves.

#include <primitives/transaction.h>
#include <rpc/util.h>
#include <univalue/univalue.h>

#include <memory>
#include <set>
#include <vector>

namespace wallet {
class CWallet;

/** The two entries of an outputs list: an address-amount object and a "data" object. */
std::vector<RPCArg> OutputsArgumentDoc();

/** Moves the positional conf_target, estimate_mode and fee_rate into options (a key counts
 *  as present whatever its value); either place, not both (-8); a target needs a mode (-8). */
void MoveFeeArgumentsIntoOptions(const UniValue& conf_target, const UniValue& estimate_mode, const UniValue& fee_rate, UniValue& options);

/** Refuses (-8) the first present of the six old camel-case option keys. */
void RejectCamelCaseOptions(const UniValue& options);

/** Refuses (-8) "input_weights" in options; then, when inputs has elements, adds it holding a
 *  copy of every input object that carries a "weight". */
void CopyInputWeightsToOptions(const UniValue& inputs, UniValue& options);

/**
 * Fills the transaction as a PSVT from the wallet, signs and finalises it; commits it when it
 * is complete, "add_to_wallet" is not false and "psvt" is not true, else hands back its PSVT
 * (and hex when complete). The result holds, in order, psvt, txid, hex and complete as those
 * rules give. Call without the wallet lock or with it; the wallet's calls take it themselves.
 */
UniValue SignAndCommitOrReturn(std::shared_ptr<CWallet> wallet, const UniValue& options, const CMutableTransaction& tx);

/**
 * The coins a call locks: those locked after it started, among the outpoints handed to
 * `Adopt`, are unlocked again when the guard goes without `Keep` (the call failed). Coins
 * locked before the call stay locked. Takes the wallet lock itself.
 */
class CallCoinLocks
{
public:
    explicit CallCoinLocks(CWallet& wallet);
    ~CallCoinLocks();
    CallCoinLocks(const CallCoinLocks&) = delete;
    CallCoinLocks& operator=(const CallCoinLocks&) = delete;

    /** Of the inputs of tx, those locked now and not at the start become the call's. */
    void Adopt(const CMutableTransaction& tx);
    /** The call succeeded: its locks stay. */
    void Keep() { m_locked_here.clear(); }

private:
    CWallet& m_wallet;
    std::set<COutPoint> m_locked_before;
    std::vector<COutPoint> m_locked_here;
};

RPCHelpMan walletprocesspsvt();
RPCHelpMan walletcreatefundedpsvt();
RPCHelpMan send();
RPCHelpMan sendall();
} // namespace wallet

#endif // VORLENT_WALLET_RPC_PSVT_H
