// The outbound connection scheduler with its address selection, and the address sources
// it draws on: fixed seeds, DNS seeds and address fetches.

#include <net.h>

#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <common/args.h>
#include <logging.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/interface_ui.h>
#include <random.h>
#include <util/strencodings.h>
#include <util/thread.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <cassert>
#include <set>

// Decodes a table of entries, each a network address in the V2 (BIP155) format followed by a
// two-byte port. Reading runs until the bytes are used up, so the table must end exactly at an
// entry boundary; a truncated entry makes the stream throw.
std::vector<CAddress> ConvertSeeds(const std::vector<uint8_t>& data)
{
    constexpr auto ONE_WEEK{std::chrono::seconds{7 * 24 * 60 * 60}};
    std::vector<CAddress> out;
    FastRandomContext rng;
    SpanReader reader{Span<const uint8_t>{data}};
    ParamsStream stream{reader, CNetAddr::V2};
    while (!reader.empty()) {
        CNetAddr ip;
        stream >> ip;
        uint8_t port_bytes[2];
        stream >> port_bytes;
        // The port is stored high byte first: the bytes 0x20 and 0x8D give 0x208D, which is 8333.
        const uint16_t port = static_cast<uint16_t>((port_bytes[0] << 8) | port_bytes[1]);
        CAddress addr{CService{ip, port}, ServiceFlags(NODE_NETWORK | NODE_WITNESS)};
        // The random part lies between zero and one week, so seeds appear one to two weeks old.
        // Fresher addresses learned from peers thus look more recent than these built-in ones.
        const auto age = ONE_WEEK + std::chrono::seconds{rng.RandomRange(ONE_WEEK.count())};
        addr.nTime = NodeSeconds{GetTime<std::chrono::seconds>() - age};
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Added hardcoded seed: %s\n", addr.ToStringAddrPort());
        out.push_back(addr);
    }
    return out;
}

// Lists the networks we can reach but have no address for. The scheduler uses the result both to
// decide whether fixed seeds are needed and to choose which of them to add.
std::unordered_set<Network> CConnman::GetReachableEmptyNetworks() const
{
    std::unordered_set<Network> networks;
    for (int n = 0; n < NET_MAX; ++n) {
        const Network net{static_cast<Network>(n)};
        // These two values are not networks a peer could be dialled on, so having no addresses for
        // them means nothing.
        if (net == NET_UNROUTABLE || net == NET_INTERNAL) continue;
        if (g_reachable_nets.Contains(net) && m_address_manager.Size(net) == 0) networks.insert(net);
    }
    return networks;
}

// Looks for a reachable network that has known addresses but no manual or full-relay peer yet. The
// output is written only when true is returned, so on false the caller's value is unchanged.
bool CConnman::MaybePickPreferredNetwork(std::optional<Network>& network)
{
    std::array<Network, 5> nets{NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS};
    FastRandomContext rng;
    // The first match wins, so shuffling is what gives each qualifying network an equal chance.
    std::shuffle(nets.begin(), nets.end(), rng);
    // The lock guards m_full_outbound_per_network, which OpenNetworkConnection changes under the
    // same mutex.
    const std::lock_guard lock{m_node_list_mutex};
    for (const Network net : nets) {
        if (g_reachable_nets.Contains(net) && m_full_outbound_per_network[net] == 0 && m_address_manager.Size(net) != 0) {
            network = net;
            return true;
        }
    }
    return false;
}

void CConnman::AddFixedSeeds(const std::unordered_set<Network>& empty_networks)
{
    std::vector<CAddress> seeds = ConvertSeeds(m_chain_params.FixedSeeds());
    // Seeds are dropped for networks that already have addresses, so the built-in entries fill
    // gaps and do not mix with addresses learned from peers.
    seeds.erase(std::remove_if(seeds.begin(), seeds.end(),
                               [&](const CAddress& a) { return empty_networks.count(a.GetNetwork()) == 0; }),
                seeds.end());
    // The address manager wants a source for what it stores. An internal pseudo-address marks
    // these entries as coming from the seeds and not from a peer.
    CNetAddr source;
    source.SetInternal("fixedseeds");
    m_address_manager.Add(seeds, source);
    LogMessage(VLLog::Level::Info, "Added %d fixed seeds from reachable networks.\n", seeds.size());
}

