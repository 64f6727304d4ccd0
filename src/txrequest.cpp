/*
 * Keeps announcements in one container with three sort orders and moves them through the states of
 * a small machine. ReceivedInv adds them as delayed. SetTimePoint, run from GetRequestable, uses
 * the time order to make due ones ready and to expire requests, so a delayed announcement does not
 * become ready between those calls. The hash order shows who takes over when a selected
 * announcement ends. State changes go through Modify and removals through Erase, which keep the
 * per-peer counters equal to the container's content.
 */
#include <txrequest.h>

#include <crypto/siphash.h>
#include <random.h>
#include <util/check.h>

#include <boost/multi_index/indexed_by.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include <algorithm>
#include <cassert>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>

// Named, not anonymous: a class of external linkage holds these types, and GCC reports members
// of internal linkage there once a unity batch includes this file.
namespace txrequest_detail {

/** The states of an announcement; their order is part of the by-hash sort key. */
enum class State : uint8_t {
    CANDIDATE_DELAYED, //!< its request time is still ahead
    CANDIDATE_READY,   //!< ready, but another announcement of the hash is chosen or better
    CANDIDATE_BEST,    //!< ready and chosen: to be requested
    REQUESTED,         //!< requested; waiting for the answer until its expiry
    COMPLETED,         //!< done; kept so the peer is not chosen again for the hash
};

using Priority = uint64_t;

/** One peer's announcement of one hash. Only the time and the state change. */
struct Announcement {
    const uint256 m_txhash;
    /** Request time while a candidate, expiry while requested. */
    std::chrono::microseconds m_time;
    const NodeId m_peer;
    const uint64_t m_sequence : 59;
    const bool m_preferred : 1;
    const bool m_is_wtxid : 1;
    uint8_t m_state : 3;

    Announcement(const GenTxid& gtxid, NodeId peer, bool preferred, std::chrono::microseconds reqtime, uint64_t sequence)
        : m_txhash{gtxid.GetHash()}, m_time{reqtime}, m_peer{peer}, m_sequence{sequence}, m_preferred{preferred},
          m_is_wtxid{gtxid.IsWtxid()}, m_state{static_cast<uint8_t>(State::CANDIDATE_DELAYED)}
    {
    }

