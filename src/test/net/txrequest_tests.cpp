/*
 * Checks the tracker in two ways: long random call sequences run side by side on it and on the
 * model, and short scripted cases pin single rules. Times are plain durations passed in by the
 * tests, so no real clock is read. An announcement becomes ready or expires only in a
 * GetRequestable call, for whichever peer, which is why several tests make that call and drop its
 * result before RequestedTx or StateOf. StateOf and Keys turn the tracker's output into values
 * that are easy to compare.
 */
#include <crypto/siphash.h>
#include <test/net/txrequest_model.h>
#include <txrequest.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <tuple>

using namespace std::chrono_literals;

namespace txrequest_tests {

using namespace txrequest_model;

/** A seeded source of test decisions. */
struct SeqRng {
    std::mt19937_64 gen;
    explicit SeqRng(uint64_t seed) : gen{seed} {}
    // Draws from 0 to n - 1, so n must not be 0, where n - 1 would wrap. The engine's output is
    // fixed by the standard but the distribution's is not, so a seed is sure to replay the same
    // sequence only with the same library.
    uint64_t RandomRange(uint64_t n) { return std::uniform_int_distribution<uint64_t>{0, n - 1}(gen); }
    bool RandomBool() { return RandomRange(2) == 1; }
};

uint256 Hash(uint8_t n)
{
    uint256 h;
    h.begin()[0] = n;
    h.begin()[31] = 0x5a;
    return h;
}

// Leaves out the id type and sorts, so that two expiry lists match when they name the same peers
// and hashes in whatever order.
std::vector<std::pair<NodeId, uint256>> Keys(const std::vector<std::pair<NodeId, GenTxid>>& v)
{
    std::vector<std::pair<NodeId, uint256>> out;
    for (const auto& [peer, gtxid] : v) out.emplace_back(peer, gtxid.GetHash());
    std::sort(out.begin(), out.end());
    return out;
}

int StateOf(const TxRequestTracker& t, NodeId peer, const uint256& hash)
{
    for (const auto& a : t.TestAnnouncements()) {
        if (a.peer == peer && a.txhash == hash) return a.state;
    }
    // Below every state value, so an untracked pair cannot pass for DELAYED, which is 0.
    return -1;
}

// Seeded random operation sequences against the model: hashes and peers from small sets so
// that announcements meet, a clock that mostly moves forward and sometimes back.
TEST(TxRequestTest, MatchesModelOverRandomSequences)
{
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        SeqRng rng{seed};
        TxRequestTracker tracker{/*deterministic=*/true};
        TrackerModel model;
        std::vector<uint256> hashes;
        // The eight first bytes are distinct and do not wrap: seed 1 gives 1, 32 and so on to 218,
        // seed 12 ends at 229.
        for (uint8_t i = 0; i < 8; ++i) hashes.push_back(Hash(static_cast<uint8_t>(i * 31 + seed)));
        std::chrono::microseconds now{1'000'000'000};
        for (int op = 0; op < 1500; ++op) {
            const NodeId peer{static_cast<NodeId>(rng.RandomRange(6))};
            const uint256& hash = hashes[rng.RandomRange(hashes.size())];
            switch (rng.RandomRange(10)) {
            case 0:
            case 1:
            case 2: {
                const GenTxid gtxid{rng.RandomBool() ? GenTxid::Wtxid(hash) : GenTxid::Txid(hash)};
                const bool preferred{rng.RandomBool()};
                // From 3 s before now to 5 s after, so some announcements are due at once and
                // others wait.
                const auto reqtime{now + std::chrono::seconds{static_cast<int64_t>(rng.RandomRange(9)) - 3}};
                tracker.ReceivedInv(peer, gtxid, preferred, reqtime);
                model.ReceivedInv(peer, gtxid, preferred, reqtime);
                break;
            }
            case 3:
            case 4: {
                // Mostly what the peer may be asked for now, sometimes anything.
                std::vector<std::pair<NodeId, GenTxid>> expired_t, expired_m;
                const auto ready_t = tracker.GetRequestable(peer, now, &expired_t);
                const auto ready_m = model.GetRequestable(peer, now, expired_m);
                ASSERT_TRUE(ready_t == ready_m) << "seed " << seed << " op " << op;
                ASSERT_EQ(Keys(expired_t), Keys(expired_m)) << "seed " << seed << " op " << op;
                // The random hash may be delayed, completed or not announced by this peer at all,
                // which covers RequestedTx outside its usual path.
                const uint256 target{!ready_t.empty() && rng.RandomBool() ? ready_t.front().GetHash() : hash};
                const auto expiry{now + std::chrono::seconds{1 + static_cast<int64_t>(rng.RandomRange(8))}};
                tracker.RequestedTx(peer, target, expiry);
                model.RequestedTx(peer, target, expiry);
                break;
            }
            case 5:
                tracker.ReceivedResponse(peer, hash);
                model.ReceivedResponse(peer, hash);
                break;
            case 6: {
                // Moves the clock by -2 to +4 s, so entries that were ready can become delayed
                // again.
                now += std::chrono::seconds{static_cast<int64_t>(rng.RandomRange(7)) - 2};
                std::vector<std::pair<NodeId, GenTxid>> expired_t, expired_m;
                const auto ready_t = tracker.GetRequestable(peer, now, &expired_t);
                const auto ready_m = model.GetRequestable(peer, now, expired_m);
                ASSERT_TRUE(ready_t == ready_m) << "seed " << seed << " op " << op;
                ASSERT_EQ(Keys(expired_t), Keys(expired_m)) << "seed " << seed << " op " << op;
                break;
            }
            case 7:
                // Acts on one in four of these draws, about one operation in 40, so that groups
                // live long enough to reach the later states.
                if (rng.RandomRange(4) == 0) {
                    tracker.DisconnectedPeer(peer);
                    model.DisconnectedPeer(peer);
                }
                break;
            case 8:
            case 9:
                if (rng.RandomRange(3) == 0) {
                    tracker.ForgetTxHash(hash);
                    model.ForgetTxHash(hash);
                }
                break;
            }
            // Compared after every operation, so a mismatch is reported at the step that caused it
            // rather than at a later symptom.
            ASSERT_TRUE(tracker.TestCheckInvariants()) << "seed " << seed << " op " << op;
            ASSERT_TRUE(SameAnnouncements(tracker.TestAnnouncements(), model.Sorted())) << "seed " << seed << " op " << op;
            ASSERT_EQ(tracker.Size(), model.Size());
            for (NodeId p = 0; p < 6; ++p) {
                ASSERT_EQ(tracker.Count(p), model.Count(p));
                ASSERT_EQ(tracker.CountInFlight(p), model.Count(p, REQUESTED));
            }
        }
        for (NodeId p = 0; p < 6; ++p) tracker.DisconnectedPeer(p);
        EXPECT_EQ(tracker.Size(), 0u);
    }
}

TEST(TxRequestTest, PriorityIsPreferenceOverUnsaltedHash)
{
    const TxRequestTracker tracker{/*deterministic=*/true};
    for (uint8_t n = 0; n < 4; ++n) {
        for (NodeId peer : {NodeId{0}, NodeId{7}, NodeId{-3}}) {
            for (bool preferred : {false, true}) {
                EXPECT_EQ(tracker.TestPriority(Hash(n), peer, preferred), ExpectedPriority(Hash(n), peer, preferred));
            }
        }
    }
    // Random keys give another order than the unsalted one.
    const TxRequestTracker salted;
    // Neither announcement is preferred, so the difference has to come from the hash bits and not
    // from the top bit.
    EXPECT_NE(salted.TestPriority(Hash(1), 1, false), ExpectedPriority(Hash(1), 1, false));
}

TEST(TxRequestTest, PreferredAnnouncerIsChosen)
{
    TxRequestTracker t{true};
    const uint256 h{Hash(1)};
    t.ReceivedInv(/*A=*/1, GenTxid::Wtxid(h), false, 0s);
    t.ReceivedInv(/*B=*/2, GenTxid::Wtxid(h), true, 0s);
    // Asking for peer 1 promotes the entries of both peers, and the later, preferred one ends up
    // ahead.
    EXPECT_TRUE(t.GetRequestable(1, 1s).empty());
    ASSERT_EQ(t.GetRequestable(2, 1s).size(), 1u);
    EXPECT_EQ(StateOf(t, 2, h), BEST);
    EXPECT_EQ(StateOf(t, 1, h), READY);

    // Between equals the greater salted hash wins, the same on every run.
    TxRequestTracker u{true};
    u.ReceivedInv(3, GenTxid::Txid(h), true, 0s);
    u.ReceivedInv(4, GenTxid::Txid(h), true, 0s);
    const NodeId winner{ExpectedPriority(h, 3, true) > ExpectedPriority(h, 4, true) ? NodeId{3} : NodeId{4}};
    EXPECT_EQ(u.GetRequestable(winner, 1s).size(), 1u);
    // 7 - winner is the other peer: 3 gives 4 and 4 gives 3.
    EXPECT_TRUE(u.GetRequestable(7 - winner, 1s).empty());
}

TEST(TxRequestTest, LaterBetterAnnouncementTakesBestButNotRequested)
{
    const uint256 h{Hash(2)};
    // Peer 1 non-preferred becomes ready first; preferred peer 2 becomes ready later.
    TxRequestTracker t{true};
    t.ReceivedInv(1, GenTxid::Txid(h), false, 1s);
    t.ReceivedInv(2, GenTxid::Txid(h), true, 5s);
    EXPECT_EQ(t.GetRequestable(1, 2s).size(), 1u);
    // Peer 2's start of 5 s is reached only now; it takes BEST from peer 1, for which no request
    // was recorded.
    EXPECT_EQ(t.GetRequestable(2, 6s).size(), 1u);
    EXPECT_TRUE(t.GetRequestable(1, 6s).empty());

    TxRequestTracker r{true};
    r.ReceivedInv(1, GenTxid::Txid(h), false, 1s);
    r.ReceivedInv(2, GenTxid::Txid(h), true, 5s);
    ASSERT_EQ(r.GetRequestable(1, 2s).size(), 1u);
    r.RequestedTx(1, h, 60s);
    // The same timing, but the request to peer 1 is in flight until 60 s, so the better
    // announcement has to wait as READY.
    EXPECT_TRUE(r.GetRequestable(2, 6s).empty());
    EXPECT_EQ(StateOf(r, 1, h), REQUESTED);
    EXPECT_EQ(StateOf(r, 2, h), READY);
    EXPECT_EQ(r.CountInFlight(1), 1u);
}

TEST(TxRequestTest, ExpiryIsReportedToAnyPeerAndMovesOn)
{
    const uint256 h{Hash(3)};
    TxRequestTracker t{true};
    t.ReceivedInv(1, GenTxid::Wtxid(h), true, 0s);
    t.ReceivedInv(2, GenTxid::Wtxid(h), false, 0s);
    ASSERT_EQ(t.GetRequestable(1, 1s).size(), 1u);
    t.RequestedTx(1, h, 61s);
    std::vector<std::pair<NodeId, GenTxid>> expired;
    // Peer 9 announced nothing. At 60 s the request is still open, as it expires when now reaches
    // 61 s exactly.
    EXPECT_TRUE(t.GetRequestable(9, 60s, &expired).empty());
    EXPECT_TRUE(expired.empty());
    // Asking for another peer still reports the expiry, and peer 2 becomes best.
    EXPECT_TRUE(t.GetRequestable(9, 61s, &expired).empty());
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].first, 1);
    EXPECT_TRUE(expired[0].second.IsWtxid());
    EXPECT_EQ(StateOf(t, 2, h), BEST);
    EXPECT_EQ(StateOf(t, 1, h), COMPLETED);
    // Peer 2's request expiring with nothing open left forgets the hash entirely.
    t.RequestedTx(2, h, 70s);
    t.GetRequestable(2, 70s, &expired);
    // One entry, not two: each call clears the list it is given before it fills it.
    EXPECT_EQ(expired.size(), 1u);
    EXPECT_EQ(t.Size(), 0u);
    // Peer 1's completed entry went with the group, so its new announcement counts as a first one.
    t.ReceivedInv(1, GenTxid::Wtxid(h), true, 70s);
    EXPECT_EQ(t.GetRequestable(1, 70s).size(), 1u);
}

