#ifndef VK_BENCH_ALLOC_PEAK_H
#define VK_BENCH_ALLOC_PEAK_H

#include <cstddef>

/**
 * The most bytes that the calling thread's allocations through operator new held at once while
 * the object lives, counted in the blocks' usable sizes from what they held at its start:
 * a call's own peak, whatever the heap kept from before. The binary's operator new counts only
 * on a thread that has one; one at a time a thread.
 */
class AllocationPeak
{
public:
    AllocationPeak();
    ~AllocationPeak();
    AllocationPeak(const AllocationPeak&) = delete;
    AllocationPeak& operator=(const AllocationPeak&) = delete;

    size_t Bytes() const;
};

#endif // VK_BENCH_ALLOC_PEAK_H
