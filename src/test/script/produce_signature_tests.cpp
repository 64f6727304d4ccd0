/*
 * Checks how ProduceSignature and its companions fill a SignatureData for outputs of many script
 * types. A test builds an output script from the fixture's fixed keys, wraps it in a SpendingTx,
 * and passes a provider (which keys and scripts are known) and a creator (which input and hash
 * type) to ProduceSignature. The SignatureData that comes back is compared piece by piece and,
 * where a spend is expected to work, run through the script interpreter by Verify. SignatureData
 * is input as well as output: several tests feed a partial result into a second run, so the order
 * of those calls matters.
 */
#include <addresstype.h>
#include <hash.h>
#include <key.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <util/strencodings.h>

#include <test/script/sign_fixture.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace sign_test;

// Holds the keys and the helpers that the tests share. The tests name keys by index, so the same
// index in a provider, a script and an expectation means the same key.
class ProduceSignatureTest : public SignTestBase
{
protected:
    // Runs parallel to m_pubs: m_pubs[i] is the public key of m_keys[i]. Both must grow together,
    // or a provider would pair a key ID with the wrong secret.
    std::vector<CKey> m_keys;
    std::vector<CPubKey> m_pubs;

    void SetUp() override
    {
        // Gives six keys, so valid indexes are 0 to 5; index 0 is FixedKey(40) and index 5 is
        // FixedKey(45).
        for (unsigned char n = 40; n < 46; ++n) {
            m_keys.push_back(FixedKey(n));
            m_pubs.push_back(m_keys.back().GetPubKey());
        }
    }

    /** A provider with the private and public keys of the given indexes and the scripts. */
    FlatSigningProvider Provider(const std::vector<size_t>& key_indexes, const std::vector<CScript>& scripts = {}) const
    {
        FlatSigningProvider p;
        for (size_t i : key_indexes) {
            // Secrets and public keys go into separate maps under the same key ID, which lets a
            // test drop one and keep the other.
            p.keys[m_pubs[i].GetID()] = m_keys[i];
            p.pubkeys[m_pubs[i].GetID()] = m_pubs[i];
        }
        // Redeem scripts and witness scripts share this one map. A nested output needs an entry
        // for each script that is hidden behind a hash.
        for (const auto& s : scripts) p.scripts[CScriptID(s)] = s;
        return p;
    }

    // Uses the first n keys in index order, so n may not exceed 6. That order also fixes the order
    // in which signatures must appear in a finished multisig spend.
    CScript Multisig(int required, size_t n) const
    {
        return GetScriptForMultisig(required, std::vector<CPubKey>(m_pubs.begin(), m_pubs.begin() + n));
    }

    // Signatures are stored by key ID as a pair of public key and signature bytes. An absent key
    // gives an empty value, so a missing signature shows up as a failed comparison instead of a
    // dereference of end().
    static valtype SigOf(const SignatureData& d, const CPubKey& pub)
    {
        auto it = d.signatures.find(pub.GetID());
        return it == d.signatures.end() ? valtype{} : it->second.second;
    }

    // Used for scripts that cannot be signed at all. The missing_* fields must stay empty too,
    // because no further key or script would help with such an output.
    static void ExpectNothingRecorded(const SignatureData& d, const std::string& name)
    {
        EXPECT_FALSE(d.complete) << name;
        EXPECT_TRUE(d.scriptSig.empty()) << name;
        EXPECT_TRUE(d.scriptWitness.IsNull()) << name;
        EXPECT_TRUE(d.signatures.empty()) << name;
        EXPECT_TRUE(d.missing_pubkeys.empty() && d.missing_sigs.empty()) << name;
        EXPECT_TRUE(d.missing_redeem_script.IsNull() && d.missing_witness_script.IsNull()) << name;
    }
};

