#include <dbwrapper.h>

#include <logging.h>
#include <random.h>
#include <tinyformat.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/helpers/memenv.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/slice.h>
#include <leveldb/status.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>

// LevelDB's slices point to char; this only changes the pointer type, so the bytes must stay alive
// as long as the slice is used.
static auto CharCast(const std::byte* data) { return reinterpret_cast<const char*>(data); }

std::function<void(const fs::path&)> dbwrapper_private::g_wipe_hook;

namespace {
/** The default environment, but for the test hook before each removal of a wipe. */
class WipeHookEnv : public leveldb::EnvWrapper
{
public:
    WipeHookEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}
    leveldb::Status RemoveFile(const std::string& f) override
    {
        // The hook is called unchecked, so this environment may be used only while a hook is set.
        dbwrapper_private::g_wipe_hook(fs::PathFromString(f));
        return target()->RemoveFile(f);
    }
};

/** Whether the file is one of LevelDB's tables or a log holding records. A manifest alone
 *  is what a new database leaves when it stops before its CURRENT file is written. */
bool HoldsRecords(const fs::path& file)
{
    const std::string name = fs::PathToString(file.filename());
    const size_t dot = name.find('.');
    // Table and log names are a number and an extension, as in 000005.ldb. CURRENT and
    // MANIFEST-000004 have no dot, and LOG.old fails the digit test below.
    if (dot == 0 || dot == std::string::npos) return false;
    if (!std::all_of(name.begin(), name.begin() + dot, [](char c) { return c >= '0' && c <= '9'; })) return false;
    const std::string ext = name.substr(dot);
    std::error_code ec;
    // The size is read before ec is tested, so a log whose size can't be determined doesn't count
    // as holding records.
    return ext == ".ldb" || ext == ".sst" || (ext == ".log" && fs::file_size(file, ec) > 0 && !ec);
}
} // namespace

std::optional<std::string> DamagedDatabaseReason(const fs::path& path)
{
    std::error_code ec;
    // A path that does not exist yet is not damage: opening it creates a new database.
    if (!fs::is_directory(path, ec)) return std::nullopt;
    const fs::path current = path / "CURRENT";
    if (!fs::exists(current, ec)) {
        for (const auto& entry : fs::directory_iterator(path, ec)) {
            if (HoldsRecords(entry.path())) return strprintf("%s holds database files but no CURRENT file", fs::PathToString(path));
        }
        return std::nullopt;
    }
    // CURRENT holds one line, the name of the live manifest. The slash test below keeps the lookup
    // to a plain name within this directory.
    std::ifstream in{current};
    std::string manifest;
    std::getline(in, manifest);
    // LevelDB reports a CURRENT file of any other shape itself.
    if (!manifest.starts_with("MANIFEST-") || manifest.find('/') != std::string::npos) return std::nullopt;
    if (!fs::exists(path / fs::PathFromString(manifest), ec)) {
        return strprintf("the CURRENT file of %s names %s, which is missing", fs::PathToString(path), manifest);
    }
    return std::nullopt;
}

bool DestroyDB(const std::string& path_str)
{
    return leveldb::DestroyDB(path_str, {}).ok();
}

/** Logs a failed status and throws it as dbwrapper_error. */
static void HandleError(const leveldb::Status& status)
{
    if (status.ok()) return;
    const std::string errmsg = "Fatal LevelDB error: " + status.ToString();
    LogMessage(VLLog::Level::Info, "%s\n", errmsg);
    LogMessage(VLLog::Level::Info, "You can use -debug=leveldb to get more complete diagnostic messages\n");
    throw dbwrapper_error(errmsg);
}

