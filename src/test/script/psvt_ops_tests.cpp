// PSVT operations: merging, inputs and spent outputs, the record/signature-data mappings,
// signing and finalising, and a whole flow from creation to a transaction the interpreter
// accepts.
#include <addresstype.h>
#include <hash.h>
#include <key.h>
#include <primitives/coin.h>
#include <psvt.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <test/script/psvt_fixture.h>
#include <test/script/sign_fixture.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace psvt_ops_test {

using namespace psvt_test;
using sign_test::FixedKey;
using sign_test::STANDARD_FLAGS;

/** A PSVT over a transaction with these inputs (fake outpoints) and one output each of `amounts`. */
PartiallySignedTransaction PsvtOver(size_t n_in, size_t n_out = 1)
{
    CMutableTransaction mtx;
    mtx.version = 2;
    // Input i spends output i of FakeTxid(i + 1): input 0 takes index 0 of FakeTxid(1), input 1
    // takes index 1 of FakeTxid(2). No two inputs share an outpoint, and two calls with the same
    // counts build the same transaction, which the merge test needs to combine a with b.
    for (size_t i = 0; i < n_in; ++i) mtx.vin.emplace_back(COutPoint(Txid::FromUint256(FakeTxid(static_cast<unsigned char>(i + 1))), static_cast<uint32_t>(i)));
    for (size_t i = 0; i < n_out; ++i) mtx.vout.emplace_back(1000 + static_cast<CAmount>(i), CScript() << OP_TRUE);
    return PartiallySignedTransaction(mtx);
}

// The script holds the hash of the public key, the same hash that AddKey files the key under, so a
// provider can look the key up from the script.
CScript P2WPKH(const CKey& k) { return GetScriptForDestination(WitnessV0KeyHash(k.GetPubKey())); }

// The path is one hardened step, 84 with the top bit set, then `step`. Origins made with different
// steps differ in that last element, so a test can tell which key a record came from.
KeyOriginInfo Origin(uint32_t step)
{
    KeyOriginInfo o;
    o.fingerprint[0] = 0xF0;
    o.path = {0x80000000u | 84, step};
    return o;
}

/** Adds a key with its public key and an origin. */
void AddKey(FlatSigningProvider& p, const CKey& k, uint32_t origin_step)
{
    // All three maps use the key's ID, the hash of its public key, as their index. A test that
    // wants a key known but unable to sign fills `pubkeys` by hand instead, as is done for k_ms3
    // below.
    const CPubKey pub = k.GetPubKey();
    p.keys[pub.GetID()] = k;
    p.pubkeys[pub.GetID()] = pub;
    p.origins[pub.GetID()] = {pub, Origin(origin_step)};
}

/** A taproot output of internal key k with two leaves at depth 1, known to the provider. */
CScript AddTaprootTree(FlatSigningProvider& p, const CKey& k, uint32_t origin_step)
{
    TaprootBuilder b;
    // Two leaves at depth 1 fill the tree exactly. The builder has to be complete before Finalize,
    // so a change of depth here needs a matching change in the number of leaves.
    b.Add(1, std::vector<unsigned char>{0x51}, TAPROOT_LEAF_TAPSCRIPT).Add(1, std::vector<unsigned char>{0x52}, TAPROOT_LEAF_TAPSCRIPT);
    b.Finalize(XOnlyPubKey(k.GetPubKey()));
    // The output key is the internal key tweaked by the Merkle root, so it exists only after
    // Finalize. The provider's tree is looked up by that output key and not by k.
    p.tr_trees[b.GetOutput()] = b;
    AddKey(p, k, origin_step);
    return GetScriptForDestination(b.GetOutput());
}

/** A taproot output spendable by the key path of k alone. */
CScript AddTaprootKey(FlatSigningProvider& p, const CKey& k)
{
    TaprootBuilder b;
    // No leaf was added, so the output has no script path. The secret is not stored here: a
    // provider that must sign also needs AddKey for k.
    b.Finalize(XOnlyPubKey(k.GetPubKey()));
    p.tr_trees[b.GetOutput()] = b;
    return GetScriptForDestination(b.GetOutput());
}

/** Verifies every input of tx against the spent outputs with the real checker. */
void ExpectAllVerify(const CMutableTransaction& mtx, const std::vector<CTxOut>& spent)
{
    const CTransaction tx(mtx);
    PrecomputedTransactionData data;
    // A taproot signature hash can commit to the amounts and scripts of all the spent outputs, so
    // `spent` must be complete and in input order even when a single input is being checked. The
    // copy leaves the caller's vector intact.
    data.Init(tx, std::vector<CTxOut>(spent));
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        // With FAIL, a signature check that lacks precomputed data counts as a failed signature,
        // which then shows up as a test failure naming the input.
        const TransactionSignatureChecker checker(&tx, static_cast<unsigned int>(i), spent[i].nValue, data, MissingDataBehavior::FAIL);
        ScriptError err;
        EXPECT_TRUE(VerifyScript(tx.vin[i].scriptSig, spent[i].scriptPubKey, &tx.vin[i].scriptWitness, STANDARD_FLAGS, checker, &err)) << "input " << i << ": " << ScriptErrorString(err);
    }
}

// Adds nothing to the base fixture. It gives these tests their own suite name and PsvtSignTest a
// parent.
class PsvtOpsTest : public sign_test::SignTestBase
{
};

