#include <wallet/db.h>

#include <chainparams.h>
#include <common/args.h>
#include <logging.h>
#include <random.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/file_kind.h>
#include <util/fs_helpers.h>
#include <util/replace_file.h>
#include <util/syserror.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/bdb.h>
#include <wallet/bdb_ro.h>
#include <wallet/sqlite.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <array>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wallet {

bool operator<(BytePrefix a, Span<const std::byte> b)
{
    const auto cut = b.first(std::min(a.prefix.size(), b.size()));
    return std::lexicographical_compare(a.prefix.begin(), a.prefix.end(), cut.begin(), cut.end());
}

bool operator<(Span<const std::byte> a, BytePrefix b)
{
    const auto cut = a.first(std::min(a.size(), b.prefix.size()));
    return std::lexicographical_compare(cut.begin(), cut.end(), b.prefix.begin(), b.prefix.end());
}

std::vector<std::pair<fs::path, std::string>> ListDatabases(const fs::path& wallet_dir)
{
    std::vector<std::pair<fs::path, std::string>> paths;
    std::error_code ec;

    const fs::recursive_directory_iterator end;
    for (auto it = fs::recursive_directory_iterator(wallet_dir, ec); it != end; it.increment(ec)) {
        if (ec) {
            std::error_code dir_ec;
            if (fs::is_directory(it->path(), dir_ec)) {
                it.disable_recursion_pending();
                LogMessage(VLLog::Level::Info, "%s: %s %s -- skipping.\n", __func__, ec.message(), fs::PathToString(it->path()));
            } else {
                LogMessage(VLLog::Level::Info, "%s: %s %s\n", __func__, ec.message(), fs::PathToString(it->path()));
            }
            continue;
        }

        try {
            const fs::path path{it->path().lexically_relative(wallet_dir)};

            if (it->status().type() == fs::file_type::directory) {
                if (IsBDBFile(BDBDataFile(it->path()))) {
                    paths.emplace_back(path, "bdb");
                } else if (IsSQLiteFile(SQLiteDataFile(it->path()))) {
                    paths.emplace_back(path, "sqlite");
                }
            } else if (it.depth() == 0 && it->symlink_status().type() == fs::file_type::regular && it->path().extension() != ".bak" &&
                       it->path() != LoadCopyPath(it->path().parent_path() / it->path().stem())) {
                if (it->path().filename() == "wallet.dat") {
                    // The wallet with the empty name keeps its data file directly in the wallets directory.
                    if (IsBDBFile(it->path())) {
                        paths.emplace_back(fs::path(), "bdb");
                    } else if (IsSQLiteFile(it->path())) {
                        paths.emplace_back(fs::path(), "sqlite");
                    }
                } else if (IsBDBFile(it->path())) {
                    paths.emplace_back(path, "bdb");
                }
            }
        } catch (const std::exception& e) {
            LogMessage(VLLog::Level::Error, "%s: Error scanning %s: %s\n", __func__, fs::PathToString(it->path()), e.what());
            it.disable_recursion_pending();
        }
    }

    return paths;
}

namespace {
/** Where a write to path lands: symbolic links followed, a dangling one too. */
fs::path FollowLinks(fs::path path)
{
    std::error_code ec;
    for (int hops = 0; hops < 40 && fs::is_symlink(path, ec); ++hops) {
        const fs::path link{fs::read_symlink(path, ec)};
        if (ec) break;
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    return path;
}

/** Writes all of data to fd; false with errno set. */
bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n{util::WriteFd(fd, data, size)};
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int CreateCopyFile(const fs::path& path, unsigned int mode, bool exact_mode, std::string& reason)
{
    int fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exact_mode ? mode_t{S_IRUSR | S_IWUSR} : mode_t(mode & 0777))};
    if (fd >= 0 && exact_mode && ::fchmod(fd, mode & 07777) != 0) {
        const int err{errno};
        ::close(fd);
        errno = err;
        fd = -1;
    }
    if (fd < 0) {
        const int err{errno};
        reason = strprintf("unable to create the file: %s", SysErrorString(err));
        errno = err;
    }
    return fd;
}