TEST(TxRequestTest, ResponseCompletesOnlyTheResponder)
{
    const uint256 h{Hash(4)};
    TxRequestTracker t{true};
    t.ReceivedInv(1, GenTxid::Txid(h), true, 0s);
    t.ReceivedInv(2, GenTxid::Txid(h), false, 0s);
    t.GetRequestable(1, 0s);
    t.RequestedTx(1, h, 60s);
    t.ReceivedResponse(1, h);
    EXPECT_EQ(StateOf(t, 1, h), COMPLETED);
    EXPECT_EQ(t.GetRequestable(2, 1s).size(), 1u);
    // The responder cannot announce the hash again while it is tracked.
    t.ReceivedInv(1, GenTxid::Txid(h), true, 0s);
    EXPECT_TRUE(t.GetRequestable(1, 2s).empty());
    EXPECT_EQ(t.Count(1), 1u);
    // A response to a hash never requested and unknown pairs change nothing but that pair.
    t.ReceivedResponse(5, h);
    t.ReceivedResponse(2, Hash(99));
    EXPECT_EQ(t.Size(), 2u);
}

TEST(TxRequestTest, RepeatedAnnouncementChangesNothing)
{
    const uint256 h{Hash(5)};
    TxRequestTracker t{true};
    t.ReceivedInv(1, GenTxid::Txid(h), false, 10s);
    const auto before = t.TestAnnouncements();
    // The repeat differs in id type, preference and time, and none of them may replace the first
    // values.
    t.ReceivedInv(1, GenTxid::Wtxid(h), true, 0s);
    t.ReceivedInv(1, GenTxid::Txid(h), false, 1s);
    EXPECT_TRUE(SameAnnouncements(t.TestAnnouncements(), before));
    // At 5 s either repeated time, 0 s or 1 s, would be due; the entry still waits for its own 10
    // s.
    EXPECT_TRUE(t.GetRequestable(1, 5s).empty());
}

