/*
 * Converts between text and numbers or bytes, and filters, wraps and re-cases text, without
 * consulting a locale. Both encoders and both decoders run on RegroupBits, which moves bits
 * between 8-bit bytes and 6-bit or 5-bit letters; the decoders reach it through DecodeAlphabet
 * with a lookup table built at compile time. The fixed-width integer parsers share ParseIntegral,
 * which SplitHostPort also uses through ParseUInt16, while ParseFixedPoint collects its digits
 * through ProcessMantissaDigit. No call leaves state behind for the next; the shared tables are
 * constant.
 */
#include <util/strencodings.h>

#include <array>
#include <cassert>
#include <string>

namespace {
const std::string CHARS_ALPHA_NUM = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Indexed by the SafeCharsRule values, so the order here must follow that enum. CHARS_ALPHA_NUM
// has to stand above, since these strings are constructed in order of definition.
const std::string SAFE_CHARS[] = {
    CHARS_ALPHA_NUM + " .,;-_/:?@()",
    CHARS_ALPHA_NUM + " .,;-_?@",
    CHARS_ALPHA_NUM + ".-_",
    CHARS_ALPHA_NUM + "!*'();:@&=+$,/?#[]-_.~%",
};

constexpr char BASE64_CHARS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char BASE32_CHARS[] = "abcdefghijklmnopqrstuvwxyz234567";

/** Value of every byte in an alphabet, -1 outside it; both cases when fold_case. */
constexpr std::array<signed char, 256> DecodeTable(const char* alphabet, bool fold_case)
{
    std::array<signed char, 256> table{};
    // Zero is the value of the first letter, so unused entries need -1 for RegroupBits to refuse
    // them.
    for (auto& v : table) v = -1;
    for (int i = 0; alphabet[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(alphabet[i]);
        table[c] = static_cast<signed char>(i);
        // Digits have no upper case, so for them this writes the same entry again.
        if (fold_case) table[static_cast<unsigned char>(ToUpper(alphabet[i]))] = static_cast<signed char>(i);
    }
    return table;
}
constexpr auto BASE64_TABLE = DecodeTable(BASE64_CHARS, false);
constexpr auto BASE32_TABLE = DecodeTable(BASE32_CHARS, true);

/** Bytes of FROM-bit alphabet characters (pads already removed); leftover bits must be zero. */
template <int FROM>
std::optional<std::vector<unsigned char>> DecodeAlphabet(std::string_view str, const std::array<signed char, 256>& table)
{
    std::vector<unsigned char> ret;
    ret.reserve((str.size() * FROM) / 8);
    // In Base64, "AQ" gives the byte 1, since Q is 16 and its low four bits are zero; "AB" fails
    // because B is 1.
    const bool valid = RegroupBits<FROM, 8, false>(
        [&](unsigned char c) { ret.push_back(c); }, str.begin(), str.end(),
        [&](char c) { return table[static_cast<unsigned char>(c)]; });
    if (!valid) return std::nullopt;
    return ret;
}

// Writes out only on success. A lone "+" fails, as ToIntegral refuses the empty rest.
template <typename T>
bool ParseIntegral(std::string_view str, T* out)
{
    static_assert(std::is_integral_v<T>);
    // ToIntegral refuses "+"; it would accept "-" after the plus, so refuse that here.
    if (str.size() >= 2 && str[0] == '+' && str[1] == '-') return false;
    if (!str.empty() && str[0] == '+') str.remove_prefix(1);
    const std::optional<T> value = ToIntegral<T>(str);
    if (!value) return false;
    if (out != nullptr) *out = *value;
    return true;
}

/** Bound of the scaled result; the mantissa may grow by a factor ten only while below a tenth of it. */
constexpr int64_t UPPER_BOUND = 1000000000000000000LL - 1LL;
// Ten times this bound plus a digit 9 is at most 10^18 - 1, which int64_t holds, so the check must
// come before the multiplication.
constexpr int64_t MANTISSA_BOUND = 100000000000000000LL - 1LL;

/** Appends one digit; zeros are only counted until a non-zero digit needs them multiplied in. */
bool ProcessMantissaDigit(char ch, int64_t& mantissa, int64_t& mantissa_tzeros)
{
    if (ch == '0') {
        ++mantissa_tzeros;
        return true;
    }
    // Runs once for this digit and once for each zero held back: in "1005" the 5 finds mantissa 1
    // and two zeros, multiplies three times to 1000 and ends at 1005. Zeros that no digit follows
    // stay in mantissa_tzeros for the caller.
    for (int64_t i = 0; i <= mantissa_tzeros; ++i) {
        if (mantissa > MANTISSA_BOUND) return false;
        mantissa *= 10;
    }
    mantissa += ch - '0';
    mantissa_tzeros = 0;
    return true;
}
} // namespace

std::string SanitizeString(std::string_view str, int rule)
{
    // rule is a plain int and indexes the table directly, so it must lie within it.
    assert(rule >= 0 && rule < int(std::size(SAFE_CHARS)));
    const std::string& allowed = SAFE_CHARS[rule];
    std::string result;
    for (const char c : str) {
        if (allowed.find(c) != std::string::npos) result.push_back(c);
    }
    return result;
}

bool IsHex(std::string_view str)
{
    for (const char c : str) {
        if (HexDigit(c) < 0) return false;
    }
    return !str.empty() && str.size() % 2 == 0;
}

bool IsHexNumber(std::string_view str)
{
    // Only a lower-case x is taken off; "0x" alone leaves nothing and fails at the end.
    if (str.substr(0, 2) == "0x") str.remove_prefix(2);
    for (const char c : str) {
        if (HexDigit(c) < 0) return false;
    }
    return !str.empty();
}

std::string EncodeBase64(Span<const unsigned char> input)
{
    std::string str;
    str.reserve(((input.size() + 2) / 3) * 4);
    // The single byte 1 gives the values 0 and 16, the second being its last two bits shifted left
    // by four, hence "AQ" and then two pads.
    RegroupBits<8, 6, true>([&](int v) { str += BASE64_CHARS[v]; }, input.begin(), input.end());
    while (str.size() % 4) str += '=';
    return str;
}

std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view str)
{
    if (str.size() % 4 != 0) return std::nullopt;
    // Up to two pad characters, then only alphabet characters.
    if (!str.empty() && str.back() == '=') str.remove_suffix(1);
    // A third "=" would stay in the text and fail, since the table holds -1 for it.
    if (!str.empty() && str.back() == '=') str.remove_suffix(1);

    return DecodeAlphabet<6>(str, BASE64_TABLE);
}

