/*
 * Checks how the node keeps its table of own addresses, picks its listen port, and chooses which
 * address to tell a peer. The tests share process-wide state: the address table behind its mutex,
 * the listen and discovery switches, the set of reachable networks and the command-line options.
 * The fixture resets that state around each test, and table-driven tests reset it again between
 * rows where one row could affect the next. Entries go in through AddLocal or Discover, and are
 * then read back directly or through the functions that answer a peer. The last tests use a real
 * socket and a tun interface in a separate network namespace.
 */
#include <chainparams.h>
#include <common/args.h>
#include <net.h>
#include <netbase.h>
#include <test/net/net_test_util.h>
#include <test/net/netns_child.h>
#include <test/util/log_capture.h>
#include <util/chaintype.h>
#include <tinyformat.h>
#include <util/sock.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using net_test::IP;

// ONION_A is entered as our own address, while ONION_B is only ever a peer's, so the two must
// differ and both must parse.
const std::string ONION_A{"ocrxqy7ourzxctyiapxx4ckqnk45io4k2idxm5dczccynijefrynx2ad.onion"};
const std::string ONION_B{"7wwnrgbleftpxyma73ir6lxcln65ia4hff3zkors3yi5xr2dqqribyid.onion"};

CService Svc(const std::string& ip, uint16_t port) { return CService{IP(ip), port}; }

// A name that does not parse is recorded as a failure but does not stop the test: the fatal ASSERT
// macros cannot be used in a function that returns a value.
CService OnionSvc(const std::string& name, uint16_t port)
{
    CNetAddr addr;
    EXPECT_TRUE(addr.SetSpecial(name));
    return CService{addr, port};
}

/** Each test starts with an empty table, both switches on, every network reachable and
 *  no listening options; all of it is put back afterwards. */
class LocalAddressTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The chain decides the port used when no option gives one. The literal 8343 in the peer
        // view tests relies on the main chain being selected here.
        SelectParams(ChainType::MAIN);
        ClearAll();
    }
    void TearDown() override { ClearAll(); }

    // Also called in the middle of tests, between rows, so it must undo everything a row may
    // change. A test that touches another global has to add it here, or the change leaks into
    // later rows and tests.
    static void ClearAll()
    {
        {
            const std::lock_guard lock{g_maplocalhost_mutex};
            mapLocalHost.clear();
        }
        fListen = true;
        fDiscover = true;
        // Tests remove networks from this set, so every one they use has to be added back.
        for (Network net : {NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS}) g_reachable_nets.Add(net);
        for (const char* name : {"bind", "whitebind", "port"}) SetArgs(name, {});
    }

    /** Sets an option's command-line values, in order; none removes it. */
    static void SetArgs(const std::string& name, const std::vector<std::string>& values)
    {
        // Writes the parsed settings directly, so no argument parsing takes place. The old list is
        // replaced, not extended: setting "port" to 9100 and then to 65537 leaves 65537 alone.
        gArgs.LockSettings([&](common::Settings& s) {
            if (values.empty()) {
                s.command_line_values.erase(name);
                return;
            }
            auto& list = s.command_line_values[name];
            list.clear();
            for (const auto& v : values) list.emplace_back(v);
        });
    }

    // Looks up by address alone, without a port, and returns a copy, so the caller can read it
    // after the lock is released. Absence is an empty optional, so check it before reading a field
    // unless the test has already proved the entry exists.
    static std::optional<LocalAddressInfo> Entry(const CNetAddr& addr)
    {
        const std::lock_guard lock{g_maplocalhost_mutex};
        const auto it = mapLocalHost.find(addr);
        if (it == mapLocalHost.end()) return std::nullopt;
        return it->second;
    }
};

