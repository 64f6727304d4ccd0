#include <script/miniscript.h>
#include <test/script/miniscript_key_ctx.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

using miniscript::MiniscriptContext;
using miniscript::NodeRef;
using miniscript::Type;
using miniscript::operator""_mst;

namespace {

constexpr auto MS_P2WSH = MiniscriptContext::P2WSH;
constexpr auto MS_TAP = MiniscriptContext::TAPSCRIPT;

const std::string H32(64, 'a');
const std::string H20(40, 'b');

std::string TypeLetters(Type t)
{
    static const char* letters = "BVKWzonduefsmxghijk";
    std::string out;
    for (int bit = 0; bit < 19; ++bit) {
        if (t.Flags() & (1u << bit)) out += letters[bit];
    }
    return out;
}

NodeRef<uint32_t> ParseMs(const std::string& text, MiniscriptContext ctx)
{
    return miniscript::FromString(text, MsTestKeyCtx(ctx));
}

std::string CtxName(MiniscriptContext ctx) { return ctx == MS_TAP ? "tapscript" : "p2wsh"; }

struct ResourceCase {
    std::string text;
    MiniscriptContext ctx;
    std::string type;
    size_t script_len;
    std::optional<uint32_t> sat_ops;
    std::optional<uint32_t> sat_stack;
    std::optional<uint32_t> sat_exec_stack;
    std::optional<uint32_t> sat_witness;
};

} // namespace

TEST(MiniscriptTypes, FragmentsHaveTheirTypesAndResources)
{
    const std::vector<ResourceCase> cases{
        {"pk(K1)", MS_P2WSH, "Bonduesmk", 35, 1, 1, 2, 73},
        {"pk(K1)", MS_TAP, "Bonduesmk", 34, 1, 1, 2, 66},
        {"pkh(K1)", MS_P2WSH, "Bnduesmk", 25, 4, 2, 4, 107},
        {"v:pk(K1)", MS_P2WSH, "Vonfsmxk", 35, 1, 1, 2, 73},
        {"multi(2,K1,K2,K3)", MS_P2WSH, "Bndue smk", 105, 4, 3, 8, 147},
        {"multi_a(2,K1,K2,K3)", MS_TAP, "Bduesmk", 104, 4, 3, 4, 133},
        {"sha256(" + H32 + ")", MS_P2WSH, "Bondumk", 39, 4, 1, 3, 33},
        {"hash160(" + H20 + ")", MS_TAP, "Bondumk", 27, 4, 1, 3, 33},
        {"older(1)", MS_P2WSH, "Bzfmxhk", 2, 1, 0, 1, 0},
        {"older(4194305)", MS_P2WSH, "Bzfmxgk", 5, 1, 0, 1, 0},
        {"after(499999999)", MS_TAP, "Bzfmxjk", 6, 1, 0, 1, 0},
        {"after(500000000)", MS_TAP, "Bzfmxik", 6, 1, 0, 1, 0},
        {"c:older(1)", MS_P2WSH, "", 3, {}, {}, {}, 0},
        {"dv:older(1)", MS_P2WSH, "Bondemxhk", 6, 5, 1, 2, 2},
        {"dv:older(1)", MS_TAP, "Bonduemxhk", 6, 5, 1, 2, 2},
        {"thresh(1,a:pk(K1))", MS_P2WSH, "", 39, 4, 2, 3, 73},
        {"or_i(pk(K1),pk(K2))", MS_P2WSH, "Bdusmxk", 73, 5, 2, 2, 75},
        {"and_v(v:older(1),older(4194305))", MS_P2WSH, "Bzfmxgh", 8, 3, 0, 1, 0},
        {"or_i(older(1),older(4194305))", MS_P2WSH, "Bofxghk", 10, 5, 1, 1, 2},
        {"and_v(v:older(1),after(500000000))", MS_P2WSH, "Bzfmxhik", 9, 3, 0, 1, 0},
        {"thresh(1,dv:older(1),sdv:older(4194305))", MS_TAP, "Bdughk", 19, 13, 2, 3, 3},
        {"or_b(0,a:0)", MS_P2WSH, "Bduesmxk", 5, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " in " + CtxName(c.ctx));
        auto node = ParseMs(c.text, c.ctx);
        ASSERT_TRUE(node);
        std::string want = c.type;
        want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
        EXPECT_EQ(TypeLetters(node->GetType()), want);
        EXPECT_EQ(node->ScriptSize(), c.script_len);
        if (want.empty()) continue;
        EXPECT_EQ(node->SatOpsCount(), c.sat_ops);
        EXPECT_EQ(node->SatStackSize(), c.sat_stack);
        EXPECT_EQ(node->SatExecStackSize(), c.sat_exec_stack);
        EXPECT_EQ(node->SatWitnessSize(), c.sat_witness);
    }
}
