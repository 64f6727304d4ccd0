#include <netbase.h>

#include <logging.h>
#include <util/strencodings.h>

#include <netdb.h>

#include <cassert>

bool fNameLookup = true;

ReachableNetworks g_reachable_nets;

std::vector<CNetAddr> WrappedGetAddrInfo(const std::string& name, bool allow_lookup)
{
    addrinfo ai_hint{};
    ai_hint.ai_socktype = SOCK_STREAM;
    ai_hint.ai_protocol = IPPROTO_TCP;
    ai_hint.ai_family = AF_UNSPEC;
    ai_hint.ai_flags = allow_lookup ? AI_ADDRCONFIG : AI_NUMERICHOST;

    addrinfo* ai_res{nullptr};
    int n_err = getaddrinfo(name.c_str(), nullptr, &ai_hint, &ai_res);
    if (n_err != 0) {
        if ((ai_hint.ai_flags & AI_ADDRCONFIG) == 0) return {};
        // Without a configured address of a family, AI_ADDRCONFIG can refuse even loopback names.
        ai_hint.ai_flags = 0;
        n_err = getaddrinfo(name.c_str(), nullptr, &ai_hint, &ai_res);
        if (n_err != 0) return {};
    }

    std::vector<CNetAddr> resolved_addresses;
    for (const addrinfo* ai_trav = ai_res; ai_trav != nullptr; ai_trav = ai_trav->ai_next) {
        if (ai_trav->ai_family == AF_INET) {
            assert(ai_trav->ai_addrlen >= sizeof(sockaddr_in));
            resolved_addresses.emplace_back(reinterpret_cast<const sockaddr_in*>(ai_trav->ai_addr)->sin_addr);
        }
        if (ai_trav->ai_family == AF_INET6) {
            assert(ai_trav->ai_addrlen >= sizeof(sockaddr_in6));
            const auto* s6 = reinterpret_cast<const sockaddr_in6*>(ai_trav->ai_addr);
            resolved_addresses.emplace_back(s6->sin6_addr, s6->sin6_scope_id);
        }
    }
    freeaddrinfo(ai_res);
    return resolved_addresses;
}

DNSLookupFn g_dns_lookup{WrappedGetAddrInfo};

Network ParseNetwork(const std::string& net_in)
{
    const std::string net = ToLower(net_in);
    if (net == "ipv4") return NET_IPV4;
    if (net == "ipv6") return NET_IPV6;
    if (net == "onion") return NET_ONION;
    if (net == "tor") {
        LogMessage(VLLog::Level::Info, "Warning: net name 'tor' is deprecated and will be removed in the future. You should use 'onion' instead.\n");
        return NET_ONION;
    }
    if (net == "i2p") return NET_I2P;
    if (net == "cjdns") return NET_CJDNS;
    return NET_UNROUTABLE;
}

std::string GetNetworkName(enum Network net)
{
    switch (net) {
    case NET_UNROUTABLE: return "not_publicly_routable";
    case NET_IPV4: return "ipv4";
    case NET_IPV6: return "ipv6";
    case NET_ONION: return "onion";
    case NET_I2P: return "i2p";
    case NET_CJDNS: return "cjdns";
    case NET_INTERNAL: return "internal";
    case NET_MAX: break;
    }
    assert(false);
}

std::vector<std::string> GetNetworkNames(bool append_unroutable)
{
    std::vector<std::string> names;
    for (int n = 0; n < NET_MAX; ++n) {
        const auto network = static_cast<Network>(n);
        if (network == NET_UNROUTABLE || network == NET_INTERNAL) continue;
        names.emplace_back(GetNetworkName(network));
    }
    if (append_unroutable) names.emplace_back(GetNetworkName(NET_UNROUTABLE));
    return names;
}

namespace {

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

std::vector<CNetAddr> LookupIntern(const std::string& name, unsigned int nMaxSolutions, bool fAllowLookup,
                                   const DNSLookupFn& dns_lookup_function)
{
    if (HasNul(name)) return {};
    {
        CNetAddr addr;
        // Onion and I2P names never reach the lookup function.
        if (addr.SetSpecial(name)) return {addr};
    }
    std::vector<CNetAddr> addresses;
    for (const CNetAddr& resolved : dns_lookup_function(name, fAllowLookup)) {
        if (nMaxSolutions > 0 && addresses.size() >= nMaxSolutions) break;
        // A lookup never yields an internal address.
        if (!resolved.IsInternal()) addresses.push_back(resolved);
    }
    return addresses;
}

} // namespace

