/*
 * Checks the signing providers, which look up scripts, keys, key origins and taproot data by id,
 * and the helpers that map a script to a destination or a destination to a key id. The fixture
 * derives one key, one script and their ids, and the tests load them into flat, fillable, hiding
 * and multi providers. One table puts the same eight questions to nine providers and compares rows
 * of flags. Later tests cover misses, merging, the script stored along with a key, and the size
 * limit. The last two, on the order of key origins and on a null provider, need no fixture.
 */
#include <addresstype.h>
#include <key.h>
#include <outputtype.h>
#include <pubkey.h>
#include <script/script.h>
#include <script/signingprovider.h>

#include <test/script/sign_fixture.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace sign_test;

// Members initialise in declaration order and later ones are computed from earlier ones, so m_key,
// m_pub and m_id must stay in this order, as must m_script and m_script_id.
class SigningProviderTest : public SignTestBase
{
protected:
    CKey m_key = FixedKey(1);
    CPubKey m_pub = m_key.GetPubKey();
    CKeyID m_id = m_pub.GetID();
    CScript m_script = CScript() << OP_2 << OP_DROP << OP_TRUE;
    CScriptID m_script_id{m_script};
    KeyOriginInfo m_origin = [] {
        KeyOriginInfo info;
        info.fingerprint[0] = 0xde;
        info.fingerprint[3] = 0xef;
        info.path = {0x8000002c, 1, 2};
        return info;
    }();

    /** A finished key-path-only builder for the key. */
    static TaprootBuilder KeyPathBuilder(const CPubKey& pub)
    {
        TaprootBuilder b;
        b.Finalize(XOnlyPubKey(pub));
        return b;
    }

    // Fills five maps for the one key and script, so a lookup that fails through a wrapper around
    // this provider fails because of the wrapper and not for lack of data.
    FlatSigningProvider FullFlat() const
    {
        FlatSigningProvider p;
        p.scripts[m_script_id] = m_script;
        p.pubkeys[m_id] = m_pub;
        p.keys[m_id] = m_key;
        p.origins[m_id] = {m_pub, m_origin};
        TaprootBuilder b = KeyPathBuilder(m_pub);
        // The map is keyed by the tweaked output key, not by m_pub, so the builder must be
        // finalised before its output can be used here.
        p.tr_trees[b.GetOutput()] = b;
        return p;
    }

    /** What a provider answers, as one row of flags in slot order. */
    struct Answers {
        // The expected rows are brace-initialised by position, so reordering these flags changes
        // what a row means without a compile error. Ask must fill them in the same order.
        bool get_script, have_script, get_pub, get_key, have_key, get_origin, get_spend, get_builder;
        bool operator==(const Answers&) const = default;
    };

    Answers Ask(const SigningProvider& p) const
    {
        CScript s;
        CPubKey pub;
        CKey key;
        KeyOriginInfo origin;
        TaprootSpendData spend;
        TaprootBuilder builder;
        const XOnlyPubKey output = KeyPathBuilder(m_pub).GetOutput();
        return Answers{p.GetCScript(m_script_id, s), p.HaveCScript(m_script_id), p.GetPubKey(m_id, pub), p.GetKey(m_id, key),
                       p.HaveKey(m_id), p.GetKeyOrigin(m_id, origin), p.GetTaprootSpendData(output, spend), p.GetTaprootBuilder(output, builder)};
    }
};

