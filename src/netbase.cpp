/*
 * Turns text into addresses, services and subnets, keeps the proxy settings, and opens outgoing
 * connections directly or through a SOCKS5 proxy. Name parsing funnels into one internal lookup,
 * which handles onion and I2P names itself and passes the rest to a replaceable resolver function.
 * A proxied connection first connects to the proxy over TCP or a Unix socket, then runs the SOCKS5
 * handshake on that same socket before handing it to the caller. The proxy table and the name
 * proxy share one mutex, while the handshake timeout and interrupt are globals that apply to every
 * handshake. Failures come back as empty results, null pointers or false.
 */
#include <netbase.h>

#include <logging.h>
#include <tinyformat.h>
#include <util/strencodings.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <mutex>

bool fNameLookup = true;

ReachableNetworks g_reachable_nets;

// With allow_lookup false the text must already be a numeric address, and no DNS query is made.
// The order the resolver gives is kept, and a failure is an empty vector.
std::vector<CNetAddr> WrappedGetAddrInfo(const std::string& name, bool allow_lookup)
{
    addrinfo ai_hint{};
    // Fixing the socket type and protocol keeps getaddrinfo from listing the same address once for
    // each type it supports.
    ai_hint.ai_socktype = SOCK_STREAM;
    ai_hint.ai_protocol = IPPROTO_TCP;
    ai_hint.ai_family = AF_UNSPEC;
    ai_hint.ai_flags = allow_lookup ? AI_ADDRCONFIG : AI_NUMERICHOST;

    addrinfo* ai_res{nullptr};
    int n_err = getaddrinfo(name.c_str(), nullptr, &ai_hint, &ai_res);
    if (n_err != 0) {
        // The retry is for the AI_ADDRCONFIG case alone. Text refused under AI_NUMERICHOST ends
        // here; clearing the flags for it would turn a numeric parse into a DNS query.
        if ((ai_hint.ai_flags & AI_ADDRCONFIG) == 0) return {};
        // Without a configured address of a family, AI_ADDRCONFIG can refuse even loopback names.
        ai_hint.ai_flags = 0;
        n_err = getaddrinfo(name.c_str(), nullptr, &ai_hint, &ai_res);
        if (n_err != 0) return {};
    }

    std::vector<CNetAddr> resolved_addresses;
    for (const addrinfo* ai_trav = ai_res; ai_trav != nullptr; ai_trav = ai_trav->ai_next) {
        if (ai_trav->ai_family == AF_INET) {
            // The family decides the cast, so the length is checked before the larger structure is
            // read through it.
            assert(ai_trav->ai_addrlen >= sizeof(sockaddr_in));
            resolved_addresses.emplace_back(reinterpret_cast<const sockaddr_in*>(ai_trav->ai_addr)->sin_addr);
        }
        if (ai_trav->ai_family == AF_INET6) {
            assert(ai_trav->ai_addrlen >= sizeof(sockaddr_in6));
            const auto* s6 = reinterpret_cast<const sockaddr_in6*>(ai_trav->ai_addr);
            // The scope id travels with the address because a link-local IPv6 address such as
            // fe80::1 is ambiguous without its interface.
            resolved_addresses.emplace_back(s6->sin6_addr, s6->sin6_scope_id);
        }
    }
    // Reached only after a successful call. The loop has built its own CNetAddr objects by now, so
    // nothing returned points into the freed list.
    freeaddrinfo(ai_res);
    return resolved_addresses;
}

DNSLookupFn g_dns_lookup{WrappedGetAddrInfo};

// Case does not matter. NET_UNROUTABLE doubles as the answer for an unknown name, and "internal"
// counts as unknown although GetNetworkName can produce it.
Network ParseNetwork(const std::string& net_in)
{
    const std::string net = ToLower(net_in);
    if (net == "ipv4") return NET_IPV4;
    if (net == "ipv6") return NET_IPV6;
    if (net == "onion") return NET_ONION;
    if (net == "tor") {
        LogMessage(VLLog::Level::Warning, "Warning: net name 'tor' is deprecated and will be removed in the future. You should use 'onion' instead.\n");
        return NET_ONION;
    }
    if (net == "i2p") return NET_I2P;
    if (net == "cjdns") return NET_CJDNS;
    return NET_UNROUTABLE;
}

