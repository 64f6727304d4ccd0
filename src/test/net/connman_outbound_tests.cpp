// Opening outbound connections and the added-node list, against loopback listeners. Names
// go through the scripted lookup.
#include <net.h>
#include <netbase.h>
#include <test/net/connman_test_util.h>
#include <test/net/scripted_lookup.h>
#include <test/net/scripted_proxies.h>
#include <test/util/log_capture.h>
#include <tinyformat.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using connman_test::ConnmanFixture;
using net_test::DebugCategories;
using net_test::LinesEndingWith;
using net_test::LookupScriptGuard;
using net_test::TestListener;

// Calls the outbound side of the manager one step at a time: opening by name or by address, the
// added-node list, address fetches, queued reconnections, and single passes of the added-node and
// connect loops. Open starts a connection without a slot, and NodeNames returns the peers in list
// order, which shows what was opened and when. Cases that check slots create them with MakeSlots,
// again after a Reset, and read the semaphore to see whether a slot is held or has come back.
CNetAddr OutboundIP(const std::string& text)
{
    // The lookup runs with name resolution off, so no query leaves the test. When it gives
    // nothing, the result is whatever SetSpecial stored in addr, and text that neither can read
    // fails the expectation.
    CNetAddr addr;
    EXPECT_TRUE(addr.SetSpecial(text) || LookupHost(text, false).has_value());
    return LookupHost(text, false).value_or(addr);
}

class ConnmanOutbound : public ConnmanFixture
{
public:
    // New peers go to the end of the list, so a reopened peer moves behind those that stayed.
    // Several cases depend on this order.
    std::vector<std::string> NodeNames()
    {
        std::vector<std::string> names;
        for (const CNode* node : connman_test::Nodes(*m_connman)) names.push_back(node->m_addr_name);
        return names;
    }
    // Passes an empty address and an empty grant, so the text alone picks the target and no
    // semaphore changes. Tests can therefore open more peers than the slots would allow.
    void Open(const std::string& dest, ConnectionType type = ConnectionType::MANUAL)
    {
        m_connman->OpenNetworkConnection(CAddress{}, false, CSemaphoreGrant{}, dest.c_str(), type, false);
    }
    // Lives as long as the fixture, because the lines with the "[net]" prefix that some cases look
    // for belong to this debug category.
    DebugCategories m_debug{"net"};
};

TEST_F(ConnmanOutbound, AddNodeDuplicatesAndRemoval)
{
    const std::string port = std::to_string(Params().GetDefaultPort());
    struct Row {
        std::string listed, added;
        bool accepted;
    };
    const std::vector<Row> rows{
        {"11.1.0.1", "11.1.0.1", false},
        {"11.1.0.1", "11.1.0.1:" + port, false},
        {"11.1.0.1:" + port, "11.1.0.1", false},
        {"11.1.0.1", "11.1.0.1:1", true},
        {"[2a01:1::1]", "[2a01:1::1]:" + port, false},
        {"peer.example", "peer.example:" + port, true},
        {"peer.example", "Peer.example", true},
        // I2P names default to port 0, whatever the chain's port is.
        {"ukeu3k5oycgaauneqgtnvselmt4yemvoilkln7jpvamvfx7dnkdq.b32.i2p",
         "ukeu3k5oycgaauneqgtnvselmt4yemvoilkln7jpvamvfx7dnkdq.b32.i2p:0", false},
    };
    for (const Row& row : rows) {
        Reset();
        ASSERT_TRUE(m_connman->AddNode({row.listed, false}));
        // The second entry also has the other transport flag, and the numeric duplicates are still
        // refused. The flag does not make an entry distinct.
        EXPECT_EQ(m_connman->AddNode({row.added, true}), row.accepted) << row.listed << " / " << row.added;
    }

    Reset();
    ASSERT_TRUE(m_connman->AddNode({"peer.example", false}));
    ASSERT_TRUE(m_connman->AddNode({"11.1.0.1", false}));
    EXPECT_FALSE(m_connman->RemoveAddedNode("Peer.example"));
    EXPECT_FALSE(m_connman->RemoveAddedNode("11.1.0.1:" + port));
    EXPECT_TRUE(m_connman->RemoveAddedNode("peer.example"));
    EXPECT_FALSE(m_connman->RemoveAddedNode("peer.example"));
    const auto added = m_connman->GetAddedNodeInfo(/*include_connected=*/true);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].m_node_params.m_node_text, "11.1.0.1");
}

