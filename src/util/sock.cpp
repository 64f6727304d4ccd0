#include <util/sock.h>

#include <logging.h>
#include <tinyformat.h>
#include <util/syserror.h>
#include <util/time.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {
bool IOErrorIsPermanent(int err)
{
    return err != EAGAIN && err != EINTR && err != EWOULDBLOCK && err != EINPROGRESS;
}

std::chrono::milliseconds NodeMillis()
{
    return GetTime<std::chrono::milliseconds>();
}
} // namespace

Sock::~Sock() { Close(); }

Sock& Sock::operator=(Sock&& other)
{
    if (this != &other) {
        Close();
        m_socket = other.m_socket;
        other.m_socket = INVALID_SOCKET;
    }
    return *this;
}

ssize_t Sock::Send(const void* data, size_t len, int flags) const { return send(m_socket, data, len, flags); }

ssize_t Sock::Recv(void* buf, size_t len, int flags) const { return recv(m_socket, buf, len, flags); }

int Sock::Connect(const sockaddr* addr, socklen_t addr_len) const { return connect(m_socket, addr, addr_len); }

int Sock::Bind(const sockaddr* addr, socklen_t addr_len) const { return bind(m_socket, addr, addr_len); }

int Sock::Listen(int backlog) const { return listen(m_socket, backlog); }

std::unique_ptr<Sock> Sock::Accept(sockaddr* addr, socklen_t* addr_len) const
{
    // Close-on-exec from the start: notify commands and helper processes must
    // not inherit peer connections.
    const int fd = accept4(m_socket, addr, addr_len, SOCK_CLOEXEC);
    if (fd == SOCKET_ERROR) return nullptr;
    try {
        return std::make_unique<Sock>(static_cast<SOCKET>(fd));
    } catch (...) {
        close(fd);
        return nullptr;
    }
}

int Sock::GetSockOpt(int level, int opt_name, void* opt_val, socklen_t* opt_len) const
{
    return getsockopt(m_socket, level, opt_name, opt_val, opt_len);
}

int Sock::SetSockOpt(int level, int opt_name, const void* opt_val, socklen_t opt_len) const
{
    return setsockopt(m_socket, level, opt_name, opt_val, opt_len);
}

int Sock::GetSockName(sockaddr* name, socklen_t* name_len) const { return getsockname(m_socket, name, name_len); }

bool Sock::SetNonBlocking() const
{
    const int flags = fcntl(m_socket, F_GETFL, 0);
    if (flags == SOCKET_ERROR) return false;
    return fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) != SOCKET_ERROR;
}

// The waits use poll, which takes any descriptor number; select would refuse
// those of FD_SETSIZE and up, which a node with many open files reaches.
bool Sock::IsSelectable() const { return m_socket != INVALID_SOCKET; }

bool Sock::Wait(std::chrono::milliseconds timeout, Event requested, Event* occurred) const
{
    // Shared without ownership: the map must not destroy this object.
    std::shared_ptr<const Sock> shared{this, [](const Sock*) {}};
    EventsPerSock events_per_sock{std::make_pair(shared, Events{requested})};
    if (!WaitMany(timeout, events_per_sock)) return false;
    if (occurred != nullptr) *occurred = events_per_sock.begin()->second.occurred;
    return true;
}

bool Sock::WaitMany(std::chrono::milliseconds timeout, EventsPerSock& events_per_sock) const
{
    std::vector<pollfd> fds;
    fds.reserve(events_per_sock.size());
    for (const auto& [sock, events] : events_per_sock) {
        if (!sock->IsSelectable()) return false;
        pollfd& pfd = fds.emplace_back();
        pfd.fd = static_cast<int>(sock->m_socket);
        pfd.events = POLLPRI;
        if (events.requested & RECV) pfd.events |= POLLIN;
        if (events.requested & SEND) pfd.events |= POLLOUT;
    }
    const auto count = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, std::numeric_limits<int>::max());
    if (poll(fds.data(), fds.size(), static_cast<int>(count)) == SOCKET_ERROR) return false;
    for (const pollfd& pfd : fds) {
        if (pfd.revents & POLLNVAL) return false;
    }
    // The same bits select would have set: a hang-up or an error makes a
    // socket readable, an error makes it writable when writing was asked.
    size_t i{0};
    for (auto& [sock, events] : events_per_sock) {
        const short revents = fds[i++].revents;
        events.occurred = 0;
        if ((events.requested & RECV) && (revents & (POLLIN | POLLHUP | POLLERR))) events.occurred |= RECV;
        if ((events.requested & SEND) && (revents & (POLLOUT | POLLERR))) events.occurred |= SEND;
        if (revents & POLLPRI) events.occurred |= ERR;
    }
    return true;
}

