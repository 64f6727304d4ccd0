#include <wallet/bdb.h>

#include <clientversion.h>
#include <logging.h>
#include <support/cleanse.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/syserror.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <cassert>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wallet {
RecursiveMutex g_bdb_mutex;

bilingual_str BerkeleyEnvironmentError(const std::string& directory, int ret)
{
    bilingual_str err = strprintf(TranslatedText("Error initializing wallet database environment %s!"), fs::quoted(fs::PathFromString(directory)));
    if (ret == DB_RUNRECOVERY) {
        err += UntranslatedText(" ");
        err += TranslatedText("This error could occur if this wallet was not shutdown cleanly and was last loaded using a build with a newer version of Berkeley DB. If so, please use the software that last loaded this wallet");
    }
    return err;
}

namespace {
//! Directory text → the live environment of that directory.
struct RegistryEntry {
    std::weak_ptr<BerkeleyEnvironment> env;
    //! Compared only, never followed: tells a dying environment whether the entry is still its own.
    const BerkeleyEnvironment* owner{nullptr};
};
std::map<std::string, RegistryEntry> g_bdb_environments GUARDED_BY(g_bdb_mutex);

const fs::path LOCK_FILE_NAME{".walletlock"};


int64_t ElapsedMs(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

bool HasPrefix(const void* data, size_t size, Span<const std::byte> prefix)
{
    return size >= prefix.size() && (prefix.empty() || std::memcmp(data, prefix.data(), prefix.size()) == 0);
}

/** Checkpoints and then resets the file's log sequence numbers, so that it needs no log file; 0
 *  or the code of the call that failed. A reset after a failed checkpoint would mark pages that
 *  never reached the file as needing no log: the file could then not be recovered. */
int CheckpointAndReset(BerkeleyEnvironment& env, const std::string& file_name)
{
    if (const int ret{env.Checkpoint(0, 0, 0)}; ret != 0) return ret;
    const int ret{env.m_dbenv->lsn_reset(file_name.c_str(), 0)};
    // A file not made yet (no batch has used it) has nothing that needs the log.
    return ret == ENOENT ? 0 : ret;
}


const std::string LOAD_COPY_SUFFIX{".before-load"};

//! The library's messages while this thread opens an environment.
thread_local std::string* g_open_messages{nullptr};

void KeepMessage(const DbEnv* dbenv, const char*, const char* message)
{
    if (!message) return;
    if (g_open_messages) *g_open_messages += std::string{message} + "\n";
    if (auto* env{dbenv ? static_cast<BerkeleyEnvironment*>(dbenv->get_app_private()) : nullptr}) env->NoteMessage(message);
}

using Lsn = std::pair<uint32_t, uint32_t>;

/** How the file's pages stand to this environment's log. */
struct PageLsns {
    //! A page carries a log sequence number of this log: the file needs the log.
    bool needs_log{false};
    //! The first page whose log sequence number lies past the log's end, and that number.
    std::optional<std::pair<uint32_t, Lsn>> past_end;
    Lsn end;
};

PageLsns ReadPageLsns(const fs::path& file, DbEnv& env)
{
    PageLsns out;
    DB_LOG_STAT* stat{nullptr};
    if (env.log_stat(&stat, 0) != 0 || !stat) return out;
    out.end = {stat->st_cur_file, stat->st_cur_offset};
    std::free(stat);
    std::ifstream in{file, std::ios::binary};
    std::array<unsigned char, 24> meta{};
    if (!in.read(reinterpret_cast<char*>(meta.data()), meta.size())) return out;
    const auto little = [](const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; };
    // The meta page's magic (at 12, btree or hash) says the file's byte order; its page size is at 20.
    const bool swapped{little(meta.data() + 12) != 0x00053162 && little(meta.data() + 12) != 0x00061561};
    const auto word = [&](const unsigned char* p) {
        const uint32_t v{little(p)};
        return swapped ? (v >> 24 | (v >> 8 & 0xff00) | (v << 8 & 0xff0000) | v << 24) : v;
    };
    const uint32_t page_size{word(meta.data() + 20)};
    if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1))) return out;
    std::array<unsigned char, 8> header{};
    uint32_t page{0};
    for (std::streamoff at = 0; in.seekg(at) && in.read(reinterpret_cast<char*>(header.data()), header.size()); at += page_size, ++page) {
        const Lsn lsn{word(header.data()), word(header.data() + 4)};
        // A reset page has log file 0.
        if (lsn.first == 0) continue;
        if (lsn <= out.end) {
            out.needs_log = true;
        } else if (!out.past_end) {
            out.past_end = {page, lsn};
        }
    }
    return out;
}

/** Renames the copy over the file and syncs the directory; the copy stays on failure. */
bool PutBack(const fs::path& copy, const fs::path& file)
{
    if (RenameOver(copy, file) && DirectoryCommit(file.parent_path())) return true;
    LogMessage(VLLog::Level::Error, "Cannot put back %s from its copy %s taken before the refused load: %s\n", fs::PathToString(file),
               fs::PathToString(copy), SysErrorString(errno));
    return false;
}

void RecoverLoadCopyAt(const fs::path& wallet_path)
{
    std::error_code ec;
    const bool is_dir{fs::is_directory(wallet_path, ec)};
    const fs::path data_file{is_dir ? wallet_path / "wallet.dat" : wallet_path};
    const fs::path copy{LoadCopyPath(data_file)};
    if (!fs::exists(copy, ec)) return;
    std::lock_guard<RecursiveMutex> lock(g_bdb_mutex);
    const auto env{GetBerkeleyEnv(data_file.parent_path(), /*use_shared_memory=*/false)};
    if (fs::exists(data_file, ec)) {
        // A load of the file in progress owns the copy; any other was cut short before a
        // refusal, and the file with its log is current.
        if (!env->m_databases.count(data_file.filename())) util::RemoveFile(copy, ec);
        return;
    }
    // The log may still hold the refused load's writes: the opening's recovery passes over the
    // missing file, and a checkpoint keeps any later recovery from replaying them onto the copy.
    bilingual_str error;
    if (!env->Open(error)) return;
    env->Checkpoint(0, 0, DB_FORCE);
    if (PutBack(copy, data_file)) LogMessage(VLLog::Level::Warning, "Put back %s from the copy taken before a load that was cut short\n", fs::PathToString(data_file));
}
} // namespace

namespace {
//! A log file's name: "log." and ten digits, in a folder "database".
bool IsLogFile(const fs::path& path)
{
    const std::string name{fs::PathToString(path.filename())};
    if (name.size() != 14 || name.compare(0, 4, "log.") != 0 || fs::PathToString(path.parent_path().filename()) != "database") return false;
    return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}
} // namespace

int BerkeleyOpen(const char* path, int flags, mode_t mode)
{
    const fs::path file{fs::PathFromString(path)};
    struct stat st;
    const bool new_log{(flags & O_CREAT) && IsLogFile(file) && ::lstat(path, &st) != 0 && errno == ENOENT};
    const int fd{::open(path, flags, mode)};
    if (fd < 0 || !new_log) return fd;
    if (DirectoryCommit(file.parent_path())) return fd;
    const int err{errno ? errno : EIO};
    ::close(fd);
    ::unlink(path);
    errno = err;
    return -1;
}