// Sets the start time, the timers and the seed options for the scheduler loop. It has to run
// before the first OpenConnectionsCycle, which compares the current time with these values.
void CConnman::InitOpenConnectionsState(OpenConnectionsState& state)
{
    constexpr auto FEELER_INTERVAL{std::chrono::seconds{120}};
    constexpr auto EXTRA_PEER_INTERVAL{std::chrono::seconds{300}};
    state.start = GetTime<std::chrono::microseconds>();
    // The waits are drawn from an exponential distribution with means of 2 and 5 minutes, so
    // outsiders cannot predict when a feeler or an extra peer is due.
    state.next_feeler = state.start + state.rng.RandomExponentialDuration(FEELER_INTERVAL);
    state.next_extra_block_relay = state.start + state.rng.RandomExponentialDuration(EXTRA_PEER_INTERVAL);
    state.next_extra_network_peer = state.start + state.rng.RandomExponentialDuration(EXTRA_PEER_INTERVAL);
    state.dnsseed = m_options.dns_seed;
    state.add_fixed_seeds = m_options.fixed_seeds;
    state.seed_nodes_given = m_options.seed_node_given;
    if (!state.add_fixed_seeds) LogMessage(VLLog::Level::Info, "Fixed seeds are disabled\n");
}

// Returns an address to dial, or an invalid one if none was found or shutdown began. Rules that
// merely express a preference are dropped as draws go by, while the others hold to the end. The
// examined output counts draws from the address manager, not anchors.
CAddress CConnman::SelectOutboundAddress(bool anchor, bool feeler, ConnectionType conn_type,
                                        const std::optional<Network>& preferred_net,
                                        const std::set<std::vector<unsigned char>>& outbound_groups, int& examined)
{
    const auto try_time = GetTime<std::chrono::seconds>();
    int tries = 0;
    CAddress chosen;
    while (!m_net_interrupt) {
        // An anchor is removed from the list before it is checked, so it is considered once
        // whether or not it fits. When the anchors run out, the same call goes on with ordinary
        // draws, and the connection type the caller chose stays the same.
        if (anchor && !m_anchor_addresses.empty()) {
            const CAddress candidate = m_anchor_addresses.back();
            m_anchor_addresses.pop_back();
            if (!candidate.IsValid() || IsKnownLocalAddress(candidate) || !g_reachable_nets.Contains(candidate) ||
                !m_options.msgproc->HasAllDesirableServiceFlags(candidate.nServices) ||
                outbound_groups.count(m_netgroup_manager.GetGroup(candidate))) {
                continue;
            }
            chosen = candidate;
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Trying to make an anchor connection to %s\n",
                               chosen.ToStringAddrPort());
            break;
        }
        // Rejected draws count as well, so a set of unsuitable addresses ends the search after 100
        // draws instead of looping forever.
        if (tries >= 100) break;
        ++tries;

        CAddress candidate;
        NodeSeconds last_try{};
        if (feeler) {
            // A feeler first tests a tried-table address whose place a newer address is competing
            // for. If there is none, it probes an address from the new table, which has not been
            // confirmed yet.
            std::tie(candidate, last_try) = m_address_manager.SelectTriedCollision();
            if (!candidate.IsValid()) {
                std::tie(candidate, last_try) = m_address_manager.Select(/*new_only=*/true);
            } else if (AlreadyConnectedToAddress(candidate)) {
                // An open connection already proves that this address works, so it is marked good
                // without dialling it, and the feeler is spent on a new address instead.
                m_address_manager.Good(candidate, NodeSeconds{GetTime<std::chrono::seconds>()});
                std::tie(candidate, last_try) = m_address_manager.Select(/*new_only=*/true);
            }
        } else {
            std::tie(candidate, last_try) = m_address_manager.Select(/*new_only=*/false, preferred_net);
            // Keeps outbound peers in distinct network groups, so that one operator's address
            // range cannot fill several slots. Feelers skip this test because they are not meant
            // to stay connected.
            if (outbound_groups.count(m_netgroup_manager.GetGroup(candidate))) continue;
        }
        // An invalid result means the address manager had nothing to offer, so drawing again is
        // pointless. One of our own addresses also ends this search, and the next cycle starts a
        // new one.
        if (!candidate.IsValid() || IsKnownLocalAddress(candidate)) break;
        if (!g_reachable_nets.Contains(candidate)) continue;
        // Addresses tried in the last 10 minutes are passed over during draws 1 to 29. From draw
        // 30 on they are accepted, so a small address set does not leave us without a peer.
        if (last_try.time_since_epoch() > try_time - std::chrono::minutes{10} && tries < 30) continue;
        if (feeler) {
            // A feeler just checks that the address answers, so a node serving limited blocks will
            // do. Peers we intend to keep must offer the full set of desirable services.
            if (!(candidate.nServices & (NODE_NETWORK | NODE_NETWORK_LIMITED))) continue;
        } else if (!m_options.msgproc->HasAllDesirableServiceFlags(candidate.nServices)) {
            continue;
        }
        // Ports commonly used by other services are avoided during draws 1 to 49 and allowed from
        // draw 50. The test is limited to IPv4 and IPv6.
        if (tries < 50 && (candidate.IsIPv4() || candidate.IsIPv6()) && IsBadPort(candidate.GetPort())) continue;
        // An added node is left to the manual connection thread, so it does not take up an
        // automatic slot as well.
        if (AddedNodesContain(candidate)) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                               "Not making automatic %s%s connection to %s peer selected for manual (addnode) connection%s\n",
                               preferred_net ? "network-specific " : "", ConnectionTypeAsString(conn_type),
                               GetNetworkName(candidate.GetNetwork()),
                               fLogIPs ? ": " + candidate.ToStringAddrPort() : "");
            continue;
        }
        chosen = candidate;
        break;
    }

    examined = tries;
    return chosen;
}

