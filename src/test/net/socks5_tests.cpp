/*
 * Runs the client side of the SOCKS5 handshake against scripted peers and checks its result, the
 * bytes it sent and the log line it left. A typical test writes a script of read counts and
 * answers, passes the peer's client socket to Socks5(), then calls Finish(), which closes that
 * socket, joins the peer thread and returns what the peer received. The receive time-out and the
 * interrupt are globals shared by all handshakes, so the fixture puts them back after each test.
 * The last test goes through ConnectThroughProxy() and a Unix listener instead, because it
 * compares several connections.
 */
#include <netbase.h>
#include <test/net/scripted_proxies.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

namespace {

using net_test::Bytes;
using net_test::BytesOf;
using net_test::Concat;
using net_test::DebugCategories;
using net_test::LinesEndingWith;
using net_test::ScriptedSocks5Peer;
using Step = ScriptedSocks5Peer::Step;
using End = ScriptedSocks5Peer::End;

/** Restores the per-receive time-out and clears the interrupt after each test. The scripted
 *  proxy answers at its own pace, so the time-out stays long wherever an answer comes. */
class Socks5Test : public ::testing::Test
{
protected:
    void TearDown() override
    {
        g_socks5_recv_timeout = std::chrono::milliseconds{20000};
        // A raised interrupt stays raised until it is reset; left alone, it would cut short the
        // reads of the tests that follow.
        g_socks5_interrupt.reset();
    }
    // The fixture is built anew for each test, so both categories are on before the handshake.
    // Without them the "[net]" and "[proxy]" lines the tests look for would not be written.
    DebugCategories m_debug{"net", "proxy"};
};

const std::string DEST{"peer.example"};
// 9050 is 0x235A, so it goes out as the bytes 23 5A.
constexpr uint16_t PORT{9050};

// Builds the expected CONNECT request: version 5, command 1, a reserved zero, address type 3 (a
// name), the length, the name, and the port with its high byte first. That is 7 bytes more than
// the name, 19 for "peer.example". Bytes() cuts each value to 8 bits, so the length is right for
// names of up to 255 bytes.
std::vector<uint8_t> ConnectRequest(const std::string& dest, uint16_t port)
{
    return Concat({Bytes({0x05, 0x01, 0x00, 0x03, int(dest.size())}), BytesOf(dest), Bytes({port >> 8, port & 0xFF})});
}

const std::vector<uint8_t> GREETING_NOAUTH = Bytes({0x05, 0x01, 0x00});
// With credentials the client offers two methods, 00 (none) and 02 (user name and password), which
// makes the greeting 4 bytes instead of 3.
const std::vector<uint8_t> GREETING_AUTH = Bytes({0x05, 0x02, 0x00, 0x02});
const std::vector<uint8_t> REPLY_OK_V4 = Bytes({0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x12, 0x34});

// Has no level prefix, and LinesEndingWith() asks just for a space before the tail, so this
// matches whatever prefix the line carries.
const std::string FAIL_GREETING_READ = "Socks5() connect to peer.example:9050 failed: InterruptibleRecv() timeout or other failure\n";

TEST_F(Socks5Test, PortAndLongestNameGoOutByteExact)
{
    const std::string name(255, 'n');
    // Read counts must equal what the client sends. One that is too large leaves the peer waiting
    // for bytes and the client for an answer, until the client's time-out. 255 is the longest name
    // one length byte can hold.
    ScriptedSocks5Peer peer{{{3, Bytes({0x05, 0x00})}, {7 + 255, REPLY_OK_V4}}};
    LogCapture log;
    EXPECT_TRUE(Socks5(name, PORT, nullptr, peer.Client()));
    const auto sent = peer.Finish();
    EXPECT_EQ(sent, Concat({GREETING_NOAUTH, Bytes({0x05, 0x01, 0x00, 0x03, 0xFF}), BytesOf(name), Bytes({0x23, 0x5A})}));
    EXPECT_EQ(LinesEndingWith(log, "[net] SOCKS5 connecting " + name + "\n").size(), 1u);
    EXPECT_EQ(LinesEndingWith(log, "[net] SOCKS5 connected " + name + "\n").size(), 1u);
}

TEST_F(Socks5Test, TooLongNamesAndCredentials)
{
    {
        // With no steps the peer records whatever arrives until the client closes. An empty record
        // thus shows that the name was rejected before even the greeting went out.
        ScriptedSocks5Peer peer{{}, End::SilentUntilClientCloses};
        LogCapture log;
        EXPECT_FALSE(Socks5(std::string(256, 'n'), PORT, nullptr, peer.Client()));
        EXPECT_TRUE(peer.Finish().empty());
        EXPECT_EQ(LinesEndingWith(log, "[error] Hostname too long\n").size(), 1u);
    }
    for (bool long_user : {true, false}) {
        // One of the two fields is 256 bytes and the other valid, so each length check is tested
        // alone.
        ProxyCredentials auth{long_user ? std::string(256, 'u') : "u", long_user ? "p" : std::string(256, 'p')};
        ScriptedSocks5Peer peer{{{4, Bytes({0x05, 0x02})}}, End::SilentUntilClientCloses};
        LogCapture log;
        EXPECT_FALSE(Socks5(DEST, PORT, &auth, peer.Client()));
        // The greeting went out; the sub-negotiation did not.
        EXPECT_EQ(peer.Finish(), GREETING_AUTH);
        EXPECT_EQ(LinesEndingWith(log, "[error] Proxy username or password too long\n").size(), 1u);
    }
    {
        ProxyCredentials auth{std::string(255, 'u'), std::string(255, 'p')};
        // The sub-negotiation is a version byte, two length bytes and 255 + 255 bytes of text, 513
        // in all.
        ScriptedSocks5Peer peer{{{4, Bytes({0x05, 0x02})}, {3 + 510, Bytes({0x01, 0x00})}, {7 + DEST.size(), REPLY_OK_V4}}};
        EXPECT_TRUE(Socks5(DEST, PORT, &auth, peer.Client()));
        EXPECT_EQ(peer.Finish(), Concat({GREETING_AUTH, Bytes({0x01, 0xFF}), BytesOf(auth.username), Bytes({0xFF}),
                                         BytesOf(auth.password), ConnectRequest(DEST, PORT)}));
    }
}

/** One scripted exchange: what the proxy answers, what the client must have sent, the result
 *  and the one line that tells it (with its level and category prefix). */
struct Socks5Case {
    std::string name;
    // Decides which greeting is sent, so the script's first read must be 4 bytes when this is true
    // and 3 when it is false.
    bool with_auth;
    std::vector<Step> script;
    std::vector<uint8_t> sent;
    bool ok;
    // Must end exactly one captured line, line feed included.
    std::string line;
    // Close lets a cut-off answer reach the client as end of stream at once, rather than as a
    // time-out.
    End end{End::Close};
};

// Both values contain "sekrit", so one search of the log covers the user name and the password.
const ProxyCredentials SECRET_AUTH{"sekrit-user-name", "sekrit-pass-word"};

// Expected sub-negotiation: version 1, then each value behind its length byte. With two 16-byte
// values this is 1 + 1 + 16 + 1 + 16 = 35 bytes.
std::vector<uint8_t> AuthRequest()
{
    return Concat({Bytes({0x01, int(SECRET_AUTH.username.size())}), BytesOf(SECRET_AUTH.username),
                   Bytes({int(SECRET_AUTH.password.size())}), BytesOf(SECRET_AUTH.password)});
}

std::vector<Socks5Case> Socks5Cases()
{
    const auto req = ConnectRequest(DEST, PORT);
    const size_t req_len = req.size();
    const size_t auth_len = AuthRequest().size();
    // Script for a handshake without credentials: accept method 00, read the whole request, then
    // give the reply under test.
    auto noauth_then = [&](std::vector<uint8_t> reply) {
        return std::vector<Step>{{3, Bytes({0x05, 0x00})}, {req_len, std::move(reply)}};
    };
    // The request is out before the reply is read, so the bytes sent are the same for every reply.
    const std::vector<uint8_t> noauth_sent = Concat({GREETING_NOAUTH, req});
    // An empty answer, as in {3, {}}, writes nothing: the peer reads its bytes and closes, and the
    // client meets end of stream where the answer should be.
    std::vector<Socks5Case> cases{
        // Method selection.
        {"no auth method with credentials skips the sub-negotiation", true, {{4, Bytes({0x05, 0x00})}, {req_len, REPLY_OK_V4}},
         Concat({GREETING_AUTH, req}), true, "[net] SOCKS5 connected peer.example\n"},
        {"user name and password accepted", true, {{4, Bytes({0x05, 0x02})}, {auth_len, Bytes({0x01, 0x00})}, {req_len, REPLY_OK_V4}},
         Concat({GREETING_AUTH, AuthRequest(), req}), true, "[proxy] SOCKS5 sending proxy authentication\n"},
        {"method 02 without credentials", false, {{3, Bytes({0x05, 0x02})}}, GREETING_NOAUTH, false,
         "[error] Proxy requested wrong authentication method 02\n"},
        {"no acceptable method", false, {{3, Bytes({0x05, 0xFF})}}, GREETING_NOAUTH, false,
         "[error] Proxy requested wrong authentication method ff\n"},
        {"GSSAPI method", true, {{4, Bytes({0x05, 0x01})}}, GREETING_AUTH, false,
         "[error] Proxy requested wrong authentication method 01\n"},
        {"version 4 greeting answer", false, {{3, Bytes({0x04, 0x00})}}, GREETING_NOAUTH, false, "[error] Proxy failed to initialize\n"},
        {"close instead of the method", false, {{3, {}}}, GREETING_NOAUTH, false, FAIL_GREETING_READ},
        // Sub-negotiation answers.
        {"authentication refused", true, {{4, Bytes({0x05, 0x02})}, {auth_len, Bytes({0x01, 0x01})}},
         Concat({GREETING_AUTH, AuthRequest()}), false, "[error] Proxy authentication unsuccessful\n"},
        {"authentication answered with version 5", true, {{4, Bytes({0x05, 0x02})}, {auth_len, Bytes({0x05, 0x00})}},
         Concat({GREETING_AUTH, AuthRequest()}), false, "[error] Proxy authentication unsuccessful\n"},
        {"close instead of the authentication answer", true, {{4, Bytes({0x05, 0x02})}, {auth_len, {}}},
         Concat({GREETING_AUTH, AuthRequest()}), false, "[error] Error reading proxy authentication response\n"},
        // Reply header.
        {"reply version 4", false, noauth_then(Bytes({0x04, 0x00, 0x00, 0x01})), noauth_sent, false, "[error] Proxy failed to accept request\n"},
        {"reserved byte 01", false, noauth_then(Bytes({0x05, 0x00, 0x01, 0x01})), noauth_sent, false, "[error] Error: malformed proxy response\n"},
        {"address type 02", false, noauth_then(Bytes({0x05, 0x00, 0x00, 0x02})), noauth_sent, false, "[error] Error: malformed proxy response\n"},
        {"address type 05", false, noauth_then(Bytes({0x05, 0x00, 0x00, 0x05})), noauth_sent, false, "[error] Error: malformed proxy response\n"},
        {"close after the request", false, noauth_then({}), noauth_sent, false, "[error] Error while reading proxy response\n"},
        // Bound addresses of every type.
        {"IPv6 bound address", false, noauth_then(Concat({Bytes({0x05, 0x00, 0x00, 0x04}), std::vector<uint8_t>(16, 1), Bytes({0, 1})})),
         noauth_sent, true, "[net] SOCKS5 connected peer.example\n"},
        {"empty bound name", false, noauth_then(Bytes({0x05, 0x00, 0x00, 0x03, 0x00, 0, 1})), noauth_sent, true,
         "[net] SOCKS5 connected peer.example\n"},
        {"255-byte bound name", false, noauth_then(Concat({Bytes({0x05, 0x00, 0x00, 0x03, 0xFF}), std::vector<uint8_t>(255, 'b'), Bytes({0, 1})})),
         noauth_sent, true, "[net] SOCKS5 connected peer.example\n"},
        {"bound name shorter than its length", false, noauth_then(Bytes({0x05, 0x00, 0x00, 0x03, 0x05, 'a', 'b'})), noauth_sent, false,
         "[error] Error reading from proxy\n"},
    };
    // Every reply code that is not success, with its text.
    const std::vector<std::pair<int, std::string>> codes{
        {0x01, "general failure"}, {0x02, "connection not allowed"}, {0x03, "network unreachable"},
        {0x04, "host unreachable"}, {0x05, "connection refused"}, {0x06, "TTL expired"},
        {0x07, "protocol error"}, {0x08, "address type not supported"}, {0x09, "unknown"},
        {0x42, "unknown"}, {0xFF, "unknown"}};
    for (const auto& [code, text] : codes) {
        // Just the 4-byte header is sent, with no address behind it. The client has to judge the
        // code before it reads on, or it would report a read error instead of the code's text. The
        // case name shows the code in decimal, so 0x42 is "reply code 66".
        cases.push_back({"reply code " + std::to_string(code), false, noauth_then(Bytes({0x05, code, 0x00, 0x01})), noauth_sent,
                         false, "[net] Socks5() connect to peer.example:9050 failed: " + text + "\n"});
    }
    return cases;
}

TEST_F(Socks5Test, ScriptedRepliesGiveTheirResultAndLine)
{
    for (const Socks5Case& c : Socks5Cases()) {
        SCOPED_TRACE(c.name);
        ScriptedSocks5Peer peer{c.script, c.end};
        LogCapture log;
        EXPECT_EQ(Socks5(DEST, PORT, c.with_auth ? &SECRET_AUTH : nullptr, peer.Client()), c.ok);
        // Finish() joins the peer thread, so the record is complete when it is compared.
        EXPECT_EQ(peer.Finish(), c.sent);
        EXPECT_EQ(LinesEndingWith(log, c.line).size(), 1u) << c.line;
        // With "proxy" and "net" debugging on, the credentials still appear in no line.
        EXPECT_TRUE(log.Matching("sekrit").empty());
    }
}

TEST_F(Socks5Test, CloseAfterEveryByteOfTheAnswers)
{
    // The proxy's answers at their three turns: method, authentication status, reply.
    const std::vector<std::pair<size_t, std::vector<uint8_t>>> turns{
        {GREETING_AUTH.size(), Bytes({0x05, 0x02})},
        {AuthRequest().size(), Bytes({0x01, 0x00})},
        {ConnectRequest(DEST, PORT).size(), REPLY_OK_V4}};
    size_t total = 0;
    for (const auto& turn : turns) total += turn.second.size();
    // The answers add up to 2 + 2 + 10 = 14 bytes, so k runs from 0 to 13. With all 14 the
    // handshake would succeed.
    for (size_t k = 0; k < total; ++k) {
        SCOPED_TRACE(k);
        // Only the first k bytes of the answers go out, each at its turn; then the proxy closes.
        std::vector<Step> script;
        size_t budget = k;
        for (const auto& [read, answer] : turns) {
            // For k = 5 the method answer takes 2 bytes and the status 2, which leaves 1 for the
            // reply, and the script ends there. For k = 2 the second step has an empty answer but
            // is still added, so the peer reads the authentication request before it closes and
            // the client fails in its read, not in its send.
            const size_t n = std::min(budget, answer.size());
            script.push_back({read, {answer.begin(), answer.begin() + n}});
            budget -= n;
            if (n < answer.size()) break;
        }
        ScriptedSocks5Peer peer{script};
        LogCapture log;
        EXPECT_FALSE(Socks5(DEST, PORT, &SECRET_AUTH, peer.Client()));
        std::string line;
        // The limits are the running sums of what the client reads: 2 bytes of method, 2 of
        // status, 4 of reply header. From 8 on the header is whole and the address or port is cut.
        if (k < 2) {
            line = FAIL_GREETING_READ;
        } else if (k < 4) {
            line = "[error] Error reading proxy authentication response\n";
        } else if (k < 8) {
            line = "[error] Error while reading proxy response\n";
        } else {
            line = "[error] Error reading from proxy\n";
        }
        EXPECT_EQ(LinesEndingWith(log, line).size(), 1u) << line;
    }
}

TEST_F(Socks5Test, BytesAfterTheReplyAreLeftForTheCaller)
{
    // What the proxy sends behind its reply already belongs to the tunnel: the handshake reads
    // exactly the bound address and port of each type, not a byte more.
    const std::vector<uint8_t> payload = BytesOf("tunnelled bytes");
    const std::pair<const char*, std::vector<uint8_t>> replies[]{
        {"IPv4", REPLY_OK_V4},
        {"IPv6", Concat({Bytes({0x05, 0x00, 0x00, 0x04}), std::vector<uint8_t>(16, 1), Bytes({0, 1})})},
        {"empty name", Bytes({0x05, 0x00, 0x00, 0x03, 0x00, 0, 1})},
        {"255-byte name", Concat({Bytes({0x05, 0x00, 0x00, 0x03, 0xFF}), std::vector<uint8_t>(255, 'b'), Bytes({0, 1})})},
    };
    for (const auto& [name, reply] : replies) {
        SCOPED_TRACE(name);
        // Reply and payload go out in a single step, so the payload may already be in the socket
        // while the handshake still reads. A read that asked for too much would swallow part of
        // it.
        ScriptedSocks5Peer peer{{{3, Bytes({0x05, 0x00})}, {ConnectRequest(DEST, PORT).size(), Concat({reply, payload})}}};
        ASSERT_TRUE(Socks5(DEST, PORT, nullptr, peer.Client()));
        std::vector<uint8_t> rest;
        uint8_t buf[512];
        // The client socket is non-blocking, hence the wait before each receive. The peer closes
        // after its last step, so the loop normally ends with a receive of 0 bytes.
        while (peer.Client().Wait(std::chrono::seconds{10}, Sock::RECV)) {
            const ssize_t n = peer.Client().Recv(buf, sizeof(buf), 0);
            if (n <= 0) break;
            rest.insert(rest.end(), buf, buf + n);
        }
        peer.Finish();
        EXPECT_EQ(rest, payload);
    }
}

TEST_F(Socks5Test, SilenceAfterTheRequestIsAQuietFailure)
{
    // The method answer waits in the socket before the handshake starts, so the one read that
    // runs out of time is the one that must: the reply to the request.
    ScriptedSocks5Peer peer{{{0, Bytes({0x05, 0x00})}}, End::SilentUntilClientCloses};
    Sock::Event ready{0};
    ASSERT_TRUE(peer.Client().Wait(std::chrono::seconds{20}, Sock::RECV, &ready));
    ASSERT_EQ(ready, Sock::RECV);
    // Shortened after the method answer has arrived. Set any earlier, a slow start of the peer
    // thread could make the greeting read time out in its place.
    g_socks5_recv_timeout = std::chrono::milliseconds{100};
    LogCapture log;
    EXPECT_FALSE(Socks5(DEST, PORT, nullptr, peer.Client()));
    EXPECT_EQ(peer.Finish(), Concat({GREETING_NOAUTH, ConnectRequest(DEST, PORT)}));
    // A close at this same point does log this error, as the "close after the request" case
    // expects; a time-out must leave no such line and no failure line of Socks5() either.
    EXPECT_TRUE(LinesEndingWith(log, "[error] Error while reading proxy response\n").empty());
    EXPECT_TRUE(log.Matching("Socks5()").empty());
    EXPECT_TRUE(log.Matching("[error]").empty());
}

TEST_F(Socks5Test, InterruptEndsTheGreetingRead)
{
    // The peer raises the interrupt once it holds the greeting and before it writes 05 00, so the
    // client cannot have taken the method answer before the interrupt. The failure is logged with
    // the same line as a time-out.
    ScriptedSocks5Peer peer{{{3, Bytes({0x05, 0x00}), /*interrupt_first=*/true}}, End::SilentUntilClientCloses};
    LogCapture log;
    EXPECT_FALSE(Socks5(DEST, PORT, nullptr, peer.Client()));
    peer.Finish();
    EXPECT_EQ(LinesEndingWith(log, FAIL_GREETING_READ).size(), 1u);
}

TEST_F(Socks5Test, FailedSendIsCaught)
{
    // The other end is closed before the handshake begins, so the very first send fails with
    // EPIPE. Socks5() has to turn that into false and a log line.
    ScriptedSocks5Peer peer{{}, End::ClosedBeforeStart};
    LogCapture log;
    EXPECT_FALSE(Socks5(DEST, PORT, nullptr, peer.Client()));
    EXPECT_EQ(LinesEndingWith(log, "[error] Error during SOCKS5 proxy handshake: send(): " + NetworkErrorString(EPIPE) + "\n").size(), 1u);
}

TEST_F(Socks5Test, RandomisedCredentialsDifferPerConnection)
{
    net_test::TempDir dir;
    const std::string path = dir.Path() + "/socks.sock";
    net_test::TestListener listener = net_test::TestListener::Unix(path);
    constexpr int CONNECTIONS = 3;
    // Filled by the proxy thread and read by the test after the join, so it needs no lock.
    std::vector<std::pair<std::string, std::string>> pairs;
    std::thread proxy([&] {
        for (int i = 0; i < CONNECTIONS; ++i) {
            const int fd = listener.AcceptOne();
            if (fd < 0) return;
            // Greeting with both methods; choose user name and password; record the pair.
            net_test::ReadExactly(fd, 4);
            net_test::WriteAll(fd, Bytes({0x05, 0x02}));
            const auto head = net_test::ReadExactly(fd, 2);
            // The second byte of head is the length of the user name. If the client closed early,
            // head is short and a length of 0 is used, so no missing byte is indexed and the read
            // returns at once. The password below is read the same way.
            const auto user = net_test::ReadExactly(fd, head.size() == 2 ? head[1] : 0);
            const auto plen = net_test::ReadExactly(fd, 1);
            const auto pass = net_test::ReadExactly(fd, plen.size() == 1 ? plen[0] : 0);
            pairs.emplace_back(std::string(user.begin(), user.end()), std::string(pass.begin(), pass.end()));
            net_test::WriteAll(fd, Bytes({0x01, 0x00}));
            // Takes the whole request off the socket before the success reply is sent.
            net_test::ReadExactly(fd, ConnectRequest(DEST, PORT).size());
            net_test::WriteAll(fd, REPLY_OK_V4);
            close(fd);
        }
    });
    const Proxy randomised{"unix:" + path, /*randomize_credentials=*/true};
    for (int i = 0; i < CONNECTIONS; ++i) {
        bool failed = false;
        EXPECT_TRUE(ConnectThroughProxy(randomised, DEST, PORT, failed));
        EXPECT_FALSE(failed);
    }
    // The pairs may be looked at from here on, not before: until the join the proxy thread can
    // still be adding to them.
    proxy.join();
    ASSERT_EQ(pairs.size(), size_t(CONNECTIONS));
    for (int i = 0; i < CONNECTIONS; ++i) {
        // User name and password are the same generated value, made of digits and "-".
        EXPECT_EQ(pairs[i].first, pairs[i].second);
        EXPECT_FALSE(pairs[i].first.empty());
        EXPECT_EQ(pairs[i].first.find_first_not_of("-0123456789"), std::string::npos) << pairs[i].first;
        // Compares each name with all earlier ones, which for three connections makes three
        // comparisons and covers every pair.
        for (int j = 0; j < i; ++j) EXPECT_NE(pairs[i].first, pairs[j].first);
    }
}

} // namespace
