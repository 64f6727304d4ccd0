/*
 * Holds a network address as a network tag and raw bytes, parses and prints its text forms,
 * classifies it and matches it against subnets. m_network decides how m_addr is read, so the two
 * must change together; SetNetFromVIP155Network sets the tag alone and leaves the bytes to its
 * caller. The range predicates feed IsValid and IsRoutable, on which the network classes and
 * reachability scores build. A service adds a port and converts to and from socket addresses, and
 * a subnet pairs an address with a netmask.
 */
#include <netaddress.h>

#include <crypto/common.h>
#include <crypto/sha256.h>
#include <crypto/sha3.h>
#include <crypto/siphash.h>
#include <random.h>
#include <tinyformat.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cassert>
#include <string_view>

namespace {

/** The expected length of each stored network's address bytes. */
size_t AddressLength(Network net)
{
    // There is no default case, so a compiler can warn when a new network lacks a length. The two
    // values that break out have no stored form and end in the assertion.
    switch (net) {
    case NET_IPV4: return ADDR_IPV4_SIZE;
    case NET_IPV6: return ADDR_IPV6_SIZE;
    case NET_ONION: return ADDR_TORV3_SIZE;
    case NET_I2P: return ADDR_I2P_SIZE;
    case NET_CJDNS: return ADDR_CJDNS_SIZE;
    case NET_INTERNAL: return ADDR_INTERNAL_SIZE;
    case NET_UNROUTABLE:
    case NET_MAX:
        break;
    }
    assert(false);
}

constexpr std::string_view ONION_SUFFIX{".onion"};
constexpr std::string_view I2P_SUFFIX{".b32.i2p"};
constexpr size_t ONION_CHECKSUM_LEN = 2;
constexpr uint8_t ONION_VERSION = 0x03;
// 32 key bytes, 2 checksum bytes and 1 version byte make 35 bytes or 280 bits, which is exactly 56
// Base32 characters without padding.
constexpr size_t ONION_TOTAL_LEN = ADDR_TORV3_SIZE + ONION_CHECKSUM_LEN + 1;
/** 52 Base32 characters of the 32-byte hash, then the suffix. */
constexpr size_t I2P_B32_LEN = 52;

/** The first two bytes of SHA3-256(".onion checksum" || key || version). */
void OnionChecksum(Span<const uint8_t> pubkey, uint8_t (&checksum)[ONION_CHECKSUM_LEN])
{
    static constexpr std::string_view prefix{".onion checksum"};
    static constexpr uint8_t version[]{ONION_VERSION};
    uint8_t digest[SHA3_256::OUTPUT_SIZE];
    SHA3_256()
        .Write(MakeUCharSpan(prefix))
        .Write(pubkey)
        .Write(version)
        .Finalize(digest);
    std::copy_n(digest, ONION_CHECKSUM_LEN, checksum);
}

} // namespace

std::string IPv6ToString(Span<const uint8_t> a, uint32_t scope_id)
{
    assert(a.size() == ADDR_IPV6_SIZE);
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = ReadBE16(a.data() + 2 * i);

    // The longest run of zero groups; the first of equal runs wins.
    int best_start = 0, best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // In 2001:db8:0:0:1:0:0:1 the runs start at groups 2 and 5 and are both two long. The
        // second is not longer, so the text becomes 2001:db8::1:0:0:1.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    // A lone zero group is printed as a plain 0; resetting the length switches off the :: branch
    // below.
    if (best_len < 2) best_len = 0;

    // Written into a stack buffer: this runs for every printed peer and ban entry.
    static constexpr char HEX[] = "0123456789abcdef";
    // Eight groups of one colon and four digits need at most 40 characters. The scope suffix is
    // appended to the string afterwards and takes no room here.
    char buf[8 * 5 + 2 + 11];
    size_t n = 0;
    for (int i = 0; i < 8; ++i) {
        if (best_len > 0 && i == best_start) {
            buf[n++] = ':';
            buf[n++] = ':';
            // The loop's own ++i makes the last step past the run: with a run of two at group 2, i
            // becomes 3 here and 4 at the next turn.
            i += best_len - 1;
            continue;
        }
        // After :: the separator is already in place, and another colon would make the address
        // unreadable.
        if (n > 0 && buf[n - 1] != ':') buf[n++] = ':';
        const unsigned g = groups[i];
        // Leading zeros are dropped but inner ones stay, since each test looks at the whole group:
        // 0x0A05 skips the first digit and prints a05.
        if (g >= 0x1000) buf[n++] = HEX[g >> 12];
        if (g >= 0x100) buf[n++] = HEX[(g >> 8) & 0xF];
        if (g >= 0x10) buf[n++] = HEX[(g >> 4) & 0xF];
        buf[n++] = HEX[g & 0xF];
    }
    std::string out{buf, n};
    // Scope 0 means no scope; scope 3 appends %3.
    if (scope_id != 0) out += strprintf("%%%u", scope_id);
    return out;
}

