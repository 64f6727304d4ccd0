// The migration driver: a legacy wallet taken out of use, backed up, converted on a private
// copy, loaded again; on failure everything it made goes and the backup comes back.
#include <wallet/migrate.h>

#include <logging.h>
#include <script/descriptor.h>
#include <util/fs.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/walletutil.h>

#include <cassert>
#include <exception>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace wallet {
namespace {
const char* const ALREADY_DESCRIPTORS{"Error: This wallet is already a descriptor wallet"};

/** Where a new wallet may take its place: nothing at its data file, and a directory or nothing
 *  at its path. */
bool IsFreeWalletPath(const fs::path& path)
{
    std::error_code ec;
    const fs::file_type type{fs::symlink_status(path, ec).type()};
    return (type == fs::file_type::not_found || fs::is_directory(path, ec)) &&
           fs::symlink_status(SQLiteDataFile(path), ec).type() == fs::file_type::not_found;
}

/** The side wallet of the suffix: created in memory (not loaded) with the descriptors; it reaches
 *  the disk with the migrated wallet. */
bool MakeMigrationSideWallet(CWallet& wallet, WalletContext& side_context, const DatabaseOptions& options,
                             const char* log_line, const std::string& suffix, const std::vector<std::pair<std::string, int64_t>>& descs,
                             std::shared_ptr<CWallet>& data_slot, std::shared_ptr<CWallet>& result_slot, bilingual_str& error)
{
    wallet.WalletLogPrintf(log_line);
    const std::string name{wallet.GetName() + suffix};
    std::vector<bilingual_str> warnings;
    const util::Result<fs::path> path{ResolveWalletPath(name)};
    std::unique_ptr<WalletDatabase> database;
    if (!path) {
        error = ResultErrorString(path);
    } else if (!IsFreeWalletPath(*path)) {
        error = DatabaseExistsError(*path);
    } else {
        database = MakeMigrationDatabase(*path, error);
    }
    if (!database) {
        error = strprintf(TranslatedText("Wallet file creation failed: %s"), error.original);
        return false;
    }
    std::shared_ptr<CWallet> side{CWallet::Create(side_context, name, std::move(database), options.creation_flags, error, warnings)};
    if (!side) {
        error = TranslatedText("Error: Failed to create new watchonly wallet");
        return false;
    }
    data_slot = side;
    result_slot = side;
    std::lock_guard<RecursiveMutex> lock(side->m_wallet_mutex);
    for (const auto& [text, time] : descs) {
        FlatSigningProvider keys;
        std::string parse_error;
        std::unique_ptr<Descriptor> desc{Parse(text, keys, parse_error, /*require_checksum=*/true)};
        assert(desc && !desc->IsRange());
        WalletDescriptor w_desc{std::move(desc), static_cast<uint64_t>(time), 0, 0, 0};
        side->AddWalletDescriptor(w_desc, keys, "", /*internal=*/false);
    }
    return true;
}

/** Copies source to dest, a new file, whole and on the disk before it returns true; the failure
 *  is logged with the system's cause. Nothing already at dest is replaced. */
bool CopyNewFile(const fs::path& source, const fs::path& dest)
{
    std::string reason;
    if (CopyFileSynced(source, dest, {.keep_existing = true}, reason)) return true;
    LogMessage(VLLog::Level::Error, "Unable to copy %s to %s: %s\n", fs::PathToString(source), fs::PathToString(dest), reason);
    return false;
}

/** A database file a failed migration wrote, and whether it wrote it. */
struct MigratedFile {
    fs::path path;
    bool written;
};

/** The path without "." and ".." parts or a trailing separator. */
fs::path NormalMigrationPath(const fs::path& p)
{
    fs::path n{p.lexically_normal()};
    return n.has_filename() ? n : n.parent_path();
}

bool SameMigrationPath(const fs::path& a, const fs::path& b) { return NormalMigrationPath(a) == NormalMigrationPath(b); }

/** The wallets directory itself, or a directory above it. */
bool HoldsMigrationWalletsDir(const fs::path& dir, const fs::path& wallets_dir)
{
    const fs::path rel{NormalMigrationPath(wallets_dir).lexically_relative(NormalMigrationPath(dir))};
    return !rel.empty() && *rel.begin() != "..";
}

/** The directory holds something that is not the wallet's own: a wallet nested below it, or
 *  any other entry besides the database files, the environment's leftovers and the backup. */
bool HoldsOtherEntries(const fs::path& dir, const std::set<fs::path>& own_names)
{
    std::error_code ec;
    for (fs::directory_iterator it{dir, ec}, end; !ec && it != end; it.increment(ec)) {
        if (!own_names.count(it->path().filename())) return true;
    }
    // An unreadable directory is kept: nothing is deleted that could not be looked at.
    return bool(ec);
}

/** Where a refused migration leaves the wallet, once its backup was written. */
enum class LeftAs {
    //! Its file as it was before the migration, loaded again if it was loaded.
    BEFORE,
    //! Its file as it was, but not loaded again.
    BEFORE_NOT_LOADED,
    //! Not as it was: the backup is the way back.
    CHANGED,
};

/** A refusal after the backup was written names the backup and says whether the wallet is back
 *  as it was. */
util::Error RefusedAfterBackup(bilingual_str error, LeftAs left, const fs::path& backup)
{
    const std::string path{fs::PathToString(backup)};
    switch (left) {
    case LeftAs::BEFORE:
        error += strprintf(Untranslated("\nThe wallet is back as it was before the migration; its backup is %s."), path);
        break;
    case LeftAs::BEFORE_NOT_LOADED:
        error += strprintf(Untranslated("\nThe wallet's file is as it was before the migration, but the wallet could not be loaded again; its backup is %s."), path);
        break;
    case LeftAs::CHANGED:
        error += strprintf(Untranslated("\nThe wallet is not back as it was before the migration: restore it from its backup %s with restorewallet."), path);
        break;
    }
    return util::Error{error};
}

/** The place of a backup that is still there: the wallet's own, else the copy at the top of the
 *  wallets directory that a clean-up made. */
fs::path SurvivingBackup(const fs::path& backup, const fs::path& temp_backup)
{
    std::error_code ec;
    return fs::exists(backup, ec) || !fs::exists(temp_backup, ec) ? backup : temp_backup;
}

/** A failure before the migrated wallet took the legacy file's place: what the migration made
 *  lived in memory only, and the legacy wallet, untouched, is loaded again. */
util::Error AbandonUnplacedMigration(WalletContext& context, const std::string& wallet_name, std::shared_ptr<CWallet>& local_wallet,
                                     MigrationResult& res, bilingual_str error, std::vector<bilingual_str>& warnings)
{
    for (std::shared_ptr<CWallet>* w : {&local_wallet, &res.watchonly_wallet, &res.solvables_wallet}) {
        assert(!*w || w->use_count() == 1);
        w->reset();
    }
    DatabaseOptions options;
    ReadDatabaseArgs(*context.args, options);
    options.must_exist = true;
    DatabaseStatus status;
    bilingual_str load_error;
    if (!LoadWallet(context, wallet_name, /*load_on_start=*/std::nullopt, options, status, load_error, warnings)) {
        // Nothing needs restoring: the legacy file was never replaced.
        error += Untranslated("\n") + load_error;
        return RefusedAfterBackup(error, LeftAs::BEFORE_NOT_LOADED, res.backup_path);
    }
    return RefusedAfterBackup(error, LeftAs::BEFORE, res.backup_path);
}
/** Loads the wallet of W's name from disk into the caller's context, in W's place. */
bool ReloadIntoContext(WalletContext& context, std::shared_ptr<CWallet>& w, bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    DatabaseOptions options;
    options.must_exist = true;
    assert(w.use_count() == 1);
    const std::string name{w->GetName()};
    w.reset();
    DatabaseStatus status;
    w = LoadWallet(context, name, /*load_on_start=*/std::nullopt, options, status, error, warnings);
    return w != nullptr;
}

/** Takes a loaded legacy wallet out of use; one not loaded is checked to be a legacy file.
 *  Returns whether it was loaded. */
util::Result<bool> TakeLegacyWalletOutOfUse(WalletContext& context, const std::string& wallet_name, std::vector<bilingual_str>& warnings)
{
    if (std::shared_ptr<CWallet> loaded{GetWallet(context, wallet_name)}) {
        if (loaded->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return util::Error{TranslatedText(ALREADY_DESCRIPTORS)};
        if (!RemoveWallet(context, loaded, /*load_on_start=*/std::nullopt, warnings)) {
            return util::Error{TranslatedText("Unable to unload the wallet before migrating")};
        }
        WaitForDeleteWallet(std::move(loaded));
        return true;
    }
    const util::Result<fs::path> path{ResolveWalletPath(wallet_name)};
    if (!path) return util::Error{ResultErrorString(path)};
    if (!IsBDBFile(BDBDataFile(*path))) return util::Error{TranslatedText(ALREADY_DESCRIPTORS)};
    return false;
}

/** A legacy file whose last close could not write its records keeps them in its log, which the
 *  read-only reader does not read: the read-write back-end's opening recovers the file from
 *  the log, and its close leaves the file standing alone, as a load does. */
util::Result<void> RecoverLegacyFile(const std::string& wallet_name)
{
    DatabaseOptions options;
    options.must_exist = true;
    options.required_format = DatabaseFormat::BERKELEY;
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> database{MakeWalletDatabase(wallet_name, options, status, error)};
    if (!database) return util::Error{Untranslated("Wallet file verification failed.") + Untranslated(" ") + error};
    const std::string file{database->Filename()};
    database->Close();
    // A close that could not write the records into the file leaves them in the log still.
    if (const std::string cause{database->TakeFlushFailure()}; !cause.empty()) {
        return util::Error{Untranslated(strprintf("Wallet file verification failed. The records of %s that only its log holds could not be written into it (%s): "
                                                  "the file and its log are kept as they are.",
                                                  file, cause))};
    }
    return {};
}

/** The legacy wallet opened read-only in the private context. */
util::Result<std::shared_ptr<CWallet>> OpenLegacyCopy(WalletContext& private_context, const std::string& wallet_name, bilingual_str& error,
                                                      std::vector<bilingual_str>& warnings)
{
    DatabaseOptions options;
    options.must_exist = true;
    options.required_format = DatabaseFormat::BERKELEY_RO;
    DatabaseStatus status;
    std::unique_ptr<WalletDatabase> database{MakeWalletDatabase(wallet_name, options, status, error)};
    // Refused, perhaps for what only its log holds: read again once a recovery left it whole.
    if (!database && status == DatabaseStatus::FAILED_LOAD) {
        // A recovery that fails says why (a full volume, a failing device): the reader's refusal
        // would read as a damaged file.
        if (const util::Result<void> recovered{RecoverLegacyFile(wallet_name)}; !recovered) return util::Error{ResultErrorString(recovered)};
        error = {};
        database = MakeWalletDatabase(wallet_name, options, status, error);
    }
    if (!database) return util::Error{Untranslated("Wallet file verification failed.") + Untranslated(" ") + error};
    std::shared_ptr<CWallet> wallet{CWallet::Create(private_context, wallet_name, std::move(database), options.creation_flags, error, warnings)};
    if (!wallet) return util::Error{Untranslated("Wallet loading failed.") + Untranslated(" ") + error};
    return wallet;
}

/** Where the legacy wallet's file lies, and the name and place of its backup. */
struct LegacyFiles {
    fs::path old_file;
    fs::path wallets_dir;
    std::string backup_filename;
    fs::path backup_path;
};

/** The checks and the backup before the conversion: a legacy wallet, backed up, unlocked;
 *  backed_up tells whether the backup was written. */
util::Result<void> BackUpAndUnlock(CWallet& wallet, const LegacyFiles& files, const SecureString& passphrase, bool& backed_up)
{
    backed_up = false;
    if (wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return util::Error{TranslatedText(ALREADY_DESCRIPTORS)};
    if (std::string reason; !wallet.BackupWallet(fs::PathToString(files.backup_path), reason)) {
        return util::Error{strprintf(TranslatedText("Error: Unable to make a backup of your wallet %s at %s: %s"), wallet.GetDisplayName(),
                                     fs::PathToString(files.backup_path), reason)};
    }
    backed_up = true;
    if (wallet.IsLocked() && !wallet.Unlock(passphrase)) {
        if (passphrase.find('\0') == SecureString::npos) {
            return util::Error{Untranslated("Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect.")};
        }
        return util::Error{Untranslated("Error: Wallet decryption failed, the wallet passphrase entered was incorrect. The passphrase contains a null character "
                                        "(ie - a zero byte). If this passphrase was set with an earlier version of this software, please try again with only "
                                        "the characters up to — but not including — the first null character.")};
    }
    return {};
}

/** Converts the wallet in memory and only then writes it, with its side wallets, in the legacy
 *  file's place; `placed` tells whether that happened. Returns whether all of it succeeded. */
bool ConvertAndPlace(CWallet& wallet, WalletContext& context, MigrationResult& res, bool& placed, bilingual_str& error)
{
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    try {
        bool success{false};
        if (!wallet.MigrateToSQLite(error)) {
        } else if (wallet.IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET)) {
            wallet.SetWalletFlag(WALLET_FLAG_DESCRIPTORS);
            success = true;
        } else {
            success = DoMigration(wallet, context, error, res);
        }
        if (!success) return false;
        // What the reload would write (an upgrade's flag, the key pool's top-up) goes into the
        // copy in memory now: once the migrated file is in place its reload writes nothing, so a
        // full disk cannot fail the migration after the legacy file is gone.
        wallet.UpgradeDescriptorCache();
        wallet.TopUpKeyPool();
        return PlaceMigratedWallets(wallet, res, context, placed, error);
    } catch (const std::exception& e) {
        // A throwing step (a failed flag or manager write) fails the migration like any other.
        error = Untranslated(e.what());
        return false;
    }
}

/** Loads the migrated wallet and its side wallets into the caller's context, noting each one's
 *  directory for a clean-up. Stops at the first that fails. */
bool ReloadMigratedWallets(WalletContext& context, const std::string& wallet_name, std::shared_ptr<CWallet>& local_wallet, MigrationResult& res,
                           std::set<fs::path>& wallet_dirs, bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    wallet_dirs.insert(fs::PathFromString(local_wallet->GetDatabase().Filename()).parent_path());
    bool success{ReloadIntoContext(context, local_wallet, error, warnings)};
    res.wallet = local_wallet;
    res.wallet_name = wallet_name;
    for (std::shared_ptr<CWallet>* side : {&res.watchonly_wallet, &res.solvables_wallet}) {
        if (success && *side) {
            wallet_dirs.insert(fs::PathFromString((*side)->GetDatabase().Filename()).parent_path());
            success = ReloadIntoContext(context, *side, error, warnings);
        }
    }
    return success;
}

/** Takes every wallet the migration made out of use, unloading those in the caller's context,
 *  and lists their files and directories. Fails when one will not unload. */
bool UnloadMigratedWallets(WalletContext& context, std::shared_ptr<CWallet>& local_wallet, MigrationResult& res, std::set<fs::path>& wallet_dirs,
                           std::vector<MigratedFile>& files, bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    std::vector<std::shared_ptr<CWallet>> created;
    if (local_wallet) created.push_back(std::move(local_wallet));
    if (res.watchonly_wallet) created.push_back(std::move(res.watchonly_wallet));
    if (res.solvables_wallet) created.push_back(std::move(res.solvables_wallet));
    res.wallet.reset();

    for (const std::shared_ptr<CWallet>& w : created) {
        const fs::path file{fs::PathFromString(w->GetDatabase().Filename())};
        wallet_dirs.insert(file.parent_path());
        // The old file of a wallet whose move failed early is gone already; only SQLite files are the migration's.
        files.push_back({file, w->GetDatabase().Format() == "sqlite"});
    }
    for (std::shared_ptr<CWallet>& w : created) {
        if (w->HaveChain()) {
            if (!RemoveWallet(context, w, /*load_on_start=*/false, warnings)) {
                error += TranslatedText("\nUnable to cleanup failed migration");
                return false;
            }
            WaitForDeleteWallet(std::move(w));
        } else {
            assert(w.use_count() == 1);
            w.reset();
        }
    }
    return true;
}

/** Deletes the migrated wallets' directories, or in one that holds other wallets only the files
 *  this migration wrote. Returns whether the legacy file's directory stays. */
bool RemoveMigratedFiles(const std::set<fs::path>& wallet_dirs, const std::vector<MigratedFile>& files, const LegacyFiles& legacy)
{
    // A wallet's files and what its environment leaves beside them; anything else in its
    // directory (another wallet nested below it, above all) is not the migration's to delete.
    std::set<fs::path> own_names{"database", "db.log", ".walletlock", fs::PathFromString(legacy.backup_filename)};
    for (const MigratedFile& file : files) {
        own_names.insert(file.path.filename());
        own_names.insert(fs::PathFromString(fs::PathToString(file.path.filename()) + "-journal"));
    }
    own_names.insert(legacy.old_file.filename());
    own_names.insert(fs::PathFromString(fs::PathToString(legacy.old_file.filename()) + "-journal"));
    bool old_dir_kept{false};
    std::error_code ec;
    for (const fs::path& dir : wallet_dirs) {
        if (HoldsMigrationWalletsDir(dir, legacy.wallets_dir) || HoldsOtherEntries(dir, own_names)) {
            // Other wallets live here: only the files this migration wrote go.
            for (const MigratedFile& file : files) {
                if (!file.written || !SameMigrationPath(file.path.parent_path(), dir)) continue;
                fs::remove(file.path, ec);
                fs::remove(fs::PathFromString(fs::PathToString(file.path) + "-journal"), ec);
            }
            if (SameMigrationPath(legacy.old_file.parent_path(), dir)) old_dir_kept = true;
            continue;
        }
        fs::remove_all(dir, ec);
    }
    return old_dir_kept;
}

/** Loads the legacy wallet again from the backup: a wallet whose directory stays (the top of the
 *  wallets directory, or one that holds other wallets) comes back to its file; any other is
 *  restored into its directory, gone now. */
bool RestoreLegacyBackup(WalletContext& context, const std::string& wallet_name, const LegacyFiles& legacy, const fs::path& temp_backup,
                         const bool old_dir_kept, std::vector<bilingual_str>& warnings)
{
    std::error_code ec;
    DatabaseStatus status;
    bilingual_str restore_error;
    std::shared_ptr<CWallet> restored;
    if (old_dir_kept || SameMigrationPath(legacy.old_file.parent_path(), legacy.wallets_dir)) {
        if (CopyNewFile(temp_backup, legacy.old_file)) {
            DatabaseOptions load_options;
            ReadDatabaseArgs(*context.args, load_options);
            load_options.must_exist = true;
            restored = LoadWallet(context, wallet_name, /*load_on_start=*/std::nullopt, load_options, status, restore_error, warnings);
            if (!restored) fs::remove(legacy.old_file, ec);
        }
    } else {
        restored = RestoreWallet(context, temp_backup, wallet_name, /*load_on_start=*/std::nullopt, status, restore_error, warnings);
    }
    return restored != nullptr;
}

/** A failure after the migrated wallet took the legacy file's place: what the migration made is
 *  unloaded and deleted, and the legacy wallet comes back from its backup. */
util::Error RestoreAfterFailedMigration(WalletContext& context, MigrationNames& names, const std::string& wallet_name, std::shared_ptr<CWallet>& local_wallet,
                                        MigrationResult& res, std::set<fs::path>& wallet_dirs, const std::vector<std::string>& side_names,
                                        const LegacyFiles& legacy, bilingual_str error, std::vector<bilingual_str>& warnings)
{
    // The backup is kept at the top of the wallets directory while the wallet directories go;
    // where it lies there already it is used in place.
    const fs::path temp_backup{fsbridge::AbsPathJoin(legacy.wallets_dir, fs::PathFromString(legacy.backup_filename))};
    const bool backup_in_place{SameMigrationPath(temp_backup, legacy.backup_path)};
    std::error_code ec;
    if (!backup_in_place && !CopyNewFile(legacy.backup_path, temp_backup)) {
        // Without a second copy nothing may be deleted: the backup stays where it is.
        error += TranslatedText("\nUnable to restore backup of wallet.");
        return RefusedAfterBackup(error, LeftAs::CHANGED, legacy.backup_path);
    }

    std::vector<MigratedFile> files;
    if (!UnloadMigratedWallets(context, local_wallet, res, wallet_dirs, files, error, warnings)) {
        return RefusedAfterBackup(error, LeftAs::CHANGED, legacy.backup_path);
    }

    // DoMigration put the side wallets on the start-up list; their directories go below.
    if (context.chain) {
        for (const std::string& side_name : side_names) RemoveWalletSetting(*context.chain, side_name);
    }

    bool old_dir_kept{false};
    names.WhileNoNamesAreMade([&] { old_dir_kept = RemoveMigratedFiles(wallet_dirs, files, legacy); });
    if (!RestoreLegacyBackup(context, wallet_name, legacy, temp_backup, old_dir_kept, warnings)) {
        error += TranslatedText("\nUnable to restore backup of wallet.");
        return RefusedAfterBackup(error, LeftAs::CHANGED, SurvivingBackup(legacy.backup_path, temp_backup));
    }
    if (!backup_in_place) {
        // In a directory that stayed the backup is still there: the copy is then only a spare.
        if (fs::exists(legacy.backup_path, ec) || CopyNewFile(temp_backup, legacy.backup_path)) fs::remove(temp_backup, ec);
    }
    return RefusedAfterBackup(error, LeftAs::BEFORE, SurvivingBackup(legacy.backup_path, temp_backup));
}
} // namespace

bool DoMigration(CWallet& wallet, WalletContext& context, bilingual_str& error, MigrationResult& res)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    std::optional<MigrationData> data{wallet.GetDescriptorsForLegacy(error)};
    if (!data) return false;

