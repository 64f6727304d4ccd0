/*
 * Drives the outgoing connection and proxy code against real loopback and Unix listeners, and
 * against fake sockets for states the kernel will not produce on demand. The ConnectDirectly tests
 * mostly pair the returned socket, or its absence, with the log line the call leaves behind. Where
 * a test needs its own socket or a shorter time-out, it changes the globals CreateSock and
 * nConnectTimeout under a ConnectSettingsGuard, which puts both back at scope end. Proxy text,
 * validity and Unix paths are checked in this process, while tests that write the proxy table do
 * so in a forked child.
 */
#include <netaddress.h>
#include <netbase.h>
#include <test/net/net_test_util.h>
#include <test/net/scripted_proxies.h>
#include <test/util/log_capture.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/tcp.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using net_test::DebugCategories;
using net_test::IP;
using net_test::LinesEndingWith;
using net_test::TestListener;

/** Restores the socket factory and the connect time-out a test changes. */
class ConnectSettingsGuard
{
public:
    // Takes copies of both globals at construction, so the guard has to be declared before the
    // test assigns either of them.
    ConnectSettingsGuard() : m_factory{CreateSock}, m_timeout{nConnectTimeout} {}
    ~ConnectSettingsGuard()
    {
        CreateSock = m_factory;
        nConnectTimeout = m_timeout;
    }
    // A copy would write the saved values back a second time, at the end of its own scope.
    ConnectSettingsGuard(const ConnectSettingsGuard&) = delete;
    ConnectSettingsGuard& operator=(const ConnectSettingsGuard&) = delete;

private:
    std::function<std::unique_ptr<Sock>(int, int, int)> m_factory;
    int m_timeout;
};

CService Loopback(const std::string& ip, uint16_t port) { return CService{IP(ip), port}; }

/** A port of this machine on which nothing listens: bound once, then released. */
uint16_t ClosedPort()
{
    // The port number is copied into the return value before l is destroyed, so the caller
    // receives a number and no listener.
    TestListener l = TestListener::Tcp("127.0.0.1");
    return l.Port();
}

