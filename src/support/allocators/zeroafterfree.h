#ifndef VORLENT_SUPPORT_ALLOCATORS_ZEROAFTERFREE_H
#define VORLENT_SUPPORT_ALLOCATORS_ZEROAFTERFREE_H

#include <support/cleanse.h>

#include <cstddef>
#include <memory>
#include <vector>

/**
 * Standard allocator that wipes every block before giving it back, so serialised data (keys in
 * wallet records, for one) does not linger in freed memory when a buffer grows or is released.
 */
template <typename T>
struct zero_after_free_allocator {
    using value_type = T;

    zero_after_free_allocator() noexcept = default;
    template <typename U>
    zero_after_free_allocator(const zero_after_free_allocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        if (p != nullptr) memory_cleanse(p, sizeof(T) * n);
        std::allocator<T>{}.deallocate(p, n);
    }

    template <typename U>
    friend bool operator==(const zero_after_free_allocator&, const zero_after_free_allocator<U>&) noexcept
    {
        return true;
    }
};

/** Byte buffer of the in-memory stream. */
using SerializeData = std::vector<std::byte, zero_after_free_allocator<std::byte>>;

#endif // VORLENT_SUPPORT_ALLOCATORS_ZEROAFTERFREE_H
