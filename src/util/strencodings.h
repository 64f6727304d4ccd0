#ifndef VORLENT_UTIL_STRENCODINGS_H
#define VORLENT_UTIL_STRENCODINGS_H

// Strict, locale-free text parsers and the hexadecimal, Base64 and Base32 codecs. Parsers never
// throw for bad input: they answer false or an empty optional and store nothing.

#include <crypto/hex_base.h> // IWYU pragma: export
#include <span.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

/** The rules of SanitizeString: each keeps ASCII letters and digits plus the characters listed. */
namespace SafeCharsRule {
enum Rule : int {
    Default = 0,          //!< space . , ; - _ / : ? @ ( )
    UserAgentComment = 1, //!< space . , ; - _ ? @
    FileName = 2,         //!< . - _
    Uri = 3,              //!< ! * ' ( ) ; : @ & = + $ , / ? # [ ] - _ . ~ %
};
} // namespace SafeCharsRule

/** Multiplier of a ParseByteUnits suffix. */
enum class ByteUnit : uint64_t {
    One = 1ULL,
    k = 1000ULL,
    K = 1024ULL,
    m = 1000'000ULL,
    M = 1ULL << 20,
    g = 1000'000'000ULL,
    G = 1ULL << 30,
    t = 1000'000'000'000ULL,
    T = 1ULL << 40,
};

/** A copy holding only the characters that the rule allows, in order; bytes from 0x80 up never pass. */
std::string SanitizeString(std::string_view str, int rule = SafeCharsRule::Default);

/** "0" to "9" only. */
constexpr inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
/** Space, form feed, line feed, carriage return, tab and vertical tab; never locale-dependent. */
constexpr inline bool IsSpace(char c) noexcept
{
    return c == ' ' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '\v';
}

/** Non-empty, of even length, hexadecimal digits only. */
bool IsHex(std::string_view str);
/** Hexadecimal digits after one optional "0x", at least one; odd lengths allowed. */
bool IsHexNumber(std::string_view str);

/** Bytes of hexadecimal text; white space may stand between bytes and at either end, never inside one. */
template <typename Byte = unsigned char>
std::optional<std::vector<Byte>> TryParseHex(std::string_view str)
{
    std::vector<Byte> vch;
    vch.reserve(str.size() / 2);
    auto it = str.begin();
    while (it != str.end()) {
        if (IsSpace(*it)) {
            ++it;
            continue;
        }
        const signed char hi = HexDigit(*it++);
        if (hi < 0 || it == str.end()) return std::nullopt;
        const signed char lo = HexDigit(*it++);
        if (lo < 0) return std::nullopt;
        vch.push_back(Byte(static_cast<unsigned char>((hi << 4) | lo)));
    }
    return vch;
}
/** TryParseHex, or no bytes when it fails. */
template <typename Byte = unsigned char>
std::vector<Byte> ParseHex(std::string_view hex_str)
{
    return TryParseHex<Byte>(hex_str).value_or(std::vector<Byte>{});
}

/** Padded Base64 (RFC 4648, section 4). */
std::string EncodeBase64(Span<const unsigned char> input);
inline std::string EncodeBase64(std::string_view str) { return EncodeBase64(MakeUCharSpan(str)); }
/** Canonical padded Base64 only: no white space, no URL-safe alphabet, zero leftover bits. */
std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view str);

/** Lower-case Base32 (RFC 4648, section 6), padded to a multiple of 8 characters when pad is set. */
std::string EncodeBase32(Span<const unsigned char> input, bool pad = true);
inline std::string EncodeBase32(std::string_view str, bool pad = true) { return EncodeBase32(MakeUCharSpan(str), pad); }
/** Base32 of either case, whose length is a multiple of 8 (padding included). */
std::optional<std::vector<unsigned char>> DecodeBase32(std::string_view str);

/**
 * Splits "host:port", "[host]:port", "host" or a bare IPv6 address. portOut must hold the default
 * port, kept when none is named. False for a port that does not parse or is 0.
 */
bool SplitHostPort(std::string_view in, uint16_t& portOut, std::string& hostOut);

/** The whole text as an integer of type T: optional "-" (signed types only) and digits; no "+". */
template <typename T>
std::optional<T> ToIntegral(std::string_view str)
{
    static_assert(std::is_integral_v<T>);
    T result;
    const auto [ptr, ec] = std::from_chars(str.data(), str.data() + str.size(), result);
    if (ec != std::errc{} || ptr != str.data() + str.size()) return std::nullopt;
    return result;
}