TEST(TxRequestTest, ClockGoingBackDelaysAgainAndReselects)
{
    const uint256 h{Hash(6)};
    TxRequestTracker t{true};
    t.ReceivedInv(1, GenTxid::Txid(h), true, 10s);
    t.ReceivedInv(2, GenTxid::Txid(h), false, 5s);
    t.ReceivedInv(3, GenTxid::Txid(Hash(7)), false, 1s);
    t.GetRequestable(3, 20s);
    t.RequestedTx(3, Hash(7), 30s);
    EXPECT_EQ(StateOf(t, 1, h), BEST);
    // At 7 s peer 1's start of 10 s lies ahead again while peer 2's 5 s has passed, so the choice
    // moves to peer 2. Peer 3's 30 s is an expiry and does not send its request back to DELAYED.
    EXPECT_TRUE(t.GetRequestable(1, 7s).empty());
    EXPECT_EQ(StateOf(t, 1, h), DELAYED);
    EXPECT_EQ(StateOf(t, 2, h), BEST);
    EXPECT_EQ(StateOf(t, 3, Hash(7)), REQUESTED);
    t.GetRequestable(1, 4s);
    EXPECT_EQ(StateOf(t, 2, h), DELAYED);
}

TEST(TxRequestTest, ResultFollowsAnnouncementOrder)
{
    TxRequestTracker t{true};
    // Start times and hash bytes are chosen so that sorting by either would give 10, 20, 30, not
    // the announced 30, 10, 20.
    t.ReceivedInv(1, GenTxid::Txid(Hash(30)), false, 9s);
    t.ReceivedInv(1, GenTxid::Wtxid(Hash(10)), false, 1s);
    t.ReceivedInv(1, GenTxid::Txid(Hash(20)), false, 5s);
    const auto ready = t.GetRequestable(1, 10s);
    ASSERT_EQ(ready.size(), 3u);
    EXPECT_EQ(ready[0].GetHash(), Hash(30));
    EXPECT_EQ(ready[1].GetHash(), Hash(10));
    EXPECT_TRUE(ready[1].IsWtxid());
    EXPECT_EQ(ready[2].GetHash(), Hash(20));
}

