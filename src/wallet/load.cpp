// Loading a wallet by name, creating one and restoring one from a backup file; the wallets of
// the node's start-up and shutdown.
#include <wallet/wallet.h>

#include <wallet/load.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <logging.h>
#include <scheduler.h>
#include <univalue/univalue.h>
#include <util/file_kind.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/string.h>
#include <util/syserror.h>
#include <util/translation.h>
#include <wallet/bdb.h>
#include <wallet/context.h>
#include <wallet/migrate.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace wallet {
namespace {
Mutex g_wallets_loading_mutex;
std::set<std::string> g_wallets_loading GUARDED_BY(g_wallets_loading_mutex);

/** Serialises the steps that make or remove the names of new wallets under the wallets
 *  directory, not the creations: one that waits for a signing device holds up no other. A
 *  refused creation removes a folder it made only once it is empty, and under this lock no other
 *  creation is between finding that folder and making its own names in it. */
Mutex g_wallet_names_mutex;
/** The wallets the creations of this process are making, from their first name on until they
 *  end: a legacy database makes its data file only at its first open, after that lock. */
std::multiset<fs::path> g_wallets_being_created GUARDED_BY(g_wallet_names_mutex);
/** The wallets the restores of this process are making, from their folder on until they end,
 *  with the thread each restore runs on: its own load of the wallet goes through. */
std::multimap<fs::path, std::thread::id> g_wallets_being_restored GUARDED_BY(g_wallet_names_mutex);

/** A name a migration holds: the migration's wallet, and the thread it runs on. */
struct MigrationHold {
    std::string wallet_name;
    std::thread::id thread;
};
/** Every name the migrations of this process hold (MigrationNames), by NameKey. */
std::map<fs::path, MigrationHold> g_migration_names GUARDED_BY(g_wallet_names_mutex);

//! One form for "a", "a/" and "./a".
fs::path NameKey(const fs::path& path) { return (path / "").lexically_normal(); }

//! Where a wallet name lives, whether or not the path check accepts it.
fs::path WalletNamePath(const std::string& name) { return fsbridge::AbsPathJoin(GetWalletDir(), fs::PathFromString(name)); }

/** The refusal of a call for the name, when a migration on another thread holds its path. */
std::optional<bilingual_str> HeldByOtherMigration(const fs::path& path, const std::string& name) EXCLUSIVE_LOCKS_REQUIRED(g_wallet_names_mutex)
{
    const auto it{g_migration_names.find(NameKey(path))};
    if (it == g_migration_names.end() || it->second.thread == std::this_thread::get_id()) return std::nullopt;
    return MigrationHoldsName(it->second.wallet_name, name);
}

/** The names a creation or a restore makes for its wallet: the folders from the first missing
 *  one down to the wallet's own, and the files of its database that were not there yet. When the
 *  wallet is not made they go again, each folder only once it is empty: a wallet that another
 *  call made meanwhile, beside this one or inside its folder, is never touched. */
class NewWalletNames
{
public:
    explicit NewWalletNames(const char* purpose) : m_purpose{purpose} {}
    ~NewWalletNames()
    {
        if (!m_creating && !m_restoring) return;
        std::lock_guard<Mutex> lock(g_wallet_names_mutex);
        if (m_creating) g_wallets_being_created.erase(g_wallets_being_created.find(*m_creating));
        if (m_restoring) g_wallets_being_restored.erase(*m_restoring);
    }
    NewWalletNames(const NewWalletNames&) = delete;
    NewWalletNames& operator=(const NewWalletNames&) = delete;

    /** Notes what is missing before a creation makes anything: the folders, then the names a
     *  database leaves in the wallet's folder; the wallet counts as being made until this ends. */
    void Note(const fs::path& wallet_path) EXCLUSIVE_LOCKS_REQUIRED(g_wallet_names_mutex)
    {
        NoteFolders(wallet_path);
        NoteFiles(wallet_path);
        if (!m_creating) m_creating = *g_wallets_being_created.insert(NameKey(wallet_path));
    }

    //! A restore makes the wallet from its folder on: no migration takes the name meanwhile.
    void NoteRestore(const fs::path& wallet_path) EXCLUSIVE_LOCKS_REQUIRED(g_wallet_names_mutex)
    {
        if (!m_restoring) m_restoring = g_wallets_being_restored.emplace(NameKey(wallet_path), std::this_thread::get_id());
    }

    static bool BeingCreated(const fs::path& wallet_path) EXCLUSIVE_LOCKS_REQUIRED(g_wallet_names_mutex)
    {
        return g_wallets_being_created.contains(NameKey(wallet_path));
    }