TEST_F(PsvtOpsTest, MergeKeepsThisSideAndRefusesOtherTransactions)
{
    PartiallySignedTransaction a = PsvtOver(1), b = PsvtOver(1);
    const CPubKey pub1 = FixedKey(1).GetPubKey(), pub2 = FixedKey(2).GetPubKey();
    // pub1 has a signature on both sides with different bytes, and pub2 only in b. After the merge
    // 0xA1 must still stand for pub1, while 0xB2 is added for pub2.
    a.inputs[0].partial_signatures[pub1.GetID()] = {pub1, {0xA1}};
    b.inputs[0].partial_signatures[pub1.GetID()] = {pub1, {0xB1}};
    b.inputs[0].partial_signatures[pub2.GetID()] = {pub2, {0xB2}};
    const std::pair<std::vector<unsigned char>, int> leaf{{0x51}, 0xC0};
    // The same leaf carries a different control block on each side. The merge works per leaf, so
    // the two sets are not united: the one from a stays as it is.
    a.inputs[0].taproot_scripts[leaf] = {Bytes(33, 0xA)};
    b.inputs[0].taproot_scripts[leaf] = {Bytes(33, 0xB)};
    b.inputs[0].witness_script = CScript() << OP_TRUE;
    // From here on b holds fields that a lacks. Unknown records, the tree and the extended keys
    // are carried over; the hash type, both kinds of proprietary record and the version number are
    // not, even though a has nothing in their place.
    b.inputs[0].sighash = 3;
    b.inputs[0].proprietary.insert(PSVTProprietary{0, {}, {0xFC, 0x00, 0x00}, {1}});
    b.inputs[0].unknown[{0x09}] = {1};
    b.outputs[0].taproot_tree = {{0, 0xC0, {0x51}}};
    b.unknown[{0x0A}] = {2};
    b.proprietary.insert(PSVTProprietary{0, {}, {0xFC, 0x00, 0x01}, {1}});
    b.psvt_version = 0;
    CExtPubKey xpub{};
    xpub.pubkey = pub2;
    b.global_xpubs[Origin(1)].insert(xpub);

    // Two inputs against one make this a different transaction. The witness script is there so
    // that a merge which copied records before comparing transactions would change the bytes of a.
    PartiallySignedTransaction other_tx = PsvtOver(2);
    other_tx.inputs[0].witness_script = CScript() << OP_2;
    const Bytes a_before = WritePsvt(a), other_before = WritePsvt(other_tx);
    EXPECT_FALSE(a.Merge(other_tx));
    EXPECT_EQ(WritePsvt(a), a_before);
    EXPECT_EQ(WritePsvt(other_tx), other_before);

    PartiallySignedTransaction combined;
    EXPECT_FALSE(CombinePSVTs(combined, {a, other_tx}));
    // A failed combination still leaves the first PSVT in the output argument, so a caller has to
    // look at the return value and not at whether `combined` was filled.
    EXPECT_EQ(WritePsvt(combined), a_before);

    // `combined` still holds the result of the failed call. It is replaced by the first element of
    // the list, which is also the side that wins each conflict.
    ASSERT_TRUE(CombinePSVTs(combined, {a, b}));
    const PSVTInput& in = combined.inputs[0];
    EXPECT_EQ(in.partial_signatures.at(pub1.GetID()).second, (Bytes{0xA1}));
    EXPECT_EQ(in.partial_signatures.at(pub2.GetID()).second, (Bytes{0xB2}));
    EXPECT_EQ(in.taproot_scripts.at(leaf), (std::set<std::vector<unsigned char>, ShortestFirstBytesLess>{Bytes(33, 0xA)}));
    EXPECT_EQ(in.witness_script, CScript() << OP_TRUE);
    EXPECT_FALSE(in.sighash.has_value());
    EXPECT_TRUE(in.proprietary.empty());
    EXPECT_EQ(in.unknown.size(), 1u);
    EXPECT_EQ(combined.outputs[0].taproot_tree.size(), 1u);
    EXPECT_EQ(combined.unknown.size(), 1u);
    EXPECT_TRUE(combined.proprietary.empty());
    EXPECT_FALSE(combined.psvt_version.has_value());
    EXPECT_EQ(combined.global_xpubs.at(Origin(1)).size(), 1u);
}

