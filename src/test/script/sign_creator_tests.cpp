/*
 * Checks that signature creators produce signatures that really verify, and that signature data is
 * collected and merged by fixed rules. The ECDSA and Schnorr tests sign through a creator,
 * recompute the message hash themselves and verify with the public key, so signing is not judged
 * by its own output alone. Refusals cover missing keys, amounts out of range and absent
 * transaction data. The later tests fix the size of the dummy signatures used without keys, what
 * the extracting checker records, and which side wins a merge.
 */
#include <addresstype.h>
#include <consensus/amount.h>
#include <key.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/signingprovider.h>

#include <test/script/sign_fixture.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace sign_test;

class SignCreatorTest : public SignTestBase
{
protected:
    CKey m_key = FixedKey(21);
    CKey m_ukey = FixedKey(22, /*compressed=*/false);
    // Built from the two keys above, and m_code below uses m_key too. Members are initialised in
    // declaration order, so the keys must stay first.
    FlatSigningProvider m_provider = [this] {
        FlatSigningProvider p;
        p.keys[m_key.GetPubKey().GetID()] = m_key;
        p.keys[m_ukey.GetPubKey().GetID()] = m_ukey;
        return p;
    }();
    // The pay-to-pubkey-hash script also serves as the script code of a P2WPKH input, which is why
    // one script does for both signature versions.
    CScript m_code = GetScriptForDestination(PKHash(m_key.GetPubKey()));

    /** The spending transaction of one P2WPKH and one taproot output. */
    SpendingTx MakeTx(CAmount amount = 50000) const
    {
        // The order fixes the input numbers: ECDSA tests sign input 0 and Schnorr tests input 1.
        return SpendingTx({CTxOut(amount, GetScriptForDestination(WitnessV0KeyHash(m_key.GetPubKey()))),
                           CTxOut(amount, GetScriptForDestination(WitnessV1Taproot(XOnlyPubKey(m_key.GetPubKey()))))});
    }

    /** A real ECDSA signature also checks against SignatureHash with CPubKey::Verify. */
    static void ExpectEcdsaValid(const SpendingTx& s, unsigned int i, const CPubKey& pub, const CScript& code, SigVersion sv, const valtype& sig)
    {
        // This must stop the helper before back() is called on an empty vector.
        ASSERT_FALSE(sig.empty());
        // The last byte is the hash type. It goes into the message hash but is not part of the DER
        // signature, so it is cut off before verifying.
        const uint256 hash = SignatureHash(code, s.tx, i, sig.back(), s.spent[i].nValue, sv, nullptr);
        EXPECT_TRUE(pub.Verify(hash, valtype(sig.begin(), sig.end() - 1)));
    }
};

