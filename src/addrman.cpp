/*
 * Keeps the peer addresses a node knows in two hashed tables: new, for addresses merely heard of,
 * and tried, for those that a connection succeeded to. Entries live in one slot vector; the bucket
 * tables, the random order and the address index all refer to them by slot number, and per-network
 * counts run alongside, so a change to one structure must be matched in the others. Add_ feeds the
 * new table, Good_ promotes to tried or queues a collision, and ResolveCollisions_ later settles
 * the queue. Select_ and GetAddr_ draw from the result. The public AddrMan methods forward to
 * AddrManImpl, whose front ends take the lock and call the underscore methods that do the work.
 */
#include <addrman.h>
#include <addrman_impl.h>
#include <addrdb_verifier.h>

#include <clientversion.h>
#include <hash.h>
#include <logging.h>
#include <logging/timer.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <bit>
#include <limits>
#include <unordered_set>

using namespace std::chrono_literals;

namespace {
/** Buckets of the tried table one network group can reach. */
constexpr uint32_t ADDRMAN_TRIED_BUCKETS_PER_GROUP{8};
/** Buckets of the new table the addresses from one source group can reach. */
constexpr uint32_t ADDRMAN_NEW_BUCKETS_PER_SOURCE_GROUP{64};
/** New-table slots one entry may hold. */
constexpr int32_t ADDRMAN_NEW_BUCKETS_PER_ADDRESS{8};
/** Older than this, an address is low quality. */
constexpr auto ADDRMAN_HORIZON{30 * 24h};
/** Failures without a success after which an address is low quality. */
constexpr int32_t ADDRMAN_RETRIES{3};
/** Failures within ADDRMAN_MIN_FAIL after which an address is low quality. */
constexpr int32_t ADDRMAN_MAX_FAILURES{10};
// How long ago the last success must be before ADDRMAN_MAX_FAILURES counts against an address.
constexpr auto ADDRMAN_MIN_FAIL{7 * 24h};
/** A tried entry that succeeded or was tried more recently than this is protected in a collision. */
constexpr auto ADDRMAN_REPLACEMENT{4h};
/** Pending collisions kept at most. */
constexpr size_t ADDRMAN_SET_TRIED_COLLISION_SIZE{10};
/** After this long without a test, a collision evicts the old entry anyway. */
constexpr auto ADDRMAN_TEST_WINDOW{40min};

// Whole seconds, the unit in which the entries keep their times.
NodeSeconds AddrManNow() { return std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now()); }

/** Hashes the address's key as `hasher << addr.GetKey()` would, a length and then the bytes,
 *  without building the vector for the networks of 16-byte encodings: placement and the
 *  consistency check hash keys several times per entry. */
void HashServiceKey(HashWriter& hasher, const CService& addr)
{
    if (!addr.IsAddrV1Compatible()) {
        hasher << addr.GetKey();
        return;
    }
    // Sixteen address bytes and then the port with its high byte first: port 8333 is 0x208D and
    // gives 20 8D. The length written before them is 18.
    uint8_t address[ADDR_IPV6_SIZE];
    addr.SerializeV1Array(address);
    const uint8_t port[2]{uint8_t(addr.GetPort() >> 8), uint8_t(addr.GetPort() & 0xFF)};
    WriteCompactSize(hasher, sizeof(address) + sizeof(port));
    hasher.write(MakeByteSpan(address));
    hasher.write(MakeByteSpan(port));
}

std::string AsSuffix(const NetGroupManager& netgroupman, const CNetAddr& addr)
{
    // AS number 0 stands for no mapping and leaves the log line without a suffix.
    const uint32_t asn = netgroupman.GetMappedAS(addr);
    return asn == 0 ? std::string{} : strprintf(" mapped to AS%i", asn);
}
} // namespace

// Sixteen cells need 4 bits, hence the shift of 32 - 4. Resize keeps the same relation between the
// two members.
AddrManAddressIndex::AddrManAddressIndex() : m_cells(16), m_shift(32 - 4) {}

void AddrManAddressIndex::Reserve(size_t count)
{
    // At least twice as many cells as addresses, rounded up to a power of two: a count of 100 asks
    // for 200 and gets 256. The table only grows here; a smaller request changes nothing.
    const size_t cells = std::bit_ceil(std::max<size_t>(2 * count, 16));
    if (cells > m_cells.size()) Resize(cells);
}

// Linear probing from the tag's home cell. The result is either the cell that holds the address or
// the free cell where it would go, so callers must look at the slot to tell which. The loop ends
// because Assign keeps at least half of the cells free. Tags are compared first, so that entries
// with another tag are not looked up.
size_t AddrManAddressIndex::Locate(const CService& addr, uint32_t tag, const std::vector<AddrInfo>& entries) const
{
    size_t i = Home(tag);
    while (m_cells[i].slot != -1 &&
           (m_cells[i].tag != tag || static_cast<const CService&>(entries[m_cells[i].slot]) != addr)) {
        i = Next(i);
    }
    return i;
}

int AddrManAddressIndex::Find(const CService& addr, const std::vector<AddrInfo>& entries) const
{
    // A free cell has slot -1, which therefore doubles as the answer for an unknown address.
    return m_cells[Locate(addr, Tag(addr), entries)].slot;
}

// The entry in that slot must already hold addr, since later probes compare against the entries
// rather than against a copy in the index. An address that is indexed already just gets the new
// slot, and the count stays.
void AddrManAddressIndex::Assign(const CService& addr, int slot, const std::vector<AddrInfo>& entries)
{
    const uint32_t tag = Tag(addr);
    size_t i = Locate(addr, tag, entries);
    if (m_cells[i].slot == -1) {
        // Grows before the table would be more than half full: with 16 cells the ninth address
        // makes 18 > 16 and doubles it to 32. The cell found before is meaningless after that, so
        // the probe is repeated.
        if (2 * (m_count + 1) > m_cells.size()) {
            Resize(2 * m_cells.size());
            i = Locate(addr, tag, entries);
        }
        ++m_count;
    }
    m_cells[i] = Cell{tag, slot};
}

// Must run while the entry still holds its address, because Locate compares with it; Delete clears
// the entry only afterwards. An address that is not indexed is ignored.
void AddrManAddressIndex::Erase(const CService& addr, const std::vector<AddrInfo>& entries)
{
    size_t hole = Locate(addr, Tag(addr), entries);
    if (m_cells[hole].slot == -1) return;
    --m_count;
    // Later cells of the run move back into the hole where that keeps them reachable from
    // their home cell, so that no free cell ever interrupts a probe.
    for (size_t j = Next(hole); m_cells[j].slot != -1; j = Next(j)) {
        // Distances are taken modulo the table size, which the mask does because the size is a
        // power of two. With 16 cells, a hole at 14 and a cell at 1 whose home is 15, the
        // distances are 2 and 3, so it stays: at 14 it would lie before its home and no probe
        // would find it. With home 14 they are 3 and 3, and it moves.
        const size_t mask = m_cells.size() - 1;
        if (((j - Home(m_cells[j].tag)) & mask) >= ((j - hole) & mask)) {
            m_cells[hole] = m_cells[j];
            hole = j;
        }
    }
    m_cells[hole] = Cell{};
}

// The cell count must be a power of two. Cells are placed again from their stored tags alone; as
// they hold distinct addresses, nothing needs comparing and the entries are not read.
void AddrManAddressIndex::Resize(size_t cells)
{
    std::vector<Cell> old(cells);
    old.swap(m_cells);
    // Set before the loop, which needs home cells for the new size: 64 cells give 32 - 6 = 26.
    m_shift = 32 - std::countr_zero(cells);
    for (const Cell& c : old) {
        if (c.slot == -1) continue;
        size_t i = Home(c.tag);
        while (m_cells[i].slot != -1) i = Next(i);
        m_cells[i] = c;
    }
}

