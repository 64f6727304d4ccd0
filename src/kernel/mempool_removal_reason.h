#ifndef VORLENT_KERNEL_MEMPOOL_REMOVAL_REASON_H
#define VORLENT_KERNEL_MEMPOOL_REMOVAL_REASON_H

#include <string>

/** Why a transaction left the memory pool; the six values are closed. */
enum class MemPoolRemovalReason {
    EXPIRY,    //!< older than the pool's expiry
    SIZELIMIT, //!< trimmed to the pool's size limit
    REORG,     //!< invalid or immature after a reorganisation
    BLOCK,     //!< confirmed by a block
    CONFLICT,  //!< spends an outpoint that a block spent
    REPLACED,  //!< evicted by a replacement
};

/** "expiry", "sizelimit", "reorg", "block", "conflict" or "replaced". */
std::string RemovalReasonToString(const MemPoolRemovalReason& r) noexcept;

#endif // VORLENT_KERNEL_MEMPOOL_REMOVAL_REASON_H
