#include <netgroup.h>

#include <crypto/common.h>
#include <hash.h>
#include <logging.h>
#include <util/asmap.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <set>

uint256 NetGroupManager::GetAsmapChecksum() const
{
    if (m_asmap.empty()) return {};
    HashWriter hasher;
    WriteCompactSize(hasher, m_asmap.size());
    for (const bool bit : m_asmap) ser_writedata8(hasher, bit ? 1 : 0);
    return hasher.GetHash();
}

std::vector<unsigned char> NetGroupManager::GetGroup(const CNetAddr& address) const
{
    // The class decides both the AS lookup and the key's first byte; it is computed once.
    const Network net_class = address.GetNetClass();
    std::vector<unsigned char> vchRet;
    vchRet.reserve(1 + ADDR_INTERNAL_SIZE); // the longest key
    // All addresses of one AS share a group, whatever their own network.
    if (const uint32_t asn = MappedAS(address, net_class); asn != 0) {
        vchRet.push_back(NET_IPV6);
        for (int i = 0; i < 4; i++) vchRet.push_back((asn >> (8 * i)) & 0xFF);
        return vchRet;
    }

    vchRet.push_back(net_class);
    int nStartByte{0};
    int nBits{0};

    if (address.IsLocal()) {
        // Every local address is one group.
    } else if (address.IsInternal()) {
        // The whole 80 bits after the internal prefix.
        nStartByte = INTERNAL_IN_IPV6_PREFIX.size();
        nBits = ADDR_INTERNAL_SIZE * 8;
    } else if (net_class == NET_UNROUTABLE) {
        // Every unroutable address is one group.
    } else if (net_class == NET_IPV4) {
        // The /16 of the IPv4 address, also inside the tunnelling forms.
        const uint32_t ipv4 = address.GetLinkedIPv4();
        vchRet.push_back((ipv4 >> 24) & 0xFF);
        vchRet.push_back((ipv4 >> 16) & 0xFF);
        return vchRet;
    } else if (address.IsTor() || address.IsI2P()) {
        nBits = 4;
    } else if (address.IsCJDNS()) {
        // All CJDNS addresses start with fc: the useful group is the next 4 bits.
        nBits = 12;
    } else if (address.IsHeNet()) {
        // Hurricane Electric hands out /36s: one group each.
        nBits = 36;
    } else {
        nBits = 32;
    }

    const std::vector<unsigned char> addr_bytes = address.GetAddrBytes();
    size_t num_bytes = nBits / 8;
    vchRet.insert(vchRet.end(), addr_bytes.begin() + nStartByte, addr_bytes.begin() + nStartByte + num_bytes);
    nBits %= 8;
    if (nBits > 0) {
        assert(num_bytes < addr_bytes.size());
        vchRet.push_back(addr_bytes[num_bytes + nStartByte] | ((1 << (8 - nBits)) - 1));
    }
    return vchRet;
}

uint32_t NetGroupManager::GetMappedAS(const CNetAddr& address) const
{
    return MappedAS(address, address.GetNetClass());
}

uint32_t NetGroupManager::MappedAS(const CNetAddr& address, Network net_class) const
{
    if (m_asmap.empty() || (net_class != NET_IPV4 && net_class != NET_IPV6)) return 0;
    uint8_t bytes[ADDR_IPV6_SIZE];
    if (net_class == NET_IPV4) {
        // The IPv4 address inside the tunnelling forms is looked up as ::ffff:a.b.c.d.
        std::copy(IPV4_IN_IPV6_PREFIX.begin(), IPV4_IN_IPV6_PREFIX.end(), bytes);
        WriteBE32(bytes + IPV4_IN_IPV6_PREFIX.size(), address.GetLinkedIPv4());
    } else {
        assert(address.IsIPv6());
        in6_addr a6;
        address.GetIn6Addr(&a6);
        std::memcpy(bytes, &a6, sizeof(bytes));
    }
    // One bit vector per thread, holding the bytes of the thread's previous lookup: groups are
    // asked for every address the node handles, and only the bits that differ from that
    // lookup are flipped (for IPv4 only some of the last 32).
    thread_local std::vector<bool> ip_bits(128);
    thread_local uint8_t ip_bytes[ADDR_IPV6_SIZE]{};
    for (size_t i = 0; i < ADDR_IPV6_SIZE; ++i) {
        for (unsigned diff = bytes[i] ^ ip_bytes[i]; diff != 0; diff &= diff - 1) {
            ip_bits[i * 8 + 7 - std::countr_zero(diff)].flip();
        }
        ip_bytes[i] = bytes[i];
    }
    return Interpret(m_asmap, ip_bits);
}

void NetGroupManager::ASMapHealthCheck(const std::vector<CNetAddr>& clearnet_addrs) const
{
    std::set<uint32_t> clearnet_asns{};
    int unmapped_count{0};
    for (const auto& addr : clearnet_addrs) {
        const uint32_t asn = GetMappedAS(addr);
        if (asn == 0) {
            ++unmapped_count;
            continue;
        }
        clearnet_asns.insert(asn);
    }
    LogMessage(VLLog::Level::Info, "ASMap Health Check: %i clearnet peers are mapped to %i ASNs with %i peers being unmapped\n",
               clearnet_addrs.size(), clearnet_asns.size(), unmapped_count);
}
