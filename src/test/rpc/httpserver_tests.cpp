/*
 * Sends real requests to a server running in the test process and checks routing, request
 * accessors, refusals, connection handling and reply bodies. StartWithToyHandlers registers a
 * small set of handlers and then starts the server; they note their calls in m_calls, so a test
 * can check both what a client received and whether a handler ran at all. Ask serves for a single
 * exchange, while RawClient is used where a test sends several requests on one connection or looks
 * at the connection itself. One test repeats the routes with curl and Python as independent
 * clients, and the last checks query parsing without a server.
 */
#include <httpserver.h>
#include <netaddress.h>
#include <test/rpc/http_gate.h>
#include <test/rpc/http_test_util.h>
#include <test/rpc/rpc_test_util.h>
#include <test/util/command_output.h>
#include <util/string.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <event2/event.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

using rpc_test::HttpReply;
using rpc_test::HttpServerTest;
using rpc_test::RawClient;
using rpc_test::RequestText;

/** What the toy handlers saw. */
struct Calls {
    // Handlers add entries from the server's threads while the test thread reads them, so both
    // methods take this lock.
    std::mutex mutex;
    std::vector<std::string> seen;
    void Add(const std::string& s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(s);
    }
    std::vector<std::string> Seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Returns a copy made under the lock, so the caller can compare it while handlers go on
        // adding.
        return seen;
    }
};

// Fixture with the toy handlers and the record of their calls. The handlers capture this, so they
// may run only while the fixture exists.
class HttpServerRouting : public HttpServerTest
{
protected:
    /** A body of n bytes in which every offset shows. */
    static std::string OwnedBody(size_t n)
    {
        std::string body(n, '\0');
        // The step of 7 repeats after 26 bytes, so i / 251 shifts the pattern now and then to make
        // a displaced block visible. Offset 0 gives 'a', offset 1 gives 'h', and offset 251 gives
        // 'q' where the plain step would give 'p'.
        for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        return body;
    }

    void StartWithToyHandlers(rpc_test::Options options = {})
    {
        // Set up without starting, so that the handlers are in place before the first request is
        // served.
        ASSERT_TRUE(InitServer(std::move(options), /*start=*/false));
        // Registered with true, so it matches exactly "/" and not everything that begins with it.
        // The handlers below pass false and match as prefixes.
        Handle("/", true, [this](HTTPRequest* req, const std::string& path) {
            m_calls.Add("root[" + path + "]");
            req->WriteReply(200, "root");
            return true;
        });
        // The handler gets what follows the registered prefix: "/wallet/w1" arrives here with the
        // path "w1".
        Handle("/wallet/", false, [this](HTTPRequest* req, const std::string& path) {
            m_calls.Add("wallet[" + path + "]");
            req->WriteReply(200, "wallet " + path);
            return true;
        });
        Handle("/echo", false, [this](HTTPRequest* req, const std::string& path) {
            m_calls.Add("echo[" + path + "]");
            const std::string body = req->ReadBody();
            // A second read shows that the first one consumed the body; this one yields an empty
            // string.
            const std::string again = req->ReadBody();
            const auto header = req->GetHeader("X-Test");
            const auto missing = req->GetHeader("X-Missing");
            // Written twice on purpose, to show that a repeated name adds a header and does not
            // replace the earlier one.
            req->WriteHeader("X-Twice", "1");
            req->WriteHeader("X-Twice", "2");
            // Fields in order: method number, first read, second read, X-Test or "-", whether
            // X-Missing was found, and the URI. A bare POST to /echolong gives
            // "2|||-|-|/echolong".
            req->WriteReply(200, std::to_string(req->GetRequestMethod()) + "|" + body + "|" + again + "|" +
                                     (header.first ? header.second : "-") + "|" + (missing.first ? "found" : "-") +
                                     "|" + req->GetURI());
            return true;
        });
        // Registered after "/echo", which already matches the same paths. Were this one chosen,
        // the reply would be "long", so the body tells which handler won.
        Handle("/echolong", false, [this](HTTPRequest* req, const std::string& path) {
            m_calls.Add("echolong[" + path + "]");
            req->WriteReply(200, "long");
            return true;
        });
        Handle("/owned/", false, [this](HTTPRequest* req, const std::string& path) {
            m_calls.Add("owned[" + path + "]");
            // The path lists the pieces' sizes: "3,70000" is a body of two pieces.
            std::vector<std::string> pieces;
            for (const std::string& size : SplitString(path, ',')) {
                // Skipping empty text makes an empty path mean no pieces at all, while "0" means
                // one piece of zero bytes. The two are separate cases for WriteOwnedReply.
                if (!size.empty()) pieces.push_back(OwnedBody(std::stoul(size)));
            }
            req->WriteOwnedReply(200, std::move(pieces));
            return true;
        });
        Handle("/silent", false, [this](HTTPRequest*, const std::string&) {
            m_calls.Add("silent");
            // Returns true without having replied, which leaves the request to be answered when
            // its object is destroyed.
            return true;
        });
        StartHTTPServer();
    }

