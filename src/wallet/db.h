#ifndef VORLENT_WALLET_DB_H
#define VORLENT_WALLET_DB_H

#include <span.h>
#include <streams.h>
#include <support/allocators/secure.h>
#include <util/fs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class ArgsManager;
struct bilingual_str;

namespace wallet {

/** A key prefix that compares equal to every key beginning with it, for range look-ups in
 *  maps ordered by key bytes. */
struct BytePrefix {
    Span<const std::byte> prefix;
};
bool operator<(BytePrefix a, Span<const std::byte> b);
bool operator<(Span<const std::byte> a, BytePrefix b);

/** Iterates over records. Destroyed before the batch that made it. */
class DatabaseCursor
{
public:
    explicit DatabaseCursor() = default;
    virtual ~DatabaseCursor() = default;
    DatabaseCursor(const DatabaseCursor&) = delete;
    DatabaseCursor& operator=(const DatabaseCursor&) = delete;

    enum class Status {
        FAIL,
        MORE,
        DONE,
    };

    /** MORE with the record in key and value (pass fresh streams each step), DONE at the end. */
    virtual Status Next(DataStream& key, DataStream& value) = 0;
};

/** What a point read found. Each needs its own handling: a record that no longer decodes must
 *  not be taken for one that was never written, and neither for a database that could not be
 *  read at all (which says nothing about the record). */
enum class DatabaseRead {
    FOUND,
    ABSENT,
    //! The record is there but its value does not decode as the type asked for.
    UNDECODABLE,
    //! The back-end failed (closed connection, I/O or statement error); logged by the back-end.
    FAILED,
};

/** Reads a stored value's bytes as they are, for a batch's Read into a stream of its own. */
struct RawRecord {
    DataStream& out;
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        out.clear();
        out.write(MakeByteSpan(s));
        s.ignore(s.size());
    }
};

/**
 * One unit of access to a database, made per operation or transaction. Never outlives it.
 *
 * Ownership: the caller that made the batch owns it alone; cursors it makes go before it.
 * Threads: a batch is used by one thread at a time; several batches of one database may be
 * used from different threads (the back-ends serialise their writes), but a thread holding a
 * transaction through one batch must not write through another of the same database.
 * Failures: reads answer a DatabaseRead and never throw; writes, erases and transaction calls
 * answer false on any failure (the back-end logs why) and never throw; the read-only back-end
 * accepts writes without storing them. A failed write inside a transaction leaves the
 * transaction to the caller, who aborts it.
 */
class DatabaseBatch
{
private:
    //! FOUND with the stored bytes in value, ABSENT or FAILED.
    virtual DatabaseRead ReadKey(DataStream&& key, DataStream& value) = 0;
    virtual bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite = true) = 0;
    virtual bool EraseKey(DataStream&& key) = 0;
    //! FOUND, ABSENT or FAILED.
    virtual DatabaseRead HasKey(DataStream&& key) = 0;

    /** The stream of obj, reserved to its exact size: the buffer is wiped when freed, so room
     *  beyond the record would cost a wipe on every access. */
    template <typename T>
    static DataStream RecordStream(const T& obj)
    {
        DataStream stream{};
        stream.reserve(GetSerializeSize(obj));
        stream << obj;
        return stream;
    }

public:
    explicit DatabaseBatch() = default;
    virtual ~DatabaseBatch() = default;
    DatabaseBatch(const DatabaseBatch&) = delete;
    DatabaseBatch& operator=(const DatabaseBatch&) = delete;

    virtual void Flush() = 0;
    virtual void Close() = 0;

    /** Bytes after the value are ignored; value is unspecified unless FOUND. */
    template <typename K, typename T>
    [[nodiscard]] DatabaseRead Read(const K& key, T& value)
    {
        DataStream value_stream{};
        const DatabaseRead found{ReadKey(RecordStream(key), value_stream)};
        if (found != DatabaseRead::FOUND) return found;
        try {
            value_stream >> value;
            return DatabaseRead::FOUND;
        } catch (const std::exception&) {
            return DatabaseRead::UNDECODABLE;
        }
    }

    template <typename K, typename T>
    bool Write(const K& key, const T& value, bool overwrite = true)
    {
        return WriteKey(RecordStream(key), RecordStream(value), overwrite);
    }

    /** In the read-write back-ends a missing record counts as erased. */
    template <typename K>
    bool Erase(const K& key)
    {
        return EraseKey(RecordStream(key));
    }

    template <typename K>
    [[nodiscard]] DatabaseRead Exists(const K& key)
    {
        return HasKey(RecordStream(key));
    }

    virtual bool ErasePrefix(Span<const std::byte> prefix) = 0;

    /** Null when the database is not open. */
    virtual std::unique_ptr<DatabaseCursor> GetNewCursor() = 0;
    virtual std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(Span<const std::byte> prefix) = 0;
    virtual bool TxnBegin() = 0;
    virtual bool TxnCommit() = 0;
    virtual bool TxnAbort() = 0;
    //! The back-end's text for the last failed write or commit; empty when it gave none.
    virtual std::string LastError() const { return {}; }
};