// Only the key is stored, so the checksum and version are rebuilt here. The layout of key,
// checksum and version must stay the same as the one SetTor takes apart.
std::string OnionToString(Span<const uint8_t> addr)
{
    assert(addr.size() == ADDR_TORV3_SIZE);
    uint8_t checksum[ONION_CHECKSUM_LEN];
    OnionChecksum(addr, checksum);
    uint8_t full[ONION_TOTAL_LEN];
    std::copy(addr.begin(), addr.end(), full);
    full[ADDR_TORV3_SIZE] = checksum[0];
    full[ADDR_TORV3_SIZE + 1] = checksum[1];
    full[ADDR_TORV3_SIZE + 2] = ONION_VERSION;
    return EncodeBase32(full) + std::string{ONION_SUFFIX};
}

CNetAddr::CNetAddr(const in_addr& ipv4Addr)
{
    m_network = NET_IPV4;
    // in_addr already holds its bytes in network order, so a plain copy puts the first octet in
    // m_addr[0] on any host.
    const uint8_t* ptr = reinterpret_cast<const uint8_t*>(&ipv4Addr);
    m_addr.assign(ptr, ptr + ADDR_IPV4_SIZE);
}

CNetAddr::CNetAddr(const in6_addr& ipv6Addr, uint32_t scope)
{
    // The result need not be NET_IPV6: bytes that carry the IPv4 or internal prefix take on that
    // network instead.
    SetLegacyIPv6(Span<const uint8_t>{reinterpret_cast<const uint8_t*>(&ipv6Addr), sizeof(ipv6Addr)});
    m_scope_id = scope;
}

void CNetAddr::SetIP(const CNetAddr& other)
{
    assert(other.m_network != NET_UNROUTABLE && other.m_network != NET_MAX);
    // Later methods index m_addr by the length its network implies, so a source with a mismatched
    // length must not be copied.
    assert(other.m_addr.size() == AddressLength(other.m_network));
    m_network = other.m_network;
    m_addr = other.m_addr;
}

void CNetAddr::SetLegacyIPv6(Span<const uint8_t> ipv6)
{
    assert(ipv6.size() == ADDR_IPV6_SIZE);
    const auto starts_with = [&](const auto& prefix) {
        return std::equal(prefix.begin(), prefix.end(), ipv6.begin());
    };
    size_t skip = 0;
    if (starts_with(IPV4_IN_IPV6_PREFIX)) {
        m_network = NET_IPV4;
        skip = IPV4_IN_IPV6_PREFIX.size();
    } else if (starts_with(TORV2_IN_IPV6_PREFIX)) {
        // An address under this prefix is not kept; it becomes the all-zero IPv6 address, which
        // IsValid rejects.
        m_network = NET_IPV6;
        m_addr.assign(ADDR_IPV6_SIZE, 0);
        return;
    } else if (starts_with(INTERNAL_IN_IPV6_PREFIX)) {
        m_network = NET_INTERNAL;
        skip = INTERNAL_IN_IPV6_PREFIX.size();
    } else {
        m_network = NET_IPV6;
    }
    // The bytes after the prefix are the address itself; with skip at 0 all sixteen are kept.
    m_addr.assign(ipv6.begin() + skip, ipv6.end());
}

