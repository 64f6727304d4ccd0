#ifndef VORLENT_NODE_KERNEL_NOTIFICATIONS_H
#define VORLENT_NODE_KERNEL_NOTIFICATIONS_H

#include <kernel/notifications_interface.h>

#include <atomic>
#include <cstdint>

class ArgsManager;
class CBlockIndex;
struct DBOptions;
namespace util {
class SignalInterrupt;
} // namespace util

namespace node {
class Warnings;

static constexpr int DEFAULT_STOPATHEIGHT{0};

/**
 * How the chainstate manager and block storage reach the rest of the node: the UI signals,
 * the warnings registry with its -alertnotify command, the stop height and fatal errors.
 * Called on whichever thread runs validation; the UI handlers run on that thread too.
 */
class KernelNotifications : public kernel::Notifications
{
public:
    KernelNotifications(util::SignalInterrupt& shutdown, std::atomic<int>& exit_status, Warnings& warnings)
        : m_shutdown{shutdown}, m_exit_status{exit_status}, m_warnings{warnings}
    {
    }

    /** Interrupts (and requests shutdown) once a tip reaches m_stop_at_height. */
    [[nodiscard]] kernel::ResultOrInterrupt blockTip(SynchronizationState state, CBlockIndex& index) override;
    void headerTip(SynchronizationState state, int64_t height, int64_t timestamp, bool presync) override;
    void progress(const bilingual_str& title, int progress_percent, bool resume_possible) override;
    /** A newly recorded warning also runs -alertnotify, on a detached thread. */
    void warningSet(kernel::Warning id, const bilingual_str& message) override;
    void warningUnset(kernel::Warning id) override;
    void flushError(const bilingual_str& message) override;
    void fatalError(const bilingual_str& message) override;

    //! 0: never stop.
    int32_t m_stop_at_height{DEFAULT_STOPATHEIGHT};
    //! When false a fatal error is recorded and shown but requests no shutdown.
    bool m_shutdown_on_fatal_error{true};

private:
    util::SignalInterrupt& m_shutdown;
    std::atomic<int>& m_exit_status;
    Warnings& m_warnings;
};

/** -stopatheight, held to the 32-bit range: a value beyond it saturates rather than wraps. */
void ReadNotificationArgs(const ArgsManager& args, KernelNotifications& notifications);
/** -forcecompactdb. */
void ReadDatabaseArgs(const ArgsManager& args, DBOptions& options);
} // namespace node

#endif // VORLENT_NODE_KERNEL_NOTIFICATIONS_H
