#include <sync.h>

#ifdef VK_DEBUG_LOCKORDER

#include <tinyformat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_set>
#include <vector>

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

using Pair = std::pair<const void*, const void*>;

struct PairHash {
    size_t operator()(const Pair& p) const noexcept
    {
        const auto a = reinterpret_cast<uintptr_t>(p.first);
        const auto b = reinterpret_cast<uintptr_t>(p.second);
        return std::hash<uintptr_t>{}(a * 0x9E3779B97F4A7C15ULL ^ b);
    }
};

/** Every ordered pair some thread has taken, with the two places: (first, second) means
 *  second was taken while first was held. by_second indexes the same pairs reversed,
 *  so that a destroyed lock's pairs go quickly. */
struct Orders {
    std::mutex mutex;
    std::map<Pair, std::pair<Place, Place>> pairs;
    std::set<Pair> by_second;
    Handler handler{nullptr};
};

Orders& GetOrders()
{
    // Never destroyed: locks held in static objects may be released after exit begins.
    static Orders* orders = new Orders;
    return *orders;
}

/** Bumped whenever a destroyed lock had recorded pairs, so that no thread's cache of
 *  known pairs keeps a pair of a lock that a new one now shares the address of. */
std::atomic<uint64_t> g_generation{0};

/** Set once this thread's record is destroyed: locks released by destructors that run
 *  after it (statics at exit) are no longer tracked. */
thread_local bool t_gone{false};

struct ThreadLocks {
    std::vector<HeldLock> held;
    std::unordered_set<Pair, PairHash> known;
    uint64_t generation{0};
    ~ThreadLocks() { t_gone = true; }
};

ThreadLocks* Mine()
{
    thread_local ThreadLocks locks;
    return t_gone ? nullptr : &locks;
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
    Orders& orders = GetOrders();
    std::string report;
    Handler handler;
    {
        std::lock_guard<std::mutex> lock{orders.mutex};
        handler = orders.handler;
        const Pair pair{first.cs, second};
        if (orders.pairs.count(pair)) return;
        orders.pairs.emplace(pair, std::make_pair(first.place, place));
        orders.by_second.insert(Pair{second, first.cs});
        const auto reverse = orders.pairs.find(Pair{second, first.cs});
        if (reverse == orders.pairs.end()) return;
        const auto& [rfirst, rsecond] = reverse->second;
        report = tfm::format("lock order inversion between two locks:\n"
                             "  lock A taken at %s:%d, then lock B at %s:%d\n"
                             "  earlier lock B taken at %s:%d, then lock A at %s:%d\n",
                             first.place.file, first.place.line, place.file, place.line,
                             rfirst.file, rfirst.line, rsecond.file, rsecond.line);
    }
    Report(handler, report);
}

} // namespace

void Enter(const void* cs, const char* file, int line, bool tried)
{
    ThreadLocks* const me = Mine();
    if (!me) return;
    ThreadLocks& mine = *me;
    const Place place{file, line};
    const bool again = std::any_of(mine.held.begin(), mine.held.end(), [&](const HeldLock& h) { return h.cs == cs; });
    // A try-lock never waits and a lock taken again by its holder never waits: neither
    // orders anything.
    if (!tried && !again && !mine.held.empty()) {
        const uint64_t generation = g_generation.load(std::memory_order_acquire);
        if (generation != mine.generation) {
            mine.known.clear();
            mine.generation = generation;
        }
        // Copied: the handler a test installs may take locks of its own.
        const std::vector<HeldLock> held = mine.held;
        for (const HeldLock& h : held) {
            if (mine.known.insert(Pair{h.cs, cs}).second) Record(h, cs, place);
        }
    }
    mine.held.push_back(HeldLock{cs, place});
}

void Leave(const void* cs) noexcept
{
    ThreadLocks* const mine = Mine();
    if (!mine) return;
    auto& held = mine->held;
    // Locks are released in any order; the latest acquisition of cs goes.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (it->cs == cs) {
            held.erase(std::next(it).base());
            return;
        }
    }
}

bool Held(const void* cs) noexcept
{
    const ThreadLocks* const mine = Mine();
    if (!mine) return true;
    const auto& held = mine->held;
    return std::any_of(held.begin(), held.end(), [&](const HeldLock& h) { return h.cs == cs; });
}

void Forget(const void* cs) noexcept
{
    Orders& orders = GetOrders();
    std::lock_guard<std::mutex> lock{orders.mutex};
    const void* const lowest = nullptr;
    bool erased = false;
    // Pairs (cs, x): a range of the ordered map.
    for (auto it = orders.pairs.lower_bound(Pair{cs, lowest}); it != orders.pairs.end() && it->first.first == cs;) {
        orders.by_second.erase(Pair{it->first.second, cs});
        it = orders.pairs.erase(it);
        erased = true;
    }
    // Pairs (x, cs): found through the reversed index.
    for (auto it = orders.by_second.lower_bound(Pair{cs, lowest}); it != orders.by_second.end() && it->first == cs;) {
        orders.pairs.erase(Pair{it->second, cs});
        it = orders.by_second.erase(it);
        erased = true;
    }
    if (erased) g_generation.fetch_add(1, std::memory_order_release);
}

void SetHandler(Handler handler) noexcept
{
    Orders& orders = GetOrders();
    std::lock_guard<std::mutex> lock{orders.mutex};
    orders.handler = handler;
}

void CheckHeld(const void* cs, bool want_held, const char* name, const char* file, int line)
{
    if (!Mine() || Held(cs) == want_held) return;
    Abort(tfm::format("%s:%d: lock %s is %s\n", file, line, name, want_held ? "not held" : "held"));
}

} // namespace lockorder

#endif // VK_DEBUG_LOCKORDER
