#ifndef VORLENT_WALLET_SQLITE_H
#define VORLENT_WALLET_SQLITE_H

#include <sync.h>
#include <wallet/db.h>

#include <array>
#include <cassert>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct bilingual_str;
struct sqlite3_stmt;
struct sqlite3;

namespace wallet {
class SQLiteDatabase;

/** Cursor over all records, or over those whose key starts with a prefix. */
class SQLiteCursor : public DatabaseCursor
{
public:
    sqlite3_stmt* m_stmt{nullptr};

    //! The bounds a prefix cursor's statement is bound to (SQLite does not copy them).
    std::vector<std::byte> m_range_start;
    std::vector<std::byte> m_range_end;

    explicit SQLiteCursor() = default;
    explicit SQLiteCursor(std::vector<std::byte> start_range, std::vector<std::byte> end_range)
        : m_range_start(std::move(start_range)),
          m_range_end(std::move(end_range))
    {
    }
    ~SQLiteCursor() override;
    Status Next(DataStream& key, DataStream& value) override;
};

/** Runs the transaction statements; a test puts another handler in its place. */
class SQliteExecHandler
{
public:
    virtual ~SQliteExecHandler() = default;
    virtual int Exec(SQLiteDatabase& database, const std::string& statement);
};

/** A batch on the one connection of its database, through five statements each prepared at its first use. */
class SQLiteBatch : public DatabaseBatch
{
private:
    SQLiteDatabase& m_database;
    std::unique_ptr<SQliteExecHandler> m_exec_handler{std::make_unique<SQliteExecHandler>()};

    sqlite3_stmt* m_read_stmt{nullptr};
    sqlite3_stmt* m_insert_stmt{nullptr};
    sqlite3_stmt* m_overwrite_stmt{nullptr};
    sqlite3_stmt* m_delete_stmt{nullptr};
    sqlite3_stmt* m_delete_prefix_stmt{nullptr};

    /** This batch began the open transaction and holds the write semaphore for it. */
    bool m_owns_txn{false};
    //! Made while the database was open, and not closed since.
    bool m_open{false};
    //! A transaction begun while another batch of this thread held one: a savepoint inside it.
    bool m_owns_savepoint{false};
    //! How many changes the open transaction held when this batch's savepoint began.
    size_t m_savepoint_changes{0};
    std::string m_last_error;
    //! The database's schema generation when this batch's statements were prepared.
    uint64_t m_schema_generation;

    //! The statement, prepared from its text on first use.
    sqlite3_stmt* Prepared(sqlite3_stmt*& stmt, const char* text);
    /** The connection is open, as it was when this batch was made. */
    bool Usable() const;
    /** Outside a transaction, or inside one the connection still has: SQLite rolls a
     *  transaction back by itself on some failures, and a write must not then land outside it. */
    bool MayWrite() const;
    //! Whether this thread's other batch holds the open transaction, which this batch's changes join.
    bool JoinsTxn() const;
    bool ExecStatement(sqlite3_stmt* stmt, Span<const std::byte> blob, bool prefix);
    /** Steps a bound writing statement, under the write semaphore unless a transaction is owned.
     *  The change it makes (value: none for an erase) is kept while a transaction is open; a
     *  write outside one that SQLite refused is read back, and answers true if the file holds it. */
    bool StepChange(sqlite3_stmt* stmt, const char* caller, Span<const std::byte> key, std::optional<Span<const std::byte>> value, bool prefix);

    DatabaseRead ReadKey(DataStream&& key, DataStream& value) override;
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite = true) override;
    std::string LastError() const override { return m_last_error; }
    bool EraseKey(DataStream&& key) override;
    DatabaseRead HasKey(DataStream&& key) override;
    bool ErasePrefix(Span<const std::byte> prefix) override;

public:
    /** On a closed database the batch refuses everything. */
    explicit SQLiteBatch(SQLiteDatabase& database);
    ~SQLiteBatch() override { Close(); }

    void SetExecHandler(std::unique_ptr<SQliteExecHandler>&& handler) { m_exec_handler = std::move(handler); }

    void Flush() override {}

    /** Aborts a transaction still owned; never throws (a failed reconnect is logged and
     *  leaves the database closed). */
    void Close() override;

    std::unique_ptr<DatabaseCursor> GetNewCursor() override;
    std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(Span<const std::byte> prefix) override;
    bool TxnBegin() override;
    bool TxnCommit() override;
    bool TxnAbort() override;
};

/** One wallet file and its one connection, shared by all batches and held under an exclusive
 *  lock while open. All batches and cursors go before the database is closed or destroyed. */
class SQLiteDatabase : public WalletDatabase
{
private:
    const bool m_in_memory;

    const std::string m_dir_path;

    const std::string m_file_path;