    //! Whether a restore on this thread, or on another, is making the wallet.
    static bool BeingRestored(const fs::path& wallet_path, bool here) EXCLUSIVE_LOCKS_REQUIRED(g_wallet_names_mutex)
    {
        const auto [first, last] = g_wallets_being_restored.equal_range(NameKey(wallet_path));
        return std::any_of(first, last, [here](const auto& entry) { return (entry.second == std::this_thread::get_id()) == here; });
    }

    void NoteFolders(const fs::path& wallet_path) EXCLUSIVE_LOCKS_REQUIRED(g_wallet_names_mutex)
    {
        std::error_code probe;
        for (fs::path dir{wallet_path}; dir.has_relative_path() && fs::symlink_status(dir, probe).type() == fs::file_type::not_found; dir = dir.parent_path()) {
            m_folders.insert(m_folders.begin(), dir);
        }
    }

    void NoteFiles(const fs::path& wallet_path) EXCLUSIVE_LOCKS_REQUIRED(g_wallet_names_mutex)
    {
        std::error_code probe;
        const fs::path data_file{wallet_path / "wallet.dat"};
        // The names beside a data file that is there already are its own.
        if (fs::symlink_status(data_file, probe).type() != fs::file_type::not_found) return;
        std::vector<fs::path> names{data_file, fs::PathFromString(fs::PathToString(data_file) + "-journal"), LoadCopyPath(data_file)};
        // Berkeley DB's environment files of the wallets directory serve every wallet stored directly in it.
        if (!fs::equivalent(wallet_path, GetWalletDir(), probe)) {
            for (const char* name : {"database", "db.log", ".walletlock"}) names.push_back(wallet_path / name);
        }
        for (const fs::path& name : names) {
            if (fs::symlink_status(name, probe).type() == fs::file_type::not_found) m_files.push_back(name);
        }
    }

    //! The files noted are another call's after all: the names stay as they are.
    void ForgetFiles() EXCLUSIVE_LOCKS_REQUIRED(g_wallet_names_mutex) { m_files.clear(); }

    //! Removes what was noted, once the wallet's database is gone.
    void Remove()
    {
        std::lock_guard<Mutex> lock(g_wallet_names_mutex);
        std::error_code ec;
        const auto warn = [&](const fs::path& path) {
            LogMessage(VLLog::Level::Warning, "Could not remove %s after the failed %s: %s\n", fs::PathToString(path), m_purpose, ec.message());
        };
        std::optional<fs::path> changed;
        for (const fs::path& file : m_files) {
            if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) continue;
            fs::remove_all(file, ec);
            if (ec) warn(file);
            changed = file.parent_path();
        }
        for (auto dir = m_folders.rbegin(); dir != m_folders.rend(); ++dir) {
            // Fails, leaving it, when another call's names are in it.
            if (!fs::remove(*dir, ec)) {
                if (ec && ec != std::errc::directory_not_empty && ec != std::errc::file_exists && ec != std::errc::no_such_file_or_directory) warn(*dir);
                break;
            }
            changed = dir->parent_path();
        }
        if (changed && !DirectoryCommit(*changed)) {
            ec.assign(errno ? errno : EIO, std::generic_category());
            warn(*changed);
        }
    }

private:
    const char* const m_purpose;
    std::optional<fs::path> m_creating;
    std::optional<std::multimap<fs::path, std::thread::id>::iterator> m_restoring;
    //! Outermost first.
    std::vector<fs::path> m_folders;
    std::vector<fs::path> m_files;
};

/** "<context> <previous error>", in both forms. */
bilingual_str Prefixed(const char* context, const bilingual_str& error)
{
    return Untranslated(context) + Untranslated(" ") + error;
}

/** What a wallet that threw while it was built is refused with: its file and the reason. */
bilingual_str LoadFailure(const std::string& wallet_file, const std::exception& e)
{
    return strprintf(Untranslated("Error loading %s: %s"), wallet_file, e.what());
}

/** A refusal of an existing wallet that does not name its file yet, named as a throw's is:
 *  several wallets may load at start-up, and an option's or a chain's refusal says nothing of
 *  which one it was. */
bilingual_str NamingFile(const std::string& wallet_file, const bilingual_str& error)
{
    if (error.original.find(wallet_file) != std::string::npos) return error;
    return strprintf(Untranslated("Error loading %s: "), wallet_file) + error;
}
} // namespace