TEST_F(PsvtOpsTest, AddInputAndTheSpentOutput)
{
    PartiallySignedTransaction psvt = PsvtOver(1);
    CTxIn same = psvt.tx->vin[0];
    // Only the witness differs from the input already there. That does not make it another input,
    // so AddInput refuses it and adds no record either.
    same.scriptWitness.stack = {{1}};
    PSVTInput record;
    EXPECT_FALSE(psvt.AddInput(same, record));
    EXPECT_EQ(psvt.inputs.size(), 1u);

    const CPubKey pub = FixedKey(1).GetPubKey();
    record.partial_signatures[pub.GetID()] = {pub, {1}};
    record.final_script_sig = CScript() << OP_TRUE;
    record.final_script_witness.stack = {{2}};
    record.witness_script = CScript() << OP_2;
    const CTxIn fresh(COutPoint(Txid::FromUint256(FakeTxid(40)), 0));
    EXPECT_TRUE(psvt.AddInput(fresh, record));
    // AddInput works on the caller's own record: signatures and final scripts are cleared in it
    // before it is stored, while data that describes the spend, such as the witness script, is
    // kept.
    EXPECT_TRUE(record.partial_signatures.empty() && record.final_script_sig.empty() && record.final_script_witness.IsNull());
    // The transaction's inputs and the records must grow together, since record i describes input
    // i.
    ASSERT_EQ(psvt.inputs.size(), 2u);
    EXPECT_EQ(psvt.inputs[1].witness_script, CScript() << OP_2);
    EXPECT_EQ(psvt.tx->vin[1], fresh);

    // GetInputUTXO: the previous transaction decides whenever present.
    CMutableTransaction prev;
    // One output of amount 7, so index 1 is already past the end. The spent-output record pays 9,
    // and the amount returned therefore tells which of the two sources answered.
    prev.vout.emplace_back(7, CScript() << OP_1);
    const CTransactionRef prev_ref = MakeTransactionRef(prev);
    const CTxOut witness_out(9, CScript() << OP_2);
    struct Row {
        const char* name;
        bool with_prev;
        bool prev_matches;
        uint32_t n;
        bool with_witness;
        std::optional<CAmount> expected;
    };
    // In the third and fourth rows a spent-output record is present as well and the lookup still
    // fails. A previous transaction that does not fit the outpoint is an error, not a reason to
    // fall back on the other record.
    const Row rows[] = {
        {"previous tx only", true, true, 0, false, 7},
        {"previous tx wins over spent output", true, true, 0, true, 7},
        {"previous tx of another txid", true, false, 0, true, std::nullopt},
        {"index past the previous tx", true, true, 1, true, std::nullopt},
        {"spent output only", false, false, 0, true, 9},
        {"nothing", false, false, 0, false, std::nullopt},
    };
    for (const Row& row : rows) {
        PartiallySignedTransaction p = PsvtOver(1);
        p.tx->vin[0].prevout = COutPoint(row.prev_matches ? prev_ref->GetHash() : Txid::FromUint256(FakeTxid(77)), row.n);
        if (row.with_prev) p.inputs[0].non_witness_utxo = prev_ref;
        if (row.with_witness) p.inputs[0].witness_utxo = witness_out;
        CTxOut got;
        EXPECT_EQ(p.GetInputUTXO(got, 0), row.expected.has_value()) << row.name;
        // The amount is compared on success only, as a failed lookup promises nothing about `got`.
        if (row.expected) EXPECT_EQ(got.nValue, *row.expected) << row.name;
    }
}

TEST_F(PsvtOpsTest, PreviousTransactionsGoOnlyWhenNoSignerNeedsThem)
{
    // A version 1 program of 32 bytes is taproot; the version 0 program of 20 bytes below is a key
    // hash.
    const CScript taproot = CScript() << OP_1 << std::vector<unsigned char>(32, 1);
    const CScript v0 = CScript() << OP_0 << std::vector<unsigned char>(20, 1);
    struct Row {
        const char* name;
        std::vector<CScript> spent; //!< an empty script: no spent-output record
        int sighash;
        bool dropped;
    };
    // A taproot signature commits to the amounts of all inputs, so a wrong amount spoils it and
    // the previous transactions add nothing. A version 0 signature covers just its own input's
    // amount, and ANYONECANPAY takes the other inputs out of the taproot hash too. One such input
    // is enough to keep the previous transactions on all of them.
    const Row rows[] = {
        {"all taproot", {taproot, taproot}, SIGHASH_ALL, true},
        {"anyone can pay", {taproot, taproot}, SIGHASH_ALL | SIGHASH_ANYONECANPAY, false},
        {"one witness v0", {taproot, v0}, SIGHASH_ALL, false},
        {"one without spent output", {taproot, CScript()}, SIGHASH_ALL, false},
        {"one not a witness program", {taproot, CScript() << OP_TRUE}, SIGHASH_ALL, false},
    };
    CMutableTransaction prev;
    prev.vout.emplace_back(7, taproot);
    const CTransactionRef prev_ref = MakeTransactionRef(prev);
    for (const Row& row : rows) {
        PartiallySignedTransaction p = PsvtOver(row.spent.size());
        for (size_t i = 0; i < row.spent.size(); ++i) {
            // The outpoints do not name this transaction. That does not matter here, because the
            // test asks whether the record is still present and never looks an output up in it.
            p.inputs[i].non_witness_utxo = prev_ref;
            if (!row.spent[i].empty()) p.inputs[i].witness_utxo = CTxOut(7, row.spent[i]);
        }
        RemoveUnnecessaryTransactions(p, row.sighash);
        for (size_t i = 0; i < row.spent.size(); ++i) EXPECT_EQ(p.inputs[i].non_witness_utxo == nullptr, row.dropped) << row.name << " input " << i;
    }
}