TEST_F(ProduceSignatureTest, EveryStandardOutput)
{
    // The scripts are built once and reused below, since the same bytes have to appear in the
    // output's hash, in the provider and in the expected stack.
    const CScript ms23 = Multisig(2, 3);
    const CScript ms35 = Multisig(3, 5);
    const CScript ms11 = Multisig(1, 1);
    const CScript p2wpkh0 = GetScriptForDestination(WitnessV0KeyHash(m_pubs[0]));
    const CScript p2wsh23 = GetScriptForDestination(WitnessV0ScriptHash(ms23));

    using Expect = std::function<std::pair<CScript, std::vector<valtype>>(const SignatureData&)>;
    // The expectation is a function because the signature bytes are known only after signing. It
    // places the signatures found in the result into the expected layout, returned as scriptSig
    // and witness stack; whether they are valid is left to Verify.
    struct Row {
        std::string name;
        CScript spk;
        FlatSigningProvider provider;
        bool complete;
        Expect expect;
    };
    std::vector<Row> rows;
    rows.push_back({"p2pk", GetScriptForRawPubKey(m_pubs[0]), Provider({0}), true,
                    [&](const SignatureData& d) { return std::make_pair(Pushes({SigOf(d, m_pubs[0])}), std::vector<valtype>{}); }});
    rows.push_back({"p2pkh", GetScriptForDestination(PKHash(m_pubs[0])), Provider({0}), true,
                    [&](const SignatureData& d) { return std::make_pair(Pushes({SigOf(d, m_pubs[0]), SignBytes(m_pubs[0])}), std::vector<valtype>{}); }});
    // The secret is present but the public key is not. A P2PKH output holds only the key's hash,
    // and the spend has to push the key itself, so the run stays incomplete with an empty
    // scriptSig.
    FlatSigningProvider key_no_pub = Provider({0});
    key_no_pub.pubkeys.clear();
    rows.push_back({"p2pkh without pubkey", GetScriptForDestination(PKHash(m_pubs[0])), key_no_pub, false,
                    [&](const SignatureData&) { return std::make_pair(CScript(), std::vector<valtype>{}); }});
    // The leading empty push is the extra element that OP_CHECKMULTISIG pops from the stack.
    // Without it even a correct signature would not satisfy the script.
    rows.push_back({"bare 1-of-1", ms11, Provider({0}), true,
                    [&](const SignatureData& d) { return std::make_pair(Pushes({{}, SigOf(d, m_pubs[0])}), std::vector<valtype>{}); }});
    // Keys 0 and 2 sign while key 1 is skipped. The signatures follow the key order of the script,
    // and the redeem script is the last push.
    rows.push_back({"p2sh 2-of-3", GetScriptForDestination(ScriptHash(ms23)), Provider({0, 2}, {ms23}), true,
                    [&](const SignatureData& d) {
                        return std::make_pair(Pushes({{}, SigOf(d, m_pubs[0]), SigOf(d, m_pubs[2]), SignBytes(ms23)}), std::vector<valtype>{});
                    }});
    // The scriptSig stays empty for a native witness output; the signature and the public key go
    // into the witness instead.
    rows.push_back({"p2wpkh", p2wpkh0, Provider({0}), true,
                    [&](const SignatureData& d) { return std::make_pair(CScript(), std::vector<valtype>{SigOf(d, m_pubs[0]), SignBytes(m_pubs[0])}); }});
    rows.push_back({"p2sh-p2wpkh", GetScriptForDestination(ScriptHash(p2wpkh0)), Provider({0}, {p2wpkh0}), true,
                    [&](const SignatureData& d) {
                        // Exactly one push of the 22-byte program: 16 00 14 and the key hash.
                        valtype want{0x16, 0x00, 0x14};
                        // The push is assembled from raw bytes rather than through Pushes, so the
                        // expected encoding does not depend on that helper.
                        const CKeyID id = m_pubs[0].GetID();
                        want.insert(want.end(), id.begin(), id.end());
                        return std::make_pair(CScript(want.begin(), want.end()), std::vector<valtype>{SigOf(d, m_pubs[0]), SignBytes(m_pubs[0])});
                    }});
    // One of two required signatures is there, so an empty element fills the open slot: the stack
    // is empty, signature of key 1, empty, witness script.
    rows.push_back({"p2wsh 2-of-3 one key", p2wsh23, Provider({1}, {ms23}), false,
                    [&](const SignatureData& d) { return std::make_pair(CScript(), std::vector<valtype>{{}, SigOf(d, m_pubs[1]), {}, SignBytes(ms23)}); }});
    rows.push_back({"p2wsh 2-of-3", p2wsh23, Provider({1, 2}, {ms23}), true,
                    [&](const SignatureData& d) {
                        return std::make_pair(CScript(), std::vector<valtype>{{}, SigOf(d, m_pubs[1]), SigOf(d, m_pubs[2]), SignBytes(ms23)});
                    }});
    // A shortfall of two gets one placeholder.
    rows.push_back({"p2wsh 3-of-5 one key", GetScriptForDestination(WitnessV0ScriptHash(ms35)), Provider({4}, {ms35}), false,
                    [&](const SignatureData& d) { return std::make_pair(CScript(), std::vector<valtype>{{}, SigOf(d, m_pubs[4]), {}, SignBytes(ms35)}); }});
    // Two hashes are nested here, so the provider needs both scripts: wsh11 answers the P2SH hash
    // and ms11 the witness program inside it. The scriptSig reveals only wsh11; ms11 goes last in
    // the witness.
    const CScript wsh11 = GetScriptForDestination(WitnessV0ScriptHash(ms11));
    rows.push_back({"p2sh-p2wsh 1-of-1", GetScriptForDestination(ScriptHash(wsh11)), Provider({0}, {ms11, wsh11}), true,
                    [&](const SignatureData& d) { return std::make_pair(Pushes({SignBytes(wsh11)}), std::vector<valtype>{{}, SigOf(d, m_pubs[0]), SignBytes(ms11)}); }});
    // An anchor output needs neither key nor witness data, so an empty provider already gives a
    // complete result.
    rows.push_back({"anchor", GetScriptForDestination(PayToAnchor()), Provider({}), true,
                    [&](const SignatureData&) { return std::make_pair(CScript(), std::vector<valtype>{}); }});

    for (auto& row : rows) {
        // Each row gets its own transaction and a fresh SignatureData, so no signature carries
        // over from the row before.
        SpendingTx s({CTxOut(70000, row.spk)});
        SignatureData d;
        EXPECT_EQ(ProduceSignature(row.provider, s.Creator(0, SIGHASH_ALL), row.spk, d), row.complete) << row.name;
        EXPECT_EQ(d.complete, row.complete) << row.name;
        const auto [want_sig, want_wit] = row.expect(d);
        EXPECT_EQ(HexStr(d.scriptSig), HexStr(want_sig)) << row.name;
        EXPECT_EQ(d.scriptWitness.stack, want_wit) << row.name;
        ScriptError err;
        // Verification must agree with the completeness flag in both directions: an incomplete
        // row, placeholders included, has to be rejected by the interpreter.
        EXPECT_EQ(s.Verify(0, d, &err), row.complete) << row.name << ": " << ScriptErrorString(err);
        // The last byte of an ECDSA signature is its hash type. Rows without signatures pass
        // through this loop without a check.
        for (const auto& [id, entry] : d.signatures) EXPECT_EQ(entry.second.back(), SIGHASH_ALL) << row.name;
    }
}

