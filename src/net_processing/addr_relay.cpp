// Address relay: addr and addrv2 messages received (rate-limited, checked and forwarded),
// getaddr answered once per inbound connection, and the trickle of addresses sent.

#include <net_processing/peerman_impl.h>

namespace net_processing {
namespace {
/** Address timestamps at or below this are bad. */
constexpr int64_t ADDR_TIME_FLOOR{100000000};
constexpr std::chrono::seconds ADDR_FUTURE_TOLERANCE{10 * 60};
constexpr std::chrono::seconds ADDR_BAD_TIME_AGE{5 * 24 * 60 * 60};
constexpr std::chrono::seconds ADDR_FRESH{10 * 60};
constexpr size_t ADDR_FORWARD_MAX{10};
constexpr uint64_t ADDR_ROTATION_SECONDS{24 * 60 * 60};
constexpr std::chrono::seconds ADDR_PENALTY{2 * 60 * 60};
constexpr double MAX_ADDR_PROCESSING_TOKEN_BUCKET{1000};
constexpr double MAX_ADDR_RATE_PER_SECOND{0.1};
constexpr size_t MAX_PCT_ADDR_TO_SEND{23};
constexpr auto AVG_ADDRESS_BROADCAST_INTERVAL{30s};
constexpr auto AVG_LOCAL_ADDRESS_BROADCAST_INTERVAL{24h};
constexpr size_t ADDR_QUEUE_KEPT_CAPACITY{40};
} // namespace

bool PeerManagerImpl::EnableAddressRelay(const CNode& node, Peer& peer)
{
    if (node.m_conn_type == ConnectionType::BLOCK_RELAY) return false;
    if (!peer.m_addr_relay_on.exchange(true)) peer.m_addr_known = std::make_unique<CRollingBloomFilter>(5000, 0.001);
    return true;
}

void PeerManagerImpl::AddAddressKnown(Peer& peer, const CAddress& addr)
{
    assert(peer.m_addr_known);
    peer.m_addr_known->insert(addr.GetKey());
}

void PeerManagerImpl::PushAddress(Peer& peer, const CAddress& addr)
{
    assert(peer.m_addr_known);
    const bool can_take{peer.m_addrv2_wanted || addr.IsAddrV1Compatible()};
    if (!addr.IsValid() || peer.m_addr_known->contains(addr.GetKey()) || !can_take) return;
    if (peer.m_addrs_to_announce.size() >= MAX_ADDR_TO_SEND) {
        peer.m_addrs_to_announce[m_random.RandomRange(peer.m_addrs_to_announce.size())] = addr;
    } else {
        peer.m_addrs_to_announce.push_back(addr);
    }
}

void PeerManagerImpl::ForwardAddress(NodeId originator, const CAddress& addr, bool reachable)
{
    const Network net{addr.GetNetwork()};
    if (!reachable && net != NET_IPV4 && net != NET_IPV6 && net != NET_ONION && net != NET_I2P && net != NET_CJDNS) return;
    const uint64_t hash_addr{SaltedServiceHasher{0, 0}(addr)};
    const uint64_t time_addr{(static_cast<uint64_t>(GetTime<std::chrono::seconds>().count()) + hash_addr) / ADDR_ROTATION_SECONDS};
    const CSipHasher hasher{m_conn_manager.GetDeterministicRandomizer(RANDOMIZER_ADDR_RELAY).Write(hash_addr).Write(time_addr)};
    const unsigned int targets{reachable ? 2U : 1U + static_cast<unsigned int>(hasher.Finalize() & 1)};
    std::array<std::pair<uint64_t, Peer*>, 2> best{{{0, nullptr}, {0, nullptr}}};
    assert(targets <= best.size());
    const std::lock_guard lock{m_peer_map_mutex};
    for (auto& [id, peer] : m_peers) {
        if (!peer->m_addr_relay_on || id == originator) continue;
        if (!peer->m_addrv2_wanted && !addr.IsAddrV1Compatible()) continue;
        const uint64_t score{CSipHasher{hasher}.Write(static_cast<uint64_t>(id)).Finalize()};
        for (unsigned int i = 0; i < targets; ++i) {
            if (score > best[i].first) {
                std::copy_backward(best.begin() + i, best.begin() + targets - 1, best.begin() + targets);
                best[i] = {score, peer.get()};
                break;
            }
        }
    }
    for (unsigned int i = 0; i < targets && best[i].first != 0; ++i) PushAddress(*best[i].second, addr);
}

void PeerManagerImpl::ProcessAddrMessage(CNode& node, Peer& peer, const std::string& msg_type, DataStream& recv,
                                         const std::atomic<bool>& interrupt)
{
    std::vector<CAddress> addrs;
    if (msg_type == NetMsgType::ADDRV2) {
        recv >> CAddress::V2_NETWORK(addrs);
    } else {
        recv >> CAddress::V1_NETWORK(addrs);
    }
    if (!EnableAddressRelay(node, peer)) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "ignoring %s message from %s peer=%d\n", msg_type,
                           ConnectionTypeAsString(node.m_conn_type), node.GetId());
        return;
    }
    if (addrs.size() > MAX_ADDR_TO_SEND) {
        Misbehaving(peer, strprintf("%s message size = %u", msg_type, addrs.size()));
        return;
    }
    const auto now_s{GetTime<std::chrono::seconds>()};
    const auto now_us{GetTime<std::chrono::microseconds>()};
    if (peer.m_addr_tokens < MAX_ADDR_PROCESSING_TOKEN_BUCKET) {
        const auto elapsed{std::max(now_us - peer.m_addr_tokens_time, 0us)};
        const double increment{std::chrono::duration<double>(elapsed).count() * MAX_ADDR_RATE_PER_SECOND};
        peer.m_addr_tokens = std::min<double>(peer.m_addr_tokens + increment, MAX_ADDR_PROCESSING_TOKEN_BUCKET);
    }
    peer.m_addr_tokens_time = now_us;
    std::shuffle(addrs.begin(), addrs.end(), m_random);
    std::vector<CAddress> keep;
    uint64_t processed{0};
    uint64_t rate_limited{0};
    for (CAddress& addr : addrs) {
        if (interrupt) return;
        if (peer.m_addr_tokens < 1.0) {
            if (!node.HasPermission(NetPermissionFlags::Addr)) {
                ++rate_limited;
                continue;
            }
        } else {
            peer.m_addr_tokens -= 1.0;
        }
        if (!(addr.nServices & (NODE_NETWORK | NODE_NETWORK_LIMITED))) continue;
        if (addr.nTime <= NodeSeconds{std::chrono::seconds{ADDR_TIME_FLOOR}} || addr.nTime > NodeSeconds{now_s + ADDR_FUTURE_TOLERANCE}) {
            addr.nTime = NodeSeconds{now_s - ADDR_BAD_TIME_AGE};
        }
        AddAddressKnown(peer, addr);
        if (m_ban_manager && (m_ban_manager->IsDiscouraged(addr) || m_ban_manager->IsBanned(addr))) continue;
        ++processed;
        const bool reachable{g_reachable_nets.Contains(addr)};
        if (addr.nTime > NodeSeconds{now_s - ADDR_FRESH} && !peer.m_getaddr_pending && addrs.size() <= ADDR_FORWARD_MAX &&
            addr.IsRoutable()) {
            ForwardAddress(peer.m_id, addr, reachable);
        }
        if (reachable) keep.push_back(addr);
    }
    peer.m_addrs_accepted += processed;
    peer.m_addrs_dropped += rate_limited;
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Received addr: %u addresses (%u processed, %u rate-limited) from peer=%d\n",
                       addrs.size(), processed, rate_limited, node.GetId());
    m_addr_manager.Add(keep, node.m_addr, ADDR_PENALTY);
    if (addrs.size() < MAX_ADDR_TO_SEND) peer.m_getaddr_pending = false;
    if (node.m_conn_type == ConnectionType::ADDR_FETCH && addrs.size() > 1) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "addrfetch connection completed peer=%d; disconnecting\n", node.GetId());
        node.m_disconnect_requested = true;
    }
}

