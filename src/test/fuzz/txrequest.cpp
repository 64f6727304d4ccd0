// Operation sequences on the transaction request tracker, with the flat-list model as the
// oracle: after every call the announcements, counters and answers agree, and the
// tracker's own invariants hold.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>

#include <test/net/txrequest_model.h>
#include <txrequest.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <vector>

namespace {

// Each step draws a peer, a hash and a time offset, then makes the same call on the tracker and on
// the model, or compares their per-peer counts. Sizes and full announcement lists are compared
// after every step, so a divergence stops at the operation that caused it. Few peers and hashes
// make calls land on the same announcements again and again.
constexpr int TXREQUEST_PEERS{8};
constexpr int TXREQUEST_HASHES{16};

// Drops the txid or wtxid kind and sorts, so two lists of expired requests compare equal whatever
// order they were reported in. Duplicates are kept, so an entry reported twice still shows as a
// difference.
std::vector<std::pair<NodeId, uint256>> SortedKeys(const std::vector<std::pair<NodeId, GenTxid>>& v)
{
    std::vector<std::pair<NodeId, uint256>> out;
    for (const auto& [peer, gtxid] : v) out.emplace_back(peer, gtxid.GetHash());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

FUZZ_TARGET(txrequest)
{
    FuzzSplitter in{buffer};
    TxRequestTracker tracker{/*deterministic=*/true};
    txrequest_model::TrackerModel model;
    std::vector<uint256> hashes(TXREQUEST_HASHES);
    // Hash i has only byte i set, to i + 1: hash 0 starts with 1, hash 15 holds 16 at byte 15. All
    // are distinct and non-zero.
    for (int i = 0; i < TXREQUEST_HASHES; ++i) hashes[i].begin()[i] = static_cast<uint8_t>(i + 1);
    std::chrono::microseconds now{1'000'000'000};
    for (int op = 0; op < 2000 && in.remaining() > 0; ++op) {
        const NodeId peer{in.IntegralInRange<int>(0, TXREQUEST_PEERS - 1)};
        const uint256& hash = hashes[in.IntegralInRange<int>(0, TXREQUEST_HASHES - 1)];
        // From 5 seconds back to 10 seconds ahead, so a request time or expiry may already have
        // passed when it is handed over.
        const auto offset = std::chrono::microseconds{in.IntegralInRange<int64_t>(-5'000'000, 10'000'000)};
        switch (in.IntegralInRange<int>(0, 6)) {
        case 0: {
            const GenTxid gtxid{in.Bool() ? GenTxid::Wtxid(hash) : GenTxid::Txid(hash)};
            const bool preferred{in.Bool()};
            tracker.ReceivedInv(peer, gtxid, preferred, now + offset);
            model.ReceivedInv(peer, gtxid, preferred, now + offset);
            break;
        }
        case 1:
            tracker.RequestedTx(peer, hash, now + offset);
            model.RequestedTx(peer, hash, now + offset);
            break;
        case 2:
            tracker.ReceivedResponse(peer, hash);
            model.ReceivedResponse(peer, hash);
            break;
        case 3: {
            // The clock moves either way.
            now += offset;
            std::vector<std::pair<NodeId, GenTxid>> expired_t, expired_m;
            const auto ready_t = tracker.GetRequestable(peer, now, &expired_t);
            const auto ready_m = model.GetRequestable(peer, now, expired_m);
            // Compared unsorted: the order of requestable transactions is part of the answer,
            // unlike that of the expired ones.
            assert(ready_t == ready_m);
            assert(SortedKeys(expired_t) == SortedKeys(expired_m));
            break;
        }
        case 4:
            tracker.DisconnectedPeer(peer);
            model.DisconnectedPeer(peer);
            break;
        case 5:
            tracker.ForgetTxHash(hash);
            model.ForgetTxHash(hash);
            break;
        case 6:
            assert(tracker.Count(peer) == model.Count(peer));
            assert(tracker.CountInFlight(peer) == model.Count(peer, txrequest_model::REQUESTED));
            break;
        }
        assert(tracker.Size() == model.Size());
        assert(tracker.TestCheckInvariants());
        assert(txrequest_model::SameAnnouncements(tracker.TestAnnouncements(), model.Sorted()));
    }
    // Every announcement belongs to one of these peers, so disconnecting them all must leave the
    // tracker empty.
    for (NodeId p = 0; p < TXREQUEST_PEERS; ++p) tracker.DisconnectedPeer(p);
    assert(tracker.Size() == 0);
}
