#ifndef VORLENT_CONSENSUS_TX_VERIFY_H
#define VORLENT_CONSENSUS_TX_VERIFY_H

#include <cstdint>
#include <utility>
#include <vector>

#include <consensus/amount.h>

class CBlockIndex;
class CCoinsViewCache;
class CTransaction;
class TxValidationState;

/** Whether the lock time allows the transaction in a block of this height and time. */
bool IsFinalTx(const CTransaction& tx, int nBlockHeight, int64_t nBlockTime);

/**
 * The (minimum height, minimum time) a block must exceed for the relative lock times of the
 * transaction; -1 means no constraint. prevHeights holds the heights of the spent coins, one
 * per input; disabled inputs have their entry set to 0.
 */
std::pair<int, int64_t> CalculateSequenceLocks(const CTransaction& tx, int flags, std::vector<int>& prevHeights, const CBlockIndex& block);

/** Whether block satisfies the pair; block must have a predecessor. */
bool EvaluateSequenceLocks(const CBlockIndex& block, std::pair<int, int64_t> lockPair);

bool SequenceLocks(const CTransaction& tx, int flags, std::vector<int>& prevHeights, const CBlockIndex& block);

/** Signature operations of all scripts, multisig counted as 20. */
unsigned int GetLegacySigOpCount(const CTransaction& tx);

/** Accurate signature operations of the redeem scripts of pay-to-script-hash inputs; 0 for a
 *  coinbase. Every input's coin must be in the view. */
unsigned int GetP2SHSigOpCount(const CTransaction& tx, const CCoinsViewCache& inputs);

/** The weighted signature-operation cost: legacy and P2SH counts scaled, witness counts not. */
int64_t GetTransactionSigOpCost(const CTransaction& tx, const CCoinsViewCache& inputs, uint32_t flags);

namespace Consensus {
/** Inputs exist and are mature, amounts are in range and cover the outputs; on success txfee
 *  gets the fee. The transaction must have passed CheckTransaction. */
[[nodiscard]] bool CheckTxInputs(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs, int nSpendHeight, CAmount& txfee);
} // namespace Consensus

#endif // VORLENT_CONSENSUS_TX_VERIFY_H
