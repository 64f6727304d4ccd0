#ifndef VORLENT_UTIL_TOKENPIPE_H
#define VORLENT_UTIL_TOKENPIPE_H

#include <optional>

/** One end of a token pipe; owns its descriptor. One thread at a time per end. */
class TokenPipeEnd
{
public:
    /** Results besides a token (0..255). */
    static constexpr int TS_ERR = -1; //!< the system call failed
    static constexpr int TS_EOS = -2; //!< end of stream: nothing transferred

    explicit TokenPipeEnd(int fd = -1) noexcept : m_fd{fd} {}
    ~TokenPipeEnd() { Close(); }
    TokenPipeEnd(TokenPipeEnd&& other) noexcept : m_fd{other.m_fd} { other.m_fd = -1; }
    TokenPipeEnd& operator=(TokenPipeEnd&& other) noexcept;
    TokenPipeEnd(const TokenPipeEnd&) = delete;
    TokenPipeEnd& operator=(const TokenPipeEnd&) = delete;

    /** Write one byte. 0 on success, TS_ERR or TS_EOS otherwise. Calls only
     *  write(), so it is safe in a signal handler. */
    int TokenWrite(unsigned char token) noexcept;

    /** Read one byte, blocking. The byte, TS_ERR, or TS_EOS once the write end
     *  is closed and the pipe is drained. */
    int TokenRead() noexcept;

    void Close() noexcept;
    bool IsOpen() const noexcept { return m_fd != -1; }

private:
    int m_fd;
};

/** A pipe carrying single-byte wake-up tokens. Both descriptors are
 *  close-on-exec, so child processes inherit neither. */
class TokenPipe
{
public:
    static std::optional<TokenPipe> Make() noexcept;

    ~TokenPipe() { Close(); }
    TokenPipe(TokenPipe&& other) noexcept;
    TokenPipe& operator=(TokenPipe&& other) noexcept;
    TokenPipe(const TokenPipe&) = delete;
    TokenPipe& operator=(const TokenPipe&) = delete;

    /** Hand over an end; the pipe no longer closes it. */
    TokenPipeEnd TakeReadEnd() noexcept;
    TokenPipeEnd TakeWriteEnd() noexcept;

    void Close() noexcept;

private:
    TokenPipe(int read_fd, int write_fd) noexcept : m_fds{read_fd, write_fd} {}
    int m_fds[2];
};

#endif // VORLENT_UTIL_TOKENPIPE_H
