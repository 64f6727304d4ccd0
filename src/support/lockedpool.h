#ifndef VORLENT_SUPPORT_LOCKEDPOOL_H
#define VORLENT_SUPPORT_LOCKEDPOOL_H

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

/**
 * Source of page ranges that are kept out of swap where the system allows.
 * Implementations are used only under the owning pool's mutex.
 */
class LockedPageAllocator
{
public:
    virtual ~LockedPageAllocator() = default;
    /** Map at least len bytes (whole pages) and try to lock them. Null when the
     *  mapping failed; *lockingSuccess tells whether the lock succeeded. */
    virtual void* AllocateLocked(size_t len, bool* lockingSuccess) = 0;
    /** Wipe, unlock and unmap a range from AllocateLocked with the same len. */
    virtual void FreeLocked(void* addr, size_t len) = 0;
    /** How many bytes the process may lock (the largest size_t if unlimited). */
    virtual size_t GetLimit() = 0;
};

/** Pages from anonymous private mappings, locked with mlock. */
class PosixLockedPageAllocator : public LockedPageAllocator
{
public:
    PosixLockedPageAllocator();
    void* AllocateLocked(size_t len, bool* lockingSuccess) override;
    void FreeLocked(void* addr, size_t len) override;
    size_t GetLimit() override;

private:
    size_t page_size;
};

/**
 * Best-fit allocator of chunks inside one range it does not own. Not thread-safe:
 * the pool uses it only under its own mutex. A free chunk shrinks from its end, so
 * successive blocks are handed out from the top of the range downwards.
 */
class Arena
{
public:
    Arena(void* base, size_t size, size_t alignment);
    virtual ~Arena();

    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    struct Stats {
        size_t used;
        size_t free;
        size_t total;
        size_t chunks_used;
        size_t chunks_free;
    };

    /** A block of size rounded up to the alignment; null for 0 or when no chunk fits. */
    void* alloc(size_t size);
    /** Return a block; null does nothing. Throws std::runtime_error on an address
     *  that is not the start of a used chunk, leaving the arena unchanged. */
    void free(void* ptr);
    Stats stats() const;
    bool addressInArena(void* ptr) const { return ptr >= base && ptr < end; }

private:
    using SizeToChunkSortedMap = std::multimap<size_t, char*>;
    using ChunkToSizeMap = std::unordered_map<char*, SizeToChunkSortedMap::const_iterator>;

    SizeToChunkSortedMap size_to_free_chunk;
    ChunkToSizeMap chunks_free;
    ChunkToSizeMap chunks_free_end;
    std::unordered_map<char*, size_t> chunks_used;
    char* base;
    char* end;
    size_t alignment;
};

/**
 * A growing list of arenas, each over its own range of locked pages. Thread-safe;
 * one mutex covers every operation, including the system calls of a new arena.
 */
class LockedPool
{
public:
    static constexpr size_t ARENA_SIZE = 256 * 1024;
    static constexpr size_t ARENA_ALIGN = 16;

    /** Called when pages could not be locked: true keeps them unlocked, false
     *  gives them back and fails the allocation. */
    using LockingFailed_Callback = bool (*)();

    struct Stats {
        size_t used;
        size_t free;
        size_t total;
        size_t locked;
        size_t chunks_used;
        size_t chunks_free;
    };

    explicit LockedPool(std::unique_ptr<LockedPageAllocator> allocator, LockingFailed_Callback lf_cb = nullptr);
    ~LockedPool();

    LockedPool(const LockedPool&) = delete;
    LockedPool& operator=(const LockedPool&) = delete;

    /** Null for 0, for more than ARENA_SIZE, or when no new arena can be made. */
    void* alloc(size_t size);
    /** Null does nothing; any address outside every arena throws std::runtime_error. */
    void free(void* ptr);
    Stats stats() const;

private:
    class LockedPageArena : public Arena
    {
    public:
        LockedPageArena(LockedPageAllocator* alloc, void* base, size_t size, size_t align);
        ~LockedPageArena() override;

    private:
        void* base;
        size_t size;
        LockedPageAllocator* allocator;
    };

    bool new_arena(size_t size, size_t align);

    std::unique_ptr<LockedPageAllocator> allocator;
    std::list<LockedPageArena> arenas;
    LockingFailed_Callback lf_cb;
    size_t cumulative_bytes_locked{0};
    // A standard mutex: this layer sits below the tracked and annotated locks of sync.h.
    mutable std::mutex mutex;
};

/**
 * The process-wide pool of secrets. Made on first use and never destroyed, so a
 * secure container released while the process exits still frees into a live pool.
 */
class LockedPoolManager : public LockedPool
{
public:
    static LockedPoolManager& Instance();

    /** Accepts unlocked pages: secrets are better kept in swappable memory than not
     *  at all. Calls the hook set by SetLockingFailedHook, if any. */
    static bool LockingFailed();

    /** The logging layer installs its warning here at start-up; this layer cannot
     *  log. Returns the hook it replaces. */
    static void (*SetLockingFailedHook(void (*hook)()))();

private:
    explicit LockedPoolManager(std::unique_ptr<LockedPageAllocator> allocator);
    static void CreateInstance();
    static LockedPoolManager* _instance;
};

#endif // VORLENT_SUPPORT_LOCKEDPOOL_H
