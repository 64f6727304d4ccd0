#ifndef VORLENT_CRYPTO_HEX_BASE_H
#define VORLENT_CRYPTO_HEX_BASE_H

#include <span.h>

#include <cstdint>
#include <string>

/** Lower-case hexadecimal text of the bytes, two digits per byte, no separator. */
std::string HexStr(Span<const uint8_t> s);
/** Writes HexStr(s) into the 2 * s.size() characters at out, returning their end. out may also
 *  be s.data() - s.size(), the bytes lying in the second half of the text they become: each
 *  byte is read before any digit is written over it. */
char* WriteHex(char* out, Span<const uint8_t> s);
/** Appends HexStr(s) to out without a text of its own between. */
void AppendHex(std::string& out, Span<const uint8_t> s);
inline std::string HexStr(Span<const char> s) { return HexStr(MakeUCharSpan(s)); }
inline std::string HexStr(Span<const std::byte> s) { return HexStr(MakeUCharSpan(s)); }

/** Value 0..15 of a hexadecimal digit, -1 for any other character (read as an unsigned byte). */
signed char HexDigit(char c);

#endif // VORLENT_CRYPTO_HEX_BASE_H