// Formats into a small stack buffer first and goes to the heap only for long messages, so that
// usual lines cost no allocation.
void dbwrapper_private::LogLevelDBMessage(const char* format, va_list ap)
{
    if (!LogInstance().WillLogCategoryLevel(VLLog::LEVELDB, VLLog::Level::Debug)) return;
    char buffer[500];
    constexpr int SMALL = sizeof(buffer);
    constexpr int LARGE = 30000;
    std::unique_ptr<char[]> large;
    char* base = buffer;
    int bufsize = SMALL;
    va_list backup_ap;
    va_copy(backup_ap, ap);
    int n = std::vsnprintf(base, bufsize, format, backup_ap);
    va_end(backup_ap);
    // The return value is the full text length without the terminating zero, so 499 characters
    // still fit in the 500 bytes and 500 do not.
    if (n >= SMALL) {
        large = std::make_unique<char[]>(LARGE);
        base = large.get();
        bufsize = LARGE;
        // The first attempt consumed its copy of the arguments: take another one.
        va_copy(backup_ap, ap);
        n = std::vsnprintf(base, bufsize, format, backup_ap);
        va_end(backup_ap);
    }
    if (n < 0) n = 0;
    // For a cut text n is the length it would have had: at 40,000 only the 29,999 characters
    // actually in the buffer are taken.
    std::string text(base, std::min(n, bufsize - 1));
    // Together with the pop below this strips one trailing newline if there is one, as the log
    // call adds its own.
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    text.pop_back();
    LogCategoryMessage(VLLog::LEVELDB, VLLog::Level::Debug, "%s\n", text);
}

/** LevelDB's own messages, one debug line each in category leveldb. */
class CVorlentLevelDBLogger : public leveldb::Logger
{
public:
    void Logv(const char* format, va_list ap) override { dbwrapper_private::LogLevelDBMessage(format, ap); }
};

// Holds all that LevelDB borrows by raw pointer. As a member of CDBWrapper built before the
// constructor's body runs, it also frees everything when opening throws.
struct LevelDBContext {
    //! Owned; only set for in-memory databases.
    leveldb::Env* penv{nullptr};
    leveldb::Options options;
    leveldb::ReadOptions readoptions;
    leveldb::ReadOptions iteroptions;
    leveldb::WriteOptions writeoptions;
    leveldb::WriteOptions syncoptions;
    leveldb::DB* pdb{nullptr};

    // The database goes first because closing it still uses the filter policy, logger, cache and
    // environment; LevelDB leaves deleting these to whoever supplied them. Deleting penv does
    // nothing for a database on disk, whose default environment is not owned here.
    ~LevelDBContext()
    {
        delete pdb;
        pdb = nullptr;
        delete options.filter_policy;
        options.filter_policy = nullptr;
        delete options.info_log;
        options.info_log = nullptr;
        delete options.block_cache;
        options.block_cache = nullptr;
        delete penv;
        options.env = nullptr;
    }
};

// Splits the cache budget: half for the block cache, a quarter for the write buffer. LevelDB can
// hold two write buffers at once, one filling while the other is flushed, so 8 MiB gives 4 MiB of
// blocks and up to 2 x 2 MiB of buffers. The caller takes over the cache, filter policy and logger
// allocated here.
static leveldb::Options GetOptions(size_t nCacheSize)
{
    leveldb::Options options;
    options.block_cache = leveldb::NewLRUCache(nCacheSize / 2);
    options.write_buffer_size = nCacheSize / 4;
    // Ten bits per key let about 99% of lookups for absent keys skip reading a table block.
    options.filter_policy = leveldb::NewBloomFilterPolicy(10);
    options.compression = leveldb::kNoCompression;
    options.info_log = new CVorlentLevelDBLogger();
    options.paranoid_checks = true;
    // LevelDB's default of 1,000 mapped tables stays: Debian's 1.23 keeps at most a fifth of the
    // soft descriptor limit open for reading, so the limit itself guards the descriptors.
    const int default_open_files = leveldb::Options().max_open_files;
    LogCategoryMessage(VLLog::LEVELDB, VLLog::Level::Debug, "LevelDB using max_open_files=%d (default=%d)\n",
                       options.max_open_files, default_open_files);
    options.create_if_missing = true;
    return options;
}

struct CDBBatch::WriteBatchImpl {
    leveldb::WriteBatch batch;
};