util::Result<fs::path> ResolveWalletPath(const std::string& name)
{
    // The file system would stop at the NUL and act on another path.
    if (name.find('\0') != std::string::npos) return util::Error{Untranslated("Wallet name must not contain a NUL byte")};
    const fs::path wallet_dir{GetWalletDir()};
    const fs::path name_path{fs::PathFromString(name)};
    // An absolute name is used as it is.
    const fs::path path{fsbridge::AbsPathJoin(wallet_dir, name_path)};

    std::error_code ec;
    const fs::file_status status{fs::symlink_status(path, ec)};
    const fs::file_type type{status.type()};
    const bool accepted{type == fs::file_type::not_found || type == fs::file_type::directory ||
                        (type == fs::file_type::symlink && fs::is_directory(path, ec)) ||
                        // A data file directly in the wallets directory, named by its bare file name.
                        (type == fs::file_type::regular && name_path.filename() == name_path)};
    if (accepted) return path;
    return util::Error{Untranslated(strprintf(
        "Invalid -wallet path '%s'. -wallet path should point to a directory where wallet.dat and database/log.?????????? files can be stored, "
        "a location where such a directory could be created, or (for backwards compatibility) the name of an existing data file in -walletdir (%s)",
        name, fs::quoted(wallet_dir)))};
}

std::unique_ptr<WalletDatabase> MakeWalletDatabase(const std::string& name, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error)
{
    const util::Result<fs::path> path{ResolveWalletPath(name)};
    if (!path) {
        error = util::ResultErrorString(path);
        status = DatabaseStatus::FAILED_PATH;
        return nullptr;
    }
    return MakeDatabase(*path, options, status, error);
}

std::shared_ptr<CWallet> LoadWallet(WalletContext& context, const std::string& name, std::optional<bool> load_on_start, const DatabaseOptions& options,
                                    DatabaseStatus& status, bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    {
        // Under the names lock too: a migration that takes the name sees this load.
        std::lock_guard<Mutex> names_lock(g_wallet_names_mutex);
        if (const std::optional<bilingual_str> held{HeldByOtherMigration(WalletNamePath(name), name)}) {
            error = *held;
            status = DatabaseStatus::FAILED_LOAD;
            return nullptr;
        }
        // A refused creation or restore removes the files it made: none may be loaded meanwhile.
        // A restore's own load goes through: its copy has the name, and a creation of that name
        // is refused and leaves the copy alone.
        const fs::path path{WalletNamePath(name)};
        const bool own_restore{NewWalletNames::BeingRestored(path, /*here=*/true)};
        const bool created{!own_restore && NewWalletNames::BeingCreated(path)};
        if (created || (!own_restore && NewWalletNames::BeingRestored(path, /*here=*/false))) {
            error = Untranslated(strprintf("Error: Wallet \"%s\" is being %s. Try again once that has ended.", name, created ? "created" : "restored"));
            status = DatabaseStatus::FAILED_LOAD;
            return nullptr;
        }
        std::lock_guard<Mutex> lock(g_wallets_loading_mutex);
        if (!g_wallets_loading.insert(name).second) {
            error = Untranslated("Wallet already loading.");
            status = DatabaseStatus::FAILED_LOAD;
            return nullptr;
        }
    }

    std::shared_ptr<CWallet> wallet;
    std::string wallet_file{name};
    std::optional<fs::path> migration_backup;
    try {
        migration_backup = RecoverInterruptedMigration(name, warnings);
        std::unique_ptr<WalletDatabase> database{MakeWalletDatabase(name, options, status, error)};
        if (!database) {
            error = Prefixed("Wallet file verification failed.", error);
        } else {
            wallet_file = database->Filename();
            context.chain->initMessage(TranslatedText("Loading wallet…").translated);
            wallet = CWallet::Create(context, name, std::move(database), options.creation_flags, error, warnings);
            if (!wallet) {
                error = Prefixed("Wallet loading failed.", NamingFile(wallet_file, error));
                status = DatabaseStatus::FAILED_LOAD;
            } else {
                if (!wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                    warnings.push_back(TranslatedText("Wallet loaded successfully. The legacy wallet type is being deprecated and support for creating and opening legacy wallets "
                                         "will be removed in the future. Legacy wallets can be migrated to a descriptor wallet with migratewallet."));
                }
                NotifyWalletLoaded(context, wallet);
                AddWallet(context, wallet);
                wallet->postInitProcess();
                UpdateLoadOnStartupSetting(*context.chain, name, load_on_start, warnings);
            }
        }
    } catch (const std::runtime_error& e) {
        error = Prefixed("Wallet loading failed.", LoadFailure(wallet_file, e));
        status = DatabaseStatus::FAILED_LOAD;
        wallet = nullptr;
    }
    if (!wallet && migration_backup) error += Untranslated(" ") + MigrationBackupNote(*migration_backup);

    std::lock_guard<Mutex> lock(g_wallets_loading_mutex);
    g_wallets_loading.erase(name);
    return wallet;
}