    State GetState() const { return static_cast<State>(m_state); }
    // The state is part of the sort keys, so a stored announcement may change it only inside the
    // container's modify, as Impl::Modify does.
    void SetState(State state) { m_state = static_cast<uint8_t>(state); }
    bool IsSelected() const { return GetState() == State::CANDIDATE_BEST || GetState() == State::REQUESTED; }
    bool IsWaiting() const { return GetState() == State::CANDIDATE_DELAYED || GetState() == State::REQUESTED; }
    bool IsSelectable() const { return GetState() == State::CANDIDATE_READY || GetState() == State::CANDIDATE_BEST; }
    GenTxid ToGenTxid() const { return m_is_wtxid ? GenTxid::Wtxid(m_txhash) : GenTxid::Txid(m_txhash); }
};

/** Salted priorities: the preferred flag on top, the hash of (hash, peer) below. */
class PriorityComputer
{
    const uint64_t m_k0;
    const uint64_t m_k1;

public:
    // Random keys are drawn once per tracker: the ranking of peers differs between trackers but
    // stays fixed within one, as the sort keys require.
    explicit PriorityComputer(bool deterministic)
        : m_k0{deterministic ? 0 : FastRandomContext{}.Random64()}, m_k1{deterministic ? 0 : FastRandomContext{}.Random64()}
    {
    }
    Priority operator()(const uint256& txhash, NodeId peer, bool preferred) const
    {
        // The shift clears bit 63 for the preferred flag. A preferred announcement thus scores at
        // least 2^63 and any other at most 2^63 - 1, so the hash decides only within each group.
        const uint64_t low{CSipHasher(m_k0, m_k1).Write(txhash).Write(static_cast<uint64_t>(peer)).Finalize() >> 1};
        return low | (static_cast<Priority>(preferred) << 63);
    }
    Priority operator()(const Announcement& ann) const { return operator()(ann.m_txhash, ann.m_peer, ann.m_preferred); }
};

// By peer: (peer, is best, hash), unique.
struct ByPeer {};
using ByPeerView = std::tuple<NodeId, bool, const uint256&>;
// The best flag in the middle splits a peer's announcements into two runs, false then true. A
// lookup must try both values, and uniqueness alone would accept the same peer and hash once under
// each.
struct ByPeerViewExtractor {
    using result_type = ByPeerView;
    result_type operator()(const Announcement& ann) const
    {
        return ByPeerView{ann.m_peer, ann.GetState() == State::CANDIDATE_BEST, ann.m_txhash};
    }
};

// By hash: (hash, state, priority for ready ones else 0). A hash's announcements lie
// together: delayed, ready from the lowest priority up, the selected one, the completed.
struct ByTxHash {};
using ByTxHashView = std::tuple<const uint256&, State, Priority>;
// All but the ready ones sort with priority 0. A lower_bound with a state and 0 therefore finds
// the hash's first announcement in that state or a later one, else something past the hash.
class ByTxHashViewExtractor
{
    const PriorityComputer& m_computer;

public:
    using result_type = ByTxHashView;
    explicit ByTxHashViewExtractor(const PriorityComputer& computer) : m_computer{computer} {}
    result_type operator()(const Announcement& ann) const
    {
        const Priority prio{ann.GetState() == State::CANDIDATE_READY ? m_computer(ann) : 0};
        return ByTxHashView{ann.m_txhash, ann.GetState(), prio};
    }
};

// By time: waiting ones by time first, then the completed, then the selectable by time.
enum class WaitClass : uint8_t {
    WAIT_FUTURE,
    WAIT_NONE,
    WAIT_PAST,
};
// Puts what the clock can change at the two ends of the time order: the earliest deadline in
// front, the latest selectable time at the back. SetTimePoint works from both ends.
WaitClass GetWaitClass(const Announcement& ann)
{
    if (ann.IsWaiting()) return WaitClass::WAIT_FUTURE;
    if (ann.IsSelectable()) return WaitClass::WAIT_PAST;
    return WaitClass::WAIT_NONE;
}
struct ByTime {};
using ByTimeView = std::pair<WaitClass, std::chrono::microseconds>;
struct ByTimeViewExtractor {
    using result_type = ByTimeView;
    result_type operator()(const Announcement& ann) const { return ByTimeView{GetWaitClass(ann), ann.m_time}; }
};

using Index = boost::multi_index_container<
    Announcement,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<ByPeer>, ByPeerViewExtractor>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByTxHash>, ByTxHashViewExtractor>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByTime>, ByTimeViewExtractor>>>;

template <typename Tag>
using Iter = typename Index::index<Tag>::type::iterator;

struct PeerCounts {
    size_t m_count{0};
    size_t m_in_flight{0};
    size_t m_completed{0};
};

} // namespace txrequest_detail
using namespace txrequest_detail;

// Rules that hold between public calls: a peer has at most one announcement per hash; a hash has
// at most one selected announcement, and has one whenever another is ready; a best one has the
// highest priority among the selectable; a hash with only completed announcements is erased.
class TxRequestTracker::Impl
{
public:
    explicit Impl(bool deterministic)
        : m_computer{deterministic},
          m_index{boost::make_tuple(boost::make_tuple(ByPeerViewExtractor(), std::less<ByPeerView>()),
                                    boost::make_tuple(ByTxHashViewExtractor(m_computer), std::less<ByTxHashView>()),
                                    boost::make_tuple(ByTimeViewExtractor(), std::less<ByTimeView>()))}
    {
    }

    void ReceivedInv(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime)
    {
        auto& by_peer = m_index.get<ByPeer>();
        // A new announcement is delayed, so its key has false in the middle and cannot collide
        // with a best one. Without this check the peer could hold the same hash twice.
        if (by_peer.count(ByPeerView{peer, true, gtxid.GetHash()})) return;
        // The sequence keeps its low 59 bits: after 2^59 announcements it wraps.
        const auto [it, inserted] = by_peer.emplace(gtxid, peer, preferred, reqtime, m_next_sequence);
        if (!inserted) return;
        ++m_peer_counts[peer].m_count;
        ++m_next_sequence;
    }

