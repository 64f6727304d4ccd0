#include <common/run_command.h>

#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/subprocess.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace {
std::string FirstLine(const std::vector<char>& bytes)
{
    return {bytes.begin(), std::find(bytes.begin(), bytes.end(), '\n')};
}
} // namespace

UniValue RunCommandParseJSON(const std::string& command, const std::string& input, std::chrono::milliseconds timeout)
{
    if (command.empty()) return UniValue{};
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    subprocess::Popen child(command);
    const auto output = child.communicate(input, deadline);
    if (!output) throw std::runtime_error(strprintf("RunCommandParseJSON error: process(%s) timed out\n", command));
    if (child.retcode != 0) {
        throw std::runtime_error(strprintf("RunCommandParseJSON error: process(%s) returned %d: %s\n", command,
                                           child.retcode, FirstLine(output->err)));
    }
    const std::string line = FirstLine(output->out);
    UniValue reply;
    if (!reply.read(line)) throw std::runtime_error("Unable to parse JSON: " + line);
    return reply;
}
