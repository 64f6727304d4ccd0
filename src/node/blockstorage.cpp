#include <node/blockstorage.h>

#include <chain.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <pow.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/translation.h>

#include <cassert>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace kernel {
static constexpr uint8_t DB_BLOCK_FILES{'f'};
static constexpr uint8_t DB_BLOCK_INDEX{'b'};
static constexpr uint8_t DB_FLAG{'F'};
static constexpr uint8_t DB_REINDEX_FLAG{'R'};
static constexpr uint8_t DB_LAST_BLOCK{'l'};

bool BlockTreeDB::ReadFileInfo(int nFile, CBlockFileInfo& info)
{
    return Read(std::make_pair(DB_BLOCK_FILES, nFile), info);
}

DBRead BlockTreeDB::ReadFileInfoRecord(int nFile, CBlockFileInfo& info)
{
    return ReadValue(std::make_pair(DB_BLOCK_FILES, nFile), info);
}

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
    int value{0};
    if (!Read(DB_LAST_BLOCK, value)) return false;
    nFile = value;
    return true;
}

bool BlockTreeDB::WriteBatchSync(const std::vector<std::pair<int, const CBlockFileInfo*>>& fileInfo, int nLastFile,
                                 const std::vector<const CBlockIndex*>& blockinfo)
{
    CDBBatch batch(*this);
    for (const auto& [file, info] : fileInfo) {
        batch.Write(std::make_pair(DB_BLOCK_FILES, file), *info);
    }
    batch.Write(DB_LAST_BLOCK, nLastFile);
    for (const CBlockIndex* bi : blockinfo) {
        std::lock_guard<RecursiveMutex> lock(::cs_main);
        batch.Write(std::make_pair(DB_BLOCK_INDEX, bi->GetBlockHash()), CBlockIndexRecord{bi});
    }
    return WriteBatch(batch, true);
}

bool BlockTreeDB::WriteFlag(const std::string& name, bool fValue)
{
    return Write(std::make_pair(DB_FLAG, name), fValue ? uint8_t{'1'} : uint8_t{'0'});
}

bool BlockTreeDB::ReadFlag(const std::string& name, bool& fValue)
{
    uint8_t ch;
    if (!Read(std::make_pair(DB_FLAG, name), ch)) return false;
    fValue = ch == uint8_t{'1'};
    return true;
}

bool BlockTreeDB::LoadBlockIndexGuts(const Consensus::Params& consensusParams, std::function<CBlockIndex*(const uint256&)> insertBlockIndex,
                                     const util::SignalInterrupt& interrupt)
{
    std::lock_guard<RecursiveMutex> lock(::cs_main);
    std::unique_ptr<CDBIterator> pcursor(NewIterator());
    pcursor->Seek(std::make_pair(DB_BLOCK_INDEX, uint256()));

    while (pcursor->Valid()) {
        if (interrupt) return false;
        std::pair<uint8_t, uint256> key;
        if (!pcursor->GetKey(key) || key.first != DB_BLOCK_INDEX) break;
        CBlockIndexRecord diskindex;
        if (!pcursor->GetValue(diskindex)) {
            LogMessage(VLLog::Level::Error, "%s: failed to read value\n", __func__);
            return false;
        }
        // The hash comes from the header itself; the key only positions the scan.
        CBlockIndex* pindexNew = insertBlockIndex(diskindex.header.GetHash());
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
struct CBlockIndexHeightOnlyComparator {
    bool operator()(const CBlockIndex* pa, const CBlockIndex* pb) const { return pa->nHeight < pb->nHeight; }
};
} // namespace

std::ostream& operator<<(std::ostream& os, const BlockfileType& type)
{
    switch (type) {
    case BlockfileType::NORMAL: os << "normal"; break;
    case BlockfileType::ASSUMED: os << "assumed"; break;
    default: os.setstate(std::ios_base::failbit);
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const BlockfileCursor& cursor)
{
    os << strprintf("BlockfileCursor(file_num=%d, undo_height=%d)", cursor.file_num, cursor.undo_height);
    return os;
}

// The block-file key stays all zero until the key file is set up with the block files.
BlockManager::BlockManager(const util::SignalInterrupt& interrupt, Options opts)
    : m_prune_enabled{opts.prune_target_bytes > 0},
      m_block_xor_key(8, std::byte{0}),
      m_opts{std::move(opts)},
      m_blk_file_seq{FlatFileSeq(m_opts.blocks_directory, "blk", m_opts.fastprune ? 0x4000 /* 16kB */ : BLOCKFILE_CHUNK_SIZE)},
      m_rev_file_seq{FlatFileSeq(m_opts.blocks_directory, "rev", UNDOFILE_CHUNK_SIZE)},
      m_interrupt{interrupt}
{
    m_block_index.max_load_factor(1.0f);
}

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

CBlockIndex* BlockManager::AddToBlockIndex(const CBlockHeader& block, CBlockIndex*& best_header)
{
    const uint256 hash = block.GetHash();
    auto [mi, inserted] = m_block_index.try_emplace(hash, block);
    if (!inserted) return &mi->second;
    CBlockIndex* pindexNew = &(*mi).second;

    pindexNew->nSequenceId = 0;
    pindexNew->phashBlock = &((*mi).first);
    BlockMap::iterator miPrev = m_block_index.find(block.hashPrevBlock);
    if (miPrev != m_block_index.end()) {
        pindexNew->pprev = &(*miPrev).second;
        pindexNew->nHeight = pindexNew->pprev->nHeight + 1;
        pindexNew->BuildSkip();
    }
    pindexNew->nMaxTime = pindexNew->pprev ? std::max(pindexNew->pprev->nMaxTime, pindexNew->nTime) : pindexNew->nTime;
    pindexNew->nChainWork = (pindexNew->pprev ? pindexNew->pprev->nChainWork : 0) + GetBlockProof(*pindexNew);
    pindexNew->RaiseValidityTo(BLOCK_VALID_TREE);
    if (best_header == nullptr || best_header->nChainWork < pindexNew->nChainWork) best_header = pindexNew;
    m_dirty_entries.insert(pindexNew);
    return pindexNew;
}

CBlockIndex* BlockManager::EmplaceBlockIndex(const uint256& hash)
{
    if (hash.IsNull()) return nullptr;
    const auto [mi, inserted]{m_block_index.try_emplace(hash)};
    CBlockIndex* pindex = &(*mi).second;
    if (inserted) pindex->phashBlock = &((*mi).first);
    return pindex;
}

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
        if (previous_index && pindex->nHeight > previous_index->nHeight + 1) {
            LogMessage(VLLog::Level::Error, "%s: block index is non-contiguous, index of height %d missing\n", "LoadBlockIndex",
                       previous_index->nHeight + 1);
            return false;
        }
        previous_index = pindex;
        pindex->nChainWork = (pindex->pprev ? pindex->pprev->nChainWork : 0) + GetBlockProof(*pindex);
        pindex->nMaxTime = pindex->pprev ? std::max(pindex->pprev->nMaxTime, pindex->nTime) : pindex->nTime;

        if (pindex->nTx > 0) {
            if (pindex->pprev) {
                if (m_snapshot_height && pindex->nHeight == *m_snapshot_height && pindex->GetBlockHash() == *snapshot_blockhash) {
                    // The count was set from the snapshot's data above.
                    Assert(pindex->m_chain_tx_count > 0);
                } else if (pindex->pprev->m_chain_tx_count) {
                    pindex->m_chain_tx_count = pindex->pprev->m_chain_tx_count + pindex->nTx;
                } else {
                    pindex->m_chain_tx_count = 0;
                    m_awaiting_parent_data.insert(std::make_pair(pindex->pprev, pindex));
                }
            } else {
                pindex->m_chain_tx_count = pindex->nTx;
            }
        }
        if (!(pindex->nStatus & BLOCK_FAILED_MASK) && pindex->pprev && (pindex->pprev->nStatus & BLOCK_FAILED_MASK)) {
            pindex->nStatus |= BLOCK_FAILED_PARENT;
            m_dirty_entries.insert(pindex);
        }
        if (pindex->pprev) pindex->BuildSkip();
    }
    return true;
}

