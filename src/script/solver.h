#ifndef VORLENT_SCRIPT_SOLVER_H
#define VORLENT_SCRIPT_SOLVER_H

#include <script/script.h>
#include <span.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

/** The standard output script forms; values and names are part of the RPC output. */
enum class TxoutType {
    NONSTANDARD,
    ANCHOR, //!< the pay-to-anchor witness program
    PUBKEY,
    PUBKEYHASH,
    SCRIPTHASH,
    MULTISIG,
    NULLDATA, //!< OP_RETURN followed only by pushes
    WITNESS_V0_SCRIPTHASH,
    WITNESS_V0_KEYHASH,
    WITNESS_V1_TAPROOT,
    WITNESS_UNKNOWN, //!< any other witness program of version 1 to 16
};

/** The printable name of a type; a value outside the enumeration is fatal. */
std::string GetTxnOutputType(TxoutType t);

/**
 * A key count written as OP_1..OP_16 or as a minimal number push of at most 4 bytes,
 * within [min, max]; nothing otherwise.
 */
std::optional<int> DecodeCountOp(opcodetype opcode, const std::vector<unsigned char>& data, int min, int max);

/**
 * Classifies an output script and fills vSolutionsRet (emptied first): the hash or program
 * for hashes and witness programs, the key for PUBKEY, [threshold, keys..., count] for
 * MULTISIG, [version, program] for WITNESS_UNKNOWN, nothing otherwise. Never fails.
 */
TxoutType Solver(const CScript& scriptPubKey, std::vector<std::vector<unsigned char>>& vSolutionsRet);

/**
 * The k-of-n tapscript form: key OP_CHECKSIG, key OP_CHECKSIGADD ..., k OP_NUMEQUAL. The
 * keys are views into the script's bytes, valid while it lives unchanged.
 */
std::optional<std::pair<int, std::vector<Span<const unsigned char>>>> MatchMultiA(const CScript& script);

#endif // VORLENT_SCRIPT_SOLVER_H