TEST_F(ProduceSignatureTest, MissingDataIsRecorded)
{
    const CScript ms23 = Multisig(2, 3);
    SignatureData d;
    // This one transaction serves the whole test. The later calls pass scripts that differ from
    // its spent output, which does no harm because only the recorded gaps are examined and nothing
    // is verified.
    SpendingTx s({CTxOut(1, GetScriptForDestination(PKHash(m_pubs[3])))});
    EXPECT_FALSE(ProduceSignature(Provider({}), s.Creator(0), s.spent[0].scriptPubKey, d));
    // The key ID comes from the hash in the script itself, so it can be reported although the
    // provider knows nothing about the key.
    EXPECT_EQ(d.missing_pubkeys, std::vector<CKeyID>{m_pubs[3].GetID()});

    SignatureData sh;
    EXPECT_FALSE(ProduceSignature(Provider({}), s.Creator(0), GetScriptForDestination(ScriptHash(ms23)), sh));
    // With the script unknown, its hash is all that can be reported. P2SH gives a 20-byte hash
    // here, while the P2WSH case below gives a 32-byte one.
    EXPECT_EQ(sh.missing_redeem_script, uint160(CScriptID(ms23)));

    SignatureData wsh;
    EXPECT_FALSE(ProduceSignature(Provider({}), s.Creator(0), GetScriptForDestination(WitnessV0ScriptHash(ms23)), wsh));
    EXPECT_EQ(wsh.missing_witness_script, uint256(WitnessV0ScriptHash(ms23)));

    // Every key of a multisig is tried: the two that cannot sign are listed.
    SignatureData ms;
    EXPECT_FALSE(ProduceSignature(Provider({1}, {ms23}), s.Creator(0), GetScriptForDestination(WitnessV0ScriptHash(ms23)), ms));
    // Key 0 fails, key 1 signs, key 2 fails, and the failures are listed in script order. One
    // signature is short of the two required, hence the false result above.
    EXPECT_EQ(ms.missing_sigs, (std::vector<CKeyID>{m_pubs[0].GetID(), m_pubs[2].GetID()}));
    EXPECT_EQ(ms.signatures.size(), 1u);
}