std::string GetNetworkName(enum Network net)
{
    // With no default label, compilers that check enum switches can warn when a new network has no
    // name here. NET_MAX is a bound, not a network, and runs into the assert.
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

// Walks the enum in order, so the result is ipv4, ipv6, onion, i2p, cjdns, with
// not_publicly_routable last when asked for. A network added before NET_MAX appears without a
// change here.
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

// A std::string may hold a zero byte, but c_str() handed to getaddrinfo ends at the first one.
// Without this test "a.example", a zero byte and "b" would resolve as "a.example".
bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The common path of the host and service lookups. A limit of 0 means no limit.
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
        // The limit counts kept addresses, not those seen. With a limit of 1 and an internal
        // address ahead of an IPv4 one, the IPv4 address is still returned.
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
    // Brackets are dropped only as a pair: "[::1]" has 5 characters, so substr(1, 3) leaves "::1".
    // No port is split off here; that is the work of Lookup.
    if (strHost.front() == '[' && strHost.back() == ']') strHost = strHost.substr(1, strHost.size() - 2);
    return LookupIntern(strHost, nMaxSolutions, fAllowLookup, dns_lookup_function);
}

std::optional<CNetAddr> LookupHost(const std::string& name, bool fAllowLookup, DNSLookupFn dns_lookup_function)
{
    // A limit of 1 stops the collection after the first usable address, so front() is the
    // resolver's first choice.
    const std::vector<CNetAddr> addresses = LookupHost(name, 1, fAllowLookup, std::move(dns_lookup_function));
    if (addresses.empty()) return std::nullopt;
    return addresses.front();
}

std::vector<CService> Lookup(const std::string& name, uint16_t portDefault, bool fAllowLookup,
                             unsigned int nMaxSolutions, DNSLookupFn dns_lookup_function)
{
    if (name.empty() || HasNul(name)) return {};
    // Preset to the default so that it stands when SplitHostPort finds no port in the name.
    uint16_t port{portDefault};
    std::string hostname;
    SplitHostPort(name, port, hostname);

    std::vector<CService> services;
    // One port applies to every address the host resolves to, so a name with three addresses gives
    // three services that differ only in address.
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
    // A failed parse gives a default CService, the address :: with port 0. The caller's
    // portDefault does not survive a failure.
    return Lookup(name, portDefault, /*fAllowLookup=*/false, std::move(dns_lookup_function)).value_or(CService{});
}