    if (!data->watch_descs.empty() || !data->solvable_descs.empty()) {
        DatabaseOptions options;
        options.creation_flags = WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK_WALLET | WALLET_FLAG_DESCRIPTORS;
        if (wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)) options.creation_flags |= WALLET_FLAG_AVOID_REUSE;
        if (wallet.IsWalletFlagSet(WALLET_FLAG_KEY_ORIGIN_METADATA)) options.creation_flags |= WALLET_FLAG_KEY_ORIGIN_METADATA;
        WalletContext side_context;
        side_context.args = context.args;
        if (!data->watch_descs.empty() &&
            !MakeMigrationSideWallet(wallet, side_context, options, "Making a new watchonly wallet containing the watched scripts\n", "_watchonly",
                                     data->watch_descs, data->watchonly_wallet, res.watchonly_wallet, error)) {
            return false;
        }
        if (!data->solvable_descs.empty() &&
            !MakeMigrationSideWallet(wallet, side_context, options, "Making a new watchonly wallet containing the unwatched solvable scripts\n",
                                     "_solvables", data->solvable_descs, data->solvable_wallet, res.solvables_wallet, error)) {
            return false;
        }
    }
    return wallet.ApplyMigrationData(*data, error);
}

namespace {
/** The files beside its names that the migration of the wallet may write: its backup at both
 *  places, and for a plain file in the wallets directory the names of its steps on the way
 *  (migrate_place.cpp). */
std::vector<fs::path> MigrationFilePaths(const std::string& wallet_name, const std::string& backup_filename)
{
    const fs::path wallets_dir{GetWalletDir()};
    const fs::path wallet_path{fsbridge::AbsPathJoin(wallets_dir, fs::PathFromString(wallet_name))};
    const fs::path backup_name{fs::PathFromString(backup_filename)};
    std::vector<fs::path> paths{wallet_path / backup_name, wallets_dir / backup_name};
    std::error_code ec;
    if (fs::symlink_status(wallet_path, ec).type() == fs::file_type::regular) {
        for (const char* suffix : {".migrating", ".before-migration"}) paths.push_back(fs::PathFromString(fs::PathToString(wallet_path) + suffix));
    }
    return paths;
}
} // namespace

