#ifndef VORLENT_CONSENSUS_AMOUNT_H
#define VORLENT_CONSENSUS_AMOUNT_H

#include <cstdint>

/** An amount in Kelmari, the smallest unit. */
typedef int64_t CAmount;

/** Kelmari in one VKIV. */
static constexpr CAmount COIN = 100000000;

/**
 * The most money any single value may hold (21,000,000 VKIV). A sanity bound used by
 * consensus, not the amount in circulation.
 */
static constexpr CAmount MAX_MONEY = 21000000 * COIN;

inline bool MoneyRange(const CAmount& nValue) { return (nValue >= 0 && nValue <= MAX_MONEY); }

#endif // VORLENT_CONSENSUS_AMOUNT_H
