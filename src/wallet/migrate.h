#ifndef VORLENT_WALLET_MIGRATE_H
#define VORLENT_WALLET_MIGRATE_H

#include <support/allocators/secure.h>
#include <util/fs.h>
#include <util/result.h>
#include <wallet/wallet.h>

#include <functional>
#include <memory>
#include <string>

struct bilingual_str;

namespace wallet {
class DatabaseBatch;
struct WalletContext;

/** What a migration made; every wallet in it is loaded in the caller's context. */
struct MigrationResult {
    std::string wallet_name;
    std::shared_ptr<CWallet> wallet;
    //! Null when no watch-only side wallet was needed.
    std::shared_ptr<CWallet> watchonly_wallet;
    //! Null when no solvables side wallet was needed.
    std::shared_ptr<CWallet> solvables_wallet;
    //! Absolute path of the backup of the legacy wallet.
    fs::path backup_path;
};

/**
 * Turns the legacy wallet of the name into a descriptor wallet stored in SQLite, with side
 * wallets "<name>_watchonly" and "<name>_solvables" for what its descriptors no longer cover.
 * A loaded wallet is unloaded first; the call blocks until that wallet object is destroyed, so
 * the caller must hold no reference to it. A backup "<name>_<time>.legacy.bak" is written next
 * to the wallet first and stays. Once the storage has moved, any failure removes what the
 * migration made and restores the wallet from the backup, loaded into the context; no other
 * wallet and no other file of the wallets directory is touched.
 */
util::Result<MigrationResult> MigrateLegacyToDescriptor(const std::string& wallet_name, const SecureString& passphrase, WalletContext& context);

/** The conversion of a wallet whose storage moved already: descriptors, side wallets (created,
 *  not loaded, their names added to the start-up list) and the split of transactions and
 *  address book. Caller holds wallet.m_wallet_mutex. False with error set on failure. */
bool DoMigration(CWallet& wallet, WalletContext& context, bilingual_str& error, MigrationResult& res) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/** Tests only: runs on the batch that writes the moved records into the new database, before
 *  its transaction begins (so that a test can make the commit fail). */
extern std::function<void(DatabaseBatch& batch)> g_migrate_new_batch_hook;
} // namespace wallet

#endif // VORLENT_WALLET_MIGRATE_H