TEST_F(ProduceSignatureTest, UnspendableOutputsRecordNothing)
{
    // The last row is a version 2 witness program of 32 bytes: well formed, but with no signing
    // rule attached to its version.
    const std::pair<const char*, CScript> rows[] = {
        {"op_return", CScript() << OP_RETURN << valtype(4, 1)},
        {"nonstandard", CScript() << OP_ADD << OP_5 << OP_EQUAL},
        {"unknown witness", CScript() << OP_2 << valtype(32, 7)},
    };
    for (const auto& [name, spk] : rows) {
        SpendingTx s({CTxOut(1, spk)});
        SignatureData d;
        // The provider holds real keys, so the failure is down to the kind of script and not to an
        // empty provider.
        EXPECT_FALSE(ProduceSignature(Provider({0, 1}), s.Creator(0), spk, d)) << name;
        ExpectNothingRecorded(d, name);
    }
}

TEST_F(ProduceSignatureTest, WitnessMultisigCompletesWithSecondSigner)
{
    const CScript ms23 = Multisig(2, 3);
    const CScript spk = GetScriptForDestination(WitnessV0ScriptHash(ms23));
    SpendingTx s({CTxOut(5000, spk)});

    // Stays partial, with only key 0's signature, until the merge further down. The resumed run
    // therefore works on a copy.
    SignatureData first;
    EXPECT_FALSE(ProduceSignature(Provider({0}, {ms23}), s.Creator(0), spk, first));
    // Another run with a provider that knows the second key completes it.
    SignatureData resumed = first;
    EXPECT_TRUE(ProduceSignature(Provider({2}), s.Creator(0), spk, resumed));
    // Key 0's signature is carried over from the first run, and only key 2's is new. The second
    // provider had no scripts, so the witness script also came from the carried data.
    EXPECT_EQ(resumed.scriptWitness.stack, (std::vector<valtype>{{}, SigOf(first, m_pubs[0]), SigOf(resumed, m_pubs[2]), SignBytes(ms23)}));
    EXPECT_TRUE(s.Verify(0, resumed));

    // So does merging a co-signer's partial data.
    SignatureData second;
    EXPECT_FALSE(ProduceSignature(Provider({1}, {ms23}), s.Creator(0), spk, second));
    // After the merge the data holds the signatures of keys 0 and 1, which meets the threshold of
    // two. That is why the next run succeeds with a provider that has no keys.
    first.MergeSignatureData(second);
    EXPECT_TRUE(ProduceSignature(DUMMY_SIGNING_PROVIDER, s.Creator(0), spk, first));
    EXPECT_TRUE(s.Verify(0, first));

    // Complete data is left alone.
    const CScript before = first.scriptSig;
    // An OP_RETURN script could never be signed, so a true result shows that data already marked
    // complete is accepted before the script is looked at.
    EXPECT_TRUE(ProduceSignature(DUMMY_SIGNING_PROVIDER, s.Creator(0), CScript() << OP_RETURN, first));
    EXPECT_EQ(first.scriptSig, before);
}

