#ifndef VORLENT_UTIL_MONEYSTR_H
#define VORLENT_UTIL_MONEYSTR_H

// Amounts as locale-free decimal text in VKIV.

#include <consensus/amount.h>

#include <optional>
#include <string>

/** "1.50", "0.00000001", "-1.23456789": at least two decimals, trailing zeros beyond them trimmed. */
std::string FormatMoney(CAmount n);

/**
 * An amount in VKIV, such as "1.5" or ".5": digits, an optional point and at most eight
 * decimals, surrounded by white space at most; no sign, no exponent, at most ten whole digits,
 * within MoneyRange. Empty for anything else.
 */
std::optional<CAmount> ParseMoney(const std::string& str);

#endif // VORLENT_UTIL_MONEYSTR_H
