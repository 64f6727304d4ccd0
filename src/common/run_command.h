#ifndef VORLENT_COMMON_RUN_COMMAND_H
#define VORLENT_COMMON_RUN_COMMAND_H

#include <chrono>
#include <string>

class UniValue;

/** How long one run of an external program may take: long enough for a person to confirm on a
 *  signing device. */
inline constexpr std::chrono::seconds DEFAULT_COMMAND_TIMEOUT{600};

/** Runs command (split at every space and tab, never through a shell) with input on its
 *  standard input and returns the first line of its standard output parsed as JSON; a null
 *  value, running nothing, for an empty command. Throws std::runtime_error when the program
 *  exits non-zero, is killed, prints no JSON or outlives the timeout (its process group is then
 *  killed), and the subprocess exceptions when it cannot be started or waited for. */
UniValue RunCommandParseJSON(const std::string& command, const std::string& input = "",
                             std::chrono::milliseconds timeout = DEFAULT_COMMAND_TIMEOUT);

#endif // VORLENT_COMMON_RUN_COMMAND_H
