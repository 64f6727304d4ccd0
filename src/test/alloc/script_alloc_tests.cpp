// Counts heap allocations made while building scripts. The test binary links with --wrap
// for malloc, calloc and realloc, which prevector allocates through (operator new is already
// replaced in this binary by one that calls malloc); counting happens only while the flag of
// the current thread is set, so every other test allocates as usual.
#include <script/script.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {
thread_local bool g_counting = false;
thread_local size_t g_allocations = 0;
} // namespace

extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t n, size_t size);
void* __real_realloc(void* p, size_t n);

void* __wrap_malloc(size_t n)
{
    if (g_counting) ++g_allocations;
    return __real_malloc(n);
}
void* __wrap_calloc(size_t n, size_t size)
{
    if (g_counting) ++g_allocations;
    return __real_calloc(n, size);
}
void* __wrap_realloc(void* p, size_t n)
{
    if (g_counting) ++g_allocations;
    return __real_realloc(p, n);
}
}

namespace {

/** Heap allocations made by f. */
template <typename F>
size_t Allocations(F&& f)
{
    g_allocations = 0;
    g_counting = true;
    f();
    g_counting = false;
    return g_allocations;
}

TEST(ScriptAllocTest, CounterSeesHeapAllocations)
{
    EXPECT_EQ(Allocations([] { std::vector<unsigned char> v(100, 1); EXPECT_EQ(v[99], 1); }), 1u);
    EXPECT_EQ(Allocations([] { void* p = std::malloc(40); EXPECT_NE(p, nullptr); std::free(p); }), 1u);
}

TEST(ScriptAllocTest, ScriptsUpTo28BytesStayInline)
{
    for (size_t n = 0; n <= 29; ++n) {
        const size_t expected = n <= 28 ? 0 : 1;
        std::vector<unsigned char> bytes(n);
        for (size_t i = 0; i < n; ++i) bytes[i] = (unsigned char)(i + 0x61);

        EXPECT_EQ(Allocations([&] {
            CScript s;
            // One-byte opcodes, one at a time: the 29th spills to the heap.
            for (size_t i = 0; i < n; ++i) s << OP_NOP;
            EXPECT_EQ(s.size(), n);
        }), expected) << "opcodes, size " << n;

        EXPECT_EQ(Allocations([&] {
            const CScript s(bytes.begin(), bytes.end());
            EXPECT_EQ(s.size(), n);
            const CScript copy = s;
            EXPECT_TRUE(copy == s);
        }), 2 * expected) << "from bytes and copy, size " << n;

        EXPECT_EQ(Allocations([&] {
            CScript s(bytes.begin(), bytes.end());
            CScript moved = std::move(s);
            EXPECT_EQ(moved.size(), n);
            CScript assigned;
            assigned = std::move(moved);
            EXPECT_EQ(assigned.size(), n);
        }), expected) << "moves, size " << n;

        if (n >= 1) {
            // One data push: the length byte plus n - 1 bytes of data.
            const std::vector<unsigned char> data(n - 1, 0x5a);
            EXPECT_EQ(Allocations([&] {
                CScript s;
                s << data;
                EXPECT_EQ(s.size(), n);
            }), expected) << "data push, size " << n;
        }
    }
}

} // namespace
