/*
 * Serves small blocks out of page ranges that are locked against swapping where the system
 * permits. A request tries the existing arenas in order, and only when none has room does the pool
 * map a new range and carve the block from it. Each arena keeps its bookkeeping in maps outside
 * the range, so splitting and merging chunks never touches the stored data. Returning a block does
 * not wipe it; wiping here happens only when a whole range goes back to the system.
 */
#include <support/lockedpool.h>

#include <support/cleanse.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {
size_t align_up(size_t x, size_t align)
{
    // Works only for an align that is a power of two: 20 with align 16 gives 35 & ~15 = 32. A sum
    // past the size_t maximum wraps to 0, which Arena::alloc answers with null.
    return (x + align - 1) & ~(align - 1);
}
} // namespace

// Arena

Arena::Arena(void* base_in, size_t size_in, size_t alignment_in)
    : base{static_cast<char*>(base_in)}, end{static_cast<char*>(base_in) + size_in}, alignment{alignment_in}
{
    // One free chunk spans the whole range. Every free chunk is listed by size, by start and by
    // end, and the two address maps hold iterators into the size map, so the three must change
    // together.
    const auto it = size_to_free_chunk.emplace(size_in, base);
    chunks_free.emplace(base, it);
    chunks_free_end.emplace(end, it);
}

Arena::~Arena() = default;

void* Arena::alloc(size_t size)
{
    size = align_up(size, alignment);
    if (size == 0) return nullptr;

    // Best fit: the smallest sufficient chunk, the earliest freed among equals.
    const auto it = size_to_free_chunk.lower_bound(size);
    if (it == size_to_free_chunk.end()) return nullptr;

    char* const free_start = it->second;
    const size_t free_size = it->first;
    // The block comes off the chunk's end: a request of 20 from a 256-byte chunk at offset 0
    // becomes 32 bytes at offset 224, leaving 224 free at offset 0.
    char* const block = free_start + free_size - size;
    chunks_used.emplace(block, size);

    chunks_free_end.erase(free_start + free_size);
    if (free_size == size) {
        chunks_free.erase(free_start);
    } else {
        const auto rest = size_to_free_chunk.emplace(free_size - size, free_start);
        // The remainder keeps its start address, so the existing entry is redirected to the new
        // size record; only the end address needs a new key.
        chunks_free[free_start] = rest;
        chunks_free_end.emplace(free_start + free_size - size, rest);
    }
    size_to_free_chunk.erase(it);
    return block;
}

void Arena::free(void* ptr)
{
    if (ptr == nullptr) return;

    const auto used = chunks_used.find(static_cast<char*>(ptr));
    if (used == chunks_used.end()) throw std::runtime_error("Arena: invalid or double free");
    char* start = used->first;
    size_t size = used->second;
    chunks_used.erase(used);

    // Free chunks are also keyed by the address just past them, so a free left neighbour is found
    // by looking up this block's start.
    const auto before = chunks_free_end.find(start);
    if (before != chunks_free_end.end()) {
        start -= before->second->first;
        size += before->second->first;
        size_to_free_chunk.erase(before->second);
        chunks_free_end.erase(before);
    }
    // The left merge lowered start and raised size by the same amount, so start + size is still
    // the end of the freed block.
    const auto after = chunks_free.find(start + size);
    if (after != chunks_free.end()) {
        size += after->second->first;
        size_to_free_chunk.erase(after->second);
        chunks_free.erase(after);
    }

    const auto merged = size_to_free_chunk.emplace(size, start);
    // Assignment rather than emplace: after a merge, the left neighbour's start and the right
    // neighbour's end still have entries holding erased iterators, and emplace would keep those.
    chunks_free[start] = merged;
    chunks_free_end[start + size] = merged;
}

Arena::Stats Arena::stats() const
{
    Stats r{0, 0, 0, chunks_used.size(), chunks_free.size()};
    for (const auto& [start, size] : chunks_used) r.used += size;
    for (const auto& [start, entry] : chunks_free) r.free += entry->first;
    r.total = r.used + r.free;
    return r;
}

// PosixLockedPageAllocator

PosixLockedPageAllocator::PosixLockedPageAllocator()
{
    const long sz = sysconf(_SC_PAGESIZE);
    page_size = sz > 0 ? static_cast<size_t>(sz) : 4096;
}

void* PosixLockedPageAllocator::AllocateLocked(size_t len, bool* lockingSuccess)
{
    len = align_up(len, page_size);
    void* const addr = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with MAP_FAILED, which is not null, so it is translated for the caller.
    if (addr == MAP_FAILED) return nullptr;
    if (addr != nullptr) {
        *lockingSuccess = mlock(addr, len) == 0;
        // Keep secrets out of core dumps as well as out of swap.
        madvise(addr, len, MADV_DONTDUMP);
    }
    return addr;
}

