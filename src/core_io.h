#ifndef VORLENT_CORE_IO_H
#define VORLENT_CORE_IO_H

#include <consensus/amount.h>
#include <util/result.h>

#include <string>

class CBlock;
class CBlockHeader;
class CScript;
class CTransaction;
class CTxUndo;
class JsonWriter;
class SigningProvider;
class UniValue;
struct CMutableTransaction;
class uint256;

/** How much of a transaction TxToUniv shows; SHOW_TXID callers print only the txid. */
enum class TxVerbosity {
    SHOW_TXID,
    SHOW_DETAILS,
    SHOW_DETAILS_AND_PREVOUT,
};

/**
 * Reads a transaction from hex, trying the extended form, then the legacy one, preferring a
 * result whose scripts look sane. False (target untouched) when neither form reads.
 */
[[nodiscard]] bool DecodeHexTx(CMutableTransaction& tx, const std::string& hex_tx, bool try_no_witness = false, bool try_witness = true);
/** Reads the 80 header bytes; bytes after them are ignored. */
[[nodiscard]] bool DecodeHexBlockHeader(CBlockHeader&, const std::string& hex_header);
/** Reads a block with witness data; bytes after it are ignored. */
[[nodiscard]] bool DecodeHexBlk(CBlock&, const std::string& strHexBlk);

/** The value of a signature-hash name such as "ALL|ANYONECANPAY". */
util::Result<int> SighashFromStr(const std::string& sighash);

/** An amount in whole coins with exactly eight decimals, as an exact JSON number. */
UniValue ValueFromAmount(const CAmount amount);
/** The display name of a signature-hash type, or "" when it has none. */
std::string SighashToStr(unsigned char sighash_type);
/**
 * The script as assembly text. With fAttemptSighashDecode, a push that is a strictly
 * encoded signature shows its hash type as a name in brackets instead of its last byte.
 */
std::string ScriptToAsmStr(const CScript& script, const bool fAttemptSighashDecode = false);
/**
 * Appends "asm", then with include_address "desc" (the descriptor inferred with provider,
 * which may be null), with include_hex "hex", with include_address "address" when the script
 * pays one (a bare key does not), and "type".
 */
void ScriptToUniv(const CScript& script, UniValue& out, bool include_hex = true, bool include_address = false, const SigningProvider* provider = nullptr);
/**
 * Appends the transaction's JSON members in their fixed order. With undo data (one spent
 * coin per input) the fee is shown, and at SHOW_DETAILS_AND_PREVOUT each spent output too.
 * A verbosity below SHOW_DETAILS or a fee out of range throws NonFatalCheckError.
 */
void TxToUniv(const CTransaction& tx, const uint256& block_hash, UniValue& entry, bool include_hex = true, const CTxUndo* txundo = nullptr,
              TxVerbosity verbosity = TxVerbosity::SHOW_DETAILS);
/** The object TxToUniv makes in an empty entry, written as JSON text without its tree. */
void TxToJson(const CTransaction& tx, const uint256& block_hash, JsonWriter& out, bool include_hex = true, const CTxUndo* txundo = nullptr,
              TxVerbosity verbosity = TxVerbosity::SHOW_DETAILS);
/** Lower-case hex of the transaction's serialization with witness data. */
std::string EncodeHexTx(const CTransaction& tx);

#endif // VORLENT_CORE_IO_H