// Derives the address from the leading bytes of the SHA-256 of the name, so equal names give equal
// addresses but the name cannot be read back. An empty name is refused and leaves the object
// unchanged.
bool CNetAddr::SetInternal(const std::string& name)
{
    if (name.empty()) return false;
    m_network = NET_INTERNAL;
    unsigned char hash[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(reinterpret_cast<const unsigned char*>(name.data()), name.size()).Finalize(hash);
    m_addr.assign(hash, hash + ADDR_INTERNAL_SIZE);
    return true;
}

bool CNetAddr::SetSpecial(const std::string& addr)
{
    // A std::string can carry a NUL in its middle, where C string functions would stop early, so
    // such names are refused before parsing. The two parsers write the members only on success, so
    // a false result leaves the address as it was.
    if (addr.find('\0') != std::string::npos) return false;
    if (SetTor(addr)) return true;
    if (SetI2P(addr)) return true;
    return false;
}

bool CNetAddr::SetTor(std::string_view addr)
{
    // The <= also refuses a bare suffix with no key in front of it.
    if (addr.size() <= ONION_SUFFIX.size() || !addr.ends_with(ONION_SUFFIX)) return false;
    const auto input = DecodeBase32(addr.substr(0, addr.size() - ONION_SUFFIX.size()));
    if (!input || input->size() != ONION_TOTAL_LEN) return false;
    const Span<const uint8_t> decoded{*input};
    const auto pubkey = decoded.first(ADDR_TORV3_SIZE);
    if (decoded[ONION_TOTAL_LEN - 1] != ONION_VERSION) return false;
    uint8_t checksum[ONION_CHECKSUM_LEN];
    OnionChecksum(pubkey, checksum);
    // The checksum is computed afresh from the decoded key, which catches mistyped characters.
    // Only after this last test are the members assigned.
    if (decoded[ADDR_TORV3_SIZE] != checksum[0] || decoded[ADDR_TORV3_SIZE + 1] != checksum[1]) return false;
    m_network = NET_ONION;
    m_addr.assign(pubkey.begin(), pubkey.end());
    return true;
}

bool CNetAddr::SetI2P(std::string_view addr)
{
    // Exactly 52 + 8 = 60 characters are accepted. This also guards the substr below, which throws
    // when its start lies beyond the end.
    if (addr.size() != I2P_B32_LEN + I2P_SUFFIX.size()) return false;
    if (ToLower(addr.substr(I2P_B32_LEN)) != I2P_SUFFIX) return false;
    // The 52 characters carry 260 bits; the padding makes a whole Base32 block of them.
    std::string b32{addr.substr(0, I2P_B32_LEN)};
    b32 += "====";
    const auto decoded = DecodeBase32(b32);
    if (!decoded || decoded->size() != ADDR_I2P_SIZE) return false;
    m_network = NET_I2P;
    m_addr.assign(decoded->begin(), decoded->end());
    return true;
}

std::string CNetAddr::AddrTooLongMessage(uint64_t size)
{
    return strprintf("Address too long: %u > %u", size, MAX_ADDRV2_SIZE);
}

// Sets m_network from the wire ID and checks the announced length before the bytes are read. A
// known ID with a wrong length throws, while an unknown ID returns false so that the caller can
// tell the two apart; m_network keeps its value in both cases.
bool CNetAddr::SetNetFromVIP155Network(uint8_t possible_vip155_network, size_t address_size)
{
    const auto check = [&](Network net, size_t expected, const char* name) {
        if (address_size != expected) {
            throw StreamError(strprintf("VIP155 %s address with length %u (should be %u)", name, address_size, expected));
        }
        m_network = net;
        return true;
    };
    switch (possible_vip155_network) {
    case VIP155Network::IPV4: return check(NET_IPV4, ADDR_IPV4_SIZE, "IPv4");
    case VIP155Network::IPV6: return check(NET_IPV6, ADDR_IPV6_SIZE, "IPv6");
    case VIP155Network::TORV3: return check(NET_ONION, ADDR_TORV3_SIZE, "TORv3");
    case VIP155Network::I2P: return check(NET_I2P, ADDR_I2P_SIZE, "I2P");
    case VIP155Network::CJDNS: return check(NET_CJDNS, ADDR_CJDNS_SIZE, "CJDNS");
    }
    return false;
}

CNetAddr::VIP155Network CNetAddr::GetVIP155Network() const
{
    switch (m_network) {
    case NET_IPV4: return VIP155Network::IPV4;
    case NET_IPV6: return VIP155Network::IPV6;
    case NET_ONION: return VIP155Network::TORV3;
    case NET_I2P: return VIP155Network::I2P;
    case NET_CJDNS: return VIP155Network::CJDNS;
    // These have no wire ID, so callers must rule them out before asking.
    case NET_INTERNAL:
    case NET_UNROUTABLE:
    case NET_MAX:
        break;
    }
    assert(false);
}

bool CNetAddr::IsBindAny() const
{
    if (!IsIPv4() && !IsIPv6()) return false;
    return std::all_of(m_addr.begin(), m_addr.end(), [](uint8_t b) { return b == 0; });
}

bool CNetAddr::IsRFC1918() const
{
    return IsIPv4() && (m_addr[0] == 10 || (m_addr[0] == 192 && m_addr[1] == 168) ||
                        (m_addr[0] == 172 && m_addr[1] >= 16 && m_addr[1] <= 31));
}

bool CNetAddr::IsRFC2544() const { return IsIPv4() && m_addr[0] == 198 && (m_addr[1] == 18 || m_addr[1] == 19); }

bool CNetAddr::IsRFC3927() const { return IsIPv4() && m_addr[0] == 169 && m_addr[1] == 254; }

bool CNetAddr::IsRFC6598() const { return IsIPv4() && m_addr[0] == 100 && m_addr[1] >= 64 && m_addr[1] <= 127; }

bool CNetAddr::IsRFC5737() const
{
    return IsIPv4() && ((m_addr[0] == 192 && m_addr[1] == 0 && m_addr[2] == 2) ||
                        (m_addr[0] == 198 && m_addr[1] == 51 && m_addr[2] == 100) ||
                        (m_addr[0] == 203 && m_addr[1] == 0 && m_addr[2] == 113));
}

bool CNetAddr::IsRFC3849() const
{
    return IsIPv6() && HasPrefix(std::array<uint8_t, 4>{0x20, 0x01, 0x0D, 0xB8});
}

bool CNetAddr::IsRFC3964() const { return IsIPv6() && HasPrefix(std::array<uint8_t, 2>{0x20, 0x02}); }

bool CNetAddr::IsRFC6052() const
{
    return IsIPv6() && HasPrefix(std::array<uint8_t, 12>{0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0});
}

bool CNetAddr::IsRFC4380() const { return IsIPv6() && HasPrefix(std::array<uint8_t, 4>{0x20, 0x01, 0x00, 0x00}); }

bool CNetAddr::IsRFC4862() const
{
    return IsIPv6() && HasPrefix(std::array<uint8_t, 8>{0xFE, 0x80, 0, 0, 0, 0, 0, 0});
}

// A /7 prefix leaves the lowest bit of the first byte free, so 0xFD & 0xFE gives 0xFC and both FC
// and FD match. CJDNS addresses also begin with FC but carry their own network tag, so they are
// not taken for private IPv6.
bool CNetAddr::IsRFC4193() const { return IsIPv6() && (m_addr[0] & 0xFE) == 0xFC; }

bool CNetAddr::IsRFC6145() const
{
    return IsIPv6() && HasPrefix(std::array<uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0});
}