TEST(TxRequestTest, DisconnectionAndForgetting)
{
    const uint256 h{Hash(8)};
    TxRequestTracker t{true};
    t.ReceivedInv(1, GenTxid::Txid(h), true, 0s);
    t.GetRequestable(1, 0s);
    t.RequestedTx(1, h, 60s);
    // Peer 1 was the only announcer, so its leaving ends the in-flight request and the whole
    // group.
    t.DisconnectedPeer(1);
    EXPECT_EQ(t.Size(), 0u);

    t.ReceivedInv(1, GenTxid::Txid(h), true, 0s);
    t.ReceivedInv(2, GenTxid::Txid(h), false, 0s);
    t.GetRequestable(1, 0s);
    t.RequestedTx(1, h, 60s);
    t.DisconnectedPeer(1);
    // Peer 2 is chosen during the disconnection itself, with no GetRequestable call in between.
    EXPECT_EQ(StateOf(t, 2, h), BEST);
    EXPECT_EQ(t.Count(1), 0u);

    // Forgetting a requested hash lowers the in-flight count at once; txid and wtxid of the
    // same bytes elsewhere are other hashes.
    t.ReceivedInv(3, GenTxid::Wtxid(Hash(9)), false, 0s);
    t.GetRequestable(2, 0s);
    t.RequestedTx(2, h, 60s);
    EXPECT_EQ(t.CountInFlight(2), 1u);
    t.ForgetTxHash(h);
    EXPECT_EQ(t.CountInFlight(2), 0u);
    EXPECT_EQ(t.Count(2), 0u);
    EXPECT_EQ(t.Count(3), 1u);
    t.DisconnectedPeer(3);
    EXPECT_EQ(t.Size(), 0u);
}

} // namespace txrequest_tests
