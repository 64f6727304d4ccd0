/*
 * Builds a filter for each appended block, keeps it in flat files and answers lookups by block
 * through a key-value database. An append chains the new filter header to the previous one, writes
 * the record to the file, then the entry that points at it, and only then advances
 * m_next_filter_pos and m_last_header. Initialization reloads these two members; a rewind reloads
 * the header but leaves the position where it is. Lookups work from the stored entries and do not
 * use either member. The functions at the end keep one index per filter type in a global map.
 */
#include <index/blockfilterindex.h>

#include <common/args.h>
#include <crypto/common.h>
#include <dbwrapper.h>
#include <index/db_key.h>
#include <hash.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <serialize.h>
#include <streams.h>
#include <undo.h>
#include <validation.h>

#include <map>
#include <stdexcept>

/* The index database:
 *   'P'                        -> the next write position in the flat files (with the locator)
 *   't' + height (32-bit BE)   -> block hash, filter hash, filter header, record position
 *   's' + block hash           -> filter hash, filter header, record position (rewound blocks)
 * Big-endian heights make the key order the height order.
 */
constexpr uint8_t DB_FILTER_POS{'P'};

constexpr unsigned int MAX_FLTR_FILE_SIZE = 0x1000000; // 16 MiB
// Step by which a filter file is pre-allocated, so that small records do not each extend it; 16
// steps fill one file.
constexpr unsigned int FLTR_FILE_CHUNK_SIZE = 0x100000; // 1 MiB
//! Checkpoint headers cached; 2,000 cover two million blocks.
constexpr size_t CF_HEADERS_CACHE_MAX_SZ{2000};

namespace {

// Supplies the error text for the shared height key template, so that a bad key is reported under
// this index's name.
struct FilterKeys {
    static constexpr const char* HEIGHT_KEY_ERROR{"Invalid format for block filter index DB height key"};
};
using DBHeightKey = index_util::DBHeightKey<FilterKeys>;
using index_util::DBHashKey;
using index_util::DB_BLOCK_HASH;
using index_util::DB_BLOCK_HEIGHT;

// One index entry. The hash doubles as the checksum of the encoded filter when the record is read
// back, and pos names the first byte of the record. The field order in SERIALIZE_METHODS is the
// stored format: changing it makes existing databases unreadable.
struct DBVal {
    uint256 hash;
    uint256 header;
    FlatFilePos pos;

    SERIALIZE_METHODS(DBVal, obj) { READWRITE(obj.hash, obj.header, obj.pos); }
};



// Owns the indexes. A std::map does not move its elements, so a pointer to one stays valid while
// others are added.
std::map<BlockFilterType, BlockFilterIndex> g_filter_indexes;


// Tries the height key first and uses the block hash stored there to tell whose entry it is. After
// a reorganization at height 100, the height key holds the new block, and the old one is found by
// its hash. A height with no entry at all ends the search without a try of the hash key.
bool LookupOne(const CDBWrapper& db, const CBlockIndex* block_index, DBVal& result)
{
    // The height entry serves blocks of the index's chain, the hash entry rewound ones.
    std::pair<uint256, DBVal> read_out;
    if (!db.Read(DBHeightKey(block_index->nHeight), read_out)) return false;
    if (read_out.first == block_index->GetBlockHash()) {
        result = std::move(read_out.second);
        return true;
    }
    return db.Read(DBHashKey(block_index->GetBlockHash()), result);
}

// Collects entries in two passes: a forward scan of the height keys, then a walk back from
// stop_index through pprev that takes entries of other branches from the hash keys. Every height
// in the range must have a height entry, or the call fails. After a failure in the second pass,
// results is already resized and may be partly filled.
bool LookupRange(CDBWrapper& db, const std::string& index_name, int start_height, const CBlockIndex* stop_index, std::vector<DBVal>& results)
{
    if (start_height < 0) {
        LogMessage(VLLog::Level::Error, "%s: start height (%d) is negative\n", __func__, start_height);
        return false;
    }
    if (start_height > stop_index->nHeight) {
        LogMessage(VLLog::Level::Error, "%s: start height (%d) is greater than stop height (%d)\n", __func__, start_height, stop_index->nHeight);
        return false;
    }

    // Both ends count: heights 100 to 102 give 3 slots, with height 102 at index 2. The checks
    // above keep the difference from being negative before the cast.
    const size_t results_size = static_cast<size_t>(stop_index->nHeight - start_height + 1);
    std::vector<std::pair<uint256, DBVal>> values(results_size);

    DBHeightKey key(start_height);
    std::unique_ptr<CDBIterator> db_it(db.NewIterator());
    db_it->Seek(DBHeightKey(start_height));
    for (int height = start_height; height <= stop_index->nHeight; ++height) {
        // Asking for exactly the expected height catches a gap as well as the end of the height
        // entries, where keys of another kind may follow.
        if (!db_it->Valid() || !db_it->GetKey(key) || key.height != height) return false;
        const size_t i = static_cast<size_t>(height - start_height);
        if (!db_it->GetValue(values[i])) {
            LogMessage(VLLog::Level::Error, "%s: unable to read value in %s at key (%c, %d)\n", __func__, index_name, DB_BLOCK_HEIGHT, height);
            return false;
        }
        db_it->Next();
    }

    results.resize(results_size);
    // The height entries may follow another branch; the stop block's chain decides.
    for (const CBlockIndex* block_index = stop_index; block_index && block_index->nHeight >= start_height; block_index = block_index->pprev) {
        const uint256 block_hash = block_index->GetBlockHash();
        const size_t i = static_cast<size_t>(block_index->nHeight - start_height);
        if (block_hash == values[i].first) {
            // The walk lowers the height by one each time, so a slot is visited once and its value
            // can be moved out.
            results[i] = std::move(values[i].second);
            continue;
        }
        if (!db.Read(DBHashKey(block_hash), results[i])) {
            LogMessage(VLLog::Level::Error, "%s: unable to read value in %s at key (%c, %s)\n", __func__, index_name, DB_BLOCK_HASH,
                       block_hash.ToString());
            return false;
        }
    }
    return true;
}

} // namespace

