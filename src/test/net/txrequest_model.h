/*
 * Keeps announcements in one list and moves them through the states from DELAYED to COMPLETED, so
 * that tests can make the same calls here and on the tracker and compare. ReceivedInv adds entries
 * as DELAYED; GetRequestable is the one place that compares times with the clock, and it promotes,
 * expires and delays before it answers. Two rules hold for each hash between calls: at most one
 * entry is BEST or REQUESTED, and a group whose last open entry completes is dropped whole.
 * Promote, ChangeAndReselect and MakeCompleted keep these rules, with Selected and BestReady as
 * their lookups.
 */
#ifndef VORLENT_TEST_NET_TXREQUEST_MODEL_H
#define VORLENT_TEST_NET_TXREQUEST_MODEL_H

// The request tracker's rules on a flat list, worked by linear scans over each hash's
// announcements; the oracle of the tracker's unit tests and fuzz harness.

#include <crypto/siphash.h>
#include <txrequest.h>

#include <algorithm>
#include <list>
#include <tuple>
#include <utility>
#include <vector>

namespace txrequest_model {

inline constexpr int DELAYED{0}, READY{1}, BEST{2}, REQUESTED{3}, COMPLETED{4};

/** The priority a deterministic tracker must give: preferred on top, the unsalted hash below. */
inline uint64_t ExpectedPriority(const uint256& hash, NodeId peer, bool preferred)
{
    // The shift clears the top bit of the hash and preference fills it, so any preferred
    // announcement outranks any other: the lowest preferred value is 2^63, the highest other one
    // 2^63 - 1.
    return (CSipHasher(0, 0).Write(hash).Write(static_cast<uint64_t>(peer)).Finalize() >> 1) | (uint64_t{preferred} << 63);
}

/** A flat list of announcements worked by linear scans over each hash's group. */
class TrackerModel
{
public:
    using Ann = TxRequestTracker::AnnouncementView;