// Two hashes limit how far one network group spreads. The first covers the full address key but is
// reduced to a number from 0 to 7; the second sees only the group and that number, so all
// addresses of a group share at most 8 buckets.
int AddrInfo::GetTriedBucket(const uint256& nKey, const NetGroupManager& netgroupman) const
{
    HashWriter key_hasher{};
    key_hasher << nKey;
    HashServiceKey(key_hasher, *this);
    const uint64_t hash1 = key_hasher.GetCheapHash();
    const uint64_t hash2 =
        (HashWriter{} << nKey << netgroupman.GetGroup(*this) << (hash1 % ADDRMAN_TRIED_BUCKETS_PER_GROUP))
            .GetCheapHash();
    return hash2 % ADDRMAN_TRIED_BUCKET_COUNT;
}

// The address enters only through its group, so addresses of one group heard from one source group
// all land in the same bucket. The source group with a number from 0 to 63 fixes the bucket, which
// caps what a source group can fill.
int AddrInfo::GetNewBucket(const uint256& nKey, const CNetAddr& src, const NetGroupManager& netgroupman) const
{
    const std::vector<unsigned char> vchSourceGroupKey = netgroupman.GetGroup(src);
    const uint64_t hash1 =
        (HashWriter{} << nKey << netgroupman.GetGroup(*this) << vchSourceGroupKey).GetCheapHash();
    const uint64_t hash2 =
        (HashWriter{} << nKey << vchSourceGroupKey << (hash1 % ADDRMAN_NEW_BUCKETS_PER_SOURCE_GROUP)).GetCheapHash();
    return hash2 % ADDRMAN_NEW_BUCKET_COUNT;
}

// Gives an address exactly one possible position in each bucket, so checking whether a bucket
// holds it takes a single lookup; MakeTried relies on this.
int AddrInfo::GetBucketPosition(const uint256& nKey, bool fNew, int bucket) const
{
    HashWriter hasher{};
    // The letter separates the two tables, so the same bucket number gives unrelated positions in
    // them. The integer widths are part of the hashed bytes, and changing one moves every entry.
    hasher << nKey << (fNew ? uint8_t{'N'} : uint8_t{'K'}) << int32_t(bucket);
    HashServiceKey(hasher, *this);
    return hasher.GetCheapHash() % ADDRMAN_BUCKET_SIZE;
}

// Decides whether an entry may be overwritten in the new table or left out of a filtered GetAddr_.
// The order matters: a try within the last minute protects the entry from all the later tests.
bool AddrInfo::IsLowQuality(NodeSeconds now) const
{
    if (now - nLastTry <= 1min) return false; // tried within the last minute: never
    if (nTime > now + 10min) return true;      // from the future
    if (now - nTime > ADDRMAN_HORIZON) return true;
    // A last success at the epoch means there was none. Such an entry goes after 3 counted
    // failures, while one that succeeded 8 days ago is kept through 9 and goes at 10.
    if (nLastSuccess == NodeSeconds{} && nAttemptCount >= ADDRMAN_RETRIES) return true;
    if (now - nLastSuccess > ADDRMAN_MIN_FAIL && nAttemptCount >= ADDRMAN_MAX_FAILURES) return true;
    return false;
}

// The relative weight of an entry in Select_. Two failures and a try 5 minutes ago give 0.66 *
// 0.66 * 0.01, about 0.0044; with 8 or more failures the power stays at about 0.036.
double AddrInfo::GetSelectionChance(NodeSeconds now) const
{
    // 0.66 to the power of the failures, capped at 8: computed once, as Select asks often.
    static const std::array<double, 9> deterrence = [] {
        std::array<double, 9> powers{};
        for (int n = 0; n < 9; ++n) powers[n] = std::pow(0.66, n);
        return powers;
    }();
    double fChance = 1.0;
    if (now - nLastTry < 10min) fChance *= 0.01;
    // A negative count can only come from a file; it keeps its power above 1.
    fChance *= nAttemptCount >= 0 ? deterrence[std::min(nAttemptCount, 8)] : std::pow(0.66, nAttemptCount);
    return fChance;
}

AddrManImpl::AddrManImpl(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio)
    : m_rng{deterministic}, nCheckRatio{consistency_check_ratio}, m_netgroup_manager{netgroupman}
{
    // Filling with 0xFF bytes makes each int -1, the mark of an empty slot. Zero would not do,
    // since slot 0 is a real entry.
    std::memset(vvNew, 0xFF, sizeof(vvNew));
    std::memset(vvTried, 0xFF, sizeof(vvTried));
    if (deterministic) {
        // The test key: 01 and then 31 zero bytes, in stored order; any fixed non-zero value would do.
        nBucketKey = uint256{};
        *nBucketKey.begin() = 1;
    } else {
        // The key enters each bucket and position hash, so two managers place the same addresses
        // differently. Reading a file replaces it with the stored key, which the stored buckets
        // depend on.
        nBucketKey = m_rng.Random256();
    }
}

AddrManImpl::~AddrManImpl() { nBucketKey.SetNull(); }

template <typename Stream_>
void AddrManImpl::Serialize(Stream_& s_)
{
    std::lock_guard<Mutex> lock(m_lock);
    // Always the newest format, with every record in the VIP155 form.
    ParamsStream s{s_, CAddress::V2_DISK};
    // The oldest format whose readers can still read this file. It is stored with
    // INCOMPATIBILITY_BASE added, and Unserialize subtracts that again.
    static constexpr uint8_t lowest_compatible = Format::V4_MULTIPORT;
    s << static_cast<uint8_t>(FILE_FORMAT);
    s << static_cast<uint8_t>(INCOMPATIBILITY_BASE + lowest_compatible);
    s << nBucketKey;
    s << nNew;
    s << nTried;
    // The flipped bit is undone by the same XOR on reading, for formats from V1_DETERMINISTIC on.
    const int nUBuckets = ADDRMAN_NEW_BUCKET_COUNT ^ (1 << 30);
    s << nUBuckets;

    // Entries by ascending id, so that a file that loads writes back as the same bytes.
    std::vector<std::pair<int64_t, int>> ids;
    ids.reserve(vRandom.size());
    for (size_t slot = 0; slot < m_entries.size(); ++slot) {
        // An id of -1 marks a free slot awaiting reuse; it holds no address.
        if (m_entry_ids[slot] != -1) ids.emplace_back(m_entry_ids[slot], static_cast<int>(slot));
    }
    std::sort(ids.begin(), ids.end());

    // By slot: the position of a new entry among the new entries written.
    std::vector<int> file_index(m_entries.size(), 0);
    int nIds = 0;
    for (const auto& [id, slot] : ids) {
        const AddrInfo& info = m_entries[slot];
        // Set for tried entries as well, but read back only through the new table, which names
        // none of them. With ids 3 (new), 5 (tried) and 9 (new), the new entries get the positions
        // 0 and 1.
        file_index[slot] = nIds;
        if (info.nRefCount) {
            assert(nIds != nNew); // more new entries than counted
            s << info;
            nIds++;
        }
    }
    // Tried entries go out without bucket or position, as the reader works both out again from the
    // key.
    nIds = 0;
    for (const auto& [id, slot] : ids) {
        const AddrInfo& info = m_entries[slot];
        if (info.fInTried) {
            assert(nIds != nTried); // more tried entries than counted
            s << info;
            nIds++;
        }
    }
    // For each bucket a count and then the entries' positions in the file. The place inside the
    // bucket is not written, because it follows from the hash.
    for (int bucket = 0; bucket < ADDRMAN_NEW_BUCKET_COUNT; bucket++) {
        int nSize = 0;
        for (int i = 0; i < ADDRMAN_BUCKET_SIZE; i++) {
            if (vvNew[bucket][i] != -1) nSize++;
        }
        s << nSize;
        for (int i = 0; i < ADDRMAN_BUCKET_SIZE; i++) {
            if (vvNew[bucket][i] != -1) {
                const int nIndex = file_index[vvNew[bucket][i]];
                s << nIndex;
            }
        }
    }
    // Tells the reader whether the stored buckets were worked out with the same address grouping
    // that it uses.
    s << m_netgroup_manager.GetAsmapChecksum();
}

