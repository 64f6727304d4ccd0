/*
 * Judges a transaction against the block and the coins it is to be used with: absolute and
 * relative lock times, signature-operation cost, and input amounts. Relative locks take two steps,
 * first reducing all inputs to one height and time pair, then comparing that pair with the block.
 * The signature-operation functions assert that the coins they look up are unspent, while
 * CheckTxInputs reports absent coins as a normal failure, so it is the one to call when the inputs
 * are still in doubt.
 */
#include <consensus/tx_verify.h>

#include <chain.h>
#include <coins.h>
#include <consensus/validation.h>
#include <script/interpreter.h>
#include <script/verify_flags.h>
#include <tinyformat.h>
#include <util/moneystr.h>
#include <consensus/consensus.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <util/check.h>

#include <algorithm>

bool IsFinalTx(const CTransaction& tx, int nBlockHeight, int64_t nBlockTime)
{
    if (tx.nLockTime == 0) return true;
    // Values below LOCKTIME_THRESHOLD are compared with the height, others with the time. The
    // comparison is strict: a lock time of 100 passes at height 101, not at 100.
    if ((int64_t)tx.nLockTime < ((int64_t)tx.nLockTime < LOCKTIME_THRESHOLD ? (int64_t)nBlockHeight : nBlockTime)) return true;

    // A lock time in the future still passes when every input opted out of it.
    for (const auto& txin : tx.vin) {
        if (!(txin.nSequence == CTxIn::SEQUENCE_FINAL)) return false;
    }
    return true;
}

std::pair<int, int64_t> CalculateSequenceLocks(const CTransaction& tx, int flags, std::vector<int>& prevHeights, const CBlockIndex& block)
{
    Assert(prevHeights.size() == tx.vin.size());

    // -1 in either entry: no constraint. The pair holds the last height and time that may
    // not yet include the transaction, so a block must be above both.
    int nMinHeight = -1;
    int64_t nMinTime = -1;

    // Without the flag or below version 2, the result is (-1, -1) and prevHeights is left as it
    // came.
    const bool enforce = tx.version >= 2 && flags & LOCKTIME_FLAG_VERIFY_SEQUENCE;
    if (!enforce) return std::make_pair(nMinHeight, nMinTime);

    for (size_t txinIndex = 0; txinIndex < tx.vin.size(); txinIndex++) {
        const CTxIn& txin = tx.vin[txinIndex];

        if (txin.nSequence & CTxIn::SEQUENCE_DISABLE_FLAG) {
            // The coin's height no longer constrains.
            prevHeights[txinIndex] = 0;
            continue;
        }

        int nCoinHeight = prevHeights[txinIndex];

        if (txin.nSequence & CTxIn::SEQUENCE_TYPE_FLAG) {
            // The clock starts at the median time past of the block before the one holding the
            // coin; max() keeps a coin at height 0 from asking for height -1.
            const int64_t nCoinTime{Assert(block.GetAncestor(std::max(nCoinHeight - 1, 0)))->GetMedianTimePast()};
            nMinTime = std::max(nMinTime, nCoinTime + (int64_t)((txin.nSequence & CTxIn::SEQUENCE_VALUE_MASK) << CTxIn::SEQUENCE_GRANULARITY) - 1);
        } else {
            // The -1 turns the first allowed height into the last forbidden one. A coin at height
            // 100 with value 10 gives 109, so block 110 is the first to pass; value 0 gives 99,
            // which allows a spend in block 100 itself. Taking the maximum lets the strictest
            // input decide.
            nMinHeight = std::max(nMinHeight, nCoinHeight + (int)(txin.nSequence & CTxIn::SEQUENCE_VALUE_MASK) - 1);
        }
    }

    return std::make_pair(nMinHeight, nMinTime);
}

bool EvaluateSequenceLocks(const CBlockIndex& block, std::pair<int, int64_t> lockPair)
{
    Assert(block.pprev);
    // Time locks are held against the predecessor's median time past, not the block's own
    // timestamp, which is why a predecessor is required.
    const int64_t nBlockTime = block.pprev->GetMedianTimePast();
    if (lockPair.first >= block.nHeight || lockPair.second >= nBlockTime) return false;
    return true;
}

