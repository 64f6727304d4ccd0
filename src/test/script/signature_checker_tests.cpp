/*
 * Puts real ECDSA and Schnorr signatures, altered ones and lock times through the interpreter's
 * signature checker. SignedSpend builds the transaction and the outputs it spends; a test then
 * initializes the precomputed data from both, signs with SignAll and reads the script error from
 * Verify. Signing after the precomputation works because the hashes do not cover witnesses. The
 * lock-time test calls the checker directly, without keys or scripts.
 */
#include <hash.h>
#include <key.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <util/strencodings.h>

#include <test/script/script_helpers.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using valtype = std::vector<unsigned char>;

CKey KeyFromByte(unsigned char b)
{
    valtype secret(32, 0);
    // The secret is the big-endian number b, so b must not be 0, which is no valid key.
    secret[31] = b;
    CKey key;
    key.Set(secret.begin(), secret.end(), true);
    return key;
}


/** One transaction spending a P2WPKH and a taproot key-path output. */
struct SignedSpend {
    // First member, so it exists before the keys and outlives them; the constructor already
    // derives public keys. The context is process-wide, so two of these must not be alive at once.
    ECC_Context ecc;
    CKey wpkh_key = KeyFromByte(1);
    CKey tr_key = KeyFromByte(2);
    CMutableTransaction tx;
    std::vector<CTxOut> spent;

    SignedSpend()
    {
        tx.version = 2;
        tx.vin.resize(2);
        tx.vin[0].prevout = COutPoint(Txid::FromUint256(uint256::ONE), 0);
        tx.vin[1].prevout = COutPoint(Txid::FromUint256(uint256::ONE), 1);
        tx.vout.emplace_back(900, CScript() << OP_1 << valtype(32, 5));
        tx.vout.emplace_back(1900, CScript() << OP_0 << valtype(20, 6));
        const CPubKey pub = wpkh_key.GetPubKey();
        spent.emplace_back(1000, CScript() << OP_0 << Hash160Of(valtype(pub.begin(), pub.end())));
        const XOnlyPubKey xpub(tr_key.GetPubKey());
        spent.emplace_back(2000, CScript() << OP_1 << valtype(xpub.begin(), xpub.end()));
        tx.vin[0].scriptWitness.stack = {{1}, {1}};
        tx.vin[1].scriptWitness.stack = {{1}};
    }

    void SignAll(const PrecomputedTransactionData& txdata, uint8_t tr_hashtype)
    {
        const CPubKey pub = wpkh_key.GetPubKey();
        // The P2WPKH output holds only the key hash; BIP143 signs this P2PKH-style script code in
        // its place.
        const CScript code = CScript() << OP_DUP << OP_HASH160 << Hash160Of(valtype(pub.begin(), pub.end())) << OP_EQUALVERIFY << OP_CHECKSIG;
        valtype sig;
        EXPECT_TRUE(wpkh_key.Sign(SignatureHash(code, tx, 0, SIGHASH_ALL, spent[0].nValue, SigVersion::WITNESS_V0, &txdata), sig));
        sig.push_back(SIGHASH_ALL);
        tx.vin[0].scriptWitness.stack = {sig, valtype(pub.begin(), pub.end())};

        ScriptExecutionData execdata;
        execdata.m_annex_init = true;
        uint256 hash;
        EXPECT_TRUE(SignatureHashSchnorr(hash, execdata, tx, 1, tr_hashtype, SigVersion::TAPROOT, txdata, MissingDataBehavior::FAIL));
        valtype schnorr(64);
        // With a null Merkle root the key signs untweaked, which fits because the constructor used
        // the plain x-only key as the output key. The fixed auxiliary value makes the signature
        // repeatable.
        EXPECT_TRUE(tr_key.SignSchnorr(hash, schnorr, nullptr, uint256::ONE));
        // SIGHASH_DEFAULT is expressed by leaving the byte out; an explicit 00 is rejected.
        if (tr_hashtype != SIGHASH_DEFAULT) schnorr.push_back(tr_hashtype);
        tx.vin[1].scriptWitness.stack = {schnorr};
    }
};

// Without the taproot flag a version 1 program would pass unchecked. NULLFAIL gives a failed
// non-empty ECDSA signature its own error instead of a plain false result.
const unsigned FLAGS = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT | SCRIPT_VERIFY_NULLFAIL;

