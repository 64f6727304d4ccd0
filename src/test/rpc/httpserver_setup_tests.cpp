/*
 * Starts the HTTP server under different bind, port and allow-list options and checks which
 * listeners come up, what is logged or shown to the user, and what clients then get. The fixture
 * tests run the server in the test process through InitServer. The namespace tests need extra
 * local addresses, so their work runs in a child that returns one line of text, which the parent
 * compares with the expected line. The child functions do their own start and stop: handlers are
 * registered between InitHTTPServer and StartHTTPServer, and removed after InterruptHTTPServer and
 * StopHTTPServer.
 */
#include <httpserver.h>
#include <netaddress.h>
#include <netbase.h>
#include <node/interface_ui.h>
#include <test/net/netns_child.h>
#include <test/rpc/http_test_util.h>
#include <util/translation.h>

#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using rpc_test::HttpServerTest;
using rpc_test::RawClient;
using rpc_test::RequestText;

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class HttpServerSetUp : public HttpServerTest
{
};

TEST_F(HttpServerSetUp, InvalidAllowIpRaisesTheMessageBox)
{
    // Declared before the connection below, because the connected function writes to it by
    // reference and must be cut off first when the test ends.
    std::vector<std::tuple<std::string, std::string, unsigned>> boxes;
    boost::signals2::scoped_connection box = uiInterface.ThreadSafeMessageBox_connect(
        [&](const bilingual_str& message, const std::string& caption, unsigned style) {
            boxes.emplace_back(message.original, caption, style);
            return false;
        });
    // The middle entry is the bad one, since an IPv4 prefix has at most 32 bits. With valid
    // entries on both sides, the single box expected below shows that they raise none.
    EXPECT_FALSE(InitServer({{"-rpcallowip", "10.0.0.0/8"}, {"-rpcallowip", "1.2.3.4/33"}, {"-rpcallowip", "::1/128"}}));
    ASSERT_EQ(boxes.size(), 1U);
    EXPECT_EQ(std::get<0>(boxes[0]),
              "Invalid -rpcallowip subnet: 1.2.3.4/33. Valid are a single IP (e.g. 1.2.3.4), a "
              "network/netmask (e.g. 1.2.3.4/255.255.255.0) or a network/CIDR (e.g. 1.2.3.4/24).");
    EXPECT_EQ(std::get<1>(boxes[0]), "");
    EXPECT_EQ(std::get<2>(boxes[0]), 0x10000402U);
    // A refused set-up leaves no event base behind, so there is nothing to stop here.
    EXPECT_EQ(EventBase(), nullptr);
}

// Either option alone leaves the server on loopback: the bind address is ignored without an allow
// list, and an allow list without a bind address opens no further listener.
TEST_F(HttpServerSetUp, BindAndAllowIpAloneKeepTheLoopbackListeners)
{
    struct Row {
        rpc_test::Options options;
        const char* warning;
    };
    const Row rows[] = {
        {{{"-rpcbind", "0.0.0.0"}},
         "WARNING: option -rpcbind was ignored because -rpcallowip was not specified, refusing to allow everyone to connect"},
        {{{"-rpcallowip", "10.0.0.0/8"}},
         "WARNING: option -rpcallowip was specified without -rpcbind; this doesn't usually make sense"},
    };
    for (const auto& row : rows) {
        // A new capture for each row, so that the counts of 1 below don't add up over the rows.
        LogCapture log;
        // Listeners are bound during set-up, so the ports and log lines can be checked without
        // starting the server.
        ASSERT_TRUE(InitServer(row.options, /*start=*/false));
        // One port for ::1 and one for 127.0.0.1. Both are requested as port 0, which lets the
        // system choose, and the log shows the requested 0 rather than the chosen number.
        EXPECT_EQ(HTTPBoundPortsForTesting().size(), 2U);
        EXPECT_EQ(log.Matching("Binding RPC on address ::1 port 0").size(), 1U);
        EXPECT_EQ(log.Matching("Binding RPC on address 127.0.0.1 port 0").size(), 1U);
        EXPECT_EQ(log.Matching(row.warning).size(), 1U);
        EXPECT_EQ(log.Matching("Allowing HTTP connections from: 127.0.0.0/8 ::1/128 ").size(), 1U);
        StopServer();
    }
}

