// Miniscript inside wsh() and tr() leaves: parsing, printing, expansion, inference, the
// errors a user gets back, and how descriptor keys count as duplicates.
#include <hash.h>
#include <script/descriptor.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/sign_miniscript.h>
#include <script/signingprovider.h>
#include <test/script/descriptor_fixture.h>
#include <tinyformat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace descriptor_test;

namespace {

std::vector<unsigned char> MsdKeyBytes(unsigned char n) { return ToByteVector(Secret(n).GetPubKey()); }
std::vector<unsigned char> MsdXBytes(unsigned char n)
{
    const CPubKey key = Secret(n).GetPubKey();
    return {key.begin() + 1, key.end()};
}
std::vector<unsigned char> MsdHash160(const std::vector<unsigned char>& bytes)
{
    const uint160 h = Hash160(bytes);
    return {h.begin(), h.end()};
}
CPubKey MsdEvenKey(unsigned char n)
{
    const auto x = MsdXBytes(n);
    return XOnlyPubKey(Span<const unsigned char>{x}).GetEvenCorrespondingCPubKey();
}
// Inference prints the origins that expansion recorded: a key without one of its own is its
// own fingerprint with an empty path.
std::string MsdInferred(unsigned char n) { return "[" + Fingerprint(Secret(n).GetPubKey()) + "]" + PubHex(n); }
/** An inferred tapscript key of a miniscript leaf: the even 33-byte form. */
std::string MsdInferredLeaf(unsigned char n) { return "[" + Fingerprint(MsdEvenKey(n)) + "]" + PubHex(MsdEvenKey(n)); }
/** An inferred internal key or pk() leaf: the 32 bytes. */
std::string MsdInferredX(unsigned char n) { return "[" + Fingerprint(MsdEvenKey(n)) + "]" + XHex(n); }

struct MsdLeaf {
    int depth;
    CScript script;
};

/** The output script a tr() of this internal key and these leaves must expand to. */
CScript MsdTaprootOutput(unsigned char internal, const std::vector<MsdLeaf>& leaves)
{
    TaprootBuilder builder;
    for (const auto& leaf : leaves) builder.Add(leaf.depth, Span<const unsigned char>{leaf.script.data(), leaf.script.size()}, TAPROOT_LEAF_TAPSCRIPT);
    builder.Finalize(XOnlyPubKey(Secret(internal).GetPubKey()));
    return GetScriptForDestination(builder.GetOutput());
}

struct MsdRoundTrip {
    std::string text;
    CScript output;
    std::optional<CScript> witness_script; //!< for wsh(): registered under its script id
    std::string inferred;
};

} // namespace

// Outside the anonymous namespace: the tests derive from it.
class MiniscriptDescriptorTest : public DescriptorFixture
{
protected:
    std::string ParseError(const std::string& text)
    {
        std::string error;
        FlatSigningProvider keys;
        EXPECT_FALSE(Parse(text, keys, error)) << text;
        return error;
    }
};