// The order checked is a bind with a non-zero port, then a whitebind without noban, then -port,
// then the chain's default.
TEST_F(LocalAddressTest, ListenPortRules)
{
    struct Case {
        const char* what;
        std::vector<std::string> bind, whitebind, port;
        uint16_t expected;
    };
    const std::vector<Case> cases{
        {"a bind port wins over -port", {"1.2.3.4:9000"}, {}, {"9100"}, 9000},
        {"the first bind with a port", {"1.2.3.4", "bogus:x:y", "1.2.3.4:9001", "1.2.3.4:9002"}, {}, {}, 9001},
        {"bind port 0 counts as none", {"1.2.3.4:0"}, {}, {"9100"}, 9100},
        {"a whitebind without noban", {"1.2.3.4"}, {"download@1.2.3.4:9200"}, {"9100"}, 9200},
        {"noban whitebinds are passed over", {}, {"noban@1.2.3.4:9300", "relay@1.2.3.4:9301"}, {}, 9301},
        {"only noban: -port", {}, {"noban@1.2.3.4:9300"}, {"9100"}, 9100},
        {"only noban: the chain's port", {}, {"noban@1.2.3.4:9300"}, {}, Params().GetDefaultPort()},
        {"-port truncated to 16 bits", {}, {}, {"65537"}, 1},
    };
    for (const Case& c : cases) {
        // All three options are set for every row; an empty list erases what the row before left
        // behind.
        SetArgs("bind", c.bind);
        SetArgs("whitebind", c.whitebind);
        SetArgs("port", c.port);
        EXPECT_EQ(GetListenPort(), c.expected) << c.what;
    }
}

TEST_F(LocalAddressTest, AddLocalScoresAndPorts)
{
    const CService addr = Svc("1.2.3.4", 1000);
    struct Step {
        int score;
        uint16_t port;
        int32_t score_after;
        uint16_t port_after;
    };
    // Equal or higher scores raise by one and take the new port; a lower one changes
    // nothing but still counts as accepted.
    const std::vector<Step> steps{{2, 1000, 2, 1000}, {2, 1001, 3, 1001}, {1, 1002, 3, 1001}, {5, 1003, 6, 1003}};
    // The steps build on one entry, so their order matters. Score 2 is stored as given, an equal 2
    // makes it 2 + 1 = 3, 1 is below 3 and changes nothing, and 5 makes it 5 + 1 = 6.
    for (const Step& s : steps) {
        LogCapture log;
        EXPECT_TRUE(AddLocal(CService{addr, s.port}, s.score));
        const auto entry = Entry(addr);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->score, s.score_after) << "after adding score " << s.score;
        EXPECT_EQ(entry->port, s.port_after) << "after adding score " << s.score;
        // The log line shows what was passed in, not what was stored: the third step logs port
        // 1002 and score 1 while the entry stays at 1001 and 3.
        EXPECT_EQ(log.Matching(strprintf("AddLocal(1.2.3.4:%u,%i)\n", s.port, s.score)).size(), 1u);
    }
}

TEST_F(LocalAddressTest, AddLocalRefusals)
{
    struct Case {
        const char* what;
        CService addr;
        int score;
        bool discover;
        std::optional<Network> unreachable;
        bool accepted;
    };
    // With discovery off the limit lies between scores 3 and 4: the mapped score is refused and
    // the manual one accepted. The last row shows that only the address's own network has to be
    // reachable, as losing IPv4 does not affect an onion address.
    const std::vector<Case> cases{
        {"private range", Svc("10.0.0.1", 1), LOCAL_SCORE_MANUAL, true, {}, false},
        {"loopback", Svc("127.0.0.1", 1), LOCAL_SCORE_MANUAL, true, {}, false},
        {"no discovery, score 1", Svc("1.2.3.4", 1), LOCAL_SCORE_INTERFACE, false, {}, false},
        {"no discovery, score 3", Svc("1.2.3.4", 1), LOCAL_SCORE_MAPPED, false, {}, false},
        {"no discovery, score 4", Svc("1.2.3.4", 1), LOCAL_SCORE_MANUAL, false, {}, true},
        {"unreachable network", Svc("2001:db9::1", 1), LOCAL_SCORE_MANUAL, true, NET_IPV6, false},
        {"reachable onion", OnionSvc(ONION_A, 1), LOCAL_SCORE_MANUAL, true, NET_IPV4, true},
    };
    for (const Case& c : cases) {
        // Puts back the network and switch changed by the previous row, and drops an entry for the
        // same address, so each row's outcome is its own.
        ClearAll();
        fDiscover = c.discover;
        if (c.unreachable) g_reachable_nets.Remove(*c.unreachable);
        LogCapture log;
        EXPECT_EQ(AddLocal(c.addr, c.score), c.accepted) << c.what;
        EXPECT_EQ(Entry(c.addr).has_value(), c.accepted) << c.what;
        // The searched text has no address in it, so a refused add must log no AddLocal line
        // whatsoever.
        EXPECT_EQ(log.Matching("AddLocal(").size(), c.accepted ? 1u : 0u) << c.what;
    }
}

