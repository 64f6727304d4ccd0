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

struct AnyCandidate {
    bool operator()(const NodeEvictionCandidate&) const { return true; }
};

/** The steps work on pointers into the caller's candidates: they move eight bytes where a
 *  record is many times that. */
using CandidateRef = const NodeEvictionCandidate*;

/** Up to this many, the last of a step are found in one pass that keeps the candidates in
 *  their order, and so in memory order, for the next step. */
constexpr size_t EVICTION_SCAN_LIMIT{8};

/** Protects (removes) those of the last k in the comparator's order that the predicate
 *  accepts. Only which candidates are last matters, never their order: the ratio step ends
 *  with a full sort where one is read. Ties at the cut may go either way, as with any
 *  unstable sort. */
template <typename Comparator, typename Predicate = AnyCandidate>
void EraseLastKElements(std::vector<CandidateRef>& candidates, Comparator comparator, size_t k, Predicate predicate = {})
{
    const size_t m = std::min(k, candidates.size());
    if (m == 0) return;
    if (m == candidates.size() || m > EVICTION_SCAN_LIMIT) {
        const auto cut = candidates.end() - static_cast<std::ptrdiff_t>(m);
        if (m < candidates.size()) {
            std::nth_element(candidates.begin(), cut, candidates.end(),
                             [&](CandidateRef a, CandidateRef b) { return comparator(*a, *b); });
        }
        candidates.erase(std::remove_if(cut, candidates.end(), [&](CandidateRef n) { return predicate(*n); }),
                         candidates.end());
        return;
    }
    // The positions of the m last so far, first in order first: a candidate enters only past
    // the first of them.
    std::array<size_t, EVICTION_SCAN_LIMIT> last;
    size_t held = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const NodeEvictionCandidate& n = *candidates[i];
        if (held == m) {
            if (!comparator(*candidates[last[0]], n)) continue;
            std::copy(last.begin() + 1, last.begin() + held, last.begin());
            --held;
        }
        size_t at = held;
        for (; at > 0 && comparator(n, *candidates[last[at - 1]]); --at) last[at] = last[at - 1];
        last[at] = i;
        ++held;
    }
    const auto protected_end =
        std::remove_if(last.begin(), last.begin() + held, [&](size_t i) { return !predicate(*candidates[i]); });
    if (protected_end == last.begin()) return;
    std::sort(last.begin(), protected_end);
    // Close the gaps from the first protected position on.
    auto next = last.begin();
    size_t kept = *next;
    for (size_t i = *next; i < candidates.size(); ++i) {
        if (next != protected_end && *next == i) {
            ++next;
        } else {
            candidates[kept++] = candidates[i];
        }
    }
    candidates.resize(kept);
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

/** Protects what EraseLastKElements would with the order "members of the class last,
 *  longest-connected last", per_class and membership as the predicate: the per_class
 *  longest-connected members, or every member if fewer. Only the members need ordering. */
void ProtectLongestConnectedMembers(std::vector<CandidateRef>& candidates, const DisadvantagedNetworkClass& c,
                                    size_t per_class)
{
    const auto members = std::partition(candidates.begin(), candidates.end(),
                                        [&c](CandidateRef n) { return !InClass(c, *n); });
    auto cut = members;
    if (static_cast<size_t>(candidates.end() - members) > per_class) {
        cut = candidates.end() - static_cast<std::ptrdiff_t>(per_class);
        std::nth_element(members, cut, candidates.end(),
                         [](CandidateRef a, CandidateRef b) { return LaterConnectedFirst{}(*a, *b); });
    }
    candidates.erase(cut, candidates.end());
}

/** With sorted, the candidates left end later-connected first; without, in no order, for a
 *  caller that reads only which are left. */
void ProtectByRatio(std::vector<CandidateRef>& candidates, bool sorted)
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
            ProtectLongestConnectedMembers(candidates, c, per_class);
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
    // The longest-connected up to half of all; the order of the rest is a sort away.
    EraseLastKElements(candidates, LaterConnectedFirst{}, total_protect - num_protected);
    if (sorted) {
        std::sort(candidates.begin(), candidates.end(),
                  [](CandidateRef a, CandidateRef b) { return LaterConnectedFirst{}(*a, *b); });
    }
}

} // namespace

void ProtectEvictionCandidatesByRatio(std::vector<NodeEvictionCandidate>& candidates)
{
    std::vector<CandidateRef> refs;
    refs.reserve(candidates.size());
    for (const NodeEvictionCandidate& n : candidates) refs.push_back(&n);
    ProtectByRatio(refs, /*sorted=*/true);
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

    ProtectByRatio(candidates, /*sorted=*/false);
    if (candidates.empty()) return std::nullopt;

    if (std::any_of(candidates.begin(), candidates.end(), [](CandidateRef n) { return n->prefer_evict; })) {
        std::erase_if(candidates, [](CandidateRef n) { return !n->prefer_evict; });
    }

    // The choice walks the candidates later-connected first and keeps the first group to reach
    // the largest size, a later one only when its newest member is newer still. A group reaches
    // its size at its oldest member, so the walk's choice is the group largest by size, then by
    // its newest member's time, then by its oldest member's; that needs no sorted walk, only
    // each group's size and its two ends. Equal times leave the order open, as any sort would.
    struct Group {
        uint32_t size{0};
        CandidateRef newest{nullptr};
        int64_t oldest_time{0};
    };
    std::map<uint64_t, Group> groups;
    for (CandidateRef n : candidates) {
        Group& group = groups[n->keyed_net_group];
        if (group.size++ == 0) {
            group.newest = n;
            group.oldest_time = n->connected_time;
            continue;
        }
        if (n->connected_time > group.newest->connected_time) group.newest = n;
        group.oldest_time = std::min(group.oldest_time, n->connected_time);
    }
    const Group* best{nullptr};
    for (const auto& [key, group] : groups) {
        if (best == nullptr || group.size > best->size ||
            (group.size == best->size && (group.newest->connected_time > best->newest->connected_time ||
                                          (group.newest->connected_time == best->newest->connected_time &&
                                           group.oldest_time > best->oldest_time)))) {
            best = &group;
        }
    }
    return best->newest->id;
}
