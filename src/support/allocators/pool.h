#ifndef VORLENT_SUPPORT_ALLOCATORS_POOL_H
#define VORLENT_SUPPORT_ALLOCATORS_POOL_H

#include <array>
#include <cassert>
#include <cstddef>
#include <list>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

/**
 * A memory resource for node-based containers: small blocks are cut from large chunks and
 * kept on per-size free lists when released; chunks go back to the heap when the resource
 * is destroyed, or at Release once nothing is out. Requests above MAX_BLOCK_SIZE_BYTES or with a larger alignment go
 * straight to the heap; those not yet released are freed with the resource as well, so a
 * container whose elements own nothing elsewhere may be dropped with its resource without
 * its destructor running (no walk over its nodes). Not thread-safe.
 */
template <std::size_t MAX_BLOCK_SIZE_BYTES, std::size_t ALIGN_BYTES>
class PoolResource final
{
    static_assert(ALIGN_BYTES > 0 && (ALIGN_BYTES & (ALIGN_BYTES - 1)) == 0, "ALIGN_BYTES must be a power of two");

    /** A released block: the head of its size's free list. */
    struct ListNode {
        ListNode* m_next;
        explicit ListNode(ListNode* next) : m_next(next) {}
    };
    static_assert(ALIGN_BYTES >= sizeof(ListNode) && ALIGN_BYTES >= alignof(ListNode));

    static constexpr std::size_t ELEM_ALIGN_BYTES = ALIGN_BYTES;
    static constexpr std::size_t NUM_LISTS = MAX_BLOCK_SIZE_BYTES / ELEM_ALIGN_BYTES + 1;

    const std::size_t m_chunk_size_bytes;
    std::list<std::byte*> m_allocated_chunks{};
    std::array<ListNode*, NUM_LISTS> m_free_lists{};
    std::byte* m_available_memory_it{nullptr};
    std::byte* m_available_memory_end{nullptr};
    //! Outstanding heap blocks with their alignments; few at a time (a hash map has one or,
    //! while it grows, two bucket arrays), so a linear search releases them.
    std::vector<std::pair<void*, std::size_t>> m_heap_blocks{};

    /** Units of ELEM_ALIGN_BYTES for a request; a request of 0 bytes takes one. */
    static constexpr std::size_t NumElemAlignBytes(std::size_t bytes)
    {
        return bytes == 0 ? 1 : (bytes + ELEM_ALIGN_BYTES - 1) / ELEM_ALIGN_BYTES;
    }

    static constexpr bool IsFreeListUsable(std::size_t bytes, std::size_t alignment)
    {
        return alignment <= ELEM_ALIGN_BYTES && bytes <= MAX_BLOCK_SIZE_BYTES;
    }

    void PlacementAddToList(void* p, ListNode*& node)
    {
        node = new (p) ListNode{node};
    }

    /** The rest of the current chunk goes onto the free list of its size, then a new chunk. */
    void AllocateChunk()
    {
        if (m_available_memory_end != m_available_memory_it) {
            const std::size_t remaining = static_cast<std::size_t>(m_available_memory_end - m_available_memory_it);
            PlacementAddToList(m_available_memory_it, m_free_lists[remaining / ELEM_ALIGN_BYTES]);
        }
        void* storage = ::operator new(m_chunk_size_bytes, std::align_val_t{ELEM_ALIGN_BYTES});
        m_available_memory_it = new (storage) std::byte[m_chunk_size_bytes];
        m_available_memory_end = m_available_memory_it + m_chunk_size_bytes;
        m_allocated_chunks.emplace_back(m_available_memory_it);
    }

public:
    /** Without first_chunk the heap is untouched until the first request. */
    explicit PoolResource(std::size_t chunk_size_bytes, bool first_chunk = true)
        : m_chunk_size_bytes(NumElemAlignBytes(chunk_size_bytes) * ELEM_ALIGN_BYTES)
    {
        assert(m_chunk_size_bytes >= MAX_BLOCK_SIZE_BYTES);
        if (first_chunk) AllocateChunk();
    }
    PoolResource() : PoolResource(262144) {}
    PoolResource(const PoolResource&) = delete;
    PoolResource& operator=(const PoolResource&) = delete;

