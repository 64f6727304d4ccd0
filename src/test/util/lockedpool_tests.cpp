/*
 * Tests the locked memory layers from the bottom up: Arena cuts blocks out of one buffer,
 * LockedPool creates arenas from a page allocator, and the secure allocators draw on the single
 * pool of LockedPoolManager. The pool tests pass in an allocator double that records its calls in
 * a PageLog and takes its orders from it, such as failing to lock or to map. Later tests use the
 * real POSIX allocator and the process-wide pool, where hook, lock limit and usage are shared
 * state. They therefore restore what they change and measure usage against a starting value.
 */
#include <compat/sanitizers.h>
#include <support/allocators/secure.h>
#include <support/lockedpool.h>
#include <test/util/thrown_text.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

constexpr size_t ARENA = LockedPool::ARENA_SIZE;

// What the page allocator double saw; shared because the pool owns the double.
struct PageLog {
    size_t limit{0};
    // When false, pages are still handed out and only the success flag says they are not locked.
    bool lock_succeeds{true};
    int mappings_left{-1}; // -1: unlimited
    std::vector<std::pair<void*, size_t>> mapped;
    std::vector<std::pair<void*, size_t>> freed;
};

class TestPageAllocator : public LockedPageAllocator
{
public:
    explicit TestPageAllocator(PageLog& log) : m_log{log} {}
    void* AllocateLocked(size_t len, bool* lockingSuccess) override
    {
        // A used-up budget returns null before anything is logged, so mapped lists successful
        // calls only. The negative default never counts down.
        if (m_log.mappings_left == 0) return nullptr;
        if (m_log.mappings_left > 0) --m_log.mappings_left;
        // aligned_alloc wants a size that is a multiple of the alignment, so 4097 would become
        // 8192. The log keeps the length as asked, which is what the tests compare.
        void* p = std::aligned_alloc(4096, (len + 4095) / 4096 * 4096);
        m_log.mapped.emplace_back(p, len);
        *lockingSuccess = m_log.lock_succeeds;
        return p;
    }
    void FreeLocked(void* addr, size_t len) override
    {
        m_log.freed.emplace_back(addr, len);
        std::free(addr);
    }
    size_t GetLimit() override { return m_log.limit; }

private:
    // The pool's destructor still calls FreeLocked, so the log must outlive the pool. Each test
    // declares it first for that reason.
    PageLog& m_log;
};

std::unique_ptr<LockedPageAllocator> Double(PageLog& log) { return std::make_unique<TestPageAllocator>(log); }

bool SameStats(const Arena::Stats& a, const Arena::Stats& b)
{
    return a.used == b.used && a.free == b.free && a.total == b.total && a.chunks_used == b.chunks_used &&
           a.chunks_free == b.chunks_free;
}

} // namespace

TEST(Arena, BlocksComeFromTheTopAndMergeBackIntoOneChunk)
{
    alignas(16) static char buf[ARENA];
    Arena arena(buf, ARENA, 16);

    char* one = static_cast<char*>(arena.alloc(1));
    // One byte is rounded up to the 16-byte alignment and taken from the upper end of the free
    // chunk.
    EXPECT_EQ(one, buf + ARENA - 16);
    Arena::Stats s = arena.stats();
    EXPECT_EQ(s.used, 16u);
    EXPECT_EQ(s.free, ARENA - 16);
    EXPECT_EQ(s.total, ARENA);
    EXPECT_EQ(s.chunks_free, 1u);
    EXPECT_EQ(arena.alloc(0), nullptr);

    char* two = static_cast<char*>(arena.alloc(100));
    // 100 rounds up to 7 * 16 = 112, placed directly below the first block.
    EXPECT_EQ(two, one - 112);

    // The two orders merge differently. With x on top freed first, it stays alone until y joins it
    // to the free space below. With y first, y merges downwards and x then joins from above.
    for (const bool top_first : {true, false}) {
        Arena a(buf, ARENA, 16);
        void* x = a.alloc(32);
        void* y = a.alloc(48);
        ASSERT_EQ(static_cast<char*>(y) + 48, x);
        a.free(top_first ? x : y);
        a.free(top_first ? y : x);
        s = a.stats();
        EXPECT_EQ(s.chunks_free, 1u);
        EXPECT_EQ(s.chunks_used, 0u);
        EXPECT_EQ(s.free, ARENA);
        // The merged chunk serves a request of the whole arena again.
        EXPECT_EQ(a.alloc(ARENA), buf);
        EXPECT_EQ(a.alloc(1), nullptr);
    }
}