    void ReceivedInv(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime)
    {
        // Peer and hash make the key, whatever the id type, so a repeat keeps the first entry's
        // time, preference and sequence and uses up no sequence number.
        if (Find(peer, gtxid.GetHash())) return;
        m_anns.push_back({gtxid.GetHash(), peer, gtxid.IsWtxid(), preferred, DELAYED, reqtime, m_next_sequence++});
    }
    void RequestedTx(NodeId peer, const uint256& hash, std::chrono::microseconds expiry)
    {
        Ann* ann = Find(peer, hash);
        if (!ann) return;
        if (ann->state != BEST) {
            if (ann->state != DELAYED && ann->state != READY) return;
            // An entry that was not BEST displaces the selected one: a BEST goes back to READY, an
            // earlier request is given up as COMPLETED, and one selected entry per hash remains.
            if (Ann* sel = Selected(hash)) sel->state = sel->state == BEST ? READY : COMPLETED;
        }
        ann->state = REQUESTED;
        // From here time is the expiry, no longer the earliest request time.
        ann->time = expiry;
    }
    void ReceivedResponse(NodeId peer, const uint256& hash)
    {
        if (Ann* ann = Find(peer, hash)) MakeCompleted(*ann);
    }
    std::vector<GenTxid> GetRequestable(NodeId peer, std::chrono::microseconds now, std::vector<std::pair<NodeId, GenTxid>>& expired)
    {
        expired.clear();
        while (true) {
            Ann* first{nullptr};
            for (Ann& a : m_anns) {
                // The earliest due entry goes first, and the scan starts over after each change
                // because MakeCompleted may erase entries.
                if ((a.state == DELAYED || a.state == REQUESTED) && a.time <= now && (!first || a.time < first->time)) first = &a;
            }
            if (!first) break;
            if (first->state == DELAYED) {
                Promote(*first);
            } else {
                expired.emplace_back(first->peer, first->is_wtxid ? GenTxid::Wtxid(first->txhash) : GenTxid::Txid(first->txhash));
                MakeCompleted(*first);
            }
        }
        while (true) {
            Ann* last{nullptr};
            for (Ann& a : m_anns) {
                // After a step back of the clock, entries whose time lies ahead again are delayed,
                // latest first; REQUESTED ones stay, as their time is an expiry.
                if ((a.state == READY || a.state == BEST) && a.time > now && (!last || a.time > last->time)) last = &a;
            }
            if (!last) break;
            ChangeAndReselect(*last, DELAYED);
        }
        std::vector<Ann> best;
        for (const Ann& a : m_anns) {
            if (a.peer == peer && a.state == BEST) best.push_back(a);
        }
        std::sort(best.begin(), best.end(), [](const Ann& a, const Ann& b) { return a.sequence < b.sequence; });
        std::vector<GenTxid> out;
        for (const Ann& a : best) out.push_back(a.is_wtxid ? GenTxid::Wtxid(a.txhash) : GenTxid::Txid(a.txhash));
        return out;
    }
    void DisconnectedPeer(NodeId peer)
    {
        // Hashes are copied first since MakeCompleted can drop a whole group, which would break a
        // walk over the list.
        std::vector<uint256> hashes;
        for (const Ann& a : m_anns) {
            if (a.peer == peer) hashes.push_back(a.txhash);
        }
        for (const uint256& hash : hashes) {
            Ann* ann = Find(peer, hash);
            if (ann && MakeCompleted(*ann)) Erase(peer, hash);
        }
    }
    void ForgetTxHash(const uint256& hash)
    {
        m_anns.remove_if([&](const Ann& a) { return a.txhash == hash; });
    }
    size_t Count(NodeId peer, int state = -1) const
    {
        return std::count_if(m_anns.begin(), m_anns.end(), [&](const Ann& a) { return a.peer == peer && (state < 0 || a.state == state); });
    }
    std::vector<Ann> Sorted() const
    {
        std::vector<Ann> out(m_anns.begin(), m_anns.end());
        std::sort(out.begin(), out.end(), [](const Ann& a, const Ann& b) { return std::tie(a.peer, a.txhash) < std::tie(b.peer, b.txhash); });
        return out;
    }
    size_t Size() const { return m_anns.size(); }

private:
    static uint64_t Prio(const Ann& a) { return ExpectedPriority(a.txhash, a.peer, a.preferred); }
    Ann* Find(NodeId peer, const uint256& hash)
    {
        for (Ann& a : m_anns) {
            if (a.peer == peer && a.txhash == hash) return &a;
        }
        return nullptr;
    }
    void Erase(NodeId peer, const uint256& hash)
    {
        m_anns.remove_if([&](const Ann& a) { return a.peer == peer && a.txhash == hash; });
    }
    Ann* Selected(const uint256& hash)
    {
        for (Ann& a : m_anns) {
            if (a.txhash == hash && (a.state == BEST || a.state == REQUESTED)) return &a;
        }
        return nullptr;
    }
    Ann* BestReady(const uint256& hash)
    {
        Ann* best{nullptr};
        for (Ann& a : m_anns) {
            if (a.txhash == hash && a.state == READY && (!best || Prio(a) > Prio(*best))) best = &a;
        }
        return best;
    }
    void Promote(Ann& ann)
    {
        // READY first, so that BestReady counts this entry too; behind a REQUESTED one it stays
        // READY, whatever its priority.
        ann.state = READY;
        Ann* sel = Selected(ann.txhash);
        if (!sel) {
            if (BestReady(ann.txhash) == &ann) ann.state = BEST;
        } else if (sel->state == BEST && Prio(ann) > Prio(*sel)) {
            sel->state = READY;
            ann.state = BEST;
        }
    }
    void ChangeAndReselect(Ann& ann, int state)
    {
        if (ann.state == BEST || ann.state == REQUESTED) {
            ann.state = state; // out of the ready set before the pick
            if (Ann* next = BestReady(ann.txhash)) next->state = BEST;
        }
        ann.state = state;
    }
    // Returns false when ann was the last open entry and its group is gone, so the reference must
    // not be used after that.
    bool MakeCompleted(Ann& ann)
    {
        if (ann.state == COMPLETED) return true;
        for (const Ann& a : m_anns) {
            if (&a != &ann && a.txhash == ann.txhash && a.state != COMPLETED) {
                ChangeAndReselect(ann, COMPLETED);
                return true;
            }
        }
        // The copy is needed: the hash lives in an entry that ForgetTxHash erases while it still
        // compares against it.
        ForgetTxHash(uint256{ann.txhash});
        return false;
    }

    std::list<Ann> m_anns;
    uint64_t m_next_sequence{0};
};

// Compares position by position, so both lists must come in the same order; Sorted gives the
// model's by peer, then hash.
inline bool SameAnnouncements(const std::vector<TxRequestTracker::AnnouncementView>& a, const std::vector<TxRequestTracker::AnnouncementView>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tie(a[i].txhash, a[i].peer, a[i].is_wtxid, a[i].preferred, a[i].state, a[i].time, a[i].sequence) !=
            std::tie(b[i].txhash, b[i].peer, b[i].is_wtxid, b[i].preferred, b[i].state, b[i].time, b[i].sequence)) {
            return false;
        }
    }
    return true;
}


} // namespace txrequest_model

#endif // VORLENT_TEST_NET_TXREQUEST_MODEL_H
