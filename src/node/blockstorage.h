#ifndef VORLENT_NODE_BLOCKSTORAGE_H
#define VORLENT_NODE_BLOCKSTORAGE_H

#include <chain.h>
#include <dbwrapper.h>
#include <flatfile.h>
#include <kernel/cs_main.h>
#include <kernel/notifications_interface.h>
#include <primitives/block.h>
#include <serialize.h>
#include <streams.h>
#include <crypto/common.h>
#include <sync.h>
#include <uint256.h>
#include <util/fs.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class BlockValidationState;
class CBlockUndo;
class CChainParams;
struct CCheckpointData;
namespace Consensus {
struct Params;
}
namespace util {
class SignalInterrupt;
}

static constexpr int32_t DISK_BLOCK_INDEX_VERSION{259900};

/**
 * The disk form of a block index entry: format version, height, status, transaction count,
 * the file positions its status bits call for, then the 80-byte header. Nothing derived is
 * stored. Encoding and decoding take cs_main, which guards the entry's fields.
 */
class CBlockIndexRecord
{
public:
    int nHeight{0};
    int nFile{0};
    unsigned int nBlockDataPos{0};
    unsigned int nUndoDataPos{0};
    unsigned int nTx{0};
    uint32_t nStatus{0};
    //! The header in its wire order; the previous hash is all zero without a parent.
    CBlockHeader header;

    CBlockIndexRecord() = default;
    explicit CBlockIndexRecord(const CBlockIndex* pindex)
        : nHeight{pindex->nHeight}, nFile{pindex->nFile}, nBlockDataPos{pindex->nBlockDataPos},
          nUndoDataPos{pindex->nUndoDataPos}, nTx{pindex->nTx}, nStatus{pindex->nStatus}, header{pindex->GetBlockHeader()}
    {
    }

    SERIALIZE_METHODS(CBlockIndexRecord, obj)
    {
        std::lock_guard<RecursiveMutex> lock(::cs_main);
        // Written as a constant, ignored when read.
        int _nVersion = DISK_BLOCK_INDEX_VERSION;
        READWRITE(VARINT_MODE(_nVersion, VarIntMode::NONNEGATIVE_SIGNED));

        READWRITE(VARINT_MODE(obj.nHeight, VarIntMode::NONNEGATIVE_SIGNED));
        READWRITE(VARINT(obj.nStatus));
        READWRITE(VARINT(obj.nTx));
        if (obj.nStatus & (BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO_DATA)) READWRITE(VARINT_MODE(obj.nFile, VarIntMode::NONNEGATIVE_SIGNED));
        if (obj.nStatus & BLOCK_HAVE_DATA) READWRITE(VARINT(obj.nBlockDataPos));
        if (obj.nStatus & BLOCK_HAVE_UNDO_DATA) READWRITE(VARINT(obj.nUndoDataPos));
        READWRITE(obj.header);
    }
};

namespace kernel {
/** The block index database: header records, block-file statistics, the last file number,
 *  named flags and the reindexing marker. */
class BlockTreeDB : public CDBWrapper
{
public:
    using CDBWrapper::CDBWrapper;
    bool WriteBatchSync(const std::vector<std::pair<int, const CBlockFileInfo*>>& fileInfo, int nLastFile,
                        const std::vector<const CBlockIndex*>& blockinfo);
    /** True when the record exists and decodes. */
    bool ReadFileInfo(int nFile, CBlockFileInfo& info);
    /** The same, telling a missing record from one that does not decode. */
    DBRead ReadFileInfoRecord(int nFile, CBlockFileInfo& info);
    bool ReadLastFile(int& nFile);
    bool WriteReindexing(bool fReindexing);
    bool IsReindexing();
    bool WriteFlag(const std::string& name, bool fValue);
    bool ReadFlag(const std::string& name, bool& fValue);
    bool LoadBlockIndexGuts(const Consensus::Params& consensusParams, std::function<CBlockIndex*(const uint256&)> insertBlockIndex,
                            const util::SignalInterrupt& interrupt);
};

struct BlockManagerOpts {
    const CChainParams& chain_params;
    bool blocks_xor{true};
    //! 0: no pruning; the maximum: manual pruning only.
    uint64_t prune_target_bytes{0};
    bool fastprune{false};
    fs::path blocks_directory;
    Notifications& kernel_notifications;
};
} // namespace kernel

