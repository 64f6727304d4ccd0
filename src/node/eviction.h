#ifndef VORLENT_NODE_EVICTION_H
#define VORLENT_NODE_EVICTION_H

// The choice of the inbound peer to drop when every inbound slot is taken. Works on copied
// records only: no peer is touched and no lock is taken.

#include <netaddress.h>
#include <node/connection_types.h>

#include <cstdint>
#include <optional>
#include <vector>

using NodeId = int64_t;

/** What the choice reads of one peer, copied out under the node list's lock. */
struct NodeEvictionCandidate {
    NodeId id;
    int64_t connected_time;  //!< seconds since the epoch
    int64_t min_ping_time;   //!< microseconds; the largest value when never measured
    int64_t last_block_time; //!< seconds; 0 if never
    int64_t last_tx_time;    //!< seconds; 0 if never
    bool has_desirable_services;
    bool relays_txs;
    bool bloom_filter_loaded;
    uint64_t keyed_net_group;
    bool prefer_evict;
    bool is_local;
    Network network;
    bool noban;
    ConnectionType conn_type;
};

/** Protects up to half of the candidates (removes them from the vector): first the
 *  longest-connected of the disadvantaged networks (CJDNS, I2P, localhost, onion), up to a
 *  quarter, then the longest-connected of the rest. Leaves the vector later-connected first. */
void ProtectEvictionCandidatesByRatio(std::vector<NodeEvictionCandidate>& candidates);

/** The inbound peer to evict, or nothing when every candidate is protected. */
std::optional<NodeId> SelectNodeToEvict(std::vector<NodeEvictionCandidate>&& candidates);

#endif // VORLENT_NODE_EVICTION_H