std::string EncodeBase32(Span<const unsigned char> input, bool pad)
{
    std::string str;
    str.reserve(((input.size() + 4) / 5) * 8);
    // The byte 0xff gives 31 and then 28, its last three bits shifted left by two: "74", followed
    // by six pads if wanted.
    RegroupBits<8, 5, true>([&](int v) { str += BASE32_CHARS[v]; }, input.begin(), input.end());
    if (pad) {
        while (str.size() % 8) str += '=';
    }
    return str;
}

std::optional<std::vector<unsigned char>> DecodeBase32(std::string_view str)
{
    if (str.size() % 8 != 0) return std::nullopt;
    // One, three, four or six pad characters, in the steps the encoder's tail lengths allow.
    if (str.ends_with('=')) str.remove_suffix(1);
    // Two pads, which no encoder tail has, are also removed by these steps, but the six letters
    // left carry 30 bits, and RegroupBits refuses the 6 bits over. With five pads one "=" remains
    // and fails in the table.
    if (str.ends_with("==")) str.remove_suffix(2);
    if (str.ends_with('=')) str.remove_suffix(1);
    if (str.ends_with("==")) str.remove_suffix(2);

    return DecodeAlphabet<5>(str, BASE32_TABLE);
}

// Only the last colon can start a port, and only if it is the first character, follows a closing
// bracket or is the sole colon. So "[::1]:80" gives "::1" and 80, while "::1" is all host and
// leaves portOut alone. If the port does not parse, as in "host:", hostOut still receives the
// whole text.
bool SplitHostPort(std::string_view in, uint16_t& portOut, std::string& hostOut)
{
    bool valid = false;
    const size_t colon = in.find_last_of(':');
    const bool have_colon = colon != std::string_view::npos;
    // Testing colon > 0 first keeps colon - 1 from wrapping around.
    const bool bracketed = have_colon && colon > 0 && in[0] == '[' && in[colon - 1] == ']';
    const bool multi_colon = have_colon && colon > 0 && in.find_last_of(':', colon - 1) != std::string_view::npos;
    if (have_colon && (colon == 0 || bracketed || !multi_colon)) {
        uint16_t n;
        if (ParseUInt16(in.substr(colon + 1), &n)) {
            in = in.substr(0, colon);
            portOut = n;
            // Port 0 is stored in portOut and cut from the host, yet the answer is false.
            valid = (portOut != 0);
        }
    } else {
        valid = true;
    }
    if (in.size() >= 2 && in.front() == '[' && in.back() == ']') {
        hostOut = std::string(in.substr(1, in.size() - 2));
    } else {
        hostOut = std::string(in);
    }
    return valid;
}

