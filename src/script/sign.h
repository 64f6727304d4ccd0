#ifndef VORLENT_SCRIPT_SIGN_H
#define VORLENT_SCRIPT_SIGN_H

#include <consensus/amount.h>
#include <primitives/coin.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/keyorigin.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <uint256.h>
#include <util/translation.h>

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

/** Everything known about the signing of one input: partial or final scripts, the signatures
 *  and scripts met, and what is still missing. */
struct SignatureData {
    bool complete = false; //!< scriptSig and scriptWitness are final and verified
    bool witness = false;  //!< the input spends a witness program
    CScript scriptSig;
    CScript redeem_script;
    CScript witness_script;
    CScriptWitness scriptWitness;
    TaprootSpendData taproot_spend_data;
    std::optional<TaprootBuilder> taproot_builder;
    /** ECDSA signatures (with hash-type byte) by the id of their key. */
    std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> signatures;
    std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>> pubkey_origins;
    std::vector<unsigned char> taproot_key_path_sig;
    std::map<std::pair<XOnlyPubKey, uint256>, std::vector<unsigned char>> taproot_script_sigs;
    /** Keys with the leaves they appear in (empty for the internal key) and their origin. */
    std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOriginInfo>> taproot_pubkey_origins;
    std::map<CKeyID, XOnlyPubKey> taproot_pubkeys;
    /** Appended to, duplicates possible. */
    std::vector<CKeyID> missing_pubkeys;
    std::vector<CKeyID> missing_sigs;
    uint160 missing_redeem_script;
    uint256 missing_witness_script;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> sha256_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> hash256_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> ripemd160_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> hash160_preimages;

    SignatureData() = default;

    /** A complete side wins whole; otherwise only scripts and new signatures come over. */
    void MergeSignatureData(SignatureData sigdata);
};

/** Makes single signatures for the solving code, with real keys or placeholders. */
class BaseSignatureCreator
{
public:
    virtual ~BaseSignatureCreator() = default;
    /** The checker that accepts this creator's signatures. */
    virtual const BaseSignatureChecker& Checker() const = 0;
    /** An ECDSA signature with hash-type byte; sigversion must be BASE or WITNESS_V0. */
    virtual bool CreateSig(const SigningProvider& provider, std::vector<unsigned char>& vchSig, const CKeyID& keyid, const CScript& scriptCode, SigVersion sigversion) const = 0;
    /** A Schnorr signature; sigversion must be TAPROOT or TAPSCRIPT. A null merkle_root signs
     *  with the key as it is, a non-null one with the key tweaked by it. */
    virtual bool CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const XOnlyPubKey& pubkey, const uint256* leaf_hash, const uint256* merkle_root, SigVersion sigversion) const = 0;
};

/**
 * Real signatures for one input of a transaction. Refers to the transaction and the
 * precomputed data, which must outlive it; taproot signing needs the data with the spent
 * outputs.
 */
class MutableTransactionSignatureCreator : public BaseSignatureCreator
{
    const CMutableTransaction& transaction;
    unsigned int input_index;
    int hash_type;
    CAmount amount;
    const MutableTransactionSignatureChecker checker;
    const PrecomputedTransactionData* txdata;

public:
    MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_idx, const CAmount& amount, int hash_type);
    MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_idx, const CAmount& amount, const PrecomputedTransactionData* txdata, int hash_type);
    const BaseSignatureChecker& Checker() const override { return checker; }
    bool CreateSig(const SigningProvider& provider, std::vector<unsigned char>& vchSig, const CKeyID& keyid, const CScript& scriptCode, SigVersion sigversion) const override;
    bool CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const XOnlyPubKey& pubkey, const uint256* leaf_hash, const uint256* merkle_root, SigVersion sigversion) const override;
};

/** Accepts any non-empty signature and every lock time and sequence. */
extern const BaseSignatureChecker& DUMMY_CHECKER;
/** Placeholder signatures of 71 bytes (ECDSA) and 64 zero bytes (Schnorr), no key needed. */
extern const BaseSignatureCreator& DUMMY_SIGNATURE_CREATOR;
/** Placeholder ECDSA signatures of the largest size, 72 bytes. */
extern const BaseSignatureCreator& DUMMY_MAXIMUM_SIGNATURE_CREATOR;

/** Records every ECDSA signature the wrapped checker accepts into `sigdata`, keeping an
 *  existing entry for the same key. Both must outlive it. */
class SignatureExtractorChecker final : public DeferringSignatureChecker
{
private:
    SignatureData& sigdata;

public:
    SignatureExtractorChecker(SignatureData& sigdata, const BaseSignatureChecker& checker) : DeferringSignatureChecker(checker), sigdata(sigdata) {}
    bool CheckECDSASignature(const std::vector<unsigned char>& scriptSig, const std::vector<unsigned char>& vchPubKey, const CScript& scriptCode, SigVersion sigversion) const override;
};

/** Solves the output as far as the provider allows; the result is `sigdata.complete`. */
bool ProduceSignature(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& scriptPubKey, SignatureData& sigdata);

/** The signatures and scripts an input of `tx` already carries against the output it spends. */
SignatureData DataFromTransaction(const CMutableTransaction& tx, unsigned int nIn, const CTxOut& txout);
/** Writes the scripts of `data` into the input, complete or not. */
void UpdateInput(CTxIn& input, const SignatureData& data);

/** Whether spending the output uses a witness; a P2SH redeem script is asked of the provider only. */
bool IsSegWitOutput(const SigningProvider& provider, const CScript& script);

/**
 * Signs every input it can and reports per input why one is not fully signed. Entries of
 * `input_errors` are set and removed per input; true exactly when the map ends empty.
 * An amount of MAX_MONEY means the caller does not know it.
 */
bool SignTransaction(CMutableTransaction& mtx, const SigningProvider* keystore, const std::map<COutPoint, Coin>& coins, int nHashType, std::map<int, bilingual_str>& input_errors);

#endif // VORLENT_SCRIPT_SIGN_H