/**
 * The store of one wallet: a file (or, for tests, memory) and what the back-end keeps open on it.
 *
 * Ownership: the wallet owns its database alone; every batch and cursor made from it goes
 * before it is closed or destroyed.
 * Threads: batches may be made and used from any thread (RPC, the scheduler, validation
 * notifications). Rewrite, Backup, ReloadDbEnv and the Berkeley back-end's Flush wait for, or
 * take, the back-end's own lock, so they may run beside batches of other threads but never
 * while the calling thread holds a batch of this database; Close runs at unload or shut-down,
 * when no batch is left. PeriodicFlush runs on the scheduler thread and never waits.
 * Failures: each call says below what a failure means; none loses records already committed.
 * The read-only Berkeley back-end stores nothing: its Rewrite answers false and its flushes and
 * Close do nothing.
 */
class WalletDatabase
{
public:
    WalletDatabase() = default;
    virtual ~WalletDatabase() = default;
    WalletDatabase(const WalletDatabase&) = delete;
    WalletDatabase& operator=(const WalletDatabase&) = delete;

    /** Opens the file, or the back-end's environment, for batches. Throws std::runtime_error
     *  with the back-end's message on failure; nothing is then open. */
    virtual void Open() = 0;

    /** Copies every record into a fresh file (dropping keys that begin with skip) in place of
     *  the old one: Berkeley DB waits until no batch is in use; SQLite compacts in place and
     *  ignores skip. False when the copy or the swap failed; the old file then stays as it was. */
    virtual bool Rewrite(const char* skip = nullptr) = 0;
    /** Writes a consistent copy of the file to dest (a file, or for Berkeley DB a directory to
     *  put it in), waiting until no batch is in use where the back-end needs it. False when the
     *  copy could not be made or written (logged), with the reason (no space, no permission, a
     *  file in the way); the database itself is untouched. */
    virtual bool Backup(const std::string& dest, std::string& reason) const = 0;
    bool Backup(const std::string& dest) const
    {
        std::string reason;
        return Backup(dest, reason);
    }
    /** As Backup, but the copy is written from the records into fresh pages, never copied byte
     *  for byte: the free space of an encrypted wallet's file may still hold the keys of before
     *  its encryption, and a copy must not carry them. A back-end that cannot write records (the
     *  read-only reader) copies the file. */
    virtual bool BackupRecords(const std::string& dest, std::string& reason) { return Backup(dest, reason); }

    /** Writes what the back-end holds in memory to the file (SQLite has nothing held, Berkeley
     *  DB skips files with batches in use). A Berkeley DB file that cannot be written keeps
     *  needing its log, which stays for the next open's recovery (TakeFlushFailure says why). */
    virtual void Flush() = 0;
    /** Flushes and closes the file. SQLite throws std::runtime_error when a statement of some
     *  batch still lives; Berkeley DB closes its environment once no file of it is in use. */
    virtual void Close() = 0;
    /** Opportunistic flush for the periodic task; true when it flushed, false when the
     *  back-end was busy (or has nothing to flush), to be tried again later. */
    virtual bool PeriodicFlush() = 0;
    /** Once, the cause of the last flush or close that could not write the file, its records
     *  then kept only in the back-end's log, from which the next open recovers the file; empty
     *  when there is none or it was taken already. */
    virtual std::string TakeFlushFailure() { return {}; }

    //! Counts one record change, for the flush every thousand changes and the periodic task.
    virtual void IncrementUpdateCounter() { ++m_update_counter; }
    unsigned int UpdateCounter() const { return m_update_counter; }
    //! The change count the periodic task last saw, and the one it last flushed at.
    unsigned int LastSeen() const { return m_last_seen; }
    unsigned int LastFlushed() const { return m_last_flushed; }
    /** The periodic task's step for this database: flushes when it changed since the last
     *  flush and has been quiet for 2 seconds. Called by one thread at a time. */
    void FlushIfQuiet();

    /** Closes and reopens the back-end's environment once no batch of it is in use, leaving
     *  nothing of earlier writes in its log (Berkeley DB; the others do nothing). True when no
     *  log of before it is left; an environment that does not reopen makes later batches fail. */
    virtual bool ReloadDbEnv() = 0;

    /** A load of the existing file begins. Until KeepWrites, Berkeley DB undoes what the load
     *  writes byte for byte should it be refused (the database destroyed first), from a synced
     *  copy of the file; the other back-ends keep nothing. Throws std::runtime_error, before
     *  anything is written, when the copy cannot be made. */
    virtual void GuardLoad() {}
    //! The load succeeded, or wrote what must stay: what GuardLoad kept goes.
    virtual void KeepWrites() {}

    virtual std::string Filename() = 0;

    virtual std::string Format() = 0;

    /** Whether this object's open made the file: only then is a wallet set up on it. A file
     *  that was there holds what an earlier run stored, and is never made into another wallet. */
    virtual bool MadeFile() const { return false; }

