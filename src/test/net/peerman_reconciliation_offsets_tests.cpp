// Reconciliation registration and the outbound clock offsets with their warning.

#include <crypto/common.h>
#include <node/timeoffsets.h>
#include <node/txreconciliation.h>
#include <test/net/peerman_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace peerman_test;
using namespace std::chrono_literals;

namespace {

// Checks reconciliation registration and clock offsets at two levels: first on
// TxReconciliationTracker and TimeOffsets alone, with fixed expected values, then through a whole
// TestPeerNode that raw WirePeer sockets talk to. In the node tests a peer sends its messages and
// Await steps the node until the expected reply arrives, because the node handles nothing between
// steps. The node sets the process-wide mock clock, which the fixtures reset after each test.
// Results are read from the peer manager, the warnings list and the log.
TEST(TxReconciliationTracker, RegistrationStatesAndCombinedSalts)
{
    // Transcribed from the one-liner
    //   t = sha256(b"Tx Relay Salting"); sha256(t + t + pack("<QQ", min(a, b), max(a, b)))
    // read as two little-endian words.
    struct Pair {
        uint64_t a, b, k0, k1;
    };
    for (const Pair& p : {Pair{1, 2, 0x5a63d27439e052a4, 0xc8daf59f8d6921b9},
                          Pair{0x0123456789abcdef, 0xfedcba9876543210, 0x0f20583ed3b1cacc, 0xfae571f9fb65ed2a}}) {
        // The salts are sorted before hashing, so both argument orders must give the same words;
        // two peers that each put their own salt first still agree on the keys.
        for (const auto& [x, y] : {std::pair{p.a, p.b}, std::pair{p.b, p.a}}) {
            const uint256 salt = CombineSalts(x, y);
            EXPECT_EQ(ReadLE64(salt.begin()), p.k0);
            EXPECT_EQ(ReadLE64(salt.begin() + 8), p.k1);
        }
    }

    TxReconciliationTracker tracker{TXRECONCILIATION_VERSION};
    // Registering an id that was not pre-registered is refused, and this does not hinder the
    // pre-registration of the same id on the next line.
    EXPECT_EQ(tracker.RegisterPeer(1, true, 1, 7), ReconciliationRegistration::NOT_PRE_REGISTERED);
    const uint64_t in_salt = tracker.PreRegisterPeer(1);
    const uint64_t out_salt = tracker.PreRegisterPeer(2);
    EXPECT_FALSE(tracker.IsPeerRegistered(1));
    // Version 0 leaves the peer pre-registered; a higher version than ours settles on ours.
    EXPECT_EQ(tracker.RegisterPeer(1, true, 0, 7), ReconciliationRegistration::VERSION_VIOLATION);
    // The refusal above kept the pre-registered state and its salt, so the peer can still
    // register, and in_salt still goes into its keys below.
    EXPECT_EQ(tracker.RegisterPeer(1, true, 2, 7), ReconciliationRegistration::REGISTERED);
    EXPECT_EQ(tracker.RegisterPeer(1, true, 1, 7), ReconciliationRegistration::ALREADY_REGISTERED);
    EXPECT_EQ(tracker.RegisterPeer(2, false, 1, 9), ReconciliationRegistration::REGISTERED);
    const auto in = tracker.GetPeerSalt(1);
    const auto out = tracker.GetPeerSalt(2);
    ASSERT_TRUE(in && out);
    // The second argument of RegisterPeer says whether the peer is inbound, and the side that
    // opened the connection initiates: we wait for peer 1 and start with peer 2.
    EXPECT_FALSE(in->we_initiate);
    EXPECT_TRUE(out->we_initiate);
    const uint256 in_full = CombineSalts(7, in_salt);
    EXPECT_EQ(in->k0, ReadLE64(in_full.begin()));
    EXPECT_EQ(in->k1, ReadLE64(in_full.begin() + 8));
    EXPECT_EQ(out->k0, ReadLE64(CombineSalts(out_salt, 9).begin()));
    tracker.ForgetPeer(1);
    EXPECT_FALSE(tracker.IsPeerRegistered(1));
    EXPECT_TRUE(tracker.IsPeerRegistered(2));
}

TEST(TimeOffsets, MedianWindowAndWarning)
{
    node::Warnings warnings;
    TimeOffsets offsets{warnings};
    // Below five samples the median is reported as 0, although three of these four lie past -600
    // s. The fifth makes it real: of -700, -650, -620, 0, 5 the middle one is -620.
    for (const int64_t s : {-700, -650, -620, 0}) offsets.Add(std::chrono::seconds{s});
    EXPECT_EQ(offsets.Median(), 0s);
    EXPECT_FALSE(offsets.WarnIfOutOfSync());
    EXPECT_TRUE(warnings.GetMessages().empty());
    offsets.Add(5s);
    EXPECT_EQ(offsets.Median(), -620s);
    EXPECT_TRUE(offsets.WarnIfOutOfSync());
    ASSERT_EQ(warnings.GetMessages().size(), 1U);
    EXPECT_NE(warnings.GetMessages()[0].original.find("more than 10 minutes out of sync with the network"), std::string::npos);
    // The eight samples sort to -700, -650, -620, 0, 0, 0, 0, 5, and index 4 holds 0. The message
    // is looked for only after WarnIfOutOfSync has seen the median back in range.
    for (int i = 0; i < 3; ++i) offsets.Add(0s);
    EXPECT_EQ(offsets.Median(), 0s);
    EXPECT_FALSE(offsets.WarnIfOutOfSync());
    EXPECT_TRUE(warnings.GetMessages().empty());

    // Six samples: the fourth smallest.
    TimeOffsets six{warnings};
    // Index 6 / 2 = 3 of the sorted samples is taken, so an even count gives the upper of the
    // middle two, 40, and not their mean of 35.
    for (const int64_t s : {60, 10, 50, 20, 40, 30}) six.Add(std::chrono::seconds{s});
    EXPECT_EQ(six.Median(), 40s);

    // The 51st sample pushes out the first: without it the median moves from 0 to 100.
    TimeOffsets window{warnings};
    window.Add(-5000s);
    for (int i = 0; i < 25; ++i) window.Add(0s);
    for (int i = 0; i < 24; ++i) window.Add(100s);
    // Sorted, the 50 samples are -5000, 25 zeros and 24 hundreds, so index 25 holds the last zero.
    // One more leaves 25 zeros and 25 hundreds, with the first hundred at index 25; had -5000
    // stayed, a zero would still be there.
    EXPECT_EQ(window.Median(), 0s);
    window.Add(100s);
    EXPECT_EQ(window.Median(), 100s);

    // The limit itself is still in sync: exactly 600 s either way gives no warning, 601 s does.
    // Five equal samples make the median s.
    for (const int64_t s : {600, -600, 601, -601}) {
        TimeOffsets edge{warnings};
        for (int i = 0; i < 5; ++i) edge.Add(std::chrono::seconds{s});
        EXPECT_EQ(edge.WarnIfOutOfSync(), s > 600 || s < -600) << s;
    }
    // Without samples the answer is false, although the last round above returned true with the
    // same warnings object: it depends on the object's own samples.
    EXPECT_FALSE(TimeOffsets{warnings}.WarnIfOutOfSync());
}

class PeerOffsetsTest : public ::testing::Test
{
protected:
    void TearDown() override { SetMockTime(0); }
};

TEST_F(PeerOffsetsTest, OutboundPeersWarnAndInboundPeersNever)
{
    TestPeerNode node{"127.0.0.1", 800, {}, V1_SERVICES};
    // Inbound peers with clocks far off, one of them negative.
    std::vector<std::unique_ptr<WirePeer>> inbound;
    // Six peers, since five offsets are enough for a median: if inbound peers counted, the five
    // that are an hour ahead would raise the warning.
    for (int i = 0; i < 6; ++i) {
        inbound.push_back(std::make_unique<WirePeer>(strprintf("127.0.0.%d", 10 + i), node));
        VersionFields fields;
        fields.time = i == 0 ? -5 : ChainNow() + 3600;
        inbound.back()->Send("version", fields.Payload());
        ASSERT_TRUE(Await(node, *inbound.back(), "verack"));
    }
    // A negative time counts as 0, so the offset is 0 - ChainNow(); taken as sent, it would be
    // five seconds lower.
    EXPECT_EQ(node.m_peerman->TestPeerView(node.NodeOf(*inbound[0])->GetId())->clock_offset, std::chrono::seconds{-ChainNow()});
    EXPECT_TRUE(node.m_warnings.GetMessages().empty());

    // Five outbound peers 700 s ahead raise it.
    std::vector<net_test::TestListener> listeners;
    std::vector<std::unique_ptr<WirePeer>> outbound;
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(node.m_warnings.GetMessages().empty());
        listeners.push_back(net_test::TestListener::Tcp(strprintf("127.0.0.%d", 30 + i)));
        node.Connect(strprintf("127.0.0.%d", 30 + i), listeners.back().Port(), ConnectionType::OUTBOUND_FULL_RELAY);
        outbound.push_back(std::make_unique<WirePeer>(listeners.back().AcceptOne()));
        // The side that opens the connection speaks first, so the peer waits for the node's
        // version before it sends its own.
        ASSERT_TRUE(Await(node, *outbound.back(), "version"));
        VersionFields fields;
        fields.time = ChainNow() + 700;
        outbound.back()->Send("version", fields.Payload());
        ASSERT_TRUE(Await(node, *outbound.back(), "verack"));
        // The inbound peers never count; the median shows from the fifth outbound offset on.
        EXPECT_EQ(node.m_peerman->GetInfo().m_median_outbound_offset, i < 4 ? 0s : 700s);
    }
    EXPECT_EQ(node.m_warnings.GetMessages().size(), 1U);
}

