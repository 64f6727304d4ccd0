/*
 * Keeps the block index in memory and in its database, and stores blocks and undo data in numbered
 * flat files. SaveBlockToDisk reserves a place with FindNextBlockPos and writes the record there;
 * WriteUndoDataForBlock later adds the undo data to the undo file of the same number. Changed
 * entries and file statistics are first marked dirty, and WriteBlockIndexDB stores them in one
 * batch, after FlushChainstateBlockFile has synced the flat files they name. Pruning first clears
 * the bookkeeping of a file and unlinks it in a separate step. Where a function takes both locks,
 * cs_main comes before cs_LastBlockFile.
 */
#include <node/blockstorage.h>

#include <chain.h>
#include <consensus/validation.h>
#include <crypto/common.h>
#include <hash.h>
#include <kernel/chainparams.h>
#include <kernel/fatal_error.h>
#include <logging.h>
#include <pow.h>
#include <random.h>
#include <signet.h>
#include <tinyformat.h>
#include <undo.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/replace_file.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/translation.h>

#include <cassert>
#include <cstring>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

namespace kernel {
// These bytes are part of the on-disk format: a changed value makes the records of existing
// databases unfindable. They must also differ from each other, because the scan over the index
// entries takes the first key with another prefix as its end.
static constexpr uint8_t DB_BLOCK_FILES{'f'};
static constexpr uint8_t DB_BLOCK_INDEX{'b'};
static constexpr uint8_t DB_FLAG{'F'};
static constexpr uint8_t DB_REINDEX_FLAG{'R'};
static constexpr uint8_t DB_LAST_BLOCK{'l'};

bool BlockTreeDB::ReadFileInfo(int nFile, CBlockFileInfo& info)
{
    return Read(std::make_pair(DB_BLOCK_FILES, nFile), info);
}

// Unlike ReadFileInfo, the result tells an absent record from one that does not decode.
// LoadBlockIndexDB needs the difference: it accepts the first and refuses to start on the second.
DBRead BlockTreeDB::ReadFileInfoRecord(int nFile, CBlockFileInfo& info)
{
    return ReadValue(std::make_pair(DB_BLOCK_FILES, nFile), info);
}

// The flag is the presence of the key, since IsReindexing tests only for existence. Clearing it
// therefore has to erase the key; writing another value would still read as a reindex in progress.
bool BlockTreeDB::WriteReindexing(bool fReindexing)
{
    if (fReindexing) return Write(DB_REINDEX_FLAG, uint8_t{'1'});
    return Erase(DB_REINDEX_FLAG);
}

bool BlockTreeDB::IsReindexing()
{
    return Exists(DB_REINDEX_FLAG);
}

bool BlockTreeDB::ReadLastFile(int& nFile)
{
    // Read into a local so that nFile keeps the caller's value when there is no record.
    // LoadBlockIndexDB relies on this and continues with its initial 0.
    int value{0};
    if (!Read(DB_LAST_BLOCK, value)) return false;
    nFile = value;
    return true;
}

// File statistics, the last file number and the index entries go into one batch, so that a stored
// entry comes together with the statistics of the file it points into. The pointers passed in must
// stay valid until the call returns.
bool BlockTreeDB::WriteBatchSync(const std::vector<std::pair<int, const CBlockFileInfo*>>& fileInfo, int nLastFile,
                                 const std::vector<const CBlockIndex*>& blockinfo)
{
    CDBBatch batch(*this);
    for (const auto& [file, info] : fileInfo) {
        batch.Write(std::make_pair(DB_BLOCK_FILES, file), *info);
    }
    batch.Write(DB_LAST_BLOCK, nLastFile);
    for (const CBlockIndex* bi : blockinfo) {
        // Taken per entry, just while its fields are copied into the record, so a long batch does
        // not keep other threads off the index throughout. The mutex is recursive, so a caller may
        // already hold it.
        std::lock_guard<RecursiveMutex> lock(::cs_main);
        batch.Write(std::make_pair(DB_BLOCK_INDEX, bi->GetBlockHash()), CBlockIndexRecord{bi});
    }
    return WriteBatch(batch, true);
}

bool BlockTreeDB::WriteFlag(const std::string& name, bool fValue)
{
    return Write(std::make_pair(DB_FLAG, name), fValue ? uint8_t{'1'} : uint8_t{'0'});
}

// A missing flag returns false and leaves fValue as it was; a stored byte other than '1' reads as
// false.
bool BlockTreeDB::ReadFlag(const std::string& name, bool& fValue)
{
    uint8_t ch;
    if (!Read(std::make_pair(DB_FLAG, name), ch)) return false;
    fValue = ch == uint8_t{'1'};
    return true;
}

// Rebuilds the in-memory entries from the stored records. insertBlockIndex must return the same
// entry whenever it is given the same hash, because an entry may be created as somebody's parent
// before its own record is reached. Fields derived from ancestors, such as chain work, are not
// filled here but in LoadBlockIndex. Returns false on interruption, on a value that does not
// decode and on a header without valid proof of work.
bool BlockTreeDB::LoadBlockIndexGuts(const Consensus::Params& consensusParams, std::function<CBlockIndex*(const uint256&)> insertBlockIndex,
                                     const util::SignalInterrupt& interrupt)
{
    std::lock_guard<RecursiveMutex> lock(::cs_main);
    std::unique_ptr<CDBIterator> pcursor(NewIterator());
    // The null hash is the lowest possible key under this prefix, so the scan starts at the first
    // index entry.
    pcursor->Seek(std::make_pair(DB_BLOCK_INDEX, uint256()));

    while (pcursor->Valid()) {
        if (interrupt) return false;
        std::pair<uint8_t, uint256> key;
        // The entries are contiguous under their prefix. Reaching another kind of key, or the end
        // of the database, is the normal end of the scan and leads to a true result.
        if (!pcursor->GetKey(key) || key.first != DB_BLOCK_INDEX) break;
        CBlockIndexRecord diskindex;
        if (!pcursor->GetValue(diskindex)) {
            LogMessage(VLLog::Level::Error, "%s: failed to read value\n", __func__);
            return false;
        }
        // The hash comes from the header itself; the key only positions the scan.
        CBlockIndex* pindexNew = insertBlockIndex(diskindex.header.GetHash());
        // Records come in hash order, not in height order, so the parent may not have been read
        // yet. In that case this creates an empty entry for it, which is filled when its own
        // record is reached. The null predecessor hash of the first block gives a null parent.
        pindexNew->pprev = insertBlockIndex(diskindex.header.hashPrevBlock);
        pindexNew->nHeight = diskindex.nHeight;
        pindexNew->nFile = diskindex.nFile;
        pindexNew->nBlockDataPos = diskindex.nBlockDataPos;
        pindexNew->nUndoDataPos = diskindex.nUndoDataPos;
        pindexNew->nVersion = diskindex.header.nVersion;
        pindexNew->hashMerkleRoot = diskindex.header.hashMerkleRoot;
        pindexNew->nTime = diskindex.header.nTime;
        pindexNew->nBits = diskindex.header.nBits;
        pindexNew->nNonce = diskindex.header.nNonce;
        pindexNew->nStatus = diskindex.nStatus;
        pindexNew->nTx = diskindex.nTx;

        // The hash was computed from the stored header, so a damaged header almost certainly
        // misses the target its own nBits states, and loading stops here instead of building on
        // it.
        if (!CheckProofOfWork(pindexNew->GetBlockHash(), pindexNew->nBits, consensusParams)) {
            LogMessage(VLLog::Level::Error, "%s: CheckProofOfWork failed: %s\n", __func__, pindexNew->ToString());
            return false;
        }
        pcursor->Next();
    }
    return true;
}
} // namespace kernel

