#ifndef VORLENT_KERNEL_CHECKS_H
#define VORLENT_KERNEL_CHECKS_H

#include <util/result.h>

namespace kernel {
struct Context;

/** Whether the platform is fit to run the node; the context is not consulted. */
[[nodiscard]] util::Result<void> SanityChecks(const Context&);
} // namespace kernel

#endif // VORLENT_KERNEL_CHECKS_H
