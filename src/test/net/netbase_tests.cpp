/*
 * Checks the helpers that turn text into addresses, services, subnets and network names, along
 * with reachability, Unix path and port rules. Host names are answered by a LookupScriptGuard,
 * which supplies scripted addresses and counts the calls, so a test can also prove that a lookup
 * was not made. Tests that change g_reachable_nets hold such a guard as well. The last test leaves
 * the script aside and compares the system resolver with a table of numeric forms.
 */
#include <netaddress.h>
#include <netbase.h>
#include <test/net/net_test_util.h>
#include <test/net/scripted_lookup.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using net_test::CJDNS;
using net_test::IP;
using net_test::LookupScriptGuard;

// Keeps order and duplicates, so comparing the texts also checks the order of the answers, and a
// failed check prints readable addresses.
std::vector<std::string> Texts(const std::vector<CNetAddr>& addrs)
{
    std::vector<std::string> out;
    for (const CNetAddr& a : addrs) out.push_back(a.ToStringAddr());
    return out;
}

std::vector<std::string> Texts(const std::vector<CService>& services)
{
    std::vector<std::string> out;
    for (const CService& s : services) out.push_back(s.ToStringAddrPort());
    return out;
}

// A fixed 32-byte key gives a well-formed onion name that is the same on every run.
const std::string LOOKUP_ONION{OnionToString(std::vector<uint8_t>(32, 0x42))};