namespace {
/** The library writes a new page whole, its unused part as the cache buffer had it: memory that
 *  may have held other pages, keys from before an encryption among them. Zeroed allocations give
 *  a fresh environment (a rewrite's or a backup's copy, an environment reopened after a rewrite)
 *  pages that hold their own records alone. Freed with free, as the library's default. */
void* ZeroedAllocation(size_t size) { return std::calloc(1, size == 0 ? 1 : size); }
} // namespace

void InstallBerkeleyOpen()
{
    static std::once_flag once;
    std::call_once(once, [] {
        db_env_set_func_open(BerkeleyOpenCall<BerkeleyOpen>);
        db_env_set_func_malloc(ZeroedAllocation);
    });
}

fs::path LoadCopyPath(const fs::path& data_file)
{
    return fs::PathFromString(fs::PathToString(data_file) + LOAD_COPY_SUFFIX);
}

void RecoverLoadCopy(const fs::path& wallet_path)
{
    try {
        RecoverLoadCopyAt(wallet_path);
    } catch (const fs::filesystem_error& e) {
        LogMessage(VLLog::Level::Error, "Cannot look for the copy of %s taken before a load: %s\n", fs::PathToString(wallet_path), fsbridge::get_filesystem_error_message(e));
    }
}

std::shared_ptr<BerkeleyEnvironment> GetBerkeleyEnv(const fs::path& env_directory, bool use_shared_memory)
{
    std::lock_guard<RecursiveMutex> lock(g_bdb_mutex);
    auto& entry = g_bdb_environments[fs::PathToString(env_directory)];
    // An entry whose environment is dying (its destructor waits for the lock) is taken over:
    // that destructor only removes the entry while it still refers to itself.
    if (auto env = entry.env.lock()) return env;
    auto env = std::make_shared<BerkeleyEnvironment>(env_directory, use_shared_memory);
    entry.env = env;
    entry.owner = env.get();
    return env;
}

BerkeleyEnvironment::BerkeleyEnvironment(const fs::path& dir_path, bool use_shared_memory)
    : m_shared_memory{use_shared_memory}, m_directory{fs::PathToString(dir_path)}
{
    InstallBerkeleyOpen();
    Reset();
}

BerkeleyEnvironment::~BerkeleyEnvironment()
{
    std::lock_guard<RecursiveMutex> lock(g_bdb_mutex);
    auto it = g_bdb_environments.find(m_directory);
    if (it != g_bdb_environments.end() && it->second.owner == this) g_bdb_environments.erase(it);
    Close();
}

void BerkeleyEnvironment::Reset()
{
    m_dbenv = std::make_unique<DbEnv>(DB_CXX_NO_EXCEPTIONS);
    m_dbenv->set_app_private(this);
    m_dbenv->set_errcall(KeepMessage);
    m_env_open = false;
    WriteSucceeded();
}

std::string BerkeleyEnvironment::Cause(int ret) const
{
    std::string text{DbEnv::strerror(ret)};
    std::lock_guard<Mutex> lock{m_cause_mutex};
    // A system error's text is the system's own already, unless another (an invalid argument
    // after a log that could not be made) follows the write that failed.
    if (!m_last_system_cause.empty() && (ret < 0 || m_last_system_cause != text)) text += ", after a write failed: " + m_last_system_cause;
    return text;
}

void BerkeleyEnvironment::NoteMessage(const char* message)
{
    // The library reports a failed system call with the system's text; its own codes do not carry it.
    for (const int err : {ENOSPC, EDQUOT, EIO, EROFS}) {
        const char* cause{std::strerror(err)};
        if (std::strstr(message, cause)) {
            std::lock_guard<Mutex> lock{m_cause_mutex};
            m_last_system_cause = cause;
            return;
        }
    }
}

void BerkeleyEnvironment::WriteSucceeded()
{
    std::lock_guard<Mutex> lock{m_cause_mutex};
    m_last_system_cause.clear();
}

namespace {
//! The number of the oldest log file in the folder; 0 with none.
uint32_t OldestLogFile(const fs::path& log_dir)
{
    uint32_t oldest{0};
    std::error_code ec;
    for (fs::directory_iterator it{log_dir, ec}, end; !ec && it != end; it.increment(ec)) {
        const std::string name{fs::PathToString(it->path().filename())};
        unsigned number{0};
        char rest{0};
        if (name.size() == 14 && std::sscanf(name.c_str(), "log.%10u%c", &number, &rest) == 1 && (oldest == 0 || number < oldest)) oldest = number;
    }
    return oldest;
}
} // namespace

int BerkeleyEnvironment::Checkpoint(uint32_t kbyte, uint32_t min, uint32_t flags)
{
    const fs::path log_dir{Directory() / "database"};
    const uint32_t oldest{m_env_open ? OldestLogFile(log_dir) : 0};
    if (const int ret{m_dbenv->txn_checkpoint(kbyte, min, flags)}; ret != 0) return ret;
    WriteSucceeded();
    // The checkpoint removes the log files it no longer needs: their removal is synced too.
    if (oldest != 0 && OldestLogFile(log_dir) != oldest && !DirectoryCommit(log_dir)) return errno ? errno : EIO;
    return 0;
}

