#include <cuckoocache.h>
#include <random.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

std::vector<uint256> CuckooRandomEntries(FastRandomContext& rng, size_t n)
{
    std::vector<uint256> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(rng.Random256());
    return out;
}

/** Slots holding a live entry of the current generation. */
uint32_t CuckooLiveCurrent(const CuckooCache& cache)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < cache.SlotCount(); ++i) n += cache.IsCurrentEpoch(i) && !cache.IsCollectable(i);
    return n;
}

/** The slot holding the entry, or SlotCount() when none does. */
uint32_t CuckooSlotOf(const CuckooCache& cache, const uint256& entry)
{
    for (uint32_t i = 0; i < cache.SlotCount(); ++i) {
        if (cache.SlotEntry(i) == entry) return i;
    }
    return cache.SlotCount();
}

} // namespace

TEST(CuckooCacheSetupTest, SizesTheTable)
{
    struct Row {
        uint32_t requested;
        uint32_t slots;
        size_t flag_bytes;
        uint8_t depth;
        uint32_t epoch;
    };
    const Row rows[] = {
        {0, 2, 1, 1, 1},
        {1, 2, 1, 1, 1},
        {100, 100, 13, 6, 45},
        {1 << 20, 1 << 20, 1 << 17, 20, 471'859},
    };
    for (const Row& r : rows) {
        CuckooCache cache;
        EXPECT_EQ(cache.Setup(r.requested), r.slots) << r.requested;
        EXPECT_EQ(cache.SlotCount(), r.slots);
        EXPECT_EQ(cache.CollectableFlagBytes(), r.flag_bytes) << r.requested;
        EXPECT_EQ(cache.MaxDisplacements(), r.depth) << r.requested;
        EXPECT_EQ(cache.EpochSize(), r.epoch) << r.requested;
        EXPECT_EQ(cache.Countdown(), r.epoch);
        // Fresh: every slot empty and of no generation.
        for (uint32_t i = 0; i < cache.SlotCount(); ++i) {
            ASSERT_TRUE(cache.IsCollectable(i));
            ASSERT_FALSE(cache.IsCurrentEpoch(i));
            ASSERT_EQ(cache.SlotEntry(i), uint256{});
        }
    }
    CuckooCache bytes;
    EXPECT_EQ(bytes.SetupBytes(33'554'432), 1u << 20);
    EXPECT_EQ(bytes.MaxDisplacements(), 20);
    EXPECT_EQ(bytes.EpochSize(), 471'859u);
}

TEST(CuckooCacheSetupTest, SizingRuleHoldsForHugeTables)
{
    // The generation size must not wrap in 32 bits (45 x 100,000,000 does): a wrapped
    // product gave 2,050,327, closing generations far too early.
    EXPECT_EQ(CuckooCache::EpochSizeFor(95'443'717), 42'949'672u);
    EXPECT_EQ(CuckooCache::EpochSizeFor(100'000'000), 45'000'000u);
    EXPECT_EQ(CuckooCache::EpochSizeFor(4'294'967'295), 1'932'735'282u);
    EXPECT_EQ(CuckooCache::EpochSizeFor(2), 1u);
    // Depth is floor(log2) in integers, also just below a power of two past 2^24.
    EXPECT_EQ(CuckooCache::MaxDisplacementsFor(16'777'215), 23);
    EXPECT_EQ(CuckooCache::MaxDisplacementsFor(16'777'216), 24);
    EXPECT_EQ(CuckooCache::MaxDisplacementsFor(4'294'967'295), 31);
}

TEST(CuckooCacheTest, NoFalsePositivesAndNoLossWithinOneGeneration)
{
    FastRandomContext rng{true};
    CuckooCache cache;
    cache.Setup(1 << 16);
    const std::vector<uint256> inserted = CuckooRandomEntries(rng, cache.EpochSize());
    for (const uint256& e : inserted) cache.Insert(e);
    size_t missing = 0;
    for (const uint256& e : inserted) missing += !cache.Contains(e, false);
    EXPECT_EQ(missing, 0u);
    size_t false_positives = 0;
    for (int i = 0; i < 100'000; ++i) false_positives += cache.Contains(rng.Random256(), false);
    EXPECT_EQ(false_positives, 0u);
}

TEST(CuckooCacheTest, LastTwoGenerationsSurviveFiveGenerations)
{
    FastRandomContext rng{true};
    CuckooCache cache;
    cache.Setup(1 << 14);
    const std::vector<uint256> entries = CuckooRandomEntries(rng, size_t{5} * cache.EpochSize());
    // Insert positions at which a generation closed: a countdown at 0 restarting at the
    // full epoch size.
    std::vector<size_t> closes;
    for (size_t i = 0; i < entries.size(); ++i) {
        const bool due = cache.Countdown() == 0;
        cache.Insert(entries[i]);
        if (due && cache.Countdown() == cache.EpochSize()) closes.push_back(i);
    }
    ASSERT_GE(closes.size(), 3u);
    // Entries of the older and of the current generation: everything from the
    // second-to-last close on. Displacement may drop a rare one, never thousands.
    const size_t from = closes[closes.size() - 2];
    size_t misses = 0;
    for (size_t i = from; i < entries.size(); ++i) misses += !cache.Contains(entries[i], false);
    EXPECT_LT(misses * 100'000, entries.size() - from) << misses << " of " << entries.size() - from;
    // Entries from before the previous close are collectable by now, and most of them
    // have been overwritten.
    size_t old_found = 0;
    for (size_t i = 0; i < closes[0]; ++i) old_found += cache.Contains(entries[i], false);
    EXPECT_LT(old_found, closes[0] / 2);
}

TEST(CuckooCacheTest, ClosingAGenerationFreesExactlyTheOlderOne)
{
    FastRandomContext rng{true};
    CuckooCache cache;
    cache.Setup(2000);
    // First generation, closed by the first insert of the second; then fill the second
    // until the next insert's check will close it.
    size_t inserted = 0;
    while (!(cache.Countdown() == 0 && CuckooLiveCurrent(cache) >= cache.EpochSize()) || inserted <= cache.EpochSize()) {
        cache.Insert(rng.Random256());
        ++inserted;
    }
    std::vector<bool> was_live(cache.SlotCount()), was_current(cache.SlotCount());
    size_t older = 0;
    for (uint32_t i = 0; i < cache.SlotCount(); ++i) {
        was_live[i] = !cache.IsCollectable(i);
        was_current[i] = cache.IsCurrentEpoch(i);
        older += was_live[i] && !was_current[i];
    }
    ASSERT_GT(older, 0u); // two generations are live before the close

    const uint256 next = rng.Random256();
    cache.Insert(next);
    EXPECT_EQ(cache.Countdown(), cache.EpochSize());
    const uint32_t landed = CuckooSlotOf(cache, next);
    ASSERT_LT(landed, cache.SlotCount());
    EXPECT_FALSE(cache.IsCollectable(landed));
    EXPECT_TRUE(cache.IsCurrentEpoch(landed));
    for (uint32_t i = 0; i < cache.SlotCount(); ++i) {
        if (i == landed) continue;
        ASSERT_FALSE(cache.IsCurrentEpoch(i)) << i;
        // The closed generation stays live as the older one; the one before is freed.
        ASSERT_EQ(cache.IsCollectable(i), !(was_live[i] && was_current[i])) << i;
    }
}

TEST(CuckooCacheTest, CountdownWithoutAClose)
{
    struct Row {
        size_t erased;
        uint32_t countdown;
    };
    // Setup(1000): epoch 450, a sixteenth 28.
    const Row rows[] = {{100, 100}, {10, 28}, {449, 449}};
    for (const Row& r : rows) {
        FastRandomContext rng{true};
        CuckooCache cache;
        cache.Setup(1000);
        const std::vector<uint256> entries = CuckooRandomEntries(rng, cache.EpochSize());
        for (const uint256& e : entries) cache.Insert(e);
        ASSERT_EQ(cache.Countdown(), 0u);
        ASSERT_EQ(CuckooLiveCurrent(cache), cache.EpochSize());
        for (size_t i = 0; i < r.erased; ++i) ASSERT_TRUE(cache.Contains(entries[i], true));

        std::vector<bool> collectable(cache.SlotCount()), current(cache.SlotCount());
        for (uint32_t i = 0; i < cache.SlotCount(); ++i) {
            collectable[i] = cache.IsCollectable(i);
            current[i] = cache.IsCurrentEpoch(i);
        }
        const uint256 next = rng.Random256();
        cache.Insert(next);
        EXPECT_EQ(cache.Countdown(), r.countdown) << r.erased;
        // No flag moved but those of the slot that took the new entry.
        const uint32_t landed = CuckooSlotOf(cache, next);
        ASSERT_LT(landed, cache.SlotCount());
        for (uint32_t i = 0; i < cache.SlotCount(); ++i) {
            if (i == landed) continue;
            ASSERT_EQ(cache.IsCollectable(i), collectable[i]) << i;
            ASSERT_EQ(cache.IsCurrentEpoch(i), current[i]) << i;
        }
    }
}

TEST(CuckooCacheTest, ReinsertionRefreshesTheOneCopy)
{
    FastRandomContext rng{true};
    CuckooCache cache;
    cache.Setup(1024);
    const uint256 e = rng.Random256();
    cache.Insert(e);
    const uint32_t slot = CuckooSlotOf(cache, e);
    ASSERT_LT(slot, cache.SlotCount());
    ASSERT_TRUE(cache.Contains(e, true));
    EXPECT_TRUE(cache.IsCollectable(slot));
    cache.Insert(e);
    EXPECT_FALSE(cache.IsCollectable(slot));
    EXPECT_TRUE(cache.IsCurrentEpoch(slot));
    size_t copies = 0;
    for (uint32_t i = 0; i < cache.SlotCount(); ++i) copies += cache.SlotEntry(i) == e;
    EXPECT_EQ(copies, 1u);
}

TEST(CuckooCacheTest, ErasedEntryStaysUntilItsSlotIsReused)
{
    FastRandomContext rng{true};
    CuckooCache cache;
    cache.Setup(256);
    const uint256 e = rng.Random256();
    cache.Insert(e);
    const uint32_t slot = CuckooSlotOf(cache, e);
    ASSERT_TRUE(cache.Contains(e, true));
    EXPECT_TRUE(cache.Contains(e, false));
    EXPECT_TRUE(cache.Contains(e, true));
    size_t inserts = 0;
    while (cache.SlotEntry(slot) == e) {
        ASSERT_TRUE(cache.Contains(e, false)) << inserts;
        cache.Insert(rng.Random256());
        ASSERT_LT(++inserts, 100'000u);
    }
    EXPECT_FALSE(cache.Contains(e, false));
}

TEST(CuckooCacheTest, ConcurrentLookupsWithOneInserter)
{
    FastRandomContext rng{true};
    CuckooCache cache;
    cache.Setup(1 << 16);
    const std::vector<uint256> kept = CuckooRandomEntries(rng, 1000);
    const std::vector<uint256> erased = CuckooRandomEntries(rng, 1000);
    const std::vector<uint256> later = CuckooRandomEntries(rng, 10'000);
    for (const uint256& e : kept) cache.Insert(e);
    for (const uint256& e : erased) cache.Insert(e);

    // Owners share their lock for lookups and take it exclusively to insert.
    std::shared_mutex lock;
    std::atomic<size_t> kept_misses{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (size_t i = 0; i < kept.size(); ++i) {
                    std::shared_lock<std::shared_mutex> shared{lock};
                    kept_misses += !cache.Contains(kept[i], false);
                    cache.Contains(erased[(i + t) % erased.size()], true);
                }
            }
        });
    }
    std::thread inserter([&] {
        for (const uint256& e : later) {
            std::unique_lock<std::shared_mutex> exclusive{lock};
            cache.Insert(e);
        }
    });
    inserter.join();
    for (auto& t : readers) t.join();
    // Well below one generation: nothing ages, nothing of the kept set is lost.
    EXPECT_EQ(kept_misses.load(), 0u);
    for (const uint256& e : later) EXPECT_TRUE(cache.Contains(e, false));
}
