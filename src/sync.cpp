#include <sync.h>

#ifdef VK_DEBUG_LOCKORDER

#include <tinyformat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Nothing on the lock and unlock paths allocates: a thread's held locks are a fixed stack,
// the ordered pairs seen a fixed open-addressing table. Allocation-counting tests run with
// the check on and see only their own allocations.
namespace lockorder {
namespace {

struct Place {
    const char* file;
    int line;
};

struct HeldLock {
    const void* cs;
    Place place;
};

/** Locks one thread holds at once; deeper ones go untracked (counted in overflow). */
constexpr int MAX_HELD{64};

/** A pair this thread saw recorded, valid while the generation is unchanged. */
struct KnownPair {
    const void* first;
    const void* second;
    uint64_t generation;
};
constexpr size_t KNOWN_SLOTS{256};

/** Trivially destructible, so that it stays usable while the exit runs destructors. */
struct ThreadLocks {
    HeldLock held[MAX_HELD];
    int count;
    /** Locks taken beyond MAX_HELD and not released yet. */
    int overflow;
    /** Spares the shared table's lock for pairs seen before: a direct-mapped cache. */
    KnownPair known[KNOWN_SLOTS];
};

thread_local ThreadLocks t_locks;

/** An ordered pair (first, second): second was taken while first was held, at these places. */
struct PairEntry {
    const void* first;
    const void* second;
    Place first_place;
    Place second_place;
};

/** How many recorded pairs name a lock, so that destroying a lock in none costs no scan. */
struct LockEntry {
    const void* cs;
    uint32_t pairs;
};

constexpr size_t PAIR_SLOTS{size_t{1} << 14};
constexpr size_t LOCK_SLOTS{size_t{1} << 13};
/** Tables are filled to at most 3/4 so that probes stay short. */
constexpr size_t PAIR_LIMIT{PAIR_SLOTS / 4 * 3};
constexpr size_t LOCK_LIMIT{LOCK_SLOTS / 4 * 3};

size_t Mix(uintptr_t a, uintptr_t b)
{
    uint64_t h = uint64_t(a) * 0x9E3779B97F4A7C15ULL ^ uint64_t(b);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    return size_t(h ^ (h >> 32));
}

/** Linear probing with backward-shift deletion: no tombstones, so the tables never need a
 *  rebuild. Key is a (first, second) pair or a single lock (second null). */
template <typename Entry, size_t SLOTS, typename KeyOf>
struct Table {
    Entry slots[SLOTS];
    size_t used;

    static size_t Home(const Entry& e) { return Home(KeyOf::First(e), KeyOf::Second(e)); }
    static size_t Home(const void* a, const void* b) { return Mix(uintptr_t(a), uintptr_t(b)) & (SLOTS - 1); }
    static bool Empty(const Entry& e) { return KeyOf::First(e) == nullptr; }