namespace {
/** Copies the source file's bytes into the new file dest. The copy is made with the source's
 *  permission bits (under the umask), or with exact_mode owner-only until it has the source's
 *  whole mode. The library's copy reports a full disk as an input/output error: this one gives
 *  the system's cause, also left in errno on failure. */
bool CopyFileBytes(const fs::path& source, const fs::path& dest, bool exact_mode, std::string& reason)
{
    int err{0};
    // A regular file only, opened without waiting on a FIFO; copied up to its size when opened,
    // so that a file growing meanwhile cannot fill the disk.
    const util::FileToRead source_file{util::FileToRead::Open(source)};
    const int in{source_file.Fd()};
    struct stat st {};
    if (!source_file.IsOpen() || ::fstat(in, &st) != 0) {
        err = source_file.IsOpen() ? errno : source_file.WrongKind() ? EINVAL : source_file.Error();
        reason = source_file.WrongKind() ? source_file.Refusal() : strprintf("unable to read %s: %s", fs::PathToString(source), SysErrorString(err));
        errno = err;
        return false;
    }
    const int out{CreateCopyFile(dest, st.st_mode, exact_mode, reason)};
    if (out < 0) return false;
    std::vector<char> buffer(1 << 16);
    for (uint64_t left{source_file.Size()}; left > 0;) {
        const ssize_t n{::read(in, buffer.data(), static_cast<size_t>(std::min<uint64_t>(buffer.size(), left)))};
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            reason = strprintf("unable to read %s: %s", fs::PathToString(source), SysErrorString(err));
            break;
        }
        if (!WriteAll(out, buffer.data(), static_cast<size_t>(n))) {
            err = errno;
            reason = SysErrorString(err);
            break;
        }
        left -= static_cast<uint64_t>(n);
    }
    if (::close(out) != 0 && !err) {
        err = errno;
        reason = SysErrorString(err);
    }
    errno = err;
    return !err;
}

/** The temporary copies this process is writing: a copy removes the leftovers of earlier ones
 *  beside its destination, never one of these. */
Mutex g_temporaries_mutex;
std::set<fs::path> g_temporaries GUARDED_BY(g_temporaries_mutex);

/** Whether name is a temporary copy's for target_name, "<target_name>.<16 hex digits>.tmp" as
 *  WriteSynced names it, or SQLite's journal of one ("-journal" added). */
bool IsTemporaryName(std::string_view name, std::string_view target_name)
{
    if (!name.starts_with(target_name) || !name.substr(target_name.size()).starts_with('.')) return false;
    name.remove_prefix(target_name.size() + 1);
    if (name.size() < 16 || !std::all_of(name.begin(), name.begin() + 16, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return false;
    }
    name.remove_prefix(16);
    return name == ".tmp" || name == ".tmp-journal";
}

/** Removes what copies to target that were cut short (a kill, a crash) left beside it: their
 *  files hold a whole wallet, keys included, and nothing else would ever remove them. */
void RemoveLeftoverTemporaries(const fs::path& dir, const fs::path& target) EXCLUSIVE_LOCKS_REQUIRED(g_temporaries_mutex)
{
    const std::string target_name{fs::PathToString(target.filename())};
    std::error_code ec;
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it{dir, ec}, end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!IsTemporaryName(fs::PathToString(it->path().filename()), target_name) || it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
        std::string copy{fs::PathToString(it->path())};
        if (copy.ends_with("-journal")) copy.resize(copy.size() - std::string_view{"-journal"}.size());
        if (!g_temporaries.contains(fs::PathFromString(copy))) leftovers.push_back(it->path());
    }
    for (const fs::path& leftover : leftovers) {
        if (fs::remove(leftover, ec)) LogMessage(VLLog::Level::Info, "Removed %s, left by an interrupted copy to %s\n", fs::PathToString(leftover), fs::PathToString(target));
    }
}