TEST_F(ConnmanOutbound, AddedNodesContainStopsAtTwentyFourEntries)
{
    const CAddress plain{CService{OutboundIP("11.1.0.1"), 8343}, NODE_NONE};
    const CAddress with_port{CService{OutboundIP("11.2.0.1"), 8343}, NODE_NONE};
    // One entry is listed without a port and one with it. An address on port 8343 has to be found
    // through both forms.
    ASSERT_TRUE(m_connman->AddNode({"11.1.0.1", false}));
    ASSERT_TRUE(m_connman->AddNode({"11.2.0.1:8343", false}));
    EXPECT_TRUE(m_connman->AddedNodesContain(plain));
    EXPECT_TRUE(m_connman->AddedNodesContain(with_port));
    EXPECT_FALSE(m_connman->AddedNodesContain(CAddress{CService{OutboundIP("11.3.0.1"), 8343}, NODE_NONE}));
    for (int i = 2; i < 23; ++i) ASSERT_TRUE(m_connman->AddNode({strprintf("12.%d.0.1", i), false}));
    ASSERT_EQ(m_connman->GetAddedNodeInfo(/*include_connected=*/true).size(), 23u);
    EXPECT_TRUE(m_connman->AddedNodesContain(plain));
    ASSERT_TRUE(m_connman->AddNode({"12.99.0.1", false}));
    // With the 24th entry the answer is false even for listed addresses. A caller can therefore
    // read true as listed, but not false as absent.
    EXPECT_FALSE(m_connman->AddedNodesContain(plain));
    EXPECT_FALSE(m_connman->AddedNodesContain(with_port));
}

TEST_F(ConnmanOutbound, DestinationsAndTheirAnswers)
{
    LogCapture log;
    const uint16_t port = Listen();
    const std::string direct = strprintf("127.0.0.1:%d", port);
    Open(direct);
    ASSERT_EQ(NodeNames(), std::vector<std::string>{direct});
    const CNode* first = connman_test::Nodes(*m_connman)[0];
    EXPECT_EQ(first->m_conn_type, ConnectionType::MANUAL);
    EXPECT_EQ(first->m_addr.ToStringAddrPort(), direct);
    EXPECT_EQ(m_msgproc->Initialized(), std::vector<NodeId>{first->GetId()});
    Open(direct); // the name is taken: nothing happens
    EXPECT_EQ(NodeCount(), 1u);

    // Of several answers only 127.0.0.3 listens; whatever the order, it wins.
    const TestListener only{TestListener::Tcp("127.0.0.3")};
    LookupScriptGuard script{{{"multi.test", {OutboundIP("127.0.0.2"), OutboundIP("127.0.0.3"), OutboundIP("127.0.0.4")}},
                              {"again.test", {OutboundIP("127.0.0.2"), OutboundIP("127.0.0.3")}}}};
    const std::string multi = strprintf("multi.test:%d", only.Port());
    Open(multi);
    ASSERT_EQ(NodeCount(), 2u);
    // The peer keeps both sides: m_addr is the answer that worked, and m_addr_name is the text
    // that was asked for. Later duplicate checks can use either.
    EXPECT_EQ(connman_test::Nodes(*m_connman)[1]->m_addr.ToStringAddrPort(), strprintf("127.0.0.3:%d", only.Port()));
    EXPECT_EQ(connman_test::Nodes(*m_connman)[1]->m_addr_name, multi);

    // A second name with the connected answer among its answers ends at once.
    Open(strprintf("again.test:%d", only.Port()));
    EXPECT_EQ(NodeCount(), 2u);
    EXPECT_EQ(LinesEndingWith(log, strprintf("Not opening a connection to again.test:%d, already connected to 127.0.0.3:%d\n",
                                             only.Port(), only.Port()))
                  .size(),
              1u);

    // By address: an address a peer already uses is not opened twice.
    const CAddress taken{CService{OutboundIP("127.0.0.3"), only.Port()}, NODE_NONE};
    // Without a destination text the check goes by address and port. It finds the peer that was
    // opened as multi.test, although no name is involved here.
    EXPECT_EQ(ConnmanHooks::ConnectNode(*m_connman, taken, nullptr, false, ConnectionType::OUTBOUND_FULL_RELAY), nullptr);
    EXPECT_EQ(LinesEndingWith(log, "Failed to open new connection, already connected\n").size(), 1u);
}

