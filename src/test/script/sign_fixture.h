#ifndef VORLENT_TEST_SCRIPT_SIGN_FIXTURE_H
#define VORLENT_TEST_SCRIPT_SIGN_FIXTURE_H

#include <key.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/sign.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace sign_test {

using valtype = std::vector<unsigned char>;

/** What a finished input must pass. */
constexpr unsigned int STANDARD_FLAGS = 0x1FFFDF;

/** A fixed key: the secret is 32 bytes of `n` (n from 1 to 255). */
inline CKey FixedKey(unsigned char n, bool compressed = true)
{
    const valtype secret(32, n);
    CKey key;
    key.Set(secret.begin(), secret.end(), compressed);
    return key;
}

inline valtype SignBytes(const CScript& s) { return valtype(s.begin(), s.end()); }
inline valtype SignBytes(const CPubKey& k) { return valtype(k.begin(), k.end()); }

/** The script of pushes the test expects, assembled by hand. */
inline CScript Pushes(const std::vector<valtype>& elems)
{
    CScript s;
    for (const auto& e : elems) {
        if (e.empty()) {
            s.push_back(0x00);
        } else {
            s << e;
        }
    }
    return s;
}

/**
 * A transaction spending `spent` (one input each, in order) to `n_outputs` outputs, with the
 * precomputed data that knows every spent output.
 */
struct SpendingTx {
    std::vector<CTxOut> spent;
    CMutableTransaction tx;
    PrecomputedTransactionData txdata;

    SpendingTx(std::vector<CTxOut> spent_in, size_t n_outputs = 2) : spent(std::move(spent_in))
    {
        tx.version = 2;
        for (size_t i = 0; i < spent.size(); ++i) {
            uint256 h;
            h.data()[0] = static_cast<unsigned char>(i + 1);
            h.data()[31] = 0x5a;
            tx.vin.emplace_back(COutPoint(Txid::FromUint256(h), static_cast<uint32_t>(i)));
        }
        for (size_t i = 0; i < n_outputs; ++i) {
            tx.vout.emplace_back(1000 + static_cast<CAmount>(i), CScript() << OP_TRUE);
        }
        txdata.Init(tx, std::vector<CTxOut>(spent), /*force=*/true);
    }

    /** A creator for input i (the precomputed data is of the unsigned transaction; signing
     *  changes no part that it hashes). */
    MutableTransactionSignatureCreator Creator(unsigned int i, int hash_type = SIGHASH_DEFAULT) const
    {
        return MutableTransactionSignatureCreator(tx, i, spent[i].nValue, &txdata, hash_type);
    }

    /** Writes the data into input i and verifies it with a real checker over all spent outputs. */
    bool Verify(unsigned int i, const SignatureData& sigdata, ScriptError* err = nullptr)
    {
        UpdateInput(tx.vin[i], sigdata);
        return VerifyNow(i, err);
    }

    bool VerifyNow(unsigned int i, ScriptError* err = nullptr) const
    {
        const CTransaction ctx(tx);
        PrecomputedTransactionData data;
        data.Init(ctx, std::vector<CTxOut>(spent));
        const TransactionSignatureChecker checker(&ctx, i, spent[i].nValue, data, MissingDataBehavior::FAIL);
        return VerifyScript(tx.vin[i].scriptSig, spent[i].scriptPubKey, &tx.vin[i].scriptWitness, STANDARD_FLAGS, checker, err);
    }
};

/** Each signing test owns the process-wide signing context for its run. */
class SignTestBase : public ::testing::Test
{
protected:
    ECC_Context m_ecc;
};

} // namespace sign_test

#endif // VORLENT_TEST_SCRIPT_SIGN_FIXTURE_H
