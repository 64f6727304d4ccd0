/*
 * Turns 5-bit values into checksummed text and back, and points at likely typing errors when the
 * checksum fails. Encoder and decoder run the hrp and the values through the same 30-bit residue:
 * the encoder picks six letters that bring it to the variant's constant, and the decoder compares
 * it with both constants. The locator evaluates that residue at three powers of alpha in GF(1024)
 * and solves for one or two wrong letters. The tables it needs are built at compile time and never
 * change.
 */
#include <bech32.h>

#include <util/check.h>
#include <util/polymod.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <numeric>
#include <optional>

namespace bech32 {

namespace {

typedef std::vector<uint8_t> data;

const char* const CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Inverse of CHARSET for ASCII codes, filled for both cases, so 'q' and 'Q' both give 0.
// Characters outside the alphabet, such as '1' and 'b', keep -1. Callers must check that the code
// is below 128 before indexing.
constexpr std::array<int8_t, 128> MakeCharsetRev()
{
    std::array<int8_t, 128> rev{};
    for (auto& v : rev) v = -1;
    for (int i = 0; i < 32; ++i) {
        const char c = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"[i];
        rev[(unsigned char)c] = i;
        if (c >= 'a' && c <= 'z') rev[(unsigned char)(c - 'a' + 'A')] = i;
    }
    return rev;
}
constexpr std::array<int8_t, 128> CHARSET_REV = MakeCharsetRev();

/** GF(32) multiplication modulo x^5 + x^3 + 1. */
constexpr uint8_t GF32Mul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    // Adds a * 2^i for each set bit of b, reducing a whenever doubling reaches bit 5. For 16 times
    // 2, doubling gives 32, 32 ^ 0x29 = 9, and bit 1 of b adds it: the result is 9.
    for (int i = 0; i < 5; ++i) {
        if (b & (1 << i)) r ^= a;
        a <<= 1;
        if (a & 32) a ^= 0x29;
    }
    return r;
}

/** GF(1024) as a + b*alpha with alpha^2 = 9*alpha + 23, stored a | b << 5. */
constexpr uint16_t GF1024Mul(uint16_t x, uint16_t y)
{
    const uint8_t a = x & 31, b = x >> 5, c = y & 31, d = y >> 5;
    // The alpha^2 term folds back into both halves. For 32 * 32, b = d = 1 and a = c = 0, so lo =
    // 23, hi = 9 and the result is 23 | 288 = 311, the value asserted for exp[2].
    const uint8_t bd = GF32Mul(b, d);
    const uint8_t lo = GF32Mul(a, c) ^ GF32Mul(23, bd);
    const uint8_t hi = GF32Mul(a, d) ^ GF32Mul(b, c) ^ GF32Mul(9, bd);
    return lo | (hi << 5);
}

struct Tables {
    std::array<uint16_t, 1023> exp{};
    std::array<int16_t, 1024> log{};
    std::array<uint32_t, 30> syndrome{}; // by residue bit
};

// The powers of alpha repeat after 1023 steps, so a larger exponent wraps round. It must not be
// negative.
constexpr uint16_t Pow(const std::array<uint16_t, 1023>& exp, long e) { return exp[e % 1023]; }

constexpr Tables MakeTables()
{
    Tables t{};
    uint16_t v = 1;
    for (int i = 0; i < 1023; ++i) {
        t.exp[i] = v;
        v = GF1024Mul(v, 32);
    }
    // Zero is no power of alpha, so its log is marked -1; LocateErrors has to rule out zero before
    // it uses a log.
    t.log[0] = -1;
    for (int i = 0; i < 1023; ++i) t.log[t.exp[i]] = i;
    // Residue bit 5 * i + k stands for the value 1 << k at x^i, and its entry holds that term at
    // the three powers. Row 0 stays zero because x^0 is 1 everywhere; Syndrome adds those five
    // bits directly.
    for (int i = 1; i <= 5; ++i) {
        for (int k = 0; k < 5; ++k) {
            uint32_t c = 0;
            for (int j = 0; j < 3; ++j) c |= uint32_t(GF1024Mul(1 << k, Pow(t.exp, (997L + j) * i))) << (10 * j);
            t.syndrome[5 * i + k] = c;
        }
    }
    return t;
}
constexpr Tables TABLES = MakeTables();
static_assert(TABLES.exp[1] == 32 && TABLES.exp[2] == 311 && TABLES.exp[3] == 139);
static_assert(TABLES.log[1] == 0 && TABLES.log[2] == 99 && TABLES.log[3] == 363);
static_assert(TABLES.syndrome[5] == 0x3d0195bd && TABLES.syndrome[29] == 0x1299fb28);

// NONE has no constant, so passing it trips the assertion.
uint32_t EncodingConstant(Encoding encoding)
{
    assert(encoding == Encoding::BECH32 || encoding == Encoding::BECH32M);
    return encoding == Encoding::BECH32 ? 1 : 0x2bc830a3;
}

using BechPolyMod = PolyMod5<uint32_t, 30, std::array<uint32_t, 5>{0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3}>;

constexpr uint32_t PolyModStep(uint32_t c, uint8_t v) { return BechPolyMod::Step(c, v); }
// EncodeValues mixes pairs with single steps while PolyMod takes single steps alone, so a pair
// must equal two steps or encoded strings would not decode.
constexpr uint32_t PolyModPair(uint32_t c, uint8_t first, uint8_t second) { return BechPolyMod::Pair(c, first, second); }

/** The residue modulo the generator of the value sequence; 1 for an empty one. */
uint32_t PolyMod(const data& v)
{
    // Starting from 1 rather than 0 makes leading zero values change the residue.
    uint32_t c = 1;
    for (const auto v_i : v) c = PolyModStep(c, v_i);
    return c;
}

/** The residue evaluated at alpha^997, ^998 and ^999, one 10-bit field each. */
uint32_t Syndrome(const uint32_t residue)
{
    uint32_t low = residue & 0x1f;
    // The constant term has the same value at each of the three points, so it is copied into all
    // three fields. Evaluation is linear, which lets the remaining bits be XORed in one at a time.
    uint32_t result = low ^ (low << 10) ^ (low << 20);
    for (int i = 5; i < 30; ++i) {
        if ((residue >> i) & 1) result ^= TABLES.syndrome[i];
    }
    return result;
}

inline unsigned char LowerCase(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? (c - 'A') + 'a' : c;
}

/** Appends the position of every byte outside 33..126 and every letter of the other case. */
bool ValidateCharacters(const std::string& str, std::vector<int>& errors)
{
    // The first letter fixes the case, so at most one flag is ever set: "aBC" reports positions 1
    // and 2. Digits and punctuation fix nothing.
    bool lower = false, upper = false;
    for (size_t i = 0; i < str.size(); ++i) {
        unsigned char c{(unsigned char)(str[i])};
        if (c >= 'a' && c <= 'z') {
            if (upper) {
                errors.push_back(i);
            } else {
                lower = true;
            }
        } else if (c >= 'A' && c <= 'Z') {
            if (lower) {
                errors.push_back(i);
            } else {
                upper = true;
            }
        } else if (c < 33 || c > 126) {
            errors.push_back(i);
        }
    }
    return errors.empty();
}

// Splits each hrp character into its top three and low five bits, with a zero between the two
// groups: "bc" becomes 3, 3, 0, 2, 3. Case changes the high bits, so callers lower the hrp first.
data ExpandForChecksum(const std::string& hrp, const data& values)
{
    data ret;
    ret.reserve(hrp.size() * 2 + 1 + values.size() + 6);
    for (size_t i = 0; i < hrp.size(); ++i) ret.push_back(static_cast<unsigned char>(hrp[i]) >> 5);
    ret.push_back(0);
    for (size_t i = 0; i < hrp.size(); ++i) ret.push_back(static_cast<unsigned char>(hrp[i]) & 0x1f);
    ret.insert(ret.end(), values.begin(), values.end());
    return ret;
}

// The values must still include the six checksum letters; with them a valid string leaves exactly
// its variant's constant.
Encoding VerifyChecksum(const std::string& hrp, const data& values)
{
    const uint32_t check = PolyMod(ExpandForChecksum(hrp, values));
    if (check == EncodingConstant(Encoding::BECH32)) return Encoding::BECH32;
    if (check == EncodingConstant(Encoding::BECH32M)) return Encoding::BECH32M;
    return Encoding::NONE;
}

} // namespace

