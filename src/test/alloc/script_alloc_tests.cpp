// Scripts of up to 28 bytes live inside the object: building, copying and moving them
// must not touch the heap.
#include <script/script.h>
#include <test/alloc/alloc_counter.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

/** Heap allocations made by f. */
template <typename F>
size_t Allocations(F&& f)
{
    return test_alloc::Measure(f).count;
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
