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
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
          nUndoDataPos{pindex->nUndoDataPos}, nTx{pindex->nTx}, nStatus{pindex->nStatus}
    {
        header.nVersion = pindex->nVersion;
        header.hashPrevBlock = pindex->pprev ? pindex->pprev->GetBlockHash() : uint256{};
        header.hashMerkleRoot = pindex->hashMerkleRoot;
        header.nTime = pindex->nTime;
        header.nBits = pindex->nBits;
        header.nNonce = pindex->nNonce;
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
    std::array<std::optional<BlockfileCursor>, BlockfileType::NUM_TYPES> m_blockfile_cursors{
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
    const util::SignalInterrupt& m_interrupt;
    std::atomic<bool> m_importing{false};
    std::atomic_bool m_files_indexed{true};
    BlockMap m_block_index;
    std::optional<int> m_snapshot_height;
    std::multimap<CBlockIndex*, CBlockIndex*> m_awaiting_parent_data;
    std::unique_ptr<kernel::BlockTreeDB> m_index_db;
    bool m_have_pruned{false};

    BlockfileType BlockfileTypeForHeight(int height) const;

    CBlockIndex* LookupBlockIndex(const uint256& hash);
    const CBlockIndex* LookupBlockIndex(const uint256& hash) const;
    std::vector<CBlockIndex*> GetAllBlockIndices();
    CBlockIndex* AddToBlockIndex(const CBlockHeader& block, CBlockIndex*& best_header);
    CBlockIndex* EmplaceBlockIndex(const uint256& hash);

    bool LoadBlockIndex(const std::optional<uint256>& snapshot_blockhash);
    bool LoadBlockIndexDB(const std::optional<uint256>& snapshot_blockhash);
    /** Writes the changed entries and file statistics in one synchronous batch. On failure
     *  both change sets are restored, so that a later flush still writes them. */
    bool WriteBlockIndexDB();

    AutoFile OpenBlockFile(const FlatFilePos& pos, bool fReadOnly = false) const;
    void CleanupBlockRevFiles() const;
    const CBlockIndex* GetLastCheckpoint(const CCheckpointData& data);
    const CBlockIndex& GetFirstBlock(const CBlockIndex& upper_block, uint32_t status_mask,
                                     const CBlockIndex* lower_block = nullptr) const;
    bool CheckBlockDataAvailability(const CBlockIndex& upper_block, const CBlockIndex& lower_block);
    bool IsPruneMode() const { return m_prune_enabled; }

private:
    int MaxBlockfileNum() const;
};
} // namespace node

#endif // VORLENT_NODE_BLOCKSTORAGE_H
