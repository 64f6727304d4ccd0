#ifndef VORLENT_CUCKOOCACHE_H
#define VORLENT_CUCKOOCACHE_H

#include <uint256.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

/**
 * A fixed-size set of 256-bit entries (already salted hashes) behind the signature and
 * script execution caches. Each entry has eight candidate slots, one per 32-bit word of
 * the entry; insertion displaces other entries cuckoo-style a bounded number of times and
 * may therefore drop an entry, so a lookup may miss what was once inserted, never the
 * other way round.
 *
 * Entries are never deleted: a slot is marked collectable and reused by a later insert.
 * Ageing is by generations: once the current generation holds epoch_size live entries it
 * closes, the generation before it becomes collectable, so at most two hold live entries.
 *
 * Thread safety: Setup before sharing. Insert (and so CheckEpoch) must be serialised by
 * the owner, exclusive of Contains; any number of Contains may run together, also with
 * erasure, since the collectable flags are atomic.
 */
class CuckooCache
{
public:
    CuckooCache() = default;
    CuckooCache(const CuckooCache&) = delete;
    CuckooCache& operator=(const CuckooCache&) = delete;

    /** Sizes the table for n slots (at least 2), every slot empty; returns the slot count. */
    uint32_t Setup(uint32_t n);
    /** Setup for min(bytes / 32, 2^32 - 1) slots; the memory used is the result times 32. */
    uint32_t SetupBytes(size_t bytes);

    /** Advances the generations; run at the start of every insertion. */
    void CheckEpoch();

    /** Stores the entry (refreshing it where it already sits) as part of the current
     *  generation. An entry displaced max_displacements times is dropped. */
    void Insert(uint256 entry);

    /** Whether the entry is stored; with erase, a found entry becomes collectable (it stays
     *  findable until its slot is reused). */
    bool Contains(const uint256& entry, bool erase) const;

    /** Live entries of one generation that close it: 45% of the slots, at least 1. The
     *  product is taken in 64 bits: in 32 it wraps from 95,443,718 slots on. */
    static uint32_t EpochSizeFor(uint32_t slot_count);
    /** floor(log2(slot_count)), in integers. */
    static uint8_t MaxDisplacementsFor(uint32_t slot_count);

    // Inspection, for diagnostics and tests.
    uint32_t SlotCount() const { return m_slot_count; }
    uint8_t MaxDisplacements() const { return m_max_displacements; }
    uint32_t EpochSize() const { return m_epoch_size; }
    uint32_t Countdown() const { return m_countdown; }
    size_t CollectableFlagBytes() const { return m_collectable_bytes; }
    const uint256& SlotEntry(uint32_t slot) const { return m_slots[slot]; }
    bool IsCollectable(uint32_t slot) const
    {
        return (m_collectable[slot >> 3].load(std::memory_order_relaxed) >> (slot & 7)) & 1;
    }
    bool IsCurrentEpoch(uint32_t slot) const { return m_current_epoch[slot]; }

private:
    struct FreeSlots {
        void operator()(uint256* slots) const { std::free(slots); }
    };
    //! From calloc: a large table comes as fresh zero pages that are mapped in on first use,
    //! so sizing it neither writes nor faults in the whole table at start-up (an all-zero
    //! entry is what an unused slot holds).
    std::unique_ptr<uint256[], FreeSlots> m_slots;
    uint32_t m_slot_count{0};
    //! One bit per slot (bit i % 8 of byte i / 8): set when the slot may be overwritten.
    mutable std::unique_ptr<std::atomic<uint8_t>[]> m_collectable;
    size_t m_collectable_bytes{0};
    //! Set: the slot's entry was written in the current generation.
    std::vector<bool> m_current_epoch;
    uint32_t m_countdown{0};
    uint32_t m_epoch_size{0};
    uint8_t m_max_displacements{0};

    /** The eight candidate slots: multiply-shift range reduction of each word. */
    std::array<uint32_t, 8> Candidates(const uint256& entry) const
    {
        std::array<uint32_t, 8> out;
        const unsigned char* p = entry.data();
        for (int k = 0; k < 8; ++k) {
            const uint32_t h = uint32_t(p[4 * k]) | uint32_t(p[4 * k + 1]) << 8 | uint32_t(p[4 * k + 2]) << 16 |
                               uint32_t(p[4 * k + 3]) << 24;
            out[k] = static_cast<uint32_t>((uint64_t{h} * m_slot_count) >> 32);
        }
        return out;
    }
    void SetCollectable(uint32_t slot) const
    {
        m_collectable[slot >> 3].fetch_or(uint8_t(1u << (slot & 7)), std::memory_order_relaxed);
    }
    void Keep(uint32_t slot)
    {
        m_collectable[slot >> 3].fetch_and(uint8_t(~(1u << (slot & 7))), std::memory_order_relaxed);
    }
};

#endif // VORLENT_CUCKOOCACHE_H
