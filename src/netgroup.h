#ifndef VORLENT_NETGROUP_H
#define VORLENT_NETGROUP_H

// Network groups: addresses in one group count as one source. Without an AS map a group is a
// prefix of the address; with one, IPv4 and IPv6 addresses group by their AS number.

#include <netaddress.h>
#include <uint256.h>

#include <cstdint>
#include <vector>

/** Immutable after construction; read without locks from any thread. */
class NetGroupManager
{
public:
    /** An empty map means no AS map: groups are address prefixes. */
    explicit NetGroupManager(std::vector<bool> asmap) : m_asmap{std::move(asmap)} {}

    /** Double SHA-256 of the map as a vector of booleans; all zero without a map. */
    uint256 GetAsmapChecksum() const;

    /** 1 to 11 bytes, the first a network id; equal keys mean one group. */
    std::vector<unsigned char> GetGroup(const CNetAddr& address) const;

    /** The AS number of an IPv4 or IPv6 address (by network class); 0 for none. */
    uint32_t GetMappedAS(const CNetAddr& address) const;

    /** Logs how many of the given addresses the map covers and with how many AS numbers. */
    void ASMapHealthCheck(const std::vector<CNetAddr>& clearnet_addrs) const;

    bool UsingASMap() const { return !m_asmap.empty(); }

private:
    uint32_t MappedAS(const CNetAddr& address, Network net_class) const;

    /** The AS map program, as DecodeAsmap returns it; constant after construction. */
    const std::vector<bool> m_asmap;
};

#endif // VORLENT_NETGROUP_H