namespace {
/** The new wallet's database, made while no other creation makes or removes names, with what
 *  was missing noted in new_names; null with the status and error. */
std::unique_ptr<WalletDatabase> MakeNewWalletDatabase(const std::string& name, const DatabaseOptions& options, NewWalletNames& new_names, DatabaseStatus& status,
                                                      bilingual_str& error, bool& held)
{
    // An SQLite database makes its folders and its file here. Berkeley DB would make its folders
    // at its first open, after this lock: they are made here, and a failure is left to that open
    // to report as it always did.
    std::lock_guard<Mutex> lock(g_wallet_names_mutex);
    // Refused before anything is noted: the refusal leaves every name as it was.
    if (const std::optional<bilingual_str> refusal{HeldByOtherMigration(WalletNamePath(name), name)}) {
        held = true;
        error = *refusal;
        status = DatabaseStatus::FAILED_CREATE;
        return nullptr;
    }
    if (const util::Result<fs::path> wallet_path{ResolveWalletPath(name)}) {
        // Another creation of this name is under way: its refusal's clean-up would take the files
        // this one made in what it left, so this one is refused as a restore would be.
        if (NewWalletNames::BeingCreated(*wallet_path)) {
            error = DatabaseExistsError(*wallet_path);
            status = DatabaseStatus::FAILED_EXISTS;
            return nullptr;
        }
        // The open puts back a file a cut-short load left only as its copy: it is noted as there.
        RecoverLoadCopy(*wallet_path);
        new_names.Note(*wallet_path);
        std::error_code ec;
        if (options.required_format != DatabaseFormat::SQLITE && fs::symlink_status(*wallet_path, ec).type() == fs::file_type::not_found) {
            CreateDirectoriesDurably(*wallet_path, ec);
        }
    }
    return MakeWalletDatabase(name, options, status, error);
}

/** The keys of a wallet made with a passphrase, after its encryption; false with the status
 *  and error. */
bool MakeFirstKeys(CWallet& wallet, const SecureString& passphrase, DatabaseStatus& status, bilingual_str& error)
{
    if (!wallet.Unlock(passphrase)) {
        error = Untranslated("Error: Wallet was encrypted but could not be unlocked");
        status = DatabaseStatus::FAILED_ENCRYPT;
        return false;
    }
    {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        if (wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
            wallet.SetupDescriptorScriptPubKeyMans();
        } else {
            // The seed with its chain in one transaction, as a creation without a passphrase
            // stores it: a cut leaves no key without the chain that makes the wallet HD.
            wallet.SetupDescriptorsInOneTransaction([&](WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex) {
                wallet.GetLegacyScriptPubKeyMan()->SetupSeedWithDb(batch);
                wallet.UnsetBlankWalletFlag(batch);
            });
            if (!SetupLegacyKeys(wallet, error)) {
                status = DatabaseStatus::FAILED_CREATE;
                return false;
            }
        }
    }
    wallet.Lock();
    return true;
}
/** A wallet made blank for its passphrase: encrypted, then given its keys unless it was asked
 *  blank; false with the status and error. */
bool EncryptNewWallet(CWallet& wallet, const SecureString& passphrase, uint64_t flags, DatabaseStatus& status, bilingual_str& error)
{
    if (!wallet.EncryptWallet(passphrase)) {
        error = Untranslated("Error: Wallet created but failed to encrypt.");
        status = DatabaseStatus::FAILED_ENCRYPT;
        return false;
    }
    if (!(flags & WALLET_FLAG_BLANK_WALLET) && !MakeFirstKeys(wallet, passphrase, status, error)) return false;
    // The flags record, whole at last, finishes the creation.
    try {
        wallet.StoreFlagsHeldBack();
    } catch (const std::runtime_error& e) {
        error = Untranslated(strprintf("Error: Wallet was encrypted but its creation could not be finished: %s", e.what()));
        status = DatabaseStatus::FAILED_ENCRYPT;
        return false;
    }
    return true;
}

} // namespace