    void RequestedTx(NodeId peer, const uint256& txhash, std::chrono::microseconds expiry)
    {
        auto& by_peer = m_index.get<ByPeer>();
        auto it = by_peer.find(ByPeerView{peer, true, txhash});
        if (it == by_peer.end()) {
            // Under false lie the delayed, ready, requested and completed ones. The caller may
            // request out of turn from the first two; for the others the call is ignored and the
            // expiry stays as it was.
            it = by_peer.find(ByPeerView{peer, false, txhash});
            if (it == by_peer.end() ||
                (it->GetState() != State::CANDIDATE_DELAYED && it->GetState() != State::CANDIDATE_READY)) {
                return;
            }
            auto& by_hash = m_index.get<ByTxHash>();
            // Skips the delayed and ready ones, so this is the selected announcement if there is
            // one; otherwise the checks below find nothing to change.
            const auto it_old = by_hash.lower_bound(ByTxHashView{txhash, State::CANDIDATE_BEST, 0});
            if (it_old != by_hash.end() && it_old->m_txhash == txhash) {
                // The old selection gives way before the new request is set. A best one was not
                // asked yet and stays eligible as ready; a requested one is completed. No
                // reselection is needed, because this announcement takes over the selection.
                if (it_old->GetState() == State::CANDIDATE_BEST) {
                    Modify<ByTxHash>(it_old, [](Announcement& ann) { ann.SetState(State::CANDIDATE_READY); });
                } else if (it_old->GetState() == State::REQUESTED) {
                    Modify<ByTxHash>(it_old, [](Announcement& ann) { ann.SetState(State::COMPLETED); });
                }
            }
        }
        Modify<ByPeer>(it, [expiry](Announcement& ann) {
            ann.SetState(State::REQUESTED);
            ann.m_time = expiry;
        });
    }

    void ReceivedResponse(NodeId peer, const uint256& txhash)
    {
        auto& by_peer = m_index.get<ByPeer>();
        // No outstanding request is needed: a delayed, ready or best announcement is completed
        // too. An unknown pair changes nothing, nor does one completed already.
        auto it = by_peer.find(ByPeerView{peer, false, txhash});
        if (it == by_peer.end()) it = by_peer.find(ByPeerView{peer, true, txhash});
        if (it != by_peer.end()) MakeCompleted(m_index.project<ByTxHash>(it));
    }

    std::vector<GenTxid> GetRequestable(NodeId peer, std::chrono::microseconds now, std::vector<std::pair<NodeId, GenTxid>>* expired)
    {
        SetTimePoint(now, expired);
        std::vector<const Announcement*> best;
        const auto& by_peer = m_index.get<ByPeer>();
        // The best ones are the last run of the peer's range, in hash order, so the scan starts at
        // true with the smallest hash. The sort below restores announcement order.
        for (auto it = by_peer.lower_bound(ByPeerView{peer, true, uint256::ZERO});
             it != by_peer.end() && it->m_peer == peer && it->GetState() == State::CANDIDATE_BEST; ++it) {
            best.push_back(&*it);
        }
        std::sort(best.begin(), best.end(), [](const Announcement* a, const Announcement* b) { return a->m_sequence < b->m_sequence; });
        // The returned announcements stay best until the caller reports RequestedTx, so another
        // call can return them again.
        std::vector<GenTxid> result;
        result.reserve(best.size());
        for (const Announcement* ann : best) result.push_back(ann->ToGenTxid());
        return result;
    }

    void DisconnectedPeer(NodeId peer)
    {
        auto& by_peer = m_index.get<ByPeer>();
        auto it = by_peer.lower_bound(ByPeerView{peer, false, uint256::ZERO});
        while (it != by_peer.end() && it->m_peer == peer) {
            // Completing may erase this announcement, so its successor is taken first. A successor
            // of the same peer has another hash and survives; one of another peer might be erased
            // with this hash, so end replaces it.
            auto next = std::next(it);
            if (next != by_peer.end() && next->m_peer != peer) next = by_peer.end();
            // Completing first passes the hash on to the next-best announcer, or drops it.
            if (MakeCompleted(m_index.project<ByTxHash>(it))) Erase<ByPeer>(it);
            it = next;
        }
    }