// The amount is passed apart from spent[n], so a test can give a wrong one while the script stays
// right.
ScriptError Verify(const CMutableTransaction& tx, unsigned n, const std::vector<CTxOut>& spent, const PrecomputedTransactionData& txdata, MissingDataBehavior mdb, CAmount amount)
{
    const MutableTransactionSignatureChecker checker(&tx, n, amount, txdata, mdb);
    ScriptError err = SCRIPT_ERR_UNKNOWN_ERROR;
    VerifyScript(tx.vin[n].scriptSig, spent[n].scriptPubKey, &tx.vin[n].scriptWitness, FLAGS, checker, &err);
    return err;
}

TEST(SignatureCheckerTest, RealSignaturesVerifyAndTamperingFails)
{
    // The hash type applies to the taproot input; the ECDSA input is signed with ALL in each
    // round. 0x83 is SINGLE with ANYONECANPAY, and input 1 has an output 1 to commit to.
    for (const uint8_t hashtype : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x83}}) {
        SCOPED_TRACE(int(hashtype));
        SignedSpend s;
        PrecomputedTransactionData txdata;
        txdata.Init(s.tx, std::vector<CTxOut>(s.spent), /*force=*/true);
        s.SignAll(txdata, hashtype);
        EXPECT_EQ(Verify(s.tx, 0, s.spent, txdata, MissingDataBehavior::FAIL, s.spent[0].nValue), SCRIPT_ERR_OK);
        EXPECT_EQ(Verify(s.tx, 1, s.spent, txdata, MissingDataBehavior::FAIL, s.spent[1].nValue), SCRIPT_ERR_OK);
        // The witness v0 signature commits to the amount.
        EXPECT_EQ(Verify(s.tx, 0, s.spent, txdata, MissingDataBehavior::FAIL, s.spent[0].nValue + 1), SCRIPT_ERR_SIG_NULLFAIL);
        // Unknown amount: missing data, a plain failure under FAIL.
        EXPECT_EQ(Verify(s.tx, 0, s.spent, txdata, MissingDataBehavior::FAIL, -1), SCRIPT_ERR_SIG_NULLFAIL);

        CMutableTransaction tampered = s.tx;
        tampered.vin[1].scriptWitness.stack[0][5] ^= 1;
        EXPECT_EQ(Verify(tampered, 1, s.spent, txdata, MissingDataBehavior::FAIL, s.spent[1].nValue), SCRIPT_ERR_SCHNORR_SIG);

        // Without spent outputs no taproot signature can be checked.
        PrecomputedTransactionData no_spent;
        no_spent.Init(s.tx, {}, /*force=*/true);
        // The taproot hash cannot be computed, which shows as a hash-type error, not as a bad
        // signature. Input 0 still passes: of the spent outputs, its hash needs just the amount
        // given to the checker.
        EXPECT_EQ(Verify(s.tx, 1, s.spent, no_spent, MissingDataBehavior::FAIL, s.spent[1].nValue), SCRIPT_ERR_SCHNORR_SIG_HASHTYPE);
        EXPECT_EQ(Verify(s.tx, 0, s.spent, no_spent, MissingDataBehavior::FAIL, s.spent[0].nValue), SCRIPT_ERR_OK);
    }
}