TEST_F(MiniscriptDescriptorTest, ParsesPrintsExpandsAndInfersBack)
{
    const std::string K1 = PubHex(1), K2 = PubHex(2);
    const std::string H(64, 'c');
    const std::string origin = "[d34db33f/48h/0h]";
    const CScript ws_and_v = CScript() << MsdKeyBytes(1) << OP_CHECKSIGVERIFY << MsdKeyBytes(2) << OP_CHECKSIG;
    const CScript ws_or_d = CScript() << MsdKeyBytes(1) << OP_CHECKSIG << OP_IFDUP << OP_NOTIF << OP_DUP << OP_HASH160
                                      << MsdHash160(MsdKeyBytes(2)) << OP_EQUALVERIFY << OP_CHECKSIGVERIFY << 144 << OP_CHECKSEQUENCEVERIFY << OP_ENDIF;
    const CScript ws_andor = CScript() << MsdKeyBytes(1) << OP_CHECKSIG << OP_NOTIF << MsdKeyBytes(2) << OP_CHECKSIG << OP_ELSE
                                       << OP_SIZE << 32 << OP_EQUALVERIFY << OP_SHA256 << ParseHex(H) << OP_EQUAL << OP_ENDIF;
    const CScript leaf_and_v = CScript() << MsdXBytes(1) << OP_CHECKSIGVERIFY << MsdXBytes(2) << OP_CHECKSIG;
    const CScript leaf_pk = CScript() << MsdXBytes(1) << OP_CHECKSIG;
    const CScript leaf_pkh = CScript() << OP_DUP << OP_HASH160 << MsdHash160(MsdXBytes(2)) << OP_EQUALVERIFY << OP_CHECKSIG;
    const CScript leaf_multi_a = CScript() << MsdXBytes(1) << OP_CHECKSIG << MsdXBytes(2) << OP_CHECKSIGADD << 1 << OP_NUMEQUALVERIFY
                                           << 10 << OP_CHECKSEQUENCEVERIFY;
    const auto wsh = [](const CScript& ws) { return GetScriptForDestination(WitnessV0ScriptHash(ws)); };

    const std::vector<MsdRoundTrip> cases{
        {"wsh(and_v(v:pk(" + K1 + "),pk(" + K2 + ")))", wsh(ws_and_v), ws_and_v,
         "wsh(and_v(v:pk(" + MsdInferred(1) + "),pk(" + MsdInferred(2) + ")))"},
        // pkh() inside wsh() is a descriptor function; inside a fragment it is miniscript.
        {"wsh(or_d(pk(" + K1 + "),and_v(v:pkh(" + K2 + "),older(144))))", wsh(ws_or_d), ws_or_d,
         "wsh(or_d(pk(" + MsdInferred(1) + "),and_v(v:pkh(" + MsdInferred(2) + "),older(144))))"},
        {"wsh(andor(pk(" + origin + K1 + "),sha256(" + H + "),pk(" + K2 + ")))", wsh(ws_andor), ws_andor,
         "wsh(andor(pk(" + origin + K1 + "),sha256(" + H + "),pk(" + MsdInferred(2) + ")))"},
        {"tr(" + XHex(9) + ",and_v(v:pk(" + XHex(1) + "),pk(" + XHex(2) + ")))", MsdTaprootOutput(9, {{0, leaf_and_v}}), std::nullopt,
         "tr(" + MsdInferredX(9) + ",and_v(v:pk(" + MsdInferredLeaf(1) + "),pk(" + MsdInferredLeaf(2) + ")))"},
        // pkh() inside tr() is the miniscript fragment.
        {"tr(" + XHex(9) + ",{pk(" + XHex(1) + "),pkh(" + XHex(2) + ")})", MsdTaprootOutput(9, {{1, leaf_pk}, {1, leaf_pkh}}), std::nullopt,
         "tr(" + MsdInferredX(9) + ",{pk(" + MsdInferredX(1) + "),pkh(" + MsdInferredLeaf(2) + ")})"},
        {"tr(" + XHex(9) + ",and_v(v:multi_a(1," + XHex(1) + "," + XHex(2) + "),older(10)))", MsdTaprootOutput(9, {{0, leaf_multi_a}}), std::nullopt,
         "tr(" + MsdInferredX(9) + ",and_v(v:multi_a(1," + MsdInferredLeaf(1) + "," + MsdInferredLeaf(2) + "),older(10)))"},
    };
    for (const auto& c : cases) {
        auto desc = MustParse(c.text);
        if (!desc) continue;
        EXPECT_EQ(Payload(desc->ToString()), c.text);
        FlatSigningProvider out;
        const auto scripts = ExpandAt(*desc, 0, &out);
        ASSERT_EQ(scripts.size(), 1u) << c.text;
        EXPECT_EQ(HexStr(scripts[0]), HexStr(c.output)) << c.text;
        if (c.witness_script) {
            CScript held;
            EXPECT_TRUE(out.GetCScript(CScriptID(*c.witness_script), held)) << c.text;
        }
        const auto inferred = InferDescriptor(scripts[0], out);
        EXPECT_EQ(Payload(inferred->ToString()), c.inferred) << c.text;
    }
}

TEST_F(MiniscriptDescriptorTest, KeyHashesInferOnlyForKnownKeys)
{
    const std::string text = "tr(" + XHex(9) + ",pkh(" + XHex(2) + "))";
    auto desc = MustParse(text);
    ASSERT_TRUE(desc);
    FlatSigningProvider out;
    const auto scripts = ExpandAt(*desc, 0, &out);
    ASSERT_EQ(scripts.size(), 1u);
    // Expansion registers the leaf key under the hash of its 32 bytes.
    CPubKey held;
    ASSERT_TRUE(out.GetPubKey(CKeyID(Hash160(MsdXBytes(2))), held));
    EXPECT_EQ(held, Secret(2).GetPubKey());

    FlatSigningProvider tree_only;
    tree_only.tr_trees = out.tr_trees;
    const std::string output_key = HexStr(Span<const unsigned char>{scripts[0].data() + 2, 32});
    EXPECT_EQ(Payload(InferDescriptor(scripts[0], tree_only)->ToString()), "rawtr(" + output_key + ")");
    FlatSigningProvider keys_known = tree_only;
    keys_known.pubkeys = out.pubkeys;
    EXPECT_EQ(Payload(InferDescriptor(scripts[0], keys_known)->ToString()), "tr(" + XHex(9) + ",pkh(" + PubHex(MsdEvenKey(2)) + "))");
}