TEST_F(PsvtOpsTest, InputRecordsAndSignatureDataMapBothWays)
{
    const CPubKey pub = FixedKey(1).GetPubKey();
    const XOnlyPubKey xonly(FixedKey(2).GetPubKey());
    // Fills each kind of record with its own small value, so that a field copied to the wrong
    // place shows up. The signatures are not real ones; the mapping does not verify them.
    PSVTInput in;
    in.partial_signatures[pub.GetID()] = {pub, {0x30, 0x01}};
    in.redeem_script = CScript() << OP_1;
    in.witness_script = CScript() << OP_2;
    in.vip32_derivs[pub] = Origin(1);
    in.taproot_key_path_sig = Bytes(64, 1);
    in.taproot_script_path_sigs[{xonly, uint256::ONE}] = Bytes(64, 2);
    in.taproot_internal_key = xonly;
    in.taproot_merkle_root = uint256::ONE;
    in.taproot_scripts[{{0x51}, 0xC0}] = {Bytes(33, 3)};
    in.taproot_vip32_derivs[xonly] = {{uint256::ONE}, Origin(2)};
    in.sha256_preimages[uint256::ONE] = {9};
    in.ripemd160_preimages[uint160{}] = {8};

    SignatureData data;
    in.FillSignatureData(data);
    // Signatures alone do not make the data complete. That takes a final script, as the last part
    // of this test shows.
    EXPECT_FALSE(data.complete);
    EXPECT_EQ(data.signatures.size(), 1u);
    EXPECT_EQ(data.redeem_script, in.redeem_script);
    EXPECT_EQ(data.witness_script, in.witness_script);
    EXPECT_EQ(data.pubkey_origins.at(pub.GetID()).second, Origin(1));
    EXPECT_EQ(data.taproot_key_path_sig, in.taproot_key_path_sig);
    EXPECT_EQ(data.taproot_script_sigs.size(), 1u);
    EXPECT_EQ(data.taproot_spend_data.internal_key, xonly);
    EXPECT_EQ(data.taproot_spend_data.merkle_root, uint256::ONE);
    EXPECT_EQ(data.taproot_spend_data.scripts.size(), 1u);
    EXPECT_EQ(data.taproot_pubkey_origins.at(xonly).second, Origin(2));
    // The record has no field of this kind. The entry is derived from the taproot origins, and its
    // ID is the hash of the 32 x-only bytes, without a parity byte in front.
    EXPECT_EQ(data.taproot_pubkeys.at(CKeyID(Hash160(Span<const unsigned char>{xonly.data(), 32}))), xonly);
    // The index changes type on the way, from a 256-bit number to a byte vector holding the same
    // bytes in the same order.
    EXPECT_EQ(data.sha256_preimages.at(Bytes(uint256::ONE.begin(), uint256::ONE.end())), (Bytes{9}));
    EXPECT_EQ(data.ripemd160_preimages.size(), 1u);

    // Back into an empty record: everything but the preimages.
    PSVTInput back;
    back.FromSignatureData(data);
    EXPECT_EQ(back.partial_signatures, in.partial_signatures);
    EXPECT_EQ(back.redeem_script, in.redeem_script);
    EXPECT_EQ(back.vip32_derivs, in.vip32_derivs);
    EXPECT_EQ(back.taproot_key_path_sig, in.taproot_key_path_sig);
    EXPECT_EQ(back.taproot_script_path_sigs, in.taproot_script_path_sigs);
    EXPECT_EQ(back.taproot_internal_key, xonly);
    EXPECT_EQ(back.taproot_merkle_root, uint256::ONE);
    EXPECT_EQ(back.taproot_scripts, in.taproot_scripts);
    EXPECT_EQ(back.taproot_vip32_derivs, in.taproot_vip32_derivs);
    // The preimages were in `data`, so their absence shows that this direction does not write
    // them. Going through SignatureData and back into an empty record loses them.
    EXPECT_TRUE(back.sha256_preimages.empty());

    // A finalised input hands over its final scripts alone.
    in.final_script_witness.stack = {{7}};
    SignatureData final_data;
    // `in` still has its signatures, scripts and preimages. The final witness alone decides that
    // the data is complete and that none of the rest is handed over.
    in.FillSignatureData(final_data);
    EXPECT_TRUE(final_data.complete);
    EXPECT_EQ(final_data.scriptWitness.stack, in.final_script_witness.stack);
    EXPECT_TRUE(final_data.signatures.empty() && final_data.pubkey_origins.empty() && final_data.redeem_script.empty());
    EXPECT_TRUE(final_data.taproot_key_path_sig.empty() && final_data.sha256_preimages.empty());

    // Complete data replaces the signing material by the final scripts.
    SignatureData complete;
    complete.complete = true;
    complete.scriptSig = CScript() << OP_3;
    // Starts from a record full of signing material, so that the checks below show what complete
    // data removes.
    PSVTInput finished = back;
    finished.FromSignatureData(complete);
    EXPECT_TRUE(finished.partial_signatures.empty() && finished.vip32_derivs.empty());
    EXPECT_TRUE(finished.redeem_script.empty() && finished.witness_script.empty());
    EXPECT_EQ(finished.final_script_sig, CScript() << OP_3);
    EXPECT_TRUE(finished.final_script_witness.IsNull());
    // The clearing stops short of the taproot fields: the key path signature outlives finalising.
    EXPECT_EQ(finished.taproot_key_path_sig, in.taproot_key_path_sig);
}

