#ifndef VORLENT_WALLET_BDB_RO_H
#define VORLENT_WALLET_BDB_RO_H

#include <wallet/db.h>

#include <memory>

struct bilingual_str;

namespace wallet {
/** Opens a Berkeley DB wallet file read-only, without the database library, for migration. */
std::unique_ptr<WalletDatabase> MakeBerkeleyRODatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error);
} // namespace wallet

#endif // VORLENT_WALLET_BDB_RO_H
