#include <cuckoocache.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

uint32_t CuckooCache::EpochSizeFor(uint32_t slot_count)
{
    return std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{45} * slot_count / 100));
}

uint8_t CuckooCache::MaxDisplacementsFor(uint32_t slot_count)
{
    // Integer floor(log2): a single-precision logarithm rounds up just below powers of
    // two above 2^24 (16,777,215 slots would get 24); one displacement more or less is
    // harmless, the integer form is simply exact.
    return static_cast<uint8_t>(std::bit_width(slot_count) - 1);
}

uint32_t CuckooCache::Setup(uint32_t n)
{
    m_slot_count = std::max<uint32_t>(2, n);
    m_max_displacements = MaxDisplacementsFor(m_slot_count);
    static_assert(std::is_trivially_copyable_v<uint256> && std::is_trivially_destructible_v<uint256>);
    m_slots.reset(static_cast<uint256*>(std::calloc(m_slot_count, sizeof(uint256))));
    if (!m_slots) throw std::bad_alloc{};
    m_collectable_bytes = (size_t{m_slot_count} + 7) / 8;
    m_collectable.reset(new std::atomic<uint8_t>[m_collectable_bytes]);
    for (size_t i = 0; i < m_collectable_bytes; ++i) m_collectable[i].store(0xFF, std::memory_order_relaxed);
    m_current_epoch.resize(m_slot_count);
    m_epoch_size = EpochSizeFor(m_slot_count);
    m_countdown = m_epoch_size;
    return m_slot_count;
}

uint32_t CuckooCache::SetupBytes(size_t bytes)
{
    const size_t requested = std::min<size_t>(bytes / sizeof(uint256), std::numeric_limits<uint32_t>::max());
    return Setup(static_cast<uint32_t>(requested));
}

void CuckooCache::CheckEpoch()
{
    if (m_countdown > 0) {
        --m_countdown;
        return;
    }
    uint32_t live = 0;
    for (uint32_t i = 0; i < m_slot_count; ++i) {
        if (m_current_epoch[i] && !IsCollectable(i)) ++live;
    }
    if (live >= m_epoch_size) {
        for (uint32_t i = 0; i < m_slot_count; ++i) {
            if (m_current_epoch[i]) {
                m_current_epoch[i] = false;
            } else {
                SetCollectable(i);
            }
        }
        m_countdown = m_epoch_size;
    } else {
        // Rescan no sooner than a sixteenth of a generation later.
        m_countdown = std::max<uint32_t>(1, std::max(m_epoch_size - live, m_epoch_size / 16));
    }
}

void CuckooCache::Insert(uint256 entry)
{
    CheckEpoch();
    std::array<uint32_t, 8> locs = Candidates(entry);
    for (uint32_t loc : locs) {
        if (m_slots[loc] == entry) {
            Keep(loc);
            m_current_epoch[loc] = true;
            return;
        }
    }
    uint32_t last_loc = std::numeric_limits<uint32_t>::max();
    bool carried_epoch = true;
    for (uint8_t depth = 0; depth < m_max_displacements; ++depth) {
        for (uint32_t loc : locs) {
            if (!IsCollectable(loc)) continue;
            m_slots[loc] = std::move(entry);
            Keep(loc);
            m_current_epoch[loc] = carried_epoch;
            return;
        }
        // Evict the candidate after the one just filled, so that two entries do not
        // swap back and forth; the second candidate when the last slot is not among them.
        const size_t pos = std::find(locs.begin(), locs.end(), last_loc) - locs.begin();
        last_loc = locs[(pos + 1) & 7];
        std::swap(m_slots[last_loc], entry);
        const bool slot_epoch = m_current_epoch[last_loc];
        m_current_epoch[last_loc] = carried_epoch;
        carried_epoch = slot_epoch;
        locs = Candidates(entry);
    }
    // The entry still carried is dropped.
}

bool CuckooCache::Contains(const uint256& entry, bool erase) const
{
    const std::array<uint32_t, 8> locs = Candidates(entry);
    // Start all eight memory reads at once: in a large table each is a cache miss.
    for (uint32_t loc : locs) __builtin_prefetch(&m_slots[loc]);
    for (uint32_t loc : locs) {
        if (m_slots[loc] == entry) {
            if (erase) SetCollectable(loc);
            return true;
        }
    }
    return false;
}
