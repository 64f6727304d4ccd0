/*
 * Converts bytes to lower-case hex text and single hex digits back to values. WriteHex does the
 * encoding, with SSE2 for runs of sixteen bytes where available and a pair table for the
 * remainder; AppendHex sizes a string for it, and HexStr is AppendHex on an empty string. HexDigit
 * is a separate table lookup for the opposite direction.
 */
#include <crypto/hex_base.h>

#include <cassert>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {
// Two digits per byte value, high nibble first; 512 characters plus the terminator.
constexpr char HEX_PAIRS[513] =
    "00" "01" "02" "03" "04" "05" "06" "07" "08" "09" "0a" "0b" "0c" "0d" "0e" "0f"
    "10" "11" "12" "13" "14" "15" "16" "17" "18" "19" "1a" "1b" "1c" "1d" "1e" "1f"
    "20" "21" "22" "23" "24" "25" "26" "27" "28" "29" "2a" "2b" "2c" "2d" "2e" "2f"
    "30" "31" "32" "33" "34" "35" "36" "37" "38" "39" "3a" "3b" "3c" "3d" "3e" "3f"
    "40" "41" "42" "43" "44" "45" "46" "47" "48" "49" "4a" "4b" "4c" "4d" "4e" "4f"
    "50" "51" "52" "53" "54" "55" "56" "57" "58" "59" "5a" "5b" "5c" "5d" "5e" "5f"
    "60" "61" "62" "63" "64" "65" "66" "67" "68" "69" "6a" "6b" "6c" "6d" "6e" "6f"
    "70" "71" "72" "73" "74" "75" "76" "77" "78" "79" "7a" "7b" "7c" "7d" "7e" "7f"
    "80" "81" "82" "83" "84" "85" "86" "87" "88" "89" "8a" "8b" "8c" "8d" "8e" "8f"
    "90" "91" "92" "93" "94" "95" "96" "97" "98" "99" "9a" "9b" "9c" "9d" "9e" "9f"
    "a0" "a1" "a2" "a3" "a4" "a5" "a6" "a7" "a8" "a9" "aa" "ab" "ac" "ad" "ae" "af"
    "b0" "b1" "b2" "b3" "b4" "b5" "b6" "b7" "b8" "b9" "ba" "bb" "bc" "bd" "be" "bf"
    "c0" "c1" "c2" "c3" "c4" "c5" "c6" "c7" "c8" "c9" "ca" "cb" "cc" "cd" "ce" "cf"
    "d0" "d1" "d2" "d3" "d4" "d5" "d6" "d7" "d8" "d9" "da" "db" "dc" "dd" "de" "df"
    "e0" "e1" "e2" "e3" "e4" "e5" "e6" "e7" "e8" "e9" "ea" "eb" "ec" "ed" "ee" "ef"
    "f0" "f1" "f2" "f3" "f4" "f5" "f6" "f7" "f8" "f9" "fa" "fb" "fc" "fd" "fe" "ff";

// Indexed by character code, with upper and lower case both accepted: 'F' and 'f' each give 15.
// The type is signed char because plain char may be unsigned, which would turn -1 into 255.
constexpr signed char HEX_DIGIT_VALUE[256] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, -1, -1, -1, -1, -1,
    -1, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
};
} // namespace

char* WriteHex(char* out, Span<const uint8_t> s)
{
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time, each nibble to '0' + n, and 'a' - 10 + n above nine: the bulk of
    // a verbose block's reply is hex.
    const __m128i nibble = _mm_set1_epi8(0x0f);
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i zero_digit = _mm_set1_epi8('0');
    // This is 39, the gap between '9' + 1 and 'a'. Nibble 11 becomes 11 + 48 = 59, and being above
    // nine gains 39 more: 98, which is 'b'.
    const __m128i to_letters = _mm_set1_epi8('a' - '0' - 10);
    const auto digits = [&](__m128i n) {
        return _mm_add_epi8(_mm_add_epi8(n, zero_digit), _mm_and_si128(_mm_cmpgt_epi8(n, nine), to_letters));
    };
    // 35 bytes take two rounds here and leave three for the table loop. In the overlapping layout
    // a round's output ends no later than the input it has just loaded, so unread bytes survive.
    for (; i + 16 <= s.size(); i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        // SSE2 has no per-byte shift; the 16-bit one drags bits of the neighbouring byte into the
        // upper nibble, and the mask removes them.
        const __m128i high = digits(_mm_and_si128(_mm_srli_epi16(bytes, 4), nibble));
        const __m128i low = digits(_mm_and_si128(bytes, nibble));
        // The high digit of each byte first.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(high, low));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi8(high, low));
        out += 32;
    }
#endif
    for (; i < s.size(); ++i) {
        std::memcpy(out, &HEX_PAIRS[2 * s[i]], 2);
        out += 2;
    }
    return out;
}

void AppendHex(std::string& out, Span<const uint8_t> s)
{
    const size_t start = out.size();
    // The resize may move the text, so the pointer is taken afterwards, and s must not view out's
    // own characters.
    out.resize(start + s.size() * 2);
    [[maybe_unused]] char* const end = WriteHex(out.data() + start, s);
    assert(end == out.data() + out.size());
}

std::string HexStr(Span<const uint8_t> s)
{
    std::string rv;
    AppendHex(rv, s);
    return rv;
}

signed char HexDigit(char c)
{
    // Where char is signed, a character above 0x7F would otherwise be a negative index.
    return HEX_DIGIT_VALUE[static_cast<unsigned char>(c)];
}