// Reads the fields in the order Serialize writes them, places the entries and ends with a full
// consistency check. It throws on a malformed or too new file, and what was read up to then stays
// in the members, so the object is not usable after a throw.
template <typename Stream_>
void AddrManImpl::Unserialize(Stream_& s_)
{
    std::lock_guard<Mutex> lock(m_lock);
    assert(vRandom.empty()); // only a fresh manager is read into

    uint8_t format;
    s_ >> format;
    // The address encoding depends on the format byte, so that byte is read from the bare stream
    // before the wrapper exists.
    const auto& ser_params = format >= Format::V3_VIP155 ? CAddress::V2_DISK : CAddress::V1_DISK;
    ParamsStream s{s_, ser_params};

    uint8_t compat;
    s >> compat;
    // Tested before the subtraction, which would otherwise wrap round to a large uint8_t.
    if (compat < INCOMPATIBILITY_BASE) {
        throw StreamError(strprintf("Corrupted addrman database: The compat value (%u) is lower than the expected "
                                    "minimum value %u.",
                                    compat, INCOMPATIBILITY_BASE));
    }
    const uint8_t lowest_compatible = compat - INCOMPATIBILITY_BASE;
    // The file's own format may be newer than FILE_FORMAT; what counts is the oldest format it
    // declares itself compatible with.
    if (lowest_compatible > FILE_FORMAT) {
        throw InvalidAddrManVersionError(
            strprintf("Unsupported format of addrman database: %u. It is compatible with formats >=%u, but the "
                      "maximum supported by this version of %s is %u.",
                      format, lowest_compatible, PACKAGE_NAME, static_cast<uint8_t>(FILE_FORMAT)));
    }

    s >> nBucketKey;
    s >> nNew;
    s >> nTried;
    int nUBuckets = 0;
    s >> nUBuckets;
    if (format >= Format::V1_DETERMINISTIC) nUBuckets ^= (1 << 30);

    // Both counts are bounded before they are cast to unsigned and used for sizes and loops.
    if (nNew > ADDRMAN_NEW_BUCKET_COUNT * ADDRMAN_BUCKET_SIZE || nNew < 0) {
        throw StreamError(strprintf("Corrupt AddrMan serialization: nNew=%d, should be in [0, %d]", nNew,
                                    ADDRMAN_NEW_BUCKET_COUNT * ADDRMAN_BUCKET_SIZE));
    }
    if (nTried > ADDRMAN_TRIED_BUCKET_COUNT * ADDRMAN_BUCKET_SIZE || nTried < 0) {
        throw StreamError(strprintf("Corrupt AddrMan serialization: nTried=%d, should be in [0, %d]", nTried,
                                    ADDRMAN_TRIED_BUCKET_COUNT * ADDRMAN_BUCKET_SIZE));
    }

    // New entries first: their ids and slots are their positions in the file, which the
    // buckets name. Tried entries that stay take the next ids and slots.
    // Sized once for the entries announced, but never for more than the bytes left can hold
    // (nothing where the stream's length is not known): a short file announcing full tables
    // would otherwise make the entry table alone cost 10 MB. The smallest entry is a VIP155
    // one of empty addresses: version 4, time 4, services 1, network and length 2, port 2,
    // source 2, last success 8, attempts 4.
    constexpr uint64_t SMALLEST_ENTRY{27};
    // With 2700 bytes left and 5000 entries announced, room is 100. This affects only the memory
    // reserved up front; the loops still read as many entries as the counts say, growing the
    // vectors as needed.
    uint64_t room{0};
    if constexpr (requires { s_.size(); }) {
        room = std::min<uint64_t>(static_cast<uint64_t>(nNew) + static_cast<uint64_t>(nTried),
                                  s_.size() / SMALLEST_ENTRY);
    }
    m_entries.reserve(room);
    m_entry_ids.reserve(room);
    m_index.Reserve(room);
    vRandom.reserve(room);
    for (int n = 0; n < nNew; n++) {
        m_entry_ids.push_back(n);
        AddrInfo& info = m_entries.emplace_back();
        // Read in place. The reference count is built up later from the bucket lists, not here.
        s >> info;
        // A file may hold an address twice: the later one is indexed, and the check refuses
        // the earlier one if both stay.
        m_index.Assign(info, n, m_entries);
        info.nRandomIndex = vRandom.size();
        vRandom.push_back(n);
        mapNetworkCounts[info.GetNetwork()].nNewCount++;
    }
    // The ids 0 to nNew - 1 are taken by the new entries.
    nNextId = nNew;

    // Tried entries go where their hash says; a taken slot or an invalid address loses them.
    int nLost = 0;
    // Each tried record must be read even when it is dropped, or the stream would be out of step
    // for the buckets that follow.
    for (int n = 0; n < nTried; n++) {
        AddrInfo info;
        s >> info;
        const int nKBucket = info.GetTriedBucket(nBucketKey, m_netgroup_manager);
        const int nKBucketPos = info.GetBucketPosition(nBucketKey, false, nKBucket);
        if (info.IsValid() && vvTried[nKBucket][nKBucketPos] == -1) {
            const int slot = static_cast<int>(m_entries.size());
            info.nRandomIndex = vRandom.size();
            info.fInTried = true;
            vRandom.push_back(slot);
            mapNetworkCounts[info.GetNetwork()].nTriedCount++;
            m_entry_ids.push_back(nNextId);
            m_entries.push_back(std::move(info));
            // The address is taken from the stored entry, because info has been moved from.
            m_index.Assign(m_entries.back(), slot, m_entries);
            vvTried[nKBucket][nKBucketPos] = slot;
            nNextId++;
        } else {
            nLost++;
        }
    }
    // The count must again match the entries kept, since the random order and the consistency
    // check go by it.
    nTried -= nLost;

    // Bucket membership; only indexes of new entries count. What is kept grows with the bytes
    // actually read, whatever counts the file announces.
    std::vector<std::pair<int, int>> bucket_entries;
    for (int bucket = 0; bucket < nUBuckets; ++bucket) {
        int num_entries{0};
        s >> num_entries;
        // The announced number is not bounded, but each turn reads an int, so a false one ends in
        // a read error at the end of the stream. Zero or a negative number reads nothing.
        for (int n = 0; n < num_entries; ++n) {
            int entry_index{0};
            s >> entry_index;
            // The new entries occupy slots 0 to nNew - 1, so an index that passes this test can be
            // used directly on m_entries below.
            if (entry_index >= 0 && entry_index < nNew) bucket_entries.emplace_back(bucket, entry_index);
        }
    }

    uint256 supplied_asmap_checksum;
    if (format >= Format::V2_ASMAP) s >> supplied_asmap_checksum;
    const uint256 serialized_asmap_checksum = m_netgroup_manager.GetAsmapChecksum();
    // The stored buckets are kept only if both the bucket count and the address grouping match.
    // The first condition also keeps the bucket number within vvNew when it is used as an index
    // below.
    const bool restore_bucketing = nUBuckets == ADDRMAN_NEW_BUCKET_COUNT &&
                                   serialized_asmap_checksum == supplied_asmap_checksum;
    if (!restore_bucketing) {
        LogCategoryMessage(VLLog::ADDRMAN, VLLog::Level::Debug,
                           "Bucketing method was updated, re-bucketing addrman entries from disk\n");
    }

    for (const auto& [bucket, entry_index] : bucket_entries) {
        AddrInfo& info = m_entries[entry_index];
        // Skipped entries keep their reference count; if that is 0 at the end, the loop below
        // deletes them.
        if (!info.IsValid()) continue;
        if (info.nRefCount >= ADDRMAN_NEW_BUCKETS_PER_ADDRESS) continue;
        const int bucket_position = info.GetBucketPosition(nBucketKey, true, bucket);
        if (restore_bucketing && vvNew[bucket][bucket_position] == -1) {
            info.nRefCount++;
            vvNew[bucket][bucket_position] = entry_index;
        } else {
            // The stored bucket cannot be trusted: the entry's own bucket from its source.
            const int new_bucket = info.GetNewBucket(nBucketKey, m_netgroup_manager);
            const int new_bucket_position = info.GetBucketPosition(nBucketKey, true, new_bucket);
            // If this slot is taken as well, possibly by the same entry, the reference is simply
            // dropped.
            if (vvNew[new_bucket][new_bucket_position] == -1) {
                info.nRefCount++;
                vvNew[new_bucket][new_bucket_position] = entry_index;
            }
        }
    }

    // New entries that ended in no slot (invalid, collided, or named by no bucket) go, by
    // ascending id; tried entries are placed already.
    int nLostUnk = 0;
    // A copy, because Delete lowers nNew; looping against the member itself would stop early and
    // leave unreferenced entries behind.
    const int new_read = nNew;
    for (int n = 0; n < new_read; n++) {
        if (m_entries[n].nRefCount != 0) continue;
        Delete(n);
        nLostUnk++;
    }
    if (nLost + nLostUnk > 0) {
        LogCategoryMessage(VLLog::ADDRMAN, VLLog::Level::Debug,
                           "addrman lost %i new and %i tried addresses due to collisions or invalid addresses\n",
                           nLostUnk, nLost);
    }

    // Runs in full on each load, whatever the check ratio is, since the contents come from outside
    // the program.
    const int check_code{CheckAddrman()};
    if (check_code != 0) {
        throw StreamError(strprintf("Corrupt data. Consistency check failed with code %s", check_code));
    }
}

