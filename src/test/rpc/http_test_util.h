#ifndef VORLENT_TEST_RPC_HTTP_TEST_UTIL_H
#define VORLENT_TEST_RPC_HTTP_TEST_UTIL_H

// The in-process HTTP server on loopback ports the system picks (-rpcport=0), its options set
// for one test, and a raw-socket client that reads replies byte for byte.

#include <chainparamsbase.h>
#include <common/args.h>
#include <common/settings.h>
#include <httpserver.h>
#include <test/util/log_capture.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rpc_test {

using Options = std::vector<std::pair<std::string, std::string>>;

/** Sets the options (a name given twice has two values) for a scope; all options go after. */
class OptionsScope
{
public:
    explicit OptionsScope(const Options& options)
    {
        gArgs.LockSettings([&](common::Settings& s) {
            s.forced_values.clear();
            s.command_line_values.clear();
            for (const auto& [name, value] : options) s.command_line_values[name.substr(1)].emplace_back(value);
        });
        gArgs.ClearPathCache();
    }
    ~OptionsScope()
    {
        gArgs.LockSettings([](common::Settings& s) {
            s.forced_values.clear();
            s.command_line_values.clear();
        });
        gArgs.ClearPathCache();
    }
    OptionsScope(const OptionsScope&) = delete;
    OptionsScope& operator=(const OptionsScope&) = delete;
};

/** Polls cond until it holds, for at most 20 s (a bound for faults, not a timing). */
inline bool WaitFor(const std::function<bool()>& cond)
{
    for (int i = 0; i < 20000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return cond();
}

struct HttpReply {
    int status{0};
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    /** The values of a header, by case-insensitive name, in order. */
    std::vector<std::string> Headers(const std::string& name) const
    {
        std::vector<std::string> out;
        for (const auto& [k, v] : headers) {
            if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                })) {
                out.push_back(v);
            }
        }
        return out;
    }
};

/** A blocking loopback TCP client. Reads give up after 20 s, so a fault fails the test
 *  instead of hanging it; no test waits for that. */
class RawClient
{
public:
    /** To 127.0.0.1 (or ::1), or to dest from source when given (addresses of the client's family). */
    explicit RawClient(uint16_t port, bool ipv6 = false, const char* dest = nullptr, const char* source = nullptr)
    {
        m_fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int rc;
        if (ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            a.sin6_addr = in6addr_loopback;
            if (dest) inet_pton(AF_INET6, dest, &a.sin6_addr);
            if (source) {
                sockaddr_in6 src{};
                src.sin6_family = AF_INET6;
                inet_pton(AF_INET6, source, &src.sin6_addr);
                if (::bind(m_fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0) return;
            }
            rc = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (dest) inet_pton(AF_INET, dest, &a.sin_addr);
            if (source) {
                sockaddr_in src{};
                src.sin_family = AF_INET;
                inet_pton(AF_INET, source, &src.sin_addr);
                if (::bind(m_fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0) return;
            }
            rc = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        }
        m_connected = rc == 0;
    }
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return m_connected; }
    /** The client's socket, for polling and socket options. */
    int Fd() const { return m_fd; }
    void Close()
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    bool Send(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    /** One reply, by Content-Length (or to the end of the stream without one); no_body for
     *  the reply to HEAD. */
    std::optional<HttpReply> ReadReply(bool no_body = false)
    {
        size_t end;
        while ((end = m_buf.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill()) return std::nullopt;
        }
        HttpReply reply;
        const std::string head = m_buf.substr(0, end);
        m_buf.erase(0, end + 4);
        size_t line_end = head.find("\r\n");
        const std::string status_line = head.substr(0, line_end);
        if (status_line.size() < 12 || status_line.compare(0, 5, "HTTP/") != 0) return std::nullopt;
        reply.status = std::stoi(status_line.substr(9, 3));
        while (line_end != std::string::npos) {
            const size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            reply.headers.emplace_back(line.substr(0, colon), value);
        }
        const auto length = reply.Headers("Content-Length");
        if (no_body) return reply;
        if (length.empty()) {
            while (Fill()) {
            }
            reply.body = std::move(m_buf);
            m_buf.clear();
        } else {
            const size_t want = std::stoul(length.front());
            while (m_buf.size() < want) {
                if (!Fill()) return std::nullopt;
            }
            reply.body = m_buf.substr(0, want);
            m_buf.erase(0, want);
        }
        return reply;
    }

    /** True once the server has closed the connection (no more bytes come). */
    bool ClosedByServer()
    {
        while (Fill()) {
        }
        return m_eof;
    }

private:
    bool Fill()
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return false;
        char chunk[4096];
        const ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            m_eof = true;
            return false;
        }
        m_buf.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int m_fd{-1};
    bool m_connected{false};
    bool m_eof{false};
    std::string m_buf;
};

/** A request as a client writes it. */
inline std::string RequestText(const std::string& method, const std::string& target, const std::string& body = {},
                               const std::vector<std::string>& headers = {})
{
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers) text += h + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

/** The server with test options, started; stopped (interrupted first) when the fixture goes. */
class HttpServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectBaseParams(ChainType::REGTEST);
        LogInstance().EnableCategory("http");
    }
    void TearDown() override
    {
        StopServer();
        LogInstance().DisableCategory("http");
    }

    /** Init (with -rpcport=0 unless given) and, if Init succeeds and start is set, Start. */
    bool InitServer(Options options = {}, bool start = true)
    {
        if (std::none_of(options.begin(), options.end(), [](const auto& o) { return o.first == "-rpcport"; })) {
            options.emplace_back("-rpcport", "0");
        }
        m_options.emplace(options);
        m_inited = InitHTTPServer(m_interrupt, HTTPServerOptionsFromArgs(gArgs));
        if (m_inited && start) {
            StartHTTPServer();
        }
        return m_inited;
    }
    void StopServer()
    {
        if (!m_inited) return;
        InterruptHTTPServer();
        StopHTTPServer();
        m_inited = false;
        for (const auto& [prefix, exact] : m_registered) UnregisterHTTPHandler(prefix, exact);
        m_registered.clear();
        m_options.reset();
    }
    void Handle(const std::string& prefix, bool exact, HTTPHandlerFunction fn)
    {
        RegisterHTTPHandler(prefix, exact, std::move(fn));
        m_registered.emplace_back(prefix, exact);
    }
    /** The IPv4 listener's port: the last one bound by default. */
    uint16_t Port() const { return HTTPBoundPortsForTesting().back(); }

    std::optional<HttpReply> Ask(const std::string& request_text)
    {
        RawClient client{Port()};
        if (!client.Connected() || !client.Send(request_text)) return std::nullopt;
        return client.ReadReply();
    }

    util::SignalInterrupt m_interrupt;
    LogCapture m_log;
    std::optional<OptionsScope> m_options;
    bool m_inited{false};
    std::vector<std::pair<std::string, bool>> m_registered;
};

} // namespace rpc_test

#endif // VORLENT_TEST_RPC_HTTP_TEST_UTIL_H
