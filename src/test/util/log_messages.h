#ifndef VORLENT_TEST_UTIL_LOG_MESSAGES_H
#define VORLENT_TEST_UTIL_LOG_MESSAGES_H

#include <test/util/log_capture.h>

#include <string>
#include <vector>

namespace test_util {
/** The captured lines that contain text, each cut to start at text, so that
 *  tests compare messages without the timestamp and level prefixes. */
inline std::vector<std::string> MessagesFrom(const LogCapture& log, const std::string& text)
{
    std::vector<std::string> out;
    for (const std::string& line : log.Matching(text)) out.push_back(line.substr(line.find(text)));
    return out;
}
} // namespace test_util

#endif // VORLENT_TEST_UTIL_LOG_MESSAGES_H