TEST(NetbaseTest, HostLookupsThroughTheScript)
{
    LookupScriptGuard guard{{
        {"three.test", {IP("192.0.2.1"), IP("192.0.2.2"), IP("192.0.2.3")}},
        {"internal-first.test", {net_test::Internal("x"), IP("192.0.2.7"), IP("192.0.2.8")}},
        {"fc.test", {IP("fc00::1")}},
    }};
    // The second argument caps the answers: 2 cuts the three addresses short, 0 means no cap, and
    // 5 returns the three there are.
    EXPECT_EQ(Texts(LookupHost("three.test", 2, true)), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    EXPECT_EQ(Texts(LookupHost("three.test", 0, true)), (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
    EXPECT_EQ(Texts(LookupHost("three.test", 5, true)).size(), 3u);
    // Internal addresses are skipped; the limit counts what is kept.
    EXPECT_EQ(Texts(LookupHost("internal-first.test", 1, true)), (std::vector<std::string>{"192.0.2.7"}));
    EXPECT_EQ(LookupHost("internal-first.test", true)->ToStringAddr(), "192.0.2.7");
    // No re-labelling here: the callers flip fc00::/8 where they need it.
    EXPECT_TRUE(LookupHost("fc.test", true)->IsIPv6());

    // Brackets around a numeric host are taken off, for IPv4 as well as IPv6.
    EXPECT_EQ(LookupHost("[::1]", false)->ToStringAddr(), "::1");
    EXPECT_EQ(LookupHost("::1", false)->ToStringAddr(), "::1");
    EXPECT_EQ(LookupHost("[1.2.3.4]", false)->ToStringAddr(), "1.2.3.4");
    const unsigned before = guard.Calls();
    EXPECT_FALSE(LookupHost("", false).has_value());
    // The explicit length keeps the NUL inside the string: 10 characters, the NUL and "x" make 12.
    // Built from the literal alone, the text would end at "three.test" and be found.
    EXPECT_FALSE(LookupHost(std::string{"three.test\0x", 12}, true).has_value());
    EXPECT_FALSE(LookupHost(std::string{"1.2.3.4\0", 8}, false).has_value());
    EXPECT_EQ(guard.Calls(), before); // empty and NUL texts ask nothing
    // Passes the system resolver in place of the script, so the refusal does not merely mean that
    // the script lacks this name.
    EXPECT_FALSE(LookupHost("[]", false, DNSLookupFn{WrappedGetAddrInfo}).has_value());
    EXPECT_FALSE(LookupHost("not-numeric.test", false).has_value());
}

TEST(NetbaseTest, ServiceLookupsAndPorts)
{
    LookupScriptGuard guard{{{"two.test", {IP("192.0.2.1"), IP("2a01:4f8::1")}}}};
    EXPECT_EQ(Lookup("1.2.3.4", 8343, false)->ToStringAddrPort(), "1.2.3.4:8343");
    EXPECT_EQ(Lookup("1.2.3.4:9000", 8343, false)->ToStringAddrPort(), "1.2.3.4:9000");
    EXPECT_EQ(Lookup("[::1]:9000", 0, false)->ToStringAddrPort(), "[::1]:9000");
    // Without brackets the colons all belong to the address, so no port is read from "::1" and the
    // default 7 is used.
    EXPECT_EQ(Lookup("::1", 7, false)->ToStringAddrPort(), "[::1]:7");
    // A limit of 0 returns every address, each with port 5 from the text and not the default 1.
    EXPECT_EQ(Texts(Lookup("two.test:5", 1, true, 0)), (std::vector<std::string>{"192.0.2.1:5", "[2a01:4f8::1]:5"}));
    EXPECT_EQ(Texts(Lookup("two.test", 1, true, 1)), (std::vector<std::string>{"192.0.2.1:1"}));
    EXPECT_TRUE(Lookup("", 1, true, 0).empty());
    EXPECT_FALSE(Lookup(std::string{"two.test\0", 9}, 1, true).has_value());

    // Onion names never reach the lookup function, whatever the flag.
    const unsigned before = guard.Calls();
    EXPECT_EQ(Lookup(LOOKUP_ONION + ":9050", 1, false)->ToStringAddrPort(), LOOKUP_ONION + ":9050");
    EXPECT_EQ(LookupNumeric(LOOKUP_ONION + ":9050").ToStringAddrPort(), LOOKUP_ONION + ":9050");
    EXPECT_EQ(Lookup(LOOKUP_ONION, 8343, true)->GetPort(), 8343);
    EXPECT_EQ(guard.Calls(), before);

    EXPECT_EQ(LookupNumeric("1.2.3.4:5").ToStringAddrPort(), "1.2.3.4:5");
    // LookupNumeric has no optional result; failure comes back as a default CService, which
    // callers have to check for.
    EXPECT_EQ(LookupNumeric("two.test", 5), CService{}); // no DNS, even for a scripted name
    EXPECT_EQ(LookupNumeric(std::string{"1.2.3.4\0", 8}, 5), CService{});
}

TEST(NetbaseTest, SubnetTexts)
{
    // The script does know host.test, so its rows below fail because subnet text must be numeric,
    // not because the name is unknown.
    LookupScriptGuard guard{{{"host.test", {IP("192.0.2.1")}}}};
    struct Case {
        std::string text;
        bool valid;
        std::string printed;
    };
    const Case cases[]{
        {"1.2.3.0/24", true, "1.2.3.0/24"},
        {"1.2.3.0/255.255.255.0", true, "1.2.3.0/24"},
        {"1.2.3.4", true, "1.2.3.4/32"},
        {"1.2.3.4/0", true, "0.0.0.0/0"},
        {"1.2.3.0/33", false, "::/0"},
        {"1.2.3.0/256", false, "::/0"},
        {"1.2.3.0/-1", false, "::/0"},
        {"1.2.3.0/255.0.255.0", false, "::/0"},
        {"1.2.3.0/ffff::", false, "::/0"},
        {"1.2.3.0/", false, "::/0"},
        {"2a01:4f8::/32", true, "2a01:4f8::/32"},
        {"2a01:4f8::1/ffff:ffff::", true, "2a01:4f8::/32"},
        {"host.test", false, "::/0"},
        {"host.test/24", false, "::/0"},
        {"1.2.3.0/8/8", false, "::/0"},
        {"", false, "::/0"},
        {std::string{"1.2.3.0\0/24", 11}, false, "::/0"},
        {std::string{"1.2.3.0/24\0", 11}, false, "::/0"},
        {LOOKUP_ONION, true, LOOKUP_ONION},
        {LOOKUP_ONION + "/8", false, "::/0"},
    };
    for (const Case& c : cases) {
        // Names the row in any failure below, since many rows print the same "::/0".
        SCOPED_TRACE(c.text);
        const CSubNet subnet = LookupSubNet(c.text);
        EXPECT_EQ(subnet.IsValid(), c.valid);
        EXPECT_EQ(subnet.ToString(), c.printed);
    }
    // Shows that the subnet parser does ask the scripted lookup for addresses.
    EXPECT_EQ(guard.Calls() > 0, true);
}

// The same fc00:: texts are read twice, first with CJDNS reachable and then without it, as
// reachability decides whether they become CJDNS addresses or stay IPv6.
TEST(NetbaseTest, CJDNSFlipBothWays)
{
    LookupScriptGuard guard;
    ASSERT_TRUE(g_reachable_nets.Contains(NET_CJDNS));
    const CSubNet single = LookupSubNet("fc00::1");
    ASSERT_TRUE(single.IsValid());
    EXPECT_TRUE(single.Match(CJDNS("fc00::1")));
    // Equal bytes are not enough for a match: the network has to agree too, and here one side is
    // CJDNS and the other plain IPv6.
    EXPECT_FALSE(single.Match(IP("fc00::1")));
    EXPECT_EQ(single.ToString(), "fc00::1");
    // After the flip the address is CJDNS, which takes neither prefix nor mask.
    EXPECT_FALSE(LookupSubNet("fc00::1/64").IsValid());
    EXPECT_FALSE(LookupSubNet("fc00::1/ffff:ffff:ffff:ffff::").IsValid());
    // fd00::/8 is never CJDNS.
    EXPECT_EQ(LookupSubNet("fd00::1/64").ToString(), "fd00::/64");
    EXPECT_TRUE(MaybeFlipIPv6toCJDNS(CService{IP("fc00::1"), 8}).IsCJDNS());
    EXPECT_EQ(MaybeFlipIPv6toCJDNS(CService{IP("fc00::1"), 8}).GetPort(), 8);
    EXPECT_TRUE(MaybeFlipIPv6toCJDNS(CService{IP("fd00::1"), 8}).IsIPv6());

    // From here on nothing is flipped, so the single address becomes an ordinary /128 and the /64
    // refused above is accepted.
    g_reachable_nets.Remove(NET_CJDNS);
    EXPECT_EQ(LookupSubNet("fc00::1").ToString(), "fc00::1/128");
    EXPECT_EQ(LookupSubNet("fc00::1/64").ToString(), "fc00::/64");
    EXPECT_TRUE(MaybeFlipIPv6toCJDNS(CService{IP("fc00::1"), 8}).IsIPv6());
}

TEST(NetbaseTest, NetworkNames)
{
    LogCapture log;
    const std::string warning{
        "Warning: net name 'tor' is deprecated and will be removed in the future. You should use 'onion' instead.\n"};
    EXPECT_EQ(ParseNetwork("IPv4"), NET_IPV4);
    EXPECT_EQ(ParseNetwork("ipv6"), NET_IPV6);
    EXPECT_EQ(ParseNetwork("ONION"), NET_ONION);
    EXPECT_EQ(ParseNetwork("i2p"), NET_I2P);
    EXPECT_EQ(ParseNetwork("CJDNS"), NET_CJDNS);
    // Names are matched without regard to case, and the current ones, "ONION" included, leave no
    // warning.
    EXPECT_TRUE(log.Matching("deprecated").empty());
    EXPECT_EQ(ParseNetwork("Tor"), NET_ONION);
    EXPECT_EQ(log.Matching("deprecated").size(), 1u);
    // The warning comes with every use of the old name, not just the first, so the count rises
    // from 1 to 2.
    EXPECT_EQ(ParseNetwork("tor"), NET_ONION);
    const auto lines = log.Matching("deprecated");
    ASSERT_EQ(lines.size(), 2u);
    // Compares the end of the line, because the log may put its own prefix in front.
    EXPECT_TRUE(lines[1].ends_with(warning)) << lines[1];
    // These are not parsed: "internal" and "not_publicly_routable" can be printed but not chosen
    // by name, and "ipv4 " shows that spaces are not trimmed.
    for (const char* none : {"internal", "not_publicly_routable", "", "ipv4 ", "onion2"}) {
        EXPECT_EQ(ParseNetwork(none), NET_UNROUTABLE) << none;
    }

    EXPECT_EQ(GetNetworkNames(), (std::vector<std::string>{"ipv4", "ipv6", "onion", "i2p", "cjdns"}));
    EXPECT_EQ(GetNetworkNames(true),
              (std::vector<std::string>{"ipv4", "ipv6", "onion", "i2p", "cjdns", "not_publicly_routable"}));
    EXPECT_EQ(GetNetworkName(NET_INTERNAL), "internal");
    EXPECT_EQ(GetNetworkName(NET_UNROUTABLE), "not_publicly_routable");
    // Each listed name must survive the trip to the enum value and back, which keeps the parser
    // and the printer in step.
    for (const std::string& name : GetNetworkNames()) EXPECT_EQ(GetNetworkName(ParseNetwork(name)), name);
}

TEST(NetbaseTest, ReachableNetworks)
{
    LookupScriptGuard guard;
    // Every network starts out reachable, the unroutable and internal ones included; NET_MAX is a
    // bound and not a network.
    for (int n = 0; n < NET_MAX; ++n) EXPECT_TRUE(g_reachable_nets.Contains(static_cast<Network>(n))) << n;
    EXPECT_FALSE(g_reachable_nets.Contains(NET_MAX));
    EXPECT_TRUE(g_reachable_nets.Contains(IP("127.0.0.1"))); // asks for NET_UNROUTABLE

    g_reachable_nets.RemoveAll();
    g_reachable_nets.Add(NET_ONION);
    EXPECT_TRUE(g_reachable_nets.Contains(net_test::Special(LOOKUP_ONION)));
    EXPECT_FALSE(g_reachable_nets.Contains(IP("1.2.3.4")));
    EXPECT_FALSE(g_reachable_nets.Contains(IP("127.0.0.1")));
    EXPECT_FALSE(g_reachable_nets.Contains(NET_INTERNAL));
    g_reachable_nets.Remove(NET_ONION);
    EXPECT_FALSE(g_reachable_nets.Contains(NET_ONION));
}

TEST(NetbaseTest, UnixSocketPaths)
{
    // One byte of sun_path is kept for the closing NUL: an array of 108 leaves 107 characters.
    EXPECT_EQ(MAX_UNIX_SOCKET_PATH_LENGTH, sizeof(sockaddr_un{}.sun_path) - 1);
    EXPECT_TRUE(IsUnixSocketPath("unix:/tmp/x"));
    // The bare prefix passes this check, so connecting code has to deal with a path of no
    // characters itself.
    EXPECT_TRUE(IsUnixSocketPath("unix:"));
    EXPECT_TRUE(IsUnixSocketPath("unix:" + std::string(MAX_UNIX_SOCKET_PATH_LENGTH, 'a')));
    EXPECT_FALSE(IsUnixSocketPath("unix:" + std::string(MAX_UNIX_SOCKET_PATH_LENGTH + 1, 'a')));
    EXPECT_FALSE(IsUnixSocketPath("/tmp/x"));
    EXPECT_FALSE(IsUnixSocketPath("Unix:/tmp/x"));
    EXPECT_FALSE(IsUnixSocketPath("unix"));
}

TEST(NetbaseTest, EveryBadPort)
{
    const std::set<int> bad{
        1, 7, 9, 11, 13, 15, 17, 19, 20, 21, 22, 23, 25, 37, 42, 43, 53, 69, 77, 79, 87, 95, 101, 102, 103, 104,
        109, 110, 111, 113, 115, 117, 119, 123, 135, 137, 139, 143, 161, 179, 389, 427, 465, 512, 513, 514, 515,
        526, 530, 531, 532, 540, 548, 554, 556, 563, 587, 601, 636, 989, 990, 993, 995, 1719, 1720, 1723, 2049,
        3659, 4045, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6697, 10080};
    // A set drops repeated values silently, so the size check catches a number entered twice or
    // left out.
    ASSERT_EQ(bad.size(), 80u);
    // The counter is an int because a uint16_t would wrap from 65535 to 0 and the loop would never
    // end.
    for (int port = 0; port <= 65535; ++port) {
        EXPECT_EQ(IsBadPort(uint16_t(port)), bad.count(port) > 0) << port;
    }
}

struct NumericRow {
    std::string text;
    // Printed addresses in resolver order; an empty list means that the text is refused.
    std::vector<std::string> answers;
};

/** What this machine's getaddrinfo answers with AI_NUMERICHOST, printed as the node prints it. */
const NumericRow NUMERIC_RESOLVER[]{
// BEGIN GENERATED NUMERIC_RESOLVER (tools/gen_net_tables.py)
    {"1.2.3.4", {"1.2.3.4"}},
    {"1.2.3", {"1.2.0.3"}},
    {"1.2", {"1.0.0.2"}},
    {"1", {"0.0.0.1"}},
    {"0x7f.1", {"127.0.0.1"}},
    {"010.0.0.1", {"8.0.0.1"}},
    {"0x7f000001", {"127.0.0.1"}},
    {"4294967295", {"255.255.255.255"}},
    {"4294967296", {}},
    {"1.2.3.4.5", {}},
    {"256.0.0.1", {}},
    {"1.2.3.4 ", {}},
    {" 1.2.3.4", {}},
    {"01.02.03.04", {"1.2.3.4"}},
    {"08.0.0.1", {}},
    {"::1", {"::1"}},
    {"::ffff:1.2.3.4", {"1.2.3.4"}},
    {"::ffff:0:1.2.3.4", {"::ffff:0:102:304"}},
    {"fe80::1%lo", {"fe80::1%1"}},
    {"fe80::1%1", {"fe80::1%1"}},
    {"fe80::1%nosuchif0", {}},
    {"fd87:d87e:eb43::1", {"::"}},
    {"fd82:2cd:e3e2::1", {"aaaaaaaaaaaaaaab.internal"}},
    {"2001:DB8::A", {"2001:db8::a"}},
    {"1:2:3:4:5:6:7:8:9", {}},
    {"[::1]", {}},
    {"localhost", {}},
    {"example.invalid", {}},
    {"", {}},
// END GENERATED NUMERIC_RESOLVER
};

TEST(NetbaseTest, NumericResolverMatchesTheModel)
{
    LookupScriptGuard guard;
    for (const NumericRow& row : NUMERIC_RESOLVER) {
        // Calls the system resolver directly with lookups by name switched off, so "localhost"
        // gets no answer.
        EXPECT_EQ(Texts(WrappedGetAddrInfo(row.text, false)), row.answers) << "'" << row.text << "'";
    }
}

} // namespace
