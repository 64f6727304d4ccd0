/*
 * Converts between bytes and base 58 text, with or without a four-byte checksum at the end. Both
 * directions are long base conversions in a big-endian digit buffer: each input digit multiplies
 * the number so far and is added as a carry from the right. Leading zero bytes do not change the
 * number's value, so they are counted separately and stand as leading '1' characters. The checked
 * variants wrap the plain ones, appending or verifying the first four bytes of the hash.
 */
#include <base58.h>

#include <hash.h>
#include <util/check.h>
#include <util/overflow.h>

#include <cstring>
#include <limits>

namespace {
// A character's position is its digit value; the decoding table below must agree with it.
const char* const pszBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
const int8_t mapBase58[256] = {
    -1,-1,-1,-1,-1,-1,-1,-1, -1,-1,-1,-1,-1,-1,-1,-1,
    -1,-1,-1,-1,-1,-1,-1,-1, -1,-1,-1,-1,-1,-1,-1,-1,
    -1,-1,-1,-1,-1,-1,-1,-1, -1,-1,-1,-1,-1,-1,-1,-1,
    -1, 0, 1, 2, 3, 4, 5, 6,  7, 8,-1,-1,-1,-1,-1,-1,
    -1, 9,10,11,12,13,14,15, 16,-1,17,18,19,20,21,-1,
    22,23,24,25,26,27,28,29, 30,31,32,-1,-1,-1,-1,-1,
    -1,33,34,35,36,37,38,39, 40,41,42,43,-1,44,45,46,
    47,48,49,50,51,52,53,54, 55,56,57,-1,-1,-1,-1,-1,
    -1,-1,-1,-1,-1,-1,-1,-1, -1,-1,-1,-1,-1,-1,-1,-1,
    -1,-1,-1,-1,-1,-1,-1,-1, -1,-1,-1,-1,-1,-1,-1,-1,
    -1,-1,-1,-1,-1,-1,-1,-1, -1,-1,-1,-1,-1,-1,-1,-1,
    -1,-1,-1,-1,-1,-1,-1,-1, -1,-1,-1,-1,-1,-1,-1,-1,
    -1,-1,-1,-1,-1,-1,-1,-1, -1,-1,-1,-1,-1,-1,-1,-1,
    -1,-1,-1,-1,-1,-1,-1,-1, -1,-1,-1,-1,-1,-1,-1,-1,
    -1,-1,-1,-1,-1,-1,-1,-1, -1,-1,-1,-1,-1,-1,-1,-1,
    -1,-1,-1,-1,-1,-1,-1,-1, -1,-1,-1,-1,-1,-1,-1,-1,
};

bool IsBase58Space(char c)
{
    // A fixed set, unlike std::isspace, whose answer depends on the locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool DecodeBase58(const char* psz, std::vector<unsigned char>& vch, int max_ret_len)
{
    while (*psz && IsBase58Space(*psz)) psz++;
    int zeroes = 0;
    int length = 0;
    while (*psz == '1') {
        zeroes++;
        if (zeroes > max_ret_len) return false;
        psz++;
    }
    // log(58) / log(256), rounded up.
    int size = strlen(psz) * 733 / 1000 + 1;
    std::vector<unsigned char> b256(size);
    static_assert(std::size(mapBase58) == 256, "one entry per byte");
    while (*psz && !IsBase58Space(*psz)) {
        int carry = mapBase58[(uint8_t)*psz];
        if (carry == -1) return false;
        int i = 0;
        // The pass goes on while a carry remains or digits already in use still need multiplying.
        // Decoding "2g" stores 1, then computes 39 + 58 * 1 = 97, the single byte 0x61.
        for (std::vector<unsigned char>::reverse_iterator it = b256.rbegin(); (carry != 0 || i < length) && (it != b256.rend()); ++it, ++i) {
            carry += 58 * (*it);
            *it = carry % 256;
            carry /= 256;
        }
        Assert(carry == 0);
        length = i;
        // Checked after each character, so an overlong string stops early instead of running the
        // quadratic loop to its end.
        if (length + zeroes > max_ret_len) return false;
        psz++;
    }
    while (IsBase58Space(*psz)) psz++;
    if (*psz != 0) return false;
    // Skips the unused front of the buffer, which was sized by an upper estimate.
    std::vector<unsigned char>::iterator it = b256.begin() + (size - length);
    vch.assign(zeroes, 0x00);
    while (it != b256.end()) vch.push_back(*(it++));
    return true;
}

bool ContainsNul(const std::string& str) { return str.find('\0') != std::string::npos; }
} // namespace

std::string EncodeBase58(Span<const unsigned char> input)
{
    int zeroes = 0;
    int length = 0;
    while (input.size() > 0 && input[0] == 0) {
        input = input.subspan(1);
        zeroes++;
    }
    // log(256) / log(58), rounded up.
    int size = input.size() * 138 / 100 + 1;
    std::vector<unsigned char> b58(size);
    while (input.size() > 0) {
        int carry = input[0];
        int i = 0;
        // The byte 0x61 is 97 = 1 * 58 + 39, written as "2g".
        for (std::vector<unsigned char>::reverse_iterator it = b58.rbegin(); (carry != 0 || i < length) && (it != b58.rend()); it++, i++) {
            carry += 256 * (*it);
            *it = carry % 58;
            carry /= 58;
        }
        Assert(carry == 0);
        length = i;
        input = input.subspan(1);
    }
    std::vector<unsigned char>::iterator it = b58.begin() + (size - length);
    while (it != b58.end() && *it == 0) it++;
    std::string str;
    str.reserve(zeroes + (b58.end() - it));
    str.assign(zeroes, '1');
    while (it != b58.end()) str += pszBase58[*(it++)];
    return str;
}

bool DecodeBase58(const std::string& str, std::vector<unsigned char>& vchRet, int max_ret_len)
{
    // c_str() would end at an embedded NUL and the rest of the string would be ignored.
    if (ContainsNul(str)) return false;
    // Decoding into a local leaves vchRet unchanged on failure.
    std::vector<unsigned char> out;
    if (!DecodeBase58(str.c_str(), out, max_ret_len)) return false;
    vchRet = std::move(out);
    return true;
}

std::string EncodeBase58Check(Span<const unsigned char> input)
{
    std::vector<unsigned char> vch(input.begin(), input.end());
    uint256 hash = Hash(vch);
    vch.insert(vch.end(), hash.data(), hash.data() + 4);
    return EncodeBase58(vch);
}

bool DecodeBase58Check(const std::string& str, std::vector<unsigned char>& vchRet, int max_ret_len)
{
    if (ContainsNul(str)) return false;
    // The caller's limit covers the payload alone, so 21 becomes 25 with the checksum. Saturating
    // keeps the largest int usable as a limit.
    const int limit = SaturatingAdd(max_ret_len, 4);
    // The size test must precede the subtractions below, which would wrap around for fewer than
    // four bytes.
    if (!DecodeBase58(str.c_str(), vchRet, limit) || (vchRet.size() < 4)) {
        vchRet.clear();
        return false;
    }
    // The last four bytes are the checksum.
    uint256 hash = Hash(Span<const unsigned char>{vchRet}.first(vchRet.size() - 4));
    if (memcmp(&hash, &vchRet[vchRet.size() - 4], 4) != 0) {
        vchRet.clear();
        return false;
    }
    vchRet.resize(vchRet.size() - 4);
    return true;
}
