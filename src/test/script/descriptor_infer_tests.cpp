// Scripts back to descriptors: inference with what a provider knows, and the JSON object
// of a script that shows the inferred descriptor.
#include <addresstype.h>
#include <core_io.h>
#include <script/descriptor.h>
#include <test/script/descriptor_fixture.h>
#include <test/script/script_helpers.h>
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace descriptor_test;

namespace {

CScript ScriptOf(const std::string& hex) { return ScriptFromHex(hex); }

/** The tree of leaves (depth, script, version) under the internal key, as a provider learns it. */
XOnlyPubKey AddTree(FlatSigningProvider& provider, const XOnlyPubKey& internal, const std::vector<std::tuple<int, CScript, int>>& leaves)
{
    // Leaves must arrive in depth-first order: the builder joins two neighbours of equal depth
    // into their parent. Two leaves at depth 1 therefore close the tree, and so does a single leaf
    // at depth 0, which is itself the root. A list that leaves a branch open fails the IsComplete
    // check.
    TaprootBuilder builder;
    for (const auto& [depth, script, version] : leaves) builder.Add(depth, Span<const unsigned char>(script.data(), script.size()), version);
    EXPECT_TRUE(builder.IsComplete());
    // Finalize tweaks the internal key with the tree's root hash, so the output key can be read
    // only after it. The builder is then stored under that output key, because an output script
    // shows this key and neither the internal key nor the leaves.
    builder.Finalize(internal);
    const XOnlyPubKey output = builder.GetOutput();
    provider.tr_trees[output] = builder;
    return output;
}

// A push of 32 bytes and one opcode, 34 bytes in all: what pk() stands for inside tr().
// GetScriptForRawPubKey pushes the 33-byte key instead, and the table below relies on that being a
// different leaf.
CScript TapPkScript(const XOnlyPubKey& x) { return CScript() << ToByteVector(x) << OP_CHECKSIG; }

class DescriptorInferTest : public DescriptorFixture
{
protected:
    // The members are const and built anew for each test. The two hex strings of a pair depend on
    // these keys, so the keys must stay declared before them.
    const CPubKey k1 = Secret(1).GetPubKey(), k2 = Secret(2).GetPubKey(), k3 = Secret(3).GetPubKey(), k4 = Secret(4).GetPubKey();
    // Without compression the key is 65 bytes: 04, then x, then y. Its last byte, u[64], therefore
    // gives the parity of y.
    const CPubKey u = Secret(5, false).GetPubKey();
    const std::string c1 = PubHex(k1), c2 = PubHex(k2), c3 = PubHex(k3), c4 = PubHex(k4), uh = PubHex(u);

    /** Knows k1, k2 (with an origin) and u, but not k3 or k4. */
    FlatSigningProvider Known() const
    {
        FlatSigningProvider p;
        for (const CPubKey& k : {k1, k2, u}) p.pubkeys.emplace(k.GetID(), k);
        KeyOriginInfo origin;
        // These four bytes print as deadbeef. The path's only step, 0x80000001, is 1 with the
        // hardened bit set and prints as 1h, so k2 appears in expected texts behind [deadbeef/1h].
        origin.fingerprint[0] = 0xde;
        origin.fingerprint[1] = 0xad;
        origin.fingerprint[2] = 0xbe;
        origin.fingerprint[3] = 0xef;
        origin.path = {0x80000001};
        // The origin map is keyed by the key's ID and holds the full key beside its origin. Only
        // k2 gets an entry, so k1 and u are expected to print as bare hex.
        p.origins.emplace(k2.GetID(), std::make_pair(k2, origin));
        return p;
    }

    // One map serves both kinds of script hash. A P2SH output carries the Hash160 of the script,
    // which is its CScriptID; a P2WSH output carries the SHA256, and RIPEMD160 of that gives the
    // same ID.
    static void AddScript(FlatSigningProvider& p, const CScript& s) { p.scripts.emplace(CScriptID(s), s); }

