#include <wallet/sqlite.h>

#include <chainparams.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <logging.h>
#include <sync.h>
#include <util/check.h>
#include <util/file_kind.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>
#include <util/translation.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace wallet {
static constexpr int32_t WALLET_SCHEMA_VERSION = 0;

static void ErrorLogCallback(void* arg, int code, const char* msg)
{
    // The logger was installed with no context.
    assert(arg == nullptr);
    // A notice (a hot journal rolled back after a crash) or a warning tells of nothing that failed.
    const int primary{code & 0xff};
    if (primary == SQLITE_NOTICE || primary == SQLITE_WARNING) {
        LogMessage(VLLog::Level::Warning, "SQLite notice. Code: %d. Message: %s\n", code, msg);
        return;
    }
    LogMessage(VLLog::Level::Error, "SQLite Error. Code: %d. Message: %s\n", code, msg);
}

static int TraceSqlCallback(unsigned code, void* context, void* param1, void* param2)
{
    auto* db = static_cast<SQLiteDatabase*>(context);
    if (code == SQLITE_TRACE_STMT) {
        auto* stmt = static_cast<sqlite3_stmt*>(param1);
        // Only read-only statements are expanded with their values: written values may be keys.
        char* expanded{sqlite3_stmt_readonly(stmt) ? sqlite3_expanded_sql(stmt) : nullptr};
        LogCategoryMessage(VLLog::WALLETDB, VLLog::Level::Trace, "[%s] SQLite Statement: %s\n", db->Filename(),
                           expanded ? expanded : sqlite3_sql(stmt));
        if (expanded) sqlite3_free(expanded);
    }
    return SQLITE_OK;
}

static bool BindBlobToStatement(sqlite3_stmt* stmt, int index, Span<const std::byte> blob, const std::string& description)
{
    // A null pointer would bind NULL; an empty record part is an empty BLOB.
    const void* data{blob.data() ? static_cast<const void*>(blob.data()) : ""};
    int res = sqlite3_bind_blob(stmt, index, data, blob.size(), SQLITE_STATIC);
    if (res != SQLITE_OK) {
        LogMessage(VLLog::Level::Error, "Unable to bind %s to statement: %s\n", description, sqlite3_errstr(res));
        sqlite3_clear_bindings(stmt);
        sqlite3_reset(stmt);
        return false;
    }
    return true;
}

/** The system's reason behind a failure of the connection's file (no space, no permission, a
 *  directory in the way), as ": <reason>"; empty for any other failure. errno_after is errno
 *  as the failed call left it: SQLite keeps no system error for a failure of a commit (a sync
 *  of the journal or the file), whose reason the default VFS leaves there. */
static std::string SystemReason(sqlite3* db, int code, int errno_after = 0)
{
    // The system's error number is only kept for failures of the file itself.
    const int primary{code & 0xff};
    const bool file_error{primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_FULL || primary == SQLITE_PERM ||
                          primary == SQLITE_READONLY};
    const int kept{db && file_error ? sqlite3_system_errno(db) : 0};
    const int sys_errno{kept != 0 ? kept : file_error ? errno_after : 0};
    if (sys_errno != 0) return ": " + SysErrorString(sys_errno);
    // SQLite keeps no system error for a full disk, the only cause of this code for a wallet's
    // files (their page count is never capped).
    if (primary == SQLITE_FULL) return ": " + SysErrorString(ENOSPC);
    return {};
}

/** SQLite's message for the connection's last error, with the system's reason behind it. */
static std::string ErrorText(sqlite3* db, int code)
{
    return (db ? sqlite3_errmsg(db) : sqlite3_errstr(code)) + SystemReason(db, code);
}

/** A failure of the files themselves: the only kind after which a refused commit may still
 *  have reached the file. */
static bool IsFileFailure(int code)
{
    const int primary{code & 0xff};
    return primary == SQLITE_IOERR || primary == SQLITE_FULL;
}

static std::array<unsigned char, CSHA256::OUTPUT_SIZE> ChangeValueDigest(Span<const std::byte> value)
{
    std::array<unsigned char, CSHA256::OUTPUT_SIZE> digest;
    CSHA256().Write(UCharCast(value.data()), value.size()).Finalize(digest.data());
    return digest;
}

static SQLiteDatabase::Change MakeChange(Span<const std::byte> key, std::optional<Span<const std::byte>> value, bool prefix)
{
    SQLiteDatabase::Change change;
    change.key.assign(key.begin(), key.end());
    if (value) change.value_digest = ChangeValueDigest(*value);
    change.prefix = prefix;
    return change;
}