bool CNetAddr::IsRFC4843() const
{
    // A /28 prefix is three whole bytes and the upper half of the fourth. 2001:1f:: matches
    // because 0x1F & 0xF0 is 0x10, while 2001:2f:: belongs to IsRFC7343.
    return IsIPv6() && HasPrefix(std::array<uint8_t, 3>{0x20, 0x01, 0x00}) && (m_addr[3] & 0xF0) == 0x10;
}

bool CNetAddr::IsRFC7343() const
{
    return IsIPv6() && HasPrefix(std::array<uint8_t, 3>{0x20, 0x01, 0x00}) && (m_addr[3] & 0xF0) == 0x20;
}

bool CNetAddr::IsHeNet() const { return IsIPv6() && HasPrefix(std::array<uint8_t, 4>{0x20, 0x01, 0x04, 0x70}); }

bool CNetAddr::IsLocal() const
{
    if (IsIPv4() && (m_addr[0] == 0 || m_addr[0] == 127)) return true;
    static constexpr std::array<uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The prefix is as long as the address, so this is a full comparison and only ::1 matches.
    return IsIPv6() && HasPrefix(loopback);
}

// Tells whether the address could name a host at all. Private and loopback addresses still pass;
// IsRoutable sorts those out.
bool CNetAddr::IsValid() const
{
    if (IsIPv6() && std::all_of(m_addr.begin(), m_addr.end(), [](uint8_t b) { return b == 0; })) return false;
    if (IsRFC3849()) return false;
    // A CJDNS address must start with FC, so other bytes under that tag are refused.
    if (IsCJDNS() && m_addr[0] != 0xFC) return false;
    if (IsInternal()) return false;
    if (IsIPv4()) {
        const uint32_t addr = ReadBE32(m_addr.data());
        if (addr == 0 || addr == 0xFFFFFFFF) return false;
    }
    return true;
}

bool CNetAddr::IsRoutable() const
{
    // Documentation IPv6 addresses are already rejected by IsValid through IsRFC3849, so the list
    // does not name them again. Tunnel ranges such as 2002::/16 are absent and stay routable.
    return IsValid() && !(IsRFC1918() || IsRFC2544() || IsRFC3927() || IsRFC4862() || IsRFC6598() || IsRFC5737() ||
                          IsRFC4193() || IsRFC4843() || IsRFC7343() || IsLocal() || IsInternal());
}

