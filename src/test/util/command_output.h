#ifndef VORLENT_TEST_UTIL_COMMAND_OUTPUT_H
#define VORLENT_TEST_UTIL_COMMAND_OUTPUT_H

#include <cstdio>
#include <optional>
#include <string>

namespace test_util {
/** What the shell command writes to its standard output; nothing when it cannot be started. */
inline std::optional<std::string> CommandOutput(const std::string& command)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buf[512];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, got);
    ::pclose(pipe);
    return out;
}
} // namespace test_util

#endif // VORLENT_TEST_UTIL_COMMAND_OUTPUT_H