    ~PoolResource()
    {
        for (std::byte* chunk : m_allocated_chunks) {
            ::operator delete(static_cast<void*>(chunk), std::align_val_t{ELEM_ALIGN_BYTES});
        }
        for (const auto& [p, alignment] : m_heap_blocks) ::operator delete(p, std::align_val_t{alignment});
    }

    void* Allocate(std::size_t bytes, std::size_t alignment)
    {
        if (IsFreeListUsable(bytes, alignment)) {
            const std::size_t num_alignments = NumElemAlignBytes(bytes);
            if (m_free_lists[num_alignments] != nullptr) {
                ListNode* node = m_free_lists[num_alignments];
                m_free_lists[num_alignments] = node->m_next;
                return static_cast<void*>(node);
            }
            const std::size_t round_bytes = num_alignments * ELEM_ALIGN_BYTES;
            if (round_bytes > static_cast<std::size_t>(m_available_memory_end - m_available_memory_it)) {
                AllocateChunk();
            }
            return std::exchange(m_available_memory_it, m_available_memory_it + round_bytes);
        }
        if (m_heap_blocks.size() == m_heap_blocks.capacity()) m_heap_blocks.reserve(2 * m_heap_blocks.size() + 2);
        void* p = ::operator new(bytes, std::align_val_t{alignment});
        m_heap_blocks.emplace_back(p, alignment);
        return p;
    }

    void Deallocate(void* p, std::size_t bytes, std::size_t alignment) noexcept
    {
        if (IsFreeListUsable(bytes, alignment)) {
            const std::size_t num_alignments = NumElemAlignBytes(bytes);
            PlacementAddToList(p, m_free_lists[num_alignments]);
        } else {
            for (auto it = m_heap_blocks.rbegin(); it != m_heap_blocks.rend(); ++it) {
                if (it->first == p) {
                    *it = m_heap_blocks.back();
                    m_heap_blocks.pop_back();
                    break;
                }
            }
            ::operator delete(p, std::align_val_t{alignment});
        }
    }

    /** Gives every chunk back to the heap; the next request takes a new one. Only while no
     *  block is out, as when the one container using the resource has become empty. */
    void Release()
    {
        assert(m_heap_blocks.empty());
        for (std::byte* chunk : m_allocated_chunks) {
            ::operator delete(static_cast<void*>(chunk), std::align_val_t{ELEM_ALIGN_BYTES});
        }
        m_allocated_chunks.clear();
        m_free_lists.fill(nullptr);
        m_available_memory_it = nullptr;
        m_available_memory_end = nullptr;
    }

    std::size_t NumAllocatedChunks() const { return m_allocated_chunks.size(); }
    std::size_t ChunkSizeBytes() const { return m_chunk_size_bytes; }
};

/** An allocator over a PoolResource that it does not own. */
template <class T, std::size_t MAX_BLOCK_SIZE_BYTES, std::size_t ALIGN_BYTES = alignof(T)>
class PoolAllocator
{
    PoolResource<MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>* m_resource;

    template <typename U, std::size_t M, std::size_t A>
    friend class PoolAllocator;

public:
    using value_type = T;
    using ResourceType = PoolResource<MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>;

    PoolAllocator(ResourceType* resource) noexcept : m_resource(resource) {}
    PoolAllocator(const PoolAllocator& other) noexcept = default;
    PoolAllocator& operator=(const PoolAllocator& other) noexcept = default;

    template <class U>
    PoolAllocator(const PoolAllocator<U, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>& other) noexcept : m_resource(other.m_resource)
    {
    }

    template <typename U>
    struct rebind {
        using other = PoolAllocator<U, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>;
    };

    T* allocate(size_t n)
    {
        return static_cast<T*>(m_resource->Allocate(n * sizeof(T), alignof(T)));
    }

    void deallocate(T* p, size_t n) noexcept
    {
        m_resource->Deallocate(p, n * sizeof(T), alignof(T));
    }

    ResourceType* resource() const noexcept { return m_resource; }

    template <typename U>
    friend bool operator==(const PoolAllocator& a, const PoolAllocator<U, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>& b) noexcept
    {
        return a.m_resource == b.m_resource;
    }
};

#endif // VORLENT_SUPPORT_ALLOCATORS_POOL_H