TEST_F(PsvtOpsTest, OutputRecordsAndSignatureDataMapBothWays)
{
    const CPubKey pub = FixedKey(1).GetPubKey();
    const XOnlyPubKey internal(FixedKey(2).GetPubKey());
    PSVTOutput out;
    out.witness_script = CScript() << OP_2;
    out.vip32_derivs[pub] = Origin(1);
    // Each entry is depth, leaf version and script. Both leaves sit at depth 1, which makes a
    // complete tree.
    out.taproot_tree = {{1, 0xC0, {0x51}}, {1, 0xC0, {0x52}}};
    out.taproot_vip32_derivs[internal] = {{}, Origin(2)};

    // A zero internal key: no spend data from the tree.
    SignatureData no_key;
    // A control block contains the internal key, so without one the tree cannot be turned into
    // spend data. The other records are mapped all the same.
    out.FillSignatureData(no_key);
    EXPECT_TRUE(no_key.taproot_spend_data.internal_key.IsNull());
    EXPECT_TRUE(no_key.taproot_spend_data.scripts.empty());
    EXPECT_EQ(no_key.witness_script, out.witness_script);
    EXPECT_EQ(no_key.pubkey_origins.size(), 1u);
    EXPECT_EQ(no_key.taproot_pubkey_origins.size(), 1u);
    EXPECT_EQ(no_key.taproot_pubkeys.size(), 1u);

    out.taproot_internal_key = internal;
    SignatureData with_key;
    out.FillSignatureData(with_key);
    EXPECT_EQ(with_key.taproot_spend_data.internal_key, internal);
    ASSERT_EQ(with_key.taproot_spend_data.scripts.size(), 2u);
    // The two leaves are each other's only sibling. A control block is then 1 byte of leaf version
    // and parity, 32 bytes of internal key and 32 bytes of the sibling's hash, 65 in all.
    for (const auto& [leaf, control_blocks] : with_key.taproot_spend_data.scripts) {
        ASSERT_EQ(control_blocks.size(), 1u);
        EXPECT_EQ(control_blocks.begin()->size(), 65u); // base and one sibling
    }
    EXPECT_FALSE(with_key.taproot_spend_data.merkle_root.IsNull());

    // Back: the tree comes from the builder, the keys and scripts as for inputs.
    SignatureData data;
    TaprootBuilder b;
    // A single leaf at depth 0 is a complete tree by itself. The scripts in the spend data stay
    // empty below, so the tree expected in `back` can come from nowhere but this builder.
    b.Add(0, std::vector<unsigned char>{0x53}, 0xC0).Finalize(internal);
    data.taproot_builder = b;
    data.taproot_spend_data.internal_key = internal;
    data.redeem_script = CScript() << OP_1;
    data.pubkey_origins[pub.GetID()] = {pub, Origin(3)};
    PSVTOutput back;
    back.FromSignatureData(data);
    EXPECT_EQ(back.taproot_internal_key, internal);
    EXPECT_EQ(back.taproot_tree, (PSVTTaprootTree{{0, 0xC0, {0x53}}}));
    EXPECT_EQ(back.redeem_script, CScript() << OP_1);
    EXPECT_EQ(back.vip32_derivs.at(pub), Origin(3));
}

TEST_F(PsvtOpsTest, RoleNames)
{
    const std::pair<PSVTRole, const char*> rows[] = {
        {PSVTRole::CREATOR, "creator"}, {PSVTRole::UPDATER, "updater"}, {PSVTRole::SIGNER, "signer"}, {PSVTRole::FINALIZER, "finalizer"}, {PSVTRole::EXTRACTOR, "extractor"},
    };
    for (const auto& [role, name] : rows) EXPECT_EQ(PSVTRoleName(role), name);
}

class PsvtSignTest : public PsvtOpsTest
{
protected:
    CKey m_key = FixedKey(1);
    // Holds m_key alone, with its public key and origin. An input paying to another key, such as
    // FixedKey(9), therefore cannot be signed with it.
    FlatSigningProvider m_provider;

    void SetUp() override { AddKey(m_provider, m_key, 1); }

    /** One P2WPKH input of m_key, known through its spent output, and one output. */
    PartiallySignedTransaction WitnessPsvt() const
    {
        PartiallySignedTransaction p = PsvtOver(1);
        // A version 0 signature commits to the spent amount, so the amount in this record takes
        // part in both signing and verifying.
        p.inputs[0].witness_utxo = CTxOut(5000, P2WPKH(m_key));
        return p;
    }
};

TEST_F(PsvtSignTest, SignsFinalisesAndLeavesVerifiedInputsAlone)
{
    PartiallySignedTransaction p = WitnessPsvt();
    // Computed after the spent output is set, since it is gathered from the records. Signing adds
    // to the records without touching the transaction or the spent outputs, so one copy serves all
    // the calls below.
    const PrecomputedTransactionData txdata = PrecomputePSVTData(p);

    // Not finalising: the signature is stored, no final scripts.
    EXPECT_TRUE(SignPSVTInput(m_provider, p, 0, &txdata, SIGHASH_ALL, nullptr, /*finalize=*/false));
    EXPECT_EQ(p.inputs[0].partial_signatures.size(), 1u);
    EXPECT_FALSE(PSVTInputSigned(p.inputs[0]));
    EXPECT_EQ(CountPSVTUnsignedInputs(p), 1u);

    // Finalising by default, this call turns the stored signature into the final witness. The
    // partial signature is then removed, so the count of 1 above drops to 0.
    EXPECT_TRUE(SignPSVTInput(m_provider, p, 0, &txdata));
    EXPECT_TRUE(PSVTInputSigned(p.inputs[0]));
    EXPECT_TRUE(p.inputs[0].partial_signatures.empty());
    EXPECT_TRUE(PSVTInputSignedAndVerified(p, 0, &txdata));
    EXPECT_EQ(CountPSVTUnsignedInputs(p), 0u);

    // A finalised, valid input: true, nothing changed, the out-data untouched.
    const Bytes before = WritePsvt(p);
    SignatureData out;
    // A marker entry: it survives only if the call returns before writing its out-data. The
    // provider has no keys, so the true result cannot come from signing anew.
    out.missing_sigs = {CKeyID{}};
    EXPECT_TRUE(SignPSVTInput(DUMMY_SIGNING_PROVIDER, p, 0, &txdata, SIGHASH_ALL, &out));
    EXPECT_EQ(WritePsvt(p), before);
    EXPECT_EQ(out.missing_sigs.size(), 1u);

    // A bad index, past the end or negative, is an exception and not a false result, which keeps
    // it apart from an input that cannot be signed.
    EXPECT_THROW(SignPSVTInput(m_provider, p, 1, &txdata), std::out_of_range);
    EXPECT_THROW(SignPSVTInput(m_provider, p, -1, &txdata), std::out_of_range);
}

