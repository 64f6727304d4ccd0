#include <support/allocators/pool.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>

namespace {
using PoolTestResource = PoolResource<64, 8>;
using PoolTestMap = std::unordered_map<uint64_t, uint64_t, std::hash<uint64_t>, std::equal_to<uint64_t>,
                                       PoolAllocator<std::pair<const uint64_t, uint64_t>, 64, 8>>;

void FillPoolTestMap(PoolTestMap& map, uint64_t n)
{
    // Growing rehashes several times: each bucket array above the block limit comes from the
    // heap and the one it replaces goes back there while the resource lives.
    for (uint64_t i = 0; i < n; ++i) map.emplace(i, i * 3);
    ASSERT_GT(map.bucket_count() * sizeof(void*), size_t{64});
}
} // namespace

// Blocks above the pool's limit: released ones go back at once, the rest with the resource, so
// a map whose elements own nothing may be dropped with its resource instead of being emptied.
// A block freed twice or never shows under the address sanitizer.
TEST(PoolResourceTest, HeapBlocksGoBackOnceEitherWay)
{
    struct Case {
        const char* name;
        bool destroy_map;
    };
    for (const Case& c : {Case{"map destroyed first", true}, Case{"map dropped with its resource", false}}) {
        SCOPED_TRACE(c.name);
        auto resource = std::make_unique<PoolTestResource>(4096);
        alignas(PoolTestMap) std::byte storage[sizeof(PoolTestMap)];
        auto* map = ::new (storage) PoolTestMap{0, std::hash<uint64_t>{}, std::equal_to<uint64_t>{}, resource.get()};
        FillPoolTestMap(*map, 5000);
        EXPECT_EQ(map->at(4999), uint64_t{4999 * 3});
        if (c.destroy_map) map->~PoolTestMap();
        resource.reset();
    }
}

// A block that is neither the newest nor the oldest outstanding one is released on its own;
// the others still go back with the resource.
TEST(PoolResourceTest, HeapBlockReleasedOutOfOrder)
{
    PoolTestResource resource{4096};
    void* a = resource.Allocate(1000, 8);
    void* b = resource.Allocate(2000, 16);
    void* c = resource.Allocate(100, 64); // alignment above the pool's: heap too
    resource.Deallocate(b, 2000, 16);
    void* d = resource.Allocate(3000, 8);
    resource.Deallocate(a, 1000, 8);
    // The two still outstanding are live memory until the resource goes.
    std::memset(c, 0xab, 100);
    std::memset(d, 0xcd, 3000);
    EXPECT_EQ(static_cast<unsigned char*>(c)[99], 0xab);
}
