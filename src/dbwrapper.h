#ifndef VORLENT_DBWRAPPER_H
#define VORLENT_DBWRAPPER_H

#include <serialize.h>
#include <span.h>
#include <streams.h>
#include <util/check.h>
#include <util/fs.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

static const size_t DBWRAPPER_PREALLOC_KEY_SIZE = 64;
static const size_t DBWRAPPER_PREALLOC_VALUE_SIZE = 1024;

/** Options of a key-value database that the node reads from its arguments. */
struct DBOptions {
    //! Compact the whole key range right after opening.
    bool compact_on_open = false;
};

/** What the creator of a database passes. */
struct DBParams {
    fs::path path;
    size_t cache_size;
    bool in_memory = false;
    bool wipe_existing = false;
    //! Give a new, empty database a random value-obfuscation key.
    bool obfuscate = false;
    DBOptions options{};
};

/** Any LevelDB failure other than a missing key. */
class dbwrapper_error : public std::runtime_error
{
public:
    explicit dbwrapper_error(const std::string& msg) : std::runtime_error(msg) {}
};

class CDBWrapper;

namespace dbwrapper_private {
/** The wrapper's value-obfuscation key, for code that decodes values itself. */
const std::vector<std::byte>& GetObfuscateKey(const CDBWrapper& w);
/** LevelDB's log sink: one debug line in category leveldb per message, formatted only when
 *  that category is on; texts beyond 29,999 bytes are cut. */
void LogLevelDBMessage(const char* format, va_list ap);
/** Test hook: when set, called with each file a wipe is about to remove and, once the
 *  wipe is over and before the database opens, with the database directory. Set and
 *  cleared only while no database is opened. */
extern std::function<void(const fs::path&)> g_wipe_hook;
} // namespace dbwrapper_private

/** Why the directory cannot open as the database it held: it holds LevelDB's tables or
 *  logs with records but no CURRENT file, or a CURRENT file that names a missing manifest.
 *  None when it opens as before, and for a directory without records, which opens as a new
 *  database. LevelDB would take a directory without CURRENT for a new database and keep
 *  only what its logs hold. */
std::optional<std::string> DamagedDatabaseReason(const fs::path& path);

/** What a point read found: the distinction between the last two matters, since a record that
 *  no longer decodes must not be taken for one that was never written. */
enum class DBRead {
    FOUND,
    ABSENT,
    UNDECODABLE,
};

bool DestroyDB(const std::string& path_str);

/** A write-only buffer that serialises one key or value after another, keeping its storage.
 *  A batch of a million small records spends much of its own time appending a few bytes at a
 *  time; here an append within the storage is one copy. */
class DBBatchStream
{
    //! Its size is the storage; bytes from m_used on are spare.
    SerializeData m_buf;
    size_t m_used{0};

public:
    void write(Span<const std::byte> src)
    {
        if (m_buf.size() - m_used < src.size()) m_buf.resize(std::max(2 * m_buf.size(), m_used + src.size()));
        if (!src.empty()) std::memcpy(m_buf.data() + m_used, src.data(), src.size());
        m_used += src.size();
    }

    template <typename T>
    DBBatchStream& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }

    Span<std::byte> Bytes() { return {m_buf.data(), m_used}; }
    void clear() { m_used = 0; }
};

/** A set of writes applied atomically by CDBWrapper::WriteBatch. One thread at a time; must
 *  not outlive its wrapper. */
class CDBBatch
{
    friend class CDBWrapper;

private:
    const CDBWrapper& m_parent;

    struct WriteBatchImpl;
    const std::unique_ptr<WriteBatchImpl> m_write_batch;

    DBBatchStream m_key_stream{};
    DBBatchStream m_value_stream{};

    size_t m_size_estimate{0};

    void WriteImpl(Span<const std::byte> key, Span<std::byte> value);
    void EraseImpl(Span<const std::byte> key);

public:
    explicit CDBBatch(const CDBWrapper& parent);
    ~CDBBatch();
    void Clear();

    template <typename K, typename V>
    void Write(const K& key, const V& value)
    {
        m_key_stream.clear();
        m_value_stream.clear();
        m_key_stream << key;
        m_value_stream << value;
        WriteImpl(m_key_stream.Bytes(), m_value_stream.Bytes());
    }

    template <typename K>
    void Erase(const K& key)
    {
        m_key_stream.clear();
        m_key_stream << key;
        EraseImpl(m_key_stream.Bytes());
    }

    /** Bytes the batch takes in LevelDB's log, estimated as entries are added. */
    size_t ApproximateSize() const { return m_size_estimate; }
};

/** A walk in bytewise key order. Values are de-obfuscated; keys are stored plain. */
class CDBIterator
{
public:
    struct IteratorImpl;

private:
    const CDBWrapper& m_parent;
    const std::unique_ptr<IteratorImpl> m_iterator;

    void SeekImpl(Span<const std::byte> key);
    Span<const std::byte> GetKeyImpl() const;
    Span<const std::byte> GetValueImpl() const;

public:
    CDBIterator(const CDBWrapper& parent, std::unique_ptr<IteratorImpl> iterator);
    ~CDBIterator();