bool BlockManager::LoadBlockIndexDB(const std::optional<uint256>& snapshot_blockhash)
{
    if (!LoadBlockIndex(snapshot_blockhash)) return false;
    int max_blockfile_num{0};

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
        if (v.nStatus & BLOCK_HAVE_DATA) setBlkDataFiles.insert(v.nFile);
    }
    for (const int i : setBlkDataFiles) {
        FlatFilePos pos(i, 0);
        FILE* file = m_blk_file_seq.Open(pos, true);
        if (!file) return false;
        std::fclose(file);
    }

    {
        std::lock_guard<RecursiveMutex> lock(cs_LastBlockFile);
        for (int i = 0; i < static_cast<int>(m_blockfile_info.size()); ++i) {
            const BlockfileType type = BlockfileTypeForHeight(static_cast<int>(m_blockfile_info[i].nLastHeight));
            m_blockfile_cursors[type] = BlockfileCursor{i, 0};
        }
    }

    m_index_db->ReadFlag("prunedblockfiles", m_have_pruned);
    if (m_have_pruned) LogMessage(VLLog::Level::Info, "LoadBlockIndexDB(): Block files have previously been pruned\n");

    if (m_index_db->IsReindexing()) m_files_indexed = false;
    return true;
}

int BlockManager::MaxBlockfileNum() const
{
    std::lock_guard<RecursiveMutex> lock(cs_LastBlockFile);
    int highest{0};
    for (const auto& cursor : m_blockfile_cursors) {
        if (cursor) highest = std::max(highest, cursor->file_num);
    }
    return highest;
}

bool BlockManager::WriteBlockIndexDB()
{
    std::vector<std::pair<int, const CBlockFileInfo*>> vFiles;
    vFiles.reserve(m_dirty_files.size());
    std::set<int> taken_files;
    std::set<CBlockIndex*> taken_entries;
    std::swap(taken_files, m_dirty_files);
    std::swap(taken_entries, m_dirty_entries);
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

AutoFile BlockManager::OpenBlockFile(const FlatFilePos& pos, bool fReadOnly) const
{
    return AutoFile{m_blk_file_seq.Open(pos, fReadOnly), m_block_xor_key};
}

void BlockManager::CleanupBlockRevFiles() const
{
    std::map<std::string, fs::path> mapBlockFiles;
    LogMessage(VLLog::Level::Info, "Removing unusable blk?????.dat and rev?????.dat files for -reindex with -prune\n");
    for (fs::directory_iterator it(m_opts.blocks_directory); it != fs::directory_iterator(); it++) {
        const std::string path = fs::PathToString(fs::path(it->path().filename()));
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
        if (ParseIntLocaleIndependent<int>(num_text) == nContigCounter) {
            nContigCounter++;
            continue;
        }
        fs::remove(file_path);
    }
}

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

bool BlockManager::CheckBlockDataAvailability(const CBlockIndex& upper_block, const CBlockIndex& lower_block)
{
    if (!(upper_block.nStatus & BLOCK_HAVE_DATA)) return false;
    return &GetFirstBlock(upper_block, BLOCK_HAVE_DATA, &lower_block) == &lower_block;
}
} // namespace node
