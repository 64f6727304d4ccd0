// Miniscript at the edges of the script limits: sizes, opcode counts, stack sizes and key
// counts one either side of each bound, the stack bounds judged by the interpreter too, and
// the deepest trees handled on a thread with a small stack.
#include <key.h>
#include <script/interpreter.h>
#include <script/miniscript.h>
#include <script/sign.h>
#include <script/sign_miniscript.h>
#include <script/signingprovider.h>
#include <test/script/miniscript_key_ctx.h>
#include <test/script/sign_fixture.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

using miniscript::MiniscriptContext;

namespace {

constexpr auto ML_P2WSH = MiniscriptContext::P2WSH;
constexpr auto ML_TAP = MiniscriptContext::TAPSCRIPT;

/** and_v(v:pk(K0),n...n:older(1)) with m n: wrappers: 37 + m bytes in P2WSH, 36 + m in tapscript. */
std::string MlChain(size_t m) { return "and_v(v:pk(K0)," + std::string(m, 'n') + ":older(1))"; }

std::string MlKeys(uint32_t first, uint32_t count)
{
    std::string out;
    for (uint32_t i = first; i < first + count; ++i) out += ",K" + std::to_string(i);
    return out;
}

/** A real key for each index, none of them repeated. */
CKey MlKey(uint32_t i)
{
    std::vector<unsigned char> secret(32, 0);
    secret[0] = 1;
    secret[28] = static_cast<unsigned char>(i >> 24);
    secret[29] = static_cast<unsigned char>(i >> 16);
    secret[30] = static_cast<unsigned char>(i >> 8);
    secret[31] = static_cast<unsigned char>(i);
    CKey key;
    key.Set(secret.begin(), secret.end(), true);
    return key;
}

/** Runs f on a thread of its own with a 256 KiB stack. */
void MlOnSmallStack(const std::function<void()>& f)
{
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
}

} // namespace

TEST(MiniscriptLimits, ScriptSizeBoundsInParserDecoderAndValid)
{
    struct Case {
        MiniscriptContext ctx;
        size_t fixed; //!< bytes besides the n: wrappers
    };
    for (const Case c : {Case{ML_P2WSH, 37}, Case{ML_TAP, 36}}) {
        const size_t limit = miniscript::MaxScriptLen(c.ctx);
        SCOPED_TRACE(limit);
        const MsTestKeyCtx ctx(c.ctx);
        const auto at_limit = miniscript::FromString(MlChain(limit - c.fixed), ctx);
        ASSERT_TRUE(at_limit);
        EXPECT_EQ(at_limit->ScriptSize(), limit);
        EXPECT_TRUE(at_limit->ValidTopLevel());
        const CScript script = at_limit->ToScript(ctx);
        ASSERT_EQ(script.size(), limit);
        const auto decoded = miniscript::FromScript(script, ctx);
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(*decoded == *at_limit);

        EXPECT_FALSE(miniscript::FromString(MlChain(limit - c.fixed + 1), ctx));
        CScript longer = script;
        longer << OP_0NOTEQUAL;
        EXPECT_FALSE(miniscript::FromScript(longer, ctx));

        // The last step's total is not compared: an outer v: makes a tree one byte too long,
        // which parses and is then not valid.
        const auto outer_v = miniscript::FromString("v:" + MlChain(limit - c.fixed), ctx);
        ASSERT_TRUE(outer_v);
        EXPECT_EQ(outer_v->ScriptSize(), limit + 1);
        EXPECT_FALSE(outer_v->Valid());
    }
}

TEST(MiniscriptLimits, KeyCountsOfMultiAndMultiA)
{
    struct Case {
        std::string fragment;
        MiniscriptContext ctx;
        uint32_t most;
    };
    for (const auto& c : {Case{"multi", ML_P2WSH, 20}, Case{"multi_a", ML_TAP, 999}}) {
        const MsTestKeyCtx ctx(c.ctx);
        const auto most = miniscript::FromString(c.fragment + "(1" + MlKeys(0, c.most) + ")", ctx);
        ASSERT_TRUE(most) << c.fragment;
        EXPECT_TRUE(miniscript::FromScript(most->ToScript(ctx), ctx)) << c.fragment;
        EXPECT_FALSE(miniscript::FromString(c.fragment + "(1" + MlKeys(0, c.most + 1) + ")", ctx)) << c.fragment;
    }
    // The decoder refuses one key more as well.
    CScript multi21 = CScript() << 1;
    for (uint32_t i = 0; i < 21; ++i) multi21 << MsTestKeyCtx(ML_P2WSH).ToPKBytes(i);
    multi21 << 21 << OP_CHECKMULTISIG;
    EXPECT_FALSE(miniscript::FromScript(multi21, MsTestKeyCtx(ML_P2WSH)));
    const MsTestKeyCtx tap(ML_TAP);
    CScript multi_a1000 = CScript() << tap.ToPKBytes(0) << OP_CHECKSIG;
    for (uint32_t i = 1; i < 1000; ++i) multi_a1000 << tap.ToPKBytes(i) << OP_CHECKSIGADD;
    multi_a1000 << 1 << OP_NUMEQUAL;
    EXPECT_FALSE(miniscript::FromScript(multi_a1000, tap));
}