TEST_F(SigningProviderTest, AnswersByProviderKind)
{
    const FlatSigningProvider flat = FullFlat();
    // Leaves pubkeys empty to show that GetPubKey does not fall back on the other maps, though
    // both keys and origins know the key.
    FlatSigningProvider keys_only;
    keys_only.keys[m_id] = m_key;
    keys_only.origins[m_id] = {m_pub, m_origin};

    FillableSigningProvider fillable;
    fillable.AddKey(m_key);
    fillable.AddCScript(m_script);

    // The flags are hide-secret, then hide-origin. The wrappers point at flat, so flat has to
    // outlive them.
    const HidingSigningProvider hide_both(&flat, true, true);
    const HidingSigningProvider hide_secret(&flat, true, false);
    const HidingSigningProvider hide_origin(&flat, false, true);

    MultiSigningProvider multi_empty;
    MultiSigningProvider multi;
    // The first provider is empty, so a hit has to come from the second and shows that the search
    // goes on after a miss.
    multi.AddProvider(std::make_unique<FlatSigningProvider>());
    multi.AddProvider(std::make_unique<FlatSigningProvider>(FullFlat()));

    struct Row {
        const char* name;
        const SigningProvider& provider;
        Answers expected;
    };
    const Row rows[] = {
        // A flat provider never claims to "have": only the getters find things.
        {"flat", flat, {true, false, true, true, false, true, true, true}},
        // A private key without an entry in pubkeys gives no public key.
        {"flat keys only", keys_only, {false, false, false, true, false, true, false, false}},
        {"fillable", fillable, {true, true, true, true, true, false, false, false}},
        {"hiding both", hide_both, {true, false, true, false, false, false, true, true}},
        {"hiding secret", hide_secret, {true, false, true, false, false, true, true, true}},
        {"hiding origin", hide_origin, {true, false, true, true, false, false, true, true}},
        {"multi empty", multi_empty, {false, false, false, false, false, false, false, false}},
        {"multi second answers", multi, {true, false, true, true, false, true, true, true}},
        {"dummy", DUMMY_SIGNING_PROVIDER, {false, false, false, false, false, false, false, false}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Ask(row.provider), row.expected) << row.name;
    }

    // The values that come out are the stored ones.
    CKey key;
    ASSERT_TRUE(multi.GetKey(m_id, key));
    EXPECT_EQ(key.GetPubKey(), m_pub);
    KeyOriginInfo origin;
    ASSERT_TRUE(hide_secret.GetKeyOrigin(m_id, origin));
    EXPECT_EQ(origin, m_origin);
    CPubKey pub;
    ASSERT_TRUE(fillable.GetPubKey(m_id, pub));
    EXPECT_EQ(pub, m_pub);
}

TEST_F(SigningProviderTest, OutParametersUntouchedOnMiss)
{
    const FlatSigningProvider flat = FullFlat();
    // Both out parameters start with a recognisable value, since an empty one could not tell
    // "untouched" from "cleared".
    CScript s = CScript() << OP_9;
    CPubKey pub = m_pub;
    const CKeyID other = FixedKey(2).GetPubKey().GetID();
    EXPECT_FALSE(flat.GetCScript(CScriptID(CScript() << OP_8), s));
    EXPECT_EQ(s, CScript() << OP_9);
    EXPECT_FALSE(flat.GetPubKey(other, pub));
    EXPECT_EQ(pub, m_pub);
}

TEST_F(SigningProviderTest, PubKeyByXOnlyFindsEitherParity)
{
    // Find a key whose full form has odd y: only that id is in the provider.
    CKey odd_key;
    unsigned char n = 1;
    for (;; ++n) {
        odd_key = FixedKey(n);
        if (odd_key.GetPubKey()[0] == 0x03) break;
    }
    FlatSigningProvider p;
    p.pubkeys[odd_key.GetPubKey().GetID()] = odd_key.GetPubKey();
    CPubKey out;
    // An x-only key has no parity byte, so the lookup has to consider the ids of both the 0x02 and
    // the 0x03 form. With an even key stored, a lookup that tried just 0x02 would pass unnoticed.
    ASSERT_TRUE(p.GetPubKeyByXOnly(XOnlyPubKey(odd_key.GetPubKey()), out));
    EXPECT_EQ(out, odd_key.GetPubKey());
    EXPECT_FALSE(p.GetPubKeyByXOnly(XOnlyPubKey(FixedKey(n + 1).GetPubKey()), out));
}

TEST_F(SigningProviderTest, FlatMergeKeepsThisSide)
{
    const CScript other_script = CScript() << OP_3;
    const CKey key2 = FixedKey(2);
    FlatSigningProvider a;
    a.scripts[m_script_id] = m_script;
    FlatSigningProvider b = FullFlat();
    // Same id, other value: the merge compares nothing and keeps this side's.
    b.scripts[m_script_id] = other_script;
    b.pubkeys[key2.GetPubKey().GetID()] = key2.GetPubKey();

    // b can still be read after the move because entries are transferred one by one, as with
    // std::map::merge: one whose id is already taken stays in its source.
    a.Merge(std::move(b));
    EXPECT_EQ(a.scripts.at(m_script_id), m_script);
    EXPECT_EQ(b.scripts.size(), 1u);
    EXPECT_EQ(b.scripts.at(m_script_id), other_script);
    EXPECT_EQ(a.pubkeys.size(), 2u);
    EXPECT_EQ(a.keys.size(), 1u);
    EXPECT_EQ(a.origins.size(), 1u);
    EXPECT_EQ(a.tr_trees.size(), 1u);
    EXPECT_TRUE(b.pubkeys.empty() && b.keys.empty() && b.origins.empty() && b.tr_trees.empty());
}