    // Inference and its reverse are checked together, so a table row that merely compares text
    // also proves that the text describes the same script.
    std::string Infer(const CScript& script, const SigningProvider& provider)
    {
        auto desc = InferDescriptor(script, provider);
        EXPECT_TRUE(desc);
        // Whatever is inferred expands back to the script.
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // Inferred text holds finished keys, addresses or raw bytes with nothing left to derive. A
        // provider that knows nothing is therefore enough for the expansion, and position 0 gives
        // the same script as any other.
        if (desc->Expand(0, DUMMY_SIGNING_PROVIDER, scripts, out)) {
            EXPECT_EQ(scripts, std::vector<CScript>{script}) << desc->ToString();
        } else {
            ADD_FAILURE() << desc->ToString() << " does not expand";
        }
        // ToString appends the checksum; cutting it off lets the expected texts be written by
        // hand.
        return Payload(desc->ToString());
    }
};

struct InferCase {
    std::string label;
    CScript script;
    // Runs on a fresh copy of Known() just before inference, to add the scripts or trees that this
    // row may use.
    std::function<void(FlatSigningProvider&)> learn;
    std::string want;
};

// Inference aims for the most specific descriptor it can justify. A hash is opened only if the
// provider knows its preimage and the result is allowed in that place; otherwise the script falls
// back to addr(), or to raw() if it has no address. Taproot outputs without a usable tree become
// rawtr().
TEST_F(DescriptorInferTest, WhatEachScriptBecomes)
{
    const std::string origin2 = "[deadbeef/1h]" + c2;
    std::string hybrid = uh;
    // A hybrid key has the 65 bytes of an uncompressed one, but its first byte also states the
    // parity of y: 06 for even, 07 for odd. Index 1 is the second hex digit of that byte, so 04
    // turns into 06 or 07 and the rest stays. The parity must match, or the row would test a
    // malformed key instead.
    hybrid[1] = (u[64] & 1) ? '7' : '6';
    const CScript pk1 = GetScriptForRawPubKey(k1);
    const CScript pkh1 = GetScriptForDestination(PKHash(k1));
    const CScript wpkh1 = GetScriptForDestination(WitnessV0KeyHash(k1));
    const CScript wpkh_u = GetScriptForDestination(WitnessV0KeyHash(u));
    const CScript pk_u = GetScriptForRawPubKey(u);
    const CScript multi12 = GetScriptForMultisig(1, {k1, k2});
    const CScript multi_u = GetScriptForMultisig(1, {u, k1});
    const CScript op1 = CScript() << OP_1;
    const auto sh = [](const CScript& s) { return GetScriptForDestination(ScriptHash(s)); };
    const auto wsh = [](const CScript& s) { return GetScriptForDestination(WitnessV0ScriptHash(s)); };
    // Builds the fallback text from the script itself, so it fits only scripts that have an
    // address. Rows without one spell out raw() instead.
    const auto addr = [](const CScript& s) {
        CTxDestination d;
        EXPECT_TRUE(ExtractDestination(s, d));
        return "addr(" + EncodeDestination(d) + ")";
    };
    const auto nothing = [](FlatSigningProvider&) {};

    // The numbers of the x-only keys do not follow those of the full keys: x0 comes from k3 and x3
    // from k4. Neither is in Known(), so both print bare, while x2 comes from k2 and must print
    // with its origin.
    const XOnlyPubKey x0{k3}, x1{k1}, x2{k2}, x3{k4};
    const std::string off = OffCurveXHex();
    // 51 is OP_1 and 20 pushes 32 bytes, so this has the exact shape of a taproot output. Its key
    // is no curve point, which rules out rawtr() and leaves the address.
    const CScript p2tr_off = ScriptOf("5120" + off);
    // The first key uses OP_CHECKSIG and the next one OP_CHECKSIGADD, which adds to the running
    // count. OP_NUMEQUAL then compares the count with the threshold of 1, so this is
    // multi_a(1,x2,x3).
    const CScript multi_a = CScript() << ToByteVector(x2) << OP_CHECKSIG << ToByteVector(x3) << OP_CHECKSIGADD << 1 << OP_NUMEQUAL;
    FlatSigningProvider tree_provider;
    // Both leaves sit at depth 1 under one root, with 0xc0, the leaf version of tapscript.
    const XOnlyPubKey tree_out = AddTree(tree_provider, x0, {{1, TapPkScript(x1), 0xc0}, {1, multi_a, 0xc0}});
    FlatSigningProvider odd_version;
    // The first leaf could be explained, but the second has version 0xc2, which tr() cannot
    // express. One such leaf spoils the whole tree, so the row expects rawtr() of the output key.
    const XOnlyPubKey odd_out = AddTree(odd_version, x0, {{1, TapPkScript(x1), 0xc0}, {1, TapPkScript(x2), 0xc2}});
    FlatSigningProvider bad_leaf;
    const XOnlyPubKey bad_out = AddTree(bad_leaf, x0, {{0, op1, 0xc0}});
    FlatSigningProvider p2pk_leaf;
    // This leaf is pk1 with its 33-byte key. In tapscript pk() means a 32-byte key, so writing the
    // leaf as pk() would expand to other bytes; the row expects rawtr().
    const XOnlyPubKey p2pk_out = AddTree(p2pk_leaf, x0, {{0, pk1, 0xc0}});
    const auto p2tr = [](const XOnlyPubKey& k) { return GetScriptForDestination(WitnessV1Taproot(k)); };
    const auto hexx = [](const XOnlyPubKey& k) { return HexStr(Span<const unsigned char>(k.begin(), 32)); };

    // Rows often come in pairs that differ in one condition: the key or script known or not, the
    // key compressed or not. An uncompressed key is fine in bare scripts and in sh(), but under a
    // witness program it forces addr(). In the future witness version, 52 is OP_2 and 10 pushes 16
    // bytes, which are the 32 hex digits that follow.
    const std::vector<InferCase> cases{
        {"bare key", pk1, nothing, "pk(" + c1 + ")"},
        {"bare uncompressed key", pk_u, nothing, "pk(" + uh + ")"},
        {"bare hybrid key", ScriptOf("41" + hybrid + "ac"), nothing, "raw(41" + hybrid + "ac)"},
        {"unknown key hash", GetScriptForDestination(PKHash(k3)), nothing, addr(GetScriptForDestination(PKHash(k3)))},
        {"known key hash", pkh1, nothing, "pkh(" + c1 + ")"},
        {"known key with origin", GetScriptForDestination(PKHash(k2)), nothing, "pkh(" + origin2 + ")"},
        {"known witness key", wpkh1, nothing, "wpkh(" + c1 + ")"},
        {"uncompressed witness key", wpkh_u, nothing, addr(wpkh_u)},
        {"unknown witness key", GetScriptForDestination(WitnessV0KeyHash(k3)), nothing, addr(GetScriptForDestination(WitnessV0KeyHash(k3)))},
        {"bare multisig of unknown keys", GetScriptForMultisig(1, {k3, k4}), nothing, "multi(1," + c3 + "," + c4 + ")"},
        {"bare multisig with a hybrid key", ScriptOf("5121" + c3 + "41" + hybrid + "52ae"), nothing, "raw(5121" + c3 + "41" + hybrid + "52ae)"},
        {"known redeem script", sh(pk1), [&](FlatSigningProvider& p) { AddScript(p, pk1); }, "sh(pk(" + c1 + "))"},
        {"unknown redeem script", sh(pk1), nothing, addr(sh(pk1))},
        {"non-standard redeem script", sh(op1), [&](FlatSigningProvider& p) { AddScript(p, op1); }, addr(sh(op1))},
        {"nested script hash", sh(sh(pk1)), [&](FlatSigningProvider& p) { AddScript(p, sh(pk1)); AddScript(p, pk1); }, addr(sh(sh(pk1)))},
        {"wrapped witness key", sh(wpkh1), [&](FlatSigningProvider& p) { AddScript(p, wpkh1); }, "sh(wpkh(" + c1 + "))"},
        {"wrapped uncompressed witness key", sh(wpkh_u), [&](FlatSigningProvider& p) { AddScript(p, wpkh_u); }, addr(sh(wpkh_u))},
        {"wrapped key hash", sh(pkh1), [&](FlatSigningProvider& p) { AddScript(p, pkh1); }, "sh(pkh(" + c1 + "))"},
        {"wrapped multisig with uncompressed key", sh(multi_u), [&](FlatSigningProvider& p) { AddScript(p, multi_u); }, "sh(multi(1," + uh + "," + c1 + "))"},
        {"wrapped witness multisig", sh(wsh(multi12)), [&](FlatSigningProvider& p) { AddScript(p, wsh(multi12)); AddScript(p, multi12); },
         "sh(wsh(multi(1," + c1 + "," + origin2 + ")))"},
        {"witness key hash script", wsh(pkh1), [&](FlatSigningProvider& p) { AddScript(p, pkh1); }, "wsh(pkh(" + c1 + "))"},
        {"witness script with uncompressed key", wsh(pk_u), [&](FlatSigningProvider& p) { AddScript(p, pk_u); }, addr(wsh(pk_u))},
        {"witness multisig with uncompressed key", wsh(multi_u), [&](FlatSigningProvider& p) { AddScript(p, multi_u); }, addr(wsh(multi_u))},
        {"witness script hash of witness key", wsh(wpkh1), [&](FlatSigningProvider& p) { AddScript(p, wpkh1); }, addr(wsh(wpkh1))},
        {"unknown witness script", wsh(pk1), nothing, addr(wsh(pk1))},
        {"taproot without data", p2tr(x1), nothing, "rawtr(" + hexx(x1) + ")"},
        {"taproot key off the curve", p2tr_off, nothing, addr(p2tr_off)},
        {"taproot tree", p2tr(tree_out), [&](FlatSigningProvider& p) { p.tr_trees = tree_provider.tr_trees; },
         "tr(" + hexx(x0) + ",{pk(" + hexx(x1) + "),multi_a(1,[deadbeef/1h]" + hexx(x2) + "," + hexx(x3) + ")})"},
        {"taproot tree with an odd leaf version", p2tr(odd_out), [&](FlatSigningProvider& p) { p.tr_trees = odd_version.tr_trees; },
         "rawtr(" + hexx(odd_out) + ")"},
        {"taproot tree with an unexplained leaf", p2tr(bad_out), [&](FlatSigningProvider& p) { p.tr_trees = bad_leaf.tr_trees; },
         "rawtr(" + hexx(bad_out) + ")"},
        {"taproot leaf paying a full key", p2tr(p2pk_out), [&](FlatSigningProvider& p) { p.tr_trees = p2pk_leaf.tr_trees; },
         "rawtr(" + hexx(p2pk_out) + ")"},
        {"data carrier", ScriptOf("6a05aabbccddee"), nothing, "raw(6a05aabbccddee)"},
        {"future witness version", ScriptOf("5210" + std::string(32, 'a')), nothing, addr(ScriptOf("5210" + std::string(32, 'a')))},
        {"anchor", ScriptOf("51024e73"), nothing, addr(ScriptOf("51024e73"))},
        {"anything else", op1, nothing, "raw(51)"},
        {"empty script", CScript(), nothing, "raw()"},
    };
    for (const auto& c : cases) {
        // Each row starts from its own copy, so a script learned for one row cannot explain the
        // hash in a later one.
        FlatSigningProvider provider = Known();
        c.learn(provider);
        EXPECT_EQ(Infer(c.script, provider), c.want) << c.label;
    }
}

// Key IDs hash all 33 bytes of a key, parity byte included, while a leaf shows only the x
// coordinate. The lookup therefore has to consider both parities. This provider holds no public
// keys, so the origin entry alone must be enough.
TEST_F(DescriptorInferTest, TaprootKeysCarryTheirOrigins)
{
    const XOnlyPubKey x0{k3}, x1{k1};
    FlatSigningProvider provider;
    const XOnlyPubKey output = AddTree(provider, x0, {{0, TapPkScript(x1), 0xc0}});
    KeyOriginInfo origin;
    // Only the last fingerprint byte is set, which prints as 00000007 with the others at zero.
    // Step 3 has no hardened bit and prints as a plain /3.
    origin.fingerprint[3] = 7;
    origin.path = {3};
    // Stored under the key as it is, whichever parity: found from the x coordinate.
    provider.origins.emplace(k1.GetID(), std::make_pair(k1, origin));
    // The internal key k3 has no entry in the provider and stays bare; the leaf key k1 gets its
    // origin.
    const std::string want = "tr(" + XHex(k3) + ",pk([00000007/3]" + XHex(k1) + "))";
    EXPECT_EQ(Infer(GetScriptForDestination(WitnessV1Taproot(output)), provider), want);
}

/** The key text of an expanded key as inference prints it: origin, then hex. */
std::string KeyWithOrigin(const FlatSigningProvider& out, const CPubKey& key, bool xonly)
{
    // at() throws for a key without an origin, so expansion must have recorded one even for a
    // plain hex key such as key9. The expected text is read from the same provider that inference
    // receives, which ties the two together.
    const auto& origin = out.origins.at(key.GetID()).second;
    return "[" + HexStr(origin.fingerprint) + FormatHDKeypath(origin.path) + "]" + (xonly ? XHex(key) : PubHex(key));
}

CPubKey DerivePath(unsigned char seed, const std::vector<uint32_t>& path)
{
    // Derivation starts from the private master key, so hardened steps work here although an xpub
    // could not take them.
    CExtKey key = Master(seed);
    for (const uint32_t step : path) {
        CExtKey next;
        EXPECT_TRUE(key.Derive(next, step));
        key = next;
    }
    return key.key.GetPubKey();
}

TEST_F(DescriptorInferTest, ExpansionsInferBackWithDerivedKeys)
{
    const uint32_t H = HARDENED_BIT;
    const CPubKey a = DerivePath(1, {0, 0}), b = DerivePath(2, {0}), c = DerivePath(3, {0}), d = DerivePath(4, {0, 0}), e = DerivePath(5, {0}),
                  f = DerivePath(6, {1 | H, 0});
    const std::string k9 = PubHex(9);
    const CPubKey key9 = Secret(9).GetPubKey();
    std::vector<CPubKey> bc{b, c};
    // sortedmulti() puts the derived keys in byte order, whatever the order in the text. The
    // script keeps no trace of the sorting, so it is expected back as a plain multi() with the
    // keys in this order.
    std::sort(bc.begin(), bc.end());

    struct Case {
        std::string text;
        // A function rather than a string, because the origins it prints exist only after the
        // descriptor has been expanded.
        std::function<std::string(const FlatSigningProvider&)> want;
    };
    const std::vector<Case> cases{
        {"wpkh([d34db33f/84h/0h/0h]" + Xpub(1) + "/0/*)", [&](const FlatSigningProvider& o) { return "wpkh(" + KeyWithOrigin(o, a, false) + ")"; }},
        {"pkh(" + Xprv(6) + "/1h/*)", [&](const FlatSigningProvider& o) { return "pkh(" + KeyWithOrigin(o, f, false) + ")"; }},
        {"sh(wsh(sortedmulti(1," + Xpub(3) + "/*," + Xpub(2) + "/*)))",
         [&](const FlatSigningProvider& o) { return "sh(wsh(multi(1," + KeyWithOrigin(o, bc[0], false) + "," + KeyWithOrigin(o, bc[1], false) + ")))"; }},
        {"multi(1," + Xpub(2) + "/*," + k9 + ")",
         [&](const FlatSigningProvider& o) { return "multi(1," + KeyWithOrigin(o, b, false) + "," + KeyWithOrigin(o, key9, false) + ")"; }},
        {"sh(wpkh(" + Xpub(5) + "/*))", [&](const FlatSigningProvider& o) { return "sh(wpkh(" + KeyWithOrigin(o, e, false) + "))"; }},
        {"wsh(pkh(" + Xpub(5) + "/*))", [&](const FlatSigningProvider& o) { return "wsh(pkh(" + KeyWithOrigin(o, e, false) + "))"; }},
        {"tr(" + Xpub(4) + "/0/*,multi_a(1," + Xpub(3) + "/*," + k9 + "))",
         [&](const FlatSigningProvider& o) {
             return "tr(" + KeyWithOrigin(o, d, true) + ",multi_a(1," + KeyWithOrigin(o, c, true) + "," + KeyWithOrigin(o, key9, true) + "))";
         }},
        {"tr(" + Xpub(4) + "/0/*)", [&](const FlatSigningProvider& o) { return "tr(" + KeyWithOrigin(o, d, true) + ")"; }},
    };
    for (const auto& c2 : cases) {
        auto desc = MustParse(c2.text);
        ASSERT_TRUE(desc);
        // Expansion fills this with the public keys, origins, inner scripts and taproot trees it
        // met. Inference then gets this provider and not m_keys, so it depends on what expansion
        // recorded.
        FlatSigningProvider out;
        const auto scripts = ExpandAt(*desc, 0, &out);
        // The next line reads scripts[0], so a wrong count must stop the test here.
        ASSERT_EQ(scripts.size(), 1u);
        EXPECT_EQ(Infer(scripts[0], out), c2.want(out)) << c2.text;
    }

    // In a tree of several leaves, siblings come back in the tree's own order, which follows
    // their hashes rather than the text: each leaf and its depth still come back.
    auto desc = MustParse("tr(" + Xpub(4) + "/0/*,{pk(" + Xpub(2) + "/*),{pk(" + k9 + "),pk(" + Xpub(3) + "/*)}})");
    ASSERT_TRUE(desc);
    FlatSigningProvider out;
    const auto scripts = ExpandAt(*desc, 0, &out);
    ASSERT_EQ(scripts.size(), 1u);
    const std::string inferred = Infer(scripts[0], out);
    const std::string pb = "pk(" + KeyWithOrigin(out, b, true) + ")";
    const std::string p9 = "pk(" + KeyWithOrigin(out, key9, true) + ")", pc = "pk(" + KeyWithOrigin(out, c, true) + ")";
    const std::string head = "tr(" + KeyWithOrigin(out, d, true) + ",";
    // The tree has two branch points and each may show its children in either order, which gives 2
    // x 2 = 4 texts. The pb leaf stays at depth 1 and the other two at depth 2 in all four.
    const std::vector<std::string> shapes{
        head + "{" + pb + ",{" + p9 + "," + pc + "}})", head + "{" + pb + ",{" + pc + "," + p9 + "}})",
        head + "{{" + p9 + "," + pc + "}," + pb + "})", head + "{{" + pc + "," + p9 + "}," + pb + "})",
    };
    EXPECT_NE(std::find(shapes.begin(), shapes.end(), inferred), shapes.end()) << inferred;
}

// Adds nothing of its own, but the main chain's parameters from the base are needed: the expected
// addresses are encoded with them.
class ScriptToUnivTest : public DescriptorFixture
{
};

TEST_F(ScriptToUnivTest, MembersInOrderForEveryType)
{
    const CPubKey k1 = Secret(1).GetPubKey(), k2 = Secret(2).GetPubKey();
    const std::string c1 = PubHex(k1), c2 = PubHex(k2);
    const CScript pk1 = GetScriptForRawPubKey(k1);
    const CScript pkh1 = GetScriptForDestination(PKHash(k1));
    const CScript wpkh1 = GetScriptForDestination(WitnessV0KeyHash(k1));
    const CScript sh_pk = GetScriptForDestination(ScriptHash(pk1));
    const CScript wsh_pkh = GetScriptForDestination(WitnessV0ScriptHash(pkh1));
    const CScript multi = GetScriptForMultisig(1, {k1, k2});
    const XOnlyPubKey x1{k1};
    const CScript p2tr = GetScriptForDestination(WitnessV1Taproot(x1));
    const std::string x1h = XHex(k1);
    // Hash160 of the public key appears in both the pubkeyhash and the witness_v0_keyhash script,
    // so this one value serves two rows.
    const std::string h_pkh = HexStr(Hash160Of(ParseHex(c1)));
    const std::string h_sh = HexStr(Hash160Of(ParseHex(HexStr(pk1))));
    // A witness script hash is a single SHA256 of 32 bytes, unlike the 20-byte Hash160 used for
    // P2SH above. The trip through hex only turns the script into a byte vector.
    const std::string h_wsh = HexStr(Sha(ParseHex(HexStr(pkh1))));
    const std::string unknown_prog(32, 'a');

    // Holds just enough to open the three hashes of k1, pk1 and pkh1. k2 is left out because a
    // bare multisig shows its keys itself.
    FlatSigningProvider provider;
    provider.pubkeys.emplace(k1.GetID(), k1);
    provider.scripts.emplace(CScriptID(pk1), pk1);
    provider.scripts.emplace(CScriptID(pkh1), pkh1);

    const auto address = [](const CScript& s) {
        CTxDestination d;
        ExtractDestination(s, d);
        return EncodeDestination(d);
    };
    const auto with_checksum = [](const std::string& d) { return d + "#" + GetDescriptorChecksum(d); };

    struct Case {
        CScript script;
        std::string asm_text, type;
        std::string desc_without, desc_with; //!< inferred with no provider and with the one above
        bool has_address;
    };
    // Pushes of up to four bytes are printed as little-endian numbers: 4e73 is 0x734e, which is
    // 29518. The five-byte push aabbccddee is too long for that and stays hex. A bare key and a
    // bare multisig have a type but no address.
    const std::vector<Case> cases{
        {CScript() << OP_1 << OP_DROP, "1 OP_DROP", "nonstandard", "raw(5175)", "raw(5175)", false},
        {ScriptFromHex("51024e73"), "1 29518", "anchor", "addr(" + address(ScriptFromHex("51024e73")) + ")", "addr(" + address(ScriptFromHex("51024e73")) + ")", true},
        {pk1, c1 + " OP_CHECKSIG", "pubkey", "pk(" + c1 + ")", "pk(" + c1 + ")", false},
        {pkh1, "OP_DUP OP_HASH160 " + h_pkh + " OP_EQUALVERIFY OP_CHECKSIG", "pubkeyhash", "addr(" + address(pkh1) + ")", "pkh(" + c1 + ")", true},
        {sh_pk, "OP_HASH160 " + h_sh + " OP_EQUAL", "scripthash", "addr(" + address(sh_pk) + ")", "sh(pk(" + c1 + "))", true},
        {multi, "1 " + c1 + " " + c2 + " 2 OP_CHECKMULTISIG", "multisig", "multi(1," + c1 + "," + c2 + ")", "multi(1," + c1 + "," + c2 + ")", false},
        {ScriptFromHex("6a05aabbccddee"), "OP_RETURN aabbccddee", "nulldata", "raw(6a05aabbccddee)", "raw(6a05aabbccddee)", false},
        {wsh_pkh, "0 " + h_wsh, "witness_v0_scripthash", "addr(" + address(wsh_pkh) + ")", "wsh(pkh(" + c1 + "))", true},
        {wpkh1, "0 " + h_pkh, "witness_v0_keyhash", "addr(" + address(wpkh1) + ")", "wpkh(" + c1 + ")", true},
        {p2tr, "1 " + x1h, "witness_v1_taproot", "rawtr(" + x1h + ")", "rawtr(" + x1h + ")", true},
        {ScriptFromHex("5210" + unknown_prog), "2 " + unknown_prog, "witness_unknown", "addr(" + address(ScriptFromHex("5210" + unknown_prog)) + ")",
         "addr(" + address(ScriptFromHex("5210" + unknown_prog)) + ")", true},
    };
    for (const auto& c : cases) {
        // The null provider comes first: a hash then stays an addr(), while scripts that show
        // their keys read the same in both rounds.
        for (const SigningProvider* p : {static_cast<const SigningProvider*>(nullptr), static_cast<const SigningProvider*>(&provider)}) {
            UniValue want(UniValue::VType::Object);
            want.pushKV("asm", c.asm_text);
            want.pushKV("desc", with_checksum(p ? c.desc_with : c.desc_without));
            want.pushKV("hex", HexStr(c.script));
            if (c.has_address) want.pushKV("address", address(c.script));
            want.pushKV("type", c.type);
            UniValue got(UniValue::VType::Object);
            ScriptToUniv(c.script, got, /*include_hex=*/true, /*include_address=*/true, p);
            // Comparing the written JSON rather than the members makes their order part of the
            // check.
            EXPECT_EQ(got.write(), want.write()) << c.type << (p ? " with provider" : "");
        }
        // With both flags off, not only hex and address disappear but desc as well, leaving asm
        // and type.
        UniValue bare(UniValue::VType::Object);
        ScriptToUniv(c.script, bare, /*include_hex=*/false, /*include_address=*/false);
        UniValue want(UniValue::VType::Object);
        want.pushKV("asm", c.asm_text);
        want.pushKV("type", c.type);
        EXPECT_EQ(bare.write(), want.write()) << c.type;
    }
}

} // namespace
