#ifndef VORLENT_NETADDRESS_H
#define VORLENT_NETADDRESS_H

// Addresses of every network the node can use, with and without a port, and subnets of them.
// Plain values: no shared state, safe to read from any number of threads.

#include <prevector.h>
#include <serialize.h>
#include <span.h>
#include <util/check.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ios>
#include <string>
#include <vector>

/** The networks an address can belong to. NET_UNROUTABLE and NET_MAX are never stored. */
enum Network {
    NET_UNROUTABLE = 0,
    NET_IPV4,
    NET_IPV6,
    NET_ONION,
    NET_I2P,
    NET_CJDNS,
    NET_INTERNAL,
    NET_MAX,
};

/** The 16-byte form of an IPv4 address: ::ffff:a.b.c.d. */
static constexpr std::array<uint8_t, 12> IPV4_IN_IPV6_PREFIX{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
/** Retired embedding of the old onion addresses; such records read back as the invalid ::. */
static constexpr std::array<uint8_t, 6> TORV2_IN_IPV6_PREFIX{0xFD, 0x87, 0xD8, 0x7E, 0xEB, 0x43};
/** Embedding of internal addresses in the 16-byte form. Stored peer files depend on these bytes. */
static constexpr std::array<uint8_t, 6> INTERNAL_IN_IPV6_PREFIX{0xFD, 0x82, 0x02, 0xCD, 0xE3, 0xE2};

static constexpr size_t ADDR_IPV4_SIZE = 4;
static constexpr size_t ADDR_IPV6_SIZE = 16;
static constexpr size_t ADDR_TORV3_SIZE = 32;
static constexpr size_t ADDR_I2P_SIZE = 32;
static constexpr size_t ADDR_CJDNS_SIZE = 16;
static constexpr size_t ADDR_INTERNAL_SIZE = 10;

/** The IPv6 text of 16 bytes, with the longest (first on a tie) run of two or more zero groups as "::". */
std::string IPv6ToString(Span<const uint8_t> a, uint32_t scope_id);

/** The onion text (62 characters) of a 32-byte service key. */
std::string OnionToString(Span<const uint8_t> addr);

class CService;
CService MaybeFlipIPv6toCJDNS(const CService& service);

/** An address without a port. */
class CNetAddr
{
protected:
    /** Exactly as many bytes as the network's length; up to 16 stay inside the object. */
    prevector<ADDR_IPV6_SIZE, uint8_t> m_addr{ADDR_IPV6_SIZE};
    Network m_network{NET_IPV6};
    /** IPv6 zone; 0 means none. Takes no part in equality or order. */
    uint32_t m_scope_id{0};

public:
    /** Network ids of the VIP155 encoding. */
    enum VIP155Network : uint8_t {
        IPV4 = 1,
        IPV6 = 2,
        TORV2 = 3, // retired: read like an unknown id
        TORV3 = 4,
        I2P = 5,
        CJDNS = 6,
    };

    /** The largest address length the VIP155 encoding may carry. */
    static constexpr size_t MAX_ADDRV2_SIZE = 512;

    enum class Encoding {
        V1, // the legacy 16-byte form
        V2, // VIP155: id, compact size, bytes
    };
    struct SerParams {
        const Encoding enc;
        SER_PARAMS_OPFUNC
    };
    static constexpr SerParams V1{Encoding::V1};
    static constexpr SerParams V2{Encoding::V2};

    CNetAddr() = default;
    explicit CNetAddr(const in_addr& ipv4Addr);
    explicit CNetAddr(const in6_addr& ipv6Addr, uint32_t scope = 0);

    void SetIP(const CNetAddr& other);
    /** Reads the legacy 16-byte form; the span must hold exactly 16 bytes. */
    void SetLegacyIPv6(Span<const uint8_t> ipv6);
    bool SetInternal(const std::string& name);
    /** An onion or I2P name; false (address unchanged) for anything else. */
    bool SetSpecial(const std::string& addr);
    bool SetTor(std::string_view addr);
    bool SetI2P(std::string_view addr);

    /** Sets the network from a VIP155 id for an address of the given length; false, changing
     *  nothing, for an id it does not know. A known id with a wrong length throws. */
    bool SetNetFromVIP155Network(uint8_t possible_vip155_network, size_t address_size);
    VIP155Network GetVIP155Network() const;

    bool IsBindAny() const;
    bool IsIPv4() const { return m_network == NET_IPV4; }
    bool IsIPv6() const { return m_network == NET_IPV6; }
    bool IsRFC1918() const;
    bool IsRFC2544() const;
    bool IsRFC6598() const;
    bool IsRFC5737() const;
    bool IsRFC3849() const;
    bool IsRFC3927() const;
    bool IsRFC3964() const;
    bool IsRFC4193() const;
    bool IsRFC4380() const;
    bool IsRFC4843() const;
    bool IsRFC7343() const;
    bool IsRFC4862() const;
    bool IsRFC6052() const;
    bool IsRFC6145() const;
    bool IsHeNet() const;
    bool IsTor() const { return m_network == NET_ONION; }
    bool IsI2P() const { return m_network == NET_I2P; }
    bool IsCJDNS() const { return m_network == NET_CJDNS; }
    bool IsLocal() const;
    bool IsRoutable() const;
    bool IsInternal() const { return m_network == NET_INTERNAL; }
    bool IsValid() const;

    /** Whether the address fits the legacy 16-byte form. */
    bool IsAddrV1Compatible() const;

    Network GetNetwork() const;
    std::string ToStringAddr() const;
    /** The byte identity of the address: the legacy form where it exists, else the raw bytes. */
    std::vector<uint8_t> GetAddrBytes() const;
    void SerializeV1Array(uint8_t (&arr)[ADDR_IPV6_SIZE]) const;

    bool HasLinkedIPv4() const;
    /** The IPv4 address inside this one, most significant byte first. Needs HasLinkedIPv4's forms. */
    uint32_t GetLinkedIPv4() const;
    Network GetNetClass() const;
    int GetReachabilityFrom(const CNetAddr& paddrPartner) const;

    bool GetInAddr(struct in_addr* pipv4Addr) const;
    bool GetIn6Addr(struct in6_addr* pipv6Addr) const;

    friend bool operator==(const CNetAddr& a, const CNetAddr& b)
    {
        return a.m_network == b.m_network && a.m_addr == b.m_addr;
    }
    friend bool operator!=(const CNetAddr& a, const CNetAddr& b) { return !(a == b); }
    friend bool operator<(const CNetAddr& a, const CNetAddr& b)
    {
        if (a.m_network != b.m_network) return a.m_network < b.m_network;
        if (a.m_addr.size() != b.m_addr.size()) return a.m_addr.size() < b.m_addr.size();
        return a.m_addr < b.m_addr;
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        if (s.template GetParams<SerParams>().enc == Encoding::V2) {
            SerializeV2Stream(s);
        } else {
            SerializeV1Stream(s);
        }
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        if (s.template GetParams<SerParams>().enc == Encoding::V2) {
            UnserializeV2Stream(s);
        } else {
            UnserializeV1Stream(s);
        }
    }

    friend class CSubNet;
    /** Re-labels fc00::/8 IPv6 as CJDNS (netbase). */
    friend CService MaybeFlipIPv6toCJDNS(const CService& service);

private:
    template <typename Stream>
    void SerializeV1Stream(Stream& s) const
    {
        uint8_t serialized[ADDR_IPV6_SIZE];
        SerializeV1Array(serialized);
        s << serialized;
    }

    template <typename Stream>
    void SerializeV2Stream(Stream& s) const
    {
        if (IsInternal()) {
            // No VIP155 id of its own: the legacy form under the IPv6 id.
            s << static_cast<uint8_t>(IPV6);
            WriteCompactSize(s, ADDR_IPV6_SIZE);
            SerializeV1Stream(s);
            return;
        }
        s << static_cast<uint8_t>(GetVIP155Network());
        WriteCompactSize(s, m_addr.size());
        s.write(MakeByteSpan(Span<const uint8_t>{m_addr.data(), m_addr.size()}));
    }

    template <typename Stream>
    void UnserializeV1Stream(Stream& s)
    {
        uint8_t serialized[ADDR_IPV6_SIZE];
        s >> serialized;
        SetLegacyIPv6(serialized);
    }

    template <typename Stream>
    void UnserializeV2Stream(Stream& s)
    {
        uint8_t vip155_net;
        s >> vip155_net;
        const uint64_t address_size = ReadCompactSize(s);
        // Nothing is allocated before the length has passed both limits and the id is known.
        if (address_size > MAX_ADDRV2_SIZE) {
            throw StreamError(AddrTooLongMessage(address_size));
        }
        m_scope_id = 0;
        if (SetNetFromVIP155Network(vip155_net, address_size)) {
            m_addr.resize(address_size);
            s.read(MakeWritableByteSpan(Span<uint8_t>{m_addr.data(), m_addr.size()}));
            if (m_network != NET_IPV6) return;
            if (HasPrefix(INTERNAL_IN_IPV6_PREFIX)) {
                m_network = NET_INTERNAL;
                std::memmove(m_addr.data(), m_addr.data() + INTERNAL_IN_IPV6_PREFIX.size(), ADDR_INTERNAL_SIZE);
                m_addr.resize(ADDR_INTERNAL_SIZE);
                return;
            }
            if (!HasPrefix(IPV4_IN_IPV6_PREFIX) && !HasPrefix(TORV2_IN_IPV6_PREFIX)) return;
            // A form that only the legacy encoding may carry: read on as the invalid ::.
        } else {
            // An id this node does not know: its bytes are skipped and the next field reads.
            s.ignore(address_size);
        }
        m_network = NET_IPV6;
        m_addr.assign(ADDR_IPV6_SIZE, 0);
    }

    static std::string AddrTooLongMessage(uint64_t size);

    template <size_t N>
    bool HasPrefix(const std::array<uint8_t, N>& prefix) const noexcept
    {
        return m_addr.size() >= N && std::memcmp(m_addr.data(), prefix.data(), N) == 0;
    }
};

/** An address with a TCP port. */
class CService : public CNetAddr
{
protected:
    uint16_t port{0}; // host order

public:
    CService() = default;
    CService(const CNetAddr& ip, uint16_t port);
    CService(const in_addr& ipv4Addr, uint16_t port);
    CService(const in6_addr& ipv6Addr, uint16_t port);

    uint16_t GetPort() const { return port; }
    bool GetSockAddr(struct sockaddr* paddr, socklen_t* addrlen) const;
    bool SetSockAddr(const struct sockaddr* paddr);
    sa_family_t GetSAFamily() const;
    /** The address bytes followed by the port, high byte first. */
    std::vector<uint8_t> GetKey() const;
    std::string ToStringAddrPort() const;

    friend bool operator==(const CService& a, const CService& b)
    {
        return static_cast<const CNetAddr&>(a) == static_cast<const CNetAddr&>(b) && a.port == b.port;
    }
    friend bool operator!=(const CService& a, const CService& b) { return !(a == b); }
    friend bool operator<(const CService& a, const CService& b)
    {
        return static_cast<const CNetAddr&>(a) < static_cast<const CNetAddr&>(b) ||
               (static_cast<const CNetAddr&>(a) == static_cast<const CNetAddr&>(b) && a.port < b.port);
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        CNetAddr::Serialize(s);
        unsigned char buf[2];
        WriteBE16(buf, port);
        s.write(std::as_bytes(Span<const unsigned char>{buf}));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        CNetAddr::Unserialize(s);
        unsigned char buf[2];
        s.read(std::as_writable_bytes(Span<unsigned char>{buf}));
        port = ReadBE16(buf);
    }

    friend class SaltedServiceHasher;

};

/** Hash of services for hash maps: SipHash over the network, the port and the address bytes. */
class SaltedServiceHasher
{
public:
    /** Fresh secret salts. */
    SaltedServiceHasher();
    /** Given salts; message processing uses 0 and 0 for a hash that is the same everywhere. */
    SaltedServiceHasher(uint64_t salt_k0, uint64_t salt_k1) : m_salt_k0{salt_k0}, m_salt_k1{salt_k1} {}

    size_t operator()(const CService& a) const noexcept;

private:
    uint64_t m_salt_k0, m_salt_k1;
};

/** A range of addresses: an IPv4 or IPv6 network with its mask, or one address of another network. */
class CSubNet
{
protected:
    /** The network with every bit outside the mask cleared. */
    CNetAddr network;
    /** One byte per address byte; all zero for single onion, I2P and CJDNS hosts. */
    uint8_t netmask[16]{};
    bool valid{false};

public:
    CSubNet() = default;
    CSubNet(const CNetAddr& addr, uint8_t mask);
    CSubNet(const CNetAddr& addr, const CNetAddr& mask);
    explicit CSubNet(const CNetAddr& addr);

    bool Match(const CNetAddr& addr) const;
    std::string ToString() const;
    bool IsValid() const { return valid; }

    friend bool operator==(const CSubNet& a, const CSubNet& b)
    {
        return a.valid == b.valid && a.network == b.network && std::memcmp(a.netmask, b.netmask, 16) == 0;
    }
    friend bool operator!=(const CSubNet& a, const CSubNet& b) { return !(a == b); }
    friend bool operator<(const CSubNet& a, const CSubNet& b)
    {
        return a.network < b.network || (a.network == b.network && std::memcmp(a.netmask, b.netmask, 16) < 0);
    }
};

#endif // VORLENT_NETADDRESS_H
