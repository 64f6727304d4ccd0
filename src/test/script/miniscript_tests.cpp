/*
 * Checks the miniscript library on its own, with a test key context in place of real wallets and
 * no script interpreter. Text is parsed into a node tree, and the tests compare that tree's type,
 * resource figures, script and canonical text with fixed tables, then decode the script back into
 * an equal tree. Malformed text and foreign scripts must give no node. Satisfaction is tested by
 * handing the context a set of signable keys, preimages and a lock switch and comparing the
 * resulting stacks byte for byte. The last test runs the threshold table on random input against a
 * direct version of its rule.
 */
#include <script/miniscript.h>
#include <test/script/miniscript_key_ctx.h>
#include <test/util/seeded_random.h>
#include <tinyformat.h>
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

// Hex text for 32 and 20 byte hashes. The digits are arbitrary, since these strings only have to
// parse and to reappear in scripts; the shorter one also serves as a wrong length for hash256.
const std::string MS_H32(64, 'a');
const std::string MS_H20(40, 'b');

// Spells a type as one letter per set flag. A letter's position in the string is its bit number,
// so the string has to follow the flag order of Type, and the expected types in the table are
// written in that order too. A type with none of these flags gives an empty string.
std::string TypeLetters(Type t)
{
    static const char* letters = "BVKWzonduefsmxghijk";
    std::string out;
    for (int bit = 0; bit < 19; ++bit) {
        if (t.Flags() & (1u << bit)) out += letters[bit];
    }
    return out;
}

// Gives a null node when the text is refused. A node may still come back for text whose types do
// not fit, so callers that care must look at the type as well.
NodeRef<uint32_t> ParseMs(const std::string& text, MiniscriptContext ctx)
{
    return miniscript::FromString(text, MsTestKeyCtx(ctx));
}

std::string CtxName(MiniscriptContext ctx) { return ctx == MS_TAP ? "tapscript" : "p2wsh"; }

// Expected figures for one expression in one context. An empty type marks an expression that
// parses but is ill-typed; only its type, script length and static opcode count are then compared.
struct ResourceCase {
    std::string text;
    MiniscriptContext ctx;
    std::string type;
    size_t script_len;
    // Counts the opcodes present in the script, pushes excluded. sat_ops can be higher, because
    // OP_CHECKMULTISIG also counts its keys: multi(2,K1,K2,K3) has 1 static and 4 when satisfied.
    uint32_t static_ops;
    std::optional<uint32_t> sat_ops;
    // Elements consumed from the witness, while sat_exec_stack is the peak during execution.
    // pk_k(K1) has 0 here and pk(K1) has 1, because it is the OP_CHECKSIG added by c: that takes
    // the signature.
    std::optional<uint32_t> sat_stack;
    std::optional<uint32_t> sat_exec_stack;
    // Largest witness size in bytes, counting the length byte of each element; dsat_witness is the
    // same for a dissatisfaction.
    std::optional<uint32_t> sat_witness;
    std::optional<uint32_t> dsat_witness;
};

} // namespace