TEST_F(SignCreatorTest, EcdsaRows)
{
    const SpendingTx s = MakeTx();
    const CPubKey pub = m_key.GetPubKey();
    valtype sig;

    // DEFAULT signs as ALL.
    ASSERT_TRUE(s.Creator(0, SIGHASH_DEFAULT).CreateSig(m_provider, sig, pub.GetID(), m_code, SigVersion::WITNESS_V0));
    EXPECT_EQ(sig.back(), SIGHASH_ALL);
    ExpectEcdsaValid(s, 0, pub, m_code, SigVersion::WITNESS_V0, sig);
    // The combined flag is a plain int, so the single types are converted to give the list one
    // element type.
    for (int ht : {int{SIGHASH_ALL}, int{SIGHASH_NONE}, int{SIGHASH_SINGLE}, SIGHASH_ALL | SIGHASH_ANYONECANPAY}) {
        for (SigVersion sv : {SigVersion::BASE, SigVersion::WITNESS_V0}) {
            ASSERT_TRUE(s.Creator(0, ht).CreateSig(m_provider, sig, pub.GetID(), m_code, sv)) << ht;
            EXPECT_EQ(sig.back(), ht);
            ExpectEcdsaValid(s, 0, pub, m_code, sv, sig);
            // Low R: grinding keeps the DER form at most 70 bytes plus the hash type.
            EXPECT_LE(sig.size(), 71u);
        }
    }

    struct Row {
        const char* name;
        CAmount amount;
        const CKey& key;
        SigVersion sv;
        bool ok;
    };
    // Both limits belong to witness v0: it takes compressed keys only and commits to the amount,
    // which must lie between 0 and MAX_MONEY inclusive. The base version does not hash the amount,
    // so the same values sign there.
    const Row rows[] = {
        {"uncompressed under v0", 50000, m_ukey, SigVersion::WITNESS_V0, false},
        {"uncompressed under base", 50000, m_ukey, SigVersion::BASE, true},
        {"amount -1 under v0", -1, m_key, SigVersion::WITNESS_V0, false},
        {"amount -1 under base", -1, m_key, SigVersion::BASE, true},
        {"amount above max under v0", MAX_MONEY + 1, m_key, SigVersion::WITNESS_V0, false},
        {"amount above max under base", MAX_MONEY + 1, m_key, SigVersion::BASE, true},
        {"max amount under v0", MAX_MONEY, m_key, SigVersion::WITNESS_V0, true},
    };
    for (const auto& row : rows) {
        const SpendingTx t = MakeTx(row.amount);
        const CPubKey rpub = row.key.GetPubKey();
        // The script follows the row's key, so that hash and signature use the same one.
        const CScript code = GetScriptForDestination(PKHash(rpub));
        const bool ok = t.Creator(0, SIGHASH_ALL).CreateSig(m_provider, sig, rpub.GetID(), code, row.sv);
        EXPECT_EQ(ok, row.ok) << row.name;
        // sig is shared by all rows, and after a refusal its content means nothing.
        if (ok) ExpectEcdsaValid(t, 0, rpub, code, row.sv, sig);
    }

    // No key: false.
    EXPECT_FALSE(s.Creator(0).CreateSig(m_provider, sig, FixedKey(23).GetPubKey().GetID(), m_code, SigVersion::BASE));
}

