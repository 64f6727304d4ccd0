#ifndef VORLENT_UTIL_FEEFRAC_H
#define VORLENT_UTIL_FEEFRAC_H

#include <span.h>

#include <compare>
#include <cstdint>

/** A fee (Kelmari) and a size (virtual bytes); a chunk or a point of a
 *  fee-rate diagram. */
struct FeeFrac {
    int64_t fee{0};
    int32_t size{0};

    constexpr FeeFrac() noexcept = default;
    constexpr FeeFrac(int64_t f, int32_t s) noexcept : fee{f}, size{s} {}

    friend constexpr FeeFrac operator+(const FeeFrac& a, const FeeFrac& b) noexcept
    {
        return {a.fee + b.fee, a.size + b.size};
    }
    friend constexpr FeeFrac operator-(const FeeFrac& a, const FeeFrac& b) noexcept
    {
        return {a.fee - b.fee, a.size - b.size};
    }
    constexpr FeeFrac& operator+=(const FeeFrac& o) noexcept { return *this = *this + o; }
    constexpr FeeFrac& operator-=(const FeeFrac& o) noexcept { return *this = *this - o; }
    friend constexpr bool operator==(const FeeFrac&, const FeeFrac&) noexcept = default;

    /** Order by fee rate, without division: a.fee * b.size against
     *  b.fee * a.size, each product exact in 128 bits. */
    friend constexpr std::weak_ordering FeeRateCompare(const FeeFrac& a, const FeeFrac& b) noexcept
    {
        const __int128 lhs = __int128{a.fee} * b.size;
        const __int128 rhs = __int128{b.fee} * a.size;
        return lhs <=> rhs;
    }
};

/** Compare two fee-rate diagrams given as their chunks (positive sizes, in
 *  non-increasing fee-rate order): greater when the first is nowhere below the
 *  second and above it somewhere, less for the reverse, equivalent when neither
 *  is above the other anywhere, unordered when each is above somewhere. */
std::partial_ordering CompareChunks(Span<const FeeFrac> chunks0, Span<const FeeFrac> chunks1);

#endif // VORLENT_UTIL_FEEFRAC_H
