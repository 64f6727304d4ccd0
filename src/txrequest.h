#ifndef VORLENT_TXREQUEST_H
#define VORLENT_TXREQUEST_H

// Which peer to download each announced transaction from, and when: every announcer of a
// hash is remembered, one is chosen by preference and a salted hash, at most one request
// per hash is outstanding, and a time-out, an answer without the transaction or a
// disconnection moves the request on to the next-best announcer. The tracker keeps no
// clock: every time comes from the caller. Not thread-safe; the caller serialises calls.

#include <primitives/transaction_identifier.h>
#include <uint256.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

using NodeId = int64_t;

class TxRequestTracker
{
public:
    /** With deterministic set, the priority keys are 0, so choices repeat from run to run. */
    explicit TxRequestTracker(bool deterministic = false);
    ~TxRequestTracker();
    TxRequestTracker(const TxRequestTracker&) = delete;
    TxRequestTracker& operator=(const TxRequestTracker&) = delete;

    /** A peer announced a hash; ignored when the peer already has an announcement of it. */
    void ReceivedInv(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime);
    /** The hash was requested from the peer; the request expires at expiry. */
    void RequestedTx(NodeId peer, const uint256& txhash, std::chrono::microseconds expiry);
    /** The peer answered about the hash (with the transaction or without it). */
    void ReceivedResponse(NodeId peer, const uint256& txhash);
    /**
     * Moves every announcement to the time now, then returns the hashes to request from the
     * peer, in the order the peer announced them. Requests that expired meanwhile, of any
     * peer, go to expired when it is given.
     */
    std::vector<GenTxid> GetRequestable(NodeId peer, std::chrono::microseconds now,
                                        std::vector<std::pair<NodeId, GenTxid>>* expired = nullptr);
    /** Drops the peer; its requested and best hashes pass to the other announcers. */
    void DisconnectedPeer(NodeId peer);
    /** Forgets every announcement of the hash. */
    void ForgetTxHash(const uint256& txhash);

    /** The peer's announcements in any state. */
    size_t Count(NodeId peer) const;
    /** The peer's announcements that are requested and not answered yet. */
    size_t CountInFlight(NodeId peer) const;
    /** All announcements of all peers. */
    size_t Size() const;

    /** One announcement as the tests read it: state value 0 delayed, 1 ready, 2 best,
     *  3 requested, 4 completed. */
    struct AnnouncementView {
        uint256 txhash;
        NodeId peer;
        bool is_wtxid;
        bool preferred;
        int state;
        std::chrono::microseconds time;
        uint64_t sequence;
    };
    /** Every announcement in (peer, hash) order. */
    std::vector<AnnouncementView> TestAnnouncements() const;
    /** The priority the tracker gives the peer's announcement of the hash. */
    uint64_t TestPriority(const uint256& txhash, NodeId peer, bool preferred) const;
    /** Checks the invariants; false when one is broken. */
    bool TestCheckInvariants() const;

private:
    class Impl;
    const std::unique_ptr<Impl> m_impl;
};

#endif // VORLENT_TXREQUEST_H
