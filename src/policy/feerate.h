#ifndef VORLENT_POLICY_FEERATE_H
#define VORLENT_POLICY_FEERATE_H

#include <common/messages.h>
#include <consensus/amount.h>

#include <compare>
#include <concepts>
#include <cstdint>
#include <string>

/** The unit and the atom named by fee-rate texts. */
inline const std::string CURRENCY_UNIT{"VKIV"};
inline const std::string CURRENCY_ATOM{"kel"};

/**
 * A fee rate in kel per 1,000 virtual bytes. Every product and quotient is taken in 128 bits
 * and clamped to the 64-bit range, so prioritised or summed amounts anywhere in that range
 * give a bounded rate or fee instead of an overflow.
 */
class CFeeRate
{
    CAmount nKelPerK{0};

public:
    constexpr CFeeRate() = default;
    template <std::integral I>
    explicit constexpr CFeeRate(const I kel_per_k) : nKelPerK(static_cast<CAmount>(kel_per_k))
    {
    }
    /** The rate of fee paid for size virtual bytes; 0 for size 0. Truncates toward zero. */
    CFeeRate(const CAmount& fee, uint32_t size);

    /** The fee for size virtual bytes, rounded up; a non-zero rate never gives 0 for a non-zero size. */
    CAmount GetFee(uint32_t size) const;
    /** The fee for 1,000 virtual bytes. */
    CAmount GetFeePerK() const { return nKelPerK; }

    friend constexpr auto operator<=>(const CFeeRate&, const CFeeRate&) = default;
    /** Adds the amounts, clamped to the 64-bit range. */
    CFeeRate& operator+=(const CFeeRate& other);

    /** "1.234 kel/vB" for FeeEstimateMode::KEL_VB, else "0.00001000 VKIV/kvB". */
    std::string ToString(const FeeEstimateMode& mode = FeeEstimateMode::VKIV_KVB) const;
};

#endif // VORLENT_POLICY_FEERATE_H
