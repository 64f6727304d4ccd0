/*
 * Maps each removal reason to a fixed lower-case name.
 */
#include <kernel/mempool_removal_reason.h>

#include <cassert>

std::string RemovalReasonToString(const MemPoolRemovalReason& r) noexcept
{
    switch (r) {
    case MemPoolRemovalReason::EXPIRY: return "expiry";
    case MemPoolRemovalReason::SIZELIMIT: return "sizelimit";
    case MemPoolRemovalReason::REORG: return "reorg";
    case MemPoolRemovalReason::BLOCK: return "block";
    case MemPoolRemovalReason::CONFLICT: return "conflict";
    case MemPoolRemovalReason::REPLACED: return "replaced";
    }
    // Reached only by a value outside the enumeration; a new reason needs its own case above.
    assert(false);
}