bool BerkeleyEnvironment::Open(bilingual_str& err)
{
    if (m_env_open) return true;

    const fs::path dir = Directory();
    // Each directory made with its name synced: the wallet's files and its log live in them.
    const auto make_dir = [&](const fs::path& path) {
        std::error_code ec;
        CreateDirectoriesDurably(path, ec);
        if (!ec) return true;
        const std::string reason{strprintf("the directory %s cannot be made (%s)", fs::PathToString(path), SysErrorString(ec.value()))};
        LogMessage(VLLog::Level::Error, "BerkeleyEnvironment::Open: %s\n", reason);
        err = BerkeleyEnvironmentError(m_directory, 0) + UntranslatedText(" ") + UntranslatedText(reason);
        return false;
    };
    if (!make_dir(dir)) return false;
    if (util::LockDirectory(dir, LOCK_FILE_NAME) != util::LockResult::Success) {
        LogMessage(VLLog::Level::Error, "Cannot obtain a lock on wallet directory %s. Another instance may be using it.\n", m_directory);
        err = BerkeleyEnvironmentError(m_directory, 0);
        return false;
    }

    const fs::path log_dir = dir / "database";
    if (!make_dir(log_dir)) {
        UnlockDirectory(dir, LOCK_FILE_NAME);
        return false;
    }
    const fs::path error_file = dir / "db.log";
    LogMessage(VLLog::Level::Info, "BerkeleyEnvironment::Open: LogDir=%s ErrorFile=%s\n", fs::PathToString(log_dir), fs::PathToString(error_file));

    m_dbenv->set_lg_dir(fs::PathToString(log_dir).c_str());
    m_dbenv->set_cachesize(0, 0x100000, 1);
    m_dbenv->set_lg_bsize(0x10000);
    m_dbenv->set_lg_max(1048576);
    m_dbenv->set_lk_max_locks(40000);
    m_dbenv->set_lk_max_objects(40000);
    m_errfile = fsbridge::fopen(error_file, "a");
    m_dbenv->set_errfile(m_errfile);
    m_dbenv->set_flags(DB_AUTO_COMMIT, 1);
    m_dbenv->set_flags(DB_TXN_WRITE_NOSYNC, 1);
    m_dbenv->log_set_config(DB_LOG_AUTO_REMOVE, 1);

    const uint32_t flags = DB_CREATE | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN | DB_THREAD | DB_RECOVER |
                           (m_shared_memory ? 0 : DB_PRIVATE);
    // A recovery that cannot write reads as any failed recovery: its messages tell a full volume or a failing device.
    std::string messages;
    g_open_messages = &messages;
    int ret = m_dbenv->open(m_directory.c_str(), flags, S_IRUSR | S_IWUSR);
    // The recovery's records written out make the first log file now (its name synced as the
    // library makes it): a volume that cannot take it refuses the open, where a first write
    // after it would leave the library unusable until a reopen.
    if (ret == 0) ret = m_dbenv->log_flush(nullptr);
    g_open_messages = nullptr;
    if (ret != 0) {
        LogMessage(VLLog::Level::Error, "BerkeleyEnvironment::Open: Error %d opening database environment: %s\n", ret, DbEnv::strerror(ret));
        const int close_ret = m_dbenv->close(0);
        if (close_ret != 0) {
            LogMessage(VLLog::Level::Error, "BerkeleyEnvironment::Open: Error %d closing failed database environment: %s\n", close_ret, DbEnv::strerror(close_ret));
        }
        Reset();
        if (m_errfile) {
            std::fclose(m_errfile);
            m_errfile = nullptr;
        }
        if (messages.find(std::strerror(ENOSPC)) != std::string::npos) {
            err = strprintf(TranslatedText("Error initializing wallet database environment %s!"), fs::quoted(fs::PathFromString(m_directory)));
            err += UntranslatedText(" ");
            err += strprintf(TranslatedText("Its volume is full (%s): the wallet's file and its log are kept as they are, and it loads once there is room again."),
                             std::strerror(ENOSPC));
        } else if (messages.find(std::strerror(EIO)) != std::string::npos) {
            err = strprintf(TranslatedText("Error initializing wallet database environment %s!"), fs::quoted(fs::PathFromString(m_directory)));
            err += UntranslatedText(" ");
            err += strprintf(TranslatedText("Its device failed a write (%s): the wallet's file and its log are kept as they are, and it loads once the device writes again."),
                             std::strerror(EIO));
        } else {
            err = BerkeleyEnvironmentError(m_directory, ret);
        }
        return false;
    }

    m_env_open = true;
    return true;
}

bool BerkeleyEnvironment::Close()
{
    if (!m_env_open) return true;
    m_env_open = false;

    for (auto& [name, db] : m_databases) {
        if (db->m_db) CloseHandle(db->m_db);
    }

    const int ret = m_dbenv->close(0);
    if (ret != 0) {
        LogMessage(VLLog::Level::Error, "BerkeleyEnvironment::Close: Error %d closing database environment: %s\n", ret, DbEnv::strerror(ret));
    }
    // The region files: a closed handle cannot be used again, so a fresh one removes them.
    DbEnv(DB_CXX_NO_EXCEPTIONS).remove(m_directory.c_str(), 0);
    Reset();
    if (m_errfile) {
        std::fclose(m_errfile);
        m_errfile = nullptr;
    }
    UnlockDirectory(Directory(), LOCK_FILE_NAME);
    return ret == 0;
}

int BerkeleyEnvironment::CloseDb(const fs::path& file_name)
{
    std::lock_guard<RecursiveMutex> lock(g_bdb_mutex);
    auto it = m_databases.find(file_name);
    assert(it != m_databases.end());
    BerkeleyDatabase& database = *it->second;
    return database.m_db ? CloseHandle(database.m_db) : 0;
}

int BerkeleyEnvironment::WriteAndCloseDb(const fs::path& file_name)
{
    std::lock_guard<RecursiveMutex> lock(g_bdb_mutex);
    auto it = m_databases.find(file_name);
    assert(it != m_databases.end());
    BerkeleyDatabase& database = *it->second;
    // The unwritten pages stay in the cache, and the log keeps them for a recovery.
    if (database.m_db && m_env_open && !Panicked()) {
        if (const int ret{database.m_db->sync(0)}; ret != 0) return ret;
    }
    return CloseDb(file_name);
}

bool BerkeleyEnvironment::Panicked() const
{
    if (!m_env_open) return false;
    uint32_t flags{0};
    return m_dbenv->get_flags(&flags) == DB_RUNRECOVERY || (flags & DB_PANIC_ENVIRONMENT);
}

void BerkeleyEnvironment::ClearPanic()
{
    if (Panicked()) m_dbenv->set_flags(DB_PANIC_ENVIRONMENT, 0);
}

int BerkeleyEnvironment::CloseHandle(std::unique_ptr<Db>& db)
{
    // A panicked library refuses the close and keeps the handle for good: its file could then
    // never be removed. Lifted for the close, the panic stops any write of the suspect pages.
    int ret{DB_RUNRECOVERY};
    if (Panicked()) {
        m_dbenv->set_flags(DB_PANIC_ENVIRONMENT, 0);
        db->close(DB_NOSYNC);
        m_dbenv->set_flags(DB_PANIC_ENVIRONMENT, 1);
    } else {
        ret = db->close(0);
    }
    db.reset();
    return ret;
}

bool BerkeleyEnvironment::Flush(bool shutdown)
{
    const auto start = std::chrono::steady_clock::now();
    // A batch's first use opens the environment from another thread: read its state under the lock.
    std::lock_guard<RecursiveMutex> lock(g_bdb_mutex);
    const char* shutdown_text = shutdown ? "true" : "false";
    const char* state_text = m_env_open ? "" : " database not started";
    LogCategoryMessage(VLLog::WALLETDB, VLLog::Level::Debug, "BerkeleyEnvironment::Flush: [%s] Flush(%s)%s\n", m_directory, shutdown_text, state_text);
    if (!m_env_open) {
        // Closed already: a log left for a recovery is still in its folder.
        std::error_code ec;
        return !fs::exists(Directory() / "database", ec) && !ec;
    }

    bool all_idle = true;
    // Whether every file now stands alone; otherwise the log must stay for the next open's recovery.
    bool all_reset = true;
    for (auto& [name, db] : m_databases) {
        const int refcount = db->RefCount();
        if (refcount < 0) continue;
        const std::string file = fs::PathToString(name);
        LogCategoryMessage(VLLog::WALLETDB, VLLog::Level::Debug, "BerkeleyEnvironment::Flush: Flushing %s (refcount = %d)...\n", file, refcount);
        if (refcount == 0) {
            int ret{WriteAndCloseDb(name)};
            LogCategoryMessage(VLLog::WALLETDB, VLLog::Level::Debug, "BerkeleyEnvironment::Flush: %s checkpoint\n", file);
            if (ret == 0) ret = Checkpoint(0, 0, 0);
            LogCategoryMessage(VLLog::WALLETDB, VLLog::Level::Debug, "BerkeleyEnvironment::Flush: %s detach\n", file);
            if (ret == 0) ret = m_dbenv->lsn_reset(file.c_str(), 0);
            if (ret == ENOENT) ret = 0;
            LogCategoryMessage(VLLog::WALLETDB, VLLog::Level::Debug, "BerkeleyEnvironment::Flush: %s closed\n", file);
            db->FlushDone(ret);
            if (ret != 0) all_reset = false;
        } else {
            all_idle = false;
        }
    }
    // Files that left while still needing the log: standing alone once a checkpoint succeeds.
    for (auto it = m_unflushed_files.begin(); it != m_unflushed_files.end();) {
        if (m_databases.count(*it)) {
            ++it;
        } else if (CheckpointAndReset(*this, fs::PathToString(*it)) == 0) {
            it = m_unflushed_files.erase(it);
        } else {
            all_reset = false;
            ++it;
        }
    }
    LogCategoryMessage(VLLog::WALLETDB, VLLog::Level::Debug, "BerkeleyEnvironment::Flush: Flush(%s)%s took %15dms\n", shutdown_text, state_text, ElapsedMs(start));
    if (shutdown && all_idle) {
        if (!all_reset) {
            // As a crash leaves it: the log replays every committed write at the next open.
            Close();
            return false;
        }
        char** list = nullptr;
        m_dbenv->log_archive(&list, DB_ARCH_REMOVE);
        std::free(list);
        if (Close()) {
            std::error_code ec;
            RemoveAllDurably(Directory() / "database", ec);
            return !ec;
        }
    }
    return false;
}