util::Result<MigrationResult> MigrateLegacyToDescriptor(const std::string& wallet_name, const SecureString& passphrase, WalletContext& context)
{
    // Held from before the wallet is taken out of use until the migration has ended, restored
    // or refused: no other call meanwhile loads, makes or migrates any of its names.
    const std::string backup_filename{strprintf("%s%d.legacy.bak", MigrationBackupPrefix(wallet_name), GetTime())};
    MigrationNames names{wallet_name};
    if (const util::Result<void> held{names.Hold({wallet_name, wallet_name + "_watchonly", wallet_name + "_solvables"}, MigrationFilePaths(wallet_name, backup_filename))};
        !held) {
        return util::Error{ResultErrorString(held)};
    }

    std::vector<bilingual_str> warnings;
    const util::Result<bool> was_loaded{TakeLegacyWalletOutOfUse(context, wallet_name, warnings)};
    if (!was_loaded) return util::Error{ResultErrorString(was_loaded)};

    // A context of its own: what is made in it is neither registered nor attached to the chain.
    WalletContext private_context;
    private_context.args = context.args;
    bilingual_str error;
    util::Result<std::shared_ptr<CWallet>> opened{OpenLegacyCopy(private_context, wallet_name, error, warnings)};
    if (!opened) return util::Error{ResultErrorString(opened)};
    std::shared_ptr<CWallet> local_wallet{std::move(*opened)};

    LegacyFiles legacy;
    legacy.old_file = fs::absolute(fs::PathFromString(local_wallet->GetDatabase().Filename()));
    legacy.wallets_dir = GetWalletDir();
    legacy.backup_filename = backup_filename;
    legacy.backup_path = legacy.old_file.parent_path() / fs::PathFromString(legacy.backup_filename);
    bool backed_up{false};
    if (const util::Result<void> ready{BackUpAndUnlock(*local_wallet, legacy, passphrase, backed_up)}; !ready) {
        const bool reloaded{!*was_loaded || ReloadIntoContext(context, local_wallet, error, warnings)};
        if (!backed_up) return util::Error{ResultErrorString(ready)};
        bilingual_str refusal{ResultErrorString(ready)};
        if (!reloaded) refusal += Untranslated("\n") + error;
        return RefusedAfterBackup(refusal, reloaded ? LeftAs::BEFORE : LeftAs::BEFORE_NOT_LOADED, legacy.backup_path);
    }
    MigrationResult res;
    res.backup_path = legacy.backup_path;

    bool placed{false};
    const bool converted{ConvertAndPlace(*local_wallet, context, res, placed, error)};
    if (!placed) return AbandonUnplacedMigration(context, wallet_name, local_wallet, res, error, warnings);

    // The side wallets DoMigration made, by name: a failed reload leaves no object behind.
    std::vector<std::string> side_names;
    for (const std::shared_ptr<CWallet>& side : {res.watchonly_wallet, res.solvables_wallet}) {
        if (side) side_names.push_back(side->GetName());
    }

    std::set<fs::path> wallet_dirs;
    if (converted && ReloadMigratedWallets(context, wallet_name, local_wallet, res, wallet_dirs, error, warnings)) return res;
    return RestoreAfterFailedMigration(context, names, wallet_name, local_wallet, res, wallet_dirs, side_names, legacy, error, warnings);
}
} // namespace wallet