// The explicit length is needed because the literal starts with a zero byte, at which a plain C
// string would end: 1 + 13 characters make 14.
const std::string CDBWrapper::OBFUSCATE_KEY_KEY("\000obfuscate_key", 14);

// The order matters: wiping or the damage check comes before the open, and the key is settled last
// because it is itself a record read and written through this wrapper.
CDBWrapper::CDBWrapper(const DBParams& params)
    : m_db_context{std::make_unique<LevelDBContext>()}, m_db_name{fs::PathToString(params.path.stem())},
      m_db_path{params.path}, m_in_memory{params.in_memory}
{
    DBContext().penv = nullptr;
    DBContext().readoptions.verify_checksums = true;
    DBContext().iteroptions.verify_checksums = true;
    // Long walks would otherwise push the blocks that point reads use out of the cache.
    DBContext().iteroptions.fill_cache = false;
    DBContext().syncoptions.sync = true;
    DBContext().options = GetOptions(params.cache_size);
    if (params.in_memory) {
        DBContext().penv = leveldb::NewMemEnv(leveldb::Env::Default());
        DBContext().options.env = DBContext().penv;
    } else {
        if (params.wipe_existing) {
            LogMessage(VLLog::Level::Info, "Wiping LevelDB in %s\n", fs::PathToString(params.path));
            // A copy, so that the hook environment, a local of this block, does not stay in the
            // options the database is opened with.
            leveldb::Options options = DBContext().options;
            WipeHookEnv hook_env;
            if (dbwrapper_private::g_wipe_hook) options.env = &hook_env;
            leveldb::Status result = leveldb::DestroyDB(fs::PathToString(params.path), options);
            HandleError(result);
            if (dbwrapper_private::g_wipe_hook) dbwrapper_private::g_wipe_hook(params.path);
        } else if (const auto damage = DamagedDatabaseReason(params.path)) {
            // Opened, it would be a new database that has silently lost the old records.
            HandleError(leveldb::Status::Corruption(*damage));
        }
        TryCreateDirectories(params.path);
        LogMessage(VLLog::Level::Info, "Opening LevelDB in %s\n", fs::PathToString(params.path));
    }
    // On failure HandleError throws from the constructor; the wrapper's destructor then does not
    // run, but its members are still destroyed.
    leveldb::Status status = leveldb::DB::Open(DBContext().options, fs::PathToString(params.path), &DBContext().pdb);
    HandleError(status);
    LogMessage(VLLog::Level::Info, "Opened LevelDB successfully\n");

    if (params.options.compact_on_open) {
        LogMessage(VLLog::Level::Info, "Starting database compaction of %s\n", fs::PathToString(params.path));
        // Two null bounds mean the whole key range.
        DBContext().pdb->CompactRange(nullptr, nullptr);
        LogMessage(VLLog::Level::Info, "Finished database compaction of %s\n", fs::PathToString(params.path));
    }

    // The key record itself is stored with the all-zero key, that is in plain.
    m_obfuscate_key = std::vector<std::byte>(OBFUSCATE_KEY_NUM_BYTES, std::byte{0});
    std::vector<std::byte> stored;
    const bool key_exists = Read(OBFUSCATE_KEY_KEY, stored);
    if (key_exists) {
        m_obfuscate_key = std::move(stored);
    } else if (params.obfuscate && IsEmpty()) {
        // Only a database without any record may get a key: older records would stop decoding.
        std::vector<std::byte> new_key(OBFUSCATE_KEY_NUM_BYTES);
        GetRandBytes(Span<unsigned char>{reinterpret_cast<unsigned char*>(new_key.data()), new_key.size()});
        Write(OBFUSCATE_KEY_KEY, new_key);
        m_obfuscate_key = std::move(new_key);
        LogMessage(VLLog::Level::Info, "Wrote new obfuscate key for %s: %s\n", fs::PathToString(params.path),
                   HexStr(m_obfuscate_key));
    }
    LogMessage(VLLog::Level::Info, "Using obfuscation key for %s: %s\n", fs::PathToString(params.path), HexStr(m_obfuscate_key));
}