TEST_F(ProduceSignatureTest, TaprootKeyPath)
{
    const XOnlyPubKey internal(m_pubs[0]);
    const valtype leaf = SignBytes(CScript() << ToByteVector(XOnlyPubKey(m_pubs[1])) << OP_CHECKSIG);

    // Finalizing without a leaf gives an output that can be spent by key path only. The second
    // builder commits to one leaf at depth 0, which makes it the root, so the two output keys
    // differ.
    TaprootBuilder no_tree;
    no_tree.Finalize(internal);
    TaprootBuilder with_tree;
    with_tree.Add(0, leaf, TAPROOT_LEAF_TAPSCRIPT).Finalize(internal);

    FlatSigningProvider p_no_tree = Provider({0});
    // Trees are filed under the output key, the only key visible in the script. This entry is what
    // leads from the output back to the internal key and the tweak needed to sign.
    p_no_tree.tr_trees[no_tree.GetOutput()] = no_tree;
    FlatSigningProvider p_tree = Provider({0});
    p_tree.tr_trees[with_tree.GetOutput()] = with_tree;
    // The provider holds the output key's own secret: it signs untweaked.
    const CScript own = GetScriptForDestination(WitnessV1Taproot(XOnlyPubKey(m_pubs[2])));

    struct Row {
        const char* name;
        CScript spk;
        const FlatSigningProvider provider;
        int hash_type;
        // A Schnorr signature is 64 bytes with SIGHASH_DEFAULT. Any other type is appended as one
        // byte, so 0x81 (ALL with ANYONECANPAY) gives 65.
        size_t sig_size;
    };
    const Row rows[] = {
        {"no tree", GetScriptForDestination(no_tree.GetOutput()), p_no_tree, SIGHASH_DEFAULT, 64},
        {"with tree", GetScriptForDestination(with_tree.GetOutput()), p_tree, SIGHASH_DEFAULT, 64},
        {"output key's own secret", own, Provider({2}), SIGHASH_DEFAULT, 64},
        {"all anyonecanpay", GetScriptForDestination(no_tree.GetOutput()), p_no_tree, 0x81, 65},
    };
    for (const auto& row : rows) {
        SpendingTx s({CTxOut(900, row.spk)});
        SignatureData d;
        EXPECT_TRUE(ProduceSignature(row.provider, s.Creator(0, row.hash_type), row.spk, d)) << row.name;
        EXPECT_TRUE(d.witness) << row.name;
        EXPECT_TRUE(d.scriptSig.empty()) << row.name;
        ASSERT_EQ(d.taproot_key_path_sig.size(), row.sig_size) << row.name;
        // A key path spend has the signature as its only witness element, even when the output
        // also commits to a script tree.
        EXPECT_EQ(d.scriptWitness.stack, std::vector<valtype>{d.taproot_key_path_sig}) << row.name;
        EXPECT_TRUE(s.Verify(0, d)) << row.name;
    }

    // The tree's builder and spend data come along.
    SpendingTx s({CTxOut(900, GetScriptForDestination(with_tree.GetOutput()))});
    SignatureData d;
    ASSERT_TRUE(ProduceSignature(p_tree, s.Creator(0), s.spent[0].scriptPubKey, d));
    EXPECT_TRUE(d.taproot_builder.has_value());
    EXPECT_EQ(d.taproot_spend_data.internal_key, internal);
    EXPECT_EQ(d.taproot_spend_data.scripts.size(), 1u);

    // Without the spent outputs nothing signs, and an existing witness survives.
    SignatureData kept;
    // A recognizable marker, not a real signature: the failed run below must leave exactly these
    // bytes in place.
    kept.scriptWitness.stack = {valtype(64, 5)};
    // This creator is given the amount but no precomputed data about the spent outputs. The
    // taproot signature hash commits to the amounts and scripts of the spent outputs, so it cannot
    // be computed.
    const MutableTransactionSignatureCreator no_data(s.tx, 0, 900, SIGHASH_DEFAULT);
    EXPECT_FALSE(ProduceSignature(p_tree, no_data, s.spent[0].scriptPubKey, kept));
    EXPECT_EQ(kept.scriptWitness.stack, std::vector<valtype>{valtype(64, 5)});
}

TEST_F(ProduceSignatureTest, EveryHashTypeVerifies)
{
    const CScript wpkh = GetScriptForDestination(WitnessV0KeyHash(m_pubs[0]));
    TaprootBuilder tr;
    tr.Finalize(XOnlyPubKey(m_pubs[0]));
    FlatSigningProvider p = Provider({0});
    p.tr_trees[tr.GetOutput()] = tr;
    const CScript taproot = GetScriptForDestination(tr.GetOutput());

    const int hash_types[] = {SIGHASH_DEFAULT, SIGHASH_ALL, SIGHASH_NONE, SIGHASH_SINGLE, 0x81, 0x82, 0x83};
    for (int ht : hash_types) {
        // Both inputs are signed with the same hash type in one transaction, input 0 by ECDSA and
        // input 1 by Schnorr, so the two conventions can be compared side by side.
        SpendingTx s({CTxOut(1234, wpkh), CTxOut(5678, taproot)});
        SignatureData dw, dt;
        ASSERT_TRUE(ProduceSignature(p, s.Creator(0, ht), wpkh, dw)) << ht;
        ASSERT_TRUE(ProduceSignature(p, s.Creator(1, ht), taproot, dt)) << ht;
        // ECDSA has no implicit type, so SIGHASH_DEFAULT (0) must be written as SIGHASH_ALL (1).
        // The others appear unchanged; 0x83 ends the signature with 0x83.
        EXPECT_EQ(dw.scriptWitness.stack[0].back(), ht == SIGHASH_DEFAULT ? SIGHASH_ALL : ht) << ht;
        if (ht == SIGHASH_DEFAULT) {
            EXPECT_EQ(dt.scriptWitness.stack[0].size(), 64u);
        } else {
            // Asserted before back() is read, so that the final byte is known to be the appended
            // type and not part of a 64-byte signature.
            ASSERT_EQ(dt.scriptWitness.stack[0].size(), 65u);
            EXPECT_EQ(dt.scriptWitness.stack[0].back(), ht);
        }
        EXPECT_TRUE(s.Verify(0, dw)) << ht;
        EXPECT_TRUE(s.Verify(1, dt)) << ht;
    }
}

