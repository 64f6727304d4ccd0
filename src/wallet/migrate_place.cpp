// A migrated wallet put on disk in place of its legacy file, and what a load does with a
// migration that a crash or a kill cut short.
//
// The steps on disk, in order:
//  1. the driver writes the backup "<name>_<time>.legacy.bak" beside the legacy file;
//  2. the migrated wallet and its side wallets, converted in memory, are each written out whole
//     in one SQLite transaction (synced by SQLite's commit) under a temporary name:
//     "wallet.dat.migrating" beside the file they become, or, for a legacy wallet that is a
//     plain file in the wallets directory, "wallet.dat" in the directory "<name>.migrating";
//  3. the migrated file takes the legacy file's place: renamed over it, or, for a plain file,
//     the legacy file moved aside to "<name>.before-migration", the directory renamed to the
//     wallet's name and the aside file removed;
//  4. each side wallet's file is renamed to its "wallet.dat".
// Before step 3 the legacy file is in place and a load opens it as it was; a stale temporary
// file is replaced by the next migration. Step 3 is the one after which the migration counts as
// done.
//
// How a load tells the states apart (RecoverInterruptedMigration):
//  - finished: the wallet's data file is an SQLite wallet whose stored flags carry
//    WALLET_FLAG_DESCRIPTORS. Only a whole migrated file ever gets that name. What may be left
//    is done now: the aside file removed, a side wallet's written file renamed into place.
//  - legacy: the data file is a Berkeley DB file. Nothing to do.
//  - unfinished: the aside file with nothing at the wallet's name (a cut between the two renames
//    of step 3); or, beside a backup of this wallet's migration, a data file that is missing,
//    empty, or an SQLite file whose flags lack the descriptor flag (what the storage move of
//    earlier versions left when it was cut short). The legacy wallet comes back: the aside file,
//    else the newest backup; an unfinished file is kept as "<file>.unfinished-<time>".
//  - anything else (an SQLite file that cannot be opened or read, a file of another kind) is
//    left to the load's own error: it may be a damaged finished wallet, which no older backup
//    may replace.
#include <wallet/migrate.h>