// Every fragment and wrapper in both contexts; the figures are worked out by hand from the
// typing, length, opcode, stack and witness rules (a key push is 34 bytes in P2WSH and 33 in
// tapscript, a signature element 73 and 66).
TEST(MiniscriptTypes, FragmentsHaveTheirTypesAndResources)
{
    const std::string sha = "sha256(" + MS_H32 + ")", h256 = "hash256(" + MS_H32 + ")";
    const std::string rmd = "ripemd160(" + MS_H20 + ")", h160 = "hash160(" + MS_H20 + ")";
    // Means that no satisfaction or dissatisfaction exists, which is not the same as 0: the
    // fragment 1 is satisfied by an empty witness of 0 bytes and cannot be dissatisfied.
    const std::optional<uint32_t> none;
    // Two rows traced in P2WSH. pkh(K1) needs a signature and a key, 73 + 34 = 107 bytes, and is
    // dissatisfied by an empty element and the key, 1 + 34 = 35. andor over three pk() has three
    // 35 byte parts plus OP_NOTIF, OP_ELSE and OP_ENDIF, 108 bytes; its dearer satisfaction is K1
    // with K2, 146 bytes, against 1 + 73 for K3 alone.
    const std::vector<ResourceCase> cases{
        {"0", MS_P2WSH, "Bzduesmxk", 1, 0, none, none, none, none, 0},
        {"0", MS_TAP, "Bzduesmxk", 1, 0, none, none, none, none, 0},
        {"1", MS_P2WSH, "Bzufmxk", 1, 0, 0, 0, 1, 0, none},
        {"1", MS_TAP, "Bzufmxk", 1, 0, 0, 0, 1, 0, none},
        {"pk_k(K1)", MS_P2WSH, "Konduesmxk", 34, 0, 0, 0, 1, 73, 1},
        {"pk_k(K1)", MS_TAP, "Konduesmxk", 33, 0, 0, 0, 1, 66, 1},
        {"pk_h(K1)", MS_P2WSH, "Knduesmxk", 24, 3, 3, 1, 3, 107, 35},
        {"pk_h(K1)", MS_TAP, "Knduesmxk", 24, 3, 3, 1, 3, 99, 34},
        {"pk(K1)", MS_P2WSH, "Bonduesmk", 35, 1, 1, 1, 2, 73, 1},
        {"pk(K1)", MS_TAP, "Bonduesmk", 34, 1, 1, 1, 2, 66, 1},
        {"pkh(K1)", MS_P2WSH, "Bnduesmk", 25, 4, 4, 2, 4, 107, 35},
        {"pkh(K1)", MS_TAP, "Bnduesmk", 25, 4, 4, 2, 4, 99, 34},
        {"multi(2,K1,K2,K3)", MS_P2WSH, "Bnduesmk", 105, 1, 4, 3, 8, 147, 3},
        {"multi_a(2,K1,K2,K3)", MS_TAP, "Bduesmk", 104, 4, 4, 3, 4, 133, 3},
        {sha, MS_P2WSH, "Bondumk", 39, 4, 4, 1, 3, 33, none},
        {sha, MS_TAP, "Bondumk", 39, 4, 4, 1, 3, 33, none},
        {h256, MS_P2WSH, "Bondumk", 39, 4, 4, 1, 3, 33, none},
        {h256, MS_TAP, "Bondumk", 39, 4, 4, 1, 3, 33, none},
        {rmd, MS_P2WSH, "Bondumk", 27, 4, 4, 1, 3, 33, none},
        {rmd, MS_TAP, "Bondumk", 27, 4, 4, 1, 3, 33, none},
        {h160, MS_P2WSH, "Bondumk", 27, 4, 4, 1, 3, 33, none},
        {h160, MS_TAP, "Bondumk", 27, 4, 4, 1, 3, 33, none},
        {"older(1)", MS_P2WSH, "Bzfmxhk", 2, 1, 1, 0, 1, 0, none},
        {"older(1)", MS_TAP, "Bzfmxhk", 2, 1, 1, 0, 1, 0, none},
        {"older(4194305)", MS_P2WSH, "Bzfmxgk", 5, 1, 1, 0, 1, 0, none},
        {"after(499999999)", MS_P2WSH, "Bzfmxjk", 6, 1, 1, 0, 1, 0, none},
        {"after(499999999)", MS_TAP, "Bzfmxjk", 6, 1, 1, 0, 1, 0, none},
        {"after(500000000)", MS_TAP, "Bzfmxik", 6, 1, 1, 0, 1, 0, none},
        {"a:pk(K1)", MS_P2WSH, "Wduesmxk", 37, 3, 3, 1, 2, 73, 1},
        {"a:pk(K1)", MS_TAP, "Wduesmxk", 36, 3, 3, 1, 2, 66, 1},
        {"s:pk(K1)", MS_P2WSH, "Wduesmk", 36, 2, 2, 1, 2, 73, 1},
        {"s:pk(K1)", MS_TAP, "Wduesmk", 35, 2, 2, 1, 2, 66, 1},
        {"c:older(1)", MS_P2WSH, "", 3, 2, none, none, none, none, none},
        {"dv:older(1)", MS_P2WSH, "Bondemxhk", 6, 5, 5, 1, 2, 2, 1},
        {"dv:older(1)", MS_TAP, "Bonduemxhk", 6, 5, 5, 1, 2, 2, 1},
        // d: gives u only in tapscript, which or_d needs of its first child.
        {"or_d(dv:older(1),pk(K1))", MS_P2WSH, "", 44, 9, none, none, none, none, none},
        {"or_d(dv:older(1),pk(K1))", MS_TAP, "Bduemxhk", 43, 9, 9, 2, 3, 67, 2},
        {"v:pk(K1)", MS_P2WSH, "Vonfsmxk", 35, 1, 1, 1, 2, 73, none},
        {"v:pk(K1)", MS_TAP, "Vonfsmxk", 34, 1, 1, 1, 2, 66, none},
        {"v:older(1)", MS_TAP, "Vzfmxhk", 3, 2, 2, 0, 1, 0, none},
        {"j:pk(K1)", MS_P2WSH, "Bondusmxk", 39, 5, 5, 1, 2, 73, 1},
        {"j:pk(K1)", MS_TAP, "Bondusmxk", 38, 5, 5, 1, 2, 66, 1},
        {"n:pk(K1)", MS_P2WSH, "Bonduesmxk", 36, 2, 2, 1, 2, 73, 1},
        {"n:pk(K1)", MS_TAP, "Bonduesmxk", 35, 2, 2, 1, 2, 66, 1},
        {"l:pk(K1)", MS_P2WSH, "Bdusmxk", 39, 4, 4, 2, 2, 74, 2},
        {"l:pk(K1)", MS_TAP, "Bdusmxk", 38, 4, 4, 2, 2, 67, 2},
        {"u:pk(K1)", MS_P2WSH, "Bdusmxk", 39, 4, 4, 2, 2, 75, 3},
        {"u:pk(K1)", MS_TAP, "Bdusmxk", 38, 4, 4, 2, 2, 68, 3},
        {"tv:pk(K1)", MS_P2WSH, "Bonufsmxk", 36, 1, 1, 1, 2, 73, none},
        {"tv:pk(K1)", MS_TAP, "Bonufsmxk", 35, 1, 1, 1, 2, 66, none},
        {"and_v(v:pk(K1),pk(K2))", MS_P2WSH, "Bnufsmk", 70, 2, 2, 2, 3, 146, none},
        {"and_v(v:pk(K1),pk(K2))", MS_TAP, "Bnufsmk", 68, 2, 2, 2, 3, 132, none},
        {"and_b(pk(K1),s:pk(K2))", MS_P2WSH, "Bnduesmxk", 72, 4, 4, 2, 3, 146, 2},
        {"and_b(pk(K1),s:pk(K2))", MS_TAP, "Bnduesmxk", 70, 4, 4, 2, 3, 132, 2},
        {"and_n(pk(K1),pk(K2))", MS_P2WSH, "Bduesmxk", 74, 5, 5, 2, 3, 146, 1},
        {"and_n(pk(K1),pk(K2))", MS_TAP, "Bduesmxk", 72, 5, 5, 2, 3, 132, 1},
        {"andor(pk(K1),pk(K2),pk(K3))", MS_P2WSH, "Bduesmxk", 108, 6, 6, 2, 3, 146, 2},
        {"andor(pk(K1),pk(K2),pk(K3))", MS_TAP, "Bduesmxk", 105, 6, 6, 2, 3, 132, 2},
        {"or_b(pk(K1),s:pk(K2))", MS_P2WSH, "Bduesmxk", 72, 4, 4, 2, 3, 74, 2},
        {"or_b(pk(K1),s:pk(K2))", MS_TAP, "Bduesmxk", 70, 4, 4, 2, 3, 67, 2},
        {"or_c(pk(K1),v:pk(K2))", MS_P2WSH, "Vfsmxk", 72, 4, 4, 2, 3, 74, none},
        {"or_c(pk(K1),v:pk(K2))", MS_TAP, "Vfsmxk", 70, 4, 4, 2, 3, 67, none},
        {"or_d(pk(K1),pk(K2))", MS_P2WSH, "Bduesmxk", 73, 5, 5, 2, 3, 74, 2},
        {"or_d(pk(K1),pk(K2))", MS_TAP, "Bduesmxk", 71, 5, 5, 2, 3, 67, 2},
        {"or_i(pk(K1),pk(K2))", MS_P2WSH, "Bdusmxk", 73, 5, 5, 2, 2, 75, 3},
        {"or_i(pk(K1),pk(K2))", MS_TAP, "Bdusmxk", 71, 5, 5, 2, 2, 68, 3},
        {"thresh(2,pk(K1),s:pk(K2),s:pk(K3))", MS_P2WSH, "Bduesmk", 111, 8, 8, 3, 4, 147, 3},
        {"thresh(2,pk(K1),s:pk(K2),s:pk(K3))", MS_TAP, "Bduesmk", 108, 8, 8, 3, 4, 133, 3},
        {"thresh(1,a:pk(K1))", MS_P2WSH, "", 39, 4, none, none, none, none, none},
        {"and_v(v:older(1),older(4194305))", MS_P2WSH, "Bzfmxgh", 8, 3, 3, 0, 1, 0, none},
        {"or_i(older(1),older(4194305))", MS_P2WSH, "Bofxghk", 10, 5, 5, 1, 1, 2, none},
        {"and_v(v:older(1),after(500000000))", MS_P2WSH, "Bzfmxhik", 9, 3, 3, 0, 1, 0, none},
        {"thresh(1,dv:older(1),sdv:older(4194305))", MS_TAP, "Bdughk", 19, 13, 13, 2, 3, 3, 2},
        {"or_b(0,a:0)", MS_P2WSH, "Bduesmxk", 5, 3, none, none, none, none, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " in " + CtxName(c.ctx));
        auto node = ParseMs(c.text, c.ctx);
        ASSERT_TRUE(node);
        EXPECT_EQ(TypeLetters(node->GetType()), c.type);
        EXPECT_EQ(node->ScriptSize(), c.script_len);
        EXPECT_EQ(node->GetStaticOps(), c.static_ops);
        // Without a valid type the satisfaction figures have no meaning, so the none entries of
        // such rows are placeholders and are not checked.
        if (c.type.empty()) continue;
        EXPECT_EQ(node->SatOpsCount(), c.sat_ops);
        EXPECT_EQ(node->SatStackSize(), c.sat_stack);
        EXPECT_EQ(node->SatExecStackSize(), c.sat_exec_stack);
        EXPECT_EQ(node->SatWitnessSize(), c.sat_witness);
        // The node keeps a validity flag beside the number. The number is read only when the flag
        // is set, so an unusable value cannot match an expected 0 by chance.
        const auto& dsat = node->Witness().dsat;
        EXPECT_EQ(dsat.valid ? std::optional<uint32_t>(dsat.value) : std::nullopt, c.dsat_witness);
    }
}