TEST_F(ProduceSignatureTest, DummyCreators)
{
    // A P2PKH with a known compressed key: 106 bytes, no private key needed.
    FlatSigningProvider pubs_only;
    // The public key is still required, because a P2PKH spend has to push it; only the signature
    // can be made up.
    pubs_only.pubkeys[m_pubs[0].GetID()] = m_pubs[0];
    SignatureData d;
    EXPECT_TRUE(ProduceSignature(pubs_only, DUMMY_SIGNATURE_CREATOR, GetScriptForDestination(PKHash(m_pubs[0])), d));
    // The sum is 1 + 71 for the pushed placeholder signature and 1 + 33 for the compressed key.
    // The maximum-size creator below uses a signature one byte longer, which gives 107.
    EXPECT_EQ(d.scriptSig.size(), 106u);
    valtype dummy;
    // An empty key ID and an empty script are enough here, since the placeholder does not depend
    // on them. The same bytes must turn up in the scriptSig.
    DUMMY_SIGNATURE_CREATOR.CreateSig(DUMMY_SIGNING_PROVIDER, dummy, CKeyID(), CScript(), SigVersion::BASE);
    EXPECT_EQ(d.scriptSig, Pushes({dummy, SignBytes(m_pubs[0])}));

    SignatureData dmax;
    EXPECT_TRUE(ProduceSignature(pubs_only, DUMMY_MAXIMUM_SIGNATURE_CREATOR, GetScriptForDestination(PKHash(m_pubs[0])), dmax));
    EXPECT_EQ(dmax.scriptSig.size(), 107u);

    // Any taproot output: complete by key path, even with the internal key unknown.
    SignatureData t;
    EXPECT_TRUE(ProduceSignature(DUMMY_SIGNING_PROVIDER, DUMMY_SIGNATURE_CREATOR, GetScriptForDestination(WitnessV1Taproot(XOnlyPubKey(m_pubs[3]))), t));
    // The placeholder has the 64-byte size of a signature with the default hash type.
    EXPECT_EQ(t.scriptWitness.stack, std::vector<valtype>{valtype(64, 0)});
}