TEST_F(SigningProviderTest, FillableLearnsWrappedWitnessScript)
{
    FillableSigningProvider p;
    p.AddKey(m_key);
    const CScript p2wpkh = GetScriptForDestination(WitnessV0KeyHash(m_pub));
    // Adding a compressed key also stores its P2WPKH script, so a P2SH output that wraps it can be
    // resolved from the key alone.
    EXPECT_TRUE(p.HaveCScript(CScriptID(p2wpkh)));
    EXPECT_EQ(p.GetCScripts(), std::set<CScriptID>{CScriptID(p2wpkh)});
    EXPECT_EQ(p.GetKeys(), std::set<CKeyID>{m_id});

    FillableSigningProvider u;
    // Witness v0 key hashes are meant for compressed keys, so no script is stored for this one.
    const CKey ukey = FixedKey(1, /*compressed=*/false);
    u.AddKey(ukey);
    EXPECT_TRUE(u.GetCScripts().empty());
    // The id hashes the serialised key, so the uncompressed form has a different id from the
    // compressed form of the same secret.
    EXPECT_TRUE(u.HaveKey(ukey.GetPubKey().GetID()));
}

TEST_F(SigningProviderTest, FillableAddKeyRunsOverride)
{
    // AddKey has to go through the virtual AddKeyPubKey, so that a subclass sees the key. The
    // override forwards to the base, which does the storing; without that, HaveKey below would
    // fail.
    struct Counting : FillableSigningProvider {
        int calls = 0;
        bool AddKeyPubKey(const CKey& key, const CPubKey& pubkey) override
        {
            ++calls;
            return FillableSigningProvider::AddKeyPubKey(key, pubkey);
        }
    } p;
    EXPECT_TRUE(p.AddKey(m_key));
    EXPECT_EQ(p.calls, 1);
    EXPECT_TRUE(p.HaveKey(m_id));
}

TEST_F(SigningProviderTest, AddCScriptElementLimit)
{
    const std::string line = "FillableSigningProvider::AddCScript(): redeemScripts > 520 bytes are invalid";
    LogCapture capture;
    FillableSigningProvider p;
    const valtype b520(520, OP_NOP), b521(521, OP_NOP);
    // The iterator form copies the bytes as they are, with no push opcode in front, so the scripts
    // are exactly 520 and 521 bytes long.
    const CScript s520(b520.begin(), b520.end());
    const CScript s521(b521.begin(), b521.end());
    EXPECT_TRUE(p.AddCScript(s520));
    EXPECT_TRUE(capture.Matching(line).empty());
    EXPECT_FALSE(p.AddCScript(s521));
    EXPECT_EQ(capture.Matching(line).size(), 1u);
    EXPECT_FALSE(p.AddCScript(s521));
    EXPECT_EQ(capture.Matching(line).size(), 2u);
    EXPECT_TRUE(p.HaveCScript(CScriptID(s520)));
    EXPECT_FALSE(p.HaveCScript(CScriptID(s521)));
    EXPECT_EQ(p.GetCScripts().size(), 1u);
}

TEST_F(SigningProviderTest, KeyForEveryDestinationKind)
{
    const CScript p2wpkh = GetScriptForDestination(WitnessV0KeyHash(m_pub));
    const CScript p2pkh = GetScriptForDestination(PKHash(m_pub));
    // p knows the inner scripts of both P2SH kinds, so the empty answer for "sh of pkh" comes from
    // the kind of script and not from a failed lookup.
    FlatSigningProvider p = FullFlat();
    p.scripts[CScriptID(p2wpkh)] = p2wpkh;
    p.scripts[CScriptID(p2pkh)] = p2pkh;

    // A taproot output with a script tree has no single key.
    TaprootBuilder with_tree;
    const valtype leaf{OP_TRUE};
    with_tree.Add(0, leaf, TAPROOT_LEAF_TAPSCRIPT).Finalize(XOnlyPubKey(m_pub));
    p.tr_trees[with_tree.GetOutput()] = with_tree;
    const XOnlyPubKey key_path_output = KeyPathBuilder(m_pub).GetOutput();

    // The taproot builder is still in place, but the step from the x-only internal key to a full
    // public key now finds nothing.
    FlatSigningProvider no_pub = FullFlat();
    no_pub.pubkeys.clear();

    struct Row {
        const char* name;
        CTxDestination dest;
        const SigningProvider& provider;
        // A default CKeyID stands for "no single key". The pkh and wpkh rows can use the dummy
        // provider because those destinations carry the id themselves.
        CKeyID expected;
    };
    const Row rows[] = {
        {"no destination", CNoDestination(), p, CKeyID()},
        {"pubkey", PubKeyDestination(m_pub), p, CKeyID()},
        {"pkh", PKHash(m_pub), DUMMY_SIGNING_PROVIDER, m_id},
        {"wpkh", WitnessV0KeyHash(m_pub), DUMMY_SIGNING_PROVIDER, m_id},
        {"sh of wpkh", ScriptHash(p2wpkh), p, m_id},
        {"sh of wpkh, script unknown", ScriptHash(p2wpkh), DUMMY_SIGNING_PROVIDER, CKeyID()},
        {"sh of pkh", ScriptHash(p2pkh), p, CKeyID()},
        {"wsh", WitnessV0ScriptHash(p2pkh), p, CKeyID()},
        {"taproot key path", WitnessV1Taproot(key_path_output), p, m_id},
        {"taproot key path, no pubkey", WitnessV1Taproot(key_path_output), no_pub, CKeyID()},
        {"taproot with tree", with_tree.GetOutput(), p, CKeyID()},
        {"anchor", PayToAnchor(), p, CKeyID()},
        {"unknown witness", WitnessUnknown(2, valtype(32, 1)), p, CKeyID()},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(GetKeyForDestination(row.provider, row.dest), row.expected) << row.name;
    }
}