std::string EncodeValues(Encoding encoding, const std::string& hrp, Span<const uint8_t> values)
{
    // Decode lowers the hrp before checking, so a checksum computed over upper-case letters would
    // not verify.
    for (const char& c : hrp) assert(c < 'A' || c > 'Z');

    // The checksum over what a decoder checks (the hrp's high bits, a zero, its low bits, the
    // values) and six zeros, step by step without building that sequence.
    uint32_t mod = 1;
    for (const char c : hrp) mod = PolyModStep(mod, static_cast<unsigned char>(c) >> 5);
    mod = PolyModStep(mod, 0);
    for (const char c : hrp) mod = PolyModStep(mod, static_cast<unsigned char>(c) & 0x1f);
    size_t i = 0;
    for (; i + 2 <= values.size(); i += 2) mod = PolyModPair(mod, values[i], values[i + 1]);
    if (i < values.size()) mod = PolyModStep(mod, values[i]);
    for (int j = 0; j < 3; ++j) mod = PolyModPair(mod, 0, 0);
    // The six zeros held the checksum's place. XORing in the constant now makes the finished
    // string's residue come out as that constant.
    mod ^= EncodingConstant(encoding);

    // The fill character doubles as the separator: the copy below steps over one position and
    // leaves its '1' standing. Two hrp characters and 32 values give 2 + 1 + 32 + 6 = 41
    // characters.
    std::string ret(hrp.size() + 1 + values.size() + 6, '1');
    char* out = std::copy(hrp.begin(), hrp.end(), ret.data()) + 1;
    // Each value must be below 32, the length of the alphabet.
    for (const uint8_t v : values) *out++ = CHARSET[v];
    // The highest five bits go first, with shifts 25, 20, down to 0, matching the order in which
    // the residue takes values in.
    for (int i = 0; i < 6; ++i) *out++ = CHARSET[(mod >> (5 * (5 - i))) & 31];
    return ret;
}