TEST_F(ConnmanOutbound, UnresolvedNameNeedsANameProxy)
{
    // An empty list of answers stands for a name that does not resolve. No name proxy is set
    // either, so the attempt ends after a single lookup.
    LookupScriptGuard script{{{"nowhere.test", {}}}};
    Open("nowhere.test:1234");
    EXPECT_EQ(NodeCount(), 0u);
    EXPECT_EQ(script.Calls(), 1u);
}

TEST_F(ConnmanOutbound, WhitelistAppliesToManualConnectionsOnly)
{
    CConnman::Options options = MakeOptions(125);
    NetWhitelistPermissions entry;
    // A subnet built from one address covers just that address, so the entry matches the target
    // and no other loopback address.
    entry.m_subnet = CSubNet{OutboundIP("127.0.0.1")};
    entry.m_flags = NetPermissionFlags::NoBan | NetPermissionFlags::Download;
    options.whitelist_outbound = {entry};
    m_connman->ApplyOptions(options);
    const uint16_t port = Listen();
    const CAddress target{CService{OutboundIP("127.0.0.1"), port}, NODE_NONE};
    struct Row {
        ConnectionType type;
        NetPermissionFlags expected;
    };
    for (const Row& row : {Row{ConnectionType::MANUAL, NetPermissionFlags::NoBan | NetPermissionFlags::Download},
                           Row{ConnectionType::OUTBOUND_FULL_RELAY, NetPermissionFlags::None},
                           Row{ConnectionType::FEELER, NetPermissionFlags::None}}) {
        // The returned node is not in the manager's list. That is why the same target can be
        // opened three times in a row without being turned down as already connected.
        CNode* node = ConnmanHooks::ConnectNode(*m_connman, target, nullptr, false, row.type);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->m_permission_flags, row.expected) << ConnectionTypeAsString(row.type);
        delete node;
    }
}

TEST_F(ConnmanOutbound, AddConnectionLimitsAndSlots)
{
    Apply(1); // one full-relay slot, no block-relay-only slot
    // Two slots against a target of one full-relay peer: this lets a row fail on its type's limit
    // while a slot is still free, and a later one fail on the slots alone.
    MakeSlots(2, 8);
    const uint16_t port = Listen();
    const std::string dest = strprintf("127.0.0.1:%d", port);
    // A second address is needed because a destination already in use would not be opened again.
    const TestListener second{TestListener::Tcp("127.0.0.2")};
    const std::string dest2 = strprintf("127.0.0.2:%d", second.Port());
    struct Row {
        ConnectionType type;
        std::string dest;
        bool accepted;
        size_t nodes_after;
    };
    // The rows build on each other, without a reset. Inbound and manual are refused as types, and
    // block relay has a target of zero. The first full-relay peer takes one slot and reaches its
    // target, so the next is refused. The feeler takes the second slot, and the address fetch
    // finds none.
    const std::vector<Row> rows{
        {ConnectionType::INBOUND, dest, false, 0},
        {ConnectionType::MANUAL, dest, false, 0},
        {ConnectionType::BLOCK_RELAY, dest, false, 0},
        {ConnectionType::OUTBOUND_FULL_RELAY, dest, true, 1},
        {ConnectionType::OUTBOUND_FULL_RELAY, dest2, false, 1},
        {ConnectionType::FEELER, dest2, true, 2},
        {ConnectionType::ADDR_FETCH, dest2, false, 2}, // both slots held
    };
    for (const Row& row : rows) {
        EXPECT_EQ(m_connman->AddConnection(row.dest, row.type, false), row.accepted) << ConnectionTypeAsString(row.type);
        EXPECT_EQ(NodeCount(), row.nodes_after) << ConnectionTypeAsString(row.type);
    }
    EXPECT_EQ(connman_test::SemaphoreCount(*connman_test::OutboundSlots(*m_connman)), 0);

    // Slot taken but no connection made: it comes back.
    Reset();
    MakeSlots(1, 8);
    LookupScriptGuard script{{{"nowhere.test", {}}}};
    // The result is true although no peer appears: it says that the type and the slot were in
    // order, not that the connection was made.
    EXPECT_TRUE(m_connman->AddConnection("nowhere.test:1", ConnectionType::FEELER, false));
    EXPECT_EQ(connman_test::SemaphoreCount(*connman_test::OutboundSlots(*m_connman)), 1);
}

