// Names through the real resolver, with lookups allowed, only inside the namespace child: its
// hosts file is the only source, and its loopback the only network.
#include <netaddress.h>
#include <netbase.h>
#include <test/net/netns_child.h>

#include <gtest/gtest.h>

#include <netdb.h>

#include <string>
#include <vector>

namespace {

const std::string NETNS_HOSTS{
    "127.0.0.1 localhost\n"
    "192.0.2.10 alpha.test\n"
    "2a01:4f8::10 alpha.test\n"
    "192.0.2.11 alpha.test\n"
    "2a01:4f8::11 v6only.test\n"
    "198.51.100.7 v4only.test\n"};

/** The texts of a list of addresses, space-separated. */
std::string JoinTexts(const std::vector<CNetAddr>& addrs)
{
    std::string out;
    for (const CNetAddr& a : addrs) out += (out.empty() ? "" : " ") + a.ToStringAddr();
    return out;
}

/** What getaddrinfo itself answers, in its order, with the hints WrappedGetAddrInfo uses. */
std::string RawResolverOrder(const std::string& name)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) {
        hints.ai_flags = 0;
        if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return "";
    }
    std::vector<CNetAddr> addrs;
    for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
        CService s;
        if (s.SetSockAddr(p->ai_addr)) addrs.push_back(s);
    }
    freeaddrinfo(res);
    return JoinTexts(addrs);
}

TEST(NetnsLookupTest, HostsFileNamesInResolverOrder)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    const net_test::NamespaceChildResult result = net_test::RunInNamespaceChild(NETNS_HOSTS, [] {
        std::string out;
        for (const char* name : {"alpha.test", "v6only.test", "v4only.test", "missing.test"}) {
            out += std::string{name} + "=" + JoinTexts(WrappedGetAddrInfo(name, true)) + "|raw=" + RawResolverOrder(name) + "\n";
        }
        // With lookups off a name does not resolve, even where the hosts file has it.
        out += "numeric-only=" + JoinTexts(WrappedGetAddrInfo("alpha.test", false)) + "\n";
        out += "lookuphost=" + JoinTexts(LookupHost("alpha.test", 2, true, DNSLookupFn{WrappedGetAddrInfo})) + "\n";
        return out;
    });
    ASSERT_TRUE(result.ok) << result.text;
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < result.text.size();) {
        const size_t nl = result.text.find('\n', pos);
        lines.push_back(result.text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    ASSERT_EQ(lines.size(), 6u) << result.text;

    const auto answers = [](const std::string& line) { return line.substr(line.find('=') + 1, line.find("|raw=") - line.find('=') - 1); };
    const auto raw = [](const std::string& line) { return line.substr(line.find("|raw=") + 5); };
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(answers(lines[i]), raw(lines[i])) << lines[i];

    // Both families of alpha.test, each in hosts-file order.
    const std::string alpha = answers(lines[0]);
    EXPECT_NE(alpha.find("192.0.2.10"), std::string::npos) << alpha;
    EXPECT_NE(alpha.find("192.0.2.11"), std::string::npos) << alpha;
    EXPECT_NE(alpha.find("2a01:4f8::10"), std::string::npos) << alpha;
    EXPECT_LT(alpha.find("192.0.2.10"), alpha.find("192.0.2.11")) << alpha;
    EXPECT_EQ(answers(lines[1]), "2a01:4f8::11");
    EXPECT_EQ(answers(lines[2]), "198.51.100.7");
    EXPECT_EQ(answers(lines[3]), "");
    EXPECT_EQ(lines[4], "numeric-only=");
    // The limit keeps the resolver's first two.
    const std::string first_two = alpha.substr(0, alpha.find(' ', alpha.find(' ') + 1));
    EXPECT_EQ(lines[5], "lookuphost=" + first_two);
}

} // namespace