namespace node {
static constexpr unsigned int BLOCKFILE_CHUNK_SIZE = 0x1000000;
static constexpr unsigned int UNDOFILE_CHUNK_SIZE = 0x100000;
//! The largest block file; with fastprune see MaxBlockfileSize.
static constexpr unsigned int MAX_BLOCKFILE_SIZE = 0x8000000;
//! Message start and payload size in front of every block and undo record.
static constexpr unsigned int STORAGE_HEADER_BYTES = 8;
//! An undo record's header and its trailing checksum.
static constexpr unsigned int UNDO_DATA_DISK_OVERHEAD = STORAGE_HEADER_BYTES + 32;

//! A prune target that never prunes by itself: only on request.
static constexpr uint64_t PRUNE_TARGET_MANUAL{std::numeric_limits<uint64_t>::max()};
//! The floor of each chainstate's share of the prune target (550 MiB).
static constexpr uint64_t MIN_PRUNE_TARGET_BYTES{550ULL * 1024 * 1024};
//! Head room below the target: one block-file chunk and one undo-file chunk.
static constexpr uint64_t PRUNE_ALLOCATION_BUFFER{BLOCKFILE_CHUNK_SIZE + UNDOFILE_CHUNK_SIZE};
//! The size assumed for each block still to come during initial block download.
static constexpr uint64_t IBD_BYTES_PER_BLOCK{1000000};

/** The height up to which an index has processed blocks; the maximum means no limit. */
struct PruneLockInfo {
    int lock_height{std::numeric_limits<int>::max()};
};

/**
 * What the prune selection reads of validation, taken by the caller under cs_main: the number
 * of chainstates, the chainstate's height (-1 for an empty chain) and role name, the range that
 * may be pruned as (first, last) height, whether the node is in initial block download, and the
 * best header's height.
 */
struct PruneInputs {
    size_t chainstate_count{1};
    int chain_height{-1};
    std::string role;
    std::pair<int, int> prune_range{0, 0};
    bool initial_block_download{false};
    int best_header_height{-1};
};

/** The kind of block file a height belongs to. */
enum BlockfileType : int {
    NORMAL = 0,
    ASSUMED = 1,
    NUM_TYPES = 2,
};

std::ostream& operator<<(std::ostream& os, const BlockfileType& type);

/** The current block file of one type. */
struct BlockfileCursor {
    int file_num{0};
    int undo_height{0};
};

std::ostream& operator<<(std::ostream& os, const BlockfileCursor& cursor);

/** Hashes a block hash by its first 8 bytes: they are already uniform. */
struct BlockHasher {
    size_t operator()(const uint256& hash) const { return ReadLE64(hash.begin()); }
};

using BlockMap = std::unordered_map<uint256, CBlockIndex, BlockHasher>;

/**
 * The block index in memory and its database. Index operations run with cs_main held by the
 * caller; cs_LastBlockFile guards the file statistics and cursors and is taken after cs_main.
 */
class BlockManager
{
public:
    using Options = kernel::BlockManagerOpts;

    explicit BlockManager(const util::SignalInterrupt& interrupt, Options opts);

    mutable RecursiveMutex cs_LastBlockFile;
    std::vector<CBlockFileInfo> m_blockfile_info;
    std::array<std::optional<BlockfileCursor>, BlockfileType::NUM_TYPES> m_blockfile_cursors GUARDED_BY(cs_LastBlockFile){
        BlockfileCursor{},
        std::nullopt,
    };
    bool m_prune_check_pending{false};
    const bool m_prune_enabled;
    const std::vector<std::byte> m_block_xor_key;
    std::set<CBlockIndex*> m_dirty_entries;
    std::set<int> m_dirty_files;
    const Options m_opts;
    const FlatFileSeq m_blk_file_seq;
    const FlatFileSeq m_rev_file_seq;
    //! The appends of block and undo records; mutable as the writers are const.
    mutable FlatFileWriter m_blk_writer{m_blk_file_seq};
    mutable FlatFileWriter m_rev_writer{m_rev_file_seq};
    //! The reads of whole block records, through the block file read last.
    mutable FlatFileReader m_blk_reader{m_blk_file_seq};
    const util::SignalInterrupt& m_interrupt;
    std::atomic<bool> m_importing{false};
    std::atomic_bool m_files_indexed{true};
    /** An import runs or the block files are not indexed yet: peers get no blocks from us. */
    bool IsLoadingBlocks() const { return m_importing || !m_files_indexed; }
    BlockMap m_block_index;
    std::optional<int> m_snapshot_height;
    std::multimap<CBlockIndex*, CBlockIndex*> m_awaiting_parent_data;
    std::unique_ptr<kernel::BlockTreeDB> m_index_db;
    bool m_have_pruned{false};
    std::unordered_map<std::string, PruneLockInfo> m_prune_lock_table;
    /** Block and undo files written to since their last sync, guarded by cs_LastBlockFile:
     *  undo data still arrives in files that are no longer current, and the index must not
     *  name records that have not reached the disk. */
    std::set<int> m_unsynced_block_files GUARDED_BY(cs_LastBlockFile);
    std::set<int> m_unsynced_undo_files GUARDED_BY(cs_LastBlockFile);
    /** Free bytes on the volume of a directory; tests stand in a volume of their own size. */
    std::function<uint64_t(const fs::path&)> m_available_space{[](const fs::path& dir) { return fs::space(dir).available; }};

    BlockfileType BlockfileTypeForHeight(int height) const;