TEST_F(MiniscriptDescriptorTest, PrivateTextNeedsEveryKey)
{
    const std::string priv = "wsh(and_v(v:pk(" + Wif(1) + "),pk(" + Wif(2) + ")))";
    const std::string pub = "wsh(and_v(v:pk(" + PubHex(1) + "),pk(" + PubHex(2) + ")))";
    auto desc = MustParse(priv);
    ASSERT_TRUE(desc);
    EXPECT_EQ(Payload(desc->ToString()), pub);
    std::string text;
    EXPECT_TRUE(desc->ToPrivateString(m_keys, text));
    EXPECT_EQ(Payload(text), priv);

    FlatSigningProvider one_key;
    one_key.keys.emplace(Secret(1).GetPubKey().GetID(), Secret(1));
    EXPECT_FALSE(desc->ToPrivateString(one_key, text));

    // Hardened steps stay as written in every public form.
    const std::string hardened = "wsh(and_v(v:pk(" + Xprv(1) + "/1h/*),pk(" + Xprv(2) + "/1'/*)))";
    const std::string hardened_pub = "wsh(and_v(v:pk(" + Xpub(1) + "/1h/*),pk(" + Xpub(2) + "/1'/*)))";
    auto hdesc = MustParse(hardened);
    ASSERT_TRUE(hdesc);
    EXPECT_EQ(Payload(hdesc->ToString()), hardened_pub);
    EXPECT_EQ(Payload(hdesc->ToString(/*compat_format=*/true)), hardened_pub);
    EXPECT_TRUE(hdesc->ToNormalizedString(m_keys, text));
    EXPECT_EQ(Payload(text), hardened_pub);
    EXPECT_TRUE(hdesc->ToPrivateString(m_keys, text));
    EXPECT_EQ(Payload(text), hardened);
}