TEST_F(SignCreatorTest, SchnorrRows)
{
    const SpendingTx s = MakeTx();
    const XOnlyPubKey xpub(m_key.GetPubKey());
    // The pointer and the value mean different things: a pointer to a null root asks for the tweak
    // of an output without scripts, while a null pointer asks for no tweak.
    const uint256 zero_root;
    valtype sig;

    for (int ht : {int{SIGHASH_DEFAULT}, int{SIGHASH_ALL}, int{SIGHASH_NONE}, int{SIGHASH_SINGLE}, 0x81, 0x82, 0x83}) {
        ASSERT_TRUE(s.Creator(1, ht).CreateSchnorrSig(m_provider, sig, xpub, nullptr, &zero_root, SigVersion::TAPROOT)) << ht;
        // The default type is implied by the length of 64; any other type is appended as a 65th
        // byte.
        ASSERT_EQ(sig.size(), ht == SIGHASH_DEFAULT ? 64u : 65u);
        if (ht != SIGHASH_DEFAULT) EXPECT_EQ(sig.back(), ht);
        // Signed with the key tweaked for a tree-less output: it verifies under the output key.
        ScriptExecutionData execdata;
        // The annex state must be marked as known before hashing, even when there is no annex.
        execdata.m_annex_init = true;
        execdata.m_annex_present = false;
        uint256 hash;
        ASSERT_TRUE(SignatureHashSchnorr(hash, execdata, s.tx, 1, static_cast<uint8_t>(ht), SigVersion::TAPROOT, s.txdata, MissingDataBehavior::FAIL));
        const XOnlyPubKey output = xpub.CreateTapTweak(nullptr)->first;
        // Only the first 64 bytes are the signature; a hash type byte would not verify.
        EXPECT_TRUE(output.VerifySchnorr(hash, Span<const unsigned char>(sig.data(), 64)));
    }

    // Undefined hash type: no hash, no signature.
    EXPECT_FALSE(s.Creator(1, 0x04).CreateSchnorrSig(m_provider, sig, xpub, nullptr, &zero_root, SigVersion::TAPROOT));

    // Without precomputed data, or with data lacking the spent outputs.
    const MutableTransactionSignatureCreator no_data(s.tx, 1, 50000, SIGHASH_DEFAULT);
    // Taproot hashing needs the amounts and scripts of all spent outputs, which the single amount
    // given here cannot replace.
    EXPECT_FALSE(no_data.CreateSchnorrSig(m_provider, sig, xpub, nullptr, &zero_root, SigVersion::TAPROOT));
    PrecomputedTransactionData partial;
    // force prepares the witness v0 hashes only, so this cache exists but is still not enough for
    // Schnorr.
    partial.Init(s.tx, {}, /*force=*/true);
    const MutableTransactionSignatureCreator partial_data(s.tx, 1, 50000, &partial, SIGHASH_DEFAULT);
    EXPECT_FALSE(partial_data.CreateSchnorrSig(m_provider, sig, xpub, nullptr, &zero_root, SigVersion::TAPROOT));

    // TAPSCRIPT needs a leaf hash.
    EXPECT_FALSE(s.Creator(1).CreateSchnorrSig(m_provider, sig, xpub, nullptr, nullptr, SigVersion::TAPSCRIPT));
    const uint256 leaf_hash{7};
    ASSERT_TRUE(s.Creator(1).CreateSchnorrSig(m_provider, sig, xpub, &leaf_hash, nullptr, SigVersion::TAPSCRIPT));
    ScriptExecutionData execdata;
    execdata.m_annex_init = true;
    execdata.m_annex_present = false;
    execdata.m_codeseparator_pos_init = true;
    // The value that stands for no executed code separator. The creator commits to the same one,
    // so any other position here would make verification fail.
    execdata.m_codeseparator_pos = 0xFFFFFFFF;
    execdata.m_tapleaf_hash_init = true;
    execdata.m_tapleaf_hash = leaf_hash;
    uint256 hash;
    ASSERT_TRUE(SignatureHashSchnorr(hash, execdata, s.tx, 1, 0, SigVersion::TAPSCRIPT, s.txdata, MissingDataBehavior::FAIL));
    // A null merkle root signs with the key itself.
    EXPECT_TRUE(xpub.VerifySchnorr(hash, sig));
}

// An x-only key does not tell which of two full keys it came from, while the provider stores keys
// by the hash of the full key. The lookup therefore has to try the odd form as well as the even
// one.
TEST_F(SignCreatorTest, SchnorrFindsOddKeyId)
{
    CKey odd;
    // About half of all keys have odd y, so this ends after a few steps, and fixed keys make it
    // stop at the same one each run.
    for (unsigned char n = 30;; ++n) {
        odd = FixedKey(n);
        if (odd.GetPubKey()[0] == 0x03) break;
    }
    FlatSigningProvider p;
    // Only the odd key's ID is present, so a lookup by the even form alone would find nothing.
    p.keys[odd.GetPubKey().GetID()] = odd;
    const SpendingTx s = MakeTx();
    valtype sig;
    const uint256 zero_root;
    ASSERT_TRUE(s.Creator(1).CreateSchnorrSig(p, sig, XOnlyPubKey(odd.GetPubKey()), nullptr, &zero_root, SigVersion::TAPROOT));
    // The secret of the odd-y key signs for the x-only key's tweak, as the output key expects.
    ScriptExecutionData execdata;
    execdata.m_annex_init = true;
    execdata.m_annex_present = false;
    uint256 hash;
    ASSERT_TRUE(SignatureHashSchnorr(hash, execdata, s.tx, 1, SIGHASH_DEFAULT, SigVersion::TAPROOT, s.txdata, MissingDataBehavior::FAIL));
    EXPECT_TRUE(XOnlyPubKey(odd.GetPubKey()).CreateTapTweak(nullptr)->first.VerifySchnorr(hash, sig));
}

