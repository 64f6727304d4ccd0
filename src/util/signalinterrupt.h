#ifndef VORLENT_UTIL_SIGNALINTERRUPT_H
#define VORLENT_UTIL_SIGNALINTERRUPT_H

#include <util/tokenpipe.h>

#include <atomic>

namespace util {
/** The shutdown request: a flag that any thread or a signal handler may raise.
 *  Raising it also writes one token to a pipe, so a thread can block until it
 *  is raised. */
class SignalInterrupt
{
public:
    /** Throws a std::ios_base::failure whose text is exactly "Could not create TokenPipe". */
    SignalInterrupt();
    /** Use the given pipe ends; lets tests supply an end that fails. */
    SignalInterrupt(TokenPipeEnd read_end, TokenPipeEnd write_end) noexcept;

    explicit operator bool() const { return m_flag; }
    /** Raise the interrupt. Lock- and allocation-free, safe in a signal handler.
     *  False only when writing the token failed. */
    bool operator()();
    /** Withdraw a raised interrupt (start-up only, on one thread). False when
     *  reading the token back failed; the interrupt then stays raised. */
    bool reset();
    /** Block until the interrupt is raised. The token is written back, so that reset and
     *  other waiters still find it. False when reading or writing it failed. */
    bool wait();

private:
    std::atomic<bool> m_flag{false};
    /** Set only once a token is in the pipe, so reset never waits for a token
     *  that a failed write never delivered. */
    std::atomic<bool> m_token_written{false};
    TokenPipeEnd m_pipe_r;
    TokenPipeEnd m_pipe_w;
};
} // namespace util

#endif // VORLENT_UTIL_SIGNALINTERRUPT_H
