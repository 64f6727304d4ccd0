#ifndef VORLENT_TXORPHANAGE_H
#define VORLENT_TXORPHANAGE_H

// Transactions that spend outputs the node does not know yet, kept until a parent arrives:
// who sent each one, which orphans spend an outpoint, which are due for another try by
// their sender, and bounds by expiry and uniform random eviction. It validates nothing and
// has no lock: the owner serialises every call.

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class FastRandomContext;

using NodeId = int64_t;

class TxOrphanage
{
public:
    /** Lifetime of an orphan, in seconds. */
    static constexpr int64_t ORPHAN_EXPIRE_TIME{20 * 60};
    /** Slack between the earliest remaining expiry and the next expiry scan, in seconds. */
    static constexpr int64_t ORPHAN_SWEEP_INTERVAL{5 * 60};

    /** Stores the orphan from the peer; false when it is stored already or too heavy. */
    bool AddTx(const CTransactionRef& tx, NodeId peer);
    /** 1 when an orphan of the wtxid was erased, else 0. */
    int EraseTx(const Wtxid& wtxid);
    /** Erases the peer's orphans and its work set. */
    void EraseForPeer(NodeId peer);
    /** Erases the expired orphans (when a scan is due), then random ones above the limit. */
    void LimitOrphans(unsigned int max_orphans, FastRandomContext& rng);
    /** The orphans spending the accepted transaction become due for their senders. */
    void AddChildrenToWorkSet(const CTransaction& tx);
    /** The peer's next due orphan, smallest wtxid first, or null; the orphan stays stored. */
    CTransactionRef GetTxToReconsider(NodeId peer);
    /** Whether the peer's work set is not empty (it may name erased orphans). */
    bool HaveTxToReconsider(NodeId peer);
    /** Erases the orphans the block contains or conflicts with. */
    void EraseForBlock(const CBlock& block);
    bool HaveTx(const Wtxid& wtxid) const { return m_orphans.count(wtxid) > 0; }
    size_t Size() const { return m_orphans.size(); }
    /** The parent's children from the peer, the most recently stored first. */
    std::vector<CTransactionRef> GetChildrenFromSamePeer(const CTransactionRef& parent, NodeId peer) const;
    /** The parent's children from other peers with their senders, by wtxid. */
    std::vector<std::pair<CTransactionRef, NodeId>> GetChildrenFromDifferentPeer(const CTransactionRef& parent, NodeId peer) const;

    /** The wtxids of the random-pick list in slot order. Tests only. */
    std::vector<Wtxid> TestOrphanList() const;
    /** The peer's work set. Tests only. */
    std::set<Wtxid> TestWorkSet(NodeId peer) const;
    /** Sender and expiry of a stored orphan. Tests only. */
    std::optional<std::pair<NodeId, int64_t>> TestEntry(const Wtxid& wtxid) const;
    /** Number of outpoints some orphan spends. Tests only. */
    size_t TestOutpointCount() const { return m_spenders_by_outpoint.size(); }

private:
    struct OrphanEntry {
        CTransactionRef orphan_tx;
        NodeId from_peer;
        /** Node-clock seconds at which the orphan expires. */
        int64_t expire_time;
        size_t list_pos;
    };
    using OrphanMap = std::map<Wtxid, OrphanEntry>;
    using OrphanIt = OrphanMap::iterator;
    struct ByWtxid {
        bool operator()(const OrphanIt& a, const OrphanIt& b) const { return a->first < b->first; }
    };

    /** The spenders of each output of the parent that pass keep, once each in no order. */
    template <typename Keep>
    std::vector<OrphanMap::const_iterator> Children(const CTransaction& parent, Keep keep) const;

    OrphanMap m_orphans;
    std::map<NodeId, std::set<Wtxid>> m_work_sets;
    std::map<COutPoint, std::set<OrphanIt, ByWtxid>> m_spenders_by_outpoint;
    std::vector<OrphanIt> m_orphan_list;
    int64_t m_next_expiry_sweep{0};
};

#endif // VORLENT_TXORPHANAGE_H