// Runs the same steps over IPv4 and IPv6 with the real socket factory, then sends one byte to show
// that the returned socket is connected to this listener.
TEST(ConnectDirectlyTest, LoopbackListenersConnectWithTheNodeOptions)
{
    for (const char* ip : {"127.0.0.1", "::1"}) {
        TestListener listener = TestListener::Tcp(ip);
        auto sock = ConnectDirectly(Loopback(ip, listener.Port()), /*manual_connection=*/false);
        ASSERT_TRUE(sock) << ip;
        const int accepted = listener.AcceptOne();
        ASSERT_GE(accepted, 0);
        // Starts at 0 so that the later check for 1 can pass only if GetSockOpt wrote the value.
        int nodelay = 0;
        socklen_t len = sizeof(nodelay);
        ASSERT_EQ(sock->GetSockOpt(IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
        EXPECT_EQ(nodelay, 1) << ip;
        // MSG_NOSIGNAL turns a send to a closed peer into an error return; without it SIGPIPE
        // could end the whole test process.
        EXPECT_EQ(sock->Send("x", 1, MSG_NOSIGNAL), 1);
        char c = 0;
        EXPECT_EQ(read(accepted, &c, 1), 1);
        EXPECT_EQ(c, 'x');
        close(accepted);
    }
}

/** Exposes the descriptor of a factory-made socket for fcntl checks. */
class PeekSock : public Sock
{
public:
    // Moves the factory's socket into this object, so checks after that must go through the
    // PeekSock and no longer through the moved-from Sock.
    explicit PeekSock(Sock&& other) : Sock{std::move(other)} {}
    SOCKET Fd() const { return m_socket; }
};

TEST(CreateSockOSTest, TcpSocketsAreNonBlockingCloseOnExecAndNoDelay)
{
    auto made = CreateSockOS(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_TRUE(made);
    PeekSock sock{std::move(*made)};
    // O_NONBLOCK is a file status flag, read with F_GETFL, while FD_CLOEXEC is a descriptor flag,
    // read with F_GETFD. The two calls are not interchangeable.
    EXPECT_TRUE(fcntl(int(sock.Fd()), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(int(sock.Fd()), F_GETFD) & FD_CLOEXEC);
    int nodelay = 0;
    socklen_t len = sizeof(nodelay);
    ASSERT_EQ(sock.GetSockOpt(IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_EQ(nodelay, 1);

    // A Unix stream socket must be non-blocking as well. TCP_NODELAY is not asked for here because
    // it is an option of the TCP level.
    auto unix_made = CreateSockOS(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_TRUE(unix_made);
    PeekSock unix_sock{std::move(*unix_made)};
    EXPECT_TRUE(fcntl(int(unix_sock.Fd()), F_GETFL) & O_NONBLOCK);

    // AF_UNSPEC names no usable family, so the factory has to return an empty pointer.
    // ConnectDirectly relies on this for networks without an IP family.
    EXPECT_FALSE(CreateSockOS(AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP));
}

// Fails twice against the same closed port. The manual flag decides whether the failure is logged
// without a category prefix or as a "[net]" debug message.
TEST(ConnectDirectlyTest, RefusedConnectionLogsByManualFlag)
{
    DebugCategories debug{"net"};
    const CService dest = Loopback("127.0.0.1", ClosedPort());
    // The text says "after wait" because the refusal of a non-blocking connect is read as the
    // socket's pending error once the wait ends.
    const std::string line = "connect() to " + dest.ToStringAddrPort() + " failed after wait: " + NetworkErrorString(ECONNREFUSED) + "\n";
    {
        LogCapture log;
        EXPECT_FALSE(ConnectDirectly(dest, /*manual_connection=*/true));
        EXPECT_EQ(LinesEndingWith(log, line).size(), 1u);
        // LinesEndingWith compares line ends, so a line "[net] connect() to ..." would satisfy the
        // check above too. This one rules out that the message came with the debug prefix.
        EXPECT_TRUE(LinesEndingWith(log, "[net] " + line).empty());
    }
    {
        LogCapture log;
        EXPECT_FALSE(ConnectDirectly(dest, /*manual_connection=*/false));
        EXPECT_EQ(LinesEndingWith(log, "[net] " + line).size(), 1u);
    }
}

TEST(ConnectDirectlyTest, FullBacklogTimesOut)
{
    DebugCategories debug{"net"};
    ConnectSettingsGuard settings;
    // Bounds how long the one unanswered attempt holds up the test.
    nConnectTimeout = 200;
    TestListener listener = TestListener::Tcp("127.0.0.1", /*backlog=*/0);
    const CService dest = Loopback("127.0.0.1", listener.Port());
    // The listener never accepts: once its queue is full, further handshakes get no answer.
    std::vector<std::unique_ptr<Sock>> held;
    LogCapture log;
    // How many connections the kernel queues for a backlog of 0 is not assumed: up to eight
    // attempts are made, and the loop ends at the first time-out line. That is why exactly one
    // such line is expected afterwards.
    for (int i = 0; i < 8 && LinesEndingWith(log, "[net] connection attempt to " + dest.ToStringAddrPort() + " timed out\n").empty(); ++i) {
        if (auto s = ConnectDirectly(dest, false)) held.push_back(std::move(s));
    }
    EXPECT_EQ(LinesEndingWith(log, "[net] connection attempt to " + dest.ToStringAddrPort() + " timed out\n").size(), 1u);
}

TEST(ConnectDirectlyTest, NonIpNetworksGetNoSocketAndCjdnsAsksForIPv6)
{
    DebugCategories debug{"net"};
    ConnectSettingsGuard settings;
    struct Asked {
        int domain, type, protocol;
    };
    std::vector<Asked> asked;
    // Records what ConnectDirectly asks for and returns no socket, so nothing touches the network
    // and both calls take the path for a failed creation.
    CreateSock = [&](int domain, int type, int protocol) -> std::unique_ptr<Sock> {
        asked.push_back({domain, type, protocol});
        return nullptr;
    };
    const CService onion{net_test::Special(OnionToString(std::vector<uint8_t>(32, 0x11))), 8343};
    const CService cjdns{net_test::CJDNS("fc00::1"), 8343};
    LogCapture log;
    EXPECT_FALSE(ConnectDirectly(onion, true));
    EXPECT_FALSE(ConnectDirectly(cjdns, true));
    // An ASSERT, because the checks below index asked[0] and asked[1] and would read past the end
    // if a call were missing. The onion call comes first, then the CJDNS one.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].domain, AF_UNSPEC);
    // CJDNS addresses are carried in IPv6 sockets, whereas an onion address has no socket family
    // and is passed on as AF_UNSPEC.
    EXPECT_EQ(asked[1].domain, AF_INET6);
    EXPECT_EQ(asked[1].type, SOCK_STREAM);
    EXPECT_EQ(asked[1].protocol, IPPROTO_TCP);
    // Failing to create a socket is logged at error level, unlike the connection failures in the
    // other tests.
    EXPECT_EQ(LinesEndingWith(log, "[net:error] Cannot create a socket for connecting to " + onion.ToStringAddrPort() + "\n").size(), 1u);
    EXPECT_EQ(LinesEndingWith(log, "[net:error] Cannot create a socket for connecting to " + cjdns.ToStringAddrPort() + "\n").size(), 1u);
}

// Leaves CreateSock alone, so the refusal comes from the real factory.
TEST(ConnectDirectlyTest, ForTheRealFactoryOnionAndI2PHaveNoFamily)
{
    // Thirty-two bytes are 256 bits, which Base32 writes as 52 characters. With padding, four "="
    // signs would follow and spoil the host name.
    const CService i2p{net_test::Special(EncodeBase32(std::vector<uint8_t>(32, 0x22), /*pad=*/false) + ".b32.i2p"), 0};
    LogCapture log;
    EXPECT_FALSE(ConnectDirectly(i2p, false));
    EXPECT_EQ(LinesEndingWith(log, "[net:error] Cannot create a socket for connecting to " + i2p.ToStringAddrPort() + "\n").size(), 1u);
}

/** A socket whose connect is always under way, with a wait and an error read as the test says. */
class UnderWaySock : public Sock
{
public:
    // The base gets INVALID_SOCKET, so there is no descriptor behind this object and the overrides
    // below must answer the calls ConnectDirectly makes while connecting.
    UnderWaySock(bool wait_ok, Event occurred, bool getsockopt_ok, int pending)
        : Sock{INVALID_SOCKET}, m_wait_ok{wait_ok}, m_occurred{occurred}, m_getsockopt_ok{getsockopt_ok}, m_pending{pending} {}
    // EINPROGRESS is the normal answer of a non-blocking connect and sends the caller on to Wait.
    int Connect(const sockaddr*, socklen_t) const override
    {
        errno = EINPROGRESS;
        return SOCKET_ERROR;
    }
    // Tells two failures apart: returning false with errno set is a broken wait, while returning
    // true with no event in occurred is a time-out.
    bool Wait(std::chrono::milliseconds, Event, Event* occurred) const override
    {
        if (!m_wait_ok) {
            errno = EBADF;
            return false;
        }
        if (occurred) *occurred = m_occurred;
        return true;
    }
    // Stands for the query of the pending error after the wait. The level and option name are
    // ignored, so every option gets the same answer, written as an int.
    int GetSockOpt(int, int, void* opt_val, socklen_t*) const override
    {
        if (!m_getsockopt_ok) {
            errno = ENOTSOCK;
            return SOCKET_ERROR;
        }
        *static_cast<int*>(opt_val) = m_pending;
        return 0;
    }

private:
    bool m_wait_ok;
    // Events reported by a successful wait; 0 means that the time ran out.
    Event m_occurred;
    bool m_getsockopt_ok;
    // The errno value the connect ended with; 0 means that it succeeded.
    int m_pending;
};

TEST(ConnectDirectlyTest, WaitAndPendingErrorOutcomes)
{
    DebugCategories debug{"net"};
    ConnectSettingsGuard settings;
    // Port 1 serves for the log text alone, since the fake socket never reaches the network.
    const CService dest = Loopback("127.0.0.1", 1);
    const std::string d = dest.ToStringAddrPort();
    struct Case {
        bool wait_ok;
        Sock::Event occurred;
        bool getsockopt_ok;
        int pending;
        bool connected;
        std::string line;
    };
    // The rows follow the stages of a connect: the wait fails, the wait times out, the error query
    // fails, the query reports an error, and finally success. All calls are manual, yet the
    // time-out line still carries "[net]" while the other failures do not.
    const std::vector<Case> cases{
        {false, 0, true, 0, false, "wait for connect to " + d + " failed: " + NetworkErrorString(EBADF) + "\n"},
        {true, 0, true, 0, false, "[net] connection attempt to " + d + " timed out\n"},
        {true, Sock::SEND, false, 0, false, "getsockopt() for " + d + " failed: " + NetworkErrorString(ENOTSOCK) + "\n"},
        {true, Sock::SEND, true, ECONNRESET, false, "connect() to " + d + " failed after wait: " + NetworkErrorString(ECONNRESET) + "\n"},
        {true, Sock::SEND, true, 0, true, ""},
    };
    for (const Case& c : cases) {
        // Installed anew for each row, because the lambda holds a reference to the current c.
        CreateSock = [&](int, int, int) -> std::unique_ptr<Sock> {
            return std::make_unique<UnderWaySock>(c.wait_ok, c.occurred, c.getsockopt_ok, c.pending);
        };
        // A fresh capture per row keeps lines of earlier rows out of the count.
        LogCapture log;
        EXPECT_EQ(bool(ConnectDirectly(dest, /*manual_connection=*/true)), c.connected) << c.line;
        if (!c.line.empty()) {
            EXPECT_EQ(LinesEndingWith(log, c.line).size(), 1u) << c.line;
        }
    }
}

TEST(ProxyTest, UnixSocketFullBacklogIsAFailureNotAConnection)
{
    net_test::TempDir dir;
    const std::string path = dir.Path() + "/full.sock";
    TestListener listener = TestListener::Unix(path, /*backlog=*/0);
    const Proxy proxy{"unix:" + path};
    LogCapture log;
    // The first fills the queue of the listener that never accepts; the next is refused at
    // once with EAGAIN and must not come back as a connected socket.
    std::vector<std::unique_ptr<Sock>> held;
    for (int i = 0; i < 4; ++i) {
        auto s = proxy.Connect();
        if (!s) break;
        held.push_back(std::move(s));
    }
    EXPECT_GE(held.size(), 1u);
    // Fewer than four sockets means that the loop ended on a refused attempt and did not simply
    // run out.
    EXPECT_LT(held.size(), 4u);
    EXPECT_FALSE(LinesEndingWith(log, "connect() to " + path + " failed: " + NetworkErrorString(EAGAIN) + "\n").empty());
    // Starts false, so a true afterwards must come from the call. The sockets in held are still
    // open and the queue is still full, so the proxy itself is what cannot be reached.
    bool proxy_failed = false;
    EXPECT_FALSE(ConnectThroughProxy(proxy, "peer.example", 8343, proxy_failed));
    EXPECT_TRUE(proxy_failed);
}

TEST(ProxyTest, ValidityTextAndTheUnixPathLimit)
{
    // Exactly at the limit, which counts the path without its "unix:" prefix. One more character
    // makes the proxy invalid.
    const std::string longest(MAX_UNIX_SOCKET_PATH_LENGTH, 'p');
    struct Case {
        Proxy proxy;
        bool valid;
        std::string text;
    };
    // Covers both kinds of proxy: an IP one needs a valid address and port, and prints IPv6 in
    // brackets; a Unix one needs the "unix:" prefix, so a bare "/run/tor/socks" is refused.
    const std::vector<Case> cases{
        {Proxy{}, false, ""},
        {Proxy{CService{}}, false, ""},
        {Proxy{CService{IP("127.0.0.1"), 9050}}, true, "127.0.0.1:9050"},
        {Proxy{CService{IP("::1"), 9050}, true}, true, "[::1]:9050"},
        {Proxy{std::string{"unix:/run/tor/socks"}}, true, "unix:/run/tor/socks"},
        {Proxy{std::string{"/run/tor/socks"}}, false, ""},
        {Proxy{"unix:" + longest}, true, "unix:" + longest},
        {Proxy{"unix:" + longest + "p"}, false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.proxy.IsValid(), c.valid) << c.text;
        EXPECT_EQ(c.proxy.ToString(), c.text);
    }
    LogCapture log;
    EXPECT_FALSE(Proxy{"unix:" + longest + "p"}.Connect());
    // An over-long path is turned down before any connection attempt, so not even a failure line
    // appears.
    EXPECT_TRUE(log.Lines().empty());
}

TEST(ProxyTest, EmptyUnixPathConnectsNothing)
{
    ConnectSettingsGuard settings;
    bool connected = false;
    // Hands out a socket whose Connect would succeed and raise the flag. If the bare prefix were
    // passed on to the socket, both the result and the flag would show it.
    CreateSock = [&](int d, int t, int p) -> std::unique_ptr<Sock> {
        class NoConnect : public Sock
        {
        public:
            NoConnect(bool& flag) : Sock{INVALID_SOCKET}, m_flag{flag} {}
            int Connect(const sockaddr*, socklen_t) const override
            {
                m_flag = true;
                return 0;
            }
            bool& m_flag;
        };
        return std::make_unique<NoConnect>(connected);
    };
    LogCapture log;
    EXPECT_FALSE(Proxy{std::string{"unix:"}}.Connect());
    EXPECT_FALSE(connected);
    // The two spaces after "to" are intended: the path is printed between them. ENOENT is reported
    // although the socket's Connect was never called.
    EXPECT_EQ(LinesEndingWith(log, "connect() to  failed: " + NetworkErrorString(ENOENT) + "\n").size(), 1u);
}

TEST(ProxyTest, UnixProxyConnectsWithTheWholePath)
{
    net_test::TempDir dir;
    // Fill the path up to the limit, so a cut path would miss the listener.
    std::string path = dir.Path() + "/";
    // Tops the path up to the limit: with 30 characters so far, MAX_UNIX_SOCKET_PATH_LENGTH - 30
    // are added. The directory must be shorter than the limit, as the unsigned difference would
    // wrap otherwise.
    path += std::string(MAX_UNIX_SOCKET_PATH_LENGTH - path.size(), 's');
    TestListener listener = TestListener::Unix(path);
    EXPECT_TRUE(Proxy{"unix:" + path}.Connect());
}

/** Runs body in a forked child: proxy entries, which nothing can clear, then never reach
 *  the tests that run after it in this process. */
void InProxyTableChild(const std::function<void()>& body)
{
    // Output still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        std::fflush(stdout);
        // _exit skips exit handlers and stdio flushing, hence the flush just before it. The exit
        // code is how failed checks in the child reach the parent; an ASSERT that fails inside
        // body returns from body and still ends up here.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so WIFEXITED is tested first and a crash counts
    // as a failure too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a check failed in the child (see above)";
}

TEST(ProxyTableTest, SetGetAndIsProxy)
{
    InProxyTableChild([] {
        Proxy out{CService{IP("192.0.2.9"), 1}};
        EXPECT_FALSE(IsProxy(CNetAddr{}));
        EXPECT_FALSE(IsProxy(IP("::")));
        // Proxy tables are written in children only: this process has no name proxy.
        EXPECT_FALSE(HaveNameProxy());

        // A refused proxy must leave the slot unset, so the GetProxy that follows still finds
        // nothing.
        EXPECT_FALSE(SetProxy(NET_IPV4, Proxy{CService{}}));
        EXPECT_FALSE(SetProxy(NET_IPV4, Proxy{std::string{"/no/prefix"}}));
        EXPECT_FALSE(GetProxy(NET_IPV4, out));
        EXPECT_EQ(out.ToString(), "192.0.2.9:1");

        const Proxy onion{CService{IP("127.0.0.1"), 9050}, /*randomize_credentials=*/true};
        ASSERT_TRUE(SetProxy(NET_ONION, onion));
        ASSERT_TRUE(GetProxy(NET_ONION, out));
        EXPECT_EQ(out.ToString(), "127.0.0.1:9050");
        EXPECT_TRUE(out.m_randomize_credentials);
        EXPECT_FALSE(out.m_is_unix_socket);
        Proxy untouched{CService{IP("192.0.2.9"), 1}};
        // Slots are separate: setting the onion proxy gives I2P none.
        EXPECT_FALSE(GetProxy(NET_I2P, untouched));
        EXPECT_EQ(untouched.ToString(), "192.0.2.9:1");

        ASSERT_TRUE(SetProxy(NET_I2P, Proxy{std::string{"unix:/tmp/sam.sock"}}));
        ASSERT_TRUE(GetProxy(NET_I2P, out));
        EXPECT_TRUE(out.m_is_unix_socket);
        EXPECT_EQ(out.ToString(), "unix:/tmp/sam.sock");

        EXPECT_TRUE(IsProxy(IP("127.0.0.1")));
        EXPECT_FALSE(IsProxy(IP("::")));
        const Proxy name_proxy{CService{IP("127.0.0.2"), 9050}};
        ASSERT_TRUE(SetNameProxy(name_proxy));
        EXPECT_TRUE(HaveNameProxy());
        ASSERT_TRUE(GetNameProxy(out));
        EXPECT_EQ(out.ToString(), "127.0.0.2:9050");
        EXPECT_FALSE(IsProxy(IP("127.0.0.2")));
        // Refusing an invalid name proxy keeps the earlier one in force.
        EXPECT_FALSE(SetNameProxy(Proxy{}));
        ASSERT_TRUE(GetNameProxy(out));
        EXPECT_EQ(out.ToString(), "127.0.0.2:9050");

        // NET_MAX is one past the last network and must stop the program. EXPECT_DEATH runs the
        // call in a process of its own and matches the assertion text.
        EXPECT_DEATH(SetProxy(NET_MAX, onion), "net >= 0 && net < NET_MAX");
    });
}

TEST(ProxyTableThreads, ConcurrentReadersAndWriters)
{
    InProxyTableChild([] {
        // Atomic because four threads may set it. They report through this flag, and the check is
        // made once, after the join.
        std::atomic<bool> bad{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t, &bad] {
                for (int i = 0; i < 200; ++i) {
                    const Proxy p{CService{IP("127.0.0." + std::to_string(1 + (i + t) % 3)), uint16_t(9050 + t)}};
                    SetProxy(NET_IPV6, p);
                    Proxy out;
                    // Another thread may have replaced the entry since the SetProxy above, so the
                    // value cannot be compared with p. What must hold is that an entry exists and
                    // is a whole, valid proxy.
                    if (!GetProxy(NET_IPV6, out) || !out.IsValid()) bad = true;
                    // The result is ignored for the same reason; the call adds a further reader of
                    // the table.
                    IsProxy(out.proxy);
                }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_FALSE(bad);
    });
}

} // namespace