// Tells whether a remembered slot still belongs to the same entry. Slots are reused after Delete
// but ids only count up, so a reused slot carries another id and a free one carries -1.
bool AddrManImpl::Holds(int slot, int64_t id) const
{
    return slot >= 0 && static_cast<size_t>(slot) < m_entries.size() && m_entry_ids[slot] == id;
}

// Returns null for an unknown address and then leaves *slot alone. The pointer goes into
// m_entries, so a Create that enlarges the vector invalidates it.
AddrInfo* AddrManImpl::Find(const CService& addr, int* slot)
{
    const int found = m_index.Find(addr, m_entries);
    if (found == -1) return nullptr;
    if (slot) *slot = found;
    return &m_entries[found];
}

// The address must not be present yet. The entry is counted as new at once but has no bucket slot,
// so the caller must either place it or Delete it before the next check.
AddrInfo* AddrManImpl::Create(const CAddress& addr, const CNetAddr& addrSource, int* slot)
{
    int at;
    if (m_free_slots.empty()) {
        at = static_cast<int>(m_entries.size());
        m_entries.emplace_back(addr, addrSource);
        m_entry_ids.push_back(nNextId++);
    } else {
        // Reusing a freed slot leaves all other slot numbers as they are, and the tables and the
        // index depend on those.
        at = m_free_slots.back();
        m_free_slots.pop_back();
        m_entries[at] = AddrInfo(addr, addrSource);
        m_entry_ids[at] = nNextId++;
    }
    // Only after the entry is stored, because the index compares addresses through m_entries.
    m_index.Assign(addr, at, m_entries);
    m_entries[at].nRandomIndex = vRandom.size();
    vRandom.push_back(at);
    nNew++;
    mapNetworkCounts[addr.GetNetwork()].nNewCount++;
    if (slot) *slot = at;
    return &m_entries[at];
}

// Keeps the two directions in step: vRandom at an entry's nRandomIndex is that entry's slot. Both
// sides are rewritten together.
void AddrManImpl::SwapRandom(unsigned int nRndPos1, unsigned int nRndPos2)
{
    if (nRndPos1 == nRndPos2) return;
    assert(nRndPos1 < vRandom.size() && nRndPos2 < vRandom.size());
    const int slot1 = vRandom[nRndPos1];
    const int slot2 = vRandom[nRndPos2];
    assert(m_entry_ids[slot1] != -1);
    assert(m_entry_ids[slot2] != -1);
    m_entries[slot1].nRandomIndex = nRndPos2;
    m_entries[slot2].nRandomIndex = nRndPos1;
    vRandom[nRndPos1] = slot2;
    vRandom[nRndPos2] = slot1;
}

// Only for an entry that is in neither table, so nothing but the random order and the index still
// refers to it; a pending collision may too, and Holds detects that. Other entries do not move, so
// references to them stay good.
void AddrManImpl::Delete(int slot)
{
    assert(slot >= 0 && static_cast<size_t>(slot) < m_entries.size() && m_entry_ids[slot] != -1);
    AddrInfo& info = m_entries[slot];
    assert(!info.fInTried);
    assert(info.nRefCount == 0);
    // Moved to the end first, so that pop_back removes it without shifting the others, which would
    // make their nRandomIndex wrong.
    SwapRandom(info.nRandomIndex, vRandom.size() - 1);
    mapNetworkCounts[info.GetNetwork()].nNewCount--;
    vRandom.pop_back();
    // The index and the network count need the address, so both are dealt with before the entry is
    // wiped.
    m_index.Erase(info, m_entries);
    info = AddrInfo{};
    m_entry_ids[slot] = -1;
    m_free_slots.push_back(slot);
    nNew--;
}

// Empties one new slot and takes a reference from its entry; an entry that loses its last one is
// deleted. An empty slot is left as it is.
void AddrManImpl::ClearNew(int nUBucket, int nUBucketPos)
{
    if (vvNew[nUBucket][nUBucketPos] != -1) {
        const int nIdDelete = vvNew[nUBucket][nUBucketPos];
        AddrInfo& infoDelete = m_entries[nIdDelete];
        assert(infoDelete.nRefCount > 0);
        infoDelete.nRefCount--;
        vvNew[nUBucket][nUBucketPos] = -1;
        LogCategoryMessage(VLLog::ADDRMAN, VLLog::Level::Debug, "Removed %s from new[%i][%i]\n",
                           infoDelete.ToStringAddrPort(), nUBucket, nUBucketPos);
        // Last, since Delete wipes the entry that the log line above reads.
        if (infoDelete.nRefCount == 0) Delete(nIdDelete);
    }
}

// The entry must be in the new table with at least one reference, and nId must be its slot. It
// leaves the new table completely before it enters tried, as an entry may never be in both. It
// always gets its tried slot, pushing out an occupant if there is one.
void AddrManImpl::MakeTried(AddrInfo& info, int nId)
{
    // Out of every new bucket, starting at its first source's, until the last reference is gone.
    const int start_bucket{info.GetNewBucket(nBucketKey, m_netgroup_manager)};
    for (int n = 0; n < ADDRMAN_NEW_BUCKET_COUNT; ++n) {
        const int bucket{(start_bucket + n) % ADDRMAN_NEW_BUCKET_COUNT};
        const int pos{info.GetBucketPosition(nBucketKey, true, bucket)};
        // One lookup per bucket is enough, because the entry has a single possible position in
        // each.
        if (vvNew[bucket][pos] == nId) {
            vvNew[bucket][pos] = -1;
            info.nRefCount--;
            if (info.nRefCount == 0) break;
        }
    }
    // The references are gone, yet the entry stays in m_entries, in the index and in the random
    // order; only the counts move between the tables.
    nNew--;
    mapNetworkCounts[info.GetNetwork()].nNewCount--;
    assert(info.nRefCount == 0);

    const int nKBucket = info.GetTriedBucket(nBucketKey, m_netgroup_manager);
    const int nKBucketPos = info.GetBucketPosition(nBucketKey, false, nKBucket);

    // The occupant goes back to the new table, into its first source's bucket.
    if (vvTried[nKBucket][nKBucketPos] != -1) {
        const int nIdEvict = vvTried[nKBucket][nKBucketPos];
        assert(m_entry_ids[nIdEvict] != -1);
        AddrInfo& infoOld = m_entries[nIdEvict];

        infoOld.fInTried = false;
        vvTried[nKBucket][nKBucketPos] = -1;
        nTried--;
        mapNetworkCounts[infoOld.GetNetwork()].nTriedCount--;

        const int nUBucket = infoOld.GetNewBucket(nBucketKey, m_netgroup_manager);
        const int nUBucketPos = infoOld.GetBucketPosition(nBucketKey, true, nUBucket);
        // May delete the entry found there. That can be neither info nor infoOld, as neither has a
        // slot in the new table at this point, so both references stay valid.
        ClearNew(nUBucket, nUBucketPos);
        assert(vvNew[nUBucket][nUBucketPos] == -1);

        // The evicted entry returns with exactly one reference, however many it had before it was
        // promoted.
        infoOld.nRefCount = 1;
        vvNew[nUBucket][nUBucketPos] = nIdEvict;
        nNew++;
        mapNetworkCounts[infoOld.GetNetwork()].nNewCount++;
        LogCategoryMessage(VLLog::ADDRMAN, VLLog::Level::Debug,
                           "Moved %s from tried[%i][%i] to new[%i][%i] to make space\n", infoOld.ToStringAddrPort(),
                           nKBucket, nKBucketPos, nUBucket, nUBucketPos);
    }
    assert(vvTried[nKBucket][nKBucketPos] == -1);

    vvTried[nKBucket][nKBucketPos] = nId;
    nTried++;
    info.fInTried = true;
    mapNetworkCounts[info.GetNetwork()].nTriedCount++;
}

