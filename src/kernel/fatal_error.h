#ifndef VORLENT_KERNEL_FATAL_ERROR_H
#define VORLENT_KERNEL_FATAL_ERROR_H

#include <consensus/validation.h>
#include <kernel/notifications_interface.h>
#include <util/translation.h>

/**
 * Reports a local failure (disk, corruption) that leaves the node unable to go on: hands
 * the message to the notifications' fatalError, then marks state as an error with the
 * message's untranslated text. Always returns false, so callers can return its result.
 */
bool FatalError(kernel::Notifications& notifications, BlockValidationState& state, const bilingual_str& message);

#endif // VORLENT_KERNEL_FATAL_ERROR_H