TEST(MiniscriptLimits, P2WSHElementCountBound)
{
    // Four 20-of-20 multis take 84 elements; the last one takes k + 1 more.
    for (const auto& [k, elems] : {std::pair{15u, 100u}, std::pair{16u, 101u}}) {
        std::string text;
        for (uint32_t i = 0; i < 4; ++i) text += "and_v(v:multi(20" + MlKeys(20 * i, 20) + "),";
        text += "multi(" + std::to_string(k) + MlKeys(80, k) + ")" + std::string(4, ')');
        const auto node = miniscript::FromString(text, MsTestKeyCtx(ML_P2WSH));
        ASSERT_TRUE(node);
        EXPECT_EQ(node->SatStackSize(), elems);
        EXPECT_EQ(node->Sane(), elems <= 100) << elems;
    }
}

class MiniscriptLimitsVerify : public sign_test::SignTestBase
{
protected:
    /** The interpreter's verdict on script satisfied with the keys of the given indexes. */
    ScriptError SpendP2WSH(const CScript& ws, const std::vector<uint32_t>& signers)
    {
        FlatSigningProvider provider;
        for (uint32_t i : signers) provider.keys.emplace(MlKey(i).GetPubKey().GetID(), MlKey(i));
        const CScript spk = GetScriptForDestination(WitnessV0ScriptHash(ws));
        sign_test::SpendingTx s({CTxOut(5000, spk)});
        s.tx.vin[0].nSequence = 1;
        s.txdata = PrecomputedTransactionData();
        s.txdata.Init(s.tx, std::vector<CTxOut>(s.spent), /*force=*/true);
        SignatureData sigdata;
        const auto stack = SatisfyWitnessV0Script(provider, s.Creator(0), ws, sigdata);
        EXPECT_TRUE(stack);
        if (!stack) return SCRIPT_ERR_UNKNOWN_ERROR;
        s.tx.vin[0].scriptWitness.stack = *stack;
        s.tx.vin[0].scriptWitness.stack.emplace_back(ws.begin(), ws.end());
        ScriptError err;
        s.VerifyNow(0, &err);
        return err;
    }

    ScriptError SpendLeaf(const CScript& leaf, const std::vector<uint32_t>& signers)
    {
        FlatSigningProvider provider;
        for (uint32_t i : signers) provider.keys.emplace(MlKey(i).GetPubKey().GetID(), MlKey(i));
        TaprootBuilder builder;
        builder.Add(0, Span<const unsigned char>{leaf.data(), leaf.size()}, TAPROOT_LEAF_TAPSCRIPT);
        builder.Finalize(XOnlyPubKey(MlKey(1u << 20).GetPubKey()));
        const CScript spk = GetScriptForDestination(builder.GetOutput());
        sign_test::SpendingTx s({CTxOut(5000, spk)});
        SignatureData sigdata;
        const std::vector<unsigned char> leaf_bytes(leaf.begin(), leaf.end());
        const uint256 leaf_hash = ComputeTapleafHash(TAPROOT_LEAF_TAPSCRIPT, leaf_bytes);
        const auto stack = SatisfyTapscriptLeaf(provider, s.Creator(0), leaf, leaf_hash, sigdata);
        EXPECT_TRUE(stack);
        if (!stack) return SCRIPT_ERR_UNKNOWN_ERROR;
        const auto spend = builder.GetSpendData();
        const auto control = spend.scripts.at({leaf_bytes, TAPROOT_LEAF_TAPSCRIPT});
        s.tx.vin[0].scriptWitness.stack = *stack;
        s.tx.vin[0].scriptWitness.stack.push_back(leaf_bytes);
        s.tx.vin[0].scriptWitness.stack.push_back(*control.begin());
        ScriptError err;
        s.VerifyNow(0, &err);
        return err;
    }
};

