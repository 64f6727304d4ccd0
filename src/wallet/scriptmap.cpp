/*
 * Hashes scripts for ScriptMap and supplies the memory of its slot arrays. Small tables come from
 * aligned operator new, those from 2 MiB on from mmap. Nothing records which was used: FreeTable
 * decides again from bytes, so it needs the count given to AllocateTable.
 */
#include <wallet/scriptmap.h>

#include <util/hasher.h>

#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace wallet {
size_t ScriptMapHash(const CScript& script)
{
    static const SaltedSipHasher hasher;
    const size_t hash{hasher(script)};
    // ScriptMap reads a stored hash of 0 as an empty slot, so an entry under 0 would be lost.
    return hash == 0 ? 1 : hash;
}

namespace {
constexpr size_t CACHE_LINE{64};
constexpr size_t HUGE_PAGE{size_t{2} << 20};

size_t PageSize()
{
    static const size_t size{[] {
        const long sz{sysconf(_SC_PAGESIZE)};
        return sz > 0 ? static_cast<size_t>(sz) : size_t{4096};
    }()};
    return size;
}

// align must be a power of two: 5000 aligned to 4096 gives 8192.
size_t AlignUp(size_t x, size_t align) { return (x + align - 1) & ~(align - 1); }
} // namespace

void* AllocateTable(size_t bytes)
{
    if (bytes < HUGE_PAGE) return ::operator new(bytes, std::align_val_t{CACHE_LINE});
    // Over-allocated by a huge page, the slack on both sides unmapped: the table starts on a
    // huge page's boundary, where the system can back it with one.
    const size_t len{AlignUp(bytes, PageSize())};
    void* const addr{mmap(nullptr, len + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)};
    if (addr == MAP_FAILED) throw std::bad_alloc{};
    auto* const raw{static_cast<char*>(addr)};
    auto* const start{reinterpret_cast<char*>(AlignUp(reinterpret_cast<uintptr_t>(raw), HUGE_PAGE))};
    if (start != raw) munmap(raw, static_cast<size_t>(start - raw));
    // With raw 0.5 MiB past a boundary, the head takes 1.5 MiB and the tail 0.5 MiB.
    const size_t tail{static_cast<size_t>(raw + len + HUGE_PAGE - (start + len))};
    if (tail != 0) munmap(start + len, tail);
#ifdef MADV_HUGEPAGE
    madvise(start, len, MADV_HUGEPAGE);
#endif
    return start;
}

void FreeTable(void* p, size_t bytes) noexcept
{
    if (!p) return;
    if (bytes < HUGE_PAGE) {
        ::operator delete(p, std::align_val_t{CACHE_LINE});
        return;
    }
    munmap(p, AlignUp(bytes, PageSize()));
}
} // namespace wallet
