#ifndef VORLENT_SUPPORT_ALLOCATORS_SECURE_H
#define VORLENT_SUPPORT_ALLOCATORS_SECURE_H

#include <support/cleanse.h>
#include <support/lockedpool.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

/**
 * Allocator for containers that hold secrets: storage comes from the process-wide
 * locked pool and is wiped before it goes back. Stateless, so any instance may
 * release what another allocated. Throws std::bad_alloc when the pool cannot serve
 * a request (blocks above LockedPool::ARENA_SIZE bytes never can).
 */
template <typename T>
struct secure_allocator {
    using value_type = T;

    secure_allocator() noexcept = default;
    template <typename U>
    secure_allocator(const secure_allocator<U>&) noexcept {}

    T* allocate(std::size_t n)
    {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        T* const p = static_cast<T*>(LockedPoolManager::Instance().alloc(sizeof(T) * n));
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }

    void deallocate(T* p, std::size_t n) noexcept
    {
        if (p != nullptr) memory_cleanse(p, sizeof(T) * n);
        LockedPoolManager::Instance().free(p);
    }

    template <typename U>
    friend bool operator==(const secure_allocator&, const secure_allocator<U>&) noexcept { return true; }
};

/** Characters in locked memory; reserve before copying a secret in, or a short one
 *  stays in the string's inline storage. */
using SecureString = std::basic_string<char, std::char_traits<char>, secure_allocator<char>>;

/** Deleter of single objects made in the locked pool: destroys, wipes, frees. */
template <typename T>
struct SecureUniqueDeleter {
    void operator()(T* t) noexcept
    {
        if (t == nullptr) return;
        t->~T();
        secure_allocator<T>().deallocate(t, 1);
    }
};

template <typename T>
using secure_unique_ptr = std::unique_ptr<T, SecureUniqueDeleter<T>>;

/** One object of type T made in place in a block of the locked pool. */
template <typename T, typename... Args>
secure_unique_ptr<T> make_secure_unique(Args&&... args)
{
    T* const p = secure_allocator<T>().allocate(1);
    try {
        return secure_unique_ptr<T>(new (p) T(std::forward<Args>(args)...));
    } catch (...) {
        secure_allocator<T>().deallocate(p, 1);
        throw;
    }
}

#endif // VORLENT_SUPPORT_ALLOCATORS_SECURE_H
