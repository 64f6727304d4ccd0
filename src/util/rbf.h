#ifndef VORLENT_UTIL_RBF_H
#define VORLENT_UTIL_RBF_H

#include <cstdint>

/** Highest input sequence number that signals opt-in replaceability. */
static constexpr uint32_t MAX_VIP125_RBF_SEQUENCE{0xFFFFFFFD};

/** Whether any input of the transaction signals replaceability. Works on any
 *  transaction type whose inputs are reachable as vin[i].nSequence. */
template <typename Tx>
bool SignalsOptInRBF(const Tx& tx)
{
    for (const auto& txin : tx.vin) {
        if (txin.nSequence <= MAX_VIP125_RBF_SEQUENCE) return true;
    }
    return false;
}

#endif // VORLENT_UTIL_RBF_H