BlockFilterIndex::BlockFilterIndex(std::unique_ptr<interfaces::Chain> chain, BlockFilterType filter_type, size_t n_cache_size,
                                   bool f_memory, bool f_wipe)
    : BaseIndex(std::move(chain), BlockFilterTypeName(filter_type) + " block filter index"), m_filter_type(filter_type)
{
    const std::string& filter_name = BlockFilterTypeName(filter_type);
    // Checked ahead of the steps below, so no directory or database is made for an unknown type.
    if (filter_name.empty()) throw std::invalid_argument("unknown filter_type");

    const fs::path path = gArgs.GetDataDir(true) / "indexes" / "blockfilter" / fs::PathFromString(filter_name);
    fs::create_directories(path);

    // f_memory and f_wipe reach only the database, not the flat files. After a wipe no position is
    // stored, so CustomInit starts again at file 0 and old records are written over.
    m_db = std::make_unique<BaseIndex::DB>(path / "db", n_cache_size, f_memory, f_wipe);
    m_filter_fileseq = std::make_unique<FlatFileSeq>(path, "fltr", FLTR_FILE_CHUNK_SIZE);
}

BlockFilterIndex::~BlockFilterIndex()
{
    // The base's members outlive this object's; the thread must not reach them after.
    Interrupt();
    Stop();
}

// Restores the write position and the last header. A position that cannot be decoded fails the
// start, while an absent one means a new index. An empty block means nothing is indexed yet, and
// m_last_header keeps its initial value for the first append.
bool BlockFilterIndex::CustomInit(const std::optional<interfaces::BlockKey>& block)
{
    const DBRead read = m_db->ReadValue(DB_FILTER_POS, m_next_filter_pos);
    if (read == DBRead::UNDECODABLE) {
        LogMessage(VLLog::Level::Error, "%s: Cannot read current %s state; index may be corrupted\n", __func__, GetName());
        return false;
    }
    if (read == DBRead::ABSENT) {
        // A new index writes its first record at the start of file 0.
        m_next_filter_pos.nFile = 0;
        m_next_filter_pos.nPos = 0;
    }

    if (block) {
        // The next filter header is chained to this one, so it must belong to the very block the
        // index resumes from.
        const std::optional<uint256> header = ReadFilterHeader(block->height, block->hash);
        if (!header) {
            LogMessage(VLLog::Level::Error, "Cannot read last block filter header; index may be corrupted\n");
            return false;
        }
        m_last_header = *header;
    }
    return true;
}

