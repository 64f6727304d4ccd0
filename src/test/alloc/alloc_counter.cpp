// The binary links with --wrap for malloc, calloc and realloc, and replaces operator new with
// one that calls malloc, so that every allocation of its own code passes the counter. Counting
// is per thread and only while armed, so the test framework allocates as usual.
#include <test/alloc/alloc_counter.h>

#include <algorithm>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace {
thread_local bool g_counting = false;
thread_local test_alloc::AllocStats g_stats;
// Signed: blocks made before counting may be freed while it runs.
thread_local long long g_live = 0;

void Record(size_t n)
{
    if (!g_counting) return;
    ++g_stats.count;
    if (n > g_stats.largest) g_stats.largest = n;
}
} // namespace

namespace test_alloc {
void StartCounting()
{
    g_stats = {};
    g_live = 0;
    g_counting = true;
}

AllocStats StopCounting()
{
    g_counting = false;
    return g_stats;
}

long long LiveBytes() { return g_live; }
} // namespace test_alloc

extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t n, size_t size);
void* __real_realloc(void* p, size_t n);

void* __wrap_malloc(size_t n)
{
    Record(n);
    return __real_malloc(n);
}
void* __wrap_calloc(size_t n, size_t size)
{
    Record(n * size);
    return __real_calloc(n, size);
}
void* __wrap_realloc(void* p, size_t n)
{
    Record(n);
    return __real_realloc(p, n);
}
}

namespace {
void* Counted(void* p)
{
    if (!p) throw std::bad_alloc();
    if (g_counting) {
        g_live += static_cast<long long>(malloc_usable_size(p));
        if (g_live > 0 && static_cast<size_t>(g_live) > g_stats.peak_live) g_stats.peak_live = static_cast<size_t>(g_live);
    }
    return p;
}
} // namespace

void* operator new(size_t size) { return Counted(std::malloc(size ? size : 1)); }
void* operator new[](size_t size) { return operator new(size); }
// Over-aligned blocks (pool chunks) too; aligned_alloc is not wrapped, so it is recorded here.
void* operator new(size_t size, std::align_val_t align)
{
    const size_t a = std::max(static_cast<size_t>(align), sizeof(void*));
    const size_t n = (std::max<size_t>(size, 1) + a - 1) / a * a;
    Record(n);
    return Counted(std::aligned_alloc(a, n));
}
void* operator new[](size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept
{
    if (g_counting && p) g_live -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { operator delete(p); }