static bool KeyHasPrefix(const std::vector<std::byte>& key, const std::vector<std::byte>& prefix)
{
    return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

static std::optional<int> ReadPragmaInteger(sqlite3* db, const std::string& key, const std::string& description, bilingual_str& error)
{
    std::string stmt_text = strprintf("PRAGMA %s", key);
    sqlite3_stmt* pragma_read_stmt{nullptr};
    int ret = sqlite3_prepare_v2(db, stmt_text.c_str(), -1, &pragma_read_stmt, nullptr);
    if (ret != SQLITE_OK) {
        sqlite3_finalize(pragma_read_stmt);
        error = UntranslatedText(strprintf("SQLiteDatabase: Failed to prepare the statement to fetch %s: %s", description, sqlite3_errstr(ret)));
        return std::nullopt;
    }
    ret = sqlite3_step(pragma_read_stmt);
    if (ret != SQLITE_ROW) {
        sqlite3_finalize(pragma_read_stmt);
        error = UntranslatedText(strprintf("SQLiteDatabase: Failed to fetch %s: %s", description, sqlite3_errstr(ret)));
        return std::nullopt;
    }
    int result = sqlite3_column_int(pragma_read_stmt, 0);
    sqlite3_finalize(pragma_read_stmt);
    return result;
}

static void SetPragma(sqlite3* db, const std::string& key, const std::string& value, const std::string& err_msg)
{
    std::string stmt_text = strprintf("PRAGMA %s = %s", key, value);
    int ret = sqlite3_exec(db, stmt_text.c_str(), nullptr, nullptr, nullptr);
    if (ret != SQLITE_OK) {
        const int errno_after{errno};
        throw std::runtime_error(strprintf("SQLiteDatabase: %s: %s\n", err_msg, sqlite3_errstr(ret) + SystemReason(db, ret, errno_after)));
    }
}

Mutex SQLiteDatabase::g_sqlite_mutex;
int SQLiteDatabase::g_sqlite_count = 0;

SQLiteDatabase::SQLiteDatabase(const fs::path& dir_path, const fs::path& file_path, const DatabaseOptions& options, bool in_memory)
    : WalletDatabase(), m_in_memory(in_memory), m_dir_path(fs::PathToString(dir_path)), m_file_path(fs::PathToString(file_path)),
      m_write_semaphore(1), m_unsafe_sync(options.unsafe_sync), m_must_exist(options.must_exist)
{
    {
        std::lock_guard<Mutex> lock(g_sqlite_mutex);
        LogMessage(VLLog::Level::Info, "Using SQLite Version %s\n", sqlite3_libversion());
        LogMessage(VLLog::Level::Info, "Using wallet %s\n", m_dir_path);
        StartLibrary();
    }

    try {
        Open();
    } catch (const std::runtime_error&) {
        // Closes what Open left and lowers the count again.
        Cleanup();
        throw;
    }
}

void SQLiteDatabase::StartLibrary()
{
    // The library is configured while no other database object lives (before its
    // initialisation or after its last shutdown), and counted only once it started.
    if (g_sqlite_count == 0) {
        int ret = sqlite3_config(SQLITE_CONFIG_LOG, ErrorLogCallback, nullptr);
        if (ret != SQLITE_OK) {
            throw std::runtime_error(strprintf("SQLiteDatabase: Failed to setup error log: %s\n", sqlite3_errstr(ret)));
        }
        // One connection serves every batch of a wallet, from any thread.
        ret = sqlite3_config(SQLITE_CONFIG_SERIALIZED);
        if (ret != SQLITE_OK) {
            throw std::runtime_error(strprintf("SQLiteDatabase: Failed to configure serialized threading mode: %s\n", sqlite3_errstr(ret)));
        }
    }
    int ret = sqlite3_initialize();
    if (ret != SQLITE_OK) {
        throw std::runtime_error(strprintf("SQLiteDatabase: Failed to initialize SQLite: %s\n", sqlite3_errstr(ret)));
    }
    ++g_sqlite_count;
}

void SQLiteDatabase::StopLibrary()
{
    if (--g_sqlite_count == 0) {
        int ret = sqlite3_shutdown();
        if (ret != SQLITE_OK) {
            LogMessage(VLLog::Level::Error, "SQLiteDatabase: Failed to shutdown SQLite: %s\n", sqlite3_errstr(ret));
        }
    }
}

void SQLiteDatabase::PlayBackJournal(const fs::path& data_file)
{
    // Only a journal left beside a file with something in it may be hot.
    std::error_code ec;
    const fs::path journal{fs::PathFromString(fs::PathToString(data_file) + "-journal")};
    if (fs::symlink_status(data_file, ec).type() != fs::file_type::regular || fs::symlink_status(journal, ec).type() != fs::file_type::regular ||
        fs::file_size(journal, ec) == 0 || ec) {
        return;
    }
    std::lock_guard<Mutex> lock(g_sqlite_mutex);
    try {
        StartLibrary();
    } catch (const std::runtime_error& e) {
        LogMessage(VLLog::Level::Warning, "%s", e.what());
        return;
    }
    sqlite3* db{nullptr};
    // Never made here; the first read plays back a hot journal. A file that SQLite does not
    // read, or that another connection holds, is left as it is.
    if (sqlite3_open_v2(fs::PathToString(data_file).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) == SQLITE_OK) {
        sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    StopLibrary();
}

namespace {
constexpr const char* READ_STATEMENT{"SELECT value FROM main WHERE key = ?"};
constexpr const char* INSERT_STATEMENT{"INSERT INTO main VALUES(?, ?)"};
constexpr const char* OVERWRITE_STATEMENT{"INSERT or REPLACE into main values(?, ?)"};
constexpr const char* DELETE_STATEMENT{"DELETE FROM main WHERE key = ?"};
constexpr const char* DELETE_PREFIX_STATEMENT{"DELETE FROM main WHERE instr(key, ?) = 1"};
//! The statements of each text kept for the next batches: about as many as batches at once.
constexpr size_t KEPT_STATEMENTS{4};
} // namespace

sqlite3_stmt* SQLiteDatabase::TakeStatement(std::string_view text)
{
    std::lock_guard<Mutex> lock(m_statements_mutex);
    const auto it{m_statements.find(text)};
    if (it == m_statements.end() || it->second.empty()) return nullptr;
    sqlite3_stmt* stmt{it->second.back()};
    it->second.pop_back();
    return stmt;
}

void SQLiteDatabase::GiveBackStatement(std::string_view text, sqlite3_stmt* stmt, uint64_t schema_generation)
{
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    {
        std::lock_guard<Mutex> lock(m_statements_mutex);
        std::vector<sqlite3_stmt*>& kept{m_statements[text]};
        if (schema_generation == m_schema_generation && kept.size() < KEPT_STATEMENTS) {
            kept.push_back(stmt);
            return;
        }
    }
    sqlite3_finalize(stmt);
}

void SQLiteDatabase::SchemaChanged()
{
    std::lock_guard<Mutex> lock(m_statements_mutex);
    ++m_schema_generation;
    for (auto& [text, kept] : m_statements) {
        for (sqlite3_stmt* stmt : kept) sqlite3_finalize(stmt);
    }
    m_statements.clear();
}

void SQLiteDatabase::FinalizeKeptStatements()
{
    std::lock_guard<Mutex> lock(m_statements_mutex);
    for (auto& [text, kept] : m_statements) {
        for (sqlite3_stmt* stmt : kept) sqlite3_finalize(stmt);
    }
    m_statements.clear();
}

sqlite3_stmt* SQLiteBatch::Prepared(sqlite3_stmt*& stmt, const char* text)
{
    if (m_schema_generation != m_database.m_schema_generation) {
        // Prepared before the schema changed: SQLite would log a schema error at their next
        // step before preparing them again by itself.
        for (sqlite3_stmt** own : {&m_read_stmt, &m_insert_stmt, &m_overwrite_stmt, &m_delete_stmt, &m_delete_prefix_stmt}) {
            sqlite3_finalize(*own);
            *own = nullptr;
        }
        m_schema_generation = m_database.m_schema_generation;
    }
    if (stmt == nullptr) stmt = m_database.TakeStatement(text);
    if (stmt == nullptr) {
        const int res = sqlite3_prepare_v2(m_database.m_db, text, -1, &stmt, nullptr);
        if (res != SQLITE_OK) {
            throw std::runtime_error(strprintf(
                "SQLiteDatabase: Failed to setup SQL statements: %s\n", sqlite3_errstr(res)));
        }
    }
    return stmt;
}

SQLiteDatabase::~SQLiteDatabase()
{
    Cleanup();
}

void SQLiteDatabase::Cleanup() noexcept
{
    try {
        Close();
    } catch (const std::runtime_error& e) {
        // A destructor cannot report it; the connection stays with SQLite.
        LogMessage(VLLog::Level::Info, "%s", e.what());
    }

    std::lock_guard<Mutex> lock(g_sqlite_mutex);
    StopLibrary();
}

bool SQLiteDatabase::Verify(bilingual_str& error)
{
    assert(m_db);

    // The application id is the chain's message start read big-endian.
    auto read_result = ReadPragmaInteger(m_db, "application_id", "the application id", error);
    if (!read_result.has_value()) return false;
    uint32_t app_id = static_cast<uint32_t>(read_result.value());
    uint32_t net_magic = ReadBE32(Params().MessageStart().data());
    if (app_id != net_magic) {
        error = strprintf(TranslatedText("SQLiteDatabase: Unexpected application id. Expected %u, got %u"), net_magic, app_id);
        return false;
    }

    auto user_ver = ReadPragmaInteger(m_db, "user_version", "sqlite wallet schema version", error);
    if (!user_ver.has_value()) return false;
    int32_t user_version = user_ver.value();
    if (user_version != WALLET_SCHEMA_VERSION) {
        error = strprintf(TranslatedText("SQLiteDatabase: Unknown sqlite wallet schema version %d. Only version %d is supported"), user_version, WALLET_SCHEMA_VERSION);
        return false;
    }

    sqlite3_stmt* stmt{nullptr};
    int ret = sqlite3_prepare_v2(m_db, "PRAGMA integrity_check", -1, &stmt, nullptr);
    if (ret != SQLITE_OK) {
        sqlite3_finalize(stmt);
        error = strprintf(TranslatedText("SQLiteDatabase: Failed to prepare statement to verify database: %s"), sqlite3_errstr(ret));
        return false;
    }
    while (true) {
        ret = sqlite3_step(stmt);
        if (ret == SQLITE_DONE) break;
        if (ret != SQLITE_ROW) {
            error = strprintf(TranslatedText("SQLiteDatabase: Failed to execute statement to verify database: %s"), sqlite3_errstr(ret));
            break;
        }
        const char* msg = (const char*)sqlite3_column_text(stmt, 0);
        if (!msg) {
            error = strprintf(TranslatedText("SQLiteDatabase: Failed to read database verification error: %s"), sqlite3_errstr(ret));
            break;
        }
        std::string str_msg(msg);
        if (str_msg == "ok") continue;
        if (error.empty()) error = TranslatedText("Failed to verify database") + UntranslatedText("\n");
        error += UntranslatedText(strprintf("%s\n", str_msg));
    }
    sqlite3_finalize(stmt);
    return error.empty();
}

void SQLiteDatabase::Open()
{
    int flags = SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (m_in_memory) flags |= SQLITE_OPEN_MEMORY;

    if (m_db == nullptr) {
        if (!m_in_memory) {
            std::error_code ec;
            CreateDirectoriesDurably(fs::PathFromString(m_dir_path), ec);
            if (ec) throw std::runtime_error(strprintf("SQLiteDatabase: Failed to make the wallet's directory %s: %s\n", m_dir_path, SysErrorString(ec.value())));
        }
        int ret = sqlite3_open_v2(m_file_path.c_str(), &m_db, flags, nullptr);
        if (ret != SQLITE_OK) {
            // With the system's reason (a full disk, a failing device) that the file's creation met.
            throw std::runtime_error(strprintf("SQLiteDatabase: Failed to open database: %s\n", ErrorText(m_db, ret)));
        }
        ret = sqlite3_extended_result_codes(m_db, 1);
        if (ret != SQLITE_OK) {
            throw std::runtime_error(strprintf("SQLiteDatabase: Failed to enable extended result codes: %s\n", sqlite3_errstr(ret)));
        }
        if (LogInstance().WillLogCategoryLevel(VLLog::WALLETDB, VLLog::Level::Trace)) {
            ret = sqlite3_trace_v2(m_db, SQLITE_TRACE_STMT, TraceSqlCallback, this);
            if (ret != SQLITE_OK) {
                LogMessage(VLLog::Level::Error, "Failed to enable SQL tracing for %s\n", Filename());
            }
        }
    }

    if (sqlite3_db_readonly(m_db, "main") != 0) {
        throw std::runtime_error("SQLiteDatabase: Database opened in readonly mode but read-write permissions are needed");
    }

    // The lock taken by the first transaction lasts until the connection closes: no other
    // connection, of this process or another, can open the file meanwhile.
    SetPragma(m_db, "locking_mode", "exclusive", "Unable to change database locking mode to exclusive");

    // Does nothing where the platform has no such distinction.
    SetPragma(m_db, "fullfsync", "true", "Failed to enable fullfsync");
    // An erased record's bytes are overwritten, not left in the page's free space: the plain key
    // an encryption replaces leaves no copy in the file, whatever the library's build default.
    SetPragma(m_db, "secure_delete", "true", "Failed to enable secure deletion");

    if (m_unsafe_sync) {
        LogMessage(VLLog::Level::Warning, "WARNING SQLite is configured to not wait for data to be flushed to disk. Data loss and corruption may occur.\n");
        SetPragma(m_db, "synchronous", "OFF", "Failed to set synchronous mode to OFF");
    }

    int ret = sqlite3_exec(m_db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
    if (ret != SQLITE_OK) {
        // Only a file that another connection holds is busy or locked; a damaged file, a full
        // disk or a journal that cannot be opened fails here too, with SQLite's own reason.
        const int primary{ret & 0xff};
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
            throw std::runtime_error("SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another instance of Vorlent-Kiv Zuve?\n");
        }
        throw std::runtime_error(strprintf("SQLiteDatabase: Failed to open database: %s\n", ErrorText(m_db, ret)));
    }
    // Inside the lock's transaction, which a refusal ends with nothing written.
    const auto refuse = [&](const std::string& text) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw std::runtime_error(text);
    };
    const auto exec = [&](const std::string& sql, const char* what) {
        const int result{sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr)};
        if (result != SQLITE_OK) {
            const int errno_after{errno};
            refuse(strprintf("SQLiteDatabase: %s: %s\n", what, sqlite3_errstr(result) + SystemReason(m_db, result, errno_after)));
        }
    };

    sqlite3_stmt* check_main_stmt{nullptr};
    ret = sqlite3_prepare_v2(m_db, "SELECT name FROM sqlite_master WHERE type='table' AND name='main'", -1, &check_main_stmt, nullptr);
    if (ret != SQLITE_OK) {
        refuse(strprintf("SQLiteDatabase: Failed to prepare statement to check table existence: %s\n", sqlite3_errstr(ret)));
    }
    ret = sqlite3_step(check_main_stmt);
    if (sqlite3_finalize(check_main_stmt) != SQLITE_OK) {
        refuse(strprintf("SQLiteDatabase: Failed to finalize statement checking table existence: %s\n", sqlite3_errstr(ret)));
    }
    if (ret != SQLITE_DONE && ret != SQLITE_ROW) {
        refuse(strprintf("SQLiteDatabase: Failed to execute statement to check table existence: %s\n", sqlite3_errstr(ret)));
    }
    const bool table_exists{ret == SQLITE_ROW};

    if (!table_exists) {
        // A new file's first transaction is this one, which also takes the lock: the table and
        // the header's ids are made in it, so that a file of this program's always has them.
        // A file that a creation cut before this commit holds nothing: SQLite played its
        // journal back as the transaction began, and has written nothing of it yet. So a file
        // with bytes and no table is another program's (an empty database of application id 0
        // among them, which this commit alone would leave if it were made first): it is never
        // written into.
        std::error_code ec;
        const bool empty{m_in_memory || (fs::file_size(fs::PathFromString(m_file_path), ec) == 0 && !ec)};
        if (!empty) refuse(strprintf("SQLiteDatabase: %s is not a wallet file: it holds no table \"main\". It is left as it is.\n", m_file_path));
        // A load sets no wallet up: the file it was to read is empty.
        if (m_must_exist) {
            refuse(strprintf("SQLiteDatabase: %s is empty: a creation cut short before its first write leaves it so, and it holds nothing. Create the wallet "
                             "again under this name, which makes it in that file, or remove the file.\n",
                             m_file_path));
        }
        const int32_t app_id = static_cast<int32_t>(ReadBE32(Params().MessageStart().data()));
        exec("CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)", "Failed to create new database");
        exec(strprintf("PRAGMA application_id = %d", app_id), "Failed to set the application id");
        exec(strprintf("PRAGMA user_version = %d", WALLET_SCHEMA_VERSION), "Failed to set the wallet schema version");
    }
    ret = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    if (ret != SQLITE_OK) {
        const int errno_after{errno};
        const std::string reason{sqlite3_errstr(ret) + SystemReason(m_db, ret, errno_after)};
        if (sqlite3_get_autocommit(m_db) == 0) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        if (!table_exists) throw std::runtime_error(strprintf("SQLiteDatabase: Failed to create new database: %s\n", reason));
        throw std::runtime_error(strprintf("SQLiteDatabase: Unable to end exclusive lock transaction: %s\n", reason));
    }

    if (!table_exists) {
        // The new file's name, which SQLite syncs only where its journal is synced.
        if (!m_in_memory && !DirectoryCommit(fs::PathFromString(m_file_path).parent_path())) {
            throw std::runtime_error(strprintf("SQLiteDatabase: Failed to create new database: its directory cannot be synced: %s\n", SysErrorString(errno)));
        }
        m_made_file = true;
    }
}

