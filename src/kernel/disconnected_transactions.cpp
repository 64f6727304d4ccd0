/*
 * Holds transactions of disconnected blocks in a list, with a map from txid to list position for
 * removal without a search. The list, the map and cachedInnerUsage change together in every
 * method, and eviction works from the front of the list.
 */
#include <kernel/disconnected_transactions.h>

#include <txmempool.h>

#include <cassert>

namespace {
//! Allocation charges of one hash-map node and one list node in this system's layout.
constexpr size_t MAP_NODE_BYTES{64};
constexpr size_t LIST_NODE_BYTES{48};
constexpr size_t BUCKET_BYTES{8};
} // namespace

DisconnectedBlockTransactions::~DisconnectedBlockTransactions()
{
    assert(queuedTx.empty());
    assert(iters_by_txid.empty());
    assert(cachedInnerUsage == 0);
}

size_t DisconnectedBlockTransactions::DynamicMemoryUsage() const
{
    return cachedInnerUsage + MAP_NODE_BYTES * iters_by_txid.size() + BUCKET_BYTES * iters_by_txid.bucket_count() +
           LIST_NODE_BYTES * queuedTx.size();
}

std::vector<CTransactionRef> DisconnectedBlockTransactions::LimitMemoryUsage()
{
    std::vector<CTransactionRef> evicted;
    // Erasing does not shrink the bucket array, which is charged too, so under a very small limit
    // the empty test is what ends the loop.
    while (!queuedTx.empty() && DynamicMemoryUsage() > m_limit_bytes) {
        const CTransactionRef& front = queuedTx.front();
        evicted.push_back(front);
        cachedInnerUsage -= TransactionMemoryUsage(front);
        iters_by_txid.erase(front->GetHash().ToUint256());
        // Must come last, because front refers into this node.
        queuedTx.pop_front();
    }
    return evicted;
}

std::vector<CTransactionRef> DisconnectedBlockTransactions::AddTransactionsFromBlock(const std::vector<CTransactionRef>& vtx)
{
    iters_by_txid.reserve(iters_by_txid.size() + vtx.size());
    // A tip block A, B, C queues as C, B, A; the block X, Y below it then appends Y, X. From the
    // back that reads X, Y, A, B, C, and C is evicted first.
    for (auto it = vtx.rbegin(); it != vtx.rend(); ++it) {
        auto pos = queuedTx.insert(queuedTx.end(), *it);
        const auto [where, inserted] = iters_by_txid.emplace((*it)->GetHash().ToUint256(), pos);
        assert(inserted);
        cachedInnerUsage += TransactionMemoryUsage(*it);
    }
    return LimitMemoryUsage();
}

void DisconnectedBlockTransactions::removeForBlock(const std::vector<CTransactionRef>& vtx)
{
    if (queuedTx.empty()) return;
    for (const CTransactionRef& tx : vtx) {
        auto it = iters_by_txid.find(tx->GetHash().ToUint256());
        if (it == iters_by_txid.end()) continue;
        cachedInnerUsage -= TransactionMemoryUsage(*it->second);
        // The list node goes before the map entry, which holds the iterator to it.
        queuedTx.erase(it->second);
        iters_by_txid.erase(it);
    }
}

std::list<CTransactionRef> DisconnectedBlockTransactions::take()
{
    std::list<CTransactionRef> out = std::move(queuedTx);
    // The map's iterators now belong to the returned list, so they are dropped, and the counter is
    // reset as the destructor requires.
    clear();
    return out;
}

void DisconnectedBlockTransactions::clear()
{
    cachedInnerUsage = 0;
    iters_by_txid.clear();
    queuedTx.clear();
}