    /** The slot of the key, or of the empty slot where it would go. */
    size_t Find(const void* a, const void* b) const
    {
        size_t i = Home(a, b);
        while (!Empty(slots[i]) && (KeyOf::First(slots[i]) != a || KeyOf::Second(slots[i]) != b)) i = (i + 1) & (SLOTS - 1);
        return i;
    }
    void Erase(size_t hole)
    {
        size_t j = hole;
        while (true) {
            j = (j + 1) & (SLOTS - 1);
            if (Empty(slots[j])) break;
            const size_t home = Home(slots[j]);
            // slots[j] stays if its home lies cyclically in (hole, j]; else it fills the hole.
            if (((j - home) & (SLOTS - 1)) >= ((j - hole) & (SLOTS - 1))) {
                slots[hole] = slots[j];
                hole = j;
            }
        }
        slots[hole] = Entry{};
        --used;
    }
};

struct PairKey {
    static const void* First(const PairEntry& e) { return e.first; }
    static const void* Second(const PairEntry& e) { return e.second; }
};
struct LockKey {
    static const void* First(const LockEntry& e) { return e.cs; }
    static const void* Second(const LockEntry&) { return nullptr; }
};

/** Every ordered pair some thread has taken, guarded by a spin lock: the check cannot use
 *  the mutexes it watches. */
struct Orders {
    std::atomic_flag busy;
    Table<PairEntry, PAIR_SLOTS, PairKey> pairs;
    Table<LockEntry, LOCK_SLOTS, LockKey> locks;
    /** Set once a table was full: from then on no new pair is recorded. */
    bool full;
    std::atomic<Handler> handler;
};

// Static storage, zero before any constructor runs and never destroyed.
constinit Orders g_orders{};

/** Bumped whenever a destroyed lock had recorded pairs, so that no thread's cache keeps a
 *  pair of a lock whose address a new one now has. Starts at 1: a zero cache entry is no pair. */
constinit std::atomic<uint64_t> g_generation{1};

class OrdersLock
{
public:
    OrdersLock()
    {
        while (g_orders.busy.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~OrdersLock() { g_orders.busy.clear(std::memory_order_release); }
    OrdersLock(const OrdersLock&) = delete;
    OrdersLock& operator=(const OrdersLock&) = delete;
};

/** Counts one more (or, with delta -1, one fewer) pair naming cs. False when the table is full. */
bool CountLock(const void* cs, int delta)
{
    auto& locks = g_orders.locks;
    const size_t i = locks.Find(cs, nullptr);
    if (locks.Empty(locks.slots[i])) {
        if (delta < 0) return true;
        if (locks.used >= LOCK_LIMIT) return false;
        locks.slots[i] = LockEntry{cs, 0};
        ++locks.used;
    }
    locks.slots[i].pairs += delta;
    if (locks.slots[i].pairs == 0) locks.Erase(i);
    return true;
}

[[noreturn]] void Abort(const std::string& report)
{
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

void Report(Handler handler, const std::string& report)
{
    if (handler) {
        handler(report);
    } else {
        Abort(report);
    }
}

/** Records that `second` is taken while `first` is held; an inversion is reported. */
void Record(const HeldLock& first, const void* second, Place place)
{
    PairEntry reverse{};
    bool first_full{false};
    {
        OrdersLock lock;
        auto& pairs = g_orders.pairs;
        const size_t i = pairs.Find(first.cs, second);
        if (!pairs.Empty(pairs.slots[i]) || g_orders.full) return;
        if (pairs.used >= PAIR_LIMIT || !CountLock(first.cs, 1)) {
            g_orders.full = first_full = true;
        } else if (!CountLock(second, 1)) {
            CountLock(first.cs, -1);
            g_orders.full = first_full = true;
        } else {
            pairs.slots[i] = PairEntry{first.cs, second, first.place, place};
            ++pairs.used;
            reverse = pairs.slots[pairs.Find(second, first.cs)];
        }
    }
    if (first_full) {
        std::fprintf(stderr, "lock order check: table full, no further pairs are recorded\n");
        return;
    }
    if (!reverse.first) return;
    // Only here, with an inversion to tell, does the check allocate.
    Report(g_orders.handler.load(), tfm::format("lock order inversion between two locks:\n"
                                                "  lock A taken at %s:%d, then lock B at %s:%d\n"
                                                "  earlier lock B taken at %s:%d, then lock A at %s:%d\n",
                                                first.place.file, first.place.line, place.file, place.line,
                                                reverse.first_place.file, reverse.first_place.line,
                                                reverse.second_place.file, reverse.second_place.line));
}

} // namespace

void Enter(const void* cs, const char* file, int line, bool tried)
{
    ThreadLocks& mine = t_locks;
    const Place place{file, line};
    const int n = mine.count;
    bool again = false;
    for (int i = 0; i < n && !again; ++i) again = mine.held[i].cs == cs;
    // A try-lock never waits and a lock taken again by its holder never waits: neither
    // orders anything. Entries below n stay as they are while a handler takes locks.
    if (!tried && !again && n > 0) {
        const uint64_t generation = g_generation.load(std::memory_order_acquire);
        for (int i = 0; i < n; ++i) {
            const HeldLock h = mine.held[i];
            KnownPair& known = mine.known[Mix(uintptr_t(h.cs), uintptr_t(cs)) & (KNOWN_SLOTS - 1)];
            if (known.first == h.cs && known.second == cs && known.generation == generation) continue;
            known = KnownPair{h.cs, cs, generation};
            Record(h, cs, place);
        }
    }
    if (mine.count < MAX_HELD) {
        mine.held[mine.count++] = HeldLock{cs, place};
    } else {
        ++mine.overflow;
    }
}

void Leave(const void* cs) noexcept
{
    ThreadLocks& mine = t_locks;
    // Locks are released in any order; the latest acquisition of cs goes.
    for (int i = mine.count - 1; i >= 0; --i) {
        if (mine.held[i].cs == cs) {
            for (int j = i + 1; j < mine.count; ++j) mine.held[j - 1] = mine.held[j];
            --mine.count;
            return;
        }
    }
    if (mine.overflow > 0) --mine.overflow;
}

bool Held(const void* cs) noexcept
{
    const ThreadLocks& mine = t_locks;
    for (int i = 0; i < mine.count; ++i) {
        if (mine.held[i].cs == cs) return true;
    }
    // Past the stack's depth the answer is unknown; say held rather than abort wrongly.
    return mine.overflow > 0;
}

void Forget(const void* cs) noexcept
{
    OrdersLock lock;
    auto& locks = g_orders.locks;
    const size_t l = locks.Find(cs, nullptr);
    if (locks.Empty(locks.slots[l])) return;
    // A lock in some pair: scan for them. A deletion can shift an entry past the scan's
    // wrap, so the scan repeats until none is left.
    auto& pairs = g_orders.pairs;
    bool erased = true;
    while (erased && !locks.Empty(locks.slots[locks.Find(cs, nullptr)])) {
        erased = false;
        for (size_t i = 0; i < PAIR_SLOTS; ++i) {
            while (pairs.slots[i].first == cs || pairs.slots[i].second == cs) {
                const PairEntry gone = pairs.slots[i];
                pairs.Erase(i);
                CountLock(gone.first, -1);
                CountLock(gone.second, -1);
                erased = true;
            }
        }
    }
    g_generation.fetch_add(1, std::memory_order_release);
}

void SetHandler(Handler handler) noexcept { g_orders.handler.store(handler); }

void CheckHeld(const void* cs, bool want_held, const char* name, const char* file, int line)
{
    if (Held(cs) == want_held) return;
    Abort(tfm::format("%s:%d: lock %s is %s\n", file, line, name, want_held ? "not held" : "held"));
}

} // namespace lockorder

#endif // VK_DEBUG_LOCKORDER