bool SQLiteDatabase::Rewrite(const char*)
{
    int ret = sqlite3_exec(m_db, "VACUUM", nullptr, nullptr, nullptr);
    // A VACUUM raises the schema's version, whether it finished or not.
    SchemaChanged();
    return ret == SQLITE_OK;
}

namespace {
/** SQLite copies over a database but refuses any other file: a copy's rename must not replace
 *  one either. Read without waiting on a FIFO; a file of another kind is refused by the copy's
 *  writer. */
bool OtherThanADatabaseAt(const std::string& dest, std::string& reason)
{
    const util::FileToRead existing{util::FileToRead::Open(fs::PathFromString(dest))};
    char header[16]{};
    const ssize_t got{existing.IsOpen() ? ::pread(existing.Fd(), header, sizeof(header), 0) : 0};
    if (got > 0 && (got < static_cast<ssize_t>(sizeof(header)) || std::memcmp(header, "SQLite format 3", sizeof(header)) != 0)) {
        reason = sqlite3_errstr(SQLITE_NOTADB);
        return true;
    }
    return false;
}
} // namespace

bool SQLiteDatabase::Backup(const std::string& dest, std::string& reason) const
{
    if (OtherThanADatabaseAt(dest, reason)) return false;
    return WriteBackupFile(fs::PathFromString(dest), [this](const fs::path& temp, std::string& why) { return BackupTo(temp, why); }, reason);
}

