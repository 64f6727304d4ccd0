#ifndef VORLENT_TEST_CRYPTO_BYTES_FROM_HEX_H
#define VORLENT_TEST_CRYPTO_BYTES_FROM_HEX_H

#include <crypto/hex_base.h>

#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <vector>

/** Bytes of a hexadecimal literal in a test table; a malformed literal is a broken table. */
inline std::vector<std::byte> BytesFromHex(std::string_view hex)
{
    if (hex.size() % 2) throw std::invalid_argument("odd hex length");
    std::vector<std::byte> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("bad hex digit");
        out[i] = std::byte(hi << 4 | lo);
    }
    return out;
}

/** The bytes of a text, without its terminator. */
inline std::vector<std::byte> BytesOf(std::string_view text)
{
    const auto* p = reinterpret_cast<const std::byte*>(text.data());
    return {p, p + text.size()};
}

#endif // VORLENT_TEST_CRYPTO_BYTES_FROM_HEX_H
