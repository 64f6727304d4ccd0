#ifndef VK_BENCH_HTTP_CONNECTION_H
#define VK_BENCH_HTTP_CONNECTION_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace bench_http {

/** One kept-alive connection that sends a request and reads its reply. */
class Connection
{
public:
    explicit Connection(uint16_t port) : m_fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)}
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
    }
    ~Connection() { ::close(m_fd); }

    /** The reply's body; aborts on anything but a 200. */
    std::string RoundTrip(const std::string& request)
    {
        if (::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) std::abort();
        size_t end;
        while ((end = m_buf.find("\r\n\r\n")) == std::string::npos) Fill();
        if (m_buf.compare(0, 12, "HTTP/1.1 200") != 0) std::abort();
        const size_t cl = m_buf.find("Content-Length: ");
        const size_t length = cl < end ? std::stoul(m_buf.substr(cl + 16)) : 0;
        while (m_buf.size() < end + 4 + length) Fill();
        std::string body = m_buf.substr(end + 4, length);
        m_buf.erase(0, end + 4 + length);
        return body;
    }

private:
    void Fill()
    {
        // As large as a loopback socket hands out at once: a multi-megabyte body is read in
        // few calls, as a client that cares for speed reads it.
        char chunk[65536];
        const ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), 0);
        if (n <= 0) std::abort();
        m_buf.append(chunk, size_t(n));
    }
    int m_fd;
    std::string m_buf;
};

} // namespace bench_http

#endif // VK_BENCH_HTTP_CONNECTION_H