// Returns true only if the address got a slot in the new table that it did not hold before.
// Refreshing the time or services of a known entry alone gives false. An entry created here that
// finds no slot is deleted again, so none is left without a reference.
bool AddrManImpl::AddSingle(const CAddress& addr, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    if (!addr.IsRoutable()) return false;

    int nId;
    AddrInfo* pinfo = Find(addr, &nId);

    // A peer announcing itself gets no penalty.
    if (static_cast<const CNetAddr&>(addr) == source) time_penalty = 0s;

    if (pinfo) {
        // Refresh the last-seen time, more often for addresses seen within the last day.
        const bool currently_online{NodeClock::now() - addr.nTime < 24h};
        const auto update_interval{currently_online ? 1h : 24h};
        // Example: the entry was seen 5 hours ago, the announcement says 1 hour and the penalty is
        // 2 hours. The limit is then 1 + 1 + 2 = 4 hours ago, the entry is older, and its time
        // becomes 3 hours ago. The maximum keeps a large penalty from pushing the time below zero.
        if (pinfo->nTime < addr.nTime - update_interval - time_penalty) {
            pinfo->nTime = std::max(NodeSeconds{0s}, addr.nTime - time_penalty);
        }

        // Services are only ever added here.
        pinfo->nServices = ServiceFlags(pinfo->nServices | addr.nServices);

        // Only news later than what is stored may earn another reference. With no penalty, a
        // refresh just above makes both times equal and ends here.
        if (addr.nTime <= pinfo->nTime) return false;
        if (pinfo->fInTried) return false;
        if (pinfo->nRefCount == ADDRMAN_NEW_BUCKETS_PER_ADDRESS) return false;

        // Each further reference is half as likely as the one before.
        if (pinfo->nRefCount > 0) {
            // With 3 references the range is 8, so the address goes on with a chance of 1 in 8.
            // The limit tested above keeps the shift at 7 or less.
            const int nFactor{1 << pinfo->nRefCount};
            if (m_rng.RandomRange(nFactor) != 0) return false;
        }
    } else {
        // Create may enlarge m_entries, so pinfo is taken from its result.
        pinfo = Create(addr, source, &nId);
        pinfo->nTime = std::max(NodeSeconds{0s}, pinfo->nTime - time_penalty);
    }

    // The bucket follows from the source announcing now, not from the first one stored in the
    // entry, so sources from other groups can give an address further slots.
    const int nUBucket = pinfo->GetNewBucket(nBucketKey, source, m_netgroup_manager);
    const int nUBucketPos = pinfo->GetBucketPosition(nBucketKey, true, nUBucket);
    bool fInsert = vvNew[nUBucket][nUBucketPos] == -1;
    // If the slot already holds this very entry, nothing changes and fInsert is false.
    if (vvNew[nUBucket][nUBucketPos] != nId) {
        if (!fInsert) {
            AddrInfo& infoExisting = m_entries[vvNew[nUBucket][nUBucketPos]];
            // An occupant gives way if it is low quality, or if it has other slots while the
            // newcomer has none; in the second case no address is lost.
            if (infoExisting.IsLowQuality(AddrManNow()) || (infoExisting.nRefCount > 1 && pinfo->nRefCount == 0)) {
                fInsert = true;
            }
        }
        if (fInsert) {
            ClearNew(nUBucket, nUBucketPos);
            pinfo->nRefCount++;
            vvNew[nUBucket][nUBucketPos] = nId;
            LogCategoryMessage(VLLog::ADDRMAN, VLLog::Level::Debug, "Added %s%s to new[%i][%i]\n",
                               addr.ToStringAddrPort(), AsSuffix(m_netgroup_manager, addr), nUBucket, nUBucketPos);
        } else {
            // A count of 0 here means the entry was created in this call, since a known entry in
            // the new table has at least one reference.
            if (pinfo->nRefCount == 0) Delete(nId);
        }
    }
    return fInsert;
}

// Records a successful connection and returns true only if the entry moved to tried in this call.
// With test_before_evict an occupied tried slot queues the entry instead; without it the occupant
// is evicted at once.
bool AddrManImpl::Good_(const CService& addr, bool test_before_evict, NodeSeconds time)
{
    int nId;
    // Set even for an unknown address, because it lets Attempt_ count one more failure for the
    // entries.
    nLastGood = time;

    AddrInfo* pinfo = Find(addr, &nId);
    if (!pinfo) return false;
    AddrInfo& info = *pinfo;

    // The last-seen time stays: it is what other peers were told.
    info.nLastSuccess = time;
    info.nLastTry = time;
    info.nAttemptCount = 0;

    if (info.fInTried) return false;

    const int tried_bucket{info.GetTriedBucket(nBucketKey, m_netgroup_manager)};
    const int tried_bucket_pos{info.GetBucketPosition(nBucketKey, false, tried_bucket)};

    // An occupied slot waits for a test of its occupant, unless the caller resolves it now.
    if (test_before_evict && (vvTried[tried_bucket][tried_bucket_pos] != -1)) {
        // When the queue is full the entry is not queued. It stays in the new table, and a later
        // success may try again.
        if (setTriedCollisions.size() < ADDRMAN_SET_TRIED_COLLISION_SIZE) {
            setTriedCollisions.emplace(m_entry_ids[nId], nId);
        }
        const int colliding_slot{vvTried[tried_bucket][tried_bucket_pos]};
        LogCategoryMessage(VLLog::ADDRMAN, VLLog::Level::Debug,
                           "Collision with %s while attempting to move %s to tried table. Collisions=%d\n",
                           m_entry_ids[colliding_slot] != -1 ? m_entries[colliding_slot].ToStringAddrPort() : "",
                           addr.ToStringAddrPort(), setTriedCollisions.size());
        return false;
    }
    MakeTried(info, nId);
    LogCategoryMessage(VLLog::ADDRMAN, VLLog::Level::Debug, "Moved %s%s to tried[%i][%i]\n",
                       addr.ToStringAddrPort(), AsSuffix(m_netgroup_manager, addr), tried_bucket, tried_bucket_pos);
    return true;
}

bool AddrManImpl::Add_(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    int added{0};
    for (const CAddress& a : vAddr) {
        added += AddSingle(a, source, time_penalty) ? 1 : 0;
    }
    if (added > 0) {
        LogCategoryMessage(VLLog::ADDRMAN, VLLog::Level::Debug, "Added %i addresses (of %i) from %s: %i tried, %i new\n",
                           added, vAddr.size(), source.ToStringAddr(), nTried, nNew);
    }
    return added > 0;
}

