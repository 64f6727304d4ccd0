// The automatic outbound scheduler, one cycle at a time, in a namespace child where
// 11.0.0.0/8 and 2a01::/16 are local: every routable-looking address of the tests reaches
// one dual-stack listener there, and nothing leaves the machine.
#include <common/args.h>
#include <kernel/chainparams.h>
#include <net.h>
#include <netbase.h>
#include <test/net/addrman_test_access.h>
#include <test/net/connman_test_util.h>
#include <test/net/daemon_process.h>
#include <test/net/netns_child.h>
#include <test/net/scripted_lookup.h>
#include <test/net/scripted_proxies.h>
#include <test/util/log_capture.h>
#include <tinyformat.h>
#include <util/time.h>

#include <gtest/gtest.h>


#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using connman_test::ConnmanFixture;
using net_test::DebugCategories;
using net_test::LinesEndingWith;
using net_test::TestListener;

// Base mock time. InChild sets the clock to it, and peer timestamps, last-try checks and due
// timers are compared with it, so a test that moves the clock has to allow for that.
constexpr int64_t SCHEDULER_T0{1'700'000'000};
constexpr ServiceFlags FULL_SERVICES{ServiceFlags(NODE_NETWORK | NODE_WITNESS)};

/** A copy of the selected chain with its own fixed seeds. */
class SeededChainParams : public CChainParams
{
public:
    // Takes both lists by value and moves them over the copied chain's own. Without a dns argument
    // the list is empty; the DNS tests do the reverse and pass an empty seed blob with a list of
    // names.
    SeededChainParams(const CChainParams& base, std::vector<uint8_t> seeds, std::vector<std::string> dns = {})
        : CChainParams(base)
    {
        fixed_seeds = std::move(seeds);
        dns_seeds = std::move(dns);
    }
};

/** One fixed-seed entry: network id, length, address bytes, big-endian port. */
void AppendSeed(std::vector<uint8_t>& blob, uint8_t net_id, const std::vector<uint8_t>& bytes, uint16_t port)
{
    // The length goes into one byte, so an address may have at most 255. An IPv4 entry takes 1 + 1
    // + 4 + 2 = 8 bytes, and port 0x1234 is stored as 0x12 0x34, which ConvertSeeds reads back as
    // 4660.
    blob.push_back(net_id);
    blob.push_back(static_cast<uint8_t>(bytes.size()));
    blob.insert(blob.end(), bytes.begin(), bytes.end());
    blob.push_back(static_cast<uint8_t>(port >> 8));
    blob.push_back(static_cast<uint8_t>(port & 0xff));
}

// Fixture that drives the scheduler by hand. A test body runs inside InChild, fills the address
// manager through Know, runs Cycle as often as needed and then reads the result from Types, Tried
// or the log. Fresh starts over within one child, so each row of a table gets its own manager,
// address manager and timers. The state belongs to the manager it was made from; both are replaced
// together.
class ConnmanScheduler : public ConnmanFixture
{
public:
    using State = decltype(connman_test::NewSchedulerState(std::declval<CConnman&>()));

    /** Runs body in the namespace child with a fresh manager of that budget. */
    void InChild(int budget, const std::function<void()>& body)
    {
        InRoutableChild([&] {
            // The clock is set before Fresh so that the manager and its scheduler state start at
            // the base time. The port has to be copied before the body runs, because Peer falls
            // back on it.
            SetMockTime(SCHEDULER_T0);
            m_port = m_routable_port;
            Fresh(budget);
            body();
        });
    }

    /** A new manager, address manager and scheduler state; no timer is due. The arguments
     *  are set before the manager takes its options. */
    void Fresh(int budget, const std::vector<std::pair<std::string, std::string>>& args = {})
    {
        Reset();
        for (const auto& [name, value] : args) gArgs.ForceSetArg(name, value);
        Apply(budget);
        // The smaller of the manager's own limit and the budget gives the number of slots. With a
        // budget of 125 there are eleven: the first test opens ten peers and finds a count of one.
        // With a budget of 7 there are seven.
        const int auto_outbound = connman_test::GetLimits(*m_connman).auto_outbound;
        MakeSlots(std::min(auto_outbound, budget), 8);
        connman_test::NoFeelerDelay(*m_connman);
        NewState();
    }
    void NewState()
    {
        // Timers at the maximum are later than any clock value used here, so no timed rule fires
        // by itself. A test makes one rule due by setting its timer to zero, which leaves the
        // others out of the outcome.
        m_state = connman_test::NewSchedulerState(*m_connman);
        m_state->next_feeler = std::chrono::microseconds::max();
        m_state->next_extra_block_relay = std::chrono::microseconds::max();
        m_state->next_extra_network_peer = std::chrono::microseconds::max();
    }

    CAddress Peer(const std::string& ip, ServiceFlags services = FULL_SERVICES, std::optional<uint16_t> port = {})
    {
        // The false argument forbids name resolution, so ip must be a numeric address; value()
        // throws when it does not parse. A missing port becomes the listener's.
        CAddress addr{CService{LookupHost(ip, false).value(), port.value_or(m_port)}, services};
        // An hour before the base time, 1'699'996'400, makes the address look recently seen
        // without lying in the future.
        addr.nTime = NodeSeconds{std::chrono::seconds{SCHEDULER_T0 - 3600}};
        return addr;
    }
    void Know(const std::vector<CAddress>& addrs)
    {
        // Where two addresses would compete for one new-table slot, another source places
        // the second elsewhere.
        for (const CAddress& addr : addrs) {
            bool added = false;
            for (int i = 0; i < 50 && !added; ++i, ++m_sources) {
                const CNetAddr source = LookupHost(strprintf("13.%d.%d.1", m_sources % 256, m_sources / 256), false).value();
                added = m_addrman->Add({addr}, source);
            }
            // Fifty refusals in a row fail the test. A fatal assertion leaves just this helper, so
            // the remaining addresses are not added while the caller goes on.
            ASSERT_TRUE(added) << addr.ToStringAddrPort();
        }
    }
    /** Peers 11.first.0.1 to 11.last.0.1, one per group. */
    std::vector<CAddress> Groups(int first, int last)
    {
        std::vector<CAddress> out;
        // Both ends are included: Groups(1, 10) gives ten addresses. Keep last at 255 or below,
        // since Peer throws on text that is not an address.
        for (int g = first; g <= last; ++g) out.push_back(Peer(strprintf("11.%d.0.1", g)));
        return out;
    }

    /** One cycle; never waits for a slot that no one would give back. */
    void Cycle()
    {
        // The cycle takes a slot before it chooses a peer and would block on an empty semaphore.
        // The fatal assertion returns before that call, so a test with too few slots fails instead
        // of hanging.
        ASSERT_GT(connman_test::SemaphoreCount(*connman_test::OutboundSlots(*m_connman)), 0) << "no slot is free";
        EXPECT_TRUE(connman_test::SchedulerCycle(*m_connman, *m_state));
    }
    void Cycles(int n)
    {
        for (int i = 0; i < n; ++i) Cycle();
    }

    std::vector<ConnectionType> Types()
    {
        std::vector<ConnectionType> types;
        // The types stand in the order of the manager's node list, where a new peer comes last.
        // Tests rely on this when they take back() as the peer opened by the latest cycle.
        for (const CNode* node : connman_test::Nodes(*m_connman)) types.push_back(node->m_conn_type);
        return types;
    }
    static std::vector<ConnectionType> Targets(int full, int block)
    {
        // Full-relay entries come first because the comparison with Types() is ordered: it checks
        // that the scheduler meets the full-relay target before it opens block-relay-only peers,
        // not just that the totals agree.
        std::vector<ConnectionType> types(full, ConnectionType::OUTBOUND_FULL_RELAY);
        types.insert(types.end(), block, ConnectionType::BLOCK_RELAY);
        return types;
    }
    static bool OnPrivacyNet(const CNode& node) { return node.m_addr.IsTor() || node.m_addr.IsI2P() || node.m_addr.IsCJDNS(); }
    /** Every peer's /16 group, each once; peers on a privacy network are left out. */
    bool DistinctGroups()
    {
        std::set<std::vector<unsigned char>> groups;
        size_t grouped = 0;
        for (const CNode* node : connman_test::Nodes(*m_connman)) {
            if (OnPrivacyNet(*node)) continue;
            groups.insert(m_netgroup->GetGroup(node->m_addr));
            ++grouped;
        }
        return groups.size() == grouped;
    }
    size_t PrivacyPeers()
    {
        size_t n = 0;
        for (const CNode* node : connman_test::Nodes(*m_connman)) n += OnPrivacyNet(*node);
        return n;
    }
    /** Eight full-relay and two block-relay-only peers in groups 11.1 to 11.10. */
    void FillTargets()
    {
        // Ten groups for ten peers leave no spare: each cycle has to open one connection, and each
        // group has to be used. Afterwards no known address lies in an unused group, so tests that
        // expect another peer add more addresses first.
        Know(Groups(1, 10));
        Cycles(10);
        ASSERT_EQ(Types(), Targets(8, 2));
    }
    // Compares the last try with the base time, so it holds for attempts made while the clock
    // stands there. An attempt recorded for an earlier time does not count, and a refused
    // connection does.
    bool Tried(const CAddress& addr) { return AddrManTestAccess::LastTry(*m_addrman, addr) == NodeSeconds{std::chrono::seconds{SCHEDULER_T0}}; }

    State m_state;
    // Zero until InChild stores the listener's port; addresses built before that would point
    // nowhere.
    uint16_t m_port{0};
    int m_sources{0};
    DebugCategories m_debug{"net"};
};

// Each row prepares a different mix of known addresses; the same ten cycles must then reach eight
// full-relay and two block-relay-only peers.
TEST_F(ConnmanScheduler, EmptyStartFillsTheTargetsInDistinctGroups)
{
    struct Row {
        const char* name;
        std::function<void(ConnmanScheduler&)> know;
        size_t min_privacy_peers;
    };
    const std::vector<Row> rows{
        {"a crowded group, of which only one may serve", [](ConnmanScheduler& t) {
             t.Know(t.Groups(1, 14));
             // The table may refuse a few of them.
             for (int h = 2; h <= 40; ++h) {
                 t.m_addrman->Add({t.Peer(strprintf("11.1.%d.%d", h, h))}, LookupHost(strprintf("14.%d.0.1", h), false).value());
             }
             // The 14 groups are certain to be in, so a size of 41 or more means at least 27
             // further addresses from group 11.1. This keeps the row meaningful even when the
             // table refuses some of the 39.
             ASSERT_GT(t.m_addrman->Size(), 40u);
         }, 0},
        // Eight CJDNS addresses share one group; counted as a group they would give one peer
        // and leave slots empty beside the four IPv4 groups.
        {"privacy-network peers in one group", [](ConnmanScheduler& t) {
             t.Know(t.Groups(1, 4));
             for (int n = 1; n <= 8; ++n) {
                 CAddress cjdns = t.Peer(strprintf("fc00:%d::1", n));
                 // The text parses as plain IPv6 and has to be turned into a CJDNS address.
                 // Assigning through the CService base replaces the address and port but keeps the
                 // services and time that Peer set.
                 static_cast<CService&>(cjdns) = MaybeFlipIPv6toCJDNS(cjdns);
                 ASSERT_TRUE(cjdns.IsCJDNS());
                 t.Know({cjdns});
             }
         }, 6},
    };
    InChild(125, [&] {
        ASSERT_EQ(std::system("ip -6 route add local fc00::/8 dev lo"), 0);
        for (const Row& row : rows) {
            Fresh(125);
            row.know(*this);
            Cycles(10);
            EXPECT_EQ(Types(), Targets(8, 2)) << row.name;
            EXPECT_TRUE(DistinctGroups()) << row.name;
            EXPECT_GE(PrivacyPeers(), row.min_privacy_peers) << row.name;
            // The connections are open but no handshake has completed, so the scheduler has to
            // count peers towards its targets from the moment they are opened.
            for (const CNode* node : connman_test::Nodes(*m_connman)) EXPECT_FALSE(node->m_successfully_connected);
            // Targets met and nothing due: a cycle opens nothing and gives its slot back.
            Cycle();
            EXPECT_EQ(connman_test::Nodes(*m_connman).size(), 10u) << row.name;
            // Eleven slots less ten peers leave one. A cycle that kept its grant without opening a
            // peer would leave zero, and the next one would have nothing to take.
            EXPECT_EQ(connman_test::SemaphoreCount(*connman_test::OutboundSlots(*m_connman)), 1) << row.name;
        }
    });
}

// Starts each row with all targets met, so an eleventh peer can come only from the rule that the
// row triggers. The extra block-relay-only rule needs both its switch and its timer; two rows
// supply one condition each and expect nothing to open.
TEST_F(ConnmanScheduler, ExtraPeersAndFeelersWhenDue)
{
    struct Row {
        const char* name;
        std::function<void(ConnmanScheduler&)> trigger;
        std::optional<ConnectionType> opened;
    };
    const std::vector<Row> rows{
        {"stale tip", [](ConnmanScheduler& t) { t.m_connman->SetTryNewOutboundPeer(true); }, ConnectionType::OUTBOUND_FULL_RELAY},
        {"extra block-relay-only",
         [](ConnmanScheduler& t) {
             t.m_connman->StartExtraBlockRelayPeers();
             t.m_state->next_extra_block_relay = std::chrono::microseconds{0};
         },
         ConnectionType::BLOCK_RELAY},
        {"extra block-relay-only due but not enabled",
         [](ConnmanScheduler& t) { t.m_state->next_extra_block_relay = std::chrono::microseconds{0}; }, std::nullopt},
        {"extra block-relay-only enabled but not due", [](ConnmanScheduler& t) { t.m_connman->StartExtraBlockRelayPeers(); },
         std::nullopt},
        {"feeler", [](ConnmanScheduler& t) { t.m_state->next_feeler = std::chrono::microseconds{0}; }, ConnectionType::FEELER},
    };
    InChild(125, [&] {
        for (const Row& row : rows) {
            // A new manager for each row keeps a switch set by an earlier row, such as the
            // stale-tip flag, from opening a peer in a later one.
            Fresh(125);
            FillTargets();
            // Thirty unused groups make sure that a row which opens nothing does so because of its
            // rule and not for want of candidates.
            Know(Groups(11, 40));
            row.trigger(*this);
            Cycle();
            const auto types = Types();
            if (row.opened) {
                ASSERT_EQ(types.size(), 11u) << row.name;
                EXPECT_EQ(types.back(), *row.opened) << row.name;
            } else {
                EXPECT_EQ(types.size(), 10u) << row.name;
            }
        }
        // A timer moves on only when its rule fires.
        Fresh(125);
        FillTargets();
        Know(Groups(11, 40));
        m_state->next_feeler = std::chrono::microseconds{0};
        Cycle();
        // The fired feeler timer has been set to a time after the present one, while the
        // block-relay timer still has the maximum that NewState gave it.
        EXPECT_GT(m_state->next_feeler, std::chrono::seconds{SCHEDULER_T0});
        EXPECT_EQ(m_state->next_extra_block_relay, std::chrono::microseconds::max());
    });
}

TEST_F(ConnmanScheduler, FeelerTestsAConnectedCollisionPartner)
{
    InChild(125, [&] {
        // An old tried entry and a new address that wants its slot.
        SetMockTime(SCHEDULER_T0 - 24 * 60 * 60);
        const CAddress old_entry = Peer("11.1.0.1");
        Know({old_entry});
        ASSERT_TRUE(m_addrman->Good(old_entry, NodeSeconds{std::chrono::seconds{SCHEDULER_T0 - 24 * 60 * 60}}));
        const auto slot = AddrManTestAccess::TriedSlot(*m_addrman, old_entry);
        std::optional<CAddress> rival;
        // Candidates stay in the old entry's /16 because one group is confined to a few tried
        // buckets, so a match turns up much sooner than among unrelated groups. Number 258 is
        // 11.1.1.2. The search starts at 2 because 1 is the old entry itself.
        for (int i = 2; i < 65536 && !rival; ++i) {
            const CAddress candidate = Peer(strprintf("11.1.%d.%d", i / 256, i % 256));
            if (AddrManTestAccess::TriedSlot(*m_addrman, candidate) == slot) rival = candidate;
        }
        ASSERT_TRUE(rival);
        SetMockTime(SCHEDULER_T0);
        Know({*rival});
        // Good returns false because the slot is occupied: the rival stays out of the tried table
        // and the pair is kept as a collision, which the next line confirms.
        ASSERT_FALSE(m_addrman->Good(*rival, NodeSeconds{std::chrono::seconds{SCHEDULER_T0}}));
        ASSERT_TRUE(m_addrman->SelectTriedCollision().first.IsValid());

        // The old entry is in use by a peer: it proves itself and the feeler goes elsewhere.
        m_connman->OpenNetworkConnection(CAddress{}, false, CSemaphoreGrant{}, old_entry.ToStringAddrPort().c_str(),
                                         ConnectionType::MANUAL, false);
        ASSERT_EQ(Types(), std::vector<ConnectionType>{ConnectionType::MANUAL});
        Know(Groups(2, 3));
        m_state->next_feeler = std::chrono::microseconds{0};
        // The full-relay target comes first; make room for the feeler by asking for none.
        connman_test::SetLimitsForTest(*m_connman, 0, 0);
        Cycle();
        // The success time moves from a day ago to now without a new connection to the old entry:
        // the existing peer is the proof. The feeler then has to choose another address.
        EXPECT_EQ(AddrManTestAccess::LastSuccess(*m_addrman, old_entry), NodeSeconds{std::chrono::seconds{SCHEDULER_T0}});
        ASSERT_EQ(Types().size(), 2u);
        EXPECT_EQ(Types().back(), ConnectionType::FEELER);
        EXPECT_NE(connman_test::Nodes(*m_connman).back()->m_addr.ToStringAddr(), "11.1.0.1");
    });
}

// Shows that a network with known addresses but no peer gets an extra full-relay connection. At
// first IPv4 alone is known and already has peers, so nothing is picked.
TEST_F(ConnmanScheduler, NetworkSpecificPeer)
{
    InChild(125, [&] {
        LogCapture log;
        FillTargets();
        std::optional<Network> picked;
        EXPECT_FALSE(m_connman->MaybePickPreferredNetwork(picked));
        EXPECT_FALSE(picked);
        const CAddress v6 = Peer("2a01:1::1");
        Know({v6});
        // All ten targets are met, so without this due timer the cycle would open nothing and the
        // IPv6 address would stay unused.
        m_state->next_extra_network_peer = std::chrono::microseconds{0};
        Cycle();
        ASSERT_EQ(Types().size(), 11u);
        EXPECT_EQ(Types().back(), ConnectionType::OUTBOUND_FULL_RELAY);
        EXPECT_EQ(connman_test::Nodes(*m_connman).back()->m_addr.GetNetwork(), NET_IPV6);
        EXPECT_EQ(LinesEndingWith(log, strprintf("Making network specific connection to %s on ipv6.\n", v6.ToStringAddrPort())).size(), 1u);
        // Every reachable network with known addresses has a peer now.
        EXPECT_FALSE(m_connman->MaybePickPreferredNetwork(picked));

        // With fewer than eight full-relay slots the rule never fires, even with a slot free.
        Fresh(7);
        // Replaces the seven slots from Fresh(7) by eight. After seven peers one is still free, so
        // the cycle can run and its lack of a new peer is due to the rule and not to an empty
        // semaphore.
        MakeSlots(8, 8);
        Know(Groups(1, 7));
        Cycles(7);
        ASSERT_EQ(Types(), Targets(7, 0));
        Know({v6});
        m_state->next_extra_network_peer = std::chrono::microseconds{0};
        Cycle();
        EXPECT_EQ(Types().size(), 7u);
    });
}

// Each row makes one address unattractive in a different way. Eight good groups compete with it
// first; then it is the one address left in an unused group, and the last column says whether the
// scheduler settles for it.
TEST_F(ConnmanScheduler, SelectionSkipsUntilTheLimitOfItsRule)
{
    struct Row {
        const char* name;
        std::function<CAddress(ConnmanScheduler&)> make; // the handicapped address, known already
        bool taken_when_alone;
    };
    const std::vector<Row> rows{
        {"bad port", [](ConnmanScheduler& t) { CAddress a = t.Peer("11.30.0.1", FULL_SERVICES, 22); t.Know({a}); return a; }, true},
        {"tried five minutes ago",
         [](ConnmanScheduler& t) {
             CAddress a = t.Peer("11.30.0.1");
             t.Know({a});
             // Recorded 300 seconds before the base time: recent enough to be held back, yet
             // different from the time that Tried looks for, so this entry is not mistaken for the
             // scheduler's own attempt.
             t.m_addrman->Attempt(a, false, NodeSeconds{std::chrono::seconds{SCHEDULER_T0 - 300}});
             return a;
         },
         true},
        {"added node",
         [](ConnmanScheduler& t) {
             CAddress a = t.Peer("11.30.0.1");
             t.Know({a});
             EXPECT_TRUE(t.m_connman->AddNode({a.ToStringAddrPort(), false}));
             return a;
         },
         false},
        {"lacks the desirable services",
         [](ConnmanScheduler& t) {
             // The address offers a service, but not the one the message processor asks for. This
             // requirement does not relax with further draws, hence the false below.
             t.m_msgproc->m_desirable = NODE_NETWORK;
             CAddress a = t.Peer("11.30.0.1", NODE_WITNESS);
             t.Know({a});
             return a;
         },
         false},
    };
    InChild(125, [&] {
        for (const Row& row : rows) {
            Fresh(125);
            LogCapture log;
            const CAddress handicapped = row.make(*this);
            Know(Groups(1, 8));
            // While better addresses remain, the handicapped one is never taken.
            Cycles(8);
            ASSERT_EQ(Types(), Targets(8, 0)) << row.name;
            EXPECT_FALSE(Tried(handicapped)) << row.name;
            // Alone with used groups, it is taken from the rule's limit on, or never.
            Cycle();
            EXPECT_EQ(Tried(handicapped), row.taken_when_alone) << row.name;
            if (std::string{row.name} == "added node") {
                EXPECT_FALSE(log.Matching("Not making automatic block-relay-only connection to ipv4 peer selected for manual (addnode) connection\n").empty());
            }
        }

        // From 24 added nodes on, the list no longer shields its addresses.
        Fresh(125);
        const CAddress listed = Peer("11.30.0.1");
        Know({listed});
        ASSERT_TRUE(m_connman->AddNode({listed.ToStringAddrPort(), false}));
        // Twenty-three more entries and the listed address make exactly 24. The 12.x addresses are
        // never put into the address manager, so the listed one stays the sole candidate.
        for (int i = 1; i < 24; ++i) ASSERT_TRUE(m_connman->AddNode({strprintf("12.%d.0.1", i), false}));
        Cycle();
        EXPECT_TRUE(Tried(listed));

        // A feeler needs only a network service bit; others need the desirable ones.
        struct ServiceRow {
            ServiceFlags services;
            bool feeler_takes;
        };
        // No row offers all the desirable services, so an ordinary connection would refuse each of
        // them. With both targets at zero, the due feeler is the one reason to open a connection.
        for (const ServiceRow& s : {ServiceRow{NODE_NETWORK_LIMITED, true}, ServiceRow{NODE_NETWORK, true}, ServiceRow{NODE_WITNESS, false}}) {
            Fresh(125);
            m_msgproc->m_desirable = FULL_SERVICES;
            connman_test::SetLimitsForTest(*m_connman, 0, 0);
            const CAddress a = Peer("11.30.0.1", s.services);
            Know({a});
            m_state->next_feeler = std::chrono::microseconds{0};
            Cycle();
            EXPECT_EQ(Tried(a), s.feeler_takes) << s.services;
            EXPECT_EQ(Types().size(), s.feeler_takes ? 1u : 0u) << s.services;
        }
    });
}

// A failed attempt always updates the last-try time, but it raises the address's failure count
// only when peers in at least two groups suggest that the node itself is online. A privacy-network
// peer counts like one more group.
TEST_F(ConnmanScheduler, FailuresCountOnlyWithEnoughGroups)
{
    struct Row {
        const char* name;
        std::vector<std::string> peers; // full-relay peers already connected
        bool onion_manual_peer;
        int attempts;
    };
    const std::vector<Row> rows{
        {"one group", {"11.1.0.1"}, false, 0},
        {"two groups", {"11.1.0.1", "11.3.0.1"}, false, 1},
        {"one group and a privacy-network peer", {"11.1.0.1"}, true, 1},
    };
    InChild(3, [&] {
        const uint16_t closed_port = net_test::FreeLoopbackPort();
        for (const Row& row : rows) {
            Fresh(3);
            for (const std::string& ip : row.peers) {
                // The empty grants leave the three slots untouched for the cycle under test. The
                // refused address lies in 11.2, outside the groups used here; in a used group it
                // would be passed over and never tried.
                m_connman->OpenNetworkConnection(CAddress{}, false, CSemaphoreGrant{}, strprintf("%s:%d", ip, m_port).c_str(),
                                                 ConnectionType::OUTBOUND_FULL_RELAY, false);
            }
            if (row.onion_manual_peer) {
                CAddress onion;
                ASSERT_TRUE(onion.SetSpecial("pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"));
                // No onion service can be reached from the child, so the node is built without a
                // socket and put straight into the manager's list.
                connman_test::AddNode(*m_connman, [&](NodeId id) {
                    return new CNode(id, nullptr, CAddress{CService{onion, 8343}, NODE_NONE}, 0, 0, CAddress{}, "",
                                     ConnectionType::MANUAL, false);
                });
            }
            ASSERT_EQ(connman_test::Nodes(*m_connman).size(), row.peers.size() + (row.onion_manual_peer ? 1 : 0)) << row.name;
            const CAddress refused = Peer("11.2.0.1", FULL_SERVICES, closed_port);
            Know({refused});
            Cycle();
            EXPECT_TRUE(Tried(refused)) << row.name;
            EXPECT_EQ(AddrManTestAccess::Attempts(*m_addrman, refused), row.attempts) << row.name;
        }
    });
}

// Checks when the fixed seeds are loaded, which of them, and that it happens once. Without DNS
// seeding or added nodes the first cycle loads them; otherwise they wait until 60 seconds have
// passed, which the 61 in the table just exceeds.
TEST_F(ConnmanScheduler, FixedSeeds)
{
    std::vector<uint8_t> blob;
    struct Row {
        const char* name;
        bool dnsseed;
        bool only_ipv6;
        bool added_node;
        int64_t wait; // seconds of mock time before the second cycle
        std::string reason;
        size_t added;
    };
    const std::string after_60s{"Adding fixed seeds as 60 seconds have passed and addrman is empty for at least one reachable network\n"};
    const std::string no_dns{"Adding fixed seeds as -dnsseed=0 (or IPv4/IPv6 connections are disabled via -onlynet) and neither -addnode nor -seednode are provided\n"};
    const std::vector<Row> rows{
        {"no DNS seeding", false, false, false, 0, no_dns, 3},
        {"no DNS seeding, IPv6 only", false, true, false, 0, no_dns, 1},
        {"DNS seeding", true, false, false, 61, after_60s, 3},
        {"no DNS seeding but an added node", false, false, true, 61, after_60s, 3},
    };
    InChild(125, [&] {
        // The blob is built inside the child because the listener's port is known only there. Ids
        // 1 and 2 mark IPv4 and IPv6, and the 16 bytes of the third entry spell 2a01:1::1.
        AppendSeed(blob, 1, {11, 1, 0, 1}, m_port);
        AppendSeed(blob, 1, {11, 2, 0, 1}, m_port);
        AppendSeed(blob, 2, {0x2a, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, m_port);
        const SeededChainParams params{Params(), blob};
        m_params = &params;
        for (const Row& row : rows) {
            // The set of reachable networks is global, so each row rebuilds it in full. In the
            // IPv6-only row the two IPv4 seeds are filtered out and one remains.
            g_reachable_nets.RemoveAll();
            for (Network net : {NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS}) {
                if (!row.only_ipv6 || net == NET_IPV6) g_reachable_nets.Add(net);
            }
            // The previous row left the clock 200 seconds ahead. It goes back before Fresh so that
            // the new scheduler state counts its waiting time from the base again.
            SetMockTime(SCHEDULER_T0);
            LogCapture log;
            Fresh(125, {{"-dnsseed", row.dnsseed ? "1" : "0"}});
            if (row.added_node) {
                ASSERT_TRUE(m_connman->AddNode({"11.9.0.1", false}));
            }
            Cycle();
            const size_t first = m_addrman->Size();
            SetMockTime(SCHEDULER_T0 + row.wait);
            Cycle();
            // A row with a wait must still have an empty address manager after the first cycle; a
            // row without one must have all its seeds by then, and the second cycle must add none.
            EXPECT_EQ(first, row.wait ? 0u : row.added) << row.name;
            EXPECT_EQ(m_addrman->Size(), row.added) << row.name;
            EXPECT_EQ(LinesEndingWith(log, row.reason).size(), 1u) << row.name;
            EXPECT_EQ(LinesEndingWith(log, strprintf("Added %d fixed seeds from reachable networks.\n", row.added)).size(), 1u) << row.name;
            // Never a second time, though networks are still empty.
            SetMockTime(SCHEDULER_T0 + 200);
            Cycle();
            EXPECT_EQ(log.Matching("fixed seeds from reachable networks.").size(), 1u) << row.name;
            if (m_addrman->Size() > 0) {
                CNetAddr fixed_source;
                fixed_source.SetInternal("fixedseeds");
                const CAddress seed = Peer(row.only_ipv6 ? "2a01:1::1" : "11.1.0.1");
                EXPECT_EQ(AddrManTestAccess::Source(*m_addrman, seed), fixed_source) << row.name;
            }
        }
        LogCapture log;
        Fresh(125, {{"-fixedseeds", "0"}});
        // The message is expected before any cycle has run, as it is written while Fresh sets up
        // the scheduler state. The capture therefore has to exist before Fresh.
        EXPECT_EQ(LinesEndingWith(log, "Fixed seeds are disabled\n").size(), 1u);
        Cycle();
        EXPECT_EQ(m_addrman->Size(), 0u);
        // The manager goes first because it was built on the chain parameters, which are local to
        // this body; then the fixture's pointer is cleared so that it does not outlive them.
        m_connman.reset();
        m_params = nullptr;
    });
}

TEST_F(ConnmanScheduler, DnsSeedsQueriedAtOnceWhenNothingIsKnown)
{
    InChild(125, [&] {
        const SeededChainParams params{Params(), {}, {"seed-a.test", "seed-b.test", "seed-c.test", "seed-d.test"}};
        m_params = &params;
        Fresh(125);
        std::vector<CNetAddr> forty;
        for (int i = 0; i < 40; ++i) forty.push_back(LookupHost(strprintf("11.%d.0.1", 100 + i), false).value());
        // The names carry an x9 prefix, which asks a seed for nodes with given service bits: 9 is
        // 1 for NODE_NETWORK plus 8 for NODE_WITNESS. The four answers cover too many addresses, a
        // few, none and an IPv6 one.
        net_test::LookupScriptGuard script{{{"x9.seed-a.test", forty},
                                            {"x9.seed-b.test", {LookupHost("11.60.0.1", false).value(), LookupHost("11.61.0.1", false).value()}},
                                            {"x9.seed-c.test", {}},
                                            {"x9.seed-d.test", {LookupHost("2a01:5::1", false).value()}}}};
        LogCapture log;
        m_connman->ThreadDNSAddressSeed();
        EXPECT_EQ(script.Calls(), 4u);
        EXPECT_TRUE(log.Matching("Waiting").empty());
        EXPECT_EQ(log.Matching("Loading addresses from DNS seed").size(), 4u);
        // 32 of seed-a's 40, both of seed-b's and seed-d's one.
        EXPECT_EQ(LinesEndingWith(log, "35 addresses found from DNS seeds\n").size(), 1u);
        // A seed whose lookup gives nothing is not dropped: its plain name, without the prefix, is
        // queued for an address fetch.
        EXPECT_EQ(connman_test::FetchQueue(*m_connman), std::deque<std::string>{"seed-c.test"});
        // A DNS answer has no port, so the entry is looked up under the chain's default port and
        // not under the listener's.
        const auto info = AddrManTestAccess::Info(*m_addrman, CService{LookupHost("11.60.0.1", false).value(), Params().GetDefaultPort()});
        ASSERT_TRUE(info);
        EXPECT_EQ(info->nServices, FULL_SERVICES);
        const auto age = std::chrono::seconds{SCHEDULER_T0} - info->nTime.time_since_epoch();
        // Addresses from DNS get an age of at least three and less than seven days, so they do not
        // pass for freshly seen ones.
        EXPECT_GE(age, std::chrono::seconds{3 * 24 * 60 * 60});
        EXPECT_LT(age, std::chrono::seconds{7 * 24 * 60 * 60});
        CNetAddr source;
        ASSERT_TRUE(source.SetInternal("x9.seed-b.test"));
        EXPECT_EQ(info->addrSource, source);

        // With a name proxy nothing is resolved here: every seed becomes an address fetch.
        Fresh(125);
        ASSERT_TRUE(SetNameProxy(Proxy{CService{LookupHost("127.0.0.1", false).value(), 9}}));
        // The script is still installed from the first part, so its counter is cleared to count
        // just the calls made with the proxy set.
        net_test::TheScriptedLookup().ResetCalls();
        m_connman->ThreadDNSAddressSeed();
        EXPECT_EQ(script.Calls(), 0u);
        EXPECT_EQ(connman_test::FetchQueue(*m_connman).size(), 4u);
        m_connman.reset();
        m_params = nullptr;
    });
}

TEST_F(ConnmanScheduler, DnsSeedsWaitOrAreSkipped)
{
    struct Row {
        size_t known;
        int64_t wait;
    };
    InChild(125, [&] {
        const SeededChainParams params{Params(), {}, {"seed-a.test"}};
        m_params = &params;
        // The wait depends on how much is already known: 11 seconds with a single address, 300
        // seconds with a thousand.
        for (const Row& row : {Row{1, 11}, Row{1000, 300}}) {
            Fresh(125);
            for (int i = 0; m_addrman->Size() < row.known && i < 4000; ++i) {
                m_addrman->Add({Peer(strprintf("11.%d.%d.1", i / 200 + 1, i % 200))}, LookupHost(strprintf("15.%d.0.1", i % 250), false).value());
            }
            ASSERT_EQ(m_addrman->Size(), row.known);
            LogCapture log;
            // Interrupted up front: the thread logs its wait and ends instead of sleeping.
            connman_test::Interrupt(*m_connman);
            m_connman->ThreadDNSAddressSeed();
            EXPECT_EQ(LinesEndingWith(log, strprintf("Waiting %d seconds before querying DNS seeds.\n", row.wait)).size(), 1u) << row.known;
            EXPECT_TRUE(log.Matching("Loading addresses").empty());
        }

        // Seed nodes gave two full-relay peers: the DNS seeds are left alone.
        Fresh(125, {{"-seednode", "11.9.0.1"}});
        connman_test::NoSeedNodePoll(*m_connman);
        Know({Peer("11.20.0.1")});
        for (const char* ip : {"11.1.0.1", "11.2.0.1"}) {
            m_connman->OpenNetworkConnection(CAddress{}, false, CSemaphoreGrant{}, strprintf("%s:%d", ip, m_port).c_str(),
                                             ConnectionType::OUTBOUND_FULL_RELAY, false);
        }
        // Only peers past their handshake count as a sign that the seed nodes worked. No handshake
        // runs here, so the flag is set by hand.
        for (CNode* node : connman_test::Nodes(*m_connman)) node->m_successfully_connected = true;
        LogCapture log;
        m_connman->ThreadDNSAddressSeed();
        EXPECT_EQ(LinesEndingWith(log, "-seednode enabled. Trying the provided seeds for 30 seconds before defaulting to the dnsseeds.\n").size(), 1u);
        EXPECT_EQ(LinesEndingWith(log, "P2P peers available. Finished fetching data from seed nodes.\n").size(), 1u);
        EXPECT_EQ(LinesEndingWith(log, "Skipping DNS seeds. Enough peers have been found\n").size(), 1u);
        EXPECT_TRUE(log.Matching("Loading addresses").empty());
        m_connman.reset();
        m_params = nullptr;
    });
}

// Runs in the test process itself, outside the namespace child, since it only parses bytes and
// opens no connection.
TEST(ConvertSeedsTest, EveryChainsBlobReadsToItsEnd)
{
    SetMockTime(SCHEDULER_T0);
    std::vector<std::unique_ptr<const CChainParams>> chains;
    chains.push_back(CChainParams::Main());
    chains.push_back(CChainParams::TestNet());
    chains.push_back(CChainParams::TestNet4());
    chains.push_back(CChainParams::SigNet({}));
    chains.push_back(CChainParams::RegTest({}));
    for (const auto& chain : chains) {
        const std::vector<CAddress> seeds = ConvertSeeds(chain->FixedSeeds());
        for (const CAddress& seed : seeds) {
            EXPECT_EQ(seed.nServices, FULL_SERVICES);
            const auto age = std::chrono::seconds{SCHEDULER_T0} - seed.nTime.time_since_epoch();
            // 604800 seconds are one week: a fixed seed is dated between one and two weeks back,
            // whichever chain it comes from.
            EXPECT_GE(age, std::chrono::seconds{604800});
            EXPECT_LT(age, std::chrono::seconds{2 * 604800});
        }
    }
    // The main chain's blob has three entries; this number has to follow when they change.
    EXPECT_EQ(ConvertSeeds(chains[0]->FixedSeeds()).size(), 3u);

    std::vector<uint8_t> blob;
    AppendSeed(blob, 1, {11, 1, 0, 1}, 0x1234);
    // Id 4 with 32 bytes is a Tor v3 address. It shows that the length byte, and not a fixed entry
    // size, leads the reader from one entry to the next.
    AppendSeed(blob, 4, std::vector<uint8_t>(32, 7), 0);
    const auto seeds = ConvertSeeds(blob);
    ASSERT_EQ(seeds.size(), 2u);
    EXPECT_EQ(seeds[0].ToStringAddrPort(), "11.1.0.1:4660");
    EXPECT_TRUE(seeds[1].IsTor());
    // A truncated entry is an error, not a short list.
    blob.pop_back();
    // The lost byte is half of the second entry's port. The first entry is still complete, yet the
    // whole call has to throw.
    EXPECT_ANY_THROW(ConvertSeeds(blob));
    // Zero switches the mock clock off again, so later tests in this process see real time.
    SetMockTime(0);
}

} // namespace