#include <logging.h>
#include <util/fs_helpers.h>
#include <util/replace_file.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace wallet {
namespace {
const std::string STAGED_SUFFIX{".migrating"};
const std::string ASIDE_SUFFIX{".before-migration"};
const std::string BACKUP_SUFFIX{".legacy.bak"};
const char* const SIDE_SUFFIXES[]{"_watchonly", "_solvables"};

fs::path WithSuffix(const fs::path& p, const std::string& suffix) { return fs::PathFromString(fs::PathToString(p) + suffix); }

void RemoveDatabaseFiles(const fs::path& file)
{
    std::error_code ec;
    fs::remove(file, ec);
    fs::remove(WithSuffix(file, "-journal"), ec);
}

fs::file_type TypeOf(const fs::path& p)
{
    std::error_code ec;
    return fs::symlink_status(p, ec).type();
}

/** A legacy wallet named by its data file directly in the wallets directory. */
bool IsPlainFile(const fs::path& wallet_path) { return TypeOf(wallet_path) == fs::file_type::regular; }

/** A name that may be a plain file in the wallets directory (the path check allows no other). */
bool IsBareName(const std::string& name)
{
    const fs::path p{fs::PathFromString(name)};
    return !name.empty() && p.filename() == p;
}

/** Where a side wallet's file is written before it is renamed into place. */
fs::path SideStagedFile(const std::string& side_name)
{
    return WithSuffix(SQLiteDataFile(fsbridge::AbsPathJoin(GetWalletDir(), fs::PathFromString(side_name))), STAGED_SUFFIX);
}

/** A failed directory sync after a rename leaves the rename done, only not yet durable. */
void SyncDirectory(const fs::path& dir)
{
    if (!DirectoryCommit(dir)) LogMessage(VLLog::Level::Warning, "Unable to sync directory %s: %s\n", fs::PathToString(dir), std::strerror(errno));
}

void Report(const bilingual_str& text, std::vector<bilingual_str>& warnings)
{
    LogMessage(VLLog::Level::Warning, "%s\n", text.original);
    warnings.push_back(text);
}

/** One database written out under its temporary name, before it takes its own. */
struct StagedDatabase {
    WalletDatabase& db;
    fs::path file;
    fs::path staged;
    //! The directory that holds `staged` was made for it.
    bool made_dir{false};
};

/** Writes the database whole to its temporary file, in one transaction that SQLite syncs; a
 *  stale file of a cut-short migration there is replaced. */
bool WriteStaged(StagedDatabase& s, std::string& reason)
{
    RemoveDatabaseFiles(s.staged);
    std::error_code ec;
    s.made_dir = util::CreateDirectories(s.staged.parent_path(), ec);
    if (!s.db.Backup(fs::PathToString(s.staged), reason)) return false;
    // The new entry itself (and a new directory's) survives a power cut.
    if (DirectoryCommit(s.staged.parent_path()) && (!s.made_dir || DirectoryCommit(s.staged.parent_path().parent_path()))) return true;
    reason = strprintf("its directory could not be written to the disk (%s)", std::strerror(errno));
    return false;
}

void Unstage(const std::vector<StagedDatabase>& staged)
{
    std::error_code ec;
    for (const StagedDatabase& s : staged) {
        RemoveDatabaseFiles(s.staged);
        if (s.made_dir) fs::remove(s.staged.parent_path(), ec);
    }
}

/** The migrated file takes the legacy file's place; `placed` is set the moment it has. False
 *  with errno set, the legacy file where it was, when it could not. */
bool CommitMigratedFile(const fs::path& wallet_path, const StagedDatabase& s, bool& placed)
{
    if (!IsPlainFile(wallet_path)) {
        if (!RenameOver(s.staged, s.file)) return false;
        placed = true;
        SyncDirectory(s.file.parent_path());
        return true;
    }
    // The plain file becomes a directory of that name: two renames, with the legacy file aside
    // under a name the load recognises while there is nothing at the wallet's name.
    const fs::path aside{WithSuffix(wallet_path, ASIDE_SUFFIX)};
    if (TypeOf(aside) != fs::file_type::not_found) {
        errno = EEXIST;
        return false;
    }
    if (!RenameOver(wallet_path, aside)) return false;
    if (!RenameOver(s.staged.parent_path(), wallet_path)) {
        const int err{errno};
        if (!RenameOver(aside, wallet_path)) LogMessage(VLLog::Level::Error, "Unable to move %s back: %s\n", fs::PathToString(aside), std::strerror(errno));
        errno = err;
        return false;
    }
    placed = true;
    SyncDirectory(wallet_path.parent_path());
    std::error_code ec;
    fs::remove(aside, ec);
    return true;
}

enum class FileState { ABSENT, LEGACY, FINISHED, UNFINISHED, UNKNOWN };

/** What the wallet's data file is, by the rules at the top of this file. */
FileState StateOf(const fs::path& wallet_path, const fs::path& data_file)
{
    const fs::file_type type{TypeOf(data_file)};
    if (type == fs::file_type::not_found) return FileState::ABSENT;
    if (IsBDBFile(data_file)) return FileState::LEGACY;
    std::error_code ec;
    if (type == fs::file_type::regular && fs::file_size(data_file, ec) == 0 && !ec) return FileState::UNFINISHED;
    if (data_file != SQLiteDataFile(wallet_path) || !IsSQLiteFile(data_file)) return FileState::UNKNOWN;
    DatabaseOptions options;
    options.verify_on_open = false;
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<SQLiteDatabase> db{MakeSQLiteDatabase(wallet_path, options, status, error)};
    if (!db) return FileState::UNKNOWN;
    uint64_t flags{0};
    DatabaseRead read;
    {
        std::unique_ptr<DatabaseBatch> batch{db->MakeBatch()};
        read = batch->Read(DBKeys::FLAGS, flags);
    }
    if (read == DatabaseRead::ABSENT) return FileState::UNFINISHED;
    if (read != DatabaseRead::FOUND) return FileState::UNKNOWN;
    return (flags & WALLET_FLAG_DESCRIPTORS) ? FileState::FINISHED : FileState::UNFINISHED;
}

/** The newest Berkeley DB backup "<prefix><time>.legacy.bak" in the directories. */
std::optional<fs::path> NewestBackup(const std::string& name, const std::vector<fs::path>& dirs)
{
    const std::string prefix{MigrationBackupPrefix(name)};
    std::optional<std::pair<int64_t, fs::path>> newest;
    for (const fs::path& dir : dirs) {
        std::error_code ec;
        for (fs::directory_iterator it{dir, ec}, end; !ec && it != end; it.increment(ec)) {
            const std::string file{fs::PathToString(it->path().filename())};
            if (file.size() <= prefix.size() + BACKUP_SUFFIX.size() || !file.starts_with(prefix) || !file.ends_with(BACKUP_SUFFIX)) continue;
            const std::optional<int64_t> time{ToIntegral<int64_t>(file.substr(prefix.size(), file.size() - prefix.size() - BACKUP_SUFFIX.size()))};
            if (!time || (newest && newest->first >= *time) || !IsBDBFile(it->path())) continue;
            newest.emplace(*time, it->path());
        }
    }
    if (!newest) return std::nullopt;
    return newest->second;
}

/** Removes the temporary files a cut-short migration of the wallet wrote. */
void RemoveStagedFiles(const std::string& name, const fs::path& wallet_path)
{
    const fs::path staged_dir{WithSuffix(wallet_path, STAGED_SUFFIX)};
    RemoveDatabaseFiles(SQLiteDataFile(staged_dir));
    std::error_code ec;
    fs::remove(staged_dir, ec); // only when empty
    RemoveDatabaseFiles(WithSuffix(SQLiteDataFile(wallet_path), STAGED_SUFFIX));
    for (const char* suffix : SIDE_SUFFIXES) RemoveDatabaseFiles(SideStagedFile(name + suffix));
}

/** The plain legacy file was moved aside: back to its name when nothing took it, removed when
 *  the migrated wallet did. Whether the migration had finished. */
bool RecoverAside(const std::string& name, const fs::path& wallet_path, const fs::path& aside, std::vector<bilingual_str>& warnings)
{
    std::error_code ec;
    if (TypeOf(wallet_path) == fs::file_type::directory && StateOf(wallet_path, SQLiteDataFile(wallet_path)) == FileState::FINISHED) {
        fs::remove(aside, ec);
        return true;
    }
    if (TypeOf(wallet_path) != fs::file_type::not_found) {
        LogMessage(VLLog::Level::Warning, "Wallet \"%s\": %s is left as it is, since %s is not a finished migrated wallet\n", name, fs::PathToString(aside), fs::PathToString(wallet_path));
        return false;
    }
    if (!RenameOver(aside, wallet_path)) {
        LogMessage(VLLog::Level::Error, "Wallet \"%s\": unable to move %s back: %s\n", name, fs::PathToString(aside), std::strerror(errno));
        return false;
    }
    SyncDirectory(wallet_path.parent_path());
    RemoveStagedFiles(name, wallet_path);
    Report(strprintf(TranslatedText("The migration of wallet \"%s\" did not finish. The legacy wallet is back in place as it was before the migration."), name), warnings);
    return false;
}

/** Puts the backup at the data file's name, keeping what is there under another name. */
void RestoreFromBackup(const std::string& name, const fs::path& wallet_path, const fs::path& data_file, const fs::path& backup, std::vector<bilingual_str>& warnings)
{
    const fs::path kept{WithSuffix(data_file, strprintf(".unfinished-%d", GetTime()))};
    const bool keep{TypeOf(data_file) != fs::file_type::not_found};
    if (keep && (TypeOf(kept) != fs::file_type::not_found || !RenameOver(data_file, kept))) {
        LogMessage(VLLog::Level::Error, "Wallet \"%s\": unable to move the unfinished %s aside\n", name, fs::PathToString(data_file));
        return;
    }
    // A journal belongs to its file: left here it would be played into the restored one.
    const fs::path journal{WithSuffix(data_file, "-journal")};
    if (TypeOf(journal) != fs::file_type::not_found && !RenameOver(journal, WithSuffix(kept, "-journal"))) {
        LogMessage(VLLog::Level::Error, "Wallet \"%s\": unable to move %s aside\n", name, fs::PathToString(journal));
        if (keep && !RenameOver(kept, data_file)) LogMessage(VLLog::Level::Error, "Wallet \"%s\": %s stays as %s\n", name, fs::PathToString(data_file), fs::PathToString(kept));
        return;
    }
    const auto [read, bytes] = ReadBinaryFile(backup);
    const auto failed{read ? util::ReplaceFile(data_file, WithSuffix(data_file, ".restoring"), MakeByteSpan(bytes))
                           : std::optional<util::ReplaceError>{util::ReplaceError{util::ReplaceStep::Open, 0, "unable to read " + fs::PathToString(backup)}}};
    if (failed) {
        LogMessage(VLLog::Level::Error, "Wallet \"%s\": unable to restore the legacy wallet from %s: %s\n", name, fs::PathToString(backup), failed->message);
        return;
    }
    RemoveStagedFiles(name, wallet_path);
    bilingual_str text{strprintf(TranslatedText("The migration of wallet \"%s\" did not finish. The legacy wallet was restored from its backup %s."), name, fs::PathToString(backup))};
    if (keep) text += Untranslated(" ") + strprintf(TranslatedText("What the migration had written is kept as %s."), fs::PathToString(kept));
    Report(text, warnings);
}

/** A finished migration whose side wallets were written but not yet renamed into place. */
void CompleteSideWallets(const std::string& name, std::vector<bilingual_str>& warnings)
{
    for (const char* suffix : SIDE_SUFFIXES) {
        const std::string side{name + suffix};
        const fs::path staged{SideStagedFile(side)};
        const fs::path file{SQLiteDataFile(staged.parent_path())};
        if (TypeOf(staged) != fs::file_type::regular || TypeOf(WithSuffix(staged, "-journal")) != fs::file_type::not_found ||
            TypeOf(file) != fs::file_type::not_found) {
            continue;
        }
        if (!RenameOver(staged, file)) {
            LogMessage(VLLog::Level::Error, "Wallet \"%s\": unable to move %s into place: %s\n", side, fs::PathToString(staged), std::strerror(errno));
            continue;
        }
        SyncDirectory(file.parent_path());
        Report(strprintf(TranslatedText("The migration of wallet \"%s\" had finished but for its wallet \"%s\", which is now in place too."), name, side), warnings);
    }
}
} // namespace

