#ifndef VORLENT_KERNEL_DISCONNECTED_TRANSACTIONS_H
#define VORLENT_KERNEL_DISCONNECTED_TRANSACTIONS_H

#include <primitives/transaction.h>
#include <util/hasher.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

/** Memory limit of the holding area of one activation step or invalidated block. */
inline constexpr size_t MAX_DISCONNECTED_TX_POOL_BYTES{20'000'000};

/**
 * The transactions of blocks disconnected during a reorganisation, kept until the pool
 * takes them back. Blocks come in from the tip down, each block's transactions last
 * first, so read from the back the queue is in confirmation order, parents first. The
 * memory is bounded: the most recently confirmed transactions go first. Must be taken
 * or cleared before it is destroyed. Not thread-safe; its owner holds cs_main.
 */
class DisconnectedBlockTransactions
{
public:
    explicit DisconnectedBlockTransactions(size_t max_mem_usage) : m_limit_bytes{max_mem_usage} { iters_by_txid.max_load_factor(1.0f); }
    DisconnectedBlockTransactions(const DisconnectedBlockTransactions&) = delete;
    DisconnectedBlockTransactions& operator=(const DisconnectedBlockTransactions&) = delete;
    ~DisconnectedBlockTransactions();

    /** Queues a disconnected block's transactions (given in block order); returns those
     *  evicted for the limit, in eviction order. A txid already queued is a caller error. */
    [[nodiscard]] std::vector<CTransactionRef> AddTransactionsFromBlock(const std::vector<CTransactionRef>& vtx);
    /** Drops the queued transactions that a connected block confirms. */
    void removeForBlock(const std::vector<CTransactionRef>& vtx);
    /** The whole queue, front to back; the holding area is empty afterwards. */
    std::list<CTransactionRef> take();
    void clear();

    /** Transactions plus the map's and the list's nodes and the map's buckets. */
    size_t DynamicMemoryUsage() const;
    size_t size() const { return queuedTx.size(); }

private:
    std::vector<CTransactionRef> LimitMemoryUsage();

    uint64_t cachedInnerUsage{0};
    const size_t m_limit_bytes;
    std::list<CTransactionRef> queuedTx;
    std::unordered_map<uint256, std::list<CTransactionRef>::iterator, SaltedTxidHasher> iters_by_txid;
};

#endif // VORLENT_KERNEL_DISCONNECTED_TRANSACTIONS_H