TEST_F(MiniscriptLimitsVerify, P2WSHOpCountBound)
{
    // v:pk and older count one opcode each, every n: one more.
    for (const auto& [wrappers, ops] : {std::pair{199u, 201u}, std::pair{200u, 202u}}) {
        const auto model = miniscript::FromString(MlChain(wrappers), MsTestKeyCtx(ML_P2WSH));
        ASSERT_TRUE(model);
        EXPECT_EQ(model->SatOpsCount(), ops);
        EXPECT_EQ(model->Sane(), ops <= 201) << ops;

        CScript ws = CScript() << ToByteVector(MlKey(0).GetPubKey()) << OP_CHECKSIGVERIFY << 1 << OP_CHECKSEQUENCEVERIFY;
        for (uint32_t i = 0; i < wrappers; ++i) ws << OP_0NOTEQUAL;
        EXPECT_EQ(SpendP2WSH(ws, {0}), ops <= 201 ? SCRIPT_ERR_OK : SCRIPT_ERR_OP_COUNT) << ops;
    }
}

TEST_F(MiniscriptLimitsVerify, TapscriptStackBound)
{
    // and_v(v:pk(X),multi_a(1,...)): the multi_a elements plus X's signature are on the stack
    // when X's key is pushed.
    for (const auto& [keys, peak] : {std::pair{998u, 1000u}, std::pair{999u, 1001u}}) {
        const std::string text = "and_v(v:pk(K0),multi_a(1" + MlKeys(1, keys) + "))";
        const auto model = miniscript::FromString(text, MsTestKeyCtx(ML_TAP));
        ASSERT_TRUE(model);
        EXPECT_EQ(model->SatExecStackSize(), peak);
        EXPECT_EQ(model->Sane(), peak <= 1000) << peak;

        CScript leaf = CScript() << ToByteVector(XOnlyPubKey(MlKey(0).GetPubKey())) << OP_CHECKSIGVERIFY;
        leaf << ToByteVector(XOnlyPubKey(MlKey(1).GetPubKey())) << OP_CHECKSIG;
        for (uint32_t i = 2; i <= keys; ++i) leaf << ToByteVector(XOnlyPubKey(MlKey(i).GetPubKey())) << OP_CHECKSIGADD;
        leaf << 1 << OP_NUMEQUAL;
        EXPECT_EQ(SpendLeaf(leaf, {0, 1}), peak <= 1000 ? SCRIPT_ERR_OK : SCRIPT_ERR_STACK_SIZE) << peak;
    }
}

// The walks keep their own work stacks: the deepest trees the size limits allow go through
// every operation, destruction included, on a 256 KiB thread stack.
TEST(MiniscriptNoRecursion, DeepestTreesOnASmallStack)
{
    struct Case {
        std::string text;
        MiniscriptContext ctx;
    };
    // l: is or_i(0,X), 4 bytes a level; the tapscript n: chain is over 300,000 levels deep.
    const std::vector<Case> cases{
        {MlChain(3600 - 37), ML_P2WSH},
        {MlChain(329482 - 36), ML_TAP},
        {std::string((3600 - 35) / 4, 'l') + ":pk(K1)", ML_P2WSH},
        {std::string((329482 - 34) / 4, 'l') + ":pk(K1)", ML_TAP},
    };
    for (const auto& c : cases) {
        bool done = false;
        MlOnSmallStack([&] {
            MsTestKeyCtx ctx(c.ctx);
            ctx.signable = {0, 1};
            auto node = miniscript::FromString(c.text, ctx);
            if (!node || !node->ValidTopLevel()) return;
            const CScript script = node->ToScript(ctx);
            auto decoded = miniscript::FromScript(script, ctx);
            if (!decoded || !(*decoded == *node)) return;
            // Every text here is already in its canonical form.
            if (node->ToString(ctx) != c.text) return;
            std::vector<std::vector<unsigned char>> stack;
            if (node->Satisfy(ctx, stack, true) != miniscript::Availability::YES) return;
            node.reset();
            decoded.reset();
            done = true;
        });
        EXPECT_TRUE(done) << c.text.substr(0, 40) << "... in " << (c.ctx == ML_TAP ? "tapscript" : "P2WSH");
    }
}
