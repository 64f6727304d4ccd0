#include <netgroup.h>

#include <hash.h>
#include <logging.h>
#include <util/asmap.h>

#include <cassert>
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
    std::vector<unsigned char> vchRet;
    // All addresses of one AS share a group, whatever their own network.
    if (const uint32_t asn = GetMappedAS(address); asn != 0) {
        vchRet.push_back(NET_IPV6);
        for (int i = 0; i < 4; i++) vchRet.push_back((asn >> (8 * i)) & 0xFF);
        return vchRet;
    }

    vchRet.push_back(address.GetNetClass());
    int nStartByte{0};
    int nBits{0};

    if (address.IsLocal()) {
        // Every local address is one group.
    } else if (address.IsInternal()) {
        // The whole 80 bits after the internal prefix.
        nStartByte = INTERNAL_IN_IPV6_PREFIX.size();
        nBits = ADDR_INTERNAL_SIZE * 8;
    } else if (!address.IsRoutable()) {
        // Every unroutable address is one group.
    } else if (address.HasLinkedIPv4()) {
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
    const uint32_t net_class = address.GetNetClass();
    if (m_asmap.empty() || (net_class != NET_IPV4 && net_class != NET_IPV6)) return 0;
    std::vector<bool> ip_bits(128);
    if (address.HasLinkedIPv4()) {
        // The IPv4 address inside the tunnelling forms, as ::ffff:a.b.c.d.
        for (int8_t byte_i = 0; byte_i < 12; ++byte_i) {
            for (uint8_t bit_i = 0; bit_i < 8; ++bit_i) {
                ip_bits[byte_i * 8 + bit_i] = (IPV4_IN_IPV6_PREFIX[byte_i] >> (7 - bit_i)) & 1;
            }
        }
        const uint32_t ipv4 = address.GetLinkedIPv4();
        for (int i = 0; i < 32; ++i) ip_bits[96 + i] = (ipv4 >> (31 - i)) & 1;
    } else {
        assert(address.IsIPv6());
        const std::vector<unsigned char> addr_bytes = address.GetAddrBytes();
        for (int8_t byte_i = 0; byte_i < 16; ++byte_i) {
            const uint8_t cur_byte = addr_bytes[byte_i];
            for (uint8_t bit_i = 0; bit_i < 8; ++bit_i) ip_bits[byte_i * 8 + bit_i] = (cur_byte >> (7 - bit_i)) & 1;
        }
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