    CBlockIndex* LookupBlockIndex(const uint256& hash);
    const CBlockIndex* LookupBlockIndex(const uint256& hash) const;
    std::vector<CBlockIndex*> GetAllBlockIndices();
    CBlockIndex* AddToBlockIndex(const CBlockHeader& block, CBlockIndex*& best_header) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    CBlockIndex* EmplaceBlockIndex(const uint256& hash);

    bool LoadBlockIndex(const std::optional<uint256>& snapshot_blockhash);
    bool LoadBlockIndexDB(const std::optional<uint256>& snapshot_blockhash);
    /** Writes the changed entries and file statistics in one synchronous batch. On failure
     *  both change sets are restored, so that a later flush still writes them. */
    bool WriteBlockIndexDB();

    AutoFile OpenBlockFile(const FlatFilePos& pos, bool fReadOnly = false) const;
    /** The block file read-only, read by positioned reads from pos on (AutoFile::ForPositionedReads):
     *  for a few short reads far apart, as a lookup of one transaction makes. */
    AutoFile OpenBlockFileForPositionedReads(const FlatFilePos& pos) const;
    AutoFile OpenUndoFile(const FlatFilePos& pos, bool fReadOnly = false) const;

    /** Stores a block and returns its payload position, or the null position after a fatal
     *  error (no room, or a write that did not complete). Requires cs_main. */
    FlatFilePos SaveBlockToDisk(const CBlock& block, int nHeight) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Writes a record at pos (its start) and sets pos to the payload. False when any byte
     *  did not reach the file. */
    bool WriteBlockToDisk(const CBlock& block, FlatFilePos& pos) const;
    /** Writes the undo data of the block of entry once and records its position there; a
     *  failure marks state through FatalError. Requires cs_main. */
    bool WriteUndoDataForBlock(const CBlockUndo& blockundo, BlockValidationState& state, CBlockIndex& block) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    bool UndoWriteToDisk(const CBlockUndo& blockundo, FlatFilePos& pos, const uint256& hashBlock) const;
    bool UndoReadFromDisk(CBlockUndo& blockundo, const CBlockIndex& index) const;
    bool ReadBlockFromDisk(CBlock& block, const FlatFilePos& pos) const;
    bool ReadBlockFromDisk(CBlock& block, const CBlockIndex& index) const;
    bool ReadRawBlockFromDisk(std::vector<uint8_t>& block, const FlatFilePos& pos) const;
    /** The same bytes read into the room that room(size) gives for them, which must be size
     *  bytes long: a caller can put them where it turns them into text. */
    bool ReadRawBlockFromDisk(const FlatFilePos& pos, const std::function<Span<uint8_t>(size_t)>& room) const;

    /** Reserves nAddSize bytes for a record of a block of this height and time; the record's
     *  start, or the null position when the disk is full. */
    FlatFilePos FindNextBlockPos(unsigned int nAddSize, unsigned int nHeight, uint64_t nTime);
    /** Accounts for a block already stored with its payload at pos. */
    void UpdateBlockInfo(const CBlock& block, unsigned int nHeight, const FlatFilePos& pos);
    bool FindUndoPos(BlockValidationState& state, int nFile, FlatFilePos& pos, unsigned int nAddSize);
    bool FlushBlockFile(int blockfile_num, bool fFinalize, bool finalize_undo);
    bool FlushUndoFile(int block_file, bool finalize = false);
    /** Syncs the current block file of the type of tip_height and every other block or undo
     *  file written since its last sync. */
    bool FlushChainstateBlockFile(int tip_height);
    /** The block-file size limit for a record of add_size bytes. */
    unsigned int MaxBlockfileSize(unsigned int add_size) const;

    uint64_t CalculateCurrentUsage();
    /** Forgets one file pair in the index. Requires cs_main. */
    void PruneOneBlockFile(int fileNumber);
    void FindFilesToPrune(std::set<int>& setFilesToPrune, const PruneInputs& inputs);
    void FindFilesToPruneManual(std::set<int>& setFilesToPrune, int nManualPruneHeight, const PruneInputs& inputs);
    void UnlinkPrunedFiles(const std::set<int>& setFilesToPrune) const;
    /** Deletes files an earlier run forgot but had not deleted yet. Requires cs_main. */
    void ScanAndUnlinkAlreadyPrunedFiles();
    void UpdatePruneLock(const std::string& name, const PruneLockInfo& lock_info);
    bool IsBlockPruned(const CBlockIndex& block) const;
    void CleanupBlockRevFiles() const;
    const CBlockIndex* GetLastCheckpoint(const CCheckpointData& data);
    const CBlockIndex& GetFirstBlock(const CBlockIndex& upper_block, uint32_t status_mask,
                                     const CBlockIndex* lower_block = nullptr) const;
    bool CheckBlockDataAvailability(const CBlockIndex& upper_block, const CBlockIndex& lower_block);
    bool IsPruneMode() const { return m_prune_enabled; }

private:
    int MaxBlockfileNum() const;
    //! The sync of FlushChainstateBlockFile for the files other than the current pair.
    bool FlushUnsyncedFiles(int current_file);
};
} // namespace node

#endif // VORLENT_NODE_BLOCKSTORAGE_H