    bool Valid() const;
    void SeekToFirst();

    template <typename K>
    void Seek(const K& key)
    {
        DataStream ssKey{};
        ssKey.reserve(DBWRAPPER_PREALLOC_KEY_SIZE);
        ssKey << key;
        SeekImpl(ssKey);
    }

    void Next();

    template <typename K>
    bool GetKey(K& key) const
    {
        try {
            DataStream ssKey{GetKeyImpl()};
            ssKey >> key;
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    template <typename V>
    bool GetValue(V& value) const
    {
        try {
            DataStream ssValue{GetValueImpl()};
            ssValue.Xor(dbwrapper_private::GetObfuscateKey(m_parent));
            ssValue >> value;
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }
};

struct LevelDBContext;

/**
 * One LevelDB database as a typed key-value store. Keys and values are serialised; values (not
 * keys) are XORed with the database's obfuscation key, fixed for its life. Every LevelDB failure
 * but a missing key throws dbwrapper_error. No lock of its own: LevelDB is thread-safe.
 */
class CDBWrapper
{
    friend const std::vector<std::byte>& dbwrapper_private::GetObfuscateKey(const CDBWrapper& w);

private:
    //! Set for the whole life of the wrapper.
    std::unique_ptr<LevelDBContext> m_db_context;

    //! The stem of the path, for log lines.
    std::string m_db_name;

    //! All zero when the database is not obfuscated.
    std::vector<std::byte> m_obfuscate_key;


    fs::path m_db_path;
    bool m_in_memory;

    std::optional<std::string> ReadImpl(Span<const std::byte> key) const;
    bool ExistsImpl(Span<const std::byte> key) const;
    size_t EstimateSizeImpl(Span<const std::byte> key1, Span<const std::byte> key2) const;
    auto& DBContext() const { return *Assert(m_db_context); }
    /** Logs a stored value that does not decode; the reader then reports UNDECODABLE. */
    void LogUndecodable(Span<const std::byte> key, const std::exception& e) const;

public:
    //! The record holding the key: a zero byte and "obfuscate_key", serialised as a string.
    static const std::string OBFUSCATE_KEY_KEY;
    static constexpr unsigned int OBFUSCATE_KEY_NUM_BYTES = 8;

    explicit CDBWrapper(const DBParams& params);
    ~CDBWrapper();

    CDBWrapper(const CDBWrapper&) = delete;
    CDBWrapper& operator=(const CDBWrapper&) = delete;

    /** Tells a missing record from one whose stored bytes do not decode (logged). */
    template <typename K, typename V>
    DBRead ReadValue(const K& key, V& value) const
    {
        DataStream ssKey{};
        ssKey.reserve(DBWRAPPER_PREALLOC_KEY_SIZE);
        ssKey << key;
        std::optional<std::string> strValue{ReadImpl(ssKey)};
        if (!strValue) return DBRead::ABSENT;
        try {
            DataStream ssValue{MakeByteSpan(*strValue)};
            ssValue.Xor(m_obfuscate_key);
            ssValue >> value;
        } catch (const std::exception& e) {
            LogUndecodable(ssKey, e);
            return DBRead::UNDECODABLE;
        }
        return DBRead::FOUND;
    }

    /** True when the record exists and decodes. */
    template <typename K, typename V>
    bool Read(const K& key, V& value) const
    {
        return ReadValue(key, value) == DBRead::FOUND;
    }

    template <typename K, typename V>
    bool Write(const K& key, const V& value, bool fSync = false)
    {
        CDBBatch batch(*this);
        batch.Write(key, value);
        return WriteBatch(batch, fSync);
    }

    /** The path for a database on disk; nothing for an in-memory one. */
    std::optional<fs::path> StoragePath() const
    {
        if (m_in_memory) return {};
        return m_db_path;
    }

    template <typename K>
    bool Exists(const K& key) const
    {
        DataStream ssKey{};
        ssKey.reserve(DBWRAPPER_PREALLOC_KEY_SIZE);
        ssKey << key;
        return ExistsImpl(ssKey);
    }

    template <typename K>
    bool Erase(const K& key, bool fSync = false)
    {
        CDBBatch batch(*this);
        batch.Erase(key);
        return WriteBatch(batch, fSync);
    }

    /** Applies the batch atomically; true (failures throw). The batch is not cleared. */
    bool WriteBatch(CDBBatch& batch, bool fSync = false);

    /** LevelDB's estimate of its own memory use; 0 when unavailable. */
    size_t DynamicMemoryUsage() const;

    CDBIterator* NewIterator();

    bool IsEmpty();

    /** Approximate on-disk bytes of the keys in [key_begin, key_end). */
    template <typename K>
    size_t EstimateSize(const K& key_begin, const K& key_end) const
    {
        DataStream ssKey1{}, ssKey2{};
        ssKey1.reserve(DBWRAPPER_PREALLOC_KEY_SIZE);
        ssKey2.reserve(DBWRAPPER_PREALLOC_KEY_SIZE);
        ssKey1 << key_begin;
        ssKey2 << key_end;
        return EstimateSizeImpl(ssKey1, ssKey2);
    }
};

#endif // VORLENT_DBWRAPPER_H
