/*
 * Transactions whose parents are not yet known are kept here, keyed by wtxid, until a parent turns
 * up, a block settles their inputs, they expire or space runs out. The main map owns the entries;
 * a dense list and an index by spent outpoint hold iterators into it, so insertion and removal
 * must update all three together. An accepted parent is matched to its spenders through the
 * outpoint index, which queues their ids in per-peer work sets that are later drained one
 * transaction at a time. Adding never enforces a count limit, so callers bound the pool by a
 * separate limiting call.
 */
#include <txorphanage.h>

#include <consensus/validation.h>
#include <logging.h>
#include <policy/policy.h>
#include <random.h>
#include <util/time.h>

#include <algorithm>
#include <cassert>

namespace {
int64_t OrphanClockNow() { return GetTime<std::chrono::seconds>().count(); }
} // namespace

// Returns false, storing nothing, for a wtxid already held or a transaction above the weight
// limit; a weight exactly at the limit is accepted. A duplicate keeps its first peer and expiry.
bool TxOrphanage::AddTx(const CTransactionRef& tx, NodeId peer)
{
    const Wtxid& wtxid{tx->GetWitnessHash()};
    if (m_orphans.count(wtxid)) return false;
    const int64_t weight{GetTransactionWeight(*tx)};
    if (weight > MAX_STANDARD_TX_WEIGHT) {
        LogCategoryMessage(VLLog::TXPACKAGES, VLLog::Level::Debug, "ignoring large orphan tx (size: %u, txid: %s, wtxid: %s)\n",
                           weight, tx->GetHash().ToString(), wtxid.ToString());
        return false;
    }
    // The list size is read before the push, so it is the index the new entry is about to occupy.
    // With three entries stored, list_pos becomes 3.
    const auto it = m_orphans.emplace(wtxid, OrphanEntry{tx, peer, OrphanClockNow() + ORPHAN_EXPIRE_TIME, m_orphan_list.size()}).first;
    m_orphan_list.push_back(it);
    for (const CTxIn& in : tx->vin) m_spenders_by_outpoint[in.prevout].insert(it);
    LogCategoryMessage(VLLog::TXPACKAGES, VLLog::Level::Debug, "stored orphan tx %s (wtxid=%s), weight: %u (mapsz %u outsz %u)\n",
                       tx->GetHash().ToString(), wtxid.ToString(), weight, m_orphans.size(), m_spenders_by_outpoint.size());
    return true;
}

// Returns the number of entries removed, 0 or 1, so callers can sum results and pass ids that are
// already gone. Work sets are left alone; GetTxToReconsider skips ids that no longer resolve.
int TxOrphanage::EraseTx(const Wtxid& wtxid)
{
    const auto it = m_orphans.find(wtxid);
    if (it == m_orphans.end()) return 0;
    for (const CTxIn& in : it->second.orphan_tx->vin) {
        const auto spenders = m_spenders_by_outpoint.find(in.prevout);
        // Inputs that repeat a prevout share one index entry, which the first of them may already
        // have removed.
        if (spenders == m_spenders_by_outpoint.end()) continue;
        spenders->second.erase(it);
        // Dropping empty sets keeps the index limited to outpoints that some stored orphan spends.
        if (spenders->second.empty()) m_spenders_by_outpoint.erase(spenders);
    }
    // The last entry takes the freed slot, so that the list stays dense.
    const size_t old_pos{it->second.list_pos};
    assert(m_orphan_list[old_pos] == it);
    if (old_pos + 1 != m_orphan_list.size()) {
        // Erasing B from [A, B, C, D] copies D into slot 1 and sets its list_pos to 1; the pop
        // below then leaves [A, D, C]. No other positions change, so removal from the list takes
        // constant time.
        const OrphanIt moved{m_orphan_list.back()};
        m_orphan_list[old_pos] = moved;
        moved->second.list_pos = old_pos;
    }
    // Expiry minus the lifetime is the time of insertion, so this is the number of seconds the
    // entry was held.
    const int64_t age{OrphanClockNow() + ORPHAN_EXPIRE_TIME - it->second.expire_time};
    LogCategoryMessage(VLLog::TXPACKAGES, VLLog::Level::Debug, "   removed orphan tx %s (wtxid=%s) after %ds\n",
                       it->second.orphan_tx->GetHash().ToString(), wtxid.ToString(), age);
    m_orphan_list.pop_back();
    // This must come last: the index, the list and the log message all use the iterator, and wtxid
    // may itself refer to the key destroyed here.
    m_orphans.erase(it);
    return 1;
}

