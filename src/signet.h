#ifndef VORLENT_SIGNET_H
#define VORLENT_SIGNET_H

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <optional>

namespace Consensus {
struct Params;
}

/**
 * True when block is its chain's genesis block or its solution (a script signature and
 * witness after the signet header in the witness commitment) satisfies the challenge in
 * params. Failures are reported as false with a debug line in the validation category.
 */
bool CheckSignetBlockSolution(const CBlock& block, const Consensus::Params& params);

/**
 * The pair of virtual transactions that express a block's signature: m_to_spend pays to the
 * challenge and commits to the block's version, previous hash, modified merkle root (the
 * coinbase taken without its solution) and time; m_to_sign spends it with the block's
 * solution.
 */
class SignetTxs
{
    SignetTxs(const CTransaction& to_spend, const CTransaction& to_sign) : m_to_spend{to_spend}, m_to_sign{to_sign} {}

public:
    /** Nothing when the block has no transactions or no witness commitment, or its solution
     *  does not parse exactly. */
    static std::optional<SignetTxs> Create(const CBlock& block, const CScript& challenge);

    const CTransaction m_to_spend;
    const CTransaction m_to_sign;
};

#endif // VORLENT_SIGNET_H
