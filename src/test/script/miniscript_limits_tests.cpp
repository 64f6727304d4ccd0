// Miniscript at the edges of the script limits: sizes, opcode counts, stack sizes and key
// counts one either side of each bound, the stack bounds judged by the interpreter too, the
// deepest trees handled on a thread with a small stack, and random trees spent for real.
#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <key.h>
#include <script/interpreter.h>
#include <script/miniscript.h>
#include <script/sign.h>
#include <script/sign_miniscript.h>
#include <script/signingprovider.h>
#include <test/script/miniscript_key_ctx.h>
#include <test/script/sign_fixture.h>
#include <test/util/seeded_random.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using miniscript::MiniscriptContext;
using miniscript::operator""_mst;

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

/**
 * A valid tree of m n: wrappers over older(1) below `wide` and_v levels, each verifying a
 * multi_a of 999 fresh keys: the tapscript limit is reached with few nodes.
 */
std::string MlWide(size_t wide, size_t m)
{
    std::string text;
    for (size_t i = 0; i < wide; ++i) text += "and_v(v:multi_a(1" + MlKeys(static_cast<uint32_t>(999 * i), 999) + "),";
    return text + (m ? std::string(m, 'n') + ":" : "") + "older(1)" + std::string(wide, ')');
}

TEST(MiniscriptLimits, ScriptSizeBoundsInParserDecoderAndValid)
{
    struct Case {
        MiniscriptContext ctx;
        size_t wide;
    };
    for (const Case c : {Case{ML_P2WSH, 0}, Case{ML_TAP, 9}}) {
        const size_t limit = miniscript::MaxScriptLen(c.ctx);
        SCOPED_TRACE(limit);
        const MsTestKeyCtx ctx(c.ctx);
        const auto base = miniscript::FromString(MlWide(c.wide, 0), ctx);
        ASSERT_TRUE(base);
        const size_t fixed = base->ScriptSize();
        const auto text = [&](size_t extra) { return MlWide(c.wide, limit - fixed + extra); };
        const auto at_limit = miniscript::FromString(text(0), ctx);
        ASSERT_TRUE(at_limit);
        EXPECT_EQ(at_limit->ScriptSize(), limit);
        EXPECT_TRUE(at_limit->ValidTopLevel());
        const CScript script = at_limit->ToScript(ctx);
        ASSERT_EQ(script.size(), limit);
        const auto decoded = miniscript::FromScript(script, ctx);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->ToScript(ctx), script);

        EXPECT_FALSE(miniscript::FromString(text(1), ctx));
        CScript longer = script;
        longer << OP_0NOTEQUAL;
        EXPECT_FALSE(miniscript::FromScript(longer, ctx));

        // The last step's total is not compared: an outer v: makes a tree one byte too long,
        // which parses and is then not valid.
        // (Without and_v levels the text starts with wrapper letters, which v joins.)
        const auto outer_v = miniscript::FromString((c.wide ? "v:" : "v") + text(0), ctx);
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

/** How a generated or hand-made script is spent: who signs, what is known, which locks the transaction sets. */
struct MlSpend {
    std::vector<uint32_t> signers;
    SignatureData sigdata; //!< preimages go here
    uint32_t sequence{1};
    uint32_t lock_time{0};
};

MlSpend MlSigners(std::vector<uint32_t> signers)
{
    MlSpend spend;
    spend.signers = std::move(signers);
    return spend;
}

class MiniscriptLimitsVerify : public sign_test::SignTestBase
{
protected:
    /** The interpreter's verdict on the signer's non-malleable satisfaction of script, or none when it found none. */
    std::optional<ScriptError> Spend(const CScript& script, bool tap, MlSpend spend)
    {
        FlatSigningProvider provider;
        for (uint32_t i : spend.signers) provider.keys.emplace(MlKey(i).GetPubKey().GetID(), MlKey(i));
        TaprootBuilder builder;
        const std::vector<unsigned char> bytes(script.begin(), script.end());
        CScript spk;
        if (tap) {
            builder.Add(0, bytes, TAPROOT_LEAF_TAPSCRIPT);
            builder.Finalize(XOnlyPubKey(MlKey(1u << 20).GetPubKey()));
            spk = GetScriptForDestination(builder.GetOutput());
        } else {
            spk = GetScriptForDestination(WitnessV0ScriptHash(script));
        }
        sign_test::SpendingTx s({CTxOut(5000, spk)});
        s.tx.vin[0].nSequence = spend.sequence;
        s.tx.nLockTime = spend.lock_time;
        s.txdata = PrecomputedTransactionData();
        s.txdata.Init(s.tx, std::vector<CTxOut>(s.spent), /*force=*/true);
        const auto stack = tap ? SatisfyTapscriptLeaf(provider, s.Creator(0), script, ComputeTapleafHash(TAPROOT_LEAF_TAPSCRIPT, bytes), spend.sigdata)
                               : SatisfyWitnessV0Script(provider, s.Creator(0), script, spend.sigdata);
        if (!stack) return std::nullopt;
        s.tx.vin[0].scriptWitness.stack = *stack;
        s.tx.vin[0].scriptWitness.stack.push_back(bytes);
        if (tap) s.tx.vin[0].scriptWitness.stack.push_back(*builder.GetSpendData().scripts.at({bytes, TAPROOT_LEAF_TAPSCRIPT}).begin());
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
        EXPECT_EQ(Spend(ws, /*tap=*/false, MlSigners({0})), ops <= 201 ? SCRIPT_ERR_OK : SCRIPT_ERR_OP_COUNT) << ops;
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
        EXPECT_EQ(Spend(leaf, /*tap=*/true, MlSigners({0, 1})), peak <= 1000 ? SCRIPT_ERR_OK : SCRIPT_ERR_STACK_SIZE) << peak;
    }
}

// The walks keep their own work stacks: deep trees go through every operation, destruction
// included, on a 256 KiB thread stack. P2WSH chains fill its size limit; the tapscript ones
// are 32,768 levels deep, so that a walk recursing even with 16-byte frames would need twice
// the stack (the tapscript size limit itself is ScriptSizeBoundsInParserDecoderAndValid's).
TEST(MiniscriptNoRecursion, DeepestTreesOnASmallStack)
{
    struct Case {
        std::string text;
        MiniscriptContext ctx;
        uint32_t size;
    };
    constexpr size_t TAP_DEPTH{32768};
    // l: is or_i(0,X), 4 bytes a level.
    const std::vector<Case> cases{
        {MlChain(3600 - 37), ML_P2WSH, 3600},
        {MlChain(TAP_DEPTH), ML_TAP, 36 + TAP_DEPTH},
        {std::string((3600 - 36) / 4, 'l') + "n:pk(K1)", ML_P2WSH, 3600},
        {std::string(TAP_DEPTH, 'l') + ":pk(K1)", ML_TAP, 34 + 4 * TAP_DEPTH},
    };
    for (const auto& c : cases) {
        bool done = false;
        MlOnSmallStack([&] {
            MsTestKeyCtx ctx(c.ctx);
            ctx.signable = {0, 1};
            auto node = miniscript::FromString(c.text, ctx);
            if (!node || !node->ValidTopLevel() || node->ScriptSize() != c.size) return;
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

namespace {

using miniscript::Fragment;
using miniscript::NodeRef;

const std::vector<unsigned char> ML_PREIMAGE(32, 0x42);

/** Script bytes of the keys MlKey gives: what the signer decodes back. */
struct MlRealKeyCtx {
    using Key = uint32_t;
    MiniscriptContext ms_ctx;
    MiniscriptContext MsContext() const { return ms_ctx; }
    std::vector<unsigned char> ToPKBytes(uint32_t key) const
    {
        const CPubKey pub = MlKey(key).GetPubKey();
        if (miniscript::IsTapscript(ms_ctx)) return {pub.begin() + 1, pub.end()};
        return {pub.begin(), pub.end()};
    }
    std::vector<unsigned char> ToPKHBytes(uint32_t key) const
    {
        const uint160 h = Hash160(ToPKBytes(key));
        return {h.begin(), h.end()};
    }
};

/**
 * Random well-typed trees over every fragment, grown bottom up: each step makes one node
 * over nodes made before and keeps it when it has a type. Keys are fresh for every use, so
 * that sane trees are common (until they wrap around at 64); hashes are of ML_PREIMAGE, so that it can be known or not.
 */
class MlTreeGenerator
{
    test_util::SeededRandom& m_rng;
    const MiniscriptContext m_ctx;
    uint32_t m_next_key{0};

    uint64_t Pick(uint64_t n) { return m_rng.Next() % n; }
    const NodeRef<uint32_t>& Any() { return pool[Pick(pool.size())]; }
    std::vector<uint32_t> Keys(size_t n)
    {
        std::vector<uint32_t> keys;
        // The test key context resolves key hashes of keys below 64 only.
        for (size_t i = 0; i < n; ++i) keys.push_back(m_next_key++ % 64);
        return keys;
    }

public:
    std::vector<NodeRef<uint32_t>> pool;

    MlTreeGenerator(test_util::SeededRandom& rng, MiniscriptContext ctx) : m_rng(rng), m_ctx(ctx) {}

    void Step()
    {
        static constexpr uint32_t OLDER[] = {1, 5, 10, 0x400001};
        static constexpr uint32_t AFTER[] = {1, 300, 500000001};
        const auto frag = static_cast<Fragment>(Pick(27));
        NodeRef<uint32_t> node;
        switch (frag) {
        case Fragment::CONST_0:
        case Fragment::CONST_1: node = miniscript::MakeNodeRef<uint32_t>(m_ctx, frag); break;
        case Fragment::PK_K:
        case Fragment::PK_H: node = miniscript::MakeNodeRef<uint32_t>(m_ctx, frag, Keys(1)); break;
        case Fragment::OLDER: node = miniscript::MakeNodeRef<uint32_t>(m_ctx, frag, OLDER[Pick(4)]); break;
        case Fragment::AFTER: node = miniscript::MakeNodeRef<uint32_t>(m_ctx, frag, AFTER[Pick(3)]); break;
        case Fragment::SHA256:
        case Fragment::HASH256:
        case Fragment::RIPEMD160:
        case Fragment::HASH160: {
            std::vector<unsigned char> hash;
            if (frag == Fragment::SHA256) {
                hash.resize(CSHA256::OUTPUT_SIZE);
                CSHA256().Write(ML_PREIMAGE.data(), ML_PREIMAGE.size()).Finalize(hash.data());
            } else if (frag == Fragment::HASH256) {
                const uint256 h = Hash(ML_PREIMAGE);
                hash.assign(h.begin(), h.end());
            } else if (frag == Fragment::RIPEMD160) {
                hash.resize(CRIPEMD160::OUTPUT_SIZE);
                CRIPEMD160().Write(ML_PREIMAGE.data(), ML_PREIMAGE.size()).Finalize(hash.data());
            } else {
                const uint160 h = Hash160(ML_PREIMAGE);
                hash.assign(h.begin(), h.end());
            }
            node = miniscript::MakeNodeRef<uint32_t>(m_ctx, frag, std::move(hash));
            break;
        }
        case Fragment::MULTI:
        case Fragment::MULTI_A: {
            const Fragment multi = miniscript::IsTapscript(m_ctx) ? Fragment::MULTI_A : Fragment::MULTI;
            const size_t n = 1 + Pick(3);
            node = miniscript::MakeNodeRef<uint32_t>(m_ctx, multi, Keys(n), static_cast<uint32_t>(1 + Pick(n)));
            break;
        }
        case Fragment::THRESH: {
            if (pool.empty()) return;
            const size_t n = 1 + Pick(4);
            std::vector<NodeRef<uint32_t>> subs;
            for (size_t i = 0; i < n; ++i) subs.push_back(Any());
            node = miniscript::MakeNodeRef<uint32_t>(m_ctx, frag, std::move(subs), static_cast<uint32_t>(1 + Pick(n)));
            break;
        }
        default: {
            if (pool.empty()) return;
            const size_t n = frag == Fragment::ANDOR ? 3 : frag >= Fragment::AND_V ? 2 : 1;
            std::vector<NodeRef<uint32_t>> subs;
            for (size_t i = 0; i < n; ++i) subs.push_back(Any());
            node = miniscript::MakeNodeRef<uint32_t>(m_ctx, frag, std::move(subs));
            break;
        }
        }
        if (node->GetType() == ""_mst || node->ScriptSize() > 600) return;
        // The same child may appear twice: the tree has the keys of both.
        node->ComputeDuplicateKeys(MsTestKeyCtx(m_ctx));
        pool.push_back(std::move(node));
    }
};

} // namespace

// Generated trees print, parse back, build, decode back and satisfy without tripping a
// consistency check; the sane ones, satisfied by the real signer with random signers,
// preimages and locks, verify whenever a satisfaction is found.
TEST_F(MiniscriptLimitsVerify, GeneratedTreesRoundTripAndEveryFoundWitnessVerifies)
{
    test_util::SeededRandom rng;
    static constexpr uint32_t SEQUENCES[] = {1, 5, 10, 0x400001, 0xfffffffe};
    static constexpr uint32_t LOCK_TIMES[] = {0, 300, 500000001};
    for (const MiniscriptContext ctx : {ML_P2WSH, ML_TAP}) {
        SCOPED_TRACE(ctx == ML_TAP ? "tapscript" : "P2WSH");
        MlTreeGenerator gen(rng, ctx);
        for (int step = 0; step < 1500; ++step) gen.Step();
        const MsTestKeyCtx key_ctx(ctx);
        const MlRealKeyCtx real_ctx{ctx};
        size_t spends = 0, verified = 0;
        for (const auto& node : gen.pool) {
            const auto text = node->ToString(key_ctx);
            ASSERT_TRUE(text);
            const auto reparsed = miniscript::FromString(*text, key_ctx);
            ASSERT_TRUE(reparsed) << *text;
            EXPECT_TRUE(*reparsed == *node) << *text;
            const CScript script = node->ToScript(key_ctx);
            EXPECT_EQ(script.size(), node->ScriptSize()) << *text;
            if (!node->ValidTopLevel()) continue;
            const auto decoded = miniscript::FromScript(script, key_ctx);
            ASSERT_TRUE(decoded) << *text;
            // The same script, not always the same tree: n:and_v(X,Y) and and_v(X,n:Y) share one.
            EXPECT_EQ(decoded->ToScript(key_ctx), script) << *text;

            MsTestKeyCtx sign_ctx(ctx);
            for (uint32_t key = 0; key < 64; ++key) {
                if (rng.Next() % 2) sign_ctx.signable.insert(key);
            }
            sign_ctx.locks_hold = rng.Next() % 2;
            std::vector<std::vector<unsigned char>> stack;
            node->Satisfy(sign_ctx, stack, true);
            node->Satisfy(sign_ctx, stack, false);

            if (!node->Sane() || spends >= 60) continue;
            ++spends;
            MlSpend spend;
            node->TreeEval<int>([&](const miniscript::Node<uint32_t>& n, Span<int>) {
                for (uint32_t key : n.keys) {
                    if (rng.Next() % 3) spend.signers.push_back(key);
                }
                return 0;
            });
            if (rng.Next() % 2) {
                unsigned char sha[CSHA256::OUTPUT_SIZE], ripemd[CRIPEMD160::OUTPUT_SIZE];
                CSHA256().Write(ML_PREIMAGE.data(), ML_PREIMAGE.size()).Finalize(sha);
                CRIPEMD160().Write(ML_PREIMAGE.data(), ML_PREIMAGE.size()).Finalize(ripemd);
                const uint256 h256 = Hash(ML_PREIMAGE);
                const uint160 h160 = Hash160(ML_PREIMAGE);
                spend.sigdata.sha256_preimages[{sha, sha + sizeof(sha)}] = ML_PREIMAGE;
                spend.sigdata.ripemd160_preimages[{ripemd, ripemd + sizeof(ripemd)}] = ML_PREIMAGE;
                spend.sigdata.hash256_preimages[{h256.begin(), h256.end()}] = ML_PREIMAGE;
                spend.sigdata.hash160_preimages[{h160.begin(), h160.end()}] = ML_PREIMAGE;
            }
            spend.sequence = SEQUENCES[rng.Next() % 5];
            spend.lock_time = LOCK_TIMES[rng.Next() % 3];
            const auto err = Spend(node->ToScript(real_ctx), ctx == ML_TAP, std::move(spend));
            if (!err) continue;
            ++verified;
            EXPECT_EQ(*err, SCRIPT_ERR_OK) << *text;
        }
        // Both outcomes must have occurred for the run to have tested anything.
        EXPECT_GT(verified, 0u);
        EXPECT_LT(verified, spends);
    }
}
