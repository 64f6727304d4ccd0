#ifndef VORLENT_UTIL_MEMUSAGE_H
#define VORLENT_UTIL_MEMUSAGE_H

#include <cstddef>

/**
 * The bytes charged in memory accounting for one heap allocation of n bytes: the allocator's
 * 16-byte granularity including its bookkeeping word, so n + 31 with the low four bits cleared;
 * nothing for n = 0.
 */
constexpr std::size_t HeapAllocationUsage(std::size_t n)
{
    return n == 0 ? 0 : ((n + 31) >> 4) << 4;
}

/** Empties a container and gives its heap block back. */
template <typename V>
void ReleaseBuffer(V& v) noexcept
{
    V{}.swap(v);
}

/** What a pool resource took from the heap for its chunks: each chunk and its node in the
 *  resource's chunk list. */
template <typename Resource>
std::size_t PoolResourceUsage(const Resource& resource)
{
    return (HeapAllocationUsage(resource.ChunkSizeBytes()) + HeapAllocationUsage(3 * sizeof(void*))) * resource.NumAllocatedChunks();
}

#endif // VORLENT_UTIL_MEMUSAGE_H