namespace {

// Gives 33 bytes as hex in P2WSH and 32 in tapscript, so Push puts 21 or 20 in front.
std::string PKHex(uint32_t key, MiniscriptContext ctx) { return HexStr(MsTestKeyCtx(ctx).ToPKBytes(key)); }

// A push of n bytes written as hex, followed by the bytes.
std::string Push(const std::string& hex) { return strprintf("%02x", hex.size() / 2) + hex; }

} // namespace

TEST(MiniscriptRoundTrip, TextScriptAndDecodeAgree)
{
    // canonical is the text ToString must give, which differs from the input where a shorter
    // spelling exists: or_i(0,X) becomes l:X and and_v(X,1) becomes t:X. An empty script_hex skips
    // only the comparison of bytes.
    struct Case {
        std::string text;
        std::string canonical;
        MiniscriptContext ctx;
        std::string script_hex;
    };
    const std::string k1w = Push(PKHex(1, MS_P2WSH)), k2w = Push(PKHex(2, MS_P2WSH));
    const std::string k1t = Push(PKHex(1, MS_TAP)), k2t = Push(PKHex(2, MS_TAP));
    // Points to watch in the hex: v: changes a final ac, 87, 9c or ae into its verifying form and
    // adds 69 only when there is none, as after b2. The number 144 is 0x90, whose top bit would
    // read as a sign, so it is pushed as 9000. 500000000 is 0x1dcd6500, pushed low byte first as
    // 0065cd1d.
    const std::vector<Case> cases{
        {"c:pk_k(K1)", "pk(K1)", MS_P2WSH, k1w + "ac"},
        {"c:pk_h(K1)", "pkh(K1)", MS_P2WSH, "76a914" + HexStr(MsTestKeyCtx(MS_P2WSH).ToPKHBytes(1)) + "88ac"},
        {"and_v(v:pk(K1),pk(K2))", "and_v(v:pk(K1),pk(K2))", MS_P2WSH, k1w + "ad" + k2w + "ac"},
        {"v:and_v(v:pk(K1),pk(K2))", "v:and_v(v:pk(K1),pk(K2))", MS_P2WSH, k1w + "ad" + k2w + "ad"},
        {"and_v(v:older(144),pk(K1))", "and_v(v:older(144),pk(K1))", MS_P2WSH, "029000b269" + k1w + "ac"},
        {"and_v(v:sha256(" + MS_H32 + "),pk(K1))", "and_v(v:sha256(" + MS_H32 + "),pk(K1))", MS_P2WSH, "82012088a820" + MS_H32 + "88" + k1w + "ac"},
        {"and_v(v:thresh(1,pk(K1)),pk(K2))", "and_v(v:thresh(1,pk(K1)),pk(K2))", MS_P2WSH, k1w + "ac5188" + k2w + "ac"},
        {"and_v(v:multi(1,K1,K2),pk(K1))", "and_v(v:multi(1,K1,K2),pk(K1))", MS_P2WSH, "51" + k1w + k2w + "52af" + k1w + "ac"},
        {"and_v(v:multi_a(1,K1,K2),pk(K1))", "and_v(v:multi_a(1,K1,K2),pk(K1))", MS_TAP, k1t + "ac" + k2t + "ba519d" + k1t + "ac"},
        {"and_v(pk(K1),1)", "t:pk(K1)", MS_P2WSH, k1w + "ac51"},
        {"and_v(v:pk(K1),1)", "tv:pk(K1)", MS_P2WSH, k1w + "ad51"},
        {"or_i(0,pk(K1))", "l:pk(K1)", MS_P2WSH, "630067" + k1w + "ac68"},
        {"or_i(pk(K1),0)", "u:pk(K1)", MS_TAP, "63" + k1t + "ac670068"},
        {"andor(pk(K1),pk(K2),0)", "and_n(pk(K1),pk(K2))", MS_P2WSH, k1w + "ac640067" + k2w + "ac68"},
        {"andor(pk(K1),pk(K2),1)", "andor(pk(K1),pk(K2),1)", MS_P2WSH, k1w + "ac645167" + k2w + "ac68"},
        {"avc:pk_k(K1)", "av:pk(K1)", MS_P2WSH, "6b" + k1w + "ad6c"},
        {"or_b(pk(K1),s:pk(K2))", "or_b(pk(K1),s:pk(K2))", MS_TAP, k1t + "ac7c" + k2t + "ac9b"},
        {"or_d(pk(K1),pk(K2))", "or_d(pk(K1),pk(K2))", MS_P2WSH, k1w + "ac7364" + k2w + "ac68"},
        {"or_c(pk(K1),v:pk(K2))", "or_c(pk(K1),v:pk(K2))", MS_P2WSH, k1w + "ac64" + k2w + "ad68"},
        {"and_b(pk(K1),a:pk(K2))", "and_b(pk(K1),a:pk(K2))", MS_P2WSH, k1w + "ac6b" + k2w + "ac6c9a"},
        {"thresh(2,pk(K1),s:pk(K2),sln:older(17))", "thresh(2,pk(K1),s:pk(K2),sln:older(17))", MS_P2WSH, ""},
        {"j:multi(1,K1,K2)", "j:multi(1,K1,K2)", MS_P2WSH, "829263" "51" + k1w + k2w + "52ae68"},
        {"dv:older(1)", "dv:older(1)", MS_TAP, "766351b26968"},
        {"n:after(500000000)", "n:after(500000000)", MS_P2WSH, "040065cd1db192"},
        {"hash256(" + MS_H32 + ")", "hash256(" + MS_H32 + ")", MS_P2WSH, "82012088aa20" + MS_H32 + "87"},
        {"ripemd160(" + MS_H20 + ")", "ripemd160(" + MS_H20 + ")", MS_P2WSH, "82012088a614" + MS_H20 + "87"},
        {"hash160(" + MS_H20 + ")", "hash160(" + MS_H20 + ")", MS_P2WSH, "82012088a914" + MS_H20 + "87"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " in " + CtxName(c.ctx));
        const MsTestKeyCtx ctx(c.ctx);
        auto node = miniscript::FromString(c.text, ctx);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->ToString(ctx), c.canonical);
        const CScript script = node->ToScript(ctx);
        // ScriptSize is worked out from the tree without building the script, so it has to be held
        // against the real length.
        EXPECT_EQ(script.size(), node->ScriptSize());
        if (!c.script_hex.empty()) {
            EXPECT_EQ(HexStr(script), c.script_hex);
        }
        // The shorter spelling must lead back to the same tree, not merely to the same script.
        auto reparsed = miniscript::FromString(c.canonical, ctx);
        ASSERT_TRUE(reparsed);
        EXPECT_TRUE(*reparsed == *node);
        // FromScript accepts only what can stand as a whole script. Rows such as v:and_v(...) or
        // av:pk(K1) are fragments, and and_v(pk(K1),1) is ill-typed because its first argument is
        // not V, so their check ends here.
        if (!node->ValidTopLevel()) continue;
        auto decoded = miniscript::FromScript(script, ctx);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->ToScript(ctx), script);
        EXPECT_TRUE(*decoded == *node);
    }
}