TEST_F(ConnmanOutbound, ReconnectionsOpenOldestFirst)
{
    connman_test::PerformReconnections(*m_connman); // nothing queued
    EXPECT_EQ(NodeCount(), 0u);
    const TestListener a{TestListener::Tcp("127.0.0.2")};
    const TestListener b{TestListener::Tcp("127.0.0.3")};
    const std::string first = strprintf("127.0.0.3:%d", b.Port());
    const std::string second = strprintf("127.0.0.2:%d", a.Port());
    // The higher address is queued first, so the expected order can only come from the queue and
    // not from sorting.
    connman_test::QueueReconnection(*m_connman, first, ConnectionType::OUTBOUND_FULL_RELAY);
    connman_test::QueueReconnection(*m_connman, second, ConnectionType::BLOCK_RELAY);
    // One call works through the whole queue, and each entry keeps its connection type.
    connman_test::PerformReconnections(*m_connman);
    EXPECT_EQ(NodeNames(), (std::vector<std::string>{first, second}));
    EXPECT_EQ(connman_test::PendingReconnections(*m_connman), 0u);
    EXPECT_EQ(connman_test::Nodes(*m_connman)[1]->m_conn_type, ConnectionType::BLOCK_RELAY);
}

TEST_F(ConnmanOutbound, AddedNodePassesHoldEightManualSlots)
{
    MakeSlots(11, 8);
    // Without this the pass would pause between attempts, and nine of them would slow the test.
    connman_test::SetAddedNodeAttemptPause(*m_connman, std::chrono::milliseconds{0});
    std::vector<TestListener> listeners;
    std::vector<std::string> texts;
    for (int i = 0; i < 9; ++i) {
        listeners.push_back(TestListener::Tcp(strprintf("127.0.1.%d", i + 1)));
        texts.push_back(strprintf("127.0.1.%d:%d", i + 1, listeners.back().Port()));
        ASSERT_TRUE(m_connman->AddNode({texts.back(), false}));
    }
    // One pass starts by taking a manual slot for the first entry it opens. For that reason each
    // later call here comes after a slot was freed or after new slots were made.
    const auto pass = [&] {
        CSemaphoreGrant grant{*connman_test::ManualSlotsOwner(*m_connman)};
        return connman_test::AddedConnectionsPass(*m_connman, grant);
    };
    // The longer pause follows a pass that had something to open. Eight of the nine entries get a
    // slot, and the ninth is left when none remains.
    EXPECT_EQ(pass(), std::chrono::milliseconds{60000});
    EXPECT_EQ(NodeNames(), std::vector<std::string>(texts.begin(), texts.begin() + 8));
    EXPECT_EQ(connman_test::SemaphoreCount(*connman_test::ManualSlotsOwner(*m_connman)), 0);

    // With false the list leaves out connected entries, so just the ninth is returned.
    const auto unconnected = m_connman->GetAddedNodeInfo(false);
    ASSERT_EQ(unconnected.size(), 1u);
    EXPECT_EQ(unconnected[0].m_node_params.m_node_text, texts[8]);
    EXPECT_FALSE(unconnected[0].m_connected);
    const auto all = m_connman->GetAddedNodeInfo(true);
    ASSERT_EQ(all.size(), 9u);
    EXPECT_TRUE(all[0].m_connected);
    EXPECT_FALSE(all[0].m_inbound);
    EXPECT_EQ(all[0].m_resolved.ToStringAddrPort(), texts[0]);
    EXPECT_FALSE(all[8].m_connected);
    // An entry without a connection has no resolved address, so callers must look at m_connected
    // before they use it.
    EXPECT_FALSE(all[8].m_resolved.IsValid());

    // A lost peer gives its slot back; the walk in list order reopens it, the ninth waits.
    connman_test::Nodes(*m_connman)[0]->m_disconnect_requested = true;
    // Marking a peer is not enough. Its slot becomes free only when this call removes it from the
    // list.
    connman_test::DisconnectNodes(*m_connman);
    EXPECT_EQ(pass(), std::chrono::milliseconds{60000});
    EXPECT_EQ(NodeCount(), 8u);
    // The first entry is again the earliest unconnected one, so it wins the free slot over the
    // ninth. It now stands last because it was reopened.
    EXPECT_EQ(NodeNames().back(), texts[0]);
    ASSERT_EQ(m_connman->GetAddedNodeInfo(false).size(), 1u);
    EXPECT_EQ(m_connman->GetAddedNodeInfo(false)[0].m_node_params.m_node_text, texts[8]);
    // Once the list no longer names a lost peer, its slot serves the ninth entry.
    const std::string lost = connman_test::Nodes(*m_connman)[1]->m_addr_name;
    ASSERT_TRUE(m_connman->RemoveAddedNode(lost));
    connman_test::Nodes(*m_connman)[1]->m_disconnect_requested = true;
    connman_test::DisconnectNodes(*m_connman);
    // The list now stands as entries two to eight followed by one, so index 1 was the third entry.
    // With its text removed, the ninth is the only unconnected entry left.
    pass();
    EXPECT_EQ(NodeNames().back(), texts[8]);

    // Everything connected: the short pause.
    Reset();
    MakeSlots(11, 8);
    // The reset emptied the added-node list, so the pass finds nothing to open. That gives the
    // same short pause as a list with every entry connected.
    EXPECT_EQ(pass(), std::chrono::milliseconds{2000});
}