bool CNetAddr::IsAddrV1Compatible() const
{
    switch (m_network) {
    case NET_IPV4:
    case NET_IPV6:
    // Internal addresses have a prefix of their own in the sixteen-byte form, so they survive a
    // round trip through it.
    case NET_INTERNAL:
        return true;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS:
        return false;
    case NET_UNROUTABLE:
    case NET_MAX:
        break;
    }
    assert(false);
}

Network CNetAddr::GetNetwork() const
{
    // This must come before the routability test, since IsValid rejects internal addresses and
    // they would otherwise be reported as NET_UNROUTABLE.
    if (IsInternal()) return NET_INTERNAL;
    if (!IsRoutable()) return NET_UNROUTABLE;
    return m_network;
}

std::string CNetAddr::ToStringAddr() const
{
    switch (m_network) {
    case NET_IPV4: {
        char buf[16];
        size_t n = 0;
        for (size_t i = 0; i < ADDR_IPV4_SIZE; ++i) {
            if (i > 0) buf[n++] = '.';
            const unsigned v = m_addr[i];
            if (v >= 100) buf[n++] = char('0' + v / 100);
            // The test is on the whole octet, so the middle zero of 105 is kept: 105 / 10 % 10 is
            // 0, giving 1, 0, 5.
            if (v >= 10) buf[n++] = char('0' + v / 10 % 10);
            buf[n++] = char('0' + v % 10);
        }
        return std::string{buf, n};
    }
    case NET_IPV6: return IPv6ToString(m_addr, m_scope_id);
    case NET_ONION: return OnionToString(m_addr);
    // 32 bytes would end in four padding characters, which are not part of the host name; SetI2P
    // adds them again before decoding.
    case NET_I2P: return EncodeBase32(m_addr, /*pad=*/false) + std::string{I2P_SUFFIX};
    case NET_CJDNS: return IPv6ToString(m_addr, 0);
    case NET_INTERNAL: return EncodeBase32(m_addr) + ".internal";
    case NET_UNROUTABLE:
    case NET_MAX:
        break;
    }
    assert(false);
}

// Writes the sixteen-byte legacy form that SetLegacyIPv6 reads. For IPv4 and internal addresses
// the prefix and the stored bytes together fill the array, and the prefix lets the reader recover
// the network.
void CNetAddr::SerializeV1Array(uint8_t (&arr)[ADDR_IPV6_SIZE]) const
{
    assert(m_network != NET_UNROUTABLE && m_network != NET_MAX);
    assert(m_addr.size() == AddressLength(m_network));
    size_t prefix_size = 0;
    switch (m_network) {
    case NET_IPV6:
        std::copy(m_addr.begin(), m_addr.end(), arr);
        return;
    case NET_IPV4:
        prefix_size = IPV4_IN_IPV6_PREFIX.size();
        std::copy(IPV4_IN_IPV6_PREFIX.begin(), IPV4_IN_IPV6_PREFIX.end(), arr);
        break;
    case NET_INTERNAL:
        prefix_size = INTERNAL_IN_IPV6_PREFIX.size();
        std::copy(INTERNAL_IN_IPV6_PREFIX.begin(), INTERNAL_IN_IPV6_PREFIX.end(), arr);
        break;
    default:
        // No legacy form: sixteen zeros, read back as the invalid ::.
        std::fill(arr, arr + ADDR_IPV6_SIZE, 0);
        return;
    }
    std::copy(m_addr.begin(), m_addr.end(), arr + prefix_size);
}

// The length depends on the network: sixteen bytes in the legacy form where one exists, otherwise
// the stored bytes, such as 32 for an onion key.
std::vector<uint8_t> CNetAddr::GetAddrBytes() const
{
    if (IsAddrV1Compatible()) {
        uint8_t serialized[ADDR_IPV6_SIZE];
        SerializeV1Array(serialized);
        return {std::begin(serialized), std::end(serialized)};
    }
    return {m_addr.begin(), m_addr.end()};
}

bool CNetAddr::HasLinkedIPv4() const
{
    return IsRoutable() && (IsIPv4() || IsRFC6145() || IsRFC6052() || IsRFC3964() || IsRFC4380());
}