bool SQLiteDatabase::BackupRecords(const std::string& dest, std::string& reason)
{
    if (OtherThanADatabaseAt(dest, reason)) return false;
    return WriteBackupFile(fs::PathFromString(dest), [this](const fs::path& temp, std::string& why) { return VacuumInto(temp, why); }, reason);
}

bool SQLiteDatabase::MakeEmptyCopyFile(const fs::path& dest, std::string& reason) const
{
    struct stat st {};
    const unsigned int mode{::stat(m_file_path.c_str(), &st) == 0 ? unsigned{st.st_mode} : 0644u};
    const int fd{CreateCopyFile(dest, mode, /*exact_mode=*/false, reason)};
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool SQLiteDatabase::VacuumInto(const fs::path& dest, std::string& reason) const
{
    // SQLite fills an empty file.
    if (!MakeEmptyCopyFile(dest, reason)) return false;
    // A new database built from the records: none of the file's free pages or free space within
    // its pages comes along. The path is bound, never part of the statement's text.
    sqlite3_stmt* stmt{nullptr};
    int res{sqlite3_prepare_v2(m_db, "VACUUM INTO ?", -1, &stmt, nullptr)};
    const std::string path{fs::PathToString(dest)};
    if (res == SQLITE_OK) res = sqlite3_bind_text(stmt, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    if (res == SQLITE_OK) res = sqlite3_step(stmt);
    if (res != SQLITE_DONE) {
        reason = ErrorText(m_db, res);
        LogMessage(VLLog::Level::Error, "%s: Unable to backup: %s\n", __func__, reason);
    }
    sqlite3_finalize(stmt);
    return res == SQLITE_DONE;
}

bool SQLiteDatabase::BackupTo(const fs::path& dest, std::string& reason) const
{
    // Made here, as a legacy wallet's copy is: SQLite, refused the new file (a read-only file
    // system), tries to open it read-only and reports only that it is missing.
    if (!MakeEmptyCopyFile(dest, reason)) return false;
    sqlite3* db_copy;
    int res = sqlite3_open(fs::PathToString(dest).c_str(), &db_copy);
    if (res != SQLITE_OK) {
        reason = ErrorText(db_copy, res);
        sqlite3_close(db_copy);
        return false;
    }
    sqlite3_backup* backup = sqlite3_backup_init(db_copy, "main", m_db, "main");
    if (!backup) {
        reason = sqlite3_errmsg(db_copy);
        LogMessage(VLLog::Level::Error, "%s: Unable to begin backup: %s\n", __func__, reason);
        sqlite3_close(db_copy);
        return false;
    }
    // Every page in one step.
    res = sqlite3_backup_step(backup, -1);
    if (res != SQLITE_DONE) {
        // The failure of a write belongs to the destination's connection.
        sqlite3_backup_finish(backup);
        reason = ErrorText(db_copy, res);
        LogMessage(VLLog::Level::Error, "%s: Unable to backup: %s\n", __func__, reason);
        sqlite3_close(db_copy);
        return false;
    }
    res = sqlite3_backup_finish(backup);
    if (res != SQLITE_OK) reason = ErrorText(db_copy, res);
    // The journal of the copy is gone once its connection closes.
    const int closed{sqlite3_close(db_copy)};
    if (res == SQLITE_OK && closed != SQLITE_OK) {
        reason = sqlite3_errstr(closed);
        return false;
    }
    return res == SQLITE_OK;
}

void SQLiteDatabase::Close()
{
    FinalizeKeptStatements();
    int res = sqlite3_close(m_db);
    if (res != SQLITE_OK) {
        throw std::runtime_error(strprintf("SQLiteDatabase: Failed to close database: %s\n", sqlite3_errstr(res)));
    }
    m_db = nullptr;
}

bool SQLiteDatabase::HasActiveTxn()
{
    return m_db && sqlite3_get_autocommit(m_db) == 0;
}

bool SQLiteDatabase::FileHolds(const std::vector<Change>& changes)
{
    if (!m_db) return false;
    // What the changes leave under each key they touched, and the prefixes they emptied.
    std::map<std::vector<std::byte>, std::optional<std::array<unsigned char, 32>>> final_state;
    std::vector<std::vector<std::byte>> emptied;
    for (const Change& change : changes) {
        if (!change.prefix) {
            final_state[change.key] = change.value_digest;
            continue;
        }
        for (auto it{final_state.lower_bound(change.key)}; it != final_state.end() && KeyHasPrefix(it->first, change.key);) {
            it = final_state.erase(it);
        }
        emptied.push_back(change.key);
    }

    // Before the read, SQLite plays back the journal that the failed commit left, and syncs it
    // first: on a volume that refuses every sync the read would fail whether or not there is
    // anything to put back. The journal was synced before any page of the file was written,
    // so the playback is sound without; the level is set back after the read. A read that
    // still fails answers "not held", as SQLite reported: it fails on a journal whose pages
    // are still to be put back, which the next read or open does.
    bilingual_str unused;
    const std::optional<int> level{ReadPragmaInteger(m_db, "synchronous", "the sync level", unused)};
    const bool unsynced{level && *level != 0 && sqlite3_exec(m_db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr) == SQLITE_OK};

    bool holds{true};
    sqlite3_stmt* stmt{nullptr};
    if (!final_state.empty()) holds = sqlite3_prepare_v2(m_db, READ_STATEMENT, -1, &stmt, nullptr) == SQLITE_OK;
    for (auto it{final_state.begin()}; holds && it != final_state.end(); ++it) {
        if (!BindBlobToStatement(stmt, 1, it->first, "key")) {
            holds = false;
            break;
        }
        const int res{sqlite3_step(stmt)};
        if (res == SQLITE_ROW) {
            const auto* data{static_cast<const std::byte*>(sqlite3_column_blob(stmt, 0))};
            const size_t size(sqlite3_column_bytes(stmt, 0));
            holds = it->second && *it->second == ChangeValueDigest({data, size});
        } else {
            holds = res == SQLITE_DONE && !it->second;
        }
        sqlite3_clear_bindings(stmt);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    stmt = nullptr;
    // Under an emptied prefix the file may hold only what the changes wrote after emptying it.
    if (holds && !emptied.empty()) holds = sqlite3_prepare_v2(m_db, "SELECT key FROM main WHERE instr(key, ?) = 1", -1, &stmt, nullptr) == SQLITE_OK;
    for (size_t i{0}; holds && i < emptied.size(); ++i) {
        if (!BindBlobToStatement(stmt, 1, emptied[i], "prefix")) {
            holds = false;
            break;
        }
        int res{SQLITE_DONE};
        while (holds && (res = sqlite3_step(stmt)) == SQLITE_ROW) {
            const auto* data{static_cast<const std::byte*>(sqlite3_column_blob(stmt, 0))};
            const std::vector<std::byte> key(data, data + sqlite3_column_bytes(stmt, 0));
            const auto found{final_state.find(key)};
            holds = found != final_state.end() && found->second.has_value();
        }
        if (holds && res != SQLITE_DONE) holds = false;
        sqlite3_clear_bindings(stmt);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);

    if (unsynced && sqlite3_exec(m_db, strprintf("PRAGMA synchronous = %d", *level).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        LogMessage(VLLog::Level::Error, "SQLiteDatabase: Failed to set the sync level of %s back to %d\n", Filename(), *level);
    }
    return holds;
}

int SQliteExecHandler::Exec(SQLiteDatabase& database, const std::string& statement)
{
    return sqlite3_exec(database.m_db, statement.data(), nullptr, nullptr, nullptr);
}

std::unique_ptr<DatabaseBatch> SQLiteDatabase::MakeBatch(bool)
{
    return std::make_unique<SQLiteBatch>(*this);
}

SQLiteBatch::SQLiteBatch(SQLiteDatabase& database)
    : m_database(database), m_schema_generation(database.m_schema_generation)
{
    // A database closed by a failed reconnect gives batches that refuse everything. The
    // statements are prepared when first used: most batches make one or two changes, and
    // preparing all of them cost more than a write inside a transaction.
    m_open = m_database.m_db != nullptr;
}

bool SQLiteBatch::Usable() const
{
    return m_open && m_database.m_db != nullptr;
}

bool SQLiteBatch::MayWrite() const
{
    // A change meant for a transaction that SQLite rolled back must not commit on its own.
    if (m_owns_txn || m_owns_savepoint || JoinsTxn()) return m_database.HasActiveTxn();
    return true;
}

bool SQLiteBatch::JoinsTxn() const
{
    return !m_owns_txn && m_database.m_txn_thread.load() == std::this_thread::get_id();
}

void SQLiteBatch::Close()
{
    bool force_conn_refresh = false;

    // A transaction left open by the batch's user is rolled back.
    if (m_owns_savepoint) TxnAbort();
    if (m_owns_txn) {
        if (TxnAbort()) {
            LogMessage(VLLog::Level::Info, "SQLiteBatch: Batch closed unexpectedly without the transaction being explicitly committed or aborted\n");
        } else {
            // Closing the connection discards the transaction; the semaphore stays taken until then.
            LogMessage(VLLog::Level::Error, "SQLiteBatch: Batch closed and failed to abort transaction, resetting db connection..\n");
            force_conn_refresh = true;
        }
    }

    const std::vector<std::tuple<sqlite3_stmt**, const char*, const char*>> statements{
        {&m_read_stmt, READ_STATEMENT, "read"},
        {&m_insert_stmt, INSERT_STATEMENT, "insert"},
        {&m_overwrite_stmt, OVERWRITE_STATEMENT, "overwrite"},
        {&m_delete_stmt, DELETE_STATEMENT, "delete"},
        {&m_delete_prefix_stmt, DELETE_PREFIX_STATEMENT, "delete prefix"},
    };

    for (const auto& [stmt_prepared, stmt_text, stmt_description] : statements) {
        // Kept for the next batch on the same connection, unless it is to be reset.
        if (*stmt_prepared && !force_conn_refresh && m_database.m_db && sqlite3_db_handle(*stmt_prepared) == m_database.m_db) {
            m_database.GiveBackStatement(stmt_text, *stmt_prepared, m_schema_generation);
            *stmt_prepared = nullptr;
            continue;
        }
        int res = sqlite3_finalize(*stmt_prepared);
        if (res != SQLITE_OK) {
            LogMessage(VLLog::Level::Warning, "SQLiteBatch: Batch closed but could not finalize %s statement: %s\n",
                       stmt_description, sqlite3_errstr(res));
        }
        *stmt_prepared = nullptr;
    }
    m_open = false;

    if (force_conn_refresh) {
        // This runs from the destructor: a failure to reconnect leaves the database closed, so
        // that its operations answer false, instead of ending the process.
        try {
            m_database.Close();
            m_database.Open();
        } catch (const std::runtime_error& e) {
            LogMessage(VLLog::Level::Error, "SQLiteBatch: Failed to reopen the database after the failed abort, it stays closed: %s\n", e.what());
            try {
                m_database.Close();
            } catch (const std::runtime_error& close_error) {
                LogMessage(VLLog::Level::Info, "%s", close_error.what());
            }
        }
        m_owns_txn = false;
        m_database.m_txn_thread = std::thread::id{};
        m_database.m_txn_changes.clear();
        m_database.m_write_semaphore.post();
    }
}

DatabaseRead SQLiteBatch::ReadKey(DataStream&& key, DataStream& value)
{
    if (!Usable()) return DatabaseRead::FAILED;

    if (!BindBlobToStatement(Prepared(m_read_stmt, READ_STATEMENT), 1, key, "key")) return DatabaseRead::FAILED;
    int res = sqlite3_step(m_read_stmt);
    if (res != SQLITE_ROW) {
        if (res != SQLITE_DONE) {
            LogMessage(VLLog::Level::Error, "%s: Unable to execute statement: %s\n", __func__, sqlite3_errstr(res));
        }
        sqlite3_clear_bindings(m_read_stmt);
        sqlite3_reset(m_read_stmt);
        return res == SQLITE_DONE ? DatabaseRead::ABSENT : DatabaseRead::FAILED;
    }
    const std::byte* data{static_cast<const std::byte*>(sqlite3_column_blob(m_read_stmt, 0))};
    size_t data_size(sqlite3_column_bytes(m_read_stmt, 0));
    value.clear();
    value.write({data, data_size});

    sqlite3_clear_bindings(m_read_stmt);
    sqlite3_reset(m_read_stmt);
    return DatabaseRead::FOUND;
}

bool SQLiteBatch::WriteKey(DataStream&& key, DataStream&& value, bool overwrite)
{
    if (!Usable()) return false;
    if (!MayWrite()) return false;

    sqlite3_stmt* stmt{overwrite ? Prepared(m_overwrite_stmt, OVERWRITE_STATEMENT) : Prepared(m_insert_stmt, INSERT_STATEMENT)};

    if (!BindBlobToStatement(stmt, 1, key, "key")) return false;
    if (!BindBlobToStatement(stmt, 2, value, "value")) return false;

    return StepChange(stmt, __func__, key, Span<const std::byte>{value}, /*prefix=*/false);
}

bool SQLiteBatch::StepChange(sqlite3_stmt* stmt, const char* caller, Span<const std::byte> key, std::optional<Span<const std::byte>> value, bool prefix)
{
    // Changes of other batches wait while one owns a transaction, unless it is this thread's.
    const bool alone{!m_owns_txn && !JoinsTxn()};
    if (alone) m_database.m_write_semaphore.wait();
    int res = sqlite3_step(stmt);
    const int errno_after{errno};
    sqlite3_clear_bindings(stmt);
    sqlite3_reset(stmt);
    bool done{res == SQLITE_DONE};
    if (done && !alone) m_database.m_txn_changes.push_back(MakeChange(key, value, prefix));
    if (!done) {
        LogMessage(VLLog::Level::Error, "%s: Unable to execute statement: %s\n", caller, sqlite3_errstr(res));
        m_last_error = sqlite3_errstr(res) + SystemReason(m_database.m_db, res, errno_after);
        // Outside a transaction the statement commits itself, and may have reached the file
        // as a refused commit may (see TxnCommit).
        if (alone && IsFileFailure(res) && !m_database.HasActiveTxn() && m_database.FileHolds({MakeChange(key, value, prefix)})) {
            LogMessage(VLLog::Level::Warning, "%s: The write's sync failed (%s), but the file holds the change\n", caller, m_last_error);
            m_last_error.clear();
            done = true;
        }
    }
    if (alone) m_database.m_write_semaphore.post();

    return done;
}

bool SQLiteBatch::ExecStatement(sqlite3_stmt* stmt, Span<const std::byte> blob, bool prefix)
{
    if (!Usable()) return false;
    if (!MayWrite()) return false;

    if (!BindBlobToStatement(stmt, 1, blob, "key")) return false;

    return StepChange(stmt, __func__, blob, std::nullopt, prefix);
}

bool SQLiteBatch::EraseKey(DataStream&& key)
{
    if (!Usable()) return false;
    return ExecStatement(Prepared(m_delete_stmt, DELETE_STATEMENT), key, /*prefix=*/false);
}

bool SQLiteBatch::ErasePrefix(Span<const std::byte> prefix)
{
    if (!Usable()) return false;
    return ExecStatement(Prepared(m_delete_prefix_stmt, DELETE_PREFIX_STATEMENT), prefix, /*prefix=*/true);
}

DatabaseRead SQLiteBatch::HasKey(DataStream&& key)
{
    if (!Usable()) return DatabaseRead::FAILED;

    if (!BindBlobToStatement(Prepared(m_read_stmt, READ_STATEMENT), 1, key, "key")) return DatabaseRead::FAILED;
    int res = sqlite3_step(m_read_stmt);
    sqlite3_clear_bindings(m_read_stmt);
    sqlite3_reset(m_read_stmt);
    if (res == SQLITE_ROW) return DatabaseRead::FOUND;
    if (res == SQLITE_DONE) return DatabaseRead::ABSENT;
    LogMessage(VLLog::Level::Error, "%s: Unable to execute statement: %s\n", __func__, sqlite3_errstr(res));
    return DatabaseRead::FAILED;
}

DatabaseCursor::Status SQLiteCursor::Next(DataStream& key, DataStream& value)
{
    int res = sqlite3_step(m_stmt);
    if (res == SQLITE_DONE) {
        return Status::DONE;
    }
    if (res != SQLITE_ROW) {
        LogMessage(VLLog::Level::Error, "%s: Unable to execute cursor step: %s\n", __func__, sqlite3_errstr(res));
        return Status::FAIL;
    }

    key.clear();
    value.clear();

    const std::byte* key_data{static_cast<const std::byte*>(sqlite3_column_blob(m_stmt, 0))};
    size_t key_data_size(sqlite3_column_bytes(m_stmt, 0));
    key.write({key_data, key_data_size});
    const std::byte* value_data{static_cast<const std::byte*>(sqlite3_column_blob(m_stmt, 1))};
    size_t value_data_size(sqlite3_column_bytes(m_stmt, 1));
    value.write({value_data, value_data_size});
    return Status::MORE;
}

SQLiteCursor::~SQLiteCursor()
{
    sqlite3_clear_bindings(m_stmt);
    sqlite3_reset(m_stmt);
    int res = sqlite3_finalize(m_stmt);
    if (res != SQLITE_OK) {
        LogMessage(VLLog::Level::Warning, "%s: cursor closed but could not finalize cursor statement: %s\n",
                   "~SQLiteCursor", sqlite3_errstr(res));
    }
}

std::unique_ptr<DatabaseCursor> SQLiteBatch::GetNewCursor()
{
    if (!Usable()) return nullptr;

    auto cursor = std::make_unique<SQLiteCursor>();

    const char* stmt_text = "SELECT key, value FROM main";
    int res = sqlite3_prepare_v2(m_database.m_db, stmt_text, -1, &cursor->m_stmt, nullptr);
    if (res != SQLITE_OK) {
        throw std::runtime_error(strprintf(
            "%s: Failed to setup cursor SQL statement: %s\n", __func__, sqlite3_errstr(res)));
    }

    return cursor;
}

std::unique_ptr<DatabaseCursor> SQLiteBatch::GetNewPrefixCursor(Span<const std::byte> prefix)
{
    if (!Usable()) return nullptr;

    // The keys from the prefix up to the prefix plus one, as a big-endian number of the same
    // length; a prefix of only 0xff bytes (or none) has no upper bound.
    std::vector<std::byte> start_range(prefix.begin(), prefix.end());
    std::vector<std::byte> end_range(prefix.begin(), prefix.end());
    auto it = end_range.rbegin();
    for (; it != end_range.rend(); ++it) {
        if (*it == std::byte(std::numeric_limits<unsigned char>::max())) {
            *it = std::byte(0);
            continue;
        }
        *it = std::byte(std::to_integer<unsigned char>(*it) + 1);
        break;
    }
    if (it == end_range.rend()) {
        end_range.clear();
    }

    auto cursor = std::make_unique<SQLiteCursor>(start_range, end_range);

    const char* stmt_text = end_range.empty() ? "SELECT key, value FROM main WHERE key >= ?" :
                                                "SELECT key, value FROM main WHERE key >= ? AND key < ?";
    int res = sqlite3_prepare_v2(m_database.m_db, stmt_text, -1, &cursor->m_stmt, nullptr);
    if (res != SQLITE_OK) {
        throw std::runtime_error(strprintf(
            "SQLiteDatabase: Failed to setup cursor SQL statement: %s\n", sqlite3_errstr(res)));
    }

    if (!BindBlobToStatement(cursor->m_stmt, 1, cursor->m_range_start, "prefix_start")) return nullptr;
    if (!end_range.empty()) {
        if (!BindBlobToStatement(cursor->m_stmt, 2, cursor->m_range_end, "prefix_end")) return nullptr;
    }

    return cursor;
}

bool SQLiteBatch::TxnBegin()
{
    if (!Usable() || m_owns_txn || m_owns_savepoint) return false;

    // Inside this thread's open transaction (a rescan's group of blocks): a savepoint, so that
    // this batch's abort takes back only its own changes and its commit leaves the outer one's.
    if (JoinsTxn()) {
        if (!m_database.HasActiveTxn() || Assert(m_exec_handler)->Exec(m_database, "SAVEPOINT batch") != SQLITE_OK) {
            LogMessage(VLLog::Level::Error, "SQLiteBatch: Failed to begin the transaction\n");
            return false;
        }
        m_owns_savepoint = true;
        m_savepoint_changes = m_database.m_txn_changes.size();
        return true;
    }

    // Waits while another batch writes or owns a transaction.
    m_database.m_write_semaphore.wait();
    Assert(!m_database.HasActiveTxn());
    int res = Assert(m_exec_handler)->Exec(m_database, "BEGIN TRANSACTION");
    if (res != SQLITE_OK) {
        LogMessage(VLLog::Level::Error, "SQLiteBatch: Failed to begin the transaction\n");
        m_database.m_write_semaphore.post();
    } else {
        m_owns_txn = true;
        m_database.m_txn_thread = std::this_thread::get_id();
        m_database.m_txn_changes.clear();
    }
    return res == SQLITE_OK;
}

bool SQLiteBatch::TxnCommit()
{
    if (m_owns_savepoint) {
        if (!Usable() || !m_database.HasActiveTxn() || Assert(m_exec_handler)->Exec(m_database, "RELEASE batch") != SQLITE_OK) {
            LogMessage(VLLog::Level::Error, "SQLiteBatch: Failed to commit the transaction\n");
            return false;
        }
        m_owns_savepoint = false;
        return true;
    }
    if (!Usable() || !m_owns_txn) return false;

    // SQLite rolled the transaction back by itself (a full disk, an I/O error): nothing of it
    // can be committed, and the caller's abort ends it.
    if (!m_database.HasActiveTxn()) {
        LogMessage(VLLog::Level::Error, "SQLiteBatch: Failed to commit the transaction\n");
        return false;
    }
    int res = Assert(m_exec_handler)->Exec(m_database, "COMMIT TRANSACTION");
    const int errno_after{errno};
    bool committed{res == SQLITE_OK};
    if (!committed) {
        LogMessage(VLLog::Level::Error, "SQLiteBatch: Failed to commit the transaction\n");
        m_last_error = sqlite3_errstr(res) + SystemReason(m_database.m_db, res, errno_after);
        // On a failing file SQLite ends the transaction and reports it rolled back, but the
        // commit's last steps zero the journal's header and sync the journal: when only that
        // sync fails, the file's pages are written and synced, the journal can no longer take
        // them back, and the file holds the transaction (no ROLLBACK can either: none is open).
        // So the changes are read back, and the commit answers as the file has them: rolled
        // back (the caller's abort ends it) or stored.
        if (!m_database.HasActiveTxn() && IsFileFailure(res) && m_database.FileHolds(m_database.m_txn_changes)) {
            LogMessage(VLLog::Level::Warning, "SQLiteBatch: The commit's sync failed (%s), but the file holds the transaction\n", m_last_error);
            m_last_error.clear();
            committed = true;
        }
    }
    if (committed) {
        m_owns_txn = false;
        m_database.m_txn_thread = std::thread::id{};
        m_database.m_txn_changes.clear();
        m_database.m_write_semaphore.post();
    }
    return committed;
}

bool SQLiteBatch::TxnAbort()
{
    if (m_owns_savepoint) {
        m_owns_savepoint = false;
        if (!Usable() || !m_database.HasActiveTxn()) return true;
        const int res = Assert(m_exec_handler)->Exec(m_database, "ROLLBACK TO batch");
        if (res == SQLITE_OK && m_database.m_txn_changes.size() > m_savepoint_changes) m_database.m_txn_changes.resize(m_savepoint_changes);
        if (res == SQLITE_OK && Assert(m_exec_handler)->Exec(m_database, "RELEASE batch") == SQLITE_OK) return true;
        LogMessage(VLLog::Level::Error, "SQLiteBatch: Failed to abort the transaction\n");
        return false;
    }
    if (!Usable() || !m_owns_txn) return false;

    // Already rolled back by SQLite itself: what the abort asks for is done.
    if (!m_database.HasActiveTxn()) {
        m_owns_txn = false;
        m_database.m_txn_thread = std::thread::id{};
        m_database.m_txn_changes.clear();
        m_database.m_write_semaphore.post();
        return true;
    }
    int res = Assert(m_exec_handler)->Exec(m_database, "ROLLBACK TRANSACTION");
    if (res != SQLITE_OK) {
        LogMessage(VLLog::Level::Error, "SQLiteBatch: Failed to abort the transaction\n");
    } else {
        m_owns_txn = false;
        m_database.m_txn_thread = std::thread::id{};
        m_database.m_txn_changes.clear();
        m_database.m_write_semaphore.post();
    }
    return res == SQLITE_OK;
}

std::unique_ptr<SQLiteDatabase> MakeSQLiteDatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error)
{
    try {
        fs::path data_file = SQLiteDataFile(path);
        auto db = std::make_unique<SQLiteDatabase>(data_file.parent_path(), data_file, options);
        if (options.verify_on_open && !db->Verify(error)) {
            status = DatabaseStatus::FAILED_VERIFY;
            return nullptr;
        }
        status = DatabaseStatus::SUCCESS;
        return db;
    } catch (const std::runtime_error& e) {
        status = DatabaseStatus::FAILED_LOAD;
        error = UntranslatedText(e.what());
        return nullptr;
    }
}
} // namespace wallet
