#include <node/eviction.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <functional>
#include <map>

namespace {

bool LaterConnectedFirst(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.connected_time > b.connected_time;
}

bool OrderByKeyedNetGroup(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.keyed_net_group < b.keyed_net_group;
}

bool OrderByMinPingDescending(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.min_ping_time > b.min_ping_time;
}

bool OrderByLastTxTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    if (a.last_tx_time != b.last_tx_time) return a.last_tx_time < b.last_tx_time;
    if (a.relays_txs != b.relays_txs) return b.relays_txs;
    if (a.bloom_filter_loaded != b.bloom_filter_loaded) return a.bloom_filter_loaded;
    return LaterConnectedFirst(a, b);
}

bool OrderByBlockRelayOnlyTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    if (a.relays_txs != b.relays_txs) return a.relays_txs;
    if (a.last_block_time != b.last_block_time) return a.last_block_time < b.last_block_time;
    if (a.has_desirable_services != b.has_desirable_services) return b.has_desirable_services;
    return LaterConnectedFirst(a, b);
}

bool OrderByLastBlockTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    if (a.last_block_time != b.last_block_time) return a.last_block_time < b.last_block_time;
    if (a.has_desirable_services != b.has_desirable_services) return b.has_desirable_services;
    return LaterConnectedFirst(a, b);
}

/** Puts the members of one network class last, longest-connected last. */
struct OrderByNetworkThenConnected {
    bool local;
    Network net;
    bool operator()(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b) const
    {
        if (local && a.is_local != b.is_local) return b.is_local;
        if ((a.network == net) != (b.network == net)) return b.network == net;
        return LaterConnectedFirst(a, b);
    }
};

/** Sorts, then protects (removes) those of the last k that the predicate accepts. The
 *  order among equal keys is left to std::sort: nothing relies on it. */
template <typename Comparator>
void EraseLastKElements(
    std::vector<NodeEvictionCandidate>& candidates, Comparator comparator, size_t k,
    const std::function<bool(const NodeEvictionCandidate&)>& predicate = [](const NodeEvictionCandidate&) { return true; })
{
    std::sort(candidates.begin(), candidates.end(), comparator);
    const size_t m = std::min(k, candidates.size());
    candidates.erase(std::remove_if(candidates.end() - m, candidates.end(), predicate), candidates.end());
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

} // namespace

void ProtectEvictionCandidatesByRatio(std::vector<NodeEvictionCandidate>& candidates)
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
            std::count_if(candidates.begin(), candidates.end(), [&](const NodeEvictionCandidate& n) { return InClass(c, n); }));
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
    EraseLastKElements(candidates, LaterConnectedFirst, total_protect - num_protected);
}

std::optional<NodeId> SelectNodeToEvict(std::vector<NodeEvictionCandidate>&& candidates)
{
    std::erase_if(candidates, [](const NodeEvictionCandidate& n) { return n.noban; });
    std::erase_if(candidates, [](const NodeEvictionCandidate& n) { return n.conn_type != ConnectionType::INBOUND; });

    // Each protects peers for a quality that an attacker finds hard to fake all at once.
    EraseLastKElements(candidates, OrderByKeyedNetGroup, 4);
    EraseLastKElements(candidates, OrderByMinPingDescending, 8);
    EraseLastKElements(candidates, OrderByLastTxTime, 4);
    EraseLastKElements(candidates, OrderByBlockRelayOnlyTime, 8,
                       [](const NodeEvictionCandidate& n) { return !n.relays_txs && n.has_desirable_services; });
    EraseLastKElements(candidates, OrderByLastBlockTime, 4);

    ProtectEvictionCandidatesByRatio(candidates);
    if (candidates.empty()) return std::nullopt;

    if (std::any_of(candidates.begin(), candidates.end(), [](const NodeEvictionCandidate& n) { return n.prefer_evict; })) {
        std::erase_if(candidates, [](const NodeEvictionCandidate& n) { return !n.prefer_evict; });
    }

    // Later-connected first still: each group's first member is its newest.
    uint64_t best_group{0};
    uint32_t best_size{0};
    int64_t best_time{0};
    std::map<uint64_t, std::vector<NodeEvictionCandidate>> groups;
    for (const NodeEvictionCandidate& n : candidates) {
        auto& group = groups[n.keyed_net_group];
        group.push_back(n);
        const uint32_t size = static_cast<uint32_t>(group.size());
        const int64_t time = group.front().connected_time;
        if (size > best_size || (size == best_size && time > best_time)) {
            best_group = n.keyed_net_group;
            best_size = size;
            best_time = time;
        }
    }
    return groups[best_group].front().id;
}