    Calls m_calls;
};

TEST_F(HttpServerRouting, PathsMatchExactThenPrefixInRegistrationOrder)
{
    StartWithToyHandlers();
    struct Row {
        const char* target;
        int status;
        const char* body;
    };
    // The query counts as part of the path here, so "/?x=1" misses the exact "/". "/wallet" misses
    // because the registered prefix ends in a slash.
    const Row rows[] = {
        {"/", 200, "root"},
        {"/wallet/w1", 200, "wallet w1"},
        {"/wallet/", 200, "wallet "},
        {"/?x=1", 404, ""},
        {"/wallet", 404, ""},
        {"/nothing", 404, ""},
        // "/echo" was registered before "/echolong" and begins it: the first one wins.
        {"/echolong", 200, "2|||-|-|/echolong"},
    };
    for (const auto& row : rows) {
        const auto reply = Ask(RequestText("POST", row.target));
        ASSERT_TRUE(reply) << row.target;
        EXPECT_EQ(reply->status, row.status) << row.target;
        EXPECT_EQ(reply->body, row.body) << row.target;
    }
    // The three 404 rows leave no entry. The order is certain because Ask waits for each reply
    // before the next request goes out. "echo[long]" is "/echolong" less its prefix "/echo".
    EXPECT_EQ(m_calls.Seen(), (std::vector<std::string>{"root[]", "wallet[w1]", "wallet[]", "echo[long]"}));
}

