/*
 * Signs multi-input transactions with SignTransaction and checks its result, the error map by
 * input index and the scripts it writes. Tests pay outputs to fixed keys in a SpendingTx, turn its
 * spent list into the coin map and pass both with a chosen key provider. VerifyNow then checks
 * finished inputs against the spent list, independent of the coin map. Signing changes s.tx in
 * place, so repeated calls in a test continue from the scripts the previous call left.
 */
#include <addresstype.h>
#include <consensus/amount.h>
#include <key.h>
#include <primitives/coin.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <util/translation.h>

#include <test/script/sign_fixture.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace sign_test;

const std::string TEXT_NOT_FOUND = "Input not found or already spent";
const std::string TEXT_MISSING_AMOUNT = "Missing amount";
const std::string TEXT_STACK_SIZE = "Unable to sign input, invalid stack size (possibly missing key)";
const std::string TEXT_NULLFAIL = "CHECK(MULTI)SIG failing with non-zero signature (possibly need more signatures)";

class SignTransactionTest : public SignTestBase
{
protected:
    // m_keys[i] and m_pubs[i] belong together; tests name a key by this index.
    std::vector<CKey> m_keys;
    std::vector<CPubKey> m_pubs;
    FlatSigningProvider m_all;

    void SetUp() override
    {
        // Index i holds the key made of byte 60 + i, so 0 to 5 are valid. Deriving public keys
        // needs the signing context, which the base class has created by now.
        for (unsigned char n = 60; n < 66; ++n) {
            m_keys.push_back(FixedKey(n));
            m_pubs.push_back(m_keys.back().GetPubKey());
        }
        m_all = KeysOf({0, 1, 2, 3, 4, 5});
    }

    // Carries no multisig scripts; a test that needs them adds them itself. Indexes are not
    // range-checked.
    FlatSigningProvider KeysOf(const std::vector<size_t>& indexes) const
    {
        FlatSigningProvider p;
        for (size_t i : indexes) {
            p.keys[m_pubs[i].GetID()] = m_keys[i];
            p.pubkeys[m_pubs[i].GetID()] = m_pubs[i];
            // A builder finalized without leaves gives a key-path-only output. Filing it under its
            // output key lets the signer get back to the internal key and the tweak.
            TaprootBuilder b;
            b.Finalize(XOnlyPubKey(m_pubs[i]));
            p.tr_trees[b.GetOutput()] = b;
        }
        return p;
    }

    CScript Taproot(size_t i) const
    {
        // Must be the same leafless tree as in KeysOf, or the output key would match no entry in
        // tr_trees and the input could not be signed.
        TaprootBuilder b;
        b.Finalize(XOnlyPubKey(m_pubs[i]));
        return GetScriptForDestination(b.GetOutput());
    }

    static std::map<COutPoint, Coin> CoinsOf(const SpendingTx& s)
    {
        std::map<COutPoint, Coin> coins;
        for (size_t i = 0; i < s.spent.size(); ++i) coins.emplace(s.tx.vin[i].prevout, Coin(s.spent[i], 1, false));
        return coins;
    }

    static void ExpectText(const std::map<int, bilingual_str>& errors, int i, const std::string& text)
    {
        auto it = errors.find(i);
        ASSERT_NE(it, errors.end()) << "no entry for input " << i;
        EXPECT_EQ(it->second.original, text) << i;
        EXPECT_EQ(it->second.translated, text) << i;
    }
};

