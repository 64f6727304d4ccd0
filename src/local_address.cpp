/*
 * Keeps a table of addresses this node may be reached at, each with a port and a score, and picks
 * the one to tell a given peer. AddLocal fills the table, for Discover among others, and SeenLocal
 * raises scores. GetLocalAddress ranks the entries for a peer, and GetLocalAddrForPeer sometimes
 * puts the peer's own view of us in place of that choice. The table is read and written only under
 * g_maplocalhost_mutex, which no function here holds while calling another that takes it.
 */
#include <local_address.h>

#include <chainparams.h>
#include <common/args.h>
#include <logging.h>
#include <net_permissions.h>
#include <netbase.h>
#include <random.h>
#include <util/sock.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

bool fListen{true};
bool fDiscover{true};

Mutex g_maplocalhost_mutex;
std::map<CNetAddr, LocalAddressInfo> mapLocalHost GUARDED_BY(g_maplocalhost_mutex);

uint16_t GetListenPort()
{
    // A value without a port of its own parses with the default of 0 and is passed over, as is
    // text that does not parse. With fAllowLookup false, no name is resolved here.
    for (const std::string& bind_arg : gArgs.GetArgs("-bind")) {
        const std::optional<CService> bind_addr = Lookup(bind_arg, /*portDefault=*/0, /*fAllowLookup=*/false);
        if (bind_addr.has_value() && bind_addr->GetPort() != 0) return bind_addr->GetPort();
    }
    // A noban whitebind is for trusted local tools, not the port peers are told.
    for (const std::string& whitebind_arg : gArgs.GetArgs("-whitebind")) {
        NetWhitebindPermissions whitebind;
        bilingual_str error;
        if (NetWhitebindPermissions::TryParse(whitebind_arg, whitebind, error) &&
            !NetPermissions::HasFlag(whitebind.m_flags, NetPermissionFlags::NoBan)) {
            return whitebind.m_service.GetPort();
        }
    }
    return static_cast<uint16_t>(gArgs.GetIntArg("-port", Params().GetDefaultPort()));
}

bool AddLocal(const CService& addr_in, int score)
{
    // Converted first, since the checks and the table key must all concern the same form of the
    // address.
    const CService addr{MaybeFlipIPv6toCJDNS(addr_in)};
    if (!addr.IsRoutable()) return false;
    if (!fDiscover && score < LOCAL_SCORE_MANUAL) return false;
    if (!g_reachable_nets.Contains(addr)) return false;
    LogMessage(VLLog::Level::Info, "AddLocal(%s,%i)\n", addr.ToStringAddrPort(), score);
    {
        const std::lock_guard lock{g_maplocalhost_mutex};
        // An existing entry is kept, so an address never has two. A repeat at an equal or higher
        // score adds one: 1 over 1 gives 2, 4 over 1 gives 5. A lower one, such as 1 over 5,
        // changes neither score nor port.
        const auto [it, is_new] = mapLocalHost.emplace(static_cast<const CNetAddr&>(addr), LocalAddressInfo{});
        LocalAddressInfo& info = it->second;
        if (is_new || score >= info.score) {
            info.score = score + (is_new ? 0 : 1);
            info.port = addr.GetPort();
        }
    }
    return true;
}

bool AddLocal(const CNetAddr& addr, int score) { return AddLocal(CService{addr, GetListenPort()}, score); }

// The port is only logged; the entry is found by address alone, and erasing an absent one does
// nothing.
void RemoveLocal(const CService& addr)
{
    const std::lock_guard lock{g_maplocalhost_mutex};
    LogMessage(VLLog::Level::Info, "RemoveLocal(%s)\n", addr.ToStringAddrPort());
    mapLocalHost.erase(addr);
}

bool SeenLocal(const CService& addr)
{
    const std::lock_guard lock{g_maplocalhost_mutex};
    const auto it = mapLocalHost.find(addr);
    if (it == mapLocalHost.end()) return false;
    ++it->second.score;
    return true;
}

bool IsKnownLocalAddress(const CService& addr)
{
    const std::lock_guard lock{g_maplocalhost_mutex};
    return mapLocalHost.count(addr) > 0;
}