// Defaulted here and not in the header, where LevelDBContext is incomplete and the unique_ptr
// could not delete it. The iterator and batch destructors below are placed here for the same
// reason.
CDBWrapper::~CDBWrapper() = default;

void CDBWrapper::LogUndecodable(Span<const std::byte> key, const std::exception& e) const
{
    LogMessage(VLLog::Level::Error, "%s: stored value of key %s does not decode: %s\n", m_db_name, HexStr(key), e.what());
}

bool CDBWrapper::WriteBatch(CDBBatch& batch, bool fSync)
{
    // Asked once up front, so that the memory property is queried only when it will be logged and
    // the before and after figures come as a pair.
    const bool log_memory = LogInstance().WillLogCategoryLevel(VLLog::LEVELDB, VLLog::Level::Debug);
    double mem_before = 0;
    if (log_memory) mem_before = DynamicMemoryUsage() / 1024.0 / 1024;
    leveldb::Status status = DBContext().pdb->Write(fSync ? DBContext().syncoptions : DBContext().writeoptions, &batch.m_write_batch->batch);
    HandleError(status);
    if (log_memory) {
        const double mem_after = DynamicMemoryUsage() / 1024.0 / 1024;
        LogCategoryMessage(VLLog::LEVELDB, VLLog::Level::Debug, "WriteBatch memory usage: db=%s, before=%.1fMiB, after=%.1fMiB\n",
                           m_db_name, mem_before, mem_after);
    }
    return true;
}

size_t CDBWrapper::DynamicMemoryUsage() const
{
    std::string memory;
    std::optional<size_t> parsed;
    // The property arrives as decimal text, and the second operand both parses it and tests the
    // result.
    if (!DBContext().pdb->GetProperty("leveldb.approximate-memory-usage", &memory) ||
        !(parsed = ToIntegral<size_t>(memory))) {
        LogCategoryMessage(VLLog::LEVELDB, VLLog::Level::Debug, "Failed to get approximate-memory-usage property\n");
        return 0;
    }
    return *parsed;
}

// Returns the value as stored, still XORed; ReadValue decodes it. Only a missing key gives
// nullopt, as any other failure throws in HandleError, so the last return is reached only with a
// value.
std::optional<std::string> CDBWrapper::ReadImpl(Span<const std::byte> key) const
{
    leveldb::Slice slKey(CharCast(key.data()), key.size());
    std::string strValue;
    leveldb::Status status = DBContext().pdb->Get(DBContext().readoptions, slKey, &strValue);
    if (!status.ok()) {
        if (status.IsNotFound()) return std::nullopt;
        LogMessage(VLLog::Level::Error, "LevelDB read failure: %s\n", status.ToString());
        HandleError(status);
    }
    return strValue;
}

// Fetches the whole value and discards it, so it costs as much as a read, but the value need not
// decode.
bool CDBWrapper::ExistsImpl(Span<const std::byte> key) const
{
    leveldb::Slice slKey(CharCast(key.data()), key.size());
    std::string strValue;
    leveldb::Status status = DBContext().pdb->Get(DBContext().readoptions, slKey, &strValue);
    if (!status.ok()) {
        if (status.IsNotFound()) return false;
        LogMessage(VLLog::Level::Error, "LevelDB read failure: %s\n", status.ToString());
        HandleError(status);
    }
    return true;
}

// Works from table file offsets without reading the records, so data still in the write buffer may
// not be counted.
size_t CDBWrapper::EstimateSizeImpl(Span<const std::byte> key1, Span<const std::byte> key2) const
{
    leveldb::Slice slKey1(CharCast(key1.data()), key1.size());
    leveldb::Slice slKey2(CharCast(key2.data()), key2.size());
    uint64_t size = 0;
    leveldb::Range range(slKey1, slKey2);
    DBContext().pdb->GetApproximateSizes(&range, 1, &size);
    return size;
}

bool CDBWrapper::IsEmpty()
{
    std::unique_ptr<CDBIterator> it(NewIterator());
    it->SeekToFirst();
    return !(it->Valid());
}

