/*
 * Sends single bytes through a pipe whose descriptors have one owner each. Make opens both, the
 * Take methods move them into TokenPipeEnd objects, and -1 marks a holder that has nothing to
 * close.
 */
#include <util/tokenpipe.h>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

TokenPipeEnd& TokenPipeEnd::operator=(TokenPipeEnd&& other) noexcept
{
    // Without this test a self-move would close the descriptor and lose it.
    if (this != &other) {
        Close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

int TokenPipeEnd::TokenWrite(unsigned char token) noexcept
{
    while (true) {
        const ssize_t result = write(m_fd, &token, 1);
        if (result < 0) {
            // A signal interrupted the call before it moved the byte, so it is tried again.
            if (errno != EINTR) return TS_ERR;
        } else if (result == 0) {
            return TS_EOS;
        } else {
            return 0;
        }
    }
}

// The byte is returned unsigned, which keeps 0 to 255 apart from the negative results. End of
// stream needs every write descriptor closed, including one still held by the TokenPipe.
int TokenPipeEnd::TokenRead() noexcept
{
    unsigned char token;
    while (true) {
        const ssize_t result = read(m_fd, &token, 1);
        if (result < 0) {
            if (errno != EINTR) return TS_ERR;
        } else if (result == 0) {
            return TS_EOS;
        } else {
            return token;
        }
    }
}

void TokenPipeEnd::Close() noexcept
{
    if (m_fd != -1) (void)close(m_fd);
    m_fd = -1;
}

std::optional<TokenPipe> TokenPipe::Make() noexcept
{
    int fds[2] = {-1, -1};
    // The flag takes effect with the creation itself, so a fork and exec in another thread cannot
    // slip in between.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return TokenPipe(fds[0], fds[1]);
}

TokenPipe::TokenPipe(TokenPipe&& other) noexcept : m_fds{other.m_fds[0], other.m_fds[1]}
{
    other.m_fds[0] = other.m_fds[1] = -1;
}

TokenPipe& TokenPipe::operator=(TokenPipe&& other) noexcept
{
    if (this != &other) {
        Close();
        m_fds[0] = other.m_fds[0];
        m_fds[1] = other.m_fds[1];
        other.m_fds[0] = other.m_fds[1] = -1;
    }
    return *this;
}

TokenPipeEnd TokenPipe::TakeReadEnd() noexcept
{
    TokenPipeEnd end(m_fds[0]);
    m_fds[0] = -1;
    return end;
}

TokenPipeEnd TokenPipe::TakeWriteEnd() noexcept
{
    TokenPipeEnd end(m_fds[1]);
    m_fds[1] = -1;
    return end;
}

void TokenPipe::Close() noexcept
{
    for (int& fd : m_fds) {
        if (fd != -1) (void)close(fd);
        fd = -1;
    }
}