// Accepts a lone address, an address with a prefix length, or an address with a mask written as an
// address. Text that cannot be read gives the default subnet, whose valid flag is false. Both
// lookups are numeric, so no host name is resolved.
CSubNet LookupSubNet(const std::string& subnet_str)
{
    CSubNet subnet;
    if (HasNul(subnet_str)) return subnet;

    const size_t slash_pos = subnet_str.find_last_of('/');
    // Without a slash, slash_pos is npos and substr returns the whole text.
    const std::string str_addr = subnet_str.substr(0, slash_pos);
    std::optional<CNetAddr> addr = LookupHost(str_addr, /*fAllowLookup=*/false);
    if (!addr.has_value()) return subnet;

    // Peers' addresses compare by network as well as bytes, so an fc00::/8 host must carry the
    // CJDNS label here to equal a re-labelled peer. Port 0 is a filler for the CService that the
    // function takes, and the cast drops it again.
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

// Only the network label changes; bytes, port and scope id stay. The first byte 0xFC is the
// fc00::/8 range, which is also private IPv6 space, so the label depends on CJDNS being reachable.
// The result no longer equals the input, since equality compares the network too.
CService MaybeFlipIPv6toCJDNS(const CService& service)
{
    CService ret{service};
    // A reference to the base part of ret, so the change below lands in the returned copy.
    // Friendship with CNetAddr gives access to its protected fields.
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
    // The subtraction cannot wrap, because the prefix has matched by then. There is no lower
    // bound: "unix:" alone passes, and Proxy::Connect refuses the empty path.
    return name.size() - ADDR_PREFIX_UNIX.size() <= MAX_UNIX_SOCKET_PATH_LENGTH;
}

// Lists ports on which other well-known services listen, such as 22 for SSH, 25 for SMTP and 6667
// for IRC. A port not listed, 0 included, gives false.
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

// Sockets, connections and proxies.

namespace {

// Guards both the per-network table and the name proxy. The accessors below take it once each and
// do not call one another while holding it.
Mutex g_proxy_mutex;
Proxy g_proxy_by_network[NET_MAX] GUARDED_BY(g_proxy_mutex);
Proxy g_name_proxy GUARDED_BY(g_proxy_mutex);

/** Hands out the user name and password of each randomised-credential connection. */
std::atomic<int32_t> g_proxy_credentials_counter{0};

// A connection asked for by hand reports its failure at Info level; the others go to the NET debug
// category, where routine failures do not fill the log.
template <typename... Args>
void LogConnectFailure(bool manual_connection, const char* fmt, const Args&... args)
{
    const std::string log_msg = tfm::format(fmt, args...);
    if (manual_connection) {
        LogMessage(VLLog::Level::Info, "%s\n", log_msg);
    } else {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "%s\n", log_msg);
    }
}

// Relies on a non-blocking socket: connect() then returns at once with EINPROGRESS, and the wait
// below sets the time limit. On a blocking socket nConnectTimeout would have no hold on connect()
// itself.
bool ConnectToSocket(const Sock& sock, const sockaddr* sockaddr, socklen_t len, const std::string& dest_str,
                     bool manual_connection)
{
    if (sock.Connect(sockaddr, len) != SOCKET_ERROR) return true;
    // Saved at once, since formatting and logging may overwrite errno.
    const int connect_error = errno;
    // Only EINPROGRESS means under way. A Unix socket with a full backlog fails at once with
    // EAGAIN, and waiting on it would then find it writable and without error, never connected.
    if (connect_error != EINPROGRESS) {
        LogConnectFailure(manual_connection, "connect() to %s failed: %s", dest_str, NetworkErrorString(connect_error));
        return false;
    }
    Sock::Event occurred;
    if (!sock.Wait(std::chrono::milliseconds{nConnectTimeout}, Sock::RECV | Sock::SEND, &occurred)) {
        LogMessage(VLLog::Level::Error, "wait for connect to %s failed: %s\n", dest_str, NetworkErrorString(errno));
        return false;
    }
    // A successful wait with no event means the time ran out. It is told apart from a failing
    // wait, which is logged as an error.
    if (occurred == 0) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "connection attempt to %s timed out\n", dest_str);
        return false;
    }
    // An event shows that the attempt has ended, not that it worked: a refused connection also
    // makes the socket ready. SO_ERROR holds the outcome, 0 for connected or for example
    // ECONNREFUSED.
    int sockerr{0};
    socklen_t sockerr_len = sizeof(sockerr);
    if (sock.GetSockOpt(SOL_SOCKET, SO_ERROR, &sockerr, &sockerr_len) == SOCKET_ERROR) {
        LogMessage(VLLog::Level::Error, "getsockopt() for %s failed: %s\n", dest_str, NetworkErrorString(errno));
        return false;
    }
    if (sockerr != 0) {
        LogConnectFailure(manual_connection, "connect() to %s failed after wait: %s", dest_str, NetworkErrorString(sockerr));
        return false;
    }
    return true;
}

} // namespace

// In milliseconds; limits each wait in ConnectToSocket. The SOCKS5 handshake has its own timeout.
int nConnectTimeout = DEFAULT_CONNECT_TIMEOUT;

bool Proxy::IsValid() const
{
    if (m_is_unix_socket) return IsUnixSocketPath(m_unix_socket_path);
    return proxy.IsValid();
}

std::string Proxy::ToString() const
{
    if (!IsValid()) return {};
    if (m_is_unix_socket) return m_unix_socket_path;
    return proxy.ToStringAddrPort();
}