TEST(Arena, BestFitTakesTheSmallestChunkFreedFirst)
{
    // Exactly the sum of the five blocks below, 48 + 16 + 48 + 16 + 64, so the arena ends up full.
    alignas(16) char buf[192];
    Arena arena(buf, sizeof(buf), 16);
    // Top down: x1 48 | sep 16 | x2 48 | sep 16 | x3 64.
    char* x1 = static_cast<char*>(arena.alloc(48));
    // The separators stay allocated, which keeps the freed chunks from merging.
    ASSERT_NE(arena.alloc(16), nullptr);
    char* x2 = static_cast<char*>(arena.alloc(48));
    ASSERT_NE(arena.alloc(16), nullptr);
    char* x3 = static_cast<char*>(arena.alloc(64));
    ASSERT_EQ(x3, buf);
    EXPECT_EQ(arena.alloc(1), nullptr);

    // x2 is freed before x1 although it lies lower, so the tie between the two 48-byte chunks is
    // decided by time of release and not by address.
    arena.free(x2);
    arena.free(x1);
    arena.free(x3);
    EXPECT_EQ(arena.alloc(40), x2);       // whole first-freed 48-byte chunk
    // 20 rounds up to 32. The 48-byte chunk at x1 fits tighter than the 64 bytes at x3 and keeps
    // its lower 16 bytes free.
    EXPECT_EQ(arena.alloc(20), x1 + 16);  // last 32 bytes of the other one
    const Arena::Stats s = arena.stats();
    EXPECT_EQ(s.chunks_free, 2u);
    EXPECT_EQ(s.free, 16u + 64u);
}

TEST(Arena, InvalidFreesThrowAndChangeNothing)
{
    alignas(16) char buf[1024];
    Arena arena(buf, sizeof(buf), 16);
    char* block = static_cast<char*>(arena.alloc(64));
    arena.free(nullptr);
    const Arena::Stats before = arena.stats();

    // An aligned address inside a used block, the start of a free chunk, and a misaligned address.
    for (void* bad : {static_cast<void*>(block + 16), static_cast<void*>(buf), static_cast<void*>(block + 1)}) {
        EXPECT_EQ(ThrownText<std::runtime_error>([&] { arena.free(bad); }), "Arena: invalid or double free");
        EXPECT_TRUE(SameStats(arena.stats(), before));
    }
    arena.free(block);
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { arena.free(block); }), "Arena: invalid or double free");
    EXPECT_EQ(arena.stats().chunks_free, 1u);
}