// An address given without a port is stored with the configured listen port.
TEST_F(LocalAddressTest, AddLocalOfAnAddressTakesTheListenPort)
{
    SetArgs("port", {"9444"});
    ASSERT_TRUE(AddLocal(IP("1.2.3.4"), LOCAL_SCORE_BIND));
    EXPECT_EQ(Entry(IP("1.2.3.4"))->port, 9444);
}

TEST_F(LocalAddressTest, Fc00AddressIsKeptAsCjdnsWhileCjdnsIsReachable)
{
    // The network is part of the key, so the entry is found under the CJDNS form and not under the
    // IPv6 form with the same bytes.
    ASSERT_TRUE(AddLocal(Svc("fc00::1", 7), LOCAL_SCORE_MANUAL));
    EXPECT_TRUE(Entry(net_test::CJDNS("fc00::1")));
    EXPECT_FALSE(Entry(IP("fc00::1")));
    // Without CJDNS the same bytes are a private IPv6 address, which is no use to peers.
    ClearAll();
    g_reachable_nets.Remove(NET_CJDNS);
    EXPECT_FALSE(AddLocal(Svc("fc00::1", 7), LOCAL_SCORE_MANUAL));
}

TEST_F(LocalAddressTest, SeenRemoveAndKnownIgnoreThePort)
{
    ASSERT_TRUE(AddLocal(Svc("1.2.3.4", 1000), LOCAL_SCORE_BIND));
    EXPECT_TRUE(IsKnownLocalAddress(Svc("1.2.3.4", 2000)));
    EXPECT_FALSE(IsKnownLocalAddress(Svc("1.2.3.5", 1000)));

    EXPECT_TRUE(SeenLocal(Svc("1.2.3.4", 2000)));
    // A sighting raises the score by one but, unlike an equal-scored AddLocal, leaves the stored
    // port alone: 1000 stays although 2000 was seen.
    EXPECT_EQ(Entry(IP("1.2.3.4"))->score, LOCAL_SCORE_BIND + 1);
    EXPECT_EQ(Entry(IP("1.2.3.4"))->port, 1000);
    EXPECT_FALSE(SeenLocal(Svc("1.2.3.5", 1000)));
    // Asking about an unknown address must not create an entry for it.
    EXPECT_FALSE(Entry(IP("1.2.3.5")));

    LogCapture log;
    // Port 3000 differs from the stored 1000, yet the entry goes; the log line repeats the port
    // passed in.
    RemoveLocal(Svc("1.2.3.4", 3000));
    EXPECT_FALSE(IsKnownLocalAddress(Svc("1.2.3.4", 1000)));
    EXPECT_EQ(log.Matching("RemoveLocal(1.2.3.4:3000)\n").size(), 1u);
}

// Leaving out seen gives an empty CService, which stands for a peer that has not reported how it
// sees us.
LocalAddrPeer PeerAt(const CNetAddr& addr, bool inbound = false, bool inbound_onion = false, CService seen = {})
{
    LocalAddrPeer peer;
    peer.id = 7;
    peer.addr = addr;
    peer.inbound = inbound;
    peer.inbound_onion = inbound_onion;
    peer.addr_local = seen;
    return peer;
}