bool BerkeleyEnvironment::ReopenIfPanicked()
{
    std::lock_guard<RecursiveMutex> lock(g_bdb_mutex);
    if (!Panicked()) return true;
    for (const auto& [name, db] : m_databases) {
        if (db->RefCount() > 0) return false;
    }
    LogMessage(VLLog::Level::Warning, "BerkeleyEnvironment: %s is unusable after a failed write; reopening it, which keeps every committed write\n", m_directory);
    // Each handle closed without writing, and the environment as a crash leaves it: the pages
    // in the cache may hold the unfinished transaction, whose log records may be missing.
    for (auto& [name, db] : m_databases) {
        if (db->m_db) CloseHandle(db->m_db);
    }
    Close();
    bilingual_str err;
    if (Open(err)) return true;
    LogMessage(VLLog::Level::Error, "BerkeleyEnvironment: %s cannot be reopened after a failed write: %s\n", m_directory, err.original);
    return false;
}

bool BerkeleyEnvironment::ReloadDbEnv()
{
    std::unique_lock<RecursiveMutex> lock(g_bdb_mutex);
    std::unique_lock<std::recursive_mutex>& base = lock;
    m_release_signal.wait(base, [this] {
        for (const auto& [name, db] : m_databases) {
            if (db->RefCount() > 0) return false;
        }
        return true;
    });
    std::vector<fs::path> names;
    for (const auto& [name, db] : m_databases) names.push_back(name);
    for (const auto& name : names) CloseDb(name);
    const bool log_removed{Flush(true)};
    Reset();
    bilingual_str unused;
    Open(unused);
    return log_removed;
}

BerkeleyDatabase::BerkeleyDatabase(std::shared_ptr<BerkeleyEnvironment> env, fs::path file_name, const DatabaseOptions& options)
    : m_env{std::move(env)},
      m_swap_byte_order{options.required_format == DatabaseFormat::BERKELEY_SWAP},
      m_file_name{std::move(file_name)},
      m_must_exist{options.must_exist},
      m_log_limit_mb{options.max_log_size_mb}
{
    std::lock_guard<RecursiveMutex> lock(g_bdb_mutex);
    const bool inserted = m_env->m_databases.emplace(m_file_name, this).second;
    assert(inserted);
}

BerkeleyDatabase::~BerkeleyDatabase()
{
    if (!m_env) return;
    {
        std::unique_lock<RecursiveMutex> lock(g_bdb_mutex);
        if (m_load_copy) {
            PutBackLoadCopy(lock);
        } else {
            m_env->CloseDb(m_file_name);
            assert(!m_db);
            if (!m_flush_failure.empty()) m_env->m_unflushed_files.insert(m_file_name);
            const size_t erased = m_env->m_databases.erase(m_file_name);
            assert(erased == 1);
            m_env->m_file_ids.erase(fs::PathToString(m_file_name));
        }
    }
    // The last reference closes the environment (under the lock) and leaves the registry.
    m_env.reset();
}

void BerkeleyDatabase::GuardLoad()
{
    std::lock_guard<RecursiveMutex> lock(g_bdb_mutex);
    const fs::path file{m_env->Directory() / m_file_name};
    if (m_load_copy || !fs::exists(file)) return;
    bilingual_str open_err;
    if (!m_env->Open(open_err)) throw std::runtime_error("BerkeleyDatabase: Failed to open database environment.");
    const PageLsns lsns{ReadPageLsns(file, *m_env->m_dbenv)};
    // The library refuses to write such a page once it must, and gives up on the environment.
    if (lsns.past_end) {
        const auto& [page, lsn] = *lsns.past_end;
        throw std::runtime_error(strprintf("BerkeleyDatabase: Can't load %s: page %u has log sequence number %u/%u, past the end of the log at %u/%u",
                                           fs::PathToString(m_file_name), page, lsn.first, lsn.second, lsns.end.first, lsns.end.second));
    }
    // The recovery of an opening after a kill may have written the file from a log that the
    // clean close of a refusal removes: the copy must not need it.
    if (lsns.needs_log) {
        if (const int ret{FlushFile()}; ret != 0) {
            throw std::runtime_error(strprintf("BerkeleyDatabase: Cannot write %s before loading it: %s", fs::PathToString(m_file_name), m_env->Cause(ret)));
        }
    }
    const fs::path copy{LoadCopyPath(file)};
    // At its own name, a stale one replaced; with the file's own mode, as it holds the same secrets.
    std::string reason;
    if (!CopyFileSynced(file, copy, {.through_temporary = false, .exact_mode = true}, reason)) {
        throw std::runtime_error(strprintf("BerkeleyDatabase: Cannot copy %s before loading it: %s", fs::PathToString(m_file_name), SysErrorString(errno)));
    }
    m_load_copy = copy;
}

void BerkeleyDatabase::KeepWrites()
{
    std::lock_guard<RecursiveMutex> lock(g_bdb_mutex);
    if (!m_load_copy) return;
    std::error_code ec;
    util::RemoveFile(*m_load_copy, ec);
    // Its removal is made durable as every other name change in the wallet's folder.
    if (!ec && !DirectoryCommit(m_load_copy->parent_path())) ec.assign(errno ? errno : EIO, std::generic_category());
    if (ec) LogMessage(VLLog::Level::Warning, "Cannot remove %s, the copy taken before the load: %s\n", fs::PathToString(*m_load_copy), ec.message());
    m_load_copy.reset();
}

