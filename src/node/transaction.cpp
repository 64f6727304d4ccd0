#include <node/transaction.h>

#include <chain.h>
#include <coins.h>
#include <consensus/validation.h>
#include <index/txindex.h>
#include <kernel/cs_main.h>
#include <net_processing.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/coin.h>
#include <sync.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>
#include <validationinterface.h>

#include <future>
#include <mutex>

namespace node {
namespace {
/** The code and text of a refused acceptance. */
TransactionError AcceptanceFailure(const TxValidationState& state, std::string& err_string)
{
    err_string = state.ToString();
    if (!state.IsInvalid()) return TransactionError::MEMPOOL_ERROR;
    return state.GetResult() == TxValidationResult::TX_INPUTS_MISSING ? TransactionError::MISSING_INPUTS
                                                                        : TransactionError::MEMPOOL_REJECTED;
}
} // namespace

TransactionError BroadcastTransaction(NodeContext& node, const CTransactionRef tx, std::string& err_string,
                                      const CAmount& max_tx_fee, bool relay, bool wait_callback)
{
    Assert(node.peerman);
    Assert(node.mempool);
    ChainstateManager& chainman = *Assert(node.chainman);
    const uint256 txid = tx->GetHash().ToUint256();
    uint256 wtxid = tx->GetWitnessHash().ToUint256();
    std::promise<void> promise;
    bool wait = false;
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        // Any unspent output means the transaction is confirmed; one whose outputs are all
        // spent cannot be told from a new one and goes to acceptance, which refuses it.
        const CCoinsViewCache& view = chainman.ActiveChainstate().CoinsTip();
        for (size_t o = 0; o < tx->vout.size(); ++o) {
            if (!view.AccessCoin(COutPoint(tx->GetHash(), uint32_t(o))).IsSpent()) return TransactionError::ALREADY_IN_UTXO_SET;
        }
        if (const CTransactionRef pooled = node.mempool->get(txid)) {
            // Peers may know it by the pooled witness only; nothing new to track or wait for.
            wtxid = pooled->GetWitnessHash().ToUint256();
        } else {
            if (max_tx_fee > 0) {
                const MempoolAcceptResult test = chainman.ProcessTransaction(tx, /*test_accept=*/true);
                if (test.m_result_type != MempoolAcceptResult::ResultType::VALID) return AcceptanceFailure(test.m_state, err_string);
                if (*Assert(test.m_base_fees) > max_tx_fee) return TransactionError::MAX_FEE_EXCEEDED;
            }
            const MempoolAcceptResult result = chainman.ProcessTransaction(tx);
            if (result.m_result_type != MempoolAcceptResult::ResultType::VALID) return AcceptanceFailure(result.m_state, err_string);
            if (relay) node.mempool->AddUnbroadcastTx(txid);
            if (wait_callback && node.validation_signals) {
                // Queued behind the acceptance's events, so the listeners have them on return.
                node.validation_signals->CallFunctionInValidationInterfaceQueue([&promise] { promise.set_value(); });
                wait = true;
            }
        }
    }
    // No time-out: shutdown stops the RPC server, which waits for its workers, before it stops
    // the scheduler that keeps the promise.
    if (wait) promise.get_future().wait();
    if (relay) node.peerman->RelayTransaction(txid, wtxid);
    return TransactionError::OK;
}

CTransactionRef GetTransaction(const CBlockIndex* const block_index, const CTxMemPool* const mempool, const uint256& hash,
                               uint256& hashBlock, const BlockManager& blockman)
{
    if (mempool && !block_index) {
        if (CTransactionRef tx = mempool->get(hash)) return tx;
    }
    if (g_txindex) {
        CTransactionRef tx;
        uint256 block_hash;
        if (g_txindex->FindTx(hash, block_hash, tx) && (!block_index || block_index->GetBlockHash() == block_hash)) {
            hashBlock = block_hash;
            return tx;
        }
    }
    if (block_index) {
        CBlock block;
        if (blockman.ReadBlockFromDisk(block, *block_index)) {
            for (const CTransactionRef& tx : block.vtx) {
                if (tx->GetHash().ToUint256() == hash) {
                    hashBlock = block_index->GetBlockHash();
                    return tx;
                }
            }
        }
    }
    return nullptr;
}

void FindCoins(const NodeContext& node, std::map<COutPoint, Coin>& coins)
{
    const CTxMemPool& mempool = *Assert(node.mempool);
    ChainstateManager& chainman = *Assert(node.chainman);
    std::lock_guard<RecursiveMutex> main_lock{::cs_main};
    std::lock_guard pool_lock{mempool.cs};
    CCoinsViewCache& chain_view = chainman.ActiveChainstate().CoinsTip();
    CCoinsViewMemPool mempool_view(&chain_view, mempool);
    for (auto& [outpoint, coin] : coins) {
        if (!mempool_view.GetCoin(outpoint, coin)) coin.Clear();
    }
}
} // namespace node