// An invalid proxy is refused and the earlier setting stays, so this cannot be used to clear an
// entry.
bool SetProxy(enum Network net, const Proxy& addrProxy)
{
    assert(net >= 0 && net < NET_MAX);
    if (!addrProxy.IsValid()) return false;
    std::lock_guard<Mutex> lock(g_proxy_mutex);
    g_proxy_by_network[net] = addrProxy;
    return true;
}

bool GetProxy(enum Network net, Proxy& proxyInfoOut)
{
    assert(net >= 0 && net < NET_MAX);
    std::lock_guard<Mutex> lock(g_proxy_mutex);
    // An entry that was never set is invalid, which is how "no proxy" is stored. On false
    // proxyInfoOut is left as it was; on true it receives a copy, so later SetProxy calls do not
    // alter what the caller uses.
    if (!g_proxy_by_network[net].IsValid()) return false;
    proxyInfoOut = g_proxy_by_network[net];
    return true;
}

bool SetNameProxy(const Proxy& addrProxy)
{
    if (!addrProxy.IsValid()) return false;
    std::lock_guard<Mutex> lock(g_proxy_mutex);
    g_name_proxy = addrProxy;
    return true;
}

bool GetNameProxy(Proxy& nameProxyOut)
{
    std::lock_guard<Mutex> lock(g_proxy_mutex);
    if (!g_name_proxy.IsValid()) return false;
    nameProxyOut = g_name_proxy;
    return true;
}

bool HaveNameProxy()
{
    std::lock_guard<Mutex> lock(g_proxy_mutex);
    return g_name_proxy.IsValid();
}

// Compares addresses without ports, so any service on the proxy's host matches. The name proxy is
// not consulted.
bool IsProxy(const CNetAddr& addr)
{
    std::lock_guard<Mutex> lock(g_proxy_mutex);
    for (int i = 0; i < NET_MAX; ++i) {
        // Only configured TCP entries count: empty ones and Unix-socket ones hold "::", which
        // would otherwise match an all-zero peer address.
        const Proxy& entry = g_proxy_by_network[i];
        if (entry.IsValid() && !entry.m_is_unix_socket && addr == static_cast<const CNetAddr&>(entry.proxy)) return true;
    }
    return false;
}

// Gives a non-blocking socket for IPv4, IPv6 and Unix. Other families are returned earlier,
// without the select check and still in blocking mode.
std::unique_ptr<Sock> CreateSockOS(int domain, int type, int protocol)
{
    if (domain == AF_UNSPEC) return nullptr;
    // Close-on-exec, as every descriptor of the node: no child process inherits a connection.
    const int s = socket(domain, type | SOCK_CLOEXEC, protocol);
    if (s == SOCKET_ERROR) return nullptr;
    // From here the Sock holds the descriptor, so the failure returns below contain no close of
    // their own.
    auto sock = std::make_unique<Sock>(static_cast<SOCKET>(s));
    if (domain != AF_INET && domain != AF_INET6 && domain != AF_UNIX) return sock;
    if (!sock->IsSelectable()) {
        LogMessage(VLLog::Level::Warning, "Cannot create connection: non-selectable socket created (fd >= FD_SETSIZE ?)\n");
        return nullptr;
    }
    // Linux has no SO_NOSIGPIPE: SendComplete passes MSG_NOSIGNAL instead, so there is nothing to set.
    if (!sock->SetNonBlocking()) {
        LogMessage(VLLog::Level::Error, "Error setting socket to non-blocking: %s\n", NetworkErrorString(errno));
        return nullptr;
    }
    // Unix sockets leave before the TCP option, which has no meaning for them.
    if (domain == AF_UNIX) return sock;
    if (protocol == IPPROTO_TCP) {
        const int on{1};
        // Turns off Nagle's algorithm, so small messages are not held back to be merged. It
        // affects delay and not correctness, hence a failure is only logged.
        if (sock->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == SOCKET_ERROR) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Unable to set TCP_NODELAY on a newly created socket, continuing anyway\n");
        }
    }
    return sock;
}

