/*
 * Checks signature hashing for legacy, witness v0 and taproot spends against preimages assembled
 * byte by byte. Small Put helpers append fields to a buffer, one model function per scheme
 * arranges them and hashes the result, and the tests compare that with SignatureHash or
 * SignatureHashSchnorr. The comparisons run over the same three-input, two-output transaction, so
 * the third input covers the single-output hash types with no matching output. Further tests cover
 * refused hash types and which precomputed hashes the cache prepares. A model must not borrow the
 * production serializer, or one mistake could hide in both sides.
 */
#include <crypto/sha256.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <test/script/script_helpers.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The expected hashes below are built from raw bytes laid out by hand, independent of the
// serialization code the hashing under test uses.
void Put(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
// Appends the low n bytes, lowest first: 0x11223344 with n = 4 gives 44 33 22 11.
void PutLE(Bytes& b, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void PutCompact(Bytes& b, size_t n)
{
    // From 0xfd on, the first byte announces a longer form, so one byte holds the whole count only
    // below that.
    assert(n < 0xfd); // the test data stays small
    b.push_back(static_cast<unsigned char>(n));
}
void PutScript(Bytes& b, const CScript& s)
{
    PutCompact(b, s.size());
    b.insert(b.end(), s.begin(), s.end());
}
// The hash goes in as stored, not in the reversed order used for display.
void PutOutpoint(Bytes& b, const CTxIn& in)
{
    b.insert(b.end(), in.prevout.hash.begin(), in.prevout.hash.begin() + 32);
    PutLE(b, in.prevout.n, 4);
}
void PutOutput(Bytes& b, const CTxOut& out)
{
    PutLE(b, static_cast<uint64_t>(out.nValue), 8);
    PutScript(b, out.scriptPubKey);
}

// Legacy and witness v0 hashes use SHA-256 twice; the taproot model calls Sha directly for its
// inner hashes.
Bytes Sha2(const Bytes& b) { return Sha(Sha(b)); }
std::string Hex(const uint256& h) { return HexStr(h); }
std::string Hex(const Bytes& b) { return HexStr(b); }

// Hashes, output indexes, sequences and amounts differ between entries, so a field taken from the
// wrong input or output changes the result. There are no witnesses; tests that need them add their
// own.
CMutableTransaction MakeTx()
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.nLockTime = 0x11223344;
    for (int i = 0; i < 3; ++i) {
        uint256 h;
        // Input 1 gets the bytes 0x10 to 0x2f, and with them index 8 and sequence 0xffffffef.
        for (int j = 0; j < 32; ++j) h.begin()[j] = static_cast<unsigned char>(0x10 * i + j);
        tx.vin.emplace_back(COutPoint(Txid::FromUint256(h), 7 + i), CScript() << OP_1, 0xfffffff0 - i);
    }
    tx.vout.emplace_back(5000, CScript() << OP_DUP << OP_HASH160 << Bytes(20, 0xab) << OP_EQUALVERIFY << OP_CHECKSIG);
    tx.vout.emplace_back(70000000, CScript() << OP_RETURN << Bytes(3, 0xcd));
    return tx;
}

// Besides the defined types, this holds 0 and 4, which the older schemes treat like ALL, and 0x41
// and 0xc3, where an extra bit is set that selects nothing but is still hashed.
const int HASH_TYPES[] = {0, 1, 2, 3, 4, 0x81, 0x82, 0x83, 0x41, 0xc3};

// Builds the legacy preimage with the script code as given, so separators must be removed by the
// caller. For base type 3, n_in must have a matching output, because the output loop reads
// tx.vout[n_in].
Bytes LegacyModel(const CScript& code, const CMutableTransaction& tx, unsigned n_in, int32_t ht)
{
    // The low five bits choose the outputs and 0x80 restricts the inputs: 0xc3 gives base 3 with
    // only the signed input.
    const int base = ht & 0x1f;
    const bool acp = ht & 0x80;
    Bytes b;
    PutLE(b, tx.version, 4);
    PutCompact(b, acp ? 1 : tx.vin.size());
    for (unsigned i = 0; i < tx.vin.size(); ++i) {
        if (acp && i != n_in) continue;
        PutOutpoint(b, tx.vin[i]);
        if (i == n_in) {
            PutScript(b, code);
        } else {
            // Other inputs stay in the preimage with an empty script, so only the signed input
            // carries the code.
            b.push_back(0x00);
        }
        // With NONE and SINGLE the other inputs' sequences are zeroed, which lets their owners
        // change them later.
        PutLE(b, (i != n_in && (base == 2 || base == 3)) ? 0 : tx.vin[i].nSequence, 4);
    }
    // SINGLE keeps the outputs up to the input's own index: for input 1 the count is 2, and output
    // 0 is blanked to value -1, eight ff bytes, with an empty script.
    const size_t n_out = base == 2 ? 0 : base == 3 ? n_in + 1 : tx.vout.size();
    PutCompact(b, n_out);
    for (size_t i = 0; i < n_out; ++i) {
        if (base == 3 && i != n_in) {
            Put(b, Bytes(8, 0xff));
            b.push_back(0x00);
        } else {
            PutOutput(b, tx.vout[i]);
        }
    }
    PutLE(b, tx.nLockTime, 4);
    // The whole type is hashed as four bytes, so 0x41 and 1 share a layout but not a hash.
    PutLE(b, static_cast<uint32_t>(ht), 4);
    return Sha2(b);
}

TEST(SighashTest, LegacyMatchesHandBuiltPreimages)
{
    const CMutableTransaction tx = MakeTx();
    const CScript code = CScript() << OP_DUP << OP_HASH160 << Bytes(20, 0x01) << OP_EQUALVERIFY << OP_CHECKSIG;
    for (const int ht : HASH_TYPES) {
        // Input 2 is left out because it has no output for SINGLE; that case is checked separately
        // below.
        for (unsigned n_in = 0; n_in < 2; ++n_in) {
            SCOPED_TRACE(testing::Message() << "hash type " << ht << " input " << n_in);
            EXPECT_EQ(Hex(SignatureHash(code, tx, n_in, ht, 0, SigVersion::BASE)), Hex(LegacyModel(code, tx, n_in, ht)));
            // The mutable and the immutable transaction types must hash alike.
            EXPECT_EQ(Hex(SignatureHash(code, CTransaction(tx), n_in, ht, 0, SigVersion::BASE)), Hex(LegacyModel(code, tx, n_in, ht)));
        }
    }
    // SIGHASH_SINGLE for an input without an output: the number one, unhashed.
    for (const int ht : {3, 0x83, 0x43}) {
        EXPECT_EQ(SignatureHash(code, tx, 2, ht, 0, SigVersion::BASE), uint256::ONE);
    }
    // The special result belongs to SINGLE alone; the same input under ALL hashes normally.
    EXPECT_NE(SignatureHash(code, tx, 2, SIGHASH_ALL, 0, SigVersion::BASE), uint256::ONE);
}

TEST(SighashTest, LegacyDropsCodeSeparatorsByOperation)
{
    const CMutableTransaction tx = MakeTx();
    struct Case {
        std::string with, without;
    };
    const Case cases[] = {
        {"ab 76 ab a9 ab", "76 a9"},
        {"ab", ""},
        {"01ab ab 51", "01ab 51"},     // the 0xab inside a push is data
        {"51 ab 4c05 ab01", "51 4c05 ab01"}, // nothing is removed past a malformed push
    };
    for (const auto& c : cases) {
        const Bytes w = ParseHex(c.with), wo = ParseHex(c.without);
        const CScript with(w.begin(), w.end()), without(wo.begin(), wo.end());
        EXPECT_EQ(SignatureHash(with, tx, 1, SIGHASH_ALL, 0, SigVersion::BASE), SignatureHash(without, tx, 1, SIGHASH_ALL, 0, SigVersion::BASE)) << c.with;
        // The first comparison alone would pass if both calls were wrong in the same way. The
        // model does no stripping, so this one fixes the actual value.
        EXPECT_EQ(Hex(SignatureHash(with, tx, 1, SIGHASH_ALL, 0, SigVersion::BASE)), Hex(LegacyModel(without, tx, 1, SIGHASH_ALL))) << c.with;
    }
}

// Commits to the spent amount and to hashes over whole lists instead of the lists themselves. A
// part that the hash type leaves out becomes 32 zero bytes, so the preimage keeps its layout.
Bytes WitnessV0Model(const CScript& code, const CMutableTransaction& tx, unsigned n_in, int32_t ht, int64_t amount)
{
    const int base = ht & 0x1f;
    const bool acp = ht & 0x80;
    Bytes prevouts, seqs, outs;
    for (const auto& in : tx.vin) {
        PutOutpoint(prevouts, in);
        PutLE(seqs, in.nSequence, 4);
    }
    for (const auto& out : tx.vout) PutOutput(outs, out);
    const Bytes zero(32, 0);
    Bytes b;
    PutLE(b, tx.version, 4);
    Put(b, acp ? zero : Sha2(prevouts));
    // The sequences are covered only when all inputs and all outputs are signed; the prevouts
    // depend on ANYONECANPAY alone.
    Put(b, (acp || base == 2 || base == 3) ? zero : Sha2(seqs));
    PutOutpoint(b, tx.vin[n_in]);
    PutScript(b, code);
    PutLE(b, static_cast<uint64_t>(amount), 8);
    PutLE(b, tx.vin[n_in].nSequence, 4);
    if (base != 2 && base != 3) {
        Put(b, Sha2(outs));
    } else if (base == 3 && n_in < tx.vout.size()) {
        Bytes one;
        PutOutput(one, tx.vout[n_in]);
        Put(b, Sha2(one));
    } else {
        // SINGLE without a matching output lands here with NONE and commits to zeros, where the
        // legacy scheme returns one.
        Put(b, zero);
    }
    PutLE(b, tx.nLockTime, 4);
    PutLE(b, static_cast<uint32_t>(ht), 4);
    return Sha2(b);
}

TEST(SighashTest, WitnessV0MatchesHandBuiltPreimagesWithAndWithoutCache)
{
    const CMutableTransaction tx = MakeTx();
    // Separators stay in a witness v0 script code.
    const CScript code = CScript() << OP_CODESEPARATOR << Bytes(33, 0x02) << OP_CHECKSIG;
    PrecomputedTransactionData cache;
    // The transaction has no witnesses, so without force no hashes would be prepared and the
    // readiness check would fail.
    cache.Init(tx, {}, /*force=*/true);
    ASSERT_TRUE(cache.m_segwit_v0_ready);
    for (const int ht : HASH_TYPES) {
        // Input 2 can be included, as this scheme gives a normal hash for SINGLE without an
        // output.
        for (unsigned n_in = 0; n_in < 3; ++n_in) {
            SCOPED_TRACE(testing::Message() << "hash type " << ht << " input " << n_in);
            const std::string expected = Hex(WitnessV0Model(code, tx, n_in, ht, 123456789));
            EXPECT_EQ(Hex(SignatureHash(code, tx, n_in, ht, 123456789, SigVersion::WITNESS_V0)), expected);
            EXPECT_EQ(Hex(SignatureHash(code, tx, n_in, ht, 123456789, SigVersion::WITNESS_V0, &cache)), expected);
        }
    }
}

// A transaction that spends three taproot outputs, with its cache ready for Schnorr hashing. The
// witnesses must be in place before Init, which looks at them and at the spent scripts to choose
// what to prepare.
struct TaprootSetup {
    CMutableTransaction tx = MakeTx();
    std::vector<CTxOut> spent;
    PrecomputedTransactionData cache;
    TaprootSetup()
    {
        for (int i = 0; i < 3; ++i) {
            CScript spk = CScript() << OP_1 << Bytes(32, static_cast<unsigned char>(0x60 + i));
            spent.emplace_back(1000 * (i + 1), spk);
            // Only the presence of a witness matters; no signature is verified here.
            tx.vin[i].scriptWitness.stack.push_back(Bytes(64, 1));
        }
        // Init gets a copy because the model still reads spent afterwards.
        cache.Init(tx, std::vector<CTxOut>(spent));
    }
};

// Builds the tagged taproot preimage. Parts that do not apply are left out, not zero-filled, so
// the length varies with the hash type. For output type 3, in_pos must have an output.
Bytes TaprootModel(const TaprootSetup& s, unsigned in_pos, uint8_t ht, bool tapscript, const Bytes* annex_hash)
{
    const CMutableTransaction& tx = s.tx;
    // Type 0 covers the same data as ALL, but its own byte is written below, so the two hashes
    // differ.
    const int out_type = ht == 0 ? 1 : (ht & 3);
    const bool acp = ht & 0x80;
    Bytes m{0x00, ht};
    PutLE(m, tx.version, 4);
    PutLE(m, tx.nLockTime, 4);
    if (!acp) {
        Bytes prevouts, amounts, scripts, seqs;
        for (size_t i = 0; i < tx.vin.size(); ++i) {
            PutOutpoint(prevouts, tx.vin[i]);
            PutLE(amounts, static_cast<uint64_t>(s.spent[i].nValue), 8);
            PutScript(scripts, s.spent[i].scriptPubKey);
            PutLE(seqs, tx.vin[i].nSequence, 4);
        }
        Put(m, Sha(prevouts));
        Put(m, Sha(amounts));
        Put(m, Sha(scripts));
        Put(m, Sha(seqs));
    }
    if (out_type == 1) {
        Bytes outs;
        for (const auto& out : tx.vout) PutOutput(outs, out);
        Put(m, Sha(outs));
    }
    // Bit 0 tells of an annex and the higher bits of a tapscript spend: tapscript with an annex
    // gives 3.
    m.push_back(static_cast<unsigned char>((tapscript ? 2 : 0) + (annex_hash ? 1 : 0)));
    // With ANYONECANPAY the input is described in full, since no list covers it; otherwise its
    // index is enough.
    if (acp) {
        PutOutpoint(m, tx.vin[in_pos]);
        PutOutput(m, s.spent[in_pos]);
        PutLE(m, tx.vin[in_pos].nSequence, 4);
    } else {
        PutLE(m, in_pos, 4);
    }
    if (annex_hash) Put(m, *annex_hash);
    // The single output comes after the input and annex data, while the hash of all outputs comes
    // before them.
    if (out_type == 3) {
        Bytes one;
        PutOutput(one, tx.vout[in_pos]);
        Put(m, Sha(one));
    }
    if (tapscript) {
        Put(m, Bytes(32, 0x5a)); // leaf hash
        m.push_back(0x00);
        PutLE(m, 4, 4); // code separator position
    }
    return Tagged("TapSighash", m);
}

TEST(SighashTest, TaprootMatchesHandBuiltPreimages)
{
    const TaprootSetup s;
    ASSERT_TRUE(s.cache.m_taproot_ready);
    // All spent outputs are taproot, so the witness v0 hashes are not needed.
    ASSERT_FALSE(s.cache.m_segwit_v0_ready);
    const Bytes annex_hash(32, 0x77);
    for (const bool tapscript : {false, true}) {
        for (const bool annex : {false, true}) {
            for (const uint8_t ht : {0x00, 0x01, 0x02, 0x03, 0x81, 0x82, 0x83}) {
                for (unsigned in_pos = 0; in_pos < 2; ++in_pos) {
                    SCOPED_TRACE(testing::Message() << "hash type " << int(ht) << " input " << in_pos << " tapscript " << tapscript << " annex " << annex);
                    // A new object for each combination: the output hash is stored in it, and
                    // reuse would carry one input's output hash over to the next.
                    ScriptExecutionData execdata;
                    execdata.m_annex_init = true;
                    execdata.m_annex_present = annex;
                    // The hash is filled in even when no annex is present, which shows that the
                    // presence flag alone decides whether it counts.
                    std::memcpy(execdata.m_annex_hash.begin(), annex_hash.data(), 32);
                    execdata.m_tapleaf_hash_init = true;
                    std::memset(execdata.m_tapleaf_hash.begin(), 0x5a, 32);
                    execdata.m_codeseparator_pos_init = true;
                    execdata.m_codeseparator_pos = 4;
                    uint256 got;
                    ASSERT_TRUE(SignatureHashSchnorr(got, execdata, s.tx, in_pos, ht, tapscript ? SigVersion::TAPSCRIPT : SigVersion::TAPROOT, s.cache, MissingDataBehavior::FAIL));
                    EXPECT_EQ(Hex(got), Hex(TaprootModel(s, in_pos, ht, tapscript, annex ? &annex_hash : nullptr)));
                    // The single-output hash is kept for later checks of the same input.
                    EXPECT_EQ(execdata.m_output_hash.has_value(), (ht & 3) == 3);
                }
            }
        }
    }
}

TEST(SighashTest, TaprootRefusals)
{
    const TaprootSetup s;
    ScriptExecutionData execdata;
    execdata.m_annex_init = true;
    uint256 h;
    // 0x80 is refused because ANYONECANPAY needs an explicit output type; only 0 to 3 and 0x81 to
    // 0x83 are defined.
    for (const uint8_t ht : {0x04, 0x80, 0x84, 0x40, 0xff}) {
        EXPECT_FALSE(SignatureHashSchnorr(h, execdata, s.tx, 0, ht, SigVersion::TAPROOT, s.cache, MissingDataBehavior::FAIL)) << int(ht);
    }
    // SIGHASH_SINGLE without an output at the input's index.
    EXPECT_FALSE(SignatureHashSchnorr(h, execdata, s.tx, 2, 0x03, SigVersion::TAPROOT, s.cache, MissingDataBehavior::FAIL));
    EXPECT_FALSE(SignatureHashSchnorr(h, execdata, s.tx, 2, 0x83, SigVersion::TAPROOT, s.cache, MissingDataBehavior::FAIL));
    // The same input succeeds under ALL, so the refusals above come from the missing output.
    EXPECT_TRUE(SignatureHashSchnorr(h, execdata, s.tx, 2, 0x01, SigVersion::TAPROOT, s.cache, MissingDataBehavior::FAIL));
    // Without spent outputs there is nothing to commit to.
    PrecomputedTransactionData no_spent;
    // force prepares the witness v0 part, but taproot also commits to spent amounts and scripts.
    no_spent.Init(s.tx, {}, /*force=*/true);
    EXPECT_FALSE(no_spent.m_taproot_ready);
    EXPECT_FALSE(SignatureHashSchnorr(h, execdata, s.tx, 0, 0x00, SigVersion::TAPROOT, no_spent, MissingDataBehavior::FAIL));
}

TEST(SighashTest, PrecomputedDataFillsWhatInputsNeed)
{
    struct Case {
        std::string name;
        bool witness;
        bool taproot_spent;
        bool with_spent;
        bool force;
        bool v0_ready, taproot_ready;
    };
    // A taproot spend can be recognised only from the spent outputs. When they are unknown, an
    // input with a witness is taken for witness v0, as in the fourth row.
    const Case cases[] = {
        {"no witness", false, false, true, false, false, false},
        {"witness v0 spend", true, false, true, false, true, false},
        {"taproot spend", true, true, true, false, false, true},
        {"taproot spend, outputs unknown", true, true, false, false, true, false},
        {"forced without spent outputs", false, false, false, true, true, false},
        {"forced with spent outputs", false, true, true, true, true, true},
    };
    for (const auto& c : cases) {
        CMutableTransaction tx = MakeTx();
        std::vector<CTxOut> spent;
        for (size_t i = 0; i < tx.vin.size(); ++i) {
            if (c.witness) tx.vin[i].scriptWitness.stack.push_back(Bytes(1, 1));
            spent.emplace_back(1, c.taproot_spent ? CScript() << OP_1 << Bytes(32, 2) : CScript() << OP_0 << Bytes(20, 2));
        }
        PrecomputedTransactionData cache;
        cache.Init(CTransaction(tx), c.with_spent ? std::move(spent) : std::vector<CTxOut>{}, c.force);
        EXPECT_EQ(cache.m_segwit_v0_ready, c.v0_ready) << c.name;
        EXPECT_EQ(cache.m_taproot_ready, c.taproot_ready) << c.name;
        // Having the outputs is recorded even when no input has a witness.
        EXPECT_EQ(cache.m_spent_outputs_ready, c.with_spent) << c.name;
    }
}

} // namespace
