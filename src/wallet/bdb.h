#ifndef VORLENT_WALLET_BDB_H
#define VORLENT_WALLET_BDB_H

#include <wallet/db.h>

#include <memory>

struct bilingual_str;

namespace wallet {
/** Opens or creates a read-write Berkeley DB wallet database. */
std::unique_ptr<WalletDatabase> MakeBerkeleyDatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error);
} // namespace wallet

#endif // VORLENT_WALLET_BDB_H