/** A temporary copy's name beside target, in use while this lives; taking it first removes the
 *  leftovers of earlier copies to target, so that at most one cut-short copy lives beside it. */
class TemporaryCopyName
{
public:
    TemporaryCopyName(const fs::path& dir, const fs::path& target, const fs::path& path) : m_path{path}
    {
        std::lock_guard<Mutex> lock(g_temporaries_mutex);
        RemoveLeftoverTemporaries(dir, target);
        g_temporaries.insert(m_path);
    }
    ~TemporaryCopyName()
    {
        std::lock_guard<Mutex> lock(g_temporaries_mutex);
        g_temporaries.erase(m_path);
    }
    TemporaryCopyName(const TemporaryCopyName&) = delete;
    TemporaryCopyName& operator=(const TemporaryCopyName&) = delete;

private:
    const fs::path m_path;
};

/** Makes a file at dest with `write` and puts it on the disk, data and then directory entry.
 *  Through a temporary name (see WriteBackupFile) or, without one, at dest itself: a file of
 *  that name is removed first, and the new one again on failure. With no_replace the temporary's
 *  move fails (EEXIST) where a file took dest meanwhile; around_move, when set, runs that move.
 *  A failure of the steps here leaves the system's cause in errno. */
bool WriteSynced(const fs::path& dest, bool through_temporary, const std::function<bool(const fs::path& path, std::string& reason)>& write, std::string& reason,
                 bool no_replace = false, const std::function<bool(const std::function<bool()>& move)>& around_move = {})
{
    std::error_code ec;
    const fs::path target{through_temporary ? FollowLinks(dest) : dest};
    // Only a regular file is ever replaced: never a device, a FIFO or a folder (a name left to
    // whatever else a user keeps there), nor, at dest itself, a link.
    if (const auto refusal{util::DestinationRefusal(target, /*follow_links=*/through_temporary)}) {
        // A folder keeps the system's own text, which the callers' messages already show.
        reason = errno == EISDIR ? SysErrorString(EISDIR) : *refusal;
        return false;
    }
    // Beside the destination, so that the rename stays within its file system; always with a
    // directory part, so that SQLite never reads the name as a URI.
    const fs::path dir{target.has_parent_path() ? target.parent_path() : fs::path{"."}};
    fs::path path{target};
    std::optional<TemporaryCopyName> in_use;
    if (through_temporary) {
        FastRandomContext rng;
        path = dir / fs::PathFromString(strprintf("%s.%016x.tmp", fs::PathToString(target.filename()), rng.Random64()));
        in_use.emplace(dir, target, path);
    } else {
        // The copy is made new, with the mode its writer gives it.
        util::RemoveFile(target, ec);
    }
    const auto fail = [&](int err, bool remove) {
        if (remove) {
            util::RemoveFile(path, ec);
            if (through_temporary) util::RemoveFile(fs::PathFromString(fs::PathToString(path) + "-journal"), ec);
        }
        errno = err;
        return false;
    };
    if (!write(path, reason)) return fail(errno, /*remove=*/true);
    // Only a whole copy on the disk takes the destination's name: a user or an interrupted
    // migration falls back on it.
    const int fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    const bool synced{fd >= 0 && util::SyncFd(fd) == 0};
    const int err{synced ? 0 : errno};
    if (fd >= 0) ::close(fd);
    if (!synced) {
        reason = strprintf("the copy could not be written to the disk (%s)", SysErrorString(err));
        return fail(err, /*remove=*/true);
    }
    // Looked at again: something of another kind may have taken the name while the copy was made.
    if (const auto refusal{util::DestinationRefusal(target, /*follow_links=*/through_temporary)}) {
        reason = *refusal;
        return fail(errno, /*remove=*/true);
    }
    const auto move = [&] { return no_replace ? util::RenameNoReplace(path, target) : RenameOver(path, target); };
    if (through_temporary && !(around_move ? around_move(move) : move())) {
        const int rename_err{errno};
        reason = strprintf("the copy could not take the name %s (%s)", fs::PathToString(target), SysErrorString(rename_err));
        return fail(rename_err, /*remove=*/true);
    }
    if (!DirectoryCommit(dir)) {
        const int commit_err{errno};
        reason = strprintf("the copy could not be written to the disk (%s)", SysErrorString(commit_err));
        // A backup renamed over an earlier one is kept: that one is gone already.
        return fail(commit_err, /*remove=*/!through_temporary);
    }
    return true;
}
} // namespace