bool ParseInt32(std::string_view str, int32_t* out) { return ParseIntegral<int32_t>(str, out); }
bool ParseInt64(std::string_view str, int64_t* out) { return ParseIntegral<int64_t>(str, out); }
bool ParseUInt8(std::string_view str, uint8_t* out) { return ParseIntegral<uint8_t>(str, out); }
bool ParseUInt16(std::string_view str, uint16_t* out) { return ParseIntegral<uint16_t>(str, out); }
bool ParseUInt32(std::string_view str, uint32_t* out) { return ParseIntegral<uint32_t>(str, out); }

// Reads sign, digits, fraction and exponent into an integer mantissa and a power of ten, so no
// floating point is involved. With 8 decimals "1.10" gives mantissa 11, one trailing zero and two
// fraction digits; the power is 0 - 2 + 1 + 8 = 7 and the result 110000000.
bool ParseFixedPoint(std::string_view val, int decimals, int64_t* amount_out)
{
    int64_t mantissa = 0;
    int64_t exponent = 0;
    int64_t mantissa_tzeros = 0;
    int64_t point_ofs = 0;
    bool mantissa_sign = false;
    bool exponent_sign = false;
    size_t ptr = 0;
    const size_t end = val.size();

    if (ptr < end && val[ptr] == '-') {
        mantissa_sign = true;
        ++ptr;
    }
    if (ptr < end) {
        if (val[ptr] == '0') {
            // A single leading zero: "00.1" is refused.
            ++ptr;
        } else if (val[ptr] >= '1' && val[ptr] <= '9') {
            while (ptr < end && IsDigit(val[ptr])) {
                if (!ProcessMantissaDigit(val[ptr], mantissa, mantissa_tzeros)) return false;
                ++ptr;
            }
        } else {
            return false;
        }
    } else {
        return false;
    }
    if (ptr < end && val[ptr] == '.') {
        ++ptr;
        if (ptr < end && IsDigit(val[ptr])) {
            while (ptr < end && IsDigit(val[ptr])) {
                if (!ProcessMantissaDigit(val[ptr], mantissa, mantissa_tzeros)) return false;
                ++ptr;
                ++point_ofs;
            }
        } else {
            return false;
        }
    }
    if (ptr < end && (val[ptr] == 'e' || val[ptr] == 'E')) {
        ++ptr;
        if (ptr < end && val[ptr] == '+') {
            ++ptr;
        } else if (ptr < end && val[ptr] == '-') {
            exponent_sign = true;
            ++ptr;
        }
        if (ptr < end && IsDigit(val[ptr])) {
            while (ptr < end && IsDigit(val[ptr])) {
                // Keeps the exponent below 10^18, so neither this step nor the sums further down
                // can overflow.
                if (exponent > MANTISSA_BOUND) return false;
                exponent = exponent * 10 + val[ptr] - '0';
                ++ptr;
            }
        } else {
            return false;
        }
    }
    if (ptr != end) return false;

    if (exponent_sign) exponent = -exponent;
    // Trailing zeros were never multiplied into the mantissa, so they count back here; "0.100"
    // therefore passes even with one decimal.
    exponent = exponent - point_ofs + mantissa_tzeros;
    exponent += decimals;
    // A negative power means digits finer than the scale: "0.001" with 2 decimals gives -1. From
    // 18 up, even a mantissa of 1 would pass the bound; a zero mantissa is refused as well.
    if (exponent < 0 || exponent >= 18) return false;

    if (mantissa_sign) mantissa = -mantissa;
    for (int64_t i = 0; i < exponent; ++i) {
        if (mantissa > MANTISSA_BOUND || mantissa < -MANTISSA_BOUND) return false;
        mantissa *= 10;
    }
    if (mantissa > UPPER_BOUND || mantissa < -UPPER_BOUND) return false;

    if (amount_out) *amount_out = mantissa;
    return true;
}

