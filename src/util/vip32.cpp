/*
 * Converts key paths between text and lists of 32-bit indexes, where bit 31 carries the hardened
 * marker.
 */
#include <util/vip32.h>

#include <util/strencodings.h>

#include <sstream>

bool ParseHDKeypath(const std::string& keypath_str, std::vector<uint32_t>& keypath)
{
    // getline's splitting: a final "/" adds no step, "//" or a leading "/"
    // give an empty step (which then fails as a number).
    std::stringstream ss(keypath_str);
    std::string item;
    bool first = true;
    while (std::getline(ss, item, '/')) {
        // Only the very first step may be "m": "m" alone succeeds and appends nothing, while "0/m"
        // and "m/m" fail.
        if (item == "m") {
            if (first) {
                first = false;
                continue;
            }
            return false;
        }
        uint32_t path = 0;
        const size_t pos = item.find('\'');
        if (pos != std::string::npos) {
            if (pos != item.size() - 1) return false; // the apostrophe must come last
            path |= HARDENED_BIT;
            item = item.substr(0, item.size() - 1);
        }
        // An empty item passes this test, so rejecting it is left to ParseUInt32.
        if (item.find_first_not_of("0123456789") != std::string::npos) return false;
        uint32_t number;
        if (!ParseUInt32(item, &number)) return false;
        // For "44'" the bit set above and the number combine to 0x8000002C.
        path |= number;
        keypath.push_back(path);
        first = false;
    }
    return true;
}

std::string FormatHDKeypath(const std::vector<uint32_t>& path, bool apostrophe)
{
    std::string ret;
    for (const uint32_t i : path) {
        // Bit 31 is masked out, so 0x80000001 prints as 1 followed by its marker.
        ret += "/" + std::to_string(i & ~HARDENED_BIT);
        if (i & HARDENED_BIT) ret += apostrophe ? '\'' : 'h';
    }
    return ret;
}

std::string WriteHDKeypath(const std::vector<uint32_t>& keypath, bool apostrophe)
{
    return "m" + FormatHDKeypath(keypath, apostrophe);
}