// The try time is updated on each call, but the failure count is not. If the last success anywhere
// was at 12:00, a failure at 12:05 counts and one at 12:10 does not, because 12:05 is no longer
// before 12:00. While no connection succeeds at all, failures therefore do not pile up.
void AddrManImpl::Attempt_(const CService& addr, bool fCountFailure, NodeSeconds time)
{
    AddrInfo* pinfo = Find(addr);
    if (!pinfo) return;
    AddrInfo& info = *pinfo;
    info.nLastTry = time;
    // One counted failure per entry between two successes anywhere.
    if (fCountFailure && info.nLastCountAttempt < nLastGood) {
        info.nLastCountAttempt = time;
        // Saturates: a count loaded from a file may already stand at the top.
        if (info.nAttemptCount < std::numeric_limits<int>::max()) info.nAttemptCount++;
    }
}

// Draws a random entry, weighted by GetSelectionChance, and returns a copy with its last try.
// Returns a default pair if nothing can match. Those cases must be sorted out before the loop,
// which ends only when it accepts an entry.
std::pair<CAddress, NodeSeconds> AddrManImpl::Select_(bool new_only, std::optional<Network> network)
{
    if (vRandom.empty()) return {};

    size_t new_count = nNew;
    size_t tried_count = nTried;
    if (network.has_value()) {
        const auto it{mapNetworkCounts.find(*network)};
        // A network that was never counted has no record, so there is nothing to draw.
        if (it == mapNetworkCounts.end()) return {};
        new_count = it->second.nNewCount;
        tried_count = it->second.nTriedCount;
    }
    if (new_only && new_count == 0) return {};
    if (new_count + tried_count == 0) return {};

    bool search_tried;
    if (new_only || tried_count == 0) {
        search_tried = false;
    } else if (new_count == 0) {
        search_tried = true;
    } else {
        // If both tables have candidates, each is picked with equal chance, whatever their sizes.
        search_tried = m_rng.RandomBool();
    }
    const int bucket_count{search_tried ? ADDRMAN_TRIED_BUCKET_COUNT : ADDRMAN_NEW_BUCKET_COUNT};
    // One reading of the clock for the whole draw: a draw takes microseconds.
    const NodeSeconds now{AddrManNow()};

    // Entries that failed lately are chosen less often, but the factor keeps growing.
    double chance_factor = 1.0;
    while (true) {
        const int bucket{m_rng.RandomRange(bucket_count)};
        // The scan starts at a random position and wraps round, so the low positions of a bucket
        // are not favoured.
        const int initial_position{static_cast<int>(m_rng.RandomBits(ADDRMAN_BUCKET_SIZE_LOG2))};
        const AddrInfo* found{nullptr};
        for (int i = 0; i < ADDRMAN_BUCKET_SIZE; ++i) {
            const int position{(initial_position + i) % ADDRMAN_BUCKET_SIZE};
            const int slot{EntryAt(search_tried, bucket, position)};
            if (slot == -1) continue;
            assert(m_entry_ids[slot] != -1);
            const AddrInfo& candidate{m_entries[slot]};
            if (!network.has_value() || candidate.GetNetwork() == *network) {
                found = &candidate;
                break;
            }
        }
        // A bucket without a match costs only another draw; the chance factor does not grow for
        // it.
        if (found == nullptr) continue;
        const AddrInfo& info{*found};

        // Compares a random 30-bit number with the chance scaled to the same range. A chance of
        // 0.01 is accepted once in 100 at first; after 10 refusals the factor is about 6.2, and
        // after 26 it exceeds 100, so even such an entry is then certain to be taken.
        if (m_rng.RandomBits(30) < chance_factor * info.GetSelectionChance(now) * (1 << 30)) {
            LogCategoryMessage(VLLog::ADDRMAN, VLLog::Level::Debug, "Selected %s from %s\n", info.ToStringAddrPort(),
                               search_tried ? "tried" : "new");
            return {info, info.nLastTry};
        }
        chance_factor *= 1.2;
    }
}

// The one place where both tables are read by bucket and position; the assertions stop an index
// that would run past the chosen table.
int AddrManImpl::EntryAt(bool use_tried, int bucket, int position) const
{
    assert(position >= 0 && position < ADDRMAN_BUCKET_SIZE);
    if (use_tried) {
        assert(bucket >= 0 && bucket < ADDRMAN_TRIED_BUCKET_COUNT);
        return vvTried[bucket][position];
    }
    assert(bucket >= 0 && bucket < ADDRMAN_NEW_BUCKET_COUNT);
    return vvNew[bucket][position];
}

// Returns distinct random addresses, up to a share and a number, where 0 means no limit for
// either. Entries that are filtered out do not use up the limit, so the walk may cover the whole
// order.
std::vector<CAddress> AddrManImpl::GetAddr_(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                            bool filtered)
{
    size_t nNodes = vRandom.size();
    // Rounds down: 23 percent of 50 entries gives 11, and of 4 entries gives none. The share is of
    // all entries, before the filters.
    if (max_pct != 0) nNodes = max_pct * nNodes / 100;
    if (max_addresses != 0) nNodes = std::min(nNodes, max_addresses);

    // A partial shuffle of the random order; the swaps stay.
    const auto now{AddrManNow()};
    std::vector<CAddress> addresses;
    for (unsigned int n = 0; n < vRandom.size(); n++) {
        if (addresses.size() >= nNodes) break;
        // Picks from the positions not visited yet, n to the end, so no entry comes up twice.
        const int nRndPos = m_rng.RandomRange(vRandom.size() - n) + n;
        SwapRandom(n, nRndPos);
        assert(m_entry_ids[vRandom[n]] != -1);
        const AddrInfo& ai{m_entries[vRandom[n]]};
        // The network class: IPv6 forms that carry an IPv4 address count as IPv4 here.
        if (network != std::nullopt && ai.GetNetClass() != network) continue;
        if (ai.IsLowQuality(now) && filtered) continue;
        addresses.push_back(ai);
    }
    LogCategoryMessage(VLLog::ADDRMAN, VLLog::Level::Debug, "GetAddr returned %d random addresses\n", addresses.size());
    return addresses;
}

// Lists table slots rather than distinct addresses: a new entry with 3 references appears three
// times, each with its own bucket and position. The entries are copies, so they stay usable once
// the lock is released.
std::vector<std::pair<AddrInfo, AddressPosition>> AddrManImpl::GetEntries_(bool from_tried) const
{
    const int bucket_count = from_tried ? ADDRMAN_TRIED_BUCKET_COUNT : ADDRMAN_NEW_BUCKET_COUNT;
    std::vector<std::pair<AddrInfo, AddressPosition>> infos;
    for (int bucket = 0; bucket < bucket_count; ++bucket) {
        for (int position = 0; position < ADDRMAN_BUCKET_SIZE; ++position) {
            const int slot = EntryAt(from_tried, bucket, position);
            if (slot >= 0) {
                assert(m_entry_ids[slot] != -1);
                const AddrInfo& info = m_entries[slot];
                infos.emplace_back(info, AddressPosition(from_tried, from_tried ? 1 : info.nRefCount, bucket, position));
            }
        }
    }
    return infos;
}

void AddrManImpl::Connected_(const CService& addr, NodeSeconds time)
{
    AddrInfo* pinfo = Find(addr);
    if (!pinfo) return;
    const auto update_interval{20min};
    // Moves the last-seen time only when it is more than 20 minutes behind, so it may lag by that
    // much.
    if (time - pinfo->nTime > update_interval) pinfo->nTime = time;
}

void AddrManImpl::SetServices_(const CService& addr, ServiceFlags nServices)
{
    AddrInfo* pinfo = Find(addr);
    if (!pinfo) return;
    // Replaces the flags, where AddSingle only adds to them; this is the way a flag can be dropped
    // again.
    pinfo->nServices = nServices;
}

