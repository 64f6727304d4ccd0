#ifndef VORLENT_ADDRMAN_H
#define VORLENT_ADDRMAN_H

// The address manager: every peer address the node has heard of (the new table) or connected
// to (the tried table), in keyed buckets, and the source of outbound candidates. Thread safe:
// every operation takes the manager's one lock for its whole duration.

#include <netaddress.h>
#include <netgroup.h>
#include <protocol.h>
#include <uint256.h>
#include <util/time.h>

#include <cstdint>
#include <ios>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

/** A peers.dat body that needs a newer reader; the loader moves such a file aside. */
class InvalidAddrManVersionError : public StreamError
{
public:
    explicit InvalidAddrManVersionError(const std::string& msg) : StreamError(msg) {}
};

class AddrManImpl;

/** Where an entry stands: one row of GetEntries. */
struct AddressPosition {
    const bool tried;
    /** 1 in the tried table; the entry's reference count in the new table. */
    const int references;
    const int bucket;
    const int position;

    AddressPosition(bool tried_in, int references_in, int bucket_in, int position_in)
        : tried{tried_in}, references{references_in}, bucket{bucket_in}, position{position_in}
    {
    }
    bool operator==(const AddressPosition& other) const
    {
        return std::tie(tried, references, bucket, position) ==
               std::tie(other.tried, other.references, other.bucket, other.position);
    }
};

/** One entry of the tables: the address with what the manager knows of it. */
class AddrInfo : public CAddress
{
public:
    //! latest connection attempt; memory only
    NodeSeconds nLastTry{};
    //! latest attempt counted as a failure; memory only
    NodeSeconds nLastCountAttempt{};
    //! where the address was first learned
    CNetAddr addrSource;
    //! latest successful connection; 0 when never
    NodeSeconds nLastSuccess{};
    //! counted failed attempts since the latest success
    int nAttemptCount{0};
    //! new-table slots holding this entry (0 for a tried entry)
    int nRefCount{0};
    //! in the tried table; memory only
    bool fInTried{false};
    //! position in the random order; memory only
    mutable int nRandomIndex{-1};

    SERIALIZE_METHODS(AddrInfo, obj)
    {
        READWRITE(AsBase<CAddress>(obj), obj.addrSource, Using<NodeSecondsFormatter<int64_t>>(obj.nLastSuccess));
        READWRITE(obj.nAttemptCount);
    }

    AddrInfo(const CAddress& addrIn, const CNetAddr& addrSource) : CAddress(addrIn), addrSource(addrSource) {}
    AddrInfo() : CAddress(), addrSource() {}

    /** The tried bucket: one address always maps to the same one; a group reaches at most 8. */
    int GetTriedBucket(const uint256& nKey, const NetGroupManager& netgroupman) const;
    /** The new bucket for a source; one source group reaches at most 64. */
    int GetNewBucket(const uint256& nKey, const CNetAddr& src, const NetGroupManager& netgroupman) const;
    int GetNewBucket(const uint256& nKey, const NetGroupManager& netgroupman) const
    {
        return GetNewBucket(nKey, addrSource, netgroupman);
    }
    /** The one slot the entry may take in a bucket of the given table. */
    int GetBucketPosition(const uint256& nKey, bool fNew, int bucket) const;

    /** Worth replacing or withholding: stale, from the future, or failing. */
    bool IsLowQuality(NodeSeconds now) const;
    /** Relative chance of selection. */
    double GetSelectionChance(NodeSeconds now) const;
};

class AddrMan
{
protected:
    const std::unique_ptr<AddrManImpl> m_impl;

public:
    /** deterministic: a fixed key and random stream, for tests; consistency_check_ratio: 0
     *  never checks, N checks the tables with probability 1/N around every operation. */
    explicit AddrMan(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio);
    ~AddrMan();

    template <typename Stream>
    void Serialize(Stream& s_) const;
    /** Into a fresh manager only; after a throw the manager is to be discarded. */
    template <typename Stream>
    void Unserialize(Stream& s_);

    /** Entries in total, of one network, or of one table. */
    size_t Size(std::optional<Network> net = std::nullopt, std::optional<bool> in_new = std::nullopt) const;

    /** Whether at least one address was placed in a new-table slot. */
    bool Add(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty = std::chrono::seconds{0});
    /** Whether the entry moved into the tried table now. */
    bool Good(const CService& addr, NodeSeconds time);
    void Attempt(const CService& addr, bool fCountFailure, NodeSeconds time);
    void ResolveCollisions();
    /** The tried entry a pending collision would evict, with its last try; default when none. */
    std::pair<CAddress, NodeSeconds> SelectTriedCollision();
    /** An address to connect to, with its last try; a default address when there is none. */
    std::pair<CAddress, NodeSeconds> Select(bool new_only = false, std::optional<Network> network = std::nullopt) const;
    /** A random sample; max_addresses and max_pct 0 mean no limit. */
    std::vector<CAddress> GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                  bool filtered = true) const;
    /** Every occupied slot of one table, bucket by bucket and slot by slot. */
    std::vector<std::pair<AddrInfo, AddressPosition>> GetEntries(bool from_tried) const;
    void Connected(const CService& addr, NodeSeconds time);
    void SetServices(const CService& addr, ServiceFlags nServices);

    friend struct AddrManTestAccess;
};

#endif // VORLENT_ADDRMAN_H