// The connect functions go through this variable instead of calling CreateSockOS, so assigning
// another function replaces socket creation for both direct and proxy connections.
std::function<std::unique_ptr<Sock>(int, int, int)> CreateSock = CreateSockOS;

std::unique_ptr<Sock> ConnectDirectly(const CService& dest, bool manual_connection)
{
    auto sock = CreateSock(dest.GetSAFamily(), SOCK_STREAM, IPPROTO_TCP);
    if (!sock) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Error, "Cannot create a socket for connecting to %s\n", dest.ToStringAddrPort());
        return nullptr;
    }
    // sockaddr_storage is large enough and suitably aligned for either IP family. len goes in as
    // the buffer's size and comes back as the length that connect() is given.
    sockaddr_storage sockaddr{};
    socklen_t len = sizeof(sockaddr);
    if (!dest.GetSockAddr(reinterpret_cast<struct sockaddr*>(&sockaddr), &len)) {
        LogMessage(VLLog::Level::Warning, "Cannot get sockaddr for %s: unsupported network\n", dest.ToStringAddrPort());
        return nullptr;
    }
    if (!ConnectToSocket(*sock, reinterpret_cast<struct sockaddr*>(&sockaddr), len, dest.ToStringAddrPort(), manual_connection)) {
        return nullptr;
    }
    return sock;
}

// Opens the transport to the proxy and sends no SOCKS5 bytes; ConnectThroughProxy adds the
// handshake. Failures are logged as for a manual connection, so they show at Info level.
std::unique_ptr<Sock> Proxy::Connect() const
{
    if (!IsValid()) return nullptr;
    if (!m_is_unix_socket) return ConnectDirectly(proxy, /*manual_connection=*/true);

    auto sock = CreateSock(AF_UNIX, SOCK_STREAM, 0);
    if (!sock) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Error, "Cannot create a socket for connecting to %s\n", m_unix_socket_path);
        return nullptr;
    }
    // sizeof counts the closing zero of the literal, so 6 - 1 = 5 characters are cut:
    // "unix:/tmp/p.sock" becomes "/tmp/p.sock".
    const std::string path{m_unix_socket_path.substr(sizeof("unix:") - 1)};
    if (path.empty()) {
        // An empty path would name the all-zero abstract socket, which anyone may bind.
        LogConnectFailure(/*manual_connection=*/true, "connect() to %s failed: %s", path, NetworkErrorString(ENOENT));
        return nullptr;
    }
    sockaddr_un addrun{};
    addrun.sun_family = AF_UNIX;
    // IsValid bounds the path, so the field always keeps its final zero byte.
    path.copy(addrun.sun_path, sizeof(addrun.sun_path) - 1);
    if (!ConnectToSocket(*sock, reinterpret_cast<struct sockaddr*>(&addrun), sizeof(addrun), path, /*manual_connection=*/true)) {
        return nullptr;
    }
    return sock;
}

// The flag tells an unreachable proxy from a destination the proxy could not reach: a failed
// handshake returns null without setting it. It is never set to false here, so the caller must
// initialise it.
std::unique_ptr<Sock> ConnectThroughProxy(const Proxy& proxy, const std::string& dest, uint16_t port,
                                          bool& proxy_connection_failed)
{
    std::unique_ptr<Sock> sock = proxy.Connect();
    if (!sock) {
        proxy_connection_failed = true;
        return nullptr;
    }
    if (proxy.m_randomize_credentials) {
        // One atomic step per connection: concurrent connections never share a pair.
        ProxyCredentials random_auth;
        // The first connection uses "0" for both fields, the next "1". Tor by default keeps
        // streams with different SOCKS credentials on separate circuits, so distinct pairs keep
        // connections apart. Atomic integers wrap on overflow, and even a negative number stays
        // far below the 255-byte field limit.
        random_auth.username = random_auth.password = strprintf("%i", g_proxy_credentials_counter.fetch_add(1));
        if (!Socks5(dest, port, &random_auth, *sock)) return nullptr;
    } else if (!Socks5(dest, port, nullptr, *sock)) {
        return nullptr;
    }
    return sock;
}

// SOCKS5 client (RFC 1928, CONNECT with the domain-name address type; RFC 1929 authentication).