    void ForgetTxHash(const uint256& txhash)
    {
        auto& by_hash = m_index.get<ByTxHash>();
        auto it = by_hash.lower_bound(ByTxHashView{txhash, State::CANDIDATE_DELAYED, 0});
        while (it != by_hash.end() && it->m_txhash == txhash) it = Erase<ByTxHash>(it);
    }

    size_t Count(NodeId peer) const
    {
        const auto it = m_peer_counts.find(peer);
        return it == m_peer_counts.end() ? 0 : it->second.m_count;
    }
    size_t CountInFlight(NodeId peer) const
    {
        const auto it = m_peer_counts.find(peer);
        return it == m_peer_counts.end() ? 0 : it->second.m_in_flight;
    }
    size_t Size() const { return m_index.size(); }

    std::vector<AnnouncementView> Announcements() const
    {
        std::vector<AnnouncementView> out;
        for (const Announcement& ann : m_index.get<ByPeer>()) {
            out.push_back({ann.m_txhash, ann.m_peer, ann.m_is_wtxid, ann.m_preferred, static_cast<int>(ann.GetState()), ann.m_time,
                           ann.m_sequence});
        }
        // The peer order places a peer's best ones after its others, so hashes are not yet in
        // order within a peer.
        std::sort(out.begin(), out.end(), [](const AnnouncementView& a, const AnnouncementView& b) {
            return std::tie(a.peer, a.txhash) < std::tie(b.peer, b.txhash);
        });
        return out;
    }

    Priority PriorityOf(const uint256& txhash, NodeId peer, bool preferred) const { return m_computer(txhash, peer, preferred); }

    bool CheckInvariants() const
    {
        struct HashSummary {
            int selected{0};
            int ready{0};
            int open{0};
            // Highest priority among the ready and best ones. It is compared only when a best one
            // exists, since a ready one may outrank a request already in flight.
            Priority best_selectable{0};
            std::optional<Priority> best_priority;
        };
        std::map<uint256, HashSummary> hashes;
        std::map<NodeId, PeerCounts> counts;
        for (const Announcement& ann : m_index) {
            HashSummary& sum = hashes[ann.m_txhash];
            sum.selected += ann.IsSelected();
            sum.ready += ann.GetState() == State::CANDIDATE_READY;
            sum.open += ann.GetState() != State::COMPLETED;
            if (ann.IsSelectable()) sum.best_selectable = std::max(sum.best_selectable, m_computer(ann));
            if (ann.GetState() == State::CANDIDATE_BEST) sum.best_priority = m_computer(ann);
            PeerCounts& c = counts[ann.m_peer];
            ++c.m_count;
            c.m_in_flight += ann.GetState() == State::REQUESTED;
            c.m_completed += ann.GetState() == State::COMPLETED;
        }
        for (const auto& [hash, sum] : hashes) {
            if (sum.selected > 1 || sum.open == 0) return false;
            if (sum.ready > 0 && sum.selected == 0) return false;
            if (sum.best_priority && *sum.best_priority != sum.best_selectable) return false;
        }
        if (counts.size() != m_peer_counts.size()) return false;
        for (const auto& [peer, c] : counts) {
            const auto it = m_peer_counts.find(peer);
            if (it == m_peer_counts.end() || it->second.m_count != c.m_count || it->second.m_in_flight != c.m_in_flight ||
                it->second.m_completed != c.m_completed) {
                return false;
            }
        }
        return true;
    }

private:
    /** Changes an announcement's state or time, keeping the peer's counters in step. */
    template <typename Tag, typename Modifier>
    void Modify(Iter<Tag> it, Modifier modifier)
    {
        // The entry exists because the peer has at least this announcement. Subtracting the old
        // state and adding the new covers any transition: requested to completed moves 1 from
        // m_in_flight to m_completed.
        PeerCounts& counts = m_peer_counts.find(it->m_peer)->second;
        counts.m_in_flight -= it->GetState() == State::REQUESTED;
        counts.m_completed -= it->GetState() == State::COMPLETED;
        // Boost erases an element whose changed key collides in a unique order, and the iterator
        // would dangle below. Having one announcement per peer and hash rules that out.
        m_index.get<Tag>().modify(it, std::move(modifier));
        counts.m_in_flight += it->GetState() == State::REQUESTED;
        counts.m_completed += it->GetState() == State::COMPLETED;
    }

