#include <node/kernel_notifications.h>

#include <chain.h>
#include <common/args.h>
#include <common/system.h>
#include <dbwrapper.h>
#include <logging.h>
#include <node/abort.h>
#include <node/interface_ui.h>
#include <node/warnings.h>
#include <util/overflow.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/translation.h>

#include <algorithm>
#include <limits>
#include <string>
#include <thread>

namespace node {
namespace {
void AlertNotify(const std::string& message)
{
    std::string command = gArgs.GetArg("-alertnotify", "");
    if (command.empty()) return;
    // The text goes to a shell: only characters that cannot end the quotes or expand remain.
    const std::string safe = "'" + SanitizeString(message) + "'";
    util::ReplaceAll(command, "%s", safe);
    std::thread{runCommand, command}.detach();
}
} // namespace

kernel::ResultOrInterrupt KernelNotifications::blockTip(SynchronizationState state, CBlockIndex& index)
{
    uiInterface.NotifyBlockTip(state, &index);
    if (m_stop_at_height != 0 && index.nHeight >= m_stop_at_height) {
        if (!m_shutdown()) {
            LogMessage(VLLog::Level::Error, "Failed to send shutdown signal after reaching stop height\n");
        }
        return kernel::Interruption{};
    }
    return {};
}

void KernelNotifications::headerTip(SynchronizationState state, int64_t height, int64_t timestamp, bool presync)
{
    uiInterface.NotifyHeaderTip(state, height, timestamp, presync);
}

void KernelNotifications::progress(const bilingual_str& title, int progress_percent, bool resume_possible)
{
    uiInterface.ShowProgress(title.translated, progress_percent, resume_possible);
}

void KernelNotifications::warningSet(kernel::Warning id, const bilingual_str& message)
{
    if (m_warnings.Set(id, message)) AlertNotify(message.original);
}

void KernelNotifications::warningUnset(kernel::Warning id) { m_warnings.Unset(id); }

void KernelNotifications::flushError(const bilingual_str& message)
{
    AbortNode(&m_shutdown, m_exit_status, message, &m_warnings);
}

void KernelNotifications::fatalError(const bilingual_str& message)
{
    AbortNode(m_shutdown_on_fatal_error ? &m_shutdown : nullptr, m_exit_status, message, &m_warnings);
}

void ReadNotificationArgs(const ArgsManager& args, KernelNotifications& notifications)
{
    if (const auto value = args.GetIntArg("-stopatheight")) {
        // 4294967396 must not become 100: out-of-range values keep their side of zero.
        notifications.m_stop_at_height = SaturatingCast<int32_t>(*value);
    }
}

void ReadDatabaseArgs(const ArgsManager& args, DBOptions& options)
{
    if (const auto value = args.GetBoolArg("-forcecompactdb")) options.compact_on_open = *value;
}
} // namespace node