void BerkeleyDatabase::PutBackLoadCopy(std::unique_lock<RecursiveMutex>& lock)
{
    // With no batch of the directory in use there is no transaction either, so the forced
    // checkpoint below is where any later recovery starts.
    std::unique_lock<std::recursive_mutex>& base = lock;
    m_env->m_release_signal.wait(base, [this] {
        for (const auto& [name, db] : m_env->m_databases) {
            if (db->RefCount() > 0) return false;
        }
        return true;
    });
    const std::string name{fs::PathToString(m_file_name)};
    if (m_env->IsInitialized()) {
        // A page the load could not write panicked the library; its pages are dropped below.
        m_env->ClearPanic();
        if (m_db) {
            m_db->close(DB_NOSYNC);
            m_db.reset();
        }
        // The library forgets the file's cached pages unwritten as it removes the file.
        const int ret{Db(m_env->m_dbenv.get(), 0).remove(name.c_str(), nullptr, 0)};
        if (ret != 0) LogMessage(VLLog::Level::Error, "BerkeleyDatabase: Error %d removing the refused %s: %s\n", ret, name, DbEnv::strerror(ret));
        m_env->Checkpoint(0, 0, DB_FORCE);
    }
    m_env->m_databases.erase(m_file_name);
    m_env->m_file_ids.erase(name);
    // The clean close: the other files stand alone, the log goes and the memory is freed.
    if (m_env->IsInitialized()) m_env->Flush(/*shutdown=*/true);
    PutBack(*m_load_copy, m_env->Directory() / m_file_name);
    m_load_copy.reset();
}

std::unique_ptr<Db> BerkeleyDatabase::NewHandle() const
{
    auto db = std::make_unique<Db>(m_env->m_dbenv.get(), 0);
    if (m_swap_byte_order) db->set_lorder(4321);
    return db;
}

void BerkeleyDatabase::Open()
{
    std::lock_guard<RecursiveMutex> lock(g_bdb_mutex);
    bilingual_str open_err;
    if (!m_env->Open(open_err)) {
        throw std::runtime_error("BerkeleyDatabase: Failed to open database environment.");
    }
    if (m_db) return;

    const std::string name = fs::PathToString(m_file_name);
    std::error_code ec;
    const fs::path file{m_env->Directory() / m_file_name};
    const bool existed{fs::exists(file, ec)};
    // The library sets up an empty file as a new one; in a file with something in it the
    // database is only opened, never made: one without it is another program's file.
    const bool holds_bytes{existed && !(fs::is_regular_file(file, ec) && fs::file_size(file, ec) == 0)};
    // The library makes only a file of its own: a creation's empty one (holding nothing) goes
    // first, and the creation makes the wallet in its place.
    if (existed && !holds_bytes && !m_must_exist) {
        util::RemoveFile(file, ec);
        if (ec) throw std::runtime_error(strprintf("BerkeleyDatabase: Can't replace the empty file %s: %s", fs::PathToString(file), ec.message()));
    }
    auto db = NewHandle();
    const int ret = db->open(nullptr, name.c_str(), "main", DB_BTREE, DB_THREAD | (holds_bytes ? 0 : DB_CREATE), 0);
    if (ret != 0) {
        db->close(0);
        if (holds_bytes && (ret == ENOENT || ret == EINVAL)) {
            throw std::runtime_error(strprintf("BerkeleyDatabase: %s is not a wallet file: it holds no database \"main\" (%s). It is left as it is.",
                                               fs::PathToString(file), DbEnv::strerror(ret)));
        }
        throw std::runtime_error(strprintf("BerkeleyDatabase: Error %d, can't open database %s (%s)", ret, name, m_env->Cause(ret)));
    }
    // The library makes a new file under a temporary name and renames it: the name is synced.
    if (!holds_bytes && !DirectoryCommit(m_env->Directory())) {
        const int sync_err{errno};
        db->close(0);
        throw std::runtime_error(strprintf("BerkeleyDatabase: Can't make the name of the new database %s durable (%s)", name, SysErrorString(sync_err)));
    }

    // A load's file is never a new one: an empty one made here is refused as unfinished. A
    // creation over an empty file, what a cut before its first write leaves, makes the wallet.
    if (!holds_bytes && !m_must_exist) m_made_file = true;

    // Two names for one file (a copy keeps the id) would corrupt it through the shared cache.
    BerkeleyFileId& id = m_env->m_file_ids[name];
    const int id_ret = db->get_mpf()->get_fileid(id.value.data());
    if (id_ret != 0) {
        db->close(0);
        m_env->m_file_ids.erase(name);
        throw std::runtime_error(strprintf("BerkeleyDatabase: Can't open database %s (get_fileid failed with %d)", name, id_ret));
    }
    for (const auto& [other_name, other_id] : m_env->m_file_ids) {
        if (other_name != name && other_id == id) {
            const std::string other = other_name;
            const std::string other_hex = HexStr(other_id.value);
            db->close(0);
            m_env->m_file_ids.erase(name);
            throw std::runtime_error(strprintf("BerkeleyDatabase: Can't open database %s (duplicates fileid %s from %s)", name, other_hex, other));
        }
    }
    m_db = std::move(db);
}

void BerkeleyDatabase::AddRef()
{
    std::lock_guard<RecursiveMutex> lock(g_bdb_mutex);
    if (m_refcount < 0) {
        m_refcount = 1;
    } else {
        ++m_refcount;
    }
}

void BerkeleyDatabase::RemoveRef()
{
    std::lock_guard<RecursiveMutex> lock(g_bdb_mutex);
    --m_refcount;
    // The refused write's batch is done: the next one finds the environment usable.
    if (m_refcount == 0) m_env->ReopenIfPanicked();
    m_env->m_release_signal.notify_all();
}

int BerkeleyDatabase::FlushFile() const
{
    const int ret{m_env->WriteAndCloseDb(m_file_name)};
    // A closed environment has already left the file standing alone, and its handle refuses calls.
    if (!m_env->IsInitialized()) return 0;
    return ret != 0 ? ret : CheckpointAndReset(*m_env, fs::PathToString(m_file_name));
}

void BerkeleyDatabase::FlushDone(int ret)
{
    if (ret == 0) {
        m_flush_failure.clear();
        m_flush_reported = false;
        m_checkpoint_failure_logged = false;
        m_env->m_unflushed_files.erase(m_file_name);
    } else {
        m_flush_failure = m_env->Cause(ret);
        m_flush_reported = false;
    }
}

std::string BerkeleyDatabase::TakeFlushFailure()
{
    std::lock_guard<RecursiveMutex> lock(g_bdb_mutex);
    if (m_flush_reported) return {};
    m_flush_reported = true;
    return m_flush_failure;
}

bool BerkeleyDatabase::Verify(bilingual_str& err)
{
    const fs::path file_path = m_env->Directory() / m_file_name;
    LogMessage(VLLog::Level::Info, "Using BerkeleyDB version %s\n", DbEnv::version(nullptr, nullptr, nullptr));
    LogMessage(VLLog::Level::Info, "Using wallet %s\n", fs::PathToString(file_path));

    if (!m_env->Open(err)) return false;

    // An empty file is what the library sets up as a new one: nothing in it to verify.
    std::error_code ec;
    if (fs::exists(file_path) && !(fs::is_regular_file(file_path, ec) && fs::file_size(file_path, ec) == 0)) {
        assert(m_refcount == 0);
        Db db(m_env->m_dbenv.get(), 0);
        const int ret = db.verify(fs::PathToString(m_file_name).c_str(), nullptr, nullptr, 0);
        if (ret != 0) {
            // A system error (the log could not be made on a full volume) is no verdict on the
            // file: say what stopped the verification, not that the file is corrupt.
            if (ret > 0) {
                err = strprintf(TranslatedText("%s could not be verified (%s): the file is kept as it is."), fs::quoted(file_path), m_env->Cause(ret));
            } else {
                err = strprintf(TranslatedText("%s corrupt. Try using the wallet tool viroririro-rizido to salvage or restoring a backup."), fs::quoted(file_path));
            }
            return false;
        }
    }
    return true;
}

