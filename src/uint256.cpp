/*
 * Parses hex text leniently into fixed-size blobs and defines the shared constants ZERO and ONE.
 */
#include <uint256.h>

namespace {
bool IsBlobSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
} // namespace

template <unsigned int BITS>
void base_blob<BITS>::SetHexDeprecated(std::string_view str)
{
    m_data.fill(0);
    while (!str.empty() && IsBlobSpace(str.front())) str.remove_prefix(1);
    while (!str.empty() && IsBlobSpace(str.back())) str.remove_suffix(1);
    if (str.size() >= 2 && str[0] == '0' && str[1] == 'x') str.remove_prefix(2);

    size_t digits = 0;
    while (digits < str.size() && HexDigit(str[digits]) != -1) ++digits;

    // Consume digits from the rightmost one: two per byte, low nibble first.
    size_t pos = digits;
    // An odd digit count leaves the last high nibble zero: "abc" gives byte 0 = 0xbc and byte 1 =
    // 0x0a.
    for (int k = 0; k < WIDTH && pos > 0; ++k) {
        uint8_t b = static_cast<uint8_t>(HexDigit(str[--pos]));
        if (pos > 0) b |= static_cast<uint8_t>(HexDigit(str[--pos]) << 4);
        m_data[k] = b;
    }
}

// SetHexDeprecated has its body here, so other sources link against these two instantiations.
template class base_blob<160>;
template class base_blob<256>;

const uint256 uint256::ZERO(0);
const uint256 uint256::ONE(1);
