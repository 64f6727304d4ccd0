/*
 * Runs kernel::SanityChecks three times on one context: it passes, fails with one error text while
 * a scoped fake holds the random source's counter still, and passes again afterwards.
 */
#include <kernel/checks.h>

#include <kernel/context.h>
#include <test/util/fake_random_sources.h>
#include <util/result.h>

#include <gtest/gtest.h>

TEST(SanityChecksTest, RandomSourceDecides)
{
    const kernel::Context context;
    EXPECT_TRUE(kernel::SanityChecks(context));
    {
        // A counter that stands still fails the random source's self-test.
        test_util::ScopedFakeSources fake(false, false);
        test_util::g_fake.tsc_moves = false;
        const util::Result<void> result = kernel::SanityChecks(context);
        ASSERT_FALSE(result);
        EXPECT_EQ(util::ResultErrorString(result).original, "OS cryptographic RNG sanity check failure. Aborting.");
        EXPECT_EQ(util::ResultErrorString(result).translated, "OS cryptographic RNG sanity check failure. Aborting.");
    }
    // The fake ended with the block above, so the real source decides again.
    EXPECT_TRUE(kernel::SanityChecks(context));
}