// One round of the scheduler, opening at most one automatic connection besides a queued address
// fetch and pending reconnections. False means that shutdown was requested; true also covers
// rounds in which nothing was opened.
bool CConnman::OpenConnectionsCycle(OpenConnectionsState& state, std::chrono::milliseconds pause)
{
    constexpr auto FEELER_INTERVAL{std::chrono::seconds{120}};
    constexpr auto EXTRA_PEER_INTERVAL{std::chrono::seconds{300}};
    constexpr auto FIXED_SEEDS_AFTER{std::chrono::seconds{60}};

    ProcessAddrFetch();
    if (pause.count() > 0 && !m_net_interrupt.sleep_for(pause)) return false;
    if (m_net_interrupt) return false;
    PerformReconnections();

    // Waits for a free outbound slot. The slot is released by the grant's destructor on each path
    // that does not hand it to a node.
    CSemaphoreGrant grant{*m_outbound_slots};
    if (m_net_interrupt) return false;

    const std::unordered_set<Network> empty_networks = GetReachableEmptyNetworks();
    if (state.add_fixed_seeds && !empty_networks.empty()) {
        bool add = false;
        const auto now_seconds = GetTime<std::chrono::seconds>();
        // Waiting a minute gives the DNS seeds, seed nodes and added nodes time to deliver
        // addresses before the built-in list is used.
        if (now_seconds > std::chrono::duration_cast<std::chrono::seconds>(state.start + FIXED_SEEDS_AFTER)) {
            add = true;
            LogMessage(VLLog::Level::Info, "Adding fixed seeds as 60 seconds have passed and addrman is empty for at least one reachable network\n");
        } else if (!state.dnsseed && !state.seed_nodes_given) {
            const std::lock_guard lock{m_addnode_list_mutex};
            if (m_addnode_list.empty()) {
                add = true;
                LogMessage(VLLog::Level::Info, "Adding fixed seeds as -dnsseed=0 (or IPv4/IPv6 connections are disabled via -onlynet) and neither -addnode nor -seednode are provided\n");
            }
        }
        if (add) {
            AddFixedSeeds(empty_networks);
            // Cleared so that the fixed seeds are added at most once in the life of this state.
            state.add_fixed_seeds = false;
        }
    }

    int full_relay = 0;
    int block_relay = 0;
    int privacy_peers = 0;
    std::set<std::vector<unsigned char>> outbound_groups;
    {
        const std::lock_guard lock{m_node_list_mutex};
        for (const auto& node : m_node_list) {
            if (node->m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY) ++full_relay;
            if (node->m_conn_type == ConnectionType::BLOCK_RELAY) ++block_relay;
            // Inbound, feeler and address-fetch peers are ignored. Manual peers do count, so
            // automatic selection avoids the groups they already cover.
            if (node->m_conn_type != ConnectionType::MANUAL && node->m_conn_type != ConnectionType::OUTBOUND_FULL_RELAY &&
                node->m_conn_type != ConnectionType::BLOCK_RELAY) {
                continue;
            }
            // Addresses on these networks are not tied to a network location, so grouping them
            // would say nothing about diversity. They are counted instead, for the count_failure
            // decision below.
            if (node->m_addr.IsTor() || node->m_addr.IsI2P() || node->m_addr.IsCJDNS()) {
                ++privacy_peers;
            } else {
                outbound_groups.insert(m_netgroup_manager.GetGroup(node->m_addr));
            }
        }
    }

    ConnectionType conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
    const auto now = GetTime<std::chrono::microseconds>();
    bool anchor = false;
    bool feeler = false;
    std::optional<Network> preferred_net;
    // The order of the branches is the priority: anchors, then missing full-relay peers, then
    // missing block-relay peers, and the extras only once both targets are met. A timer is redrawn
    // just when its own branch is taken, so an extra that was passed over stays due.
    if (!m_anchor_addresses.empty() && block_relay < m_max_block_relay_outbound) {
        conn_type = ConnectionType::BLOCK_RELAY;
        anchor = true;
    } else if (full_relay < m_max_full_relay_outbound) {
        // the default type
    } else if (block_relay < m_max_block_relay_outbound) {
        conn_type = ConnectionType::BLOCK_RELAY;
    } else if (GetTryNewOutboundPeer()) {
        // the default type, beyond the target
    } else if (now > state.next_extra_block_relay && m_extra_block_relay_enabled) {
        conn_type = ConnectionType::BLOCK_RELAY;
        state.next_extra_block_relay = now + state.rng.RandomExponentialDuration(EXTRA_PEER_INTERVAL);
    } else if (now > state.next_feeler) {
        state.next_feeler = now + state.rng.RandomExponentialDuration(FEELER_INTERVAL);
        conn_type = ConnectionType::FEELER;
        feeler = true;
    } else if (full_relay == MAX_FULL_RELAY_OUTBOUND && m_max_full_relay_outbound == MAX_FULL_RELAY_OUTBOUND &&
               now > state.next_extra_network_peer && MaybePickPreferredNetwork(preferred_net)) {
        state.next_extra_network_peer = now + state.rng.RandomExponentialDuration(EXTRA_PEER_INTERVAL);
    } else {
        return true; // the grant goes back
    }

    // Finished collisions are settled before the selection, so that a feeler is not spent on one
    // whose outcome is already known.
    m_address_manager.ResolveCollisions();
    int examined = 0;
    const CAddress chosen = SelectOutboundAddress(anchor, feeler, conn_type, preferred_net, outbound_groups, examined);

    if (chosen.IsValid()) {
        if (feeler) {
            // The random delay blurs the moment at which the feeler timer fired. RandomRange needs
            // a positive range, so a maximum of zero is handled apart.
            const auto delay = std::chrono::nanoseconds{
                m_max_feeler_delay.count() > 0 ? state.rng.RandomRange(m_max_feeler_delay.count()) : 0};
            if (delay.count() > 0 && !m_net_interrupt.sleep_for(delay)) return false;
            if (m_net_interrupt) return false;
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Making feeler connection to %s\n", chosen.ToStringAddrPort());
        }
        if (preferred_net) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Making network specific connection to %s on %s.\n",
                               chosen.ToStringAddrPort(), GetNetworkName(*preferred_net));
        }
        const int groups = static_cast<int>(outbound_groups.size()) + privacy_peers;
        // A failure is held against an address only if other peers suggest that our own network
        // works. With 125 automatic connections the threshold is min(124, 2) = 2 groups or privacy
        // peers; with a single one it is 0, so failures count from the start.
        const bool count_failure = groups >= std::min(m_options.max_auto_connections - 1, 2);
        // The v2 transport is tried when both the address's advertised services and our own
        // include it.
        const bool use_v2 = (chosen.nServices & NODE_P2P_V2) && (GetLocalServices() & NODE_P2P_V2);
        OpenNetworkConnection(chosen, count_failure, std::move(grant), /*dest=*/nullptr, conn_type, use_v2);
    }
    return true;
}