bool BerkeleyDatabase::WriteRecordsFile(const fs::path& path, const char* skip, bool current_version, int mode, std::string& cause)
{
    // The copy is made outside the environment, in a database of its own without a log: it
    // stands alone once closed. Its pages are the records' alone, none of the source's free space.
    // The source's batch first: an environment that cannot be opened throws before any file is made.
    std::optional<BerkeleyBatch> batch;
    batch.emplace(*this, /*read_only=*/true, /*flush_on_close=*/true);
    Db copy(nullptr, DB_CXX_NO_EXCEPTIONS);
    if (m_swap_byte_order) copy.set_lorder(4321);
    copy.set_errfile(m_env->ErrorFile());
    bool success{true};
    // Any non-zero code (the library's own are negative) is a failure.
    if (const int ret{copy.open(nullptr, fs::PathToString(path).c_str(), "main", DB_BTREE, DB_CREATE, mode)}; ret != 0) {
        LogMessage(VLLog::Level::Error, "BerkeleyBatch::Rewrite: Can't create database file %s\n", fs::PathToString(path.filename()));
        cause = DbEnv::strerror(ret);
        success = false;
    }
    {
        if (success && m_db) {
            BerkeleyCursor cursor(*this, *batch);
            const size_t skip_len = skip ? std::strlen(skip) : 0;
            while (success) {
                DataStream key, value;
                const auto status = cursor.Next(key, value);
                if (status == DatabaseCursor::Status::FAIL) {
                    success = false;
                    break;
                }
                if (status == DatabaseCursor::Status::DONE) break;
                if (skip && std::strncmp(reinterpret_cast<const char*>(key.data()), skip, std::min(key.size(), skip_len)) == 0) {
                    continue;
                }
                if (current_version && key.size() >= 8 && std::memcmp(key.data(), "\x07version", 8) == 0) {
                    value.clear();
                    value << int32_t{CLIENT_VERSION};
                }
                Dbt key_dbt(key.data(), key.size());
                Dbt value_dbt(value.data(), value.size());
                if (const int ret{copy.put(nullptr, &key_dbt, &value_dbt, DB_NOOVERWRITE)}; ret != 0) {
                    cause = DbEnv::strerror(ret);
                    success = false;
                }
            }
        }
        batch->Close();
        batch.reset();
    }
    // Its pages written and synced before it takes a name; a handle never opened is closed all
    // the same, which frees what the library holds for it.
    if (success) {
        if (const int ret{copy.sync(0)}; ret != 0) {
            cause = DbEnv::strerror(ret);
            success = false;
        }
    }
    if (const int ret{copy.close(0)}; ret != 0 && success) {
        cause = DbEnv::strerror(ret);
        success = false;
    }
    return success;
}

bool BerkeleyDatabase::Rewrite(const char* skip)
{
    while (true) {
        {
            std::lock_guard<RecursiveMutex> lock(g_bdb_mutex);
            if (m_refcount <= 0) {
                const std::string name = fs::PathToString(m_file_name);
                if (const int ret{FlushFile()}; ret != 0) {
                    LogMessage(VLLog::Level::Error, "BerkeleyBatch::Rewrite: Cannot write %s before rewriting it: %s\n", name, m_env->Cause(ret));
                    return false;
                }
                m_refcount = -1;
                LogMessage(VLLog::Level::Info, "BerkeleyBatch::Rewrite: Rewriting %s...\n", name);
                const std::string temp_name = name + ".rewrite";
                const fs::path file{m_env->Directory() / m_file_name};
                const fs::path temp{m_env->Directory() / fs::PathFromString(temp_name)};
                std::error_code ec;
                // A copy an earlier rewrite left behind would refuse the records again.
                if (fs::exists(temp, ec)) util::RemoveFile(temp, ec);
                bool success = !ec;
                std::string cause;
                if (success) success = WriteRecordsFile(temp, skip, /*current_version=*/true, /*mode=*/0, cause);
                // The environment never holds the name that the rename below takes away, so its
                // close finds every file it knows.
                m_env->CloseDb(m_file_name);
                // One rename replaces the file: a failure leaves the old one as it was. Not the
                // library's rename: a transaction whose commit it does not sync, which a recovery
                // after a later failure undid by halves.
                bool renamed{false};
                if (success) {
                    renamed = RenameOver(temp, file);
                    if (!renamed) cause = SysErrorString(errno);
                }
                if (!renamed) {
                    LogMessage(VLLog::Level::Error, "BerkeleyBatch::Rewrite: Failed to rewrite database file %s%s\n", temp_name, cause.empty() ? "" : " (" + cause + ")");
                    if (fs::exists(temp, ec)) util::RemoveFile(temp, ec);
                } else if (!DirectoryCommit(m_env->Directory())) {
                    // The file holds the rewritten records either way; only the new name may not
                    // outlive a power cut, which would leave the old file, whole.
                    LogMessage(VLLog::Level::Warning, "BerkeleyBatch::Rewrite: Cannot sync the directory of %s after its rewrite (%s)\n", name,
                               SysErrorString(errno));
                }
                return renamed;
            }
        }
        UninterruptibleSleep(std::chrono::milliseconds{100});
    }
}

bool BerkeleyDatabase::OpenForCopy(std::unique_lock<RecursiveMutex>& lock, std::string& reason) const
{
    while (m_refcount > 0) {
        lock.unlock();
        UninterruptibleSleep(std::chrono::milliseconds{100});
        lock.lock();
    }
    // A closed environment may have kept its log for a recovery (a close that could not leave
    // the file standing alone): its open replays the log into the file before the copy.
    if (bilingual_str open_err; !m_env->Open(open_err)) {
        reason = strprintf("the wallet's database environment could not be opened before the copy (%s)", open_err.original);
        LogMessage(VLLog::Level::Error, "Cannot open the environment of %s before copying it: %s\n", fs::PathToString(m_env->Directory() / m_file_name), open_err.original);
        return false;
    }
    return true;
}

bool BerkeleyDatabase::Backup(const std::string& dest, std::string& reason) const
{
    std::unique_lock<RecursiveMutex> lock(g_bdb_mutex);
    if (!OpenForCopy(lock, reason)) return false;
    // The file alone is copied: without what only the log holds yet, the copy would lack it.
    if (const int ret{FlushFile()}; ret != 0) {
        // The wallet's own volume, not the destination's: said so, as the destination may have room.
        reason = strprintf("the wallet's own file could not be written before the copy (%s)", m_env->Cause(ret));
        LogMessage(VLLog::Level::Error, "Cannot write %s before copying it: %s\n", fs::PathToString(m_env->Directory() / m_file_name), m_env->Cause(ret));
        return false;
    }
    fs::path path_dest = fs::PathFromString(dest);
    std::error_code ec;
    if (fs::is_directory(path_dest, ec)) path_dest = path_dest / m_file_name;
    return CopyDatabaseFile(m_env->Directory() / m_file_name, fs::PathToString(m_file_name), path_dest, reason);
}

