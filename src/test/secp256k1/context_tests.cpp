/*
 * Checks how contexts are created and destroyed, that the self-test stays quiet, and how misuse is
 * reported. A handler that returns records the number of calls and the last text in file-level
 * variables, so a test can carry on after a misuse and compare the message. The default handlers
 * end the process instead, so those cases run as death tests in a child process.
 */
#include "test_util.h"

#include <secp256k1/context.h>

namespace {

TEST(Secp256k1Context, CreateIgnoresUnusedFlagBits)
{
    // All three values have 1 in the low byte and differ only in bits 8 and 9.
    for (unsigned flags : {0x1u, 0x101u, 0x201u}) {
        secp256k1_context* ctx = secp256k1_context_create(flags);
        ASSERT_NE(ctx, nullptr);
        EXPECT_TRUE(secp256k1_context_is_proper(ctx));
        EXPECT_EQ(ctx->declassify, 0);
        secp256k1_context_destroy(ctx);
    }
    secp256k1_context_destroy(nullptr);
    EXPECT_FALSE(secp256k1_context_is_proper(secp256k1_context_static));
    // The context lives in this caller-owned buffer, which must have its size and alignment;
    // nothing is freed afterwards.
    alignas(secp256k1_context) unsigned char mem[sizeof(secp256k1_context)];
    secp256k1_context* pre = secp256k1_context_preallocated_create(mem, SECP256K1_CONTEXT_NONE);
    EXPECT_EQ((void*)pre, (void*)mem);
    EXPECT_TRUE(secp256k1_context_is_proper(pre));
}

TEST(Secp256k1Context, SelfTestIsSilentOnAWorkingHash)
{
    testing::internal::CaptureStderr();
    secp256k1_selftest();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

int g_calls = 0;
std::string g_text;
void CountingHandler(const char* text, void*)
{
    ++g_calls;
    g_text = text;
}

TEST(Secp256k1Context, MisuseGoesToTheIllegalHandler)
{
    // A copy of the static context with a handler that returns.
    secp256k1_context copy = *secp256k1_context_static;
    copy.illegal_callback.fn = CountingHandler;
    // Reset here because the count is global and would carry over between repeated runs.
    g_calls = 0;
    EXPECT_EQ(secp256k1_context_randomize(&copy, nullptr), 0);
    EXPECT_EQ(g_text, "secp256k1_context_is_proper(ctx)");
    // The copy is on the stack, so destroy must refuse it before freeing anything.
    secp256k1_context_destroy(&copy);
    EXPECT_EQ(g_text, "ctx == NULL || secp256k1_context_is_proper(ctx)");
    EXPECT_EQ(g_calls, 2);
}

TEST(Secp256k1ContextDeathTest, DefaultHandlersAbortWithTheirTexts)
{
    // This style starts the test binary afresh for each death test instead of continuing from a
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(secp256k1_context_create(0), "\\[qorvane\\] illegal argument: Invalid flags");
    EXPECT_DEATH(secp256k1_context_create(2), "\\[qorvane\\] illegal argument: Invalid flags");
    EXPECT_DEATH(secp256k1_context_create(0x401),
                 "\\[qorvane\\] illegal argument: Declassify flag requires running with memory checking");
    EXPECT_DEATH(secp256k1_context_randomize(const_cast<secp256k1_context*>(secp256k1_context_static), nullptr),
                 "\\[qorvane\\] illegal argument: secp256k1_context_is_proper\\(ctx\\)");
    EXPECT_DEATH(secp256k1_context_destroy(const_cast<secp256k1_context*>(secp256k1_context_static)),
                 "illegal argument: ctx == NULL \\|\\| secp256k1_context_is_proper\\(ctx\\)");
    EXPECT_DEATH(secp256k1_default_error_callback("x", nullptr), "\\[qorvane\\] internal consistency check failed: x");
}

} // namespace