// Flushes the current filter file and adds the position to the caller's batch; writing that batch
// is left to the caller.
bool BlockFilterIndex::CustomCommit(CDBBatch& batch)
{
    const FlatFilePos& pos = m_next_filter_pos;

    // The records up to the position must be on disk before the position is.
    AutoFile file{m_filter_fileseq->Open(pos)};
    if (file.IsNull()) {
        LogMessage(VLLog::Level::Error, "%s: Failed to open filter file %d\n", __func__, pos.nFile);
        return false;
    }
    if (!file.Commit()) {
        LogMessage(VLLog::Level::Error, "%s: Failed to commit filter file %d\n", __func__, pos.nFile);
        return false;
    }

    // Appends do not store the position themselves. A restart without a commit resumes from the
    // last stored one and writes over the records after it.
    batch.Write(DB_FILTER_POS, pos);
    return true;
}

// Reads the block hash and the encoded filter in the order WriteFilterToDisk stores them. A null
// position, a file that does not open, a short record or a checksum mismatch gives false and
// leaves the output filter as it was.
bool BlockFilterIndex::ReadFilterFromDisk(const FlatFilePos& pos, const uint256& hash, BlockFilter& filter) const
{
    if (pos.IsNull()) return false;
    AutoFile filein{m_filter_fileseq->Open(pos, true)};
    if (filein.IsNull()) return false;

    uint256 block_hash;
    std::vector<uint8_t> encoded_filter;
    try {
        filein >> block_hash >> encoded_filter;
        if (Hash(encoded_filter) != hash) {
            LogMessage(VLLog::Level::Error, "Checksum mismatch in filter decode.\n");
            return false;
        }
        // The hash matched: the code need not be walked again.
        filter = BlockFilter(GetFilterType(), block_hash, std::move(encoded_filter), /*skip_decode_check=*/true);
    } catch (const std::exception& e) {
        LogMessage(VLLog::Level::Error, "%s: Failed to deserialize block filter from disk: %s\n", __func__, e.what());
        return false;
    }
    return true;
}

// Returns the size of the record, or 0 on failure; a record holds at least a block hash, so 0 is
// never a real size. pos may move to the start of the next file but is not advanced past the
// record: Write does that once the entry is stored.
size_t BlockFilterIndex::WriteFilterToDisk(FlatFilePos& pos, const BlockFilter& filter)
{
    assert(filter.GetFilterType() == GetFilterType());

    // Must equal the bytes streamed below, the length prefix of the encoded filter included,
    // because the caller advances the position by this number.
    const size_t data_size = GetSerializeSize(filter.GetBlockHash()) + GetSerializeSize(filter.GetEncodedFilter());

    // A record that would pass the end of the file starts the next one; the file it
    // leaves is cut to its last record.
    if (pos.nPos + data_size > MAX_FLTR_FILE_SIZE) {
        // With 16,777,000 bytes used, a 300-byte record would end at 16,777,300, past the limit of
        // 16,777,216: the file is cut to 16,777,000 and the record opens the next one. A record
        // that ends exactly at the limit still fits.
        AutoFile last_file{m_filter_fileseq->Open(pos)};
        if (last_file.IsNull()) {
            LogMessage(VLLog::Level::Error, "%s: Failed to open filter file %d\n", __func__, pos.nFile);
            return 0;
        }
        if (!last_file.Truncate(pos.nPos)) {
            LogMessage(VLLog::Level::Error, "%s: Failed to truncate filter file %d\n", __func__, pos.nFile);
            return 0;
        }
        // Needed here because CustomCommit flushes only the file of the current position, and that
        // is about to change.
        if (!last_file.Commit()) {
            LogMessage(VLLog::Level::Error, "%s: Failed to commit filter file %d\n", __func__, pos.nFile);
            return 0;
        }
        pos.nFile++;
        pos.nPos = 0;
    }

    // Room is reserved before the record is written, so a full disk shows up before an entry could
    // refer to it.
    bool out_of_space;
    if (m_available_space) {
        m_filter_fileseq->Allocate(pos, data_size, out_of_space, m_available_space);
    } else {
        m_filter_fileseq->Allocate(pos, data_size, out_of_space);
    }
    if (out_of_space) {
        LogMessage(VLLog::Level::Info, "%s: out of disk space\n", __func__);
        return 0;
    }

    AutoFile fileout{m_filter_fileseq->Open(pos)};
    if (fileout.IsNull()) {
        LogMessage(VLLog::Level::Error, "%s: Failed to open filter file %d\n", __func__, pos.nFile);
        return 0;
    }
    // Both the write and the close must succeed: a buffered write may fail only at the
    // close, and an entry must never name bytes that are not in the file.
    bool written = true;
    try {
        fileout << filter.GetBlockHash() << filter.GetEncodedFilter();
    } catch (const std::exception&) {
        written = false;
    }
    if (fileout.fclose() != 0) written = false;
    if (!written) {
        LogMessage(VLLog::Level::Error, "%s: Failed to write filter file %d\n", __func__, pos.nFile);
        return 0;
    }
    return data_size;
}

