#ifndef VORLENT_KERNEL_MEMPOOL_LIMITS_H
#define VORLENT_KERNEL_MEMPOOL_LIMITS_H

#include <cstdint>
#include <limits>

namespace kernel {
/** Bounds on an entry's in-pool family, counted with the entry itself. */
struct MemPoolLimits {
    int64_t ancestor_count{25};
    int64_t ancestor_size_vbytes{101000};
    int64_t descendant_count{25};
    int64_t descendant_size_vbytes{101000};

    /** No bound at all: removal bookkeeping walks with these so that it cannot fail. */
    static constexpr MemPoolLimits Unlimited()
    {
        constexpr int64_t no_limit{std::numeric_limits<int64_t>::max()};
        return {no_limit, no_limit, no_limit, no_limit};
    }
};
} // namespace kernel

#endif // VORLENT_KERNEL_MEMPOOL_LIMITS_H