std::vector<CNetAddr> LookupHost(const std::string& name, unsigned int nMaxSolutions, bool fAllowLookup,
                                 DNSLookupFn dns_lookup_function)
{
    if (name.empty() || HasNul(name)) return {};
    std::string strHost = name;
    if (strHost.front() == '[' && strHost.back() == ']') strHost = strHost.substr(1, strHost.size() - 2);
    return LookupIntern(strHost, nMaxSolutions, fAllowLookup, dns_lookup_function);
}

std::optional<CNetAddr> LookupHost(const std::string& name, bool fAllowLookup, DNSLookupFn dns_lookup_function)
{
    const std::vector<CNetAddr> addresses = LookupHost(name, 1, fAllowLookup, std::move(dns_lookup_function));
    if (addresses.empty()) return std::nullopt;
    return addresses.front();
}

std::vector<CService> Lookup(const std::string& name, uint16_t portDefault, bool fAllowLookup,
                             unsigned int nMaxSolutions, DNSLookupFn dns_lookup_function)
{
    if (name.empty() || HasNul(name)) return {};
    uint16_t port{portDefault};
    std::string hostname;
    SplitHostPort(name, port, hostname);

    std::vector<CService> services;
    for (const CNetAddr& ip : LookupIntern(hostname, nMaxSolutions, fAllowLookup, dns_lookup_function)) {
        services.emplace_back(ip, port);
    }
    return services;
}

std::optional<CService> Lookup(const std::string& name, uint16_t portDefault, bool fAllowLookup,
                               DNSLookupFn dns_lookup_function)
{
    const std::vector<CService> services = Lookup(name, portDefault, fAllowLookup, 1, std::move(dns_lookup_function));
    if (services.empty()) return std::nullopt;
    return services.front();
}

CService LookupNumeric(const std::string& name, uint16_t portDefault, DNSLookupFn dns_lookup_function)
{
    if (HasNul(name)) return {};
    return Lookup(name, portDefault, /*fAllowLookup=*/false, std::move(dns_lookup_function)).value_or(CService{});
}

CSubNet LookupSubNet(const std::string& subnet_str)
{
    CSubNet subnet;
    if (HasNul(subnet_str)) return subnet;

    const size_t slash_pos = subnet_str.find_last_of('/');
    const std::string str_addr = subnet_str.substr(0, slash_pos);
    std::optional<CNetAddr> addr = LookupHost(str_addr, /*fAllowLookup=*/false);
    if (!addr.has_value()) return subnet;

    addr = static_cast<CNetAddr>(MaybeFlipIPv6toCJDNS(CService{addr.value(), /*port=*/0}));
    if (slash_pos == std::string::npos) return CSubNet{addr.value()};

    const std::string netmask_str = subnet_str.substr(slash_pos + 1);
    if (uint8_t netmask; ParseUInt8(netmask_str, &netmask)) return CSubNet{addr.value(), netmask};
    // The mask as an address; it is not re-labelled, so a CJDNS address takes no mask.
    if (const std::optional<CNetAddr> full_netmask = LookupHost(netmask_str, /*fAllowLookup=*/false)) {
        return CSubNet{addr.value(), full_netmask.value()};
    }
    return subnet;
}

CService MaybeFlipIPv6toCJDNS(const CService& service)
{
    CService ret{service};
    CNetAddr& addr = ret;
    if (addr.m_network == NET_IPV6 && addr.m_addr[0] == 0xFC && g_reachable_nets.Contains(NET_CJDNS)) {
        addr.m_network = NET_CJDNS;
    }
    return ret;
}

bool IsUnixSocketPath(const std::string& name)
{
    static constexpr std::string_view ADDR_PREFIX_UNIX{"unix:"};
    if (!name.starts_with(ADDR_PREFIX_UNIX)) return false;
    return name.size() - ADDR_PREFIX_UNIX.size() <= MAX_UNIX_SOCKET_PATH_LENGTH;
}

bool IsBadPort(uint16_t port)
{
    switch (port) {
    case 1: case 7: case 9: case 11: case 13: case 15: case 17: case 19: case 20: case 21: case 22: case 23:
    case 25: case 37: case 42: case 43: case 53: case 69: case 77: case 79: case 87: case 95: case 101:
    case 102: case 103: case 104: case 109: case 110: case 111: case 113: case 115: case 117: case 119:
    case 123: case 135: case 137: case 139: case 143: case 161: case 179: case 389: case 427: case 465:
    case 512: case 513: case 514: case 515: case 526: case 530: case 531: case 532: case 540: case 548:
    case 554: case 556: case 563: case 587: case 601: case 636: case 989: case 990: case 993: case 995:
    case 1719: case 1720: case 1723: case 2049: case 3659: case 4045: case 5060: case 5061: case 6000:
    case 6566: case 6665: case 6666: case 6667: case 6668: case 6669: case 6697: case 10080:
        return true;
    }
    return false;
}