TEST_F(HttpServerRouting, RequestAccessorsAndRepeatedHeaders)
{
    StartWithToyHandlers();
    const auto reply = Ask(RequestText("PUT", "/echo?a=1", "body!", {"X-Test: hello"}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // PUT is 4; the second read of the body is empty; the missing header is not found.
    EXPECT_EQ(reply->body, "4|body!||hello|-|/echo?a=1");
    EXPECT_EQ(reply->Headers("X-Twice"), (std::vector<std::string>{"1", "2"}));
    // An ordinary reply names no Connection header; the shutdown test relies on this difference.
    EXPECT_TRUE(reply->Headers("Connection").empty());
    const auto get = Ask(RequestText("GET", "/echo"));
    ASSERT_TRUE(get);
    EXPECT_EQ(get->body, "1|||-|-|/echo");
    RawClient client{Port()};
    ASSERT_TRUE(client.Send(RequestText("HEAD", "/echo")));
    // The handler writes a body as for any method, but none is sent for HEAD, so the reader must
    // stop after the headers.
    const auto head = client.ReadReply(/*no_body=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
}

// Two layers refuse here: DELETE gets as far as the server's own callback, which answers 405,
// while the four methods in the loop are turned away by libevent with 501.
TEST_F(HttpServerRouting, MethodsOutsideTheSetNeverReachTheHandlers)
{
    StartWithToyHandlers();
    const auto del = Ask(RequestText("DELETE", "/"));
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 405);
    EXPECT_EQ(del->body, "");
    // libevent's own page; to CONNECT it sends no Content-Length and leaves the connection open.
    const std::string page = "<HTML><HEAD>\n<TITLE>501 Not Implemented</TITLE>\n</HEAD><BODY>\n"
                             "<H1>Not Implemented</H1>\n</BODY></HTML>\n";
    for (const char* method : {"OPTIONS", "PATCH", "TRACE", "CONNECT"}) {
        RawClient client{Port()};
        ASSERT_TRUE(client.Send(RequestText(method, "/")));
        const bool connect = std::string{method} == "CONNECT";
        const auto reply = client.ReadReply(/*no_body=*/connect);
        ASSERT_TRUE(reply) << method;
        EXPECT_EQ(reply->status, 501) << method;
        if (!connect) {
            EXPECT_EQ(reply->body, page) << method;
        }
    }
    EXPECT_TRUE(m_calls.Seen().empty());
    // One line, from DELETE: the methods libevent refused never reached the code that logs this.
    EXPECT_EQ(m_log.Matching("rejected: Unknown HTTP request method").size(), 1U);
}

TEST_F(HttpServerRouting, MalformedAndOversizedRequestsAreRefusedByLibevent)
{
    StartWithToyHandlers();
    struct Row {
        const char* what;
        std::string bytes;
        int status;
    };
    // The value alone is as long as the limit, so the name in front of it takes the header over.
    const std::string long_header = "X-Big: " + std::string(MAX_HEADERS_SIZE, 'a');
    // The last row sends headers only. A declared length one byte over the limit is enough for the
    // 413, before any of the body arrives.
    const Row rows[] = {
        {"request line", "NONSENSE\r\n\r\n", 400},
        {"garbage header", "GET / HTTP/1.1\r\n\x01\x02 no colon here\r\n\r\n", 400},
        {"headers past the limit", RequestText("GET", "/", "", {long_header}), 400},
        {"body past the limit", "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(MAX_SIZE_HTTP_BODY + 1) + "\r\n\r\n",
         413},
    };
    for (const auto& row : rows) {
        RawClient client{Port()};
        ASSERT_TRUE(client.Send(row.bytes)) << row.what;
        const auto reply = client.ReadReply();
        ASSERT_TRUE(reply) << row.what;
        EXPECT_EQ(reply->status, row.status) << row.what;
        // Each refusal also ends its connection, which is why every row opens a new client.
        EXPECT_TRUE(reply->Headers("Connection") == std::vector<std::string>{"close"}) << row.what;
    }
    EXPECT_TRUE(m_calls.Seen().empty());
    // A normal request on a new connection shows that the refusals did not harm the server.
    const auto next = Ask(RequestText("GET", "/"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}

TEST_F(HttpServerRouting, HandlerThatNeverRepliesAnswers500Once)
{
    StartWithToyHandlers();
    RawClient client{Port()};
    // Both requests go out in one send, so the second is already waiting when the first is
    // handled. An extra answer to the first would be read in its place.
    ASSERT_TRUE(client.Send(RequestText("GET", "/silent") + RequestText("GET", "/")));
    const auto first = client.ReadReply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 500);
    EXPECT_EQ(first->body, "Unhandled request");
    // The next reply on the connection is the next request's: no second answer to the first.
    const auto second = client.ReadReply();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "root");
    // The 500 is logged from the request's destructor, once, and the request to "/" that did reply
    // adds no line.
    EXPECT_EQ(m_log.Matching("~HTTPRequest: Unhandled request").size(), 1U);
}

TEST_F(HttpServerRouting, ConnectionCloseOnlyOnceShutdownIsRaised)
{
    StartWithToyHandlers();
    const auto before = Ask(RequestText("GET", "/"));
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->Headers("Connection").empty());
    // Raises the shutdown signal but does not stop the server, so requests are still served and
    // the changed header can be seen.
    m_interrupt();
    RawClient client{Port()};
    ASSERT_TRUE(client.Send(RequestText("GET", "/")));
    const auto after = client.ReadReply();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Headers("Connection"), std::vector<std::string>{"close"});
    // The header is only an announcement; this checks that the server really closes the
    // connection.
    EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(HttpServerRouting, KeepAliveOnTheReadPausingReleasesGetsBothReplies)
{
    // Set before the server starts, so the connection is handled under this version from its first
    // request.
    SetLibeventVersionForTesting(0x02010700);
    StartWithToyHandlers();
    RawClient client{Port()};
    // The second request is sent before the first reply is read. If reading were paused for the
    // first and not resumed, the second ReadReply would come back empty.
    ASSERT_TRUE(client.Send(RequestText("GET", "/") + RequestText("GET", "/wallet/x")));
    const auto first = client.ReadReply();
    const auto second = client.ReadReply();
    // Put back before the replies are checked, because a missing reply ends the test at the next
    // line and would leave the override to later tests.
    SetLibeventVersionForTesting(0);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "root");
    EXPECT_EQ(second->body, "wallet x");
}