TEST_F(SigningProviderTest, AddAndGetDestinationForScript)
{
    const CScript script = CScript() << OP_1 << m_pub << OP_1 << OP_CHECKMULTISIG;
    const CScript wprog = GetScriptForDestination(WitnessV0ScriptHash(script));
    struct Row {
        OutputType type;
        CTxDestination expected;
        // Compared as a whole map, so an extra entry fails just as a missing one does. P2SH_SEGWIT
        // and BECH32 store the same two scripts and differ in the destination: the hash of wprog,
        // or the witness program itself.
        std::map<CScriptID, CScript> scripts;
    };
    const Row rows[] = {
        {OutputType::LEGACY, ScriptHash(script), {{CScriptID(script), script}}},
        {OutputType::P2SH_SEGWIT, ScriptHash(wprog), {{CScriptID(script), script}, {CScriptID(wprog), wprog}}},
        {OutputType::BECH32, WitnessV0ScriptHash(script), {{CScriptID(script), script}, {CScriptID(wprog), wprog}}},
    };
    for (const auto& row : rows) {
        FlatSigningProvider p;
        EXPECT_EQ(AddAndGetDestinationForScript(p, script, row.type), row.expected) << FormatOutputType(row.type);
        EXPECT_EQ(p.scripts, row.scripts) << FormatOutputType(row.type);
    }

    // An entry already under the id stays as it was.
    FlatSigningProvider p;
    const CScript placeholder = CScript() << OP_RETURN;
    p.scripts[CScriptID(script)] = placeholder;
    AddAndGetDestinationForScript(p, script, OutputType::BECH32);
    EXPECT_EQ(p.scripts.at(CScriptID(script)), placeholder);
    EXPECT_EQ(p.scripts.at(CScriptID(wprog)), wprog);
}

} // namespace

namespace {

TEST(KeyOriginInfoTest, Order)
{
    auto origin = [](unsigned char first_fingerprint_byte, std::vector<uint32_t> path) {
        KeyOriginInfo info;
        info.fingerprint[0] = first_fingerprint_byte;
        info.path = std::move(path);
        return info;
    };
    // Each entry sorts before the next.
    const KeyOriginInfo ordered[] = {
        origin(0x01, {0xffffffff, 7}),
        origin(0x02, {}),
        origin(0x02, {0x80000000}),
        origin(0x02, {1, 0}),
        origin(0x02, {1, 0x80000001}),
        origin(0xff, {}),
    };
    // The table pins the order of comparison: fingerprint, then path length, then path elements as
    // unsigned numbers. {0x80000000} precedes {1, 0} because it is shorter, and {1, 0} precedes
    // {1, 0x80000001}, whose last element would be negative if read as signed.
    for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_TRUE(ordered[i] < ordered[i + 1]) << i;
        EXPECT_FALSE(ordered[i + 1] < ordered[i]) << i;
        EXPECT_FALSE(ordered[i] == ordered[i + 1]) << i;
    }
    EXPECT_FALSE(ordered[0] < ordered[0]);
}

TEST(SigningProviderDeathTest, HidingNeedsAProvider)
{
    // The text is matched against the stderr of the dying child process, so it depends on the
    // wording of the assertion.
    EXPECT_DEATH(HidingSigningProvider(nullptr, true, true), "m_provider != nullptr");
}

} // namespace