TEST(MiniscriptParse, RefusesMalformedText)
{
    // Some entries sit one step outside a limit: older(2147483648) is 2^31, while 2147483647 is
    // accepted below. 63 hex digits do not make whole bytes, and 66 make 33 of them. Numbers take
    // digits only, without sign, space or prefix. Wrappers share a single colon, so s:d:v: is
    // refused although sdv: parses.
    const std::vector<std::pair<std::string, MiniscriptContext>> bad{
        {"", MS_P2WSH},
        {"vv:pk(K1)", MS_P2WSH},
        {"b:pk(K1)", MS_P2WSH},
        {":pk(K1)", MS_P2WSH},
        {"Pk(K1)", MS_P2WSH},
        {"multi(1,K1)", MS_TAP},
        {"multi_a(1,K1)", MS_P2WSH},
        {"multi(0,K1)", MS_P2WSH},
        {"multi(2,K1)", MS_P2WSH},
        {"older(0)", MS_P2WSH},
        {"older(-1)", MS_P2WSH},
        {"older(+1)", MS_P2WSH},
        {"older( 1)", MS_P2WSH},
        {"older(0x10)", MS_P2WSH},
        {"older(2147483648)", MS_P2WSH},
        {"thresh(0,pk(K1))", MS_P2WSH},
        {"thresh(3,pk(K1),s:pk(K2))", MS_P2WSH},
        {"thresh(1)", MS_P2WSH},
        {"sha256(" + std::string(63, 'a') + ")", MS_P2WSH},
        {"sha256(" + std::string(66, 'a') + ")", MS_P2WSH},
        {"hash256(" + MS_H20 + ")", MS_P2WSH},
        {"s:d:v:older(1)", MS_P2WSH},
        {"pk(K1)x", MS_P2WSH},
        {"pk(K1))", MS_P2WSH},
        {"0 ", MS_P2WSH},
        {"pk()", MS_P2WSH},
        {"pk(X1)", MS_P2WSH},
    };
    for (const auto& [text, ctx] : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ParseMs(text, ctx));
    }
    // Guards against a parser that refuses too much. Leading zeros and upper case hex are allowed.
    // vcv:older(1) is ill-typed yet parses, which shows that acceptance here says nothing about
    // types; two v in a row, by contrast, are refused in the text.
    const std::vector<std::string> good{"older(1)", "older(007)", "older(2147483647)", "sdv:older(1)", "vcv:older(1)",
                                        "sha256(" + std::string(64, 'A') + ")", "hash160(" + MS_H20 + ")"};
    for (const auto& text : good) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(ParseMs(text, MS_P2WSH));
    }
}