namespace node {
namespace {
// Orders by height alone, leaving blocks of equal height in no particular order. That is enough
// for LoadBlockIndex, which needs parents before children, and a parent is lower than its child.
struct CBlockIndexHeightOnlyComparator {
    bool operator()(const CBlockIndex* pa, const CBlockIndex* pb) const { return pa->nHeight < pb->nHeight; }
};
} // namespace

std::ostream& operator<<(std::ostream& os, const BlockfileType& type)
{
    switch (type) {
    case BlockfileType::NORMAL: os << "normal"; break;
    case BlockfileType::ASSUMED: os << "assumed"; break;
    // A value without a name prints nothing and puts the stream into the failed state.
    default: os.setstate(std::ios_base::failbit);
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const BlockfileCursor& cursor)
{
    os << strprintf("BlockfileCursor(file_num=%d, undo_height=%d)", cursor.file_num, cursor.undo_height);
    return os;
}

namespace {
/**
 * The 8-byte block-file key of xor.dat in the blocks directory: a stored key always wins; a
 * missing one is created, random for an empty directory with blocks_xor set, else all zero.
 * Throws when the key cannot be set up; a created file is on disk before this returns.
 */
std::vector<std::byte> InitBlocksdirXorKey(const BlockManager::Options& opts)
{
    const fs::path xor_key_path{opts.blocks_directory / "xor.dat"};
    const fs::path xor_key_tmp{opts.blocks_directory / "xor.dat.new"};
    // A start stopped while storing the key leaves at most this temporary file, which no block
    // was ever written with: it goes before the directory is judged empty.
    std::error_code ec;
    // The error code overload does not throw, and a file that is not there is no error, which is
    // the usual case.
    fs::remove(xor_key_tmp, ec);

    std::array<std::byte, 8> xor_key{};
    // The directory must be judged before the key file is written into it. When other files are
    // already there no new key is drawn, because blocks stored earlier were not written under it
    // and could no longer be read.
    if (opts.blocks_xor && fs::is_empty(opts.blocks_directory)) {
        FastRandomContext{}.fillrand(xor_key);
    }

    if (fs::exists(xor_key_path)) {
        // The file is only ever put in place whole, so a short one is damage, not a stopped start.
        if (fs::is_regular_file(xor_key_path) && fs::file_size(xor_key_path) < xor_key.size()) {
            throw std::runtime_error(strprintf("The blocksdir XOR-key file '%s' holds %u bytes, not %u",
                                               fs::PathToString(xor_key_path), fs::file_size(xor_key_path),
                                               xor_key.size()));
        }
        // The stored key replaces whatever the local held, since the existing block files were
        // written under it.
        AutoFile xor_key_file{fsbridge::fopen(xor_key_path, "rb")};
        xor_key_file >> xor_key;
    } else if (const auto error = util::ReplaceFile(xor_key_path, xor_key_tmp, MakeByteSpan(xor_key))) {
        // The key must be on disk before any block is written with it: a key lost to a full
        // disk or a power cut would leave every block of this run unreadable. The replace
        // leaves the file absent or whole, and nothing behind when it fails. Its rename would
        // replace a key that appeared meanwhile; nothing else writes here while the node runs.
        throw std::runtime_error(strprintf("Failed to write the blocksdir XOR-key to '%s': %s",
                                           fs::PathToString(xor_key_path), error->message));
    }
    // The option cannot override a stored key: the files already written need it for reading.
    // Starting with the wrong setting therefore throws here, before a block file is opened.
    if (!opts.blocks_xor && xor_key != decltype(xor_key){}) {
        throw std::runtime_error{
            strprintf("The blocksdir XOR-key can not be disabled when a random key was already stored! "
                      "Stored key: '%s', stored path: '%s'.",
                      HexStr(xor_key), fs::PathToString(xor_key_path))};
    }
    LogMessage(VLLog::Level::Info, "Using obfuscation key for blocksdir *.dat files (%s): '%s'\n",
               fs::PathToString(opts.blocks_directory), HexStr(xor_key));
    return std::vector<std::byte>{xor_key.begin(), xor_key.end()};
}

/** Counts a block of height h and time t in a file's statistics. */
void AddBlockToFileInfo(CBlockFileInfo& info, unsigned int h, uint64_t t)
{
    // nBlockCount has to be raised after the two first-value tests, which recognise the first
    // block by a count of 0. Without that test a zero in an empty file's statistics would stay as
    // the minimum. Blocks may arrive out of order: heights 120 and then 100 give a first height of
    // 100 and a last height of 120.
    if (info.nBlockCount == 0 || info.nFirstHeight > h) info.nFirstHeight = h;
    if (info.nBlockCount == 0 || info.nFirstTime > t) info.nFirstTime = t;
    info.nBlockCount++;
    if (h > info.nLastHeight) info.nLastHeight = h;
    if (t > info.nLastTime) info.nLastTime = t;
}

/**
 * Reads an undo payload from a file in large pieces and keeps every byte it read, so that the
 * checksum is one hash over what the decoder consumed rather than one per field. It only grows
 * by bytes that exist in the file, so a damaged count ends at the end of the file.
 */
class UndoFileReader
{
public:
    // Keeps a reference, so the file must outlive the reader.
    explicit UndoFileReader(AutoFile& file) : m_file{file} {}

    void read(Span<std::byte> dst)
    {
        // Need may reallocate m_buf, so the source address is computed after it. It throws when
        // the bytes are not there, and then m_pos has not moved.
        Need(dst.size());
        std::memcpy(dst.data(), m_buf.data() + m_pos, dst.size());
        m_pos += dst.size();
    }
    void ignore(size_t num_bytes)
    {
        Need(num_bytes);
        m_pos += num_bytes;
    }
    // Passing the reader itself to the decoder routes every field through read and ignore, which
    // is what makes Consumed complete. A span from Consumed is valid until the next read, which
    // may move the buffer.
    template <typename T>
    UndoFileReader& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }
    /** The bytes handed out so far. */
    Span<const std::byte> Consumed() const { return Span<const std::byte>{m_buf}.first(m_pos); }

private:
    static constexpr size_t PIECE{1 << 16};
    AutoFile& m_file;
    std::vector<std::byte> m_buf;
    size_t m_pos{0};

    // Grows by what the file gives, a piece at a time: a damaged length asking for gigabytes
    // costs no more than the bytes that are there before the end of the file stops it.
    void Need(size_t n)
    {
        // A request for 10 bytes on an empty buffer asks the file for 65536. If the file gives
        // 300, the buffer shrinks to 300, m_pos then moves to 10, and the next 290 bytes come from
        // memory. Reading ahead may take in bytes of later records, but those lie beyond m_pos and
        // so stay out of Consumed.
        while (m_buf.size() - m_pos < n) {
            const size_t old_size{m_buf.size()};
            m_buf.resize(old_size + PIECE);
            const size_t got{m_file.detail_fread(Span<std::byte>{m_buf}.subspan(old_size))};
            m_buf.resize(old_size + got);
            // A short read is not yet an error, as the loop simply asks again. Only a read that
            // yields nothing ends it, after the buffer was cut back to real file bytes.
            if (got == 0) {
                throw StreamError(m_file.feof() ? "AutoFile::read: end of file" : "AutoFile::read: fread failed");
            }
        }
    }
};
} // namespace

// Members are initialised in the order of their declaration, not of this list. The class must
// therefore declare m_prune_enabled and m_block_xor_key before m_opts, which moves opts away, and
// m_opts before the two file sequences, which read it. The constructor throws when the key cannot
// be set up.
BlockManager::BlockManager(const util::SignalInterrupt& interrupt, Options opts)
    : m_prune_enabled{opts.prune_target_bytes > 0},
      m_block_xor_key{InitBlocksdirXorKey(opts)},
      m_opts{std::move(opts)},
      m_blk_file_seq{FlatFileSeq(m_opts.blocks_directory, "blk", m_opts.fastprune ? 0x4000 /* 16kB */ : BLOCKFILE_CHUNK_SIZE)},
      m_rev_file_seq{FlatFileSeq(m_opts.blocks_directory, "rev", UNDOFILE_CHUNK_SIZE)},
      m_interrupt{interrupt}
{
    m_block_index.max_load_factor(1.0f);
}

// Blocks from the snapshot height upward go to files of their own. With a snapshot height of 800,
// block 799 is NORMAL and block 800 is ASSUMED. Two chains filling the same files would mix
// distant heights, and pruning, which needs the whole height range of a file inside its limits,
// could then free little.
BlockfileType BlockManager::BlockfileTypeForHeight(int height) const
{
    if (!m_snapshot_height) return BlockfileType::NORMAL;
    return (height >= *m_snapshot_height) ? BlockfileType::ASSUMED : BlockfileType::NORMAL;
}

CBlockIndex* BlockManager::LookupBlockIndex(const uint256& hash)
{
    BlockMap::iterator it = m_block_index.find(hash);
    return it == m_block_index.end() ? nullptr : &it->second;
}

const CBlockIndex* BlockManager::LookupBlockIndex(const uint256& hash) const
{
    BlockMap::const_iterator it = m_block_index.find(hash);
    return it == m_block_index.end() ? nullptr : &it->second;
}

std::vector<CBlockIndex*> BlockManager::GetAllBlockIndices()
{
    std::vector<CBlockIndex*> rv;
    rv.reserve(m_block_index.size());
    for (auto& [_, block_index] : m_block_index) rv.push_back(&block_index);
    return rv;
}

// Returns the existing entry unchanged for a known header, without looking at best_header. A new
// entry takes height, chain work and maximum time from its parent, so headers must be added parent
// first: without a parent in the index, pprev and the height stay as constructed and the work
// counts this block alone.
CBlockIndex* BlockManager::AddToBlockIndex(const CBlockHeader& block, CBlockIndex*& best_header)
{
    AssertLockHeld(::cs_main);
    const uint256 hash = block.GetHash();
    auto [mi, inserted] = m_block_index.try_emplace(hash, block);
    if (!inserted) return &mi->second;
    CBlockIndex* pindexNew = &(*mi).second;

    pindexNew->nSequenceId = 0;
    // The entry points at the key in the map instead of holding a second copy of the hash. This,
    // like the pprev pointers, relies on map elements keeping their address while others are
    // inserted.
    pindexNew->phashBlock = &((*mi).first);
    BlockMap::iterator miPrev = m_block_index.find(block.hashPrevBlock);
    if (miPrev != m_block_index.end()) {
        pindexNew->pprev = &(*miPrev).second;
        pindexNew->nHeight = pindexNew->pprev->nHeight + 1;
        pindexNew->BuildSkip();
    }
    // The highest time among the block and its ancestors, which cannot fall along a chain: a
    // parent maximum of 1000 and an own time of 990 give 1000.
    pindexNew->nMaxTime = pindexNew->pprev ? std::max(pindexNew->pprev->nMaxTime, pindexNew->nTime) : pindexNew->nTime;
    pindexNew->nChainWork = (pindexNew->pprev ? pindexNew->pprev->nChainWork : 0) + GetBlockProof(*pindexNew);
    pindexNew->RaiseValidityTo(BLOCK_VALID_TREE);
    // The comparison is strict, so of two headers with equal work the one seen first stays the
    // best.
    if (best_header == nullptr || best_header->nChainWork < pindexNew->nChainWork) best_header = pindexNew;
    m_dirty_entries.insert(pindexNew);
    return pindexNew;
}

// The callback of LoadBlockIndexGuts: finds or creates the entry for a hash. A null hash gives
// null, which ends the ancestry at the first block. New entries are not marked dirty, since what
// fills them comes from the database.
CBlockIndex* BlockManager::EmplaceBlockIndex(const uint256& hash)
{
    if (hash.IsNull()) return nullptr;
    const auto [mi, inserted]{m_block_index.try_emplace(hash)};
    CBlockIndex* pindex = &(*mi).second;
    if (inserted) pindex->phashBlock = &((*mi).first);
    return pindex;
}

// Loads the stored entries and then recomputes what the records do not carry: chain work, maximum
// time, chain transaction counts and skip pointers. The walk goes by ascending height, so a
// parent's values are final before a child uses them. The snapshot height and the count of its
// base must be set before that walk.
bool BlockManager::LoadBlockIndex(const std::optional<uint256>& snapshot_blockhash)
{
    if (!m_index_db->LoadBlockIndexGuts(m_opts.chain_params.GetConsensus(),
                                        [this](const uint256& hash) { return this->EmplaceBlockIndex(hash); }, m_interrupt)) {
        return false;
    }

    if (snapshot_blockhash) {
        const std::optional<AssumeutxoData> maybe_au_data = m_opts.chain_params.SnapshotForBlockHash(*snapshot_blockhash);
        if (!maybe_au_data) {
            m_opts.kernel_notifications.fatalError(
                strprintf(TranslatedText("Assumeutxo data not found for the given blockhash '%s'."), snapshot_blockhash->ToString()));
            return false;
        }
        const AssumeutxoData& au_data = *Assert(maybe_au_data);
        // A snapshot chainstate is only made for a known header; a missing one means the index
        // lost it, and the count below must not be written into an entry that is not there.
        CBlockIndex* base = LookupBlockIndex(*snapshot_blockhash);
        if (!base) {
            LogMessage(VLLog::Level::Error, "%s: snapshot base block %s is not in the block index\n", "LoadBlockIndex",
                       snapshot_blockhash->ToString());
            return false;
        }
        // BlockfileTypeForHeight depends on this height, so it has to be set before blocks are
        // sorted into file types. The base's count comes from the chain parameters because the
        // blocks below it may not have been received, and then there is nothing to add up.
        m_snapshot_height = au_data.height;
        base->m_chain_tx_count = au_data.chain_tx_count;
        LogMessage(VLLog::Level::Info, "[snapshot] set m_chain_tx_count=%d for %s\n", au_data.chain_tx_count, snapshot_blockhash->ToString());
    } else {
        m_snapshot_height.reset();
    }
    Assert(m_snapshot_height.has_value() == snapshot_blockhash.has_value());

    std::vector<CBlockIndex*> vSortedByHeight{GetAllBlockIndices()};
    std::sort(vSortedByHeight.begin(), vSortedByHeight.end(), CBlockIndexHeightOnlyComparator());

    CBlockIndex* previous_index{nullptr};
    for (CBlockIndex* pindex : vSortedByHeight) {
        if (m_interrupt) return false;
        // Branches may repeat a height, but no height may be skipped: 10, 10, 11 passes, while 10,
        // 12 is reported as a missing height 11. The first entry has nothing to be compared with.
        if (previous_index && pindex->nHeight > previous_index->nHeight + 1) {
            LogMessage(VLLog::Level::Error, "%s: block index is non-contiguous, index of height %d missing\n", "LoadBlockIndex",
                       previous_index->nHeight + 1);
            return false;
        }
        previous_index = pindex;
        pindex->nChainWork = (pindex->pprev ? pindex->pprev->nChainWork : 0) + GetBlockProof(*pindex);
        pindex->nMaxTime = pindex->pprev ? std::max(pindex->pprev->nMaxTime, pindex->nTime) : pindex->nTime;

        // An entry with nTx 0 is a header whose transactions have not been received; it gets no
        // count.
        if (pindex->nTx > 0) {
            if (pindex->pprev) {
                if (m_snapshot_height && pindex->nHeight == *m_snapshot_height && pindex->GetBlockHash() == *snapshot_blockhash) {
                    // The count was set from the snapshot's data above.
                    Assert(pindex->m_chain_tx_count > 0);
                } else if (pindex->pprev->m_chain_tx_count) {
                    // A running sum: a parent count of 500 and 20 transactions in this block give
                    // 520.
                    pindex->m_chain_tx_count = pindex->pprev->m_chain_tx_count + pindex->nTx;
                } else {
                    // A parent count of 0 means that transactions of some ancestor are still
                    // unknown. The block is then filed under its parent, so that it can be found
                    // and counted once the parent's data arrives.
                    pindex->m_chain_tx_count = 0;
                    m_awaiting_parent_data.insert(std::make_pair(pindex->pprev, pindex));
                }
            } else {
                pindex->m_chain_tx_count = pindex->nTx;
            }
        }
        // Carries a failure down to the children. Parents come first, so the mark is on a block
        // before its own children are looked at. The entry becomes dirty because its stored status
        // now differs.
        if (!(pindex->nStatus & BLOCK_FAILED_MASK) && pindex->pprev && (pindex->pprev->nStatus & BLOCK_FAILED_MASK)) {
            pindex->nStatus |= BLOCK_FAILED_PARENT;
            m_dirty_entries.insert(pindex);
        }
        if (pindex->pprev) pindex->BuildSkip();
    }
    return true;
}

// Restores everything the block files need after a start. The index has to be loaded first,
// because the check for present files uses the entries and the cursors use the snapshot height.
// After the statistics are read, the cursors are derived from them, as they are not stored
// themselves.
bool BlockManager::LoadBlockIndexDB(const std::optional<uint256>& snapshot_blockhash)
{
    if (!LoadBlockIndex(snapshot_blockhash)) return false;
    int max_blockfile_num{0};

    // Without a stored number this stays 0, and the resize still makes one entry. The vector is
    // thus not empty, and the log line after the loop can index it.
    m_index_db->ReadLastFile(max_blockfile_num);
    m_blockfile_info.resize(max_blockfile_num + 1);
    LogMessage(VLLog::Level::Info, "%s: last block file = %i\n", __func__, max_blockfile_num);
    for (int nFile = 0; nFile <= max_blockfile_num; nFile++) {
        // A record that no longer decodes is not a file without blocks: defaulting it would let
        // pruning delete the file or placement overwrite it.
        if (m_index_db->ReadFileInfoRecord(nFile, m_blockfile_info[nFile]) == DBRead::UNDECODABLE) {
            LogMessage(VLLog::Level::Error, "%s: failed to read block file info %d\n", __func__, nFile);
            return false;
        }
    }
    LogMessage(VLLog::Level::Info, "%s: last block file info: %s\n", __func__, m_blockfile_info[max_blockfile_num].ToString());
    // Also takes in records above the stored last file, up to the first absent number: with a last
    // file of 4 and a record for 5 but none for 6, the vector ends with six entries.
    for (int nFile = max_blockfile_num + 1; true; nFile++) {
        CBlockFileInfo info;
        const DBRead r = m_index_db->ReadFileInfoRecord(nFile, info);
        if (r == DBRead::UNDECODABLE) {
            LogMessage(VLLog::Level::Error, "%s: failed to read block file info %d\n", __func__, nFile);
            return false;
        }
        if (r == DBRead::ABSENT) break;
        m_blockfile_info.push_back(info);
    }

    LogMessage(VLLog::Level::Info, "Checking all blk files are present...\n");
    std::set<int> setBlkDataFiles;
    for (const auto& [_, v] : m_block_index) {
        // Pruned blocks have lost this flag, so their deleted files are not asked for. The set
        // makes sure that a file is opened once, however many blocks it holds.
        if (v.nStatus & BLOCK_HAVE_DATA) setBlkDataFiles.insert(v.nFile);
    }
    for (const int i : setBlkDataFiles) {
        FlatFilePos pos(i, 0);
        FILE* file = m_blk_file_seq.Open(pos, true);
        // A block file that the index names but that cannot be opened makes loading fail, because
        // its blocks would turn out unreadable later.
        if (!file) return false;
        std::fclose(file);
    }

    {
        std::lock_guard<RecursiveMutex> lock(cs_LastBlockFile);
        // Later files overwrite earlier ones, so each cursor ends on the highest file of its type.
        // With a snapshot height of 1000 and last heights 400, 900 and 1500, the NORMAL cursor
        // ends on file 1 and the ASSUMED cursor on file 2. The undo height restarts at 0 and rises
        // again with the undo data written.
        for (int i = 0; i < static_cast<int>(m_blockfile_info.size()); ++i) {
            const BlockfileType type = BlockfileTypeForHeight(static_cast<int>(m_blockfile_info[i].nLastHeight));
            m_blockfile_cursors[type] = BlockfileCursor{i, 0};
        }
    }

    // The result is ignored on purpose: with no stored flag, m_have_pruned keeps the value it had.
    m_index_db->ReadFlag("prunedblockfiles", m_have_pruned);
    if (m_have_pruned) LogMessage(VLLog::Level::Info, "LoadBlockIndexDB(): Block files have previously been pruned\n");

    // A reindex that was stopped midway left its key in the database, so the files do not count as
    // indexed yet.
    if (m_index_db->IsReindexing()) m_files_indexed = false;
    return true;
}

// The highest file over both cursors, or 0 when none is set. New files are numbered one above it,
// which keeps the two cursors from ever choosing the same file.
int BlockManager::MaxBlockfileNum() const
{
    std::lock_guard<RecursiveMutex> lock(cs_LastBlockFile);
    int highest{0};
    for (const auto& cursor : m_blockfile_cursors) {
        if (cursor) highest = std::max(highest, cursor->file_num);
    }
    return highest;
}

// Takes the dirty marks, stores what they name in one batch and puts them back on failure. Marks
// made while the batch is written land in the emptied sets and survive either way, because merge
// adds to a set without dropping what is in it.
bool BlockManager::WriteBlockIndexDB()
{
    std::vector<std::pair<int, const CBlockFileInfo*>> vFiles;
    vFiles.reserve(m_dirty_files.size());
    std::set<int> taken_files;
    std::set<CBlockIndex*> taken_entries;
    std::swap(taken_files, m_dirty_files);
    std::swap(taken_entries, m_dirty_entries);
    // These are pointers into m_blockfile_info, so that vector must not be resized until the batch
    // is written.
    for (const int file : taken_files) vFiles.emplace_back(file, &m_blockfile_info[file]);
    std::vector<const CBlockIndex*> vBlocks(taken_entries.begin(), taken_entries.end());

    // Whatever was not stored must stay marked: the shutdown flush that follows a failure
    // would otherwise write coins past index entries that never reached the disk.
    const auto restore = [&] {
        m_dirty_files.merge(taken_files);
        m_dirty_entries.merge(taken_entries);
    };
    bool ok = false;
    try {
        ok = m_index_db->WriteBatchSync(vFiles, MaxBlockfileNum(), vBlocks);
    } catch (...) {
        restore();
        throw;
    }
    if (!ok) restore();
    return ok;
}

// The result may wrap a null file when opening failed, so callers test IsNull first. The stream is
// given the key and thus hands out unmasked bytes.
AutoFile BlockManager::OpenBlockFile(const FlatFilePos& pos, bool fReadOnly) const
{
    return AutoFile{m_blk_file_seq.Open(pos, fReadOnly), m_block_xor_key};
}

AutoFile BlockManager::OpenBlockFileForPositionedReads(const FlatFilePos& pos) const
{
    // Opened at offset 0, which leaves the stream unmoved: every read names its position.
    return AutoFile::ForPositionedReads(m_blk_file_seq.Open(FlatFilePos{pos.nFile, 0}, true), m_block_xor_key, pos.nPos);
}

AutoFile BlockManager::OpenUndoFile(const FlatFilePos& pos, bool fReadOnly) const
{
    return AutoFile{m_rev_file_seq.Open(pos, fReadOnly), m_block_xor_key};
}

// Under fastprune a file normally ends at 65536 bytes. A record of 70000 bytes raises the limit to
// 70001 for its own placement, which satisfies the strict size check in FindNextBlockPos and lets
// the record fit into an empty file.
unsigned int BlockManager::MaxBlockfileSize(unsigned int add_size) const
{
    if (!m_opts.fastprune) return MAX_BLOCKFILE_SIZE;
    // Every record fits into a file of its own.
    return add_size >= 0x10000 ? add_size + 1 : 0x10000;
}

// Reserves nAddSize bytes, record header included, and returns where the record starts, or a null
// position when the disk is full. The height selects the cursor, and height and time feed the
// file's statistics. Nothing is written here except the space that is allocated; the record itself
// follows in SaveBlockToDisk.
FlatFilePos BlockManager::FindNextBlockPos(unsigned int nAddSize, unsigned int nHeight, uint64_t nTime)
{
    std::lock_guard<RecursiveMutex> lock(cs_LastBlockFile);

    const BlockfileType chain_type{BlockfileTypeForHeight(static_cast<int>(nHeight))};
    if (!m_blockfile_cursors[chain_type]) {
        // Only the cursor above a snapshot's base starts late.
        Assert(chain_type == BlockfileType::ASSUMED);
        const BlockfileCursor new_cursor{MaxBlockfileNum() + 1, 0};
        m_blockfile_cursors[chain_type] = new_cursor;
        LogCategoryMessage(VLLog::BLOCKSTORAGE, VLLog::Level::Debug, "[%s] initializing blockfile cursor to %s\n",
                           chain_type, new_cursor);
    }
    const int last_blockfile{m_blockfile_cursors[chain_type]->file_num};
    int nFile{last_blockfile};
    if (static_cast<int>(m_blockfile_info.size()) <= nFile) m_blockfile_info.resize(nFile + 1);

    const unsigned int max_blockfile_size{MaxBlockfileSize(nAddSize)};
    // The loop below depends on this: a record that did not fit even into an empty file would make
    // it open new files forever.
    Assert(nAddSize < max_blockfile_size);

    bool finalize_undo{false};
    // With a limit of 65536 and 60000 bytes used, a record of 6000 bytes gives 66000, so the block
    // goes to the start of a new file.
    while (m_blockfile_info[nFile].nBlockBytes + nAddSize >= max_blockfile_size) {
        // The undo data of the file's highest block is in: its undo file is complete too.
        finalize_undo = m_blockfile_info[nFile].nLastHeight == static_cast<unsigned int>(m_blockfile_cursors[chain_type]->undo_height);
        // The number skips files of the other cursor: with NORMAL on 3 and ASSUMED on 4, the next
        // NORMAL file is 5. The cursor must move within the loop, because MaxBlockfileNum reads it
        // and would otherwise return the same number again in another round.
        nFile = MaxBlockfileNum() + 1;
        m_blockfile_cursors[chain_type] = BlockfileCursor{nFile, 0};
        if (static_cast<int>(m_blockfile_info.size()) <= nFile) m_blockfile_info.resize(nFile + 1);
    }
    const FlatFilePos pos{nFile, m_blockfile_info[nFile].nBlockBytes};

    if (nFile != last_blockfile) {
        LogCategoryMessage(VLLog::BLOCKSTORAGE, VLLog::Level::Debug, "Leaving block file %i: %s (onto %i) (height %i)\n",
                           last_blockfile, m_blockfile_info[last_blockfile].ToString(), nFile, nHeight);
        // The file just left gets no more blocks, so it is flushed with its final size. A failure
        // does not stop the new block: the old file stays in m_unsynced_block_files, and
        // FlushUnsyncedFiles tries it again before the next index write.
        if (!FlushBlockFile(last_blockfile, /*fFinalize=*/true, finalize_undo)) {
            LogCategoryMessage(VLLog::BLOCKSTORAGE, VLLog::Level::Warning,
                               "Failed to flush previous block file %05i (finalize=1, finalize_undo=%i) before opening new block file %05i\n",
                               last_blockfile, finalize_undo, nFile);
        }
        m_blockfile_cursors[chain_type] = BlockfileCursor{nFile, 0};
    }

    AddBlockToFileInfo(m_blockfile_info[nFile], nHeight, nTime);
    m_blockfile_info[nFile].nBlockBytes += nAddSize;

    bool out_of_space{false};
    const size_t bytes_allocated{m_blk_file_seq.Allocate(pos, nAddSize, out_of_space, m_available_space)};
    if (out_of_space) {
        m_opts.kernel_notifications.fatalError(TranslatedText("Disk space is too low!"));
        return {};
    }
    // Pruning is worth a look just when the file took new disk space; a record that fits into
    // space allocated before changes nothing.
    if (bytes_allocated != 0 && IsPruneMode()) m_prune_check_pending = true;

    // Two separate debts: the dirty mark is settled by storing the statistics in the database, the
    // unsynced mark by syncing the file's content to disk.
    m_dirty_files.insert(nFile);
    m_unsynced_block_files.insert(nFile);
    return pos;
}

// Accounts for a block that already lies in a file, without reserving or writing anything. The
// block's size is added without a record header, so pos is the offset of the payload, as
// SaveBlockToDisk returns it.
void BlockManager::UpdateBlockInfo(const CBlock& block, unsigned int nHeight, const FlatFilePos& pos)
{
    std::lock_guard<RecursiveMutex> lock(cs_LastBlockFile);

    const BlockfileType chain_type{BlockfileTypeForHeight(static_cast<int>(nHeight))};
    auto& cursor{m_blockfile_cursors[chain_type]};
    // The cursor moves forward but not back, so blocks found in earlier files do not make it point
    // at a file that was already left.
    if (!cursor || cursor->file_num < pos.nFile) cursor = BlockfileCursor{pos.nFile, 0};

    const unsigned int added_size{static_cast<unsigned int>(GetSerializeSize(SER_WITH_WITNESS(block)))};
    const int nFile{pos.nFile};
    if (static_cast<int>(m_blockfile_info.size()) <= nFile) m_blockfile_info.resize(nFile + 1);
    AddBlockToFileInfo(m_blockfile_info[nFile], nHeight, block.GetBlockTime());
    // Blocks of a file may be reported out of order, so the used size is the furthest end seen: a
    // block at 1000 with 300 bytes leaves a recorded 2000 as it is.
    m_blockfile_info[nFile].nBlockBytes = std::max(pos.nPos + added_size, m_blockfile_info[nFile].nBlockBytes);
    m_dirty_files.insert(nFile);
}

// Reserves space at the end of the undo file that has the number of the block's own file. There is
// no size limit and no move to another file: with 500 bytes used, a request for 120 gets offset
// 500, and the next one starts at 620. The file's statistics entry must exist already.
bool BlockManager::FindUndoPos(BlockValidationState& state, int nFile, FlatFilePos& pos, unsigned int nAddSize)
{
    pos.nFile = nFile;

    std::lock_guard<RecursiveMutex> lock(cs_LastBlockFile);
    pos.nPos = m_blockfile_info[nFile].nUndoBytes;
    m_blockfile_info[nFile].nUndoBytes += nAddSize;
    m_dirty_files.insert(nFile);

    bool out_of_space{false};
    const size_t bytes_allocated{m_rev_file_seq.Allocate(pos, nAddSize, out_of_space, m_available_space)};
    if (out_of_space) {
        return FatalError(m_opts.kernel_notifications, state, TranslatedText("Disk space is too low!"));
    }
    if (bytes_allocated != 0 && IsPruneMode()) m_prune_check_pending = true;
    m_unsynced_undo_files.insert(nFile);
    return true;
}

// Syncs the undo file up to its recorded size. The unsynced mark goes away on success alone, so a
// failed file is tried again by the next FlushUnsyncedFiles.
bool BlockManager::FlushUndoFile(int block_file, bool finalize)
{
    std::lock_guard<RecursiveMutex> lock(cs_LastBlockFile);
    const FlatFilePos undo_pos_old(block_file, m_blockfile_info[block_file].nUndoBytes);
    if (!m_rev_file_seq.Flush(undo_pos_old, finalize)) {
        m_opts.kernel_notifications.flushError(
            TranslatedText("Flushing undo file to disk failed. This is likely the result of an I/O error."));
        return false;
    }
    m_unsynced_undo_files.erase(block_file);
    return true;
}

// Syncs a block file and, depending on the flags, its undo file. When both are finalised or
// neither is, both are flushed; a finalised block file whose undo data is still incomplete leaves
// the undo file out. A failure of the first does not keep the second from being tried, and the
// result is false if either failed.
bool BlockManager::FlushBlockFile(int blockfile_num, bool fFinalize, bool finalize_undo)
{
    std::lock_guard<RecursiveMutex> lock(cs_LastBlockFile);
    // Nothing was written yet.
    if (m_blockfile_info.empty()) return true;
    Assert(static_cast<int>(m_blockfile_info.size()) > blockfile_num);

    bool success{true};
    const FlatFilePos block_pos_old(blockfile_num, m_blockfile_info[blockfile_num].nBlockBytes);
    if (!m_blk_file_seq.Flush(block_pos_old, fFinalize)) {
        m_opts.kernel_notifications.flushError(
            TranslatedText("Flushing block file to disk failed. This is likely the result of an I/O error."));
        success = false;
    } else {
        m_unsynced_block_files.erase(blockfile_num);
    }
    // An undo file behind its finalised block file is finalised later by the undo writer.
    if (!fFinalize || finalize_undo) {
        if (!FlushUndoFile(blockfile_num, finalize_undo)) success = false;
    }
    return success;
}

bool BlockManager::FlushUnsyncedFiles(int current_file)
{
    std::lock_guard<RecursiveMutex> lock(cs_LastBlockFile);
    bool success{true};
    // The loops run over copies, because entries are erased from the member sets along the way,
    // here directly and for undo files inside FlushUndoFile.
    const std::set<int> block_files{m_unsynced_block_files};
    for (const int file : block_files) {
        // The current file was just handled by FlushChainstateBlockFile. When there is no cursor
        // the caller passes -1, which matches no file.
        if (file == current_file || file >= static_cast<int>(m_blockfile_info.size())) continue;
        if (!m_blk_file_seq.Flush(FlatFilePos(file, m_blockfile_info[file].nBlockBytes), /*finalize=*/false)) {
            m_opts.kernel_notifications.flushError(
                TranslatedText("Flushing block file to disk failed. This is likely the result of an I/O error."));
            success = false;
        } else {
            m_unsynced_block_files.erase(file);
        }
    }
    const std::set<int> undo_files{m_unsynced_undo_files};
    for (const int file : undo_files) {
        if (file == current_file || file >= static_cast<int>(m_blockfile_info.size())) continue;
        if (!FlushUndoFile(file, /*finalize=*/false)) success = false;
    }
    return success;
}

// Brings the flat files to disk ahead of the index write. The tip height chooses which cursor's
// file counts as the current one. All parts are tried even after a failure; on false, index
// entries may name bytes that are not on disk yet, so storing them has to wait.
bool BlockManager::FlushChainstateBlockFile(int tip_height)
{
    std::lock_guard<RecursiveMutex> lock(cs_LastBlockFile);
    const auto& cursor{m_blockfile_cursors[BlockfileTypeForHeight(tip_height)]};
    bool success{true};
    if (cursor) success = FlushBlockFile(cursor->file_num, /*fFinalize=*/false, /*finalize_undo=*/false);
    // Undo records of blocks connected after their file stopped being current are synced
    // here too, before the index write that follows names them.
    if (!FlushUnsyncedFiles(cursor ? cursor->file_num : -1)) success = false;
    return success;
}

// Places and writes a new block. The returned position is that of the payload,
// STORAGE_HEADER_BYTES after the start of the reserved space, because WriteRecord moves it; this
// is the form the read methods expect. A null position means failure.
FlatFilePos BlockManager::SaveBlockToDisk(const CBlock& block, int nHeight)
{
    AssertLockHeld(::cs_main);
    const unsigned int block_size{static_cast<unsigned int>(GetSerializeSize(SER_WITH_WITNESS(block)))};
    // The reserved size must include the record header, or the next block would overwrite the end
    // of this one.
    FlatFilePos pos{FindNextBlockPos(block_size + STORAGE_HEADER_BYTES, static_cast<unsigned int>(nHeight), block.GetBlockTime())};
    if (pos.IsNull()) {
        LogMessage(VLLog::Level::Error, "%s: FindNextBlockPos failed\n", "SaveBlockToDisk");
        return FlatFilePos();
    }
    if (!WriteBlockToDisk(block, pos)) {
        m_opts.kernel_notifications.fatalError(TranslatedText("Failed to write block."));
        return FlatFilePos();
    }
    return pos;
}

namespace {
/**
 * Writes a record at pos: message start, payload size, the payload, then what tail writes
 * (given the payload's bytes), all under the key as the file's offsets place it. On success pos
 * becomes the payload's offset. The record goes to the file in one write: the kernel's cache
 * then holds it in large pieces, and reading it back soon (a peer asking for a new block)
 * costs about a tenth less than over the 4 KiB pieces a stream's buffer would leave.
 */
template <typename Payload, typename Tail>
bool WriteRecord(FlatFileWriter& writer, const std::vector<std::byte>& key, const MessageStartChars& message_start,
                 const Payload& payload, FlatFilePos& pos, const char* func, const char* open_failed, Tail&& tail)
{
    // The record is built in memory first, so an exception while serialising leaves the file and
    // pos untouched.
    DataStream record;
    try {
        // The size goes in once the payload is written: one serialisation instead of two.
        record << message_start << uint32_t{0} << payload;
        // Measured before tail adds anything, so the size field covers the payload and not a
        // checksum behind it.
        const size_t payload_size{record.size() - STORAGE_HEADER_BYTES};
        WriteLE32(UCharCast(record.data() + message_start.size()), static_cast<uint32_t>(payload_size));
        tail(record, Span<const std::byte>{record}.subspan(STORAGE_HEADER_BYTES, payload_size));
    } catch (const std::exception& e) {
        LogMessage(VLLog::Level::Error, "%s: write failed - %s at %s\n", func, e.what(), pos.ToString());
        return false;
    }
    // The key is aligned to the record's offset in the file and not to its first byte, which lets
    // a reader unmask a part from any position without starting at the record.
    util::Xor(MakeWritableByteSpan(record), key, pos.nPos);
    switch (writer.Write(pos, record)) {
    case FlatFileWriter::Result::WRITTEN:
        break;
    case FlatFileWriter::Result::NOT_OPENED:
        LogMessage(VLLog::Level::Error, "%s: %s failed\n", func, open_failed);
        return false;
    case FlatFileWriter::Result::NOT_WRITTEN:
        LogMessage(VLLog::Level::Error, "%s: write failed - %s at %s\n", func, "not every byte was written", pos.ToString());
        return false;
    }
    pos.nPos += STORAGE_HEADER_BYTES;
    return true;
}
} // namespace

bool BlockManager::WriteBlockToDisk(const CBlock& block, FlatFilePos& pos) const
{
    return WriteRecord(m_blk_writer, m_block_xor_key, m_opts.chain_params.MessageStart(), SER_WITH_WITNESS(block), pos,
                       "WriteBlockToDisk", "OpenBlockFile", [](DataStream&, Span<const std::byte>) {});
}

bool BlockManager::UndoWriteToDisk(const CBlockUndo& blockundo, FlatFilePos& pos, const uint256& hashBlock) const
{
    return WriteRecord(m_rev_writer, m_block_xor_key, m_opts.chain_params.MessageStart(), blockundo, pos, "UndoWriteToDisk",
                       "OpenUndoFile", [&](DataStream& record, Span<const std::byte> payload) {
                           // The checksum binds the record to the block's predecessor.
                           HashWriter hasher{};
                           hasher << hashBlock;
                           hasher.write(payload);
                           // The payload span points into this very record, and appending may move
                           // the record's memory. The hash must therefore have taken in the
                           // payload before this line adds the checksum.
                           record << hasher.GetHash();
                       });
}

// Stores the undo data of a block and links it from the index entry. The block must already be in
// a block file, since nFile selects the undo file, and it must have a predecessor, whose hash
// enters the checksum. An entry that already has an undo position is left as it is and counts as
// success.
bool BlockManager::WriteUndoDataForBlock(const CBlockUndo& blockundo, BlockValidationState& state, CBlockIndex& block)
{
    AssertLockHeld(::cs_main);
    const BlockfileType type{BlockfileTypeForHeight(block.nHeight)};
    {
        std::lock_guard<RecursiveMutex> lock(cs_LastBlockFile);
        Assert(m_blockfile_cursors[type]);
    }
    // Undo data is written once.
    if (block.GetUndoDataPos().IsNull()) {
        FlatFilePos pos;
        const unsigned int blockundo_size{static_cast<unsigned int>(GetSerializeSize(blockundo))};
        // The overhead covers what the record holds besides the undo data itself: the header in
        // front and the checksum behind.
        if (!FindUndoPos(state, block.nFile, pos, blockundo_size + UNDO_DATA_DISK_OVERHEAD)) {
            LogMessage(VLLog::Level::Error, "%s: FindUndoPos failed\n", "WriteUndoDataForBlock");
            return false;
        }
        if (!UndoWriteToDisk(blockundo, pos, block.pprev->GetBlockHash())) {
            return FatalError(m_opts.kernel_notifications, state, TranslatedText("Failed to write undo data."));
        }

        {
            std::lock_guard<RecursiveMutex> lock(cs_LastBlockFile);
            // Undo data may come after its block file was left. If block 900 is the highest of
            // file 4 and the cursor is on file 5, its undo data is the last for file 4, which is
            // finalised now. For the cursor's own file just the height is noted, and
            // FindNextBlockPos compares it with the file's last height on leaving. Whichever
            // happens later, the undo write or the move to a new file, does the finalising.
            auto& cursor{*m_blockfile_cursors[type]};
            // A block of an earlier file completes its undo file when it is that file's highest.
            if (pos.nFile < cursor.file_num &&
                static_cast<unsigned int>(block.nHeight) == m_blockfile_info[pos.nFile].nLastHeight) {
                if (!FlushUndoFile(pos.nFile, /*finalize=*/true)) {
                    LogCategoryMessage(VLLog::BLOCKSTORAGE, VLLog::Level::Warning, "Failed to flush undo file %05i\n", pos.nFile);
                }
            } else if (pos.nFile == cursor.file_num && block.nHeight > cursor.undo_height) {
                cursor.undo_height = block.nHeight;
            }
        }

        // Set after the record was written, so the entry does not point at undo data that failed
        // to reach the file.
        block.nUndoDataPos = pos.nPos;
        block.nStatus |= BLOCK_HAVE_UNDO_DATA;
        m_dirty_entries.insert(&block);
    }
    return true;
}

// Reads undo data and checks it against its checksum. The position and the predecessor's hash are
// copied under cs_main and the file is read without it. On false blockundo may hold partly decoded
// or unverified data and must not be used.
bool BlockManager::UndoReadFromDisk(CBlockUndo& blockundo, const CBlockIndex& index) const
{
    FlatFilePos pos;
    uint256 prev_hash;
    {
        std::lock_guard<RecursiveMutex> lock(::cs_main);
        pos = index.GetUndoDataPos();
        if (index.pprev) prev_hash = index.pprev->GetBlockHash();
    }

    AutoFile filein{OpenUndoFile(pos, true)};
    if (filein.IsNull()) {
        LogMessage(VLLog::Level::Error, "%s: OpenUndoFile failed for %s\n", "UndoReadFromDisk", pos.ToString());
        return false;
    }

    uint256 hashChecksum;
    HashWriter hasher{};
    try {
        UndoFileReader reader{filein};
        reader >> blockundo;
        // The same order as in UndoWriteToDisk: the predecessor's hash, then the raw bytes of the
        // undo data. Consumed must be hashed before the checksum is read, as that read would
        // extend it. Hashing the bytes as read avoids serialising the data a second time.
        hasher << prev_hash;
        hasher.write(reader.Consumed());
        // The checksum itself is not hashed.
        reader >> hashChecksum;
    } catch (const std::exception& e) {
        LogMessage(VLLog::Level::Error, "%s: Deserialize or I/O error - %s at %s\n", "UndoReadFromDisk", e.what(), pos.ToString());
        return false;
    }

    if (hashChecksum != hasher.GetHash()) {
        LogMessage(VLLog::Level::Error, "%s: Checksum mismatch at %s\n", "UndoReadFromDisk", pos.ToString());
        return false;
    }
    return true;
}

// Reads the block whose payload starts at pos. The checks show that the content is a valid block,
// not that it is the one the caller wanted; the overload taking an index entry adds that. On false
// the block may be partly filled.
bool BlockManager::ReadBlockFromDisk(CBlock& block, const FlatFilePos& pos) const
{
    block.SetNull();

    // The size in front of the payload lets the whole payload come in one read, through the
    // block file kept open; a position without room for it is read as a stream.
    const bool whole{pos.nPos >= STORAGE_HEADER_BYTES};
    const auto open_failed = [&] {
        LogMessage(VLLog::Level::Error, "%s: OpenBlockFile failed for %s\n", "ReadBlockFromDisk", pos.ToString());
        return false;
    };
    // Each part read at its place in the file and unmasked there; the texts a stream's read gives.
    const auto read_at = [&](const FlatFilePos& at, Span<std::byte> bytes) {
        switch (m_blk_reader.Read(at, bytes)) {
        case FlatFileReader::Result::READ:
            // The key repeats along the file: with an 8-byte key, a read at offset 1003 starts
            // with key byte 3, as 1003 % 8 is 3.
            if (!m_block_xor_key.empty()) util::Xor(bytes, m_block_xor_key, at.nPos % m_block_xor_key.size());
            return true;
        // A false result means just that the file could not be opened. Read failures throw instead
        // and end in the catch below, so the two cases are logged with different messages.
        case FlatFileReader::Result::NOT_OPENED: return false;
        case FlatFileReader::Result::END_OF_FILE: throw StreamError("AutoFile::read: end of file");
        case FlatFileReader::Result::FAILED: throw StreamError("AutoFile::read: fread failed");
        }
        return false;
    };
    AutoFile filein{whole ? AutoFile{nullptr} : OpenBlockFile(pos, true)};
    if (!whole && filein.IsNull()) return open_failed();

    try {
        if (whole) {
            std::array<std::byte, 4> size_bytes;
            // The size stands in the four bytes directly before the payload, where WriteRecord put
            // it in little-endian order.
            if (!read_at(FlatFilePos(pos.nFile, pos.nPos - 4), size_bytes)) return open_failed();
            const uint32_t size{ReadLE32(UCharCast(size_bytes.data()))};
            // Checked before the allocation, because a damaged size field could otherwise ask for
            // almost 4 GiB.
            if (size > MAX_SIZE) throw StreamError("block size above the deserialization limit");
            // Not zero-filled first: the read overwrites every byte.
            const auto payload{std::make_unique_for_overwrite<std::byte[]>(size)};
            if (!read_at(pos, {payload.get(), size})) return open_failed();
            SpanReader reader{Span<const std::byte>{payload.get(), size}};
            ParamsStream stream{reader, SER_WITH_WITNESS};
            stream >> block;
        } else {
            // Without a size in front, the length of the block is known just from decoding it, so
            // the stream is read field by field.
            filein >> SER_WITH_WITNESS(block);
        }
    } catch (const std::exception& e) {
        LogMessage(VLLog::Level::Error, "%s: Deserialize or I/O error - %s at %s\n", "ReadBlockFromDisk", e.what(), pos.ToString());
        return false;
    }

    // A read from a wrong position or a damaged header gives a hash that almost certainly misses
    // the target.
    if (!CheckProofOfWork(block.GetHash(), block.nBits, m_opts.chain_params.GetConsensus())) {
        LogMessage(VLLog::Level::Error, "%s: Errors in block header at %s\n", "ReadBlockFromDisk", pos.ToString());
        return false;
    }
    if (m_opts.chain_params.GetConsensus().is_signet && !CheckSignetBlockSolution(block, m_opts.chain_params.GetConsensus())) {
        LogMessage(VLLog::Level::Error, "%s: Errors in block solution at %s\n", "ReadBlockFromDisk", pos.ToString());
        return false;
    }
    return true;
}

// The position is copied under cs_main, and the slow disk read runs without the lock. Comparing
// the hashes afterwards catches a position that leads to another, equally valid block.
bool BlockManager::ReadBlockFromDisk(CBlock& block, const CBlockIndex& index) const
{
    FlatFilePos block_pos;
    {
        std::lock_guard<RecursiveMutex> lock(::cs_main);
        block_pos = index.GetDataPos();
    }
    if (!ReadBlockFromDisk(block, block_pos)) return false;
    if (block.GetHash() != index.GetBlockHash()) {
        LogMessage(VLLog::Level::Error, "%s: GetHash() doesn't match index for %s at %s\n", "ReadBlockFromDisk", index.ToString(),
                   block_pos.ToString());
        return false;
    }
    return true;
}

bool BlockManager::ReadRawBlockFromDisk(std::vector<uint8_t>& block, const FlatFilePos& pos) const
{
    return ReadRawBlockFromDisk(pos, [&](size_t size) {
        block.resize(size);
        return Span<uint8_t>{block};
    });
}

// Gives the payload bytes unmasked but not decoded, which saves the work when a block is just
// passed on. room is called once the record header has been checked, and must return a span of
// exactly the size it is given. It may already have been called when the result is false, so the
// buffer's content then means nothing.
bool BlockManager::ReadRawBlockFromDisk(const FlatFilePos& pos, const std::function<Span<uint8_t>(size_t)>& room) const
{
    if (pos.nPos < STORAGE_HEADER_BYTES) {
        // The record would start before the file does.
        LogMessage(VLLog::Level::Error, "%s: OpenBlockFile failed for %s\n", "ReadRawBlockFromDisk", pos.ToString());
        return false;
    }
    FlatFilePos hpos{pos};
    // Steps back over the record header, so that the message start can confirm that a record
    // begins here before its size is believed.
    hpos.nPos -= STORAGE_HEADER_BYTES;
    AutoFile filein{OpenBlockFile(hpos, true)};
    if (filein.IsNull()) {
        LogMessage(VLLog::Level::Error, "%s: OpenBlockFile failed for %s\n", "ReadRawBlockFromDisk", pos.ToString());
        return false;
    }

    try {
        MessageStartChars blk_start;
        unsigned int blk_size;
        filein >> blk_start >> blk_size;
        if (blk_start != m_opts.chain_params.MessageStart()) {
            LogMessage(VLLog::Level::Error, "%s: Block magic mismatch for %s: %s versus expected %s\n", "ReadRawBlockFromDisk",
                       pos.ToString(), HexStr(blk_start), HexStr(m_opts.chain_params.MessageStart()));
            return false;
        }
        if (blk_size > MAX_SIZE) {
            LogMessage(VLLog::Level::Error, "%s: Block data is larger than maximum deserialization size for %s: %s versus %s\n",
                       "ReadRawBlockFromDisk", pos.ToString(), blk_size, MAX_SIZE);
            return false;
        }
        const Span<uint8_t> block{room(blk_size)};
        assert(block.size() == blk_size);
        filein.read(MakeWritableByteSpan(block));
    } catch (const std::exception& e) {
        LogMessage(VLLog::Level::Error, "%s: Read from block file failed: %s for %s\n", "ReadRawBlockFromDisk", e.what(), pos.ToString());
        return false;
    }
    return true;
}

// Adds up the used bytes from the statistics and does not look at the files themselves. A pruned
// file counts 0 from the moment its statistics are reset, even while it still exists on disk.
uint64_t BlockManager::CalculateCurrentUsage()
{
    std::lock_guard<RecursiveMutex> lock(cs_LastBlockFile);
    uint64_t retval{0};
    for (const CBlockFileInfo& file : m_blockfile_info) retval += static_cast<unsigned int>(file.nBlockBytes + file.nUndoBytes);
    return retval;
}

// Removes a file from the bookkeeping only; UnlinkPrunedFiles deletes it afterwards. Each call
// walks the whole index to find the file's blocks. nTx stays as it is, which lets IsBlockPruned
// tell such a block from one that was never received.
void BlockManager::PruneOneBlockFile(int fileNumber)
{
    std::lock_guard<RecursiveMutex> main_lock(::cs_main);
    std::lock_guard<RecursiveMutex> lock(cs_LastBlockFile);

    for (auto& entry : m_block_index) {
        CBlockIndex* pindex{&entry.second};
        if (pindex->nFile != fileNumber) continue;
        pindex->nStatus &= ~BLOCK_HAVE_DATA;
        pindex->nStatus &= ~BLOCK_HAVE_UNDO_DATA;
        pindex->nFile = 0;
        pindex->nBlockDataPos = 0;
        pindex->nUndoDataPos = 0;
        m_dirty_entries.insert(pindex);

        // A block without data cannot wait for its parent's.
        auto range{m_awaiting_parent_data.equal_range(pindex->pprev)};
        while (range.first != range.second) {
            // The iterator is advanced before the erase, since erasing invalidates the one it is
            // given. Several children may wait for the same parent, and just this block's pair is
            // removed.
            auto it{range.first++};
            if (it->second == pindex) m_awaiting_parent_data.erase(it);
        }
    }

    // The entry is emptied but kept, so the numbers of later files do not shift, and the recorded
    // 0 bytes make later pruning passes skip it.
    m_blockfile_info.at(fileNumber) = CBlockFileInfo{};
    m_dirty_files.insert(fileNumber);
    // Its files go away: a later sync must not create them again.
    m_unsynced_block_files.erase(fileNumber);
    m_unsynced_undo_files.erase(fileNumber);
}

// Frees block files, lowest number first, until usage plus a buffer is under the target. With two
// chainstates a target of 4000 MiB becomes 2000 MiB for each, unless the floor is higher. The
// chosen files are cleared from the bookkeeping here and collected in setFilesToPrune for
// unlinking.
void BlockManager::FindFilesToPrune(std::set<int>& setFilesToPrune, const PruneInputs& inputs)
{
    std::lock_guard<RecursiveMutex> main_lock(::cs_main);
    std::lock_guard<RecursiveMutex> lock(cs_LastBlockFile);

    // Each chainstate gets its share of the target, but never less than the floor.
    const uint64_t target{std::max(m_opts.prune_target_bytes / std::max<size_t>(inputs.chainstate_count, 1), MIN_PRUNE_TARGET_BYTES)};
    const int chain_tip_height{inputs.chain_height};
    // The test for an empty chain must come first: a height of -1 cast to unsigned would be a huge
    // number and pass the second comparison.
    if (chain_tip_height < 0 || static_cast<uint64_t>(chain_tip_height) <= m_opts.chain_params.PruneAfterHeight()) return;

    const int target_sync_height{inputs.best_header_height};
    const auto [min_block_to_prune, last_block_can_prune] = inputs.prune_range;

    uint64_t nCurrentUsage{CalculateCurrentUsage()};
    uint64_t nBuffer{PRUNE_ALLOCATION_BUFFER};
    int count{0};

    if (nCurrentUsage + nBuffer >= target) {
        // Room for the blocks still to come, so that passes do not follow each other closely.
        if (inputs.initial_block_download && target_sync_height > chain_tip_height) {
            // With 1000 blocks still to come, the buffer grows by 1000 times the assumed block
            // size, so one pass frees more and the next one comes later.
            nBuffer += static_cast<uint64_t>(target_sync_height - chain_tip_height) * IBD_BYTES_PER_BLOCK;
        }
        const int max_file{MaxBlockfileNum()};
        // Stops before the highest file, which may still receive blocks.
        for (int fileNumber = 0; fileNumber < max_file; fileNumber++) {
            const CBlockFileInfo& info{m_blockfile_info[fileNumber]};
            // Taken before PruneOneBlockFile, which resets the entry that info refers to; read
            // afterwards it would be 0 and the loop would prune too much.
            const uint64_t nBytesToPrune{static_cast<uint64_t>(info.nBlockBytes) + info.nUndoBytes};
            if (info.nBlockBytes == 0) continue;
            if (nCurrentUsage + nBuffer < target) break;
            // A file goes as a whole or not at all. With a range of 1 to 900, a file holding
            // heights 700 to 880 can go, and one holding 850 to 920 stays.
            if (info.nLastHeight > static_cast<unsigned int>(last_block_can_prune) ||
                info.nFirstHeight < static_cast<unsigned int>(min_block_to_prune)) {
                continue;
            }
            PruneOneBlockFile(fileNumber);
            setFilesToPrune.insert(fileNumber);
            nCurrentUsage -= nBytesToPrune;
            count++;
        }
    }

    LogCategoryMessage(VLLog::PRUNE, VLLog::Level::Debug,
                       "[%s] target=%dMiB actual=%dMiB diff=%dMiB min_height=%d max_prune_height=%d removed %d blk/rev pairs\n",
                       inputs.role, target / 1024 / 1024, nCurrentUsage / 1024 / 1024,
                       (static_cast<int64_t>(target) - static_cast<int64_t>(nCurrentUsage)) / 1024 / 1024, min_block_to_prune,
                       last_block_can_prune, count);
}

// Prunes every file that lies wholly inside the range, without regard to a size target.
// nManualPruneHeight is just checked to be positive; the limit that counts is inputs.prune_range,
// which must already reflect that height.
void BlockManager::FindFilesToPruneManual(std::set<int>& setFilesToPrune, int nManualPruneHeight, const PruneInputs& inputs)
{
    assert(IsPruneMode() && nManualPruneHeight > 0);

    std::lock_guard<RecursiveMutex> main_lock(::cs_main);
    std::lock_guard<RecursiveMutex> lock(cs_LastBlockFile);
    if (inputs.chain_height < 0) return;

    const auto [min_block_to_prune, last_block_can_prune] = inputs.prune_range;
    int count{0};
    const int max_file{MaxBlockfileNum()};
    for (int fileNumber = 0; fileNumber < max_file; fileNumber++) {
        const CBlockFileInfo& info{m_blockfile_info[fileNumber]};
        if (info.nBlockBytes == 0 || info.nLastHeight > static_cast<unsigned int>(last_block_can_prune) ||
            info.nFirstHeight < static_cast<unsigned int>(min_block_to_prune)) {
            continue;
        }
        PruneOneBlockFile(fileNumber);
        setFilesToPrune.insert(fileNumber);
        count++;
    }
    LogMessage(VLLog::Level::Info, "[%s] Prune (Manual): prune_height=%d removed %d blk/rev pairs\n", inputs.role,
               last_block_can_prune, count);
}

// Deletes the files of pruned numbers. The cleared index entries should be stored first: if the
// database still named a deleted block file after a stop, LoadBlockIndexDB would refuse to load.
void BlockManager::UnlinkPrunedFiles(const std::set<int>& setFilesToPrune) const
{
    std::error_code ec;
    for (const int file : setFilesToPrune) {
        // The writers and the reader keep files open between calls. An open handle would go on
        // using the deleted file, and on POSIX systems its space would stay taken.
        m_blk_writer.Close(file);
        m_rev_writer.Close(file);
        m_blk_reader.Close(file);
        const FlatFilePos pos(file, 0);
        // Errors are not thrown and a file already gone is fine. What remains is found again by
        // ScanAndUnlinkAlreadyPrunedFiles.
        const bool removed_blockfile{fs::remove(m_blk_file_seq.FileName(pos), ec)};
        const bool removed_undofile{fs::remove(m_rev_file_seq.FileName(pos), ec)};
        if (removed_blockfile || removed_undofile) {
            LogCategoryMessage(VLLog::BLOCKSTORAGE, VLLog::Level::Debug, "Prune: %s deleted blk/rev (%05u)\n", "UnlinkPrunedFiles", file);
        }
    }
}

// Catches up when a stop came between clearing the bookkeeping and deleting the files. Below the
// highest file, a recorded size of 0 marks a pruned number. Without earlier pruning it does
// nothing.
void BlockManager::ScanAndUnlinkAlreadyPrunedFiles()
{
    const int max_blockfile{MaxBlockfileNum()};
    if (!m_have_pruned) return;

    std::set<int> block_files_to_prune;
    {
        std::lock_guard<RecursiveMutex> lock(cs_LastBlockFile);
        for (int file_number = 0; file_number < max_blockfile; file_number++) {
            if (m_blockfile_info[file_number].nBlockBytes == 0) block_files_to_prune.insert(file_number);
        }
    }
    UnlinkPrunedFiles(block_files_to_prune);
}

void BlockManager::UpdatePruneLock(const std::string& name, const PruneLockInfo& lock_info)
{
    PruneLockInfo& lock{m_prune_lock_table[name]};
    lock = lock_info;
}

bool BlockManager::IsBlockPruned(const CBlockIndex& block) const
{
    std::lock_guard<RecursiveMutex> lock(::cs_main);
    // The three conditions together mean that the block was here once: nTx above 0 shows that its
    // transactions were received, which a bare header lacks.
    return m_have_pruned && !(block.nStatus & BLOCK_HAVE_DATA) && block.nTx > 0;
}


// Leaves just the block files a reindex can read in sequence. All undo files go; block files are
// first collected, because which of them may stay depends on their order, and a directory listing
// has none.
void BlockManager::CleanupBlockRevFiles() const
{
    std::map<std::string, fs::path> mapBlockFiles;
    m_blk_writer.Close();
    m_rev_writer.Close();
    m_blk_reader.Close();
    LogMessage(VLLog::Level::Info, "Removing unusable blk?????.dat and rev?????.dat files for -reindex with -prune\n");
    for (fs::directory_iterator it(m_opts.blocks_directory); it != fs::directory_iterator(); it++) {
        const std::string path = fs::PathToString(fs::path(it->path().filename()));
        // The length is tested before the substrings are taken. In blk00012.dat, 12 characters
        // long, the text from position 8 is .dat and the five characters from position 3 are
        // 00012. The fixed width makes the map's text order a numeric one.
        if (fs::is_regular_file(*it) && path.length() == 12 && path.substr(8, 4) == ".dat") {
            if (path.substr(0, 3) == "blk") {
                mapBlockFiles[path.substr(3, 5)] = it->path();
            } else if (path.substr(0, 3) == "rev") {
                fs::remove(it->path());
            }
        }
    }
    // Block files numbered contiguously from 00000 stay; everything after the first gap goes.
    int nContigCounter = 0;
    for (const auto& [num_text, file_path] : mapBlockFiles) {
        // With files 00000, 00001, 00003 and 00004 the counter stops at 2, no later number matches
        // it, and 00003 and 00004 are removed.
        if (ParseIntLocaleIndependent<int>(num_text) == nContigCounter) {
            nContigCounter++;
            continue;
        }
        fs::remove(file_path);
    }
}

// Goes from the highest checkpoint down and returns the first one whose block is in the index, or
// null when none is.
const CBlockIndex* BlockManager::GetLastCheckpoint(const CCheckpointData& data)
{
    const auto& checkpoints = data.mapCheckpoints;
    for (auto it = checkpoints.rbegin(); it != checkpoints.rend(); ++it) {
        const uint256& hash = it->second;
        const CBlockIndex* pindex = LookupBlockIndex(hash);
        if (pindex) return pindex;
    }
    return nullptr;
}

// Walks back as long as the parent has all bits of status_mask, and returns the lowest block of
// that unbroken run. If blocks 5 to 10 have the bits and block 4 does not, the walk from 10
// returns 5, or 7 if block 7 is given as lower_block. The upper block itself must have the bits,
// or the assertion fails.
const CBlockIndex& BlockManager::GetFirstBlock(const CBlockIndex& upper_block, uint32_t status_mask, const CBlockIndex* lower_block) const
{
    const CBlockIndex* last_block = &upper_block;
    assert((last_block->nStatus & status_mask) == status_mask);
    while (last_block->pprev && ((last_block->pprev->nStatus & status_mask) == status_mask)) {
        if (lower_block) {
            if (last_block == lower_block) return *lower_block;
            // A lower block off the upper block's branch is a caller error.
            assert(last_block->nHeight >= lower_block->nHeight);
        }
        last_block = last_block->pprev;
    }
    assert(last_block != nullptr);
    return *last_block;
}

// True when all blocks from upper_block down to lower_block have data, which is when the walk
// arrives at lower_block. Comparing addresses is enough, as the index holds one entry per hash.
// The first test keeps GetFirstBlock's assertion from failing on an upper block without data.
bool BlockManager::CheckBlockDataAvailability(const CBlockIndex& upper_block, const CBlockIndex& lower_block)
{
    if (!(upper_block.nStatus & BLOCK_HAVE_DATA)) return false;
    return &GetFirstBlock(upper_block, BLOCK_HAVE_DATA, &lower_block) == &lower_block;
}
} // namespace node
