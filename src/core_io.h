#ifndef VORLENT_CORE_IO_H
#define VORLENT_CORE_IO_H

#include <util/result.h>

#include <string>

class CBlock;
class CBlockHeader;
struct CMutableTransaction;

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

#endif // VORLENT_CORE_IO_H