// Uses the height key alone, without falling back to the hash key, so it serves only blocks on the
// index's current chain. Another block's hash at that height means that caller and index disagree
// about the chain.
std::optional<uint256> BlockFilterIndex::ReadFilterHeader(int height, const uint256& expected_block_hash)
{
    std::pair<uint256, DBVal> read_out;
    if (!m_db->Read(DBHeightKey(height), read_out)) return std::nullopt;
    if (read_out.first != expected_block_hash) {
        LogMessage(VLLog::Level::Error, "%s: previous block header belongs to unexpected block %s; expected %s\n", __func__,
                   read_out.first.ToString(), expected_block_hash.ToString());
        return std::nullopt;
    }
    return read_out.second.header;
}

// Extends the index by one block, which must follow the block whose header is in m_last_header.
// The filter also covers the scripts of the outputs being spent, and these come from the undo
// data; the genesis block spends nothing and has none.
bool BlockFilterIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    CBlockUndo block_undo;
    if (block.height > 0) {
        const CBlockIndex* pindex;
        {
            // The lock covers just the block index lookup; the undo data is read from disk after
            // it is released.
            std::lock_guard<RecursiveMutex> lock{::cs_main};
            pindex = m_chainstate->m_blockman.LookupBlockIndex(block.hash);
        }
        if (!pindex || !m_chainstate->m_blockman.UndoReadFromDisk(block_undo, *pindex)) return false;
    }
    assert(block.data);

    const BlockFilter filter(m_filter_type, *block.data, block_undo);
    const uint256 header = filter.ComputeHeader(m_last_header);
    const bool res = Write(filter, block.height, header);
    // Moves on only after a successful write, so that another try of the same block still chains
    // to the parent's header.
    if (res) m_last_header = header;
    return res;
}

// Stores the record, then its entry, then advances the position. If the database write fails, the
// position still names the start of the record, and the next write goes over it.
bool BlockFilterIndex::Write(const BlockFilter& filter, uint32_t block_height, const uint256& filter_header)
{
    const size_t bytes_written = WriteFilterToDisk(m_next_filter_pos, filter);
    if (bytes_written == 0) return false;

    std::pair<uint256, DBVal> value;
    value.first = filter.GetBlockHash();
    value.second.hash = filter.GetHash();
    value.second.header = filter_header;
    // Taken after the record is written, since WriteFilterToDisk may have switched to the next
    // file.
    value.second.pos = m_next_filter_pos;

    CDBBatch batch(*m_db);
    batch.Write(DBHeightKey(block_height), value);
    bool written;
    try {
        written = m_db->WriteBatch(batch);
    } catch (const dbwrapper_error&) {
        written = false;
    }
    if (!written) return false;

    // A 120-byte record at offset 500 is entered with 500 and leaves the next position at 620.
    m_next_filter_pos.nPos += bytes_written;
    return true;
}

// Goes back to new_tip without removing height entries or file records. Only m_last_header is set
// back, so that the first block of the new branch chains to the header of new_tip.
bool BlockFilterIndex::CustomRewind(const interfaces::BlockKey& current_tip, const interfaces::BlockKey& new_tip)
{
    CDBBatch batch(*m_db);
    std::unique_ptr<CDBIterator> db_it(m_db->NewIterator());

    // The entries of the rewound blocks stay reachable by hash; the new branch's appends
    // overwrite the height entries, and its records follow the old ones in the files.
    if (!index_util::CopyHeightIndexToHashIndex<FilterKeys, DBVal>(*db_it, batch, GetName(), new_tip.height, current_tip.height)) return false;

    // Goes into the same batch as the hash entries because they name records before this position.
    // A restart from an older stored position could write over those records.
    batch.Write(DB_FILTER_POS, m_next_filter_pos);
    try {
        if (!m_db->WriteBatch(batch)) return false;
    } catch (const dbwrapper_error&) {
        return false;
    }

    const std::optional<uint256> header = ReadFilterHeader(new_tip.height, new_tip.hash);
    if (!header) return false;
    m_last_header = *header;
    return true;
}