std::chrono::milliseconds g_socks5_recv_timeout{20 * 1000};
// Shared by all handshakes: once it is set, each one in progress gives up at its next check.
CThreadInterrupt g_socks5_interrupt;

namespace {

// Callers treat everything but Ok as failure. Timeout matters separately in Socks5, where a proxy
// silent after the connect request gets no error line.
enum class RecvOutcome { Ok, Timeout, Disconnected, NetworkError, Interrupted };

// Several names share a number, because its meaning depends on the position in the message. Being
// unscoped, they go into byte vectors and compare with received bytes without casts.
enum Socks5Wire : uint8_t {
    SOCKS5_VERSION = 0x05,
    SOCKS5_METHOD_NOAUTH = 0x00,
    SOCKS5_METHOD_USER_PASS = 0x02,
    SOCKS5_AUTH_VERSION = 0x01,
    SOCKS5_CMD_CONNECT = 0x01,
    SOCKS5_RESERVED = 0x00,
    SOCKS5_ATYP_IPV4 = 0x01,
    SOCKS5_ATYP_DOMAINNAME = 0x03,
    SOCKS5_ATYP_IPV6 = 0x04,
    SOCKS5_REPLY_SUCCEEDED = 0x00,
};

// The steady clock does not jump when the system time is set, so deadlines built on it hold.
int64_t SteadyMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/** How a read starts: with a try, for bytes that came with an earlier piece of the same answer, or
 *  with a wait, for the first bytes of an answer that cannot be there yet (a try would only fail). */
enum class RecvStart { Try, Wait };

/** Reads exactly len bytes within timeout (steady clock), seeing the interrupt after every pass. */
RecvOutcome InterruptibleRecv(uint8_t* data, size_t len, std::chrono::milliseconds timeout, const Sock& sock,
                              RecvStart start = RecvStart::Try)
{
    int64_t curTime = SteadyMillis();
    // The deadline is fixed once, so a proxy that sends one byte at a time cannot extend it. With
    // a 20000 ms timeout started at 1000, the end is 21000 however many reads succeed.
    const int64_t endTime = curTime + timeout.count();
    if (start == RecvStart::Wait && len > 0 && timeout.count() > 0) {
        const auto wait = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(MAX_WAIT_FOR_IO));
        // This wait does not report whether data came. If none did, the Recv in the loop finds
        // that out and waits again.
        if (!sock.Wait(wait, Sock::RECV)) return RecvOutcome::NetworkError;
        if (g_socks5_interrupt) return RecvOutcome::Interrupted;
        curTime = SteadyMillis();
    }
    // A length of 0 is Ok at once. A timeout of 0 with bytes still wanted gives Timeout without a
    // single Recv.
    while (len > 0 && curTime < endTime) {
        const ssize_t ret = sock.Recv(data, len, 0);
        if (ret > 0) {
            len -= size_t(ret);
            data += ret;
        } else if (ret == 0) {
            // The peer closed its side. Bytes already stored in data are a partial answer, and the
            // caller must not use them.
            return RecvOutcome::Disconnected;
        } else {
            const int err = errno;
            // These codes are taken as "nothing to read yet". Each wait is capped by both the time
            // left and MAX_WAIT_FOR_IO, so a silent peer cannot hold off the interrupt check for
            // the whole timeout.
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == EINVAL) {
                const auto wait = std::min(std::chrono::milliseconds{endTime - curTime},
                                           std::chrono::duration_cast<std::chrono::milliseconds>(MAX_WAIT_FOR_IO));
                if (!sock.Wait(wait, Sock::RECV)) return RecvOutcome::NetworkError;
            } else {
                return RecvOutcome::NetworkError;
            }
        }
        // Checked after a successful read too, so an interrupt wins even when the last byte has
        // just arrived.
        if (g_socks5_interrupt) return RecvOutcome::Interrupted;
        curTime = SteadyMillis();
    }
    // Judged by the bytes left, not by the clock: a read completed just past the deadline is still
    // Ok.
    return len == 0 ? RecvOutcome::Ok : RecvOutcome::Timeout;
}

} // namespace