void PosixLockedPageAllocator::FreeLocked(void* addr, size_t len)
{
    len = align_up(len, page_size);
    // Wipe while the pages are still locked; once unlocked, they could be swapped out with their
    // contents.
    memory_cleanse(addr, len);
    munlock(addr, len);
    munmap(addr, len);
}

size_t PosixLockedPageAllocator::GetLimit()
{
    rlimit rlim;
    if (getrlimit(RLIMIT_MEMLOCK, &rlim) == 0 && rlim.rlim_cur != RLIM_INFINITY) {
        return static_cast<size_t>(rlim.rlim_cur);
    }
    return std::numeric_limits<size_t>::max();
}

// LockedPool

LockedPool::LockedPool(std::unique_ptr<LockedPageAllocator> allocator_in, LockingFailed_Callback lf_cb_in)
    : allocator{std::move(allocator_in)}, lf_cb{lf_cb_in}
{
}

// Members are destroyed in reverse order of declaration, so the arenas go first and can still call
// the allocator that releases their pages.
LockedPool::~LockedPool() = default;

void* LockedPool::alloc(size_t size)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (size == 0 || size > ARENA_SIZE) return nullptr;
    for (auto& arena : arenas) {
        if (void* const p = arena.alloc(size)) return p;
    }
    // The newest arena may still be too small when the lock limit capped it.
    if (new_arena(ARENA_SIZE, ARENA_ALIGN)) return arenas.back().alloc(size);
    return nullptr;
}

void LockedPool::free(void* ptr)
{
    if (ptr == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& arena : arenas) {
        if (arena.addressInArena(ptr)) {
            arena.free(ptr);
            return;
        }
    }
    throw std::runtime_error("LockedPool: invalid address not pointing to any arena");
}

LockedPool::Stats LockedPool::stats() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // The locked figure is a running sum over arenas whose lock succeeded; arenas stay until the
    // pool is destroyed, so it never falls.
    Stats r{0, 0, 0, cumulative_bytes_locked, 0, 0};
    for (const auto& arena : arenas) {
        const Arena::Stats s = arena.stats();
        r.used += s.used;
        r.free += s.free;
        r.total += s.total;
        r.chunks_used += s.chunks_used;
        r.chunks_free += s.chunks_free;
    }
    return r;
}

bool LockedPool::new_arena(size_t size, size_t align)
{
    // Only the first arena is fitted to the lock limit, so that it can be locked;
    // later arenas always have the full size.
    if (arenas.empty()) {
        const size_t limit = allocator->GetLimit();
        // A limit of 65536 shrinks the first arena from 262144 to 65536 bytes. A limit of 0 leaves
        // the size alone, and the outcome of the lock attempt decides.
        if (limit > 0) size = std::min(size, limit);
    }
    bool locked = false;
    void* const addr = allocator->AllocateLocked(size, &locked);
    if (addr == nullptr) return false;
    if (locked) {
        cumulative_bytes_locked += size;
    } else if (lf_cb != nullptr && !lf_cb()) {
        allocator->FreeLocked(addr, size);
        return false;
    }
    arenas.emplace_back(allocator.get(), addr, size, align);
    return true;
}

LockedPool::LockedPageArena::LockedPageArena(LockedPageAllocator* allocator_in, void* base_in, size_t size_in, size_t align_in)
    : Arena(base_in, size_in, align_in), base{base_in}, size{size_in}, allocator{allocator_in}
{
}

LockedPool::LockedPageArena::~LockedPageArena()
{
    // The size is the one passed to AllocateLocked, so both calls round to the same page count.
    // The base class destructor runs afterwards and does not touch the range.
    allocator->FreeLocked(base, size);
}

// LockedPoolManager

namespace {
std::atomic<void (*)()> g_locking_failed_hook{nullptr};
} // namespace

LockedPoolManager* LockedPoolManager::_instance{nullptr};

LockedPoolManager::LockedPoolManager(std::unique_ptr<LockedPageAllocator> allocator_in)
    : LockedPool(std::move(allocator_in), &LockedPoolManager::LockingFailed)
{
}

bool LockedPoolManager::LockingFailed()
{
    // Runs inside alloc with the pool's mutex held, so a hook must not allocate or free secure
    // memory. The pointer is loaded once, so the one tested is the one called.
    if (const auto hook = g_locking_failed_hook.load()) hook();
    return true;
}

void (*LockedPoolManager::SetLockingFailedHook(void (*hook)()))()
{
    return g_locking_failed_hook.exchange(hook);
}

void LockedPoolManager::CreateInstance()
{
    // Deliberately never destroyed: secure containers with static storage may
    // still free into the pool while the process exits.
    static LockedPoolManager* const instance = new LockedPoolManager(std::make_unique<PosixLockedPageAllocator>());
    _instance = instance;
}

LockedPoolManager& LockedPoolManager::Instance()
{
    static std::once_flag init_flag;
    // Concurrent first callers wait here until _instance is set, so the dereference below never
    // sees null.
    std::call_once(init_flag, LockedPoolManager::CreateInstance);
    return *_instance;
}