TEST(SignatureCheckerTest, SchnorrSignatureForms)
{
    SignedSpend s;
    PrecomputedTransactionData txdata;
    txdata.Init(s.tx, std::vector<CTxOut>(s.spent), true);
    s.SignAll(txdata, SIGHASH_DEFAULT);
    const valtype good = s.tx.vin[1].scriptWitness.stack[0];
    struct Case {
        std::string name;
        valtype sig;
        ScriptError error;
    };
    valtype with_zero = good;
    with_zero.push_back(0x00);
    valtype with_04 = good;
    with_04.push_back(0x04);
    valtype with_80 = good;
    with_80.push_back(0x80);
    valtype with_single = good;
    with_single.push_back(0x83);
    // The size (64 or 65) is checked first, then the hash type (01 to 03 or 81 to 83), then the
    // signature. So 83 passes the first two steps and fails at the last, since the signature was
    // made over the hash for the default type.
    const Case cases[] = {
        {"64 bytes", good, SCRIPT_ERR_OK},
        {"65 bytes ending in 00", with_zero, SCRIPT_ERR_SCHNORR_SIG_HASHTYPE},
        {"hash type 04", with_04, SCRIPT_ERR_SCHNORR_SIG_HASHTYPE},
        {"hash type 80", with_80, SCRIPT_ERR_SCHNORR_SIG_HASHTYPE},
        {"valid form, other hash type", with_single, SCRIPT_ERR_SCHNORR_SIG},
        {"63 bytes", valtype(good.begin(), good.end() - 1), SCRIPT_ERR_SCHNORR_SIG_SIZE},
    };
    for (const auto& c : cases) {
        s.tx.vin[1].scriptWitness.stack = {c.sig};
        EXPECT_EQ(ScriptErrorString(Verify(s.tx, 1, s.spent, txdata, MissingDataBehavior::FAIL, 2000)), ScriptErrorString(c.error)) << c.name;
    }
    // SIGHASH_SINGLE for an input without an output.
    CMutableTransaction no_output = s.tx;
    // Dropping the outputs changes the transaction, so it needs fresh precomputed data. Under type
    // 83, input 1 then has no output 1 to hash, hence a hash-type error.
    no_output.vout.clear();
    no_output.vin[1].scriptWitness.stack = {with_single};
    PrecomputedTransactionData txdata2;
    txdata2.Init(no_output, std::vector<CTxOut>(s.spent), true);
    EXPECT_EQ(Verify(no_output, 1, s.spent, txdata2, MissingDataBehavior::FAIL, 2000), SCRIPT_ERR_SCHNORR_SIG_HASHTYPE);
}

TEST(SignatureCheckerTest, LockTimes)
{
    struct Case {
        std::string name;
        uint32_t tx_lock_time, sequence;
        int64_t n;
        bool ok;
    };
    // Values below 500000000 are heights, the rest times. Both sides must be of one kind, and n
    // must not exceed the transaction's lock time: 100 passes against 100, 101 fails. Sequence
    // 0xffffffff switches the lock time off, so that case fails although 100 is reached.
    const Case lock_cases[] = {
        {"height reached", 100, 0, 100, true},
        {"height not reached", 100, 0, 101, false},
        {"final input", 100, 0xffffffff, 100, false},
        {"height against time", 499999999, 0, 500000000, false},
        {"time against height", 500000000, 0, 499999999, false},
        {"times", 600000000, 0, 500000000, true},
    };
    CMutableTransaction tx;
    tx.vin.resize(1);
    for (const auto& c : lock_cases) {
        tx.nLockTime = c.tx_lock_time;
        tx.vin[0].nSequence = c.sequence;
        const MutableTransactionSignatureChecker checker(&tx, 0, 0, MissingDataBehavior::FAIL);
        EXPECT_EQ(checker.CheckLockTime(CScriptNum(c.n)), c.ok) << c.name;
    }
    struct SeqCase {
        std::string name;
        uint32_t version, sequence;
        int64_t n;
        bool ok;
    };
    // The comparison uses bit 0x400000 (time units instead of blocks) and the low 16 bits. 0x10000
    // | 10 and 0x20000 | 10 both reduce to 10, so they match; 0x400005 against 5 differs in unit
    // and fails. Version 1, or bit 0x80000000 in the input's sequence, fails whatever n is.
    const SeqCase seq_cases[] = {
        {"blocks reached", 2, 10, 10, true},
        {"blocks not reached", 2, 10, 11, false},
        {"version 1", 1, 10, 5, false},
        {"disabled input", 2, 0x80000000 | 10, 5, false},
        {"time units", 2, 0x400000 + 5, 0x400000 + 4, true},
        {"time against blocks", 2, 0x400000 + 5, 5, false},
        {"bits outside the mask are ignored", 2, 0x10000 | 10, 0x20000 | 10, true},
    };
    for (const auto& c : seq_cases) {
        tx.version = c.version;
        tx.vin[0].nSequence = c.sequence;
        const MutableTransactionSignatureChecker checker(&tx, 0, 0, MissingDataBehavior::FAIL);
        EXPECT_EQ(checker.CheckSequence(CScriptNum(c.n)), c.ok) << c.name;
    }
}

} // namespace
