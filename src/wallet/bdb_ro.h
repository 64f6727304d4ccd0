#ifndef VORLENT_WALLET_BDB_RO_H
#define VORLENT_WALLET_BDB_RO_H

#include <support/allocators/zeroafterfree.h>
#include <wallet/db.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

struct bilingual_str;

namespace wallet {
/** A Berkeley DB btree file read whole into memory without the library, for migration.
 *  Read-only: writes answer true and store nothing, erases and transactions answer false. */
class BerkeleyRODatabase : public WalletDatabase
{
private:
    const fs::path m_data_file;

public:
    /** Ordered by unsigned bytes and searchable by key prefix. */
    using RecordMap = std::map<SerializeData, SerializeData, std::less<>>;
    RecordMap m_record_map;

    /** Parses the file when open is set; throws std::runtime_error on any structural fault. */
    explicit BerkeleyRODatabase(const fs::path& filepath, bool open = true);
    ~BerkeleyRODatabase() override = default;

    void Open() override;

    bool Rewrite(const char* skip = nullptr) override { return false; }
    using WalletDatabase::Backup;
    bool Backup(const std::string& dest, std::string& reason) const override;

    void Flush() override {}
    void Close() override {}
    bool PeriodicFlush() override { return false; }

    void IncrementUpdateCounter() override {}
    bool ReloadDbEnv() override { return true; }

    std::string Filename() override { return fs::PathToString(m_data_file); }
    std::string Format() override { return "bdb_ro"; }

    std::unique_ptr<DatabaseBatch> MakeBatch(bool flush_on_close = true) override;
};

class BerkeleyROCursor : public DatabaseCursor
{
private:
    BerkeleyRODatabase::RecordMap::const_iterator m_cursor;
    BerkeleyRODatabase::RecordMap::const_iterator m_cursor_end;

public:
    explicit BerkeleyROCursor(const BerkeleyRODatabase& database, Span<const std::byte> prefix = {});
    ~BerkeleyROCursor() override = default;

    /** Replaces what key and value held, as the other back-ends' cursors do. */
    Status Next(DataStream& key, DataStream& value) override;
};

class BerkeleyROBatch : public DatabaseBatch
{
private:
    const BerkeleyRODatabase& m_database;

public:
    DatabaseRead ReadKey(DataStream&& key, DataStream& value) override;
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite = true) override { return true; }
    bool EraseKey(DataStream&& key) override { return false; }
    DatabaseRead HasKey(DataStream&& key) override;
    bool ErasePrefix(Span<const std::byte> prefix) override { return false; }

    explicit BerkeleyROBatch(const BerkeleyRODatabase& database) : m_database(database) {}
    ~BerkeleyROBatch() override = default;

    void Flush() override {}
    void Close() override {}

    std::unique_ptr<DatabaseCursor> GetNewCursor() override { return std::make_unique<BerkeleyROCursor>(m_database); }
    std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(Span<const std::byte> prefix) override;
    bool TxnBegin() override { return false; }
    bool TxnCommit() override { return false; }
    bool TxnAbort() override { return false; }
};

/** Opens a Berkeley DB wallet file read-only, without the database library, for migration. */
std::unique_ptr<BerkeleyRODatabase> MakeBerkeleyRODatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error);
} // namespace wallet

#endif // VORLENT_WALLET_BDB_RO_H