TEST_F(MiniscriptDescriptorTest, EveryRefusalHasItsMessage)
{
    const std::string A = PubHex(1), B = PubHex(2);
    const std::string uncompressed = PubHex(3, false);
    const std::string n200(200, 'n');
    // What the key parser says of a key, without the function's prefix.
    const auto key_message = [&](const std::string& text, const std::string& prefix) {
        std::string error = ParseError(text);
        EXPECT_EQ(error.substr(0, prefix.size()), prefix);
        return error.substr(prefix.size());
    };
    const std::string bad_key = key_message("pk(zz)", "pk(): ");
    const std::string tap_uncompressed = key_message("tr(" + uncompressed + ")", "tr(): ");

    const std::vector<std::pair<std::string, std::string>> cases{
        {"wsh(and_v(pk(" + A + "),pk(" + B + ")))", "and_v(pk(" + A + "),pk(" + B + ")) is invalid"},
        {"wsh(or_i(older(1),older(2)))", "or_i(older(1),older(2)) is not sane: malleable witnesses exist"},
        {"wsh(older(1))", "older(1) is not sane: witnesses without signature exist"},
        {"wsh(and_v(v:pk(" + A + "),and_v(v:older(1),older(4194305))))",
         "and_v(v:older(1),older(4194305)) is not sane: contains mixes of timelocks expressed in blocks and seconds"},
        {"wsh(and_v(v:pk(" + A + "),pk(" + A + ")))", "and_v(v:pk(" + A + "),pk(" + A + ")) is not sane: contains duplicate public keys"},
        {"wsh(and_v(v:pk(" + A + ")," + n200 + ":older(1)))",
         "and_v(v:pk(" + A + ")," + n200 + ":older(1)) is not sane: needs witnesses that may exceed resource limits"},
        {"wsh(and_v(v:pk(" + A + "),0))", "and_v(v:pk(" + A + "),0) is not satisfiable"},
        // Key errors come through unwrapped, in wsh(), in sh() and at top level alike; outside
        // wsh() the keys are read as tapscript keys.
        {"wsh(and_v(v:pk(zz),pk(" + B + ")))", bad_key},
        {"sh(and_v(v:pk(" + uncompressed + "),pk(" + B + ")))", tap_uncompressed},
        {"and_v(v:pk(" + uncompressed + "),pk(" + B + "))", tap_uncompressed},
        {"and_v(v:pk(" + A + "),pk(" + B + "))", "Miniscript expressions can only be used in wsh or tr."},
        {"sh(and_v(v:pk(" + A + "),pk(" + B + ")))", "Miniscript expressions can only be used in wsh or tr."},
        {"wsh(nothing(" + A + "))", "A function is needed within P2WSH"},
        {"sh(nothing(" + A + "))", "A function is needed within P2SH"},
        {"nothing(" + A + ")", "'nothing(" + A + ")' is not a valid descriptor function"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(ParseError(text), message) << text;
}

// Each expression's keys are numbered from 0 in its own list, while their key expression
// positions (the keys of the derivation cache) go on through the descriptor.
TEST_F(MiniscriptDescriptorTest, LeafKeysContinueTheDescriptorKeyPositions)
{
    const std::string text = "tr(" + Xpub(10) + "/0/*,{and_v(v:pk(" + Xpub(11) + "/0/*),pk(" + Xpub(12) + "/0/*)),and_v(v:pk(" + Xpub(13) +
                             "/0/*),pk(" + Xpub(14) + "/0/*))})";
    auto desc = MustParse(text);
    ASSERT_TRUE(desc);
    DescriptorCache cache;
    ExpandAt(*desc, 5, nullptr, &cache);
    for (uint32_t pos = 0; pos < 5; ++pos) {
        CExtPubKey parent;
        ASSERT_TRUE(cache.GetCachedParentExtPubKey(pos, parent)) << pos;
        CExtPubKey want;
        ASSERT_TRUE(Master(static_cast<unsigned char>(10 + pos)).Neuter().Derive(want, 0));
        EXPECT_EQ(parent.pubkey, want.pubkey) << pos;
    }
    // Expanding from that cache alone gives the same output.
    std::vector<CScript> from_cache;
    FlatSigningProvider unused;
    ASSERT_TRUE(desc->ExpandFromCache(5, cache, from_cache, unused));
    EXPECT_EQ(from_cache, ExpandAt(*desc, 5));
}

TEST_F(MiniscriptDescriptorTest, SizesComeFromTheTree)
{
    auto desc = MustParse("wsh(and_v(v:pk(" + PubHex(1) + "),pk(" + PubHex(2) + ")))");
    ASSERT_TRUE(desc);
    // Two signatures of up to 72 bytes with their length bytes, the 70-byte script and its length.
    EXPECT_EQ(desc->MaxSatisfactionWeight(true), 146 + 70 + 1);
    EXPECT_EQ(desc->MaxSatisfactionWeight(false), 146 + 70 + 1);
    EXPECT_EQ(desc->MaxSatisfactionElems(), 3);
    EXPECT_TRUE(desc->IsSolvable());
    EXPECT_EQ(desc->GetOutputType(), OutputType::BECH32);
}

// A key that only its private key can derive (a hardened step) compares by its text, so
// different such keys are not taken for one.
TEST_F(MiniscriptDescriptorTest, HardenedKeysAreDuplicatesOnlyWhenTheSameKey)
{
    const std::string dup = "is not sane: contains duplicate public keys";
    const auto two = [](const std::string& a, const std::string& b) { return "wsh(and_v(v:pk(" + a + "),pk(" + b + ")))"; };
    const std::string xa = Xprv(1), xb = Xprv(2);
    const struct {
        std::string text;
        bool duplicate;
    } cases[]{
        {two(xa + "/1h/*", xb + "/1h/*"), false},
        {two(xa + "/1h/*", xa + "/2h/*"), false},
        {two(xa + "/1h/*", xa + "/1'/*"), true},
        {two("[aaaaaaaa/0h]" + xa + "/1h/*", "[bbbbbbbb/1h]" + xa + "/1h/*"), true},
        {two(xa + "/1h/*", Xpub(1) + "/0/*"), false},
        {two(Xpub(1) + "/0/*", Xpub(2) + "/0/*"), false},
        {two(Xpub(1) + "/0/*", Xpub(1) + "/0/*"), true},
        // A derivable key equals the constant key it gives at position 0.
        {two(Xpub(1) + "/0/*", [] {
             CExtPubKey child, grandchild;
             const bool derived = Master(1).Neuter().Derive(child, 0) && child.Derive(grandchild, 0);
             EXPECT_TRUE(derived);
             return PubHex(grandchild.pubkey);
         }()),
         true},
    };
    for (const auto& c : cases) {
        FlatSigningProvider keys;
        std::string error;
        const auto desc = Parse(c.text, keys, error);
        if (c.duplicate) {
            EXPECT_FALSE(desc) << c.text;
            EXPECT_NE(error.find(dup), std::string::npos) << c.text << ": " << error;
        } else {
            EXPECT_TRUE(desc) << c.text << ": " << error;
        }
    }
}

// A 33-byte push is no tapscript key and a 32-byte push no P2WSH key: the real signing and
// descriptor contexts refuse them rather than copying the wrong length into a key.
TEST_F(MiniscriptDescriptorTest, KeyPushesOfTheOtherContextDecodeToNothing)
{
    const auto k33 = MsdKeyBytes(1), k33b = MsdKeyBytes(2);
    const auto x32 = MsdXBytes(1), x32b = MsdXBytes(2);
    const CScript tap_checksig = CScript() << k33 << OP_CHECKSIG;
    const CScript tap_multi_a = CScript() << k33 << OP_CHECKSIG << k33b << OP_CHECKSIGADD << 1 << OP_NUMEQUAL;
    const CScript tap_multi_a_mixed = CScript() << x32 << OP_CHECKSIG << k33b << OP_CHECKSIGADD << 1 << OP_NUMEQUAL;
    const CScript ws_checksig = CScript() << x32 << OP_CHECKSIG;
    const CScript ws_and_v = CScript() << x32 << OP_CHECKSIGVERIFY << x32b << OP_CHECKSIG;

    FlatSigningProvider provider;
    provider.keys.emplace(Secret(1).GetPubKey().GetID(), Secret(1));
    provider.keys.emplace(Secret(2).GetPubKey().GetID(), Secret(2));
    for (const CScript& leaf : {tap_checksig, tap_multi_a, tap_multi_a_mixed}) {
        SignatureData sigdata;
        const uint256 leaf_hash = ComputeTapleafHash(TAPROOT_LEAF_TAPSCRIPT, Span<const unsigned char>{leaf.data(), leaf.size()});
        EXPECT_FALSE(SatisfyTapscriptLeaf(provider, DUMMY_SIGNATURE_CREATOR, leaf, leaf_hash, sigdata)) << HexStr(leaf);

        // Inferred as a tr() leaf it is no miniscript, so only the output key is described.
        TaprootBuilder builder;
        builder.Add(0, Span<const unsigned char>{leaf.data(), leaf.size()}, TAPROOT_LEAF_TAPSCRIPT);
        builder.Finalize(XOnlyPubKey(Secret(9).GetPubKey()));
        FlatSigningProvider tree;
        tree.tr_trees[builder.GetOutput()] = builder;
        const CScript output = GetScriptForDestination(builder.GetOutput());
        EXPECT_EQ(Payload(InferDescriptor(output, tree)->ToString()).substr(0, 6), "rawtr(") << HexStr(leaf);
    }
    for (const CScript& ws : {ws_checksig, ws_and_v}) {
        SignatureData sigdata;
        EXPECT_FALSE(SatisfyWitnessV0Script(provider, DUMMY_SIGNATURE_CREATOR, ws, sigdata)) << HexStr(ws);
        FlatSigningProvider scripts;
        scripts.scripts.emplace(CScriptID(ws), ws);
        const CScript output = GetScriptForDestination(WitnessV0ScriptHash(ws));
        EXPECT_EQ(Payload(InferDescriptor(output, scripts)->ToString()).substr(0, 5), "addr(") << HexStr(ws);
    }
    // The lengths that fit each context still decode.
    SignatureData sigdata;
    const CScript good_leaf = CScript() << x32 << OP_CHECKSIG << x32b << OP_CHECKSIGADD << 1 << OP_NUMEQUAL;
    const uint256 leaf_hash = ComputeTapleafHash(TAPROOT_LEAF_TAPSCRIPT, Span<const unsigned char>{good_leaf.data(), good_leaf.size()});
    EXPECT_TRUE(SatisfyTapscriptLeaf(provider, DUMMY_SIGNATURE_CREATOR, good_leaf, leaf_hash, sigdata));
    const CScript good_ws = CScript() << k33 << OP_CHECKSIGVERIFY << k33b << OP_CHECKSIG;
    EXPECT_TRUE(SatisfyWitnessV0Script(provider, DUMMY_SIGNATURE_CREATOR, good_ws, sigdata));
}
