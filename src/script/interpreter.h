#ifndef VORLENT_SCRIPT_INTERPRETER_H
#define VORLENT_SCRIPT_INTERPRETER_H

#include <hash.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/script.h>
#include <script/script_error.h>
#include <script/verify_flags.h>
#include <span.h>
#include <uint256.h>

#include <cstdint>
#include <optional>
#include <vector>

/** Signature hash types. */
enum {
    SIGHASH_ALL = 1,
    SIGHASH_NONE = 2,
    SIGHASH_SINGLE = 3,
    SIGHASH_ANYONECANPAY = 0x80,

    SIGHASH_DEFAULT = 0,        //!< taproot only: 64-byte signature, hashes like SIGHASH_ALL
    SIGHASH_OUTPUT_MASK = 3,
    SIGHASH_INPUT_MASK = 0x80,
};

static constexpr size_t WITNESS_V0_SCRIPTHASH_SIZE = 32;
static constexpr size_t WITNESS_V0_KEYHASH_SIZE = 20;
static constexpr size_t WITNESS_V1_TAPROOT_SIZE = 32; //!< program size of taproot (x-only output key)

static constexpr uint8_t TAPROOT_LEAF_MASK = 0xfe;
static constexpr uint8_t TAPROOT_LEAF_TAPSCRIPT = 0xc0;
static constexpr size_t TAPROOT_CONTROL_BASE_SIZE = 33;
static constexpr size_t TAPROOT_CONTROL_NODE_SIZE = 32;
static constexpr size_t TAPROOT_CONTROL_MAX_NODE_COUNT = 128;
static constexpr size_t TAPROOT_CONTROL_MAX_SIZE = TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * TAPROOT_CONTROL_MAX_NODE_COUNT;

/** First byte of a taproot annex. */
static constexpr unsigned char ANNEX_TAG = 0x50;

/** Added to the witness size to form a tapscript's validation weight budget. */
static constexpr int64_t VALIDATION_WEIGHT_OFFSET = 50;

/** Weight one executed tapscript signature check consumes from the input's budget. */
static constexpr int64_t VALIDATION_WEIGHT_PER_SIGOP_PASSED = 50;

/** State one input's verification shares between the verifier, the interpreter and the checker. */
struct ScriptExecutionData {
    bool m_tapleaf_hash_init = false;
    uint256 m_tapleaf_hash;

    bool m_codeseparator_pos_init = false;
    uint32_t m_codeseparator_pos = 0;

    bool m_annex_init = false;
    bool m_annex_present = false;
    uint256 m_annex_hash;

    bool m_validation_weight_left_init = false;
    int64_t m_validation_weight_left = 0;

    //! SHA-256 of the output at the input's index, filled on first SIGHASH_SINGLE use.
    std::optional<uint256> m_output_hash;
};

/** Per-transaction hashes that keep witness v0 and taproot hashing linear; read-only once filled. */
struct PrecomputedTransactionData {
    uint256 m_prevouts_single_hash;
    uint256 m_sequences_single_hash;
    uint256 m_outputs_single_hash;
    uint256 m_spent_amounts_single_hash;
    uint256 m_spent_scripts_single_hash;
    bool m_taproot_ready = false;

    uint256 m_prevouts_double_hash;
    uint256 m_sequences_double_hash;
    uint256 m_outputs_double_hash;
    bool m_segwit_v0_ready = false;

    std::vector<CTxOut> m_spent_outputs;
    bool m_spent_outputs_ready = false;

    PrecomputedTransactionData() = default;
    template <class T>
    explicit PrecomputedTransactionData(const T& tx) { Init(tx, {}); }

    template <class T>
    void Init(const T& tx, std::vector<CTxOut>&& spent_outputs, bool force = false);
};

/** Tagged SHA-256 writers, made once and copied for each use. */
extern const HashWriter HASHER_TAPSIGHASH;
extern const HashWriter HASHER_TAPLEAF;
extern const HashWriter HASHER_TAPBRANCH;

/** Legacy (BASE) or witness v0 signature hash. `cache` may be null. */
template <class T>
uint256 SignatureHash(const CScript& scriptCode, const T& txTo, unsigned int nIn, int32_t nHashType, const CAmount& amount, SigVersion sigversion, const PrecomputedTransactionData* cache = nullptr);

/** Taproot signature hash (TAPROOT or TAPSCRIPT); false for an undefined hash type or missing data. */
template <class T>
bool SignatureHashSchnorr(uint256& hash_out, ScriptExecutionData& execdata, const T& tx_to, uint32_t in_pos, uint8_t hash_type, SigVersion sigversion, const PrecomputedTransactionData& cache, MissingDataBehavior mdb);

/** What the interpreter asks of the transaction it runs for. The defaults accept nothing. */
class BaseSignatureChecker
{
public:
    virtual bool CheckECDSASignature(const std::vector<unsigned char>& scriptSig, const std::vector<unsigned char>& vchPubKey, const CScript& scriptCode, SigVersion sigversion) const
    {
        return false;
    }
    virtual bool CheckSchnorrSignature(Span<const unsigned char> sig, Span<const unsigned char> pubkey, SigVersion sigversion, ScriptExecutionData& execdata, ScriptError* serror = nullptr) const
    {
        return false;
    }
    virtual bool CheckLockTime(const CScriptNum& nLockTime) const { return false; }
    virtual bool CheckSequence(const CScriptNum& nSequence) const { return false; }
    virtual ~BaseSignatureChecker() = default;
};