    template <typename Tag>
    Iter<Tag> Erase(Iter<Tag> it)
    {
        // The counters are adjusted while the announcement can still be read, and a peer's entry
        // disappears with its last announcement.
        const auto peer_it = m_peer_counts.find(it->m_peer);
        peer_it->second.m_in_flight -= it->GetState() == State::REQUESTED;
        peer_it->second.m_completed -= it->GetState() == State::COMPLETED;
        if (--peer_it->second.m_count == 0) m_peer_counts.erase(peer_it);
        return m_index.get<Tag>().erase(it);
    }

    /** A delayed announcement whose time came: ready, and best when nothing better is. */
    void PromoteCandidateReady(Iter<ByTxHash> it)
    {
        auto& by_hash = m_index.get<ByTxHash>();
        assert(it != by_hash.end());
        assert(it->GetState() == State::CANDIDATE_DELAYED);
        Modify<ByTxHash>(it, [](Announcement& ann) { ann.SetState(State::CANDIDATE_READY); });
        // Becoming ready moved the announcement to its place by priority, so the neighbour is read
        // only now. The selected one, if any, comes directly after the last ready one.
        const auto it_next = std::next(it);
        if (it_next == by_hash.end() || it_next->m_txhash != it->m_txhash || it_next->GetState() == State::COMPLETED) {
            // Nothing of the hash is selected and no ready one ranks above it.
            Modify<ByTxHash>(it, [](Announcement& ann) { ann.SetState(State::CANDIDATE_BEST); });
        } else if (it_next->GetState() == State::CANDIDATE_BEST && m_computer(*it) > m_computer(*it_next)) {
            // Example: with 5 ready and 7 best, a newcomer of 9 gives the order 5, 9, 7 and swaps
            // roles with 7. A newcomer of 6 stays ready. A requested neighbour is not displaced.
            Modify<ByTxHash>(it_next, [](Announcement& ann) { ann.SetState(State::CANDIDATE_READY); });
            Modify<ByTxHash>(it, [](Announcement& ann) { ann.SetState(State::CANDIDATE_BEST); });
        }
    }

    /** Gives a new state (completed or delayed), handing the selection to the best ready one. */
    void ChangeAndReselect(Iter<ByTxHash> it, State new_state)
    {
        auto& by_hash = m_index.get<ByTxHash>();
        assert(new_state == State::COMPLETED || new_state == State::CANDIDATE_DELAYED);
        assert(it != by_hash.end());
        if (it->IsSelected() && it != by_hash.begin()) {
            // Ready ones sort by rising priority just before the selected one, so the predecessor
            // is the best replacement. It must be found before the change moves this announcement
            // elsewhere.
            const auto it_prev = std::prev(it);
            if (it_prev->m_txhash == it->m_txhash && it_prev->GetState() == State::CANDIDATE_READY) {
                Modify<ByTxHash>(it_prev, [](Announcement& ann) { ann.SetState(State::CANDIDATE_BEST); });
            }
        }
        Modify<ByTxHash>(it, [new_state](Announcement& ann) { ann.SetState(new_state); });
    }

    /** Completes an announcement; when it was the hash's last open one the whole hash goes.
     *  Whether the announcement still exists. */
    bool MakeCompleted(Iter<ByTxHash> it)
    {
        auto& by_hash = m_index.get<ByTxHash>();
        assert(it != by_hash.end());
        if (it->GetState() == State::COMPLETED) return true;
        // Whatever precedes this announcement within the hash has the same or an earlier state, so
        // it is open without a look at its state. A following one may be completed and needs the
        // check.
        const bool open_before{it != by_hash.begin() && std::prev(it)->m_txhash == it->m_txhash};
        const auto it_next = std::next(it);
        const bool open_after{it_next != by_hash.end() && it_next->m_txhash == it->m_txhash &&
                              it_next->GetState() != State::COMPLETED};
        if (open_before || open_after) {
            ChangeAndReselect(it, State::COMPLETED);
            return true;
        }
        // No open one precedes it, so this is the hash's first announcement and the loop removes
        // them all. The hash is copied because the first erase destroys its source. Example: with
        // one requested and one completed, completing the first erases both.
        const uint256 txhash{it->m_txhash};
        do {
            it = Erase<ByTxHash>(it);
        } while (it != by_hash.end() && it->m_txhash == txhash);
        return false;
    }