void TxOrphanage::EraseForPeer(NodeId peer)
{
    m_work_sets.erase(peer);
    int erased{0};
    for (auto it = m_orphans.begin(); it != m_orphans.end();) {
        // Step forward before erasing, since EraseTx invalidates the iterator to the removed
        // entry.
        const auto current = it++;
        if (current->second.from_peer == peer) erased += EraseTx(current->first);
    }
    if (erased > 0) {
        LogCategoryMessage(VLLog::TXPACKAGES, VLLog::Level::Debug, "Erased %d orphan transaction(s) from peer=%d\n", erased, peer);
    }
}

// Expired entries go first, so random eviction only has to remove what still exceeds max_orphans.
void TxOrphanage::LimitOrphans(unsigned int max_orphans, FastRandomContext& rng)
{
    const int64_t now{OrphanClockNow()};
    if (m_next_expiry_sweep <= now) {
        // This starting value caps the next sweep at one lifetime from now. For example, with a
        // lifetime of 1200 and an interval of 300, a sweep at 1000 starts from 1900 and schedules
        // 2200 if nothing expires sooner; a survivor expiring at 1500 brings that down to 1800.
        // The added interval lets nearby expiries be handled in one pass.
        int64_t min_exp{now + ORPHAN_EXPIRE_TIME - ORPHAN_SWEEP_INTERVAL};
        int erased{0};
        for (auto it = m_orphans.begin(); it != m_orphans.end();) {
            const auto current = it++;
            if (current->second.expire_time <= now) {
                erased += EraseTx(current->first);
            } else {
                min_exp = std::min(min_exp, current->second.expire_time);
            }
        }
        m_next_expiry_sweep = min_exp + ORPHAN_SWEEP_INTERVAL;
        if (erased > 0) {
            LogCategoryMessage(VLLog::TXPACKAGES, VLLog::Level::Debug, "Erased %d orphan tx due to expiration\n", erased);
        }
    }
    unsigned int evicted{0};
    while (m_orphans.size() > max_orphans) {
        // The dense list makes a uniform pick possible by index. It cannot be empty here, because
        // it has as many entries as the map, which exceeds max_orphans.
        const size_t pick{rng.RandomRange(m_orphan_list.size())};
        EraseTx(m_orphan_list[pick]->first);
        ++evicted;
    }
    if (evicted > 0) LogCategoryMessage(VLLog::TXPACKAGES, VLLog::Level::Debug, "orphanage overflow, removed %u tx\n", evicted);
}

// Each child is queued for the peer that supplied the child, whichever peer sent the parent. A
// child spending several outputs is queued once, as work sets hold unique ids.
void TxOrphanage::AddChildrenToWorkSet(const CTransaction& tx)
{
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        const auto spenders = m_spenders_by_outpoint.find(COutPoint{tx.GetHash(), i});
        if (spenders == m_spenders_by_outpoint.end()) continue;
        for (const OrphanIt& child : spenders->second) {
            m_work_sets[child->second.from_peer].insert(child->first);
            LogCategoryMessage(VLLog::TXPACKAGES, VLLog::Level::Debug, "added %s (wtxid=%s) to peer %d workset\n",
                               child->second.orphan_tx->GetHash().ToString(), child->first.ToString(), child->second.from_peer);
        }
    }
}

// Ids leave the work set as they are read, so one is handed out once per queuing, while the orphan
// itself stays stored until erased. Ids of orphans erased in the meantime are discarded along the
// way.
CTransactionRef TxOrphanage::GetTxToReconsider(NodeId peer)
{
    const auto work = m_work_sets.find(peer);
    if (work == m_work_sets.end()) return nullptr;
    while (!work->second.empty()) {
        const Wtxid wtxid{*work->second.begin()};
        work->second.erase(work->second.begin());
        const auto it = m_orphans.find(wtxid);
        if (it != m_orphans.end()) return it->second.orphan_tx;
    }
    return nullptr;
}