// Calls the creator directly and stacks the witness by hand, so the leaf signature and the control
// block are tested apart from ProduceSignature's choice of spending path.
TEST_F(ProduceSignatureTest, TapscriptLeafAtCreatorLevel)
{
    const XOnlyPubKey internal(m_pubs[0]);
    const valtype leaf1 = SignBytes(CScript() << ToByteVector(XOnlyPubKey(m_pubs[1])) << OP_CHECKSIG);
    const valtype leaf2 = SignBytes(CScript() << ToByteVector(XOnlyPubKey(m_pubs[2])) << OP_CHECKSIG);
    TaprootBuilder b;
    // Two leaves at depth 1 make a full tree in which each is the other's sibling, so their
    // control blocks carry different hashes.
    b.Add(1, leaf1, TAPROOT_LEAF_TAPSCRIPT).Add(1, leaf2, TAPROOT_LEAF_TAPSCRIPT).Finalize(internal);
    const TaprootSpendData spend = b.GetSpendData();
    // Scripts are looked up by script bytes and leaf version, 0xc0 being tapscript. The value is a
    // set of control blocks, and each leaf was added once, so the first is taken.
    const valtype control1 = *spend.scripts.at({leaf1, 0xc0}).begin();
    const valtype control2 = *spend.scripts.at({leaf2, 0xc0}).begin();

    SpendingTx s({CTxOut(4321, GetScriptForDestination(b.GetOutput()))});
    const uint256 leaf_hash = ComputeTapleafHash(TAPROOT_LEAF_TAPSCRIPT, leaf1);
    valtype sig;
    // The leaf hash ties the signature to this one leaf. No merkle root is passed because the key
    // inside a leaf signs as it is, without the output key's tweak.
    ASSERT_TRUE(s.Creator(0).CreateSchnorrSig(Provider({1}), sig, XOnlyPubKey(m_pubs[1]), &leaf_hash, nullptr, SigVersion::TAPSCRIPT));
    ASSERT_EQ(sig.size(), 64u);

    SignatureData d;
    d.scriptWitness.stack = {sig, leaf1, control1};
    EXPECT_TRUE(s.Verify(0, d));
    // control2 names leaf1 as the sibling, so together with leaf1 it leads to a different root.
    // The commitment check fails before the signature is considered, hence the program mismatch
    // error.
    d.scriptWitness.stack = {sig, leaf1, control2};
    ScriptError err;
    EXPECT_FALSE(s.Verify(0, d, &err));
    EXPECT_EQ(err, SCRIPT_ERR_WITNESS_PROGRAM_MISMATCH);
}

// SIGHASH_SINGLE commits to the output at the input's own index. Where there is none, the
// signature would cover no output, so the creator must refuse.
TEST_F(ProduceSignatureTest, SingleWithoutMatchingOutputIsNotSigned)
{
    const CScript ms11 = Multisig(1, 1);
    struct Row {
        const char* name;
        CScript spk;
        FlatSigningProvider provider;
    };
    const Row rows[] = {
        {"p2pkh", GetScriptForDestination(PKHash(m_pubs[0])), Provider({0})},
        {"p2wpkh", GetScriptForDestination(WitnessV0KeyHash(m_pubs[0])), Provider({0})},
        {"p2wsh multisig", GetScriptForDestination(WitnessV0ScriptHash(ms11)), Provider({0}, {ms11})},
    };
    for (const auto& row : rows) {
        // The int{} conversion gives both list elements one type, which the braced list in a
        // range-for needs in order to deduce it.
        for (int ht : {int{SIGHASH_SINGLE}, SIGHASH_SINGLE | SIGHASH_ANYONECANPAY}) {
            // Three inputs, two outputs: index 2 has no output of its own.
            SpendingTx s({CTxOut(100, row.spk), CTxOut(200, row.spk), CTxOut(300, row.spk)}, 2);
            SignatureData at2;
            EXPECT_FALSE(ProduceSignature(row.provider, s.Creator(2, ht), row.spk, at2)) << row.name << " " << ht;
            EXPECT_TRUE(at2.signatures.empty()) << row.name;
            // The provider does hold this key, so the entry means that signing was refused, not
            // that the key is unknown.
            EXPECT_EQ(at2.missing_sigs, std::vector<CKeyID>{m_pubs[0].GetID()}) << row.name;

            // Input 1 of the same transaction has output 1 to commit to. Its success shows that
            // the refusal above depends on the index alone.
            SignatureData at1;
            EXPECT_TRUE(ProduceSignature(row.provider, s.Creator(1, ht), row.spk, at1)) << row.name << " " << ht;
            EXPECT_TRUE(s.Verify(1, at1)) << row.name;
        }
    }
}