/** A socket bound to the loopback address of the family at port (0: any), or -1. */
int HoldPort(bool ipv6, uint16_t& port)
{
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Keeps the IPv6 socket to IPv6 alone, so that holding a port here makes no claim on the same
    // number in IPv4.
    if (ipv6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        len = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        len = sizeof(*a);
    }
    // A failed socket() ends here too, as bind() refuses a descriptor of -1. The caller's port is
    // then left as it was.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // With port 0 passed in, this is how the caller learns which port the system chose. A caller
    // that named a port gets the same number back.
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

TEST_F(HttpServerSetUp, HeldPortsFailTheirBindingsOnly)
{
    uint16_t port = 0;
    const int held6 = HoldPort(/*ipv6=*/true, port);
    ASSERT_GE(held6, 0);
    const std::string p = std::to_string(port);
    {
        LogCapture log;
        ASSERT_TRUE(InitServer({{"-rpcport", p}}));
        EXPECT_EQ(HTTPBoundPortsForTesting(), std::vector<uint16_t>{port});
        EXPECT_EQ(log.Matching("[warning] Binding RPC on address ::1 port " + p + " failed.").size(), 1U);
        const auto reply = Ask(RequestText("GET", "/"));
        ASSERT_TRUE(reply);
        // No handler is registered, so a 404 is enough to show that the remaining listener accepts
        // and answers.
        EXPECT_EQ(reply->status, 404);
        StopServer();
    }
    uint16_t same = port;
    const int held4 = HoldPort(/*ipv6=*/false, same);
    // The system chose the port for IPv6, so something else may hold it in IPv4. The second half
    // is then skipped without failing the test.
    if (held4 >= 0) {
        LogCapture log;
        EXPECT_FALSE(InitServer({{"-rpcport", p}}));
        EXPECT_EQ(log.Matching("Unable to bind any endpoint for RPC server").size(), 1U);
        EXPECT_EQ(EventBase(), nullptr);
        ::close(held4);
    }
    ::close(held6);
}

/** In the namespace child: the server on the given binding; the warning, and what a client
 *  from 127.0.0.1 and one from the second address 11.0.0.1 get for each method. */
std::string BindAllAndRefuse(const rpc_test::Options& options)
{
    // Errors travel back as the returned text, which then differs from the line the parent
    // expects.
    if (const std::string err = net_test::MakeElevenLocal(); !err.empty()) return err;
    SelectBaseParams(ChainType::REGTEST);
    LogCapture log;
    util::SignalInterrupt interrupt;
    std::string out;
    {
        // Has to be in place before HTTPServerOptionsFromArgs reads gArgs on the next line, and it
        // lasts until the server is stopped.
        rpc_test::OptionsScope scope{options};
        if (!InitHTTPServer(interrupt, HTTPServerOptionsFromArgs(gArgs))) return "init failed";
        RegisterHTTPHandler("/", true, [](HTTPRequest* req, const std::string&) {
            req->WriteReply(200, "served");
            return true;
        });
        StartHTTPServer();
        out += "warned=" + std::to_string(log.Matching("WARNING: the RPC server is not safe to expose to untrusted "
                                                       "networks such as the public internet")
                                              .size());
        const uint16_t port = HTTPBoundPortsForTesting().at(0);
        for (const char* method : {"GET", "POST", "HEAD", "PUT", "DELETE"}) {
            RawClient local{port, false, "11.0.0.2", "127.0.0.1"};
            RawClient far{port, false, "11.0.0.2", "11.0.0.1"};
            local.Send(RequestText(method, "/"));
            far.Send(RequestText(method, "/"));
            // A reply to HEAD has no body even if it states a length, so the reader must be told
            // not to wait for one.
            const bool head = std::string{method} == "HEAD";
            const auto a = local.ReadReply(head);
            const auto b = far.ReadReply(head);
            // Adds one field per method, such as " GET=200/403", allowed client first. A refusal
            // that carried a body would read "403+body" and fail the comparison.
            out += std::string{" "} + method + "=" + (a ? std::to_string(a->status) : "none") + "/" +
                   (b ? std::to_string(b->status) + (b->body.empty() ? "" : "+body") : "none");
        }
        out += " rejected=" + std::to_string(log.Matching("HTTP request from 11.0.0.1:").size());
        InterruptHTTPServer();
        StopHTTPServer();
        UnregisterHTTPHandler("/", true);
    }
    return out;
}

TEST(HttpServerNamespace, BindAnyWarnsAndRefusesClientsOutsideTheAllowList)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    LogInstance().EnableCategory("http");
    // DELETE gives 405 to the allowed client but 403 to the other, so the address is checked
    // before the method. The five rejections are the far client's, one for each method.
    const std::string expected =
        "warned=1 GET=200/403 POST=200/403 HEAD=200/403 PUT=200/403 DELETE=405/403 rejected=5";
    for (const char* bind : {"0.0.0.0", ""}) {
        const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", [&] {
            return BindAllAndRefuse({{"-rpcallowip", "127.0.0.1"}, {"-rpcbind", bind}, {"-rpcport", "18555"}});
        });
        ASSERT_TRUE(result.ok) << result.text;
        EXPECT_EQ(result.text, expected) << "-rpcbind=" << bind;
    }
    LogInstance().DisableCategory("http");
}