TEST(MiniscriptParse, DuplicateKeysAreMarkedWhereTheyMeet)
{
    // K1 occurs once inside the and_b and once in the other arm. Each arm alone has distinct keys,
    // so the clash appears only at the or_b that joins them, and the inner node must keep its good
    // mark.
    auto node = ParseMs("or_b(and_b(pk(K1),s:pk(K2)),s:pk(K1))", MS_P2WSH);
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->NoDuplicateKeys());
    EXPECT_TRUE(node->subs[0]->NoDuplicateKeys());
    EXPECT_FALSE(node->Sane());
    // A node made directly has not been through the parser's duplicate check, so it reports false
    // even with a single key. Unchecked counts as not proven.
    auto fresh = miniscript::MakeNodeRef<uint32_t>(MS_P2WSH, miniscript::Fragment::PK_K, std::vector<uint32_t>{1});
    EXPECT_FALSE(fresh->NoDuplicateKeys());
}

TEST(MiniscriptDecode, RefusesScriptsThatAreNotMiniscript)
{
    const std::string k1w = Push(PKHex(1, MS_P2WSH));
    const std::string k1t = Push(PKHex(1, MS_TAP));
    // Most entries are close to a script that decodes. The 7c row is s:pk(K1), a W type that
    // cannot stand alone; the ba row starts a multi_a with OP_CHECKSIGADD where OP_CHECKSIG
    // belongs; the 51...ae row uses OP_CHECKMULTISIG in tapscript. The last row has the shape of
    // pkh(), but its hash matches no key the context can name.
    const std::vector<std::pair<std::string, MiniscriptContext>> bad{
        {"", MS_P2WSH},
        {k1w + "ac69", MS_P2WSH},   // CHECKSIG VERIFY split in two
        {"0105b2", MS_P2WSH},       // non-minimal push of 5
        {"4f", MS_P2WSH},           // 1NEGATE
        {"00b2", MS_P2WSH},         // older(0)
        {"050000000080b2", MS_P2WSH},
        {k1w + "ad", MS_P2WSH},     // type V at the top
        {"7c" + k1w + "ac", MS_P2WSH},
        {k1t + "ac", MS_P2WSH},     // 32-byte key in P2WSH
        {k1w + "ac", MS_TAP},       // 33-byte key in tapscript
        {"51" + k1w + "51ae", MS_TAP},
        {k1t + "ba" + Push(PKHex(2, MS_TAP)) + "ba519c", MS_TAP},
        {k1w + "ac5287", MS_P2WSH}, // thresh k above n
        {k1w + "ac0087", MS_P2WSH}, // thresh k of 0
        {"76a914" + std::string(40, 'c') + "88ac", MS_P2WSH},
    };
    for (const auto& [hex, ctx] : bad) {
        SCOPED_TRACE(hex);
        // An empty hex string becomes an empty script, which must be refused like the others.
        const auto bytes = ParseHex(hex);
        EXPECT_FALSE(miniscript::FromScript(CScript(bytes.begin(), bytes.end()), MsTestKeyCtx(ctx)));
    }
}

