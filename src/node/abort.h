#ifndef VORLENT_NODE_ABORT_H
#define VORLENT_NODE_ABORT_H

#include <atomic>

struct bilingual_str;
namespace util {
class SignalInterrupt;
} // namespace util

namespace node {
class Warnings;

/**
 * The common end of a fatal error: records it among the warnings (the first message
 * stays), shows it to the user, sets the exit status to failure and requests shutdown.
 * shutdown and warnings may be null; a failing shutdown signal is only logged.
 */
void AbortNode(util::SignalInterrupt* shutdown, std::atomic<int>& exit_status, const bilingual_str& message,
               Warnings* warnings);
} // namespace node

#endif // VORLENT_NODE_ABORT_H