std::string MigrationBackupPrefix(const std::string& wallet_name)
{
    // A name with directories in it keeps only its last part: the file lies next to the wallet.
    return (wallet_name.empty() ? std::string{"default_wallet"} : fs::PathToString(fs::PathFromString(wallet_name).filename())) + "_";
}

std::unique_ptr<WalletDatabase> MakeMigrationDatabase(const fs::path& wallet_path, bilingual_str& error)
{
    const fs::path file{SQLiteDataFile(wallet_path)};
    try {
        return std::make_unique<SQLiteDatabase>(file.parent_path(), file, DatabaseOptions{}, /*in_memory=*/true);
    } catch (const std::runtime_error& e) {
        error = Untranslated(e.what());
        return nullptr;
    }
}

bool PlaceMigratedWallets(CWallet& wallet, MigrationResult& res, WalletContext& context, bool& placed, bilingual_str& error)
{
    placed = false;
    const fs::path file{fs::PathFromString(wallet.GetDatabase().Filename())};
    const fs::path wallet_path{file.parent_path()};
    std::vector<StagedDatabase> staged;
    staged.push_back({wallet.GetDatabase(), file,
                      IsPlainFile(wallet_path) ? SQLiteDataFile(WithSuffix(wallet_path, STAGED_SUFFIX)) : WithSuffix(file, STAGED_SUFFIX)});
    const std::pair<const char*, const std::shared_ptr<CWallet>*> sides[]{{SIDE_SUFFIXES[0], &res.watchonly_wallet}, {SIDE_SUFFIXES[1], &res.solvables_wallet}};
    for (const auto& [suffix, side] : sides) {
        if (*side) {
            const fs::path side_file{fs::PathFromString((*side)->GetDatabase().Filename())};
            staged.push_back({(*side)->GetDatabase(), side_file, WithSuffix(side_file, STAGED_SUFFIX)});
        } else {
            // A stale one of an earlier attempt must not be taken for this migration's.
            RemoveDatabaseFiles(SideStagedFile(wallet.GetName() + suffix));
        }
    }

    for (StagedDatabase& s : staged) {
        if (std::string reason; !WriteStaged(s, reason)) {
            Unstage(staged);
            error = strprintf(TranslatedText("Error: Unable to write the migrated wallet file %s"), fs::PathToString(s.staged));
            error += Untranslated(strprintf(": %s", reason.empty() ? "the copy was refused" : reason));
            return false;
        }
    }
    if (!CommitMigratedFile(wallet_path, staged.front(), placed)) {
        error = strprintf(TranslatedText("Error: Unable to move the migrated wallet file %s into place: %s"), fs::PathToString(file), std::strerror(errno));
        Unstage(staged);
        return false;
    }
    for (size_t i = 1; i < staged.size(); ++i) {
        const StagedDatabase& s{staged[i]};
        // Never over a file that took the name meanwhile: that is another wallet's.
        const int err{util::RenameNoReplace(s.staged, s.file) ? 0 : errno};
        if (err != 0) {
            error = strprintf(TranslatedText("Error: Unable to move the migrated wallet file %s into place: %s"), fs::PathToString(s.file), std::strerror(err));
            Unstage(staged);
            return false;
        }
        SyncDirectory(s.file.parent_path());
    }
    // The side wallets join the start-up list only now that they exist; a failed settings write
    // only costs their automatic load.
    std::vector<bilingual_str> warnings;
    for (const std::shared_ptr<CWallet>& side : {res.watchonly_wallet, res.solvables_wallet}) {
        if (side && context.chain) UpdateLoadOnStartupSetting(*context.chain, side->GetName(), true, warnings);
    }
    return true;
}

