/*
 * Reports a fatal error in a fixed order: warning, user message, exit status and last the shutdown
 * request, so the failure status is already stored by the time other threads see the shutdown
 * begin.
 */
#include <node/abort.h>

#include <logging.h>
#include <node/interface_ui.h>
#include <node/warnings.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>

#include <cstdlib>

namespace node {
void AbortNode(util::SignalInterrupt* shutdown, std::atomic<int>& exit_status, const bilingual_str& message,
               Warnings* warnings)
{
    if (warnings) warnings->Set(Warning::FATAL_ERROR_SEEN, message);
    InitError(TranslatedText("A fatal internal error occurred, see debug.log for details: ") + message);
    exit_status.store(EXIT_FAILURE);
    if (shutdown && !(*shutdown)()) {
        LogMessage(VLLog::Level::Error, "Failed to send shutdown signal\n");
    }
}
} // namespace node