std::shared_ptr<CWallet> CreateWallet(WalletContext& context, const std::string& name, std::optional<bool> load_on_start, DatabaseOptions& options,
                                      DatabaseStatus& status, bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    assert(context.args);
    const uint64_t flags{options.creation_flags};
    const SecureString passphrase{options.creation_passphrase};

    // A legacy wallet is only ever made in a Berkeley DB file.
    if (flags & WALLET_FLAG_DESCRIPTORS) {
        options.required_format = DatabaseFormat::SQLITE;
    } else {
        options.required_format = context.args->GetBoolArg("-swapbdbendian", false) ? DatabaseFormat::BERKELEY_SWAP : DatabaseFormat::BERKELEY;
    }

    // With a passphrase the wallet is encrypted before it has keys.
    const uint64_t wallet_flags{passphrase.empty() ? flags : flags | WALLET_FLAG_BLANK_WALLET};

    const auto refuse = [&](const char* message) -> std::shared_ptr<CWallet> {
        error = Untranslated(message);
        status = DatabaseStatus::FAILED_CREATE;
        return nullptr;
    };
    if ((flags & WALLET_FLAG_EXTERNAL_SIGNER) && !(flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        return refuse("Private keys must be disabled when using an external signer");
    }
    if ((flags & WALLET_FLAG_EXTERNAL_SIGNER) && !(flags & WALLET_FLAG_DESCRIPTORS)) {
        return refuse("Descriptor support must be enabled when using an external signer");
    }
    if (!passphrase.empty() && (flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        return refuse("Passphrase provided but private keys are disabled. A passphrase is only used to encrypt private keys, so cannot be used for wallets with private "
                      "keys disabled.");
    }

    // The names this call makes go again when the wallet is not made; none that was there before.
    NewWalletNames new_names{"creation"};
    bool held{false};
    std::unique_ptr<WalletDatabase> database{MakeNewWalletDatabase(name, options, new_names, status, error, held)};
    if (held) return nullptr;
    if (!database) {
        new_names.Remove();
        error = Prefixed("Wallet file verification failed.", error);
        status = DatabaseStatus::FAILED_VERIFY;
        return nullptr;
    }

    context.chain->initMessage(TranslatedText("Loading wallet…").translated);
    const std::string wallet_file{database->Filename()};
    std::shared_ptr<CWallet> wallet;
    try {
        // With a passphrase the file's flags lack the blank one until the keys after the
        // encryption, or for a blank wallet the flags after it: a cut before leaves a file a
        // load refuses as unfinished, never a blank or unencrypted wallet.
        const uint64_t held_back{passphrase.empty() ? uint64_t{0} : uint64_t{WALLET_FLAG_BLANK_WALLET}};
        wallet = CWallet::Create(context, name, std::move(database), wallet_flags, error, warnings, held_back);
    } catch (const std::runtime_error& e) {
        error = LoadFailure(wallet_file, e);
    }
    if (!wallet) {
        // The half-built wallet and its database are gone once Create returned.
        new_names.Remove();
        error = Prefixed("Wallet creation failed.", error);
        status = DatabaseStatus::FAILED_CREATE;
        return nullptr;
    }

    if (!passphrase.empty() && !EncryptNewWallet(*wallet, passphrase, flags, status, error)) return nullptr;

    NotifyWalletLoaded(context, wallet);
    AddWallet(context, wallet);
    wallet->postInitProcess();
    UpdateLoadOnStartupSetting(*context.chain, name, load_on_start, warnings);

    if (!(flags & WALLET_FLAG_DESCRIPTORS)) {
        warnings.push_back(TranslatedText("Wallet created successfully. The legacy wallet type is being deprecated and support for creating and opening legacy wallets will "
                             "be removed in the future."));
    }
    status = DatabaseStatus::SUCCESS;
    return wallet;
}

std::shared_ptr<CWallet> RestoreWallet(WalletContext& context, const fs::path& backup_file, const std::string& wallet_name, std::optional<bool> load_on_start,
                                       DatabaseStatus& status, bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    DatabaseOptions options;
    ReadDatabaseArgs(*context.args, options);
    options.must_exist = true;

    const fs::path wallet_path{fsbridge::AbsPathJoin(GetWalletDir(), fs::PathFromString(wallet_name))};
    const fs::path wallet_file{wallet_path / "wallet.dat"};
    // Every name this call makes, the folders above the wallet's too, goes again when the wallet
    // is not made; none that was there before.
    NewWalletNames new_names{"restore"};
    bool created_dir{false};
    std::shared_ptr<CWallet> wallet;
    // A path the system refuses (too long, not searchable, a read-only file system) is a refusal
    // of this restore, naming the wallet and the system's cause, not an unexpected exception.
    std::error_code ec;
    const auto refuse = [&](DatabaseStatus why, const std::string& what) {
        error = Untranslated(strprintf("Failed to restore wallet [%s]: %s: %s", wallet_name, what, SysErrorString(ec.value())));
        status = why;
        return nullptr;
    };

    try {
        const bool backup_exists{fs::exists(backup_file, ec)};
        if (ec) return refuse(DatabaseStatus::FAILED_BACKUP_FILE, strprintf("the backup file %s cannot be read", fs::PathToString(backup_file)));
        if (!backup_exists) {
            error = Untranslated("Backup file does not exist");
            status = DatabaseStatus::FAILED_BACKUP_FILE;
            return nullptr;
        }
        const std::string directory_text{strprintf("its directory %s cannot be made", fs::PathToString(wallet_path))};
        {
            std::lock_guard<Mutex> lock(g_wallet_names_mutex);
            if (const std::optional<bilingual_str> held{HeldByOtherMigration(wallet_path, wallet_name)}) {
                error = *held;
                status = DatabaseStatus::FAILED_CREATE;
                return nullptr;
            }
            const bool target_exists{fs::exists(wallet_path, ec)};
            if (ec) return refuse(DatabaseStatus::FAILED_CREATE, directory_text);
            if (!target_exists) new_names.NoteFolders(wallet_path);
            // False also for a directory made meanwhile by another process.
            // Its name synced into the wallets directory, as the copy's is into it below.
            created_dir = !target_exists && CreateDirectoriesDurably(wallet_path, ec);
            if (created_dir) new_names.NoteRestore(wallet_path);
        }
        if (ec) {
            // Made in part, or made but its name could not be synced: what was made goes again.
            new_names.Remove();
            return refuse(DatabaseStatus::FAILED_CREATE, directory_text);
        }
        const auto exists = [&] {
            error = DatabaseExistsError(wallet_path);
            status = DatabaseStatus::FAILED_EXISTS;
        };
        if (!created_dir) {
            // What a restore of this name cut short in its copy left goes now; the folder then
            // answers as an empty one does.
            RemoveCopyLeftovers(wallet_file);
            exists();
            return nullptr;
        }
        // Copied whole to a name of its own and on the disk before it takes the wallet's name,
        // only while no creation in this process makes names, and never over a file there: a
        // creation of this name that came first keeps its wallet, also one whose file is not
        // there yet. The wallet's files are this call's only once the copy has the name.
        const auto move_in = [&](const std::function<bool()>& move) {
            std::lock_guard<Mutex> lock(g_wallet_names_mutex);
            if (NewWalletNames::BeingCreated(wallet_path)) {
                errno = EEXIST;
                return false;
            }
            new_names.NoteFiles(wallet_path);
            if (move()) return true;
            const int err{errno};
            new_names.ForgetFiles();
            errno = err;
            return false;
        };
        std::string reason;
        if (!CopyFileSynced(backup_file, wallet_file, {.keep_existing = true, .around_move = move_in}, reason)) {
            if (errno == EEXIST) {
                exists();
            } else {
                error = Untranslated(strprintf("Failed to restore wallet [%s]: the backup file %s cannot be copied to %s: %s", wallet_name, fs::PathToString(backup_file),
                                               fs::PathToString(wallet_file), reason));
                status = DatabaseStatus::FAILED_CREATE;
            }
        } else {
            wallet = LoadWallet(context, wallet_name, load_on_start, options, status, error, warnings);
        }
    } catch (const std::exception& e) {
        assert(!wallet);
        if (!error.empty()) error += Untranslated("\n");
        error += Untranslated(strprintf("Unexpected exception: %s", e.what()));
    }

    if (!wallet && created_dir) new_names.Remove();
    return wallet;
}

bilingual_str MigrationHoldsName(const std::string& migrating_wallet, const std::string& name)
{
    return Untranslated(strprintf("Error: The migration of wallet \"%s\" is in progress and holds the name \"%s\". Try again once it has ended.", migrating_wallet, name));
}

MigrationNames::~MigrationNames()
{
    std::lock_guard<Mutex> lock(g_wallet_names_mutex);
    for (const fs::path& key : m_held) g_migration_names.erase(key);
}

util::Result<void> MigrationNames::Hold(const std::vector<std::string>& wallet_names, const std::vector<fs::path>& paths)
{
    // Each name with the text a refusal shows for it.
    std::vector<std::pair<fs::path, std::string>> held;
    for (const std::string& name : wallet_names) held.emplace_back(NameKey(WalletNamePath(name)), name);
    for (const fs::path& path : paths) held.emplace_back(NameKey(path), fs::PathToString(path));

    std::lock_guard<Mutex> lock(g_wallet_names_mutex);
    const auto busy = [&](const std::string& name, const char* what) {
        return util::Error{Untranslated(strprintf("Error: Wallet \"%s\" is being %s: the migration of wallet \"%s\" cannot take its name. Try again once that has ended.",
                                                  name, what, m_wallet_name))};
    };
    for (const auto& [key, shown] : held) {
        const auto other{g_migration_names.find(key)};
        if (other != g_migration_names.end() && std::find(m_held.begin(), m_held.end(), key) == m_held.end()) {
            return util::Error{MigrationHoldsName(other->second.wallet_name, shown)};
        }
        if (g_wallets_being_created.contains(key)) return busy(shown, "created");
        if (g_wallets_being_restored.contains(key)) return busy(shown, "restored");
    }
    {
        std::lock_guard<Mutex> loading_lock(g_wallets_loading_mutex);
        for (const std::string& name : wallet_names) {
            if (g_wallets_loading.contains(name)) return busy(name, "loaded");
        }
    }
    for (const auto& [key, shown] : held) {
        if (g_migration_names.emplace(key, MigrationHold{m_wallet_name, std::this_thread::get_id()}).second) m_held.push_back(key);
    }
    return {};
}

void MigrationNames::WhileNoNamesAreMade(const std::function<void()>& step)
{
    std::lock_guard<Mutex> lock(g_wallet_names_mutex);
    step();
}
} // namespace wallet

// The wallets of the node's start-up and shutdown.
namespace wallet {
namespace {
/** Where a listed name lives: verification and loading both tell duplicates by this. */
fs::path ListedWalletPath(const std::string& name)
{
    return fsbridge::AbsPathJoin(GetWalletDir(), fs::PathFromString(name));
}

DatabaseOptions StartupDatabaseOptions(const ArgsManager& args, bool verify)
{
    DatabaseOptions options;
    ReadDatabaseArgs(args, options);
    options.must_exist = true;
    options.verify_on_open = verify;
    return options;
}
} // namespace

bool VerifyWallets(WalletContext& context)
{
    interfaces::Chain& chain{*context.chain};
    assert(context.args);
    ArgsManager& args{*context.args};

    if (args.IsArgSet("-walletdir")) {
        const fs::path wallet_dir{args.GetPathArg("-walletdir")};
        std::error_code error;
        // canonical fails for a path that does not exist.
        const fs::path canonical_wallet_dir{fs::canonical(wallet_dir, error)};
        if (error || !fs::exists(canonical_wallet_dir)) {
            chain.initError(strprintf(TranslatedText("Specified -walletdir \"%s\" does not exist"), fs::PathToString(wallet_dir)));
            return false;
        } else if (!fs::is_directory(canonical_wallet_dir)) {
            // The kind too, so that a FIFO or a device is told from a plain file.
            const std::optional<std::string> kind{util::FolderRefusal(canonical_wallet_dir)};
            chain.initError(strprintf(TranslatedText("Specified -walletdir \"%s\" is not a directory"), fs::PathToString(wallet_dir)) +
                            Untranslated(kind ? " (" + *kind + ")" : std::string{}));
            return false;
        } else if (!wallet_dir.is_absolute()) {
            // The canonical form is always absolute: the given one is what is tested.
            chain.initError(strprintf(TranslatedText("Specified -walletdir \"%s\" is a relative path"), fs::PathToString(wallet_dir)));
            return false;
        }
        args.ForceSetArg("-walletdir", fs::PathToString(canonical_wallet_dir));
    }

    LogMessage(VLLog::Level::Info, "Using wallet directory %s\n", fs::PathToString(GetWalletDir()));
    RemoveDataFileCopyLeftovers(GetWalletDir());
    chain.initMessage(TranslatedText("Verifying wallet(s)…").translated);

    // Without a list the unnamed wallet is loaded when there is one; the settings file is not
    // rewritten, so the same probe runs at the next start.
    if (!args.IsArgSet("-wallet")) {
        DatabaseStatus status;
        bilingual_str error_string;
        if (MakeWalletDatabase("", StartupDatabaseOptions(args, /*verify=*/false), status, error_string)) {
            common::SettingsValue wallets{UniValue::VType::Array};
            wallets.push_back("");
            chain.overwriteRwSetting("wallet", wallets, /*write=*/false);
        }
    }

    std::set<fs::path> wallet_paths;
    for (const common::SettingsValue& wallet : chain.getSettingsList("wallet")) {
        if (!wallet.isStr()) {
            chain.initError(Untranslated(strprintf("Invalid -wallet setting: %s", wallet.write())));
            return false;
        }
        const std::string& wallet_file{wallet.get_str()};
        if (!wallet_paths.insert(ListedWalletPath(wallet_file)).second) {
            chain.initWarning(strprintf(TranslatedText("Ignoring duplicate -wallet %s."), wallet_file));
            continue;
        }

        std::vector<bilingual_str> recovered;
        const std::optional<fs::path> migration_backup{RecoverInterruptedMigration(wallet_file, recovered)};
        for (const bilingual_str& warning : recovered) chain.initWarning(warning);
        DatabaseStatus status;
        bilingual_str error_string;
        if (MakeWalletDatabase(wallet_file, StartupDatabaseOptions(args, /*verify=*/true), status, error_string)) continue;
        if (status == DatabaseStatus::FAILED_MISSING) {
            chain.initWarning(Untranslated(strprintf("Skipping -wallet path that doesn't exist. %s", error_string.original)));
        } else {
            chain.initError(migration_backup ? error_string + Untranslated(" ") + MigrationBackupNote(*migration_backup) : error_string);
            return false;
        }
    }
    return true;
}

bool LoadWallets(WalletContext& context)
{
    interfaces::Chain& chain{*context.chain};
    std::string wallet_file;
    try {
        // The same duplicates as verification: two names of one location would open its file
        // twice, and the second open fails on the first one's lock.
        std::set<fs::path> wallet_paths;
        for (const common::SettingsValue& wallet : chain.getSettingsList("wallet")) {
            const std::string& name{wallet.get_str()};
            if (!wallet_paths.insert(ListedWalletPath(name)).second) continue;

            const DatabaseOptions options{StartupDatabaseOptions(*context.args, /*verify=*/false)};
            DatabaseStatus status;
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            std::unique_ptr<WalletDatabase> database{MakeWalletDatabase(name, options, status, error)};
            if (!database && status == DatabaseStatus::FAILED_MISSING) continue;
            wallet_file = database ? database->Filename() : name;
            chain.initMessage(TranslatedText("Loading wallet…").translated);
            const std::shared_ptr<CWallet> pwallet{database ? CWallet::Create(context, name, std::move(database), options.creation_flags, error, warnings) : nullptr};
            if (!warnings.empty()) chain.initWarning(Join(warnings, Untranslated("\n"), [](const bilingual_str& w) { return w; }));
            if (!pwallet) {
                chain.initError(database ? NamingFile(wallet_file, error) : error);
                return false;
            }
            NotifyWalletLoaded(context, pwallet);
            AddWallet(context, pwallet);
        }
        return true;
    } catch (const std::runtime_error& e) {
        chain.initError(wallet_file.empty() ? Untranslated(e.what()) : LoadFailure(wallet_file, e));
        return false;
    }
}

void StartWallets(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& pwallet : GetWallets(context)) pwallet->postInitProcess();

    if (context.args->GetBoolArg("-flushwallet", true)) {
        context.scheduler->scheduleEvery([&context] { MaybeCompactWalletDB(context); }, std::chrono::milliseconds{500});
    }
    context.scheduler->scheduleEvery([&context] { MaybeResendWalletTxs(context); }, std::chrono::milliseconds{60'000});
    // A task of its own, not inside a chain event: that event's other listeners do not wait for the scan.
    context.scheduler->scheduleEvery([&context] { MaybeCatchUpWallets(context); }, std::chrono::milliseconds{500});
}

void FlushWallets(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& pwallet : GetWallets(context)) pwallet->Flush();
}

void StopWallets(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& pwallet : GetWallets(context)) {
        pwallet->Close();
        if (const auto warning{FlushFailureWarning(*pwallet)}) LogMessage(VLLog::Level::Error, "%s\n", warning->original);
    }
}

void UnloadWallets(WalletContext& context)
{
    std::vector<std::shared_ptr<CWallet>> wallets{GetWallets(context)};
    while (!wallets.empty()) {
        std::shared_ptr<CWallet> wallet{std::move(wallets.back())};
        wallets.pop_back();
        std::vector<bilingual_str> warnings;
        RemoveWallet(context, wallet, /*load_on_start=*/std::nullopt, warnings);
        WaitForDeleteWallet(std::move(wallet));
    }
}
} // namespace wallet