/**
 * Forgiving parse in the manner of atoi, without locale: surrounding white space is dropped, then
 * the longest leading integer is read. Saturates on overflow; 0 when nothing parses.
 */
template <typename T>
T ParseIntLocaleIndependent(std::string_view str)
{
    static_assert(std::is_integral_v<T>);
    std::size_t begin = 0;
    std::size_t end = str.size();
    while (begin < end && IsSpace(str[begin])) ++begin;
    while (end > begin && IsSpace(str[end - 1])) --end;
    str = str.substr(begin, end - begin);
    if (!str.empty() && str[0] == '+') {
        if (str.size() >= 2 && str[1] == '-') return 0;
        str.remove_prefix(1);
    }
    T result = 0;
    const auto [ptr, ec] = std::from_chars(str.data(), str.data() + str.size(), result);
    if (ec == std::errc::result_out_of_range) {
        return (!str.empty() && str[0] == '-') ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    }
    if (ec != std::errc{}) return 0;
    return result;
}

/** Strict integer parses: an optional "+" (not "+-"), then ToIntegral. out may be null. */
bool ParseInt32(std::string_view str, int32_t* out);
bool ParseInt64(std::string_view str, int64_t* out);
bool ParseUInt8(std::string_view str, uint8_t* out);
bool ParseUInt16(std::string_view str, uint16_t* out);
bool ParseUInt32(std::string_view str, uint32_t* out);

/**
 * A decimal number with optional fraction and exponent, scaled by 10^decimals, exactly and within
 * +/-(10^18 - 1). Values finer than 10^-decimals fail.
 */
bool ParseFixedPoint(std::string_view val, int decimals, int64_t* amount_out);

/** Digits with an optional unit suffix (k K m M g G t T); no sign, no white space, no overflow. */
std::optional<uint64_t> ParseByteUnits(std::string_view str, ByteUnit default_multiplier);

/**
 * Wraps text at spaces to lines of at most width characters where possible, indenting
 * continuation lines by indent spaces; explicit line feeds end a line unindented. width >= indent.
 */
std::string FormatParagraph(std::string_view in, size_t width = 79, size_t indent = 0);

/** Decimal text of the number; never digit grouping. */
std::string IntToStringLocaleIndependent(int n);
std::string UIntToStringLocaleIndependent(unsigned int n);
std::string Int64ToStringLocaleIndependent(int64_t n);

/** ASCII case conversion; every other byte is left as it is. */
constexpr char ToLower(char c) { return (c >= 'A' && c <= 'Z' ? (c - 'A') + 'a' : c); }
std::string ToLower(std::string_view str);
constexpr char ToUpper(char c) { return (c >= 'a' && c <= 'z' ? (c - 'a') + 'A' : c); }
std::string ToUpper(std::string_view str);
/** The text with an ASCII lower-case first letter made upper case. */
std::string Capitalize(std::string str);

struct IntIdentity {
    [[maybe_unused]] int operator()(int x) const { return x; }
};

/**
 * Regroups a sequence of FROM-bit values into TO-bit values, calling outfn for each. infn maps an
 * input to its value; -1 fails at once. With PAD leftover bits are emitted left-aligned; without,
 * FROM or more leftover bits, or non-zero ones, fail.
 */
template <int FROM, int TO, bool PAD, typename O, typename It, typename I = IntIdentity>
bool RegroupBits(O outfn, It it, It end, I infn = {})
{
    static_assert(FROM > 0 && TO > 0 && FROM + TO <= 32);
    uint32_t acc = 0;
    int bits = 0;
    constexpr uint32_t maxv = (uint32_t{1} << TO) - 1;
    constexpr uint32_t max_acc = (uint32_t{1} << (FROM + TO - 1)) - 1;
    while (it != end) {
        const int v = infn(*it);
        if (v < 0) return false;
        acc = ((acc << FROM) | static_cast<uint32_t>(v)) & max_acc;
        bits += FROM;
        while (bits >= TO) {
            bits -= TO;
            outfn((acc >> bits) & maxv);
        }
        ++it;
    }
    if constexpr (PAD) {
        if (bits) outfn((acc << (TO - bits)) & maxv);
    } else if (bits >= FROM || ((acc << (TO - bits)) & maxv)) {
        return false;
    }
    return true;
}

#endif // VORLENT_UTIL_STRENCODINGS_H