// Settles the queued promotions. An entry leaves the queue when it is gone or invalid, when the
// occupant proves good, or when it takes the slot; otherwise it waits for a later call.
void AddrManImpl::ResolveCollisions_()
{
    for (auto it = setTriedCollisions.begin(); it != setTriedCollisions.end();) {
        const auto [id_new, slot_new] = *it;
        bool erase_collision = false;

        // The entry may have been deleted while it waited, even by a replacement made earlier in
        // this loop.
        if (!Holds(slot_new, id_new)) {
            erase_collision = true;
        } else {
            AddrInfo& info_new = m_entries[slot_new];
            // Worked out anew each time, so the comparison is with whoever holds the slot now, not
            // with the occupant at the time of queuing.
            const int tried_bucket = info_new.GetTriedBucket(nBucketKey, m_netgroup_manager);
            const int tried_bucket_pos = info_new.GetBucketPosition(nBucketKey, false, tried_bucket);
            if (!info_new.IsValid()) {
                erase_collision = true;
            } else if (vvTried[tried_bucket][tried_bucket_pos] != -1) {
                const AddrInfo& info_old = m_entries[vvTried[tried_bucket][tried_bucket_pos]];
                const auto current_time{AddrManNow()};
                const CService new_service{info_new};

                if (current_time - info_old.nLastSuccess < ADDRMAN_REPLACEMENT) {
                    // The occupant proved itself lately: it stays.
                    erase_collision = true;
                } else if (current_time - info_old.nLastTry < ADDRMAN_REPLACEMENT) {
                    // Tried lately without success; a test gets at least a minute.
                    if (current_time - info_old.nLastTry > 60s) {
                        LogCategoryMessage(VLLog::ADDRMAN, VLLog::Level::Debug, "Replacing %s with %s in tried table\n",
                                           info_old.ToStringAddrPort(), info_new.ToStringAddrPort());
                        // False for test_before_evict makes Good_ skip its queue branch, so it
                        // does not insert into the set being walked here. It is Good_ and not
                        // Good, as the lock is held already.
                        Good_(new_service, false, current_time);
                        erase_collision = true;
                    }
                } else if (current_time - info_new.nLastSuccess > ADDRMAN_TEST_WINDOW) {
                    // Reached when the occupant has neither succeeded nor been tried for 4 hours
                    // and the waiting entry's own success is more than 40 minutes old.
                    LogCategoryMessage(VLLog::ADDRMAN, VLLog::Level::Debug,
                                       "Unable to test; replacing %s with %s in tried table anyway\n",
                                       info_old.ToStringAddrPort(), info_new.ToStringAddrPort());
                    Good_(new_service, false, current_time);
                    erase_collision = true;
                }
            } else {
                // A tried slot is never emptied, so a pending entry always has an occupant.
                assert(false);
            }
        }
        if (erase_collision) {
            it = setTriedCollisions.erase(it);
        } else {
            ++it;
        }
    }
}

// Returns the occupant of the disputed slot, not the waiting entry: it is the one to be tested.
// The outcome reaches ResolveCollisions_ through the occupant's last try and last success.
std::pair<CAddress, NodeSeconds> AddrManImpl::SelectTriedCollision_()
{
    if (setTriedCollisions.empty()) return {};

    auto it = setTriedCollisions.begin();
    std::advance(it, m_rng.RandomRange(setTriedCollisions.size()));
    const auto [id_new, slot_new] = *it;

    if (!Holds(slot_new, id_new)) {
        // A stale record is dropped and the call returns a default pair, even if other collisions
        // are pending.
        setTriedCollisions.erase(it);
        return {};
    }
    const AddrInfo& newInfo = m_entries[slot_new];
    const int tried_bucket = newInfo.GetTriedBucket(nBucketKey, m_netgroup_manager);
    const int tried_bucket_pos = newInfo.GetBucketPosition(nBucketKey, false, tried_bucket);
    // A tried slot is never emptied, so a pending entry always has an occupant.
    assert(vvTried[tried_bucket][tried_bucket_pos] != -1);
    const AddrInfo& info_old = m_entries[vvTried[tried_bucket][tried_bucket_pos]];
    return {info_old, info_old.nLastTry};
}

// Without a network it uses the overall counts, with one the network's record. in_new selects the
// new table if true, tried if false, and both if absent.
size_t AddrManImpl::Size_(std::optional<Network> net, std::optional<bool> in_new) const
{
    if (!net.has_value()) {
        if (in_new.has_value()) return *in_new ? nNew : nTried;
        return vRandom.size();
    }
    if (const auto it = mapNetworkCounts.find(*net); it != mapNetworkCounts.end()) {
        const auto& net_count = it->second;
        if (in_new.has_value()) return *in_new ? net_count.nNewCount : net_count.nTriedCount;
        return net_count.nNewCount + net_count.nTriedCount;
    }
    // No entry of that network was ever counted.
    return 0;
}

void AddrManImpl::Check()
{
    AssertLockHeld(m_lock);
    if (nCheckRatio == 0) return;
    // With a ratio of 1 each call checks, with 100 about one in 100 does; 0 turns the check off
    // above.
    if (m_rng.RandomRange(nCheckRatio) >= 1) return;

    const int err{CheckAddrman()};
    if (err) {
        const std::string text = strprintf("ADDRMAN CONSISTENCY CHECK FAILED!!! err=%i", err);
        LogMessage(VLLog::Level::Error, "%s\n", text);
        // Corrupt tables in memory: nothing sound is left to do.
        assertion_fail(__FILE__, __LINE__, __func__, text);
    }
}

// Returns 0 if all structures agree, otherwise a negative code that names the first mismatch. The
// first pass looks at each entry and notes how many bucket slots should refer to it; the walks
// over both tables then tick these off, so a missing slot shows as well as a surplus one. Changes
// nothing, and is meant to run between complete operations, as the tables disagree in the middle
// of one.
int AddrManImpl::CheckAddrman() const
{
    VLLog::Timer<std::chrono::milliseconds> timer(
        "CheckAddrman", strprintf("new %i, tried %i, total %u", nNew, nTried, vRandom.size()), VLLog::ADDRMAN,
        /*msg_on_completion=*/false);

    std::unordered_map<Network, NetworkCounts> local_counts;

    if (vRandom.size() != static_cast<size_t>(nTried + nNew)) return -7;

    // By slot: the bucket slots of each entry not yet met in the walks below.
    std::vector<uint8_t> refs_left(m_entries.size(), 0);
    size_t tried_count{0};
    size_t new_count{0};
    for (size_t slot = 0; slot < m_entries.size(); ++slot) {
        if (m_entry_ids[slot] == -1) continue;
        const int n = static_cast<int>(slot);
        const AddrInfo& info = m_entries[slot];
        if (info.fInTried) {
            if (info.nLastSuccess == NodeSeconds{}) return -1;
            if (info.nRefCount) return -2;
            refs_left[slot] = 1;
            ++tried_count;
            local_counts[info.GetNetwork()].nTriedCount++;
        } else {
            // The range is tested before the count is stored in a byte below.
            if (info.nRefCount < 0 || info.nRefCount > ADDRMAN_NEW_BUCKETS_PER_ADDRESS) return -3;
            if (!info.nRefCount) return -4;
            refs_left[slot] = static_cast<uint8_t>(info.nRefCount);
            ++new_count;
            local_counts[info.GetNetwork()].nNewCount++;
        }
        // The index must lead back to this very slot, so of two entries with the same address at
        // least one fails.
        if (m_index.Find(info, m_entries) != n) return -5;
        if (info.nRandomIndex < 0 || static_cast<size_t>(info.nRandomIndex) >= vRandom.size() ||
            vRandom[info.nRandomIndex] != n) {
            return -14;
        }
        if (info.nLastTry < NodeSeconds{}) return -6;
        if (info.nLastSuccess < NodeSeconds{}) return -8;
    }

    if (tried_count != static_cast<size_t>(nTried)) return -9;
    if (new_count != static_cast<size_t>(nNew)) return -10;

    // The entry of a slot of one table with a bucket slot still to meet, else null.
    // Bound here: the lock analysis does not see into the lambda.
    const std::vector<AddrInfo>& entries{m_entries};
    // A count of 0 covers both a free slot, which the pass above skipped, and an entry met as
    // often as it should be. Either way the table names something it should not.
    const auto unmet = [&](int slot, bool tried) -> const AddrInfo* {
        if (slot < 0 || static_cast<size_t>(slot) >= entries.size() || refs_left[slot] == 0) return nullptr;
        const AddrInfo& info = entries[slot];
        return info.fInTried == tried ? &info : nullptr;
    };
    size_t tried_unmet{tried_count};
    for (int n = 0; n < ADDRMAN_TRIED_BUCKET_COUNT; n++) {
        for (int i = 0; i < ADDRMAN_BUCKET_SIZE; i++) {
            const int slot = vvTried[n][i];
            if (slot != -1) {
                const AddrInfo* info{unmet(slot, true)};
                if (info == nullptr) return -11;
                // A tried entry has just one valid bucket and position, and both are recomputed.
                if (info->GetTriedBucket(nBucketKey, m_netgroup_manager) != n) return -17;
                if (info->GetBucketPosition(nBucketKey, false, n) != i) return -18;
                if (--refs_left[slot] == 0) --tried_unmet;
            }
        }
    }

    size_t new_unmet{new_count};
    for (int n = 0; n < ADDRMAN_NEW_BUCKET_COUNT; n++) {
        for (int i = 0; i < ADDRMAN_BUCKET_SIZE; i++) {
            const int slot = vvNew[n][i];
            if (slot != -1) {
                const AddrInfo* info{unmet(slot, false)};
                if (info == nullptr) return -12;
                // Only the position is verified in the new table: the bucket depends on the source
                // that announced the address, and the entry keeps just one source.
                if (info->GetBucketPosition(nBucketKey, true, n) != i) return -19;
                if (--refs_left[slot] == 0) --new_unmet;
            }
        }
    }

    // Entries still unmet claim bucket slots that neither table has.
    if (tried_unmet != 0) return -13;
    if (new_unmet != 0) return -15;
    if (nBucketKey.IsNull()) return -16;

    // A record may outlive its network's last entry with both counts 0.
    if (mapNetworkCounts.size() < local_counts.size()) return -20;
    for (const auto& [net, count] : mapNetworkCounts) {
        const auto it = local_counts.find(net);
        const size_t want_new = it == local_counts.end() ? 0 : it->second.nNewCount;
        const size_t want_tried = it == local_counts.end() ? 0 : it->second.nTriedCount;
        if (count.nNewCount != want_new || count.nTriedCount != want_tried) return -21;
    }
    // The loop above covers only networks with a record; this one finds entries whose network has
    // none.
    for (const auto& [net, count] : local_counts) {
        if (mapNetworkCounts.find(net) == mapNetworkCounts.end()) return -21;
    }
    return 0;
}