    //! This object's open made the file's table.
    bool m_made_file{false};

    void Cleanup() noexcept;

public:
    SQLiteDatabase() = delete;

    /** Opens the file; throws std::runtime_error on failure. */
    SQLiteDatabase(const fs::path& dir_path, const fs::path& file_path, const DatabaseOptions& options, bool in_memory = false);

    ~SQLiteDatabase() override;

    bool Verify(bilingual_str& error);

    /** Where a journal lies beside the file, lets SQLite play it back (its own recovery, which
     *  puts back what the file's last commit holds), so that the file's bytes can be judged;
     *  nothing else is written, and a file SQLite does not read is left as it is. */
    static void PlayBackJournal(const fs::path& data_file);

    void Open() override;

    /** Throws std::runtime_error when SQLite refuses (a statement of some batch still lives). */
    void Close() override;

    bool Rewrite(const char* skip = nullptr) override;

    using WalletDatabase::Backup;
    bool Backup(const std::string& dest, std::string& reason) const override;
    bool BackupRecords(const std::string& dest, std::string& reason) override;

    //! SQLite commits every statement outside a transaction as it runs.
    void Flush() override {}
    bool PeriodicFlush() override { return false; }
    bool ReloadDbEnv() override { return true; }

    std::string Filename() override { return m_file_path; }
    std::string Format() override { return "sqlite"; }
    bool MadeFile() const override { return m_made_file; }

    std::unique_ptr<DatabaseBatch> MakeBatch(bool flush_on_close = true) override;

    /** A transaction is open on the connection. */
    bool HasActiveTxn();

    /** A change of the open transaction: the key, and the digest of the value stored under it
     *  (none: the key was erased); or, for a prefix, that every key it starts was erased. */
    struct Change {
        std::vector<std::byte> key;
        std::optional<std::array<unsigned char, 32>> value_digest;
        bool prefix{false};
    };
    //! The changes of the open transaction, in order; only its thread writes while it is open.
    std::vector<Change> m_txn_changes;
    /** After SQLite refused a commit (or a write outside a transaction) and ended the
     *  transaction: whether the file holds its changes, read back through the connection.
     *  False also when they cannot be read. */
    bool FileHolds(const std::vector<Change>& changes);

    /** Serialises the library's configuration, initialisation and shutdown. */
    static Mutex g_sqlite_mutex;
    //! Live database objects whose start succeeded.
    static int g_sqlite_count GUARDED_BY(g_sqlite_mutex);
    //! The library's start for one more user, and its stop after the last.
    static void StartLibrary() EXCLUSIVE_LOCKS_REQUIRED(g_sqlite_mutex);
    static void StopLibrary() EXCLUSIVE_LOCKS_REQUIRED(g_sqlite_mutex);

    //! A statement of the text that a closed batch gave back, prepared on this connection; or none.
    sqlite3_stmt* TakeStatement(std::string_view text);
    //! Keeps a closed batch's statement, reset, for the next batch (a few of each text), unless
    //! it was prepared before the schema last changed.
    void GiveBackStatement(std::string_view text, sqlite3_stmt* stmt, uint64_t schema_generation);
    //! Raised, under the statements' mutex, by every statement that changes the schema: each
    //! statement prepared before it is finalized before its next use.
    std::atomic<uint64_t> m_schema_generation{0};

    sqlite3* m_db{nullptr};
    //! Held by the batch that writes or owns the open transaction.
    CCountingSemaphore m_write_semaphore;
    //! The thread whose batch holds the open transaction; its other batches write into it.
    std::atomic<std::thread::id> m_txn_thread{};
    const bool m_unsafe_sync;
    //! A load's open: it never makes the table.
    const bool m_must_exist;

private:
    //! Preparing a statement costs more than a write inside a transaction, and a scan makes
    //! batches by the thousand: the statements of closed batches are kept, by text.
    Mutex m_statements_mutex;
    std::map<std::string_view, std::vector<sqlite3_stmt*>> m_statements GUARDED_BY(m_statements_mutex);
    //! Before the connection closes.
    void FinalizeKeptStatements();
    //! After a statement that changed the schema: the kept statements go.
    void SchemaChanged();
    //! Copies the database into the new file dest.
    bool BackupTo(const fs::path& dest, std::string& reason) const;
    //! The new file dest of a copy, empty, with the file's permission bits (under the umask).
    bool MakeEmptyCopyFile(const fs::path& dest, std::string& reason) const;
    //! A new database at dest (made empty here first) written from the records alone.
    bool VacuumInto(const fs::path& dest, std::string& reason) const;
};

std::unique_ptr<SQLiteDatabase> MakeSQLiteDatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error);
} // namespace wallet

#endif // VORLENT_WALLET_SQLITE_H
