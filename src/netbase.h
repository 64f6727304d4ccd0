#ifndef VORLENT_NETBASE_H
#define VORLENT_NETBASE_H

// Name resolution, subnet texts, network names and the address policies of the whole node:
// the networks it may reach, the CJDNS re-labelling, bad ports and Unix socket paths.

#include <netaddress.h>
#include <sync.h>

#include <sys/un.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

/** Whether DNS lookups are allowed at all (-dns); callers pass it as the allow-lookup flag. */
extern bool fNameLookup;

/** The path that follows "unix:" may fill the socket address's path field less its final zero. */
inline constexpr size_t MAX_UNIX_SOCKET_PATH_LENGTH = sizeof(sockaddr_un{}.sun_path) - 1;

/** The networks the node may connect to. */
class ReachableNetworks
{
public:
    ReachableNetworks() : m_reachable{NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL} {}

    void Add(Network net)
    {
        std::lock_guard<Mutex> lock(m_mutex);
        m_reachable.insert(net);
    }
    void Remove(Network net)
    {
        std::lock_guard<Mutex> lock(m_mutex);
        m_reachable.erase(net);
    }
    void RemoveAll()
    {
        std::lock_guard<Mutex> lock(m_mutex);
        m_reachable.clear();
    }
    bool Contains(Network net) const
    {
        std::lock_guard<Mutex> lock(m_mutex);
        return m_reachable.count(net) > 0;
    }
    /** Asks for the network the address reports, so an unroutable address asks for NET_UNROUTABLE. */
    bool Contains(const CNetAddr& addr) const { return Contains(addr.GetNetwork()); }

private:
    mutable Mutex m_mutex;
    std::unordered_set<Network> m_reachable;
};

extern ReachableNetworks g_reachable_nets;

/** A name and whether DNS may be asked; the addresses found, in resolver order. */
using DNSLookupFn = std::function<std::vector<CNetAddr>(const std::string&, bool)>;

/** The system resolver; with lookups off only numeric texts resolve and no query is sent. */
std::vector<CNetAddr> WrappedGetAddrInfo(const std::string& name, bool allow_lookup);

/** The process-wide lookup function, the default of every lookup below. */
extern DNSLookupFn g_dns_lookup;

Network ParseNetwork(const std::string& net);
std::string GetNetworkName(enum Network net);
/** The names of the networks a node can be limited to, optionally with the unroutable one. */
std::vector<std::string> GetNetworkNames(bool append_unroutable = false);

std::vector<CNetAddr> LookupHost(const std::string& name, unsigned int nMaxSolutions, bool fAllowLookup,
                                 DNSLookupFn dns_lookup_function = g_dns_lookup);
std::optional<CNetAddr> LookupHost(const std::string& name, bool fAllowLookup,
                                   DNSLookupFn dns_lookup_function = g_dns_lookup);
std::vector<CService> Lookup(const std::string& name, uint16_t portDefault, bool fAllowLookup,
                             unsigned int nMaxSolutions, DNSLookupFn dns_lookup_function = g_dns_lookup);
std::optional<CService> Lookup(const std::string& name, uint16_t portDefault, bool fAllowLookup,
                               DNSLookupFn dns_lookup_function = g_dns_lookup);
/** Never asks DNS; an empty (invalid) service when nothing resolves. */
CService LookupNumeric(const std::string& name, uint16_t portDefault = 0,
                       DNSLookupFn dns_lookup_function = g_dns_lookup);
/** An address, address/prefix length or address/netmask; invalid on any error. Never asks DNS. */
CSubNet LookupSubNet(const std::string& subnet_str);

/** fc00::/8 IPv6 addresses are CJDNS addresses while CJDNS is reachable. */
CService MaybeFlipIPv6toCJDNS(const CService& service);

bool IsUnixSocketPath(const std::string& name);
/** Ports of other well-known services, which peers should not use. */
bool IsBadPort(uint16_t port);

#endif // VORLENT_NETBASE_H