    /** Brings every announcement to the time now: due ones ready, due requests expired, and
     *  after the clock went back, future ones delayed again. */
    void SetTimePoint(std::chrono::microseconds now, std::vector<std::pair<NodeId, GenTxid>>* expired)
    {
        if (expired) expired->clear();
        auto& by_time = m_index.get<ByTime>();
        // Each round takes the front announcement out of the waiting class or erases it, so the
        // loop ends. A time equal to now counts as due.
        while (!m_index.empty()) {
            const auto it = by_time.begin();
            if (it->GetState() == State::CANDIDATE_DELAYED && it->m_time <= now) {
                PromoteCandidateReady(m_index.project<ByTxHash>(it));
            } else if (it->GetState() == State::REQUESTED && it->m_time <= now) {
                // Recorded before completing, which may erase the announcement.
                if (expired) expired->emplace_back(it->m_peer, it->ToGenTxid());
                MakeCompleted(m_index.project<ByTxHash>(it));
            } else {
                break;
            }
        }
        // A selectable time ahead of now means the clock went back: one ready since 100 is delayed
        // again when now is 90. If the selection passes to another that is also ahead, a later
        // round delays that one too. Requests in flight stay requested.
        while (!m_index.empty()) {
            const auto it = std::prev(by_time.end());
            if (!it->IsSelectable() || it->m_time <= now) break;
            ChangeAndReselect(m_index.project<ByTxHash>(it), State::CANDIDATE_DELAYED);
        }
    }

    uint64_t m_next_sequence{0};
    // Must stay declared before m_index, whose hash-order extractor keeps a reference to it:
    // members are built in this order and destroyed in reverse.
    const PriorityComputer m_computer;
    Index m_index;
    std::unordered_map<NodeId, PeerCounts> m_peer_counts;
};

TxRequestTracker::TxRequestTracker(bool deterministic) : m_impl{std::make_unique<Impl>(deterministic)} {}
// Defined here because unique_ptr needs the complete Impl type to delete it.
TxRequestTracker::~TxRequestTracker() = default;

void TxRequestTracker::ReceivedInv(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime)
{
    m_impl->ReceivedInv(peer, gtxid, preferred, reqtime);
}
void TxRequestTracker::RequestedTx(NodeId peer, const uint256& txhash, std::chrono::microseconds expiry)
{
    m_impl->RequestedTx(peer, txhash, expiry);
}
void TxRequestTracker::ReceivedResponse(NodeId peer, const uint256& txhash) { m_impl->ReceivedResponse(peer, txhash); }
std::vector<GenTxid> TxRequestTracker::GetRequestable(NodeId peer, std::chrono::microseconds now,
                                                      std::vector<std::pair<NodeId, GenTxid>>* expired)
{
    return m_impl->GetRequestable(peer, now, expired);
}
void TxRequestTracker::DisconnectedPeer(NodeId peer) { m_impl->DisconnectedPeer(peer); }
void TxRequestTracker::ForgetTxHash(const uint256& txhash) { m_impl->ForgetTxHash(txhash); }
size_t TxRequestTracker::Count(NodeId peer) const { return m_impl->Count(peer); }
size_t TxRequestTracker::CountInFlight(NodeId peer) const { return m_impl->CountInFlight(peer); }
size_t TxRequestTracker::Size() const { return m_impl->Size(); }
std::vector<TxRequestTracker::AnnouncementView> TxRequestTracker::TestAnnouncements() const { return m_impl->Announcements(); }
// Works for a triple with no stored announcement too, since only the arguments and the keys enter
// the priority.
uint64_t TxRequestTracker::TestPriority(const uint256& txhash, NodeId peer, bool preferred) const
{
    return m_impl->PriorityOf(txhash, peer, preferred);
}
bool TxRequestTracker::TestCheckInvariants() const { return m_impl->CheckInvariants(); }
