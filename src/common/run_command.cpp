#include <common/run_command.h>

#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/subprocess.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {
std::string FirstLine(std::string text)
{
    text.resize(std::min(text.find('\n'), text.size()));
    return text;
}
} // namespace

UniValue RunCommandParseJSON(const std::string& command, const std::string& input, std::chrono::milliseconds timeout)
{
    if (command.empty()) return UniValue{};
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    subprocess::Popen child(command);
    auto output = child.communicate(input, deadline);
    if (!output) throw std::runtime_error(strprintf("RunCommandParseJSON error: process(%s) timed out\n", command));
    if (child.retcode != 0) {
        throw std::runtime_error(strprintf("RunCommandParseJSON error: process(%s) returned %d: %s\n", command,
                                           child.retcode, FirstLine(output->err)));
    }
    const std::string line = FirstLine(std::move(output->out));
    UniValue reply;
    if (!reply.read(line)) throw std::runtime_error("Unable to parse JSON: " + line);
    return reply;
}
