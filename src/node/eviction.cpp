#include <node/eviction.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <map>

namespace {

// Comparators are function objects, so that the sorts inline them.
struct LaterConnectedFirst {
    bool operator()(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b) const
    {
        return a.connected_time > b.connected_time;
    }
};

struct OrderByKeyedNetGroup {
    bool operator()(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b) const
    {
        return a.keyed_net_group < b.keyed_net_group;
    }
};

struct OrderByMinPingDescending {
    bool operator()(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b) const
    {
        return a.min_ping_time > b.min_ping_time;
    }
};

struct OrderByLastTxTime {
    bool operator()(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b) const
    {
        if (a.last_tx_time != b.last_tx_time) return a.last_tx_time < b.last_tx_time;
        if (a.relays_txs != b.relays_txs) return b.relays_txs;
        if (a.bloom_filter_loaded != b.bloom_filter_loaded) return a.bloom_filter_loaded;
        return LaterConnectedFirst{}(a, b);
    }
};

struct OrderByBlockRelayOnlyTime {
    bool operator()(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b) const
    {
        if (a.relays_txs != b.relays_txs) return a.relays_txs;
        if (a.last_block_time != b.last_block_time) return a.last_block_time < b.last_block_time;
        if (a.has_desirable_services != b.has_desirable_services) return b.has_desirable_services;
        return LaterConnectedFirst{}(a, b);
    }
};

struct OrderByLastBlockTime {
    bool operator()(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b) const
    {
        if (a.last_block_time != b.last_block_time) return a.last_block_time < b.last_block_time;
        if (a.has_desirable_services != b.has_desirable_services) return b.has_desirable_services;
        return LaterConnectedFirst{}(a, b);
    }
};

/** Puts the members of one network class last, longest-connected last. */
struct OrderByNetworkThenConnected {
    bool local;
    Network net;
    bool operator()(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b) const
    {
        if (local && a.is_local != b.is_local) return b.is_local;
        if ((a.network == net) != (b.network == net)) return b.network == net;
        return LaterConnectedFirst{}(a, b);
    }
};

struct AnyCandidate {
    bool operator()(const NodeEvictionCandidate&) const { return true; }
};

/** The steps work on pointers into the caller's candidates: they move eight bytes where a
 *  record is many times that. */
using CandidateRef = const NodeEvictionCandidate*;

/** Protects (removes) those of the last k in the comparator's order that the predicate
 *  accepts. Only which candidates are last matters, never their order, so a partition
 *  serves instead of a sort: the next step orders the rest afresh, and the ratio step ends
 *  with a full sort. Ties at the cut may go either way, as with any unstable sort. */
template <typename Comparator, typename Predicate = AnyCandidate>
void EraseLastKElements(std::vector<CandidateRef>& candidates, Comparator comparator, size_t k, Predicate predicate = {})
{
    const size_t m = std::min(k, candidates.size());
    const auto cut = candidates.end() - static_cast<std::ptrdiff_t>(m);
    if (m > 0 && m < candidates.size()) {
        std::nth_element(candidates.begin(), cut, candidates.end(),
                         [&](CandidateRef a, CandidateRef b) { return comparator(*a, *b); });
    }
    candidates.erase(std::remove_if(cut, candidates.end(), [&](CandidateRef n) { return predicate(*n); }),
                     candidates.end());
}

struct DisadvantagedNetworkClass {
    bool is_local;
    Network network;
    size_t count;
};

bool InClass(const DisadvantagedNetworkClass& c, const NodeEvictionCandidate& n)
{
    return c.is_local ? n.is_local : n.network == c.network;
}

void ProtectByRatio(std::vector<CandidateRef>& candidates)
{
    const size_t initial_size = candidates.size();
    const size_t total_protect = initial_size / 2;

    std::array<DisadvantagedNetworkClass, 4> classes{{
        {false, NET_CJDNS, 0},
        {false, NET_I2P, 0},
        {true, NET_MAX, 0},
        {false, NET_ONION, 0},
    }};
    for (auto& c : classes) {
        c.count = static_cast<size_t>(
            std::count_if(candidates.begin(), candidates.end(), [&](CandidateRef n) { return InClass(c, *n); }));
    }
    // Stable: classes of equal count keep the order above.
    std::stable_sort(classes.begin(), classes.end(),
                     [](const DisadvantagedNetworkClass& a, const DisadvantagedNetworkClass& b) { return a.count < b.count; });

    const size_t max_protect_by_network = total_protect / 2;
    size_t num_protected = 0;
    while (num_protected < max_protect_by_network) {
        const size_t num_classes = static_cast<size_t>(
            std::count_if(classes.begin(), classes.end(), [](const DisadvantagedNetworkClass& c) { return c.count != 0; }));
        if (num_classes == 0) break;
        const size_t per_class = std::max<size_t>((max_protect_by_network - num_protected) / num_classes, 1);
        bool protected_any = false;
        bool done = false;
        for (auto& c : classes) {
            if (c.count == 0) continue;
            const size_t before = candidates.size();
            EraseLastKElements(candidates, OrderByNetworkThenConnected{c.is_local, c.network}, per_class,
                               [&c](const NodeEvictionCandidate& n) { return InClass(c, n); });
            const size_t delta = before - candidates.size();
            if (delta > 0) {
                protected_any = true;
                num_protected += delta;
                if (num_protected >= max_protect_by_network) {
                    done = true;
                    break;
                }
                c.count -= delta;
            }
        }
        if (done || !protected_any) break;
    }
    assert(num_protected == initial_size - candidates.size());
    // The longest-connected up to half of all, then the rest sorted newest first, even with
    // nothing left to protect: the choice of the victim walks them in that order.
    const auto later_first = [](CandidateRef a, CandidateRef b) { return LaterConnectedFirst{}(*a, *b); };
    EraseLastKElements(candidates, LaterConnectedFirst{}, total_protect - num_protected);
    std::sort(candidates.begin(), candidates.end(), later_first);
}

} // namespace