// A body handed over goes out whole and in order, each piece copied below the size taken by
// reference and taken above it, one reply after another on a kept-alive connection.
TEST_F(HttpServerRouting, OwnedRepliesArriveWholeOnEitherSideOfTheReferenceSize)
{
    StartWithToyHandlers();
    RawClient client{Port()};
    // The sizes 65535 and 65536 lie on the two sides of the point where a piece is taken by
    // reference. An empty list sends no piece, and {0} sends one empty piece.
    const std::vector<std::vector<size_t>> bodies{
        {}, {0}, {1}, {65535}, {65536}, {3000001}, {70000},
        // Pieces of both kinds in turn, and empty ones among them.
        {10, 70000, 3}, {65536, 65536}, {0, 0}, {1, 3000001, 0, 65535, 1}, {65535, 200000}};
    for (const std::vector<size_t>& sizes : bodies) {
        std::string path;
        std::string expected;
        for (const size_t size : sizes) {
            // Builds the list the handler splits again: {10, 70000, 3} becomes "10,70000,3", whose
            // reply must be 70013 bytes long.
            path += (path.empty() ? "" : ",") + std::to_string(size);
            // Each piece its own text, so that a piece out of place shows.
            expected += OwnedBody(size);
        }
        ASSERT_TRUE(client.Send(RequestText("GET", "/owned/" + path)));
        const auto reply = client.ReadReply();
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->status, 200) << path;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies on a failure, and
        // some are over 3 MB.
        EXPECT_TRUE(reply->body == expected) << path;
        // The length must be the sum over the pieces. On a kept-alive connection it tells the
        // client where this reply ends and the next begins.
        EXPECT_EQ(reply->Headers("Content-Length"), std::vector<std::string>{std::to_string(expected.size())}) << path;
    }
}

/** TCP_NODELAY of this process's socket whose peer is the client's own address; nothing when no
 *  such socket is open. */
std::optional<int> ServerSideNoDelay(const RawClient& client)
{
    sockaddr_storage mine{};
    socklen_t mine_len = sizeof(mine);
    // The client's own address is what the server's end of the connection sees as its peer. Both
    // ends are in this process, so that end can be found among its descriptors.
    if (getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0) return std::nullopt;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    std::optional<int> found;
    while (const dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof(peer);
        // Entries "." and ".." turn into 0 and are skipped with the standard streams. getpeername
        // fails for files and listening sockets, which passes over them as well.
        if (fd <= 2 || fd == client.Fd() || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
        // Both structures start zeroed, so bytes the system leaves unset compare equal.
        if (peer_len != mine_len || std::memcmp(&peer, &mine, mine_len) != 0) continue;
        int value = 0;
        socklen_t len = sizeof(value);
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len) == 0) found = value;
    }
    closedir(dir);
    return found;
}

TEST_F(HttpServerRouting, AcceptedConnectionsSendWithoutCoalescing)
{
    StartWithToyHandlers();
    // A handled request, one the server refuses itself, and a reply on a kept-alive connection.
    for (const char* target : {"/", "/nothing"}) {
        RawClient client{Port()};
        ASSERT_TRUE(client.Send(RequestText("GET", target)));
        // Reading the reply first makes sure the connection has been accepted and set up before
        // its option is looked at.
        ASSERT_TRUE(client.ReadReply()) << target;
        // A connection that was not found gives an empty optional, which differs from 1 and fails
        // too. The check therefore also shows that the server kept the connection open.
        EXPECT_EQ(ServerSideNoDelay(client), std::optional<int>{1}) << target;
        ASSERT_TRUE(client.Send(RequestText("GET", "/")));
        ASSERT_TRUE(client.ReadReply()) << target;
        EXPECT_EQ(ServerSideNoDelay(client), std::optional<int>{1}) << target;
    }
}

TEST_F(HttpServerRouting, UnregisterNeedsTheSameMatchKind)
{
    StartWithToyHandlers();
    // The handler was registered as an exact match, so asking to remove a prefix match for the
    // same path removes nothing.
    UnregisterHTTPHandler("/", false);
    const auto still = Ask(RequestText("GET", "/"));
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200);
    UnregisterHTTPHandler("/", true);
    const auto gone = Ask(RequestText("GET", "/"));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
}

/** Each (method, target) by Python's http.client, one connection each: "status body" lines,
 *  the body's line feeds shown as "|". */
