#ifndef VORLENT_UTIL_ASMAP_H
#define VORLENT_UTIL_ASMAP_H

#include <cstdint>
#include <vector>

namespace fs {
class path;
} // namespace fs

/** The AS number the program maps the address bits to (0 when it ends in a
 *  mismatch before any default). Only for programs that passed
 *  SanityCheckASMap with the address length; anything else is a fatal
 *  internal error. */
uint32_t Interpret(const std::vector<bool>& asmap, const std::vector<bool>& ip);

/** Whether every address of `bits` bits runs to a RETURN inside the program.
 *  Never reads outside the program. */
bool SanityCheckASMap(const std::vector<bool>& asmap, int bits);

/** Load a program from a file: its bits, or an empty vector when the file
 *  cannot be opened or fails the check. */
std::vector<bool> DecodeAsmap(const fs::path& path);

#endif // VORLENT_UTIL_ASMAP_H
