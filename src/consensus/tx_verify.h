#ifndef VORLENT_CONSENSUS_TX_VERIFY_H
#define VORLENT_CONSENSUS_TX_VERIFY_H

#include <cstdint>
#include <utility>
#include <vector>

class CBlockIndex;
class CTransaction;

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

#endif // VORLENT_CONSENSUS_TX_VERIFY_H