namespace {

// Signs with a context of its own that can sign for this key alone. The cases compare signatures
// byte for byte with those from another context, so the test signatures must depend on nothing but
// key and script context.
std::vector<unsigned char> SigOf(uint32_t key, MiniscriptContext ctx)
{
    std::vector<unsigned char> sig;
    MsTestKeyCtx signer(ctx);
    signer.signable = {key};
    signer.SignForKey(key, sig);
    return sig;
}

} // namespace

TEST(MiniscriptSatisfy, WitnessesFollowTheRules)
{
    using Stack = std::vector<std::vector<unsigned char>>;
    const auto s1w = SigOf(1, MS_P2WSH), s2w = SigOf(2, MS_P2WSH), s3w = SigOf(3, MS_P2WSH);
    const auto s1t = SigOf(1, MS_TAP), s3t = SigOf(3, MS_TAP);
    // Not a real preimage of the 0xee hash used below. The test context finds it by looking the
    // hash up in a map, so no hashing links the two.
    const std::vector<unsigned char> preimage(32, 0x42);
    struct Case {
        std::string text;
        MiniscriptContext ctx;
        std::set<uint32_t> signable;
        bool with_preimage;
        std::optional<Stack> want; // none: NO
    };
    // Stacks are listed bottom first. The fragment 1 needs no input, yet gives NO because a
    // witness without a signature is not accepted in this mode. With both keys or_i takes K2, as
    // its empty selector is a byte cheaper than 0x01. multi holds an empty dummy and then
    // signatures in key order, while multi_a checks K1 first and so has them reversed, with an
    // empty element for the missing K2.
    const std::vector<Case> cases{
        {"1", MS_P2WSH, {}, false, std::nullopt},
        {"pk(K1)", MS_P2WSH, {}, false, std::nullopt},
        {"pk(K1)", MS_P2WSH, {1}, false, Stack{s1w}},
        {"pkh(K1)", MS_P2WSH, {1}, false, Stack{s1w, MsTestKeyCtx(MS_P2WSH).ToPKBytes(1)}},
        {"pkh(K1)", MS_TAP, {1}, false, Stack{s1t, MsTestKeyCtx(MS_TAP).ToPKBytes(1)}},
        {"or_d(pk(K1),pk(K2))", MS_P2WSH, {1, 2}, false, Stack{s1w}},
        {"or_d(pk(K1),pk(K2))", MS_P2WSH, {2}, false, Stack{s2w, {}}},
        {"or_i(pk(K1),pk(K2))", MS_P2WSH, {2}, false, Stack{s2w, {}}},
        {"or_i(pk(K1),pk(K2))", MS_P2WSH, {1, 2}, false, Stack{s2w, {}}},
        {"thresh(2,pk(K1),s:pk(K2),s:pk(K3))", MS_P2WSH, {1, 3}, false, Stack{s3w, {}, s1w}},
        {"multi(2,K1,K2,K3)", MS_P2WSH, {1, 3}, false, Stack{{}, s1w, s3w}},
        {"multi(2,K1,K2,K3)", MS_P2WSH, {1}, false, std::nullopt},
        {"multi_a(2,K1,K2,K3)", MS_TAP, {1, 3}, false, Stack{s3t, {}, s1t}},
        {"and_v(v:pk(K1),sha256(" + HexStr(std::vector<unsigned char>(32, 0xee)) + "))", MS_P2WSH, {1}, true, Stack{preimage, s1w}},
        {"and_v(v:pk(K1),sha256(" + HexStr(std::vector<unsigned char>(32, 0xee)) + "))", MS_P2WSH, {1}, false, std::nullopt},
        {"and_v(v:pk(K1),older(10))", MS_P2WSH, {1}, false, Stack{s1w}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " in " + CtxName(c.ctx));
        // Each case starts from a new context, so keys and preimages do not leak between rows.
        // Locks hold unless switched off, which the older(10) row relies on.
        MsTestKeyCtx ctx(c.ctx);
        ctx.signable = c.signable;
        if (c.with_preimage) ctx.preimages[std::vector<unsigned char>(32, 0xee)] = preimage;
        auto node = miniscript::FromString(c.text, ctx);
        ASSERT_TRUE(node);
        // The leftover element shows that a successful Satisfy replaces the caller's stack instead
        // of appending to it; if it stayed, the comparison below would fail.
        Stack stack{{0x99}};
        const auto avail = node->Satisfy(ctx, stack, true);
        // After NO the content of the stack is left unchecked, so nothing should be concluded from
        // it.
        if (!c.want) {
            EXPECT_EQ(avail, miniscript::Availability::NO);
            continue;
        }
        EXPECT_EQ(avail, miniscript::Availability::YES);
        EXPECT_EQ(stack, *c.want);
    }
}

