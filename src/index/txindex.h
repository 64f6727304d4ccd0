#ifndef VORLENT_INDEX_TXINDEX_H
#define VORLENT_INDEX_TXINDEX_H

#include <index/base.h>
#include <primitives/transaction.h>

#include <cstddef>
#include <memory>

/**
 * Transaction id to the place of the transaction in its block file. Records are only
 * added or overwritten: a disconnected block's transactions stay findable, with that
 * block's hash, and an id seen again takes the later block's position. Cannot run on a
 * pruning node.
 */
class TxIndex final : public BaseIndex
{
protected:
    class DB;

private:
    const std::unique_ptr<DB> m_db;

    bool AllowPrune() const override { return false; }

protected:
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    BaseIndex::DB& GetDB() const override;

public:
    TxIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory = false, bool f_wipe = false);
    ~TxIndex() override;

    /** The transaction and the hash of the block it was read from; false when there is no
     *  record or it cannot be followed (logged). Does not wait for the index to catch up.
     *  Safe from any thread. */
    bool FindTx(const uint256& tx_hash, uint256& block_hash, CTransactionRef& tx) const;
};

/** The node's transaction index, when enabled. */
extern std::unique_ptr<TxIndex> g_txindex;

#endif // VORLENT_INDEX_TXINDEX_H
