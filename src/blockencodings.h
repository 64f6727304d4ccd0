#ifndef VORLENT_BLOCKENCODINGS_H
#define VORLENT_BLOCKENCODINGS_H

// Compact blocks: a header, a nonce, 6-byte short ids of the transactions the receiver should
// hold and the few sent in full; the request and answer for what is missing; and the state
// of one block being rebuilt from the memory pool.

#include <consensus/params.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

class BlockValidationState;
class CTxMemPool;

/** A short id's length on the wire. */
static constexpr int SHORT_ID_BYTES{6};
/** The most short ids plus prefilled transactions a compact block may be rebuilt from. */
static constexpr size_t MAX_COMPACT_TXS{100000};
/** Short ids in one bucket of the position map beyond which reconstruction gives up. */
static constexpr size_t MAX_SHORT_ID_BUCKET{12};

/** Strictly increasing positions, each written as its distance past the previous one. */
struct DifferentialIndexFormat {
    template <typename Stream, typename I>
    void Ser(Stream& s, I v)
    {
        if (v < m_shift) throw StreamError("differential value overflow");
        WriteCompactSize(s, v - m_shift);
        m_shift = uint64_t(v) + 1;
    }
    template <typename Stream, typename I>
    void Unser(Stream& s, I& v)
    {
        const uint64_t n{ReadCompactSize(s)};
        m_shift += n;
        if (m_shift < n || m_shift > std::numeric_limits<I>::max()) throw StreamError("differential value overflow");
        v = I(m_shift++);
    }

private:
    uint64_t m_shift{0};
};

/** The getblocktxn payload: absolute positions, strictly increasing. */
struct BlockTxnRequest {
    uint256 block_hash;
    std::vector<uint16_t> indexes;

    SERIALIZE_METHODS(BlockTxnRequest, obj)
    {
        READWRITE(obj.block_hash, Using<VectorFormatter<DifferentialIndexFormat>>(obj.indexes));
    }
};

/** The blocktxn payload: one transaction per requested position, in request order. */
struct BlockTxnResponse {
    uint256 block_hash;
    std::vector<CTransactionRef> txs;

    SERIALIZE_METHODS(BlockTxnResponse, obj) { READWRITE(obj.block_hash, SER_WITH_WITNESS(obj.txs)); }
};

/** A transaction sent in full; index is the number of positions skipped since the previous one. */
struct PrefilledTx {
    uint16_t index{0};
    CTransactionRef tx;

    SERIALIZE_METHODS(PrefilledTx, obj) { READWRITE(COMPACTSIZE(obj.index), SER_WITH_WITNESS(obj.tx)); }
};

/** The cmpctblock payload. Immutable once built or read; shared between threads. */
class CBlockHeaderAndShortTxIDs
{
public:
    /** Builds the compact form of a block (coinbase prefilled) under a fresh random nonce. */
    CBlockHeaderAndShortTxIDs(const CBlock& block, uint64_t nonce);
    /** Empty, to be read into. */
    CBlockHeaderAndShortTxIDs() = default;

    uint64_t ShortIdOf(const Wtxid& wtxid) const;
    size_t TotalTxCount() const { return short_ids.size() + prefilled.size(); }

    CBlockHeader block_header;
    uint64_t key_nonce{0};
    std::vector<uint64_t> short_ids;
    std::vector<PrefilledTx> prefilled;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << block_header << key_nonce << Using<VectorFormatter<CustomUintFormatter<SHORT_ID_BYTES>>>(short_ids) << prefilled;
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        s >> block_header >> key_nonce >> Using<VectorFormatter<CustomUintFormatter<SHORT_ID_BYTES>>>(short_ids) >> prefilled;
        if (TotalTxCount() > std::numeric_limits<uint16_t>::max()) throw StreamError("indexes overflowed 16 bits");
        FillShortTxIDSelector();
    }

private:
    /** Derives the SipHash keys from header and nonce. */
    void FillShortTxIDSelector();

    uint64_t sip_key0{0};
    uint64_t sip_key1{0};
};

enum class CompactReadStatus {
    COMPACT_READ_OK = 0,
    /** The peer sent malformed or inconsistent data. */
    COMPACT_READ_INVALID = 1,
    /** Not the peer's fault: a crowded bucket, equal short ids or a probable collision. */
    COMPACT_READ_FAILED = 2,
    /** The rebuilt block failed the block check otherwise; validation decides. */
    COMPACT_READ_CHECK_FAILED = 3,
};

using BlockCheckFn = std::function<bool(const CBlock&, BlockValidationState&, const Consensus::Params&, bool, bool)>;

/**
 * One block being rebuilt. Used under cs_main; InitData takes the pool's lock for its walk.
 * Order: InitData once (anything but OK discards the object), IsTxAvailable per position,
 * FillBlock once.
 */
class PartiallyDownloadedBlock
{
public:
    explicit PartiallyDownloadedBlock(CTxMemPool* pool) : tx_pool{pool} {}

    /** extra_txs may hold empty entries. */
    CompactReadStatus InitData(const CBlockHeaderAndShortTxIDs& compact, const std::vector<CTransactionRef>& extra_txs);
    bool IsTxAvailable(size_t index) const;
    /** missing: the transactions of the unavailable positions, in position order. */
    CompactReadStatus FillBlock(CBlock& block, const std::vector<CTransactionRef>& missing);

    /** Replaces the block check when set; tests only. */
    BlockCheckFn block_check_override;

private:
    std::vector<CTransactionRef> txn_available;
    size_t prefilled_txn_count{0};
    size_t pool_txn_count{0};
    size_t extra_txn_count{0};
    CTxMemPool* tx_pool;
    /** Null (bits zero) before InitData and after FillBlock. */
    CBlockHeader block_header;
};

#endif // VORLENT_BLOCKENCODINGS_H
