// The SOCKS5 client against a real microsocks, in a namespace child: only lo, and a hosts
// file of its own, so the proxy's own name lookups never leave the child.

#include <netbase.h>
#include <test/net/daemon_process.h>
#include <test/net/net_test_util.h>
#include <test/net/netns_child.h>
#include <test/net/scripted_proxies.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>

namespace {

using net_test::DaemonProcess;
using net_test::DebugCategories;
using net_test::LinesEndingWith;
using net_test::TestListener;

const std::string MICROSOCKS{"/usr/bin/microsocks"};

/** Echoes every connection it accepts until the listener is shut down. */
class EchoServer
{
public:
    // The socket already listens before the thread starts, so a client that connects early waits
    // in the backlog. Clients are served one after the other: the next one is accepted when the
    // current one has closed its end.
    EchoServer() : m_listener{TestListener::Tcp("127.0.0.1")}
    {
        m_thread = std::thread([this] {
            for (;;) {
                const int fd = m_listener.AcceptOne();
                if (fd < 0) return;
                char buf[256];
                for (;;) {
                    const ssize_t n = read(fd, buf, sizeof(buf));
                    // Zero from read is the client's close. A short write also ends the
                    // connection, since the rest of the echo would be lost.
                    if (n <= 0 || write(fd, buf, size_t(n)) != n) break;
                }
                close(fd);
            }
        });
    }
    ~EchoServer()
    {
        // The shutdown makes the blocked accept fail, which ends the thread. The join has to come
        // before m_listener is destroyed, because the thread still uses its descriptor.
        shutdown(m_listener.Fd(), SHUT_RDWR);
        m_thread.join();
    }
    uint16_t Port() const { return m_listener.Port(); }

private:
    TestListener m_listener;
    std::thread m_thread;
};

/** One round trip of text over a socket the proxy opened. */
std::string EchoOnce(const Sock& sock, const std::string& text)
{
    CThreadInterrupt never;
    try {
        // The extra byte is the string's closing NUL. It comes back with the echo and is the
        // terminator the receive below waits for: "hello" travels as 6 bytes.
        sock.SendComplete(Span<const char>{text.data(), text.size() + 1}, std::chrono::seconds{5}, never);
        return sock.RecvUntilTerminator('\0', std::chrono::seconds{5}, never, 1024);
    } catch (const std::exception& e) {
        // A time-out or a closed tunnel becomes text in the result line, so the parent's
        // comparison shows the cause.
        return std::string{"error: "} + e.what();
    }
}

std::string Flag(bool b) { return b ? "true" : "false"; }

/** Runs the checks in the child; each line "what=result" is compared by the parent. */
std::string MicrosocksChecks()
{
    std::ostringstream out;
    // Declared ahead of both daemons, so the directory that holds their logs is removed after they
    // are destroyed.
    net_test::TempDir dir;
    DebugCategories debug{"net"};
    EchoServer echo;
    const uint16_t open_port = net_test::FreeLoopbackPort();
    uint16_t auth_port;
    // Nothing is bound to open_port yet, so the second pick could be the same number; draw again
    // until the two differ.
    do {
        auth_port = net_test::FreeLoopbackPort();
    } while (auth_port == open_port);
    DaemonProcess open_proxy{{MICROSOCKS, "-i", "127.0.0.1", "-p", std::to_string(open_port)}, dir.Path() + "/open.log"};
    DaemonProcess auth_proxy{{MICROSOCKS, "-i", "127.0.0.1", "-p", std::to_string(auth_port), "-u", "alice", "-P", "right"},
                             dir.Path() + "/auth.log"};
    // Both proxies must accept connections before the first check. The text returned here replaces
    // the result lines, so the parent's comparison fails and prints it.
    if (!net_test::PollTcpPort(open_port, 400, &open_proxy)) return open_proxy.NotUp("microsocks");
    if (!net_test::PollTcpPort(auth_port, 400, &auth_proxy)) return auth_proxy.NotUp("microsocks with a password");
    const Proxy open{CService{net_test::IP("127.0.0.1"), open_port}};
    const Proxy auth{CService{net_test::IP("127.0.0.1"), auth_port}};

    // The name goes to the proxy unresolved, so "localhost" tests the proxy's own lookup in the
    // child's hosts file.
    for (const std::string dest : {"127.0.0.1", "localhost"}) {
        bool failed = false;
        auto sock = ConnectThroughProxy(open, dest, echo.Port(), failed);
        out << "noauth " << dest << "=" << (sock ? EchoOnce(*sock, "ping " + dest) : "null") << " failed=" << Flag(failed) << "\n";
    }
    for (const std::string password : {"right", "wrong"}) {
        LogCapture log;
        auto sock = auth.Connect();
        const ProxyCredentials creds{"alice", password};
        // Socks5() is called directly, so the test picks the credentials. If the connection
        // failed, sock is null and the && keeps it from being dereferenced.
        const bool ok = sock && Socks5("127.0.0.1", echo.Port(), &creds, *sock);
        out << "auth " << password << "=" << (ok ? EchoOnce(*sock, "hello") : "false")
            << " unsuccessful_lines=" << LinesEndingWith(log, "[error] Proxy authentication unsuccessful\n").size() << "\n";
    }
    {
        LogCapture log;
        auto sock = auth.Connect();
        // Without credentials the greeting offers method 00 alone. This proxy insists on a
        // password and answers ff.
        const bool ok = sock && Socks5("127.0.0.1", echo.Port(), nullptr, *sock);
        out << "auth none=" << Flag(ok) << " lines=" << LinesEndingWith(log, "[error] Proxy requested wrong authentication method ff\n").size() << "\n";
    }
    {
        LogCapture log;
        bool failed = false;
        // Nobody listens on this port, so the proxy's own connect is refused. The proxy itself was
        // reached, hence failed stays false.
        const uint16_t closed = net_test::FreeLoopbackPort();
        auto sock = ConnectThroughProxy(open, "127.0.0.1", closed, failed);
        out << "refused=" << Flag(bool(sock)) << " failed=" << Flag(failed) << " lines="
            << LinesEndingWith(log, strprintf("[net] Socks5() connect to 127.0.0.1:%d failed: connection refused\n", closed)).size() << "\n";
    }
    {
        LogCapture log;
        bool failed = false;
        // A DNS label holds at most 63 bytes, so the proxy cannot resolve this one. At 64 bytes it
        // still fits the SOCKS5 length byte, so the refusal comes from the proxy and not from the
        // client.
        const std::string label(64, 'a');
        auto sock = ConnectThroughProxy(open, label, echo.Port(), failed);
        out << "long label=" << Flag(bool(sock)) << " failed=" << Flag(failed) << " lines="
            << LinesEndingWith(log, strprintf("[net] Socks5() connect to %s:%d failed: general failure\n", label, echo.Port())).size() << "\n";
    }
    {
        bool failed = false;
        // Here the proxy is the side that cannot be reached, the one case in this list where
        // failed becomes true.
        const Proxy down{CService{net_test::IP("127.0.0.1"), net_test::FreeLoopbackPort()}};
        auto sock = ConnectThroughProxy(down, "127.0.0.1", echo.Port(), failed);
        out << "proxy down=" << Flag(bool(sock)) << " failed=" << Flag(failed) << "\n";
    }
    return out.str();
}

TEST(Socks5Microsocks, RoundTripsAuthAndFailures)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    if (!net_test::HaveExecutable(MICROSOCKS)) GTEST_SKIP() << "microsocks is not installed (contrib/install-deps.sh)";
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", MicrosocksChecks);
    ASSERT_TRUE(result.ok) << result.text;
    // The text is compared as a whole, so a missing, extra or reordered line also fails the test.
    EXPECT_EQ(result.text,
              "noauth 127.0.0.1=ping 127.0.0.1 failed=false\n"
              "noauth localhost=ping localhost failed=false\n"
              "auth right=hello unsuccessful_lines=0\n"
              "auth wrong=false unsuccessful_lines=1\n"
              "auth none=false lines=1\n"
              "refused=false failed=false lines=1\n"
              "long label=false failed=false lines=1\n"
              "proxy down=false failed=true\n");
}

} // namespace