// Dials each listed peer once, then serves pending reconnections. Peers still connected are
// skipped inside OpenNetworkConnection, so a later pass redials just the missing ones. False means
// that shutdown was requested.
bool CConnman::OpenConnectPass(const std::vector<std::string>& connect, int pass, bool with_pauses)
{
    const bool use_v2 = (GetLocalServices() & NODE_P2P_V2) != 0;
    // Later passes slow down: a lost peer is not redialled in a tight loop.
    const auto step = std::chrono::milliseconds{500} * std::min(pass, 10);
    for (const std::string& dest : connect) {
        // The empty grant means that these peers take no slot from the outbound semaphore.
        OpenNetworkConnection(CAddress{}, false, CSemaphoreGrant{}, dest.c_str(), ConnectionType::MANUAL, use_v2);
        if (with_pauses && step.count() > 0 && !m_net_interrupt.sleep_for(step)) return false;
        if (m_net_interrupt) return false;
    }
    // This fixed wait also follows pass 0, where step is zero, so passes cannot run back to back.
    if (with_pauses && !m_net_interrupt.sleep_for(std::chrono::milliseconds{500})) return false;
    if (m_net_interrupt) return false;
    PerformReconnections();
    return true;
}

void CConnman::ThreadOpenConnections(std::vector<std::string> connect)
{
    // With an explicit peer list the loop ends only by returning, so automatic selection and the
    // fixed seeds are not reached.
    if (!connect.empty()) {
        for (int pass = 0;; ++pass) {
            if (!OpenConnectPass(connect, pass, /*with_pauses=*/true)) return;
        }
    }
    OpenConnectionsState state;
    InitOpenConnectionsState(state);
    while (!m_net_interrupt) {
        if (!OpenConnectionsCycle(state, std::chrono::milliseconds{500})) return;
    }
}