void PeerManagerImpl::ProcessGetAddr(CNode& node, Peer& peer)
{
    if (!node.IsInboundConn()) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Ignoring \"getaddr\" from %s connection. peer=%d\n",
                           ConnectionTypeAsString(node.m_conn_type), node.GetId());
        return;
    }
    // Always succeeds: the connection is inbound.
    EnableAddressRelay(node, peer);
    if (peer.m_getaddr_seen) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Ignoring repeated \"getaddr\". peer=%d\n", node.GetId());
        return;
    }
    peer.m_getaddr_seen = true;
    peer.m_addrs_to_announce.clear();
    const std::vector<CAddress> addrs{node.HasPermission(NetPermissionFlags::Addr)
                                          ? m_conn_manager.GetAddresses(MAX_ADDR_TO_SEND, MAX_PCT_ADDR_TO_SEND, std::nullopt)
                                          : m_conn_manager.GetAddresses(node, MAX_ADDR_TO_SEND, MAX_PCT_ADDR_TO_SEND)};
    for (const CAddress& addr : addrs) PushAddress(peer, addr);
}

void PeerManagerImpl::MaybeSendAddresses(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    if (!peer.m_addr_relay_on) return;
    const std::lock_guard lock{peer.m_addr_timers_mutex};
    if (fListen && !m_chainman.IsInitialBlockDownload() && peer.m_next_self_addr_time < now) {
        // A repeat advertisement must get past the filter that the last one filled.
        if (peer.m_next_self_addr_time != 0us) peer.m_addr_known->reset();
        if (const std::optional<CService> local{GetLocalAddrForPeer(node)}) {
            PushAddress(peer, CAddress(*local, peer.m_offered_services, NowSeconds()));
        }
        peer.m_next_self_addr_time = now + m_random.RandomExponentialDuration(AVG_LOCAL_ADDRESS_BROADCAST_INTERVAL);
    }
    if (peer.m_next_addr_time >= now) return;
    peer.m_next_addr_time = now + m_random.RandomExponentialDuration(AVG_ADDRESS_BROADCAST_INTERVAL);
    auto& queue = peer.m_addrs_to_announce;
    if (queue.size() > MAX_ADDR_TO_SEND) queue.resize(MAX_ADDR_TO_SEND);
    std::erase_if(queue, [&](const CAddress& addr) {
        const std::vector<uint8_t> key{addr.GetKey()};
        if (peer.m_addr_known->contains(key)) return true;
        peer.m_addr_known->insert(key);
        return false;
    });
    if (queue.empty()) return;
    if (peer.m_addrv2_wanted) {
        Push(node, MakeMsg(NetMsgType::ADDRV2, CAddress::V2_NETWORK(queue)));
    } else {
        Push(node, MakeMsg(NetMsgType::ADDR, CAddress::V1_NETWORK(queue)));
    }
    queue.clear();
    if (queue.capacity() > ADDR_QUEUE_KEPT_CAPACITY) queue.shrink_to_fit();
}
void PeerManagerImpl::ProcessSendAddrV2(CNode& node, Peer& peer)
{
    if (node.m_successfully_connected) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "sendaddrv2 received after verack from peer=%d; disconnecting\n",
                           node.GetId());
        node.m_disconnect_requested = true;
    } else {
        peer.m_addrv2_wanted = true;
    }
}
} // namespace net_processing