CService GetLocalAddress(const LocalAddrPeer& peer)
{
    CService best{CNetAddr{}, GetListenPort()};
    if (!fListen) return best;
    const Network peer_net = peer.inbound_onion ? NET_ONION : peer.addr.GetNetClass();
    const bool peer_private = peer.inbound_onion || peer.addr.IsTor() || peer.addr.IsI2P();
    // Starting at -1 lets an entry with reachability 0 and score 0 still replace the fallback.
    int best_reachability{-1};
    int best_score{-1};
    const std::lock_guard lock{g_maplocalhost_mutex};
    for (const auto& [addr, info] : mapLocalHost) {
        // Our onion and I2P addresses go only to peers of that network, and a peer on a
        // privacy network hears only of addresses on its own.
        if (addr.GetNetwork() != peer_net && (addr.IsTor() || addr.IsI2P() || peer_private)) continue;
        const int reachability = addr.GetReachabilityFrom(peer.addr);
        // Score only breaks ties: reachability 4 with score 1 beats reachability 3 with score 9.
        // On a full tie the earlier map key stays.
        if (reachability > best_reachability || (reachability == best_reachability && info.score > best_score)) {
            best = CService{addr, info.port};
            best_reachability = reachability;
            best_score = info.score;
        }
    }
    return best;
}

std::optional<CService> GetLocalAddrForPeer(const LocalAddrPeer& peer)
{
    CService addr_local = GetLocalAddress(peer);
    const CService& seen = peer.addr_local;
    if (fDiscover && peer.addr.IsRoutable() && seen.IsRoutable() && g_reachable_nets.Contains(seen)) {
        bool use_seen = !addr_local.IsRoutable();
        if (!use_seen) {
            // GetLocalAddress has released the mutex, so the entry may be gone by now; the score
            // then stays LOCAL_NONE.
            int score{LOCAL_NONE};
            {
                const std::lock_guard lock{g_maplocalhost_mutex};
                const auto it = mapLocalHost.find(addr_local);
                if (it != mapLocalHost.end()) score = it->second.score;
            }
            // A well-established address gives way to the peer's view only rarely.
            FastRandomContext rng;
            // The bits drawn must all be 0: one bit gives odds of 1 in 2, three give 1 in 8. An
            // address at exactly 4 still has the 1 in 2 odds; a single confirmation makes it 5.
            use_seen = rng.RandomBits(score > LOCAL_SCORE_MANUAL ? 3 : 1) == 0;
        }
        if (use_seen) {
            // An inbound peer dialled the port it reports. An outbound one sees the source port of
            // our connection, so only the host is taken and the port already chosen stays.
            addr_local = peer.inbound ? seen : CService{seen, addr_local.GetPort()};
        }
    }
    if (!addr_local.IsRoutable()) return std::nullopt;
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Advertising address %s to peer=%d\n",
                       addr_local.ToStringAddrPort(), peer.id);
    return addr_local;
}

void Discover()
{
    if (!fDiscover) return;
    ifaddrs* list{nullptr};
    if (getifaddrs(&list) != 0) return;
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        // getifaddrs may list an interface that has no address, with a null pointer here.
        if (ifa->ifa_addr == nullptr) continue;
        if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
        if (ifa->ifa_addr->sa_family == AF_INET) {
            const CNetAddr addr{reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr};
            if (AddLocal(CService{addr, GetListenPort()}, LOCAL_SCORE_INTERFACE)) {
                LogMessage(VLLog::Level::Info, "%s: IPv4 %s: %s\n", "Discover", ifa->ifa_name, addr.ToStringAddr());
            }
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            const CNetAddr addr{reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr};
            if (AddLocal(CService{addr, GetListenPort()}, LOCAL_SCORE_INTERFACE)) {
                LogMessage(VLLog::Level::Info, "%s: IPv6 %s: %s\n", "Discover", ifa->ifa_name, addr.ToStringAddr());
            }
        }
    }
    // The list is ours to free once getifaddrs has succeeded, so the loop must not return early.
    freeifaddrs(list);
}

CAddress GetBindAddress(const Sock& sock)
{
    CAddress addr_bind;
    sockaddr_storage sockaddr_bind{};
    // Carries the buffer size in and the length of the address out.
    socklen_t sockaddr_bind_len = sizeof(sockaddr_bind);
    if (sock.GetSockName(reinterpret_cast<sockaddr*>(&sockaddr_bind), &sockaddr_bind_len) == 0) {
        addr_bind.SetSockAddr(reinterpret_cast<const sockaddr*>(&sockaddr_bind));
    } else {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Warning, "getsockname failed\n");
    }
    return addr_bind;
}
