#ifndef VORLENT_TEST_UTIL_CHILD_FDS_H
#define VORLENT_TEST_UTIL_CHILD_FDS_H

#include <cstdio>
#include <set>
#include <string>

namespace test_util {
/** The descriptors a freshly executed child process holds, read by the child
 *  itself from /proc/self/fd. */
inline std::set<int> ChildDescriptors()
{
    std::set<int> fds;
    FILE* out = popen("ls /proc/self/fd", "r");
    if (out == nullptr) return fds;
    char line[64];
    while (fgets(line, sizeof(line), out) != nullptr) {
        fds.insert(std::stoi(line));
    }
    pclose(out);
    return fds;
}
} // namespace test_util

#endif // VORLENT_TEST_UTIL_CHILD_FDS_H