TEST(MiniscriptSatisfy, LocksThatDoNotHoldGiveNo)
{
    MsTestKeyCtx ctx(MS_P2WSH);
    ctx.signable = {1};
    // K1 can be signed for throughout, so the lock alone decides the outcome.
    ctx.locks_hold = false;
    auto node = miniscript::FromString(std::string("and_v(v:pk(K1),after(100))"), ctx);
    ASSERT_TRUE(node);
    std::vector<std::vector<unsigned char>> stack;
    EXPECT_EQ(node->Satisfy(ctx, stack, true), miniscript::Availability::NO);
    // The same node must now answer differently, which shows that availability comes from the
    // context at each call and is not stored in the tree.
    ctx.locks_hold = true;
    EXPECT_EQ(node->Satisfy(ctx, stack, true), miniscript::Availability::YES);
}

namespace {

using miniscript::Availability;
using miniscript::internal::InputStack;

/** A random candidate stack: one to three elements that name it, random flags and availability. */
InputStack MsRandomStack(test_util::SeededRandom& rng, unsigned char item, unsigned char side)
{
    InputStack out;
    const size_t elems = 1 + rng.Next() % 3;
    for (size_t e = 0; e < elems; ++e) {
        // Few lengths, so that sizes often tie and the tie-breaks are compared too.
        std::vector<unsigned char> elem(2 + rng.Next() % 3, 0);
        // The first byte is the item and the second packs side and position: 0x12 is the third
        // element of a satisfaction. A wrong choice or order therefore shows in the bytes.
        // Elements are 2 to 4 bytes long, so both marks fit.
        elem[0] = item;
        elem[1] = static_cast<unsigned char>(side << 4 | e);
        out = std::move(out) + InputStack(std::move(elem));
    }
    // The flags are set on the joined stack, after the loop, so they describe the candidate as a
    // whole: half carry a signature, and a quarter each are malleable or non-canonical.
    if (rng.Next() % 2) out.SetWithSig();
    if (rng.Next() % 4 == 0) out.SetMalleable();
    if (rng.Next() % 4 == 0) out.SetNonCanon();
    const uint64_t avail = rng.Next() % 6;
    // Of six equally likely values one gives NO, one MAYBE and four YES, so most candidates stay
    // usable and long sums do not all end up unavailable.
    out.SetAvailable(avail == 0 ? Availability::NO : avail == 1 ? Availability::MAYBE : Availability::YES);
    return out;
}

// Compares the flags and the size as well as the bytes, because the choice between candidates
// rests on them. EXPECT is used so that one mismatch does not hide the others.
void MsExpectSameStack(const InputStack& got, const InputStack& want, const std::string& where)
{
    EXPECT_EQ(got.available, want.available) << where;
    EXPECT_EQ(got.has_sig, want.has_sig) << where;
    EXPECT_EQ(got.malleable, want.malleable) << where;
    EXPECT_EQ(got.non_canon, want.non_canon) << where;
    EXPECT_EQ(got.size, want.size) << where;
    EXPECT_EQ(got.stack, want.stack) << where;
}

} // namespace