// DNS seeds and address fetches

namespace {
// The caller must hold m_node_list_mutex; the full_relay_count lambda in ThreadDNSAddressSeed
// takes it.
int CountSettledFullRelay(const std::vector<std::shared_ptr<CNode>>& nodes)
{
    int count = 0;
    for (const auto& node : nodes) {
        if (node->m_successfully_connected && node->m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY) ++count;
    }
    return count;
}
} // namespace

// Runs once in three stages: give the seed nodes a head start, decide how many DNS seeds to ask at
// once, then walk the shuffled seeds. Between batches it waits and stops early once two full-relay
// peers are up, which avoids DNS queries that are not needed.
void CConnman::ThreadDNSAddressSeed()
{
    constexpr auto SEEDNODE_TIMEOUT{std::chrono::seconds{30}};
    constexpr int DNSSEEDS_TO_QUERY_AT_ONCE{3};
    constexpr size_t DNSSEEDS_DELAY_PEER_THRESHOLD{1000};
    constexpr auto DNSSEEDS_DELAY_FEW_PEERS{std::chrono::seconds{11}};
    constexpr auto DNSSEEDS_DELAY_MANY_PEERS{std::chrono::seconds{300}};
    constexpr auto DNSSEEDS_DELAY_STEP{std::chrono::seconds{11}};
    constexpr ServiceFlags SEED_SERVICES{ServiceFlags(NODE_NETWORK | NODE_WITNESS)};
    const auto full_relay_count = [&] {
        const std::lock_guard lock{m_node_list_mutex};
        return CountSettledFullRelay(m_node_list);
    };

    int outbound_full_relay = 0;
    if (m_options.seed_node_given) {
        const auto start = GetTime<std::chrono::seconds>();
        LogMessage(VLLog::Level::Info, "-seednode enabled. Trying the provided seeds for %d seconds before defaulting to the dnsseeds.\n",
                   SEEDNODE_TIMEOUT.count());
        while (!m_net_interrupt) {
            if (!m_net_interrupt.sleep_for(m_seednode_poll)) break;
            if (GetTime<std::chrono::seconds>() > start + SEEDNODE_TIMEOUT) {
                // Info level: the DNS seeds taking over from the seed nodes is their normal course.
                LogMessage(VLLog::Level::Info, "Couldn't connect to enough peers via seed nodes. Handing fetch logic to the DNS seeds.\n");
                break;
            }
            outbound_full_relay = full_relay_count();
            if (outbound_full_relay >= 2) {
                LogMessage(VLLog::Level::Info, "P2P peers available. Finished fetching data from seed nodes.\n");
                break;
            }
        }
    }

    FastRandomContext rng;
    std::vector<std::string> seeds = m_chain_params.DNSSeeds();
    std::shuffle(seeds.begin(), seeds.end(), rng);
    // The number of seeds that may still be queried before the next wait. With no known addresses,
    // or when forced, it covers the whole list, so no wait takes place.
    int seeds_right_now = 0;
    if (m_options.force_dns_seed || m_address_manager.Size() == 0) {
        seeds_right_now = static_cast<int>(seeds.size());
    }
    // The count is nonzero only if the seed node stage ran, so without seed nodes this shortcut is
    // not taken.
    if (outbound_full_relay >= 2 && seeds_right_now == 0) {
        LogMessage(VLLog::Level::Info, "Skipping DNS seeds. Enough peers have been found\n");
        return;
    }

    int found = 0;
    const auto delay = m_address_manager.Size() < DNSSEEDS_DELAY_PEER_THRESHOLD ? DNSSEEDS_DELAY_FEW_PEERS : DNSSEEDS_DELAY_MANY_PEERS;
    for (const std::string& seed : seeds) {
        if (seeds_right_now == 0) {
            seeds_right_now = DNSSEEDS_TO_QUERY_AT_ONCE;
            // With an empty address manager there is nothing else to connect to, so waiting would
            // only delay the start.
            if (m_address_manager.Size() > 0) {
                LogMessage(VLLog::Level::Info, "Waiting %d seconds before querying DNS seeds.\n", delay.count());
                // The wait is cut into steps so that new peers are noticed early. The 300-second
                // delay becomes 27 steps of 11 seconds and a last one of 3.
                for (auto left = delay; left.count() > 0; left -= DNSSEEDS_DELAY_STEP) {
                    if (!m_net_interrupt.sleep_for(std::min(left, DNSSEEDS_DELAY_STEP))) return;
                    if (full_relay_count() >= 2) {
                        if (found > 0) {
                            LogMessage(VLLog::Level::Info, "%d addresses found from DNS seeds\n", found);
                            LogMessage(VLLog::Level::Info, "P2P peers available. Finished DNS seeding.\n");
                        } else {
                            LogMessage(VLLog::Level::Info, "P2P peers available. Skipped DNS seeding.\n");
                        }
                        return;
                    }
                }
            }
        }
        if (m_net_interrupt) return;
        // While networking is switched off the thread polls once a second, so no DNS query leaves
        // the host in that state.
        if (!m_network_active) {
            LogMessage(VLLog::Level::Info, "Waiting for network to be reactivated before querying DNS seeds.\n");
            do {
                if (!m_net_interrupt.sleep_for(std::chrono::seconds{1})) return;
            } while (!m_network_active);
        }
        LogMessage(VLLog::Level::Info, "Loading addresses from DNS seed %s\n", seed);
        // With a name proxy the seed is not resolved locally. Its name is queued as an address
        // fetch, so the scheduler connects to it through the proxy and asks that peer for
        // addresses.
        if (HaveNameProxy()) {
            QueueAddrFetch(seed);
        } else {
            // The subdomain asks the seed for nodes with these service bits. NODE_NETWORK is 1 and
            // NODE_WITNESS is 8, so the prefix is "x9".
            const std::string host = strprintf("x%x.%s", static_cast<uint64_t>(SEED_SERVICES), seed);
            CNetAddr source;
            if (!source.SetInternal(host)) continue;
            const std::vector<CNetAddr> ips = LookupHost(host, 32, /*fAllowLookup=*/true);
            // A seed that returns nothing for the filtered name is tried under its plain name, as
            // an ordinary peer to fetch addresses from.
            if (ips.empty()) {
                QueueAddrFetch(seed);
            } else {
                std::vector<CAddress> addrs;
                for (const CNetAddr& ip : ips) {
                    CAddress addr{CService{ip, m_chain_params.GetDefaultPort()}, SEED_SERVICES};
                    // Seeds do not say when a node was last seen, so an age between 3 and 7 days
                    // is drawn: 3 fixed days plus up to 4 random ones.
                    const auto age = std::chrono::seconds{3 * 24 * 60 * 60 + rng.RandomRange(4 * 24 * 60 * 60)};
                    addr.nTime = NodeSeconds{GetTime<std::chrono::seconds>() - age};
                    addrs.push_back(addr);
                    ++found;
                }
                m_address_manager.Add(addrs, source);
            }
        }
        --seeds_right_now;
    }
    LogMessage(VLLog::Level::Info, "%d addresses found from DNS seeds\n", found);
}

// Takes at most one queued name per call. The entry is removed before a slot is sought, and the
// slot is only tried for, not waited for, so the scheduler thread does not block here on a full
// set of connections. Without a free slot the name is dropped.
void CConnman::ProcessAddrFetch()
{
    std::string dest;
    {
        const std::lock_guard lock{m_fetch_queue_mutex};
        if (m_fetch_queue.empty()) return;
        dest = m_fetch_queue.front();
        m_fetch_queue.pop_front();
    }
    const bool use_v2 = (GetLocalServices() & NODE_P2P_V2) != 0;
    CSemaphoreGrant grant{*m_outbound_slots, /*try_grab=*/true};
    if (!grant) return;
    OpenNetworkConnection(CAddress{}, false, std::move(grant), dest.c_str(), ConnectionType::ADDR_FETCH, use_v2);
}