    /** A batch over this database. Throws std::runtime_error when the Berkeley DB file cannot
     *  be opened; a closed SQLite database gives a batch that refuses every call. */
    virtual std::unique_ptr<DatabaseBatch> MakeBatch(bool flush_on_close = true) = 0;

private:
    //! Record changes since the object was made, and the periodic task's bookkeeping of them.
    std::atomic<unsigned int> m_update_counter{0};
    unsigned int m_last_seen{0};
    unsigned int m_last_flushed{0};
    int64_t m_last_wallet_update{0};
};

enum class DatabaseFormat {
    BERKELEY,
    SQLITE,
    BERKELEY_RO,
    BERKELEY_SWAP,
};

struct DatabaseOptions {
    bool must_exist = false;
    bool must_create = false;
    std::optional<DatabaseFormat> required_format;
    uint64_t creation_flags = 0;
    SecureString creation_passphrase;

    bool verify_on_open = true;
    //! Do not wait for data to reach the disk (SQLite only).
    bool unsafe_sync = false;
    //! Let other processes share the Berkeley DB environment.
    bool shared_memory = false;
    //! Berkeley DB log size in MiB before it is consolidated.
    int64_t max_log_size_mb = 100;
};

enum class DatabaseStatus {
    SUCCESS,
    FAILED_PATH,
    FAILED_FORMAT,
    FAILED_DUPLICATE,
    FAILED_EXISTS,
    FAILED_MISSING,
    FAILED_CREATE,
    FAILED_LOAD,
    FAILED_VERIFY,
    FAILED_ENCRYPT,
    FAILED_BACKUP_FILE,
};

/** The wallets under wallet_dir: path relative to it and format name ("bdb", "sqlite"). */
std::vector<std::pair<fs::path, std::string>> ListDatabases(const fs::path& wallet_dir);

void ReadDatabaseArgs(const ArgsManager& args, DatabaseOptions& options);
/** Opens or creates the database at path; null with status and error set on failure. */
std::unique_ptr<WalletDatabase> MakeDatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error);
//! The refusal of a new wallet at a path a wallet holds or another call is making.
bilingual_str DatabaseExistsError(const fs::path& path);

/** Puts a backup at dest whole or not at all: `write` makes the copy at the temporary path it
 *  is given, a new name beside dest (links followed); the copy is then synced and renamed over
 *  dest. A failure leaves no file of dest's name that was not there before, keeps an earlier
 *  one whole, and sets reason with the system's cause. */
bool WriteBackupFile(const fs::path& dest, const std::function<bool(const fs::path& temp, std::string& reason)>& write, std::string& reason);

/** Makes path, a new file, for a copy: with mode's permission bits under the umask, or with
 *  exact_mode owner-only and then mode's whole bits. Its descriptor, or -1 with errno and reason
 *  set to the system's cause. */
int CreateCopyFile(const fs::path& path, unsigned int mode, bool exact_mode, std::string& reason);

/** How CopyFileSynced makes its copy. */
struct FileCopyOptions {
    //! As WriteBackupFile does: through a new name beside dest, renamed over it once on the disk.
    //! Otherwise dest itself is written: a file of its name is removed first, the copy on failure.
    bool through_temporary{true};
    //! The source's whole mode, the copy owner-only until it has it; otherwise the source's
    //! permission bits, under the umask.
    bool exact_mode{false};
    //! Refused (EEXIST) when something is at dest already, which is then left as it is: also
    //! when it appears while the copy is made, since the copy's move never replaces.
    bool keep_existing{false};
    //! When set, the move of the whole copy to dest (the call it is given: false with errno set)
    //! runs inside this one, e.g. under a lock of the caller's names; its answer is the move's.
    std::function<bool(const std::function<bool()>& move)> around_move{};
};

/** Copies the file source to dest and puts the copy on the disk, data and then directory entry,
 *  before it returns true. On failure reason says what failed with the system's cause, and
 *  errno holds that cause. */
bool CopyFileSynced(const fs::path& source, const fs::path& dest, const FileCopyOptions& options, std::string& reason);

/** Removes what copies to target cut short (a kill, a crash) left beside it as
 *  "<target's name>.<16 hex digits>.tmp": never a copy this process is making. */
void RemoveCopyLeftovers(const fs::path& target);

/** At start-up: removes what a restore, or another copy to a wallet's data file, cut short left
 *  in any wallet's folder under wallet_dir ("wallet.dat.<16 hex digits>.tmp"); such a copy holds a
 *  whole wallet, keys included, and its folder counts as empty. Links are not followed. */
void RemoveDataFileCopyLeftovers(const fs::path& wallet_dir);

/** Copies a closed database file over dest (not onto itself) through CopyFileSynced, logging
 *  the outcome; source_text names the source in the log. */
bool CopyDatabaseFile(const fs::path& source, const std::string& source_text, const fs::path& dest, std::string& reason);

fs::path BDBDataFile(const fs::path& path);
fs::path SQLiteDataFile(const fs::path& path);
bool IsBDBFile(const fs::path& path);
bool IsSQLiteFile(const fs::path& path);
} // namespace wallet

#endif // VORLENT_WALLET_DB_H