TEST_F(ProduceSignatureTest, DataFromTransactionAndUpdateInput)
{
    // A fully signed P2WPKH input reads back complete, its signature found.
    const CScript wpkh = GetScriptForDestination(WitnessV0KeyHash(m_pubs[0]));
    SpendingTx s({CTxOut(800, wpkh)});
    SignatureData signed_data;
    ASSERT_TRUE(ProduceSignature(Provider({0}), s.Creator(0), wpkh, signed_data));
    // Moves the result into the transaction, so that the next step has to recover everything from
    // the input and the spent output alone.
    UpdateInput(s.tx.vin[0], signed_data);
    EXPECT_EQ(s.tx.vin[0].scriptWitness.stack, signed_data.scriptWitness.stack);
    const SignatureData read = DataFromTransaction(s.tx, 0, s.spent[0]);
    EXPECT_TRUE(read.complete);
    EXPECT_EQ(read.signatures, signed_data.signatures);

    // A P2SH 2-of-3 holding one signature: the redeem script and that signature, under its key.
    const CScript ms23 = Multisig(2, 3);
    const CScript sh = GetScriptForDestination(ScriptHash(ms23));
    SpendingTx m({CTxOut(900, sh)});
    SignatureData one;
    ASSERT_FALSE(ProduceSignature(Provider({1}, {ms23}), m.Creator(0), sh, one));
    // An incomplete scriptSig is written on purpose: this is how a half-signed transaction travels
    // between signers.
    UpdateInput(m.tx.vin[0], one);
    SignatureData back = DataFromTransaction(m.tx, 0, m.spent[0]);
    EXPECT_FALSE(back.complete);
    EXPECT_EQ(back.redeem_script, ms23);
    ASSERT_EQ(back.signatures.size(), 1u);
    // The scriptSig holds signatures without saying whose they are, so filing this one under key 1
    // means it was matched against the keys in the redeem script.
    EXPECT_EQ(back.signatures.begin()->first, m_pubs[1].GetID());
    EXPECT_EQ(back.signatures.begin()->second.second, SigOf(one, m_pubs[1]));
    // Signing again with the other key completes it; no script is needed from the provider.
    EXPECT_TRUE(ProduceSignature(Provider({2}), m.Creator(0), sh, back));
    EXPECT_TRUE(m.Verify(0, back));

    // A taproot input is never complete here, and a run that cannot sign keeps its witness.
    TaprootBuilder tr;
    tr.Finalize(XOnlyPubKey(m_pubs[0]));
    FlatSigningProvider p = Provider({0});
    p.tr_trees[tr.GetOutput()] = tr;
    const CScript taproot = GetScriptForDestination(tr.GetOutput());
    SpendingTx t({CTxOut(700, taproot)});
    SignatureData td;
    ASSERT_TRUE(ProduceSignature(p, t.Creator(0), taproot, td));
    UpdateInput(t.tx.vin[0], td);
    SignatureData tread = DataFromTransaction(t.tx, 0, t.spent[0]);
    // The witness alone does not mark a taproot input as complete, so the next call really tries
    // to sign, and fails for lack of a key.
    EXPECT_FALSE(tread.complete);
    EXPECT_FALSE(ProduceSignature(DUMMY_SIGNING_PROVIDER, t.Creator(0), taproot, tread));
    EXPECT_EQ(tread.scriptWitness.stack, td.scriptWitness.stack);
    EXPECT_TRUE(t.Verify(0, tread));
}

TEST_F(ProduceSignatureTest, IsSegWitOutput)
{
    const CScript wpkh = GetScriptForDestination(WitnessV0KeyHash(m_pubs[0]));
    const CScript sh_wpkh = GetScriptForDestination(ScriptHash(wpkh));
    const CScript pkh = GetScriptForDestination(PKHash(m_pubs[0]));
    const CScript sh_pkh = GetScriptForDestination(ScriptHash(pkh));
    // Holds scripts but no keys, since telling whether an output is segwit takes only knowledge of
    // the redeem script.
    const FlatSigningProvider knows = Provider({}, {wpkh, pkh});
    struct Row {
        const char* name;
        // A reference, so the provider must outlive the table; knows is declared before it for
        // that reason.
        const SigningProvider& provider;
        CScript script;
        bool segwit;
    };
    // The two P2SH-P2WPKH rows use the same script and differ only in the provider: a hash does
    // not show what it wraps, so without the redeem script the answer is false.
    const Row rows[] = {
        {"p2wpkh", DUMMY_SIGNING_PROVIDER, wpkh, true},
        {"taproot", DUMMY_SIGNING_PROVIDER, GetScriptForDestination(WitnessV1Taproot(XOnlyPubKey(m_pubs[0]))), true},
        {"anchor", DUMMY_SIGNING_PROVIDER, GetScriptForDestination(PayToAnchor()), true},
        {"p2sh-p2wpkh known", knows, sh_wpkh, true},
        {"p2sh-p2wpkh unknown", DUMMY_SIGNING_PROVIDER, sh_wpkh, false},
        {"p2sh of p2pkh", knows, sh_pkh, false},
        {"p2pkh", knows, pkh, false},
    };
    for (const auto& row : rows) EXPECT_EQ(IsSegWitOutput(row.provider, row.script), row.segwit) << row.name;
}

} // namespace