std::optional<uint64_t> ParseByteUnits(std::string_view str, ByteUnit default_multiplier)
{
    if (str.empty()) return std::nullopt;
    auto multiplier = default_multiplier;
    bool suffix = true;
    // Case matters: "2k" is 2000 and "2K" is 2048. A suffix with no digits before it fails in
    // ToIntegral.
    switch (str.back()) {
    case 'k': multiplier = ByteUnit::k; break;
    case 'K': multiplier = ByteUnit::K; break;
    case 'm': multiplier = ByteUnit::m; break;
    case 'M': multiplier = ByteUnit::M; break;
    case 'g': multiplier = ByteUnit::g; break;
    case 'G': multiplier = ByteUnit::G; break;
    case 't': multiplier = ByteUnit::t; break;
    case 'T': multiplier = ByteUnit::T; break;
    default: suffix = false; break;
    }
    if (suffix) str.remove_suffix(1);
    const auto parsed = ToIntegral<uint64_t>(str);
    if (!parsed) return std::nullopt;
    const uint64_t unit = static_cast<uint64_t>(multiplier);
    // Dividing first avoids the overflow it looks for: "16777215T" passes and "16777216T" does
    // not. No ByteUnit enumerator is zero.
    if (*parsed > std::numeric_limits<uint64_t>::max() / unit) return std::nullopt;
    return *parsed * unit;
}

std::string FormatParagraph(std::string_view in, size_t width, size_t indent)
{
    // indented is either 0 or indent, so this keeps width - indented from wrapping around.
    assert(width >= indent);
    std::string out;
    size_t ptr = 0;
    size_t indented = 0;
    while (ptr < in.size()) {
        size_t lineend = in.find_first_of('\n', ptr);
        if (lineend == std::string_view::npos) lineend = in.size();
        const size_t linelen = lineend - ptr;
        const size_t rem_width = width - indented;
        if (linelen <= rem_width) {
            // The extra character is the line feed; at the end of the text substr simply stops
            // short.
            out += in.substr(ptr, linelen + 1);
            ptr = lineend + 1;
            indented = 0;
            continue;
        }
        // A space exactly at ptr + rem_width still counts, as the line before it fills the width.
        // With width 5 and indent 2, "aaa bbb" breaks at index 3, and "bbb" then fits the 3
        // columns left.
        size_t finalspace = in.find_last_of(" \n", ptr + rem_width);
        if (finalspace == std::string_view::npos || finalspace < ptr) {
            // No break within the width: the word stands alone on a longer line.
            finalspace = in.find_first_of("\n ", ptr);
            if (finalspace == std::string_view::npos) {
                out += in.substr(ptr);
                break;
            }
        }
        out += in.substr(ptr, finalspace - ptr);
        out += '\n';
        // Only the forward search for an overlong word can stop at a line feed, because this line
        // is known to reach beyond the width.
        if (in[finalspace] == '\n') {
            indented = 0;
        } else if (indent) {
            out += std::string(indent, ' ');
            indented = indent;
        }
        ptr = finalspace + 1;
    }
    return out;
}

namespace {
template <typename T>
std::string ToDecimal(T n)
{
    // to_chars never groups digits nor consults a locale.
    char buf[24];
    // The longest int64_t takes 20 characters. to_chars writes no terminator, so res.ptr marks the
    // end.
    const auto res = std::to_chars(buf, buf + sizeof(buf), n);
    return std::string(buf, res.ptr);
}
} // namespace

std::string IntToStringLocaleIndependent(int n) { return ToDecimal(n); }
std::string UIntToStringLocaleIndependent(unsigned int n) { return ToDecimal(n); }
std::string Int64ToStringLocaleIndependent(int64_t n) { return ToDecimal(n); }

std::string ToLower(std::string_view str)
{
    std::string r(str);
    // A char argument selects the char overload, so this does not recurse.
    for (auto& ch : r) ch = ToLower(ch);
    return r;
}

std::string ToUpper(std::string_view str)
{
    std::string r(str);
    for (auto& ch : r) ch = ToUpper(ch);
    return r;
}

std::string Capitalize(std::string str)
{
    // front() must not be called on an empty string.
    if (str.empty()) return str;
    str[0] = ToUpper(str.front());
    return str;
}
