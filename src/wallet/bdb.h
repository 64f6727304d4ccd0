#ifndef VORLENT_WALLET_BDB_H
#define VORLENT_WALLET_BDB_H

#include <sync.h>
#include <wallet/db.h>

#include <db_cxx.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <cstdarg>

#include <fcntl.h>
#include <sys/types.h>

struct bilingual_str;

namespace wallet {
class BerkeleyDatabase;

struct BerkeleyFileId {
    std::array<uint8_t, DB_FILE_ID_LEN> value{};
    bool operator==(const BerkeleyFileId& other) const { return value == other.value; }
};

/** The one lock of the Berkeley back-end: the registry, every environment's maps, every
 *  database's count and file handle. Recursive: flushing closes files, reloading flushes. */
extern RecursiveMutex g_bdb_mutex;

/** One library environment per wallets directory, shared by its data files. */
class BerkeleyEnvironment
{
private:
    bool m_env_open{false};
    bool m_shared_memory;
    FILE* m_errfile{nullptr};
    //! The system's cause the library last named in a message of this environment, until a write succeeds.
    mutable Mutex m_cause_mutex;
    std::string m_last_system_cause GUARDED_BY(m_cause_mutex);
    void Reset();

public:
    const std::string m_directory;
    std::unique_ptr<DbEnv> m_dbenv;
    std::map<fs::path, BerkeleyDatabase*> m_databases;
    std::unordered_map<std::string, BerkeleyFileId> m_file_ids;
    std::condition_variable_any m_release_signal;
    //! Files gone from m_databases that still need the log: their last flush failed.
    std::set<fs::path> m_unflushed_files;

    BerkeleyEnvironment(const fs::path& dir_path, bool use_shared_memory);
    ~BerkeleyEnvironment();
    BerkeleyEnvironment(const BerkeleyEnvironment&) = delete;
    BerkeleyEnvironment& operator=(const BerkeleyEnvironment&) = delete;

    bool IsInitialized() const { return m_env_open; }
    /** Whether the library declared the open environment unusable (a page it could not write,
     *  a log it could not extend): it then refuses every call, closing included. */
    bool Panicked() const;
    /** Lifts the library's panic, which otherwise keeps the environment's memory at its close. */
    void ClearPanic();
    /** Closes a file handle; in a panicked environment without writing, the panic kept. */
    int CloseHandle(std::unique_ptr<Db>& db);
    fs::path Directory() const { return fs::PathFromString(m_directory); }
    //! Where the library's messages for the environment go ("db.log"); null while it is closed.
    FILE* ErrorFile() const { return m_errfile; }
    /** The library's text for a code; for a code of its own (a panic after a failed write,
     *  above all) followed by the system's cause it last named for this environment. */
    std::string Cause(int ret) const;
    //! Each of the library's messages for this environment.
    void NoteMessage(const char* message);
    //! A write of the library succeeded: the cause of an earlier failure is no longer the cause.
    void WriteSucceeded();
    /** The library's checkpoint; the removal of the log files it no longer needs synced into
     *  their folder. 0 or the failed code. */
    int Checkpoint(uint32_t kbyte, uint32_t min, uint32_t flags);

    bool Open(bilingual_str& error);
    //! False when the library's close failed.
    bool Close();
    /** Writes every idle file into place and resets it to stand alone; at a shutdown, with all
     *  idle, closes and then removes the log. A file that could not be written keeps needing the
     *  log, which then stays, as a crash leaves it, for the next open's recovery. True once a
     *  shutdown's close left no log file behind, its removal synced. */
    bool Flush(bool shutdown);
    //! 0 or the code of the failed close.
    int CloseDb(const fs::path& file_name);
    /** Writes the file's cached pages, and closes its handle only once they are written: 0 or
     *  the code of the failed write or close. A handle kept open spares the next batch an
     *  opening, which must log and fails once a full volume's log is used up. */
    int WriteAndCloseDb(const fs::path& file_name);
    //! True when no log file of before the reload is left.
    bool ReloadDbEnv();
    /** Once no batch uses a panicked environment (a log file the library could not make, above
     *  all), closes it without writing and opens it again: the recovery keeps every committed
     *  write, which the log holds, and drops the unfinished transaction, so that the files read
     *  and write again as they stand. False while it stays unusable. */
    bool ReopenIfPanicked();
};

/** The message of an environment that cannot be opened; the library's code ret adds the
 *  recovery hint when it asks for recovery. */
bilingual_str BerkeleyEnvironmentError(const std::string& directory, int ret);

/** The open the library makes of each of its files, installed for the whole process by the
 *  first environment (InstallBerkeleyOpen): open(2), but a log file it creates (a "log.N" in a
 *  "database" folder) has its name synced into that folder before the open returns, since the
 *  library never syncs it and a page whose records lie in the file may reach the data file as
 *  soon as they are written there. A name that cannot be synced fails the open (-1, errno) and
 *  the file just made is removed. Whatever replaces the library's open in its place (a test's
 *  fault layer) calls this one for the open itself. */
int BerkeleyOpen(const char* path, int flags, mode_t mode);
/** The library's open call (open(2)'s form: the mode follows only with O_CREAT) made of one that
 *  takes the mode always. */
template <int (*Open)(const char*, int, mode_t)>
int BerkeleyOpenCall(const char* path, int flags, ...)
{
    mode_t mode{0};
    if (flags & O_CREAT) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return Open(path, flags, mode);
}
/** Installs BerkeleyOpen as the library's open, and zeroed allocations as its own, once; every
 *  environment calls it first. */
void InstallBerkeleyOpen();

/** The environment of a directory, made on first use; a live one keeps its shared-memory setting. */
std::shared_ptr<BerkeleyEnvironment> GetBerkeleyEnv(const fs::path& env_directory, bool use_shared_memory);

/** One data file of an environment; its records live in the subdatabase "main". */
class BerkeleyDatabase : public WalletDatabase
{
public:
    BerkeleyDatabase() = delete;
    /** Registers itself in the environment; the caller has checked the name is free. */
    BerkeleyDatabase(std::shared_ptr<BerkeleyEnvironment> env, fs::path file_name, const DatabaseOptions& options);
    ~BerkeleyDatabase() override;

