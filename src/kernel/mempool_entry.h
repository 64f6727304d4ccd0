#ifndef VORLENT_KERNEL_MEMPOOL_ENTRY_H
#define VORLENT_KERNEL_MEMPOOL_ENTRY_H

#include <consensus/amount.h>
#include <primitives/transaction.h>

#include <cstdint>

// Records of memory-pool changes handed to the validation signals, which copy them
// whole into queued events (the copies share the transaction).

/** A transaction that entered the pool, with what the fee estimator needs of it. */
struct NewMempoolTransactionInfo {
    CTransactionRef m_tx;
    CAmount m_fee;
    int64_t m_virtual_transaction_size;
    //! Chain height when it entered the pool.
    unsigned int txHeight;
    //! Added without the pool's fee limits (re-added during a reorganisation).
    bool m_mempool_limit_bypassed;
    bool m_submitted_in_package;
    //! The chain state was current (not in initial block download) when it was added.
    bool m_chainstate_is_current;
    bool m_has_no_mempool_parents;
};

/** A transaction that a connected block confirmed out of the pool. */
struct RemovedMempoolTransactionInfo {
    CTransactionRef m_tx;
    //! Base fee, not the modified one.
    CAmount m_fee;
    int64_t m_vsize;
    //! Chain height recorded when it entered the pool.
    unsigned int m_height;
};

#endif // VORLENT_KERNEL_MEMPOOL_ENTRY_H
