#ifndef VORLENT_KERNEL_CONTEXT_H
#define VORLENT_KERNEL_CONTEXT_H

namespace kernel {
/**
 * The process-wide set-up that hashing and randomness need before anything else runs.
 * Only the first construction in the process does it; it must happen before other
 * threads hash, since the choice of SHA-256 routines is installed unsynchronised.
 */
struct Context {
    Context();
};
} // namespace kernel

#endif // VORLENT_KERNEL_CONTEXT_H