TEST_F(SignTransactionTest, SignsEveryKindAndRemovesStaleEntries)
{
    const CScript ms = GetScriptForMultisig(2, {m_pubs[0], m_pubs[1], m_pubs[2]});
    FlatSigningProvider p = m_all;
    // The P2WSH program is the SHA256 of ms, and RIPEMD160 of that program equals this CScriptID,
    // so the signer can look the script up.
    p.scripts[CScriptID(ms)] = ms;
    SpendingTx s({CTxOut(1000, GetScriptForDestination(PKHash(m_pubs[0]))),
                  CTxOut(2000, GetScriptForDestination(WitnessV0KeyHash(m_pubs[1]))),
                  CTxOut(3000, GetScriptForDestination(WitnessV0ScriptHash(ms))),
                  CTxOut(4000, Taproot(3))});
    std::map<int, bilingual_str> errors;
    errors[1] = Untranslated("stale");
    EXPECT_TRUE(SignTransaction(s.tx, &p, CoinsOf(s), SIGHASH_DEFAULT, errors));
    EXPECT_TRUE(errors.empty());
    for (unsigned int i = 0; i < 4; ++i) EXPECT_TRUE(s.VerifyNow(i)) << i;
    // DEFAULT: ECDSA as ALL, taproot 64 bytes.
    EXPECT_EQ(s.tx.vin[1].scriptWitness.stack[0].back(), SIGHASH_ALL);
    // The default type leaves the hash-type byte out; another type would make 65 bytes.
    EXPECT_EQ(s.tx.vin[3].scriptWitness.stack[0].size(), 64u);

    // Entries for indexes the call did not verify stay, and make the result false.
    errors[7] = Untranslated("other");
    EXPECT_FALSE(SignTransaction(s.tx, &p, CoinsOf(s), SIGHASH_DEFAULT, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.at(7).original, "other");
}

TEST_F(SignTransactionTest, UnknownOrSpentCoin)
{
    SpendingTx s({CTxOut(1000, GetScriptForDestination(PKHash(m_pubs[0]))),
                  CTxOut(2000, GetScriptForDestination(WitnessV0KeyHash(m_pubs[1]))),
                  CTxOut(3000, Taproot(2)),
                  CTxOut(4000, GetScriptForDestination(PKHash(m_pubs[3])))});
    auto coins = CoinsOf(s);
    coins.erase(s.tx.vin[0].prevout);
    // Clear keeps the map entry but marks the coin spent, whereas input 0 has no entry at all;
    // both must give the same text.
    coins[s.tx.vin[3].prevout].Clear();
    const CScript marker = CScript() << OP_7;
    s.tx.vin[3].scriptSig = marker;

    std::map<int, bilingual_str> errors;
    // Under SIGHASH_ALL a taproot hash commits to the amounts and scripts of the spent outputs of
    // all inputs, witness v0 only to its own amount. So input 2 stays unsigned although its coin
    // is known, while input 1 signs.
    EXPECT_FALSE(SignTransaction(s.tx, &m_all, coins, SIGHASH_ALL, errors));
    ExpectText(errors, 0, TEXT_NOT_FOUND);
    ExpectText(errors, 3, TEXT_NOT_FOUND);
    EXPECT_EQ(s.tx.vin[3].scriptSig, marker) << "an input without a coin is not touched";
    EXPECT_TRUE(s.VerifyNow(1)) << "a witness v0 input still signs";
    EXPECT_EQ(errors.count(1), 0u);
    // Without every spent output no taproot input signs: its verification fails.
    EXPECT_TRUE(s.tx.vin[2].scriptWitness.IsNull());
    ExpectText(errors, 2, ScriptErrorString(SCRIPT_ERR_WITNESS_PROGRAM_WITNESS_EMPTY));
    EXPECT_EQ(errors.size(), 3u);
}

TEST_F(SignTransactionTest, SingleSkipsInputsWithoutOutput)
{
    for (int ht : {int{SIGHASH_SINGLE}, SIGHASH_SINGLE | SIGHASH_ANYONECANPAY}) {
        SpendingTx s({CTxOut(1000, GetScriptForDestination(WitnessV0KeyHash(m_pubs[0]))),
                      CTxOut(2000, GetScriptForDestination(PKHash(m_pubs[1]))),
                      CTxOut(3000, GetScriptForDestination(WitnessV0KeyHash(m_pubs[2])))},
                     /*n_outputs=*/1);
        std::map<int, bilingual_str> errors;
        EXPECT_FALSE(SignTransaction(s.tx, &m_all, CoinsOf(s), ht, errors));
        EXPECT_TRUE(s.VerifyNow(0));
        EXPECT_TRUE(s.tx.vin[1].scriptSig.empty());
        EXPECT_TRUE(s.tx.vin[2].scriptWitness.IsNull());
        // Inputs 1 and 2 have no output at their index and stay unsigned. The P2PKH script then
        // meets an empty stack at OP_DUP, while P2WPKH fails because its witness does not have two
        // elements, hence the different texts.
        ExpectText(errors, 1, TEXT_STACK_SIZE);
        ExpectText(errors, 2, ScriptErrorString(SCRIPT_ERR_WITNESS_PROGRAM_MISMATCH));

        // Inputs that were already complete stay so.
        std::map<int, bilingual_str> again;
        SignTransaction(s.tx, &m_all, CoinsOf(s), SIGHASH_ALL, again);
        EXPECT_TRUE(again.empty());
        std::map<int, bilingual_str> single_again;
        // Inputs 1 and 2 still have no output for SINGLE, but the pass before gave them ALL
        // signatures, so they verify and leave no entry.
        EXPECT_TRUE(SignTransaction(s.tx, &m_all, CoinsOf(s), ht, single_again));
    }
}

TEST_F(SignTransactionTest, UnknownAmount)
{
    // MAX_MONEY marks an amount the caller does not know. A witness v0 signature commits to the
    // amount, so input 0 is reported even though it gets signed; a legacy P2PKH hash does not, so
    // input 1 passes.
    SpendingTx s({CTxOut(MAX_MONEY, GetScriptForDestination(WitnessV0KeyHash(m_pubs[0]))),
                  CTxOut(MAX_MONEY, GetScriptForDestination(PKHash(m_pubs[1])))});
    std::map<int, bilingual_str> errors;
    EXPECT_FALSE(SignTransaction(s.tx, &m_all, CoinsOf(s), SIGHASH_ALL, errors));
    ExpectText(errors, 0, TEXT_MISSING_AMOUNT);
    EXPECT_FALSE(s.tx.vin[0].scriptWitness.IsNull()) << "signed as far as possible";
    EXPECT_EQ(errors.count(1), 0u);
    EXPECT_TRUE(s.VerifyNow(1));
}

TEST_F(SignTransactionTest, PartialMultisigTextsAndCompletion)
{
    const CScript ms23 = GetScriptForMultisig(2, {m_pubs[0], m_pubs[1], m_pubs[2]});
    const CScript ms35 = GetScriptForMultisig(3, {m_pubs[0], m_pubs[1], m_pubs[2], m_pubs[3], m_pubs[4]});
    SpendingTx s({CTxOut(1000, GetScriptForDestination(WitnessV0ScriptHash(ms23))),
                  CTxOut(2000, GetScriptForDestination(WitnessV0ScriptHash(ms35)))});
    FlatSigningProvider first = KeysOf({0});
    first.scripts[CScriptID(ms23)] = ms23;
    first.scripts[CScriptID(ms35)] = ms35;

    std::map<int, bilingual_str> errors;
    EXPECT_FALSE(SignTransaction(s.tx, &first, CoinsOf(s), SIGHASH_ALL, errors));
    // 2-of-3 with one signature: the empty CHECKMULTISIG dummy, the signature, an empty filler and
    // the script, so 1 + 2 + 1 = 4.
    ASSERT_EQ(s.tx.vin[0].scriptWitness.stack.size(), 4u);
    EXPECT_TRUE(s.tx.vin[0].scriptWitness.stack[0].empty());
    EXPECT_FALSE(s.tx.vin[0].scriptWitness.stack[1].empty());
    EXPECT_TRUE(s.tx.vin[0].scriptWitness.stack[2].empty());
    EXPECT_EQ(s.tx.vin[0].scriptWitness.stack[3], SignBytes(ms23));
    ExpectText(errors, 0, TEXT_NULLFAIL);
    ExpectText(errors, 1, TEXT_STACK_SIZE);

    // Each co-signer with only its own key adds a signature; the partial ones are read back.
    const FlatSigningProvider second = KeysOf({1});
    // This provider holds no scripts: the witness script is read from the last stack element left
    // by the first call. Input 0 now has its two signatures and loses its entry; input 1 has two
    // of three and keeps one.
    EXPECT_FALSE(SignTransaction(s.tx, &second, CoinsOf(s), SIGHASH_ALL, errors));
    EXPECT_EQ(errors.count(0), 0u);
    EXPECT_TRUE(s.VerifyNow(0));
    ASSERT_EQ(errors.count(1), 1u);
    const FlatSigningProvider third = KeysOf({4});
    // Keys 0, 1 and 4 now give three signatures, which CHECKMULTISIG accepts only in the order of
    // the script's keys.
    EXPECT_TRUE(SignTransaction(s.tx, &third, CoinsOf(s), SIGHASH_ALL, errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(s.VerifyNow(1));
}

TEST_F(SignTransactionTest, OtherScriptErrorText)
{
    // An output no key can solve: the interpreter's own text.
    const CScript spk = CScript() << OP_0;
    SpendingTx s({CTxOut(1000, spk)});
    std::map<int, bilingual_str> errors;
    // OP_0 leaves an empty element on the stack, which counts as false.
    EXPECT_FALSE(SignTransaction(s.tx, &m_all, CoinsOf(s), SIGHASH_ALL, errors));
    ExpectText(errors, 0, ScriptErrorString(SCRIPT_ERR_EVAL_FALSE));

    const CScript spk2 = CScript() << OP_RETURN;
    SpendingTx r({CTxOut(1000, spk2)});
    std::map<int, bilingual_str> errors2;
    EXPECT_FALSE(SignTransaction(r.tx, &m_all, CoinsOf(r), SIGHASH_ALL, errors2));
    ExpectText(errors2, 0, ScriptErrorString(SCRIPT_ERR_OP_RETURN));
}

} // namespace
