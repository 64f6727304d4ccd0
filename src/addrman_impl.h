#ifndef VORLENT_ADDRMAN_IMPL_H
#define VORLENT_ADDRMAN_IMPL_H

// The tables behind AddrMan. Every member function below the public ones expects m_lock held.

#include <addrman.h>
#include <netaddress.h>
#include <netgroup.h>
#include <protocol.h>
#include <random.h>
#include <sync.h>
#include <uint256.h>
#include <util/time.h>

#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

static constexpr int32_t ADDRMAN_TRIED_BUCKET_COUNT_LOG2{8};
static constexpr int ADDRMAN_TRIED_BUCKET_COUNT{1 << ADDRMAN_TRIED_BUCKET_COUNT_LOG2};
static constexpr int32_t ADDRMAN_NEW_BUCKET_COUNT_LOG2{10};
static constexpr int ADDRMAN_NEW_BUCKET_COUNT{1 << ADDRMAN_NEW_BUCKET_COUNT_LOG2};
static constexpr int32_t ADDRMAN_BUCKET_SIZE_LOG2{6};
static constexpr int ADDRMAN_BUCKET_SIZE{1 << ADDRMAN_BUCKET_SIZE_LOG2};

/**
 * The address index: each entry's address to its slot. Open addressing with linear probing over
 * a power-of-two array at most half full; a cell keeps the high half of its address's hash, so a
 * lookup compares an entry only where that half matches and growing reads no entry at all. A
 * node-based map costs a lookup several dependent cache misses and a load one allocation per entry.
 */
class AddrManAddressIndex
{
public:
    AddrManAddressIndex();
    /** Room for count addresses without growing. */
    void Reserve(size_t count);
    /** The slot indexed under addr, or -1. */
    int Find(const CService& addr, const std::vector<AddrInfo>& entries) const;
    /** Indexes addr under slot, in place of any slot indexed under the same address. */
    void Assign(const CService& addr, int slot, const std::vector<AddrInfo>& entries);
    /** Removes addr, whichever slot it is indexed under; nothing when it is not indexed. */
    void Erase(const CService& addr, const std::vector<AddrInfo>& entries);

private:
    struct Cell {
        uint32_t tag{0}; //!< the high half of the address's hash; its top bits are the home cell
        int32_t slot{-1}; //!< -1 for a free cell
    };
    std::vector<Cell> m_cells;
    int m_shift; //!< 32 less the log2 of the cell count
    size_t m_count{0};
    SaltedServiceHasher m_hasher;

    uint32_t Tag(const CService& addr) const { return static_cast<uint32_t>(uint64_t{m_hasher(addr)} >> 32); }
    size_t Home(uint32_t tag) const { return tag >> m_shift; }
    size_t Next(size_t i) const { return (i + 1) & (m_cells.size() - 1); }
    /** The cell holding addr, or the free one where it would go. */
    size_t Locate(const CService& addr, uint32_t tag, const std::vector<AddrInfo>& entries) const;
    void Resize(size_t cells);
};

class AddrManImpl
{
public:
    AddrManImpl(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio);
    ~AddrManImpl();

    template <typename Stream>
    void Serialize(Stream& s_);
    template <typename Stream>
    void Unserialize(Stream& s_);

    size_t Size(std::optional<Network> net, std::optional<bool> in_new);
    bool Add(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty);
    bool Good(const CService& addr, NodeSeconds time);
    void Attempt(const CService& addr, bool fCountFailure, NodeSeconds time);
    void ResolveCollisions();
    std::pair<CAddress, NodeSeconds> SelectTriedCollision();
    std::pair<CAddress, NodeSeconds> Select(bool new_only, std::optional<Network> network);
    std::vector<CAddress> GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                  bool filtered);
    std::vector<std::pair<AddrInfo, AddressPosition>> GetEntries(bool from_tried);
    void Connected(const CService& addr, NodeSeconds time);
    void SetServices(const CService& addr, ServiceFlags nServices);

    friend struct AddrManTestAccess;