bool WriteBackupFile(const fs::path& dest, const std::function<bool(const fs::path& temp, std::string& reason)>& write, std::string& reason)
{
    return WriteSynced(dest, /*through_temporary=*/true, write, reason);
}

bool CopyFileSynced(const fs::path& source, const fs::path& dest, const FileCopyOptions& options, std::string& reason)
{
    std::error_code ec;
    // A path that cannot be looked at is left to the copy, which then fails with its own cause.
    if (options.keep_existing && fs::symlink_status(dest, ec).type() != fs::file_type::not_found && !ec) {
        reason = strprintf("%s exists already (%s)", fs::PathToString(dest), SysErrorString(EEXIST));
        errno = EEXIST;
        return false;
    }
    return WriteSynced(
        dest, options.through_temporary, [&](const fs::path& path, std::string& why) { return CopyFileBytes(source, path, options.exact_mode, why); }, reason,
        options.keep_existing, options.around_move);
}

void RemoveCopyLeftovers(const fs::path& target)
{
    std::lock_guard<Mutex> lock(g_temporaries_mutex);
    RemoveLeftoverTemporaries(target.has_parent_path() ? target.parent_path() : fs::path{"."}, target);
}

void RemoveDataFileCopyLeftovers(const fs::path& wallet_dir)
{
    std::error_code ec;
    std::vector<fs::path> folders{wallet_dir};
    for (fs::recursive_directory_iterator it{wallet_dir, fs::directory_options::skip_permission_denied, ec}, end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == fs::file_type::directory) folders.push_back(it->path());
    }
    // An unreadable folder is passed over: what was listed is cleaned.
    for (const fs::path& folder : folders) RemoveCopyLeftovers(folder / "wallet.dat");
}

bool CopyDatabaseFile(const fs::path& source, const std::string& source_text, const fs::path& dest, std::string& reason)
{
    std::error_code ec;
    if (fs::exists(dest, ec) && fs::equivalent(source, dest, ec)) {
        LogMessage(VLLog::Level::Error, "cannot backup to wallet source file %s\n", fs::PathToString(dest));
        reason = "the destination is the wallet's own file";
        return false;
    }
    if (!CopyFileSynced(source, dest, {}, reason)) {
        LogMessage(VLLog::Level::Error, "error copying %s to %s - %s\n", source_text, fs::PathToString(dest), reason);
        return false;
    }
    LogMessage(VLLog::Level::Info, "copied %s to %s\n", source_text, fs::PathToString(dest));
    return true;
}

fs::path BDBDataFile(const fs::path& wallet_path)
{
    if (fs::is_regular_file(wallet_path)) {
        // A legacy wallet named by its data file.
        return wallet_path;
    }
    return wallet_path / "wallet.dat";
}

fs::path SQLiteDataFile(const fs::path& path)
{
    return path / "wallet.dat";
}

namespace {
/** The first bytes of a regular file at path, all of want or nothing: a FIFO, a device or a
 *  folder named like a data file is never opened to wait or read without end. */
bool ReadFileStart(const fs::path& path, uint64_t min_size, Span<std::byte> want)
{
    const util::FileToRead file{util::FileToRead::Open(path)};
    if (!file.IsOpen() || file.Size() < min_size) return false;
    return ::pread(file.Fd(), want.data(), want.size(), 0) == static_cast<ssize_t>(want.size());
}
} // namespace