class ReconciliationPeerTest : public ::testing::Test
{
protected:
    void TearDown() override { SetMockTime(0); }
    static PeerManager::Options Reconciling()
    {
        PeerManager::Options opts;
        opts.tx_reconciliation = true;
        return opts;
    }
    // The 12-byte payload of sendtxrcncl: the version in 4 bytes, then the salt in 8, both
    // little-endian.
    static std::string Announcement(uint32_t version, uint64_t salt)
    {
        DataStream s;
        s << version << salt;
        return s.str();
    }
};

TEST_F(ReconciliationPeerTest, AnnouncementsBeforeVerack)
{
    LogLines log;
    TestPeerNode node{"127.0.0.1", 810, Reconciling(), V1_SERVICES};
    struct Row {
        std::vector<uint32_t> versions; // the peer's announcements, in order
        bool wtxidrelay;
        bool disconnected;
        std::string line; // %d is the peer id
    };
    // Version 0 is a violation; version 2 registers; a second announcement is a violation; without
    // wtxidrelay the state is dropped at the peer's verack and the connection stays.
    const Row rows[]{
        {{0}, true, true, "txreconciliation protocol violation from peer=%d; disconnecting"},
        {{2}, true, false, "Register peer=%d (inbound=1)"},
        {{1, 1}, true, true, "txreconciliation protocol violation from peer=%d (sendtxrcncl received from already registered peer); disconnecting"},
        {{1}, false, false, "Forget txreconciliation state of peer=%d"},
    };
    int source{10};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        WirePeer peer{strprintf("127.0.0.%d", source++), node};
        peer.Send("version", VersionFields{}.Payload());
        if (row.wtxidrelay) peer.Send("wtxidrelay");
        for (const uint32_t v : row.versions) peer.Send("sendtxrcncl", Announcement(v, 42));
        ASSERT_TRUE(Await(node, peer, "verack"));
        // Our own announcement went out before our verack: version 1 and a salt.
        ASSERT_TRUE(peer.Reader().Find("sendtxrcncl"));
        // The length is given because the bytes hold zeros: without it the string would end after
        // the first byte.
        EXPECT_EQ(peer.Reader().Find("sendtxrcncl")->payload.substr(0, 4), std::string("\x01\x00\x00\x00", 4));
        CNode* in = node.NodeOf(peer);
        ASSERT_NE(in, nullptr);
        // The id is copied now, since the CNode may be deleted once the peer is disconnected.
        const NodeId id = in->GetId();
        if (row.disconnected) {
            ASSERT_TRUE(StepUntil({&node}, [&] { return peer.Poll(); }, STEPS));
        } else {
            peer.Send("verack");
            // The ping shows that the verack was handled, which is when the row without wtxidrelay
            // gets its log line.
            ASSERT_TRUE(Await(node, peer, "ping"));
        }
        EXPECT_EQ(log.Count(strprintf(row.line, id)), 1U);
    }
}

} // namespace