void ProtectEvictionCandidatesByRatio(std::vector<NodeEvictionCandidate>& candidates)
{
    std::vector<CandidateRef> refs;
    refs.reserve(candidates.size());
    for (const NodeEvictionCandidate& n : candidates) refs.push_back(&n);
    ProtectByRatio(refs);
    std::vector<NodeEvictionCandidate> left;
    left.reserve(refs.size());
    for (CandidateRef n : refs) left.push_back(*n);
    candidates = std::move(left);
}

std::optional<NodeId> SelectNodeToEvict(std::vector<NodeEvictionCandidate>&& candidates_in)
{
    std::vector<CandidateRef> candidates;
    candidates.reserve(candidates_in.size());
    for (const NodeEvictionCandidate& n : candidates_in) {
        if (!n.noban && n.conn_type == ConnectionType::INBOUND) candidates.push_back(&n);
    }

    // Each protects peers for a quality that an attacker finds hard to fake all at once.
    EraseLastKElements(candidates, OrderByKeyedNetGroup{}, 4);
    EraseLastKElements(candidates, OrderByMinPingDescending{}, 8);
    EraseLastKElements(candidates, OrderByLastTxTime{}, 4);
    EraseLastKElements(candidates, OrderByBlockRelayOnlyTime{}, 8,
                       [](const NodeEvictionCandidate& n) { return !n.relays_txs && n.has_desirable_services; });
    EraseLastKElements(candidates, OrderByLastBlockTime{}, 4);

    ProtectByRatio(candidates);
    if (candidates.empty()) return std::nullopt;

    if (std::any_of(candidates.begin(), candidates.end(), [](CandidateRef n) { return n->prefer_evict; })) {
        std::erase_if(candidates, [](CandidateRef n) { return !n->prefer_evict; });
    }

    // Later-connected first still: each group's first member is its newest. Only a group's
    // size and first member matter, so that is all the map keeps.
    struct Group {
        uint32_t size{0};
        NodeId newest{0};
        int64_t newest_time{0};
    };
    std::map<uint64_t, Group> groups;
    uint32_t best_size{0};
    int64_t best_time{0};
    NodeId best{0};
    for (CandidateRef n : candidates) {
        Group& group = groups[n->keyed_net_group];
        if (group.size++ == 0) {
            group.newest = n->id;
            group.newest_time = n->connected_time;
        }
        if (group.size > best_size || (group.size == best_size && group.newest_time > best_time)) {
            best_size = group.size;
            best_time = group.newest_time;
            best = group.newest;
        }
    }
    return best;
}