bool IsBDBFile(const fs::path& path)
{
    // A Berkeley DB btree file is at least one 4096-byte page; smaller files (lock files) are not.
    std::array<std::byte, 16> start;
    if (!ReadFileStart(path, 4096, start)) return false;
    // The magic bytes of the metadata page, in either byte order.
    const uint32_t data{uint32_t(start[12]) | uint32_t(start[13]) << 8 | uint32_t(start[14]) << 16 | uint32_t(start[15]) << 24};
    return data == 0x00053162 || data == 0x62310500;
}

bool IsSQLiteFile(const fs::path& path)
{
    // The header alone is 100 bytes and the first page at least 512.
    std::array<std::byte, 72> start;
    if (!ReadFileStart(path, 512, start)) return false;

    static constexpr char MAGIC[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
    if (std::memcmp(start.data(), MAGIC, sizeof(MAGIC)) != 0) return false;

    // A file of another chain is not a wallet of this one.
    const auto& message_start = Params().MessageStart();
    return std::memcmp(start.data() + 68, message_start.data(), message_start.size()) == 0;
}

void ReadDatabaseArgs(const ArgsManager& args, DatabaseOptions& options)
{
    options.unsafe_sync = args.GetBoolArg("-unsafesqlitesync", options.unsafe_sync);
    options.shared_memory = !args.GetBoolArg("-privdb", !options.shared_memory);
    options.max_log_size_mb = args.GetIntArg("-dblogsize", options.max_log_size_mb);
}

bilingual_str DatabaseExistsError(const fs::path& path)
{
    return UntranslatedText(strprintf("Failed to create database path '%s'. Database already exists.", fs::PathToString(path)));
}

std::unique_ptr<WalletDatabase> MakeDatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error)
{
    // A kill while a refused load put its file back may have left only the copy.
    RecoverLoadCopy(path);
    bool exists;
    try {
        exists = fs::symlink_status(path).type() != fs::file_type::not_found;
    } catch (const fs::filesystem_error& e) {
        error = UntranslatedText(strprintf("Failed to access database path '%s': %s", fs::PathToString(path), fsbridge::get_filesystem_error_message(e)));
        status = DatabaseStatus::FAILED_PATH;
        return nullptr;
    }

    // A data file of another kind (a FIFO, a device, a folder) is no wallet's: never opened, to
    // wait on or to be written into.
    std::error_code ec;
    if (exists && fs::is_directory(path, ec)) {
        if (const auto refusal{util::DestinationRefusal(SQLiteDataFile(path))}) {
            error = UntranslatedText(strprintf("Failed to %s database path '%s'. %s", options.must_create ? "create" : "load", fs::PathToString(path), *refusal));
            status = options.must_create ? DatabaseStatus::FAILED_CREATE : DatabaseStatus::FAILED_FORMAT;
            return nullptr;
        }
    }

    // A cut may leave a journal beside an SQLite file, whose bytes mean nothing until SQLite has
    // played it back.
    if (exists && fs::is_directory(path, ec)) SQLiteDatabase::PlayBackJournal(SQLiteDataFile(path));

    std::optional<DatabaseFormat> format;
    if (exists) {
        const bool bdb = IsBDBFile(BDBDataFile(path));
        const bool sqlite = IsSQLiteFile(SQLiteDataFile(path));
        if (bdb && sqlite) {
            error = UntranslatedText(strprintf("Failed to load database path '%s'. Data is in ambiguous format.", fs::PathToString(path)));
            status = DatabaseStatus::FAILED_FORMAT;
            return nullptr;
        }
        if (bdb) format = DatabaseFormat::BERKELEY;
        if (sqlite) format = DatabaseFormat::SQLITE;
    } else if (options.must_exist) {
        error = UntranslatedText(strprintf("Failed to load database path '%s'. Path does not exist.", fs::PathToString(path)));
        status = DatabaseStatus::FAILED_MISSING;
        return nullptr;
    }

    if (!format && exists) {
        // The wallet's data file is there in no format of a wallet: one with bytes in it is
        // another program's and never written; an empty one holds nothing, as a creation cut
        // before its first write leaves it, and a creation makes the wallet in it.
        const fs::path data_file{BDBDataFile(path)};
        std::error_code size_ec;
        const bool regular{fs::symlink_status(data_file, size_ec).type() == fs::file_type::regular};
        const uintmax_t size{regular ? fs::file_size(data_file, size_ec) : 0};
        if (regular && !size_ec && size == 0 && options.must_exist) {
            const bool folder{fs::is_directory(path, size_ec)};
            error = UntranslatedText(strprintf("Failed to load database path '%s'. Its data file %s is empty: a creation cut short before its first write "
                                               "leaves it so, and it holds nothing. %s",
                                               fs::PathToString(path), fs::PathToString(data_file),
                                               folder ? "Create the wallet again under this name, which makes it in that file, or remove the file." : "Remove the file."));
            status = DatabaseStatus::FAILED_FORMAT;
            return nullptr;
        }
        if (regular && !size_ec && size > 0 && !options.must_exist) {
            error = UntranslatedText(strprintf("Failed to create database path '%s'. Its data file %s is not a wallet file (another program's, or not whole) "
                                               "and is left as it is: create the wallet under another name, or move that file away first.",
                                               fs::PathToString(path), fs::PathToString(data_file)));
            status = DatabaseStatus::FAILED_FORMAT;
            return nullptr;
        }
    }

    if (!format && options.must_exist) {
        error = UntranslatedText(strprintf("Failed to load database path '%s'. Data is not in recognized format.", fs::PathToString(path)));
        status = DatabaseStatus::FAILED_FORMAT;
        return nullptr;
    }

    if (format && options.must_create) {
        error = DatabaseExistsError(path);
        status = DatabaseStatus::FAILED_EXISTS;
        return nullptr;
    }

    // A legacy file is opened read-only when the caller asks for the reader.
    if (format == DatabaseFormat::BERKELEY && options.required_format == DatabaseFormat::BERKELEY_RO) {
        format = DatabaseFormat::BERKELEY_RO;
    }

    if (format && options.required_format && format != options.required_format) {
        error = UntranslatedText(strprintf("Failed to load database path '%s'. Data is not in required format.", fs::PathToString(path)));
        status = DatabaseStatus::FAILED_FORMAT;
        return nullptr;
    }

    // Nothing there yet: a new database.
    if (!format) format = options.required_format.value_or(DatabaseFormat::BERKELEY);

    std::unique_ptr<WalletDatabase> database;
    switch (*format) {
    case DatabaseFormat::SQLITE:
        database = MakeSQLiteDatabase(path, options, status, error);
        break;
    case DatabaseFormat::BERKELEY_RO:
        database = MakeBerkeleyRODatabase(path, options, status, error);
        break;
    case DatabaseFormat::BERKELEY:
    case DatabaseFormat::BERKELEY_SWAP:
        database = MakeBerkeleyDatabase(path, options, status, error);
        break;
    }
    // A back-end says what failed, not which wallet: a refusal that does not name the path yet
    // gets it in front.
    const std::string path_text{fs::PathToString(path)};
    if (!database && error.original.find(path_text) == std::string::npos) {
        error = UntranslatedText(strprintf("Failed to %s database path '%s'. ", options.must_create ? "create" : "load", path_text)) + error;
    }
    return database;
}

void WalletDatabase::FlushIfQuiet()
{
    const unsigned int counter = m_update_counter;

    if (m_last_seen != counter) {
        m_last_seen = counter;
        m_last_wallet_update = GetTime();
    }

    // Quiet for 2 seconds, and changed since the last flush.
    if (m_last_flushed != counter && GetTime() - m_last_wallet_update >= 2) {
        if (PeriodicFlush()) {
            m_last_flushed = counter;
        }
    }
}
} // namespace wallet