// Takes ownership of the LevelDB iterator. It must be deleted before the database, so no
// CDBIterator may outlive its wrapper.
struct CDBIterator::IteratorImpl {
    const std::unique_ptr<leveldb::Iterator> iter;
    explicit IteratorImpl(leveldb::Iterator* _iter) : iter{_iter} {}
};

// The caller owns the returned iterator. It sees the database as it was at this call; later writes
// don't show up in it.
CDBIterator* CDBWrapper::NewIterator()
{
    return new CDBIterator{*this, std::make_unique<CDBIterator::IteratorImpl>(DBContext().pdb->NewIterator(DBContext().iteroptions))};
}

CDBIterator::CDBIterator(const CDBWrapper& parent, std::unique_ptr<IteratorImpl> iterator)
    : m_parent(parent), m_iterator{std::move(iterator)} {}

CDBIterator::~CDBIterator() = default;

// False means the walk ended without an error, since a failure throws instead. It must have
// returned true at the current position before a key or value is fetched.
bool CDBIterator::Valid() const
{
    // A table block that fails its checksum is skipped by LevelDB's walk, which goes on with
    // the next block and keeps the failure only in its status: a walk that ended on it, or
    // went on past it, would pass for a complete one. Asked at every step, so that a walk
    // that stops early on its own (at the end of its key prefix) is covered too.
    HandleError(m_iterator->iter->status());
    return m_iterator->iter->Valid();
}
void CDBIterator::SeekToFirst() { m_iterator->iter->SeekToFirst(); }
void CDBIterator::Next() { m_iterator->iter->Next(); }

// Stops at the first key not less than the given one, so the caller must check the key itself when
// it wants an exact match or a prefix.
void CDBIterator::SeekImpl(Span<const std::byte> key)
{
    leveldb::Slice slKey(CharCast(key.data()), key.size());
    m_iterator->iter->Seek(slKey);
}

// The span points into memory of the LevelDB iterator and holds only until it moves; GetKey and
// GetValue therefore copy it into a stream first.
Span<const std::byte> CDBIterator::GetKeyImpl() const
{
    const leveldb::Slice s{m_iterator->iter->key()};
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

Span<const std::byte> CDBIterator::GetValueImpl() const
{
    const leveldb::Slice s{m_iterator->iter->value()};
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

CDBBatch::CDBBatch(const CDBWrapper& parent) : m_parent{parent}, m_write_batch{std::make_unique<CDBBatch::WriteBatchImpl>()} {}

CDBBatch::~CDBBatch() = default;

void CDBBatch::Clear()
{
    m_write_batch->batch.Clear();
    m_size_estimate = 0;
}

// XORs the value in place, so the caller's buffer is changed; Write passes its own scratch stream
// and clears it before the next record. Put copies both slices, which lets that storage be reused
// at once.
void CDBBatch::WriteImpl(Span<const std::byte> key, Span<std::byte> value)
{
    leveldb::Slice slKey(CharCast(key.data()), key.size());
    util::Xor(value, dbwrapper_private::GetObfuscateKey(m_parent));
    leveldb::Slice slValue(CharCast(value.data()), value.size());
    m_write_batch->batch.Put(slKey, slValue);
    // LevelDB's log record: a tag byte and a varint length per field (two bytes above 127).
    m_size_estimate += 3 + (slKey.size() > 127) + slKey.size() + (slValue.size() > 127) + slValue.size();
}

void CDBBatch::EraseImpl(Span<const std::byte> key)
{
    leveldb::Slice slKey(CharCast(key.data()), key.size());
    m_write_batch->batch.Delete(slKey);
    // A deletion has no value, so one tag byte and one length byte remain: a 33-byte key adds 2 +
    // 0 + 33 = 35.
    m_size_estimate += 2 + (slKey.size() > 127) + slKey.size();
}

namespace dbwrapper_private {
// Returns a reference to the wrapper's member, not a copy: it must not be kept beyond the
// wrapper's life.
const std::vector<std::byte>& GetObfuscateKey(const CDBWrapper& w)
{
    return w.m_obfuscate_key;
}
} // namespace dbwrapper_private