bool SequenceLocks(const CTransaction& tx, int flags, std::vector<int>& prevHeights, const CBlockIndex& block)
{
    return EvaluateSequenceLocks(block, CalculateSequenceLocks(tx, flags, prevHeights, block));
}

unsigned int GetLegacySigOpCount(const CTransaction& tx)
{
    unsigned int nSigOps = 0;
    for (const auto& txin : tx.vin) nSigOps += txin.scriptSig.GetSigOpCount(false);
    for (const auto& txout : tx.vout) nSigOps += txout.scriptPubKey.GetSigOpCount(false);
    return nSigOps;
}

unsigned int GetP2SHSigOpCount(const CTransaction& tx, const CCoinsViewCache& inputs)
{
    // A coinbase spends no coin, so it must leave before the lookup and its assertion.
    if (tx.IsCoinBase()) return 0;
    unsigned int nSigOps = 0;
    for (const CTxIn& txin : tx.vin) {
        const Coin& coin = inputs.AccessCoin(txin.prevout);
        Assert(!coin.IsSpent());
        const CTxOut& prevout = coin.out;
        if (prevout.scriptPubKey.IsPayToScriptHash()) nSigOps += prevout.scriptPubKey.GetSigOpCount(txin.scriptSig);
    }
    return nSigOps;
}

int64_t GetTransactionSigOpCost(const CTransaction& tx, const CCoinsViewCache& inputs, uint32_t flags)
{
    // Widening to 64 bits before multiplying keeps the product from wrapping. With a scale factor
    // of 4, 10 legacy, 2 P2SH and 3 witness operations cost 40 + 8 + 3 = 51.
    int64_t nSigOps = int64_t{GetLegacySigOpCount(tx)} * WITNESS_SCALE_FACTOR;
    if (tx.IsCoinBase()) return nSigOps;
    if (flags & SCRIPT_VERIFY_P2SH) nSigOps += int64_t{GetP2SHSigOpCount(tx, inputs)} * WITNESS_SCALE_FACTOR;
    for (const CTxIn& txin : tx.vin) {
        const Coin& coin = inputs.AccessCoin(txin.prevout);
        Assert(!coin.IsSpent());
        nSigOps += CountWitnessSigOps(txin.scriptSig, coin.out.scriptPubKey, &txin.scriptWitness, flags);
    }
    return nSigOps;
}

bool Consensus::CheckTxInputs(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs, int nSpendHeight, CAmount& txfee)
{
    // This must come before the loop, whose assertion takes every coin to be present and unspent.
    if (!inputs.HaveInputs(tx)) {
        return state.MarkInvalid(TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent",
                                 strprintf("%s: inputs missing/spent", __func__));
    }

    CAmount nValueIn = 0;
    for (const CTxIn& txin : tx.vin) {
        const Coin& coin = inputs.AccessCoin(txin.prevout);
        Assert(!coin.IsSpent());
        // A coinbase coin from height 100 can first be spent at height 100 + COINBASE_MATURITY.
        // The result code differs from TX_CONSENSUS because the same spend can become valid later.
        if (coin.IsCoinBase() && nSpendHeight - static_cast<int>(coin.nHeight) < COINBASE_MATURITY) {
            return state.MarkInvalid(TxValidationResult::TX_NOT_YET_FINAL, "bad-txns-premature-spend-of-coinbase",
                                     strprintf("tried to spend coinbase at depth %d", nSpendHeight - static_cast<int>(coin.nHeight)));
        }
        nValueIn += coin.out.nValue;
        if (!MoneyRange(coin.out.nValue) || !MoneyRange(nValueIn)) {
            return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-inputvalues-outofrange");
        }
    }

    const CAmount value_out = tx.GetValueOut();
    if (nValueIn < value_out) {
        return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-in-belowout",
                                 strprintf("value in (%s) < value out (%s)", FormatMoney(nValueIn), FormatMoney(value_out)));
    }

    const CAmount txfee_aux = nValueIn - value_out;
    // With outputs already bounded by CheckTransaction, the fee lies between 0 and nValueIn here,
    // so this test is a backstop.
    if (!MoneyRange(txfee_aux)) {
        return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-fee-outofrange");
    }

    // Written only on success; after a failure the caller's txfee keeps its old value.
    txfee = txfee_aux;
    return true;
}
