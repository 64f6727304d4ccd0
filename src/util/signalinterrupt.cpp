#include <util/signalinterrupt.h>

#include <serialize.h>

#include <ios>
#include <optional>
#include <utility>

namespace util {
namespace {
constexpr unsigned char TOKEN{'x'};
} // namespace

SignalInterrupt::SignalInterrupt()
{
    std::optional<TokenPipe> pipe = TokenPipe::Make();
    // StreamError: a plain std::ios_base::failure would append ": iostream error" to the text.
    if (!pipe) throw StreamError("Could not create TokenPipe");
    m_pipe_r = pipe->TakeReadEnd();
    m_pipe_w = pipe->TakeWriteEnd();
}

SignalInterrupt::SignalInterrupt(TokenPipeEnd read_end, TokenPipeEnd write_end) noexcept
    : m_pipe_r{std::move(read_end)}, m_pipe_w{std::move(write_end)}
{
}

bool SignalInterrupt::operator()()
{
    // The exchange makes exactly one raiser write the token, however many
    // threads or nested handlers raise at once.
    if (m_flag.exchange(true)) return true;
    if (m_pipe_w.TokenWrite(TOKEN) != 0) return false;
    m_token_written.store(true);
    return true;
}

bool SignalInterrupt::wait()
{
    if (m_pipe_r.TokenRead() != TOKEN) return false;
    return m_pipe_w.TokenWrite(TOKEN) == 0;
}

bool SignalInterrupt::reset()
{
    if (m_flag && m_token_written) {
        if (m_pipe_r.TokenRead() != TOKEN) return false;
        m_token_written.store(false);
    }
    m_flag = false;
    return true;
}
} // namespace util