TEST_F(ConnmanOutbound, BlockRelayOnlyPeersInListOrder)
{
    MakeSlots(11, 8);
    const TestListener a{TestListener::Tcp("127.0.0.2")};
    const TestListener b{TestListener::Tcp("127.0.0.3")};
    const TestListener c{TestListener::Tcp("127.0.0.4")};
    // The opening order differs from the address order, and a full-relay peer stands between the
    // two block-relay ones. The result must skip it and keep the order of opening.
    Open(strprintf("127.0.0.4:%d", c.Port()), ConnectionType::BLOCK_RELAY);
    Open(strprintf("127.0.0.2:%d", a.Port()), ConnectionType::OUTBOUND_FULL_RELAY);
    Open(strprintf("127.0.0.3:%d", b.Port()), ConnectionType::BLOCK_RELAY);
    const auto anchors = m_connman->GetCurrentBlockRelayOnlyConns();
    ASSERT_EQ(anchors.size(), 2u);
    EXPECT_EQ(anchors[0].ToStringAddrPort(), strprintf("127.0.0.4:%d", c.Port()));
    EXPECT_EQ(anchors[1].ToStringAddrPort(), strprintf("127.0.0.3:%d", b.Port()));
}

TEST_F(ConnmanOutbound, OutboundSteeringSwitches)
{
    LogCapture log;
    EXPECT_FALSE(m_connman->GetTryNewOutboundPeer());
    m_connman->SetTryNewOutboundPeer(true);
    EXPECT_TRUE(m_connman->GetTryNewOutboundPeer());
    EXPECT_EQ(LinesEndingWith(log, "[net] setting try another outbound peer=true\n").size(), 1u);
    m_connman->StartExtraBlockRelayPeers();
    EXPECT_EQ(LinesEndingWith(log, "[net] enabling extra block-relay-only peers\n").size(), 1u);

    // Extra counts see only settled peers beyond the target.
    Apply(1);
    MakeSlots(11, 8);
    const TestListener a{TestListener::Tcp("127.0.0.2")};
    const TestListener b{TestListener::Tcp("127.0.0.3")};
    Open(strprintf("127.0.0.2:%d", a.Port()), ConnectionType::OUTBOUND_FULL_RELAY);
    Open(strprintf("127.0.0.3:%d", b.Port()), ConnectionType::OUTBOUND_FULL_RELAY);
    // Two peers against a target of one, yet the count is zero, because neither has finished its
    // handshake.
    EXPECT_EQ(m_connman->GetExtraFullOutboundCount(), 0);
    for (CNode* node : connman_test::Nodes(*m_connman)) node->m_successfully_connected = true;
    // Two settled peers less the target of one give 1. After the mark below, one peer is left to
    // count and the result is 0 again, even before the marked peer is removed.
    EXPECT_EQ(m_connman->GetExtraFullOutboundCount(), 1);
    connman_test::Nodes(*m_connman)[0]->m_disconnect_requested = true;
    EXPECT_EQ(m_connman->GetExtraFullOutboundCount(), 0);
    EXPECT_EQ(m_connman->GetExtraBlockRelayCount(), 0);
}