// Returns the IPv4 address in host byte order, taken from the place where each tunnel format
// embeds it. Call it only when HasLinkedIPv4 is true, as an address without one ends in the
// assertion.
uint32_t CNetAddr::GetLinkedIPv4() const
{
    if (IsIPv4()) return ReadBE32(m_addr.data());
    if (IsRFC6052() || IsRFC6145()) return ReadBE32(m_addr.data() + 12);
    // The IPv4 address follows the two prefix bytes: 2002:c000:201:: gives 0xC0000201, which is
    // 192.0.2.1.
    if (IsRFC3964()) return ReadBE32(m_addr.data() + 2);
    // This format stores the client address with all bits inverted: last bytes 3F FF FD FE give C0
    // 00 02 01, again 192.0.2.1.
    if (IsRFC4380()) return ~ReadBE32(m_addr.data() + 12);
    assert(false);
}

Network CNetAddr::GetNetClass() const
{
    if (IsInternal()) return NET_INTERNAL;
    if (!IsRoutable()) return NET_UNROUTABLE;
    // Differs from GetNetwork here: an IPv6 address that wraps an IPv4 one counts as IPv4, so both
    // forms fall into one class.
    if (HasLinkedIPv4()) return NET_IPV4;
    return m_network;
}

bool CNetAddr::GetInAddr(struct in_addr* pipv4Addr) const
{
    if (!IsIPv4()) return false;
    std::memcpy(pipv4Addr, m_addr.data(), ADDR_IPV4_SIZE);
    return true;
}

bool CNetAddr::GetIn6Addr(struct in6_addr* pipv6Addr) const
{
    // CJDNS addresses are sixteen bytes and travel over IPv6 sockets, so they fill the same
    // structure.
    if (!IsIPv6() && !IsCJDNS()) return false;
    std::memcpy(pipv6Addr, m_addr.data(), ADDR_IPV6_SIZE);
    return true;
}

namespace {
// Scores of GetReachabilityFrom, higher is better.
enum Reachability {
    // The order of declaration is the ranking. REACH_IPV6_WEAK is 3, REACH_IPV4 is 4 and
    // REACH_IPV6_STRONG is 5, so moving a line changes which address is preferred.
    REACH_UNREACHABLE,
    REACH_DEFAULT,
    REACH_TEREDO,
    REACH_IPV6_WEAK,
    REACH_IPV4,
    REACH_IPV6_STRONG,
    REACH_PRIVATE,
};
// Pseudo networks of the reachability table beside the real ones.
constexpr int NET_TEREDO_CLASS = NET_MAX;
constexpr int NET_OTHER_CLASS = NET_MAX + 1;
} // namespace

// Scores how well this address suits a connection with the partner, by the network class of each
// side. The classes are compared as ints because two of them lie outside the real networks.
int CNetAddr::GetReachabilityFrom(const CNetAddr& paddrPartner) const
{
    if (!IsRoutable() || IsInternal()) return REACH_UNREACHABLE;

    // A Teredo address is stored as NET_IPV6, so it must be singled out before m_network is used;
    // the same holds for the partner below.
    const int ours = IsRFC4380() ? NET_TEREDO_CLASS : int(m_network);
    int theirs;
    if (paddrPartner.IsInternal()) {
        theirs = NET_OTHER_CLASS;
    } else if (paddrPartner.IsRFC4380()) {
        theirs = NET_TEREDO_CLASS;
    } else if (!paddrPartner.IsRoutable()) {
        theirs = NET_OTHER_CLASS;
    } else {
        theirs = paddrPartner.m_network;
    }
    // IPv6 that is carried over IPv4 ranks below native IPv6. For an IPv6 partner a 2002::/16
    // address scores 3, plain IPv4 scores 4 and native IPv6 scores 5.
    const bool tunnel = IsIPv6() && (IsRFC3964() || IsRFC6052() || IsRFC6145());

    switch (theirs) {
    case NET_IPV4:
        return ours == NET_IPV4 ? REACH_IPV4 : REACH_DEFAULT;
    case NET_IPV6:
        switch (ours) {
        case NET_TEREDO_CLASS: return REACH_TEREDO;
        case NET_IPV4: return REACH_IPV4;
        case NET_IPV6: return tunnel ? REACH_IPV6_WEAK : REACH_IPV6_STRONG;
        default: return REACH_DEFAULT;
        }
    case NET_ONION:
        switch (ours) {
        // An onion partner still gets a good score for IPv4, but another onion address ranks
        // highest.
        case NET_IPV4: return REACH_IPV4;
        case NET_ONION: return REACH_PRIVATE;
        default: return REACH_DEFAULT;
        }
    case NET_I2P:
        return ours == NET_I2P ? REACH_PRIVATE : REACH_DEFAULT;
    case NET_CJDNS:
        return ours == NET_CJDNS ? REACH_PRIVATE : REACH_DEFAULT;
    case NET_TEREDO_CLASS:
        switch (ours) {
        case NET_TEREDO_CLASS: return REACH_TEREDO;
        // Towards a Teredo partner even native IPv6 counts as weak, so IPv4 with 4 beats IPv6 with
        // 3.
        case NET_IPV6: return REACH_IPV6_WEAK;
        case NET_IPV4: return REACH_IPV4;
        default: return REACH_DEFAULT;
        }
    case NET_OTHER_CLASS:
    // A partner that is internal or not routable tells nothing about its network, so the score
    // follows from this address alone.
    default:
        switch (ours) {
        case NET_TEREDO_CLASS: return REACH_TEREDO;
        case NET_IPV6: return REACH_IPV6_WEAK;
        case NET_IPV4: return REACH_IPV4;
        case NET_ONION: return REACH_PRIVATE;
        default: return REACH_DEFAULT;
        }
    }
}