TEST_F(PsvtSignTest, RefusesLegacyOutputsKnownOnlyByTheirSpentOutput)
{
    PartiallySignedTransaction p = PsvtOver(1);
    // A P2PKH signature does not commit to the amount, so a wrong amount in a spent-output record
    // would go unnoticed by the signature. Such an input needs the whole previous transaction, and
    // the call refuses it without changing the PSVT.
    p.inputs[0].witness_utxo = CTxOut(5000, GetScriptForDestination(PKHash(m_key.GetPubKey())));
    const Bytes before = WritePsvt(p);
    const PrecomputedTransactionData txdata = PrecomputePSVTData(p);
    EXPECT_FALSE(SignPSVTInput(m_provider, p, 0, &txdata));
    EXPECT_EQ(WritePsvt(p), before);

    // Neither a previous transaction nor a spent output, so there is no script to sign for. The
    // precomputed data still fits, as both PSVTs are over the same transaction.
    PartiallySignedTransaction nothing = PsvtOver(1);
    EXPECT_FALSE(SignPSVTInput(m_provider, nothing, 0, &txdata));
}

TEST_F(PsvtSignTest, WithoutPrecomputedDataMakesPlaceholders)
{
    PartiallySignedTransaction p = WitnessPsvt();
    SignatureData out;
    EXPECT_TRUE(SignPSVTInput(m_provider, p, 0, nullptr, SIGHASH_ALL, &out, /*finalize=*/false));
    ASSERT_EQ(p.inputs[0].partial_signatures.size(), 1u);
    // The placeholder has the size of a common real signature: 2 bytes of sequence header, twice 2
    // + 32 for r and s, and 1 for the hash type, 71 in all. It is good for estimating sizes and
    // would not verify.
    EXPECT_EQ(p.inputs[0].partial_signatures.begin()->second.second.size(), 71u);

    // Missing items are reported through the out-data.
    PartiallySignedTransaction unknown_key = PsvtOver(1);
    unknown_key.inputs[0].witness_utxo = CTxOut(5000, P2WPKH(FixedKey(9)));
    EXPECT_FALSE(SignPSVTInput(m_provider, unknown_key, 0, nullptr, SIGHASH_ALL, &out));
    // The provider cannot turn the hash in the script into a public key, so the key is reported as
    // missing and signing is never reached.
    EXPECT_EQ(out.missing_pubkeys.size(), 1u);
}

TEST_F(PsvtSignTest, FinalisingFailsForOneInputAndKeepsTheOthers)
{
    PartiallySignedTransaction p = PsvtOver(2);
    p.inputs[0].witness_utxo = CTxOut(5000, P2WPKH(m_key));
    p.inputs[1].witness_utxo = CTxOut(5000, P2WPKH(FixedKey(9)));
    const PrecomputedTransactionData txdata = PrecomputePSVTData(p);
    // Input 0 gets a signature but no final scripts, which leaves the finalising below with one
    // input it can finish and one it cannot.
    ASSERT_TRUE(SignPSVTInput(m_provider, p, 0, &txdata, SIGHASH_ALL, nullptr, /*finalize=*/false));

    CMutableTransaction result;
    // A marker value: it must still be 77 after the failure, which shows that nothing was
    // extracted into `result`.
    result.nLockTime = 77;
    EXPECT_FALSE(FinalizeAndExtractPSVT(p, result));
    EXPECT_EQ(result.nLockTime, 77u);
    EXPECT_TRUE(result.vin.empty());
    // A failure is not rolled back. Input 0 stays finalised although the call as a whole returned
    // false.
    EXPECT_TRUE(PSVTInputSigned(p.inputs[0]));
    EXPECT_FALSE(PSVTInputSigned(p.inputs[1]));
    EXPECT_FALSE(FinalizePSVT(p));
}

TEST_F(PsvtSignTest, SigningWithSighashSingleSignsOnlyTheInputWithAnOutput)
{
    FlatSigningProvider provider;
    // Three inputs and one output. SIGHASH_SINGLE pairs input i with output i, so just input 0 has
    // a partner to sign.
    PartiallySignedTransaction p = PsvtOver(3, 1);
    std::vector<CTxOut> spent;
    for (unsigned char i = 0; i < 3; ++i) {
        AddKey(provider, FixedKey(20 + i), i);
        spent.emplace_back(5000, P2WPKH(FixedKey(20 + i)));
        p.inputs[i].witness_utxo = spent.back();
    }
    const PrecomputedTransactionData txdata = PrecomputePSVTData(p);
    // The result is ignored on purpose: the calls for inputs 1 and 2 cannot succeed, and the
    // checks below look at the records instead.
    for (int i = 0; i < 3; ++i) SignPSVTInput(provider, p, i, &txdata, SIGHASH_SINGLE, nullptr, /*finalize=*/false);
    EXPECT_EQ(p.inputs[0].partial_signatures.size(), 1u);
    EXPECT_TRUE(p.inputs[1].partial_signatures.empty());
    EXPECT_TRUE(p.inputs[2].partial_signatures.empty());

    EXPECT_FALSE(FinalizePSVT(p));
    // FinalizePSVT is given no hash type. The stored signature carries its own, so the
    // SIGHASH_SINGLE signature of input 0 is finalised and verifies.
    EXPECT_TRUE(PSVTInputSignedAndVerified(p, 0, &txdata));
    EXPECT_FALSE(PSVTInputSigned(p.inputs[1]));
}

