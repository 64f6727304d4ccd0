// Miniscript outputs through a PSVT: the signer completes a wsh() input and a tapscript
// leaf, finalising gives witnesses the interpreter accepts, and the updater records the
// keys of tapscript leaves with their leaf hashes.
#include <hash.h>
#include <psvt.h>
#include <script/descriptor.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <test/script/descriptor_fixture.h>
#include <test/script/sign_fixture.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace descriptor_test;


// Outside the anonymous namespace: the tests derive from it.
class MiniscriptPsvtTest : public DescriptorFixture
{
protected:
    /** The output script of text at position 0; its signing data goes into m_provider. */
    CScript Output(const std::string& text)
    {
        auto desc = MustParse(text);
        if (!desc) return {};
        const auto scripts = ExpandAt(*desc, 0, &m_provider);
        return scripts.empty() ? CScript() : scripts[0];
    }

    FlatSigningProvider m_provider;
};


TEST_F(MiniscriptPsvtTest, SignerAndFinaliserCompleteMiniscriptInputs)
{
    const CScript wsh = Output("wsh(or_d(pk(" + Wif(1) + "),and_v(v:pk(" + Wif(2) + "),older(10))))");
    // The internal key has no secret here: only the leaves can spend.
    const CScript tr = Output("tr(" + XHex(9) + ",{and_v(v:pk(" + Wif(3) + "),pk(" + Wif(4) + ")),pkh(" + Wif(5) + ")})");
    ASSERT_FALSE(wsh.empty());
    ASSERT_FALSE(tr.empty());
    m_provider.Merge(FlatSigningProvider(m_keys));

    CMutableTransaction tx;
    tx.version = 2;
    for (uint32_t i = 0; i < 2; ++i) {
        uint256 prev;
        prev.data()[0] = static_cast<unsigned char>(i + 7);
        tx.vin.emplace_back(COutPoint(Txid::FromUint256(prev), i));
    }
    tx.vout.emplace_back(1000, CScript() << OP_TRUE);
    PartiallySignedTransaction psvt(tx);
    psvt.inputs[0].witness_utxo = CTxOut(5000, wsh);
    psvt.inputs[1].witness_utxo = CTxOut(6000, tr);
    const PrecomputedTransactionData txdata = PrecomputePSVTData(psvt);

    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(SignPSVTInput(m_provider, psvt, i, &txdata, SIGHASH_DEFAULT, nullptr, /*finalize=*/false)) << i;
        EXPECT_FALSE(PSVTInputSigned(psvt.inputs[i])) << i;
    }
    // The wsh() input names its script and keeps a signature of each key the signer holds,
    // also the one the chosen witness leaves out.
    EXPECT_FALSE(psvt.inputs[0].witness_script.empty());
    EXPECT_EQ(psvt.inputs[0].partial_signatures.size(), 2u);
    EXPECT_FALSE(psvt.inputs[1].taproot_script_path_sigs.empty());

    ASSERT_TRUE(FinalizePSVT(psvt));
    CMutableTransaction signed_tx;
    ASSERT_TRUE(FinalizeAndExtractPSVT(psvt, signed_tx));
    const std::vector<CTxOut> spent{psvt.inputs[0].witness_utxo, psvt.inputs[1].witness_utxo};
    const CTransaction final_tx(signed_tx);
    PrecomputedTransactionData final_data;
    final_data.Init(final_tx, std::vector<CTxOut>(spent));
    for (unsigned int i = 0; i < 2; ++i) {
        const TransactionSignatureChecker checker(&final_tx, i, spent[i].nValue, final_data, MissingDataBehavior::FAIL);
        ScriptError err;
        EXPECT_TRUE(VerifyScript(final_tx.vin[i].scriptSig, spent[i].scriptPubKey, &final_tx.vin[i].scriptWitness, sign_test::STANDARD_FLAGS, checker, &err))
            << i << ": " << ScriptErrorString(err);
    }
    // Of the two leaves the one with the smaller witness is spent: pkh() (signature and key).
    const std::vector<unsigned char> x5 = ToByteVector(XOnlyPubKey(Secret(5).GetPubKey()));
    const CScript pkh5 = CScript() << OP_DUP << OP_HASH160 << ToByteVector(CKeyID(Hash160(x5))) << OP_EQUALVERIFY << OP_CHECKSIG;
    const auto& leaf_witness = final_tx.vin[1].scriptWitness.stack;
    ASSERT_EQ(leaf_witness.size(), 4u);
    EXPECT_EQ(leaf_witness[1], x5);
    EXPECT_EQ(leaf_witness[2], std::vector<unsigned char>(pkh5.begin(), pkh5.end()));
    EXPECT_EQ(final_tx.vin[0].scriptWitness.stack.size(), 1u + 1u);
}

TEST_F(MiniscriptPsvtTest, UpdaterRecordsLeafKeysWithTheirLeafHashes)
{
    const CScript tr = Output("tr(" + XHex(9) + ",{and_v(v:pk(" + XHex(3) + "),pk(" + XHex(4) + ")),pkh(" + XHex(3) + ")})");
    ASSERT_FALSE(tr.empty());
    const auto leaf_hash = [](const CScript& leaf) {
        return ComputeTapleafHash(TAPROOT_LEAF_TAPSCRIPT, Span<const unsigned char>{leaf.data(), leaf.size()});
    };
    const auto x = [](unsigned char n) { return XOnlyPubKey(Secret(n).GetPubKey()); };
    const CScript two_keys = CScript() << ToByteVector(x(3)) << OP_CHECKSIGVERIFY << ToByteVector(x(4)) << OP_CHECKSIG;
    const CKeyID id3 = CKeyID(Hash160(ToByteVector(x(3))));
    const CScript pkh = CScript() << OP_DUP << OP_HASH160 << ToByteVector(id3) << OP_EQUALVERIFY << OP_CHECKSIG;

    CMutableTransaction tx;
    tx.vout.emplace_back(1000, tr);
    PartiallySignedTransaction psvt(tx);
    UpdatePSVTOutput(m_provider, psvt, 0);
    const auto& out = psvt.outputs[0];
    EXPECT_EQ(out.taproot_internal_key, x(9));
    EXPECT_EQ(out.taproot_tree.size(), 2u);
    const auto& derivs = out.taproot_vip32_derivs;
    ASSERT_TRUE(derivs.count(x(3)));
    ASSERT_TRUE(derivs.count(x(4)));
    EXPECT_EQ(derivs.at(x(3)).first, (std::set<uint256>{leaf_hash(two_keys), leaf_hash(pkh)}));
    EXPECT_EQ(derivs.at(x(4)).first, std::set<uint256>{leaf_hash(two_keys)});
    // The internal key has no leaf.
    ASSERT_TRUE(derivs.count(x(9)));
    EXPECT_TRUE(derivs.at(x(9)).first.empty());
}
