#ifndef VORLENT_COMMON_TYPES_H
#define VORLENT_COMMON_TYPES_H

// Error codes shared by the node, the wallet and the GUI; their texts are in
// common/messages.h. They live here, below the node layer, because the texts do.

namespace common {
/** Why processing a partially signed transaction failed. */
enum class PSVTError {
    MISSING_INPUTS,
    SIGHASH_MISMATCH,
    EXTERNAL_SIGNER_NOT_FOUND,
    EXTERNAL_SIGNER_FAILED,
    UNSUPPORTED,
};
} // namespace common

namespace node {
/** The outcome of submitting a transaction. */
enum class TransactionError {
    OK,
    MISSING_INPUTS,
    ALREADY_IN_UTXO_SET,
    MEMPOOL_REJECTED,
    MEMPOOL_ERROR,
    MAX_FEE_EXCEEDED,
    MAX_BURN_EXCEEDED,
    INVALID_PACKAGE,
};
} // namespace node

#endif // VORLENT_COMMON_TYPES_H
