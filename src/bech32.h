#ifndef VORLENT_BECH32_H
#define VORLENT_BECH32_H

#include <span.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

/** Bech32 and bech32m: an hrp, "1", 5-bit letters and a six-letter BCH checksum. */
namespace bech32 {

enum class Encoding {
    NONE,    //!< no valid checksum; only in a failed decode
    BECH32,  //!< checksum constant 1
    BECH32M, //!< checksum constant 0x2bc830a3
};

/** The longest string accepted; addresses use 90. */
enum CharLimit : size_t {
    BECH32 = 90,
};

/** Encodes 5-bit values; hrp must be lower case and encoding BECH32 or BECH32M. */
std::string EncodeValues(Encoding encoding, const std::string& hrp, Span<const uint8_t> values);
inline std::string Encode(Encoding encoding, const std::string& hrp, const std::vector<uint8_t>& values)
{
    return EncodeValues(encoding, hrp, values);
}

struct DecodedString {
    Encoding encoding;         //!< NONE on failure
    std::string hrp;           //!< lower case
    std::vector<uint8_t> data; //!< without the checksum
    DecodedString() : encoding(Encoding::NONE) {}
    DecodedString(Encoding enc, std::string&& h, std::vector<uint8_t>&& d) : encoding(enc), hrp(std::move(h)), data(std::move(d)) {}
};

/** Decodes either variant; every defect gives the failure value. */
DecodedString Decode(const std::string& str, CharLimit limit = CharLimit::BECH32);

/** Why a string does not decode, and where: up to two mistyped letters for a bad checksum. */
std::pair<std::string, std::vector<int>> LocateErrors(const std::string& str, CharLimit limit = CharLimit::BECH32);

} // namespace bech32

#endif // VORLENT_BECH32_H