TEST_F(LocalAddressTest, LocalAddressChoice)
{
    CNetAddr onion_peer;
    ASSERT_TRUE(onion_peer.SetSpecial(ONION_B));
    struct Case {
        const char* what;
        std::vector<std::pair<CService, int>> table;
        LocalAddrPeer peer;
        CService expected;
    };
    // The answer when nothing in the table suits the peer: an empty address that still carries the
    // listen port.
    const CService empty{CNetAddr{}, Params().GetDefaultPort()};
    const std::vector<Case> cases{
        {"empty table", {}, PeerAt(IP("5.6.7.8")), empty},
        {"an IPv4 peer never hears of our onion address",
         {{OnionSvc(ONION_A, 1), 4}}, PeerAt(IP("5.6.7.8")), empty},
        {"our IPv4 for an IPv4 peer, past a better-scored onion",
         {{OnionSvc(ONION_A, 1), 9}, {Svc("1.2.3.4", 2), 1}}, PeerAt(IP("5.6.7.8")), Svc("1.2.3.4", 2)},
        {"an inbound-onion peer hears only of onion",
         {{Svc("1.2.3.4", 2), 9}}, PeerAt(IP("127.0.0.1"), true, true), empty},
        {"an inbound-onion peer gets our onion address",
         {{Svc("1.2.3.4", 2), 9}, {OnionSvc(ONION_A, 1), 4}}, PeerAt(IP("127.0.0.1"), true, true), OnionSvc(ONION_A, 1)},
        {"an onion peer gets no IPv4",
         {{Svc("1.2.3.4", 2), 9}}, PeerAt(onion_peer), empty},
        {"the higher score among equal reachability",
         {{Svc("1.2.3.4", 2), 4}, {Svc("1.2.3.5", 3), 5}}, PeerAt(IP("5.6.7.8")), Svc("1.2.3.5", 3)},
        {"ties go to the first in key order",
         {{Svc("1.2.3.9", 2), 4}, {Svc("1.2.3.5", 3), 4}}, PeerAt(IP("5.6.7.8")), Svc("1.2.3.5", 3)},
        {"reachability over score: IPv6 for an IPv6 peer",
         {{Svc("1.2.3.4", 2), 9}, {Svc("2001:db9::1", 3), 1}}, PeerAt(IP("2001:db9::2")), Svc("2001:db9::1", 3)},
    };
    for (const Case& c : cases) {
        ClearAll();
        // An address occurs once per row, so its score is stored exactly as written. Listing one
        // twice would raise it by the rule for repeated adds and change the ranking.
        for (const auto& [addr, score] : c.table) ASSERT_TRUE(AddLocal(addr, score)) << c.what;
        const CService got = GetLocalAddress(c.peer);
        EXPECT_EQ(got, c.expected) << c.what << ": " << got.ToStringAddrPort();
        EXPECT_EQ(got.GetPort(), c.expected.GetPort()) << c.what;
    }
    ClearAll();
    ASSERT_TRUE(AddLocal(Svc("1.2.3.4", 2), 9));
    // The table holds a suitable entry that would otherwise be chosen, so the empty answer can
    // only come from this switch.
    fListen = false;
    EXPECT_EQ(GetLocalAddress(PeerAt(IP("5.6.7.8"))), empty);
}

/** Both-sided bounds for a count of n draws at rate p that fail with probability below
 *  about 1e-6. */
std::pair<int, int> BinomialBounds(int n, double p)
{
    std::vector<double> pmf(n + 1);
    for (int k = 0; k <= n; ++k) {
        // Worked out in logarithms because factorials of numbers like 4000 overflow a double. p
        // must lie strictly between 0 and 1, otherwise a logarithm is infinite and a zero count
        // times it gives NaN.
        pmf[k] = std::exp(std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) + k * std::log(p) +
                          (n - k) * std::log1p(-p));
    }
    int lo = 0;
    // Moves lo up while the probability of all counts up to and including it stays below half of
    // 1e-6, so a count below lo has less than that chance. The loop for hi does the same from the
    // top, which gives the two halves of the total.
    for (double tail = 0; tail + pmf[lo] < 0.5e-6; ++lo) tail += pmf[lo];
    int hi = n;
    for (double tail = 0; tail + pmf[hi] < 0.5e-6; --hi) tail += pmf[hi];
    return {lo, hi};
}

