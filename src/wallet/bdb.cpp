#include <wallet/bdb.h>

#include <tinyformat.h>
#include <util/translation.h>

namespace wallet {
// No Berkeley DB back-end is built yet: every such wallet fails to load.
std::unique_ptr<WalletDatabase> MakeBerkeleyDatabase(const fs::path& path, const DatabaseOptions&, DatabaseStatus& status, bilingual_str& error)
{
    error = UntranslatedText(strprintf("Failed to open database path '%s'. Berkeley DB wallets cannot be opened by this build.", fs::PathToString(path)));
    status = DatabaseStatus::FAILED_LOAD;
    return nullptr;
}
} // namespace wallet