TEST_F(SignCreatorTest, DummySignatures)
{
    // Lays out a DER signature with r and s of the given lengths, each a 0x01 byte followed by
    // zeros, and then a hash type byte. For 32 and 32 the inner length is 32 + 32 + 4 = 68, or
    // 0x44, and the total is 2 + 68 + 1 = 71 bytes.
    auto assembled = [](unsigned char r, unsigned char s) {
        valtype v{0x30, static_cast<unsigned char>(r + s + 4), 0x02, r, 0x01};
        v.insert(v.end(), r - 1, 0x00);
        v.insert(v.end(), {0x02, s, 0x01});
        v.insert(v.end(), s - 1, 0x00);
        v.push_back(0x01);
        return v;
    };
    valtype sig;
    // An empty key ID is enough, since the dummy creators look up no key.
    const CKeyID nobody;
    ASSERT_TRUE(DUMMY_SIGNATURE_CREATOR.CreateSig(DUMMY_SIGNING_PROVIDER, sig, nobody, CScript(), SigVersion::BASE));
    EXPECT_EQ(sig.size(), 71u);
    EXPECT_EQ(sig[1], 0x44);
    EXPECT_EQ(sig, assembled(32, 32));
    // The maximum variant has a 33-byte r, giving inner length 0x45 and 72 bytes, so size
    // estimates also cover signatures without low R.
    ASSERT_TRUE(DUMMY_MAXIMUM_SIGNATURE_CREATOR.CreateSig(DUMMY_SIGNING_PROVIDER, sig, nobody, CScript(), SigVersion::WITNESS_V0));
    EXPECT_EQ(sig.size(), 72u);
    EXPECT_EQ(sig[1], 0x45);
    EXPECT_EQ(sig, assembled(33, 32));
    for (const BaseSignatureCreator* c : {&DUMMY_SIGNATURE_CREATOR, &DUMMY_MAXIMUM_SIGNATURE_CREATOR}) {
        ASSERT_TRUE(c->CreateSchnorrSig(DUMMY_SIGNING_PROVIDER, sig, XOnlyPubKey(), nullptr, nullptr, SigVersion::TAPSCRIPT));
        EXPECT_EQ(sig, valtype(64, 0));
        // Both creators share one checker, compared by address.
        EXPECT_EQ(&c->Checker(), &DUMMY_CHECKER);
    }

    ScriptExecutionData execdata;
    // The dummy checker looks only at whether the signature is empty, so an arbitrary single byte
    // passes.
    EXPECT_FALSE(DUMMY_CHECKER.CheckECDSASignature({}, {}, CScript(), SigVersion::BASE));
    EXPECT_TRUE(DUMMY_CHECKER.CheckECDSASignature({0x00}, {}, CScript(), SigVersion::BASE));
    EXPECT_FALSE(DUMMY_CHECKER.CheckSchnorrSignature({}, {}, SigVersion::TAPROOT, execdata));
    EXPECT_TRUE(DUMMY_CHECKER.CheckSchnorrSignature(valtype(1, 0), {}, SigVersion::TAPROOT, execdata));
    EXPECT_TRUE(DUMMY_CHECKER.CheckLockTime(CScriptNum(500000000)));
    EXPECT_TRUE(DUMMY_CHECKER.CheckSequence(CScriptNum(0xffff)));
}