TEST(LockedPool, SizeBoundsArenaGrowthAndStats)
{
    // Declared outside the pool's scope because the pages returned by its destructor are checked
    // afterwards.
    PageLog log;
    {
        LockedPool pool(Double(log));
        EXPECT_EQ(pool.alloc(0), nullptr);
        // Larger than any arena can be, so it is refused before pages are requested, as the empty
        // log shows.
        EXPECT_EQ(pool.alloc(ARENA + 1), nullptr);
        EXPECT_TRUE(log.mapped.empty());

        void* whole = pool.alloc(ARENA);
        ASSERT_NE(whole, nullptr);
        void* small = pool.alloc(1);  // first arena is full: a second one is made
        ASSERT_NE(small, nullptr);
        ASSERT_EQ(log.mapped.size(), 2u);
        LockedPool::Stats s = pool.stats();
        EXPECT_EQ(s.used, ARENA + 16);
        EXPECT_EQ(s.locked, 2 * ARENA);
        EXPECT_EQ(s.chunks_used, 2u);

        pool.free(nullptr);
        int outside = 0;
        // An address in no arena is rejected by the pool itself. The next one lies inside an
        // arena, so that arena's own check answers with its own message.
        EXPECT_EQ(ThrownText<std::runtime_error>([&] { pool.free(&outside); }), "LockedPool: invalid address not pointing to any arena");
        EXPECT_EQ(ThrownText<std::runtime_error>([&] { pool.free(static_cast<char*>(small) + 1); }), "Arena: invalid or double free");

        pool.free(whole);
        pool.free(small);
        s = pool.stats();
        EXPECT_EQ(s.used, 0u);
        EXPECT_EQ(s.free, 2 * ARENA);
        EXPECT_EQ(s.total, 2 * ARENA);
        EXPECT_EQ(s.chunks_free, 2u);
        EXPECT_EQ(s.locked, 2 * ARENA);  // arenas are never given back while the pool lives
        EXPECT_TRUE(log.freed.empty());
    }
    // Destroying the pool returns every arena's pages, oldest first.
    EXPECT_EQ(log.freed, log.mapped);
}

TEST(LockedPool, FirstArenaFitsTheLockLimit)
{
    struct Case {
        size_t limit;
        size_t first_arena;
    };
    // A limit of 0 does not shrink the first arena, a limit below ARENA sets its size, and a
    // larger one is capped at ARENA.
    for (const Case c : {Case{0, ARENA}, Case{4096, 4096}, Case{ARENA - 16, ARENA - 16}, Case{ARENA, ARENA},
                         Case{10 * ARENA, ARENA}}) {
        PageLog log;
        log.limit = c.limit;
        LockedPool pool(Double(log));
        ASSERT_NE(pool.alloc(16), nullptr) << c.limit;
        ASSERT_EQ(log.mapped.size(), 1u);
        EXPECT_EQ(log.mapped[0].second, c.first_arena) << c.limit;
        EXPECT_EQ(pool.stats().locked, c.first_arena) << c.limit;
    }

    // A first request above a small limit fails although the first arena was just
    // made; the next one gets a full-size arena.
    PageLog log;
    log.limit = 4096;
    LockedPool pool(Double(log));
    EXPECT_EQ(pool.alloc(8192), nullptr);
    ASSERT_EQ(log.mapped.size(), 1u);
    EXPECT_NE(pool.alloc(8192), nullptr);
    ASSERT_EQ(log.mapped.size(), 2u);
    EXPECT_EQ(log.mapped[1].second, ARENA);
}

namespace {
// Plain functions serve as callbacks here and cannot capture, so the counts live in globals that
// each test resets first.
int g_refusals{0};
// Returning false makes the pool give up pages that could not be locked.
bool RefuseUnlocked()
{
    ++g_refusals;
    return false;
}
int g_hook_calls{0};
void CountHook() { ++g_hook_calls; }
} // namespace

TEST(LockedPool, LockingFailure)
{
    // Keep the logging layer's one-time warning out of this test.
    const auto previous_hook = LockedPoolManager::SetLockingFailedHook(nullptr);
    {
        // Accepted: the pages are used unlocked and not counted as locked.
        PageLog log;
        log.lock_succeeds = false;
        LockedPool pool(Double(log), &LockedPoolManager::LockingFailed);
        void* p = pool.alloc(64);
        ASSERT_NE(p, nullptr);
        const LockedPool::Stats s = pool.stats();
        EXPECT_EQ(s.locked, 0u);
        EXPECT_EQ(s.used, 64u);
        pool.free(p);
    }
    {
        // Refused: the pages go straight back and the request fails.
        PageLog log;
        log.lock_succeeds = false;
        g_refusals = 0;
        LockedPool pool(Double(log), &RefuseUnlocked);
        EXPECT_EQ(pool.alloc(64), nullptr);
        EXPECT_EQ(g_refusals, 1);
        ASSERT_EQ(log.mapped.size(), 1u);
        EXPECT_EQ(log.freed, log.mapped);
        // No arena may remain for the returned pages, or a later request could be served from
        // them.
        EXPECT_EQ(pool.stats().total, 0u);
    }
    {
        // No callback: unlocked pages are used.
        PageLog log;
        log.lock_succeeds = false;
        LockedPool pool(Double(log));
        EXPECT_NE(pool.alloc(64), nullptr);
        EXPECT_EQ(pool.stats().locked, 0u);
    }
    {
        // The mapping itself fails.
        PageLog log;
        log.mappings_left = 1;
        LockedPool pool(Double(log));
        // Takes the only mapping and fills its arena, so the next request needs new pages and gets
        // null.
        EXPECT_NE(pool.alloc(ARENA), nullptr);
        EXPECT_EQ(pool.alloc(16), nullptr);
    }
    // The hook is shared by the whole process, so the earlier one goes back in for other tests.
    LockedPoolManager::SetLockingFailedHook(previous_hook);
}

