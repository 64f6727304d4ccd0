/*
 * Decides which pool entries can no longer go into the block after the tip once the active chain
 * has changed. The tests run in the order finality, lock points, coinbase maturity, and the first
 * failure returns true. The lock point step may rewrite the entry's stored lock points, even if
 * the coinbase step then rejects the entry.
 */
#include <kernel/reorg_filter.h>

#include <chain.h>
#include <coins.h>
#include <consensus/consensus.h>
#include <consensus/tx_verify.h>
#include <txmempool.h>
#include <validation.h>

#include <cassert>
#include <optional>

bool ReorgRemovalFilter::operator()(const CTxMemPoolEntry& entry) const
{
    CBlockIndex* tip = m_chainstate.m_chain.Tip();
    assert(tip != nullptr);
    const CTransaction& tx = entry.GetTx();
    const int next_height = tip->nHeight + 1;
    if (!IsFinalTx(tx, next_height, tip->GetMedianTimePast())) return true;

    const CTxMemPool& pool = *m_chainstate.GetMempool();
    if (TestLockPointValidity(m_chainstate.m_chain, entry.GetLockPoints())) {
        if (!CheckSequenceLocksAtTip(tip, entry.GetLockPoints())) return true;
    } else {
        // Only stale lock points are recomputed; pool parents count as confirmed next block.
        CCoinsViewMemPool view{&m_chainstate.CoinsTip(), pool};
        const std::optional<LockPoints> fresh = CalculateLockPointsAtTip(tip, view, tx);
        if (!fresh || !CheckSequenceLocksAtTip(tip, *fresh)) return true;
        entry.RefreshLockPoints(*fresh);
    }

    if (entry.GetSpendsCoinbase()) {
        for (const CTxIn& in : tx.vin) {
            // A parent still in the pool is no coinbase, whatever it spends itself.
            if (pool.exists(GenTxid::Txid(in.prevout.hash.ToUint256()))) continue;
            const Coin& coin = m_chainstate.CoinsTip().AccessCoin(in.prevout);
            assert(!coin.IsSpent());
            // A coinbase mined at height h passes from next_height = h + COINBASE_MATURITY on. The
            // cast keeps the subtraction signed.
            if (coin.IsCoinBase() && next_height - static_cast<int>(coin.nHeight) < COINBASE_MATURITY) return true;
        }
    }
    return false;
}