CService::CService(const CNetAddr& cip, uint16_t portIn) : CNetAddr{cip}, port{portIn} {}

CService::CService(const in_addr& ipv4Addr, uint16_t portIn) : CNetAddr{ipv4Addr}, port{portIn} {}

CService::CService(const in6_addr& ipv6Addr, uint16_t portIn) : CNetAddr{ipv6Addr}, port{portIn} {}

// Takes over address and port from a socket address, with the port turned to host order. Any
// family but IPv4 and IPv6 returns false and leaves the service unchanged.
bool CService::SetSockAddr(const struct sockaddr* paddr)
{
    switch (paddr->sa_family) {
    case AF_INET: {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(paddr);
        *this = CService{CNetAddr{sin->sin_addr}, ntohs(sin->sin_port)};
        return true;
    }
    case AF_INET6: {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(paddr);
        *this = CService{CNetAddr{sin6->sin6_addr, sin6->sin6_scope_id}, ntohs(sin6->sin6_port)};
        return true;
    }
    default:
        return false;
    }
}

sa_family_t CService::GetSAFamily() const
{
    switch (m_network) {
    case NET_IPV4: return AF_INET;
    case NET_IPV6:
    case NET_CJDNS:
        return AF_INET6;
    default:
        return AF_UNSPEC;
    }
}

// addrlen carries the buffer's capacity in and the size written out. A buffer that is too small,
// or a network without a socket form, returns false before anything is written.
bool CService::GetSockAddr(struct sockaddr* paddr, socklen_t* addrlen) const
{
    if (IsIPv4()) {
        if (*addrlen < socklen_t(sizeof(struct sockaddr_in))) return false;
        *addrlen = sizeof(struct sockaddr_in);
        auto* paddrin = reinterpret_cast<struct sockaddr_in*>(paddr);
        // Clearing the whole structure first leaves no stale bytes in padding or in fields that
        // are not set below.
        std::memset(paddrin, 0, *addrlen);
        if (!GetInAddr(&paddrin->sin_addr)) return false;
        paddrin->sin_family = AF_INET;
        paddrin->sin_port = htons(port);
        return true;
    }
    if (IsIPv6() || IsCJDNS()) {
        if (*addrlen < socklen_t(sizeof(struct sockaddr_in6))) return false;
        *addrlen = sizeof(struct sockaddr_in6);
        auto* paddrin6 = reinterpret_cast<struct sockaddr_in6*>(paddr);
        std::memset(paddrin6, 0, *addrlen);
        if (!GetIn6Addr(&paddrin6->sin6_addr)) return false;
        paddrin6->sin6_scope_id = m_scope_id;
        paddrin6->sin6_family = AF_INET6;
        paddrin6->sin6_port = htons(port);
        return true;
    }
    return false;
}

std::vector<uint8_t> CService::GetKey() const
{
    std::vector<uint8_t> key = GetAddrBytes();
    // The port goes in high byte first, whatever the host order: 443 is 0x01BB and adds 01 BB.
    key.push_back(port >> 8);
    key.push_back(port & 0xFF);
    return key;
}

std::string CService::ToStringAddrPort() const
{
    const std::string port_str = strprintf("%u", port);
    // The brackets keep the colons of the address apart from the one before the port.
    if (IsIPv6() || IsCJDNS()) return "[" + ToStringAddr() + "]:" + port_str;
    return ToStringAddr() + ":" + port_str;
}

SaltedServiceHasher::SaltedServiceHasher()
    : m_salt_k0{FastRandomContext().Random64()}, m_salt_k1{FastRandomContext().Random64()}
{
}