// True means only that ids are queued. They may all belong to erased orphans, in which case
// GetTxToReconsider still returns null.
bool TxOrphanage::HaveTxToReconsider(NodeId peer)
{
    const auto work = m_work_sets.find(peer);
    return work != m_work_sets.end() && !work->second.empty();
}

void TxOrphanage::EraseForBlock(const CBlock& block)
{
    // Ids are gathered first because EraseTx alters the very spender sets being walked. An orphan
    // sharing two inputs with the block appears twice, and its second erase counts 0.
    std::vector<Wtxid> to_erase;
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxIn& in : tx->vin) {
            const auto spenders = m_spenders_by_outpoint.find(in.prevout);
            if (spenders == m_spenders_by_outpoint.end()) continue;
            for (const OrphanIt& orphan : spenders->second) to_erase.push_back(orphan->first);
        }
    }
    if (to_erase.empty()) return;
    int erased{0};
    for (const Wtxid& wtxid : to_erase) erased += EraseTx(wtxid);
    LogCategoryMessage(VLLog::TXPACKAGES, VLLog::Level::Debug, "Erased %d orphan transaction(s) included or conflicted by block\n",
                       erased);
}

// Collects the stored spenders of the parent's outputs that pass the filter. A child spending two
// outputs appears twice, so callers must remove repeats.
template <typename Keep>
std::vector<TxOrphanage::OrphanMap::const_iterator> TxOrphanage::Children(const CTransaction& parent, Keep keep) const
{
    std::vector<OrphanMap::const_iterator> children;
    for (uint32_t i = 0; i < parent.vout.size(); ++i) {
        const auto spenders = m_spenders_by_outpoint.find(COutPoint{parent.GetHash(), i});
        if (spenders == m_spenders_by_outpoint.end()) continue;
        for (const OrphanIt& child : spenders->second) {
            if (keep(child->second)) children.push_back(child);
        }
    }
    return children;
}

std::vector<CTransactionRef> TxOrphanage::GetChildrenFromSamePeer(const CTransactionRef& parent, NodeId peer) const
{
    auto children = Children(*parent, [peer](const OrphanEntry& e) { return e.from_peer == peer; });
    // Newest first; at equal expiry by the entry's address, which keeps repeats adjacent.
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
        if (a->second.expire_time != b->second.expire_time) return a->second.expire_time > b->second.expire_time;
        return std::less<const OrphanEntry*>{}(&a->second, &b->second);
    });
    children.erase(std::unique(children.begin(), children.end()), children.end());
    std::vector<CTransactionRef> out;
    out.reserve(children.size());
    for (const auto& child : children) out.push_back(child->second.orphan_tx);
    return out;
}

std::vector<std::pair<CTransactionRef, NodeId>> TxOrphanage::GetChildrenFromDifferentPeer(const CTransactionRef& parent, NodeId peer) const
{
    auto children = Children(*parent, [peer](const OrphanEntry& e) { return e.from_peer != peer; });
    // Sorting by wtxid puts repeats side by side, as std::unique needs, and gives a fixed order.
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a->first < b->first; });
    children.erase(std::unique(children.begin(), children.end()), children.end());
    std::vector<std::pair<CTransactionRef, NodeId>> out;
    out.reserve(children.size());
    for (const auto& child : children) out.emplace_back(child->second.orphan_tx, child->second.from_peer);
    return out;
}

std::vector<Wtxid> TxOrphanage::TestOrphanList() const
{
    std::vector<Wtxid> out;
    for (const OrphanIt& it : m_orphan_list) out.push_back(it->first);
    return out;
}

std::set<Wtxid> TxOrphanage::TestWorkSet(NodeId peer) const
{
    const auto it = m_work_sets.find(peer);
    return it == m_work_sets.end() ? std::set<Wtxid>{} : it->second;
}

std::optional<std::pair<NodeId, int64_t>> TxOrphanage::TestEntry(const Wtxid& wtxid) const
{
    const auto it = m_orphans.find(wtxid);
    if (it == m_orphans.end()) return std::nullopt;
    return std::pair{it->second.from_peer, it->second.expire_time};
}
