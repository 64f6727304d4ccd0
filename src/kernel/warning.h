#ifndef VORLENT_KERNEL_WARNING_H
#define VORLENT_KERNEL_WARNING_H

namespace kernel {
/** Warnings that the kernel raises and clears. */
enum class Warning {
    UNKNOWN_RULES_ACTIVE = 0,
    INVALID_CHAIN_MORE_WORK = 1,
};
} // namespace kernel

#endif // VORLENT_KERNEL_WARNING_H