TEST(LockedPool, LockingFailedAcceptsAndCallsTheHook)
{
    const auto previous = LockedPoolManager::SetLockingFailedHook(&CountHook);
    g_hook_calls = 0;
    PageLog log;
    log.lock_succeeds = false;
    {
        LockedPool pool(Double(log), &LockedPoolManager::LockingFailed);
        // A request of ARENA fills its arena, so the second one needs another mapping. That makes
        // two failed locks and two hook calls.
        EXPECT_NE(pool.alloc(ARENA), nullptr);
        EXPECT_NE(pool.alloc(ARENA), nullptr);
    }
    EXPECT_EQ(g_hook_calls, 2);
    // The setter returns the hook it replaces, so this line both restores the old one and checks
    // which was installed.
    EXPECT_EQ(LockedPoolManager::SetLockingFailedHook(previous), &CountHook);
}

namespace {
// The VmFlags of the mapping that starts at addr, from /proc/self/smaps.
std::optional<std::string> MappingFlags(const void* addr)
{
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool in_mapping = false;
    while (std::getline(smaps, line)) {
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        // A mapping's header line starts with hex digits up to a dash, as in "7f00-8f00 rw-p",
        // which attribute lines such as "Size:" do not. Each header sets in_mapping anew, so flags
        // of a neighbouring mapping are not picked up.
        if (dash != std::string::npos && space != std::string::npos && dash < space &&
            line.find_first_not_of("0123456789abcdef") == dash) {
            in_mapping = std::stoull(line.substr(0, dash), nullptr, 16) == reinterpret_cast<uintptr_t>(addr);
        } else if (in_mapping && line.rfind("VmFlags:", 0) == 0) {
            // The text after the colon starts with a space, and the added one closes the end, so
            // that each flag can be searched for as " dd " with a space on both sides.
            return line.substr(8) + " ";
        }
    }
    return std::nullopt;
}
} // namespace

TEST(PosixLockedPageAllocator, LockedPagesAreLeftOutOfCoreDumps)
{
    PosixLockedPageAllocator pages;
    bool locked = false;
    void* p = pages.AllocateLocked(100, &locked);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5a, 4096);  // the whole page is mapped
    const std::optional<std::string> flags = MappingFlags(p);
    ASSERT_TRUE(flags.has_value());
    EXPECT_NE(flags->find(" dd "), std::string::npos) << *flags;
#ifndef VK_ADDRESS_SANITIZER // AddressSanitizer turns mlock into a no-op that reports success
    // Locking may be refused by the process's limit, so the locked flag is expected only if the
    // allocator reported success.
    if (locked) {
        EXPECT_NE(flags->find(" lo "), std::string::npos) << *flags;
    }
#endif
    pages.FreeLocked(p, 100);
    // The address no longer starts a mapping, so the pages were unmapped and not just unlocked.
    EXPECT_FALSE(MappingFlags(p).has_value());
}

