/*
 * Tests what a transaction can fail by itself, with no coins, chain or height at hand. Shape and
 * size come first, then output amounts, then inputs, and Consensus::CheckTxInputs relies on all of
 * it having passed.
 */
#include <consensus/tx_check.h>

#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>

#include <set>

bool CheckTransaction(const CTransaction& tx, TxValidationState& state)
{
    if (tx.vin.empty()) return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vin-empty");
    if (tx.vout.empty()) return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vout-empty");
    // Witness bytes never count here: at most MAX_BLOCK_WEIGHT / 4 legacy bytes.
    if (::GetSerializeSize(SER_NO_WITNESS(tx)) * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT) {
        return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-oversize");
    }

    CAmount nValueOut = 0;
    for (const auto& txout : tx.vout) {
        if (txout.nValue < 0) return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vout-negative");
        if (txout.nValue > MAX_MONEY) return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vout-toolarge");
        // Testing the total after each addition keeps both terms of the next one at or below
        // MAX_MONEY, so the sum cannot build up over many outputs.
        nValueOut += txout.nValue;
        if (!MoneyRange(nValueOut)) return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-txouttotal-toolarge");
    }

    // An outpoint listed twice would have its coin's value added twice in CheckTxInputs.
    std::set<COutPoint> vInOutPoints;
    for (const auto& txin : tx.vin) {
        if (!vInOutPoints.insert(txin.prevout).second) {
            return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-inputs-duplicate");
        }
    }

    if (tx.IsCoinBase()) {
        // vin[0] exists because an empty vin was rejected above. Lengths 2 and 100 both pass.
        if (tx.vin[0].scriptSig.size() < 2 || tx.vin[0].scriptSig.size() > 100) {
            return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-cb-length");
        }
    } else {
        for (const auto& txin : tx.vin) {
            if (txin.prevout.IsNull()) return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-prevout-null");
        }
    }
    return true;
}