/** Checks signatures and lock times against input `nIn` of a transaction spending `amount`. */
template <class T>
class GenericTransactionSignatureChecker : public BaseSignatureChecker
{
private:
    const T* txTo;
    const MissingDataBehavior m_mdb;
    unsigned int nIn;
    const CAmount amount; //!< negative when unknown
    const PrecomputedTransactionData* txdata;

protected:
    // Virtual so that a caching checker can wrap the curve operations.
    virtual bool VerifyECDSASignature(const std::vector<unsigned char>& vchSig, const CPubKey& vchPubKey, const uint256& sighash) const;
    virtual bool VerifySchnorrSignature(Span<const unsigned char> sig, const XOnlyPubKey& pubkey, const uint256& sighash) const;

public:
    GenericTransactionSignatureChecker(const T* txToIn, unsigned int nInIn, const CAmount& amountIn, MissingDataBehavior mdb)
        : txTo(txToIn), m_mdb(mdb), nIn(nInIn), amount(amountIn), txdata(nullptr) {}
    GenericTransactionSignatureChecker(const T* txToIn, unsigned int nInIn, const CAmount& amountIn, const PrecomputedTransactionData& txdataIn, MissingDataBehavior mdb)
        : txTo(txToIn), m_mdb(mdb), nIn(nInIn), amount(amountIn), txdata(&txdataIn) {}
    bool CheckECDSASignature(const std::vector<unsigned char>& scriptSig, const std::vector<unsigned char>& vchPubKey, const CScript& scriptCode, SigVersion sigversion) const override;
    bool CheckSchnorrSignature(Span<const unsigned char> sig, Span<const unsigned char> pubkey, SigVersion sigversion, ScriptExecutionData& execdata, ScriptError* serror = nullptr) const override;
    bool CheckLockTime(const CScriptNum& nLockTime) const override;
    bool CheckSequence(const CScriptNum& nSequence) const override;
};

/** Forwards every check to a wrapped checker, which must outlive it; a base for checkers
 *  that watch what the interpreter asks. */
class DeferringSignatureChecker : public BaseSignatureChecker
{
protected:
    const BaseSignatureChecker& m_checker;

public:
    explicit DeferringSignatureChecker(const BaseSignatureChecker& checker) : m_checker(checker) {}

    bool CheckECDSASignature(const std::vector<unsigned char>& scriptSig, const std::vector<unsigned char>& vchPubKey, const CScript& scriptCode, SigVersion sigversion) const override
    {
        return m_checker.CheckECDSASignature(scriptSig, vchPubKey, scriptCode, sigversion);
    }
    bool CheckSchnorrSignature(Span<const unsigned char> sig, Span<const unsigned char> pubkey, SigVersion sigversion, ScriptExecutionData& execdata, ScriptError* serror = nullptr) const override
    {
        return m_checker.CheckSchnorrSignature(sig, pubkey, sigversion, execdata, serror);
    }
    bool CheckLockTime(const CScriptNum& nLockTime) const override { return m_checker.CheckLockTime(nLockTime); }
    bool CheckSequence(const CScriptNum& nSequence) const override { return m_checker.CheckSequence(nSequence); }
};

using TransactionSignatureChecker = GenericTransactionSignatureChecker<CTransaction>;
using MutableTransactionSignatureChecker = GenericTransactionSignatureChecker<CMutableTransaction>;

/** Truth of a stack element: false for all zero bytes, negative zero, and the empty element. */
bool CastToBool(const std::vector<unsigned char>& vch);

/** Encoding rules of an ECDSA signature with its trailing hash-type byte, as the flags select. */
bool CheckSignatureEncoding(const std::vector<unsigned char>& vchSig, unsigned int flags, ScriptError* serror);

/** Removes every push-aligned occurrence of `b` from `script`; returns how many were removed. */
int FindAndDelete(CScript& script, const CScript& b);

bool EvalScript(std::vector<std::vector<unsigned char>>& stack, const CScript& script, unsigned int flags, const BaseSignatureChecker& checker, SigVersion sigversion, ScriptExecutionData& execdata, ScriptError* error = nullptr);
bool EvalScript(std::vector<std::vector<unsigned char>>& stack, const CScript& script, unsigned int flags, const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError* error = nullptr);

uint256 ComputeTapleafHash(uint8_t leaf_version, Span<const unsigned char> script);
/** The branch hash of two nodes, the smaller first, so the order of the arguments does not matter. */
uint256 ComputeTapbranchHash(Span<const unsigned char> a, Span<const unsigned char> b);
/** The merkle root a control block proves for a leaf; the block's size must be valid. */
uint256 ComputeTaprootMerkleRoot(Span<const unsigned char> control, const uint256& tapleaf_hash);
/** Whether the output key `program` commits to the control block's internal key and the leaf. */
bool VerifyTaprootCommitment(const std::vector<unsigned char>& control, const std::vector<unsigned char>& program, const uint256& tapleaf_hash);

bool VerifyScript(const CScript& scriptSig, const CScript& scriptPubKey, const CScriptWitness* witness, unsigned int flags, const BaseSignatureChecker& checker, ScriptError* serror = nullptr);

/** Signature operations of an input's witness (legacy-accurate counting of P2WSH scripts). */
size_t CountWitnessSigOps(const CScript& scriptSig, const CScript& scriptPubKey, const CScriptWitness* witness, unsigned int flags);

#endif // VORLENT_SCRIPT_INTERPRETER_H
