// Descriptors as scripts: expansion of every kind laid out byte by byte, signing data,
// sizes, ranged derivation with and without a cache, text forms and identities.
#include <addresstype.h>
#include <outputtype.h>
#include <script/descriptor.h>
#include <test/script/descriptor_fixture.h>
#include <test/script/script_helpers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace descriptor_test;

namespace {

// Takes and returns hex but hashes the bytes it stands for. The helpers below build expected
// scripts as hex strings, independently of the descriptor code under test.
std::string H160(const std::string& hex) { return HexStr(Hash160Of(ParseHex(hex))); }
std::string Sha256Hex(const std::string& hex) { return HexStr(Sha(ParseHex(hex))); }
// 14 is the push of the 20-byte hash, between duplicate-and-hash before it and
// compare-and-check-signature after it. The whole script is 3 + 20 + 2 = 25 bytes, the size
// SizesAndOutputTypes expects.
std::string P2pkh(const std::string& pub) { return "76a914" + H160(pub) + "88ac"; }
std::string P2wpkh(const std::string& pub) { return "0014" + H160(pub); }
std::string P2sh(const std::string& script) { return "a914" + H160(script) + "87"; }
std::string P2wsh(const std::string& script) { return "0020" + Sha256Hex(script); }
// A key of 66 hex digits is a compressed one of 33 bytes, pushed with 0x21 = 33. Otherwise the key
// is taken as uncompressed, 65 bytes pushed with 0x41 = 65.
std::string P2pk(const std::string& pub) { return (pub.size() == 66 ? "21" : "41") + pub + "ac"; }
// Small-number opcodes start at 0x51 for 1, so n = 2 gives "52". This holds for 1 to 16 only; the
// tests here call it with at most 3.
std::string SmallNum(int n) { return HexStr(std::vector<unsigned char>{static_cast<unsigned char>(0x50 + n)}); }

// Keys go in the order given, so a caller that expects sortedmulti must sort them first. One of
// two compressed keys gives 51, two pushes of 34 bytes each, 52 and ae: 1 + 68 + 1 + 1 = 71 bytes.
std::string BareMulti(int k, const std::vector<std::string>& pubs)
{
    std::string s = SmallNum(k);
    for (const auto& p : pubs) s += (p.size() == 66 ? "21" : "41") + p;
    return s + SmallNum(static_cast<int>(pubs.size())) + "ae";
}

// Tapscript has no multisig opcode. The first key is followed by a plain signature check (ac),
// each later one by a check that adds to a running count (ba), and the end compares that count
// with k (9c). Keys are 32-byte x coordinates, hence the push 20.
std::string TapMulti(int k, const std::vector<std::string>& xs)
{
    std::string s;
    for (size_t i = 0; i < xs.size(); ++i) s += "20" + xs[i] + (i == 0 ? "ac" : "ba");
    return s + SmallNum(k) + "9c";
}

std::string TapPk(const std::string& x) { return "20" + x + "ac"; }

std::vector<unsigned char> LeafHash(const std::string& script)
{
    // The leaf version comes first, then the script's length in bytes, which is half its hex
    // digits. One byte for the length is right only below 253. The longest leaf passed in has
    // three keys: 3 * 34 + 2 = 104 bytes.
    std::vector<unsigned char> msg{0xc0, static_cast<unsigned char>(script.size() / 2)};
    const auto bytes = ParseHex(script);
    msg.insert(msg.end(), bytes.begin(), bytes.end());
    return Tagged("TapLeaf", msg);
}

std::vector<unsigned char> Branch(std::vector<unsigned char> a, std::vector<unsigned char> b)
{
    // The smaller hash goes first, so swapping the two children of a branch gives the same result.
    // The parameters are taken by value because they are swapped and extended here.
    if (b < a) std::swap(a, b);
    a.insert(a.end(), b.begin(), b.end());
    return Tagged("TapBranch", a);
}

/** The witness v1 script of the internal key tweaked by the root (none: no tree). */
std::string TapOutput(const std::string& internal_x, const std::optional<std::vector<unsigned char>>& root)
{
    const XOnlyPubKey internal{Span<const unsigned char>(ParseHex(internal_x))};
    std::optional<std::pair<XOnlyPubKey, bool>> tweaked;
    // With a tree the root enters the tweak; without one, null asks for the tweak of the internal
    // key alone. The two give different output keys, so a descriptor without leaves must not be
    // given some placeholder root.
    if (root) {
        const uint256 r{Span<const unsigned char>(*root)};
        tweaked = internal.CreateTapTweak(&r);
    } else {
        tweaked = internal.CreateTapTweak(nullptr);
    }
    // 51 is witness version 1 and 20 the push of 32 bytes. The pair's second member, the parity,
    // does not appear in the script.
    return "5120" + HexStr(Span<const unsigned char>(tweaked->first.begin(), 32));
}

std::vector<std::string> Hexes(const std::vector<CScript>& scripts)
{
    std::vector<std::string> out;
    for (const auto& s : scripts) out.push_back(HexStr(s));
    return out;
}

class DescriptorExpandTest : public DescriptorFixture
{
};

// The expected scripts stand in the order the expansion returns them, which matters for combo with
// its several scripts.
struct ExpansionCase {
    std::string text;
    std::vector<std::string> scripts;
};

TEST_F(DescriptorExpandTest, EveryKindAgainstItsTemplate)
{
    const std::string c1 = PubHex(1), c2 = PubHex(2), c3 = PubHex(3);
    const std::string u1 = PubHex(4, false);
    const std::string x0 = XHex(10), x1 = XHex(11), x2 = XHex(12), x3 = XHex(13);
    // The keys are listed out of numeric order, as in the descriptor text, so multi and
    // sortedmulti can be told apart. Sorting the hex strings sorts the bytes as well, because the
    // strings have equal length and digits come before letters in the character set.
    std::vector<std::string> sorted{c3, c1, c2};
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> xsorted{x3, x1, x2};
    std::sort(xsorted.begin(), xsorted.end());

    const CPubKey pub1 = Secret(1).GetPubKey();
    const CScript one = CScript() << OP_1;
    const std::string one_hex = HexStr(one);
    const std::vector<unsigned char> prog(16, 0x42);
    // Each destination is paired with its script bytes, and the loop below turns the pair into an
    // addr() case. The entry for version 2 has 16 program bytes, hence 52 for the version and 10
    // for the push.
    const std::vector<std::pair<CTxDestination, std::string>> addresses{
        {PKHash(pub1), P2pkh(c1)},
        {ScriptHash(one), P2sh(one_hex)},
        {WitnessV0KeyHash(pub1), P2wpkh(c1)},
        {WitnessV0ScriptHash(one), P2wsh(one_hex)},
        {WitnessV1Taproot(XOnlyPubKey(pub1)), "5120" + XHex(pub1)},
        {WitnessUnknown{2, prog}, "5210" + HexStr(prog)},
        {PayToAnchor(), "51024e73"},
    };

    const auto leaf1 = LeafHash(TapPk(x1)), leaf2 = LeafHash(TapPk(x2)), leaf3 = LeafHash(TapPk(x3));
    // combo gives four scripts for a compressed key but two for an uncompressed one, since witness
    // scripts take compressed keys only. The two trees of three leaves differ in nesting:
    // {1,{2,3}} hashes leaves 2 and 3 together first, {{1,2},3} hashes 1 and 2, so their roots and
    // output keys differ.
    std::vector<ExpansionCase> cases{
        {"pk(" + c1 + ")", {"21" + c1 + "ac"}},
        {"pk(" + u1 + ")", {"41" + u1 + "ac"}},
        {"pkh(" + c1 + ")", {"76a914" + H160(c1) + "88ac"}},
        {"pkh(" + u1 + ")", {P2pkh(u1)}},
        {"combo(" + c1 + ")", {P2pk(c1), P2pkh(c1), P2wpkh(c1), P2sh(P2wpkh(c1))}},
        {"combo(" + u1 + ")", {P2pk(u1), P2pkh(u1)}},
        {"multi(2," + c3 + "," + c1 + "," + c2 + ")", {BareMulti(2, {c3, c1, c2})}},
        {"sortedmulti(2," + c3 + "," + c1 + "," + c2 + ")", {BareMulti(2, sorted)}},
        {"multi(1," + c1 + "," + u1 + ")", {BareMulti(1, {c1, u1})}},
        {"wpkh(" + c1 + ")", {"0014" + H160(c1)}},
        {"sh(wpkh(" + c1 + "))", {P2sh(P2wpkh(c1))}},
        {"sh(multi(1," + c1 + "," + c2 + "))", {P2sh(BareMulti(1, {c1, c2}))}},
        {"sh(wsh(multi(1," + c1 + "," + c2 + ")))", {P2sh(P2wsh(BareMulti(1, {c1, c2})))}},
        {"wsh(pkh(" + c1 + "))", {P2wsh(P2pkh(c1))}},
        {"wsh(pk(" + c1 + "))", {"0020" + Sha256Hex("21" + c1 + "ac")}},
        {"raw(deadbeef)", {"deadbeef"}},
        {"rawtr(" + x0 + ")", {"5120" + x0}},
        {"rawtr(" + c1 + ")", {"5120" + c1.substr(2)}},
        {"tr(" + x0 + ")", {TapOutput(x0, std::nullopt)}},
        {"tr(" + x0 + ",pk(" + x1 + "))", {TapOutput(x0, leaf1)}},
        {"tr(" + x0 + ",{pk(" + x1 + "),pk(" + x2 + ")})", {TapOutput(x0, Branch(leaf1, leaf2))}},
        {"tr(" + x0 + ",{pk(" + x1 + "),{pk(" + x2 + "),pk(" + x3 + ")}})", {TapOutput(x0, Branch(leaf1, Branch(leaf2, leaf3)))}},
        {"tr(" + x0 + ",{{pk(" + x1 + "),pk(" + x2 + ")},pk(" + x3 + ")})", {TapOutput(x0, Branch(Branch(leaf1, leaf2), leaf3))}},
        {"tr(" + x0 + ",multi_a(2," + x3 + "," + x1 + "," + x2 + "))", {TapOutput(x0, LeafHash(TapMulti(2, {x3, x1, x2})))}},
        {"tr(" + x0 + ",sortedmulti_a(2," + x3 + "," + x1 + "," + x2 + "))", {TapOutput(x0, LeafHash(TapMulti(2, xsorted)))}},
        // A compressed key inside tr() is used by its x coordinate.
        {"tr(" + c1 + ",pk(" + c2 + "))", {TapOutput(c1.substr(2), LeafHash(TapPk(c2.substr(2))))}},
    };
    for (const auto& [dest, script] : addresses) cases.push_back({"addr(" + EncodeDestination(dest) + ")", {script}});

    for (const auto& c : cases) {
        auto desc = MustParse(c.text);
        ASSERT_TRUE(desc) << c.text;
        EXPECT_EQ(Hexes(ExpandAt(*desc, 0)), c.scripts) << c.text;
        // The text prints back as written.
        EXPECT_EQ(Payload(desc->ToString()), c.text);
    }
}

TEST_F(DescriptorExpandTest, SigningDataInOut)
{
    const std::string c1 = PubHex(1), c2 = PubHex(2), u1 = PubHex(4, false);
    const CPubKey k1 = Secret(1).GetPubKey(), k2 = Secret(2).GetPubKey(), ku = Secret(4, false).GetPubKey();
    const CScript wpkh1 = GetScriptForDestination(WitnessV0KeyHash(k1));

    {
        // A key written without an origin still gets one: its own fingerprint and an empty path.
        // The script of pkh needs no further script to be spent, so none is recorded.
        FlatSigningProvider out;
        ExpandAt(*MustParse("pkh(" + c1 + ")"), 0, &out);
        EXPECT_TRUE(out.scripts.empty());
        ASSERT_EQ(out.pubkeys.size(), 1u);
        EXPECT_EQ(out.pubkeys.at(k1.GetID()), k1);
        ASSERT_EQ(out.origins.size(), 1u);
        const auto& [key, origin] = out.origins.at(k1.GetID());
        EXPECT_EQ(key, k1);
        EXPECT_EQ(HexStr(origin.fingerprint), Fingerprint(k1));
        EXPECT_TRUE(origin.path.empty());
    }
    {
        FlatSigningProvider out;
        // The origin written in brackets replaces the key's own fingerprint. Its path step 1h is
        // stored with the top bit set, 0x80000000 + 1 = 0x80000001, and the plain step 2 stays 2.
        // The script recorded is the inner witness program, filed under its script id.
        const auto scripts = ExpandAt(*MustParse("sh(wpkh([deadbeef/1h/2]" + c1 + "))"), 0, &out);
        ASSERT_EQ(scripts.size(), 1u);
        EXPECT_EQ(scripts[0], GetScriptForDestination(ScriptHash(wpkh1)));
        ASSERT_EQ(out.scripts.size(), 1u);
        EXPECT_EQ(out.scripts.at(CScriptID(wpkh1)), wpkh1);
        EXPECT_EQ(out.pubkeys.at(k1.GetID()), k1);
        EXPECT_EQ(HexStr(out.origins.at(k1.GetID()).second.fingerprint), "deadbeef");
        EXPECT_EQ(out.origins.at(k1.GetID()).second.path, (std::vector<uint32_t>{0x80000001, 2}));
    }
    {
        FlatSigningProvider out;
        // Of the four scripts only the one wrapped in P2SH hides another script, and that inner
        // one is what gets recorded. The uncompressed key has no wrapped form, so nothing is
        // recorded for it, while its public key still is.
        ExpandAt(*MustParse("combo(" + c1 + ")"), 0, &out);
        ASSERT_EQ(out.scripts.size(), 1u);
        EXPECT_EQ(out.scripts.at(CScriptID(wpkh1)), wpkh1);
        FlatSigningProvider out_u;
        ExpandAt(*MustParse("combo(" + u1 + ")"), 0, &out_u);
        EXPECT_TRUE(out_u.scripts.empty());
        EXPECT_EQ(out_u.pubkeys.at(ku.GetID()), ku);
    }
    {
        // The same key twice keeps the first origin.
        FlatSigningProvider out;
        // Origins are filed by key id, so both mentions fall on one entry and the second does not
        // overwrite the first. A bare multi adds origins but no entry in pubkeys.
        ExpandAt(*MustParse("multi(1,[00000001]" + c1 + ",[00000002]" + c1 + ")"), 0, &out);
        ASSERT_EQ(out.origins.size(), 1u);
        EXPECT_EQ(HexStr(out.origins.at(k1.GetID()).second.fingerprint), "00000001");
        EXPECT_TRUE(out.pubkeys.empty());
    }
    {
        FlatSigningProvider out;
        // The expected witness script is built by the library, keys in the order written. It is
        // filed under its script id even though the output itself commits to the script's SHA-256.
        const CScript multi = GetScriptForMultisig(1, {k1, k2});
        ExpandAt(*MustParse("wsh(multi(1," + c1 + "," + c2 + "))"), 0, &out);
        ASSERT_EQ(out.scripts.size(), 1u);
        EXPECT_EQ(out.scripts.at(CScriptID(multi)), multi);
        EXPECT_EQ(out.origins.size(), 2u);
    }
    {
        FlatSigningProvider out;
        const std::string x0 = XHex(10);
        const auto scripts = ExpandAt(*MustParse("tr(" + x0 + ",{pk(" + XHex(11) + "),pk(" + XHex(12) + ")})"), 0, &out);
        ASSERT_EQ(scripts.size(), 1u);
        ASSERT_EQ(out.tr_trees.size(), 1u);
        // Skips the version and push bytes, 51 and 20, to read the 32-byte output key. The tree is
        // filed under that tweaked key, not under the internal one.
        const XOnlyPubKey output{Span<const unsigned char>(scripts[0].data() + 2, 32)};
        ASSERT_TRUE(out.tr_trees.count(output));
        // An x coordinate carries no parity, so the internal key is recorded in compressed form
        // with the even prefix 02.
        const CPubKey internal{ParseHex("02" + x0)};
        ASSERT_EQ(out.pubkeys.size(), 1u);
        EXPECT_EQ(out.pubkeys.at(internal.GetID()), internal);
        // Three origins: the internal key and the two leaf keys. Only the internal key appears in
        // pubkeys.
        EXPECT_EQ(out.origins.size(), 3u);
        TaprootSpendData spend;
        ASSERT_TRUE(out.GetTaprootSpendData(output, spend));
        EXPECT_EQ(spend.scripts.size(), 2u);
    }
}

// An absent value means that the descriptor cannot tell, as for addr and raw, where the way to
// spend is unknown, or for combo, which has no single script. `weight` is the answer without
// maximum-size signatures, `weight_max_sig` the answer with them.
struct SizeCase {
    std::string text;
    std::optional<int64_t> script_size, weight, weight_max_sig, elems;
    std::optional<OutputType> type;
};

TEST_F(DescriptorExpandTest, SizesAndOutputTypes)
{
    const std::string c1 = PubHex(1), c2 = PubHex(2), u1 = PubHex(4, false), x = XHex(10);
    // The list starts with a comma so that it can follow the threshold directly: "multi(1" +
    // keys(2) + ")". The seeds start at 20, apart from the other keys here.
    const auto keys = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "," + PubHex(static_cast<unsigned char>(20 + i));
        return s;
    };
    const std::string p2pkh = P2pkh(c1);
    const std::string bare = BareMulti(1, {c1, c2});
    // Input script bytes weigh 4 each and witness bytes 1. pkh needs a signature and a key: 72 +
    // 34 = 106 bytes, so 424. wpkh has the same 106 in the witness, and wrapping it in sh adds a
    // 23-byte push: 106 + 4 * 23 = 198. A 1-of-2 under sh needs a dummy, a signature and the
    // pushed script: 4 * (1 + 72 + 72) = 580.
    const std::vector<SizeCase> cases{
        {"pk(" + c1 + ")", 35, 4 * 72, 4 * 73, 1, std::nullopt},
        {"pk(" + u1 + ")", 67, 4 * 72, 4 * 73, 1, std::nullopt},
        {"pkh(" + c1 + ")", 25, 4 * (73 + 33), 4 * (74 + 33), 2, OutputType::LEGACY},
        {"pkh(" + u1 + ")", 25, 4 * (73 + 65), 4 * (74 + 65), 2, OutputType::LEGACY},
        {"wpkh(" + c1 + ")", 22, 106, 107, 2, OutputType::BECH32},
        {"sh(wpkh(" + c1 + "))", 23, 198, 199, 3, OutputType::P2SH_SEGWIT},
        {"sh(multi(1," + c1 + "," + c2 + "))", 23, 580, 584, 3, OutputType::LEGACY},
        {"multi(1," + c1 + "," + c2 + ")", 71, 4 * 73, 4 * 74, 2, std::nullopt},
        // A witness script's satisfaction: signature, script and its compact-size length.
        {"wsh(pk(" + c1 + "))", 34, 72 + 35 + 1, 73 + 35 + 1, 2, OutputType::BECH32},
        {"wsh(multi(1" + keys(7) + "))", 34, 73 + 241 + 1, 74 + 241 + 1, 3, OutputType::BECH32},
        {"wsh(multi(1" + keys(9) + "))", 34, 73 + 309 + 3, 74 + 309 + 3, 3, OutputType::BECH32},
        {"wsh(multi(1" + keys(17) + "))", 34, 73 + (1 + 2 + 1 + 17 * 34) + 3, 74 + (1 + 2 + 1 + 17 * 34) + 3, 3, OutputType::BECH32},
        {"sh(wsh(pk(" + c1 + ")))", 23, 4 * 35 + 108, 4 * 35 + 109, 3, OutputType::P2SH_SEGWIT},
        {"tr(" + x + ")", 34, 66, 66, 1, OutputType::BECH32M},
        {"tr(" + x + ",multi_a(2," + XHex(11) + "," + XHex(12) + "," + XHex(13) + "))", 34, 66, 66, 1, OutputType::BECH32M},
        {"rawtr(" + x + ")", 34, 66, 66, 1, OutputType::BECH32M},
        {"combo(" + c1 + ")", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"addr(" + EncodeDestination(PKHash(Secret(1).GetPubKey())) + ")", 25, std::nullopt, std::nullopt, std::nullopt, OutputType::LEGACY},
        {"raw(" + p2pkh + ")", 25, std::nullopt, std::nullopt, std::nullopt, OutputType::LEGACY},
        {"raw(" + bare + ")", 71, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"raw(" + P2wsh(bare) + ")", 34, std::nullopt, std::nullopt, std::nullopt, OutputType::BECH32},
        {"raw(6a)", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    // The key counts straddle two limits. Seven keys make a script of 3 + 7 * 34 = 241 bytes,
    // whose length fits one byte; nine make 309, which takes three. With 17 keys the count no
    // longer has an opcode of its own and takes two bytes. Taproot stays at 66 even with a tree,
    // as only the key path is counted.
    for (const auto& c : cases) {
        auto desc = MustParse(c.text);
        ASSERT_TRUE(desc);
        // The 17-key text is very long, so failures show just its start.
        const std::string label = c.text.substr(0, 40);
        EXPECT_EQ(desc->ScriptSize(), c.script_size) << label;
        EXPECT_EQ(desc->MaxSatisfactionWeight(false), c.weight) << label;
        EXPECT_EQ(desc->MaxSatisfactionWeight(true), c.weight_max_sig) << label;
        EXPECT_EQ(desc->MaxSatisfactionElems(), c.elems) << label;
        EXPECT_EQ(desc->GetOutputType(), c.type) << label;
        // Where a size is given, it is also held against a real expansion, so the table and
        // ScriptSize cannot agree on a wrong number.
        if (c.script_size) {
            EXPECT_EQ(static_cast<int64_t>(ExpandAt(*desc, 0)[0].size()), *c.script_size) << label;
        }
    }
}

TEST_F(DescriptorExpandTest, FlagsOfEachKind)
{
    const std::string c1 = PubHex(1);
    const std::string addr = "addr(" + EncodeDestination(PKHash(Secret(1).GetPubKey())) + ")";
    struct Flags {
        std::string text;
        bool range, solvable, single_type;
    };
    // One ranged key is enough to make the whole descriptor ranged, as the fixed key beside
    // Xpub(2) shows. addr and raw name a script without saying how to spend it, so they are not
    // solvable; combo is the one that gives several types of script.
    const std::vector<Flags> cases{
        {"pk(" + c1 + ")", false, true, true},
        {"combo(" + c1 + ")", false, true, false},
        {"wpkh(" + Xpub(1) + "/*)", true, true, true},
        {"sh(wsh(multi(1," + c1 + "," + Xpub(2) + "/0/*h)))", true, true, true},
        {"tr(" + XHex(3) + ",pk(" + Xpub(2) + "/*))", true, true, true},
        {addr, false, false, true},
        {"raw(51)", false, false, true},
    };
    for (const auto& c : cases) {
        auto desc = MustParse(c.text);
        ASSERT_TRUE(desc);
        EXPECT_EQ(desc->IsRange(), c.range) << c.text;
        EXPECT_EQ(desc->IsSolvable(), c.solvable) << c.text;
        EXPECT_EQ(desc->IsSingleType(), c.single_type) << c.text;
    }
}

/** One ranged key: its text and how the test derives it step by step. */
struct RangedCase {
    std::string text;
    // Feeds Master() to rebuild the root key that the text names, so it must match the number
    // given to Xpub or Xprv in the same row. The loop also uses it to pick out the row that cannot
    // be expanded.
    unsigned char seed;
    std::vector<uint32_t> fixed; //!< steps after the root
    std::optional<uint32_t> wildcard_bit; //!< 0 or HARDENED_BIT; none when unranged
    std::string fingerprint; //!< "" for the root's own
    std::vector<uint32_t> origin_path;
};

TEST_F(DescriptorExpandTest, RangedKeysMatchStepByStepDerivation)
{
    const uint32_t H = HARDENED_BIT;
    // The rows cover plain and hardened steps, both wildcards, a written origin and no wildcard at
    // all. With an origin the reported path is the origin's followed by the steps in the text: the
    // third row at position 5 gives 48h, 1h, 2h, 5.
    const std::vector<RangedCase> cases{
        {"pkh(" + Xpub(30) + "/1/*)", 30, {1}, 0, "", {}},
        {"pkh(" + Xprv(31) + "/1h/2/*h)", 31, {1 | H, 2}, H, "", {}},
        {"pkh([deadbeef/48h/1h]" + Xprv(32) + "/2h/*)", 32, {2 | H}, 0, "deadbeef", {48 | H, 1 | H}},
        {"pkh([deadbeef/48h]" + Xpub(33) + "/7/*')", 33, {7}, std::nullopt, "", {}},
        {"pkh(" + Xprv(34) + "/3h/4h)", 34, {3 | H, 4 | H}, std::nullopt, "", {}},
    };
    std::vector<int> positions;
    for (int i = 0; i <= 50; ++i) positions.push_back(i);
    // The highest index a position can have. With the hardened bit set it becomes 0xffffffff, so
    // the last value of both index halves is covered.
    positions.push_back(0x7fffffff);

    for (const auto& c : cases) {
        auto desc = MustParse(c.text);
        ASSERT_TRUE(desc);
        const CExtKey master = Master(c.seed);
        const bool hardened_wildcard = c.text.find("*h") != std::string::npos || c.text.find("*'") != std::string::npos;
        if (c.seed == 33) {
            // A hardened wildcard under a public key cannot be expanded at all.
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            EXPECT_FALSE(desc->Expand(0, m_keys, scripts, out));
            continue;
        }
        // One cache serves all positions of a row. After the loop it has seen 0 to 50 and the
        // maximum but not 51, which the check past the loop relies on.
        DescriptorCache cache;
        for (const int pos : positions) {
            // Walks from the root one step at a time, apart from the descriptor code. For the
            // first row at position 5 that is root, then 1, then 5.
            CExtKey step = master;
            for (const uint32_t s : c.fixed) {
                CExtKey next;
                ASSERT_TRUE(step.Derive(next, s));
                step = next;
            }
            // The wildcard's index is added to the path only for ranged rows; the row ending in
            // /4h reports the same path at every position.
            std::vector<uint32_t> path = c.origin_path;
            path.insert(path.end(), c.fixed.begin(), c.fixed.end());
            if (c.wildcard_bit) {
                CExtKey next;
                ASSERT_TRUE(step.Derive(next, static_cast<uint32_t>(pos) | *c.wildcard_bit));
                step = next;
                path.push_back(static_cast<uint32_t>(pos) | *c.wildcard_bit);
            }
            // The public derivation agrees wherever it can be used.
            if (std::none_of(c.fixed.begin(), c.fixed.end(), [&](uint32_t s) { return s & H; }) && c.wildcard_bit == 0u) {
                // Public derivation works only when no step is hardened. Checking it here confirms
                // the expected key by a second route before the descriptor is compared with it.
                CExtPubKey pub = master.Neuter();
                for (const uint32_t s : c.fixed) {
                    CExtPubKey next;
                    ASSERT_TRUE(pub.Derive(next, s));
                    pub = next;
                }
                CExtPubKey next;
                ASSERT_TRUE(pub.Derive(next, pos));
                ASSERT_EQ(next.pubkey, step.key.GetPubKey());
            }
            const CPubKey want = step.key.GetPubKey();

            FlatSigningProvider out;
            // This expansion also writes the cache that ExpandFromCache reads a few lines on, so
            // the order of the two calls matters.
            const auto scripts = ExpandAt(*desc, pos, &out, &cache);
            ASSERT_EQ(scripts.size(), 1u);
            EXPECT_EQ(scripts[0], GetScriptForDestination(PKHash(want))) << c.text << " at " << pos;
            ASSERT_TRUE(out.origins.count(want.GetID())) << c.text << " at " << pos;
            const KeyOriginInfo& origin = out.origins.at(want.GetID()).second;
            EXPECT_EQ(HexStr(origin.fingerprint), c.fingerprint.empty() ? Fingerprint(master.key.GetPubKey()) : c.fingerprint);
            EXPECT_EQ(origin.path, path) << c.text << " at " << pos;

            FlatSigningProvider cached_out;
            std::vector<CScript> cached;
            // Given only the cache, the descriptor must return the same scripts and the same
            // origin, including steps that needed a private key the first time.
            ASSERT_TRUE(desc->ExpandFromCache(pos, cache, cached, cached_out)) << c.text << " at " << pos;
            EXPECT_EQ(cached, scripts);
            EXPECT_EQ(cached_out.origins.at(want.GetID()).second, origin) << c.text << " at " << pos;
        }
        // Past the cached positions only a hardened wildcard needs its private key again.
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // Position 51 was not cached. An unhardened wildcard can be derived from the cached parent
        // public key, and a row without a wildcard does not depend on the position. A hardened one
        // would need the private key, so the call has to return false.
        EXPECT_EQ(desc->ExpandFromCache(51, cache, scripts, out), !hardened_wildcard) << c.text;
        if (!hardened_wildcard) {
            EXPECT_EQ(scripts, ExpandAt(*desc, 51));
        }
        // With nothing cached the call fails even for the row whose public key could be derived
        // directly: ExpandFromCache does not fall back to deriving from the text.
        EXPECT_FALSE(desc->ExpandFromCache(0, DescriptorCache{}, scripts, out)) << c.text;
    }
}

TEST_F(DescriptorExpandTest, WriteCacheHoldsWhatEachKindNeeds)
{
    // What gets stored depends on what can be rederived. A hardened wildcard needs the final key
    // of each position; an unhardened one needs just the parent. The last hardened key is kept as
    // well when a private root has hardened steps above the end, and a plain public key needs
    // nothing.
    const struct {
        std::string text;
        size_t parents, derived, last_hardened;
    } cases[] = {
        {"pkh(" + Xprv(40) + "/1h/*h)", 0, 1, 0},
        {"pkh(" + Xprv(40) + "/1h/2/*)", 1, 0, 1},
        {"pkh(" + Xpub(40) + "/1/2/*)", 1, 0, 0},
        {"pkh(" + Xprv(40) + "/1h)", 1, 0, 1},
        {"pkh(" + PubHex(1) + ")", 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto desc = MustParse(c.text);
        ASSERT_TRUE(desc);
        DescriptorCache cache;
        // A single position is expanded, so a hardened wildcard leaves exactly one derived key.
        ExpandAt(*desc, 3, nullptr, &cache);
        size_t derived = 0;
        // Derived keys are held in two levels, by key expression and then by position, so the
        // inner maps are summed.
        for (const auto& [pos, map] : cache.GetCachedDerivedExtPubKeys()) derived += map.size();
        EXPECT_EQ(cache.GetCachedParentExtPubKeys().size(), c.parents) << c.text;
        EXPECT_EQ(derived, c.derived) << c.text;
        EXPECT_EQ(cache.GetCachedLastHardenedExtPubKeys().size(), c.last_hardened) << c.text;
    }
    // Expanding from a cache never needs the private key: a public text reads the same cache.
    auto priv = MustParse("pkh(" + Xprv(41) + "/1h/*)");
    ASSERT_TRUE(priv);
    DescriptorCache cache;
    const auto scripts = ExpandAt(*priv, 7, nullptr, &cache);
    // ToString gives the public text, so this descriptor has no way past the hardened step 1h by
    // itself. It succeeds with the cache written by the private one, and its plain Expand fails.
    auto pub = MustParse(priv->ToString());
    ASSERT_TRUE(pub);
    std::vector<CScript> from_cache;
    FlatSigningProvider out;
    ASSERT_TRUE(pub->ExpandFromCache(7, cache, from_cache, out));
    EXPECT_EQ(from_cache, scripts);
    EXPECT_FALSE(pub->Expand(7, DUMMY_SIGNING_PROVIDER, from_cache, out));
}

// Keys derived ahead into a copy of the cache serve ExpandFromCache as its own derivation
// would, only for ranged keys without a hardened wildcard, only at the positions asked for.
TEST_F(DescriptorExpandTest, KeysDerivedAheadExpandAsDerivedOneByOne)
{
    // ranged_keys counts the key expressions that can be derived ahead. In the sh(multi) row the
    // second key has no wildcard and does not count; the hardened wildcard row counts 0 although
    // it is ranged.
    const struct {
        std::string text;
        size_t ranged_keys;
    } cases[] = {
        {"wpkh([deadbeef/84h/1h/0h]" + Xpub(50) + "/0/*)", 1},
        {"sh(wpkh(" + Xpub(51) + "/1/*))", 1},
        {"tr(" + Xpub(52) + "/0/*)", 1},
        {"sh(multi(1," + Xpub(53) + "/0/*," + Xpub(54) + "))", 1},
        {"wsh(multi(2," + Xpub(55) + "/*,[cafebabe/1]" + Xpub(56) + "/2/*))", 2},
        {"combo(" + Xpub(58) + "/*)", 1},
        {"pkh(" + Xprv(57) + "/1h/*h)", 0},
        {"pkh(" + PubHex(1) + ")", 0},
    };
    for (const auto& c : cases) {
        auto desc = MustParse(c.text);
        ASSERT_TRUE(desc) << c.text;
        DescriptorCache cache;
        for (int pos = 0; pos < 14; ++pos) ExpandAt(*desc, pos, nullptr, &cache);
        // Rows with keys to derive start again from a cache written at position 0 alone, which
        // holds parents and no derived keys. The others keep the full cache, because a hardened
        // wildcard can be expanded from it only at positions written before.
        if (desc->IsRange() && c.ranged_keys > 0) cache = [&] {
            DescriptorCache parents_only;
            ExpandAt(*desc, 0, nullptr, &parents_only);
            return parents_only;
        }();
        DescriptorCache ahead{cache};
        // Fills `ahead`, a copy, for positions 2 up to but not including 12, while `cache` stays
        // as the reference for the comparison below.
        desc->DeriveAheadIntoCache(2, 12, cache, ahead);
        size_t added = 0;
        for (const auto& [key, derived] : ahead.GetCachedDerivedExtPubKeys()) {
            for (const auto& [pos, xpub] : derived) {
                CExtPubKey held;
                // Entries already in the reference were not added by the call and are left out of
                // the count, as happens with the hardened row.
                if (cache.GetCachedDerivedExtPubKey(key, pos, held)) continue;
                EXPECT_GE(pos, 2u) << c.text;
                EXPECT_LT(pos, 12u) << c.text;
                ++added;
            }
        }
        // Ten positions for each ranged key: the wsh row with two of them must add 20, and a row
        // with none must add nothing.
        EXPECT_EQ(added, c.ranged_keys * 10) << c.text;
        // The loop runs over 0 to 13, so it also covers positions on both sides of the range.
        // There `ahead` has no derived key and must still expand through the parent, exactly as
        // the reference does.
        for (int pos = 0; pos < 14; ++pos) {
            std::vector<CScript> plain, from_ahead;
            FlatSigningProvider plain_out, ahead_out;
            const bool expanded{desc->ExpandFromCache(pos, cache, plain, plain_out)};
            EXPECT_EQ(desc->ExpandFromCache(pos, ahead, from_ahead, ahead_out), expanded) << c.text << " at " << pos;
            EXPECT_EQ(from_ahead, plain) << c.text << " at " << pos;
            EXPECT_EQ(ahead_out.pubkeys, plain_out.pubkeys) << c.text << " at " << pos;
            EXPECT_EQ(ahead_out.origins, plain_out.origins) << c.text << " at " << pos;
            EXPECT_EQ(ahead_out.scripts, plain_out.scripts) << c.text << " at " << pos;
        }
    }
}

TEST_F(DescriptorExpandTest, NormalizedTextResolvesHardenedSteps)
{
    const CExtKey master = Master(50);
    CExtKey after_1h;
    ASSERT_TRUE(master.Derive(after_1h, 1 | HARDENED_BIT));
    const std::string r = Fingerprint(master.key.GetPubKey());
    const std::string x = EncodeExtPubKey(after_1h.Neuter());

    const std::vector<std::pair<std::string, std::string>> cases{
        {"pkh(" + Xprv(50) + "/1h/2/*)", "pkh([" + r + "/1h]" + x + "/2/*)"},
        {"pkh([f00dbabe/48']" + Xprv(50) + "/1'/2/*)", "pkh([f00dbabe/48h/1h]" + x + "/2/*)"},
        {"pkh(" + Xprv(50) + "/1h)", "pkh([" + r + "/1h]" + x + ")"},
        {"pkh(" + Xpub(50) + "/1/2/*)", "pkh(" + Xpub(50) + "/1/2/*)"},
        {"pkh(" + Xpub(50) + "/1'/*')", "pkh(" + Xpub(50) + "/1h/*h)"},
        {"wsh(multi(1," + PubHex(1) + ",[f00dbabe]" + Xprv(50) + "/1h/2/*))", "wsh(multi(1," + PubHex(1) + ",[f00dbabe/1h]" + x + "/2/*))"},
    };
    for (const auto& [text, normalized] : cases) {
        auto desc = MustParse(text);
        ASSERT_TRUE(desc);
        DescriptorCache cache;
        const bool hardened_wildcard = text.find("*'") != std::string::npos;
        // The row with a hardened wildcard below a public key cannot be expanded, so its cache
        // stays empty. It can still be normalized, because no key has to be derived for it.
        if (!hardened_wildcard) ExpandAt(*desc, 0, nullptr, &cache);
        std::string out;
        ASSERT_TRUE(desc->ToNormalizedString(m_keys, out)) << text;
        EXPECT_EQ(out, normalized + "#" + GetDescriptorChecksum(normalized));

        // From the public text and the cache alone.
        FlatSigningProvider none;
        std::string error;
        auto pub = Parse(desc->ToString(), none, error);
        ASSERT_TRUE(pub) << error;
        std::string from_cache;
        ASSERT_TRUE(pub->ToNormalizedString(DUMMY_SIGNING_PROVIDER, from_cache, &cache)) << text;
        EXPECT_EQ(from_cache, out);
        // These rows have a hardened step below a private root. Without the private key and
        // without a cache the public key at that depth is out of reach, so the call must report
        // failure.
        if (text.find("1h") != std::string::npos || text.find("1'/2") != std::string::npos) {
            EXPECT_FALSE(pub->ToNormalizedString(DUMMY_SIGNING_PROVIDER, from_cache, nullptr)) << text;
        }

        // The normalized text expands to the same scripts without private keys.
        if (!hardened_wildcard) {
            auto norm = Parse(normalized, none, error);
            ASSERT_TRUE(norm) << error;
            // Expansion gets a provider without keys here, which shows that all hardened steps
            // have moved into the origin and none is left to derive.
            for (int pos = 0; pos < 3; ++pos) {
                std::vector<CScript> scripts;
                FlatSigningProvider unused;
                ASSERT_TRUE(norm->Expand(pos, DUMMY_SIGNING_PROVIDER, scripts, unused)) << normalized;
                EXPECT_EQ(scripts, ExpandAt(*desc, pos)) << normalized;
            }
        }
    }
}

/** Caches that differ from base in one entry of one map. */
CExtPubKey OtherChainCode(CExtPubKey key)
{
    // Flips one bit of the chain code in a copy. The result differs from the given key in a field
    // that the comparison does look at, unlike the version bytes used further down.
    key.chaincode.begin()[0] ^= 1;
    return key;
}

TEST_F(DescriptorExpandTest, MergeAndDiff)
{
    const CExtPubKey a = Master(60).Neuter(), b = Master(61).Neuter(), c = Master(62).Neuter();
    // One entry in each of the three maps, at indexes that differ on purpose: parent under 0, last
    // hardened under 1. A lookup that mixed up the maps would then be noticed by the checks at the
    // end.
    DescriptorCache base;
    base.CacheParentExtPubKey(0, a);
    base.CacheDerivedExtPubKey(0, 5, b);
    base.CacheLastHardenedExtPubKey(1, c);

    const auto same = [](const DescriptorCache& x, const DescriptorCache& y) {
        return x.GetCachedParentExtPubKeys() == y.GetCachedParentExtPubKeys() &&
               x.GetCachedDerivedExtPubKeys() == y.GetCachedDerivedExtPubKeys() &&
               x.GetCachedLastHardenedExtPubKeys() == y.GetCachedLastHardenedExtPubKeys();
    };

    {
        DescriptorCache mine = base;
        const DescriptorCache diff = mine.MergeAndDiff(base);
        EXPECT_TRUE(same(diff, DescriptorCache{}));
        EXPECT_TRUE(same(mine, base));
    }
    {
        DescriptorCache mine = base;
        DescriptorCache more = base;
        more.CacheDerivedExtPubKey(0, 6, c);
        // The returned cache holds only what was new, here position 6, while `mine` itself grows
        // to equal `more`. A caller can thus store the difference alone.
        const DescriptorCache diff = mine.MergeAndDiff(more);
        DescriptorCache want;
        want.CacheDerivedExtPubKey(0, 6, c);
        EXPECT_TRUE(same(diff, want));
        EXPECT_TRUE(same(mine, more));
    }
    {
        // Version bytes take no part in the comparison.
        DescriptorCache mine = base;
        DescriptorCache other = base;
        CExtPubKey versioned = a;
        versioned.version[0] ^= 0xff;
        other.CacheParentExtPubKey(0, versioned);
        EXPECT_TRUE(same(mine.MergeAndDiff(other), DescriptorCache{}));
    }
    // A conflict in any map, beside new entries in the others, throws and changes nothing.
    const struct {
        const char* message;
        void (*conflict)(DescriptorCache&, const CExtPubKey&, const CExtPubKey&, const CExtPubKey&);
    } conflicts[] = {
        {"MergeAndDiff: New cached parent xpub does not match already cached parent xpub",
         [](DescriptorCache& d, const CExtPubKey& a, const CExtPubKey&, const CExtPubKey&) { d.CacheParentExtPubKey(0, OtherChainCode(a)); }},
        {"MergeAndDiff: New cached derived xpub does not match already cached derived xpub",
         [](DescriptorCache& d, const CExtPubKey&, const CExtPubKey& b, const CExtPubKey&) { d.CacheDerivedExtPubKey(0, 5, OtherChainCode(b)); }},
        {"MergeAndDiff: New cached last hardened xpub does not match already cached last hardened xpub",
         [](DescriptorCache& d, const CExtPubKey&, const CExtPubKey&, const CExtPubKey& c) { d.CacheLastHardenedExtPubKey(1, OtherChainCode(c)); }},
    };
    for (const auto& conflict : conflicts) {
        DescriptorCache other = base;
        // Entries that would be new and valid surround the conflict in every map. If merging wrote
        // some of them before it met the conflict, the comparison of `mine` with base below would
        // show it.
        other.CacheParentExtPubKey(7, b);
        other.CacheDerivedExtPubKey(7, 1, a);
        other.CacheDerivedExtPubKey(0, 9, a);
        other.CacheLastHardenedExtPubKey(7, a);
        conflict.conflict(other, a, b, c);
        DescriptorCache mine = base;
        try {
            mine.MergeAndDiff(other);
            ADD_FAILURE() << "no exception for " << conflict.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), conflict.message);
        }
        EXPECT_TRUE(same(mine, base)) << conflict.message;
    }

    // A lookup that misses returns false and leaves its output argument alone. The four misses are
    // a wrong key index, a wrong position, and an index present only in the other map, tried both
    // ways.
    CExtPubKey untouched = c;
    EXPECT_FALSE(base.GetCachedDerivedExtPubKey(3, 5, untouched));
    EXPECT_FALSE(base.GetCachedDerivedExtPubKey(0, 6, untouched));
    EXPECT_FALSE(base.GetCachedParentExtPubKey(1, untouched));
    EXPECT_FALSE(base.GetCachedLastHardenedExtPubKey(0, untouched));
    EXPECT_EQ(untouched, c);
    ASSERT_TRUE(base.GetCachedDerivedExtPubKey(0, 5, untouched));
    EXPECT_EQ(untouched, b);
}

TEST_F(DescriptorExpandTest, TextFormsRoundTrip)
{
    const std::string c = PubHex(1), u = PubHex(2, false), x = XHex(3);
    // Each text, and whether the provider then holds every private key it names.
    const std::vector<std::pair<std::string, bool>> texts{
        {"pk(" + c + ")", false},
        {"pk(" + u + ")", false},
        {"pk(" + Wif(4) + ")", true},
        {"pkh([deadbeef/0h/1']" + Wif(5) + ")", true},
        {"combo(" + Wif(6, false) + ")", true},
        {"wpkh(" + Xprv(70) + "/0/*)", true},
        {"wpkh([d34db33f/84h/0h/0h]" + Xpub(71) + "/0/*)", false},
        {"sh(wpkh(" + Xprv(72) + "/1'/*'))", true},
        {"sh(multi(1," + Xprv(73) + "/0h/*h," + c + "))", false},
        {"sh(sortedmulti(2," + Wif(7) + "," + Wif(8) + "))", true},
        {"wsh(multi(1," + Xpub(74) + "/*,[00000000/1h/2]" + Xprv(75) + "/2/*h))", false},
        {"sh(wsh(pkh(" + Wif(9) + ")))", true},
        {"tr(" + Wif(10) + ")", true},
        {"tr(" + x + ",{pk(" + Xprv(76) + "/0/*),{multi_a(1," + Wif(11) + "," + XHex(12) + "),sortedmulti_a(1," + XHex(13) + "," + Xprv(77) + "/1h/*)}})", false},
        {"tr(" + Wif(15) + ",{pk(" + Xprv(76) + "/0/*),multi_a(1," + Wif(11) + "," + Wif(12) + ")})", true},
        {"rawtr(" + Xprv(78) + "/86h/*)", true},
        {"rawtr(" + Wif(14) + ")", true},
        {"addr(" + EncodeDestination(WitnessV0KeyHash(Secret(1).GetPubKey())) + ")", false},
        {"raw(deadbeef)", false},
        {"multi(2,[00000000/1h/2]" + c + "," + u + ")", false},
        {"pkh(" + Xprv(79) + "/1'/2h/3/*')", true},
    };
    for (const auto& [text, all_private] : texts) {
        auto desc = MustParse(text);
        ASSERT_TRUE(desc) << text;
        const std::string pub = desc->ToString();
        const std::string compat = desc->ToString(true);
        // The checksum suffix is 9 characters long, the # and eight more, and it is computed over
        // the payload in front of it.
        EXPECT_EQ(pub.substr(pub.size() - 9), "#" + GetDescriptorChecksum(Payload(pub)));
        FlatSigningProvider none;
        std::string error;
        // The printed text is parsed with the checksum required and with an empty provider.
        // Printing it again must give the identical string, so the public form is stable after one
        // pass.
        auto again = Parse(pub, none, error, /*require_checksum=*/true);
        ASSERT_TRUE(again) << pub << ": " << error;
        EXPECT_EQ(again->ToString(), pub);
        auto from_compat = Parse(compat, none, error, true);
        ASSERT_TRUE(from_compat) << error;
        EXPECT_EQ(from_compat->ToString(true), compat);
        // The two public forms differ only in hardened markers.
        std::string compat_as_h = compat, pub_as_h = pub;
        // After all markers are made the same, only the payloads are compared: the checksums were
        // computed over different characters and so differ themselves.
        std::replace(compat_as_h.begin(), compat_as_h.end(), '\'', 'h');
        std::replace(pub_as_h.begin(), pub_as_h.end(), '\'', 'h');
        EXPECT_EQ(Payload(compat_as_h), Payload(pub_as_h));

        std::string priv;
        const bool has_private = desc->ToPrivateString(m_keys, priv);
        EXPECT_EQ(has_private, all_private) << text;
        if (has_private) {
            // The private text is read into a fresh provider and printed again from that one
            // alone, so the text must carry every private key itself and cannot lean on m_keys.
            FlatSigningProvider priv_keys;
            auto from_priv = Parse(priv, priv_keys, error, true);
            ASSERT_TRUE(from_priv) << error;
            std::string priv_again;
            ASSERT_TRUE(from_priv->ToPrivateString(priv_keys, priv_again));
            EXPECT_EQ(priv_again, priv);
            EXPECT_EQ(from_priv->ToString(), pub);
        }
        for (int pos = 0; pos < 2; ++pos) EXPECT_EQ(ExpandAt(*again, pos), ExpandAt(*desc, pos)) << pub;
    }
}

TEST_F(DescriptorExpandTest, PrivateTextsNeedEveryKey)
{
    const std::string w = Wif(1), c = PubHex(2);
    struct Case {
        std::string text;
        bool ok;
        std::string priv; //!< payload when ok
    };
    // The third row names just a public x coordinate, yet its private text contains the WIF key:
    // the secret comes from the provider, not from the descriptor. One key without a private half
    // makes the whole call fail, as in the multi row. In the row with an origin, the wildcard
    // written *h is printed as *'.
    const std::vector<Case> cases{
        {"pkh(" + w + ")", true, "pkh(" + w + ")"},
        {"tr(" + w + ")", true, "tr(" + w + ")"},
        {"tr(" + XHex(Secret(1).GetPubKey()) + ")", true, "tr(" + w + ")"},
        {"multi(1," + w + "," + c + ")", false, ""},
        {"pkh(" + Xpub(80) + "/1)", false, ""},
        {"pkh([01020304/5']" + Xprv(80) + "/1'/*h)", true, "pkh([01020304/5']" + Xprv(80) + "/1'/*')"},
        {"raw(51)", false, ""},
        {"addr(" + EncodeDestination(PKHash(Secret(1).GetPubKey())) + ")", false, ""},
    };
    for (const auto& c2 : cases) {
        auto desc = MustParse(c2.text);
        ASSERT_TRUE(desc);
        // A marker value, so that the raw and addr rows can show that their refusal does not touch
        // the output string. For the other refusals nothing is asserted about it.
        std::string out = "before";
        EXPECT_EQ(desc->ToPrivateString(m_keys, out), c2.ok) << c2.text;
        if (c2.ok) {
            EXPECT_EQ(out, c2.priv + "#" + GetDescriptorChecksum(c2.priv));
        } else if (c2.text.rfind("raw", 0) == 0 || c2.text.rfind("addr", 0) == 0) {
            EXPECT_EQ(out, "before");
        }
    }
}

TEST_F(DescriptorExpandTest, ExpandPrivateAndRootKeys)
{
    auto desc = MustParse("wsh(multi(1," + Wif(1) + "," + Xprv(81) + "/1h/*," + PubHex(2) + "))");
    ASSERT_TRUE(desc);
    FlatSigningProvider out;
    // Of the three keys in the script only two have a private half: the WIF key and the child at
    // 1h/4 of the extended key. The third is public, so two entries are expected.
    desc->ExpandPrivate(4, m_keys, out);
    CExtKey step, child;
    ASSERT_TRUE(Master(81).Derive(step, 1 | HARDENED_BIT));
    ASSERT_TRUE(step.Derive(child, 4));
    ASSERT_EQ(out.keys.size(), 2u);
    EXPECT_TRUE(out.keys.count(Secret(1).GetPubKey().GetID()));
    EXPECT_TRUE(out.keys.count(child.key.GetPubKey().GetID()));

    FlatSigningProvider nothing;
    // Without a provider that knows the secrets nothing comes out, although the descriptor was
    // parsed from text containing them: private keys are kept in the provider.
    desc->ExpandPrivate(4, DUMMY_SIGNING_PROVIDER, nothing);
    EXPECT_TRUE(nothing.keys.empty());

    std::set<CPubKey> pubkeys;
    std::set<CExtPubKey> xpubs;
    // Plain keys and extended keys are returned in separate sets. The extended one is the root as
    // written, not a key derived along its path.
    desc->GetPubKeys(pubkeys, xpubs);
    EXPECT_EQ(pubkeys, (std::set<CPubKey>{Secret(1).GetPubKey(), Secret(2).GetPubKey()}));
    EXPECT_EQ(xpubs, (std::set<CExtPubKey>{Master(81).Neuter()}));
}

TEST_F(DescriptorExpandTest, DescriptorIdNamesTheCompatText)
{
    const std::string xp = Xpub(90), k1 = PubHex(1), k2 = PubHex(2);
    // Falls back to a default value when parsing failed, so that a bad text does not end in a null
    // dereference.
    const auto id = [&](const std::string& text) {
        auto desc = MustParse(text);
        return desc ? DescriptorID(*desc) : uint256();
    };
    // The two ways to write a hardened step give the same id, in the path and in the origin alike.
    // The order of keys, the fingerprint and whether an origin step is hardened all change it,
    // even where the resulting script would be the same.
    EXPECT_EQ(id("pkh(" + xp + "/1h/*h)"), id("pkh(" + xp + "/1'/*')"));
    EXPECT_EQ(id("pkh([deadbeef/1h]" + k1 + ")"), id("pkh([deadbeef/1']" + k1 + ")"));
    EXPECT_NE(id("multi(1," + k1 + "," + k2 + ")"), id("multi(1," + k2 + "," + k1 + ")"));
    EXPECT_NE(id("pkh([deadbeef]" + k1 + ")"), id("pkh(" + k1 + ")"));
    EXPECT_NE(id("pkh([deadbeef]" + k1 + ")"), id("pkh([deadbee0]" + k1 + ")"));
    EXPECT_NE(id("pkh([deadbeef/1]" + k1 + ")"), id("pkh([deadbeef/1h]" + k1 + ")"));

    auto desc = MustParse("pkh(" + xp + "/1h/*h)");
    ASSERT_TRUE(desc);
    const std::string compat = desc->ToString(true);
    // The id is the SHA-256 of the compatible text form, checksum included. A change to how that
    // form is printed would therefore change the ids as well.
    EXPECT_EQ(HexStr(DescriptorID(*desc)), HexStr(Sha(std::vector<unsigned char>(compat.begin(), compat.end()))));
}

} // namespace
