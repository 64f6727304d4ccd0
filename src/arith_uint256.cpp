/*
 * Multi-limb arithmetic on fixed-width unsigned integers, plus their conversion to and from the
 * compact 32-bit form and byte blobs. Multiplication runs from limb 0 upwards and passes a 64-bit
 * carry along, while comparison and bit counting start at the top limb. Division combines bits(),
 * the shifts, comparison and subtraction; the compact form relies on bits() and the shifts. The
 * template bodies live here, so users of the header link against the explicit 256-bit
 * instantiation below.
 */
#include <arith_uint256.h>

#include <crypto/common.h>
#include <uint256.h>
#include <util/check.h>

#include <limits>

template <unsigned int BITS>
base_uint<BITS>& base_uint<BITS>::operator<<=(unsigned int shift)
{
    // The limbs are read from a copy because the result is OR-ed into this object's cleared limbs.
    base_uint<BITS> a(*this);
    for (int i = 0; i < WIDTH; i++) pn[i] = 0;
    if (shift >= BITS) return *this;
    const int k = shift / 32;
    shift = shift % 32;
    for (int i = 0; i < WIDTH; i++) {
        // A 32-bit value must not be shifted by 32, hence the test for shift 0. Shifting by 40
        // gives k = 1 and shift = 8: limb 0 lands in limb 1, its top 8 bits in limb 2.
        if (i + k + 1 < WIDTH && shift != 0) pn[i + k + 1] |= (a.pn[i] >> (32 - shift));
        if (i + k < WIDTH) pn[i + k] |= (a.pn[i] << shift);
    }
    return *this;
}

template <unsigned int BITS>
base_uint<BITS>& base_uint<BITS>::operator>>=(unsigned int shift)
{
    base_uint<BITS> a(*this);
    for (int i = 0; i < WIDTH; i++) pn[i] = 0;
    if (shift >= BITS) return *this;
    const int k = shift / 32;
    shift = shift % 32;
    for (int i = 0; i < WIDTH; i++) {
        if (i - k - 1 >= 0 && shift != 0) pn[i - k - 1] |= (a.pn[i] << (32 - shift));
        if (i - k >= 0) pn[i - k] |= (a.pn[i] >> shift);
    }
    return *this;
}

template <unsigned int BITS>
base_uint<BITS>& base_uint<BITS>::operator*=(uint32_t b32)
{
    uint64_t carry = 0;
    for (int i = 0; i < WIDTH; i++) {
        const uint64_t n = carry + (uint64_t)b32 * pn[i];
        pn[i] = n & 0xffffffff;
        carry = n >> 32;
    }
    return *this;
}

template <unsigned int BITS>
base_uint<BITS>& base_uint<BITS>::operator*=(const base_uint& b)
{
    base_uint<BITS> a;
    for (int j = 0; j < WIDTH; j++) {
        uint64_t carry = 0;
        for (int i = 0; i + j < WIDTH; i++) {
            // The largest possible sum is (2^32-1)^2 + 2(2^32-1) = 2^64-1, so n cannot overflow.
            // Collecting in a keeps both operands intact, even when b is *this.
            const uint64_t n = carry + a.pn[i + j] + (uint64_t)pn[j] * b.pn[i];
            a.pn[i + j] = n & 0xffffffff;
            carry = n >> 32;
        }
    }
    *this = a;
    return *this;
}

template <unsigned int BITS>
base_uint<BITS>& base_uint<BITS>::operator/=(const base_uint& b)
{
    base_uint<BITS> div = b;     // shifted divisor
    base_uint<BITS> num = *this; // running remainder
    *this = 0;                   // the quotient
    const int num_bits = num.bits();
    const int div_bits = div.bits();
    if (div_bits == 0) throw uint_error("Division by zero");
    if (div_bits > num_bits) return *this;
    // Lines up the top bits, then does binary long division. For 100 / 7 the shift is 4: 112 does
    // not fit, 56, 28 and 14 do, 7 does not, giving binary 01110 = 14.
    int shift = num_bits - div_bits;
    div <<= shift;
    while (shift >= 0) {
        if (num >= div) {
            num -= div;
            pn[shift / 32] |= (1U << (shift & 31));
        }
        div >>= 1;
        shift--;
    }
    return *this;
}