// The locking front ends: the lock for the whole call, a probabilistic check on both sides.

size_t AddrManImpl::Size(std::optional<Network> net, std::optional<bool> in_new)
{
    std::lock_guard<Mutex> lock(m_lock);
    Check();
    const auto ret = Size_(net, in_new);
    Check();
    return ret;
}

bool AddrManImpl::Add(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    std::lock_guard<Mutex> lock(m_lock);
    Check();
    const auto ret = Add_(vAddr, source, time_penalty);
    Check();
    return ret;
}

bool AddrManImpl::Good(const CService& addr, NodeSeconds time)
{
    std::lock_guard<Mutex> lock(m_lock);
    Check();
    // Callers from outside always go through the collision queue; only ResolveCollisions_ evicts
    // directly.
    const auto ret = Good_(addr, /*test_before_evict=*/true, time);
    Check();
    return ret;
}

void AddrManImpl::Attempt(const CService& addr, bool fCountFailure, NodeSeconds time)
{
    std::lock_guard<Mutex> lock(m_lock);
    Check();
    Attempt_(addr, fCountFailure, time);
    Check();
}

void AddrManImpl::ResolveCollisions()
{
    std::lock_guard<Mutex> lock(m_lock);
    Check();
    ResolveCollisions_();
    Check();
}

std::pair<CAddress, NodeSeconds> AddrManImpl::SelectTriedCollision()
{
    std::lock_guard<Mutex> lock(m_lock);
    Check();
    const auto ret = SelectTriedCollision_();
    Check();
    return ret;
}

std::pair<CAddress, NodeSeconds> AddrManImpl::Select(bool new_only, std::optional<Network> network)
{
    std::lock_guard<Mutex> lock(m_lock);
    Check();
    const auto addrRet = Select_(new_only, network);
    Check();
    return addrRet;
}

std::vector<CAddress> AddrManImpl::GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                           bool filtered)
{
    std::lock_guard<Mutex> lock(m_lock);
    Check();
    auto addresses = GetAddr_(max_addresses, max_pct, network, filtered);
    Check();
    return addresses;
}

std::vector<std::pair<AddrInfo, AddressPosition>> AddrManImpl::GetEntries(bool from_tried)
{
    std::lock_guard<Mutex> lock(m_lock);
    Check();
    auto addrInfos = GetEntries_(from_tried);
    Check();
    return addrInfos;
}

void AddrManImpl::Connected(const CService& addr, NodeSeconds time)
{
    std::lock_guard<Mutex> lock(m_lock);
    Check();
    Connected_(addr, time);
    Check();
}

void AddrManImpl::SetServices(const CService& addr, ServiceFlags nServices)
{
    std::lock_guard<Mutex> lock(m_lock);
    Check();
    SetServices_(addr, nServices);
    Check();
}

AddrMan::AddrMan(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio)
    : m_impl(std::make_unique<AddrManImpl>(netgroupman, deterministic, consistency_check_ratio))
{
}

// Defined here because destroying the unique_ptr needs the complete AddrManImpl type.
AddrMan::~AddrMan() = default;

template <typename Stream>
void AddrMan::Serialize(Stream& s_) const
{
    // The template bodies are in this source file, so only the stream types instantiated
    // explicitly below can be used elsewhere; another one needs its own line there.
    m_impl->Serialize<Stream>(s_);
}

template <typename Stream>
void AddrMan::Unserialize(Stream& s_)
{
    m_impl->Unserialize<Stream>(s_);
}

// The streams peers.dat is written to and read from, and the in-memory ones of tests and tools.
template void AddrMan::Serialize(HashedSourceWriter<AutoFile>& s) const;
template void AddrMan::Serialize(DataStream& s) const;
// This stream has a size(), so Unserialize can limit what it reserves by the bytes left.
template void AddrMan::Unserialize(FileBodyVerifier<ReadAheadFile>& s);
template void AddrMan::Unserialize(DataStream& s);
template void AddrMan::Unserialize(HashVerifier<DataStream>& s);

size_t AddrMan::Size(std::optional<Network> net, std::optional<bool> in_new) const { return m_impl->Size(net, in_new); }

bool AddrMan::Add(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    return m_impl->Add(vAddr, source, time_penalty);
}

bool AddrMan::Good(const CService& addr, NodeSeconds time) { return m_impl->Good(addr, time); }

void AddrMan::Attempt(const CService& addr, bool fCountFailure, NodeSeconds time)
{
    m_impl->Attempt(addr, fCountFailure, time);
}

void AddrMan::ResolveCollisions() { m_impl->ResolveCollisions(); }

std::pair<CAddress, NodeSeconds> AddrMan::SelectTriedCollision() { return m_impl->SelectTriedCollision(); }

std::pair<CAddress, NodeSeconds> AddrMan::Select(bool new_only, std::optional<Network> network) const
{
    return m_impl->Select(new_only, network);
}

// Const only for the wrapper: the call still reorders the random order inside the implementation,
// because constness does not extend through the pointer.
std::vector<CAddress> AddrMan::GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                       bool filtered) const
{
    return m_impl->GetAddr(max_addresses, max_pct, network, filtered);
}

std::vector<std::pair<AddrInfo, AddressPosition>> AddrMan::GetEntries(bool use_tried) const
{
    return m_impl->GetEntries(use_tried);
}

void AddrMan::Connected(const CService& addr, NodeSeconds time) { m_impl->Connected(addr, time); }

void AddrMan::SetServices(const CService& addr, ServiceFlags nServices) { m_impl->SetServices(addr, nServices); }
