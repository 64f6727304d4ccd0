#ifndef VORLENT_KERNEL_NOTIFICATIONS_INTERFACE_H
#define VORLENT_KERNEL_NOTIFICATIONS_INTERFACE_H

#include <kernel/synchronization_state.h>
#include <kernel/warning.h>
#include <util/translation.h>

#include <cstdint>
#include <variant>

class CBlockIndex;

namespace kernel {
/** The caller must stop processing further blocks. */
struct Interruption {
};

/** What blockTip answers: empty to go on, or Interruption. */
using ResultOrInterrupt = std::variant<std::monostate, Interruption>;

/** Receiver of kernel events. The bodies here do nothing; blockTip asks the caller to go on. */
class Notifications
{
public:
    virtual ~Notifications() = default;

    [[nodiscard]] virtual ResultOrInterrupt blockTip(SynchronizationState state, CBlockIndex& index) { return {}; }
    virtual void headerTip(SynchronizationState state, int64_t height, int64_t timestamp, bool presync) {}
    virtual void progress(const bilingual_str& title, int progress_percent, bool resume_possible) {}
    virtual void warningSet(Warning id, const bilingual_str& message) {}
    virtual void warningUnset(Warning id) {}
    /** A flush of block or undo data failed: the node cannot go on safely. */
    virtual void flushError(const bilingual_str& message) {}
    /** An internal error that leaves the node unusable. */
    virtual void fatalError(const bilingual_str& message) {}
};
} // namespace kernel

#endif // VORLENT_KERNEL_NOTIFICATIONS_INTERFACE_H