TEST_F(PsvtOpsTest, UpdatingOutputsUsesNoKeyAndNeedsNoInput)
{
    FlatSigningProvider provider;
    const CKey k1 = FixedKey(31), k2 = FixedKey(32), k3 = FixedKey(33), k4 = FixedKey(34);
    AddKey(provider, k1, 1);
    AddKey(provider, k2, 2);
    AddKey(provider, k3, 3);
    const CScript multisig = GetScriptForMultisig(2, {k2.GetPubKey(), k3.GetPubKey()});
    provider.scripts[CScriptID(multisig)] = multisig;
    // AddTaprootTree also registers the tree and k4 in the provider, so this list has to be built
    // before the first update.
    const std::vector<CScript> outputs{P2WPKH(k1), GetScriptForDestination(WitnessV0ScriptHash(multisig)), AddTaprootTree(provider, k4, 4)};

    // Builds a PSVT without outputs and appends them through AddOutput, which keeps the
    // transaction's outputs and their records in step. With n_inputs of 0 there is nothing to
    // sign, which shows that updating an output does not depend on an input.
    const auto update = [&](size_t n_inputs, const SigningProvider& with) {
        PartiallySignedTransaction p = PsvtOver(n_inputs, 0);
        for (const CScript& s : outputs) p.AddOutput(CTxOut(1000, s), PSVTOutput{});
        for (size_t i = 0; i < outputs.size(); ++i) UpdatePSVTOutput(with, p, static_cast<int>(i));
        EXPECT_THROW(UpdatePSVTOutput(with, p, static_cast<int>(outputs.size())), std::out_of_range);
        return p;
    };

    const PartiallySignedTransaction none = update(0, provider);
    EXPECT_EQ(none.outputs[0].vip32_derivs.at(k1.GetPubKey()), Origin(1));
    EXPECT_EQ(none.outputs[1].witness_script, multisig);
    // Both keys of the script are known to the provider, so each adds its origin to the record.
    EXPECT_EQ(none.outputs[1].vip32_derivs.size(), 2u);
    EXPECT_EQ(none.outputs[2].taproot_internal_key, XOnlyPubKey(k4.GetPubKey()));
    EXPECT_EQ(none.outputs[2].taproot_tree.size(), 2u);
    EXPECT_EQ(none.outputs[2].taproot_vip32_derivs.at(XOnlyPubKey(k4.GetPubKey())).second, Origin(4));

    // With an input, the records are the same whether the secrets are there or not.
    const HidingSigningProvider hidden(&provider, /*hide_secret=*/true, /*hide_origin=*/false);
    const PartiallySignedTransaction with_keys = update(1, provider), without_keys = update(1, hidden);
    EXPECT_EQ(WritePsvt(with_keys), WritePsvt(without_keys));
    // The whole PSVTs differ, because one has an input and the other has none. Comparing the
    // output records alone leaves that difference out.
    for (size_t i = 0; i < outputs.size(); ++i) {
        DataStream a, b;
        a << none.outputs[i];
        b << with_keys.outputs[i];
        EXPECT_EQ(a.str(), b.str()) << "output " << i;
    }
}