    /** Opens the environment and the file handle; throws std::runtime_error on failure. */
    void Open() override;

    //! A batch begins or ends its use of the file; Flush and Rewrite wait for none in use.
    void AddRef();
    void RemoveRef();
    //! Batches in use; -1 once flushed with none since (the file handle is then closed).
    int RefCount() const { return m_refcount; }

    /** Copies every record into a fresh file (dropping keys that begin with skip) and puts it
     *  in place of the data file; on failure the old file stays. */
    bool Rewrite(const char* skip = nullptr) override;
    using WalletDatabase::Backup;
    bool Backup(const std::string& dest, std::string& reason) const override;
    bool BackupRecords(const std::string& dest, std::string& reason) override;

    void Flush() override;
    void Close() override;
    bool PeriodicFlush() override;
    std::string TakeFlushFailure() override;
    //! Records the outcome (0 or the failed call's code) of a flush of this file.
    void FlushDone(int ret) EXCLUSIVE_LOCKS_REQUIRED(g_bdb_mutex);

    bool ReloadDbEnv() override;

    /** A missing file verifies; a damaged one sets error. */
    bool Verify(bilingual_str& error);

    /** Takes a synced copy of the existing file before the load uses it: a load refused (the
     *  database destroyed before KeepWrites) puts it back by rename, once the file's pages have
     *  left the cache and the log can no longer replay onto it. */
    void GuardLoad() override;
    void KeepWrites() override;

    std::string Filename() override { return fs::PathToString(m_env->Directory() / m_file_name); }
    std::string Format() override { return "bdb"; }
    bool MadeFile() const override { return m_made_file; }

    std::unique_ptr<DatabaseBatch> MakeBatch(bool flush_on_close = true) override;

    std::shared_ptr<BerkeleyEnvironment> m_env;
    std::unique_ptr<Db> m_db;
    const bool m_swap_byte_order;
    const fs::path m_file_name;
    //! This object's open made the file.
    bool m_made_file{false};
    //! Opened for a load: a file missing at the open (the library's recovery took back a
    //! creation whose records were never committed) is made empty, never counted as made.
    const bool m_must_exist;
    const int64_t m_log_limit_mb;
    //! Whether a failed checkpoint of a closing batch was logged since the last one that succeeded.
    std::atomic<bool> m_checkpoint_failure_logged{false};

private:
    std::atomic<int> m_refcount{0};
    //! The copy of the file taken for a load that has not kept its writes yet.
    std::optional<fs::path> m_load_copy GUARDED_BY(g_bdb_mutex);

    /** Puts the copy back in place of the file of a refused load and closes the environment
     *  as a clean close does; the database leaves the environment's maps. */
    void PutBackLoadCopy(std::unique_lock<RecursiveMutex>& lock) EXCLUSIVE_LOCKS_REQUIRED(g_bdb_mutex);

    //! The cause of the last flush that failed, cleared by one that succeeds; and whether reported.
    std::string m_flush_failure GUARDED_BY(g_bdb_mutex);
    bool m_flush_reported GUARDED_BY(g_bdb_mutex){false};

