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
#include <utility>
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

/**
 * The names a migration holds while it runs, as a creation holds the names it makes: its
 * wallet's, its side wallets', its backup's at both places the backup lies, and for a wallet
 * that is a plain file the names its files take on the way. Meanwhile a load, creation, restore
 * or migration of any of them on another thread is refused at once, naming the migration
 * (MigrationHoldsName); the migration's own loads and restore run on its thread and go through.
 * Defined beside the names lock of the creations (load.cpp); the names go with this object.
 */
class MigrationNames
{
public:
    explicit MigrationNames(std::string wallet_name) : m_wallet_name{std::move(wallet_name)} {}
    ~MigrationNames();
    MigrationNames(const MigrationNames&) = delete;
    MigrationNames& operator=(const MigrationNames&) = delete;

    /** Holds the wallet names and the other paths (files, named by their path), every one or
     *  none: refused while another migration holds one of them, or a creation, restore or load
     *  of one of them is in progress. */
    util::Result<void> Hold(const std::vector<std::string>& wallet_names, const std::vector<fs::path>& paths);
    /** Runs a clean-up step of the migration's while no creation or restore makes a name: a
     *  wallet another call is making beside or inside the migration's folders is seen there. */
    void WhileNoNamesAreMade(const std::function<void()>& step);

private:
    const std::string m_wallet_name;
    std::vector<fs::path> m_held;
};

/** The refusal of a call for the name (a wallet name or a path) that a migration on another
 *  thread holds: "Error: The migration of wallet "<wallet>" is in progress and holds the name
 *  "<name>". Try again once it has ended." */
bilingual_str MigrationHoldsName(const std::string& migrating_wallet, const std::string& name);

/** Tests only: runs on the batch that writes the moved records into the new database, before
 *  its transaction begins (so that a test can make the commit fail). */
extern std::function<void(DatabaseBatch& batch)> g_migrate_new_batch_hook;
} // namespace wallet

#endif // VORLENT_WALLET_MIGRATE_H
