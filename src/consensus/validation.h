#ifndef VORLENT_CONSENSUS_VALIDATION_H
#define VORLENT_CONSENSUS_VALIDATION_H

#include <consensus/consensus.h>
#include <primitives/transaction.h>
#include <serialize.h>

#include <cstdint>
#include <string>

/** Why a transaction was rejected; the values are fixed. */
enum class TxValidationResult : uint32_t {
    TX_UNSET = 0,              //!< nothing recorded
    TX_CONSENSUS = 1,          //!< invalid under the consensus rules
    TX_NONSTANDARD_INPUTS = 3, //!< an input is spent in a way the relay policy does not allow
    TX_NONSTANDARD = 4,        //!< another relay-policy rule fails
    TX_INPUTS_MISSING = 5,     //!< an input is missing or spent
    TX_NOT_YET_FINAL = 6,      //!< not final yet, or an immature coinbase is spent
    TX_BAD_WITNESS = 7,        //!< the witness is malformed or non-standard
    TX_WITNESS_MISSING = 8,    //!< fails only because its witness is missing
    TX_CONFLICTING = 9,        //!< already known or in the mempool
    TX_POOL_POLICY = 10,       //!< a mempool policy rejects it
    TX_POOL_ABSENT = 11,       //!< the node has no mempool
    TX_FEE_RETRYABLE = 12,     //!< fee too low alone, may succeed within a package
};

/** Why a block was rejected; the values are fixed. */
enum class BlockValidationResult : uint32_t {
    BLOCK_UNSET = 0,               //!< nothing recorded
    BLOCK_CONSENSUS_FAILURE = 1,   //!< a consensus rule not covered below
    BLOCK_KNOWN_INVALID = 3,       //!< already known invalid; the reason was not kept
    BLOCK_BAD_HEADER = 4,          //!< proof of work, difficulty bits, timestamp or version
    BLOCK_COMMITMENT_MISMATCH = 5, //!< transactions or witnesses differ from the header's commitment
    BLOCK_PREV_UNKNOWN = 6,        //!< the previous block is not in the block index
    BLOCK_PREV_INVALID = 7,        //!< builds on an invalid block
    BLOCK_FUTURE_TIME = 8,         //!< timestamp too far in the future
    BLOCK_BEFORE_CHECKPOINT = 9,   //!< forks below the last checkpoint
    BLOCK_LOW_WORK_HEADERS = 10,   //!< the header chain has too little work to be stored
};

/**
 * The outcome of a check: valid, invalid (with a result code, a reject reason and an
 * optional debug message) or error (a local failure such as disk or database, not a fault
 * of the data).
 */
template <typename Result>
class ValidationState
{
private:
    enum class ModeState {
        M_VALID,   //!< everything ok
        M_INVALID, //!< network rule violation
        M_ERROR,   //!< run-time error
    } m_mode{ModeState::M_VALID};
    Result m_result{};
    std::string m_reject_reason;
    std::string m_debug_message;

public:
    /** Records the failure; an error state stays an error. Returns false. */
    bool MarkInvalid(Result result, const std::string& reject_reason, const std::string& debug_message = "")
    {
        m_result = result;
        m_reject_reason = reject_reason;
        m_debug_message = debug_message;
        if (m_mode != ModeState::M_ERROR) m_mode = ModeState::M_INVALID;
        return false;
    }
    /** Keeps an earlier reason; returns false. */
    bool MarkError(const std::string& reject_reason)
    {
        if (m_mode == ModeState::M_VALID) m_reject_reason = reject_reason;
        m_mode = ModeState::M_ERROR;
        return false;
    }
    bool IsValid() const { return m_mode == ModeState::M_VALID; }
    bool IsInvalid() const { return m_mode == ModeState::M_INVALID; }
    bool IsError() const { return m_mode == ModeState::M_ERROR; }
    Result GetResult() const { return m_result; }
    std::string GetRejectReason() const { return m_reject_reason; }
    std::string GetDebugMessage() const { return m_debug_message; }
    /** "Valid", or the reject reason with ", " and the debug message when there is one. */
    std::string ToString() const
    {
        if (IsValid()) return "Valid";
        if (!m_debug_message.empty()) return m_reject_reason + ", " + m_debug_message;
        return m_reject_reason;
    }
};

class TxValidationState : public ValidationState<TxValidationResult>
{
};
class BlockValidationState : public ValidationState<BlockValidationResult>
{
};

/** Why a package was rejected; the values are fixed. */
enum class PackageValidationResult : uint32_t {
    PACKAGE_UNSET = 0,      //!< no failure
    PACKAGE_POLICY = 1,     //!< the package as a whole breaks a rule (form, topology, limits, TRUC, replacement)
    PACKAGE_TX_FAILED = 2,  //!< a transaction of the package failed; its own result says why
    PACKAGE_POOL_ERROR = 3, //!< an internal inconsistency while submitting
};

class PackageValidationState : public ValidationState<PackageValidationResult>
{
};

/** 3 x the size without witness + the size with witness, in 32 bits. */
inline int32_t GetTransactionWeight(const CTransaction& tx)
{
    return static_cast<int32_t>(::GetSerializeSize(SER_NO_WITNESS(tx)) * (WITNESS_SCALE_FACTOR - 1) +
                                ::GetSerializeSize(SER_WITH_WITNESS(tx)));
}

#endif // VORLENT_CONSENSUS_VALIDATION_H
