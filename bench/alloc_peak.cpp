/*
 * Replaces the binary's global operator new and delete with malloc and free, which also keep a
 * running total and its peak per thread. The counters belong to the thread, not to the object,
 * which merely resets them and switches counting on and off.
 */
#include "alloc_peak.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <malloc.h>

namespace {
// Constant-initialised: read by allocations of any thread at any time, before and after main.
thread_local bool t_counting{false};
thread_local int64_t t_held{0};
// Never below zero: freeing 100 older bytes and then taking 60 leaves t_held at -40 and this at 0.
thread_local int64_t t_peak{0};

void* Allocate(std::size_t n) noexcept
{
    // malloc(0) may return null, which would look like a failure.
    void* const p{std::malloc(n == 0 ? 1 : n)};
    if (p != nullptr && t_counting) {
        t_held += static_cast<int64_t>(malloc_usable_size(p));
        t_peak = std::max(t_peak, t_held);
    }
    return p;
}

void* AllocateOrThrow(std::size_t n)
{
    // A handler may free memory, so each return from it leads to another try.
    for (;;) {
        if (void* const p{Allocate(n)}) return p;
        const std::new_handler handler{std::get_new_handler()};
        if (handler == nullptr) throw std::bad_alloc{};
        handler();
    }
}

void Release(void* p) noexcept
{
    if (p == nullptr) return;
    // The size has to be read before the block is freed.
    if (t_counting) t_held -= static_cast<int64_t>(malloc_usable_size(p));
    std::free(p);
}
} // namespace

AllocationPeak::AllocationPeak()
{
    t_held = 0;
    t_peak = 0;
    t_counting = true;
}

AllocationPeak::~AllocationPeak() { t_counting = false; }

size_t AllocationPeak::Bytes() const { return static_cast<size_t>(t_peak); }

void* operator new(std::size_t n) { return AllocateOrThrow(n); }
void* operator new[](std::size_t n) { return AllocateOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
