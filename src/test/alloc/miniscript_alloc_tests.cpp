// The widest threshold a tapscript leaf can hold must satisfy in bounded memory: candidate
// stacks held whole per table entry would need gigabytes.
#include <script/miniscript.h>
#include <test/alloc/alloc_counter.h>
#include <test/script/miniscript_key_ctx.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

TEST(MiniscriptAllocTest, WidestTapscriptThreshSatisfiesInBoundedMemory)
{
    // thresh(1, pk, s:pk, ...): 34 bytes for the first child, 36 for every further one with
    // its OP_ADD, 2 for OP_1 OP_EQUAL; 9152 children are the most that fit. The satisfaction
    // table holds an entry per count of satisfied children whatever k is; k = 1 keeps the
    // type tables, which stop at entry k, small.
    const size_t n = 9152, k = 1;
    std::string text = "thresh(" + std::to_string(k) + ",pk(K0)";
    for (size_t i = 1; i < n; ++i) text += ",s:pk(K" + std::to_string(i) + ")";
    text += ")";
    MsTestKeyCtx ctx(miniscript::MiniscriptContext::TAPSCRIPT);
    for (uint32_t i = 0; i < n; ++i) ctx.signable.insert(i);
    const auto node = miniscript::FromString(text, ctx);
    ASSERT_TRUE(node);
    ASSERT_TRUE(node->Valid());
    ASSERT_EQ(node->ScriptSize(), 36 + 36 * (n - 1));
    ASSERT_GT(node->ScriptSize() + 36, miniscript::MaxScriptLen(miniscript::MiniscriptContext::TAPSCRIPT));

    std::vector<std::vector<unsigned char>> stack;
    miniscript::Availability avail{miniscript::Availability::NO};
    const auto stats = test_alloc::Measure([&] { avail = node->Satisfy(ctx, stack, true); });
    ASSERT_EQ(avail, miniscript::Availability::YES);
    ASSERT_EQ(stack.size(), n);
    size_t sigs = 0;
    for (const auto& elem : stack) sigs += elem.size() == 64;
    EXPECT_EQ(sigs, k);
    EXPECT_LT(stats.peak_live, size_t{64} << 20);
}
