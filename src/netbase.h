#ifndef VORLENT_NETBASE_H
#define VORLENT_NETBASE_H

// Name resolution, subnet texts, network names and the address policies of the whole node:
// the networks it may reach, the CJDNS re-labelling, bad ports and Unix socket paths.

#include <netaddress.h>
#include <sync.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
    std::unordered_set<Network> m_reachable GUARDED_BY(m_mutex);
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

/** A proxy endpoint: a TCP service or a "unix:" socket path. */
class Proxy
{
public:
    Proxy() = default;
    explicit Proxy(const CService& proxy, bool randomize_credentials = false)
        : proxy{proxy}, m_is_unix_socket{false}, m_randomize_credentials{randomize_credentials} {}
    explicit Proxy(std::string path, bool randomize_credentials = false)
        : m_unix_socket_path{std::move(path)}, m_is_unix_socket{true}, m_randomize_credentials{randomize_credentials} {}

    CService proxy;
    std::string m_unix_socket_path;
    bool m_is_unix_socket{false};
    bool m_randomize_credentials{false};

    bool IsValid() const;
    std::string ToString() const;
    /** A socket connected to the proxy itself, or null; failures to reach it are always logged. */
    std::unique_ptr<Sock> Connect() const;
};

/** User name and password of the SOCKS5 user name and password sub-negotiation. */
struct ProxyCredentials {
    std::string username;
    std::string password;
};

/** Stores a valid proxy for the network; false (table unchanged) for an invalid one. */
bool SetProxy(enum Network net, const Proxy& addrProxy);
bool GetProxy(enum Network net, Proxy& proxyInfoOut);
bool SetNameProxy(const Proxy& addrProxy);
bool GetNameProxy(Proxy& nameProxyOut);
bool HaveNameProxy();
/** Whether the address is that of one of the per-network proxies (ports play no part). */
bool IsProxy(const CNetAddr& addr);

/** Connect time-out in milliseconds (-timeout). */
inline constexpr int DEFAULT_CONNECT_TIMEOUT = 5000;
extern int nConnectTimeout;

/** The default socket factory: options set, null on any failure. */
std::unique_ptr<Sock> CreateSockOS(int domain, int type, int protocol);
/** The process-wide socket factory; every socket of the node is made through it. */
extern std::function<std::unique_ptr<Sock>(int, int, int)> CreateSock;

/** A connected TCP socket, or null; manual_connection only raises the level of failure lines. */
std::unique_ptr<Sock> ConnectDirectly(const CService& dest, bool manual_connection);

/** A socket on which the proxy opened a stream to dest:port, or null. proxy_connection_failed
 *  becomes true only when the proxy itself could not be reached; it is untouched otherwise. */
std::unique_ptr<Sock> ConnectThroughProxy(const Proxy& proxy, const std::string& dest, uint16_t port,
                                          bool& proxy_connection_failed);

/** Bounds each single receive and send of a SOCKS5 handshake. */
extern std::chrono::milliseconds g_socks5_recv_timeout;
/** Raised at shutdown: handshakes in progress give up. */
extern CThreadInterrupt g_socks5_interrupt;

/** The text of a non-zero SOCKS5 reply code. */
std::string Socks5ReplyText(uint8_t code);

/** Asks the SOCKS5 proxy on sock for a stream to dest:port (domain-name address type);
 *  true once the whole success reply was read. Never closes the socket. */
bool Socks5(const std::string& dest, uint16_t port, const ProxyCredentials* auth, const Sock& sock);

#endif // VORLENT_NETBASE_H
