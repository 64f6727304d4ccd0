#include <index/txindex.h>

#include <common/args.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <serialize.h>
#include <streams.h>
#include <validation.h>

#include <utility>
#include <vector>

constexpr uint8_t DB_TXINDEX{'t'};
constexpr size_t HEADER_BYTES{80};
//! One read holds most transactions whole, a longer one takes a few more; a larger first
//! read costs every lookup its copy and key for bytes seldom parsed.
constexpr size_t TX_READ_AHEAD{1024};

std::unique_ptr<TxIndex> g_txindex;

/** Where a transaction lies: its block's data position and the offset after the header. */
struct CDiskTxPos : public FlatFilePos {
    uint32_t nTxOffset{0};

    SERIALIZE_METHODS(CDiskTxPos, obj)
    {
        READWRITE(AsBase<FlatFilePos>(obj), VARINT(obj.nTxOffset));
    }

    CDiskTxPos(const FlatFilePos& block_in, uint32_t tx_offset_in) : FlatFilePos{block_in.nFile, block_in.nPos}, nTxOffset{tx_offset_in} {}
    CDiskTxPos() = default;
};

class TxIndex::DB : public BaseIndex::DB
{
public:
    DB(size_t n_cache_size, bool f_memory, bool f_wipe)
        : BaseIndex::DB(gArgs.GetDataDir(true) / "indexes" / "txindex", n_cache_size, f_memory, f_wipe)
    {
    }

    bool ReadTxPos(const uint256& txid, CDiskTxPos& pos) const { return Read(std::make_pair(DB_TXINDEX, txid), pos); }

    bool WriteTxs(const std::vector<std::pair<uint256, CDiskTxPos>>& v_pos)
    {
        CDBBatch batch(*this);
        for (const auto& [txid, pos] : v_pos) batch.Write(std::make_pair(DB_TXINDEX, txid), pos);
        return WriteBatch(batch);
    }
};

TxIndex::TxIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory, bool f_wipe)
    : BaseIndex(std::move(chain), "txindex"), m_db(std::make_unique<TxIndex::DB>(n_cache_size, f_memory, f_wipe))
{
}

TxIndex::~TxIndex()
{
    // The database goes with this object: no event or catch-up may reach it after.
    Interrupt();
    Stop();
}

bool TxIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    // The genesis coinbase is not part of the spendable set and never indexed.
    if (block.height == 0) return true;
    assert(block.data);

    CDiskTxPos pos({block.file_number, block.data_pos}, GetSizeOfCompactSize(block.data->vtx.size()));
    std::vector<std::pair<uint256, CDiskTxPos>> v_pos;
    v_pos.reserve(block.data->vtx.size());
    for (const auto& tx : block.data->vtx) {
        v_pos.emplace_back(tx->GetHash().ToUint256(), pos);
        pos.nTxOffset += ::GetSerializeSize(SER_WITH_WITNESS(*tx));
    }
    return m_db->WriteTxs(v_pos);
}

BaseIndex::DB& TxIndex::GetDB() const { return *m_db; }

bool TxIndex::FindTx(const uint256& tx_hash, uint256& block_hash, CTransactionRef& tx) const
{
    CDiskTxPos postx;
    if (!m_db->ReadTxPos(tx_hash, postx)) return false;

    // Two positioned reads, not the stream: the header's exact bytes, then the transaction
    // with what follows it. The stream's buffer set-up, seeks and block-aligned reads would
    // cost the lookup about half as much again.
    AutoFile file{m_chainstate->m_blockman.OpenBlockFileForPositionedReads(postx)};
    if (file.IsNull()) {
        LogMessage(VLLog::Level::Error, "%s: OpenBlockFile failed\n", __func__);
        return false;
    }
    CBlockHeader header;
    try {
        ReadAheadFile{file, HEADER_BYTES} >> header;
        file.seek(postx.nTxOffset, SEEK_CUR);
        ReadAheadFile{file, TX_READ_AHEAD} >> SER_WITH_WITNESS(tx);
    } catch (const std::exception& e) {
        LogMessage(VLLog::Level::Error, "%s: Deserialize or I/O error - %s\n", __func__, e.what());
        return false;
    }
    if (tx->GetHash().ToUint256() != tx_hash) {
        LogMessage(VLLog::Level::Error, "%s: txid mismatch\n", __func__);
        return false;
    }
    block_hash = header.GetHash();
    return true;
}