size_t SaltedServiceHasher::operator()(const CService& a) const noexcept
{
    CSipHasher hasher(m_salt_k0, m_salt_k1);
    // Network and port go in beside the bytes, so equal bytes under different networks hash
    // differently. The scope ID is left out, and services that differ only there share a hash.
    hasher.Write(uint64_t(a.m_network));
    hasher.Write(uint64_t(a.port));
    hasher.Write(Span<const uint8_t>{a.m_addr.data(), a.m_addr.size()});
    return static_cast<size_t>(hasher.Finalize());
}

// Builds a subnet from a prefix length. Another network, or more bits than the address has,
// returns early and leaves the subnet invalid.
CSubNet::CSubNet(const CNetAddr& addr, uint8_t mask)
{
    if (!addr.IsIPv4() && !addr.IsIPv6()) return;
    if (mask > addr.m_addr.size() * 8) return;
    valid = true;
    network = addr;
    uint8_t n = mask;
    for (size_t i = 0; i < network.m_addr.size(); ++i) {
        const uint8_t bits = n < 8 ? n : 8;
        netmask[i] = uint8_t(0xFF << (8 - bits));
        network.m_addr[i] &= netmask[i];
        n -= bits;
    }
}

namespace {
/** The number of leading one bits of a contiguous mask byte; -1 for any other byte. */
int NetmaskBits(uint8_t x)
{
    switch (x) {
    case 0x00: return 0;
    case 0x80: return 1;
    case 0xC0: return 2;
    case 0xE0: return 3;
    case 0xF0: return 4;
    case 0xF8: return 5;
    case 0xFC: return 6;
    case 0xFE: return 7;
    case 0xFF: return 8;
    default: return -1;
    }
}
} // namespace

CSubNet::CSubNet(const CNetAddr& addr, const CNetAddr& mask)
{
    if ((!addr.IsIPv4() && !addr.IsIPv6()) || addr.m_network != mask.m_network) return;
    assert(mask.m_addr.size() <= sizeof(netmask));
    bool zeros_found = false;
    for (uint8_t b : mask.m_addr) {
        const int num_bits = NetmaskBits(b);
        if (num_bits == -1 || (zeros_found && num_bits != 0)) return;
        if (num_bits < 8) zeros_found = true;
    }
    std::copy(mask.m_addr.begin(), mask.m_addr.end(), netmask);
    network = addr;
    for (size_t x = 0; x < network.m_addr.size(); ++x) network.m_addr[x] &= netmask[x];
    valid = true;
}

// Makes a subnet of a single host. IPv4 and IPv6 get a full mask; the other accepted networks have
// no prefixes and are later matched by equality, so their netmask is not set.
CSubNet::CSubNet(const CNetAddr& addr)
{
    switch (addr.m_network) {
    case NET_IPV4:
    case NET_IPV6:
        assert(addr.m_addr.size() <= sizeof(netmask));
        std::memset(netmask, 0xFF, addr.m_addr.size());
        break;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS:
        break;
    default:
        return;
    }
    network = addr;
    valid = true;
}

bool CSubNet::Match(const CNetAddr& addr) const
{
    // An invalid subnet or address matches nothing, and different networks never match, even when
    // one address embeds the other.
    if (!valid || !addr.IsValid() || network.m_network != addr.m_network) return false;
    switch (network.m_network) {
    case NET_IPV4:
    case NET_IPV6:
        break;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS:
        return addr == network;
    default:
        return false;
    }
    assert(network.m_addr.size() == addr.m_addr.size());
    for (size_t x = 0; x < addr.m_addr.size(); ++x) {
        // Only the address is masked here, as the constructors have already masked the stored
        // network.
        if ((addr.m_addr[x] & netmask[x]) != network.m_addr[x]) return false;
    }
    return true;
}

std::string CSubNet::ToString() const
{
    std::string suffix;
    switch (network.m_network) {
    case NET_IPV4:
    case NET_IPV6: {
        assert(network.m_addr.size() <= sizeof(netmask));
        unsigned cidr = 0;
        for (size_t i = 0; i < network.m_addr.size(); ++i) {
            // Masks are contiguous, so nothing can follow the first zero byte. FF FF F0 00 adds 8
            // + 8 + 4 and prints /20.
            if (netmask[i] == 0x00) break;
            cidr += NetmaskBits(netmask[i]);
        }
        suffix = strprintf("/%u", cidr);
        break;
    }
    default:
        break;
    }
    return network.ToStringAddr() + suffix;
}
