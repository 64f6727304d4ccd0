#ifndef VORLENT_WALLET_RPC_DUMP_H
#define VORLENT_WALLET_RPC_DUMP_H

// The wallet dump file: every private key and redeem script of a legacy wallet as text lines,
// written by dumpwallet and read back by importwallet.

#include <util/fs.h>

#include <string>
#include <string_view>

class RPCHelpMan;

namespace wallet {
RPCHelpMan dumpprivkey();
RPCHelpMan dumpwallet();
RPCHelpMan importwallet();

/** Bytes 0x00-0x20, 0x80-0xFF and '%' as "%xx" (lower-case hex); the rest as they are. */
std::string EscapeDumpLabel(std::string_view label);
/** "%hl" back into one byte wherever two characters follow the '%'; nothing is refused. */
std::string UnescapeDumpLabel(std::string_view text);

enum class NewFileResult {
    WRITTEN,
    //! Something, a link or a dangling link included, is at the path; it is left alone.
    EXISTS,
    //! The file could not be created.
    NOT_CREATED,
    //! Created, but a write, sync or close failed; the partial file is removed again.
    NOT_WRITTEN,
};

/** Creates path readable by its owner only, refusing anything that is there already (no link
 *  is followed), and writes data to it. The check and the creation are one call, so nothing
 *  planted at the path in between can receive the data. */
NewFileResult WriteNewPrivateFile(const fs::path& path, std::string_view data);
} // namespace wallet

#endif // VORLENT_WALLET_RPC_DUMP_H
