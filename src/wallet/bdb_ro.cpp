#include <wallet/bdb_ro.h>

#include <tinyformat.h>
#include <util/translation.h>

namespace wallet {
// No reader of Berkeley DB files is built yet: every such file fails to load.
std::unique_ptr<WalletDatabase> MakeBerkeleyRODatabase(const fs::path& path, const DatabaseOptions&, DatabaseStatus& status, bilingual_str& error)
{
    error = UntranslatedText(strprintf("Failed to open database path '%s'. Berkeley DB files cannot be read by this build.", fs::PathToString(path)));
    status = DatabaseStatus::FAILED_LOAD;
    return nullptr;
}
} // namespace wallet
