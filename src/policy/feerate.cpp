#include <policy/feerate.h>

#include <tinyformat.h>
#include <util/overflow.h>

#include <limits>

namespace {
/** Sign once, then quotient and remainder of the magnitude: a negative rate reads "-0.500",
 *  never "0.-500", and the lowest amount has a magnitude too. */
std::string SignedDecimal(CAmount value, uint64_t divisor, int decimals)
{
    const bool negative{value < 0};
    const uint64_t magnitude{negative ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value)};
    return tfm::format("%s%d.%0*d", negative ? "-" : "", magnitude / divisor, decimals, magnitude % divisor);
}
} // namespace

CFeeRate::CFeeRate(const CAmount& fee, uint32_t size)
{
    if (size == 0) return;
    // C++ division of the 128-bit product truncates toward zero, like the 64-bit one would.
    nKelPerK = SaturatingCast<CAmount>(__int128{fee} * 1000 / __int128{size});
}

CAmount CFeeRate::GetFee(uint32_t size) const
{
    const __int128 product{__int128{nKelPerK} * size};
    // Exact ceiling of product / 1000 (the quotient truncates toward zero).
    __int128 fee{product / 1000};
    if (product % 1000 > 0) ++fee;
    CAmount result{SaturatingCast<CAmount>(fee)};
    if (result == 0 && size != 0) {
        if (nKelPerK > 0) result = 1;
        if (nKelPerK < 0) result = -1;
    }
    return result;
}

CFeeRate& CFeeRate::operator+=(const CFeeRate& other)
{
    nKelPerK = SaturatingCast<CAmount>(__int128{nKelPerK} + other.nKelPerK);
    return *this;
}

std::string CFeeRate::ToString(const FeeEstimateMode& mode) const
{
    if (mode == FeeEstimateMode::KEL_VB) {
        return SignedDecimal(nKelPerK, 1000, 3) + " " + CURRENCY_ATOM + "/vB";
    }
    return SignedDecimal(nKelPerK, 100000000, 8) + " " + CURRENCY_UNIT + "/kvB";
}
