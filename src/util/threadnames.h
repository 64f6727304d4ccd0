#ifndef VORLENT_UTIL_THREADNAMES_H
#define VORLENT_UTIL_THREADNAMES_H

#include <string>

namespace util {
/** Name the calling thread: "v-" + name for the operating system (cut to the
 *  15 bytes the kernel keeps), and name itself as the internal name. */
void ThreadRename(const std::string& name);

/** Set only the internal name of the calling thread (at most 127 characters). */
void ThreadSetInternalName(const std::string& name);

/** The calling thread's internal name; empty when none was set. */
std::string ThreadGetInternalName();
} // namespace util

#endif // VORLENT_UTIL_THREADNAMES_H
