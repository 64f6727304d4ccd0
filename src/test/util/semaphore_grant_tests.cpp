#include <sync.h>

#include <gtest/gtest.h>

#include <utility>

namespace {

/** Counts left in the semaphore, found by taking all of them and giving them back. */
int FreeCounts(CCountingSemaphore& sem)
{
    int n = 0;
    while (sem.try_wait()) ++n;
    for (int i = 0; i < n; ++i) sem.post();
    return n;
}

TEST(SemaphoreGrantTest, HoldsAtMostOneCountAndGivesItBack)
{
    CCountingSemaphore sem{2};
    {
        CSemaphoreGrant a{sem};
        EXPECT_TRUE(a);
        EXPECT_EQ(FreeCounts(sem), 1);
        a.Acquire(); // already held: takes nothing more
        EXPECT_EQ(FreeCounts(sem), 1);
        CSemaphoreGrant b{sem, /*try_grab=*/true};
        EXPECT_TRUE(b);
        CSemaphoreGrant c{sem, /*try_grab=*/true};
        EXPECT_FALSE(c);
        EXPECT_FALSE(c.TryAcquire());
        b.Release();
        b.Release();
        EXPECT_EQ(FreeCounts(sem), 1);
        EXPECT_TRUE(c.TryAcquire());
    }
    // Destroyed grants return their counts.
    EXPECT_EQ(FreeCounts(sem), 2);
}

TEST(SemaphoreGrantTest, MovesTransferTheCount)
{
    CCountingSemaphore sem{3};
    struct Case {
        bool target_holds;
        bool source_holds;
        int free_after; //!< counts free after the move, with both grants alive: the target gave its own back
    };
    for (const Case& c : {Case{false, true, 2}, Case{true, true, 2}, Case{true, false, 3}, Case{false, false, 3}}) {
        {
            CSemaphoreGrant target, source;
            if (c.target_holds) target = CSemaphoreGrant{sem};
            if (c.source_holds) source = CSemaphoreGrant{sem};
            target = std::move(source);
            EXPECT_FALSE(source);
            EXPECT_EQ(bool(target), c.source_holds);
            EXPECT_EQ(FreeCounts(sem), c.free_after);
            CSemaphoreGrant constructed{std::move(target)};
            EXPECT_FALSE(target);
            EXPECT_EQ(bool(constructed), c.source_holds);
        }
        EXPECT_EQ(FreeCounts(sem), 3);
    }
    CSemaphoreGrant none;
    EXPECT_FALSE(none);
    none.Release(); // refers to no semaphore: nothing happens
}

} // namespace