std::optional<fs::path> RecoverInterruptedMigration(const std::string& name, std::vector<bilingual_str>& warnings)
{
    const util::Result<fs::path> resolved{ResolveWalletPath(name)};
    if (!resolved) return std::nullopt;
    const fs::path& wallet_path{*resolved};
    const fs::path aside{WithSuffix(wallet_path, ASIDE_SUFFIX)};
    if (IsBareName(name) && TypeOf(aside) == fs::file_type::regular) {
        if (!RecoverAside(name, wallet_path, aside, warnings)) return std::nullopt;
    } else {
        if (TypeOf(wallet_path) == fs::file_type::not_found) return std::nullopt;
        const fs::path data_file{BDBDataFile(wallet_path)};
        // The backup lies beside the legacy file: in the wallet's directory, or, for a file that
        // was plain (and an earlier version left a directory in its place), the wallets directory.
        std::vector<fs::path> dirs{data_file.parent_path()};
        if (IsBareName(name) && data_file != wallet_path) dirs.push_back(wallet_path.parent_path());
        const std::optional<fs::path> backup{NewestBackup(name, dirs)};
        if (!backup) return std::nullopt;
        const FileState state{StateOf(wallet_path, data_file)};
        if (state == FileState::ABSENT || state == FileState::UNFINISHED) {
            RestoreFromBackup(name, wallet_path, data_file, *backup, warnings);
            return std::nullopt;
        }
        if (state == FileState::UNKNOWN) return backup;
        if (state != FileState::FINISHED) return std::nullopt;
    }
    CompleteSideWallets(name, warnings);
    return std::nullopt;
}

bilingual_str MigrationBackupNote(const fs::path& backup)
{
    return strprintf(TranslatedText("The wallet can be restored from the backup its migration made, %s."), fs::PathToString(backup));
}
} // namespace wallet