    /** Closes the handle, checkpoints and resets the file's LSNs so that it needs no log; 0 or
     *  the code of the call that failed, the file then still needing the log. */
    int FlushFile() const EXCLUSIVE_LOCKS_REQUIRED(g_bdb_mutex);
    /** Waits until no batch is in use (lock is g_bdb_mutex's, held, released while it waits)
     *  and opens the environment for a copy; false with the reason, logged. Not analysed: the
     *  analysis does not follow a lock handed over by reference. */
    bool OpenForCopy(std::unique_lock<RecursiveMutex>& lock, std::string& reason) const NO_THREAD_SAFETY_ANALYSIS;
    /** A fresh handle in this file's byte order. */
    std::unique_ptr<Db> NewHandle() const;
    /** Writes every record (but those whose key begins with skip; with current_version the
     *  version record says this build) into a new stand-alone file at path, of the given
     *  permission bits (0: the library's own), synced; false with the cause. */
    bool WriteRecordsFile(const fs::path& path, const char* skip, bool current_version, int mode, std::string& cause) EXCLUSIVE_LOCKS_REQUIRED(g_bdb_mutex);
};

/** The library's record buffer; wipes what it holds when it goes. */
class SafeDbt final
{
    Dbt m_dbt;
    //! The caller's bytes, which are wiped but never freed.
    void* m_caller_data{nullptr};

public:
    //! The library allocates the returned data for the caller.
    SafeDbt();
    //! Over the caller's bytes; with returned, the library may put a buffer of its own
    //! in their place (a cursor positioned at a key), which is then freed.
    SafeDbt(void* data, size_t size, bool returned = false);
    ~SafeDbt();
    SafeDbt(const SafeDbt&) = delete;
    SafeDbt& operator=(const SafeDbt&) = delete;

    const void* get_data() const { return m_dbt.get_data(); }
    uint32_t get_size() const { return m_dbt.get_size(); }
    operator Dbt*() { return &m_dbt; }
};

class BerkeleyBatch;

class BerkeleyCursor : public DatabaseCursor
{
private:
    Dbc* m_dbc{nullptr};
    std::vector<std::byte> m_prefix;
    bool m_first{true};

public:
    /** Throws std::runtime_error (an internal bug) when the database is closed or the library
     *  refuses a cursor. */
    BerkeleyCursor(BerkeleyDatabase& database, const BerkeleyBatch& batch, Span<const std::byte> prefix = {});
    ~BerkeleyCursor() override;

    Status Next(DataStream& key, DataStream& value) override;
    Dbc* dbc() const { return m_dbc; }
};

class BerkeleyBatch : public DatabaseBatch
{
public:
    DatabaseRead ReadKey(DataStream&& key, DataStream& value) override;
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite = true) override;
    bool EraseKey(DataStream&& key) override;
    DatabaseRead HasKey(DataStream&& key) override;
    bool ErasePrefix(Span<const std::byte> prefix) override;

protected:
    Db* m_handle{nullptr};
    DbTxn* m_txn{nullptr};
    bool m_read_only;
    bool m_flush_on_close;
    BerkeleyEnvironment* m_env;
    BerkeleyDatabase& m_database;

public:
    /** Opens the database; throws std::runtime_error when it cannot. */
    explicit BerkeleyBatch(BerkeleyDatabase& database, bool read_only, bool flush_on_close = true);
    ~BerkeleyBatch() override;

    void Flush() override;
    void Close() override;

    std::unique_ptr<DatabaseCursor> GetNewCursor() override;
    std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(Span<const std::byte> prefix) override;
    bool TxnBegin() override;
    bool TxnCommit() override;
    bool TxnAbort() override;
    std::string LastError() const override { return m_last_error; }
    DbTxn* txn() const { return m_txn; }

private:
    //! The library's text for the last failed write, erase or transaction call.
    std::string m_last_error;
    //! Whether the library's result ret succeeded (ok also counts); otherwise its text is kept.
    bool Succeeded(int ret, int ok = 0);
    /** succeeded; a call that committed itself (own_commit) clears the environment's last cause
     *  and syncs the name of a log file it made. */
    bool Committed(bool succeeded, bool own_commit);
};

/** Whether a library of version run_major.run_minor serves code built against the header's
 *  built_major.built_minor: the same major, a minor no older. */
bool BerkeleyVersionCompatible(int run_major, int run_minor, int built_major, int built_minor);

/** The linked library is compatible with the header the program was built against. */
bool BerkeleyDatabaseSanityCheck();

/** Where a load keeps the copy of a data file; never listed as a wallet. */
fs::path LoadCopyPath(const fs::path& data_file);

/** After a kill while a refused load put its copy back, the copy where the data file is
 *  missing goes back in its place; one beside the data file was left by a load killed before
 *  any refusal, and is removed (the file and its log are current). */
void RecoverLoadCopy(const fs::path& wallet_path);

/** Opens or creates a read-write Berkeley DB wallet database. */
std::unique_ptr<BerkeleyDatabase> MakeBerkeleyDatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error);
} // namespace wallet

#endif // VORLENT_WALLET_BDB_H