DecodedString Decode(const std::string& str, CharLimit limit)
{
    std::vector<int> errors;
    if (!ValidateCharacters(str, errors)) return {};
    // The last '1' is the separator: the hrp may contain that character, but the data alphabet
    // does not.
    size_t pos = str.rfind('1');
    if (str.size() > limit) return {};
    // Six checksum letters must follow the separator, which also keeps the final trim within the
    // vector. With pos = 1 the shortest length accepted is 8.
    if (pos == str.npos || pos == 0 || pos + 7 > str.size()) return {};
    data values(str.size() - 1 - pos);
    for (size_t i = 0; i < str.size() - 1 - pos; ++i) {
        unsigned char c = str[i + pos + 1];
        int8_t rev = c < 128 ? CHARSET_REV[c] : -1;
        if (rev == -1) return {};
        values[i] = rev;
    }
    std::string hrp;
    hrp.reserve(pos);
    for (size_t i = 0; i < pos; ++i) hrp += LowerCase(str[i]);
    Encoding result = VerifyChecksum(hrp, values);
    if (result == Encoding::NONE) return {};
    return {result, std::move(hrp), data(values.begin(), values.end() - 6)};
}

// Positions count from 0 in str. An empty message means the string is valid; an empty list beside
// a message means that no position could be named.
std::pair<std::string, std::vector<int>> LocateErrors(const std::string& str, CharLimit limit)
{
    std::vector<int> error_locations{};

    if (str.size() > limit) {
        // Marks every position past the limit: 92 characters against 90 give 90 and 91.
        error_locations.resize(str.size() - limit);
        std::iota(error_locations.begin(), error_locations.end(), static_cast<int>(limit));
        return std::make_pair("Bech32 string too long", std::move(error_locations));
    }

    if (!ValidateCharacters(str, error_locations)) return std::make_pair("Invalid character or mixed case", std::move(error_locations));

    size_t pos = str.rfind('1');
    if (pos == str.npos) return std::make_pair("Missing separator", std::vector<int>{});
    if (pos == 0 || pos + 7 > str.size()) {
        error_locations.push_back(pos);
        return std::make_pair("Invalid separator position", std::move(error_locations));
    }

    std::string hrp;
    hrp.reserve(pos);
    for (size_t i = 0; i < pos; ++i) hrp += LowerCase(str[i]);

    size_t length = str.size() - 1 - pos; // data part length
    data values(length);
    for (size_t i = pos + 1; i < str.size(); ++i) {
        unsigned char c = str[i];
        int8_t rev = c < 128 ? CHARSET_REV[c] : -1;
        if (rev == -1) {
            error_locations.push_back(i);
            return std::make_pair("Invalid Base 32 character", std::move(error_locations));
        }
        values[i - pos - 1] = rev;
    }

    const auto& EXP = TABLES.exp;
    const auto& LOG = TABLES.log;

    std::optional<Encoding> error_encoding;
    for (Encoding encoding : {Encoding::BECH32, Encoding::BECH32M}) {
        std::vector<int> possible_errors;
        // Removing the constant leaves the error's own contribution, so zero means a valid
        // checksum under this variant.
        uint32_t residue = PolyMod(ExpandForChecksum(hrp, values)) ^ EncodingConstant(encoding);

        if (residue != 0) {
            uint32_t syn = Syndrome(residue);
            int s0 = syn & 0x3FF;
            int s1 = (syn >> 10) & 0x3FF;
            int s2 = syn >> 20;

            int l_s0 = LOG.at(s0);
            int l_s1 = LOG.at(s1);
            int l_s2 = LOG.at(s2);

            // One error at p with value e gives s_j = e * alpha^((997 + j) * p); the logs then
            // satisfy 2*l_s1 = l_s0 + l_s2 and the position follows from their difference.
            if (l_s0 != -1 && l_s1 != -1 && l_s2 != -1 && (2 * l_s1 - l_s2 - l_s0 + 2046) % 1023 == 0) {
                // p1 counts back from the last character, which is 0, and is turned into an index
                // into str when stored.
                size_t p1 = (l_s1 - l_s0 + 1023) % 1023;
                // Dividing s0 by alpha^(997 * p1) adds 26 * p1 to its log. The sum need not be
                // reduced, since 1023 is itself a multiple of 33.
                int l_e1 = l_s0 + (1023 - 997) * p1;
                // A log that is a multiple of 33 marks a value inside GF(32).
                if (p1 < length && !(l_e1 % 33)) possible_errors.push_back(str.size() - p1 - 1);
            } else {
                // For two errors, try each p1 and cancel its term: s2 + s1 * alpha^p1 and s1 + s0
                // * alpha^p1 then depend on the other error alone, and their ratio is alpha^p2. A
                // zero in either has no log, so that p1 is skipped.
                for (size_t p1 = 0; p1 < length; ++p1) {
                    const size_t s2_s1p1 = s2 ^ (s1 == 0 ? 0 : EXP.at((l_s1 + p1) % 1023));
                    if (s2_s1p1 == 0) continue;
                    const int l_s2_s1p1 = LOG.at(s2_s1p1);

                    const size_t s1_s0p1 = s1 ^ (s0 == 0 ? 0 : EXP.at((l_s0 + p1) % 1023));
                    if (s1_s0p1 == 0) continue;
                    const int l_s1_s0p1 = LOG.at(s1_s0p1);

                    size_t p2 = (l_s2_s1p1 - l_s1_s0p1 + 1023) % 1023;
                    if (p2 >= length || p1 == p2) continue;

                    const size_t s1_s0p2 = s1 ^ (s0 == 0 ? 0 : EXP.at((l_s0 + p2) % 1023));
                    if (s1_s0p2 == 0) continue;
                    const int l_s1_s0p2 = LOG.at(s1_s0p2);

                    // The log of 1 / (alpha^p1 + alpha^p2). The sum is nonzero because p1 and p2
                    // differ.
                    const int inv_p1_p2 = 1023 - LOG.at(EXP.at(p1) ^ EXP.at(p2));

                    // Both error values must lie in GF(32), as a mistyped letter changes just five
                    // bits; otherwise the pair is no real solution.
                    const int l_e2 = l_s1_s0p1 + inv_p1_p2 + (1023 - 997) * p2;
                    if (l_e2 % 33) continue;

                    const int l_e1 = l_s1_s0p2 + inv_p1_p2 + (1023 - 997) * p1;
                    if (l_e1 % 33) continue;

                    // The larger distance from the end is the earlier character, so storing it
                    // first keeps the positions ascending.
                    if (p1 > p2) {
                        possible_errors.push_back(str.size() - p1 - 1);
                        possible_errors.push_back(str.size() - p2 - 1);
                    } else {
                        possible_errors.push_back(str.size() - p2 - 1);
                        possible_errors.push_back(str.size() - p1 - 1);
                    }
                    break;
                }
            }
        } else {
            // Valid under either variant: candidates kept from the first pass are dropped.
            return std::make_pair("", std::vector<int>{});
        }

        // Keep the shorter explanation; a tie keeps bech32's.
        if (error_locations.empty() || (!possible_errors.empty() && possible_errors.size() < error_locations.size())) {
            error_locations = std::move(possible_errors);
            if (!error_locations.empty()) error_encoding = encoding;
        }
    }
    // A variant is named only if it offered positions.
    std::string error_message = error_encoding == Encoding::BECH32M ? "Invalid Bech32m checksum"
                              : error_encoding == Encoding::BECH32  ? "Invalid Bech32 checksum"
                                                                    : "Invalid checksum";

    return std::make_pair(error_message, std::move(error_locations));
}

} // namespace bech32
