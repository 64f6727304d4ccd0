#include <util/serfloat.h>

#include <cmath>
#include <limits>

namespace {
constexpr uint64_t SIGN_BIT = uint64_t{1} << 63;
constexpr uint64_t INF_BITS = 0x7FF0000000000000ULL;
constexpr uint64_t NAN_BITS = 0x7FF8000000000000ULL;
constexpr uint64_t FRACTION_MASK = (uint64_t{1} << 52) - 1;
} // namespace

uint64_t EncodeDouble(double f) noexcept
{
    if (std::isnan(f)) return NAN_BITS;
    uint64_t sign = 0;
    if (std::signbit(f)) {
        sign = SIGN_BIT;
        f = -f;
    }
    if (f == 0.0) return sign;
    if (std::isinf(f)) return sign | INF_BITS;
    int exp;
    const double frac = std::frexp(f, &exp); // f = frac * 2^exp, frac in [0.5, 1)
    const uint64_t m = static_cast<uint64_t>(std::llround(std::ldexp(frac, 53)));
    if (exp > 1024) return sign | INF_BITS;
    if (exp >= -1021) return sign | (uint64_t(exp + 1022) << 52) | (m & FRACTION_MASK);
    if (exp >= -1084) return sign | (m >> (-1021 - exp));
    return sign;
}

double DecodeDouble(uint64_t v) noexcept
{
    const bool negative = (v & SIGN_BIT) != 0;
    v &= ~SIGN_BIT;
    double r;
    if (v == 0) {
        r = 0.0;
    } else if (v == INF_BITS) {
        r = std::numeric_limits<double>::infinity();
    } else {
        const int exp = static_cast<int>(v >> 52);
        const uint64_t frac = v & FRACTION_MASK;
        if (exp == 2047) return std::numeric_limits<double>::quiet_NaN();
        if (exp == 0) {
            r = std::ldexp(static_cast<double>(frac), -1074);
        } else {
            r = std::ldexp(static_cast<double>(frac + (uint64_t{1} << 52)), exp - 1075);
        }
    }
    return negative ? -r : r;
}
