/*
 * Notifies first, then records the error, so both carry the same message.
 */
#include <kernel/fatal_error.h>

bool FatalError(kernel::Notifications& notifications, BlockValidationState& state, const bilingual_str& message)
{
    notifications.fatalError(message);
    return state.MarkError(message.original);
}