template <unsigned int BITS>
int base_uint<BITS>::CompareTo(const base_uint<BITS>& b) const
{
    for (int i = WIDTH - 1; i >= 0; i--) {
        if (pn[i] < b.pn[i]) return -1;
        if (pn[i] > b.pn[i]) return 1;
    }
    return 0;
}

template <unsigned int BITS>
bool base_uint<BITS>::EqualTo(uint64_t b) const
{
    for (int i = WIDTH - 1; i >= 2; i--) {
        if (pn[i]) return false;
    }
    if (pn[1] != (b >> 32)) return false;
    if (pn[0] != (b & 0xfffffffful)) return false;
    return true;
}

template <unsigned int BITS>
double base_uint<BITS>::getdouble() const
{
    double ret = 0.0;
    double fact = 1.0;
    for (int i = 0; i < WIDTH; i++) {
        ret += fact * pn[i];
        fact *= 4294967296.0;
    }
    return ret;
}

template <unsigned int BITS>
std::string base_uint<BITS>::GetHex() const
{
    static_assert(BITS == 256, "text only through the 256-bit blob");
    return ArithToUint256(*this).GetHex();
}

template <unsigned int BITS>
std::string base_uint<BITS>::ToString() const
{
    return GetHex();
}

template <unsigned int BITS>
unsigned int base_uint<BITS>::bits() const
{
    for (int pos = WIDTH - 1; pos >= 0; pos--) {
        if (pn[pos]) {
            for (int nbits = 31; nbits > 0; nbits--) {
                if (pn[pos] & 1U << nbits) return 32 * pos + nbits + 1;
            }
            // The limb is non-zero and bits 31 to 1 are clear, so bit 0 is set.
            return 32 * pos + 1;
        }
    }
    return 0;
}

// Instantiates every member, so the 256-bit assertion in GetHex would reject another width here.
template class base_uint<256>;

arith_uint256& arith_uint256::SetCompact(uint32_t nCompact, bool* pfNegative, bool* pfOverflow)
{
    // For 0x05009234 the size is 5 and the mantissa 0x9234, shifted left by two bytes to
    // 0x92340000.
    const int nSize = nCompact >> 24;
    uint32_t nWord = nCompact & 0x007fffff;
    if (nSize <= 3) {
        nWord >>= 8 * (3 - nSize);
        *this = nWord;
    } else {
        *this = nWord;
        *this <<= 8 * (nSize - 3);
    }
    // Uses the mantissa after the shift: 0x01803456 shrinks to zero and is not reported negative.
    if (pfNegative) *pfNegative = nWord != 0 && (nCompact & 0x00800000) != 0;
    // Mantissas of one, two and three bytes fit up to sizes 34, 33 and 32.
    if (pfOverflow) {
        *pfOverflow = nWord != 0 && ((nSize > 34) || (nWord > 0xff && nSize > 33) || (nWord > 0xffff && nSize > 32));
    }
    return *this;
}

uint32_t arith_uint256::GetCompact(bool fNegative) const
{
    int nSize = (bits() + 7) / 8;
    uint32_t nCompact = 0;
    if (nSize <= 3) {
        nCompact = GetLow64() << 8 * (3 - nSize);
    } else {
        // Only the top three bytes survive; lower ones are cut off.
        const arith_uint256 bn = *this >> 8 * (nSize - 3);
        nCompact = bn.GetLow64();
    }
    // A set bit 23 would read as the sign: move the mantissa down a byte instead.
    if (nCompact & 0x00800000) {
        // For 0x80 the mantissa 0x800000 becomes 0x8000 and the size 2, giving 0x02008000.
        nCompact >>= 8;
        nSize++;
    }
    Assert((nCompact & ~0x007fffffU) == 0);
    Assert(nSize < 256);
    nCompact |= nSize << 24;
    nCompact |= (fNegative && (nCompact & 0x007fffff) ? 0x00800000 : 0);
    return nCompact;
}

uint256 ArithToUint256(const arith_uint256& a)
{
    uint256 b;
    // Explicit little-endian writes keep the blob the same on any host byte order.
    for (int x = 0; x < a.WIDTH; ++x) WriteLE32(b.begin() + x * 4, a.pn[x]);
    return b;
}

arith_uint256 UintToArith256(const uint256& a)
{
    arith_uint256 b;
    for (int x = 0; x < b.WIDTH; ++x) b.pn[x] = ReadLE32(a.begin() + 4 * x);
    return b;
}