bool BerkeleyDatabase::BackupRecords(const std::string& dest, std::string& reason)
{
    std::unique_lock<RecursiveMutex> lock(g_bdb_mutex);
    if (!OpenForCopy(lock, reason)) return false;
    const fs::path source{m_env->Directory() / m_file_name};
    fs::path path_dest = fs::PathFromString(dest);
    std::error_code ec;
    if (fs::is_directory(path_dest, ec)) path_dest = path_dest / m_file_name;
    if (fs::exists(path_dest, ec) && fs::equivalent(source, path_dest, ec)) {
        LogMessage(VLLog::Level::Error, "cannot backup to wallet source file %s\n", fs::PathToString(path_dest));
        reason = "the destination is the wallet's own file";
        return false;
    }
    struct stat st {};
    const int mode{::stat(source.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : 0600};
    // Read through the environment, what only its log holds included. The record of a rewrite
    // due stays behind: the copy has no old pages.
    const char skip[]{"\x0arewritedue"};
    const bool written{WriteBackupFile(path_dest, [&](const fs::path& temp, std::string& why) {
        AssertLockHeld(g_bdb_mutex);
        if (WriteRecordsFile(temp, skip, /*current_version=*/false, mode, why)) return true;
        if (why.empty()) why = "the records could not be read";
        return false;
    }, reason)};
    if (!written) {
        LogMessage(VLLog::Level::Error, "error copying the records of %s to %s - %s\n", fs::PathToString(m_file_name), fs::PathToString(path_dest), reason);
        return false;
    }
    LogMessage(VLLog::Level::Info, "copied the records of %s to %s\n", fs::PathToString(m_file_name), fs::PathToString(path_dest));
    return true;
}

void BerkeleyDatabase::Flush() { m_env->Flush(false); }

void BerkeleyDatabase::Close() { m_env->Flush(true); }

bool BerkeleyDatabase::ReloadDbEnv() { return m_env->ReloadDbEnv(); }

bool BerkeleyDatabase::PeriodicFlush()
{
    std::unique_lock<RecursiveMutex> lock(g_bdb_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    // The analysis cannot see that a lock taken by a try owns the mutex from here on.
    AssertLockHeld(g_bdb_mutex);
    for (const auto& [name, db] : m_env->m_databases) {
        if (db->RefCount() > 0) return false;
    }
    if (m_refcount < 0) return false;
    const std::string name = fs::PathToString(m_file_name);
    LogCategoryMessage(VLLog::WALLETDB, VLLog::Level::Debug, "Flushing %s\n", name);
    const auto start = std::chrono::steady_clock::now();
    const int ret{FlushFile()};
    if (ret != 0) {
        // Tried again at the next period; the file keeps needing the log until then.
        if (m_flush_failure.empty()) {
            LogMessage(VLLog::Level::Warning, "Cannot flush %s (%s): its log is kept, and its next open recovers the file from it\n", Filename(), m_env->Cause(ret));
        }
        FlushDone(ret);
        return false;
    }
    FlushDone(0);
    m_refcount = -1;
    LogCategoryMessage(VLLog::WALLETDB, VLLog::Level::Debug, "Flushed %s %dms\n", name, ElapsedMs(start));
    return true;
}

std::unique_ptr<DatabaseBatch> BerkeleyDatabase::MakeBatch(bool flush_on_close)
{
    return std::make_unique<BerkeleyBatch>(*this, /*read_only=*/false, flush_on_close);
}

SafeDbt::SafeDbt() { m_dbt.set_flags(DB_DBT_MALLOC); }

SafeDbt::SafeDbt(void* data, size_t size, bool returned) : m_dbt(data, static_cast<uint32_t>(size)), m_caller_data{data}
{
    if (returned) m_dbt.set_flags(DB_DBT_MALLOC);
}

SafeDbt::~SafeDbt()
{
    void* data = m_dbt.get_data();
    if (data != nullptr) {
        memory_cleanse(data, m_dbt.get_size());
        if ((m_dbt.get_flags() & DB_DBT_MALLOC) && data != m_caller_data) std::free(data);
    }
}

BerkeleyCursor::BerkeleyCursor(BerkeleyDatabase& database, const BerkeleyBatch& batch, Span<const std::byte> prefix)
    : m_prefix{prefix.begin(), prefix.end()}
{
    if (!database.m_db) {
        throw std::runtime_error(StrFormatInternalBug("BerkeleyDatabase does not exist", "wallet/bdb.cpp", __LINE__, __func__));
    }
    const int ret = database.m_db->cursor(batch.txn(), &m_dbc, 0);
    if (ret != 0) {
        throw std::runtime_error(StrFormatInternalBug(strprintf("BDB Cursor could not be created. Returned %d", ret), "wallet/bdb.cpp", __LINE__, __func__));
    }
}

BerkeleyCursor::~BerkeleyCursor()
{
    if (m_dbc) m_dbc->close();
}

DatabaseCursor::Status BerkeleyCursor::Next(DataStream& key, DataStream& value)
{
    if (!m_dbc) return Status::FAIL;
    // The key buffer starts over the prefix; the library may hand back its own buffer for it.
    std::vector<std::byte> prefix_copy{m_prefix};
    SafeDbt key_dbt(prefix_copy.data(), prefix_copy.size(), /*returned=*/true);
    SafeDbt value_dbt;
    const bool set_range = m_first && !m_prefix.empty();
    m_first = false;
    const int ret = m_dbc->get(key_dbt, value_dbt, set_range ? DB_SET_RANGE : DB_NEXT);
    if (ret == DB_NOTFOUND) return Status::DONE;
    if (ret != 0) return Status::FAIL;
    if (!m_prefix.empty() && !HasPrefix(key_dbt.get_data(), key_dbt.get_size(), m_prefix)) return Status::DONE;
    key.clear();
    value.clear();
    key.write({static_cast<const std::byte*>(key_dbt.get_data()), key_dbt.get_size()});
    value.write({static_cast<const std::byte*>(value_dbt.get_data()), value_dbt.get_size()});
    return Status::MORE;
}

BerkeleyBatch::BerkeleyBatch(BerkeleyDatabase& database, bool read_only, bool flush_on_close)
    : m_read_only{read_only}, m_flush_on_close{flush_on_close}, m_env{database.m_env.get()}, m_database{database}
{
    database.AddRef();
    try {
        database.Open();
    } catch (...) {
        database.RemoveRef();
        throw;
    }
    m_handle = database.m_db.get();
}

BerkeleyBatch::~BerkeleyBatch()
{
    Close();
    m_database.RemoveRef();
}

void BerkeleyBatch::Flush()
{
    if (m_txn) return;
    const uint32_t kbyte = m_read_only ? static_cast<uint32_t>(m_database.m_log_limit_mb * 1024) : 0;
    if (!m_env) return;
    // Run by a closing batch, which cannot refuse: said here, and the log kept for the next checkpoint.
    // On a full volume every closing batch fails so: said once per file until a checkpoint succeeds.
    if (const int ret{m_env->Checkpoint(kbyte, m_read_only ? 1 : 0, 0)}; ret != 0) {
        if (!m_database.m_checkpoint_failure_logged.exchange(true)) {
            LogMessage(VLLog::Level::Error, "Error: Cannot checkpoint the log of wallet file %s (%s): it is kept until a later checkpoint\n", m_database.Filename(), m_env->Cause(ret));
        } else {
            LogCategoryMessage(VLLog::WALLETDB, VLLog::Level::Debug, "Cannot checkpoint the log of %s (%s)\n", m_database.Filename(), m_env->Cause(ret));
        }
    } else {
        m_database.m_checkpoint_failure_logged = false;
    }
}

void BerkeleyBatch::Close()
{
    if (!m_handle) return;
    if (m_txn) m_txn->abort();
    m_txn = nullptr;
    m_handle = nullptr;
    if (m_flush_on_close) Flush();
}

DatabaseRead BerkeleyBatch::ReadKey(DataStream&& key, DataStream& value)
{
    if (!m_handle) return DatabaseRead::FAILED;
    SafeDbt key_dbt(key.data(), key.size());
    SafeDbt value_dbt;
    const int ret = m_handle->get(m_txn, key_dbt, value_dbt, 0);
    if (ret == 0 && value_dbt.get_data() != nullptr) {
        value.clear();
        value.write({static_cast<const std::byte*>(value_dbt.get_data()), value_dbt.get_size()});
        return DatabaseRead::FOUND;
    }
    return ret == 0 || ret == DB_NOTFOUND || ret == DB_KEYEMPTY ? DatabaseRead::ABSENT : DatabaseRead::FAILED;
}

bool BerkeleyBatch::WriteKey(DataStream&& key, DataStream&& value, bool overwrite)
{
    if (!m_handle) return false;
    assert(!m_read_only && "Write called on database in read-only mode");
    SafeDbt key_dbt(key.data(), key.size());
    SafeDbt value_dbt(value.data(), value.size());
    return Committed(Succeeded(m_handle->put(m_txn, key_dbt, value_dbt, overwrite ? 0 : DB_NOOVERWRITE)), /*own_commit=*/!m_txn);
}

bool BerkeleyBatch::EraseKey(DataStream&& key)
{
    if (!m_handle) return false;
    assert(!m_read_only && "Erase called on database in read-only mode");
    SafeDbt key_dbt(key.data(), key.size());
    return Committed(Succeeded(m_handle->del(m_txn, key_dbt, 0), DB_NOTFOUND), /*own_commit=*/!m_txn);
}

DatabaseRead BerkeleyBatch::HasKey(DataStream&& key)
{
    if (!m_handle) return DatabaseRead::FAILED;
    SafeDbt key_dbt(key.data(), key.size());
    const int ret = m_handle->exists(m_txn, key_dbt, 0);
    if (ret == 0) return DatabaseRead::FOUND;
    return ret == DB_NOTFOUND || ret == DB_KEYEMPTY ? DatabaseRead::ABSENT : DatabaseRead::FAILED;
}

bool BerkeleyBatch::ErasePrefix(Span<const std::byte> prefix)
{
    if (!m_txn) return false;
    BerkeleyCursor cursor(m_database, *this);
    int ret;
    {
        std::vector<std::byte> prefix_copy{prefix.begin(), prefix.end()};
        SafeDbt prefix_key(prefix_copy.data(), prefix_copy.size(), /*returned=*/true);
        SafeDbt prefix_value;
        ret = cursor.dbc()->get(prefix_key, prefix_value, DB_SET_RANGE);
    }
    for (int flag = DB_CURRENT; ret == 0; flag = DB_NEXT) {
        SafeDbt key;
        SafeDbt value;
        ret = cursor.dbc()->get(key, value, flag);
        if (ret != 0 || !HasPrefix(key.get_data(), key.get_size(), prefix)) break;
        ret = cursor.dbc()->del(0);
    }
    return ret == 0 || ret == DB_NOTFOUND;
}

std::unique_ptr<DatabaseCursor> BerkeleyBatch::GetNewCursor()
{
    if (!m_handle) return nullptr;
    return std::make_unique<BerkeleyCursor>(m_database, *this);
}

std::unique_ptr<DatabaseCursor> BerkeleyBatch::GetNewPrefixCursor(Span<const std::byte> prefix)
{
    if (!m_handle) return nullptr;
    return std::make_unique<BerkeleyCursor>(m_database, *this, prefix);
}

bool BerkeleyBatch::TxnBegin()
{
    if (!m_handle || m_txn) return false;
    DbTxn* txn = nullptr;
    if (!Succeeded(m_env->m_dbenv->txn_begin(nullptr, &txn, DB_TXN_WRITE_NOSYNC)) || !txn) return false;
    m_txn = txn;
    return true;
}

bool BerkeleyBatch::TxnCommit()
{
    if (!m_handle || !m_txn) return false;
    // A commit whose log cannot be written fails, and the library aborts the transaction.
    const int ret = m_txn->commit(0);
    m_txn = nullptr;
    return Committed(Succeeded(ret), /*own_commit=*/true);
}

bool BerkeleyBatch::TxnAbort()
{
    if (!m_handle || !m_txn) return false;
    const int ret = m_txn->abort();
    m_txn = nullptr;
    return Succeeded(ret);
}

bool BerkeleyBatch::Committed(bool succeeded, bool own_commit)
{
    if (!succeeded || !own_commit) return succeeded;
    m_env->WriteSucceeded();
    return true;
}

bool BerkeleyBatch::Succeeded(int ret, int ok)
{
    if (ret == 0 || ret == ok) return true;
    m_last_error = m_env->Cause(ret);
    return false;
}

bool BerkeleyVersionCompatible(int run_major, int run_minor, int built_major, int built_minor)
{
    return run_major == built_major && run_minor >= built_minor;
}

bool BerkeleyDatabaseSanityCheck()
{
    int major = 0, minor = 0;
    DbEnv::version(&major, &minor, nullptr);
    if (!BerkeleyVersionCompatible(major, minor, DB_VERSION_MAJOR, DB_VERSION_MINOR)) {
        LogMessage(VLLog::Level::Info, "BerkeleyDB database version conflict: header version is %d.%d, library version is %d.%d\n",
                   DB_VERSION_MAJOR, DB_VERSION_MINOR, major, minor);
        return false;
    }
    return true;
}

std::unique_ptr<BerkeleyDatabase> MakeBerkeleyDatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error)
{
    const fs::path data_file = BDBDataFile(path);
    std::unique_ptr<BerkeleyDatabase> db;
    {
        std::lock_guard<RecursiveMutex> lock(g_bdb_mutex);
        const fs::path file_name = data_file.filename();
        auto env = GetBerkeleyEnv(data_file.parent_path(), options.shared_memory);
        if (env->m_databases.count(file_name)) {
            error = UntranslatedText(strprintf("Refusing to load database. Data file '%s' is already loaded.", fs::PathToString(env->Directory() / file_name)));
            status = DatabaseStatus::FAILED_DUPLICATE;
            return nullptr;
        }
        db = std::make_unique<BerkeleyDatabase>(std::move(env), file_name, options);
    }
    if (options.verify_on_open && !db->Verify(error)) {
        status = DatabaseStatus::FAILED_VERIFY;
        return nullptr;
    }
    status = DatabaseStatus::SUCCESS;
    return db;
}
} // namespace wallet
