/*
 * Turns percent escapes back into bytes in one left-to-right pass that never rescans its output,
 * so "%2541" becomes "%41", not "A".
 */
#include <common/url.h>

#include <crypto/hex_base.h>

std::string UrlDecode(std::string_view url_encoded)
{
    std::string res;
    res.reserve(url_encoded.size());
    for (size_t i = 0; i < url_encoded.size(); ++i) {
        const char c = url_encoded[i];
        // An escape may end the text: for "%41", i + 2 is 2 and the size 3.
        if (c == '%' && i + 2 < url_encoded.size()) {
            const signed char hi = HexDigit(url_encoded[i + 1]);
            const signed char lo = HexDigit(url_encoded[i + 2]);
            if (hi >= 0 && lo >= 0) {
                res += static_cast<char>((hi << 4) | lo);
                i += 2;
                continue;
            }
        }
        res += c;
    }
    return res;
}