void Sock::SendComplete(Span<const unsigned char> data, std::chrono::milliseconds timeout,
                        CThreadInterrupt& interrupt) const
{
    // Nothing to send is done at once: a send of zero bytes would leave the
    // outcome to whatever error number an earlier call left behind.
    if (data.empty()) return;
    const auto deadline = NodeMillis() + timeout;
    size_t sent{0};
    while (true) {
        const ssize_t ret = Send(data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (ret > 0) {
            sent += static_cast<size_t>(ret);
            if (sent == data.size()) return;
        } else {
            const int err = errno;
            if (IOErrorIsPermanent(err)) throw std::runtime_error(strprintf("send(): %s", NetworkErrorString(err)));
        }
        const auto now = NodeMillis();
        if (now >= deadline) {
            throw std::runtime_error(
                strprintf("Send timeout (sent only %u of %u bytes before that)", sent, data.size()));
        }
        if (interrupt) {
            throw std::runtime_error(
                strprintf("Send interrupted (sent only %u of %u bytes before that)", sent, data.size()));
        }
        const auto wait_time = std::min(deadline - now, std::chrono::milliseconds{MAX_WAIT_FOR_IO});
        (void)Wait(wait_time, SEND);
    }
}

void Sock::SendComplete(Span<const char> data, std::chrono::milliseconds timeout, CThreadInterrupt& interrupt) const
{
    SendComplete(Span<const unsigned char>{reinterpret_cast<const unsigned char*>(data.data()), data.size()}, timeout,
                 interrupt);
}

std::string Sock::RecvUntilTerminator(uint8_t terminator, std::chrono::milliseconds timeout,
                                      CThreadInterrupt& interrupt, size_t max_data) const
{
    const auto deadline = NodeMillis() + timeout;
    std::string data;
    while (true) {
        if (data.size() >= max_data) {
            throw std::runtime_error(strprintf("Received too many bytes without a terminator (%u)", data.size()));
        }
        char buf[512];
        const ssize_t peek_ret = Recv(buf, std::min(sizeof(buf), max_data - data.size()), MSG_PEEK);
        if (peek_ret == -1) {
            const int err = errno;
            if (IOErrorIsPermanent(err)) throw std::runtime_error(strprintf("recv(): %s", NetworkErrorString(err)));
        } else if (peek_ret == 0) {
            throw std::runtime_error("Connection unexpectedly closed by peer");
        } else {
            // Read no further than the terminator: what follows belongs to the
            // next reader.
            const char* end = buf + peek_ret;
            const char* terminator_pos = std::find(static_cast<const char*>(buf), end, static_cast<char>(terminator));
            const bool found = terminator_pos != end;
            const size_t try_len = found ? static_cast<size_t>(terminator_pos - buf + 1) : static_cast<size_t>(peek_ret);
            const ssize_t read_ret = Recv(buf, try_len, 0);
            if (read_ret < 0 || static_cast<size_t>(read_ret) != try_len) {
                throw std::runtime_error(
                    strprintf("recv() returned %u bytes on attempt to read %u bytes but previous peek claimed %u bytes "
                              "are available",
                              read_ret, try_len, peek_ret));
            }
            data.append(buf, found ? try_len - 1 : try_len);
            if (found) return data;
        }
        const auto now = NodeMillis();
        if (now >= deadline) {
            throw std::runtime_error(
                strprintf("Receive timeout (received %u bytes without terminator before that)", data.size()));
        }
        if (interrupt) {
            throw std::runtime_error(
                strprintf("Receive interrupted (received %u bytes without terminator before that)", data.size()));
        }
        const auto wait_time = std::min(deadline - now, std::chrono::milliseconds{MAX_WAIT_FOR_IO});
        (void)Wait(wait_time, RECV);
    }
}

bool Sock::IsConnected(std::string& errmsg) const
{
    if (m_socket == INVALID_SOCKET) {
        errmsg = "not connected";
        return false;
    }
    char c;
    switch (Recv(&c, sizeof(c), MSG_PEEK)) {
    case -1: {
        const int err = errno;
        if (IOErrorIsPermanent(err)) {
            errmsg = NetworkErrorString(err);
            return false;
        }
        return true;
    }
    case 0:
        errmsg = "closed";
        return false;
    default:
        return true;
    }
}

void Sock::Close()
{
    if (m_socket == INVALID_SOCKET) return;
    if (close(m_socket) != 0) {
        LogMessage(VLLog::Level::Error, "Error closing socket %d: %s\n", m_socket, NetworkErrorString(errno));
    }
    m_socket = INVALID_SOCKET;
}

std::string NetworkErrorString(int err)
{
    return SysErrorString(err);
}