TEST_F(SignCreatorTest, ExtractorRecordsAcceptedOnly)
{
    SpendingTx s = MakeTx();
    const CPubKey pub = m_key.GetPubKey();
    valtype sig;
    ASSERT_TRUE(s.Creator(0).CreateSig(m_provider, sig, pub.GetID(), m_code, SigVersion::WITNESS_V0));
    // The checker holds a pointer to s.tx, so s must outlive it.
    const MutableTransactionSignatureChecker real(&s.tx, 0, s.spent[0].nValue, MissingDataBehavior::FAIL);

    SignatureData data;
    const SignatureExtractorChecker extractor(data, real);
    valtype bad = sig;
    // Byte 10 lies inside r, so the DER structure and the hash type stay intact and only the
    // signature's value is wrong.
    bad[10] ^= 1;
    EXPECT_FALSE(extractor.CheckECDSASignature(bad, SignBytes(pub), m_code, SigVersion::WITNESS_V0));
    EXPECT_TRUE(data.signatures.empty());
    EXPECT_TRUE(extractor.CheckECDSASignature(sig, SignBytes(pub), m_code, SigVersion::WITNESS_V0));
    ASSERT_EQ(data.signatures.count(pub.GetID()), 1u);
    // The stored signature keeps its hash type byte.
    EXPECT_EQ(data.signatures.at(pub.GetID()), std::make_pair(pub, sig));

    // An accepted signature never overwrites an existing entry.
    const valtype stand_in{0x30, 0x01};
    data.signatures[pub.GetID()].second = stand_in;
    EXPECT_TRUE(extractor.CheckECDSASignature(sig, SignBytes(pub), m_code, SigVersion::WITNESS_V0));
    EXPECT_EQ(data.signatures.at(pub.GetID()).second, stand_in);

    // The other checks forward unchanged.
    const SignatureExtractorChecker over_dummy(data, DUMMY_CHECKER);
    EXPECT_TRUE(over_dummy.CheckLockTime(CScriptNum(1)));
    EXPECT_TRUE(over_dummy.CheckSequence(CScriptNum(1)));
    ScriptExecutionData execdata;
    // These bytes are no real signature; the result is simply that of the wrapped dummy checker.
    EXPECT_TRUE(over_dummy.CheckSchnorrSignature(valtype(64, 1), valtype(32, 1), SigVersion::TAPROOT, execdata));
}

TEST_F(SignCreatorTest, MergeSignatureData)
{
    const CPubKey a = FixedKey(24).GetPubKey(), b = FixedKey(25).GetPubKey();
    const valtype sig_a1{1}, sig_a2{2}, sig_b{3};

    // This side has a signature for a and lists b as missing. The other side has a different
    // signature for a and one for b, so both a conflict and a gap get tested.
    SignatureData incomplete;
    incomplete.signatures[a.GetID()] = {a, sig_a1};
    incomplete.missing_sigs.push_back(b.GetID());
    SignatureData other;
    other.signatures[a.GetID()] = {a, sig_a2};
    other.signatures[b.GetID()] = {b, sig_b};
    other.redeem_script = CScript() << OP_1;
    other.witness_script = CScript() << OP_2;
    other.taproot_key_path_sig = valtype(64, 9);

    // Two incomplete: scripts fill the empty fields, this side's signature for a shared key stays.
    SignatureData merged = incomplete;
    // Set beforehand so that one script field is empty and one is taken when the merge runs.
    merged.witness_script = CScript() << OP_3;
    merged.MergeSignatureData(other);
    EXPECT_EQ(merged.redeem_script, CScript() << OP_1);
    EXPECT_EQ(merged.witness_script, CScript() << OP_3);
    EXPECT_EQ(merged.signatures.at(a.GetID()).second, sig_a1);
    EXPECT_EQ(merged.signatures.at(b.GetID()).second, sig_b);
    EXPECT_TRUE(merged.taproot_key_path_sig.empty()) << "no other field is touched";
    // The list still names b although its signature has just arrived: merging does not update it,
    // so it can be out of date afterwards.
    EXPECT_EQ(merged.missing_sigs.size(), 1u);

    // A complete side replaces everything, missing lists and taproot data included.
    SignatureData done = other;
    done.complete = true;
    done.scriptSig = CScript() << OP_4;
    SignatureData replaced = incomplete;
    // A complete side is taken whole, since mixing its fields with partial ones could spoil a
    // finished input.
    replaced.MergeSignatureData(done);
    EXPECT_TRUE(replaced.complete);
    EXPECT_EQ(replaced.scriptSig, CScript() << OP_4);
    EXPECT_TRUE(replaced.missing_sigs.empty());
    EXPECT_EQ(replaced.taproot_key_path_sig, valtype(64, 9));

    // Nothing changes a complete one.
    SignatureData kept = done;
    kept.MergeSignatureData(incomplete);
    EXPECT_EQ(kept.scriptSig, CScript() << OP_4);
    // The signature for a is still the one from the complete side, not sig_a1 from the argument.
    EXPECT_EQ(kept.signatures.at(a.GetID()).second, sig_a2);
}

} // namespace