bool BlockFilterIndex::LookupFilter(const CBlockIndex* block_index, BlockFilter& filter_out) const
{
    DBVal entry;
    if (!LookupOne(*m_db, block_index, entry)) return false;
    return ReadFilterFromDisk(entry.pos, entry.hash, filter_out);
}

// Serves multiples of 1,000, height 0 included, from the cache where possible: 5000 is looked up
// there, 5001 is not. The cache is keyed by block hash, so a reorganization cannot make a header
// in it stale. The lock stays held during the database read.
bool BlockFilterIndex::LookupFilterHeader(const CBlockIndex* block_index, uint256& header_out)
{
    std::lock_guard<Mutex> lock{m_cs_headers_cache};

    const bool is_checkpoint{block_index->nHeight % CFCHECKPT_INTERVAL == 0};
    if (is_checkpoint) {
        const auto header = m_headers_cache.find(block_index->GetBlockHash());
        if (header != m_headers_cache.end()) {
            header_out = header->second;
            return true;
        }
    }

    DBVal entry;
    if (!LookupOne(*m_db, block_index, entry)) return false;

    // A full cache only stops further insertions; the header still comes from the database.
    if (is_checkpoint && m_headers_cache.size() < CF_HEADERS_CACHE_MAX_SZ) {
        m_headers_cache.emplace(block_index->GetBlockHash(), entry.header);
    }
    header_out = entry.header;
    return true;
}

// Reads one record per entry. If a read fails, filters_out is already resized and filled only up
// to that height.
bool BlockFilterIndex::LookupFilterRange(int start_height, const CBlockIndex* stop_index, std::vector<BlockFilter>& filters_out) const
{
    std::vector<DBVal> entries;
    if (!LookupRange(*m_db, GetName(), start_height, stop_index, entries)) return false;

    filters_out.resize(entries.size());
    auto filter_pos_it = filters_out.begin();
    for (const auto& entry : entries) {
        if (!ReadFilterFromDisk(entry.pos, entry.hash, *filter_pos_it)) return false;
        ++filter_pos_it;
    }
    return true;
}

// Needs the database entries alone, not the filter files. hashes_out is cleared only after the
// lookup succeeds, so a failure leaves the caller's contents in place.
bool BlockFilterIndex::LookupFilterHashRange(int start_height, const CBlockIndex* stop_index, std::vector<uint256>& hashes_out) const
{
    std::vector<DBVal> entries;
    if (!LookupRange(*m_db, GetName(), start_height, stop_index, entries)) return false;

    hashes_out.clear();
    hashes_out.reserve(entries.size());
    for (const auto& entry : entries) hashes_out.push_back(entry.hash);
    return true;
}

BlockFilterIndex* GetBlockFilterIndex(BlockFilterType filter_type)
{
    const auto it = g_filter_indexes.find(filter_type);
    return it != g_filter_indexes.end() ? &it->second : nullptr;
}

void ForEachBlockFilterIndex(std::function<void(BlockFilterIndex&)> fn)
{
    for (auto& entry : g_filter_indexes) fn(entry.second);
}

bool InitBlockFilterIndex(std::function<std::unique_ptr<interfaces::Chain>()> make_chain, BlockFilterType filter_type, size_t n_cache_size,
                          bool f_memory, bool f_wipe)
{
    // Tested before make_chain and the constructor run, so a second call for a type opens no
    // database.
    if (g_filter_indexes.count(filter_type)) return false;
    // The index is constructed in place inside the map. If its constructor throws, nothing is
    // registered and the exception reaches the caller.
    g_filter_indexes.emplace(std::piecewise_construct, std::forward_as_tuple(filter_type),
                             std::forward_as_tuple(make_chain(), filter_type, n_cache_size, f_memory, f_wipe));
    return true;
}

// Each destructor interrupts and stops its index first. Pointers obtained from GetBlockFilterIndex
// are invalid afterwards.
void DestroyAllBlockFilterIndexes() { g_filter_indexes.clear(); }