/** In the namespace child: how the server reports a client connecting from fc00::1, with the
 *  CJDNS network reachable and then not. A CJDNS allow-list entry is a single address: CJDNS
 *  subnets with a prefix are not valid. */
/** Whether a socket can be bound to the IPv6 address. */
bool Bindable6(const char* address)
{
    // The port stays 0, so the system picks a free one and the result depends on the address, not
    // on a port in use.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &a.sin6_addr);
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// The address fc00::1 can be read as CJDNS or as plain IPv6. Two passes run a whole server each,
// with the network reachable and then not, and record how the handler sees the same client.
std::string PeerInTheCjdnsRange()
{
    if (const std::string err = net_test::AddLoopbackAddress6("fc00::1"); !err.empty()) return err;
    // The kernel ends a new address's tentative state on a work queue of its own: until then
    // nothing binds to it.
    if (!rpc_test::WaitFor([] { return Bindable6("fc00::1"); })) return "fc00::1 never became usable";
    SelectBaseParams(ChainType::REGTEST);
    std::string out;
    for (const bool reachable : {true, false}) {
        // Set before the options are read and the server is made, so that the allow-list entry and
        // the client's address are handled under the same setting.
        if (reachable) {
            g_reachable_nets.Add(NET_CJDNS);
        } else {
            g_reachable_nets.Remove(NET_CJDNS);
        }
        util::SignalInterrupt interrupt;
        rpc_test::OptionsScope scope{{{"-rpcallowip", "fc00::1"}, {"-rpcbind", "fc00::1"}, {"-rpcport", "18556"}}};
        if (!InitHTTPServer(interrupt, HTTPServerOptionsFromArgs(gArgs))) return "init failed";
        std::mutex seen_mutex;
        std::string seen;
        RegisterHTTPHandler("/", true, [&](HTTPRequest* req, const std::string&) {
            const CService peer = req->GetPeer();
            const std::lock_guard<std::mutex> lock{seen_mutex};
            // Stored before the reply is written, so a client that has read its reply finds the
            // value set. The lock covers the handler running on another thread than the reader.
            seen = (peer.IsCJDNS() ? "cjdns " : peer.IsIPv6() ? "ipv6 " : "other ") + peer.ToStringAddr();
            req->WriteReply(200, "served");
            return true;
        });
        StartHTTPServer();
        {
            RawClient client{HTTPBoundPortsForTesting().at(0), /*ipv6=*/true, "fc00::1", "fc00::1"};
            client.Send(RequestText("GET", "/"));
            const auto reply = client.ReadReply();
            const std::lock_guard<std::mutex> lock{seen_mutex};
            out += std::string{reachable ? "reachable: " : "unreachable: "} +
                   (reply ? std::to_string(reply->status) : "none") + " " + seen + "; ";
        }
        InterruptHTTPServer();
        StopHTTPServer();
        UnregisterHTTPHandler("/", true);
    }
    // The second pass took the network out, so it is put back here.
    g_reachable_nets.Add(NET_CJDNS);
    return out;
}

TEST(HttpServerNamespace, PeerInTheCjdnsRangeIsReportedAsCjdnsWhenReachable)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", [] { return PeerInTheCjdnsRange(); });
    ASSERT_TRUE(result.ok) << result.text;
    // Both passes answer 200: the allow-list entry matches the client under either reading, and
    // just the reported network changes.
    EXPECT_EQ(result.text, "reachable: 200 cjdns fc00::1; unreachable: 200 ipv6 fc00::1; ");
}

} // namespace