TEST_F(LocalAddressTest, PeerViewRates)
{
    const CService seen = Svc("9.9.9.9", 4444);
    struct Case {
        const char* what;
        int score;
        double rate;
    };
    for (const Case& c : std::vector<Case>{{"score 4: half", 4, 0.5}, {"score 5: an eighth", 5, 0.125}}) {
        ClearAll();
        // Scores 4 and 5 are reached through one add of 4 and one more equal add.
        ASSERT_TRUE(AddLocal(Svc("1.2.3.4", 8343), LOCAL_SCORE_MANUAL));
        if (c.score == 5) {
            ASSERT_TRUE(AddLocal(Svc("1.2.3.4", 8343), LOCAL_SCORE_MANUAL));
        }
        ASSERT_EQ(Entry(IP("1.2.3.4"))->score, c.score);
        const int draws = 4000;
        int taken = 0;
        for (int i = 0; i < draws; ++i) {
            const auto got = GetLocalAddrForPeer(PeerAt(IP("5.6.7.8"), /*inbound=*/false, false, seen));
            ASSERT_TRUE(got);
            // Just two answers are allowed: the peer's view of our address with our port 8343 in
            // place of the reported 4444, or our own table entry. Anything else stops the test.
            if (*got == CService{seen, 8343}) {
                EXPECT_EQ(got->GetPort(), 8343) << "an outbound peer's view keeps our port";
                ++taken;
            } else {
                ASSERT_EQ(*got, Svc("1.2.3.4", 8343));
            }
        }
        // For 4000 draws at one half the mean is 2000 with a standard deviation of about 31.6; at
        // one eighth it is 500 with about 20.9. The bounds lie roughly five deviations out, so the
        // two rates cannot be confused.
        const auto [lo, hi] = BinomialBounds(draws, c.rate);
        EXPECT_GE(taken, lo) << c.what;
        EXPECT_LE(taken, hi) << c.what;
    }
}

TEST_F(LocalAddressTest, PeerViewUse)
{
    const CService seen = Svc("9.9.9.9", 4444);
    struct Case {
        const char* what;
        bool listen, discover;
        LocalAddrPeer peer;
        std::optional<CService> expected;
    };
    // With nothing routable of our own the peer's view is used every time it is usable.
    const std::vector<Case> cases{
        {"inbound: the reported address and port", true, true, PeerAt(IP("5.6.7.8"), true, false, seen), seen},
        {"outbound: our listen port", true, true, PeerAt(IP("5.6.7.8"), false, false, seen), Svc("9.9.9.9", 8343)},
        {"listen off: still the view", false, true, PeerAt(IP("5.6.7.8"), true, false, seen), seen},
        {"discovery off: nothing", true, false, PeerAt(IP("5.6.7.8"), true, false, seen), std::nullopt},
        {"unroutable peer: nothing", true, true, PeerAt(IP("10.1.1.1"), true, false, seen), std::nullopt},
        {"unroutable view: nothing", true, true, PeerAt(IP("5.6.7.8"), true, false, Svc("192.168.1.1", 1)), std::nullopt},
        {"no view: nothing", true, true, PeerAt(IP("5.6.7.8"), true), std::nullopt},
    };
    // No reset is needed between rows: none adds an address, and both switches are set anew for
    // each.
    for (const Case& c : cases) {
        fListen = c.listen;
        fDiscover = c.discover;
        const auto got = GetLocalAddrForPeer(c.peer);
        // Fatal on purpose: once both sides agree on whether there is a value, reading the
        // expected one below is valid.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
        if (got) {
            EXPECT_EQ(*got, *c.expected) << c.what;
            EXPECT_EQ(got->GetPort(), c.expected->GetPort()) << c.what;
        }
    }
    fListen = true;
    fDiscover = true;
    g_reachable_nets.Remove(NET_IPV4);
    EXPECT_FALSE(GetLocalAddrForPeer(PeerAt(IP("5.6.7.8"), true, false, seen))) << "unreachable view";
}