TEST(PosixLockedPageAllocator, LimitIsTheSoftLockLimit)
{
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = 65536;
    // A soft limit may not exceed the hard one, and setrlimit would fail if it did.
    if (saved.rlim_max != RLIM_INFINITY) lowered.rlim_cur = std::min<rlim_t>(65536, saved.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &lowered), 0);
    PosixLockedPageAllocator pages;
    EXPECT_EQ(pages.GetLimit(), lowered.rlim_cur);
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &saved), 0);
    // The same object now reports the restored value, so the limit is read on each call. An
    // infinite limit is reported as SIZE_MAX.
    EXPECT_EQ(pages.GetLimit(), saved.rlim_cur == RLIM_INFINITY ? SIZE_MAX : saved.rlim_cur);
}

TEST(SecureAllocator, BlocksAreWipedOnRelease)
{
    using SecureBytes = std::vector<unsigned char, secure_allocator<unsigned char>>;
    LockedPool& pool = LockedPoolManager::Instance();
    EXPECT_EQ(&pool, &LockedPoolManager::Instance());
    // Other code in the process may hold blocks of this pool, so usage is compared with this value
    // and not with zero.
    const size_t used_before = pool.stats().used;

    const unsigned char* data;
    {
        SecureBytes secret(100, 0xa5);
        data = secret.data();
        EXPECT_EQ(pool.stats().used, used_before + 112);
    }
    // The block went back to the pool, whose pages stay mapped: it must read as zero.
    EXPECT_TRUE(std::all_of(data, data + 100, [](unsigned char c) { return c == 0; }));
    EXPECT_EQ(pool.stats().used, used_before);

    const char* chars;
    {
        SecureString pass;
        // 100 characters do not fit in the string object itself, so they are stored in a pool
        // block that can be inspected later.
        pass.reserve(100);
        pass.assign(100, 'x');
        chars = pass.data();
    }
    EXPECT_TRUE(std::all_of(chars, chars + 100, [](char c) { return c == 0; }));

    struct Key {
        uint64_t words[4];
        // Points outside the object, so the count can still be read once the key is destroyed and
        // its memory wiped.
        int* destroyed;
        ~Key() { ++*destroyed; }
    };
    int destroyed = 0;
    const uint64_t* words;
    {
        secure_unique_ptr<Key> key = make_secure_unique<Key>(Key{{1, 2, 3, 4}, &destroyed});
        destroyed = 0;  // the temporary above counted once
        words = key->words;
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(std::all_of(words, words + 4, [](uint64_t w) { return w == 0; }));
    EXPECT_EQ(pool.stats().used, used_before);

    // The pool answers a request above ARENA with null, which the allocator has to turn into
    // bad_alloc as containers expect.
    EXPECT_THROW(SecureBytes(ARENA + 1), std::bad_alloc);
    EXPECT_THROW(SecureString(ARENA + 1, 'x'), std::bad_alloc);
    // The count times 8 bytes does not fit in size_t. Without a check, the wrapped product would
    // be requested in its place.
    EXPECT_THROW(secure_allocator<uint64_t>().allocate(SIZE_MAX / 4), std::bad_alloc);
    // Allocators for different types compare equal, so a block from one may be released through
    // another.
    EXPECT_TRUE(secure_allocator<char>() == secure_allocator<int>());
}

namespace {
[[noreturn]] void HoldSecretUntilExit()
{
    // Its destructor is registered here, before the first use of the pool. Exit handlers run in
    // reverse order, so the secret is released after anything the pool registers.
    static std::optional<std::vector<unsigned char, secure_allocator<unsigned char>>> held;
    held.emplace(32, 0x77);
    // 32 is already a multiple of 16, so exactly 32 bytes in use shows that the secret lies in the
    // pool. A crash during the release would replace status 3.
    std::exit(LockedPoolManager::Instance().stats().used == 32 ? 3 : 4);
}
} // namespace

TEST(LockedPoolManagerDeathTest, PoolOutlivesSecretsReleasedAtExit)
{
    // A fresh process, so the container is made before the pool: it is destroyed
    // after anything the pool might register for exit.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // This style runs the test binary again for the child, so its pool has not been used by
    // earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(HoldSecretUntilExit(), testing::ExitedWithCode(3), "");
    GTEST_FLAG_SET(death_test_style, style);
}
