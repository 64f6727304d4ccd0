#ifndef VORLENT_WALLET_MIGRATE_H
#define VORLENT_WALLET_MIGRATE_H

#include <support/allocators/secure.h>
#include <util/fs.h>
#include <util/result.h>
#include <wallet/wallet.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct bilingual_str;

namespace wallet {
class DatabaseBatch;
class WalletDatabase;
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
 * to the wallet first and stays. The legacy file is replaced only by the whole migrated one; a
 * failure before that loads the untouched legacy wallet into the context, one after it removes
 * what the migration made and restores the wallet from the backup, loaded into the context; no
 * other wallet and no other file of the wallets directory is touched.
 */
util::Result<MigrationResult> MigrateLegacyToDescriptor(const std::string& wallet_name, const SecureString& passphrase, WalletContext& context);

/** The conversion of a wallet whose storage moved already: descriptors, side wallets (created
 *  in memory, not loaded) and the split of transactions and address book. Caller holds
 *  wallet.m_wallet_mutex. False with error set on failure. */
bool DoMigration(CWallet& wallet, WalletContext& context, bilingual_str& error, MigrationResult& res) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/** "<name>_" of the backup "<name>_<time>.legacy.bak" of a wallet: the last part of its name, or
 *  "default_wallet" for the default wallet. */
std::string MigrationBackupPrefix(const std::string& wallet_name);

/** A new SQLite database in memory that names the data file of the wallet path: a migration
 *  converts in it and writes it out whole. Null with error set on failure. */
std::unique_ptr<WalletDatabase> MakeMigrationDatabase(const fs::path& wallet_path, bilingual_str& error);

/**
 * Writes the converted wallet's database and its side wallets' out, each whole and synced under
 * a temporary name, then puts the migrated wallet in place of its legacy file (the step after
 * which the migration counts as done; `placed` is set there) and then the side wallets, whose
 * names join the start-up list. False with error set on failure; while `placed` is false the
 * legacy file is as it was and nothing of the migration is left on disk.
 */
bool PlaceMigratedWallets(CWallet& wallet, MigrationResult& res, WalletContext& context, bool& placed, bilingual_str& error);

/**
 * Run by a load before it opens the wallet of the name: a migration that was cut short is rolled
 * back to the legacy wallet (never replaced by a new one), one that had finished gets its last
 * steps done. Each thing done is logged and added to the warnings; anything else is left to the
 * load. The rules are at the top of migrate_place.cpp. Returns the newest backup of the wallet's
 * migration when one lies beside a data file left to the load (neither legacy nor migrated): a
 * refusal of that file names it (MigrationBackupNote).
 */
std::optional<fs::path> RecoverInterruptedMigration(const std::string& name, std::vector<bilingual_str>& warnings);
/** The sentence a refused load adds: the wallet can be restored from the migration's backup. */
bilingual_str MigrationBackupNote(const fs::path& backup);

/** Tests only: runs on the batch that writes the moved records into the new database, before
 *  its transaction begins (so that a test can make the commit fail). */
extern std::function<void(DatabaseBatch& batch)> g_migrate_new_batch_hook;
} // namespace wallet

#endif // VORLENT_WALLET_MIGRATE_H
