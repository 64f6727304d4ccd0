#ifndef VORLENT_TXDB_H
#define VORLENT_TXDB_H

#include <coins.h>
#include <dbwrapper.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/fs.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class CDBIterator;

//! -dbbatchsize default (bytes)
static const int64_t nDefaultDbBatchSize = 16 << 20;

/** How a coins database writes its flushes. */
struct CoinsViewOptions {
    //! A flush writes its batch out whenever the batch's size estimate exceeds this.
    size_t batch_size_limit = nDefaultDbBatchSize;
    //! When not 0, end the process after a partial batch with probability 1 / crash_ratio.
    int crash_ratio = 0;
};

/**
 * The unspent-output set in the chainstate database; the bottom of a chainstate's view stack.
 * While a flush spanning several batches is unfinished the database names no best block but
 * the head blocks [new, old], so a crash leaves a state that start-up can replay. No lock of
 * its own: the owner serialises flushes and lookups.
 */
class CCoinsViewDB final : public CCoinsView
{
protected:
    DBParams m_db_params;
    CoinsViewOptions m_options;
    std::unique_ptr<CDBWrapper> m_db;
    //! Set when the database opens without a coin record (a new or wiped chainstate) and cleared
    //! by the first write: until then every lookup would miss, and a reindex probes each new
    //! output for a duplicate.
    std::atomic<bool> m_no_coins{false};

public:
    explicit CCoinsViewDB(DBParams db_params, CoinsViewOptions options);

    /** Throws dbwrapper_error when the stored coin does not decode: taking it for spent
     *  would make a valid block that spends it look invalid. */
    bool GetCoin(const COutPoint& outpoint, Coin& coin) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    /** Null when absent; throws dbwrapper_error when the record does not decode. */
    uint256 GetBestBlock() const override;
    /** Empty when absent; throws dbwrapper_error when the record does not decode. */
    std::vector<uint256> GetHeadBlocks() const override;
    bool BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock) override;
    std::unique_ptr<CCoinsViewCursor> Cursor() const override;

    //! Whether records of the obsolete per-transaction layout are present.
    bool NeedsUpgrade();
    size_t EstimateSize() const override;

    //! Reopens the database with a new cache size; cursors must be gone.
    void ResizeCache(size_t new_cache_size);

    //! The database directory, or nothing for an in-memory database.
    std::optional<fs::path> StoragePath() { return m_db->StoragePath(); }
};

/** A walk over the coin records in key order. */
class CCoinsViewDBCursor : public CCoinsViewCursor
{
public:
    ~CCoinsViewDBCursor() override;

    bool GetKey(COutPoint& key) const override;
    bool GetValue(Coin& coin) const override;
    bool Valid() const override;
    void Next() override;

private:
    CCoinsViewDBCursor(CDBIterator* pcursorIn, const uint256& hashBlockIn);
    std::unique_ptr<CDBIterator> pcursor;
    std::pair<char, COutPoint> keyTmp;

    friend class CCoinsViewDB;
};

#endif // VORLENT_TXDB_H