std::string PythonStatuses(uint16_t port, const std::vector<std::pair<std::string, std::string>>& requests)
{
    // The script is passed to the shell in single quotes, so it uses double quotes inside. Its
    // arguments are the port and then method and target in pairs, which the loop takes two at a
    // time.
    std::string cmd = std::string{fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"} +
                      " -c 'import http.client, sys\n"
                      "a = sys.argv[2:]\n"
                      "for i in range(0, len(a), 2):\n"
                      "    c = http.client.HTTPConnection(\"127.0.0.1\", int(sys.argv[1]), timeout=20)\n"
                      "    c.request(a[i], a[i + 1])\n"
                      "    r = c.getresponse()\n"
                      "    print(r.status, r.read().decode().replace(\"\\n\", \"|\"))\n"
                      "    c.close()\n' " +
                      std::to_string(port);
    // Single quotes keep "?" in a target away from the shell. A target must not contain a single
    // quote itself.
    for (const auto& [method, target] : requests) cmd += " " + method + " '" + target + "'";
    // A failed run gives an empty string, which the caller notices by the number of lines.
    return test_util::CommandOutput(cmd).value_or("");
}

TEST_F(HttpServerRouting, CurlAndPythonSeeTheSameRoutes)
{
    StartWithToyHandlers();
    struct Row {
        const char* method;
        const char* target;
        int status;
        const char* body;
    };
    // A null body marks the rows answered with libevent's own page, for which just the status is
    // compared.
    const Row rows[] = {
        {"GET", "/", 200, "root"},          {"POST", "/wallet/w1", 200, "wallet w1"}, {"PUT", "/?x=1", 404, ""},
        {"GET", "/wallet", 404, ""},        {"DELETE", "/", 405, ""},                 {"OPTIONS", "/", 501, nullptr},
        {"PATCH", "/wallet/w1", 501, nullptr}, {"TRACE", "/", 501, nullptr},
    };
    std::vector<std::pair<std::string, std::string>> python;
    std::vector<rpc_test::CurlRequest> curl;
    for (const auto& row : rows) {
        python.emplace_back(row.method, row.target);
        curl.push_back({row.target, std::nullopt, {}, row.method});
    }
    const std::vector<std::string> lines = SplitString(PythonStatuses(Port(), python), '\n');
    const auto replies = rpc_test::CurlMany(Port(), curl);
    // Guards the indexing of lines below. There may be one line more than rows, from the line feed
    // that ends the output.
    ASSERT_GE(lines.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(replies[i].status, row.status) << row.method << " " << row.target;
        if (row.body) {
            EXPECT_EQ(replies[i].body, row.body) << row.method << " " << row.target;
            // Python prints status, space and body, as in "200 root". An empty body leaves the
            // space at the end, as in "404 ".
            EXPECT_EQ(lines[i], std::to_string(row.status) + " " + row.body) << row.method << " " << row.target;
        } else {
            EXPECT_EQ(lines[i].substr(0, 4), std::to_string(row.status) + " ") << row.method << " " << row.target;
        }
    }
    // The refused methods never reached a handler: only the two matched rows ran, twice each.
    EXPECT_EQ(m_calls.Seen(), (std::vector<std::string>{"root[]", "wallet[w1]", "root[]", "wallet[w1]"}));
}

// Results are optional so that a missing key and a key with an empty value stay apart: "q" gives
// nothing, while "p=" gives an empty string.
TEST(HttpQueryParameter, FirstDecodedValueOfTheExactKey)
{
    struct Row {
        const char* uri;
        const char* key;
        std::optional<std::string> value;
    };
    const Row rows[] = {
        {"/rest/x?p=1&p=2", "p", "1"},
        {"/rest/x?p=1", "q", std::nullopt},
        {"/rest/x", "p", std::nullopt},
        {"/rest/x?p=", "p", ""},
        // A pair without "=" makes the whole query yield no pairs.
        {"/rest/x?a=1&b", "a", std::nullopt},
        {"/rest/x?v=x%41+y", "v", "xA y"},
        {"/rest/x?pp=1&p=2", "p", "2"},
    };
    for (const auto& row : rows) EXPECT_EQ(GetQueryParameterFromUri(row.uri, row.key), row.value) << row.uri;
    // A bare space and angle brackets are not allowed in a URI. Here the function throws instead
    // of returning nothing, even though the first of them does contain the key.
    for (const char* bad : {"/rest/x?a=1 2", "/rest/<x>"}) {
        try {
            GetQueryParameterFromUri(bad, "a");
            // Reached only if the call returned normally, so a URI that is wrongly accepted fails
            // the test.
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "URI parsing failed, it likely contained RFC 3986 invalid characters");
        }
    }
}

} // namespace