std::string Socks5ReplyText(uint8_t code)
{
    switch (code) {
    case 0x01: return "general failure";
    case 0x02: return "connection not allowed";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "protocol error";
    case 0x08: return "address type not supported";
    default: return "unknown";
    }
}

// Needs a connected socket and leaves it ready for the destination's own data on success. The host
// goes out as a name, so the proxy resolves it and no local DNS query is made. The timeout applies
// to each send and read separately, so a slow handshake can last longer than one timeout.
bool Socks5(const std::string& dest, uint16_t port, const ProxyCredentials* auth, const Sock& sock)
{
    try {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "SOCKS5 connecting %s\n", dest);
        // The request carries the name's length in one byte; 256 would be sent as 0.
        if (dest.size() > 255) {
            LogMessage(VLLog::Level::Error, "Hostname too long\n");
            return false;
        }
        // Version, number of methods, then the methods: 05 02 00 02 with credentials, 05 01 00
        // without. Offering both leaves a proxy free to skip authentication.
        std::vector<uint8_t> vSocks5Init{SOCKS5_VERSION};
        if (auth) {
            vSocks5Init.insert(vSocks5Init.end(), {0x02, SOCKS5_METHOD_NOAUTH, SOCKS5_METHOD_USER_PASS});
        } else {
            vSocks5Init.insert(vSocks5Init.end(), {0x01, SOCKS5_METHOD_NOAUTH});
        }
        // No result is tested after the sends; an error thrown as std::runtime_error ends in the
        // catch below and becomes false.
        sock.SendComplete(vSocks5Init, g_socks5_recv_timeout, g_socks5_interrupt);

        uint8_t pchRet1[2];
        if (InterruptibleRecv(pchRet1, 2, g_socks5_recv_timeout, sock, RecvStart::Wait) != RecvOutcome::Ok) {
            LogMessage(VLLog::Level::Error, "Socks5() connect to %s:%d failed: InterruptibleRecv() timeout or other failure\n", dest, port);
            return false;
        }
        if (pchRet1[0] != SOCKS5_VERSION) {
            LogMessage(VLLog::Level::Error, "Proxy failed to initialize\n");
            return false;
        }
        // The test of auth keeps a null pointer from being read when a proxy picks a method that
        // was not offered. That case, and 0xFF for "none acceptable", falls to the refusal below.
        if (pchRet1[1] == SOCKS5_METHOD_USER_PASS && auth) {
            if (auth->username.size() > 255 || auth->password.size() > 255) {
                LogMessage(VLLog::Level::Error, "Proxy username or password too long\n");
                return false;
            }
            std::vector<uint8_t> vAuth;
            // The 3 covers the version and the two length bytes. User name and password "7" give
            // 01 01 37 01 37.
            vAuth.reserve(3 + auth->username.size() + auth->password.size());
            vAuth.push_back(SOCKS5_AUTH_VERSION);
            vAuth.push_back(uint8_t(auth->username.size()));
            vAuth.insert(vAuth.end(), auth->username.begin(), auth->username.end());
            vAuth.push_back(uint8_t(auth->password.size()));
            vAuth.insert(vAuth.end(), auth->password.begin(), auth->password.end());
            sock.SendComplete(vAuth, g_socks5_recv_timeout, g_socks5_interrupt);
            LogCategoryMessage(VLLog::PROXY, VLLog::Level::Debug, "SOCKS5 sending proxy authentication\n");
            uint8_t pchRetA[2];
            if (InterruptibleRecv(pchRetA, 2, g_socks5_recv_timeout, sock, RecvStart::Wait) != RecvOutcome::Ok) {
                LogMessage(VLLog::Level::Error, "Error reading proxy authentication response\n");
                return false;
            }
            if (pchRetA[0] != SOCKS5_AUTH_VERSION || pchRetA[1] != 0x00) {
                LogMessage(VLLog::Level::Error, "Proxy authentication unsuccessful\n");
                return false;
            }
        } else if (pchRet1[1] != SOCKS5_METHOD_NOAUTH) {
            LogMessage(VLLog::Level::Error, "Proxy requested wrong authentication method %02x\n", pchRet1[1]);
            return false;
        }

        std::vector<uint8_t> vSocks5;
        // Five bytes before the name and two for the port make 7, so a 62-character onion name
        // gives a 69-byte request.
        vSocks5.reserve(7 + dest.size());
        vSocks5.insert(vSocks5.end(), {SOCKS5_VERSION, SOCKS5_CMD_CONNECT, SOCKS5_RESERVED, SOCKS5_ATYP_DOMAINNAME,
                                       uint8_t(dest.size())});
        vSocks5.insert(vSocks5.end(), dest.begin(), dest.end());
        // High byte first, as the protocol requires: 9050 is 0x235A and goes out as 23 5A.
        vSocks5.push_back(uint8_t(port >> 8));
        vSocks5.push_back(uint8_t(port & 0xFF));
        sock.SendComplete(vSocks5, g_socks5_recv_timeout, g_socks5_interrupt);

        // Version, reply code, reserved byte and address type. The type must be known before the
        // rest can be read, because it sets the length.
        uint8_t pchRet2[4];
        const RecvOutcome header = InterruptibleRecv(pchRet2, 4, g_socks5_recv_timeout, sock, RecvStart::Wait);
        if (header != RecvOutcome::Ok) {
            // A silent proxy is a time-out like any other connection attempt: no line.
            if (header == RecvOutcome::Timeout) return false;
            LogMessage(VLLog::Level::Error, "Error while reading proxy response\n");
            return false;
        }
        if (pchRet2[0] != SOCKS5_VERSION) {
            LogMessage(VLLog::Level::Error, "Proxy failed to accept request\n");
            return false;
        }
        // A refusal usually concerns the destination, so it is logged as a debug line with its
        // reason and not as an error.
        if (pchRet2[1] != SOCKS5_REPLY_SUCCEEDED) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Socks5() connect to %s:%d failed: %s\n", dest, port,
                               Socks5ReplyText(pchRet2[1]));
            return false;
        }
        if (pchRet2[2] != SOCKS5_RESERVED) {
            LogMessage(VLLog::Level::Error, "Error: malformed proxy response\n");
            return false;
        }
        // The bound address and the port in one read: a short read of either gives the same line.
        uint8_t pchRet3[256 + 2];
        // The largest answer is a 255-byte name plus the port, 257 bytes, which fits the 258-byte
        // buffer.
        RecvOutcome address;
        // The bound address is not used, but it must be consumed exactly: bytes left over would
        // look like the destination's first data, and reading too many would swallow that data.
        // These reads start with a try, since the bytes often arrive along with the header.
        switch (pchRet2[3]) {
        case SOCKS5_ATYP_IPV4: address = InterruptibleRecv(pchRet3, 4 + 2, g_socks5_recv_timeout, sock); break;
        case SOCKS5_ATYP_IPV6: address = InterruptibleRecv(pchRet3, 16 + 2, g_socks5_recv_timeout, sock); break;
        case SOCKS5_ATYP_DOMAINNAME: {
            if (InterruptibleRecv(pchRet3, 1, g_socks5_recv_timeout, sock) != RecvOutcome::Ok) {
                LogMessage(VLLog::Level::Error, "Error reading from proxy\n");
                return false;
            }
            // The length is computed before the call, so the read may overwrite the byte it came
            // from. A length of 9 reads 11 bytes, name and port.
            address = InterruptibleRecv(pchRet3, size_t{pchRet3[0]} + 2, g_socks5_recv_timeout, sock);
            break;
        }
        default:
            LogMessage(VLLog::Level::Error, "Error: malformed proxy response\n");
            return false;
        }
        if (address != RecvOutcome::Ok) {
            LogMessage(VLLog::Level::Error, "Error reading from proxy\n");
            return false;
        }
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "SOCKS5 connected %s\n", dest);
        return true;
    } catch (const std::runtime_error& e) {
        LogMessage(VLLog::Level::Error, "Error during SOCKS5 proxy handshake: %s\n", e.what());
        return false;
    }
}