private:
    /** The file format: a reader knows every format up to FILE_FORMAT. */
    enum Format : uint8_t {
        V0_HISTORICAL = 0,
        V1_DETERMINISTIC = 1, // the bucket count is stored with bit 30 set
        V2_ASMAP = 2,         // the AS map checksum follows the buckets
        V3_VIP155 = 3,        // records in the VIP155 form
        V4_MULTIPORT = 4,
    };
    static constexpr Format FILE_FORMAT = Format::V4_MULTIPORT;
    /** Added to the lowest format a reader must know, to form the stored compat byte. */
    static constexpr uint8_t INCOMPATIBILITY_BASE = 32;

    struct NetworkCounts {
        size_t nNewCount{0};
        size_t nTriedCount{0};
    };

    mutable Mutex m_lock;
    FastRandomContext m_rng GUARDED_BY(m_lock);
    uint256 nBucketKey GUARDED_BY(m_lock);
    //! the id the next entry gets; ids order the entries by creation, and a file by position
    int64_t nNextId GUARDED_BY(m_lock){0};
    // The entries by slot. A slot locates its entry for the entry's whole life (the bucket tables,
    // the random order and the index hold slots); a freed slot is reused by a later entry.
    std::vector<AddrInfo> m_entries GUARDED_BY(m_lock);
    //! by slot: the entry's id, -1 for a free slot
    std::vector<int64_t> m_entry_ids GUARDED_BY(m_lock);
    std::vector<int> m_free_slots GUARDED_BY(m_lock);
    AddrManAddressIndex m_index GUARDED_BY(m_lock);
    //! slots in the random order
    std::vector<int> vRandom GUARDED_BY(m_lock);
    int nTried GUARDED_BY(m_lock){0};
    int vvTried[ADDRMAN_TRIED_BUCKET_COUNT][ADDRMAN_BUCKET_SIZE] GUARDED_BY(m_lock);
    int nNew GUARDED_BY(m_lock){0};
    int vvNew[ADDRMAN_NEW_BUCKET_COUNT][ADDRMAN_BUCKET_SIZE] GUARDED_BY(m_lock);
    NodeSeconds nLastGood GUARDED_BY(m_lock){std::chrono::seconds{1}};
    //! new entries waiting for a tried slot: (id, slot), in id order
    std::set<std::pair<int64_t, int>> setTriedCollisions GUARDED_BY(m_lock);
    const int32_t nCheckRatio;
    const NetGroupManager& m_netgroup_manager;
    std::unordered_map<Network, NetworkCounts> mapNetworkCounts GUARDED_BY(m_lock);

    /** Whether slot holds the entry of that id (a collision may outlive its entry). */
    bool Holds(int slot, int64_t id) const EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    AddrInfo* Find(const CService& addr, int* slot = nullptr) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** May move every entry: no pointer to an entry is to be held across it. */
    AddrInfo* Create(const CAddress& addr, const CNetAddr& addrSource, int* slot) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    void SwapRandom(unsigned int nRandomPos1, unsigned int nRandomPos2) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    void Delete(int slot) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    void ClearNew(int nUBucket, int nUBucketPos) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    void MakeTried(AddrInfo& info, int slot) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    bool AddSingle(const CAddress& addr, const CNetAddr& source, std::chrono::seconds time_penalty) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    bool Good_(const CService& addr, bool test_before_evict, NodeSeconds time) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    bool Add_(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    void Attempt_(const CService& addr, bool fCountFailure, NodeSeconds time) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    std::pair<CAddress, NodeSeconds> Select_(bool new_only, std::optional<Network> network) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    int EntryAt(bool use_tried, int bucket, int position) const EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    std::vector<CAddress> GetAddr_(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                   bool filtered) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    std::vector<std::pair<AddrInfo, AddressPosition>> GetEntries_(bool from_tried) const EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    void Connected_(const CService& addr, NodeSeconds time) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    void SetServices_(const CService& addr, ServiceFlags nServices) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    void ResolveCollisions_() EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    std::pair<CAddress, NodeSeconds> SelectTriedCollision_() EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    size_t Size_(std::optional<Network> net, std::optional<bool> in_new) const EXCLUSIVE_LOCKS_REQUIRED(m_lock);

    /** With probability 1 / ratio, the full check; a failure stops the process. */
    void Check() EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** 0 when the tables are consistent, else the code of the first fault found. */
    int CheckAddrman() const EXCLUSIVE_LOCKS_REQUIRED(m_lock);
};

#endif // VORLENT_ADDRMAN_IMPL_H
