#ifndef VORLENT_NODE_TRANSACTION_H
#define VORLENT_NODE_TRANSACTION_H

// Submitting a local transaction to the pool and its peers, and the lookups of transactions
// and coins that every front end of the node shares.

#include <common/types.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <uint256.h>

#include <map>
#include <string>

class CBlockIndex;
class Coin;
class CTxMemPool;

namespace node {
class BlockManager;
struct NodeContext;

/**
 * Submits a transaction to the pool and, with relay, tracks it as unbroadcast and announces
 * it. A transaction whose txid is pooled already succeeds without a new submission and is
 * announced with the pooled one's wtxid. max_tx_fee above 0 refuses a higher base fee before
 * anything enters the pool. err_string is set only when acceptance refuses (codes
 * MISSING_INPUTS, MEMPOOL_REJECTED, MEMPOOL_ERROR). With wait_callback the call returns after
 * the validation queue has delivered the acceptance's events. The context holds chainman,
 * mempool and peerman; the caller holds no lock.
 */
[[nodiscard]] TransactionError BroadcastTransaction(NodeContext& node, CTransactionRef tx, std::string& err_string,
                                                    const CAmount& max_tx_fee, bool relay, bool wait_callback);

/**
 * The transaction of that txid from the pool (only without a block), the transaction index
 * (with a block, only when that block holds it) or the given block; null when none has it.
 * hashBlock is set only for a transaction found in a block.
 */
CTransactionRef GetTransaction(const CBlockIndex* block_index, const CTxMemPool* mempool, const uint256& hash,
                               uint256& hashBlock, const BlockManager& blockman);

/** Fills each outpoint's coin from the pool and the chain's coins; a cleared coin where none
 *  is unspent. The context holds mempool and chainman. Takes cs_main, then the pool's lock. */
void FindCoins(const NodeContext& node, std::map<COutPoint, Coin>& coins);
} // namespace node

#endif // VORLENT_NODE_TRANSACTION_H
