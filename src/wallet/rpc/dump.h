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

/** A new file readable by its owner only, written piece by piece. Creation refuses anything
 *  that is there already (no link is followed): the check and the creation are one call, so
 *  nothing planted at the path in between can receive the data. Each piece goes straight to
 *  the file, without a copy in a stream buffer. Unless Finish succeeds, the file is removed
 *  again, so it either holds everything written or is not left behind. */
class NewPrivateFile
{
public:
    explicit NewPrivateFile(const fs::path& path);
    ~NewPrivateFile();
    NewPrivateFile(const NewPrivateFile&) = delete;
    NewPrivateFile& operator=(const NewPrivateFile&) = delete;

    //! EXISTS or NOT_CREATED when the file was not made, else WRITTEN.
    NewFileResult Created() const { return m_created; }
    //! False once a write failed; later writes are skipped.
    bool Write(std::string_view data);
    //! Syncs and closes: WRITTEN, or NOT_WRITTEN with the file removed.
    NewFileResult Finish();
    //! The system's error number of the failed creation, write, sync or close (0: none given).
    int Error() const { return m_error; }

private:
    void Remove();

    std::string m_path;
    int m_fd{-1};
    NewFileResult m_created;
    bool m_written{true};
    int m_error{0};
};
} // namespace wallet

#endif // VORLENT_WALLET_RPC_DUMP_H