TEST_F(ConnmanOutbound, ConnectModeKeepsOneConnectionPerDestination)
{
    MakeSlots(11, 8);
    const TestListener a{TestListener::Tcp("127.0.0.2")};
    const TestListener b{TestListener::Tcp("127.0.0.3")};
    const std::vector<std::string> dests{strprintf("127.0.0.2:%d", a.Port()), strprintf("127.0.0.3:%d", b.Port())};
    // Queued so that the end of the case can show that connect passes leave this queue alone.
    m_connman->QueueAddrFetch(dests[0]);
    ASSERT_TRUE(connman_test::ConnectPass(*m_connman, dests, 0));
    EXPECT_EQ(NodeNames(), dests);
    for (const CNode* node : connman_test::Nodes(*m_connman)) {
        EXPECT_EQ(node->m_conn_type, ConnectionType::MANUAL);
        // Connections to fixed destinations take no outbound slot, so all 11 are still free below.
        EXPECT_FALSE(node->m_outbound_grant);
    }
    EXPECT_EQ(connman_test::SemaphoreCount(*connman_test::OutboundSlots(*m_connman)), 11);
    ASSERT_TRUE(connman_test::ConnectPass(*m_connman, dests, 1));
    EXPECT_EQ(NodeCount(), 2u);
    // A lost destination is opened again by the next pass.
    connman_test::Nodes(*m_connman)[0]->m_disconnect_requested = true;
    connman_test::DisconnectNodes(*m_connman);
    ASSERT_TRUE(connman_test::ConnectPass(*m_connman, dests, 2));
    // The second destination stayed connected and moved to the front, and the reopened first one
    // follows it.
    EXPECT_EQ(NodeNames(), (std::vector<std::string>{dests[1], dests[0]}));
    // Address fetches wait for the automatic scheduler.
    EXPECT_EQ(connman_test::FetchQueue(*m_connman).size(), 1u);
    // After an interrupt the pass returns false, which tells its caller to stop the loop.
    connman_test::Interrupt(*m_connman);
    EXPECT_FALSE(connman_test::ConnectPass(*m_connman, dests, 3));
}

TEST_F(ConnmanOutbound, AddressFetchTakesASlotOrIsDropped)
{
    const TestListener a{TestListener::Tcp("127.0.0.2")};
    const std::string first = strprintf("127.0.0.2:%d", a.Port());
    // Needs a valid port next to the listener's, on which nothing is expected to answer: 40000
    // gives 39999. Port 1 would give 0, so it uses 2.
    const std::string second = strprintf("127.0.0.2:%d", a.Port() == 1 ? 2 : a.Port() - 1);
    MakeSlots(0, 8);
    m_connman->QueueAddrFetch(first);
    m_connman->QueueAddrFetch(second);
    m_connman->ProcessAddrFetch();
    EXPECT_EQ(NodeCount(), 0u);
    // The entry leaves the queue before a slot is sought. With no slot free, the first one is lost
    // and not put back, and only the second remains.
    EXPECT_EQ(connman_test::FetchQueue(*m_connman), std::deque<std::string>{second});

    MakeSlots(1, 8);
    // The queue now holds the second entry and then the first, so the next call meets the silent
    // port before the listener.
    m_connman->QueueAddrFetch(first);
    m_connman->ProcessAddrFetch(); // the second, which nothing answers: the slot comes back
    EXPECT_EQ(NodeCount(), 0u);
    EXPECT_EQ(connman_test::SemaphoreCount(*connman_test::OutboundSlots(*m_connman)), 1);
    m_connman->ProcessAddrFetch();
    ASSERT_EQ(NodeNames(), std::vector<std::string>{first});
    EXPECT_EQ(connman_test::Nodes(*m_connman)[0]->m_conn_type, ConnectionType::ADDR_FETCH);
    // The open peer keeps the slot. The failed fetch before it gave its slot back, otherwise this
    // connection could not have been made.
    EXPECT_EQ(connman_test::SemaphoreCount(*connman_test::OutboundSlots(*m_connman)), 0);
    m_connman->ProcessAddrFetch(); // an empty queue
    EXPECT_EQ(NodeCount(), 1u);
}

} // namespace