TEST_F(LocalAddressTest, BindAddressOfASocket)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_NE(listener, -1);
    Sock listen_sock{static_cast<SOCKET>(listener)};
    // Zeroing leaves the port at 0, so the kernel picks a free one on bind; the test can therefore
    // only require that the reported port is not 0.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7f000203); // 127.0.2.3
    ASSERT_EQ(listen_sock.Bind(reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const CAddress bound = GetBindAddress(listen_sock);
    EXPECT_EQ(bound.ToStringAddr(), "127.0.2.3");
    EXPECT_NE(bound.GetPort(), 0);

    LogCapture log;
    // An invalid descriptor makes getsockname fail. The failure is reported as a default address
    // with port 0 and one log line.
    const CAddress none = GetBindAddress(Sock{INVALID_SOCKET});
    EXPECT_EQ(none, CAddress{});
    EXPECT_EQ(none.GetPort(), 0);
    EXPECT_EQ(log.Matching("getsockname failed\n").size(), 1u);
}

/** In the namespace child: a tun interface that is up with a routable-looking IPv4
 *  address. Nobody reads the tun, and the namespace has no other link: nothing leaves. */
std::string AddTunInterface(const char* name, const char* ipv4)
{
    // The interface is not made persistent, so it exists only while this descriptor is open.
    const int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun < 0) return "open /dev/net/tun failed";
    ifreq ifr{};
    // Copies at most 15 bytes into the zeroed structure, so the name always ends in a null byte; a
    // longer one is cut.
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(tun, TUNSETIFF, &ifr) != 0) return "TUNSETIFF failed";
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return "socket failed";
    // The address shares a union with the flags set above and overwrites them. The name lies
    // outside that union and still selects the interface for the calls that follow.
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, ipv4, &sin->sin_addr);
    if (ioctl(s, SIOCSIFADDR, &ifr) != 0) return "SIOCSIFADDR failed";
    // Reads the current flags back over the address, so that IFF_UP is added to the real flags and
    // not to leftover address bytes.
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return "SIOCGIFFLAGS failed";
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return "SIOCSIFFLAGS failed";
    close(s);
    return {}; // the tun descriptor stays open for the child's life
}

TEST_F(LocalAddressTest, DiscoverFindsInterfaceAddressesButNotLoopback)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    // The child reports everything as one string, either a setup error or the collected results,
    // and the comparison is made outside it.
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", [] {
        const std::string error = AddTunInterface("vktest0", "11.22.33.44");
        if (!error.empty()) return error;
        SetArgs("port", {"9555"});
        std::string out;
        {
            LogCapture log;
            // The disabled run has to come first: it must leave the table empty, which could not
            // be seen once the second run has filled it.
            fDiscover = false;
            Discover();
            out += strprintf("off:%u;", mapLocalHost.size());
            fDiscover = true;
            Discover();
            // Drops whatever precedes the text in the log line. Matching returns only lines that
            // contain it, so find always succeeds. The capture covers both runs, so a line logged
            // while discovery was off would show up too.
            for (const auto& line : log.Matching("Discover: ")) out += line.substr(line.find("Discover: "));
        }
        const std::lock_guard lock{g_maplocalhost_mutex};
        for (const auto& [addr, info] : mapLocalHost) out += strprintf("%s %d %u;", addr.ToStringAddr(), info.score, info.port);
        return out;
    });
    ASSERT_TRUE(result.ok) << result.text;
    // The single entry has the interface score 1 and port 9555 from -port. A loopback address in
    // the table or the log would add text and fail the comparison.
    EXPECT_EQ(result.text, "off:0;Discover: IPv4 vktest0: 11.22.33.44\n11.22.33.44 1 9555;");
}

} // namespace