// The table keeps summaries and lays the chosen stacks out once; every entry must still be
// the stack the plain rule builds, where each entry is a whole stack: entry j after an item
// is (entry j + its dissatisfaction) | (entry j-1 + its satisfaction).
TEST(MiniscriptThresholdTable, EqualsTheRuleOverWholeStacks)
{
    test_util::SeededRandom rng;
    for (int round = 0; round < 40; ++round) {
        const size_t n = 1 + rng.Next() % 60;
        miniscript::internal::ThresholdTable table(miniscript::internal::STACK_EMPTY);
        // Entry j is the chosen stack that satisfies exactly j of the items added so far. With no
        // items there is only entry 0, and it is empty.
        std::vector<InputStack> direct{miniscript::internal::STACK_EMPTY};
        for (size_t i = 0; i < n; ++i) {
            InputStack sat = MsRandomStack(rng, static_cast<unsigned char>(i), 1);
            InputStack dsat = MsRandomStack(rng, static_cast<unsigned char>(i), 2);
            // Entry 0 has a single way, dissatisfying everything. After two items with
            // satisfactions s0, s1 and dissatisfactions d0, d1 the list is d0+d1, (s0+d1)|(d0+s1),
            // s0+s1.
            std::vector<InputStack> next{direct[0] + dsat};
            for (size_t j = 1; j < direct.size(); ++j) next.push_back((direct[j] + dsat) | (direct[j - 1] + sat));
            // The new last entry also has one way only, satisfying every item, so the list grows
            // by one each time.
            next.push_back(direct.back() + sat);
            direct = std::move(next);
            // The table takes both stacks by move, so this has to come after the direct rule has
            // finished copying them.
            table.Add(std::move(sat), std::move(dsat));
        }
        // Both sides must hold n + 1 entries. This is an ASSERT because the loop below indexes the
        // table by the length of the direct list.
        ASSERT_EQ(table.Entries(), direct.size());
        for (size_t j = 0; j < direct.size(); ++j) {
            // Entry gives the summary and Build lays out the stack it stands for. Every j is
            // rebuilt from the same finished table, so entries that share earlier choices are all
            // checked.
            const auto summary = table.Entry(j);
            MsExpectSameStack(table.Build(j, summary), direct[j], strprintf("n=%u j=%u", n, j));
        }
    }
}
