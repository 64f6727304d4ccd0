#ifndef VORLENT_UTIL_VIP32_H
#define VORLENT_UTIL_VIP32_H

#include <cstdint>
#include <string>
#include <vector>

/** Bit 31 of a key-path index marks a hardened step. */
static constexpr uint32_t HARDENED_BIT{0x80000000};

/** Parse a key path such as m/0'/1/2'; appends the indexes to keypath. On
 *  failure returns false, with the indexes of the steps before the bad one
 *  appended. Only the apostrophe marks a hardened step here. */
bool ParseHDKeypath(const std::string& keypath_str, std::vector<uint32_t>& keypath);

/** The steps as "/0'/1" (apostrophe) or "/0h/1", without a leading "m". */
std::string FormatHDKeypath(const std::vector<uint32_t>& path, bool apostrophe = false);

/** "m" followed by FormatHDKeypath. */
std::string WriteHDKeypath(const std::vector<uint32_t>& keypath, bool apostrophe = false);

#endif // VORLENT_UTIL_VIP32_H