TEST_F(PsvtOpsTest, TwoSignersCombineIntoWhatOneSignerMakes)
{
    // Five inputs, in this order: P2PKH, P2SH around P2WPKH, P2WPKH, a 2-of-3 P2WSH multisig and a
    // taproot key path. signer_a can finish inputs 0, 1 and 4, signer_b input 2, and each holds
    // one of the two keys that input 3 needs.
    const CKey k_pkh = FixedKey(41), k_shwpkh = FixedKey(42), k_wpkh = FixedKey(43), k_ms1 = FixedKey(44), k_ms2 = FixedKey(45), k_ms3 = FixedKey(46), k_tr = FixedKey(47);
    const CKey k_change = FixedKey(48), k_tr_change = FixedKey(49);

    FlatSigningProvider signer_a, signer_b, all, updater;
    for (const CKey& k : {k_pkh, k_shwpkh, k_ms1}) AddKey(signer_a, k, 1);
    for (const CKey& k : {k_wpkh, k_ms2}) AddKey(signer_b, k, 2);
    for (const CKey& k : {k_pkh, k_shwpkh, k_wpkh, k_ms1, k_ms2, k_tr}) AddKey(all, k, 3);
    // Known by its public key alone. No provider here has the secret of k_ms3, so the two
    // signatures have to come from k_ms1 and k_ms2, both in the combined PSVT and in the
    // reference.
    signer_b.pubkeys[k_ms3.GetPubKey().GetID()] = k_ms3.GetPubKey();
    const CScript sh_inner = P2WPKH(k_shwpkh);
    const CScript multisig = GetScriptForMultisig(2, {k_ms1.GetPubKey(), k_ms2.GetPubKey(), k_ms3.GetPubKey()});
    for (FlatSigningProvider* p : {&signer_a, &signer_b, &all}) {
        // Both signers get the inner scripts, since a P2SH or P2WSH output reveals only a hash and
        // cannot be signed without the script behind it.
        p->scripts[CScriptID(sh_inner)] = sh_inner;
        p->scripts[CScriptID(multisig)] = multisig;
    }
    AddKey(signer_a, k_tr, 1);
    const CScript tr_script = AddTaprootKey(signer_a, k_tr);
    AddTaprootKey(all, k_tr);

    // The previous transaction of the P2PKH input, and the spent outputs of the others.
    CMutableTransaction prev;
    // The transaction travels inside a PSVT that is encoded and decoded again. In the transaction
    // format an input count of zero doubles as the marker of the witness form, so it is given an
    // input.
    prev.vin.emplace_back(COutPoint(Txid::FromUint256(FakeTxid(90)), 0));
    prev.vout.emplace_back(11000, GetScriptForDestination(PKHash(k_pkh.GetPubKey())));
    const CTransactionRef prev_ref = MakeTransactionRef(prev);
    std::vector<CTxOut> spent{prev.vout[0], CTxOut(12000, GetScriptForDestination(ScriptHash(sh_inner))), CTxOut(13000, P2WPKH(k_wpkh)),
                              CTxOut(14000, GetScriptForDestination(WitnessV0ScriptHash(multisig))), CTxOut(15000, tr_script)};

    CMutableTransaction mtx;
    mtx.version = 2;
    // Input 0 is looked up in its previous transaction, so it must name the real txid. The others
    // rely on spent-output records and can have made-up outpoints.
    mtx.vin.emplace_back(COutPoint(prev_ref->GetHash(), 0));
    for (unsigned char i = 1; i < 5; ++i) mtx.vin.emplace_back(COutPoint(Txid::FromUint256(FakeTxid(90 + i)), i));
    AddKey(updater, k_change, 8);
    mtx.vout.emplace_back(30000, P2WPKH(k_change));
    mtx.vout.emplace_back(30000, AddTaprootTree(updater, k_tr_change, 9));

    PartiallySignedTransaction psvt(mtx);
    psvt.inputs[0].non_witness_utxo = prev_ref;
    for (size_t i = 1; i < 5; ++i) psvt.inputs[i].witness_utxo = spent[i];
    UpdatePSVTOutput(updater, psvt, 0);
    UpdatePSVTOutput(updater, psvt, 1);
    EXPECT_EQ(psvt.outputs[0].vip32_derivs.size(), 1u);
    EXPECT_EQ(psvt.outputs[1].taproot_internal_key, XOnlyPubKey(k_tr_change.GetPubKey()));
    EXPECT_EQ(psvt.outputs[1].taproot_tree.size(), 2u);
    EXPECT_EQ(psvt.outputs[1].taproot_vip32_derivs.size(), 1u);

    // The updated PSVT is the common starting point: each signer decodes its own copy and sees
    // nothing of the other's work.
    const std::string text = EncodeBase64(WritePsvt(psvt));
    std::vector<PartiallySignedTransaction> signed_copies;
    for (const FlatSigningProvider* signer : {&signer_a, &signer_b}) {
        PartiallySignedTransaction copy;
        std::string error;
        ASSERT_TRUE(DecodeBase64PSVT(copy, text, error)) << error;
        const PrecomputedTransactionData txdata = PrecomputePSVTData(copy);
        // The results are not checked, as neither signer can finish all five inputs. What it can
        // finish is finalised at once, and for the multisig one partial signature is left behind.
        for (size_t i = 0; i < copy.inputs.size(); ++i) SignPSVTInput(*signer, copy, static_cast<int>(i), &txdata, SIGHASH_ALL);
        std::string copy_text = EncodeBase64(WritePsvt(copy));
        PartiallySignedTransaction back;
        ASSERT_TRUE(DecodeBase64PSVT(back, copy_text, error)) << error;
        signed_copies.push_back(std::move(back));
    }
    // Each signer alone leaves the multisig short.
    EXPECT_FALSE(PSVTInputSigned(signed_copies[0].inputs[3]));
    EXPECT_FALSE(PSVTInputSigned(signed_copies[1].inputs[3]));

    PartiallySignedTransaction combined;
    // Final scripts made by one signer fill the gap in the other's copy, and the two partial
    // signatures of input 3 end up side by side, ready for FinalizeAndExtractPSVT.
    ASSERT_TRUE(CombinePSVTs(combined, signed_copies));
    CMutableTransaction result;
    ASSERT_TRUE(FinalizeAndExtractPSVT(combined, result));
    ExpectAllVerify(result, spent);

    // One provider holding every key, the same hash type: the same bytes.
    CMutableTransaction reference = mtx;
    std::map<COutPoint, Coin> coins;
    for (size_t i = 0; i < spent.size(); ++i) coins.emplace(mtx.vin[i].prevout, Coin(spent[i], 1, false));
    std::map<int, bilingual_str> errors;
    // Equal bytes require deterministic signing and the same hash type on both sides. SIGHASH_ALL
    // adds a type byte to the taproot signature, which the default type would not.
    ASSERT_TRUE(SignTransaction(reference, &all, coins, SIGHASH_ALL, errors));
    DataStream got, want;
    got << SER_WITH_WITNESS(result);
    want << SER_WITH_WITNESS(reference);
    EXPECT_EQ(HexStr(MakeUCharSpan(got)), HexStr(MakeUCharSpan(want)));
}

} // namespace psvt_ops_test
