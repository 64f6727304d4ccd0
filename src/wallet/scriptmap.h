#ifndef VORLENT_WALLET_SCRIPTMAP_H
#define VORLENT_WALLET_SCRIPTMAP_H

#include <script/script.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace wallet {
/** The salted hash of a script that every ScriptMap of the process uses: one hash of a script
 *  then serves its lookups in the wallet's map and in its managers' maps. Never 0. */
size_t ScriptMapHash(const CScript& script);

/** Starts loading the cache line of p. An instruction of its own: GCC 12 drops a
 *  __builtin_prefetch in code instantiated from a template as if it did nothing. */
inline void PrefetchLine(const void* p)
{
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#elif defined(__aarch64__)
    asm volatile("prfm pldl1keep, %0" : : "Q"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p);
#endif
}

/** Storage of a table whose lookups land anywhere in it: aligned to the cache line, so that a
 *  slot of a line's size lies in one line; and from 2 MiB on a mapping of its own that the
 *  system is asked to back with huge pages, so that a table far beyond the reach of the
 *  processor's address translations does not add a page walk to each lookup's miss. Freed
 *  mappings go back to the system at once. */
void* AllocateTable(size_t bytes);
void FreeTable(void* p, size_t bytes) noexcept;

template <typename T>
struct TableAllocator {
    using value_type = T;
    TableAllocator() = default;
    template <typename U>
    TableAllocator(const TableAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(AllocateTable(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { FreeTable(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const TableAllocator<U>&) const noexcept { return true; }
};

/**
 * A hash map from script to value held in one array, each entry in its slot (open addressing,
 * linear probing, at most half full). A lookup in a map far larger than the processor's caches
 * then costs one memory access instead of a node list's three dependent ones, and the access
 * can be started ahead (Prefetch) for a script about to be asked. Only found, inserted,
 * assigned, walked and cleared: no entry is ever erased alone. The walk's order is the slots'.
 */
template <typename V>
class ScriptMap
{
    struct Slot {
        size_t hash{0}; //!< 0 marks an empty slot
        std::pair<CScript, V> entry;
    };
    std::vector<Slot, TableAllocator<Slot>> m_slots;
    size_t m_size{0};

    size_t SlotOf(const CScript& script, size_t hash) const
    {
        const size_t mask{m_slots.size() - 1};
        for (size_t pos = hash & mask;; pos = (pos + 1) & mask) {
            const Slot& slot{m_slots[pos]};
            if (slot.hash == 0 || (slot.hash == hash && slot.entry.first == script)) return pos;
        }
    }

    void Rehash(size_t capacity)
    {
        std::vector<Slot, TableAllocator<Slot>> old{std::move(m_slots)};
        m_slots.clear();
        m_slots.resize(capacity);
        for (Slot& slot : old) {
            if (slot.hash != 0) m_slots[SlotOf(slot.entry.first, slot.hash)] = std::move(slot);
        }
    }

public:
    class const_iterator
    {
        const Slot* m_pos;
        const Slot* m_end;
        void Skip()
        {
            while (m_pos != m_end && m_pos->hash == 0) ++m_pos;
        }

    public:
        const_iterator(const Slot* pos, const Slot* end) : m_pos{pos}, m_end{end} { Skip(); }
        const std::pair<CScript, V>& operator*() const { return m_pos->entry; }
        const std::pair<CScript, V>* operator->() const { return &m_pos->entry; }
        const_iterator& operator++()
        {
            ++m_pos;
            Skip();
            return *this;
        }
        bool operator==(const const_iterator& other) const { return m_pos == other.m_pos; }
    };

    const_iterator begin() const { return {m_slots.data(), m_slots.data() + m_slots.size()}; }
    const_iterator end() const { return {m_slots.data() + m_slots.size(), m_slots.data() + m_slots.size()}; }

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    void clear()
    {
        m_slots.clear();
        m_size = 0;
    }

    //! Room for n entries without a rehash.
    void reserve(size_t n)
    {
        size_t capacity{m_slots.empty() ? 16 : m_slots.size()};
        while (capacity < 2 * n) capacity *= 2;
        if (capacity != m_slots.size()) Rehash(capacity);
    }

    //! Starts loading the slot where the script of this hash would be.
    void Prefetch(size_t hash) const
    {
        if (m_slots.empty()) return;
        const Slot* slot{&m_slots[hash & (m_slots.size() - 1)]};
        PrefetchLine(slot);
        PrefetchLine(reinterpret_cast<const char*>(slot) + sizeof(Slot) - 1);
    }

    //! The script's value, null when absent; hash is ScriptMapHash(script).
    const V* Find(const CScript& script, size_t hash) const
    {
        if (m_slots.empty()) return nullptr;
        const Slot& slot{m_slots[SlotOf(script, hash)]};
        return slot.hash == 0 ? nullptr : &slot.entry.second;
    }
    const V* Find(const CScript& script) const { return Find(script, ScriptMapHash(script)); }
    bool contains(const CScript& script) const { return Find(script) != nullptr; }

    //! The script's value, a default value entered first when it is absent.
    V& operator[](const CScript& script)
    {
        const size_t hash{ScriptMapHash(script)};
        if (2 * (m_size + 1) > m_slots.size()) reserve(m_size + 1);
        Slot& slot{m_slots[SlotOf(script, hash)]};
        if (slot.hash == 0) {
            slot.hash = hash;
            slot.entry.first = script;
            ++m_size;
        }
        return slot.entry.second;
    }

    //! Enters the script with the value unless it is present; true when entered.
    bool emplace(const CScript& script, V value)
    {
        const size_t hash{ScriptMapHash(script)};
        if (2 * (m_size + 1) > m_slots.size()) reserve(m_size + 1);
        Slot& slot{m_slots[SlotOf(script, hash)]};
        if (slot.hash != 0) return false;
        slot.hash = hash;
        slot.entry = {script, std::move(value)};
        ++m_size;
        return true;
    }
};
} // namespace wallet

#endif // VORLENT_WALLET_SCRIPTMAP_H
