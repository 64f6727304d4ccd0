// Several threads verify the inputs of one transaction over one shared, read-only
// PrecomputedTransactionData; run under ThreadSanitizer this shows the sharing is race-free.
#include <hash.h>
#include <key.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using valtype = std::vector<unsigned char>;

// Inputs alternate between two spend types, even ones P2WPKH and odd ones taproot key path, so the
// threads read both the segwit v0 and the taproot hashes cached in the shared data. All signing
// and filling happens on the main thread before the first worker starts.
TEST(VerifyThreadsTest, SharedPrecomputedDataAcrossThreads)
{
    ECC_Context ecc;
    constexpr unsigned INPUTS = 16;
    constexpr unsigned THREADS = 4;
    const unsigned flags = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT | SCRIPT_VERIFY_NULLFAIL;

    std::vector<CKey> keys(INPUTS);
    CMutableTransaction tx;
    tx.version = 2;
    std::vector<CTxOut> spent;
    for (unsigned i = 0; i < INPUTS; ++i) {
        valtype secret(32, 0);
        // As a big-endian number the secret is 256 + i + 1, so 257 for input 0 and 272 for input
        // 15: distinct, nonzero and far below the group order.
        secret[30] = 1;
        secret[31] = (unsigned char)(i + 1);
        keys[i].Set(secret.begin(), secret.end(), true);
        tx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256::ONE), i));
        const CPubKey pub = keys[i].GetPubKey();
        if (i % 2 == 0) {
            valtype id(20);
            CHash160().Write(pub).Finalize(id);
            spent.emplace_back(1000 + i, CScript() << OP_0 << id);
        } else {
            // The x-only key serves as the output key itself, with no taproot tweak, which is why
            // SignSchnorr below gets a null merkle root.
            const XOnlyPubKey xpub(pub);
            spent.emplace_back(1000 + i, CScript() << OP_1 << valtype(xpub.begin(), xpub.end()));
        }
    }
    tx.vout.emplace_back(5000, CScript() << OP_1 << valtype(32, 7));

    PrecomputedTransactionData txdata;
    // The witnesses are still empty here, so Init could not tell from the inputs which hashes are
    // needed; force makes it compute them all. It takes a copy because spent is read again for
    // amounts and scripts.
    txdata.Init(tx, std::vector<CTxOut>(spent), /*force=*/true);
    for (unsigned i = 0; i < INPUTS; ++i) {
        const CPubKey pub = keys[i].GetPubKey();
        if (i % 2 == 0) {
            valtype id(20);
            CHash160().Write(pub).Finalize(id);
            // BIP143 signs a P2WPKH input over the matching P2PKH script, not over the witness
            // program.
            const CScript code = CScript() << OP_DUP << OP_HASH160 << id << OP_EQUALVERIFY << OP_CHECKSIG;
            valtype sig;
            ASSERT_TRUE(keys[i].Sign(SignatureHash(code, tx, i, SIGHASH_ALL, spent[i].nValue, SigVersion::WITNESS_V0, &txdata), sig));
            sig.push_back(SIGHASH_ALL);
            tx.vin[i].scriptWitness.stack = {sig, valtype(pub.begin(), pub.end())};
        } else {
            ScriptExecutionData execdata;
            execdata.m_annex_init = true;
            uint256 hash;
            ASSERT_TRUE(SignatureHashSchnorr(hash, execdata, tx, i, SIGHASH_DEFAULT, SigVersion::TAPROOT, txdata, MissingDataBehavior::FAIL));
            valtype sig(64);
            ASSERT_TRUE(keys[i].SignSchnorr(hash, sig, nullptr, uint256::ONE));
            tx.vin[i].scriptWitness.stack = {sig};
        }
    }
    const CTransaction ctx(tx);
    // Built anew from the signed transaction without force, so the witnesses now decide what is
    // computed, as in ordinary verification.
    PrecomputedTransactionData filled;
    filled.Init(ctx, std::vector<CTxOut>(spent));
    const PrecomputedTransactionData& shared = filled;

    // Every thread checks every input, each starting at a different one, and also checks one
    // witness v0 input with a wrong amount, which must fail (a taproot input takes its amounts
    // from the shared data instead).
    std::vector<std::vector<ScriptError>> results(THREADS, std::vector<ScriptError>(INPUTS + 1, SCRIPT_ERR_UNKNOWN_ERROR));
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop changes it while threads run. Each thread writes
        // only to its own row of results, sized beforehand, so no lock is needed.
        threads.emplace_back([&, t] {
            for (unsigned k = 0; k < INPUTS; ++k) {
                // With t = 3 and k = 5 this is (5 + 12) % 16 = 1.
                const unsigned i = (k + t * (INPUTS / THREADS)) % INPUTS;
                const TransactionSignatureChecker checker(&ctx, i, spent[i].nValue, shared, MissingDataBehavior::FAIL);
                VerifyScript(ctx.vin[i].scriptSig, spent[i].scriptPubKey, &ctx.vin[i].scriptWitness, flags, checker, &results[t][i]);
            }
            // Gives 0, 2, 4 and 6, all even and so witness v0, where the checker's amount enters
            // the signature hash.
            const unsigned bad = (2 * t) % INPUTS;
            const TransactionSignatureChecker checker(&ctx, bad, spent[bad].nValue + 1, shared, MissingDataBehavior::FAIL);
            VerifyScript(ctx.vin[bad].scriptSig, spent[bad].scriptPubKey, &ctx.vin[bad].scriptWitness, flags, checker, &results[t][INPUTS]);
        });
    }
    for (auto& th : threads) th.join();

    for (unsigned t = 0; t < THREADS; ++t) {
        for (unsigned i = 0; i < INPUTS; ++i) EXPECT_EQ(results[t][i], SCRIPT_ERR_OK) << "thread " << t << " input " << i;
        // The signature is well formed but does not match, and the NULLFAIL flag turns that into
        // this error.
        EXPECT_EQ(results[t][INPUTS], SCRIPT_ERR_SIG_NULLFAIL) << "thread " << t;
    }
}

} // namespace
