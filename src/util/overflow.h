#ifndef VORLENT_UTIL_OVERFLOW_H
#define VORLENT_UTIL_OVERFLOW_H

#include <limits>
#include <optional>
#include <type_traits>

/**
 * Integer arithmetic that cannot overflow: the Checked forms give nothing where the exact
 * result does not fit T, the Saturating forms the nearest value of T. Both operands have
 * the type of the result, so no promotion or sign conversion happens behind the call.
 */

template <typename T>
concept OverflowInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <OverflowInteger T>
[[nodiscard]] constexpr std::optional<T> CheckedAdd(T a, T b)
{
    T result;
    if (__builtin_add_overflow(a, b, &result)) return std::nullopt;
    return result;
}

template <OverflowInteger T>
[[nodiscard]] constexpr std::optional<T> CheckedSub(T a, T b)
{
    T result;
    if (__builtin_sub_overflow(a, b, &result)) return std::nullopt;
    return result;
}

template <OverflowInteger T>
[[nodiscard]] constexpr std::optional<T> CheckedMul(T a, T b)
{
    T result;
    if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
    return result;
}

// On overflow the exact result lies beyond one end of T; which end follows from the signs.

template <OverflowInteger T>
[[nodiscard]] constexpr T SaturatingAdd(T a, T b)
{
    if (const auto sum = CheckedAdd(a, b)) return *sum;
    // Only operands of one sign overflow a sum: b's sign tells the side (unsigned: the top).
    if constexpr (std::is_unsigned_v<T>) {
        return std::numeric_limits<T>::max();
    } else {
        return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    }
}

template <OverflowInteger T>
[[nodiscard]] constexpr T SaturatingSub(T a, T b)
{
    if (const auto difference = CheckedSub(a, b)) return *difference;
    // Unsigned, only a larger b overflows, below 0; signed, the side is opposite to b's sign.
    if constexpr (std::is_unsigned_v<T>) {
        return T{0};
    } else {
        return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    }
}

template <OverflowInteger T>
[[nodiscard]] constexpr T SaturatingMul(T a, T b)
{
    if (const auto product = CheckedMul(a, b)) return *product;
    if constexpr (std::is_unsigned_v<T>) {
        return std::numeric_limits<T>::max();
    } else {
        return (a < 0) != (b < 0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    }
}

/** v clamped to the range of T; W is a signed type wider than T (such as __int128 for a
 *  64-bit result), so that both ends of T are values of W. */
template <OverflowInteger T, typename W>
[[nodiscard]] constexpr T SaturatingCast(W v)
{
    static_assert(sizeof(W) > sizeof(T) && W(-1) < W(0), "W must be a wider signed type");
    if (v < static_cast<W>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (v > static_cast<W>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

#endif // VORLENT_UTIL_OVERFLOW_H
