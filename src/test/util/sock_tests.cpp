/*
 * Exercises Sock against real TCP connections over the loopback interface, and against a subclass
 * that never makes progress where the waiting itself is under test. Most tests build a
 * LoopbackPair, push bytes in at one end with SendAll and check at the other what was received,
 * what stayed queued or which error text was thrown. Both ends are driven from a single thread, so
 * data must fit in the kernel's buffers until the test turns to reading it. The deadline tests
 * also freeze the process-wide mock clock through MockTimeGuard, which puts it back to 0 when its
 * scope ends.
 */
#include <test/util/child_fds.h>
#include <test/util/log_capture.h>
#include <test/util/thrown_text.h>
#include <util/sock.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::unique_ptr<Sock> NewTcpSocket()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    // EXPECT_NE only records the failure, so the caller gets a Sock even if socket() returned -1.
    EXPECT_NE(fd, -1);
    return std::make_unique<Sock>(static_cast<SOCKET>(fd));
}

/** A connected pair of TCP sockets over 127.0.0.1, both non-blocking. */
struct LoopbackPair {
    // Held by pointer so that a test can reset one end to close it, or move it out, while the
    // other stays open.
    std::unique_ptr<Sock> client;
    std::unique_ptr<Sock> server;

    // Connects before accepting, on one thread: the kernel completes the handshake through the
    // listen backlog, so the blocking Connect returns without Accept having run. The listener is
    // closed on return; the accepted connection does not depend on it.
    LoopbackPair()
    {
        std::unique_ptr<Sock> listener = NewTcpSocket();
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, so parallel runs do not collide; GetSockName
        // then writes the chosen port into addr for Connect.
        addr.sin_port = 0;
        EXPECT_EQ(listener->Bind(reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(listener->Listen(1), 0);
        socklen_t len = sizeof(addr);
        EXPECT_EQ(listener->GetSockName(reinterpret_cast<sockaddr*>(&addr), &len), 0);
        client = NewTcpSocket();
        EXPECT_EQ(client->Connect(reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        sockaddr_in peer{};
        socklen_t peer_len = sizeof(peer);
        server = listener->Accept(reinterpret_cast<sockaddr*>(&peer), &peer_len);
        EXPECT_TRUE(server);
        EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        // Switched only now, because a non-blocking connect could return before the handshake is
        // done and Accept could find nothing queued.
        EXPECT_TRUE(client->SetNonBlocking());
        EXPECT_TRUE(server->SetNonBlocking());
    }
};

// Throws if the data is not handed to the kernel within 10 seconds. The interrupt is local and
// never raised, so it cannot end the send.
void SendAll(const Sock& sock, const std::string& data)
{
    CThreadInterrupt interrupt;
    sock.SendComplete(Span<const char>{data.data(), data.size()}, 10s, interrupt);
}

/** Everything readable now, without waiting beyond what has arrived. */
std::string ReadAvailable(const Sock& sock, size_t expected)
{
    std::string out;
    // With expected at 0 the socket is not touched. Otherwise the loop also ends on a close or an
    // error, so the result may be short; it may be longer too, since one Recv takes up to 4096
    // bytes, which lets a comparison catch surplus data.
    while (out.size() < expected) {
        Sock::Event occurred = 0;
        EXPECT_TRUE(sock.Wait(10s, Sock::RECV, &occurred));
        char buf[4096];
        const ssize_t n = sock.Recv(buf, sizeof(buf), 0);
        if (n <= 0) break;
        out.append(buf, n);
    }
    return out;
}

/** The descriptor a Sock owns, found by comparison (it is not exposed). */
int DescriptorOf(const Sock& sock)
{
    // The Sock keeps ownership of the descriptor returned. Numbers from 1024 up are not searched
    // and give -1.
    for (int candidate = 0; candidate < 1024; ++candidate) {
        if (sock == static_cast<SOCKET>(candidate)) return candidate;
    }
    return -1;
}


// Being a destructor, the reset also runs when a failed ASSERT returns early, so a frozen clock
// does not leak into the next test. It sets 0 rather than the previous value, so guards do not
// nest.
class MockTimeGuard
{
public:
    explicit MockTimeGuard(int64_t t) { SetMockTime(t); }
    ~MockTimeGuard() { SetMockTime(0); }
};

// Checks both the line returned and what is left in the socket, since reading past the terminator
// would steal bytes from the next reader. At the limit exactly max_data bytes are gone:
// "0123456789" with 4 loses "0123" and leaves "456789".
TEST(SockTest, RecvUntilTerminator)
{
    struct Case {
        std::string sent;
        size_t max_data;
        std::string result;       // or the error text
        std::string left_behind;  // what the next reader still gets
    };
    const std::string long_line = std::string(1000, 'a') + "\n";
    const Case cases[] = {
        {"123456789\nrest", 100, "123456789", "rest"},
        {"\n\n", 100, "", "\n"},
        {long_line + "b", 2000, std::string(1000, 'a'), "b"},
        {"0123456789", 4, "Received too many bytes without a terminator (4)", "456789"},
        {std::string(700, 'z') + "\n", 600, "Received too many bytes without a terminator (600)",
         std::string(100, 'z') + "\n"},
        {"abc\n", 0, "Received too many bytes without a terminator (0)", "abc\n"},
    };
    for (const Case& c : cases) {
        LoopbackPair pair;
        SendAll(*pair.client, c.sent);
        ASSERT_TRUE(pair.server->Wait(10s, Sock::RECV));
        CThreadInterrupt interrupt;
        std::string got;
        try {
            got = pair.server->RecvUntilTerminator('\n', 10s, interrupt, c.max_data);
        } catch (const std::runtime_error& e) {
            // The error text goes into the same variable as a received line, so one table column
            // covers both outcomes.
            got = e.what();
        }
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(ReadAvailable(*pair.server, c.left_behind.size()), c.left_behind);
    }
}

TEST(SockTest, RecvUntilTerminatorEndings)
{
    {
        LoopbackPair pair;
        SendAll(*pair.client, "partial");
        // Closing after the send queues the end of stream behind the 7 bytes, so the reader meets
        // it without having seen a terminator.
        pair.client.reset();
        CThreadInterrupt interrupt;
        EXPECT_EQ(ThrownText<std::runtime_error>([&] { pair.server->RecvUntilTerminator('\n', 10s, interrupt, 100); }),
                  "Connection unexpectedly closed by peer");
    }
    {
        LoopbackPair pair;
        CThreadInterrupt interrupt;
        EXPECT_EQ(ThrownText<std::runtime_error>([&] { pair.server->RecvUntilTerminator('\n', 0ms, interrupt, 100); }),
                  "Receive timeout (received 0 bytes without terminator before that)");
    }
    {
        // The deadline follows the node clock: frozen, it never passes.
        MockTimeGuard mock(1'700'000'000);
        LoopbackPair pair;
        SendAll(*pair.client, "abc");
        ASSERT_TRUE(pair.server->Wait(10s, Sock::RECV));
        CThreadInterrupt interrupt;
        // Raised before the call, yet the expected text counts 3 bytes: what has already arrived
        // is taken before the interrupt ends the receive.
        interrupt();
        EXPECT_EQ(ThrownText<std::runtime_error>([&] { pair.server->RecvUntilTerminator('\n', 1ms, interrupt, 100); }),
                  "Receive interrupted (received 3 bytes without terminator before that)");
    }
}

/** A socket that never has data, sends nothing and records the waits it is
 *  asked for; it raises the interrupt on the third one. */
class IdleSock : public Sock
{
public:
    // INVALID_SOCKET leaves the base without a descriptor to close. The interrupt is kept by
    // reference and must outlive this object.
    explicit IdleSock(CThreadInterrupt& interrupt) : Sock(INVALID_SOCKET), m_interrupt{interrupt} {}
    ssize_t Recv(void*, size_t, int) const override
    {
        // EAGAIN means "nothing yet" rather than a failure, which sends the caller into Wait
        // instead of an error path.
        errno = EAGAIN;
        return -1;
    }
    ssize_t Send(const void*, size_t, int) const override
    {
        errno = EWOULDBLOCK;
        return -1;
    }
    bool Wait(std::chrono::milliseconds timeout, Event requested, Event* occurred) const override
    {
        waits.emplace_back(timeout, requested);
        // Without this the loop under a frozen clock would never end, as no event arrives and the
        // deadline stays ahead.
        if (waits.size() == 3) m_interrupt();
        // No event together with a true return is how a wait that merely timed out looks.
        if (occurred) *occurred = 0;
        return true;
    }
    // Mutable because Wait is const.
    mutable std::vector<std::pair<std::chrono::milliseconds, Event>> waits;

private:
    CThreadInterrupt& m_interrupt;
};

// The time left never shrinks, so the recorded waits show the slice length directly: 5000ms left
// gives waits of 1000ms, while 300ms left is waited for whole.
TEST(SockTest, FrozenClockWaitsInSlicesUntilInterrupted)
{
    MockTimeGuard mock(1'700'000'000);
    using Waits = std::vector<std::pair<std::chrono::milliseconds, Sock::Event>>;
    {
        CThreadInterrupt interrupt;
        IdleSock sock(interrupt);
        EXPECT_EQ(ThrownText<std::runtime_error>([&] { sock.RecvUntilTerminator('\n', 5000ms, interrupt, 100); }),
                  "Receive interrupted (received 0 bytes without terminator before that)");
        EXPECT_EQ(sock.waits, (Waits(3, {1000ms, Sock::RECV})));
    }
    {
        CThreadInterrupt interrupt;
        IdleSock sock(interrupt);
        const std::string data = "payload";
        EXPECT_EQ(ThrownText<std::runtime_error>([&] { sock.SendComplete(Span<const char>{data.data(), data.size()}, 300ms, interrupt); }),
                  "Send interrupted (sent only 0 of 7 bytes before that)");
        EXPECT_EQ(sock.waits, (Waits(3, {300ms, Sock::SEND})));
    }
}

TEST(SockTest, SendComplete)
{
    {
        // An empty span is done at once, whatever the deadline or interrupt.
        CThreadInterrupt interrupt;
        interrupt();
        IdleSock sock(interrupt);
        sock.SendComplete(Span<const unsigned char>{}, 0ms, interrupt);
        EXPECT_TRUE(sock.waits.empty());
    }
    {
        LoopbackPair pair;
        const std::string data(300000, 'q');
        SendAll(*pair.client, data); // larger than one send, so it waits in between
        EXPECT_EQ(ReadAvailable(*pair.server, data.size()), data);
    }
    {
        LoopbackPair pair;
        const int small = 4096;
        // A small send buffer and a peer that never reads make the send stall. How much the kernel
        // takes first varies, hence the pattern for the count; the total is 16 << 20 = 16777216.
        pair.client->SetSockOpt(SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        const std::string data(16 << 20, 'q'); // far more than both buffers hold
        CThreadInterrupt interrupt;
        const std::string error =
            ThrownText<std::runtime_error>([&] { pair.client->SendComplete(Span<const char>{data.data(), data.size()}, 0ms, interrupt); });
        EXPECT_TRUE(std::regex_match(error, std::regex("Send timeout \\(sent only [0-9]+ of 16777216 bytes before that\\)")))
            << error;
    }
}

TEST(SockTest, SendToShutSocketFails)
{
    LoopbackPair pair;
    const int fd = DescriptorOf(*pair.client);
    ASSERT_NE(fd, -1);
    // Shutting down only the write side through the borrowed number leaves the descriptor open and
    // owned by the client, so the send fails with EPIPE rather than a bad descriptor.
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { SendAll(*pair.client, "x"); }), "send(): Broken pipe (32)");
}

TEST(SockTest, WaitAndIsConnected)
{
    LoopbackPair pair;
    // Filled with ones so that the 0 expected below proves Wait wrote it; a wait that times out
    // still returns true.
    Sock::Event occurred = 0xFF;
    EXPECT_TRUE(pair.server->Wait(0ms, Sock::RECV, &occurred));
    EXPECT_EQ(occurred, 0);
    EXPECT_TRUE(pair.server->Wait(0ms, Sock::RECV | Sock::SEND, &occurred));
    EXPECT_EQ(occurred, Sock::SEND);

    SendAll(*pair.client, "ping");
    std::shared_ptr<const Sock> server{std::move(pair.server)};
    std::shared_ptr<const Sock> client{std::move(pair.client)};
    Sock::EventsPerSock events;
    events.emplace(server, Sock::Events{Sock::RECV});
    events.emplace(client, Sock::Events{Sock::RECV});
    ASSERT_TRUE(server->WaitMany(10s, events));
    EXPECT_EQ(events.at(server).occurred, Sock::RECV);
    EXPECT_EQ(events.at(client).occurred, 0);

    std::string errmsg;
    EXPECT_TRUE(server->IsConnected(errmsg));
    EXPECT_EQ(ReadAvailable(*server, 4), "ping"); // peeking consumed nothing
    EXPECT_TRUE(server->IsConnected(errmsg));     // no data yet: still connected
    EXPECT_EQ(errmsg, "");
    // The map holds a second reference to the client, so its descriptor is closed only once events
    // is cleared as well. The Wait that follows lets the close reach the server.
    client.reset();
    events.clear();
    ASSERT_TRUE(server->Wait(10s, Sock::RECV));
    EXPECT_FALSE(server->IsConnected(errmsg));
    EXPECT_EQ(errmsg, "closed");
}

TEST(SockTest, SharedPointerHashAndEquality)
{
    const Sock::HashSharedPtrSock hash;
    const Sock::EqualSharedPtrSock equal;
    auto a = std::make_shared<const Sock>(INVALID_SOCKET);
    std::shared_ptr<const Sock> null;
    // A null pointer hashes like an invalid socket, but equality still tells the two apart, so
    // they share a bucket without being the same key. Two separate objects with the same
    // descriptor are equal.
    EXPECT_EQ(hash(null), std::hash<SOCKET>{}(INVALID_SOCKET));
    EXPECT_TRUE(equal(null, null));
    EXPECT_FALSE(equal(a, null));
    EXPECT_FALSE(equal(null, a));
    EXPECT_TRUE(equal(a, std::make_shared<const Sock>(INVALID_SOCKET)));
}

TEST(SockTest, MoveAndClose)
{
    LoopbackPair pair;
    Sock moved(std::move(*pair.client));
    std::string errmsg;
    EXPECT_FALSE(pair.client->IsConnected(errmsg));
    EXPECT_EQ(errmsg, "not connected");
    EXPECT_TRUE(moved.IsConnected(errmsg));

    // Move-assigning onto the server closes the server's descriptor first:
    // the client then sees its peer gone.
    *pair.server = std::move(moved);
    // The server object now owns the client's old descriptor, so this waits for the end of stream
    // caused by closing its own former one.
    EXPECT_TRUE(pair.server->Wait(10s, Sock::RECV));
    EXPECT_FALSE(pair.server->IsConnected(errmsg));
    EXPECT_EQ(errmsg, "closed");
}

TEST(SockTest, FailedCloseIsLogged)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    ASSERT_NE(fd, -1);
    LogCapture log;
    {
        Sock sock(static_cast<SOCKET>(fd));
        // The destructor's close then fails with EBADF. No descriptor may be opened in between, or
        // the number could be reused and the close would succeed.
        ASSERT_EQ(close(fd), 0); // closed behind the object's back
    }
    const std::string text = "Error closing socket " + std::to_string(fd) + ": Bad file descriptor (9)\n";
    ASSERT_EQ(log.Matching(text).size(), 1u);
}

// Descriptor 1500 lies beyond the 1024 that a select fd_set usually holds, so waiting on it beside
// a low one shows that high numbers work.
TEST(SockTest, HighDescriptorWaitsBesideALowOne)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t old_soft = limit.rlim_cur;
    const rlim_t wanted = 2048;
    if (limit.rlim_max < wanted) GTEST_SKIP() << "hard descriptor limit below " << wanted;
    // Raises the soft limit only if it is below 2048, since dup2 refuses a target number at or
    // above it.
    limit.rlim_cur = std::max(limit.rlim_cur, wanted);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    LoopbackPair high_pair;
    LoopbackPair low_pair;
    const int high = 1500;
    const int fd = DescriptorOf(*high_pair.server);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(dup2(fd, high), high);
    auto high_sock = std::make_shared<const Sock>(static_cast<SOCKET>(high));
    high_pair.server.reset(); // the copy at 1500 is now the only one
    EXPECT_TRUE(high_sock->IsSelectable());
    EXPECT_FALSE(Sock{INVALID_SOCKET}.IsSelectable());

    // The empty deleter lends the socket to the map while low_pair keeps ownership, so low_pair
    // must outlive the map.
    std::shared_ptr<const Sock> low{low_pair.server.get(), [](const Sock*) {}};
    SendAll(*high_pair.client, "data");
    Sock::EventsPerSock events;
    events.emplace(low, Sock::Events{Sock::RECV});
    events.emplace(high_sock, Sock::Events{Sock::RECV | Sock::SEND});
    ASSERT_TRUE(low->WaitMany(10s, events));
    EXPECT_EQ(events.at(high_sock).occurred, Sock::RECV | Sock::SEND);
    EXPECT_EQ(events.at(low).occurred, 0);
    EXPECT_EQ(ReadAvailable(*high_sock, 4), "data");

    // The peer's close makes the high one readable, as select would report it.
    high_pair.client.reset();
    // SEND is dropped from the request because a writable socket would report it regardless of the
    // close.
    events.at(high_sock).requested = Sock::RECV;
    ASSERT_TRUE(low->WaitMany(10s, events));
    EXPECT_EQ(events.at(high_sock).occurred, Sock::RECV);

    high_sock.reset();
    // Lowering the limit does not affect open descriptors; the map still holds the one at 1500
    // until the test returns.
    limit.rlim_cur = old_soft;
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(SockTest, DescriptorClosedBehindItsSockFailsTheWait)
{
    LoopbackPair pair;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    ASSERT_NE(fd, -1);
    auto closed = std::make_shared<Sock>(static_cast<SOCKET>(fd));
    ASSERT_EQ(close(fd), 0);
    // Gives the healthy socket something to report, so the failure can only come from the closed
    // descriptor beside it.
    SendAll(*pair.client, "data");

    std::shared_ptr<const Sock> open{pair.server.get(), [](const Sock*) {}};
    Sock::EventsPerSock events;
    events.emplace(open, Sock::Events{Sock::RECV});
    events.emplace(closed, Sock::Events{Sock::RECV});
    // A marker set beforehand, so that any write by the failing call would show.
    for (auto& [sock, ev] : events) ev.occurred = 0x40;
    EXPECT_FALSE(open->WaitMany(10s, events));
    for (const auto& [sock, ev] : events) EXPECT_EQ(ev.occurred, 0x40); // untouched
    {
        LogCapture log; // its destructor's failed close is no concern here
        closed.reset();
    }
}

TEST(SockTest, AcceptedSocketIsCloseOnExec)
{
    const std::set<int> before = test_util::ChildDescriptors();
    // Two empty sets would compare equal and prove nothing.
    ASSERT_FALSE(before.empty());
    LoopbackPair pair;
    EXPECT_EQ(test_util::ChildDescriptors(), before);
}

} // namespace
